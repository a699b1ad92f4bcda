/*
 * Wraps Linux epoll so that a watched descriptor carries a pointer to a callback and its context.
 * Init makes the set, add registers a descriptor, and wait takes one event and runs its callback
 * in the calling thread. The set keeps only the pointer, so the struct must outlive its
 * registration.
 */
#include "zarnik/zarnik_utils.h"

#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <sys/epoll.h>
#include <unistd.h>

#include "zarnik/zarnik_log.h"

extern "C" int zarnik_epoll_init(int *epfd)
{
	const int fd = epoll_create1(EPOLL_CLOEXEC);

	if (epfd)
		*epfd = fd;
	if (fd < 0) {
		ZARNIK_LOG_ERR("Failed to create epoll, err(%d)", errno);
		return fd;
	}
	if (!epfd) {
		/* Nowhere to keep it: do not leak the set. */
		close(fd);
		return -EINVAL;
	}
	return 0;
}

extern "C" int zarnik_epoll_add(int epfd, int fd, struct zarnik_epoll_data *data)
{
	const int flags = fcntl(fd, F_GETFL);

	if (flags < 0 || fcntl(fd, F_SETFL, flags | O_NONBLOCK) < 0) {
		// Keep errno before logging, which may overwrite it; the caller gets it negated.
		const int err = errno;
		ZARNIK_LOG_ERR("Failed to change file descriptor to async, err(%s)", strerror(err));
		return -err;
	}

	struct epoll_event ev = {};
	// Without EPOLLET the set is level-triggered: input the callback leaves unread is reported
	// again by the next wait.
	ev.events = EPOLLIN | EPOLLPRI | EPOLLHUP | EPOLLRDHUP;
	ev.data.ptr = data;
	if (epoll_ctl(epfd, EPOLL_CTL_ADD, fd, &ev) < 0) {
		const int err = errno;
		ZARNIK_LOG_ERR("Failed to register epoll, err(%s)", strerror(err));
		return -err;
	}
	return 0;
}

extern "C" int zarnik_epoll_del(int epfd, int fd)
{
	return epoll_ctl(epfd, EPOLL_CTL_DEL, fd, nullptr);
}

extern "C" int zarnik_epoll_wait(int epfd, int timeout_ms)
{
	struct epoll_event ev = {};
	const int rc = epoll_wait(epfd, &ev, 1, timeout_ms);

	if (rc == 0)
		return 0;
	if (rc < 0) {
		// A signal ended the wait early, so the caller sees the same 0 as for a timeout.
		if (errno == EINTR)
			return 0;
		ZARNIK_LOG_ERR("interrupt polling error, err(%d)", errno);
		return rc;
	}

	auto *data = static_cast<struct zarnik_epoll_data *>(ev.data.ptr);
	if (!data || !data->cb || !data->ctx) {
		ZARNIK_LOG_ERR("Invalid epoll: errno(%d), data(%p), cb(%p), ctx(%p)", errno,
			       static_cast<void *>(data),
			       data ? reinterpret_cast<void *>(data->cb) : nullptr,
			       data ? data->ctx : nullptr);
		return 0;
	}
	data->cb(data->ctx);
	return 0;
}

extern "C" int zarnik_epoll_close(int epfd)
{
	if (epfd > 0)
		return close(epfd);
	return 0;
}
