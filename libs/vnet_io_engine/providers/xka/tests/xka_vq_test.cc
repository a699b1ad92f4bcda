// Data queues of the accelerator provider against the simulated card: the
// queue kinds, the handler context read back from accelerator memory byte by
// byte, a failure at every creation step leaving the card and the provider
// as before, and the state changes that force and recover the network RQ.
#include "xka_vq_fixture.h"

namespace {

TEST_F(XkaVqTest, QueueKindsByIndexAndNegotiatedFeatures)
{
	// Four queue pairs: index 8 is the control queue with the control
	// feature on both sides, the admin queue with only the admin feature;
	// control and admin queues wait for their tunnel (-95).
	struct Case {
		uint16_t idx;
		uint64_t offered, negotiated;
		int type; // -1: a control or admin queue
	} cases[] = {
		{0, 0, 0, 0},
		{1, 0, 0, 1},
		{2, bit(kRingPacked), bit(kRingPacked), 4},
		{3, bit(kRingPacked), bit(kRingPacked), 5},
		{8, bit(kCtrlVq), bit(kCtrlVq), -1},
		{8, bit(kCtrlVq), 0, 0},
		{8, bit(kAdminVq), bit(kAdminVq), -1},
		{9, bit(kCtrlVq) | bit(kAdminVq), bit(kCtrlVq) | bit(kAdminVq), -1},
		{9, bit(kCtrlVq), bit(kCtrlVq), 1},
	};
	for (const Case &c : cases) {
		SCOPED_TRACE(testing::Message() << "idx " << c.idx << " negotiated " << std::hex << c.negotiated);
		net_.vattr.device_feature = c.offered;
		zarnik_prov_vq *q = create(qattr(c.idx, c.negotiated));
		if (c.type < 0) {
			EXPECT_EQ(q, nullptr);
			EXPECT_EQ(errno, EOPNOTSUPP);
			continue;
		}
		ASSERT_NE(q, nullptr) << errno;
		EXPECT_EQ(type_of(q), c.type);
		EXPECT_EQ(q->xka_qpn, 0u);
		q_->destroy(q);
	}
}

TEST_F(XkaVqTest, ReceiveContextByMtuAndMergedBuffers)
{
	struct Case {
		uint16_t mtu;
		bool mrg;
		uint16_t size;
		uint8_t wqe_log_size;
		uint32_t ring_size;
		uint8_t return_unused;
	} cases[] = {
		{1500, false, 256, 0, 0, 0},    {1501, false, 256, 2, 0, 0},   {1500, true, 256, 1, 512, 1},
		{1501, true, 256, 3, 512, 1},   {1500, true, 4096, 1, 2048, 0}, {1500, true, 2048, 1, 4096, 1},
	};
	for (const Case &c : cases) {
		SCOPED_TRACE(testing::Message() << "mtu " << c.mtu << " mrg " << c.mrg << " size " << c.size);
		net_.mtu = c.mtu;
		const uint64_t f = bit(kVersion1) | (c.mrg ? bit(kMrgRxbuf) : 0);
		zarnik_prov_vq *q = create(qattr(0, f, c.size));
		ASSERT_NE(q, nullptr) << errno;
		const auto ctx = context(q);
		EXPECT_EQ(ctx[408], c.wqe_log_size);
		EXPECT_EQ(at<uint32_t>(ctx, 212), c.ring_size);
		EXPECT_EQ(ctx[640], c.return_unused);
		EXPECT_EQ(at<uint32_t>(ctx, 12), uint32_t(ZARNIK_XKA_RX));
		EXPECT_EQ(at<uint16_t>(ctx, 436), c.size);
		EXPECT_NE(at<uint64_t>(ctx, 560), 0u); // the split receive shadow
		EXPECT_EQ(at<uint64_t>(ctx, 568) != 0, c.mrg);
		EXPECT_EQ(at<uint64_t>(ctx, 520), 0u); // no shared memory
		EXPECT_EQ(at<uint64_t>(ctx, 576), 0u); // no moderation slot yet
		int cqn = 0;
		EXPECT_EQ(q_->rq_cqn_get(q, &cqn), 0);
		EXPECT_EQ(at<uint32_t>(ctx, 120), uint32_t(cqn));
		zarnik_prov_rq rq{-1, -1};
		EXPECT_EQ(q_->rq_query(q, &rq), 0);
		EXPECT_EQ(at<uint32_t>(ctx, 168), uint32_t(rq.num));
		EXPECT_EQ(rq.type, 0);
		q_->destroy(q);
	}
}

TEST_F(XkaVqTest, ContextFieldsWrittenAtCreation)
{
	struct Hdr {
		uint64_t features;
		uint8_t len;
	} hdrs[] = {{bit(kHashReport) | bit(kVersion1), 20}, {bit(kHashReport), 18}, {bit(kVersion1), 12}, {0, 10}};
	for (const Hdr &h : hdrs) {
		net_.vattr.device_feature = h.features;
		zarnik_prov_vq *q = create(qattr(1, h.features, 256, 3));
		ASSERT_NE(q, nullptr) << errno;
		const auto c = context(q);
		EXPECT_EQ(c[8], h.len);
		// Transmit queue: its SQ, the one-entry CQ raising vector 3.
		EXPECT_EQ(at<uint32_t>(c, 12), uint32_t(ZARNIK_XKA_SX));
		EXPECT_EQ(at<uint64_t>(c, 0), dev_ctx_daddr());
		EXPECT_NE(at<uint32_t>(c, 72), 0u);     // doorbell CQ
		EXPECT_EQ(c[112], 1);                    // its owner bit
		EXPECT_NE(at<uint32_t>(c, 120), 0u);    // network CQ
		EXPECT_EQ(at<uint16_t>(c, 144), 0xffff); // comp_wqe_idx
		EXPECT_EQ(c[160], 0);
		EXPECT_NE(at<uint32_t>(c, 168), 0u);    // SQ number
		EXPECT_NE(at<uint64_t>(c, 176), 0u);    // SQ ring
		EXPECT_EQ(at<uint64_t>(c, 320), 0x200000u);
		EXPECT_EQ(at<uint64_t>(c, 336), 0x100000u);
		EXPECT_EQ(at<uint64_t>(c, 352), 0x300000u);
		// Key byte orders: the SF key big-endian, the crossing key as is.
		const uint8_t sf_be[4] = {0xa1, 0xb2, 0xc3, 0xd4};
		EXPECT_EQ(memcmp(c.data() + 392, sf_be, 4), 0);
		EXPECT_EQ(at<uint32_t>(c, 396), 0x11223344u);
		EXPECT_NE(at<uint32_t>(c, 400), 0u);
		EXPECT_EQ(at<uint16_t>(c, 434), 1);
		EXPECT_EQ(at<uint16_t>(c, 436), 256);
		EXPECT_EQ(at<uint32_t>(c, 440), 0u);
		EXPECT_NE(at<uint64_t>(c, 520), 0u); // shared memory of a transmit queue
		EXPECT_EQ(c[559], 1);                // first_sched
		EXPECT_EQ(at<uint64_t>(c, 560), 0u);
		q_->destroy(q);
	}
}

TEST_F(XkaVqTest, FailureAtEachCreationStepLeavesNothingBehind)
{
	const auto before = census();
	const std::string units = unit_loads();
	// Firmware commands each creation sends, each failing at its first,
	// second... use; and every accelerator allocation in turn.
	struct Fw {
		uint16_t opcode;
		uint32_t skip;
	};
	std::vector<Fw> fws = {{kOpCreateRq, 0}, {kOpModifyRq, 0}, {kOpCreateSq, 0}};
	for (uint32_t skip = 0; skip < 4; skip++)
		fws.push_back({kOpCreateCq, skip});
	for (uint32_t skip = 0; skip < 8; skip++)
		fws.push_back({kOpCreateGeneralObject, skip});
	for (uint16_t idx : {uint16_t(0), uint16_t(1)}) {
		for (const uint64_t f : {uint64_t(0), bit(kMrgRxbuf)}) {
			int failed = 0;
			for (const Fw &fw : fws) {
				SCOPED_TRACE(testing::Message() << "idx " << idx << " opcode " << std::hex << fw.opcode
								<< " skip " << fw.skip << " features " << f);
				qorsim_host_fault fault{};
				fault.match_opcode = true;
				fault.opcode = fw.opcode;
				fault.status = 3;
				fault.syndrome = 0x1234;
				fault.err = ENOSPC;
				fault.count = 1;
				fault.skip = fw.skip;
				ASSERT_EQ(qorsim_host_inject_fault(host_, &fault), 0);
				zarnik_prov_vq *q = create(qattr(idx, f, 256, 2));
				ASSERT_EQ(qorsim_host_clear_faults(host_), 0);
				if (q) {
					q_->destroy(q);
					continue;
				}
				EXPECT_NE(errno, 0);
				EXPECT_EQ(census(), before);
				failed++;
			}
			// Every kind of command is met at least once.
			EXPECT_GE(failed, 6);
			for (uint32_t skip = 0;; skip++) {
				SCOPED_TRACE(testing::Message() << "idx " << idx << " allocation " << skip);
				ASSERT_LT(skip, 64u);
				ASSERT_EQ(qorsim_host_inject_accel_alloc_fault(host_, skip, 1), 0);
				zarnik_prov_vq *q = create(qattr(idx, f, 256, 2));
				qorsim_host_inject_accel_fault(host_, QORSIM_HOST_ACCEL_FAULT_CLEAR, 1, nullptr);
				if (q) {
					q_->destroy(q);
					break;
				}
				EXPECT_EQ(errno, ENOMEM);
				EXPECT_EQ(census(), before);
			}
		}
	}
	// And after all of them the units carry what they carried, a queue of
	// every kind is made with the lowest queue id and goes again.
	EXPECT_EQ(unit_loads(), units);
	for (uint16_t idx : {uint16_t(0), uint16_t(1)}) {
		zarnik_prov_vq *q = create(qattr(idx, 0, 256, 2));
		ASSERT_NE(q, nullptr) << errno;
		EXPECT_EQ(at<uint16_t>(context(q), 500), 0);
		q_->destroy(q);
	}
	EXPECT_EQ(census(), before);
}

TEST_F(XkaVqTest, FullRestoredUnitFallsBackToTheLeastLoadedOne)
{
	// Both handlers of every receive queue (even indexes) go to position 1
	// until its unit holds 128 handlers; the next queue lands elsewhere
	// without error.
	g_db_eu_pos = g_nw_eu_pos = 1;
	std::vector<zarnik_prov_vq *> qs;
	uint16_t restored = 0xffff, other = 0xffff;
	for (int i = 0; i < 70 && other == 0xffff; i++) {
		zarnik_prov_vq *q = create(qattr(uint16_t(2 * i), 0, 64));
		ASSERT_NE(q, nullptr) << errno;
		qs.push_back(q);
		const uint16_t eu = at<uint16_t>(context(q), 432);
		if (restored == 0xffff)
			restored = eu;
		else if (eu != restored)
			other = eu;
	}
	EXPECT_NE(other, 0xffff);
	EXPECT_LE(qs.size(), 65u);
	// No position: the least-loaded unit, not the full one.
	g_db_eu_pos = g_nw_eu_pos = 0xffff;
	zarnik_prov_vq *q = create(qattr(uint16_t(2 * qs.size()), 0, 64));
	ASSERT_NE(q, nullptr) << errno;
	EXPECT_NE(at<uint16_t>(context(q), 432), restored);
	q_->destroy(q);
	for (zarnik_prov_vq *x : qs)
		q_->destroy(x);
}

TEST_F(XkaVqTest, PackedReceiveQueueWithMergedBuffersIsRefused)
{
	const auto before = census();
	net_.vattr.device_feature = bit(kRingPacked) | bit(kMrgRxbuf);
	EXPECT_EQ(create(qattr(0, bit(kRingPacked) | bit(kMrgRxbuf))), nullptr);
	EXPECT_EQ(errno, EINVAL);
	EXPECT_EQ(census(), before);
	zarnik_prov_vq *q = create(qattr(1, bit(kRingPacked) | bit(kMrgRxbuf)));
	ASSERT_NE(q, nullptr) << errno;
	const auto c = context(q);
	EXPECT_EQ(at<uint32_t>(c, 440), 1u);
	EXPECT_EQ(c[448], 1);
	EXPECT_EQ(at<uint16_t>(c, 450), 0x8080);
	EXPECT_NE(at<uint64_t>(c, 456), 0u);
	EXPECT_EQ(at<uint64_t>(c, 368), 0x100000u);
	q_->destroy(q);
}

TEST_F(XkaVqTest, SuspendForcesTheReceiveQueueIntoErrorAndReadyRecoversIt)
{
	zarnik_prov_vq *rx = create(qattr(0, 0));
	ASSERT_NE(rx, nullptr) << errno;
	zarnik_prov_vq *tx = create(qattr(1, 0));
	ASSERT_NE(tx, nullptr) << errno;
	uint32_t rqn = 0;
	EXPECT_EQ(q_->rq_set_err(tx, &rqn), -EINVAL);
	constexpr uint32_t kRdy = 1, kErr = 3;
	EXPECT_EQ(rq_state(rx), kRdy);

	zarnik_prov_vq_attr a{};
	a.vattr.state = PLIX_VIRTQ_STATE_RDY;
	EXPECT_EQ(q_->modify(rx, PLIX_VIRTIO_NET_QUEUE_MOD_STATE, &a), 0);
	settle(rx, 1);
	EXPECT_EQ(q_->modify(tx, PLIX_VIRTIO_NET_QUEUE_MOD_STATE, &a), 0);
	ran(tx, 1);
	EXPECT_EQ(rq_state(rx), kRdy);

	// Refused bits change nothing; accepted bits without the state bit do
	// nothing.
	a.vattr.state = PLIX_VIRTQ_STATE_SUSPEND;
	EXPECT_EQ(q_->modify(rx, PLIX_VIRTIO_NET_QUEUE_DESC_USED_AVAIL_ADDR | 1, &a), -EINVAL);
	EXPECT_EQ(q_->modify(rx, 0x180, &a), 0);
	EXPECT_EQ(rq_state(rx), kRdy);

	// Suspend: the RQ goes to error; forcing it again does not reach the
	// card (a second ERR would be refused there) and returns its number.
	EXPECT_EQ(q_->modify(rx, PLIX_VIRTIO_NET_QUEUE_MOD_STATE, &a), 0);
	EXPECT_EQ(rq_state(rx), kErr);
	rqn = 0;
	EXPECT_EQ(q_->rq_set_err(rx, &rqn), 0);
	zarnik_prov_rq rq{};
	EXPECT_EQ(q_->rq_query(rx, &rq), 0);
	EXPECT_EQ(rqn, uint32_t(rq.num));
	EXPECT_EQ(rq_state(rx), kErr);

	// Ready again: ERR, RST, RDY on the card before the restart entry.
	a.vattr.state = PLIX_VIRTQ_STATE_RDY;
	EXPECT_EQ(q_->modify(rx, PLIX_VIRTIO_NET_QUEUE_MOD_STATE, &a), 0);
	settle(rx, 2);
	EXPECT_EQ(rq_state(rx), kRdy);
	// INIT does nothing; a ready queue is forced into error by rq_set_err
	// alone, and the next start recovers it again.
	a.vattr.state = PLIX_VIRTQ_STATE_INIT;
	EXPECT_EQ(q_->modify(rx, PLIX_VIRTIO_NET_QUEUE_MOD_STATE, &a), 0);
	EXPECT_EQ(rq_state(rx), kRdy);
	EXPECT_EQ(q_->rq_set_err(rx, nullptr), 0);
	EXPECT_EQ(rq_state(rx), kErr);
	a.vattr.state = PLIX_VIRTQ_STATE_RDY;
	EXPECT_EQ(q_->modify(rx, PLIX_VIRTIO_NET_QUEUE_MOD_STATE, &a), 0);
	settle(rx, 3);
	EXPECT_EQ(rq_state(rx), kRdy);

	a.vattr.state = PLIX_VIRTQ_STATE_SUSPEND;
	EXPECT_EQ(q_->modify(tx, PLIX_VIRTIO_NET_QUEUE_MOD_STATE, &a), 0);
	EXPECT_EQ(q_->modify(rx, PLIX_VIRTIO_NET_QUEUE_MOD_STATE, &a), 0);
	q_->destroy(tx);
	q_->destroy(rx);
}

TEST_F(XkaVqTest, FailedRecoveryFailsTheStartAndKeepsTheQueueForced)
{
	zarnik_prov_vq *rx = create(qattr(0, 0));
	ASSERT_NE(rx, nullptr) << errno;
	zarnik_prov_vq_attr a{};
	a.vattr.state = PLIX_VIRTQ_STATE_SUSPEND;
	ASSERT_EQ(q_->modify(rx, PLIX_VIRTIO_NET_QUEUE_MOD_STATE, &a), 0);
	// The RST to RDY step fails: the start fails and leaves the RQ in RST.
	ASSERT_NO_FATAL_FAILURE(fail_rq_modify(1));
	a.vattr.state = PLIX_VIRTQ_STATE_RDY;
	EXPECT_EQ(q_->modify(rx, PLIX_VIRTIO_NET_QUEUE_MOD_STATE, &a), -EIO);
	ASSERT_EQ(qorsim_host_clear_faults(host_), 0);
	EXPECT_EQ(rq_state(rx), 0u);
	// Still forced: forcing again does not reach the card.
	uint32_t rqn = 0;
	EXPECT_EQ(q_->rq_set_err(rx, &rqn), 0);
	EXPECT_NE(rqn, 0u);
	EXPECT_EQ(rq_state(rx), 0u);
	q_->destroy(rx);
}

} // namespace
