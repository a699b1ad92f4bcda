// The control commands in a process that carries only what the controller
// library carries: the I/O engine's own queue-pair spread, and no core
// device-attribute change, recovery, HA or live-migration layer behind the
// weak references.
#include <gtest/gtest.h>

#include <cstring>
#include <vector>

#include <plix/plix_context.h>
#include <plix/plix_virtio_dev.h>
#include <vnet_flow_ctrl/vnet_flow_ctrl.h>
#include <vnet_io_engine/zarnik_providers.h>
#include <vnet_io_engine/zarnik_vq.h>

#include "ctrl_vq_internal.h"
#include "zarnik_test/syslog_capture.h"

namespace {

// What steering was handed.
struct steering {
	int notified = 0;
	std::vector<uint32_t> rqs;
	uint8_t rq_type = 0;
	int result = 0;
};
steering st;

} // namespace

// Steering's side, wrapped (the device's steering context is not a real
// one): the queue-pair spread recorded, the receive mode accepted.
extern "C" int __wrap_vnet_flow_ctrl_notify_queue_change(struct vnet_flow_ctrl_ctx *, const uint32_t *rq_list,
							 uint16_t count, uint8_t rq_type)
{
	st.notified++;
	st.rqs.assign(rq_list, rq_list + count);
	st.rq_type = rq_type;
	return st.result;
}

extern "C" int __wrap_vnet_flow_ctrl_set_rx_mode(struct vnet_flow_ctrl_ctx *, uint32_t)
{
	return 0;
}

namespace {

// The provider's receive queue of data queue i is 0x100 + i; its type 3.
int rq_query(zarnik_prov_vq *vq, zarnik_prov_rq *rq)
{
	rq->type = 3;
	if (vq)
		rq->num = 0x100 + vq->idx;
	return 0;
}

constexpr int kSlots = 8;
constexpr int kPairs = 4;

class Standalone : public testing::Test {
protected:
	void SetUp() override
	{
		zarnik_test::syslog_clear();
		st = {};
		q_.rq_query = rq_query;
		q_.admin_q_ops = &a_;
		ops_.q_ops = &q_;
		zarnik_prov_ops_unregister();
		zarnik_prov_ops_register(&ops_);
		sctx_.virtio_net_caps.max_emulated_virtqs = kSlots;
		ctx_.emu_mgr.sctx = &sctx_;
		dev_.ctx = &ctx_;
		dev_attr_.max_queue_pairs = kPairs;
		dev_.plix.dev_attr = &dev_attr_;
		dev_.plix.vq_attr = attrs_.data();
		dev_.eth_vqs = slots_;
		dev_.flow_ctrl_ctx = reinterpret_cast<vnet_flow_ctrl_ctx *>(uintptr_t{0x1000});
		dev_.vq_pair_n = 1;
		for (int i = 0; i < kSlots; i++)
			vqs_[i].idx = uint16_t(i);
	}
	void TearDown() override { zarnik_prov_ops_unregister(); }

	// Data queue i in its slot, enabled or not.
	void place(int i, bool enabled)
	{
		slots_[i].q = &vqs_[i];
		attrs_[size_t(i)].vattr.enable = enabled;
	}

	int run(std::vector<uint8_t> b)
	{
		data_ = std::move(b);
		zarnik_iovec iov{data_.data(), data_.size()};
		return zarnik::ctrl_vq::cmd_execute(&dev_, &iov, 1);
	}

	std::vector<uint8_t> data_;
	zarnik_prov_ops ops_{};
	zarnik_vq_ops q_{};
	zarnik_admin_vq_ops a_{};
	plix_context sctx_{};
	zarnik_context ctx_{};
	plix_virtio_net_device_attr dev_attr_{};
	std::vector<zarnik_prov_vq_attr> attrs_ = std::vector<zarnik_prov_vq_attr>(ZARNIK_MAX_VQ_ATTRS);
	zarnik_vq slots_[kSlots] = {};
	zarnik_prov_vq vqs_[kSlots] = {};
	zarnik_device dev_{};
};

TEST_F(Standalone, QueuePairsSpreadOverTheEnabledReceiveQueues)
{
	place(0, true);
	place(1, true);
	place(2, false);
	place(4, true);
	place(6, true);
	EXPECT_EQ(run({4, 0, 3, 0}), VIRTIO_NET_OK);
	EXPECT_EQ(st.notified, 1);
	EXPECT_EQ(st.rqs, (std::vector<uint32_t>{0x100, 0x104}));
	EXPECT_EQ(st.rq_type, 3);
	EXPECT_EQ(dev_.vq_pair_n, 3);
	// No recovery layer: the save fails, the command still succeeds.
	EXPECT_TRUE(zarnik_test::syslog_contains("Failed to save mq to recovery file"));
}

TEST_F(Standalone, AnnounceFailsWithoutTheCore)
{
	EXPECT_EQ(run({3, 0}), VIRTIO_NET_ERR);
	EXPECT_TRUE(zarnik_test::syslog_contains("Failed to clear announce bit(-38)"));
}

TEST_F(Standalone, RxModeAcknowledgedWithoutARecoveryRecord)
{
	EXPECT_EQ(run({0, 0, 1}), VIRTIO_NET_OK);
	EXPECT_TRUE(zarnik_test::syslog_contains("Failed to save rx_mode to recovery file"));
}

} // namespace
