/* The runtime's test device program: a synchronous call that computes a
 * value, a command-queue task that writes through a window, accesses through
 * a window by kind, calls that fault (by store, division, illegal
 * instruction, abort, stack overflow) and end their run early, the process
 * error handler, an event handler that rings its CQ's doorbell and
 * reschedules or retriggers, and a CQ doorbell with its arguments as given. */
#include "zembra/zembra_dev.h"
#include "zembra_test_prog.h"

/* Adds up at most 64 values and multiplies the total by scale, all modulo 2^64. Values 1, 2, 3
   with scale 10 give 60; a count of 0 gives 0. */
static uint64_t zt_sum_rpc(uint64_t daddr)
{
	const struct zt_sum_args *a = (const struct zt_sum_args *)(uintptr_t)daddr;
	uint64_t sum = 0;
	uint64_t n = a->count < 64 ? a->count : 64;
	for (uint64_t i = 0; i < n; i++)
		sum += a->values[i];
	return sum * a->scale;
}

/* Copies up to 64 bytes from the argument block through window 0. Returns 0, or all ones when the
   key is refused and all ones minus one when the address is. */
static uint64_t zt_window_write_task(uint64_t daddr)
{
	const struct zt_window_write_args *a = (const struct zt_window_write_args *)(uintptr_t)daddr;
	uint64_t *runs = (uint64_t *)(uintptr_t)a->runs_daddr;
	void *ptr = 0;
	uint32_t len = a->len < 64 ? a->len : 64;
	/* Counted before any step that can fail, so runs tells how often the task started, not how
	   often it wrote. */
	__atomic_fetch_add(runs, 1, __ATOMIC_SEQ_CST);
	if (zembra_dev_multi_window_mkey_config(0, a->mkey) != 0)
		return (uint64_t)-1;
	if (zembra_dev_multi_window_ptr_acquire(0, a->addr, &ptr) != 0)
		return (uint64_t)-2;
	__atomic_thread_fence(__ATOMIC_SEQ_CST);
	memcpy(ptr, a->data, len);
	__atomic_thread_fence(__ATOMIC_SEQ_CST);
	return 0;
}

/* Stores to an address no memory backs: the thread faults. */
static uint64_t zt_fault_rpc(uint64_t addr)
{
	*(volatile uint64_t *)(uintptr_t)addr = 1;
	return 0;
}

/* The thread-local record's device address. */
static uint64_t zt_tls_rpc(uint64_t unused)
{
	(void)unused;
	return (uint64_t)(uintptr_t)zembra_dev_get_thread_local_storage();
}

/* Ends its run before returning. */
static uint64_t zt_reschedule_rpc(uint64_t unused)
{
	(void)unused;
	/* Control does not come back from this call, which is why no return statement follows. */
	zembra_dev_thread_reschedule();
}

/* Records the fault in the context that the thread-local record points to. A wrapped thread leaves
   by longjmp, so only an unwrapped one returns a value: the magic, or 0 when there was nowhere to
   record. */
static uint64_t zt_error_handler(uint64_t unused)
{
	(void)unused;
	const struct zt_tls *tls = (const struct zt_tls *)zembra_dev_get_thread_local_storage();
	if (!tls || !tls->ctx_daddr) {
		if (zembra_dev_thread_is_wrapped())
			zembra_dev_thread_longjmp();
		return 0;
	}
	struct zt_err_ctx *ctx = (struct zt_err_ctx *)(uintptr_t)tls->ctx_daddr;
	ctx->kind = tls->kind;
	ctx->wrapped = (uint64_t)zembra_dev_thread_is_wrapped();
	/* Raised after kind and wrapped are stored, so a reader that sees the new count with an
	   acquiring load also sees those fields. */
	__atomic_fetch_add(&ctx->handled, 1, __ATOMIC_SEQ_CST);
	if (zembra_dev_thread_is_wrapped())
		zembra_dev_thread_longjmp();
	return ZT_ERR_HANDLED_MAGIC;
}

/* The busy flag turns overlapping runs into a count: a run that finds it already 1 has entered
   while another was still inside. */
static uint64_t zt_count_handler(uint64_t daddr)
{
	struct zt_handler_ctx *c = (struct zt_handler_ctx *)(uintptr_t)daddr;
	if (__atomic_exchange_n(&c->busy, 1, __ATOMIC_SEQ_CST))
		__atomic_fetch_add(&c->overlaps, 1, __ATOMIC_SEQ_CST);
	__atomic_fetch_add(&c->runs, 1, __ATOMIC_SEQ_CST);
	/* Stretches the run by spin ticks with busy held, giving a second run time to show up as an
	   overlap. */
	const uint64_t until = zembra_dev_get_ticks() + c->spin;
	while (zembra_dev_get_ticks() < until)
		zembra_dev_cpu_relax();
	/* The index is advanced first, so from ci 0 the first run rings with 1. */
	c->ci++;
	zembra_hal_outbox_write_cq_db(c->cqn, c->ci);
	/* Must come before the calls below that end the run; if busy stayed 1, the next run would be
	   counted as an overlap. */
	__atomic_store_n(&c->busy, 0, __ATOMIC_SEQ_CST);
	/* With retriggers_left at 2, two runs retrigger and the third goes on to reschedule. */
	if (c->retriggers_left) {
		c->retriggers_left--;
		zembra_dev_thread_retrigger();
	}
	zembra_dev_thread_reschedule();
}

static uint64_t zt_kick_rpc(uint64_t daddr)
{
	const struct zt_kick_args *a = (const struct zt_kick_args *)(uintptr_t)daddr;
	for (uint32_t i = 0; i < a->count; i++)
		zembra_hal_outbox_write_rxt_db(a->cqn);
	return a->count;
}

/* Stores the most significant byte first: 0x01020304 becomes 01 02 03 04. Byte stores put no
   alignment demand on p. */
static void put_be32(uint8_t *p, uint32_t v)
{
	p[0] = (uint8_t)(v >> 24);
	p[1] = (uint8_t)(v >> 16);
	p[2] = (uint8_t)(v >> 8);
	p[3] = (uint8_t)v;
}

static void put_be64(uint8_t *p, uint64_t v)
{
	put_be32(p, (uint32_t)(v >> 32));
	put_be32(p + 4, (uint32_t)v);
}

/* Builds one 64-byte send entry and rings for it. The argument block is only read, so the caller
   has to advance pi itself before the next post. */
static uint64_t zt_post_write_rpc(uint64_t daddr)
{
	const struct zt_post_args *a = (const struct zt_post_args *)(uintptr_t)daddr;
	/* A zero queue size would make the modulo below divide by zero. */
	if (!a->sq_bbs)
		return (uint64_t)-1;
	/* pi runs freely and is wrapped only here: pi 9 in a queue of 8 lands in slot 1, byte offset
	   64. */
	uint8_t *wqe = (uint8_t *)(uintptr_t)(a->sq + 64ull * (a->pi % a->sq_bbs));
	/* Clears what an earlier lap left in the slot, since the writes below do not cover every byte. */
	memset(wqe, 0, 64);
	/* Control (CQE wanted), remote address, one data segment: 3 x 16 bytes. */
	zembra_dev_send_rc_ctrl_set(wqe, 0x08, a->pi, a->qpn, 3, 0x08, 0);
	put_be64(wqe + 16, a->dst);
	put_be32(wqe + 24, a->rkey);
	put_be32(wqe + 32, a->len);
	put_be32(wqe + 36, a->lkey);
	put_be64(wqe + 40, a->src);
	/* The doorbell takes the new producer index to the QP's record. */
	__atomic_thread_fence(__ATOMIC_SEQ_CST);
	/* Takes the unwrapped index, so pi 9 rings with 10. The fence above keeps the entry's stores
	   ahead of the doorbell. */
	zembra_hal_outbox_write_sxd_db(a->pi + 1, a->qpn);
	return 0;
}

static uint64_t zt_window_rpc(uint64_t daddr)
{
	const struct zt_window_args *a = (const struct zt_window_args *)(uintptr_t)daddr;
	void *ptr = 0;
	if (zembra_dev_multi_window_mkey_config(0, a->mkey) != 0)
		return (uint64_t)-1;
	if (zembra_dev_multi_window_ptr_acquire(0, a->addr, &ptr) != 0)
		return (uint64_t)-2;
	/* Volatile makes every byte its own access, so the compiler can neither merge nor drop them. */
	volatile uint8_t *p = (volatile uint8_t *)ptr;
	__atomic_thread_fence(__ATOMIC_SEQ_CST);
	if (a->op == ZT_WINDOW_READ) {
		uint64_t sum = 0;
		for (uint32_t i = 0; i < a->len; i++)
			sum += p[i];
		return sum;
	}
	/* After a switch: the pointer of the key before. */
	if (a->op == ZT_WINDOW_WRITE_AFTER_SWITCH && zembra_dev_multi_window_mkey_config(0, a->other_mkey) != 0)
		return (uint64_t)-1;
	/* Every op other than the read ends up here. After a switch, p is deliberately not acquired
	   again. */
	for (uint32_t i = 0; i < a->len; i++)
		p[i] = a->fill;
	__atomic_thread_fence(__ATOMIC_SEQ_CST);
	return 0;
}

/* Collects pointers on window 0, reports ready, waits for go, then writes one byte through each.
   Returns how many it held, which is fewer than asked for if an acquire was refused or the array
   filled up. */
static uint64_t zt_window_hold_rpc(uint64_t daddr)
{
	struct zt_window_hold_args *a = (struct zt_window_hold_args *)(uintptr_t)daddr;
	volatile uint8_t *held[ZT_WINDOW_HOLD_MAX];
	uint64_t n = 0;
	int refused = 0;
	if (zembra_dev_multi_window_mkey_config(0, a->mkey) != 0)
		return (uint64_t)-1;
	/* Both ranges fill the same array, and a refusal ends the whole collection. With counts 3 and
	   4 and a refusal at index 1 of the second range, n is 4. */
	for (int r = 0; r < 2 && !refused; r++) {
		const struct zt_window_range *range = &a->ranges[r];
		for (uint64_t i = 0; i < range->count && n < ZT_WINDOW_HOLD_MAX; i++) {
			void *p = 0;
			if (zembra_dev_multi_window_ptr_acquire(0, range->addr + i * range->stride, &p) != 0) {
				refused = 1;
				break;
			}
			held[n++] = (volatile uint8_t *)p;
		}
	}
	void *flags = 0;
	/* The flags go through window 1, so window 0 is not reconfigured while its pointers are held. */
	if (zembra_dev_multi_window_mkey_config(1, a->flag_mkey) != 0 ||
	    zembra_dev_multi_window_ptr_acquire(1, a->flag_addr, &flags) != 0)
		return (uint64_t)-4;
	uint64_t *ready = (uint64_t *)flags, *go = ready + 1;
	/* Set only once collecting is over, so whoever sees 1 can act knowing that the pointers are
	   already held. The go word lies eight bytes after it. */
	__atomic_store_n(ready, 1, __ATOMIC_SEQ_CST);
	/* Bounds the wait; on timeout nothing is written through the held pointers. */
	const uint64_t deadline = zembra_dev_get_ticks() + a->wait_ticks;
	while (!__atomic_load_n(go, __ATOMIC_SEQ_CST)) {
		if (zembra_dev_get_ticks() > deadline)
			return (uint64_t)-3;
		zembra_dev_cpu_relax();
	}
	for (uint64_t i = 0; i < n; i++)
		*held[i] = a->fill;
	return n;
}

/* Sums the first byte at each address, moving window 0 from one to the next. Addresses beyond
   ZT_WINDOW_REPOINT_MAX are ignored. */
static uint64_t zt_window_repoint_rpc(uint64_t daddr)
{
	const struct zt_window_repoint_args *a = (const struct zt_window_repoint_args *)(uintptr_t)daddr;
	uint64_t sum = 0;
	if (zembra_dev_multi_window_mkey_config(0, a->mkey) != 0)
		return (uint64_t)-1;
	for (uint32_t i = 0; i < a->count && i < ZT_WINDOW_REPOINT_MAX; i++) {
		void *p = 0;
		/* A refused acquire is retried once after configuring the same key again. A second refusal
		   gives up and drops the sum so far. */
		if (zembra_dev_multi_window_ptr_acquire(0, a->addrs[i], &p) != 0) {
			if (zembra_dev_multi_window_mkey_config(0, a->mkey) != 0 ||
			    zembra_dev_multi_window_ptr_acquire(0, a->addrs[i], &p) != 0)
				return (uint64_t)-2;
		}
		/* Read before the next acquire or configure, so no pointer is used after the window has
		   moved on. */
		sum += *(volatile uint8_t *)p;
	}
	return sum;
}

/* Half a kilobyte of stack a frame, `limit` frames deep. */
static uint64_t zt_recurse(volatile uint8_t *up, uint64_t depth, uint64_t limit)
{
	volatile uint8_t frame[512];
	frame[0] = (uint8_t)depth;
	frame[511] = up ? up[0] : 0;
	if (depth >= limit)
		return frame[0];
	/* Adding after the call, and handing the volatile frame down, keep each frame live. Limit 2
	   uses three frames and returns 3: the deepest gives 2, depth 1 adds 1, depth 0 adds 0. */
	return zt_recurse(frame, depth + 1, limit) + frame[0] + frame[511];
}

/* A division by zero must reach the card's fault handling as it is. */
__attribute__((no_sanitize("integer-divide-by-zero"))) static uint64_t zt_crash_rpc(uint64_t daddr)
{
	const struct zt_crash_args *a = (const struct zt_crash_args *)(uintptr_t)daddr;
	/* Volatile hides the value from the compiler, so the division is really carried out at run
	   time. An addr of 8 yields 125. */
	volatile uint64_t divisor = a->addr;
	switch (a->kind) {
	case ZT_CRASH_STORE:
		*(volatile uint8_t *)(uintptr_t)a->addr = 1;
		return 0;
	case ZT_CRASH_DIVIDE:
		return 1000 / divisor;
	case ZT_CRASH_ILLEGAL:
		__builtin_trap();
	case ZT_CRASH_ABORT:
		abort();
	case ZT_CRASH_STACK:
		/* Here addr is the recursion limit, not an address. */
		return zt_recurse(0, 0, a->addr);
	}
	return 0;
}

static uint64_t zt_cq_db_rpc(uint64_t daddr)
{
	const struct zt_cq_db_args *a = (const struct zt_cq_db_args *)(uintptr_t)daddr;
	zembra_hal_outbox_write_cq_db(a->first, a->second);
	return 0;
}

/* Reachable only under its file-qualified unpack name. */
static uint64_t zt_alt_rpc(uint64_t v)
{
	return v + 1;
}

/* The unpack functions the host registers. */
#define ZT_UNPACK(name, entry)                                                                     \
	ZEMBRA_DEV_ENTRY uint64_t name(const void *arg_buf);                                       \
	uint64_t name(const void *arg_buf)                                                         \
	{                                                                                          \
		uint64_t v;                                                                        \
		memcpy(&v, arg_buf, sizeof(v));                                                    \
		return entry(v);                                                                   \
	}

/* Each wrapper copies eight bytes with memcpy, so arg_buf needs no alignment but must hold eight
   bytes even for entries that ignore their argument. */
ZT_UNPACK(_xkacc_zembra_dev_arg_unpack_zt_sum_rpc, zt_sum_rpc)
ZT_UNPACK(_xkacc_zembra_dev_arg_unpack_zt_window_write_task, zt_window_write_task)
ZT_UNPACK(_xkacc_zembra_dev_arg_unpack_zt_fault_rpc, zt_fault_rpc)
ZT_UNPACK(_xkacc_zembra_dev_arg_unpack_zt_tls_rpc, zt_tls_rpc)
ZT_UNPACK(_xkacc_zembra_dev_arg_unpack_zt_reschedule_rpc, zt_reschedule_rpc)
ZT_UNPACK(_xkacc_zembra_dev_arg_unpack_zt_error_handler, zt_error_handler)
ZT_UNPACK(_xkacc_zembra_dev_arg_unpack_ztfile_zt_alt_rpc, zt_alt_rpc)
ZT_UNPACK(_xkacc_zembra_dev_arg_unpack_zt_count_handler, zt_count_handler)
ZT_UNPACK(_xkacc_zembra_dev_arg_unpack_zt_kick_rpc, zt_kick_rpc)
ZT_UNPACK(_xkacc_zembra_dev_arg_unpack_zt_post_write_rpc, zt_post_write_rpc)
ZT_UNPACK(_xkacc_zembra_dev_arg_unpack_zt_window_rpc, zt_window_rpc)
ZT_UNPACK(_xkacc_zembra_dev_arg_unpack_zt_window_hold_rpc, zt_window_hold_rpc)
ZT_UNPACK(_xkacc_zembra_dev_arg_unpack_zt_window_repoint_rpc, zt_window_repoint_rpc)
ZT_UNPACK(_xkacc_zembra_dev_arg_unpack_zt_crash_rpc, zt_crash_rpc)
ZT_UNPACK(_xkacc_zembra_dev_arg_unpack_zt_cq_db_rpc, zt_cq_db_rpc)

/* A one-byte argument, zero-extended. */
static uint64_t zt_flag_rpc(uint64_t flag)
{
	/* Only exactly 1 passes; 2 or 255 gives 0xbad, so a wrongly unpacked byte shows in the result. */
	return flag == 1 ? 0x600d : 0xbad;
}

/* Written out by hand because ZT_UNPACK would load eight bytes and let the seven after the flag
   into the value. */
ZEMBRA_DEV_ENTRY uint64_t _xkacc_zembra_dev_arg_unpack_zt_flag_rpc(const void *arg_buf);
uint64_t _xkacc_zembra_dev_arg_unpack_zt_flag_rpc(const void *arg_buf)
{
	return zt_flag_rpc(*(const uint8_t *)arg_buf);
}
