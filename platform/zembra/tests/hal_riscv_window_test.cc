// The card HAL's windows on a register block of the test's own: a placed
// aperture stays where it was placed while its pointers serve, so that the
// pointer to a buffer's last byte lies where the buffer's first pointer
// says; an address outside it is refused until the window is pointed at a
// key again, instead of moving the aperture under earlier pointers.
#include <gtest/gtest.h>

#include <cstdint>

#define ZEMBRA_HAL_RISCV_FENCE() __atomic_thread_fence(__ATOMIC_SEQ_CST)
#include "zembra_hal_riscv_window.h"

namespace {

constexpr uint32_t kKey = 0x1234, kOtherKey = 0x5678;
constexpr unsigned long kAperture = 0x7000000000ul; // never dereferenced
constexpr uint64_t kBase = 0x10000000;

class HalRiscvWindowTest : public testing::Test {
protected:
	unsigned long regs() { return reinterpret_cast<unsigned long>(regs_); }
	uint32_t key() const { return *reinterpret_cast<const uint32_t *>(&regs_[ZEMBRA_HW_WINDOW_MKEY]); }
	void set_status(uint32_t v) { *reinterpret_cast<uint32_t *>(&regs_[ZEMBRA_HW_WINDOW_STATUS]) = v; }
	uint64_t addr() const { return *reinterpret_cast<const uint64_t *>(&regs_[ZEMBRA_HW_WINDOW_ADDR]); }

	int acquire(uint32_t mkey, uint64_t a, void **p)
	{
		return zembra_hal_riscv_window_acquire(regs(), kAperture, &w_, mkey, a, p);
	}

	alignas(8) uint8_t regs_[ZEMBRA_HW_WINDOW_STRIDE] = {};
	zembra_hal_riscv_window w_{};
};

TEST_F(HalRiscvWindowTest, AddressesInsideThePlacedApertureAreReachedAtTheirOffset)
{
	void *first = nullptr, *last = nullptr;
	ASSERT_EQ(acquire(kKey, kBase, &first), 0);
	EXPECT_EQ(first, reinterpret_cast<void *>(kAperture));
	EXPECT_EQ(key(), kKey);
	EXPECT_EQ(addr(), kBase);
	// A 16-byte buffer's last byte: where the first pointer says.
	ASSERT_EQ(acquire(kKey, kBase + 15, &last), 0);
	EXPECT_EQ(static_cast<uint8_t *>(last), static_cast<uint8_t *>(first) + 15);
	EXPECT_EQ(addr(), kBase) << "the aperture stays under the first pointer";
	void *far = nullptr;
	ASSERT_EQ(acquire(kKey, kBase + ZEMBRA_HW_WINDOW_SPAN - 1, &far), 0);
	EXPECT_EQ(far, reinterpret_cast<void *>(kAperture + ZEMBRA_HW_WINDOW_SPAN - 1));
}

TEST_F(HalRiscvWindowTest, WhatThePlacedApertureCannotServeIsRefusedAndMovesNothing)
{
	void *p = nullptr;
	ASSERT_EQ(acquire(kKey, kBase, &p), 0);
	struct Case {
		const char *what;
		uint32_t mkey;
		uint64_t addr;
		uint32_t status;
	} cases[] = {
		{"below the aperture", kKey, kBase - 1, 0},
		{"past its span", kKey, kBase + ZEMBRA_HW_WINDOW_SPAN, 0},
		{"under another key", kOtherKey, kBase + 8, 0},
		{"inside, but the key does not reach it", kKey, kBase + 4096, 1},
	};
	for (const Case &c : cases) {
		SCOPED_TRACE(c.what);
		set_status(c.status);
		void *q = nullptr;
		EXPECT_EQ(acquire(c.mkey, c.addr, &q), -14);
		EXPECT_EQ(q, nullptr);
		EXPECT_EQ(addr(), kBase);
		EXPECT_EQ(key(), kKey);
	}
}

TEST_F(HalRiscvWindowTest, PointingTheWindowAtAKeyLetsTheApertureBePlacedAnew)
{
	void *p = nullptr;
	ASSERT_EQ(acquire(kKey, kBase, &p), 0);
	zembra_hal_riscv_window_config(regs(), &w_, kOtherKey);
	EXPECT_EQ(key(), kOtherKey);
	ASSERT_EQ(acquire(kOtherKey, kBase + 2 * ZEMBRA_HW_WINDOW_SPAN, &p), 0);
	EXPECT_EQ(p, reinterpret_cast<void *>(kAperture));
	EXPECT_EQ(addr(), kBase + 2 * ZEMBRA_HW_WINDOW_SPAN);
	// A placement the key does not reach leaves the window unplaced.
	zembra_hal_riscv_window_config(regs(), &w_, kKey);
	set_status(1);
	EXPECT_EQ(acquire(kKey, kBase, &p), -14);
	set_status(0);
	ASSERT_EQ(acquire(kKey, kBase + 64, &p), 0);
	EXPECT_EQ(addr(), kBase + 64);
}

} // namespace
