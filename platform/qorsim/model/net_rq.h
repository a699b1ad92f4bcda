// The network receive queues of an SF (CREATE_RQ over an accelerator
// process's memory) as the card's receive engine runs them: the cyclic ring
// of WQEs and the doorbell record in user memory, the CQ its completions go
// to and the queue's state (MODIFY_RQ). The registry has a lock of its own
// (a leaf); each queue's engine state is under the queue's own lock, taken
// by the frame that lands on it (engines/net_rq.cc).
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>

#include "model/net_queues.h"
#include "model/queues.h"

namespace qorsim {

class Card;

struct NetRq {
	uint32_t rqn = 0;
	uint16_t vhca_id = 0;    // the function the RQ is on
	uint32_t cqn = 0;
	RingMem ring;            // the user memory the WQEs are in
	uint64_t ring_off = 0;   // the first WQE there
	uint32_t log_stride = 0; // log2 of a WQE's bytes (16-byte data segments)
	uint32_t log_depth = 0;  // log2 of the ring's WQEs
	RingMem dbr;             // the user memory the doorbell record is in
	uint64_t dbr_off = 0;    // the record there: big-endian WQEs posted (low 16 bits)

	std::mutex mu;           // the engine's state below
	uint8_t state = 0;       // 0 RST, 1 RDY, 3 ERR: only a ready RQ takes frames
	uint16_t wqe_counter = 0; // WQEs consumed
	uint64_t out_of_buffer = 0; // frames dropped for want of a posted WQE
};

using NetRqs = NetQueues<NetRq>;

// A frame steered to the RQ: it fills the next posted WQE's data segments
// and a 64-byte CQE names it (byte count, WQE counter, checksum verdict,
// the hash of the TIR that steered it). No posted WQE: the frame is dropped
// and counted; an RQ not ready takes nothing. True when the frame was
// placed.
bool net_rq_receive(Card &card, NetRq &rq, const uint8_t *frame, size_t len, uint32_t hash, uint8_t hash_type);

} // namespace qorsim
