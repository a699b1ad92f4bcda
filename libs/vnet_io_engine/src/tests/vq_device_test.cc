// What the I/O engine answers about a device: the PCI address text of its
// function, and the receive-queue spread of a queue-pair change handed to
// steering (whose notification the test records in its place).
#include <gtest/gtest.h>

#include <cstring>
#include <vector>

#include <plix/plix_pci.h>
#include <vnet_io_engine/zarnik_vq_device.h>

#include "queue_change_fixture.h"

namespace {

using namespace queue_change_test;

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

// The spread with its refusals and bounds (the control queue's standalone
// tests hand it a queue-pair command).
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
