// Reading the emulation manager's capability pages into the context.
#pragma once

#include "plix/plix_context.h"

namespace plix {

// QUERY_HCA_CAP op_mods of the pages the context reads.
constexpr uint16_t CAP_GENERAL = 0x0;
constexpr uint16_t CAP_VIRTIO_NET_EMULATION = 0x2c;
constexpr uint16_t CAP_HOTPLUG = 0x30;
constexpr uint16_t CAP_GENERAL_2 = 0x40;

// Capability page size; the answer is a 16-byte header and the page.
constexpr size_t CAP_PAGE_LEN = 4096;

// Each returns 0 or the command's negative errno.
int read_general_caps(plix_context *sctx);
int read_virtio_net_caps(plix_context *sctx);
int read_hotplug_caps(plix_context *sctx);
// A failure counts as "VUID queries not supported".
void read_general_caps_2(plix_context *sctx);

} // namespace plix
