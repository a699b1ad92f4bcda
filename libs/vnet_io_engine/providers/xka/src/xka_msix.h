// Doorbell CQs that wake accelerator event handlers, the per-device table of
// MSI-X vectors through which device handlers raise guest interrupts, and the
// auxiliary handlers that take over half of a large batch (xka_msix.cc).
#pragma once

#include <condition_variable>
#include <cstdint>
#include <mutex>
#include <vector>

#include "xka_internal.h"

struct qor5dv_devx_obj;

// A CQ of the process: its runtime handle, ring and doorbell record in
// accelerator memory. A doorbell CQ's ring is the shared doorbell ring (not
// its own); an alias CQ owns its ring.
struct zarnik_xka_cq {
	zembra_cq *cq = nullptr;
	uint64_t cq_ring_daddr = 0;
	uint64_t dbr_daddr = 0;
	uint32_t cq_num = 0;
	uint32_t log_cq_depth = 0;
};

struct zarnik_xka_cq_attr {
	uint8_t overrun_ignore;
	uint8_t always_armed;
};

enum zarnik_xka_db_cq_type {
	ZARNIK_XKA_DB_CQ = 0,
	ZARNIK_XKA_DB_CQ_TX_SCHED = 1, // the transmit scheduler's trigger CQ
};

// The kinds of queue that use a vector.
enum zarnik_xka_vq_type {
	ZARNIK_XKA_VQ_RQ = 0,
	ZARNIK_XKA_VQ_SQ = 1,
	ZARNIK_XKA_VQ_CTRL = 2,
	ZARNIK_XKA_VQ_ADMIN = 3,
	ZARNIK_XKA_VQ_PACKED_RQ = 4,
	ZARNIK_XKA_VQ_PACKED_SQ = 5,
	ZARNIK_XKA_VQ_PACKED_CTRL = 6,
	ZARNIK_XKA_VQ_PACKED_ADMIN = 7,
};

// One MSI-X vector of an emulated device; all zero (and not releasing) is
// free.
struct zarnik_xka_msix {
	uint32_t msix_refcount = 0;
	uint32_t cqn = 0; // the alias CQ, 0 while there is none
	uint32_t eqn = 0; // the alias EQ as the SF sees it
	qor5dv_devx_obj *obj = nullptr;          // the emulated-device EQ
	qor5dv_devx_obj *alias_eq_obj = nullptr; // its alias in the SF
	zarnik_xka_cq alias_cq;
	// The last reference is gone and its objects are being destroyed
	// outside the lock; the card allows one EQ per vector, so the entry
	// stays taken until they are.
	bool releasing = false;
};

// The device's vectors and their lock (held by its emulated-device record).
struct zarnik_xka_msix_table {
	std::mutex msix_lock;
	std::condition_variable released; // an entry left its releasing state
	std::vector<zarnik_xka_msix> msix;
};

struct zarnik_msix_init_attr {
	ibv_context *emu_mgr_ibv_ctx;
	uint32_t emu_dev_obj_id;
	uint16_t emu_dev_obj_type;
	ibv_context *sf_ib_ctx;
	uint16_t sf_vhca_id;
	uint16_t msix_vector; // 0xffff: none
};

// The queue that takes a vector: its index, kind and vector field.
struct zarnik_xka_msix_user {
	int idx;
	zarnik_xka_vq_type type;
	uint16_t *msix_vector;
};

struct zarnik_xka_emu_dev_ctx;

struct zarnik_xka_aux_handler {
	zembra_event_handler *db_handler = nullptr;
	zarnik_xka_cq db_cq;
	uint64_t aux_ctx = 0; // device address of its 40-byte context
	uint32_t eu_id = 0;
	bool eu_taken = false;
};
using zarnik_xka_rx_aux_handler = zarnik_xka_aux_handler;
using zarnik_xka_tx_aux_handler = zarnik_xka_aux_handler;

int zarnik_xka_db_cq_create(zarnik_xka_ctx *xka_ctx, ibv_context *emu_mgr_ibv_ctx, zembra_event_handler *handler,
			    const zarnik_xka_cq_attr *cq_attr, zarnik_xka_cq *cq, int db_cq_type);
// Destroys the CQ and frees its doorbell record; nothing for a CQ never made.
void zarnik_xka_db_cq_destroy(zarnik_xka_ctx *xka_ctx, zarnik_xka_cq *cq);

// Takes a reference on vector `attr->msix_vector` for `user`, or for the
// device configuration when `user` is null.
int zarnik_xka_msix_create(const zarnik_xka_msix_user *user, zembra_process *process,
			   const zarnik_msix_init_attr *attr, zarnik_xka_emu_dev_ctx *emu_dev_ctx, uint16_t num_msix);
void zarnik_xka_msix_destroy(uint16_t vector, zarnik_xka_emu_dev_ctx *emu_dev_ctx);

int zarnik_xka_rx_aux_handler_create(zarnik_xka_ctx *xka_ctx, zarnik_xka_rx_aux_handler *handler,
				     ibv_context *emu_mgr_ibv_ctx, uint64_t aux_ctx, uint64_t aux_err_attr,
				     const char *name);
int zarnik_xka_tx_aux_handler_create(zarnik_xka_ctx *xka_ctx, zarnik_xka_tx_aux_handler *handler,
				     ibv_context *emu_mgr_ibv_ctx, uint64_t aux_ctx, uint64_t aux_err_attr,
				     const char *name);
void zarnik_xka_rx_aux_handler_destroy(zarnik_xka_ctx *xka_ctx, zarnik_xka_rx_aux_handler *handler);
void zarnik_xka_tx_aux_handler_destroy(zarnik_xka_ctx *xka_ctx, zarnik_xka_tx_aux_handler *handler);

// Test hooks reached by name through the loaded plug-in.
#include "xka_msix_view.h"
