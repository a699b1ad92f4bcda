// Function-level reset of one emulated function: the emulation library closes
// the emulated device and opens it again between the two callbacks. pre_flr
// lets go of what belonged to the old emulated device and keeps the device
// lock, so that nothing else touches the device during the reset; post_flr
// attaches the new emulated device and always gives the lock back.
#include <cerrno>

#include <plix/plix_device.h>
#include <plix/plix_virtio_ctrl.h>
#include <vnet_io_engine/zarnik_ha_prov.h>
#include <vnet_io_engine/zarnik_lm_prov.h>
#include <vnet_io_engine/zarnik_prov.h>
#include <zarnik/zarnik_log.h>
#include <zarnik/zarnik_utils.h>

#include "zarnik_core/zarnik_rec_hooks.h"
#include "zarnik_core/zarnik_core.h"

namespace {

int dev_event_epfd(const zarnik_device *dev)
{
	return dev->ctx ? dev->ctx->dev_ev_ctx.epfd : -1;
}

} // namespace

extern "C" int zarnik_pre_flr(void *cb_ctx)
{
	auto *dev = static_cast<zarnik_device *>(cb_ctx);
	ZARNIK_DEV_LOG_DBG(dev, "Pre FLR operation: remove previous epoll fd");
	pthread_mutex_lock(&dev->lock);
	if (!(dev->status & ZARNIK_DEV_OPENED) || (dev->status & ZARNIK_DEV_CLOSING)) {
		pthread_mutex_unlock(&dev->lock);
		ZARNIK_DEV_LOG_WARN(dev, "Device is already or being closed");
		return -ENODEV;
	}
	if (dev->plix.dev) {
		const int err = zarnik_epoll_del(dev_event_epfd(dev), plix_device_get_fd(dev->plix.dev));
		if (err) {
			pthread_mutex_unlock(&dev->lock);
			ZARNIK_DEV_LOG_ERR(dev, "Failed to delete epoll, err(%d)", err);
			return err;
		}
	}
	zarnik_prov_emu_ha_legacy_info_cleanup(dev);
	zarnik_prov_emu_ha_global_res_cleanup(dev);
	/* The driver's runtime state does not survive the reset. */
	zarnik_rec_hooks_get()->cleanup(dev);
	zarnik_prov_host_channel_uninit(dev);
	zarnik_lm_prov_emu_dev_uninit(dev);
	/* The library closes the emulated device next: from here on the device
	 * has none until post_flr attaches the re-opened one. */
	dev->plix.dev = nullptr;
	return 0;
}

extern "C" int zarnik_post_flr(void *cb_ctx, enum plix_virtio_flr_status status)
{
	auto *dev = static_cast<zarnik_device *>(cb_ctx);
	if (status == PLIX_VIRTIO_FLR_TIMEOUT) {
		dev->plix.dev = nullptr;
		pthread_mutex_unlock(&dev->lock);
		return -ENODEV;
	}
	ZARNIK_DEV_LOG_DBG(dev, "Post FLR operation: add new epoll fd");
	/* The re-opened emulated device first: what follows is made on it. */
	dev->plix.dev = dev->plix.ctrl ? dev->plix.ctrl->common.sdev : nullptr;
	zarnik_lm_prov_emu_dev_init(dev, false);
	int err = zarnik_prov_host_channel_init(dev);
	if (err) {
		ZARNIK_DEV_LOG_ERR(dev, "Failed to create dma q, err(%d)", err);
		pthread_mutex_unlock(&dev->lock);
		return err;
	}
	err = dev->plix.dev ? zarnik_epoll_add(dev_event_epfd(dev), plix_device_get_fd(dev->plix.dev), &dev->epoll)
			    : -ENODEV;
	if (err) {
		ZARNIK_DEV_LOG_ERR(dev, "Failed to add epoll, err(%d)", err);
		pthread_mutex_unlock(&dev->lock);
		return err;
	}
	pthread_mutex_unlock(&dev->lock);
	return 0;
}
