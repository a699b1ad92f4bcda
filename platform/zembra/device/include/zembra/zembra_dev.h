/* The accelerator runtime, device side: what a device program calls. The same
 * header serves the freestanding RISC-V build (the program's ELF) and the
 * host build the simulated card runs programs with. Plain C, no C library.
 */
#ifndef ZEMBRA_ZEMBRA_DEV_H
#define ZEMBRA_ZEMBRA_DEV_H

#include <stddef.h>
#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

#define ZEMBRA_DEV_API __attribute__((visibility("default")))
/* An unpack function: the name the host registers, reachable by the runtime. */
#define ZEMBRA_DEV_ENTRY __attribute__((visibility("default"), used))
#define ZEMBRA_DEV_NORETURN __attribute__((noreturn))

/* The runtime OS version a program is linked for. */
#define ZEMBRA_DEV_OS_VERSION 0x0301FFFFull

/* An entry point's unpack function: loads the argument from the buffer and
 * runs the entry point; its result is what a synchronous call returns. */
typedef uint64_t (*zembra_dev_unpack_t)(const void *arg_buf);

/* Memory windows. */
#define ZEMBRA_DEV_WINDOWS 4

/* The running thread's context (opaque to programs). */
typedef struct zembra_dev_thread zembra_dev_thread_ctx;

ZEMBRA_DEV_API int zembra_dev_get_thread_ctx(zembra_dev_thread_ctx **ctx);
/* The handler's thread-local record (device address as a pointer), or null. */
ZEMBRA_DEV_API void *zembra_dev_get_thread_local_storage(void);

/* Memory windows translate through a memory key, as the card's DMA does:
 * device memory keys, crossing keys into a function's host memory, and any
 * host memory registered with the card (a verbs registration of any buffer,
 * from the heap or from a shared mapping alike).
 *
 * Points `window` at memory key `mkey`: 0, or -EINVAL for a window outside
 * 0 to ZEMBRA_DEV_WINDOWS - 1. Pointing a window at a key (the one it has
 * included) ends every pointer acquired through it: a later load or store
 * through one faults, and a window that held as many pointers as it can
 * takes new ones. */
ZEMBRA_DEV_API int zembra_dev_multi_window_mkey_config(uint32_t window, uint32_t mkey);
/* A pointer through which loads and stores reach `addr` under the window's
 * key: 0, or non-zero when the key does not reach the address (or the
 * window holds as many pointers as it can). The pointer reaches the key's
 * memory from `addr` on, up to the end of what the key reaches there or at
 * least 2 MiB of it; a load or store past that end (for memory the card
 * shares with the host, past the end of the page it lies in), or a store
 * through a key without local write access, faults as any other device
 * fault does. The
 * pointer serves the running thread until the window is pointed at a key
 * again or the run ends. */
ZEMBRA_DEV_API int zembra_dev_multi_window_ptr_acquire(uint32_t window, uint64_t addr, void **ptr);

/* The function (VHCA id) the outbox's doorbells act as. */
ZEMBRA_DEV_API int zembra_dev_outbox_config_uar_extension(zembra_dev_thread_ctx *ctx, uint32_t function_id);
ZEMBRA_DEV_API void zembra_hal_outbox_write_emu_cap(uint32_t cqn, uint32_t emu_db_to_cq_id);
ZEMBRA_DEV_API void zembra_hal_outbox_write_emu_cap_trigger(uint32_t cqn, uint32_t emu_db_to_cq_id);
ZEMBRA_DEV_API uint32_t zembra_hal_outbox_read_db(uint32_t emu_db_to_cq_id);
/* Updates and arms CQ `cqn` with consumer index `ci`: the CQ number comes
 * first, the consumer index second. A doorbell that names a CQ (or, below,
 * a send queue) the process's device session does not own changes nothing
 * and is counted as foreign (zembra_crash_data's "foreign_doorbells"). */
ZEMBRA_DEV_API void zembra_hal_outbox_write_cq_db(uint32_t cqn, uint32_t ci);
ZEMBRA_DEV_API void zembra_hal_outbox_write_sxd_db(uint32_t value, uint32_t sq_num);
ZEMBRA_DEV_API void zembra_hal_outbox_write_rxt_db(uint32_t cqn);

/* The control words of a reliable-connection send WQE: opcode, WQE index, QP
 * number, size in 16-byte units, flags; written big-endian into `ctrl`. */
ZEMBRA_DEV_API void zembra_dev_send_rc_ctrl_set(void *ctrl, uint32_t opcode, uint32_t wqe_index, uint32_t qp_num,
					       uint32_t ds, uint32_t flags, uint32_t imm);

/* End the run: at the CQ's next event, or at once. */
ZEMBRA_DEV_API ZEMBRA_DEV_NORETURN void zembra_dev_thread_reschedule(void);
ZEMBRA_DEV_API ZEMBRA_DEV_NORETURN void zembra_dev_thread_retrigger(void);
/* Whether the thread runs in the runtime's wrapper, and the jump back into it
 * (the run ends as if the function had returned 0). */
ZEMBRA_DEV_API int zembra_dev_thread_is_wrapped(void);
ZEMBRA_DEV_API ZEMBRA_DEV_NORETURN void zembra_dev_thread_longjmp(void);

/* A free-running tick counter and a pause for spin loops. */
ZEMBRA_DEV_API uint64_t zembra_dev_get_ticks(void);
ZEMBRA_DEV_API void zembra_dev_cpu_relax(void);

#ifdef __cplusplus
}
#endif

/* The device standard library: the runtime's own in a freestanding build,
 * the C library's in a hosted one. `abort` ends the run as a fault of the
 * thread. */
#if __STDC_HOSTED__
#include <stdlib.h>
#include <string.h>
#else
#ifdef __cplusplus
extern "C" {
#endif
void *memcpy(void *dst, const void *src, size_t n);
void *memset(void *dst, int c, size_t n);
int memcmp(const void *a, const void *b, size_t n);
char *strncpy(char *dst, const char *src, size_t n);
void abort(void) __attribute__((noreturn));
#ifdef __cplusplus
}
#endif
#endif

#endif /* ZEMBRA_ZEMBRA_DEV_H */
