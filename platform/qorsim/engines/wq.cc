// The direct-access work-queue engine: notices doorbell records, doorbell
// registers and arm registers that the software updates by plain stores in
// its own memory, and runs the queue behind them on threads of its own.
#include <pthread.h>

#include <algorithm>
#include <climits>
#include <chrono>
#include <condition_variable>
#include <cstdio>

#include "engines/engine.h"
#include "model/card.h"

namespace qorsim {

namespace {

using Clock = std::chrono::steady_clock;

// Out of work, a thread keeps looking for this long before it backs off.
constexpr auto kSpin = std::chrono::microseconds(100);
// The back-off: from the first to the longest wait between two looks.
constexpr auto kFirstWait = std::chrono::microseconds(2);
constexpr auto kLongestWait = std::chrono::milliseconds(1);

} // namespace

struct WqEngine::Entry {
	std::shared_ptr<EngineQueue> q;
	uint64_t weight = 1;
	Qp *qp = nullptr; // exactly one of the two
	Cq *cq = nullptr;
	uint32_t send = 0, recv = 0; // the doorbell record's counters last seen
	bool again = true;           // the last run asked to come back
	std::optional<Clock::time_point> deadline;
};

struct WqEngine::Worker {
	unsigned index = 0;
	std::mutex mu; // `entries`, `stop`, `added`, `load` (leaf lock)
	std::condition_variable cv;
	std::vector<std::shared_ptr<Entry>> entries;
	uint64_t load = 0; // the weights of `entries`
	bool stop = false;
	bool added = false;
	std::thread thread;
};

WqEngine::WqEngine(Card &card, EngineUnit &executor, unsigned threads) : card_(card), executor_(executor)
{
	for (unsigned i = 0; i < std::max(1u, threads); i++) {
		workers_.push_back(std::make_unique<Worker>());
		workers_.back()->index = i;
	}
}

WqEngine::~WqEngine()
{
	for (auto &w : workers_) {
		{
			std::lock_guard<std::mutex> lk(w->mu);
			w->stop = true;
		}
		w->cv.notify_all();
		if (w->thread.joinable())
			w->thread.join();
	}
}

int WqEngine::start()
{
	for (auto &w : workers_) {
		Worker *wp = w.get();
		w->thread = std::thread([this, wp] { run(*wp); });
	}
	return 0;
}

void WqEngine::adopt(const std::shared_ptr<EngineQueue> &q)
{
	if (!q || q->watched.exchange(true))
		return;
	auto e = std::make_shared<Entry>();
	e->q = q;
	e->qp = dynamic_cast<Qp *>(q.get());
	e->cq = e->qp ? nullptr : dynamic_cast<Cq *>(q.get());
	if (!e->qp && !e->cq)
		return;
	e->weight = q->weight();
	/* The thread whose queues weigh least. */
	Worker *w = workers_.front().get();
	uint64_t least = UINT64_MAX;
	for (auto &cand : workers_) {
		std::lock_guard<std::mutex> lk(cand->mu);
		if (cand->load < least) {
			least = cand->load;
			w = cand.get();
		}
	}
	{
		std::lock_guard<std::mutex> lk(w->mu);
		w->load += e->weight;
		w->entries.push_back(std::move(e));
		w->added = true;
		/* Under the lock: the engine's end takes it before destroying
		 * the condition, so no wake can still be on its way. */
		w->cv.notify_all();
	}
}

size_t WqEngine::queue_count()
{
	size_t n = 0;
	for (size_t c : queues_per_thread())
		n += c;
	return n;
}

std::vector<size_t> WqEngine::queues_per_thread()
{
	std::vector<size_t> out;
	for (auto &w : workers_) {
		std::lock_guard<std::mutex> lk(w->mu);
		size_t n = 0;
		for (const auto &e : w->entries)
			n += !e->q->dead.load(std::memory_order_acquire);
		out.push_back(n);
	}
	return out;
}

void WqEngine::run(Worker &w)
{
	char name[16];
	snprintf(name, sizeof(name), "qorsim-wq%u", w.index);
	pthread_setname_np(pthread_self(), name);

	std::vector<std::shared_ptr<Entry>> mine;
	Clock::time_point last_work = Clock::now();
	Clock::duration wait = Clock::duration::zero();
	for (;;) {
		{
			std::lock_guard<std::mutex> lk(w.mu);
			if (w.stop)
				return;
			if (w.added) {
				mine = w.entries;
				w.added = false;
			}
		}
		bool work = false, gone = false;
		const auto now = Clock::now();
		for (const auto &e : mine) {
			if (e->q->dead.load(std::memory_order_acquire)) {
				gone = true;
				continue;
			}
			bool moved = false;
			if (e->qp) {
				/* The counters the software stores after its WQEs and its
				 * consumed receives; a change is a doorbell. */
				uint32_t send = 0, recv = 0;
				const RingMem &ring = e->qp->ring;
				if (ring.load32(card_.memory, e->qp->dbr_off + wqe::kDbrSend, send) == 0 &&
				    ring.load32(card_.memory, e->qp->dbr_off + wqe::kDbrRecv, recv) == 0 &&
				    (send != e->send || recv != e->recv)) {
					e->send = send;
					e->recv = recv;
					moved = true;
				}
			} else if (e->cq->arm_reg) {
				/* An arm doorbell written to the register waits there. */
				moved = __atomic_load_n(reinterpret_cast<volatile uint64_t *>(e->cq->arm_reg),
							__ATOMIC_ACQUIRE) != 0;
			}
			const bool due = e->deadline && now >= *e->deadline;
			if (!moved && !e->again && !due)
				continue;
			PassResult r;
			executor_.serve(*e->q, r);
			runs_.fetch_add(1, std::memory_order_relaxed);
			e->again = r.work || r.poll;
			e->deadline = r.deadline;
			work = work || moved || r.work;
		}
		if (gone) {
			std::lock_guard<std::mutex> lk(w.mu);
			w.entries.erase(std::remove_if(w.entries.begin(), w.entries.end(),
						       [&](const std::shared_ptr<Entry> &e) {
							       const bool dead = e->q->dead.load(std::memory_order_acquire);
							       if (dead)
								       w.load -= e->weight;
							       return dead;
						       }),
					w.entries.end());
			mine = w.entries;
		}
		if (work) {
			last_work = Clock::now();
			wait = Clock::duration::zero();
			continue;
		}
		if (Clock::now() - last_work < kSpin) {
			__builtin_ia32_pause();
			continue;
		}
		/* Back off: each empty look waits twice as long, up to the longest
		 * wait; a new queue ends the wait at once. */
		wait = wait == Clock::duration::zero() ? Clock::duration(kFirstWait)
						       : std::min<Clock::duration>(wait * 2, kLongestWait);
		std::unique_lock<std::mutex> lk(w.mu);
		w.cv.wait_for(lk, wait, [&] { return w.stop || w.added; });
	}
}

} // namespace qorsim
