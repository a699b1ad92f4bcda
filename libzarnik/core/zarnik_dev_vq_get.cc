// The queue reference of a started device.
#include "zarnik/zarnik_types.h"

#include "zarnik/zarnik_mutex_guard.h"

extern "C" bool zarnik_is_dev_start_and_vq_get(struct zarnik_device *dev, const char *name)
{
	zarnik::mutex_guard g(&dev->lock);
	if (!(dev->status & ZARNIK_DEV_STARTED))
		return false;
	zarnik_refcount_inc(&dev->vq_ref, name);
	return true;
}
