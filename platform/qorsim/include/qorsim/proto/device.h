// A device session's firmware commands, objects, PDs and event channels.
#pragma once

#include <cstddef>
#include <cstdint>

#include "qorsim/proto/wire.h"

namespace qorsim {

struct CmdReq {
	uint64_t handle; // object commands: the object's handle
	uint32_t outlen; // output mailbox bytes wanted
	uint32_t reserved;
	// followed by the input mailbox
};

struct ObjReply {
	uint64_t handle;
	// followed by the output mailbox
};

struct PdReply {
	uint32_t pdn;
	uint32_t reserved;
};

struct ChannelReply {
	uint64_t channel;
};

struct SubscribeReq {
	uint64_t channel;
	uint64_t handle;  // object handle; 0: the device's own events
	uint64_t cookie;
	uint32_t num_events;
	uint32_t reserved;
	// followed by num_events u16 event numbers
};


// One event as read from an event descriptor: this header, then `len` bytes.
struct EventRecord {
	uint64_t cookie;
	uint16_t event_num;
	uint16_t reserved;
	uint32_t len;
};

} // namespace qorsim
