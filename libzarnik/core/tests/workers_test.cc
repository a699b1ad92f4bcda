// Worker counts of the two kinds of work queue over the CPUs the process may
// run on.
#include <gtest/gtest.h>

#include "zarnik_core/zarnik_ctx.h"

namespace {

struct WorkersCase {
	uint16_t configured;
	uint16_t cpus;
	uint16_t eth_vq;
	uint16_t admin_cmd;
};

class Workers : public testing::TestWithParam<WorkersCase> {};

TEST_P(Workers, DefaultFollowsTheCpus)
{
	const WorkersCase &c = GetParam();
	EXPECT_EQ(zarnik_eth_vq_workers_default(c.configured, c.cpus), c.eth_vq);
	EXPECT_EQ(zarnik_admin_cmd_workers_default(c.configured, c.cpus), c.admin_cmd);
}

INSTANTIATE_TEST_SUITE_P(Cpus, Workers,
			 testing::Values(WorkersCase{0, 1, 8, 4}, WorkersCase{0, 2, 8, 4}, WorkersCase{0, 3, 12, 6},
					 WorkersCase{0, 6, 24, 12}, WorkersCase{0, 7, 24, 14},
					 WorkersCase{0, 8, 24, 16}, WorkersCase{0, 9, 24, 16},
					 WorkersCase{0, 64, 24, 16},
					 /* A configured value stands whatever the CPUs. */
					 WorkersCase{3, 1, 3, 3}, WorkersCase{100, 64, 100, 100}));

TEST(Cpus, CountsTheAffinitySetWithinTheSystem)
{
	uint16_t available = 0, total = 0;
	zarnik_cpus_count(&available, &total);
	EXPECT_GE(available, 1);
	EXPECT_LE(available, total);
}

} // namespace
