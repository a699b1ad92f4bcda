/*
 * The hardware-queue provider "zarnik-oqa": every virtqueue of an emulated
 * device is one of the adapter's hardware virtio queue objects. Data queues
 * move frames in the adapter (Ethernet-frame offload); the control queue and
 * the admin queue are descriptor-tunnel queues whose chains reach this
 * process over a DMA queue. The provider runs nothing per frame.
 *
 * Its tables are registered with the controller when the plug-in is loaded;
 * every slot runs on its caller's thread and the provider keeps no lock.
 */
#ifndef ZARNIK_OQA_H
#define ZARNIK_OQA_H

#include <stdbool.h>
#include <stddef.h>
#include <stdint.h>

#include <vnet_io_engine/zarnik_prov.h>
#include <zarnik/zarnik_export.h>

ZARNIK_BEGIN_DECLS

struct plix_dma_q;
struct plix_vq_cmd;
struct plix_cross_mkey;

extern const struct zarnik_prov_ops zarnik_oqa_prov_ops;
extern const struct zarnik_vq_ops zarnik_oqa_vq_ops;
extern const struct zarnik_admin_vq_ops zarnik_oqa_admin_vq_ops;

/* ---- Registration, capabilities and the device's SF ---- */

/* Sets `mrg_rxbuf`; the other flags stay as the caller set them. 0. */
int zarnik_oqa_caps_query(void *sctx, struct zarnik_prov_caps *caps);
/* The virtio features this provider offers, given what the emulation
 * context's virtio-net capabilities offer and the provider's flags. */
uint64_t zarnik_oqa_feature_cap_get(struct zarnik_caps *caps, struct zarnik_prov_caps *prov_caps);
/* The protection domain and verbs context of the device's SF, and its SF
 * crossing key; null when the device has none. */
struct ibv_pd *zarnik_oqa_ibv_pd_get(const struct zarnik_device *dev);
struct ibv_context *zarnik_oqa_ibv_ctx_get(const struct zarnik_device *dev);
struct plix_cross_mkey *zarnik_oqa_cross_mkey_get(const struct zarnik_device *dev);

/* ---- Data queues ---- */

/* A hardware queue for the queue record at attr->idx: the handle, or null
 * with errno set to a negative value (-12 for the handle, otherwise the
 * library's result). Transmit (odd) queues take attr->tisn_or_qpn. The
 * control and admin indexes become descriptor-tunnel queues. */
struct zarnik_prov_vq *zarnik_oqa_vq_create(struct zarnik_device *dev, struct zarnik_prov_vq_init_attr *attr);
void zarnik_oqa_vq_destroy(struct zarnik_prov_vq *vq);
/* The first call on a queue learns the fields the firmware lets software
 * modify (a failed query is returned); then the object is modified. */
int zarnik_oqa_vq_modify(struct zarnik_prov_vq *vq, uint64_t mask, struct zarnik_prov_vq_attr *attr);
int zarnik_oqa_start_logging(struct zarnik_prov_vq *vq, uint64_t mask, struct zarnik_prov_vq_attr *attr);
int zarnik_oqa_stop_logging(struct zarnik_prov_vq *vq, uint64_t mask, struct zarnik_prov_vq_attr *attr);
/* In order, stopping at the first failure, which is returned. */
int zarnik_oqa_vq_batch_modify(struct zarnik_prov_vq **vqs, uint64_t mask, struct zarnik_prov_vq_attr **attrs,
			       int num);
int zarnik_oqa_vq_query(struct zarnik_prov_vq *vq, struct zarnik_prov_vq_attr *attr);
int zarnik_oqa_vq_hw_idx_batch_query(struct zarnik_prov_vq **vqs, struct zarnik_prov_vq_attr *attrs, int num);
/* `counter` points at a struct plix_virtio_queue_counters_attr. */
int zarnik_oqa_vq_counter_query(struct zarnik_prov_vq *vq, struct zarnik_prov_vq_counter *counter);
/* Resets the queue's counters with the process-wide modifiable mask, learnt
 * by the first reset that finds it unknown; 0 without resetting while the
 * firmware lets nothing be modified. */
int zarnik_oqa_vq_counter_reset(struct zarnik_prov_vq *vq);
/* type 1 (a virtio queue object); num the object's id when a queue is given. */
int zarnik_oqa_vq_rq_query(struct zarnik_prov_vq *vq, struct zarnik_prov_rq *rq);
/* Sets the hardware available and used indexes of queue `idx`'s record to
 * the used index of the guest's used ring, read through `dma_q` with the
 * key `xmkey`: 0 or the error. */
int zarnik_oqa_vq_hw_idx_get(const struct zarnik_device *dev, struct plix_dma_q *dma_q,
			     const struct plix_cross_mkey *xmkey, int idx);
/* The same for every enabled data queue below `num_eth_queues`, then the
 * control and admin queues when present (enabled or not): 0 or the first
 * error, the queues before it keeping their new indexes. */
int zarnik_oqa_vq_hw_idx_recover(const struct zarnik_device *dev, int num_eth_queues, bool ctrl_queue,
				 uint16_t ctrl_queue_idx, bool admin_queue, uint16_t admin_queue_idx);

/* ---- Control tunnel and host channel ---- */

/* Bytes of each control-tunnel buffer. */
#define ZARNIK_OQA_TUNNEL_BUF_LEN 51200

/* The control queue's tunnel DMA queue with its buffers, and the control
 * queue on it: 0, -1 or -12; what was built is released on failure. */
int zarnik_vq_oqa_tunnel_create(struct zarnik_device *dev, struct zarnik_prov_vq_init_attr *attr);
/* Releases the tunnel buffers (the DMA queue's own go with it). */
void zarnik_vq_oqa_tunnel_deinit(struct zarnik_device *dev);
void zarnik_vq_oqa_tunnel_destroy(struct zarnik_device *dev);
/* The device's small DMA queue into guest memory (plix.dma_q): 0 (also when
 * it exists) or -1028. */
int zarnik_oqa_host_channel_init(struct zarnik_device *dev);
void zarnik_oqa_host_channel_uninit(struct zarnik_device *dev);
/* The host channel's receive callback: nothing is ever sent to it. */
void zarnik_oqa_vring_rx_cb_get(struct plix_dma_q *q, const void *data, uint32_t data_len, uint32_t imm_data);

/* ---- Admin queue ---- */

/* 0 or -22. */
int zarnik_oqa_admin_queue_create(struct zarnik_device *dev, struct zarnik_prov_vq_init_attr *attr);
void zarnik_oqa_admin_queue_destroy(struct zarnik_device *dev);
struct plix_dma_q *zarnik_oqa_admin_get_dma_q(struct zarnik_admin_vq *admin_vq);
struct ibv_cq *zarnik_oqa_admin_get_dma_cq(struct zarnik_admin_vq *admin_vq);
void zarnik_oqa_get_admin_q(struct zarnik_device *dev, struct zarnik_prov_vq *vq);
struct plix_virtio_admin_cmd_layout *zarnik_oqa_get_admin_cmd_layout(struct plix_vq_cmd *cmd);
/* A non-zero status is what the command completes with; status 0 takes
 * the status the qualifier stands for. */
void zarnik_oqa_admin_cmd_complete(struct plix_vq_cmd *cmd, int status, int status_qualifier, bool dnr);
size_t zarnik_oqa_admin_cmd_len_get(struct plix_vq_cmd *cmd);
void **zarnik_oqa_admin_cmd_priv(struct plix_vq_cmd *cmd);
int zarnik_oqa_admin_cmd_layout_data_read(struct plix_vq_cmd *cmd, size_t total_len, void *lbuf, uint32_t lbuf_mkey,
					  zarnik_prov_cmd_done_fn done_fn, size_t layout_offset);
int zarnik_oqa_admin_cmd_layout_data_write(struct plix_vq_cmd *cmd, size_t total_len, void *lbuf,
					   uint32_t lbuf_mkey, zarnik_prov_cmd_done_fn done_fn);

ZARNIK_END_DECLS

#endif
