/*
 * Receive steering of one device on its SF: a direct-rule NIC-receive domain
 * with one table holding, by priority, the receive-mode rules, the rules of
 * the device MAC and of the MAC table (each a set of seven rules spreading
 * traffic over the device's RQs by RSS), the drop rules, and the single
 * destination-port, VLAN and accelerated-RFS rules.
 *
 * Callers hold `struct vnet_flow_ctrl_ctx` as an opaque handle made by
 * vnet_flow_ctrl_init() and freed by vnet_flow_ctrl_cleanup(). Every function
 * returns 0 or a negative error unless its comment says otherwise.
 */
#ifndef VNET_FLOW_CTRL_H
#define VNET_FLOW_CTRL_H

#include <stdbool.h>
#include <stdint.h>

#include <zarnik/zarnik_export.h>
#include <zarnik/zarnik_net_types.h>

#include "vnet_flow_ctrl/vnet_flow_ctrl_objects.h"

#ifdef __cplusplus
extern "C" {
#endif

/* The RSS configuration: hash types (virtio-net hash-type bits), key, and the
 * RQ numbers the device RQ table is built from. */
struct vnet_rss_config {
	uint32_t hash_types;
	uint8_t hash_key[40];
	uint8_t hash_key_len;           /* at most 40 */
	uint32_t *indirection_table;    /* RQ numbers */
	uint16_t indirection_table_size;
	uint16_t max_rx_vq;             /* receive queues: the first ones of the table are used */
};

/* What a device's steering is built from. */
struct vnet_flow_ctrl_config {
	uint32_t rx_mode;                    /* enum vnet_rx_mode bits */
	struct vnet_rss_config *rss_config;
	bool enable_aarfs;
	int cqn;                             /* drop CQ; 0: made by the steering */
	struct vnet_mac_table *mac_table;    /* the caller's, alive as long as the steering */
	struct vnet_mac_table_entry *mac;    /* the device MAC entry, likewise */
	uint8_t rq_type;                     /* the RQ table's type */
};

/* A matcher template while a rule set is built. */
struct vnet_sf_flow_matcher {
	struct vnet_sf_flow_matcher *next;
	struct qor5dv_flow_match_parameters *mask;
	struct qor5dv_flow_match_parameters *value;
	uint16_t priority;
	uint8_t criteria;
	struct {
		uint8_t l3_prot_type;
		uint8_t l4_prot_type;
		uint8_t selected_fields;
	} hash_field;
};

/* The seven templates of one rule set, row 6 first. */
struct vnet_sf_flow_matcher_list {
	struct vnet_sf_flow_matcher *head;
};

/* What a single rule matches. */
struct vnet_fs_flow_matcher_attr {
	uint16_t src_port;    /* 0: not matched */
	uint16_t dst_port;    /* 0: not matched */
	const uint8_t *dmac;  /* 6 bytes matched exactly; null: not matched */
	uint16_t vid;         /* below 4096: first VLAN id; else no VLAN match */
	uint16_t priority;
	uint8_t ip_version;   /* matched when non-zero */
	uint8_t ip_proto;     /* matched when non-zero */
	bool is_tcp;
	uint16_t rq_idx;      /* VNET_FLOW_CTRL_RQ_IDX_RSS, or an index of the RQ table */
};

/* A single rule forwarding to the RSS TIR without hash (one RQ of the table). */
#define VNET_FLOW_CTRL_RQ_IDX_RSS 0xFFFF
/* VLAN ids from here on match no VLAN. */
#define VNET_FLOW_CTRL_VID_NONE 4096

/* A single rule's matcher while it is built. */
struct vnet_fs_flow_matcher {
	struct qor5dv_flow_match_parameters *mask;
	struct qor5dv_flow_match_parameters *value;
	uint16_t priority;
	uint8_t criteria;
};

/* Rule priorities (a lower one is matched first) and MAC masks and values. */
ZARNIK_EXPORT extern const uint16_t vnet_flow_dst_port_prio_base;
ZARNIK_EXPORT extern const uint16_t vnet_flow_promisc_prio_base;
ZARNIK_EXPORT extern const uint16_t vnet_flow_drop_prio_base;
ZARNIK_EXPORT extern const uint16_t vnet_flow_mac_prio_base;
ZARNIK_EXPORT extern const uint16_t vnet_flow_vlan_prio_base;
ZARNIK_EXPORT extern const uint8_t vnet_exact_mac_mask[6];
ZARNIK_EXPORT extern const uint8_t vnet_bcast_mac[6];
ZARNIK_EXPORT extern const uint8_t vnet_unicast_mac_mask[6];
ZARNIK_EXPORT extern const uint8_t vnet_unicast_mac_addr[6];
ZARNIK_EXPORT extern const uint8_t vnet_multicast_mac_mask[6];
ZARNIK_EXPORT extern const uint8_t vnet_multicast_mac_addr[6];

/* Set-up and teardown. `cfg` may be null. */
ZARNIK_EXPORT int vnet_flow_ctrl_init(struct vnet_sf_context *sf_ctx, const struct vnet_flow_ctrl_config *cfg,
				      struct vnet_flow_ctrl_ctx **out);
ZARNIK_EXPORT int vnet_flow_ctrl_cleanup(struct vnet_flow_ctrl_ctx *ctx);
ZARNIK_EXPORT int vnet_flow_ctrl_ctx_cleanup(struct vnet_flow_ctrl_ctx *ctx);
ZARNIK_EXPORT int vnet_flow_ctrl_flow_steering_init(struct vnet_flow_ctrl_ctx *ctx);
ZARNIK_EXPORT int vnet_flow_ctrl_flow_steering_uninit(struct vnet_flow_ctrl_ctx *ctx);

/* Configurations. */
ZARNIK_EXPORT void vnet_flow_ctrl_config_default(struct vnet_flow_ctrl_config *cfg);
/* The default configuration with RSS over `n` RQ numbers (1 to 128). */
ZARNIK_EXPORT int vnet_flow_ctrl_config_create_default_with_rss(struct vnet_flow_ctrl_config *cfg,
								 const uint32_t *rqns, uint16_t n);
ZARNIK_EXPORT void vnet_flow_ctrl_config_destroy(struct vnet_flow_ctrl_config *cfg);

/* Receive mode (enum vnet_rx_mode bits). */
ZARNIK_EXPORT int vnet_flow_ctrl_set_rx_mode(struct vnet_flow_ctrl_ctx *ctx, uint32_t rx_mode);
ZARNIK_EXPORT int vnet_flow_ctrl_rx_mode_init(struct vnet_flow_ctrl_ctx *ctx, uint32_t rx_mode);
ZARNIK_EXPORT int vnet_flow_ctrl_rx_mode_destroy(struct vnet_flow_ctrl_ctx *ctx);

/* MAC rule sets. */
ZARNIK_EXPORT int vnet_flow_ctrl_add_mac(struct vnet_flow_ctrl_ctx *ctx, const uint8_t *mac,
					 struct vnet_rss_flow_list **out);
ZARNIK_EXPORT int vnet_flow_ctrl_remove_mac(struct vnet_flow_ctrl_ctx *ctx, struct vnet_rss_flow_list *flow);
ZARNIK_EXPORT int vnet_flow_ctrl_mac_flow_apply(struct vnet_flow_ctrl_ctx *ctx, const uint8_t *mac,
						struct vnet_rss_flow_list **out);
ZARNIK_EXPORT int vnet_flow_ctrl_mac_flow_destroy(struct vnet_flow_ctrl_ctx *ctx, struct vnet_rss_flow_list **flow);
ZARNIK_EXPORT int vnet_flow_ctrl_mac_table_flows_apply(struct vnet_flow_ctrl_ctx *ctx, struct vnet_mac_table *table);
ZARNIK_EXPORT int vnet_flow_ctrl_flows_apply(struct vnet_flow_ctrl_ctx *ctx, uint32_t rx_mode,
					     struct vnet_mac_table *table, struct vnet_mac_table_entry *mac);
ZARNIK_EXPORT int vnet_flow_ctrl_flows_destroy(struct vnet_flow_ctrl_ctx *ctx, struct vnet_mac_table *table,
					       struct vnet_mac_table_entry *mac);
ZARNIK_EXPORT bool vnet_flow_ctrl_ether_addr_is_zero(const uint8_t *addr);

/* RSS. */
ZARNIK_EXPORT int vnet_flow_ctrl_set_rss_config(struct vnet_flow_ctrl_ctx *ctx, const struct vnet_rss_config *rss);
/* One RSS rule set at `prio` (and two below it); `mask` and `value`, both or
 * neither, match the destination MAC. */
ZARNIK_EXPORT int vnet_flow_ctrl_rss_flow_apply(struct vnet_flow_ctrl_ctx *ctx, uint16_t prio, const uint8_t *mask,
						const uint8_t *value, struct vnet_rss_flow_list **out);
ZARNIK_EXPORT int vnet_flow_ctrl_rss_flow_destroy(struct vnet_rss_flow_list **flow);
ZARNIK_EXPORT int vnet_flow_ctrl_flow_matcher_rss_expand(uint16_t prio, struct vnet_sf_flow_matcher_list **out,
							 bool vlan);
ZARNIK_EXPORT void vnet_flow_ctrl_flow_matcher_rss_destroy(struct vnet_sf_flow_matcher_list *list);
ZARNIK_EXPORT int vnet_flow_ctrl_vlan_rss_flow_apply_internal(struct vnet_flow_ctrl_ctx *ctx, const uint8_t *mask,
							      const uint8_t *value, uint16_t vid,
							      struct vnet_rss_flow_list **out);
ZARNIK_EXPORT int vnet_flow_ctrl_rss_flow_apply_with_vlan(struct vnet_flow_ctrl_ctx *ctx, uint16_t prio,
							  const uint8_t *mask, const uint8_t *value, uint16_t vid,
							  struct vnet_rss_flow_list **out);

/* Receive-mode rule sets. */
ZARNIK_EXPORT int vnet_flow_ctrl_promisc_flow_apply(struct vnet_flow_ctrl_ctx *ctx);
ZARNIK_EXPORT int vnet_flow_ctrl_promisc_flow_destroy(struct vnet_flow_ctrl_ctx *ctx);
ZARNIK_EXPORT int vnet_flow_ctrl_allmulti_flow_apply(struct vnet_flow_ctrl_ctx *ctx);
ZARNIK_EXPORT int vnet_flow_ctrl_allmulti_flow_destroy(struct vnet_flow_ctrl_ctx *ctx);
ZARNIK_EXPORT int vnet_flow_ctrl_alluni_flow_apply(struct vnet_flow_ctrl_ctx *ctx);
ZARNIK_EXPORT int vnet_flow_ctrl_alluni_flow_destroy(struct vnet_flow_ctrl_ctx *ctx);
ZARNIK_EXPORT int vnet_flow_ctrl_allbcast_flow_apply(struct vnet_flow_ctrl_ctx *ctx);
ZARNIK_EXPORT int vnet_flow_ctrl_allbcast_flow_destroy(struct vnet_flow_ctrl_ctx *ctx);
ZARNIK_EXPORT int vnet_flow_ctrl_nouni_flow_apply(struct vnet_flow_ctrl_ctx *ctx);
ZARNIK_EXPORT int vnet_flow_ctrl_nouni_flow_destroy(struct vnet_flow_ctrl_ctx *ctx);
ZARNIK_EXPORT int vnet_flow_ctrl_nomulti_flow_apply(struct vnet_flow_ctrl_ctx *ctx);
ZARNIK_EXPORT int vnet_flow_ctrl_nomulti_flow_destroy(struct vnet_flow_ctrl_ctx *ctx);
ZARNIK_EXPORT int vnet_flow_ctrl_nobcast_flow_apply(struct vnet_flow_ctrl_ctx *ctx);
ZARNIK_EXPORT int vnet_flow_ctrl_nobcast_flow_destroy(struct vnet_flow_ctrl_ctx *ctx);
/* One rule to the drop TIR. */
ZARNIK_EXPORT int vnet_flow_ctrl_drop_flow_apply(struct vnet_flow_ctrl_ctx *ctx, uint16_t prio, const uint8_t *mask,
						 const uint8_t *value, struct vnet_flow_ctrl_dev_flow **out);
ZARNIK_EXPORT int vnet_flow_ctrl_drop_flow_destroy(struct vnet_flow_ctrl_dev_flow **flow);

/* Single rules. A rule whose destroy the card refuses is never dropped: its
 * deletion (here, of a VLAN or accelerated-RFS rule, or the rule a new
 * destination port replaces) returns the error and leaves the rule listed,
 * still steering, for a later deletion or the teardown. */
ZARNIK_EXPORT int vnet_flow_ctrl_flow_list_create(struct vnet_fs_flow_list **out);
ZARNIK_EXPORT int vnet_flow_ctrl_flow_list_destroy(struct vnet_fs_flow_list **list);
ZARNIK_EXPORT int vnet_flow_ctrl_flow_matcher_fill(struct qor5dv_flow_match_parameters *mask,
						   struct qor5dv_flow_match_parameters *value,
						   const struct vnet_fs_flow_matcher_attr *attr,
						   struct vnet_fs_flow_matcher *matcher, bool vlan);
ZARNIK_EXPORT int vnet_flow_ctrl_flow_add(struct vnet_flow_ctrl_ctx *ctx, const struct vnet_fs_flow_matcher_attr *attr,
					  struct vnet_fs_flow_list *list, struct vnet_fs_dev_flow **out);
ZARNIK_EXPORT int vnet_flow_ctrl_flow_del(struct vnet_fs_flow_list *list, struct vnet_fs_dev_flow *flow);

/* VLAN rules: frames of VLAN `vid` to `mac` go to one RQ of the RQ table;
 * a null or all-zero `mac` (promiscuous mode) matches any destination. */
ZARNIK_EXPORT int vnet_flow_ctrl_vlan_flow_init(struct vnet_fs_vlan_flow *vlan);
ZARNIK_EXPORT int vnet_flow_ctrl_vlan_flow_uninit(struct vnet_fs_vlan_flow *vlan);
ZARNIK_EXPORT int vnet_flow_ctrl_vlan_flow_add(struct vnet_flow_ctrl_ctx *ctx, const uint8_t *mac, uint16_t vid,
					       struct vnet_fs_dev_flow **out);
ZARNIK_EXPORT int vnet_flow_ctrl_vlan_flow_del(struct vnet_flow_ctrl_ctx *ctx, struct vnet_fs_dev_flow *flow);

/* Destination-port rules; the RQ index must be below both the queue-pair
 * count of the protocol's first rule and the RQ table's size (-22). */
ZARNIK_EXPORT int vnet_flow_ctrl_modify_dst_port(struct vnet_flow_ctrl_ctx *ctx, struct vnet_mac_table_entry *mac,
						 uint32_t rx_mode, uint8_t num_qp, bool is_tcp, uint16_t dst_port,
						 uint16_t rq_idx);
ZARNIK_EXPORT int vnet_flow_ctrl_dst_port_flow_apply(struct vnet_flow_ctrl_ctx *ctx, uint16_t prio,
						     const uint8_t *mac, struct vnet_dst_port_flow *dp,
						     uint16_t rq_idx, uint16_t dst_port, bool is_tcp, uint8_t num_qp);
ZARNIK_EXPORT int vnet_flow_ctrl_flow_matcher_port_init(struct vnet_fs_flow_matcher *matcher, uint16_t prio,
							uint16_t src_port, uint16_t dst_port, bool is_tcp);
ZARNIK_EXPORT int vnet_flow_ctrl_dst_port_flow_init(struct vnet_dst_port_flow *dp, uint8_t num_qp, bool is_tcp,
						    struct vnet_fs_flow_list **out);
/* Every destination-port rule of the device; a failed rule destroy is returned. */
ZARNIK_EXPORT int vnet_flow_ctrl_dst_port_flow_destroy(struct vnet_flow_ctrl_ctx *ctx);
ZARNIK_EXPORT int vnet_flow_ctrl_dst_port_flow_destroy_internal(struct vnet_dst_port_flow *dp);
ZARNIK_EXPORT int vnet_flow_ctrl_dst_port_flow_destroy_type(struct vnet_dst_port_flow *dp, bool is_tcp);

/* Accelerated RFS. Additions and deletions may come from a thread of their
 * own (the controller's RFS thread) while the device's worker changes the
 * rest of the steering; that thread must have stopped calling them before
 * vnet_flow_ctrl_cleanup(), which destroys their lock. */
ZARNIK_EXPORT int vnet_flow_ctrl_aarfs_flow_init(struct vnet_fs_aarfs_flow *aarfs);
ZARNIK_EXPORT int vnet_flow_ctrl_aarfs_flow_uninit(struct vnet_fs_aarfs_flow *aarfs);
ZARNIK_EXPORT int vnet_flow_ctrl_aarfs_flow_cleanup(struct vnet_fs_aarfs_flow *aarfs);
ZARNIK_EXPORT int vnet_flow_ctrl_aarfs_flows_cleanup(struct vnet_flow_ctrl_ctx *ctx);
ZARNIK_EXPORT bool vnet_flow_ctrl_aarfs_port_find(struct vnet_fs_aarfs_flow *aarfs, struct vnet_fs_aarfs_rq_flow **out,
						  uint16_t src_port, uint16_t dst_port, uint16_t rq_idx);
/* `mac` may be null. -22 for a port of 0 or an RQ index outside the RQ table. */
ZARNIK_EXPORT int vnet_flow_ctrl_aarfs_flow_add(struct vnet_flow_ctrl_ctx *ctx, const uint8_t *mac, uint16_t src_port,
						uint16_t dst_port, uint16_t rq_idx);
ZARNIK_EXPORT int vnet_flow_ctrl_aarfs_flow_del(struct vnet_flow_ctrl_ctx *ctx, uint16_t src_port, uint16_t dst_port,
						uint16_t rq_idx);

#ifdef __cplusplus
}
#endif

#endif
