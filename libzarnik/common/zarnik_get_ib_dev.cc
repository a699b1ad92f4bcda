/*
 * Finds an RDMA device by exact, case-sensitive name in the caller's list, skipping null slots,
 * and returns the list's own pointer or null.
 */
#include "zarnik/zarnik_utils.h"

#include <cstring>
#include <infiniband/verbs.h>

extern "C" struct ibv_device *zarnik_get_ib_dev(const char *ib_name,
						const struct zarnik_ib_devs *ib_devs)
{
	if (!ib_name || !ib_devs || !ib_devs->list)
		return nullptr;
	for (int32_t i = 0; i < ib_devs->count; i++) {
		struct ibv_device *dev = ib_devs->list[i];
		if (!dev)
			continue;
		const char *name = ibv_get_device_name(dev);
		if (name && !strcmp(name, ib_name))
			return dev;
	}
	return nullptr;
}
