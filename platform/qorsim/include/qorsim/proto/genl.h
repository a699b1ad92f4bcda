// The "qordevm" generic-netlink family, as the stand-in libmnl interposer
// hands a NETLINK_GENERIC socket's datagram over (any session).
#pragma once

#include <cstddef>
#include <cstdint>

#include "qorsim/proto/wire.h"

namespace qorsim {

// The simulated "qordevm" family's id: above the kernel's highest
// generic-netlink id (1023), so it never names a real family.
constexpr uint16_t kQordevmFamilyId = 0x5a1;

// A datagram sent on a NETLINK_GENERIC socket, with what the socket's
// options make of the answer.
struct GenlReq {
	uint32_t portid; // the socket's port id: every reply carries it
	uint32_t flags;  // kGenlCapAck, kGenlExtAck
	// followed by the datagram
};
constexpr uint32_t kGenlCapAck = 1; // NETLINK_CAP_ACK: error messages do not echo the request
constexpr uint32_t kGenlExtAck = 2; // NETLINK_EXT_ACK: extended-ACK attributes

// The next `count` requests of the family that match (any when match_cmd is
// 0) fail with `err` (an errno value) and the extended-ACK text `msg`; with
// err 0 they succeed and their ACK carries `msg` as a warning.
struct NlFaultSpec {
	uint8_t cmd;
	uint8_t match_cmd;
	uint16_t reserved;
	int32_t err;
	uint32_t count;
	char msg[128];
};
static_assert(sizeof(NlFaultSpec) == 140);

} // namespace qorsim
