// The device-loading profile's operations: the load and unload of a PF and
// of a PF's VFs. So far no device is brought up: a PF load succeeds with
// nothing opened, and there is nothing to unload.
#include "zarnik_core/zarnik_ctx.h"

int zarnik_device_pf_load(struct zarnik_device *dev)
{
	(void)dev;
	return 0;
}

void zarnik_device_pf_unload(struct zarnik_device *dev)
{
	(void)dev;
}

int zarnik_device_vfs_load(struct zarnik_device *pf_dev)
{
	(void)pf_dev;
	return 0;
}

void zarnik_device_vfs_unload(struct zarnik_device *pf_dev)
{
	(void)pf_dev;
}
