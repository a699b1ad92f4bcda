/* The runtime's HAL on the card's cores: the running thread's record in the
 * thread pointer, windows and outbox as memory-mapped registers, the time
 * counter. */
#include "zembra_dev_rt.h"
#include "zembra_hal_riscv.h"
#include "zembra_hal_riscv_window.h"

/* The runtime OS version the program is linked for. */
const uint64_t zembra_os_ver __attribute__((section(".zembra_os_ver"), used)) = ZEMBRA_DEV_OS_VERSION;

static inline volatile uint32_t *reg32(unsigned long base, unsigned long off)
{
	return (volatile uint32_t *)(base + off);
}

static inline volatile uint64_t *reg64(unsigned long base, unsigned long off)
{
	return (volatile uint64_t *)(base + off);
}

struct zembra_dev_thread *zembra_rt_hal_thread(void)
{
	struct zembra_dev_thread *t;
	__asm__ volatile("mv %0, tp" : "=r"(t));
	return t;
}

void zembra_rt_hal_set_thread(struct zembra_dev_thread *t)
{
	__asm__ volatile("mv tp, %0" : : "r"(t));
}

static struct zembra_hal_riscv_window window_of(const struct zembra_dev_thread *t, uint32_t window)
{
	const struct zembra_hal_riscv_window w = {t->window_origin[window], t->window_placed[window]};
	return w;
}

static void window_keep(struct zembra_dev_thread *t, uint32_t window, const struct zembra_hal_riscv_window *w)
{
	t->window_origin[window] = w->origin;
	t->window_placed[window] = w->placed;
}

void zembra_rt_hal_window_config(struct zembra_dev_thread *t, uint32_t window, uint32_t mkey)
{
	struct zembra_hal_riscv_window w = window_of(t, window);
	zembra_hal_riscv_window_config(ZEMBRA_HW_WINDOW_REGS + window * ZEMBRA_HW_WINDOW_STRIDE, &w, mkey);
	window_keep(t, window, &w);
}

int zembra_rt_hal_window(struct zembra_dev_thread *t, uint32_t window, uint32_t mkey, uint64_t addr, void **ptr)
{
	struct zembra_hal_riscv_window w = window_of(t, window);
	const int ret = zembra_hal_riscv_window_acquire(ZEMBRA_HW_WINDOW_REGS + window * ZEMBRA_HW_WINDOW_STRIDE,
							ZEMBRA_HW_WINDOW_APERTURE + window * ZEMBRA_HW_WINDOW_SPAN, &w,
							mkey, addr, ptr);
	window_keep(t, window, &w);
	return ret;
}

uint32_t zembra_rt_hal_outbox(struct zembra_dev_thread *t, enum zembra_dev_outbox_op op, uint32_t a, uint32_t b)
{
	const unsigned long regs = ZEMBRA_HW_OUTBOX_REGS;
	__asm__ volatile("fence iorw, iorw" ::: "memory");
	*reg32(regs, ZEMBRA_HW_OUTBOX_FN) = t->outbox_fn;
	*reg32(regs, ZEMBRA_HW_OUTBOX_A) = a;
	*reg32(regs, ZEMBRA_HW_OUTBOX_B) = b;
	*reg32(regs, ZEMBRA_HW_OUTBOX_OP) = (uint32_t)op;
	__asm__ volatile("fence iorw, iorw" ::: "memory");
	return *reg32(regs, ZEMBRA_HW_OUTBOX_RESULT);
}

uint64_t zembra_rt_hal_ticks(void)
{
	uint64_t t;
	__asm__ volatile("rdtime %0" : "=r"(t));
	return t;
}

void zembra_rt_hal_relax(void)
{
	/* The pause hint. */
	__asm__ volatile(".insn i 0x0f, 0, x0, x0, 0x010");
}

void zembra_rt_hal_before_jump(void)
{
}

/* The runtime OS starts every run here (crt0.S): run the entry point in the
 * wrapper, then tell the OS how the run ended. */
void zembra_rt_entry(struct zembra_dev_thread *t, zembra_dev_unpack_t fn, const void *arg, uint64_t *result)
	__attribute__((noreturn));
void zembra_rt_entry(struct zembra_dev_thread *t, zembra_dev_unpack_t fn, const void *arg, uint64_t *result)
{
	/* A run starts with no aperture placed. */
	for (uint32_t w = 0; w < ZEMBRA_DEV_WINDOWS; w++)
		t->window_placed[w] = 0;
	register long a0 __asm__("a0") = zembra_dev_run(t, fn, arg, result);
	register long a7 __asm__("a7") = ZEMBRA_ECALL_RUN_END;
	for (;;)
		__asm__ volatile("ecall" : : "r"(a0), "r"(a7) : "memory");
}
