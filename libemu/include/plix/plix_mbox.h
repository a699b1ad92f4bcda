/*
 * Big-endian firmware mailboxes, under the emulation library's names: a
 * field is named by its bit offset, counted from the most significant bit of
 * byte 0, and its width in bits (1 to 64). The firmware interface holds the
 * implementation.
 */
#ifndef PLIX_MBOX_H
#define PLIX_MBOX_H

#include <fwif/mbox.h>

#ifdef __cplusplus
extern "C" {
#endif

static inline uint64_t plix_mbox_get(const void *mbox, size_t bit_off, unsigned width)
{
	return fwif_mbox_get(mbox, bit_off, width);
}

static inline void plix_mbox_set(void *mbox, size_t bit_off, unsigned width, uint64_t value)
{
	fwif_mbox_set(mbox, bit_off, width, value);
}

#ifdef __cplusplus
}
#endif

#endif
