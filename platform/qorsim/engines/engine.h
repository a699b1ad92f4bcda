// The engines: the card's hardware that executes work. Engines come in kinds
// (EngineKind), each kind on threads of its own; the queues of a kind are
// sharded over its threads. An engine thread sleeps until a doorbell rings
// (qorsim/doorbell.h: a bit per queue in a shared area, an eventfd kick only
// when the thread said it is going to sleep) and then serves only the queues
// whose doorbells rang, the queues that asked to come back (more work than
// one turn, a wait with a deadline) and, at a poll interval, the queues whose
// users ring doorbells by plain stores (direct views, rings in user memory).
//
// Engines never take Card::mu. Each queue has its own lock (Qp::mu, Cq::mu);
// memory keys and user memory are looked up under Memory's own lock and the
// bytes are copied with no model lock held but the queue's.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <thread>
#include <vector>

#include "qorsim/doorbell.h"
#include "qorsim/wqe.h"

namespace qorsim {

class Card;
class EngineThread;
struct Cq;
struct Qp;

// The kinds of engine the card has. The RC transport, the work-queue engine
// and the virtio queues have threads; the others get theirs when they are
// modelled.
enum class EngineKind : uint8_t {
	Rc,          // RC transport between QPs (engines/rc.cc)
	WorkQueue,   // the direct-access work-queue engine
	Virtio,      // hardware virtio queues and the descriptor tunnel
	Classifier,  // receive steering and the wire
	Accelerator, // the accelerator's doorbell-triggered handlers
};

constexpr uint32_t kNoSlot = 0xffffffff;

// Something an engine thread serves: a queue with a doorbell slot.
struct EngineQueue {
	virtual ~EngineQueue() = default;
	EngineThread *engine = nullptr; // set while the queue is attached
	uint32_t slot = kNoSlot;
	// Its users ring doorbells by plain stores: polled, not only kicked.
	std::atomic<bool> watched{false};
	// The object is gone: nothing more is done for it.
	std::atomic<bool> dead{false};
	// Rings this queue's doorbell from inside the card (a state change, a
	// peer that waits for it).
	void notify();
	// The share of a thread's work the queue may bring, for spreading the
	// queues over a kind's threads: 1 unless the kind says more.
	virtual uint64_t weight() const { return 1; }
	uint64_t attached_weight = 0; // its weight on the thread it is attached to
};

// What serving one queue found.
struct PassResult {
	bool work = false; // something happened: serve it again at once
	bool poll = false; // waits on something no doorbell announces: serve it at the poll interval
	std::optional<std::chrono::steady_clock::time_point> deadline; // a wait ends then
};

// A kind's work on one of its queues (called on the engine's thread).
class EngineUnit {
public:
	virtual ~EngineUnit() = default;
	virtual void serve(EngineQueue &q, PassResult &r) = 0;
};

class EngineThread {
public:
	// `spin`: how long the thread keeps looking at its doorbells once out of
	// work before it sleeps.
	EngineThread(EngineKind kind, unsigned index, EngineUnit &unit,
		     std::chrono::nanoseconds spin = std::chrono::microseconds(50));
	~EngineThread();
	EngineThread(const EngineThread &) = delete;
	EngineThread &operator=(const EngineThread &) = delete;

	// 0 or -errno (the doorbell area or the eventfds could not be made).
	int start();

	// Attaches a queue: gives it a slot. False when the slots are used up.
	bool attach(const std::shared_ptr<EngineQueue> &q);
	void detach(EngineQueue &q);
	// The queue's users ring its doorbells by plain stores: look at it at
	// every poll from now on.
	void watch(EngineQueue &q);
	// Rings a slot from inside the daemon.
	void ring(uint32_t slot);

	EngineKind kind() const { return kind_; }
	unsigned index() const { return index_; }
	size_t queue_count();
	// The weights of the queues attached.
	uint64_t load();
	int kick_fd() const { return kick_fd_; }
	int area_fd() const { return area_fd_; }
	// Passes made and times the thread went to sleep (tests look at progress).
	uint64_t passes() const { return passes_.load(std::memory_order_relaxed); }
	uint64_t sleeps() const { return sleeps_.load(std::memory_order_relaxed); }

private:
	void run();
	bool take_pending(std::vector<uint32_t> &slots);
	bool any_pending() const;
	std::shared_ptr<EngineQueue> queue_at(uint32_t slot);

	EngineKind kind_;
	unsigned index_;
	std::chrono::nanoseconds spin_;
	EngineUnit &unit_;
	int kick_fd_ = -1, stop_fd_ = -1, area_fd_ = -1;
	DoorbellArea *area_ = nullptr;
	std::mutex slots_mu_; // the slot table (leaf lock)
	std::vector<std::shared_ptr<EngineQueue>> slots_;
	std::vector<uint32_t> free_slots_;
	uint64_t load_ = 0; // the attached queues' weights
	std::vector<uint32_t> watched_;
	std::atomic<uint32_t> slot_limit_{0}; // slots below this may be pending
	std::atomic<uint64_t> passes_{0}, sleeps_{0};
	std::thread thread_;
};

// A kind's threads. A new queue goes to the thread with the least load (the
// weights of its queues), and stays there.
class EnginePool {
public:
	EnginePool(EngineKind kind, unsigned threads, EngineUnit &unit);
	~EnginePool();
	int start();
	EngineThread &least_loaded();
	const std::vector<std::unique_ptr<EngineThread>> &threads() const { return threads_; }

private:
	std::vector<std::unique_ptr<EngineThread>> threads_;
};

// The RC transport's engine threads.
class RcEngines : public EngineUnit {
public:
	RcEngines(Card &card, unsigned threads);
	~RcEngines() override;
	int start() { return pool_.start(); }
	EngineThread &least_loaded() { return pool_.least_loaded(); }
	const std::vector<std::unique_ptr<EngineThread>> &threads() const { return pool_.threads(); }
	void serve(EngineQueue &q, PassResult &r) override;

private:
	Card &card_;
	EnginePool pool_; // last: its threads stop before the rest goes
};

// The virtio queues' engine threads: each serves the ports (model/virtq.h)
// placed on it, every queue of a port in turn.
class VirtioEngines : public EngineUnit {
public:
	VirtioEngines(Card &card, unsigned threads);
	~VirtioEngines() override;
	int start() { return pool_.start(); }
	EngineThread &least_loaded() { return pool_.least_loaded(); }
	const std::vector<std::unique_ptr<EngineThread>> &threads() const { return pool_.threads(); }
	void serve(EngineQueue &q, PassResult &r) override;

private:
	Card &card_;
	EnginePool pool_; // last: its threads stop before the rest goes
};

// The direct-access work-queue engine: the queues whose users ring their
// doorbells by plain stores into their own memory (QPs and CQs whose direct
// view was taken, those made by firmware command over user memory). Its
// threads look at each adopted queue's doorbell record (send and receive
// counters) and arm register and run the queue when one moved, with no call
// from the user: spinning while work keeps coming, then backing off
// (2 µs doubling to 1 ms). The WQEs are executed by `executor` (the
// transport's serving of one queue) on this engine's thread, so that the
// RC threads never poll these queues. engines/wq.cc.
//
// The queues are sharded over the engine's threads as the RC engine's are: a
// new queue goes to the thread whose queues weigh least, and a queue and its
// peer may be served by two threads at once (they lock each other).
class WqEngine {
public:
	WqEngine(Card &card, EngineUnit &executor, unsigned threads);
	~WqEngine();
	WqEngine(const WqEngine &) = delete;
	WqEngine &operator=(const WqEngine &) = delete;
	int start();
	// From now on the queue's doorbells are noticed here (idempotent; the
	// queue's `watched` flag says it was adopted).
	void adopt(const std::shared_ptr<EngineQueue> &q);
	size_t queue_count();
	// The queues each thread serves (tests look at the spread).
	std::vector<size_t> queues_per_thread();
	// Queues run because a doorbell moved (tests look at progress).
	uint64_t runs() const { return runs_.load(std::memory_order_relaxed); }

private:
	struct Entry;
	struct Worker;
	void run(Worker &w);

	Card &card_;
	EngineUnit &executor_;
	std::vector<std::unique_ptr<Worker>> workers_;
	std::atomic<uint64_t> runs_{0};
};

// A completion as the engine reports it.
struct CqeInfo {
	uint8_t opcode = wqe::kCqeReq;  // wqe::CqeOpcode
	uint8_t wqe_opcode = 0;         // requester CQEs: the WQE's opcode
	uint8_t syndrome = 0, vendor_syndrome = 0;
	uint8_t flags = 0;              // wqe::CqeFlag
	uint32_t qpn = 0;
	uint16_t wqe_counter = 0;
	uint32_t byte_count = 0;
	uint32_t imm = 0;               // as it travelled (big-endian bytes in host order)
	const uint8_t *inline_data = nullptr; // up to 32 bytes of read data
	uint32_t inline_len = 0;
	// Receive completions of a network RQ (without inline data): the
	// steering hash (byte 12) and its type (16), the checksum verdict
	// (28, bit 2: L4 good) and the L4 header type (29, bits 4-6).
	uint32_t rx_hash = 0;
	uint8_t rx_hash_type = 0, csum_ok = 0, l4_hdr_type = 0;
};

// Writes one CQE into the CQ's next slot and raises the completion event
// when the CQ is armed for it. False when the CQE was lost (the CQ overran).
// Takes Cq::mu.
bool cq_push(Card &card, Cq &cq, const CqeInfo &info);
// An arm request (the arm word of the CQ's arm doorbell). Cq::mu held.
void cq_arm(Card &card, Cq &cq, uint32_t arm_word);
// Takes an arm request written to an arm doorbell register, if any, for the
// CQ it names.
void take_arm(Card &card, volatile uint8_t *reg);

// The RC transport of one QP: runs its send queue (RTS) or flushes both
// queues (ERR). `peer` is the QP it is connected to when that is known and
// locked (Qp::mu of both held), else null. Sets `result.work` when it did
// something.
void qp_progress(Card &card, Qp &qp, Qp *peer, PassResult &result);
// A message of the card itself on QP `from_qpn` (a descriptor-tunnel queue's
// firmware-side QP) into its peer's next receive: 0, -ENOENT (no such QP),
// -ENOTCONN (not connected both ways), -EAGAIN (no receive posted), -EIO (the
// receive failed: the peer went to ERR).
int rc_tunnel_send(Card &card, uint32_t from_qpn, const void *data, size_t len);

} // namespace qorsim
