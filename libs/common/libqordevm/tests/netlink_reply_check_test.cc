// The reply run against datagrams that a peer on a real netlink socket sends:
// every message of a datagram must lie within it before any is walked. Each
// case runs in a child process with an alarm, so that a walk past the buffer
// or one that never ends fails the case instead of the test program.
#include <linux/netlink.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "../qordevm_internal.h"
#include "libqordevm/netlink_socket.h"

namespace {

constexpr uint32_t kSeq = 0x10203;

std::vector<uint8_t> header(uint32_t len, uint16_t type, uint16_t flags, uint32_t seq)
{
	std::vector<uint8_t> b(sizeof(struct nlmsghdr));
	struct nlmsghdr h = {len, type, flags, seq, 0};
	memcpy(b.data(), &h, sizeof(h));
	return b;
}

std::vector<uint8_t> cat(std::vector<uint8_t> a, const std::vector<uint8_t> &b)
{
	a.insert(a.end(), b.begin(), b.end());
	return a;
}

/* A successful ACK of request kSeq. */
std::vector<uint8_t> ack()
{
	std::vector<uint8_t> b = header(NLMSG_LENGTH(sizeof(struct nlmsgerr)), NLMSG_ERROR, NLM_F_CAPPED, kSeq);
	struct nlmsgerr e = {};
	e.msg.nlmsg_seq = kSeq;
	b.resize(b.size() + sizeof(e));
	memcpy(b.data() + sizeof(struct nlmsghdr), &e, sizeof(e));
	return b;
}

int count_cb(const struct nlmsghdr *, void *data)
{
	++*static_cast<int *>(data);
	return MNL_CB_OK;
}

struct outcome {
	bool finished; /* the child returned from the run in time */
	int ret;
	int err;
	std::string how; /* what happened otherwise */
};

/* Sends `dgram` from a peer socket to a client socket and runs the client's
 * reply walk on it for request kSeq, in a child process. */
outcome run_reply(const std::vector<uint8_t> &dgram)
{
	int pipefd[2];
	if (pipe(pipefd) != 0)
		return {false, 0, 0, "pipe failed"};
	const pid_t pid = fork();
	if (pid < 0)
		return {false, 0, 0, "fork failed"};
	if (pid == 0) {
		close(pipefd[0]);
		alarm(10);
		/* User sockets let one process port send any bytes to another. */
		struct mnl_socket *client = mnl_socket_open(NETLINK_USERSOCK);
		if (!client || mnl_socket_bind(client, 0, MNL_SOCKET_AUTOPID) < 0)
			_exit(2);
		const int peer = socket(AF_NETLINK, SOCK_RAW, NETLINK_USERSOCK);
		struct sockaddr_nl self = {};
		self.nl_family = AF_NETLINK;
		if (peer < 0 || bind(peer, reinterpret_cast<struct sockaddr *>(&self), sizeof(self)) < 0)
			_exit(3);
		struct sockaddr_nl to = {};
		to.nl_family = AF_NETLINK;
		to.nl_pid = mnl_socket_get_portid(client);
		if (sendto(peer, dgram.data(), dgram.size(), 0, reinterpret_cast<struct sockaddr *>(&to),
			   sizeof(to)) != ssize_t(dgram.size()))
			_exit(4);
		std::vector<uint8_t> buf(8192);
		int calls = 0;
		errno = 0;
		int r[2];
		r[0] = netlink_socket_recv_run(client, kSeq, buf.data(), buf.size(), count_cb, &calls);
		r[1] = errno;
		if (write(pipefd[1], r, sizeof(r)) != ssize_t(sizeof(r)))
			_exit(5);
		_exit(0);
	}
	close(pipefd[1]);
	int r[2] = {};
	const ssize_t n = read(pipefd[0], r, sizeof(r));
	close(pipefd[0]);
	int status = 0;
	waitpid(pid, &status, 0);
	if (WIFSIGNALED(status))
		return {false, 0, 0, WTERMSIG(status) == SIGALRM ? "the walk never ended" : "killed by signal " + std::to_string(WTERMSIG(status))};
	if (!WIFEXITED(status) || WEXITSTATUS(status) != 0 || n != ssize_t(sizeof(r)))
		return {false, 0, 0, "child failed to set up: " + std::to_string(WEXITSTATUS(status))};
	return {true, r[0], r[1], ""};
}

struct bad_case {
	const char *name;
	std::vector<uint8_t> dgram;
};

TEST(NetlinkReplyCheck, MalformedDatagramsAreRefusedWithEbadmsg)
{
	/* Nothing follows a refused datagram: each case would wait out the
	 * drain's full second for the rest of the answer. */
	struct Restore {
		const qordevm_nl::timing saved = qordevm_nl::timing_in_force;
		~Restore() { qordevm_nl::timing_in_force = saved; }
	} restore;
	qordevm_nl::timing_in_force.drain_wait_us = 20 * 1000;
	const std::vector<bad_case> cases = {
		/* A length of 2^31 or more and another request's sequence: the walk
		 * for the end of the answer ran gigabytes past the buffer. */
		{"huge length, other sequence",
		 {0x24, 0x00, 0xe7, 0xe7, 0xff, 0xff, 0xff, 0xff, 0x00, 0x00, 0x01, 0x00, 0x00, 0x00, 0x00, 0x00}},
		/* All ones and the request's sequence: the length aligned to zero
		 * and the walk stood still. */
		{"all-ones length, own sequence", header(0xffffffffu, NLMSG_MIN_TYPE, 0, kSeq)},
		{"length below a header", cat(header(8, NLMSG_MIN_TYPE, 0, kSeq), std::vector<uint8_t>(8))},
		{"length past the datagram", cat(header(40, NLMSG_MIN_TYPE, 0, kSeq), std::vector<uint8_t>(8))},
		{"second message past the datagram", cat(header(16, NLMSG_MIN_TYPE, 0, kSeq), header(64, NLMSG_DONE, 0, kSeq))},
		{"second message with a huge length", cat(header(16, NLMSG_MIN_TYPE, 0, kSeq), header(0x80000010u, NLMSG_ERROR, 0, kSeq))},
		{"shorter than a header", {0x10, 0, 0, 0, 0x10, 0, 0, 0}},
	};
	for (const bad_case &c : cases) {
		SCOPED_TRACE(c.name);
		const outcome o = run_reply(c.dgram);
		if (!o.finished) {
			ADD_FAILURE() << o.how;
			continue;
		}
		EXPECT_EQ(o.ret, -1);
		EXPECT_EQ(o.err, EBADMSG);
	}
}

TEST(NetlinkReplyCheck, WellFormedDatagramsAreStillWalked)
{
	/* A data message then the ACK: the run ends with the ACK. */
	const outcome o = run_reply(cat(header(20, NLMSG_MIN_TYPE, 0, kSeq), cat(std::vector<uint8_t>(4), ack())));
	ASSERT_TRUE(o.finished) << o.how;
	EXPECT_EQ(o.ret, MNL_CB_STOP);
}

} // namespace
