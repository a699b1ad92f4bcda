/*
 * Pins the texts zarnik_err_str_get gives for known codes, for small system codes and for the
 * whole range of project codes. The system texts are compared with strerror at run time, the
 * others with literals or with neighbouring entries. Both signs of a code are expected to give the
 * same text.
 */
#include <gtest/gtest.h>

#include <cstring>
#include <climits>

#include "zarnik/zarnik_errno.h"

namespace {

struct ErrCase {
	// Passed on as it stands, with either sign. INT_MIN is among the cases because its negation
	// does not fit an int.
	int code;
	const char *text;
};

// Spot checks of the table's edges and of texts that are easy to get wrong.
const ErrCase kCases[] = {
	{0, "Success"},
	{-1000, "Failed to validate device feature"},
	{1000, "Failed to validate device feature"},
	{-1011, "Failed to find port contex"},
	{-1023, "Failed to apply MAC flow by SF "},
	{-1042, "Success, Warning - this device won't function, don't try to probe with virtio driver"},
	{-1061, "Failed to found LM status record"},
	{-1079, "Invalid device features format, accept <bitmask>?([+-]<bitmask|name>)*"},
	{-1089, "Error - Live update is in progress, please retry after it completes"},
	{-160, "Unknown error"},
	{-999, "Unknown error"},
	{-1090, "Unknown error"},
	{1090, "Unknown error"},
	{INT_MIN, "Unknown error"},
	{INT_MAX, "Unknown error"},
};

TEST(ErrStr, FixedTexts)
{
	for (const auto &c : kCases)
		EXPECT_STREQ(zarnik_err_str_get(c.code), c.text) << "code " << c.code;
}

TEST(ErrStr, SystemTextsUpTo159)
{
	for (int e : {1, 2, 110, 159}) {
		// Copied into a string because a later strerror call may overwrite the buffer it returned.
		const std::string sys = strerror(e);
		EXPECT_EQ(sys, zarnik_err_str_get(-e)) << e;
		EXPECT_EQ(sys, zarnik_err_str_get(e)) << e;
	}
}

TEST(ErrStr, EveryProjectCodeHasItsOwnText)
{
	for (int c = ZARNIK_ERR_DEV_FEATURE_VALIDATE; c < ZARNIK_ERR_MAX_NUM; c++) {
		const char *t = zarnik_err_str_get(-c);
		ASSERT_NE(t, nullptr);
		EXPECT_STRNE(t, "Unknown error") << c;
		EXPECT_STREQ(t, zarnik_err_str_get(c)) << c;
		// The first code has no predecessor inside the range, so the neighbour check starts with
		// the second one.
		if (c > ZARNIK_ERR_DEV_FEATURE_VALIDATE) {
			EXPECT_STRNE(t, zarnik_err_str_get(-(c - 1))) << c;
		}
	}
}

} // namespace
