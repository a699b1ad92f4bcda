// Borrowing a PF's VF for one request (zarnik_core/zarnik_core.h): the VF's
// device reference and the PF's SR-IOV reference, taken and given back under
// the PF's SR-IOV lock, so that the VF teardown, which marks SR-IOV
// disabling under the same lock, sees every borrowing begun before it.
#include <plix/plix_virtio_ctrl.h>
#include <zarnik/zarnik_device.h>
#include <zarnik/zarnik_log.h>
#include <zarnik/zarnik_mutex_guard.h>

#include "zarnik_core/zarnik_core.h"
#include "zarnik_core_internal.h"

// lm_lock is taken before (never under) the SR-IOV lock: the register
// callback takes the SR-IOV lock while the PF's worker holds lm_lock.
uint16_t zarnik::core::pf_host_num_of_vfs(zarnik_device *pf)
{
	zarnik::mutex_guard g(&pf->lm_lock);
	const plix_virtio_net_ctrl *ctrl = pf->plix.ctrl;
	return ctrl && ctrl->common.bar_curr ? ctrl->common.bar_curr->num_of_vfs : 0;
}

extern "C" struct zarnik_device *zarnik_vf_get(struct zarnik_device *pf, uint16_t vf_idx, const char *name)
{
	if (!pf)
		return nullptr;
	const uint16_t host_vfs = zarnik::core::pf_host_num_of_vfs(pf);
	zarnik::mutex_guard g(&pf->sriov.lock);
	if (!(pf->sriov.status & ZARNIK_SRIOV_INIT)) {
		ZARNIK_DEV_LOG_WARN(pf, "SRIOV is not initialized");
		return nullptr;
	}
	if (pf->sriov.status & ZARNIK_SRIOV_DISABLING) {
		ZARNIK_DEV_LOG_WARN(pf, "SRIOV destroy in progress");
		return nullptr;
	}
	if (vf_idx >= host_vfs) {
		ZARNIK_DEV_LOG_WARN(pf, "VF idx(%d) is out of range, max is %d", int(vf_idx), int(host_vfs));
		return nullptr;
	}
	/* The host's count may run ahead of the VFs loaded: only a loaded
	 * record can be borrowed. */
	if (!pf->sriov.vf_dev || vf_idx >= pf->sriov.num_of_vfs) {
		ZARNIK_DEV_LOG_WARN(pf, "VF idx(%d) is out of range, max is %d", int(vf_idx),
				    int(pf->sriov.num_of_vfs));
		return nullptr;
	}
	zarnik_device *vf = &pf->sriov.vf_dev[vf_idx];
	if (!zarnik_is_dev_open_and_dev_get(vf, name)) {
		ZARNIK_DEV_LOG_WARN(pf, "VF(%d) is not created", int(vf_idx));
		return nullptr;
	}
	zarnik_refcount_inc(&pf->sriov.ref, name);
	return vf;
}

extern "C" void _zarnik_vf_put(struct zarnik_device *vf, const char *name)
{
	if (!vf)
		return;
	zarnik_device *pf = vf->sriov.parent_dev;
	if (!pf) {
		zarnik_refcount_dec(&vf->dev_ref, name);
		return;
	}
	zarnik::mutex_guard g(&pf->sriov.lock);
	zarnik_refcount_dec(&pf->sriov.ref, name);
	zarnik_refcount_dec(&vf->dev_ref, name);
}
