// The transmit scheduler's doorbell hash, host side (xka_tx_sched_hash.h).
#include "xka_tx_sched_hash.h"

#include <cerrno>

zarnik_xka_tx_sched_hash::zarnik_xka_tx_sched_hash() : slots_(new zarnik_xka_tx_sched_hash_entry[kSlots]) {}

void zarnik_xka_tx_sched_hash::dev_table_set(uint64_t daddr)
{
	std::lock_guard<std::mutex> lk(lock_);
	dev_table_ = daddr;
}

int zarnik_xka_tx_sched_hash::add(uint32_t emu_db_to_cq_id, zarnik_xka_tx_sched_hash_entry **entry, uint64_t *daddr)
{
	std::lock_guard<std::mutex> lk(lock_);
	*entry = nullptr;
	// Integer division makes neighbouring ids share a starting slot: 6 and 7 both begin at slot 3,
	// and the second one added moves on to slot 4 if that is free.
	uint32_t slot = (emu_db_to_cq_id / 2) % kSlots;
	for (uint32_t n = 0; n < kSlots; n++, slot = slot + 1 == kSlots ? 0 : slot + 1) {
		zarnik_xka_tx_sched_hash_entry &e = slots_[slot];
		if (e.used)
			continue;
		// The device address is fixed at this moment from dev_table_, so dev_table_set must come
		// before the first add; a later change does not move entries already handed out.
		e.daddr = dev_table_ + uint64_t(slot) * sizeof(zarnik_xka_sched_dev_hash_entry);
		e.emu_db_to_cq_id = emu_db_to_cq_id;
		e.used = 1;
		*entry = &e;
		*daddr = e.daddr;
		return 0;
	}
	return -ENOSPC;
}

// `*entry` is read under the lock, so of two removers sharing one pointer the second finds null
// and gets false. Clearing a slot needs no shifting of its neighbours, because entries are reached
// by pointer and not by probing again.
bool zarnik_xka_tx_sched_hash::remove(zarnik_xka_tx_sched_hash_entry **entry, uint64_t *daddr)
{
	std::lock_guard<std::mutex> lk(lock_);
	zarnik_xka_tx_sched_hash_entry *e = *entry;
	if (!e)
		return false;
	*daddr = e->daddr;
	*e = {};
	*entry = nullptr;
	return true;
}

uint32_t zarnik_xka_tx_sched_hash::slot_of(const zarnik_xka_tx_sched_hash_entry *entry) const
{
	// Pointer difference within the array, so `entry` must come from this table and not be null.
	return uint32_t(entry - slots_.get());
}

bool zarnik_xka_tx_sched_hash::used(uint32_t i)
{
	std::lock_guard<std::mutex> lk(lock_);
	// The range test comes first, so an index past the end reads as not taken.
	return i < kSlots && slots_[i].used;
}
