// A device's SF for the steering tests, stood in for by the manager device of
// a simulated card of the test's own: its protection and transport domains,
// RQs made on demand, and the steering context a test builds, torn down
// with the test.
#pragma once

#include <gtest/gtest.h>

#include <infiniband/verbs.h>

#include <cstddef>
#include <cstdint>
#include <vector>

#include <qor5/qor5dv.h>

#include "vnet_devx_cmds/vnet_devx_cmds.h"
#include "vnet_flow_ctrl/vnet_flow_ctrl.h"
#include "vnet_sf_mgmt/vnet_sf_context.h"
#include "zarnik_test/card_rqs.h"
#include "zarnik_test/sim_card.h"

namespace steer_test {

class SteerSf : public testing::Test {
public:
	void SetUp() override
	{
		ASSERT_TRUE(card_.start()) << card_.error();
		dev_ = card_.open_devx();
		ASSERT_NE(dev_, nullptr);
		sf_.dev = dev_;
		sf_.pd = ibv_alloc_pd(dev_);
		ASSERT_NE(sf_.pd, nullptr);
		sf_.td = qor_devx_td_create(dev_, &sf_.td_num);
		ASSERT_NE(sf_.td, nullptr);
	}

	void TearDown() override
	{
		if (ctx_) {
			EXPECT_EQ(vnet_flow_ctrl_cleanup(ctx_), 0);
		}
		for (qor5dv_devx_obj *rq : rq_objs_)
			EXPECT_EQ(qor_devx_obj_destroy(rq), 0);
		if (sf_.td) {
			EXPECT_EQ(qor_devx_obj_destroy(sf_.td), 0);
		}
		if (sf_.pd) {
			EXPECT_EQ(ibv_dealloc_pd(sf_.pd), 0);
		}
		if (dev_) {
			EXPECT_EQ(ibv_close_device(dev_), 0);
		}
		EXPECT_EQ(card_.stop(), 0);
	}

	// `n` RQs of the card; their numbers (fewer after a refusal).
	std::vector<uint32_t> make_rqs(size_t n) { return zarnik_test::card_rqs_create(dev_, sf_.pd, n, rq_objs_); }

	// Tears the steering down here rather than in TearDown.
	int cleanup()
	{
		const int ret = vnet_flow_ctrl_cleanup(ctx_);
		ctx_ = nullptr;
		return ret;
	}

	zarnik_test::SimCard card_;
	ibv_context *dev_ = nullptr;
	vnet_sf_context sf_{};
	std::vector<qor5dv_devx_obj *> rq_objs_;
	vnet_flow_ctrl_ctx *ctx_ = nullptr;
};

} // namespace steer_test
