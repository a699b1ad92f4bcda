// Devices brought up and down on a qorsimd of each test's own, through the
// real SF layer: the load of the static PFs (set-up, SF creation, the open
// queue, open), their unload, what each failure of set-up and open leaves
// behind, a drain that takes only its own devices, the close refusals, and
// the configuration the host reads.
#include <gtest/gtest.h>

#include <infiniband/verbs.h>

#include <algorithm>
#include <atomic>
#include <cstring>
#include <future>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include <plix/plix_context.h>
#include <plix/plix_pci.h>
#include <plix/plix_virtio_ctrl.h>
#include <vnet_io_engine/zarnik_ha_prov.h>
#include <vnet_io_engine/zarnik_lm_prov.h>
#include <vnet_sf_mgmt/vnet_port_ctx.h>
#include <vnet_sf_mgmt/vnet_sf_pool.h>
#include <vnet_sf_mgmt/vnet_sf_prov.h>
#include <zarnik/zarnik_device.h>
#include <zarnik/zarnik_errno.h>
#include <zarnik/zarnik_utils.h>

#include "core_sandbox.h"
#include "qorsim_host/qorsim_host.h"
#include "zarnik_core/zarnik_ctx.h"
#include "zarnik_core/zarnik_dev.h"
#include "zarnik_core/zarnik_rec_hooks.h"
#include "zarnik_core_internal.h"
#include "zarnik_test/qorsim_daemon.h"
#include "zarnik_test/rec_files.h"
#include "zarnik_test/sandbox.h"
#include "zarnik_test/stub.h"
#include "zarnik_test/syslog_capture.h"

// Failure injection in front of the steps of the open.
ZARNIK_DEFINE_WRAP(plix_virtio_net_ctrl_open, plix_virtio_net_ctrl *,
		   (plix_context * s, const plix_virtio_net_ctrl_attr *a), (s, a))
ZARNIK_DEFINE_WRAP(zarnik_prov_host_channel_init, int, (zarnik_device * d), (d))
ZARNIK_DEFINE_WRAP(zarnik_lm_prov_emu_dev_init, int, (zarnik_device * d, bool r), (d, r))
ZARNIK_DEFINE_WRAP(zarnik_lm_prov_admin_init, int, (zarnik_device * d, bool a), (d, a))
ZARNIK_DEFINE_WRAP(zarnik_epoll_add, int, (int e, int fd, zarnik_epoll_data *d), (e, fd, d))
ZARNIK_DEFINE_WRAP(plix_virtio_net_ctrl_progress, int, (plix_virtio_net_ctrl * c), (c))
ZARNIK_DEFINE_WRAP(zarnik_device_stop, int, (void *d), (d))

// The SF layer's shutdown flag is the process's for good; these tests start
// the controller again after a stop, so the flag stays clear (what it stops,
// SF creation in flight, is what the SF layer's own tests cover).
extern "C" void __wrap_vnet_sf_prepare_shutdown(void) {}

namespace {

constexpr uint64_t bit(int n) { return 1ULL << n; }

std::atomic<int> handled{0};
void count_handler(zarnik_device *) { handled++; }

class Dev : public testing::Test {
protected:
	void SetUp() override
	{
		sim_ = core_test::card_start(card_config());
		ASSERT_FALSE(HasFailure());
		core_test::attr_defaults(&attr_, "/zarnik_test_dev_sf");
		attr_.recovery = false;
		zarnik_test::syslog_clear();
		handled = 0;
		zarnik_dev_timing_in_force.open_retry_us = 100;
		host_ = qorsim_host_open(sim_->socket().c_str());
		ASSERT_NE(host_, nullptr);
	}
	void TearDown() override
	{
		if (HasFailure())
			for (const auto &r : zarnik_test::syslog_records())
				fprintf(stderr, "log: %s\n", r.text.c_str());
		if (host_)
			qorsim_host_close(host_);
	}
	virtual std::string card_config() const { return zarnik_test::qorsim_config(); }

	zarnik_context *start()
	{
		int err = -1;
		zarnik_context *ctx = zarnik_init(&attr_, count_handler, ZARNIK_MODE_NORM, &err);
		EXPECT_EQ(err, 0);
		return ctx;
	}
	void stop(zarnik_context *ctx)
	{
		zarnik_unload(ctx);
		zarnik_destroy(ctx);
	}

	// The PF record `i` as the load fills it before its PF load.
	zarnik_device *pf_record(zarnik_context *ctx, int i)
	{
		std::vector<plix_pci *> pfs(size_t(ctx->emu_mgr.sctx->virtio_net_pfs.max_pfs));
		EXPECT_GE(plix_get_pf_list(ctx->emu_mgr.sctx, PLIX_VIRTIO_NET, pfs.data()), 0);
		zarnik_device *dev = &ctx->dev_list[i];
		dev->ctx = ctx;
		dev->id = uint16_t(i);
		dev->plix.pci = pfs[size_t(i)];
		dev->type = VNET_DEV_TYPE_STATIC_PF;
		dev->vuid = dev->plix.pci->vuid;
		return dev;
	}
	static bool opened(zarnik_device *dev)
	{
		return (__atomic_load_n(&dev->status, __ATOMIC_ACQUIRE) & ZARNIK_DEV_OPENED) != 0;
	}
	// Whether the static-PF SF number is free on port 0 (taken and put back).
	static bool sf_num_free(zarnik_context *ctx, uint16_t sf_num)
	{
		if (vnet_sf_id_get(ctx->port_ctx[0], VNET_DEV_TYPE_STATIC_PF, sf_num) != sf_num)
			return false;
		vnet_sf_id_put(ctx->port_ctx[0], VNET_DEV_TYPE_STATIC_PF, sf_num);
		return true;
	}
	std::pair<uint32_t, uint32_t> census() { return core_test::census(host_); }
	qorsim_host_regs regs(uint16_t vhca)
	{
		qorsim_host_regs r = {};
		size_t count = 0;
		EXPECT_EQ(qorsim_host_read_regs(host_, vhca, &r, nullptr, 0, &count), 0);
		return r;
	}
	std::vector<uint16_t> pf_vhcas()
	{
		qorsim_host_function f[16];
		size_t n = 0;
		EXPECT_EQ(qorsim_host_list_functions(host_, f, 16, &n), 0);
		std::vector<uint16_t> out;
		for (size_t i = 0; i < n && i < 16; i++)
			if (f[i].kind == QORSIM_HOST_STATIC_PF)
				out.push_back(f[i].vhca_id);
		return out;
	}

	std::unique_ptr<zarnik_test::QorsimDaemon> sim_;
	qorsim_host *host_ = nullptr;
	zarnik_init_attr attr_ = {};
};

// Both static PFs come up through the real SF layer; their unload gives the
// SFs back to the pool (the next start finds them again) or, with
// "sf_pool_force_destroy", deletes them.
TEST_F(Dev, TwoStaticPfsLoadOpenAndUnload)
{
	for (bool force : {false, true}) {
		SCOPED_TRACE(force);
		attr_.sf_pool_force_destroy = force;
		zarnik_context *ctx = start();
		ASSERT_NE(ctx, nullptr);
		handled = 0;
		ASSERT_EQ(zarnik_load(ctx), 0);
		EXPECT_EQ(handled, 2);
		for (int i = 0; i < 2; i++) {
			zarnik_device *dev = &ctx->dev_list[i];
			SCOPED_TRACE(i);
			EXPECT_TRUE(opened(dev));
			EXPECT_EQ(dev->type, VNET_DEV_TYPE_STATIC_PF);
			ASSERT_NE(dev->sf_ctx, nullptr);
			EXPECT_EQ(dev->sf_ctx->sf_num, 1000u + i);
			EXPECT_EQ(zarnik_dev_hash_find(ctx, dev->vuid), dev);
			EXPECT_NE(dev->plix.ctrl, nullptr);
			EXPECT_NE(dev->plix.sf_x_mkey, nullptr);
			EXPECT_EQ(dev->ctrl_vq_handler_ctx, dev);
			EXPECT_EQ(dev->mac_table.table_size, 64u);
			EXPECT_EQ(dev->vlan_table.table_size, 4096u);
		}
		EXPECT_EQ(census().first, 2u);
		zarnik_unload(ctx);
		for (int i = 0; i < 2; i++) {
			EXPECT_FALSE(opened(&ctx->dev_list[i]));
			EXPECT_EQ(ctx->dev_list[i].sf_ctx, nullptr);
			EXPECT_EQ(ctx->dev_list[i].plix.ctrl, nullptr);
			EXPECT_EQ(zarnik_dev_hash_find(ctx, ctx->dev_list[i].vuid), nullptr);
		}
		zarnik_destroy(ctx);
		const auto [sf_ports, other] = census();
		EXPECT_EQ(sf_ports, force ? 0u : 2u) << "kept for the next start unless forced";
		EXPECT_EQ(other, 0u) << "nothing else held";
	}
}

// A card that refuses to add the SF's port: the PF does not open, -1046, its
// SF number is free again.
// With "recovery" on, each PF's record holds its identity after its first
// open and is kept across a controller restart: the PFs come back
// recovering, on the SF numbers their records hold.
TEST_F(Dev, RecordsBringThePfsBackAfterARestart)
{
	ASSERT_TRUE(zarnik_test::rec_dir_make());
	attr_.recovery = true;
	zarnik_context *ctx = start();
	ASSERT_NE(ctx, nullptr);
	ASSERT_EQ(zarnik_load(ctx), 0);
	std::vector<std::string> vuids;
	for (int i = 0; i < 2; i++) {
		zarnik_device *dev = &ctx->dev_list[i];
		vuids.push_back(dev->vuid);
		EXPECT_FALSE(zarnik_rec_hooks_get()->is_recovering(dev));
		EXPECT_EQ(zarnik_test::rec_num<uint32_t>(dev->vuid, REC_KEY_SF_NUM), 1000u + i);
		EXPECT_EQ(zarnik_test::rec_num<uint16_t>(dev->vuid, REC_KEY_PF_ID), i);
	}
	stop(ctx);

	ctx = start();
	ASSERT_NE(ctx, nullptr);
	ASSERT_EQ(zarnik_load(ctx), 0);
	for (int i = 0; i < 2; i++) {
		zarnik_device *dev = &ctx->dev_list[i];
		SCOPED_TRACE(i);
		EXPECT_TRUE(opened(dev));
		EXPECT_TRUE(zarnik_rec_hooks_get()->is_recovering(dev));
		ASSERT_NE(dev->sf_ctx, nullptr);
		EXPECT_EQ(dev->sf_ctx->sf_num, 1000u + i);
	}
	EXPECT_EQ(__atomic_load_n(&ctx->recovery_corrupted, __ATOMIC_SEQ_CST), 0);
	stop(ctx);

	/* A record naming another port than the configured static-PF device:
	 * that PF's set-up fails, recovery is marked corrupted, its record goes. */
	{
		zarnik_sysfs f = {};
		ASSERT_EQ(zarnik_sysfs_file_open(&f, SYSFS_TYPE_REC_DEV, vuids[0].c_str()), 0);
		zarnik_rec r = {};
		snprintf(r.port_ib_dev, sizeof(r.port_ib_dev), "renamed_0");
		const rec_key key = REC_KEY_PORT_IB_DEV;
		ASSERT_EQ(zarnik_rec_config_handle(&f, &key, 1, &r, true), 0);
		zarnik_sysfs_file_close(&f);
	}
	zarnik_test::syslog_clear();
	ctx = start();
	ASSERT_NE(ctx, nullptr);
	EXPECT_EQ(zarnik_load(ctx), -ZARNIK_ERR_REC_CONFIG_LOAD);
	EXPECT_TRUE(zarnik_test::syslog_contains("ib_dev_for_static_pf changed for " + vuids[0]));
	EXPECT_EQ(__atomic_load_n(&ctx->recovery_corrupted, __ATOMIC_SEQ_CST), 1);
	EXPECT_FALSE(zarnik_sysfs_file_exist(SYSFS_TYPE_REC_DEV, vuids[0].c_str()));
	stop(ctx);
}

TEST_F(Dev, RefusedSfCreationGivesTheSfNumberBack)
{
	zarnik_context *ctx = start();
	ASSERT_NE(ctx, nullptr);
	qorsim_host_nl_fault f = {false, 0, EPERM, "refused", 1000};
	ASSERT_EQ(qorsim_host_inject_nl_fault(host_, &f), 0);
	EXPECT_EQ(zarnik_load(ctx), -1046);
	ASSERT_EQ(qorsim_host_clear_faults(host_), 0);
	EXPECT_TRUE(zarnik_test::syslog_contains("Failed to create SF, err(-1046)"));
	EXPECT_FALSE(opened(&ctx->dev_list[0]));
	EXPECT_TRUE(sf_num_free(ctx, 1000));
	stop(ctx);
	EXPECT_EQ(census(), std::make_pair(0u, 0u));
}

// The controller open is tried 50 times, 10 ms apart; a failed attempt
// leaves no controller behind.
TEST_F(Dev, ControllerOpenIsTriedFiftyTimes)
{
	for (const auto &[failures, ok] : {std::pair{49, true}, std::pair{50, false}}) {
		SCOPED_TRACE(failures);
		zarnik_context *ctx = start();
		ASSERT_NE(ctx, nullptr);
		zarnik_stub_plix_virtio_net_ctrl_open.reset();
		zarnik_stub_plix_virtio_net_ctrl_open.arm(nullptr, 0, uint64_t(failures));
		zarnik_test::syslog_clear();
		const int err = zarnik_load(ctx);
		zarnik_stub_plix_virtio_net_ctrl_open.disarm();
		EXPECT_EQ(zarnik_stub_plix_virtio_net_ctrl_open.calls(), ok ? 50u + 1u : 50u);
		EXPECT_EQ(err, ok ? 0 : -1026);
		EXPECT_EQ(opened(&ctx->dev_list[0]), ok);
		EXPECT_TRUE(zarnik_test::syslog_contains("Failed to open device(possibly flr), retry(" +
							 std::to_string(failures) + ")"));
		if (!ok) {
			EXPECT_TRUE(zarnik_test::syslog_contains("Failed to open device, err(-1026)"));
			EXPECT_EQ(ctx->dev_list[0].plix.ctrl, nullptr);
			EXPECT_EQ(ctx->dev_list[0].eth_vqs, nullptr);
			EXPECT_TRUE(sf_num_free(ctx, 1000));
		}
		stop(ctx);
		EXPECT_EQ(census().second, 0u);
	}
}

// One step of the open after the controller made to fail: the PF does not
// open and nothing of it is left.
struct OpenStep {
	const char *name;
	int step;
	int err;
	const char *line;
};

class OpenFailure : public Dev, public testing::WithParamInterface<OpenStep> {};

TEST_P(OpenFailure, ReleasesEverything)
{
	const OpenStep &c = GetParam();
	attr_.sf_pool_force_destroy = true;
	zarnik_context *ctx = start();
	ASSERT_NE(ctx, nullptr);
	switch (c.step) {
	case 9: zarnik_stub_zarnik_prov_host_channel_init.arm(c.err); break;
	case 10: zarnik_stub_zarnik_lm_prov_emu_dev_init.arm(c.err); break;
	case 11: zarnik_stub_zarnik_lm_prov_admin_init.arm(c.err); break;
	/* The ports registered theirs at start: the device's is the next. */
	case 13: zarnik_stub_zarnik_epoll_add.arm(-9); break;
	case 16: zarnik_stub_plix_virtio_net_ctrl_progress.arm(c.err); break;
	}
	EXPECT_EQ(zarnik_load(ctx), c.err);
	zarnik_stub_zarnik_prov_host_channel_init.reset();
	zarnik_stub_zarnik_lm_prov_emu_dev_init.reset();
	zarnik_stub_zarnik_lm_prov_admin_init.reset();
	zarnik_stub_zarnik_epoll_add.reset();
	zarnik_stub_plix_virtio_net_ctrl_progress.reset();
	EXPECT_TRUE(zarnik_test::syslog_contains(c.line)) << c.line;
	zarnik_device *dev = &ctx->dev_list[0];
	EXPECT_FALSE(opened(dev));
	EXPECT_EQ(dev->plix.ctrl, nullptr);
	EXPECT_EQ(dev->plix.sf_x_mkey, nullptr);
	EXPECT_EQ(dev->emu_dev_ctx.handler, nullptr);
	EXPECT_EQ(dev->eth_vqs, nullptr);
	EXPECT_EQ(dev->mac_table.entries, nullptr);
	EXPECT_EQ(dev->sf_ctx, nullptr);
	EXPECT_EQ(zarnik_dev_hash_find(ctx, dev->vuid), nullptr);
	EXPECT_TRUE(sf_num_free(ctx, 1000));
	zarnik_destroy(ctx);
	EXPECT_EQ(census(), std::make_pair(0u, 0u)) << "no controller, key or SF left on the card";
}

INSTANTIATE_TEST_SUITE_P(
	Steps, OpenFailure,
	testing::Values(OpenStep{"HostChannel", 9, -5, "Failed to create dma q to read index"},
			OpenStep{"LiveMigrationState", 10, -12, "Failed to init emu dev lm ctx, err(-12)"},
			OpenStep{"LiveMigrationAdmin", 11, -22, "Failed to init admin vq, ret(-22)"},
			OpenStep{"EventRegistration", 13, -1005, "Failed to register device event, err(-1005)"},
			OpenStep{"FirstProgress", 16, -19, "Failed to do ctrl progress, err(-19)"}),
	[](const testing::TestParamInfo<OpenStep> &i) { return std::string(i.param.name); });

// A shutdown while devices wait on the open queue: each fails with -125
// unopened, its SF back in the pool and its number free.
TEST_F(Dev, ShutdownDuringALoadFailsEveryQueuedDevice)
{
	zarnik_context *ctx = start();
	ASSERT_NE(ctx, nullptr);
	zarnik_dev_wq_params *q = zarnik_open_queue(ctx, VNET_DEV_TYPE_STATIC_PF);
	zarnik_device *devs[2] = {pf_record(ctx, 0), pf_record(ctx, 1)};
	for (zarnik_device *d : devs)
		ASSERT_EQ(zarnik_device_setup_req(d), 0);
	/* Both SFs exist before the shutdown. */
	for (int i = 0; i < 20000; i++) {
		int n = 0;
		pthread_mutex_lock(&q->fifo.fifo_mutex);
		zarnik_device *d;
		TAILQ_FOREACH(d, &q->fifo.fifo_head, entry)
			n++;
		pthread_mutex_unlock(&q->fifo.fifo_mutex);
		if (n == 2)
			break;
		std::this_thread::sleep_for(std::chrono::milliseconds(1));
	}
	zarnik_prepare_shutdown(ctx);
	EXPECT_EQ(zarnik_device_open_wq(ctx, VNET_DEV_TYPE_STATIC_PF, 2), -125);
	for (zarnik_device *d : devs) {
		EXPECT_FALSE(opened(d));
		EXPECT_EQ(d->sf_ctx, nullptr);
	}
	EXPECT_TRUE(sf_num_free(ctx, 1000));
	EXPECT_TRUE(sf_num_free(ctx, 1001));
	EXPECT_EQ(census().first, 2u) << "both SFs kept in the pool";
	for (uint32_t n : {1000u, 1001u}) {
		vnet_sf_context *sf = vnet_sf_pool_get(ctx->port_ctx[0], n);
		EXPECT_NE(sf, nullptr) << n;
		if (sf)
			vnet_sf_pool_put(ctx->port_ctx[0], sf);
	}
	stop(ctx);
}

// A drain takes only as many devices as its loader asked for: a second
// loader's device stays queued for it.
TEST_F(Dev, ADrainTakesOnlyItsOwnDevices)
{
	zarnik_context *ctx = start();
	ASSERT_NE(ctx, nullptr);
	zarnik_device *a = pf_record(ctx, 0), *b = pf_record(ctx, 1);
	ASSERT_EQ(zarnik_device_setup_req(a), 0);
	ASSERT_EQ(zarnik_device_setup_req(b), 0);
	/* Both completions may be on the queue before the first drain. */
	std::this_thread::sleep_for(std::chrono::milliseconds(200));
	EXPECT_EQ(zarnik_device_open_wq(ctx, VNET_DEV_TYPE_STATIC_PF, 1), 0);
	EXPECT_EQ(int(opened(a)) + int(opened(b)), 1) << "one device for one drain";
	EXPECT_EQ(zarnik_device_open_wq(ctx, VNET_DEV_TYPE_STATIC_PF, 1), 0);
	EXPECT_TRUE(opened(a));
	EXPECT_TRUE(opened(b));
	stop(ctx);
}

// Two loaders on one open queue at once each get their own device.
TEST_F(Dev, TwoLoadersOnOneQueueBothOpen)
{
	zarnik_context *ctx = start();
	ASSERT_NE(ctx, nullptr);
	zarnik_device *a = pf_record(ctx, 0), *b = pf_record(ctx, 1);
	for (int round = 0; round < 5; round++) {
		SCOPED_TRACE(round);
		auto la = std::async(std::launch::async, [&] { return zarnik_device_pf_load(a); });
		auto lb = std::async(std::launch::async, [&] { return zarnik_device_pf_load(b); });
		ASSERT_EQ(la.wait_for(std::chrono::seconds(60)), std::future_status::ready);
		ASSERT_EQ(lb.wait_for(std::chrono::seconds(60)), std::future_status::ready);
		EXPECT_EQ(la.get(), 0);
		EXPECT_EQ(lb.get(), 0);
		EXPECT_TRUE(opened(a));
		EXPECT_TRUE(opened(b));
		zarnik_device_pf_unload(a);
		zarnik_device_pf_unload(b);
	}
	stop(ctx);
}

// Close refusals: a device that is not opened, after a stop attempt; a held
// device reference, named, with nothing released.
TEST_F(Dev, CloseRefusals)
{
	zarnik_context *ctx = start();
	ASSERT_NE(ctx, nullptr);
	ASSERT_EQ(zarnik_load(ctx), 0);
	zarnik_device *dev = &ctx->dev_list[0];

	const zarnik_ref_timing saved = zarnik_ref_timing_get();
	zarnik_ref_timing_set({100, 20, saved.teardown_ms});
	ASSERT_TRUE(zarnik_is_dev_open_and_dev_get(dev, "test_holder"));
	zarnik_stub_zarnik_device_stop.reset();
	EXPECT_EQ(zarnik_device_close(dev), -110);
	zarnik_ref_timing_set(saved);
	EXPECT_EQ(zarnik_stub_zarnik_device_stop.calls(), 1u);
	EXPECT_TRUE(zarnik_test::syslog_contains("holders(test_holder x1)"));
	EXPECT_TRUE(zarnik_test::syslog_contains("Can't close dev, timeout"));
	EXPECT_FALSE(opened(dev)) << "closed for new references";
	EXPECT_NE(dev->plix.ctrl, nullptr) << "nothing released";
	EXPECT_NE(dev->sf_ctx, nullptr);
	EXPECT_NE(dev->eth_vqs, nullptr);
	EXPECT_EQ(zarnik_dev_hash_find(ctx, dev->vuid), dev);
	zarnik_refcount_dec(&dev->dev_ref, "test_holder");

	/* Not opened: -1 after a stop attempt. */
	zarnik_stub_zarnik_device_stop.reset();
	EXPECT_EQ(zarnik_device_close(dev), -1);
	EXPECT_EQ(zarnik_stub_zarnik_device_stop.calls(), 1u);
	EXPECT_TRUE(zarnik_test::syslog_contains("Device is not opened, but trying to close"));

	/* Opened again for the unload to release it. */
	pthread_mutex_lock(&dev->lock);
	dev->status = ZARNIK_DEV_OPENED;
	pthread_mutex_unlock(&dev->lock);
	stop(ctx);
	EXPECT_EQ(census().second, 0u);
}

// What the host reads after the open: the default features (a static PF of
// the sample card is not transitional and has an admin queue), the MAC base
// of the profile for PF 0 and the base + 1 for PF 1.
TEST_F(Dev, TheHostReadsTheDefaultConfiguration)
{
	attr_.cfg_profile.pf_mac_base = 0x001122334400ULL;
	zarnik_context *ctx = start();
	ASSERT_NE(ctx, nullptr);
	ASSERT_EQ(zarnik_load(ctx), 0);
	const uint64_t always = bit(0) | bit(1) | bit(11) | bit(12) | bit(33) | bit(37);
	for (int i = 0; i < 2; i++) {
		SCOPED_TRACE(i);
		const zarnik_device *dev = &ctx->dev_list[i];
		const qorsim_host_regs r = regs(uint16_t(dev->plix.pci->mpci.vhca_id));
		EXPECT_EQ(r.device_feature & always, always);
		EXPECT_EQ(r.mac, 0x001122334400ULL + i);
		/* The sample card offers PF admin queues: one behind the data
		 * queues that the function's vectors leave room for. */
		EXPECT_EQ(r.device_feature & bit(41), bit(41));
		const uint16_t queues = uint16_t(std::min<int>(r.num_msix, 256) - 1);
		EXPECT_EQ(r.num_queues, queues);
		EXPECT_EQ(r.max_virtqueue_pairs, (queues - 1) / 2);
		EXPECT_EQ(dev->plix.dev_attr->vattr.admin_queue_num, 1);
		EXPECT_EQ(dev->plix.dev_attr->vattr.admin_queue_index, 2 * ((queues - 1) / 2) + 1);
	}
	EXPECT_TRUE(zarnik_test::syslog_contains("Generate MAC for PF based on config file"));
	EXPECT_TRUE(zarnik_test::syslog_contains("MAC: 00:11:22:33:44:01"));
	stop(ctx);
}

// A host driver already at DRIVER_OK keeps what it has: nothing is written,
// a warning says so.
TEST_F(Dev, ADriverAtDriverOkKeepsItsConfiguration)
{
	attr_.cfg_profile.pf_mac_base = 0x001122334400ULL;
	const std::vector<uint16_t> pfs = pf_vhcas();
	ASSERT_FALSE(pfs.empty());
	for (uint64_t s : {1, 3, 11, 15})
		ASSERT_EQ(qorsim_host_write_reg(host_, pfs[0], QORSIM_HOST_REG_DEVICE_STATUS, 0, s), 0);
	const qorsim_host_regs before = regs(pfs[0]);
	ASSERT_TRUE(before.device_status & 4);
	zarnik_context *ctx = start();
	ASSERT_NE(ctx, nullptr);
	ASSERT_EQ(zarnik_load(ctx), 0);
	const qorsim_host_regs after = regs(pfs[0]);
	EXPECT_EQ(after.device_feature, before.device_feature);
	EXPECT_EQ(after.mac, before.mac);
	EXPECT_TRUE(zarnik_test::syslog_contains("Default config is not done due to driver_ok"));
	stop(ctx);
}

} // namespace
