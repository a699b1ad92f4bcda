/*
 * The controller's core records: the process-wide context and one emulated
 * function. Each record is defined here once and grows member by member as
 * the subsystems that own its parts land; members keep their declared order.
 * Types only: the services over these records are declared by the components
 * that define them (zarnik/zarnik_device.h for those of every layer).
 */
#ifndef ZARNIK_TYPES_H
#define ZARNIK_TYPES_H

#include <pthread.h>
#include <stdbool.h>
#include <stdint.h>
#include <uthash.h>

#include "zarnik_export.h"
#include "zarnik_net_types.h"

ZARNIK_BEGIN_DECLS

struct zarnik_context;
struct zarnik_device;
struct vnet_port_ctx;
struct plix_pci;
struct plix_device;
struct plix_virtio_net_ctrl;
struct plix_virtio_net_device_attr;
struct plix_cross_mkey;
struct plix_context;
struct vnet_sf_context;
struct zarnik_prov_vq_attr;
struct zarnik_prov_vq;
struct ibv_comp_channel;
struct ibv_device;
struct ibv_context;
struct ibv_pd;
struct ibv_mr;
struct ibv_comp_channel;
struct plix_dma_q;
struct plix_dma_ibv_qp;
struct wq_workqueue;
struct vnet_flow_ctrl_ctx;
struct zarnik_ctrl_req_queue;

/* Kind of an emulated function. */
enum vnet_dev_type {
	VNET_DEV_TYPE_NONE = 0,
	VNET_DEV_TYPE_STATIC_PF = 1,
	VNET_DEV_TYPE_HOTPLUG_PF = 2,
	VNET_DEV_TYPE_VF = 3,
};

/* Device status bits, changed only under the device lock. */
enum zarnik_dev_status {
	ZARNIK_DEV_STARTED = 1,
	ZARNIK_DEV_OPENED = 2,
	ZARNIK_DEV_STOPPING = 4,
	ZARNIK_DEV_LOGGING_STARTED = 8,
	ZARNIK_DEV_CLOSING = 16,
	ZARNIK_DEV_STARTING = 32,
};

typedef void (*zarnik_epoll_callback)(void *ctx);

/* Registration of one watched descriptor; lives as long as the registration. */
struct zarnik_epoll_data {
	void *ctx;
	zarnik_epoll_callback cb;
};

#define ZARNIK_REF_OWNER_NAME_LEN 64

/* How many references one owner (the taking function) holds. */
struct zarnik_ref_owner {
	char name[ZARNIK_REF_OWNER_NAME_LEN];
	int count;
	UT_hash_handle hh;
};

/* A reference count that knows its holders, to name them when a wait times out. */
struct zarnik_ref {
	int32_t refcount;                 /* atomic: only __atomic builtins touch it */
	struct zarnik_ref_owner *owners;  /* guarded by lock, insertion order */
	pthread_mutex_t lock;
};

/* The provider's per-device handle. */
struct zarnik_prov_emu_dev_context {
	void *handler;
};

/* The provider's handle, returned by its initialisation. */
struct zarnik_prov_context {
	void *handler;
};

/* Power-off wait state of a hot-plugged PF. */
struct zarnik_hotplug_ctx {
	bool poweroff;
	pthread_cond_t cond;
	pthread_mutex_t lock;
};

enum zarnik_sriov_status {
	ZARNIK_SRIOV_INIT = 1,
	ZARNIK_SRIOV_DISABLING = 2,
};

/* SR-IOV part of a device: a PF's VF records, a VF's PF. */
struct zarnik_sriov {
	pthread_mutex_t lock;
	struct zarnik_ref ref;
	uint32_t status;                  /* enum zarnik_sriov_status bits */
	struct zarnik_device *vf_dev;     /* a PF's VF records */
	struct zarnik_device *parent_dev; /* a VF's PF */
	uint16_t num_vfs;                 /* a PF's VF records in vf_dev */
};

/* Queue records per device: every queue index a function can have. */
#define ZARNIK_MAX_VQ_ATTRS 257

/* The emulation-library objects of a device. */
struct zarnik_plix {
	struct plix_pci *pci;
	struct plix_device *dev;
	struct plix_virtio_net_ctrl *ctrl;
	struct plix_virtio_net_device_attr *dev_attr; /* the controller's current register values */
	struct zarnik_prov_vq_attr *vq_attr;          /* ZARNIK_MAX_VQ_ATTRS queue records */
	struct plix_cross_mkey *sf_x_mkey;            /* crossing key of the SF */
	struct plix_cross_mkey *emu_dev_xmkey;        /* the controller's crossing key */
	uint16_t emulation_obj_type;
	/* A VF's own register copy for legacy register commands through its
	 * PF's admin queue, with room for the controller's max_queues_cap
	 * queues; null when it has none. */
	struct plix_virtio_net_device_attr *legacy_admin_bar;
	struct plix_dma_q *dma_q; /* the device's DMA queue into its guest memory */
};

/* One data-queue slot of a device: its provider queue, or null. */
struct zarnik_vq {
	struct zarnik_prov_vq *q;
};

/* Receive callback of a control-queue tunnel DMA queue. */
typedef void (*zarink_vq_tunnel_recv_cb)(struct plix_dma_q *q, const void *data, uint32_t data_len,
					 uint32_t imm_data);

/* Bytes of a control queue's RDMA buffer: the driver's readable and
 * writable buffers of one command together. */
#define ZARNIK_CTRL_VQ_RDMA_BUF_LEN 51200

/* One end of a control-queue tunnel, with its registered buffers. */
struct zarnik_qp {
	void *reqs;               /* requests buffer */
	void *resp;               /* the 8-byte response buffer */
	struct ibv_mr *tx_mr;     /* registration of resp */
	struct ibv_mr *rdma_mr;   /* registration of rdma_buf */
	void *rdma_buf;
	uint32_t rdma_buf_len;    /* ZARNIK_CTRL_VQ_RDMA_BUF_LEN */
	struct ibv_mr *state_mr;
	void *state_buf;
	uint32_t state_buf_len;
	struct zarnik_epoll_data cb_data; /* registered for the completion channel */
	struct plix_dma_ibv_qp *dma;      /* the tunnel DMA queue's software QP */
};

/* The two ends of a control-queue tunnel and its DMA queue. */
struct zarnik_ctrl_qp {
	struct plix_dma_q *dma;
	struct zarnik_qp sw;
	struct zarnik_qp fw;
};

/* A device's control queue; all zero when there is none. */
struct zarnik_ctrl_vq {
	struct zarnik_prov_vq *q; /* the provider queue; null when there is none */
	struct ibv_comp_channel *channel;
	struct zarnik_ctrl_qp ctrl;
	/* One command at a time: set while a request is handled; requests that
	 * arrive meanwhile wait in `pending`, in arrival order. */
	bool busy;
	struct zarnik_ctrl_req_queue *pending;
};

/* A device's admin queue; all zero when there is none. */
struct zarnik_admin_vq {
	struct zarnik_device *dev;
	struct zarnik_epoll_data cb_data;
	void *q; /* the provider's queue handle; non-null while the queue exists */
	struct ibv_comp_channel *channel;
	struct zarnik_prov_vq *prov_vq;
};

/* Receive-queue moderation. */
enum zarnik_queue_period_mode {
	ZARNIK_QUEUE_PERIOD_DEFAULT = 0,
	ZARNIK_QUEUE_PERIOD_UPON_EVENT = 1,
	ZARNIK_QUEUE_PERIOD_UPON_CQE = 2,
};

struct zarnik_queue_period {
	uint8_t mode; /* enum zarnik_queue_period_mode */
	uint16_t period;
	uint16_t max_count;
};

/* Live-migration state of a device. */
struct zarnik_lm_ctx {
	bool restore_running;
};

/* One emulated function. */
struct zarnik_device {
	struct zarnik_context *ctx;
	struct vnet_port_ctx *port_ctx;
	struct zarnik_hotplug_ctx hotplug_ctx;
	struct zarnik_prov_emu_dev_context emu_dev_ctx;
	enum vnet_dev_type type;
	uint32_t status;                  /* enum zarnik_dev_status bits */
	uint16_t id;                      /* PF number of a PF, VF index of a VF */
	const char *vuid;                 /* NUL-terminated, key of the VUID hash */
	struct zarnik_epoll_data epoll;
	pthread_mutex_t lock;
	pthread_mutex_t modify_lock;
	struct zarnik_ref dev_ref;
	struct zarnik_ref vq_ref;
	struct zarnik_ref shut_ref;
	UT_hash_handle hh;
	struct zarnik_sriov sriov;
	struct zarnik_plix plix;
	struct vnet_sf_context *sf_ctx;   /* the device's SF */
	uint16_t sf_num_provision;
	uint16_t num_eth_queues;
	struct zarnik_ctrl_vq ctrl_vq;
	uint8_t vq_pair_n;
	pthread_mutex_t lm_lock;
	uint32_t last_driver_state;
	bool drop_cnt_enabled;
	pthread_mutex_t drop_cnt_lock;
	struct zarnik_vq *eth_vqs; /* room for max_emulated_virtqs slots; sparse after queue resets */
	zarink_vq_tunnel_recv_cb ctrl_vq_handler;
	void *ctrl_vq_handler_ctx;
	struct zarnik_admin_vq admin_vq;
	struct vnet_flow_ctrl_ctx *flow_ctrl_ctx;
	uint32_t rx_mode;                  /* enum vnet_rx_mode bits */
	struct vnet_mac_table_entry mac;   /* the device MAC and its rule set */
	struct vnet_mac_table mac_table;   /* VNET_MAC_TABLE_SIZE entries, the creator's */
	struct vnet_vlan_table vlan_table; /* VNET_VLAN_TABLE_SIZE entries, the creator's */
	struct zarnik_hash_config hash_cfg;
	struct zarnik_queue_period period;
	struct zarnik_lm_ctx lm_ctx;
	/* A PF's admin command state while it has an admin queue: the opcodes
	 * the device offers and those the driver chose (bit n for opcode n),
	 * the capability ids it offers (bit n for id n), and the device's and
	 * the driver's limits of device-parts resource objects. */
	uint64_t *opcodes_device;
	uint64_t *opcodes_driver;
	uint64_t *cap_id_device;
	uint8_t get_parts_res_obj_limit_device;
	uint8_t set_parts_res_obj_limit_device;
	uint8_t get_parts_res_obj_limit_driver;
	uint8_t set_parts_res_obj_limit_driver;
};

#define ZARNIK_MAX_PORTS 3 /* port 0, port 1, bonded */

/* The emulation manager: its RDMA device, verbs context, protection domain,
 * emulation context and VHCA id. */
struct zarnik_emu_mgr {
	struct ibv_device *ibv_dev;
	struct ibv_context *ibv_ctx;
	struct ibv_pd *ibv_pd;
	struct plix_context *sctx;
	uint16_t vhca_id;
};

/* The process-wide controller context. */
struct zarnik_context {
	struct zarnik_emu_mgr emu_mgr;
	struct zarnik_device *dev_hash_tb; /* VUID hash; written only by zarnik_dev_hash_* */
	pthread_mutex_t ht_lock;
	struct vnet_port_ctx *port_ctx[ZARNIK_MAX_PORTS];
	struct zarnik_prov_context prov_ctx; /* the I/O provider's handle */
	struct wq_workqueue *eth_vq_wq;      /* data-queue creation and destruction */
	uint32_t eth_vq_workers;
	int ctrl_vq_ev_ctx;  /* epoll set of the control-queue event thread */
	int admin_vq_ev_ctx; /* epoll set of the admin-queue event thread */
};

ZARNIK_END_DECLS

#endif
