/*
 * Big-endian firmware mailboxes. A field is named by its bit offset, counted
 * from the most significant bit of byte 0, and its width in bits (1 to 64);
 * its value is stored most significant bit first. The C functions are the one
 * implementation; C++ callers name fields with fwif::Field.
 */
#ifndef FWIF_MBOX_H
#define FWIF_MBOX_H

#include <stddef.h>
#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

static inline uint64_t fwif_mbox_get(const void *mbox, size_t bit_off, unsigned width)
{
	const uint8_t *p = (const uint8_t *)mbox;
	uint64_t v = 0;
	size_t bit = bit_off;
	size_t end = bit_off + width;

	while (bit < end) {
		size_t byte = bit / 8;
		unsigned in_byte = (unsigned)(bit % 8);
		unsigned take = 8 - in_byte;

		if (take > end - bit)
			take = (unsigned)(end - bit);
		/* Bits in_byte .. in_byte + take - 1 of the byte, counted from its MSB. */
		unsigned shift = 8 - in_byte - take;
		unsigned chunk = ((unsigned)p[byte] >> shift) & ((1u << take) - 1);

		v = (v << take) | chunk;
		bit += take;
	}
	return v;
}

static inline void fwif_mbox_set(void *mbox, size_t bit_off, unsigned width, uint64_t value)
{
	uint8_t *p = (uint8_t *)mbox;
	size_t bit = bit_off;
	size_t end = bit_off + width;

	while (bit < end) {
		size_t byte = bit / 8;
		unsigned in_byte = (unsigned)(bit % 8);
		unsigned take = 8 - in_byte;

		if (take > end - bit)
			take = (unsigned)(end - bit);
		unsigned shift = 8 - in_byte - take;
		/* The next `take` bits of the value, most significant first. */
		unsigned rest = (unsigned)(end - bit - take);
		unsigned chunk = (unsigned)((rest >= 64 ? 0 : value >> rest) & ((1u << take) - 1));
		unsigned mask = ((1u << take) - 1) << shift;

		p[byte] = (uint8_t)((p[byte] & ~mask) | (chunk << shift));
		bit += take;
	}
}

#ifdef __cplusplus
}

namespace fwif {

// One mailbox field: its bit offset within the layout it belongs to and its
// width in bits.
struct Field {
	uint32_t bit;
	uint32_t width;

	// The same field in a layout that starts `base` bits into the mailbox.
	constexpr Field at(uint32_t base) const { return Field{base + bit, width}; }
	// The first bit after the field.
	constexpr uint32_t end() const { return bit + width; }
	// The bytes a mailbox needs to hold the field.
	constexpr size_t bytes() const { return (end() + 7) / 8; }
};

inline void put(void *mbox, Field f, uint64_t value)
{
	fwif_mbox_set(mbox, f.bit, f.width, value);
}

inline uint64_t get(const void *mbox, Field f)
{
	return fwif_mbox_get(mbox, f.bit, f.width);
}

} // namespace fwif

#endif

#endif
