/*
 * Replaces libmnl's socket calls with an in-memory kernel, so client code runs without a netlink
 * socket. A send records the datagram and answers it on the spot, by script or by default,
 * queueing replies that later receives take in order. All calls share one static Kernel whatever
 * socket they are given, so tests must reset it between cases.
 */
#include "fake_mnl.h"

#include <libmnl/libmnl.h>
#include <linux/genetlink.h>

#include <cerrno>
#include <cstring>

struct mnl_socket {
	int bus;
};

namespace fake_nl {

Kernel &kernel()
{
	static Kernel k;
	return k;
}

void reset()
{
	kernel() = Kernel{};
}

std::vector<nl_msg::Req> Kernel::requests() const
{
	std::vector<nl_msg::Req> out;
	// Starts at 1 to skip the family lookup; with nothing sent after it the result is empty.
	for (size_t i = 1; i < sent.size(); i++)
		out.push_back(nl_msg::decode(sent[i]));
	return out;
}

namespace {

void answer(const std::vector<uint8_t> &dgram)
{
	Kernel &k = kernel();
	nl_msg::Req req = nl_msg::decode(dgram);
	if (req.hdr.nlmsg_type == GENL_ID_CTRL) {
		// A lookup script replaces the whole answer, so it must queue its own ACK too.
		if (k.lookup) {
			k.lookup(req);
			return;
		}
		k.reply(nl_msg::Builder(GENL_ID_CTRL, 0, req.hdr.nlmsg_seq, k.portid)
				.genl(CTRL_CMD_NEWFAMILY, 2)
				.strz(CTRL_ATTR_FAMILY_NAME, "qordevm")
				.u16(CTRL_ATTR_FAMILY_ID, kFamilyId)
				.u32(CTRL_ATTR_VERSION, 1)
				.bytes());
		k.reply(nl_msg::ack(req, 0, k.portid));
		return;
	}
	if (k.on_request)
		k.on_request(req);
	else
		k.reply(nl_msg::ack(req, 0, k.portid));
}

} // namespace

} // namespace fake_nl

using fake_nl::kernel;

extern "C" {

struct mnl_socket *mnl_socket_open(int bus)
{
	if (kernel().open_errno) {
		errno = kernel().open_errno;
		return nullptr;
	}
	kernel().opened++;
	return new mnl_socket{bus};
}

int mnl_socket_bind(struct mnl_socket *, unsigned int, pid_t pid)
{
	kernel().bind_pid = unsigned(pid);
	if (kernel().bind_errno) {
		errno = kernel().bind_errno;
		return -1;
	}
	return 0;
}

int mnl_socket_setsockopt(const struct mnl_socket *, int type, void *buf, socklen_t len)
{
	int v = 0;
	memcpy(&v, buf, len < sizeof(v) ? len : sizeof(v));
	kernel().sockopts.emplace_back(type, v);
	return 0;
}

unsigned int mnl_socket_get_portid(const struct mnl_socket *)
{
	return kernel().portid;
}

int mnl_socket_get_fd(const struct mnl_socket *)
{
	// There is no descriptor behind this socket, so code that polls on it gets an invalid one.
	return -1;
}

ssize_t mnl_socket_sendto(const struct mnl_socket *, const void *buf, size_t len)
{
	fake_nl::Kernel &k = kernel();
	// The counter moves only while send_errno is set. With sends_until_fail at 1, the first send
	// passes and lowers it to 0, and the second fails; at -1 the first already fails.
	if (k.send_errno && k.sends_until_fail-- <= 0) {
		errno = k.send_errno;
		return -1;
	}
	const auto *p = static_cast<const uint8_t *>(buf);
	// Recorded before answering, so a script already sees the request in sent.
	k.sent.emplace_back(p, p + len);
	fake_nl::answer(k.sent.back());
	return ssize_t(len);
}

ssize_t mnl_socket_recvfrom(const struct mnl_socket *, void *buf, size_t siz)
{
	fake_nl::Kernel &k = kernel();
	k.recvs++;
	if (k.queue.empty()) {
		errno = EAGAIN; /* a real socket would block: the script has nothing more */
		return -1;
	}
	std::vector<uint8_t> d = std::move(k.queue.front());
	k.queue.pop_front();
	// The datagram has left the queue by now, so one too large for the buffer is lost, as with a
	// truncated read on a real socket.
	if (d.size() > siz) {
		errno = ENOSPC;
		return -1;
	}
	memcpy(buf, d.data(), d.size());
	return ssize_t(d.size());
}

int mnl_socket_close(struct mnl_socket *nl)
{
	kernel().closed++;
	delete nl;
	return 0;
}

} // extern "C"
