// The network send queues of an SF (CREATE_SQ over an accelerator process's
// memory) as the card's send engine runs them: the ring of 64-byte building
// blocks in user memory, the CQ its completions go to and the wire of the
// SF's device. The registry has a lock of its own (a leaf); each queue's
// engine state is under the queue's own lock, taken by the doorbell that
// runs it (engines/net_sq.cc).
#pragma once

#include <cstdint>
#include <memory>
#include <mutex>

#include "model/net_queues.h"

namespace qorsim {

class Card;
class WirePort;

struct NetSq {
	uint32_t sqn = 0;
	uint16_t vhca_id = 0;     // the function the SQ is on
	uint32_t cqn = 0;
	uint32_t umem_id = 0;
	uint64_t ring_off = 0;    // the ring in the user memory
	uint32_t log_bbs = 0;     // log2 of the ring's building blocks
	std::shared_ptr<WirePort> wire;

	std::mutex mu;            // the engine's state below
	uint16_t ci = 0;          // building blocks executed
	bool error = false;       // a WQE failed: nothing more is executed
};

using NetSqs = NetQueues<NetSq>;

// The SQ's producer counter moved to `pi` (the low 16 bits of building
// blocks posted): the WQEs up to it run now. 0, or -EINVAL for a counter
// more than a ring ahead (nothing runs).
int net_sq_doorbell(Card &card, NetSq &sq, uint32_t pi);

} // namespace qorsim
