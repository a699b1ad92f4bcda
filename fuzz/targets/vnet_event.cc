// Events from the broker: the input is a message's text, decoded as the
// subscriber decodes every message it receives.
#include <cstdint>
#include <string>

#include "vnet_event/vnet_event.h"
#include "vnet_event/vnet_event_sub.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
	/* A broker message arrives with its length; the decoder takes a C string. */
	const std::string text(reinterpret_cast<const char *>(data), size);
	struct vnet_event ev = {};
	vnet_event_json_decode(text.c_str(), &ev);
	return 0;
}
