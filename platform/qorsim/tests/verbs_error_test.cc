// Error completions of the RC transport: a bad key or address completes the
// request in error, the QP goes to ERR and everything posted after it (send
// and receive) is flushed; responder errors; a peer that never answers.
#include <sys/mman.h>

#include <algorithm>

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

// Requests posted together run together: a request whose memory is not
// there in the process fails alone, after the requests before it completed
// with their bytes in place, and nothing after it lands.
struct ChainFault {
	const char *name;
	enum ibv_wr_opcode op;
	bool remote_side; // the unmapped page is the responder's (else the requester's)
	size_t bad;       // the request that reaches it
	enum ibv_wc_status status;
};

void PrintTo(const ChainFault &c, std::ostream *os)
{
	*os << c.name;
}

class ChainFaultTest : public RcErrorTest, public testing::WithParamInterface<ChainFault> {};

// Two pages registered, the second unmapped after the registration.
struct HalfGone {
	uint8_t *base = nullptr;
	struct ibv_mr *mr = nullptr;
	HalfGone(struct ibv_pd *pd, bool unmap)
	{
		void *m = mmap(nullptr, 8192, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
		if (m == MAP_FAILED)
			return;
		base = static_cast<uint8_t *>(m);
		memset(base, 0, 8192);
		mr = ibv_reg_mr(pd, base, 8192, kAccessAll);
		if (unmap)
			munmap(base + 4096, 4096);
	}
	~HalfGone()
	{
		if (mr)
			ibv_dereg_mr(mr);
		if (base)
			munmap(base, 8192); /* the page still there, or both */
	}
};

TEST_P(ChainFaultTest, RequestsBeforeTheFaultCompleteAndNothingAfterItLands)
{
	const ChainFault &c = GetParam();
	constexpr size_t kReqs = 8, kLen = 256;
	Pair p = pair();
	HalfGone local(pd_, !c.remote_side), remote(pd_, c.remote_side);
	ASSERT_NE(local.mr, nullptr);
	ASSERT_NE(remote.mr, nullptr);
	/* The side the data comes from holds a pattern, one block per request. */
	HalfGone &from = c.op == IBV_WR_RDMA_WRITE ? local : remote;
	HalfGone &to = c.op == IBV_WR_RDMA_WRITE ? remote : local;
	const std::vector<uint8_t> data = pattern(kReqs * kLen, 0x31);
	memcpy(from.base, data.data(), data.size());
	memset(to.base, 0xee, 4096);

	/* One post, one doorbell: the engine finds all of them at once. */
	std::vector<struct ibv_sge> sges(kReqs);
	std::vector<struct ibv_send_wr> wrs(kReqs);
	for (size_t i = 0; i < kReqs; i++) {
		/* The failing request's block on the faulty side is in the unmapped page. */
		const size_t loff = i == c.bad && !c.remote_side ? 4096 : i * kLen;
		const size_t roff = i == c.bad && c.remote_side ? 4096 : i * kLen;
		sges[i] = {uint64_t(uintptr_t(local.base + loff)), uint32_t(kLen), local.mr->lkey};
		wrs[i] = {};
		wrs[i].wr_id = 100 + i;
		wrs[i].opcode = c.op;
		wrs[i].sg_list = &sges[i];
		wrs[i].num_sge = 1;
		wrs[i].send_flags = IBV_SEND_SIGNALED;
		wrs[i].wr.rdma.remote_addr = uint64_t(uintptr_t(remote.base + roff));
		wrs[i].wr.rdma.rkey = remote.mr->rkey;
		wrs[i].next = i + 1 < kReqs ? &wrs[i + 1] : nullptr;
	}
	struct ibv_send_wr *bad = nullptr;
	ASSERT_EQ(ibv_post_send(p.a, wrs.data(), &bad), 0);

	auto wc = poll_n(p.a_scq, kReqs);
	ASSERT_EQ(wc.size(), kReqs);
	for (size_t i = 0; i < kReqs; i++) {
		EXPECT_EQ(wc[i].wr_id, 100 + i);
		const enum ibv_wc_status want = i < c.bad ? IBV_WC_SUCCESS : i == c.bad ? c.status : IBV_WC_WR_FLUSH_ERR;
		EXPECT_EQ(wc[i].status, want) << "request " << i << ": " << ibv_wc_status_str(wc[i].status);
		if (i < c.bad && c.op == IBV_WR_RDMA_READ) {
			EXPECT_EQ(wc[i].byte_len, kLen);
		}
	}
	/* The blocks of the requests before it arrived; no block after it did. */
	for (size_t i = 0; i < kReqs; i++) {
		if (i == c.bad)
			continue;
		const uint8_t *got = to.base + i * kLen;
		if (i < c.bad) {
			EXPECT_EQ(memcmp(got, data.data() + i * kLen, kLen), 0) << "request " << i;
		} else {
			EXPECT_EQ(std::count(got, got + kLen, 0xee), long(kLen)) << "request " << i;
		}
	}
	EXPECT_EQ(qp_state(p.a), IBV_QPS_ERR);
	EXPECT_EQ(qp_state(p.b), c.remote_side ? IBV_QPS_ERR : IBV_QPS_RTS);
}

INSTANTIATE_TEST_SUITE_P(
	Chains, ChainFaultTest,
	testing::Values(ChainFault{"WriteFromAGoneSource", IBV_WR_RDMA_WRITE, false, 4, IBV_WC_LOC_PROT_ERR},
			ChainFault{"WriteIntoAGoneTarget", IBV_WR_RDMA_WRITE, true, 4, IBV_WC_REM_ACCESS_ERR},
			ChainFault{"ReadFromAGoneSource", IBV_WR_RDMA_READ, true, 4, IBV_WC_REM_ACCESS_ERR},
			ChainFault{"ReadIntoAGoneTarget", IBV_WR_RDMA_READ, false, 4, IBV_WC_LOC_PROT_ERR},
			ChainFault{"FirstWriteIntoAGoneTarget", IBV_WR_RDMA_WRITE, true, 0, IBV_WC_REM_ACCESS_ERR},
			ChainFault{"LastReadIntoAGoneTarget", IBV_WR_RDMA_READ, false, 7, IBV_WC_LOC_PROT_ERR}),
	[](const testing::TestParamInfo<ChainFault> &i) { return i.param.name; });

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
