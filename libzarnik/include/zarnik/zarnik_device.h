/*
 * Services over the device records (zarnik_types.h) that every layer may
 * call, kept in the common services so that no layer has to reach up for
 * them: references that know their holders, the queue reference of a
 * started device, borrowing a PF's VF, the device hash by VUID and the
 * display name of a device's type. Defined in libzarnik/common.
 */
#ifndef ZARNIK_DEVICE_H
#define ZARNIK_DEVICE_H

#include <stdbool.h>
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
 * name): the holder's tally changes under the reference's lock, the count
 * atomically. */
ZARNIK_EXPORT void zarnik_refcount_inc(struct zarnik_ref *ref, const char *name);
ZARNIK_EXPORT void zarnik_refcount_dec(struct zarnik_ref *ref, const char *name);

/* Under the device lock: when the device is STARTED, takes one vq_ref in
 * `name` and returns true; otherwise takes nothing and returns false. The
 * holder drops it with zarnik_refcount_dec(&dev->vq_ref, name). */
ZARNIK_EXPORT bool zarnik_is_dev_start_and_vq_get(struct zarnik_device *dev, const char *name);

/* Borrows the PF's VF `vf_idx` for one request: the VF's dev_ref and the
 * PF's SR-IOV reference are held in `name` until _zarnik_vf_put. Null, after
 * a warning, when SR-IOV is not ready or being disabled, the index is beyond
 * the PF's VFs or the VF is not opened. */
ZARNIK_EXPORT struct zarnik_device *zarnik_vf_get(struct zarnik_device *pf, uint16_t vf_idx,
						  const char *name);
ZARNIK_EXPORT void _zarnik_vf_put(struct zarnik_device *vf, const char *name);

/* Device hash by VUID, guarded by the context's ht_lock. The first device of
 * a VUID stays; a device is in the table at most once. */
ZARNIK_EXPORT void zarnik_dev_hash_add(struct zarnik_device *dev);
ZARNIK_EXPORT void zarnik_dev_hash_delete(struct zarnik_device *dev);
ZARNIK_EXPORT struct zarnik_device *zarnik_dev_hash_find(struct zarnik_context *ctx,
							 const char *vuid);

ZARNIK_END_DECLS

#endif
