// The kernel facet's memory services to a device session: verbs memory
// registrations, user memory for firmware objects and doorbell pages (UARs).
// Registered memory stays in the calling process; the card reaches it with
// process_vm_readv/process_vm_writev.
#pragma once

#include <cstdint>
#include <vector>

#include "model/card.h"

namespace qorsim {

// Fault-injection opcode of doorbell-page allocation (as ALLOC_UAR).
constexpr uint16_t kOpAllocUar = 0x802;

// Serves RegMr, DeregMr, UmemReg, UmemDereg, UarAlloc and UarFree. The caller
// is the process that made `reply_fd` (the request's reply channel). Returns
// 0 or -errno; fills the reply payload and the descriptors to pass (owned by
// the model, not to be closed).
int memory_request(Card &card, Session &s, Msg type, const std::vector<uint8_t> &payload, int reply_fd,
		   std::vector<uint8_t> &reply, std::vector<int> &fds);

} // namespace qorsim
