/* The device handler framework every queue handler follows: the reference
 * count with its valid flag, the available index with doorbell capture and
 * its re-arm, the device-wide DMA-queue and auxiliary pools, the DMA-queue
 * wait, the send queue's completion, dirty-page logging and the device's
 * health byte.
 *
 * Window 0 serves the guest's memory (the queue's `emu_crossing_mkey`). The
 * reports, the dirty log and the DMA-queue wait point it at another key and
 * back, which ends the pointers acquired through it before: a caller
 * acquires them anew afterwards. */
#ifndef ZARNIK_XKA_APP_FW_H
#define ZARNIK_XKA_APP_FW_H

#include <stdint.h>

#include "zarnik_xka/zarnik_xka_layout.h"

#ifdef __cplusplus
extern "C" {
#endif

typedef struct zarnik_xka_event_handler_ctx zarnik_xka_eh_ctx;

/* Polls without progress after which a stall is reported (once). */
#define ZARNIK_XKA_STALL_POLLS 499999u

/* Reasons of the device's health byte: bit r for reason r. */
enum zarnik_xka_health_reason {
	ZARNIK_XKA_HEALTH_SQ_STALL = 0,
	ZARNIK_XKA_HEALTH_DMA_Q_STALL = 1,
	ZARNIK_XKA_HEALTH_AUX_NOT_READY = 2,
	ZARNIK_XKA_HEALTH_DMA_Q_READ_ERRORS = 3,
	ZARNIK_XKA_HEALTH_HOST_READ_ERRORS = 4,
	ZARNIK_XKA_HEALTH_SPURIOUS_RUNS = 5,
};

/* --- Reference count ------------------------------------------------- */

/* Takes a reference for a handler run; when the queue is not valid the
 * reference goes again (the last one recording `name`) and the run ends
 * here, waiting for the CQ's next event. */
void zarnik_xka_handler_enter(zarnik_xka_eh_ctx *ctx, const char *name);
/* Drops the run's reference; the last one records `name`. */
void zarnik_xka_handler_leave(zarnik_xka_eh_ctx *ctx, const char *name);
/* Drops one reference; the last one records `name` in `last_caller`. */
void zarnik_xka_refcount_put(struct zarnik_xka_refcount *rc, const char *name);

/* --- Available index ------------------------------------------------- */

/* The guest's available index (split rings): from the captured doorbell
 * with notification data, else from the ring. */
uint16_t zarnik_xka_avail_idx_read(zarnik_xka_eh_ctx *ctx);
/* 1 when at least one entry past `done` (`tun_posted_index` for a tunnel)
 * is available, without refreshing when `needed` are known already; 0 when
 * nothing is new, capture re-armed. */
int zarnik_xka_avail_fetch(zarnik_xka_eh_ctx *ctx, uint16_t needed, int tunnel);
/* With nothing left, arms capture and looks once more: entries that came
 * meanwhile trigger the handler's own CQ. */
void zarnik_xka_avail_rearm(zarnik_xka_eh_ctx *ctx, int tunnel);
/* Entries from `done` to `next_index` before the end of the ring. */
uint32_t zarnik_xka_desc_count(const zarnik_xka_eh_ctx *ctx);

/* --- Pools ------------------------------------------------------------- */

/* A DMA queue of the receive pool for the queue (depth up to 256, within the
 * pool limit), or null. */
struct zarnik_dma_q *zarnik_xka_rx_dma_q_get(zarnik_xka_eh_ctx *ctx);
/* A DMA queue of the transmit pool, or null (the caller decided the queue
 * may use one). */
struct zarnik_dma_q *zarnik_xka_tx_dma_q_get(zarnik_xka_eh_ctx *ctx);
void zarnik_xka_dma_q_put(zarnik_xka_eh_ctx *ctx, struct zarnik_dma_q *q, int tx);
/* Waits for one completion of the queue's fetch CQ: 0, or -1 when it came
 * in error or the context turned invalid. */
int zarnik_xka_dma_q_wait(zarnik_xka_eh_ctx *ctx, struct zarnik_dma_q *q);

struct zarnik_xka_aux_handler_ctx *zarnik_xka_aux_get(zarnik_xka_eh_ctx *ctx, int tx);
void zarnik_xka_aux_put(zarnik_xka_eh_ctx *ctx, struct zarnik_xka_aux_handler_ctx *aux, int tx);
/* Hands the auxiliary handler its work and marks both handlers running. */
void zarnik_xka_aux_fill(zarnik_xka_eh_ctx *ctx, struct zarnik_xka_aux_handler_ctx *aux, struct zarnik_dma_q *q,
			 uint32_t start_idx, uint32_t count);

/* --- Reports and completions ------------------------------------------ */

/* Sets the reason's bit in the device's health byte (when monitored). */
void zarnik_xka_health_report(zarnik_xka_eh_ctx *ctx, enum zarnik_xka_health_reason reason);
/* Polls the send queue's completion: 0 on progress (`comp_wqe_idx` and
 * `ring_ctx.ci` updated), -5 for an error completion. */
int zarnik_xka_process_tx_cq(zarnik_xka_eh_ctx *ctx);
/* Marks the pages of [addr, addr + len) written in the dirty map. */
void zarnik_xka_dirty_log(zarnik_xka_eh_ctx *ctx, uint64_t addr, uint64_t len);

/* --- Guest memory through window 0 -------------------------------------- */

/* A pointer to `len` guest bytes from `addr` that one view of window 0
 * holds, or null. When the window holds no more views, or the bytes run
 * past the end of the view that holds their start, the window is pointed
 * anew at the queue's `emu_crossing_mkey` (which ends the earlier
 * pointers: a caller keeps none across calls) and a view from `addr` on is
 * tried once more. */
volatile uint8_t *zarnik_xka_guest_span(const zarnik_xka_eh_ctx *ctx, uint64_t addr, uint32_t len);
/* Copies `len` guest bytes: 0, or -1 when the window does not reach them. */
int zarnik_xka_guest_read(const zarnik_xka_eh_ctx *ctx, uint64_t addr, void *dst, uint32_t len);
int zarnik_xka_guest_write(const zarnik_xka_eh_ctx *ctx, uint64_t addr, const void *src, uint32_t len);

/* --- Small helpers ----------------------------------------------------- */

void zarnik_xka_spin_lock(uint32_t *lock);
void zarnik_xka_spin_unlock(uint32_t *lock);
/* Points the thread's outbox at `function_id`. */
void zarnik_xka_outbox_at(uint32_t function_id);

static inline uint16_t zarnik_xka_be16(const volatile uint8_t *p)
{
	return (uint16_t)((uint16_t)p[0] << 8 | p[1]);
}

static inline uint32_t zarnik_xka_be32(const volatile uint8_t *p)
{
	return (uint32_t)p[0] << 24 | (uint32_t)p[1] << 16 | (uint32_t)p[2] << 8 | p[3];
}

static inline uint32_t zarnik_xka_bswap32(uint32_t v)
{
	return (v >> 24) | ((v >> 8) & 0xff00u) | ((v << 8) & 0xff0000u) | (v << 24);
}

#ifdef __cplusplus
}
#endif

#endif
