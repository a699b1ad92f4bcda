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

// The SFs' kernel work (host session): with `set_timing`, how long the work
// of one SF takes from now on (activation: until its auxiliary device is
// there; core bind: until its RDMA device is); with `reset`, the accounting
// starts again. Answers the accounting of the work finished so far.
struct SfKernelReq {
	uint32_t set_timing;
	uint32_t activate_us;
	uint32_t bind_us;
	uint32_t reset;
};
static_assert(sizeof(SfKernelReq) == 16);

struct SfKernelStats {
	uint64_t work_ns;     // sum of every finished piece of work
	uint64_t busy_ns;     // time during which at least one piece was under way
	uint32_t activations; // pieces finished
	uint32_t binds;
	uint32_t activate_us; // the timing in force
	uint32_t bind_us;
};
static_assert(sizeof(SfKernelStats) == 32);

} // namespace qorsim
