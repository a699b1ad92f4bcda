// The list and notify-information commands, and the commands handed on to
// the live-migration layer.
#include <cstring>

#include <plix/plix_context.h>
#include <vnet_io_engine/zarnik_prov.h>
#include <zarnik/zarnik_log.h>
#include <zarnik_lm/zarnik_lm_admin.h>

#include "admin_internal.h"
#include "admin_vq/zarnik_admin.h"

namespace zarnik::admin {

// Accepts a null command and reports it like a command without a layout: one log line and a null
// result, which the handlers below answer with Q_NORESOURCE.
plix_virtio_admin_cmd_layout *layout_get(plix_vq_cmd *cmd)
{
	plix_virtio_admin_cmd_layout *l = cmd ? zarnik_prov_admin_cmd_layout_get(cmd) : nullptr;
	if (!l)
		ZARNIK_LOG_ERR("Admin command %p has no layout", static_cast<void *>(cmd));
	return l;
}

// Group members count from 1 and VF indexes from 0, so member 1 gives index 0. On false, *vf_idx
// is left untouched.
bool member_vf_idx(uint64_t member, uint16_t *vf_idx)
{
	// The range is checked on the full 64 bits before narrowing; otherwise member 65537 would wrap
	// to index 0 and address the wrong VF.
	if (member == 0 || member > MEMBER_MAX)
		return false;
	*vf_idx = uint16_t(member - 1);
	return true;
}

} // namespace zarnik::admin

namespace {

using zarnik::admin::layout_get;
using zarnik::admin::member_vf_idx;

// Short names for the status qualifiers the handlers return themselves; the live-migration calls
// supply their own.
constexpr uint16_t Q_OK = VIRTIO_ADMIN_STATUS_Q_OK;
constexpr uint16_t Q_INVALID_OPCODE = VIRTIO_ADMIN_STATUS_Q_INVALID_OPCODE;
constexpr uint16_t Q_INVALID_FIELD = VIRTIO_ADMIN_STATUS_Q_INVALID_FIELD;
constexpr uint16_t Q_INVALID_MEMBER = VIRTIO_ADMIN_STATUS_Q_INVALID_MEMBER;
constexpr uint16_t Q_NORESOURCE = VIRTIO_ADMIN_STATUS_Q_NORESOURCE;

// The VF index of a command aimed at a VF; false (after a log line) for a
// member that names none.
bool cmd_vf_idx(const plix_virtio_admin_cmd_layout *l, uint16_t *vf_idx)
{
	const uint64_t member = l->hdr.hdr_v1_3.group_member_id;
	if (member_vf_idx(member, vf_idx))
		return true;
	ZARNIK_LOG_ERR("Admin command for group member %llu, no VF", static_cast<unsigned long long>(member));
	return false;
}

} // namespace

extern "C" {

// Reports the offered opcodes as a bit mask in word 0, one bit per opcode, which is enough for the
// 18 opcodes. A null opcodes_device means the admin state has not been set up.
uint16_t zarnik_admin_list_query(struct zarnik_device *pf, struct plix_vq_cmd *cmd)
{
	plix_virtio_admin_cmd_layout *l = layout_get(cmd);
	if (!l)
		return Q_NORESOURCE;
	if (!pf->opcodes_device) {
		ZARNIK_DEV_LOG_ERR(pf, "Admin commands are not initialised");
		return Q_NORESOURCE;
	}
	l->out.admin_cmd_list.opcodes[0] = *pf->opcodes_device;
	return Q_OK;
}

// Stores the driver's choice of opcodes, replacing any earlier one. A refused choice leaves the
// stored mask as it was, and an empty mask is accepted.
uint16_t zarnik_admin_list_use(struct zarnik_device *pf, struct plix_vq_cmd *cmd)
{
	plix_virtio_admin_cmd_layout *l = layout_get(cmd);
	if (!l)
		return Q_NORESOURCE;
	if (!pf->opcodes_device || !pf->opcodes_driver) {
		ZARNIK_DEV_LOG_ERR(pf, "Admin commands are not initialised");
		return Q_NORESOURCE;
	}
	const uint64_t w = l->in.admin_cmd_list.opcodes[0];
	// One bit outside the offer refuses the whole mask. With 0x3E7FF offered, a driver mask of
	// 0x800 (opcode 11) leaves 0x800 after the AND and is rejected.
	if (w & ~*pf->opcodes_device) {
		ZARNIK_DEV_LOG_ERR(pf, "incompatible driver opcode[%d] %#llx ", 0, static_cast<unsigned long long>(w));
		return Q_INVALID_OPCODE;
	}
	*pf->opcodes_driver = w;
	return Q_OK;
}

// The answer comes from the PF's device capabilities alone; the group member id is not read, so it
// is the same whichever VF is named.
uint16_t zarnik_admin_lr_notify_info(struct zarnik_device *pf, struct plix_vq_cmd *cmd)
{
	plix_virtio_admin_cmd_layout *l = layout_get(cmd);
	if (!l)
		return Q_NORESOURCE;
	// A PF without a context ends in the same refusal as a device without doorbell BAR
	// information.
	const plix_context *sctx = pf->ctx ? pf->ctx->emu_mgr.sctx : nullptr;
	if (!sctx || !sctx->virtio_net_caps.doorbell_bar_info) {
		ZARNIK_DEV_LOG_ERR(pf, "FW does not support doorbell BAR query");
		return Q_NORESOURCE;
	}
	plix_virtio_admin_lr_notify_info *e = l->out.lr_notify_info;
	// Both entries are cleared first, so bytes not set below go out as zero. The output must have
	// room for two entries, the address and the terminator.
	memset(e, 0, 2 * sizeof(*e));
	e[0].flags = 2; /* the notify address lies in the member's own BAR */
	e[0].bar = sctx->virtio_net_caps.doorbell_bar_num;
	e[0].offset = sctx->virtio_net_caps.doorbell_bar_offset;
	e[1].flags = 0; /* ends the list */
	return Q_OK;
}

uint16_t zarnik_admin_cap_id_list_query(struct zarnik_device *pf, struct plix_vq_cmd *cmd)
{
	plix_virtio_admin_cmd_layout *l = layout_get(cmd);
	if (!l)
		return Q_NORESOURCE;
	// Unlike the two capability handlers below, this one passes on the command without looking at
	// the member id.
	return zarnik_lm_dev_cap_id_list_query(pf, &l->out);
}

uint16_t zarnik_admin_device_cap_get(struct zarnik_device *pf, struct plix_vq_cmd *cmd)
{
	plix_virtio_admin_cmd_layout *l = layout_get(cmd);
	if (!l)
		return Q_NORESOURCE;
	// Capabilities belong to the device and not to a VF, so a nonzero member is an invalid field
	// here, not an invalid member.
	if (l->hdr.hdr_v1_3.group_member_id != 0)
		return Q_INVALID_FIELD;
	return uint16_t(zarnik_lm_dev_device_cap_get(pf, cmd));
}

uint16_t zarnik_admin_device_cap_set(struct zarnik_device *pf, struct plix_vq_cmd *cmd)
{
	plix_virtio_admin_cmd_layout *l = layout_get(cmd);
	if (!l)
		return Q_NORESOURCE;
	if (l->hdr.hdr_v1_3.group_member_id != 0)
		return Q_INVALID_FIELD;
	return uint16_t(zarnik_lm_dev_device_cap_set(pf, cmd));
}

uint16_t zarnik_admin_res_obj_create(struct zarnik_device *pf, struct plix_vq_cmd *cmd)
{
	// No layout is looked up and no member is checked here: the command reaches the live-migration
	// layer as it came, and its status is returned unchanged.
	return zarnik_lm_dev_res_obj_create(pf, cmd);
}

uint16_t zarnik_admin_res_obj_destroy(struct zarnik_device *pf, struct plix_vq_cmd *cmd)
{
	return zarnik_lm_dev_res_obj_destroy(pf, cmd);
}

// The pattern of the VF commands from here on: the layout must be found before cmd_vf_idx reads
// its header, and the live-migration layer receives a zero-based VF index.
uint16_t zarnik_admin_dev_parts_metadata_get(struct zarnik_device *pf, struct plix_vq_cmd *cmd)
{
	plix_virtio_admin_cmd_layout *l = layout_get(cmd);
	uint16_t vf_idx = 0;
	if (!l)
		return Q_NORESOURCE;
	if (!cmd_vf_idx(l, &vf_idx))
		return Q_INVALID_MEMBER;
	return zarnik_lm_dev_parts_metadata_get(pf, vf_idx, &l->in, &l->out);
}

uint16_t zarnik_admin_dev_parts_get(struct zarnik_device *pf, struct plix_vq_cmd *cmd)
{
	plix_virtio_admin_cmd_layout *l = layout_get(cmd);
	uint16_t vf_idx = 0;
	if (!l)
		return Q_NORESOURCE;
	if (!cmd_vf_idx(l, &vf_idx))
		return Q_INVALID_MEMBER;
	// The output length goes along because the amount of parts data that fits depends on the
	// command's buffers.
	return zarnik_lm_dev_parts_get(pf, cmd, vf_idx, &l->in, zarnik_prov_admin_cmd_out_len_get(cmd));
}

uint16_t zarnik_admin_dev_parts_set(struct zarnik_device *pf, struct plix_vq_cmd *cmd)
{
	plix_virtio_admin_cmd_layout *l = layout_get(cmd);
	uint16_t vf_idx = 0;
	if (!l)
		return Q_NORESOURCE;
	if (!cmd_vf_idx(l, &vf_idx))
		return Q_INVALID_MEMBER;
	// Takes the whole command with its data and header lengths instead of the input layout.
	return zarnik_lm_dev_parts_set(pf, cmd, vf_idx, zarnik_prov_admin_cmd_specific_data_len_get(cmd),
		       zarnik_prov_admin_cmd_hdr_len_get(cmd));
}

uint16_t zarnik_admin_dev_mode_set(struct zarnik_device *pf, struct plix_vq_cmd *cmd)
{
	plix_virtio_admin_cmd_layout *l = layout_get(cmd);
	uint16_t vf_idx = 0;
	if (!l)
		return Q_NORESOURCE;
	if (!cmd_vf_idx(l, &vf_idx))
		return Q_INVALID_MEMBER;
	return zarnik_lm_dev_mode_set(pf, vf_idx, &l->in);
}

// Follows the same checks as the set handler, but passes the output part of the layout, where the
// mode is to be written.
uint16_t zarnik_admin_dev_mode_get(struct zarnik_device *pf, struct plix_vq_cmd *cmd)
{
	plix_virtio_admin_cmd_layout *l = layout_get(cmd);
	uint16_t vf_idx = 0;
	if (!l)
		return Q_NORESOURCE;
	if (!cmd_vf_idx(l, &vf_idx))
		return Q_INVALID_MEMBER;
	return zarnik_lm_dev_mode_get(pf, vf_idx, &l->out);
}

} // extern "C"
