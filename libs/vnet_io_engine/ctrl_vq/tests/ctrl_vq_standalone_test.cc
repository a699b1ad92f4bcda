// The control commands in a process that carries only what the controller
// library carries: the I/O engine's own queue-pair spread, the core's own
// device-attribute change, the recovery records with recovery off (no
// record), and no HA or live-migration layer behind the weak references.
#include <gtest/gtest.h>

#include <cerrno>
#include <vector>

#include "ctrl_vq_internal.h"
#include "queue_change_fixture.h"

// Steering accepts the receive mode (the device's steering context is not a
// real one).
extern "C" int __wrap_vnet_flow_ctrl_set_rx_mode(struct vnet_flow_ctrl_ctx *, uint32_t)
{
	return 0;
}

namespace {

using namespace queue_change_test;

// The queue-pair device of the engine's tests, with commands run on it.
class Standalone : public QueueChange {
protected:
	int run(std::vector<uint8_t> b)
	{
		data_ = std::move(b);
		zarnik_iovec iov{data_.data(), data_.size()};
		return zarnik::ctrl_vq::cmd_execute(&dev_, &iov, 1);
	}

	std::vector<uint8_t> data_;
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
	// Recovery off, no record: the save does nothing and succeeds.
	EXPECT_FALSE(zarnik_test::syslog_contains("Failed to save mq to recovery file"));
}

// The control and admin queues registered their handlers with the queue
// lifecycle when the process loaded: creating the device's queues reaches
// them (here they fail: the provider gives no verbs context for their
// completion channels).
TEST_F(Standalone, ControlAndAdminQueuesRegisteredWithTheLifecycle)
{
	negotiate(ZARNIK_VIRTIO_NET_F_CTRL_VQ);
	attrs_[2 * kPairs].vattr.enable = 1;
	EXPECT_EQ(zarnik_vqs_create(&dev_), -ENODEV);
	EXPECT_TRUE(zarnik_test::syslog_contains("Failed to create cvq completion channel, errno(No such device)"));

	dev_attr_.vattr.device_feature = dev_attr_.vattr.driver_feature = 0;
	negotiate(ZARNIK_VIRTIO_F_ADMIN_VQ);
	zarnik_test::syslog_clear();
	EXPECT_EQ(zarnik_vqs_create(&dev_), -ENODEV);
	EXPECT_TRUE(zarnik_test::syslog_contains("Failed to create admin VQ completion channel, errno(No such device)"));
}

// The control queue's request handler is what a device gets as its tunnel's
// receive callback when it opens; the admin queue offers none.
TEST_F(Standalone, ControlQueueOffersItsRequestHandler)
{
	EXPECT_EQ(zarnik_vq_kind_tunnel_recv(ZARNIK_VQ_KIND_CTRL), &zarnik_ctrl_vq_tunnel_handle_req);
	EXPECT_EQ(zarnik_vq_kind_tunnel_recv(ZARNIK_VQ_KIND_ADMIN), nullptr);
	EXPECT_EQ(zarnik_vq_kind_tunnel_recv(ZARNIK_VQ_KINDS), nullptr);
}

// The acknowledgement reaches the core's own attribute change, which refuses
// a device that is not open.
TEST_F(Standalone, AnnounceReachesTheCoreModify)
{
	EXPECT_EQ(run({3, 0}), VIRTIO_NET_ERR);
	EXPECT_TRUE(zarnik_test::syslog_contains("Failed to clear announce bit(-19)"));
}

TEST_F(Standalone, RxModeAcknowledgedWithoutARecoveryRecord)
{
	EXPECT_EQ(run({0, 0, 1}), VIRTIO_NET_OK);
	EXPECT_FALSE(zarnik_test::syslog_contains("Failed to save rx_mode to recovery file"));
}

} // namespace
