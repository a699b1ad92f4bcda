// What the dispatchers that build the provider's attribute records (queue,
// control queue tunnel and admin queue creation, configuration-interrupt
// set-up, queue modify: prov_attr.cc) read of the device's records.
#pragma once

#include "vnet_io_engine/zarnik_prov.h"

struct plix_context;
struct plix_device;
struct plix_virtio_net_device_attr;

namespace zarnik::prov {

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

} // namespace zarnik::prov
