// Faults set by the host reach the caller of the command as the card reports
// them: status, syndrome and the errno chosen.
#include <unistd.h>

#include <cerrno>

#include <infiniband/verbs.h>
#include <qor5/qor5dv.h>

#include "qorsim/proto/host.h"
#include "qorsim_host/qorsim_host.h"
#include "sim_fixture.h"

namespace qorsim_test {
namespace {

using qorsim::kFaultCqOverrun;
using qorsim::kFaultQueryEqn;

// Pairs the simulated card's context with a host handle: a test plants a rule through host_ and
// then watches what the same card answers on ctx_. A rule counts down as commands match it, so the
// order of calls within a test matters.
class QorsimFault : public SimTest {
protected:
	void SetUp() override
	{
		SimTest::SetUp();
		host_ = qorsim_host_open(nullptr);
		ASSERT_NE(host_, nullptr);
	}
	void TearDown() override
	{
		// Undoes SetUp in reverse: the host handle goes before the base fixture is torn down.
		qorsim_host_close(host_);
		SimTest::TearDown();
	}
	// Takes the rule by value, so a test can change a few fields of its own copy and inject again.
	// A failed ASSERT leaves only this helper; the test body runs on with the failure recorded.
	void inject(qorsim_host_fault f) { ASSERT_EQ(qorsim_host_inject_fault(host_, &f), 0); }
	// 272 bytes is the shortest output this query accepts; 271 is refused with a length error.
	Mailbox vport() { return cmd(mailbox_in(kOpQueryNicVport, 0, 16), 272); }

	qorsim_host *host_ = nullptr;
};

TEST_F(QorsimFault, NextCommandsWithTheOpcodeFail)
{
	qorsim_host_fault f{};
	f.match_opcode = true;
	f.opcode = kOpQueryNicVport;
	// Arbitrary non-zero values that must come back unchanged. The err field stays 0 from the
	// initializer, and the caller then sees EIO.
	f.status = 0x05;
	f.syndrome = 0x1234abcd;
	f.count = 2;
	inject(f);

	/* Another opcode is untouched. */
	EXPECT_EQ(cmd(mailbox_in(kOpQueryHcaCap, 0, 16), 16 + 4096).ret, 0);
	// The count of 2 is used up by exactly these two queries, as the capability query above does
	// not match; the third query below succeeds.
	for (int i = 0; i < 2; i++) {
		Mailbox m = vport();
		EXPECT_EQ(m.ret, -EIO);
		EXPECT_EQ(m.err, EIO);
		EXPECT_EQ(m.status(), 0x05);
		EXPECT_EQ(m.syndrome(), 0x1234abcdu);
		// Offsets are in bits, so this is the 16-bit field at byte 54. It reads 1522 on success,
		// so 0 shows that a failed command fills in no answer.
		EXPECT_EQ(m.get(54 * 8, 16), 0u);
	}
	Mailbox ok = vport();
	EXPECT_EQ(ok.ret, 0);
	EXPECT_EQ(ok.get(54 * 8, 16), 1522u);
}

TEST_F(QorsimFault, ChosenErrnoReachesTheCaller)
{
	qorsim_host_fault f{};
	f.match_opcode = true;
	f.opcode = kOpQueryNicVport;
	f.status = 0x03;
	f.syndrome = 0x77;
	// A non-zero err takes the place of the default EIO in both the return value and errno, while
	// status and syndrome still arrive as set.
	f.err = ETIMEDOUT;
	f.count = 1;
	inject(f);
	Mailbox m = vport();
	EXPECT_EQ(m.ret, -ETIMEDOUT);
	EXPECT_EQ(m.err, ETIMEDOUT);
	EXPECT_EQ(m.status(), 0x03);
	EXPECT_EQ(m.syndrome(), 0x77u);
}

TEST_F(QorsimFault, ObjectTypeFaultHitsOnlyThatType)
{
	qorsim_host_fault f{};
	f.match_obj_type = true;
	// With no opcode named, this matches the type of a general object command. The plain query
	// below carries the same number and still gets its own 0x03, not the rule's 0x0f, and leaves
	// the count untouched.
	f.obj_type = kObjVirtioQCounters;
	f.status = 0x0f;
	f.syndrome = 0xabc;
	f.count = 1;
	inject(f);
	/* A plain command with the same value in its op_mod field does not match. */
	EXPECT_EQ(cmd(mailbox_in(kOpQueryHcaCap, kObjVirtioQCounters, 16), 16 + 4096).status(), 0x03);

	std::vector<uint8_t> in = mailbox_in(kOpCreateGeneralObject, kObjVirtioQCounters, 144);
	std::vector<uint8_t> out(16);
	// Cleared so that the value checked below can only come from this creation.
	errno = 0;
	EXPECT_EQ(qor5dv_devx_obj_create(ctx_, in.data(), in.size(), out.data(), out.size()), nullptr);
	EXPECT_EQ(errno, EIO);
	EXPECT_EQ(out[0], 0x0f);
	// The syndrome fills bits 32 to 63, that is bytes 4 to 7 of the output; the status is byte 0.
	EXPECT_EQ(bits_get(out.data(), out.size(), 32, 32), 0xabcu);

	// The same input now succeeds: the failed creation used up the count of 1, and nothing was
	// wrong with the input itself.
	struct qor5dv_devx_obj *obj = qor5dv_devx_obj_create(ctx_, in.data(), in.size(), out.data(), out.size());
	ASSERT_NE(obj, nullptr);
	EXPECT_EQ(qor5dv_devx_obj_destroy(obj), 0);
}

TEST_F(QorsimFault, OpcodeAndOpModFaultHitsOnlyThatPage)
{
	qorsim_host_fault f{};
	f.match_opcode = true;
	f.opcode = kOpQueryHcaCap;
	f.match_obj_type = true;
	f.obj_type = 0x2c; /* with an opcode named: the op_mod of a plain command */
	f.status = 0x04;
	f.syndrome = 0xabc;
	f.count = 1;
	inject(f);
	// Same opcode but page 0, so it passes without using up the rule. The first query of page 0x2c
	// takes the hit and the second one passes.
	EXPECT_EQ(cmd(mailbox_in(kOpQueryHcaCap, 0x0, 16), 16 + 4096).status(), 0x00);
	const auto hit = cmd(mailbox_in(kOpQueryHcaCap, 0x2c, 16), 16 + 4096);
	EXPECT_EQ(hit.status(), 0x04);
	EXPECT_EQ(hit.syndrome(), 0xabcu);
	EXPECT_EQ(cmd(mailbox_in(kOpQueryHcaCap, 0x2c, 16), 16 + 4096).status(), 0x00);
}

TEST_F(QorsimFault, ClearedFaultsAreGone)
{
	qorsim_host_fault f{};
	f.match_opcode = true;
	f.opcode = kOpQueryNicVport;
	f.status = 0x05;
	f.count = 5;
	inject(f);
	// None of the five strikes has been used yet, so a single successful query is enough to show
	// the rule is gone.
	ASSERT_EQ(qorsim_host_clear_faults(host_), 0);
	EXPECT_EQ(vport().ret, 0);
}

TEST_F(QorsimFault, MalformedFaultIsRefused)
{
	qorsim_host_fault f{};
	f.match_opcode = true;
	f.opcode = kOpQueryNicVport;
	f.status = 0; /* a fault must fail */
	f.count = 1;
	EXPECT_EQ(qorsim_host_inject_fault(host_, &f), -EINVAL);
	// Now the status is valid and only the count is wrong, so each refusal has one cause. The
	// query at the end shows that neither attempt left a rule behind.
	f.status = 3;
	f.count = 0;
	EXPECT_EQ(qorsim_host_inject_fault(host_, &f), -EINVAL);
	EXPECT_EQ(vport().ret, 0);
}

TEST_F(QorsimFault, SkippedCommandsPassBeforeTheRuleStrikes)
{
	qorsim_host_fault f{};
	f.match_opcode = true;
	f.opcode = kOpQueryNicVport;
	f.status = 0x05;
	f.count = 1;
	// Matching commands one and two pass, the third fails, and the fourth passes because the count
	// of 1 is spent.
	f.skip = 2;
	inject(f);
	EXPECT_EQ(vport().ret, 0);
	EXPECT_EQ(vport().ret, 0);
	EXPECT_EQ(vport().status(), 0x05);
	EXPECT_EQ(vport().ret, 0);
	// Status and count are still valid, so the skip alone is refused: 255 is the largest value a
	// byte holds, and 256 must not wrap to 0.
	f.skip = 256; /* one byte on the wire */
	EXPECT_EQ(qorsim_host_inject_fault(host_, &f), -EINVAL);
}

// The driver's work in a firmware command's name fails with a rule naming
// that opcode, never with a rule for any command.
TEST_F(QorsimFault, DriverFailsVerbsCreationsInTheCommandsName)
{
	ibv_pd *pd = ibv_alloc_pd(ctx_);
	ASSERT_NE(pd, nullptr);
	// No matcher is set, so this rule is for any command, yet the CQ creation must succeed while
	// it is armed. It is cleared afterwards so that it cannot strike in the steps below.
	qorsim_host_fault any{};
	any.status = 0x03;
	any.count = 1;
	inject(any);
	ibv_cq *cq = ibv_create_cq(ctx_, 4, nullptr, nullptr, 0);
	ASSERT_NE(cq, nullptr);
	ASSERT_EQ(qorsim_host_clear_faults(host_), 0);

	// One rule reused for each step: match_opcode, status and count stay, while opcode and err
	// change before each injection.
	qorsim_host_fault f{};
	f.match_opcode = true;
	f.status = 0x0f;
	f.count = 1;
	f.opcode = 0x400; /* CREATE_CQ */
	f.err = ENOMEM;
	inject(f);
	errno = 0;
	EXPECT_EQ(ibv_create_cq(ctx_, 4, nullptr, nullptr, 0), nullptr);
	EXPECT_EQ(errno, ENOMEM);

	f.opcode = 0x500; /* CREATE_QP */
	// Back to the default, so the QP creation reports EIO where the CQ creation reported ENOMEM.
	f.err = 0;
	inject(f);
	ibv_qp_init_attr qa = {};
	qa.send_cq = cq;
	qa.recv_cq = cq;
	qa.qp_type = IBV_QPT_RC;
	qa.cap.max_send_wr = 4;
	qa.cap.max_recv_wr = 4;
	qa.cap.max_send_sge = 1;
	qa.cap.max_recv_sge = 1;
	errno = 0;
	EXPECT_EQ(ibv_create_qp(pd, &qa), nullptr);
	EXPECT_EQ(errno, EIO);
	// The single strike is spent, so the same attributes now work. EXPECT rather than ASSERT lets
	// the cleanup run even if this fails, hence the null checks at the end.
	ibv_qp *qp = ibv_create_qp(pd, &qa);
	EXPECT_NE(qp, nullptr);

	f.opcode = 0x200; /* CREATE_MKEY: a registration */
	inject(f);
	static char buf[64];
	EXPECT_EQ(ibv_reg_mr(pd, buf, sizeof(buf), IBV_ACCESS_LOCAL_WRITE), nullptr);
	ibv_mr *mr = ibv_reg_mr(pd, buf, sizeof(buf), IBV_ACCESS_LOCAL_WRITE);
	EXPECT_NE(mr, nullptr);

	f.opcode = kFaultQueryEqn;
	// Narrows the rule to one vector: vector 2 passes without using the count, vector 3 fails once
	// and then answers.
	f.match_obj_type = true;
	f.obj_type = 3; /* the vector */
	inject(f);
	uint32_t eqn = 0;
	EXPECT_EQ(qor5dv_devx_query_eqn(ctx_, 2, &eqn), 0);
	EXPECT_EQ(qor5dv_devx_query_eqn(ctx_, 3, &eqn), -EIO);
	EXPECT_EQ(qor5dv_devx_query_eqn(ctx_, 3, &eqn), 0);

	if (mr)
		ibv_dereg_mr(mr);
	// The QP must go before the CQ and PD it uses, since verbs refuses to destroy those while they
	// are in use.
	if (qp)
		ibv_destroy_qp(qp);
	ibv_destroy_cq(cq);
	ibv_dealloc_pd(pd);
}

// The engine's rule: the CQ's next completion finds it full.
TEST_F(QorsimFault, CqOverrunRuleLosesTheNextCompletion)
{
	ibv_pd *pd = ibv_alloc_pd(ctx_);
	ASSERT_NE(pd, nullptr);
	// Eight entries are plenty for the one write posted below, so only the rule can cause an
	// overrun.
	ibv_cq *cq = ibv_create_cq(ctx_, 8, nullptr, nullptr, 0);
	ASSERT_NE(cq, nullptr);
	ibv_qp_init_attr qa = {};
	qa.send_cq = cq;
	qa.recv_cq = cq;
	qa.qp_type = IBV_QPT_RC;
	qa.cap.max_send_wr = 4;
	qa.cap.max_recv_wr = 4;
	qa.cap.max_send_sge = 1;
	qa.cap.max_recv_sge = 1;
	ibv_qp *qp = ibv_create_qp(pd, &qa);
	ASSERT_NE(qp, nullptr);
	/* Loopback onto itself, then a zero-length write. */
	ibv_qp_attr a = {};
	a.qp_state = IBV_QPS_INIT;
	a.port_num = 1;
	// The QP is the target of its own write, so it must allow remote writes.
	a.qp_access_flags = IBV_ACCESS_REMOTE_WRITE;
	ASSERT_EQ(ibv_modify_qp(qp, &a, IBV_QP_STATE | IBV_QP_PKEY_INDEX | IBV_QP_PORT | IBV_QP_ACCESS_FLAGS), 0);
	a = {};
	a.qp_state = IBV_QPS_RTR;
	a.path_mtu = IBV_MTU_1024;
	// Its own number as the destination makes the loopback. The other attributes named in the mask
	// stay zero.
	a.dest_qp_num = qp->qp_num;
	a.ah_attr.port_num = 1;
	ASSERT_EQ(ibv_modify_qp(qp, &a, IBV_QP_STATE | IBV_QP_AV | IBV_QP_PATH_MTU | IBV_QP_DEST_QPN | IBV_QP_RQ_PSN |
						IBV_QP_MAX_DEST_RD_ATOMIC | IBV_QP_MIN_RNR_TIMER),
		  0);
	a = {};
	a.qp_state = IBV_QPS_RTS;
	ASSERT_EQ(ibv_modify_qp(qp, &a, IBV_QP_STATE | IBV_QP_SQ_PSN | IBV_QP_TIMEOUT | IBV_QP_RETRY_CNT |
						IBV_QP_RNR_RETRY | IBV_QP_MAX_QP_RD_ATOMIC),
		  0);

	qorsim_host_fault f{};
	f.match_opcode = true;
	f.opcode = kFaultCqOverrun;
	f.status = 0x01;
	f.count = 1;
	// Nothing has been posted so far, so the write's completion is the next one and takes the
	// single strike.
	inject(f);
	ibv_sge sge = {};
	ibv_send_wr wr = {};
	wr.sg_list = &sge;
	wr.num_sge = 1;
	wr.opcode = IBV_WR_RDMA_WRITE;
	// Without this flag a successful write might produce no completion, and the rule would have
	// nothing to strike.
	wr.send_flags = IBV_SEND_SIGNALED;
	ibv_send_wr *bad = nullptr;
	ASSERT_EQ(ibv_post_send(qp, &wr, &bad), 0);
	ibv_wc wc = {};
	int n = 0;
	// Waits at least 10 seconds in all (200000 polls, 50 microseconds apart) and stops at the
	// first non-zero result, be it a completion or an error.
	for (int i = 0; i < 200000 && n == 0; i++) {
		n = ibv_poll_cq(cq, 1, &wc);
		if (n == 0)
			usleep(50);
	}
	EXPECT_EQ(n, -EOVERFLOW);

	ibv_destroy_qp(qp);
	ibv_destroy_cq(cq);
	ibv_dealloc_pd(pd);
}

} // namespace
} // namespace qorsim_test
