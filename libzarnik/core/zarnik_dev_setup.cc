// The first half of bringing a device up: the set-up request that finds the
// device's uplink port and SF number and asks the SF layer for its SF, the
// SF layer's completion that puts the device on its open queue, the drain of
// an open queue by the loader, and the profile's PF load and unload.
#include <infiniband/verbs.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <vector>

#include <plix/plix_context.h>
#include <plix/plix_pci.h>
#include <vnet_sf_mgmt/vnet_port_ctx.h>
#include <vnet_sf_mgmt/vnet_sf_pool.h>
#include <zarnik/zarnik_errno.h>
#include <zarnik/zarnik_log.h>
#include <zarnik/zarnik_mutex_guard.h>

#include "zarnik_core/zarnik_ctx.h"
#include "zarnik_core/zarnik_dev.h"
#include "zarnik_core/zarnik_rec_hooks.h"

struct zarnik_dev_timing zarnik_dev_timing_in_force = {50, 10000, 201, 5000};

namespace {

bool shutting_down(const zarnik_context *ctx)
{
	return __atomic_load_n(&ctx->shutting_down, __ATOMIC_ACQUIRE) != 0;
}

// The SF number goes back to the port's allocator of the device's type.
void sf_num_put(zarnik_device *dev, uint32_t sf_num)
{
	if (dev->port_ctx)
		(void)vnet_sf_id_put(dev->port_ctx, dev->type, uint16_t(sf_num));
}

// The SF attributes of a device: the port's address and PCI function, and
// the SF number its recovery record holds (`recorded`, already reserved) or
// a new one from the port's allocator.
int sf_attr_get(zarnik_device *dev, vnet_sf_attr *attr, uint32_t recorded)
{
	vnet_port_ctx *port = dev->port_ctx;
	attr->pci_addr_str = port->pci_addr_str;
	attr->pf_num = port->pci_function;
	if (recorded) {
		attr->sf_num = recorded;
		return 0;
	}
	const int sf_num = vnet_sf_id_get(port, dev->type, dev->sf_num_provision);
	if (sf_num < 0) {
		ZARNIK_DEV_LOG_ERR(dev, "Failed to get SF ID for %s(%d), err(%d)", vnet_dev_type_name(dev->type),
				   int(dev->id), sf_num);
		return sf_num;
	}
	attr->sf_num = uint32_t(sf_num);
	return 0;
}

// A hot-plugged PF that is not plugged yet is plugged now, and gets its bus
// address and VUID: 0 or the project error.
int hotplug_now(zarnik_device *dev)
{
	plix_pci *pci = dev->plix.pci;
	plix_context *sctx = dev->ctx->emu_mgr.sctx;
	const int st = plix_hotplug_pf(pci, sctx, dev->plix.hotplug_attr);
	if (st) {
		ZARNIK_DEV_LOG_ERR(dev, "Failed to hotplug PCI device, errno(%s)", strerror(errno));
		return st == 7 ? -ZARNIK_ERR_HOST_NOT_READY : -ZARNIK_ERR_PLIX_PF_HOTPLUG;
	}
	const zarnik_dev_timing &t = zarnik_dev_timing_in_force;
	std::vector<plix_pci *> pfs(size_t(std::max(sctx->virtio_net_pfs.max_pfs, 1)));
	bool enumerated = pci->pci_bdf != 0;
	for (uint32_t i = 0; i < t.hotplug_polls && !enumerated; i++) {
		if (plix_get_pf_list(sctx, PLIX_VIRTIO_NET, pfs.data()) < 0) {
			ZARNIK_DEV_LOG_DBG(dev, "Failed to query pci device");
			break;
		}
		enumerated = pci->pci_bdf != 0;
		if (!enumerated)
			usleep(t.hotplug_poll_us);
	}
	if (!enumerated)
		ZARNIK_DEV_LOG_DBG(dev, "Hotplug finished without PCI enumeration");
	if (!sctx->vuid_supported)
		snprintf(pci->vuid, sizeof(pci->vuid), "%d", pci->mpci.vhca_id);
	dev->vuid = pci->vuid;
	return 0;
}

// What becomes of the SF of a device that does not open; its number goes
// back to the port's allocator in every case.
enum class sf_fate {
	free_record, /* a failed creation: only the SF layer's record is left */
	to_pool,     /* released to the port's pool for reuse */
	destroy,     /* removed from the card */
};

void sf_let_go(zarnik_device *dev, sf_fate fate)
{
	vnet_sf_context *sf = dev->sf_ctx;
	if (!sf)
		return;
	const uint32_t sf_num = sf->sf_num;
	switch (fate) {
	case sf_fate::free_record:
		free(sf->port);
		free(sf);
		break;
	case sf_fate::to_pool:
		vnet_sf_release(sf);
		break;
	case sf_fate::destroy:
		vnet_sf_destroy(sf);
		break;
	}
	dev->sf_ctx = nullptr;
	sf_num_put(dev, sf_num);
}

// Opens one device taken off the open queue: 0 or the first error. A device
// that does not open gives its SF number back and lets its SF go.
int open_one(zarnik_device *dev)
{
	vnet_sf_context *sf = dev->sf_ctx;
	if (sf && sf->sf_creation_status == SF_CTX_STATE_CREATE_FAILED) {
		sf_let_go(dev, sf_fate::free_record);
		sf = nullptr;
	}
	if (shutting_down(dev->ctx)) {
		ZARNIK_DEV_LOG_DBG(dev, "Shutdown in progress, skip device open");
		sf_let_go(dev, sf_fate::to_pool);
		/* The record its set-up opened stays for the next start, closed:
		 * nothing else closes a device that never opened. */
		zarnik_rec_hooks_get()->close(dev);
		return -ECANCELED;
	}
	if (!sf) {
		ZARNIK_DEV_LOG_ERR(dev, "Failed to create SF, err(%d)", -ZARNIK_ERR_SF_CREATE);
		return -ZARNIK_ERR_SF_CREATE;
	}
	ZARNIK_DEV_LOG_DBG(dev, "new sf: rdma dev %s, rep netdev %s", sf->rdma_dev_name, sf->rep_ndev_name);
	if (dev->type == VNET_DEV_TYPE_HOTPLUG_PF && dev->plix.pci->mpci.vhca_id == -1) {
		const int err = hotplug_now(dev);
		if (err) {
			ZARNIK_DEV_LOG_ERR(dev, "Failed to hotplug device, err(%d)", err);
			sf_let_go(dev, sf_fate::destroy);
			return err;
		}
	}
	const int err = zarnik_device_open(dev);
	if (err) {
		ZARNIK_DEV_LOG_ERR(dev, "Failed to open device, err(%d)", err);
		zarnik_rec_hooks_get()->setup_failed(dev);
		if (dev->type == VNET_DEV_TYPE_HOTPLUG_PF && dev->plix.pci->mpci.vhca_id != -1)
			(void)plix_hotunplug_pf(dev->plix.pci);
		sf_let_go(dev, sf_fate::destroy);
		return err;
	}
	return 0;
}

} // namespace

extern "C" struct zarnik_dev_wq_params *zarnik_open_queue(struct zarnik_context *ctx, enum vnet_dev_type type)
{
	return type == VNET_DEV_TYPE_VF ? &ctx->vf_open_wq_params : &ctx->pf_open_wq_params;
}

extern "C" void zarnik_open_queue_session_begin(struct zarnik_dev_wq_params *q)
{
	pthread_mutex_lock(&q->session_lock);
}

extern "C" void zarnik_open_queue_session_end(struct zarnik_dev_wq_params *q)
{
	pthread_mutex_unlock(&q->session_lock);
}

extern "C" int zarnik_device_port_attr_retrieve(struct zarnik_device *dev)
{
	if (dev->port_ctx || dev->type == VNET_DEV_TYPE_VF)
		return 0;
	const char *name = ibv_get_device_name(dev->ctx->ib_dev);
	dev->port_ctx = zarnik_ibdev_to_ibport(dev->ctx, name);
	if (!dev->port_ctx) {
		ZARNIK_DEV_LOG_ERR(dev, "Failed to locate port context for %s", name);
		return -EINVAL;
	}
	return 0;
}

extern "C" int zarnik_device_setup_req(struct zarnik_device *dev)
{
	int err = zarnik_device_port_attr_retrieve(dev);
	if (err) {
		ZARNIK_DEV_LOG_ERR(dev, "Failed to retrieve port attr, err(%d)", err);
		ZARNIK_DEV_LOG_ERR(dev, "Failed to retrieve device attr, err(%d)", err);
		return err;
	}
	/* The recovery record (with "recovery" off none is kept and the device
	 * never recovers); no debug record is kept. */
	const zarnik_rec_hooks *rec = zarnik_rec_hooks_get();
	uint32_t recorded_sf = 0;
	err = rec->setup(dev, &recorded_sf);
	if (err) {
		ZARNIK_DEV_LOG_ERR(dev, "Failed to init recovery, err(%d)", err);
		return err;
	}
	vnet_sf_attr attr = {};
	err = sf_attr_get(dev, &attr, recorded_sf);
	if (err) {
		ZARNIK_DEV_LOG_ERR(dev, "Failed to retrieve SF attr, err(%d)", err);
		ZARNIK_DEV_LOG_ERR(dev, "Failed to retrieve device attr, err(%d)", err);
		rec->setup_failed(dev);
		return err;
	}
	sf_req *req = vnet_sf_create_req_alloc(&attr);
	if (!req) {
		err = -ENOMEM;
		ZARNIK_DEV_LOG_ERR(dev, "Failed to allocate SF req, err(%d)", err);
		sf_num_put(dev, attr.sf_num);
		rec->setup_failed(dev);
		return err;
	}
	req->req_handle = dev;
	req->port_ctx = dev->port_ctx;
	req->sf_create_cmpl_cb = zarnik_device_sf_create_cmpl_cb;
	req->prio = dev->type == VNET_DEV_TYPE_VF ? SF_PRIO_LOW : SF_PRIO_HIGH;
	req->is_vf = dev->type == VNET_DEV_TYPE_VF;
	dev->sf_ctx = nullptr;
	err = vnet_sf_create_req(req);
	if (err) {
		ZARNIK_DEV_LOG_ERR(dev, "Failed to queue SF create request VF %i, err(%d)", int(dev->id), err);
		vnet_sf_create_req_free(req);
		sf_num_put(dev, attr.sf_num);
		rec->setup_failed(dev);
		return err;
	}
	return 0;
}

extern "C" void zarnik_device_sf_create_cmpl_cb(struct sf_req *req, void *req_handle, struct vnet_sf_context *sf_ctx,
						enum sf_creation_state state)
{
	auto *dev = static_cast<zarnik_device *>(req_handle);
	vnet_sf_create_req_free(req);
	if (sf_ctx)
		sf_ctx->sf_creation_status = int(state);
	dev->sf_ctx = sf_ctx;
	zarnik_dev_wq_fifo *fifo = &zarnik_open_queue(dev->ctx, dev->type)->fifo;
	zarnik::mutex_guard g(&fifo->fifo_mutex);
	TAILQ_INSERT_TAIL(&fifo->fifo_head, dev, entry);
	pthread_cond_signal(&fifo->cond);
}

extern "C" int zarnik_device_open_wq(struct zarnik_context *ctx, enum vnet_dev_type type, int n)
{
	zarnik_dev_wq_fifo *fifo = &zarnik_open_queue(ctx, type)->fifo;
	int first_err = 0;
	for (int taken = 0; taken < n;) {
		zarnik_dev_list local;
		TAILQ_INIT(&local);
		pthread_mutex_lock(&fifo->fifo_mutex);
		while (TAILQ_EMPTY(&fifo->fifo_head))
			pthread_cond_wait(&fifo->cond, &fifo->fifo_mutex);
		/* Only as many as this loader still waits for: the others belong
		 * to the next session. */
		while (taken < n && !TAILQ_EMPTY(&fifo->fifo_head)) {
			zarnik_device *dev = TAILQ_FIRST(&fifo->fifo_head);
			TAILQ_REMOVE(&fifo->fifo_head, dev, entry);
			TAILQ_INSERT_TAIL(&local, dev, entry);
			taken++;
		}
		pthread_mutex_unlock(&fifo->fifo_mutex);
		while (zarnik_device *dev = TAILQ_FIRST(&local)) {
			TAILQ_REMOVE(&local, dev, entry);
			const int err = open_one(dev);
			if (err && !first_err)
				first_err = err;
		}
	}
	return first_err;
}

extern "C" int zarnik_device_pf_load(struct zarnik_device *dev)
{
	plix_pci *pci = dev->plix.pci;
	if (!dev->ctx->emu_mgr.sctx->vuid_supported)
		snprintf(pci->vuid, std::min<size_t>(sizeof(pci->vuid), 65), "%d", pci->mpci.vhca_id);
	dev->vuid = pci->vuid;
	dev->type = pci->hotplugged ? VNET_DEV_TYPE_HOTPLUG_PF : VNET_DEV_TYPE_STATIC_PF;

	zarnik_dev_wq_params *q = zarnik_open_queue(dev->ctx, dev->type);
	zarnik_open_queue_session_begin(q);
	int err = zarnik_device_setup_req(dev);
	if (err) {
		zarnik_open_queue_session_end(q);
		ZARNIK_DEV_LOG_ERR(dev, "Failed to setup device, err(%d)", err);
		return err;
	}
	err = zarnik_device_open_wq(dev->ctx, dev->type, 1);
	zarnik_open_queue_session_end(q);
	if (err) {
		ZARNIK_DEV_LOG_ERR(dev, "Failed to open device, err(%d)", err);
		return err;
	}
	if (dev->ctx->handler)
		dev->ctx->handler(dev);
	return 0;
}

extern "C" void zarnik_device_pf_unload(struct zarnik_device *dev)
{
	zarnik_close_batch batch;
	if (zarnik_close_batch_init(&batch))
		return;
	dev->close_batch = &batch;
	const int err = zarnik_device_teardown_req(dev);
	if (err) {
		ZARNIK_DEV_LOG_ERR(dev, "Teardown failed, err(%d), skip close wait", err);
		zarnik_dev_close_wq(&batch, 0);
	} else {
		zarnik_dev_close_wq(&batch, 1);
	}
	dev->close_batch = nullptr;
}
