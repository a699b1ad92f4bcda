// The simulator's request framing: the input is one datagram a client sends
// on the daemon's socket, received with recv_msg(). The first byte says
// whether the datagram carries a memory file (holding the same bytes), as a
// request with a large payload does.
#include <sys/mman.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdint>
#include <cstdlib>
#include <cstring>

#include "qorsim/proto.h"

namespace {

bool send_with_fd(int sock, const uint8_t *data, size_t size, int fd)
{
	struct iovec iov{const_cast<uint8_t *>(data), size};
	union {
		char buf[CMSG_SPACE(sizeof(int))];
		struct cmsghdr align;
	} ctl = {};
	struct msghdr mh{};
	mh.msg_iov = &iov;
	mh.msg_iovlen = 1;
	mh.msg_control = ctl.buf;
	mh.msg_controllen = sizeof(ctl.buf);
	struct cmsghdr *c = CMSG_FIRSTHDR(&mh);
	c->cmsg_level = SOL_SOCKET;
	c->cmsg_type = SCM_RIGHTS;
	c->cmsg_len = CMSG_LEN(sizeof(int));
	memcpy(CMSG_DATA(c), &fd, sizeof(int));
	return sendmsg(sock, &mh, MSG_NOSIGNAL) == ssize_t(size);
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
	if (size < 1)
		return 0;
	const bool with_fd = data[0] & 1;
	data++;
	size--;
	int sv[2];
	if (socketpair(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0, sv) != 0)
		abort();
	bool sent;
	if (with_fd) {
		const int memfd = memfd_create("fuzz-payload", MFD_CLOEXEC);
		if (memfd < 0)
			abort();
		sent = write(memfd, data, size) == ssize_t(size) && send_with_fd(sv[0], data, size, memfd);
		close(memfd);
	} else {
		sent = send(sv[0], data, size, MSG_NOSIGNAL) == ssize_t(size);
	}
	if (sent) {
		qorsim::Message msg; /* owns and closes what it received */
		qorsim::recv_msg(sv[1], msg);
	}
	close(sv[0]);
	close(sv[1]);
	return 0;
}
