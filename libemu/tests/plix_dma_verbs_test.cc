// The verbs DMA engine and DMA-queue creation on a fake verbs device: the
// requests posted, completions and callbacks, the short-read pool, receiving,
// arming, and the QP handshake of both queue forms.
#include <gtest/gtest.h>

#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "fake_verbs.h"
#include "plix/plix_dma_q.h"
#include "zarnik_test/syslog_capture.h"

namespace {

using plix_test::FakeVerbs;

uint64_t be_bits(const std::vector<uint8_t> &buf, size_t off, unsigned width)
{
	uint64_t v = 0;
	for (unsigned i = 0; i < width; i++) {
		const size_t bit = off + i;
		v = (v << 1) | ((buf.at(bit / 8) >> (7 - bit % 8)) & 1);
	}
	return v;
}

struct Rx {
	std::string data;
	uint32_t imm;
};

class VerbsDmaQ : public testing::Test {
protected:
	void SetUp() override
	{
		fake_ = std::make_unique<FakeVerbs>();
		plix_test::g_verbs = fake_.get();
		/* Force loopback is available with RoCE off. */
		fake_->set_cap(0, 0x2a9, true);
		zarnik_test::syslog_clear();
		rx_.clear();
	}
	void TearDown() override
	{
		if (q_)
			destroy(q_);
		q_ = nullptr;
		EXPECT_EQ(fake_->live_qps, 0);
		EXPECT_EQ(fake_->live_cqs, 0);
		EXPECT_EQ(fake_->live_mrs, 0);
		plix_test::g_verbs = nullptr;
	}

	static void on_rx(plix_dma_q *, const void *data, uint32_t len, uint32_t imm)
	{
		rx_.push_back({std::string(static_cast<const char *>(data), len), imm});
	}

	plix_dma_q_create_attr attr(uint32_t tx = 8, uint32_t rx = 2)
	{
		plix_dma_q_create_attr a = {};
		a.tx_qsize = tx;
		a.tx_elem_size = 64;
		a.rx_qsize = rx;
		a.rx_elem_size = 128;
		a.mode = PLIX_DMA_Q_MODE_VERBS;
		a.rx_cb = on_rx;
		a.uctx = this;
		return a;
	}

	plix_dma_q *endpoint(uint32_t tx = 8)
	{
		plix_dma_q_create_attr a = attr(tx);
		q_ = plix_dma_ep_create(fake_->pd(), &a);
		destroy = plix_dma_ep_destroy;
		return q_;
	}
	plix_dma_q *full(uint32_t tx = 8, uint32_t rx = 2)
	{
		plix_dma_q_create_attr a = attr(tx, rx);
		q_ = plix_dma_q_create(fake_->pd(), &a);
		destroy = plix_dma_q_destroy;
		return q_;
	}
	ibv_qp *sw_qp() { return q_->sw_qp.qp->verbs_qp; }

	std::unique_ptr<FakeVerbs> fake_;
	plix_dma_q *q_ = nullptr;
	void (*destroy)(plix_dma_q *) = plix_dma_ep_destroy;
	char buf_[256] = {};
	static std::vector<Rx> rx_;
};

std::vector<Rx> VerbsDmaQ::rx_;

struct Counted {
	plix_dma_completion comp;
	int calls = 0;
	int status = -1;
	std::vector<int> *order = nullptr;
	int tag = 0;
};

void counted_cb(plix_dma_completion *c, int status)
{
	auto *k = reinterpret_cast<Counted *>(c);
	k->calls++;
	k->status = status;
	if (k->order)
		k->order->push_back(k->tag);
}

Counted counted(int count, std::vector<int> *order = nullptr, int tag = 0)
{
	Counted c;
	c.comp.func = counted_cb;
	c.comp.count = count;
	c.order = order;
	c.tag = tag;
	return c;
}

// ---- creation ----

TEST_F(VerbsDmaQ, EndpointIsMadeWithTheAskedSizes)
{
	ASSERT_NE(endpoint(16), nullptr);
	ASSERT_EQ(fake_->qp_inits.size(), 1u);
	const ibv_qp_init_attr &init = fake_->qp_inits[0];
	EXPECT_EQ(init.cap.max_send_wr, 16u);
	EXPECT_EQ(init.cap.max_recv_wr, 4u);
	EXPECT_EQ(init.cap.max_send_sge, 20u);
	EXPECT_EQ(init.cap.max_recv_sge, 1u);
	EXPECT_EQ(init.cap.max_inline_data, 64u);
	EXPECT_EQ(init.qp_type, IBV_QPT_RC);
	EXPECT_EQ(init.sq_sig_all, 1);
	ASSERT_EQ(fake_->cq_creates.size(), 2u);
	EXPECT_EQ(fake_->cq_creates[0].first, 16); // send CQ
	EXPECT_EQ(fake_->cq_creates[1].first, 4);  // receive CQ
	EXPECT_EQ(q_->tx_qsize, 16);
	EXPECT_EQ(q_->tx_available, 16);
	EXPECT_EQ(q_->uctx, this);
	EXPECT_EQ(q_->ops->mode, PLIX_DMA_Q_MODE_VERBS);
	/* Receive block: 2 x 2 x 128 bytes, local write; short-read pool: 16 x 32, local and remote. */
	ASSERT_EQ(fake_->mr_regs.size(), 2u);
	EXPECT_EQ(fake_->mr_regs[0], std::make_pair(size_t(512), int(IBV_ACCESS_LOCAL_WRITE)));
	EXPECT_EQ(fake_->mr_regs[1],
		  std::make_pair(size_t(16 * 32), int(IBV_ACCESS_LOCAL_WRITE | IBV_ACCESS_REMOTE_WRITE |
						     IBV_ACCESS_REMOTE_READ)));
	EXPECT_EQ(reinterpret_cast<uintptr_t>(q_->sw_qp.rx_buf) % 4096, 0u);
	/* Nothing posted, nothing changed state. */
	EXPECT_TRUE(fake_->recv_posts.empty());
	EXPECT_TRUE(fake_->modifies.empty());
	/* The pool runs in index order. */
	int i = 0;
	for (plix_dma_q_ir_ctx *ir = SLIST_FIRST(&q_->free_ir_ctx); ir; ir = SLIST_NEXT(ir, entry), i++)
		EXPECT_EQ(ir, &q_->ir_ctx[i]);
	EXPECT_EQ(i, 16);
}

TEST_F(VerbsDmaQ, RefusedAttributes)
{
	plix_dma_q_create_attr a = attr();
	a.tx_qsize = 0;
	EXPECT_EQ(plix_dma_ep_create(fake_->pd(), &a), nullptr);
	a = attr();
	a.rx_qsize = 0;
	EXPECT_EQ(plix_dma_q_create(fake_->pd(), &a), nullptr);
	a = attr();
	a.rx_cb = nullptr;
	EXPECT_EQ(plix_dma_ep_create(fake_->pd(), &a), nullptr);
	EXPECT_TRUE(zarnik_test::syslog_records().empty());
	EXPECT_EQ(plix_dma_ep_create(nullptr, &a), nullptr);
	for (int mode : {4, -1, -22}) {
		a = attr();
		a.mode = mode;
		zarnik_test::syslog_clear();
		EXPECT_EQ(plix_dma_ep_create(fake_->pd(), &a), nullptr);
		EXPECT_TRUE(zarnik_test::syslog_contains("Invalid PLIX_DMA_Q_OPMODE " + std::to_string(mode)));
	}
	EXPECT_TRUE(fake_->qp_inits.empty());
}

TEST_F(VerbsDmaQ, FailedStepsLeaveNothingBehind)
{
	fake_->create_cq_fail_at = 1; // the receive CQ
	EXPECT_EQ(endpoint(), nullptr);
	fake_->create_cq_fail_at = -1;
	fake_->create_qp_fails = true;
	EXPECT_EQ(endpoint(), nullptr);
	fake_->create_qp_fails = false;
	fake_->init_obj_fails = true;
	EXPECT_EQ(endpoint(), nullptr);
	fake_->init_obj_fails = false;
	fake_->reg_mr_fail_at = fake_->mr_count; // the receive buffers
	EXPECT_EQ(endpoint(), nullptr);
	fake_->reg_mr_fail_at = fake_->mr_count + 1; // the short-read pool
	zarnik_test::syslog_clear();
	EXPECT_EQ(endpoint(), nullptr);
	auto recs = zarnik_test::syslog_records();
	ASSERT_GE(recs.size(), 2u);
	EXPECT_NE(recs[recs.size() - 2].text.find("register ir_mr failed"), std::string::npos);
	EXPECT_NE(recs.back().text.find("Allocate ir_ctx failed"), std::string::npos);
}

TEST_F(VerbsDmaQ, FirmwareSideSendQueueSize)
{
	const std::pair<uint32_t, uint32_t> cases[] = {{8, 32}, {131, 32}, {132, 33}, {256, 64}};
	for (auto [tx, fw_sq] : cases) {
		fake_->qp_inits.clear();
		ASSERT_NE(full(tx, 3), nullptr);
		ASSERT_EQ(fake_->qp_inits.size(), 2u);
		const ibv_qp_init_attr &fw = fake_->qp_inits[1];
		EXPECT_EQ(fw.cap.max_send_wr, fw_sq) << tx;
		EXPECT_EQ(fw.cap.max_recv_wr, 3u);
		EXPECT_EQ(fw.cap.max_send_sge, 1u);
		EXPECT_EQ(fw.cap.max_recv_sge, 0u);
		EXPECT_EQ(fw.cap.max_inline_data, 0u);
		plix_dma_q_destroy(q_);
		q_ = nullptr;
	}
}

TEST_F(VerbsDmaQ, FullQueueJoinsBothQpsInOrderAndPostsReceives)
{
	ASSERT_NE(full(8, 2), nullptr);
	ibv_qp *sw = sw_qp();
	ibv_qp *fw = plix_dma_q_get_fw_qp(q_);
	ASSERT_NE(fw, nullptr);
	ASSERT_EQ(fake_->modifies.size(), 6u);
	const std::pair<ibv_qp *, unsigned> order[] = {{sw, 0x502}, {fw, 0x502}, {sw, 0x503},
						       {fw, 0x503}, {sw, 0x504}, {fw, 0x504}};
	for (size_t i = 0; i < 6; i++) {
		const auto &m = fake_->modifies[i];
		EXPECT_EQ(m.qp, order[i].first) << i;
		EXPECT_EQ(be_bits(m.in, 0, 16), order[i].second) << i;
		EXPECT_EQ(be_bits(m.in, 0x48, 24), m.qp->qp_num) << i;
		EXPECT_EQ(m.in.size(), 272u);
	}
	/* RST2INIT: migrated, port 1, remote read and write. */
	const auto &init = fake_->modifies[0].in;
	EXPECT_EQ(be_bits(init, 0xc0 + 0x13, 2), 3u);
	EXPECT_EQ(be_bits(init, 0x180 + 0x128, 8), 1u);
	EXPECT_EQ(be_bits(init, 0xc0 + 0x490, 1), 1u);
	EXPECT_EQ(be_bits(init, 0xc0 + 0x491, 1), 1u);
	/* INIT2RTR: each side names the other, force loopback, PSN 0x4242. */
	const auto &rtr = fake_->modifies[2].in;
	EXPECT_EQ(be_bits(rtr, 0xc0 + 0xa8, 24), fw->qp_num);
	EXPECT_EQ(be_bits(fake_->modifies[3].in, 0xc0 + 0xa8, 24), sw->qp_num);
	EXPECT_EQ(be_bits(rtr, 0xc0 + 0x40, 3), 3u);
	EXPECT_EQ(be_bits(rtr, 0xc0 + 0x43, 5), 30u);
	EXPECT_EQ(be_bits(rtr, 0x180, 1), 1u);
	EXPECT_EQ(be_bits(rtr, 0xc0 + 0x488, 3), 4u);
	EXPECT_EQ(be_bits(rtr, 0xc0 + 0x4a3, 5), 12u);
	EXPECT_EQ(be_bits(rtr, 0xc0 + 0x4a8, 24), 0x4242u);
	/* RTR2RTS. */
	const auto &rts = fake_->modifies[4].in;
	EXPECT_EQ(be_bits(rts, 0xc0 + 0x388, 3), 4u);
	EXPECT_EQ(be_bits(rts, 0xc0 + 0x38d, 3), 7u);
	EXPECT_EQ(be_bits(rts, 0xc0 + 0x390, 3), 7u);
	EXPECT_EQ(be_bits(rts, 0xc0 + 0x3c8, 24), 0x4242u);
	EXPECT_EQ(be_bits(rts, 0x180 + 0x40, 5), 14u);
	/* 2 x rx_qsize receive buffers on the endpoint, one request each, none on the peer. */
	ASSERT_EQ(fake_->recv_posts.size(), 4u);
	for (size_t i = 0; i < 4; i++) {
		const auto &r = fake_->recv_posts[i].at(0);
		EXPECT_EQ(r.qp, sw);
		EXPECT_EQ(r.sge.at(0).addr, reinterpret_cast<uintptr_t>(q_->sw_qp.rx_buf) + i * 128);
		EXPECT_EQ(r.sge[0].length, 128u);
		EXPECT_EQ(r.sge[0].lkey, q_->sw_qp.rx_mr->lkey);
		EXPECT_EQ(r.wr_id, r.sge[0].addr);
	}
}

TEST_F(VerbsDmaQ, EachFailedStateChangeFailsTheFullQueue)
{
	const char *msgs[] = {"failed to modify SW QP to INIT errno=", "failed to modify FW QP to INIT errno=",
			      "failed to modify SW QP to RTR errno=", "failed to modify FW QP to RTR errno=",
			      "failed to modify SW QP to RTS errno=", "failed to modify FW QP to RTS errno="};
	for (int i = 0; i < 6; i++) {
		fake_->modifies.clear();
		fake_->modify_fail_at = i;
		zarnik_test::syslog_clear();
		EXPECT_EQ(full(), nullptr) << i;
		EXPECT_TRUE(zarnik_test::syslog_contains(msgs[i])) << i;
		EXPECT_TRUE(zarnik_test::syslog_contains("devx qp modify failed, opcode(0x50")) << i;
		EXPECT_EQ(fake_->live_qps, 0);
	}
}

TEST_F(VerbsDmaQ, LoopbackNeedsForceLoopbackOnEthernet)
{
	fake_->set_cap(0, 0x2a9, false);
	EXPECT_EQ(full(), nullptr);
	EXPECT_TRUE(zarnik_test::syslog_contains("Force-loopback QP is not supported. Cannot create queue."));

	/* RoCE on: the RoCE page's bit decides. */
	fake_->set_cap(0, 0x23d, true);
	EXPECT_EQ(full(), nullptr);
	fake_->set_cap(8, 0x1, true);
	EXPECT_NE(full(), nullptr);
}

TEST_F(VerbsDmaQ, FullQueueAcceptsIbModeWithoutGrh)
{
	fake_->set_cap(0, 0x2a9, false);
	fake_->link_layer = IBV_LINK_LAYER_INFINIBAND;
	EXPECT_NE(full(), nullptr);
	plix_dma_q_destroy(q_);
	q_ = nullptr;
	fake_->port_flags = IBV_QPF_GRH_REQUIRED;
	EXPECT_EQ(full(), nullptr);
	EXPECT_TRUE(zarnik_test::syslog_contains(
		"IB enabled and GRH addressing is required but only local addressing is supported"));
}

TEST_F(VerbsDmaQ, EndpointConnectsToARemoteQp)
{
	ASSERT_NE(endpoint(), nullptr);
	EXPECT_EQ(plix_dma_ep_connect_remote_qpn(q_, 0), -1);
	EXPECT_EQ(plix_dma_ep_connect_remote_qpn(nullptr, 5), -1);
	EXPECT_TRUE(zarnik_test::syslog_records().empty());

	EXPECT_EQ(plix_dma_ep_connect_remote_qpn(q_, 0x777), 0);
	ASSERT_EQ(fake_->modifies.size(), 3u);
	EXPECT_EQ(be_bits(fake_->modifies[1].in, 0xc0 + 0xa8, 24), 0x777u);
	EXPECT_EQ(plix_dma_q_post_recv(q_), 0);
	EXPECT_EQ(fake_->recv_posts.size(), 4u);
}

TEST_F(VerbsDmaQ, EndpointRefusesIbModeAndMissingForceLoopback)
{
	ASSERT_NE(endpoint(), nullptr);
	fake_->link_layer = IBV_LINK_LAYER_INFINIBAND;
	EXPECT_EQ(plix_dma_ep_connect_remote_qpn(q_, 9), -95);
	EXPECT_TRUE(zarnik_test::syslog_contains("IB mode not supported. Cannot create queue"));
	fake_->link_layer = IBV_LINK_LAYER_ETHERNET;
	fake_->set_cap(0, 0x2a9, false);
	EXPECT_EQ(plix_dma_ep_connect_remote_qpn(q_, 9), -95);
	EXPECT_TRUE(zarnik_test::syslog_contains("Force-loopback option is not supported. Cannot create queue"));
	fake_->link_layer = IBV_LINK_LAYER_UNSPECIFIED;
	EXPECT_EQ(plix_dma_ep_connect_remote_qpn(q_, 9), -1);
	fake_->link_layer = IBV_LINK_LAYER_ETHERNET;
	fake_->cap_query_fails = true;
	EXPECT_EQ(plix_dma_ep_connect_remote_qpn(q_, 9), -5);
	EXPECT_TRUE(fake_->modifies.empty());
}

TEST_F(VerbsDmaQ, VportQueryFailureIsOnlyLogged)
{
	fake_->vport_query_fails = true;
	EXPECT_NE(full(), nullptr);
	EXPECT_TRUE(zarnik_test::syslog_contains("Failed to get VPORT context - assuming ROCE is disabled"));
}

// ---- requests ----

TEST_F(VerbsDmaQ, WriteAndReadCarryTheCallersCompletion)
{
	ASSERT_NE(endpoint(), nullptr);
	plix_dma_completion comp = {nullptr, 2};

	ASSERT_EQ(plix_dma_q_write(q_, buf_, 100, 0x11, 0xabc000, 0x22, &comp), 0);
	ASSERT_EQ(plix_dma_q_read(q_, buf_ + 100, 50, 0x33, 0xdef000, 0x44, &comp), 0);
	ASSERT_EQ(fake_->sends.size(), 2u);
	const auto &w = fake_->sends[0];
	EXPECT_EQ(w.opcode, IBV_WR_RDMA_WRITE);
	EXPECT_EQ(w.flags, unsigned(IBV_SEND_SIGNALED));
	EXPECT_EQ(w.sge.at(0).addr, reinterpret_cast<uintptr_t>(buf_));
	EXPECT_EQ(w.sge[0].length, 100u);
	EXPECT_EQ(w.sge[0].lkey, 0x11u);
	EXPECT_EQ(w.raddr, 0xabc000u);
	EXPECT_EQ(w.rkey, 0x22u);
	EXPECT_EQ(w.wr_id, reinterpret_cast<uintptr_t>(&comp));
	const auto &r = fake_->sends[1];
	EXPECT_EQ(r.opcode, IBV_WR_RDMA_READ);
	EXPECT_EQ(r.sge.at(0).lkey, 0x33u);
	EXPECT_EQ(r.raddr, 0xdef000u);
	EXPECT_EQ(q_->tx_available, 6);
}

TEST_F(VerbsDmaQ, InlineRequestsCopyTheirDataAndCarryNoCompletion)
{
	ASSERT_NE(endpoint(), nullptr);
	plix_dma_completion marker = {nullptr, 1};

	strcpy(buf_, "inline-write");
	ASSERT_EQ(plix_dma_q_write_short(q_, buf_, 12, 0x5000, 0x66), 0);
	strcpy(buf_, "message");
	ASSERT_EQ(plix_dma_q_send_completion(q_, buf_, 7), 0);
	ASSERT_EQ(plix_dma_q_flush_nowait(q_, &marker), 0);
	memset(buf_, 0, sizeof(buf_));
	ASSERT_EQ(fake_->sends.size(), 3u);
	const auto &w = fake_->sends[0];
	EXPECT_EQ(w.opcode, IBV_WR_RDMA_WRITE);
	EXPECT_EQ(w.flags, unsigned(IBV_SEND_SIGNALED | IBV_SEND_INLINE));
	EXPECT_EQ(std::string(w.inline_data.begin(), w.inline_data.end()), "inline-write");
	EXPECT_EQ(w.raddr, 0x5000u);
	EXPECT_EQ(w.rkey, 0x66u);
	EXPECT_EQ(w.wr_id, 0u);
	const auto &s = fake_->sends[1];
	EXPECT_EQ(s.opcode, IBV_WR_SEND);
	EXPECT_EQ(std::string(s.inline_data.begin(), s.inline_data.end()), "message");
	const auto &f = fake_->sends[2];
	EXPECT_EQ(f.opcode, IBV_WR_RDMA_WRITE);
	EXPECT_EQ(f.flags, unsigned(IBV_SEND_SIGNALED));
	EXPECT_EQ(f.sge.at(0).length, 0u);
	EXPECT_EQ(f.raddr, 0u);
	EXPECT_EQ(f.wr_id, reinterpret_cast<uintptr_t>(&marker));
	EXPECT_EQ(q_->tx_available, 5);
}

TEST_F(VerbsDmaQ, SelfCheckingSlotsRefuseWithoutBudget)
{
	ASSERT_NE(endpoint(), nullptr);
	q_->tx_available = 0;
	int n_bb = 0;
	EXPECT_EQ(q_->ops->write_short(q_, buf_, 4, 0, 0, &n_bb), -11);
	EXPECT_EQ(n_bb, 1);
	n_bb = 0;
	EXPECT_EQ(q_->ops->send_completion(q_, buf_, 4, &n_bb), -11);
	EXPECT_EQ(n_bb, 1);
	n_bb = 0;
	EXPECT_EQ(q_->ops->flush_nowait(q_, nullptr, &n_bb), -11);
	EXPECT_EQ(n_bb, 1);
	EXPECT_TRUE(fake_->sends.empty());
}

TEST_F(VerbsDmaQ, PostFailureIsLoggedAndReturnedWithoutBudget)
{
	ASSERT_NE(endpoint(), nullptr);
	fake_->post_send_error = 12;
	fake_->post_send_error_count = 2;
	EXPECT_EQ(plix_dma_q_write(q_, buf_, 8, 1, 0, 0, nullptr), 12);
	EXPECT_TRUE(zarnik_test::syslog_contains("failed to post opcode 0x0"));
	EXPECT_EQ(plix_dma_q_send_completion(q_, buf_, 8), 12);
	EXPECT_TRUE(zarnik_test::syslog_contains("failed to post send: Cannot allocate memory"));
	EXPECT_EQ(q_->tx_available, 8);
}

TEST_F(VerbsDmaQ, CompletionCountedOverThreeWritesCallsOnceWithTheLastStatus)
{
	ASSERT_NE(endpoint(), nullptr);
	Counted c = counted(3);
	for (int i = 0; i < 3; i++)
		ASSERT_EQ(plix_dma_q_write(q_, buf_, 8, 1, 0x100 * i, 2, &c.comp), 0);
	EXPECT_EQ(c.calls, 0); // nothing runs inside posting
	fake_->complete_sends(2);
	EXPECT_EQ(plix_dma_q_progress(q_), 2);
	EXPECT_EQ(c.calls, 0);
	EXPECT_EQ(c.comp.count, 1);
	fake_->complete_sends(1, IBV_WC_REM_ACCESS_ERR);
	EXPECT_EQ(plix_dma_q_progress(q_), 1);
	EXPECT_EQ(c.calls, 1);
	EXPECT_EQ(c.status, IBV_WC_REM_ACCESS_ERR);
	EXPECT_TRUE(zarnik_test::syslog_contains("got unexpected completion status 0xa, opcode 0x1"));
	EXPECT_EQ(q_->tx_available, 8);
}

TEST_F(VerbsDmaQ, RequestWithoutCompletionOnlyReturnsItsBudget)
{
	ASSERT_NE(endpoint(), nullptr);
	ASSERT_EQ(plix_dma_q_write(q_, buf_, 8, 1, 0, 0, nullptr), 0);
	EXPECT_EQ(plix_dma_q_progress(q_), 0);
	EXPECT_EQ(q_->tx_available, 7);
	fake_->complete_sends();
	EXPECT_EQ(plix_dma_q_progress(q_), 1);
	EXPECT_EQ(q_->tx_available, 8);
}

TEST_F(VerbsDmaQ, BudgetExhaustsAndRecoversAfterProgress)
{
	ASSERT_NE(endpoint(4), nullptr);
	for (int i = 0; i < 4; i++)
		ASSERT_EQ(plix_dma_q_write(q_, buf_, 8, 1, 0, 0, nullptr), 0);
	EXPECT_EQ(plix_dma_q_write(q_, buf_, 8, 1, 0, 0, nullptr), -11);
	EXPECT_EQ(plix_dma_q_read(q_, buf_, 8, 1, 0, 0, nullptr), -11);
	EXPECT_EQ(plix_dma_q_read_short(q_, buf_, 8, 0, 0, nullptr), -11);
	EXPECT_EQ(plix_dma_q_write_short(q_, buf_, 8, 0, 0), -11);
	EXPECT_EQ(plix_dma_q_send_completion(q_, buf_, 8), -11);
	EXPECT_EQ(fake_->sends.size(), 4u);
	fake_->complete_sends(1);
	EXPECT_EQ(plix_dma_q_progress(q_), 1);
	EXPECT_EQ(plix_dma_q_write(q_, buf_, 8, 1, 0, 0, nullptr), 0);
}

TEST_F(VerbsDmaQ, FlushMarkerCompletesAfterEveryEarlierRequest)
{
	ASSERT_NE(endpoint(), nullptr);
	std::vector<int> order;
	Counted a = counted(1, &order, 1), b = counted(1, &order, 2), m = counted(1, &order, 3);
	ASSERT_EQ(plix_dma_q_write(q_, buf_, 8, 1, 0, 0, &a.comp), 0);
	ASSERT_EQ(plix_dma_q_read(q_, buf_, 8, 1, 0, 0, &b.comp), 0);
	ASSERT_EQ(plix_dma_q_flush_nowait(q_, &m.comp), 0);
	fake_->complete_sends();
	plix_dma_q_progress(q_);
	EXPECT_EQ(order, (std::vector<int>{1, 2, 3}));
}

TEST_F(VerbsDmaQ, BlockingFlushReapsEverything)
{
	ASSERT_NE(endpoint(), nullptr);
	EXPECT_EQ(plix_dma_q_flush(q_), 0);
	Counted c = counted(2);
	ASSERT_EQ(plix_dma_q_write(q_, buf_, 8, 1, 0, 0, &c.comp), 0);
	ASSERT_EQ(plix_dma_q_write(q_, buf_, 8, 1, 0, 0, &c.comp), 0);
	fake_->complete_sends();
	EXPECT_EQ(plix_dma_q_flush(q_), 2);
	EXPECT_EQ(c.calls, 1);
	EXPECT_EQ(q_->tx_available, 8);
}

TEST_F(VerbsDmaQ, PollFailureCountsAsNothing)
{
	ASSERT_NE(endpoint(), nullptr);
	fake_->poll_error = -5;
	EXPECT_EQ(plix_dma_q_progress(q_), 0);
	EXPECT_TRUE(zarnik_test::syslog_contains("failed to poll tx cq: errno=-5"));
	EXPECT_TRUE(zarnik_test::syslog_contains("failed to poll rx cq: errno=-5"));
}

// ---- short reads ----

TEST_F(VerbsDmaQ, ShortReadLandsInASlotAndIsCopiedOnCompletion)
{
	ASSERT_NE(endpoint(), nullptr);
	Counted c = counted(1);
	char dst[32] = {};
	ASSERT_EQ(plix_dma_q_read_short(q_, dst, 5, 0x9000, 0x77, &c.comp), 0);
	ASSERT_EQ(fake_->sends.size(), 1u);
	const auto &r = fake_->sends[0];
	EXPECT_EQ(r.opcode, IBV_WR_RDMA_READ);
	EXPECT_EQ(r.sge.at(0).addr, reinterpret_cast<uintptr_t>(q_->ir_ctx[0].buf));
	EXPECT_EQ(r.sge[0].lkey, q_->ir_mr->lkey);
	EXPECT_EQ(r.raddr, 0x9000u);
	/* The adapter fills the slot; the caller's buffer changes only at progress. */
	memcpy(q_->ir_ctx[0].buf, "hello", 5);
	EXPECT_EQ(dst[0], 0);
	fake_->complete_sends();
	EXPECT_EQ(plix_dma_q_progress(q_), 1);
	EXPECT_EQ(std::string(dst, 5), "hello");
	EXPECT_EQ(c.calls, 1);
	EXPECT_EQ(c.status, 0);
}

TEST_F(VerbsDmaQ, ShortReadWithoutCompletionIsThereAfterFlush)
{
	ASSERT_NE(endpoint(), nullptr);
	char dst[8] = {};
	ASSERT_EQ(plix_dma_q_read_short(q_, dst, 4, 0x9000, 0x77, nullptr), 0);
	memcpy(q_->ir_ctx[0].buf, "abcd", 4);
	fake_->complete_sends();
	EXPECT_EQ(plix_dma_q_flush(q_), 1);
	EXPECT_EQ(std::string(dst, 4), "abcd");
}

TEST_F(VerbsDmaQ, FailedShortReadLeavesTheBufferAlone)
{
	ASSERT_NE(endpoint(), nullptr);
	Counted c = counted(1);
	char dst[8] = "keep";
	ASSERT_EQ(plix_dma_q_read_short(q_, dst, 4, 0x9000, 0x77, &c.comp), 0);
	memcpy(q_->ir_ctx[0].buf, "junk", 4);
	fake_->complete_sends(-1, IBV_WC_REM_ACCESS_ERR);
	plix_dma_q_progress(q_);
	EXPECT_EQ(std::string(dst), "keep");
	EXPECT_EQ(c.status, IBV_WC_REM_ACCESS_ERR);
	EXPECT_EQ(SLIST_FIRST(&q_->free_ir_ctx), &q_->ir_ctx[0]);
}

TEST_F(VerbsDmaQ, EmptyPoolRefusesAndACompletedSlotIsReusedFirst)
{
	ASSERT_NE(endpoint(2), nullptr);
	q_->tx_available = 100; // let the pool, not the budget, run out
	char dst[3][8];
	ASSERT_EQ(plix_dma_q_read_short(q_, dst[0], 8, 0, 0, nullptr), 0);
	ASSERT_EQ(plix_dma_q_read_short(q_, dst[1], 8, 0, 0, nullptr), 0);
	EXPECT_EQ(plix_dma_q_read_short(q_, dst[2], 8, 0, 0, nullptr), -11);
	EXPECT_TRUE(zarnik_test::syslog_contains("Out of ir_ctx from pool"));
	fake_->complete_sends(1);
	plix_dma_q_progress(q_);
	ASSERT_EQ(plix_dma_q_read_short(q_, dst[2], 8, 0, 0, nullptr), 0);
	EXPECT_EQ(fake_->sends.back().sge.at(0).addr, fake_->sends[0].sge.at(0).addr);
}

TEST_F(VerbsDmaQ, FailedShortReadPostsReturnTheirSlot)
{
	ASSERT_NE(endpoint(2), nullptr);
	fake_->post_send_error = 12;
	fake_->post_send_error_count = 10; // more failures than the pool has slots
	char dst[8];
	for (int i = 0; i < 10; i++)
		EXPECT_EQ(plix_dma_q_read_short(q_, dst, 8, 0, 0, nullptr), 12);
	EXPECT_FALSE(zarnik_test::syslog_contains("Out of ir_ctx from pool"));
	EXPECT_EQ(plix_dma_q_read_short(q_, dst, 8, 0, 0, nullptr), 0);
	EXPECT_EQ(plix_dma_q_read_short(q_, dst, 8, 0, 0, nullptr), 0);
	EXPECT_EQ(q_->tx_available, 0);
}

// ---- receiving and arming ----

TEST_F(VerbsDmaQ, ReceivedMessagesAreDeliveredAndTheirBuffersRepostedInOneCall)
{
	ASSERT_NE(full(8, 2), nullptr);
	ibv_qp *sw = sw_qp();
	const size_t posted = fake_->recv_posts.size();
	fake_->deliver(sw, "first", 5, 0x01000000);
	fake_->deliver(sw, "second!", 7, 0x02000000);
	EXPECT_TRUE(rx_.empty());
	EXPECT_EQ(plix_dma_q_progress(q_), 2);
	ASSERT_EQ(rx_.size(), 2u);
	EXPECT_EQ(rx_[0].data, "first");
	EXPECT_EQ(rx_[0].imm, 0x01000000u);
	EXPECT_EQ(rx_[1].data, "second!");
	ASSERT_EQ(fake_->recv_posts.size(), posted + 1);
	const auto &chain = fake_->recv_posts.back();
	ASSERT_EQ(chain.size(), 2u);
	EXPECT_EQ(chain[0].sge.at(0).addr, reinterpret_cast<uintptr_t>(q_->sw_qp.rx_buf));
	EXPECT_EQ(chain[1].sge.at(0).addr, reinterpret_cast<uintptr_t>(q_->sw_qp.rx_buf) + 128);
	EXPECT_EQ(chain[0].sge[0].length, 128u);
	EXPECT_EQ(chain[0].sge[0].lkey, q_->sw_qp.rx_mr->lkey);
}

TEST_F(VerbsDmaQ, ReceivedLengthNeverExceedsTheBuffer)
{
	ASSERT_NE(full(8, 2), nullptr);
	fake_->deliver(sw_qp(), "x", 2, 0, IBV_WC_SUCCESS, 5000);
	EXPECT_EQ(plix_dma_q_progress(q_), 1);
	ASSERT_EQ(rx_.size(), 1u);
	EXPECT_EQ(rx_[0].data.size(), 128u);
}

TEST_F(VerbsDmaQ, FlushErrorEndsTheReceivePass)
{
	ASSERT_NE(full(8, 2), nullptr);
	ibv_qp *sw = sw_qp();
	const size_t posted = fake_->recv_posts.size();
	fake_->deliver(sw, "ok", 2);
	fake_->deliver_error(sw, IBV_WC_WR_FLUSH_ERR);
	fake_->deliver(sw, "dropped", 7);
	/* Every completion polled in the pass counts; those behind the error are dropped. */
	EXPECT_EQ(plix_dma_q_progress(q_), 3);
	EXPECT_EQ(rx_.size(), 1u);
	EXPECT_TRUE(zarnik_test::syslog_contains("got FLUSH_ERROR"));
	EXPECT_EQ(fake_->recv_posts.size(), posted);
}

TEST_F(VerbsDmaQ, ArmAsksBothCqsForAnyCompletion)
{
	ASSERT_NE(endpoint(), nullptr);
	EXPECT_EQ(plix_dma_q_arm(q_), 0);
	ASSERT_EQ(fake_->notifies.size(), 2u);
	EXPECT_EQ(fake_->notifies[0], std::make_pair(plix_cq_to_verbs_cq(q_->sw_qp.tx_cq), 0));
	EXPECT_EQ(fake_->notifies[1], std::make_pair(plix_cq_to_verbs_cq(q_->sw_qp.rx_cq), 0));

	fake_->notifies.clear();
	fake_->notify_error[0] = 22;
	EXPECT_EQ(plix_dma_q_arm(q_), 22);
	EXPECT_EQ(fake_->notifies.size(), 1u);
}

} // namespace
