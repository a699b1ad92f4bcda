/*
 * The live-migration provider framework: the operation table of a
 * live-migration provider, the providers the live-migration layer offers at
 * load time, the one registered (active) table, and one forwarder per slot
 * through which the core, the queue lifecycle and the provider plug-ins
 * reach it.
 *
 * The live-migration layer above offers its providers from its load-time
 * constructor (zarnik_lm_prov_ops_offer); zarnik_lm_prov_load registers the
 * one the configuration chooses. A forwarder calls the registered table's
 * slot with its own arguments, or answers the default given beside it when
 * no table is registered or the slot is empty, so that the controller runs
 * without live migration: devices are always active and no admin process
 * function is installed.
 *
 * The table pointers are written while the controller starts and ends,
 * before and after any device exists; the forwarders read them on any
 * thread.
 */
#ifndef VNET_IO_ENGINE_ZARNIK_LM_PROV_H
#define VNET_IO_ENGINE_ZARNIK_LM_PROV_H

#include <stdbool.h>
#include <stddef.h>
#include <stdint.h>

#include <zarnik/zarnik_config.h>
#include <zarnik/zarnik_export.h>
#include <zarnik/zarnik_types.h>

ZARNIK_BEGIN_DECLS

struct plix_vq_admin_create_attr;

/* What the controller passes to a provider's init: spec_ver 0 makes the
 * provider use its own admin command-set version. */
struct zarnik_lm_prov_init_attr {
	uint16_t spec_ver;
};

struct zarnik_lm_prov_ops_info {
	const char *name;
	uint16_t spec_ver;
};

/* A live-migration provider's operations, in slot order. */
struct zarnik_lm_prov_ops {
	struct zarnik_lm_prov_ops_info info;
	int (*init)(struct zarnik_context *ctx, const struct zarnik_lm_prov_init_attr *attr);
	void (*uninit)(struct zarnik_context *ctx);
	int (*lm_emu_dev_init)(struct zarnik_device *dev, bool recovering);
	void (*lm_emu_dev_uninit)(struct zarnik_device *dev);
	int (*state_recover)(struct zarnik_device *dev);
	bool (*is_dev_active)(struct zarnik_device *dev);
	int (*admin_init)(struct zarnik_device *dev, bool has_admin_vq);
	void (*admin_uninit)(struct zarnik_device *dev, bool has_admin_vq);
	size_t (*admin_cmd_hdr_len_get)(void);
	int (*admin_process_fn_init)(struct plix_vq_admin_create_attr *attr);
	void (*admin_process_fn_uninit)(struct plix_vq_admin_create_attr *attr);
	enum zarnik_lm_provider (*prov_type_get)(void);
};

/* Offers a provider for zarnik_lm_prov_load to choose by its type: 0, or
 * -22 for a null table or one without prov_type_get or of no known type.
 * A later offer of the same type replaces the earlier one. */
int zarnik_lm_prov_ops_offer(const struct zarnik_lm_prov_ops *ops);

/* Registers the offered provider of `provider` (ZARNIK_LM_PROV_KERNEL,
 * ZARNIK_LM_PROV_VDPA): 0 with "LM provider is kernel|vdpa", or the
 * registration's error with "Failed to load lm kernel|vdpa prov, err(%d)".
 * Any other value: "No valid LM provider is found" and -22. */
ZARNIK_EXPORT int zarnik_lm_prov_load(enum zarnik_lm_provider provider);
/* -22 for a null table; otherwise it becomes the registered table (the last
 * registration wins). */
ZARNIK_EXPORT int zarnik_lm_prov_ops_register(const struct zarnik_lm_prov_ops *ops);
/* Both leave no table registered. */
ZARNIK_EXPORT void zarnik_lm_prov_ops_unregister(void);
ZARNIK_EXPORT void zarnik_lm_prov_unload(void);

/* Forwarders; the default follows each. */
ZARNIK_EXPORT int zarnik_lm_prov_init(struct zarnik_context *ctx,
				      const struct zarnik_lm_prov_init_attr *attr); /* -22 */
ZARNIK_EXPORT void zarnik_lm_prov_uninit(struct zarnik_context *ctx);
/* First sets the device's freeze mode to ZARNIK_LM_DEV_CTX_MODE_INVAILD and
 * clears restore_running, also without a table. */
ZARNIK_EXPORT int zarnik_lm_prov_emu_dev_init(struct zarnik_device *dev, bool recovering); /* 0 */
ZARNIK_EXPORT void zarnik_lm_prov_emu_dev_uninit(struct zarnik_device *dev);
ZARNIK_EXPORT int zarnik_lm_prov_state_recover(struct zarnik_device *dev); /* -22 */
ZARNIK_EXPORT bool zarnik_lm_prov_is_dev_active(struct zarnik_device *dev); /* true */
ZARNIK_EXPORT int zarnik_lm_prov_admin_init(struct zarnik_device *dev, bool has_admin_vq); /* 0 */
ZARNIK_EXPORT void zarnik_lm_prov_admin_uninit(struct zarnik_device *dev, bool has_admin_vq);
ZARNIK_EXPORT size_t zarnik_lm_prov_admin_cmd_hdr_len_get(void); /* 0 */
ZARNIK_EXPORT int zarnik_lm_prov_process_fn_init(struct plix_vq_admin_create_attr *attr); /* 0 */
ZARNIK_EXPORT void zarnik_lm_prov_process_fn_uninit(struct plix_vq_admin_create_attr *attr);
ZARNIK_EXPORT enum zarnik_lm_provider zarnik_lm_prov_type_get(void); /* ZARNIK_LM_PROV_UNKNOWN */

ZARNIK_END_DECLS

#endif
