/*
 * DMA queues: a reliable-connected RDMA QP of the library's own (the software
 * endpoint) that moves data between local registered memory and host memory
 * and exchanges messages with a peer QP. The full queue makes its peer itself
 * (a firmware-side QP joined to the endpoint in force-loopback on port 1); the
 * endpoint alone is connected to a QP that another party owns.
 *
 * Every queue carries the table of the engine that drives it (verbs, dv or
 * tmv), and the front-end calls below reach the engine only through that
 * table. Queues made by one deliverable's copy of the library are driven by
 * another deliverable's front end, so this layout, the creation record and
 * the engine table are the same in every build; the library checks them with
 * static assertions.
 *
 * None of these functions is exported by the controller library.
 */
#ifndef PLIX_DMA_Q_H
#define PLIX_DMA_Q_H

#include <pthread.h>
#include <stdbool.h>
#include <stddef.h>
#include <stdint.h>
#include <sys/queue.h>

#include <zarnik/zarnik_config.h> /* enum plix_dma_q_mode */
#include <zarnik/zarnik_export.h>

#include "plix_obj.h"

ZARNIK_BEGIN_DECLS

struct ibv_pd;
struct ibv_mr;
struct ibv_qp;
struct ibv_comp_channel;

struct plix_dma_q;
struct plix_dma_completion;

/* Called with status 0 on success, otherwise the engine's error status (the
 * verbs work-completion status, or the CQE opcode of the dv and tmv engines). */
typedef void (*plix_dma_comp_cb_t)(struct plix_dma_completion *comp, int status);

/*
 * A caller-owned completion: `count` is the number of the caller's requests
 * that carry it and have not completed; the completion that brings it from 1
 * to 0 calls `func`. It must stay valid until then.
 */
struct plix_dma_completion {
	plix_dma_comp_cb_t func;
	int count;
};

/* A received message: `data` points into the queue's receive buffer and is
 * valid only during the call; `imm_data` is as it travelled (network order). */
typedef void (*plix_dma_rx_cb_t)(struct plix_dma_q *q, const void *data, uint32_t data_len,
				 uint32_t imm_data);

struct plix_dma_q_create_attr {
	uint32_t tx_qsize;     /* send-queue entries asked for (at least 1) */
	uint32_t tx_elem_size; /* largest inline message or inline write, bytes */
	uint32_t rx_qsize;     /* 2 x rx_qsize receive buffers are kept posted (at least 1) */
	uint32_t rx_elem_size; /* bytes per receive buffer */
	void *uctx;            /* stored in the queue for the receive callback */
	int mode;              /* enum plix_dma_q_mode */
	plix_dma_rx_cb_t rx_cb; /* mandatory */
	struct ibv_comp_channel *comp_channel; /* on both CQs of the endpoint, or null */
	int comp_vector;
	void *comp_context; /* context of the endpoint's CQs */
	/* Variants that no creator in this system asks for; they stay zero. */
	bool iov_support;
	bool crypto_support;
	bool shared_cq;
	bool on_xka;
	bool fw_qp_by_devx;
	bool use_emu_dev_eq;
	uint32_t emu_dev_eqn;
	void *shared_tx_cq;
	void *shared_rx_cq;
	void *xka_process;
	uint64_t rsvd[4];
};

/* One send-queue entry's bookkeeping of the dv and tmv engines. */
struct plix_dv_dma_completion {
	int n_outstanding;  /* building blocks this entry's completion returns */
	uint32_t read_len;  /* bytes `read_payload` holds (never more are copied into it) */
	void *read_payload; /* destination of a short read's data, or null */
	struct plix_dma_completion *comp;
};

struct plix_dv_qp_stat {
	struct {
		uint64_t total_dbs;
		uint64_t total_completed;
	} rx, tx;
};

/* Direct state of a dv or tmv QP. */
struct plix_dv_qp {
	struct plix_hw_qp hw_qp;
	int n_outstanding; /* building blocks posted since the last request that asked for a completion */
	uint32_t opaque_lkey; /* big-endian */
	struct plix_dv_dma_completion *comps; /* one per send-queue entry */
	void *opaque_buf;           /* tmv: copy-engine result buffer, 64 bytes */
	struct ibv_mr *opaque_mr;
	int db_flag; /* enum plix_db_ring_flag */
	bool tx_need_ring_db;
	void *ctrl; /* the last send request whose doorbell is still due */
	struct plix_dv_qp_stat stat;
};

/* One QP of a DMA queue with its CQs and receive buffers. */
struct plix_dma_ibv_qp {
	struct plix_hw_cq dv_tx_cq;
	struct plix_hw_cq dv_rx_cq;
	struct plix_dv_qp dv_qp;
	struct plix_qp *qp;
	struct plix_cq *tx_cq;
	struct plix_cq *rx_cq;
	struct ibv_mr *rx_mr;
	char *rx_buf;
	int mode; /* enum plix_dma_q_mode: the engine */
	/* Variants that no creator in this system asks for; they stay zero. */
	void *xka_qp;
	uint64_t rsvd[2];
};

/* A short read in flight on the verbs engine: a 32-byte slot of the pool. */
struct plix_dma_q_ir_ctx {
	struct plix_dma_q *q;
	void *buf;     /* the 32-byte slot in ir_buf */
	uint32_t lkey; /* lkey of ir_mr */
	struct plix_dma_completion comp; /* completes the slot itself */
	void *user_buf;
	size_t user_len;
	struct plix_dma_completion *user_comp;
	SLIST_ENTRY(plix_dma_q_ir_ctx) entry;
};

SLIST_HEAD(plix_dma_q_ir_list, plix_dma_q_ir_ctx);

struct plix_dma_q_ops;

struct plix_dma_q {
	struct plix_dma_ibv_qp sw_qp; /* the software endpoint */
	int tx_available;             /* send budget, in the engine's units */
	int tx_qsize;
	int tx_elem_size;
	int rx_elem_size;
	plix_dma_rx_cb_t rx_cb;
	struct plix_dma_ibv_qp fw_qp; /* the firmware-side QP of a full queue */
	const struct plix_dma_q_ops *ops;
	/* Verbs engine: the pool of short-read slots. */
	void *ir_buf;
	struct ibv_mr *ir_mr;
	struct plix_dma_q_ir_ctx *ir_ctx;
	struct plix_dma_q_ir_list free_ir_ctx;
	void *uctx;
	int rx_qsize;
	pthread_mutex_t *dma_lock; /* optional, set by the user after creation */
	/* Variants that no creator in this system asks for; they stay zero. */
	void *iov;
	void *crypto;
	void *xka;
	/* The engine's own: whether a receive pass is delivering messages (a
	 * pass started from inside it, by a receive callback, takes nothing). */
	uint32_t rx_pass;
	uint32_t rsvd_pad;
	uint64_t rsvd[3];
};

/* Arguments of the vector and crypto slots, which nothing here calls. */
struct plix_dma_q_io_attr;

/* A message taken by the poll_rx slot. */
struct plix_dma_q_rx_comp {
	void *data;
	uint32_t data_len;
	uint32_t imm_data;
};

/*
 * An engine. The slots are in a fixed order shared by every build; slots that
 * nothing calls may be null.
 */
struct plix_dma_q_ops {
	int mode; /* enum plix_dma_q_mode */
	int (*write)(struct plix_dma_q *q, void *src_buf, size_t len, uint32_t lkey, uint64_t dstaddr,
		     uint32_t rmkey, struct plix_dma_completion *comp);
	int (*writev2v)(struct plix_dma_q *q, struct plix_dma_q_io_attr *io_attr,
			struct plix_dma_completion *comp, int *n_bb);
	int (*writec)(struct plix_dma_q *q, struct plix_dma_q_io_attr *io_attr,
		      struct plix_dma_completion *comp, int *n_bb);
	int (*write_short)(struct plix_dma_q *q, void *src_buf, size_t len, uint64_t dstaddr,
			   uint32_t rmkey, int *n_bb);
	int (*read)(struct plix_dma_q *q, void *dst_buf, size_t len, uint32_t lkey, uint64_t srcaddr,
		    uint32_t rmkey, struct plix_dma_completion *comp);
	int (*readv2v)(struct plix_dma_q *q, struct plix_dma_q_io_attr *io_attr,
		       struct plix_dma_completion *comp, int *n_bb);
	int (*readc)(struct plix_dma_q *q, struct plix_dma_q_io_attr *io_attr,
		     struct plix_dma_completion *comp, int *n_bb);
	int (*read_short)(struct plix_dma_q *q, void *dst_buf, size_t len, uint64_t srcaddr,
			  uint32_t rmkey, struct plix_dma_completion *comp);
	int (*send_completion)(struct plix_dma_q *q, void *src_buf, size_t len, int *n_bb);
	int (*send)(struct plix_dma_q *q, void *buf, size_t len, uint64_t raddr, uint32_t rlen,
		    uint32_t rkey, int *n_bb, uint32_t *imm);
	int (*progress_tx)(struct plix_dma_q *q);
	int (*progress_rx)(struct plix_dma_q *q);
	int (*flush)(struct plix_dma_q *q);
	int (*flush_nowait)(struct plix_dma_q *q, struct plix_dma_completion *comp, int *n_bb);
	bool (*empty)(struct plix_dma_q *q);
	int (*arm)(struct plix_dma_q *q);
	int (*poll)(struct plix_dma_q *q);
	int (*poll_rx)(struct plix_dma_q *q, struct plix_dma_q_rx_comp *comps, int max);
	int (*poll_tx)(struct plix_dma_q *q, struct plix_dma_completion **comps, int max);
	struct plix_dv_qp_stat *(*stat)(struct plix_dma_q *q);
};

/* Largest short read, in bytes. */
#define PLIX_DMA_Q_SHORT_READ_MAX 32

/* ---- Creation, connection and destruction ---- */

/* A full queue: endpoint, firmware-side QP joined to it in force-loopback on
 * port 1, receive buffers posted. Null on failure. */
struct plix_dma_q *plix_dma_q_create(struct ibv_pd *pd, const struct plix_dma_q_create_attr *attr);
/* Destroys the firmware-side QP and its CQs, then the endpoint. */
void plix_dma_q_destroy(struct plix_dma_q *q);

/* The endpoint alone; its QP stays in the reset state and its receive
 * buffers are registered but not posted. Null on failure. */
struct plix_dma_q *plix_dma_ep_create(struct ibv_pd *pd, const struct plix_dma_q_create_attr *attr);
/* Brings the endpoint's QP to RTS connected to the QP numbered remote_qpn:
 * 0, -1 (bad arguments, GRH addressing, unknown link layer), -95 (no force
 * loopback, IB mode), or the error of a query or state change. */
int plix_dma_ep_connect_remote_qpn(struct plix_dma_q *q, int remote_qpn);
/* Posts the endpoint's 2 x rx_qsize receive buffers: 0 or the first error. */
int plix_dma_q_post_recv(struct plix_dma_q *q);
/* Frees an endpoint and the object. */
void plix_dma_ep_destroy(struct plix_dma_q *q);

/* ---- Front end: one thread at a time per queue ---- */

/* RDMA write of len bytes from a registered local buffer: 0, -11 without budget,
 * or the engine's posting error. */
int plix_dma_q_write(struct plix_dma_q *q, void *src_buf, size_t len, uint32_t lkey,
		     uint64_t dstaddr, uint32_t rmkey, struct plix_dma_completion *comp);
/* RDMA read of len bytes into a registered local buffer. */
int plix_dma_q_read(struct plix_dma_q *q, void *dst_buf, size_t len, uint32_t lkey,
		    uint64_t srcaddr, uint32_t rmkey, struct plix_dma_completion *comp);
/* Read of at most 32 bytes into any local buffer: -22 above 32 bytes (checked
 * first), -11 without budget. */
int plix_dma_q_read_short(struct plix_dma_q *q, void *dst_buf, size_t len, uint64_t srcaddr,
			  uint32_t rmkey, struct plix_dma_completion *comp);
/* Inline write of at most tx_elem_size bytes (-22 above), copied at posting. */
int plix_dma_q_write_short(struct plix_dma_q *q, void *src_buf, size_t len, uint64_t dstaddr,
			   uint32_t rmkey);
/* Inline message of at most tx_elem_size bytes (-22 above) to the peer QP. */
int plix_dma_q_send_completion(struct plix_dma_q *q, void *src_buf, size_t len);
/* A flush marker whose completion follows every earlier request. */
int plix_dma_q_flush_nowait(struct plix_dma_q *q, struct plix_dma_completion *comp);
/* Reaps send completions and delivers received messages; returns how many. */
int plix_dma_q_progress(struct plix_dma_q *q);
/* Returns once every request posted before the call has completed. */
int plix_dma_q_flush(struct plix_dma_q *q);
/* Requests one completion event on the endpoint's CQs. */
int plix_dma_q_arm(struct plix_dma_q *q);
/* The verbs QP of a full queue's firmware-side QP. */
struct ibv_qp *plix_dma_q_get_fw_qp(struct plix_dma_q *q);

ZARNIK_END_DECLS

#endif
