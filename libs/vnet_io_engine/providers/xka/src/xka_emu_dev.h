// The provider's record of one emulated device (xka_emu_dev.cc).
#pragma once

#include "xka_internal.h"
#include "xka_msix.h"

struct zarnik_xka_emu_dev_ctx {
	zarnik_xka_ctx *xka_ctx = nullptr;
	zembra_uar *zembra_ext_uar = nullptr;
	uint64_t dev_ctx_daddr = 0;
	uint64_t used_idx_cache_daddr = 0;
	zembra_mkey *dmem_key = nullptr;
	uint16_t msix_config_vector = ZARNIK_PROV_NO_MSIX_VECTOR;
	zarnik_xka_msix_table msix_table; // `max_num_msix` vectors
};

// Writes them into the device context in one copy.
int zarnik_xka_dev_features_write(zarnik_xka_emu_dev_ctx *ctx, uint64_t offered, uint64_t negotiated);
int zarnik_xka_dev_mtu_update(zarnik_xka_emu_dev_ctx *ctx, uint16_t mtu);

extern "C" {
// The nine feature bytes: each 1 only when offered and negotiated.
ZARNIK_EXPORT zarnik_xka_vq_features zarnik_xka_vq_features_of(uint64_t offered, uint64_t negotiated);
int zarnik_xka_emu_dev_init(const zarnik_prov_emu_dev_init_attr *attr, void **out);
void zarnik_xka_emu_dev_uninit(void *emu_dev_ctx);
// The nine feature bytes of the device's offered and negotiated features.
int zarnik_xka_device_features_update(zarnik_device *dev);
int zarnik_xka_pkt_cnt_config(zarnik_device *dev, bool enable);
int zarnik_xka_ctrl_offloads_config(zarnik_device *dev, zarnik_prov_ctrl_offloads *offloads);
int zarnik_xka_dev_config_msix_init(const zarnik_prov_emu_dev_init_attr *attr, void *emu_dev_ctx);
void zarnik_xka_dev_config_msix_uninit(void *emu_dev_ctx);
int zarnik_xka_device_msix_send(void *emu_dev_ctx);
// The emulation manager's protection domain and verbs context of the
// device's controller, and the device's emulation crossing key.
ibv_pd *zarnik_xka_ibv_pd_get(const zarnik_device *dev);
ibv_context *zarnik_xka_ibv_ctx_get(const zarnik_device *dev);
plix_cross_mkey *zarnik_xka_cross_mkey_get(const zarnik_device *dev);
// The device context's address (for inspection).
ZARNIK_EXPORT uint64_t zarnik_xka_emu_dev_ctx_daddr(void *emu_dev_ctx);
// The dirty-map keys of a VF (xka_dirtymap.cc): 0, or -22 with no key left.
int zarnik_xka_dirtymap_mkey_create(zarnik_device *dev, zarnik_migration_log *log);
void zarnik_xka_dirtymap_mkey_destroy(zarnik_device *dev);
}
