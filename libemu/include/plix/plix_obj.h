/*
 * Completion queues and queue pairs of the DMA queues, each made one of three
 * ways: plain verbs objects, verbs objects made with the direct-verbs
 * extensions (dv), or firmware objects over user memory with a doorbell page
 * of their own (devx). The direct views give the dv and tmv DMA engines the
 * rings and doorbells to work on with plain loads and stores.
 *
 * Nothing here is locked: each object belongs to the DMA queue that made it.
 * None of these functions is exported by the controller library.
 */
#ifndef PLIX_OBJ_H
#define PLIX_OBJ_H

#include <stdbool.h>
#include <stddef.h>
#include <stdint.h>

#include <zarnik/zarnik_export.h>

#include "plix_umem.h"

ZARNIK_BEGIN_DECLS

struct ibv_context;
struct ibv_pd;
struct ibv_cq;
struct ibv_qp;
struct ibv_comp_channel;
struct qor5dv_devx_obj;
struct plix_uar;

enum plix_obj_type {
	PLIX_OBJ_VERBS = 1,
	PLIX_OBJ_DV = 2,
	PLIX_OBJ_DEVX = 3,
};

/* Direct view of a CQ. */
struct plix_hw_cq {
	uint64_t cq_addr;  /* CQE ring */
	uint32_t cqe_cnt;  /* entries, a power of two */
	uint32_t cqe_size; /* 64 or 128 */
	uint32_t ci;       /* consumer index, kept by the consumer */
	uint64_t dbr_addr; /* doorbell record: word 0 consumer index, word 1 arm word */
	uint64_t uar_addr; /* doorbell page; the arm doorbell is the register at 0x20 */
	uint32_t cq_num;
	uint32_t cq_sn; /* arm sequence number */
};

/* Direct view of a QP. */
struct plix_hw_qp {
	uint64_t dbr_addr; /* word 0 receive counter, word 1 send counter, big-endian */
	struct {
		uint64_t addr;           /* 64-byte entries */
		uint64_t swiftbell_addr; /* send doorbell register */
		uint32_t wqe_cnt;
		uint16_t rsvd;
		uint16_t pi;       /* producer index in 64-byte building blocks */
		uint32_t tx_db_nc; /* 1: the doorbell page is not write-combining */
	} sq;
	struct {
		uint64_t addr; /* 16-byte entries */
		uint32_t wqe_cnt;
		uint16_t rsvd;
		uint16_t ci;
	} rq;
	uint32_t qp_num;
};

/* What devx CQs and QPs have in common. */
struct plix_devx_common {
	uint32_t id;                       /* CQ or QP number */
	struct qor5dv_devx_obj *devx_obj; /* null when not created */
	struct plix_uar *uar;              /* doorbell page, one reference held */
	struct plix_umem umem;             /* ring memory and the doorbell record */
	void *xka_mem;                     /* not used by this build */
	union {
		struct ibv_pd *pd;       /* QPs */
		struct ibv_context *ctx; /* CQs */
	};
	bool on_xka; /* left false by every creator in this system */
};

struct plix_devx_cq {
	struct plix_devx_common devx;
	uint32_t cqe_cnt;  /* a power of two */
	uint32_t cqe_size; /* 64 or 128 */
	uint32_t eqn_or_xka_element;
};

struct plix_devx_qp {
	struct plix_devx_common devx;
	uint32_t rq_size;    /* receive entries, a power of two or 0 */
	uint32_t sq_size;    /* send entries, a power of two or 0 */
	uint32_t dbr_offset; /* of the doorbell record in umem */
};

struct plix_cq;
struct plix_qp;

struct plix_cq_attr {
	int cq_type;       /* enum plix_obj_type */
	uint32_t cqe_cnt;  /* entries wanted */
	uint32_t cqe_size; /* 64 or 128 */
	void *cq_context;  /* verbs and dv */
	struct ibv_comp_channel *comp_channel;
	int comp_vector;
	/* Accelerator-resident and explicit-EQ variants: zero in this system. */
	bool cq_on_xka;
	int xka_element_type;
	union {
		void *xka_process;
		void *xka_element;
	};
	uint32_t eqn;
	bool use_eqn;
};

struct plix_qp_attr {
	int qp_type; /* enum plix_obj_type */
	uint32_t sq_size;
	uint32_t sq_max_sge;
	uint32_t sq_max_inline_size; /* bytes */
	struct plix_cq *sq_cq;
	uint32_t rq_size;
	uint32_t rq_max_sge;
	struct plix_cq *rq_cq;
	uint32_t uidx; /* user index, devx only */
	bool qp_on_xka; /* false in this system */
	void *xka_process;
};

struct plix_cq_ops {
	int (*init)(struct plix_cq *cq, struct ibv_context *ctx, const struct plix_cq_attr *attr);
	int (*init_hw_cq)(struct plix_cq *cq, struct plix_hw_cq *hw_cq);
	void (*reset)(struct plix_cq *cq);
};

struct plix_qp_ops {
	int (*init)(struct plix_qp *qp, struct ibv_pd *pd, const struct plix_qp_attr *attr);
	int (*init_hw_qp)(struct plix_qp *qp, struct plix_hw_qp *hw_qp);
	void (*reset)(struct plix_qp *qp);
};

struct plix_cq {
	int type; /* enum plix_obj_type */
	union {
		struct plix_devx_cq devx_cq; /* devx */
		struct ibv_cq *verbs_cq;     /* verbs and dv */
	};
	const struct plix_cq_ops *ops;
};

struct plix_qp {
	int type; /* enum plix_obj_type */
	union {
		struct plix_devx_qp devx_qp; /* devx */
		struct ibv_qp *verbs_qp;     /* verbs and dv */
	};
	const struct plix_qp_ops *ops;
};

/* Null for an entry size other than 64 or 128, an unknown kind, or a failed creation. */
struct plix_cq *plix_cq_create(struct ibv_context *ctx, const struct plix_cq_attr *attr);
void plix_cq_destroy(struct plix_cq *cq);
/* 0 or an error (-95 for a verbs CQ: it has no direct view). */
int plix_cq_to_hw_cq(struct plix_cq *cq, struct plix_hw_cq *hw_cq);
/* Verbs and dv CQs only. */
struct ibv_cq *plix_cq_to_verbs_cq(struct plix_cq *cq);

struct plix_qp *plix_qp_create(struct ibv_pd *pd, const struct plix_qp_attr *attr);
void plix_qp_destroy(struct plix_qp *qp);
int plix_qp_to_hw_qp(struct plix_qp *qp, struct plix_hw_qp *hw_qp);
/* Verbs and dv QPs only. */
struct ibv_qp *plix_qp_to_verbs_qp(struct plix_qp *qp);
/* Runs one prepared QP command (a state change) on the QP: 0 or nonzero. */
int plix_qp_modify(struct plix_qp *qp, const void *in, size_t inlen, void *out, size_t outlen);
/* The QP number; 0xFFFFFFFF for an unknown kind. */
uint32_t plix_qp_get_qpnum(struct plix_qp *qp);
/* The protection domain; null for an unknown kind. */
struct ibv_pd *plix_qp_get_pd(struct plix_qp *qp);

ZARNIK_END_DECLS

#endif
