// The two pools of 64 loopback DMA queues with their shadow areas, and the
// two pools of 32 auxiliary handlers.
#include <endian.h>

#include <cerrno>
#include <cstdio>
#include <new>

#include <qor5/qor5dv.h>
#include <zarnik/zarnik_log.h>

#include "xka_dma_q.h"
#include "xka_later.h"
#include "xka_register.h"

namespace {

// Builds the receive and transmit pools of DMA queues, each queue being a reliable connection to
// itself that copies into its own slices of shared shadow areas. A pool is first assembled in a
// host image, which is then copied to the device and announced by a command-queue batch; the
// auxiliary handlers are announced in the same way. The health scan works on the same queues, so a
// pool publishes and withdraws them through `created` under the scan lock. Recycling a failed
// queue reuses the state changes that first brought it up. The command queue and the health
// records must exist before a pool is created.
constexpr uint32_t kQueues = ZARNIK_XKA_DMA_Q_POOL_SIZE;
constexpr uint32_t kAccessAll = ZEMBRA_ACCESS_LOCAL_WRITE | ZEMBRA_ACCESS_REMOTE_WRITE | ZEMBRA_ACCESS_REMOTE_READ |
				ZEMBRA_ACCESS_REMOTE_ATOMIC;
constexpr uint32_t kOps = ZEMBRA_QP_OP_RDMA_WRITE | ZEMBRA_QP_OP_RDMA_READ | ZEMBRA_QP_OP_ATOMIC_CMP_SWAP;
// The send queue takes 64 bytes for each entry of its depth.
constexpr uint32_t kSqBytes = 64u << ZARNIK_XKA_DMA_Q_LOG_SQ_DEPTH;

// Area sizes and slices: receive and transmit.
struct PoolShape {
	uint64_t shadow_size, ring_off, desc_slice, ring_slice;
};
// Each shadow area holds 64 descriptor slices followed by 64 ring slices. For receive, 64 * 65536
// = 4194304 = 0x400000 is where the rings start, and 64 * 8192 = 524288 more gives 4718592. For
// transmit, 64 * 16384 = 0x100000, and 64 * 2048 more gives 1179648. A change to one slice must
// carry through to the offset and the size.
constexpr PoolShape kRxShape = {4718592, 0x400000, 65536, 8192};
constexpr PoolShape kTxShape = {1179648, 0x100000, 16384, 2048};
// The same rule without a second part: 64 * 4096 = 262144, and for the headers below 64 * 2048 =
// 131072.
constexpr uint64_t kPackedSize = 262144, kPackedSlice = 4096;
constexpr uint64_t kHdrSize = 131072, kHdrSlice = 2048;

// Returns the key id in big-endian order, the form in which the device image holds the keys of the
// areas.
uint32_t key_id_be(zembra_mkey *k)
{
	uint32_t id = 0;
	zembra_mkey_get_id(k, &id);
	return htobe32(id);
}

// Allocates zeroed device memory and a key that covers all of it. On failure both outputs are
// cleared, so area_destroy() can be called on them without effect.
int area_create(zarnik_xka_ctx *x, uint64_t size, uint32_t access, uint64_t *daddr, zembra_mkey **key,
		const char *alloc_msg, const char *key_msg)
{
	int err = zarnik_xka_mm_zalloc(x->zembra_process, size, daddr);
	if (err) {
		ZARNIK_LOG_ERR("%s, err(%d)", alloc_msg, err);
		*daddr = 0;
		return err;
	}
	const zembra_device_mkey_attr ka = {x->emu_mgr_ibv_pd, *daddr, size, access};
	err = zembra_device_mkey_create(x->zembra_process, &ka, key);
	if (err) {
		ZARNIK_LOG_ERR("%s, err(%d)", key_msg, err);
		*key = nullptr;
		zarnik_xka_mm_free(x->zembra_process, *daddr);
		*daddr = 0;
	}
	return err;
}

// The key goes before the memory it covers. Either may be absent, as in a receive pool, which has
// no header area.
void area_destroy(zarnik_xka_ctx *x, uint64_t &daddr, zembra_mkey *&key)
{
	if (key)
		zembra_device_mkey_destroy(key);
	if (daddr)
		zarnik_xka_mm_free(x->zembra_process, daddr);
	key = nullptr;
	daddr = 0;
}

// Holds what the transitions have in common. `qpn` is the queue's own number, given as the remote
// end, which is what makes the connection a loopback.
zembra_qp_modify_attr loopback_attr(uint32_t state, uint32_t qpn)
{
	zembra_qp_modify_attr m{};
	m.next_state = state;
	m.remote_qpn = qpn;
	m.access_mask = kAccessAll;
	m.ops_flags = kOps;
	m.path_mtu = 3;
	m.min_rnr_nak_timer = 18;
	m.retry_count = 7;
	m.port = 1;
	m.fl = 1;
	m.grh = 1;
	return m;
}

// RST to RTS, connected to itself.
int to_rts(zembra_qp *qp, uint32_t qpn)
{
	zembra_qp_modify_attr m = loopback_attr(ZEMBRA_QP_STATE_INIT, qpn);
	int err = zembra_qp_modify(qp, &m);
	if (err) {
		ZARNIK_LOG_ERR("Failed to modify DEV QP to INIT state, err(%d)", err);
		return err;
	}
	m = loopback_attr(ZEMBRA_QP_STATE_RTR, qpn);
	m.log_rra_max = 4;
	err = zembra_qp_modify(qp, &m);
	if (err) {
		ZARNIK_LOG_ERR("Failed to modify DEV QP to RTR state, err(%d)", err);
		return err;
	}
	m = loopback_attr(ZEMBRA_QP_STATE_RTS, qpn);
	m.log_sra_max = 4;
	err = zembra_qp_modify(qp, &m);
	if (err)
		ZARNIK_LOG_ERR("Failed to modify DEV QP to RTS state, err(%d)", err);
	return err;
}

// Accepts a queue that is only partly built and clears its fields, so the slot holds no stale
// handles. The QP goes before the CQ it reports to, and each object before the memory it works in.
void queue_destroy(zarnik_xka_ctx *x, zarnik_dma_q &q, zarnik_xka_cq &cq)
{
	zembra_process *p = x->zembra_process;
	if (q.qp)
		zembra_qp_destroy(reinterpret_cast<zembra_qp *>(uintptr_t(q.qp)));
	if (q.qp_dbr_daddr)
		zarnik_xka_mm_free(p, q.qp_dbr_daddr);
	if (q.qp_sq_daddr)
		zarnik_xka_mm_free(p, q.qp_sq_daddr);
	if (cq.cq)
		zembra_cq_destroy(cq.cq);
	zarnik_xka_mm_cq_ring_free(p, cq.cq_ring_daddr);
	if (cq.dbr_daddr)
		zarnik_xka_mm_free(p, cq.dbr_daddr);
	q.qp = 0;
	q.qp_dbr_daddr = q.qp_sq_daddr = 0;
	cq = {};
}

// Leaves its partial work in `cq` on failure; queue_create() then cleans up with queue_destroy().
int queue_cq_create(zarnik_xka_ctx *x, zarnik_xka_cq &cq)
{
	zembra_process *p = x->zembra_process;
	cq.cq_ring_daddr = zarnik_xka_mm_cq_ring_alloc(p, ZARNIK_XKA_DMA_Q_LOG_CQ_DEPTH);
	// The doorbell record is allocated only if the ring was. A missing ring gives -errno, or
	// -ENOMEM when errno is 0, so the failure cannot pass for success.
	int err = cq.cq_ring_daddr ? zarnik_xka_mm_zalloc(p, 8, &cq.dbr_daddr) : (errno ? -errno : -ENOMEM);
	if (err) {
		ZARNIK_LOG_ERR("Failed to alloc memory for CQ, err:%d", err);
		return err;
	}
	uint32_t eqn = 0, uar_id = 0;
	err = qor5dv_devx_query_eqn(x->emu_mgr_ibv_ctx, 0, &eqn);
	if (err) {
		ZARNIK_LOG_WARN("devx query_eqn failed, ret(%d) errno(%s)", err, strerror(errno));
		ZARNIK_LOG_ERR("Failed to query EQN for thread CQ, err:%d", err);
		// Positive error codes become -EIO, which keeps the result negative for the callers.
		return err < 0 ? err : -EIO;
	}
	zembra_uar_get_id(x->zembra_uar, &uar_id);
	zembra_cq_attr a{};
	a.log_cq_depth = ZARNIK_XKA_DMA_Q_LOG_CQ_DEPTH;
	a.elem_type = ZEMBRA_CQ_ELEMENT_TYPE_NON_XKA_CQ;
	// With the non-XKA element type this field carries the event queue number just queried, not a
	// device thread.
	a.thread_or_eqn = eqn;
	a.uar_id = uar_id;
	a.overrun_ignore = 1;
	a.cq_ring_daddr = cq.cq_ring_daddr;
	a.dbr_daddr = cq.dbr_daddr;
	err = zembra_cq_create(p, x->emu_mgr_ibv_ctx, &a, &cq.cq);
	if (!err)
		err = zembra_cq_get_cq_num(cq.cq, &cq.cq_num);
	if (err) {
		ZARNIK_LOG_ERR("Failed to create DEV CQ, err:%d", err);
		return err;
	}
	cq.log_cq_depth = ZARNIK_XKA_DMA_Q_LOG_CQ_DEPTH;
	return 0;
}

int queue_qp_create(zarnik_xka_ctx *x, zarnik_dma_q &q, const zarnik_xka_cq &cq)
{
	zembra_process *p = x->zembra_process;
	int err = zarnik_xka_mm_zalloc(p, 8, &q.qp_dbr_daddr);
	if (!err)
		err = zarnik_xka_mm_zalloc(p, kSqBytes, &q.qp_sq_daddr);
	if (err) {
		ZARNIK_LOG_ERR("Failed to alloc wq buffer, err:%d", err);
		return err;
	}
	uint32_t uar_id = 0;
	zembra_uar_get_id(x->zembra_uar, &uar_id);
	zembra_qp_attr a{};
	a.transport = ZEMBRA_QP_TRANSPORT_RC;
	a.uar_id = uar_id;
	a.access_mask = kAccessAll;
	a.ops_flags = kOps;
	a.pd = x->emu_mgr_ibv_pd;
	a.log_sq_depth = ZARNIK_XKA_DMA_Q_LOG_SQ_DEPTH;
	// Send and receive completions share the queue's one CQ.
	a.sq_cqn = a.rq_cqn = cq.cq_num;
	a.rq_type = 3;
	a.qp_wq_buff_daddr = q.qp_sq_daddr;
	a.qp_wq_dbr_daddr = q.qp_dbr_daddr;
	a.isolate_vl_tc = x->isolate_vl_tc;
	zembra_qp *qp = nullptr;
	err = zembra_qp_create(p, x->emu_mgr_ibv_ctx, &a, &qp);
	if (err) {
		ZARNIK_LOG_ERR("Failed to create DEV QP, err:%d", err);
		return err;
	}
	// Stored before the state changes, so that queue_destroy() finds the QP if one of them fails.
	q.qp = uintptr_t(qp);
	err = zembra_qp_get_qp_num(qp, &q.qp_num);
	if (!err)
		err = to_rts(qp, q.qp_num);
	if (err) {
		ZARNIK_LOG_ERR("Failed to move zembra QP from RST to RTS,err:%d", err);
		ZARNIK_LOG_ERR("Failed to transition zembra QP from RST to RTS,err:%d", err);
	}
	return err;
}

// Queue i of the pool with its slices of the areas and its health record.
int queue_create(zarnik_xka_ctx *x, zarnik_xka_dma_q_pool &pool, uint32_t i, const PoolShape &shape)
{
	zarnik_dma_q &q = pool.dev_access.qps[i];
	zarnik_xka_cq &cq = pool.cqs[i];
	int err = queue_cq_create(x, cq);
	if (err) {
		ZARNIK_LOG_ERR("Failed to alloc dma_q cq, err:%d", err);
		queue_destroy(x, q, cq);
		return err;
	}
	err = queue_qp_create(x, q, cq);
	if (err) {
		ZARNIK_LOG_ERR("Failed to alloc dma_q qp, err:%d", err);
		queue_destroy(x, q, cq);
		return err;
	}
	q.fetch_cq_ctx.cqn = cq.cq_num;
	q.fetch_cq_ctx.ring = q.fetch_cq_ctx.cqe = cq.cq_ring_daddr;
	q.fetch_cq_ctx.dbr = cq.dbr_daddr + 4;
	q.hw_qp_sq_pi = 0;
	q.hw_qp_depth = 1u << ZARNIK_XKA_DMA_Q_LOG_SQ_DEPTH;
	q.zarnik_shadow_vq_mkey = key_id_be(pool.zarnik_shadow_vq_mkey);
	q.packed_vq_shadow_mkey = key_id_be(pool.shadow_packed_vq_mkey);
	// Slices follow the queue index. Receive queue 3 gets its descriptors at 3 * 65536 = 196608
	// from the start of the area, and its ring at 4194304 + 3 * 8192 = 4218880.
	q.desc_table = pool.zarnik_shadow_vq_ctx_daddr + i * shape.desc_slice;
	q.packed_desc_ring = pool.shadow_packed_vq_ctx_daddr + i * kPackedSlice;
	const uint64_t ring = pool.vnet_avail_ring_daddr + i * shape.ring_slice;
	if (pool.tx) {
		q.tx_q.vnet_hdr_rctx_mkey = key_id_be(pool.vnet_hdr_rctx_mkey);
		q.tx_q.vnet_hdr_rctx = pool.vnet_hdr_rctx_daddr + i * kHdrSlice;
		q.tx_q.avail_ring = ring;
	} else {
		q.rx_q.avail_ring = ring;
	}
	zarnik_xka_dma_q_health &h = x->blocks->health;
	// Both pools share one array of records, receive first: receive queue 5 uses record 5,
	// transmit queue 5 uses record 64 + 5 = 69.
	zarnik_xka_dma_q_state &st = zarnik_xka_dma_q_states(x)[(pool.tx ? kQueues : 0) + i];
	q.health_addr = uintptr_t(&st);
	q.health_lkey = h.state.mr->lkey;
	// Reset for the new queue, so that an error noted for an earlier one does not count against
	// it.
	st.qp_num = q.qp_num;
	st.qp_in_error = 0;
	q.inj_cq_err_arm = q.inj_cq_err_fired = 0;
	return 0;
}

// Accepts a pool at any point of its creation, because parts not yet made are 0 or null. The
// queues are destroyed before the areas they copy into.
void pool_release(zarnik_xka_ctx *x, zarnik_xka_dma_q_pool &pool)
{
	zembra_process *p = x->zembra_process;
	if (pool.pool_daddr)
		zarnik_xka_mm_free(p, pool.pool_daddr);
	pool.pool_daddr = 0;
	uint32_t n = 0;
	{
		// The scan sees no queue of the pool from now on.
		std::lock_guard<std::mutex> lk(x->blocks->scan_lock);
		n = pool.created;
		// Once this is 0 the scan finds no queue here, so the loop below can destroy the queues
		// without holding the lock.
		pool.created = 0;
	}
	for (uint32_t i = n; i-- > 0;)
		queue_destroy(x, pool.dev_access.qps[i], pool.cqs[i]);
	if (pool.dev_access.stack_daddr)
		zarnik_xka_mm_free(p, pool.dev_access.stack_daddr);
	pool.dev_access.stack_daddr = 0;
	area_destroy(x, pool.shadow_packed_vq_ctx_daddr, pool.shadow_packed_vq_mkey);
	area_destroy(x, pool.zarnik_shadow_vq_ctx_daddr, pool.zarnik_shadow_vq_mkey);
	area_destroy(x, pool.vnet_hdr_rctx_daddr, pool.vnet_hdr_rctx_mkey);
}

// Every failure after the first area goes through pool_release(). If the header area itself fails,
// there is nothing else to release, so the function returns directly.
int pool_create(zarnik_xka_ctx *x, zarnik_xka_dma_q_pool &pool, bool tx)
{
	pool.tx = tx;
	const PoolShape &shape = tx ? kTxShape : kRxShape;
	// Added to the keys of the header and shadow areas; the key of the packed area is created
	// without it.
	const uint32_t ro = x->relax_ordering ? ZEMBRA_ACCESS_RELAXED_ORDERING : 0;
	const uint32_t rwr = ZEMBRA_ACCESS_LOCAL_WRITE | ZEMBRA_ACCESS_REMOTE_WRITE | ZEMBRA_ACCESS_REMOTE_READ;
	int err = 0;
	if (tx) {
		err = area_create(x, kHdrSize, ZEMBRA_ACCESS_LOCAL_WRITE | ZEMBRA_ACCESS_REMOTE_WRITE | ro,
				  &pool.vnet_hdr_rctx_daddr, &pool.vnet_hdr_rctx_mkey, "Failed to allocate dev ctx",
				  "Failed to create fetch mkey");
		if (err) {
			ZARNIK_LOG_ERR("Failed to alloc tx_hdr_rctx, err:%d", err);
			return err;
		}
	}
	err = area_create(x, shape.shadow_size, rwr | ro, &pool.zarnik_shadow_vq_ctx_daddr, &pool.zarnik_shadow_vq_mkey,
			  "Failed to allocate shadow table ctx buffer", "Failed to create shadow table mkey");
	if (err) {
		ZARNIK_LOG_ERR("Failed to alloc shadow_vq_ctx, err:%d", err);
		pool_release(x, pool);
		return err;
	}
	// The rings lie in the shadow area behind the descriptor slices and share its key, so they
	// have no allocation of their own to free.
	pool.vnet_avail_ring_daddr = pool.zarnik_shadow_vq_ctx_daddr + shape.ring_off;
	err = area_create(x, kPackedSize, rwr, &pool.shadow_packed_vq_ctx_daddr, &pool.shadow_packed_vq_mkey,
			  "Failed to allocate packed shadow ring", "Failed to create packed shadow vq mkey");
	if (err) {
		if (tx)
			ZARNIK_LOG_ERR("Failed to alloc shadow_vq_ctx for packed VQ, err:%d", err);
		else
			ZARNIK_LOG_ERR("Failed to alloc shadow_vq_ctx for packed VQ, err:(%d)", err);
		pool_release(x, pool);
		return err;
	}
	err = zembra_buf_dev_alloc(x->zembra_process, ZARNIK_XKA_DMA_Q_STACK_SIZE, &pool.dev_access.stack_daddr);
	if (err) {
		if (tx)
			ZARNIK_LOG_ERR("Failed to allocate tx dma_q_pool stack, err(%d)", err);
		else
			ZARNIK_LOG_ERR("Failed to allocate rx dma_q_pool stack, err(%d)", err);
		pool.dev_access.stack_daddr = 0;
		pool_release(x, pool);
		return err;
	}
	for (uint32_t i = 0; i < kQueues; i++) {
		err = queue_create(x, pool, i, shape);
		if (err) {
			ZARNIK_LOG_ERR("Failed to create qps, err:%d", err);
			pool_release(x, pool);
			return err;
		}
		std::lock_guard<std::mutex> lk(x->blocks->scan_lock);
		// Published one at a time, and only when complete. If queue 10 fails, `created` is 10:
		// queue_create() has already removed queue 10, and pool_release() destroys 9 down to 0.
		pool.created = i + 1;
	}
	// Copied once all queues are filled in. This is a snapshot: a later change to `dev_access` on
	// the host does not reach the device.
	err = zembra_copy_from_host(x->zembra_process, &pool.dev_access, sizeof(pool.dev_access), &pool.pool_daddr);
	if (err) {
		if (tx)
			ZARNIK_LOG_ERR("Failed to copy tx_dma_q_info, err:%d", err);
		else
			ZARNIK_LOG_ERR("Failed to copy rx_dma_q_info, err:%d", err);
		pool.pool_daddr = 0;
		pool_release(x, pool);
		return err;
	}
	zarnik_xka_cmd_q_params params{};
	zarnik_cmd_q_fill(&params, tx ? zarnik_tx_dma_q_pool_rpc : zarnik_rx_dma_q_pool_rpc, pool.pool_daddr);
	err = zarnik_cmd_q_invoke(x->zembra_process, &x->cmd_q, &params);
	if (err) {
		ZARNIK_LOG_ERR("Failed to call cmd queue invoke, err(%d)", err);
		pool_release(x, pool);
	}
	return err;
}

// Takes both kinds of pool, and one destroy function serves receive and transmit handlers alike.
// The handlers go first, because they use the context, error and stack memory freed after them.
void aux_pool_destroy(zarnik_xka_ctx *x, zarnik_xka_aux_pool &pool)
{
	for (size_t i = pool.handlers.size(); i-- > 0;)
		zarnik_xka_rx_aux_handler_destroy(x, &pool.handlers[i]);
	pool.handlers.clear();
	for (uint64_t *a : {&pool.stack_daddr, &pool.ctx_daddr, &pool.err_attr_daddr}) {
		if (*a)
			zarnik_xka_mm_free(x->zembra_process, *a);
		*a = 0;
	}
}

int aux_pool_create(zarnik_xka_ctx *x, zarnik_xka_aux_pool &pool, ibv_context *emu_mgr_ibv_ctx, bool tx)
{
	constexpr uint32_t n = ZARNIK_XKA_AUX_POOL_SIZE;
	try {
		// Reserving all slots now means that adding handlers below neither moves those already
		// created nor runs out of memory halfway through the loop.
		pool.handlers.reserve(n);
	} catch (const std::bad_alloc &) {
		ZARNIK_LOG_ERR("Failed allocating memory to hold handler pool info");
		return -ENOMEM;
	}
	zembra_process *p = x->zembra_process;
	int err = zarnik_xka_mm_zalloc(p, n * sizeof(zarnik_xka_error_handler_attr), &pool.err_attr_daddr);
	if (!err)
		err = zarnik_xka_mm_zalloc(p, n * sizeof(zarnik_xka_aux_handler_ctx), &pool.ctx_daddr);
	if (err) {
		ZARNIK_LOG_ERR("Failed to allocate dev buf, err(%d)", err);
		aux_pool_destroy(x, pool);
		return err;
	}
	err = zembra_buf_dev_alloc(p, ZARNIK_XKA_DMA_Q_STACK_SIZE, &pool.stack_daddr);
	if (err) {
		pool.stack_daddr = 0;
		if (tx)
			ZARNIK_LOG_ERR("Failed to allocate tx_aux_pool_addr, err(%d)", err);
		else
			ZARNIK_LOG_ERR("Failed to allocate dev buf rx_aux_stack_addr, err(%d)", err);
		aux_pool_destroy(x, pool);
		return err;
	}
	for (uint32_t i = 0; i < n; i++) {
		char name[ZEMBRA_HANDLER_NAME_MAX];
		snprintf(name, sizeof(name), "%s_%d", tx ? "sq_aux" : "rq_aux", int(i));
		// The slot is added before the handler is created in it, and removed again on failure, so
		// aux_pool_destroy() meets only finished handlers.
		pool.handlers.emplace_back();
		// Each handler gets its own element of the two shared arrays, found by its index; the
		// stack allocation is shared by the pool.
		const uint64_t ctx = pool.ctx_daddr + i * sizeof(zarnik_xka_aux_handler_ctx);
		const uint64_t ea = pool.err_attr_daddr + i * sizeof(zarnik_xka_error_handler_attr);
		err = tx ? zarnik_xka_tx_aux_handler_create(x, &pool.handlers.back(), emu_mgr_ibv_ctx, ctx, ea, name)
			 : zarnik_xka_rx_aux_handler_create(x, &pool.handlers.back(), emu_mgr_ibv_ctx, ctx, ea, name);
		if (err) {
			pool.handlers.pop_back();
			ZARNIK_LOG_ERR("Failed creating handler, err(%d)", err);
			if (tx)
				ZARNIK_LOG_ERR("Failed to create tx aux handler, err(%d)", err);
			else
				ZARNIK_LOG_ERR("Failed to create rx aux handler, err(%d)", err);
			aux_pool_destroy(x, pool);
			return err;
		}
	}
	// Tells the device where the array of contexts and the stack are, and how many handlers there
	// are.
	const zarnik_xka_aux_handler_attr rec = {pool.ctx_daddr, pool.stack_daddr, n, 0};
	uint64_t rec_daddr = 0;
	err = zembra_copy_from_host(p, &rec, sizeof(rec), &rec_daddr);
	if (err) {
		if (tx)
			ZARNIK_LOG_ERR("Failed to copy tx_aux_attr, err:%d", err);
		else
			ZARNIK_LOG_ERR("Failed to copy rx_aux_attr, err:%d", err);
		aux_pool_destroy(x, pool);
		return err;
	}
	zarnik_xka_cmd_q_params params{};
	zarnik_cmd_q_fill(&params, tx ? zarnik_sq_aux_handler_rpc : zarnik_rq_aux_handler_rpc, rec_daddr);
	err = zarnik_cmd_q_invoke(p, &x->cmd_q, &params);
	if (err)
		ZARNIK_LOG_ERR("Failed to call cmd queue invoke, err(%d)", err);
	// The record is needed only for the one call, so it is freed as soon as the batch ends. After
	// a timeout it is kept for the task that may still read it, and goes with the process.
	zarnik_xka_cmd_q_settle(x, err, [x, rec_daddr] {
		if (x->zembra_process)
			zembra_buf_dev_free(x->zembra_process, rec_daddr);
	});
	if (err)
		aux_pool_destroy(x, pool);
	return err;
}

} // namespace

// Creates both pools or neither: if transmit fails, receive is released here, because the start
// has not yet recorded this stage and would not do it.
int zarnik_xka_dma_q_pools_create(zarnik_xka_ctx *ctx)
{
	int err = pool_create(ctx, ctx->blocks->rx_pool, false);
	if (err) {
		ZARNIK_LOG_ERR("Failed to create rx_dma_q pool, err(%d)", err);
		return err;
	}
	err = pool_create(ctx, ctx->blocks->tx_pool, true);
	if (err) {
		ZARNIK_LOG_ERR("Failed to create tx_dma_q pool, err(%d)", err);
		pool_release(ctx, ctx->blocks->rx_pool);
	}
	return err;
}

void zarnik_xka_dma_q_pools_destroy(zarnik_xka_ctx *ctx)
{
	pool_release(ctx, ctx->blocks->rx_pool);
	pool_release(ctx, ctx->blocks->tx_pool);
}

// Both or neither here as well, with the receive handlers removed if the transmit ones fail.
int zarnik_xka_aux_handler_pools_create(zarnik_xka_ctx *ctx)
{
	int err = aux_pool_create(ctx, ctx->blocks->rx_aux, ctx->emu_mgr_ibv_ctx, false);
	if (err) {
		ZARNIK_LOG_ERR("Failed to create rx aux handler pool, err(%d)", err);
		return err;
	}
	err = aux_pool_create(ctx, ctx->blocks->tx_aux, ctx->emu_mgr_ibv_ctx, true);
	if (err) {
		ZARNIK_LOG_ERR("Failed creating tx handler pool, err(%d)", err);
		aux_pool_destroy(ctx, ctx->blocks->rx_aux);
	}
	return err;
}

void zarnik_xka_aux_handler_pools_destroy(zarnik_xka_ctx *ctx)
{
	aux_pool_destroy(ctx, ctx->blocks->tx_aux);
	aux_pool_destroy(ctx, ctx->blocks->rx_aux);
}

// Takes a failed queue through RST and back to RTS. The QP keeps its number, so it reconnects to
// itself and the number in the device image stays valid.
int zarnik_xka_dma_q_recycle(zembra_qp *qp)
{
	uint32_t state = 0;
	int err = zembra_qp_get_state(qp, &state);
	// A queue in some other state returns 0 untouched; a failed query returns its error.
	if (err || state != ZEMBRA_QP_STATE_ERR)
		return err;
	uint32_t qpn = 0;
	zembra_qp_get_qp_num(qp, &qpn);
	const zembra_qp_modify_attr m = loopback_attr(ZEMBRA_QP_STATE_RST, qpn);
	err = zembra_qp_modify(qp, &m);
	if (err) {
		ZARNIK_LOG_ERR("Failed to modify DEV QP to ERR TO RST state, err(%d)", err);
		ZARNIK_LOG_ERR("Failed to transition qp from err to rst, err(%d)", err);
		return err;
	}
	// Reads the state back, since to_rts() works only from RST.
	err = zembra_qp_get_state(qp, &state);
	if (err || state != ZEMBRA_QP_STATE_RST) {
		ZARNIK_LOG_ERR("qp_state %d in not in RESET", int(state));
		return -1;
	}
	err = to_rts(qp, qpn);
	if (err) {
		ZARNIK_LOG_ERR("Failed to transition qp from init to rts, err(%d)", err);
		// Back to ERR: the next pass recycles it again rather than taking a
		// QP left in RST for one that needs no recycling.
		zembra_qp_set_err_state(qp);
	}
	return err;
}

extern "C" {

int zarnik_xka_rx_dma_q_num_modify(void *handler, int count)
{
	auto *ctx = static_cast<zarnik_xka_ctx *>(handler);
	// The cast rejects negative counts as well: -1 becomes 4294967295, far above 64. Both 0 and 64
	// are accepted.
	if (uint32_t(count) > kQueues)
		return -EINVAL;
	zarnik_xka_cmd_q_params params{};
	// The count itself is the task's argument. There is no record in device memory, so nothing has
	// to be settled after a timeout.
	zarnik_cmd_q_fill(&params, zarnik_rx_dma_q_num_rpc, uint64_t(count));
	return zarnik_cmd_q_invoke(ctx->zembra_process, &ctx->cmd_q, &params);
}

uint64_t zarnik_xka_dma_q_qp_get(void *handler, int tx, uint32_t i)
{
	auto *ctx = static_cast<zarnik_xka_ctx *>(handler);
	zarnik_xka_dma_q_pool &pool = tx ? ctx->blocks->tx_pool : ctx->blocks->rx_pool;
	// Returns the QP handle as an integer, or 0 for an index beyond the queues created so far.
	return i < pool.created ? pool.dev_access.qps[i].qp : 0;
}

// Gives the host's image of the pool, not a read of device memory, along with the address of the
// device's copy, which is 0 while there is none.
int zarnik_xka_dma_q_image_get(void *handler, int tx, zarnik_xka_dma_q_dev_access *out, uint64_t *daddr)
{
	auto *ctx = static_cast<zarnik_xka_ctx *>(handler);
	zarnik_xka_dma_q_pool &pool = tx ? ctx->blocks->tx_pool : ctx->blocks->rx_pool;
	*out = pool.dev_access;
	*daddr = pool.pool_daddr;
	return 0;
}
}
