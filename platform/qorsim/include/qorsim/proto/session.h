// Connection set-up: the devices, opening one (the connection becomes its
// session), attaching as the host.
#pragma once

#include <cstddef>
#include <cstdint>

#include "qorsim/proto/wire.h"

namespace qorsim {

struct DeviceInfo {
	char name[kNameLen];
	uint8_t port;   // uplink port (0 or 1); 0xff for a bonded device
	uint8_t bond;
	uint16_t vhca_id;
	uint32_t reserved;
	uint64_t node_guid;
};
static_assert(sizeof(DeviceInfo) == 80);

struct OpenReq {
	char name[kNameLen];
	uint32_t flags; // QOR5DV_CONTEXT_FLAGS_*
	uint32_t reserved;
};

struct SessionInfo {
	DeviceInfo device;
	uint32_t flags;
	uint32_t session_id;
	uint32_t num_comp_vectors;
	uint32_t reserved;
};

} // namespace qorsim
