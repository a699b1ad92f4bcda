/*
 * Checks the bit-field helpers on byte buffers, where bit 0 is the highest bit of byte 0 and
 * fields run on into the following bytes. A table of fields is written into a zeroed buffer,
 * compared byte by byte and read back, then cleared in a buffer of ones to show that the
 * neighbours survive. Separate tests cover fields that do not fit and values wider than their
 * field.
 */
#include <gtest/gtest.h>

#include <vector>

#include "qorsim/bits.h"

namespace {

using qorsim::bits_get;
using qorsim::bits_set;

struct BitCase {
	uint32_t offset, width;
	uint64_t value;
	std::vector<uint8_t> bytes; // the first bytes of the buffer after the write
};

class QorsimBitsTable : public testing::TestWithParam<BitCase> {};

// The bytes after those listed must stay zero, so a case lists no more than the field reaches.
TEST_P(QorsimBitsTable, WritesTheBytesAndReadsTheValueBack)
{
	const BitCase &c = GetParam();
	std::vector<uint8_t> buf(16, 0);
	ASSERT_TRUE(bits_set(buf.data(), buf.size(), c.offset, c.width, c.value));
	for (size_t i = 0; i < c.bytes.size(); i++)
		EXPECT_EQ(buf[i], c.bytes[i]) << "byte " << i;
	for (size_t i = c.bytes.size(); i < buf.size(); i++)
		EXPECT_EQ(buf[i], 0) << "byte " << i;
	EXPECT_EQ(bits_get(buf.data(), buf.size(), c.offset, c.width), c.value);

	/* Writing into a full buffer touches only the field. */
	std::vector<uint8_t> ones(16, 0xff);
	bits_set(ones.data(), ones.size(), c.offset, c.width, 0);
	for (uint32_t bit = 0; bit < 128; bit++) {
		const bool in_field = bit >= c.offset && bit < c.offset + c.width;
		// Bit 8 is the top bit of byte 1: 8 / 8 = 1, shifted by 7 - 0 = 7.
		EXPECT_EQ((ones[bit / 8] >> (7 - bit % 8)) & 1, in_field ? 0 : 1) << "bit " << bit;
	}
}

INSTANTIATE_TEST_SUITE_P(
	Table, QorsimBitsTable,
	testing::Values(BitCase{0, 16, 0x754, {0x07, 0x54}},              // opcode
			BitCase{0, 8, 0x12, {0x12}},                      // status byte
			BitCase{32, 32, 0xdeadbeef, {0, 0, 0, 0, 0xde, 0xad, 0xbe, 0xef}}, // syndrome
			BitCase{7, 1, 1, {0x01}},                         // lowest bit of byte 0
			BitCase{8, 1, 1, {0x00, 0x80}},                   // highest bit of byte 1
			BitCase{4, 8, 0xab, {0x0a, 0xb0}},                // across a byte boundary
			BitCase{20, 2, 3, {0, 0, 0x0c}},                  // two bits inside a byte
			BitCase{13, 24, 0x020000, {0, 0, 0x10}}, // 24 bits, unaligned
			BitCase{64, 64, 0x0102030405060708ull,
				{0, 0, 0, 0, 0, 0, 0, 0, 1, 2, 3, 4, 5, 6, 7, 8}}, // a full 64-bit word
			BitCase{3, 64, 0x8000000000000001ull,
				{0x10, 0, 0, 0, 0, 0, 0, 0, 0x20}}), // 64 bits, unaligned
	[](const testing::TestParamInfo<BitCase> &i) {
		return "bit" + std::to_string(i.param.offset) + "_width" + std::to_string(i.param.width);
	});

TEST(QorsimBits, FieldsOutsideTheBufferAreRefused)
{
	std::vector<uint8_t> buf(4, 0);
	// Bits 24 to 32 need a 33rd bit, but four bytes hold 32. The next two lines try widths just
	// outside 1 to 64.
	EXPECT_FALSE(bits_set(buf.data(), buf.size(), 24, 9, 1));
	EXPECT_FALSE(bits_set(buf.data(), buf.size(), 0, 0, 1));
	EXPECT_FALSE(bits_set(buf.data(), buf.size(), 0, 65, 1));
	EXPECT_EQ(buf, std::vector<uint8_t>(4, 0));
	buf.assign(4, 0xff);
	// 30 + 3 = 33 passes the end and reads as 0 even though the buffer is full of ones; 29 + 3 =
	// 32 just fits.
	EXPECT_EQ(bits_get(buf.data(), buf.size(), 30, 3), 0u);
	EXPECT_EQ(bits_get(buf.data(), buf.size(), 29, 3), 7u);
}

TEST(QorsimBits, ValueIsCutToTheWidth)
{
	std::vector<uint8_t> buf(2, 0);
	// 0x1f has five bits; the low four land in the field and the fifth must not spill into bit 3.
	bits_set(buf.data(), buf.size(), 4, 4, 0x1f);
	EXPECT_EQ(buf[0], 0x0f);
	EXPECT_EQ(buf[1], 0x00);
}

} // namespace
