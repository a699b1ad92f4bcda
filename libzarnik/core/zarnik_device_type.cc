// The display name of a device's type.
#include "zarnik/zarnik_types.h"

extern "C" const char *zarnik_device_type_str_get(const struct zarnik_device *dev)
{
	return dev ? vnet_dev_type_name(dev->type) : "";
}
