#include "zarnik/zarnik_types.h"

#include <cstdio>
#include <cstring>

#include "plix/plix_pci.h"

extern "C" char *zarnik_get_bdf(const struct zarnik_device *dev, char *str, uint16_t len)
{
	if (!str || !len)
		return str;
	memset(str, 0, len);
	if (!dev || !dev->plix.pci)
		return str;
	/* Bus in the high byte; device in bits 3-7 and function in bits 0-2 of the low byte. */
	const unsigned bdf = dev->plix.pci->pci_bdf;
	snprintf(str, len, "%02x:%02x.%x", (bdf >> 8) & 0xff, (bdf >> 3) & 0x1f, bdf & 0x7);
	return str;
}
