/* The windows of the card's HAL. A window has one aperture: writing its
 * address register places the aperture's first byte at that address under
 * the window's key. A pointer serves until the window is pointed at a key
 * again or the run ends, so a placed aperture stays where it is: an address
 * inside it is reached at its offset (its reach under the key asked for by
 * placing the aperture there for the check and back), an address outside it
 * is refused (the window holds what it can) until the window is pointed at
 * a key again. Apart from the registers' addresses, so that a host test
 * runs it on a register block of its own. */
#ifndef ZEMBRA_HAL_RISCV_WINDOW_H
#define ZEMBRA_HAL_RISCV_WINDOW_H

#include <stdint.h>

#include "zembra_hal_riscv.h"

#ifndef ZEMBRA_HAL_RISCV_FENCE
#define ZEMBRA_HAL_RISCV_FENCE() __asm__ volatile("fence iorw, iorw" ::: "memory")
#endif

/* Where a window's aperture lies: `placed` is the key it was placed under,
 * 0 when it is not placed. */
struct zembra_hal_riscv_window {
	uint64_t origin;
	uint32_t placed;
};

/* The window was pointed at `mkey` (its register block at `regs`): the
 * aperture is placed nowhere. */
static inline void zembra_hal_riscv_window_config(unsigned long regs, struct zembra_hal_riscv_window *w,
						  uint32_t mkey)
{
	/* The key register drops the aperture's translation. */
	*(volatile uint32_t *)(regs + ZEMBRA_HW_WINDOW_MKEY) = mkey;
	ZEMBRA_HAL_RISCV_FENCE();
	w->placed = 0;
}

/* A pointer to `addr` under `mkey` through the window whose registers are at
 * `regs` and whose aperture is at `aperture`: 0, or -14 when the key does
 * not reach the address or the address lies outside the placed aperture. */
static inline int zembra_hal_riscv_window_acquire(unsigned long regs, unsigned long aperture,
						  struct zembra_hal_riscv_window *w, uint32_t mkey, uint64_t addr,
						  void **ptr)
{
	volatile uint32_t *key = (volatile uint32_t *)(regs + ZEMBRA_HW_WINDOW_MKEY);
	volatile uint32_t *status = (volatile uint32_t *)(regs + ZEMBRA_HW_WINDOW_STATUS);
	volatile uint64_t *at = (volatile uint64_t *)(regs + ZEMBRA_HW_WINDOW_ADDR);
	if (w->placed) {
		if (w->placed != mkey || addr < w->origin || addr - w->origin >= ZEMBRA_HW_WINDOW_SPAN)
			return -14;
		*at = addr;
		ZEMBRA_HAL_RISCV_FENCE();
		const uint32_t st = *status;
		*at = w->origin;
		ZEMBRA_HAL_RISCV_FENCE();
		if (st != 0)
			return -14;
		*ptr = (void *)(aperture + (unsigned long)(addr - w->origin));
		return 0;
	}
	*key = mkey;
	*at = addr;
	ZEMBRA_HAL_RISCV_FENCE();
	if (*status != 0)
		return -14;
	w->origin = addr;
	w->placed = mkey;
	*ptr = (void *)aperture;
	return 0;
}

#endif
