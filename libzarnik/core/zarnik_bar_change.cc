// Whether the host's register changes still need the device controller.
#include "zarnik/zarnik_types.h"

#include <plix/plix_pci.h>
#include <plix/plix_virtio_ctrl.h>

extern "C" bool zarnik_device_critical_bar_change_detected(struct zarnik_device *dev)
{
	const plix_virtio_net_ctrl *ctrl = dev ? dev->plix.ctrl : nullptr;
	// A null device or controller, or a missing register snapshot, leaves nothing to compare and
	// counts as no change.
	if (!ctrl || !ctrl->common.bar_curr || !ctrl->common.bar_prev)
		return false;
	const plix_virtio_device_attr *cur = ctrl->common.bar_curr, *prev = ctrl->common.bar_prev;

	if (cur->status != prev->status || cur->enabled != prev->enabled)
		return true;
	const plix_device *sdev = ctrl->common.sdev;
	const bool transitional = sdev && sdev->transitional_device;
	// On a transitional device a reset counts only with DRIVER_OK (4) set: status 15 is pending,
	// 11 is not; other devices need only the reset flag.
	const bool reset_pending = cur->reset && (!transitional || (cur->status & PLIX_VIRTIO_DEVICE_S_DRIVER_OK));
	const plix_pci *pci = dev->plix.pci ? dev->plix.pci : (sdev ? sdev->pci : nullptr);
	// Without a PCI record whose pci_bdf is set, a pending reset does not count.
	if (reset_pending && pci && pci->pci_bdf)
		return true;
	return !cur->enabled;
}
