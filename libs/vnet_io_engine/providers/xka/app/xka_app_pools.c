/*
 * Device-wide pools: the receive and transmit DMA-queue pools (entries 0-31
 * fixed, 32-63 on a shared stack), their limit and their reset after the host
 * recycled a queue's QP, and the two auxiliary handler pools.
 */
#include "zembra/zembra_dev.h"
#include "zarnik_xka/zarnik_xka_layout.h"
#include "xka_app.h"

/* A stack of device addresses in a device buffer. */
struct zarnik_xka_stack {
	uint64_t base;
	uint32_t size;
	int32_t top;
};

static uint32_t pool_lock, g_rx_dma_q_lock, g_tx_pool_lock, g_tx_dma_q_lock;
static uint32_t g_rx_dma_q_used;
static uint32_t g_rx_dma_q_max = ZARNIK_XKA_DMA_Q_POOL_SIZE;
static struct zarnik_dma_q *g_rx_dma_qs, *g_tx_dma_qs;
static struct zarnik_xka_stack g_rx_dma_qp_pool_stack, g_dma_qp_pool_stack;
static struct zarnik_xka_stack g_rx_handler_stack, g_tx_handler_stack;

static void spin_lock(uint32_t *l)
{
	while (__atomic_exchange_n(l, 1u, __ATOMIC_ACQUIRE))
		zembra_dev_cpu_relax();
}

static void spin_unlock(uint32_t *l)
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
	if (s->top + 1 >= (int32_t)s->size)
		return -1;
	s->top++;
	((uint64_t *)(uintptr_t)s->base)[s->top] = v;
	return 0;
}

static void dma_q_pool_install(uint64_t daddr, struct zarnik_dma_q **qs, struct zarnik_xka_stack *stack,
			       uint32_t *lock)
{
	struct zarnik_xka_dma_q_dev_access *pool = (struct zarnik_xka_dma_q_dev_access *)(uintptr_t)daddr;
	spin_lock(lock);
	*qs = pool->qps;
	stack_init(stack, pool->stack_daddr, ZARNIK_XKA_DMA_Q_POOL_SIZE - ZARNIK_XKA_DMA_Q_FAST);
	for (uint32_t i = ZARNIK_XKA_DMA_Q_FAST; i < ZARNIK_XKA_DMA_Q_POOL_SIZE; i++)
		stack_push(stack, (uint64_t)(uintptr_t)&pool->qps[i]);
	spin_unlock(lock);
}

uint64_t zarnik_rx_dma_q_pool_rpc(uint64_t daddr)
{
	pool_lock = 0;
	__atomic_store_n(&g_rx_dma_q_used, 0u, __ATOMIC_RELAXED);
	dma_q_pool_install(daddr, &g_rx_dma_qs, &g_rx_dma_qp_pool_stack, &g_rx_dma_q_lock);
	return ZARNIK_XKA_DEV_OK;
}

uint64_t zarnik_tx_dma_q_pool_rpc(uint64_t daddr)
{
	g_tx_pool_lock = 0;
	dma_q_pool_install(daddr, &g_tx_dma_qs, &g_dma_qp_pool_stack, &g_tx_dma_q_lock);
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

static void aux_pool_install(uint64_t daddr, struct zarnik_xka_stack *stack, uint32_t *lock)
{
	struct zarnik_xka_aux_handler_attr a;
	memcpy(&a, (const void *)(uintptr_t)daddr, sizeof(a));
	/* The stack holds at most its 256 bytes of addresses. */
	uint32_t n = a.pool_size;
	if (n > ZARNIK_XKA_DMA_Q_STACK_SIZE / 8)
		n = ZARNIK_XKA_DMA_Q_STACK_SIZE / 8;
	spin_lock(lock);
	stack_init(stack, a.stack_daddr, n);
	for (uint32_t i = 0; i < n; i++)
		stack_push(stack, a.pool_daddr + (uint64_t)i * sizeof(struct zarnik_xka_aux_handler_ctx));
	spin_unlock(lock);
}

static uint32_t rx_aux_lock, tx_aux_lock;

uint64_t zarnik_rq_aux_handler_rpc(uint64_t daddr)
{
	rx_aux_lock = 0;
	aux_pool_install(daddr, &g_rx_handler_stack, &rx_aux_lock);
	return ZARNIK_XKA_DEV_OK;
}

uint64_t zarnik_sq_aux_handler_rpc(uint64_t daddr)
{
	tx_aux_lock = 0;
	aux_pool_install(daddr, &g_tx_handler_stack, &tx_aux_lock);
	return ZARNIK_XKA_DEV_OK;
}

/* After the host recycled the QP: the queue starts over, its stale
 * completions drained, and a shared entry goes back on the stack. */
static uint64_t dma_q_reset(struct zarnik_dma_q *qs, struct zarnik_xka_stack *stack, uint32_t *lock,
			    uint64_t qp_num)
{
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
		const volatile uint8_t *cqe = (const volatile uint8_t *)(uintptr_t)(c->ring + (uint64_t)(c->ci & (depth - 1)) * 64);
		if ((cqe[63] & 1) != c->hw_owner_bit)
			break;
		c->ci++;
		if ((c->ci & (depth - 1)) == 0)
			c->hw_owner_bit ^= 1;
		drained++;
	}
	spin_lock(lock);
	if (q->err_status & ZARNIK_XKA_DMA_Q_ERR_SHARED)
		stack_push(stack, (uint64_t)(uintptr_t)q);
	q->err_status = 0;
	spin_unlock(lock);
	return drained;
}

uint64_t zarnik_rx_dma_q_reset_rpc(uint64_t qp_num)
{
	return dma_q_reset(g_rx_dma_qs, &g_rx_dma_qp_pool_stack, &g_rx_dma_q_lock, qp_num);
}

uint64_t zarnik_tx_dma_q_reset_rpc(uint64_t qp_num)
{
	return dma_q_reset(g_tx_dma_qs, &g_dma_qp_pool_stack, &g_tx_dma_q_lock, qp_num);
}
