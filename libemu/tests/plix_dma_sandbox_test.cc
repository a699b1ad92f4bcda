// DMA queues against the simulated adapter: every front-end operation moves
// real bytes between this process and an emulated function's host memory (or
// this process's own registered memory) through the engine under test. The
// table runs once per engine: verbs, dv and tmv.
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <endian.h>
#include <poll.h>

#include <chrono>
#include <cstring>
#include <functional>
#include <memory>
#include <string>
#include <thread>
#include <tuple>
#include <vector>

#include <infiniband/verbs.h>

#include "dma_q_sim.h"
#include "plix/plix_dma_q.h"
#include "zarnik_test/syslog_capture.h"

namespace {

using plix_test::DmaSim;
using plix_test::LocalBuf;

struct Received {
	std::string data;
	uint32_t imm;
	uint32_t handed_back; // receive entries handed back to the adapter at delivery
};

// Receive entries the direct engines have handed back to the adapter since
// the receive buffers were first posted: the receive counter of the QP's
// doorbell record. The verbs engine re-posts through verbs calls: 0.
uint32_t rq_handed_back(const plix_dma_q *q)
{
	if (q->ops->mode == PLIX_DMA_Q_MODE_VERBS)
		return 0;
	const auto *dbr = reinterpret_cast<const uint32_t *>(static_cast<uintptr_t>(q->sw_qp.dv_qp.hw_qp.dbr_addr));
	return be32toh(__atomic_load_n(&dbr[0], __ATOMIC_RELAXED)) - 2 * static_cast<uint32_t>(q->rx_qsize);
}

// The firmware-side QP of a full queue sending messages to the endpoint, as
// the card's virtqueue tunnel does: message k reads "message <k>" and
// carries k as immediate data (network order); every send is signalled.
class FwSender {
public:
	FwSender(ibv_pd *pd, plix_dma_q *q) : q_(q), buf_(pd, kSlots * kSlot) {}

	static std::string text(uint32_t k) { return "message " + std::to_string(k); }

	bool send(uint32_t k)
	{
		uint8_t *slot = buf_.data() + (k % kSlots) * kSlot;
		const std::string t = text(k);
		memcpy(slot, t.data(), t.size());
		ibv_sge sge = {reinterpret_cast<uintptr_t>(slot), static_cast<uint32_t>(t.size()), buf_.lkey()};
		ibv_send_wr wr = {};
		wr.sg_list = &sge;
		wr.num_sge = 1;
		wr.opcode = IBV_WR_SEND_WITH_IMM;
		wr.imm_data = htonl(k);
		wr.send_flags = IBV_SEND_SIGNALED;
		ibv_send_wr *bad = nullptr;
		return ibv_post_send(plix_dma_q_get_fw_qp(q_), &wr, &bad) == 0;
	}
	// Waits, without calling the queue, for `n` more sends to complete (the
	// card writes the receive completion first); false after 10 s or on a
	// failed send.
	bool sent(int n)
	{
		ibv_cq *cq = plix_cq_to_verbs_cq(q_->fw_qp.tx_cq);
		const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(10);
		while (n > 0 && std::chrono::steady_clock::now() < end) {
			ibv_wc wc = {};
			const int got = ibv_poll_cq(cq, 1, &wc);
			if (got < 0 || (got == 1 && wc.status != IBV_WC_SUCCESS))
				return false;
			n -= got;
		}
		return n == 0;
	}

private:
	static constexpr size_t kSlots = 32, kSlot = 64; // no more than 32 sends are in flight
	plix_dma_q *q_;
	LocalBuf buf_;
};

struct Tagged {
	plix_dma_completion comp;
	int calls = 0;
	int status = -1;
	std::vector<int> *order = nullptr;
	int tag = 0;
};

void tagged_cb(plix_dma_completion *c, int status)
{
	auto *t = reinterpret_cast<Tagged *>(c);
	t->calls++;
	t->status = status;
	if (t->order)
		t->order->push_back(t->tag);
}

Tagged tagged(int count = 1, std::vector<int> *order = nullptr, int tag = 0)
{
	Tagged t;
	t.comp.func = tagged_cb;
	t.comp.count = count;
	t.order = order;
	t.tag = tag;
	return t;
}

std::vector<uint8_t> pattern(size_t len, uint8_t seed)
{
	std::vector<uint8_t> v(len);
	for (size_t i = 0; i < len; i++)
		v[i] = static_cast<uint8_t>(seed + i * 7 + (i >> 8));
	return v;
}

const char *engine_name(int mode)
{
	switch (mode) {
	case PLIX_DMA_Q_MODE_VERBS:
		return "verbs";
	case PLIX_DMA_Q_MODE_DV:
		return "dv";
	case PLIX_DMA_Q_MODE_TMV:
		return "tmv";
	default:
		return "unknown";
	}
}

class DmaQOnSim : public testing::TestWithParam<int> {
protected:
	void SetUp() override
	{
		ASSERT_TRUE(sim_.start()) << sim_.error();
		q_ = create();
		ASSERT_NE(q_, nullptr);
	}
	void TearDown() override
	{
		if (q_)
			plix_dma_q_destroy(q_);
	}

	plix_dma_q *create(uint32_t tx = 64, uint32_t rx = 16, ibv_comp_channel *channel = nullptr)
	{
		plix_dma_q_create_attr a = DmaSim::attr(GetParam(), on_rx, this, tx, rx);
		a.comp_channel = channel;
		return plix_dma_q_create(sim_.pd(), &a);
	}

	static void on_rx(plix_dma_q *q, const void *data, uint32_t len, uint32_t imm)
	{
		auto *self = static_cast<DmaQOnSim *>(q->uctx);
		self->rx_.push_back({std::string(static_cast<const char *>(data), len), imm, rq_handed_back(q)});
		if (self->during_rx_) {
			const std::function<void()> once = std::move(self->during_rx_);
			self->during_rx_ = nullptr;
			once();
		}
	}

	// Progresses `q` until `done` holds; false after 10 s.
	bool progress_until(plix_dma_q *q, const std::function<bool()> &done)
	{
		const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(10);
		while (!done()) {
			if (std::chrono::steady_clock::now() > end)
				return false;
			if (plix_dma_q_progress(q) == 0)
				std::this_thread::sleep_for(std::chrono::microseconds(50));
		}
		return true;
	}
	bool wait(plix_dma_completion &c) { return progress_until(q_, [&] { return c.count == 0; }); }

	DmaSim sim_;
	plix_dma_q *q_ = nullptr;
	std::vector<Received> rx_;
	std::function<void()> during_rx_; // run once, inside the next receive callback
};

TEST_P(DmaQOnSim, WriteToHostMemoryAndReadItBackByteForByte)
{
	constexpr size_t len = 12345;
	const uint64_t host = sim_.host_alloc(16384);
	ASSERT_NE(host, 0u);
	LocalBuf src(sim_.pd(), len), dst(sim_.pd(), len);
	ASSERT_TRUE(src.ok() && dst.ok());
	const auto bytes = pattern(len, 3);
	memcpy(src.data(), bytes.data(), len);

	Tagged w = tagged();
	ASSERT_EQ(plix_dma_q_write(q_, src.data(), len, src.lkey(), host + 100, sim_.host_key(), &w.comp), 0);
	ASSERT_TRUE(wait(w.comp));
	EXPECT_EQ(w.calls, 1);
	EXPECT_EQ(w.status, 0);
	std::vector<uint8_t> seen(len + 200);
	ASSERT_TRUE(sim_.host_read(host, seen.data(), seen.size()));
	EXPECT_EQ(std::vector<uint8_t>(seen.begin() + 100, seen.begin() + 100 + len), bytes);
	EXPECT_EQ(seen[99], 0);
	EXPECT_EQ(seen[100 + len], 0);

	Tagged r = tagged();
	ASSERT_EQ(plix_dma_q_read(q_, dst.data(), len, dst.lkey(), host + 100, sim_.host_key(), &r.comp), 0);
	ASSERT_TRUE(wait(r.comp));
	EXPECT_EQ(r.status, 0);
	EXPECT_EQ(memcmp(dst.data(), bytes.data(), len), 0);
}

TEST_P(DmaQOnSim, WriteIntoThisProcesssRegisteredMemory)
{
	LocalBuf src(sim_.pd(), 4096), target(sim_.pd(), 4096);
	const auto bytes = pattern(4096, 9);
	memcpy(src.data(), bytes.data(), 4096);
	ASSERT_EQ(plix_dma_q_write(q_, src.data(), 4096, src.lkey(), target.addr(), target.rkey(), nullptr), 0);
	EXPECT_EQ(plix_dma_q_flush(q_), 1);
	EXPECT_EQ(memcmp(target.data(), bytes.data(), 4096), 0);
}

TEST_P(DmaQOnSim, InlineWriteLandsAndTheSourceIsFreeAtOnce)
{
	const uint64_t host = sim_.host_alloc(4096);
	char data[64];
	memset(data, 'w', sizeof(data));
	ASSERT_EQ(plix_dma_q_write_short(q_, data, sizeof(data), host + 8, sim_.host_key()), 0);
	memset(data, 'x', sizeof(data)); // copied at posting
	/* The flush counts send units: one request on verbs, the two 64-byte
	 * blocks that 64 inline bytes fill on dv and tmv. */
	EXPECT_EQ(plix_dma_q_flush(q_), GetParam() == PLIX_DMA_Q_MODE_VERBS ? 1 : 2);
	char seen[80] = {};
	ASSERT_TRUE(sim_.host_read(host, seen, sizeof(seen)));
	EXPECT_EQ(std::string(seen + 8, 64), std::string(64, 'w'));
	EXPECT_EQ(seen[7], 0);
	EXPECT_EQ(seen[72], 0);
}

TEST_P(DmaQOnSim, ShortReadNeedsNoKeyOnTheDestination)
{
	const uint64_t host = sim_.host_alloc(4096);
	const auto bytes = pattern(32, 77);
	ASSERT_TRUE(sim_.host_write(host + 40, bytes.data(), bytes.size()));

	uint8_t dst[32] = {};
	Tagged t = tagged();
	ASSERT_EQ(plix_dma_q_read_short(q_, dst, 32, host + 40, sim_.host_key(), &t.comp), 0);
	ASSERT_TRUE(wait(t.comp));
	EXPECT_EQ(t.status, 0);
	EXPECT_EQ(std::vector<uint8_t>(dst, dst + 32), bytes);

	/* Without a completion the data is there after a blocking flush. */
	uint8_t dst2[5] = {};
	ASSERT_EQ(plix_dma_q_read_short(q_, dst2, 5, host + 41, sim_.host_key(), nullptr), 0);
	EXPECT_EQ(plix_dma_q_flush(q_), 1);
	EXPECT_EQ(std::vector<uint8_t>(dst2, dst2 + 5), std::vector<uint8_t>(bytes.begin() + 1, bytes.begin() + 6));
}

TEST_P(DmaQOnSim, OversizeRequestsAreRefusedBeforeAnythingIsPosted)
{
	char buf[128] = {};
	const int before = q_->tx_available;
	EXPECT_EQ(plix_dma_q_read_short(q_, buf, 33, 0, 0, nullptr), -22);
	EXPECT_EQ(plix_dma_q_write_short(q_, buf, 65, 0, 0), -22);
	EXPECT_EQ(plix_dma_q_send_completion(q_, buf, 65), -22);
	EXPECT_EQ(q_->tx_available, before);
	EXPECT_EQ(plix_dma_q_progress(q_), 0);
}

TEST_P(DmaQOnSim, BudgetRunsOutAndComesBackWithProgress)
{
	plix_dma_q_destroy(q_);
	q_ = create(8, 4);
	ASSERT_NE(q_, nullptr);
	const uint64_t host = sim_.host_alloc(4096);
	LocalBuf src(sim_.pd(), 64);
	const int full = q_->tx_available;
	ASSERT_GT(full, 0);

	int accepted = 0;
	int rc = 0;
	while ((rc = plix_dma_q_write(q_, src.data(), 64, src.lkey(), host, sim_.host_key(), nullptr)) == 0)
		ASSERT_LE(++accepted, full);
	EXPECT_EQ(rc, -11);
	EXPECT_GT(accepted, 0);
	EXPECT_EQ(plix_dma_q_read(q_, src.data(), 8, src.lkey(), host, sim_.host_key(), nullptr), -11);
	uint8_t small[4];
	EXPECT_EQ(plix_dma_q_read_short(q_, small, 4, host, sim_.host_key(), nullptr), -11);

	ASSERT_TRUE(progress_until(q_, [&] { return q_->tx_available == full; }));
	EXPECT_EQ(plix_dma_q_write(q_, src.data(), 64, src.lkey(), host, sim_.host_key(), nullptr), 0);
	EXPECT_GE(plix_dma_q_flush(q_), 1);
}

TEST_P(DmaQOnSim, OneCompletionCountsSeveralRequests)
{
	const uint64_t host = sim_.host_alloc(4096);
	LocalBuf src(sim_.pd(), 3 * 64);
	Tagged t = tagged(3);
	for (int i = 0; i < 3; i++)
		ASSERT_EQ(plix_dma_q_write(q_, src.data() + 64 * i, 64, src.lkey(), host + 64 * i, sim_.host_key(), &t.comp), 0);
	EXPECT_EQ(t.calls, 0); // nothing runs inside posting
	ASSERT_TRUE(wait(t.comp));
	EXPECT_EQ(t.calls, 1);
	EXPECT_EQ(t.status, 0);
}

TEST_P(DmaQOnSim, FlushMarkerCompletesAfterEveryEarlierRequest)
{
	const uint64_t host = sim_.host_alloc(65536);
	LocalBuf src(sim_.pd(), 65536);
	std::vector<int> order;
	std::vector<Tagged> reqs;
	reqs.reserve(5);
	for (int i = 0; i < 4; i++) {
		reqs.push_back(tagged(1, &order, i));
		ASSERT_EQ(plix_dma_q_write(q_, src.data(), 16384, src.lkey(), host + 16384 * i, sim_.host_key(),
					   &reqs.back().comp), 0);
	}
	Tagged marker = tagged(1, &order, 99);
	ASSERT_EQ(plix_dma_q_flush_nowait(q_, &marker.comp), 0);
	ASSERT_TRUE(wait(marker.comp));
	EXPECT_EQ(order, (std::vector<int>{0, 1, 2, 3, 99}));
	EXPECT_EQ(marker.status, 0);
}

TEST_P(DmaQOnSim, BadKeyFailsItsRequestAndFlushesTheLaterOnes)
{
	const uint64_t host = sim_.host_alloc(4096);
	LocalBuf src(sim_.pd(), 64);
	Tagged bad = tagged(), later = tagged();
	ASSERT_EQ(plix_dma_q_write(q_, src.data(), 64, src.lkey(), host, sim_.host_key() ^ 0x5500, &bad.comp), 0);
	ASSERT_EQ(plix_dma_q_write(q_, src.data(), 64, src.lkey(), host, sim_.host_key(), &later.comp), 0);
	ASSERT_TRUE(progress_until(q_, [&] { return bad.calls && later.calls; }));
	EXPECT_NE(bad.status, 0);
	EXPECT_NE(later.status, 0);
	/* Every request came back, so the budget is full again. */
	EXPECT_EQ(plix_dma_q_flush(q_), 0);
	char seen[64];
	ASSERT_TRUE(sim_.host_read(host, seen, sizeof(seen)));
	EXPECT_EQ(std::string(seen, 64), std::string(64, '\0'));
}

TEST_P(DmaQOnSim, IdleProgressFindsNothing)
{
	EXPECT_EQ(plix_dma_q_progress(q_), 0);
	EXPECT_EQ(plix_dma_q_flush(q_), 0);
}

TEST_P(DmaQOnSim, MessagesTravelBothWaysBetweenTheEndpointAndTheFirmwareSideQp)
{
	ibv_qp *fw = plix_dma_q_get_fw_qp(q_);
	ASSERT_NE(fw, nullptr);
	LocalBuf fw_buf(sim_.pd(), 256);
	ibv_sge sge = {fw_buf.addr(), 256, fw_buf.lkey()};
	ibv_recv_wr rwr = {};
	rwr.wr_id = 1;
	rwr.sg_list = &sge;
	rwr.num_sge = 1;
	ibv_recv_wr *bad_rwr = nullptr;
	ASSERT_EQ(ibv_post_recv(fw, &rwr, &bad_rwr), 0);

	char msg[] = "to the firmware side";
	ASSERT_EQ(plix_dma_q_send_completion(q_, msg, sizeof(msg)), 0);
	ibv_wc wc = {};
	ibv_cq *fw_rx = plix_cq_to_verbs_cq(q_->fw_qp.rx_cq);
	ASSERT_TRUE(progress_until(q_, [&] { return ibv_poll_cq(fw_rx, 1, &wc) == 1; }));
	EXPECT_EQ(wc.status, IBV_WC_SUCCESS);
	EXPECT_EQ(wc.byte_len, sizeof(msg));
	EXPECT_STREQ(reinterpret_cast<char *>(fw_buf.data()), msg);

	/* And back: a send on the firmware-side QP reaches the receive callback. */
	memcpy(fw_buf.data(), "from the firmware side", 23);
	ibv_sge ssge = {fw_buf.addr(), 23, fw_buf.lkey()};
	ibv_send_wr swr = {};
	swr.sg_list = &ssge;
	swr.num_sge = 1;
	swr.opcode = IBV_WR_SEND_WITH_IMM;
	swr.imm_data = htonl(0x1234);
	swr.send_flags = IBV_SEND_SIGNALED;
	ibv_send_wr *bad_swr = nullptr;
	ASSERT_EQ(ibv_post_send(fw, &swr, &bad_swr), 0);
	ASSERT_TRUE(progress_until(q_, [&] { return !rx_.empty(); }));
	EXPECT_EQ(rx_[0].data, std::string("from the firmware side", 23));
	EXPECT_EQ(rx_[0].imm, htonl(0x1234));
	ibv_cq *fw_tx = plix_cq_to_verbs_cq(q_->fw_qp.tx_cq);
	ASSERT_TRUE(progress_until(q_, [&] { return ibv_poll_cq(fw_tx, 1, &wc) == 1; }));
}

// A receive callback that progresses its own queue, as a flush inside a
// control command does, while two more messages arrive: delivery stays in
// arrival order, and no receive entry goes back to the adapter before its
// message was delivered.
TEST_P(DmaQOnSim, ProgressInsideAReceiveCallbackKeepsArrivalOrder)
{
	FwSender peer(sim_.pd(), q_);
	ASSERT_TRUE(peer.send(0) && peer.send(1));
	ASSERT_TRUE(peer.sent(2));
	int nested = -1;
	during_rx_ = [&] {
		ASSERT_TRUE(peer.send(2) && peer.send(3));
		ASSERT_TRUE(peer.sent(2));
		nested = plix_dma_q_progress(q_);
	};
	ASSERT_TRUE(progress_until(q_, [&] { return rx_.size() >= 4; }));
	EXPECT_EQ(nested, 0);
	ASSERT_EQ(rx_.size(), 4u);
	/* Entries go back in arrival order: at each delivery, no more of them
	 * than messages ahead of the first one not yet delivered. */
	std::vector<bool> delivered(4);
	for (uint32_t i = 0; i < 4; i++) {
		EXPECT_EQ(rx_[i].data, FwSender::text(i));
		EXPECT_EQ(rx_[i].imm, htonl(i));
		uint32_t first_undelivered = 0;
		while (first_undelivered < 4 && delivered[first_undelivered])
			first_undelivered++;
		EXPECT_LE(rx_[i].handed_back, first_undelivered) << "delivery " << i << ": " << rx_[i].data;
		const uint32_t id = ntohl(rx_[i].imm);
		if (id < delivered.size())
			delivered[id] = true;
	}
	EXPECT_EQ(rq_handed_back(q_), GetParam() == PLIX_DMA_Q_MODE_VERBS ? 0u : 4u);
}

TEST_P(DmaQOnSim, EndpointsJoinedToAnotherPartysQp)
{
	plix_dma_q_create_attr a = DmaSim::attr(GetParam(), on_rx, this);
	plix_dma_q *a_ep = plix_dma_ep_create(sim_.pd(), &a);
	plix_dma_q *b_ep = plix_dma_ep_create(sim_.pd(), &a);
	ASSERT_NE(a_ep, nullptr);
	ASSERT_NE(b_ep, nullptr);
	EXPECT_EQ(plix_dma_q_get_fw_qp(a_ep), nullptr);
	const int a_qpn = static_cast<int>(plix_qp_get_qpnum(a_ep->sw_qp.qp));
	const int b_qpn = static_cast<int>(plix_qp_get_qpnum(b_ep->sw_qp.qp));
	ASSERT_EQ(plix_dma_ep_connect_remote_qpn(a_ep, b_qpn), 0);
	ASSERT_EQ(plix_dma_ep_connect_remote_qpn(b_ep, a_qpn), 0);
	ASSERT_EQ(plix_dma_q_post_recv(a_ep), 0);
	ASSERT_EQ(plix_dma_q_post_recv(b_ep), 0);

	char msg[] = "endpoint to endpoint";
	ASSERT_EQ(plix_dma_q_send_completion(a_ep, msg, sizeof(msg)), 0);
	/* The sender progresses too: a batched doorbell rings at its next progress. */
	int a_done = 0;
	ASSERT_TRUE(progress_until(b_ep, [&] {
		a_done += plix_dma_q_progress(a_ep);
		return !rx_.empty();
	}));
	EXPECT_EQ(rx_[0].data, std::string(msg, sizeof(msg)));

	/* Data moves through an endpoint as through a full queue. */
	const uint64_t host = sim_.host_alloc(4096);
	LocalBuf src(sim_.pd(), 512);
	const auto bytes = pattern(512, 1);
	memcpy(src.data(), bytes.data(), 512);
	ASSERT_EQ(plix_dma_q_write(a_ep, src.data(), 512, src.lkey(), host, sim_.host_key(), nullptr), 0);
	EXPECT_EQ(a_done + plix_dma_q_flush(a_ep), 2); // the message and the write
	std::vector<uint8_t> seen(512);
	ASSERT_TRUE(sim_.host_read(host, seen.data(), 512));
	EXPECT_EQ(seen, bytes);

	plix_dma_ep_destroy(a_ep);
	plix_dma_ep_destroy(b_ep);
}

TEST_P(DmaQOnSim, DestroyWithRequestsOutstanding)
{
	const uint64_t host = sim_.host_alloc(1 << 20);
	LocalBuf src(sim_.pd(), 1 << 20);
	for (int i = 0; i < 16; i++)
		ASSERT_EQ(plix_dma_q_write(q_, src.data(), 1 << 16, src.lkey(), host + (i << 16), sim_.host_key(), nullptr), 0);
	plix_dma_q_destroy(q_);
	q_ = nullptr;

	/* The adapter is still fine for the next queue. */
	q_ = create();
	ASSERT_NE(q_, nullptr);
	ASSERT_EQ(plix_dma_q_write(q_, src.data(), 64, src.lkey(), host, sim_.host_key(), nullptr), 0);
	EXPECT_EQ(plix_dma_q_flush(q_), 1);
}

TEST_P(DmaQOnSim, ArmedQueueSignalsItsCompletionChannel)
{
	ibv_comp_channel *channel = ibv_create_comp_channel(sim_.sctx()->context);
	ASSERT_NE(channel, nullptr);
	plix_dma_q_destroy(q_);
	q_ = create(64, 16, channel);
	ASSERT_NE(q_, nullptr);

	ASSERT_EQ(plix_dma_q_arm(q_), 0);
	const uint64_t host = sim_.host_alloc(4096);
	LocalBuf src(sim_.pd(), 64);
	Tagged t = tagged();
	ASSERT_EQ(plix_dma_q_write(q_, src.data(), 64, src.lkey(), host, sim_.host_key(), &t.comp), 0);
	pollfd pfd = {channel->fd, POLLIN, 0};
	ASSERT_EQ(poll(&pfd, 1, 10000), 1);
	ibv_cq *cq = nullptr;
	void *cq_ctx = nullptr;
	ASSERT_EQ(ibv_get_cq_event(channel, &cq, &cq_ctx), 0);
	EXPECT_EQ(cq, plix_cq_to_verbs_cq(q_->sw_qp.tx_cq));
	ibv_ack_cq_events(cq, 1);
	EXPECT_EQ(t.calls, 0); // callbacks run only inside progress
	ASSERT_TRUE(wait(t.comp));

	plix_dma_q_destroy(q_);
	q_ = nullptr;
	ibv_destroy_comp_channel(channel);
}

INSTANTIATE_TEST_SUITE_P(Engines, DmaQOnSim, testing::Values(PLIX_DMA_Q_MODE_VERBS, PLIX_DMA_Q_MODE_DV, PLIX_DMA_Q_MODE_TMV),
			 [](const testing::TestParamInfo<int> &info) { return std::string(engine_name(info.param)); });

// The receive depth on each engine. The direct engines hand receive entries
// back by advancing a counter, so their ring must hold exactly one entry per
// receive buffer (2 x rx_qsize); a depth whose ring would be larger is
// refused. Every queue that is made takes three laps of messages over its
// buffers, each delivered once and in order.
class DmaQDepth : public testing::TestWithParam<std::tuple<int, uint32_t>> {
protected:
	static void on_rx(plix_dma_q *q, const void *data, uint32_t len, uint32_t imm)
	{
		static_cast<DmaQDepth *>(q->uctx)->rx_.push_back(
			{std::string(static_cast<const char *>(data), len), imm, rq_handed_back(q)});
	}

	std::vector<Received> rx_;
};

TEST_P(DmaQDepth, RefusedOrThreeLapsInOrder)
{
	const auto [mode, depth] = GetParam();
	DmaSim sim;
	ASSERT_TRUE(sim.start()) << sim.error();
	zarnik_test::syslog_clear();
	plix_dma_q_create_attr a = DmaSim::attr(mode, on_rx, this, 64, depth);
	std::unique_ptr<plix_dma_q, void (*)(plix_dma_q *)> made(plix_dma_q_create(sim.pd(), &a), plix_dma_q_destroy);
	plix_dma_q *q = made.get();
	const uint32_t buffers = 2 * depth;
	if (!q) {
		/* Rings are made in powers of two. */
		EXPECT_NE(mode, PLIX_DMA_Q_MODE_VERBS) << "the verbs engine takes any depth";
		EXPECT_NE(buffers & (buffers - 1), 0u) << "a ring of one entry per buffer was refused";
		EXPECT_TRUE(zarnik_test::syslog_contains(std::to_string(buffers) + " receive buffers"));
		return;
	}
	FwSender peer(sim.pd(), q);
	uint32_t k = 0;
	for (int lap = 0; lap < 3; lap++) {
		for (uint32_t i = 0; i < buffers; i++)
			ASSERT_TRUE(peer.send(k++));
		ASSERT_TRUE(peer.sent(static_cast<int>(buffers))) << "lap " << lap;
		const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(10);
		while (rx_.size() < k && std::chrono::steady_clock::now() < end)
			plix_dma_q_progress(q);
		ASSERT_EQ(rx_.size(), k) << "lap " << lap;
	}
	for (uint32_t i = 0; i < k; i++) {
		EXPECT_EQ(rx_[i].data, FwSender::text(i));
		EXPECT_EQ(rx_[i].imm, htonl(i));
	}
}

INSTANTIATE_TEST_SUITE_P(Table, DmaQDepth,
			 testing::Combine(testing::Values(PLIX_DMA_Q_MODE_VERBS, PLIX_DMA_Q_MODE_DV, PLIX_DMA_Q_MODE_TMV),
					  testing::Values(1u, 2u, 3u, 5u, 8u)),
			 [](const testing::TestParamInfo<std::tuple<int, uint32_t>> &info) {
				 return std::string(engine_name(std::get<0>(info.param))) + "_rx" +
					std::to_string(std::get<1>(info.param));
			 });

} // namespace
