// An engine thread's doorbell protocol on its own: rung from a process's side
// (the shared area and the eventfd), the thread serves the queue every time,
// however the ring falls against its going to sleep.
#include <gtest/gtest.h>
#include <sys/mman.h>

#include <atomic>
#include <chrono>
#include <memory>
#include <thread>

#include "engines/engine.h"

namespace {

using namespace std::chrono_literals;

class CountingUnit : public qorsim::EngineUnit {
public:
	void serve(qorsim::EngineQueue &, qorsim::PassResult &) override { served.fetch_add(1); }
	std::atomic<uint64_t> served{0};
};

bool wait_for_more(const std::atomic<uint64_t> &count, uint64_t than, std::chrono::milliseconds limit)
{
	const auto until = std::chrono::steady_clock::now() + limit;
	while (count.load() <= than)
		if (std::chrono::steady_clock::now() > until)
			return false;
	return true;
}

TEST(EngineDoorbell, EveryRingIsServedEvenAsTheThreadFallsAsleep)
{
	/* No spinning: after every turn the thread goes straight to sleep, so
	 * rings keep landing just before, while and after it says so. */
	CountingUnit unit;
	qorsim::EngineThread engine(qorsim::EngineKind::Rc, 0, unit, 0ns);
	ASSERT_EQ(engine.start(), 0);
	auto q = std::make_shared<qorsim::EngineQueue>();
	ASSERT_TRUE(engine.attach(q));
	void *p = mmap(nullptr, qorsim::kDoorbellAreaBytes, PROT_READ | PROT_WRITE, MAP_SHARED, engine.area_fd(), 0);
	ASSERT_NE(p, MAP_FAILED);
	auto *area = static_cast<qorsim::DoorbellArea *>(p);
	for (int i = 0; i < 100000; i++) {
		const uint64_t before = unit.served.load();
		qorsim::ring_engine(area, q->slot, engine.kick_fd());
		ASSERT_TRUE(wait_for_more(unit.served, before, 2000ms)) << "ring " << i << " was lost";
	}
	EXPECT_GT(engine.sleeps(), 0u);
	engine.detach(*q);
	munmap(p, qorsim::kDoorbellAreaBytes);
}

TEST(EngineDoorbell, DetachedQueueIsNotServed)
{
	CountingUnit unit;
	qorsim::EngineThread engine(qorsim::EngineKind::Rc, 0, unit, 0ns);
	ASSERT_EQ(engine.start(), 0);
	auto a = std::make_shared<qorsim::EngineQueue>(), b = std::make_shared<qorsim::EngineQueue>();
	ASSERT_TRUE(engine.attach(a));
	ASSERT_TRUE(engine.attach(b));
	const uint32_t slot_a = a->slot;
	engine.detach(*a);
	EXPECT_TRUE(a->dead.load());
	engine.ring(slot_a);
	engine.ring(b->slot);
	ASSERT_TRUE(wait_for_more(unit.served, 0, 2000ms));
	std::this_thread::sleep_for(20ms);
	EXPECT_EQ(unit.served.load(), 1u);
}

} // namespace

namespace {

struct Weighted : qorsim::EngineQueue {
	explicit Weighted(uint64_t w) : w_(w) {}
	uint64_t weight() const override { return w_; }
	uint64_t w_;
};

// A thread's load is the weights of its queues, each counted with the
// weight it came with, and goes when the queue goes.
TEST(EngineLoad, AttachedWeightsAddUpAndLeaveWithTheirQueues)
{
	CountingUnit unit;
	qorsim::EngineThread engine(qorsim::EngineKind::Rc, 0, unit);
	ASSERT_EQ(engine.start(), 0);
	auto busy = std::make_shared<Weighted>(2049), idle = std::make_shared<Weighted>(33);
	auto plain = std::make_shared<qorsim::EngineQueue>();
	ASSERT_TRUE(engine.attach(busy));
	ASSERT_TRUE(engine.attach(idle));
	ASSERT_TRUE(engine.attach(plain));
	EXPECT_EQ(engine.load(), 2049u + 33u + 1u);
	EXPECT_EQ(engine.queue_count(), 3u);
	busy->w_ = 5; /* a later change of weight does not unbalance the count */
	engine.detach(*busy);
	EXPECT_EQ(engine.load(), 34u);
	engine.detach(*idle);
	engine.detach(*plain);
	EXPECT_EQ(engine.load(), 0u);
}

} // namespace
