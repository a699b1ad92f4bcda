// RC transport between two QPs of the simulated card, driven through the
// verbs API: RDMA write and read through keys, sends into posted receives,
// immediate data, inline data, completion order.
#include <algorithm>

#include "verbs_fixture.h"

namespace qorsim_test {
namespace {

class RcTest : public VerbsTest {};

TEST_F(RcTest, RdmaWriteLandsTheBytesInThePeersRegistration)
{
	Pair p = pair();
	Buf &src = buf(8192);
	// The 0xee fill marks bytes that must stay untouched. The write covers offsets 100 to 5099, so
	// 99 and 5100 are its direct neighbours.
	Buf &dst = buf(8192, kAccessAll, 0xee);
	const auto data = pattern(5000, 3);
	std::copy(data.begin(), data.end(), src.mem.begin());

	ASSERT_EQ(post(p.a, IBV_WR_RDMA_WRITE, {src.sge(0, 5000)}, dst.addr(100), dst.mr->rkey, 77), 0);
	auto wc = poll_n(p.a_scq, 1);
	ASSERT_EQ(wc.size(), 1u);
	EXPECT_EQ(wc[0].status, IBV_WC_SUCCESS);
	EXPECT_EQ(wc[0].opcode, IBV_WC_RDMA_WRITE);
	EXPECT_EQ(wc[0].wr_id, 77u);
	EXPECT_EQ(wc[0].qp_num, p.a->qp_num);
	EXPECT_TRUE(std::equal(data.begin(), data.end(), dst.mem.begin() + 100));
	/* Nothing around the target range changed. */
	EXPECT_EQ(dst.mem[99], 0xee);
	EXPECT_EQ(dst.mem[5100], 0xee);
	/* A write consumes no receive and tells the responder nothing. */
	EXPECT_TRUE(poll_n(p.b_rcq, 1, 50).empty());
}

TEST_F(RcTest, RdmaWriteGathersSeveralEntries)
{
	// Three source pieces, out of order and of uneven length, must arrive as one run of 96 + 1000
	// + 5 = 1101 bytes.
	Pair p = pair();
	Buf &src = buf(4096);
	Buf &dst = buf(4096);
	const auto data = pattern(4096, 9);
	std::copy(data.begin(), data.end(), src.mem.begin());
	ASSERT_EQ(post(p.a, IBV_WR_RDMA_WRITE, {src.sge(3000, 96), src.sge(0, 1000), src.sge(1000, 5)}, dst.addr(0),
		       dst.mr->rkey),
		  0);
	auto wc = poll_n(p.a_scq, 1);
	ASSERT_EQ(wc.size(), 1u);
	ASSERT_EQ(wc[0].status, IBV_WC_SUCCESS);
	EXPECT_TRUE(std::equal(data.begin() + 3000, data.begin() + 3096, dst.mem.begin()));
	// The second and third pieces are neighbours in the source, so they can be compared as one run
	// of 1005 bytes that starts behind the first 96.
	EXPECT_TRUE(std::equal(data.begin(), data.begin() + 1005, dst.mem.begin() + 96));
}

TEST_F(RcTest, RdmaReadFetchesThePeersBytes)
{
	Pair p = pair();
	// 1 MiB is 1024 times the path MTU that verbs_connect sets, so a single request has to cover
	// many packets' worth of data.
	Buf &remote = buf(1 << 20);
	Buf &local = buf(1 << 20);
	const auto data = pattern(remote.mem.size(), 5);
	std::copy(data.begin(), data.end(), remote.mem.begin());

	ASSERT_EQ(post(p.a, IBV_WR_RDMA_READ, {local.sge(0, 1 << 20)}, remote.addr(), remote.mr->rkey, 5), 0);
	// For a read, the completion also means that the data is in the local buffer, so it can be
	// compared at once.
	auto wc = poll_n(p.a_scq, 1);
	ASSERT_EQ(wc.size(), 1u);
	EXPECT_EQ(wc[0].status, IBV_WC_SUCCESS);
	EXPECT_EQ(wc[0].opcode, IBV_WC_RDMA_READ);
	EXPECT_EQ(wc[0].byte_len, 1u << 20);
	EXPECT_EQ(local.mem, data);
}

TEST_F(RcTest, ShortReadOnASignalAllQpLandsInTheBuffer)
{
	QpCaps caps;
	// The request below is posted with flags 0; this setting alone makes it complete visibly.
	caps.sig_all = true;
	Pair p = pair(caps);
	Buf &remote = buf(64);
	Buf &local = buf(64);
	const auto data = pattern(32, 1);
	std::copy(data.begin(), data.end(), remote.mem.begin());
	ASSERT_EQ(post(p.a, IBV_WR_RDMA_READ, {local.sge(0, 32)}, remote.addr(), remote.mr->rkey, 1, 0), 0);
	auto wc = poll_n(p.a_scq, 1);
	ASSERT_EQ(wc.size(), 1u);
	EXPECT_EQ(wc[0].status, IBV_WC_SUCCESS);
	EXPECT_EQ(wc[0].byte_len, 32u);
	// A read this short could also return its data inside the completion entry, as the direct view
	// test requests. Through verbs it has to end up in the caller's buffer.
	EXPECT_TRUE(std::equal(data.begin(), data.end(), local.mem.begin()));
}

TEST_F(RcTest, SendLandsInThePeersPostedReceiveWithImmediateData)
{
	Pair p = pair();
	Buf &src = buf(256);
	// Local write is enough for a receive buffer: a send names no remote address or key, so no
	// remote right is involved.
	Buf &rx = buf(512, IBV_ACCESS_LOCAL_WRITE, 0xcc);
	const auto data = pattern(200, 11);
	std::copy(data.begin(), data.end(), src.mem.begin());

	/* The message scatters over the receive's two entries. */
	ASSERT_EQ(post_recv(p.b, {rx.sge(0, 50), rx.sge(300, 200)}, 901), 0);
	// The first 50 bytes fill the first entry and the other 150 go to offsets 300-449 of `rx`.
	// Immediate data travels in network byte order, hence htobe32 here and be32toh below.
	ASSERT_EQ(post(p.a, IBV_WR_SEND_WITH_IMM, {src.sge(0, 200)}, 0, 0, 31, IBV_SEND_SIGNALED, htobe32(0xabcd1234)),
		  0);
	auto rwc = poll_n(p.b_rcq, 1);
	ASSERT_EQ(rwc.size(), 1u);
	EXPECT_EQ(rwc[0].status, IBV_WC_SUCCESS);
	EXPECT_EQ(rwc[0].opcode, IBV_WC_RECV);
	EXPECT_EQ(rwc[0].wr_id, 901u);
	EXPECT_EQ(rwc[0].byte_len, 200u);
	EXPECT_EQ(rwc[0].qp_num, p.b->qp_num);
	EXPECT_TRUE(rwc[0].wc_flags & IBV_WC_WITH_IMM);
	EXPECT_EQ(be32toh(rwc[0].imm_data), 0xabcd1234u);
	EXPECT_TRUE(std::equal(data.begin(), data.begin() + 50, rx.mem.begin()));
	EXPECT_TRUE(std::equal(data.begin() + 50, data.end(), rx.mem.begin() + 300));
	// Offset 50 lies in the gap between the two entries, so it keeps its fill.
	EXPECT_EQ(rx.mem[50], 0xcc);

	// The sender's completion carries the sender's own wr_id, 31, and goes to its own CQ, apart
	// from the receive's 901.
	auto swc = poll_n(p.a_scq, 1);
	ASSERT_EQ(swc.size(), 1u);
	EXPECT_EQ(swc[0].status, IBV_WC_SUCCESS);
	EXPECT_EQ(swc[0].opcode, IBV_WC_SEND);
	EXPECT_EQ(swc[0].wr_id, 31u);
}

TEST_F(RcTest, WriteWithImmediateConsumesAReceive)
{
	Pair p = pair();
	Buf &src = buf(64);
	Buf &dst = buf(64);
	std::fill(src.mem.begin(), src.mem.end(), 0x5a);
	// The receive needs no buffer: the data goes to the address and key in the request, and the
	// receive supplies only the completion that carries the immediate value.
	ASSERT_EQ(post_recv(p.b, {}, 44), 0);
	ASSERT_EQ(post(p.a, IBV_WR_RDMA_WRITE_WITH_IMM, {src.sge(0, 64)}, dst.addr(), dst.mr->rkey, 1,
		       IBV_SEND_SIGNALED, htobe32(7)),
		  0);
	auto rwc = poll_n(p.b_rcq, 1);
	ASSERT_EQ(rwc.size(), 1u);
	EXPECT_EQ(rwc[0].status, IBV_WC_SUCCESS);
	EXPECT_EQ(rwc[0].opcode, IBV_WC_RECV_RDMA_WITH_IMM);
	EXPECT_EQ(rwc[0].wr_id, 44u);
	EXPECT_EQ(be32toh(rwc[0].imm_data), 7u);
	EXPECT_EQ(dst.mem, src.mem);
}

TEST_F(RcTest, InlineDataIsTakenWhenPosted)
{
	Pair p = pair();
	Buf &dst = buf(512);
	Buf &rx = buf(512);
	/* Inline data needs no registration; the buffer may change at once. */
	std::vector<uint8_t> msg = pattern(100, 21);
	// Keeps the expected bytes, because `msg` is wiped below.
	const auto sent = msg;
	struct ibv_sge s = {uint64_t(uintptr_t(msg.data())), 100, 0};
	ASSERT_EQ(post(p.a, IBV_WR_RDMA_WRITE, {s}, dst.addr(10), dst.mr->rkey, 1, IBV_SEND_SIGNALED | IBV_SEND_INLINE),
		  0);
	// Overwritten straight after posting. If the card fetched the data later, zeros would arrive
	// and the comparison with `sent` would fail.
	std::fill(msg.begin(), msg.end(), 0);
	ASSERT_EQ(post_recv(p.b, {rx.sge(0, 512)}), 0);
	// 250 bytes stay below the 256 that QpCaps asks for by default.
	std::vector<uint8_t> msg2 = pattern(250, 40);
	struct ibv_sge s2 = {uint64_t(uintptr_t(msg2.data())), 250, 0};
	ASSERT_EQ(post(p.a, IBV_WR_SEND, {s2}, 0, 0, 2, IBV_SEND_SIGNALED | IBV_SEND_INLINE), 0);
	const auto sent2 = msg2;
	std::fill(msg2.begin(), msg2.end(), 0);

	// Both requests complete on the sender's CQ, but only the send uses the receive, so the peer's
	// CQ gets one entry.
	auto wc = poll_n(p.a_scq, 2);
	ASSERT_EQ(wc.size(), 2u);
	EXPECT_EQ(wc[0].status, IBV_WC_SUCCESS);
	EXPECT_EQ(wc[1].status, IBV_WC_SUCCESS);
	EXPECT_TRUE(std::equal(sent.begin(), sent.end(), dst.mem.begin() + 10));
	auto rwc = poll_n(p.b_rcq, 1);
	ASSERT_EQ(rwc.size(), 1u);
	EXPECT_EQ(rwc[0].byte_len, 250u);
	EXPECT_TRUE(std::equal(sent2.begin(), sent2.end(), rx.mem.begin()));
}

TEST_F(RcTest, InlineDataAboveTheQpsLimitIsRefused)
{
	QpCaps caps;
	caps.inline_data = 64;
	Pair p = pair(caps);
	Buf &dst = buf(4096);
	std::vector<uint8_t> msg(4096);
	struct ibv_qp_attr a = {};
	struct ibv_qp_init_attr ia = {};
	// The limit granted may be above the 64 asked for, so the test probes the edge of the real
	// one.
	ASSERT_EQ(ibv_query_qp(p.a, &a, IBV_QP_CAP, &ia), 0);
	ASSERT_GE(ia.cap.max_inline_data, 64u);
	// One byte above the limit is refused at posting with EINVAL; the same request shortened to
	// the limit then goes through.
	struct ibv_sge s = {uint64_t(uintptr_t(msg.data())), ia.cap.max_inline_data + 1, 0};
	EXPECT_EQ(post(p.a, IBV_WR_RDMA_WRITE, {s}, dst.addr(), dst.mr->rkey, 1, IBV_SEND_INLINE), EINVAL);
	s.length = ia.cap.max_inline_data;
	EXPECT_EQ(post(p.a, IBV_WR_RDMA_WRITE, {s}, dst.addr(), dst.mr->rkey, 1, IBV_SEND_INLINE | IBV_SEND_SIGNALED), 0);
	auto wc = poll_n(p.a_scq, 1);
	ASSERT_EQ(wc.size(), 1u);
	EXPECT_EQ(wc[0].status, IBV_WC_SUCCESS);
}

TEST_F(RcTest, CompletionsComeInPostingOrderAndUnsignalledRequestsGiveNone)
{
	Pair p = pair();
	Buf &src = buf(64 * 1024);
	Buf &dst = buf(64 * 1024);
	/* Large and small requests mixed: still completed in order. */
	for (uint64_t i = 0; i < 40; i++) {
		// Requests 0, 3, 6 and so on carry 16 KiB and the others 8 bytes, so a short one would
		// overtake a long one if order were not kept.
		const uint32_t len = (i % 3 == 0) ? 16384 : 8;
		// Requests 3, 7 up to 39 are unsignalled, 10 of the 40, which leaves 30 completions.
		const unsigned flags = (i % 4 == 3) ? 0 : IBV_SEND_SIGNALED;
		ASSERT_EQ(post(p.a, i % 2 ? IBV_WR_RDMA_READ : IBV_WR_RDMA_WRITE, {src.sge(0, len)}, dst.addr(),
			       dst.mr->rkey, i, flags),
			  0);
	}
	// All 40 requests fit the default send queue of 64, so none of the posts depends on polling in
	// between.
	auto wc = poll_n(p.a_scq, 30);
	ASSERT_EQ(wc.size(), 30u);
	std::vector<uint64_t> ids;
	for (const auto &w : wc) {
		EXPECT_EQ(w.status, IBV_WC_SUCCESS);
		ids.push_back(w.wr_id);
	}
	std::vector<uint64_t> want;
	for (uint64_t i = 0; i < 40; i++)
		if (i % 4 != 3)
			want.push_back(i);
	EXPECT_EQ(ids, want);
	// Request 39 is last and unsignalled, so it may still be running when the 30 are in. The extra
	// wait would catch a completion it should not give.
	EXPECT_TRUE(poll_n(p.a_scq, 1, 20).empty());
}

TEST_F(RcTest, ZeroLengthWriteCompletesWithoutAKey)
{
	Pair p = pair();
	// No entries, address 0 and key 0: with no bytes to move, there is nothing for a key to cover.
	ASSERT_EQ(post(p.a, IBV_WR_RDMA_WRITE, {}, 0, 0, 9), 0);
	auto wc = poll_n(p.a_scq, 1);
	ASSERT_EQ(wc.size(), 1u);
	EXPECT_EQ(wc[0].status, IBV_WC_SUCCESS);
	// A failed request would have moved the QP to the error state.
	EXPECT_EQ(qp_state(p.a), IBV_QPS_RTS);
}

TEST_F(RcTest, ASendWaitsForTheReceiveItNeeds)
{
	Pair p = pair();
	Buf &src = buf(64);
	Buf &rx = buf(64);
	std::fill(src.mem.begin(), src.mem.end(), 0x42);
	// verbs_connect asks for unlimited receiver-not-ready retries by default. With a finite count
	// this send would end in an error during the wait below.
	ASSERT_EQ(post(p.a, IBV_WR_SEND, {src.sge(0, 64)}, 0, 0, 1), 0);
	/* No receive yet: nothing completes (the card retries without end). */
	EXPECT_TRUE(poll_n(p.a_scq, 1, 100).empty());
	// Posting the receive is all it takes; the waiting send is not posted again.
	ASSERT_EQ(post_recv(p.b, {rx.sge(0, 64)}, 2), 0);
	auto wc = poll_n(p.a_scq, 1);
	ASSERT_EQ(wc.size(), 1u);
	EXPECT_EQ(wc[0].status, IBV_WC_SUCCESS);
	EXPECT_EQ(rx.mem, src.mem);
}

TEST_F(RcTest, OneCqServesBothQueuesOfBothQps)
{
	// Completions of different queues are told apart by wr_id and qp_num, so the two requests use
	// distinct ids, 100 and 200.
	struct ibv_cq *c = cq(64);
	struct ibv_qp *a = qp(c, c);
	struct ibv_qp *b = qp(c, c);
	ASSERT_EQ(verbs_connect(a, b->qp_num), 0);
	ASSERT_EQ(verbs_connect(b, a->qp_num), 0);
	Buf &src = buf(16);
	Buf &rx = buf(16);
	ASSERT_EQ(post_recv(b, {rx.sge(0, 16)}, 100), 0);
	ASSERT_EQ(post(a, IBV_WR_SEND, {src.sge(0, 16)}, 0, 0, 200), 0);
	auto wc = poll_n(c, 2);
	ASSERT_EQ(wc.size(), 2u);
	/* The responder's completion is written while the request runs, before its own. */
	EXPECT_EQ(wc[0].wr_id, 100u);
	EXPECT_EQ(wc[0].qp_num, b->qp_num);
	EXPECT_EQ(wc[1].wr_id, 200u);
	EXPECT_EQ(wc[1].qp_num, a->qp_num);
}

} // namespace
} // namespace qorsim_test
