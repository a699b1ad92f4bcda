// The default configuration an open writes: the feature table, the speed
// codes, a static PF's queues around its admin queue and the MAC rules.
#include <gtest/gtest.h>

#include <set>

#include <zarnik/zarnik_config.h>

#include "zarnik_core_internal.h"

namespace {

using namespace zarnik::core;

constexpr uint64_t bit(int n) { return 1ULL << n; }
// These four bits stand in each expected value, so a row below spells out just what its own inputs
// add to them.
constexpr uint64_t always = bit(0) | bit(1) | bit(11) | bit(12);

struct FeatureCase {
	const char *name;
	feature_inputs in;
	uint64_t expected;
};

class DefaultFeatures : public testing::TestWithParam<FeatureCase> {};

TEST_P(DefaultFeatures, FollowTheDeviceAndTheCard)
{
	// The mask is computed a second time for the failure text, where std::hex makes the differing
	// bit easy to find.
	EXPECT_EQ(default_features(GetParam().in), GetParam().expected) << std::hex << default_features(GetParam().in);
}

// The negative rows matter as much as the positive ones: the fourth input adds bit 41 only
// together with the third, and bit 16 of the fifth adds bit 21 only together with bit 17. Bit 19
// needs both the first input and bit 17.
INSTANTIATE_TEST_SUITE_P(
	Table, DefaultFeatures,
	testing::Values(
		FeatureCase{"Always", {}, always},
		FeatureCase{"Accelerator", {true, false, false, false, 0, false}, always | bit(2) | bit(56)},
		FeatureCase{"QueueConfigV2", {false, true, false, false, 0, false}, always | bit(40)},
		FeatureCase{"StaticPf", {false, false, true, false, 0, false}, always | bit(33) | bit(37)},
		FeatureCase{"StaticPfAdminQueue", {false, false, true, true, 0, false},
			    always | bit(33) | bit(37) | bit(41)},
		FeatureCase{"AdminQueueOnlyForAStaticPf", {false, false, false, true, 0, false}, always},
		FeatureCase{"ControlQueue", {false, false, false, false, bit(17), false}, always | bit(23)},
		FeatureCase{"ControlQueueWithStatus", {false, false, false, false, bit(17) | bit(16), false},
			    always | bit(23) | bit(21)},
		FeatureCase{"StatusWithoutControlQueue", {false, false, false, false, bit(16), false}, always},
		FeatureCase{"ControlQueueAccelerator", {true, false, false, false, bit(17), false},
			    always | bit(2) | bit(56) | bit(23) | bit(19)},
		FeatureCase{"SpeedDuplexOffered", {false, false, false, false, 0, true}, always | bit(63)}),
	[](const testing::TestParamInfo<FeatureCase> &i) { return std::string(i.param.name); });

TEST(SpeedCode, TableAndUnknownSpeeds)
{
	// A speed must match exactly: 1001 is not rounded down to 1000, and 100 and 1600000, on either
	// side of the table, give 0 like a speed of 0.
	const std::pair<uint32_t, uint8_t> table[] = {
		{1000, 1},   {2500, 2},   {5000, 3},    {10000, 4},   {20000, 5},   {25000, 6},  {40000, 7},
		{50000, 8},  {75000, 9},  {100000, 10}, {200000, 11}, {400000, 12}, {800000, 13}, {0, 0},
		{100, 0},    {1001, 0},   {1600000, 0}};
	for (const auto &[mbps, code] : table)
		EXPECT_EQ(speed_code(mbps), code) << mbps;
}

TEST(AdminQueueLayout, SeventeenVectorsGiveSixteenQueues)
{
	admin_layout l = {};
	// The smaller of the two bounds loses one: min(17, 256) - 1 = 16 queues. The admin queue is
	// the last of them, 15, and 7 pairs is (16 - 2) / 2.
	ASSERT_TRUE(admin_queue_layout(17, 256, &l));
	EXPECT_EQ(l.num_queues, 16);
	EXPECT_EQ(l.max_queue_pairs, 7);
	EXPECT_EQ(l.admin_queue_index, 15);
	/* The card's queue count bounds it too. */
	ASSERT_TRUE(admin_queue_layout(64, 9, &l));
	// Here the second bound wins: min(64, 9) - 1 = 8 queues, (8 - 2) / 2 = 3 pairs and index 7.
	EXPECT_EQ(l.num_queues, 8);
	EXPECT_EQ(l.max_queue_pairs, 3);
	EXPECT_EQ(l.admin_queue_index, 7);
	/* Vectors the host's function reports that leave no queue: none. */
	EXPECT_FALSE(admin_queue_layout(0, 256, &l));
	// One vector is the edge case, since taking one away leaves zero queues.
	EXPECT_FALSE(admin_queue_layout(1, 256, &l));
	EXPECT_FALSE(admin_queue_layout(17, 0, &l));
}

bool locally_administered_unicast(uint64_t mac)
{
	const uint8_t first = uint8_t(mac >> 40);
	// The cast above drops anything over bit 47, so the range check is needed to catch a value
	// wider than a MAC.
	return (first & 0x01) == 0 && (first & 0x02) != 0 && mac < (1ULL << 48);
}

TEST(Mac, ProfileBasesAndKeptMacs)
{
	zarnik_config_profile p = {};
	p.vf_mac_base = 0x0a0000000100ULL;
	p.vfs_per_pf = 16;
	uint64_t pf_base = 0x0a0000000000ULL;

	/* Two static PFs: the base, then the base + 1. */
	mac_inputs pf = {VNET_DEV_TYPE_STATIC_PF, 0, &pf_base, &p, 0, 0, false};
	// The base is passed by pointer and advanced by the call, so the order of these two calls
	// decides which MAC each gets.
	mac_choice c = mac_choose(pf);
	EXPECT_EQ(c.mac, 0x0a0000000000ULL);
	EXPECT_TRUE(c.generated);
	c = mac_choose(pf);
	EXPECT_EQ(c.mac, 0x0a0000000001ULL);
	EXPECT_EQ(pf_base, 0x0a0000000002ULL);

	/* VF 3 of PF 1, 16 VFs per PF: base + 19. */
	mac_inputs vf = {VNET_DEV_TYPE_VF, 0x020000000077ULL, &pf_base, &p, 1, 3, false};
	c = mac_choose(vf);
	// The offset is PF 1 * 16 + VF 3 = 19.
	EXPECT_EQ(c.mac, 0x0a0000000100ULL + 19);
	EXPECT_TRUE(c.generated);

	/* Without bases a MAC the device has stays (a new VF gets its own). */
	uint64_t no_base = 0;
	// Both inputs point at this profile, so clearing the base here also changes what the VF case
	// below sees.
	p.vf_mac_base = 0;
	pf = {VNET_DEV_TYPE_STATIC_PF, 0x020000000042ULL, &no_base, &p, 0, 0, false};
	c = mac_choose(pf);
	EXPECT_EQ(c.mac, 0x020000000042ULL);
	EXPECT_FALSE(c.generated);
	vf.current = 0x020000000077ULL;
	c = mac_choose(vf);
	EXPECT_EQ(c.mac, 0x020000000077ULL);
	EXPECT_FALSE(c.generated);
	// Only this flag differs from the previous call, which kept the same current MAC.
	vf.new_vf = true;
	c = mac_choose(vf);
	EXPECT_NE(c.mac, 0x020000000077ULL);
	EXPECT_TRUE(c.generated);
	mac_inputs hp = {VNET_DEV_TYPE_HOTPLUG_PF, 0x020000000099ULL, &no_base, &p, 2, 0, false};
	EXPECT_EQ(mac_choose(hp).mac, 0x020000000099ULL);
}

TEST(Mac, NoMacIsReplacedByARandomOne)
{
	uint64_t no_base = 0;
	// The second value is treated like zero: a device that reports it gets a generated MAC for all
	// three types, even with no profile at all.
	for (uint64_t none : {0ULL, 0x0CC47AFF2292ULL}) {
		for (auto type : {VNET_DEV_TYPE_STATIC_PF, VNET_DEV_TYPE_HOTPLUG_PF, VNET_DEV_TYPE_VF}) {
			const mac_choice c = mac_choose({type, none, &no_base, nullptr, 0, 0, false});
			EXPECT_TRUE(c.generated);
			EXPECT_STREQ(c.line, "Generate random MAC");
			EXPECT_NE(c.mac, none);
			EXPECT_TRUE(locally_administered_unicast(c.mac)) << std::hex << c.mac;
		}
	}
}

// Random MACs come from the system's entropy: unicast, locally
// administered, and two opens in the same instant differ.
TEST(Mac, RandomMacsAreLocallyAdministeredUnicastAndDiffer)
{
	// A set drops duplicates, so its final size shows whether any MAC came up twice.
	std::set<uint64_t> seen;
	for (int i = 0; i < 1000; i++) {
		const uint64_t mac = random_mac();
		EXPECT_TRUE(locally_administered_unicast(mac)) << std::hex << mac;
		seen.insert(mac);
	}
	EXPECT_EQ(seen.size(), 1000u);
	/* Nor does a MAC reseed the process's generator. */
	srand(7);
	const int a = rand();
	// Seeding again with the same value must reproduce the first number. Had random_mac drawn from
	// or reseeded rand, the next number would normally differ from a.
	srand(7);
	(void)random_mac();
	EXPECT_EQ(rand(), a);
}

} // namespace
