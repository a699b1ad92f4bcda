#include "libipc/ipc_client.h"

#include <cerrno>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <sys/epoll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <zarnik/zarnik_log.h>

#include "ipc_util.h"

namespace {

constexpr int RETRY_INTERVAL_MS = 1000;

/* Epoll data of the wake-up eventfd; the client socket uses its descriptor. */
constexpr uint64_t WAKE_TOKEN = UINT64_MAX;

class send_lock {
public:
	explicit send_lock(struct ipc_client_ctx *ctx) : m_(&ctx->lock) { pthread_mutex_lock(m_); }
	~send_lock() { pthread_mutex_unlock(m_); }
	send_lock(const send_lock &) = delete;
	send_lock &operator=(const send_lock &) = delete;

private:
	pthread_mutex_t *m_;
};

int new_socket()
{
	return socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
}

int connect_socket(int sock, const struct ipc_client_ctx *ctx)
{
	return connect(sock, reinterpret_cast<const struct sockaddr *>(&ctx->running_info.addr),
		       sizeof(ctx->running_info.addr));
}

bool watch_socket(struct ipc_client_ctx *ctx)
{
	struct epoll_event ev = {};
	ev.events = EPOLLERR | EPOLLHUP;
	ev.data.u64 = static_cast<uint64_t>(ctx->sock);
	return epoll_ctl(ctx->running_info.epfd, EPOLL_CTL_ADD, ctx->sock, &ev) == 0;
}

/*
 * Puts the open file `fresh` behind the client's descriptor number and
 * closes `fresh`. The number itself never changes, so a sender or reader
 * never reaches a closed descriptor or a number that the system has handed
 * to someone else; the send mutex is held while the file is swapped.
 */
void install_socket(struct ipc_client_ctx *ctx, int fresh)
{
	if (dup2(fresh, ctx->sock) < 0)
		ZARNIK_LOG_ERR("Failed to replace IPC client socket %d, err(%s)", ctx->sock,
			       ipc::err_text(errno).c_str());
	close(fresh);
}

/* Drops the connection after a hang-up: a fresh unconnected socket takes its
 * place. False when no socket could be created. */
bool reset_socket(struct ipc_client_ctx *ctx)
{
	send_lock guard(ctx);
	ipc::store(ctx->connected, false);
	if (epoll_ctl(ctx->running_info.epfd, EPOLL_CTL_DEL, ctx->sock, nullptr))
		ZARNIK_LOG_ERR("Failed to epoll ctl del for fd %d", ctx->sock);
	int fresh = new_socket();
	if (fresh < 0)
		return false; /* the hung-up socket stays: sends fail, reads see the end */
	install_socket(ctx, fresh);
	return true;
}

/* One connection attempt on a private socket, published once connected and
 * watched. False when the attempt failed. */
bool try_reconnect(struct ipc_client_ctx *ctx)
{
	int fresh = new_socket();
	if (fresh < 0)
		return false;
	if (connect_socket(fresh, ctx)) {
		close(fresh);
		return false;
	}
	send_lock guard(ctx);
	install_socket(ctx, fresh);
	if (!watch_socket(ctx)) {
		ZARNIK_LOG_ERR("Failed to epoll ctl add for re-created sock");
		/* Connected but unwatched: drop it and try again later. */
		fresh = new_socket();
		if (fresh >= 0)
			install_socket(ctx, fresh);
		return false;
	}
	ipc::store(ctx->connected, true);
	return true;
}

/* Waits for the stop request at most `timeout_ms`; true when stopping. */
bool wait_stop(struct ipc_client_ctx *ctx, int timeout_ms)
{
	if (ipc::load(ctx->running_info.stop))
		return true;
	struct epoll_event ev = {};
	epoll_wait(ctx->running_info.epfd, &ev, 1, timeout_ms);
	return ipc::load(ctx->running_info.stop);
}

void *client_thread(void *arg)
{
	auto *ctx = static_cast<struct ipc_client_ctx *>(arg);

	while (!ipc::load(ctx->running_info.stop)) {
		if (!ipc::load(ctx->connected)) {
			if (!try_reconnect(ctx))
				wait_stop(ctx, RETRY_INTERVAL_MS);
			continue;
		}

		struct epoll_event ev = {};
		int n = epoll_wait(ctx->running_info.epfd, &ev, 1, -1);
		if (n < 0) {
			if (errno == EINTR)
				continue;
			ZARNIK_LOG_ERR("interrupt polling error, err (%d)", errno);
			break;
		}
		if (n == 0 || ev.data.u64 == WAKE_TOKEN)
			continue;
		if ((ev.events & (EPOLLERR | EPOLLHUP)) && !reset_socket(ctx)) {
			ZARNIK_LOG_ERR("Failed to re-create IPC client socket");
			break;
		}
	}
	return nullptr;
}

void client_free(struct ipc_client_ctx *ctx, bool mutex)
{
	if (ctx->running_info.wake_fd >= 0)
		close(ctx->running_info.wake_fd);
	if (ctx->running_info.epfd >= 0)
		close(ctx->running_info.epfd);
	if (ctx->sock >= 0)
		close(ctx->sock);
	if (mutex)
		pthread_mutex_destroy(&ctx->lock);
	free(ctx);
}

} // namespace

extern "C" {

struct ipc_client_ctx *ipc_client_init(const char *uds_path)
{
	auto *ctx = static_cast<struct ipc_client_ctx *>(calloc(1, sizeof(struct ipc_client_ctx)));
	if (!ctx) {
		ZARNIK_LOG_ERR("Failed to alloc IPC client ctx");
		return nullptr;
	}
	ctx->sock = -1;
	ctx->running_info.epfd = -1;
	ctx->running_info.wake_fd = -1;

	if (pthread_mutex_init(&ctx->lock, nullptr)) {
		ZARNIK_LOG_ERR("Failed to initialize send mutex");
		free(ctx);
		return nullptr;
	}
	if (!ipc::make_addr(uds_path, &ctx->running_info.addr)) {
		ZARNIK_LOG_ERR("Failed to create IPC client socket %s",
			       ipc::err_text(ENAMETOOLONG).c_str());
		client_free(ctx, true);
		return nullptr;
	}
	ctx->sock = new_socket();
	if (ctx->sock < 0) {
		ZARNIK_LOG_ERR("Failed to create IPC client socket %s", ipc::err_text(errno).c_str());
		client_free(ctx, true);
		return nullptr;
	}
	ctx->running_info.epfd = epoll_create1(EPOLL_CLOEXEC);
	if (ctx->running_info.epfd < 0) {
		ZARNIK_LOG_ERR("Failed to create epoll fd, err(%s)", ipc::err_text(errno).c_str());
		client_free(ctx, true);
		return nullptr;
	}
	/* Wakes the connection thread when the client is torn down. */
	ctx->running_info.wake_fd = eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
	struct epoll_event wake = {};
	wake.events = EPOLLIN;
	wake.data.u64 = WAKE_TOKEN;
	if (ctx->running_info.wake_fd < 0 ||
	    epoll_ctl(ctx->running_info.epfd, EPOLL_CTL_ADD, ctx->running_info.wake_fd, &wake)) {
		ZARNIK_LOG_ERR("Failed to epoll ctl add");
		client_free(ctx, true);
		return nullptr;
	}

	if (connect_socket(ctx->sock, ctx) == 0) {
		if (!watch_socket(ctx)) {
			ZARNIK_LOG_ERR("Failed to epoll ctl add");
			client_free(ctx, true);
			return nullptr;
		}
		ctx->connected = true;
	}
	if (pthread_create(&ctx->running_info.thread, nullptr, client_thread, ctx)) {
		ZARNIK_LOG_ERR("Failed to create IPC client conn handler");
		client_free(ctx, true);
		return nullptr;
	}
	return ctx;
}

void ipc_client_uninit(struct ipc_client_ctx *client_ctx)
{
	if (!client_ctx)
		return;
	ipc::store(client_ctx->running_info.stop, true);
	uint64_t one = 1;
	if (write(client_ctx->running_info.wake_fd, &one, sizeof(one)) < 0)
		ZARNIK_LOG_ERR("Failed to wake IPC client thread, err(%s)",
			       ipc::err_text(errno).c_str());
	pthread_join(client_ctx->running_info.thread, nullptr);
	client_free(client_ctx, true);
}

bool ipc_is_client_connected(struct ipc_client_ctx *client_ctx)
{
	return client_ctx && ipc::load(client_ctx->connected);
}

int ipc_client_msg_send_locked(struct ipc_client_ctx *client_ctx, const struct ipc_msg *msg)
{
	if (!client_ctx)
		return -EINVAL;
	send_lock guard(client_ctx);
	return ipc_msg_send(client_ctx->sock, msg);
}

int ipc_client_msg_recv_locked(struct ipc_client_ctx *client_ctx, struct ipc_msg *msg)
{
	if (!client_ctx)
		return -EINVAL;
	send_lock guard(client_ctx);
	return ipc_msg_recv(client_ctx->sock, msg);
}

} // extern "C"
