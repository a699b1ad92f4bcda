// Engine doorbells: how a process tells one of the card's engine threads that
// a queue has work, without a system call while the engine is awake.
//
// Every engine thread has one doorbell area, a memfd that the daemon and the
// processes whose queues the engine runs all map. Each queue has a slot on
// its engine. To ring it, a process first publishes the work (the doorbell
// record, a ring entry), then sets the slot's bit in `pending` and reads
// `sleeping`, both sequentially consistent; only when `sleeping` is set does
// it write to the engine's eventfd. The engine, before it sleeps, sets
// `sleeping` and then looks at `pending` once more (again sequentially
// consistent); it sleeps only when nothing is pending. One of the two always
// sees the other's store, so no doorbell is lost.
#pragma once

#include <unistd.h>

#include <cstddef>
#include <cstdint>

namespace qorsim {

constexpr size_t kDoorbellAreaBytes = 64 * 1024;
constexpr size_t kDoorbellHeaderBytes = 64;
constexpr uint32_t kDoorbellSlots = uint32_t((kDoorbellAreaBytes - kDoorbellHeaderBytes) * 8);

struct DoorbellArea {
	uint32_t sleeping; // the engine is going to sleep: kick its eventfd
	uint32_t reserved[15];
	uint64_t pending[kDoorbellSlots / 64]; // one bit per queue slot
};
static_assert(sizeof(DoorbellArea) == kDoorbellAreaBytes);

// Rings slot `slot` of an engine: the caller published the work first.
// Returns true when the engine was asleep (and has been kicked).
inline bool ring_engine(DoorbellArea *area, uint32_t slot, int kick_fd)
{
	if (!area || slot >= kDoorbellSlots)
		return false;
	__atomic_fetch_or(&area->pending[slot / 64], uint64_t(1) << (slot % 64), __ATOMIC_SEQ_CST);
	if (!__atomic_load_n(&area->sleeping, __ATOMIC_SEQ_CST))
		return false;
	const uint64_t one = 1;
	(void)!write(kick_fd, &one, sizeof(one));
	return true;
}

} // namespace qorsim
