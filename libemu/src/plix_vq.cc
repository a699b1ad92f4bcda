// The virtqueue command engine and registered buffers.
//
// Everything a tunnel message and a guest descriptor carry is checked before
// use: a message shorter than its header or than the descriptors it claims
// is cut to what it holds (at most max_tunnel_desc descriptors); a message
// that arrives with no free command is dropped and logged; a chain whose next
// index leaves the ring, or that is longer than the ring (a loop), and a
// chain for which no descriptor record is left, make the command fatal.
//
// A fatal command gives its descriptor records back at once when none of its
// transfers is in flight (a chain the guest built wrongly, a failed fetch, a
// status that could not be written, a completion that could not be sent);
// otherwise the records stay counted with it until its last transfer
// completes, and its owner hears no more of it. So no chain, however built,
// can drain the pool.
//
// With in-order completions a command that turns fatal no longer holds back
// the ones behind it: every command completed behind it goes out then, in
// arrival order, once.
#include <cerrno>
#include <cstdlib>
#include <algorithm>
#include <cstring>

#include <infiniband/verbs.h>

#include <vnet_devx_cmds/vnet_devx_cmds.h>

#include "plix/plix_log.h"
#include "plix/plix_mkey.h"
#include "plix/plix_settings.h"
#include "plix/plix_vq.h"
#include "plix_device_internal.h"
#include "plix_internal.h"
#include "plix_vq_internal.h"

static_assert(sizeof(vring_desc) == 16);
static_assert(sizeof(plix_vq_header) == PLIX_VQ_HEADER_LEN);
static_assert(sizeof(plix_vq_completion) == PLIX_VQ_COMPLETION_LEN);
static_assert(offsetof(plix_vq_completion, len) == 4);

namespace plix {

namespace {

constexpr size_t BUF_HDR = 64;

struct buf_hdr {
	ibv_mr *mr;
};
static_assert(sizeof(buf_hdr) <= BUF_HDR);

buf_hdr *hdr_of(void *p)
{
	return reinterpret_cast<buf_hdr *>(static_cast<char *>(p) - BUF_HDR);
}

plix_vq_cmd_desc *take_desc(plix_vq *vq)
{
	plix_vq_cmd_desc *d = TAILQ_FIRST(&vq->desc_pool.free_descs);
	if (d)
		TAILQ_REMOVE(&vq->desc_pool.free_descs, d, entry);
	return d;
}

void add_desc(plix_vq_cmd *cmd, plix_vq_cmd_desc *d)
{
	TAILQ_INSERT_TAIL(&cmd->descs, d, entry);
	cmd->num_descs++;
}

// Gives the command's records back to the head of the pool.
void release_descs(plix_vq_cmd *cmd)
{
	plix_vq_cmd_desc *d;
	while ((d = TAILQ_LAST(&cmd->descs, plix_vq_cmd_desc_list))) {
		TAILQ_REMOVE(&cmd->descs, d, entry);
		TAILQ_INSERT_HEAD(&cmd->vq->desc_pool.free_descs, d, entry);
	}
	cmd->num_descs = 0;
}

// The last transfer of a command that turned fatal while it was in flight:
// the records it used go back now; the owner's callback is not called.
void fatal_transfers_done(plix_dma_completion *comp, int)
{
	plix_vq_cmd *cmd = reinterpret_cast<plix_vq_cmd *>(reinterpret_cast<char *>(comp) -
							   offsetof(plix_vq_cmd, dma_comp));
	release_descs(cmd);
}

// Moves the command to the fatal list: it is never completed or reused. Its
// records go back unless a transfer of its is still in flight.
void move_fatal(plix_vq_cmd *cmd)
{
	plix_vq *vq = cmd->vq;
	cmd->pending_completion = false;
	TAILQ_REMOVE(&vq->inflight_cmds, cmd, entry);
	TAILQ_INSERT_HEAD(&vq->fatal_cmds, cmd, entry);
	PLIX_LOG_ERR("Request %p entered fatal state and cannot be completed", static_cast<void *>(cmd));
	if (cmd->dma_comp.count > 0) {
		PLIX_LOG_ERR("virtq %d: %d descriptor records held until the transfers of head %u complete",
			     vq->index, cmd->num_descs, static_cast<unsigned>(cmd->id));
		cmd->dma_comp.func = fatal_transfers_done;
		return;
	}
	release_descs(cmd);
}

// A chain the guest built wrongly: the command can never be completed.
void malformed(plix_vq_cmd *cmd, const char *why)
{
	PLIX_LOG_ERR("virtq %d: chain of head %u: %s", cmd->vq->index, static_cast<unsigned>(cmd->id), why);
	plix_vq_cmd_fatal(cmd);
}

void fetch_next(plix_vq_cmd *cmd);

void fetch_done(plix_dma_completion *comp, int status)
{
	plix_vq_cmd *cmd = reinterpret_cast<plix_vq_cmd *>(reinterpret_cast<char *>(comp) -
							   offsetof(plix_vq_cmd, dma_comp));
	if (status) {
		PLIX_LOG_ERR("virtq %d: descriptor read failed, status %d", cmd->vq->index, status);
		plix_vq_cmd_fatal(cmd);
		return;
	}
	plix_vq_cmd_desc *last = TAILQ_LAST(&cmd->descs, plix_vq_cmd_desc_list);
	if (!(last->desc.flags & PLIX_VRING_DESC_F_NEXT)) {
		cmd->vq->cmd_ops->handle(cmd);
		return;
	}
	fetch_next(cmd);
}

// Reads the descriptor that the chain's last one names.
void fetch_next(plix_vq_cmd *cmd)
{
	plix_vq *vq = cmd->vq;
	plix_vq_cmd_desc *last = TAILQ_LAST(&cmd->descs, plix_vq_cmd_desc_list);
	const uint16_t next = last->desc.next;
	if (next >= vq->size) {
		malformed(cmd, "next index outside the ring");
		return;
	}
	if (static_cast<size_t>(cmd->num_descs) >= vq_max_chain(vq)) {
		malformed(cmd, "longer than the ring");
		return;
	}
	plix_vq_cmd_desc *d = take_desc(vq);
	if (!d) {
		malformed(cmd, "no descriptor record left");
		return;
	}
	memset(&d->desc, 0, sizeof(d->desc));
	add_desc(cmd, d);
	cmd->dma_comp.func = fetch_done;
	cmd->dma_comp.count = 1;
	int ret = plix_dma_q_read(vq->dma_q, &d->desc, sizeof(d->desc), vq->desc_pool.lkey,
				  vq->desc_pa + 16ULL * next, vq->xmkey, &cmd->dma_comp);
	if (ret) {
		cmd->dma_comp.count = 0;
		PLIX_LOG_ERR("virtq %d: descriptor read not posted, err %d", vq->index, ret);
		plix_vq_cmd_fatal(cmd);
	}
}

void rw_relay(plix_dma_completion *comp, int status)
{
	plix_vq_cmd *cmd = reinterpret_cast<plix_vq_cmd *>(reinterpret_cast<char *>(comp) -
							   offsetof(plix_vq_cmd, dma_comp));
	if (cmd->done_cb)
		cmd->done_cb(cmd, status);
}

// Sends the command's completion: the command is free again, or fatal (not
// draining: the caller is the drain, or completes out of order).
void execute_completion(plix_vq_cmd *cmd)
{
	plix_vq *vq = cmd->vq;
	plix_vq_completion c = {cmd->id, cmd->len};
	int ret = plix_dma_q_send_completion(vq->dma_q, &c, sizeof(c));
	if (ret) {
		PLIX_LOG_ERR("virtq %d: completion of head %u not sent, err %d", vq->index,
			     static_cast<unsigned>(cmd->id), ret);
		move_fatal(cmd);
		return;
	}
	release_descs(cmd);
	TAILQ_REMOVE(&vq->inflight_cmds, cmd, entry);
	TAILQ_INSERT_HEAD(&vq->free_cmds, cmd, entry);
}

// In-order completions: while the oldest command in flight is completed,
// send it. Each is unmarked before it is sent, so it goes out once; a send
// that fails moves it to the fatal list and the loop goes on with the next.
// Nothing here calls back into the owner, so the drain never nests.
void drain_in_order(plix_vq *vq)
{
	plix_vq_cmd *oldest;
	while ((oldest = TAILQ_LAST(&vq->inflight_cmds, plix_vq_cmd_list)) && oldest->pending_completion) {
		oldest->pending_completion = false;
		execute_completion(oldest);
	}
}

} // namespace

} // namespace plix

extern "C" int plix_vq_init_cmds(plix_vq *vq, size_t size, const plix_vq_cmd_ops *ops, plix_vq_cmd_desc *pool,
				 uint32_t lkey)
{
	vq->cmd_ops = ops;
	vq->size = size;
	TAILQ_INIT(&vq->free_cmds);
	TAILQ_INIT(&vq->inflight_cmds);
	TAILQ_INIT(&vq->fatal_cmds);
	TAILQ_INIT(&vq->desc_pool.free_descs);
	vq->desc_pool.entries = pool;
	vq->desc_pool.lkey = lkey;
	for (size_t i = 0; i < size; i++) {
		plix_vq_cmd *cmd = ops->create(vq, static_cast<int>(i));
		if (!cmd) {
			plix::vq_delete_cmds(vq);
			return -EINVAL;
		}
		TAILQ_INSERT_TAIL(&vq->free_cmds, cmd, entry);
	}
	for (size_t i = 0; i < size; i++)
		TAILQ_INSERT_TAIL(&vq->desc_pool.free_descs, &pool[i], entry);
	return 0;
}

namespace plix {

void vq_delete_cmds(plix_vq *vq)
{
	plix_vq_cmd *cmd;
	while ((cmd = TAILQ_FIRST(&vq->free_cmds))) {
		TAILQ_REMOVE(&vq->free_cmds, cmd, entry);
		if (vq->cmd_ops && vq->cmd_ops->delete_cmd)
			vq->cmd_ops->delete_cmd(cmd);
	}
}

} // namespace plix

using namespace plix;

namespace {

// The firmware virtqueue of a command queue.
int create_fw_queue(plix_vq *vq, plix_vq_create_attr *attr)
{
	plix_device *sdev = attr->sdev;
	const plix_virtio_caps *caps = attr->caps;
	auto *hw_q = static_cast<plix_virtio_queue *>(plix_calloc(1, sizeof(plix_virtio_queue)));
	if (!hw_q)
		return -ENOMEM;
	if (caps->virtio_q_counters) {
		hw_q->ctrs_obj = plix_virtio_create_queue_counters(sdev);
		if (!hw_q->ctrs_obj) {
			free(hw_q);
			return -ENODEV;
		}
	}

	plix_virtio_net_queue_attr w = {};
	plix_virtio_queue_attr &a = w.vattr;
	a.type = PLIX_VIRTQ_SPLIT_MODE;
	a.ev_mode = attr->msix_vector == PLIX_VQ_NO_MSIX ? PLIX_VIRTQ_NO_MSIX_MODE : PLIX_VIRTQ_MSIX_MODE;
	a.full_emulation = true;
	a.virtio_version_1_0 = true;
	a.offload_type = PLIX_VIRTQ_OFFLOAD_DESC_TUNNEL;
	a.max_tunnel_desc = caps->max_tunnel_desc;
	a.event_qpn_or_msix = attr->msix_vector;
	a.idx = static_cast<uint16_t>(attr->index);
	a.size = static_cast<uint16_t>(attr->size);
	a.desc = attr->desc_pa;
	a.driver = attr->driver_pa;
	a.device = attr->device_pa;
	a.pd = attr->pd;
	a.hw_available_index = attr->hw_avail_index;
	a.hw_used_index = attr->hw_used_index;
	a.dma_mkey = attr->xmkey;
	w.hw_available_index = attr->hw_avail_index;
	w.hw_used_index = attr->hw_used_index;
	if (ibv_qp *fw = plix_dma_q_get_fw_qp(vq->dma_q)) {
		a.tisn_or_qpn = fw->qp_num;
		a.vhca_id = vnet_devx_get_dev_vhca_id(fw->context);
		w.tisn_or_qpn = a.tisn_or_qpn;
		w.vhca_id = a.vhca_id;
	}
	a.queue_period_mode = PLIX_VIRTQ_PERIOD_DEFAULT;

	int ret = plix_virtio_create_hw_queue(sdev, hw_q, caps, &a);
	if (ret) {
		plix_devx_obj_destroy(hw_q->ctrs_obj);
		free(hw_q);
		return ret;
	}
	if (!hw_q->mod_allowed_mask) {
		ret = plix_virtio_get_mod_fields_queue(hw_q);
		if (ret)
			PLIX_LOG_ERR("Failed to query queue mod fields");
	}
	if (!ret) {
		a.state = PLIX_VIRTQ_STATE_RDY;
		ret = plix_virtio_modify_queue(hw_q, PLIX_VIRTIO_NET_QUEUE_MOD_STATE, &a);
		if (ret)
			PLIX_LOG_ERR("Failed to modify plix_vq hw_q");
	}
	if (ret) {
		plix_virtio_destroy_hw_queue(hw_q);
		plix_devx_obj_destroy(hw_q->ctrs_obj);
		free(hw_q);
		return ret;
	}
	vq->hw_q = hw_q;
	return 0;
}

void destroy_fw_queue(plix_vq *vq)
{
	if (!vq->hw_q)
		return;
	plix_virtio_destroy_hw_queue(vq->hw_q);
	plix_devx_obj_destroy(vq->hw_q->ctrs_obj);
	free(vq->hw_q);
	vq->hw_q = nullptr;
}

} // namespace

extern "C" {

void *plix_buf_alloc(ibv_pd *pd, size_t size)
{
	if (size > SIZE_MAX - BUF_HDR - 63)
		return nullptr;
	const size_t total = (BUF_HDR + size + 63) & ~static_cast<size_t>(63);
	void *block = aligned_alloc(64, total);
	if (!block)
		return nullptr;
	memset(block, 0, total);
	void *user = static_cast<char *>(block) + BUF_HDR;
	ibv_mr *mr = plix_reg_mr(pd, user, size ? size : 1);
	if (!mr) {
		free(block);
		return nullptr;
	}
	hdr_of(user)->mr = mr;
	return user;
}

void plix_buf_free(void *buf)
{
	if (!buf)
		return;
	buf_hdr *h = hdr_of(buf);
	if (h->mr)
		ibv_dereg_mr(h->mr);
	free(h);
}

uint32_t plix_buf_get_mkey(void *buf)
{
	return buf ? hdr_of(buf)->mr->lkey : 0;
}

void plix_vq_cmd_create(plix_vq *vq, plix_vq_cmd *cmd)
{
	cmd->vq = vq;
	TAILQ_INIT(&cmd->descs);
	cmd->num_descs = 0;
}

void plix_vq_cmd_destroy(plix_vq_cmd *)
{
}

plix_vq_cmd_desc_list *plix_vq_cmd_get_descs(plix_vq_cmd *cmd)
{
	return &cmd->descs;
}

void plix_vq_rx_cb(plix_dma_q *q, const void *data, uint32_t data_len, uint32_t)
{
	auto *vq = static_cast<plix_vq *>(q->uctx);
	if (data_len < PLIX_VQ_HEADER_LEN) {
		PLIX_LOG_ERR("virtq %d: tunnel message of %u bytes dropped", vq->index, data_len);
		return;
	}
	plix_vq_header h;
	memcpy(&h, data, PLIX_VQ_HEADER_LEN);
	plix_vq_cmd *cmd = TAILQ_FIRST(&vq->free_cmds);
	if (!cmd) {
		PLIX_LOG_ERR("virtq %d: no free command for head %u: message dropped", vq->index,
			     static_cast<unsigned>(h.desc_head_idx));
		return;
	}
	TAILQ_REMOVE(&vq->free_cmds, cmd, entry);
	TAILQ_INSERT_HEAD(&vq->inflight_cmds, cmd, entry);
	cmd->len = 0;
	cmd->id = h.desc_head_idx;
	cmd->pending_completion = false;

	/* Never more descriptors than the message holds, nor than a message may carry. */
	size_t n = h.num_descs;
	const size_t held = (data_len - PLIX_VQ_HEADER_LEN) / sizeof(vring_desc);
	if (n > held)
		n = held;
	if (vq->caps && n > vq->caps->max_tunnel_desc)
		n = vq->caps->max_tunnel_desc;
	if (h.desc_head_idx >= vq->size) {
		malformed(cmd, "head index outside the ring");
		return;
	}
	if (n == 0) {
		malformed(cmd, "no descriptor");
		return;
	}
	const auto *src = static_cast<const uint8_t *>(data) + PLIX_VQ_HEADER_LEN;
	for (size_t i = 0; i < n; i++) {
		plix_vq_cmd_desc *d = take_desc(vq);
		if (!d) {
			malformed(cmd, "no descriptor record left");
			return;
		}
		memcpy(&d->desc, src + i * sizeof(vring_desc), sizeof(vring_desc));
		add_desc(cmd, d);
		if (!(d->desc.flags & PLIX_VRING_DESC_F_NEXT))
			break;
	}
	if (vq->cmd_ops->prefetch)
		vq->cmd_ops->prefetch(cmd);
	plix_vq_cmd_desc *last = TAILQ_LAST(&cmd->descs, plix_vq_cmd_desc_list);
	if (!(last->desc.flags & PLIX_VRING_DESC_F_NEXT)) {
		vq->cmd_ops->handle(cmd);
		return;
	}
	fetch_next(cmd);
}

int plix_vq_cmd_descs_rw(plix_vq_cmd *cmd, plix_vq_cmd_desc *first, size_t offset, void *buf, size_t total_len,
			 uint32_t lkey, plix_vq_cmd_done_cb_t done_cb, bool write)
{
	cmd->dma_comp.func = rw_relay;
	cmd->done_cb = done_cb;
	if (!total_len || !first)
		return 0;
	plix_vq *vq = cmd->vq;
	auto *local = static_cast<char *>(buf);
	size_t left = total_len;
	size_t off = offset;
	for (plix_vq_cmd_desc *d = first; d && left; d = TAILQ_NEXT(d, entry), off = 0) {
		/* Never into a buffer the driver gave the device to read only. */
		if (write && !(d->desc.flags & PLIX_VRING_DESC_F_WRITE))
			continue;
		if (off >= d->desc.len)
			continue;
		const size_t len = std::min<size_t>(d->desc.len - off, left);
		cmd->dma_comp.count++;
		int ret = write ? plix_dma_q_write(vq->dma_q, local, len, lkey, d->desc.addr + off, vq->xmkey,
						   &cmd->dma_comp)
				: plix_dma_q_read(vq->dma_q, local, len, lkey, d->desc.addr + off, vq->xmkey,
						  &cmd->dma_comp);
		if (ret) {
			cmd->dma_comp.count--;
			return ret;
		}
		if (write)
			cmd->len += static_cast<uint32_t>(len);
		local += len;
		left -= len;
	}
	return 0;
}

void plix_vq_cmd_complete(plix_vq_cmd *cmd)
{
	plix_vq *vq = cmd->vq;
	if (!(vq->op_flags & PLIX_VQ_OP_FLAGS_IN_ORDER_COMPLETIONS)) {
		execute_completion(cmd);
		return;
	}
	cmd->pending_completion = true;
	drain_in_order(vq);
}

void plix_vq_cmd_fatal(plix_vq_cmd *cmd)
{
	plix_vq *vq = cmd->vq;
	move_fatal(cmd);
	/* The ones completed behind it wait no more for it. */
	if (vq->op_flags & PLIX_VQ_OP_FLAGS_IN_ORDER_COMPLETIONS)
		drain_in_order(vq);
}

plix_dma_q *plix_vq_get_dma_q(plix_vq *vq)
{
	return vq->dma_q;
}

plix_virtio_queue *plix_vq_get_hw_q(plix_vq *vq)
{
	return vq->hw_q;
}

ibv_cq *plix_vq_get_vcq(plix_vq *vq)
{
	return vq->dma_q && vq->dma_q->sw_qp.rx_cq ? plix_cq_to_verbs_cq(vq->dma_q->sw_qp.rx_cq) : nullptr;
}

int plix_vq_create(plix_vq *vq, plix_vq_create_attr *attr, const plix_vq_cmd_ops *ops)
{
	if (!vq || !attr || !ops || !ops->create || !ops->handle || !attr->caps || !attr->size ||
	    attr->size > 32768)
		return -EINVAL;
	memset(vq, 0, sizeof(*vq));

	plix_dma_q_create_attr qa = {};
	qa.tx_qsize = static_cast<uint32_t>(attr->size);
	qa.tx_elem_size = static_cast<uint32_t>(ops->ftr_size > 8 ? ops->ftr_size : 8);
	qa.rx_qsize = static_cast<uint32_t>(attr->size);
	qa.rx_elem_size = 16U * attr->caps->max_tunnel_desc + PLIX_VQ_HEADER_LEN;
	qa.uctx = vq;
	qa.mode = static_cast<int>(plix_env_getenv(PLIX_DMA_Q_OPMODE));
	qa.rx_cb = plix_vq_rx_cb;
	qa.comp_channel = attr->comp_channel;
	qa.comp_vector = attr->comp_vector;
	qa.comp_context = vq;
	vq->dma_q = plix_dma_q_create(attr->pd, &qa);
	if (!vq->dma_q)
		return -EINVAL;
	if (attr->comp_channel) {
		vq->comp_channel = attr->comp_channel;
		plix_dma_q_arm(vq->dma_q);
	}

	uint16_t used = 0;
	if (attr->in_recovery &&
	    plix_virtio_get_used_index_from_host(vq->dma_q, attr->device_pa, attr->xmkey, &used)) {
		plix_dma_q_destroy(vq->dma_q);
		vq->dma_q = nullptr;
		return -EINVAL;
	}
	attr->hw_avail_index = used;
	attr->hw_used_index = used;

	/* The pool first: its records go on the free list with the commands. */
	auto *pool = static_cast<plix_vq_cmd_desc *>(plix_buf_alloc(attr->pd, attr->size * sizeof(plix_vq_cmd_desc)));
	if (!pool || plix_vq_init_cmds(vq, attr->size, ops, pool, plix_buf_get_mkey(pool))) {
		plix_buf_free(pool);
		plix_dma_q_destroy(vq->dma_q);
		vq->dma_q = nullptr;
		return -EINVAL;
	}
	vq->caps = attr->caps;
	vq->index = attr->index;
	vq->xmkey = attr->xmkey;
	vq->desc_pa = attr->desc_pa;

	if (create_fw_queue(vq, attr)) {
		vq_delete_cmds(vq);
		plix_buf_free(pool);
		plix_dma_q_destroy(vq->dma_q);
		vq->dma_q = nullptr;
		return -EINVAL;
	}
	vq->driver_pa = attr->driver_pa;
	vq->device_pa = attr->device_pa;
	vq->op_flags = attr->op_flags;
	vq->vctrl = attr->vctrl;
	vq->admin_priv = attr->admin_priv;
	vq->state = PLIX_VQ_STATE_RUNNING;
	return 0;
}

void plix_vq_destroy(plix_vq *vq)
{
	if (!vq)
		return;
	destroy_fw_queue(vq);
	plix_buf_free(vq->desc_pool.entries);
	vq->desc_pool.entries = nullptr;
	vq_delete_cmds(vq);
	if (vq->dma_q)
		plix_dma_q_destroy(vq->dma_q);
	vq->dma_q = nullptr;
}

} // extern "C"
