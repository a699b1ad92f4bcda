// The QP state machine, through ibv_modify_qp and through firmware commands
// (qor5dv_devx_qp_modify, qor5dv_devx_general_cmd): the changes the card
// makes, those it refuses, and the fields of each command it checks.
#include "qorsim_host/qorsim_host.h"
#include "verbs_fixture.h"

namespace qorsim_test {
namespace {

// Field positions of the QP state-change commands (bit offsets from the
// most significant bit of byte 0), as the emulation library writes them.
constexpr uint32_t kQpn = 0x48;
// An offset divided by 8 gives the byte: 0x48 is bit 72, so the 24-bit QP number fills bytes 9 to
// 11, and 0x40 is the top bit of byte 8.
constexpr uint32_t kQpcExt = 0x40;
constexpr uint32_t kPmState = 0xd3;
constexpr uint32_t kMtu = 0x100;
constexpr uint32_t kLogMsgMax = 0x103;
constexpr uint32_t kRemoteQpn = 0x168;
constexpr uint32_t kFl = 0x180;
constexpr uint32_t kPkeyIndex = 0x190;
constexpr uint32_t kAckTimeout = 0x1c0;
constexpr uint32_t kVhcaPortNum = 0x2a8;
constexpr uint32_t kLogSraMax = 0x448;
constexpr uint32_t kRetryCount = 0x44d;
constexpr uint32_t kRnrRetry = 0x450;
constexpr uint32_t kNextSendPsn = 0x488;
constexpr uint32_t kLogRraMax = 0x548;
constexpr uint32_t kRre = 0x550;
constexpr uint32_t kRwe = 0x551;
constexpr uint32_t kMinRnrNak = 0x563;
constexpr uint32_t kNextRcvPsn = 0x568;
// 0x840 is byte 264, so these 64 bits end exactly at byte 272, the length of the shorter commands.
// 0x882 lies in byte 272, so only the longer INIT to INIT input can hold it.
constexpr uint32_t kOptMask95_32 = 0x840;
constexpr uint32_t kExtMmo = 0x882;

constexpr uint16_t kRst2Init = 0x502, kInit2Rtr = 0x503, kRtr2Rts = 0x504, k2Err = 0x507, k2Rst = 0x50a,
		   kInit2Init = 0x50e;

// `in` must have its full length before set() is called, because set() writes into the existing
// bytes.
struct Cmd {
	std::vector<uint8_t> in;
	void set(uint32_t off, uint32_t w, uint64_t v) { bits_set(in.data(), in.size(), off, w, v); }
};

// The state changes as the DMA queues build them.
Cmd qp_cmd(uint16_t opcode, uint32_t qpn, uint32_t remote = 0)
{
	Cmd c;
	// Error and reset carry little more than the opcode and the QP number, 16 bytes. INIT to INIT
	// needs 464 bytes for its extension; the others take 272.
	c.in = mailbox_in(opcode, 0, opcode == kInit2Init ? 464 : (opcode == k2Err || opcode == k2Rst) ? 16 : 272);
	c.set(kQpn, 24, qpn);
	// Only fields that differ from zero are set. Error and reset match no case and need nothing
	// further.
	switch (opcode) {
	case kRst2Init:
		c.set(kPmState, 2, 3);
		c.set(kVhcaPortNum, 8, 1);
		c.set(kRre, 1, 1);
		c.set(kRwe, 1, 1);
		break;
	case kInit2Init:
		c.set(kQpcExt, 1, 1);
		// The mask selects which optional parameter the command changes; 8 goes with the kExtMmo
		// bit set next.
		c.set(kOptMask95_32, 64, 8);
		c.set(kExtMmo, 1, 1);
		break;
	case kInit2Rtr:
		// 3 is also the value of IBV_MTU_1024, so this path matches the one verbs_connect sets up.
		c.set(kMtu, 3, 3);
		c.set(kLogMsgMax, 5, 30);
		c.set(kRemoteQpn, 24, remote);
		c.set(kFl, 1, 1);
		// A base-2 logarithm: 4 allows 2^4 = 16 outstanding reads, and a query reports it as
		// max_dest_rd_atomic 16.
		c.set(kLogRraMax, 3, 4);
		c.set(kMinRnrNak, 5, 12);
		c.set(kNextRcvPsn, 24, 0x4242);
		break;
	case kRtr2Rts:
		c.set(kLogSraMax, 3, 4);
		c.set(kRetryCount, 3, 7);
		c.set(kRnrRetry, 3, 7);
		// Equals kNextRcvPsn above, so two QPs set up by these commands agree on their packet
		// numbers.
		c.set(kNextSendPsn, 24, 0x4242);
		c.set(kAckTimeout, 5, 14);
		break;
	}
	return c;
}

Mailbox qp_modify(struct ibv_qp *qp, const Cmd &c)
{
	Mailbox m;
	m.in = c.in;
	// Filled with a value that is not success, so a call that writes no output cannot pass for one
	// with status 0.
	m.out.assign(16, 0xee);
	errno = 0;
	m.ret = qor5dv_devx_qp_modify(qp, m.in.data(), m.in.size(), m.out.data(), m.out.size());
	// Saved at once, before another library call can change errno.
	m.err = errno;
	return m;
}

class QpStateTest : public VerbsTest {
protected:
	using VerbsTest::VerbsTest;
	// A new QP in RESET, with one CQ for both of its queues.
	struct ibv_qp *fresh()
	{
		struct ibv_cq *c = cq(64);
		return qp(c, c);
	}
};

TEST_F(QpStateTest, VerbsChangesOutOfOrderAreRefused)
{
	struct ibv_qp *q = fresh();
	struct ibv_qp *peer = fresh();
	struct ibv_qp_attr a = {};
	const int rtr_mask = IBV_QP_STATE | IBV_QP_AV | IBV_QP_PATH_MTU | IBV_QP_DEST_QPN | IBV_QP_RQ_PSN |
			     IBV_QP_MAX_DEST_RD_ATOMIC | IBV_QP_MIN_RNR_TIMER;
	const int rts_mask = IBV_QP_STATE | IBV_QP_SQ_PSN | IBV_QP_TIMEOUT | IBV_QP_RETRY_CNT | IBV_QP_RNR_RETRY |
			     IBV_QP_MAX_QP_RD_ATOMIC;
	// These attributes are valid for both changes tried below, so a refusal can only come from the
	// order of states.
	a.path_mtu = IBV_MTU_1024;
	a.dest_qp_num = peer->qp_num;
	a.ah_attr.port_num = 1;

	/* RESET to RTR and to RTS skip INIT. */
	a.qp_state = IBV_QPS_RTR;
	EXPECT_EQ(ibv_modify_qp(q, &a, rtr_mask), EINVAL);
	a.qp_state = IBV_QPS_RTS;
	EXPECT_EQ(ibv_modify_qp(q, &a, rts_mask), EINVAL);
	// Refused changes must leave the state as it was, which the valid path that follows also
	// depends on.
	EXPECT_EQ(qp_state(q), IBV_QPS_RESET);

	struct ibv_qp_attr init = {};
	init.qp_state = IBV_QPS_INIT;
	init.port_num = 1;
	ASSERT_EQ(ibv_modify_qp(q, &init, IBV_QP_STATE | IBV_QP_PKEY_INDEX | IBV_QP_PORT | IBV_QP_ACCESS_FLAGS), 0);
	// The state kept in the verbs handle must follow a successful change too.
	EXPECT_EQ(q->state, IBV_QPS_INIT);
	/* INIT to RTS skips RTR. */
	a.qp_state = IBV_QPS_RTS;
	EXPECT_EQ(ibv_modify_qp(q, &a, rts_mask), EINVAL);
	a.qp_state = IBV_QPS_RTR;
	ASSERT_EQ(ibv_modify_qp(q, &a, rtr_mask), 0);
	/* Back from RTR to INIT is no change the card makes. */
	EXPECT_EQ(ibv_modify_qp(q, &init, IBV_QP_STATE | IBV_QP_PKEY_INDEX | IBV_QP_PORT | IBV_QP_ACCESS_FLAGS),
		  EINVAL);
	a.qp_state = IBV_QPS_RTS;
	ASSERT_EQ(ibv_modify_qp(q, &a, rts_mask), 0);
	a.qp_state = IBV_QPS_RTR;
	EXPECT_EQ(ibv_modify_qp(q, &a, rtr_mask), EINVAL);
	EXPECT_EQ(qp_state(q), IBV_QPS_RTS);

	/* ERR and RESET are reached from anywhere, with the state alone. */
	struct ibv_qp_attr e = {};
	e.qp_state = IBV_QPS_ERR;
	// Even one additional attribute in the mask makes the change to ERR invalid.
	EXPECT_EQ(ibv_modify_qp(q, &e, IBV_QP_STATE | IBV_QP_PORT), EINVAL);
	ASSERT_EQ(ibv_modify_qp(q, &e, IBV_QP_STATE), 0);
	EXPECT_EQ(qp_state(q), IBV_QPS_ERR);
	e.qp_state = IBV_QPS_RESET;
	ASSERT_EQ(ibv_modify_qp(q, &e, IBV_QP_STATE), 0);
	EXPECT_EQ(qp_state(q), IBV_QPS_RESET);
}

// `spoil` changes one thing in an otherwise valid request, either an attribute's value or the mask
// that says which attributes are given.
struct VerbsAttrCase {
	const char *name;
	void (*spoil)(struct ibv_qp_attr &a, int &mask);
};

// Lets gtest print a case by its name instead of its raw bytes.
void PrintTo(const VerbsAttrCase &c, std::ostream *os)
{
	*os << c.name;
}

class VerbsAttrTest : public QpStateTest, public testing::WithParamInterface<VerbsAttrCase> {};

// RESET to INIT, then INIT to RTR, with one attribute spoiled in the change
// the case names (the first letter: I for INIT, R for RTR).
TEST_P(VerbsAttrTest, ARefusedChangeLeavesTheState)
{
	const VerbsAttrCase &c = GetParam();
	struct ibv_qp *q = fresh();
	struct ibv_qp_attr a = {};
	a.qp_state = IBV_QPS_INIT;
	a.port_num = 1;
	a.qp_access_flags = kAccessAll;
	int mask = IBV_QP_STATE | IBV_QP_PKEY_INDEX | IBV_QP_PORT | IBV_QP_ACCESS_FLAGS;
	const bool at_init = c.name[0] == 'I';
	if (at_init) {
		c.spoil(a, mask);
		EXPECT_EQ(ibv_modify_qp(q, &a, mask), EINVAL);
		EXPECT_EQ(qp_state(q), IBV_QPS_RESET);
		return;
	}
	ASSERT_EQ(ibv_modify_qp(q, &a, mask), 0);
	a = {};
	a.qp_state = IBV_QPS_RTR;
	a.path_mtu = IBV_MTU_1024;
	// The QP names itself as destination: any valid number will do, since the change is refused
	// before data could flow.
	a.dest_qp_num = q->qp_num;
	a.max_dest_rd_atomic = 16;
	a.ah_attr.port_num = 1;
	mask = IBV_QP_STATE | IBV_QP_AV | IBV_QP_PATH_MTU | IBV_QP_DEST_QPN | IBV_QP_RQ_PSN |
	       IBV_QP_MAX_DEST_RD_ATOMIC | IBV_QP_MIN_RNR_TIMER;
	// Applied after all valid values are set, so the spoiled one is the only reason for the
	// refusal.
	c.spoil(a, mask);
	EXPECT_EQ(ibv_modify_qp(q, &a, mask), EINVAL);
	EXPECT_EQ(qp_state(q), IBV_QPS_INIT);
}

// Mask cases drop a required attribute or add one that the change does not take, such as a retry
// count in RTR. Value cases step just outside a range: port 2 of a one-port card, 17 reads where
// 16 are accepted, timer 32 in a field of 5 bits.
INSTANTIATE_TEST_SUITE_P(
	Attrs, VerbsAttrTest,
	testing::Values(VerbsAttrCase{"InitWithoutPort", [](auto &, int &m) { m &= ~IBV_QP_PORT; }},
			VerbsAttrCase{"InitPort2", [](auto &a, int &) { a.port_num = 2; }},
			VerbsAttrCase{"InitPkeyIndex1", [](auto &a, int &) { a.pkey_index = 1; }},
			VerbsAttrCase{"InitUnknownAccessFlag", [](auto &a, int &) { a.qp_access_flags |= 0x4000; }},
			VerbsAttrCase{"InitWithADestination", [](auto &, int &m) { m |= IBV_QP_DEST_QPN; }},
			VerbsAttrCase{"InitCurrentStateWrong",
				      [](auto &a, int &m) {
					      // The QP is in RESET at this point, so a claimed current state of INIT
					      // contradicts it.
					      m |= IBV_QP_CUR_STATE;
					      a.cur_qp_state = IBV_QPS_INIT;
				      }},
			VerbsAttrCase{"RtrWithoutDestination", [](auto &, int &m) { m &= ~IBV_QP_DEST_QPN; }},
			VerbsAttrCase{"RtrDestination0", [](auto &a, int &) { a.dest_qp_num = 0; }},
			VerbsAttrCase{"RtrMtu0", [](auto &a, int &) { a.path_mtu = ibv_mtu(0); }},
			VerbsAttrCase{"RtrMtu8192", [](auto &a, int &) { a.path_mtu = ibv_mtu(6); }},
			VerbsAttrCase{"RtrReads17", [](auto &a, int &) { a.max_dest_rd_atomic = 17; }},
			VerbsAttrCase{"RtrRnrTimer32", [](auto &a, int &) { a.min_rnr_timer = 32; }},
			VerbsAttrCase{"RtrWithRetryCount", [](auto &, int &m) { m |= IBV_QP_RETRY_CNT; }}),
	[](const testing::TestParamInfo<VerbsAttrCase> &i) { return i.param.name; });

TEST_F(QpStateTest, PostingWaitsForTheStateThatAllowsIt)
{
	struct ibv_cq *c = cq(64);
	struct ibv_qp *a = qp(c, c);
	struct ibv_qp *b = qp(c, c);
	Buf &m = buf(64);
	/* Receives from INIT on, sends from RTS on. */
	EXPECT_EQ(post_recv(a, {m.sge(0, 64)}), EINVAL);
	EXPECT_EQ(post(a, IBV_WR_SEND, {m.sge(0, 8)}), EINVAL);
	struct ibv_qp_attr at = {};
	at.qp_state = IBV_QPS_INIT;
	at.port_num = 1;
	ASSERT_EQ(ibv_modify_qp(a, &at, IBV_QP_STATE | IBV_QP_PKEY_INDEX | IBV_QP_PORT | IBV_QP_ACCESS_FLAGS), 0);
	EXPECT_EQ(post_recv(a, {m.sge(0, 64)}), 0);
	// The receive was accepted in this very state, so posting rights differ between the two
	// queues.
	EXPECT_EQ(post(a, IBV_WR_SEND, {m.sge(0, 8)}), EINVAL);
	/* A request the card does not take. */
	ASSERT_EQ(verbs_connect(b, a->qp_num), 0);
	// `b` is in RTS, where sends are allowed, so the opcode is what gets refused.
	EXPECT_EQ(post(b, IBV_WR_ATOMIC_FETCH_AND_ADD, {m.sge(0, 8)}), EINVAL);
}

// Both QPs through the state changes the DMA queues send.
class DevxQpTest : public QpStateTest {
protected:
	using QpStateTest::QpStateTest;
	// A failed ASSERT here returns from this helper only, so callers wrap it in
	// ASSERT_NO_FATAL_FAILURE. `remote` is used by the RTR step alone.
	void connect_devx(struct ibv_qp *q, uint32_t remote)
	{
		for (uint16_t op : {kRst2Init, kInit2Rtr, kRtr2Rts}) {
			Mailbox m = qp_modify(q, qp_cmd(op, q->qp_num, remote));
			ASSERT_EQ(m.ret, 0) << std::hex << op << " status " << int(m.status()) << " syndrome "
					    << m.syndrome();
			EXPECT_EQ(m.status(), 0);
		}
	}
};

TEST_F(DevxQpTest, TheDmaQueueSequenceConnectsTwoQpsThatThenCarryData)
{
	struct ibv_cq *c = cq(64);
	struct ibv_qp *sw = qp(c, c);
	struct ibv_qp *fw = qp(c, c);
	/* Software reset to INIT, firmware reset to INIT, then RTR and RTS each. */
	for (auto step : std::vector<std::pair<struct ibv_qp *, uint16_t>>{
		     {sw, kRst2Init}, {fw, kRst2Init}, {sw, kInit2Rtr}, {fw, kInit2Rtr}, {sw, kRtr2Rts}, {fw, kRtr2Rts}}) {
		// Each step names the other QP as remote, and both QPs take a step before either takes the
		// next.
		const uint32_t remote = step.first == sw ? fw->qp_num : sw->qp_num;
		Mailbox m = qp_modify(step.first, qp_cmd(step.second, step.first->qp_num, remote));
		ASSERT_EQ(m.ret, 0) << std::hex << step.second << " syndrome " << m.syndrome();
	}
	// The handle's state follows firmware commands just as it follows ibv_modify_qp.
	EXPECT_EQ(sw->state, IBV_QPS_RTS);
	struct ibv_qp_attr a = {};
	struct ibv_qp_init_attr ia = {};
	ASSERT_EQ(ibv_query_qp(fw, &a, IBV_QP_STATE, &ia), 0);
	EXPECT_EQ(a.qp_state, IBV_QPS_RTS);
	// These are the values qp_cmd wrote as raw fields, read back through verbs. The read limit was
	// written as logarithm 4 and returns as 16.
	EXPECT_EQ(a.dest_qp_num, sw->qp_num);
	EXPECT_EQ(a.timeout, 14);
	EXPECT_EQ(a.retry_cnt, 7);
	EXPECT_EQ(a.rnr_retry, 7);
	EXPECT_EQ(a.min_rnr_timer, 12);
	EXPECT_EQ(a.max_dest_rd_atomic, 16);
	EXPECT_EQ(a.rq_psn, 0x4242u);
	EXPECT_EQ(a.sq_psn, 0x4242u);

	Buf &src = buf(4096, kAccessAll, 0x3c);
	Buf &dst = buf(4096);
	ASSERT_EQ(post(sw, IBV_WR_RDMA_WRITE, {src.sge(0, 4096)}, dst.addr(), dst.mr->rkey, 1), 0);
	// The read brings 16 bytes of `src` into `dst`, bytes equal to those the write put there, so
	// the final comparison holds for both requests.
	ASSERT_EQ(post(sw, IBV_WR_RDMA_READ, {dst.sge(0, 16)}, src.addr(), src.mr->rkey, 2), 0);
	auto wc = poll_n(c, 2);
	ASSERT_EQ(wc.size(), 2u);
	EXPECT_EQ(wc[0].status, IBV_WC_SUCCESS);
	EXPECT_EQ(wc[1].status, IBV_WC_SUCCESS);
	EXPECT_EQ(dst.mem, src.mem);
}

TEST_F(DevxQpTest, TheSameCommandsRunAsGeneralCommandsOnTheCallersQp)
{
	struct ibv_qp *q = fresh();
	// The general command path gets no QP handle, so the number in the mailbox alone decides which
	// QP changes.
	Mailbox m = cmd(qp_cmd(kRst2Init, q->qp_num).in, 16);
	ASSERT_EQ(m.ret, 0) << std::hex << m.syndrome();
	EXPECT_EQ(qp_state(q), IBV_QPS_INIT);
	/* A number no QP of the caller has. */
	m = cmd(qp_cmd(kRst2Init, 0xfffff0).in, 16);
	// The call reports just -EIO for a refusal by the card; the reason is in the status and
	// syndrome of the output.
	EXPECT_EQ(m.ret, -EIO);
	EXPECT_EQ(m.status(), 0x03);
	EXPECT_EQ(m.syndrome(), 0x502002u);
}

TEST_F(DevxQpTest, ErrAndResetFromAnyStateAndBackThroughVerbs)
{
	struct ibv_qp *q = fresh();
	// Connected to itself, as one QP is enough to walk through the states.
	ASSERT_NO_FATAL_FAILURE(connect_devx(q, q->qp_num));
	Mailbox m = qp_modify(q, qp_cmd(k2Err, q->qp_num));
	ASSERT_EQ(m.ret, 0);
	EXPECT_EQ(q->state, IBV_QPS_ERR);
	EXPECT_EQ(qp_state(q), IBV_QPS_ERR);
	/* Out of ERR only to RESET. */
	m = qp_modify(q, qp_cmd(kRtr2Rts, q->qp_num));
	EXPECT_EQ(m.ret, -EIO);
	EXPECT_EQ(m.status(), 0x09);
	// The same status and syndrome as the Rtr2RtsOnInit case: both are refused for the state the
	// QP is in.
	EXPECT_EQ(m.syndrome(), 0x504003u);
	m = qp_modify(q, qp_cmd(k2Rst, q->qp_num));
	ASSERT_EQ(m.ret, 0);
	// Reset clears the error, so the whole path from INIT to RTS is open again.
	EXPECT_EQ(qp_state(q), IBV_QPS_RESET);
	/* And verbs take it from there. */
	ASSERT_EQ(verbs_connect(q, q->qp_num), 0);
	EXPECT_EQ(qp_state(q), IBV_QPS_RTS);
}

// A command as the DMA queues build it, with one thing wrong.
struct BadCmd {
	const char *name;
	uint16_t opcode;
	int start;        // state to bring the QP to first: 0 RESET, 1 INIT, 2 RTR
	// Null when the command itself is left as built and the QP's state or the card's capabilities
	// cause the refusal.
	void (*spoil)(Cmd &c);
	uint8_t status;
	uint32_t syndrome;
};

void PrintTo(const BadCmd &c, std::ostream *os)
{
	*os << c.name;
}

class DevxRefusalTest : public DevxQpTest, public testing::WithParamInterface<BadCmd> {};

TEST_P(DevxRefusalTest, IsRefusedWithItsSyndromeAndChangesNothing)
{
	const BadCmd &c = GetParam();
	struct ibv_qp *q = fresh();
	// The first `start` commands are run: none leaves RESET, one gives INIT, two give RTR.
	const uint16_t path[] = {kRst2Init, kInit2Rtr};
	for (int i = 0; i < c.start; i++)
		ASSERT_EQ(qp_modify(q, qp_cmd(path[i], q->qp_num, q->qp_num)).ret, 0);
	// Read after the preparation, so the last check proves that the refused command itself changed
	// nothing.
	const enum ibv_qp_state before = qp_state(q);
	Cmd in = qp_cmd(c.opcode, q->qp_num, q->qp_num);
	if (c.spoil)
		c.spoil(in);
	Mailbox m = qp_modify(q, in);
	EXPECT_EQ(m.ret, -EIO);
	// The failure is reported twice, as a negative return value and as a positive errno.
	EXPECT_EQ(m.err, EIO);
	EXPECT_EQ(m.status(), c.status);
	EXPECT_EQ(m.syndrome(), c.syndrome) << std::hex << m.syndrome();
	EXPECT_EQ(qp_state(q), before);
}

// Most syndromes begin with the opcode: 0x502004 is 0x502 followed by 004. Status 0x09 goes with a
// wrong state, 0x03 with a refused field and 0x50 with a short input. Cutting RESET to INIT to 256
// bytes drops part of its 272 and gives 0x0b0002, while cutting INIT to INIT to 272 removes only
// the extension and gives 0x50e005.
INSTANTIATE_TEST_SUITE_P(
	Fields, DevxRefusalTest,
	testing::Values(
		BadCmd{"Rst2InitOnInit", kRst2Init, 1, nullptr, 0x09, 0x502003},
		BadCmd{"Init2RtrOnReset", kInit2Rtr, 0, nullptr, 0x09, 0x503003},
		BadCmd{"Rtr2RtsOnInit", kRtr2Rts, 1, nullptr, 0x09, 0x504003},
		BadCmd{"Init2InitOnReset", kInit2Init, 0, nullptr, 0x09, 0x50e003},
		BadCmd{"Rst2InitOpMod", kRst2Init, 0, [](Cmd &c) { c.set(48, 16, 1); }, 0x03, 0x502001},
		BadCmd{"Rst2InitPort2", kRst2Init, 0, [](Cmd &c) { c.set(kVhcaPortNum, 8, 2); }, 0x03, 0x502004},
		BadCmd{"Rst2InitPkeyIndex", kRst2Init, 0, [](Cmd &c) { c.set(kPkeyIndex, 16, 1); }, 0x03, 0x502005},
		BadCmd{"Rst2InitPmStateRearm", kRst2Init, 0, [](Cmd &c) { c.set(kPmState, 2, 1); }, 0x03, 0x502006},
		BadCmd{"Rst2InitShortInput", kRst2Init, 0, [](Cmd &c) { c.in.resize(256); }, 0x50, 0x0b0002},
		BadCmd{"Init2RtrMtu0", kInit2Rtr, 1, [](Cmd &c) { c.set(kMtu, 3, 0); }, 0x03, 0x503004},
		BadCmd{"Init2RtrMtu6", kInit2Rtr, 1, [](Cmd &c) { c.set(kMtu, 3, 6); }, 0x03, 0x503004},
		BadCmd{"Init2RtrMsgMax31", kInit2Rtr, 1, [](Cmd &c) { c.set(kLogMsgMax, 5, 31); }, 0x03, 0x503005},
		BadCmd{"Init2RtrRemote0", kInit2Rtr, 1, [](Cmd &c) { c.set(kRemoteQpn, 24, 0); }, 0x03, 0x503006},
		BadCmd{"Init2RtrReads32", kInit2Rtr, 1, [](Cmd &c) { c.set(kLogRraMax, 3, 5); }, 0x03, 0x503008},
		BadCmd{"Rtr2RtsReads32", kRtr2Rts, 2, [](Cmd &c) { c.set(kLogSraMax, 3, 5); }, 0x03, 0x504004},
		BadCmd{"Init2InitMmoWithoutTheCapability", kInit2Init, 1, nullptr, 0x03, 0x50e004},
		BadCmd{"Init2InitExtensionCut", kInit2Init, 1, [](Cmd &c) { c.in.resize(272); }, 0x50, 0x50e005},
		BadCmd{"Init2InitUnknownOptionalParameter", kInit2Init, 1, [](Cmd &c) { c.set(kOptMask95_32, 64, 0x10); },
		       0x03, 0x50e006}),
	[](const testing::TestParamInfo<BadCmd> &i) { return i.param.name; });

TEST_F(DevxQpTest, ACommandThroughOneQpsHandleCannotNameAnother)
{
	struct ibv_qp *q = fresh();
	struct ibv_qp *other = fresh();
	// The handle belongs to `q` but the mailbox names `other`. Both QPs are the caller's own, so
	// ownership is not the reason for the refusal; the mismatch is.
	Mailbox m = qp_modify(q, qp_cmd(kRst2Init, other->qp_num));
	EXPECT_EQ(m.ret, -EIO);
	EXPECT_EQ(m.syndrome(), 0xa00004u);
	EXPECT_EQ(qp_state(other), IBV_QPS_RESET);
}

TEST_F(DevxQpTest, AnInjectedFaultReachesTheCaller)
{
	struct ibv_qp *q = fresh();
	qorsim_host *h = qorsim_host_open(nullptr);
	ASSERT_NE(h, nullptr);
	qorsim_host_fault f = {};
	f.opcode = kInit2Rtr;
	// Limits the fault to one opcode, so the RESET to INIT command below still succeeds.
	f.match_opcode = true;
	f.status = 0x04;
	f.syndrome = 0x123456;
	f.count = 1;
	ASSERT_EQ(qorsim_host_inject_fault(h, &f), 0);
	// The fault stays in place after the handle that set it is closed.
	qorsim_host_close(h);
	ASSERT_EQ(qp_modify(q, qp_cmd(kRst2Init, q->qp_num)).ret, 0);
	Mailbox m = qp_modify(q, qp_cmd(kInit2Rtr, q->qp_num, q->qp_num));
	EXPECT_EQ(m.ret, -EIO);
	EXPECT_EQ(m.status(), 0x04);
	EXPECT_EQ(m.syndrome(), 0x123456u);
	// The injected failure replaces the change, so the QP is still in INIT and the same command
	// can be repeated.
	EXPECT_EQ(qp_state(q), IBV_QPS_INIT);
	// `count` was 1 and is used up, so the card carries out the repeated command.
	EXPECT_EQ(qp_modify(q, qp_cmd(kInit2Rtr, q->qp_num, q->qp_num)).ret, 0);
}

// The copy engine and force loopback follow the card's capabilities.
class DevxCapsTest : public DevxQpTest {
protected:
	// Turns on one capability that the default configuration lacks and turns off one it has, so
	// the same commands give the opposite results here.
	DevxCapsTest()
		: DevxQpTest(zarnik_test::qorsim_config(
			  R"({"capabilities": {"general": {"dma_mmo_qp": 1, "fl_rc_qp_when_roce_disabled": 0}}})"))
	{
	}
};

TEST_F(DevxCapsTest, MmoWithTheCapabilityAndNoForceLoopbackWithout)
{
	struct ibv_qp *q = fresh();
	ASSERT_EQ(qp_modify(q, qp_cmd(kRst2Init, q->qp_num)).ret, 0);
	// The Init2InitMmoWithoutTheCapability case sends this same command and is refused. It leaves
	// the QP in INIT, which the next change needs.
	Mailbox m = qp_modify(q, qp_cmd(kInit2Init, q->qp_num));
	EXPECT_EQ(m.ret, 0) << std::hex << m.syndrome();
	m = qp_modify(q, qp_cmd(kInit2Rtr, q->qp_num, q->qp_num));
	EXPECT_EQ(m.ret, -EIO);
	EXPECT_EQ(m.syndrome(), 0x503007u);
	/* Without force loopback the change is made. */
	Cmd c = qp_cmd(kInit2Rtr, q->qp_num, q->qp_num);
	// Clearing this one bit of the refused command is enough, which shows that nothing else in it
	// was objected to.
	c.set(kFl, 1, 0);
	EXPECT_EQ(qp_modify(q, c).ret, 0);
}

TEST_F(QpStateTest, FirmwareCommandsNeedAContextWithFirmwareAccess)
{
	// The second argument 0 asks for a context without firmware access. The objects below belong
	// to it and not to the fixture, so they are kept out of its lists and destroyed by hand.
	struct ibv_context *plain = open_devx("qor5_0", 0);
	ASSERT_NE(plain, nullptr);
	struct ibv_pd *pd = ibv_alloc_pd(plain);
	struct ibv_cq *c = ibv_create_cq(plain, 8, nullptr, nullptr, 0);
	ASSERT_NE(c, nullptr);
	struct ibv_qp_init_attr ia = {};
	ia.send_cq = ia.recv_cq = c;
	ia.cap.max_send_wr = ia.cap.max_recv_wr = 4;
	ia.cap.max_send_sge = ia.cap.max_recv_sge = 1;
	ia.qp_type = IBV_QPT_RC;
	struct ibv_qp *q = ibv_create_qp(pd, &ia);
	ASSERT_NE(q, nullptr);
	Mailbox m = qp_modify(q, qp_cmd(kRst2Init, q->qp_num));
	// Differs from the -EIO that a refusal by the card gives in the tests above. The QP is still
	// in RESET, from where verbs_connect starts.
	EXPECT_EQ(m.ret, -EOPNOTSUPP);
	/* Verbs work on it all the same. */
	EXPECT_EQ(verbs_connect(q, q->qp_num), 0);
	// Destroyed from user to used: the QP, its CQ, the PD, and the context last.
	EXPECT_EQ(ibv_destroy_qp(q), 0);
	EXPECT_EQ(ibv_destroy_cq(c), 0);
	EXPECT_EQ(ibv_dealloc_pd(pd), 0);
	EXPECT_EQ(ibv_close_device(plain), 0);
}

} // namespace
} // namespace qorsim_test
