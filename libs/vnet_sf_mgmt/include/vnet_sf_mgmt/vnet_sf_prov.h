/*
 * SF providers: the table of operations through which the SF layer creates,
 * activates, inspects and deletes SF ports, sets driver parameters and binds
 * SFs to the adapter's core driver; one dispatch function per slot with its
 * default; and the one working provider, "qordevm", which forwards to the
 * port-function netlink client and binds through the auxiliary-bus driver
 * files.
 */
#ifndef VNET_SF_MGMT_VNET_SF_PROV_H
#define VNET_SF_MGMT_VNET_SF_PROV_H

#include <stdint.h>

#include <libqordevm/qordevm.h>
#include <zarnik/zarnik_config.h>
#include <zarnik/zarnik_export.h>

ZARNIK_BEGIN_DECLS

/* The provider's types have the client's layouts. */
#define vnet_sf_prov qordevm
#define vnet_sf_prov_port qordevm_port
#define vnet_sf_prov_port_fn_ext_cap qordevm_port_fn_ext_cap
#define vnet_sf_prov_param qordevm_param
#define vnet_sf_prov_port_list qordevm_port_list
#define vnet_sf_prov_port_list_head qordevm_port_list_head

/* Auxiliary-bus driver files of the adapter's kernel driver. */
#define VNET_SF_CFG_DRV_UNBIND "/sys/bus/auxiliary/drivers/qor5_core.sf_cfg/unbind"
#define VNET_SF_CORE_DRV_BIND "/sys/bus/auxiliary/drivers/qor5_core.sf/bind"
#define VNET_SF_CORE_DRV_UNBIND "/sys/bus/auxiliary/drivers/qor5_core.sf/unbind"
#define VNET_SF_AUXDEV_DRIVER_LINK "/sys/bus/auxiliary/devices/%s/driver"
#define VNET_SF_CORE_DRV_NAME "qor5_core.sf"

/* A provider's operations; any slot may be null. */
struct vnet_sf_prov_ops {
	const char *info;
	struct vnet_sf_prov *(*open)(const char *bus, const char *dev);
	void (*close)(struct vnet_sf_prov *prov);
	struct vnet_sf_prov_port *(*port_add)(struct vnet_sf_prov *prov, uint32_t pfnum, uint32_t sfnum);
	void (*port_del)(struct vnet_sf_prov *prov, struct vnet_sf_prov_port *port);
	int (*port_fn_macaddr_set)(struct vnet_sf_prov *prov, struct vnet_sf_prov_port *port, const uint8_t *mac);
	int (*port_fn_state_set)(struct vnet_sf_prov *prov, struct vnet_sf_prov_port *port, uint8_t state);
	int (*port_fn_state_get)(struct vnet_sf_prov *prov, struct vnet_sf_prov_port *port, uint8_t *state,
				 uint8_t *opstate);
	int (*port_netdev_get)(struct vnet_sf_prov *prov, struct vnet_sf_prov_port *port, char *name);
	int (*port_fn_opstate_wait_attached)(struct vnet_sf_prov *prov, struct vnet_sf_prov_port *port);
	int (*port_fn_opstate_wait_detached)(struct vnet_sf_prov *prov, struct vnet_sf_prov_port *port);
	int (*port_fn_cap_set)(struct vnet_sf_prov *prov, struct vnet_sf_prov_port *port,
			       const struct vnet_sf_prov_port_fn_ext_cap *cap);
	int (*dev_driver_param_get)(struct vnet_sf_prov *prov, const char *name, struct vnet_sf_prov_param *param);
	int (*dev_driver_param_set)(struct vnet_sf_prov *prov, const char *name,
				    const struct vnet_sf_prov_param *param);
	int (*apply_config)(struct vnet_sf_prov *prov, const char *sf_auxdev_name);
	int (*port_list_dump)(struct vnet_sf_prov *prov, struct vnet_sf_prov_port_list_head *head);
	void (*port_list_item_del)(struct vnet_sf_prov *prov, struct vnet_sf_prov_port_list_head *head,
				   struct vnet_sf_prov_port_list *item);
	int (*bind)(const char *sf_sys_name);
	void (*unbind)(const char *sf_sys_name);
};

/* -22 for null; otherwise the table becomes the provider (the last one wins). */
ZARNIK_EXPORT int vnet_sf_prov_ops_register(const struct vnet_sf_prov_ops *ops);
ZARNIK_EXPORT void vnet_sf_prov_ops_unregister(void);
/* VNET_SF_PROV_QORDEVM registers "qordevm"; VNET_SF_PROV_DEVLINK is refused
 * with -22; any other value registers nothing and gives 0. */
ZARNIK_EXPORT int vnet_sf_prov_load(enum vnet_sf_provider prov);

/* Dispatch: the registered slot, or its default (null, nothing or -95). */
ZARNIK_EXPORT struct vnet_sf_prov *vnet_sf_prov_open(const char *bus, const char *dev);
ZARNIK_EXPORT void vnet_sf_prov_close(struct vnet_sf_prov *prov);
ZARNIK_EXPORT struct vnet_sf_prov_port *vnet_sf_prov_port_add(struct vnet_sf_prov *prov, uint32_t pfnum,
							      uint32_t sfnum);
ZARNIK_EXPORT void vnet_sf_prov_port_del(struct vnet_sf_prov *prov, struct vnet_sf_prov_port *port);
ZARNIK_EXPORT int vnet_sf_prov_port_fn_macaddr_set(struct vnet_sf_prov *prov, struct vnet_sf_prov_port *port,
						   const uint8_t *mac);
ZARNIK_EXPORT int vnet_sf_prov_port_fn_state_set(struct vnet_sf_prov *prov, struct vnet_sf_prov_port *port,
						 uint8_t state);
ZARNIK_EXPORT int vnet_sf_prov_port_fn_state_get(struct vnet_sf_prov *prov, struct vnet_sf_prov_port *port,
						 uint8_t *state, uint8_t *opstate);
ZARNIK_EXPORT int vnet_sf_prov_port_netdev_get(struct vnet_sf_prov *prov, struct vnet_sf_prov_port *port,
					       char *name);
ZARNIK_EXPORT int vnet_sf_prov_port_fn_opstate_wait_attached(struct vnet_sf_prov *prov,
							     struct vnet_sf_prov_port *port);
ZARNIK_EXPORT int vnet_sf_prov_port_fn_opstate_wait_detached(struct vnet_sf_prov *prov,
							     struct vnet_sf_prov_port *port);
ZARNIK_EXPORT int vnet_sf_prov_port_fn_cap_set(struct vnet_sf_prov *prov, struct vnet_sf_prov_port *port,
					       const struct vnet_sf_prov_port_fn_ext_cap *cap);
ZARNIK_EXPORT int vnet_sf_prov_dev_driver_param_get(struct vnet_sf_prov *prov, const char *name,
						    struct vnet_sf_prov_param *param);
ZARNIK_EXPORT int vnet_sf_prov_dev_driver_param_set(struct vnet_sf_prov *prov, const char *name,
						    const struct vnet_sf_prov_param *param);
ZARNIK_EXPORT int vnet_sf_prov_apply_config(struct vnet_sf_prov *prov, const char *sf_auxdev_name);
ZARNIK_EXPORT int vnet_sf_prov_port_list_dump(struct vnet_sf_prov *prov, struct vnet_sf_prov_port_list_head *head);
ZARNIK_EXPORT void vnet_sf_prov_port_list_item_del(struct vnet_sf_prov *prov,
						   struct vnet_sf_prov_port_list_head *head,
						   struct vnet_sf_prov_port_list *item);
ZARNIK_EXPORT int vnet_sf_prov_bind(const char *sf_sys_name);
ZARNIK_EXPORT void vnet_sf_prov_unbind(const char *sf_sys_name);
/* The representor ifindex the last port reply stored in `port`. */
ZARNIK_EXPORT uint32_t vnet_sf_prov_port_netdev_ifindex_get(const struct vnet_sf_prov_port *port);

/* The "qordevm" provider. */
ZARNIK_EXPORT extern const struct vnet_sf_prov_ops zarnik_sf_qordevm_ops;
ZARNIK_EXPORT int vnet_sf_qordevm_load(void);
/* Driver parameters of a new SF, on a handle opened on bus "auxiliary" with
 * its device name: 0, or -19 while the device is not ready. */
ZARNIK_EXPORT int zarnik_sf_qordevm_apply_config(struct vnet_sf_prov *prov, const char *sf_auxdev_name);
/* Detaches the SF from the configuration driver and binds it to the core
 * driver (nothing when it is bound already). 0 or a negative code. */
ZARNIK_EXPORT int zarnik_sf_qordevm_bind(const char *sf_sys_name);
/* Unbinds the SF from the core driver; nothing is reported. */
ZARNIK_EXPORT void zarnik_sf_qordevm_unbind(const char *sf_sys_name);

ZARNIK_END_DECLS

#endif
