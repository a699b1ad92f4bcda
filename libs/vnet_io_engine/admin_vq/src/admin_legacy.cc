// Legacy register reads and writes of a transitional VF through its PF's
// admin queue.
#include <cerrno>
#include <cstring>

#include <plix/plix_device.h>
#include <plix/plix_virtio_ctrl.h>
#include <vnet_io_engine/zarnik_prov.h>
#include <zarnik/zarnik_device.h>
#include <zarnik/zarnik_errno.h>
#include <zarnik/zarnik_log.h>
#include <zarnik_core/zarnik_core.h>

#include "admin_internal.h"
#include "admin_legacy_view.h"
#include "admin_vq/zarnik_admin.h"

namespace {

using namespace zarnik::admin;

constexpr const char *READ_NAME = "zarnik_admin_legacy_bar_read";
constexpr const char *WRITE_NAME = "zarnik_admin_legacy_bar_write";

// Opcodes of the legacy commands.
enum : uint16_t {
	LR_COMMON_CFG_WRITE = 2,
	LR_COMMON_CFG_READ = 3,
	LR_DEV_CFG_WRITE = 4,
	LR_DEV_CFG_READ = 5,
};

// Passes of the controller after a legacy write. Each pass handles what the
// previous one left; a function whose reopening after a reset failed keeps
// reporting a change, so the passes are bounded.
constexpr int PROGRESS_PASSES_MAX = 16;

// Bytes of the legacy write data before the register value.
constexpr size_t LR_WRITE_DATA_OFFSET = 8;

plix_device *vf_sdev(const zarnik_device *vf)
{
	return vf->plix.ctrl ? vf->plix.ctrl->common.sdev : nullptr;
}

// The VF named by the command's group member, borrowed in `name`; null
// after the warning.
zarnik_device *vf_borrow(zarnik_device *pf, const plix_virtio_admin_cmd_layout *l, const char *name)
{
	const uint64_t member = l->hdr.hdr_v1_3.group_member_id;
	uint16_t vf_idx = 0;
	zarnik_device *vf = member_vf_idx(member, &vf_idx) ? zarnik_vf_get(pf, vf_idx, name) : nullptr;
	if (!vf) {
		/* The VF index the member names; a member that names none (0,
		 * or beyond the members) as it was received. */
		const unsigned long long shown = member_vf_idx(member, &vf_idx) ? vf_idx : member;
		if (pf)
			ZARNIK_DEV_LOG_WARN(pf, "Failed to get VF(%llu)", shown);
		else
			ZARNIK_LOG_WARN("Failed to get VF(%llu)", shown);
	}
	return vf;
}

// The VF's registers into its legacy copy: 0 or the query's error.
int vf_query(zarnik_device *vf)
{
	plix_device *sdev = vf_sdev(vf);
	plix_virtio_net_device_attr *bar = vf->plix.legacy_admin_bar;
	int err = bar && sdev ? plix_virtio_net_query_device(sdev, bar) : -ENODEV;
	if (err)
		ZARNIK_DEV_LOG_ERR(vf, "Failed to query device");
	return err;
}

unsigned block_offset(const plix_virtio_admin_cmd_layout *l, const plix_virtio_net_device_attr &bar)
{
	const uint16_t opcode = l->hdr.hdr_v1_3.opcode;
	unsigned off = l->in.lr_read_data.offset;
	if (opcode == LR_DEV_CFG_WRITE || opcode == LR_DEV_CFG_READ)
		off += lr_config_base(bar);
	return off;
}

// The controller's passes after a write, until no critical change is
// pending, the function is gone (-19) or the passes run out.
void vf_progress(zarnik_device *vf)
{
	plix_virtio_net_ctrl *ctrl = vf->plix.ctrl;
	if (!ctrl)
		return;
	for (int pass = 0; pass < PROGRESS_PASSES_MAX; pass++) {
		/* The register views are read under lm_lock too: the device-event
		 * worker's progress rewrites them under it. */
		pthread_mutex_lock(&vf->lm_lock);
		const int ret = plix_virtio_net_ctrl_progress(ctrl);
		const plix_virtio_device_attr *cur = ctrl->common.bar_curr, *prev = ctrl->common.bar_prev;
		plix_device *sdev = vf_sdev(vf);
		ZARNIK_DEV_LOG_DBG(vf, "%s(%i): status 0x%x -> 0x%x, queues %ld, enabled %d, reset %d, gvmi: 0x%x, retry 0x%x",
				   zarnik_device_type_str_get(vf), int(vf->id), prev ? unsigned(prev->status) : 0u,
				   cur ? unsigned(cur->status) : 0u, long(ctrl->common.enabled_queues),
				   cur ? int(cur->enabled) : 0, cur ? int(cur->reset) : 0,
				   sdev ? unsigned(plix_get_vhca_id(sdev)) : 0u, unsigned(pass));
		const bool again = ret != -ENODEV && zarnik_device_critical_bar_change_detected(vf);
		pthread_mutex_unlock(&vf->lm_lock);
		if (!again)
			return;
	}
	ZARNIK_DEV_LOG_WARN(vf, "Register change still pending after %d passes", PROGRESS_PASSES_MAX);
}

// The reset request written ahead of the register.
void reset_first(zarnik_device *vf, plix_device *sdev, plix_virtio_net_device_attr &bar, lr_reset_step step)
{
	if (step == lr_reset_step::none)
		return;
	if (step == lr_reset_step::set) {
		bar.vattr.reset = true;
	} else {
		bar.vattr.reset = false;
		pthread_mutex_lock(&vf->lm_lock);
		vf->plix.ctrl->common.ignore_reset = false;
		pthread_mutex_unlock(&vf->lm_lock);
	}
	if (plix_virtio_net_modify_device(sdev, PLIX_VIRTIO_MOD_RESET, &bar))
		ZARNIK_DEV_LOG_ERR(vf, "Failed to modify device RESET");
}

// A failed legacy read or write, with the PF's device prefix.
void bar_failure(const zarnik_device *pf, const char *access, int err)
{
	if (pf)
		ZARNIK_DEV_LOG_ERR(pf, "Failed to %s legacy BAR, err(%d)", access, err);
	else
		ZARNIK_LOG_ERR("Failed to %s legacy BAR, err(%d)", access, err);
}

} // namespace

extern "C" uint16_t zarnik_admin_lr_read(struct zarnik_device *pf, struct plix_vq_cmd *cmd)
{
	plix_virtio_admin_cmd_layout *l = layout_get(cmd);
	if (!l)
		return VIRTIO_ADMIN_STATUS_Q_NORESOURCE;
	int err = -ZARNIK_ERR_DEV_VF_GET;
	zarnik_device *vf = vf_borrow(pf, l, READ_NAME);
	if (vf && !(err = vf_query(vf))) {
		zarnik_legacy_mark_transitional(vf);
		const plix_virtio_net_device_attr &bar = *vf->plix.legacy_admin_bar;
		uint8_t val[LR_READ_MAX] = {};
		const size_t n = lr_read(bar, block_offset(l, bar), val);
		memcpy(l->out.lr_read_out, val, n);
		_zarnik_vf_put(vf, READ_NAME);
		return VIRTIO_ADMIN_STATUS_Q_OK;
	}
	if (vf)
		_zarnik_vf_put(vf, READ_NAME);
	bar_failure(pf, "read", err);
	return VIRTIO_ADMIN_STATUS_Q_NORESOURCE;
}

extern "C" uint16_t zarnik_admin_lr_write(struct zarnik_device *pf, struct plix_vq_cmd *cmd)
{
	plix_virtio_admin_cmd_layout *l = layout_get(cmd);
	if (!l)
		return VIRTIO_ADMIN_STATUS_Q_NORESOURCE;
	int err = -ZARNIK_ERR_DEV_VF_GET;
	zarnik_device *vf = vf_borrow(pf, l, WRITE_NAME);
	if (vf && !(err = vf_query(vf))) {
		zarnik_legacy_mark_transitional(vf);
		plix_virtio_net_device_attr &bar = *vf->plix.legacy_admin_bar;
		const unsigned off = block_offset(l, bar);
		const uint8_t *data = l->in.lr_write_data.data;
		const lr_write_plan plan = lr_write_plan_get(bar, off, data);

		/* The device configuration is read-only through these commands. */
		if (l->hdr.hdr_v1_3.opcode == LR_DEV_CFG_WRITE || !plan.mask) {
			_zarnik_vf_put(vf, WRITE_NAME);
			return VIRTIO_ADMIN_STATUS_Q_OK;
		}
		/* A value shorter than its register would take stale bytes of an
		 * earlier command. */
		const size_t data_len = zarnik_prov_admin_cmd_specific_data_len_get(cmd);
		if (data_len && data_len < LR_WRITE_DATA_OFFSET + plan.width) {
			ZARNIK_DEV_LOG_ERR(vf, "Legacy write of %zu bytes at offset %u carries %zu", plan.width, off,
					   data_len);
			_zarnik_vf_put(vf, WRITE_NAME);
			return VIRTIO_ADMIN_STATUS_Q_INVALID_FIELD;
		}
		plix_device *sdev = vf_sdev(vf);
		reset_first(vf, sdev, bar, plan.reset);
		lr_write_apply(bar, off, data);
		err = plix_virtio_net_modify_device(sdev, plan.mask, &bar);
		if (!err) {
			vf_progress(vf);
			_zarnik_vf_put(vf, WRITE_NAME);
			return VIRTIO_ADMIN_STATUS_Q_OK;
		}
		ZARNIK_DEV_LOG_ERR(vf, "Failed to modify device");
	}
	if (vf)
		_zarnik_vf_put(vf, WRITE_NAME);
	bar_failure(pf, "write", err);
	return VIRTIO_ADMIN_STATUS_Q_NORESOURCE;
}
