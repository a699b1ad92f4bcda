/* One uplink port of the adapter: its RDMA device and the SFs created on it. */
#ifndef VNET_SF_MGMT_VNET_PORT_CTX_H
#define VNET_SF_MGMT_VNET_PORT_CTX_H

#include <pthread.h>
#include <stdbool.h>
#include <stdint.h>

#include <zarnik/zarnik_export.h>

#include "vnet_ida.h"

#ifdef __cplusplus
extern "C" {
#endif

struct ibv_device;
struct ibv_context;
struct qordevm;
struct zarnik_epoll_data;
struct sf_pipeline_ctx;
struct vnet_sf_context;
struct zarnik_sf_wq_fifo;
struct zarnik_sf_auxdev;
struct vnet_uevent_ctx;
struct vnet_sf_shm_ctx;
struct vnet_sf_pool_sched;

struct vnet_port_info {
	uint16_t mtu;   /* 0 when unknown */
	uint32_t speed; /* Mb/s, 0 when unknown */
};

#define VNET_PCI_ADDR_STR_LEN 13 /* "0000:03:00.0" and the NUL */

/* SF numbers by the device type they serve (enum vnet_sf_num_base). */
#define VNET_SF_BASE_NUM 1000
#define VNET_SF_STATIC_PF_BASE_NUM 1000
#define VNET_SF_HOTPLUG_PF_BASE_NUM 2000
#define VNET_SF_VF_BASE_NUM 3000
#define VNET_SF_CTRL_PF_BASE_NUM 6000 /* 6000-6999: reserved, never allocated here */
#define VNET_SF_MAX_NUM 6999

/* One allocator per device type (enum vnet_dev_type); entry 0 is unused. */
#define VNET_PORT_IDA_NUM 4

enum vnet_sf_pool_status {
	VNET_SF_POOL_SUCCEED = 0,
	VNET_SF_POOL_FAILED = 1,
};

/* One uplink port: created by vnet_sf_ib_port_create, destroyed by
 * vnet_sf_ib_port_destroy. Members marked "creator" are set by whoever
 * creates the port; the pool, pipeline and auxiliary-device members are
 * filled and emptied by the SF pipeline and pool. Members keep this order. */
struct vnet_port_ctx {
	struct ibv_device *dev;
	struct ibv_context *ib_ctx;                /* creator */
	char pci_addr_str[VNET_PCI_ADDR_STR_LEN];
	uint8_t pci_function;                      /* the last digit of the address */
	struct vnet_port_info port_info;
	uint16_t max_sf;                           /* creator */
	uint8_t idx;                               /* creator */
	struct qordevm *sf_prov;                   /* opened on bus "pci" with the address */
	struct zarnik_epoll_data *epoll_data;      /* creator */
	uint8_t supported_dev_type_mask;           /* creator: bit (1 << type) */
	struct vnet_ida ida[VNET_PORT_IDA_NUM];
	struct sf_pipeline_ctx *sfp_ctx;
	struct vnet_sf_context *sf_hash_tb;        /* the SF pool, by SF number */
	pthread_mutex_t ht_lock;
	struct zarnik_sf_wq_fifo *sf_pool_destroy_wq_params;
	uint16_t sf_pool_sz;
	enum vnet_sf_pool_status sf_pool_status;
	uint32_t sf_pool_num_left_to_create;       /* atomic (__atomic builtins) */
	struct zarnik_sf_auxdev *sf_auxdev_hash_tb;
	pthread_mutex_t auxdev_ht_lock;
	bool is_static_pf_port;                    /* creator */
	struct vnet_uevent_ctx *uevent_ctx;        /* creator */
	struct vnet_sf_shm_ctx *sf_shm_ctx;        /* creator; null without a registry */
	struct vnet_sf_pool_sched *sf_pool_sched;  /* the pool's numbers still being created */
};

/* Creates the context of the uplink RDMA device `dev`. 0 and the context,
 * or a negative code (the out pointer is then not to be used). */
ZARNIK_EXPORT int vnet_sf_ib_port_create(struct vnet_port_ctx **port_ctx_out, struct ibv_device *dev);
/* Closes the provider, destroys the locks and allocators, frees the context. */
ZARNIK_EXPORT void vnet_sf_ib_port_destroy(struct vnet_port_ctx *port_ctx);
/* With `sf_num` 0 the lowest free SF number of device type `type`, else
 * reserves `sf_num`: the number, -28 (range full, outside the range or no
 * such type) or -11 (in use). */
ZARNIK_EXPORT int vnet_sf_id_get(struct vnet_port_ctx *port_ctx, int type, uint16_t sf_num);
/* Gives the number back: 0, or -22 outside the type's range. */
ZARNIK_EXPORT int vnet_sf_id_put(struct vnet_port_ctx *port_ctx, int type, uint16_t sf_num);
/* Whether `sf_num` (as u16) lies in a range the mask of one of the first
 * `num_ports` ports enables (null ports skipped). */
ZARNIK_EXPORT bool vnet_is_sf_num_in_ida(struct vnet_port_ctx **port_ctxs, int num_ports, uint32_t sf_num);

struct zarnik_context;

/* The context's uplink port (port 0, port 1, bonded, in this order; empty
 * slots skipped) whose RDMA device is named `ib_dev_name`, or null. */
ZARNIK_EXPORT struct vnet_port_ctx *zarnik_ibdev_to_ibport(struct zarnik_context *ctx,
							   const char *ib_dev_name);

#ifdef __cplusplus
}
#endif

#endif
