/*
 * Split receive: the doorbell handler of a receive queue turns the buffers
 * the guest made available into receive WQEs of the SF's network RQ; the
 * network handler turns the RQ's completions into used entries and the
 * queue's interrupt.
 *
 * A doorbell run posts at most 96 buffers; when more are available it runs
 * itself again. A network run completes at most 97 frames and arms the CQ
 * at its consumer index, so that the rest raise it again. The head posted
 * in each ring slot is kept in `rq_shadow`, written before the doorbell
 * record that posts its WQE; completions come back in posting order, so
 * the used entry at used index u + k names `rq_shadow[(u + k) mod depth]`.
 *
 * Everything the guest wrote is input: an available entry or a `next` index
 * at or beyond the depth, a null address or a head shorter than the
 * virtio-net header posts a WQE without room (the frame that lands there is
 * given back with length 0), counted; a chain is followed only as far as
 * the WQE has segments; the guest's available index is trusted only as far
 * as the ring has room for buffers not yet given back.
 */
#include "zembra/zembra_dev.h"
#include "zarnik_xka/zarnik_xka_layout.h"
#include "xka_app.h"
#include "xka_app_fw.h"

#define RX_BATCH_MAX 96u
#define RX_COMPLETE_MAX 97u
#define RX_SEGS_LOG_MAX 3u /* at most 8 data segments per WQE */
#define SEG_BYTES 16u
#define CQE_BYTES 64u

#define DESC_F_NEXT 1u

#define HDR_F_DATA_VALID 2u
#define CQE_OPCODE_ERR 0xeu
#define CQE_CSUM_L4_GOOD 0x04u
#define CQE_L4_PRESENT 0x70u

static const char k_db_name[] = "zarnik_rq_db_handler";
static const char k_nw_name[] = "zarnik_rq_nw_handler";

#define COUNT(ctx, field, n) ((ctx)->eh_vq_counters.field += (n))
/* A counter both handlers of the queue add to. */
#define COUNT_SHARED(ctx, field) __atomic_add_fetch(&(ctx)->eh_vq_counters.field, 1u, __ATOMIC_RELAXED)

struct rx_desc {
	uint64_t addr;
	uint32_t len;
	uint16_t flags;
	uint16_t next;
};

static const struct zarnik_xka_device_ctx *dev_of(const zarnik_xka_eh_ctx *ctx)
{
	return (const struct zarnik_xka_device_ctx *)(uintptr_t)ctx->dev_ctx;
}

static uint16_t *used_idx_cache(const zarnik_xka_eh_ctx *ctx)
{
	return (uint16_t *)(uintptr_t)dev_of(ctx)->used_idx_cache + ctx->vq_index;
}

static uint16_t *rq_shadow(const zarnik_xka_eh_ctx *ctx)
{
	return (uint16_t *)(uintptr_t)ctx->rq_shadow;
}

static void window_guest(const zarnik_xka_eh_ctx *ctx)
{
	zembra_dev_multi_window_mkey_config(0, ctx->sqrq.vq_ctx.emu_crossing_mkey);
}

/* A depth this handler serves: a power of two the used-index and WQE
 * arithmetic wraps at. */
static int depth_ok(const zarnik_xka_eh_ctx *ctx)
{
	const uint32_t d = ctx->vq_depth;
	return d && !(d & (d - 1u)) && ctx->rq_shadow && ctx->ring_ctx.ring;
}

static uint32_t wqe_segs_log(const zarnik_xka_eh_ctx *ctx)
{
	return ctx->sqrq.wqe_log_size < RX_SEGS_LOG_MAX ? ctx->sqrq.wqe_log_size : RX_SEGS_LOG_MAX;
}

static void counters_clear_if_asked(zarnik_xka_eh_ctx *ctx)
{
	if (!ctx->stats_clear)
		return;
	uint8_t *c = (uint8_t *)&ctx->eh_vq_counters;
	for (uint32_t i = 0; i < sizeof(ctx->eh_vq_counters); i++)
		c[i] = 0;
	ctx->stats_clear = 0;
}

static uint16_t le16(const uint8_t *p)
{
	return (uint16_t)(p[0] | (uint16_t)p[1] << 8);
}

static uint32_t le32(const uint8_t *p)
{
	return (uint32_t)p[0] | (uint32_t)p[1] << 8 | (uint32_t)p[2] << 16 | (uint32_t)p[3] << 24;
}

/* Descriptor `idx` (below the depth): 0, or -1 when the window does not
 * reach it. */
static int desc_read(const zarnik_xka_eh_ctx *ctx, uint16_t idx, struct rx_desc *d)
{
	uint8_t b[16];
	if (zarnik_xka_guest_read(ctx, ctx->sqrq.vq_ctx.splitq.desc_table.base_addr + (uint64_t)idx * 16u, b,
				  sizeof(b)))
		return -1;
	d->addr = (uint64_t)le32(b) | (uint64_t)le32(b + 4) << 32;
	d->len = le32(b + 8);
	d->flags = le16(b + 12);
	d->next = le16(b + 14);
	return 0;
}

static void put_be32(volatile uint8_t *p, uint32_t v)
{
	p[0] = (uint8_t)(v >> 24);
	p[1] = (uint8_t)(v >> 16);
	p[2] = (uint8_t)(v >> 8);
	p[3] = (uint8_t)v;
}

/* A data segment {byte count, the SF's key as the context holds it, address}. */
static void seg_write(volatile uint8_t *s, uint32_t len, uint32_t key_be, uint64_t addr)
{
	put_be32(s, len);
	const uint8_t *k = (const uint8_t *)&key_be;
	for (int i = 0; i < 4; i++)
		s[4 + i] = k[i];
	put_be32(s + 8, (uint32_t)(addr >> 32));
	put_be32(s + 12, (uint32_t)addr);
}

/* --- The guest's virtio-net header ------------------------------------------ */

/* The header as the device gives it: `flags`, no segmentation, one buffer
 * (12- and 20-byte headers), no hash (20-byte headers). */
static void hdr_write(const zarnik_xka_eh_ctx *ctx, uint64_t addr, uint8_t flags)
{
	uint8_t h[20] = {0};
	h[0] = flags;
	if (ctx->net_hdr_len >= 12)
		h[10] = 1;
	const uint32_t n = ctx->net_hdr_len <= sizeof(h) ? ctx->net_hdr_len : sizeof(h);
	zarnik_xka_guest_write(ctx, addr, h, n);
}

/* --- Doorbell side ---------------------------------------------------------------- */

/* Posts the buffer of available entry `i` past `done` into WQE `wqe` (its
 * head into `rq_shadow` first). */
static void post_one(zarnik_xka_eh_ctx *ctx, uint32_t i, uint32_t wqe)
{
	const uint32_t depth = ctx->vq_depth, mask = depth - 1u;
	const struct zarnik_xka_splitq *q = &ctx->sqrq.vq_ctx.splitq;
	const uint32_t slot = (uint32_t)(q->avail_ring.done + i) & mask;
	const uint32_t log = wqe_segs_log(ctx), nsegs = 1u << log;
	const uint32_t key = ctx->sqrq.vq_ctx.sf_crossing_mkey;
	uint8_t b[2] = {0xff, 0xff};
	if (zarnik_xka_guest_read(ctx, q->avail_ring.base_addr + 4u + 2u * (uint64_t)slot, b, 2))
		COUNT_SHARED(ctx, host_addr_errors);
	const uint16_t head = le16(b);
	rq_shadow(ctx)[slot] = head;

	volatile uint8_t *segs = (volatile uint8_t *)(uintptr_t)(ctx->ring_ctx.ring +
								  (uint64_t)(((wqe & mask) << log) * SEG_BYTES));
	uint32_t n = 0;
	struct rx_desc d;
	int ok = head < depth && desc_read(ctx, head, &d) == 0;
	if (ok && !d.addr) {
		COUNT_SHARED(ctx, host_addr_errors);
		ok = 0;
	}
	/* The head holds the header at least: it is written there. */
	if (ok && d.len < ctx->net_hdr_len)
		ok = 0;
	if (!ok) {
		COUNT_SHARED(ctx, skipped_desc);
	} else {
		if (ctx->msix_cqn)
			hdr_write(ctx, d.addr, HDR_F_DATA_VALID);
		if (d.len > ctx->net_hdr_len)
			seg_write(segs + SEG_BYTES * n++, d.len - ctx->net_hdr_len, key, d.addr + ctx->net_hdr_len);
		/* The chain fills the WQE's further segments: as many
		 * descriptors as it has segments are read at most. */
		for (uint32_t hops = 0; n < nsegs && hops < nsegs && (d.flags & DESC_F_NEXT); hops++) {
			if (d.next >= depth || desc_read(ctx, d.next, &d) || !d.addr)
				break;
			ctx->is_chain = 1;
			if (d.len)
				seg_write(segs + SEG_BYTES * n++, d.len, key, d.addr);
		}
	}
	for (; n < nsegs; n++)
		seg_write(segs + SEG_BYTES * n, 0, key, 0);
}

static uint16_t used_idx_read(const zarnik_xka_eh_ctx *ctx)
{
	uint8_t b[2] = {0, 0};
	zarnik_xka_guest_read(ctx, ctx->sqrq.vq_ctx.splitq.used_ring.base_addr + 2u, b, 2);
	return le16(b);
}

static void capture_arm(zarnik_xka_eh_ctx *ctx)
{
	zarnik_xka_outbox_at(ctx->emu_mng_gvmi);
	zembra_hal_outbox_write_emu_cap(ctx->guest_db_cq_ctx.cqn, ctx->emu_db_to_cq_id);
}

static void self_trigger(zarnik_xka_eh_ctx *ctx)
{
	zarnik_xka_outbox_at(ctx->emu_mng_gvmi);
	zembra_hal_outbox_write_rxt_db(ctx->guest_db_cq_ctx.cqn);
}

/* Not inlined: a run's instructions are counted by its name (bench/). */
__attribute__((noinline)) static void rq_db_run(zarnik_xka_eh_ctx *ctx)
{
	struct zarnik_xka_split_avail_ring *ar = &ctx->sqrq.vq_ctx.splitq.avail_ring;
	zarnik_xka_handler_enter(ctx, k_db_name);
	counters_clear_if_asked(ctx);
	COUNT(ctx, handler_schd_num, 1);
	window_guest(ctx);
	if (!depth_ok(ctx)) {
		zarnik_xka_handler_leave(ctx, k_db_name);
		return;
	}
	if (ctx->first_sched) {
		const uint16_t used = used_idx_read(ctx);
		__atomic_store_n(used_idx_cache(ctx), used, __ATOMIC_RELEASE);
		ar->next_index = ar->done = ar->tun_posted_index = used;
		ctx->first_sched = 0;
	}
	if (!zarnik_xka_avail_fetch(ctx, RX_BATCH_MAX, 0)) {
		zarnik_xka_handler_leave(ctx, k_db_name);
		return;
	}
	window_guest(ctx);
	ctx->is_chain = 0;
	const uint32_t depth = ctx->vq_depth;
	/* Buffers posted and not given back yet hold ring slots: the guest's
	 * index counts at most the free ones. */
	const uint16_t given_back = __atomic_load_n(used_idx_cache(ctx), __ATOMIC_ACQUIRE);
	const uint32_t held = (uint16_t)(ar->done - given_back);
	const uint32_t room = held < depth ? depth - held : 0;
	uint32_t batch = (uint16_t)(ar->next_index - ar->done);
	if (batch > RX_BATCH_MAX)
		batch = RX_BATCH_MAX;
	if (batch > room)
		batch = room;
	for (uint32_t i = 0; i < batch; i++)
		post_one(ctx, i, ctx->ring_ctx.wqe_seg_idx + i);
	ctx->ring_ctx.pi += batch;
	ar->done = (uint16_t)(ar->done + batch);
	ctx->ring_ctx.wqe_seg_idx += batch;
	/* The WQEs and their shadow entries before the record that posts them. */
	if (batch)
		__atomic_store_n((uint32_t *)(uintptr_t)ctx->ring_ctx.dbr, zarnik_xka_bswap32(ctx->ring_ctx.pi),
				 __ATOMIC_RELEASE);
	COUNT(ctx, received_desc, batch);
	__atomic_store_n(&ctx->aux_handler.pri_handler_running, (uint8_t)0, __ATOMIC_RELEASE);
	if (ar->next_index == ar->done)
		zarnik_xka_avail_rearm(ctx, 0);
	else if (batch)
		self_trigger(ctx);
	else
		capture_arm(ctx); /* the ring is full: the next doorbell looks again */
	zarnik_xka_handler_leave(ctx, k_db_name);
}

uint64_t zarnik_rq_db_handler(uint64_t daddr)
{
	rq_db_run((zarnik_xka_eh_ctx *)(uintptr_t)daddr);
	zembra_dev_thread_reschedule();
}

/* --- Network side -------------------------------------------------------------------- */

static void histogram_add(const zarnik_xka_eh_ctx *ctx, uint32_t len)
{
	static const uint32_t upper[ZARNIK_XKA_PKT_CNT_BINS] = {64, 127, 255, 511, 1023, 1522, 2047, 4095, 8191, 9022};
	const struct zarnik_xka_device_ctx *dev = dev_of(ctx);
	const struct zarnik_xka_common_heap *heap = (const struct zarnik_xka_common_heap *)(uintptr_t)dev->heap;
	if (!heap || !heap->pkt_cnt_addr || ctx->vq_id >= ZARNIK_XKA_MAX_QUEUES)
		return;
	struct zarnik_xka_vq_pkt_cnt *h = (struct zarnik_xka_vq_pkt_cnt *)(uintptr_t)heap->pkt_cnt_addr + ctx->vq_id;
	for (uint32_t b = 0; b < ZARNIK_XKA_PKT_CNT_BINS; b++) {
		if (len <= upper[b]) {
			h->bins[b]++;
			return;
		}
	}
}

static uint8_t hash_report_of(uint8_t type)
{
	switch (type) {
	case 0x05:
		return 1;
	case 0x55:
		return 2;
	case 0xa5:
		return 3;
	case 0x0a:
		return 4;
	case 0x5a:
		return 5;
	case 0xaa:
		return 6;
	default:
		return 0;
	}
}

/* The pages a completion wrote: the header in the head buffer and `len`
 * bytes of frame from where the WQE placed them. */
static void dirty_log_chain(zarnik_xka_eh_ctx *ctx, const struct rx_desc *head, uint32_t len)
{
	const uint32_t depth = ctx->vq_depth, nsegs = 1u << wqe_segs_log(ctx);
	uint64_t left = (uint64_t)len + ctx->net_hdr_len;
	struct rx_desc d = *head;
	for (uint32_t hops = 0; left && hops <= nsegs; hops++) {
		const uint64_t n = d.len < left ? d.len : left;
		zarnik_xka_dirty_log(ctx, d.addr, n);
		left -= n;
		if (!left || !(d.flags & DESC_F_NEXT) || d.next >= depth || desc_read(ctx, d.next, &d))
			break;
	}
}

/* One completed frame of `len` bytes in the buffer whose head is `id`:
 * its header finished, its pages logged; the used length. */
static uint32_t complete_one(zarnik_xka_eh_ctx *ctx, uint16_t id, const volatile uint8_t *cqe, uint32_t len)
{
	const struct zarnik_xka_device_ctx *dev = dev_of(ctx);
	struct rx_desc d;
	/* A buffer that was posted without room took nothing. */
	if (!len || id >= ctx->vq_depth || desc_read(ctx, id, &d))
		return 0;
	if (!d.addr || d.len < ctx->net_hdr_len) {
		COUNT_SHARED(ctx, host_addr_errors);
		COUNT_SHARED(ctx, skipped_desc);
		return 0;
	}
	uint32_t used_len = len + ctx->net_hdr_len;
	uint8_t flags = HDR_F_DATA_VALID;
	const int l4 = (cqe[29] & CQE_L4_PRESENT) != 0, good = (cqe[28] & CQE_CSUM_L4_GOOD) != 0;
	if (l4 && !(dev->features.rx_csum && good)) {
		flags = 0;
		if (!dev->features.rx_csum && !good)
			used_len = 0;
	}
	/* Without a vector the doorbell side wrote no header: all of it now. */
	if (!ctx->msix_cqn) {
		hdr_write(ctx, d.addr, flags);
	} else if (flags != HDR_F_DATA_VALID) {
		const uint8_t cleared[2] = {0, 0};
		zarnik_xka_guest_write(ctx, d.addr, cleared, 2);
	}
	if (dev->features.hash_report && ctx->net_hdr_len >= 20) {
		const uint8_t report = hash_report_of(cqe[16]);
		const uint32_t value = report ? zarnik_xka_be32(cqe + 12) : 0;
		const uint8_t h[6] = {(uint8_t)value, (uint8_t)(value >> 8), (uint8_t)(value >> 16),
				      (uint8_t)(value >> 24), report, 0};
		zarnik_xka_guest_write(ctx, d.addr + 12u, h, sizeof(h));
	}
	if (ctx->dirty_log_enable)
		dirty_log_chain(ctx, &d, len);
	return used_len;
}

__attribute__((noinline)) static void rq_nw_run(zarnik_xka_eh_ctx *ctx)
{
	zarnik_xka_handler_enter(ctx, k_nw_name);
	zarnik_xka_outbox_at(ctx->sf_gvmi);
	counters_clear_if_asked(ctx);
	COUNT(ctx, nw_handler_schd_num, 1);
	window_guest(ctx);
	if (!depth_ok(ctx)) {
		zarnik_xka_handler_leave(ctx, k_nw_name);
		return;
	}
	const uint32_t depth = ctx->vq_depth, mask = depth - 1u;
	struct zarnik_xka_cq_ctx *cq = &ctx->nw_cq_ctx;
	const struct zarnik_xka_device_ctx *dev = dev_of(ctx);
	const uint64_t used_ring = ctx->sqrq.vq_ctx.splitq.used_ring.base_addr;
	const uint16_t u = __atomic_load_n(used_idx_cache(ctx), __ATOMIC_ACQUIRE);
	uint32_t k = 0;
	uint64_t bytes = 0;
	while (k < RX_COMPLETE_MAX) {
		const volatile uint8_t *cqe = (const volatile uint8_t *)(uintptr_t)(cq->ring + (uint64_t)(cq->ci & mask) * CQE_BYTES);
		const uint8_t op_own = __atomic_load_n(&cqe[63], __ATOMIC_ACQUIRE);
		if ((op_own & 1u) != cq->hw_owner_bit)
			break;
		cq->ci++;
		if ((cq->ci & mask) == 0)
			cq->hw_owner_bit ^= 1u;
		if ((op_own >> 4) == CQE_OPCODE_ERR) {
			__atomic_add_fetch(&ctx->cqe_err, 1u, __ATOMIC_RELAXED);
			ctx->last_syndrome = cqe[55];
			ctx->last_vendor_err_synd = cqe[54];
			break;
		}
		const uint32_t len = zarnik_xka_be32(cqe + 44);
		bytes += len;
		if (dev->pkt_cnt_enable)
			histogram_add(ctx, len);
		const uint32_t slot = (u + k) & mask;
		const uint16_t id = rq_shadow(ctx)[slot];
		const uint32_t used_len = complete_one(ctx, id, cqe, len);
		const uint8_t e[8] = {(uint8_t)id, (uint8_t)(id >> 8), 0, 0, (uint8_t)used_len, (uint8_t)(used_len >> 8),
				      (uint8_t)(used_len >> 16), (uint8_t)(used_len >> 24)};
		zarnik_xka_guest_write(ctx, used_ring + 4u + 8u * (uint64_t)slot, e, sizeof(e));
		k++;
	}
	COUNT(ctx, total_bytes, bytes);
	COUNT(ctx, completed_desc, k);
	zembra_hal_outbox_write_cq_db(cq->cqn, cq->ci);
	if (k) {
		const uint16_t idx = (uint16_t)(u + k);
		/* The used entries reach the guest before the index that shows
		 * them: pointing the window anew writes back what went through
		 * it. */
		__atomic_thread_fence(__ATOMIC_RELEASE);
		window_guest(ctx);
		__atomic_store_n(used_idx_cache(ctx), idx, __ATOMIC_RELEASE);
		const uint8_t b[2] = {(uint8_t)idx, (uint8_t)(idx >> 8)};
		zarnik_xka_guest_write(ctx, used_ring + 2u, b, 2);
		if (ctx->msix_cqn)
			zembra_hal_outbox_write_rxt_db(ctx->msix_cqn);
	}
	zarnik_xka_handler_leave(ctx, k_nw_name);
}

uint64_t zarnik_rq_nw_handler(uint64_t daddr)
{
	rq_nw_run((zarnik_xka_eh_ctx *)(uintptr_t)daddr);
	zembra_dev_thread_reschedule();
}
