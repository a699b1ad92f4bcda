/*
 * Device entry points of the provider core: copies of accelerator memory to
 * a registered host buffer and the MSI-X a host asks for.
 */
#include "zembra/zembra_dev.h"
#include "zarnik_xka/zarnik_xka_layout.h"
#include "xka_app.h"

/* Bytes moved through one window pointer: a pointer is acquired anew for
 * every piece, so a piece never crosses what one acquisition covers. */
#define ZARNIK_XKA_COPY_PIECE 64u

uint64_t zarnik_xka_to_host_copy(uint64_t daddr)
{
	struct zarnik_xka_mem_dump_attr a;
	memcpy(&a, (const void *)(uintptr_t)daddr, sizeof(a));
	if (a.num_dword <= 0 || (uint32_t)a.num_dword > ZARNIK_XKA_TO_HOST_COPY_MAX_DWORDS)
		return ZARNIK_XKA_DEV_EINVAL;
	if (zembra_dev_multi_window_mkey_config(0, a.mkey) != 0)
		return ZARNIK_XKA_DEV_EINVAL;
	const uint8_t *src = (const uint8_t *)(uintptr_t)a.addr;
	const uint64_t total = (uint64_t)a.num_dword * 4u;
	uint64_t done = 0;
	while (done < total) {
		const uint64_t dst = a.haddr + done;
		/* Up to the next piece boundary of the host address. */
		uint64_t n = ZARNIK_XKA_COPY_PIECE - (dst % ZARNIK_XKA_COPY_PIECE);
		if (n > total - done)
			n = total - done;
		void *ptr = 0;
		if (zembra_dev_multi_window_ptr_acquire(0, dst, &ptr) != 0)
			return ZARNIK_XKA_DEV_EFAULT;
		__atomic_thread_fence(__ATOMIC_SEQ_CST);
		memcpy(ptr, src + done, (size_t)n);
		__atomic_thread_fence(__ATOMIC_SEQ_CST);
		done += n;
	}
	return ZARNIK_XKA_DEV_OK;
}

uint64_t zarnik_xka_msix_send_rpc_handler(uint64_t daddr)
{
	struct zarnik_xka_msix_send r;
	zembra_dev_thread_ctx *ctx = 0;
	memcpy(&r, (const void *)(uintptr_t)daddr, sizeof(r));
	if (zembra_dev_get_thread_ctx(&ctx) != 0)
		return ZARNIK_XKA_DEV_EINVAL;
	/* The interrupt belongs to the function; the outbox goes back to the
	 * emulation manager afterwards. */
	zembra_dev_outbox_config_uar_extension(ctx, r.sf_gvmi);
	zembra_hal_outbox_write_rxt_db(r.cqn);
	zembra_dev_outbox_config_uar_extension(ctx, r.emu_mng_gvmi);
	return ZARNIK_XKA_DEV_OK;
}
