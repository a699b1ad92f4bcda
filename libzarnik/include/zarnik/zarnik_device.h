/*
 * Services over the device records (zarnik_types.h) that every layer may
 * call, kept in the common services so that no layer has to reach up for
 * them: references that know their holders, the reference gates tied to the
 * device status, the waits for a reference to drain, the device hash by VUID
 * and the display name of a device's type. Defined in libzarnik/common.
 * Borrowing a PF's VF reads the host's registers: the controller core
 * provides it (zarnik_core/zarnik_core.h).
 */
#ifndef ZARNIK_DEVICE_H
#define ZARNIK_DEVICE_H

#include <stdbool.h>
#include <stddef.h>
#include <stdint.h>

#include "zarnik_export.h"
#include "zarnik_types.h"

ZARNIK_BEGIN_DECLS

/* Display name of a device type: "static PF", "hotplug PF", "VF"; "" for others. */
static inline const char *vnet_dev_type_name(int type)
{
	switch (type) {
	case VNET_DEV_TYPE_STATIC_PF: return "static PF";
	case VNET_DEV_TYPE_HOTPLUG_PF: return "hotplug PF";
	case VNET_DEV_TYPE_VF: return "VF";
	default: return "";
	}
}

/* The display name of the device's type; "" without a device. */
ZARNIK_EXPORT const char *zarnik_device_type_str_get(const struct zarnik_device *dev);

/* One reference taken or dropped in the holder `name` (the caller's function
 * name, cut to 63 characters): the holder's tally changes under the
 * reference's lock, the count atomically. A holder keeps its entry, and its
 * place in the holders' text, when its tally falls to 0. A drop in a name
 * that holds nothing lowers only the count. */
ZARNIK_EXPORT void zarnik_refcount_inc(struct zarnik_ref *ref, const char *name);
ZARNIK_EXPORT void zarnik_refcount_dec(struct zarnik_ref *ref, const char *name);
/* Frees the holders' entries and destroys the lock, warning "refcount is %d,
 * expected 0" when references are still counted. */
ZARNIK_EXPORT void zarnik_ref_uninit(struct zarnik_ref *ref);

/* Size of the holders' text every caller passes. */
#define ZARNIK_REF_OWNERS_FMT_LEN 512

/* The holders with a tally above 0, in the order in which they first took a
 * reference: "name xN" separated by ", ", or "<none>"; cut to fit `len`. */
void zarnik_ref_owners_fmt(struct zarnik_ref *ref, char *buf, size_t len);

/* How long the reference waits pause and give up. Tests shorten them while
 * the controller's threads run, so the values are read and set atomically,
 * field by field. */
struct zarnik_ref_timing {
	uint32_t pause_us;    /* between two reads of the count: 1 ms */
	uint32_t wait_ms;     /* one wait: 60000 reads */
	uint32_t teardown_ms; /* a device wait during shutdown: 600 s in all */
};
struct zarnik_ref_timing zarnik_ref_timing_get(void);
void zarnik_ref_timing_set(struct zarnik_ref_timing t);

/* 0 once the count reads 0 (at once when it is 0), after at most `ms`
 * pauses; otherwise the warning "Failed to complete, refcount(%d),
 * holders(%s)" and -110. */
int zarnik_wait_for_completion(struct zarnik_ref *ref, uint32_t ms);

/* Reference gates: under the device lock, when the device's status allows
 * it, one reference is taken in `name` and true returned; otherwise nothing
 * is taken. The holder drops it with zarnik_refcount_dec on the same member
 * in the same name.
 *   dev_ref:  the device is OPENED;
 *   vq_ref:   the device is STARTED;
 *   shut_ref: the device is neither STARTED, STARTING nor STOPPING. */
ZARNIK_EXPORT bool zarnik_is_dev_open_and_dev_get(struct zarnik_device *dev, const char *name);
ZARNIK_EXPORT bool zarnik_is_dev_start_and_vq_get(struct zarnik_device *dev, const char *name);
ZARNIK_EXPORT bool zarnik_is_dev_shut_and_shut_get(struct zarnik_device *dev, const char *name);

/* Waits for the device's reference to drain: 0 or -110. During shutdown the
 * dev_ref wait is repeated until teardown_ms have passed, with the warning
 * "Teardown waits for device refs (%u/%u sec)" after each failed wait but
 * the last. */
ZARNIK_EXPORT int zarnik_dev_wait_for_completion(struct zarnik_device *dev);
ZARNIK_EXPORT int zarnik_vq_wait_for_completion(struct zarnik_device *dev);
ZARNIK_EXPORT int zarnik_shut_wait_for_completion(struct zarnik_device *dev);

/* Device hash by VUID, guarded by the context's ht_lock. The first device of
 * a VUID stays; a device is in the table at most once. */
ZARNIK_EXPORT void zarnik_dev_hash_add(struct zarnik_device *dev);
ZARNIK_EXPORT void zarnik_dev_hash_delete(struct zarnik_device *dev);
ZARNIK_EXPORT struct zarnik_device *zarnik_dev_hash_find(struct zarnik_context *ctx,
							 const char *vuid);

ZARNIK_END_DECLS

#endif
