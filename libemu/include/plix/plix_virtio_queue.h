/*
 * Hardware virtio queues: a firmware virtio-net queue object (type 0xd) that
 * reads the guest's rings, either delivering Ethernet frames to a transport
 * object or tunnelling descriptor chains to a QP of the library, with its
 * three user-memory blocks; per-queue counters objects (type 0x1c); the
 * virtio-net device data that holds the per-queue records; and reading a
 * ring's used index from host memory over a DMA queue.
 *
 * No lock is taken here: a queue record belongs to one owner, which
 * serialises its calls. None of these functions is exported by the
 * controller library.
 */
#ifndef PLIX_VIRTIO_QUEUE_H
#define PLIX_VIRTIO_QUEUE_H

#include <stdbool.h>
#include <stddef.h>
#include <stdint.h>

#include <zarnik/zarnik_export.h>

#include "plix_context.h"
#include "plix_device.h"
#include "plix_umem.h"
#include "plix_virtq_attr.h"

ZARNIK_BEGIN_DECLS

struct plix_dma_q;
struct ibv_mr;
struct qor5_klm;
struct plix_cross_mkey;
struct plix_indirect_mkey;

/* Fields of a queue object to write (a u64 bit set); the firmware's
 * modify_field_select bits have the same values. */
enum plix_virtio_net_queue_modify {
	PLIX_VIRTIO_NET_QUEUE_MOD_STATE = 1ULL << 0,
	PLIX_VIRTIO_NET_QUEUE_MOD_DIRTY_MAP_PARAM = 1ULL << 3,
	PLIX_VIRTIO_NET_QUEUE_MOD_DIRTY_MAP_ENABLE = 1ULL << 4,
	PLIX_VIRTIO_NET_QUEUE_PERIOD = 1ULL << 5,
	PLIX_VIRTIO_NET_QUEUE_DESC_USED_AVAIL_ADDR = 1ULL << 6,
	PLIX_VIRTIO_NET_QUEUE_HW_AVAIL_IDX = 1ULL << 7,
	PLIX_VIRTIO_NET_QUEUE_HW_USED_IDX = 1ULL << 8,
	/* Makes the queue look at the available ring again (no field). */
	PLIX_VIRTIO_NET_QUEUE_TRIGGER = 1ULL << 9,
};

/* Object lengths: a 16-byte general-object header and the object. */
#define PLIX_VIRTIO_NET_Q_OBJ_LEN 192
#define PLIX_VIRTIO_NET_Q_MBOX_LEN (16 + PLIX_VIRTIO_NET_Q_OBJ_LEN) /* 208 */
#define PLIX_VIRTIO_Q_COUNTERS_OBJ_LEN 128
#define PLIX_VIRTIO_Q_COUNTERS_MBOX_LEN (16 + PLIX_VIRTIO_Q_COUNTERS_OBJ_LEN) /* 144 */

struct plix_virtio_queue_ops;

/* One hardware queue and its resources. */
struct plix_virtio_queue {
	uint32_t idx;
	struct qor5_plix_devx_obj *virtq; /* the firmware queue object, or null */
	struct plix_umem umem[3];
	uint64_t mod_allowed_mask;           /* plix_virtio_net_queue_modify bits the firmware allows */
	struct qor5_plix_devx_obj *ctrs_obj; /* the queue's counters, or null */
	const struct plix_virtio_queue_ops *q_ops; /* the owner's; not used here */
};

struct plix_virtio_queue_counters_attr {
	uint64_t received_desc;
	uint64_t completed_desc;
	uint32_t error_cqes;
	uint32_t bad_desc_errors;
	uint32_t exceed_max_chain;
	uint32_t invalid_buffer;
};

/* Dirty-page logging state kept with an emulated device for the
 * live-migration code. */
struct plix_zarnik_migration_log {
	int flag; /* 0 remote, 1 local */
	int mode; /* 0 bitmap, non-zero byte map */
	uint64_t guest_page_size;
	uint64_t log_base;
	uint64_t log_size;
	uint32_t num_entries;
	uint32_t dirty_map_mkey;
	struct qor5_klm *klm_array;
	struct plix_indirect_mkey *indirect_mkey;
	struct plix_cross_mkey *cross_mkey;
	struct ibv_mr *mr;
};

struct plix_virtio_net_device;

struct plix_virtio_net_queue {
	struct plix_virtio_queue virtq;
	struct plix_virtio_net_device *vndev;
};

/* The device data of a virtio-net function (plix_device.dd_data). */
struct plix_virtio_net_device {
	uint32_t num_queues; /* max_emulated_virtqs */
	struct plix_zarnik_migration_log lattr;
	struct plix_virtio_net_queue *virtqs;
};

/* Builds the device data: 0, -22 (not a virtio-net function), -12, -19 (a
 * counters object could not be made). */
int plix_virtio_net_init_device(struct plix_device *sdev);
/* 0, -22, or the first counter-destroy error. */
int plix_virtio_net_teardown_device(struct plix_device *sdev);

/* Creates the firmware queue with its user memory: 0, -12 (user memory) or
 * -1 (any other failure); errno is set to the result. `attr` is the vattr of a
 * plix_virtio_net_queue_attr. */
int plix_virtio_create_hw_queue(struct plix_device *sdev, struct plix_virtio_queue *q,
				const struct plix_virtio_caps *caps, struct plix_virtio_queue_attr *attr);
/* The object-destroy result; the record keeps no object or memory after. */
int plix_virtio_destroy_hw_queue(struct plix_virtio_queue *q);
/* 0 or the modify error; -22 (a bit the firmware does not allow, a bad
 * state), -19 (not a virtio-net function). */
int plix_virtio_modify_queue(struct plix_virtio_queue *q, uint64_t mask, struct plix_virtio_queue_attr *attr);
/* 0, -22, or the query error. */
int plix_virtio_query_queue(struct plix_virtio_queue *q, struct plix_virtio_queue_attr *attr);
int plix_virtio_net_query_queue(struct plix_virtio_net_queue *q, struct plix_virtio_net_queue_attr *attr);
/* Learns the queue's modifiable fields into mod_allowed_mask: 0 or the query error. */
int plix_virtio_get_mod_fields_queue(struct plix_virtio_queue *q);

/* A counters object, or null with errno ENODEV. */
struct qor5_plix_devx_obj *plix_virtio_create_queue_counters(struct plix_device *sdev);
int plix_virtio_query_queue_counters(struct qor5_plix_devx_obj *ctrs, struct plix_virtio_queue_counters_attr *attr);

/* Reads the 16-bit index of the used ring at `used_addr` through `mkey`: 0 or
 * the DMA read error. Blocks until the read completed. */
int plix_virtio_get_used_index_from_host(struct plix_dma_q *q, uint64_t used_addr, uint32_t mkey,
					 uint16_t *used_idx);

ZARNIK_END_DECLS

#endif
