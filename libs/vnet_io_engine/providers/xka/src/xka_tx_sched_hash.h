// The transmit scheduler's doorbell hash, host side: one slot per transmit
// queue, found from the queue's doorbell-to-CQ id by linear probing over
// ZARNIK_XKA_SCHED_HASH_SLOTS slots. Each host slot knows the address of
// its twin in the device table; the caller writes the device slot after
// the table's lock is dropped. More slots than queue contexts exist, so a
// free slot is always found.
#pragma once

#include <cstdint>
#include <memory>
#include <mutex>

#include "zarnik_xka/zarnik_xka_layout.h"

struct zarnik_xka_tx_sched_hash_entry {
	uint64_t daddr = 0; // the device slot
	uint32_t emu_db_to_cq_id = 0;
	uint16_t used = 0;
};

class zarnik_xka_tx_sched_hash {
public:
	static constexpr uint32_t kSlots = ZARNIK_XKA_SCHED_HASH_SLOTS;

	zarnik_xka_tx_sched_hash();

	// The device table's address (the scheduler's handler context).
	void dev_table_set(uint64_t daddr);
	// Takes the first free slot from (id / 2) mod kSlots upward, wrapping
	// to 0, and points `*entry` at it under the lock; `*daddr` gets the
	// device slot's address. 0, or -28 with `*entry` null when every slot
	// is taken.
	int add(uint32_t emu_db_to_cq_id, zarnik_xka_tx_sched_hash_entry **entry, uint64_t *daddr);
	// Frees `*entry` and nulls it under the lock: true with the device
	// slot's address to clear in `*daddr`, false when there was none.
	bool remove(zarnik_xka_tx_sched_hash_entry **entry, uint64_t *daddr);
	// The slot index of `entry`, for inspection.
	uint32_t slot_of(const zarnik_xka_tx_sched_hash_entry *entry) const;
	// Whether slot `i` is taken, read under the lock.
	bool used(uint32_t i);

private:
	std::mutex lock_;
	std::unique_ptr<zarnik_xka_tx_sched_hash_entry[]> slots_;
	uint64_t dev_table_ = 0;
};
