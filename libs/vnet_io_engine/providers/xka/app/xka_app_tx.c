/*
 * Split transmit: the doorbell handler of a transmit queue moves the packets
 * the guest made available onto the network SQ of the device's SF, and
 * gives the descriptors back through the used ring.
 *
 * A run handles at most 256 descriptors in passes of at most 128, each in
 * batches of at most 32 packets. The guest's rings are read through window
 * 0 (the queue's `emu_crossing_mkey`); a packet's chain is followed for at
 * most 4 descriptors. Each packet's used entry {head, 0} is written before
 * its WQE; the new used index reaches the guest by the SQ's copy WQE, after
 * the packets' data were read, and its completion raises the queue's
 * interrupt.
 *
 * Everything the guest wrote is input: an available entry or a `next`
 * index at or beyond the queue's depth, a null address or a header the
 * packet does not hold skips the packet (it is still given back, length 0,
 * and counted), never reads outside the queue's rings.
 */
#include "zembra/zembra_dev.h"
#include "zarnik_xka/zarnik_xka_layout.h"
#include "xka_app.h"
#include "xka_app_fw.h"
#include "xka_app_tx.h"

#define TX_RUN_MAX 256u
#define TX_PASS_MAX 128u
#define TX_BATCH 32u
#define TX_CHAIN_MAX 4u /* descriptors followed through the window */
#define SQ_BBS 128u     /* 64-byte blocks of the SQ ring */
#define SQ_SEGS (SQ_BBS * 4u)
#define SQ_DB_LIMIT 127u /* blocks between two doorbells at most */
#define SQ_PREVENT 8u    /* blocks left before the limit that post what is pending */
#define SPURIOUS_LIMIT 500000u

#define OP_SEND 0x0au
#define OP_LSO 0x0eu
#define OP_MPW 0x29u
#define OP_COPY 0x32u
#define CTRL_CQE 0x08u
#define CTRL_FENCE 0x20u
#define ETH_CSUM 0xc0u

#define DESC_F_NEXT 1u

static const char k_name[] = "zarnik_sq_db_handler";

struct tx_desc {
	uint64_t addr;
	uint32_t len;
	uint16_t flags;
	uint16_t next;
};

/* One packet of a batch as the guest described it. */
struct tx_pkt {
	uint16_t head;
	uint8_t ndesc; /* 0: skipped */
	struct tx_desc desc[TX_CHAIN_MAX];
	struct zarnik_xka_tx_hdr hdr;
	uint32_t len; /* bytes of the chain, header included */
};

/* --- Guest memory through window 0 ------------------------------------------- */

static void window_guest(const zarnik_xka_eh_ctx *ctx)
{
	zembra_dev_multi_window_mkey_config(0, ctx->sqrq.vq_ctx.emu_crossing_mkey);
}

static int guest_read(const zarnik_xka_eh_ctx *ctx, uint64_t addr, void *dst, uint32_t len)
{
	return zarnik_xka_guest_read(ctx, addr, dst, len);
}

static int guest_write(const zarnik_xka_eh_ctx *ctx, uint64_t addr, const void *src, uint32_t len)
{
	return zarnik_xka_guest_write(ctx, addr, src, len);
}

static uint16_t le16(const uint8_t *p)
{
	return (uint16_t)(p[0] | (uint16_t)p[1] << 8);
}

static uint32_t le32(const uint8_t *p)
{
	return (uint32_t)p[0] | (uint32_t)p[1] << 8 | (uint32_t)p[2] << 16 | (uint32_t)p[3] << 24;
}

static uint64_t le64(const uint8_t *p)
{
	return (uint64_t)le32(p) | (uint64_t)le32(p + 4) << 32;
}

/* --- Outbox ------------------------------------------------------------------ */

static void outbox_emu(zarnik_xka_eh_ctx *ctx)
{
	zarnik_xka_outbox_at(ctx->emu_mng_gvmi);
	ctx->cur_outbox_type = 0;
}

static void outbox_sf(zarnik_xka_eh_ctx *ctx)
{
	if (ctx->cur_outbox_type != 1) {
		zarnik_xka_outbox_at(ctx->sf_gvmi);
		ctx->cur_outbox_type = 1;
	}
}

/* --- The SQ ------------------------------------------------------------------- */

static volatile uint8_t *sq_seg(const zarnik_xka_eh_ctx *ctx, uint32_t k)
{
	return (volatile uint8_t *)(uintptr_t)(ctx->ring_ctx.ring + (uint64_t)((ctx->ring_ctx.wqe_seg_idx + k) % SQ_SEGS) * 16u);
}

static void put_be16(volatile uint8_t *p, uint16_t v)
{
	p[0] = (uint8_t)(v >> 8);
	p[1] = (uint8_t)v;
}

static void put_be32(volatile uint8_t *p, uint32_t v)
{
	put_be16(p, (uint16_t)(v >> 16));
	put_be16(p + 2, (uint16_t)v);
}

static void put_be64(volatile uint8_t *p, uint64_t v)
{
	put_be32(p, (uint32_t)(v >> 32));
	put_be32(p + 4, (uint32_t)v);
}

static void seg_zero(volatile uint8_t *s)
{
	for (int i = 0; i < 16; i++)
		s[i] = 0;
}

/* A data segment {byte count, key as the context holds it, address}. */
static void seg_data(volatile uint8_t *s, uint32_t len, uint32_t key_be, uint64_t addr)
{
	put_be32(s, len);
	const uint8_t *k = (const uint8_t *)&key_be;
	for (int i = 0; i < 4; i++)
		s[4 + i] = k[i];
	put_be64(s + 8, addr);
}

static uint32_t sq_blocks(uint32_t ds)
{
	return (ds + 3u) / 4u;
}

/* The run's state of the SQ beyond the context: where the last WQE
 * written starts, so that a doorbell rung for room can ask for its
 * completion. */
struct tx_run {
	uint32_t last_wqe_seg;
	int have_last;
	int failed; /* the SQ reported an error: the run ends */
};

static void sq_doorbell(zarnik_xka_eh_ctx *ctx, struct tx_run *run, int want_cqe)
{
	if (want_cqe && run->have_last) {
		volatile uint8_t *c = (volatile uint8_t *)(uintptr_t)(ctx->ring_ctx.ring +
								      (uint64_t)(run->last_wqe_seg % SQ_SEGS) * 16u);
		c[11] = (uint8_t)(c[11] | CTRL_CQE);
	}
	__atomic_thread_fence(__ATOMIC_RELEASE);
	outbox_sf(ctx);
	zembra_hal_outbox_write_sxd_db(ctx->ring_ctx.pi & 0xffffu, ctx->ring_ctx.num);
	ctx->ring_ctx.pi_at_prev_db = ctx->ring_ctx.pi;
	ctx->sqrq.vq_ctx.need_wait_sq_cq = 1;
}

static uint32_t sq_pending(const zarnik_xka_eh_ctx *ctx)
{
	return (ctx->ring_ctx.pi - ctx->ring_ctx.pi_at_prev_db) & 0xffffu;
}

static uint32_t sq_outstanding(const zarnik_xka_eh_ctx *ctx)
{
	return (ctx->ring_ctx.pi - ctx->ring_ctx.ci) & 0xffffu;
}

/* Waits until `blocks` more fit in the ring (one block kept free), reaping
 * the SQ's completion; -1 when the SQ reported an error. */
static int sq_wait_room(zarnik_xka_eh_ctx *ctx, struct tx_run *run, uint32_t blocks)
{
	while (sq_outstanding(ctx) + blocks > SQ_BBS - 1u) {
		/* WQEs not rung yet complete only once rung, the last asking. */
		if (sq_pending(ctx))
			sq_doorbell(ctx, run, 1);
		if (zarnik_xka_process_tx_cq(ctx) != 0) {
			run->failed = 1;
			return -1;
		}
	}
	return 0;
}

/* Starts a WQE of `ds` segments: its control segment. -3 when it would pass
 * the doorbell limit, -1 when the SQ failed. */
static int wqe_begin(zarnik_xka_eh_ctx *ctx, struct tx_run *run, uint8_t opcode, uint32_t ds, uint8_t flags)
{
	const uint32_t blocks = sq_blocks(ds);
	if (sq_pending(ctx) + blocks > SQ_DB_LIMIT)
		return -3;
	if (sq_wait_room(ctx, run, blocks))
		return -1;
	for (uint32_t k = 0; k < blocks * 4u; k++)
		seg_zero(sq_seg(ctx, k));
	volatile uint8_t *c = sq_seg(ctx, 0);
	c[0] = 0;
	put_be16(c + 1, (uint16_t)ctx->ring_ctx.pi);
	c[3] = opcode;
	put_be32(c + 4, ctx->ring_ctx.num_shift | (ds & 0xffu));
	c[11] = flags;
	return 0;
}

static void wqe_end(zarnik_xka_eh_ctx *ctx, struct tx_run *run, uint32_t ds)
{
	const uint32_t blocks = sq_blocks(ds);
	run->last_wqe_seg = ctx->ring_ctx.wqe_seg_idx;
	run->have_last = 1;
	ctx->ring_ctx.pi += blocks;
	ctx->ring_ctx.wqe_seg_idx += blocks * 4u;
}

/* --- Counters ------------------------------------------------------------------ */

#define COUNT(ctx, field, n) ((ctx)->eh_vq_counters.field += (n))

static uint16_t *used_idx_cache(const zarnik_xka_eh_ctx *ctx)
{
	const struct zarnik_xka_device_ctx *dev = (const struct zarnik_xka_device_ctx *)(uintptr_t)ctx->dev_ctx;
	return (uint16_t *)(uintptr_t)dev->used_idx_cache + ctx->vq_index;
}

static const struct zarnik_xka_vq_features *features(const zarnik_xka_eh_ctx *ctx)
{
	return &((const struct zarnik_xka_device_ctx *)(uintptr_t)ctx->dev_ctx)->features;
}

/* --- Batches ---------------------------------------------------------------------- */

static int desc_read(const zarnik_xka_eh_ctx *ctx, uint16_t idx, struct tx_desc *d)
{
	uint8_t b[16];
	if (guest_read(ctx, ctx->sqrq.vq_ctx.splitq.desc_table.base_addr + (uint64_t)idx * 16u, b, sizeof(b)))
		return -1;
	d->addr = le64(b);
	d->len = le32(b + 8);
	d->flags = le16(b + 12);
	d->next = le16(b + 14);
	return 0;
}

static void skip(zarnik_xka_eh_ctx *ctx, struct tx_pkt *p)
{
	p->ndesc = 0;
	COUNT(ctx, skipped_desc, 1);
}

/* Reads packet `i` of the batch: its head from the available ring, its
 * used entry {head, 0} into the used ring, its chain (at most 4
 * descriptors, every index below the depth) and its header. */
static void batch_prepare_one(zarnik_xka_eh_ctx *ctx, struct zarnik_xka_shared_mem_ctx *sh, uint32_t i,
			      struct tx_pkt *p)
{
	const uint32_t mask = (uint32_t)ctx->vq_depth - 1u;
	const struct zarnik_xka_splitq *q = &ctx->sqrq.vq_ctx.splitq;
	const uint16_t slot = (uint16_t)((q->avail_ring.done + i) & mask);
	uint8_t b[2] = {0xff, 0xff};
	if (guest_read(ctx, q->avail_ring.base_addr + 4u + 2u * (uint64_t)slot, b, 2))
		COUNT(ctx, host_addr_errors, 1);
	p->head = le16(b);
	p->ndesc = 0;
	p->len = 0;
	if (sh) {
		sh->depth[i] = 1;
		sh->avail[i] = p->head;
	}
	uint8_t used[8] = {b[0], b[1], 0, 0, 0, 0, 0, 0};
	const uint16_t uslot = (uint16_t)((*used_idx_cache(ctx) + i) & mask);
	guest_write(ctx, q->used_ring.base_addr + 4u + 8u * (uint64_t)uslot, used, sizeof(used));
	if (p->head >= ctx->vq_depth) {
		skip(ctx, p);
		return;
	}
	uint16_t idx = p->head;
	uint64_t total = 0;
	for (uint32_t n = 0; n < TX_CHAIN_MAX; n++) {
		struct tx_desc *d = &p->desc[n];
		if (desc_read(ctx, idx, d)) {
			COUNT(ctx, host_addr_errors, 1);
			skip(ctx, p);
			return;
		}
		p->ndesc = (uint8_t)(n + 1);
		total += d->len;
		if (!(d->flags & DESC_F_NEXT))
			break;
		if (d->next >= ctx->vq_depth) {
			skip(ctx, p);
			return;
		}
		idx = d->next;
	}
	if (p->ndesc > 1)
		ctx->is_chain = 1;
	if (sh)
		sh->depth[i] = p->ndesc;
	if (total > 0xffffffffu || p->desc[0].addr == 0) {
		COUNT(ctx, host_addr_errors, p->desc[0].addr == 0 ? 1u : 0u);
		skip(ctx, p);
		return;
	}
	p->len = (uint32_t)total;
	uint8_t h[8];
	if (p->desc[0].len < ctx->net_hdr_len || p->len <= ctx->net_hdr_len || guest_read(ctx, p->desc[0].addr, h, 8)) {
		skip(ctx, p);
		return;
	}
	p->hdr = zarnik_xka_tx_hdr_read(h);
}

/* The packet's data after the virtio-net header as data segments, from
 * byte `from` of the packet (after the header): into segments k, k+1, ...;
 * the number written. */
static uint32_t pkt_data_segs(zarnik_xka_eh_ctx *ctx, const struct tx_pkt *p, uint32_t from, uint32_t k)
{
	uint32_t skip_bytes = ctx->net_hdr_len + from, n = 0;
	for (uint32_t d = 0; d < p->ndesc; d++) {
		const struct tx_desc *ds = &p->desc[d];
		if (skip_bytes >= ds->len) {
			skip_bytes -= ds->len;
			continue;
		}
		seg_data(sq_seg(ctx, k + n), ds->len - skip_bytes, ctx->sqrq.vq_ctx.sf_crossing_mkey, ds->addr + skip_bytes);
		skip_bytes = 0;
		n++;
	}
	return n;
}

static uint32_t pkt_data_count(const zarnik_xka_eh_ctx *ctx, const struct tx_pkt *p, uint32_t from)
{
	uint32_t skip_bytes = ctx->net_hdr_len + from, n = 0;
	for (uint32_t d = 0; d < p->ndesc; d++) {
		if (skip_bytes >= p->desc[d].len) {
			skip_bytes -= p->desc[d].len;
			continue;
		}
		skip_bytes = 0;
		n++;
	}
	return n;
}

/* `len` bytes of the packet from byte `from` after the header, across its
 * descriptors. */
static int pkt_bytes(const zarnik_xka_eh_ctx *ctx, const struct tx_pkt *p, uint32_t from, uint8_t *out, uint32_t len)
{
	uint32_t at = ctx->net_hdr_len + from, got = 0;
	for (uint32_t d = 0; d < p->ndesc && got < len; d++) {
		const struct tx_desc *ds = &p->desc[d];
		if (at >= ds->len) {
			at -= ds->len;
			continue;
		}
		uint32_t n = ds->len - at;
		if (n > len - got)
			n = len - got;
		if (guest_read(ctx, ds->addr + at, out + got, n))
			return -1;
		got += n;
		at = 0;
	}
	return got == len ? 0 : -1;
}

static void eth_seg_csum(volatile uint8_t *e, const struct tx_pkt *p)
{
	if (p->hdr.flags & ZARNIK_XKA_TX_NEEDS_CSUM)
		e[4] = ETH_CSUM;
}

/* One send WQE for packet `p`: 0, -3 (the doorbell limit), -1 (SQ failed). */
static int send_one(zarnik_xka_eh_ctx *ctx, struct tx_run *run, const struct tx_pkt *p)
{
	const uint32_t nseg = pkt_data_count(ctx, p, 0);
	const uint32_t ds = 2u + nseg;
	const int err = wqe_begin(ctx, run, OP_SEND, ds, 0);
	if (err)
		return err;
	eth_seg_csum(sq_seg(ctx, 1), p);
	pkt_data_segs(ctx, p, 0, 2);
	COUNT(ctx, total_bytes, p->len - ctx->net_hdr_len);
	wqe_end(ctx, run, ds);
	return 0;
}

/* One LSO WQE: the headers inline, the rest as data segments. 1 when the
 * header is refused (the packet is skipped). */
static int send_lso(zarnik_xka_eh_ctx *ctx, struct tx_run *run, const struct tx_pkt *p)
{
	const uint32_t pkt_len = p->len - ctx->net_hdr_len;
	uint32_t hlen = 0;
	int bad;
	if (features(ctx)->hdr_len) {
		bad = zarnik_xka_tx_hdr_len_given(&p->hdr, pkt_len, &hlen);
	} else {
		/* The first buffer after the header holds what is parsed. */
		uint8_t first[ZARNIK_XKA_TX_HDR_MAX];
		uint32_t first_len = 0, at = ctx->net_hdr_len;
		for (uint32_t d = 0; d < p->ndesc; d++) {
			if (at < p->desc[d].len) {
				first_len = p->desc[d].len - at;
				break;
			}
			at -= p->desc[d].len;
		}
		if (first_len > sizeof(first))
			first_len = sizeof(first);
		bad = first_len < 14 || pkt_bytes(ctx, p, 0, first, first_len) ||
		      zarnik_xka_tx_hdr_len_parse(first, first_len, pkt_len, p->hdr.gso_type, &hlen);
	}
	uint8_t h[ZARNIK_XKA_TX_HDR_MAX];
	if (bad || hlen < 2 || pkt_bytes(ctx, p, 0, h, hlen)) {
		COUNT(ctx, hdr_len_errors, 1);
		return 1;
	}
	const uint32_t hsegs = (hlen - 2u + 15u) / 16u;
	const uint32_t nseg = hlen < pkt_len ? pkt_data_count(ctx, p, hlen) : 0;
	const uint32_t ds = 2u + hsegs + nseg;
	const int err = wqe_begin(ctx, run, OP_LSO, ds, 0);
	if (err)
		return err;
	volatile uint8_t *e = sq_seg(ctx, 1);
	eth_seg_csum(e, p);
	put_be16(e + 6, p->hdr.gso_size);
	put_be16(e + 12, (uint16_t)hlen);
	e[14] = h[0];
	e[15] = h[1];
	for (uint32_t i = 2; i < hlen; i++)
		sq_seg(ctx, 2u + (i - 2u) / 16u)[(i - 2u) % 16u] = h[i];
	if (nseg)
		pkt_data_segs(ctx, p, hlen, 2u + hsegs);
	COUNT(ctx, total_bytes, pkt_len);
	wqe_end(ctx, run, ds);
	return 0;
}

/* Sends one packet with one retry when the SQ was full: 0 sent or skipped,
 * -1 the SQ failed. */
static int send_packet(zarnik_xka_eh_ctx *ctx, struct tx_run *run, const struct tx_pkt *p)
{
	if (!p->ndesc)
		return 0;
	/* Close to the doorbell limit: post what is pending first. */
	if (sq_pending(ctx) && sq_pending(ctx) + SQ_PREVENT >= SQ_DB_LIMIT) {
		COUNT(ctx, sq_overflow_prevention, 1);
		sq_doorbell(ctx, run, 1);
	}
	const int lso = p->hdr.gso_type != 0;
	if (lso && !zarnik_xka_tx_gso_valid(&p->hdr)) {
		COUNT(ctx, lso_gso_errors, 1);
		COUNT(ctx, skipped_desc, 1);
		return 0;
	}
	for (int attempt = 0; attempt < 2; attempt++) {
		const uint32_t seg = ctx->ring_ctx.wqe_seg_idx, pi = ctx->ring_ctx.pi;
		const uint64_t bytes = ctx->eh_vq_counters.total_bytes;
		const int err = lso ? send_lso(ctx, run, p) : send_one(ctx, run, p);
		if (err == 0) {
			if (lso)
				ctx->hint_dma_q.lso_desc++;
			else
				ctx->hint_dma_q.non_lso_desc++;
			return 0;
		}
		if (err == 1) {
			COUNT(ctx, skipped_desc, 1);
			return 0;
		}
		if (err == -1)
			return -1;
		/* -3: the SQ is full; the packet's WQE state as before. */
		COUNT(ctx, sq_overflow_errors, 1);
		ctx->ring_ctx.wqe_seg_idx = seg;
		ctx->ring_ctx.pi = pi;
		ctx->eh_vq_counters.total_bytes = bytes;
		if (!sq_pending(ctx) || attempt)
			break;
		sq_doorbell(ctx, run, 1);
		COUNT(ctx, sq_overflow_retries, 1);
	}
	COUNT(ctx, skipped_desc, 1);
	return 0;
}

/* A batch of single-buffer packets without segmentation and with one
 * checksum request: one multi-packet WQE. -1 when the SQ failed. */
static int send_mpw(zarnik_xka_eh_ctx *ctx, struct tx_run *run, const struct tx_pkt *pkts, uint32_t b,
		    uint32_t sent)
{
	const uint32_t ds = 2u + sent;
	if (sq_pending(ctx) + sq_blocks(ds) > SQ_DB_LIMIT) {
		COUNT(ctx, sq_overflow_errors, 1);
		COUNT(ctx, skipped_desc, b);
		return 0;
	}
	if (wqe_begin(ctx, run, OP_MPW, ds, 0))
		return -1;
	volatile uint8_t *e = sq_seg(ctx, 1);
	uint32_t k = 2;
	for (uint32_t i = 0; i < b; i++) {
		const struct tx_pkt *p = &pkts[i];
		if (!p->ndesc)
			continue;
		eth_seg_csum(e, p);
		const uint32_t payload = p->len - ctx->net_hdr_len;
		seg_data(sq_seg(ctx, k++), payload, ctx->sqrq.vq_ctx.sf_crossing_mkey, p->desc[0].addr + ctx->net_hdr_len);
		COUNT(ctx, total_bytes, payload);
	}
	wqe_end(ctx, run, ds);
	ctx->hint_dma_q.multi_packet_wqe_desc += (int32_t)b;
	return 0;
}

/* After a batch of `b`: the used index moves on by the SQ's copy WQE, which
 * asks for the completion that raises the interrupt. -1 when the SQ failed. */
static int post_batch(zarnik_xka_eh_ctx *ctx, struct tx_run *run, uint32_t b)
{
	if (sq_pending(ctx) && (b == 1 || sq_pending(ctx) >= SQ_DB_LIMIT))
		sq_doorbell(ctx, run, 0);
	uint16_t *cache = used_idx_cache(ctx);
	*cache = (uint16_t)(*cache + b);
	ctx->sqrq.vq_ctx.splitq.avail_ring.done = (uint16_t)(ctx->sqrq.vq_ctx.splitq.avail_ring.done + b);
	if (sq_pending(ctx) + 1u > SQ_DB_LIMIT)
		sq_doorbell(ctx, run, 0);
	if (wqe_begin(ctx, run, OP_COPY, 4, CTRL_CQE | CTRL_FENCE))
		return -1;
	volatile uint8_t *v = sq_seg(ctx, 1);
	const uint16_t used = *cache;
	v[0] = (uint8_t)used;
	v[1] = (uint8_t)(used >> 8);
	static const uint8_t tail[6] = {0x00, 0x02, 0x00, 0x01, 0x00, 0x01};
	for (int i = 0; i < 6; i++)
		v[2 + i] = tail[i];
	seg_data(sq_seg(ctx, 2), 2, ctx->sqrq.vq_ctx.dumem_mkey, (uint64_t)(uintptr_t)v);
	seg_data(sq_seg(ctx, 3), 2, ctx->sqrq.vq_ctx.sf_crossing_mkey, ctx->sqrq.vq_ctx.splitq.used_ring.base_addr + 2u);
	wqe_end(ctx, run, 4);
	sq_doorbell(ctx, run, 0);
	return 0;
}

/* Prepares and sends `b` packets from `done` on: -1 when the SQ failed. */
static int batch(zarnik_xka_eh_ctx *ctx, struct tx_run *run, uint32_t b)
{
	struct tx_pkt pkts[TX_BATCH];
	struct zarnik_xka_shared_mem_ctx *sh = (struct zarnik_xka_shared_mem_ctx *)(uintptr_t)ctx->shared_mem_ctx;
	COUNT(ctx, received_desc, b);
	int chains = 0, gso = 0, csum_on = 0, csum_off = 0;
	uint32_t sendable = 0;
	for (uint32_t i = 0; i < b; i++) {
		batch_prepare_one(ctx, sh, i, &pkts[i]);
		const struct tx_pkt *p = &pkts[i];
		if (!p->ndesc)
			continue;
		sendable++;
		/* A head that holds only the header counts as a chain too. */
		chains |= p->ndesc > 1 || p->desc[0].len <= ctx->net_hdr_len;
		gso |= p->hdr.gso_type != 0;
		if (p->hdr.flags & ZARNIK_XKA_TX_NEEDS_CSUM)
			csum_on = 1;
		else
			csum_off = 1;
	}
	if (sh)
		sh->batch_flag[0] = 1;
	int err = 0;
	if (sendable && !chains && !gso && !(csum_on && csum_off)) {
		err = send_mpw(ctx, run, pkts, b, sendable);
	} else {
		if (!chains && !gso && csum_on && csum_off)
			COUNT(ctx, mpwqe_csum_mismatch_splits, 1);
		for (uint32_t i = 0; i < b && !err; i++) {
			err = send_packet(ctx, run, &pkts[i]);
		}
	}
	if (err)
		return -1;
	if (post_batch(ctx, run, b))
		return -1;
	COUNT(ctx, completed_desc, b);
	return 0;
}

/* --- The run ------------------------------------------------------------------------ */

static void hint_update(zarnik_xka_eh_ctx *ctx, uint32_t n, uint32_t run_count)
{
	struct zarnik_hint_tx_dma_q *h = &ctx->hint_dma_q;
	if (h->pending_desc > 16 || h->multi_packet_wqe_desc || h->non_lso_desc)
		h->enable = 1;
	if (h->pending_desc == 1 || h->lso_desc)
		h->enable = 0;
	h->lso_desc = h->non_lso_desc = h->multi_packet_wqe_desc = 0;
	h->pending_desc = (int32_t)(n < TX_RUN_MAX - run_count ? n : TX_RUN_MAX - run_count);
}

static void counters_clear(zarnik_xka_eh_ctx *ctx)
{
	uint8_t *c = (uint8_t *)&ctx->eh_vq_counters;
	for (uint32_t i = 0; i < sizeof(ctx->eh_vq_counters); i++)
		c[i] = 0;
}

static uint16_t used_idx_read(const zarnik_xka_eh_ctx *ctx)
{
	uint8_t b[2] = {0, 0};
	guest_read(ctx, ctx->sqrq.vq_ctx.splitq.used_ring.base_addr + 2u, b, 2);
	return le16(b);
}

static void refresh_next(zarnik_xka_eh_ctx *ctx)
{
	outbox_emu(ctx);
	ctx->sqrq.vq_ctx.splitq.avail_ring.next_index = zarnik_xka_avail_idx_read(ctx);
	window_guest(ctx);
}

/* Not inlined: a run's instructions are counted by its name (bench/). */
__attribute__((noinline)) static void sq_db_run(zarnik_xka_eh_ctx *ctx, int polled)
{
	zarnik_xka_handler_enter(ctx, k_name);
	if (ctx->stats_clear) {
		counters_clear(ctx);
		ctx->stats_clear = 0;
	}
	COUNT(ctx, handler_schd_num, 1);
	window_guest(ctx);
	struct zarnik_xka_split_avail_ring *ar = &ctx->sqrq.vq_ctx.splitq.avail_ring;
	const uint32_t depth = ctx->vq_depth;
	if (ctx->first_sched) {
		const uint16_t used = used_idx_read(ctx);
		*used_idx_cache(ctx) = used;
		ar->next_index = ar->done = ar->tun_posted_index = used;
		ctx->first_sched = 0;
	}
	if (!polled) {
		outbox_emu(ctx);
		zembra_hal_outbox_write_emu_cap(ctx->guest_db_cq_ctx.cqn, ctx->emu_db_to_cq_id);
	} else {
		refresh_next(ctx);
	}
	struct tx_run run = {0, 0, 0};
	uint32_t run_count = 0;
	/* A depth that is not a power of two names no ring this handler reads. */
	while (depth && !(depth & (depth - 1u)) && run_count < TX_RUN_MAX && !run.failed) {
		if (ar->next_index == ar->done) {
			refresh_next(ctx);
			if (ar->next_index == ar->done)
				break;
		}
		const uint32_t n = zarnik_xka_desc_count(ctx);
		if (!n)
			break;
		if (n > ctx->eh_vq_counters.max_post_desc_num)
			ctx->eh_vq_counters.max_post_desc_num = n;
		hint_update(ctx, n, run_count);
		uint32_t pass = (uint32_t)ctx->hint_dma_q.pending_desc;
		if (pass > TX_PASS_MAX)
			pass = TX_PASS_MAX;
		for (uint32_t done = 0; done < pass && !run.failed;) {
			const uint32_t b = pass - done < TX_BATCH ? pass - done : TX_BATCH;
			COUNT(ctx, batch_num, 1);
			if (batch(ctx, &run, b))
				break;
			done += b;
			run_count += b;
		}
		ctx->eh_vq_counters.spurious_handler_invoke = 0;
	}
	if (!run_count) {
		COUNT(ctx, spurious_handler_invoke, 1);
		if (ctx->eh_vq_counters.spurious_handler_invoke == SPURIOUS_LIMIT)
			zarnik_xka_health_report(ctx, ZARNIK_XKA_HEALTH_SPURIOUS_RUNS);
	}
	if (polled) {
		outbox_emu(ctx);
		zembra_hal_outbox_write_emu_cap(ctx->guest_db_cq_ctx.cqn, ctx->emu_db_to_cq_id);
		refresh_next(ctx);
	}
	if (ar->next_index != ar->done && !run.failed) {
		outbox_emu(ctx);
		zembra_hal_outbox_write_emu_cap_trigger(ctx->guest_db_cq_ctx.cqn, ctx->emu_db_to_cq_id);
	}
	zarnik_xka_handler_leave(ctx, k_name);
}

uint64_t zarnik_sq_db_handler_global(uint64_t daddr)
{
	zarnik_xka_eh_ctx *ctx = (zarnik_xka_eh_ctx *)(uintptr_t)daddr;
	sq_db_run(ctx, 0);
	ctx->cur_outbox_type = 0;
	zembra_dev_thread_reschedule();
}
