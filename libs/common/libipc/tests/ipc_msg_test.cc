/*
 * Exercises the message layer over real socket pairs, with both ends in this process. Outgoing
 * messages are built as OwnedMsg and read back either as raw bytes, which pins the wire format, or
 * through ipc_msg_recv into rx. Malformed input goes out through send_raw, because ipc_msg_send
 * would refuse it. The failure tests compare the number of open descriptors before and after a
 * receive, so whatever a test opens for itself must exist before the first count.
 */
#include <gtest/gtest.h>

#include <poll.h>
#include <sys/resource.h>

#include <algorithm>
#include <memory>

#include "../ipc_util.h"
#include "ipc_test_util.h"
#include "libipc/ipc_msg.h"
#include "zarnik_test/syslog_capture.h"

namespace {

using namespace ipc_test;
using zarnik_test::syslog_contains;

// The header travels as raw struct bytes, so this layout is the wire format, and literal lengths
// below such as 8 + 13 depend on it.
static_assert(sizeof(struct ipc_msg_hdr) == 8);
static_assert(offsetof(struct ipc_msg_hdr, metadata) == 0);
static_assert(offsetof(struct ipc_msg_hdr, size) == 4);
// Linux takes at most 253 descriptors in one SCM_RIGHTS message; a larger limit would admit
// messages the kernel refuses.
static_assert(IPC_MSG_MAX_FDS == 253);

class IpcMsgTest : public testing::Test {
protected:
	// Without this, a log line left by an earlier test could satisfy a syslog_contains check here.
	void SetUp() override { zarnik_test::syslog_clear(); }

	// A zeroed message for receiving, freed with its payload and descriptors.
	std::unique_ptr<struct ipc_msg, void (*)(struct ipc_msg *)> rx{ipc_msg_alloc(), [](struct ipc_msg *m) {
									       // Must come before ipc_msg_free: release reads the
									       // descriptor count and the payload pointer out of the
									       // message.
									       release(m);
									       ipc_msg_free(m);
								       }};
};

// Checks the whole array and not just the first nr_fds slots, so a stale number behind a zero
// count is caught. Empty slots hold -1 because 0 is a valid descriptor.
void expect_no_fds(const struct ipc_msg *m)
{
	EXPECT_EQ(m->nr_fds, 0);
	for (int i = 0; i < IPC_MSG_MAX_FDS; i++)
		ASSERT_EQ(m->fds[i], -1) << "slot " << i;
}

TEST_F(IpcMsgTest, AllocAndResetFillDescriptorSlots)
{
	ASSERT_NE(rx, nullptr);
	EXPECT_EQ(rx->hdr.metadata, 0u);
	EXPECT_EQ(rx->hdr.size, 0u);
	EXPECT_EQ(rx->iov.iov_base, nullptr);
	expect_no_fds(rx.get());
	rx->hdr.metadata = 5;
	rx->nr_fds = 2;
	// The 7 is a made-up number that rx does not own. The reset has to wipe it, or the deleter's
	// release would close whatever descriptor 7 is in this process.
	rx->fds[0] = 7;
	ipc_msg_reset(rx.get());
	EXPECT_EQ(rx->hdr.metadata, 0u);
	expect_no_fds(rx.get());
}

TEST_F(IpcMsgTest, EmptyMessageIsTheHeaderAlone)
{
	SockPair sp;
	// With empty data OwnedMsg leaves the iov null, which is the form a message of size 0 must
	// have.
	OwnedMsg tx(0x11223344, "");
	ASSERT_EQ(ipc_msg_send(sp.fd[0], &tx.msg), 8);
	char wire[64];
	// The buffer is larger than the expected 8 bytes so that surplus bytes show up in the result,
	// and MSG_DONTWAIT turns missing bytes into a failure instead of a hang.
	ASSERT_EQ(recv(sp.fd[1], wire, sizeof(wire), MSG_DONTWAIT), 8);
	EXPECT_EQ(std::string(wire, 8), header_bytes(0x11223344, 0));

	ASSERT_EQ(ipc_msg_send(sp.fd[0], &tx.msg), 8);
	EXPECT_EQ(ipc_msg_recv(sp.fd[1], rx.get()), 8);
	EXPECT_EQ(rx->hdr.metadata, 0x11223344u);
	EXPECT_EQ(rx->hdr.size, 0u);
	EXPECT_EQ(rx->iov.iov_base, nullptr);
	EXPECT_EQ(rx->iov.iov_len, 0u);
	expect_no_fds(rx.get());
}

TEST_F(IpcMsgTest, PayloadWireLayoutAndRoundTrip)
{
	SockPair sp;
	OwnedMsg tx(0xa5a5a5a5, "{\"op\":\"save\"}");
	ASSERT_EQ(ipc_msg_send(sp.fd[0], &tx.msg), 8 + 13);
	char wire[64];
	ASSERT_EQ(recv(sp.fd[1], wire, sizeof(wire), MSG_DONTWAIT), 21);
	EXPECT_EQ(std::string(wire, 21), header_bytes(0xa5a5a5a5, 13) + "{\"op\":\"save\"}");

	ASSERT_EQ(ipc_msg_send(sp.fd[0], &tx.msg), 21);
	ASSERT_EQ(ipc_msg_recv(sp.fd[1], rx.get()), 21);
	EXPECT_EQ(rx->hdr.metadata, 0xa5a5a5a5u);
	// This has to stop the test on a mismatch, since the next line reads 13 bytes from the
	// payload.
	ASSERT_EQ(rx->iov.iov_len, 13u);
	EXPECT_EQ(std::string(static_cast<char *>(rx->iov.iov_base), 13), tx.payload);
	expect_no_fds(rx.get());
}

TEST_F(IpcMsgTest, PayloadSplitAcrossWritesIsAssembled)
{
	SockPair sp;
	Pipe p;
	const std::string payload(3000, 'q');
	std::thread writer([&] {
		std::string hdr = header_bytes(9, payload.size());
		// The descriptor rides with the header, so the receiver must hold on to it while it
		// collects the payload from three later writes of 1000 bytes.
		send_raw(sp.fd[0], hdr.data(), hdr.size(), {p.wr});
		for (size_t off = 0; off < payload.size(); off += 1000) {
			std::this_thread::sleep_for(std::chrono::milliseconds(20));
			EXPECT_EQ(write(sp.fd[0], payload.data() + off, 1000), 1000);
		}
	});
	// Not an ASSERT: returning early would destroy a thread that has not been joined, which
	// terminates the process.
	EXPECT_EQ(ipc_msg_recv(sp.fd[1], rx.get()), 8 + 3000);
	writer.join();
	ASSERT_EQ(rx->iov.iov_len, payload.size());
	EXPECT_EQ(std::string(static_cast<char *>(rx->iov.iov_base), payload.size()), payload);
	ASSERT_EQ(rx->nr_fds, 1);
	EXPECT_EQ(write(rx->fds[0], "z", 1), 1);
	char c = 0;
	EXPECT_EQ(read(p.rd, &c, 1), 1);
	EXPECT_EQ(c, 'z');
}

// Needs a generous descriptor limit: 253 pipes take 506 descriptors and the received copies
// another 253, 759 in all.
TEST_F(IpcMsgTest, MaxDescriptorsArriveWholeAndWork)
{
	SockPair sp;
	std::vector<std::unique_ptr<Pipe>> pipes;
	std::vector<int> wr;
	for (int i = 0; i < IPC_MSG_MAX_FDS; i++) {
		pipes.push_back(std::make_unique<Pipe>());
		wr.push_back(pipes.back()->wr);
	}
	OwnedMsg tx(1, "fds", wr);
	ASSERT_EQ(ipc_msg_send(sp.fd[0], &tx.msg), 11);
	ASSERT_EQ(ipc_msg_recv(sp.fd[1], rx.get()), 11);
	ASSERT_EQ(rx->nr_fds, IPC_MSG_MAX_FDS);
	for (int i = 0; i < IPC_MSG_MAX_FDS; i++) {
		// New numbers for the same open files: write through each one.
		ASSERT_NE(rx->fds[i], wr[i]);
		// Indexes run from 0 to 252 and fit in one byte, so each pipe gets its own value and
		// descriptors delivered in the wrong order would be noticed.
		unsigned char b = static_cast<unsigned char>(i);
		ASSERT_EQ(write(rx->fds[i], &b, 1), 1);
		unsigned char got = 0;
		ASSERT_EQ(read(pipes[i]->rd, &got, 1), 1);
		EXPECT_EQ(got, b);
	}
}

TEST_F(IpcMsgTest, InvalidMessagesAreRefusedBeforeSending)
{
	SockPair sp;
	char one = 'x';
	struct Case {
		const char *name;
		// Applied to a freshly reset message, so the edited fields are the sole reason for the
		// refusal.
		std::function<void(struct ipc_msg &)> edit;
		const char *log;
	} cases[] = {
		{"size without payload", [](struct ipc_msg &m) { m.hdr.size = 5; }, "Incorrect iov"},
		{"size with zero length",
		 [&](struct ipc_msg &m) {
			 m.hdr.size = 5;
			 m.iov.iov_base = &one;
		 },
		 "Incorrect iov"},
		{"size differs from length",
		 [&](struct ipc_msg &m) {
			 m.hdr.size = 2;
			 m.iov.iov_base = &one;
			 m.iov.iov_len = 1;
		 },
		 "Incorrect iov"},
		{"length without size",
		 [&](struct ipc_msg &m) {
			 m.iov.iov_base = &one;
			 m.iov.iov_len = 1;
		 },
		 "Incorrect iov"},
		{"payload above the limit",
		 [&](struct ipc_msg &m) {
			 m.hdr.size = IPC_MSG_MAX_PAYLOAD + 1;
			 m.iov.iov_base = &one; // never read
			 m.iov.iov_len = IPC_MSG_MAX_PAYLOAD + 1;
		 },
		 "is greater than max"},
		{"254 descriptors", [](struct ipc_msg &m) { m.nr_fds = IPC_MSG_MAX_FDS + 1; },
		 "FD number (254) is greater than max (253)"},
		{"negative descriptor count", [](struct ipc_msg &m) { m.nr_fds = -1; }, "FD number (-1)"},
	};
	for (const auto &c : cases) {
		SCOPED_TRACE(c.name);
		zarnik_test::syslog_clear();
		// Not passed to release: iov_base may point at the local variable one, which must not be
		// freed.
		struct ipc_msg m;
		ipc_msg_reset(&m);
		c.edit(m);
		EXPECT_EQ(ipc_msg_send(sp.fd[0], &m), -EINVAL);
		EXPECT_TRUE(syslog_contains(c.log));
		// A refusal must leave no partial header behind, as that would shift every later message
		// on the stream.
		EXPECT_TRUE(nothing_pending(sp.fd[1]));
	}
	EXPECT_EQ(ipc_msg_send(sp.fd[0], nullptr), -EINVAL);
	EXPECT_TRUE(syslog_contains("Msg is NULL"));
	EXPECT_TRUE(nothing_pending(sp.fd[1]));
}

TEST_F(IpcMsgTest, SendToClosedPeerFailsWithoutSignal)
{
	SockPair sp;
	sp.close_end(1);
	OwnedMsg tx(1, "x");
	// Validation errors come back as negative errno values, while a failed sendmsg gives plain -1.
	EXPECT_EQ(ipc_msg_send(sp.fd[0], &tx.msg), -1); // SIGPIPE would end the test
	EXPECT_TRUE(syslog_contains("Failed to sendmsg on fd"));
	EXPECT_TRUE(syslog_contains("Failed to send msg on sock"));
}

TEST_F(IpcMsgTest, PeerCloseReturnsZero)
{
	SockPair sp;
	sp.close_end(0);
	// An orderly close gives 0 rather than a negative error, although a log line is still
	// expected.
	EXPECT_EQ(ipc_msg_recv(sp.fd[1], rx.get()), 0);
	EXPECT_TRUE(syslog_contains("Failed to recvmsg on fd"));
	expect_no_fds(rx.get());
}

// Failures after descriptors arrived leave none of them open.
class IpcMsgRecvFailure : public IpcMsgTest {
protected:
	SockPair sp;
	std::vector<std::unique_ptr<Pipe>> pipes;
	// Borrowed numbers of the write ends; the Pipe objects close them.
	std::vector<int> fds;
	// Counted once the sockets and pipes exist, so a higher count after the receive means a leaked
	// descriptor.
	int fds_before = 0;

	void make_fds(int n)
	{
		for (int i = 0; i < n; i++) {
			pipes.push_back(std::make_unique<Pipe>());
			fds.push_back(pipes.back()->wr);
		}
		fds_before = count_open_fds();
	}
	// The receive has already run as an argument by the time this body counts descriptors. Besides
	// the result, it requires that rx holds neither descriptors nor a payload pointer.
	void expect_clean_failure(int ret, int expected)
	{
		EXPECT_EQ(ret, expected);
		expect_no_fds(rx.get());
		EXPECT_EQ(rx->iov.iov_base, nullptr);
		EXPECT_EQ(count_open_fds(), fds_before);
	}
};

TEST_F(IpcMsgRecvFailure, PayloadCutByCloseClosesDescriptors)
{
	make_fds(3);
	// The header announces 100 bytes but 40 follow, so the close leaves the receiver 60 short.
	std::string bytes = header_bytes(1, 100) + std::string(40, 'a');
	ASSERT_GT(send_raw(sp.fd[0], bytes.data(), bytes.size(), fds), 0);
	sp.close_end(0);
	// Counted again because closing the sending end lowered the total by one.
	fds_before = count_open_fds();
	expect_clean_failure(ipc_msg_recv(sp.fd[1], rx.get()), -ECONNRESET);
	EXPECT_TRUE(syslog_contains("Unexpected EOF encountered fd"));
}

// Production waits 10 s for the payload; the test shortens the wait.
TEST_F(IpcMsgRecvFailure, PayloadThatNeverComesTimesOut)
{
	// A destructor does the restoring so that a failed ASSERT, which returns at once, cannot leave
	// the short timeout to later tests.
	struct Restore {
		const ipc::timing saved = ipc::timing_in_force;
		~Restore() { ipc::timing_in_force = saved; }
	} restore;
	EXPECT_EQ(ipc::timing_in_force.recv_timeout_s, 10);
	ipc::timing_in_force.recv_timeout_s = 1;
	make_fds(2);
	std::string bytes = header_bytes(1, 100) + std::string(10, 'a');
	ASSERT_GT(send_raw(sp.fd[0], bytes.data(), bytes.size(), fds), 0);
	// The sender stays connected and silent.
	expect_clean_failure(ipc_msg_recv(sp.fd[1], rx.get()), -ETIMEDOUT);
	EXPECT_TRUE(syslog_contains("Failed to receive, got 10 of 100 bytes in 1 sec"));
}

TEST_F(IpcMsgRecvFailure, OversizedHeaderIsRefused)
{
	make_fds(2);
	// No payload follows, so the refusal has to come from the size field alone, before any wait
	// for data.
	std::string bytes = header_bytes(1, IPC_MSG_MAX_PAYLOAD + 1);
	ASSERT_GT(send_raw(sp.fd[0], bytes.data(), bytes.size(), fds), 0);
	expect_clean_failure(ipc_msg_recv(sp.fd[1], rx.get()), -EMSGSIZE);
	EXPECT_TRUE(syslog_contains("is greater than max"));
}

TEST_F(IpcMsgRecvFailure, ShortHeaderClosesDescriptors)
{
	make_fds(2);
	// Half a header. The error code is the same as for an oversized one, so the log text tells the
	// two cases apart.
	ASSERT_EQ(send_raw(sp.fd[0], "abcd", 4, fds), 4);
	expect_clean_failure(ipc_msg_recv(sp.fd[1], rx.get()), -EMSGSIZE);
	EXPECT_TRUE(syslog_contains("Unexpected header size read"));
}

TEST_F(IpcMsgRecvFailure, TruncatedControlDataClosesInstalledDescriptors)
{
	// Lower the descriptor limit so that only some of the passed
	// descriptors can be installed: the kernel then flags MSG_CTRUNC.
	struct rlimit old;
	ASSERT_EQ(getrlimit(RLIMIT_NOFILE, &old), 0);
	const int sent = 100;
	make_fds(sent);
	std::string bytes = header_bytes(1, 0);
	ASSERT_EQ(send_raw(sp.fd[0], bytes.data(), bytes.size(), fds), 8);
	int top = 0;
	for (int fd = 0; fd < 8192; fd++)
		if (fd_is_open(fd))
			top = fd;
	// Counts the numbers the kernel can still hand out: three above top plus each gap below it.
	// With no gaps, 3 of the 100 descriptors fit.
	int room = 3;
	for (int fd = 0; fd < top; fd++)
		if (!fd_is_open(fd))
			room++;
	// If all of them fitted, nothing would be truncated and the test would prove nothing.
	ASSERT_LT(room, sent);
	struct rlimit low = old;
	// The limit is one more than the highest number allowed: with top = 210 it becomes 214, which
	// leaves 211 to 213.
	low.rlim_cur = top + 1 + 3;
	ASSERT_EQ(setrlimit(RLIMIT_NOFILE, &low), 0);
	int ret = ipc_msg_recv(sp.fd[1], rx.get());
	// Restored before any check, because count_open_fds needs a descriptor itself to open its
	// directory.
	ASSERT_EQ(setrlimit(RLIMIT_NOFILE, &old), 0);
	expect_clean_failure(ret, -EBADMSG);
	EXPECT_TRUE(syslog_contains("Truncated control data on fd"));
}

} // namespace
