// Big-endian bit fields of firmware mailboxes. A field is named by the bit
// offset of its most significant bit, counted from the most significant bit of
// byte 0 of the layout, and its width (1 to 64 bits). A field may span bytes;
// its least significant bit is bit `offset + width - 1`.
#pragma once

#include <cstddef>
#include <cstdint>

namespace qorsim {

struct BitField {
	uint32_t offset;
	uint32_t width;
};

// Whether the field lies inside a buffer of `len` bytes and its width is 1 to 64.
constexpr bool bits_fit(size_t len, uint32_t offset, uint32_t width)
{
	return width >= 1 && width <= 64 && uint64_t(offset) + width <= uint64_t(len) * 8;
}

// Reads the field; 0 when it does not fit.
inline uint64_t bits_get(const void *buf, size_t len, uint32_t offset, uint32_t width)
{
	if (!bits_fit(len, offset, width))
		return 0;
	const uint8_t *p = static_cast<const uint8_t *>(buf);
	uint64_t v = 0;
	for (uint32_t bit = offset; bit < offset + width; bit++)
		v = (v << 1) | ((p[bit / 8] >> (7 - bit % 8)) & 1u);
	return v;
}

// Writes the low `width` bits of `value` into the field; returns false (and
// writes nothing) when the field does not fit.
inline bool bits_set(void *buf, size_t len, uint32_t offset, uint32_t width, uint64_t value)
{
	if (!bits_fit(len, offset, width))
		return false;
	uint8_t *p = static_cast<uint8_t *>(buf);
	for (uint32_t i = 0; i < width; i++) {
		const uint32_t bit = offset + width - 1 - i;
		const uint8_t mask = uint8_t(1u << (7 - bit % 8));
		if ((value >> i) & 1u)
			p[bit / 8] |= mask;
		else
			p[bit / 8] &= uint8_t(~mask);
	}
	return true;
}

inline uint64_t bits_get(const void *buf, size_t len, BitField f)
{
	return bits_get(buf, len, f.offset, f.width);
}

inline bool bits_set(void *buf, size_t len, BitField f, uint64_t value)
{
	return bits_set(buf, len, f.offset, f.width, value);
}

// The firmware's output convention: status in byte 0, syndrome in bits 32-63.
constexpr BitField kOutStatus{0, 8};
constexpr BitField kOutSyndrome{32, 32};
// The input header every command starts with.
constexpr BitField kInOpcode{0, 16};
constexpr BitField kInUid{16, 16};
constexpr BitField kInVhcaTunnelId{32, 16};
constexpr BitField kInOpMod{48, 16};   // plain commands
constexpr BitField kInObjType{48, 16}; // general-object commands
constexpr BitField kInObjId{64, 32};

} // namespace qorsim
