/* Records shared by the runtime's test device program and the tests that
 * drive it (fixed layouts, little-endian). */
#ifndef ZEMBRA_TEST_PROG_H
#define ZEMBRA_TEST_PROG_H

#include <stdint.h>

/* zt_sum_rpc: the sum of `count` (at most 64) values, times `scale`. */
struct zt_sum_args {
	uint64_t count;
	uint64_t scale;
	uint64_t values[64];
};

/* zt_window_write_task: copies `len` (at most 64) bytes to `addr` through
 * window 0 pointed at `mkey`, and counts itself in `runs` (device memory). */
struct zt_window_write_args {
	uint32_t mkey;
	uint32_t len;
	uint64_t addr;
	uint64_t runs_daddr;
	uint8_t data[64];
};

/* The thread-local record of the test's threads. */
struct zt_tls {
	uint64_t ctx_daddr; /* a zt_err_ctx */
	uint32_t kind;
	uint32_t reserved;
};

/* What the error handler leaves behind. */
struct zt_err_ctx {
	uint64_t handled;   /* error handler runs */
	uint64_t wrapped;   /* the last run was in the runtime's wrapper */
	uint64_t kind;      /* the failed thread's kind */
};

#define ZT_ERR_HANDLED_MAGIC 0xe7707u

/* zt_count_handler: counts its runs and any run that overlapped another,
 * spins `spin` ticks, hands the CQ its consumer index each run, and ends
 * with a retrigger while `retriggers_left` is not 0, else a reschedule. */
struct zt_handler_ctx {
	uint64_t runs;
	uint64_t busy;
	uint64_t overlaps;
	uint64_t retriggers_left;
	uint32_t cqn;
	uint32_t ci;
	uint64_t spin;
};

/* zt_post_write_rpc: posts one RDMA write of `len` bytes from `src` (key
 * `lkey`) to `dst` (key `rkey`) at producer index `pi` of a QP's send ring
 * (`sq_bbs` 64-byte blocks at `sq`), asking for a CQE, and rings the QP's
 * doorbell (the card writes its record at `dbr`). */
struct zt_post_args {
	uint32_t qpn;
	uint32_t pi;
	uint64_t sq;
	uint32_t sq_bbs;
	uint32_t len;
	uint32_t lkey;
	uint32_t rkey;
	uint64_t src;
	uint64_t dst;
	uint64_t dbr;
};

/* zt_kick_rpc: `count` events on CQ `cqn` through the outbox. */
struct zt_kick_args {
	uint32_t cqn;
	uint32_t count;
};

#endif
