// The registry shared by real processes: attached together, killed outside
// and inside the mutex, and cleaned up by the next process that is alone.
#include "vnet_sf_mgmt/vnet_sf_shm.h"

#include <gtest/gtest.h>

#include <chrono>
#include <future>
#include <pthread.h>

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

/* A process that takes the mutex without attaching (no file lock) and
 * keeps it: to the next opener the registry has nobody attached. */
pid_t hold_mutex_in_child(const std::string &name)
{
	int ready[2];
	if (pipe2(ready, O_CLOEXEC) != 0)
		return -1;
	pid_t pid = fork();
	if (pid == 0) {
		raw_segment raw(name);
		char ok = raw.get() && pthread_mutex_lock(&raw->lock) == 0;
		if (write(ready[1], &ok, 1) != 1 || !ok)
			_exit(1);
		for (;;)
			pause();
	}
	close(ready[1]);
	char ok = 0;
	if (pid < 0 || read(ready[0], &ok, 1) != 1 || !ok) {
		ADD_FAILURE() << "no process holds the mutex";
		pid = -1;
	}
	close(ready[0]);
	return pid;
}

void end_process(pid_t pid)
{
	if (pid > 0) {
		kill(pid, SIGKILL);
		waitpid(pid, nullptr, 0);
	}
}

enum class stuck_mutex { held, not_recoverable };

class ShmStuckMutex : public ShmProcessTest, public testing::WithParamInterface<stuck_mutex> {};

/* The lone opener finds the mutex in a state no owner-died clean-up repairs:
 * still held (its holder's death unseen, or a holder that never attached),
 * or left not recoverable by a process that did not mark it consistent. A
 * blocking lock would hang every later start, and a failure would fail them
 * all: the mutex is made anew and the registry purged. */
TEST_P(ShmStuckMutex, LoneOpenerMakesTheMutexAnewAndPurges)
{
	ASSERT_EQ(open_registry(), 0);
	ASSERT_EQ(add_ready(1, 1000), 0);
	ASSERT_EQ(add_ready(1, 1001), 0);
	close_registry();

	pid_t holder = hold_mutex_in_child(name_);
	ASSERT_GT(holder, 0);
	if (GetParam() == stuck_mutex::not_recoverable) {
		end_process(holder);
		holder = -1;
		raw_segment raw(name_);
		ASSERT_EQ(pthread_mutex_lock(&raw->lock), EOWNERDEAD);
		pthread_mutex_unlock(&raw->lock); /* not marked consistent */
		ASSERT_EQ(pthread_mutex_lock(&raw->lock), ENOTRECOVERABLE);
	}

	syslog_clear();
	auto opened = std::async(std::launch::async, [this] { return open_registry(); });
	const bool done = opened.wait_for(std::chrono::seconds(5)) == std::future_status::ready;
	end_process(holder); /* lets a waiting open go on */
	EXPECT_TRUE(done) << "the open waited for the mutex";
	ASSERT_EQ(opened.get(), 0);
	EXPECT_TRUE(syslog_contains("Shared memory \"" + name_ + "\" mutex is " +
				    (GetParam() == stuck_mutex::held ? "held" : "not recoverable") +
				    " with no process attached, initialising it anew"));
	EXPECT_TRUE(syslog_contains("defective state, purging all 2 entries"));
	EXPECT_EQ(ctx_->shm->state, 1u);
	EXPECT_EQ(ctx_->shm->num_entries, 0u);
	EXPECT_EQ(add_ready(1, 1000), 0);
	EXPECT_EQ(vnet_sf_shm_ref_get(ctx_, 1, 1000, nullptr), 0);
}

INSTANTIATE_TEST_SUITE_P(Cases, ShmStuckMutex, testing::Values(stuck_mutex::held, stuck_mutex::not_recoverable),
			 [](const testing::TestParamInfo<stuck_mutex> &i) {
				 return std::string(i.param == stuck_mutex::held ? "Held" : "NotRecoverable");
			 });

} // namespace
} // namespace sf_shm_test
