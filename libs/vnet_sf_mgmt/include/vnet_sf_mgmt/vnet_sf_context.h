/*
 * One SF and the steps of its life: create its port and activate it (or find
 * the SF a previous run left, through the recovery registry), bind its
 * auxiliary device to the core driver, open its verbs side (RDMA device,
 * protection domain, transport domain, TIS), close the verbs side again, and
 * remove it (unbind, deactivate, delete the port and its registry entry,
 * unless another process still uses it). Also the request with which the SF
 * layer is asked for an SF, the creation states and the shutdown flag.
 */
#ifndef VNET_SF_MGMT_VNET_SF_CONTEXT_H
#define VNET_SF_MGMT_VNET_SF_CONTEXT_H

#include <stdbool.h>
#include <stdint.h>
#include <sys/queue.h>
#include <uthash.h>

#include <zarnik/zarnik_export.h>

#include "vnet_port_ctx.h"
#include "vnet_sf_prov.h"

ZARNIK_BEGIN_DECLS

struct ibv_context;
struct ibv_pd;
struct qor5dv_devx_obj;

#define VNET_SF_SYS_NAME_LEN 64
#define VNET_SF_SYS_PATH_LEN 512
#define VNET_SF_RDMA_DEV_NAME_LEN 16
#define VNET_SF_REP_NDEV_NAME_LEN 16
/* Every SF RDMA device's name begins so. */
#define VNET_SF_RDMA_DEV_PREFIX "qor5_"

enum sf_creation_state {
	SF_CTX_STATE_NONE = 0,
	SF_CTX_STATE_ACTIVATED = 1, /* port added and active */
	SF_CTX_STATE_BINDED = 2,    /* bound to the core driver */
	SF_CTX_STATE_INITIATED = 3, /* verbs side open */
	SF_CTX_STATE_CREATE_FAILED = 4,
	SF_CTX_STATE_CREATE_SUCCEED = 5,
	SF_CTX_STATE_POOL_SUCCEED = 6,
};

enum sf_create_prio {
	SF_PRIO_LOW = 0,
	SF_PRIO_HIGH = 1,
};

struct vnet_sf_context {
	struct ibv_context *dev;          /* null while the verbs side is closed */
	struct ibv_pd *pd;
	uint16_t vhca_id;
	struct qor5dv_devx_obj *td;
	uint32_t td_num;
	struct qor5dv_devx_obj *tis;
	uint32_t tis_num;
	struct vnet_sf_prov_port *port;   /* owned; null once deleted */
	struct vnet_port_ctx *port_ctx;
	uint32_t pf_num;
	uint32_t sf_num;
	const char *pci_addr_str;         /* the port context's string */
	char sf_sys_name[VNET_SF_SYS_NAME_LEN];   /* as qor5_core.sf.3 */
	char sf_sys_path[VNET_SF_SYS_PATH_LEN];   /* beginning "/sys" */
	char rdma_dev_name[VNET_SF_RDMA_DEV_NAME_LEN];
	char rep_ndev_name[VNET_SF_REP_NDEV_NAME_LEN];
	int sf_creation_status;           /* the requester's */
	int sf_auxdev_id;
	uint16_t oe_vhca_id;
	bool oe_vhca_id_valid;
	TAILQ_ENTRY(vnet_sf_context) entry;
	UT_hash_handle hh;                /* the pool's, keyed by sf_num */
};

struct vnet_sf_attr {
	const char *pci_addr_str;
	uint32_t pf_num;
	uint32_t sf_num;
};

struct sf_req;
typedef void (*sf_create_cmpl_cb_t)(struct sf_req *req, void *req_handle, struct vnet_sf_context *sf_ctx,
				    enum sf_creation_state state);
typedef void (*sf_destroy_cmpl_cb_t)(struct sf_req *req, void *req_handle);

struct sf_req {
	void *req_handle;
	enum sf_create_prio prio;
	bool is_vf;
	struct vnet_sf_attr sf_attr;
	struct vnet_port_ctx *port_ctx;
	sf_create_cmpl_cb_t sf_create_cmpl_cb;
	sf_destroy_cmpl_cb_t sf_destroy_cmpl_cb;
};

/* 0 (a new active port), -17 (restored from the registry, already bound), or
 * a negative error. */
ZARNIK_EXPORT int vnet_sf_dev_create(struct vnet_sf_context *sf_ctx);
/* Binds the SF to the core driver and marks its registry entry ready. */
ZARNIK_EXPORT int vnet_sf_dev_bind(struct vnet_sf_context *sf_ctx);
/* Applies the SF's driver parameters, retrying while the device is not ready. */
ZARNIK_EXPORT int vnet_sf_config_apply(const char *sf_auxdev_name);
/* Opens the verbs side: 0, a negative error, or +1 when the SF's RDMA device
 * did not show up in time. */
ZARNIK_EXPORT int vnet_sf_ctx_init(struct vnet_sf_context *sf_ctx, const struct vnet_sf_attr *sf_attr);
/* Closes the verbs side (TIS, TD, PD, device; each when present); the
 * device-close result or 0. */
ZARNIK_EXPORT int vnet_sf_ctx_destroy(struct vnet_sf_context *sf_ctx);
/* Removes the SF from the adapter and the registry: 0, -16 (another process
 * uses it: only this process's reference is dropped, the port record stays)
 * or a registry error (the port record stays). On 0 the port record is gone,
 * also when no provider handle could be opened to delete the port. */
ZARNIK_EXPORT int vnet_sf_dev_destroy(struct vnet_sf_context *sf_ctx);
/* vnet_sf_ctx_destroy, vnet_sf_dev_destroy, the id out of the port's
 * auxiliary-device set, free (with the port record, whatever the removal
 * gave). */
ZARNIK_EXPORT void vnet_sf_destroy(struct vnet_sf_context *sf_ctx);
ZARNIK_EXPORT int vnet_sf_bind(const char *sf_sys_name);
ZARNIK_EXPORT void vnet_sf_unbind(const char *sf_sys_name);

/* Port helpers. */
ZARNIK_EXPORT struct vnet_sf_prov_port *vnet_sf_port_add_retry(struct vnet_sf_prov *sf_prov, uint32_t pfnum,
								uint32_t sfnum);
ZARNIK_EXPORT struct vnet_sf_prov_port *vnet_sf_active_port_add(const char *pci_addr_str, uint32_t pf_num,
								 uint32_t sf_num);
ZARNIK_EXPORT struct vnet_sf_prov_port *vnet_sf_active_port_get(const char *pci_addr_str, uint32_t pf_num,
								 uint32_t sf_num);
ZARNIK_EXPORT void vnet_sf_active_port_del(const char *pci_addr_str, struct vnet_sf_prov_port *port);

/* Registry. Attaches the context to its READY entry: 0 (the reference is
 * kept), -2 (no entry, or a stale one, which is removed: the device is gone
 * or backs another SF number), -22 (the SF cannot be recorded), or another
 * error with the entry left as it was: the registry's, or the failure to
 * open or read the device's "sfnum" file. */
ZARNIK_EXPORT int vnet_sf_recovery_load(struct vnet_sf_context *sf_ctx);
ZARNIK_EXPORT int vnet_sf_recovery_release(struct vnet_sf_context *sf_ctx);
ZARNIK_EXPORT bool vnet_sf_recovery_is_enabled(const struct vnet_port_ctx *port_ctx);

/* Shutdown flag: 0 until vnet_sf_prepare_shutdown, then 1 for good. */
ZARNIK_EXPORT void vnet_sf_prepare_shutdown(void);
ZARNIK_EXPORT bool vnet_sf_is_shutdown(void);

/* Getters: 0 for a null context; -22 without a context, output or port. */
ZARNIK_EXPORT uint32_t vnet_sf_get_td_num(const struct vnet_sf_context *sf_ctx);
ZARNIK_EXPORT uint32_t vnet_sf_get_tis_num(const struct vnet_sf_context *sf_ctx);
ZARNIK_EXPORT int vnet_sf_get_mac_address(const struct vnet_sf_context *sf_ctx, uint8_t *mac_addr);

/* An element of the port's auxiliary-device set (the ids of the SFs this
 * process knows on the port), guarded by the port's auxdev_ht_lock. */
struct zarnik_sf_auxdev {
	int sf_auxdev_id;
	UT_hash_handle hh;
};

/* Adds the id (0, or the negated errno of a failed allocation); removes it
 * (nothing when absent); whether it is in the set. */
ZARNIK_EXPORT int vnet_sf_auxdev_hash_add(struct vnet_port_ctx *port_ctx, int sf_auxdev_id);
ZARNIK_EXPORT void vnet_sf_auxdev_hash_del(struct vnet_port_ctx *port_ctx, int sf_auxdev_id);
ZARNIK_EXPORT bool vnet_sf_auxdev_hash_has(struct vnet_port_ctx *port_ctx, int sf_auxdev_id);

ZARNIK_END_DECLS

#endif
