#include <gtest/gtest.h>

#include <array>
#include <cstring>
#include <vector>

#include <fwif/layout.h>
#include <fwif/mbox.h>

namespace {

using Bytes = std::vector<uint8_t>;

// Fields across byte and 32-bit word boundaries, with the bytes a put into a
// zeroed 16-byte mailbox leaves.
struct PutCase {
	fwif::Field f;
	uint64_t value;
	Bytes expect; // the mailbox's first bytes; the rest stay 0
};

TEST(FwifField, PutWritesBigEndianBitsAndGetReadsThemBack)
{
	const PutCase cases[] = {
		{{0, 16}, 0xa00, {0x0a, 0x00}},                               // opcode
		{{48, 16}, 0x1c, {0, 0, 0, 0, 0, 0, 0x00, 0x1c}},             // op_mod
		{{7, 1}, 1, {0x01}},                                          // last bit of a byte
		{{0, 1}, 1, {0x80}},                                          // first bit of a byte
		{{5, 6}, 0x3f, {0x07, 0xe0}},                                 // across a byte boundary
		{{28, 8}, 0xa5, {0, 0, 0, 0x0a, 0x50}},                       // across a 32-bit boundary
		{{72, 24}, 0x123456, {0, 0, 0, 0, 0, 0, 0, 0, 0, 0x12, 0x34, 0x56}}, // object number
		{{64, 64}, 0x0102030405060708ull, {0, 0, 0, 0, 0, 0, 0, 0, 1, 2, 3, 4, 5, 6, 7, 8}},
		{{4, 64}, 0xfedcba9876543210ull, {0x0f, 0xed, 0xcb, 0xa9, 0x87, 0x65, 0x43, 0x21, 0x00}},
		{{3, 5}, 0x1f, {0x1f}},
		{{13, 3}, 0x5, {0x00, 0x05}},
	};
	for (const auto &c : cases) {
		std::array<uint8_t, 16> mbox{};
		fwif::put(mbox.data(), c.f, c.value);
		Bytes expect = c.expect;
		expect.resize(mbox.size(), 0);
		EXPECT_EQ(Bytes(mbox.begin(), mbox.end()), expect) << "bit " << c.f.bit << " width " << c.f.width;
		EXPECT_EQ(fwif::get(mbox.data(), c.f), c.value) << "bit " << c.f.bit << " width " << c.f.width;
	}
}

TEST(FwifField, PutKeepsNeighboursAndCutsTheValueToTheWidth)
{
	const fwif::Field cases[] = {{5, 6}, {28, 8}, {1, 1}, {9, 30}, {3, 64}, {32, 32}};
	for (const auto &f : cases) {
		std::array<uint8_t, 16> mbox;
		mbox.fill(0xff);
		fwif::put(mbox.data(), f, 0);
		for (uint32_t bit = 0; bit < mbox.size() * 8; bit++) {
			const bool inside = bit >= f.bit && bit < f.end();
			EXPECT_EQ(fwif_mbox_get(mbox.data(), bit, 1), inside ? 0u : 1u) << f.bit << "/" << f.width << " bit " << bit;
		}
		/* Bits above the width are dropped, not carried into the neighbours. */
		mbox.fill(0);
		const uint64_t too_wide = f.width == 64 ? ~0ull : (~0ull << f.width) | 1;
		fwif::put(mbox.data(), f, too_wide);
		EXPECT_EQ(fwif::get(mbox.data(), f), f.width == 64 ? ~0ull : 1u);
		for (uint32_t bit = 0; bit < mbox.size() * 8; bit++) {
			const bool outside = bit < f.bit || bit >= f.end();
			EXPECT_TRUE(!outside || fwif_mbox_get(mbox.data(), bit, 1) == 0)
				<< f.bit << "/" << f.width << " bit " << bit;
		}
	}
}

TEST(FwifField, AtShiftsIntoAnEnclosingLayout)
{
	constexpr fwif::Field inner{3, 5};
	static_assert(inner.at(128).bit == 131 && inner.at(128).width == 5);
	static_assert(fwif::Field{72, 24}.bytes() == 12);
	static_assert(fwif::Field{0, 1}.bytes() == 1);
	/* The capability page follows the answer header. */
	std::array<uint8_t, 32> out{};
	fwif::put(out.data(), fwif::hca_cap::general::VHCA_ID.at(fwif::hca_cap::PAGE), 0xbeef);
	EXPECT_EQ(out[16 + 6], 0xbe);
	EXPECT_EQ(out[16 + 7], 0xef);
}

TEST(FwifLayout, FieldsTheCallersShareSitWhereTheAnswersPutThem)
{
	/* The NIC vport MTU is the 16 bits at answer byte 54. */
	std::array<uint8_t, fwif::nic_vport::OUT_LEN> out{};
	out[54] = 0x05;
	out[55] = 0xf2;
	EXPECT_EQ(fwif::get(out.data(), fwif::nic_vport::MTU), 1522u);
	/* Status byte 0, syndrome the second word, object number the low 24 bits of the third. */
	const uint8_t answer[16] = {0x05, 0, 0, 0, 0x12, 0x34, 0x56, 0x78, 0xff, 0xab, 0xcd, 0xef};
	EXPECT_EQ(fwif::get(answer, fwif::out::STATUS), 5u);
	EXPECT_EQ(fwif::get(answer, fwif::out::SYNDROME), 0x12345678u);
	EXPECT_EQ(fwif::get(answer, fwif::out::OBJ_ID), 0xffabcdefu);
	EXPECT_EQ(fwif::get(answer, fwif::out::NUMBER), 0xabcdefu);
}

} // namespace
