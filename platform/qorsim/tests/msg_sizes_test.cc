// The daemon's message tables, against the daemon: a request of a size its
// message does not take, or whose length fields disagree with the bytes that
// follow its fixed part, is refused before any handler runs (-EINVAL and
// nothing else in the reply) and the session goes on serving; a message of
// another role's session and an unknown message are refused too.
#include <unistd.h>

#include "msg_cases.h"
#include "qorsim/proto.h"
#include "sim_fixture.h"

namespace qorsim_test {
namespace {

using qorsim::Msg;

// The fixture's device session, a host session and a connection that is no
// session yet.
class MsgTableTest : public SimTest {
protected:
	void SetUp() override
	{
		SimTest::SetUp();
		if (HasFatalFailure())
			return;
		host_fd_ = qorsim::connect_daemon();
		ASSERT_GE(host_fd_, 0);
		qorsim::Message reply;
		ASSERT_EQ(qorsim::call(host_fd_, Msg::HostAttach, nullptr, 0, reply), 0);
		ASSERT_EQ(reply.hdr.result, 0);
		new_fd_ = qorsim::connect_daemon();
		ASSERT_GE(new_fd_, 0);
	}

	void TearDown() override
	{
		if (host_fd_ >= 0)
			close(host_fd_);
		if (new_fd_ >= 0)
			close(new_fd_);
		SimTest::TearDown();
	}

	int fd_of(From from) const
	{
		switch (from) {
		case From::Host:
			return host_fd_;
		case From::New:
			return new_fd_;
		default:
			return ctx_->cmd_fd;
		}
	}

	// Sends `payload` as `type` from `from`'s session: the reply.
	qorsim::Message send(From from, Msg type, const std::vector<uint8_t> &payload)
	{
		qorsim::Message reply;
		EXPECT_EQ(qorsim::call(fd_of(from), type, payload.data(), payload.size(), reply), 0);
		return reply;
	}

	// The session of `from` still answers a request it may make.
	void expect_serving(From from)
	{
		if (from == From::Any || from == From::Device) {
			struct ibv_pd *pd = ibv_alloc_pd(ctx_);
			ASSERT_NE(pd, nullptr);
			EXPECT_EQ(ibv_dealloc_pd(pd), 0);
			return;
		}
		const Msg query = from == From::Host ? Msg::HostListFunctions : Msg::ListDevices;
		const qorsim::Message reply = send(from, query, {});
		EXPECT_EQ(reply.hdr.result, 0);
		EXPECT_FALSE(reply.payload.empty());
	}

	void expect_refused(const qorsim::Message &reply)
	{
		EXPECT_EQ(reply.hdr.result, -EINVAL);
		EXPECT_TRUE(reply.payload.empty());
		EXPECT_TRUE(reply.fds.empty());
	}

	int host_fd_ = -1;
	int new_fd_ = -1;
};

TEST_F(MsgTableTest, RequestOfAnotherSizeIsRefusedBeforeItsHandler)
{
	for (const MsgCase &c : kAll) {
		SCOPED_TRACE(c.name);
		std::vector<size_t> sizes;
		if (c.size > 0)
			sizes.push_back(c.size - 1);
		if (c.exact)
			sizes.push_back(c.size + 1);
		for (size_t len : sizes) {
			SCOPED_TRACE(testing::Message() << len << " bytes");
			expect_refused(send(c.from, c.type, std::vector<uint8_t>(len, 0)));
			expect_serving(c.from);
		}
	}
}

// A fixed part followed by `tail` bytes.
template <typename T>
std::vector<uint8_t> with_tail(const T &fixed, size_t tail)
{
	std::vector<uint8_t> p;
	qorsim::append(p, fixed);
	p.resize(p.size() + tail, 0x5a);
	return p;
}

TEST_F(MsgTableTest, LengthFieldsMustAgreeWithTheBytesReceived)
{
	qorsim::HostMemReq mem{};
	mem.vhca_id = 0x7ff0; /* no such function */
	mem.len = 8;
	qorsim::HostDmaReq dma_write{};
	dma_write.op = qorsim::kDmaLocalWrite;
	dma_write.len = 8;
	qorsim::HostDmaReq dma_read = dma_write;
	dma_read.op = qorsim::kDmaLocalRead;
	qorsim::AccelProcReq proc{};
	proc.process = 0xdead; /* no such process */
	proc.b = 8;
	qorsim::SubscribeReq sub{};
	sub.num_events = 2;
	struct Case {
		const char *name;
		From from;
		Msg type;
		std::vector<uint8_t> payload;
		int32_t result;
	} cases[] = {
		{"HostMemWrite short of len", From::Host, Msg::HostMemWrite, with_tail(mem, 7), -EINVAL},
		{"HostMemWrite beyond len", From::Host, Msg::HostMemWrite, with_tail(mem, 9), -EINVAL},
		{"HostMemWrite of len bytes reaches its handler", From::Host, Msg::HostMemWrite, with_tail(mem, 8),
		 -ENODEV},
		{"HostDma write short of len", From::Host, Msg::HostDma, with_tail(dma_write, 7), -EINVAL},
		{"HostDma read with bytes", From::Host, Msg::HostDma, with_tail(dma_read, 1), -EINVAL},
		{"AccelMemWrite short of b", From::Device, Msg::AccelMemWrite, with_tail(proc, 7), -EINVAL},
		{"AccelMemWrite of b bytes reaches its handler", From::Device, Msg::AccelMemWrite, with_tail(proc, 8),
		 -ENOENT},
		{"EventSubscribe short of num_events", From::Device, Msg::EventSubscribe, with_tail(sub, 2), -EINVAL},
		{"EventSubscribe beyond num_events", From::Device, Msg::EventSubscribe, with_tail(sub, 6), -EINVAL},
		{"RegMr with part of a memfd reference", From::Device, Msg::RegMr, with_tail(qorsim::RegMrReq{}, 4),
		 -EINVAL},
		{"UmemReg beyond a memfd reference", From::Device, Msg::UmemReg, with_tail(qorsim::UmemRegReq{}, 9),
		 -EINVAL},
	};
	for (const Case &c : cases) {
		SCOPED_TRACE(c.name);
		const qorsim::Message reply = send(c.from, c.type, c.payload);
		EXPECT_EQ(reply.hdr.result, c.result);
		EXPECT_TRUE(reply.payload.empty());
		expect_serving(c.from);
	}
}

TEST_F(SimTest, MessagesOfAnotherRoleOrUnknownAreRefused)
{
	struct Case {
		qorsim::Msg type;
		size_t len;
		int32_t result;
	} cases[] = {
		{Msg::HostSetPower, sizeof(qorsim::HostSetPowerReq), -EPERM}, /* a host message from a device */
		{Msg::HostMemRead, sizeof(qorsim::HostMemReq), -EPERM},
		{Msg::Open, sizeof(qorsim::OpenReq), -EINVAL}, /* the session is open already */
		{qorsim::Msg(999), 0, -EOPNOTSUPP},
	};
	for (const Case &c : cases) {
		std::vector<uint8_t> payload(c.len, 0);
		qorsim::Message reply;
		ASSERT_EQ(qorsim::call(ctx_->cmd_fd, c.type, payload.data(), payload.size(), reply), 0);
		EXPECT_EQ(reply.hdr.result, c.result) << "message " << unsigned(c.type);
	}
}

} // namespace
} // namespace qorsim_test
