/* The framework test program: the device application's own sources and a
 * few entry points that play a queue handler on a hand-made context (fixed
 * layout shared with the tests, little-endian). */
#ifndef XKA_FW_TEST_PROG_H
#define XKA_FW_TEST_PROG_H

#include <stdint.h>

/* The argument record of every test entry point (device memory). */
struct fwt_args {
	uint64_t ctx;    /* the queue context */
	uint64_t obj;    /* put: the DMA queue or auxiliary context */
	uint32_t tx;     /* the transmit pools; avail: a tunnel's index */
	uint32_t needed; /* avail fetch: entries needed */
	uint32_t hold;   /* handler: spins while non-zero */
	uint32_t flags;  /* fault: FWT_FAULT_* */
	uint64_t entered; /* handler: runs started */
	uint64_t ran;     /* handler: runs that got past the enter */
	uint64_t out;     /* a second result */
};

/* What fwt_fault_rpc takes before it touches the context's ring. */
#define FWT_FAULT_ENTER 1u
#define FWT_FAULT_DMA_Q 2u
#define FWT_FAULT_AUX 4u

/* fwt_post_write_rpc: one RDMA write of `len` bytes from `src` (key `lkey`)
 * to `dst` (key `rkey`) at producer index `pi` of a QP's send ring (`sq_bbs`
 * 64-byte blocks at `sq`), a completion asked for, and the QP's doorbell. */
struct fwt_post_args {
	uint32_t qpn;
	uint32_t pi;
	uint64_t sq;
	uint32_t sq_bbs;
	uint32_t lkey;
	uint64_t src;
	uint64_t dst;
	uint32_t rkey;
	uint32_t len;
};

/* fwt_outbox_rxt_rpc: one event on CQ `cqn` with the outbox at function `fn`. */
struct fwt_outbox_args {
	uint32_t fn;
	uint32_t cqn;
};

/* fwt_spin_handler (an event handler): counts its runs and spins while
 * `hold` is set. */
struct fwt_spin_ctx {
	uint64_t runs;
	uint64_t hold;
};

/* The test entry points, in registration order. */
#define FWT_ENTRIES(X)                                                                             \
	X(fwt_handler_rpc)                                                                         \
	X(fwt_avail_fetch_rpc)                                                                     \
	X(fwt_avail_rearm_rpc)                                                                     \
	X(fwt_desc_count_rpc)                                                                      \
	X(fwt_dma_q_get_rpc)                                                                       \
	X(fwt_dma_q_put_rpc)                                                                       \
	X(fwt_dma_q_wait_rpc)                                                                      \
	X(fwt_aux_get_rpc)                                                                         \
	X(fwt_aux_put_rpc)                                                                         \
	X(fwt_fault_rpc)                                                                           \
	X(fwt_count_handler)                                                                       \
	X(fwt_post_write_rpc)                                                                      \
	X(fwt_outbox_rxt_rpc)                                                                      \
	X(fwt_spin_handler)

#endif
