// Receive steering by direct rules: a domain on a device's session, flow
// tables in it, matchers (a priority, match-criteria bits and a mask) in a
// table, rules (a value and one action forwarding to a TIR) on a matcher;
// and, from the host, frames put on a device's wire.
#pragma once

#include <cstddef>
#include <cstdint>

#include "qorsim/proto/wire.h"

namespace qorsim {

// Domain types.
constexpr uint32_t kDrDomainNicRx = 0;
// The longest mask or value a matcher or rule takes (the match layout).
constexpr size_t kDrMatchMax = 512;
// The longest frame the wire takes.
constexpr size_t kWireFrameMax = 9216;

struct DrDomainReq {
	uint32_t type; // kDrDomain*
	uint32_t reserved;
};

struct DrReply {
	uint64_t handle;
};

struct DrHandleReq {
	uint64_t handle;
};

struct DrTableReq {
	uint64_t domain;
	uint32_t level;
	uint32_t reserved;
};

struct DrMatcherReq {
	uint64_t table;
	uint16_t priority; // lower first
	uint8_t criteria;  // match-criteria bits: 1 the outer headers
	uint8_t reserved[5];
}; // then the mask, at most kDrMatchMax bytes

struct DrRuleReq {
	uint64_t matcher;
	uint64_t tir;      // the TIR object's handle on the card
}; // then the value, at most kDrMatchMax bytes

// What the driver's steering calls fail as, for fault rules (FaultSpec's
// opcode): creations and destroys of each kind.
constexpr uint16_t kFaultDrDomainCreate = 0xf010;
constexpr uint16_t kFaultDrTableCreate = 0xf011;
constexpr uint16_t kFaultDrMatcherCreate = 0xf012;
constexpr uint16_t kFaultDrRuleCreate = 0xf013;
constexpr uint16_t kFaultDrRuleDestroy = 0xf014;
constexpr uint16_t kFaultDrMatcherDestroy = 0xf015;
constexpr uint16_t kFaultDrTableDestroy = 0xf016;
constexpr uint16_t kFaultDrDomainDestroy = 0xf017;

struct HostWireReq {
	char device[kNameLen]; // the RDMA device whose port receives the frame
}; // then the frame (no preamble, no FCS), 14 to kWireFrameMax bytes

struct HostWireReply {
	uint32_t rqn;     // the RQ it landed on; 0 when no rule took it
	uint32_t matched; // 1 when a rule took it
};

struct HostRqReq {
	uint32_t rqn;
	uint32_t reserved;
};

// Several frames on a device's wire in one request, each classified as
// HostWireInject's frame is.
constexpr uint32_t kWireBurstMax = 4096;
struct HostWireBurstReq {
	char device[kNameLen];
	uint32_t count;    // records that follow, at most kWireBurstMax
	uint32_t reserved;
}; // then `count` records {le32 length, frame}, each frame 14 to kWireFrameMax bytes

struct HostWireBurstReply {
	uint32_t matched; // frames a rule took
	uint32_t queued;  // of those, frames handed to a hardware virtio queue
};

// What left a device's wire: the frames kept, oldest first, taken as they
// are read. `set_keep` changes how many frames the wire keeps at most (0:
// none, only counted) before reading.
constexpr uint32_t kWireReadMax = 1u << 20; // record bytes in one reply at most
struct HostWireReadReq {
	char device[kNameLen];
	uint32_t max_bytes; // record bytes wanted at most (above kWireReadMax: kWireReadMax)
	uint32_t set_keep;  // 1: keep at most `keep` frames from now on
	uint32_t keep;
	uint32_t reserved;
};

struct HostWireReadReply {
	uint64_t sent;   // frames that left the device's wire since the card started
	uint64_t lost;   // of those, frames the wire did not keep (over its limit)
	uint32_t frames; // records that follow
	uint32_t reserved;
}; // then `frames` records {le32 length, frame}

// What a hardware virtio queue object of the Ethernet-frame type moved.
struct HostVirtqStatsReq {
	uint32_t obj_id; // the queue object's id
	uint32_t reserved;
};

struct HostVirtqStatsReply {
	uint64_t rx_frames, rx_dropped, tx_frames, tx_dropped;
	uint8_t state, error_type; // the object's state and error type
	uint8_t reserved[6];
};

// The receive-steering objects a device holds (any session's), as a test
// counts what a teardown left behind (request: HostWireReq without a frame).
struct HostSteerObjectsReply {
	uint32_t domains;
	uint32_t tables;
	uint32_t matchers;
	uint32_t rules;
	uint32_t tirs;
	uint32_t rqts;
};

} // namespace qorsim
