/*
 * Turns a message into one sendmsg call and rebuilds it on the other side in two steps. Receiving
 * first takes the header together with the descriptors, then checks the announced size, and only
 * then allocates and reads the payload under a time limit. Once the control data has been
 * unpacked, every failure path closes the stored descriptors before it returns. The functions keep
 * no state between calls apart from the shared time limit, so the caller must keep two threads
 * from reading or writing one stream at the same time.
 */
#include "libipc/ipc_msg.h"

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <zarnik/zarnik_log.h>

#include "ipc_util.h"

// read_payload looks this up at the start of each payload, so a changed value applies from the
// next payload on.
ipc::timing ipc::timing_in_force = {.recv_timeout_s = IPC_MSG_RECV_TIMEOUT_SEC};

namespace {

// The struct is sent and received as raw memory, so its layout is the wire format; padding or
// reordered fields would break peers built with the old layout.
static_assert(sizeof(struct ipc_msg_hdr) == 8, "IPC header is 8 bytes on the wire");
static_assert(offsetof(struct ipc_msg_hdr, metadata) == 0);
static_assert(offsetof(struct ipc_msg_hdr, size) == 4);

constexpr size_t HDR_LEN = sizeof(struct ipc_msg_hdr);
// CMSG_SPACE adds the block header and the alignment padding, so a full block of 253 descriptors
// fits without being cut short.
constexpr size_t CTRL_LEN = CMSG_SPACE(sizeof(int) * IPC_MSG_MAX_FDS);

void fds_clear(struct ipc_msg *msg)
{
	for (int i = 0; i < IPC_MSG_MAX_FDS; i++)
		msg->fds[i] = -1;
}

/* Closes the descriptors stored in the message and empties its slots. */
void fds_close(struct ipc_msg *msg)
{
	// Clamped so that a wrong count cannot run past the array.
	int nr = msg->nr_fds;
	if (nr > IPC_MSG_MAX_FDS)
		nr = IPC_MSG_MAX_FDS;
	for (int i = 0; i < nr; i++)
		if (msg->fds[i] >= 0)
			close(msg->fds[i]);
	msg->nr_fds = 0;
	fds_clear(msg);
}

/* Descriptors of one SCM_RIGHTS block, bounded by the control buffer. */
size_t cmsg_fd_count(const struct msghdr *mh, const struct cmsghdr *cmsg)
{
	// msg_controllen holds the length really received, so the count is limited by both the block's
	// own length and the end of the buffer. With a 16-byte block header, a cmsg_len of 24 gives
	// (24 - 16) / 4 = 2 descriptors, or 1 if only 4 data bytes lie before the end.
	const char *end = static_cast<const char *>(mh->msg_control) + mh->msg_controllen;
	const char *data = reinterpret_cast<const char *>(CMSG_DATA(cmsg));
	if (cmsg->cmsg_len < CMSG_LEN(0) || data > end)
		return 0;
	size_t n = (cmsg->cmsg_len - CMSG_LEN(0)) / sizeof(int);
	size_t room = static_cast<size_t>(end - data) / sizeof(int);
	return n < room ? n : room;
}

int cmsg_fd(const struct cmsghdr *cmsg, size_t i)
{
	int fd;
	// Copied bytewise because the control data is a plain char buffer, not an array of int.
	memcpy(&fd, CMSG_DATA(cmsg) + i * sizeof(int), sizeof(int));
	return fd;
}

/*
 * Moves the descriptors of the first SCM_RIGHTS block into `msg` and closes
 * every other descriptor the control data carried. Returns false when the
 * first block holds more than the message can take (all of them closed).
 */
bool take_fds(struct msghdr *mh, struct ipc_msg *msg)
{
	// Set after the first SCM_RIGHTS block even when that block was refused, so a later block is
	// closed and never takes its place.
	bool stored = false;
	bool ok = true;
	for (struct cmsghdr *c = CMSG_FIRSTHDR(mh); c; c = CMSG_NXTHDR(mh, c)) {
		if (c->cmsg_level != SOL_SOCKET || c->cmsg_type != SCM_RIGHTS)
			continue;
		size_t n = cmsg_fd_count(mh, c);
		if (!stored && n > IPC_MSG_MAX_FDS) {
			ZARNIK_LOG_ERR("Got wrong fd num %d", static_cast<int>(n));
			ok = false;
		}
		if (!stored && ok) {
			for (size_t i = 0; i < n; i++)
				msg->fds[i] = cmsg_fd(c, i);
			msg->nr_fds = static_cast<int>(n);
		} else {
			for (size_t i = 0; i < n; i++)
				close(cmsg_fd(c, i));
		}
		stored = true;
	}
	return ok;
}

/* Reads the payload announced by the header; 0 or a negative error. */
int read_payload(int fd, char *buf, uint32_t size)
{
	// The limit covers the whole payload, not each read: with 10 s allowed and 4 s used, the next
	// poll waits at most 6000 ms. A peer that trickles single bytes therefore cannot extend it.
	const int limit_s = ipc::timing_in_force.recv_timeout_s;
	const int64_t limit_ms = int64_t(limit_s) * 1000;
	const int64_t start = ipc::now_ms();
	uint32_t got = 0;

	while (got < size) {
		int64_t left = limit_ms - (ipc::now_ms() - start);
		if (left <= 0) {
			ZARNIK_LOG_ERR("Failed to receive, got %d of %d bytes in %d sec", (int)got,
				       (int)size, limit_s);
			return -ETIMEDOUT;
		}
		/* Wait for the bytes within the limit, so a peer that stops
		 * sending cannot hold the reader. */
		struct pollfd p = {fd, POLLIN, 0};
		int pr = poll(&p, 1, static_cast<int>(left));
		if (pr < 0) {
			if (errno == EINTR)
				continue;
			int err = errno;
			ZARNIK_LOG_ERR("IPC msg read error fd (%d): %s", fd, ipc::err_text(err).c_str());
			return -err;
		}
		// Back to the loop head, where the used-up limit is reported as -ETIMEDOUT.
		if (pr == 0)
			continue;
		// Asks for no more than is missing, so bytes of the next message stay in the stream. poll
		// also returns on a hang-up; the read then yields the remaining bytes or 0.
		ssize_t n = read(fd, buf + got, size - got);
		if (n == 0) {
			ZARNIK_LOG_ERR("Unexpected EOF encountered fd (%d)", fd);
			return -ECONNRESET;
		}
		if (n < 0) {
			int err = errno;
			if (err == EINTR)
				continue;
			if (err == EAGAIN || err == EWOULDBLOCK) {
				ZARNIK_LOG_ERR("Read would block fd (%d)", fd);
				return -EAGAIN;
			}
			ZARNIK_LOG_ERR("IPC msg read error fd (%d): %s", fd, ipc::err_text(err).c_str());
			return -err;
		}
		got += static_cast<uint32_t>(n);
	}
	return 0;
}

} // namespace

extern "C" {

struct ipc_msg *ipc_msg_alloc(void)
{
	auto *msg = static_cast<struct ipc_msg *>(calloc(1, sizeof(struct ipc_msg)));
	if (!msg) {
		ZARNIK_LOG_ERR("Failed to alloc IPC message");
		return nullptr;
	}
	// calloc leaves zeros, but 0 is a valid descriptor number; empty slots must be -1.
	fds_clear(msg);
	return msg;
}

void ipc_msg_reset(struct ipc_msg *msg)
{
	if (!msg)
		return;
	// Descriptors still held in the message are forgotten, not closed; the caller must have closed
	// or passed them on before.
	memset(msg, 0, sizeof(*msg));
	fds_clear(msg);
}

void ipc_msg_free(struct ipc_msg *msg)
{
	free(msg);
}

int ipc_msg_send(int fd, const struct ipc_msg *msg)
{
	if (!msg) {
		ZARNIK_LOG_ERR("Msg is NULL");
		return -EINVAL;
	}
	/* The header announces exactly the payload that follows it. */
	if (msg->hdr.size != msg->iov.iov_len || (msg->hdr.size && !msg->iov.iov_base)) {
		ZARNIK_LOG_ERR("Incorrect iov");
		return -EINVAL;
	}
	if (msg->hdr.size > IPC_MSG_MAX_PAYLOAD) {
		ZARNIK_LOG_ERR("Payload size %u is greater than max (%u)", msg->hdr.size,
			       IPC_MSG_MAX_PAYLOAD);
		ZARNIK_LOG_ERR("Failed to send msg on sock %d %s ", fd,
			       ipc::err_text(EMSGSIZE).c_str());
		return -EINVAL;
	}
	if (msg->nr_fds < 0 || msg->nr_fds > IPC_MSG_MAX_FDS) {
		ZARNIK_LOG_ERR("FD number (%d) is greater than max (%d)", msg->nr_fds,
			       IPC_MSG_MAX_FDS);
		ZARNIK_LOG_ERR("Failed to send msg on sock %d %s ", fd,
			       ipc::err_text(EINVAL).c_str());
		return -EINVAL;
	}

	struct iovec iov[2];
	iov[0].iov_base = const_cast<struct ipc_msg_hdr *>(&msg->hdr);
	iov[0].iov_len = HDR_LEN;
	iov[1] = msg->iov;

	struct msghdr mh = {};
	mh.msg_iov = iov;
	// Without a payload only the header goes out, and iov[1] is left unused.
	mh.msg_iovlen = msg->hdr.size ? 2 : 1;

	// A char array has no alignment of its own, yet CMSG_FIRSTHDR treats its start as a cmsghdr.
	alignas(struct cmsghdr) char ctrl[CTRL_LEN];
	if (msg->nr_fds > 0) {
		size_t data_len = sizeof(int) * static_cast<size_t>(msg->nr_fds);
		// Clears the padding too, so no stale stack bytes lie in the control data.
		memset(ctrl, 0, sizeof(ctrl));
		mh.msg_control = ctrl;
		// The buffer length includes the trailing padding, cmsg_len does not: with 8-byte
		// alignment one descriptor gives 24 here and 20 there.
		mh.msg_controllen = CMSG_SPACE(data_len);
		struct cmsghdr *c = CMSG_FIRSTHDR(&mh);
		c->cmsg_level = SOL_SOCKET;
		c->cmsg_type = SCM_RIGHTS;
		c->cmsg_len = CMSG_LEN(data_len);
		memcpy(CMSG_DATA(c), msg->fds, data_len);
	}

	ssize_t n;
	do {
		// MSG_NOSIGNAL turns a closed peer into an EPIPE error instead of a SIGPIPE. EINTR means
		// nothing was sent, so the whole message can be repeated.
		n = sendmsg(fd, &mh, MSG_NOSIGNAL);
	} while (n < 0 && errno == EINTR);

	if (n < 0) {
		int err = errno;
		ipc::err_text text(err);
		ZARNIK_LOG_ERR("Failed to sendmsg on fd %d (%s)", fd, text.c_str());
		ZARNIK_LOG_ERR("Failed to send msg on sock %d %s ", fd, text.c_str());
		errno = err; /* the caller tells a time-out from a refusal */
		return -1;
	}
	// A 3-byte payload must give 11. After a short send part of the message is already in the
	// stream, so repeating it would garble what the peer reads.
	if (static_cast<size_t>(n) != HDR_LEN + msg->hdr.size) {
		int err = errno;
		ZARNIK_LOG_ERR("Failed to send complete msg on fd %d", fd);
		ZARNIK_LOG_ERR("Failed to send msg on sock %d %s ", fd, ipc::err_text(err).c_str());
		return -EMSGSIZE;
	}
	return static_cast<int>(n);
}

int ipc_msg_recv(int fd, struct ipc_msg *msg)
{
	if (!msg) {
		ZARNIK_LOG_ERR("Msg is NULL");
		return -EINVAL;
	}
	// Overwrites the slots without closing them: descriptors of an earlier receive belong to the
	// caller.
	msg->nr_fds = 0;
	fds_clear(msg);

	struct iovec iov = {&msg->hdr, HDR_LEN};
	alignas(struct cmsghdr) char ctrl[CTRL_LEN];
	struct msghdr mh = {};
	mh.msg_iov = &iov;
	// Only the 8 header bytes are requested. The descriptors are attached to them and arrive with
	// this call, while the payload stays in the stream for read_payload.
	mh.msg_iovlen = 1;
	mh.msg_control = ctrl;
	mh.msg_controllen = sizeof(ctrl);

	/* The whole header must come with this one call. */
	ssize_t n;
	do {
		n = recvmsg(fd, &mh, 0);
	} while (n < 0 && errno == EINTR);
	if (n <= 0) {
		int err = n < 0 ? errno : 0;
		ZARNIK_LOG_ERR("Failed to recvmsg on fd %d (%s), ret %d", fd,
			       ipc::err_text(err).c_str(), (int)n);
		return n < 0 ? -err : 0;
	}

	/* Whatever arrived is ours to close from here on, even when the
	 * control data was cut short. */
	bool fds_ok = take_fds(&mh, msg);

	if (mh.msg_flags & (MSG_TRUNC | MSG_CTRUNC)) {
		if (mh.msg_flags & MSG_TRUNC)
			ZARNIK_LOG_ERR("Truncated message on fd %d", fd);
		else
			ZARNIK_LOG_ERR("Truncated control data on fd %d", fd);
		fds_close(msg);
		return -EBADMSG;
	}
	if (!fds_ok) {
		fds_close(msg);
		return -EMSGSIZE;
	}
	if (static_cast<size_t>(n) < HDR_LEN) {
		ZARNIK_LOG_ERR("Unexpected header size read");
		fds_close(msg);
		return -EMSGSIZE;
	}
	// Drops a pointer left from earlier use, so a header-only message or a failed payload read
	// does not hand it back as a payload.
	msg->iov.iov_base = nullptr;
	msg->iov.iov_len = 0;
	if (msg->hdr.size == 0)
		return static_cast<int>(HDR_LEN);

	// Checked before allocating, since the size comes from the peer: 16777216 passes, 16777217 is
	// refused. The bound also keeps the returned total within int.
	if (msg->hdr.size > IPC_MSG_MAX_PAYLOAD) {
		ZARNIK_LOG_ERR("Payload size %u is greater than max (%u) on fd %d", msg->hdr.size,
			       IPC_MSG_MAX_PAYLOAD, fd);
		fds_close(msg);
		return -EMSGSIZE;
	}
	char *payload = static_cast<char *>(calloc(1, msg->hdr.size));
	if (!payload) {
		ZARNIK_LOG_ERR("Failed to alloc msg payload when read");
		fds_close(msg);
		return -ENOMEM;
	}
	int ret = read_payload(fd, payload, msg->hdr.size);
	if (ret < 0) {
		free(payload);
		fds_close(msg);
		return ret;
	}
	msg->iov.iov_base = payload;
	msg->iov.iov_len = msg->hdr.size;
	return static_cast<int>(HDR_LEN + msg->hdr.size);
}

} // extern "C"
