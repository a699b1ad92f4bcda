// Readers of the records the attribute builders reach: the emulation
// library's (crossing keys, the emulated device, the device attributes and the
// emulation context), the SF context and the queue records.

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

} // namespace zarnik::prov
