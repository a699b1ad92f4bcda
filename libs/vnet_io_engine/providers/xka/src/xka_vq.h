// The provider's virtqueues on the accelerator: the objects that carry one
// data queue (handler context, doorbell CQ and its mapping, MSI-X vector,
// network SQ or RQ with its CQ and handler), their creation with the unwind
// of every step done, destruction, and state changes (xka_vq.cc).
#pragma once

#include <cstdint>

#include "xka_emu_dev.h"
#include "xka_msix.h"

struct qor5dv_devx_obj;

struct zarnik_xka_nw_sq {
	uint64_t wq_ring_daddr = 0;
	zarnik_xka_cq cq;
	zembra_sq *sq = nullptr;
};

struct zarnik_xka_nw_rq {
	uint64_t wq_ring_daddr = 0;
	uint64_t wq_dbr_daddr = 0;
	zarnik_xka_cq cq;
	zembra_rq *rq = nullptr;
};

struct zarnik_emu_db_to_cq_ctx {
	uint32_t emu_db_to_cq_id = 0;
	qor5dv_devx_obj *obj = nullptr;
};

struct zarnik_xka_mrg_buff {
	bool is_enabled = false;
	uint64_t rq_wqe_shadow = 0;
};

struct zarnik_xka_vq {
	zembra_event_handler *db_handler = nullptr;
	zembra_event_handler *rq_nw_handler = nullptr;
	zarnik_emu_db_to_cq_ctx guest_db_to_cq_ctx;
	zarnik_xka_cq db_cq;
	uint64_t heap_memory = 0;
	uint64_t xka_err_daddr = 0;
	uint64_t xka_nw_rq_err_daddr = 0;
	zarnik_xka_nw_sq nw_sq;
	zarnik_xka_nw_rq nw_rq;
	zarnik_xka_ctx *xka_ctx = nullptr;
	zarnik_xka_emu_dev_ctx *emu_dev_ctx = nullptr;
	zarnik_device *dev = nullptr;
	uint16_t idx = 0;
	uint16_t vq_id = 0;
	bool vq_id_taken = false;
	zarnik_xka_vq_type vq_type = ZARNIK_XKA_VQ_RQ;
	zarnik_xka_vq_counters *host_vq_counters = nullptr;
	uint32_t sf_mkey = 0;
	uint32_t emu_dev_xmkey = 0;
	uint16_t msix_vector = 0xffff;
	uint32_t db_hdlr_eu = 0;
	uint32_t nw_hdlr_eu = 0;
	bool db_eu_taken = false;
	bool nw_eu_taken = false;
	uint8_t default_outbox_type = 0;
	uint64_t aux_shared_mem_ctx = 0;
	int32_t event_ctx_entry = -1; // slot index of the event-context pool, -1 none
	uint64_t cq_dim_stat_addr = 0;
	uint64_t rq_shadow_daddr = 0;
	zarnik_xka_mrg_buff mrg_buff;
	bool rq_forced_err = false;
	uint64_t packed_vq_shadow_ring = 0;
	uint16_t queue_size = 0;
	uint16_t db_eu_pos = 0xffff;
	uint16_t nw_eu_pos = 0xffff;
	bool db_cq_shared = false; // the transmit scheduler's trigger CQ
	zarnik_xka_tx_sched_hash_entry *hash_entry = nullptr; // its scheduler hash slot, while it has one
};

// Queue kinds.
inline bool zarnik_xka_vq_is_packed(zarnik_xka_vq_type t)
{
	return t > ZARNIK_XKA_VQ_ADMIN;
}
inline bool zarnik_xka_vq_is_ctrl_or_admin(zarnik_xka_vq_type t)
{
	return t == ZARNIK_XKA_VQ_CTRL || t == ZARNIK_XKA_VQ_ADMIN || t == ZARNIK_XKA_VQ_PACKED_CTRL ||
	       t == ZARNIK_XKA_VQ_PACKED_ADMIN;
}
inline bool zarnik_xka_vq_is_tx(zarnik_xka_vq_type t)
{
	return t == ZARNIK_XKA_VQ_SQ || t == ZARNIK_XKA_VQ_PACKED_SQ;
}
inline bool zarnik_xka_vq_is_rx(zarnik_xka_vq_type t)
{
	return t == ZARNIK_XKA_VQ_RQ || t == ZARNIK_XKA_VQ_PACKED_RQ;
}

extern "C" {
zarnik_prov_vq *zarnik_xka_vq_create(zarnik_device *dev, zarnik_prov_vq_init_attr *attr);
void zarnik_xka_vq_destroy(zarnik_prov_vq *prov_vq);
int zarnik_xka_vq_modify(zarnik_prov_vq *prov_vq, uint64_t mask, zarnik_prov_vq_attr *attr);
int zarnik_xka_vq_start_logging(zarnik_prov_vq *prov_vq, uint64_t mask, zarnik_prov_vq_attr *attr);
// `num` queues (at most 256) to the state of `attrs[0]` in one batch.
int zarnik_xka_vq_batch_modify(zarnik_prov_vq **prov_vqs, uint64_t mask, zarnik_prov_vq_attr **attrs, int num);
int zarnik_xka_vq_rq_set_err(zarnik_prov_vq *prov_vq, uint32_t *rq_num);
int zarnik_xka_vq_rq_query(zarnik_prov_vq *prov_vq, zarnik_prov_rq *rq);
int zarnik_xka_vq_rq_cqn_get(zarnik_prov_vq *prov_vq, int *cqn);
// Control and admin queues: the tunnel of the control queue is not built
// yet (-95).
int zarnik_xka_ctrl_vq_create(zarnik_xka_vq *vq, zarnik_xka_ctx *xka_ctx, zarnik_xka_emu_dev_ctx *emu_dev_ctx,
			      const zarnik_prov_vq_init_attr *attr, uint16_t num_msix);
void zarnik_xka_ctrl_vq_destroy(zarnik_xka_vq *vq);
void zarnik_xka_dev_thread_name_fill(char *name, size_t len, const zarnik_xka_vq *vq, const char *suffix);

// The network CQ of a receive or transmit queue, for inspection.
ZARNIK_EXPORT zembra_cq *zarnik_xka_vq_nw_cq(zarnik_prov_vq *prov_vq);
// For inspection through the loaded plug-in: the queue's kind, context
// address and network queue number.
ZARNIK_EXPORT int zarnik_xka_vq_view(zarnik_prov_vq *prov_vq, int *type, uint64_t *heap_memory, uint32_t *nw_num);
}

struct plix_virtio_queue_attr;
struct plix_zarnik_migration_log;

// State changes: INIT and states other than RDY and SUSPEND do nothing.
int zarnik_xka_vq_state_modify(zarnik_xka_vq *vq, uint32_t state);
// SUSPEND suspends every queue, any other state starts them, in one
// command-queue batch (an empty one is refused, -22).
int zarnik_xka_vq_state_batch_modify(zarnik_xka_vq **vqs, uint32_t state, int num);
// The queue's handler runs once as if its doorbell had rung.
int zarnik_xka_vq_force_trigger(zarnik_xka_vq *vq);
// The network RQ of a queue forced into error: ERR to RST to RDY.
int zarnik_xka_rq_recover_to_ready(zarnik_xka_vq *vq);
// The queue's slot of the transmit scheduler's doorbell hash, host and
// device table.
int zarnik_xka_tx_sched_hash_add(zarnik_xka_vq *vq);
int zarnik_xka_tx_sched_hash_remove(zarnik_xka_vq *vq);
// Moderation of a receive queue's network CQ by `vattr`'s period mode; the
// mode is rewritten to the runtime's value.
int zarnik_xka_vq_mod(zarnik_xka_vq *vq, plix_virtio_queue_attr *vattr);
// Marks the pages of the queue's used ring in `log`: 0, -22 (no log, a
// page size of 0, beyond the log's end), -19 (a remote log and no admin
// DMA queue on the parent PF) or the write's error.
extern "C" ZARNIK_EXPORT int zarnik_xka_used_ring_mark_dirty(zarnik_device *dev, zarnik_xka_vq *vq,
							     plix_zarnik_migration_log *log);
