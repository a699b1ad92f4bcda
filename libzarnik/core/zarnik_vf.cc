// Borrowing a PF's VF for the time of one request.
#include "zarnik/zarnik_types.h"

#include "zarnik/zarnik_log.h"
#include "zarnik/zarnik_mutex_guard.h"

extern "C" struct zarnik_device *zarnik_vf_get(struct zarnik_device *pf, uint16_t vf_idx, const char *name)
{
	if (!pf) {
		ZARNIK_LOG_WARN("VF(%u) requested without its PF", unsigned(vf_idx));
		return nullptr;
	}
	zarnik::mutex_guard g(&pf->sriov.lock);
	const uint32_t st = pf->sriov.status;
	if (!(st & ZARNIK_SRIOV_INIT) || (st & ZARNIK_SRIOV_DISABLING)) {
		ZARNIK_DEV_LOG_WARN(pf, "VF(%u): SR-IOV is not ready (status %#x)", unsigned(vf_idx), unsigned(st));
		return nullptr;
	}
	if (!pf->sriov.vf_dev || vf_idx >= pf->sriov.num_vfs) {
		ZARNIK_DEV_LOG_WARN(pf, "VF(%u) is beyond the PF's %u VFs", unsigned(vf_idx),
				    unsigned(pf->sriov.num_vfs));
		return nullptr;
	}
	zarnik_device *vf = &pf->sriov.vf_dev[vf_idx];
	{
		zarnik::mutex_guard vg(&vf->lock);
		if (!(vf->status & ZARNIK_DEV_OPENED)) {
			ZARNIK_DEV_LOG_WARN(pf, "VF(%u) is not opened", unsigned(vf_idx));
			return nullptr;
		}
		zarnik_refcount_inc(&vf->dev_ref, name);
	}
	zarnik_refcount_inc(&pf->sriov.ref, name);
	return vf;
}

extern "C" void _zarnik_vf_put(struct zarnik_device *vf, const char *name)
{
	if (!vf)
		return;
	zarnik_refcount_dec(&vf->dev_ref, name);
	if (zarnik_device *pf = vf->sriov.parent_dev)
		zarnik_refcount_dec(&pf->sriov.ref, name);
}
