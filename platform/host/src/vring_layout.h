// The split ring's descriptor as a virtio 1.x driver lays it out
// (little-endian, as this host is), shared by the ring builders of the host
// library.
#pragma once

#include <cstdint>

namespace qorsim_host_layout {

struct VringDesc {
	uint64_t addr;
	uint32_t len;
	uint16_t flags;
	uint16_t next;
};
static_assert(sizeof(VringDesc) == 16);

} // namespace qorsim_host_layout
