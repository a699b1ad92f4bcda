// The host facet's memory: each emulated function's host memory as its
// driver allocates, reads and writes it, and a DMA through one of the card's
// keys (how tests check what a key reaches).
#pragma once

#include <cstdint>
#include <span>

#include "daemon/msg_table.h"
#include "model/card.h"

namespace qorsim {

// The messages: HostMemAlloc, HostMemFree, HostMemRead, HostMemWrite,
// HostDma, and HostMemMap and HostMemRegions (the function's memory and host
// page for the host to map, and the regions in it). They run without
// Card::mu: it is taken only to look the function up; memory is made,
// zeroed and copied with no lock held. Their errors: -ENODEV (no such
// function), -EINVAL (a request beyond the limits or a free of an address
// that is no region's start), -ENOMEM (the function's host memory is full),
// -EFAULT (memory that is not allocated), the errors of Memory::resolve() for
// a DMA.
std::span<const MsgEntry> host_memory_messages();

} // namespace qorsim
