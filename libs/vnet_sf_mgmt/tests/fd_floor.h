// The descriptor limit at its floor for as long as it lives: every descriptor
// below the limit is in use, so the next open, socket or pipe fails with
// EMFILE. The limit is given back when it goes.
#pragma once

#include <fcntl.h>
#include <sys/resource.h>
#include <unistd.h>

namespace sf_test {

class DescriptorFloor {
public:
	DescriptorFloor()
	{
		ok_ = getrlimit(RLIMIT_NOFILE, &saved_) == 0;
		const int lowest_free = open("/dev/null", O_RDONLY | O_CLOEXEC);
		if (lowest_free < 0) {
			ok_ = false;
			return;
		}
		close(lowest_free);
		rlimit floor = saved_;
		floor.rlim_cur = rlim_t(lowest_free);
		ok_ = ok_ && setrlimit(RLIMIT_NOFILE, &floor) == 0;
	}
	~DescriptorFloor()
	{
		if (ok_)
			setrlimit(RLIMIT_NOFILE, &saved_);
	}
	DescriptorFloor(const DescriptorFloor &) = delete;
	DescriptorFloor &operator=(const DescriptorFloor &) = delete;

	bool ok() const { return ok_; }

private:
	rlimit saved_{};
	bool ok_ = false;
};

} // namespace sf_test
