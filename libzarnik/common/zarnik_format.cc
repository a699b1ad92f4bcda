// Texts of device values: the virtio status bits and MAC addresses.
#include "zarnik/zarnik_utils.h"

#include <cstring>

/* Bit 0 of the virtio device status first. */
extern "C" const char *const status_names[8] = {
	"ACK", "DRIVER", "DRIVER_OK", "FEATURES_OK",
	"UNKNOWN_BIT_4", "UNKNOWN_BIT_5", "DEV_NEEDS_RST", "FAILED",
};

namespace {

constexpr size_t kStatusStrLen = 128;

/* One buffer per thread: device workers format statuses in parallel. */
thread_local char status_str[kStatusStrLen];

} // namespace

extern "C" const char *zarnik_dev_status_str_get(uint16_t status)
{
	char *buf = status_str;
	size_t used = 0;

	buf[0] = '\0';
	for (unsigned bit = 0; bit < 8; bit++) {
		if (!(status & (1u << bit)))
			continue;
		const int n = snprintf(buf + used, kStatusStrLen - used, "%s|", status_names[bit]);
		if (n < 0 || static_cast<size_t>(n) >= kStatusStrLen - used)
			break;
		used += static_cast<size_t>(n);
	}
	if (!used)
		snprintf(buf, kStatusStrLen, "PRE_RST");
	return buf;
}

extern "C" char *zranik_int_mac_get(uint64_t mac, char *str, uint16_t len)
{
	if (!str || !len)
		return str;
	memset(str, 0, len);
	/* The low 48 bits, most significant octet first. */
	snprintf(str, len, "%02X:%02X:%02X:%02X:%02X:%02X",
		 static_cast<unsigned>((mac >> 40) & 0xff), static_cast<unsigned>((mac >> 32) & 0xff),
		 static_cast<unsigned>((mac >> 24) & 0xff), static_cast<unsigned>((mac >> 16) & 0xff),
		 static_cast<unsigned>((mac >> 8) & 0xff), static_cast<unsigned>(mac & 0xff));
	return str;
}

extern "C" char *zarnik_array_mac_str_get(const uint8_t mac[6], char *str, uint16_t len)
{
	if (!str || !len)
		return str;
	memset(str, 0, len);
	if (!mac)
		return str;
	snprintf(str, len, "%02X:%02X:%02X:%02X:%02X:%02X", mac[0], mac[1], mac[2], mac[3],
		 mac[4], mac[5]);
	return str;
}
