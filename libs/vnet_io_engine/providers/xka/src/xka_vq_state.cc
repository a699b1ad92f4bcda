// State changes of a queue on the accelerator: one device call per queue
// through the command queue starts or quiesces its handlers; a receive
// queue's network RQ is forced into error before a suspend and recovered
// before the next start. Queries of the network RQ.
#include <cerrno>

#include <plix/plix_virtio_queue.h>
#include <plix/plix_virtq_attr.h>
#include <vnet_devx_cmds/vnet_devx_cmds.h>
#include <zarnik/zarnik_log.h>

#include "xka_register.h"
#include "xka_vq.h"

namespace {

// The modify bits this provider takes; of them only the state bit acts yet.
constexpr uint64_t kModifyAccepted = 0x3b9;

zarnik_xka_vq *of(zarnik_prov_vq *prov_vq)
{
	return prov_vq ? static_cast<zarnik_xka_vq *>(prov_vq->xka_q) : nullptr;
}

int invoke(zarnik_xka_vq *vq, zembra_func_t entry)
{
	zarnik_xka_cmd_q_params params{};
	zarnik_cmd_q_fill(&params, entry, vq->heap_memory);
	return zarnik_cmd_q_invoke(vq->xka_ctx->zembra_process, &vq->xka_ctx->cmd_q, &params);
}

int rq_recover_to_ready(zarnik_xka_vq *vq)
{
	qor5dv_devx_obj *obj = zembra_rq_get_object(vq->nw_rq.rq);
	uint32_t rqn = 0;
	zembra_rq_get_rq_num(vq->nw_rq.rq, &rqn);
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

int rq_set_err(zarnik_xka_vq *vq, uint32_t *rq_num)
{
	if (!vq->rq_forced_err) {
		const int err = zembra_rq_set_err_state(vq->nw_rq.rq);
		if (err)
			return err;
		vq->rq_forced_err = true;
	}
	if (rq_num)
		zembra_rq_get_rq_num(vq->nw_rq.rq, rq_num);
	return 0;
}

int suspend(zarnik_xka_vq *vq)
{
	int err = 0;
	zembra_func_t entry = nullptr;
	if (zarnik_xka_vq_is_rx(vq->vq_type)) {
		err = rq_set_err(vq, nullptr);
		if (err)
			ZARNIK_LOG_ERR("Failed to set RQ to error state, err(%d)", err);
		entry = vq->mrg_buff.is_enabled ? zarnik_mrg_rq_suspend_rpc_handler : zarnik_rq_suspend_rpc_handler;
	} else if (zarnik_xka_vq_is_tx(vq->vq_type)) {
		entry = zarnik_sq_suspend_rpc_handler;
	} else {
		entry = zarnik_ctrl_vq_suspend_rpc_handler;
	}
	if (!err) {
		err = invoke(vq, entry);
		if (err)
			ZARNIK_LOG_ERR("Failed to call cmd queue invoke for vq(%u), err(%d)", vq->idx, err);
	}
	if (err)
		ZARNIK_LOG_ERR("Failed to modify vq state to suspend, err(%d)", err);
	return err;
}

int start(zarnik_xka_vq *vq)
{
	zembra_func_t entry = nullptr;
	if (zarnik_xka_vq_is_rx(vq->vq_type)) {
		entry = zarnik_rq_rpc_handler;
		if (vq->rq_forced_err) {
			const int err = rq_recover_to_ready(vq);
			if (err) {
				ZARNIK_LOG_ERR("Failed to recover RQ to ready, err(%d)", err);
				return err;
			}
			entry = zarnik_rq_err_recover_rpc_handler;
		}
	} else if (zarnik_xka_vq_is_tx(vq->vq_type)) {
		entry = zarnik_sq_rpc_handler;
	} else {
		entry = zarnik_ctrl_vq_rpc_handler;
	}
	const int err = invoke(vq, entry);
	if (err)
		ZARNIK_LOG_ERR("Failed to call cmd queue invoke, err(%d)", err);
	return err;
}

} // namespace

int zarnik_xka_vq_state_modify(zarnik_xka_vq *vq, uint32_t state)
{
	if (state != PLIX_VIRTQ_STATE_RDY && state != PLIX_VIRTQ_STATE_SUSPEND)
		return 0;
	if (vq->vq_type > ZARNIK_XKA_VQ_PACKED_ADMIN)
		return -EINVAL;
	return state == PLIX_VIRTQ_STATE_SUSPEND ? suspend(vq) : start(vq);
}

extern "C" {

int zarnik_xka_vq_modify(zarnik_prov_vq *prov_vq, uint64_t mask, zarnik_prov_vq_attr *attr)
{
	zarnik_xka_vq *vq = of(prov_vq);
	if (!vq || !attr)
		return -EINVAL;
	if (mask & ~kModifyAccepted) {
		ZARNIK_LOG_ERR("Mask %#lx is not supported", static_cast<unsigned long>(mask));
		return -EINVAL;
	}
	if (!(mask & PLIX_VIRTIO_NET_QUEUE_MOD_STATE))
		return 0;
	const int err = zarnik_xka_vq_state_modify(vq, attr->vattr.state);
	if (err)
		ZARNIK_LOG_ERR("Failed to modify vq(%d) state to (%d), err(%d)", vq->idx, int(attr->vattr.state), err);
	return err;
}

int zarnik_xka_vq_rq_set_err(zarnik_prov_vq *prov_vq, uint32_t *rq_num)
{
	zarnik_xka_vq *vq = of(prov_vq);
	if (!vq || !zarnik_xka_vq_is_rx(vq->vq_type))
		return -EINVAL;
	return rq_set_err(vq, rq_num);
}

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

int zarnik_xka_vq_rq_cqn_get(zarnik_prov_vq *prov_vq, int *cqn)
{
	zarnik_xka_vq *vq = of(prov_vq);
	if (!vq || !cqn)
		return -EINVAL;
	*cqn = int(vq->nw_rq.cq.cq_num);
	return 0;
}

} // extern "C"
