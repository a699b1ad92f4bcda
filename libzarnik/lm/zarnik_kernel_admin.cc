// The kernel provider's command path: dispatch of each admin command to the
// PF's admin-command workers, and its execution through the opcode tables
// the admin-queue layer registers.
#include <zarnik_lm/zarnik_lm_kernel.h>

#include <atomic>
#include <cstdlib>

#include <plix/plix_vq_admin.h>
#include <vnet_io_engine/zarnik_prov.h>
#include <zarnik/zarnik_device.h>
#include <zarnik/zarnik_log.h>

#include "kernel_internal.h"

namespace {

// Admin commands enter through the dispatcher, which wraps each in a heap-allocated work item and
// queues it on a worker chosen from the group member id. The worker reads the command header,
// looks up a handler by group type and opcode in the registered tables, runs it, and completes the
// command with the resulting qualifier and its matching status. The table pointer is shared
// between registration and lookup; while it is null, SELF and SRIOV commands are answered with the
// invalid-opcode qualifier.
std::atomic<const zarnik_lm_admin_tables *> tables{nullptr};

enum : uint16_t {
	LIST_QUERY = 0,
	LIST_USE = 1,
	LEGACY_FIRST = 2,
	LEGACY_LAST = 6,
	CAP_ID_LIST_QUERY = 7,
	DEVICE_CAP_GET = 8,
	DRIVER_CAP_SET = 9,
	PARTS_FIRST = 14,
	PARTS_LAST = 17,
};

constexpr uint16_t Q_INVALID_OPCODE = VIRTIO_ADMIN_STATUS_Q_INVALID_OPCODE;
constexpr uint16_t Q_INVALID_GROUP = VIRTIO_ADMIN_STATUS_Q_INVALID_GROUP;

// The command status a qualifier stands for.
int status_of(uint16_t q)
{
	static const int map[] = {PLIX_VIRTIO_ADMIN_STATUS_OK, VIRTIO_ADMIN_STATUS_EINVAL, VIRTIO_ADMIN_STATUS_EINVAL,
				  VIRTIO_ADMIN_STATUS_EINVAL, VIRTIO_ADMIN_STATUS_EINVAL, VIRTIO_ADMIN_STATUS_EINVAL,
				  VIRTIO_ADMIN_STATUS_ENOMEM, VIRTIO_ADMIN_STATUS_EAGAIN};
	// The qualifier is the index: 6 gives ENOMEM, 7 gives EAGAIN, and 8 or more falls back to
	// EINVAL instead of reading past the array.
	return q < sizeof(map) / sizeof(map[0]) ? map[q] : VIRTIO_ADMIN_STATUS_EINVAL;
}

// Opcodes that belong to the SELF group. Sending one with the SRIOV group only logs a warning; its
// handler still runs.
bool self_only(uint16_t opcode)
{
	return opcode == LIST_QUERY || opcode == LIST_USE || opcode == CAP_ID_LIST_QUERY ||
	       opcode == DEVICE_CAP_GET || opcode == DRIVER_CAP_SET;
}

// The handler of a command, or null with the qualifier to answer.
zarnik_lm_admin_cmd_handler handler_of(zarnik_device *pf, uint16_t opcode, uint16_t group, uint16_t *q)
{
	*q = Q_INVALID_OPCODE;
	const zarnik_lm_admin_tables *t = tables.load(std::memory_order_acquire);
	// Must come before the lookups below, which index the tables by opcode unchecked.
	if (opcode >= ZARNIK_LM_ADMIN_OPCODES) {
		ZARNIK_DEV_LOG_ERR(pf, "invalid opcode %#x", unsigned(opcode));
		return nullptr;
	}
	if (group == VIRTIO_ADMIN_GROUP_TYPE_SELF) {
		zarnik_lm_admin_cmd_handler h = t && t->self ? t->self[opcode] : nullptr;
		if (!h)
			ZARNIK_DEV_LOG_ERR(pf, "Unsupported opcode %#x, with group_type=SELF", unsigned(opcode));
		return h;
	}
	if (group != VIRTIO_ADMIN_GROUP_TYPE_SRIOV) {
		*q = Q_INVALID_GROUP;
		return nullptr;
	}
	zarnik_lm_admin_cmd_handler h = t && t->sriov ? t->sriov[opcode] : nullptr;
	if (!h) {
		ZARNIK_DEV_LOG_ERR(pf, "Unsupported opcode %#x, with group_type=SRIOV", unsigned(opcode));
		return nullptr;
	}
	if (self_only(opcode))
		ZARNIK_DEV_LOG_WARN(pf, "OPCODE %#x Should be sent with GROUP_TYPE == SELF, invalid group type",
				    unsigned(opcode));
	// A device without a context counts as having neither capability, so opcodes 2-6 and 14-17 are
	// refused even when a handler is registered.
	const zarnik_caps *caps = pf->ctx ? &pf->ctx->caps : nullptr;
	if (opcode >= PARTS_FIRST && opcode <= PARTS_LAST && !(caps && caps->vspec_admin_lm_en)) {
		ZARNIK_DEV_LOG_ERR(pf, "Unsupported opcode %#x, vspec_admin_lm is false", unsigned(opcode));
		return nullptr;
	}
	if (opcode >= LEGACY_FIRST && opcode <= LEGACY_LAST && !(caps && caps->vspec_admin_legacy_en)) {
		ZARNIK_DEV_LOG_ERR(pf, "Unsupported opcode %#x, vspec_admin_legacy_interface is false",
				   unsigned(opcode));
		return nullptr;
	}
	return h;
}

} // namespace

const zarnik_lm_admin_tables *zarnik::lm::admin_tables()
{
	return tables.load(std::memory_order_acquire);
}

extern "C" {

void zarnik_lm_admin_tables_register(const struct zarnik_lm_admin_tables *t)
{
	// Only the pointer is stored, so the tables must outlive their use here. Release pairs with
	// the acquire loads, making entries filled in before registration visible to workers.
	tables.store(t, std::memory_order_release);
}

void zarnik_kernel_admin_cmd_handle(struct wq_work *work)
{
	// The cast relies on wq_work being the first member of the work item.
	auto *w = reinterpret_cast<zarnik_admin_vq_cb_work *>(work);
	zarnik_device *pf = w->admin_vq->dev;
	plix_vq_cmd *cmd = w->cmd;
	const plix_virtio_admin_cmd_layout *l = zarnik_prov_admin_cmd_layout_get(cmd);
	uint16_t q = Q_INVALID_OPCODE;
	if (l) {
		const plix_virtio_admin_cmd_hdr_v1_3 &h = l->hdr.hdr_v1_3;
		ZARNIK_DEV_LOG_DBG(pf, "opcode %#x group_type %#x group_member_id %#llx", unsigned(h.opcode),
				   unsigned(h.group_type), static_cast<unsigned long long>(h.group_member_id));
		// On null, q already holds the refusal reason; otherwise the handler's return value
		// replaces it.
		if (zarnik_lm_admin_cmd_handler handler = handler_of(pf, h.opcode, h.group_type, &q))
			q = handler(pf, cmd);
	}
	zarnik_prov_admin_cmd_complete(cmd, status_of(q), q, false);
	free(w);
}

void zarnik_kernel_admin_cmd_dispatcher(void *ctx, struct plix_vq_cmd *cmd)
{
	auto *avq = static_cast<zarnik_admin_vq *>(ctx);
	zarnik_device *pf = avq ? avq->dev : nullptr;
	// Success takes a device reference, which each later exit has to drop.
	if (!pf || !zarnik_is_dev_open_and_dev_get(pf, __func__))
		return;
	const plix_virtio_admin_cmd_layout *l = zarnik_prov_admin_cmd_layout_get(cmd);
	const uint16_t opcode = l ? l->hdr.hdr_v1_3.opcode : 0;
	const uint32_t vf_idx = uint32_t(l ? l->hdr.hdr_v1_3.group_member_id : 0) - 1u;
	auto *w = static_cast<zarnik_admin_vq_cb_work *>(calloc(1, sizeof(zarnik_admin_vq_cb_work)));
	if (!w) {
		ZARNIK_DEV_LOG_ERR(pf, "Failed to allocate memory for admin vq work");
		zarnik_refcount_dec(&pf->dev_ref, __func__);
		return;
	}
	w->cmd = cmd;
	w->admin_vq = avq;
	wq_work_init(&w->wq_work, zarnik_kernel_admin_cmd_handle);
	const uint32_t workers = avq->cmd_wq ? avq->cmd_wq->num_workers : 0;
	// Commands for one member share a worker: with 4 workers, member id 6 gives index 5 and worker
	// 1. The zero check avoids a modulo by zero.
	const uint16_t worker = uint16_t(workers ? vf_idx % workers : vf_idx);
	ZARNIK_DEV_LOG_DBG(pf, "Dispatch kernel admin cmd opcode %#x for vf %d on worker(%d)", unsigned(opcode),
			   int(vf_idx), int(worker));
	int err = wq_queue_work_on(avq->cmd_wq, &w->wq_work, worker);
	if (err) {
		ZARNIK_DEV_LOG_ERR(pf, "Failed to queue admin vq work, err(%d)", err);
		// Once queued, the item belongs to the worker, which frees it; only a failed queueing
		// leaves it to be freed here.
		free(w);
	}
	zarnik_refcount_dec(&pf->dev_ref, __func__);
}

} // extern "C"
