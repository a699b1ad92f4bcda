// The transmit scheduler's doorbell hash: slots from the doorbell-to-CQ id,
// collisions taking the next free slot, the wrap past the last slot,
// removal, and adds and removes from several threads.
#include <gtest/gtest.h>

#include <cerrno>
#include <set>
#include <thread>
#include <vector>

#include "xka_tx_sched_hash.h"

namespace {

using Entry = zarnik_xka_tx_sched_hash_entry;
constexpr uint32_t kSlots = zarnik_xka_tx_sched_hash::kSlots;
constexpr uint64_t kTable = 0x7000000;

class TxSchedHashTest : public testing::Test {
protected:
	void SetUp() override { hash_.dev_table_set(kTable); }

	// Adds `id`: its slot, or -1.
	int64_t add(uint32_t id, Entry **e)
	{
		uint64_t daddr = 0;
		if (hash_.add(id, e, &daddr))
			return -1;
		const uint32_t slot = hash_.slot_of(*e);
		EXPECT_EQ(daddr, kTable + slot * 8ull);
		EXPECT_EQ((*e)->emu_db_to_cq_id, id);
		EXPECT_EQ((*e)->used, 1);
		return slot;
	}

	zarnik_xka_tx_sched_hash hash_;
};

TEST_F(TxSchedHashTest, SlotsFromHalfTheIdCollideUpwardAndWrap)
{
	EXPECT_EQ(kSlots, 10243u);
	struct Case {
		uint32_t id;
		int64_t slot;
	} cases[] = {
		{10, 5},
		{11, 6},                 // 11 / 2 = 5 is taken
		{2 * kSlots + 10, 7},    // the same slot modulo 10243
		{2 * 10242, 10242},      // the last slot
		{2 * 10242 + 1, 0},      // wraps to the first
		{0, 1},
		{4294967295u, 4294967295u / 2 % kSlots},
	};
	std::vector<Entry *> entries;
	for (const Case &c : cases) {
		SCOPED_TRACE(c.id);
		Entry *e = nullptr;
		EXPECT_EQ(add(c.id, &e), c.slot);
		entries.push_back(e);
	}
	// Removal frees the slot and the queue's pointer; the device slot's
	// address comes back for clearing.
	uint64_t daddr = 0;
	EXPECT_TRUE(hash_.remove(&entries[1], &daddr));
	EXPECT_EQ(entries[1], nullptr);
	EXPECT_EQ(daddr, kTable + 6 * 8);
	EXPECT_FALSE(hash_.used(6));
	EXPECT_FALSE(hash_.remove(&entries[1], &daddr));
	Entry *again = nullptr;
	EXPECT_EQ(add(13, &again), 6); // 13 / 2 = 6, free again
	EXPECT_TRUE(hash_.used(5));
}

TEST_F(TxSchedHashTest, EverySlotTakenRefusesTheNext)
{
	std::vector<Entry *> entries(kSlots);
	std::set<uint32_t> slots;
	for (uint32_t i = 0; i < kSlots; i++) {
		ASSERT_GE(add(7, &entries[i]), 0) << i;
		slots.insert(hash_.slot_of(entries[i]));
	}
	EXPECT_EQ(slots.size(), kSlots);
	Entry *e = reinterpret_cast<Entry *>(1);
	uint64_t daddr = 0;
	EXPECT_EQ(hash_.add(7, &e, &daddr), -ENOSPC);
	EXPECT_EQ(e, nullptr);
	ASSERT_TRUE(hash_.remove(&entries[100], &daddr));
	EXPECT_EQ(add(7, &e), int64_t(daddr - kTable) / 8);
}

TEST_F(TxSchedHashTest, ThreadsAddingAndRemovingNeverShareASlot)
{
	constexpr int kThreads = 4, kQueues = 64, kRounds = 200;
	std::vector<std::vector<Entry *>> held(kThreads, std::vector<Entry *>(kQueues));
	std::vector<std::thread> threads;
	for (int t = 0; t < kThreads; t++)
		threads.emplace_back([&, t] {
			uint64_t daddr = 0;
			for (int r = 0; r < kRounds; r++)
				for (int q = 0; q < kQueues; q++) {
					Entry *&e = held[t][q];
					if (e)
						hash_.remove(&e, &daddr);
					else
						hash_.add(uint32_t(q * 2), &e, &daddr); // every thread's ids collide
				}
			for (Entry *&e : held[t])
				if (!e)
					hash_.add(0, &e, &daddr);
		});
	for (auto &t : threads)
		t.join();
	std::set<const Entry *> distinct;
	for (const auto &v : held)
		for (const Entry *e : v) {
			ASSERT_NE(e, nullptr);
			distinct.insert(e);
		}
	EXPECT_EQ(distinct.size(), size_t(kThreads * kQueues));
	uint32_t used = 0;
	for (uint32_t i = 0; i < kSlots; i++)
		used += hash_.used(i);
	EXPECT_EQ(used, uint32_t(kThreads * kQueues));
}

} // namespace
