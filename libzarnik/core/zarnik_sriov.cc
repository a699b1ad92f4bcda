// SR-IOV of a PF: the register callback that wakes the VF thread when the
// host changes its VF count, the VF records, and the load and unload of all
// VFs of one PF (the device-loading profile's vfs_load and vfs_unload).
//
// A load and an unload of one PF run on the VF thread, or in zarnik_load and
// zarnik_unload; zarnik_unload runs while the VF thread still lives, so the
// unload claims the loaded VFs (reads and zeroes the count) in one step
// under the SR-IOV lock: of two unloaders only one tears the VFs down. The
// PF's SR-IOV lock guards its VF records pointer, loaded count, pending flag,
// status and initiator, which other threads read.
#include <semaphore.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include <plix/plix_context.h>
#include <plix/plix_pci.h>
#include <plix/plix_virtio_ctrl.h>
#include <zarnik/zarnik_device.h>
#include <zarnik/zarnik_log.h>
#include <zarnik/zarnik_mutex_guard.h>

#include "zarnik_core/zarnik_ctx.h"
#include "zarnik_core/zarnik_dev.h"
#include "zarnik_core/zarnik_rec_hooks.h"
#include "zarnik_core_internal.h"

namespace {

bool shutting_down(const zarnik_context *ctx)
{
	return __atomic_load_n(&ctx->shutting_down, __ATOMIC_ACQUIRE) != 0;
}

// VF record `i` as its set-up request needs it, on PCI entry `pci`.
void vf_record_fill(zarnik_device *pf, uint16_t i, plix_pci *pci)
{
	zarnik_device *vf = &pf->sriov.vf_dev[i];
	vf->id = i;
	vf->sriov.parent_dev = pf;
	vf->ctx = pf->ctx;
	vf->port_ctx = pf->port_ctx;
	vf->type = VNET_DEV_TYPE_VF;
	vf->sriov.initiator = ZARNIK_VF_INITIATOR_RELOAD;
	vf->plix.pci = pci;
	if (!pf->ctx->emu_mgr.sctx->vuid_supported)
		snprintf(pci->vuid, std::min<size_t>(sizeof(pci->vuid), 65), "%d", pci->mpci.vhca_id);
	vf->vuid = pci->vuid;
	bool fresh;
	{
		zarnik::mutex_guard g(&pf->sriov.lock);
		fresh = pf->sriov.initiator == ZARNIK_VF_INITIATOR_NEW;
	}
	if (fresh) {
		/* VFs the host enabled anew: a record an earlier VF of this name
		 * left behind is not this VF's. */
		zarnik_rec_hooks_get()->remove(vf);
		vf->sriov.initiator = ZARNIK_VF_INITIATOR_NEW;
	}
}

// Tears down, last first, the VFs below `n` that `pick` selects, onto one
// close batch that is waited for: how many were tried and accepted.
struct teardown_count {
	int tried = 0;
	int accepted = 0;
};
template <typename Pick> teardown_count vfs_teardown(zarnik_device *pf, uint16_t n, Pick pick)
{
	teardown_count c;
	zarnik_close_batch batch;
	if (zarnik_close_batch_init(&batch))
		return c;
	for (int i = int(n) - 1; i >= 0; i--) {
		zarnik_device *vf = &pf->sriov.vf_dev[i];
		if (!pick(vf))
			continue;
		vf->close_batch = &batch;
		c.tried++;
		if (zarnik_device_teardown_req(vf) == 0)
			c.accepted++;
	}
	zarnik_dev_close_wq(&batch, c.accepted);
	return c;
}

} // namespace

extern "C" int zarnik_num_vfs_changed(void *cb_ctx, uint16_t num_of_vfs)
{
	auto *dev = static_cast<zarnik_device *>(cb_ctx);
	if (!zarnik_is_dev_open_and_dev_get(dev, __func__))
		return 0;
	/* Called from the controller progress, under lm_lock where a worker
	 * runs it: the registers are read as they stand. */
	const plix_virtio_device_attr *regs = dev->plix.ctrl ? dev->plix.ctrl->common.bar_curr : nullptr;
	if (regs && regs->num_of_vfs == 0) {
		zarnik::mutex_guard g(&dev->sriov.lock);
		dev->sriov.pending_vfs_unload = true;
	}
	ZARNIK_DEV_LOG_DBG(dev, "num of vfs: changed (%d)", int(num_of_vfs));
	sem_post(&dev->ctx->vf_wq_ctx.sem);
	zarnik_refcount_dec(&dev->dev_ref, __func__);
	return 0;
}

// The SR-IOV lock lives as long as the PF record (a zeroed record holds it
// ready): other threads take it whether or not VF records exist, so the
// records' set-up and end leave it alone.
int zarnik_device_sriov_init(struct zarnik_device *pf, uint16_t n)
{
	{
		zarnik::mutex_guard g(&pf->sriov.lock);
		if (pf->sriov.status & ZARNIK_SRIOV_INIT) {
			ZARNIK_DEV_LOG_ERR(pf, "SRIOV still initialized from a failed unload, skip re-init");
			return -EBUSY;
		}
	}
	zarnik_device *vfs = zarnik::core::device_records_alloc(n);
	if (!vfs) {
		const int err = errno ? -errno : -ENOMEM;
		ZARNIK_DEV_LOG_ERR(pf, "Failed to calloc memory for vf devices, errno(%s)", strerror(-err));
		ZARNIK_DEV_LOG_ERR(pf, "Failed to calloc vf devices, err(%d)", err);
		return err;
	}
	zarnik::mutex_guard g(&pf->sriov.lock);
	pf->sriov.vf_dev = vfs;
	pf->sriov.ref.refcount = 0;
	pf->sriov.ref.owners = nullptr;
	pthread_mutex_init(&pf->sriov.ref.lock, nullptr);
	pf->sriov.status |= ZARNIK_SRIOV_INIT;
	return 0;
}

void zarnik_device_sriov_uninit(struct zarnik_device *pf)
{
	zarnik_device *vfs;
	{
		zarnik::mutex_guard g(&pf->sriov.lock);
		if (!(pf->sriov.status & ZARNIK_SRIOV_INIT))
			return;
		pf->sriov.status &= ~uint32_t(ZARNIK_SRIOV_INIT);
		zarnik_ref_uninit(&pf->sriov.ref);
		vfs = pf->sriov.vf_dev;
		pf->sriov.vf_dev = nullptr;
	}
	free(vfs);
}

int zarnik_device_vfs_load(struct zarnik_device *pf)
{
	zarnik_context *ctx = pf->ctx;
	const uint16_t n = zarnik::core::pf_host_num_of_vfs(pf);
	if (n == 0)
		return 0;
	if (shutting_down(ctx)) {
		ZARNIK_DEV_LOG_DBG(pf, "Shutdown in progress, skip VF load");
		return -ECANCELED;
	}
	ZARNIK_DEV_LOG_INFO(pf, "PF(%d): start loading %i VFs", int(pf->id), int(n));
	/* The records first: VFs an abandoned unload left open (borrowed past
	 * its wait) still point into the PF's VF PCI entries, which a rescan
	 * would free under them. */
	int r = zarnik_device_sriov_init(pf, n);
	if (r) {
		ZARNIK_DEV_LOG_ERR(pf, "Failed to init SRIOV, err(%d)", r);
		return r;
	}
	plix_pci *pci = pf->plix.pci;
	{
		zarnik::mutex_guard g(&pf->lock);
		(void)plix_rescan_vfs(pci, n);
	}

	zarnik_dev_wq_params *q = zarnik_open_queue(ctx, VNET_DEV_TYPE_VF);
	zarnik_open_queue_session_begin(q);
	int setup_err = 0;
	uint16_t set_up = 0;
	for (; set_up < n; set_up++) {
		if (shutting_down(ctx)) {
			ZARNIK_DEV_LOG_WARN(pf, "Shutdown in progress, abort VF load at %d/%d", int(set_up), int(n));
			break;
		}
		/* The rescan may have found fewer VFs than the host's count says. */
		if (!pci->vfs || set_up >= pci->num_vfs) {
			setup_err = -ENODEV;
			ZARNIK_DEV_LOG_ERR(pf, "Failed to setup VF %i, err(%d)", int(set_up), setup_err);
			break;
		}
		vf_record_fill(pf, set_up, &pci->vfs[set_up]);
		setup_err = zarnik_device_setup_req(&pf->sriov.vf_dev[set_up]);
		if (setup_err) {
			ZARNIK_DEV_LOG_ERR(pf, "Failed to setup VF %i, err(%d)", int(set_up), setup_err);
			break;
		}
	}
	r = zarnik_device_open_wq(ctx, VNET_DEV_TYPE_VF, set_up);
	zarnik_open_queue_session_end(q);

	if (set_up < n) {
		/* A set-up failure is the result unless an open failed on its
		 * own: -125 only for a shutdown. */
		if (r == 0 || r == -ECANCELED)
			r = setup_err ? setup_err : -ECANCELED;
		if (r != -ECANCELED)
			ZARNIK_DEV_LOG_ERR(pf, "VF load aborted after %d/%d VFs, err(%d)", int(set_up), int(n), r);
		else
			ZARNIK_DEV_LOG_INFO(pf, "VF load aborted after %d/%d VFs", int(set_up), int(n));
	} else if (r == 0) {
		{
			zarnik::mutex_guard g(&pf->sriov.lock);
			pf->sriov.num_of_vfs = n;
			pf->sriov.initiator = ZARNIK_VF_INITIATOR_NEW;
		}
		ZARNIK_DEV_LOG_INFO(pf, "PF(%d): finish loading %i VFs", int(pf->id), int(n));
		return 0;
	} else if (r == -ECANCELED) {
		ZARNIK_DEV_LOG_INFO(pf, "VF open aborted by shutdown");
	} else {
		ZARNIK_DEV_LOG_ERR(pf, "Failed to open VF devices, err(%d)", r);
	}

	/* Roll back what opened: a failed open leaves no emulated device. */
	const teardown_count c = vfs_teardown(pf, n, [](zarnik_device *vf) { return vf->plix.dev != nullptr; });
	if (c.tried == c.accepted)
		zarnik_device_sriov_uninit(pf);
	else
		ZARNIK_DEV_LOG_ERR(pf, "Closed only %d of %d VFs, skip SRIOV uninit", c.accepted, c.tried);
	return r;
}

void zarnik_device_vfs_unload(struct zarnik_device *pf)
{
	uint16_t n;
	{
		zarnik::mutex_guard g(&pf->sriov.lock);
		n = pf->sriov.num_of_vfs;
		if (n == 0)
			return;
		/* Claimed: no other unloader sees these VFs, no borrower gets one,
		 * and the device-event callback drops their events. */
		pf->sriov.num_of_vfs = 0;
		pf->sriov.status |= ZARNIK_SRIOV_DISABLING;
	}
	ZARNIK_DEV_LOG_INFO(pf, "PF(%d): start unloading %i VFs", int(pf->id), int(n));

	const uint32_t wait_ms = zarnik_ref_timing_get().wait_ms;
	if (zarnik_wait_for_completion(&pf->sriov.ref, wait_ms)) {
		char holders[ZARNIK_REF_OWNERS_FMT_LEN];
		zarnik_ref_owners_fmt(&pf->sriov.ref, holders, sizeof(holders));
		ZARNIK_DEV_LOG_ERR(pf, "Failed to get SRIOV completion after (%d) sec, holders(%s)",
				   int(wait_ms / 1000), holders);
		return;
	}

	const teardown_count c = vfs_teardown(pf, n, [](zarnik_device *) { return true; });
	{
		zarnik::mutex_guard g(&pf->sriov.lock);
		pf->sriov.status &= ~uint32_t(ZARNIK_SRIOV_DISABLING);
	}
	if (c.accepted != int(n)) {
		ZARNIK_DEV_LOG_ERR(pf, "Closed only %d of %d VFs, skip SRIOV uninit", c.accepted, int(n));
		return;
	}
	zarnik_device_sriov_uninit(pf);
	{
		zarnik::mutex_guard g(&pf->lock);
		(void)plix_rescan_vfs(pf->plix.pci, 0);
	}
	ZARNIK_DEV_LOG_INFO(pf, "PF(%d): finish unloading %i VFs", int(pf->id), int(n));
}
