// Error completions of the RC transport: a bad key or address completes the
// request in error, the QP goes to ERR and everything posted after it (send
// and receive) is flushed; responder errors; a peer that never answers.
#include "verbs_fixture.h"

namespace qorsim_test {
namespace {

class RcErrorTest : public VerbsTest {};

// Each case: what the failing request does wrong, the status it completes
// with, and whether the responder's QP goes to ERR with it.
struct BadRequest {
	const char *name;
	enum ibv_wr_opcode op;
	int wrong; // 0 rkey, 1 remote range, 2 lkey, 3 remote access rights, 4 local access for a read
	enum ibv_wc_status status;
	bool peer_errs;
};

void PrintTo(const BadRequest &c, std::ostream *os)
{
	*os << c.name;
}

class BadRequestTest : public RcErrorTest, public testing::WithParamInterface<BadRequest> {};

TEST_P(BadRequestTest, FailsInErrorAndFlushesWhatFollows)
{
	const BadRequest &c = GetParam();
	Pair p = pair();
	Buf &local = buf(4096, kAccessAll);
	Buf &local_ro = buf(4096, 0); /* local read only */
	Buf &remote = buf(4096, kAccessAll);
	Buf &remote_ro = buf(4096, IBV_ACCESS_LOCAL_WRITE); /* no remote access */
	Buf &rx = buf(64);
	std::fill(remote.mem.begin(), remote.mem.end(), 0x11);

	/* A receive of the requester is flushed too once it is in ERR. */
	ASSERT_EQ(post_recv(p.a, {rx.sge(0, 64)}, 500), 0);

	struct ibv_sge sge = local.sge(0, 128);
	uint64_t raddr = remote.addr();
	uint32_t rkey = remote.mr->rkey;
	switch (c.wrong) {
	case 0:
		rkey ^= 0x5500;
		break;
	case 1:
		raddr = remote.addr(4096 - 64); /* runs past the registration */
		break;
	case 2:
		sge.lkey ^= 0x5500;
		break;
	case 3:
		raddr = remote_ro.addr();
		rkey = remote_ro.mr->rkey;
		break;
	case 4:
		sge = local_ro.sge(0, 128); /* a read needs local write */
		break;
	}
	ASSERT_EQ(post(p.a, c.op, {sge}, raddr, rkey, 1), 0);
	/* Later requests, good ones included, are flushed. */
	ASSERT_EQ(post(p.a, IBV_WR_RDMA_WRITE, {local.sge(0, 8)}, remote.addr(), remote.mr->rkey, 2), 0);
	ASSERT_EQ(post(p.a, IBV_WR_RDMA_WRITE, {local.sge(0, 8)}, remote.addr(), remote.mr->rkey, 3, 0), 0);

	auto wc = poll_n(p.a_scq, 3);
	ASSERT_EQ(wc.size(), 3u);
	EXPECT_EQ(wc[0].wr_id, 1u);
	EXPECT_EQ(wc[0].status, c.status) << ibv_wc_status_str(wc[0].status);
	EXPECT_EQ(wc[1].wr_id, 2u);
	EXPECT_EQ(wc[1].status, IBV_WC_WR_FLUSH_ERR);
	/* Flushed requests complete whether they asked for it or not. */
	EXPECT_EQ(wc[2].wr_id, 3u);
	EXPECT_EQ(wc[2].status, IBV_WC_WR_FLUSH_ERR);
	auto rwc = poll_n(p.a_rcq, 1);
	ASSERT_EQ(rwc.size(), 1u);
	EXPECT_EQ(rwc[0].wr_id, 500u);
	EXPECT_EQ(rwc[0].status, IBV_WC_WR_FLUSH_ERR);

	EXPECT_EQ(qp_state(p.a), IBV_QPS_ERR);
	EXPECT_EQ(qp_state(p.b), c.peer_errs ? IBV_QPS_ERR : IBV_QPS_RTS);
	/* Nothing landed. */
	EXPECT_EQ(std::count(remote.mem.begin(), remote.mem.end(), 0x11), 4096);

	/* Posting in ERR is accepted and flushed at once. */
	ASSERT_EQ(post(p.a, IBV_WR_RDMA_WRITE, {local.sge(0, 8)}, remote.addr(), remote.mr->rkey, 4), 0);
	wc = poll_n(p.a_scq, 1);
	ASSERT_EQ(wc.size(), 1u);
	EXPECT_EQ(wc[0].status, IBV_WC_WR_FLUSH_ERR);
}

INSTANTIATE_TEST_SUITE_P(
	Keys, BadRequestTest,
	testing::Values(BadRequest{"WriteBadRkey", IBV_WR_RDMA_WRITE, 0, IBV_WC_REM_ACCESS_ERR, true},
			BadRequest{"ReadBadRkey", IBV_WR_RDMA_READ, 0, IBV_WC_REM_ACCESS_ERR, true},
			BadRequest{"WritePastTheRegistration", IBV_WR_RDMA_WRITE, 1, IBV_WC_REM_ACCESS_ERR, true},
			BadRequest{"WriteBadLkey", IBV_WR_RDMA_WRITE, 2, IBV_WC_LOC_PROT_ERR, false},
			BadRequest{"SendBadLkey", IBV_WR_SEND, 2, IBV_WC_LOC_PROT_ERR, false},
			BadRequest{"WriteWithoutRemoteWrite", IBV_WR_RDMA_WRITE, 3, IBV_WC_REM_ACCESS_ERR, true},
			BadRequest{"ReadWithoutRemoteRead", IBV_WR_RDMA_READ, 3, IBV_WC_REM_ACCESS_ERR, true},
			BadRequest{"ReadIntoReadOnlyMemory", IBV_WR_RDMA_READ, 4, IBV_WC_LOC_PROT_ERR, false}),
	[](const testing::TestParamInfo<BadRequest> &i) { return i.param.name; });

TEST_F(RcErrorTest, ADeregisteredKeyNoLongerReachesMemory)
{
	Pair p = pair();
	Buf &src = buf(64);
	auto dst = std::make_unique<Buf>(pd_, 64);
	const uint32_t rkey = dst->mr->rkey;
	const uint64_t addr = dst->addr();
	ASSERT_EQ(ibv_dereg_mr(dst->mr), 0);
	dst->mr = nullptr;
	ASSERT_EQ(post(p.a, IBV_WR_RDMA_WRITE, {src.sge(0, 64)}, addr, rkey, 1), 0);
	auto wc = poll_n(p.a_scq, 1);
	ASSERT_EQ(wc.size(), 1u);
	EXPECT_EQ(wc[0].status, IBV_WC_REM_ACCESS_ERR);
}

TEST_F(RcErrorTest, AMessageLargerThanTheReceiveFailsBothSides)
{
	Pair p = pair();
	Buf &src = buf(256);
	Buf &rx = buf(256);
	ASSERT_EQ(post_recv(p.b, {rx.sge(0, 100)}, 7), 0);
	ASSERT_EQ(post_recv(p.b, {rx.sge(100, 100)}, 8), 0);
	ASSERT_EQ(post(p.a, IBV_WR_SEND, {src.sge(0, 101)}, 0, 0, 1), 0);
	auto wc = poll_n(p.a_scq, 1);
	ASSERT_EQ(wc.size(), 1u);
	EXPECT_EQ(wc[0].status, IBV_WC_REM_INV_REQ_ERR);
	auto rwc = poll_n(p.b_rcq, 2);
	ASSERT_EQ(rwc.size(), 2u);
	EXPECT_EQ(rwc[0].wr_id, 7u);
	EXPECT_EQ(rwc[0].status, IBV_WC_LOC_LEN_ERR);
	EXPECT_EQ(rwc[1].wr_id, 8u);
	EXPECT_EQ(rwc[1].status, IBV_WC_WR_FLUSH_ERR);
	EXPECT_EQ(qp_state(p.a), IBV_QPS_ERR);
	EXPECT_EQ(qp_state(p.b), IBV_QPS_ERR);
}

TEST_F(RcErrorTest, AReceiveWithABadKeyFailsTheResponder)
{
	Pair p = pair();
	Buf &src = buf(64);
	Buf &rx = buf(64);
	struct ibv_sge bad = rx.sge(0, 64);
	bad.lkey ^= 0x5500;
	ASSERT_EQ(post_recv(p.b, {bad}, 7), 0);
	ASSERT_EQ(post(p.a, IBV_WR_SEND, {src.sge(0, 10)}, 0, 0, 1), 0);
	auto wc = poll_n(p.a_scq, 1);
	ASSERT_EQ(wc.size(), 1u);
	EXPECT_EQ(wc[0].status, IBV_WC_REM_OP_ERR);
	auto rwc = poll_n(p.b_rcq, 1);
	ASSERT_EQ(rwc.size(), 1u);
	EXPECT_EQ(rwc[0].status, IBV_WC_LOC_PROT_ERR);
}

TEST_F(RcErrorTest, APeerThatNeverAnswersExhaustsTheRetries)
{
	struct ibv_cq *c = cq();
	struct ibv_qp *a = qp(c, c);
	struct ibv_qp *b = qp(c, c);
	Buf &src = buf(64);
	Buf &dst = buf(64);
	/* b is never connected back: 4 us x 2^8 x (1 + 2 retries), about 3 ms. */
	ASSERT_EQ(verbs_connect(a, b->qp_num, 8, 2), 0);
	ASSERT_EQ(post(a, IBV_WR_RDMA_WRITE, {src.sge(0, 64)}, dst.addr(), dst.mr->rkey, 1), 0);
	auto wc = poll_n(c, 1);
	ASSERT_EQ(wc.size(), 1u);
	EXPECT_EQ(wc[0].status, IBV_WC_RETRY_EXC_ERR);
	EXPECT_EQ(qp_state(a), IBV_QPS_ERR);
}

TEST_F(RcErrorTest, APeerBroughtUpWithinTheRetriesIsReached)
{
	struct ibv_cq *c = cq();
	struct ibv_qp *a = qp(c, c);
	struct ibv_qp *b = qp(c, c);
	Buf &src = buf(64, kAccessAll, 0x33);
	Buf &dst = buf(64);
	ASSERT_EQ(verbs_connect(a, b->qp_num), 0); /* about half a second of retries */
	ASSERT_EQ(post(a, IBV_WR_RDMA_WRITE, {src.sge(0, 64)}, dst.addr(), dst.mr->rkey, 1), 0);
	EXPECT_TRUE(poll_n(c, 1, 20).empty());
	ASSERT_EQ(verbs_connect(b, a->qp_num), 0);
	auto wc = poll_n(c, 1);
	ASSERT_EQ(wc.size(), 1u);
	EXPECT_EQ(wc[0].status, IBV_WC_SUCCESS);
	EXPECT_EQ(dst.mem, src.mem);
}

TEST_F(RcErrorTest, NoReceiveWithinTheRnrRetriesFails)
{
	struct ibv_cq *c = cq();
	struct ibv_qp *a = qp(c, c);
	struct ibv_qp *b = qp(c, c);
	Buf &src = buf(64);
	/* RNR timer 1 (10 us), one retry. */
	ASSERT_EQ(verbs_connect(a, b->qp_num, 14, 7, 1, 1), 0);
	ASSERT_EQ(verbs_connect(b, a->qp_num, 14, 7, 1, 1), 0);
	ASSERT_EQ(post(a, IBV_WR_SEND, {src.sge(0, 64)}, 0, 0, 1), 0);
	auto wc = poll_n(c, 1);
	ASSERT_EQ(wc.size(), 1u);
	EXPECT_EQ(wc[0].status, IBV_WC_RNR_RETRY_EXC_ERR);
}

TEST_F(RcErrorTest, DestroyingTheResponderEndsTheConnection)
{
	Pair p = pair();
	Buf &src = buf(64);
	Buf &dst = buf(64);
	/* The requester retries for about half a second, then gives up. */
	ASSERT_EQ(ibv_destroy_qp(p.b), 0);
	forget(p.b);
	ASSERT_EQ(post(p.a, IBV_WR_RDMA_WRITE, {src.sge(0, 64)}, dst.addr(), dst.mr->rkey, 1), 0);
	auto wc = poll_n(p.a_scq, 1, 2000);
	ASSERT_EQ(wc.size(), 1u);
	EXPECT_EQ(wc[0].status, IBV_WC_RETRY_EXC_ERR);
}

TEST_F(RcErrorTest, ResettingAQpInErrorMakesItUsableAgain)
{
	Pair p = pair();
	Buf &src = buf(64, kAccessAll, 0x77);
	Buf &dst = buf(64);
	ASSERT_EQ(post(p.a, IBV_WR_RDMA_WRITE, {src.sge(0, 64)}, dst.addr(), dst.mr->rkey ^ 0x100, 1), 0);
	ASSERT_EQ(poll_n(p.a_scq, 1).size(), 1u);
	ASSERT_EQ(qp_state(p.a), IBV_QPS_ERR);
	ASSERT_EQ(qp_state(p.b), IBV_QPS_ERR);
	for (struct ibv_qp *q : {p.a, p.b}) {
		struct ibv_qp_attr a = {};
		a.qp_state = IBV_QPS_RESET;
		ASSERT_EQ(ibv_modify_qp(q, &a, IBV_QP_STATE), 0);
	}
	ASSERT_EQ(verbs_connect(p.a, p.b->qp_num), 0);
	ASSERT_EQ(verbs_connect(p.b, p.a->qp_num), 0);
	ASSERT_EQ(post(p.a, IBV_WR_RDMA_WRITE, {src.sge(0, 64)}, dst.addr(), dst.mr->rkey, 2), 0);
	auto wc = poll_n(p.a_scq, 1);
	ASSERT_EQ(wc.size(), 1u);
	EXPECT_EQ(wc[0].wr_id, 2u);
	EXPECT_EQ(wc[0].status, IBV_WC_SUCCESS);
	EXPECT_EQ(dst.mem, src.mem);
}

} // namespace
} // namespace qorsim_test
