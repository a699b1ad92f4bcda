// The kernel's object events of SF auxiliary devices, as a listener of
// uevent group 1 gets them (the simulator's kernel facet sends them in the
// tests' network namespace).
#pragma once

#include <string>

namespace zarnik_test {

struct SfUevent {
	std::string action, devpath, driver, subsystem;
};

class SfUeventListener {
public:
	SfUeventListener();
	~SfUeventListener();
	SfUeventListener(const SfUeventListener &) = delete;
	SfUeventListener &operator=(const SfUeventListener &) = delete;

	bool ok() const { return fd_ >= 0; }
	// The next SF event, or an empty action when none came within 10 s.
	SfUevent next();

private:
	int fd_ = -1;
};

} // namespace zarnik_test
