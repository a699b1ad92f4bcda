// The virtqueue lifecycle of one emulated device.

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cmath>
#include <cstdlib>
#include <cstring>

#include <libutil/completion.h>
#include <libwq/wq.h>
#include <plix/plix_context.h>
#include <plix/plix_device.h>
#include <plix/plix_mkey.h>
#include <plix/plix_virtio_ctrl.h>
#include <plix/plix_virtio_dev.h>
#include <plix/plix_virtio_queue.h>
#include <vnet_sf_mgmt/vnet_sf_context.h>
#include <zarnik/zarnik_device.h>
#include <zarnik/zarnik_errno.h>
#include <zarnik/zarnik_log.h>
#include <zarnik/zarnik_mutex_guard.h>
#include <zarnik/zarnik_utils.h>

#include "vnet_io_engine/zarnik_ha_prov.h"
#include "vnet_io_engine/zarnik_lm_prov.h"
#include "vnet_io_engine/zarnik_vq.h"
#include "vnet_io_engine/zarnik_vq_device.h"
#include "vq_alloc.h"
#include "vq_internal.h"

namespace {

using namespace zarnik::vq;

// Names the vq_ref reference that zarnik_vq_reset_enable_check takes; the get and each matching
// decrement pass this same string.
constexpr const char *ref_name = "zarnik_vq_reset_enable_check";

// One per eth_vqs_operation call, shared by its work items. The caller sleeps on comp until
// refcount reaches zero, then reads status.
struct vq_comp {
	completion comp;
	int32_t refcount; /* items not finished; atomic */
	int status;       /* 0 or the error of a failed item; atomic */
};

// One queue index's share of an operation. The work queue hands back only the embedded work
// member, so the handlers step back by its offset to reach the rest.
struct vq_work {
	vq_comp *comp;
	wq_work work;
	zarnik_device *dev;
	int vq_idx;
};

using work_fn = void (*)(wq_work *);

// The handlers of the control and admin queues, registered from above.
// Constant-initialised, so that a registration from another unit's
// load-time constructor can come first.
std::atomic<const zarnik_vq_kind_ops *> kind_tables[ZARNIK_VQ_KINDS];

// Null until a table is registered. The acquire load pairs with the release store in
// zarnik_vq_kind_ops_register, so a table filled in before registration is seen complete. The
// index is not checked here; callers pass a valid kind.
const zarnik_vq_kind_ops *kind_of(zarnik_vq_kind kind)
{
	return kind_tables[kind].load(std::memory_order_acquire);
}

// Without a registered handler a wanted control or admin queue cannot be made, so create and
// enable report -EOPNOTSUPP, while destroy and reset quietly do nothing.
int kind_create(zarnik_device *dev, zarnik_vq_kind kind, int idx)
{
	const zarnik_vq_kind_ops *ops = kind_of(kind);
	return ops && ops->create ? ops->create(dev, idx) : -EOPNOTSUPP;
}

void kind_destroy(zarnik_device *dev, zarnik_vq_kind kind)
{
	if (const zarnik_vq_kind_ops *ops = kind_of(kind); ops && ops->destroy)
		ops->destroy(dev);
}

void kind_reset(zarnik_device *dev, zarnik_vq_kind kind)
{
	if (const zarnik_vq_kind_ops *ops = kind_of(kind); ops && ops->reset)
		ops->reset(dev);
}

int kind_enable(zarnik_device *dev, zarnik_vq_kind kind, int idx)
{
	const zarnik_vq_kind_ops *ops = kind_of(kind);
	return ops && ops->enable ? ops->enable(dev, idx) : -EOPNOTSUPP;
}

// The data queue at `idx`, or null for an empty or impossible slot.
zarnik_prov_vq *slot_q(const zarnik_device *dev, int idx)
{
	// vq_slots is 0 when the slot array, the records or the emulation context is missing, so this
	// one range check also covers the dereference below.
	if (idx < 0 || idx >= vq_slots(dev))
		return nullptr;
	return dev->eth_vqs[idx].q;
}

// Data queues the slots hold now.
uint16_t slots_count(const zarnik_device *dev)
{
	int n = 0;
	for (int i = 0; i < vq_slots(dev); i++)
		n += dev->eth_vqs[i].q != nullptr;
	return uint16_t(n);
}

// One past the highest occupied slot.
int slots_end(const zarnik_device *dev)
{
	// Slots can be sparse after single-queue resets. With queues in slots 0, 1 and 4 this returns
	// 5 while slots_count returns 3, so a walk over all queues must use this bound and not the
	// count.
	for (int i = vq_slots(dev); i > 0; i--)
		if (dev->eth_vqs[i - 1].q)
			return i;
	return 0;
}

bool has_ctrl_vq(const zarnik_device *dev)
{
	return dev->ctrl_vq.q != nullptr;
}

bool has_admin_vq(const zarnik_device *dev)
{
	return dev->admin_vq.q != nullptr;
}

// The bound is the size of the record array, not vq_slots: the control and admin queues have
// records too, and their indexes may lie past the data slots.
zarnik_prov_vq_attr *record_of(zarnik_device *dev, int idx)
{
	if (!dev->plix.vq_attr || idx < 0 || idx >= ZARNIK_MAX_VQ_ATTRS)
		return nullptr;
	return &dev->plix.vq_attr[idx];
}

const char *bdf_of(const zarnik_device *dev, char *buf, uint16_t len)
{
	return zarnik_get_bdf(dev, buf, len);
}

// Must be a handler's last use of its item: the final decrement wakes eth_vqs_operation, which
// then frees both the items and the shared record. The acquire-release decrement also makes the
// relaxed status stores of earlier items visible to the waiter.
void countdown(vq_work *w)
{
	if (__atomic_sub_fetch(&w->comp->refcount, 1, __ATOMIC_ACQ_REL) == 0)
		complete(&w->comp->comp);
}

// A queue the driver left disabled is skipped and still counts as finished without error, so a
// successful create can leave empty slots.
void vq_create_work(wq_work *work)
{
	vq_work *w = reinterpret_cast<vq_work *>(reinterpret_cast<char *>(work) - offsetof(vq_work, work));
	zarnik_prov_vq_attr *rec = record_of(w->dev, w->vq_idx);
	if (rec && rec->vattr.enable) {
		int err = zarnik_vq_eth_create(w->dev, w->vq_idx);
		if (err) {
			ZARNIK_LOG_ERR("Failed to create data vq %d, err(%d)", w->vq_idx, err);
			// Items may overwrite each other's error. That is enough, because the waiter only
			// tests status for nonzero and returns one common code.
			__atomic_store_n(&w->comp->status, err, __ATOMIC_RELAXED);
		}
	}
	countdown(w);
}

// Empty slots are skipped, which lets the same index range be used to undo a partly failed create.
void vq_destroy_work(wq_work *work)
{
	vq_work *w = reinterpret_cast<vq_work *>(reinterpret_cast<char *>(work) - offsetof(vq_work, work));
	if (slot_q(w->dev, w->vq_idx))
		zarnik_vq_eth_destroy(w->dev, w->vq_idx);
	countdown(w);
}

// Runs `fn` for queue indexes 0 to num-1 on the ETH-VQ work queue and waits
// for all of them.
int eth_vqs_operation(zarnik_device *dev, int num, work_fn fn)
{
	if (num <= 0)
		return 0;
	// Declared ahead of the first goto, since C++ does not allow a jump past an initialised
	// variable that is still in scope at the label.
	uint64_t start = util_get_ms_tick_count();
	int ret = 0;
	vq_comp *comp = nullptr;
	vq_work *works = nullptr;

	// Both allocations go through the wrapper in vq_alloc.cc. If either fails, no item has been
	// queued and no slot has changed, which callers tell apart from a failed item by the error
	// code.
	comp = static_cast<vq_comp *>(zarnik_vq_calloc(1, sizeof(*comp)));
	if (!comp) {
		ZARNIK_LOG_ERR("Failed to allocate memory for op_comp");
		ret = -ZARNIK_ERR_ETH_VQS_OPERATION_ALLOC;
		goto out;
	}
	works = static_cast<vq_work *>(zarnik_vq_calloc(size_t(num), sizeof(*works)));
	if (!works) {
		ZARNIK_LOG_ERR("Failed to allocate memory for op_work");
		ret = -ZARNIK_ERR_ETH_VQS_OPERATION_ALLOC;
		goto out;
	}

	// The full count is set before the first item is queued. Counting up inside the loop could let
	// an early item reach zero and wake the waiter while others are still to be queued.
	comp->refcount = num;
	comp->status = 0;
	init_completion(&comp->comp, false);
	for (int i = 0; i < num; i++) {
		vq_work *w = &works[i];
		w->comp = comp;
		w->dev = dev;
		w->vq_idx = i;
		wq_work_init(&w->work, fn);
		int err = wq_queue_work(dev->ctx ? dev->ctx->eth_vq_wq : nullptr, &w->work);
		if (err) {
			/* An item that never runs still counts down, or the wait below
			 * would never end. */
			ZARNIK_LOG_ERR("Failed to queue vq %d work, err(%d)", i, err);
			__atomic_store_n(&comp->status, err, __ATOMIC_RELAXED);
			countdown(w);
		}
	}
	// Waits without a timeout. The items point into works and comp, so neither may be freed before
	// the last countdown.
	wait_for_completion(&comp->comp);
	ret = __atomic_load_n(&comp->status, __ATOMIC_RELAXED) ? -ZARNIK_ERR_ETH_VQS_OPERATION_COMP : 0;
	destroy_completion(&comp->comp);

out:
	// After a failed allocation one or both pointers are still null, which free accepts.
	free(works);
	free(comp);
	if (fn == vq_destroy_work)
		ZARNIK_LOG_DBG("[VQ_DESTROY_SUMMARY] dev=%d workers=%d num_vqs=%d duration_ms=%llu status=%d",
			       dev ? int(dev->id) : -1, dev && dev->ctx ? int(dev->ctx->eth_vq_workers) : 0, num,
			       (unsigned long long)(util_get_ms_tick_count() - start), ret);
	return ret;
}

// Destroys every data queue the slots hold, sparse slots included.
int eth_vqs_destroy_all(zarnik_device *dev)
{
	int ret = eth_vqs_operation(dev, slots_end(dev), vq_destroy_work);
	// Counted again instead of being set to zero: when the operation could not allocate its items,
	// the queues are still in their slots.
	dev->num_eth_queues = slots_count(dev);
	return ret;
}

// Rounds the page size up to a power of two and gives its log2 relative to 4 KiB pages. 4096 is
// 2^12 and gives 0; 65536 is 2^16 and gives 4; 5000 rounds up to 2^13 and gives 1. The bound of 64
// keeps the shift defined for sizes above 2^63.
int8_t vhost_log_page(uint64_t guest_page_size)
{
	int log2 = 0;
	while (log2 < 64 && (1ULL << log2) < guest_page_size)
		log2++;
	return int8_t(log2 - 12);
}

// Null while the device has no plix device or no driver data. The cast relies on dd_data holding a
// plix_virtio_net_device.
plix_zarnik_migration_log *migration_log_of(zarnik_device *dev)
{
	if (!dev->plix.dev || !dev->plix.dev->dd_data)
		return nullptr;
	return &static_cast<plix_virtio_net_device *>(dev->plix.dev->dd_data)->lattr;
}

// Reads the queue's current attributes from the provider, changes only the dirty-map fields and
// writes those back by mask. Starting a started queue or stopping a stopped one only warns and
// returns 0, so a caller can repeat the operation. The device's own queue record is not touched.
int vq_logging(zarnik_device *dev, zarnik_prov_vq *vq, enum modify_net_vq_op op)
{
	char bdf[16];
	zarnik_prov_vq_attr q = {};
	int ret = zarnik_prov_vq_query(vq, &q);
	if (ret) {
		ZARNIK_LOG_ERR("dev(%s):Failed to query queue (index %d), err(%d)", bdf_of(dev, bdf, sizeof(bdf)),
			       vq->idx, ret);
		return ret;
	}
	bool started = q.vattr.dirty_map_dump_enable;
	if (op == VQ_LOGGING_STOP) {
		if (!started) {
			ZARNIK_LOG_WARN("dev(%s): didn't start logging yet", bdf_of(dev, bdf, sizeof(bdf)));
			return 0;
		}
		// Clears the log's location along with the enable bit; the mask below sends the parameters
		// and the enable in a single modify.
		q.vattr.dirty_map_dump_enable = false;
		q.vattr.dirty_map_mode = false;
		q.vattr.dirty_map_mkey = 0;
		q.vattr.dirty_map_size = 0;
		q.vattr.dirty_map_addr = 0;
		q.vattr.vhost_log_page = 0;
		ret = zarnik_prov_vq_stop_logging(vq, ZARNIK_VQ_MODIFY_DIRTY_MAP_PARAM | ZARNIK_VQ_MODIFY_DIRTY_MAP_ENABLE,
						  &q);
	} else {
		if (started) {
			ZARNIK_LOG_WARN("dev(%s): already start logging", bdf_of(dev, bdf, sizeof(bdf)));
			return 0;
		}
		// Looked up only for a start, so logging can be stopped even when the migration log is
		// gone.
		const plix_zarnik_migration_log *log = migration_log_of(dev);
		if (!log) {
			ZARNIK_LOG_ERR("dev(%s): no migration log", bdf_of(dev, bdf, sizeof(bdf)));
			return -EINVAL;
		}
		q.vattr.dirty_map_dump_enable = true;
		q.vattr.dirty_map_mode = log->mode != 0;
		q.vattr.dirty_map_mkey = log->dirty_map_mkey;
		q.vattr.dirty_map_size = uint32_t(log->log_size);
		q.vattr.dirty_map_addr = log->log_base;
		q.vattr.vhost_log_page = uint8_t(vhost_log_page(log->guest_page_size));
		ret = zarnik_prov_vq_start_logging(vq, ZARNIK_VQ_MODIFY_DIRTY_MAP_PARAM | ZARNIK_VQ_MODIFY_DIRTY_MAP_ENABLE,
						   &q);
	}
	if (ret)
		ZARNIK_LOG_ERR("dev(%s): modify queue=0x%d fail ret=%d,op=0x%x,mode=0x%x,mkey=0x%x,size=0x%x,"
			       "addr=0x%lux,log_page=0x%x, err(%d)",
			       bdf_of(dev, bdf, sizeof(bdf)), vq->idx, ret, op, q.vattr.dirty_map_mode,
			       q.vattr.dirty_map_mkey, q.vattr.dirty_map_size, (unsigned long)q.vattr.dirty_map_addr,
			       q.vattr.vhost_log_page, ret);
	return ret;
}

// Sends the present pair count again, so that steering rebuilds its receive queue list from the
// slots and the records' enable flags. Change those before calling.
int notify_steering(zarnik_device *dev)
{
	int err = zarnik_device_notify_flow_ctrl_queue_change(dev, dev->vq_pair_n);
	if (err)
		ZARNIK_LOG_ERR("Failed to notify flow control of queue change, err(%d)", err);
	return err;
}

// One queue reset by the driver.
void vq_reset(zarnik_device *dev, int idx)
{
	// The control queue has its own handler and no data slot, so it is dealt with before the data
	// path. The index counts as the control queue's only when the feature is negotiated; otherwise
	// it is an ordinary data index.
	if (negotiated(dev, ZARNIK_VIRTIO_NET_F_CTRL_VQ) && idx == ctrl_index(dev)) {
		if (has_ctrl_vq(dev))
			kind_reset(dev, ZARNIK_VQ_KIND_CTRL);
		return;
	}
	if (negotiated(dev, ZARNIK_VIRTIO_F_ADMIN_VQ) && idx == admin_index(dev))
		return;
	/* A queue-pair command of the control-queue events thread reads the
	 * data queues' slots, records and count under the control-queue lock:
	 * they change under it. */
	zarnik::mutex_guard commands(&dev->ctrl_vq_lock);
	zarnik_prov_vq *vq = slot_q(dev, idx);
	if (!vq)
		return;
	// A failed suspend is only logged: the queue is about to be destroyed, and the reset goes on.
	int err = zarnik_vq_modify(dev, vq, VQ_SUSPEND);
	if (err)
		ZARNIK_LOG_ERR("Failed to modify eth vq(%i) to suspend, err(%d)", idx, err);
	/* Steering is told while the queue still exists, but without it (its
	 * record's enable cleared for the notification only): its receive
	 * queue is destroyed below and must not stay in the spread. When
	 * steering cannot take that (the reset queue is the only one it has),
	 * it is told with the queue, as before, and a failure of that ends the
	 * reset. */
	zarnik_prov_vq_attr *rec = record_of(dev, idx);
	const uint16_t enabled = rec ? rec->vattr.enable : 0;
	if (rec)
		rec->vattr.enable = 0;
	err = zarnik_device_notify_flow_ctrl_queue_change(dev, dev->vq_pair_n);
	if (rec)
		rec->vattr.enable = enabled;
	// The first notification's failure is final only if the second, with the queue's enable
	// restored, fails too. The reset then ends with the queue still in its slot, though already
	// asked to suspend.
	if (err && notify_steering(dev))
		return;
	err = zarnik_prov_vq_counter_reset(vq);
	if (err) {
		ZARNIK_LOG_ERR("Failed to reset vq counter, err(%d)", err);
		return;
	}
	// Even indexes are receive queues, the ones with a drop counter. It is switched off before the
	// queue goes, and a failure here does not stop the destroy.
	if (idx % 2 == 0) {
		err = zarnik_prov_vq_drop_cnt_config(vq, false);
		if (err)
			ZARNIK_LOG_ERR("Failed to disable drop counter, vq(%i), err(%d)", idx, err);
	}
	zarnik_vq_eth_destroy(dev, idx);
	// zarnik_vq_eth_destroy leaves the count to its callers. The test keeps an unsigned count from
	// wrapping below zero.
	if (dev->num_eth_queues)
		dev->num_eth_queues--;
}

// Late enable of data queue `idx`: 0 or the error, after undoing.
int eth_vq_enable(zarnik_device *dev, int idx)
{
	/* Under the control-queue lock, as a reset (see vq_reset). */
	zarnik::mutex_guard commands(&dev->ctrl_vq_lock);
	// Fetched before the queue is created; if this fails nothing has been built and there is
	// nothing to undo.
	int err = zarnik_prov_vq_hw_idx_get(dev, dev->plix.dma_q, zarnik_prov_cross_mkey_get(dev), idx);
	if (err) {
		ZARNIK_LOG_ERR("Failed to get hw index for eth vq(%d), err(%d)", idx, err);
		return err;
	}
	err = zarnik_vq_eth_create(dev, idx);
	if (err) {
		ZARNIK_LOG_ERR("Failed to create eth vq(%d), err(%d)", idx, err);
		return err;
	}
	zarnik_prov_vq *vq = dev->eth_vqs[idx].q;
	// Cannot be null here: the create above succeeded, so idx is below vq_slots, which requires
	// the record array and stays within its size.
	zarnik_prov_vq_attr *rec = record_of(dev, idx);
	// Steering needs the queue in its slot to query its receive queue number, so this comes after
	// the create. On failure the queue is removed again before anything uses it.
	err = notify_steering(dev);
	if (err) {
		zarnik_vq_eth_destroy(dev, idx);
		return err;
	}
	// On a device that is not active the queue is left in the state it was created with, and no
	// ready modify is sent.
	if (zarnik_lm_prov_is_dev_active(dev)) {
		err = zarnik_vq_modify(dev, vq, VQ_READY);
		if (err) {
			ZARNIK_LOG_ERR("Failed to modify eth vq(%d) to ready, err(%d)", idx, err);
			// The undo order matters: with enable cleared, the notification leaves this queue out
			// of the spread, and only then is it destroyed. The other way round, steering would
			// keep a receive queue that no longer exists.
			rec->vattr.enable = 0;
			notify_steering(dev);
			zarnik_vq_eth_destroy(dev, idx);
			return err;
		}
	}
	if (idx % 2 == 0) {
		err = zarnik_prov_vq_drop_cnt_config(vq, dev->drop_cnt_enabled);
		if (err) {
			ZARNIK_LOG_ERR("Failed to %s drop counter, vq(%i), err(%d)",
				       dev->drop_cnt_enabled ? "enable" : "disable", idx, err);
			// By now the queue may be running, so it is suspended before the same undo as above.
			// zarnik_vq_modify does nothing if it never became ready.
			zarnik_vq_modify(dev, vq, VQ_SUSPEND);
			rec->vattr.enable = 0;
			notify_steering(dev);
			zarnik_vq_eth_destroy(dev, idx);
			return err;
		}
	}
	// Counted only once every step has succeeded, so the failure paths above have no count to
	// correct.
	dev->num_eth_queues++;
	return 0;
}

} // namespace

extern "C" {

// Stores the pointer, not a copy, so the table must outlive every later use. A second registration
// for a kind replaces the first, and null removes it.
void zarnik_vq_kind_ops_register(enum zarnik_vq_kind kind, const struct zarnik_vq_kind_ops *ops)
{
	if (int(kind) < 0 || int(kind) >= ZARNIK_VQ_KINDS) {
		ZARNIK_LOG_ERR("No such queue kind(%d)", int(kind));
		return;
	}
	kind_tables[kind].store(ops, std::memory_order_release);
}

// Null for an unknown kind, for a kind with no table and for a table without this callback; the
// caller must check before calling it.
zarink_vq_tunnel_recv_cb zarnik_vq_kind_tunnel_recv(enum zarnik_vq_kind kind)
{
	if (int(kind) < 0 || int(kind) >= ZARNIK_VQ_KINDS)
		return nullptr;
	const zarnik_vq_kind_ops *ops = kind_of(kind);
	return ops ? ops->tunnel_recv : nullptr;
}

// A missing record gives an all-zero configuration, which reads as a disabled queue, so the caller
// gets no separate error.
void zarnik_vq_get_common_config(struct zarnik_device *dev, uint16_t idx, struct zarnik_vq_common_config *out)
{
	const zarnik_prov_vq_attr *rec = record_of(dev, idx);
	*out = {};
	if (!rec)
		return;
	out->size = rec->vattr.size;
	out->msix_vector = rec->vattr.msix_vector;
	out->enable = rec->vattr.enable;
	out->notify_off = rec->vattr.notify_off;
	out->desc = rec->vattr.desc;
	out->driver = rec->vattr.driver;
	out->device = rec->vattr.device;
}

// Fills the slot only after the provider has returned a queue. The record's enable, steering and
// num_eth_queues are left to the caller. Failure is a plain -1, not an errno value.
int zarnik_vq_eth_create(struct zarnik_device *dev, int idx)
{
	if (idx < 0 || idx >= vq_slots(dev)) {
		ZARNIK_LOG_ERR("Failed to create eth vq(%d), errno(%s)", idx, strerror(EINVAL));
		return -1;
	}
	zarnik_prov_vq_init_attr attr = {};
	// Odd indexes are transmit queues and need the TIS number of the device's SF context. Even
	// ones keep the zero from the initialiser.
	if (idx % 2)
		attr.tisn_or_qpn = dev->sf_ctx ? dev->sf_ctx->tis_num : 0;
	attr.idx = uint16_t(idx);
	attr.features = dev->plix.dev_attr ? dev->plix.dev_attr->vattr.driver_feature : 0;
	zarnik_prov_vq *vq = zarnik_prov_vq_create(dev, &attr);
	if (!vq) {
		ZARNIK_LOG_ERR("Failed to create eth vq(%d), errno(%s)", idx, strerror(errno));
		return -1;
	}
	dev->eth_vqs[idx].q = vq;
	return 0;
}

// Does nothing for an empty or out-of-range slot, so it can be repeated. Clearing the slot is what
// makes the index free for a later create. The caller updates num_eth_queues and tells steering.
void zarnik_vq_eth_destroy(struct zarnik_device *dev, int idx)
{
	zarnik_prov_vq *vq = slot_q(dev, idx);
	if (!vq)
		return;
	zarnik_prov_vq_destroy(vq);
	dev->eth_vqs[idx].q = nullptr;
}

// Builds the control queue, then the admin queue, then the data queues in parallel; a failure
// undoes what was built before it. A device that is stopping or closing returns 0 with nothing
// created, so success does not prove that queues exist.
int zarnik_vqs_create(struct zarnik_device *dev)
{
	if (dev->status & (ZARNIK_DEV_STOPPING | ZARNIK_DEV_CLOSING)) {
		ZARNIK_LOG_WARN("Attempted to create VQs during invalid state (status: 0x%x)", dev->status);
		return 0;
	}
	// Taken before the control queue exists, because calls from the control-queue events thread
	// read this copy and not the register image.
	ctrl_vq_regs_take(dev);
	const plix_virtio_net_ctrl *ctrl = dev->plix.ctrl;
	long count = ctrl ? long(ctrl->common.enabled_queues) : 0;
	long enabled = count;
	bool ctrl_wanted = false, admin_wanted = false;
	// With 4 queue pairs the data queues use indexes 0 to 7 and the control queue 8. The admin
	// queue is then 9, or 8 when no control queue is negotiated. Both values mean something only
	// if the feature is negotiated.
	uint16_t ctrl_idx = ctrl_index(dev), admin_idx = admin_index(dev);
	if (negotiated(dev, ZARNIK_VIRTIO_NET_F_CTRL_VQ)) {
		// Subtracted because the feature is negotiated, even if the queue itself is not enabled;
		// whether to create it is decided separately from its record.
		count--;
		const zarnik_prov_vq_attr *rec = record_of(dev, ctrl_idx);
		ctrl_wanted = rec && rec->vattr.enable;
	}
	if (negotiated(dev, ZARNIK_VIRTIO_F_ADMIN_VQ)) {
		count--;
		const zarnik_prov_vq_attr *rec = record_of(dev, admin_idx);
		admin_wanted = rec && rec->vattr.enable;
	}
	/* Never more data queues than slots for them, nor below none. */
	count = std::clamp<long>(count, 0, vq_slots(dev));
	// Data queues come in receive and transmit pairs, so an odd one is dropped. With 6 enabled
	// queues and only the control queue negotiated, 5 remain and 4 are used. With both negotiated
	// and 1 enabled, the count is -1 and the clamp makes it 0.
	int num = int(count & ~1L);

	int err;
	// Comes before any create. During a restore the recovery is skipped.
	if (!dev->lm_ctx.restore_running) {
		err = zarnik_prov_vq_hw_idx_recover(dev, num, ctrl_wanted, ctrl_idx, admin_wanted, admin_idx);
		if (err) {
			ZARNIK_LOG_ERR("Failed to recovery queue index, err(%d)", err);
			return err;
		}
	}
	if (ctrl_wanted) {
		err = kind_create(dev, ZARNIK_VQ_KIND_CTRL, ctrl_idx);
		if (err) {
			ZARNIK_LOG_ERR("Failed to create ctrl vq, err(%d)", err);
			return err;
		}
	}
	if (admin_wanted) {
		err = kind_create(dev, ZARNIK_VQ_KIND_ADMIN, admin_idx);
		if (err) {
			ZARNIK_LOG_ERR("Failed to create admin vq");
			if (ctrl_wanted)
				kind_destroy(dev, ZARNIK_VQ_KIND_CTRL);
			return err;
		}
		// The admin queue is made ready here, in the same step that creates it. If that fails it
		// is destroyed before the control queue, in reverse order of creation.
		err = zarnik_prov_admin_queue_ready(dev, admin_idx);
		if (err) {
			ZARNIK_LOG_ERR("Failed to make admin vq(%u) ready, err(%d)", admin_idx, err);
			kind_destroy(dev, ZARNIK_VQ_KIND_ADMIN);
			if (ctrl_wanted)
				kind_destroy(dev, ZARNIK_VQ_KIND_CTRL);
			return err;
		}
	}
	int num_queues = 0;
	if (dev->plix.dev_attr) {
		zarnik::image_guard image(dev);
		num_queues = dev->plix.dev_attr->vattr.num_queues;
	}
	ZARNIK_LOG_DBG("eth_vqs %d, enabled_vqs %d, num_qeues %d", num, int(enabled), num_queues);
	// Not an error: the control and admin queues made above stay, and data queues can be added
	// later by zarnik_vq_reset_enable_check.
	if (num < 2) {
		ZARNIK_LOG_DBG("Not enough queues enabled for data path");
		return 0;
	}

	err = eth_vqs_operation(dev, num, vq_create_work);
	// This code means that the items ran and at least one failed, so others may have filled their
	// slots. The destroy pass runs over the same range and skips the empty ones. An allocation
	// failure needs no such pass.
	if (err == -ZARNIK_ERR_ETH_VQS_OPERATION_COMP) {
		eth_vqs_operation(dev, num, vq_destroy_work);
		dev->num_eth_queues = 0;
	} else {
		/* Only what the slots hold: after an allocation failure nothing was
		 * created. */
		dev->num_eth_queues = slots_count(dev);
	}
	if (!err) {
		ZARNIK_LOG_DBG("Created %d ETH VQs, %d Ctrl VQ(index %d), %d Admin VQ(index %d)", num, ctrl_wanted,
			       ctrl_wanted ? ctrl_idx : -1, admin_wanted, admin_wanted ? admin_idx : -1);
		return 0;
	}
	ZARNIK_LOG_ERR("Failed to create data vq, err(%d)", err);
	if (admin_wanted)
		kind_destroy(dev, ZARNIK_VQ_KIND_ADMIN);
	if (ctrl_wanted)
		kind_destroy(dev, ZARNIK_VQ_KIND_CTRL);
	return err;
}

// Control and admin handlers are called whether or not their queue exists, and before the data
// queues go. The count ends at 0 even if the destroy reports an error, which is still returned.
int zarnik_vqs_destroy(struct zarnik_device *dev)
{
	ZARNIK_LOG_DBG("Destroy %d ETH VQs, %d Ctrl VQ, %d Admin VQ", dev->num_eth_queues, has_ctrl_vq(dev),
		       has_admin_vq(dev));
	kind_destroy(dev, ZARNIK_VQ_KIND_ADMIN);
	kind_destroy(dev, ZARNIK_VQ_KIND_CTRL);
	/* Every slot that holds a queue, also beyond num_eth_queues when resets
	 * left the slots sparse. */
	int ret = 0;
	if (slots_end(dev))
		ret = eth_vqs_destroy_all(dev);
	dev->num_eth_queues = 0;
	return ret;
}

// Logging goes to vq_logging, suspend and ready change the state, and other operations return 0
// without effect. The queue's own idx finds its record, so this serves the control queue as well
// as data queues.
int zarnik_vq_modify(struct zarnik_device *dev, struct zarnik_prov_vq *vq, enum modify_net_vq_op op)
{
	if (!vq)
		return -EINVAL;
	zarnik_prov_vq_attr *rec = record_of(dev, vq->idx);
	if (!rec)
		return -EINVAL;
	if (op == VQ_LOGGING_START || op == VQ_LOGGING_STOP)
		return vq_logging(dev, vq, op);
	if (op != VQ_SUSPEND && op != VQ_READY)
		return 0;

	plix_virtq_state old = rec->vattr.state;
	if (op == VQ_SUSPEND) {
		// Only a ready queue can be suspended. For other states this is a successful no-op, which
		// lets the undo paths call it without checking.
		if (old != PLIX_VIRTQ_STATE_RDY) {
			ZARNIK_LOG_DBG("Can't move to suspend if old state is not ready!");
			return 0;
		}
		rec->vattr.state = PLIX_VIRTQ_STATE_SUSPEND;
	} else {
		if (old == PLIX_VIRTQ_STATE_RDY)
			ZARNIK_LOG_DBG("VQ(%d) modify to RDY again, no-op", vq->idx);
		rec->vattr.state = PLIX_VIRTQ_STATE_RDY;
	}
	// The record is also the argument of the modify, so it takes the new state first and gets the
	// old one back if the provider refuses.
	int ret = zarnik_prov_vq_modify(vq, ZARNIK_VQ_MODIFY_STATE, rec);
	if (ret) {
		char bdf[16];
		ZARNIK_LOG_ERR("dev(%s): Failed to modify queue(%d) to state %d, err(%d)", bdf_of(dev, bdf, sizeof(bdf)),
			       vq->idx, rec->vattr.state, ret);
		rec->vattr.state = old;
	}
	return ret;
}

// Checks the whole batch before changing a record, so a bad entry leaves the states as they were.
// Logging is refused with -EOPNOTSUPP, on which zarnik_vqs_modify falls back to one queue at a
// time.
int zarnik_vq_batch_modify(struct zarnik_device *dev, struct zarnik_prov_vq **vqs, enum modify_net_vq_op op,
			   int num)
{
	if (num <= 0)
		return 0;
	if (op == VQ_LOGGING_START || op == VQ_LOGGING_STOP) {
		ZARNIK_LOG_INFO("Can not modify vq to start/stop logging in batch mode");
		return -EOPNOTSUPP;
	}
	if (op != VQ_SUSPEND && op != VQ_READY)
		return 0;
	if (!vqs) {
		ZARNIK_LOG_ERR("NULL vnq array (op=%d num=%d)", op, num);
		return -EINVAL;
	}
	int nulls = 0;
	for (int i = 0; i < num; i++) {
		// An entry whose index has no record counts as null too, so the record lookups below need
		// no check of their own.
		if (vqs[i] && record_of(dev, vqs[i]->idx))
			continue;
		// Details are logged for the first four bad entries; the total follows in one line.
		if (nulls < 4)
			ZARNIK_LOG_ERR("vnq[%d] is NULL (op=%d num=%d)", i, op, num);
		nulls++;
	}
	if (nulls) {
		ZARNIK_LOG_ERR("vnq batch contains %d/%d NULL entries (op=%d)", nulls, num, op);
		return -EINVAL;
	}
	ZARNIK_LOG_DBG("Batch modify VQs state (op=%d num=%d first=%u last=%u)", op, num, vqs[0]->idx,
		       vqs[num - 1]->idx);

	// The first queue's state stands for the whole batch: it decides whether there is anything to
	// do and is the state restored on failure. Callers should pass queues that share one state.
	plix_virtq_state old = record_of(dev, vqs[0]->idx)->vattr.state;
	if ((op == VQ_SUSPEND && old == PLIX_VIRTQ_STATE_SUSPEND) || (op == VQ_READY && old == PLIX_VIRTQ_STATE_RDY)) {
		ZARNIK_LOG_DBG("VQ modify state already set, state(%d)", old);
		return 0;
	}
	if (op == VQ_SUSPEND && old != PLIX_VIRTQ_STATE_RDY) {
		ZARNIK_LOG_DBG("Can't move to suspend if old state is not ready!");
		return 0;
	}
	auto **attrs = static_cast<zarnik_prov_vq_attr **>(calloc(size_t(num), sizeof(zarnik_prov_vq_attr *)));
	if (!attrs) {
		ZARNIK_LOG_ERR("Failed to allocate modify_vnattr");
		return -ENOMEM;
	}
	auto **qs = static_cast<zarnik_prov_vq **>(calloc(size_t(num), sizeof(zarnik_prov_vq *)));
	if (!qs) {
		ZARNIK_LOG_ERR("Failed to allocate modify_vnq");
		free(attrs);
		return -ENOMEM;
	}
	plix_virtq_state state = op == VQ_READY ? PLIX_VIRTQ_STATE_RDY : PLIX_VIRTQ_STATE_SUSPEND;
	for (int i = 0; i < num; i++) {
		// These are pointers to the device's own records, not copies, so setting the state here
		// updates the record and the modify's argument together.
		attrs[i] = record_of(dev, vqs[i]->idx);
		attrs[i]->vattr.state = state;
		qs[i] = vqs[i];
	}
	int ret = zarnik_prov_vq_batch_modify(qs, ZARNIK_VQ_MODIFY_STATE, attrs, num);
	if (ret) {
		char bdf[16];
		ZARNIK_LOG_ERR("dev(%s): Failed to modify queue state, err(%d)", bdf_of(dev, bdf, sizeof(bdf)), ret);
		for (int i = 0; i < num; i++)
			attrs[i]->vattr.state = old;
	}
	free(qs);
	free(attrs);
	return ret;
}

// Applies the operation to the control queue first, then to the data queues. The admin queue is
// not modified here. If the data queues fail, the control queue keeps its new state.
int zarnik_vqs_modify(struct zarnik_device *dev, enum modify_net_vq_op op)
{
	if (!dev->num_eth_queues) {
		// An admin queue alone is a valid setup, so having no data queues is then a success.
		// Otherwise -EAGAIN tells the caller that there are no queues yet.
		if (has_admin_vq(dev)) {
			ZARNIK_LOG_INFO("no eth vqs to modify now");
			return 0;
		}
		ZARNIK_LOG_ERR("no eth vqs to modify now");
		return -EAGAIN;
	}
	// Allocated before the control queue is changed, so running out of memory leaves every queue
	// as it was.
	auto **batch = static_cast<zarnik_prov_vq **>(calloc(dev->num_eth_queues, sizeof(zarnik_prov_vq *)));
	if (!batch) {
		ZARNIK_LOG_ERR("Failed to allocate batch_vnq");
		return -ENOMEM;
	}
	int ret = 0;
	if (has_ctrl_vq(dev)) {
		ret = zarnik_vq_modify(dev, dev->ctrl_vq.q, op);
		if (ret) {
			ZARNIK_LOG_ERR("Failed to modify ctrl vq, err(%d)", ret);
			free(batch);
			return ret;
		}
	}
	int n = 0;
	int slots = vq_slots(dev);
	// The array has room for num_eth_queues entries, so the loop also stops at that count, even if
	// more slots are filled.
	for (int i = 0; i < slots && n < dev->num_eth_queues; i++)
		if (dev->eth_vqs[i].q)
			batch[n++] = dev->eth_vqs[i].q;
	if (!n) {
		ZARNIK_LOG_WARN("vqs_modify(op=%d): no valid eth_vqs found while num_eth_queues=%u", op,
				dev->num_eth_queues);
		free(batch);
		return 0;
	}
	if (n < dev->num_eth_queues)
		ZARNIK_LOG_WARN("vqs_modify(op=%d): sparse eth_vqs (num_eth_queues=%u batch_num=%d max_vqs=%d)", op,
				dev->num_eth_queues, n, slots);
	ret = zarnik_vq_batch_modify(dev, batch, op, n);
	// Logging always comes this way, since the batch call refuses it. Queues are taken from the
	// last to the first, and the first failure ends the loop with the earlier ones already
	// changed.
	if (ret == -EOPNOTSUPP) {
		for (int i = n - 1; i >= 0; i--) {
			ret = zarnik_vq_modify(dev, batch[i], op);
			if (ret) {
				ZARNIK_LOG_ERR("Failed to modify eth vq(%u), err(%d)", batch[i]->idx, ret);
				break;
			}
		}
	}
	free(batch);
	return ret;
}

// Compares the current register view with the previous one: resets are carried out first, then
// queues that were newly enabled are created. The queue reference taken at the start is held
// throughout, so every return after that point must drop it.
void zarnik_vq_reset_enable_check(struct zarnik_device *dev)
{
	const plix_context *sctx = sctx_of(dev);
	if (!sctx || !sctx->virtio_net_caps.virtio_q_cfg_v2 || !dev->plix.ctrl)
		return;
	if (!zarnik_is_dev_start_and_vq_get(dev, ref_name))
		return;
	plix_virtio_ctrl *ctrl = &dev->plix.ctrl->common;
	// Remembered before the resets change the count. The saved queue information is removed while
	// the set of queues changes and is saved again at the end if data queues remain.
	bool had_data = dev->num_eth_queues != 0;
	if (had_data)
		zarnik_prov_emu_ha_vq_info_del(dev);
	/* Without register views there is nothing to walk. */
	int cap = int(std::min<size_t>(ctrl->max_queues_cap, ZARNIK_MAX_VQ_ATTRS));
	if (!ctrl->bar_ops || !ctrl->bar_ops->get_queue_attr || !ctrl->bar_curr || !ctrl->bar_prev)
		cap = 0;
	// With data queues but no register views the function must go on: both loops then do nothing,
	// but the information removed above still has to be saved again.
	if (!cap && !had_data) {
		zarnik_refcount_dec(&dev->vq_ref, ref_name);
		return;
	}

	/* Resets. */
	int enabled = 0;
	bool any_reset = false;
	for (int i = 0; i < cap; i++) {
		plix_virtio_queue_attr *cur = ctrl->bar_ops->get_queue_attr(ctrl->bar_curr, i);
		if (!cur || !cur->enable)
			continue;
		if (cur->reset) {
			// Cleared before the reset so that the enable pass below, which looks at the same
			// view, does not create the queue again at once.
			cur->enable = 0;
			cur->reset = 0;
			vq_reset(dev, i);
			any_reset = true;
		} else {
			// Includes queues enabled since the previous view, not yet created at this point, so
			// the total already covers the second pass.
			enabled++;
		}
	}
	if (any_reset) {
		int err = plix_virtio_modify_device(dev->plix.dev, PLIX_VIRTIO_NET, PLIX_VIRTIO_MOD_VQ_CFG_Q_RESET,
						    ctrl->bar_curr);
		if (err) {
			ZARNIK_LOG_ERR("Failed to modify device for vq reset, err(%d)", err);
			ZARNIK_LOG_ERR("Failed to check vq reset, err(%d)", err);
		} else {
			// Updated only once the device has accepted the reset. zarnik_vqs_create derives its
			// number of data queues from this value.
			ctrl->enabled_queues = size_t(enabled);
		}
	}

	/* Late enables. */
	int fail_idx = -1, err = 0;
	bool ctrl_neg = negotiated(dev, ZARNIK_VIRTIO_NET_F_CTRL_VQ);
	bool admin_neg = negotiated(dev, ZARNIK_VIRTIO_F_ADMIN_VQ);
	for (int i = 0; i < cap; i++) {
		plix_virtio_queue_attr *cur = ctrl->bar_ops->get_queue_attr(ctrl->bar_curr, i);
		plix_virtio_queue_attr *prev = ctrl->bar_ops->get_queue_attr(ctrl->bar_prev, i);
		// A late enable is a queue enabled now but not in the previous view. One with no previous
		// entry counts as new.
		if (!cur || !cur->enable || (prev && prev->enable))
			continue;
		if (ctrl_neg && i == ctrl_index(dev)) {
			// A control queue that already exists needs nothing, so a repeated check does not
			// enable it twice.
			if (has_ctrl_vq(dev))
				continue;
			err = kind_enable(dev, ZARNIK_VQ_KIND_CTRL, i);
			if (err) {
				ZARNIK_LOG_ERR("Failed to enable ctrl vq, err(%d)", err);
				ZARNIK_LOG_ERR("Failed to enable vq(%d), err(%d)", i, err);
				fail_idx = i;
				break;
			}
			continue;
		}
		// The admin queue is not enabled late; it is made only in zarnik_vqs_create.
		if (admin_neg && i == admin_index(dev))
			continue;
		// Skips indexes that cannot hold a data queue and slots already filled, whose queue would
		// otherwise be overwritten and lost.
		if (i >= vq_slots(dev) || dev->eth_vqs[i].q)
			continue;
		err = eth_vq_enable(dev, i);
		if (err) {
			ZARNIK_LOG_ERR("Failed to enable eth vq(%d), err(%d)", i, err);
			ZARNIK_LOG_ERR("Failed to enable vq(%d), err(%d)", i, err);
			fail_idx = i;
			break;
		}
	}

	if (fail_idx < 0) {
		// Without data queues there is nothing to save, so the information removed at the start
		// stays removed.
		if (!dev->num_eth_queues) {
			zarnik_refcount_dec(&dev->vq_ref, ref_name);
			return;
		}
		err = zarnik_prov_emu_ha_vq_info_save(dev);
		if (!err) {
			zarnik_refcount_dec(&dev->vq_ref, ref_name);
			return;
		}
		ZARNIK_LOG_ERR("Failed to save vq info, err(%d)", err);
		/* Every queue's record went at the start: none may run on
		 * without one, so every queue is reset, not only the enables. */
		fail_idx = int(std::min<size_t>(ctrl->max_queues_cap, ZARNIK_MAX_VQ_ATTRS));
	}
	// The queue at fail_idx has undone its own enable, so the loop starts below it. A failure at 5
	// resets 4 down to 0, including queues that ran before this call; vq_reset ignores empty
	// slots.
	for (int i = fail_idx - 1; i >= 0; i--)
		vq_reset(dev, i);
	ZARNIK_LOG_ERR("Failed to check vq enable, err(%d)", err);
	zarnik_refcount_dec(&dev->vq_ref, ref_name);
}

// Stops at the first failure, so queues in lower slots keep the new period. Whatever the cause,
// the caller gets one common code and the log holds the detail.
int zarnik_vqs_update_period(struct zarnik_device *dev)
{
	// May be null, but vq_slots is then 0 and the loop that dereferences it does not run.
	const plix_context *sctx = sctx_of(dev);
	/* Every even slot that holds a queue, sparse ones included. */
	for (int i = 0; i < vq_slots(dev); i += 2) {
		zarnik_prov_vq *vq = dev->eth_vqs[i].q;
		if (!vq)
			continue;
		int err = 0;
		zarnik_prov_vq_attr q = {};
		if (!dev->plix.dev) {
			ZARNIK_LOG_ERR("dev %d not open", dev->id);
			err = -EINVAL;
		} else if ((err = zarnik_prov_vq_query(vq, &q))) {
		} else if (dev->period.mode == ZARNIK_QUEUE_PERIOD_UPON_EVENT &&
			   !sctx->virtio_net_caps.queue_period_upon_event) {
			ZARNIK_LOG_ERR("queue period upon event is not supported");
			err = -EINVAL;
		} else if (dev->period.mode == ZARNIK_QUEUE_PERIOD_UPON_CQE &&
			   !sctx->virtio_net_caps.queue_period_upon_cqe) {
			ZARNIK_LOG_ERR("queue period upon cqe is not supported");
			err = -EINVAL;
		} else {
			// Starts from the queried attributes and changes the three period fields; the mask
			// limits the modify to them. The device's own record is not updated.
			q.vattr.queue_period_mode = plix_virtq_period_mode(dev->period.mode);
			q.vattr.queue_period = dev->period.period;
			q.vattr.queue_max_count = dev->period.max_count;
			err = zarnik_prov_vq_modify(vq, ZARNIK_VQ_MODIFY_PERIOD, &q);
		}
		if (err) {
			ZARNIK_LOG_ERR("Failed to modify device %d queue %d period, err(%d)", dev->id, i, err);
			return -ZARNIK_ERR_VQ_PERIOD_UPDATE;
		}
	}
	return 0;
}

// Copies the hardware's available and used indexes into the queue's record. Both stay unchanged if
// the query fails. On a queue that is still running the values can be out of date at once.
int zarnik_vq_update_index(struct zarnik_device *dev, struct zarnik_prov_vq *vq)
{
	char bdf[16];
	zarnik_prov_vq_attr *rec = vq ? record_of(dev, vq->idx) : nullptr;
	if (!rec)
		return -EINVAL;
	zarnik_prov_vq_attr q = {};
	int err = zarnik_prov_vq_query(vq, &q);
	if (err) {
		ZARNIK_LOG_ERR("dev(%s): Failed to query queue(%d), err(%d)", bdf_of(dev, bdf, sizeof(bdf)), vq->idx,
			       err);
		return err;
	}
	rec->hw_available_index = q.hw_available_index;
	rec->hw_used_index = q.hw_used_index;
	ZARNIK_LOG_DBG("dev(%s): queue:(%d) hw_avail_ix=0x%x, hw_used_ix=0x%x", bdf_of(dev, bdf, sizeof(bdf)),
		       vq->idx, rec->hw_available_index, rec->hw_used_index);
	return 0;
}

// The control queue comes first, then the data queues from the highest slot down; the admin queue
// is left out. An error ends the walk, so some records may be fresh and others old.
int zarnik_vqs_update_index(struct zarnik_device *dev)
{
	int err;
	if (has_ctrl_vq(dev) && (err = zarnik_vq_update_index(dev, dev->ctrl_vq.q))) {
		ZARNIK_LOG_ERR("Failed to update ctrl vq index, err(%d)", err);
		return err;
	}
	for (int i = slots_end(dev) - 1; i >= 0; i--) {
		if (!dev->eth_vqs[i].q)
			continue;
		err = zarnik_vq_update_index(dev, dev->eth_vqs[i].q);
		if (err) {
			ZARNIK_LOG_ERR("Failed to update eth vq(%i) index, err(%d)", i, err);
			return err;
		}
	}
	return 0;
}

// Applies to the receive queues that exist now. It does not write dev->drop_cnt_enabled, which
// eth_vq_enable reads for queues enabled later, so the caller has to keep that field in step.
int zarnik_vqs_drop_cnt_config(struct zarnik_device *dev, bool enable)
{
	const plix_context *sctx = sctx_of(dev);
	if (!sctx || !sctx->rq_cnt_set_id_supported) {
		ZARNIK_LOG_WARN("rq counter set id is not supported");
		return -EOPNOTSUPP;
	}
	for (int i = slots_end(dev) - 1; i >= 0; i--) {
		// Odd slots are transmit queues without a drop counter, and resets may have left even
		// slots empty.
		if (i % 2 || !dev->eth_vqs[i].q)
			continue;
		int err = zarnik_prov_vq_drop_cnt_config(dev->eth_vqs[i].q, enable);
		if (err) {
			ZARNIK_LOG_ERR("Failed to modify drop counter for eth vq(%i), err(%d)", i, err);
			return err;
		}
	}
	return 0;
}

} // extern "C"
