/*
 * Device-wide pools: the receive and transmit DMA-queue pools (entries 0-31
 * fixed, one per pair of queue indexes; 32-63 on a shared stack), their
 * limit, the wait for a DMA queue's completion, the report of a queue in
 * error to the host and the reset after the host recycled its QP; and the
 * two auxiliary handler pools.
 */
#include "zembra/zembra_dev.h"
#include "zarnik_xka/zarnik_xka_layout.h"
#include "xka_app.h"
#include "xka_app_fw.h"

/* A stack of device addresses in a device buffer. */
struct zarnik_xka_stack {
	uint64_t base;
	uint32_t size;
	int32_t top;
};

/* Receive: pool_lock guards the fixed entries, g_rx_dma_q_lock the stack;
 * transmit likewise with g_tx_pool_lock and g_tx_dma_q_lock. */
static uint32_t pool_lock, g_rx_dma_q_lock, g_tx_pool_lock, g_tx_dma_q_lock;
static uint32_t g_rx_dma_q_used;
static uint32_t g_rx_dma_q_max = ZARNIK_XKA_DMA_Q_POOL_SIZE;
static struct zarnik_dma_q *g_rx_dma_qs, *g_tx_dma_qs;
static struct zarnik_xka_stack g_rx_dma_qp_pool_stack, g_dma_qp_pool_stack;

/* An auxiliary pool: its contexts and the stack of the free ones. */
struct zarnik_xka_aux_pool {
	uint32_t lock;
	uint64_t base;
	uint32_t count;
	struct zarnik_xka_stack stack;
};
static struct zarnik_xka_aux_pool g_rx_aux_pool, g_tx_aux_pool;

void zarnik_xka_spin_lock(uint32_t *l)
{
	while (__atomic_exchange_n(l, 1u, __ATOMIC_ACQUIRE))
		while (__atomic_load_n(l, __ATOMIC_RELAXED))
			zembra_dev_cpu_relax();
}

void zarnik_xka_spin_unlock(uint32_t *l)
{
	__atomic_store_n(l, 0u, __ATOMIC_RELEASE);
}

static void stack_init(struct zarnik_xka_stack *s, uint64_t base, uint32_t size)
{
	s->base = base;
	s->size = size;
	s->top = -1;
}

static int stack_push(struct zarnik_xka_stack *s, uint64_t v)
{
	if (!s->base || s->top + 1 >= (int32_t)s->size)
		return -1;
	s->top++;
	((uint64_t *)(uintptr_t)s->base)[s->top] = v;
	return 0;
}

/* The top entry, 0 when the stack is empty. */
static uint64_t stack_pop(struct zarnik_xka_stack *s)
{
	if (!s->base || s->top < 0)
		return 0;
	return ((uint64_t *)(uintptr_t)s->base)[s->top--];
}

/* --- DMA-queue pools ---------------------------------------------------- */

struct dma_q_pool {
	struct zarnik_dma_q **qs;
	struct zarnik_xka_stack *stack;
	uint32_t *fixed_lock, *stack_lock;
};

static struct dma_q_pool dma_q_pool_of(int tx)
{
	if (tx)
		return (struct dma_q_pool){&g_tx_dma_qs, &g_dma_qp_pool_stack, &g_tx_pool_lock, &g_tx_dma_q_lock};
	return (struct dma_q_pool){&g_rx_dma_qs, &g_rx_dma_qp_pool_stack, &pool_lock, &g_rx_dma_q_lock};
}

/* The record's index in its pool, or -1 when it is none of the pool's. */
static int dma_q_index(const struct dma_q_pool *pool, const struct zarnik_dma_q *q)
{
	const struct zarnik_dma_q *qs = *pool->qs;
	if (!qs || !q || q < qs || q >= qs + ZARNIK_XKA_DMA_Q_POOL_SIZE)
		return -1;
	return (int)(q - qs);
}

static void dma_q_pool_install(uint64_t daddr, int tx)
{
	struct zarnik_xka_dma_q_dev_access *img = (struct zarnik_xka_dma_q_dev_access *)(uintptr_t)daddr;
	struct dma_q_pool pool = dma_q_pool_of(tx);
	*pool.fixed_lock = 0;
	*pool.stack_lock = 0;
	zarnik_xka_spin_lock(pool.stack_lock);
	*pool.qs = img->qps;
	stack_init(pool.stack, img->stack_daddr, ZARNIK_XKA_DMA_Q_POOL_SIZE - ZARNIK_XKA_DMA_Q_FAST);
	for (uint32_t i = ZARNIK_XKA_DMA_Q_FAST; i < ZARNIK_XKA_DMA_Q_POOL_SIZE; i++)
		stack_push(pool.stack, (uint64_t)(uintptr_t)&img->qps[i]);
	zarnik_xka_spin_unlock(pool.stack_lock);
}

uint64_t zarnik_rx_dma_q_pool_rpc(uint64_t daddr)
{
	__atomic_store_n(&g_rx_dma_q_used, 0u, __ATOMIC_RELAXED);
	dma_q_pool_install(daddr, 0);
	return ZARNIK_XKA_DEV_OK;
}

uint64_t zarnik_tx_dma_q_pool_rpc(uint64_t daddr)
{
	dma_q_pool_install(daddr, 1);
	return ZARNIK_XKA_DEV_OK;
}

uint64_t zarnik_rx_dma_q_num_rpc(uint64_t count)
{
	/* The host keeps it within 0 to 64. */
	if (count > ZARNIK_XKA_DMA_Q_POOL_SIZE)
		return ZARNIK_XKA_DEV_EINVAL;
	__atomic_store_n(&g_rx_dma_q_max, (uint32_t)count, __ATOMIC_RELAXED);
	return ZARNIK_XKA_DEV_OK;
}

/* Points window 0 at the queue's health record in host memory: null when the
 * key does not reach it. The caller points the window back. */
static struct zarnik_xka_dma_q_state *dma_q_state_map(const struct zarnik_dma_q *q)
{
	void *ptr = 0;
	if (zembra_dev_multi_window_mkey_config(0, q->health_lkey) != 0 ||
	    zembra_dev_multi_window_ptr_acquire(0, q->health_addr, &ptr) != 0)
		return 0;
	return (struct zarnik_xka_dma_q_state *)ptr;
}

static void window_back(const zarnik_xka_eh_ctx *ctx)
{
	zembra_dev_multi_window_mkey_config(0, ctx->sqrq.vq_ctx.emu_crossing_mkey);
}

/* Tells the host that the queue is in error, once per role: the health scan
 * recycles its QP and calls the reset. */
static void dma_q_report(zarnik_xka_eh_ctx *ctx, struct zarnik_dma_q *q, uint8_t role)
{
	if (q->err_status & role)
		return;
	struct zarnik_xka_dma_q_state *st = dma_q_state_map(q);
	if (st) {
		__atomic_thread_fence(__ATOMIC_SEQ_CST);
		*(volatile uint8_t *)&st->qp_in_error = 1;
		__atomic_thread_fence(__ATOMIC_SEQ_CST);
	}
	q->err_status = role;
	window_back(ctx);
}

static struct zarnik_dma_q *dma_q_get(zarnik_xka_eh_ctx *ctx, int tx)
{
	struct dma_q_pool pool = dma_q_pool_of(tx);
	struct zarnik_dma_q *qs = *pool.qs;
	if (!qs)
		return 0;
	struct zarnik_dma_q *fixed = &qs[(ctx->vq_index / 2u) % ZARNIK_XKA_DMA_Q_FAST];
	struct zarnik_dma_q *got = 0;
	zarnik_xka_spin_lock(pool.fixed_lock);
	if (fixed->err_status)
		dma_q_report(ctx, fixed, ZARNIK_XKA_DMA_Q_ERR_FIXED);
	if (!fixed->fast_pool_used && !fixed->err_status) {
		fixed->fast_pool_used = 1;
		got = fixed;
	}
	zarnik_xka_spin_unlock(pool.fixed_lock);
	/* The shared stack: entries in error stay off it until their reset. */
	for (uint32_t n = 0; !got && n < ZARNIK_XKA_DMA_Q_POOL_SIZE; n++) {
		zarnik_xka_spin_lock(pool.stack_lock);
		struct zarnik_dma_q *q = (struct zarnik_dma_q *)(uintptr_t)stack_pop(pool.stack);
		zarnik_xka_spin_unlock(pool.stack_lock);
		if (!q)
			break;
		if (q->err_status & ZARNIK_XKA_DMA_Q_ERR_SHARED)
			continue;
		if (q->err_status) {
			dma_q_report(ctx, q, ZARNIK_XKA_DMA_Q_ERR_SHARED);
			continue;
		}
		got = q;
	}
	if (got)
		ctx->error_handling.dma_q = (uint64_t)(uintptr_t)got;
	return got;
}

struct zarnik_dma_q *zarnik_xka_rx_dma_q_get(zarnik_xka_eh_ctx *ctx)
{
	if (ctx->vq_depth > 256 ||
	    __atomic_load_n(&g_rx_dma_q_used, __ATOMIC_RELAXED) >= __atomic_load_n(&g_rx_dma_q_max, __ATOMIC_RELAXED))
		return 0;
	struct zarnik_dma_q *q = dma_q_get(ctx, 0);
	if (q)
		__atomic_add_fetch(&g_rx_dma_q_used, 1u, __ATOMIC_RELAXED);
	return q;
}

struct zarnik_dma_q *zarnik_xka_tx_dma_q_get(zarnik_xka_eh_ctx *ctx)
{
	struct zarnik_dma_q *q = dma_q_get(ctx, 1);
	if (q)
		q->tx_q.flags &= (uint8_t)~1u; /* net_hdr_fetch_only */
	return q;
}

void zarnik_xka_dma_q_put(zarnik_xka_eh_ctx *ctx, struct zarnik_dma_q *q, int tx)
{
	struct dma_q_pool pool = dma_q_pool_of(tx);
	const int i = dma_q_index(&pool, q);
	if (i >= 0 && i < ZARNIK_XKA_DMA_Q_FAST) {
		zarnik_xka_spin_lock(pool.fixed_lock);
		q->fast_pool_used = 0;
		zarnik_xka_spin_unlock(pool.fixed_lock);
	} else if (i >= 0) {
		zarnik_xka_spin_lock(pool.stack_lock);
		stack_push(pool.stack, (uint64_t)(uintptr_t)q);
		zarnik_xka_spin_unlock(pool.stack_lock);
	}
	if (i >= 0 && !tx)
		__atomic_sub_fetch(&g_rx_dma_q_used, 1u, __ATOMIC_RELAXED);
	ctx->error_handling.dma_q = 0;
}

/* The debug fields of the queue's health record. */
static void dma_q_debug(zarnik_xka_eh_ctx *ctx, const struct zarnik_dma_q *q, uint8_t reason,
			const volatile uint8_t *cqe, uint32_t loop_iter)
{
	const struct zarnik_xka_cq_ctx *c = &q->fetch_cq_ctx;
	struct zarnik_xka_dma_q_state *st = dma_q_state_map(q);
	if (st) {
		__atomic_thread_fence(__ATOMIC_SEQ_CST);
		volatile struct zarnik_xka_dma_q_state *s = st;
		s->dbg_reason = reason;
		s->dbg_ci = c->ci;
		s->dbg_ci_idx = (uint16_t)(c->ci & ((1u << ZARNIK_XKA_DMA_Q_LOG_CQ_DEPTH) - 1));
		s->dbg_cqn = c->cqn;
		s->dbg_hw_owner_bit = c->hw_owner_bit;
		s->dbg_loop_iter = loop_iter;
		if (cqe) {
			s->dbg_wqe_counter = zarnik_xka_be16(cqe + 60);
			s->dbg_op_own = cqe[63];
			s->dbg_opcode = (uint8_t)(cqe[63] >> 4);
			s->dbg_err_cqe_cnt = s->dbg_err_cqe_cnt + 1;
		} else {
			s->dbg_timeout_cnt = s->dbg_timeout_cnt + 1;
		}
		__atomic_thread_fence(__ATOMIC_SEQ_CST);
	}
	window_back(ctx);
}

static int ctx_valid(const zarnik_xka_eh_ctx *ctx)
{
	return __atomic_load_n(&ctx->refcount.valid, __ATOMIC_ACQUIRE) != 0;
}

int zarnik_xka_dma_q_wait(zarnik_xka_eh_ctx *ctx, struct zarnik_dma_q *q)
{
	struct zarnik_xka_cq_ctx *c = &q->fetch_cq_ctx;
	const uint32_t mask = (1u << ZARNIK_XKA_DMA_Q_LOG_CQ_DEPTH) - 1;
	for (uint32_t polls = 1;; polls++) {
		const volatile uint8_t *cqe = (const volatile uint8_t *)(uintptr_t)(c->ring + (uint64_t)(c->ci & mask) * 64);
		const uint8_t op_own = __atomic_load_n(&cqe[63], __ATOMIC_ACQUIRE);
		if ((op_own & 1u) == c->hw_owner_bit) {
			c->ci++;
			if ((c->ci & mask) == 0)
				c->hw_owner_bit ^= 1u;
			const uint8_t opcode = (uint8_t)(op_own >> 4);
			if (opcode == 13 || opcode == 14) {
				dma_q_debug(ctx, q, 2, cqe, polls);
				q->err_status |= ZARNIK_XKA_DMA_Q_ERR_WAIT;
				return -1;
			}
			return ctx_valid(ctx) ? 0 : -1;
		}
		if (!ctx_valid(ctx))
			return -1;
		if (polls == ZARNIK_XKA_STALL_POLLS) {
			zarnik_xka_health_report(ctx, ZARNIK_XKA_HEALTH_DMA_Q_STALL);
			dma_q_debug(ctx, q, 1, 0, ZARNIK_XKA_STALL_POLLS + 1);
		}
		zembra_dev_cpu_relax();
	}
}

/* After the host recycled the QP: the queue starts over, its stale
 * completions drained, and a shared entry goes back on the stack. */
static uint64_t dma_q_reset(int tx, uint64_t qp_num)
{
	struct dma_q_pool pool = dma_q_pool_of(tx);
	struct zarnik_dma_q *qs = *pool.qs;
	if (!qs)
		return 0;
	struct zarnik_dma_q *q = 0;
	for (uint32_t i = 0; i < ZARNIK_XKA_DMA_Q_POOL_SIZE; i++)
		if (qs[i].qp_num == (uint32_t)qp_num) {
			q = &qs[i];
			break;
		}
	if (!q)
		return 0;
	q->hw_qp_sq_pi = 0;
	struct zarnik_xka_cq_ctx *c = &q->fetch_cq_ctx;
	const uint32_t depth = 1u << ZARNIK_XKA_DMA_Q_LOG_CQ_DEPTH;
	uint64_t drained = 0;
	while (drained < depth) {
		const volatile uint8_t *cqe =
			(const volatile uint8_t *)(uintptr_t)(c->ring + (uint64_t)(c->ci & (depth - 1)) * 64);
		if ((cqe[63] & 1) != c->hw_owner_bit)
			break;
		c->ci++;
		if ((c->ci & (depth - 1)) == 0)
			c->hw_owner_bit ^= 1;
		drained++;
	}
	zarnik_xka_spin_lock(pool.stack_lock);
	if (q->err_status & ZARNIK_XKA_DMA_Q_ERR_SHARED)
		stack_push(pool.stack, (uint64_t)(uintptr_t)q);
	q->err_status = 0;
	zarnik_xka_spin_unlock(pool.stack_lock);
	return drained;
}

uint64_t zarnik_rx_dma_q_reset_rpc(uint64_t qp_num)
{
	return dma_q_reset(0, qp_num);
}

uint64_t zarnik_tx_dma_q_reset_rpc(uint64_t qp_num)
{
	return dma_q_reset(1, qp_num);
}

/* --- Auxiliary pools ------------------------------------------------------ */

static void aux_pool_install(uint64_t daddr, struct zarnik_xka_aux_pool *pool)
{
	struct zarnik_xka_aux_handler_attr a;
	memcpy(&a, (const void *)(uintptr_t)daddr, sizeof(a));
	/* The stack holds at most its 256 bytes of addresses. */
	uint32_t n = a.pool_size;
	if (n > ZARNIK_XKA_DMA_Q_STACK_SIZE / 8)
		n = ZARNIK_XKA_DMA_Q_STACK_SIZE / 8;
	pool->lock = 0;
	zarnik_xka_spin_lock(&pool->lock);
	pool->base = a.pool_daddr;
	pool->count = n;
	stack_init(&pool->stack, a.stack_daddr, n);
	for (uint32_t i = 0; i < n; i++)
		stack_push(&pool->stack, a.pool_daddr + (uint64_t)i * sizeof(struct zarnik_xka_aux_handler_ctx));
	zarnik_xka_spin_unlock(&pool->lock);
}

uint64_t zarnik_rq_aux_handler_rpc(uint64_t daddr)
{
	aux_pool_install(daddr, &g_rx_aux_pool);
	return ZARNIK_XKA_DEV_OK;
}

uint64_t zarnik_sq_aux_handler_rpc(uint64_t daddr)
{
	aux_pool_install(daddr, &g_tx_aux_pool);
	return ZARNIK_XKA_DEV_OK;
}

struct zarnik_xka_aux_handler_ctx *zarnik_xka_aux_get(zarnik_xka_eh_ctx *ctx, int tx)
{
	struct zarnik_xka_aux_pool *pool = tx ? &g_tx_aux_pool : &g_rx_aux_pool;
	zarnik_xka_spin_lock(&pool->lock);
	struct zarnik_xka_aux_handler_ctx *aux = (struct zarnik_xka_aux_handler_ctx *)(uintptr_t)stack_pop(&pool->stack);
	zarnik_xka_spin_unlock(&pool->lock);
	/* Recorded at once: a run that fails before handing it work returns it. */
	if (aux)
		ctx->error_handling.aux_ctx = (uint64_t)(uintptr_t)aux;
	return aux;
}

void zarnik_xka_aux_put(zarnik_xka_eh_ctx *ctx, struct zarnik_xka_aux_handler_ctx *aux, int tx)
{
	struct zarnik_xka_aux_pool *pool = tx ? &g_tx_aux_pool : &g_rx_aux_pool;
	const uint64_t a = (uint64_t)(uintptr_t)aux;
	const uint64_t size = sizeof(*aux);
	/* Only the pool's own contexts go back. */
	if (a >= pool->base && a < pool->base + (uint64_t)pool->count * size && (a - pool->base) % size == 0) {
		zarnik_xka_spin_lock(&pool->lock);
		stack_push(&pool->stack, a);
		zarnik_xka_spin_unlock(&pool->lock);
	}
	ctx->error_handling.aux_ctx = 0;
}

void zarnik_xka_aux_fill(zarnik_xka_eh_ctx *ctx, struct zarnik_xka_aux_handler_ctx *aux, struct zarnik_dma_q *q,
			 uint32_t start_idx, uint32_t count)
{
	aux->pri_ctx = (uint64_t)(uintptr_t)ctx;
	aux->dma_q = (uint64_t)(uintptr_t)q;
	aux->desc_count = count;
	aux->avail_ring_start_idx = start_idx;
	ctx->error_handling.dma_q = (uint64_t)(uintptr_t)q;
	ctx->error_handling.aux_ctx = (uint64_t)(uintptr_t)aux;
	__atomic_thread_fence(__ATOMIC_SEQ_CST);
	__atomic_store_n(&ctx->aux_handler.aux_handler_running, (uint8_t)1, __ATOMIC_RELEASE);
	__atomic_store_n(&ctx->aux_handler.pri_handler_running, (uint8_t)1, __ATOMIC_RELEASE);
}
