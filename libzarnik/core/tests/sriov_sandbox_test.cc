// VFs loaded and unloaded as the host changes a PF's VF count, on a qorsimd
// of each test's own, with the controller started as the service starts it
// ("recovery" off but for the records' tests) and its events published to a
// real nats-server:
// - loads and unloads of n VFs, and the count changes that race the VF
//   thread (0 then m or n before it runs, a controller restart with the VFs
//   still enabled);
// - a borrowed VF held past the unload's wait, a shutdown during a load, a
//   set-up that runs out of SF numbers at VF k, a VF's event while its PF is
//   disabling, zarnik_unload racing the host's write of 0;
// - the driver-state events of a VF driven through its registers, and a
//   host virtio-net driver on a VF up to DRIVER_OK with its frames arriving;
// - 504 VFs on one PF, up and down;
// - with "recovery" on, the VFs' records: made at the load, kept across a
//   controller restart with the VFs still enabled (the VFs come back from
//   them), deleted when the host removes the VFs or enables them anew.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstring>
#include <future>
#include <map>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include <cjson/cJSON.h>

#include <kvstore/zarnik_sysfs.h>
#include <plix/plix_context.h>
#include <plix/plix_pci.h>
#include <vnet_event/vnet_event.h>
#include <vnet_event/vnet_event_sub.h>
#include <vnet_sf_mgmt/vnet_port_ctx.h>
#include <vnet_sf_mgmt/vnet_sf_pool.h>
#include <zarnik/zarnik_device.h>
#include <zarnik/zarnik_mutex_guard.h>

#include "core_sandbox.h"
#include "event_pair.h"
#include "nats_broker.h"
#include "qorsim_host/qorsim_host_net.h"
#include "steer_frames.h"
#include "zarnik_core/zarnik_core.h"
#include "zarnik_core/zarnik_ctx.h"
#include "zarnik_core/zarnik_dev.h"
#include "zarnik_core/zarnik_rec_hooks.h"
#include "zarnik_test/fw_recorder.h"
#include "zarnik_test/rec_files.h"
#include "zarnik_test/syslog_capture.h"

using namespace std::chrono_literals;

namespace {

// The VF thread's walk waits while this is set: the host's writes then
// pile up before it looks.
std::atomic<bool> vf_walk_held{false};
// After this many VF opens succeed, the controller is asked to shut down
// (0: never).
std::atomic<int> shutdown_after_vf_opens{0};
std::atomic<int> vf_opens{0};

} // namespace

extern "C" bool __real_zarnik_is_dev_open_and_dev_get(zarnik_device *dev, const char *name);
extern "C" bool __wrap_zarnik_is_dev_open_and_dev_get(zarnik_device *dev, const char *name)
{
	if (name && strcmp(name, "vf_walk") == 0)
		while (vf_walk_held.load())
			std::this_thread::sleep_for(1ms);
	return __real_zarnik_is_dev_open_and_dev_get(dev, name);
}

extern "C" int __real_zarnik_device_open(zarnik_device *dev);
extern "C" int __wrap_zarnik_device_open(zarnik_device *dev)
{
	const int err = __real_zarnik_device_open(dev);
	if (!err && dev->type == VNET_DEV_TYPE_VF && ++vf_opens == shutdown_after_vf_opens.load())
		zarnik_prepare_shutdown(dev->ctx);
	return err;
}

// The SF layer's shutdown flag is the process's for good; these tests start
// the controller again after a stop, so the flag stays clear (what it stops,
// SF creation in flight, is what the SF layer's own tests cover).
extern "C" void __wrap_vnet_sf_prepare_shutdown(void) {}

namespace {

using core_test::eventually;

constexpr uint16_t kPf0 = 16;
constexpr uint16_t kOpCreateGeneralObject = 0xa00;
constexpr uint16_t kObjVirtioNetDev = 0x15;
constexpr uint8_t ACK = 1, DRIVER = 2, FEATURES_OK = 8;

void no_handler(zarnik_device *) {}

// One event as the broker delivered it.
struct Seen {
	uint32_t type;
	uint16_t pf, vf;
	uint32_t driver_state;
	std::string vuid;
};

class Sriov : public testing::Test {
protected:
	void SetUp() override
	{
		vf_walk_held = false;
		shutdown_after_vf_opens = 0;
		vf_opens = 0;
		saved_ref_timing_ = zarnik_ref_timing_get();
		saved_plix_timing_ = plix_timing_in_force;
		/* The emulation library's pause after a VF rescan, not waited out. */
		plix_timing_in_force.vf_rescan_pause_us = 1000;
		sim_ = core_test::card_start(card_config());
		ASSERT_FALSE(HasFailure());
		core_test::attr_defaults(&attr_, "/zarnik_test_sriov_sf");
		attr_.recovery = false;
		attr_.sf_pool_force_destroy = true;
		zarnik_test::syslog_clear();
		zarnik_test::fw_clear();
		host_ = qorsim_host_open(sim_->socket().c_str());
		ASSERT_NE(host_, nullptr);

		ASSERT_TRUE(broker_.start());
		ASSERT_TRUE(vnet_event_test::event_pair_open(broker_.url(), on_event, this, &sub_, 16384));
		/* The subscription is in place once a probe comes back. */
		vnet_event probe;
		zarnik_event_fill_common(&probe, nullptr);
		probe.type = VNET_EVENT_VF_SUSPENDED;
		probe.pf_index = 99;
		ASSERT_TRUE(eventually(
			[&] {
				vnet_event_publish(&probe);
				std::this_thread::sleep_for(20ms);
				return count(VNET_EVENT_VF_SUSPENDED) > 0;
			},
			10s));
	}
	void TearDown() override
	{
		vf_walk_held = false;
		if (ctx_)
			stop();
		if (sub_)
			vnet_event_sub_destroy(sub_);
		vnet_event_destroy();
		broker_.stop();
		if (HasFailure())
			for (const auto &r : zarnik_test::syslog_records())
				fprintf(stderr, "log: %s\n", r.text.c_str());
		if (host_)
			qorsim_host_close(host_);
		zarnik_ref_timing_set(saved_ref_timing_);
		plix_timing_in_force = saved_plix_timing_;
	}
	virtual std::string card_config() const { return zarnik_test::qorsim_config(); }

	static void on_event(const vnet_event *ev, const char *, size_t, void *arg)
	{
		auto *self = static_cast<Sriov *>(arg);
		if (!ev)
			return;
		std::lock_guard<std::mutex> g(self->seen_mu_);
		self->seen_.push_back({ev->type, ev->pf_index, ev->vf_index, ev->driver_state, ev->vuid});
	}
	size_t count(uint32_t type)
	{
		std::lock_guard<std::mutex> g(seen_mu_);
		return size_t(std::count_if(seen_.begin(), seen_.end(), [&](const Seen &s) { return s.type == type; }));
	}
	std::vector<Seen> seen(uint32_t type)
	{
		std::lock_guard<std::mutex> g(seen_mu_);
		std::vector<Seen> out;
		for (const Seen &s : seen_)
			if (s.type == type)
				out.push_back(s);
		return out;
	}
	// Waits until `n` events of `type` arrived, then a little longer for
	// any that should not come.
	bool events(uint32_t type, size_t n, std::chrono::milliseconds limit = 20s)
	{
		const bool reached = eventually([&] { return count(type) >= n; }, limit);
		std::this_thread::sleep_for(100ms);
		return reached && count(type) == n;
	}
	void events_clear()
	{
		std::lock_guard<std::mutex> g(seen_mu_);
		seen_.clear();
	}

	void start()
	{
		int err = -1;
		ctx_ = zarnik_init(&attr_, no_handler, ZARNIK_MODE_NORM, &err);
		ASSERT_EQ(err, 0);
		ASSERT_NE(ctx_, nullptr);
		ASSERT_EQ(zarnik_load(ctx_), 0);
		pf_ = &ctx_->dev_list[0];
	}
	void stop()
	{
		zarnik_unload(ctx_);
		zarnik_destroy(ctx_);
		ctx_ = nullptr;
		pf_ = nullptr;
	}

	// The PF's SR-IOV state, read under the SR-IOV lock the controller
	// writes it under.
	template <typename F> auto under_sriov_lock(F f)
	{
		zarnik::mutex_guard g(&pf_->sriov.lock);
		return f(pf_->sriov);
	}
	uint16_t loaded()
	{
		return under_sriov_lock([](const zarnik_sriov &s) { return s.num_of_vfs; });
	}
	uint32_t sriov_status()
	{
		return under_sriov_lock([](const zarnik_sriov &s) { return s.status; });
	}
	bool has_records()
	{
		return under_sriov_lock([](const zarnik_sriov &s) { return s.vf_dev != nullptr; });
	}
	zarnik_vf_initiator pf_initiator()
	{
		return under_sriov_lock([](const zarnik_sriov &s) { return s.initiator; });
	}
	// VF record `i` (the records stay until the VFs are unloaded).
	zarnik_device *vf_record(uint16_t i)
	{
		return under_sriov_lock([i](const zarnik_sriov &s) { return s.vf_dev ? &s.vf_dev[i] : nullptr; });
	}
	// A device's status, under its device lock.
	static uint32_t dev_status(zarnik_device *dev)
	{
		zarnik::mutex_guard g(&dev->lock);
		return dev->status;
	}
	// The PF's VF PCI entries, which the rescans rebuild under its device lock.
	int pci_vfs()
	{
		zarnik::mutex_guard g(&pf_->lock);
		return pf_->plix.pci->num_vfs;
	}
	plix_pci *pci_vf(uint16_t i)
	{
		zarnik::mutex_guard g(&pf_->lock);
		return &pf_->plix.pci->vfs[i];
	}
	// The host's NumVFs write, then (bounded) until the controller has
	// loaded `expect` VFs.
	void host_vfs(uint16_t n, uint16_t expect, std::chrono::milliseconds limit = 30s)
	{
		ASSERT_EQ(qorsim_host_set_num_vfs(host_, kPf0, n), 0);
		ASSERT_TRUE(eventually([&] { return loaded() == expect && settled(expect); }, limit))
			<< "loaded " << loaded() << ", want " << expect;
	}
	// With `n` loaded VFs: all OPENED; with none: no VF records. The records
	// stay while the SR-IOV lock is held.
	bool settled(uint16_t n)
	{
		return under_sriov_lock([n](const zarnik_sriov &s) {
			if (n == 0 || !s.vf_dev)
				return n == 0 && !s.vf_dev;
			for (uint16_t i = 0; i < n; i++)
				if (!(dev_status(&s.vf_dev[i]) & ZARNIK_DEV_OPENED))
					return false;
			return true;
		});
	}
	// The controller's register image of the PF has seen the host's count.
	bool pf_sees(uint16_t n)
	{
		pthread_mutex_lock(&pf_->lm_lock);
		const bool seen = pf_->plix.ctrl->common.bar_curr->num_of_vfs == n;
		pthread_mutex_unlock(&pf_->lm_lock);
		return seen;
	}
	std::vector<uint16_t> vf_vhcas() { return core_test::vf_vhcas(host_, kPf0); }
	// Live device emulation objects on the card, and the SF ports.
	uint32_t live(uint32_t kind)
	{
		qorsim_host_census_row rows[256];
		size_t n = 0;
		EXPECT_EQ(qorsim_host_census(host_, rows, 256, &n), 0);
		uint32_t total = 0;
		for (size_t i = 0; i < n && i < 256; i++)
			if (rows[i].kind == kind)
				total += rows[i].live;
		return total;
	}
	size_t log_count(const std::string &text)
	{
		size_t k = 0;
		for (const auto &r : zarnik_test::syslog_records())
			k += r.text.find(text) != std::string::npos;
		return k;
	}
	bool logged(const std::string &text, std::chrono::milliseconds limit = 10s)
	{
		return eventually([&] { return log_count(text) > 0; }, limit);
	}
	size_t pool_size()
	{
		vnet_port_ctx *port = ctx_->port_ctx[0];
		pthread_mutex_lock(&port->ht_lock);
		const size_t n = HASH_COUNT(port->sf_hash_tb);
		pthread_mutex_unlock(&port->ht_lock);
		return n;
	}
	// The device emulation objects made (their ids, from the creations'
	// answers) and how often each was destroyed.
	std::map<uint32_t, int> emulation_objects()
	{
		std::map<uint32_t, int> made;
		for (const zarnik_test::FwRecord &r : zarnik_test::fw_find(kOpCreateGeneralObject, kObjVirtioNetDev))
			if (r.ret == 0)
				made[uint32_t(r.out_field(64, 32))] = 0;
		for (const zarnik_test::FwRecord &r : zarnik_test::fw_records())
			if (r.call == zarnik_test::FwCall::ObjDestroy && r.ret == 0 && made.count(r.obj_id))
				made[r.obj_id]++;
		return made;
	}
	// `n` were made and each was destroyed exactly once. A destroy names
	// only the object's id, which a plain object of another kind may share:
	// with many objects (`exact` false) only that each went is checked.
	void emulation_objects_destroyed_once(size_t n, bool exact = true)
	{
		const std::map<uint32_t, int> made = emulation_objects();
		EXPECT_EQ(made.size(), n);
		for (const auto &[id, destroyed] : made)
			if (exact)
				EXPECT_EQ(destroyed, 1) << "object " << id;
			else
				EXPECT_GE(destroyed, 1) << "object " << id;
		EXPECT_EQ(live(kObjVirtioNetDev), 0u);
	}

	std::unique_ptr<zarnik_test::QorsimDaemon> sim_;
	qorsim_host *host_ = nullptr;
	zarnik_init_attr attr_ = {};
	zarnik_context *ctx_ = nullptr;
	zarnik_device *pf_ = nullptr;
	vnet_event_test::NatsBroker broker_;
	vnet_event_sub_t sub_ = nullptr;
	std::mutex seen_mu_;
	std::vector<Seen> seen_;
	zarnik_ref_timing saved_ref_timing_{};
	plix_timing saved_plix_timing_{};
};

// ---- Loads and count changes ----

TEST_F(Sriov, LoadPublishesCreatedEventsAndLeavesTheInitiatorNew)
{
	ASSERT_NO_FATAL_FAILURE(start());
	EXPECT_EQ(pf_initiator(), ZARNIK_VF_INITIATOR_NEW) << "no VFs when the PF opened";
	host_vfs(3, 3);
	EXPECT_EQ(pf_initiator(), ZARNIK_VF_INITIATOR_NEW);
	EXPECT_EQ(sriov_status(), uint32_t(ZARNIK_SRIOV_INIT));
	ASSERT_TRUE(events(VNET_EVENT_VF_CREATED, 3));
	std::set<std::pair<uint16_t, std::string>> got;
	for (const Seen &s : seen(VNET_EVENT_VF_CREATED)) {
		EXPECT_EQ(s.pf, 0);
		got.insert({s.vf, s.vuid});
	}
	EXPECT_EQ(got, (std::set<std::pair<uint16_t, std::string>>{
			       {0, "QS00A1PF0VF0"}, {1, "QS00A1PF0VF1"}, {2, "QS00A1PF0VF2"}}));
	/* Each VF on an SF of its own, its record pointing at its PCI entry. */
	std::set<uint32_t> sfs;
	for (uint16_t i = 0; i < 3; i++) {
		const zarnik_device &vf = *vf_record(i);
		EXPECT_EQ(vf.plix.pci, pci_vf(i));
		EXPECT_EQ(vf.sriov.parent_dev, pf_);
		sfs.insert(vf.sf_ctx->sf_num);
	}
	EXPECT_EQ(sfs.size(), 3u);
	/* A borrowed VF is one that loaded. */
	zarnik_device *vf = zarnik_vf_get(pf_, 2, "test");
	ASSERT_EQ(vf, vf_record(2));
	_zarnik_vf_put(vf, "test");
	EXPECT_EQ(zarnik_vf_get(pf_, 3, "test"), nullptr);
}

// Every count change in one table: the host's writes, whether the VF thread
// is held until the last of them, what the controller has loaded after
// each step, and the created and destroyed events by then.
struct CountStep {
	uint16_t write;
	uint16_t loaded;
	size_t created, destroyed; // in all, since the start
};
struct CountCase {
	const char *name;
	bool held;                  // the writes land before the VF thread looks
	std::vector<CountStep> steps;
};

void PrintTo(const CountCase &c, std::ostream *os)
{
	*os << c.name;
}

class CountChanges : public Sriov, public testing::WithParamInterface<CountCase> {};

TEST_P(CountChanges, FollowTheHost)
{
	const CountCase &c = GetParam();
	ASSERT_NO_FATAL_FAILURE(start());
	if (c.held) {
		/* The first write loads; the others pile up before the thread runs. */
		host_vfs(c.steps[0].write, c.steps[0].loaded);
		vf_walk_held = true;
		for (size_t i = 1; i < c.steps.size(); i++) {
			ASSERT_EQ(qorsim_host_set_num_vfs(host_, kPf0, c.steps[i].write), 0);
			ASSERT_TRUE(eventually([&] { return pf_sees(c.steps[i].write); }));
		}
		vf_walk_held = false;
		const CountStep &last = c.steps.back();
		ASSERT_TRUE(eventually([&] { return loaded() == last.loaded && settled(last.loaded); }, 30s));
	} else {
		for (const CountStep &s : c.steps) {
			SCOPED_TRACE(s.write);
			host_vfs(s.write, s.loaded);
			EXPECT_TRUE(events(VNET_EVENT_VF_CREATED, s.created));
			EXPECT_TRUE(events(VNET_EVENT_VF_DESTROYED, s.destroyed));
		}
	}
	const CountStep &last = c.steps.back();
	EXPECT_TRUE(events(VNET_EVENT_VF_CREATED, last.created));
	EXPECT_TRUE(events(VNET_EVENT_VF_DESTROYED, last.destroyed));
	EXPECT_EQ(vf_vhcas().size(), size_t(c.steps.back().write));
	if (last.loaded == 0) {
		/* Nothing left: no VF record, no VF function's emulation object
		 * (the two PFs keep theirs). */
		EXPECT_FALSE(has_records());
		EXPECT_EQ(sriov_status(), 0u);
		EXPECT_EQ(pci_vfs(), 0);
		EXPECT_EQ(live(kObjVirtioNetDev), 2u);
	}
	/* Every VF that went was closed once; the PFs and the VFs loaded now
	 * are open. */
	size_t open = 0;
	for (const auto &[id, destroyed] : emulation_objects()) {
		EXPECT_LE(destroyed, 1) << "object " << id;
		open += destroyed == 0;
	}
	EXPECT_EQ(open, 2u + last.loaded);
	EXPECT_EQ(live(kObjVirtioNetDev), 2u + last.loaded);
}

INSTANTIATE_TEST_SUITE_P(
	Table, CountChanges,
	testing::Values(CountCase{"NThenZero", false, {{3, 3, 3, 0}, {0, 0, 3, 3}}},
			/* 0 then m: the pending unload, then m loaded. The host has
			 * VFs again when the old ones close: no destroyed events. */
			CountCase{"NZeroMBeforeTheThread", true, {{3, 3, 3, 0}, {0, 0, 3, 0}, {2, 2, 5, 0}}},
			/* 0 then n again: the counts compare equal, the pending
			 * unload still unloads and n load anew. */
			CountCase{"NZeroNBeforeTheThread", true, {{2, 2, 2, 0}, {0, 0, 2, 0}, {2, 2, 4, 0}}},
			CountCase{"NZeroNOneByOne", false, {{2, 2, 2, 0}, {0, 0, 2, 2}, {2, 2, 4, 2}, {0, 0, 4, 4}}}),
	[](const testing::TestParamInfo<CountCase> &i) { return std::string(i.param.name); });

TEST_F(Sriov, RestartWithTheVfsStillEnabledReloadsThemWithoutCreatedEvents)
{
	ASSERT_NO_FATAL_FAILURE(start());
	host_vfs(2, 2);
	ASSERT_TRUE(events(VNET_EVENT_VF_CREATED, 2));
	stop();
	/* The host kept its VFs: closing them published nothing. */
	EXPECT_TRUE(events(VNET_EVENT_VF_DESTROYED, 0));
	ASSERT_EQ(vf_vhcas().size(), 2u);
	events_clear();

	ASSERT_NO_FATAL_FAILURE(start());
	ASSERT_TRUE(eventually([&] { return loaded() == 2 && settled(2); }, 30s));
	for (uint16_t i = 0; i < 2; i++)
		EXPECT_EQ(vf_record(i)->sriov.initiator, ZARNIK_VF_INITIATOR_RELOAD);
	EXPECT_TRUE(events(VNET_EVENT_VF_CREATED, 0));
	EXPECT_EQ(pf_initiator(), ZARNIK_VF_INITIATOR_NEW) << "later loads are new";
}

// ---- Failures ----

TEST_F(Sriov, BorrowedVfHeldPastTheWaitStaysWithItsHolder)
{
	ASSERT_NO_FATAL_FAILURE(start());
	host_vfs(2, 2);
	zarnik_device *vf = zarnik_vf_get(pf_, 1, "lm_holder");
	ASSERT_NE(vf, nullptr);
	const std::string vuid = vf->vuid;
	zarnik_ref_timing_set({100, 50, saved_ref_timing_.teardown_ms});

	ASSERT_EQ(qorsim_host_set_num_vfs(host_, kPf0, 0), 0);
	ASSERT_TRUE(logged("holders(lm_holder x1)"));
	EXPECT_TRUE(logged("Failed to get SRIOV completion after"));
	EXPECT_EQ(sriov_status(), uint32_t(ZARNIK_SRIOV_INIT | ZARNIK_SRIOV_DISABLING));
	EXPECT_EQ(loaded(), 0);
	EXPECT_TRUE(dev_status(vf) & ZARNIK_DEV_OPENED);

	/* A later load is refused, and leaves the held VF's PCI entry alone. */
	ASSERT_EQ(qorsim_host_set_num_vfs(host_, kPf0, 2), 0);
	ASSERT_TRUE(logged("Failed to load VFs, err(-16)"));
	EXPECT_TRUE(logged("SRIOV still initialized from a failed unload, skip re-init"));
	EXPECT_EQ(vf->plix.pci, pci_vf(1));
	EXPECT_EQ(vf->vuid, vuid);
	EXPECT_TRUE(dev_status(vf) & ZARNIK_DEV_OPENED);
	EXPECT_TRUE(events(VNET_EVENT_VF_CREATED, 2));
	EXPECT_TRUE(events(VNET_EVENT_VF_DESTROYED, 0));

	/* The holder is done; the VFs go as a controller restart takes them. */
	_zarnik_vf_put(vf, "lm_holder");
	pthread_mutex_lock(&pf_->sriov.lock);
	pf_->sriov.num_of_vfs = 2;
	pthread_mutex_unlock(&pf_->sriov.lock);
	zarnik_device_vfs_unload(pf_);
	EXPECT_FALSE(has_records());
	EXPECT_EQ(sriov_status(), 0u);
}

TEST_F(Sriov, ShutdownDuringALoadClosesWhatOpened)
{
	ASSERT_NO_FATAL_FAILURE(start());
	shutdown_after_vf_opens = 2;
	ASSERT_EQ(qorsim_host_set_num_vfs(host_, kPf0, 5), 0);
	ASSERT_TRUE(logged("VF load aborted by shutdown", 30s));
	EXPECT_TRUE(logged("VF open aborted by shutdown"));
	EXPECT_TRUE(logged("Destroyed 2/2 devices"));
	EXPECT_EQ(loaded(), 0);
	EXPECT_FALSE(has_records()) << "every VF that opened was closed";
	EXPECT_EQ(sriov_status(), 0u);
	EXPECT_EQ(vf_opens, 2);
	/* The two that opened published their creation; nothing was destroyed
	 * for the host, which still has its VFs. */
	EXPECT_TRUE(events(VNET_EVENT_VF_CREATED, 2));
	EXPECT_TRUE(events(VNET_EVENT_VF_DESTROYED, 0));
}

TEST_F(Sriov, SetUpFailureAtVfKRollsBackAndReportsTheSetUpError)
{
	ASSERT_NO_FATAL_FAILURE(start());
	/* The port's VF SF numbers run out after k = 3. */
	vnet_port_ctx *port = ctx_->port_ctx[0];
	std::vector<int> taken;
	for (int id; (id = vnet_sf_id_get(port, VNET_DEV_TYPE_VF, 0)) >= 0;)
		taken.push_back(id);
	ASSERT_GE(taken.size(), 5u);
	for (int i = 0; i < 3; i++) {
		vnet_sf_id_put(port, VNET_DEV_TYPE_VF, uint16_t(taken.back()));
		taken.pop_back();
	}

	ASSERT_EQ(qorsim_host_set_num_vfs(host_, kPf0, 5), 0);
	ASSERT_TRUE(logged("Failed to load VFs, err(-28)", 30s));
	/* Every load the VF thread started has ended, and no other began for a
	 * second: the wake the start left may reach the thread after the count
	 * changed and run one more load, which fails as well. */
	for (size_t runs = 0;;) {
		ASSERT_TRUE(eventually(
			[&] { return log_count("start loading 5 VFs") == log_count("Failed to load VFs, err("); }, 30s));
		const size_t now = log_count("start loading 5 VFs");
		if (now == runs)
			break;
		runs = now;
		std::this_thread::sleep_for(1s);
	}
	EXPECT_TRUE(logged("Failed to setup VF 3, err(-28)"));
	EXPECT_TRUE(logged("VF load aborted after 3/5 VFs, err(-28)"));
	EXPECT_EQ(log_count("VF load aborted by shutdown"), 0u);
	EXPECT_TRUE(logged("Destroyed 3/3 devices"));
	EXPECT_EQ(loaded(), 0);
	EXPECT_FALSE(has_records());
	/* VFs 0 to 2 came back: their numbers are free again. */
	for (int i = 0; i < 3; i++)
		EXPECT_GE(vnet_sf_id_get(port, VNET_DEV_TYPE_VF, 0), 0);
	EXPECT_LT(vnet_sf_id_get(port, VNET_DEV_TYPE_VF, 0), 0);
	for (int id : taken)
		vnet_sf_id_put(port, VNET_DEV_TYPE_VF, uint16_t(id));
}

// ---- Events ----

TEST_F(Sriov, DriverStateEventsOfAVfOnePerChange)
{
	ASSERT_NO_FATAL_FAILURE(start());
	host_vfs(2, 2);
	const uint16_t vhca = vf_vhcas()[1];
	zarnik_device *vf = vf_record(1);
	auto state = [vf] { return __atomic_load_n(&vf->last_driver_state, __ATOMIC_ACQUIRE); };
	auto step = [&](uint8_t status, uint32_t want) {
		ASSERT_EQ(qorsim_host_write_reg(host_, vhca, QORSIM_HOST_REG_DEVICE_STATUS, 0, status), 0);
		ASSERT_TRUE(eventually([&] { return state() == want; })) << "status " << int(status);
	};
	step(ACK, VNET_DRIVER_STATE_ACKNOWLEDGE);
	step(ACK | DRIVER, VNET_DRIVER_STATE_DRIVER);
	qorsim_host_regs r = {};
	ASSERT_EQ(qorsim_host_read_regs(host_, vhca, &r, nullptr, 0, nullptr), 0);
	ASSERT_EQ(qorsim_host_write_reg(host_, vhca, QORSIM_HOST_REG_DRIVER_FEATURE, 0, r.device_feature), 0);
	step(ACK | DRIVER | FEATURES_OK, VNET_DRIVER_STATE_FEATURES_OK);
	/* The same status again changes nothing. */
	ASSERT_EQ(qorsim_host_write_reg(host_, vhca, QORSIM_HOST_REG_DEVICE_STATUS, 0, ACK | DRIVER | FEATURES_OK), 0);
	step(0, VNET_DRIVER_STATE_RESET);

	ASSERT_TRUE(events(VNET_EVENT_VF_DRIVER_STATE_CHANGED, 4));
	std::vector<uint32_t> states;
	for (const Seen &s : seen(VNET_EVENT_VF_DRIVER_STATE_CHANGED)) {
		EXPECT_EQ(s.pf, 0);
		EXPECT_EQ(s.vf, 1);
		states.push_back(s.driver_state);
	}
	EXPECT_EQ(states, (std::vector<uint32_t>{VNET_DRIVER_STATE_ACKNOWLEDGE, VNET_DRIVER_STATE_DRIVER,
						 VNET_DRIVER_STATE_FEATURES_OK, VNET_DRIVER_STATE_RESET}));
}

// The host's virtio-net driver on VF 1 brings it up to DRIVER_OK: one
// driver-state event per change, the VF's data path started by the
// hardware-queue provider, and frames to the VF's MAC on its SF's wire
// reach the driver's receive ring byte for byte (others do not).
TEST_F(Sriov, HostDriverOnAVfReachesDriverOkAndReceivesFramesToItsMac)
{
	ASSERT_NO_FATAL_FAILURE(start());
	host_vfs(2, 2);
	const uint16_t vhca = vf_vhcas()[1];
	zarnik_device *vf = vf_record(1);
	ASSERT_NE(vf, nullptr);

	qorsim_host_net_cfg cfg{};
	cfg.features = (1ULL << QORSIM_F_VERSION_1) | (1ULL << QORSIM_NET_F_CSUM) | (1ULL << QORSIM_NET_F_MAC);
	cfg.pairs = 1;
	cfg.queue_size = 64;
	cfg.rx_buf_len = 2048;
	cfg.tx_buf_len = 12 + 2048;
	cfg.reset_wait_ms = 10000;
	qorsim_host_net *net = nullptr;
	ASSERT_EQ(qorsim_host_net_open(host_, vhca, &cfg, &net), 0);
	struct NetCloser {
		qorsim_host_net *n;
		~NetCloser() { qorsim_host_net_close(n); }
	} closer{net};
	ASSERT_TRUE(eventually([&] { return (dev_status(vf) & ZARNIK_DEV_STARTED) != 0; }, 20s));

	ASSERT_TRUE(eventually([&] {
		const auto got = seen(VNET_EVENT_VF_DRIVER_STATE_CHANGED);
		return !got.empty() && got.back().driver_state == VNET_DRIVER_STATE_DRIVER_OK;
	}));
	/* The driver writes its steps faster than the VF's worker may look: the
	 * states it sees come in the driver's order, each once, the first its
	 * reset, the last DRIVER_OK. */
	const std::vector<uint32_t> driver_steps = {VNET_DRIVER_STATE_RESET, VNET_DRIVER_STATE_ACKNOWLEDGE,
						    VNET_DRIVER_STATE_DRIVER, VNET_DRIVER_STATE_FEATURES_OK,
						    VNET_DRIVER_STATE_DRIVER_OK};
	std::vector<uint32_t> states;
	for (const Seen &s : seen(VNET_EVENT_VF_DRIVER_STATE_CHANGED)) {
		EXPECT_EQ(s.pf, 0);
		EXPECT_EQ(s.vf, 1);
		states.push_back(s.driver_state);
	}
	ASSERT_FALSE(states.empty());
	EXPECT_EQ(states.front(), uint32_t(VNET_DRIVER_STATE_RESET));
	auto step = driver_steps.begin();
	for (uint32_t st : states) {
		step = std::find(step, driver_steps.end(), st);
		ASSERT_NE(step, driver_steps.end()) << "state " << st << " out of the driver's order or twice";
		++step;
	}
	EXPECT_EQ(step, driver_steps.end()) << "ends at DRIVER_OK";

	steer_test::Mac mac{}, other{};
	std::string wire;
	{
		zarnik::mutex_guard g(&vf->lock);
		memcpy(mac.data(), vf->mac.addr, 6);
		wire = vf->sf_ctx->rdma_dev_name;
	}
	other = mac;
	other[5] ^= 0x5a;
	auto frame = [](const steer_test::Mac &dst, uint8_t n) {
		auto f = steer_test::frame(dst, steer_test::v4(17, {10, 0, 0, n}, {10, 1, 0, 1}, uint16_t(1024 + n), 4789));
		f.resize(std::max<size_t>(f.size(), 128), n);
		return f;
	};
	auto send = [&](const std::vector<uint8_t> &f) {
		const void *p = f.data();
		const size_t len = f.size();
		uint32_t matched = 0, queued = 0;
		EXPECT_EQ(qorsim_host_wire_burst(host_, wire.c_str(), &p, &len, 1, &matched, &queued), 0);
		return queued;
	};
	std::vector<std::vector<uint8_t>> in;
	for (uint8_t n = 0; n < 8; n++)
		in.push_back(frame(mac, n));
	for (const auto &f : in)
		EXPECT_EQ(send(f), 1u);
	EXPECT_EQ(send(frame(other, 99)), 0u) << "not the VF's MAC";

	std::vector<std::vector<uint8_t>> got;
	std::vector<uint8_t> buf(4096);
	EXPECT_TRUE(eventually([&] {
		size_t len = 0;
		qorsim_net_hdr h{};
		while (qorsim_host_net_recv(net, 0, buf.data(), buf.size(), &len, &h) == 0)
			got.emplace_back(buf.begin(), buf.begin() + long(len));
		return got.size() >= in.size();
	}));
	EXPECT_EQ(got, in);
	EXPECT_TRUE(events(VNET_EVENT_VF_DRIVER_STATE_CHANGED, states.size())) << "no event without a change";
}

TEST_F(Sriov, VfEventWhileItsPfIsDisablingIsDropped)
{
	ASSERT_NO_FATAL_FAILURE(start());
	host_vfs(2, 2);
	const uint16_t vhca = vf_vhcas()[1];
	zarnik_device *vf1 = vf_record(1);
	/* The unload waits for a borrowed VF: the PF is disabling meanwhile. */
	zarnik_device *held = zarnik_vf_get(pf_, 0, "holder");
	ASSERT_NE(held, nullptr);
	std::thread unload([&] { zarnik_device_vfs_unload(pf_); });
	ASSERT_TRUE(eventually([&] { return sriov_status() & ZARNIK_SRIOV_DISABLING; }));

	ASSERT_EQ(qorsim_host_write_reg(host_, vhca, QORSIM_HOST_REG_DEVICE_STATUS, 0, ACK), 0);
	std::this_thread::sleep_for(200ms);
	EXPECT_EQ(__atomic_load_n(&vf1->last_driver_state, __ATOMIC_ACQUIRE), uint32_t(VNET_DRIVER_STATE_UNKNOWN));
	_zarnik_vf_put(held, "holder");
	unload.join();
	EXPECT_FALSE(has_records());
	EXPECT_TRUE(events(VNET_EVENT_VF_DRIVER_STATE_CHANGED, 0));
	EXPECT_TRUE(events(VNET_EVENT_VF_DESTROYED, 0)) << "the host still has its VFs";
}

// zarnik_unload and the VF thread both unload the VFs the host removes:
// each VF's device emulation object is destroyed once.
TEST_F(Sriov, UnloadRacingTheHostsWriteOfZero)
{
	ASSERT_NO_FATAL_FAILURE(start());
	host_vfs(4, 4);
	std::promise<void> go;
	std::shared_future<void> ready = go.get_future().share();
	std::thread host([&] {
		ready.wait();
		EXPECT_EQ(qorsim_host_set_num_vfs(host_, kPf0, 0), 0);
	});
	go.set_value();
	zarnik_unload(ctx_);
	host.join();
	zarnik_destroy(ctx_);
	ctx_ = nullptr;
	/* Two PFs and four VFs: six objects made, each destroyed once. */
	emulation_objects_destroyed_once(6);
}

// ---- 504 VFs on one PF ----

class Sriov504 : public Sriov {
protected:
	std::string card_config() const override { return zarnik_test::qorsim_config_named("sriov504.json"); }
};

TEST_F(Sriov504, AllVfsUpAndDownWithTheirSfsBackInThePool)
{
	/* The pool is a share of the card's 512 SFs: 99 % holds the 504 VFs'
	 * and leaves the two PFs theirs (at 100 the PFs would get none). */
	attr_.sf_pool_percent = 99;
	ASSERT_NO_FATAL_FAILURE(start());
	ASSERT_TRUE(eventually([&] { return !vnet_sf_pool_is_creating(ctx_->port_ctx, ZARNIK_MAX_PORTS); }, 120s));
	const size_t pool = pool_size();
	ASSERT_GE(pool, 504u);

	const auto t0 = std::chrono::steady_clock::now();
	host_vfs(504, 504, 300s);
	const auto t1 = std::chrono::steady_clock::now();
	ASSERT_TRUE(events(VNET_EVENT_VF_CREATED, 504, 60s));
	std::set<uint16_t> vfs;
	for (const Seen &s : seen(VNET_EVENT_VF_CREATED))
		vfs.insert(s.vf);
	EXPECT_EQ(vfs.size(), 504u);
	EXPECT_EQ(pool_size(), pool - 504);

	host_vfs(0, 0, 300s);
	const auto t2 = std::chrono::steady_clock::now();
	ASSERT_TRUE(events(VNET_EVENT_VF_DESTROYED, 504, 60s));
	EXPECT_EQ(pool_size(), pool) << "every SF back in the pool";
	EXPECT_TRUE(vf_vhcas().empty());
	stop();
	emulation_objects_destroyed_once(2 + 504, false);
	fprintf(stderr, "504 VFs: load %.2f s, unload %.2f s\n", std::chrono::duration<double>(t1 - t0).count(),
		std::chrono::duration<double>(t2 - t1).count());
}

// ---- VF recovery records ----

class SriovRecords : public Sriov {
protected:
	void SetUp() override
	{
		Sriov::SetUp();
		ASSERT_TRUE(zarnik_test::rec_dir_make());
		attr_.recovery = true;
	}
	static std::string vuid(uint16_t i) { return "QS00A1PF0VF" + std::to_string(i); }
	static bool has_record(uint16_t i) { return zarnik_sysfs_file_exist(SYSFS_TYPE_REC_DEV, vuid(i).c_str()); }
	// The members of VF `i`'s record in file order.
	static std::vector<std::string> members(uint16_t i)
	{
		std::vector<std::string> out;
		FILE *f = fopen((zarnik_test::rec_dir + "/" + vuid(i)).c_str(), "r");
		if (!f)
			return out;
		std::string text;
		char buf[512];
		for (size_t n; (n = fread(buf, 1, sizeof(buf), f)) > 0;)
			text.append(buf, n);
		fclose(f);
		cJSON *j = cJSON_Parse(text.c_str());
		for (const cJSON *c = j ? j->child : nullptr; c; c = c->next)
			out.push_back(c->string);
		cJSON_Delete(j);
		return out;
	}
	// Adds a runtime key to VF `i`'s record: a mark that shows whether the
	// record was kept or made anew.
	static void mark(uint16_t i)
	{
		zarnik_sysfs f = {};
		ASSERT_EQ(zarnik_sysfs_file_open(&f, SYSFS_TYPE_REC_DEV, vuid(i).c_str()), 0);
		EXPECT_EQ(zarnik_rec_num_handle(&f, REC_KEY_PKT_CNT, 1, true), 0);
		zarnik_sysfs_file_close(&f);
	}
	static bool marked(uint16_t i) { return zarnik_test::rec_num<uint8_t>(vuid(i).c_str(), REC_KEY_PKT_CNT).has_value(); }
	bool recovering(uint16_t i) { return zarnik_rec_hooks_get()->is_recovering(vf_record(i)); }
};

// Each VF's record holds its identity in the VF order once it opened; a
// controller restart with the VFs still enabled brings them back from their
// records, on the SF numbers the records hold; the host's write of 0 deletes
// them.
TEST_F(SriovRecords, MadeAtTheLoadKeptAcrossARestartDeletedWithTheVfs)
{
	ASSERT_NO_FATAL_FAILURE(start());
	host_vfs(2, 2);
	std::vector<uint32_t> sf_nums;
	for (uint16_t i = 0; i < 2; i++) {
		SCOPED_TRACE(i);
		/* The kernel live-migration provider records a new VF's mode, ACTIVE. */
		EXPECT_EQ(members(i), (std::vector<std::string>{"dev_mode", "port_ib_dev", "pf_id", "vf_id",
								"function_type", "bdf_raw", "pf_num", "sf_num"}));
		EXPECT_EQ(zarnik_test::rec_num<uint8_t>(vuid(i).c_str(), REC_KEY_DEV_MODE), 0);
		EXPECT_EQ(zarnik_test::rec_num<uint16_t>(vuid(i).c_str(), REC_KEY_VF_ID), i);
		EXPECT_EQ(zarnik_test::rec_num<uint16_t>(vuid(i).c_str(), REC_KEY_PF_ID), 0);
		sf_nums.push_back(vf_record(i)->sf_ctx->sf_num);
		EXPECT_EQ(zarnik_test::rec_num<uint32_t>(vuid(i).c_str(), REC_KEY_SF_NUM), sf_nums.back());
		EXPECT_FALSE(recovering(i));
	}
	ASSERT_NE(sf_nums[0], sf_nums[1]);
	stop();
	/* The host kept its VFs: their records stay, closed. */
	for (uint16_t i = 0; i < 2; i++)
		EXPECT_TRUE(has_record(i)) << i;

	/* The two records trade SF numbers: a VF that came back on a number of
	 * its own choosing would show. */
	for (uint16_t i = 0; i < 2; i++) {
		zarnik_sysfs f = {};
		ASSERT_EQ(zarnik_sysfs_file_open(&f, SYSFS_TYPE_REC_DEV, vuid(i).c_str()), 0);
		EXPECT_EQ(zarnik_rec_num_handle(&f, REC_KEY_SF_NUM, sf_nums[1 - i], true), 0);
		zarnik_sysfs_file_close(&f);
	}
	ASSERT_NO_FATAL_FAILURE(start());
	ASSERT_TRUE(eventually([&] { return loaded() == 2 && settled(2); }, 30s));
	for (uint16_t i = 0; i < 2; i++) {
		SCOPED_TRACE(i);
		EXPECT_EQ(vf_record(i)->sriov.initiator, ZARNIK_VF_INITIATOR_RELOAD);
		EXPECT_TRUE(recovering(i));
		ASSERT_NE(vf_record(i)->sf_ctx, nullptr);
		EXPECT_EQ(vf_record(i)->sf_ctx->sf_num, sf_nums[1 - i]);
	}
	EXPECT_EQ(__atomic_load_n(&ctx_->recovery_corrupted, __ATOMIC_SEQ_CST), 0);

	host_vfs(0, 0);
	for (uint16_t i = 0; i < 2; i++)
		EXPECT_FALSE(has_record(i)) << i;
	/* The PF's own record stays. */
	EXPECT_TRUE(zarnik_sysfs_file_exist(SYSFS_TYPE_REC_DEV, pf_->vuid));
}

// The host writes 0 and then a new count before the VF thread looks: the old
// VFs close with their records kept (the host has VFs again), then the new
// load starts each VF from a fresh record, never from one an earlier VF left.
TEST_F(SriovRecords, ANewCountStartsEveryVfFromAFreshRecord)
{
	ASSERT_NO_FATAL_FAILURE(start());
	host_vfs(2, 2);
	for (uint16_t i = 0; i < 2; i++)
		ASSERT_NO_FATAL_FAILURE(mark(i));
	vf_walk_held = true;
	for (uint16_t n : {0, 3}) {
		ASSERT_EQ(qorsim_host_set_num_vfs(host_, kPf0, n), 0);
		ASSERT_TRUE(eventually([&] { return pf_sees(n); }));
	}
	vf_walk_held = false;
	ASSERT_TRUE(eventually([&] { return loaded() == 3 && settled(3); }, 30s));
	for (uint16_t i = 0; i < 3; i++) {
		SCOPED_TRACE(i);
		EXPECT_TRUE(has_record(i));
		EXPECT_FALSE(marked(i));
		EXPECT_FALSE(recovering(i));
		EXPECT_EQ(zarnik_test::rec_num<uint32_t>(vuid(i).c_str(), REC_KEY_SF_NUM), vf_record(i)->sf_ctx->sf_num);
	}
}

} // namespace
