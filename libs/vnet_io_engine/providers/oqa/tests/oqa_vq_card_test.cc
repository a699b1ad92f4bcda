// The provider's data queues on a simulated card: which kind of hardware
// queue each index becomes, the lazy modify mask, the counters mask, and
// the hardware indexes rebuilt from the guest's rings.
#include <gtest/gtest.h>

#include <string>
#include <thread>
#include <vector>

#include <infiniband/verbs.h>

#include <fwif/emulation.h>
#include <fwif/opcodes.h>
#include <plix/plix_dma_q.h>
#include <plix/plix_virtio_queue.h>

#include "oqa_card.h"
#include "vnet_devx_cmds/vnet_devx_cmds.h"
#include "zarnik_oqa.h"
#include "zarnik_test/fw_recorder.h"
#include "zarnik_test/syslog_capture.h"

namespace oqa_test {
namespace {

namespace vq = fwif::virtio_q;
constexpr uint32_t OBJ = 128; // a general object's fields start at bit 128

uint64_t created(const zarnik_test::FwRecord &r, fwif::Field f)
{
	return r.field(f.at(OBJ).bit, f.width);
}

// The creations of virtio queue objects since the last clear, by queue index.
std::vector<zarnik_test::FwRecord> creations()
{
	return zarnik_test::fw_find(fwif::op::CREATE_GENERAL_OBJECT, fwif::obj::VIRTIO_NET_Q);
}

size_t count(uint16_t opcode, uint16_t type)
{
	return zarnik_test::fw_find(opcode, type).size();
}

void no_rx(plix_dma_q *, const void *, uint32_t, uint32_t)
{
}

class OqaQueues : public OqaCard {
protected:
	void TearDown() override
	{
		for (zarnik_prov_vq *q : made_)
			zarnik_prov_vq_destroy(q);
		for (plix_dma_q *t : tunnels_)
			plix_dma_q_destroy(t);
		for (qor5dv_devx_obj *o : {tis_, td_})
			if (o)
				qor_devx_obj_destroy(o);
		OqaCard::TearDown();
	}

	// A QP of its own for a descriptor-tunnel queue to send to.
	uint32_t tunnel_qpn()
	{
		plix_dma_q_create_attr a = plix_test::DmaSim::attr(PLIX_DMA_Q_MODE_VERBS, no_rx, nullptr);
		a.rx_elem_size = 108;
		plix_dma_q *t = plix_dma_q_create(sim_.pd(), &a);
		if (!t)
			return 0;
		tunnels_.push_back(t);
		return plix_dma_q_get_fw_qp(t)->qp_num;
	}

	// A TIS of the card for transmit queues to send through (made once).
	uint32_t tisn()
	{
		if (!tis_) {
			td_ = qor_devx_td_create(sim_.sctx()->context, &tdn_);
			tis_ = td_ ? qor_devx_tis_create(sim_.sctx()->context, tdn_, &tisn_) : nullptr;
		}
		return tis_ ? tisn_ : 0;
	}

	zarnik_prov_vq *make(uint16_t idx, uint32_t tisn_or_qpn = 0)
	{
		zarnik_prov_vq_init_attr a = {};
		a.idx = idx;
		a.tisn_or_qpn = tisn_or_qpn;
		a.features = dev_attr_.vattr.driver_feature;
		zarnik_prov_vq *q = zarnik_prov_vq_create(&dev_, &a);
		if (q)
			made_.push_back(q);
		return q;
	}

	std::vector<zarnik_prov_vq *> made_;
	std::vector<plix_dma_q *> tunnels_;
	qor5dv_devx_obj *td_ = nullptr, *tis_ = nullptr;
	uint32_t tdn_ = 0, tisn_ = 0;
};

struct ClassCase {
	const char *name;
	uint64_t device, driver;
	uint16_t pairs;
	uint16_t vector;
	std::vector<uint16_t> eth;    // indexes that carry frames
	std::vector<uint16_t> tunnel; // indexes whose chains are tunnelled
	uint64_t event_mode;          // firmware event mode: 0 none, 2 MSI-X
};

class OqaClassification : public OqaQueues, public testing::WithParamInterface<ClassCase> {};

TEST_P(OqaClassification, EachIndexBecomesItsKindOfQueue)
{
	const ClassCase &c = GetParam();
	negotiate(c.device, c.driver, c.pairs);
	ASSERT_NE(tisn(), 0u);
	for (uint16_t i : c.eth) {
		ring(i, 8, c.vector);
		ASSERT_NE(make(i, i % 2 ? tisn() : 0), nullptr) << "queue " << i << " errno " << errno;
	}
	for (uint16_t i : c.tunnel) {
		ring(i, 8, c.vector);
		ASSERT_NE(make(i, tunnel_qpn()), nullptr) << "queue " << i << " errno " << errno;
	}
	const auto sent = creations();
	ASSERT_EQ(sent.size(), c.eth.size() + c.tunnel.size());
	for (size_t k = 0; k < sent.size(); k++) {
		const bool tunnel = k >= c.eth.size();
		const uint16_t idx = tunnel ? c.tunnel[k - c.eth.size()] : c.eth[k];
		SCOPED_TRACE("queue " + std::to_string(idx));
		EXPECT_EQ(created(sent[k], vq::queue_index), idx);
		EXPECT_EQ(created(sent[k], vq::offload_type), tunnel ? 1u : 0u);
		EXPECT_EQ(created(sent[k], vq::max_tunnel_desc), tunnel ? sim_.sctx()->virtio_net_caps.max_tunnel_desc : 0u);
		EXPECT_EQ(created(sent[k], vq::event_mode), c.event_mode);
		EXPECT_EQ(created(sent[k], vq::event_qpn_or_msix), c.vector & 0xffffffu);
		EXPECT_EQ(created(sent[k], vq::virtio_version_1_0), (c.driver & bit(kVersion1)) ? 1u : 0u);
		EXPECT_EQ(created(sent[k], vq::full_emulation), 1u);
		/* Transmit queues go out through the SF's TIS; receive queues name none. */
		if (!tunnel) {
			EXPECT_EQ(created(sent[k], vq::tisn_or_qpn), idx % 2 ? tisn() : 0u);
		}
	}
	/* The library's record of each queue describes the object made. */
	auto *nd = static_cast<plix_virtio_net_device *>(sim_.dev()->dd_data);
	for (zarnik_prov_vq *q : made_)
		EXPECT_EQ(nd->virtqs[q->idx].virtq.virtq, q->oqa_q.virtq);
}

const uint64_t kBoth = bit(kCtrlVq) | bit(kAdminVq) | bit(kVersion1);

INSTANTIATE_TEST_SUITE_P(
	Oqa, OqaClassification,
	testing::Values(
		ClassCase{"ControlAndAdminAfterTwoPairs", kBoth, kBoth, 2, 3, {0, 1, 2, 3}, {4, 5}, 2},
		/* The device offers the control queue, the driver takes only the admin queue. */
		ClassCase{"AdminWithoutControlQueue", kBoth, bit(kAdminVq) | bit(kVersion1), 2, 3, {0, 1, 2, 3}, {4}, 2},
		ClassCase{"NoVectorNoMsix", kBoth, kBoth, 1, 0xffff, {0, 1}, {2, 3}, 0},
		ClassCase{"NoControlQueueNoTunnel", bit(kCtrlVq), 0, 2, 1, {0, 1, 4}, {}, 2}),
	[](const testing::TestParamInfo<ClassCase> &i) { return std::string(i.param.name); });

TEST_F(OqaQueues, RqQueryGivesTheObjectAsAVirtioQueue)
{
	negotiate(0, 0, 1);
	ring(0);
	zarnik_prov_vq *q = make(0);
	ASSERT_NE(q, nullptr);
	zarnik_prov_rq rq = {-5, 0};
	EXPECT_EQ(zarnik_prov_vq_rq_query(nullptr, &rq), 0);
	EXPECT_EQ(rq.num, -5) << "no queue: the number stays";
	EXPECT_EQ(rq.type, 1);
	EXPECT_EQ(zarnik_prov_vq_rq_query(q, &rq), 0);
	EXPECT_EQ(rq.num, int(q->oqa_q.virtq->obj_id));
	EXPECT_EQ(rq.type, 1);
}

TEST_F(OqaQueues, FirstModifyLearnsTheMaskOnce)
{
	negotiate(0, 0, 1);
	ring(0);
	zarnik_prov_vq *q = make(0);
	ASSERT_NE(q, nullptr);
	q->oqa_q.mod_allowed_mask = 0;
	zarnik_test::fw_clear();
	zarnik_prov_vq_attr &rec = records_[0];
	rec.vattr.state = PLIX_VIRTQ_STATE_RDY;
	ASSERT_EQ(zarnik_prov_vq_modify(q, PLIX_VIRTIO_NET_QUEUE_MOD_STATE, &rec), 0);
	EXPECT_EQ(count(fwif::op::QUERY_GENERAL_OBJECT, fwif::obj::VIRTIO_NET_Q), 1u);
	EXPECT_NE(q->oqa_q.mod_allowed_mask & PLIX_VIRTIO_NET_QUEUE_MOD_STATE, 0u);
	rec.vattr.state = PLIX_VIRTQ_STATE_SUSPEND;
	ASSERT_EQ(zarnik_prov_vq_modify(q, PLIX_VIRTIO_NET_QUEUE_MOD_STATE, &rec), 0);
	EXPECT_EQ(count(fwif::op::QUERY_GENERAL_OBJECT, fwif::obj::VIRTIO_NET_Q), 1u) << "learnt once";
	EXPECT_EQ(count(fwif::op::MODIFY_GENERAL_OBJECT, fwif::obj::VIRTIO_NET_Q), 2u);
}

TEST_F(OqaQueues, BatchModifyStopsAtTheFirstFailure)
{
	negotiate(0, 0, 2);
	std::vector<zarnik_prov_vq *> qs;
	std::vector<zarnik_prov_vq_attr> attrs(3);
	std::vector<zarnik_prov_vq_attr *> ap;
	for (uint16_t i = 0; i < 3; i++) {
		ring(i);
		qs.push_back(make(i));
		ASSERT_NE(qs.back(), nullptr);
		attrs[i].vattr.state = PLIX_VIRTQ_STATE_RDY;
		ap.push_back(&attrs[i]);
	}
	/* The second queue asked for a state there is no way to. */
	attrs[1].vattr.state = PLIX_VIRTQ_STATE_SUSPEND;
	zarnik_test::fw_clear();
	EXPECT_NE(zarnik_prov_vq_batch_modify(qs.data(), PLIX_VIRTIO_NET_QUEUE_MOD_STATE, ap.data(), 3), 0);
	zarnik_prov_vq_attr now = {};
	ASSERT_EQ(zarnik_prov_vq_query(qs[0], &now), 0);
	EXPECT_EQ(now.vattr.state, PLIX_VIRTQ_STATE_RDY);
	ASSERT_EQ(zarnik_prov_vq_query(qs[2], &now), 0);
	EXPECT_EQ(now.vattr.state, PLIX_VIRTQ_STATE_INIT) << "nothing after the failure";
	EXPECT_EQ(count(fwif::op::MODIFY_GENERAL_OBJECT, fwif::obj::VIRTIO_NET_Q), 2u);
}

// Counters-object queries answer a mask of 0 while set.
std::atomic<bool> zero_counter_mask{false};

void counters_answer(const zarnik_test::FwRecord &sent, void *out, size_t outlen, int *)
{
	if (!zero_counter_mask || sent.opcode() != fwif::op::QUERY_GENERAL_OBJECT ||
	    sent.op_mod() != fwif::obj::VIRTIO_Q_COUNTERS || outlen < 24)
		return;
	memset(static_cast<uint8_t *>(out) + 16, 0, 8); /* modify_field_select */
}

// One case: the mask is the process's, learnt once.
TEST_F(OqaQueues, CounterResetLearnsTheMaskOncePerProcess)
{
	negotiate(0, 0, 2);
	std::vector<zarnik_prov_vq *> qs;
	for (uint16_t i = 0; i < 4; i++) {
		ring(i);
		qs.push_back(make(i));
		ASSERT_NE(qs.back(), nullptr);
		ASSERT_NE(qs.back()->oqa_q.ctrs_obj, nullptr);
	}
	const auto queries = [] { return count(fwif::op::QUERY_GENERAL_OBJECT, fwif::obj::VIRTIO_Q_COUNTERS); };
	const auto resets = [] { return count(fwif::op::MODIFY_GENERAL_OBJECT, fwif::obj::VIRTIO_Q_COUNTERS); };

	/* Nothing modifiable: nothing is reset, and the mask is asked again. */
	zero_counter_mask = true;
	zarnik_test::fw_edit_answers(counters_answer);
	zarnik_test::fw_clear();
	EXPECT_EQ(zarnik_prov_vq_counter_reset(qs[0]), 0);
	EXPECT_EQ(zarnik_prov_vq_counter_reset(qs[0]), 0);
	EXPECT_EQ(queries(), 2u);
	EXPECT_EQ(resets(), 0u);

	/* Two first resets at once, then others: the mask is learnt by them only. */
	zero_counter_mask = false;
	zarnik_test::fw_clear();
	int r1 = -1, r2 = -1;
	std::thread t1([&] { r1 = zarnik_prov_vq_counter_reset(qs[1]); });
	std::thread t2([&] { r2 = zarnik_prov_vq_counter_reset(qs[2]); });
	t1.join();
	t2.join();
	EXPECT_EQ(r1, 0);
	EXPECT_EQ(r2, 0);
	const size_t learnt = queries();
	EXPECT_GE(learnt, 1u);
	EXPECT_LE(learnt, 2u);
	EXPECT_EQ(zarnik_prov_vq_counter_reset(qs[3]), 0);
	EXPECT_EQ(zarnik_prov_vq_counter_reset(qs[0]), 0);
	EXPECT_EQ(queries(), learnt) << "known from then on";
	EXPECT_EQ(resets(), 4u);
}

class OqaIndexes : public OqaQueues {
protected:
	// Queue `idx`'s guest ring with the used index at `used` and the
	// available index at `avail`; its record's hardware indexes at a mark.
	void guest(uint16_t idx, uint16_t used, uint16_t avail, bool enable = true)
	{
		qorsim_host_split_vq &r = ring(idx, 16, 1, enable);
		ASSERT_TRUE(sim_.host_write(r.used + 2, &used, 2));
		ASSERT_TRUE(sim_.host_write(r.avail + 2, &avail, 2));
		records_[idx].hw_available_index = kMark;
		records_[idx].hw_used_index = kMark;
	}

	void expect_indexes(uint16_t idx, uint16_t v)
	{
		EXPECT_EQ(records_[idx].hw_available_index, v) << "queue " << idx;
		EXPECT_EQ(records_[idx].hw_used_index, v) << "queue " << idx;
	}

	static constexpr uint16_t kMark = 0x5a5a;
};

TEST_F(OqaIndexes, BothIndexesResumeAtTheUsedIndex)
{
	negotiate(kBoth, kBoth, 2);
	ASSERT_EQ(zarnik_prov_host_channel_init(&dev_), 0);
	plix_dma_q *channel = dev_.plix.dma_q;
	ASSERT_NE(channel, nullptr);
	EXPECT_EQ(zarnik_prov_host_channel_init(&dev_), 0);
	EXPECT_EQ(dev_.plix.dma_q, channel) << "a second set-up keeps the first queue";

	guest(0, 7, 9);
	guest(1, 300, 301);
	guest(2, 11, 20, false); /* disabled: left alone */
	guest(3, 0, 0);
	guest(4, 7, 9, false); /* control and admin queues: always */
	guest(5, 65535, 1, false);
	ASSERT_EQ(zarnik_prov_vq_hw_idx_recover(&dev_, 4, true, 4, true, 5), 0);
	expect_indexes(0, 7);
	expect_indexes(1, 300);
	expect_indexes(2, kMark);
	expect_indexes(3, 0);
	expect_indexes(4, 7);
	expect_indexes(5, 65535);
}

TEST_F(OqaIndexes, AnUnreadableRingStopsTheRecoveryAndKeepsItsRecord)
{
	negotiate(kBoth, kBoth, 2);
	ASSERT_EQ(zarnik_prov_host_channel_init(&dev_), 0);
	guest(0, 7, 9);
	guest(1, 7, 9);
	guest(2, 7, 9);
	/* Queue 1's used ring lies outside the function's memory. */
	records_[1].vattr.device = 0xdead0000ull;
	EXPECT_NE(zarnik_prov_vq_hw_idx_recover(&dev_, 4, true, 4, false, 0xffff), 0);
	expect_indexes(0, 7);
	expect_indexes(1, kMark);
	expect_indexes(2, kMark);
	EXPECT_TRUE(zarnik_test::syslog_contains("Failed to get hw idx for vq(1)"));
}

TEST_F(OqaIndexes, NoHostChannelNoIndex)
{
	negotiate(0, 0, 1);
	guest(0, 7, 9);
	EXPECT_NE(zarnik_prov_vq_hw_idx_recover(&dev_, 2, false, 0, false, 0), 0);
	expect_indexes(0, kMark);
}

} // namespace
} // namespace oqa_test
