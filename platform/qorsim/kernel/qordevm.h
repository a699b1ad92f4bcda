// The kernel facet's generic-netlink family "qordevm" and the controller's
// lookup of its name, as the stand-in libmnl interposer hands them over: one
// datagram a client sent on a NETLINK_GENERIC socket in, the datagrams the
// kernel would queue on that socket out.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <vector>

#include "daemon/msg_table.h"
#include "model/card.h"

namespace qorsim {

// Answers every message of the datagram in order, like the kernel's netlink
// receive loop. The result is the reply datagrams, each a u32 length and its
// bytes, one after the other (the Genl reply's payload).
std::vector<uint8_t> qordevm_datagram(Card &card, const GenlReq &req, const uint8_t *data, size_t len);

// Faults of the family's requests (host session). Returns 0 or -errno.
int qordevm_add_fault(Card &card, const NlFaultSpec &f);
void qordevm_clear_faults(Card &card);

// The messages: Genl (any session) and HostInjectNlFault (host session).
std::span<const MsgEntry> genl_messages();

} // namespace qorsim
