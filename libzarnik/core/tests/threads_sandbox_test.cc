// The controller's threads on a qorsimd of each test's own: the host
// driver's register writes reach the controller progress of the device
// through the device-event thread and its worker; port events change links.
#include <gtest/gtest.h>

#include <infiniband/verbs.h>
#include <qor5/qor5dv.h>

#include <poll.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <map>
#include <mutex>
#include <thread>
#include <vector>

#include <plix/plix_device.h>
#include <plix/plix_virtio_ctrl.h>
#include <qorsim_host/qorsim_host.h>
#include <vnet_event/vnet_event.h>
#include <vnet_io_engine/zarnik_prov.h>
#include <vnet_sf_mgmt/vnet_port_ctx.h>
#include <vnet_sf_mgmt/vnet_sf_context.h>
#include <zarnik/zarnik_device.h>
#include <zarnik/zarnik_utils.h>

#include "core_sandbox.h"
#include "zarnik_core/zarnik_core.h"
#include "zarnik_core/zarnik_ctx.h"
#include "zarnik_core_internal.h"
#include "zarnik_test/emu_card.h"
#include "zarnik_test/stub.h"
#include "zarnik_test/syslog_capture.h"

using namespace std::chrono_literals;

namespace {

using core_test::eventually;

constexpr uint16_t pf_vhca[] = {16, 17};

// What the doubles in front of the progress, the publisher and the device
// modify saw.
struct Seen {
	std::mutex mu;
	// Per controller: the threads its progress ran on, passes, overlaps.
	std::map<plix_virtio_net_ctrl *, std::vector<std::thread::id>> threads;
	std::map<plix_virtio_net_ctrl *, int> running;
	int overlaps = 0;
	// A controller whose function is shown to stay disabled after progress.
	plix_virtio_net_ctrl *stays_disabled = nullptr;
	std::vector<uint32_t> published; // driver states of VF driver-state events
	struct Modify {
		zarnik_device *dev;
		bool link_up;
		uint64_t mask;
	};
	std::vector<Modify> modifies;
} seen;

} // namespace

extern "C" int __real_plix_virtio_net_ctrl_progress(plix_virtio_net_ctrl *ctrl);
extern "C" int __wrap_plix_virtio_net_ctrl_progress(plix_virtio_net_ctrl *ctrl)
{
	{
		std::lock_guard<std::mutex> lk(seen.mu);
		seen.threads[ctrl].push_back(std::this_thread::get_id());
		if (seen.running[ctrl]++)
			seen.overlaps++;
	}
	int err = __real_plix_virtio_net_ctrl_progress(ctrl);
	std::lock_guard<std::mutex> lk(seen.mu);
	seen.running[ctrl]--;
	if (ctrl == seen.stays_disabled) {
		/* The function reads as disabled, before and now, and nothing else
		 * changed: nothing calls for another pass. */
		ctrl->common.bar_curr->enabled = false;
		ctrl->common.bar_prev->enabled = false;
		ctrl->common.bar_prev->status = ctrl->common.bar_curr->status;
	}
	return err;
}

extern "C" int __real_vnet_event_publish(const vnet_event *ev);
extern "C" int __wrap_vnet_event_publish(const vnet_event *ev)
{
	std::lock_guard<std::mutex> lk(seen.mu);
	if (ev->type == VNET_EVENT_VF_DRIVER_STATE_CHANGED)
		seen.published.push_back(ev->driver_state);
	return 0;
}

extern "C" int __wrap_zarnik_device_modify(zarnik_device *dev, zarnik_device_modify_fields *fields, uint64_t mask)
{
	std::lock_guard<std::mutex> lk(seen.mu);
	seen.modifies.push_back({dev, fields->link_up, mask});
	/* The link status changes as the device's modify changes it. */
	if ((mask & ZARNIK_MODIFY_LINK) && dev->plix.dev_attr)
		dev->plix.dev_attr->status = fields->link_up ? 1 : 0;
	return 0;
}

namespace {

// The provider's accelerated-RFS queues as a script: off, the dispatchers
// answer as without a provider.
struct Aarfs {
	std::atomic<bool> on{false};
	std::atomic<int> fetches{0}, flow_adds{0};
	std::mutex mu;
	std::vector<zarnik_aarfs_attr> adds; // handed out from the front
} aarfs;

} // namespace

extern "C" int __real_zarnik_prov_aarfs_add_num_q_get(void *handler, int *num);
extern "C" int __wrap_zarnik_prov_aarfs_add_num_q_get(void *handler, int *num)
{
	if (!aarfs.on)
		return __real_zarnik_prov_aarfs_add_num_q_get(handler, num);
	*num = 1;
	return 0;
}

extern "C" int __real_zarnik_prov_aarfs_add_fetch(void *handler, int queue_id, zarnik_aarfs_attr *attr);
extern "C" int __wrap_zarnik_prov_aarfs_add_fetch(void *handler, int queue_id, zarnik_aarfs_attr *attr)
{
	aarfs.fetches++;
	if (!aarfs.on)
		return __real_zarnik_prov_aarfs_add_fetch(handler, queue_id, attr);
	std::lock_guard<std::mutex> lk(aarfs.mu);
	*attr = {};
	attr->q_state = 1; /* empty */
	if (!aarfs.adds.empty()) {
		*attr = aarfs.adds.front();
		aarfs.adds.erase(aarfs.adds.begin());
	}
	return 0;
}

extern "C" int __real_zarnik_prov_aarfs_del_fetch(void *handler, zarnik_aarfs_attr *attr);
extern "C" int __wrap_zarnik_prov_aarfs_del_fetch(void *handler, zarnik_aarfs_attr *attr)
{
	if (!aarfs.on)
		return __real_zarnik_prov_aarfs_del_fetch(handler, attr);
	*attr = {};
	attr->q_state = 1;
	return 0;
}

extern "C" int __wrap_vnet_flow_ctrl_aarfs_flow_add(vnet_flow_ctrl_ctx *, const uint8_t *, uint16_t, uint16_t, uint16_t)
{
	aarfs.flow_adds++;
	return -EINVAL;
}

ZARNIK_DEFINE_WRAP(wq_workqueue_alloc, wq_workqueue *, (uint32_t num_workers), (num_workers))

namespace {

struct StateCase {
	const char *name;
	uint8_t status;
	bool reset;
	uint32_t want;
};

std::ostream &operator<<(std::ostream &os, const StateCase &c)
{
	return os << c.name;
}

class DriverState : public testing::TestWithParam<StateCase> {};

TEST_P(DriverState, FromRegisters)
{
	plix_virtio_device_attr regs = {};
	regs.status = GetParam().status;
	regs.reset = GetParam().reset;
	EXPECT_EQ(zarnik_driver_state_get(&regs), GetParam().want);
}

INSTANTIATE_TEST_SUITE_P(
	Status, DriverState,
	testing::Values(StateCase{"FailedWithDriverOk", 128 | 7, false, VNET_DRIVER_STATE_FAILED},
			StateCase{"FailedWithReset", 128, true, VNET_DRIVER_STATE_FAILED},
			StateCase{"Zero", 0, false, VNET_DRIVER_STATE_RESET},
			StateCase{"ResetAtDriverOk", 15, true, VNET_DRIVER_STATE_RESET},
			StateCase{"NeedsResetAtDriverOk", 64 | 15, false, VNET_DRIVER_STATE_DEVICE_NEEDS_RESET},
			StateCase{"DriverOk", 15, false, VNET_DRIVER_STATE_DRIVER_OK},
			StateCase{"FeaturesOk", 11, false, VNET_DRIVER_STATE_FEATURES_OK},
			StateCase{"Driver", 3, false, VNET_DRIVER_STATE_DRIVER},
			StateCase{"Acknowledge", 1, false, VNET_DRIVER_STATE_ACKNOWLEDGE},
			StateCase{"OtherBitsOnly", 32, false, VNET_DRIVER_STATE_UNKNOWN}),
	[](const testing::TestParamInfo<StateCase> &i) { return std::string(i.param.name); });

TEST(DriverState, NoRegistersUnknown)
{
	EXPECT_EQ(zarnik_driver_state_get(nullptr), uint32_t(VNET_DRIVER_STATE_UNKNOWN));
}

// A context with the controller's threads on the card's emulation manager,
// and PF records opened on the card's static PFs by hand (a device's
// controller, its event descriptor on the device-event thread).
class Threads : public zarnik_test::EmuCardTest {
protected:
	void start(uint16_t workers)
	{
		ctx_ = static_cast<zarnik_context *>(calloc(1, sizeof(zarnik_context)));
		ctx_->emu_mgr.sctx = sctx_;
		ctx_->dev_list = static_cast<zarnik_device *>(
			calloc(size_t(sctx_->virtio_net_pfs.max_pfs), sizeof(zarnik_device)));
		ctx_->total_system_cpus = workers;
		ctx_->eth_vq_workers = 1;
		pd_ = ibv_alloc_pd(sctx_->context);
		ASSERT_NE(pd_, nullptr);
		ASSERT_EQ(zarnik_device_threads_init(ctx_), 0);
	}

	void TearDown() override
	{
		if (!ctx_)
			return;
		for (int i = 0; i < sctx_->virtio_net_pfs.max_pfs; i++)
			close_pf(&ctx_->dev_list[i]);
		if (port_.ib_ctx) {
			zarnik_epoll_del(ctx_->dev_ev_ctx.epfd, port_.ib_ctx->async_fd);
			zarnik_device_events_quiesce(&ctx_->dev_ev_ctx);
		}
		zarnik_device_threads_destroy(ctx_);
		if (port_.ib_ctx)
			ibv_close_device(port_.ib_ctx);
		ibv_dealloc_pd(pd_);
		free(ctx_->dev_list);
		free(ctx_);
		std::lock_guard<std::mutex> lk(seen.mu);
		seen.threads.clear();
		seen.running.clear();
		seen.overlaps = 0;
		seen.stays_disabled = nullptr;
		seen.published.clear();
		seen.modifies.clear();
		aarfs.on = false;
		aarfs.fetches = 0;
		aarfs.flow_adds = 0;
		zarnik_threads_timing_in_force = saved_timing_;
	}

	// PF `idx` opened; on the device-event thread unless `watch` is false.
	zarnik_device *open_pf(int idx, bool watch = true)
	{
		zarnik_device *dev = &ctx_->dev_list[idx];
		dev->ctx = ctx_;
		dev->id = uint16_t(idx);
		dev->type = VNET_DEV_TYPE_STATIC_PF;
		for (pthread_mutex_t *m : {&dev->lock, &dev->lm_lock, &dev->sriov.lock, &dev->drop_cnt_lock,
					   &dev->hotplug_ctx.lock, &dev->dev_ref.lock, &dev->vq_ref.lock,
					   &dev->shut_ref.lock})
			pthread_mutex_init(m, nullptr);
		pthread_cond_init(&dev->hotplug_ctx.cond, nullptr);
		plix_virtio_net_ctrl_attr attr = {};
		attr.common.pci_type = PLIX_VIRTIO_NET_PF;
		attr.common.pf_id = idx;
		attr.common.event = true;
		attr.common.cb_ctx = dev;
		attr.common.pd = pd_;
		dev->plix.ctrl = plix_virtio_net_ctrl_open(sctx_, &attr);
		EXPECT_NE(dev->plix.ctrl, nullptr) << "errno " << errno;
		if (!dev->plix.ctrl)
			return nullptr;
		dev->plix.dev = dev->plix.ctrl->common.sdev;
		dev->plix.pci = dev->plix.dev->pci;
		dev->status = ZARNIK_DEV_OPENED;
		dev->epoll = {dev, zarnik_device_event_cb};
		if (watch)
			watch_pf(dev);
		return dev;
	}

	// The device's event descriptor on the device-event thread.
	void watch_pf(zarnik_device *dev)
	{
		EXPECT_EQ(zarnik_epoll_add(ctx_->dev_ev_ctx.epfd, plix_device_get_fd(dev->plix.dev), &dev->epoll), 0);
	}

	void close_pf(zarnik_device *dev)
	{
		if (!dev->plix.ctrl)
			return;
		zarnik_epoll_del(ctx_->dev_ev_ctx.epfd, plix_device_get_fd(dev->plix.dev));
		zarnik_device_events_quiesce(&ctx_->dev_ev_ctx);
		pthread_mutex_lock(&dev->lock);
		dev->status = 0;
		pthread_mutex_unlock(&dev->lock);
		EXPECT_EQ(zarnik_dev_wait_for_completion(dev), 0);
		plix_virtio_net_ctrl_close(dev->plix.ctrl);
		dev->plix = {};
		zarnik_ref_uninit(&dev->dev_ref);
		zarnik_ref_uninit(&dev->vq_ref);
		zarnik_ref_uninit(&dev->shut_ref);
		for (pthread_mutex_t *m : {&dev->lock, &dev->lm_lock, &dev->sriov.lock, &dev->drop_cnt_lock,
					   &dev->hotplug_ctx.lock})
			pthread_mutex_destroy(m);
		pthread_cond_destroy(&dev->hotplug_ctx.cond);
	}

	void write_status(int pf, uint8_t status)
	{
		ASSERT_EQ(qorsim_host_write_reg(host_, pf_vhca[pf], QORSIM_HOST_REG_DEVICE_STATUS, 0, status), 0);
	}

	static uint32_t state(zarnik_device *dev)
	{
		return __atomic_load_n(&dev->last_driver_state, __ATOMIC_ACQUIRE);
	}

	size_t passes(zarnik_device *dev)
	{
		std::lock_guard<std::mutex> lk(seen.mu);
		return seen.threads[dev->plix.ctrl].size();
	}

	const zarnik_threads_timing saved_timing_ = zarnik_threads_timing_in_force;
	zarnik_context *ctx_ = nullptr;
	ibv_pd *pd_ = nullptr;
	// An uplink port registered as the start registers it.
	vnet_port_ctx port_ = {};
	zarnik::core::port_reg port_reg_ = {};
	zarnik_epoll_data port_data_ = {};
};

// The host driver's steps reach the progress through the threads; a PF's
// driver state is kept but never published.
TEST_F(Threads, HostStepsReachTheProgress)
{
	start(2);
	zarnik_device *pf = open_pf(0);
	ASSERT_NE(pf, nullptr);
	for (auto [status, want] : {std::pair<uint8_t, uint32_t>{1, VNET_DRIVER_STATE_ACKNOWLEDGE},
				    {3, VNET_DRIVER_STATE_DRIVER}, {11, VNET_DRIVER_STATE_FEATURES_OK}}) {
		write_status(0, status);
		EXPECT_TRUE(eventually([&] { return state(pf) == want; })) << "status " << int(status);
	}
	std::lock_guard<std::mutex> lk(seen.mu);
	EXPECT_TRUE(seen.published.empty());
}

// A VF's driver state is published when it changes, and only then; while its
// PF disables SR-IOV, its events are dropped.
TEST_F(Threads, VfDriverStatePublishedOnChange)
{
	start(2);
	zarnik_device *vf = open_pf(0, false);
	ASSERT_NE(vf, nullptr);
	zarnik_device parent = {};
	pthread_mutex_init(&parent.sriov.lock, nullptr);
	vf->type = VNET_DEV_TYPE_VF;
	vf->sriov.parent_dev = &parent;
	watch_pf(vf);

	write_status(0, 1);
	ASSERT_TRUE(eventually([&] { return state(vf) == VNET_DRIVER_STATE_ACKNOWLEDGE; }));
	/* The same status again: progress runs, nothing is published. */
	const size_t before = passes(vf);
	write_status(0, 1);
	ASSERT_TRUE(eventually([&] { return passes(vf) > before; }));
	write_status(0, 3);
	ASSERT_TRUE(eventually([&] { return state(vf) == VNET_DRIVER_STATE_DRIVER; }));
	{
		std::lock_guard<std::mutex> lk(seen.mu);
		EXPECT_EQ(seen.published,
			  (std::vector<uint32_t>{VNET_DRIVER_STATE_ACKNOWLEDGE, VNET_DRIVER_STATE_DRIVER}));
	}

	/* The DRIVER step's work may still be repeating its pass (a slow,
	 * sanitized build sees it): count from when the worker has settled. */
	size_t settled = passes(vf);
	for (int i = 0; i < 100; i++) {
		std::this_thread::sleep_for(50ms);
		const size_t now = passes(vf);
		if (now == settled)
			break;
		settled = now;
	}
	pthread_mutex_lock(&parent.sriov.lock);
	parent.sriov.status = ZARNIK_SRIOV_INIT | ZARNIK_SRIOV_DISABLING;
	pthread_mutex_unlock(&parent.sriov.lock);
	const size_t dropped_from = passes(vf);
	write_status(0, 11);
	std::this_thread::sleep_for(100ms);
	EXPECT_EQ(passes(vf), dropped_from);
	EXPECT_EQ(state(vf), uint32_t(VNET_DRIVER_STATE_DRIVER));

	pthread_mutex_lock(&parent.sriov.lock);
	parent.sriov.status = ZARNIK_SRIOV_INIT;
	pthread_mutex_unlock(&parent.sriov.lock);
	write_status(0, 11);
	EXPECT_TRUE(eventually([&] { return state(vf) == VNET_DRIVER_STATE_FEATURES_OK; }));
	close_pf(vf);
	pthread_mutex_destroy(&parent.sriov.lock);
}

// Each device's work runs on one worker (its id modulo the workers), never
// beside itself, in the order of the host's changes; the threads start and
// stop while the events flow.
TEST_F(Threads, OneDeviceOneWorkerInOrder)
{
	start(2);
	zarnik_device *pfs[2] = {open_pf(0), open_pf(1)};
	ASSERT_NE(pfs[0], nullptr);
	ASSERT_NE(pfs[1], nullptr);
	const uint8_t steps[] = {1, 3, 11, 11, 11, 11};
	for (uint8_t s : steps)
		for (int pf = 0; pf < 2; pf++)
			write_status(pf, s);
	for (zarnik_device *d : pfs)
		EXPECT_TRUE(eventually([&] { return state(d) == VNET_DRIVER_STATE_FEATURES_OK; }));
	std::lock_guard<std::mutex> lk(seen.mu);
	EXPECT_EQ(seen.overlaps, 0);
	std::thread::id worker[2];
	for (int pf = 0; pf < 2; pf++) {
		const auto &t = seen.threads[pfs[pf]->plix.ctrl];
		ASSERT_FALSE(t.empty());
		worker[pf] = t.front();
		for (const auto &id : t)
			EXPECT_EQ(id, worker[pf]) << "PF " << pf;
	}
	EXPECT_NE(worker[0], worker[1]);
}

// "No event" is said once, and again only after an event was seen.
TEST_F(Threads, NoEventWarnedOnceUntilAnEvent)
{
	start(1);
	zarnik_device *pf = open_pf(0, false);
	ASSERT_NE(pf, nullptr);
	auto warnings = [] {
		int n = 0;
		for (const auto &r : zarnik_test::syslog_records())
			n += r.text.find("No event, check if emu mgr is alive") != std::string::npos;
		return n;
	};
	/* An event first: whatever an earlier call said is forgotten. */
	auto one_event = [&](uint8_t status, uint32_t want) {
		write_status(0, status);
		pollfd p = {plix_device_get_fd(pf->plix.dev), POLLIN, 0};
		ASSERT_EQ(poll(&p, 1, 10000), 1);
		zarnik_device_event_cb(pf);
		EXPECT_TRUE(eventually([&] { return state(pf) == want; }));
	};
	one_event(1, VNET_DRIVER_STATE_ACKNOWLEDGE);
	zarnik_test::syslog_clear();
	zarnik_device_event_cb(pf);
	zarnik_device_event_cb(pf);
	EXPECT_EQ(warnings(), 1);

	one_event(3, VNET_DRIVER_STATE_DRIVER);
	EXPECT_EQ(warnings(), 1);
	zarnik_device_event_cb(pf);
	EXPECT_EQ(warnings(), 2);
}

// A function that stays disabled is progressed once per event: the device
// beside it on the same worker goes on at once.
TEST_F(Threads, DisabledDeviceDoesNotHoldItsWorker)
{
	start(1);
	zarnik_device *disabled = open_pf(0);
	zarnik_device *other = open_pf(1);
	ASSERT_NE(disabled, nullptr);
	ASSERT_NE(other, nullptr);
	{
		std::lock_guard<std::mutex> lk(seen.mu);
		seen.stays_disabled = disabled->plix.ctrl;
	}
	write_status(0, 1);
	ASSERT_TRUE(eventually([&] { return passes(disabled) >= 1; }));
	const auto t0 = std::chrono::steady_clock::now();
	write_status(1, 1);
	ASSERT_TRUE(eventually([&] { return state(other) == VNET_DRIVER_STATE_ACKNOWLEDGE; }));
	const auto waited = std::chrono::steady_clock::now() - t0;
	EXPECT_EQ(passes(disabled), 1u);
	/* One round trip to the card and one progress, on a shared machine. */
	EXPECT_LT(waited, 1s);
}

// A port event changes the link of the device whose SF has the vport's VHCA
// id; an id no device has changes nothing.
TEST_F(Threads, PortEventChangesTheLinkOfItsDevice)
{
	start(1);
	zarnik_device *pf = open_pf(1, false);
	ASSERT_NE(pf, nullptr);
	vnet_sf_context sf = {};
	sf.vhca_id = 0x345;
	plix_virtio_net_device_attr regs = {};
	pf->sf_ctx = &sf;
	pf->plix.dev_attr = &regs;

	ibv_device *dev = nullptr;
	int n = 0;
	ibv_device **list = ibv_get_device_list(&n);
	for (int i = 0; i < n; i++)
		if (!strcmp(ibv_get_device_name(list[i]), "qor5_0"))
			dev = list[i];
	ASSERT_NE(dev, nullptr);
	qor5dv_context_attr attr = {};
	attr.flags = QOR5DV_CONTEXT_FLAGS_DEVX;
	port_.ib_ctx = qor5dv_open_device(dev, &attr);
	ibv_free_device_list(list);
	ASSERT_NE(port_.ib_ctx, nullptr);
	port_reg_ = {ctx_, &port_};
	port_data_ = {&port_reg_, zarnik_dev_interrupt_handler};
	ASSERT_EQ(zarnik_epoll_add(ctx_->dev_ev_ctx.epfd, port_.ib_ctx->async_fd, &port_data_), 0);

	auto modifies = [] {
		std::lock_guard<std::mutex> lk(seen.mu);
		return seen.modifies.size();
	};
	ASSERT_EQ(qorsim_host_port_event(host_, "qor5_0", 0x999, true, nullptr), 0);
	ASSERT_EQ(qorsim_host_port_event(host_, "qor5_0", 0x345, true, nullptr), 0);
	ASSERT_TRUE(eventually([&] { return modifies() == 1; }));
	{
		std::lock_guard<std::mutex> lk(seen.mu);
		EXPECT_EQ(seen.modifies[0].dev, pf);
		EXPECT_TRUE(seen.modifies[0].link_up);
		EXPECT_EQ(seen.modifies[0].mask, uint64_t(ZARNIK_MODIFY_LINK));
	}
	/* Up while the link reads up: nothing to change; an unknown id: nothing;
	 * then down. */
	ASSERT_EQ(qorsim_host_port_event(host_, "qor5_0", 0x345, true, nullptr), 0);
	ASSERT_EQ(qorsim_host_port_event(host_, "qor5_0", 0x999, false, nullptr), 0);
	ASSERT_EQ(qorsim_host_port_event(host_, "qor5_0", 0x345, false, nullptr), 0);
	ASSERT_TRUE(eventually([&] { return modifies() == 2; }));
	std::lock_guard<std::mutex> lk(seen.mu);
	EXPECT_FALSE(seen.modifies[1].link_up);
	EXPECT_EQ(seen.modifies[1].dev, pf);
	pf->sf_ctx = nullptr;
	pf->plix.dev_attr = nullptr;
}

// A request naming a device beyond the PF array is refused; a rule that
// cannot be added gives the device's reference back.
TEST_F(Threads, AarfsRequestsChecked)
{
	aarfs.on = true;
	start(1);
	zarnik_device *pf = open_pf(0, false);
	ASSERT_NE(pf, nullptr);
	{
		std::lock_guard<std::mutex> lk(aarfs.mu);
		aarfs.adds.push_back({uint16_t(sctx_->virtio_net_pfs.max_pfs), 1, 2, 0, 2});
		aarfs.adds.push_back({0xffff, 1, 2, 0, 2});
		aarfs.adds.push_back({0, 1, 2, 0, 2});
	}
	ASSERT_TRUE(eventually([] { return aarfs.flow_adds.load() == 1; }));
	EXPECT_TRUE(eventually([&] { return __atomic_load_n(&pf->dev_ref.refcount, __ATOMIC_ACQUIRE) == 0; }));
	EXPECT_TRUE(eventually([] { return zarnik_test::syslog_contains("Failed to add src and dst port"); }));
	EXPECT_EQ(aarfs.flow_adds.load(), 1);
}

// Without accelerated RFS in the provider the thread ends at once, silently.
TEST_F(Threads, AarfsEndsWithoutProvider)
{
	start(1);
	std::this_thread::sleep_for(50ms);
	EXPECT_EQ(aarfs.fetches.load(), 0);
	EXPECT_FALSE(zarnik_test::syslog_contains("aarfs"));
}

// Stopping wakes the drop-counter poller from its wait at once.
TEST_F(Threads, StopWakesTheDropCounterPoller)
{
	zarnik_threads_timing_in_force.drop_cnt_idle_sec = 3600;
	start(1);
	std::this_thread::sleep_for(20ms);
	const auto t0 = std::chrono::steady_clock::now();
	zarnik_device_threads_destroy(ctx_);
	EXPECT_LT(std::chrono::steady_clock::now() - t0, 5s);
	ASSERT_EQ(zarnik_device_threads_init(ctx_), 0); /* for the tear-down */
}

// A start that fails at a work queue undoes the steps before it, in reverse:
// the error is -1035 and a start afterwards succeeds.
struct WqFailCase {
	const char *name;
	uint64_t skip; // work-queue allocations that succeed first
	const char *message;
};

std::ostream &operator<<(std::ostream &os, const WqFailCase &c)
{
	return os << c.name;
}

class ThreadsStartFails : public Threads, public testing::WithParamInterface<WqFailCase> {};

TEST_P(ThreadsStartFails, UndoesWhatItDid)
{
	start(1);
	zarnik_device_threads_destroy(ctx_);
	zarnik_stub_wq_workqueue_alloc.arm(nullptr, GetParam().skip);
	EXPECT_EQ(zarnik_device_threads_init(ctx_), -1035);
	zarnik_stub_wq_workqueue_alloc.reset();
	EXPECT_TRUE(zarnik_test::syslog_contains(GetParam().message));
	EXPECT_EQ(ctx_->eth_vq_wq, nullptr);
	EXPECT_EQ(ctx_->dev_event_wq, nullptr);
	EXPECT_TRUE(__atomic_load_n(&ctx_->dev_ev_ctx.ended, __ATOMIC_ACQUIRE));
	EXPECT_TRUE(__atomic_load_n(&ctx_->admin_vq_ev_ctx.ended, __ATOMIC_ACQUIRE));
	EXPECT_EQ(ctx_->dev_ev_ctx.epfd, -1);
	ASSERT_EQ(zarnik_device_threads_init(ctx_), 0); /* for the tear-down */
}

INSTANTIATE_TEST_SUITE_P(
	WorkQueues, ThreadsStartFails,
	testing::Values(WqFailCase{"EthVq", 0, "Failed to alloc ETH VQ workqueue with 1 workers, err(-1035)"},
			WqFailCase{"DeviceEvents", 1, "Failed to alloc device event workqueue, err(-1035)"}),
	[](const testing::TestParamInfo<WqFailCase> &i) { return std::string(i.param.name); });

} // namespace
