/*
 * The I/O provider interface: the three operation tables a provider plug-in
 * fills and registers, the records passed through them, and the dispatchers
 * through which the controller calls the active provider.
 *
 * A dispatcher calls the active table's slot with its own arguments; when no
 * table is registered or the slot is empty it returns the fixed default given
 * beside its declaration. Slot order is part of the plug-in interface.
 */
#ifndef VNET_IO_ENGINE_ZARNIK_PROV_H
#define VNET_IO_ENGINE_ZARNIK_PROV_H

#include <stdbool.h>
#include <stddef.h>
#include <stdint.h>

#include <plix/plix_virtio_queue.h>
#include <plix/plix_virtq_attr.h>
#include <zarnik/zarnik_export.h>
#include <zarnik/zarnik_types.h>

/* Puts one pointer between the controller and a hardware plug-in: the provider table holds the
   per-queue table, which in turn holds the admin-queue table, so registering the outer one makes
   all three reachable. State travels as opaque handles. The provider's init yields a handler,
   device init yields a device context, and queue creation yields a queue record, and later calls
   take these back. Teardown therefore runs in the reverse order: queues, then device, then
   provider. A dispatcher's fallback shows how much its slot matters: 0 lets the controller go on,
   while -95 (EOPNOTSUPP on Linux) or null tells the caller that there is no result. */
ZARNIK_BEGIN_DECLS

struct cJSON;
/* These types appear below only behind pointers, so forward declarations are enough and a plug-in
   needs their full headers only where it looks inside them. */
struct ibv_context;
struct ibv_pd;
struct ibv_cq;
struct plix_dma_q;
struct plix_cross_mkey;
struct plix_vq_cmd;
struct plix_virtio_admin_cmd_layout;
struct vnet_sf_context;
struct zarnik_caps;
struct zarnik_migration_log;
struct zarnik_admin_vq;

/* Queue counters of a provider queue; the framework only passes them by
 * pointer. */
struct zarnik_prov_vq_counter;

/* One queue as a provider made it. The framework owns `idx`; the provider
 * part is one provider's alternative. */
struct zarnik_prov_vq {
	/* Queue index within the device, 16 bits wide like the idx fields of the creation attributes. */
	uint16_t idx;
	/* The union has no tag. Which alternative is valid follows from the provider that created the
	   queue, so code that does not know the provider must touch neither. The first alternative is
	   held by value, which makes the record at least as large as a whole struct plix_virtio_queue. */
	union {
		struct plix_virtio_queue oqa_q; /* the hardware-queue provider's queue */
		/* Shares its bytes with the start of oqa_q, so storing this pointer overwrites the
		   beginning of that structure. */
		void *xka_q;                    /* the accelerator provider's queue */
	};
	/* Lies outside the union, so writing it disturbs neither provider alternative. */
	uint32_t xka_qpn;
	struct plix_dma_q *dma_q; /* the queue's DMA queue where it has one */
};

/* The controller's record of one queue; a device has ZARNIK_MAX_VQ_ATTRS of
 * them, indexed by queue index. The hardware indexes to use are the record's
 * own, not those inside `vattr`. */
struct zarnik_prov_vq_attr {
	/* Numbers here are copies by value. The record holds no pointer back to its queue; the two are
	   matched by index or by being passed together, as in modify and query. */
	uint16_t vhca_id;
	/* One field for two kinds of number. Nothing in the record tells which one is stored, so
	   reader and writer must agree on it from the provider in use. */
	uint32_t tisn_or_qpn;
	uint64_t features;
	/* Has the same 64-bit width as the mask argument of modify, batch_modify and the logging
	   slots. */
	uint64_t modifiable_fields;
	/* In a split virtio ring the indexes run freely modulo 65536, so differences must be taken in
	   16 bits. With an available index of 3 and a used index of 65534, (uint16_t)(3 - 65534) is 5
	   entries outstanding, while a plain comparison would make the used index look far ahead. */
	uint16_t hw_available_index;
	uint16_t hw_used_index;
	uint16_t driver_avail_idx;
	uint16_t driver_used_idx;
	/* Embedded by value, so copying the record copies the queue attributes too. It has index
	   fields of its own, which can differ from the ones above. */
	struct plix_virtio_queue_attr vattr; /* state: enum plix_virtq_state */
};

/* No MSI-X vector. */
#define ZARNIK_PROV_NO_MSIX_VECTOR 0xFFFF

/* Controller start: what the provider's init receives. */
struct zarnik_prov_init_attr {
	/* The context and protection domain are passed as plain pointers, so they must stay valid for
	   as long as the provider uses them, which may be longer than the init call. */
	struct ibv_context *emu_mgr_ibv_ctx;
	struct ibv_pd *emu_mgr_ibv_pd;
	uint16_t emu_mgr_vhca_id;
	uint16_t zarnik_xka_core_start;
	uint16_t zarnik_xka_core_end;
	/* An inline buffer: as a C string it holds at most 4095 characters and the terminator. It
	   makes the record larger than 4 KB, one reason to hand it to init by pointer and not by
	   value. */
	char xka_partition_config_file_path[4096];
	/* Holds at most 254 characters and the terminator. */
	char xka_partition_shm_name[255];
	uint16_t max_pfs;
	uint8_t isolate_vl_tc;
	uint8_t tx_sched;
};

/* Device open and configuration-interrupt set-up. */
struct zarnik_prov_emu_dev_init_attr {
	/* The device init slot has no handler parameter, so this field is the way for a provider-wide
	   handle to reach it. */
	void *prov_handler;
	struct ibv_pd *sf_dev_pd;
	struct ibv_context *sf_ibv_ctx;
	uint16_t sf_vhca_id;
	struct ibv_context *emu_mgr_ibv_ctx;
	uint32_t emu_dev_obj_id;
	uint16_t emu_dev_obj_type;
	uint16_t num_msix;
	/* Zeroing the record does not mean "no vector", because 0 is a valid MSI-X vector. The field
	   must be set to 0xFFFF explicitly, which leaves 0 to 65534 for real vectors. */
	uint16_t msix_config_vector; /* ZARNIK_PROV_NO_MSIX_VECTOR for none */
	bool is_pf;
	uint16_t dev_id;
	uint16_t max_num_msix;
	uint16_t mtu;
};

/* The driver's configuration of one queue. */
struct zarnik_vq_common_config {
	/* Number of ring entries. Virtio allows at most 32768, so each valid size fits in 16 bits. */
	uint16_t size;
	/* Follows the virtio convention in which 0xFFFF means no interrupt vector; vector 0 is a real
	   one. */
	uint16_t msix_vector;
	uint16_t enable;
	uint16_t notify_off;
	/* The three areas have separate addresses and need not be contiguous. Virtio requires 16-byte
	   alignment for the descriptor area, so 0x1010 is acceptable and 0x1008 is not; the other two
	   areas have weaker requirements. */
	uint64_t desc;   /* descriptor area */
	uint64_t driver; /* driver (available) area */
	uint64_t device; /* device (used) area */
};

/* What a provider's queue, tunnel and admin-queue creation receive. */
struct zarnik_prov_vq_init_attr {
	/* One record serves three kinds of creation. For an ordinary queue the caller starts it, while
	   the control tunnel and admin queue dispatchers take just a device and an index, so their
	   callers never see it. */
	uint16_t idx;
	uint32_t tisn_or_qpn;
	struct ibv_context *emu_mgr_ibv_ctx;
	struct ibv_pd *emu_mgr_ibv_pd;
	/* Two sides meet in this record: the emu_ fields describe the emulated device and its manager,
	   and the sf_ fields describe the context, domain and key of the other side. Mixing a key from
	   one with a domain from the other would name memory the domain does not cover. */
	uint32_t emu_dev_xmkey;
	uint32_t emu_dev_obj_id;
	uint16_t emu_dev_obj_type;
	struct ibv_context *sf_ib_ctx;
	struct ibv_pd *sf_pd;
	uint32_t sf_mkey;
	uint16_t sf_vhca_id;
	uint64_t features;
	/* Starting positions for the new queue. They are not among the fields that the caller of
	   zarnik_prov_vq_create sets. */
	uint16_t hw_available_index;
	uint16_t hw_used_index;
	uint16_t max_tunnel_desc;
	uint16_t db_eu_pos; /* execution-unit positions; the framework leaves them 0 */
	uint16_t nw_eu_pos;
	/* Held by value, so a provider's create slot works on a snapshot: a later change of the
	   driver's configuration does not reach a queue through this record. */
	struct zarnik_vq_common_config common;
};

/* Output record of rq_query. */
struct zarnik_prov_rq {
	int num;  /* receive queue number */
	int type; /* receive queue type */
};

/* Input record of ctrl_offloads_config; the settings apply to a whole device, since that slot
   takes no queue. */
struct zarnik_prov_ctrl_offloads {
	uint8_t rx_csum;
};

struct zarnik_prov_devx_object_info {
	/* A file descriptor, for which 0 is a valid value, so a zeroed record does not by itself mean
	   that there is no descriptor. The record goes from devx_info_get to devx_info_cleanup. */
	int xka_res_shm_fd;
};

/* Identifies an object by number and handle instead of by pointer. */
struct zarnik_vq_event_handler {
	uint32_t object_id;
	uint32_t handle;
	uint16_t eu_pos;
};

/* Carries two pairs, one for the queue object itself and one for its db_cq_map object, so both
   must be filled for the record to describe them. */
struct zarnik_vq_cq {
	uint32_t object_id;
	uint32_t handle;
	uint32_t db_cq_map_object_id;
	uint32_t db_cq_map_handle;
};

/* Filled by vq_devx_info_get from a live queue. The matching cleanup takes the provider handler
   and not the queue, so it can find the queue's objects only through what is stored here. */
struct zarnik_vq_devx_object_info {
	/* Two fixed places with no count beside them, so the record does not state how many are in
	   use; zero it before the call so that places left unfilled can be recognised. */
	struct zarnik_vq_event_handler event_handler[2];
	struct zarnik_vq_cq cq[2];
	bool is_rq;
	bool is_admin_cvq;
};

/* Gathers the values that the fetch slots deliver through five separate output pointers, so
   callers of the fetch dispatchers pass one record. */
struct zarnik_aarfs_attr {
	uint16_t dev_id;
	uint16_t src_port;
	uint16_t dst_port;
	uint16_t rq_idx;
	uint8_t q_state;
};

/* Informational; the controller never reads it. */
struct zarnik_prov_ops_info {
	/* Sits first in the provider table, ahead of the slots, so its size is part of the layout that
	   plug-ins are built against. */
	const char *name;
	uint32_t score;
};

/* Completion of a command data transfer: status 0 on success. */
typedef void (*zarnik_prov_cmd_done_fn)(struct plix_vq_cmd *cmd, int status);

/* The admin-queue table. `status` and `status_qualifier` carry the emulation
 * library's admin status and status qualifier values. */
struct zarnik_admin_vq_ops {
	/* Returns a status and no queue object, and destroy takes just the device. The table thus
	   addresses one admin queue per device, and the provider must keep that queue where it can
	   find it again from the device. */
	int (*create)(struct zarnik_device *dev, struct zarnik_prov_vq_init_attr *attr);
	void (*destroy)(struct zarnik_device *dev);
	int (*ready)(struct zarnik_device *dev, uint16_t idx);
	struct plix_dma_q *(*get_dma_q)(struct zarnik_admin_vq *admin_vq);
	struct ibv_cq *(*get_dma_cq)(struct zarnik_admin_vq *admin_vq);
	/* Has no result: the answer is what it writes into the caller's vq. */
	void (*get_admin_q)(struct zarnik_device *dev, struct zarnik_prov_vq *vq);
	/* The functions from here to cmd_priv let the controller handle a command without knowing how
	   the emulation library stores it. */
	struct plix_virtio_admin_cmd_layout *(*get_cmd_layout)(struct plix_vq_cmd *cmd);
	/* Ends a command. It returns nothing, so a failure to deliver the completion cannot be seen by
	   the caller. */
	void (*cmd_complete)(struct plix_vq_cmd *cmd, int status, int status_qualifier, bool dnr);
	/* Four separate lengths are offered for a command: the whole, its specific data, its output
	   and its header. Choosing the wrong one shifts where the data is taken to begin or end. */
	size_t (*cmd_len_get)(struct plix_vq_cmd *cmd);
	size_t (*cmd_data_len_get)(struct plix_vq_cmd *cmd);
	size_t (*cmd_out_len_get)(struct plix_vq_cmd *cmd);
	size_t (*cmd_hdr_len_get)(struct plix_vq_cmd *cmd);
	/* Returns the address of a pointer kept for the command, not the pointer itself, so a caller
	   can both store and fetch its own state through it. */
	void **(*cmd_priv)(struct plix_vq_cmd *cmd);
	/* Completion arrives through done_fn, so lbuf and the memory key covering it must stay valid
	   until then. The callback receives just the command and a status; other state for the
	   transfer has to be found through the command, for example with cmd_priv. The layout_offset
	   argument says where in the layout to start. */
	int (*cmd_layout_read)(struct plix_vq_cmd *cmd, size_t total_len, void *lbuf, uint32_t lbuf_mkey,
			       zarnik_prov_cmd_done_fn done_fn, size_t layout_offset);
	/* Counterpart of the read with the same buffer lifetime, but without an offset argument. */
	int (*cmd_layout_write)(struct plix_vq_cmd *cmd, size_t total_len, void *lbuf, uint32_t lbuf_mkey,
				zarnik_prov_cmd_done_fn done_fn);
};

/* The per-queue table. `admin_q_ops` must be set. */
struct zarnik_vq_ops {
	/* The returned record is the handle for the other slots that take a vq, up to destroy, after
	   which it must not be used. */
	struct zarnik_prov_vq *(*create)(struct zarnik_device *dev, struct zarnik_prov_vq_init_attr *attr);
	void (*destroy)(struct zarnik_prov_vq *vq);
	/* The mask tells which parts of attr to apply, so a field filled in without its mask bit is
	   not a request to change it. */
	int (*modify)(struct zarnik_prov_vq *vq, uint64_t mask, struct zarnik_prov_vq_attr *attr);
	/* Entry i of vqs goes with entry i of attrs, both num long, and one mask applies to the whole
	   batch. Queues that need different fields changed therefore need separate calls. */
	int (*batch_modify)(struct zarnik_prov_vq **vqs, uint64_t mask, struct zarnik_prov_vq_attr **attrs,
			    int num);
	int (*query)(struct zarnik_prov_vq *vq, struct zarnik_prov_vq_attr *attr);
	int (*counter_query)(struct zarnik_prov_vq *vq, struct zarnik_prov_vq_counter *counter);
	int (*counter_reset)(struct zarnik_prov_vq *vq);
	/* The two statistics queries hand back a JSON tree, whereas pkt_cnt_query and net_dim_query
	   add to a tree the caller passes in. */
	struct cJSON *(*dbg_stats_query)(struct zarnik_prov_vq *vq);
	struct cJSON *(*latency_stats_query)(struct zarnik_prov_vq *vq);
	void (*stats_clear)(struct zarnik_prov_vq *vq);
	int (*rq_query)(struct zarnik_prov_vq *vq, struct zarnik_prov_rq *rq);
	/* Gives the receive queue's number through rq_num, apart from the status it returns. */
	int (*rq_set_err)(struct zarnik_prov_vq *vq, uint32_t *rq_num);
	int (*tunnel_create)(struct zarnik_device *dev, struct zarnik_prov_vq_init_attr *attr);
	void (*tunnel_destroy)(struct zarnik_device *dev);
	const struct zarnik_admin_vq_ops *admin_q_ops;
	/* Counts in 32-bit words, not bytes: mem needs room for num_dword values, so a request for 16
	   takes a 64-byte buffer. */
	int (*dbg_get_mem)(void *handler, uint32_t emu_crossing_mkey, uint64_t addr, int num_dword,
			   uint32_t *mem);
	/* Reads a ring's header and its elements in one call, each with its own address, word count
	   and buffer, since the two need not be adjacent. */
	int (*dbg_get_ring)(void *handler, uint32_t emu_crossing_mkey, uint64_t hdr_addr,
			    uint16_t hdr_num_dword, uint32_t *hdr_data, uint64_t elem_addr,
			    uint16_t elem_num_dword, uint32_t *elem_data);
	/* Unlike batch_modify, attrs is one contiguous array of num records and not an array of
	   pointers; vqs is still an array of pointers. */
	int (*hw_idx_batch_query)(struct zarnik_prov_vq **vqs, struct zarnik_prov_vq_attr *attrs, int num);
	int (*rq_cqn_get)(struct zarnik_prov_vq *vq, int *cqn);
	int (*drop_cnt_config)(struct zarnik_prov_vq *vq, bool enable);
	int (*drop_cnt_poll)(struct zarnik_prov_vq *vq);
	int (*drop_cnt_cache_get)(struct zarnik_prov_vq *vq, uint64_t *val);
	int (*hw_idx_get)(const struct zarnik_device *dev, struct plix_dma_q *dma_q,
			  const struct plix_cross_mkey *xmkey, int idx);
	/* The two flags say whether the index after each of them counts. They are needed because 0 is
	   a valid queue index and cannot stand for "no such queue". */
	int (*hw_idx_recover)(const struct zarnik_device *dev, int num_eth_queues, bool ctrl_queue,
			      uint16_t ctrl_queue_idx, bool admin_queue, uint16_t admin_queue_idx);
	int (*pkt_cnt_reset)(struct zarnik_device *dev, struct zarnik_prov_vq **vqs, int num);
	int (*pkt_cnt_query)(struct zarnik_prov_vq *vq, struct cJSON *stats);
	/* Takes the same arguments as modify, so a caller can prepare mask and attributes in the same
	   way. */
	int (*start_logging)(struct zarnik_prov_vq *vq, uint64_t mask, struct zarnik_prov_vq_attr *attr);
	int (*stop_logging)(struct zarnik_prov_vq *vq, uint64_t mask, struct zarnik_prov_vq_attr *attr);
	int (*vq_devx_info_get)(struct zarnik_prov_vq *vq, struct zarnik_vq_devx_object_info *info);
	void (*vq_devx_info_cleanup)(void *handler, struct zarnik_vq_devx_object_info *info);
	int (*net_dim_query)(struct zarnik_prov_vq *vq, struct cJSON *stats);
};

/* The provider table. `q_ops` must be set. */
struct zarnik_prov_ops {
	struct zarnik_prov_ops_info info;
	const struct zarnik_vq_ops *q_ops;
	/* Delivers the provider's own state through prov_ctx_out; the framework treats it as opaque
	   and passes it as the handler argument of other slots. */
	int (*init)(const struct zarnik_prov_init_attr *attr, void **prov_ctx_out);
	void (*uninit)(void *handler);
	/* Delivers a second, per-device handle. The slots with an emu_dev_ctx parameter expect this
	   one, and as both handles are void pointers the compiler does not catch a swap. */
	int (*emu_dev_init)(const struct zarnik_prov_emu_dev_init_attr *attr, void **emu_dev_ctx_out);
	void (*emu_dev_uninit)(void *emu_dev_ctx);
	int (*caps_query)(void *sctx, struct zarnik_prov_caps *caps);
	struct cJSON *(*debug_stats_query)(void *handler);
	struct cJSON *(*res_query)(void *handler);
	int (*msix_send)(void *emu_dev_ctx);
	int (*dev_mem_dump)(void *handler, struct ibv_pd *pd, uint64_t addr, int num_dword, uint32_t *mem);
	/* The destroy slot gets just the device, so the provider has to keep what it creates here
	   reachable from that device. */
	int (*dp_dirtymap_mkey_create)(struct zarnik_device *dev, struct zarnik_migration_log *log);
	void (*dp_dirtymap_mkey_destroy)(struct zarnik_device *dev);
	int (*cq_dim_init)(const struct zarnik_context *ctx, void *handler);
	void (*cq_dim_destroy)(void *handler);
	int (*rx_dma_q_num_modify)(void *handler, int count);
	int (*coredump_create)(void *handler);
	int (*rx_cq_dim_config)(void *handler, bool enable);
	int (*dma_q_rec_config)(void *handler, bool enable);
	int (*dma_q_inject_cqe_err)(void *handler, uint64_t qp_num, uint64_t *armed);
	struct cJSON *(*dma_q_dump)(void *handler);
	int (*ctrl_offloads_config)(struct zarnik_device *dev, struct zarnik_prov_ctrl_offloads *offloads);
	/* Takes no handler, so it can be asked before init has produced one. */
	bool (*is_xka_supported)(void);
	/* Uses the same attribute record as emu_dev_init, but receives an existing device context
	   instead of producing one. */
	int (*dev_config_msix_init)(const struct zarnik_prov_emu_dev_init_attr *attr, void *emu_dev_ctx);
	void (*dev_config_msix_uninit)(void *emu_dev_ctx);
	int (*features_update)(struct zarnik_device *dev);
	struct ibv_pd *(*ibv_pd_get)(const struct zarnik_device *dev);
	struct ibv_context *(*ibv_ctx_get)(const struct zarnik_device *dev);
	struct plix_cross_mkey *(*cross_mkey_get)(const struct zarnik_device *dev);
	int (*pkt_cnt_config)(struct zarnik_device *dev, bool enable);
	int (*aarfs_config)(struct zarnik_device *dev, bool enable);
	struct cJSON *(*aarfs_hash_dump)(void *handler, struct ibv_pd *pd, int dev_id);
	struct cJSON *(*aarfs_mru_dump)(void *handler, struct ibv_pd *pd);
	struct cJSON *(*aarfs_stats_dump)(void *handler, struct ibv_pd *pd);
	int (*aarfs_num_of_add_q_get)(void *handler, int *num_of_add_q);
	/* Takes a queue number, while the deletion slot below has none. Each returned value has its
	   own output pointer. */
	int (*aarfs_add_info_fetch)(void *handler, uint16_t queue_id, uint16_t *dev_id, uint16_t *src_port,
				    uint16_t *dst_port, uint16_t *rq_idx, uint8_t *q_state);
	int (*aarfs_del_info_fetch)(void *handler, uint16_t *dev_id, uint16_t *src_port, uint16_t *dst_port,
				    uint16_t *rq_idx, uint8_t *q_state);
	int (*host_channel_init)(struct zarnik_device *dev);
	void (*host_channel_uninit)(struct zarnik_device *dev);
	uint64_t (*feature_cap_get)(struct zarnik_caps *caps, struct zarnik_prov_caps *prov_caps);
	/* Both dev and ibv_ctx are untyped, so swapping them compiles without a warning. */
	int (*net_dim_config)(void *dev, void *ibv_ctx, bool enable);
	int (*devx_info_get)(void *handler, struct zarnik_prov_devx_object_info *info);
	void (*devx_info_cleanup)(void *handler, struct zarnik_prov_devx_object_info *info);
};

/* Dispatchers of the provider table; the default follows each. */
ZARNIK_EXPORT int zarnik_prov_init(const struct zarnik_prov_init_attr *attr, void **prov_ctx_out); /* 0 */
ZARNIK_EXPORT void zarnik_prov_uninit(void *handler);
/* A result of 0 can also mean that no provider ran, so it does not prove that a context was
   stored; set the output to null beforehand to tell the cases apart. */
ZARNIK_EXPORT int zarnik_prov_emu_dev_init(const struct zarnik_prov_emu_dev_init_attr *attr,
					   void **emu_dev_ctx_out); /* 0 */
ZARNIK_EXPORT void zarnik_prov_emu_dev_uninit(void *emu_dev_ctx);
/* The default 0 reads as success, so clear caps first, otherwise a missing slot leaves whatever
   was there. */
ZARNIK_EXPORT int zarnik_prov_caps_query(void *sctx, struct zarnik_prov_caps *caps); /* 0 */
ZARNIK_EXPORT struct cJSON *zarnik_prov_debug_stats_query(void *handler);           /* null */
ZARNIK_EXPORT struct cJSON *zarnik_prov_res_query(void *handler);                   /* null */
/* 0 without reaching the provider when the vector is ZARNIK_PROV_NO_MSIX_VECTOR. */
ZARNIK_EXPORT int zarnik_prov_dev_config_msix_send(uint16_t msix_cfg_vector, void *emu_dev_ctx); /* 0 */
/* Here the missing slot is reported as an error, since mem would otherwise be taken for real data. */
ZARNIK_EXPORT int zarnik_prov_dev_mem_dump(void *handler, struct ibv_pd *pd, uint64_t addr, int num_dword,
					   uint32_t *mem); /* -95 */
ZARNIK_EXPORT int zarnik_prov_dirtymap_dp_mkey_create(struct zarnik_device *dev,
						      struct zarnik_migration_log *log); /* 0 */
ZARNIK_EXPORT void zarnik_prov_dirtymap_dp_mkey_destroy(struct zarnik_device *dev);
ZARNIK_EXPORT int zarnik_prov_cq_dim_init(const struct zarnik_context *ctx, void *handler); /* 0 */
ZARNIK_EXPORT void zarnik_prov_cq_dim_destroy(void *handler);
ZARNIK_EXPORT int zarnik_prov_rx_dma_q_num_modify(void *handler, int count);  /* 0 */
ZARNIK_EXPORT int zarnik_prov_coredump_create(void *handler);                 /* -95 */
ZARNIK_EXPORT int zarnik_prov_rx_cq_dim_config(void *handler, bool enable);   /* -95 */
ZARNIK_EXPORT int zarnik_prov_dma_q_rec_config(void *handler, bool enable);   /* -95 */
ZARNIK_EXPORT int zarnik_prov_dma_q_inject_cqe_err(void *handler, uint64_t qp_num,
						   uint64_t *armed); /* -95 */
ZARNIK_EXPORT struct cJSON *zarnik_prov_dma_q_dump(void *handler); /* null */
ZARNIK_EXPORT int zarnik_prov_ctrl_vq_offloads_config(struct zarnik_device *dev,
						      struct zarnik_prov_ctrl_offloads *offloads); /* -95 */
/* Without a registered table the answer is false, so asking before registration looks the same as
   missing hardware support. */
ZARNIK_EXPORT bool zarnik_prov_is_xka_supported(void); /* false */
/* Builds the provider's attributes from the device, `sf_ctx` and `plix`. */
ZARNIK_EXPORT int zarnik_prov_dev_config_msix_init(struct zarnik_device *dev, struct vnet_sf_context *sf_ctx,
						   struct zarnik_plix *plix,
						   struct zarnik_prov_emu_dev_context *emu_dev_ctx); /* 0 */
/* Accepts a void pointer although the matching init takes a typed context, so the compiler does
   not check what is passed. */
ZARNIK_EXPORT void zarnik_prov_dev_config_msix_uninit(void *emu_dev_ctx);
ZARNIK_EXPORT int zarnik_prov_dev_features_update(struct zarnik_device *dev);               /* 0 */
ZARNIK_EXPORT struct ibv_pd *zarnik_prov_ibv_pd_get(const struct zarnik_device *dev);        /* null */
ZARNIK_EXPORT struct ibv_context *zarnik_prov_ibv_ctx_get(const struct zarnik_device *dev);  /* null */
ZARNIK_EXPORT struct plix_cross_mkey *zarnik_prov_cross_mkey_get(const struct zarnik_device *dev); /* null */
ZARNIK_EXPORT int zarnik_prov_pkt_cnt_config(struct zarnik_device *dev, bool enable); /* -95 */
ZARNIK_EXPORT int zarnik_prov_aarfs_config(struct zarnik_device *dev, bool enable);   /* -95 */
ZARNIK_EXPORT struct cJSON *zarnik_prov_aarfs_hash_dump(void *handler, struct ibv_pd *pd, int dev_id); /* null */
ZARNIK_EXPORT struct cJSON *zarnik_prov_aarfs_mru_dump(void *handler, struct ibv_pd *pd);   /* null */
ZARNIK_EXPORT struct cJSON *zarnik_prov_aarfs_stats_dump(void *handler, struct ibv_pd *pd); /* null */
ZARNIK_EXPORT int zarnik_prov_aarfs_add_num_q_get(void *handler, int *num_of_add_q); /* -95 */
/* queue_id is an int here but 16 bits wide in the slot, so it must lie within 0 to 65535; 65536
   would arrive as queue 0. */
ZARNIK_EXPORT int zarnik_prov_aarfs_add_fetch(void *handler, int queue_id,
					      struct zarnik_aarfs_attr *attr); /* -95 */
ZARNIK_EXPORT int zarnik_prov_aarfs_del_fetch(void *handler, struct zarnik_aarfs_attr *attr); /* -95 */
ZARNIK_EXPORT int zarnik_prov_host_channel_init(struct zarnik_device *dev); /* 0 */
ZARNIK_EXPORT void zarnik_prov_host_channel_uninit(struct zarnik_device *dev);
/* The result is a set of feature bits and not a status: 0 means that the provider contributes
   none. */
ZARNIK_EXPORT uint64_t zarnik_prov_feature_cap_get(struct zarnik_caps *caps,
						   struct zarnik_prov_caps *prov_caps); /* 0 */
ZARNIK_EXPORT int zarnik_prov_net_dim_config(void *dev, void *ibv_ctx, bool enable); /* -95 */
ZARNIK_EXPORT int zarnik_prov_devx_info_get(void *handler, struct zarnik_prov_devx_object_info *info); /* -95 */
ZARNIK_EXPORT void zarnik_prov_devx_info_cleanup(void *handler, struct zarnik_prov_devx_object_info *info);

/* Dispatchers of the per-queue table. */
/* `attr` zeroed by the caller with idx, tisn_or_qpn and features set; the rest
 * is filled here. Null with errno EINVAL when a ring address is misaligned. */
ZARNIK_EXPORT struct zarnik_prov_vq *zarnik_prov_vq_create(struct zarnik_device *dev,
							   struct zarnik_prov_vq_init_attr *attr); /* null */
ZARNIK_EXPORT void zarnik_prov_vq_destroy(struct zarnik_prov_vq *vq);
ZARNIK_EXPORT int zarnik_prov_vq_modify(struct zarnik_prov_vq *vq, uint64_t mask,
					struct zarnik_prov_vq_attr *attr); /* -95 */
ZARNIK_EXPORT int zarnik_prov_vq_batch_modify(struct zarnik_prov_vq **vqs, uint64_t mask,
					      struct zarnik_prov_vq_attr **attrs, int num); /* -95 */
ZARNIK_EXPORT int zarnik_prov_vq_query(struct zarnik_prov_vq *vq, struct zarnik_prov_vq_attr *attr); /* -95 */
ZARNIK_EXPORT int zarnik_prov_vq_counter_query(struct zarnik_prov_vq *vq,
					       struct zarnik_prov_vq_counter *counter); /* 0 */
ZARNIK_EXPORT int zarnik_prov_vq_counter_reset(struct zarnik_prov_vq *vq);              /* 0 */
ZARNIK_EXPORT struct cJSON *zarnik_prov_vq_dbg_stats_query(struct zarnik_prov_vq *vq);     /* null */
ZARNIK_EXPORT struct cJSON *zarnik_prov_vq_latency_stats_query(struct zarnik_prov_vq *vq); /* null */
ZARNIK_EXPORT void zarnik_prov_vq_stats_clear(struct zarnik_prov_vq *vq);
ZARNIK_EXPORT int zarnik_prov_vq_rq_query(struct zarnik_prov_vq *vq, struct zarnik_prov_rq *rq); /* -95 */
ZARNIK_EXPORT int zarnik_prov_vq_rq_set_err(struct zarnik_prov_vq *vq, uint32_t *rq_num);       /* -95 */
/* Takes just an index, as the creation attributes are assembled behind this call. The destroy call
   names no queue, so a device has one tunnel at a time. */
ZARNIK_EXPORT int zarnik_prov_ctrl_vq_tunnel_create(struct zarnik_device *dev, int idx);        /* -95 */
ZARNIK_EXPORT void zarnik_prov_ctrl_vq_tunnel_destroy(struct zarnik_device *dev);
ZARNIK_EXPORT int zarnik_prov_dbg_get_mem(void *handler, uint32_t emu_crossing_mkey, uint64_t addr,
					  int num_dword, uint32_t *mem); /* -95 */
ZARNIK_EXPORT int zarnik_prov_vq_dbg_get_ring(void *handler, uint32_t emu_crossing_mkey, uint64_t hdr_addr,
					      uint16_t hdr_num_dword, uint32_t *hdr_data, uint64_t elem_addr,
					      uint16_t elem_num_dword, uint32_t *elem_data); /* -95 */
ZARNIK_EXPORT int zarnik_prov_vq_hw_idx_batch_query(struct zarnik_prov_vq **vqs,
						    struct zarnik_prov_vq_attr *attrs, int num); /* -95 */
/* The default is also 0, so the result alone does not show that cqn was written; initialise it
   before the call. */
ZARNIK_EXPORT int zarnik_prov_vq_rq_cqn_get(struct zarnik_prov_vq *vq, int *cqn);         /* 0 */
ZARNIK_EXPORT int zarnik_prov_vq_drop_cnt_config(struct zarnik_prov_vq *vq, bool enable); /* 0 */
ZARNIK_EXPORT int zarnik_prov_vq_drop_cnt_poll(struct zarnik_prov_vq *vq);                /* 0 */
/* The default also stores 0 in val, so a reader that sums up drops can use the value without
   checking for a provider. */
ZARNIK_EXPORT int zarnik_prov_vq_drop_cnt_cache_get(struct zarnik_prov_vq *vq,
						    uint64_t *val); /* 0, and *val = 0 */
ZARNIK_EXPORT int zarnik_prov_vq_hw_idx_get(const struct zarnik_device *dev, struct plix_dma_q *dma_q,
					    const struct plix_cross_mkey *xmkey, int idx); /* 0 */
ZARNIK_EXPORT int zarnik_prov_vq_hw_idx_recover(const struct zarnik_device *dev, int num_eth_queues,
						bool ctrl_queue, uint16_t ctrl_queue_idx, bool admin_queue,
						uint16_t admin_queue_idx); /* 0 */
ZARNIK_EXPORT int zarnik_prov_pkt_cnt_reset(struct zarnik_device *dev, struct zarnik_prov_vq **vqs,
					    int num); /* -95 */
ZARNIK_EXPORT int zarnik_prov_pkt_cnt_query(struct zarnik_prov_vq *vq, struct cJSON *stats); /* -95 */
ZARNIK_EXPORT int zarnik_prov_vq_start_logging(struct zarnik_prov_vq *vq, uint64_t mask,
					       struct zarnik_prov_vq_attr *attr); /* 0 */
ZARNIK_EXPORT int zarnik_prov_vq_stop_logging(struct zarnik_prov_vq *vq, uint64_t mask,
					      struct zarnik_prov_vq_attr *attr); /* 0 */
/* A result of 0 can come from a missing slot; zero info first so that the later cleanup is not
   given leftover values. */
ZARNIK_EXPORT int zarnik_prov_vq_devx_info_get(struct zarnik_prov_vq *vq,
					       struct zarnik_vq_devx_object_info *info); /* 0 */
ZARNIK_EXPORT void zarnik_prov_vq_devx_info_cleanup(void *handler, struct zarnik_vq_devx_object_info *info);
ZARNIK_EXPORT int zarnik_prov_net_dim_query(struct zarnik_prov_vq *vq, struct cJSON *stats); /* -95 */

/* Dispatchers of the admin-queue table. */
ZARNIK_EXPORT int zarnik_prov_admin_queue_create(struct zarnik_device *dev, int idx); /* -95 */
ZARNIK_EXPORT void zarnik_prov_admin_queue_destroy(struct zarnik_device *dev);
/* The default 0 lets device start-up go on when the provider has no such step. */
ZARNIK_EXPORT int zarnik_prov_admin_queue_ready(struct zarnik_device *dev, uint16_t idx);     /* 0 */
ZARNIK_EXPORT struct plix_dma_q *zarnik_prov_admin_get_dma_q(struct zarnik_admin_vq *admin_vq); /* null */
ZARNIK_EXPORT struct ibv_cq *zarnik_prov_admin_get_dma_cq(struct zarnik_admin_vq *admin_vq);    /* null */
/* Nothing signals a missing slot, so clear vq before the call if its contents are tested
   afterwards. */
ZARNIK_EXPORT void zarnik_prov_get_admin_q(struct zarnik_device *dev, struct zarnik_prov_vq *vq);
ZARNIK_EXPORT struct plix_virtio_admin_cmd_layout *zarnik_prov_admin_cmd_layout_get(struct plix_vq_cmd *cmd); /* null */
ZARNIK_EXPORT void zarnik_prov_admin_cmd_complete(struct plix_vq_cmd *cmd, int status, int status_qualifier,
						  bool dnr);
/* For the four length calls a default of 0 looks the same as an empty command. */
ZARNIK_EXPORT size_t zarnik_prov_admin_cmd_get_total_len(struct plix_vq_cmd *cmd);          /* 0 */
ZARNIK_EXPORT size_t zarnik_prov_admin_cmd_specific_data_len_get(struct plix_vq_cmd *cmd);  /* 0 */
ZARNIK_EXPORT size_t zarnik_prov_admin_cmd_out_len_get(struct plix_vq_cmd *cmd);            /* 0 */
ZARNIK_EXPORT size_t zarnik_prov_admin_cmd_hdr_len_get(struct plix_vq_cmd *cmd);            /* 0 */
/* Test the result before dereferencing it: null means there is no place to store state, which
   differs from a place that holds a null pointer. */
ZARNIK_EXPORT void **zarnik_prov_admin_cmd_priv(struct plix_vq_cmd *cmd);                   /* null */
/* With -95 no slot has run, so done_fn will not be called and the caller must finish the command
   itself. */
ZARNIK_EXPORT int zarnik_prov_admin_cmd_layout_data_read(struct plix_vq_cmd *cmd, size_t total_len, void *lbuf,
							 uint32_t lbuf_mkey, zarnik_prov_cmd_done_fn done_fn,
							 size_t layout_offset); /* -95 */
ZARNIK_EXPORT int zarnik_prov_admin_cmd_layout_data_write(struct plix_vq_cmd *cmd, size_t total_len, void *lbuf,
							  uint32_t lbuf_mkey,
							  zarnik_prov_cmd_done_fn done_fn); /* -95 */

ZARNIK_END_DECLS

#endif
