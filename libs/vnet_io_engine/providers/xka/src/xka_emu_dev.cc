// The provider's record of one emulated device and its 40-byte device
// context in accelerator memory, which every queue handler of the device
// reads.
#include <cerrno>
#include <cstddef>
#include <new>

#include <plix/plix_virtio_dev.h>
#include <vnet_io_engine/zarnik_vq_device.h>
#include <zarnik/zarnik_log.h>
#include <zarnik/zarnik_types.h>

#include "xka_emu_dev.h"
#include "xka_register.h"

namespace {

// Builds, updates and tears down what the accelerator holds for one emulated device, with the
// handles and addresses kept in a host record. zarnik_xka_emu_dev_init fills that record through
// create, and release undoes it both after a failed creation and at uninit. Changes to features,
// MTU and switches go through dev_ctx_write, which copies one value to a byte offset in the device
// context, so that context must be allocated first. The MSI-X config vector has its own init and
// uninit; both use the record, so they must run while it is alive.
template <typename T>
int dev_ctx_write(zarnik_xka_emu_dev_ctx *ctx, size_t offset, const T &value)
{
	return zembra_host2dev_memcpy(ctx->xka_ctx->zembra_process, &value, sizeof(value), ctx->dev_ctx_daddr + offset);
}

// Everything the creation made, in reverse.
void release(zarnik_xka_emu_dev_ctx *ctx)
{
	zembra_process *p = ctx->xka_ctx->zembra_process;
	// Each handle is tested because create may have stopped half way: null or zero means there is
	// nothing to free for that step.
	if (ctx->used_idx_cache_daddr)
		zarnik_xka_mm_free(p, ctx->used_idx_cache_daddr);
	if (ctx->dmem_key)
		zembra_device_mkey_destroy(ctx->dmem_key);
	if (ctx->dev_ctx_daddr)
		zarnik_xka_mm_free(p, ctx->dev_ctx_daddr);
	if (ctx->zembra_ext_uar)
		zembra_uar_destroy(ctx->zembra_ext_uar);
	// The controller context behind xka_ctx is only borrowed, so it stays; it must still be alive
	// here, as the frees above need its process.
	delete ctx;
}

// Stops at the first error and leaves the earlier results in ctx for the caller to release. A
// failing step resets its own field to null or zero, since release takes any other value as
// something to free.
int create(zarnik_xka_emu_dev_ctx *ctx, const zarnik_prov_emu_dev_init_attr *attr)
{
	zarnik_xka_ctx *x = ctx->xka_ctx;
	zembra_process *p = x->zembra_process;
	// zarnik_xka_device_msix_send later reads the extended id of this UAR.
	int err = zembra_uar_extend(x->zembra_uar, attr->sf_ibv_ctx, &ctx->zembra_ext_uar);
	if (err) {
		ZARNIK_LOG_ERR("Failed to create UAR");
		ctx->zembra_ext_uar = nullptr;
		return err;
	}
	err = zarnik_xka_mm_zalloc(p, sizeof(zarnik_xka_device_ctx), &ctx->dev_ctx_daddr);
	if (err) {
		ZARNIK_LOG_ERR("Failed to allocate dev ctx, err(%d)", err);
		ctx->dev_ctx_daddr = 0;
		return err;
	}
	err = dev_ctx_write(ctx, offsetof(zarnik_xka_device_ctx, heap), x->common_heap_daddr);
	if (err) {
		ZARNIK_LOG_ERR("Failed to update controller context, err(%d)", err);
		ZARNIK_LOG_ERR("Failed to update controller ctx, err(%d)", err);
		return err;
	}
	// dev_info and mtu (0 until step 9) in one 4-byte write.
	const uint16_t info[2] = {ZARNIK_XKA_DEV_INFO(attr->is_pf, attr->dev_id), 0};
	// T is deduced as the array type, so sizeof(value) is 2 x 2 = 4 bytes; a plain pointer would
	// have its own bytes copied instead.
	err = dev_ctx_write(ctx, offsetof(zarnik_xka_device_ctx, dev_info), info);
	if (err) {
		ZARNIK_LOG_ERR("Failed to update dev_info, err(%d)", err);
		ZARNIK_LOG_ERR("Failed to update dev info, err(%d)", err);
		return err;
	}
	uint64_t base = 0, size = 0;
	err = zembra_process_mem_info_get(p, &base, &size);
	if (err) {
		ZARNIK_LOG_ERR("zembra_process_mem_info_get failed");
		return err;
	}
	uint32_t access = ZEMBRA_ACCESS_LOCAL_WRITE | ZEMBRA_ACCESS_REMOTE_WRITE | ZEMBRA_ACCESS_REMOTE_READ;
	if (x->relax_ordering)
		access |= ZEMBRA_ACCESS_RELAXED_ORDERING;
	// The key covers the whole range reported for the process, not one buffer.
	const zembra_device_mkey_attr ka = {attr->sf_dev_pd, base, size, access};
	err = zembra_device_mkey_create(p, &ka, &ctx->dmem_key);
	if (err) {
		ZARNIK_LOG_ERR("Failed to create dumem mkey, err(%d)", err);
		ctx->dmem_key = nullptr;
		return err;
	}
	err = zarnik_xka_mm_zalloc(p, ZARNIK_XKA_USED_IDX_CACHE_SIZE, &ctx->used_idx_cache_daddr);
	if (err) {
		ZARNIK_LOG_ERR("Failed to allocate used idx cache, err(%d)", err);
		ZARNIK_LOG_ERR("Failed to init used idx cache, err(%d)", err);
		ctx->used_idx_cache_daddr = 0;
		return err;
	}
	// Handlers find the cache only through this field, so its address is stored once the
	// allocation has succeeded.
	err = dev_ctx_write(ctx, offsetof(zarnik_xka_device_ctx, used_idx_cache), ctx->used_idx_cache_daddr);
	if (err) {
		ZARNIK_LOG_ERR("Failed to update controller context, err(%d)", err);
		ZARNIK_LOG_ERR("Failed to update used idx cache, err(%d)", err);
		return err;
	}
	// Replaces the zero written with dev_info. As the last step its result is also create's, so a
	// failure here undoes the whole device.
	err = zarnik_xka_dev_mtu_update(ctx, attr->mtu);
	if (err)
		ZARNIK_LOG_ERR("Failed to update dev mtu to xka heap, err(%d)", err);
	return err;
}

// Relies on handler being the pointer that zarnik_xka_emu_dev_init stored in *out; the cast checks
// nothing.
zarnik_xka_emu_dev_ctx *of(const zarnik_device *dev)
{
	return static_cast<zarnik_xka_emu_dev_ctx *>(dev->emu_dev_ctx.handler);
}

// bit must be below 64, and the 1ull is needed for bits above 31. With offered 0x3 and negotiated
// 0x1, bit 0 gives true and bit 1 gives false.
bool both(uint64_t offered, uint64_t negotiated, unsigned bit)
{
	return (offered & negotiated & (1ull << bit)) != 0;
}

} // namespace

int zarnik_xka_dev_features_write(zarnik_xka_emu_dev_ctx *ctx, uint64_t offered, uint64_t negotiated)
{
	const zarnik_xka_vq_features f = zarnik_xka_vq_features_of(offered, negotiated);
	const int err = dev_ctx_write(ctx, offsetof(zarnik_xka_device_ctx, features), f);
	if (err)
		ZARNIK_LOG_ERR("Failed to update features, err(%d)", err);
	return err;
}

int zarnik_xka_dev_mtu_update(zarnik_xka_emu_dev_ctx *ctx, uint16_t mtu)
{
	const int err = dev_ctx_write(ctx, offsetof(zarnik_xka_device_ctx, mtu), mtu);
	if (err)
		ZARNIK_LOG_ERR("Failed to save device mtu, err(%d)", err);
	return err;
}

extern "C" {

// With offered 0x8003 and negotiated 0x8001, tx_csum (bit 0) and mrg_rxbuf (bit 15) become 1,
// while rx_csum (bit 1) stays 0 because the driver did not take it.
zarnik_xka_vq_features zarnik_xka_vq_features_of(uint64_t offered, uint64_t negotiated)
{
	zarnik_xka_vq_features f{};
	f.rx_csum = both(offered, negotiated, 1);      // GUEST_CSUM
	f.tx_csum = both(offered, negotiated, 0);      // CSUM
	f.tso_ipv4 = both(offered, negotiated, 11);    // HOST_TSO4
	f.tso_ipv6 = both(offered, negotiated, 12);    // HOST_TSO6
	f.hdr_len = both(offered, negotiated, 59);     // GUEST_HDRLEN
	f.notify_data = both(offered, negotiated, 38); // NOTIFICATION_DATA
	f.hash_report = both(offered, negotiated, 57); // HASH_REPORT
	f.mrg_rxbuf = both(offered, negotiated, 15);   // MRG_RXBUF
	f.ring_packed = both(offered, negotiated, 34); // RING_PACKED
	return f;
}

int zarnik_xka_device_features_update(zarnik_device *dev)
{
	// The device's offered features and those its driver negotiated.
	const plix_virtio_net_device_attr *a = dev->plix.dev_attr;
	if (!a)
		return -EINVAL;
	uint64_t offered;
	{
		/* What a modify from another thread writes: under the image's lock. */
		zarnik::image_guard image(dev);
		// Copied to a local so that the guard ends before the write to device memory.
		offered = a->vattr.device_feature;
	}
	return zarnik_xka_dev_features_write(of(dev), offered, a->vattr.driver_feature);
}

int zarnik_xka_emu_dev_init(const zarnik_prov_emu_dev_init_attr *attr, void **out)
{
	auto *ctx = new (std::nothrow) zarnik_xka_emu_dev_ctx;
	if (!ctx) {
		ZARNIK_LOG_ERR("Failed to allocate emu_dev_ctx memory");
		return -ENOMEM;
	}
	// Set before anything can fail in create, because release reaches the process through it.
	ctx->xka_ctx = static_cast<zarnik_xka_ctx *>(attr->prov_handler);
	try {
		ctx->msix_table.msix.resize(attr->max_num_msix);
	} catch (const std::bad_alloc &) {
		ZARNIK_LOG_ERR("Failed allocating memory to hold msix info");
		// Nothing exists on the accelerator yet, so deleting the record is enough.
		delete ctx;
		return -ENOMEM;
	}
	const int err = create(ctx, attr);
	if (err) {
		// *out is left untouched on failure, and the caller has nothing to uninit.
		release(ctx);
		return err;
	}
	*out = ctx;
	return 0;
}

// Accepts null. The record is deleted, so a config vector has to be destroyed before this call.
void zarnik_xka_emu_dev_uninit(void *emu_dev_ctx)
{
	if (emu_dev_ctx)
		release(static_cast<zarnik_xka_emu_dev_ctx *>(emu_dev_ctx));
}

int zarnik_xka_pkt_cnt_config(zarnik_device *dev, bool enable)
{
	const uint8_t v = enable ? 1 : 0;
	const int err = dev_ctx_write(of(dev), offsetof(zarnik_xka_device_ctx, pkt_cnt_enable), v);
	if (err)
		ZARNIK_LOG_ERR("Failed to %s rx pkt counters, err(%d)", enable ? "enable" : "disable", err);
	return err;
}

// Overwrites just the first byte of the feature block. A later zarnik_xka_dev_features_write
// replaces the whole block, this byte included.
int zarnik_xka_ctrl_offloads_config(zarnik_device *dev, zarnik_prov_ctrl_offloads *offloads)
{
	const uint8_t v = offloads->rx_csum;
	const int err = dev_ctx_write(of(dev), offsetof(zarnik_xka_device_ctx, features), v);
	if (err)
		ZARNIK_LOG_ERR("Failed to copy from host to device memory, err(%d)", err);
	return err;
}

int zarnik_xka_dev_config_msix_init(const zarnik_prov_emu_dev_init_attr *attr, void *emu_dev_ctx)
{
	// A device without a config vector is a success, not an error.
	if (attr->msix_config_vector == ZARNIK_PROV_NO_MSIX_VECTOR)
		return 0;
	auto *ctx = static_cast<zarnik_xka_emu_dev_ctx *>(emu_dev_ctx);
	const zarnik_msix_init_attr ma = {attr->emu_mgr_ibv_ctx, attr->emu_dev_obj_id, attr->emu_dev_obj_type,
					  attr->sf_ibv_ctx,      attr->sf_vhca_id,     attr->msix_config_vector};
	int err = zarnik_xka_msix_create(nullptr, ctx->xka_ctx->zembra_process, &ma, ctx, attr->num_msix);
	if (err) {
		ZARNIK_LOG_ERR("Failed to create device msix, err(%d)", err);
		return err;
	}
	err = zarnik_xka_device_msix_send(ctx);
	if (err) {
		ZARNIK_LOG_ERR("Failed to send msix after creation, err(%d)", err);
		// Undoes the creation, so that an error from here leaves no vector behind.
		zarnik_xka_dev_config_msix_uninit(ctx);
	}
	return err;
}

void zarnik_xka_dev_config_msix_uninit(void *emu_dev_ctx)
{
	auto *ctx = static_cast<zarnik_xka_emu_dev_ctx *>(emu_dev_ctx);
	if (ctx->msix_config_vector == ZARNIK_PROV_NO_MSIX_VECTOR)
		return;
	zarnik_xka_msix_destroy(ctx->msix_config_vector, ctx);
	// Makes a second call return early instead of destroying the vector twice.
	ctx->msix_config_vector = ZARNIK_PROV_NO_MSIX_VECTOR;
}

// Sends through the command queue: a record is built on the host, copied to device memory, and its
// address passed to the RPC handler. Having no vector only logs a warning and returns 0.
int zarnik_xka_device_msix_send(void *emu_dev_ctx)
{
	auto *ctx = static_cast<zarnik_xka_emu_dev_ctx *>(emu_dev_ctx);
	if (ctx->msix_config_vector == ZARNIK_PROV_NO_MSIX_VECTOR) {
		ZARNIK_LOG_WARN("Trying to send msix, but no vector");
		return 0;
	}
	zarnik_xka_ctx *x = ctx->xka_ctx;
	zarnik_xka_msix_send rec{};
	int err = zembra_uar_get_extended_id(ctx->zembra_ext_uar, &rec.sf_gvmi);
	if (err)
		return err;
	{
		// The lock covers just the table read, not the copy and the queue call. The vector is used
		// as an index, so it must be below the max_num_msix the table was sized with.
		std::lock_guard<std::mutex> lk(ctx->msix_table.msix_lock);
		rec.cqn = ctx->msix_table.msix[ctx->msix_config_vector].cqn;
	}
	rec.emu_mng_gvmi = x->emu_mng_gvmi;
	uint64_t daddr = 0;
	err = zembra_copy_from_host(x->zembra_process, &rec, sizeof(rec), &daddr);
	if (err) {
		ZARNIK_LOG_ERR("Failed to copy from host, err(%d)", err);
		return err;
	}
	zarnik_xka_cmd_q_params params{};
	zarnik_cmd_q_fill(&params, zarnik_xka_msix_send_rpc_handler, daddr);
	err = zarnik_cmd_q_invoke(x->zembra_process, &x->cmd_q, &params);
	if (err)
		ZARNIK_LOG_ERR("Failed to call cmd queue invoke, err(%d)", err);
	// The record's buffer is not freed directly but by a callback handed over with the result, on
	// success and failure alike. It captures x and daddr by value, so it does not depend on this
	// stack frame, and it tests the process when it runs.
	zarnik_xka_cmd_q_settle(x, err, [x, daddr] {
		if (x->zembra_process)
			zembra_buf_dev_free(x->zembra_process, daddr);
	});
	return err;
}

ibv_pd *zarnik_xka_ibv_pd_get(const zarnik_device *dev)
{
	return dev->ctx->emu_mgr.ibv_pd;
}

ibv_context *zarnik_xka_ibv_ctx_get(const zarnik_device *dev)
{
	return dev->ctx->emu_mgr.ibv_ctx;
}

plix_cross_mkey *zarnik_xka_cross_mkey_get(const zarnik_device *dev)
{
	return dev->plix.emu_dev_xmkey;
}

uint64_t zarnik_xka_emu_dev_ctx_daddr(void *emu_dev_ctx)
{
	return static_cast<zarnik_xka_emu_dev_ctx *>(emu_dev_ctx)->dev_ctx_daddr;
}
}
