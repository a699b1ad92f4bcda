// CQ and QP objects of every kind against the simulated adapter: creation,
// the direct views and state changes.
#include <gtest/gtest.h>

#include <infiniband/verbs.h>

#include "../src/plix_qp_cmd.h"
#include "dma_q_sim.h"
#include "plix/plix_obj.h"

namespace {

using plix::qp_cmd::QpCmd;

// Runs the same checks for each object kind passed as the parameter. The simulated adapter is
// started in SetUp with a fatal assertion, so a test body, and with it sim_.pd(), is reached only
// once the adapter is up.
class ObjOnSim : public testing::TestWithParam<int> {
protected:
	void SetUp() override { ASSERT_TRUE(sim_.start()) << sim_.error(); }

	plix_cq *cq(int type, uint32_t cnt, uint32_t size)
	{
		plix_cq_attr a = {};
		a.cq_type = type;
		a.cqe_cnt = cnt;
		a.cqe_size = size;
		return plix_cq_create(sim_.pd()->context, &a);
	}

	plix_test::DmaSim sim_;
};

TEST_P(ObjOnSim, QueuePairGoesFromResetToReadyToSend)
{
	const int type = GetParam();
	plix_cq *tx = cq(type, 16, 64);
	plix_cq *rx = cq(type, 16, 128);
	ASSERT_NE(tx, nullptr);
	ASSERT_NE(rx, nullptr);
	plix_qp_attr a = {};
	a.qp_type = type;
	a.sq_size = 16;
	a.sq_max_sge = 1;
	a.sq_max_inline_size = 64;
	a.rq_size = 16;
	a.rq_max_sge = 1;
	a.sq_cq = tx;
	a.rq_cq = rx;
	plix_qp *qp = plix_qp_create(sim_.pd(), &a);
	ASSERT_NE(qp, nullptr);
	const uint32_t qpn = plix_qp_get_qpnum(qp);
	EXPECT_NE(qpn, 0u);
	EXPECT_NE(qpn, 0xFFFFFFFFu);
	EXPECT_EQ(plix_qp_get_pd(qp), sim_.pd());

	plix_hw_qp hw = {};
	ASSERT_EQ(plix_qp_to_hw_qp(qp, &hw), 0);
	EXPECT_EQ(hw.qp_num, qpn);
	EXPECT_GE(hw.sq.wqe_cnt, 16u);
	EXPECT_GE(hw.rq.wqe_cnt, 16u);
	EXPECT_NE(hw.sq.addr, 0u);
	EXPECT_NE(hw.dbr_addr, 0u);
	// The verbs kind is left out because its CQ has no direct view to compare.
	if (type != PLIX_OBJ_VERBS) {
		plix_hw_cq hw_cq = {};
		ASSERT_EQ(plix_cq_to_hw_cq(rx, &hw_cq), 0);
		EXPECT_GE(hw_cq.cqe_cnt, 16u);
		EXPECT_EQ(hw_cq.cqe_size, 128u);
		EXPECT_NE(hw_cq.cq_num, 0u);
	}

	/* Loopback onto itself: each state change is one firmware command. */
	for (QpCmd cmd : {QpCmd::RST2INIT, QpCmd::INIT2RTR, QpCmd::RTR2RTS}) {
		uint8_t in[plix::qp_cmd::MODIFY_IN_LEN_MAX] = {};
		uint8_t out[plix::qp_cmd::MODIFY_OUT_LEN] = {};
		// Passing the QP's own number twice makes it its own peer. The commands must run in this
		// order, since each one starts from the state the one before it left.
		const size_t inlen = plix::qp_cmd::build(in, cmd, qpn, qpn);
		EXPECT_EQ(plix_qp_modify(qp, in, inlen, out, sizeof(out)), 0) << static_cast<int>(cmd);
	}
	// Reading the state back takes a verbs QP, so the devx kind relies on the return codes above.
	if (type != PLIX_OBJ_DEVX) {
		ibv_qp_attr qa = {};
		ibv_qp_init_attr ia = {};
		ASSERT_EQ(ibv_query_qp(plix_qp_to_verbs_qp(qp), &qa, IBV_QP_STATE, &ia), 0);
		EXPECT_EQ(qa.qp_state, IBV_QPS_RTS);
	}
	/* A change the QP's state does not allow is refused. */
	uint8_t in[plix::qp_cmd::MODIFY_IN_LEN_MAX] = {};
	uint8_t out[plix::qp_cmd::MODIFY_OUT_LEN] = {};
	// The QP is ready to send by now, while this command starts from reset.
	const size_t inlen = plix::qp_cmd::build(in, QpCmd::RST2INIT, qpn, 0);
	EXPECT_NE(plix_qp_modify(qp, in, inlen, out, sizeof(out)), 0);

	// The QP goes first, because verbs does not destroy a CQ that a QP still uses.
	plix_qp_destroy(qp);
	plix_cq_destroy(rx);
	plix_cq_destroy(tx);
}

const char *kind_name(int type)
{
	return type == PLIX_OBJ_VERBS ? "verbs" : type == PLIX_OBJ_DV ? "dv" : "devx";
}

INSTANTIATE_TEST_SUITE_P(Kinds, ObjOnSim, testing::Values(PLIX_OBJ_VERBS, PLIX_OBJ_DV, PLIX_OBJ_DEVX),
			 [](const testing::TestParamInfo<int> &info) { return std::string(kind_name(info.param)); });

// A suite of its own lets TEST_F run once without a parameter, so GetParam() must not be called
// here.
class DevxOnSim : public ObjOnSim {};

TEST_F(DevxOnSim, CqEntriesStartInvalidWithOwnerOne)
{
	plix_cq *c = cq(PLIX_OBJ_DEVX, 100, 64);
	ASSERT_NE(c, nullptr);
	plix_hw_cq hw = {};
	ASSERT_EQ(plix_cq_to_hw_cq(c, &hw), 0);
	// The 100 entries asked for are rounded up to the next power of two, 128.
	EXPECT_EQ(hw.cqe_cnt, 128u);
	auto *ring = reinterpret_cast<const uint8_t *>(static_cast<uintptr_t>(hw.cq_addr));
	for (uint32_t i = 0; i < hw.cqe_cnt; i++)
		ASSERT_EQ(ring[i * 64 + 63], 0xF1) << i;
	plix_cq_destroy(c);
}

} // namespace
