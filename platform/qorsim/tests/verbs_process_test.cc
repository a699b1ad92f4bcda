// Memory of other processes: a QP in one process reads and writes memory
// that another process registered (the card reaches it with
// process_vm_readv/process_vm_writev); and the direct views, through which
// a process posts work and reads completions with plain loads and stores.
#include <sys/mman.h>
#include <sys/wait.h>
#include <unistd.h>

#include "qorsim/wqe.h"
#include "verbs_fixture.h"

namespace qorsim_test {
namespace {

using namespace qorsim::wqe;

// Crosses the pipe as raw bytes, which works because both ends are the same program after fork and
// share its layout.
struct Peer {
	uint32_t qpn;
	uint32_t rkey;
	uint64_t addr;
};

// A pipe may deliver fewer bytes than asked, hence the loop. End of file counts as failure, which
// is how one process notices that the other has exited.
bool read_all(int fd, void *p, size_t n)
{
	auto *b = static_cast<uint8_t *>(p);
	while (n) {
		ssize_t r = read(fd, b, n);
		if (r <= 0)
			return false;
		b += r;
		n -= size_t(r);
	}
	return true;
}

// One write is enough: the largest message is a 16-byte Peer, and a pipe takes writes that small
// whole.
bool write_all(int fd, const void *p, size_t n)
{
	return write(fd, p, n) == ssize_t(n);
}

class ProcessMemoryTest : public VerbsTest {};

// The child opens its own device context, registers its own memory and
// connects its QP to the parent's; the parent writes into the child's memory
// and reads from it.
TEST_F(ProcessMemoryTest, RdmaReachesTheMemoryOfTheRegisteringProcess)
{
	// Index 0 is the read end and index 1 the write end. Each direction has a pipe of its own, so
	// a process never reads back its own message.
	int to_child[2], to_parent[2];
	ASSERT_EQ(pipe(to_child), 0);
	ASSERT_EQ(pipe(to_parent), 0);
	struct ibv_cq *c = cq(64);
	struct ibv_qp *q = qp(c, c);
	Buf &local = buf(65536);

	pid_t pid = fork();
	ASSERT_GE(pid, 0);
	if (pid == 0) {
		/* The child: no gtest assertions, an exit code per step. */
		close(to_child[1]);
		// Each process closes the ends it does not use. If the child kept its copy of the write
		// end of `to_child`, its reads there would not see end of file after the parent exits.
		close(to_parent[0]);
		// The context is opened after the fork, so the card ties the registration below to the
		// child's process and not to the parent's.
		struct ibv_context *ctx = open_devx("qor5_0");
		struct ibv_pd *pd = ctx ? ibv_alloc_pd(ctx) : nullptr;
		if (!pd)
			_exit(2);
		// The parent builds the same pattern from length and seed, so the expected bytes never
		// have to cross the pipe.
		std::vector<uint8_t> mem = pattern(65536, 99);
		struct ibv_mr *mr = ibv_reg_mr(pd, mem.data(), mem.size(), kAccessAll);
		struct ibv_cq *cc = ibv_create_cq(ctx, 8, nullptr, nullptr, 0);
		struct ibv_qp_init_attr ia = {};
		ia.send_cq = ia.recv_cq = cc;
		ia.cap.max_send_wr = ia.cap.max_recv_wr = 4;
		ia.cap.max_send_sge = ia.cap.max_recv_sge = 1;
		ia.qp_type = IBV_QPT_RC;
		struct ibv_qp *cq_qp = cc ? ibv_create_qp(pd, &ia) : nullptr;
		// A failed CQ is caught here as well, since it leaves `cq_qp` null.
		if (!mr || !cq_qp)
			_exit(3);
		Peer me{cq_qp->qp_num, mr->rkey, uint64_t(uintptr_t(mem.data()))};
		Peer parent;
		// QP numbers have to be exchanged before either side can connect, because the change to
		// RTR names the remote QP.
		if (!write_all(to_parent[1], &me, sizeof(me)) || !read_all(to_child[0], &parent, sizeof(parent)))
			_exit(4);
		if (verbs_connect(cq_qp, parent.qpn))
			_exit(5);
		char go;
		// The first byte tells the parent that this QP can now answer requests. The wait for the
		// second keeps the process, its memory and its registration alive while the card works on
		// them.
		if (!write_all(to_parent[1], "c", 1) || !read_all(to_child[0], &go, 1))
			_exit(6);
		/* The parent wrote bytes 0-4095 with its pattern. */
		const auto want = pattern(4096, 7);
		// The child made no verbs call for this data: the bytes were put into its memory from
		// outside while it waited in read.
		if (!std::equal(want.begin(), want.end(), mem.begin()))
			_exit(7);
		_exit(0);
	}
	close(to_child[0]);
	// With the parent's copy of the write end closed, a child that exits early ends the reads
	// below with a failed assertion instead of a hang.
	close(to_parent[1]);
	Peer child;
	ASSERT_TRUE(read_all(to_parent[0], &child, sizeof(child)));
	// Key and address stay 0 because the child never accesses the parent's memory; it needs the QP
	// number alone.
	Peer me{q->qp_num, 0, 0};
	ASSERT_TRUE(write_all(to_child[1], &me, sizeof(me)));
	ASSERT_EQ(verbs_connect(q, child.qpn), 0);
	char ready;
	// Posting before the child has connected would send requests to a QP that cannot answer yet.
	ASSERT_TRUE(read_all(to_parent[0], &ready, 1));

	/* Read the child's pattern, then write ours over its first 4 KiB. */
	ASSERT_EQ(post(q, IBV_WR_RDMA_READ, {local.sge(0, 65536)}, child.addr, child.rkey, 1), 0);
	// The read must finish before `local` is refilled, since the same buffer is the target of the
	// read and then the source of the write.
	auto wc = poll_n(c, 1);
	ASSERT_EQ(wc.size(), 1u);
	ASSERT_EQ(wc[0].status, IBV_WC_SUCCESS);
	EXPECT_EQ(local.mem, pattern(65536, 99));
	const auto mine = pattern(4096, 7);
	std::copy(mine.begin(), mine.end(), local.mem.begin());
	ASSERT_EQ(post(q, IBV_WR_RDMA_WRITE, {local.sge(0, 4096)}, child.addr, child.rkey, 2), 0);
	wc = poll_n(c, 1);
	ASSERT_EQ(wc.size(), 1u);
	ASSERT_EQ(wc[0].status, IBV_WC_SUCCESS);

	// Sent only once the write has completed, so the child compares its memory after the data has
	// arrived.
	ASSERT_TRUE(write_all(to_child[1], "g", 1));
	int status = 0;
	ASSERT_EQ(waitpid(pid, &status, 0), pid);
	EXPECT_TRUE(WIFEXITED(status));
	// The code names the step that failed: 2 for context or PD, 3 for the other objects, 4 for the
	// exchange, 5 for connecting, 6 for the hand-over, 7 for wrong bytes.
	EXPECT_EQ(WEXITSTATUS(status), 0);
	close(to_child[1]);
	close(to_parent[0]);
}

TEST_F(ProcessMemoryTest, MemoryThatWentAwayFailsTheRequest)
{
	Pair p = pair();
	Buf &src = buf(8192);
	/* A registration over pages the process then unmaps. */
	void *m = mmap(nullptr, 8192, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
	ASSERT_NE(m, MAP_FAILED);
	// Touching the pages makes them real memory before they are registered.
	memset(m, 0, 8192);
	// Registered directly and not with buf(), whose vector owns its memory and could not be
	// unmapped under the registration.
	struct ibv_mr *mr = ibv_reg_mr(pd_, m, 8192, kAccessAll);
	ASSERT_NE(mr, nullptr);
	ASSERT_EQ(munmap(m, 8192), 0);
	// The key still names a live registration and the source buffer is intact, so the target pages
	// are the one thing that can fail. Posting succeeds, and the error arrives with the
	// completion.
	ASSERT_EQ(post(p.a, IBV_WR_RDMA_WRITE, {src.sge(0, 4096)}, uint64_t(uintptr_t(m)), mr->rkey, 1), 0);
	auto wc = poll_n(p.a_scq, 1);
	ASSERT_EQ(wc.size(), 1u);
	EXPECT_EQ(wc[0].status, IBV_WC_REM_ACCESS_ERR);
	// The registration can still be ended after its pages are gone, and must be before TearDown
	// frees the PD.
	EXPECT_EQ(ibv_dereg_mr(mr), 0);
}

class LimitsTest : public VerbsTest {};

TEST_F(LimitsTest, CqAndQpSizesBeyondTheCardAreRefused)
{
	// Cleared first, so that EINVAL below must come from this call and not from an earlier one.
	errno = 0;
	EXPECT_EQ(ibv_create_cq(ctx_, 0, nullptr, nullptr, 0), nullptr);
	EXPECT_EQ(errno, EINVAL);
	// 65536 is one more than the 65535 accepted below.
	EXPECT_EQ(ibv_create_cq(ctx_, 1 << 16, nullptr, nullptr, 0), nullptr);
	EXPECT_EQ(ibv_create_cq(ctx_, 8, nullptr, nullptr, 8), nullptr); /* 8 completion vectors */
	struct ibv_cq *c = cq(65535);
	ASSERT_NE(c, nullptr);
	EXPECT_EQ(c->cqe, 65535);

	// The members stand in the order of ibv_qp_cap, which the brace initialisation in the loop
	// relies on.
	struct Case {
		uint32_t send_wr, recv_wr, send_sge, recv_sge, inline_data;
	};
	// The first five rows each make one value too large: 16385 sends, 32769 receives, 33 send
	// entries, 33 receive entries, 1025 inline bytes. The last stays below all of those and is
	// refused for its combination, 16384 sends with 32 entries each.
	for (const Case &k : {Case{16385, 4, 1, 1, 0}, Case{4, 32769, 1, 1, 0}, Case{4, 4, 33, 1, 0},
			      Case{4, 4, 1, 33, 0}, Case{4, 4, 1, 1, 1025}, Case{16384, 4, 32, 1, 0}}) {
		struct ibv_qp_init_attr ia = {};
		ia.send_cq = ia.recv_cq = c;
		ia.cap = {k.send_wr, k.recv_wr, k.send_sge, k.recv_sge, k.inline_data};
		ia.qp_type = IBV_QPT_RC;
		errno = 0;
		EXPECT_EQ(ibv_create_qp(pd_, &ia), nullptr) << k.send_wr << " " << k.recv_wr << " " << k.send_sge;
		EXPECT_EQ(errno, EINVAL);
	}
	struct ibv_qp_init_attr ia = {};
	ia.send_cq = ia.recv_cq = c;
	// Small sizes, so that the QP type alone causes the refusal. It has an error of its own,
	// EOPNOTSUPP and not EINVAL.
	ia.cap = {16, 16, 1, 1, 0};
	ia.qp_type = IBV_QPT_UD;
	errno = 0;
	EXPECT_EQ(ibv_create_qp(pd_, &ia), nullptr);
	EXPECT_EQ(errno, EOPNOTSUPP);
}

TEST_F(LimitsTest, AFullQueueRefusesMoreWork)
{
	QpCaps caps;
	caps.send_wr = 4;
	caps.recv_wr = 4;
	caps.send_sge = 1;
	caps.recv_sge = 1;
	caps.inline_data = 0;
	// Both queues of both QPs complete here, so one poll_n call can free send and receive slots
	// together.
	struct ibv_cq *c = cq(64);
	struct ibv_qp *a = qp(c, c, caps);
	struct ibv_qp *b = qp(c, c, caps);
	ASSERT_EQ(verbs_connect(a, b->qp_num), 0);
	ASSERT_EQ(verbs_connect(b, a->qp_num), 0);
	Buf &m = buf(64);
	struct ibv_qp_attr at = {};
	struct ibv_qp_init_attr ia = {};
	ASSERT_EQ(ibv_query_qp(a, &at, IBV_QP_CAP, &ia), 0);
	// The card may grant more than the 4 asked for. Filling only 4 slots could then leave room,
	// and the refusal below would not come.
	const uint32_t depth = ia.cap.max_send_wr;
	ASSERT_GE(depth, 4u);
	/* Sends with no receive posted stay outstanding until completed and polled. */
	for (uint32_t i = 0; i < depth; i++)
		ASSERT_EQ(post(a, IBV_WR_SEND, {m.sge(0, 8)}, 0, 0, i), 0) << i;
	EXPECT_EQ(post(a, IBV_WR_SEND, {m.sge(0, 8)}, 0, 0, 99), ENOMEM);
	// The first receives posted let the waiting sends run. A receive that a send has used still
	// holds its slot until its completion is polled, so the queue fills after max_recv_wr posts
	// whatever the timing.
	for (uint32_t i = 0; i < ia.cap.max_recv_wr; i++)
		ASSERT_EQ(post_recv(b, {m.sge(0, 64)}, i), 0);
	EXPECT_EQ(post_recv(b, {m.sge(0, 64)}), ENOMEM);
	/* Too many scatter entries. */
	EXPECT_EQ(post_recv(a, {m.sge(0, 8), m.sge(8, 8), m.sge(16, 8), m.sge(24, 8), m.sge(32, 8)}), EINVAL);
	/* Once completed and polled, the slots are free again. */
	ASSERT_EQ(poll_n(c, 2 * depth).size(), 2 * depth);
	// The poll above collected one send and one receive completion per message, 2 * depth in all.
	// This last send only proves that a slot is free; its completion is not awaited.
	EXPECT_EQ(post(a, IBV_WR_SEND, {m.sge(0, 8)}, 0, 0, 99), 0);
}

TEST_F(LimitsTest, ACqInUseIsNotDestroyed)
{
	struct ibv_cq *c = cq(8);
	struct ibv_qp *q = qp(c, c);
	// The QP still refers to the CQ. The refusal leaves the CQ intact, so the same call succeeds
	// once the QP is gone.
	EXPECT_EQ(ibv_destroy_cq(c), EBUSY);
	EXPECT_EQ(ibv_destroy_qp(q), 0);
	// Taken off the list because TearDown would otherwise destroy it again.
	forget(q);
	EXPECT_EQ(ibv_destroy_cq(c), 0);
	forget(c);
}

TEST_F(LimitsTest, AVerbsCqThatOverrunsIsInError)
{
	struct ibv_cq *c = cq(1); /* 2 entries */
	// Takes the completions of the other three queues, so the small CQ counts nothing but the
	// sends of `a`.
	struct ibv_cq *big = cq(64);
	struct ibv_qp *a = qp(c, big);
	struct ibv_qp *b = qp(big, big);
	ASSERT_EQ(verbs_connect(a, b->qp_num), 0);
	ASSERT_EQ(verbs_connect(b, a->qp_num), 0);
	/* The CQ's doorbell record shows the overrun once the third write ran. */
	struct qor5dv_cq cv = {};
	// The view fills `cv` with pointers into the CQ's own memory, so later changes by the card are
	// visible through it without another call.
	struct qor5dv_obj obj = {};
	obj.cq.in = c;
	obj.cq.out = &cv;
	ASSERT_EQ(qor5dv_init_obj(&obj, QOR5DV_OBJ_CQ), 0);
	// Zero-length writes need no buffer or key, and post() signals them by default. With nothing
	// polled, the first two fill the CQ and the third finds no room.
	for (int i = 0; i < 3; i++)
		ASSERT_EQ(post(a, IBV_WR_RDMA_WRITE, {}, 0, 0, i), 0);
	const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
	// Waiting on the status word and not on the CQ matters: polling would free entries and the
	// overrun might never happen. kDbrCqStatus is a byte offset, divided by 4 to index 32-bit
	// words.
	while (!(cv.dbrec[qorsim::wqe::kDbrCqStatus / 4] & qorsim::wqe::kCqStatusOverrun) &&
	       std::chrono::steady_clock::now() < deadline)
		std::this_thread::sleep_for(std::chrono::milliseconds(1));
	struct ibv_wc wc[4];
	// The two completions written before the overrun are still delivered; only the next poll
	// reports the error.
	EXPECT_EQ(ibv_poll_cq(c, 4, wc), 2);
	EXPECT_EQ(ibv_poll_cq(c, 4, wc), -EOVERFLOW);
}

// Work posted with plain stores through the direct views, completions read
// from the CQ ring: the format of qorsim/wqe.h, as a direct-access user writes it.
class DirectViewTest : public VerbsTest {};

TEST_F(DirectViewTest, AWqeWrittenThroughTheViewRunsAndCompletesInTheRing)
{
	QpCaps caps;
	caps.send_sge = 1;
	caps.recv_sge = 1;
	caps.inline_data = 64;
	caps.sig_all = true;
	Pair p = pair(caps);
	struct qor5dv_qp qv = {};
	struct qor5dv_cq cv = {};
	struct qor5dv_obj obj = {};
	obj.qp.in = p.a;
	obj.qp.out = &qv;
	obj.cq.in = p.a_scq;
	obj.cq.out = &cv;
	// One call fills both views, selected by the two flags.
	ASSERT_EQ(qor5dv_init_obj(&obj, QOR5DV_OBJ_QP | QOR5DV_OBJ_CQ), 0);
	EXPECT_EQ(qv.sq.stride, 64u);
	EXPECT_EQ(qv.rq.stride, 16u);
	EXPECT_GE(qv.sq.wqe_cnt, 64u);
	EXPECT_NE(qv.bf.reg, nullptr);
	EXPECT_EQ(qv.bf.size, 0u);
	EXPECT_EQ(cv.cqe_size, 64u);
	// The ring has one entry more than the `cqe` that verbs report.
	EXPECT_EQ(cv.cqe_cnt, uint32_t(p.a_scq->cqe) + 1);

	Buf &src = buf(64, kAccessAll, 0x6d);
	Buf &dst = buf(64);
	/* An RDMA write of 64 bytes and a read of 16 that asks its data in the CQE. */
	uint8_t *w = static_cast<uint8_t *>(qv.sq.buf);
	// Clears two WQEs of 64 bytes, so every field not set below is zero.
	memset(w, 0, 128);
	// The WQE's index sits above the opcode byte: 0 here and 1 in the second WQE. The completion
	// returns it as its counter.
	put_be32(w, 0u << 8 | kOpRdmaWrite);
	// The low byte is the WQE's length in units of 16 bytes: control at 0, remote address at 16
	// and data at 32 make 3.
	put_be32(w + 4, p.a->qp_num << 8 | 3);
	// Asks for a completion. A WQE written by hand passes no library code that could add the flag
	// for a signal-all QP.
	w[11] = kCtrlCqUpdate;
	put_be64(w + 16, dst.addr());
	put_be32(w + 24, dst.mr->rkey);
	put_be32(w + 32, 64);
	put_be32(w + 36, src.mr->lkey);
	put_be64(w + 40, src.addr());
	// One stride further on, the next slot of the send ring.
	uint8_t *r = w + 64;
	put_be32(r, 1u << 8 | kOpRdmaRead);
	put_be32(r + 4, p.a->qp_num << 8 | 3);
	r[11] = kCtrlCqUpdate;
	put_be64(r + 16, src.addr());
	put_be32(r + 24, src.mr->rkey);
	put_be32(r + 32, 16);
	put_be32(r + 36, 0); /* no buffer: the data comes in the CQE */
	put_be64(r + 40, 0);
	uint8_t db[4];
	put_be32(db, 2);
	// The counter must be in memory in big-endian order but written in a single store, so its
	// bytes are built first and then copied into an integer.
	uint32_t v;
	memcpy(&v, db, 4);
	// The value counts the WQEs posted so far, 2. Release order makes the WQE bytes visible before
	// the counter; otherwise the card could read a half-written request. Word 1 counts sends and
	// word 0 receives.
	__atomic_store_n(&qv.dbrec[1], v, __ATOMIC_RELEASE); /* no kick: the card polls */

	/* Two CQEs, owner 0 on the first pass. */
	const uint8_t *cqes = static_cast<const uint8_t *>(cv.buf);
	// 0xf1 is what the slot holds until the card writes it. Waiting for the second entry covers
	// the first, as completions come in order, and the acquire load keeps later reads of the entry
	// behind this check. It gives up after about 5 s.
	for (int i = 0; i < 5000 && __atomic_load_n(cqes + 64 + kCqeOpOwn, __ATOMIC_ACQUIRE) == 0xf1; i++)
		std::this_thread::sleep_for(std::chrono::milliseconds(1));
	const uint8_t *c0 = cqes, *c1 = cqes + 64;
	// The high four bits hold the completion's opcode and the lowest the owner, which is 0 here.
	EXPECT_EQ(c0[kCqeOpOwn], kCqeReq << 4);
	EXPECT_EQ(be16(c0 + kCqeWqeCounter), 0u);
	// Opcode in the top byte, QP number in the lower 24 bits.
	EXPECT_EQ(be32(c0 + kCqeOpQpn), uint32_t(kOpRdmaWrite) << 24 | p.a->qp_num);
	EXPECT_EQ(c1[kCqeOpOwn], kCqeReq << 4 | kInline32);
	EXPECT_EQ(be16(c1 + kCqeWqeCounter), 1u);
	EXPECT_EQ(be32(c1 + kCqeByteCount), 16u);
	// With kInline32 set, the data read lies at the start of the completion entry itself.
	EXPECT_TRUE(std::equal(src.mem.begin(), src.mem.begin() + 16, c1));
	EXPECT_EQ(dst.mem, src.mem);
}

TEST_F(DirectViewTest, ReceivesPostedThroughTheViewTakeSends)
{
	QpCaps caps;
	caps.send_sge = 1;
	caps.recv_sge = 1;
	Pair p = pair(caps);
	struct qor5dv_qp qv = {};
	struct qor5dv_obj obj = {};
	// The responder's QP this time, since its receive ring is the one filled by hand.
	obj.qp.in = p.b;
	obj.qp.out = &qv;
	ASSERT_EQ(qor5dv_init_obj(&obj, QOR5DV_OBJ_QP), 0);
	Buf &rx = buf(4 * 32);
	/* Every ring entry points at its own buffer; the counter hands two over. */
	uint8_t *e = static_cast<uint8_t *>(qv.rq.buf);
	// A 16-byte entry is length, key and address. Entry 0 points at bytes 0-31 of `rx` and entry 1
	// at bytes 32-63.
	for (uint32_t i = 0; i < 2; i++) {
		put_be32(e + i * 16, 32);
		put_be32(e + i * 16 + 4, rx.mr->lkey);
		put_be64(e + i * 16 + 8, rx.addr(i * 32));
	}
	uint8_t db[4];
	put_be32(db, 2);
	uint32_t v;
	memcpy(&v, db, 4);
	// Release order again, so the card sees complete entries before the count that hands them
	// over.
	__atomic_store_n(&qv.dbrec[0], v, __ATOMIC_RELEASE);

	std::vector<uint8_t> msg = pattern(20, 4);
	// The key is 0 because inline data is copied out of the buffer when posted and needs no
	// registration.
	struct ibv_sge s = {uint64_t(uintptr_t(msg.data())), 20, 0};
	ASSERT_EQ(post(p.a, IBV_WR_SEND, {s}, 0, 0, 1, IBV_SEND_INLINE | IBV_SEND_SIGNALED), 0);
	ASSERT_EQ(post(p.a, IBV_WR_SEND, {s}, 0, 0, 2, IBV_SEND_INLINE | IBV_SEND_SIGNALED), 0);
	auto wc = poll_n(p.a_scq, 2);
	ASSERT_EQ(wc.size(), 2u);
	EXPECT_EQ(wc[1].status, IBV_WC_SUCCESS);
	EXPECT_TRUE(std::equal(msg.begin(), msg.end(), rx.mem.begin()));
	// A message uses up a whole receive, so the second 20-byte message starts at 32 and not at 20.
	EXPECT_TRUE(std::equal(msg.begin(), msg.end(), rx.mem.begin() + 32));
}

} // namespace
} // namespace qorsim_test

namespace qorsim_test {
namespace {

// Inherits the constructors of VerbsTest, which lets a derived fixture pass a configuration of its
// own.
class PortTest : public VerbsTest {
protected:
	using VerbsTest::VerbsTest;
};

TEST_F(PortTest, OneEthernetPortNumberedOne)
{
	struct ibv_port_attr a;
	ASSERT_EQ(ibv_query_port(ctx_, 1, &a), 0);
	EXPECT_EQ(a.state, IBV_PORT_ACTIVE);
	EXPECT_EQ(a.link_layer, IBV_LINK_LAYER_ETHERNET);
	EXPECT_EQ(a.max_mtu, IBV_MTU_4096);
	EXPECT_EQ(a.flags, 0u);
	// Ports count from 1, so both 0 and 2 are out of range.
	EXPECT_EQ(ibv_query_port(ctx_, 2, &a), EINVAL);
	EXPECT_EQ(ibv_query_port(ctx_, 0, &a), EINVAL);
	uint32_t eqn = 0;
	EXPECT_EQ(qor5dv_devx_query_eqn(ctx_, 7, &eqn), 0);
	// Vectors run from 0 to 7. This call returns a negative errno, whereas the verbs calls above
	// return a positive one.
	EXPECT_EQ(qor5dv_devx_query_eqn(ctx_, 8, &eqn), -EINVAL);
}

class InfinibandPortTest : public PortTest {
protected:
	// The configuration has to go through the constructor, because it must be known before SetUp
	// runs.
	InfinibandPortTest()
		: PortTest(zarnik_test::qorsim_config(
			  R"({"devices": [{"name": "qor5_0", "port": 0, "vhca_id": 0, "link_layer": "infiniband", "grh_required": true}]})"))
	{
	}
};

TEST_F(InfinibandPortTest, TheConfigurationChoosesTheLinkLayer)
{
	struct ibv_port_attr a;
	ASSERT_EQ(ibv_query_port(ctx_, 1, &a), 0);
	EXPECT_EQ(a.link_layer, IBV_LINK_LAYER_INFINIBAND);
	// Under the default configuration PortTest expects flags of 0, so this bit comes from
	// grh_required.
	EXPECT_EQ(a.flags & IBV_QPF_GRH_REQUIRED, unsigned(IBV_QPF_GRH_REQUIRED));
}

} // namespace
} // namespace qorsim_test
