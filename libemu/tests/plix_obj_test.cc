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
