// The control-queue tunnel: its creation around the provider's, its
// completion events, and requests turned into command elements and completed.

#include <cerrno>
#include <cstdlib>
#include <cstring>

#include <algorithm>

#include <infiniband/verbs.h>
#include <plix/plix_device.h>
#include <plix/plix_dma_q.h>
#include <plix/plix_obj.h>
#include <plix/plix_virtio_dev.h>
#include <plix/plix_virtio_queue.h>
#include <zarnik/zarnik_device.h>
#include <zarnik/zarnik_log.h>
#include <zarnik/zarnik_utils.h>
#include <zarnik_core/zarnik_core.h>
#include <zarnik_lm/zarnik_lm_ctrl.h>

#include "ctrl_vq_internal.h"

using zarnik::ctrl_vq::pending_req;

namespace {

constexpr const char *ref_name = "zarnik_ctrl_vq_tunnel_cb";

static_assert(sizeof(zarnik_vq_desc) == 16, "descriptor");
static_assert(sizeof(zarnik_desc_tunnel_request) == 108, "tunnel request");
static_assert(sizeof(zarnik_desc_tunnel_response) == 8, "tunnel response");
static_assert(offsetof(zarnik_desc_tunnel_request, num_desc) == 2, "tunnel request");
static_assert(offsetof(zarnik_desc_tunnel_request, desc) == 12, "tunnel request");
static_assert(offsetof(zarnik_desc_tunnel_response, len) == 4, "tunnel response");

const char *err_text(int err)
{
	return strerror(err < 0 ? -err : err);
}

// From the registers' copy: the register image is the device-event worker's.
bool packed_ring(const zarnik_device *dev)
{
	return dev->ctrl_vq_regs.driver_feature & (1ULL << ZARNIK_VIRTIO_F_RING_PACKED);
}

// The key under which the driver's buffers are reached: the control queue
// record's.
uint32_t guest_mkey(const zarnik_device *dev)
{
	const zarnik_prov_vq *q = dev->ctrl_vq.q;
	if (!q || !dev->plix.vq_attr || q->idx >= ZARNIK_MAX_VQ_ATTRS)
		return 0;
	return dev->plix.vq_attr[q->idx].vattr.dma_mkey;
}

// The transfers of one pop or push. Their completions live in one block
// that stays until the engine has reported every transfer posted: a waiter
// that gives up (a failed flush) abandons the block, and the last
// completion frees it.
struct xfer_block {
	struct entry {
		plix_dma_completion comp;
		xfer_block *block;
		int status;
		bool done;
	} slot[ZARNIK_TUNNEL_MAX_DESC];
	unsigned outstanding;
	bool abandoned;
};

void xfer_done(plix_dma_completion *comp, int status)
{
	auto *s = reinterpret_cast<xfer_block::entry *>(comp);
	s->status = status;
	s->done = true;
	xfer_block *b = s->block;
	if (--b->outstanding == 0 && b->abandoned)
		free(b);
}

xfer_block *xfer_block_new()
{
	auto *b = static_cast<xfer_block *>(calloc(1, sizeof(xfer_block)));
	if (b)
		for (auto &s : b->slot)
			s = {{xfer_done, 0}, b, 0, false};
	return b;
}

// Posts slot `i`'s transfer through `post`: 0 or the posting error.
template <typename Post> int xfer_post(xfer_block *b, unsigned i, Post post)
{
	xfer_block::entry &s = b->slot[i];
	s.comp.count = 1;
	s.done = false;
	b->outstanding++;
	int err = post(&s.comp);
	if (err) {
		b->outstanding--;
		s.comp.count = 0;
	}
	return err;
}

// The caller is done with the block: freed now, or by the last completion.
void xfer_block_release(xfer_block *b)
{
	if (!b)
		return;
	if (b->outstanding)
		b->abandoned = true;
	else
		free(b);
}

// Whether slot `i`'s transfer completed without an error.
bool xfer_ok(const xfer_block *b, unsigned i)
{
	return b->slot[i].done && !b->slot[i].status;
}

void pending_free(zarnik_ctrl_vq *cvq)
{
	zarnik_ctrl_req_queue *pq = cvq->pending;
	if (!pq)
		return;
	while (pq->head) {
		pending_req *p = pq->head;
		pq->head = p->next;
		free(p);
	}
	free(pq);
	cvq->pending = nullptr;
}

bool pending_push(zarnik_device *dev, const zarnik_desc_tunnel_request &req)
{
	zarnik_ctrl_vq *cvq = &dev->ctrl_vq;
	if (!cvq->pending) {
		cvq->pending = static_cast<zarnik_ctrl_req_queue *>(calloc(1, sizeof(zarnik_ctrl_req_queue)));
		if (!cvq->pending)
			return false;
		cvq->pending->tail = &cvq->pending->head;
	}
	zarnik_ctrl_req_queue *pq = cvq->pending;
	if (pq->n >= ZARNIK_CTRL_VQ_PENDING_MAX)
		return false;
	auto *p = static_cast<pending_req *>(calloc(1, sizeof(pending_req)));
	if (!p)
		return false;
	p->req = req;
	*pq->tail = p;
	pq->tail = &p->next;
	pq->n++;
	return true;
}

bool pending_pop(zarnik_device *dev, zarnik_desc_tunnel_request *req)
{
	zarnik_ctrl_req_queue *pq = dev->ctrl_vq.pending;
	if (!pq || !pq->head)
		return false;
	pending_req *p = pq->head;
	pq->head = p->next;
	if (!pq->head)
		pq->tail = &pq->head;
	pq->n--;
	*req = p->req;
	free(p);
	return true;
}

ibv_cq *sw_rx_cq(const zarnik_device *dev)
{
	const plix_dma_ibv_qp *sw = dev->ctrl_vq.ctrl.sw.dma;
	return sw && sw->rx_cq ? plix_cq_to_verbs_cq(sw->rx_cq) : nullptr;
}

int ev_fd(const zarnik_device *dev)
{
	return dev->ctx ? dev->ctx->ctrl_vq_ev_ctx.epfd : -1;
}

// The device's control-queue lock, held for a scope.
class ctrl_vq_guard {
public:
	explicit ctrl_vq_guard(zarnik_device *dev) : m_(&dev->ctrl_vq_lock) { pthread_mutex_lock(m_); }
	~ctrl_vq_guard() { pthread_mutex_unlock(m_); }
	ctrl_vq_guard(const ctrl_vq_guard &) = delete;
	ctrl_vq_guard &operator=(const ctrl_vq_guard &) = delete;

private:
	pthread_mutex_t *m_;
};

int ctrl_vq_create(zarnik_device *dev, int idx)
{
	ibv_context *ibv_ctx = zarnik_prov_ibv_ctx_get(dev);
	ibv_comp_channel *ch = ibv_ctx ? ibv_create_comp_channel(ibv_ctx) : nullptr;
	if (!ch) {
		int err = ibv_ctx ? errno : ENODEV;
		ZARNIK_LOG_ERR("Failed to create cvq completion channel, errno(%s)", strerror(err));
		return -err;
	}
	dev->ctrl_vq.channel = ch;
	int err = zarnik_prov_ctrl_vq_tunnel_create(dev, idx);
	if (err) {
		ZARNIK_LOG_ERR("Failed to create ctrl vq tunnel, err(%d)", err);
		ibv_destroy_comp_channel(ch);
		dev->ctrl_vq = {};
		return err;
	}

	/* Written once, before its first registration: a later write could meet
	 * the events thread reading it for an event of an earlier channel. */
	if (!dev->ctrl_vq_ev.cb)
		dev->ctrl_vq_ev = {dev, zarnik_ctrl_vq_tunnel_cb};
	err = zarnik_epoll_add(ev_fd(dev), ch->fd, &dev->ctrl_vq_ev);
	if (err) {
		ZARNIK_LOG_ERR("Failed to add epoll source, err(%d)", err);
	} else {
		ibv_cq *cq = sw_rx_cq(dev);
		err = cq ? ibv_req_notify_cq(cq, 0) : EINVAL;
		if (err) {
			ZARNIK_LOG_ERR("Failed to arm cq, err(%s)", strerror(err));
			err = -err;
			zarnik_epoll_del(ev_fd(dev), ch->fd);
		}
	}
	if (err) {
		ZARNIK_LOG_ERR("Failed to create ctrl vq epoll, err(%d)", err);
		zarnik_prov_ctrl_vq_tunnel_destroy(dev);
		ibv_destroy_comp_channel(ch);
		dev->ctrl_vq = {};
		return err;
	}
	return 0;
}

void ctrl_vq_destroy(zarnik_device *dev)
{
	if (!dev->ctrl_vq.q)
		return;
	ibv_comp_channel *ch = dev->ctrl_vq.channel;
	if (ch)
		zarnik_epoll_del(ev_fd(dev), ch->fd);
	zarnik_prov_ctrl_vq_tunnel_destroy(dev);
	if (ch)
		ibv_destroy_comp_channel(ch);
	pending_free(&dev->ctrl_vq);
	dev->ctrl_vq = {};
}

// One event of the queue's channel: the queue progressed, under the lock
// (a command it carries is answered before a reset can take the queue).
void serve_event(zarnik_device *dev)
{
	ctrl_vq_guard g(dev);
	ibv_cq *cq = nullptr;
	void *cq_ctx = nullptr;
	if (!dev->ctrl_vq.channel || ibv_get_cq_event(dev->ctrl_vq.channel, &cq, &cq_ctx)) {
		ZARNIK_LOG_ERR("Failed to get CQ event, err(%d)", -errno);
	} else {
		ibv_ack_cq_events(cq, 1);
		int err = ibv_req_notify_cq(cq, 0);
		if (err)
			ZARNIK_LOG_ERR("Failed to arm CQ, err(%d)", -err);
	}
	if (dev->ctrl_vq.ctrl.dma) {
		int ret = plix_dma_q_progress(dev->ctrl_vq.ctrl.dma);
		if (ret < 0)
			ZARNIK_LOG_ERR("Failed to get dma, err(%d)", ret);
	}
}

// What the queue lifecycle calls of the control queue.
const zarnik_vq_kind_ops ctrl_vq_kind = {
	zarnik_ctrl_vq_create, zarnik_ctrl_vq_destroy, zarnik_ctrl_vq_reset, zarnik_ctrl_vq_enable,
	zarnik_ctrl_vq_tunnel_handle_req,
};

} // namespace

extern "C" {

// Registered with the queue lifecycle when the library loads; linked in
// wherever the control queue is (the library's link interface names it).
__attribute__((constructor)) void zarnik_ctrl_vq_kind_register(void)
{
	zarnik_vq_kind_ops_register(ZARNIK_VQ_KIND_CTRL, &ctrl_vq_kind);
}

int zarnik_ctrl_vq_create(struct zarnik_device *dev, int idx)
{
	ctrl_vq_guard g(dev);
	return ctrl_vq_create(dev, idx);
}

void zarnik_ctrl_vq_destroy(struct zarnik_device *dev)
{
	ctrl_vq_guard g(dev);
	ctrl_vq_destroy(dev);
}

// Reset and enable come from the device-event path while the control-queue
// event thread may be serving a command: the lock makes them wait for it.
void zarnik_ctrl_vq_reset(struct zarnik_device *dev)
{
	ctrl_vq_guard g(dev);
	int err = zarnik_vq_modify(dev, dev->ctrl_vq.q, VQ_SUSPEND);
	if (err) {
		ZARNIK_LOG_ERR("Failed to modify ctrl vq to suspend, err(%d)", err);
		return;
	}
	ctrl_vq_destroy(dev);
}

int zarnik_ctrl_vq_enable(struct zarnik_device *dev, int idx)
{
	ctrl_vq_guard g(dev);
	int err = zarnik_prov_vq_hw_idx_get(dev, dev->plix.dma_q, zarnik_prov_cross_mkey_get(dev), idx);
	if (err) {
		ZARNIK_LOG_ERR("Failed to get hw index for ctrl vq, err(%d)", err);
		return err;
	}
	err = ctrl_vq_create(dev, idx);
	if (err) {
		ZARNIK_LOG_ERR("Failed to create ctrl vq, err(%d)", err);
		return err;
	}
	err = zarnik_vq_modify(dev, dev->ctrl_vq.q, VQ_READY);
	if (err) {
		ZARNIK_LOG_ERR("Failed to make ctrl vq ready, err(%d)", err);
		ctrl_vq_destroy(dev);
	}
	return err;
}

void zarnik_ctrl_vq_tunnel_cb(void *ctx)
{
	auto *dev = static_cast<zarnik_device *>(ctx);
	if (!zarnik_is_dev_start_and_vq_get(dev, ref_name))
		return;
	serve_event(dev);
	zarnik_refcount_dec(&dev->vq_ref, ref_name);
}

void zarnik_ctrl_vq_tunnel_handle_req(struct plix_dma_q *q, const void *data, uint32_t data_len, uint32_t)
{
	auto *dev = static_cast<zarnik_device *>(q ? q->uctx : nullptr);
	if (!dev || !data)
		return;
	/* The receive buffer is the engine's: keep a copy. A short message
	 * reads as zero beyond its end. */
	zarnik_desc_tunnel_request req = {};
	memcpy(&req, data, std::min<size_t>(data_len, sizeof(req)));

	/* One command at a time: a request that arrives while another is
	 * handled (the handling flushes progress this same queue) waits its
	 * turn, so that each is answered once and in order. */
	if (dev->ctrl_vq.busy) {
		if (!pending_push(dev, req))
			ZARNIK_LOG_ERR("Control vq request(avail_index %u) dropped: %u requests waiting",
				       req.avail_index, dev->ctrl_vq.pending ? dev->ctrl_vq.pending->n : 0);
		return;
	}
	dev->ctrl_vq.busy = true;
	zarnik_vq_ctrl_cmds_parse(dev, &dev->ctrl_vq.ctrl.sw, &req);
	while (pending_pop(dev, &req))
		zarnik_vq_ctrl_cmds_parse(dev, &dev->ctrl_vq.ctrl.sw, &req);
	dev->ctrl_vq.busy = false;
}

struct zarnik_vq_elem *zarnik_ctrl_vq_pop(struct zarnik_device *dev, struct zarnik_qp *qp,
					  const struct zarnik_desc_tunnel_request *req)
{
	if (!dev || !qp || !req || !qp->rdma_buf || !qp->rdma_mr || !dev->ctrl_vq.ctrl.dma) {
		ZARNIK_LOG_ERR("Control vq has no tunnel to read from");
		return nullptr;
	}
	const unsigned n = req->num_desc;
	if (n > ZARNIK_TUNNEL_MAX_DESC) {
		ZARNIK_LOG_ERR("Too many descriptors(%u), max(%u)", n, ZARNIK_TUNNEL_MAX_DESC);
		return nullptr;
	}
	const bool packed = packed_ring(dev);
	auto flags_of = [&](unsigned i) {
		return packed ? req->desc[i].packed.flags : req->desc[i].split.flags;
	};
	if (flags_of(0) & ZARNIK_VQ_DESC_F_INDIRECT)
		ZARNIK_LOG_DBG("Get indirect descriptor table");

	plix_dma_q *dma = dev->ctrl_vq.ctrl.dma;
	const uint32_t mkey = guest_mkey(dev);
	const uint32_t lkey = qp->rdma_mr->lkey;
	const size_t limit = std::min<size_t>(qp->rdma_buf_len, ZARNIK_CTRL_VQ_RDMA_BUF_LEN);
	uint64_t in_addr[ZARNIK_TUNNEL_MAX_DESC], out_addr[ZARNIK_TUNNEL_MAX_DESC];
	zarnik_iovec in_buf[ZARNIK_TUNNEL_MAX_DESC], out_buf[ZARNIK_TUNNEL_MAX_DESC];
	unsigned in_n = 0, out_n = 0;
	size_t used = 0;
	/* The reads' completions: allocated with the first read. */
	xfer_block *reads = nullptr;
	bool failed = false;
	for (unsigned i = 0; i < n && !failed; i++) {
		const uint64_t addr = packed ? req->desc[i].packed.addr : req->desc[i].split.addr;
		const size_t len = (packed ? req->desc[i].packed.len : req->desc[i].split.len) & 0xFFFF;
		if (len > limit - used) {
			ZARNIK_LOG_ERR("rdma buf overflow");
			failed = true;
			break;
		}
		char *cursor = static_cast<char *>(qp->rdma_buf) + used;
		used += len;
		if (flags_of(i) & ZARNIK_VQ_DESC_F_WRITE) {
			in_addr[in_n] = addr;
			in_buf[in_n++] = {cursor, len};
			continue;
		}
		if (in_n) {
			ZARNIK_LOG_ERR("Incorrect order of descriptors");
			failed = true;
			break;
		}
		const unsigned slot = out_n;
		out_addr[out_n] = addr;
		out_buf[out_n++] = {cursor, len};
		if (!len)
			continue;
		/* The read's own completion tells whether the guest's bytes
		 * arrived; the flush only waits for it. */
		if (!reads)
			reads = xfer_block_new();
		int err = reads ? xfer_post(reads, slot,
					    [&](plix_dma_completion *c) {
						    return plix_dma_q_read(dma, cursor, len, lkey, addr, mkey, c);
					    })
				: -ENOMEM;
		if (err) {
			ZARNIK_LOG_ERR("Failed to do rdma read, err(%s)", err_text(err));
			ZARNIK_LOG_ERR("dma descriptor error");
			failed = true;
			break;
		}
		err = zarnik_dma_q_flush(dma);
		if (!err && !xfer_ok(reads, slot))
			err = -EIO;
		if (err) {
			ZARNIK_LOG_ERR("Failed to do dma flush, err(%s)", err_text(err));
			ZARNIK_LOG_ERR("dma descriptor error");
			failed = true;
		}
	}
	/* A read still in flight keeps the block until it completes. */
	xfer_block_release(reads);
	if (failed)
		return nullptr;
	if (flags_of(n ? n - 1 : 0) & ZARNIK_VQ_DESC_F_NEXT)
		ZARNIK_LOG_DBG("More descriptor available");

	size_t size = sizeof(zarnik_vq_elem) + (in_n + out_n) * (sizeof(uint64_t) + sizeof(zarnik_iovec));
	auto *elem = static_cast<zarnik_vq_elem *>(calloc(1, size));
	if (!elem) {
		ZARNIK_LOG_ERR("Failed to allocate zarnik alloc element, err(%s)", strerror(errno));
		ZARNIK_LOG_ERR("Failed to alloc element");
		return nullptr;
	}
	elem->index = req->avail_index;
	elem->ndescs = 1;
	elem->in_num = in_n;
	elem->out_num = out_n;
	elem->in_addr = reinterpret_cast<uint64_t *>(elem + 1);
	elem->out_addr = elem->in_addr + in_n;
	elem->in_lbuf = reinterpret_cast<zarnik_iovec *>(elem->out_addr + out_n);
	elem->out_lbuf = elem->in_lbuf + in_n;
	std::copy_n(in_addr, in_n, elem->in_addr);
	std::copy_n(out_addr, out_n, elem->out_addr);
	std::copy_n(in_buf, in_n, elem->in_lbuf);
	std::copy_n(out_buf, out_n, elem->out_lbuf);
	return elem;
}

int zarnik_ctrl_vq_push(struct zarnik_device *dev, struct zarnik_vq_elem *elem,
			const struct zarnik_desc_tunnel_request *req)
{
	if (!dev->ctrl_vq.q)
		return 0;
	zarnik_qp *qp = &dev->ctrl_vq.ctrl.sw;
	plix_dma_q *dma = dev->ctrl_vq.ctrl.dma;
	if (!dma || !qp->resp || !qp->rdma_mr) {
		ZARNIK_LOG_ERR("Failed to send control vq response, err(%s)", strerror(EINVAL));
		return -EINVAL;
	}
	const uint32_t mkey = guest_mkey(dev);
	const uint32_t lkey = qp->rdma_mr->lkey;

	const uint32_t in_num = std::min<uint32_t>(elem->in_num, ZARNIK_TUNNEL_MAX_DESC);
	/* The writes' completions live until the engine has reported them. */
	xfer_block *writes = xfer_block_new();
	if (!writes) {
		ZARNIK_LOG_ERR("Failed to write control vq send response %d, err(%s)", 0, strerror(ENOMEM));
		return -ENOMEM;
	}
	bool posted = false;
	int err = 0;
	for (uint32_t i = 0; i < in_num; i++) {
		const zarnik_iovec &b = elem->in_lbuf[i];
		if (!b.iov_len)
			continue;
		err = xfer_post(writes, i, [&](plix_dma_completion *c) {
			return plix_dma_q_write(dma, b.iov_base, b.iov_len, lkey, elem->in_addr[i], mkey, c);
		});
		if (err) {
			ZARNIK_LOG_ERR("Failed to write control vq send response %d, err(%s)", int(i), err_text(err));
			err = err < 0 ? err : -err;
			break;
		}
		posted = true;
	}
	/* The acknowledgement must have reached the driver's buffer before the
	 * provider is told to complete the command, and before the dirty
	 * marking reuses the local buffers as scratch. After a refused post,
	 * what was posted is waited for all the same. */
	if (posted) {
		int ferr = zarnik_dma_q_flush(dma);
		for (uint32_t i = 0; !ferr && i < in_num; i++)
			if (elem->in_lbuf[i].iov_len && !xfer_ok(writes, i))
				ferr = -EIO;
		if (ferr && !err) {
			ZARNIK_LOG_ERR("Failed to write control vq send response %d, err(%s)", 0, err_text(ferr));
			err = ferr;
		}
	}
	xfer_block_release(writes);
	if (err)
		return err;
	if (dev->status & ZARNIK_DEV_LOGGING_STARTED) {
		plix_zarnik_migration_log *log =
			dev->plix.dev && dev->plix.dev->dd_data
				? &static_cast<plix_virtio_net_device *>(dev->plix.dev->dd_data)->lattr
				: nullptr;
		if (!log)
			ZARNIK_LOG_ERR("dev(%u): logging started without a dirty-page log", dev->id);
		/* Without the live-migration layer nothing can mark the pages: the
		 * written ranges stay unmarked, which the log line says. */
		if (log && !ZARNIK_PRESENT(zarnik_ctrl_vq_mark_dirty)) {
			ZARNIK_LOG_ERR("dev(%u): no dirty-page marking, control vq response not logged", dev->id);
			log = nullptr;
		}
		for (uint32_t i = 0; log && i < in_num; i++)
			zarnik_ctrl_vq_mark_dirty(dev, elem->in_lbuf[i].iov_base, lkey, elem->in_addr[i],
						  uint32_t(elem->in_lbuf[i].iov_len), log);
	}

	auto *resp = static_cast<zarnik_desc_tunnel_response *>(qp->resp);
	resp->avail_index = req->avail_index;
	resp->num_desc = packed_ring(dev) ? req->num_desc : 0;
	resp->len = 1;
	err = plix_dma_q_send_completion(dma, resp, sizeof(*resp));
	if (err) {
		ZARNIK_LOG_ERR("Failed to send control vq response, err(%s)", err_text(err));
		return err < 0 ? err : -err;
	}
	err = zarnik_dma_q_flush(dma);
	if (err)
		ZARNIK_LOG_ERR("Failed to get control vq send response, err(%s)", err_text(err));
	return err;
}

} // extern "C"
