// Internals of the virtqueue command engine shared with the admin layer, the
// tests and the fuzz target: setting up the command lists and descriptor pool
// of a queue without a DMA queue or firmware object behind it.
#pragma once

#include <cstddef>

#include "plix/plix_vq.h"
#include "plix/plix_vq_admin.h"

struct ibv_mr;

namespace plix {

// Most descriptors one chain may have: a chain cannot be longer than the
// ring, so anything longer loops.
inline size_t vq_max_chain(const plix_vq *vq)
{
	return vq->size;
}

// Fills the command lists from the owner's `create` and puts the `size`
// records of `pool` (owned by the caller) on the free list. -22 when a
// command cannot be made (those made are deleted again).
int vq_init_cmds(plix_vq *vq, size_t size, const plix_vq_cmd_ops *ops, plix_vq_cmd_desc *pool, uint32_t lkey);
// Deletes the free commands (fatal ones stay the owner's).
void vq_delete_cmds(plix_vq *vq);

// Makes a registered-buffer user area of a block of 64 + size bytes (64-byte
// aligned) whose registration `mr` the caller keeps: the user area.
void *buf_adopt(void *block, ibv_mr *mr);

} // namespace plix

extern "C" {
// Chooses the version's operations and fills the engine's command
// operations of an admin queue record.
void plix_vq_admin_setup(plix_vq_admin *q, uint16_t spec_version, plix_vq_process_fn_t fn);
}

namespace plix {

} // namespace plix
