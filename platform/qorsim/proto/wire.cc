// Framing of qorsim messages over SOCK_SEQPACKET sockets.
#include "qorsim/proto.h"

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <sys/mman.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

namespace qorsim {

// The source is left without descriptors, so the two destructors do not close the same one twice.
Message::Message(Message &&o) noexcept : hdr(o.hdr), payload(std::move(o.payload)), fds(std::move(o.fds))
{
	o.fds.clear();
}

// The descriptors held so far are closed before the new ones come in, as nothing else would close
// them. Moving a message onto itself must skip this, or it would close its own.
Message &Message::operator=(Message &&o) noexcept
{
	if (this != &o) {
		for (int fd : fds)
			if (fd >= 0)
				close(fd);
		hdr = o.hdr;
		payload = std::move(o.payload);
		fds = std::move(o.fds);
		// Move assignment of a vector does not promise an empty source; a descriptor left there
		// would be closed a second time by its destructor.
		o.fds.clear();
	}
	return *this;
}

Message::~Message()
{
	for (int fd : fds)
		if (fd >= 0)
			close(fd);
}

// Hands the descriptor to the caller, who must close it. The slot stays in place as -1, so the
// other indexes still hold, a second take gives -1 and the destructor passes over it.
int Message::take_fd(size_t i)
{
	if (i >= fds.size())
		return -1;
	int fd = fds[i];
	fds[i] = -1;
	return fd;
}

namespace {

int payload_memfd(const void *payload, size_t len)
{
	int fd = memfd_create("qorsim-payload", MFD_CLOEXEC | MFD_ALLOW_SEALING);
	if (fd < 0)
		return -errno;
	const uint8_t *p = static_cast<const uint8_t *>(payload);
	size_t off = 0;
	while (off < len) {
		ssize_t n = write(fd, p + off, len - off);
		if (n < 0) {
			if (errno == EINTR)
				continue;
			// Saved before close, which may set errno itself.
			int err = -errno;
			close(fd);
			return err;
		}
		off += size_t(n);
	}
	// Sealing comes after the copy, since F_SEAL_WRITE refuses further writes.
	fcntl(fd, F_ADD_SEALS, F_SEAL_SHRINK | F_SEAL_GROW | F_SEAL_WRITE | F_SEAL_SEAL);
	return fd;
}

// Reads at explicit offsets because the descriptor shares its file offset with the sender's, which
// stands at the end after the writes.
int read_memfd(int fd, size_t len, std::vector<uint8_t> &out)
{
	struct stat st;
	if (fstat(fd, &st) != 0 || !S_ISREG(st.st_mode) || uint64_t(st.st_size) != len)
		return -EPROTO;
	out.resize(len);
	size_t off = 0;
	while (off < len) {
		ssize_t n = pread(fd, out.data() + off, len - off, off_t(off));
		if (n < 0 && errno == EINTR)
			continue;
		// A file that ends early gives 0, which would otherwise keep the loop running forever.
		if (n <= 0)
			return -EPROTO;
		off += size_t(n);
	}
	return 0;
}

} // namespace

int send_msg(int sock, Msg type, uint32_t seq, int32_t result, const void *payload, size_t len,
	     const int *fds, size_t nfds, uint16_t flags)
{
	// One slot stays free for the payload's memory file, even when the payload turns out to fit
	// inline.
	if (len > kMaxPayload || nfds + 1 > kMaxFds)
		return -EMSGSIZE;
	Header hdr{};
	hdr.magic = kMagic;
	hdr.version = kVersion;
	hdr.type = uint16_t(type);
	hdr.seq = seq;
	hdr.result = result;
	hdr.len = uint32_t(len);
	hdr.flags = flags;

	int all_fds[kMaxFds];
	size_t n = 0;
	for (size_t i = 0; i < nfds; i++)
		all_fds[n++] = fds[i];
	int memfd = -1;
	struct iovec iov[2];
	iov[0].iov_base = &hdr;
	iov[0].iov_len = sizeof(hdr);
	size_t iovcnt = 1;
	// The memory file goes after the caller's descriptors, because recv_msg takes the last one as
	// the payload.
	if (len > kMaxInline) {
		memfd = payload_memfd(payload, len);
		if (memfd < 0)
			return memfd;
		all_fds[n++] = memfd;
		hdr.flags |= kFlagPayloadFd;
	} else if (len) {
		iov[1].iov_base = const_cast<void *>(payload);
		iov[1].iov_len = len;
		iovcnt = 2;
	}
	hdr.nfds = uint16_t(n);

	union {
		char buf[CMSG_SPACE(sizeof(int) * kMaxFds)];
		struct cmsghdr align;
	} ctl;
	memset(&ctl, 0, sizeof(ctl));
	struct msghdr mh{};
	mh.msg_iov = iov;
	mh.msg_iovlen = iovcnt;
	if (n) {
		mh.msg_control = ctl.buf;
		mh.msg_controllen = CMSG_SPACE(sizeof(int) * n);
		struct cmsghdr *c = CMSG_FIRSTHDR(&mh);
		c->cmsg_level = SOL_SOCKET;
		c->cmsg_type = SCM_RIGHTS;
		c->cmsg_len = CMSG_LEN(sizeof(int) * n);
		memcpy(CMSG_DATA(c), all_fds, sizeof(int) * n);
	}
	ssize_t ret;
	do {
		// A peer that has gone gives EPIPE here instead of a SIGPIPE that could end the process.
		ret = sendmsg(sock, &mh, MSG_NOSIGNAL);
	} while (ret < 0 && errno == EINTR);
	int err = ret < 0 ? -errno : 0;
	// The kernel holds its own reference to a descriptor in flight, so the local one can go at
	// once.
	if (memfd >= 0)
		close(memfd);
	return err;
}

// Returns 1 with a message, 0 when the peer has closed, or a negative errno. What `msg` held
// before is dropped, its descriptors closed.
int recv_msg(int sock, Message &msg)
{
	msg = Message{};
	/* Room for the largest inline message, kept by the thread from one
	 * message to the next: a new zeroed buffer of that size for each one was
	 * most of a round trip's work. */
	thread_local std::vector<uint8_t> buf(sizeof(Header) + kMaxInline);
	union {
		char buf[CMSG_SPACE(sizeof(int) * kMaxFds)];
		struct cmsghdr align;
	} ctl;
	struct iovec iov{buf.data(), buf.size()};
	struct msghdr mh{};
	mh.msg_iov = &iov;
	mh.msg_iovlen = 1;
	mh.msg_control = ctl.buf;
	mh.msg_controllen = sizeof(ctl.buf);
	ssize_t n;
	do {
		n = recvmsg(sock, &mh, MSG_CMSG_CLOEXEC);
	} while (n < 0 && errno == EINTR);
	if (n < 0)
		return -errno;

	// Descriptors go into `msg` before the checks, so that a refused message still owns them and
	// they get closed.
	for (struct cmsghdr *c = CMSG_FIRSTHDR(&mh); c; c = CMSG_NXTHDR(&mh, c)) {
		if (c->cmsg_level != SOL_SOCKET || c->cmsg_type != SCM_RIGHTS)
			continue;
		// On 64-bit Linux CMSG_LEN(0) is 16, so a cmsg_len of 24 means (24 - 16) / 4 = 2
		// descriptors.
		size_t cnt = (c->cmsg_len - CMSG_LEN(0)) / sizeof(int);
		for (size_t i = 0; i < cnt; i++) {
			int fd;
			memcpy(&fd, CMSG_DATA(c) + i * sizeof(int), sizeof(int));
			msg.fds.push_back(fd);
		}
	}
	if (n == 0 && msg.fds.empty())
		return 0;
	if ((mh.msg_flags & (MSG_TRUNC | MSG_CTRUNC)) || size_t(n) < sizeof(Header))
		return -EPROTO;
	memcpy(&msg.hdr, buf.data(), sizeof(Header));
	const Header &h = msg.hdr;
	if (h.magic != kMagic || h.version != kVersion || h.nfds != msg.fds.size() || h.len > kMaxPayload ||
	    (h.flags & ~(kFlagPayloadFd | kFlagDirectReply)))
		return -EPROTO;
	const size_t inline_len = size_t(n) - sizeof(Header);
	if (h.flags & kFlagPayloadFd) {
		// A payload that would have fit inline is refused as a file, so a given length has one
		// valid form.
		if (inline_len != 0 || msg.fds.empty() || h.len <= kMaxInline)
			return -EPROTO;
		int memfd = msg.fds.back();
		msg.fds.pop_back();
		int ret = read_memfd(memfd, h.len, msg.payload);
		close(memfd);
		if (ret)
			return ret;
		// The payload's file is no longer in the list, so the count is brought back to what the
		// caller sees.
		msg.hdr.nfds = uint16_t(msg.fds.size());
	} else {
		if (inline_len != h.len)
			return -EPROTO;
		msg.payload.assign(buf.begin() + sizeof(Header), buf.begin() + ptrdiff_t(n));
	}
	return 1;
}

std::string socket_path(const char *path)
{
	if (path && *path)
		return path;
	const char *env = getenv(kSocketEnv);
	if (env && *env)
		return env;
	return kDefaultSocket;
}

// Returns the address length or -EINVAL. With sun_path at offset 2, "/a" gives 2 + 2 + 1 = 5 with
// its NUL, while "@a" gives 4, since in an abstract name a trailing NUL would be part of the name.
int make_addr(const std::string &path, SockAddr &addr)
{
	struct sockaddr_un un{};
	un.sun_family = AF_UNIX;
	if (path.empty() || path.size() >= sizeof(un.sun_path))
		return -EINVAL;
	memcpy(un.sun_path, path.data(), path.size());
	unsigned len = unsigned(offsetof(struct sockaddr_un, sun_path) + path.size());
	if (path[0] == '@')
		un.sun_path[0] = '\0'; /* abstract: no terminating NUL counts */
	else
		len += 1;
	static_assert(sizeof(un) <= sizeof(addr.storage));
	memcpy(addr.storage, &un, sizeof(un));
	addr.len = len;
	return int(len);
}

int connect_daemon(const char *path)
{
	SockAddr addr;
	int ret = make_addr(socket_path(path), addr);
	if (ret < 0)
		return ret;
	int fd = socket(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0);
	if (fd < 0)
		return -errno;
	if (connect(fd, reinterpret_cast<struct sockaddr *>(addr.storage), addr.len) != 0) {
		int err = -errno;
		close(fd);
		return err;
	}
	return fd;
}

// The reply comes over a private socket pair whose far end goes along as the first descriptor, so
// calls sharing `sock` cannot take each other's replies. The limit counts that end and the slot
// send_msg keeps free.
int call(int sock, Msg type, const void *payload, size_t len, Message &reply, const int *fds, size_t nfds)
{
	if (nfds + 2 > kMaxFds)
		return -EINVAL;
	int rp[2];
	if (socketpair(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0, rp) != 0)
		return -errno;
	int all[kMaxFds];
	all[0] = rp[1];
	for (size_t i = 0; i < nfds; i++)
		all[1 + i] = fds[i];
	int ret = send_msg(sock, type, 0, 0, payload, len, all, nfds + 1);
	// Our copy of the far end must go before the wait: while it is open, a dropped request would
	// never show as end of stream and recv_msg would block.
	close(rp[1]);
	if (ret == 0) {
		ret = recv_msg(rp[0], reply);
		if (ret == 0)
			ret = -ECONNRESET; /* the daemon dropped the request */
		else if (ret > 0)
			ret = reply.hdr.type == uint16_t(Msg::Reply) ? 0 : -EPROTO;
	}
	close(rp[0]);
	return ret;
}

// Reads the reply from `sock` itself, without the socket pair of call(). The next message must
// carry `seq`, otherwise the result is -EPROTO, so a socket can have one such call under way at a
// time.
int call_direct(int sock, uint32_t seq, Msg type, const void *payload, size_t len, Message &reply, const int *fds,
		size_t nfds)
{
	if (nfds + 1 > kMaxFds)
		return -EINVAL;
	int ret = send_msg(sock, type, seq, 0, payload, len, fds, nfds, kFlagDirectReply);
	if (ret)
		return ret;
	ret = recv_msg(sock, reply);
	if (ret == 0)
		return -ECONNRESET; /* the daemon is gone */
	if (ret < 0)
		return ret;
	return reply.hdr.type == uint16_t(Msg::Reply) && reply.hdr.seq == seq ? 0 : -EPROTO;
}

} // namespace qorsim
