// Taking a device down: the close, the teardown request whose SF destroy
// completes onto the unloader's close batch, the batch's wait, and the
// synchronous teardown.
#include <cerrno>
#include <cstdlib>

#include <plix/plix_pci.h>
#include <plix/plix_virtio_ctrl.h>
#include <vnet_event/vnet_event.h>
#include <vnet_sf_mgmt/vnet_port_ctx.h>
#include <vnet_sf_mgmt/vnet_sf_pipeline.h>
#include <vnet_sf_mgmt/vnet_sf_pool.h>
#include <zarnik/zarnik_device.h>
#include <zarnik/zarnik_log.h>
#include <zarnik/zarnik_mutex_guard.h>
#include <zarnik/zarnik_utils.h>

#include "zarnik_core/zarnik_ctx.h"
#include "zarnik_core/zarnik_dev.h"
#include "zarnik_core/zarnik_rec_hooks.h"
#include "zarnik_core_internal.h"

using namespace zarnik::core;

namespace {

// The host's current VF count of a VF's PF: 0 when it is not known.
uint16_t parent_host_vfs(const zarnik_device *vf)
{
	zarnik_device *pf = vf->sriov.parent_dev;
	return pf ? pf_host_num_of_vfs(pf) : 0;
}

void sf_num_put(zarnik_device *dev, uint32_t sf_num)
{
	if (dev->port_ctx)
		(void)vnet_sf_id_put(dev->port_ctx, dev->type, uint16_t(sf_num));
}

// How many VFs a PF has loaded, under its SR-IOV lock.
uint16_t vfs_loaded(zarnik_device *pf)
{
	zarnik::mutex_guard g(&pf->sriov.lock);
	return pf->sriov.num_of_vfs;
}

} // namespace

extern "C" int zarnik_device_close(struct zarnik_device *dev)
{
	zarnik_context *ctx = dev->ctx;
	const uint16_t bdf = dev->plix.pci ? dev->plix.pci->pci_bdf : 0;
	ZARNIK_DEV_LOG_INFO(dev, "bdf: %x:%x.%x", unsigned(bdf >> 8), unsigned((bdf >> 3) & 0x1f), unsigned(bdf & 7));
	{
		zarnik::mutex_guard g(&dev->lock);
		dev->status |= ZARNIK_DEV_CLOSING;
	}
	if (dev->plix.ctrl && dev->plix.dev)
		zarnik_epoll_del(ctx->dev_ev_ctx.epfd, plix_device_get_fd(dev->plix.dev));
	(void)zarnik_device_stop(dev);
	// A stop whose queue users stayed left the data path built: nothing
	// under it may be freed until they leave.
	if (zarnik_device_datapath_release(dev)) {
		ZARNIK_DEV_LOG_ERR(dev, "Can't close dev, its data path is still in use");
		return -ETIMEDOUT;
	}
	{
		zarnik::mutex_guard g(&dev->lock);
		if (!(dev->status & ZARNIK_DEV_OPENED)) {
			ZARNIK_DEV_LOG_WARN(dev, "Device is not opened, but trying to close");
			return -1;
		}
		dev->status &= ~uint32_t(ZARNIK_DEV_OPENED);
	}
	if (zarnik_dev_wait_for_completion(dev)) {
		ZARNIK_DEV_LOG_ERR(dev, "Can't close dev, timeout");
		return -ETIMEDOUT;
	}
	// Read once no device work runs: a worker's progress rewrites the
	// attributes while it queries the device.
	const bool has_admin = device_has_admin_vq(dev);
	/* A PF's loaded VFs go first; the VF thread may be changing the count. */
	if (dev->type != VNET_DEV_TYPE_VF && vfs_loaded(dev))
		ctx->profile->vfs_unload(dev);

	device_objects_release(dev, has_admin);
	device_tables_free(dev);
	return 0;
}

extern "C" int zarnik_device_teardown_req(struct zarnik_device *dev)
{
	int err = zarnik_device_close(dev);
	if (err) {
		ZARNIK_DEV_LOG_WARN(dev, "Can't close device, err(%d)", err);
		return err;
	}
	sf_req *req = vnet_sf_destroy_req_alloc(dev->sf_ctx);
	if (!req) {
		ZARNIK_DEV_LOG_ERR(dev, "Failed to allocate SF req");
		return -ENOMEM;
	}
	req->req_handle = &dev->sf_ctx;
	req->port_ctx = dev->port_ctx;
	req->sf_destroy_cmpl_cb = zarnik_device_sf_destroy_cmpl_cb;
	err = vnet_sf_destroy_req(req);
	if (err) {
		/* The callback never runs: the batch waits for nothing of it. */
		ZARNIK_DEV_LOG_ERR(dev, "Failed to queue SF destroy request, err(%d)", err);
		vnet_sf_destroy_req_free(req);
		return err;
	}
	return 0;
}

extern "C" void zarnik_device_sf_destroy_cmpl_cb(struct sf_req *req, void *req_handle)
{
	/* The handle is the device's sf_ctx member. */
	zarnik_device *dev = reinterpret_cast<zarnik_device *>(static_cast<char *>(req_handle) -
							       offsetof(zarnik_device, sf_ctx));
	const uint32_t sf_num = dev->sf_ctx ? dev->sf_ctx->sf_num : 0;
	dev->sf_ctx = nullptr;
	zarnik_close_batch *batch = dev->close_batch;
	if (batch) {
		zarnik::mutex_guard g(&batch->lock);
		TAILQ_INSERT_TAIL(&batch->list, dev, entry);
		batch->received++;
		pthread_cond_signal(&batch->cond);
	}
	vnet_sf_destroy_req_free(req);
	if (sf_num)
		sf_num_put(dev, sf_num);
}

extern "C" int zarnik_close_batch_init(struct zarnik_close_batch *batch)
{
	TAILQ_INIT(&batch->list);
	batch->received = 0;
	pthread_mutex_init(&batch->lock, nullptr);
	const int err = pthread_cond_init(&batch->cond, nullptr);
	if (err)
		pthread_mutex_destroy(&batch->lock);
	return err;
}

extern "C" void zarnik_dev_close_wq(struct zarnik_close_batch *batch, int expected)
{
	pthread_mutex_lock(&batch->lock);
	while (batch->received < expected)
		pthread_cond_wait(&batch->cond, &batch->lock);
	const int received = batch->received;
	pthread_mutex_unlock(&batch->lock);
	while (zarnik_device *dev = TAILQ_FIRST(&batch->list)) {
		TAILQ_REMOVE(&batch->list, dev, entry);
		/* A VF whose PF now has no VFs on the host is gone for good, its
		 * record with it; every other device's record stays, closed, for
		 * the next start. */
		if (dev->type == VNET_DEV_TYPE_VF && parent_host_vfs(dev) == 0) {
			vnet_event ev;
			zarnik_event_fill_common(&ev, dev);
			ev.type = VNET_EVENT_VF_DESTROYED;
			(void)vnet_event_publish(&ev);
			zarnik_rec_hooks_get()->remove(dev);
		} else {
			zarnik_rec_hooks_get()->close(dev);
		}
	}
	if (expected)
		ZARNIK_LOG_INFO("Destroyed %u/%u devices", unsigned(received), unsigned(expected));
	pthread_cond_destroy(&batch->cond);
	pthread_mutex_destroy(&batch->lock);
}

extern "C" int zarnik_device_teardown(struct zarnik_device *dev)
{
	const int err = zarnik_device_close(dev);
	if (err) {
		ZARNIK_DEV_LOG_ERR(dev, "can't close device, err(%d)", err);
		return err;
	}
	if (vnet_sf_context *sf = dev->sf_ctx) {
		const uint32_t sf_num = sf->sf_num;
		vnet_sf_destroy(sf);
		dev->sf_ctx = nullptr;
		sf_num_put(dev, sf_num);
	}
	zarnik_rec_hooks_get()->remove(dev);
	return 0;
}
