// The controller's threads and work queues, shared by every device: the SF
// creation pipeline of every port, the three event threads with their epoll
// sets, the VF thread, the ETH-VQ and device-event work queues, the
// accelerated-RFS poller and the drop-counter poller; and the device-event
// path: the epoll callback of a device, the work that runs its controller
// progress, and the uplink ports' link events.
//
// Every thread ends on a stop flag and a wake-up, never by cancellation: a
// thread may hold a device lock or a reference at any moment.
#include <infiniband/verbs.h>
#include <qor5/qor5dv.h>
#include <semaphore.h>
#include <time.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <new>

#include <libwq/wq.h>
#include <plix/plix_context.h>
#include <plix/plix_device.h>
#include <plix/plix_pci.h>
#include <plix/plix_virtio_ctrl.h>
#include <vnet_event/vnet_event.h>
#include <vnet_flow_ctrl/vnet_flow_ctrl.h>
#include <vnet_io_engine/zarnik_prov.h>
#include <vnet_io_engine/zarnik_vq.h>
#include <vnet_sf_mgmt/vnet_port_ctx.h>
#include <vnet_sf_mgmt/vnet_sf_context.h>
#include <vnet_sf_mgmt/vnet_sf_pipeline.h>
#include <zarnik/zarnik_device.h>
#include <zarnik/zarnik_errno.h>
#include <zarnik/zarnik_log.h>
#include <zarnik/zarnik_utils.h>

#include "zarnik_core/zarnik_rec_hooks.h"
#include "zarnik_core/zarnik_core.h"
#include "zarnik_core/zarnik_ctx.h"
#include "zarnik_core_internal.h"

// Each loop reads its entry anew on every turn, so a changed value takes hold at the next turn of
// a running thread. The values go by position and have to follow the member order of the struct.
struct zarnik_threads_timing zarnik_threads_timing_in_force = {1, 100, 10, 2};

namespace {

using zarnik::core::port_reg;

// Virtio device status bits.
constexpr uint8_t status_acknowledge = 1;
constexpr uint8_t status_driver = 2;
constexpr uint8_t status_driver_ok = 4;
constexpr uint8_t status_features_ok = 8;
constexpr uint8_t status_needs_reset = 64;
constexpr uint8_t status_failed = 128;

// The hot-plug state of a PCI function its host has powered off.
constexpr uint8_t pci_power_off = 3;
// The link-up bit of a virtio-net status.
constexpr uint16_t net_s_link_up = 1;
// Events one device callback takes at most.
constexpr int max_events = 4;
// Passes of one device-event work over register changes that do not settle;
// the device's next event goes on with them.
constexpr uint32_t max_progress_passes = 64;
// Port events one callback takes before it lets the thread go on.
constexpr uint32_t max_port_events = 64;
// An accelerated-RFS flow queue that held no request.
constexpr uint8_t aarfs_fq_state_empty = 1;

// The acquire load pairs with the release store of set_stop: a thread that sees the flag set also
// sees what was written before it was set.
bool stopping(const bool &flag)
{
	return __atomic_load_n(&flag, __ATOMIC_ACQUIRE);
}

// Meant for a flag a live thread is reading. The init functions clear their flags with a plain
// store instead, as the thread does not exist yet and pthread_create makes earlier writes visible
// to it.
void set_stop(bool &flag, bool value)
{
	__atomic_store_n(&flag, value, __ATOMIC_RELEASE);
}

// "No event" is said once until a device shows an event again.
bool no_event_warned;

// Null while the device has no controller, so callers test the result before reading a register.
const plix_virtio_device_attr *current_regs(const zarnik_device *dev)
{
	return dev->plix.ctrl ? dev->plix.ctrl->common.bar_curr : nullptr;
}

// The PF's loaded VF count (the VF thread changes it).
uint16_t loaded_vfs(zarnik_device *pf)
{
	// The count is a snapshot: VFs may go as soon as the lock is released. Callers therefore use
	// it only as a loop bound and take each VF through zarnik_vf_get, skipping those it returns
	// null for.
	pthread_mutex_lock(&pf->sriov.lock);
	const uint16_t n = pf->sriov.num_of_vfs;
	pthread_mutex_unlock(&pf->sriov.lock);
	return n;
}

// Body of each of the three event threads. One turn is a bounded wait on the epoll set, a step of
// the turn counter and a short pause; since the wait has a time limit, a set stop flag is seen
// without any wake-up descriptor.
void *events_thread(void *arg)
{
	auto *ev_ctx = static_cast<zarnik_events_ctx *>(arg);
	while (!stopping(ev_ctx->stop)) {
		/* The wait reports interruptions as 0; anything else ends the thread. */
		const int err = zarnik_epoll_wait(ev_ctx->epfd, int(zarnik_threads_timing_in_force.event_wait_ms));
		// Stepped after the wait has returned, also when it failed: zarnik_device_events_quiesce
		// reads each step as one finished wait.
		__atomic_add_fetch(&ev_ctx->loops, 1, __ATOMIC_ACQ_REL);
		if (err < 0)
			break;
		usleep(zarnik_threads_timing_in_force.event_pause_us);
	}
	// Stored on both ways out of the loop. The counter stands still from here on, and without this
	// mark a quiesce under way would wait for it forever.
	__atomic_store_n(&ev_ctx->ended, true, __ATOMIC_RELEASE);
	return nullptr;
}

// ---- The VF thread ----

// One walk over the PFs: whether it loaded or unloaded any VFs.
bool vf_walk(zarnik_context *ctx)
{
	bool changed = false;
	// Without an emulation manager context the bound is 0 and the walk touches no PF.
	const int max_pfs = ctx->emu_mgr.sctx ? ctx->emu_mgr.sctx->virtio_net_pfs.max_pfs : 0;
	for (int i = 0; i < max_pfs && ctx->dev_list; i++) {
		zarnik_device *pf = &ctx->dev_list[i];
		if (!zarnik_is_dev_open_and_dev_get(pf, __func__))
			continue;
		// Read again for each PF, so a shutdown that begins in mid-walk keeps the remaining PFs
		// from being loaded or unloaded here. The reference just taken has to be given back before
		// moving on.
		if (__atomic_load_n(&ctx->shutting_down, __ATOMIC_ACQUIRE)) {
			zarnik_refcount_dec(&pf->dev_ref, __func__);
			continue;
		}
		/* The registers change under lm_lock, on the device's worker. */
		pthread_mutex_lock(&pf->lm_lock);
		// Only the count is copied out, and lm_lock is released before the SR-IOV lock is taken:
		// this walk never holds the two together, nor either of them across the slow load or
		// unload.
		const plix_virtio_device_attr *regs = current_regs(pf);
		const int host_vfs = regs ? regs->num_of_vfs : 0;
		pthread_mutex_unlock(&pf->lm_lock);
		int target;
		uint16_t loaded;
		pthread_mutex_lock(&pf->sriov.lock);
		// The flag keeps a zero the registers no longer show. If the host goes from 8 VFs to 0 and
		// back to 8 before this thread wakes, target and loaded would both be 8 and the old VFs
		// would stay; the flag forces target to 0, and the next walk loads the new 8. Cleared
		// under the lock, so it counts once.
		if (pf->sriov.pending_vfs_unload) {
			pf->sriov.pending_vfs_unload = false;
			target = 0;
			ZARNIK_DEV_LOG_DBG(pf, "num of vfs: force unload");
		} else {
			target = host_vfs;
		}
		loaded = pf->sriov.num_of_vfs;
		pthread_mutex_unlock(&pf->sriov.lock);
		if (target != loaded) {
			ZARNIK_DEV_LOG_INFO(pf, "num of vfs: new (%d), old (%d)", target, loaded);
			// A change between two nonzero counts takes two walks. With 4 loaded and 8 wanted,
			// this walk unloads the 4 and reports a change, the next finds 0 loaded and loads 8,
			// and a third finds nothing to do.
			if (loaded) {
				zarnik_device_vfs_unload(pf);
				changed = true;
			} else {
				// A failed load leaves `changed` alone, so it does not by itself cause another
				// walk; otherwise a lasting failure would keep the VF thread spinning. It is tried
				// again when the semaphore is next posted.
				int err = zarnik_device_vfs_load(pf);
				if (!err)
					changed = true;
				else if (err == -ECANCELED)
					ZARNIK_DEV_LOG_INFO(pf, "VF load aborted by shutdown");
				else
					ZARNIK_DEV_LOG_ERR(pf, "Failed to load VFs, err(%d)", err);
			}
		}
		zarnik_refcount_dec(&pf->dev_ref, __func__);
	}
	return changed;
}

// Sleeps on the semaphore that zarnik_num_vfs_changed posts. The semaphore counts, so a post made
// during a walk is not lost but leads to one more round.
void *vf_thread(void *arg)
{
	auto *ctx = static_cast<zarnik_context *>(arg);
	for (;;) {
		// A signal handler may interrupt the wait without any post having been made; only that
		// case is waited for again.
		while (sem_wait(&ctx->vf_wq_ctx.sem) != 0 && errno == EINTR) {
		}
		// Tested after the wake-up and before any walk, because zarnik_device_vf_wq_destroy wakes
		// the thread with the same semaphore.
		if (stopping(ctx->vf_wq_ctx.stop))
			break;
		// Repeated until a walk changes nothing, which also picks up a count the host changed
		// during a long load or unload.
		while (vf_walk(ctx) && !stopping(ctx->vf_wq_ctx.stop)) {
		}
	}
	return nullptr;
}

// ---- The accelerated-RFS thread ----

// Pauses `ms`, in steps short enough to see the stop flag: false once it is set.
bool aarfs_pause(zarnik_context *ctx, uint32_t ms)
{
	// 2500 ms becomes 2 s and 500000000 ns. When a signal interrupts the sleep, nanosleep writes
	// the time left back into `ts`, so the next call sleeps only the rest instead of starting
	// over.
	struct timespec ts = {time_t(ms / 1000), long(ms % 1000) * 1000000L};
	while (nanosleep(&ts, &ts) != 0 && errno == EINTR && !stopping(ctx->aarfs_ctx.stop)) {
	}
	return !stopping(ctx->aarfs_ctx.stop);
}

// The PF record a request names, or null for a number beyond the PF array.
zarnik_device *aarfs_pf(zarnik_context *ctx, uint16_t dev_id)
{
	// The number comes from the provider and is used as an array index, so it is checked against
	// the PF count; with no emulation manager context the bound is 0 and each number is refused.
	const int max_pfs = ctx->emu_mgr.sctx ? ctx->emu_mgr.sctx->virtio_net_pfs.max_pfs : 0;
	if (!ctx->dev_list || dev_id >= max_pfs) {
		ZARNIK_LOG_ERR("Invalid aarfs device id %u", dev_id);
		return nullptr;
	}
	return &ctx->dev_list[dev_id];
}

// Takes at most one request from each add queue per round. An empty queue is passed over, while a
// failed fetch, an unusable device or a failed rule ends the round, leaving the queues after it to
// the next one.
void aarfs_adds(zarnik_context *ctx)
{
	void *prov = ctx->prov_ctx.handler;
	for (int q = 0; q < ctx->aarfs_ctx.num_of_add_q; q++) {
		zarnik_aarfs_attr attr = {};
		int err = zarnik_prov_aarfs_add_fetch(prov, q, &attr);
		if (err) {
			ZARNIK_LOG_ERR("Failed to fetch the add info, err(%d)", err);
			return;
		}
		if (attr.q_state == aarfs_fq_state_empty)
			continue;
		zarnik_device *dev = aarfs_pf(ctx, attr.dev_id);
		if (!dev || !zarnik_is_dev_open_and_dev_get(dev, __func__))
			return;
		/* A promiscuous device's rule matches any destination MAC. */
		const uint8_t *mac = (dev->rx_mode & 1) ? nullptr : dev->mac.addr;
		// The device reference is held across the call, since it uses the device's flow control
		// context and perhaps its MAC, and is dropped before the result is looked at so that both
		// outcomes release it.
		err = vnet_flow_ctrl_aarfs_flow_add(dev->flow_ctrl_ctx, mac, attr.src_port, attr.dst_port, attr.rq_idx);
		zarnik_refcount_dec(&dev->dev_ref, __func__);
		if (err) {
			ZARNIK_LOG_ERR("Failed to add src and dst port, err(%u)", unsigned(err));
			return;
		}
	}
}

// Counterpart of aarfs_adds with one fetch per round and no queue index. Ports and receive queue
// index alone name the rule to delete; no MAC is passed.
void aarfs_del(zarnik_context *ctx)
{
	zarnik_aarfs_attr attr = {};
	int err = zarnik_prov_aarfs_del_fetch(ctx->prov_ctx.handler, &attr);
	// The queue state means something only after a successful fetch, hence the test of both.
	if (!err && attr.q_state == aarfs_fq_state_empty)
		return;
	if (err) {
		ZARNIK_LOG_ERR("Failed to fetch the del info, err(%d)", err);
		return;
	}
	zarnik_device *dev = aarfs_pf(ctx, attr.dev_id);
	if (!dev || !zarnik_is_dev_open_and_dev_get(dev, __func__))
		return;
	err = vnet_flow_ctrl_aarfs_flow_del(dev->flow_ctrl_ctx, attr.src_port, attr.dst_port, attr.rq_idx);
	if (err)
		ZARNIK_LOG_ERR("Failed to del and dst port, err(%u)", unsigned(err));
	zarnik_refcount_dec(&dev->dev_ref, __func__);
}

// Asks once for the number of add queues, then alternates adds and one delete with a pause in
// between. It may end early by itself; the thread stays joinable, so aarfs_destroy can join it all
// the same.
void *aarfs_thread(void *arg)
{
	auto *ctx = static_cast<zarnik_context *>(arg);
	int num = 0;
	int err = zarnik_prov_aarfs_add_num_q_get(ctx->prov_ctx.handler, &num);
	if (err == -EOPNOTSUPP)
		return nullptr; /* the provider has no accelerated RFS */
	if (err) {
		ZARNIK_LOG_ERR("Failed to get aarfs add number of queues, err(%u)", unsigned(err));
		ZARNIK_LOG_ERR("Failed to get aarfs number of add queues, err(%u)", unsigned(err));
		return nullptr;
	}
	// The count is stored in 16 bits: without the upper bound, 70000 would be cut to 4464. Zero or
	// less would leave no add queue to serve.
	if (num <= 0 || num > UINT16_MAX) {
		ZARNIK_LOG_ERR("Invalid number of aarfs add queues");
		return nullptr;
	}
	ctx->aarfs_ctx.num_of_add_q = uint16_t(num);
	while (!stopping(ctx->aarfs_ctx.stop)) {
		aarfs_adds(ctx);
		aarfs_del(ctx);
		if (!aarfs_pause(ctx, zarnik_threads_timing_in_force.aarfs_period_ms))
			break;
	}
	return nullptr;
}

// ---- The drop-counter poller ----

void drop_cnt_poll_device(zarnik_device *dev)
{
	// The queue reference is taken before the lock and released after it, so that it covers the
	// whole use of `eth_vqs`.
	if (!zarnik_is_dev_start_and_vq_get(dev, __func__))
		return;
	pthread_mutex_lock(&dev->drop_cnt_lock);
	// The loop steps by two: with 4 queues it polls 0 and 2 and leaves 1 and 3 out. Entries
	// without a queue object are skipped.
	if (dev->drop_cnt_enabled && dev->eth_vqs)
		for (uint16_t i = 0; i < dev->num_eth_queues; i += 2)
			if (dev->eth_vqs[i].q)
				zarnik_prov_vq_drop_cnt_poll(dev->eth_vqs[i].q);
	pthread_mutex_unlock(&dev->drop_cnt_lock);
	zarnik_refcount_dec(&dev->vq_ref, __func__);
}

// Holds the PF's reference until its VFs have been polled too, as the VFs are reached through the
// PF record. Each VF is borrowed only for its own poll.
void drop_cnt_poll_all(zarnik_context *ctx)
{
	const int max_pfs = ctx->emu_mgr.sctx ? ctx->emu_mgr.sctx->virtio_net_pfs.max_pfs : 0;
	for (int i = 0; i < max_pfs && ctx->dev_list; i++) {
		zarnik_device *pf = &ctx->dev_list[i];
		if (!zarnik_is_dev_open_and_dev_get(pf, __func__))
			continue;
		drop_cnt_poll_device(pf);
		if (pf->sriov.vf_dev) {
			const uint16_t vfs = loaded_vfs(pf);
			for (uint16_t v = 0; v < vfs; v++) {
				zarnik_device *vf = zarnik_vf_get(pf, v, __func__);
				if (!vf)
					continue;
				drop_cnt_poll_device(vf);
				_zarnik_vf_put(vf, __func__);
			}
		}
		zarnik_refcount_dec(&pf->dev_ref, __func__);
	}
}

// Waits on the poller's condition until `sec` seconds from now (real-time
// clock); with its lock held. True when `stop` ended the wait.
bool drop_cnt_wait(zarnik_drop_cnt_poller_ctx *p, uint32_t sec)
{
	// The deadline is absolute and computed once, so early or spurious wake-ups do not lengthen
	// the wait. It is taken from the real-time clock because the condition is created with default
	// attributes, which measure against that clock.
	struct timespec deadline;
	clock_gettime(CLOCK_REALTIME, &deadline);
	deadline.tv_sec += time_t(sec);
	while (!p->stop)
		if (pthread_cond_timedwait(&p->cond, &p->lock, &deadline) == ETIMEDOUT)
			break;
	return p->stop;
}

// Each round copies the settings under the lock, polls without it, and then waits. Polling
// unlocked keeps a change of settings, or a stop, from having to wait for a walk over all devices.
void *drop_cnt_thread(void *arg)
{
	auto *ctx = static_cast<zarnik_context *>(arg);
	zarnik_drop_cnt_poller_ctx *p = &ctx->drop_cnt_poller_ctx;
	for (;;) {
		pthread_mutex_lock(&p->lock);
		const bool enabled = p->enabled;
		const uint32_t freq = p->poll_freq_sec;
		pthread_mutex_unlock(&p->lock);
		if (enabled)
			drop_cnt_poll_all(ctx);
		// Held from here into the wait, which gives it up only while sleeping. A stop set during
		// the poll is therefore found by the test in drop_cnt_wait before it sleeps.
		pthread_mutex_lock(&p->lock);
		if (enabled)
			p->last_poll_time_ms = util_get_ms_tick_count();
		// The wait uses the values copied at the start of the round, so a new frequency counts
		// from the next one. While polling is off, the idle period sets how often the thread looks
		// whether it was turned on.
		const bool stop = drop_cnt_wait(p, enabled ? freq : zarnik_threads_timing_in_force.drop_cnt_idle_sec);
		pthread_mutex_unlock(&p->lock);
		if (stop)
			break;
	}
	return nullptr;
}

// The defaults are written first, the recorded mode may then replace them, and only then does the
// thread start, so its first round already works with the final settings.
int drop_cnt_poller_init(zarnik_context *ctx)
{
	zarnik_drop_cnt_poller_ctx *p = &ctx->drop_cnt_poller_ctx;
	pthread_mutex_init(&p->lock, nullptr);
	pthread_cond_init(&p->cond, nullptr);
	p->enabled = false;
	p->thread_created = false;
	p->stop = false;
	p->poll_freq_sec = 5;
	p->last_poll_time_ms = 0;
	/* The drop-counter mode as recorded in "global_config" (its failure
	 * leaves the defaults). */
	(void)zarnik_rec_hooks_get()->dc_mode_recover(ctx);
	// pthread_create returns a positive error number and does not set errno; it is negated to fit
	// the negative codes used here.
	int err = pthread_create(&p->tid, nullptr, drop_cnt_thread, ctx);
	if (err) {
		ZARNIK_LOG_ERR("Failed to create drop counter poller thread, err(%d)", -err);
		// A failed init undoes itself, so the caller must not call drop_cnt_poller_destroy after
		// it.
		pthread_cond_destroy(&p->cond);
		pthread_mutex_destroy(&p->lock);
		return -err;
	}
	p->thread_created = true;
	return 0;
}

void drop_cnt_poller_destroy(zarnik_context *ctx)
{
	zarnik_drop_cnt_poller_ctx *p = &ctx->drop_cnt_poller_ctx;
	if (p->thread_created) {
		// The flag is set under the lock the poller holds between testing it and going to sleep.
		// Set without it, the signal could fall into that gap and the join would last until the
		// poll period ran out.
		pthread_mutex_lock(&p->lock);
		p->stop = true;
		pthread_cond_signal(&p->cond);
		pthread_mutex_unlock(&p->lock);
		pthread_join(p->tid, nullptr);
		p->thread_created = false;
	}
	// Only after the join, since the thread uses both objects up to its last round.
	pthread_cond_destroy(&p->cond);
	pthread_mutex_destroy(&p->lock);
}

int aarfs_init(zarnik_context *ctx)
{
	ctx->aarfs_ctx.stop = false;
	int err = pthread_create(&ctx->aarfs_ctx.tid, nullptr, aarfs_thread, ctx);
	if (err) {
		ZARNIK_LOG_ERR("Failed to aarfs add thread, err(%d)", -err);
		return -err;
	}
	return 0;
}

// Nothing wakes this thread early: the join lasts until the current round or pause is over, so a
// longer period also makes shutdown slower.
void aarfs_destroy(zarnik_context *ctx)
{
	set_stop(ctx->aarfs_ctx.stop, true);
	pthread_join(ctx->aarfs_ctx.tid, nullptr);
}

// ---- Link events ----

// Changes the device's link when its status differs from `up`.
void link_change(zarnik_device *dev, bool up, uint16_t pf_id, int vf_idx)
{
	// Read within the guard's scope and used after it, so the image is not held during the modify
	// call. A device without attributes counts as down: a "down" event then changes nothing, an
	// "up" event is passed on.
	bool is_up;
	{
		/* The device's progress may refresh the image meanwhile. */
		zarnik::core::image_guard image(dev);
		const plix_virtio_net_device_attr *attr = dev->plix.dev_attr;
		is_up = attr && (attr->status & net_s_link_up);
	}
	if (is_up == up)
		return;
	if (vf_idx < 0)
		ZARNIK_LOG_INFO("PF(%u): link %s", pf_id, up ? "up" : "down");
	else
		ZARNIK_LOG_INFO("PF(%u) VF (%u): link %s", pf_id, unsigned(vf_idx), up ? "up" : "down");
	// Zeroed, with only the link set, and the mask names the link alone, so that the other fields
	// are not taken as requested values.
	zarnik_device_modify_fields fields = {};
	fields.link_up = up;
	zarnik_device_modify(dev, &fields, ZARNIK_MODIFY_LINK);
}

// A device without an SF context matches no id.
bool has_vhca(const zarnik_device *dev, uint16_t vhca_id)
{
	return dev->sf_ctx && dev->sf_ctx->vhca_id == vhca_id;
}


} // namespace

// The fields are set before the thread starts, because it reads them at once. On failure the epoll
// set is closed and `epfd` is -1 again, the value zarnik_device_events_quiesce takes as "no thread
// to wait for".
int zarnik_device_events_init(struct zarnik_events_ctx *ev_ctx)
{
	ev_ctx->epfd = -1;
	ev_ctx->stop = false;
	ev_ctx->ended = false;
	ev_ctx->loops = 0;
	int err = zarnik_epoll_init(&ev_ctx->epfd);
	if (err) {
		ZARNIK_LOG_ERR("Failed to init events epoll, err(%d)", err);
		ev_ctx->epfd = -1;
		return err;
	}
	err = pthread_create(&ev_ctx->tid, nullptr, events_thread, ev_ctx);
	if (err) {
		ZARNIK_LOG_ERR("Failed to create events thread, err(%d)", -err);
		zarnik_epoll_close(ev_ctx->epfd);
		ev_ctx->epfd = -1;
		return -err;
	}
	return 0;
}

// The join comes before the close: the thread waits on this descriptor until it has seen the flag.
// The join takes at most about one wait and one pause beyond the callbacks then running.
void zarnik_device_events_destroy(struct zarnik_events_ctx *ev_ctx)
{
	set_stop(ev_ctx->stop, true);
	pthread_join(ev_ctx->tid, nullptr);
	zarnik_epoll_close(ev_ctx->epfd);
	ev_ctx->epfd = -1;
}

// For a caller that has removed a descriptor and is about to free what its callback uses. If the
// counter reads 7 on entry, the wait then under way ends at 8 and the first wait begun afterwards
// ends at 9, where this returns.
void zarnik_device_events_quiesce(struct zarnik_events_ctx *ev_ctx)
{
	// On the events thread itself the counter cannot advance until this call returns, so waiting
	// would never end.
	if (ev_ctx->epfd < 0 || pthread_equal(pthread_self(), ev_ctx->tid))
		return;
	/* The wait under way may have taken the removed descriptor's event: the
	 * one after it cannot. */
	const uint32_t from = __atomic_load_n(&ev_ctx->loops, __ATOMIC_ACQUIRE);
	while (__atomic_load_n(&ev_ctx->loops, __ATOMIC_ACQUIRE) - from < 2 &&
	       !__atomic_load_n(&ev_ctx->ended, __ATOMIC_ACQUIRE))
		usleep(zarnik_threads_timing_in_force.event_pause_us);
}

// The semaphore exists before the thread that sleeps on it and starts at 0, so the first walk
// happens only after a post. sem_init reports through errno, pthread_create through its return
// value, hence the two ways of forming the error.
int zarnik_device_vf_wq_init(struct zarnik_context *ctx)
{
	ctx->vf_wq_ctx.stop = false;
	if (sem_init(&ctx->vf_wq_ctx.sem, 0, 0) != 0) {
		int err = -errno;
		ZARNIK_LOG_ERR("Failed to create VF workqueue thread, err(%d)", err);
		return err;
	}
	int err = pthread_create(&ctx->vf_wq_ctx.tid, nullptr, vf_thread, ctx);
	if (err) {
		ZARNIK_LOG_ERR("Failed to create VF workqueue thread, err(%d)", -err);
		sem_destroy(&ctx->vf_wq_ctx.sem);
		return -err;
	}
	return 0;
}

void zarnik_device_vf_wq_destroy(struct zarnik_context *ctx)
{
	// Flag first, then the post: in the other order the thread could wake, find no stop, and go
	// back to sleep with nobody left to wake it. The semaphore is destroyed only once the thread
	// is gone.
	set_stop(ctx->vf_wq_ctx.stop, true);
	sem_post(&ctx->vf_wq_ctx.sem);
	pthread_join(ctx->vf_wq_ctx.tid, nullptr);
	sem_destroy(&ctx->vf_wq_ctx.sem);
}

int zarnik_device_threads_init(struct zarnik_context *ctx)
{
	// Declared ahead of every goto, since C++ forbids jumping forward past an initialized variable
	// into its scope.
	int err = vnet_sf_pl_allocator_init(ctx->port_ctx, ZARNIK_MAX_PORTS);
	if (err) {
		ZARNIK_LOG_ERR("Failed to init SF allocator, err(%d)", err);
		return err;
	}
	err = zarnik_device_events_init(&ctx->dev_ev_ctx);
	if (err) {
		ZARNIK_LOG_ERR("Failed to init device events, err(%d)", err);
		goto pipeline;
	}
	err = zarnik_device_events_init(&ctx->ctrl_vq_ev_ctx);
	if (err) {
		ZARNIK_LOG_ERR("Failed to init ctrl VQ events, err(%d)", err);
		goto dev_events;
	}
	err = zarnik_device_events_init(&ctx->admin_vq_ev_ctx);
	if (err) {
		ZARNIK_LOG_ERR("Failed to init admin VQ events, err(%d)", err);
		goto ctrl_events;
	}
	err = zarnik_device_vf_wq_init(ctx);
	if (err) {
		ZARNIK_LOG_ERR("Failed to init VF wq, err(%d)", err);
		goto admin_events;
	}
	ctx->eth_vq_wq = wq_workqueue_alloc(ctx->eth_vq_workers);
	if (!ctx->eth_vq_wq) {
		err = -ZARNIK_ERR_WQ_WORKQUEUE_ALLOC;
		ZARNIK_LOG_ERR("Failed to alloc ETH VQ workqueue with %d workers, err(%d)", ctx->eth_vq_workers, err);
		goto vf_wq;
	}
	ctx->dev_event_wq = wq_workqueue_alloc(ctx->total_system_cpus);
	if (!ctx->dev_event_wq) {
		err = -ZARNIK_ERR_WQ_WORKQUEUE_ALLOC;
		ZARNIK_LOG_ERR("Failed to alloc device event workqueue, err(%d)", err);
		goto eth_wq;
	}
	err = aarfs_init(ctx);
	if (err) {
		ZARNIK_LOG_ERR("Failed to init aarfs, err(%d)", err);
		goto dev_wq;
	}
	err = drop_cnt_poller_init(ctx);
	if (err) {
		ZARNIK_LOG_ERR("Failed to init drop counter poller, err(%d)", err);
		goto aarfs;
	}
	return 0;

// The labels fall through, undoing the steps in reverse order. Each failure enters at the last
// step that succeeded: if the ETH VQ work queue cannot be allocated, control enters at `vf_wq` and
// ends the VF thread, the three event threads and the SF allocator. A new step needs its label
// here and its line in zarnik_device_threads_destroy.
aarfs:
	aarfs_destroy(ctx);
dev_wq:
	wq_workqueue_destroy(ctx->dev_event_wq);
	ctx->dev_event_wq = nullptr;
eth_wq:
	wq_workqueue_destroy(ctx->eth_vq_wq);
	ctx->eth_vq_wq = nullptr;
vf_wq:
	zarnik_device_vf_wq_destroy(ctx);
admin_events:
	zarnik_device_events_destroy(&ctx->admin_vq_ev_ctx);
ctrl_events:
	zarnik_device_events_destroy(&ctx->ctrl_vq_ev_ctx);
dev_events:
	zarnik_device_events_destroy(&ctx->dev_ev_ctx);
pipeline:
	vnet_sf_pl_allocator_destroy(ctx->port_ctx, ZARNIK_MAX_PORTS);
	return err;
}

// Mirrors the init in reverse. It joins threads without asking whether they were started, so it
// may be called only after zarnik_device_threads_init returned 0; a failed init has already
// cleaned up after itself.
void zarnik_device_threads_destroy(struct zarnik_context *ctx)
{
	drop_cnt_poller_destroy(ctx);
	aarfs_destroy(ctx);
	wq_workqueue_destroy(ctx->dev_event_wq);
	ctx->dev_event_wq = nullptr;
	wq_workqueue_destroy(ctx->eth_vq_wq);
	ctx->eth_vq_wq = nullptr;
	zarnik_device_vf_wq_destroy(ctx);
	zarnik_device_events_destroy(&ctx->admin_vq_ev_ctx);
	zarnik_device_events_destroy(&ctx->ctrl_vq_ev_ctx);
	zarnik_device_events_destroy(&ctx->dev_ev_ctx);
	vnet_sf_pl_allocator_destroy(ctx->port_ctx, ZARNIK_MAX_PORTS);
}

// Reduces the status bits to the most telling one; as a driver adds bits on its way up, the tests
// run from the last stage to the first. Status 3 gives DRIVER, 11 gives FEATURES_OK, 15 gives
// DRIVER_OK, and 143 gives FAILED because that bit is tested before the others.
uint32_t zarnik_driver_state_get(const struct plix_virtio_device_attr *regs)
{
	if (!regs)
		return VNET_DRIVER_STATE_UNKNOWN;
	const uint8_t s = regs->status;
	if (s & status_failed)
		return VNET_DRIVER_STATE_FAILED;
	// A pending reset outranks the stage bits, which may still be set while it is under way, but
	// not the failed bit.
	if (s == 0 || regs->reset)
		return VNET_DRIVER_STATE_RESET;
	if (s & status_needs_reset)
		return VNET_DRIVER_STATE_DEVICE_NEEDS_RESET;
	if (s & status_driver_ok)
		return VNET_DRIVER_STATE_DRIVER_OK;
	if (s & status_features_ok)
		return VNET_DRIVER_STATE_FEATURES_OK;
	if (s & status_driver)
		return VNET_DRIVER_STATE_DRIVER;
	if (s & status_acknowledge)
		return VNET_DRIVER_STATE_ACKNOWLEDGE;
	// Reached when only bits not tested above are set, such as a status of 16.
	return VNET_DRIVER_STATE_UNKNOWN;
}

namespace {

void bar_change_log(zarnik_device *dev, const char *what, uint32_t pass, int events, bool with_events)
{
	// Called before the handler knows whether there is a controller, so each pointer may be null
	// and its values are then logged as 0. The "events" figure is the progress call's result in
	// hex: -19 appears as 0xffffffed.
	const plix_virtio_net_ctrl *ctrl = dev->plix.ctrl;
	const plix_virtio_device_attr *regs = current_regs(dev);
	const uint16_t status = regs ? regs->status : 0;
	const unsigned long queues = ctrl ? ctrl->common.enabled_queues : 0;
	const int enabled = regs ? regs->enabled : 0;
	const int reset = regs ? regs->reset : 0;
	const unsigned bdf = dev->plix.pci ? dev->plix.pci->pci_bdf : 0;
	const unsigned vhca = ctrl && ctrl->common.sdev ? plix_get_vhca_id(ctrl->common.sdev) : 0;
	if (with_events)
		ZARNIK_DEV_LOG_DBG(dev,
				   "%s bar change: status %s, queues %lu, enabled %d, reset %d, bdf 0x%x, gvmi: 0x%x, "
				   "retry 0x%x, total events 0x%x",
				   what, zarnik_dev_status_str_get(status), queues, enabled, reset, bdf, vhca, pass,
				   unsigned(events));
	else
		ZARNIK_DEV_LOG_DBG(dev,
				   "%s bar change: status %s, queues %lu, enabled %d, reset %d, bdf 0x%x, gvmi: 0x%x, "
				   "retry 0x%x",
				   what, zarnik_dev_status_str_get(status), queues, enabled, reset, bdf, vhca, pass);
}

// The derived driver state, stored when it changed and published for a VF.
void driver_state_update(zarnik_device *dev)
{
	// Runs under lm_lock, so the registers hold still and the comparison with the last state
	// cannot race with another update. Repeated events with the same state publish nothing.
	const uint32_t state = zarnik_driver_state_get(current_regs(dev));
	if (state == dev->last_driver_state)
		return;
	/* Read without lm_lock by whoever reports the device. */
	__atomic_store_n(&dev->last_driver_state, state, __ATOMIC_RELEASE);
	if (dev->type != VNET_DEV_TYPE_VF)
		return;
	vnet_event ev;
	zarnik_event_fill_common(&ev, dev);
	ev.type = VNET_EVENT_VF_DRIVER_STATE_CHANGED;
	ev.driver_state = state;
	vnet_event_publish(&ev);
}

// A hot-plugged PF its host powered off: the unplug waiting for it goes on.
void poweroff_check(zarnik_device *dev)
{
	if (dev->type != VNET_DEV_TYPE_HOTPLUG_PF || !dev->ctx || !dev->ctx->emu_mgr.sctx ||
	    !dev->ctx->emu_mgr.sctx->hotplug.pci_hotplug_state_change)
		return;
	const plix_virtio_device_attr *regs = current_regs(dev);
	if (!regs || regs->pci_hotplug_state != pci_power_off)
		return;
	// Flag and signal go under the lock, so a waiter that tests the flag under the same lock
	// cannot miss the change between its test and its sleep.
	pthread_mutex_lock(&dev->hotplug_ctx.lock);
	dev->hotplug_ctx.poweroff = true;
	pthread_cond_signal(&dev->hotplug_ctx.cond);
	pthread_mutex_unlock(&dev->hotplug_ctx.lock);
}

} // namespace

void zarnik_device_event_cb_handler(struct wq_work *work)
{
	// The cast holds only while `work` is the first member of zarnik_dev_event_cb_work.
	auto *w = reinterpret_cast<zarnik_dev_event_cb_work *>(work);
	zarnik_device *dev = w->dev;
	const uint32_t max_passes = max_progress_passes;
	for (uint32_t pass = 0;; pass++) {
		// Taken anew for each pass rather than held over all of them, which lets others waiting
		// for the lock, such as the VF thread reading the VF count, in between passes.
		pthread_mutex_lock(&dev->lm_lock);
		bar_change_log(dev, "Enter", pass, 0, false);
		int err = dev->plix.ctrl ? plix_virtio_net_ctrl_progress(dev->plix.ctrl) : -ENODEV;
		bar_change_log(dev, "Exit", pass, err, true);
		if (err) {
			// Both error cases end the work without the power-off check. A missing controller, or
			// a progress call that returns -ENODEV, is not logged as an error.
			pthread_mutex_unlock(&dev->lm_lock);
			if (err != -ENODEV)
				ZARNIK_DEV_LOG_ERR(dev, "Ctrl progress failed, err(%d)", err);
			goto out;
		}
		zarnik_vq_reset_enable_check(dev);
		driver_state_update(dev);
		/* Read with the registers the progress just left. */
		const bool again = zarnik_device_critical_bar_change_detected(dev);
		pthread_mutex_unlock(&dev->lm_lock);
		if (!again)
			break;
		/* A change that never settles must not hold the worker: the next
		 * event of the device goes on with it. */
		if (pass + 1 >= max_passes) {
			// Reached at `pass` 63, after 64 passes. The power-off check below still runs.
			ZARNIK_DEV_LOG_WARN(dev, "Register changes still pending after %u passes", max_passes);
			break;
		}
	}
	poweroff_check(dev);
out:
	// The name is spelled out because holders are recorded by name and zarnik_device_event_cb took
	// this reference under its own. With __func__ the release would name a holder that never took
	// one.
	zarnik_refcount_dec(&dev->dev_ref, "zarnik_device_event_cb");
	free(w);
}

// Runs on an events thread and only hands over: it takes a device reference, fetches the events
// and queues a work item that runs the controller progress. The reference passes to the work item
// if queuing succeeds; each other way out releases it here.
void zarnik_device_event_cb(void *arg)
{
	auto *dev = static_cast<zarnik_device *>(arg);
	if (!zarnik_is_dev_open_and_dev_get(dev, __func__))
		return;
	if (dev->type == VNET_DEV_TYPE_VF && dev->sriov.parent_dev) {
		zarnik_device *pf = dev->sriov.parent_dev;
		// An unload sets this mark when it claims the VFs, before it waits for borrowers and tears
		// them down. Dropping the event here keeps new work from being queued on a VF about to go.
		pthread_mutex_lock(&pf->sriov.lock);
		const bool disabling = pf->sriov.status & ZARNIK_SRIOV_DISABLING;
		pthread_mutex_unlock(&pf->sriov.lock);
		if (disabling) {
			zarnik_refcount_dec(&dev->dev_ref, __func__);
			return;
		}
	}
	plix_event events[max_events];
	// Only the number of events matters: their contents are not looked at, since the progress call
	// works from the device's registers.
	const int n = dev->plix.dev ? plix_device_get_events(dev->plix.dev, max_events, events) : -ENODEV;
	if (n < 0) {
		ZARNIK_DEV_LOG_ERR(dev, "Failed to get device event, err(%d)", n);
	} else if (n == 0) {
		// The exchange returns the earlier value, so of several threads arriving together just one
		// logs. The flag is shared by all devices, and an event on one of them arms the warning
		// again.
		if (!__atomic_exchange_n(&no_event_warned, true, __ATOMIC_ACQ_REL))
			ZARNIK_DEV_LOG_WARN(dev, "No event, check if emu mgr is alive");
	} else {
		__atomic_store_n(&no_event_warned, false, __ATOMIC_RELEASE);
		auto *w = static_cast<zarnik_dev_event_cb_work *>(calloc(1, sizeof(zarnik_dev_event_cb_work)));
		if (!w) {
			ZARNIK_DEV_LOG_ERR(dev, "Failed to allocate memory for work");
		} else {
			wq_workqueue *wq = dev->ctx->dev_event_wq;
			wq_work_init(&w->work, zarnik_device_event_cb_handler);
			w->dev = dev;
			// A device's work goes to the same worker each time while the number of workers
			// stands: id 10 with 8 workers gives worker 2. Its progress work thus does not occupy
			// several workers waiting for one lm_lock.
			const uint16_t worker = wq && wq->num_workers ? uint16_t(dev->id % wq->num_workers) : 0;
			/* From here the reference belongs to the work item. */
			if (wq_queue_work_on(wq, &w->work, worker) == 0)
				return;
			// Queuing failed, so the item and the reference are still owned here; the reference is
			// released below.
			free(w);
		}
	}
	zarnik_refcount_dec(&dev->dev_ref, __func__);
}

// Looks for the device whose SF has this id, PFs first and then the VFs of each. A match on a PF
// ends the search; a match on a VF ends only that PF's VFs, and the walk goes on with the next PF.
void zarnik_devices_update_link(struct zarnik_context *ctx, uint16_t vhca_id, bool up)
{
	const int max_pfs = ctx->emu_mgr.sctx ? ctx->emu_mgr.sctx->virtio_net_pfs.max_pfs : 0;
	for (int i = 0; i < max_pfs && ctx->dev_list; i++) {
		zarnik_device *pf = &ctx->dev_list[i];
		if (!pf->plix.dev)
			continue;
		if (has_vhca(pf, vhca_id)) {
			link_change(pf, up, pf->id, -1);
			return;
		}
		const uint16_t vfs = loaded_vfs(pf);
		for (uint16_t v = 0; v < vfs; v++) {
			zarnik_device *vf = zarnik_vf_get(pf, v, __func__);
			if (!vf) {
				ZARNIK_LOG_ERR("Failed to get VF(%d)", v);
				continue;
			}
			// Kept in a variable because the VF may not be touched once it has been put back, and
			// the result is still needed after that.
			const bool match = has_vhca(vf, vhca_id);
			if (match)
				link_change(vf, up, pf->id, v);
			_zarnik_vf_put(vf, __func__);
			if (match)
				break;
		}
	}
}

void zarnik_dev_interrupt_handler(void *arg)
{
	auto *reg = static_cast<port_reg *>(arg);
	if (!reg || !reg->port || !reg->port->ib_ctx) {
		ZARNIK_LOG_ERR("Invalid ISR context");
		return;
	}
	ibv_context *ib_ctx = reg->port->ib_ctx;
	/* Bounded: a descriptor that never runs dry must not hold the thread. */
	for (uint32_t n = 0; n < max_port_events; n++) {
		ibv_async_event ev;
		if (ibv_get_async_event(ib_ctx, &ev) != 0)
			return;
		const ibv_event_type type = ev.event_type;
		const int port_num = ev.element.port_num;
		// Acknowledged before the type is looked at, so that skipped events are acknowledged too:
		// libibverbs makes closing the device wait for events that were fetched but not
		// acknowledged. What is needed later has been copied out by then.
		ibv_ack_async_event(&ev);
		if (type != IBV_EVENT_PORT_ACTIVE && type != IBV_EVENT_PORT_ERR)
			continue;
		// The id in `info` counts only if the query set its flag; without it there is no telling
		// which device the port belongs to, and the callback ends.
		qor5dv_port info = {};
		if (port_num < 0 || qor5dv_query_port(ib_ctx, uint32_t(port_num), &info) != 0 ||
		    !(info.flags & QOR5DV_QUERY_PORT_VPORT_VHCA_ID))
			return;
		zarnik_devices_update_link(reg->ctx, info.vport_vhca_id, type == IBV_EVENT_PORT_ACTIVE);
	}
}
