// Poll groups: placement on the least-used index, the process-wide counters
// shared by every controller and the bound on a set's size.
#include <gtest/gtest.h>

#include <thread>
#include <vector>

#include "plix/plix_virtio_ctrl.h"

namespace plix_test {
namespace {

TEST(PollGroups, ASetLargerThanTheCountersIsRefused)
{
	plix_pg_ctx ctx = {};
	const int refs = plix_pg_ref_count();
	EXPECT_EQ(plix_pgs_alloc(&ctx, PLIX_PG_MAX + 1), -1);
	EXPECT_EQ(plix_pgs_alloc(&ctx, 0), -1);
	EXPECT_EQ(ctx.npgs, 0);
	EXPECT_EQ(plix_pg_ref_count(), refs);
	plix_pgs_free(&ctx); /* nothing to free */
	EXPECT_EQ(plix_pg_ref_count(), refs);
}

// A first controller with one group, a later one with more: the later set's
// indexes all have counters of their own.
TEST(PollGroups, ALaterLargerSetPlacesOnTheLeastUsedIndexes)
{
	plix_pg_ctx small = {}, big = {};
	ASSERT_EQ(plix_pgs_alloc(&small, 1), 0);
	ASSERT_EQ(plix_pgs_alloc(&big, PLIX_PG_MAX), 0);
	EXPECT_EQ(plix_pg_get_next(&small)->id, 0);
	std::vector<int> ids;
	for (int i = 0; i < PLIX_PG_MAX; i++)
		ids.push_back(plix_pg_get_next(&big)->id);
	/* Index 0 already holds the small set's queue: it comes last. */
	EXPECT_EQ(ids.front(), 1);
	EXPECT_EQ(ids.back(), 0);
	for (int i = 1; i < PLIX_PG_MAX; i++)
		EXPECT_EQ(plix_pg_usage(i), 1u) << i;
	EXPECT_EQ(plix_pg_usage(0), 2u);
	for (int id : ids)
		plix_pg_usage_decrease(id);
	plix_pg_usage_decrease(0);
	for (int i = 0; i < PLIX_PG_MAX; i++)
		EXPECT_EQ(plix_pg_usage(i), 0u) << i;
	plix_pgs_free(&big);
	plix_pgs_free(&small);
	EXPECT_EQ(plix_pg_ref_count(), 0);
}

// Controllers on different threads place and remove queues at the same time:
// no count is lost.
TEST(PollGroups, CountersStayBalancedAcrossThreads)
{
	constexpr int kThreads = 8, kRounds = 20000, kGroups = 4;
	std::vector<std::thread> threads;
	for (int t = 0; t < kThreads; t++)
		threads.emplace_back([] {
			plix_pg_ctx ctx = {};
			if (plix_pgs_alloc(&ctx, kGroups))
				return;
			for (int r = 0; r < kRounds; r++) {
				plix_pg *a = plix_pg_get_next(&ctx);
				plix_pg *b = plix_pg_get_next(&ctx);
				plix_pg_usage_decrease(a->id);
				plix_pg_usage_decrease(b->id);
			}
			plix_pgs_free(&ctx);
		});
	for (std::thread &t : threads)
		t.join();
	for (int i = 0; i < kGroups; i++)
		EXPECT_EQ(plix_pg_usage(i), 0u) << i;
	EXPECT_EQ(plix_pg_ref_count(), 0);
}

} // namespace
} // namespace plix_test
