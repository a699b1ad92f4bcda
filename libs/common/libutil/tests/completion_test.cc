#include "libutil/completion.h"

#include <atomic>
#include <chrono>
#include <future>
#include <thread>

#include <gtest/gtest.h>

namespace {

using namespace std::chrono_literals;

/* Generous bound for a call that must not block at all; it only keeps a
 * broken build from hanging the run. */
constexpr auto no_block_bound = 10s;

class Completion : public ::testing::Test {
protected:
	void SetUp() override { init_completion(&comp_, false); }
	void TearDown() override { destroy_completion(&comp_); }

	/* Runs `fn` on another thread and reports whether it returned within the
	 * bound; a call that is still blocked is released with complete(). */
	template <typename Fn>
	bool returns_without_help(Fn fn)
	{
		auto done = std::async(std::launch::async, fn);
		if (done.wait_for(no_block_bound) == std::future_status::ready)
			return true;
		complete(&comp_);
		done.wait();
		return false;
	}

	struct completion comp_;
};

TEST_F(Completion, InitialStateFollowsInit)
{
	EXPECT_FALSE(is_completed(&comp_));

	struct completion set;
	init_completion(&set, true);
	EXPECT_TRUE(is_completed(&set));
	EXPECT_EQ(wait_for_completion_timeout(&set, 0), 0);
	destroy_completion(&set);
}

TEST_F(Completion, SetBeforeWaitReturnsAtOnceAndClears)
{
	set_completion(&comp_);
	EXPECT_TRUE(is_completed(&comp_));
	EXPECT_TRUE(returns_without_help([this] { wait_for_completion(&comp_); }));
	EXPECT_FALSE(is_completed(&comp_));
}

TEST_F(Completion, TimedWaitOnSetCompletionReturnsZeroAndClears)
{
	for (uint32_t timeout_ms : {0u, 1u, 60000u}) {
		SCOPED_TRACE(timeout_ms);
		complete(&comp_);
		int ret = -1;
		EXPECT_TRUE(returns_without_help(
			[&] { ret = wait_for_completion_timeout(&comp_, timeout_ms); }));
		EXPECT_EQ(ret, 0);
		EXPECT_FALSE(is_completed(&comp_));
	}
}

TEST_F(Completion, TimedWaitOnClearCompletionTimesOut)
{
	for (uint32_t timeout_ms : {0u, 20u}) {
		SCOPED_TRACE(timeout_ms);
		EXPECT_EQ(wait_for_completion_timeout(&comp_, timeout_ms), 110);
		EXPECT_FALSE(is_completed(&comp_));
	}
}

TEST_F(Completion, ResetBeforeWaitMakesItBlock)
{
	set_completion(&comp_);
	reset_completion(&comp_);
	EXPECT_FALSE(is_completed(&comp_));

	std::atomic<bool> completed_by_peer{false};
	std::thread peer([&] {
		std::this_thread::sleep_for(50ms);
		completed_by_peer = true;
		complete(&comp_);
	});
	wait_for_completion(&comp_);
	/* Only the peer's complete() could have ended the wait. */
	EXPECT_TRUE(completed_by_peer);
	EXPECT_FALSE(is_completed(&comp_));
	peer.join();
}

TEST_F(Completion, CompleteFromAnotherThreadWakesWaiter)
{
	std::atomic<bool> waiting{false};
	std::atomic<bool> woken{false};
	std::thread waiter([&] {
		waiting = true;
		wait_for_completion(&comp_);
		woken = true;
	});
	while (!waiting)
		std::this_thread::yield();
	std::this_thread::sleep_for(10ms);
	complete(&comp_);
	waiter.join();
	EXPECT_TRUE(woken);
	EXPECT_FALSE(is_completed(&comp_));
}

TEST_F(Completion, CompleteWakesTimedWaiterWithLongestTimeout)
{
	/* The largest timeout must still lie in the future, not wrap around. */
	std::atomic<bool> waiting{false};
	int ret = -1;
	std::thread waiter([&] {
		waiting = true;
		ret = wait_for_completion_timeout(&comp_, UINT32_MAX);
	});
	while (!waiting)
		std::this_thread::yield();
	std::this_thread::sleep_for(10ms);
	complete(&comp_);
	waiter.join();
	EXPECT_EQ(ret, 0);
	EXPECT_FALSE(is_completed(&comp_));
}

TEST_F(Completion, SetAtTheDeadlineIsNotLost)
{
	/*
	 * A peer holds the completion's mutex across the waiter's deadline and
	 * sets the flag before letting go: the waiter's timed wait ends with a
	 * timeout, yet the completion is there and must be reported.
	 */
	std::atomic<bool> waiting{false};
	int ret = -1;
	std::thread waiter([&] {
		waiting = true;
		ret = wait_for_completion_timeout(&comp_, 50);
	});
	while (!waiting)
		std::this_thread::yield();
	std::this_thread::sleep_for(10ms);
	pthread_mutex_lock(&comp_.mutex);
	std::this_thread::sleep_for(150ms);
	comp_.completed = true;
	pthread_mutex_unlock(&comp_.mutex);
	waiter.join();
	EXPECT_EQ(ret, 0);
	EXPECT_FALSE(is_completed(&comp_));
}

TEST_F(Completion, OneCompletePerWait)
{
	/* Each complete() is consumed by exactly one wait. */
	constexpr int rounds = 200;
	struct completion ack;
	init_completion(&ack, false);
	std::thread peer([&] {
		for (int i = 0; i < rounds; i++) {
			complete(&comp_);
			wait_for_completion(&ack);
		}
	});
	for (int i = 0; i < rounds; i++) {
		wait_for_completion(&comp_);
		EXPECT_FALSE(is_completed(&comp_));
		complete(&ack);
	}
	peer.join();
	destroy_completion(&ack);
}

} // namespace
