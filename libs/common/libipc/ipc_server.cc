#include "libipc/ipc_server.h"

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <sys/epoll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/time.h>
#include <unistd.h>

#include <zarnik/zarnik_log.h>

#include "ipc_util.h"

namespace {

constexpr int LISTEN_BACKLOG = 5;
constexpr int POLL_TIMEOUT_MS = 1;

void handler_close(struct ipc_server_ctx *ctx, struct ipc_event_handler *h)
{
	if (h->sock < 0)
		return;
	if (epoll_ctl(ctx->running_info.epfd, EPOLL_CTL_DEL, h->sock, nullptr) && errno != ENOENT)
		ZARNIK_LOG_ERR("Failed to epoll ctl del for fd %d, err(%s)", h->sock,
			       ipc::err_text(errno).c_str());
	close(h->sock);
	h->sock = -1;
}

/* The data connection has input: one message for the user's handler. */
int data_msg_cb(int sock, void *data)
{
	auto *ctx = static_cast<struct ipc_server_ctx *>(data);
	struct ipc_msg *msg = ipc_msg_alloc();
	if (!msg) {
		ZARNIK_LOG_ERR("Failed to alloc IPC msg");
		return 1; /* try again at the next event */
	}
	int ret = ipc_msg_recv(sock, msg);
	if (ret > 0) {
		ctx->msg_handler(sock, msg);
		free(msg->iov.iov_base);
	} else if (ret == 0) {
		ZARNIK_LOG_INFO("Client closed");
	} else {
		ZARNIK_LOG_ERR("Failed to recv IPC msg");
	}
	ipc_msg_free(msg);
	/* After a failed receive the stream has lost its framing: the caller
	 * closes the connection. */
	return ret;
}

/* Whether the connected peer runs with our own user id, or as root. */
bool peer_allowed(int sock)
{
	struct ucred cred = {};
	socklen_t len = sizeof(cred);
	if (getsockopt(sock, SOL_SOCKET, SO_PEERCRED, &cred, &len) || len != sizeof(cred)) {
		ZARNIK_LOG_ERR("Failed to get IPC peer credentials on fd %d, err(%s)", sock,
			       ipc::err_text(errno).c_str());
		return false;
	}
	if (cred.uid != geteuid() && cred.uid != 0) {
		ZARNIK_LOG_ERR("Refused IPC peer pid %d uid %u on fd %d", (int)cred.pid,
			       (unsigned)cred.uid, sock);
		return false;
	}
	return true;
}

bool listen_watch(struct ipc_server_ctx *ctx)
{
	struct epoll_event ev = {};
	ev.events = EPOLLIN | EPOLLERR | EPOLLHUP;
	ev.data.ptr = &ctx->conn_msg_hdlr;
	return epoll_ctl(ctx->running_info.epfd, EPOLL_CTL_ADD, ctx->conn_msg_hdlr.sock, &ev) == 0;
}

/*
 * No descriptor for a new connection: the listening socket would report it
 * again at once, for as long as the shortage lasts. Stop watching it for a
 * while instead (the connection waits in the backlog); the first failure of
 * such a pause is logged, the others only counted.
 */
void accept_pause(struct ipc_server_ctx *ctx, int err)
{
	if (ctx->accept_failures++ == 0)
		ZARNIK_LOG_ERR("Failed to accept connection, err(%s)", ipc::err_text(err).c_str());
	if (epoll_ctl(ctx->running_info.epfd, EPOLL_CTL_DEL, ctx->conn_msg_hdlr.sock, nullptr) == 0)
		ctx->accept_resume_ms = ipc::now_ms() + IPC_SERVER_ACCEPT_BACKOFF_MS;
}

/* Watches the listening socket again once its pause is over. */
void accept_resume(struct ipc_server_ctx *ctx)
{
	if (!ctx->accept_resume_ms || ipc::now_ms() < ctx->accept_resume_ms)
		return;
	if (listen_watch(ctx))
		ctx->accept_resume_ms = 0;
	else
		ctx->accept_resume_ms = ipc::now_ms() + IPC_SERVER_ACCEPT_BACKOFF_MS;
}

/* The listening socket has input: the new client replaces the old one. */
int conn_msg_cb(int lsock, void *data)
{
	auto *ctx = static_cast<struct ipc_server_ctx *>(data);
	int sock = accept4(lsock, nullptr, nullptr, SOCK_CLOEXEC);
	if (sock < 0) {
		int err = errno;
		if (err == EMFILE || err == ENFILE || err == ENOBUFS || err == ENOMEM)
			accept_pause(ctx, err);
		else if (err != EAGAIN && err != EWOULDBLOCK && err != EINTR)
			ZARNIK_LOG_ERR("Failed to accept connection, err(%s)", ipc::err_text(err).c_str());
		return 1;
	}
	if (ctx->accept_failures) {
		ZARNIK_LOG_INFO("Accepted a connection after %u attempts failed for lack of descriptors",
				ctx->accept_failures);
		ctx->accept_failures = 0;
	}
	/* A refused peer never displaces the current client. */
	if (!peer_allowed(sock)) {
		close(sock);
		return 1;
	}
	/* A peer that stops reading must not hold the thread in a send. */
	struct timeval send_timeout = {IPC_SERVER_SEND_TIMEOUT_SEC, 0};
	if (setsockopt(sock, SOL_SOCKET, SO_SNDTIMEO, &send_timeout, sizeof(send_timeout))) {
		ZARNIK_LOG_ERR("Failed to set send time-out on fd %d, err(%s)", sock,
			       ipc::err_text(errno).c_str());
		close(sock);
		return 1;
	}
	handler_close(ctx, &ctx->data_msg_hdlr);

	struct epoll_event ev = {};
	ev.events = EPOLLIN | EPOLLERR | EPOLLHUP;
	ev.data.ptr = &ctx->data_msg_hdlr;
	if (epoll_ctl(ctx->running_info.epfd, EPOLL_CTL_ADD, sock, &ev)) {
		ZARNIK_LOG_ERR("Failed to epoll ctl add for message");
		close(sock);
		return 1;
	}
	ctx->data_msg_hdlr.sock = sock;
	return 1;
}

void *server_thread(void *arg)
{
	auto *ctx = static_cast<struct ipc_server_ctx *>(arg);

	while (!ipc::load(ctx->running_info.stop)) {
		accept_resume(ctx);
		struct epoll_event ev = {};
		int n = epoll_wait(ctx->running_info.epfd, &ev, 1, POLL_TIMEOUT_MS);
		if (n == 0)
			continue;
		if (n < 0) {
			if (errno == EINTR)
				continue;
			ZARNIK_LOG_ERR("interrupt server polling error, (%d)", errno);
			break;
		}
		auto *h = static_cast<struct ipc_event_handler *>(ev.data.ptr);
		if (h->sock < 0)
			continue;
		/* Input first, so that a message sent just before a hang-up is
		 * still delivered; the hang-up shows again once it is read. */
		if (ev.events & EPOLLIN) {
			if (h->cb(h->sock, h->data) <= 0)
				handler_close(ctx, h);
		} else if (ev.events & (EPOLLERR | EPOLLHUP)) {
			handler_close(ctx, h);
		} else {
			ZARNIK_LOG_WARN("Unexpected events 0x%x", ev.events);
		}
	}
	return nullptr;
}

void server_free(struct ipc_server_ctx *ctx)
{
	if (ctx->data_msg_hdlr.sock >= 0)
		close(ctx->data_msg_hdlr.sock);
	if (ctx->running_info.epfd >= 0)
		close(ctx->running_info.epfd);
	if (ctx->conn_msg_hdlr.sock >= 0)
		close(ctx->conn_msg_hdlr.sock);
	free(ctx);
}

} // namespace

extern "C" {

struct ipc_server_ctx *ipc_server_init(const char *uds_path, ipc_msg_handler_fn msg_handler)
{
	auto *ctx = static_cast<struct ipc_server_ctx *>(calloc(1, sizeof(struct ipc_server_ctx)));
	if (!ctx) {
		ZARNIK_LOG_ERR("Failed to alloc IPC server ctx");
		return nullptr;
	}
	ctx->running_info.epfd = -1;
	ctx->running_info.wake_fd = -1;
	ctx->conn_msg_hdlr = {-1, ctx, conn_msg_cb};
	ctx->data_msg_hdlr = {-1, ctx, data_msg_cb};
	ctx->msg_handler = msg_handler;

	if (!msg_handler || !ipc::make_addr(uds_path, &ctx->running_info.addr)) {
		ZARNIK_LOG_ERR("Failed to bind socket, err(%s)",
			       ipc::err_text(msg_handler ? ENAMETOOLONG : EINVAL).c_str());
		server_free(ctx);
		return nullptr;
	}
	const char *path = ctx->running_info.addr.sun_path;

	int sock = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
	if (sock < 0) {
		ZARNIK_LOG_ERR("Failed to create socket, err(%s)", ipc::err_text(errno).c_str());
		server_free(ctx);
		return nullptr;
	}
	ctx->conn_msg_hdlr.sock = sock;

	unlink(path);
	if (bind(sock, reinterpret_cast<struct sockaddr *>(&ctx->running_info.addr),
		 sizeof(ctx->running_info.addr))) {
		ZARNIK_LOG_ERR("Failed to bind socket, err(%s)", ipc::err_text(errno).c_str());
		server_free(ctx);
		return nullptr;
	}
	/* Owner only, before anyone can connect: the peer is handed saved
	 * descriptors. */
	if (chmod(path, S_IRUSR | S_IWUSR)) {
		ZARNIK_LOG_ERR("Failed to set socket mode, err(%s)", ipc::err_text(errno).c_str());
		goto fail_unlink;
	}
	if (listen(sock, LISTEN_BACKLOG)) {
		ZARNIK_LOG_ERR("Failed on socket listen, err(%s)", ipc::err_text(errno).c_str());
		goto fail_unlink;
	}
	ctx->running_info.epfd = epoll_create1(EPOLL_CLOEXEC);
	if (ctx->running_info.epfd < 0) {
		ZARNIK_LOG_ERR("Failed to create epoll fd, err(%s)", ipc::err_text(errno).c_str());
		goto fail_unlink;
	}
	if (!listen_watch(ctx)) {
		ZARNIK_LOG_ERR("Failed to epoll ctl add for connection");
		goto fail_unlink;
	}
	if (pthread_create(&ctx->running_info.thread, nullptr, server_thread, ctx)) {
		ZARNIK_LOG_ERR("Failed to create IPC server handler");
		goto fail_unlink;
	}
	return ctx;

fail_unlink:
	unlink(path);
	server_free(ctx);
	return nullptr;
}

void ipc_server_uninit(struct ipc_server_ctx *server_ctx)
{
	if (!server_ctx)
		return;
	ipc::store(server_ctx->running_info.stop, true);
	pthread_join(server_ctx->running_info.thread, nullptr);
	server_free(server_ctx);
}

} // extern "C"
