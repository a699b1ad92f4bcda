// The device methods of the stand-in service on one PF the test opens on a
// qorsimd of its own, with the test provider whose receive queues are RQs on
// the card: what a started device does with a MAC and its drop counters, and
// how a request holds its device: only through the reference gates and the
// VF borrowing, every reference given back on every path, and a device that
// closes while a request runs answers with its error.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <optional>
#include <set>
#include <thread>

#include "dev_fixture.h"
#include "service_methods.h"
#include "zarnik_test/rec_files.h"

using namespace std::chrono_literals;

namespace {

// The test's hook into the one register write of a request: set, it runs
// before the core's zarnik_device_modify.
std::function<void()> before_modify;

} // namespace

extern "C" int __real_zarnik_device_modify(zarnik_device *dev, zarnik_device_modify_fields *f, uint64_t mask);
extern "C" int __wrap_zarnik_device_modify(zarnik_device *dev, zarnik_device_modify_fields *f, uint64_t mask)
{
	if (before_modify)
		before_modify();
	return __real_zarnik_device_modify(dev, f, mask);
}

namespace {

class Methods : public dev_test::DevTest {
protected:
	void SetUp() override
	{
		before_modify = nullptr;
		DevTest::SetUp();
		if (HasFatalFailure())
			return;
		ASSERT_LE(size_t(sctx_->virtio_net_pfs.max_pfs), devs_.size());
		ctx_.dev_list = devs_.data();
		svc_.ctx = &ctx_;
	}
	void TearDown() override
	{
		before_modify = nullptr;
		if (HasFailure())
			ADD_FAILURE() << "log:\n" << dev_test::log_text();
		DevTest::TearDown();
	}

	// One "modify" call as the server makes it: the result's "errno".
	int modify(const char *params_json)
	{
		cJSON *params = cJSON_Parse(params_json);
		EXPECT_NE(params, nullptr) << params_json;
		jrpc_context jctx = {&svc_, 0, nullptr};
		cJSON *result = ondrevia_sim::modify_method(&jctx, params, nullptr);
		cJSON_Delete(params);
		EXPECT_NE(result, nullptr);
		const cJSON *e = cJSON_GetObjectItemCaseSensitive(result, "errno");
		const int err = cJSON_IsNumber(e) ? e->valueint : 1;
		cJSON_Delete(result);
		return err;
	}

	// No request keeps anything of the device.
	void expect_nothing_held()
	{
		for (zarnik_ref *r : {&dev_.dev_ref, &dev_.vq_ref, &dev_.shut_ref})
			EXPECT_EQ(__atomic_load_n(&r->refcount, __ATOMIC_ACQUIRE), 0);
	}

	std::set<uint32_t> landings(const steer_test::Mac &mac)
	{
		std::set<uint32_t> on;
		for (uint32_t i = 0; i < 16; i++)
			on.insert(land(mac, i));
		return on;
	}

	ondrevia_sim::service_ctx svc_{};
};

// Every path of a request, refused or done, gives back what it took.
TEST_F(Methods, EveryPathGivesItsReferencesBack)
{
	const struct {
		const char *params;
		int err;
	} cases[] = {
		{R"({"subcmd": 0, "pf": 0, "mtu": 1400})", 0},
		{R"({"subcmd": 0, "pf": 0, "mtu": 9000})", -1010},
		{R"({"subcmd": 0, "pf": 0, "max_queue_pairs": 1})", 0},
		{R"({"subcmd": 0, "pf": 0, "vf": 0, "mtu": 1400})", -19},
		{R"({"subcmd": 0, "pf": 1, "mtu": 1400})", -19},
		{R"({"subcmd": 0, "pf": 16, "mtu": 1400})", -22},
		{R"({"subcmd": 0, "vuid": "test-pf0", "mtu": 1300})", 0},
		{R"({"subcmd": 0, "vuid": "nobody", "mtu": 1300})", -19},
		{R"({"subcmd": 0, "pf": 0, "drop_counter": "enable"})", 0},
		{R"({"subcmd": 0, "pf": 0, "aarfs_config": "enable"})", 0},
		{R"({"subcmd": 0, "pf": 0, "mtu": 70000})", -22},
		{R"({"subcmd": 0, "pf": 0, "dst_port": "sctp:80:0"})", -22},
	};
	zarnik_dev_hash_add(&dev_);
	for (const auto &c : cases) {
		SCOPED_TRACE(c.params);
		EXPECT_EQ(modify(c.params), c.err);
		expect_nothing_held();
	}
	EXPECT_EQ(regs().mtu, 1300);
	EXPECT_TRUE(dev_.drop_cnt_enabled) << "kept for the next start";
	EXPECT_TRUE(dev_.aarfs_enabled);
	zarnik_dev_hash_delete(&dev_);
}

// On a started device a new MAC moves the steering: frames to it land on
// the receive queues, frames to the old one are dropped; the drop counters
// are switched on every receive queue through the provider.
TEST_F(Methods, MacAndDropCountersOfAStartedPf)
{
	bring_up(4);
	ASSERT_EQ(driver_ok(), 0);
	ASSERT_TRUE(status_bits() & ZARNIK_DEV_STARTED);
	const std::set<uint32_t> both = {prov_.rqns[0], prov_.rqns[1]};
	const steer_test::Mac old = dev_mac();
	ASSERT_EQ(landings(old), both);

	ASSERT_EQ(modify(R"({"subcmd": 0, "pf": 0, "mac": "02:10:20:30:40:50"})"), 0);
	EXPECT_EQ(landings({0x02, 0x10, 0x20, 0x30, 0x40, 0x50}), both);
	EXPECT_EQ(landings(old), std::set<uint32_t>{0});

	const int on_before = prov_.drop_on;
	ASSERT_EQ(modify(R"({"subcmd": 0, "pf": 0, "drop_counter": "enable"})"), 0);
	EXPECT_EQ(prov_.drop_on - on_before, 2) << "both receive queues";
	EXPECT_TRUE(dev_.drop_cnt_enabled);
	prov_.drop_cnt_ret = -EIO;
	EXPECT_EQ(modify(R"({"subcmd": 0, "pf": 0, "drop_counter": "enable"})"), -EIO);
	expect_nothing_held();
}

// The drop-counter and aRFS settings a request changes go into the device's
// recovery record, for a restarted controller to bring back; a refused
// change leaves the record as it was, and a save that fails is logged while
// the request still succeeds.
TEST_F(Methods, SettingsGoIntoTheRecord)
{
	ASSERT_TRUE(zarnik_test::rec_dir_make());
	ASSERT_EQ(zarnik_test::rec_open(&dev_, "test-pf0"), 0);
	const struct {
		const char *what;
		const char *params;
		bool started;
		int provider_err;
		int err;
		std::optional<uint8_t> drop_cnt, aarfs;
	} cases[] = {
		{"stopped: drop counters on", R"({"subcmd": 0, "pf": 0, "drop_counter": "enable"})", false, 0, 0, 1, {}},
		{"stopped: aRFS on", R"({"subcmd": 0, "pf": 0, "aarfs_config": "enable"})", false, 0, 0, 1, 1},
		{"started: drop counters off", R"({"subcmd": 0, "pf": 0, "drop_counter": "disable"})", true, 0, 0, 0, 1},
		{"started: the provider refuses", R"({"subcmd": 0, "pf": 0, "drop_counter": "enable"})", true, -EIO, -EIO,
		 0, 1},
	};
	for (const auto &c : cases) {
		SCOPED_TRACE(c.what);
		if (c.started && !(status_bits() & ZARNIK_DEV_STARTED)) {
			bring_up(4);
			ASSERT_EQ(driver_ok(), 0);
			ASSERT_TRUE(status_bits() & ZARNIK_DEV_STARTED);
		}
		prov_.drop_cnt_ret = c.provider_err;
		EXPECT_EQ(modify(c.params), c.err);
		EXPECT_EQ(zarnik_test::rec_num<uint8_t>("test-pf0", REC_KEY_DROP_CNT), c.drop_cnt);
		EXPECT_EQ(zarnik_test::rec_num<uint8_t>("test-pf0", REC_KEY_AARFS), c.aarfs);
	}
	prov_.drop_cnt_ret = 0;

	zarnik_test::rec_dir_fill();
	EXPECT_EQ(modify(R"({"subcmd": 0, "pf": 0, "drop_counter": "enable"})"), 0);
	EXPECT_TRUE(zarnik_test::syslog_contains("Failed to save drop_cnt for dev test-pf0"));
	EXPECT_EQ(zarnik_test::rec_num<uint8_t>("test-pf0", REC_KEY_DROP_CNT), 0) << "the record as it was";
	expect_nothing_held();
	zarnik_sysfs_file_close(&dev_.rec_sysfs);
}

// The device starts closing while a request holds it: the close waits for
// the request's reference, the request's write answers the closing device's
// -19, and nothing of the device is touched after the reference is given
// back.
TEST_F(Methods, DeviceClosingWhileARequestHoldsIt)
{
	std::atomic<bool> close_waits{false};
	std::atomic<int> close_result{1};
	std::thread closer;
	before_modify = [&] {
		closer = std::thread([&] {
			/* The close's first step, then its wait for dev_ref. */
			pthread_mutex_lock(&dev_.lock);
			dev_.status = (dev_.status | ZARNIK_DEV_CLOSING) & ~uint32_t(ZARNIK_DEV_OPENED);
			pthread_mutex_unlock(&dev_.lock);
			close_waits = true;
			close_result = zarnik_dev_wait_for_completion(&dev_);
		});
		while (!close_waits)
			std::this_thread::yield();
		std::this_thread::sleep_for(20ms);
		EXPECT_EQ(close_result, 1) << "the close waits while the request holds the device";
	};
	EXPECT_EQ(modify(R"({"subcmd": 0, "pf": 0, "mtu": 1400})"), -19);
	closer.join();
	EXPECT_EQ(close_result, 0);
	before_modify = nullptr;
	expect_nothing_held();
	EXPECT_EQ(modify(R"({"subcmd": 0, "pf": 0, "mtu": 1400})"), -19) << "a closed device";
	EXPECT_EQ(modify(R"({"subcmd": 0, "pf": 0, "drop_counter": "enable"})"), -19);
	/* Opened again for the fixture's own close. */
	pthread_mutex_lock(&dev_.lock);
	dev_.status = ZARNIK_DEV_OPENED;
	pthread_mutex_unlock(&dev_.lock);
}

} // namespace
