// Hardware virtio queues of the card (general object 0xd) as the engines see
// them: ring addresses, hardware indexes, state and the counters they count
// into. The firmware object holds a reference; the descriptor-tunnel engine
// (engines/virtq_tunnel.cc) and the firmware-side QP it owns hold others.
//
// Locks: `kick_mu` serialises the reading of the available ring (taken
// before any QP lock); `mu` guards everything else and is taken after a
// QP's lock, never before one.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <set>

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
	std::atomic<bool> dead{false};
};

// The descriptor-tunnel engine (engines/virtq_tunnel.cc).
// A host kick of queue `index` of function `fn_vhca`: every ready
// descriptor-tunnel queue of it reads its available ring. 0, or -ENOENT when
// the function has no such queue.
int virtq_kick(Card &card, uint16_t fn_vhca, uint16_t index);
// The same for one queue whose object the caller holds.
void virtq_serve(Card &card, const std::shared_ptr<Virtq> &q);
// A message the endpoint sent to the queue's firmware-side QP: a completion
// {id le32, len le32}. Called by the RC engine with the QP's lock held.
void virtq_tunnel_completion(Card &card, Virtq &q, const uint8_t *msg, size_t len);

} // namespace qorsim
