// Dispatchers that build the provider's attribute records.

#include <cerrno>
#include <cinttypes>

#include <zarnik/zarnik_log.h>

#include "prov_active.h"
#include "prov_attr.h"

namespace zarnik::prov {

namespace {

// Ring areas the device reads must be aligned as virtio requires.
constexpr uint64_t desc_align = 16;
// The available ring is made of 16-bit fields and the used ring has 32-bit ones, hence 2 and 4.
constexpr uint64_t driver_align = 2;
constexpr uint64_t device_align = 4;

// 0 when the queue attributes of queue `idx` can be built for the device,
// else the positive error.
int device_usable(const zarnik_device *dev, long idx)
{
	// These pointers are dereferenced without further tests by vq_init_attr_fill() and by the
	// state update after creation, so this check has to come before both.
	if (!dev || !dev->ctx || !dev->plix.vq_attr) {
		ZARNIK_LOG_ERR("Device has no queue records");
		return EINVAL;
	}
	// The index arrives as a long so that a negative int is still negative here. Callers narrow it
	// to uint16_t only afterwards, when -1 would already have become 65535.
	if (idx < 0 || idx >= ZARNIK_MAX_VQ_ATTRS) {
		ZARNIK_LOG_ERR("Queue index %ld out of range", idx);
		return EINVAL;
	}
	if (!emu_obj_present(dev->plix.dev)) {
		ZARNIK_LOG_ERR("Device has no emulation object");
		return EINVAL;
	}
	return 0;
}

// Everything of the queue attributes but idx, tisn_or_qpn and features.
void vq_init_attr_fill(zarnik_device *dev, zarnik_prov_vq_init_attr *attr)
{
	// Needs a device that passed device_usable() and attr->idx already set, because the index
	// picks the record that the queue indexes and the driver's configuration are read from.
	const zarnik_context *ctx = dev->ctx;
	const zarnik_prov_vq_attr &rec = dev->plix.vq_attr[attr->idx];

	attr->emu_mgr_ibv_ctx = ctx->emu_mgr.ibv_ctx;
	attr->emu_mgr_ibv_pd = ctx->emu_mgr.ibv_pd;
	attr->emu_dev_xmkey = cross_mkey_key(dev->plix.emu_dev_xmkey);
	attr->sf_mkey = cross_mkey_key(dev->plix.sf_x_mkey);
	// A device without an SF context is not refused: its context and protection domain read null
	// and its VHCA id 0.
	sf_parts_get(dev->sf_ctx, &attr->sf_ib_ctx, &attr->sf_pd, &attr->sf_vhca_id);
	attr->emu_dev_obj_id = emu_obj_id(dev->plix.dev);
	attr->emu_dev_obj_type = dev->plix.emulation_obj_type;
	attr->hw_available_index = rec.hw_available_index;
	attr->hw_used_index = rec.hw_used_index;
	attr->max_tunnel_desc = max_tunnel_desc(ctx->emu_mgr.sctx);
	attr->common = vq_common_get(rec);
}

void vq_state_init_set(zarnik_device *dev, uint16_t idx)
{
	dev->plix.vq_attr[idx].vattr.state = PLIX_VIRTQ_STATE_INIT;
}

bool rings_aligned(const zarnik_vq_common_config &common)
{
	// For example, 0x1008 leaves 8 and is refused, while 0x1000 passes. An address of 0 passes all
	// three tests, so this does not show that the driver has set the rings.
	if (common.desc % desc_align) {
		ZARNIK_LOG_ERR("desc table address(%" PRIx64 ") is not aligned with 16", common.desc);
		return false;
	}
	if (common.driver % driver_align) {
		ZARNIK_LOG_ERR("available ring address(%" PRIx64 ") is not aligned with 2", common.driver);
		return false;
	}
	if (common.device % device_align) {
		ZARNIK_LOG_ERR("used ring address(%" PRIx64 ") is not aligned with 4", common.device);
		return false;
	}
	return true;
}

zarnik_prov_vq *vq_create(zarnik_device *dev, zarnik_prov_vq_init_attr *attr)
{
	// device_usable() gives positive codes, which fit errno here. The int-returning creators below
	// negate the same codes, so EINVAL reaches their callers as -22.
	int err = attr ? device_usable(dev, attr->idx) : EINVAL;
	if (err) {
		errno = err;
		return nullptr;
	}
	vq_init_attr_fill(dev, attr);
	if (!rings_aligned(attr->common)) {
		errno = EINVAL;
		return nullptr;
	}

	const zarnik_vq_ops *q = vq_table();
	if (!q || !q->create)
		return nullptr;
	zarnik_prov_vq *vq = q->create(dev, attr);
	// The record goes to the INIT state only once the provider has returned a queue. A failed
	// creation leaves the recorded state as it was.
	if (vq) {
		vq_state_init_set(dev, attr->idx);
		vq->idx = attr->idx;
	}
	return vq;
}

int ctrl_vq_tunnel_create(zarnik_device *dev, int idx)
{
	const zarnik_vq_ops *q = vq_table();
	// The slot is tested before the device, so without provider support the answer is -EOPNOTSUPP
	// whatever state the device is in.
	if (!q || !q->tunnel_create)
		return -EOPNOTSUPP;
	if (int err = device_usable(dev, idx))
		return -err;

	// The attributes live on this stack frame and start zeroed. They are valid only during the
	// provider's call, so a provider has to copy what it wants to keep.
	zarnik_prov_vq_init_attr attr{};
	attr.idx = static_cast<uint16_t>(idx);
	vq_init_attr_fill(dev, &attr);
	int ret = q->tunnel_create(dev, &attr);
	if (ret)
		return ret;

	/* The control queue code works through the queue the provider made. */
	zarnik_prov_vq *vq = dev->ctrl_vq.q;
	// The tunnel slot returns only a status, and the queue itself is expected in dev->ctrl_vq.q.
	// Success without that queue is turned into an error before the record's state is touched.
	if (!vq) {
		ZARNIK_LOG_ERR("Provider created control queue tunnel %d without its queue", idx);
		return -EINVAL;
	}
	vq_state_init_set(dev, attr.idx);
	vq->idx = attr.idx;
	return 0;
}

int admin_queue_create(zarnik_device *dev, int idx)
{
	const zarnik_admin_vq_ops *a = admin_table();
	if (!a || !a->create)
		return -EOPNOTSUPP;
	if (int err = device_usable(dev, idx))
		return -err;

	zarnik_prov_vq_init_attr attr{};
	attr.idx = static_cast<uint16_t>(idx);
	vq_init_attr_fill(dev, &attr);
	int ret = a->create(dev, &attr);
	if (ret)
		return ret;

	vq_state_init_set(dev, attr.idx);
	// Unlike the control queue, an admin queue without a provider queue object still counts as
	// created; only the index is then left unset.
	if (zarnik_prov_vq *vq = dev->admin_vq.prov_vq)
		vq->idx = attr.idx;
	return 0;
}

int dev_config_msix_init(zarnik_device *dev, vnet_sf_context *sf_ctx, zarnik_plix *plix,
			 zarnik_prov_emu_dev_context *emu_dev_ctx)
{
	const zarnik_prov_ops *ops = prov_table();
	// This step is optional for a provider: without the slot the result is 0, even for arguments
	// that the checks below would refuse.
	if (!ops || !ops->dev_config_msix_init)
		return 0;
	if (!dev || !dev->ctx || !plix || !plix->dev_attr || !emu_dev_ctx) {
		ZARNIK_LOG_ERR("Configuration interrupt needs the device, its objects and its provider context");
		return -EINVAL;
	}
	if (!emu_obj_present(dev->plix.dev)) {
		ZARNIK_LOG_ERR("Device has no emulation object");
		return -EINVAL;
	}

	zarnik_prov_emu_dev_init_attr attr{};
	attr.prov_handler = dev->ctx->prov_ctx.handler;
	// The SF comes from the argument, not from dev->sf_ctx, and may be null. Likewise the MSI-X
	// values come from the plix argument, while the emulation object is the device's own.
	sf_parts_get(sf_ctx, &attr.sf_ibv_ctx, &attr.sf_dev_pd, &attr.sf_vhca_id);
	attr.emu_mgr_ibv_ctx = dev->ctx->emu_mgr.ibv_ctx;
	attr.emu_dev_obj_id = emu_obj_id(dev->plix.dev);
	attr.emu_dev_obj_type = dev->plix.emulation_obj_type;
	msix_get(plix->dev_attr, &attr.num_msix, &attr.msix_config_vector);
	return ops->dev_config_msix_init(&attr, emu_dev_ctx->handler);
}

// Non-zero indexes in vattr only cause a warning. The call still goes on with the attributes
// unchanged, and a null attr is passed to the provider as it is.
int vq_modify(zarnik_prov_vq *vq, uint64_t mask, zarnik_prov_vq_attr *attr)
{
	/* The indexes to use are the record's own. */
	if (attr && (attr->vattr.hw_available_index || attr->vattr.hw_used_index))
		ZARNIK_LOG_WARN("Don't use available and used index from vattr");
	return call_or(vq_table(), &zarnik_vq_ops::modify, -EOPNOTSUPP, vq, mask, attr);
}

} // namespace

} // namespace zarnik::prov

using namespace zarnik::prov;

extern "C" {

struct zarnik_prov_vq *zarnik_prov_vq_create(struct zarnik_device *dev, struct zarnik_prov_vq_init_attr *attr)
{
	return vq_create(dev, attr);
}

int zarnik_prov_ctrl_vq_tunnel_create(struct zarnik_device *dev, int idx)
{
	return ctrl_vq_tunnel_create(dev, idx);
}

int zarnik_prov_admin_queue_create(struct zarnik_device *dev, int idx)
{
	return admin_queue_create(dev, idx);
}

int zarnik_prov_dev_config_msix_init(struct zarnik_device *dev, struct vnet_sf_context *sf_ctx,
				     struct zarnik_plix *plix, struct zarnik_prov_emu_dev_context *emu_dev_ctx)
{
	return dev_config_msix_init(dev, sf_ctx, plix, emu_dev_ctx);
}

int zarnik_prov_vq_modify(struct zarnik_prov_vq *vq, uint64_t mask, struct zarnik_prov_vq_attr *attr)
{
	return vq_modify(vq, mask, attr);
}

} // extern "C"
