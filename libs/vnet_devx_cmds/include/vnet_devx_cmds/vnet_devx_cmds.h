/*
 * Firmware command wrappers for receive steering, SF set-up, RQs and queue
 * counters: one mailbox each for TIRs, RQ tables, transport domains, TISes,
 * RQs and queue counter sets; the flow-match parameter builders of steering
 * rules; device opening by name; capability queries.
 *
 * The wrappers keep no state and take no lock. Failed commands are logged
 * (one warning line with the command's opcode, status and syndrome, then the
 * wrapper's own line) and returned; nothing is retried.
 */
#ifndef VNET_DEVX_CMDS_H
#define VNET_DEVX_CMDS_H

#include <stdbool.h>
#include <stddef.h>
#include <stdint.h>

#include <zarnik/zarnik_export.h>

ZARNIK_BEGIN_DECLS

struct ibv_context;
struct qor5dv_context_attr;
struct qor5dv_devx_obj;
struct qor5dv_flow_match_parameters;

/* Hash input selection of a TIR. */
struct vnet_rx_hash_field_select {
	uint32_t l3_prot_type : 1;     /* 0 IPv4, 1 IPv6 */
	uint32_t l4_prot_type : 1;     /* 0 TCP, 1 UDP */
	uint32_t selected_fields : 30; /* 1 source IP, 2 destination IP, 4 L4 source port, 8 L4 destination port */
};

/* TIR attributes. */
struct vnet_tir_devx_attr {
	uint32_t disp_type : 4; /* 0 direct (inline_rqn), 1 indirect (indirect_table) */
	uint32_t lro_timeout_period_usecs : 16;
	uint32_t lro_enable_mask : 4;
	uint32_t lro_max_msg_sz : 8;
	uint32_t inline_rqn : 24;
	uint32_t rx_hash_symmetric : 1;
	uint32_t tunneled_offload_en : 1;
	uint32_t indirect_table : 24;
	uint32_t rx_hash_fn : 4; /* 2: Toeplitz */
	uint32_t self_lb_block : 2;
	uint32_t transport_domain : 24;
	uint32_t rx_hash_toeplitz_key[10]; /* 40 key bytes in firmware byte order */
	struct vnet_rx_hash_field_select rx_hash_field_selector_outer;
	struct vnet_rx_hash_field_select rx_hash_field_selector_inner;
};

/* RQ table attributes: `actual_size` RQ numbers follow. */
struct qor_devx_rqt_attr {
	uint8_t rq_type;
	uint32_t max_size : 16;
	uint32_t actual_size : 16;
	uint32_t rq_list[];
};

/* Work-queue part of an RQ. */
struct qor_devx_wq_attr {
	uint32_t wq_type : 4;
	uint32_t wq_signature : 1;
	uint32_t end_padding_mode : 2;
	uint32_t cd_slave : 1;
	uint32_t hds_skip_first_sge : 1;
	uint32_t log2_hds_buf_size : 3;
	uint32_t page_offset : 5;
	uint32_t lwm : 16;
	uint32_t pd : 24;
	uint32_t uar_page : 24;
	uint64_t dbr_addr;
	uint32_t hw_counter;
	uint32_t sw_counter;
	uint32_t log_wq_stride : 4;
	uint32_t log_wq_pg_sz : 5;
	uint32_t log_wq_sz : 5;
	uint32_t dbr_umem_valid : 1;
	uint32_t wq_umem_valid : 1;
	uint32_t log_hairpin_num_packets : 5;
	uint32_t log_hairpin_data_sz : 5;
	uint32_t single_wqe_log_num_of_strides : 4;
	uint32_t two_byte_shift_en : 1;
	uint32_t single_stride_log_num_of_bytes : 3;
	uint32_t dbr_umem_id;
	uint32_t wq_umem_id;
	uint64_t wq_umem_offset;
};

/* RQ attributes. */
struct qor_devx_create_rq_attr {
	uint32_t rlky : 1;
	uint32_t delay_drop_en : 1;
	uint32_t scatter_fcs : 1;
	uint32_t vsd : 1;
	uint32_t mem_rq_type : 4;
	uint32_t state : 4;
	uint32_t flush_in_error_en : 1;
	uint32_t hairpin : 1;
	uint32_t user_index : 24;
	uint32_t cqn;
	uint32_t counter_set_id : 8;
	uint32_t rmpn : 24;
	struct qor_devx_wq_attr wq_attr;
};

/* RQ states of qor_devx_rq_state_modify(). */
enum {
	QOR_DEVX_RQ_STATE_RST = 0,
	QOR_DEVX_RQ_STATE_RDY = 1,
	QOR_DEVX_RQ_STATE_ERR = 3,
};

/* Relaxed-ordering capabilities: the query fills the first three. */
struct qor_devx_relaxed_ordering_caps {
	bool relaxed_ordering_write_pci_enabled;
	bool relaxed_ordering_write;
	bool relaxed_ordering_read;
	bool relaxed_ordering_write_umr;
	bool relaxed_ordering_read_umr;
};

/* TIR: the object or null; its number in *tir_id. */
ZARNIK_EXPORT struct qor5dv_devx_obj *qor_devx_cmd_create_tir(struct ibv_context *ctx,
							      const struct vnet_tir_devx_attr *tir_attr,
							      uint32_t *tir_id);
/* Changes a TIR's hash (symmetric flag, function, key, outer selector): 0, -22 or minus errno. */
ZARNIK_EXPORT int qor_devx_tir_modify(struct qor5dv_devx_obj *obj, uint32_t tirn,
				      const struct vnet_tir_devx_attr *tir_attr);

/* RQ table: the object or null; its number in *rqt_id. */
ZARNIK_EXPORT struct qor5dv_devx_obj *qor_devx_rqt_create(struct ibv_context *ctx,
							  const struct qor_devx_rqt_attr *rqt_attr,
							  uint32_t *rqt_id);
/* Replaces an RQ table's list: 0, -22 or minus errno. */
ZARNIK_EXPORT int qor_devx_rqt_modify(struct qor5dv_devx_obj *rqt, uint32_t rqtn,
				      const struct qor_devx_rqt_attr *rqt_attr);

/* Transport domain and TIS: the object or null; the number in the last argument. */
ZARNIK_EXPORT struct qor5dv_devx_obj *qor_devx_td_create(struct ibv_context *ctx, uint32_t *td_id);
ZARNIK_EXPORT struct qor5dv_devx_obj *qor_devx_tis_create(struct ibv_context *ctx, uint32_t td,
							  uint32_t *tis_id);

/* RQ: the object or null (also for any null argument); its number in *rq_id. */
ZARNIK_EXPORT struct qor5dv_devx_obj *qor_devx_create_rq(struct ibv_context *ctx,
							 const struct qor_devx_create_rq_attr *rq_attr,
							 uint32_t *rq_id);
/* Writes the work-queue attributes into the WQ context `wq` of a mailbox
 * (its first byte); does nothing for a null argument. */
ZARNIK_EXPORT void qor_devx_fill_wq_data(void *wq, const struct qor_devx_wq_attr *wq_attr);
/* Moves an RQ from `curr_state` to `next_state` (QOR_DEVX_RQ_STATE_*): 0, -22
 * for a null object, or the command's error. */
ZARNIK_EXPORT int qor_devx_rq_state_modify(struct qor5dv_devx_obj *obj, uint32_t rqn, uint8_t curr_state,
					   uint8_t next_state);
/* Makes a ready RQ count in a queue counter set: 0, -22 or the command's error. */
ZARNIK_EXPORT int qor_devx_rq_cnt_set(struct qor5dv_devx_obj *obj, uint32_t rqn, uint8_t counter_set_id);

/* Destroys any object: -22 for null, else the destroy's result. */
ZARNIK_EXPORT int qor_devx_obj_destroy(struct qor5dv_devx_obj *obj);

/* Queue counter sets. */
ZARNIK_EXPORT struct qor5dv_devx_obj *qor_devx_q_cnt_alloc(struct ibv_context *ctx, uint8_t *counter_set_id);
ZARNIK_EXPORT void qor_devx_q_cnt_dealloc(struct qor5dv_devx_obj *obj);
/* Reads the set's out-of-buffer count: 0, -22 or the command's error. */
ZARNIK_EXPORT int qor_devx_q_cnt_query(struct qor5dv_devx_obj *obj, uint8_t counter_set_id,
				       uint64_t *out_of_buffer);
/* Clears the set: 0, -22 or the command's error. */
ZARNIK_EXPORT int qor_devx_q_cnt_clear(struct qor5dv_devx_obj *obj, uint8_t counter_set_id);

/*
 * Flow-match parameters: a size and a 512-byte match buffer whose outer
 * layer-2-to-4 headers come first. Every builder that sets fields sets the
 * size of mask and value to 512.
 */
/* Allocates a zeroed mask and value: 0, -1 for a null pointer, minus errno. */
ZARNIK_EXPORT int qor_devx_match_lyr_2_4_new(struct qor5dv_flow_match_parameters **mask,
					     struct qor5dv_flow_match_parameters **value);
/* IP version and protocol (each matched only when non-zero); with `vlan_tag`
 * and not `promisc`, only untagged or priority-tagged frames: 0 or -22. */
ZARNIK_EXPORT int qor_devx_match_lyr_2_4_init(uint8_t ip_version, uint8_t ip_protocol,
					      struct qor5dv_flow_match_parameters *mask,
					      struct qor5dv_flow_match_parameters *value, bool vlan_tag,
					      bool promisc);
/* IPv4 TCP (or UDP) with the non-zero ports: 0 or -22. */
ZARNIK_EXPORT int qor_devx_match_port_init(struct qor5dv_flow_match_parameters *mask,
					   struct qor5dv_flow_match_parameters *value, uint16_t src_port,
					   uint16_t dst_port, bool is_tcp);
/* Destination MAC: 6 mask bytes and 6 value bytes (nothing for a null argument). */
ZARNIK_EXPORT void qor_devx_match_set_mac_dst(const uint8_t *mask_mac, const uint8_t *value_mac,
					      struct qor5dv_flow_match_parameters *mask,
					      struct qor5dv_flow_match_parameters *value);
/* First VLAN id. */
ZARNIK_EXPORT void qor_devx_match_set_vlan_dst(struct qor5dv_flow_match_parameters *mask,
					       struct qor5dv_flow_match_parameters *value, uint16_t vlan_id);
ZARNIK_EXPORT void qor_devx_match_lyr_2_4_delete(struct qor5dv_flow_match_parameters *mask,
						 struct qor5dv_flow_match_parameters *value);

/* Opens the RDMA device of that name (first 64 characters) with the given
 * direct-verbs attributes; null on failure. */
ZARNIK_EXPORT struct ibv_context *qor_dv_open_device(const char *name, struct qor5dv_context_attr *attr);

/* Capability queries. */
/* The maximum number of SFs; 0 on failure. */
ZARNIK_EXPORT uint32_t qor_devx_get_max_sf(struct ibv_context *ctx);
/* Fills the relaxed-ordering capabilities the device reports: 0 or the
 * command's error (the structure then unchanged). */
ZARNIK_EXPORT int qor_devx_query_relaxed_ordering_caps(struct ibv_context *ctx,
						       struct qor_devx_relaxed_ordering_caps *caps);
/* The function's vhca id; 0xFFFF on failure. */
ZARNIK_EXPORT uint16_t vnet_devx_get_dev_vhca_id(struct ibv_context *ctx);

/* "1.0.0". */
ZARNIK_EXPORT const char *zarnik_devx_get_version(void);

ZARNIK_END_DECLS

#endif
