/*
 * Services of the controller core that the queue handlers above it call:
 * waiting for a DMA queue, the test for register changes the device
 * controller still has to handle, and the device-attribute change (a weak
 * reference until it is built: callers test ZARNIK_PRESENT first).
 */
#ifndef ZARNIK_CORE_ZARNIK_CORE_H
#define ZARNIK_CORE_ZARNIK_CORE_H

#include <stdbool.h>
#include <stdint.h>

#include <zarnik/zarnik_export.h>
#include <zarnik/zarnik_types.h>

ZARNIK_BEGIN_DECLS

struct plix_dma_q;

/* Posts a flush marker and progresses `q` until it completes: 0, -110, or
 * the posting error. What the queue receives meanwhile reaches its receive
 * callback. */
ZARNIK_EXPORT int zarnik_dma_q_flush(struct plix_dma_q *q);

/* Whether the host's register changes still need the device controller: the
 * status or the enable changed, a reset is requested (on a transitional
 * device only at DRIVER_OK) of a function with a bus address, or the
 * function is not enabled. */
ZARNIK_EXPORT bool zarnik_device_critical_bar_change_detected(struct zarnik_device *dev);

/* Borrows the PF's VF `vf_idx` for one request: the VF's dev_ref and then
 * the PF's SR-IOV reference are taken in `name` under the PF's SR-IOV lock.
 * Null, after a warning, when SR-IOV is not initialised or being disabled,
 * when the index is not below the host's VF count or the VFs loaded, or when
 * the VF is not opened. */
ZARNIK_EXPORT struct zarnik_device *zarnik_vf_get(struct zarnik_device *pf, uint16_t vf_idx, const char *name);
/* Gives both references back in `name`, under the PF's SR-IOV lock. */
ZARNIK_EXPORT void _zarnik_vf_put(struct zarnik_device *vf, const char *name);

/* Device attributes that zarnik_device_modify changes. */
#define ZARNIK_MODIFY_ANNOUNCE (1ULL << 13)

struct zarnik_device_modify_fields {
	bool announce;
};

/* Changes the device attributes the mask selects: 0, -19 when the device is
 * not open, or the write error. Absent: the change cannot be made. */
ZARNIK_EXPORT ZARNIK_WEAK int zarnik_device_modify(struct zarnik_device *dev,
						   struct zarnik_device_modify_fields *fields, uint64_t mask);

ZARNIK_END_DECLS

#endif
