// Completion channels: the descriptor becomes readable when an armed CQ gets
// a completion, ibv_get_cq_event names the CQ, one event per arm. The
// asynchronous descriptor of a context: its device's port events.
#include <fcntl.h>
#include <poll.h>

#include "qorsim_host/qorsim_host.h"
#include "verbs_fixture.h"

namespace qorsim_test {
namespace {

// Waits at most ms milliseconds and leaves the event in place for a later get call. A timeout, a
// poll error and a wakeup without POLLIN all count as not readable.
bool readable(int fd, int ms)
{
	struct pollfd p = {fd, POLLIN, 0};
	return poll(&p, 1, ms) == 1 && (p.revents & POLLIN);
}

// The channel lives between the base fixture's set-up and tear-down. Each test calls make() for
// its queues, then arms a CQ itself, since make() arms none.
class CompChannelTest : public VerbsTest {
protected:
	void SetUp() override
	{
		VerbsTest::SetUp();
		// A fatal assertion in the base set-up returns only from that function, so without this
		// check ctx_ could be used unset.
		if (HasFatalFailure())
			return;
		ch_ = ibv_create_comp_channel(ctx_);
		ASSERT_NE(ch_, nullptr) << strerror(errno);
		ASSERT_GE(ch_->fd, 0);
	}

	void TearDown() override
	{
		// QPs go first because they use the CQs, and CQs go before the channel because a channel
		// with a CQ attached refuses destruction with EBUSY. Emptying the lists keeps destroyed
		// handles out of the base tear-down.
		for (auto it = qps_.rbegin(); it != qps_.rend(); ++it) {
			EXPECT_EQ(ibv_destroy_qp(*it), 0);
		}
		qps_.clear();
		for (auto it = cqs_.rbegin(); it != cqs_.rend(); ++it) {
			EXPECT_EQ(ibv_destroy_cq(*it), 0);
		}
		cqs_.clear();
		if (ch_) {
			EXPECT_EQ(ibv_destroy_comp_channel(ch_), 0);
		}
		VerbsTest::TearDown();
	}

	// Two QPs; a's send CQ reports to the channel.
	void make(QpCaps caps = {})
	{
		scq_ = cq(64, ch_);
		// This CQ takes a's receives and both queues of b. It shares the channel with scq_, so a
		// test that needs one particular source arms just that CQ.
		struct ibv_cq *other = cq(64, ch_);
		a_ = qp(scq_, other, caps);
		b_ = qp(other, other, caps);
		// Each side needs the other's QP number, so both QPs must exist before either connect.
		ASSERT_EQ(verbs_connect(a_, b_->qp_num), 0);
		ASSERT_EQ(verbs_connect(b_, a_->qp_num), 0);
		src_ = &buf(64);
		dst_ = &buf(64);
	}

	// The channel becomes readable with one event, naming `cq`; acknowledged.
	void expect_event(struct ibv_cq *cq)
	{
		// The channel is blocking by default, so waiting here first turns a missing event into a
		// failure instead of a hang in ibv_get_cq_event.
		ASSERT_TRUE(readable(ch_->fd, 5000));
		struct ibv_cq *ev_cq;
		void *ev_ctx;
		ASSERT_EQ(ibv_get_cq_event(ch_, &ev_cq, &ev_ctx), 0);
		EXPECT_EQ(ev_cq, cq);
		// Every event taken must be acknowledged, because ibv_destroy_cq waits for outstanding
		// ones and the tear-down would hang.
		ibv_ack_cq_events(ev_cq, 1);
	}

	// The flags argument stays at its default, and the tests rely on each successful call giving
	// one completion on scq_.
	int write(uint64_t id) { return post(a_, IBV_WR_RDMA_WRITE, {src_->sge(0, 64)}, dst_->addr(), dst_->mr->rkey, id); }

	struct ibv_comp_channel *ch_ = nullptr;
	struct ibv_cq *scq_ = nullptr;
	struct ibv_qp *a_ = nullptr, *b_ = nullptr;
	Buf *src_ = nullptr, *dst_ = nullptr;
};

TEST_F(CompChannelTest, AnArmedCqMakesTheDescriptorReadable)
{
	// A fatal assertion inside make() ends only make(), so the wrapper is what stops the test from
	// running on half-built queues.
	ASSERT_NO_FATAL_FAILURE(make());
	ASSERT_EQ(ibv_req_notify_cq(scq_, 0), 0);
	// Arming an empty CQ raises nothing by itself.
	EXPECT_FALSE(readable(ch_->fd, 50));
	ASSERT_EQ(write(1), 0);
	ASSERT_TRUE(readable(ch_->fd, 5000));
	struct ibv_cq *ev_cq = nullptr;
	void *ev_ctx = nullptr;
	ASSERT_EQ(ibv_get_cq_event(ch_, &ev_cq, &ev_ctx), 0);
	EXPECT_EQ(ev_cq, scq_);
	// The context is the pointer registered with the CQ at creation, here expected to be the
	// fixture object.
	EXPECT_EQ(ev_ctx, static_cast<void *>(this));
	ibv_ack_cq_events(ev_cq, 1);
	auto wc = poll_n(scq_, 1);
	ASSERT_EQ(wc.size(), 1u);
	EXPECT_EQ(wc[0].wr_id, 1u);
	EXPECT_FALSE(readable(ch_->fd, 20));
}

TEST_F(CompChannelTest, NoEventWithoutArmingAndOneEventPerArm)
{
	ASSERT_NO_FATAL_FAILURE(make());
	ASSERT_EQ(write(1), 0);
	// Polling this completion before the arm below matters: left in the CQ, it would raise an
	// event as soon as the CQ is armed.
	ASSERT_EQ(poll_n(scq_, 1).size(), 1u);
	EXPECT_FALSE(readable(ch_->fd, 50));

	ASSERT_EQ(ibv_req_notify_cq(scq_, 0), 0);
	ASSERT_EQ(write(2), 0);
	ASSERT_EQ(write(3), 0);
	// Both completions are polled before the event is read, which shows that emptying the CQ does
	// not withdraw an event already raised.
	ASSERT_EQ(poll_n(scq_, 2).size(), 2u);
	ASSERT_TRUE(readable(ch_->fd, 5000));
	struct ibv_cq *ev_cq;
	void *ev_ctx;
	ASSERT_EQ(ibv_get_cq_event(ch_, &ev_cq, &ev_ctx), 0);
	ibv_ack_cq_events(ev_cq, 1);
	/* Two completions, one arm: one event. */
	EXPECT_FALSE(readable(ch_->fd, 50));

	ASSERT_EQ(ibv_req_notify_cq(scq_, 0), 0);
	ASSERT_EQ(write(4), 0);
	ASSERT_TRUE(readable(ch_->fd, 5000));
	ASSERT_EQ(ibv_get_cq_event(ch_, &ev_cq, &ev_ctx), 0);
	ibv_ack_cq_events(ev_cq, 1);
}

TEST_F(CompChannelTest, ArmingWithCompletionsNotYetPolledRaisesTheEventAtOnce)
{
	ASSERT_NO_FATAL_FAILURE(make());
	/* Watch the CQ ring through its direct view, without polling. */
	struct qor5dv_cq view = {};
	struct qor5dv_obj obj = {};
	obj.cq.in = scq_;
	obj.cq.out = &view;
	ASSERT_EQ(qor5dv_init_obj(&obj, QOR5DV_OBJ_CQ), 0);
	// Points at the last byte of the first entry, offset 63 if entries are 64 bytes. It is
	// volatile because the byte changes outside this thread and the loop below must reload it each
	// time.
	const volatile uint8_t *op_own = static_cast<uint8_t *>(view.buf) + view.cqe_size - 1;
	ASSERT_EQ(*op_own, 0xf1); /* invalid, owner 1 */
	ASSERT_EQ(write(1), 0);
	// Gives up after 5000 sleeps of 1 ms, at least five seconds; the assertion after the loop then
	// reports the timeout.
	for (int i = 0; i < 5000 && *op_own == 0xf1; i++)
		std::this_thread::sleep_for(std::chrono::milliseconds(1));
	ASSERT_EQ(*op_own, 0x00); /* a requester completion, owner 0 on the first pass */
	EXPECT_FALSE(readable(ch_->fd, 20));

	ASSERT_EQ(ibv_req_notify_cq(scq_, 0), 0);
	ASSERT_TRUE(readable(ch_->fd, 5000));
	struct ibv_cq *ev_cq;
	void *ev_ctx;
	ASSERT_EQ(ibv_get_cq_event(ch_, &ev_cq, &ev_ctx), 0);
	ibv_ack_cq_events(ev_cq, 1);
	struct ibv_wc wc;
	// Looking at the ring consumed nothing, so the completion is still there to poll.
	ASSERT_EQ(ibv_poll_cq(scq_, 1, &wc), 1);
	EXPECT_EQ(wc.wr_id, 1u);
}

TEST_F(CompChannelTest, EventsNameTheirCqAndANonBlockingChannelSaysSo)
{
	ASSERT_NO_FATAL_FAILURE(make());
	// The current flags are read and kept, with O_NONBLOCK added to them.
	ASSERT_EQ(fcntl(ch_->fd, F_SETFL, fcntl(ch_->fd, F_GETFL) | O_NONBLOCK), 0);
	struct ibv_cq *ev_cq;
	void *ev_ctx;
	errno = 0;
	EXPECT_EQ(ibv_get_cq_event(ch_, &ev_cq, &ev_ctx), -1);
	EXPECT_EQ(errno, EAGAIN);

	/* b's receive CQ is on the same channel: a send to b arms both sides. */
	struct ibv_cq *rcq = b_->recv_cq;
	Buf &rx = buf(64);
	ASSERT_EQ(post_recv(b_, {rx.sge(0, 64)}, 9), 0);
	ASSERT_EQ(ibv_req_notify_cq(rcq, 0), 0);
	// Flags of 0 make the send unsignaled, and scq_ is not armed, so the only event expected is
	// the one for the receive.
	ASSERT_EQ(post(a_, IBV_WR_SEND, {src_->sge(0, 8)}, 0, 0, 1, 0), 0);
	ASSERT_TRUE(readable(ch_->fd, 5000));
	ASSERT_EQ(ibv_get_cq_event(ch_, &ev_cq, &ev_ctx), 0);
	EXPECT_EQ(ev_cq, rcq);
	ibv_ack_cq_events(ev_cq, 1);
}

TEST_F(CompChannelTest, SolicitedOnlyWaitsForASolicitedMessage)
{
	ASSERT_NO_FATAL_FAILURE(make());
	struct ibv_cq *rcq = b_->recv_cq;
	Buf &rx = buf(128);
	// Each send consumes one receive, so two are posted up front, on separate halves of the
	// buffer.
	ASSERT_EQ(post_recv(b_, {rx.sge(0, 64)}, 1), 0);
	ASSERT_EQ(post_recv(b_, {rx.sge(64, 64)}, 2), 0);
	ASSERT_EQ(ibv_req_notify_cq(rcq, 1), 0);
	ASSERT_EQ(post(a_, IBV_WR_SEND, {src_->sge(0, 8)}, 0, 0, 1, 0), 0);
	// Waiting for the completion first proves the message arrived, so the silence checked next
	// comes from the solicited-only arm and not from a slow delivery.
	ASSERT_EQ(poll_n(rcq, 1).size(), 1u);
	EXPECT_FALSE(readable(ch_->fd, 50));
	// There is no second arm: the unsolicited message must have left the first one pending.
	ASSERT_EQ(post(a_, IBV_WR_SEND, {src_->sge(0, 8)}, 0, 0, 2, IBV_SEND_SOLICITED), 0);
	ASSERT_NO_FATAL_FAILURE(expect_event(rcq));
}

TEST_F(CompChannelTest, ASolicitedOnlyArmSkipsUnsolicitedCompletionsNotYetPolled)
{
	ASSERT_NO_FATAL_FAILURE(make());
	struct ibv_cq *rcq = b_->recv_cq;
	struct qor5dv_cq view = {};
	struct qor5dv_obj obj = {};
	obj.cq.in = rcq;
	obj.cq.out = &view;
	ASSERT_EQ(qor5dv_init_obj(&obj, QOR5DV_OBJ_CQ), 0);
	const volatile uint8_t *op_own = static_cast<uint8_t *>(view.buf) + view.cqe_size - 1;
	Buf &rx = buf(128);
	ASSERT_EQ(post_recv(b_, {rx.sge(0, 64)}, 1), 0);
	ASSERT_EQ(post_recv(b_, {rx.sge(64, 64)}, 2), 0);
	/* The unsolicited message's completion is in the ring, unpolled, when the
	 * arm arrives: it must not raise the event. */
	ASSERT_EQ(post(a_, IBV_WR_SEND, {src_->sge(0, 8)}, 0, 0, 1, 0), 0);
	for (int i = 0; i < 5000 && *op_own == 0xf1; i++)
		std::this_thread::sleep_for(std::chrono::milliseconds(1));
	ASSERT_NE(*op_own, 0xf1);
	ASSERT_EQ(ibv_req_notify_cq(rcq, 1), 0);
	EXPECT_FALSE(readable(ch_->fd, 100));
	ASSERT_EQ(post(a_, IBV_WR_SEND, {src_->sge(0, 8)}, 0, 0, 2, IBV_SEND_SOLICITED), 0);
	ASSERT_NO_FATAL_FAILURE(expect_event(rcq));
	// Nothing was polled earlier in this test, so both the skipped completion and the solicited
	// one are still in the CQ.
	EXPECT_EQ(poll_n(rcq, 2).size(), 2u);
}

TEST_F(CompChannelTest, AnErrorCompletionRaisesTheEventToo)
{
	ASSERT_NO_FATAL_FAILURE(make());
	ASSERT_EQ(ibv_req_notify_cq(scq_, 0), 0);
	// Flipping two bits of the key, for example 0x1200 to 0x1100, makes the responder reject the
	// write.
	ASSERT_EQ(post(a_, IBV_WR_RDMA_WRITE, {src_->sge(0, 64)}, dst_->addr(), dst_->mr->rkey ^ 0x300, 1), 0);
	ASSERT_TRUE(readable(ch_->fd, 5000));
	struct ibv_cq *ev_cq;
	void *ev_ctx;
	ASSERT_EQ(ibv_get_cq_event(ch_, &ev_cq, &ev_ctx), 0);
	ibv_ack_cq_events(ev_cq, 1);
	auto wc = poll_n(scq_, 1);
	ASSERT_EQ(wc.size(), 1u);
	EXPECT_EQ(wc[0].status, IBV_WC_REM_ACCESS_ERR);
}

TEST_F(CompChannelTest, AChannelInUseIsNotDestroyed)
{
	// Created directly instead of through cq(), because the test destroys it itself and the
	// tear-down must not do so again.
	struct ibv_cq *c = ibv_create_cq(ctx_, 8, nullptr, ch_, 0);
	ASSERT_NE(c, nullptr);
	EXPECT_EQ(ch_->refcnt, 1);
	// The refused call leaves the channel intact, so the tear-down can still destroy it once the
	// count is back to 0.
	EXPECT_EQ(ibv_destroy_comp_channel(ch_), EBUSY);
	EXPECT_EQ(ibv_destroy_cq(c), 0);
	EXPECT_EQ(ch_->refcnt, 0);
}

TEST_F(CompChannelTest, TheChannelOfAnotherContextIsRefused)
{
	struct ibv_context *other = open_devx("qor5_1");
	ASSERT_NE(other, nullptr);
	errno = 0;
	EXPECT_EQ(ibv_create_cq(other, 8, nullptr, ch_, 0), nullptr);
	EXPECT_EQ(errno, EINVAL);
	EXPECT_EQ(ibv_close_device(other), 0);
}

} // namespace
} // namespace qorsim_test

namespace qorsim_test {
namespace {

// A vport's port events reach every open context of its uplink device, and
// the direct-verbs port query names the vport's function.
class PortEventTest : public SimTest {
protected:
	void SetUp() override
	{
		SimTest::SetUp();
		if (HasFatalFailure())
			return;
		host_ = qorsim_host_open(nullptr);
		ASSERT_NE(host_, nullptr);
		other_ = open_devx("qor5_1");
		ASSERT_NE(other_, nullptr);
		// Non-blocking descriptors let a get with nothing pending return -1 with EAGAIN instead of
		// hanging the test.
		ASSERT_EQ(fcntl(ctx_->async_fd, F_SETFL, fcntl(ctx_->async_fd, F_GETFL) | O_NONBLOCK), 0);
		ASSERT_EQ(fcntl(other_->async_fd, F_SETFL, fcntl(other_->async_fd, F_GETFL) | O_NONBLOCK), 0);
	}
	void TearDown() override
	{
		if (other_) {
			EXPECT_EQ(ibv_close_device(other_), 0);
		}
		qorsim_host_close(host_);
		SimTest::TearDown();
	}

	qorsim_host *host_ = nullptr;
	struct ibv_context *other_ = nullptr;
};

TEST_F(PortEventTest, ReachesTheDeviceAndNamesTheVport)
{
	struct ibv_async_event ev;
	ASSERT_EQ(ibv_get_async_event(ctx_, &ev), -1);
	EXPECT_EQ(errno, EAGAIN);

	uint32_t port = 0, again = 0, other_port = 0;
	// The call hands back the port number assigned to vport 0x345, and the event and the later
	// queries identify the vport by that number.
	ASSERT_EQ(qorsim_host_port_event(host_, "qor5_0", 0x345, true, &port), 0);
	ASSERT_TRUE(readable(ctx_->async_fd, 5000));
	ASSERT_EQ(ibv_get_async_event(ctx_, &ev), 0);
	EXPECT_EQ(ev.event_type, IBV_EVENT_PORT_ACTIVE);
	EXPECT_EQ(ev.element.port_num, int(port));
	ibv_ack_async_event(&ev);
	EXPECT_FALSE(readable(other_->async_fd, 50)) << "another device's context";

	ASSERT_EQ(qorsim_host_port_event(host_, "qor5_0", 0x345, false, &again), 0);
	// Both calls report a port going down, so whichever event is read first must be
	// IBV_EVENT_PORT_ERR. The number is stable per vport and differs between vports.
	ASSERT_EQ(qorsim_host_port_event(host_, "qor5_0", 0x346, false, &other_port), 0);
	EXPECT_EQ(again, port);
	EXPECT_NE(other_port, port);
	ASSERT_TRUE(readable(ctx_->async_fd, 5000));
	ASSERT_EQ(ibv_get_async_event(ctx_, &ev), 0);
	EXPECT_EQ(ev.event_type, IBV_EVENT_PORT_ERR);
	ibv_ack_async_event(&ev);

	struct qor5dv_port info = {};
	ASSERT_EQ(qor5dv_query_port(ctx_, port, &info), 0);
	EXPECT_EQ(info.flags, uint64_t(QOR5DV_QUERY_PORT_VPORT | QOR5DV_QUERY_PORT_VPORT_VHCA_ID));
	EXPECT_EQ(info.vport_vhca_id, 0x345);
	ASSERT_EQ(qor5dv_query_port(ctx_, other_port, &info), 0);
	EXPECT_EQ(info.vport_vhca_id, 0x346);
	/* A number no port event gave, and the same number on another device. */
	ASSERT_EQ(qor5dv_query_port(ctx_, 77, &info), 0);
	// An unknown number is not an error: the query returns 0 with no flags set, so callers must
	// check flags before using vport_vhca_id.
	EXPECT_EQ(info.flags, 0u);
	ASSERT_EQ(qor5dv_query_port(other_, port, &info), 0);
	EXPECT_EQ(info.flags, 0u);
	// Failure comes back as a negative errno value, unlike ibv_destroy_comp_channel above, which
	// returns a positive EBUSY.
	EXPECT_EQ(qor5dv_query_port(ctx_, port, nullptr), -EINVAL);

	EXPECT_EQ(qorsim_host_port_event(host_, "qor5_9", 0x345, true, nullptr), -ENODEV);
}

} // namespace
} // namespace qorsim_test
