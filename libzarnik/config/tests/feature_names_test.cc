/*
 * Pins the feature table by bit number and checks that looking a name up, in upper, lower or mixed
 * case and with or without its full prefix, gives the mask with that same bit set, or 0 when
 * nothing matches.
 */
#include <gtest/gtest.h>

#include <cstring>

#include "zarnik/zarnik_config.h"

namespace {

TEST(FeatureNames, TableSlots)
{
	EXPECT_STREQ(feature_names[0], "VIRTIO_NET_F_CSUM");
	EXPECT_STREQ(feature_names[22], "VIRTIO_NET_F_MQ");
	EXPECT_STREQ(feature_names[32], "VIRTIO_F_VERSION_1");
	EXPECT_STREQ(feature_names[63], "VIRTIO_NET_F_SPEED_DUPLEX");
	int named = 0;
	for (int bit = 0; bit < 64; bit++)
		named += feature_names[bit] != nullptr;
	// The total also catches a name added to or lost from a slot that is not checked by hand.
	EXPECT_EQ(named, 40);
	for (int bit : {4, 25, 26, 28, 31, 42, 55, 58, 60, 61})
		EXPECT_EQ(feature_names[bit], nullptr) << bit;
}

TEST(FeatureNames, Lookup)
{
	const struct {
		const char *name;
		uint64_t mask;
	} cases[] = {
		{"mq", 1ULL << 22},
		{"MQ", 1ULL << 22},
		{"VIRTIO_NET_F_MQ", 1ULL << 22},
		{"virtio_net_f_mq", 1ULL << 22},
		{"version_1", 1ULL << 32},
		{"VIRTIO_F_VERSION_1", 1ULL << 32},
		{"csum", 1ULL << 0},
		{"guest_csum", 1ULL << 1},
		{"Speed_Duplex", 1ULL << 63},
		{"admin_vq", 1ULL << 41},
		/* Only the two full prefixes may be left out. */
		{"NET_F_MQ", 0},
		{"F_VERSION_1", 0},
		{"VIRTIO_MQ", 0},
		{"", 0},
		{"unknown", 0},
		{nullptr, 0},
	};
	for (const auto &c : cases)
		EXPECT_EQ(zarnik_feature_name_to_value(c.name), c.mask) << (c.name ? c.name : "(null)");
}

} // namespace
