// Internals of the virtqueue command engine shared by its source files.
#pragma once

#include <cstddef>

#include "plix/plix_vq.h"

namespace plix {

// Most descriptors one chain may have: a chain cannot be longer than the
// ring, so anything longer loops.
inline size_t vq_max_chain(const plix_vq *vq)
{
	return vq->size;
}

// Deletes the free commands (fatal ones stay the owner's).
void vq_delete_cmds(plix_vq *vq);

} // namespace plix
