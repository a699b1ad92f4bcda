// The kernel facet's memory services to a device session: verbs memory
// registrations, user memory for firmware objects and doorbell pages (UARs).
// Registered memory stays in the calling process; the card reaches it with
// process_vm_readv/process_vm_writev.
#pragma once

#include <cstdint>
#include <span>

#include "daemon/msg_table.h"
#include "model/card.h"

namespace qorsim {

// Fault-injection opcodes of doorbell-page allocation (as ALLOC_UAR; the
// rule's op_mod matches the page type) and of memory registration (as
// CREATE_MKEY).
constexpr uint16_t kOpAllocUar = 0x802;
constexpr uint16_t kFaultCreateMkey = 0x200;

// The messages: RegMr, DeregMr, UmemReg, UmemDereg, UarAlloc and UarFree.
// The caller is the process that made the request's reply channel; a
// registration may come with a memfd backing the memory (MemfdRef). A
// registration runs without Card::mu: the process's memory is probed first,
// then the card is locked for the model's change.
std::span<const MsgEntry> memory_messages();

} // namespace qorsim
