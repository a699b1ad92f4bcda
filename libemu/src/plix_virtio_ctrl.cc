// The virtio controller: register copies, the progress state machine (reset,
// DRIVER_OK, function-level reset, VF count), per-queue records and poll groups.
#include <atomic>
#include <cerrno>
#include <cstdlib>
#include <cstring>

#include "plix/plix_log.h"
#include "plix/plix_virtio_ctrl.h"
#include "plix/plix_virtio_queue.h"
#include "plix_internal.h"

namespace {

// Queues placed on each poll-group index, in all controllers of the process.
// Sized for the largest poll-group set accepted, so that no set writes past it.
std::atomic<size_t> virtio_pg_usage[PLIX_PG_MAX];
// Number of live poll-group sets: raised at the end of a successful plix_pgs_alloc and lowered by
// plix_pgs_free.
std::atomic<int> virtio_pg_ref_count{0};

// A bdf packs bus, device and function as 8, 5 and 3 bits. For 0x1a2b that is bus 0x1a, device 5
// and function 3, logged as 1a:5.3.
unsigned bdf_bus(uint16_t bdf) { return bdf >> 8; }
unsigned bdf_dev(uint16_t bdf) { return (bdf >> 3) & 0x1f; }
unsigned bdf_fn(uint16_t bdf) { return bdf & 7; }

#define BDF_FMT "bdf %x:%x.%x"
#define BDF_ARGS(b) bdf_bus(b), bdf_dev(b), bdf_fn(b)

/* virtio-net register operations */

plix_virtio_net_device_attr *net_attr(plix_virtio_device_attr *vbar)
{
	// Steps back from the embedded common part to the net record around it. It is valid only for a
	// vattr that sits inside a plix_virtio_net_device_attr, as those from net_bar_create do.
	return reinterpret_cast<plix_virtio_net_device_attr *>(reinterpret_cast<char *>(vbar) -
							      offsetof(plix_virtio_net_device_attr, vattr));
}

plix_virtio_device_attr *net_bar_create(plix_virtio_ctrl *ctrl)
{
	auto *a = static_cast<plix_virtio_net_device_attr *>(plix_calloc(1, sizeof(plix_virtio_net_device_attr)));
	if (!a)
		return nullptr;
	// With no queues the array stays null and the count zero, which the query accepts; a null
	// array with a non-zero count would be refused.
	if (ctrl->max_queues_cap) {
		a->q_attrs = static_cast<plix_virtio_net_queue_attr *>(
			plix_calloc(ctrl->max_queues_cap, sizeof(plix_virtio_net_queue_attr)));
		if (!a->q_attrs) {
			free(a);
			return nullptr;
		}
	}
	a->queues = uint32_t(ctrl->max_queues_cap);
	return &a->vattr;
}

void net_bar_destroy(plix_virtio_device_attr *vbar)
{
	if (!vbar)
		return;
	plix_virtio_net_device_attr *a = net_attr(vbar);
	free(a->q_attrs);
	free(a);
}

// Copies only the queue records, up to the shorter of the two arrays. The scalar registers are
// left to the caller, and progress_locked copies the ones it compares.
void net_bar_copy(plix_virtio_device_attr *orig, plix_virtio_device_attr *copy)
{
	plix_virtio_net_device_attr *o = net_attr(orig), *c = net_attr(copy);
	const uint32_t n = c->queues < o->queues ? c->queues : o->queues;
	if (n)
		memcpy(c->q_attrs, o->q_attrs, n * sizeof(*c->q_attrs));
}

// Refreshes the image from the device, then carries the PCI identity and address over to the
// function's own record and recounts the enabled queues. When the query fails, neither the PCI
// record nor the count is touched.
int net_bar_update(plix_virtio_ctrl *ctrl, plix_virtio_device_attr *vbar)
{
	plix_virtio_net_device_attr *a = net_attr(vbar);
	int ret = plix_virtio_net_query_device(ctrl->sdev, a);
	if (ret)
		return ret;
	plix_pci *pci = ctrl->sdev->pci;
	if (pci) {
		plix_set_pci_attr(&pci->pci_attr, vbar);
		plix_update_pci_bdf(pci, vbar->pci_bdf);
	}
	size_t enabled = 0;
	for (uint32_t i = 0; i < a->queues; i++)
		if (a->q_attrs[i].vattr.enable)
			enabled++;
	ctrl->enabled_queues = enabled;
	return 0;
}

int net_bar_modify(plix_virtio_ctrl *ctrl, uint64_t mask, plix_virtio_device_attr *vbar)
{
	return plix_virtio_net_modify_device(ctrl->sdev, mask, net_attr(vbar));
}

plix_virtio_queue_attr *net_bar_get_queue_attr(plix_virtio_device_attr *vbar, int index)
{
	plix_virtio_net_device_attr *a = net_attr(vbar);
	if (index < 0 || uint32_t(index) >= a->queues)
		return nullptr;
	return &a->q_attrs[index].vattr;
}

// The initialiser is positional, so the order here has to follow the order of the members in the
// ops structure.
const plix_virtio_ctrl_bar_ops net_bar_ops = {
	net_bar_create, net_bar_destroy, net_bar_copy, net_bar_update, net_bar_modify, net_bar_get_queue_attr,
};

/* virtio-net queue operations */

plix_virtio_ctrl_queue *net_queue_create(plix_virtio_ctrl *ctrl, int index)
{
	plix_virtio_net_device_attr *a = net_attr(ctrl->bar_curr);
	if (index < 0 || uint32_t(index) >= a->queues)
		return nullptr;
	auto *q = static_cast<plix_virtio_net_ctrl_queue *>(plix_calloc(1, sizeof(plix_virtio_net_ctrl_queue)));
	if (!q)
		return nullptr;
	// This points into the current register image, not at a copy, so the image must outlive the
	// queue. Stopping before closing keeps that order.
	q->attr = &a->q_attrs[index];
	return &q->common;
}

void net_queue_destroy(plix_virtio_ctrl_queue *cq)
{
	// The cast relies on common being the first member of the net queue record.
	auto *q = reinterpret_cast<plix_virtio_net_ctrl_queue *>(cq);
	if (q->attr) {
		// The indices are cleared in the register image, so a queue created later on the same
		// entry does not start from those of the destroyed one.
		q->attr->hw_available_index = 0;
		q->attr->hw_used_index = 0;
	}
	free(q);
}

void net_queue_start(plix_virtio_ctrl_queue *) {}

const plix_virtio_queue_ops net_queue_ops = {net_queue_create, net_queue_destroy, net_queue_start};

bool transitional(const plix_virtio_ctrl *ctrl) { return ctrl->sdev && ctrl->sdev->transitional_device; }

// Undoes the placement made in plix_virtio_ctrl_start: the usage count, the list link and the back
// pointer change in one hold of the group's lock. A queue without a group is left as it is.
void pg_remove(plix_virtio_ctrl_queue *q)
{
	plix_pg *pg = q->pg;
	if (!pg)
		return;
	pthread_spin_lock(&pg->lock);
	plix_pg_usage_decrease(pg->id);
	TAILQ_REMOVE(&pg->q_list, q, pg_q.link);
	q->pg = nullptr;
	pthread_spin_unlock(&pg->lock);
}

// Slots are cleared as they are emptied, so a second call finds nothing to destroy. That lets a
// stop whose callback failed be repeated.
void destroy_queues(plix_virtio_ctrl *ctrl)
{
	if (!ctrl->queues)
		return;
	for (size_t i = 0; i < ctrl->max_queues_cap; i++) {
		plix_virtio_ctrl_queue *q = ctrl->queues[i];
		if (!q)
			continue;
		pg_remove(q);
		ctrl->q_ops->destroy(q);
		ctrl->queues[i] = nullptr;
	}
}

// The register image held for its own reads and writes (see image_lock).
class image_guard {
public:
	explicit image_guard(plix_virtio_ctrl *ctrl) : m_(&ctrl->image_lock) { pthread_mutex_lock(m_); }
	~image_guard() { pthread_mutex_unlock(m_); }
	// Copying is disabled because two guards on one mutex would unlock it twice.
	image_guard(const image_guard &) = delete;
	image_guard &operator=(const image_guard &) = delete;

private:
	pthread_mutex_t *m_;
};

void set_needs_reset(plix_virtio_ctrl *ctrl)
{
	// The need-reset status bit belongs to virtio 1.0 devices and has no legacy counterpart, so
	// transitional devices are skipped.
	if (transitional(ctrl))
		return;
	{
		image_guard g(ctrl);
		ctrl->bar_curr->status |= PLIX_VIRTIO_DEVICE_S_DEVICE_NEED_RESET;
	}
	// The guard has ended by now: it covers the change of the image, not the firmware command.
	ctrl->bar_ops->modify(ctrl, PLIX_VIRTIO_MOD_DEV_STATUS, ctrl->bar_curr);
}

} // namespace

/* Poll groups */

extern "C" int plix_pgs_alloc(struct plix_pg_ctx *ctx, int npgs)
{
	// Zeroed first and set last, so that after a failure plix_pgs_free sees an empty set and does
	// nothing.
	ctx->npgs = 0;
	if (npgs < 1 || npgs > PLIX_PG_MAX) {
		PLIX_LOG_ERR("poll group count %d out of range 1..%d", npgs, PLIX_PG_MAX);
		return -1;
	}
	auto *pgs = static_cast<plix_pg *>(plix_calloc(size_t(npgs), sizeof(plix_pg)));
	if (!pgs)
		return -1;
	for (int i = 0; i < npgs; i++) {
		if (pthread_spin_init(&pgs[i].lock, PTHREAD_PROCESS_PRIVATE)) {
			// Only the locks before index i were initialised, so only those are destroyed.
			for (int j = 0; j < i; j++)
				pthread_spin_destroy(&pgs[j].lock);
			free(pgs);
			return -1;
		}
		pgs[i].id = i;
		TAILQ_INIT(&pgs[i].q_list);
	}
	virtio_pg_ref_count.fetch_add(1);
	ctx->pgs = pgs;
	ctx->npgs = npgs;
	return 0;
}

extern "C" void plix_pgs_free(struct plix_pg_ctx *ctx)
{
	if (!ctx->npgs)
		return;
	for (int i = 0; i < ctx->npgs; i++)
		pthread_spin_destroy(&ctx->pgs[i].lock);
	free(ctx->pgs);
	ctx->pgs = nullptr;
	ctx->npgs = 0;
	virtio_pg_ref_count.fetch_sub(1);
}

// Picks the group index with the lowest process-wide count, so controllers spread their queues
// around each other's load. The strict comparison gives ties to the lower index: counts 2, 1, 1
// pick index 1, and the next call sees 2, 2, 1 and picks index 2. The caller owes a
// plix_pg_usage_decrease for the index it gets.
extern "C" struct plix_pg *plix_pg_get_next(struct plix_pg_ctx *ctx)
{
	if (!ctx->npgs)
		return nullptr;
	int best = 0;
	if (ctx->npgs > 1) {
		// Relaxed loads are enough because the minimum is only a balancing hint. Two threads may
		// choose the same index, but the atomic add still counts both.
		size_t min = virtio_pg_usage[0].load(std::memory_order_relaxed);
		for (int i = 1; i < ctx->npgs; i++) {
			const size_t u = virtio_pg_usage[i].load(std::memory_order_relaxed);
			if (u < min) {
				min = u;
				best = i;
			}
		}
	}
	virtio_pg_usage[best].fetch_add(1);
	ctx->pgs[best].id = best;
	return &ctx->pgs[best];
}

extern "C" void plix_pg_usage_decrease(int pg_index)
{
	if (pg_index < 0 || pg_index >= PLIX_PG_MAX)
		return;
	virtio_pg_usage[pg_index].fetch_sub(1);
}

extern "C" size_t plix_pg_usage(int pg_index)
{
	if (pg_index < 0 || pg_index >= PLIX_PG_MAX)
		return 0;
	return virtio_pg_usage[pg_index].load();
}

extern "C" int plix_pg_ref_count(void)
{
	return virtio_pg_ref_count.load();
}

/* Start and stop */

extern "C" int plix_virtio_ctrl_start(struct plix_virtio_ctrl *ctrl)
{
	if (ctrl->state == PLIX_VIRTIO_CTRL_STARTED)
		return 0;
	int ret = 0;
	for (size_t i = 0; i < ctrl->max_queues_cap; i++) {
		// A null answer means the index is past the end of the image's array; it ends the loop
		// without being an error.
		plix_virtio_queue_attr *qa = ctrl->bar_ops->get_queue_attr(ctrl->bar_curr, int(i));
		if (!qa)
			break;
		// Legacy virtio has no queue-enable register, so for a transitional device a non-zero
		// descriptor address marks a queue in use.
		const bool enabled = transitional(ctrl) ? qa->desc != 0 : qa->enable != 0;
		if (!enabled)
			continue;
		plix_virtio_ctrl_queue *q = ctrl->q_ops->create(ctrl, int(i));
		if (q) {
			q->ctrl = ctrl;
			q->index = int(i);
			plix_pg *pg = plix_pg_get_next(&ctrl->pg_ctx);
			if (pg) {
				// The queue is linked and started under the group's lock, so anyone who takes that
				// lock to walk the list finds a started queue. The start operation therefore runs
				// with a spin lock held and must not sleep.
				pthread_spin_lock(&pg->lock);
				TAILQ_INSERT_TAIL(&pg->q_list, q, pg_q.link);
				q->pg = pg;
				if (ctrl->q_ops->start)
					ctrl->q_ops->start(q);
				pthread_spin_unlock(&pg->lock);
			}
		}
		ctrl->queues[i] = q;
		if (!q) {
			ret = -ENOMEM;
			break;
		}
	}
	// The callback runs once all queues exist. If it fails, the device is marked as needing a
	// reset and the queues are taken down below, as they are when a queue could not be created.
	if (!ret && ctrl->bar_cbs.start) {
		ret = ctrl->bar_cbs.start(ctrl->cb_ctx);
		if (ret)
			set_needs_reset(ctrl);
	}
	if (ret) {
		destroy_queues(ctrl);
		return ret;
	}
	// Set last, so a failed start leaves the controller in its former state and a later call tries
	// again.
	ctrl->state = PLIX_VIRTIO_CTRL_STARTED;
	return 0;
}

extern "C" int plix_virtio_ctrl_stop(struct plix_virtio_ctrl *ctrl)
{
	if (ctrl->state == PLIX_VIRTIO_CTRL_STOPPED)
		return 0;
	destroy_queues(ctrl);
	// By now the queues are gone. If the callback fails the state stays STARTED, so another stop
	// calls it again instead of returning early.
	if (ctrl->bar_cbs.stop) {
		int ret = ctrl->bar_cbs.stop(ctrl->cb_ctx);
		if (ret)
			return ret;
	}
	ctrl->state = PLIX_VIRTIO_CTRL_STOPPED;
	return 0;
}

/* Open and close */

extern "C" int plix_virtio_ctrl_open(struct plix_virtio_ctrl *ctrl, const struct plix_virtio_ctrl_bar_ops *bar_ops,
				     const struct plix_virtio_queue_ops *q_ops, struct plix_context *sctx,
				     const struct plix_virtio_ctrl_attr *attr)
{
	if (!sctx)
		return -ENODEV;
	ctrl->sdev_attr.pf_id = attr->pf_id;
	ctrl->sdev_attr.vf_id = attr->vf_id;
	if (attr->type != PLIX_VIRTIO_NET_CTRL)
		return -EINVAL;
	// Has to be set before the images are created, since their queue arrays and the queue table
	// below are sized from it.
	ctrl->max_queues_cap = sctx->virtio_net_caps.max_emulated_virtqs;
	ctrl->sdev_attr.type = attr->pci_type;
	uint32_t flags = 0;
	if (attr->event)
		flags |= PLIX_DEVICE_FLAGS_EVENT_CHANNEL;
	if (attr->vf_dynamic_msix_supported)
		flags |= PLIX_DEVICE_FLAGS_VF_DYN_MSIX;
	if (attr->vf_dynamic_db_supported)
		flags |= PLIX_DEVICE_FLAGS_VF_DYN_DB;
	if (attr->db_cq_map_supported)
		flags |= PLIX_DEVICE_FLAGS_DB_CQ_MAP;
	if (attr->eq_in_sw_supported)
		flags |= PLIX_DEVICE_FLAGS_EQ_IN_SW;
	ctrl->sdev_attr.flags = flags;
	ctrl->sdev_attr.context = attr->context;

	ctrl->sdev = plix_open_device(sctx, &ctrl->sdev_attr);
	if (!ctrl->sdev) {
		PLIX_LOG_ERR("Failed to open plix device");
		return -ENODEV;
	}
	ctrl->bar_ops = bar_ops;
	// Left alone when no callbacks are given, so the controller must arrive zeroed for the null
	// tests elsewhere to work; plix_virtio_net_ctrl_open allocates it that way.
	if (attr->bar_cbs)
		ctrl->bar_cbs = *attr->bar_cbs;
	ctrl->cb_ctx = attr->cb_ctx;

	int ret = -ENOMEM;
	ctrl->bar_curr = bar_ops->create(ctrl);
	if (!ctrl->bar_curr)
		goto err_dev;
	ctrl->bar_prev = bar_ops->create(ctrl);
	if (!ctrl->bar_prev)
		goto err_curr;
	ret = pthread_mutex_init(&ctrl->progress_lock, nullptr);
	if (ret) {
		ret = -ret;
		goto err_prev;
	}
	ret = pthread_mutex_init(&ctrl->image_lock, nullptr);
	if (ret) {
		ret = -ret;
		// The err_lock label destroys both mutexes, so with only the first one initialised it is
		// destroyed here and that label is skipped.
		pthread_mutex_destroy(&ctrl->progress_lock);
		goto err_prev;
	}
	ctrl->q_ops = q_ops;
	// At least one slot is requested because calloc may return null for zero elements, which would
	// look like a lack of memory.
	ctrl->queues = static_cast<plix_virtio_ctrl_queue **>(
		plix_calloc(ctrl->max_queues_cap ? ctrl->max_queues_cap : 1, sizeof(plix_virtio_ctrl_queue *)));
	if (!ctrl->queues) {
		ret = -ENOMEM;
		goto err_lock;
	}
	// Zero groups means one. A count above the maximum is cut to PLIX_PG_MAX + 1 before the
	// conversion to int, so a huge value cannot wrap into the valid range and plix_pgs_alloc still
	// refuses it.
	if (plix_pgs_alloc(&ctrl->pg_ctx, attr->npgs ? int(attr->npgs > PLIX_PG_MAX ? PLIX_PG_MAX + 1 : attr->npgs)
						      : 1)) {
		PLIX_LOG_ERR("allocate poll groups failed");
		ret = -EINVAL;
		goto err_queues;
	}
	{
		plix_cross_mkey_attr ka = {};
		ka.vtunnel = ctrl->sdev->mdev.vtunnel;
		ka.dma_rkey = ctrl->sdev->dma_rkey;
		ka.vhca_id = plix_get_vhca_id(ctrl->sdev);
		ka.crossed_vhca_mkey = ctrl->sdev->crossed_vhca_mkey;
		ctrl->xmkey = plix_create_cross_mkey_by_attr(attr->pd, &ka);
	}
	if (!ctrl->xmkey) {
		ret = -EACCES;
		goto err_pgs;
	}
	ctrl->type = attr->type;
	ctrl->state = PLIX_VIRTIO_CTRL_STOPPED;
	return 0;

// The labels fall through and release in the reverse order of creation; a new step needs its label
// at the matching place.
err_pgs:
	plix_pgs_free(&ctrl->pg_ctx);
err_queues:
	free(ctrl->queues);
	ctrl->queues = nullptr;
err_lock:
	pthread_mutex_destroy(&ctrl->image_lock);
	pthread_mutex_destroy(&ctrl->progress_lock);
err_prev:
	bar_ops->destroy(ctrl->bar_prev);
	ctrl->bar_prev = nullptr;
err_curr:
	bar_ops->destroy(ctrl->bar_curr);
	ctrl->bar_curr = nullptr;
err_dev:
	plix_close_device(ctrl->sdev);
	ctrl->sdev = nullptr;
	return ret;
}

// The controller must be stopped first: the queue table is freed here without destroying any queue
// still in it.
extern "C" void plix_virtio_ctrl_close(struct plix_virtio_ctrl *ctrl)
{
	plix_destroy_cross_mkey(ctrl->xmkey);
	ctrl->xmkey = nullptr;
	plix_pgs_free(&ctrl->pg_ctx);
	free(ctrl->queues);
	ctrl->queues = nullptr;
	pthread_mutex_destroy(&ctrl->image_lock);
	pthread_mutex_destroy(&ctrl->progress_lock);
	ctrl->bar_ops->destroy(ctrl->bar_prev);
	ctrl->bar_ops->destroy(ctrl->bar_curr);
	ctrl->bar_prev = ctrl->bar_curr = nullptr;
	// While a function-level reset is pending, flr has already closed the device and sdev is null.
	if (!ctrl->pending_flr)
		plix_close_device(ctrl->sdev);
	ctrl->sdev = nullptr;
}

extern "C" struct plix_virtio_net_ctrl *plix_virtio_net_ctrl_open(struct plix_context *sctx,
								   const struct plix_virtio_net_ctrl_attr *attr)
{
	auto *ctrl = static_cast<plix_virtio_net_ctrl *>(plix_calloc(1, sizeof(plix_virtio_net_ctrl)));
	if (!ctrl) {
		errno = ENOMEM;
		return nullptr;
	}
	// Works on a copy so that the type can be forced while the caller's attributes stay constant.
	plix_virtio_ctrl_attr common = attr->common;
	common.type = PLIX_VIRTIO_NET_CTRL;
	if (plix_virtio_ctrl_open(&ctrl->common, &net_bar_ops, &net_queue_ops, sctx, &common)) {
		free(ctrl);
		errno = ENODEV;
		return nullptr;
	}
	if (attr->lm_cbs)
		ctrl->lm_cbs = *attr->lm_cbs;
	int ret = plix_virtio_net_init_device(ctrl->common.sdev);
	if (ret) {
		plix_virtio_ctrl_close(&ctrl->common);
		free(ctrl);
		return nullptr;
	}
	return ctrl;
}

extern "C" void plix_virtio_net_ctrl_close(struct plix_virtio_net_ctrl *ctrl)
{
	if (!ctrl)
		return;
	plix_virtio_ctrl *c = &ctrl->common;
	// Queues go first, then the net objects of the device, then the device itself, because each
	// step still uses what the next one releases.
	plix_virtio_ctrl_stop(c);
	if (!c->pending_flr) {
		plix_virtio_net_teardown_device(c->sdev);
	} else if (c->flr_dd_data) {
		/* The device was closed for a function-level reset that never
		 * ended: its data and counters objects are still ours. */
		plix_pci pci = {};
		pci.type = c->flr_pci_type;
		plix_device shell = {};
		shell.pci = &pci;
		shell.dd_data = c->flr_dd_data;
		plix_virtio_net_teardown_device(&shell);
		c->flr_dd_data = nullptr;
	}
	plix_virtio_ctrl_close(c);
	free(ctrl);
}

/* Progress */

namespace {

int progress_locked(plix_virtio_ctrl *ctrl);

// The finish line of a failed status change.
int finish(plix_virtio_ctrl *ctrl, uint16_t bdf, int ret)
{
	PLIX_LOG_ERR(BDF_FMT ": Finish status change, pending_flr (%d), ret (%#x)", BDF_ARGS(bdf),
		     int(ctrl->pending_flr), unsigned(ret));
	return ret;
}

// Acts only when the VF count differs from the one saved before this pass. A change from 0 to 4
// calls the callback with 4; without a callback the PF's table is rebuilt by plix_rescan_vfs
// instead.
int sriov_step(plix_virtio_ctrl *ctrl, uint16_t bdf)
{
	const uint16_t n = ctrl->bar_curr->num_of_vfs;
	if (n == ctrl->bar_prev->num_of_vfs)
		return 0;
	int ret;
	if (ctrl->bar_cbs.num_vfs_changed) {
		ret = ctrl->bar_cbs.num_vfs_changed(ctrl->cb_ctx, n);
	} else {
		ret = ctrl->sdev ? plix_rescan_vfs(ctrl->sdev->pci, n) : -ENODEV;
		if (ret)
			PLIX_LOG_ERR("Failed to rescan vfs");
	}
	if (ret) {
		PLIX_LOG_ERR(BDF_FMT ": Failed to update vf, ret(%d)", BDF_ARGS(bdf), ret);
		return ret;
	}
	return 0;
}

// Marks the device as needing a reset and hands the error back. -ENODEV skips the finish line in
// the log; other errors go through it.
int error_state(plix_virtio_ctrl *ctrl, uint16_t bdf, int ret)
{
	set_needs_reset(ctrl);
	PLIX_LOG_DBG(BDF_FMT ": move device to err state", BDF_ARGS(bdf));
	if (ret == -ENODEV)
		return ret;
	return finish(ctrl, bdf, ret);
}

int driver_ok(plix_virtio_ctrl *ctrl, uint16_t bdf)
{
	PLIX_LOG_INFO(BDF_FMT ": driver_ok is detected", BDF_ARGS(bdf));
	// A transitional device keeps its RESET bit until the driver is ready, because
	// reset_or_driver_ok does not clear it for such a device. It is cleared here before the queues
	// are started by a second pass.
	if (transitional(ctrl) && ctrl->bar_curr->reset) {
		{
			image_guard g(ctrl);
			ctrl->bar_curr->reset = false;
		}
		int ret = ctrl->bar_ops->modify(ctrl, PLIX_VIRTIO_MOD_RESET, ctrl->bar_curr);
		if (ret) {
			PLIX_LOG_ERR("Failed to clear RESET bit, ret:%d", ret);
			PLIX_LOG_ERR(BDF_FMT ": failed to clear reset", BDF_ARGS(bdf));
			return error_state(ctrl, bdf, ret);
		}
		{
			image_guard g(ctrl);
			// With the image's status at zero, the next pass sees the DRIVER_OK read from the
			// device as a change. As RESET is now clear, that pass takes the ordinary path below
			// and starts the queues.
			ctrl->bar_curr->status = 0;
		}
		PLIX_LOG_DBG("Clear RESET bit");
		ctrl->ignore_reset = false;
		// The lock was made with default attributes and is not recursive, and the nested pass
		// takes it itself, so it is released around the call. Another thread can run a pass in
		// between, so nothing read earlier may be relied on afterwards.
		pthread_mutex_unlock(&ctrl->progress_lock);
		plix_virtio_ctrl_progress(ctrl);
		pthread_mutex_lock(&ctrl->progress_lock);
		return sriov_step(ctrl, bdf);
	}
	// A missing callback counts as success. The start that follows returns at once when the
	// controller is already running, so seeing DRIVER_OK again creates no second set of queues.
	int ret = ctrl->bar_cbs.validate ? ctrl->bar_cbs.validate(ctrl->cb_ctx) : 0;
	if (ret)
		return error_state(ctrl, bdf, ret);
	ret = plix_virtio_ctrl_start(ctrl);
	if (ret) {
		PLIX_LOG_ERR(BDF_FMT ": failed to start", BDF_ARGS(bdf));
		return error_state(ctrl, bdf, ret);
	}
	return sriov_step(ctrl, bdf);
}

// Behind a VHCA tunnel the crossing key is the device's own DMA key, which
// closing the device destroyed and the reopened device made anew. The record
// is changed in place: its holders (the core keeps the pointer, and every
// queue made from now on copies its key) see the new key, never the
// destroyed one. A key the controller made itself is untouched.
void refresh_tunnel_key(plix_virtio_ctrl *ctrl)
{
	// A null devx_obj tells a borrowed key from one the controller created.
	if (ctrl->xmkey && !ctrl->xmkey->devx_obj && ctrl->sdev->mdev.vtunnel)
		ctrl->xmkey->mkey = ctrl->sdev->dma_rkey;
}

// Stops the queues, lets the callback prepare, closes the device and then retries opening it until
// the function is back. The controller and its images survive; only the device object is replaced,
// and dd_data moves from the old one to the new.
int flr(plix_virtio_ctrl *ctrl, uint16_t bdf)
{
	PLIX_LOG_INFO(BDF_FMT ", FLR is detected", BDF_ARGS(bdf));
	if (ctrl->state == PLIX_VIRTIO_CTRL_STARTED && plix_virtio_ctrl_stop(ctrl))
		PLIX_LOG_ERR(BDF_FMT ", failed to stop", BDF_ARGS(bdf));
	int ret = ctrl->bar_cbs.pre_flr ? ctrl->bar_cbs.pre_flr(ctrl->cb_ctx) : 0;
	if (ret == -ENODEV)
		return ret;
	if (ret) {
		PLIX_LOG_ERR(BDF_FMT ", failed to do pre_flr, ret (%d)", BDF_ARGS(bdf), ret);
		return finish(ctrl, bdf, ret);
	}
	// What is needed after the close is saved now, since the device object is no longer available
	// then.
	plix_context *sctx = ctrl->sdev->sctx;
	ctrl->flr_pci_type = ctrl->sdev->pci ? ctrl->sdev->pci->type : PLIX_NONE_PF;
	ctrl->flr_dd_data = ctrl->sdev->dd_data;
	plix_close_device(ctrl->sdev);
	ctrl->sdev = nullptr;
	// Set before the first attempt and cleared only when an open succeeds. If all attempts fail it
	// stays set, which makes later passes return -ENODEV and tells close to use the saved data.
	ctrl->pending_flr = true;

	for (int k = 1; k <= PLIX_VIRTIO_FLR_MAX_ATTEMPTS; k++) {
		plix_flr_sleep(PLIX_VIRTIO_FLR_RETRY_US);
		ctrl->sdev = plix_open_device(sctx, &ctrl->sdev_attr);
		if (ctrl->sdev) {
			ctrl->sdev->dd_data = ctrl->flr_dd_data;
			ctrl->flr_dd_data = nullptr;
			ctrl->pending_flr = false;
			refresh_tunnel_key(ctrl);
			break;
		}
		// Attempt 1 is excluded because 0 is a multiple of every interval; the first warning comes
		// at attempt PLIX_VIRTIO_FLR_WARN_EVERY + 1.
		if (k > 1 && (k - 1) % PLIX_VIRTIO_FLR_WARN_EVERY == 0)
			PLIX_LOG_WARN(BDF_FMT ": %d ms FLR retry (%d/%d)", BDF_ARGS(bdf),
				      int(PLIX_VIRTIO_FLR_RETRY_US / 1000), k, PLIX_VIRTIO_FLR_MAX_ATTEMPTS);
	}
	if (!ctrl->sdev) {
		if (ctrl->bar_cbs.post_flr)
			ctrl->bar_cbs.post_flr(ctrl->cb_ctx, PLIX_VIRTIO_FLR_TIMEOUT);
		PLIX_LOG_ERR(BDF_FMT ": FLR failed after 10 min", BDF_ARGS(bdf));
		return -ENODEV;
	}
	ret = ctrl->bar_cbs.post_flr ? ctrl->bar_cbs.post_flr(ctrl->cb_ctx, PLIX_VIRTIO_FLR_SUCCESS) : 0;
	if (ret) {
		PLIX_LOG_ERR(BDF_FMT ", failed to do post_flr, ret (%d)", BDF_ARGS(bdf), ret);
		return ret == -ENODEV ? ret : finish(ctrl, bdf, ret);
	}
	{
		// The image goes back to a disabled function, so when the next query reads enabled as 1 it
		// counts as a change and the normal handling resumes.
		image_guard g(ctrl);
		ctrl->bar_curr->status = 0;
		ctrl->bar_curr->enabled = false;
		ctrl->bar_curr->reset = false;
	}
	PLIX_LOG_DBG("Clear status/enabled/reset bit after FLR");
	return sriov_step(ctrl, bdf);
}

int reset_or_driver_ok(plix_virtio_ctrl *ctrl, uint16_t bdf)
{
	plix_virtio_device_attr *cur = ctrl->bar_curr;
	if (!ctrl->ignore_reset && cur->reset) {
		PLIX_LOG_INFO(BDF_FMT ": Reset is detected", BDF_ARGS(bdf));
		// RESET stays set on a transitional device for now, so this flag keeps later passes from
		// handling the same reset again. It is lowered in driver_ok.
		if (transitional(ctrl))
			ctrl->ignore_reset = true;
		const bool drv_ok = cur->status & PLIX_VIRTIO_DEVICE_S_DRIVER_OK;
		int ret = plix_virtio_ctrl_stop(ctrl);
		if (ret) {
			PLIX_LOG_ERR(BDF_FMT ": failed to reset", BDF_ARGS(bdf));
			return drv_ok ? driver_ok(ctrl, bdf) : error_state(ctrl, bdf, ret);
		}
		// Other devices are acknowledged at once, provided the function has an address. The
		// image's status is zeroed only after the device accepted the cleared bit.
		if (!transitional(ctrl) && cur->pci_bdf) {
			{
				image_guard g(ctrl);
				cur->reset = false;
			}
			ret = ctrl->bar_ops->modify(ctrl, PLIX_VIRTIO_MOD_RESET, cur);
			if (ret) {
				PLIX_LOG_ERR("Failed to clear RESET bit, ret:%d", ret);
				PLIX_LOG_ERR(BDF_FMT ": failed to reset", BDF_ARGS(bdf));
				return drv_ok ? driver_ok(ctrl, bdf) : error_state(ctrl, bdf, ret);
			}
			{
				image_guard g(ctrl);
				cur->status = 0;
			}
			PLIX_LOG_DBG("Clear RESET bit");
		}
	}
	// After an acknowledged reset the status is zero and this test fails. A transitional device
	// still has its status here, so it can go from reset to driver_ok in one pass.
	if (cur->status & PLIX_VIRTIO_DEVICE_S_DRIVER_OK)
		return driver_ok(ctrl, bdf);
	return sriov_step(ctrl, bdf);
}

int progress_locked(plix_virtio_ctrl *ctrl)
{
	// This test must precede any use of sdev, which is null while a reset is pending.
	if (ctrl->pending_flr) {
		PLIX_LOG_DBG("ctrl %p: skip progress, pending flr", static_cast<void *>(ctrl));
		return -ENODEV;
	}
	plix_virtio_device_attr *cur = ctrl->bar_curr, *prev = ctrl->bar_prev;
	// The image is saved before the query overwrites it, because changes are found by comparing
	// the two. The copy operation moves queue records only; a scalar that a later step compares
	// has to be added to this list.
	ctrl->bar_ops->copy(cur, prev);
	prev->status = cur->status;
	prev->enabled = cur->enabled;
	prev->reset = cur->reset;
	prev->num_of_vfs = cur->num_of_vfs;
	prev->pci_hotplug_state = cur->pci_hotplug_state;

	// Both addresses are read before the update, which can change them, so that messages name the
	// function by the address it had. The current register value is used when the older one is
	// zero.
	const uint16_t old_reg_bdf = cur->pci_bdf;
	const uint16_t old_fn_bdf = ctrl->sdev->pci ? ctrl->sdev->pci->pci_bdf : 0;
	int ret;
	{
		/* The query and the image's refresh in one hold: a register write
		 * another thread makes meanwhile lands either before the query or
		 * after the refresh, never under a refresh that read older values. */
		image_guard g(ctrl);
		ret = ctrl->bar_ops->update(ctrl, cur);
	}
	const uint16_t bdf = old_fn_bdf ? old_fn_bdf : cur->pci_bdf;
	if (ret) {
		PLIX_LOG_ERR(BDF_FMT ": Failed to update bar, ret(%d)", BDF_ARGS(bdf), ret);
		return ret;
	}
	const uint16_t info_bdf = old_reg_bdf ? old_reg_bdf : cur->pci_bdf;
	PLIX_LOG_INFO(BDF_FMT ": status %#x, enabled %d, reset %d", BDF_ARGS(info_bdf), unsigned(cur->status),
		      int(cur->enabled), int(cur->reset));
	// A cleared enabled bit is taken as a function-level reset and is tested before any status
	// change.
	if (!cur->enabled)
		return flr(ctrl, bdf);
	// Without a change and without RESET only the VF count remains to check. A status going from
	// 0xb to 0xf passes this test and reaches driver_ok; 0xf read twice does not.
	if (cur->status == prev->status && cur->enabled == prev->enabled && !cur->reset)
		return sriov_step(ctrl, bdf);
	return reset_or_driver_ok(ctrl, bdf);
}

} // namespace

// Runs one pass under progress_lock, so passes from several threads take turns. Callbacks are
// called with the lock held and must not call this function, since the lock is not recursive.
extern "C" int plix_virtio_ctrl_progress(struct plix_virtio_ctrl *ctrl)
{
	pthread_mutex_lock(&ctrl->progress_lock);
	int ret = progress_locked(ctrl);
	pthread_mutex_unlock(&ctrl->progress_lock);
	return ret;
}

extern "C" int plix_virtio_net_ctrl_progress(struct plix_virtio_net_ctrl *ctrl)
{
	return plix_virtio_ctrl_progress(&ctrl->common);
}
