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

/* zt_window_rpc: points window 0 at `mkey`, acquires `addr` and by `op`:
 * reads `len` bytes (the result: their sum), writes `len` bytes of `fill`,
 * or points the window at `other_mkey` first and then writes through the
 * pointer it had. A failed configuration returns -1, a failed acquire -2. */
enum zt_window_op {
	ZT_WINDOW_READ = 0,
	ZT_WINDOW_WRITE = 1,
	ZT_WINDOW_WRITE_AFTER_SWITCH = 2,
};
struct zt_window_args {
	uint32_t mkey;
	uint32_t other_mkey;
	uint64_t addr;
	uint32_t op;
	uint32_t len;
	uint8_t fill;
	uint8_t reserved[7];
};

/* zt_window_hold_rpc: points window 0 at `mkey` and acquires the addresses
 * of each range (addr + i * stride, `count` of them) until one is refused;
 * then, through window 1 pointed at `flag_mkey`, sets the 64-bit word at
 * `flag_addr` (ready) and waits for the word after it (go) to be non-zero
 * (at most `wait_ticks`, else returns -3); then writes `fill` through every
 * pointer it holds and returns their number. The flags are meant for memory
 * the card shares with the host, which the host sets while the run waits. */
#define ZT_WINDOW_HOLD_MAX 2048
struct zt_window_range {
	uint64_t addr;
	uint64_t stride;
	uint64_t count;
};
struct zt_window_hold_args {
	uint32_t mkey;
	uint32_t flag_mkey;
	struct zt_window_range ranges[2];
	uint64_t flag_addr;
	uint64_t wait_ticks;
	uint8_t fill;
	uint8_t pad[7];
};

/* zt_window_repoint_rpc: points window 0 at `mkey` and reads the first
 * byte at each of the `count` addresses through it; an address the window
 * refuses is tried once more after the window is pointed at `mkey` again
 * (-2 when refused then too). Returns the sum of the bytes read. */
#define ZT_WINDOW_REPOINT_MAX 64
struct zt_window_repoint_args {
	uint32_t mkey;
	uint32_t count;
	uint64_t addrs[ZT_WINDOW_REPOINT_MAX];
};

/* zt_crash_rpc (also an event handler): faults the thread by `kind`. */
enum zt_crash_kind {
	ZT_CRASH_STORE = 0,   /* a store to `addr` */
	ZT_CRASH_DIVIDE = 1,  /* an integer division by `addr` (0) */
	ZT_CRASH_ILLEGAL = 2, /* an illegal instruction */
	ZT_CRASH_ABORT = 3,   /* abort() */
	ZT_CRASH_STACK = 4,   /* recursion `addr` frames deep */
};
struct zt_crash_args {
	uint32_t kind;
	uint32_t reserved;
	uint64_t addr;
};

/* zt_cq_db_rpc: zembra_hal_outbox_write_cq_db(first, second). */
struct zt_cq_db_args {
	uint32_t first;
	uint32_t second;
};

#endif
