/*
 * Writes a six-byte MAC as upper-case hex, cut to len; the full text needs 18 bytes.
 */
#include "zarnik/zarnik_utils.h"

#include <cstring>

extern "C" char *zarnik_array_mac_str_get(const uint8_t mac[6], char *str, uint16_t len)
{
	if (!str || !len)
		return str;
	memset(str, 0, len);
	// Without a MAC the result is an empty string.
	if (!mac)
		return str;
	snprintf(str, len, "%02X:%02X:%02X:%02X:%02X:%02X", mac[0], mac[1], mac[2], mac[3],
		 mac[4], mac[5]);
	return str;
}
