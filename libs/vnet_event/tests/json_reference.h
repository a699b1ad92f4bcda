// The event body as a cJSON object prints it: the reference the direct
// encoder is compared with.
#pragma once

#include <string>

#include "vnet_event/vnet_event.h"

namespace vnet_event_test {

// The body built as a cJSON tree and printed unformatted; empty when cJSON
// runs out of memory.
std::string cjson_reference_encode(const vnet_event &ev);

} // namespace vnet_event_test
