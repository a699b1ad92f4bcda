/*
 * Exercises the work queue with real threads: where items run, in what order, and what happens to
 * them around destruction. The items share one function that records the run and then passes
 * control to a body chosen by the test. Bodies use completions to hold a worker at a known point,
 * which makes the interleavings repeatable without relying on sleeps. The records are plain
 * fields, so a test reads them after the queue is destroyed, when the workers have been joined.
 */
#include "libwq/wq.h"

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstddef>
#include <mutex>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "libutil/completion.h"
#include "zarnik_test/syslog_capture.h"

namespace {

using namespace std::chrono_literals;

struct item;

/* What a test's items do when they run. */
class item_body {
public:
	virtual void run(item *it) = 0;

protected:
	// Protected and not virtual: bodies are locals of their tests and cannot be deleted through
	// this base.
	~item_body() = default;
};

/* A work item that remembers whether and where it ran. */
struct item {
	struct wq_work work;
	item_body *body;
	int id;
	int runs;
	pthread_t ran_on;
};

item *item_of(wq_work *work)
{
	// The queue hands back only the embedded work, so step back by its offset to reach the
	// surrounding item.
	return reinterpret_cast<item *>(reinterpret_cast<char *>(work) - offsetof(item, work));
}

void item_run(wq_work *work)
{
	item *it = item_of(work);

	// Recorded before the body runs, because a body may queue the same item again and another
	// worker may then be using it.
	it->runs++;
	it->ran_on = pthread_self();
	if (it->body)
		it->body->run(it);
}

class WorkQueue : public ::testing::Test {
protected:
	void TearDown() override
	{
		// A test that has drained leaves null here, so the queue is not destroyed twice.
		if (wq_)
			wq_workqueue_destroy(wq_);
	}

	void alloc(uint32_t workers)
	{
		wq_ = wq_workqueue_alloc(workers);
		ASSERT_NE(wq_, nullptr);
		// Copied now because destroying the queue frees the worker array, and worker_of is used
		// after that.
		for (uint32_t i = 0; i < workers; i++)
			tids_.push_back(wq_->workers[i].tid);
	}

	/* Destroys the queue; afterwards every item's fields may be read. */
	void drain()
	{
		wq_workqueue_destroy(wq_);
		wq_ = nullptr;
	}

	std::vector<item> make_items(size_t n, item_body *body = nullptr)
	{
		// Sized once and not grown later: the queue links items by address, so they must not move
		// while queued.
		std::vector<item> items(n);
		for (size_t i = 0; i < n; i++) {
			wq_work_init(&items[i].work, item_run);
			items[i].body = body;
			items[i].id = static_cast<int>(i);
		}
		return items;
	}

	/* Index of the worker whose thread ran the item, -1 if it never ran. */
	int worker_of(const item &it) const
	{
		if (it.runs == 0)
			return -1;
		for (size_t i = 0; i < tids_.size(); i++)
			if (pthread_equal(tids_[i], it.ran_on))
				return static_cast<int>(i);
		// Kept apart from -1 so that a run on a thread outside the queue is not mistaken for no
		// run.
		return -2;
	}

	struct wq_workqueue *wq_ = nullptr;
	std::vector<pthread_t> tids_;
};

TEST_F(WorkQueue, RoundRobinAndChosenWorkerMoveTheCursor)
{
	constexpr int round_robin = -1;
	struct step {
		int queue_on; /* a worker, or round_robin */
		int expected_worker;
	};
	// Choosing a worker sets the cursor to the one after it. After 0, 1, 2, 0 the cursor is 1;
	// choosing 1 makes it 2, where an untouched cursor would give 1 next. Later the cursor is 0
	// and choosing 2 brings it back to 0, where a cursor that merely stepped on would give 1.
	const std::vector<step> steps = {
		{round_robin, 0}, {round_robin, 1}, {round_robin, 2}, {round_robin, 0},
		{1, 1}, {round_robin, 2},
		{2, 2}, {round_robin, 0},
		{0, 0}, {round_robin, 1}, {round_robin, 2},
	};
	alloc(3);
	auto items = make_items(steps.size());
	for (size_t i = 0; i < steps.size(); i++) {
		const int ret = steps[i].queue_on == round_robin
			? wq_queue_work(wq_, &items[i].work)
			: wq_queue_work_on(wq_, &items[i].work,
					   static_cast<uint16_t>(steps[i].queue_on));
		ASSERT_EQ(ret, 0) << "step " << i;
	}
	drain();
	for (size_t i = 0; i < steps.size(); i++) {
		EXPECT_EQ(items[i].runs, 1) << "step " << i;
		EXPECT_EQ(worker_of(items[i]), steps[i].expected_worker) << "step " << i;
	}
}

TEST_F(WorkQueue, OneWorkersItemsRunInQueueingOrderWithoutOverlap)
{
	constexpr size_t n = 400;
	struct ordered : item_body {
		std::atomic<int> running{0};
		std::atomic<bool> overlapped{false};
		std::atomic<size_t> next{0};
		std::vector<int> order = std::vector<int>(n, -1);
		struct completion gate;

		void run(item *it) override
		{
			// fetch_add returns the old count, so anything but 0 means another item is still
			// inside run.
			if (running.fetch_add(1) != 0)
				overlapped = true;
			if (it->id == 0)
				wait_for_completion(&gate);
			// Slots are handed out in the order of running, so order[i] must end up as i.
			order[next.fetch_add(1)] = it->id;
			// Gives another thread a chance to enter run here, which makes an overlap easier to
			// catch.
			std::this_thread::yield();
			running.fetch_sub(1);
		}
	} body;
	init_completion(&body.gate, false);
	alloc(2);
	auto items = make_items(n, &body);

	/* The first item holds the worker while the first half piles up; the
	 * second half is queued while that batch runs. */
	for (size_t i = 0; i < n / 2; i++)
		ASSERT_EQ(wq_queue_work_on(wq_, &items[i].work, 1), 0);
	// The worker may have taken item 0 alone or with some followers, as it empties its whole list
	// at each wake-up. The order has to hold across batches either way.
	complete(&body.gate);
	for (size_t i = n / 2; i < n; i++)
		ASSERT_EQ(wq_queue_work_on(wq_, &items[i].work, 1), 0);
	drain();

	EXPECT_FALSE(body.overlapped);
	ASSERT_EQ(body.next.load(), n);
	for (size_t i = 0; i < n; i++) {
		EXPECT_EQ(body.order[i], static_cast<int>(i));
		EXPECT_EQ(worker_of(items[i]), 1);
	}
	destroy_completion(&body.gate);
}

TEST_F(WorkQueue, DifferentWorkersRunInParallel)
{
	/* Item 0 can only finish while item 1 runs on the other worker. */
	struct rendezvous : item_body {
		struct completion met;
		struct completion released;
		int wait_ret = -1;

		void run(item *it) override
		{
			if (it->id == 0) {
				complete(&met);
				// The limit turns a queue that runs its items one by one into a failed check of
				// wait_ret instead of a hang.
				wait_ret = wait_for_completion_timeout(&released, 10000);
			} else {
				wait_for_completion(&met);
				complete(&released);
			}
		}
	} body;
	init_completion(&body.met, false);
	init_completion(&body.released, false);
	alloc(2);
	auto items = make_items(2, &body);
	ASSERT_EQ(wq_queue_work_on(wq_, &items[0].work, 0), 0);
	ASSERT_EQ(wq_queue_work_on(wq_, &items[1].work, 1), 0);
	drain();
	EXPECT_EQ(body.wait_ret, 0);
	destroy_completion(&body.met);
	destroy_completion(&body.released);
}

TEST_F(WorkQueue, EveryItemRunsOnceSpreadEvenly)
{
	constexpr uint32_t workers = 4;
	constexpr size_t n = 1000;
	alloc(workers);
	auto items = make_items(n);
	std::vector<std::thread> producers;
	for (size_t p = 0; p < 4; p++)
		producers.emplace_back([&, p] {
			// Producer p takes items p, p + 4, p + 8 and so on, 250 each, so no item is queued by
			// two threads.
			for (size_t i = p; i < n; i += 4)
				EXPECT_EQ(wq_queue_work(wq_, &items[i].work), 0);
		});
	for (auto &t : producers)
		t.join();
	drain();
	std::vector<size_t> per_worker(workers);
	for (const auto &it : items) {
		EXPECT_EQ(it.runs, 1);
		const int w = worker_of(it);
		ASSERT_GE(w, 0);
		per_worker[static_cast<size_t>(w)]++;
	}
	// The cursor moves under the queue's mutex, so the split is exactly 1000 / 4 = 250 however the
	// producers interleave.
	for (size_t count : per_worker)
		EXPECT_EQ(count, n / workers);
}

TEST_F(WorkQueue, DestroyRunsPendingItemsAndDropsLaterOnes)
{
	struct gated : item_body {
		struct completion gate;
		struct wq_workqueue *wq = nullptr;
		item *late = nullptr;
		int late_ret = 0;

		void run(item *it) override
		{
			if (it->id != 0)
				return;
			wait_for_completion(&gate);
			// The queue still exists here although it is being destroyed: this item counts as
			// outstanding until run returns, and destruction waits for that.
			late_ret = wq_queue_work(wq, &late->work);
		}
	} body;
	init_completion(&body.gate, false);
	alloc(2);
	/* 0 holds worker 0; 1 and 2 wait behind it; 3 is queued by 0 once
	 * destruction has begun; 4 is queued from outside at that time. */
	auto items = make_items(5, &body);
	body.wq = wq_;
	body.late = &items[3];
	for (size_t i = 0; i < 3; i++)
		ASSERT_EQ(wq_queue_work_on(wq_, &items[i].work, 0), 0);

	// Needs its own thread, since destruction blocks until the gate is opened further down.
	std::thread destroyer([wq = wq_] { wq_workqueue_destroy(wq); });
	// Wait until the flag is seen, or the items below could still be accepted. Reading the queue
	// is possible because item 0 is held at the gate and keeps it from being freed.
	for (;;) {
		pthread_mutex_lock(&wq_->mutex);
		const bool flushing = wq_->flushing;
		pthread_mutex_unlock(&wq_->mutex);
		if (flushing)
			break;
		std::this_thread::sleep_for(1ms);
	}
	EXPECT_EQ(wq_queue_work(wq_, &items[4].work), -108);
	EXPECT_EQ(wq_queue_work_on(wq_, &items[4].work, 1), -108);
	complete(&body.gate);
	destroyer.join();
	// The other thread has freed the queue, so TearDown must not destroy it again.
	wq_ = nullptr;

	EXPECT_EQ(body.late_ret, -108);
	const std::vector<int> expected_runs = {1, 1, 1, 0, 0};
	for (size_t i = 0; i < items.size(); i++)
		EXPECT_EQ(items[i].runs, expected_runs[i]) << "item " << i;
	destroy_completion(&body.gate);
}

TEST_F(WorkQueue, ItemsQueueMoreWorkWhileTheQueueRuns)
{
	constexpr int chain = 12;
	constexpr int self_requeues = 5;
	struct chained : item_body {
		struct wq_workqueue *wq = nullptr;
		std::vector<item> *items = nullptr;
		std::atomic<int> failures{0};
		struct completion done;

		void run(item *it) override
		{
			int ret = 0;

			// The last item arrives round-robin on worker 0 (12 % 3) and then queues itself on
			// worker 1 after runs 1 to 4. Run 5 signals the end, so self_requeues is the total
			// number of runs, not of requeues.
			if (it->id == chain) {
				/* The same item, queued again from its own function. */
				if (it->runs < self_requeues)
					ret = wq_queue_work_on(wq, &it->work, 1);
				else
					complete(&done);
			} else {
				ret = wq_queue_work(wq, &(*items)[static_cast<size_t>(it->id) + 1].work);
			}
			if (ret)
				failures++;
		}
	} body;
	init_completion(&body.done, false);
	alloc(3);
	auto items = make_items(chain + 1, &body);
	body.wq = wq_;
	body.items = &items;
	ASSERT_EQ(wq_queue_work(wq_, &items[0].work), 0);
	// Must come before drain: once destruction begins, queueing is refused with -108 and the chain
	// would break off.
	wait_for_completion(&body.done);
	drain();

	EXPECT_EQ(body.failures.load(), 0);
	for (int i = 0; i < chain; i++)
		EXPECT_EQ(items[static_cast<size_t>(i)].runs, 1) << "item " << i;
	EXPECT_EQ(items[chain].runs, self_requeues);
	EXPECT_EQ(worker_of(items[chain]), 1);
	destroy_completion(&body.done);
}

TEST_F(WorkQueue, ZeroWorkersIsRejected)
{
	errno = 0;
	EXPECT_EQ(wq_workqueue_alloc(0), nullptr);
	EXPECT_EQ(errno, EINVAL);
}

TEST_F(WorkQueue, InvalidQueueingIsRejectedAndLeavesTheCursor)
{
	alloc(3);
	auto items = make_items(2);
	zarnik_test::syslog_clear();
	// 3 is the first index past the end of three workers, and 65535 is the largest the parameter
	// can hold.
	for (uint16_t bad : {uint16_t{3}, uint16_t{4}, uint16_t{65535}}) {
		SCOPED_TRACE(bad);
		EXPECT_EQ(wq_queue_work_on(wq_, &items[0].work, bad), -22);
		EXPECT_TRUE(zarnik_test::syslog_contains(
			"worker " + std::to_string(bad) + " out of range, the queue has 3 workers"));
	}
	struct wq_work no_func;
	wq_work_init(&no_func, nullptr);
	EXPECT_EQ(wq_queue_work(nullptr, &items[0].work), -22);
	EXPECT_EQ(wq_queue_work_on(nullptr, &items[0].work, 0), -22);
	EXPECT_EQ(wq_queue_work(wq_, nullptr), -22);
	EXPECT_EQ(wq_queue_work_on(wq_, nullptr, 0), -22);
	EXPECT_EQ(wq_queue_work(wq_, &no_func), -22);

	/* Nothing was taken: the next round-robin item still goes to worker 0. */
	ASSERT_EQ(wq_queue_work(wq_, &items[1].work), 0);
	drain();
	EXPECT_EQ(items[0].runs, 0);
	EXPECT_EQ(worker_of(items[1]), 0);
}

TEST_F(WorkQueue, DestroyFromOwnWorkerIsRefused)
{
	struct self_destroy : item_body {
		struct wq_workqueue *wq = nullptr;
		struct completion returned;

		void run(item *) override
		{
			wq_workqueue_destroy(wq);
			complete(&returned);
		}
	} body;
	init_completion(&body.returned, false);
	alloc(2);
	// Set before queueing, because the item may run as soon as it is queued.
	body.wq = wq_;
	auto items = make_items(2, &body);
	zarnik_test::syslog_clear();
	ASSERT_EQ(wq_queue_work(wq_, &items[0].work), 0);
	// The message is logged before destroy returns, so it is in place once this wait ends.
	wait_for_completion(&body.returned);
	EXPECT_TRUE(zarnik_test::syslog_contains("work queue destroyed from its own worker"));

	/* Still running and accepting work. */
	items[1].body = nullptr;
	EXPECT_EQ(wq_queue_work(wq_, &items[1].work), 0);
	drain();
	EXPECT_EQ(items[1].runs, 1);
	destroy_completion(&body.returned);
}

TEST_F(WorkQueue, DestroyOfIdleAndNullQueues)
{
	for (uint32_t workers : {1u, 8u}) {
		SCOPED_TRACE(workers);
		struct wq_workqueue *wq = wq_workqueue_alloc(workers);
		ASSERT_NE(wq, nullptr);
		EXPECT_EQ(wq->num_workers, workers);
		wq_workqueue_destroy(wq);
	}
	// A null queue is accepted and ignored.
	wq_workqueue_destroy(nullptr);
}

} // namespace
