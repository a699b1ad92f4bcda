// Hardware virtio queues of the card (general object 0xd) as the engines see
// them: ring addresses, hardware indexes, state and the counters they count
// into. The firmware object holds a reference; the descriptor-tunnel engine
// (engines/virtq_tunnel.cc) and the firmware-side QP it owns hold others.
//
// Each queue index of a function that has queues is a VirtioPort: the
// doorbell its notifications ring, on one thread of the virtio engine
// (EngineKind::Virtio). The host finds where to ring it in the function's
// host page (HostFnPage::notify), so a notification is a store into shared
// memory and an eventfd write only when the thread sleeps; VirtqIndex keeps
// the ports by function and index, with no scan of the card's objects.
//
// Locks: `kick_mu` serialises the reading of the available ring (taken
// before any QP lock); `mu` guards everything else and is taken after a
// QP's lock, never before one. VirtqIndex has a lock of its own, taken under
// Card::mu (queues made and destroyed by firmware command) or alone (host
// notifications), before an engine thread's slot table and Memory's lock; a
// port's `mu` is a leaf.
#pragma once

#include <atomic>
#include <cstdint>
#include <deque>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <vector>

#include "engines/engine.h"
#include "model/memory.h"
#include "model/wire_port.h"

namespace qorsim {

class Card;

struct VirtqCounters {
	std::atomic<uint64_t> received_desc{0}, completed_desc{0};
	std::atomic<uint32_t> error_cqes{0}, bad_desc_errors{0}, exceed_max_chain{0}, invalid_buffer{0};
};

// Firmware state codes.
enum VirtqState : uint8_t { kVirtqInit = 0, kVirtqRdy = 1, kVirtqSuspend = 2, kVirtqErr = 3 };

// Error types a queue reports when the card puts it in error.
enum VirtqError : uint8_t {
	kVirtqErrNone = 0,
	kVirtqErrBadDesc = 1,   // a head or next index outside the ring, a bad packed descriptor
	kVirtqErrRing = 2,      // the rings cannot be read or written through the queue's key
	kVirtqErrAvailIdx = 3,  // the driver made more chains available than the ring holds
	kVirtqErrBuffer = 4,    // a buffer a descriptor names cannot be read or written through the queue's key
};

// What an Ethernet-frame queue moved, beyond its counters object (the host
// reads them: qorsim_host_virtq_stats).
struct VirtqTraffic {
	std::atomic<uint64_t> rx_frames{0};  // frames placed on the receive ring
	std::atomic<uint64_t> rx_dropped{0}; // steered here and not placed: no buffer, queue not ready, too large
	std::atomic<uint64_t> tx_frames{0};  // frames that left on the wire (each segment counts)
	std::atomic<uint64_t> tx_dropped{0}; // transmit chains whose frame could not leave (no TIS, bad offload)
};

struct Virtq {
	std::mutex kick_mu;
	std::mutex mu;
	uint32_t id = 0;
	uint16_t dev_vhca = 0; // the RDMA device whose DMA reaches the rings
	uint16_t fn_vhca = 0;  // the emulated function the queue belongs to
	// Object fields.
	uint8_t type = 0;       // 0 split, 1 packed
	uint8_t event_mode = 0; // 0 none, 1 QP, 2 MSI-X
	uint8_t offload = 0;    // 0 Ethernet frames, 1 descriptor tunnel
	bool full_emulation = false, v1_0 = false;
	bool tso_ipv4 = false, tso_ipv6 = false, tx_csum = false, rx_csum = false, mrg_rxbuf = false;
	uint16_t index = 0, size = 0;
	uint32_t event_qpn_or_msix = 0;
	uint64_t desc = 0, used = 0, avail = 0;
	uint32_t mkey = 0;
	uint16_t max_tunnel_desc = 0;
	uint32_t tisn_or_qpn = 0, pdn = 0, counter_set_id = 0;
	uint16_t vhca_id = 0;
	uint8_t state = kVirtqInit, error_type = kVirtqErrNone;
	uint16_t hw_avail = 0, hw_used = 0;
	uint8_t period_mode = 0;
	uint16_t period = 0, max_count = 0;
	bool dirty_dump = false;
	uint8_t dirty_mode = 0, vhost_log_page = 0;
	uint32_t dirty_mkey = 0, dirty_size = 0;
	uint64_t dirty_addr = 0;
	uint32_t umem_id[3] = {}, umem_size[3] = {};
	// Packed rings: hw_avail and hw_used are the next slot, with bit 15 set
	// while that slot's wrap counter is 0.
	// Descriptor tunnel: heads sent to the endpoint and not completed yet
	// (a packed ring's slot count per buffer id).
	std::set<uint16_t> inflight;
	uint16_t packed_len[1u << 15] = {};
	std::shared_ptr<VirtqCounters> ctrs; // null without a counters object
	// Ethernet-frame queues (engines/virtq_eth.cc). A transmit queue (odd
	// index) sends on the wire of its TIS's device (null: no TIS, frames are
	// dropped). A receive queue (even index) takes the frames steering hands
	// it in `rx_backlog` (under `rx_mu`, a leaf), placed by its engine thread.
	std::shared_ptr<WirePort> wire;
	std::mutex rx_mu;
	std::deque<std::vector<uint8_t>> rx_backlog;
	VirtqTraffic traffic;
	std::atomic<bool> dead{false};
	// The rings' windows through `mkey`, resolved once (under `mu`).
	TranslationCache tcache;
};

// One queue index of a function as its notifications reach the card.
struct VirtioPort : EngineQueue {
	uint16_t fn_vhca = 0, index = 0;
	std::mutex mu; // `queues` (a leaf)
	std::vector<std::shared_ptr<Virtq>> queues;
	std::shared_ptr<HostMemory> host; // the function's host page, with the port's binding
};

class VirtioEngines;

// The virtio queues of the functions by function and queue index, and the
// threads of the virtio engine that serve them (engines/virtio.cc). A new
// index goes to the thread with the least load, as the RC engine places its
// queues; the thread serves it whenever its doorbell rings, spinning a while
// before it sleeps when work keeps coming.
class VirtqIndex {
public:
	explicit VirtqIndex(Card &card);
	~VirtqIndex();
	VirtqIndex(const VirtqIndex &) = delete;
	VirtqIndex &operator=(const VirtqIndex &) = delete;

	// Threads of the engine; set before the first queue is made.
	void set_threads(unsigned n) { threads_ = n ? n : 1; }
	// Serves a new queue from now on: 0, or -errno (the engine could not
	// start, or its thread has no doorbell slot left).
	int add(const std::shared_ptr<Virtq> &q);
	// The queue goes (its object is destroyed).
	void remove(const Virtq &q);
	// A notification of queue `index` of function `fn_vhca` (or of the port
	// of `q`): its queues read their available rings. -ENOENT when no queue
	// serves it.
	int notify(uint16_t fn_vhca, uint16_t index);
	void notify(const Virtq &q) { notify(q.fn_vhca, q.index); }
	// Engine thread `i` as the host rings it (the engine is started if it was
	// not): its doorbell area and eventfd, and the number of threads. -EINVAL
	// past the threads, -errno when the engine cannot start.
	int engine_thread(unsigned i, int &area_fd, int &kick_fd, unsigned &threads);
	// The thread that serves queue `index` of `fn_vhca`, -1 when none does.
	int thread_of(uint16_t fn_vhca, uint16_t index);
	// Stops the threads: before the card's objects go.
	void stop();

private:
	int start_locked();
	Card &card_;
	std::mutex mu_;
	unsigned threads_ = 1;
	std::map<uint32_t, std::shared_ptr<VirtioPort>> ports_; // fn_vhca << 16 | index
	std::unique_ptr<VirtioEngines> engines_;
};

// The descriptor-tunnel engine (engines/virtq_tunnel.cc).
// One turn of a ready descriptor-tunnel queue (on its virtio engine thread):
// reads its available ring and sends the endpoint what it found, up to a
// turn's worth (then `r.work`: come back). A head the endpoint has no
// receive posted for stays available and is tried again at the poll
// interval (`r.poll`), as a card retries.
void virtq_serve(Card &card, Virtq &q, PassResult &r);
// One turn of a ready Ethernet-frame queue (engines/virtq_eth.cc): a
// transmit queue sends the chains made available, a receive queue places the
// frames of its backlog; `r.work` when a turn's worth was done.
void virtq_eth_serve(Card &card, Virtq &q, PassResult &r);
// A frame the classifier steered to receive queue `q` (Card::mu held): kept
// for its engine thread, or dropped and counted when the queue is not ready
// or its backlog is full. True when kept (the caller notifies the queue).
bool virtq_eth_steer(Virtq &q, const uint8_t *frame, size_t len);
// The frames a receive queue keeps for its engine at most.
constexpr size_t kVirtqRxBacklog = 4096;
// A message the endpoint sent to the queue's firmware-side QP: a completion
// {id le32, len le32}. Called by the RC engine with the QP's lock held.
void virtq_tunnel_completion(Card &card, Virtq &q, const uint8_t *msg, size_t len);

} // namespace qorsim
