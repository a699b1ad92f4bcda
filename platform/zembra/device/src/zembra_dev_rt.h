/* The device runtime's inner interface: the thread record, the wrapper that
 * runs an entry point, and what each build's hardware layer (HAL) provides:
 * hal/riscv (the card's cores) and the simulated card's own (qorsim/accel). */
#ifndef ZEMBRA_DEV_RT_H
#define ZEMBRA_DEV_RT_H

#include "zembra/zembra_dev.h"
#include "zembra_hal_jmp.h"

#ifdef __cplusplus
extern "C" {
#endif

#define ZEMBRA_DEV_EINVAL 22
#define ZEMBRA_DEV_EFAULT 14

/* How a run ended. */
enum zembra_dev_end {
	ZEMBRA_DEV_END_RETURN = 0,     /* the function returned */
	ZEMBRA_DEV_END_RESCHEDULE = 1, /* wait for the CQ's next event */
	ZEMBRA_DEV_END_RETRIGGER = 2,  /* run again at once */
	ZEMBRA_DEV_END_LONGJMP = 3,    /* jumped back into the wrapper */
	ZEMBRA_DEV_END_FAULT = 4,      /* the thread faulted (set by the HAL) */
};

/* Doorbell writes and reads of the outbox. */
enum zembra_dev_outbox_op {
	ZEMBRA_OUTBOX_EMU_CAP = 1,
	ZEMBRA_OUTBOX_EMU_CAP_TRIGGER = 2,
	ZEMBRA_OUTBOX_READ_DB = 3,
	ZEMBRA_OUTBOX_CQ_DB = 4,
	ZEMBRA_OUTBOX_SXD_DB = 5,
	ZEMBRA_OUTBOX_RXT_DB = 6,
};

struct zembra_dev_thread {
	uint64_t tls;          /* device address of the thread-local record, 0: none */
	uint32_t outbox_fn;    /* the function the outbox acts as */
	uint32_t window_mkey[ZEMBRA_DEV_WINDOWS];
	volatile int end;      /* enum zembra_dev_end */
	volatile int wrapped;
	zembra_hal_jmp_buf jb;
	void *hal;             /* the HAL's own per-thread data */
	/* The card's HAL: where each window's aperture lies in this run. */
	uint64_t window_origin[ZEMBRA_DEV_WINDOWS];
	uint32_t window_placed[ZEMBRA_DEV_WINDOWS]; /* the key it was placed under, 0: not placed */
};

/* Runs `fn` with the argument buffer on thread `t`, in the wrapper; returns
 * how the run ended, with the function's result when it returned. */
int zembra_dev_run(struct zembra_dev_thread *t, zembra_dev_unpack_t fn, const void *arg, uint64_t *result);

/* --- Provided by the HAL of the build ---------------------------------- */

struct zembra_dev_thread *zembra_rt_hal_thread(void);
void zembra_rt_hal_set_thread(struct zembra_dev_thread *t);
/* Points the window at `mkey`: what the window reached under its former
 * key is reached no more. */
void zembra_rt_hal_window_config(struct zembra_dev_thread *t, uint32_t window, uint32_t mkey);
/* Points the window's aperture at `addr` under `mkey`: 0 or non-zero. */
int zembra_rt_hal_window(struct zembra_dev_thread *t, uint32_t window, uint32_t mkey, uint64_t addr, void **ptr);
uint32_t zembra_rt_hal_outbox(struct zembra_dev_thread *t, enum zembra_dev_outbox_op op, uint32_t a, uint32_t b);
uint64_t zembra_rt_hal_ticks(void);
void zembra_rt_hal_relax(void);
/* Called before the wrapper is re-entered by a jump. */
void zembra_rt_hal_before_jump(void);

#ifdef __cplusplus
}
#endif

#endif /* ZEMBRA_DEV_RT_H */
