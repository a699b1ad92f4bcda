// CQ and QP objects of the verbs and dv kinds on a fake verbs device.
#include <gtest/gtest.h>

#include <memory>

#include "fake_verbs.h"
#include "plix/plix_obj.h"
#include "zarnik_test/syslog_capture.h"

namespace {

using plix_test::FakeVerbs;

class PlixObj : public testing::Test {
protected:
	void SetUp() override
	{
		fake_ = std::make_unique<FakeVerbs>();
		plix_test::g_verbs = fake_.get();
		zarnik_test::syslog_clear();
	}
	void TearDown() override
	{
		EXPECT_EQ(fake_->live_cqs, 0);
		EXPECT_EQ(fake_->live_qps, 0);
		plix_test::g_verbs = nullptr;
	}

	static plix_cq_attr cq_attr(int type, uint32_t cnt, uint32_t size)
	{
		plix_cq_attr a = {};
		a.cq_type = type;
		a.cqe_cnt = cnt;
		a.cqe_size = size;
		return a;
	}

	std::unique_ptr<FakeVerbs> fake_;
};

TEST_F(PlixObj, CqEntrySizeAndKindAreChecked)
{
	for (uint32_t size : {0u, 32u, 96u, 256u}) {
		plix_cq_attr a = cq_attr(PLIX_OBJ_VERBS, 8, size);
		EXPECT_EQ(plix_cq_create(fake_->ctx(), &a), nullptr) << size;
	}
	for (int type : {0, 4, -1}) {
		plix_cq_attr a = cq_attr(type, 8, 64);
		EXPECT_EQ(plix_cq_create(fake_->ctx(), &a), nullptr) << type;
	}
	EXPECT_TRUE(fake_->cq_creates.empty());
	EXPECT_TRUE(zarnik_test::syslog_records().empty());
}

TEST_F(PlixObj, VerbsCqHasNoDirectView)
{
	plix_cq_attr a = cq_attr(PLIX_OBJ_VERBS, 8, 64);
	plix_cq *cq = plix_cq_create(fake_->ctx(), &a);
	ASSERT_NE(cq, nullptr);
	EXPECT_EQ(cq->type, PLIX_OBJ_VERBS);
	plix_hw_cq hw = {};
	EXPECT_EQ(plix_cq_to_hw_cq(cq, &hw), -95);
	EXPECT_NE(plix_cq_to_verbs_cq(cq), nullptr);
	plix_cq_destroy(cq);
}

TEST_F(PlixObj, DvCqReportsWhatWasMade)
{
	plix_cq_attr a = cq_attr(PLIX_OBJ_DV, 100, 128);
	plix_cq *cq = plix_cq_create(fake_->ctx(), &a);
	ASSERT_NE(cq, nullptr);
	ASSERT_EQ(fake_->dv_cqe_sizes.size(), 1u);
	EXPECT_EQ(fake_->dv_cqe_sizes[0], 128);
	plix_hw_cq hw = {};
	hw.ci = 5;
	hw.cq_sn = 9;
	ASSERT_EQ(plix_cq_to_hw_cq(cq, &hw), 0);
	EXPECT_EQ(hw.cqe_cnt, 128u); // the library may make more than asked
	EXPECT_EQ(hw.cqe_size, 128u);
	EXPECT_EQ(hw.cq_num, 0x40u + 100);
	EXPECT_NE(hw.cq_addr, 0u);
	EXPECT_NE(hw.dbr_addr, 0u);
	EXPECT_NE(hw.uar_addr, 0u);
	EXPECT_EQ(hw.ci, 0u);
	EXPECT_EQ(hw.cq_sn, 0u);
	plix_cq_destroy(cq);
}

TEST_F(PlixObj, FailedCqCreationGivesNull)
{
	fake_->create_cq_fails = true;
	plix_cq_attr a = cq_attr(PLIX_OBJ_DV, 8, 64);
	EXPECT_EQ(plix_cq_create(fake_->ctx(), &a), nullptr);
	a.cq_type = PLIX_OBJ_VERBS;
	EXPECT_EQ(plix_cq_create(fake_->ctx(), &a), nullptr);
}

struct QpFixture : PlixObj {
	void SetUp() override
	{
		PlixObj::SetUp();
		plix_cq_attr a = cq_attr(PLIX_OBJ_VERBS, 8, 64);
		tx_ = plix_cq_create(fake_->ctx(), &a);
		a.cqe_size = 128;
		rx_ = plix_cq_create(fake_->ctx(), &a);
		ASSERT_NE(tx_, nullptr);
		ASSERT_NE(rx_, nullptr);
	}
	void TearDown() override
	{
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
	a.sq_cq = nullptr;
	EXPECT_EQ(plix_qp_create(fake_->pd(), &a), nullptr);
	a = qp_attr();
	a.rq_cq = nullptr;
	EXPECT_EQ(plix_qp_create(fake_->pd(), &a), nullptr);
	EXPECT_TRUE(fake_->qp_inits.empty());
}

TEST_F(QpFixture, VerbsAndDvQpsShareTheDirectView)
{
	for (int type : {PLIX_OBJ_VERBS, PLIX_OBJ_DV}) {
		plix_qp_attr a = qp_attr(type);
		plix_qp *qp = plix_qp_create(fake_->pd(), &a);
		ASSERT_NE(qp, nullptr);
		EXPECT_EQ(qp->type, type);
		EXPECT_EQ(plix_qp_get_pd(qp), fake_->pd());
		EXPECT_EQ(plix_qp_get_qpnum(qp), plix_qp_to_verbs_qp(qp)->qp_num);
		plix_hw_qp hw = {};
		hw.sq.pi = 3;
		ASSERT_EQ(plix_qp_to_hw_qp(qp, &hw), 0);
		EXPECT_EQ(hw.sq.wqe_cnt, 8u);
		EXPECT_EQ(hw.rq.wqe_cnt, 4u);
		EXPECT_EQ(hw.sq.pi, 0u);
		EXPECT_EQ(hw.sq.tx_db_nc, 1u); // write-combining size 0
		EXPECT_NE(hw.sq.swiftbell_addr, 0u);
		EXPECT_EQ(hw.qp_num, plix_qp_get_qpnum(qp));
		plix_qp_destroy(qp);
	}
}

TEST_F(QpFixture, ViewNeedsTheRingStrides)
{
	plix_qp_attr a = qp_attr();
	plix_qp *qp = plix_qp_create(fake_->pd(), &a);
	ASSERT_NE(qp, nullptr);
	plix_hw_qp hw = {};
	fake_->rq_stride = 32;
	EXPECT_EQ(plix_qp_to_hw_qp(qp, &hw), -22);
	fake_->rq_stride = 16;
	fake_->sq_stride = 128;
	EXPECT_EQ(plix_qp_to_hw_qp(qp, &hw), -22);
	fake_->sq_stride = 64;
	fake_->bf_size = 256;
	EXPECT_EQ(plix_qp_to_hw_qp(qp, &hw), 0);
	EXPECT_EQ(hw.sq.tx_db_nc, 0u);
	fake_->init_obj_fails = true;
	EXPECT_EQ(plix_qp_to_hw_qp(qp, &hw), -22);
	plix_qp_destroy(qp);
}

TEST_F(QpFixture, ModifyFailureIsLoggedWithTheCommand)
{
	plix_qp_attr a = qp_attr();
	plix_qp *qp = plix_qp_create(fake_->pd(), &a);
	ASSERT_NE(qp, nullptr);
	uint8_t in[272] = {0x05, 0x02, 0, 0, 0, 0, 0x00, 0x07};
	uint8_t out[16];
	fake_->modify_fail_at = 0;
	EXPECT_NE(plix_qp_modify(qp, in, sizeof(in), out, sizeof(out)), 0);
	EXPECT_TRUE(zarnik_test::syslog_contains("devx qp modify failed, opcode(0x502) op_mod(0x7) ret(-5) "
						 "errno(Input/output error) status(0x10) syndrome(0x0)"));
	EXPECT_EQ(plix_qp_modify(qp, in, sizeof(in), out, sizeof(out)), 0);
	plix_qp_destroy(qp);
}

TEST_F(PlixObj, UnknownKindHasNoNumberAndNoPd)
{
	plix_qp qp = {};
	qp.type = 9;
	EXPECT_EQ(plix_qp_get_qpnum(&qp), 0xFFFFFFFFu);
	EXPECT_EQ(plix_qp_get_pd(&qp), nullptr);
	uint8_t in[16] = {}, out[16] = {};
	EXPECT_EQ(plix_qp_modify(&qp, in, sizeof(in), out, sizeof(out)), -22);
	plix_qp_attr a = {};
	a.qp_type = 4;
	EXPECT_EQ(plix_qp_create(fake_->pd(), &a), nullptr);
}

} // namespace

// ---- devx kind ----

namespace {

uint64_t be_bits(const std::vector<uint8_t> &buf, size_t off, unsigned width)
{
	uint64_t v = 0;
	for (unsigned i = 0; i < width; i++) {
		const size_t bit = off + i;
		v = (v << 1) | ((buf.at(bit / 8) >> (7 - bit % 8)) & 1);
	}
	return v;
}

class DevxObj : public PlixObj {
protected:
	void TearDown() override
	{
		EXPECT_EQ(fake_->live_objs, 0);
		EXPECT_EQ(fake_->live_umems, 0);
		EXPECT_EQ(fake_->live_uars, 0);
		PlixObj::TearDown();
	}
	plix_cq *devx_cq(uint32_t cnt, uint32_t size)
	{
		plix_cq_attr a = cq_attr(PLIX_OBJ_DEVX, cnt, size);
		return plix_cq_create(fake_->ctx(), &a);
	}
};

TEST_F(DevxObj, CqOverUserMemory)
{
	plix_cq *cq = devx_cq(100, 64);
	ASSERT_NE(cq, nullptr);
	ASSERT_EQ(fake_->obj_creates.size(), 1u);
	const auto &in = fake_->obj_creates[0];
	EXPECT_EQ(in.size(), 272u);
	EXPECT_EQ(be_bits(in, 0x00, 16), 0x400u);
	EXPECT_EQ(be_bits(in, 0x86, 1), 1u);
	EXPECT_EQ(be_bits(in, 0x88, 3), 0u);
	EXPECT_EQ(be_bits(in, 0x8e, 1), 1u);
	EXPECT_EQ(be_bits(in, 0xe3, 5), 7u); // 128 entries
	EXPECT_EQ(be_bits(in, 0xe8, 24), 0x21u);
	EXPECT_EQ(be_bits(in, 0x120, 32), 5u);
	EXPECT_EQ(be_bits(in, 0x143, 5), 0u);
	EXPECT_EQ(be_bits(in, 0x240, 64), 128u * 64);
	EXPECT_EQ(be_bits(in, 0x280, 64), 0u);
	EXPECT_EQ(be_bits(in, 0x2e0, 1), 1u);
	ASSERT_EQ(fake_->umem_regs.size(), 1u);
	EXPECT_EQ(fake_->umem_regs[0].second, 128u * 64 + 64);
	EXPECT_EQ(be_bits(in, 0xa0, 32), be_bits(in, 0x2c0, 32));
	EXPECT_EQ(cq->devx_cq.devx.id, 0x80u);

	plix_hw_cq hw = {};
	ASSERT_EQ(plix_cq_to_hw_cq(cq, &hw), 0);
	EXPECT_EQ(hw.cq_addr, fake_->umem_regs[0].first);
	EXPECT_EQ(hw.dbr_addr, hw.cq_addr + 128 * 64);
	EXPECT_EQ(hw.cqe_cnt, 128u);
	EXPECT_EQ(hw.cqe_size, 64u);
	EXPECT_EQ(hw.cq_num, 0x80u);
	EXPECT_NE(hw.uar_addr, 0u);
	auto *ring = reinterpret_cast<const uint8_t *>(static_cast<uintptr_t>(hw.cq_addr));
	for (int i = 0; i < 128; i++)
		ASSERT_EQ(ring[i * 64 + 63], 0xF1) << i;
	plix_cq_destroy(cq);
}

TEST_F(DevxObj, CqOfZeroOrOneEntryHasOne)
{
	for (uint32_t n : {0u, 1u}) {
		plix_cq *cq = devx_cq(n, 128);
		ASSERT_NE(cq, nullptr);
		EXPECT_EQ(be_bits(fake_->obj_creates.back(), 0xe3, 5), 0u);
		EXPECT_EQ(be_bits(fake_->obj_creates.back(), 0x88, 3), 1u);
		EXPECT_EQ(cq->devx_cq.cqe_cnt, 1u);
		plix_cq_destroy(cq);
	}
}

TEST_F(DevxObj, CqFailuresLeaveNothingBehind)
{
	fake_->eqn_query_fails = true;
	EXPECT_EQ(devx_cq(8, 64), nullptr);
	EXPECT_TRUE(zarnik_test::syslog_contains("devx query_eqn failed, ret(-5) errno(Input/output error)"));
	fake_->eqn_query_fails = false;
	fake_->obj_create_fails = true;
	EXPECT_EQ(devx_cq(8, 64), nullptr);
	EXPECT_TRUE(zarnik_test::syslog_contains("devx obj create failed, opcode(0x400) obj_type(0x0)"));
	EXPECT_TRUE(zarnik_test::syslog_contains("status(0x3) syndrome(0x42)"));
}

class DevxQp : public DevxObj {
protected:
	void SetUp() override
	{
		DevxObj::SetUp();
		tx_ = devx_cq(8, 64);
		rx_ = devx_cq(8, 128);
		ASSERT_NE(tx_, nullptr);
		ASSERT_NE(rx_, nullptr);
		fake_->obj_creates.clear();
		fake_->umem_regs.clear();
	}
	void TearDown() override
	{
		plix_cq_destroy(tx_);
		plix_cq_destroy(rx_);
		DevxObj::TearDown();
	}
	plix_qp *devx_qp(uint32_t sq, uint32_t rq, plix_cq *rq_cq = nullptr)
	{
		plix_qp_attr a = {};
		a.qp_type = PLIX_OBJ_DEVX;
		a.sq_size = sq;
		a.rq_size = rq;
		a.sq_cq = tx_;
		a.rq_cq = rq_cq ? rq_cq : rx_;
		a.uidx = 0x1234;
		return plix_qp_create(fake_->pd(), &a);
	}
	plix_cq *tx_ = nullptr;
	plix_cq *rx_ = nullptr;
};

TEST_F(DevxQp, OneEntryEachMakesA128ByteRing)
{
	plix_qp *qp = devx_qp(1, 1);
	ASSERT_NE(qp, nullptr);
	ASSERT_EQ(fake_->umem_regs.size(), 1u);
	EXPECT_EQ(fake_->umem_regs[0].second, 192u);
	EXPECT_EQ(qp->devx_qp.dbr_offset, 128u);
	const auto &in = fake_->obj_creates.at(0);
	EXPECT_EQ(in.size(), 464u);
	EXPECT_EQ(be_bits(in, 0x00, 16), 0x500u);
	EXPECT_EQ(be_bits(in, 0x40, 1), 1u);
	EXPECT_EQ(be_bits(in, 0xc8, 8), 0u);
	EXPECT_EQ(be_bits(in, 0xd2, 1), 1u);
	EXPECT_EQ(be_bits(in, 0xd3, 2), 3u);
	EXPECT_EQ(be_bits(in, 0xe8, 24), 0x33u);
	EXPECT_EQ(be_bits(in, 0x109, 4), 0u);
	EXPECT_EQ(be_bits(in, 0x110, 1), 0u);
	EXPECT_EQ(be_bits(in, 0x111, 4), 0u);
	EXPECT_EQ(be_bits(in, 0x128, 24), 0x21u);
	EXPECT_EQ(be_bits(in, 0x148, 24), 0x1234u);
	EXPECT_EQ(be_bits(in, 0x4a8, 24), tx_->devx_cq.devx.id);
	EXPECT_EQ(be_bits(in, 0x5a8, 24), rx_->devx_cq.devx.id);
	EXPECT_EQ(be_bits(in, 0x5c0, 64), 128u);
	EXPECT_EQ(be_bits(in, 0x625, 3), 0u);
	EXPECT_EQ(be_bits(in, 0x6f0, 8), 0x11u);
	EXPECT_EQ(be_bits(in, 0x6f8, 8), 0x02u);
	EXPECT_EQ(be_bits(in, 0x743, 1), 1u);
	EXPECT_EQ(be_bits(in, 0x7e0, 32), be_bits(in, 0x840, 32));
	EXPECT_EQ(be_bits(in, 0x860, 1), 1u);
	EXPECT_EQ(be_bits(in, 0x882, 1), 1u);
	EXPECT_EQ(plix_qp_get_qpnum(qp), qp->devx_qp.devx.id);
	EXPECT_EQ(plix_qp_get_pd(qp), fake_->pd());

	plix_hw_qp hw = {};
	ASSERT_EQ(plix_qp_to_hw_qp(qp, &hw), 0);
	EXPECT_EQ(hw.rq.addr, fake_->umem_regs[0].first);
	EXPECT_EQ(hw.sq.addr, hw.rq.addr + 16);
	EXPECT_EQ(hw.dbr_addr, hw.rq.addr + 128);
	EXPECT_EQ(hw.sq.wqe_cnt, 1u);
	EXPECT_EQ(hw.rq.wqe_cnt, 1u);
	EXPECT_EQ(hw.sq.tx_db_nc, 1u);
	EXPECT_EQ(hw.qp_num, plix_qp_get_qpnum(qp));
	EXPECT_FALSE(zarnik_test::syslog_contains("swiftbell"));
	plix_qp_destroy(qp);
}

TEST_F(DevxQp, QueueWithoutSendOrReceiveSide)
{
	plix_qp *qp = devx_qp(0, 4);
	ASSERT_NE(qp, nullptr);
	const auto &no_sq = fake_->obj_creates.at(0);
	EXPECT_EQ(be_bits(no_sq, 0x110, 1), 1u);
	EXPECT_EQ(be_bits(no_sq, 0x4a8, 24), 0u);
	EXPECT_EQ(be_bits(no_sq, 0x6f0, 8), 0u);
	EXPECT_EQ(be_bits(no_sq, 0x109, 4), 2u);
	plix_qp_destroy(qp);

	qp = devx_qp(3, 0);
	ASSERT_NE(qp, nullptr);
	const auto &no_rq = fake_->obj_creates.at(1);
	EXPECT_EQ(be_bits(no_rq, 0x625, 3), 3u);
	EXPECT_EQ(be_bits(no_rq, 0x5a8, 24), 0u);
	EXPECT_EQ(be_bits(no_rq, 0x6f8, 8), 0u);
	EXPECT_EQ(be_bits(no_rq, 0x111, 4), 2u);
	EXPECT_EQ(fake_->umem_regs.at(1).second, 4u * 64 + 64); // only the send entries
	plix_qp_destroy(qp);
}

TEST_F(DevxQp, RefusedAttributes)
{
	EXPECT_EQ(devx_qp(4, 4, tx_), nullptr); // 64-byte receive CQEs
	EXPECT_TRUE(zarnik_test::syslog_contains("RX CQE size 64 must be 128"));
	plix_qp_attr a = {};
	a.qp_type = PLIX_OBJ_DEVX;
	a.sq_size = 4;
	a.sq_max_inline_size = 257;
	const size_t regs = fake_->umem_regs.size();
	EXPECT_EQ(plix_qp_create(fake_->pd(), &a), nullptr);
	EXPECT_EQ(fake_->umem_regs.size(), regs); // nothing made
	EXPECT_TRUE(fake_->obj_creates.empty());
}

TEST_F(DevxObj, WriteCombiningPageStillGivesTheViewAfterAWarning)
{
	fake_->nc_uar_refused = true;
	plix_cq *tx = devx_cq(4, 64);
	plix_cq *rx = devx_cq(4, 128);
	ASSERT_NE(tx, nullptr);
	ASSERT_NE(rx, nullptr);
	plix_qp_attr a = {};
	a.qp_type = PLIX_OBJ_DEVX;
	a.sq_size = 2;
	a.rq_size = 2;
	a.sq_cq = tx;
	a.rq_cq = rx;
	plix_qp *qp = plix_qp_create(fake_->pd(), &a);
	ASSERT_NE(qp, nullptr);
	plix_hw_qp hw = {};
	EXPECT_EQ(plix_qp_to_hw_qp(qp, &hw), 0);
	EXPECT_EQ(hw.sq.tx_db_nc, 1u);
	EXPECT_TRUE(zarnik_test::syslog_contains("UAR has swiftbell enabled. Not possible on DPU. Assuming a bug"));
	plix_qp_destroy(qp);
	plix_cq_destroy(rx);
	plix_cq_destroy(tx);
}

TEST_F(DevxQp, ModifyAndDestroyFailuresAreLogged)
{
	plix_qp *qp = devx_qp(2, 2);
	ASSERT_NE(qp, nullptr);
	uint8_t in[272] = {0x05, 0x03, 0, 0, 0, 0, 0, 0, 0, 0x00, 0x00, 0x81};
	uint8_t out[16];
	fake_->obj_modify_fails = true;
	EXPECT_NE(plix_qp_modify(qp, in, sizeof(in), out, sizeof(out)), 0);
	EXPECT_TRUE(zarnik_test::syslog_contains("devx obj modify failed, opcode(0x503) obj_type(0x0) obj_id(0x81) "
						 "ret(-5) errno(Input/output error) status(0x10)"));
	fake_->obj_destroy_fails = true;
	plix_qp_destroy(qp);
	EXPECT_TRUE(zarnik_test::syslog_contains("devx obj destroy failed, ret(-5)"));
	fake_->obj_destroy_fails = false;
}

} // namespace
