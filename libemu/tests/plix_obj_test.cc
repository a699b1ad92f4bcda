// CQ and QP objects of the verbs, dv and devx kinds on a simulated card of
// each test's own: what the library asks the card for (the verbs recorder
// keeps the creations, the firmware recorder the mailboxes), the direct views
// the card gives back, and the card's refusals (fault rules).
#include <gtest/gtest.h>

#include <cerrno>
#include <cstdlib>
#include <memory>
#include <vector>

#include <infiniband/verbs.h>
#include <qor5/qor5dv.h>

#include "../src/plix_qp_cmd.h"
#include "plix/plix_obj.h"
#include "zarnik_test/emu_card.h"
#include "zarnik_test/fw_recorder.h"
#include "zarnik_test/syslog_capture.h"
#include "zarnik_test/verbs_recorder.h"

namespace {

using namespace zarnik_test;

// Opcodes as a mailbox carries them in its first two bytes, high byte first: 0x501 becomes 0x05,
// 0x01 in the destroy command built by hand in the last test.
constexpr uint16_t OP_CREATE_CQ = 0x400;
constexpr uint16_t OP_CREATE_QP = 0x500;
constexpr uint16_t OP_DESTROY_QP = 0x501;
constexpr uint16_t OP_RST2INIT_QP = 0x502;
constexpr uint16_t OP_INIT2RTR_QP = 0x503;
constexpr uint16_t OP_ALLOC_UAR = 0x802;
constexpr uint16_t FAULT_QUERY_EQN = 0x303;

// Gives each test a protection domain and empty recorders, then checks on the way out that the
// test left no CQ, QP, registered memory or doorbell page behind. A test must therefore destroy
// whatever it creates, including what a failed library call left alive.
class PlixObj : public EmuCardTest {
protected:
	void SetUp() override
	{
		EmuCardTest::SetUp();
		ctx_ = sctx_->context;
		pd_ = ibv_alloc_pd(ctx_);
		ASSERT_NE(pd_, nullptr);
		// The baseline is taken before the test creates anything, and the recorders are cleared
		// after the setup calls, so a test finds only its own calls in them.
		live_ = verbs_live();
		verbs_clear();
		fw_clear();
		syslog_clear();
	}
	void TearDown() override
	{
		// The hook is removed first, so one left set by a test that stopped early cannot alter
		// later views.
		verbs_edit_init_obj(nullptr);
		const VerbsLive now = verbs_live();
		EXPECT_EQ(now.cqs, live_.cqs);
		EXPECT_EQ(now.qps, live_.qps);
		EXPECT_EQ(now.umems, live_.umems);
		EXPECT_EQ(now.uars, live_.uars);
		if (pd_)
			ibv_dealloc_pd(pd_);
	}

	static plix_cq_attr cq_attr(int type, uint32_t cnt, uint32_t size)
	{
		plix_cq_attr a = {};
		a.cq_type = type;
		a.cqe_cnt = cnt;
		a.cqe_size = size;
		return a;
	}
	plix_cq *cq(int type, uint32_t cnt, uint32_t size)
	{
		plix_cq_attr a = cq_attr(type, cnt, size);
		return plix_cq_create(ctx_, &a);
	}
	// Reads the number the card gave the protection domain through the direct view, for comparison
	// with the number in a creation mailbox.
	uint32_t pdn() const
	{
		qor5dv_pd dv = {};
		qor5dv_obj obj = {};
		obj.pd.in = pd_;
		obj.pd.out = &dv;
		EXPECT_EQ(qor5dv_init_obj(&obj, QOR5DV_OBJ_PD), 0);
		return dv.pdn;
	}

	ibv_context *ctx_ = nullptr;
	ibv_pd *pd_ = nullptr;
	VerbsLive live_;
};

TEST_F(PlixObj, CqEntrySizeAndKindAreChecked)
{
	// The accepted entry sizes used in these tests are 64 and 128 bytes. The values here lie
	// below, between and above them.
	for (uint32_t size : {0u, 32u, 96u, 256u})
		EXPECT_EQ(cq(PLIX_OBJ_VERBS, 8, size), nullptr) << size;
	for (int type : {0, 4, -1})
		EXPECT_EQ(cq(type, 8, 64), nullptr) << type;
	// Empty recorders show that the refusal comes before any call to the card, and that it is
	// silent in the log.
	EXPECT_TRUE(verbs_records().empty());
	EXPECT_TRUE(fw_records().empty());
	EXPECT_TRUE(syslog_records().empty());
}

TEST_F(PlixObj, VerbsCqHasNoDirectView)
{
	plix_cq *c = cq(PLIX_OBJ_VERBS, 8, 64);
	ASSERT_NE(c, nullptr);
	EXPECT_EQ(c->type, PLIX_OBJ_VERBS);
	plix_hw_cq hw = {};
	// On Linux, -95 is -EOPNOTSUPP: the object is valid, but this kind does not offer the view.
	EXPECT_EQ(plix_cq_to_hw_cq(c, &hw), -95);
	EXPECT_NE(plix_cq_to_verbs_cq(c), nullptr);
	const auto made = verbs_find(VerbsCall::CreateCq);
	ASSERT_EQ(made.size(), 1u);
	EXPECT_EQ(made[0].cqe, 8);
	EXPECT_EQ(made[0].obj, plix_cq_to_verbs_cq(c));
	plix_cq_destroy(c);
}

TEST_F(PlixObj, DvCqReportsWhatWasMade)
{
	plix_cq *c = cq(PLIX_OBJ_DV, 100, 128);
	ASSERT_NE(c, nullptr);
	const auto made = verbs_find(VerbsCall::CreateCqDv);
	ASSERT_EQ(made.size(), 1u);
	// The library hands the count on unrounded. The rounding to 128 seen in the view below is done
	// by the card.
	EXPECT_EQ(made[0].cqe, 100);
	EXPECT_EQ(made[0].cqe_size, 128u);
	EXPECT_EQ(made[0].cq_flags, unsigned(IBV_CREATE_CQ_ATTR_IGNORE_OVERRUN));
	EXPECT_EQ(made[0].wc_flags, uint64_t(0x7f));
	plix_hw_cq hw = {};
	// Stale values go in so that the zeros checked below prove the call resets the consumer index
	// and the sequence number instead of leaving them alone.
	hw.ci = 5;
	hw.cq_sn = 9;
	ASSERT_EQ(plix_cq_to_hw_cq(c, &hw), 0);
	EXPECT_EQ(hw.cqe_cnt, 128u); // the card may make more than asked
	EXPECT_EQ(hw.cqe_size, 128u);
	EXPECT_NE(hw.cq_num, 0u);
	EXPECT_NE(hw.cq_addr, 0u);
	EXPECT_NE(hw.dbr_addr, 0u);
	EXPECT_NE(hw.uar_addr, 0u);
	EXPECT_EQ(hw.ci, 0u);
	EXPECT_EQ(hw.cq_sn, 0u);
	/* The view is the card's ring: every entry starts invalid, owned by the card. */
	auto *ring = reinterpret_cast<const uint8_t *>(static_cast<uintptr_t>(hw.cq_addr));
	for (uint32_t i = 0; i < hw.cqe_cnt; i++)
		ASSERT_EQ(ring[i * 128 + 127], 0xF1) << i;
	plix_cq_destroy(c);
}

TEST_F(PlixObj, FailedCqCreationGivesNull)
{
	// The rule counts two refusals and names no op_mod, so it covers the dv attempt and the verbs
	// attempt that follow, and nothing after them.
	ASSERT_TRUE(card_.inject_fault(OP_CREATE_CQ, 0x0f, 0x40000c, 2, {}, ENOMEM));
	EXPECT_EQ(cq(PLIX_OBJ_DV, 8, 64), nullptr);
	EXPECT_EQ(cq(PLIX_OBJ_VERBS, 8, 64), nullptr);
	ASSERT_EQ(verbs_records().size(), 2u);
	for (const VerbsRecord &r : verbs_records())
		EXPECT_EQ(r.obj, nullptr);
	/* The rule is used up: the card makes the next one. */
	plix_cq *c = cq(PLIX_OBJ_VERBS, 8, 64);
	EXPECT_NE(c, nullptr);
	plix_cq_destroy(c);
}

// Adds a send CQ with 64-byte entries and a receive CQ with 128-byte ones. They are created before
// the verbs recorder is cleared, so a search for creations finds only what the test itself asked
// for.
struct QpFixture : PlixObj {
	void SetUp() override
	{
		PlixObj::SetUp();
		tx_ = cq(PLIX_OBJ_VERBS, 8, 64);
		rx_ = cq(PLIX_OBJ_VERBS, 8, 128);
		ASSERT_NE(tx_, nullptr);
		ASSERT_NE(rx_, nullptr);
		verbs_clear();
	}
	void TearDown() override
	{
		// The CQs must be gone before the base TearDown, which compares the live counts with a
		// baseline taken before they existed.
		plix_cq_destroy(tx_);
		plix_cq_destroy(rx_);
		PlixObj::TearDown();
	}
	plix_qp_attr qp_attr(int type = PLIX_OBJ_VERBS)
	{
		plix_qp_attr a = {};
		a.qp_type = type;
		a.sq_size = 8;
		a.sq_max_sge = 1;
		a.rq_size = 4;
		a.rq_max_sge = 1;
		a.sq_cq = tx_;
		a.rq_cq = rx_;
		return a;
	}
	plix_cq *tx_ = nullptr;
	plix_cq *rx_ = nullptr;
};

TEST_F(QpFixture, VerbsQpNeedsBothCqs)
{
	plix_qp_attr a = qp_attr();
	// Each CQ is left out in turn, so a check of just one of them would not pass. No creation may
	// reach verbs in either case.
	a.sq_cq = nullptr;
	EXPECT_EQ(plix_qp_create(pd_, &a), nullptr);
	a = qp_attr();
	a.rq_cq = nullptr;
	EXPECT_EQ(plix_qp_create(pd_, &a), nullptr);
	EXPECT_TRUE(verbs_find(VerbsCall::CreateQp).empty());
}

TEST_F(QpFixture, VerbsAndDvQpsShareTheDirectView)
{
	for (int type : {PLIX_OBJ_VERBS, PLIX_OBJ_DV}) {
		verbs_clear();
		plix_qp_attr a = qp_attr(type);
		plix_qp *qp = plix_qp_create(pd_, &a);
		ASSERT_NE(qp, nullptr);
		EXPECT_EQ(qp->type, type);
		EXPECT_EQ(plix_qp_get_pd(qp), pd_);
		EXPECT_EQ(plix_qp_get_qpnum(qp), plix_qp_to_verbs_qp(qp)->qp_num);
		const auto made = verbs_find(VerbsCall::CreateQp);
		ASSERT_EQ(made.size(), 1u);
		EXPECT_EQ(made[0].qp_init.cap.max_send_wr, 8u);
		EXPECT_EQ(made[0].qp_init.cap.max_recv_wr, 4u);
		EXPECT_EQ(made[0].qp_init.send_cq, plix_cq_to_verbs_cq(tx_));
		EXPECT_EQ(made[0].qp_init.recv_cq, plix_cq_to_verbs_cq(rx_));
		plix_hw_qp hw = {};
		// A stale producer index, which the view must set back to 0.
		hw.sq.pi = 3;
		ASSERT_EQ(plix_qp_to_hw_qp(qp, &hw), 0);
		/* Send entries in 64-byte blocks, at least one per request asked for. */
		EXPECT_GE(hw.sq.wqe_cnt, 8u);
		// Exactly the 4 entries asked for, whereas the send ring may come out larger than its
		// request.
		EXPECT_EQ(hw.rq.wqe_cnt, 4u);
		EXPECT_EQ(hw.sq.pi, 0u);
		EXPECT_EQ(hw.sq.tx_db_nc, 1u); // the card's page is not write-combining
		EXPECT_NE(hw.sq.swiftbell_addr, 0u);
		EXPECT_NE(hw.sq.addr, 0u);
		EXPECT_NE(hw.rq.addr, 0u);
		EXPECT_NE(hw.dbr_addr, 0u);
		EXPECT_EQ(hw.qp_num, plix_qp_get_qpnum(qp));
		plix_qp_destroy(qp);
	}
}

// Ring strides and a write-combining doorbell a card may answer with (the
// simulated card makes 64-byte send blocks and a non-cached page).
void sq_stride_128(qor5dv_obj *obj, uint64_t type, int *)
{
	// The hook runs on direct view calls of other types too, and obj->qp is filled in only when
	// the QP bit is set.
	if (type & QOR5DV_OBJ_QP)
		obj->qp.out->sq.stride = 128;
}
void wc_doorbell(qor5dv_obj *obj, uint64_t type, int *)
{
	// A doorbell size other than 0 is how the card reports a write-combining page, which turns
	// tx_db_nc from 1 to 0 in the view.
	if (type & QOR5DV_OBJ_QP)
		obj->qp.out->bf.size = 256;
}
void view_refused(qor5dv_obj *, uint64_t, int *ret)
{
	*ret = -EINVAL;
}

TEST_F(QpFixture, ViewNeedsTheRingStrides)
{
	plix_qp_attr a = qp_attr();
	plix_qp *qp = plix_qp_create(pd_, &a);
	ASSERT_NE(qp, nullptr);
	plix_hw_qp hw = {};
	EXPECT_EQ(plix_qp_to_hw_qp(qp, &hw), 0);
	EXPECT_EQ(hw.sq.tx_db_nc, 1u);
	// Each hook replaces the one before it. The same QP is viewed every time, so a changed result
	// comes from the hook alone. A send stride of 128 is refused with -22 (-EINVAL), since the
	// view has no way to describe blocks other than 64 bytes.
	verbs_edit_init_obj(sq_stride_128);
	EXPECT_EQ(plix_qp_to_hw_qp(qp, &hw), -22);
	verbs_edit_init_obj(wc_doorbell);
	EXPECT_EQ(plix_qp_to_hw_qp(qp, &hw), 0);
	EXPECT_EQ(hw.sq.tx_db_nc, 0u);
	verbs_edit_init_obj(view_refused);
	EXPECT_EQ(plix_qp_to_hw_qp(qp, &hw), -22);
	verbs_edit_init_obj(nullptr);
	plix_qp_destroy(qp);

	/* Two scatter entries a receive: the card makes 32-byte receive entries. */
	a = qp_attr();
	// A scatter entry takes 16 bytes, so two of them double the receive stride to 32. Creation
	// still succeeds and only the view is refused.
	a.rq_max_sge = 2;
	qp = plix_qp_create(pd_, &a);
	ASSERT_NE(qp, nullptr);
	EXPECT_EQ(plix_qp_to_hw_qp(qp, &hw), -22);
	plix_qp_destroy(qp);
}

TEST_F(QpFixture, ModifyFailureIsLoggedWithTheCommand)
{
	plix_qp_attr a = qp_attr();
	plix_qp *qp = plix_qp_create(pd_, &a);
	ASSERT_NE(qp, nullptr);
	uint8_t in[plix::qp_cmd::MODIFY_IN_LEN_MAX] = {};
	uint8_t out[plix::qp_cmd::MODIFY_OUT_LEN] = {};
	const size_t inlen = plix::qp_cmd::build(in, plix::qp_cmd::QpCmd::RST2INIT, plix_qp_get_qpnum(qp), 0);
	// The status and syndrome are chosen to be recognisable: both must turn up in the log line,
	// next to the opcode taken from the command.
	ASSERT_TRUE(card_.inject_fault(OP_RST2INIT_QP, 0x10, 0x502abc));
	EXPECT_NE(plix_qp_modify(qp, in, inlen, out, sizeof(out)), 0);
	EXPECT_TRUE(syslog_contains("devx qp modify failed, opcode(0x502) op_mod(0x0) ret(-5) "
				    "errno(Input/output error) status(0x10) syndrome(0x502abc)"));
	const auto sent = fw_find(OP_RST2INIT_QP);
	ASSERT_EQ(sent.size(), 1u);
	EXPECT_EQ(sent[0].call, FwCall::QpModify);
	// For a verbs QP the command travels through the verbs object and is not sent as a devx object
	// modify.
	EXPECT_EQ(sent[0].through, plix_qp_to_verbs_qp(qp));
	/* The rule is used up: the same command goes through. */
	EXPECT_EQ(plix_qp_modify(qp, in, inlen, out, sizeof(out)), 0);
	plix_qp_destroy(qp);
}

TEST_F(PlixObj, UnknownKindHasNoNumberAndNoPd)
{
	// A QP built by hand with a kind that creation would refuse. It has no card object behind it,
	// so each call must decide on the type alone and touch nothing else.
	plix_qp qp = {};
	qp.type = 9;
	// All ones stands for no number, since real QP numbers fit in 24 bits.
	EXPECT_EQ(plix_qp_get_qpnum(&qp), 0xFFFFFFFFu);
	EXPECT_EQ(plix_qp_get_pd(&qp), nullptr);
	uint8_t in[16] = {}, out[16] = {};
	EXPECT_EQ(plix_qp_modify(&qp, in, sizeof(in), out, sizeof(out)), -22);
	plix_qp_attr a = {};
	a.qp_type = 4;
	EXPECT_EQ(plix_qp_create(pd_, &a), nullptr);
	EXPECT_TRUE(verbs_records().empty());
	EXPECT_TRUE(fw_records().empty());
}

// ---- devx kind ----

class DevxObj : public PlixObj {
protected:
	plix_cq *devx_cq(uint32_t cnt, uint32_t size) { return cq(PLIX_OBJ_DEVX, cnt, size); }
	// The doorbell page the library took for this context.
	uint32_t uar_page() const
	{
		// The latest allocation counts, because a refused attempt may come before it. The answer
		// is 0 once the verbs recorder has been cleared, so read it before that.
		const auto pages = verbs_find(VerbsCall::AllocUar);
		return pages.empty() ? 0 : pages.back().page_id;
	}
};

// Checks the creation mailbox field by field, then the view. Field positions and widths are in
// bits, so field(0xe3, 5) is the five bits from bit 0xe3, holding the base-2 logarithm of the
// entry count: 100 is rounded up to 128, which gives 7.
TEST_F(DevxObj, CqOverUserMemory)
{
	plix_cq *c = devx_cq(100, 64);
	ASSERT_NE(c, nullptr);
	const auto sent = fw_find(OP_CREATE_CQ);
	ASSERT_EQ(sent.size(), 1u);
	const FwRecord &in = sent[0];
	EXPECT_EQ(in.call, FwCall::ObjCreate);
	EXPECT_EQ(in.in.size(), 272u);
	EXPECT_EQ(in.field(0x86, 1), 1u);
	EXPECT_EQ(in.field(0x88, 3), 0u);
	EXPECT_EQ(in.field(0x8e, 1), 1u);
	EXPECT_EQ(in.field(0xe3, 5), 7u); // 128 entries
	ASSERT_NE(uar_page(), 0u);
	EXPECT_EQ(in.field(0xe8, 24), uar_page());
	EXPECT_EQ(in.field(0x120, 32), 0x10u); // the card's EQ of vector 0
	EXPECT_EQ(in.field(0x143, 5), 0u);
	// The doorbell record lies right behind the ring, at 128 * 64 = 8192 bytes. The view must come
	// to the same place, as dbr_addr is compared with cq_addr plus that offset.
	EXPECT_EQ(in.field(0x240, 64), 128u * 64);
	EXPECT_EQ(in.field(0x280, 64), 0u);
	EXPECT_EQ(in.field(0x2e0, 1), 1u);
	const auto umems = verbs_find(VerbsCall::UmemReg);
	ASSERT_EQ(umems.size(), 1u);
	// One registration holds both parts: 8192 bytes of ring and 64 for the doorbell record, 8256
	// in all.
	EXPECT_EQ(umems[0].length, 128u * 64 + 64);
	// Ring and doorbell record name the same registered memory, as there is only one.
	EXPECT_EQ(in.field(0xa0, 32), in.field(0x2c0, 32));
	EXPECT_EQ(in.status(), 0u);
	// CQ numbers are 24 bits wide, so the upper byte of the reply word is masked off.
	EXPECT_EQ(c->devx_cq.devx.id, in.out_field(64, 32) & 0xffffff);

	plix_hw_cq hw = {};
	ASSERT_EQ(plix_cq_to_hw_cq(c, &hw), 0);
	EXPECT_EQ(hw.cq_addr, umems[0].addr);
	EXPECT_EQ(hw.dbr_addr, hw.cq_addr + 128 * 64);
	EXPECT_EQ(hw.cqe_cnt, 128u);
	EXPECT_EQ(hw.cqe_size, 64u);
	EXPECT_EQ(hw.cq_num, c->devx_cq.devx.id);
	EXPECT_NE(hw.uar_addr, 0u);
	auto *ring = reinterpret_cast<const uint8_t *>(static_cast<uintptr_t>(hw.cq_addr));
	for (int i = 0; i < 128; i++)
		ASSERT_EQ(ring[i * 64 + 63], 0xF1) << i;
	plix_cq_destroy(c);
}

TEST_F(DevxObj, CqOfZeroOrOneEntryHasOne)
{
	for (uint32_t n : {0u, 1u}) {
		// Cleared on each round, so that exactly one creation is found for each count.
		fw_clear();
		plix_cq *c = devx_cq(n, 128);
		ASSERT_NE(c, nullptr) << n;
		const auto sent = fw_find(OP_CREATE_CQ);
		ASSERT_EQ(sent.size(), 1u);
		// One entry has the logarithm 0. A count of 0 is raised to 1, as there is no logarithm for
		// it.
		EXPECT_EQ(sent[0].field(0xe3, 5), 0u);
		// The entry size code is 1 for 128 bytes, against 0 for 64 bytes in the test before.
		EXPECT_EQ(sent[0].field(0x88, 3), 1u);
		EXPECT_EQ(c->devx_cq.cqe_cnt, 1u);
		plix_cq_destroy(c);
	}
}

TEST_F(DevxObj, CqFailuresLeaveNothingBehind)
{
	// With this query refused the library has no event queue to name, so it must stop before
	// sending the CQ creation.
	ASSERT_TRUE(card_.inject_fault(FAULT_QUERY_EQN, 0x03, 0));
	EXPECT_EQ(devx_cq(8, 64), nullptr);
	EXPECT_TRUE(syslog_contains("devx query_eqn failed, ret(-5) errno(Input/output error)"));
	EXPECT_TRUE(fw_find(OP_CREATE_CQ).empty());

	ASSERT_TRUE(card_.inject_fault(OP_CREATE_CQ, 0x03, 0x42));
	EXPECT_EQ(devx_cq(8, 64), nullptr);
	EXPECT_TRUE(syslog_contains("devx obj create failed, opcode(0x400) obj_type(0x0)"));
	EXPECT_TRUE(syslog_contains("status(0x3) syndrome(0x42)"));
	/* Both attempts registered their memory and took a doorbell page, and gave them back. */
	EXPECT_EQ(verbs_find(VerbsCall::UmemReg).size(), verbs_find(VerbsCall::UmemDereg).size());
}

// Supplies a send and a receive CQ of the devx kind, so their numbers can be compared with those
// in the QP's mailbox.
class DevxQp : public DevxObj {
protected:
	void SetUp() override
	{
		DevxObj::SetUp();
		tx_ = devx_cq(8, 64);
		rx_ = devx_cq(8, 128);
		ASSERT_NE(tx_, nullptr);
		ASSERT_NE(rx_, nullptr);
		// Must be read before verbs_clear(), which drops the allocation record that uar_page()
		// looks for.
		page_ = uar_page();
		fw_clear();
		verbs_clear();
	}
	void TearDown() override
	{
		plix_cq_destroy(tx_);
		plix_cq_destroy(rx_);
		DevxObj::TearDown();
	}
	// A size of 0 leaves out that side of the queue. The receive CQ can be swapped to provoke a
	// refusal, and the user index is an easily recognised value to find again in the mailbox.
	plix_qp *devx_qp(uint32_t sq, uint32_t rq, plix_cq *rq_cq = nullptr)
	{
		plix_qp_attr a = {};
		a.qp_type = PLIX_OBJ_DEVX;
		a.sq_size = sq;
		a.rq_size = rq;
		a.sq_cq = tx_;
		a.rq_cq = rq_cq ? rq_cq : rx_;
		a.uidx = 0x1234;
		return plix_qp_create(pd_, &a);
	}
	plix_cq *tx_ = nullptr;
	plix_cq *rx_ = nullptr;
	uint32_t page_ = 0;
};

// Follows the smallest ring through layout, mailbox and view. The receive entry takes 16 bytes and
// the send entry 64, together 80, rounded up to a multiple of 64 as 128. The doorbell record
// starts there and takes 64 more, so 192 bytes are registered.
TEST_F(DevxQp, OneEntryEachMakesA128ByteRing)
{
	plix_qp *qp = devx_qp(1, 1);
	ASSERT_NE(qp, nullptr);
	const auto umems = verbs_find(VerbsCall::UmemReg);
	ASSERT_EQ(umems.size(), 1u);
	EXPECT_EQ(umems[0].length, 192u);
	EXPECT_EQ(qp->devx_qp.dbr_offset, 128u);
	const auto sent = fw_find(OP_CREATE_QP);
	ASSERT_EQ(sent.size(), 1u);
	const FwRecord &in = sent[0];
	EXPECT_EQ(in.in.size(), 464u);
	EXPECT_EQ(in.field(0x40, 1), 1u);
	EXPECT_EQ(in.field(0xc8, 8), 0u);
	EXPECT_EQ(in.field(0xd2, 1), 1u);
	EXPECT_EQ(in.field(0xd3, 2), 3u);
	EXPECT_EQ(in.field(0xe8, 24), pdn());
	// Both ring sizes are sent as logarithms, so one entry is 0. Bit 0x110 tells an absent send
	// side apart from a send ring of one entry.
	EXPECT_EQ(in.field(0x109, 4), 0u);
	EXPECT_EQ(in.field(0x110, 1), 0u);
	EXPECT_EQ(in.field(0x111, 4), 0u);
	EXPECT_EQ(in.field(0x128, 24), page_);
	EXPECT_EQ(in.field(0x148, 24), 0x1234u);
	EXPECT_EQ(in.field(0x4a8, 24), tx_->devx_cq.devx.id);
	EXPECT_EQ(in.field(0x5a8, 24), rx_->devx_cq.devx.id);
	// The doorbell record's offset within the registered memory, equal to the dbr_offset checked
	// above.
	EXPECT_EQ(in.field(0x5c0, 64), 128u);
	EXPECT_EQ(in.field(0x625, 3), 0u);
	EXPECT_EQ(in.field(0x6f0, 8), 0x11u);
	EXPECT_EQ(in.field(0x6f8, 8), 0x02u);
	EXPECT_EQ(in.field(0x743, 1), 1u);
	// Ring and doorbell record again share a single registration.
	EXPECT_EQ(in.field(0x7e0, 32), in.field(0x840, 32));
	EXPECT_EQ(in.field(0x860, 1), 1u);
	EXPECT_EQ(in.field(0x882, 1), 1u);
	EXPECT_EQ(in.status(), 0u);
	EXPECT_EQ(plix_qp_get_qpnum(qp), qp->devx_qp.devx.id);
	EXPECT_EQ(plix_qp_get_qpnum(qp), in.out_field(64, 32) & 0xffffff);
	EXPECT_EQ(plix_qp_get_pd(qp), pd_);

	plix_hw_qp hw = {};
	ASSERT_EQ(plix_qp_to_hw_qp(qp, &hw), 0);
	EXPECT_EQ(hw.rq.addr, umems[0].addr);
	// The receive ring comes first, so the send ring starts after its single 16-byte entry.
	EXPECT_EQ(hw.sq.addr, hw.rq.addr + 16);
	EXPECT_EQ(hw.dbr_addr, hw.rq.addr + 128);
	EXPECT_EQ(hw.sq.wqe_cnt, 1u);
	EXPECT_EQ(hw.rq.wqe_cnt, 1u);
	EXPECT_EQ(hw.sq.tx_db_nc, 1u);
	EXPECT_EQ(hw.qp_num, plix_qp_get_qpnum(qp));
	EXPECT_FALSE(syslog_contains("swiftbell"));
	plix_qp_destroy(qp);
}

// An absent side must be marked as such in the mailbox and must carry CQ number 0, even though
// both CQs are passed in the attributes.
TEST_F(DevxQp, QueueWithoutSendOrReceiveSide)
{
	plix_qp *qp = devx_qp(0, 4);
	ASSERT_NE(qp, nullptr);
	auto sent = fw_find(OP_CREATE_QP);
	ASSERT_EQ(sent.size(), 1u);
	EXPECT_EQ(sent[0].field(0x110, 1), 1u);
	EXPECT_EQ(sent[0].field(0x4a8, 24), 0u);
	EXPECT_EQ(sent[0].field(0x6f0, 8), 0u);
	// Four receive entries, sent as the logarithm 2.
	EXPECT_EQ(sent[0].field(0x109, 4), 2u);
	EXPECT_EQ(sent[0].status(), 0u);
	plix_qp_destroy(qp);

	qp = devx_qp(3, 0);
	ASSERT_NE(qp, nullptr);
	sent = fw_find(OP_CREATE_QP);
	ASSERT_EQ(sent.size(), 2u);
	// The value 3 marks the missing receive side, where a QP with one has 0.
	EXPECT_EQ(sent[1].field(0x625, 3), 3u);
	EXPECT_EQ(sent[1].field(0x5a8, 24), 0u);
	EXPECT_EQ(sent[1].field(0x6f8, 8), 0u);
	// Three send entries are rounded up to 4, whose logarithm is 2. The ring is then 4 * 64 = 256
	// bytes, with 64 more for the doorbell record.
	EXPECT_EQ(sent[1].field(0x111, 4), 2u);
	EXPECT_EQ(sent[1].status(), 0u);
	const auto umems = verbs_find(VerbsCall::UmemReg);
	ASSERT_EQ(umems.size(), 2u);
	EXPECT_EQ(umems[1].length, 4u * 64 + 64); // only the send entries
	plix_qp_destroy(qp);
}

TEST_F(DevxQp, RefusedAttributes)
{
	EXPECT_EQ(devx_qp(4, 4, tx_), nullptr); // 64-byte receive CQEs
	EXPECT_TRUE(syslog_contains("RX CQE size 64 must be 128"));
	EXPECT_TRUE(fw_find(OP_CREATE_QP).empty());
	// Equal counts hold whether the refusal comes before or after the memory is registered, so the
	// test does not fix that order.
	EXPECT_EQ(verbs_find(VerbsCall::UmemReg).size(), verbs_find(VerbsCall::UmemDereg).size());
	verbs_clear();
	plix_qp_attr a = {};
	a.qp_type = PLIX_OBJ_DEVX;
	a.sq_size = 4;
	a.sq_max_inline_size = 257;
	EXPECT_EQ(plix_qp_create(pd_, &a), nullptr);
	/* Nothing made: no memory registered, no command sent. */
	EXPECT_TRUE(verbs_find(VerbsCall::UmemReg).empty());
	EXPECT_TRUE(fw_records().empty());
}

TEST_F(DevxObj, WriteCombiningPageStillGivesTheViewAfterAWarning)
{
	/* The card refuses the non-cached page (op_mod: the page type). */
	ASSERT_TRUE(card_.inject_fault(OP_ALLOC_UAR, 0x03, 0, 1, QOR5DV_UAR_ALLOC_TYPE_NC, ENOMEM));
	plix_cq *tx = devx_cq(4, 64);
	plix_cq *rx = devx_cq(4, 128);
	ASSERT_NE(tx, nullptr);
	ASSERT_NE(rx, nullptr);
	const auto pages = verbs_find(VerbsCall::AllocUar);
	// Two allocations for two CQs: the refused attempt and its write-combining replacement, both
	// made for the first CQ. The second CQ takes no page of its own but uses the one already held.
	ASSERT_EQ(pages.size(), 2u);
	EXPECT_EQ(pages[0].access, unsigned(QOR5DV_UAR_ALLOC_TYPE_NC));
	EXPECT_EQ(pages[0].obj, nullptr);
	EXPECT_EQ(pages[1].access, unsigned(QOR5DV_UAR_ALLOC_TYPE_WC));
	EXPECT_NE(pages[1].obj, nullptr);
	plix_qp_attr a = {};
	a.qp_type = PLIX_OBJ_DEVX;
	a.sq_size = 2;
	a.rq_size = 2;
	a.sq_cq = tx;
	a.rq_cq = rx;
	plix_qp *qp = plix_qp_create(pd_, &a);
	ASSERT_NE(qp, nullptr);
	plix_hw_qp hw = {};
	EXPECT_EQ(plix_qp_to_hw_qp(qp, &hw), 0);
	// The view still reports a non-cached doorbell although the page is write-combining; the log
	// line is the only sign of the difference.
	EXPECT_EQ(hw.sq.tx_db_nc, 1u);
	EXPECT_TRUE(syslog_contains("UAR has swiftbell enabled. Not possible on DPU. Assuming a bug"));
	plix_qp_destroy(qp);
	plix_cq_destroy(rx);
	plix_cq_destroy(tx);
}

TEST_F(DevxQp, ModifyAndDestroyFailuresAreLogged)
{
	plix_qp *qp = devx_qp(2, 2);
	ASSERT_NE(qp, nullptr);
	const uint32_t qpn = plix_qp_get_qpnum(qp);
	uint8_t in[plix::qp_cmd::MODIFY_IN_LEN_MAX] = {};
	uint8_t out[plix::qp_cmd::MODIFY_OUT_LEN] = {};
	// Skipping the step to INIT does no harm here, because the injected rule answers this command
	// with a failure.
	const size_t inlen = plix::qp_cmd::build(in, plix::qp_cmd::QpCmd::INIT2RTR, qpn, qpn);
	ASSERT_TRUE(card_.inject_fault(OP_INIT2RTR_QP, 0x10, 0));
	EXPECT_NE(plix_qp_modify(qp, in, inlen, out, sizeof(out)), 0);
	// The QP number is known only at run time, so the expected log line has to be formatted.
	char line[160];
	snprintf(line, sizeof(line),
		 "devx obj modify failed, opcode(0x503) obj_type(0x0) obj_id(0x%x) ret(-5) "
		 "errno(Input/output error) status(0x10)",
		 qpn);
	EXPECT_TRUE(syslog_contains(line)) << line;

	/* A destroy the card refuses: the QP stays on the card, its memory stays
	 * registered, and the library keeps that memory (the card may still
	 * write there). The test then destroys the QP itself and takes the
	 * memory back. */
	ASSERT_TRUE(card_.inject_fault(OP_DESTROY_QP, 0x03, 0x501002));
	// Both pointers are saved now because the QP must not be used after plix_qp_destroy().
	void *const kept_buf = qp->devx_qp.devx.umem.buf;
	qor5dv_devx_umem *const kept_umem = qp->devx_qp.devx.umem.devx_umem;
	plix_qp_destroy(qp);
	// The card still holds the QP that uses this memory, so deregistering it fails as well.
	EXPECT_TRUE(syslog_contains("devx umem dereg failed"));
	uint8_t din[16] = {0x05, 0x01};
	// The 24-bit QP number goes into bytes 9 to 11, high byte first: 0x000123 would be written as
	// 0x00, 0x01, 0x23.
	din[9] = uint8_t(qpn >> 16);
	din[10] = uint8_t(qpn >> 8);
	din[11] = uint8_t(qpn);
	uint8_t dout[16] = {};
	EXPECT_EQ(qor5dv_devx_general_cmd(ctx_, din, sizeof(din), dout, sizeof(dout)), 0);
	// The order matters: the memory can be deregistered only once the QP is gone, and the buffer
	// freed only once the card no longer has it registered. Without these steps the live counts in
	// TearDown would not match.
	EXPECT_EQ(qor5dv_devx_umem_dereg(kept_umem), 0);
	free(kept_buf);
	EXPECT_TRUE(syslog_contains("devx obj destroy failed, ret(-5)"));
	// The flag keeps the loop from passing when no destroy of this QP was recorded at all.
	bool seen = false;
	for (const FwRecord &r : fw_records())
		if (r.call == FwCall::ObjDestroy && r.obj_id == qpn) {
			seen = true;
			EXPECT_NE(r.ret, 0);
		}
	EXPECT_TRUE(seen);
}

} // namespace
