// SF object events for the tests (zarnik_test/sf_uevents.h).
#include "zarnik_test/sf_uevents.h"

#include <linux/netlink.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstring>

namespace zarnik_test {

namespace {

// The wait restarts for each message, so a stream of unrelated events can keep next running longer
// than 10 s.
constexpr int kEventWaitMs = 10000;

} // namespace

SfUeventListener::SfUeventListener()
{
	fd_ = socket(AF_NETLINK, SOCK_DGRAM | SOCK_CLOEXEC, NETLINK_KOBJECT_UEVENT);
	sockaddr_nl sa{};
	sa.nl_family = AF_NETLINK;
	sa.nl_groups = 1;
	if (fd_ >= 0 && bind(fd_, reinterpret_cast<sockaddr *>(&sa), sizeof(sa)) != 0) {
		close(fd_);
		// An fd_ of -1 marks a failed listener: the destructor skips it, and poll in next ignores
		// it and times out, giving an empty event.
		fd_ = -1;
	}
}

SfUeventListener::~SfUeventListener()
{
	if (fd_ >= 0)
		close(fd_);
}

SfUevent SfUeventListener::next()
{
	for (;;) {
		pollfd p{fd_, POLLIN, 0};
		if (poll(&p, 1, kEventWaitMs) != 1)
			return {};
		char buf[8192];
		ssize_t n = recv(fd_, buf, sizeof(buf), 0);
		if (n <= 0)
			return {};
		SfUevent e;
		// The payload is a run of NUL-terminated strings: "ACTION=add" has 10 characters, so off
		// moves by 11 to reach the next one.
		for (size_t off = 0; off < size_t(n);) {
			std::string s(buf + off, strnlen(buf + off, size_t(n) - off));
			off += s.size() + 1;
			auto kv = [&s](const char *key, std::string &out) {
				if (s.rfind(key, 0) == 0)
					out = s.substr(strlen(key));
			};
			kv("ACTION=", e.action);
			kv("DEVPATH=", e.devpath);
			kv("DRIVER=", e.driver);
			kv("SUBSYSTEM=", e.subsystem);
		}
		// Events of other devices are dropped and the wait starts again.
		if (e.devpath.find("qor5_core.sf.") != std::string::npos)
			return e;
	}
}

} // namespace zarnik_test
