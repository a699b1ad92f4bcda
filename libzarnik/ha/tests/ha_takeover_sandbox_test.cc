// The takeover of a previous instance's queue objects through a context
// imported from a session on a qorsimd of the test's own: the teardown's two
// passes, their bounds, and the release of the old context after the last
// record.
#include <gtest/gtest.h>

#include <atomic>
#include <cstring>
#include <dirent.h>
#include <string>
#include <sys/mman.h>
#include <thread>
#include <unistd.h>
#include <vector>

#include <infiniband/verbs.h>
#include <libwq/wq.h>
#include <qor5/qor5dv.h>
#include <vnet_io_engine/zarnik_ha_prov.h>
#include <zarnik/zarnik_config.h>
#include <zarnik/zarnik_types.h>
#include <zarnik_ha/zarnik_ha_client.h>

#include <fwif/layout.h>
#include <fwif/mbox.h>
#include <fwif/objects.h>
#include <fwif/opcodes.h>

#include "zarnik_test/qorsim_daemon.h"
#include "zarnik_test/syslog_capture.h"

using zarnik_test::syslog_text;

namespace {

size_t lines_with(const std::string &needle)
{
	size_t n = 0;
	for (const auto &r : zarnik_test::syslog_records())
		n += r.text.find(needle) != std::string::npos;
	return n;
}

// Whether this process holds a descriptor of the memory file `name`.
bool memfd_held(const std::string &name)
{
	DIR *d = opendir("/proc/self/fd");
	if (!d)
		return false;
	const std::string want = "/memfd:" + name + " ";
	bool held = false;
	while (struct dirent *e = readdir(d)) {
		char target[256] = {};
		const std::string link = std::string("/proc/self/fd/") + e->d_name;
		if (readlink(link.c_str(), target, sizeof(target) - 1) > 0 &&
		    std::string(target).compare(0, want.size(), want) == 0)
			held = true;
	}
	closedir(d);
	return held;
}

// Queue records whose objects the card does not know: every stop fails.
zarnik_ha_dev_info *unknown_objects(const std::string &vuid, uint32_t pairs, bool ctrl, bool admin)
{
	auto *d = static_cast<zarnik_ha_dev_info *>(calloc(1, sizeof(zarnik_ha_dev_info)));
	snprintf(d->vuid, sizeof(d->vuid), "%s", vuid.c_str());
	d->sq_count = d->rq_count = pairs;
	d->sq = static_cast<zarnik_ha_sq_info *>(calloc(pairs ? pairs : 1, sizeof(zarnik_ha_sq_info)));
	d->rq = static_cast<zarnik_ha_rq_info *>(calloc(pairs ? pairs : 1, sizeof(zarnik_ha_rq_info)));
	for (uint32_t i = 0; i < pairs; i++) {
		d->sq[i].sq_db_obj_id = 0x7000 + i;
		d->sq[i].sq_db_handle = 1;
		d->rq[i].rq_db_obj_id = 0x7100 + i;
		d->rq[i].rq_db_handle = 1;
		d->rq[i].nw_rq_handler_obj_id = 0x7200 + i;
		d->rq[i].nw_rq_handler_handle = 1;
		d->rq[i].rq_db_eu_pos = uint16_t(i);
	}
	d->ctrl_vq_valid = ctrl;
	d->control_vq.ctrl_handler_obj_id = 0x7300;
	d->admin_vq_valid = admin;
	d->admin_vq.ctrl_handler_obj_id = 0x7301;
	d->sf_cmd_fd = uint32_t(memfd_create(("sf-" + vuid).c_str(), MFD_CLOEXEC));
	return d;
}

class HaTakeover : public testing::Test {
protected:
	void SetUp() override
	{
		saved_ = zarnik::ha::timing_in_force;
		zarnik::ha::timing_in_force.pass_timeout_ms = 300;
		ASSERT_TRUE(sim_.start()) << sim_.error();
		int n = 0;
		ibv_device **list = ibv_get_device_list(&n);
		ASSERT_NE(list, nullptr);
		for (int i = 0; i < n && !own_; i++)
			if (strcmp(ibv_get_device_name(list[i]), "qor5_0") == 0) {
				qor5dv_context_attr attr = {QOR5DV_CONTEXT_FLAGS_DEVX, 0};
				own_ = qor5dv_open_device(list[i], &attr);
			}
		ibv_free_device_list(list);
		ASSERT_NE(own_, nullptr);

		ctx_ = static_cast<zarnik_context *>(calloc(1, sizeof(zarnik_context)));
		hi_ = &ctx_->ha_ctx.ha_info;
		pthread_mutex_init(&hi_->dev_info_lock, nullptr);
		pthread_mutex_init(&hi_->cleanup_lock, nullptr);
		/* What a retrieval leaves: the previous instance's manager
		 * session imported. */
		hi_->emu_mgr_fd = dup(own_->cmd_fd);
		hi_->emu_mgr_ctx = ibv_import_device(hi_->emu_mgr_fd);
		ASSERT_NE(hi_->emu_mgr_ctx, nullptr);
		ctx_->eth_vq_wq = wq_workqueue_alloc(2);
		ASSERT_NE(ctx_->eth_vq_wq, nullptr);
		zarnik_test::syslog_clear();
	}
	void TearDown() override
	{
		if (ctx_) {
			zarnik_emu_ha_info_cleanup(&ctx_->ha_ctx);
			if (ctx_->eth_vq_wq)
				wq_workqueue_destroy(ctx_->eth_vq_wq);
			pthread_mutex_destroy(&hi_->cleanup_lock);
			pthread_mutex_destroy(&hi_->dev_info_lock);
			free(ctx_);
		}
		if (own_)
			ibv_close_device(own_);
		zarnik::ha::timing_in_force = saved_;
	}
	void add(zarnik_ha_dev_info *d) { HASH_ADD_STR(hi_->dev_info, vuid, d); }
	zarnik_device device(const char *vuid)
	{
		zarnik_device dev = {};
		dev.ctx = ctx_;
		dev.vuid = vuid;
		return dev;
	}

	zarnik_test::QorsimDaemon sim_;
	ibv_context *own_ = nullptr;
	zarnik_context *ctx_ = nullptr;
	zarnik_ha_info *hi_ = nullptr;

private:
	zarnik::ha::timing saved_{};
};

// A running accelerator thread of the previous instance's session.
qor5dv_devx_obj *thread_create(ibv_context *own)
{
	uint8_t in[144] = {}, out[16] = {};
	fwif::put(in, fwif::hdr::OPCODE, fwif::op::CREATE_GENERAL_OBJECT);
	fwif::put(in, fwif::hdr::OP_MOD, 0x2b);
	fwif::put(in, fwif::xka_thread::ADMIN_STATE, 1);
	return qor5dv_devx_obj_create(own, in, sizeof(in), out, sizeof(out));
}

// Whether the card still knows the thread object.
bool thread_alive(qor5dv_devx_obj *t)
{
	uint8_t in[16] = {}, out[144] = {};
	fwif::put(in, fwif::hdr::OPCODE, fwif::op::QUERY_GENERAL_OBJECT);
	fwif::put(in, fwif::hdr::OP_MOD, 0x2b);
	fwif::put(in, fwif::hdr::OBJ_ID, t->object_id);
	return qor5dv_devx_obj_query(t, in, sizeof(in), out, sizeof(out)) == 0;
}

// Handlers that stop when told: each is finished and destroyed, the
// network handler in the second pass; the maps and CQs the record names
// (none here) are destroyed before their handler.
TEST_F(HaTakeover, FinishedHandlersAreDestroyed)
{
	qor5dv_devx_obj *sq = thread_create(own_), *rq = thread_create(own_), *nw = thread_create(own_);
	ASSERT_NE(sq, nullptr);
	ASSERT_NE(rq, nullptr);
	ASSERT_NE(nw, nullptr);
	zarnik_ha_dev_info *d = unknown_objects("A", 1, false, false);
	d->sq[0] = {};
	d->sq[0].sq_db_obj_id = sq->object_id;
	d->sq[0].sq_db_handle = sq->handle;
	d->rq[0] = {};
	d->rq[0].rq_db_obj_id = rq->object_id;
	d->rq[0].rq_db_handle = rq->handle;
	d->rq[0].nw_rq_handler_obj_id = nw->object_id;
	d->rq[0].nw_rq_handler_handle = nw->handle;
	add(d);
	zarnik_device dev = device("A");
	zarnik_emu_ha_legacy_info_cleanup(&dev);

	EXPECT_EQ(lines_with("Failed to modify xka thread state"), 0u) << syslog_text();
	EXPECT_EQ(lines_with("timeout"), 0u) << syslog_text();
	EXPECT_FALSE(thread_alive(sq));
	EXPECT_FALSE(thread_alive(rq));
	EXPECT_FALSE(thread_alive(nw));
	/* Map, then CQ, then the handler itself. */
	const std::string log = syslog_text();
	const size_t map = log.find("Failed to destroy sq_db_cq_map_handle"), cq = log.find("Failed to destroy sq_db_cq_handle");
	ASSERT_NE(map, std::string::npos) << log;
	ASSERT_NE(cq, std::string::npos) << log;
	EXPECT_LT(map, cq);
	EXPECT_EQ(lines_with("Failed to destroy sq_db event handler"), 0u) << log;
	EXPECT_EQ(lines_with("Failed to destroy nw_rq event handler"), 0u) << log;
	for (qor5dv_devx_obj *t : {sq, rq, nw})
		qor5dv_devx_obj_destroy(t); /* gone already: only the handle is freed */
}

// 4 pairs, a control and an admin queue: the first pass stops 4 + 8 + 2
// handlers, the second destroys 4 network handlers. The admin and control
// stops fail, so the first pass waits its full time; the teardown ends all
// the same, the record and its SF descriptor gone. A second call finds
// nothing.
TEST_F(HaTakeover, TwoPassesBoundedAndOnce)
{
	add(unknown_objects("A", 4, true, true));
	zarnik_device dev = device("A");
	const auto start = std::chrono::steady_clock::now();
	zarnik_emu_ha_legacy_info_cleanup(&dev);
	const auto spent = std::chrono::steady_clock::now() - start;

	EXPECT_EQ(lines_with("Failed to modify xka thread state"), 14u) << syslog_text();
	EXPECT_EQ(lines_with("CVQ db_cq, handler finish failed"), 1u);
	EXPECT_EQ(lines_with("AVQ db_cq, handler finish failed"), 1u);
	EXPECT_EQ(lines_with("db_cq and handler destroy timeout, err(110)"), 1u) << "only the first pass times out";
	EXPECT_EQ(lines_with("Failed to destroy nw_rq event handler"), 4u);
	EXPECT_GE(spent, std::chrono::milliseconds(300));
	EXPECT_EQ(hi_->dev_info, nullptr);
	EXPECT_FALSE(memfd_held("sf-A"));

	zarnik_test::syslog_clear();
	zarnik_emu_ha_legacy_info_cleanup(&dev);
	EXPECT_TRUE(zarnik_test::syslog_records().empty()) << syslog_text();
}

// Without the control and admin queues every item counts down: no pass
// waits out its time.
TEST_F(HaTakeover, PassesEndWithTheirItems)
{
	add(unknown_objects("A", 2, false, false));
	zarnik::ha::timing_in_force.pass_timeout_ms = 60000;
	zarnik_device dev = device("A");
	const auto start = std::chrono::steady_clock::now();
	zarnik_emu_ha_legacy_info_cleanup(&dev);
	EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(30));
	EXPECT_EQ(lines_with("Failed to modify xka thread state"), 6u) << syslog_text();
	EXPECT_EQ(lines_with("timeout"), 0u) << syslog_text();
}

// Nothing imported: the record goes without a command to the card.
TEST_F(HaTakeover, WithoutContextOnlyTheRecordGoes)
{
	ibv_close_device(hi_->emu_mgr_ctx);
	hi_->emu_mgr_ctx = nullptr;
	hi_->emu_mgr_fd = -1;
	add(unknown_objects("A", 2, true, false));
	zarnik_device dev = device("A");
	zarnik_emu_ha_legacy_info_cleanup(&dev);
	EXPECT_EQ(hi_->dev_info, nullptr);
	EXPECT_FALSE(memfd_held("sf-A"));
	EXPECT_EQ(lines_with("Failed"), 0u) << syslog_text();
}

// The old context and resource descriptor stay while any record is left,
// and go with the call after the last device's teardown.
TEST_F(HaTakeover, OldContextGoesAfterTheLastRecord)
{
	zarnik_init_attr attr = {};
	ASSERT_EQ(zarnik_ha_prov_load(PROV_XKA, &attr), 0);
	zarnik_ha_prov_ops_register(nullptr);
	hi_->dev_provider_info = static_cast<zarnik_ha_dev_provider_info *>(calloc(1, sizeof(zarnik_ha_dev_provider_info)));
	hi_->dev_provider_info->xka_res_shm_fd = memfd_create("shm", MFD_CLOEXEC);
	add(unknown_objects("A", 1, false, false));
	add(unknown_objects("B", 1, false, false));
	zarnik_device a = device("A"), b = device("B");

	zarnik_emu_ha_global_res_cleanup(&a);
	EXPECT_NE(hi_->emu_mgr_ctx, nullptr);
	zarnik_emu_ha_legacy_info_cleanup(&a);
	zarnik_emu_ha_global_res_cleanup(&a);
	EXPECT_NE(hi_->emu_mgr_ctx, nullptr) << "B's record is left";
	EXPECT_TRUE(memfd_held("shm"));

	zarnik_emu_ha_legacy_info_cleanup(&b);
	zarnik_emu_ha_global_res_cleanup(&b);
	EXPECT_EQ(hi_->emu_mgr_ctx, nullptr);
	EXPECT_EQ(hi_->emu_mgr_fd, -1);
	EXPECT_EQ(hi_->dev_provider_info, nullptr);
	EXPECT_FALSE(memfd_held("shm"));
	zarnik_emu_ha_global_res_cleanup(&b); /* nothing left to do */
}

// Teardowns of several devices at once while the accelerator provider looks
// positions up: each record is torn down once, lookups see a record whole
// or not at all.
TEST_F(HaTakeover, ConcurrentTeardownsAndLookups)
{
	constexpr int kDevices = 4;
	for (int i = 0; i < kDevices; i++)
		add(unknown_objects("D" + std::to_string(i), 2, false, false));
	std::atomic<bool> stop{false};
	std::atomic<int> bad{0};
	std::thread lookups([&] {
		while (!stop) {
			for (int i = 0; i < kDevices; i++) {
				uint16_t db, nw;
				zarnik_emu_ha_eu_pos_get(hi_, ("D" + std::to_string(i)).c_str(), 2, &db, &nw);
				if (db != 1 && db != 0xffff)
					bad++;
			}
		}
	});
	std::vector<std::thread> teardowns;
	for (int i = 0; i < kDevices; i++)
		teardowns.emplace_back([this, i] {
			const std::string vuid = "D" + std::to_string(i);
			zarnik_device dev = device(vuid.c_str());
			zarnik_emu_ha_legacy_info_cleanup(&dev);
			zarnik_emu_ha_global_res_cleanup(&dev);
		});
	for (auto &t : teardowns)
		t.join();
	stop = true;
	lookups.join();
	EXPECT_EQ(bad, 0);
	EXPECT_EQ(lines_with("Failed to modify xka thread state"), size_t(kDevices) * 6) << syslog_text();
	pthread_mutex_lock(&hi_->cleanup_lock);
	EXPECT_EQ(hi_->emu_mgr_ctx, nullptr);
	pthread_mutex_unlock(&hi_->cleanup_lock);
}

} // namespace
