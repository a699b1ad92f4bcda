// Reading the emulation manager's capability pages into the context.
#pragma once

#include "plix/plix_context.h"

namespace plix {

// Each returns 0 or the command's negative errno.
int read_general_caps(plix_context *sctx);
int read_virtio_net_caps(plix_context *sctx);
int read_hotplug_caps(plix_context *sctx);
// A failure counts as "VUID queries not supported".
void read_general_caps_2(plix_context *sctx);

} // namespace plix
