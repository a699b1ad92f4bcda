// Port-function netlink replies: the input is one reply datagram, sent by a
// peer on a real netlink socket to the client's socket and walked by the
// client's reply run for a request of a fixed sequence number. An ACK of the
// request follows it, so that a run the input leaves open still ends.
#include <linux/netlink.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "libqordevm/netlink_socket.h"

namespace {

constexpr uint32_t kSeq = 0x10203;
struct mnl_socket *client;
int peer = -1;
struct sockaddr_nl to = {};

int data_cb(const struct nlmsghdr *nlh, void *)
{
	/* What a reply callback does first: look at the attributes. */
	mnl_attr_parse(nlh, 4, [](const struct nlattr *, void *) { return MNL_CB_OK; }, nullptr);
	return MNL_CB_OK;
}

void send_to_client(const void *p, size_t len)
{
	sendto(peer, p, len, 0, reinterpret_cast<const struct sockaddr *>(&to), sizeof(to));
}

} // namespace

extern "C" int LLVMFuzzerInitialize(int *, char ***)
{
	/* User sockets let one process port send any bytes to another. */
	client = mnl_socket_open(NETLINK_USERSOCK);
	if (!client || mnl_socket_bind(client, 0, MNL_SOCKET_AUTOPID) < 0)
		abort();
	/* A run never waits long for a datagram that is not coming. */
	struct timeval tv = {0, 20000};
	setsockopt(mnl_socket_get_fd(client), SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof(tv));
	peer = socket(AF_NETLINK, SOCK_RAW | SOCK_CLOEXEC, NETLINK_USERSOCK);
	struct sockaddr_nl self = {};
	self.nl_family = AF_NETLINK;
	if (peer < 0 || bind(peer, reinterpret_cast<struct sockaddr *>(&self), sizeof(self)) < 0)
		abort();
	to.nl_family = AF_NETLINK;
	to.nl_pid = mnl_socket_get_portid(client);
	return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
	if (size == 0 || size > 4096)
		return 0;
	send_to_client(data, size);
	struct {
		struct nlmsghdr h;
		struct nlmsgerr e;
	} ack = {};
	ack.h.nlmsg_len = sizeof(ack);
	ack.h.nlmsg_type = NLMSG_ERROR;
	ack.h.nlmsg_flags = NLM_F_CAPPED;
	ack.h.nlmsg_seq = kSeq;
	ack.e.msg.nlmsg_seq = kSeq;
	send_to_client(&ack, sizeof(ack));

	std::vector<uint8_t> buf(8192);
	netlink_socket_recv_run(client, kSeq, buf.data(), buf.size(), data_cb, nullptr);
	/* Whatever the run left unread goes before the next input. */
	while (recv(mnl_socket_get_fd(client), buf.data(), buf.size(), MSG_DONTWAIT) > 0) {
	}
	return 0;
}
