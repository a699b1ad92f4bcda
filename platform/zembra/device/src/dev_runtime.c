/* The device runtime: the wrapper that runs entry points, the thread's
 * context and thread-local record, the memory windows, the doorbell outbox
 * and the end of a run. The same source runs on the card's cores and in the
 * simulated card; the HAL of each build does the hardware's part. */
#include "zembra_dev_rt.h"

int zembra_dev_run(struct zembra_dev_thread *t, zembra_dev_unpack_t fn, const void *arg, uint64_t *result)
{
	struct zembra_dev_thread *prev = zembra_rt_hal_thread();
	zembra_rt_hal_set_thread(t);
	t->end = ZEMBRA_DEV_END_RETURN;
	t->wrapped = 1;
	*result = 0;
	if (ZEMBRA_HAL_SETJMP(t->jb) == 0)
		*result = fn(arg);
	t->wrapped = 0;
	zembra_rt_hal_set_thread(prev);
	return t->end;
}

static ZEMBRA_DEV_NORETURN void end_run(int how)
{
	struct zembra_dev_thread *t = zembra_rt_hal_thread();
	/* Outside the wrapper there is nowhere to go back to: stop here. */
	if (!t || !t->wrapped)
		for (;;)
			zembra_rt_hal_relax();
	t->end = how;
	zembra_rt_hal_before_jump();
	ZEMBRA_HAL_LONGJMP(t->jb);
}

int zembra_dev_get_thread_ctx(zembra_dev_thread_ctx **ctx)
{
	if (!ctx)
		return -ZEMBRA_DEV_EINVAL;
	*ctx = zembra_rt_hal_thread();
	return *ctx ? 0 : -ZEMBRA_DEV_EINVAL;
}

void *zembra_dev_get_thread_local_storage(void)
{
	struct zembra_dev_thread *t = zembra_rt_hal_thread();
	return t && t->tls ? (void *)(uintptr_t)t->tls : (void *)0;
}

int zembra_dev_multi_window_mkey_config(uint32_t window, uint32_t mkey)
{
	struct zembra_dev_thread *t = zembra_rt_hal_thread();
	if (!t || window >= ZEMBRA_DEV_WINDOWS)
		return -ZEMBRA_DEV_EINVAL;
	/* Pointed anew, at the same key as well: its pointers end, and a window
	 * that holds as many as it can takes new ones again. */
	zembra_rt_hal_window_config(t, window, mkey);
	t->window_mkey[window] = mkey;
	return 0;
}

int zembra_dev_multi_window_ptr_acquire(uint32_t window, uint64_t addr, void **ptr)
{
	struct zembra_dev_thread *t = zembra_rt_hal_thread();
	if (!t || window >= ZEMBRA_DEV_WINDOWS || !ptr)
		return -ZEMBRA_DEV_EINVAL;
	if (t->window_mkey[window] == 0)
		return -ZEMBRA_DEV_EFAULT;
	return zembra_rt_hal_window(t, window, t->window_mkey[window], addr, ptr);
}

int zembra_dev_outbox_config_uar_extension(zembra_dev_thread_ctx *ctx, uint32_t function_id)
{
	if (!ctx)
		return -ZEMBRA_DEV_EINVAL;
	ctx->outbox_fn = function_id;
	return 0;
}

static uint32_t outbox(enum zembra_dev_outbox_op op, uint32_t a, uint32_t b)
{
	struct zembra_dev_thread *t = zembra_rt_hal_thread();
	return t ? zembra_rt_hal_outbox(t, op, a, b) : 0;
}

void zembra_hal_outbox_write_emu_cap(uint32_t cqn, uint32_t emu_db_to_cq_id)
{
	outbox(ZEMBRA_OUTBOX_EMU_CAP, cqn, emu_db_to_cq_id);
}

void zembra_hal_outbox_write_emu_cap_trigger(uint32_t cqn, uint32_t emu_db_to_cq_id)
{
	outbox(ZEMBRA_OUTBOX_EMU_CAP_TRIGGER, cqn, emu_db_to_cq_id);
}

uint32_t zembra_hal_outbox_read_db(uint32_t emu_db_to_cq_id)
{
	return outbox(ZEMBRA_OUTBOX_READ_DB, emu_db_to_cq_id, 0);
}

void zembra_hal_outbox_write_cq_db(uint32_t cqn, uint32_t ci)
{
	outbox(ZEMBRA_OUTBOX_CQ_DB, cqn, ci);
}

void zembra_hal_outbox_write_sxd_db(uint32_t value, uint32_t sq_num)
{
	outbox(ZEMBRA_OUTBOX_SXD_DB, sq_num, value);
}

void zembra_hal_outbox_write_rxt_db(uint32_t cqn)
{
	outbox(ZEMBRA_OUTBOX_RXT_DB, cqn, 0);
}

static void put_be32(uint8_t *p, uint32_t v)
{
	p[0] = (uint8_t)(v >> 24);
	p[1] = (uint8_t)(v >> 16);
	p[2] = (uint8_t)(v >> 8);
	p[3] = (uint8_t)v;
}

void zembra_dev_send_rc_ctrl_set(void *ctrl, uint32_t opcode, uint32_t wqe_index, uint32_t qp_num, uint32_t ds,
				 uint32_t flags, uint32_t imm)
{
	uint8_t *c = (uint8_t *)ctrl;
	/* Word 0: opmod, WQE index, opcode; word 1: QP number, size; word 2:
	 * flags; word 3: immediate data. */
	put_be32(c, (wqe_index & 0xffff) << 8 | (opcode & 0xff));
	put_be32(c + 4, (qp_num & 0xffffff) << 8 | (ds & 0x3f));
	put_be32(c + 8, flags & 0xff);
	put_be32(c + 12, imm);
}

void zembra_dev_thread_reschedule(void)
{
	end_run(ZEMBRA_DEV_END_RESCHEDULE);
}

void zembra_dev_thread_retrigger(void)
{
	end_run(ZEMBRA_DEV_END_RETRIGGER);
}

int zembra_dev_thread_is_wrapped(void)
{
	struct zembra_dev_thread *t = zembra_rt_hal_thread();
	return t && t->wrapped;
}

void zembra_dev_thread_longjmp(void)
{
	end_run(ZEMBRA_DEV_END_LONGJMP);
}

uint64_t zembra_dev_get_ticks(void)
{
	return zembra_rt_hal_ticks();
}

void zembra_dev_cpu_relax(void)
{
	zembra_rt_hal_relax();
}
