// The dispatchers that build the provider's attribute records: queue, control
// queue tunnel and admin queue creation, configuration-interrupt set-up, and
// queue modify.
#pragma once

#include "vnet_io_engine/zarnik_prov.h"

struct plix_context;
struct plix_device;
struct plix_virtio_net_device_attr;

namespace zarnik::prov {

// What the builders read and write in the records of a device that belong to
// the emulation library, the SF layer and the queue-record and queue layouts.
class device_parts {
public:
	virtual ~device_parts() = default;

	// Whether those records can be reached; the builders refuse to run without them.
	virtual bool available() const = 0;

	// The key value of a crossing memory key.
	virtual uint32_t cross_mkey_key(const plix_cross_mkey *mkey) const = 0;
	// The SF's verbs context, protection domain and VHCA id.
	virtual void sf_get(const vnet_sf_context *sf, ibv_context **ibv_ctx, ibv_pd **pd,
			    uint16_t *vhca_id) const = 0;
	// The id of an opened device's emulation object.
	virtual uint32_t emu_obj_id(const plix_device *dev) const = 0;
	// The emulation context's virtio-net capability max_tunnel_desc.
	virtual uint16_t max_tunnel_desc(const plix_context *sctx) const = 0;
	// MSI-X count and configuration vector of the device attributes.
	virtual void msix_get(const plix_virtio_net_device_attr *attr, uint16_t *num_msix,
			      uint16_t *config_vector) const = 0;

	// Record `idx` of a device's queue records.
	virtual zarnik_prov_vq_attr *vq_record(zarnik_prov_vq_attr *records, uint16_t idx) const = 0;
	// The record's own hardware indexes (not those of its queue attributes).
	virtual void vq_hw_idx_get(const zarnik_prov_vq_attr *rec, uint16_t *available,
				   uint16_t *used) const = 0;
	// The driver's configuration of the queue.
	virtual void vq_common_get(const zarnik_prov_vq_attr *rec, zarnik_vq_common_config *common) const = 0;
	// Sets the queue attributes' state to INIT.
	virtual void vq_state_init_set(zarnik_prov_vq_attr *rec) const = 0;
	// Whether the queue attributes carry a non-zero available or used index.
	virtual bool vattr_hw_idx_set(const zarnik_prov_vq_attr *rec) const = 0;

	// The framework's part of a provider queue.
	virtual void prov_vq_idx_set(zarnik_prov_vq *vq, uint16_t idx) const = 0;
	// The device's control queue and admin provider queue, as the provider left them.
	virtual zarnik_prov_vq *ctrl_vq_get(const zarnik_device *dev) const = 0;
	virtual zarnik_prov_vq *admin_prov_vq_get(const zarnik_device *dev) const = 0;
};

// The records as this library carries them.
const device_parts &device_parts_get();

zarnik_prov_vq *vq_create(const device_parts &parts, zarnik_device *dev, zarnik_prov_vq_init_attr *attr);
int ctrl_vq_tunnel_create(const device_parts &parts, zarnik_device *dev, int idx);
int admin_queue_create(const device_parts &parts, zarnik_device *dev, int idx);
int dev_config_msix_init(const device_parts &parts, zarnik_device *dev, vnet_sf_context *sf_ctx,
			 zarnik_plix *plix, zarnik_prov_emu_dev_context *emu_dev_ctx);
int vq_modify(const device_parts &parts, zarnik_prov_vq *vq, uint64_t mask, zarnik_prov_vq_attr *attr);

} // namespace zarnik::prov
