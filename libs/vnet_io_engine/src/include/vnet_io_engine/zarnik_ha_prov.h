/*
 * The HA provider: the operation table through which the core and the queue
 * lifecycle hand descriptors and queue objects to the HA state daemon, its
 * choice for the I/O provider in use, and one forwarder per slot.
 *
 * The HA layer above offers its client from its load-time constructor
 * (zarnik_ha_prov_ops_offer); zarnik_ha_prov_load installs it for the
 * accelerator provider without the transmit scheduler and installs nothing
 * otherwise. A forwarder calls the installed table's slot with its own
 * arguments, or returns 0 (int slots) or does nothing when no table is
 * installed or the slot is empty: without an HA provider the controller keeps
 * no HA state.
 *
 * The table pointers are written while the controller starts, before any
 * device exists; the forwarders read them on any thread.
 */
#ifndef VNET_IO_ENGINE_ZARNIK_HA_PROV_H
#define VNET_IO_ENGINE_ZARNIK_HA_PROV_H

#include <zarnik/zarnik_config.h>
#include <zarnik/zarnik_export.h>
#include <zarnik/zarnik_types.h>

#include "zarnik_providers.h"

ZARNIK_BEGIN_DECLS

/* The HA provider's twelve operations, in slot order. */
struct zarnik_ha_prov_ops {
	int (*init)(struct zarnik_emu_ha_ctx *ha_ctx);
	void (*uninit)(struct zarnik_emu_ha_ctx *ha_ctx);
	int (*mgr_info_save)(struct zarnik_context *ctx, struct plix_context *sctx);
	void (*mgr_info_del)(struct zarnik_emu_ha_ctx *ha_ctx);
	int (*dev_provider_info_save)(struct zarnik_context *ctx);
	void (*dev_provider_info_del)(struct zarnik_emu_ha_ctx *ha_ctx);
	int (*vq_info_save)(struct zarnik_device *dev);
	void (*vq_info_del)(struct zarnik_device *dev);
	int (*info_retrieve)(struct zarnik_emu_ha_ctx *ha_ctx);
	void (*info_cleanup)(struct zarnik_emu_ha_ctx *ha_ctx);
	void (*legacy_info_cleanup)(struct zarnik_device *dev);
	void (*global_res_cleanup)(struct zarnik_device *dev);
};

/* Offers the HA client for zarnik_ha_prov_load to install; null withdraws
 * it. */
void zarnik_ha_prov_ops_offer(const struct zarnik_ha_prov_ops *ops);

/* Chooses the HA provider for the I/O provider `prov` and the start
 * attributes; always 0. The oqa provider ("OQA does not support HA") and
 * the xka provider with "tx_sched" ("tx_sched does not support HA") install
 * nothing; the xka provider otherwise installs the offered client ("HA
 * provider is loaded for XKA"; without one, "HA provider is not available
 * for XKA" and nothing). */
ZARNIK_EXPORT int zarnik_ha_prov_load(enum zarnik_provider prov, const struct zarnik_init_attr *attr);
/* The I/O provider of the last zarnik_ha_prov_load (an enum zarnik_provider
 * value), -1 before any. */
ZARNIK_EXPORT int zarnik_ha_prov_io_provider(void);
/* Installs `ops` (null: none) as the HA provider. */
ZARNIK_EXPORT void zarnik_ha_prov_ops_register(const struct zarnik_ha_prov_ops *ops);

/* Forwarders: 0 or nothing without an installed slot. */
ZARNIK_EXPORT int zarnik_prov_emu_ha_init(struct zarnik_emu_ha_ctx *ha_ctx);
ZARNIK_EXPORT void zarnik_prov_emu_ha_uninit(struct zarnik_emu_ha_ctx *ha_ctx);
ZARNIK_EXPORT int zarnik_prov_emu_ha_mgr_info_save(struct zarnik_context *ctx, struct plix_context *sctx);
ZARNIK_EXPORT void zarnik_prov_emu_ha_mgr_info_del(struct zarnik_emu_ha_ctx *ha_ctx);
ZARNIK_EXPORT int zarnik_prov_emu_ha_dev_provider_info_save(struct zarnik_context *ctx);
ZARNIK_EXPORT void zarnik_prov_emu_ha_dev_provider_info_del(struct zarnik_emu_ha_ctx *ha_ctx);
ZARNIK_EXPORT int zarnik_prov_emu_ha_vq_info_save(struct zarnik_device *dev);
ZARNIK_EXPORT void zarnik_prov_emu_ha_vq_info_del(struct zarnik_device *dev);
ZARNIK_EXPORT int zarnik_prov_emu_ha_info_retrieve(struct zarnik_emu_ha_ctx *ha_ctx);
ZARNIK_EXPORT void zarnik_prov_emu_ha_info_cleanup(struct zarnik_emu_ha_ctx *ha_ctx);
ZARNIK_EXPORT void zarnik_prov_emu_ha_legacy_info_cleanup(struct zarnik_device *dev);
ZARNIK_EXPORT void zarnik_prov_emu_ha_global_res_cleanup(struct zarnik_device *dev);

ZARNIK_END_DECLS

#endif
