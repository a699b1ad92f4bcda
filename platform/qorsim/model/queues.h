// CQs and QPs of the card: their rings and doorbell records as the card sees
// them, the QP state machine's state and what the engine keeps of its progress.
// The objects themselves belong to their firmware objects (Object::state);
// `Queues` indexes them by number for the engines. The index has a lock of
// its own (a leaf lock); each CQ and QP has its own mutex, which the engine
// serving it holds and which firmware and kernel paths take (after Card::mu)
// while they change the queue.
#pragma once

#include <sys/types.h>

#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <shared_mutex>
#include <vector>

#include "engines/engine.h"
#include "model/memory.h"

namespace qorsim {

class Card;
class Memory;
struct SharedMap;
struct Session;
struct Virtq;

// QP states, numbered as verbs number them.
enum class QpState : uint8_t { Reset = 0, Init = 1, Rtr = 2, Rts = 3, Sqd = 4, Sqe = 5, Err = 6 };

const char *qp_state_name(QpState s);

// Limits of the model.
constexpr uint32_t kMaxCqe = 1u << 16;          // CQ entries
constexpr uint32_t kMaxSendBbs = 1u << 15;      // send ring building blocks
constexpr uint32_t kMaxRecvWqes = 1u << 15;     // receive ring entries
constexpr uint32_t kMaxSge = 32;                // scatter entries of a verbs WQE
constexpr uint32_t kMaxInlineData = 1024;       // inline bytes of a verbs WQE
constexpr size_t kMaxCqsPerSession = 1024;
constexpr size_t kMaxQpsPerSession = 1024;
constexpr uint32_t kLogMaxMsg = 30;             // largest message: 1 GiB
constexpr uint32_t kNumCompVectors = 8;

// Memory that holds a ring: a mapping the card made and shares with the
// process (verbs and direct-verbs objects), or a user-memory block (objects
// made by firmware command).
class RingMem {
public:
	RingMem() = default;
	~RingMem();
	RingMem(const RingMem &) = delete;
	RingMem &operator=(const RingMem &) = delete;

	// A fresh zeroed shared mapping of `bytes` (page multiple), its memfd
	// sealed against shrinking and growing: 0 or -errno.
	int create(size_t bytes);
	// A ring in user memory block `umem_id` from `offset` on. A block backed
	// by a memfd the daemon maps (`map`, the block at `map_off` there) is
	// reached in place; the block stays registered while the ring uses it.
	void use_umem(uint32_t umem_id, uint64_t offset, size_t bytes, std::shared_ptr<SharedMap> map = nullptr,
		      uint64_t map_off = 0, bool writable = true);

	bool mapped() const { return map_ != nullptr; }
	uint8_t *map() const { return map_; }
	size_t size() const { return size_; }
	int memfd() const { return memfd_; }

	// Copies at `off` (inside the ring): 0, -ERANGE or the user-memory error.
	int read(Memory &mem, uint64_t off, void *buf, size_t len) const;
	int write(Memory &mem, uint64_t off, const void *buf, size_t len);
	// One aligned 32-bit word as a single access (a doorbell record word).
	int load32(Memory &mem, uint64_t off, uint32_t &v) const;
	int store32(Memory &mem, uint64_t off, uint32_t v);
	// One byte as a single release store (a CQE's owner byte, after the rest).
	int store8(Memory &mem, uint64_t off, uint8_t v);

private:
	uint8_t *map_ = nullptr;
	size_t size_ = 0;
	int memfd_ = -1;
	uint32_t umem_id_ = 0;
	uint64_t umem_off_ = 0;
	// A user-memory block the daemon maps: the ring's first byte there.
	std::shared_ptr<SharedMap> umem_map_;
	uint8_t *umem_at_ = nullptr;
	bool umem_writable_ = true; // registered with local write
};

struct Cq : EngineQueue {
	std::mutex mu;             // CQEs, arming
	uint32_t cqn = 0;
	Session *owner = nullptr;
	uint16_t vhca_id = 0;      // the device (function) the CQ is on
	uint32_t cqe_cnt = 0;      // a power of two
	uint32_t cqe_size = 64;    // 64 or 128
	bool ignore_overrun = false;
	bool verbs = true;         // made by the kernel for verbs (else by CREATE_CQ)
	RingMem ring;
	uint64_t ring_off = 0;     // entries in `ring`
	uint64_t dbr_off = 0;      // doorbell record in `ring`
	uint32_t umem_id = 0, uar_page = 0; // CREATE_CQ: the user memory and doorbell page it uses
	volatile uint8_t *arm_reg = nullptr; // the 64-bit arm doorbell register
	std::shared_ptr<SharedMap> arm_page; // the doorbell page holding it, when not the ring's
	uint32_t pi = 0;           // CQEs written
	uint32_t sol_pi = 0;       // `pi` just after the last solicited or error CQE
	bool armed = false, arm_solicited = false;
	bool overrun = false;      // lost a CQE: in error
	int channel_fd = -1;       // completion events go here (owned), -1: none
	uint32_t users = 0;        // QPs that complete into this CQ
	uint64_t events = 0;
	// Called under `mu` after each CQE the card writes: the accelerator's
	// CQs bound to a handler's thread or an emulated EQ (accel/accel.cc).
	std::function<void()> on_entry;

	~Cq() override;
};

struct Qp : EngineQueue {
	std::mutex mu;                       // everything below but the numbers
	uint32_t qpn = 0;
	Session *owner = nullptr;
	uint16_t vhca_id = 0;
	uint32_t pdn = 0;
	QpState state = QpState::Reset;
	uint32_t send_cqn = 0, recv_cqn = 0; // 0: none
	// The CQs themselves, taken when the QP is indexed (a CQ a QP uses
	// cannot be destroyed; at a session's end one may be `dead` first).
	std::shared_ptr<Cq> send_cq, recv_cq;
	// The keys' windows this QP's passes resolved (and the peer's, while
	// both are locked for a pass of this QP).
	TranslationCache tcache;
	bool verbs = true;                   // made by the kernel for verbs (else by CREATE_QP)
	uint32_t umem_id = 0, uar_page = 0;  // CREATE_QP: the user memory and doorbell page it uses
	uint32_t user_index = 0;
	// Rings: the receive ring, the send ring (64-byte building blocks) and
	// the doorbell record, all in `ring`.
	RingMem ring;
	uint64_t rq_off = 0, sq_off = 0, dbr_off = 0, uar_off = 0;
	uint32_t rq_wqe_cnt = 0, rq_stride = 16; // entries (a power of two or 0), bytes per entry
	uint32_t sq_wqe_cnt = 0;                 // building blocks (a power of two or 0)
	// A QP brings work in proportion to what its send ring holds: of the two
	// QPs of a loopback pair, the one with the deep ring is the busy one.
	uint64_t weight() const override { return 1 + uint64_t(sq_wqe_cnt); }
	// Short RDMA reads (up to 32 bytes) complete with their data inside the CQE.
	bool read_data_in_cqe = false;
	// Connection and transport parameters (state changes set them).
	uint32_t remote_qpn = 0;
	uint8_t mtu = 0, log_msg_max = kLogMaxMsg;
	bool rre = false, rwe = false, rae = false;
	bool force_loopback = false, mmo = false;
	uint8_t port = 0;
	uint8_t retry_count = 7, rnr_retry = 7, min_rnr_nak = 0, ack_timeout = 0;
	uint8_t log_rra_max = 0, log_sra_max = 0;
	uint32_t next_send_psn = 0, next_rcv_psn = 0;
	// Engine progress: send building blocks and receive entries taken so far
	// (the low 16 bits meet the doorbell record's counters).
	uint32_t sq_ci = 0, rq_ci = 0;
	// The head WQE waits for the peer (no receive posted, or the peer is not
	// connected yet) until `wait_until`; no deadline when `wait_forever`.
	bool waiting = false, wait_forever = false;
	std::chrono::steady_clock::time_point wait_until{};
	// `waiting` for the engine serving the peer: it rings this QP's doorbell
	// when it took receives or changed state.
	std::atomic<bool> waits_for_peer{false};
	// A descriptor-tunnel virtio queue took this QP over: the messages its
	// peer sends go to the queue rather than to the receive ring.
	std::shared_ptr<Virtq> tunnel;
};

// The card's CQs and QPs by number, and the engine threads that run them.
class Queues {
public:
	Queues();
	~Queues();
	Queues(const Queues &) = delete;
	Queues &operator=(const Queues &) = delete;

	// Lookups for callers that hold Card::mu (which every add and remove
	// holds too): the queue stays while they hold it.
	Cq *find_cq(uint32_t cqn);
	Qp *find_qp(uint32_t qpn);
	// Lookups for the engines: the queue stays while the reference does.
	std::shared_ptr<Cq> cq_ref(uint32_t cqn);
	std::shared_ptr<Qp> qp_ref(uint32_t qpn);
	size_t cq_count(const Session &s) const;
	size_t qp_count(const Session &s) const;
	// The session's CQs and QPs (made by CREATE_CQ and CREATE_QP) built on user memory `umem_id`.
	size_t cq_count_on_umem(const Session &s, uint32_t umem_id) const;
	size_t qp_count_on_umem(const Session &s, uint32_t umem_id) const;
	std::vector<std::shared_ptr<Qp>> qps_on_umem(const Session &s, uint32_t umem_id) const;
	// Indexes a queue and attaches it to its engine thread (Card::mu held).
	// False when the engine has no slot left.
	bool add_cq(const std::shared_ptr<Cq> &cq);
	bool add_qp(const std::shared_ptr<Qp> &qp);
	void remove_cq(Cq &cq);
	void remove_qp(Qp &qp);
	std::vector<std::shared_ptr<Cq>> all_cqs() const;

	// Number of RC and work-queue engine threads; set before the first queue is made.
	void set_rc_threads(unsigned n) { rc_threads_ = n ? n : 1; }
	void set_wq_threads(unsigned n) { wq_threads_ = n ? n : 1; }
	// Starts the engines on their first use: 0 or -errno.
	int start_engine(Card &card);
	// Stops them: before the card's objects go.
	void stop_engine();
	RcEngines *rc() { return rc_.get(); }
	WqEngine *wq() { return wq_.get(); }

private:
	mutable std::shared_mutex mu_;
	std::map<uint32_t, std::shared_ptr<Cq>> cqs_;
	std::map<uint32_t, std::shared_ptr<Qp>> qps_;
	unsigned rc_threads_ = 1, wq_threads_ = 1;
	std::unique_ptr<RcEngines> rc_;
	std::unique_ptr<WqEngine> wq_; // runs the queues that rc_ would otherwise poll
};

// Changes a QP's state with what goes with it: leaving for RESET forgets the
// rings' contents, ERR flushes (the engine does it), every change shows in
// the doorbell record's state word and rings the QP's engine. Qp::mu held.
void qp_set_state(Card &card, Qp &qp, QpState to);

} // namespace qorsim
