// The control commands in a process that carries only what the controller
// library carries: the core's own queue-change notification, and no
// recovery, HA or live-migration layer behind the weak references.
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

extern "C" {

int vnet_flow_ctrl_notify_queue_change(struct vnet_flow_ctrl_ctx *, const uint32_t *rq_list, uint16_t count,
				       uint8_t rq_type)
{
	st.notified++;
	st.rqs.assign(rq_list, rq_list + count);
	st.rq_type = rq_type;
	return st.result;
}

// The rest of the steering interface the commands reach: not used here.
int vnet_flow_ctrl_set_rx_mode(struct vnet_flow_ctrl_ctx *, uint32_t)
{
	return 0;
}
int vnet_flow_ctrl_add_mac(struct vnet_flow_ctrl_ctx *, const uint8_t *, struct vnet_rss_flow_list **)
{
	return -1;
}
int vnet_flow_ctrl_remove_mac(struct vnet_flow_ctrl_ctx *, struct vnet_rss_flow_list *)
{
	return -1;
}
int vnet_flow_ctrl_dst_port_flow_destroy(struct vnet_flow_ctrl_ctx *)
{
	return 0;
}
int vnet_flow_ctrl_vlan_flow_add(struct vnet_flow_ctrl_ctx *, const uint8_t *, uint16_t, struct vnet_fs_dev_flow **)
{
	return -1;
}
int vnet_flow_ctrl_vlan_flow_del(struct vnet_flow_ctrl_ctx *, struct vnet_fs_dev_flow *)
{
	return -1;
}
int vnet_flow_ctrl_set_rss_config(struct vnet_flow_ctrl_ctx *, const struct vnet_rss_config *)
{
	return -1;
}

} // extern "C"

namespace {

int rq_query_result = 0;

// The provider's receive queue of data queue i is 0x100 + i; its type 3.
int rq_query(zarnik_prov_vq *vq, zarnik_prov_rq *rq)
{
	if (rq_query_result)
		return rq_query_result;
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
		rq_query_result = 0;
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

	void negotiate(int bit)
	{
		dev_attr_.vattr.device_feature |= 1ULL << bit;
		dev_attr_.vattr.driver_feature |= 1ULL << bit;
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

// The core's notification alone: its refusals and bounds.
struct notify_case {
	const char *name;
	uint16_t n_mq;
	bool steering;
	bool ctrl_vq;      // the control queue negotiated, at index 2 x max pairs
	int rq_err;        // the provider's rq_query answer
	int ret;
	size_t rqs;        // receive queues handed to steering
};

class Notify : public Standalone, public testing::WithParamInterface<notify_case> {};

TEST_P(Notify, Table)
{
	const notify_case &c = GetParam();
	for (int i = 0; i < kSlots; i++)
		place(i, true);
	if (!c.steering)
		dev_.flow_ctrl_ctx = nullptr;
	if (c.ctrl_vq) {
		dev_attr_.max_queue_pairs = 2;
		negotiate(ZARNIK_VIRTIO_NET_F_CTRL_VQ);
	}
	rq_query_result = c.rq_err;
	EXPECT_EQ(zarnik_device_notify_flow_ctrl_queue_change(&dev_, c.n_mq), c.ret);
	EXPECT_EQ(dev_.vq_pair_n, uint8_t(c.n_mq));
	EXPECT_EQ(st.rqs.size(), c.rqs);
	if (c.rq_err) {
		EXPECT_TRUE(zarnik_test::syslog_contains("vq rq query is not supported"));
	}
}

INSTANTIATE_TEST_SUITE_P(
	Cases, Notify,
	testing::Values(notify_case{"NoSteering", 2, false, false, 0, 0, 0},
			notify_case{"ZeroPairs", 0, true, false, 0, -22, 0},
			notify_case{"TwoPairs", 2, true, false, 0, 0, 2},
			// Far more pairs than slots: only the slots are walked.
			notify_case{"BeyondTheSlots", 65535, true, false, 0, 0, 4},
			// The control queue's slot holds no receive queue.
			notify_case{"ControlQueueSkipped", 3, true, true, 0, 0, 2},
			notify_case{"QueryRefused", 2, true, false, -95, -95, 0}),
	[](const testing::TestParamInfo<notify_case> &i) { return std::string(i.param.name); });

TEST_F(Standalone, NoEnabledReceiveQueue)
{
	place(1, true);
	place(0, false);
	EXPECT_EQ(zarnik_device_notify_flow_ctrl_queue_change(&dev_, 2), -22);
	EXPECT_EQ(st.notified, 0);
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
