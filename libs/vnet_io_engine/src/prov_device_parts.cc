// The device records the attribute builders reach, as this library carries
// them.
//
// The emulation library's records (crossing keys, the emulated device, the
// device attributes and the emulation context), the SF context, the queue
// records, the provider queue and the device's admin queue record are read
// directly.

#include <plix/plix_context.h>
#include <plix/plix_device.h>
#include <plix/plix_mkey.h>
#include <plix/plix_virtio_dev.h>
#include <vnet_sf_mgmt/vnet_sf_context.h>

#include "prov_attr.h"

namespace zarnik::prov {

uint32_t cross_mkey_key(const plix_cross_mkey *mkey)
{
	return mkey ? mkey->mkey : 0;
}

bool emu_obj_present(const plix_device *dev)
{
	return dev && dev->mdev.device_emulation;
}

uint32_t emu_obj_id(const plix_device *dev)
{
	return emu_obj_present(dev) ? dev->mdev.device_emulation->obj_id : 0;
}

uint16_t max_tunnel_desc(const plix_context *sctx)
{
	return sctx ? sctx->virtio_net_caps.max_tunnel_desc : 0;
}

void msix_get(const plix_virtio_net_device_attr *attr, uint16_t *num_msix, uint16_t *config_vector)
{
	*num_msix = attr ? attr->vattr.num_msix : 0;
	*config_vector = attr ? attr->vattr.msix_config : ZARNIK_PROV_NO_MSIX_VECTOR;
}

zarnik_vq_common_config vq_common_get(const zarnik_prov_vq_attr &rec)
{
	zarnik_vq_common_config common{};
	common.size = rec.vattr.size;
	common.msix_vector = rec.vattr.msix_vector;
	common.enable = rec.vattr.enable;
	common.notify_off = rec.vattr.notify_off;
	common.desc = rec.vattr.desc;
	common.driver = rec.vattr.driver;
	common.device = rec.vattr.device;
	return common;
}

void sf_parts_get(const vnet_sf_context *sf, ibv_context **ibv_ctx, ibv_pd **pd, uint16_t *vhca_id)
{
	*ibv_ctx = sf ? sf->dev : nullptr;
	*pd = sf ? sf->pd : nullptr;
	*vhca_id = sf ? sf->vhca_id : 0;
}

namespace {

class library_device_parts final : public device_parts {
public:
	const char *missing() const override { return nullptr; }

	void sf_get(const vnet_sf_context *sf, ibv_context **ibv_ctx, ibv_pd **pd, uint16_t *vhca_id) const override
	{
		sf_parts_get(sf, ibv_ctx, pd, vhca_id);
	}

	void prov_vq_idx_set(zarnik_prov_vq *vq, uint16_t idx) const override { vq->idx = idx; }

	zarnik_prov_vq *admin_prov_vq_get(const zarnik_device *dev) const override { return dev->admin_vq.prov_vq; }
};

const library_device_parts parts;

} // namespace

const device_parts &device_parts_get()
{
	return parts;
}

} // namespace zarnik::prov
