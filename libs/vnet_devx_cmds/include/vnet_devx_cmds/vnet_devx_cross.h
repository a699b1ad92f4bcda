/*
 * Firmware command wrappers for cross-function objects and accelerator
 * support: letting another function (VHCA) use an object and aliasing another
 * function's object, mapping an emulated device's queue doorbell to a CQ,
 * event queues that raise an emulated device's MSI-X vector, object ids and
 * kernel handles for the HA records, virtio queue counter resets, destroying
 * an object known only by its id and handle, and accelerator thread states.
 * Every command here is a general-object command. No state, no lock.
 */
#ifndef VNET_DEVX_CROSS_H
#define VNET_DEVX_CROSS_H

#include <stdint.h>

#include <zarnik/zarnik_export.h>

ZARNIK_BEGIN_DECLS

struct ibv_context;
struct qor5dv_devx_obj;
struct qor5_plix_devx_obj;
struct zembra_cq;

/* General object types. */
enum {
	QOR_DEVX_OBJ_VIRTIO_Q_COUNTERS = 0x1c,
	QOR_DEVX_OBJ_XKA_THREAD = 0x2b,
	QOR_DEVX_OBJ_EMU_DB_TO_CQ_MAP = 0x32,
	QOR_DEVX_OBJ_EMULATED_DEV_EQ = 0x49,
};

/* Accelerator thread states. */
enum zarnik_xka_thread_state {
	THREAD_STATE_INIT = 0,
	THREAD_STATE_RUNNING = 1,
	THREAD_STATE_FINISHED = 2,
};

struct zarnik_allow_other_vhca_access_attr {
	uint32_t type;             /* object type */
	uint32_t obj_id;
	uint32_t access_key_be[8]; /* the 32-byte access key, in firmware byte order */
};

struct zarnik_alias_attr {
	uint32_t type;
	uint32_t orig_vhca_id;
	uint32_t orig_obj_id;
	uint32_t access_key_be[8];
};

/* Lets other functions alias the object: 0, -22 for a null argument, or the command's error. */
ZARNIK_EXPORT int qor_devx_allow_other_vhca_access(struct ibv_context *ctx,
						   const struct zarnik_allow_other_vhca_access_attr *attr);
/* Creates, in the function of `ctx`, an alias of another function's object:
 * the alias or null (errno set); its id in *obj_id. */
ZARNIK_EXPORT struct qor5dv_devx_obj *qor_devx_create_alias_obj(struct ibv_context *ctx,
								const struct zarnik_alias_attr *attr,
								uint32_t *obj_id);

/* Delivers the guest doorbells of queue `queue_id` of an emulated device
 * (object id and object type) to CQ `cqn`: the mapping object or null; its
 * mapping id (doorbell handle) in *map_id. */
ZARNIK_EXPORT struct qor5dv_devx_obj *qor_devx_emu_db_to_cq_map(struct ibv_context *ctx, uint32_t emu_dev_obj_id,
								uint32_t emu_dev_obj_type, uint32_t queue_id,
								uint32_t cqn, uint32_t *map_id, uint8_t map_state);
/* 0 (also for null) or the destroy's error. */
ZARNIK_EXPORT int qor_devx_emu_db_to_cq_unmap(struct qor5dv_devx_obj *map);

/* An EQ whose events raise MSI-X vector `msix_vector` (low 12 bits) of an
 * emulated device: the object or null (errno set); the EQ number in *eqn. */
ZARNIK_EXPORT struct qor5dv_devx_obj *qor_devx_create_emulated_dev_eq(struct ibv_context *ctx,
								      uint32_t emu_dev_obj_id,
								      uint32_t emu_dev_obj_type,
								      uint16_t msix_vector, uint32_t *eqn);
/* Destroys the EQ (or any object); nothing for null. */
ZARNIK_EXPORT void qor_devx_destroy_emulated_dev_eq(struct qor5dv_devx_obj *obj);

/* The object's firmware id and kernel handle; -22 for null. */
ZARNIK_EXPORT int64_t zarnik_devx_obj_id_get(const struct qor5dv_devx_obj *obj);
ZARNIK_EXPORT int64_t zarnik_devx_handle_get(const struct qor5dv_devx_obj *obj);
/*
 * The firmware CQ object of an accelerator-runtime CQ; null for null. The
 * runtime's CQ handle begins with a pointer to its firmware CQ object.
 */
ZARNIK_EXPORT struct qor5dv_devx_obj *zarnik_zembra_cq_devx_obj_get(struct zembra_cq *cq);

/* Virtio queue counters objects (type 0x1c). The mask of the counters the
 * firmware lets software modify: 0, -22 or the query's error. */
ZARNIK_EXPORT int qor_devx_q_counter_modifiable_query(struct qor5_plix_devx_obj *counters_obj, uint64_t *mask);
/* Sets the counters `mask` selects to 0: 0, -22 or the modify's error. */
ZARNIK_EXPORT int qor_devx_q_counter_reset(struct qor5_plix_devx_obj *counters_obj, uint64_t mask);

/* Destroys an object known by its id and kernel handle (made through a
 * context this process imported): 0, -22, minus errno or the destroy's error. */
ZARNIK_EXPORT int zarnik_devx_obj_destroy(struct ibv_context *emu_mgr_ctx, uint32_t obj_id, uint32_t handle);

/* Accelerator threads (type 0x2b): the command goes through `obj`, `thread_id`
 * names the thread object. Modify sets the administrative state (low 4 bits
 * of `state`); query reads the operational state. 0, -22 or the command's error. */
ZARNIK_EXPORT int qor_devx_xka_thread_state_modify(struct qor5dv_devx_obj *obj, uint32_t thread_id, uint8_t state);
ZARNIK_EXPORT int qor_devx_xka_thread_state_query(struct qor5dv_devx_obj *obj, uint32_t thread_id,
						  uint8_t *op_state);

ZARNIK_END_DECLS

#endif
