// Steering changed from several threads at once, as the controller's RFS
// thread and a device's worker do: accelerated-RFS rules added, deleted and
// cleaned up concurrently keep their tracking whole, and the TIR cache both
// reach stays one TIR per attribute set, all of them on the card.
#include <gtest/gtest.h>

#include <cstring>
#include <latch>
#include <thread>
#include <vector>

#include <qorsim_host/qorsim_host.h>

#include "steer_census.h"
#include "steer_frames.h"
#include "steer_sf.h"
#include "vnet_flow_ctrl/vnet_flow_ctrl.h"
#include "zarnik_test/sim_card.h"

namespace {

using namespace steer_test;

constexpr Mac kDevMac = {0x02, 0x11, 0x22, 0x33, 0x44, 0x55};
constexpr int kThreads = 4, kRounds = 40;

// A device's steering over `n` RQs.
class SteerThreads : public SteerSf {
protected:
	void SetUp() override
	{
		SteerSf::SetUp();
		memcpy(mac_.addr, kDevMac.data(), 6);
	}

	// Makes `n` RQs the first time and builds the steering over them.
	void build(size_t n)
	{
		if (rqs_.empty())
			rqs_ = make_rqs(n);
		ASSERT_EQ(rqs_.size(), n);
		vnet_flow_ctrl_config cfg;
		vnet_flow_ctrl_config_default(&cfg);
		ASSERT_EQ(vnet_flow_ctrl_config_create_default_with_rss(&cfg, rqs_.data(), uint16_t(n)), 0);
		cfg.mac = &mac_;
		ASSERT_EQ(vnet_flow_ctrl_init(&sf_, &cfg, &ctx_), 0);
		vnet_flow_ctrl_config_destroy(&cfg);
	}

	vnet_mac_table_entry mac_{};
	std::vector<uint32_t> rqs_;
};

TEST_F(SteerThreads, AarfsAddDeleteAndCleanupRace)
{
	ASSERT_NO_FATAL_FAILURE(build(4));
	vnet_flow_ctrl_ctx *ctx = ctx_;
	const std::vector<uint32_t> &rqs = rqs_;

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
		ASSERT_EQ(qorsim_host_wire_inject(card_.host(), zarnik_test::kManagerDevice, fr.data(), fr.size(), &rqn), 0);
		vnet_tir_devx_attr k{};
		vnet_flow_ctrl_tir_devx_attr_default_key(&k);
		const uint32_t h = toeplitz(reinterpret_cast<const uint8_t *>(k.rx_hash_toeplitz_key), 40, hash_input(f, true));
		EXPECT_EQ(rqn, rqs[(h % 128) % 4]);
	}
}

// The accelerated-RFS thread asks the TIR cache for the direct TIR of each
// RQ index while the device's worker sets destination ports on the same
// indexes and changes the RSS hash of every cached TIR: each attribute set
// ends up once in the cache, the card holds exactly the cached TIRs and the
// drop TIR, and the teardown leaves nothing on the card.
TEST_F(SteerThreads, TirCacheSharedByTheRfsThreadAndTheWorker)
{
	constexpr uint16_t kIndexes = 8;
	constexpr int kPasses = 3;
	for (int round = 0; round < 4; round++) {
		SCOPED_TRACE(round);
		ASSERT_NO_FATAL_FAILURE(build(kIndexes));
		vnet_flow_ctrl_ctx *ctx = ctx_;
		std::latch go(2);
		std::thread rfs([ctx, &go] {
			go.arrive_and_wait();
			for (int p = 0; p < kPasses; p++)
				for (uint16_t idx = 0; idx < kIndexes; idx++) {
					const uint16_t sport = uint16_t(20000 + idx);
					EXPECT_EQ(vnet_flow_ctrl_aarfs_flow_add(ctx, kDevMac.data(), sport, 443, idx), 0);
					EXPECT_EQ(vnet_flow_ctrl_aarfs_flow_del(ctx, sport, 443, idx), 0);
				}
		});
		std::thread worker([this, ctx, &go] {
			vnet_rss_config rss{};
			rss.hash_types = 2; /* TCPv4 */
			rss.hash_key_len = 40;
			go.arrive_and_wait();
			for (int p = 0; p < kPasses; p++)
				for (uint16_t idx = 0; idx < kIndexes; idx++) {
					EXPECT_EQ(vnet_flow_ctrl_modify_dst_port(ctx, &mac_, 0, kIndexes, true, uint16_t(5000 + idx),
										 idx),
						  0);
					rss.hash_key[0] = uint8_t(idx + 1);
					EXPECT_EQ(vnet_flow_ctrl_set_rss_config(ctx, &rss), 0);
				}
		});
		rfs.join();
		worker.join();

		size_t cached = 0;
		for (const vnet_tir *t = ctx->tir_ctx.tir_list; t && cached < 100; t = t->next, cached++)
			for (const vnet_tir *u = t->next; u; u = u->next)
				EXPECT_NE(memcmp(&t->attr, &u->attr, sizeof(t->attr)), 0)
					<< "TIRs " << t->id << " and " << u->id << " share an attribute set";
		/* Seven RSS TIRs and one direct TIR per RQ index. */
		EXPECT_EQ(cached, 7u + kIndexes);
		EXPECT_EQ(card_steering(card_.host())[kTirs], cached + 1);

		EXPECT_EQ(cleanup(), 0);
		EXPECT_EQ(card_steering(card_.host()), kNoSteering);
	}
}

} // namespace
