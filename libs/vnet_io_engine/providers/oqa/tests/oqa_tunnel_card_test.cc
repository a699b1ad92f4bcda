// The provider's control-queue tunnel on a simulated card, driven as the
// control-queue tests drive a tunnel (tunnel_fixture.h) but with this
// provider's table: a guest's control commands cross the tunnel it builds
// and come back acknowledged on the used ring; a failure at each step of
// building it leaves nothing behind. Receive steering is wrapped by a
// double that records the addresses it was given (the device has no SF
// steering here).
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include <plix/plix_virtio_queue.h>
#include <vnet_io_engine/zarnik_providers.h>
#include <vnet_sf_mgmt/vnet_sf_context.h>

#include "tunnel_fixture.h"
#include "zarnik_oqa.h"
#include "zarnik_test/stub.h"
#include "zarnik_test/syslog_capture.h"

ZARNIK_DEFINE_WRAP(zarnik_oqa_page_alloc, void *, (size_t len), (len))
ZARNIK_DEFINE_WRAP(zarnik_oqa_mr_reg, ibv_mr *, (ibv_pd * pd, void *addr, size_t len, int access),
		   (pd, addr, len, access))
ZARNIK_DEFINE_WRAP(plix_dma_q_create, plix_dma_q *, (ibv_pd * pd, const plix_dma_q_create_attr *attr), (pd, attr))
ZARNIK_DEFINE_WRAP(zarnik_oqa_vq_create, zarnik_prov_vq *, (zarnik_device * dev, zarnik_prov_vq_init_attr *attr),
		   (dev, attr))

namespace {

std::vector<std::vector<uint8_t>> added_macs;

} // namespace

extern "C" {

int __wrap_vnet_flow_ctrl_add_mac(struct vnet_flow_ctrl_ctx *, const uint8_t *mac, struct vnet_rss_flow_list **out)
{
	added_macs.emplace_back(mac, mac + 6);
	*out = reinterpret_cast<vnet_rss_flow_list *>(0x1000 + 0x10 * added_macs.size());
	return 0;
}

int __wrap_vnet_flow_ctrl_remove_mac(struct vnet_flow_ctrl_ctx *, struct vnet_rss_flow_list *)
{
	return 0;
}

} // extern "C"

namespace {

using namespace ctrl_vq_test;

// The control-queue tunnel fixture with this provider's table: the device
// has its SF parts, its driver negotiated the control queue, and the
// emulation library keeps its per-queue records.
class OqaTunnel : public Tunnel {
protected:
	void SetUp() override
	{
		added_macs.clear();
		zarnik_stub_zarnik_oqa_page_alloc.reset();
		zarnik_stub_zarnik_oqa_mr_reg.reset();
		zarnik_stub_plix_dma_q_create.reset();
		zarnik_stub_zarnik_oqa_vq_create.reset();
		Tunnel::SetUp();
		if (HasFatalFailure())
			return;
		zarnik_prov_ops_register(&zarnik_oqa_prov_ops);
		ASSERT_EQ(plix_virtio_net_init_device(sim_.dev()), 0);
		sf_.dev = sim_.sctx()->context;
		sf_.pd = sim_.pd();
		sf_.vhca_id = sim_.vhca_id();
		key_.mkey = sim_.host_key();
		key_.pd = sim_.pd();
		dev_.sf_ctx = &sf_;
		dev_.plix.sf_x_mkey = &key_;
		ctx_.emu_mgr.sctx = sim_.sctx();
		dev_attr_.vattr.device_feature = (1ULL << 17) | (1ULL << 32);
		dev_attr_.vattr.driver_feature = dev_attr_.vattr.device_feature;
		records_[kCtrlIdx].vattr.msix_vector = kVector;
		/* The device's host channel, as its start makes it. */
		ASSERT_EQ(zarnik_prov_host_channel_init(&dev_), 0);
	}

	void TearDown() override
	{
		/* The base unregisters the provider's table. */
		Tunnel::TearDown();
		zarnik_oqa_host_channel_uninit(&dev_);
		plix_virtio_net_teardown_device(sim_.dev());
	}

	bool nothing_left() const
	{
		static const zarnik_ctrl_qp none = {};
		return memcmp(&dev_.ctrl_vq.ctrl, &none, sizeof(none)) == 0 && !dev_.ctrl_vq.q;
	}

	vnet_sf_context sf_ = {};
	plix_cross_mkey key_ = {};
};

// The guest sets its MAC table, then two queue pairs: both commands cross
// the provider's tunnel, change the device's receive classification and
// come back acknowledged OK on the used ring, in order, with an interrupt
// each.
TEST_F(OqaTunnel, MacTableThenVqPairs)
{
	mac_table_then_vq_pairs();
	ASSERT_NE(dev_.ctrl_vq.ctrl.dma, nullptr);
	EXPECT_EQ(added_macs, (std::vector<std::vector<uint8_t>>{mac(1), mac(2), mac(3, 0x01)}));
}

TEST_F(OqaTunnel, TunnelBuffersAndDestroy)
{
	ASSERT_EQ(zarnik_prov_ctrl_vq_tunnel_create(&dev_, kCtrlIdx), 0) << dump();
	const zarnik_ctrl_qp &c = dev_.ctrl_vq.ctrl;
	ASSERT_NE(c.dma, nullptr);
	EXPECT_EQ(c.sw.dma, &c.dma->sw_qp);
	EXPECT_EQ(c.fw.dma, &c.dma->fw_qp);
	EXPECT_EQ(c.sw.reqs, c.dma->sw_qp.rx_buf);
	EXPECT_EQ(c.sw.rdma_buf_len, ZARNIK_CTRL_VQ_RDMA_BUF_LEN);
	EXPECT_EQ(c.sw.state_buf_len, ZARNIK_CTRL_VQ_RDMA_BUF_LEN);
	EXPECT_EQ(c.fw.rdma_buf_len, ZARNIK_CTRL_VQ_RDMA_BUF_LEN);
	EXPECT_EQ(c.fw.rdma_buf, nullptr);
	for (const void *b : {c.sw.resp, c.sw.rdma_buf, c.sw.state_buf, c.fw.resp, c.fw.reqs}) {
		ASSERT_NE(b, nullptr);
		EXPECT_EQ(reinterpret_cast<uintptr_t>(b) % 4096, 0u);
	}
	EXPECT_TRUE(c.sw.tx_mr && c.sw.rdma_mr && c.sw.state_mr && c.fw.tx_mr);
	EXPECT_EQ(c.sw.rdma_mr->length, size_t(ZARNIK_CTRL_VQ_RDMA_BUF_LEN));
	ASSERT_NE(dev_.ctrl_vq.q, nullptr);
	EXPECT_EQ(dev_.ctrl_vq.q->idx, kCtrlIdx);
	zarnik_prov_ctrl_vq_tunnel_destroy(&dev_);
	EXPECT_TRUE(nothing_left());
}

enum class Step { DmaQueue, Alloc, Register, Queue };

struct FailCase {
	const char *name;
	Step step;
	uint64_t skip; // calls of that step that succeed first
	int result;
};

class OqaTunnelFailure : public OqaTunnel, public testing::WithParamInterface<FailCase> {};

TEST_P(OqaTunnelFailure, EverythingBuiltIsReleased)
{
	const FailCase &c = GetParam();
	switch (c.step) {
	case Step::DmaQueue:
		zarnik_stub_plix_dma_q_create.arm(nullptr, c.skip);
		break;
	case Step::Alloc:
		zarnik_stub_zarnik_oqa_page_alloc.arm(nullptr, c.skip);
		break;
	case Step::Register:
		zarnik_stub_zarnik_oqa_mr_reg.arm(nullptr, c.skip);
		break;
	case Step::Queue:
		zarnik_stub_zarnik_oqa_vq_create.arm(nullptr, c.skip);
		break;
	}
	EXPECT_EQ(zarnik_prov_ctrl_vq_tunnel_create(&dev_, kCtrlIdx), c.result);
	EXPECT_TRUE(nothing_left());
	EXPECT_EQ(zarnik_stub_plix_dma_q_create.hits() + zarnik_stub_zarnik_oqa_page_alloc.hits() +
			  zarnik_stub_zarnik_oqa_mr_reg.hits() + zarnik_stub_zarnik_oqa_vq_create.hits(),
		  1u)
		<< "the step armed was reached";
	/* No queue object stayed on the card for the control queue. */
	auto *nd = static_cast<plix_virtio_net_device *>(sim_.dev()->dd_data);
	EXPECT_EQ(nd->virtqs[kCtrlIdx].virtq.virtq, nullptr);
	/* And the next attempt builds it whole. */
	ASSERT_EQ(zarnik_prov_ctrl_vq_tunnel_create(&dev_, kCtrlIdx), 0) << dump();
	zarnik_prov_ctrl_vq_tunnel_destroy(&dev_);
	EXPECT_TRUE(nothing_left());
}

INSTANTIATE_TEST_SUITE_P(
	Oqa, OqaTunnelFailure,
	testing::Values(FailCase{"DmaQueue", Step::DmaQueue, 0, -1},
			FailCase{"SwResponse", Step::Alloc, 0, -12},
			FailCase{"SwResponseRegistration", Step::Register, 0, -1},
			FailCase{"RdmaBuffer", Step::Alloc, 1, -1},
			FailCase{"RdmaBufferRegistration", Step::Register, 1, -1},
			FailCase{"StateBuffer", Step::Alloc, 2, -1},
			FailCase{"StateBufferRegistration", Step::Register, 2, -1},
			FailCase{"FwResponse", Step::Alloc, 3, -1},
			FailCase{"FwRequest", Step::Alloc, 4, -1},
			FailCase{"FwRequestRegistration", Step::Register, 3, -1},
			FailCase{"ControlQueue", Step::Queue, 0, -1}),
	[](const testing::TestParamInfo<FailCase> &i) { return std::string(i.param.name); });

} // namespace
