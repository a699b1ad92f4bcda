// The verbs DMA engine and DMA-queue creation on a simulated card of each
// test's own: what the library asks the card for (the verbs recorder keeps
// the creations, the firmware recorder the state changes), the work requests
// as the card reads them from the rings, completions and callbacks, the
// short-read pool, receiving, arming, and the QP handshake of both queue
// forms. Refusals come from the card's configuration and fault rules.
#include <gtest/gtest.h>

#include <poll.h>

#include <chrono>
#include <cstring>
#include <functional>
#include <memory>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include <infiniband/verbs.h>
#include <qor5/qor5dv.h>

#include "dma_q_sim.h"
#include "plix/plix_dma_q.h"
#include "qorsim/wqe.h"
#include "zarnik_test/emu_card.h"
#include "zarnik_test/fw_recorder.h"
#include "zarnik_test/stub.h"
#include "zarnik_test/syslog_capture.h"
#include "zarnik_test/verbs_recorder.h"

// The driver refusing an arm request: what the card cannot show. Put into the
// context's operation slot by the test that needs it.
ZARNIK_DEFINE_STUB(refused_req_notify_cq, int, (ibv_cq *, int), EINVAL)

namespace {

using namespace zarnik_test;
using plix_test::LocalBuf;
using qorsim::wqe::be32;

// The OP_ values are command opcodes: they go into the first argument of inject_fault to pick the
// command a fault rule refuses, and into fw_find to pick recorded commands.
constexpr uint16_t OP_CREATE_CQ = 0x400;
constexpr uint16_t OP_CREATE_QP = 0x500;
constexpr uint16_t OP_CREATE_MKEY = 0x200;
constexpr uint16_t OP_QUERY_HCA_CAP = 0x100;
constexpr uint16_t OP_QUERY_NIC_VPORT_CONTEXT = 0x754;
// Passed to inject_fault in the place of a command opcode, but it refuses no command: the card
// behaves as if a CQ were full when it writes a completion.
constexpr uint16_t FAULT_CQ_OVERRUN = 0xf001;

// The sample card's devices with the manager's port on InfiniBand.
std::string ib_devices(bool grh_required)
{
	// The JSON is cut in two around grh_required because that value must be a bare true or false.
	// Only qor5_0 is given a link layer; the other two entries leave theirs to the card's default.
	return std::string(R"({"devices": [
		{"name": "qor5_0", "port": 0, "vhca_id": 0, "vport_mtu": 1522, "pci": "0000:03:00.0",
		 "link_layer": "infiniband", "grh_required": )") +
	       (grh_required ? "true" : "false") + R"(},
		{"name": "qor5_1", "port": 1, "vhca_id": 1, "vport_mtu": 1522, "pci": "0000:03:00.1"},
		{"name": "qor5_bond_0", "bond": true, "vhca_id": 2, "vport_mtu": 1522, "pci": "0000:03:00.0"}]})";
}
const char *kNoForceLoopback = R"({"capabilities": {"general": {"fl_rc_qp_when_roce_disabled": 0}}})";

// Joins two big-endian words, the high one first: bytes 00 00 00 01 00 00 00 02 give 0x100000002.
// The widening cast has to come before the shift, since shifting a 32-bit value by 32 is
// undefined.
uint64_t be64(const uint8_t *p)
{
	return uint64_t(be32(p)) << 32 | be32(p + 4);
}

// A send WQE as the card reads it from the ring.
struct Wqe {
	uint8_t opcode = 0;
	uint8_t flags = 0;
	// Length of the whole WQE in 16-byte units; send_wqes uses it to find where the next WQE
	// starts.
	uint8_t ds = 0;
	uint64_t raddr = 0;
	uint32_t rkey = 0;
	// Selects which fields below are filled: inline WQEs set data and leave key and addr at 0, the
	// others set key and addr and leave data empty.
	bool inl = false;
	uint32_t bc = 0; // data or inline byte count
	uint32_t key = 0;
	uint64_t addr = 0;
	std::string data; // inline data
};

// The first `n` WQEs of a QP's send ring (posted from the ring's start).
std::vector<Wqe> send_wqes(const plix_hw_qp &hw, size_t n)
{
	std::vector<Wqe> out;
	// Counts 64-byte ring blocks, not WQEs, because one WQE may take several blocks. The walk
	// stops at the end of the ring and does not wrap, so it suits only a queue that has not yet
	// gone once round its ring.
	uint32_t bb = 0;
	for (size_t i = 0; i < n && bb < hw.sq.wqe_cnt; i++) {
		const auto *w = reinterpret_cast<const uint8_t *>(static_cast<uintptr_t>(hw.sq.addr)) + bb * 64;
		Wqe q;
		// The opcode is the low byte of the first big-endian word; the cast drops the upper 24
		// bits. The length in the second word is taken the same way.
		q.opcode = uint8_t(be32(w));
		q.ds = uint8_t(be32(w + 4));
		q.flags = w[11];
		const uint8_t *seg = w + 16;
		// RDMA reads and writes carry a 16-byte remote address segment between the control segment
		// and the data. Their data therefore starts at byte 32, while that of a send starts at
		// byte 16.
		if (q.opcode == qorsim::wqe::kOpRdmaWrite || q.opcode == qorsim::wqe::kOpRdmaRead) {
			q.raddr = be64(seg);
			q.rkey = be32(seg + 8);
			seg += 16;
		}
		const uint32_t head = be32(seg);
		// The first word of the data segment holds the inline flag together with the byte count,
		// so the flag is masked off to get the length. Inline bytes follow directly at offset 4,
		// where a pointer segment has its key.
		q.inl = head & qorsim::wqe::kInlineFlag;
		q.bc = head & ~qorsim::wqe::kInlineFlag;
		if (q.inl) {
			q.data.assign(reinterpret_cast<const char *>(seg + 4), q.bc);
		} else {
			q.key = be32(seg + 4);
			q.addr = be64(seg + 8);
		}
		out.push_back(q);
		// Rounds the WQE up to whole 64-byte blocks. A write with one data pointer has ds 3, and
		// (48 + 63) / 64 = 1 block; 64 inline bytes on a write need 16 + 16 + 4 + 64 = 100 bytes,
		// so ds 7, and (112 + 63) / 64 = 2 blocks.
		bb += (q.ds * 16u + 63) / 64;
	}
	return out;
}

// A receive entry's first data segment.
struct RecvSeg {
	uint32_t bc, key;
	uint64_t addr;
};
RecvSeg recv_entry(const plix_hw_qp &hw, uint32_t i)
{
	// The index may run past the ring: the mask wraps it, which works because the ring size is a
	// power of two. In a ring of 4 entries, entry 5 is at slot 1, byte 16.
	const auto *e = reinterpret_cast<const uint8_t *>(static_cast<uintptr_t>(hw.rq.addr)) +
			16 * (i & (hw.rq.wqe_cnt - 1));
	return {be32(e), be32(e + 4), be64(e + 8)};
}

// The receive (0) or send (1) counter of a QP's doorbell record.
uint32_t dbr_counter(const plix_hw_qp &hw, int word)
{
	// The counters are big-endian and keep running rather than wrapping at the ring size: after
	// four posted receives and two reposted ones, word 0 reads 6. The send counter advances by
	// ring blocks.
	return be32(reinterpret_cast<const uint8_t *>(static_cast<uintptr_t>(hw.dbr_addr)) + 4 * word);
}

// A verbs CQ's ring as the card writes it.
qor5dv_cq cq_view(ibv_cq *cq)
{
	// The view holds pointers into the live ring and doorbell record, so it follows what the card
	// writes later, but it must not be used after the CQ is destroyed.
	qor5dv_cq dv = {};
	qor5dv_obj obj = {};
	obj.cq.in = cq;
	obj.cq.out = &dv;
	EXPECT_EQ(qor5dv_init_obj(&obj, QOR5DV_OBJ_CQ), 0);
	return dv;
}
uint8_t *cqe(const qor5dv_cq &dv, uint32_t i)
{
	// With 128-byte entries the completion itself sits in the second half, hence the extra 64. For
	// example, entry 5 of a four-entry ring with 64-byte entries is at byte 64.
	return static_cast<uint8_t *>(dv.buf) + uint64_t(i % dv.cqe_cnt) * dv.cqe_size + (dv.cqe_size == 128 ? 64 : 0);
}
// Waits (at most 10 s) until the card wrote CQE `i` of the first pass.
bool cqe_written(const qor5dv_cq &dv, uint32_t i)
{
	const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(10);
	// Byte 63 carries the completion's opcode in its upper four bits, and these read invalid until
	// the card fills the entry. The acquire load makes the entry's other bytes readable once this
	// one has changed. On later passes the slot still holds an old valid opcode, so the check
	// works for the first pass only.
	while ((__atomic_load_n(cqe(dv, i) + 63, __ATOMIC_ACQUIRE) >> 4) == qorsim::wqe::kCqeInvalid) {
		if (std::chrono::steady_clock::now() > end)
			return false;
		std::this_thread::sleep_for(std::chrono::microseconds(50));
	}
	return true;
}

struct Rx {
	std::string data;
	uint32_t imm;
	// Kept for comparing addresses. The contents are copied into data during the callback, because
	// the buffer goes back to the card afterwards.
	const void *buf;
};

struct Counted {
	// Must stay the first member: counted_cb receives a pointer to comp and casts it to the
	// enclosing Counted.
	plix_dma_completion comp;
	int calls = 0;
	// Starts at -1 so that a callback that did not run cannot be taken for one that reported
	// success (0).
	int status = -1;
	std::vector<int> *order = nullptr;
	int tag = 0;
};

// Records the call and its status and, when several completions share an order vector, appends the
// tag, so the vector shows the order in which the callbacks ran.
void counted_cb(plix_dma_completion *c, int status)
{
	auto *k = reinterpret_cast<Counted *>(c);
	k->calls++;
	k->status = status;
	if (k->order)
		k->order->push_back(k->tag);
}

// The count is the number of requests that will share this completion. Tests hand the address of
// comp to the queue, so the object has to stay in place until the last of those requests has
// completed.
Counted counted(int count, std::vector<int> *order = nullptr, int tag = 0)
{
	Counted c;
	c.comp.func = counted_cb;
	c.comp.count = count;
	c.order = order;
	c.tag = tag;
	return c;
}

// Fixture for one card and one queue at a time. start() brings up a card and notes how many verbs
// objects exist; endpoint() or full() then stores the queue in q_ along with the function that
// destroys it. stop() tears both down and compares the object counts, so each test that ends here
// is also a leak check.
class VerbsDmaQ : public testing::Test {
protected:
	void SetUp() override { ASSERT_TRUE(start()); }
	void TearDown() override
	{
		// The two hooks are removed here as well as in the tests, since an ASSERT that fails
		// midway returns before a test's own reset and would leave the hook set for the next test.
		stop();
		verbs_edit_query_port(nullptr);
		verbs_edit_init_obj(nullptr);
	}

	// A card of the test's own with the sample configuration patched.
	bool start(const std::vector<std::string> &patches = {})
	{
		// Lets a test call start() again with other patches: the previous queue and card go first,
		// with their own leak check.
		stop();
		card_ = std::make_unique<EmuCard>(qorsim_config(patches));
		if (!card_->start()) {
			ADD_FAILURE() << card_->error();
			return false;
		}
		pd_ = ibv_alloc_pd(card_->sctx()->context);
		EXPECT_NE(pd_, nullptr);
		// The order matters: the baseline is read once the PD exists and before a queue does, and
		// the recorders are cleared last, so they hold only what the test itself causes.
		live_ = verbs_live();
		verbs_clear();
		fw_clear();
		syslog_clear();
		rx_.clear();
		return pd_ != nullptr;
	}
	// Destroys the queue and stops the card: nothing the library made is left.
	void stop()
	{
		// The queue has to go before the counts are compared and before the PD is freed, because a
		// PD cannot be released while QPs or memory regions still belong to it.
		if (q_)
			destroy(q_);
		q_ = nullptr;
		if (!card_)
			return;
		const VerbsLive now = verbs_live();
		EXPECT_EQ(now.qps, live_.qps);
		EXPECT_EQ(now.cqs, live_.cqs);
		EXPECT_EQ(now.mrs, live_.mrs);
		// The PD is null when the card did not start or the allocation failed.
		if (pd_)
			ibv_dealloc_pd(pd_);
		pd_ = nullptr;
		card_.reset();
	}

	// Ignores the queue and writes to the static rx_, so it does not depend on uctx, which the
	// attributes still set for a test to check.
	static void on_rx(plix_dma_q *, const void *data, uint32_t len, uint32_t imm)
	{
		rx_.push_back({std::string(static_cast<const char *>(data), len), imm, data});
	}

	// With the default rx of 2 the library posts 2 x 2 = 4 buffers of 128 bytes, one block of 512
	// bytes. The 64-byte send element size is also the limit for inline data.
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
	// An endpoint in RESET: its QP takes no requests yet.
	plix_dma_q *endpoint(uint32_t tx = 8)
	{
		// Overwrites q_ without destroying what it held, as full() does, so a test that makes
		// several queues destroys each before the next. A null result is fine: stop() then skips
		// the destroy call.
		plix_dma_q_create_attr a = attr(tx);
		q_ = plix_dma_ep_create(pd_, &a);
		destroy = plix_dma_ep_destroy;
		return q_;
	}
	// An endpoint joined to its own QP, its receive buffers posted.
	plix_dma_q *looped_endpoint(uint32_t tx = 8)
	{
		if (!endpoint(tx))
			return nullptr;
		// Naming its own QP number makes whatever the endpoint sends arrive in its own receive
		// queue. Connecting posts no receive buffers, so that takes a second call.
		EXPECT_EQ(plix_dma_ep_connect_remote_qpn(q_, int(plix_qp_get_qpnum(q_->sw_qp.qp))), 0);
		EXPECT_EQ(plix_dma_q_post_recv(q_), 0);
		return q_;
	}
	plix_dma_q *full(uint32_t tx = 8, uint32_t rx = 2, ibv_comp_channel *channel = nullptr)
	{
		plix_dma_q_create_attr a = attr(tx, rx);
		a.comp_channel = channel;
		q_ = plix_dma_q_create(pd_, &a);
		destroy = plix_dma_q_destroy;
		return q_;
	}
	ibv_qp *sw_qp() { return q_->sw_qp.qp->verbs_qp; }
	const plix_hw_qp &sw_hw() { return q_->sw_qp.dv_qp.hw_qp; }
	// Picks the QP state changes from the records kept since the last fw_clear(), in call order,
	// so an index in the result is a step of the handshake.
	std::vector<FwRecord> qp_modifies()
	{
		std::vector<FwRecord> out;
		for (const FwRecord &r : fw_records())
			if (r.call == FwCall::QpModify)
				out.push_back(r);
		return out;
	}

	// Progresses the queue until `done` holds; false after 10 s.
	bool progress_until(const std::function<bool()> &done, int *total = nullptr)
	{
		const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(10);
		// The condition is checked before each progress call, so one that already holds triggers
		// no progress at all. Some callers poll another CQ inside it, which works because it is
		// evaluated once per round and the loop ends on the first true.
		while (!done()) {
			if (std::chrono::steady_clock::now() > end)
				return false;
			const int n = plix_dma_q_progress(q_);
			if (total)
				*total += n;
			// Sleeps only after an empty pass, so a run of completions is drained without pauses.
			if (n == 0)
				std::this_thread::sleep_for(std::chrono::microseconds(50));
		}
		return true;
	}

	// A send from the firmware-side QP of a full queue, out of `buf`.
	void fw_send(LocalBuf &buf, const std::string &msg, uint32_t imm)
	{
		// The card reads the message from buf after this returns, so the caller must not reuse buf
		// until the message has arrived; tests that send twice use two buffers. imm goes out
		// without a byte swap, and the receive callback sees the same 32-bit value.
		memcpy(buf.data(), msg.data(), msg.size());
		ibv_sge sge = {buf.addr(), uint32_t(msg.size()), buf.lkey()};
		ibv_send_wr wr = {};
		wr.sg_list = &sge;
		wr.num_sge = 1;
		wr.opcode = IBV_WR_SEND_WITH_IMM;
		wr.imm_data = imm;
		wr.send_flags = IBV_SEND_SIGNALED;
		ibv_send_wr *bad = nullptr;
		ASSERT_EQ(ibv_post_send(plix_dma_q_get_fw_qp(q_), &wr, &bad), 0);
	}

	std::unique_ptr<EmuCard> card_;
	ibv_pd *pd_ = nullptr;
	VerbsLive live_;
	plix_dma_q *q_ = nullptr;
	// Has to match the way q_ was made: endpoint() and full() each set their own destroy function,
	// and stop() calls whichever is stored.
	void (*destroy)(plix_dma_q *) = plix_dma_ep_destroy;
	// Shared by all tests of the fixture, so start() empties it to keep messages from carrying
	// over.
	static std::vector<Rx> rx_;
};

std::vector<Rx> VerbsDmaQ::rx_;

// ---- creation ----

TEST_F(VerbsDmaQ, EndpointIsMadeWithTheAskedSizes)
{
	ASSERT_NE(endpoint(16), nullptr);
	const auto qps = verbs_find(VerbsCall::CreateQp);
	ASSERT_EQ(qps.size(), 1u);
	const ibv_qp_init_attr &init = qps[0].qp_init;
	EXPECT_EQ(init.cap.max_send_wr, 16u);
	// Two buffers for each unit of rx_qsize: 2 x 2 = 4, the same number as the receive CQ's
	// entries below.
	EXPECT_EQ(init.cap.max_recv_wr, 4u);
	EXPECT_EQ(init.cap.max_send_sge, 20u);
	EXPECT_EQ(init.cap.max_recv_sge, 1u);
	EXPECT_EQ(init.cap.max_inline_data, 64u);
	EXPECT_EQ(init.qp_type, IBV_QPT_RC);
	EXPECT_EQ(init.sq_sig_all, 1);
	const auto cqs = verbs_find(VerbsCall::CreateCq);
	ASSERT_EQ(cqs.size(), 2u);
	EXPECT_EQ(cqs[0].cqe, 16); // send CQ
	EXPECT_EQ(cqs[1].cqe, 4);  // receive CQ
	EXPECT_EQ(init.send_cq, cqs[0].obj);
	EXPECT_EQ(init.recv_cq, cqs[1].obj);
	EXPECT_EQ(q_->tx_qsize, 16);
	EXPECT_EQ(q_->tx_available, 16);
	EXPECT_EQ(q_->uctx, this);
	EXPECT_EQ(q_->ops->mode, PLIX_DMA_Q_MODE_VERBS);
	/* Receive block: 2 x 2 x 128 bytes, local write; short-read pool: a 32-byte
	 * slot per send-ring entry the card made, local and remote access. */
	const uint32_t slots = sw_hw().sq.wqe_cnt;
	// The card may make the ring larger than asked, so the pool is checked against the ring's real
	// size, not against 16.
	EXPECT_GE(slots, 16u);
	const auto mrs = verbs_find(VerbsCall::RegMr);
	ASSERT_EQ(mrs.size(), 2u);
	EXPECT_EQ(mrs[0].length, 512u);
	EXPECT_EQ(mrs[0].access, unsigned(IBV_ACCESS_LOCAL_WRITE));
	EXPECT_EQ(mrs[0].addr, reinterpret_cast<uintptr_t>(q_->sw_qp.rx_buf));
	EXPECT_EQ(mrs[1].length, size_t(slots) * 32);
	EXPECT_EQ(mrs[1].access,
		  unsigned(IBV_ACCESS_LOCAL_WRITE | IBV_ACCESS_REMOTE_WRITE | IBV_ACCESS_REMOTE_READ));
	EXPECT_EQ(reinterpret_cast<uintptr_t>(q_->sw_qp.rx_buf) % 4096, 0u);
	/* Nothing posted, nothing changed state. */
	EXPECT_EQ(dbr_counter(sw_hw(), 0), 0u);
	EXPECT_EQ(dbr_counter(sw_hw(), 1), 0u);
	EXPECT_TRUE(qp_modifies().empty());
	/* The pool runs in index order. */
	uint32_t i = 0;
	// Walks the free list and compares each node with the array entry of the same index; the final
	// count shows that every slot is on the list.
	for (plix_dma_q_ir_ctx *ir = SLIST_FIRST(&q_->free_ir_ctx); ir; ir = SLIST_NEXT(ir, entry), i++)
		EXPECT_EQ(ir, &q_->ir_ctx[i]);
	EXPECT_EQ(i, slots);
}

TEST_F(VerbsDmaQ, RefusedAttributes)
{
	plix_dma_q_create_attr a = attr();
	a.tx_qsize = 0;
	EXPECT_EQ(plix_dma_ep_create(pd_, &a), nullptr);
	a = attr();
	a.rx_qsize = 0;
	EXPECT_EQ(plix_dma_q_create(pd_, &a), nullptr);
	a = attr();
	a.rx_cb = nullptr;
	EXPECT_EQ(plix_dma_ep_create(pd_, &a), nullptr);
	// Zero sizes and a missing callback are refused silently, while an unknown mode, tried below,
	// is logged with its number.
	EXPECT_TRUE(syslog_records().empty());
	EXPECT_EQ(plix_dma_ep_create(nullptr, &a), nullptr);
	for (int mode : {4, -1, -22}) {
		a = attr();
		a.mode = mode;
		syslog_clear();
		EXPECT_EQ(plix_dma_ep_create(pd_, &a), nullptr);
		EXPECT_TRUE(syslog_contains("Invalid PLIX_DMA_Q_OPMODE " + std::to_string(mode)));
	}
	// No refusal got as far as a verbs call, so there was nothing to undo.
	EXPECT_TRUE(verbs_records().empty());
}

// Hook that overrides the result of the direct-verbs view with an error, so creation fails at a
// point where the QP already exists.
void view_refused(qor5dv_obj *, uint64_t, int *ret)
{
	*ret = -EINVAL;
}

// Makes endpoint creation fail at five successive steps. What each failed attempt leaves behind is
// measured by the object counts in stop().
TEST_F(VerbsDmaQ, FailedStepsLeaveNothingBehind)
{
	// The last argument is how many matching commands pass before the fault strikes. Here the send
	// CQ is created and the receive CQ, the second CREATE_CQ, is refused.
	ASSERT_TRUE(card_->inject_fault(OP_CREATE_CQ, 0x0f, 0x40000c, 1, {}, ENOMEM, 1)); // the receive CQ
	EXPECT_EQ(endpoint(), nullptr);
	ASSERT_TRUE(card_->inject_fault(OP_CREATE_QP, 0x0f, 0x500011, 1, {}, ENOMEM));
	EXPECT_EQ(endpoint(), nullptr);
	verbs_edit_init_obj(view_refused);
	EXPECT_EQ(endpoint(), nullptr);
	verbs_edit_init_obj(nullptr);
	ASSERT_TRUE(card_->inject_fault(OP_CREATE_MKEY, 0x0f, 0, 1, {}, ENOMEM)); // the receive buffers
	EXPECT_EQ(endpoint(), nullptr);
	ASSERT_TRUE(card_->inject_fault(OP_CREATE_MKEY, 0x0f, 0, 1, {}, ENOMEM, 1)); // the short-read pool
	syslog_clear();
	EXPECT_EQ(endpoint(), nullptr);
	auto recs = syslog_records();
	ASSERT_GE(recs.size(), 2u);
	EXPECT_NE(recs[recs.size() - 2].text.find("register ir_mr failed"), std::string::npos);
	EXPECT_NE(recs.back().text.find("Allocate ir_ctx failed"), std::string::npos);
	/* Each attempt got as far as its fault. */
	const auto cqs = verbs_find(VerbsCall::CreateCq);
	// Five attempts make two CQ requests each. The first ends there, which leaves four QP
	// requests. Only the last two attempts reach memory registration: one request that fails, then
	// one that succeeds and one that fails, three in all.
	ASSERT_EQ(cqs.size(), 10u);
	EXPECT_EQ(cqs[1].obj, nullptr);
	const auto qps = verbs_find(VerbsCall::CreateQp);
	ASSERT_EQ(qps.size(), 4u);
	EXPECT_EQ(qps[0].obj, nullptr);
	const auto mrs = verbs_find(VerbsCall::RegMr);
	ASSERT_EQ(mrs.size(), 3u);
	EXPECT_EQ(mrs[0].obj, nullptr);
	EXPECT_NE(mrs[1].obj, nullptr);
	EXPECT_EQ(mrs[2].obj, nullptr);
}

TEST_F(VerbsDmaQ, FirmwareSideSendQueueSize)
{
	// The expected sizes follow a quarter of tx, rounded down, with a floor of 32: 8 / 4 = 2
	// becomes 32, 131 / 4 = 32, 132 / 4 = 33 and 256 / 4 = 64. The pair 131 and 132 sits on the
	// edge where the floor stops mattering.
	const std::pair<uint32_t, uint32_t> cases[] = {{8, 32}, {131, 32}, {132, 33}, {256, 64}};
	for (auto [tx, fw_sq] : cases) {
		verbs_clear();
		ASSERT_NE(full(tx, 3), nullptr);
		const auto qps = verbs_find(VerbsCall::CreateQp);
		ASSERT_EQ(qps.size(), 2u);
		const ibv_qp_init_attr &fw = qps[1].qp_init;
		EXPECT_EQ(fw.cap.max_send_wr, fw_sq) << tx;
		EXPECT_EQ(fw.cap.max_recv_wr, 3u);
		EXPECT_EQ(fw.cap.max_send_sge, 1u);
		EXPECT_EQ(fw.cap.max_recv_sge, 0u);
		EXPECT_EQ(fw.cap.max_inline_data, 0u);
		EXPECT_EQ(qps[1].obj, plix_dma_q_get_fw_qp(q_));
		// Destroyed by hand because the next full() would overwrite the pointer.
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
	const auto mods = qp_modifies();
	ASSERT_EQ(mods.size(), 6u);
	// Each transition is made on both QPs, endpoint first, before either moves on to the next
	// state.
	const std::pair<ibv_qp *, unsigned> order[] = {{sw, 0x502}, {fw, 0x502}, {sw, 0x503},
						       {fw, 0x503}, {sw, 0x504}, {fw, 0x504}};
	for (size_t i = 0; i < 6; i++) {
		const FwRecord &m = mods[i];
		EXPECT_EQ(m.through, order[i].first) << i;
		EXPECT_EQ(m.opcode(), order[i].second) << i;
		// Offsets and widths are in bits: 0x48 is bit 72, so the 24-bit QP number occupies bytes 9
		// to 11 of the command.
		EXPECT_EQ(m.field(0x48, 24), static_cast<const ibv_qp *>(m.through)->qp_num) << i;
		EXPECT_EQ(m.in.size(), 272u);
		EXPECT_EQ(m.ret, 0) << i;
		EXPECT_EQ(m.status(), 0u) << i;
	}
	/* RST2INIT: migrated, port 1, remote read and write. */
	const FwRecord &init = mods[0];
	EXPECT_EQ(init.field(0xc0 + 0x13, 2), 3u);
	EXPECT_EQ(init.field(0x180 + 0x128, 8), 1u);
	EXPECT_EQ(init.field(0xc0 + 0x490, 1), 1u);
	EXPECT_EQ(init.field(0xc0 + 0x491, 1), 1u);
	/* INIT2RTR: each side names the other, force loopback, PSN 0x4242. */
	const FwRecord &rtr = mods[2];
	// The remote QP number of each side must be the other side's own number, otherwise the two
	// would not form a pair.
	EXPECT_EQ(rtr.field(0xc0 + 0xa8, 24), fw->qp_num);
	EXPECT_EQ(mods[3].field(0xc0 + 0xa8, 24), sw->qp_num);
	EXPECT_EQ(rtr.field(0xc0 + 0x40, 3), 3u);
	EXPECT_EQ(rtr.field(0xc0 + 0x43, 5), 30u);
	EXPECT_EQ(rtr.field(0x180, 1), 1u);
	EXPECT_EQ(rtr.field(0xc0 + 0x488, 3), 4u);
	EXPECT_EQ(rtr.field(0xc0 + 0x4a3, 5), 12u);
	EXPECT_EQ(rtr.field(0xc0 + 0x4a8, 24), 0x4242u);
	/* RTR2RTS. */
	const FwRecord &rts = mods[4];
	EXPECT_EQ(rts.field(0xc0 + 0x388, 3), 4u);
	EXPECT_EQ(rts.field(0xc0 + 0x38d, 3), 7u);
	EXPECT_EQ(rts.field(0xc0 + 0x390, 3), 7u);
	EXPECT_EQ(rts.field(0xc0 + 0x3c8, 24), 0x4242u);
	EXPECT_EQ(rts.field(0x180 + 0x40, 5), 14u);
	// Asks the card for the state instead of relying on the recorded commands having returned 0.
	ibv_qp_attr qa = {};
	ibv_qp_init_attr ia = {};
	ASSERT_EQ(ibv_query_qp(sw, &qa, IBV_QP_STATE, &ia), 0);
	EXPECT_EQ(qa.qp_state, IBV_QPS_RTS);
	ASSERT_EQ(ibv_query_qp(fw, &qa, IBV_QP_STATE, &ia), 0);
	EXPECT_EQ(qa.qp_state, IBV_QPS_RTS);
	/* 2 x rx_qsize receive buffers on the endpoint, none on the peer. */
	EXPECT_EQ(dbr_counter(sw_hw(), 0), 4u);
	// Entry i points at buffer i of the one registered block, so entry 3 is at rx_buf + 384.
	for (uint32_t i = 0; i < 4; i++) {
		const RecvSeg r = recv_entry(sw_hw(), i);
		EXPECT_EQ(r.addr, reinterpret_cast<uintptr_t>(q_->sw_qp.rx_buf) + i * 128) << i;
		EXPECT_EQ(r.bc, 128u);
		EXPECT_EQ(r.key, q_->sw_qp.rx_mr->lkey);
	}
	EXPECT_EQ(dbr_counter(q_->fw_qp.dv_qp.hw_qp, 0), 0u);
}

// Refuses each of the six handshake steps in turn. Step i uses opcode i / 2 of the three
// transitions, and i % 2 is the number of matching commands let through first. For i = 3, the
// endpoint's 0x503 passes and the peer's fails, so four changes are on record.
TEST_F(VerbsDmaQ, EachFailedStateChangeFailsTheFullQueue)
{
	const char *msgs[] = {"failed to modify SW QP to INIT errno=", "failed to modify FW QP to INIT errno=",
			      "failed to modify SW QP to RTR errno=", "failed to modify FW QP to RTR errno=",
			      "failed to modify SW QP to RTS errno=", "failed to modify FW QP to RTS errno="};
	const uint16_t opcodes[] = {0x502, 0x502, 0x503, 0x503, 0x504, 0x504};
	for (int i = 0; i < 6; i++) {
		fw_clear();
		ASSERT_TRUE(card_->inject_fault(opcodes[i], 0x03, 0, 1, {}, 0, uint32_t(i % 2)));
		syslog_clear();
		EXPECT_EQ(full(), nullptr) << i;
		EXPECT_TRUE(syslog_contains(msgs[i])) << i;
		EXPECT_TRUE(syslog_contains("devx qp modify failed, opcode(0x50")) << i;
		/* The handshake stopped at the refused change. */
		const auto mods = qp_modifies();
		ASSERT_EQ(mods.size(), size_t(i + 1)) << i;
		EXPECT_NE(mods.back().ret, 0) << i;
		// The failed creation has released both of its QPs, not only the one whose change was
		// refused.
		EXPECT_EQ(verbs_live().qps, live_.qps);
	}
}

TEST_F(VerbsDmaQ, LoopbackNeedsForceLoopbackOnEthernet)
{
	ASSERT_TRUE(start({kNoForceLoopback}));
	EXPECT_EQ(full(), nullptr);
	EXPECT_TRUE(syslog_contains("Force-loopback QP is not supported. Cannot create queue."));
	// The capability check comes before the handshake, so neither QP left RESET.
	EXPECT_TRUE(qp_modifies().empty());

	/* RoCE on: the RoCE page's bit decides. */
	ASSERT_TRUE(start({R"({"capabilities": {"general": {"roce": 1},
			       "roce": {"fl_rc_qp_when_roce_enabled": 0}}})"}));
	EXPECT_EQ(full(), nullptr);
	EXPECT_TRUE(syslog_contains("Force-loopback QP is not supported. Cannot create queue."));
	// The opposite mix: the general bit is off and the RoCE page's bit is on. Creation succeeds,
	// which shows that with RoCE enabled the general bit has no say.
	ASSERT_TRUE(start({kNoForceLoopback, R"({"capabilities": {"general": {"roce": 1},
			       "roce": {"fl_rc_qp_when_roce_enabled": 1}}})"}));
	EXPECT_NE(full(), nullptr);
	EXPECT_EQ(fw_find(OP_QUERY_HCA_CAP, 0x8).size(), 1u); // the RoCE page, read once
}

TEST_F(VerbsDmaQ, FullQueueAcceptsIbModeWithoutGrh)
{
	/* On InfiniBand the library makes no force-loopback check of its own and
	 * asks for no vport context: the card takes the handshake. */
	ASSERT_TRUE(start({ib_devices(false), kNoForceLoopback}));
	(void)full();
	// The result of full() is left open here. The test only asks that the library itself raised no
	// force-loopback objection and went on to the INIT2RTR command.
	EXPECT_FALSE(syslog_contains("Force-loopback QP is not supported"));
	EXPECT_TRUE(fw_find(OP_QUERY_NIC_VPORT_CONTEXT).empty());
	EXPECT_FALSE(fw_find(0x503).empty());
	if (q_)
		destroy(q_);
	q_ = nullptr;

	ASSERT_TRUE(start({ib_devices(false)}));
	EXPECT_NE(full(), nullptr);
	EXPECT_TRUE(fw_find(OP_QUERY_NIC_VPORT_CONTEXT).empty());

	ASSERT_TRUE(start({ib_devices(true)}));
	EXPECT_EQ(full(), nullptr);
	EXPECT_TRUE(syslog_contains(
		"IB enabled and GRH addressing is required but only local addressing is supported"));
	// The GRH requirement is checked before the first state change.
	EXPECT_TRUE(qp_modifies().empty());
}

TEST_F(VerbsDmaQ, EndpointConnectsToARemoteQp)
{
	ASSERT_NE(endpoint(), nullptr);
	// A QP number of 0 and a null queue are turned away with -1 before anything is logged or sent
	// to the card.
	EXPECT_EQ(plix_dma_ep_connect_remote_qpn(q_, 0), -1);
	EXPECT_EQ(plix_dma_ep_connect_remote_qpn(nullptr, 5), -1);
	EXPECT_TRUE(syslog_records().empty());
	EXPECT_TRUE(fw_records().empty());

	// No QP with this number is made by the test: connecting just writes the number into the
	// endpoint's own INIT2RTR command, so it succeeds without the other side taking part.
	EXPECT_EQ(plix_dma_ep_connect_remote_qpn(q_, 0x777), 0);
	const auto mods = qp_modifies();
	ASSERT_EQ(mods.size(), 3u);
	EXPECT_EQ(mods[1].opcode(), 0x503u);
	EXPECT_EQ(mods[1].field(0xc0 + 0xa8, 24), 0x777u);
	// Unlike a full queue, a connected endpoint has no receive buffers until
	// plix_dma_q_post_recv() is called.
	EXPECT_EQ(dbr_counter(sw_hw(), 0), 0u);
	EXPECT_EQ(plix_dma_q_post_recv(q_), 0);
	EXPECT_EQ(dbr_counter(sw_hw(), 0), 4u);
}

// Changes the port attributes after the query and leaves its result alone, so the library sees a
// successful query with a link layer it has no path for.
void unspecified_link(ibv_port_attr *attr, int *)
{
	attr->link_layer = IBV_LINK_LAYER_UNSPECIFIED;
}

TEST_F(VerbsDmaQ, EndpointRefusesIbModeAndMissingForceLoopback)
{
	ASSERT_TRUE(start({ib_devices(false)}));
	ASSERT_NE(endpoint(), nullptr);
	// An endpoint refuses InfiniBand outright with -95 (EOPNOTSUPP), although a full queue accepts
	// it on the same configuration.
	EXPECT_EQ(plix_dma_ep_connect_remote_qpn(q_, 9), -95);
	EXPECT_TRUE(syslog_contains("IB mode not supported. Cannot create queue"));
	EXPECT_TRUE(qp_modifies().empty());

	ASSERT_TRUE(start({kNoForceLoopback}));
	ASSERT_NE(endpoint(), nullptr);
	EXPECT_EQ(plix_dma_ep_connect_remote_qpn(q_, 9), -95);
	EXPECT_TRUE(syslog_contains("Force-loopback option is not supported. Cannot create queue"));
	EXPECT_TRUE(qp_modifies().empty());

	/* A link layer a card may report and the library cannot use. */
	ASSERT_TRUE(start());
	ASSERT_NE(endpoint(), nullptr);
	verbs_edit_query_port(unspecified_link);
	EXPECT_EQ(plix_dma_ep_connect_remote_qpn(q_, 9), -1);
	// The hook has to go first, or the link layer would end the next call before it reached the
	// capability query that the fault refuses.
	verbs_edit_query_port(nullptr);
	ASSERT_TRUE(card_->inject_fault(OP_QUERY_HCA_CAP, 0x03, 0x100001));
	EXPECT_EQ(plix_dma_ep_connect_remote_qpn(q_, 9), -5);
	EXPECT_TRUE(qp_modifies().empty());
}

// The vport query only tells whether RoCE is on. When it fails the library goes on as if RoCE were
// off, and the sample card's general force-loopback bit is then enough for the queue.
TEST_F(VerbsDmaQ, VportQueryFailureIsOnlyLogged)
{
	ASSERT_TRUE(card_->inject_fault(OP_QUERY_NIC_VPORT_CONTEXT, 0x03, 0x754001));
	EXPECT_NE(full(), nullptr);
	EXPECT_TRUE(syslog_contains("Failed to get VPORT context - assuming ROCE is disabled"));
}

// ---- requests ----

TEST_F(VerbsDmaQ, WriteAndReadCarryTheCallersCompletion)
{
	ASSERT_NE(full(), nullptr);
	LocalBuf src(pd_, 256), target(pd_, 256);
	for (int i = 0; i < 150; i++)
		src.data()[i] = uint8_t(i + 1);
	memset(target.data() + 0x80, 0x77, 50);
	// With no callback set, the count is the only sign of completion: the write and the read each
	// take one off, from 2 to 0.
	plix_dma_completion comp = {nullptr, 2};

	// The write covers target bytes 16 to 115 and the read starts at 128, so the two do not
	// overlap and can be in flight together.
	ASSERT_EQ(plix_dma_q_write(q_, src.data(), 100, src.lkey(), target.addr() + 0x10, target.rkey(), &comp), 0);
	ASSERT_EQ(plix_dma_q_read(q_, src.data() + 100, 50, src.lkey(), target.addr() + 0x80, target.rkey(), &comp),
		  0);
	EXPECT_EQ(q_->tx_available, 6);
	const auto wqes = send_wqes(sw_hw(), 2);
	ASSERT_EQ(wqes.size(), 2u);
	const Wqe &w = wqes[0];
	EXPECT_EQ(w.opcode, qorsim::wqe::kOpRdmaWrite);
	// Each request asks for its own completion, which is what gives its budget back.
	EXPECT_EQ(w.flags, qorsim::wqe::kCtrlCqUpdate);
	EXPECT_FALSE(w.inl);
	EXPECT_EQ(w.addr, src.addr());
	EXPECT_EQ(w.bc, 100u);
	EXPECT_EQ(w.key, src.lkey());
	EXPECT_EQ(w.raddr, target.addr() + 0x10);
	EXPECT_EQ(w.rkey, target.rkey());
	const Wqe &r = wqes[1];
	EXPECT_EQ(r.opcode, qorsim::wqe::kOpRdmaRead);
	EXPECT_EQ(r.addr, src.addr() + 100);
	EXPECT_EQ(r.key, src.lkey());
	EXPECT_EQ(r.raddr, target.addr() + 0x80);

	/* Both requests count down the caller's completion. */
	ASSERT_TRUE(progress_until([&] { return comp.count == 0; }));
	EXPECT_EQ(memcmp(target.data() + 0x10, src.data(), 100), 0);
	// The bytes just before and just after the written range must still be zero.
	EXPECT_EQ(target.data()[0x0f], 0);
	EXPECT_EQ(target.data()[0x10 + 100], 0);
	EXPECT_EQ(std::vector<uint8_t>(src.data() + 100, src.data() + 150), std::vector<uint8_t>(50, 0x77));
	EXPECT_EQ(q_->tx_available, 8);
}

TEST_F(VerbsDmaQ, InlineRequestsCopyTheirDataAndCarryNoCompletion)
{
	ASSERT_NE(full(), nullptr);
	LocalBuf target(pd_, 256), fw_buf(pd_, 256);
	ibv_sge sge = {fw_buf.addr(), 256, fw_buf.lkey()};
	ibv_recv_wr rwr = {};
	rwr.sg_list = &sge;
	rwr.num_sge = 1;
	ibv_recv_wr *bad = nullptr;
	// The peer gets no receives from the library, so one is posted before the endpoint sends;
	// without it the message would have nowhere to land.
	ASSERT_EQ(ibv_post_recv(plix_dma_q_get_fw_qp(q_), &rwr, &bad), 0);
	char buf[64] = {};
	plix_dma_completion marker = {nullptr, 1};

	strcpy(buf, "inline-write");
	ASSERT_EQ(plix_dma_q_write_short(q_, buf, 12, target.addr() + 0x40, target.rkey()), 0);
	strcpy(buf, "message");
	ASSERT_EQ(plix_dma_q_send_completion(q_, buf, 7), 0);
	ASSERT_EQ(plix_dma_q_flush_nowait(q_, &marker), 0);
	// Cleared before the ring is read and before any progress: the contents found in the WQEs must
	// have been copied when the requests were posted. The same buffer was already reused between
	// the two inline requests.
	memset(buf, 0, sizeof(buf));
	EXPECT_EQ(q_->tx_available, 5);
	const auto wqes = send_wqes(sw_hw(), 3);
	ASSERT_EQ(wqes.size(), 3u);
	const Wqe &w = wqes[0];
	EXPECT_EQ(w.opcode, qorsim::wqe::kOpRdmaWrite);
	EXPECT_EQ(w.flags, qorsim::wqe::kCtrlCqUpdate);
	EXPECT_TRUE(w.inl);
	EXPECT_EQ(w.data, "inline-write");
	EXPECT_EQ(w.raddr, target.addr() + 0x40);
	EXPECT_EQ(w.rkey, target.rkey());
	const Wqe &s = wqes[1];
	EXPECT_EQ(s.opcode, qorsim::wqe::kOpSend);
	EXPECT_TRUE(s.inl);
	EXPECT_EQ(s.data, "message");
	const Wqe &f = wqes[2];
	EXPECT_EQ(f.opcode, qorsim::wqe::kOpRdmaWrite);
	EXPECT_EQ(f.flags, qorsim::wqe::kCtrlCqUpdate);
	EXPECT_FALSE(f.inl);
	// The flush marker is a zero-length write to address 0: it moves no data and only produces a
	// completion behind the earlier requests.
	EXPECT_EQ(f.bc, 0u);
	EXPECT_EQ(f.raddr, 0u);

	/* The marker is the only caller's completion; every request gives its budget back. */
	ASSERT_TRUE(progress_until([&] { return marker.count == 0 && q_->tx_available == 8; }));
	EXPECT_EQ(std::string(reinterpret_cast<char *>(target.data()) + 0x40, 12), "inline-write");
	ibv_wc wc = {};
	ibv_cq *fw_rx = plix_cq_to_verbs_cq(q_->fw_qp.rx_cq);
	ASSERT_TRUE(progress_until([&] { return ibv_poll_cq(fw_rx, 1, &wc) == 1; }));
	EXPECT_EQ(wc.status, IBV_WC_SUCCESS);
	EXPECT_EQ(wc.byte_len, 7u);
	EXPECT_EQ(std::string(reinterpret_cast<char *>(fw_buf.data()), 7), "message");
}

TEST_F(VerbsDmaQ, SelfCheckingSlotsRefuseWithoutBudget)
{
	ASSERT_NE(full(), nullptr);
	char buf[8] = {};
	q_->tx_available = 0;
	int n_bb = 0;
	// Calls the engine through its operation table, past the front end, to reach the engine's own
	// budget check. The block count is reported as 1 even though the request is refused.
	EXPECT_EQ(q_->ops->write_short(q_, buf, 4, 0, 0, &n_bb), -11);
	EXPECT_EQ(n_bb, 1);
	n_bb = 0;
	EXPECT_EQ(q_->ops->send_completion(q_, buf, 4, &n_bb), -11);
	EXPECT_EQ(n_bb, 1);
	n_bb = 0;
	EXPECT_EQ(q_->ops->flush_nowait(q_, nullptr, &n_bb), -11);
	EXPECT_EQ(n_bb, 1);
	EXPECT_EQ(dbr_counter(sw_hw(), 1), 0u); // nothing reached the card
	// Nothing was posted, so the budget is simply put back to full.
	q_->tx_available = q_->tx_qsize;
}

TEST_F(VerbsDmaQ, PostFailureIsLoggedAndReturnedWithoutBudget)
{
	/* The endpoint's QP is still in RESET: the card takes no request. */
	ASSERT_NE(endpoint(), nullptr);
	char buf[8] = {};
	// The verbs error comes back unchanged as a positive EINVAL, while the library's own refusals
	// are negative, such as -11 for an empty budget. Callers therefore have to test for non-zero,
	// not for less than zero.
	EXPECT_EQ(plix_dma_q_write(q_, buf, 8, 1, 0, 0, nullptr), EINVAL);
	EXPECT_TRUE(syslog_contains("failed to post opcode 0x0"));
	EXPECT_EQ(plix_dma_q_send_completion(q_, buf, 8), EINVAL);
	EXPECT_TRUE(syslog_contains("failed to post send: Invalid argument"));
	EXPECT_EQ(q_->tx_available, 8);
	EXPECT_EQ(dbr_counter(sw_hw(), 1), 0u);
}

TEST_F(VerbsDmaQ, CompletionCountedOverThreeWritesCallsOnceWithTheLastStatus)
{
	ASSERT_NE(full(), nullptr);
	LocalBuf src(pd_, 64), target(pd_, 64);
	Counted c = counted(3);
	for (int i = 0; i < 2; i++)
		ASSERT_EQ(plix_dma_q_write(q_, src.data(), 8, src.lkey(), target.addr() + 8 * i, target.rkey(), &c.comp),
			  0);
	EXPECT_EQ(c.calls, 0); // nothing runs inside posting
	int total = 0;
	ASSERT_TRUE(progress_until([&] { return c.comp.count == 1; }, &total));
	// Two completions are reaped and the count drops from 3 to 1, yet the callback stays quiet: it
	// runs only when the count reaches 0.
	EXPECT_EQ(total, 2);
	EXPECT_EQ(c.calls, 0);
	/* The last one names a key the card does not know: it fails remotely. */
	ASSERT_EQ(plix_dma_q_write(q_, src.data(), 8, src.lkey(), target.addr(), target.rkey() ^ 0x5500, &c.comp), 0);
	ASSERT_TRUE(progress_until([&] { return c.calls == 1; }));
	// The callback gets the status of the request that completed last, as a raw verbs code.
	// IBV_WC_REM_ACCESS_ERR is 10, the 0xa in the log line. The failed request still returns its
	// budget.
	EXPECT_EQ(c.status, IBV_WC_REM_ACCESS_ERR);
	EXPECT_TRUE(syslog_contains("got unexpected completion status 0xa, opcode 0x1"));
	EXPECT_EQ(q_->tx_available, 8);
}

TEST_F(VerbsDmaQ, RequestWithoutCompletionOnlyReturnsItsBudget)
{
	ASSERT_NE(full(), nullptr);
	LocalBuf src(pd_, 64), target(pd_, 64);
	EXPECT_EQ(plix_dma_q_progress(q_), 0);
	ASSERT_EQ(plix_dma_q_write(q_, src.data(), 8, src.lkey(), target.addr(), target.rkey(), nullptr), 0);
	EXPECT_EQ(q_->tx_available, 7);
	int total = 0;
	ASSERT_TRUE(progress_until([&] { return q_->tx_available == 8; }, &total));
	EXPECT_EQ(total, 1);
}

TEST_F(VerbsDmaQ, BudgetExhaustsAndRecoversAfterProgress)
{
	ASSERT_NE(full(4), nullptr);
	LocalBuf src(pd_, 64), target(pd_, 64);
	for (int i = 0; i < 4; i++)
		ASSERT_EQ(plix_dma_q_write(q_, src.data(), 8, src.lkey(), target.addr(), target.rkey(), nullptr), 0);
	// All five kinds of request share one budget, so once four writes have used it up each of them
	// is refused with -11 (EAGAIN).
	EXPECT_EQ(plix_dma_q_write(q_, src.data(), 8, src.lkey(), target.addr(), target.rkey(), nullptr), -11);
	EXPECT_EQ(plix_dma_q_read(q_, src.data(), 8, src.lkey(), target.addr(), target.rkey(), nullptr), -11);
	EXPECT_EQ(plix_dma_q_read_short(q_, src.data(), 8, target.addr(), target.rkey(), nullptr), -11);
	EXPECT_EQ(plix_dma_q_write_short(q_, src.data(), 8, target.addr(), target.rkey()), -11);
	EXPECT_EQ(plix_dma_q_send_completion(q_, src.data(), 8), -11);
	// The counter is in 64-byte blocks. Each write takes 48 bytes, hence one block, so 4 means
	// that none of the five refused requests touched the ring.
	EXPECT_EQ(dbr_counter(sw_hw(), 1), 4u); // four one-block requests reached the card
	ASSERT_TRUE(progress_until([&] { return q_->tx_available > 0; }));
	EXPECT_EQ(plix_dma_q_write(q_, src.data(), 8, src.lkey(), target.addr(), target.rkey(), nullptr), 0);
}

TEST_F(VerbsDmaQ, FlushMarkerCompletesAfterEveryEarlierRequest)
{
	ASSERT_NE(full(), nullptr);
	LocalBuf src(pd_, 64), target(pd_, 64);
	std::vector<int> order;
	Counted a = counted(1, &order, 1), b = counted(1, &order, 2), m = counted(1, &order, 3);
	ASSERT_EQ(plix_dma_q_write(q_, src.data(), 8, src.lkey(), target.addr(), target.rkey(), &a.comp), 0);
	ASSERT_EQ(plix_dma_q_read(q_, src.data(), 8, src.lkey(), target.addr(), target.rkey(), &b.comp), 0);
	ASSERT_EQ(plix_dma_q_flush_nowait(q_, &m.comp), 0);
	// Waits for the marker alone; the order vector then shows whether the write and the read had
	// called back before it.
	ASSERT_TRUE(progress_until([&] { return m.calls == 1; }));
	EXPECT_EQ(order, (std::vector<int>{1, 2, 3}));
}

TEST_F(VerbsDmaQ, BlockingFlushReapsEverything)
{
	ASSERT_NE(full(), nullptr);
	LocalBuf src(pd_, 64), target(pd_, 64);
	EXPECT_EQ(plix_dma_q_flush(q_), 0);
	Counted c = counted(2);
	ASSERT_EQ(plix_dma_q_write(q_, src.data(), 8, src.lkey(), target.addr(), target.rkey(), &c.comp), 0);
	ASSERT_EQ(plix_dma_q_write(q_, src.data(), 8, src.lkey(), target.addr(), target.rkey(), &c.comp), 0);
	// Returns the number of completions it reaped, and the callbacks run inside the flush: the
	// shared completion has fired once by the time it returns.
	EXPECT_EQ(plix_dma_q_flush(q_), 2);
	EXPECT_EQ(c.calls, 1);
	EXPECT_EQ(q_->tx_available, 8);
}

TEST_F(VerbsDmaQ, PollFailureCountsAsNothing)
{
	/* The endpoint sends to itself: one completion on each of its CQs, each
	 * of which the card finds full (the CQ is in error from then on). */
	ASSERT_NE(looped_endpoint(), nullptr);
	// The rule strikes twice, once for each CQ, because a message sent to itself completes on
	// both.
	ASSERT_TRUE(card_->inject_fault(FAULT_CQ_OVERRUN, 0x01, 0, 2));
	char msg[] = "lost";
	ASSERT_EQ(plix_dma_q_send_completion(q_, msg, sizeof(msg)), 0);
	const qor5dv_cq tx = cq_view(plix_cq_to_verbs_cq(q_->sw_qp.tx_cq));
	const qor5dv_cq rx = cq_view(plix_cq_to_verbs_cq(q_->sw_qp.rx_cq));
	const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(10);
	// Waits on the doorbell records rather than calling progress, so both CQs are already in error
	// when the single progress call below polls them.
	while ((tx.dbrec[2] == 0 || rx.dbrec[2] == 0) && std::chrono::steady_clock::now() < end)
		std::this_thread::sleep_for(std::chrono::microseconds(50));
	ASSERT_NE(tx.dbrec[2], 0u);
	ASSERT_NE(rx.dbrec[2], 0u);
	// A failed poll is logged and counted as zero, not returned as an error, so a caller cannot
	// tell it from an idle queue by the return value.
	EXPECT_EQ(plix_dma_q_progress(q_), 0);
	EXPECT_TRUE(syslog_contains("failed to poll tx cq: errno=-75"));
	EXPECT_TRUE(syslog_contains("failed to poll rx cq: errno=-75"));
	EXPECT_TRUE(rx_.empty());
}

// ---- short reads ----

TEST_F(VerbsDmaQ, ShortReadLandsInASlotAndIsCopiedOnCompletion)
{
	ASSERT_NE(full(), nullptr);
	LocalBuf target(pd_, 64);
	memcpy(target.data() + 0x20, "hello", 5);
	Counted c = counted(1);
	char dst[32] = {};
	ASSERT_EQ(plix_dma_q_read_short(q_, dst, 5, target.addr() + 0x20, target.rkey(), &c.comp), 0);
	const auto wqes = send_wqes(sw_hw(), 1);
	ASSERT_EQ(wqes.size(), 1u);
	EXPECT_EQ(wqes[0].opcode, qorsim::wqe::kOpRdmaRead);
	// The read lands in the first pool slot, under the pool's own key; the caller's plain stack
	// buffer is not registered.
	EXPECT_EQ(wqes[0].addr, reinterpret_cast<uintptr_t>(q_->ir_ctx[0].buf));
	EXPECT_EQ(wqes[0].key, q_->ir_mr->lkey);
	EXPECT_EQ(wqes[0].bc, 5u);
	EXPECT_EQ(wqes[0].raddr, target.addr() + 0x20);
	/* The card fills the slot; the caller's buffer changes only at progress. */
	const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(10);
	// Watches the slot's memory without calling progress, to separate the moment the data arrives
	// from the moment it is copied to the caller.
	while (memcmp(q_->ir_ctx[0].buf, "hello", 5) != 0 && std::chrono::steady_clock::now() < end)
		std::this_thread::sleep_for(std::chrono::microseconds(50));
	ASSERT_EQ(memcmp(q_->ir_ctx[0].buf, "hello", 5), 0);
	EXPECT_EQ(dst[0], 0);
	ASSERT_TRUE(progress_until([&] { return c.calls == 1; }));
	EXPECT_EQ(std::string(dst, 5), "hello");
	EXPECT_EQ(c.status, 0);
}

TEST_F(VerbsDmaQ, ShortReadWithoutCompletionIsThereAfterFlush)
{
	ASSERT_NE(full(), nullptr);
	LocalBuf target(pd_, 64);
	memcpy(target.data(), "abcd", 4);
	char dst[8] = {};
	ASSERT_EQ(plix_dma_q_read_short(q_, dst, 4, target.addr(), target.rkey(), nullptr), 0);
	EXPECT_EQ(plix_dma_q_flush(q_), 1);
	EXPECT_EQ(std::string(dst, 4), "abcd");
}

TEST_F(VerbsDmaQ, FailedShortReadLeavesTheBufferAlone)
{
	ASSERT_NE(full(), nullptr);
	LocalBuf target(pd_, 64);
	memcpy(target.data(), "junk", 4);
	Counted c = counted(1);
	char dst[8] = "keep";
	ASSERT_EQ(plix_dma_q_read_short(q_, dst, 4, target.addr(), target.rkey() ^ 0x5500, &c.comp), 0);
	ASSERT_TRUE(progress_until([&] { return c.calls == 1; }));
	// The copy out of the slot is skipped on an error status, yet the slot goes back to the head
	// of the pool, as the check below shows.
	EXPECT_EQ(std::string(dst), "keep");
	EXPECT_EQ(c.status, IBV_WC_REM_ACCESS_ERR);
	EXPECT_EQ(SLIST_FIRST(&q_->free_ir_ctx), &q_->ir_ctx[0]);
}

TEST_F(VerbsDmaQ, EmptyPoolRefuses)
{
	ASSERT_NE(full(2), nullptr);
	LocalBuf target(pd_, 64);
	/* Let the pool, not the budget, run out: one slot per send-ring entry, so
	 * every read fits the ring and the pool is empty after the last. Slots
	 * come back only at progress. */
	const uint32_t slots = sw_hw().sq.wqe_cnt;
	// Raised by hand above the number of slots. With tx 2 the budget would otherwise refuse the
	// third read, and the empty pool would not be reached.
	q_->tx_available = int(slots) + 100;
	char dst[8];
	for (uint32_t i = 0; i < slots; i++)
		ASSERT_EQ(plix_dma_q_read_short(q_, dst, 8, target.addr(), target.rkey(), nullptr), 0) << i;
	EXPECT_FALSE(syslog_contains("Out of ir_ctx from pool"));
	EXPECT_EQ(plix_dma_q_read_short(q_, dst, 8, target.addr(), target.rkey(), nullptr), -11);
	EXPECT_TRUE(syslog_contains("Out of ir_ctx from pool"));
	/* The queue goes with its reads outstanding (the card found its send CQ full). */
}

TEST_F(VerbsDmaQ, ACompletedSlotIsReusedFirst)
{
	// The free list is last in, first out. Slots 0 and 1 are taken, leaving 2 in front; slot 0
	// returns and then slot 1, which gives 1, 0, 2 and so on. The third read therefore takes slot
	// 1 again.
	ASSERT_NE(full(), nullptr);
	LocalBuf target(pd_, 64);
	char dst[2][8];
	ASSERT_EQ(plix_dma_q_read_short(q_, dst[0], 8, target.addr(), target.rkey(), nullptr), 0);
	ASSERT_EQ(plix_dma_q_read_short(q_, dst[1], 8, target.addr(), target.rkey(), nullptr), 0);
	ASSERT_TRUE(progress_until([&] { return q_->tx_available == q_->tx_qsize; }));
	/* Slot 1 completed last: it is the next one out, before the untouched slot 2. */
	ASSERT_EQ(plix_dma_q_read_short(q_, dst[0], 8, target.addr(), target.rkey(), nullptr), 0);
	const auto wqes = send_wqes(sw_hw(), 3);
	ASSERT_EQ(wqes.size(), 3u);
	EXPECT_EQ(wqes[0].addr, reinterpret_cast<uintptr_t>(q_->ir_ctx[0].buf));
	EXPECT_EQ(wqes[1].addr, reinterpret_cast<uintptr_t>(q_->ir_ctx[1].buf));
	EXPECT_EQ(wqes[2].addr, wqes[1].addr);
	EXPECT_EQ(plix_dma_q_flush(q_), 1);
}

TEST_F(VerbsDmaQ, FailedShortReadPostsReturnTheirSlot)
{
	ASSERT_NE(endpoint(2), nullptr);
	LocalBuf target(pd_, 64);
	char dst[8];
	/* More refused posts than the pool has slots: the QP is still in RESET. */
	const uint32_t slots = sw_hw().sq.wqe_cnt;
	// If a refused post kept its slot, the pool would be empty after as many tries as it has
	// slots, and the last two would return -11 instead of EINVAL.
	for (uint32_t i = 0; i < slots + 2; i++)
		EXPECT_EQ(plix_dma_q_read_short(q_, dst, 8, target.addr(), target.rkey(), nullptr), EINVAL);
	EXPECT_FALSE(syslog_contains("Out of ir_ctx from pool"));
	EXPECT_EQ(SLIST_FIRST(&q_->free_ir_ctx), &q_->ir_ctx[0]);
	ASSERT_EQ(plix_dma_ep_connect_remote_qpn(q_, int(plix_qp_get_qpnum(q_->sw_qp.qp))), 0);
	EXPECT_EQ(plix_dma_q_read_short(q_, dst, 8, target.addr(), target.rkey(), nullptr), 0);
	EXPECT_EQ(plix_dma_q_read_short(q_, dst, 8, target.addr(), target.rkey(), nullptr), 0);
	// The refused posts took no budget either: both units were still there for the two reads after
	// connecting.
	EXPECT_EQ(q_->tx_available, 0);
	EXPECT_EQ(plix_dma_q_flush(q_), 2);
}

// ---- receiving and arming ----

TEST_F(VerbsDmaQ, ReceivedMessagesAreDeliveredAndTheirBuffersRepostedInOneCall)
{
	ASSERT_NE(full(8, 2), nullptr);
	LocalBuf a(pd_, 64), b(pd_, 64);
	const uintptr_t rx_buf = reinterpret_cast<uintptr_t>(q_->sw_qp.rx_buf);
	ASSERT_EQ(dbr_counter(sw_hw(), 0), 4u);
	fw_send(a, "first", 0x01000000);
	fw_send(b, "second!", 0x02000000);
	const qor5dv_cq rx = cq_view(plix_cq_to_verbs_cq(q_->sw_qp.rx_cq));
	// Completions are written in order, so once the second is there both messages have arrived.
	ASSERT_TRUE(cqe_written(rx, 1));
	EXPECT_TRUE(rx_.empty()); // callbacks run only inside progress
	int total = 0;
	ASSERT_TRUE(progress_until([&] { return rx_.size() == 2; }, &total));
	EXPECT_GE(total, 2);
	EXPECT_EQ(rx_[0].data, "first");
	EXPECT_EQ(rx_[0].imm, 0x01000000u);
	EXPECT_EQ(reinterpret_cast<uintptr_t>(rx_[0].buf), rx_buf);
	EXPECT_EQ(rx_[1].data, "second!");
	EXPECT_EQ(rx_[1].imm, 0x02000000u);
	EXPECT_EQ(reinterpret_cast<uintptr_t>(rx_[1].buf), rx_buf + 128);
	/* Both buffers went back to the card, in order. */
	EXPECT_EQ(dbr_counter(sw_hw(), 0), 6u);
	for (uint32_t i = 0; i < 2; i++) {
		const RecvSeg r = recv_entry(sw_hw(), 4 + i);
		EXPECT_EQ(r.addr, rx_buf + 128 * i);
		EXPECT_EQ(r.bc, 128u);
		EXPECT_EQ(r.key, q_->sw_qp.rx_mr->lkey);
	}
}

TEST_F(VerbsDmaQ, ReceivedLengthNeverExceedsTheBuffer)
{
	ASSERT_NE(full(8, 2), nullptr);
	LocalBuf a(pd_, 64);
	fw_send(a, "x", 0);
	/* A byte count beyond the buffer, as a faulty card may report it. */
	const qor5dv_cq rx = cq_view(plix_cq_to_verbs_cq(q_->sw_qp.rx_cq));
	// The entry must be complete before it is edited, or the card's own write would replace the
	// new length.
	ASSERT_TRUE(cqe_written(rx, 0));
	uint8_t *e = cqe(rx, 0);
	// Writes the byte count as a big-endian word: 5000 is 0x1388, so the last two bytes are 0x13
	// and 0x88.
	e[44] = 0;
	e[45] = 0;
	e[46] = 5000 >> 8;
	e[47] = 5000 & 0xff;
	EXPECT_EQ(plix_dma_q_progress(q_), 1);
	ASSERT_EQ(rx_.size(), 1u);
	// The length is cut to the receive element size of 128, so the callback is not told to read on
	// into the next buffer.
	EXPECT_EQ(rx_[0].data.size(), 128u);
}

TEST_F(VerbsDmaQ, FlushErrorEndsTheReceivePass)
{
	ASSERT_NE(full(8, 2), nullptr);
	LocalBuf a(pd_, 64);
	const qor5dv_cq rx = cq_view(plix_cq_to_verbs_cq(q_->sw_qp.rx_cq));
	fw_send(a, "ok", 0);
	ASSERT_TRUE(cqe_written(rx, 0));
	/* The endpoint's QP goes to ERR: the card flushes its other three receives. */
	uint8_t in[16] = {0x05, 0x07};
	const uint32_t qpn = plix_qp_get_qpnum(q_->sw_qp.qp);
	in[9] = uint8_t(qpn >> 16);
	in[10] = uint8_t(qpn >> 8);
	in[11] = uint8_t(qpn);
	uint8_t out[16] = {};
	ASSERT_EQ(plix_qp_modify(q_->sw_qp.qp, in, sizeof(in), out, sizeof(out)), 0);
	// Entry 0 is the delivered message and entries 1 to 3 are the flushed receives, so entry 3 is
	// the last to wait for.
	ASSERT_TRUE(cqe_written(rx, 3));
	const uint32_t posted = dbr_counter(sw_hw(), 0);
	/* Every completion polled in the pass counts; those behind the error are dropped. */
	EXPECT_EQ(plix_dma_q_progress(q_), 4);
	EXPECT_EQ(rx_.size(), 1u);
	EXPECT_TRUE(syslog_contains("got FLUSH_ERROR"));
	EXPECT_EQ(dbr_counter(sw_hw(), 0), posted);
}

TEST_F(VerbsDmaQ, ArmAsksBothCqsForAnyCompletion)
{
	ibv_comp_channel *channel = ibv_create_comp_channel(card_->sctx()->context);
	ASSERT_NE(channel, nullptr);
	ASSERT_NE(full(8, 2, channel), nullptr);
	ibv_cq *tx = plix_cq_to_verbs_cq(q_->sw_qp.tx_cq);
	ibv_cq *rx = plix_cq_to_verbs_cq(q_->sw_qp.rx_cq);
	EXPECT_EQ(plix_dma_q_arm(q_), 0);
	/* An unsolicited message and a write: an event from each CQ, so both
	 * were armed for any completion, not only solicited ones. */
	LocalBuf a(pd_, 64), target(pd_, 64);
	fw_send(a, "wake", 0);
	ASSERT_EQ(plix_dma_q_write(q_, a.data(), 8, a.lkey(), target.addr(), target.rkey(), nullptr), 0);
	// A set, because either CQ may signal first.
	std::set<ibv_cq *> woke;
	for (int i = 0; i < 2; i++) {
		pollfd pfd = {channel->fd, POLLIN, 0};
		ASSERT_EQ(poll(&pfd, 1, 10000), 1);
		ibv_cq *cq = nullptr;
		void *cq_ctx = nullptr;
		ASSERT_EQ(ibv_get_cq_event(channel, &cq, &cq_ctx), 0);
		woke.insert(cq);
		// Each event has to be acknowledged, since destroying a CQ waits until all its events have
		// been.
		ibv_ack_cq_events(cq, 1);
	}
	EXPECT_EQ(woke, (std::set<ibv_cq *>{tx, rx}));
	ASSERT_TRUE(progress_until([&] { return rx_.size() == 1 && q_->tx_available == 8; }));

	/* The driver refuses the first request: the second is not made. */
	ibv_context *ctx = card_->sctx()->context;
	// Swaps the driver's entry for one that returns EINVAL. A single recorded call shows that
	// arming stops at the first refusal, and the saved entry is put back before the queue is torn
	// down.
	auto *const saved = ctx->ops.req_notify_cq;
	ctx->ops.req_notify_cq = refused_req_notify_cq;
	zarnik_stub_refused_req_notify_cq.reset();
	EXPECT_EQ(plix_dma_q_arm(q_), EINVAL);
	EXPECT_EQ(zarnik_stub_refused_req_notify_cq.calls(), 1u);
	ctx->ops.req_notify_cq = saved;

	// The queue goes before the channel, because a completion channel cannot be destroyed while
	// CQs still use it. Clearing q_ keeps stop() from destroying the queue a second time.
	plix_dma_q_destroy(q_);
	q_ = nullptr;
	ibv_destroy_comp_channel(channel);
}

} // namespace
