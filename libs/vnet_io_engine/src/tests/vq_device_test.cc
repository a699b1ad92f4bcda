// What the I/O engine answers about a device: the PCI address text of its
// function, and the receive-queue spread of a queue-pair change handed to
// steering (whose notification the test records in its place).
#include <gtest/gtest.h>

#include <cstring>
#include <vector>

#include <plix/plix_context.h>
#include <plix/plix_pci.h>
#include <plix/plix_virtio_dev.h>
#include <vnet_flow_ctrl/vnet_flow_ctrl.h>
#include <vnet_io_engine/zarnik_providers.h>
#include <vnet_io_engine/zarnik_vq.h>
#include <vnet_io_engine/zarnik_vq_device.h>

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

// Steering's side of a queue-pair change, recorded (WRAP).
extern "C" int __wrap_vnet_flow_ctrl_notify_queue_change(struct vnet_flow_ctrl_ctx *, const uint32_t *rq_list,
							 uint16_t count, uint8_t rq_type)
{
	st.notified++;
	st.rqs.assign(rq_list, rq_list + count);
	st.rq_type = rq_type;
	return st.result;
}

namespace {

TEST(Bdf, FieldsOfThePciWord)
{
	const struct {
		uint16_t bdf;
		const char *text;
	} cases[] = {
		{0x0000, "00:00.0"},
		{0x0312, "03:02.2"},
		{0xffff, "ff:1f.7"},
		{0x8a09, "8a:01.1"},
	};
	plix_pci pci{};
	zarnik_device dev{};
	dev.plix.pci = &pci;
	for (const auto &c : cases) {
		pci.pci_bdf = c.bdf;
		char buf[16];
		memset(buf, 'x', sizeof(buf));
		EXPECT_EQ(zarnik_get_bdf(&dev, buf, sizeof(buf)), buf);
		EXPECT_STREQ(buf, c.text) << std::hex << c.bdf;
	}

	char small[8];
	memset(small, 'x', sizeof(small));
	pci.pci_bdf = 0x0312;
	zarnik_get_bdf(&dev, small, 4);
	EXPECT_STREQ(small, "03:");
	EXPECT_EQ(small[4], 'x');
}

TEST(Bdf, DeviceWithoutFunctionGivesEmptyText)
{
	zarnik_device dev{};
	char buf[8];
	memset(buf, 'x', sizeof(buf));
	EXPECT_EQ(zarnik_get_bdf(&dev, buf, sizeof(buf)), buf);
	EXPECT_STREQ(buf, "");
}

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

class QueueChange : public testing::Test {
protected:
	void SetUp() override
	{
		zarnik_test::syslog_clear();
		st = {};
		rq_query_result = 0;
		q_.rq_query = rq_query;
		q_.admin_q_ops = &a_;
		ops_.q_ops = &q_;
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

TEST_F(QueueChange, EnabledReceiveQueuesOfThePairs)
{
	place(0, true);
	place(1, true);
	place(2, false);
	place(4, true);
	place(6, true);
	EXPECT_EQ(zarnik_device_notify_flow_ctrl_queue_change(&dev_, 3), 0);
	EXPECT_EQ(st.notified, 1);
	EXPECT_EQ(st.rqs, (std::vector<uint32_t>{0x100, 0x104}));
	EXPECT_EQ(st.rq_type, 3);
	EXPECT_EQ(dev_.vq_pair_n, 3);
}

// Its refusals and bounds.
struct notify_case {
	const char *name;
	uint16_t n_mq;
	bool steering;
	bool ctrl_vq;      // the control queue negotiated, at index 2 x max pairs
	int rq_err;        // the provider's rq_query answer
	int ret;
	size_t rqs;        // receive queues handed to steering
};

class Notify : public QueueChange, public testing::WithParamInterface<notify_case> {};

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

TEST_F(QueueChange, NoEnabledReceiveQueue)
{
	place(1, true);
	place(0, false);
	EXPECT_EQ(zarnik_device_notify_flow_ctrl_queue_change(&dev_, 2), -22);
	EXPECT_EQ(st.notified, 0);
}

TEST_F(QueueChange, SteeringsAnswerIsPassedOn)
{
	place(0, true);
	st.result = -5;
	EXPECT_EQ(zarnik_device_notify_flow_ctrl_queue_change(&dev_, 1), -5);
	EXPECT_EQ(st.notified, 1);
}

} // namespace
