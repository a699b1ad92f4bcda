/*
 * Big-endian firmware mailboxes. A field is named by its bit offset, counted
 * from the most significant bit of byte 0, and its width in bits (1 to 64);
 * its value is stored most significant bit first.
 */
#ifndef PLIX_MBOX_H
#define PLIX_MBOX_H

#include <stddef.h>
#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

static inline uint64_t plix_mbox_get(const void *mbox, size_t bit_off, unsigned width)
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

static inline void plix_mbox_set(void *mbox, size_t bit_off, unsigned width, uint64_t value)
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
#endif

#endif
