// Accelerated-RFS rules added and deleted from several threads while another
// cleans them all up, as the controller's RFS thread and a device's worker
// do: the tracking stays whole and every connection rule ends removed.
#include <gtest/gtest.h>

#include <infiniband/verbs.h>

#include <cerrno>
#include <cstring>
#include <thread>
#include <vector>

#include <qor5/qor5dv.h>
#include <qorsim_host/qorsim_host.h>

#include "steer_frames.h"
#include "vnet_devx_cmds/vnet_devx_cmds.h"
#include "vnet_flow_ctrl/vnet_flow_ctrl.h"
#include "vnet_sf_mgmt/vnet_sf_context.h"
#include "zarnik_test/card_rqs.h"
#include "zarnik_test/sim_card.h"

namespace {

using namespace steer_test;

constexpr Mac kDevMac = {0x02, 0x11, 0x22, 0x33, 0x44, 0x55};
constexpr int kThreads = 4, kRounds = 40;

TEST(AarfsThreads, AddDeleteAndCleanupRace)
{
	zarnik_test::SimCard card;
	ASSERT_TRUE(card.start()) << card.error();
	ibv_context *dev = card.open_devx();
	ASSERT_NE(dev, nullptr);
	vnet_sf_context sf{};
	sf.dev = dev;
	sf.pd = ibv_alloc_pd(dev);
	sf.td = qor_devx_td_create(dev, &sf.td_num);
	ASSERT_NE(sf.td, nullptr);
	std::vector<qor5dv_devx_obj *> rq_objs;
	const std::vector<uint32_t> rqs = zarnik_test::card_rqs_create(dev, sf.pd, 4, rq_objs);
	ASSERT_EQ(rqs.size(), 4u);
	vnet_mac_table_entry mac{};
	memcpy(mac.addr, kDevMac.data(), 6);
	vnet_flow_ctrl_config cfg;
	vnet_flow_ctrl_config_default(&cfg);
	ASSERT_EQ(vnet_flow_ctrl_config_create_default_with_rss(&cfg, rqs.data(), 4), 0);
	cfg.mac = &mac;
	vnet_flow_ctrl_ctx *ctx = nullptr;
	ASSERT_EQ(vnet_flow_ctrl_init(&sf, &cfg, &ctx), 0);
	vnet_flow_ctrl_config_destroy(&cfg);

	std::vector<std::thread> threads;
	for (int t = 0; t < kThreads; t++)
		threads.emplace_back([ctx, t] {
			for (int r = 0; r < kRounds; r++) {
				const uint16_t sport = uint16_t(10000 + t * 100 + r % 5);
				const uint16_t idx = uint16_t((t + r) % 4);
				/* Deletions after a cleanup find nothing: 0 or -2. */
				if (vnet_flow_ctrl_aarfs_flow_add(ctx, kDevMac.data(), sport, 443, idx) == 0) {
					vnet_flow_ctrl_aarfs_flow_add(ctx, kDevMac.data(), sport, 443, idx);
					vnet_flow_ctrl_aarfs_flow_del(ctx, sport, 443, idx);
				}
			}
		});
	threads.emplace_back([ctx] {
		for (int r = 0; r < 10; r++)
			vnet_flow_ctrl_aarfs_flows_cleanup(ctx);
	});
	for (auto &th : threads)
		th.join();

	/* Every tracked connection has its rule on the list, with a positive count. */
	vnet_fs_aarfs_flow &a = ctx->dst_port_ctx.dp_flow.aarfs_flow;
	size_t tracked = 0, rules = 0;
	for (vnet_fs_aarfs_rq_flow *e = a.rq_flow_list; e; e = e->next) {
		tracked++;
		EXPECT_GT(e->refcount, 0);
		bool on = false;
		for (vnet_fs_dev_flow *f = a.flow_list->head; f; f = f->next)
			on |= f == e->rq_flow;
		EXPECT_TRUE(on);
	}
	for (vnet_fs_dev_flow *f = a.flow_list->head; f; f = f->next)
		rules++;
	EXPECT_EQ(tracked, rules);

	ASSERT_EQ(vnet_flow_ctrl_aarfs_flows_cleanup(ctx), 0);
	EXPECT_EQ(a.rq_flow_list, nullptr);
	for (int t = 0; t < kThreads; t++) {
		const Flow f = v4(6, {10, 5, 0, 1}, {10, 1, 0, 1}, uint16_t(10000 + t * 100), 443);
		const std::vector<uint8_t> fr = frame(kDevMac, f);
		uint32_t rqn = 0;
		ASSERT_EQ(qorsim_host_wire_inject(card.host(), zarnik_test::kManagerDevice, fr.data(), fr.size(), &rqn), 0);
		vnet_tir_devx_attr k{};
		vnet_flow_ctrl_tir_devx_attr_default_key(&k);
		const uint32_t h = toeplitz(reinterpret_cast<const uint8_t *>(k.rx_hash_toeplitz_key), 40, hash_input(f, true));
		EXPECT_EQ(rqn, rqs[(h % 128) % 4]);
	}
	EXPECT_EQ(vnet_flow_ctrl_cleanup(ctx), 0);
	for (qor5dv_devx_obj *rq : rq_objs)
		EXPECT_EQ(qor_devx_obj_destroy(rq), 0);
	EXPECT_EQ(qor_devx_obj_destroy(sf.td), 0);
	EXPECT_EQ(ibv_dealloc_pd(sf.pd), 0);
	EXPECT_EQ(ibv_close_device(dev), 0);
	EXPECT_EQ(card.stop(), 0);
}

} // namespace
