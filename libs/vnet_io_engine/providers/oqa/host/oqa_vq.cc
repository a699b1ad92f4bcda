// Data queues of the hardware-queue provider: creation as firmware virtio
// queue objects, query, modify, counters, and the hardware indexes rebuilt
// from the guest's rings at device start.
//
// Guest ring indexes are read, never trusted for anything but the index they
// are: a read that fails or does not complete leaves the record as it was.
#include <atomic>
#include <cerrno>
#include <cinttypes>
#include <cstdlib>
#include <cstring>

#include <infiniband/verbs.h>

#include <plix/plix_device.h>
#include <plix/plix_dma_q.h>
#include <plix/plix_mkey.h>
#include <plix/plix_virtio_queue.h>
#include <vnet_devx_cmds/vnet_devx_cross.h>
#include <vnet_io_engine/zarnik_prov.h>
#include <zarnik/zarnik_log.h>
#include <zarnik_core/zarnik_core.h>

#include "oqa_internal.h"
#include "zarnik_oqa.h"

// The emulation library finds a queue's hardware indexes and features in the
// virtio-net record around its attributes: the controller's queue record
// has that record's layout up to its attributes.
static_assert(offsetof(zarnik_prov_vq_attr, vhca_id) == offsetof(plix_virtio_net_queue_attr, vhca_id));
static_assert(offsetof(zarnik_prov_vq_attr, tisn_or_qpn) == offsetof(plix_virtio_net_queue_attr, tisn_or_qpn));
static_assert(offsetof(zarnik_prov_vq_attr, features) == offsetof(plix_virtio_net_queue_attr, features));
static_assert(offsetof(zarnik_prov_vq_attr, modifiable_fields) ==
	      offsetof(plix_virtio_net_queue_attr, modifiable_fields));
static_assert(offsetof(zarnik_prov_vq_attr, hw_available_index) ==
	      offsetof(plix_virtio_net_queue_attr, hw_available_index));
static_assert(offsetof(zarnik_prov_vq_attr, hw_used_index) == offsetof(plix_virtio_net_queue_attr, hw_used_index));
static_assert(offsetof(zarnik_prov_vq_attr, vattr) == offsetof(plix_virtio_net_queue_attr, vattr));

namespace zarnik::oqa {

namespace {

// The modifiable fields of queue counters objects, the same for every one:
// learnt by the first reset that finds it unknown. Concurrent first resets
// may both learn it; they store the same value.
std::atomic<uint64_t> counters_mask{0};

// The emulation library's record of queue `idx` of the device, or null.
plix_virtio_queue *library_record(const zarnik_device *dev, uint16_t idx)
{
	plix_device *sdev = dev->plix.dev;
	auto *nd = sdev ? static_cast<plix_virtio_net_device *>(sdev->dd_data) : nullptr;
	if (!nd || !nd->virtqs || idx >= nd->num_queues)
		return nullptr;
	return &nd->virtqs[idx].virtq;
}

int modify_one(zarnik_prov_vq *vq, uint64_t mask, zarnik_prov_vq_attr *attr)
{
	if (!vq || !attr)
		return -EINVAL;
	plix_virtio_queue *q = &vq->oqa_q;
	if (!q->mod_allowed_mask) {
		zarnik_prov_vq_attr cur{};
		int ret = plix_virtio_query_queue(q, &cur.vattr);
		if (ret)
			return ret;
		q->mod_allowed_mask = cur.modifiable_fields;
	}
	return plix_virtio_modify_queue(q, mask, &attr->vattr);
}

// The two 4-byte ring headers (flags, index) read from the guest, each in
// an 8-byte buffer registered for local write. Heap-held: a read that has
// not completed when the wait gives up still owns it, and its completion
// releases it.
struct ring_read {
	plix_dma_completion comp{};
	int status = 0;
	bool done = false;
	bool abandoned = false;
	alignas(8) uint8_t avail[8] = {};
	alignas(8) uint8_t used[8] = {};
	ibv_mr *avail_mr = nullptr;
	ibv_mr *used_mr = nullptr;

	~ring_read()
	{
		if (used_mr)
			ibv_dereg_mr(used_mr);
		if (avail_mr)
			ibv_dereg_mr(avail_mr);
	}
};

void ring_read_done(plix_dma_completion *comp, int status)
{
	auto *r = reinterpret_cast<ring_read *>(comp);
	if (r->abandoned) {
		delete r;
		return;
	}
	r->status = status;
	r->done = true;
}

// Releases the read, or leaves it to its completion while one is due.
void ring_read_release(ring_read *r)
{
	if (r->comp.count > 0)
		r->abandoned = true;
	else
		delete r;
}

uint16_t le16(const uint8_t *p)
{
	return uint16_t(p[0] | (p[1] << 8));
}

} // namespace

// Reads the used index of queue `idx`'s guest ring into both hardware
// indexes of its record: 0 or the error.
int zarnik_oqa_queue_idx_update(const zarnik_device *dev, plix_dma_q *dma_q, const plix_cross_mkey *xmkey, int idx)
{
	zarnik_prov_vq_attr *rec = record_of(dev, idx);
	if (!rec || !dma_q || !xmkey)
		return -EINVAL;
	const uint64_t drv = rec->vattr.driver, devaddr = rec->vattr.device;
	ibv_pd *pd = zarnik_prov_ibv_pd_get(dev);

	auto *r = new (std::nothrow) ring_read;
	if (!r)
		return -ENOMEM;
	r->comp.func = ring_read_done;
	r->avail_mr = zarnik_oqa_mr_reg(pd, r->avail, sizeof(r->avail), IBV_ACCESS_LOCAL_WRITE);
	if (!r->avail_mr) {
		ZARNIK_LOG_ERR("Failed to register avail mr, drv(%#" PRIx64 ") dev(%#" PRIx64 ")", drv, devaddr);
		delete r;
		return -1;
	}
	r->used_mr = zarnik_oqa_mr_reg(pd, r->used, sizeof(r->used), IBV_ACCESS_LOCAL_WRITE);
	if (!r->used_mr) {
		ZARNIK_LOG_ERR("Failed to register used mr, drv(%#" PRIx64 ") dev(%#" PRIx64 ")", drv, devaddr);
		delete r;
		return -1;
	}

	/* Each read is flushed before the next one: a host channel's send
	 * budget holds one read and the flush marker behind it. */
	struct step {
		uint8_t *buf;
		ibv_mr *mr;
		uint64_t addr;
		const char *what;
	};
	const step steps[] = {{r->avail, r->avail_mr, drv, "avail"}, {r->used, r->used_mr, devaddr, "used"}};
	for (const step &s : steps) {
		r->done = false;
		r->comp.count = 1;
		int err = plix_dma_q_read(dma_q, s.buf, 4, s.mr->lkey, s.addr, xmkey->mkey, &r->comp);
		if (err) {
			r->comp.count = 0;
			ZARNIK_LOG_ERR("Failed to read %s idx, drv(%#" PRIx64 ") dev(%#" PRIx64 "), err(%d)", s.what, drv,
				       devaddr, err);
			delete r;
			return err;
		}
		err = zarnik_dma_q_flush(dma_q);
		if (err) {
			ZARNIK_LOG_ERR("Failed to flush dma, drv(%#" PRIx64 ") dev(%#" PRIx64 "), err(%d)", drv, devaddr,
				       err);
			ring_read_release(r);
			return err;
		}
		/* A read that failed leaves its buffer as it was: that is no index. */
		if (!r->done || r->status) {
			ZARNIK_LOG_ERR("Failed to read %s idx, drv(%#" PRIx64 ") dev(%#" PRIx64 "), err(%d)", s.what, drv,
				       devaddr, -EIO);
			ring_read_release(r);
			return -EIO;
		}
	}
	const uint16_t used = le16(r->used + 2);
	delete r;
	rec->hw_available_index = used;
	rec->hw_used_index = used;
	return 0;
}

} // namespace zarnik::oqa

using namespace zarnik::oqa;

extern "C" {

struct zarnik_prov_vq *zarnik_oqa_vq_create(struct zarnik_device *dev, struct zarnik_prov_vq_init_attr *attr)
{
	zarnik_prov_vq_attr *rec = attr ? record_of(dev, attr->idx) : nullptr;
	const plix_virtio_caps *caps = net_caps(dev);
	if (!rec || !caps) {
		errno = -EINVAL;
		return nullptr;
	}
	auto *vq = static_cast<zarnik_prov_vq *>(calloc(1, sizeof(zarnik_prov_vq)));
	if (!vq) {
		ZARNIK_DEV_LOG_ERR(dev, "Failed to allocate memory for vq");
		errno = -ENOMEM;
		return nullptr;
	}
	const uint16_t idx = attr->idx;
	if (idx % 2)
		rec->tisn_or_qpn = attr->tisn_or_qpn;
	rec->features = attr->features;
	plix_virtio_queue *lib = library_record(dev, idx);
	if (lib)
		vq->oqa_q = *lib;

	const uint64_t drv = driver_features(dev);
	const bool tunnel = idx == ctrl_queue_index(dev) || idx == admin_queue_index(dev);
	plix_virtio_queue_attr &v = rec->vattr;
	v.type = drv & (1ULL << F_RING_PACKED) ? PLIX_VIRTQ_PACKED_MODE : PLIX_VIRTQ_SPLIT_MODE;
	v.virtio_version_1_0 = (drv & (1ULL << F_VERSION_1)) != 0;
	v.offload_type = tunnel ? PLIX_VIRTQ_OFFLOAD_DESC_TUNNEL : PLIX_VIRTQ_OFFLOAD_ETH_FRAME;
	v.max_tunnel_desc = tunnel ? attr->max_tunnel_desc : 0;
	v.full_emulation = true;
	v.ev_mode = attr->common.msix_vector == ZARNIK_PROV_NO_MSIX_VECTOR ? PLIX_VIRTQ_NO_MSIX_MODE
									    : PLIX_VIRTQ_MSIX_MODE;
	v.event_qpn_or_msix = attr->common.msix_vector;
	v.tisn_or_qpn = attr->tisn_or_qpn;
	v.idx = idx;
	v.vhca_id = attr->sf_vhca_id;
	v.pd = attr->sf_pd;
	v.dma_mkey = attr->sf_mkey;

	int ret = plix_virtio_create_hw_queue(dev->plix.dev, &vq->oqa_q, caps, &v);
	if (ret) {
		ZARNIK_DEV_LOG_ERR(dev, "Failed to create hw queue, err(%d)", ret);
		free(vq);
		errno = ret;
		return nullptr;
	}
	if (lib)
		*lib = vq->oqa_q;
	return vq;
}

void zarnik_oqa_vq_destroy(struct zarnik_prov_vq *vq)
{
	if (!vq)
		return;
	/* The library's record of the queue describes no object after this. */
	qor5_plix_devx_obj *obj = vq->oqa_q.virtq;
	plix_device *sdev = obj ? obj->sdev : nullptr;
	auto *nd = sdev ? static_cast<plix_virtio_net_device *>(sdev->dd_data) : nullptr;
	plix_virtio_destroy_hw_queue(&vq->oqa_q);
	if (nd && nd->virtqs && vq->oqa_q.idx < nd->num_queues && nd->virtqs[vq->oqa_q.idx].virtq.virtq == obj) {
		plix_virtio_queue &lib = nd->virtqs[vq->oqa_q.idx].virtq;
		lib.virtq = nullptr;
		memset(lib.umem, 0, sizeof(lib.umem));
	}
	free(vq);
}

int zarnik_oqa_vq_modify(struct zarnik_prov_vq *vq, uint64_t mask, struct zarnik_prov_vq_attr *attr)
{
	return modify_one(vq, mask, attr);
}

int zarnik_oqa_start_logging(struct zarnik_prov_vq *vq, uint64_t mask, struct zarnik_prov_vq_attr *attr)
{
	return modify_one(vq, mask, attr);
}

int zarnik_oqa_stop_logging(struct zarnik_prov_vq *vq, uint64_t mask, struct zarnik_prov_vq_attr *attr)
{
	return modify_one(vq, mask, attr);
}

int zarnik_oqa_vq_batch_modify(struct zarnik_prov_vq **vqs, uint64_t mask, struct zarnik_prov_vq_attr **attrs,
			       int num)
{
	if (num > 0 && (!vqs || !attrs))
		return -EINVAL;
	for (int i = 0; i < num; i++) {
		int ret = modify_one(vqs[i], mask, attrs[i]);
		if (ret)
			return ret;
	}
	return 0;
}

int zarnik_oqa_vq_query(struct zarnik_prov_vq *vq, struct zarnik_prov_vq_attr *attr)
{
	if (!vq || !attr)
		return -EINVAL;
	return plix_virtio_query_queue(&vq->oqa_q, &attr->vattr);
}

int zarnik_oqa_vq_hw_idx_batch_query(struct zarnik_prov_vq **vqs, struct zarnik_prov_vq_attr *attrs, int num)
{
	if (num > 0 && (!vqs || !attrs))
		return -EINVAL;
	for (int i = 0; i < num; i++) {
		int ret = zarnik_oqa_vq_query(vqs[i], &attrs[i]);
		if (ret) {
			ZARNIK_LOG_ERR("Failed to query vq");
			return ret;
		}
	}
	return 0;
}

int zarnik_oqa_vq_counter_query(struct zarnik_prov_vq *vq, struct zarnik_prov_vq_counter *counter)
{
	if (!vq || !counter)
		return -EINVAL;
	return plix_virtio_query_queue_counters(vq->oqa_q.ctrs_obj,
						reinterpret_cast<plix_virtio_queue_counters_attr *>(counter));
}

int zarnik_oqa_vq_counter_reset(struct zarnik_prov_vq *vq)
{
	if (!vq)
		return -EINVAL;
	uint64_t mask = counters_mask.load(std::memory_order_acquire);
	if (!mask) {
		int ret = qor_devx_q_counter_modifiable_query(vq->oqa_q.ctrs_obj, &mask);
		if (ret) {
			ZARNIK_LOG_ERR("Failed to query q counter modifiable, err(%d)", ret);
			return ret;
		}
		counters_mask.store(mask, std::memory_order_release);
	}
	if (!mask)
		return 0;
	return qor_devx_q_counter_reset(vq->oqa_q.ctrs_obj, mask);
}

int zarnik_oqa_vq_rq_query(struct zarnik_prov_vq *vq, struct zarnik_prov_rq *rq)
{
	if (!rq)
		return -EINVAL;
	if (vq && vq->oqa_q.virtq)
		rq->num = int(vq->oqa_q.virtq->obj_id);
	rq->type = 1;
	return 0;
}

int zarnik_oqa_vq_hw_idx_get(const struct zarnik_device *dev, struct plix_dma_q *dma_q,
			     const struct plix_cross_mkey *xmkey, int idx)
{
	int err = zarnik_oqa_queue_idx_update(dev, dma_q, xmkey, idx);
	if (err && dev)
		ZARNIK_DEV_LOG_ERR(dev, "Failed to update queue index, err(%d)", err);
	return err;
}

int zarnik_oqa_vq_hw_idx_recover(const struct zarnik_device *dev, int num_eth_queues, bool ctrl_queue,
				 uint16_t ctrl_queue_idx, bool admin_queue, uint16_t admin_queue_idx)
{
	if (!dev || !dev->plix.vq_attr)
		return -EINVAL;
	plix_dma_q *dma_q = dev->plix.dma_q;
	const plix_cross_mkey *xmkey = zarnik_oqa_cross_mkey_get(dev);
	const int n = num_eth_queues < ZARNIK_MAX_VQ_ATTRS ? num_eth_queues : ZARNIK_MAX_VQ_ATTRS;
	for (int i = 0; i < n; i++) {
		if (!dev->plix.vq_attr[i].vattr.enable)
			continue;
		int err = zarnik_oqa_vq_hw_idx_get(dev, dma_q, xmkey, i);
		if (err) {
			ZARNIK_DEV_LOG_ERR(dev, "Failed to get hw idx for vq(%d), err(%d)", i, err);
			return err;
		}
	}
	if (ctrl_queue) {
		int err = zarnik_oqa_vq_hw_idx_get(dev, dma_q, xmkey, ctrl_queue_idx);
		if (err) {
			ZARNIK_DEV_LOG_ERR(dev, "Failed to get hw idx for ctrl vq, err(%d)", err);
			return err;
		}
	}
	if (admin_queue) {
		int err = zarnik_oqa_vq_hw_idx_get(dev, dma_q, xmkey, admin_queue_idx);
		if (err) {
			ZARNIK_DEV_LOG_ERR(dev, "Failed to get hw idx for admin vq, err(%d)", err);
			return err;
		}
	}
	return 0;
}

} // extern "C"
