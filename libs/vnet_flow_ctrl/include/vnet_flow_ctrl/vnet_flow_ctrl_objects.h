/*
 * The steering objects beneath a device's receive rules, all made on the
 * device's SF: the device RQ table built from the device's RQ numbers, the
 * TIR cache (one TIR with its direct-rule destination action per distinct
 * attribute set), the seven RSS TIRs, the RSS hash change on every cached
 * TIR, and the drop path (a CQ, an RQ that never gets buffers, a one-entry
 * RQ table and a TIR) to which the drop rules forward.
 *
 * `struct vnet_flow_ctrl_ctx` is laid out here for this library and its
 * tests; other callers hold it as an opaque handle.
 */
#ifndef VNET_FLOW_CTRL_OBJECTS_H
#define VNET_FLOW_CTRL_OBJECTS_H

#include <pthread.h>
#include <stdbool.h>
#include <stdint.h>

#include <zarnik/zarnik_export.h>
#include <zarnik/zarnik_net_types.h>
#include <zarnik/zarnik_types.h> /* struct vnet_aarfs_ctx */

#include "vnet_devx_cmds/vnet_devx_cmds.h"

#ifdef __cplusplus
extern "C" {
#endif

struct ibv_context;
struct ibv_pd;
struct ibv_cq_ex;
struct qor5dv_devx_obj;
struct qor5dv_devx_umem;
struct qor5dv_dr_action;
struct qor5dv_dr_domain;
struct qor5dv_dr_table;
struct qor5dv_dr_matcher;
struct qor5dv_dr_rule;
struct qor5dv_flow_match_parameters;
struct vnet_sf_context;

/* RQ numbers an RQ list holds at most, and the entries of the RQ lists. */
#define VNET_FLOW_CTRL_MAX_QUEUES 128
#define VNET_FLOW_CTRL_RQ_LIST_LEN 256
/* The smallest device RQ table. */
#define VNET_FLOW_CTRL_RQT_MIN_SIZE 128

/* Hash types of a TIR; type t stands for the hash-type bit 1 << (t - 1). */
enum vnet_hash_type {
	VNET_HASH_TYPE_NONE = 0,
	VNET_HASH_TYPE_IPV4 = 1,
	VNET_HASH_TYPE_TCPV4 = 2,
	VNET_HASH_TYPE_UDPV4 = 3,
	VNET_HASH_TYPE_IPV6 = 4,
	VNET_HASH_TYPE_TCPV6 = 5,
	VNET_HASH_TYPE_UDPV6 = 6,
	VNET_HASH_TYPE_MAX = 7,
};

/* One TIR cache entry. */
struct vnet_tir {
	struct vnet_tir *next;
	struct vnet_tir_devx_attr attr; /* the set it was made from */
	uint32_t id;
	struct qor5dv_devx_obj *obj;
	struct qor5dv_dr_action *action;
};

struct vnet_rqt {
	uint32_t id;
	struct qor5dv_devx_obj *obj; /* null when not created */
};

/* The drop path. */
struct vnet_sf_drop {
	struct ibv_cq_ex *cq; /* made here; null when the caller's CQ is used */
	uint32_t cqn;
	struct vnet_rqt rqt;
	struct vnet_tir *tir; /* not in the cache */
	void *wqes;
	struct qor5dv_devx_umem *wqes_umem;
	struct qor5dv_devx_obj *rq;
	uint32_t rqn;
};

/* One rule of a receive-mode, MAC or drop set: its own matcher and the rule. */
struct vnet_flow_ctrl_dev_flow {
	struct vnet_flow_ctrl_dev_flow *next;
	struct qor5dv_dr_matcher *matcher;
	struct qor5dv_dr_rule *flow;
};

/* A rule set: the rules of one receive-mode kind or MAC, newest first. */
struct vnet_rss_flow_list {
	struct vnet_flow_ctrl_dev_flow *head;
};

/* One single rule (destination port, VLAN, accelerated RFS). */
struct vnet_fs_dev_flow {
	struct vnet_fs_dev_flow *next;
	struct qor5dv_dr_matcher *matcher;
	struct qor5dv_dr_rule *flow;
};

/* A list of single rules, newest first. */
struct vnet_fs_flow_list {
	struct vnet_fs_dev_flow *head;
};

/* One tracked accelerated-RFS connection. */
struct vnet_fs_aarfs_rq_flow {
	struct vnet_fs_aarfs_rq_flow *next;
	struct vnet_fs_dev_flow *rq_flow;
	uint16_t src_port;
	uint16_t dst_port;
	uint16_t rq_idx;
	int refcount; /* additions not yet matched by a deletion */
};

struct vnet_fs_aarfs_flow {
	struct vnet_fs_flow_list *flow_list;
	struct vnet_fs_aarfs_rq_flow *rq_flow_list;
	pthread_mutex_t lock;
	bool initialized;
};

/* Destination-port rules per protocol: the list and one slot per queue pair. */
struct vnet_dst_port_flow {
	struct vnet_fs_flow_list *flow_list_tcp;
	struct vnet_fs_flow_list *flow_list_udp;
	struct vnet_fs_dev_flow **rq_flow_tcp;
	struct vnet_fs_dev_flow **rq_flow_udp;
	uint16_t rq_flow_tcp_cnt; /* slots of rq_flow_tcp */
	uint16_t rq_flow_udp_cnt;
	struct vnet_fs_aarfs_flow aarfs_flow;
};

struct vnet_fs_vlan_flow {
	struct vnet_fs_flow_list *flow_list;
};

struct vnet_vlan_ctx {
	struct vnet_fs_vlan_flow vlan_flow;
	pthread_mutex_t lock;
};

struct vnet_flow_ctrl_stats {
	uint64_t flows_created;
	uint64_t flows_destroyed;
	uint64_t rules_applied;
	uint64_t rules_removed;
	uint64_t errors;
};

struct vnet_flow_ctrl_ctx {
	struct ibv_context *device_ctx;
	uint32_t td_num;
	struct vnet_sf_context *sf_ctx;
	struct ibv_pd *pd;
	int cqn;
	uint32_t rx_mode; /* enum vnet_rx_mode bits of the set-up */
	struct vnet_mac_table *mac_table_ptr;
	struct vnet_mac_table_entry *mac_ptr;
	pthread_mutex_t lock; /* guards stats */
	struct {
		struct vnet_rqt rqt; /* kept zero */
		uint32_t rq_list[VNET_FLOW_CTRL_RQ_LIST_LEN]; /* the RQ table as last written */
		struct qor5dv_dr_domain *rx_domain;
		struct qor5dv_dr_table *rx_tbl;
		struct vnet_rss_flow_list *rss_tir_list; /* kept empty */
		struct vnet_rss_flow_list *promisc_flow;
		struct vnet_rss_flow_list *allmulti_flow;
		struct vnet_rss_flow_list *alluni_flow;
		struct vnet_flow_ctrl_dev_flow *nouni_flow;
		struct vnet_flow_ctrl_dev_flow *nomulti_flow;
		struct vnet_flow_ctrl_dev_flow *nobcast_flow;
		struct vnet_rss_flow_list *allbcast_flow;
		/* Rules of rule sets whose creation failed and which the card
		 * then would not destroy: nobody else holds them, the teardown
		 * destroys them. */
		struct vnet_rss_flow_list *orphan_flow;
		pthread_mutex_t lock;
	} steer;
	struct {
		struct vnet_tir *tir_list; /* newest first */
		/* Held by every lookup, addition, hash change and emptying: the
		 * accelerated-RFS thread adds TIRs while the device's worker
		 * changes steering. */
		pthread_mutex_t lock;
	} tir_ctx;
	struct {
		struct vnet_rqt rqt;
		uint32_t rqt_id;
		uint32_t rq_list[VNET_FLOW_CTRL_RQ_LIST_LEN];
		uint16_t num_queues;
		uint8_t rq_type;
		pthread_mutex_t lock;
	} rqt_ctx;
	struct vnet_aarfs_ctx aarfs_ctx;
	struct {
		struct vnet_sf_drop drop;
		pthread_mutex_t lock;
	} drop_ctx;
	struct {
		struct vnet_dst_port_flow dp_flow;
		pthread_mutex_t lock;
	} dst_port_ctx;
	struct vnet_vlan_ctx vlan_ctx;
	struct vnet_flow_ctrl_stats stats;
};

/* TIR attribute sets and the cache. */
ZARNIK_EXPORT void vnet_flow_ctrl_tir_devx_attr_default_key(struct vnet_tir_devx_attr *attr);
ZARNIK_EXPORT void vnet_flow_ctrl_tir_devx_attr_default(struct vnet_flow_ctrl_ctx *ctx,
							struct vnet_tir_devx_attr *attr);
ZARNIK_EXPORT void vnet_flow_ctrl_tir_devx_attr_direct(struct vnet_flow_ctrl_ctx *ctx,
						       struct vnet_tir_devx_attr *attr, uint32_t rqn);
ZARNIK_EXPORT struct vnet_tir *vnet_flow_ctrl_tir_new(struct vnet_flow_ctrl_ctx *ctx,
						      const struct vnet_tir_devx_attr *attr);
ZARNIK_EXPORT void vnet_flow_ctrl_tir_delete(struct vnet_tir *tir);
ZARNIK_EXPORT struct vnet_tir *vnet_flow_ctrl_tir_lookup(struct vnet_flow_ctrl_ctx *ctx,
							 const struct vnet_tir_devx_attr *attr);
ZARNIK_EXPORT struct vnet_tir *vnet_flow_ctrl_tir_get(struct vnet_flow_ctrl_ctx *ctx,
						      const struct vnet_tir_devx_attr *attr);
ZARNIK_EXPORT int vnet_flow_ctrl_tir_modify(struct vnet_flow_ctrl_ctx *ctx, struct vnet_tir *tir,
					    const struct vnet_tir_devx_attr *attr);
ZARNIK_EXPORT int vnet_flow_ctrl_default_tir_create(struct vnet_flow_ctrl_ctx *ctx);
ZARNIK_EXPORT int vnet_flow_ctrl_default_tir_destroy(struct vnet_flow_ctrl_ctx *ctx);
ZARNIK_EXPORT enum vnet_hash_type vnet_flow_ctrl_tir_sel_to_type(struct vnet_rx_hash_field_select sel);
/* -22 for a key longer than the 40-byte key field. */
ZARNIK_EXPORT int vnet_flow_ctrl_tir_hash_modify(struct vnet_flow_ctrl_ctx *ctx,
						 const struct zarnik_hash_config *hash);

/* The device RQ table and RQ lists; every count above 128 is refused (-22). */
ZARNIK_EXPORT int vnet_flow_ctrl_rqt_init(struct vnet_flow_ctrl_ctx *ctx);
ZARNIK_EXPORT int vnet_flow_ctrl_rqt_update(struct vnet_flow_ctrl_ctx *ctx);
ZARNIK_EXPORT int vnet_flow_ctrl_set_rq_list(struct vnet_flow_ctrl_ctx *ctx, const uint32_t *rq_list,
					     uint16_t count);
ZARNIK_EXPORT int vnet_flow_ctrl_notify_queue_change(struct vnet_flow_ctrl_ctx *ctx, const uint32_t *rq_list,
						     uint16_t count, uint8_t rq_type);
ZARNIK_EXPORT int vnet_flow_ctrl_mq_update(struct vnet_flow_ctrl_ctx *ctx, uint16_t mq);
ZARNIK_EXPORT int vnet_flow_ctrl_rqt_update_same_rqn(struct vnet_flow_ctrl_ctx *ctx, uint8_t num_qp,
						     uint32_t rqn);
ZARNIK_EXPORT int vnet_flow_ctrl_get_rqt_id(struct vnet_flow_ctrl_ctx *ctx);
ZARNIK_EXPORT int vnet_flow_ctrl_rqt_destroy(struct vnet_flow_ctrl_ctx *ctx);
ZARNIK_EXPORT int vnet_flow_ctrl_rqt_cleanup(struct vnet_flow_ctrl_ctx *ctx);
ZARNIK_EXPORT int vnet_flow_ctrl_rq_init(struct vnet_flow_ctrl_ctx *ctx, uint32_t cqn);
ZARNIK_EXPORT int vnet_flow_ctrl_rq_cleanup(struct vnet_flow_ctrl_ctx *ctx);

/* The drop path. */
ZARNIK_EXPORT int vnet_flow_ctrl_drop_create(struct vnet_flow_ctrl_ctx *ctx, uint32_t cqn);
ZARNIK_EXPORT int vnet_flow_ctrl_drop_destroy(struct vnet_flow_ctrl_ctx *ctx);
ZARNIK_EXPORT int vnet_flow_ctrl_drop_cq_create(struct vnet_flow_ctrl_ctx *ctx);
ZARNIK_EXPORT int vnet_flow_ctrl_drop_cqn_get(struct vnet_flow_ctrl_ctx *ctx, uint32_t *cqn);
ZARNIK_EXPORT int vnet_flow_ctrl_drop_cq_destroy(struct vnet_flow_ctrl_ctx *ctx);
ZARNIK_EXPORT int vnet_flow_ctrl_drop_rq_create(struct vnet_flow_ctrl_ctx *ctx, uint32_t cqn);
ZARNIK_EXPORT int vnet_flow_ctrl_drop_rq_destroy(struct vnet_flow_ctrl_ctx *ctx);
ZARNIK_EXPORT int vnet_flow_ctrl_drop_rqt_create(struct vnet_flow_ctrl_ctx *ctx);
ZARNIK_EXPORT int vnet_flow_ctrl_drop_rqt_destroy(struct vnet_flow_ctrl_ctx *ctx);
ZARNIK_EXPORT int vnet_flow_ctrl_drop_tir_create(struct vnet_flow_ctrl_ctx *ctx);
ZARNIK_EXPORT int vnet_flow_ctrl_drop_tir_destroy(struct vnet_flow_ctrl_ctx *ctx);

#ifdef __cplusplus
}
#endif

#endif
