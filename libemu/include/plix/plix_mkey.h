/*
 * Memory keys: the protection-domain number of a verbs protection domain,
 * memory registration with relaxed ordering where the adapter allows it,
 * crossing keys through which the adapter's queues reach an emulated
 * function's (the host's) memory, and indirect keys over a list of KLM
 * entries.
 *
 * Keys belong to one owner and take no lock. None of these functions is
 * exported by the controller library: every deliverable that uses them
 * carries its own copy of the library.
 */
#ifndef PLIX_MKEY_H
#define PLIX_MKEY_H

#include <stdbool.h>
#include <stddef.h>
#include <stdint.h>

#include <zarnik/zarnik_export.h>

ZARNIK_BEGIN_DECLS

struct ibv_mr;
struct ibv_pd;
struct plix_device;
struct qor5_plix_devx_obj;
struct qor5dv_devx_obj;

/* Low byte of every key made here (the key context's mkey_7_0). */
#define PLIX_MKEY_VARIANT 0x42

struct plix_cross_mkey {
	struct qor5dv_devx_obj *devx_obj; /* null when the key is the tunnelled device's dma_rkey */
	uint32_t mkey;
	struct ibv_pd *pd; /* the protection domain it was made on */
};

struct plix_cross_mkey_attr {
	struct qor5_plix_devx_obj *vtunnel; /* the target device's VHCA tunnel, may be null */
	uint32_t dma_rkey;                  /* with a tunnel: the key to use */
	int vhca_id;                        /* the target function */
	uint32_t crossed_vhca_mkey;         /* the target's crossed key */
};

struct plix_indirect_mkey {
	struct qor5dv_devx_obj *devx_obj;
	uint32_t mkey;
	uint64_t addr; /* left for the owner */
};

/* One entry of an indirect key's list. */
struct qor5_klm {
	uint32_t byte_count; /* 0 in a list of fixed-size entries */
	uint32_t mkey;
	uint64_t address;
};

/* An indirect key: `size` bytes from `addr`, covered by the entries in order
 * (each `byte_count` bytes, or 2^log_entity_size bytes when that is not 0). */
struct qor5_devx_mkey_attr {
	uint64_t addr;
	uint64_t size;
	uint32_t log_entity_size;
	uint32_t relaxed_ordering_write : 1;
	uint32_t relaxed_ordering_read : 1;
	struct qor5_klm *klm_array;
	int klm_num;
	bool crypto_en;
	bool bsf_en;
};

/* The PD number (24 bits used) of `pd`: 0, -22 for a null PD or the
 * direct-view call's error. */
int plix_get_pd_id(struct ibv_pd *pd, uint32_t *pd_id);

/* Registers `length` bytes at `addr` for local write, remote write and remote
 * read, with relaxed ordering when the adapter does it for both reads and
 * writes; the I/O virtual address is the address. Null on failure (errno). */
struct ibv_mr *plix_reg_mr(struct ibv_pd *pd, void *addr, size_t length);

/* A crossing key into the host memory of `target`'s function; null with
 * errno set on failure. */
struct plix_cross_mkey *plix_create_cross_mkey(struct ibv_pd *pd, struct plix_device *target);
/* The same from explicit attributes. With a tunnel the key is `dma_rkey` and
 * nothing is made; a `dma_rkey` of 0 is refused (errno EINVAL). */
struct plix_cross_mkey *plix_create_cross_mkey_by_attr(struct ibv_pd *pd, const struct plix_cross_mkey_attr *attr);
/* 0 or the destroy's error; the key is freed in every case (null: 0). */
int plix_destroy_cross_mkey(struct plix_cross_mkey *mkey);

/* An indirect key over `attr->klm_num` entries (none: the key is made free,
 * to be filled later). Null with errno set on failure. */
struct plix_indirect_mkey *plix_create_indirect_mkey(struct ibv_pd *pd, const struct qor5_devx_mkey_attr *attr);
/* 0 or the destroy's error; the key is freed in every case (null: 0). */
int plix_destroy_indirect_mkey(struct plix_indirect_mkey *mkey);

ZARNIK_END_DECLS

#endif
