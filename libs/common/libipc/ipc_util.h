/* Helpers shared by the IPC sources; not part of the interface. */
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <cstring>
#include <sys/epoll.h>
#include <sys/socket.h>
#include <sys/un.h>

namespace ipc {

/* The system's text for an error number, safe to use from any thread. */
class err_text {
public:
	explicit err_text(int err) : str_(strerror_r(err, buf_, sizeof(buf_))) {}
	const char *c_str() const { return str_; }

private:
	char buf_[128];
	const char *str_;
};

template <typename T> inline T load(T &obj)
{
	return std::atomic_ref<T>(obj).load(std::memory_order_acquire);
}

template <typename T> inline void store(T &obj, T val)
{
	std::atomic_ref<T>(obj).store(val, std::memory_order_release);
}

/* Milliseconds of the steady clock. */
inline int64_t now_ms()
{
	using namespace std::chrono;
	return duration_cast<milliseconds>(steady_clock::now().time_since_epoch()).count();
}

/* Fills `addr` with a Unix socket address; false when the path does not fit. */
inline bool make_addr(const char *path, struct sockaddr_un *addr)
{
	if (!path)
		return false;
	size_t len = strnlen(path, sizeof(addr->sun_path));
	if (len == 0 || len >= sizeof(addr->sun_path))
		return false;
	memset(addr, 0, sizeof(*addr));
	addr->sun_family = AF_UNIX;
	memcpy(addr->sun_path, path, len);
	return true;
}

/* How long the layer waits, in one record. Production keeps these values;
 * a test that would otherwise sit one out in full shortens it for its own
 * length. */
struct timing {
	int recv_timeout_s; /* for a payload to follow its header */
};

extern timing timing_in_force;

} // namespace ipc
