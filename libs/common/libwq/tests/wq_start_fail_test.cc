/*
 * Start-up of a work queue whose N-th worker thread cannot be created. This
 * executable's pthread_create wins over the C library's and fails on demand.
 */
#include "libwq/wq.h"

#include <atomic>
#include <cerrno>
#include <chrono>
#include <filesystem>
#include <thread>

#include <dlfcn.h>

#include <gtest/gtest.h>

namespace {

std::atomic<int> creates_left{-1}; /* -1: never fail */

using pthread_create_fn = int (*)(pthread_t *, const pthread_attr_t *, void *(*)(void *), void *);

} // namespace

extern "C" int pthread_create(pthread_t *thread, const pthread_attr_t *attr,
			      void *(*start)(void *), void *arg) noexcept
{
	static const auto real =
		reinterpret_cast<pthread_create_fn>(dlsym(RTLD_NEXT, "pthread_create"));

	if (creates_left.load() == 0)
		return EAGAIN;
	if (creates_left.load() > 0)
		creates_left--;
	return real(thread, attr, start, arg);
}

namespace {

size_t thread_count()
{
	size_t n = 0;
	for ([[maybe_unused]] const auto &e : std::filesystem::directory_iterator("/proc/self/task"))
		n++;
	return n;
}

/* The joined threads leave /proc shortly after pthread_join returns. */
size_t thread_count_settled(size_t expected)
{
	size_t n = thread_count();
	for (int i = 0; i < 5000 && n != expected; i++) {
		std::this_thread::sleep_for(std::chrono::milliseconds(1));
		n = thread_count();
	}
	return n;
}

TEST(WorkQueueStart, FailedThreadUnwindsTheStartedWorkers)
{
	constexpr uint32_t workers = 4;
	/* A normal start first: a runtime's own helper threads (a sanitizer's
	 * background thread) appear with the first thread and stay. */
	struct wq_workqueue *wq = wq_workqueue_alloc(workers);
	ASSERT_NE(wq, nullptr);
	wq_workqueue_destroy(wq);

	for (int started : {0, 1, 3}) {
		SCOPED_TRACE(started);
		const size_t before = thread_count();
		creates_left = started;
		errno = 0;
		EXPECT_EQ(wq_workqueue_alloc(workers), nullptr);
		EXPECT_EQ(errno, EAGAIN);
		creates_left = -1;
		EXPECT_EQ(thread_count_settled(before), before);
	}

	/* Thread creation works again: so does the queue. */
	wq = wq_workqueue_alloc(workers);
	ASSERT_NE(wq, nullptr);
	wq_workqueue_destroy(wq);
}

} // namespace
