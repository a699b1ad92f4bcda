// The dispatchers that build the provider's attribute records: queue, control
// queue tunnel and admin queue creation, configuration-interrupt set-up, and
// queue modify.
#pragma once

#include "vnet_io_engine/zarnik_prov.h"

struct plix_context;
struct plix_device;
struct plix_virtio_net_device_attr;

namespace zarnik::prov {

// The records of a device that the builders reach but whose layouts belong to
// layers this library does not carry yet: the SF context, the provider queue
// and the admin queue.
class device_parts {
public:
	virtual ~device_parts() = default;

	// Null when all of them can be reached, else what cannot; the builders
	// refuse to run without them.
	virtual const char *missing() const = 0;

	// The SF's verbs context, protection domain and VHCA id.
	virtual void sf_get(const vnet_sf_context *sf, ibv_context **ibv_ctx, ibv_pd **pd,
			    uint16_t *vhca_id) const = 0;
	// The framework's part of a provider queue.
	virtual void prov_vq_idx_set(zarnik_prov_vq *vq, uint16_t idx) const = 0;
	// The device's admin provider queue, as the provider's create left it.
	virtual zarnik_prov_vq *admin_prov_vq_get(const zarnik_device *dev) const = 0;
};

// The parts as this library carries them.
const device_parts &device_parts_get();
// The SF's verbs context, protection domain and VHCA id as its context holds
// them; a null context reads null and 0.
void sf_parts_get(const vnet_sf_context *sf, ibv_context **ibv_ctx, ibv_pd **pd, uint16_t *vhca_id);

// Readers of the emulation library's records; a missing record reads 0.
// The key value of a crossing memory key.
uint32_t cross_mkey_key(const plix_cross_mkey *mkey);
// Whether the device is opened with its emulation object, and that object's id.
bool emu_obj_present(const plix_device *dev);
uint32_t emu_obj_id(const plix_device *dev);
// The emulation context's virtio-net capability max_tunnel_desc.
uint16_t max_tunnel_desc(const plix_context *sctx);
// MSI-X count and configuration vector of device attributes.
void msix_get(const plix_virtio_net_device_attr *attr, uint16_t *num_msix, uint16_t *config_vector);
// The driver's configuration of a queue, from its record.
zarnik_vq_common_config vq_common_get(const zarnik_prov_vq_attr &rec);

zarnik_prov_vq *vq_create(const device_parts &parts, zarnik_device *dev, zarnik_prov_vq_init_attr *attr);
int ctrl_vq_tunnel_create(const device_parts &parts, zarnik_device *dev, int idx);
int admin_queue_create(const device_parts &parts, zarnik_device *dev, int idx);
int dev_config_msix_init(const device_parts &parts, zarnik_device *dev, vnet_sf_context *sf_ctx,
			 zarnik_plix *plix, zarnik_prov_emu_dev_context *emu_dev_ctx);
int vq_modify(zarnik_prov_vq *vq, uint64_t mask, zarnik_prov_vq_attr *attr);

} // namespace zarnik::prov
