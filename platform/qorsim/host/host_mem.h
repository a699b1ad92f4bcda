// The host facet's memory: each emulated function's host memory as its
// driver allocates, reads and writes it, and a DMA through one of the card's
// keys (how tests check what a key reaches).
#pragma once

#include <cstdint>
#include <vector>

#include "model/card.h"

namespace qorsim {

// Serves HostMemAlloc, HostMemFree, HostMemRead, HostMemWrite and HostDma.
// Called without Card::mu: it takes it only to look the function up, and
// copies with no lock held.
// Returns 0 or -errno (-ENODEV: no such function; -EINVAL: a malformed
// request or a free of an address that is no region's start; -ENOMEM: the
// function's host memory is full; -EFAULT: memory that is not allocated; the
// errors of Memory::resolve() for a DMA).
int host_memory_request(Card &card, Msg type, const std::vector<uint8_t> &payload, std::vector<uint8_t> &reply);

} // namespace qorsim
