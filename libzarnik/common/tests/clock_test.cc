/*
 * Checks the time helpers in two ways. The difference of two timevals is compared with worked
 * results, and each clock reader is called between two direct reads of the system clock it must
 * follow, which fixes both its clock and its unit.
 */
#include <gtest/gtest.h>

#include <sys/time.h>
#include <time.h>

#include "zarnik/zarnik_utils.h"

namespace {

TEST(TimeLapse, Arithmetic)
{
	const struct {
		timeval start, end;
		double seconds;
	} cases[] = {
		{{10, 0}, {10, 0}, 0.0},
		{{10, 0}, {12, 500000}, 2.5},
		{{10, 900000}, {11, 100000}, 0.2},        /* microseconds borrow */
		{{5, 250000}, {4, 0}, -1.25},             /* end before start */
		{{0, 0}, {0, 1}, 1e-6},
		{{1700000000, 123456}, {1700000100, 654321}, 100.530865},
	};
	for (const auto &c : cases)
		EXPECT_NEAR(time_lapse(c.start, c.end), c.seconds, 1e-9)
			<< c.start.tv_sec << "." << c.start.tv_usec << " -> " << c.end.tv_sec << "." << c.end.tv_usec;
}

TEST(Clocks, UnitsMatchTheSystemClocks)
{
	timespec rt{};
	ASSERT_EQ(clock_gettime(CLOCK_REALTIME, &rt), 0);
	const uint64_t us = zarnik_timestamp_get();
	timespec rt2{};
	ASSERT_EQ(clock_gettime(CLOCK_REALTIME, &rt2), 0);
	// The bounds are cut to whole microseconds like the value, so no tolerance is needed.
	EXPECT_GE(us, (uint64_t)rt.tv_sec * 1000000 + rt.tv_nsec / 1000);
	EXPECT_LE(us, (uint64_t)rt2.tv_sec * 1000000 + rt2.tv_nsec / 1000);

	timespec mono{};
	ASSERT_EQ(clock_gettime(CLOCK_MONOTONIC, &mono), 0);
	const uint64_t ms = util_get_ms_tick_count();
	timespec mono2{};
	ASSERT_EQ(clock_gettime(CLOCK_MONOTONIC, &mono2), 0);
	// Nanoseconds are cut to milliseconds: 5 s and 7900000 ns give 5007.
	EXPECT_GE(ms, (uint64_t)mono.tv_sec * 1000 + mono.tv_nsec / 1000000);
	EXPECT_LE(ms, (uint64_t)mono2.tv_sec * 1000 + mono2.tv_nsec / 1000000);
}

} // namespace
