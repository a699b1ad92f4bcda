/*
 * Id allocator: a lock-protected bitmap of the 16-bit ids of a closed range
 * [min_id, max_id] that hands out the lowest free id. Uplink ports keep one per
 * device type for SF numbers; provider plug-ins use it for their queue ids.
 */
#ifndef VNET_SF_MGMT_VNET_IDA_H
#define VNET_SF_MGMT_VNET_IDA_H

#include <pthread.h>
#include <stdbool.h>
#include <stdint.h>

#include <zarnik/zarnik_export.h>

ZARNIK_BEGIN_DECLS

struct vnet_ida {
	/* Bit i (word i / 64, bit i % 64) is set while id min_id + i is in use.
	 * floor(n / 64) + 1 words for n ids: there is always a spare bit past
	 * the last id. */
	uint64_t *bitmap;
	uint16_t max_id;
	uint16_t min_id;
	pthread_mutex_t lock; /* held by every bitmap access */
};

/* 0; -22 when max_id < min_id (equal bounds give a one-id allocator); -12. */
ZARNIK_EXPORT int vnet_ida_init(struct vnet_ida *ida, uint16_t min_id, uint16_t max_id);
/* Destroys the lock and frees the bitmap. */
ZARNIK_EXPORT void vnet_ida_destroy(struct vnet_ida *ida);
/* The lowest free id, now marked used, or -28 when the range is full. */
ZARNIK_EXPORT int vnet_ida_get_id(struct vnet_ida *ida);
/* Reserves `id`: the id, -28 outside the range, -11 when already used. */
ZARNIK_EXPORT int vnet_ida_req_id(struct vnet_ida *ida, uint16_t id);
/* Marks `id` used: 0, -22 outside the range, -11 when already used. */
ZARNIK_EXPORT int vnet_ida_mark_id_used(struct vnet_ida *ida, uint16_t id);
/* Frees `id`: 0 (also for an id that was not used, after an error line), -22 outside the range. */
ZARNIK_EXPORT int vnet_ida_put_id(struct vnet_ida *ida, uint16_t id);
/* Whether `id` is in use; an id outside the range reads as not used. */
ZARNIK_EXPORT bool vnet_ida_is_id_used(struct vnet_ida *ida, uint16_t id);
/* min_id <= id <= max_id; reads only the constant bounds. */
ZARNIK_EXPORT bool vnet_ida_is_id_in_range(const struct vnet_ida *ida, uint16_t id);

ZARNIK_END_DECLS

#endif
