/*
 * User memory: page-aligned blocks of this process's memory registered with
 * the firmware, the backing of virtqueue, CQ and QP objects (which name a
 * block by its registration's umem_id). A block belongs to one owner.
 */
#ifndef PLIX_UMEM_H
#define PLIX_UMEM_H

#include <zarnik/zarnik_export.h>

ZARNIK_BEGIN_DECLS

struct ibv_context;
struct qor5dv_devx_umem;

struct plix_umem {
	void *buf;                          /* page-aligned, zeroed, owned */
	int size;                           /* bytes; 0: no block */
	struct qor5dv_devx_umem *devx_umem; /* the registration; objects reference its umem_id */
};

/* Allocates and registers `umem->size` bytes for local write (nothing for
 * size 0): 0, -22 for a negative size, minus the allocator's error, or minus
 * errno of the registration (nothing is left allocated then). */
int plix_umem_init(struct ibv_context *ctx, struct plix_umem *umem);
/* Deregisters and frees the block and clears the record (nothing for size 0).
 * A block whose registration the firmware keeps is not freed: the adapter may
 * still write to it. */
void plix_umem_reset(struct plix_umem *umem);

ZARNIK_END_DECLS

#endif
