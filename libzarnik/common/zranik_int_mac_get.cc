/*
 * Formats the low 48 bits of an integer as MAC text: 0x0a1b2c3d4e5f gives 0A:1B:2C:3D:4E:5F, which
 * takes 18 bytes with the NUL and is cut in a shorter buffer.
 */
#include "zarnik/zarnik_utils.h"

#include <cstring>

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
