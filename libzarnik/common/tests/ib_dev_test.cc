/*
 * Checks the lookup of a device by name in a list built on the stack, with no hardware involved.
 * Results are compared by address, so a match must be the very entry of the list and not just one
 * of the same name.
 */
#include <gtest/gtest.h>

#include <cstring>
#include <infiniband/verbs.h>

#include "zarnik/zarnik_utils.h"

namespace {

// Zeroes the whole device and cuts a name that is too long for the field.
ibv_device named(const char *name)
{
	ibv_device d{};
	snprintf(d.name, sizeof(d.name), "%s", name);
	return d;
}

TEST(GetIbDev, ExactNameMatch)
{
	ibv_device a = named("qor5_0"), b = named("qor5_1"), bond = named("qor5_bond_0");
	ibv_device *list[] = {&a, &b, &bond};
	zarnik_ib_devs devs{list, 3};
	EXPECT_EQ(zarnik_get_ib_dev("qor5_0", &devs), &a);
	EXPECT_EQ(zarnik_get_ib_dev("qor5_1", &devs), &b);
	EXPECT_EQ(zarnik_get_ib_dev("qor5_bond_0", &devs), &bond);
	// Neither a prefix of a listed name nor a longer name that starts with one may match:
	// "qor5_10" is not "qor5_1".
	EXPECT_EQ(zarnik_get_ib_dev("qor5_", &devs), nullptr);
	EXPECT_EQ(zarnik_get_ib_dev("qor5_10", &devs), nullptr);
	EXPECT_EQ(zarnik_get_ib_dev("", &devs), nullptr);

	/* Only `count` entries are looked at. */
	zarnik_ib_devs two{list, 2};
	EXPECT_EQ(zarnik_get_ib_dev("qor5_bond_0", &two), nullptr);
	zarnik_ib_devs none{list, 0};
	EXPECT_EQ(zarnik_get_ib_dev("qor5_0", &none), nullptr);
	// A negative count must act as an empty list.
	zarnik_ib_devs negative{list, -1};
	EXPECT_EQ(zarnik_get_ib_dev("qor5_0", &negative), nullptr);
}

TEST(GetIbDev, FirstOfEqualNamesWins)
{
	ibv_device a = named("dup"), b = named("dup");
	ibv_device *list[] = {&a, &b};
	zarnik_ib_devs devs{list, 2};
	EXPECT_EQ(zarnik_get_ib_dev("dup", &devs), &a);
}

} // namespace
