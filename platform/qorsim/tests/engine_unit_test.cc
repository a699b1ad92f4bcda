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
#include "model/card.h"
#include "model/virtq.h"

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

namespace {

// The virtio queues of four functions, two indexes each, on a card with two
// virtio engine threads: every queue index is served by exactly one thread,
// the threads share them evenly, and the host page of each function tells
// the host which thread's doorbell to ring, until the queue goes.
TEST(VirtioEnginePlacement, FourFunctionsOnTwoThreadsEachQueueOnOne)
{
	qorsim::Config cfg;
	cfg.virtio_threads = 2;
	qorsim::Card card(cfg);
	struct Placed {
		std::shared_ptr<qorsim::Virtq> q;
		int thread = -1;
	};
	std::vector<Placed> placed;
	for (uint16_t fn = 0x40; fn < 0x44; fn++)
		for (uint16_t index = 0; index < 2; index++) {
			auto q = std::make_shared<qorsim::Virtq>();
			q->fn_vhca = fn;
			q->index = index;
			ASSERT_EQ(card.virtqs.add(q), 0);
			placed.push_back({q, -1});
		}
	int per_thread[2] = {};
	for (Placed &p : placed) {
		p.thread = card.virtqs.thread_of(p.q->fn_vhca, p.q->index);
		ASSERT_TRUE(p.thread == 0 || p.thread == 1) << p.thread;
		per_thread[p.thread]++;
		int err = 0;
		auto hm = card.memory.host_space(p.q->fn_vhca, err);
		ASSERT_NE(hm, nullptr);
		const uint64_t b = hm->fn_page()->notify[p.q->index];
		EXPECT_TRUE(b & qorsim::kNotifyBound);
		EXPECT_EQ(int((b >> 32) & 0xffff), p.thread);
		/* A notification goes to that port alone. */
		EXPECT_EQ(card.virtqs.notify(p.q->fn_vhca, p.q->index), 0);
	}
	EXPECT_EQ(per_thread[0], 4);
	EXPECT_EQ(per_thread[1], 4);
	EXPECT_EQ(card.virtqs.notify(0x44, 0), -ENOENT);

	for (Placed &p : placed) {
		card.virtqs.remove(*p.q);
		EXPECT_EQ(card.virtqs.thread_of(p.q->fn_vhca, p.q->index), -1);
		int err = 0;
		EXPECT_EQ(card.memory.host_space(p.q->fn_vhca, err)->fn_page()->notify[p.q->index], 0u);
	}
}

} // namespace
