/* Entry points that drive the device handler framework on hand-made queue
 * contexts: a handler run, the available index, the pools and a handler
 * that faults. */
#include "zembra/zembra_dev.h"
#include "xka_app_fw.h"
#include "xka_fw_test_prog.h"

/* Each entry point takes one 64-bit device address, casts it to an argument record and makes one
   framework call on the queue context that record names. Results come back as the return value,
   with a second one stored in the record where needed; pointers travel as integers, so an object
   taken by one call can be handed to a later one. The last entries work without a queue context:
   they post an RDMA write, ring doorbells or run as event handlers. Generated wrappers at the end
   unpack the address and call the entry. */
static struct fwt_args *args(uint64_t daddr)
{
	return (struct fwt_args *)(uintptr_t)daddr;
}

static zarnik_xka_eh_ctx *ctx_of(const struct fwt_args *a)
{
	return (zarnik_xka_eh_ctx *)(uintptr_t)a->ctx;
}

/* A queue handler's run: counted before and after the enter, held while
 * `hold` is set. */
static uint64_t fwt_handler_rpc(uint64_t daddr)
{
	struct fwt_args *a = args(daddr);
	/* Counted before the enter, so `entered` ahead of `ran` shows a run that has started but is
	   not yet past it. */
	__atomic_add_fetch(&a->entered, 1, __ATOMIC_SEQ_CST);
	zarnik_xka_handler_enter(ctx_of(a), "fwt_handler_rpc");
	__atomic_add_fetch(&a->ran, 1, __ATOMIC_SEQ_CST);
	while (__atomic_load_n(&a->hold, __ATOMIC_SEQ_CST))
		zembra_dev_cpu_relax();
	zarnik_xka_handler_leave(ctx_of(a), "fwt_handler_rpc");
	return 0;
}

static uint64_t fwt_avail_fetch_rpc(uint64_t daddr)
{
	struct fwt_args *a = args(daddr);
	const int got = zarnik_xka_avail_fetch(ctx_of(a), (uint16_t)a->needed, (int)a->tx);
	/* Read after the fetch, so `out` holds the index as the fetch left it. */
	a->out = ctx_of(a)->sqrq.vq_ctx.splitq.avail_ring.next_index;
	return (uint64_t)got;
}

static uint64_t fwt_avail_rearm_rpc(uint64_t daddr)
{
	struct fwt_args *a = args(daddr);
	zarnik_xka_avail_rearm(ctx_of(a), (int)a->tx);
	a->out = ctx_of(a)->sqrq.vq_ctx.splitq.avail_ring.next_index;
	return 0;
}

static uint64_t fwt_desc_count_rpc(uint64_t daddr)
{
	return zarnik_xka_desc_count(ctx_of(args(daddr)));
}

static uint64_t fwt_dma_q_get_rpc(uint64_t daddr)
{
	struct fwt_args *a = args(daddr);
	struct zarnik_dma_q *q = a->tx ? zarnik_xka_tx_dma_q_get(ctx_of(a)) : zarnik_xka_rx_dma_q_get(ctx_of(a));
	return (uint64_t)(uintptr_t)q;
}

static uint64_t fwt_dma_q_put_rpc(uint64_t daddr)
{
	struct fwt_args *a = args(daddr);
	/* `obj` is the address a get returned, and `tx` must name the same pool as that get. */
	zarnik_xka_dma_q_put(ctx_of(a), (struct zarnik_dma_q *)(uintptr_t)a->obj, (int)a->tx);
	return 0;
}

static uint64_t fwt_dma_q_wait_rpc(uint64_t daddr)
{
	struct fwt_args *a = args(daddr);
	/* Any non-zero result becomes 1. */
	return zarnik_xka_dma_q_wait(ctx_of(a), (struct zarnik_dma_q *)(uintptr_t)a->obj) == 0 ? 0 : 1;
}

static uint64_t fwt_aux_get_rpc(uint64_t daddr)
{
	struct fwt_args *a = args(daddr);
	return (uint64_t)(uintptr_t)zarnik_xka_aux_get(ctx_of(a), (int)a->tx);
}

static uint64_t fwt_aux_put_rpc(uint64_t daddr)
{
	struct fwt_args *a = args(daddr);
	zarnik_xka_aux_put(ctx_of(a), (struct zarnik_xka_aux_handler_ctx *)(uintptr_t)a->obj, (int)a->tx);
	return 0;
}

/* A handler that takes what `flags` names and then reads its ring, which no
 * memory backs. */
static uint64_t fwt_fault_rpc(uint64_t daddr)
{
	struct fwt_args *a = args(daddr);
	zarnik_xka_eh_ctx *ctx = ctx_of(a);
	if (a->flags & FWT_FAULT_ENTER)
		zarnik_xka_handler_enter(ctx, "fwt_fault_rpc");
	/* The flags combine: 5 enters and takes an auxiliary context but no DMA queue. The queue goes
	   to `out` and the context to `obj`, so neither overwrites the other. */
	if (a->flags & FWT_FAULT_DMA_Q)
		a->out = (uint64_t)(uintptr_t)(a->tx ? zarnik_xka_tx_dma_q_get(ctx) : zarnik_xka_rx_dma_q_get(ctx));
	if (a->flags & FWT_FAULT_AUX)
		a->obj = (uint64_t)(uintptr_t)zarnik_xka_aux_get(ctx, (int)a->tx);
	/* Orders the stores of what was taken before the load that faults. */
	__atomic_thread_fence(__ATOMIC_SEQ_CST);
	return *(volatile const uint64_t *)(uintptr_t)ctx->ring_ctx.ring;
}

/* Bound to a CQ: counts its runs in the word its argument names. */
static uint64_t fwt_count_handler(uint64_t daddr)
{
	/* The argument is the counter's own address, not an argument record. */
	__atomic_add_fetch((uint64_t *)(uintptr_t)daddr, 1, __ATOMIC_SEQ_CST);
	zembra_dev_thread_reschedule();
}

static void put_be32(uint8_t *p, uint32_t v)
{
	p[0] = (uint8_t)(v >> 24);
	p[1] = (uint8_t)(v >> 16);
	p[2] = (uint8_t)(v >> 8);
	p[3] = (uint8_t)v;
}

static uint64_t fwt_post_write_rpc(uint64_t daddr)
{
	const struct fwt_post_args *a = (const struct fwt_post_args *)(uintptr_t)daddr;
	/* A zero ring size would make the modulo below divide by zero. */
	if (!a->sq_bbs)
		return (uint64_t)-1;
	/* The producer index runs freely and wraps here: index 5 in a ring of 4 blocks gives block 1,
	   byte offset 64. */
	uint8_t *wqe = (uint8_t *)(uintptr_t)(a->sq + 64ull * (a->pi % a->sq_bbs));
	/* Clears what an earlier lap left, including bytes not written below. */
	memset(wqe, 0, 64);
	/* Control (completion asked for), remote address, one data segment. */
	zembra_dev_send_rc_ctrl_set(wqe, 0x08, a->pi, a->qpn, 3, 0x08, 0);
	put_be32(wqe + 16, (uint32_t)(a->dst >> 32));
	put_be32(wqe + 20, (uint32_t)a->dst);
	put_be32(wqe + 24, a->rkey);
	put_be32(wqe + 32, a->len);
	put_be32(wqe + 36, a->lkey);
	put_be32(wqe + 40, (uint32_t)(a->src >> 32));
	put_be32(wqe + 44, (uint32_t)a->src);
	/* The whole entry must be visible before the doorbell, or the card could read a partial one. */
	__atomic_thread_fence(__ATOMIC_SEQ_CST);
	/* The doorbell carries the index after this entry, so posting at 5 rings 6. The caller
	   advances `pi` itself. */
	zembra_hal_outbox_write_sxd_db(a->pi + 1, a->qpn);
	return 0;
}

static uint64_t fwt_outbox_rxt_rpc(uint64_t daddr)
{
	const struct fwt_outbox_args *a = (const struct fwt_outbox_args *)(uintptr_t)daddr;
	/* Selects the outbox first, since the doorbell write goes through it. */
	zarnik_xka_outbox_at(a->fn);
	zembra_hal_outbox_write_rxt_db(a->cqn);
	return 0;
}

static uint64_t fwt_spin_handler(uint64_t daddr)
{
	struct fwt_spin_ctx *c = (struct fwt_spin_ctx *)(uintptr_t)daddr;
	__atomic_add_fetch(&c->runs, 1, __ATOMIC_SEQ_CST);
	while (__atomic_load_n(&c->hold, __ATOMIC_SEQ_CST))
		zembra_dev_cpu_relax();
	zembra_dev_thread_reschedule();
}

/* Copies the argument out with memcpy, which needs no alignment of the buffer. */
#define FWT_UNPACK(entry)                                                                          \
	ZEMBRA_DEV_ENTRY uint64_t _xkacc_zembra_dev_arg_unpack_##entry(const void *arg_buf);       \
	uint64_t _xkacc_zembra_dev_arg_unpack_##entry(const void *arg_buf)                         \
	{                                                                                          \
		uint64_t v = 0;                                                                    \
		memcpy(&v, arg_buf, sizeof(v));                                                    \
		return entry(v);                                                                   \
	}
FWT_ENTRIES(FWT_UNPACK)
