// The pool of a static-PF port on a card whose firmware lets a function hold
// more SFs than the VF range has numbers: 3000 SFs created through the
// pipeline, so this runs on its own (not under ThreadSanitizer: the pool's
// concurrency is the pipeline tests').
#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <sys/resource.h>
#include <thread>
#include <vector>

#include <qor5/qor5dv.h>
#include <vnet_devx_cmds/vnet_devx_cmds.h>

#include "zarnik_test/syslog_capture.h"
#include "sf_layer.h"

namespace {

using namespace sf_test;
using zarnik_test::syslog_contains;

// A card whose firmware lets a function hold more SFs than the VF range has
// numbers: a port's maximum SF count goes above 3000.
class SfPipelineManySfs : public SfPipeline {
protected:
	static constexpr uint16_t kFirmwareSfs = 4000;

	void SetUp() override
	{
		/* Every pooled SF keeps its device open, here and in the daemon. */
		constexpr rlim_t kDescriptors = 8192;
		rlimit nofile{};
		ASSERT_EQ(getrlimit(RLIMIT_NOFILE, &nofile), 0);
		if (nofile.rlim_max != RLIM_INFINITY && nofile.rlim_max < kDescriptors)
			GTEST_SKIP() << "descriptor limit " << nofile.rlim_max << " too low for 3000 SFs";
		nofile.rlim_cur = nofile.rlim_max == RLIM_INFINITY ? 8 * kDescriptors : nofile.rlim_max;
		ASSERT_EQ(setrlimit(RLIMIT_NOFILE, &nofile), 0);
		SfPipeline::SetUp();
	}
	std::string card_config() const override
	{
		return zarnik_test::qorsim_config(R"({"capabilities": {"general": {"max_num_sf": )" +
						  std::to_string(kFirmwareSfs) + "}}}");
	}
};

// The pool's numbers stay in the VF range whatever the port's maximum SF
// count: the size is capped at 3000 (and the cap logged), no SF port is added
// in the reserved range, and the pool is done once the card announced every
// SF it created.
TEST_F(SfPipelineManySfs, PoolWindowStaysInTheVfRange)
{
	SfLayer layer;
	ASSERT_EQ(layer.start(1), 0);
	vnet_port_ctx *port = layer.port(0);
	ASSERT_EQ(vnet_sf_restore(layer.ports(), 1), 0);

	/* The port's maximum as the controller reads it: the firmware's count. */
	qor5dv_context_attr attr{};
	attr.flags = QOR5DV_CONTEXT_FLAGS_DEVX;
	ibv_context *uplink = qor_dv_open_device(kUplink[0], &attr);
	ASSERT_NE(uplink, nullptr);
	const uint32_t firmware_sfs = qor_devx_get_max_sf(uplink);
	ibv_close_device(uplink);
	ASSERT_EQ(firmware_sfs, kFirmwareSfs);

	constexpr uint32_t kVfNumbers = VNET_SF_CTRL_PF_BASE_NUM - VNET_SF_VF_BASE_NUM;
	struct window_case {
		uint16_t max_sf;
		uint32_t percent;
		uint16_t size;
		bool capped;
	} cases[] = {
		{255, 20, 51, false},
		{uint16_t(firmware_sfs), 100, kVfNumbers, true},
		{65535, 100, kVfNumbers, true},
	};
	for (const auto &c : cases) {
		SCOPED_TRACE(std::to_string(c.percent) + "% of " + std::to_string(c.max_sf));
		port->max_sf = c.max_sf;
		zarnik_test::syslog_clear();
		ASSERT_EQ(vnet_sf_load(layer.ports(), 1, c.percent), 0);
		EXPECT_EQ(port->sf_pool_sz, c.size);
		EXPECT_TRUE(syslog_contains("size(" + std::to_string(c.size) + "), max sf(" + std::to_string(c.max_sf) +
					    ")"));
		EXPECT_EQ(syslog_contains("capped to 3000"), c.capped);
		EXPECT_TRUE(vnet_is_sf_sched_in_pool(port, VNET_SF_VF_BASE_NUM + c.size - 1u));
		EXPECT_FALSE(vnet_is_sf_sched_in_pool(port, VNET_SF_VF_BASE_NUM + c.size));

		/* Done once every SF came: a pool whose numbers the monitor
		 * drops would never be. */
		const auto until = std::chrono::steady_clock::now() + std::chrono::minutes(12);
		while (vnet_sf_pool_is_creating(layer.ports(), 1) && std::chrono::steady_clock::now() < until)
			std::this_thread::sleep_for(std::chrono::milliseconds(100));
		ASSERT_FALSE(vnet_sf_pool_is_creating(layer.ports(), 1));
		EXPECT_EQ(port->sf_pool_status, VNET_SF_POOL_SUCCEED);
		std::vector<uint32_t> want;
		for (uint32_t n = VNET_SF_VF_BASE_NUM; n < VNET_SF_VF_BASE_NUM + uint32_t(c.size); n++)
			want.push_back(n);
		EXPECT_EQ(sf_ports(kPci[0]), want);
	}
	layer.stop(true);
	expect_nothing_left(nullptr);
}

} // namespace
