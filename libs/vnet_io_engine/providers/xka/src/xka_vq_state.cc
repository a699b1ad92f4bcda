// State changes of a queue on the accelerator: one device call per queue
// through the command queue starts or quiesces its handlers (several queues
// go in one batch); a receive queue's network RQ is forced into error before
// a suspend and recovered before the next start; a transmit queue's slot in
// the scheduler's doorbell hash follows its state while the scheduler runs;
// while the device logs dirty pages, a suspended queue's used ring is marked.
// Modify (dirty-map parameters, moderation, force trigger) and the queries
// of the network RQ.
#include <cerrno>
#include <cstddef>

#include <plix/plix_device.h>
#include <plix/plix_virtio_queue.h>
#include <plix/plix_virtq_attr.h>
#include <vnet_devx_cmds/vnet_devx_cmds.h>
#include <zarnik/zarnik_log.h>
#include <zarnik/zarnik_types.h>

#include "xka_register.h"
#include "xka_vq.h"

namespace {

// The modify bits this provider takes.
constexpr uint64_t kModifyAccepted = 0x3b9;
// Upper bound of one batch; it also sizes the pointer array on the stack in
// zarnik_xka_vq_batch_modify, so both batch functions check `num` against it before touching the
// queues.
constexpr int kBatchMax = ZARNIK_XKA_CMD_Q_MAX;

// A null handle and a handle without a queue both come out as null, so callers need a single test.
zarnik_xka_vq *of(zarnik_prov_vq *prov_vq)
{
	return prov_vq ? static_cast<zarnik_xka_vq *>(prov_vq->xka_q) : nullptr;
}

// The device entry points of a queue, by its kind.
zembra_func_t start_entry(const zarnik_xka_vq *vq)
{
	// rq_forced_err picks the recovering variant of the receive handler, so the answer changes
	// once zarnik_xka_rq_recover_to_ready has cleared the flag.
	if (zarnik_xka_vq_is_rx(vq->vq_type))
		return vq->rq_forced_err ? zarnik_rq_err_recover_rpc_handler : zarnik_rq_rpc_handler;
	if (zarnik_xka_vq_is_tx(vq->vq_type))
		return zarnik_sq_rpc_handler;
	// Control and admin queues, split or packed, end here; both state-change paths refuse kinds
	// above ZARNIK_XKA_VQ_PACKED_ADMIN, so no other value reaches this line from them.
	return zarnik_ctrl_vq_rpc_handler;
}

zembra_func_t suspend_entry(const zarnik_xka_vq *vq)
{
	if (zarnik_xka_vq_is_rx(vq->vq_type))
		return vq->mrg_buff.is_enabled ? zarnik_mrg_rq_suspend_rpc_handler : zarnik_rq_suspend_rpc_handler;
	if (zarnik_xka_vq_is_tx(vq->vq_type))
		return zarnik_sq_suspend_rpc_handler;
	return zarnik_ctrl_vq_suspend_rpc_handler;
}

zembra_func_t trigger_entry(const zarnik_xka_vq *vq)
{
	return zarnik_xka_vq_is_ctrl_or_admin(vq->vq_type) ? zarnik_ctrl_vq_force_trigger_rpc_handler
							   : zarnik_vq_force_trigger_rpc_handler;
}

// Sends a batch of one: the zeroed parameter block gets a single entry, with the queue's
// device-side context address as the handler's argument.
int invoke(zarnik_xka_vq *vq, zembra_func_t entry)
{
	zarnik_xka_cmd_q_params params{};
	zarnik_cmd_q_fill(&params, entry, vq->heap_memory);
	return zarnik_cmd_q_invoke(vq->xka_ctx->zembra_process, &vq->xka_ctx->cmd_q, &params);
}

uint32_t rq_num_of(const zarnik_xka_vq *vq)
{
	// Preset to 0, which is what callers get if the runtime call writes nothing; its return code
	// is not looked at.
	uint32_t rqn = 0;
	zembra_rq_get_rq_num(vq->nw_rq.rq, &rqn);
	return rqn;
}

// Can be repeated: once rq_forced_err is set the card is not called again and only the number is
// reported. The flag is set after the card has accepted the change, so a failed attempt is tried
// again on the next call. It stays set until zarnik_xka_rq_recover_to_ready clears it.
int rq_set_err(zarnik_xka_vq *vq, uint32_t *rq_num)
{
	if (!vq->rq_forced_err) {
		const int err = zembra_rq_set_err_state(vq->nw_rq.rq);
		if (err)
			return err;
		vq->rq_forced_err = true;
	}
	if (rq_num)
		*rq_num = rq_num_of(vq);
	return 0;
}

bool logging(const zarnik_xka_vq *vq)
{
	return vq->dev && (vq->dev->status & ZARNIK_DEV_LOGGING_STARTED);
}

// The dirty log of the queue's device (the emulated device's data), or null.
plix_zarnik_migration_log *log_of(const zarnik_xka_vq *vq)
{
	const plix_device *pdev = vq->dev ? vq->dev->plix.dev : nullptr;
	auto *net = pdev ? static_cast<plix_virtio_net_device *>(pdev->dd_data) : nullptr;
	return net ? &net->lattr : nullptr;
}

// With no device data log_of gives null, which the marking function answers with -EINVAL.
int mark_used_ring(zarnik_xka_vq *vq)
{
	const int err = zarnik_xka_used_ring_mark_dirty(vq->dev, vq, log_of(vq));
	if (err)
		ZARNIK_LOG_ERR("Failed to dirty log err(%d)", err);
	return err;
}

// Works in three steps: cut off the queue's source of work (RQ to error, or scheduler hash slot
// removed), tell the device handler to suspend, then mark the used ring if the device is logging.
// A failure in the first step skips the device call. A marking error is returned although the
// queue itself is already suspended.
int suspend(zarnik_xka_vq *vq)
{
	int err = 0;
	if (zarnik_xka_vq_is_rx(vq->vq_type)) {
		// A queue already forced (by rq_set_err or an earlier suspend)
		// is not forced again: the card refuses ERR to ERR.
		err = rq_set_err(vq, nullptr);
		if (err)
			ZARNIK_LOG_ERR("Failed to set RQ to error state, err(%d)", err);
	} else if (zarnik_xka_vq_is_tx(vq->vq_type) && vq->xka_ctx->tx_sched_enabled) {
		err = zarnik_xka_tx_sched_hash_remove(vq);
		if (err)
			ZARNIK_LOG_ERR("Failed to remove hash entry");
	}
	if (!err) {
		err = invoke(vq, suspend_entry(vq));
		if (err)
			ZARNIK_LOG_ERR("Failed to call cmd queue invoke for vq(%u), err(%d)", vq->idx, err);
	}
	if (err) {
		ZARNIK_LOG_ERR("Failed to modify vq state to suspend, err(%d)", err);
		return err;
	}
	return logging(vq) ? mark_used_ring(vq) : 0;
}

int start(zarnik_xka_vq *vq)
{
	// The hash slot follows the queue's state only while the scheduler is enabled; otherwise a
	// transmit queue needs just the device call.
	if (zarnik_xka_vq_is_tx(vq->vq_type) && vq->xka_ctx->tx_sched_enabled) {
		const int err = zarnik_xka_tx_sched_hash_add(vq);
		if (err) {
			ZARNIK_LOG_ERR("Failed to add hash entry, err(%d)", err);
			return err;
		}
	}
	// Chosen before the recovery: a queue that was in error restarts.
	const zembra_func_t entry = start_entry(vq);
	// The RQ has to be back in RDY before the device handler is started on it, so a failed
	// recovery ends the start here.
	if (zarnik_xka_vq_is_rx(vq->vq_type) && vq->rq_forced_err) {
		const int err = zarnik_xka_rq_recover_to_ready(vq);
		if (err) {
			ZARNIK_LOG_ERR("Failed to recover RQ to ready, err(%d)", err);
			return err;
		}
	}
	const int err = invoke(vq, entry);
	if (err)
		ZARNIK_LOG_ERR("Failed to call cmd queue invoke, err(%d)", err);
	return err;
}

// What a queue of a batch needs before its device call, and the call's
// entry point: 0, or the failure that stops the batch.
int batch_prepare(zarnik_xka_vq *vq, bool suspending, zembra_func_t *entry)
{
	if (vq->vq_type > ZARNIK_XKA_VQ_PACKED_ADMIN)
		return -EINVAL;
	*entry = suspending ? suspend_entry(vq) : start_entry(vq);
	// A receive queue needs work here on each suspend, but on a start only if its RQ was forced
	// into error. A start of an unforced one falls through both branches and returns 0 with just
	// its entry point set. That entry was picked above, while rq_forced_err still had its old
	// value.
	if (zarnik_xka_vq_is_rx(vq->vq_type) && (suspending || vq->rq_forced_err)) {
		// Read ahead of the state change only so that the failure messages can name the RQ.
		const uint32_t rqn = rq_num_of(vq);
		const int err = suspending ? rq_set_err(vq, nullptr) : zarnik_xka_rq_recover_to_ready(vq);
		if (err) {
			if (suspending)
				ZARNIK_LOG_ERR("Failed to move VQ(%u) RQ(%d) to err, err(%d)", vq->idx, int(rqn), err);
			else
				ZARNIK_LOG_ERR("Failed to move VQ(%u) RQ(%d) to ready, err(%d)", vq->idx, int(rqn), err);
			return err;
		}
	} else if (zarnik_xka_vq_is_tx(vq->vq_type) && vq->xka_ctx->tx_sched_enabled) {
		const int err = suspending ? zarnik_xka_tx_sched_hash_remove(vq) : zarnik_xka_tx_sched_hash_add(vq);
		if (err) {
			if (suspending)
				ZARNIK_LOG_ERR("Failed to remove hash entry, err(%d)", err);
			else
				ZARNIK_LOG_ERR("Failed to add hash entry, err(%d)", err);
			ZARNIK_LOG_ERR("Failed to set tx sched hash err(%d)", err);
			return err;
		}
	}
	return 0;
}

} // namespace

int zarnik_xka_vq_state_modify(zarnik_xka_vq *vq, uint32_t state)
{
	// Tested before the queue kind, so a state that is ignored returns 0 even for a kind that
	// would be refused below.
	if (state != PLIX_VIRTQ_STATE_RDY && state != PLIX_VIRTQ_STATE_SUSPEND)
		return 0;
	if (vq->vq_type > ZARNIK_XKA_VQ_PACKED_ADMIN)
		return -EINVAL;
	return state == PLIX_VIRTQ_STATE_SUSPEND ? suspend(vq) : start(vq);
}

// Prepares the queues one by one, collecting their device calls in one parameter block, and then
// issues a single command. If queue i fails, the function returns before that command, while the
// preparation of queues 0 to i-1 stays in place; rq_forced_err still tells which RQs were forced,
// so a later start recovers them.
int zarnik_xka_vq_state_batch_modify(zarnik_xka_vq **vqs, uint32_t state, int num)
{
	if (num < 0 || num > kBatchMax || (num && !vqs))
		return -EINVAL;
	const bool suspending = state == PLIX_VIRTQ_STATE_SUSPEND;
	zarnik_xka_cmd_q_params params{};
	zarnik_xka_ctx *ctx = nullptr;
	for (int i = 0; i < num; i++) {
		zarnik_xka_vq *vq = vqs[i];
		// One command queue serves the whole batch, so each queue must belong to the context of
		// the first.
		if (!vq || (ctx && vq->xka_ctx != ctx))
			return -EINVAL;
		ctx = vq->xka_ctx;
		zembra_func_t entry = nullptr;
		const int err = batch_prepare(vq, suspending, &entry);
		if (err)
			return err;
		zarnik_cmd_q_fill(&params, entry, vq->heap_memory);
	}
	// An empty batch goes to the command queue too, which refuses it.
	const int err = ctx ? zarnik_cmd_q_invoke(ctx->zembra_process, &ctx->cmd_q, &params)
			    : zarnik_cmd_q_invoke(nullptr, nullptr, &params);
	if (err) {
		ZARNIK_LOG_ERR("Failed to call cmd queue invoke, err(%d)", err);
		return err;
	}
	if (!suspending)
		return 0;
	// A marking error does not stop the loop, since the remaining queues are suspended as well and
	// their pages must reach the log. If queues 1 and 3 fail, queue 1's error is returned.
	int first = 0;
	for (int i = 0; i < num; i++) {
		if (!logging(vqs[i]))
			continue;
		const int merr = mark_used_ring(vqs[i]);
		if (merr && !first)
			first = merr;
	}
	return first;
}

int zarnik_xka_vq_force_trigger(zarnik_xka_vq *vq)
{
	const int err = invoke(vq, trigger_entry(vq));
	if (err)
		ZARNIK_LOG_ERR("Failed to call cmd queue invoke, err(%d)", err);
	return err;
}

// The RQ returns to RDY through RST in two DevX commands, each naming the state it expects to
// leave. rq_forced_err is cleared only after both succeed, so after a failure the queue still
// counts as forced.
int zarnik_xka_rq_recover_to_ready(zarnik_xka_vq *vq)
{
	qor5dv_devx_obj *obj = zembra_rq_get_object(vq->nw_rq.rq);
	const uint32_t rqn = rq_num_of(vq);
	if (!obj) {
		ZARNIK_LOG_ERR("Failed to recover RQ(%u): missing DevX object", rqn);
		return -EINVAL;
	}
	int err = qor_devx_rq_state_modify(obj, rqn, QOR_DEVX_RQ_STATE_ERR, QOR_DEVX_RQ_STATE_RST);
	if (err) {
		ZARNIK_LOG_ERR("Failed to recover RQ(%u) ERR->RST, err(%d)", rqn, err);
		return err;
	}
	err = qor_devx_rq_state_modify(obj, rqn, QOR_DEVX_RQ_STATE_RST, QOR_DEVX_RQ_STATE_RDY);
	if (err) {
		ZARNIK_LOG_ERR("Failed to recover RQ(%u) RST->RDY, err(%d)", rqn, err);
		return err;
	}
	vq->rq_forced_err = false;
	ZARNIK_LOG_DBG("Recovered RQ(0x%08x) to RDY after suspend", rqn);
	return 0;
}

// The host table goes first because it chooses the slot and yields the device address that the
// copy is written to.
int zarnik_xka_tx_sched_hash_add(zarnik_xka_vq *vq)
{
	zarnik_xka_ctx *ctx = vq->xka_ctx;
	uint64_t daddr = 0;
	const uint32_t id = vq->guest_db_to_cq_ctx.emu_db_to_cq_id;
	const int err = ctx->tx_sched_hash.add(id, &vq->hash_entry, &daddr);
	if (err)
		return err;
	// event_ctx_entry is narrowed to 16 bits: slot 5 stays 5, while -1 (no slot) becomes 0xffff.
	const zarnik_xka_sched_dev_hash_entry e = {id, 1, uint16_t(vq->event_ctx_entry)};
	const int werr = zembra_host2dev_memcpy(ctx->zembra_process, &e, sizeof(e), daddr);
	if (werr)
		ZARNIK_LOG_ERR("Failed to copy hash data from host to dev.");
	return werr;
}

int zarnik_xka_tx_sched_hash_remove(zarnik_xka_vq *vq)
{
	zarnik_xka_ctx *ctx = vq->xka_ctx;
	uint64_t daddr = 0;
	// If the host table removed nothing there is no device slot to clear, and that counts as
	// success. Otherwise the device copy is overwritten with a zeroed entry.
	if (!ctx->tx_sched_hash.remove(&vq->hash_entry, &daddr))
		return 0;
	const zarnik_xka_sched_dev_hash_entry e = {};
	const int err = zembra_host2dev_memcpy(ctx->zembra_process, &e, sizeof(e), daddr);
	if (err)
		ZARNIK_LOG_ERR("Failed to remove hash entry in device.");
	return err;
}

// Works on the CQ in nw_rq, so zarnik_xka_vq_modify calls it for receive queues only. Any other
// period mode returns 0 and changes nothing; if the runtime call fails, the caller's mode is left
// as it was.
int zarnik_xka_vq_mod(zarnik_xka_vq *vq, plix_virtio_queue_attr *vattr)
{
	uint32_t mode = 0;
	switch (vattr->queue_period_mode) {
	case PLIX_VIRTQ_PERIOD_UPON_EVENT:
		mode = ZEMBRA_CQ_PERIOD_MODE_EVENT;
		break;
	case PLIX_VIRTQ_PERIOD_UPON_CQE:
		mode = ZEMBRA_CQ_PERIOD_MODE_CQE;
		break;
	default:
		return 0;
	}
	const int err = zembra_cq_modify_moderation(vq->nw_rq.cq.cq, vattr->queue_max_count, vattr->queue_period, mode);
	if (err)
		return err;
	// The caller's record keeps the runtime's mode value.
	vattr->queue_period_mode = plix_virtq_period_mode(mode);
	return 0;
}

extern "C" {

// Applies the requested changes in a fixed order: dirty-map parameters, dirty-map enable, state,
// moderation, trigger. An error in the two dirty-map writes returns at once, so the state is not
// changed without them. From the state change on, later steps still run after an error and the
// first error is returned.
int zarnik_xka_vq_modify(zarnik_prov_vq *prov_vq, uint64_t mask, zarnik_prov_vq_attr *attr)
{
	zarnik_xka_vq *vq = of(prov_vq);
	if (!vq || !attr)
		return -EINVAL;
	// One bit outside the accepted set refuses the whole request before anything is changed: 0x2
	// is not in 0x3b9, so a mask of 0x3 fails although bit 0 is accepted.
	if (mask & ~kModifyAccepted) {
		ZARNIK_LOG_ERR("Mask %#lx is not supported", static_cast<unsigned long>(mask));
		return -EINVAL;
	}
	plix_virtio_queue_attr &va = attr->vattr;
	zembra_process *process = vq->xka_ctx->zembra_process;
	if (mask & PLIX_VIRTIO_NET_QUEUE_MOD_DIRTY_MAP_PARAM) {
		// The first word packs the log page shift in bits 0 to 4 and the map mode in bits 5 and 6:
		// vhost_log_page 12 with mode 1 gives 12 | 32 = 0x2c. Higher bits of either value are
		// dropped.
		const zarnik_xka_dirtymap_para para = {
			uint32_t(va.vhost_log_page & 0x1fu) | (uint32_t(va.dirty_map_mode & 0x3u) << 5),
			vq->dev ? vq->dev->lm_ctx.dp_mkey : 0, va.dirty_map_addr};
		// Overwrites just this member of the context in device memory; offsetof must therefore
		// match the layout the device handler uses.
		const int err = zembra_host2dev_memcpy(
			process, &para, sizeof(para),
			vq->heap_memory + offsetof(zarnik_xka_event_handler_ctx, dirty_map_para));
		if (err) {
			ZARNIK_LOG_ERR("Failed to modify dirty log enable, err(%d)", err);
			return err;
		}
	}
	// Written after the parameters, so that when both bits are given the device does not see
	// logging enabled with the old address and key.
	if (mask & PLIX_VIRTIO_NET_QUEUE_MOD_DIRTY_MAP_ENABLE) {
		const uint8_t enable = va.dirty_map_dump_enable ? 1 : 0;
		const int err = zembra_host2dev_memcpy(
			process, &enable, sizeof(enable),
			vq->heap_memory + offsetof(zarnik_xka_event_handler_ctx, dirty_log_enable));
		if (err) {
			ZARNIK_LOG_ERR("Failed to modify dirty log enable, err(%d)", err);
			return err;
		}
	}
	int first = 0;
	if (mask & PLIX_VIRTIO_NET_QUEUE_MOD_STATE) {
		const int err = zarnik_xka_vq_state_modify(vq, va.state);
		if (err) {
			ZARNIK_LOG_ERR("Failed to modify vq(%d) state to (%d), err(%d)", vq->idx, int(va.state), err);
			first = err;
		}
	}
	// On queues that are not receive queues the period bit is accepted and has no effect.
	if ((mask & PLIX_VIRTIO_NET_QUEUE_PERIOD) && zarnik_xka_vq_is_rx(vq->vq_type)) {
		const int err = zarnik_xka_vq_mod(vq, &va);
		if (err) {
			ZARNIK_LOG_ERR("Failed to modify vq(%d) moderation, err(%d)", vq->idx, err);
			if (!first)
				first = err;
		}
	}
	// Comes last, so a request that also carries a state change triggers the handler after that
	// change has been attempted, even if it failed.
	if (mask & PLIX_VIRTIO_NET_QUEUE_TRIGGER) {
		const int err = zarnik_xka_vq_force_trigger(vq);
		if (err) {
			ZARNIK_LOG_ERR("Failed to do vq(%d) queue_trigger, err(%d)", vq->idx, err);
			if (!first)
				first = err;
		}
	}
	return first;
}

int zarnik_xka_vq_start_logging(zarnik_prov_vq *prov_vq, uint64_t mask, zarnik_prov_vq_attr *attr)
{
	return zarnik_xka_vq_modify(prov_vq, mask, attr);
}

// Changes state only: other accepted bits are ignored, and without the state bit the call returns
// 0 before the arrays are looked at. The state of attrs[0] applies to all queues; the other
// attributes are not read.
int zarnik_xka_vq_batch_modify(zarnik_prov_vq **prov_vqs, uint64_t mask, zarnik_prov_vq_attr **attrs, int num)
{
	if (num > kBatchMax) {
		ZARNIK_LOG_ERR("Num %d exceeds %d", num, kBatchMax);
		return -EINVAL;
	}
	if (mask & ~kModifyAccepted) {
		ZARNIK_LOG_ERR("Mask %#lx is not supported", static_cast<unsigned long>(mask));
		return -EINVAL;
	}
	if (!(mask & PLIX_VIRTIO_NET_QUEUE_MOD_STATE))
		return 0;
	if (num < 0 || (num && (!prov_vqs || !attrs || !attrs[0])))
		return -EINVAL;
	// A null handle becomes a null entry here, which zarnik_xka_vq_state_batch_modify refuses with
	// -EINVAL when it reaches it.
	zarnik_xka_vq *vqs[kBatchMax];
	for (int i = 0; i < num; i++)
		vqs[i] = of(prov_vqs[i]);
	// With num 0 there is no attrs[0] to read; RDY merely fills the argument, and the empty batch
	// is still passed on to be refused.
	const int err = zarnik_xka_vq_state_batch_modify(vqs, num ? attrs[0]->vattr.state : PLIX_VIRTQ_STATE_RDY, num);
	if (err)
		ZARNIK_LOG_ERR("Failed to modify vqs state, err(%d)", err);
	return err;
}

// Leaves the queue marked as forced, so its next suspend skips the error transition and its next
// start recovers the RQ. `rq_num` may be null.
int zarnik_xka_vq_rq_set_err(zarnik_prov_vq *prov_vq, uint32_t *rq_num)
{
	zarnik_xka_vq *vq = of(prov_vq);
	if (!vq || !zarnik_xka_vq_is_rx(vq->vq_type))
		return -EINVAL;
	return rq_set_err(vq, rq_num);
}

// A queue that is not a receive queue, or has no RQ, reports number 0. With a null handle only the
// type is written and the result is still 0.
int zarnik_xka_vq_rq_query(zarnik_prov_vq *prov_vq, zarnik_prov_rq *rq)
{
	if (!rq)
		return -EINVAL;
	zarnik_xka_vq *vq = of(prov_vq);
	rq->type = 0;
	if (vq) {
		uint32_t num = 0;
		if (vq->nw_rq.rq && zarnik_xka_vq_is_rx(vq->vq_type))
			zembra_rq_get_rq_num(vq->nw_rq.rq, &num);
		rq->num = int(num);
	}
	return 0;
}

zembra_cq *zarnik_xka_vq_nw_cq(zarnik_prov_vq *prov_vq)
{
	zarnik_xka_vq *vq = of(prov_vq);
	// The receive CQ wins if present, then the transmit CQ; null means neither exists or there is
	// no queue.
	return vq ? vq->nw_rq.cq.cq ? vq->nw_rq.cq.cq : vq->nw_sq.cq.cq : nullptr;
}

// Returns the number stored in the host's record of the receive CQ, without asking the device.
int zarnik_xka_vq_rq_cqn_get(zarnik_prov_vq *prov_vq, int *cqn)
{
	zarnik_xka_vq *vq = of(prov_vq);
	if (!vq || !cqn)
		return -EINVAL;
	*cqn = int(vq->nw_rq.cq.cq_num);
	return 0;
}

} // extern "C"
