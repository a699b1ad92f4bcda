// The controller context on a qorsimd of each test's own: its start with the
// undo of every step that can fail, the uplink port slots, the load and
// unload of the PFs, the shutdown flag and the repeated start and stop.
#include <gtest/gtest.h>

#include <dirent.h>
#include <infiniband/verbs.h>

#include <atomic>
#include <cerrno>
#include <condition_variable>
#include <cstring>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <plix/plix_context.h>
#include <vnet_io_engine/zarnik_ha_prov.h>
#include <vnet_io_engine/zarnik_lm_prov.h>
#include <vnet_io_engine/zarnik_prov.h>
#include <vnet_sf_mgmt/vnet_port_ctx.h>
#include <vnet_sf_mgmt/vnet_sf_pipeline.h>
#include <vnet_sf_mgmt/vnet_sf_prov.h>

#include "core_sandbox.h"
#include "zarnik_core/zarnik_ctx.h"
#include "qorsim_host/qorsim_host.h"
#include "zarnik_core_internal.h"
#include "zarnik_test/qorsim_daemon.h"
#include "zarnik_test/sandbox.h"
#include "zarnik_test/stub.h"
#include "zarnik_test/syslog_capture.h"

// Failure injection in front of what the start calls.
ZARNIK_DEFINE_WRAP(ibv_get_device_list, ibv_device **, (int *n), (n))
ZARNIK_DEFINE_WRAP(vnet_sf_ib_port_create, int, (vnet_port_ctx * *port, ibv_device *dev), (port, dev))
ZARNIK_DEFINE_WRAP(vnet_sf_uevent_monitor_thread_init, int, (vnet_uevent_ctx * u), (u))
ZARNIK_DEFINE_WRAP(ibv_alloc_pd, ibv_pd *, (ibv_context * c), (c))
ZARNIK_DEFINE_WRAP(zarnik_prov_init, int, (const zarnik_prov_init_attr *a, void **h), (a, h))
ZARNIK_DEFINE_WRAP(zarnik_prov_caps_query, int, (void *s, zarnik_prov_caps *c), (s, c))
ZARNIK_DEFINE_WRAP(zarnik_core_calloc, void *, (size_t n, size_t size), (n, size))
ZARNIK_DEFINE_WRAP(zarnik_prov_cq_dim_init, int, (const zarnik_context *c, void *h), (c, h))
ZARNIK_DEFINE_WRAP(zarnik_lm_prov_init, int, (zarnik_context * c, const zarnik_lm_prov_init_attr *a), (c, a))
ZARNIK_DEFINE_WRAP(vnet_sf_restore, int, (vnet_port_ctx * *p, int n), (p, n))

namespace {

// plix_open fails with this errno while it is not 0.
std::atomic<int> plix_open_errno{0};

// The PF load, as the profile runs it: its calls, and a PF that fails or
// waits for the test.
struct ProfileSpy {
	// Guards the fields below, which the loading thread and the test thread both use; cv is paired
	// with it for the hold and release handshake.
	std::mutex mu;
	std::condition_variable cv;
	std::vector<std::string> calls;
	// -1 matches no PF id, so by default no load is made to fail. With an id set here, that PF's
	// load returns fail_err and the real load is not run.
	int fail_pf = -1;
	int fail_err = 0;
	bool hold = false;    /* a PF load waits until released */
	bool holding = false; /* one is waiting */

	// Forgets the recorded calls and any planned failure. It notifies nobody, so it is meant for
	// moments when no load is waiting on cv.
	void reset()
	{
		std::lock_guard<std::mutex> lk(mu);
		calls.clear();
		fail_pf = -1;
		fail_err = 0;
		hold = holding = false;
	}
};
// Global because the wrappers below are free functions with C linkage and have no fixture to
// reach.
ProfileSpy spy;

// -1 means vnet_sf_unload has not been called since the fixture was set up; otherwise 0 or 1, the
// force argument of the latest call.
std::atomic<int> sf_unload_force{-1};

} // namespace

extern "C" plix_context *__real_plix_open(ibv_device *dev);
// Follows the linker's wrap convention: calls to plix_open arrive here, and the __real_ name
// reaches the library. On an injected failure errno is set as well as null returned, because the
// start reports the errno.
extern "C" plix_context *__wrap_plix_open(ibv_device *dev)
{
	if (const int e = plix_open_errno.load()) {
		errno = e;
		return nullptr;
	}
	return __real_plix_open(dev);
}

extern "C" int __real_zarnik_device_pf_load(zarnik_device *dev);
// The call is recorded before the hold and the failure are looked at, so a PF whose load fails
// still shows up in the list. A test that expects a rollback therefore sees the failed pf_load
// without a matching pf_unload.
extern "C" int __wrap_zarnik_device_pf_load(zarnik_device *dev)
{
	std::unique_lock<std::mutex> lk(spy.mu);
	spy.calls.push_back("pf_load " + std::to_string(dev->id));
	if (spy.hold) {
		spy.holding = true;
		spy.cv.notify_all();
		// The wait gives up the mutex, which lets the test take it and clear hold; the predicate
		// keeps a spurious wakeup from letting the load go early.
		spy.cv.wait(lk, [] { return !spy.hold; });
	}
	if (int(dev->id) == spy.fail_pf)
		return spy.fail_err;
	// The real load runs without the mutex, so a wrapped call made from inside it can record
	// itself without deadlocking, and the test can read the spy meanwhile.
	lk.unlock();
	return __real_zarnik_device_pf_load(dev);
}

extern "C" void __real_zarnik_device_pf_unload(zarnik_device *dev);
extern "C" void __wrap_zarnik_device_pf_unload(zarnik_device *dev)
{
	{
		// The inner block releases the mutex before the real unload, for the same reason as in the
		// load.
		std::lock_guard<std::mutex> lk(spy.mu);
		spy.calls.push_back("pf_unload " + std::to_string(dev->id));
	}
	__real_zarnik_device_pf_unload(dev);
}

// Records the call and does nothing else; the real VF unload does not run in these tests, so its
// place in the order is what they check.
extern "C" void __wrap_zarnik_device_vfs_unload(zarnik_device *dev)
{
	std::lock_guard<std::mutex> lk(spy.mu);
	spy.calls.push_back("vfs_unload " + std::to_string(dev->id));
}

// The SF layer's shutdown flag is the process's for good: the tests that
// start the controller again after a stop keep it clear.
static std::atomic<bool> sf_shutdown_forward{false};

extern "C" void __real_vnet_sf_prepare_shutdown(void);
// Swallows the call unless a test opts in through sf_shutdown_forward, since one real shutdown
// would make SF requests of later starts in this process fail.
extern "C" void __wrap_vnet_sf_prepare_shutdown(void)
{
	if (sf_shutdown_forward)
		__real_vnet_sf_prepare_shutdown();
}

extern "C" void __real_vnet_sf_unload(vnet_port_ctx **p, int n, bool force);
extern "C" void __wrap_vnet_sf_unload(vnet_port_ctx **p, int n, bool force)
{
	// Stored before forwarding, so the value is there even while the real unload is still running.
	sf_unload_force = force;
	__real_vnet_sf_unload(p, n, force);
}

namespace {

// The HA provider of the tests: each slot answers what the test sets and
// counts its calls.
struct HaSpy {
	// The return values are what a test makes the provider answer. The counters run on across
	// tests, so a check for one start has to compare against values taken before it.
	std::atomic<int> init_ret{0}, mgr_save_ret{0}, prov_save_ret{0};
	std::atomic<int> inits{0}, uninits{0}, mgr_saves{0}, mgr_dels{0}, prov_saves{0}, prov_dels{0};
};
HaSpy ha;

// The comma expressions count the call first and then give the configured answer, so a failing
// init or save is counted too. The balance checks in StartFailure subtract exactly that one.
const zarnik_ha_prov_ops ha_ops = {
	.init = [](zarnik_emu_ha_ctx *) { return ha.inits++, ha.init_ret.load(); },
	.uninit = [](zarnik_emu_ha_ctx *) { ha.uninits++; },
	.mgr_info_save = [](zarnik_context *, plix_context *) { return ha.mgr_saves++, ha.mgr_save_ret.load(); },
	.mgr_info_del = [](zarnik_emu_ha_ctx *) { ha.mgr_dels++; },
	.dev_provider_info_save = [](zarnik_context *) { return ha.prov_saves++, ha.prov_save_ret.load(); },
	.dev_provider_info_del = [](zarnik_emu_ha_ctx *) { ha.prov_dels++; },
	.vq_info_save = nullptr,
	.vq_info_del = nullptr,
	.info_retrieve = nullptr,
	.info_cleanup = nullptr,
	.legacy_info_cleanup = nullptr,
	.global_res_cleanup = nullptr,
};

// On Linux each numeric entry of this directory is a thread of the process; names with a leading
// dot are the directory links. An unreadable directory gives 0, which cannot equal a real thread
// count.
int threads()
{
	int n = 0;
	if (DIR *d = opendir("/proc/self/task")) {
		while (dirent *e = readdir(d))
			n += e->d_name[0] != '.';
		closedir(d);
	}
	return n;
}

// The threads of the process settle: a pipeline or monitor thread that was
// told to end may still be leaving.
int threads_settled(int expected)
{
	// Polls up to 2000 times with 1 ms pauses, so about two seconds at least before giving up. The
	// last count is returned either way, and a leftover thread shows as a number in the caller's
	// comparison.
	int n = threads();
	for (int i = 0; i < 2000 && n != expected; i++) {
		std::this_thread::sleep_for(std::chrono::milliseconds(1));
		n = threads();
	}
	return n;
}

void noop_handler(zarnik_device *) {}

// The card's census once the sessions of a stop have closed (they end on the
// daemon's side after the process closed them): every line with something
// still held or reaped, as "device:kind live/reaped"; empty when nothing is.
std::string census(const std::string &socket)
{
	qorsim_host *host = qorsim_host_open(socket.c_str());
	if (!host)
		return "no census";
	std::string text;
	// Repeats while a session is still live, up to 1000 times with 2 ms pauses. If the sessions
	// never close, the text of the last pass is returned with their lines in it, so a comparison
	// with the empty string fails and names what is held.
	for (int tries = 0; tries < 1000; tries++) {
		qorsim_host_census_row rows[128];
		size_t n = 0;
		if (qorsim_host_census(host, rows, 128, &n)) {
			// A failed query must not look like a clean card, so it yields a non-empty text.
			text = "no census";
			break;
		}
		text.clear();
		bool open = false;
		// The count is bounded by the array as well, because n can be larger than the 128 rows
		// there is room for.
		for (size_t i = 0; i < n && i < 128; i++) {
			const qorsim_host_census_row &r = rows[i];
			open = open || (r.kind == QORSIM_CENSUS_SESSIONS && r.live);
			if (r.live || r.reaped)
				text += std::string(r.device) + ":" + std::to_string(r.kind) + " " + std::to_string(r.live) +
					"/" + std::to_string(r.reaped) + "; ";
		}
		if (!open)
			break;
		std::this_thread::sleep_for(std::chrono::milliseconds(2));
	}
	qorsim_host_close(host);
	return text;
}

// Each test gets its own card, default attributes, the spying HA provider and a cleared log. Tests
// then call start, optionally zarnik_load, and end with zarnik_unload followed by zarnik_destroy;
// after a load that failed by itself, zarnik_destroy alone follows.
class Ctx : public testing::Test {
protected:
	void SetUp() override
	{
		sim_ = core_test::card_start(card_config());
		// card_start reports through EXPECT, which does not stop anything, so this check ends the
		// setup before a test runs against a card that did not start.
		ASSERT_FALSE(HasFailure());
		core_test::attr_defaults(&attr_, "/zarnik_test_ctx_sf");
		zarnik_ha_prov_ops_register(&ha_ops);
		spy.reset();
		sf_unload_force = -1;
		zarnik_test::syslog_clear();
		// Taken last, so threads that the card or the log capture may have brought into this
		// process belong to the baseline and later comparisons see just the controller's.
		start_threads_ = threads();
	}
	void TearDown() override
	{
		// The captured log is printed for failed tests alone, as the start's own messages usually
		// tell which step went wrong.
		if (HasFailure())
			for (const auto &r : zarnik_test::syslog_records())
				fprintf(stderr, "log: %s\n", r.text.c_str());
		zarnik_ha_prov_ops_register(nullptr);
		// Cleared here as well as in disarm, so that a test that ended early cannot make the next
		// one's plix_open fail.
		plix_open_errno = 0;
	}
	virtual std::string card_config() const { return zarnik_test::qorsim_config(); }

	zarnik_context *start(int *err)
	{
		return zarnik_init(&attr_, noop_handler, ZARNIK_MODE_NORM, err);
	}
	// A start that succeeds and its stop.
	void start_and_stop()
	{
		// Starts as -1 so that the check for 0 proves the start wrote it.
		int err = -1;
		zarnik_context *ctx = start(&err);
		ASSERT_NE(ctx, nullptr);
		EXPECT_EQ(err, 0);
		zarnik_unload(ctx);
		zarnik_destroy(ctx);
	}

	std::unique_ptr<zarnik_test::QorsimDaemon> sim_;
	// The context keeps a pointer into this (cfg_profile), so it has to outlive every context
	// started from it; as a fixture member it does.
	zarnik_init_attr attr_ = {};
	int start_threads_ = 0;
};

TEST_F(Ctx, StartsLoadsUnloadsAndEnds20Times)
{
	/* The PFs' SFs go with the unload: nothing is left on the card. */
	attr_.sf_pool_force_destroy = true;
	for (int i = 0; i < 20; i++) {
		SCOPED_TRACE(i);
		int err = -1;
		zarnik_context *ctx = start(&err);
		ASSERT_NE(ctx, nullptr);
		ASSERT_EQ(err, 0);
		EXPECT_EQ(ctx->profile, &main_profile);
		EXPECT_EQ(ctx->cfg_profile, &attr_.cfg_profile);
		ASSERT_EQ(zarnik_load(ctx), 0);
		zarnik_unload(ctx);
		EXPECT_EQ(ctx->shutting_down, 1);
		zarnik_destroy(ctx);
		EXPECT_EQ(threads_settled(start_threads_), start_threads_);
		EXPECT_EQ(census(sim_->socket()), "") << "nothing held, nothing left to reap";
	}
	/* Both plugged static PFs were loaded each time and unloaded last first. */
	std::lock_guard<std::mutex> lk(spy.mu);
	// Six calls a round: two loads, then vfs_unload and pf_unload for each of the two PFs, 120 in
	// all. The order is checked on the first round, the total covers the rest.
	ASSERT_EQ(spy.calls.size(), 20u * 6u);
	EXPECT_EQ(spy.calls[0], "pf_load 0");
	EXPECT_EQ(spy.calls[1], "pf_load 1");
	EXPECT_EQ(spy.calls[2], "vfs_unload 1");
	EXPECT_EQ(spy.calls[3], "pf_unload 1");
	EXPECT_EQ(spy.calls[4], "vfs_unload 0");
	EXPECT_EQ(spy.calls[5], "pf_unload 0");
	EXPECT_EQ(ha.inits, ha.uninits);
	EXPECT_EQ(ha.mgr_saves, ha.mgr_dels);
}

TEST_F(Ctx, ContextIsFilledFromTheCardAndTheAttributes)
{
	// The numbers differ from one another, so two attributes copied into each other's field would
	// be noticed.
	attr_.sf_pool_percent = 30;
	attr_.eth_vq_workers = 5;
	attr_.admin_cmd_workers = 7;
	attr_.force_ab_hotplug_default = true;
	attr_.recovery = true;
	int err = -1;
	zarnik_context *ctx = start(&err);
	ASSERT_NE(ctx, nullptr);
	EXPECT_STREQ(ib_dev_names[0], "qor5_0");
	EXPECT_STREQ(ib_dev_names[1], "qor5_1");
	EXPECT_STREQ(ib_dev_names[2], "");
	ASSERT_NE(ctx->port_ctx[0], nullptr);
	ASSERT_NE(ctx->port_ctx[1], nullptr);
	EXPECT_EQ(ctx->port_ctx[2], nullptr);
	EXPECT_TRUE(ctx->port_ctx[0]->is_static_pf_port);
	EXPECT_FALSE(ctx->port_ctx[1]->is_static_pf_port);
	EXPECT_EQ(ctx->port_ctx[0]->supported_dev_type_mask, 14);
	EXPECT_EQ(ctx->port_ctx[1]->idx, 1);
	EXPECT_NE(ctx->port_ctx[0]->sf_shm_ctx, nullptr);
	// Both ports share one SF registry, so it must be opened once and not closed while the other
	// port still uses it.
	EXPECT_EQ(ctx->port_ctx[0]->sf_shm_ctx, ctx->port_ctx[1]->sf_shm_ctx);
	EXPECT_NE(ctx->port_ctx[0]->ib_ctx, nullptr) << "the port event registration";
	EXPECT_STREQ(ibv_get_device_name(ctx->emu_mgr.ibv_dev), "qor5_0");
	EXPECT_EQ(ctx->emu_mgr.ibv_ctx, ctx->emu_mgr.sctx->context);
	EXPECT_NE(ctx->emu_mgr.ibv_pd, nullptr);
	EXPECT_GE(ctx->emu_mgr.sctx->virtio_net_pfs.max_pfs, 2);
	EXPECT_EQ(ctx->caps.plix_net_caps, &ctx->emu_mgr.sctx->virtio_net_caps);
	EXPECT_TRUE(ctx->caps.recovery);
	EXPECT_EQ(ctx->caps.sf_pool_percent, 30);
	EXPECT_EQ(ctx->eth_vq_workers, 5);
	EXPECT_EQ(ctx->admin_cmd_workers, 7);
	EXPECT_TRUE(ctx->force_ab_hotplug_default);
	EXPECT_EQ(ctx->caps.spec_version, 19) << "the kernel live-migration provider's version";
	EXPECT_GT(ctx->dev_ev_ctx.epfd, 0);
	EXPECT_GT(ctx->ctrl_vq_ev_ctx.epfd, 0);
	EXPECT_GT(ctx->admin_vq_ev_ctx.epfd, 0);
	/* The announce and the MAC command come only with the control queue. */
	if (ctx->max_features & ((1ULL << 21) | (1ULL << 23))) {
		EXPECT_TRUE(ctx->max_features & (1ULL << 17));
	}
	EXPECT_TRUE(zarnik_test::syslog_contains("Worker thread configuration: eth_vq_workers=5, admin_cmd_workers=7"));
	zarnik_unload(ctx);
	zarnik_destroy(ctx);
}

// One start step made to fail: what the caller gets, the line logged, and
// nothing left running.
struct FailCase {
	// The step selects the branch in arm, err is what the start must hand back, and line is a
	// piece of the message it must log. Some pieces stop at "errno(" and so leave the number open.
	const char *name;
	int step;
	int err;
	const char *line;
};

class StartFailure : public Ctx, public testing::WithParamInterface<FailCase> {
protected:
	// Makes one step of the next start fail and remembers the attributes, since some cases break a
	// device name instead of a call. A step without a case here would inject nothing, the start
	// would succeed and the test would fail.
	void arm(int step)
	{
		saved_ = attr_;
		switch (step) {
		case 8:
			zarnik_stub_ibv_get_device_list.arm(nullptr);
			break;
		// This name and the one in the next case are on no device of the card; they are repeated
		// in the expected log lines of the table, so change them together.
		case 9:
			snprintf(attr_.ib_dev_p0, sizeof(attr_.ib_dev_p0), "qor5_9");
			break;
		case 10:
			snprintf(attr_.ib_dev_name, sizeof(attr_.ib_dev_name), "qor5_7");
			break;
		case 11:
			ha.init_ret = -5;
			break;
		// The second argument of arm is how many calls pass before the failing one: with 1 the
		// first port is created and the second call returns -12.
		case 15:
			/* The second port: the first is destroyed again. */
			zarnik_stub_vnet_sf_ib_port_create.arm(-12, 1);
			break;
		case 17:
			// The stub returns a positive 24 while the table expects -24: the start turns this
			// function's positive error into a negative one.
			zarnik_stub_vnet_sf_uevent_monitor_thread_init.arm(24);
			break;
		case 18:
			plix_open_errno = ENXIO;
			break;
		case 19:
			ha.mgr_save_ret = -32;
			break;
		case 20:
			zarnik_stub_ibv_alloc_pd.arm(nullptr);
			// The stubbed null carries no reason, so errno is set beforehand; the table expects it
			// back as -ENOMEM.
			errno = ENOMEM;
			break;
		case 21:
			zarnik_stub_zarnik_prov_init.arm(-95);
			break;
		case 23:
			zarnik_stub_zarnik_prov_caps_query.arm(-5);
			break;
		case 25:
			/* The context, then the PF records. */
			zarnik_stub_zarnik_core_calloc.arm(nullptr, 1);
			break;
		// Four allocations succeed and the fifth fails. The count depends on every
		// zarnik_core_calloc call made earlier in the start, so adding or removing one there
		// shifts which allocation this hits.
		case 28:
			/* The second port's epoll record: the first is unregistered. */
			zarnik_stub_zarnik_core_calloc.arm(nullptr, 4);
			break;
		case 30:
			zarnik_stub_zarnik_prov_cq_dim_init.arm(-12);
			break;
		case 31:
			zarnik_stub_zarnik_lm_prov_init.arm(-22);
			break;
		case 33:
			zarnik_stub_vnet_sf_restore.arm(-5);
			break;
		}
	}
	// Resets every injection, not just the armed one, and restores the attributes, so that the
	// plain start at the end of the test runs with nothing broken.
	void disarm()
	{
		zarnik_stub_ibv_get_device_list.reset();
		zarnik_stub_vnet_sf_ib_port_create.reset();
		zarnik_stub_vnet_sf_uevent_monitor_thread_init.reset();
		zarnik_stub_ibv_alloc_pd.reset();
		zarnik_stub_zarnik_prov_init.reset();
		zarnik_stub_zarnik_prov_caps_query.reset();
		zarnik_stub_zarnik_core_calloc.reset();
		zarnik_stub_zarnik_prov_cq_dim_init.reset();
		zarnik_stub_zarnik_lm_prov_init.reset();
		zarnik_stub_vnet_sf_restore.reset();
		plix_open_errno = 0;
		ha.init_ret = ha.mgr_save_ret = ha.prov_save_ret = 0;
		attr_ = saved_;
	}
	zarnik_init_attr saved_ = {};
};

TEST_P(StartFailure, UndoesEveryStepBefore)
{
	const FailCase &c = GetParam();
	// Snapshots of the running HA counters; the checks below work on the growth since here.
	const int inits = ha.inits, uninits = ha.uninits, mgr_saves = ha.mgr_saves, mgr_dels = ha.mgr_dels;
	const int prov_saves = ha.prov_saves, prov_dels = ha.prov_dels;
	arm(c.step);
	// No row expects 1, so a start that fails without writing err is caught.
	int err = 1;
	zarnik_context *ctx = start(&err);
	// Done before any check, so that no injected failure outlives the start it was meant for.
	disarm();
	EXPECT_EQ(ctx, nullptr);
	EXPECT_EQ(err, c.err);
	EXPECT_TRUE(zarnik_test::syslog_contains(c.line)) << c.line;
	EXPECT_EQ(threads_settled(start_threads_), start_threads_) << "a thread of the start is left";
	EXPECT_EQ(census(sim_->socket()), "") << "nothing held, nothing left to reap";
	// A failed init is counted but owes no uninit. For step 11 inits grows by 1, less 1 gives 0,
	// which must equal the growth of uninits; for a later step both grow by 1. The manager record
	// works the same way with step 19.
	EXPECT_EQ(ha.inits - inits - (c.step == 11), ha.uninits - uninits) << "the HA client ended";
	EXPECT_EQ(ha.mgr_saves - mgr_saves - (c.step == 19), ha.mgr_dels - mgr_dels) << "the manager record deleted";
	/* A provider record left without the manager's would shift the next
	 * start's descriptor slots. */
	EXPECT_EQ(ha.prov_saves - prov_saves, ha.prov_dels - prov_dels) << "the provider record deleted";
	EXPECT_EQ(zarnik_lm_prov_type_get(), ZARNIK_LM_PROV_UNKNOWN) << "the live-migration provider unloaded";
	/* Nothing held: the registry, the ports and the device start again. */
	start_and_stop();
}

// DeviceRecords and PortEvents both fail in zarnik_core_calloc yet end differently: the first
// gives -12, the second -11, the port registration's own error.
INSTANTIATE_TEST_SUITE_P(
	Steps, StartFailure,
	testing::Values(FailCase{"DeviceList", 8, -19, "Failed to get IB device list"},
			FailCase{"EmulationManager", 9, -19, "No emulation manager device(qor5_9) found"},
			FailCase{"StaticPfDevice", 10, -19, "No IB device(qor5_7) found"},
			FailCase{"HaClient", 11, -5, "Failed to init HA, err(-5)"},
			FailCase{"Ports", 15, -12, "Failed to init IB ports, err(-12)"},
			FailCase{"UeventMonitor", 17, -24, "Failed to init uevent monitor thread, err(-24)"},
			FailCase{"EmulationContext", 18, -ENXIO, "Can't open plix dev at qor5_0, errno("},
			FailCase{"HaManagerRecord", 19, -32, "Failed to store mgr info, err(-32)"},
			FailCase{"ProtectionDomain", 20, -ENOMEM, "Failed to create pd, errno("},
			FailCase{"Provider", 21, -95, "Failed to init provider, err(-95)"},
			FailCase{"ProviderCaps", 23, -5, "Failed to query caps, err(-5)"},
			FailCase{"DeviceRecords", 25, -12, "Failed to allocate memory for devlist, errno("},
			FailCase{"PortEvents", 28, -11, "Failed to allocate epoll data for qor5_1"},
			FailCase{"CqModeration", 30, -12, "Failed to init cq dim resources, err(-12)"},
			FailCase{"LiveMigration", 31, -22, "Failed to init lm provider, err(-22)"},
			FailCase{"Sfs", 33, -5, "Failed to load SFs, err(-5)"}),
	[](const testing::TestParamInfo<FailCase> &i) { return std::string(i.param.name); });

TEST_F(Ctx, ACardWithoutHotplugStartsAndSaysSo)
{
	// The card from SetUp is ended first; assigning straight over it would build the new daemon
	// while the old one still existed.
	sim_.reset();
	sim_ = std::make_unique<zarnik_test::QorsimDaemon>(
		zarnik_test::qorsim_config(R"({"capabilities": {"general": {"hotplug_manager": 0}}})"));
	sim_->set_sysfs("/sys");
	ASSERT_TRUE(sim_->start()) << sim_->error();
	int err = -1;
	zarnik_context *ctx = start(&err);
	ASSERT_NE(ctx, nullptr) << err;
	EXPECT_TRUE(zarnik_test::syslog_contains("qor5_0 doesn't support hotplug, hotplug cap: 0"));
	EXPECT_TRUE(zarnik_test::syslog_contains("Scanning preconfigured device"));
	zarnik_unload(ctx);
	zarnik_destroy(ctx);
}

TEST_F(Ctx, AFailedProviderInformationSaveDoesNotStopTheStart)
{
	ha.prov_save_ret = -7;
	int err = -1;
	zarnik_context *ctx = start(&err);
	// Put back before the assertion, because a failed ASSERT leaves the test at once and TearDown
	// does not reset this value.
	ha.prov_save_ret = 0;
	ASSERT_NE(ctx, nullptr);
	EXPECT_EQ(err, 0);
	EXPECT_TRUE(zarnik_test::syslog_contains("Failed to save provider info, ret(-7)"));
	zarnik_unload(ctx);
	zarnik_destroy(ctx);
}

// Which port slots a start fills.
struct PortCase {
	// The attributes of one start and, for each of the three slots, whether it must hold a port.
	// Without either flag slots 0 and 1 are filled; a bond uses slot 2.
	const char *name;
	bool is_lag;
	bool single_port;
	const char *p0;
	bool slot[3];
};

class PortSlots : public Ctx, public testing::WithParamInterface<PortCase> {};

TEST_P(PortSlots, FollowTheAttributes)
{
	const PortCase &c = GetParam();
	attr_.is_lag = c.is_lag;
	attr_.single_port = c.single_port;
	snprintf(attr_.ib_dev_p0, sizeof(attr_.ib_dev_p0), "%s", c.p0);
	// A bond is one device with its own name, which replaces the default qor5_0 from the fixture.
	if (c.is_lag)
		snprintf(attr_.ib_dev_name, sizeof(attr_.ib_dev_name), "qor5_bond_0");
	int err = -1;
	zarnik_context *ctx = start(&err);
	ASSERT_NE(ctx, nullptr) << err;
	for (int j = 0; j < 3; j++)
		EXPECT_EQ(ctx->port_ctx[j] != nullptr, c.slot[j]) << "slot " << j;
	if (c.is_lag) {
		EXPECT_STREQ(ibv_get_device_name(ctx->emu_mgr.ibv_dev), "qor5_bond_0");
	}
	zarnik_unload(ctx);
	zarnik_destroy(ctx);
}

// With both flags set no slot is filled, yet the start succeeds, so unload and destroy also have
// to cope with three empty slots.
INSTANTIATE_TEST_SUITE_P(Attributes, PortSlots,
			 testing::Values(PortCase{"Lag", true, false, "", {false, false, true}},
					 PortCase{"SinglePort", false, true, "", {true, false, false}},
					 PortCase{"LagAndSinglePortNoPortRegistryClosed", true, true, "", {false, false, false}}),
			 [](const testing::TestParamInfo<PortCase> &i) { return std::string(i.param.name); });

TEST_F(Ctx, LoadWithoutAPluggedPfGivesZero)
{
	// Replaced by a card without PFs: the load has nothing to do and must report that as success,
	// not as an error.
	sim_.reset();
	sim_ = std::make_unique<zarnik_test::QorsimDaemon>(zarnik_test::qorsim_config(R"({"pfs": []})"));
	sim_->set_sysfs("/sys");
	ASSERT_TRUE(sim_->start()) << sim_->error();
	int err = -1;
	zarnik_context *ctx = start(&err);
	ASSERT_NE(ctx, nullptr);
	EXPECT_EQ(zarnik_load(ctx), 0);
	EXPECT_TRUE(spy.calls.empty());
	zarnik_unload(ctx);
	zarnik_destroy(ctx);
}

TEST_F(Ctx, AFailingPfUnloadsThoseBeforeItAndDeletesThePooledSfs)
{
	int err = -1;
	zarnik_context *ctx = start(&err);
	ASSERT_NE(ctx, nullptr);
	// PF 0 loads for real and PF 1 fails, so the rollback has one PF to undo. The failed PF gets
	// no unload of its own, which the expected call list below shows.
	spy.fail_pf = 1;
	spy.fail_err = -5;
	// Cleared first so that the later check proves the load set it: -5 is returned and errno holds
	// the positive 5.
	errno = 0;
	EXPECT_EQ(zarnik_load(ctx), -5);
	EXPECT_EQ(errno, 5);
	// The attributes leave sf_pool_force_destroy off, so the 1 comes from the failed load itself,
	// which forces the SFs out.
	EXPECT_EQ(sf_unload_force, 1);
	{
		std::lock_guard<std::mutex> lk(spy.mu);
		EXPECT_EQ(spy.calls, (std::vector<std::string>{"pf_load 0", "pf_load 1", "vfs_unload 0", "pf_unload 0"}));
	}
	EXPECT_TRUE(zarnik_test::syslog_contains("Failed to load PF 1, err(-5)"));
	EXPECT_TRUE(zarnik_test::syslog_contains("Failed to load PF devices, err(-5)"));
	spy.reset();
	zarnik_destroy(ctx);
}

// A hot-unplugged PF and one whose unplug timed out are skipped.
TEST_F(Ctx, UnpluggedPfsAreNoFailure)
{
	int err = -1;
	zarnik_context *ctx = start(&err);
	ASSERT_NE(ctx, nullptr);
	// On Linux -108 is ESHUTDOWN and -110 is ETIMEDOUT. Both mean that the device is gone, so the
	// load goes on and returns 0, unlike the -5 of the test before.
	for (const auto &[ret, line] : {std::pair{-108, "PF 0 was hotunplugged during load, skipping"},
					std::pair{-110, "PF 0 unplug timed out, device removed, skipping"}}) {
		spy.reset();
		spy.fail_pf = 0;
		spy.fail_err = ret;
		EXPECT_EQ(zarnik_load(ctx), 0);
		EXPECT_TRUE(zarnik_test::syslog_contains(line)) << line;
		// Undoes the PF loads of this round but keeps the context, so the next round can load
		// again on the same start.
		zarnik_device_unload(ctx);
	}
	spy.reset();
	zarnik_unload(ctx);
	zarnik_destroy(ctx);
}

TEST_F(Ctx, LoadWithoutItsPfArrayLoadsNothing)
{
	int err = -1;
	zarnik_context *ctx = start(&err);
	ASSERT_NE(ctx, nullptr);
	// Armed after the start, so the first allocation of the load is the one that fails, before any
	// PF is touched.
	zarnik_stub_zarnik_core_calloc.arm(nullptr);
	errno = 0;
	EXPECT_EQ(zarnik_load(ctx), -12);
	zarnik_stub_zarnik_core_calloc.reset();
	EXPECT_EQ(errno, 12);
	EXPECT_TRUE(spy.calls.empty());
	EXPECT_EQ(sf_unload_force, 1);
	zarnik_destroy(ctx);
}

TEST_F(Ctx, ShutdownFromAnotherThreadDuringALoadActsOnce)
{
	// Here the real SF shutdown has to run, since it is what makes the held PF's SF request end
	// with -125, ECANCELED on Linux.
	sf_shutdown_forward = true;
	int err = -1;
	zarnik_context *ctx = start(&err);
	ASSERT_NE(ctx, nullptr);
	{
		std::lock_guard<std::mutex> lk(spy.mu);
		// Set before the loader thread exists; set later, the load could pass the wrapper before
		// the hold takes effect.
		spy.hold = true;
	}
	/* The held PF's SF request comes after the shutdown: abandoned, the
	 * PF does not open and the load ends with it. */
	std::thread loader([&] { EXPECT_EQ(zarnik_load(ctx), -125); });
	{
		std::unique_lock<std::mutex> lk(spy.mu);
		// Returns once the loader stands inside the PF load, so the shutdown certainly falls in
		// the middle of it. The predicate also covers a notify that came before this wait.
		spy.cv.wait(lk, [] { return spy.holding; });
	}
	// Called twice to show that the second call changes nothing: the log line must appear once.
	std::thread other([&] {
		zarnik_prepare_shutdown(ctx);
		zarnik_prepare_shutdown(ctx);
	});
	// Joined before the release, so the shutdown is complete when the held PF goes on; otherwise
	// its SF request could still succeed.
	other.join();
	{
		std::lock_guard<std::mutex> lk(spy.mu);
		spy.hold = false;
		spy.cv.notify_all();
	}
	loader.join();
	EXPECT_EQ(ctx->shutting_down, 1);
	int lines = 0;
	for (const auto &r : zarnik_test::syslog_records())
		lines += r.text.find("Shutdown requested, aborting in-flight device loading") != std::string::npos;
	EXPECT_EQ(lines, 1);
	zarnik_unload(ctx);
	zarnik_destroy(ctx);
}

TEST_F(Ctx, SwitchesReturnTheProvidersResult)
{
	int err = -1;
	zarnik_context *ctx = start(&err);
	ASSERT_NE(ctx, nullptr);
	/* The hardware-queue provider leaves them to the framework's defaults. */
	EXPECT_EQ(zarnik_rx_dma_q_count_update(ctx, 4), 0);
	// -95 is EOPNOTSUPP on Linux and comes back to the caller unchanged, while the queue count
	// update above reports 0.
	EXPECT_EQ(zarnik_rx_cq_dim_config(ctx, true), -95);
	EXPECT_EQ(zarnik_dma_q_rec_config(ctx, true), -95);
	zarnik_unload(ctx);
	zarnik_destroy(ctx);
}

} // namespace
