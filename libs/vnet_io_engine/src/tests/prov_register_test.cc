// Registration of provider tables.

#include <gtest/gtest.h>

#include <atomic>
#include <cerrno>
#include <thread>
#include <vector>

#include <vnet_io_engine/zarnik_providers.h>

#include "zarnik_test/syslog_capture.h"

namespace {

int coredump_one(void *) { return 1; }
int coredump_two(void *) { return 2; }

// The remaining slots stay null. Only pointers are stored, so the name and the queue table must
// outlive the result.
zarnik_prov_ops make_ops(const char *name, const zarnik_vq_ops *q_ops, int (*coredump)(void *))
{
	zarnik_prov_ops ops{};
	ops.info.name = name;
	ops.q_ops = q_ops;
	ops.coredump_create = coredump;
	return ops;
}

// Its slots may all be null: the tables built on it are still accepted, since the tests dispatch
// only coredump_create.
const zarnik_admin_vq_ops admin_ops{};
const zarnik_vq_ops vq_ops = [] {
	zarnik_vq_ops q{};
	q.admin_q_ops = &admin_ops;
	return q;
}();
const zarnik_vq_ops vq_ops_without_admin{};

const zarnik_prov_ops first = make_ops("first", &vq_ops, coredump_one);
const zarnik_prov_ops second = make_ops("second", &vq_ops, coredump_two);
// Both tables meant to be refused answer 2, so a test with first active would see 2 instead of 1
// if one were accepted.
const zarnik_prov_ops no_queue_table = make_ops("no-queue", nullptr, coredump_two);
const zarnik_prov_ops no_admin_table = make_ops("no-admin", &vq_ops_without_admin, coredump_two);

class RegisterTest : public testing::Test {
protected:
	// Each test begins with no active table, so -EOPNOTSUPP after a refused one means nothing was
	// registered. The log is cleared last, dropping whatever unregistering may have written.
	void SetUp() override
	{
		zarnik_prov_ops_unregister();
		zarnik_test::syslog_clear();
	}
	void TearDown() override { zarnik_prov_ops_unregister(); }
};

TEST_F(RegisterTest, SecondRegistrationReplacesFirst)
{
	zarnik_prov_ops_register(&first);
	EXPECT_EQ(zarnik_prov_coredump_create(nullptr), 1);
	zarnik_prov_ops_register(&second);
	EXPECT_EQ(zarnik_prov_coredump_create(nullptr), 2);
}

TEST_F(RegisterTest, NullTableKeepsActiveTable)
{
	zarnik_prov_ops_register(&first);
	zarnik_prov_ops_register(nullptr);
	EXPECT_EQ(zarnik_prov_coredump_create(nullptr), 1);
	EXPECT_TRUE(zarnik_test::syslog_contains("Failed to register ops"));
}

// The dispatchers reach the per-queue and admin tables through the provider
// table, so a table without them is refused.
TEST_F(RegisterTest, TableWithoutQueueTableRefused)
{
	zarnik_prov_ops_register(&first);
	zarnik_prov_ops_register(&no_queue_table);
	EXPECT_EQ(zarnik_prov_coredump_create(nullptr), 1);
	EXPECT_TRUE(zarnik_test::syslog_contains("Failed to register ops, provider no-queue has no queue table"));
}

TEST_F(RegisterTest, TableWithoutAdminTableRefused)
{
	zarnik_prov_ops_register(&no_admin_table);
	EXPECT_EQ(zarnik_prov_coredump_create(nullptr), -EOPNOTSUPP);
	EXPECT_TRUE(
		zarnik_test::syslog_contains("Failed to register ops, provider no-admin has no admin queue table"));
}

TEST_F(RegisterTest, UnregisterLeavesNoTable)
{
	zarnik_prov_ops_register(&first);
	zarnik_prov_ops_unregister();
	EXPECT_EQ(zarnik_prov_coredump_create(nullptr), -EOPNOTSUPP);
}

// Dispatchers on other threads see either table, whole, while one is registered.
TEST_F(RegisterTest, DispatchWhileRegistering)
{
	std::atomic<bool> stop{false};
	std::atomic<int> bad{0};
	std::vector<std::thread> readers;
	for (int i = 0; i < 4; i++)
		readers.emplace_back([&] {
			while (!stop.load()) {
				int r = zarnik_prov_coredump_create(nullptr);
				// -EOPNOTSUPP is allowed because a reader may run before the first registration;
				// another value would not have come from either table.
				if (r != 1 && r != 2 && r != -EOPNOTSUPP)
					bad++;
			}
		});
	// Even rounds register second and odd ones first. The last round, i = 1999, is odd, so first
	// stays active and the final check expects 1.
	for (int i = 0; i < 2000; i++)
		zarnik_prov_ops_register(i % 2 ? &first : &second);
	// Readers leave their loop only on this flag, so it must be set before the joins, which would
	// otherwise never return.
	stop = true;
	for (auto &t : readers)
		t.join();
	EXPECT_EQ(bad.load(), 0);
	EXPECT_EQ(zarnik_prov_coredump_create(nullptr), 1);
}

} // namespace
