// The stand-in for the adapter kernel driver's generic-netlink family
// "qordevm". No generic-netlink family can be registered from user space, so
// this library defines libmnl's socket calls under libmnl's own symbol
// versions and is linked ahead of libmnl. On a NETLINK_GENERIC socket, a
// datagram that looks the family's name up through the controller, or that
// is addressed to the family's id, goes to qorsimd instead of the kernel, and
// the daemon's answer waits in the socket's queue for its next receives.
// Everything else (other protocols and families, and every datagram when no
// daemon answers, which the kernel then refuses like any unknown family) goes
// on to the real libmnl unchanged. Message building and parsing stay libmnl's.
#include <dlfcn.h>
#include <libmnl/libmnl.h>
#include <linux/genetlink.h>
#include <linux/netlink.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <deque>
#include <map>
#include <memory>
#include <mutex>
#include <vector>

#include "qorsim/proto.h"

namespace {

constexpr const char *kFamilyName = "qordevm";

// A NETLINK_GENERIC socket's side of the simulation.
struct SockState {
	std::mutex mu;
	int daemon = -1; // connection to qorsimd, made by the first datagram for the family
	std::deque<std::vector<uint8_t>> replies;
	~SockState()
	{
		if (daemon >= 0)
			close(daemon);
	}
};

struct Registry {
	std::mutex mu;
	std::map<const struct mnl_socket *, std::shared_ptr<SockState>> socks;
};

Registry &reg()
{
	/* Never destroyed: sockets may be closed by other exit-time destructors. */
	static Registry *r = new Registry;
	return *r;
}

std::shared_ptr<SockState> state_of(const struct mnl_socket *nl)
{
	Registry &r = reg();
	std::lock_guard<std::mutex> lk(r.mu);
	auto it = r.socks.find(nl);
	return it == r.socks.end() ? nullptr : it->second;
}

void track(const struct mnl_socket *nl, int fd)
{
	int protocol = -1;
	socklen_t len = sizeof(protocol);
	if (!nl || getsockopt(fd, SOL_SOCKET, SO_PROTOCOL, &protocol, &len) != 0 || protocol != NETLINK_GENERIC)
		return;
	Registry &r = reg();
	std::lock_guard<std::mutex> lk(r.mu);
	r.socks[nl] = std::make_shared<SockState>();
}

void *real_sym(const char *name, const char *version)
{
	static void *lib = [] {
		void *h = dlopen("libmnl.so.0", RTLD_NOW | RTLD_NOLOAD);
		return h ? h : dlopen("libmnl.so.0", RTLD_NOW);
	}();
	return lib ? dlvsym(lib, name, version) : nullptr;
}

template <typename Fn>
Fn real(const char *name, const char *version)
{
	return reinterpret_cast<Fn>(real_sym(name, version));
}

// Whether the datagram's first message is for the simulated family: addressed
// to its id, or the controller's lookup of its name (not a dump).
bool for_family(const void *buf, size_t len)
{
	struct nlmsghdr h;
	if (!buf || len < sizeof(h))
		return false;
	memcpy(&h, buf, sizeof(h));
	if (h.nlmsg_len < sizeof(h) || h.nlmsg_len > len)
		return false;
	if (h.nlmsg_type == qorsim::kQordevmFamilyId)
		return true;
	if (h.nlmsg_type != GENL_ID_CTRL || (h.nlmsg_flags & NLM_F_DUMP) == NLM_F_DUMP ||
	    h.nlmsg_len < NLMSG_HDRLEN + GENL_HDRLEN)
		return false;
	const auto *msg = static_cast<const uint8_t *>(buf);
	if (msg[NLMSG_HDRLEN] != CTRL_CMD_GETFAMILY)
		return false;
	size_t off = NLMSG_HDRLEN + GENL_HDRLEN;
	while (h.nlmsg_len - off >= NLA_HDRLEN) {
		struct nlattr a;
		memcpy(&a, msg + off, sizeof(a));
		if (a.nla_len < NLA_HDRLEN || a.nla_len > h.nlmsg_len - off)
			return false;
		if ((a.nla_type & NLA_TYPE_MASK) == CTRL_ATTR_FAMILY_NAME) {
			const size_t n = a.nla_len - NLA_HDRLEN;
			return n == strlen(kFamilyName) + 1 && !memcmp(msg + off + NLA_HDRLEN, kFamilyName, n);
		}
		off += NLA_ALIGN(a.nla_len);
		if (off > h.nlmsg_len)
			return false;
	}
	return false;
}

int sockopt(int fd, int opt)
{
	int v = 0;
	socklen_t len = sizeof(v);
	return getsockopt(fd, SOL_NETLINK, opt, &v, &len) == 0 ? v : 0;
}

// Hands the datagram to the daemon and queues its answer. False when no daemon
// answers (the datagram then goes to the kernel).
bool simulate(const struct mnl_socket *nl, SockState &s, const void *buf, size_t len)
{
	std::lock_guard<std::mutex> lk(s.mu);
	if (s.daemon < 0) {
		int fd = qorsim::connect_daemon();
		if (fd < 0)
			return false;
		s.daemon = fd;
	}
	const int fd = mnl_socket_get_fd(nl);
	qorsim::GenlReq g{};
	g.portid = mnl_socket_get_portid(nl);
	if (sockopt(fd, NETLINK_CAP_ACK))
		g.flags |= qorsim::kGenlCapAck;
	if (sockopt(fd, NETLINK_EXT_ACK))
		g.flags |= qorsim::kGenlExtAck;
	std::vector<uint8_t> payload;
	qorsim::append(payload, g);
	const auto *bytes = static_cast<const uint8_t *>(buf);
	payload.insert(payload.end(), bytes, bytes + len);

	qorsim::Message reply;
	int ret = qorsim::call(s.daemon, qorsim::Msg::Genl, payload.data(), payload.size(), reply);
	if (ret || reply.hdr.result) {
		close(s.daemon);
		s.daemon = -1;
		return false;
	}
	/* The answer: datagrams, each a u32 length and its bytes. */
	std::vector<std::vector<uint8_t>> dgrams;
	const std::vector<uint8_t> &p = reply.payload;
	for (size_t off = 0; off < p.size();) {
		uint32_t n;
		if (p.size() - off < sizeof(n))
			return false;
		memcpy(&n, p.data() + off, sizeof(n));
		off += sizeof(n);
		if (n > p.size() - off)
			return false;
		dgrams.emplace_back(p.begin() + off, p.begin() + off + n);
		off += n;
	}
	for (auto &d : dgrams)
		s.replies.push_back(std::move(d));
	return true;
}

} // namespace

extern "C" {

struct mnl_socket *mnl_socket_open(int bus)
{
	using fn_t = struct mnl_socket *(*)(int);
	static fn_t next = real<fn_t>("mnl_socket_open", "LIBMNL_1.0");
	if (!next) {
		errno = ENOSYS;
		return nullptr;
	}
	struct mnl_socket *nl = next(bus);
	if (nl)
		track(nl, mnl_socket_get_fd(nl));
	return nl;
}

struct mnl_socket *mnl_socket_open2(int bus, int flags)
{
	using fn_t = struct mnl_socket *(*)(int, int);
	static fn_t next = real<fn_t>("mnl_socket_open2", "LIBMNL_1.2");
	if (!next) {
		errno = ENOSYS;
		return nullptr;
	}
	struct mnl_socket *nl = next(bus, flags);
	if (nl)
		track(nl, mnl_socket_get_fd(nl));
	return nl;
}

struct mnl_socket *mnl_socket_fdopen(int fd)
{
	using fn_t = struct mnl_socket *(*)(int);
	static fn_t next = real<fn_t>("mnl_socket_fdopen", "LIBMNL_1.2");
	if (!next) {
		errno = ENOSYS;
		return nullptr;
	}
	struct mnl_socket *nl = next(fd);
	if (nl)
		track(nl, fd);
	return nl;
}

ssize_t mnl_socket_sendto(const struct mnl_socket *nl, const void *buf, size_t len)
{
	using fn_t = ssize_t (*)(const struct mnl_socket *, const void *, size_t);
	static fn_t next = real<fn_t>("mnl_socket_sendto", "LIBMNL_1.0");
	if (!next) {
		errno = ENOSYS;
		return -1;
	}
	if (for_family(buf, len)) {
		if (std::shared_ptr<SockState> s = state_of(nl))
			if (simulate(nl, *s, buf, len))
				return ssize_t(len);
	}
	return next(nl, buf, len);
}

ssize_t mnl_socket_recvfrom(const struct mnl_socket *nl, void *buf, size_t bufsiz)
{
	using fn_t = ssize_t (*)(const struct mnl_socket *, void *, size_t);
	static fn_t next = real<fn_t>("mnl_socket_recvfrom", "LIBMNL_1.0");
	if (!next) {
		errno = ENOSYS;
		return -1;
	}
	if (std::shared_ptr<SockState> s = state_of(nl)) {
		std::lock_guard<std::mutex> lk(s->mu);
		if (!s->replies.empty()) {
			std::vector<uint8_t> d = std::move(s->replies.front());
			s->replies.pop_front();
			if (d.size() > bufsiz) {
				/* Too big for the buffer: lost, as libmnl reports a truncated datagram. */
				errno = ENOSPC;
				return -1;
			}
			memcpy(buf, d.data(), d.size());
			return ssize_t(d.size());
		}
	}
	return next(nl, buf, bufsiz);
}

int mnl_socket_close(struct mnl_socket *nl)
{
	using fn_t = int (*)(struct mnl_socket *);
	static fn_t next = real<fn_t>("mnl_socket_close", "LIBMNL_1.0");
	{
		Registry &r = reg();
		std::lock_guard<std::mutex> lk(r.mu);
		r.socks.erase(nl);
	}
	if (!next) {
		errno = ENOSYS;
		return -1;
	}
	return next(nl);
}

} // extern "C"
