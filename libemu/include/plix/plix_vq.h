/*
 * The virtqueue command engine: a virtqueue of an emulated device served in
 * software, one command per descriptor chain. A firmware virtqueue object in
 * descriptor-tunnel mode sends each chain's head index and first descriptors
 * over a DMA queue; the engine turns each message into a command, fetches the
 * rest of the chain from guest memory, hands the command to its owner, moves
 * data between the chain's buffers and local registered memory, and sends the
 * completion that puts the chain on the used ring.
 *
 * Also the registered buffer (plix_buf) that DMA requests read and write.
 *
 * No lock: a queue, its commands and its descriptor pool are used by the
 * thread that progresses the queue's DMA queue. None of these functions is
 * exported by the controller library.
 */
#ifndef PLIX_VQ_H
#define PLIX_VQ_H

#include <stdbool.h>
#include <stddef.h>
#include <stdint.h>
#include <sys/queue.h>

#include <zarnik/zarnik_export.h>

#include "plix_context.h"
#include "plix_device.h"
#include "plix_dma_q.h"
#include "plix_virtio_queue.h"

ZARNIK_BEGIN_DECLS

struct ibv_pd;
struct ibv_cq;
struct ibv_comp_channel;

/* A descriptor of a split virtqueue (little-endian in guest memory). */
struct vring_desc {
	uint64_t addr;
	uint32_t len;
	uint16_t flags;
	uint16_t next;
};

#define PLIX_VRING_DESC_F_NEXT 1
#define PLIX_VRING_DESC_F_WRITE 2

enum plix_vq_state {
	PLIX_VQ_STATE_RUNNING = 0,
};

enum {
	PLIX_VQ_OP_FLAGS_IN_ORDER_COMPLETIONS = 1,
};

/* The tunnel message: the chain's head and its first descriptors. */
struct plix_vq_header {
	uint16_t desc_head_idx;
	uint16_t num_descs;
	uint8_t rsvd[8];
	struct vring_desc descs[];
} __attribute__((packed));

/* The completion message: the head index and the bytes written. */
struct plix_vq_completion {
	uint32_t id;
	uint32_t len;
};

#define PLIX_VQ_HEADER_LEN 12
#define PLIX_VQ_COMPLETION_LEN 8

struct plix_vq_cmd_desc {
	TAILQ_ENTRY(plix_vq_cmd_desc) entry;
	struct vring_desc desc;
};

TAILQ_HEAD(plix_vq_cmd_desc_list, plix_vq_cmd_desc);

struct plix_vq;
struct plix_vq_cmd;

typedef void (*plix_vq_cmd_done_cb_t)(struct plix_vq_cmd *cmd, int status);

struct plix_vq_cmd {
	struct plix_vq *vq;
	struct plix_vq_cmd_desc_list descs; /* the chain in order */
	int num_descs;
	uint32_t len; /* bytes written into the chain's device-writable buffers */
	uint16_t id;  /* the chain's head index */
	bool pending_completion;
	struct plix_dma_completion dma_comp;
	plix_vq_cmd_done_cb_t done_cb;
	void *priv;
	TAILQ_ENTRY(plix_vq_cmd) entry;
};

TAILQ_HEAD(plix_vq_cmd_list, plix_vq_cmd);

/* Supplied by the owner. */
struct plix_vq_cmd_ops {
	size_t hdr_size;
	size_t ftr_size; /* the DMA queue's send element size is the larger of it and 8 */
	struct plix_vq_cmd *(*create)(struct plix_vq *vq, int index);
	void (*handle)(struct plix_vq_cmd *cmd); /* the whole chain is known */
	void (*delete_cmd)(struct plix_vq_cmd *cmd);
	void (*prefetch)(struct plix_vq_cmd *cmd); /* optional */
};

struct plix_vq_desc_pool {
	struct plix_vq_cmd_desc *entries; /* a registered buffer of `size` records */
	struct plix_vq_cmd_desc_list free_descs;
	uint32_t lkey;
};

struct plix_vq {
	int index;
	enum plix_vq_state state;
	size_t size;
	uint64_t desc_pa;
	uint64_t driver_pa;
	uint64_t device_pa;
	uint32_t op_flags;
	uint32_t xmkey;
	const struct plix_virtio_caps *caps;
	struct ibv_comp_channel *comp_channel;
	void *vctrl;
	void *admin_priv;
	struct plix_vq_cmd_list free_cmds;
	struct plix_vq_cmd_list inflight_cmds; /* newest first */
	struct plix_vq_cmd_list fatal_cmds;
	const struct plix_vq_cmd_ops *cmd_ops;
	struct plix_dma_q *dma_q;
	struct plix_virtio_queue *hw_q;
	struct plix_vq_desc_pool desc_pool;
};

struct plix_vq_create_attr {
	int index;
	size_t size;
	uint64_t desc_pa;
	uint64_t driver_pa;
	uint64_t device_pa;
	uint16_t hw_avail_index;
	uint16_t hw_used_index;
	uint16_t msix_vector; /* 0xFFFF: no MSI-X */
	uint32_t op_flags;
	uint32_t xmkey;
	struct ibv_pd *pd;
	struct plix_device *sdev;
	void *vctrl;
	const struct plix_virtio_caps *caps;
	struct ibv_comp_channel *comp_channel;
	int comp_vector;
	bool in_recovery;
	void *admin_priv;
};

#define PLIX_VQ_NO_MSIX 0xFFFF

/* 0 or -22; `attr`'s hardware indexes are overwritten. */
int plix_vq_create(struct plix_vq *vq, struct plix_vq_create_attr *attr, const struct plix_vq_cmd_ops *ops);
void plix_vq_destroy(struct plix_vq *vq);
/* Sets up the commands (the owner's `create` for each of `size` slots) and
 * the descriptor pool (`size` records of registered memory with local key
 * `lkey`, owned by the caller) of a queue record whose DMA queue is set up
 * by the caller. 0, or -22 when a command cannot be made. plix_vq_create
 * does this itself. */
int plix_vq_init_cmds(struct plix_vq *vq, size_t size, const struct plix_vq_cmd_ops *ops,
		      struct plix_vq_cmd_desc *pool, uint32_t lkey);

void plix_vq_cmd_create(struct plix_vq *vq, struct plix_vq_cmd *cmd);
void plix_vq_cmd_destroy(struct plix_vq_cmd *cmd);
struct plix_vq_cmd_desc_list *plix_vq_cmd_get_descs(struct plix_vq_cmd *cmd);
/* Moves `total_len` bytes between the chain (from `offset` bytes into
 * `first`) and `buf`: 0 or the DMA queue's posting error. Writes go only into
 * device-writable descriptors; fewer bytes move when the chain ends first.
 * `done_cb` runs when the last request completed (not for a length of 0). */
int plix_vq_cmd_descs_rw(struct plix_vq_cmd *cmd, struct plix_vq_cmd_desc *first, size_t offset, void *buf,
			 size_t total_len, uint32_t lkey, plix_vq_cmd_done_cb_t done_cb, bool write);
void plix_vq_cmd_complete(struct plix_vq_cmd *cmd);
void plix_vq_cmd_fatal(struct plix_vq_cmd *cmd);

struct plix_dma_q *plix_vq_get_dma_q(struct plix_vq *vq);
struct plix_virtio_queue *plix_vq_get_hw_q(struct plix_vq *vq);
struct ibv_cq *plix_vq_get_vcq(struct plix_vq *vq);

/* The engine's receiver of tunnel messages (the DMA queue's rx_cb). */
void plix_vq_rx_cb(struct plix_dma_q *q, const void *data, uint32_t data_len, uint32_t imm_data);

/* Registered buffers: a 64-byte header holding the registration, then the
 * 64-byte-aligned, zeroed user area. */
void *plix_buf_alloc(struct ibv_pd *pd, size_t size);
void plix_buf_free(void *buf);
uint32_t plix_buf_get_mkey(void *buf);

ZARNIK_END_DECLS

#endif
