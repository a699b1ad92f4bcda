// Big-endian mailbox fields.
#include <gtest/gtest.h>

#include <vector>

#include "plix/plix_mbox.h"
#include "qorsim/bits.h"

namespace {

// Checks that mailbox fields are numbered from the top bit of byte 0 and may start and end inside
// a byte. Worked layouts fix the numbering, a second test guards the bits around a field, and the
// last compares both accessors with the simulator's.
TEST(MboxTest, KnownLayouts)
{
	struct Case {
		size_t bit;
		unsigned width;
		uint64_t value;
		std::vector<std::pair<size_t, uint8_t>> bytes; // expected non-zero bytes
	} cases[] = {
		{0, 16, 0x0b20, {{0, 0x0b}, {1, 0x20}}},
		{48, 16, 0x002c, {{7, 0x2c}}},
		{215, 1, 1, {{26, 0x01}}},
		{212, 2, 3, {{26, 0x0c}}},
		{217, 1, 1, {{27, 0x40}}},
		{213, 3, 5, {{26, 0x05}}},
		{296, 24, 0x020000, {{37, 0x02}}},
		{136, 24, 0xabcdef, {{17, 0xab}, {18, 0xcd}, {19, 0xef}}},
		{640, 64, 0x0102030405060708ULL,
		 {{80, 1}, {81, 2}, {82, 3}, {83, 4}, {84, 5}, {85, 6}, {86, 7}, {87, 8}}},
		{4, 12, 0xfff, {{0, 0x0f}, {1, 0xff}}},
		{3, 7, 0x7f, {{0, 0x1f}, {1, 0xc0}}},
	};
	for (const Case &c : cases) {
		SCOPED_TRACE(testing::Message() << "bit " << c.bit << " width " << c.width);
		std::vector<uint8_t> buf(96, 0);
		plix_mbox_set(buf.data(), c.bit, c.width, c.value);
		std::vector<uint8_t> want(96, 0);
		// For the last case, bits 3-9 take the low five bits of byte 0 (0x1f) and the top two of
		// byte 1 (0xc0).
		for (auto [i, b] : c.bytes)
			want[i] = b;
		EXPECT_EQ(buf, want);
		EXPECT_EQ(plix_mbox_get(buf.data(), c.bit, c.width), c.value);
	}
}

TEST(MboxTest, SetLeavesNeighboursAndTruncatesToWidth)
{
	std::vector<uint8_t> buf(16, 0xff);
	// Bits 12-19 receive 0xa5: 0xa in the low half of byte 1, 0x5 in the high half of byte 2.
	plix_mbox_set(buf.data(), 12, 8, 0x1a5); // only the low 8 bits fit
	EXPECT_EQ(buf[0], 0xff);
	EXPECT_EQ(buf[1], 0xfa);
	EXPECT_EQ(buf[2], 0x5f);
	EXPECT_EQ(buf[3], 0xff);
}

TEST(MboxTest, AgreesWithTheSimulatorsAccessors)
{
	uint64_t seed = 0x9e3779b97f4a7c15ULL;
	for (int round = 0; round < 2000; round++) {
		seed ^= seed << 13;
		seed ^= seed >> 7;
		seed ^= seed << 17;
		// The highest start, 699, plus 64 bits ends at 763, within the buffer's 768.
		const size_t bit = seed % 700;
		const unsigned width = 1 + static_cast<unsigned>((seed >> 20) % 64);
		const uint64_t value = seed * 0x2545f4914f6cdd1dULL;
		std::vector<uint8_t> a(96, static_cast<uint8_t>(seed >> 40));
		std::vector<uint8_t> b = a;
		plix_mbox_set(a.data(), bit, width, value);
		ASSERT_TRUE(qorsim::bits_set(b.data(), b.size(), uint32_t(bit), width, value));
		ASSERT_EQ(a, b) << "bit " << bit << " width " << width;
		ASSERT_EQ(plix_mbox_get(a.data(), bit, width), qorsim::bits_get(b.data(), b.size(), uint32_t(bit), width));
	}
}

} // namespace
