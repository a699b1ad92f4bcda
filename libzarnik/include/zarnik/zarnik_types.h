/*
 * The controller's core records: the process-wide context and one emulated
 * function, with the records they hold. Each record is defined here once,
 * members in their declared order. Types only: the services over these
 * records are declared by the components that define them
 * (zarnik/zarnik_device.h for those of every layer).
 *
 * This header belongs to the lowest layer: a member whose type a higher
 * layer (or another component) defines is held by pointer, and the header
 * includes none of their headers.
 */
#ifndef ZARNIK_TYPES_H
#define ZARNIK_TYPES_H

#include <pthread.h>
#include <semaphore.h>
#include <stdbool.h>
#include <stdint.h>
#include <stdio.h>
#include <sys/queue.h>
#include <uthash.h>

#include "zarnik_config.h"
#include "zarnik_export.h"
#include "zarnik_net_types.h"

ZARNIK_BEGIN_DECLS

struct zarnik_context;
struct zarnik_device;
struct vnet_port_ctx;
struct vnet_uevent_ctx;
struct vnet_sf_context;
struct vnet_flow_ctrl_ctx;
struct plix_pci;
struct plix_device;
struct plix_context;
struct plix_virtio_caps;
struct plix_virtio_net_ctrl;
struct plix_virtio_net_device_attr;
struct plix_hotplug_attr;
struct plix_cross_mkey;
struct plix_indirect_mkey;
struct qor5_klm;
struct plix_dma_q;
struct plix_dma_ibv_qp;
struct plix_vq_cmd;
struct zarnik_prov_vq_attr;
struct zarnik_prov_vq;
struct zarnik_ctrl_req_queue;
struct zarnik_admin_cmd_res;
struct zarnik_admin_cmd_ops;
struct zarnik_ha_dev_info;
struct zarnik_ha_dev_provider_info;
struct zarnik_health_ctx;
struct zarnik_health_dev;
struct zarnik_upd_ctx;
struct zarnik_lm_dev_res_obj;
struct ipc_client_ctx;
struct wq_workqueue;
struct ibv_comp_channel;
struct ibv_device;
struct ibv_context;
struct ibv_pd;
struct ibv_mr;
struct cJSON;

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

/* How many references one owner (the taking function) holds. An entry stays
 * when its count falls to 0, until the reference is ended. */
struct zarnik_ref_owner {
	char name[ZARNIK_REF_OWNER_NAME_LEN]; /* cut to 63 characters */
	int count;
	UT_hash_handle hh;
};

/* A reference count that knows its holders, to name them when a wait times out. */
struct zarnik_ref {
	int32_t refcount;                 /* atomic: only __atomic builtins touch it */
	struct zarnik_ref_owner *owners;  /* guarded by lock, insertion order */
	pthread_mutex_t lock;
};

/* One record file, embedded in its owner (the record-file store,
 * kvstore/zarnik_sysfs.h). Closed (fp null, lock not initialised) until it
 * is created or opened. */
struct zarnik_sysfs {
	void *sysfs_ctx;      /* the owner's context, opaque to the store */
	pthread_mutex_t lock; /* initialised by create/open, destroyed by close */
	bool pre_exist;       /* the owner's flag; the store never touches it */
	FILE *fp;             /* open for reading and writing, or null */
	char *path;           /* the open record's path (the store's), or null */
};

/* The RDMA device list taken at start. */
struct zarnik_ib_devs {
	struct ibv_device **list;
	int32_t count;
};

/* The provider's per-device handle. */
struct zarnik_prov_emu_dev_context {
	void *handler;
};

/* The provider's handle, returned by its initialisation. */
struct zarnik_prov_context {
	void *handler;
};

/* The I/O provider's capability flags, filled by its caps_query. */
struct zarnik_prov_caps {
	bool db_cq_map;
	bool eq_in_sw;
	bool dst_port_rule;
	bool mrg_rxbuf;
	bool notify_data;
	bool packed_vq;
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

/* How a VF load treats the VFs' recovery records (in a PF), and how a VF was
 * created (in a VF). */
enum zarnik_vf_initiator {
	ZARNIK_VF_INITIATOR_RELOAD = 0,
	ZARNIK_VF_INITIATOR_NEW = 1,
};

/* SR-IOV part of a device: a PF's VF records and their state, a VF's PF. */
struct zarnik_sriov {
	struct zarnik_device *parent_dev; /* a VF's PF */
	struct zarnik_device *vf_dev;     /* a PF's VF records, indexed by VF number */
	pthread_mutex_t lock;             /* guards status and num_of_vfs */
	uint16_t num_of_vfs;              /* VFs loaded; 0 while none are */
	bool pending_vfs_unload;          /* the host's VF count read 0: unload once */
	struct zarnik_ref ref;            /* one count per borrowed VF */
	uint32_t status;                  /* enum zarnik_sriov_status bits */
	enum zarnik_vf_initiator initiator;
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
	struct plix_dma_q *dma_q; /* the device's DMA queue into its guest memory */
	/* A VF's own register copy for legacy register commands through its
	 * PF's admin queue, with room for the controller's max_queues_cap
	 * queues; null when it has none. */
	struct plix_virtio_net_device_attr *legacy_admin_bar;
	/* The attributes of a PF being hot-plugged; valid only during the
	 * hot-plug call. */
	struct plix_hotplug_attr *hotplug_attr;
	uint16_t emulation_obj_type;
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
	struct plix_dma_ibv_qp *dma; /* the tunnel DMA queue's software QP */
};

/* The two ends of a control-queue tunnel and its DMA queue. */
struct zarnik_ctrl_qp {
	struct plix_dma_q *dma;
	struct zarnik_qp sw;
	struct zarnik_qp fw;
};

/* The registers the control queue's commands read: copied out of the
 * register image before the device's queues are made (holding the locks the
 * image is written under, and the control-queue lock). Every progress
 * rewrites the image in place, so the control-queue events thread reads this
 * copy, under the control-queue lock, instead. */
struct zarnik_ctrl_vq_regs {
	uint64_t device_feature;
	uint64_t driver_feature;
	uint16_t max_queue_pairs;
	uint16_t hash_types;
	uint8_t rss_max_key_size;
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

/* Called by a provider for every version 1.3 admin command when set. */
typedef void (*zarnik_admin_forward_process_fn)(void *ctx, struct plix_vq_cmd *cmd);

/* A device's admin queue; all zero when there is none, but for `dev` and
 * `cb_data`: written when the first queue is made and kept (the events
 * thread may read them for an event it took before a queue went). The
 * provider fills the queue, its DMA lock, its command resources, layout
 * operations and work queue; an application its forward function. */
struct zarnik_admin_vq {
	struct zarnik_device *dev;
	struct zarnik_epoll_data cb_data;
	void *q; /* the provider's queue handle; non-null while the queue exists */
	struct ibv_comp_channel *channel;
	struct plix_dma_q *dma_q; /* the queue's DMA queue; others write through it under dma_lock */
	pthread_mutex_t dma_lock;
	struct zarnik_prov_vq *prov_vq;
	struct zarnik_admin_cmd_res *cmd_res;
	const struct zarnik_admin_cmd_ops *cmd_ops;
	zarnik_admin_forward_process_fn forward_process_fn;
	void *forward_process_ctx;
	uint32_t op_flags;
	struct wq_workqueue *cmd_wq;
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

/* A host-memory transfer of live migration in flight. */
struct lm_read_write_comp {
	void *buf;             /* the registered buffer of the transfer */
	int status;            /* 0 success, 1 completed with an error */
	volatile bool rw_done; /* set by the completion, polled by the worker */
};

enum zarnik_lm_dev_freeze_mode {
	ZARNIK_LM_DEV_CTX_MODE_NOFREEZE = 0,
	ZARNIK_LM_DEV_CTX_MODE_FREEZE = 1,
	ZARNIK_LM_DEV_CTX_MODE_INVAILD = 2,
};

/* Device-parts transfer state of a VF. */
struct zarnik_lm_dev_ctx {
	bool reading;        /* a device-parts get has run */
	bool written;        /* a device-parts set was applied and not yet resumed */
	uint8_t freeze_mode; /* enum zarnik_lm_dev_freeze_mode */
	uint32_t len;
	void *curr_buf;
	uint8_t *curr_buf_pos;
	void *pre_buf;
};

/* The vdpa provider's migration status of a VF. */
enum virtio_lm_status {
	VIRTIO_LM_STATUS_INIT = 0,
	VIRTIO_LM_STATUS_RUNNING = 1,
	VIRTIO_LM_STATUS_QUIESCED = 2,
	VIRTIO_LM_STATUS_FREEZED = 3,
};

/* The kernel provider's device mode of a VF. */
enum virtio_admin_dev_mode {
	VIRTIO_ADMIN_DEV_MODE_ACTIVE = 0,
	VIRTIO_ADMIN_DEV_MODE_STOP = 1,
};

/* A PF's resource objects created for its VFs. */
TAILQ_HEAD(zarnik_lm_dev_res_obj_list, zarnik_lm_dev_res_obj);

/* Live-migration state of a device. */
struct zarnik_lm_ctx {
	struct lm_read_write_comp lm_comp;
	struct zarnik_lm_dev_ctx dev_ctx;
	bool restore_running; /* queue creation keeps the hardware indexes it has */
	struct plix_cross_mkey *data_cross_mkey;
	uint32_t dp_mkey;
	uint32_t use_ring_mkey;
	struct plix_indirect_mkey *indirect_mkey;
	struct qor5_klm *klm_array;
	struct plix_indirect_mkey *used_ring_indirect_mkey;
	struct qor5_klm *used_ring_klm_array;
	enum virtio_lm_status status;
	enum virtio_admin_dev_mode dev_mode;
	struct zarnik_lm_dev_res_obj_list res_objs; /* of a PF */
	pthread_mutex_t res_objs_lock;
	struct zarnik_lm_dev_res_obj *obj;          /* of a VF */
};

/* The devices whose SF destroy completed, for the unloader waiting on them. */
TAILQ_HEAD(zarnik_dev_list, zarnik_device);

struct zarnik_close_batch {
	struct zarnik_dev_list list;
	pthread_mutex_t lock;
	pthread_cond_t cond;
	int received;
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
	struct zarnik_sysfs rec_sysfs;
	struct zarnik_sysfs debugfs_sysfs;
	UT_hash_handle hh;
	struct zarnik_sriov sriov;
	struct zarnik_plix plix;
	struct vnet_sf_context *sf_ctx;   /* the device's SF */
	struct vnet_flow_ctrl_ctx *flow_ctrl_ctx;
	uint16_t sf_num_provision;        /* 0: the lowest free SF number */
	struct zarnik_vq *eth_vqs; /* room for max_emulated_virtqs slots; sparse after queue resets */
	uint16_t num_eth_queues;
	struct zarnik_ctrl_vq ctrl_vq;
	/* Held by the control-queue event callback while it serves the queue,
	 * and by the control queue's create, enable, reset and destroy. */
	pthread_mutex_t ctrl_vq_lock;
	/* The control queue's completion-channel registration: filled when the
	 * first control queue is made and never changed after, since the
	 * control-queue events thread may still read it for an event it took
	 * before the channel left epoll. */
	struct zarnik_epoll_data ctrl_vq_ev;
	struct zarnik_ctrl_vq_regs ctrl_vq_regs;
	zarink_vq_tunnel_recv_cb ctrl_vq_handler;
	void *ctrl_vq_handler_ctx;
	struct zarnik_admin_vq admin_vq;
	uint8_t vq_pair_n;
	struct vnet_mac_table_entry mac;   /* the device MAC and its rule set */
	struct vnet_mac_table mac_table;   /* VNET_MAC_TABLE_SIZE entries, the creator's */
	struct vnet_vlan_table vlan_table; /* VNET_VLAN_TABLE_SIZE entries, the creator's */
	uint32_t rx_mode;                  /* enum vnet_rx_mode bits */
	struct zarnik_queue_period period;
	struct zarnik_hash_config hash_cfg;
	void *lm_buffer;                   /* the last restored migration state buffer */
	pthread_mutex_t lm_lock;
	struct zarnik_lm_ctx lm_ctx;
	uint32_t last_driver_state;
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
	bool drop_cnt_enabled;
	pthread_mutex_t drop_cnt_lock;
	bool pkt_cnt_enabled;
	bool aarfs_enabled;
	bool net_dim_enabled;
	struct zarnik_health_dev *health_dev;
	/* A stop gave up waiting for the queue users and left the data path
	 * built: the next start or the close tears it down first. Under lock. */
	bool datapath_held;
	uint8_t hp_host_awareness_mode;
	TAILQ_ENTRY(zarnik_device) entry; /* on an open queue or a close batch, never both */
	struct zarnik_close_batch *close_batch;
};

#define ZARNIK_MAX_PORTS 3 /* port 0, port 1, bonded */
#define ZARNIK_IB_DEV_NAME_MAX 64

/* The emulation manager: its RDMA device, verbs context, protection domain,
 * emulation context and VHCA id. */
struct zarnik_emu_mgr {
	struct ibv_device *ibv_dev;
	struct ibv_context *ibv_ctx;
	struct ibv_pd *ibv_pd;
	struct plix_context *sctx;
	uint16_t vhca_id;
};

/* Called once for every PF that the load brings up and that is still plugged
 * after its open. */
typedef void (*zarnik_device_handler_cb_t)(struct zarnik_device *dev);

/* Controller capabilities. */
struct zarnik_caps {
	struct plix_virtio_caps *plix_net_caps; /* the emulation context's virtio-net capabilities */
	enum plix_dma_q_mode dma_q_mode;
	uint16_t spec_version;                  /* admin command-set version, set by live migration */
	bool recovery;
	bool vf_dynamic_msix_supported;
	bool vf_dynamic_db_supported;
	bool lm_log_enable;
	bool sf_pool_force_destroy;
	uint8_t sf_pool_percent;
	bool vspec_admin_lm_en;
	bool vspec_admin_legacy_en;
};

/* The VF thread and its semaphore. */
struct zarnik_vf_wq_ctx {
	pthread_t tid;
	sem_t sem;
	bool stop; /* atomic: ends the thread at its next wake-up */
};

/* An event thread and its epoll set (-1 or 0: none). */
struct zarnik_events_ctx {
	pthread_t tid;
	int epfd;
	bool stop;      /* atomic: ends the thread after its current wait */
	bool ended;     /* atomic: the thread has returned */
	uint32_t loops; /* atomic: waits (with their callback) completed */
};

/* The accelerated-RFS poller. */
struct vnet_aarfs_ctx {
	uint16_t num_of_add_q;
	pthread_t tid;
	bool stop; /* atomic: ends the thread after its current pass */
};

/* The drop-counter poller; enabled, poll_freq_sec, stop and
 * last_poll_time_ms under lock. */
struct zarnik_drop_cnt_poller_ctx {
	pthread_t tid;
	pthread_mutex_t lock;
	pthread_cond_t cond;
	bool enabled;
	bool thread_created;
	bool stop;
	uint32_t poll_freq_sec;
	uint64_t last_poll_time_ms;
};

/* The HA client's records retrieved from the HA state daemon. */
struct zarnik_ha_info {
	struct ibv_context *emu_mgr_ctx;       /* imported from the retrieved manager descriptor */
	struct zarnik_ha_dev_info *dev_info;   /* retrieved devices by VUID, under dev_info_lock */
	pthread_mutex_t dev_info_lock;
	pthread_mutex_t cleanup_lock;
	int emu_mgr_fd;                        /* -1 when none */
	struct zarnik_ha_dev_provider_info *dev_provider_info;
};

/* The HA client. */
struct zarnik_emu_ha_ctx {
	struct ipc_client_ctx *ipc_ctx;
	struct zarnik_ha_info ha_info;
};

/* An open queue: devices linked through their `entry`, with its mutex and
 * condition. */
struct zarnik_dev_wq_fifo {
	struct zarnik_dev_list fifo_head;
	pthread_mutex_t fifo_mutex;
	pthread_cond_t cond;
};

struct zarnik_dev_wq_params {
	struct zarnik_dev_wq_fifo fifo;
	/* Held by one loader from its first set-up request to the end of its
	 * drain: a drain takes only the devices its loader asked for. */
	pthread_mutex_t session_lock;
};

/* The device-loading operation table. */
struct zarnik_profile {
	const char *name;
	int (*pf_load)(struct zarnik_device *dev);
	struct zarnik_device *(*pf_load_prep)(struct zarnik_context *ctx, int pf_id, const char *name);
	void (*pf_unload)(struct zarnik_device *dev);
	struct zarnik_device *(*vf_load_prep)(struct zarnik_context *ctx, int pf_id, int vf_id, int type);
	int (*vf_load)(struct zarnik_device *dev);
	int (*vfs_load)(struct zarnik_device *pf_dev);
	void (*vfs_unload)(struct zarnik_device *pf_dev);
};

/* The process-wide controller context, from zarnik_init to zarnik_destroy. */
struct zarnik_context {
	struct zarnik_ib_devs ibv_devs;
	struct ibv_device *ib_dev;           /* the static-PF device */
	struct zarnik_emu_mgr emu_mgr;
	zarnik_device_handler_cb_t handler;
	uint64_t max_features;
	uint16_t available_cpus;
	uint16_t total_system_cpus;
	uint16_t eth_vq_workers;
	uint16_t admin_cmd_workers;
	struct zarnik_device *dev_list;      /* one per possible PF: the emulation context's max_pfs */
	struct zarnik_device *dev_hash_tb;   /* VUID hash; written only by zarnik_dev_hash_* */
	pthread_mutex_t ht_lock;
	struct zarnik_caps caps;
	struct zarnik_prov_caps prov_caps;
	struct vnet_port_ctx *port_ctx[ZARNIK_MAX_PORTS];
	struct zarnik_prov_context prov_ctx; /* the I/O provider's handle */
	struct zarnik_vf_wq_ctx vf_wq_ctx;
	struct zarnik_events_ctx dev_ev_ctx;
	struct zarnik_events_ctx ctrl_vq_ev_ctx;
	struct zarnik_events_ctx admin_vq_ev_ctx;
	struct vnet_aarfs_ctx aarfs_ctx;
	struct zarnik_drop_cnt_poller_ctx drop_cnt_poller_ctx;
	struct vnet_uevent_ctx *uevent_ctx;  /* the SF uevent monitor of all ports */
	struct zarnik_emu_ha_ctx ha_ctx;
	struct zarnik_upd_ctx *update_ctx;   /* live-update state */
	struct zarnik_health_ctx *health_ctx;
	struct zarnik_dev_wq_params pf_open_wq_params;
	struct zarnik_dev_wq_params vf_open_wq_params;
	struct wq_workqueue *eth_vq_wq;      /* data-queue creation and destruction */
	struct wq_workqueue *dev_event_wq;
	const struct zarnik_profile *profile;
	/* Points into the start attributes, which the caller keeps until the end. */
	const struct zarnik_config_profile *cfg_profile;
	bool force_ab_hotplug_default;
	int32_t recovery_corrupted;          /* atomic */
	int32_t shutting_down;               /* atomic: 0 until shutdown is asked, then 1 for good */
	struct cJSON *config_file_snapshot;
};

ZARNIK_END_DECLS

#endif
