/*
 * Runs queues on engine threads that sleep while there is nothing to do. attach() gives a queue a
 * slot, whose bit in a shared doorbell area says it was rung; each pass of run() gathers the rung,
 * returning and polled slots and hands their queues to the unit's serve(), whose PassResult
 * decides when they are served again. Callers and the thread share the slot table under slots_mu_,
 * which is not held during serve(). A pool spreads queues over its threads by weight.
 */
#include "engines/engine.h"

#include <poll.h>
#include <sys/eventfd.h>
#include <sys/mman.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <pthread.h>
#include <cstring>
#include <ctime>

#include "model/card.h"

namespace qorsim {

namespace {

using Clock = std::chrono::steady_clock;

// How often queues that no doorbell announces are looked at: often while work
// keeps coming, rarely once the engine has been idle a while.
constexpr auto kBusyPoll = std::chrono::microseconds(20);
constexpr auto kIdlePoll = std::chrono::milliseconds(1);
// Counted from the last work or doorbell: a pass 19 ms after it sets the next poll 20 µs away, one
// 21 ms after it sets it 1 ms away.
constexpr auto kBusyWindow = std::chrono::milliseconds(20);

// The eventfd is non-blocking: one read takes its whole count and the next fails, which ends the
// loop. A count left behind would make the next ppoll() return at once.
void drain(int fd)
{
	uint64_t v;
	while (read(fd, &v, sizeof(v)) == sizeof(v)) {
	}
}

} // namespace

void EngineQueue::notify()
{
	if (EngineThread *e = engine; e && slot != kNoSlot)
		e->ring(slot);
}

EngineThread::EngineThread(EngineKind kind, unsigned index, EngineUnit &unit, std::chrono::nanoseconds spin)
	: kind_(kind), index_(index), spin_(spin), unit_(unit)
{
}

EngineThread::~EngineThread()
{
	// The thread uses the area and the descriptors, so it is joined before they go. After a failed
	// start() there is no thread, and only what was made is released.
	if (thread_.joinable()) {
		const uint64_t one = 1;
		(void)!write(stop_fd_, &one, sizeof(one));
		thread_.join();
	}
	if (area_)
		munmap(area_, kDoorbellAreaBytes);
	for (int fd : {kick_fd_, stop_fd_, area_fd_})
		if (fd >= 0)
			close(fd);
}

int EngineThread::start()
{
	kick_fd_ = eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
	stop_fd_ = eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
	if (kick_fd_ < 0 || stop_fd_ < 0)
		return -errno;
	/* Sealed: a process that maps the area cannot shrink it under the thread. */
	area_fd_ = sealed_memfd("qorsim-doorbells", kDoorbellAreaBytes);
	if (area_fd_ < 0)
		return area_fd_;
	void *p = mmap(nullptr, kDoorbellAreaBytes, PROT_READ | PROT_WRITE, MAP_SHARED, area_fd_, 0);
	if (p == MAP_FAILED)
		return -errno;
	area_ = static_cast<DoorbellArea *>(p);
	thread_ = std::thread([this] { run(); });
	return 0;
}

bool EngineThread::attach(const std::shared_ptr<EngineQueue> &q)
{
	std::lock_guard<std::mutex> lk(slots_mu_);
	uint32_t slot;
	if (!free_slots_.empty()) {
		slot = free_slots_.back();
		free_slots_.pop_back();
	} else if (slots_.size() < kDoorbellSlots) {
		slot = uint32_t(slots_.size());
		slots_.emplace_back();
		slot_limit_.store(uint32_t(slots_.size()), std::memory_order_release);
	} else {
		return false;
	}
	slots_[slot] = q;
	q->engine = this;
	q->slot = slot;
	// Kept because detach() must subtract what was added here, even if weight() has changed since.
	q->attached_weight = q->weight();
	load_ += q->attached_weight;
	return true;
}

uint64_t EngineThread::load()
{
	std::lock_guard<std::mutex> lk(slots_mu_);
	return load_;
}

size_t EngineThread::queue_count()
{
	std::lock_guard<std::mutex> lk(slots_mu_);
	return slots_.size() - free_slots_.size();
}

void EngineThread::detach(EngineQueue &q)
{
	std::lock_guard<std::mutex> lk(slots_mu_);
	// A queue attached elsewhere or already detached is left alone. The caller needs a reference
	// of its own: the reset below drops the table's, and `q` is used after it.
	if (q.engine != this || q.slot >= slots_.size() || slots_[q.slot].get() != &q)
		return;
	slots_[q.slot].reset();
	free_slots_.push_back(q.slot);
	load_ -= q.attached_weight;
	watched_.erase(std::remove(watched_.begin(), watched_.end(), q.slot), watched_.end());
	/* The engine may still hold the queue for a turn: it sees `dead`. */
	q.dead.store(true, std::memory_order_release);
}

void EngineThread::watch(EngineQueue &q)
{
	std::lock_guard<std::mutex> lk(slots_mu_);
	// The exchange comes last, so `watched` is set only for a queue attached here, and a second
	// call adds no duplicate.
	if (q.engine != this || q.slot >= slots_.size() || slots_[q.slot].get() != &q || q.watched.exchange(true))
		return;
	watched_.push_back(q.slot);
}

void EngineThread::ring(uint32_t slot)
{
	if (area_)
		ring_engine(area_, slot, kick_fd_);
}

std::shared_ptr<EngineQueue> EngineThread::queue_at(uint32_t slot)
{
	// The copied pointer keeps the queue alive through its turn even if detach() empties the slot
	// meanwhile.
	std::lock_guard<std::mutex> lk(slots_mu_);
	return slot < slots_.size() ? slots_[slot] : nullptr;
}

bool EngineThread::take_pending(std::vector<uint32_t> &slots)
{
	const uint32_t words = (slot_limit_.load(std::memory_order_acquire) + 63) / 64;
	bool any = false;
	for (uint32_t w = 0; w < words; w++) {
		if (!__atomic_load_n(&area_->pending[w], __ATOMIC_RELAXED))
			continue;
		// Takes all of the word's bits at once; a bit set later waits for the next pass. In word
		// 1, bits 1 and 3 become slots 65 and 67.
		uint64_t bits = __atomic_exchange_n(&area_->pending[w], uint64_t(0), __ATOMIC_ACQ_REL);
		while (bits) {
			const int b = __builtin_ctzll(bits);
			bits &= bits - 1;
			slots.push_back(w * 64 + uint32_t(b));
			any = true;
		}
	}
	return any;
}

bool EngineThread::any_pending() const
{
	const uint32_t words = (slot_limit_.load(std::memory_order_acquire) + 63) / 64;
	for (uint32_t w = 0; w < words; w++)
		if (__atomic_load_n(&area_->pending[w], __ATOMIC_SEQ_CST))
			return true;
	return false;
}

void EngineThread::run()
{
	// Indexed by EngineKind, so the order must match the enum's.
	static const char *const kKindNames[] = {"rc", "wq", "virtio", "cls", "accel"};
	char name[16];
	snprintf(name, sizeof(name), "qorsim-%s%u", kKindNames[size_t(kind_)], index_);
	pthread_setname_np(pthread_self(), name);
	std::vector<uint32_t> todo, again, polled;
	Clock::time_point last_work = Clock::now() - kBusyWindow;
	Clock::time_point next_poll = Clock::now();
	constexpr Clock::time_point kNever = Clock::time_point::max();
	Clock::time_point deadline = kNever; /* the earliest wait that ends */
	for (;;) {
		todo.clear();
		const bool rang = take_pending(todo);
		const auto now = Clock::now();
		const bool poll_due = now >= next_poll || now >= deadline;
		if (poll_due) {
			/* Queues whose users ring by plain stores, and those waiting on something. */
			todo.insert(todo.end(), polled.begin(), polled.end());
			polled.clear();
			{
				std::lock_guard<std::mutex> lk(slots_mu_);
				todo.insert(todo.end(), watched_.begin(), watched_.end());
			}
			// The queues that wait are served in this pass and report their deadlines afresh.
			deadline = kNever;
			next_poll = now + (now - last_work < kBusyWindow ? Clock::duration(kBusyPoll) : Clock::duration(kIdlePoll));
		}
		todo.insert(todo.end(), again.begin(), again.end());
		again.clear();
		// A slot can come from several of these lists at once; without this its queue would be
		// served more than once in a pass.
		std::sort(todo.begin(), todo.end());
		todo.erase(std::unique(todo.begin(), todo.end()), todo.end());

		bool work = false;
		for (uint32_t slot : todo) {
			std::shared_ptr<EngineQueue> q = queue_at(slot);
			if (!q || q->dead.load(std::memory_order_acquire))
				continue;
			PassResult r;
			unit_.serve(*q, r);
			if (r.work) {
				again.push_back(slot);
				work = true;
			} else if (r.poll || r.deadline) {
				polled.push_back(slot);
			}
			if (r.deadline && *r.deadline < deadline)
				deadline = *r.deadline;
		}
		passes_.fetch_add(1, std::memory_order_relaxed);
		if (work || rang)
			last_work = Clock::now();
		if (!again.empty())
			continue;

		/* Out of work after a doorbell or some work: look at the doorbells a
		 * little longer (posts that follow each other closely then need no
		 * kick), then sleep. A turn that only looked at watched queues sleeps
		 * at once. */
		if (work || rang) {
			const auto spin_until = Clock::now() + spin_;
			bool more = false;
			for (unsigned i = 0; !more; i++) {
				if (any_pending())
					more = true;
				else if (i % 32 == 0 && Clock::now() >= spin_until)
					break;
				__builtin_ia32_pause();
			}
			if (more)
				continue;
		}
		bool timed = false;
		Clock::time_point wake{};
		bool has_watched;
		{
			std::lock_guard<std::mutex> lk(slots_mu_);
			has_watched = !watched_.empty();
		}
		if (has_watched || !polled.empty()) {
			timed = true;
			wake = next_poll;
		}
		// The earlier of the two wins: with the next poll 1 ms away and a deadline 300 µs away,
		// the sleep lasts 300 µs.
		if (deadline != kNever && (!timed || deadline < wake)) {
			timed = true;
			wake = deadline;
		}
		// Announced before the last look: a bit set earlier is seen below, and one set later finds
		// `sleeping` at 1 and brings a kick. In the other order, a doorbell between the two steps
		// could be left waiting with no kick.
		__atomic_store_n(&area_->sleeping, 1u, __ATOMIC_SEQ_CST);
		if (any_pending()) {
			__atomic_store_n(&area_->sleeping, 0u, __ATOMIC_SEQ_CST);
			continue;
		}
		sleeps_.fetch_add(1, std::memory_order_relaxed);
		struct timespec ts = {0, 0};
		if (timed) {
			const auto left = wake - Clock::now();
			const auto ns = std::max<int64_t>(0, std::chrono::duration_cast<std::chrono::nanoseconds>(left).count());
			ts = {time_t(ns / 1000000000), long(ns % 1000000000)};
		}
		struct pollfd pfd[2] = {{kick_fd_, POLLIN, 0}, {stop_fd_, POLLIN, 0}};
		int n = ppoll(pfd, 2, timed ? &ts : nullptr, nullptr);
		__atomic_store_n(&area_->sleeping, 0u, __ATOMIC_SEQ_CST);
		if (n < 0 && errno != EINTR)
			break;
		if (n > 0 && pfd[1].revents)
			break;
		if (n > 0 && pfd[0].revents)
			drain(kick_fd_);
	}
}

EnginePool::EnginePool(EngineKind kind, unsigned threads, EngineUnit &unit)
{
	// Makes one thread even when asked for 0, as least_loaded() takes the front one without a
	// check.
	for (unsigned i = 0; i < std::max(1u, threads); i++)
		threads_.push_back(std::make_unique<EngineThread>(kind, i, unit));
}

EnginePool::~EnginePool()
{
	threads_.clear(); /* joins every thread before the unit goes */
}

int EnginePool::start()
{
	for (auto &t : threads_)
		if (int ret = t->start())
			return ret;
	return 0;
}

EngineThread &EnginePool::least_loaded()
{
	// Ties go to the earlier thread: loads of 3, 1 and 1 pick the second.
	EngineThread *best = threads_.front().get();
	uint64_t best_load = best->load();
	for (auto &t : threads_) {
		const uint64_t l = t->load();
		if (l < best_load) {
			best = t.get();
			best_load = l;
		}
	}
	return *best;
}

// The pool only passes on the reference to *this here; serve() is not called before start() has
// made the threads.
RcEngines::RcEngines(Card &card, unsigned threads) : card_(card), pool_(EngineKind::Rc, threads, *this) {}

RcEngines::~RcEngines() = default;

} // namespace qorsim
