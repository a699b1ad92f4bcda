// The control queue end to end on a simulated card of the test's own: the
// guest sets its MAC table and then its queue pairs through the tunnelled
// control queue; the commands change the device's real receive steering, so
// that frames put on the wire land where the new rules say, and both are
// acknowledged on the guest's used ring.
#include <gtest/gtest.h>

#include <cerrno>
#include <set>
#include <vector>

#include <qor5/qor5dv.h>

#include "steer_frames.h"
#include "tunnel_fixture.h"
#include "vnet_devx_cmds/vnet_devx_cmds.h"
#include "vnet_flow_ctrl/vnet_flow_ctrl.h"
#include "vnet_sf_mgmt/vnet_sf_context.h"
#include "zarnik_test/card_rqs.h"

namespace {

using namespace ctrl_vq_test;
using namespace steer_test;

constexpr Mac kDevMac = {0x02, 0x11, 0x22, 0x33, 0x44, 0x55};
constexpr Mac kListed = {0x02, 0x66, 0x77, 0x88, 0x99, 0x01};
constexpr Mac kOther = {0x02, 0x0f, 0x0e, 0x0d, 0x0c, 0x0b};
constexpr uint32_t kNoRule = 0;
constexpr int kPairs = 2; // max_queue_pairs of the fixture: control queue at 4

std::vector<uint32_t> g_rqs;

int rq_query(zarnik_prov_vq *vq, zarnik_prov_rq *rq)
{
	rq->type = 0;
	if (vq)
		rq->num = int(g_rqs[vq->idx / 2]);
	return 0;
}

class Accept : public Tunnel {
protected:
	void SetUp() override
	{
		Tunnel::SetUp();
		if (HasFatalFailure())
			return;
		q_.rq_query = rq_query;
		devx_ = sim_.card().open_devx();
		ASSERT_NE(devx_, nullptr);
		sf_.dev = devx_;
		sf_.pd = ibv_alloc_pd(devx_);
		ASSERT_NE(sf_.pd, nullptr);
		sf_.td = qor_devx_td_create(devx_, &sf_.td_num);
		ASSERT_NE(sf_.td, nullptr);
		make_rqs(kPairs);
		ASSERT_EQ(g_rqs.size(), size_t(kPairs));

		/* The data queues of the two pairs exist; steering starts on the
		 * first pair's receive queue, with an empty MAC table. */
		for (int i = 0; i < 2 * kPairs; i++) {
			records_[size_t(i)].vattr.enable = 1;
			queues_[size_t(i)].idx = uint16_t(i);
			slots_[size_t(i)].q = &queues_[size_t(i)];
		}
		dev_.eth_vqs = slots_.data();
		dev_.num_eth_queues = 2 * kPairs;
		memcpy(dev_.mac.addr, kDevMac.data(), 6);
		vnet_flow_ctrl_config cfg;
		vnet_flow_ctrl_config_default(&cfg);
		ASSERT_EQ(vnet_flow_ctrl_config_create_default_with_rss(&cfg, g_rqs.data(), 1), 0);
		cfg.mac_table = &dev_.mac_table;
		cfg.mac = &dev_.mac;
		ASSERT_EQ(vnet_flow_ctrl_init(&sf_, &cfg, &dev_.flow_ctrl_ctx), 0);
		vnet_flow_ctrl_config_destroy(&cfg);

		vnet_tir_devx_attr a{};
		vnet_flow_ctrl_tir_devx_attr_default_key(&a);
		memcpy(key_, a.rx_hash_toeplitz_key, sizeof(key_));
	}

	void TearDown() override
	{
		if (dev_.flow_ctrl_ctx) {
			EXPECT_EQ(vnet_flow_ctrl_cleanup(dev_.flow_ctrl_ctx), 0);
		}
		for (qor5dv_devx_obj *rq : rq_objs_)
			qor_devx_obj_destroy(rq);
		if (sf_.td)
			qor_devx_obj_destroy(sf_.td);
		if (sf_.pd)
			ibv_dealloc_pd(sf_.pd);
		if (devx_)
			ibv_close_device(devx_);
		Tunnel::TearDown();
	}

	void make_rqs(int n)
	{
		g_rqs = zarnik_test::card_rqs_create(devx_, sf_.pd, size_t(n), rq_objs_);
		ASSERT_EQ(g_rqs.size(), size_t(n));
	}

	// Where a frame lands: its RQ, or kNoRule.
	uint32_t land(const std::vector<uint8_t> &f)
	{
		uint32_t rqn = 0;
		int ret = qorsim_host_wire_inject(host(), zarnik_test::kManagerDevice, f.data(), f.size(), &rqn);
		if (ret == -ENOENT)
			return kNoRule;
		EXPECT_EQ(ret, 0);
		return rqn;
	}

	// The RQ the RSS rule set picks for a TCP flow over the first `n` RQs.
	uint32_t rss_rq(const Flow &f, size_t n) const
	{
		const uint32_t h = toeplitz(key_, 40, hash_input(f, true));
		return g_rqs[(h % 128) % n];
	}

	static Flow tcp(uint32_t i)
	{
		return v4(6, {10, 0, uint8_t(i >> 8), uint8_t(i)}, {10, 1, 0, 1}, uint16_t(1024 + 7 * i), 80);
	}

	ibv_context *devx_ = nullptr;
	vnet_sf_context sf_{};
	std::vector<qor5dv_devx_obj *> rq_objs_;
	std::array<zarnik_prov_vq, 2 * kPairs> queues_{};
	std::array<zarnik_vq, 2 * kPairs> slots_{};
	uint8_t key_[40] = {};
};

TEST_F(Accept, MacTableThenVqPairsChangeWhereFramesLand)
{
	enable();
	/* Before: the listed address is not the device's; one pair. */
	EXPECT_EQ(land(frame(kListed, tcp(1))), kNoRule);
	for (uint32_t i = 0; i < 8; i++)
		EXPECT_EQ(land(frame(kDevMac, tcp(i))), g_rqs[0]) << i;

	std::vector<uint8_t> mac_cmd = {1, 0};
	const std::vector<uint8_t> one = le32(1), none = le32(0);
	mac_cmd.insert(mac_cmd.end(), one.begin(), one.end());
	mac_cmd.insert(mac_cmd.end(), kListed.begin(), kListed.end());
	mac_cmd.insert(mac_cmd.end(), none.begin(), none.end());
	const uint16_t h1 = post({mac_cmd}, 1, buf_);
	const uint16_t h2 = post({{4, 0, kPairs, 0}}, 1, buf_ + 4096);
	kick();
	ASSERT_TRUE(serve_until_used(2)) << dump();
	ASSERT_EQ(used_.size(), 2u);
	EXPECT_EQ(used_[0], std::make_pair(uint32_t(h1), 1u));
	EXPECT_EQ(used_[1], std::make_pair(uint32_t(h2), 1u));
	EXPECT_EQ(ack(0), VIRTIO_NET_OK);
	EXPECT_EQ(ack(1), VIRTIO_NET_OK);
	EXPECT_EQ(dev_.vq_pair_n, kPairs);

	/* After: the listed address is taken, and traffic spreads over both
	 * pairs' receive queues as the hash says. */
	std::set<uint32_t> seen;
	for (uint32_t i = 0; i < 16; i++) {
		const uint32_t want = rss_rq(tcp(i), kPairs);
		EXPECT_EQ(land(frame(kListed, tcp(i))), want) << i;
		EXPECT_EQ(land(frame(kDevMac, tcp(i))), want) << i;
		seen.insert(want);
	}
	EXPECT_EQ(seen.size(), size_t(kPairs)) << "both receive queues take traffic";
	EXPECT_EQ(land(frame(kOther, tcp(3))), kNoRule);
}

} // namespace
