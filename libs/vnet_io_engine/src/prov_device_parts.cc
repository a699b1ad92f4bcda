// The device records the attribute builders reach, as this library carries them.
//
// The crossing keys, the SF context, the emulated device, the device
// attributes, the queue records and the provider queue belong to layers whose
// record layouts this library does not carry yet; until it does, the builders
// refuse to run (available() is false) rather than hand a provider attributes
// with missing values.

#include <plix/plix_context.h>

#include "prov_attr.h"

namespace zarnik::prov {

namespace {

class library_device_parts final : public device_parts {
public:
	bool available() const override { return false; }

	uint32_t cross_mkey_key(const plix_cross_mkey *) const override { return 0; }

	void sf_get(const vnet_sf_context *, ibv_context **ibv_ctx, ibv_pd **pd, uint16_t *vhca_id) const override
	{
		*ibv_ctx = nullptr;
		*pd = nullptr;
		*vhca_id = 0;
	}

	uint32_t emu_obj_id(const plix_device *) const override { return 0; }

	uint16_t max_tunnel_desc(const plix_context *sctx) const override
	{
		return sctx ? sctx->virtio_net_caps.max_tunnel_desc : 0;
	}

	void msix_get(const plix_virtio_net_device_attr *, uint16_t *num_msix, uint16_t *config_vector) const override
	{
		*num_msix = 0;
		*config_vector = ZARNIK_PROV_NO_MSIX_VECTOR;
	}

	zarnik_prov_vq_attr *vq_record(zarnik_prov_vq_attr *, uint16_t) const override { return nullptr; }

	void vq_hw_idx_get(const zarnik_prov_vq_attr *, uint16_t *available, uint16_t *used) const override
	{
		*available = 0;
		*used = 0;
	}

	void vq_common_get(const zarnik_prov_vq_attr *, zarnik_vq_common_config *common) const override
	{
		*common = {};
	}

	void vq_state_init_set(zarnik_prov_vq_attr *) const override {}

	bool vattr_hw_idx_set(const zarnik_prov_vq_attr *) const override { return false; }

	void prov_vq_idx_set(zarnik_prov_vq *, uint16_t) const override {}

	zarnik_prov_vq *ctrl_vq_get(const zarnik_device *) const override { return nullptr; }

	zarnik_prov_vq *admin_prov_vq_get(const zarnik_device *) const override { return nullptr; }
};

const library_device_parts parts;

} // namespace

const device_parts &device_parts_get()
{
	return parts;
}

} // namespace zarnik::prov
