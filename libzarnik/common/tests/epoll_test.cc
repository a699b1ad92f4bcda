/*
 * Tests the epoll helpers with real descriptors, mostly an eventfd that a test makes readable by
 * writing to it. A registration pairs a callback with its context, and a wait runs the callback on
 * the calling thread. The fixture gives each test a fresh set and an empty log, so tests can check
 * both the return value and what was logged, including that normal use logs nothing.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <csignal>
#include <fcntl.h>
#include <pthread.h>
#include <sys/eventfd.h>
#include <thread>
#include <syslog.h>
#include <unistd.h>

#include "zarnik/zarnik_utils.h"
#include "zarnik_test/syslog_capture.h"

namespace {

using zarnik_test::syslog_contains;

// The context is the test's own counter, so the number of calls can be read after the wait.
void count_cb(void *ctx)
{
	static_cast<std::atomic<int> *>(ctx)->fetch_add(1);
}

class EpollTest : public testing::Test {
protected:
	void SetUp() override
	{
		zarnik_test::syslog_clear();
		ASSERT_EQ(zarnik_epoll_init(&epfd_), 0);
		ASSERT_GT(epfd_, 0);
		evfd_ = eventfd(0, EFD_CLOEXEC);
		ASSERT_GE(evfd_, 0);
	}
	void TearDown() override
	{
		close(evfd_);
		EXPECT_EQ(zarnik_epoll_close(epfd_), 0);
	}
	void signal_event()
	{
		uint64_t one = 1;
		ASSERT_EQ(write(evfd_, &one, sizeof(one)), (ssize_t)sizeof(one));
	}

	int epfd_ = -1;
	int evfd_ = -1;
};

TEST_F(EpollTest, CallbackRunsOnEventAndAddMakesFdNonBlocking)
{
	std::atomic<int> calls{0};
	zarnik_epoll_data data{&calls, count_cb};
	// The eventfd is made without the non-blocking flag, so the flag seen after the add must come
	// from the add.
	ASSERT_EQ(fcntl(evfd_, F_GETFL) & O_NONBLOCK, 0);
	ASSERT_EQ(zarnik_epoll_add(epfd_, evfd_, &data), 0);
	EXPECT_NE(fcntl(evfd_, F_GETFL) & O_NONBLOCK, 0);

	// The callback never reads the eventfd, so this one write keeps it readable and both waits
	// below report it.
	signal_event();
	EXPECT_EQ(zarnik_epoll_wait(epfd_, 1000), 0);
	EXPECT_EQ(calls.load(), 1);

	/* One event per wait, on the calling thread. */
	EXPECT_EQ(zarnik_epoll_wait(epfd_, 1000), 0);
	EXPECT_EQ(calls.load(), 2);
	EXPECT_TRUE(zarnik_test::syslog_records().empty());
}

TEST_F(EpollTest, TimeoutReturnsZeroWithoutCallback)
{
	std::atomic<int> calls{0};
	zarnik_epoll_data data{&calls, count_cb};
	ASSERT_EQ(zarnik_epoll_add(epfd_, evfd_, &data), 0);
	EXPECT_EQ(zarnik_epoll_wait(epfd_, 10), 0);
	EXPECT_EQ(calls.load(), 0);
	EXPECT_TRUE(zarnik_test::syslog_records().empty());
}

TEST_F(EpollTest, DeletedFdNoLongerReported)
{
	std::atomic<int> calls{0};
	zarnik_epoll_data data{&calls, count_cb};
	ASSERT_EQ(zarnik_epoll_add(epfd_, evfd_, &data), 0);
	EXPECT_EQ(zarnik_epoll_del(epfd_, evfd_), 0);
	// The event comes after the removal, so a descriptor still in the set would run the callback.
	signal_event();
	EXPECT_EQ(zarnik_epoll_wait(epfd_, 10), 0);
	EXPECT_EQ(calls.load(), 0);
	// A second removal fails, as the set no longer holds the descriptor.
	EXPECT_EQ(zarnik_epoll_del(epfd_, evfd_), -1);
}

TEST_F(EpollTest, InvalidRegistrationIsLoggedAndIgnored)
{
	std::atomic<int> calls{0};
	zarnik_epoll_data no_cb{&calls, nullptr};
	zarnik_epoll_data no_ctx{nullptr, count_cb};
	// No callback, no context and no data at all: the add accepts each of them, and the wait is
	// what refuses to call.
	zarnik_epoll_data *cases[] = {&no_cb, &no_ctx, nullptr};
	for (auto *data : cases) {
		zarnik_test::syslog_clear();
		// The start value 1 makes the descriptor readable at once, without a write.
		const int fd = eventfd(1, EFD_CLOEXEC);
		ASSERT_GE(fd, 0);
		ASSERT_EQ(zarnik_epoll_add(epfd_, fd, data), 0);
		EXPECT_EQ(zarnik_epoll_wait(epfd_, 1000), 0);
		auto r = zarnik_test::syslog_records();
		ASSERT_EQ(r.size(), 1u);
		EXPECT_EQ(r[0].priority, LOG_ERR);
		EXPECT_NE(r[0].text.find(":zarnik_epoll_wait: Invalid epoll: errno("), std::string::npos)
			<< r[0].text;
		char want[128];
		// Null data must be logged with null for its two members. The expected text uses the same
		// %p format, so it matches however the C library prints null.
		snprintf(want, sizeof(want), "data(%p), cb(%p), ctx(%p)\n", (void *)data,
			 data ? (void *)data->cb : nullptr, data ? data->ctx : nullptr);
		EXPECT_NE(r[0].text.find(want), std::string::npos) << r[0].text;
		// A readable descriptor left in the set would be reported again in the next case.
		EXPECT_EQ(zarnik_epoll_del(epfd_, fd), 0);
		close(fd);
	}
	EXPECT_EQ(calls.load(), 0);
}

TEST_F(EpollTest, AddOfBadFdLogs)
{
	zarnik_epoll_data data{nullptr, nullptr};
	// The switch to non-blocking comes first and fails on descriptor -1, so the message names that
	// step and not the registration.
	EXPECT_EQ(zarnik_epoll_add(epfd_, -1, &data), -EBADF);
	EXPECT_TRUE(syslog_contains(
		":zarnik_epoll_add: Failed to change file descriptor to async, err(Bad file descriptor)\n"));
}

TEST_F(EpollTest, AddToBadSetLogs)
{
	zarnik_epoll_data data{nullptr, nullptr};
	EXPECT_EQ(zarnik_epoll_add(-1, evfd_, &data), -EBADF);
	EXPECT_TRUE(syslog_contains(":zarnik_epoll_add: Failed to register epoll, err(Bad file descriptor)\n"));

	/* An fd epoll cannot watch: a regular file. */
	zarnik_test::syslog_clear();
	const int file = open("/proc/self/exe", O_RDONLY | O_CLOEXEC);
	ASSERT_GE(file, 0);
	// A regular file passes the first step, but epoll refuses it with EPERM because it has no
	// readiness to watch.
	EXPECT_EQ(zarnik_epoll_add(epfd_, file, &data), -EPERM);
	EXPECT_TRUE(syslog_contains("Failed to register epoll, err(Operation not permitted)\n"));
	close(file);
}

TEST_F(EpollTest, FailedWaitLogsAndReturnsNegative)
{
	EXPECT_LT(zarnik_epoll_wait(-1, 0), 0);
	EXPECT_TRUE(syslog_contains(":zarnik_epoll_wait: interrupt polling error, err(9)\n"));
}

// An empty handler is enough: SIGUSR1 then interrupts the wait instead of ending the process.
void on_usr1(int) {}

TEST_F(EpollTest, WaitInterruptedBySignalReturnsZero)
{
	struct sigaction sa = {}, old = {};
	sa.sa_handler = on_usr1; /* no SA_RESTART */
	ASSERT_EQ(sigaction(SIGUSR1, &sa, &old), 0);

	std::atomic<bool> done{false};
	// Starts at 1 so that the 0 checked below must come from the wait.
	std::atomic<int> rc{1};
	std::thread waiter([&] {
		rc = zarnik_epoll_wait(epfd_, 5000);
		done = true;
	});
	const pthread_t tid = waiter.native_handle();
	// A signal may arrive before the thread is inside the wait, so it is sent again every
	// millisecond until the wait has returned.
	while (!done.load()) {
		pthread_kill(tid, SIGUSR1);
		usleep(1000);
	}
	waiter.join();
	sigaction(SIGUSR1, &old, nullptr);
	EXPECT_EQ(rc.load(), 0);
	EXPECT_TRUE(zarnik_test::syslog_records().empty());
}

TEST(EpollClose, OnlyPositiveDescriptorsAreClosed)
{
	EXPECT_EQ(zarnik_epoll_close(-1), 0);
	// Standard input may already be closed where the tests run, so its state is compared before
	// and after.
	const bool stdin_open = fcntl(0, F_GETFD) >= 0;
	EXPECT_EQ(zarnik_epoll_close(0), 0);
	EXPECT_EQ(fcntl(0, F_GETFD) >= 0, stdin_open);

	int epfd = -1;
	ASSERT_EQ(zarnik_epoll_init(&epfd), 0);
	EXPECT_EQ(zarnik_epoll_close(epfd), 0);
	// F_GETFD fails on a closed descriptor, which shows that the close took place.
	EXPECT_EQ(fcntl(epfd, F_GETFD), -1);
}

} // namespace
