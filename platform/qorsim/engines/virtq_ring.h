// Ring and buffer bytes of a hardware virtio queue as its engine reaches
// them: in place through the queue's cached window when it can be, else
// through its key as the card's DMA. Shared by the descriptor-tunnel and the
// Ethernet-frame engines. q.mu held for all of them.
#pragma once

#include <cstdint>

#include "model/card.h"
#include "model/virtq.h"

namespace qorsim {

inline int ring_read(Card &card, Virtq &q, uint64_t addr, void *buf, size_t len)
{
	if (const uint8_t *p = q.tcache.direct(card.memory, q.dev_vhca, q.mkey, addr, len, DmaOp::LocalRead, q.pdn)) {
		shared_copy(buf, p, len);
		return 0;
	}
	return card.memory.dma_read(q.dev_vhca, q.mkey, addr, buf, len, DmaOp::LocalRead, q.pdn);
}

inline int ring_write(Card &card, Virtq &q, uint64_t addr, const void *buf, size_t len)
{
	if (uint8_t *p = q.tcache.direct(card.memory, q.dev_vhca, q.mkey, addr, len, DmaOp::LocalWrite, q.pdn)) {
		shared_copy(p, buf, len);
		return 0;
	}
	return card.memory.dma_write(q.dev_vhca, q.mkey, addr, buf, len, DmaOp::LocalWrite, q.pdn);
}

// A 16-bit ring field (an index or flags the other side publishes): one
// access in place when it can be, ordered after what it publishes (load) or
// before it (store).
inline int ring_load16(Card &card, Virtq &q, uint64_t addr, uint16_t &v)
{
	const uint8_t *p = q.tcache.direct(card.memory, q.dev_vhca, q.mkey, addr, 2, DmaOp::LocalRead, q.pdn);
	if (p && !(uintptr_t(p) & 1)) {
		v = __atomic_load_n(reinterpret_cast<const uint16_t *>(p), __ATOMIC_ACQUIRE);
		return 0;
	}
	return ring_read(card, q, addr, &v, 2);
}

inline int ring_store16(Card &card, Virtq &q, uint64_t addr, uint16_t v)
{
	uint8_t *p = q.tcache.direct(card.memory, q.dev_vhca, q.mkey, addr, 2, DmaOp::LocalWrite, q.pdn);
	if (p && !(uintptr_t(p) & 1)) {
		__atomic_store_n(reinterpret_cast<uint16_t *>(p), v, __ATOMIC_RELEASE);
		return 0;
	}
	return ring_write(card, q, addr, &v, 2);
}

inline void virtq_to_error(Virtq &q, uint8_t type)
{
	q.state = kVirtqErr;
	q.error_type = type;
}

} // namespace qorsim
