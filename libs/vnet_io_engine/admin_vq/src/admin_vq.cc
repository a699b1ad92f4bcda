// The PF's admin queue: made by the provider, its completion events served
// on the admin-queue event thread.
#include <cerrno>
#include <cstddef>
#include <cstring>

#include <infiniband/verbs.h>
#include <plix/plix_dma_q.h>
#include <plix/plix_mkey.h>
#include <vnet_io_engine/zarnik_prov.h>
#include <vnet_io_engine/zarnik_vq.h>
#include <zarnik/zarnik_device.h>
#include <zarnik/zarnik_log.h>
#include <zarnik/zarnik_utils.h>

#include <zarnik_lm/zarnik_lm_kernel.h>

#include "admin_vq/zarnik_admin.h"

namespace {

constexpr const char *EVENT_REF_NAME = "zarnik_admin_vq_epoll_cb";

// Takes the channel's pending CQ event, acknowledges it and asks for the
// next one on the same CQ, so that the channel reads empty until new
// completions arrive.
void cq_event_take(zarnik_admin_vq *avq)
{
	ibv_cq *cq = nullptr;
	void *cq_ctx = nullptr;
	if (ibv_get_cq_event(avq->channel, &cq, &cq_ctx)) {
		ZARNIK_DEV_LOG_ERR(avq->dev, "Admin VQ: Failed to get CQ event, err(%d)", -errno);
		return;
	}
	ibv_ack_cq_events(cq, 1);
	if (int err = ibv_req_notify_cq(cq, 0))
		ZARNIK_DEV_LOG_ERR(avq->dev, "Admin VQ: Failed to arm CQ, err(%d)", -err);
}

void admin_vq_event(void *ctx)
{
	auto *avq = static_cast<zarnik_admin_vq *>(ctx);
	zarnik_device *dev = avq->dev;

	/* A device that is not started keeps its event pending. */
	if (!dev || !zarnik_is_dev_start_and_vq_get(dev, EVENT_REF_NAME))
		return;
	cq_event_take(avq);
	if (plix_dma_q *q = zarnik_prov_admin_get_dma_q(avq)) {
		const int ret = plix_dma_q_progress(q);
		if (ret < 0)
			ZARNIK_DEV_LOG_ERR(dev, "Admin VQ: Failed to get dma, err(%d)", ret);
	}
	zarnik_refcount_dec(&dev->vq_ref, EVENT_REF_NAME);
}

// The queue's members cleared when it goes, all but the device and the
// registration record: the admin-queue events thread may still run the
// record's callback, reading both, for an event it took before the channel
// left epoll. Both are written once, before the first registration, and
// keep the same values for the device's life.
static_assert(offsetof(zarnik_admin_vq, dev) < offsetof(zarnik_admin_vq, q) &&
		      offsetof(zarnik_admin_vq, cb_data) < offsetof(zarnik_admin_vq, q),
	      "what the events thread reads lies before what a teardown clears");
void admin_vq_clear(zarnik_admin_vq *avq)
{
	memset(&avq->q, 0, sizeof(*avq) - offsetof(zarnik_admin_vq, q));
}

int notify_request(zarnik_device *dev)
{
	ibv_cq *cq = zarnik_prov_admin_get_dma_cq(&dev->admin_vq);
	if (!cq)
		return -EINVAL;
	const int err = ibv_req_notify_cq(cq, 0);
	return err > 0 ? -err : err;
}

// What the queue lifecycle calls of the admin queue: no reset or late
// enable of its own (the lifecycle leaves the admin index alone).
const zarnik_vq_kind_ops admin_vq_kind = {zarnik_admin_vq_create, zarnik_admin_vq_destroy, nullptr, nullptr,
					    nullptr};

} // namespace

// The opcode tables and the admin state's set-up, for the kernel
// live-migration provider's command path in the layer below.
const zarnik_lm_admin_tables lm_admin_tables = {admin_cmd_sriov_handlers, admin_cmd_self_handlers, zarnik_admin_init,
						zarnik_admin_uninit};

// Registered with the queue lifecycle and with live migration when the
// library loads; linked in wherever the admin queue is (the library's link
// interface names it).
extern "C" __attribute__((constructor)) void zarnik_admin_vq_kind_register(void)
{
	zarnik_vq_kind_ops_register(ZARNIK_VQ_KIND_ADMIN, &admin_vq_kind);
	zarnik_lm_admin_tables_register(&lm_admin_tables);
}

extern "C" int zarnik_admin_vq_create(struct zarnik_device *dev, int idx)
{
	if (!dev || !dev->ctx || !dev->plix.vq_attr || idx < 0 || idx >= ZARNIK_MAX_VQ_ATTRS) {
		ZARNIK_LOG_ERR("Admin VQ %d: no such queue record", idx);
		return -EINVAL;
	}
	zarnik_admin_vq *avq = &dev->admin_vq;
	if (avq->q) {
		ZARNIK_DEV_LOG_ERR(dev, "Admin VQ is already created");
		return 0;
	}

	ibv_context *ibv_ctx = zarnik_prov_ibv_ctx_get(dev);
	ibv_comp_channel *channel = ibv_ctx ? ibv_create_comp_channel(ibv_ctx) : nullptr;
	if (!channel) {
		const int err = ibv_ctx ? (errno ? errno : ENOMEM) : ENODEV;
		ZARNIK_DEV_LOG_ERR(dev, "Failed to create admin VQ completion channel, errno(%s)", strerror(err));
		return -err;
	}

	zarnik_prov_vq_attr &rec = dev->plix.vq_attr[idx];
	rec.vattr.idx = uint16_t(idx);
	rec.vattr.dma_mkey = [dev] {
		const plix_cross_mkey *k = zarnik_prov_cross_mkey_get(dev);
		return k ? k->mkey : 0u;
	}();
	if (!avq->cb_data.cb) {
		avq->dev = dev;
		avq->cb_data = {avq, admin_vq_event};
	}
	avq->channel = channel;
	ZARNIK_DEV_LOG_INFO(dev, "Admin VQ index is %d", idx);

	int err = zarnik_prov_admin_queue_create(dev, idx);
	if (err) {
		ZARNIK_DEV_LOG_ERR(dev, "Failed to create plix admin VQ, err(%d)", err);
		ibv_destroy_comp_channel(channel);
		admin_vq_clear(avq);
		return err;
	}
	/* The record shows the queue while it exists, also when the provider
	 * keeps no handle of its own there. */
	if (!avq->q)
		avq->q = avq->prov_vq ? static_cast<void *>(avq->prov_vq) : static_cast<void *>(avq);

	err = zarnik_epoll_add(dev->ctx->admin_vq_ev_ctx.epfd, channel->fd, &avq->cb_data);
	if (err) {
		ZARNIK_DEV_LOG_ERR(dev, "Failed to add epoll for admin VQ, err(%d)", err);
	} else {
		err = notify_request(dev);
		if (err) {
			ZARNIK_DEV_LOG_ERR(dev, "Failed to notify CQ for admin VQ, err(%d)", err);
			zarnik_epoll_del(dev->ctx->admin_vq_ev_ctx.epfd, channel->fd);
		}
	}
	if (err) {
		ZARNIK_DEV_LOG_ERR(dev, "Failed to create admin VQ epoll, err(%d)", err);
		zarnik_prov_admin_queue_destroy(dev);
		ibv_destroy_comp_channel(channel);
		admin_vq_clear(avq);
		return err;
	}
	return 0;
}

extern "C" void zarnik_admin_vq_destroy(struct zarnik_device *dev)
{
	if (!dev || !dev->admin_vq.q)
		return;
	zarnik_admin_vq *avq = &dev->admin_vq;
	if (avq->channel) {
		zarnik_epoll_del(dev->ctx->admin_vq_ev_ctx.epfd, avq->channel->fd);
	}
	zarnik_prov_admin_queue_destroy(dev);
	if (avq->channel)
		ibv_destroy_comp_channel(avq->channel);
	admin_vq_clear(avq);
}
