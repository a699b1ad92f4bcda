// The device-loading profile's operations on a PF's VFs. So far no VF is
// brought up: a PF's VF load succeeds with nothing opened, and there is
// nothing to unload.
#include "zarnik_core/zarnik_ctx.h"

int zarnik_device_vfs_load(struct zarnik_device *pf_dev)
{
	(void)pf_dev;
	return 0;
}

void zarnik_device_vfs_unload(struct zarnik_device *pf_dev)
{
	(void)pf_dev;
}
