// The hardware-queue provider's registration, capabilities and feature set,
// reached through the framework's dispatchers as the controller reaches them.
#include <gtest/gtest.h>

#include <string>

#include <plix/plix_context.h>
#include <vnet_io_engine/zarnik_prov.h>

#include "zarnik_oqa.h"

namespace {

constexpr uint64_t bit(int n)
{
	return 1ULL << n;
}

// Bits offered whatever the firmware offers.
constexpr uint64_t kAlways = bit(3) | bit(5) | bit(16) | bit(33) | bit(36) | bit(37) | bit(38) | bit(40) | bit(41);

TEST(OqaRegistration, LoadingRegistersTheTable)
{
	/* The constructor ran when the test was loaded. */
	zarnik_prov_caps caps = {};
	caps.packed_vq = true;
	EXPECT_EQ(zarnik_prov_caps_query(nullptr, &caps), 0);
	EXPECT_TRUE(caps.mrg_rxbuf);
	EXPECT_TRUE(caps.packed_vq) << "the other flags stay as set";
	EXPECT_FALSE(caps.notify_data);
	EXPECT_STREQ(zarnik_oqa_prov_ops.info.name, "zarnik-oqa");
	EXPECT_EQ(zarnik_oqa_prov_ops.info.score, 0u);
	/* Empty slots answer the framework's defaults. */
	void *handle = &caps;
	EXPECT_EQ(zarnik_prov_init(nullptr, &handle), 0);
	EXPECT_FALSE(zarnik_prov_is_xka_supported());
}

struct FeatureCase {
	const char *name;
	uint64_t offered;
	bool mrg_rxbuf;
	uint64_t expected;
};

class OqaFeatures : public testing::TestWithParam<FeatureCase> {};

TEST_P(OqaFeatures, FollowTheFirmwareOffers)
{
	const FeatureCase &c = GetParam();
	plix_virtio_caps net = {};
	net.features = c.offered;
	zarnik_caps caps = {};
	caps.plix_net_caps = &net;
	zarnik_prov_caps prov = {};
	prov.mrg_rxbuf = c.mrg_rxbuf;
	EXPECT_EQ(zarnik_prov_feature_cap_get(&caps, &prov), c.expected);
}

INSTANTIATE_TEST_SUITE_P(
	Oqa, OqaFeatures,
	testing::Values(
		/* Announce (21) and the MAC-address command (23) need the control
		 * queue: without it neither is offered. */
		FeatureCase{"NothingOffered", 0, true, kAlways},
		FeatureCase{"ControlQueueBringsItsCommands", bit(17), false,
			    kAlways | bit(17) | bit(18) | bit(21) | bit(22) | bit(23)},
		FeatureCase{"EachWhenOffered", bit(0) | bit(1) | bit(11) | bit(12) | bit(32) | bit(63), false,
			    kAlways | bit(0) | bit(1) | bit(11) | bit(12) | bit(32) | bit(63)},
		FeatureCase{"NeverOffered", bit(7) | bit(8) | bit(18) | bit(21) | bit(23) | bit(34) | bit(35) | bit(57),
			    true, kAlways},
		FeatureCase{"MergedBuffersWithTheCapability", bit(15), true, kAlways | bit(15)},
		FeatureCase{"MergedBuffersWithoutTheCapability", bit(15), false, kAlways}),
	[](const testing::TestParamInfo<FeatureCase> &i) { return std::string(i.param.name); });

TEST(OqaFeaturesNoCaps, OnlyWhatIsAlwaysOffered)
{
	EXPECT_EQ(zarnik_oqa_feature_cap_get(nullptr, nullptr), kAlways);
	zarnik_caps caps = {};
	EXPECT_EQ(zarnik_oqa_feature_cap_get(&caps, nullptr), kAlways);
}

} // namespace
