/*
 * Reads the system clocks in whole units and turns a pair of timevals into seconds.
 */
#include "zarnik/zarnik_utils.h"

#include <time.h>

extern "C" uint64_t zarnik_timestamp_get(void)
{
	struct timespec ts = {};

	clock_gettime(CLOCK_REALTIME, &ts);
	// The division drops the rest: 2 s and 5999 ns give 2000005.
	return static_cast<uint64_t>(ts.tv_sec) * 1000000ull + static_cast<uint64_t>(ts.tv_nsec) / 1000;
}

extern "C" uint64_t util_get_ms_tick_count(void)
{
	struct timespec ts = {};

	if (clock_gettime(CLOCK_MONOTONIC, &ts))
		return 0;
	return static_cast<uint64_t>(ts.tv_sec) * 1000ull + static_cast<uint64_t>(ts.tv_nsec) / 1000000;
}

extern "C" double time_lapse(struct timeval start, struct timeval end)
{
	/* In doubles, so that no pair of values overflows. */
	const double sec = static_cast<double>(end.tv_sec) - static_cast<double>(start.tv_sec);
	// May be negative: from 1.9 s to 2.1 s it is -800000, and the sum gives 0.2.
	const double usec = static_cast<double>(end.tv_usec) - static_cast<double>(start.tv_usec);
	return (sec * 1e6 + usec) * 1e-6;
}
