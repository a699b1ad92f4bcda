/*
 * The queue handlers' protocol with the host: the reference count and valid
 * flag of a queue context, the host's start, suspend and force-trigger calls,
 * the available index with doorbell capture, the send queue's completion,
 * dirty-page logging of the receive side, the device's health byte and the
 * process error handler that stops only the queue whose handler failed.
 */
#include "zembra/zembra_dev.h"
#include "zarnik_xka/zarnik_xka_layout.h"
#include "xka_app.h"
#include "xka_app_fw.h"

/* --- Reference count ------------------------------------------------------ */

static void record_caller(struct zarnik_xka_refcount *rc, const char *name)
{
	zarnik_xka_spin_lock(&rc->lock);
	uint32_t i = 0;
	for (; name && name[i] && i < ZARNIK_XKA_LAST_CALLER_LEN - 1; i++)
		rc->last_caller[i] = name[i];
	for (; i < ZARNIK_XKA_LAST_CALLER_LEN; i++)
		rc->last_caller[i] = 0;
	zarnik_xka_spin_unlock(&rc->lock);
}

void zarnik_xka_refcount_put(struct zarnik_xka_refcount *rc, const char *name)
{
	if (__atomic_sub_fetch(&rc->cnt, 1u, __ATOMIC_SEQ_CST) == 0)
		record_caller(rc, name);
}

void zarnik_xka_handler_enter(zarnik_xka_eh_ctx *ctx, const char *name)
{
	__atomic_add_fetch(&ctx->refcount.cnt, 1u, __ATOMIC_SEQ_CST);
	if (__atomic_load_n(&ctx->refcount.valid, __ATOMIC_SEQ_CST))
		return;
	zarnik_xka_refcount_put(&ctx->refcount, name);
	zembra_dev_thread_reschedule();
}

void zarnik_xka_handler_leave(zarnik_xka_eh_ctx *ctx, const char *name)
{
	zarnik_xka_refcount_put(&ctx->refcount, name);
}

/* --- Guest memory ------------------------------------------------------------- */

volatile uint8_t *zarnik_xka_guest_span(const zarnik_xka_eh_ctx *ctx, uint64_t addr, uint32_t len)
{
	void *p = 0, *q = 0;
	if (!len || addr + len < addr)
		return 0;
	for (int tries = 0; tries < 2; tries++) {
		if (zembra_dev_multi_window_ptr_acquire(0, addr, &p) == 0 &&
		    zembra_dev_multi_window_ptr_acquire(0, addr + len - 1, &q) == 0 &&
		    (uint8_t *)q == (uint8_t *)p + len - 1)
			return (volatile uint8_t *)p;
		zembra_dev_multi_window_mkey_config(0, ctx->sqrq.vq_ctx.emu_crossing_mkey);
	}
	return 0;
}

int zarnik_xka_guest_read(const zarnik_xka_eh_ctx *ctx, uint64_t addr, void *dst, uint32_t len)
{
	const volatile uint8_t *p = zarnik_xka_guest_span(ctx, addr, len);
	if (!p)
		return -1;
	uint8_t *d = (uint8_t *)dst;
	for (uint32_t i = 0; i < len; i++)
		d[i] = p[i];
	return 0;
}

int zarnik_xka_guest_write(const zarnik_xka_eh_ctx *ctx, uint64_t addr, const void *src, uint32_t len)
{
	volatile uint8_t *p = zarnik_xka_guest_span(ctx, addr, len);
	if (!p)
		return -1;
	const uint8_t *s = (const uint8_t *)src;
	for (uint32_t i = 0; i < len; i++)
		p[i] = s[i];
	return 0;
}

/* --- Outbox and capture ----------------------------------------------------- */

void zarnik_xka_outbox_at(uint32_t function_id)
{
	zembra_dev_thread_ctx *t = 0;
	if (zembra_dev_get_thread_ctx(&t) == 0)
		zembra_dev_outbox_config_uar_extension(t, function_id);
}

static void capture_arm(const zarnik_xka_eh_ctx *ctx)
{
	zembra_hal_outbox_write_emu_cap(ctx->guest_db_cq_ctx.cqn, ctx->emu_db_to_cq_id);
}

/* Arms capture and runs the handler once, so that it finds what the guest
 * posted before. */
static void capture_arm_and_trigger(const zarnik_xka_eh_ctx *ctx)
{
	zarnik_xka_outbox_at(ctx->emu_mng_gvmi);
	capture_arm(ctx);
	zembra_hal_outbox_write_emu_cap_trigger(ctx->guest_db_cq_ctx.cqn, ctx->emu_db_to_cq_id);
}

/* --- Available index --------------------------------------------------------- */

static uint16_t *avail_done(zarnik_xka_eh_ctx *ctx, int tunnel)
{
	struct zarnik_xka_split_avail_ring *r = &ctx->sqrq.vq_ctx.splitq.avail_ring;
	return tunnel ? &r->tun_posted_index : &r->done;
}

/* The index in the guest's available ring (its second 16-bit word); the
 * last known one when the ring cannot be reached. */
static uint16_t avail_idx_from_ring(zarnik_xka_eh_ctx *ctx)
{
	void *ptr = 0;
	if (zembra_dev_multi_window_mkey_config(0, ctx->sqrq.vq_ctx.emu_crossing_mkey) != 0 ||
	    zembra_dev_multi_window_ptr_acquire(0, ctx->sqrq.vq_ctx.splitq.avail_ring.base_addr + 2, &ptr) != 0)
		return ctx->sqrq.vq_ctx.splitq.avail_ring.next_index;
	__atomic_thread_fence(__ATOMIC_SEQ_CST);
	const volatile uint8_t *p = (const volatile uint8_t *)ptr;
	return (uint16_t)(p[0] | (uint16_t)p[1] << 8);
}

uint16_t zarnik_xka_avail_idx_read(zarnik_xka_eh_ctx *ctx)
{
	const struct zarnik_xka_device_ctx *dev = (const struct zarnik_xka_device_ctx *)(uintptr_t)ctx->dev_ctx;
	if (dev && dev->features.notify_data) {
		/* Notification data: the index in the doorbell's upper half. Until
		 * a doorbell carried one, the ring tells. */
		const uint16_t idx = (uint16_t)(zembra_hal_outbox_read_db(ctx->emu_db_to_cq_id) >> 16);
		if (idx)
			ctx->emu_ctx_pi_valid = 1;
		if (ctx->emu_ctx_pi_valid)
			return idx;
	}
	return avail_idx_from_ring(ctx);
}

void zarnik_xka_avail_rearm(zarnik_xka_eh_ctx *ctx, int tunnel)
{
	struct zarnik_xka_split_avail_ring *r = &ctx->sqrq.vq_ctx.splitq.avail_ring;
	const uint16_t done = *avail_done(ctx, tunnel);
	if (r->next_index != done)
		return;
	zarnik_xka_outbox_at(ctx->emu_mng_gvmi);
	capture_arm(ctx);
	/* A doorbell between the last read and the arm was not captured. */
	r->next_index = zarnik_xka_avail_idx_read(ctx);
	if (r->next_index != done) {
		zarnik_xka_outbox_at(ctx->emu_mng_gvmi);
		zembra_hal_outbox_write_rxt_db(ctx->guest_db_cq_ctx.cqn);
	}
}

int zarnik_xka_avail_fetch(zarnik_xka_eh_ctx *ctx, uint16_t needed, int tunnel)
{
	struct zarnik_xka_split_avail_ring *r = &ctx->sqrq.vq_ctx.splitq.avail_ring;
	const uint16_t done = *avail_done(ctx, tunnel);
	if (needed && (uint16_t)(r->next_index - done) >= needed)
		return 1;
	r->next_index = zarnik_xka_avail_idx_read(ctx);
	if (r->next_index != done)
		return 1;
	zarnik_xka_avail_rearm(ctx, tunnel);
	return 0;
}

uint32_t zarnik_xka_desc_count(const zarnik_xka_eh_ctx *ctx)
{
	const struct zarnik_xka_split_avail_ring *r = &ctx->sqrq.vq_ctx.splitq.avail_ring;
	const uint32_t depth = ctx->vq_depth;
	if (!depth || r->next_index == r->done)
		return 0;
	const uint32_t m = depth - 1;
	const uint32_t next = r->next_index & m, done = r->done & m;
	return done < next ? next - done : depth - done;
}

/* --- Health byte ---------------------------------------------------------------- */

void zarnik_xka_health_report(zarnik_xka_eh_ctx *ctx, enum zarnik_xka_health_reason reason)
{
	if (!ctx->health_monitor_enabled)
		return;
	void *ptr = 0;
	if (zembra_dev_multi_window_mkey_config(0, ctx->health_mr_lkey) == 0 &&
	    zembra_dev_multi_window_ptr_acquire(0, ctx->health_monitor_addr, &ptr) == 0) {
		/* Bits are only set here; the controller clears them. */
		volatile uint8_t *b = (volatile uint8_t *)ptr;
		__atomic_thread_fence(__ATOMIC_SEQ_CST);
		*b = (uint8_t)(*b | (1u << reason));
		__atomic_thread_fence(__ATOMIC_SEQ_CST);
	}
	zembra_dev_multi_window_mkey_config(0, ctx->sqrq.vq_ctx.emu_crossing_mkey);
}

/* --- Send queue completion -------------------------------------------------------- */

int zarnik_xka_process_tx_cq(zarnik_xka_eh_ctx *ctx)
{
	/* One CQE that the adapter overwrites. */
	const volatile uint8_t *cqe = (const volatile uint8_t *)(uintptr_t)ctx->nw_cq_ctx.ring;
	for (uint32_t polls = 1;; polls++) {
		const uint8_t op_own = __atomic_load_n(&cqe[63], __ATOMIC_ACQUIRE);
		const uint8_t opcode = (uint8_t)(op_own >> 4);
		if (opcode == 13 || opcode == 14) {
			ctx->sqrq.vq_ctx.need_wait_sq_cq = 0;
			__atomic_add_fetch(&ctx->cqe_err, 1u, __ATOMIC_RELAXED);
			ctx->last_syndrome = cqe[55];
			ctx->last_vendor_err_synd = cqe[54];
			return -5;
		}
		const uint16_t wqe_counter = zarnik_xka_be16(cqe + 60);
		if (wqe_counter != ctx->nw_cq_ctx.comp_wqe_idx) {
			ctx->nw_cq_ctx.comp_wqe_idx = wqe_counter;
			ctx->ring_ctx.ci = (uint32_t)wqe_counter + 1;
			return 0;
		}
		if (polls == ZARNIK_XKA_STALL_POLLS)
			zarnik_xka_health_report(ctx, ZARNIK_XKA_HEALTH_SQ_STALL);
		zembra_dev_cpu_relax();
	}
}

/* --- Dirty-page logging ----------------------------------------------------------- */

/* Writes `value` into `count` bytes of the dirty map from byte `first` on,
 * one piece per page of the map. */
static void dirty_map_fill(uint32_t mkey, uint64_t base, uint64_t first, uint64_t count, uint8_t value)
{
	uint64_t done = 0;
	while (done < count) {
		const uint64_t addr = base + first + done;
		uint64_t n = 4096 - (addr % 4096);
		if (n > count - done)
			n = count - done;
		/* A fresh window for each piece: a long range never runs out of
		 * pointers. */
		zembra_dev_multi_window_mkey_config(0, 0);
		void *ptr = 0;
		if (zembra_dev_multi_window_mkey_config(0, mkey) != 0 ||
		    zembra_dev_multi_window_ptr_acquire(0, addr, &ptr) != 0)
			return;
		volatile uint8_t *p = (volatile uint8_t *)ptr;
		for (uint64_t i = 0; i < n; i++)
			p[i] = value;
		done += n;
	}
}

void zarnik_xka_dirty_log(zarnik_xka_eh_ctx *ctx, uint64_t addr, uint64_t len)
{
	if (!len || addr + len < addr)
		return;
	const struct zarnik_xka_dirtymap_para *d = &ctx->dirty_map_para;
	const uint32_t shift = 12u + ZARNIK_XKA_DIRTYMAP_LOG_PAGE(d->page_mode);
	const uint64_t first = addr >> shift, last = (addr + len - 1) >> shift;
	if (ZARNIK_XKA_DIRTYMAP_MODE(d->page_mode) == 0)
		dirty_map_fill(d->mkey, d->addr, first >> 3, (last >> 3) - (first >> 3) + 1, 0xff);
	else
		dirty_map_fill(d->mkey, d->addr, first, last - first + 1, 1);
	__atomic_thread_fence(__ATOMIC_SEQ_CST);
	zembra_dev_multi_window_mkey_config(0, ctx->sqrq.vq_ctx.emu_crossing_mkey);
}

/* The pages a completion of the network RQ wrote: `len` bytes into the
 * segments of its WQE. */
static void dirty_log_wqe(zarnik_xka_eh_ctx *ctx, uint16_t wqe_counter, uint32_t len)
{
	const uint32_t depth = ctx->vq_depth;
	uint32_t log = ctx->sqrq.wqe_log_size;
	if (log > 3)
		log = 3;
	const uint32_t segs = depth << log;
	const uint32_t first = ((uint32_t)(wqe_counter & (depth - 1)) << log) % segs;
	uint64_t left = len;
	for (uint32_t s = 0; s < (1u << log) && left; s++) {
		const volatile uint8_t *seg =
			(const volatile uint8_t *)(uintptr_t)(ctx->ring_ctx.ring + (uint64_t)((first + s) % segs) * 16);
		const uint32_t bc = zarnik_xka_be32(seg);
		const uint64_t gaddr = (uint64_t)zarnik_xka_be32(seg + 8) << 32 | zarnik_xka_be32(seg + 12);
		const uint64_t n = bc < left ? bc : left;
		zarnik_xka_dirty_log(ctx, gaddr, n);
		left -= n;
	}
}

/* Completions of the network RQ not handled yet: consumed, and their pages
 * logged while dirty logging is on. */
static void rq_cq_drain(zarnik_xka_eh_ctx *ctx)
{
	const uint32_t depth = ctx->vq_depth;
	if (!depth || !ctx->nw_cq_ctx.ring)
		return;
	struct zarnik_xka_cq_ctx *c = &ctx->nw_cq_ctx;
	const uint32_t m = depth - 1;
	for (uint32_t n = 0; n < depth; n++) {
		const volatile uint8_t *cqe = (const volatile uint8_t *)(uintptr_t)(c->ring + (uint64_t)(c->ci & m) * 64);
		const uint8_t op_own = __atomic_load_n(&cqe[63], __ATOMIC_ACQUIRE);
		if ((op_own & 1u) != c->hw_owner_bit)
			break;
		c->ci++;
		if ((c->ci & m) == 0)
			c->hw_owner_bit ^= 1u;
		if ((op_own & 0xe0u) == 0xe0u)
			continue;
		if (ctx->dirty_log_enable)
			dirty_log_wqe(ctx, zarnik_xka_be16(cqe + 60), zarnik_xka_be32(cqe + 44));
	}
}

/* --- Start, suspend, force trigger --------------------------------------------------- */

/* Moderation entries of the queue: kept by the moderation handlers. */
static void dim_entry_set(zarnik_xka_eh_ctx *ctx, int enabled)
{
	(void)ctx;
	(void)enabled;
}

static uint64_t queue_start(uint64_t daddr, int tx)
{
	zarnik_xka_eh_ctx *ctx = (zarnik_xka_eh_ctx *)(uintptr_t)daddr;
	struct zarnik_xka_vq_ctx *v = &ctx->sqrq.vq_ctx;
	const uint64_t area = ctx->mode ? v->packedq.desc_ring.base_addr : v->splitq.desc_table.base_addr;
	void *ptr = 0;
	if (zembra_dev_multi_window_mkey_config(0, v->emu_crossing_mkey) != 0 ||
	    zembra_dev_multi_window_ptr_acquire(0, area, &ptr) != 0)
		ptr = 0;
	if (ctx->mode)
		v->packedq.desc_ring.window_base_addr = (uint64_t)(uintptr_t)ptr;
	else
		v->splitq.desc_table.window_base_addr = (uint64_t)(uintptr_t)ptr;
	if (tx) {
		ctx->ring_ctx.num_shift = ctx->ring_ctx.num << 8;
		/* The data segment of the 8-byte header fetches. */
		ctx->len_key.len_be = zarnik_xka_bswap32(8);
		ctx->len_key.key_be = zarnik_xka_bswap32(v->emu_crossing_mkey);
	}
	__atomic_store_n(&ctx->refcount.lock, 0u, __ATOMIC_RELAXED);
	__atomic_store_n(&ctx->refcount.cnt, 1u, __ATOMIC_SEQ_CST);
	__atomic_store_n(&ctx->refcount.valid, (uint8_t)1, __ATOMIC_SEQ_CST);
	capture_arm_and_trigger(ctx);
	dim_entry_set(ctx, !tx);
	return ZARNIK_XKA_DEV_OK;
}

uint64_t zarnik_rq_rpc_handler(uint64_t daddr)
{
	return queue_start(daddr, 0);
}

uint64_t zarnik_sq_rpc_handler(uint64_t daddr)
{
	return queue_start(daddr, 1);
}

static void queue_quiesce(zarnik_xka_eh_ctx *ctx, const char *name);

/* After the host moved the network RQ from error back to ready: the RQ is
 * empty, so its ring state starts over, its CQ is armed at the consumer
 * index, and the queue starts as a plain start does. */
uint64_t zarnik_rq_err_recover_rpc_handler(uint64_t daddr)
{
	zarnik_xka_eh_ctx *ctx = (zarnik_xka_eh_ctx *)(uintptr_t)daddr;
	/* A queue still running (its RQ forced into error without a suspend)
	 * stops first: its handlers own the ring state reset here. */
	if (__atomic_load_n(&ctx->refcount.valid, __ATOMIC_SEQ_CST))
		queue_quiesce(ctx, "zarnik_rq_err_recover_rpc_handler");
	ctx->ring_ctx.pi = 0;
	ctx->ring_ctx.pi_at_prev_db = 0;
	ctx->ring_ctx.ci = 0;
	ctx->ring_ctx.wqe_seg_idx = 0;
	ctx->cqe_err = 0;
	ctx->last_syndrome = 0;
	ctx->last_vendor_err_synd = 0;
	ctx->first_sched = 1;
	zarnik_xka_outbox_at(ctx->sf_gvmi);
	zembra_hal_outbox_write_cq_db(ctx->nw_cq_ctx.cqn, ctx->nw_cq_ctx.ci);
	zarnik_xka_outbox_at(ctx->emu_mng_gvmi);
	return queue_start(daddr, 0);
}

/* Stops the queue's handlers and waits until none runs. */
static void queue_quiesce(zarnik_xka_eh_ctx *ctx, const char *name)
{
	zarnik_xka_outbox_at(ctx->emu_mng_gvmi);
	zembra_hal_outbox_write_emu_cap(0, ctx->emu_db_to_cq_id);
	if (__atomic_load_n(&ctx->refcount.cnt, __ATOMIC_SEQ_CST) == 0) {
		ctx->refcount.err++;
		return;
	}
	__atomic_store_n(&ctx->refcount.valid, (uint8_t)0, __ATOMIC_SEQ_CST);
	zarnik_xka_refcount_put(&ctx->refcount, name);
	while (__atomic_load_n(&ctx->refcount.cnt, __ATOMIC_SEQ_CST) != 0)
		zembra_dev_cpu_relax();
}

uint64_t zarnik_rq_suspend_rpc_handler(uint64_t daddr)
{
	zarnik_xka_eh_ctx *ctx = (zarnik_xka_eh_ctx *)(uintptr_t)daddr;
	queue_quiesce(ctx, "zarnik_rq_suspend_rpc_handler");
	dim_entry_set(ctx, 0);
	rq_cq_drain(ctx);
	return ZARNIK_XKA_DEV_OK;
}

uint64_t zarnik_sq_suspend_rpc_handler(uint64_t daddr)
{
	zarnik_xka_eh_ctx *ctx = (zarnik_xka_eh_ctx *)(uintptr_t)daddr;
	queue_quiesce(ctx, "zarnik_sq_suspend_rpc_handler");
	dim_entry_set(ctx, 0);
	/* What was posted completes before the host touches the queue. */
	while (ctx->sqrq.vq_ctx.need_wait_sq_cq) {
		if (zarnik_xka_process_tx_cq(ctx) != 0)
			break;
		if ((uint16_t)ctx->ring_ctx.ci == (uint16_t)ctx->ring_ctx.pi)
			ctx->sqrq.vq_ctx.need_wait_sq_cq = 0;
	}
	return ZARNIK_XKA_DEV_OK;
}

uint64_t zarnik_vq_force_trigger_rpc_handler(uint64_t daddr)
{
	capture_arm_and_trigger((const zarnik_xka_eh_ctx *)(uintptr_t)daddr);
	return ZARNIK_XKA_DEV_OK;
}

/* --- Error handler ------------------------------------------------------------------ */

static void count_error_run(zarnik_xka_eh_ctx *ctx)
{
	__atomic_add_fetch(&ctx->eh_vq_counters.err_handler_schd_num, 1u, __ATOMIC_RELAXED);
}

/* The failed queue's doorbell handler: it stops, and what it held from the
 * pools goes back once its auxiliary handler is done. */
static void db_handler_failed(zarnik_xka_eh_ctx *ctx, int tx)
{
	count_error_run(ctx);
	zarnik_xka_refcount_put(&ctx->refcount, "zarnik_xka_db_error_handler");
	__atomic_store_n(&ctx->refcount.valid, (uint8_t)0, __ATOMIC_SEQ_CST);
	while (__atomic_load_n(&ctx->aux_handler.aux_handler_running, __ATOMIC_ACQUIRE))
		zembra_dev_cpu_relax();
	struct zarnik_dma_q *q = (struct zarnik_dma_q *)(uintptr_t)ctx->error_handling.dma_q;
	if (q)
		zarnik_xka_dma_q_put(ctx, q, tx);
	struct zarnik_xka_aux_handler_ctx *aux = (struct zarnik_xka_aux_handler_ctx *)(uintptr_t)ctx->error_handling.aux_ctx;
	if (aux)
		zarnik_xka_aux_put(ctx, aux, tx);
}

static ZEMBRA_DEV_NORETURN void end_failed_run(void)
{
	if (zembra_dev_thread_is_wrapped())
		zembra_dev_thread_longjmp();
	zembra_dev_thread_reschedule();
}

uint64_t zarnik_xka_error_handler(uint64_t tls_daddr)
{
	const struct zarnik_xka_error_handler_attr *a = (const struct zarnik_xka_error_handler_attr *)(uintptr_t)tls_daddr;
	if (!a || !a->event_handler_ctx || a->event_handler_type < ZARNIK_SQ_DB_HANDLER ||
	    a->event_handler_type > ZARNIK_TX_SCHED_EVENT_HANDLER)
		end_failed_run();
	zarnik_xka_eh_ctx *ctx = (zarnik_xka_eh_ctx *)(uintptr_t)a->event_handler_ctx;
	switch (a->event_handler_type) {
	case ZARNIK_SQ_DB_HANDLER:
		db_handler_failed(ctx, 1);
		break;
	case ZARNIK_RQ_DB_HANDLER:
		db_handler_failed(ctx, 0);
		break;
	case ZARNIK_NW_RQ_HANDLER:
	case ZARNIK_CTRL_VQ_HANDLER:
	case ZARNIK_ADMIN_VQ_HANDLER:
		count_error_run(ctx);
		zarnik_xka_refcount_put(&ctx->refcount, "zarnik_xka_error_handler");
		__atomic_store_n(&ctx->refcount.valid, (uint8_t)0, __ATOMIC_SEQ_CST);
		break;
	case ZARNIK_SQ_AUX_HANDLER:
	case ZARNIK_RQ_AUX_HANDLER: {
		/* The record names the auxiliary context; its primary stops. */
		const struct zarnik_xka_aux_handler_ctx *aux = (const struct zarnik_xka_aux_handler_ctx *)(uintptr_t)ctx;
		ctx = (zarnik_xka_eh_ctx *)(uintptr_t)aux->pri_ctx;
		if (!ctx)
			end_failed_run();
		count_error_run(ctx);
		if (a->event_handler_type == ZARNIK_SQ_AUX_HANDLER) {
			/* The primary stops waiting for batches that never come. */
			struct zarnik_xka_shared_mem_ctx *sh = (struct zarnik_xka_shared_mem_ctx *)(uintptr_t)ctx->shared_mem_ctx;
			if (sh)
				for (uint32_t i = 0; i < ZARNIK_XKA_TX_BATCHES; i++)
					__atomic_store_n(&sh->batch_flag[i], (uint8_t)1, __ATOMIC_RELEASE);
			__atomic_store_n(&ctx->aux_handler.aux_handler_running, (uint8_t)0, __ATOMIC_SEQ_CST);
		} else {
			__atomic_store_n(&ctx->aux_handler.aux_handler_running, (uint8_t)0, __ATOMIC_SEQ_CST);
			zarnik_xka_refcount_put(&ctx->refcount, "zarnik_xka_error_handler");
		}
		__atomic_store_n(&ctx->refcount.valid, (uint8_t)0, __ATOMIC_SEQ_CST);
		break;
	}
	default:
		/* The scheduler's handlers release their queues with the scheduler. */
		end_failed_run();
	}
	if (ctx->type == ZARNIK_XKA_SX)
		ctx->cur_outbox_type = 0;
	end_failed_run();
}
