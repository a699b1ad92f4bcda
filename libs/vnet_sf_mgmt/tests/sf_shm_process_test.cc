// The registry shared by real processes: attached together, killed outside
// and inside the mutex, and cleaned up by the next process that is alone.
#include "vnet_sf_mgmt/vnet_sf_shm.h"

#include <gtest/gtest.h>

#include "shm_test_util.h"
#include "zarnik_test/syslog_capture.h"

namespace sf_shm_test {
namespace {

using zarnik_test::syslog_clear;
using zarnik_test::syslog_contains;

class ShmProcessTest : public ShmTest {
protected:
	vnet_sf_shm_entry lookup(uint32_t pfnum, uint32_t sfnum, int *ret)
	{
		vnet_sf_shm_entry e = {};
		*ret = vnet_sf_shm_lookup(ctx_, pfnum, sfnum, &e);
		return e;
	}
};

TEST_F(ShmProcessTest, TwoProcessesShareTheRegistry)
{
	remote a(name_);
	remote b(name_);

	ASSERT_EQ(a.attach(), 0);
	ASSERT_EQ(a.call(op::create, 1, 1000), 0);
	ASSERT_EQ(a.call(op::set_ready, 1, 1000), 0);
	ASSERT_EQ(a.call(op::create, 1, 1001), 0); /* left CREATING */

	/* The second process attaches while the first is attached: nothing is reset. */
	ASSERT_EQ(b.attach(), 0);
	EXPECT_EQ(b.call(op::ref_get, 1, 1000), 0);
	EXPECT_EQ(b.call(op::ref_get, 1, 1001), -115);
	EXPECT_EQ(b.call(op::create, 1, 1000), -17);
	EXPECT_EQ(a.call(op::remove, 1, 1000), -16);
	EXPECT_EQ(a.call(op::ref_put, 1, 1000), 0);

	/* A third handle, here, sees what both did. */
	ASSERT_EQ(open_registry(), 0);
	int ret;
	vnet_sf_shm_entry e = lookup(1, 1000, &ret);
	ASSERT_EQ(ret, 0);
	EXPECT_EQ(e.state, 2u);
	EXPECT_EQ(e.ref_count, 1u);
	e = lookup(1, 1001, &ret);
	ASSERT_EQ(ret, 0);
	EXPECT_EQ(e.state, 1u);
	EXPECT_EQ(e.ref_count, 1u);
	EXPECT_EQ(b.call(op::remove, 1, 1000), 0);
	lookup(1, 1000, &ret);
	EXPECT_EQ(ret, -2);
}

/* Two handles in one process: the second is not alone and resets nothing. */
TEST_F(ShmProcessTest, SecondHandleInOneProcessIsNotAlone)
{
	ASSERT_EQ(open_registry(), 0);
	ASSERT_EQ(vnet_sf_shm_entry_create(ctx_, 1, 1000), 0);

	vnet_sf_shm_ctx *second = nullptr;
	ASSERT_EQ(vnet_sf_shm_init(&second, name_.c_str(), false), 0);
	vnet_sf_shm_entry e;
	EXPECT_EQ(vnet_sf_shm_lookup(second, 1, 1000, &e), 0);
	EXPECT_EQ(e.state, 1u);
	EXPECT_EQ(e.ref_count, 1u);
	vnet_sf_shm_uninit(second);
}

TEST_F(ShmProcessTest, ConcurrentProcessesKeepTheListsWhole)
{
	remote a(name_);
	remote b(name_);
	ASSERT_EQ(a.attach(), 0);
	ASSERT_EQ(b.attach(), 0);

	/* Both create 1000 entries at the same time. */
	pid_t pid_a = fork();
	if (pid_a == 0)
		_exit(a.call(op::create_range, 10000, 1000) == 0 ? 0 : 1);
	int ret_b = b.call(op::create_range, 20000, 1000);
	int status = 0;
	waitpid(pid_a, &status, 0);
	EXPECT_EQ(ret_b, 0);
	EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);

	ASSERT_EQ(open_registry(), 0);
	EXPECT_EQ(ctx_->shm->num_entries, 2000u);
	for (uint32_t sf : {10000u, 10999u, 20000u, 20999u}) {
		int ret;
		vnet_sf_shm_entry e = lookup(1, sf, &ret);
		EXPECT_EQ(ret, 0) << sf;
		EXPECT_EQ(e.state, 2u) << sf;
	}
}

/* A process killed outside the mutex leaves its references and unfinished
 * entries behind until the next process that finds itself alone. */
TEST_F(ShmProcessTest, KilledProcessIsCleanedByTheNextLoneProcess)
{
	remote a(name_);
	ASSERT_EQ(a.attach(), 0);
	ASSERT_EQ(a.call(op::create, 1, 1000), 0);
	ASSERT_EQ(a.call(op::set_ready, 1, 1000), 0);
	ASSERT_EQ(a.call(op::ref_get, 1, 1000), 0); /* two references */
	ASSERT_EQ(a.call(op::create, 1, 1001), 0);  /* creation in flight */
	ASSERT_EQ(a.call(op::create, 1, 1002), 0);
	ASSERT_EQ(a.call(op::set_ready, 1, 1002), 0);

	remote b(name_);
	ASSERT_EQ(b.attach(), 0);
	a.kill9();

	/* B is still attached: a newcomer is not alone and leaves everything. */
	remote c(name_);
	ASSERT_EQ(c.attach(), 0);
	EXPECT_EQ(c.call(op::ref_get, 1, 1001), -115);
	EXPECT_EQ(c.call(op::remove, 1, 1000), -16);
	c.exit();
	b.exit();

	/* Alone now: references reset, the unfinished creation freed. */
	syslog_clear();
	ASSERT_EQ(open_registry(), 0);
	EXPECT_TRUE(syslog_contains("Checking shared memory \"" + name_ + "\" data"));
	EXPECT_EQ(ctx_->shm->num_entries, 2u);
	int ret;
	vnet_sf_shm_entry e = lookup(1, 1000, &ret);
	ASSERT_EQ(ret, 0);
	EXPECT_EQ(e.state, 2u);
	EXPECT_EQ(e.ref_count, 0u);
	e = lookup(1, 1002, &ret);
	ASSERT_EQ(ret, 0);
	EXPECT_EQ(e.ref_count, 0u);
	lookup(1, 1001, &ret);
	EXPECT_EQ(ret, -2);
	/* The freed slot (1) is the next one taken. */
	EXPECT_EQ(ctx_->shm->free_head, 1u);
	EXPECT_EQ(vnet_sf_shm_entry_create(ctx_, 1, 1003), 0);
	raw_segment raw(name_);
	EXPECT_EQ(raw.slot_of(1, 1003), 1);
}

/* An entry being destroyed by a dead process is freed the same way. */
TEST_F(ShmProcessTest, KilledDestroyerEntryIsFreed)
{
	remote a(name_);
	ASSERT_EQ(a.attach(), 0);
	ASSERT_EQ(a.call(op::create, 1, 1000), 0);
	ASSERT_EQ(a.call(op::set_ready, 1, 1000), 0);
	ASSERT_EQ(open_registry(), 0);
	ASSERT_EQ(vnet_sf_shm_entry_start_destroy(ctx_, 1, 1000), 0);
	close_registry();
	a.kill9();

	ASSERT_EQ(open_registry(), 0);
	EXPECT_EQ(ctx_->shm->num_entries, 0u);
}

/* A holder killed inside the mutex: every process's next entry operation
 * fails and marks the registry defective, newcomers are refused while anyone
 * is attached, and the next lone process purges it. */
TEST_F(ShmProcessTest, KilledMutexHolderMakesTheRegistryDefective)
{
	remote a(name_);
	ASSERT_EQ(a.attach(), 0);
	ASSERT_EQ(a.call(op::create, 1, 1000), 0);
	ASSERT_EQ(a.call(op::set_ready, 1, 1000), 0);

	remote holder(name_);
	ASSERT_EQ(holder.attach(), 0);
	ASSERT_EQ(holder.call(op::lock), 0);
	holder.kill9();

	EXPECT_EQ(a.call(op::ref_get, 1, 1000), -5);
	EXPECT_EQ(a.call(op::create, 1, 1001), -5);
	EXPECT_EQ(a.call(op::ref_put, 1, 1000), -5);
	{
		raw_segment raw(name_);
		EXPECT_EQ(raw->state & VNET_SF_SHM_STATE_DEFECTIVE, 2u);
		EXPECT_EQ(raw->num_entries, 1u) << "nothing is purged while a process is attached";
	}

	remote late(name_);
	EXPECT_EQ(late.attach(), -22);
	late.exit();
	a.exit();

	syslog_clear();
	ASSERT_EQ(open_registry(), 0);
	EXPECT_TRUE(syslog_contains("Shared memory \"" + name_ + "\" defective state, purging all 1 entries"));
	EXPECT_EQ(ctx_->shm->state, 1u);
	EXPECT_EQ(ctx_->shm->num_entries, 0u);
	EXPECT_EQ(ctx_->shm->num_allocated, 0u);
	int ret;
	lookup(1, 1000, &ret);
	EXPECT_EQ(ret, -2);
	EXPECT_EQ(add_ready(1, 1000), 0);
	EXPECT_EQ(vnet_sf_shm_ref_get(ctx_, 1, 1000, nullptr), 0);
}

/* The defective mark is set by whichever process first finds the dead owner. */
TEST_F(ShmProcessTest, SurvivorMarksDefective)
{
	ASSERT_EQ(open_registry(), 0);
	ASSERT_EQ(add_ready(1, 1000), 0);

	remote holder(name_);
	ASSERT_EQ(holder.attach(), 0);
	ASSERT_EQ(holder.call(op::lock), 0);
	holder.kill9();

	syslog_clear();
	EXPECT_EQ(vnet_sf_shm_lock(ctx_), -5);
	EXPECT_TRUE(syslog_contains("Shared memory \"" + name_ +
				    "\": mutex owner died holding lock, marking as defective"));
	EXPECT_EQ(vnet_sf_shm_entry_remove(ctx_, 1, 1000), -5);
	EXPECT_TRUE(syslog_contains("Shared memory \"" + name_ + "\": marked as defective"));
	EXPECT_TRUE(syslog_contains("Failed to lock SHM: -5"));
}

/* The holder dies while nobody else is attached: the next opener repairs the
 * mutex itself and purges. */
TEST_F(ShmProcessTest, KilledLoneMutexHolderIsRepairedOnAttach)
{
	remote holder(name_);
	ASSERT_EQ(holder.attach(), 0);
	ASSERT_EQ(holder.call(op::create_range, 1000, 3), 0);
	ASSERT_EQ(holder.call(op::lock), 0);
	holder.kill9();

	syslog_clear();
	ASSERT_EQ(open_registry(), 0);
	EXPECT_TRUE(syslog_contains("Previous shared memory mutex owner died holding lock. fixing lock..."));
	EXPECT_TRUE(syslog_contains("defective state, purging all 3 entries"));
	EXPECT_EQ(ctx_->shm->num_entries, 0u);
	EXPECT_EQ(ctx_->shm->state, 1u);
	EXPECT_EQ(add_ready(1, 1000), 0);
}

} // namespace
} // namespace sf_shm_test
