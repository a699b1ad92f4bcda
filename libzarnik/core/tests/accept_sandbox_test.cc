// Devices up and down end to end, on a qorsimd of each test's own, driven
// from the host side as a host's driver drives them:
// - the controller started as the service starts it loads the two static
//   PFs; the driver's status steps reach each device's progress through the
//   controller's event threads; unload and destroy leave the card empty;
// - one opened PF with the test provider whose receive queues are RQs on the
//   card: the driver's DRIVER_OK starts the data path, frames land by MAC and
//   RSS, a MAC modify moves the steering, a port going down clears the link
//   the host reads, a driver reset and a function-level reset stop it, a
//   second DRIVER_OK starts it again, and the close leaves the card as the
//   open found it.
#include <gtest/gtest.h>

#include <poll.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <set>
#include <thread>

#include <vnet_event/vnet_event.h>
#include <zarnik/zarnik_mutex_guard.h>

#include "core_sandbox.h"
#include "dev_fixture.h"
#include "zarnik_core/zarnik_dev.h"
#include "zarnik_core_internal.h"
#include "zarnik_test/stub.h"

using namespace std::chrono_literals;

namespace {

// Progress passes made off the test's own thread: by the controller's
// event threads and workers.
std::atomic<std::thread::id> test_thread;
std::atomic<int> threaded_passes{0};
// Validations of the driver's configuration at DRIVER_OK.
std::atomic<int> validations{0};

} // namespace

extern "C" int __real_plix_virtio_net_ctrl_progress(plix_virtio_net_ctrl *ctrl);
extern "C" int __wrap_plix_virtio_net_ctrl_progress(plix_virtio_net_ctrl *ctrl)
{
	/* Counted when the pass ends: a pass already running when the test
	 * writes a status may be the one that reads it. */
	const int ret = __real_plix_virtio_net_ctrl_progress(ctrl);
	if (std::this_thread::get_id() != test_thread.load())
		threaded_passes++;
	return ret;
}

extern "C" int __real_zarnik_register_verify(void *cb_ctx);
extern "C" int __wrap_zarnik_register_verify(void *cb_ctx)
{
	validations++;
	return __real_zarnik_register_verify(cb_ctx);
}

// The library's pause between two re-open attempts of a reset, not waited out.
extern "C" int __wrap_plix_flr_sleep(unsigned int)
{
	return 0;
}

namespace {

using core_test::eventually;

constexpr uint64_t bit(int n)
{
	return 1ULL << n;
}

void no_handler(zarnik_device *) {}

// ---- The controller's load of the static PFs, driven by the host ----

class Load : public testing::Test {
protected:
	void SetUp() override
	{
		test_thread = std::this_thread::get_id();
		sim_ = core_test::card_start(zarnik_test::qorsim_config());
		ASSERT_FALSE(HasFailure());
		core_test::attr_defaults(&attr_, "/zarnik_test_accept_sf");
		attr_.recovery = false;
		/* Nothing kept for a next start: the census ends empty. */
		attr_.sf_pool_force_destroy = true;
		zarnik_test::syslog_clear();
		host_ = qorsim_host_open(sim_->socket().c_str());
		ASSERT_NE(host_, nullptr);
	}
	void TearDown() override
	{
		if (HasFailure())
			ADD_FAILURE() << "log:\n" << dev_test::log_text();
		if (host_)
			qorsim_host_close(host_);
	}

	qorsim_host_regs regs(uint16_t vhca)
	{
		qorsim_host_regs r = {};
		EXPECT_EQ(qorsim_host_read_regs(host_, vhca, &r, nullptr, 0, nullptr), 0);
		return r;
	}

	std::unique_ptr<zarnik_test::QorsimDaemon> sim_;
	qorsim_host *host_ = nullptr;
	zarnik_init_attr attr_ = {};
};

TEST_F(Load, HostDriverStepsReachBothLoadedPfsThroughTheThreads)
{
	int err = -1;
	zarnik_context *ctx = zarnik_init(&attr_, no_handler, ZARNIK_MODE_NORM, &err);
	ASSERT_EQ(err, 0);
	ASSERT_NE(ctx, nullptr);
	ASSERT_EQ(zarnik_load(ctx), 0);

	/* A static PF of the sample card: not transitional, with an admin queue. */
	const uint64_t defaults = bit(0) | bit(1) | bit(11) | bit(12) | bit(33) | bit(37) | bit(41);
	for (int i = 0; i < 2; i++) {
		SCOPED_TRACE(i);
		zarnik_device *dev = &ctx->dev_list[i];
		ASSERT_TRUE(__atomic_load_n(&dev->status, __ATOMIC_ACQUIRE) & ZARNIK_DEV_OPENED);
		const uint16_t vhca = uint16_t(dev->plix.pci->mpci.vhca_id);
		auto state = [dev] { return __atomic_load_n(&dev->last_driver_state, __ATOMIC_ACQUIRE); };
		auto step = [&](uint8_t status, uint32_t want) {
			const int passes = threaded_passes;
			ASSERT_EQ(qorsim_host_write_reg(host_, vhca, QORSIM_HOST_REG_DEVICE_STATUS, 0, status), 0);
			EXPECT_TRUE(eventually([&] { return state() == want; })) << "status " << int(status);
			EXPECT_TRUE(eventually([&] { return threaded_passes > passes; }))
				<< "progress ran on the controller's threads";
		};

		step(1, VNET_DRIVER_STATE_ACKNOWLEDGE);
		step(3, VNET_DRIVER_STATE_DRIVER);
		const qorsim_host_regs r = regs(vhca);
		EXPECT_EQ(r.device_feature & defaults, defaults);
		ASSERT_EQ(qorsim_host_write_reg(host_, vhca, QORSIM_HOST_REG_DRIVER_FEATURE, 0, r.device_feature), 0);
		step(11, VNET_DRIVER_STATE_FEATURES_OK);
		EXPECT_EQ(regs(vhca).device_status, 11u) << "the features were accepted";
	}

	zarnik_unload(ctx);
	zarnik_destroy(ctx);
	const auto [sf_ports, other] = core_test::census(host_);
	EXPECT_EQ(sf_ports, 0u);
	EXPECT_EQ(other, 0u);
}

// ---- The data path of one opened PF, driven by the host ----

class Datapath : public dev_test::DevTest {
protected:
	void SetUp() override
	{
		test_thread = std::this_thread::get_id();
		validations = 0;
		DevTest::SetUp();
		if (HasFatalFailure())
			return;
		ASSERT_LE(size_t(sctx_->virtio_net_pfs.max_pfs), devs_.size());
		ctx_.dev_list = devs_.data();
		/* The uplink port as the start registers it: its events on the
		 * device-event thread. */
		sf_.vhca_id = kSfVhca;
		uplink_.ib_ctx = card_.open_devx();
		ASSERT_NE(uplink_.ib_ctx, nullptr);
		port_reg_ = {&ctx_, &uplink_};
		port_data_ = {&port_reg_, zarnik_dev_interrupt_handler};
		ASSERT_EQ(zarnik_epoll_add(ctx_.dev_ev_ctx.epfd, uplink_.ib_ctx->async_fd, &port_data_), 0);
	}
	void TearDown() override
	{
		if (HasFailure())
			ADD_FAILURE() << "log:\n" << dev_test::log_text();
		port_close();
		DevTest::TearDown();
	}

	// The port event of the SF's vport, raised on the uplink device whose
	// asynchronous events the device-event thread serves.
	void port_event(bool up)
	{
		ASSERT_EQ(qorsim_host_port_event(host_, zarnik_test::kManagerDevice, kSfVhca, up, nullptr), 0);
	}

	// The uplink port's events no longer served, its session closed.
	void port_close()
	{
		if (!uplink_.ib_ctx)
			return;
		zarnik_epoll_del(ctx_.dev_ev_ctx.epfd, uplink_.ib_ctx->async_fd);
		zarnik_device_events_quiesce(&ctx_.dev_ev_ctx);
		ibv_close_device(uplink_.ib_ctx);
		uplink_.ib_ctx = nullptr;
	}

	static uint64_t mac_u64(const steer_test::Mac &m)
	{
		uint64_t v = 0;
		for (uint8_t b : m)
			v = v << 8 | b;
		return v;
	}

	// Frames of 16 flows to `mac`: the RQs they landed on (0: dropped).
	std::set<uint32_t> landings(const steer_test::Mac &mac)
	{
		std::set<uint32_t> on;
		for (uint32_t i = 0; i < 16; i++)
			on.insert(land(mac, i));
		return on;
	}

	static constexpr uint16_t kSfVhca = 0x345;
	vnet_port_ctx uplink_{};
	zarnik::core::port_reg port_reg_{};
	zarnik_epoll_data port_data_{};
};

TEST_F(Datapath, DriverOkModifyPortDownResetAndFlrEndToEnd)
{
	const std::set<uint32_t> both = {prov_.rqns[0], prov_.rqns[1]};

	/* Two queue pairs negotiated; DRIVER_OK validates once and starts once. */
	bring_up(4);
	ASSERT_EQ(driver_ok(), 0);
	ASSERT_TRUE(status_bits() & ZARNIK_DEV_STARTED);
	EXPECT_EQ(validations, 1);
	EXPECT_EQ(std::count(prov_.calls.begin(), prov_.calls.end(), "features"), 1) << "one start";
	EXPECT_EQ(prov_.creates, 4);
	EXPECT_TRUE(regs().net_status & 1) << "link up";

	/* Frames by MAC, spread by RSS over both receive queues. */
	const steer_test::Mac old = dev_mac();
	EXPECT_EQ(landings(old), both);
	EXPECT_EQ(landings({0x02, 9, 9, 9, 9, 9}), std::set<uint32_t>{0}) << "another MAC is dropped";

	/* The service's MAC modify while started moves the steering. */
	const steer_test::Mac fresh = {0x02, 0x10, 0x20, 0x30, 0x40, 0x50};
	zarnik_device_modify_fields f = {};
	memcpy(f.mac, fresh.data(), 6);
	ASSERT_EQ(zarnik_device_modify(&dev_, &f, ZARNIK_MODIFY_MAC), 0);
	EXPECT_EQ(regs().mac, mac_u64(fresh));
	EXPECT_EQ(landings(old), std::set<uint32_t>{0});
	EXPECT_EQ(landings(fresh), both);

	/* The SF's port goes down: the host reads the link down. */
	port_event(false);
	EXPECT_TRUE(eventually([&] { return !(regs().net_status & 1); }));
	/* The modify has ended once its registers' cache reads the link down
	 * too: the driver's reset below must not meet it half way. */
	EXPECT_TRUE(eventually([&] {
		zarnik::mutex_guard g(&dev_.modify_lock);
		return !(dev_.plix.dev_attr->status & 1);
	}));
	EXPECT_TRUE(status_bits() & ZARNIK_DEV_STARTED) << "a link change does not stop the device";

	/* The driver's reset stops the device and removes its steering. */
	status(0);
	EXPECT_EQ(status_bits(), uint32_t(ZARNIK_DEV_OPENED));
	EXPECT_EQ(dev_.flow_ctrl_ctx, nullptr);
	EXPECT_EQ(prov_.destroys, prov_.creates);
	EXPECT_EQ(landings(fresh), std::set<uint32_t>{0});

	/* Up again, then a function-level reset in the middle: the device is
	 * re-opened, stopped, and a second DRIVER_OK starts it again. */
	bring_up(2);
	ASSERT_EQ(driver_ok(), 0);
	ASSERT_TRUE(status_bits() & ZARNIK_DEV_STARTED);
	ASSERT_EQ(qorsim_host_flr_start(host_, dev_test::kPf0Vhca), 0);
	EXPECT_EQ(on_event(), 0);
	EXPECT_EQ(status_bits(), uint32_t(ZARNIK_DEV_OPENED));
	EXPECT_EQ(dev_.plix.dev, ctrl_->common.sdev);
	EXPECT_EQ(dev_.flow_ctrl_ctx, nullptr);
	EXPECT_EQ(landings(dev_mac()), std::set<uint32_t>{0});
	const int validated = validations;
	bring_up(2);
	ASSERT_EQ(driver_ok(), 0);
	ASSERT_TRUE(status_bits() & ZARNIK_DEV_STARTED);
	EXPECT_EQ(validations, validated + 1);
	EXPECT_EQ(landings(dev_mac()), std::set<uint32_t>{prov_.rqns[0]});

	/* The close leaves the card as the open found it. */
	port_close();
	close_device();
	EXPECT_EQ(prov_.destroys, prov_.creates);
	EXPECT_EQ(census(), census_before_open_);
}

// The service changes the link over and over from a thread of its own while
// the host's driver steps run the device's progress here, which refreshes
// the register image each change reads and writes back: the image is never
// read or written by both at once (the thread checker sees none), and after
// the last change it holds what the card holds.
TEST_F(Datapath, ModifyFromAnotherThreadMeetsTheProgressOnTheImage)
{
	std::atomic<bool> done{false};
	std::atomic<int> changes{0};
	std::atomic<bool> last_up{false};
	std::thread service([&] {
		for (int i = 0; !done; i++) {
			zarnik_device_modify_fields f = {};
			f.link_up = i % 2 == 0;
			EXPECT_EQ(zarnik_device_modify(&dev_, &f, ZARNIK_MODIFY_LINK), 0);
			last_up = f.link_up;
			changes++;
		}
	});
	ASSERT_TRUE(eventually([&] { return changes > 0; }));
	for (int round = 0; round < 10; round++) {
		status(dev_test::ACK);
		status(dev_test::ACK | dev_test::DRIVER);
		status(0);
	}
	done = true;
	service.join();
	EXPECT_GT(changes, 1);

	auto cached_up = [&] {
		zarnik::core::image_guard image(&dev_);
		return bool(dev_.plix.dev_attr->status & 1);
	};
	EXPECT_EQ(bool(regs().net_status & 1), last_up.load()) << "the card holds the last change";
	EXPECT_EQ(cached_up(), last_up.load()) << "the image holds what the card holds";
	status(dev_test::ACK);
	EXPECT_EQ(cached_up(), last_up.load()) << "a refresh reads it back";
}

// The service changes the device's configuration from a thread of its own
// (the MTU, in the group the MAC and the queue pairs share; the queue size,
// in the group the offered features share) while the host's driver takes the
// device through FEATURES_OK and DRIVER_OK and resets it: the validation and
// the start read what those changes write back into the register image, and
// never at the same time (the thread checker sees none).
TEST_F(Datapath, ModifyOfTheConfigurationMeetsValidateAndStart)
{
	std::atomic<bool> done{false};
	std::atomic<int> changes{0};
	std::thread service([&] {
		for (int i = 0; !done; i++) {
			zarnik_device_modify_fields f = {};
			f.mtu = uint16_t(1400 + i % 2);
			f.max_queue_size = uint16_t(256 << (i % 2));
			const uint64_t mask = i % 4 < 2 ? ZARNIK_MODIFY_MTU : ZARNIK_MODIFY_Q_SIZE;
			EXPECT_EQ(zarnik_device_modify(&dev_, &f, mask), 0);
			changes++;
		}
	});
	ASSERT_TRUE(eventually([&] { return changes > 0; }));
	for (int round = 0; round < 5; round++) {
		bring_up(4);
		ASSERT_EQ(driver_ok(), 0);
		EXPECT_TRUE(status_bits() & ZARNIK_DEV_STARTED);
		status(0);
	}
	done = true;
	service.join();
	EXPECT_GT(changes, 1);
}

} // namespace
