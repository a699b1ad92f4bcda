// The virtio controller on a qorsimd of each test's own: the host's driver
// writes the function's registers, the device's event channel reports each
// change and the test, as the controller core does, drains the events and
// calls progress. The owner's register callbacks are counted.
#include <gtest/gtest.h>

#include <poll.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <string>
#include <vector>

#include <infiniband/verbs.h>

#include "plix/plix_context.h"
#include "plix/plix_device.h"
#include "plix/plix_mkey.h"
#include "plix/plix_virtio_ctrl.h"
#include "plix/plix_virtio_queue.h"
#include "qorsim_host/qorsim_host.h"
#include "zarnik_test/emu_card.h"
#include "zarnik_test/fw_recorder.h"
#include "zarnik_test/stub.h"
#include "zarnik_test/syslog_capture.h"

ZARNIK_DECLARE_STUB(plix_flr_sleep, int);

namespace plix_test {
namespace {

using namespace zarnik_test;

constexpr uint16_t PF0_VHCA = 16;
constexpr uint8_t ACK = 1, DRIVER = 2, DRIVER_OK = 4, FEATURES_OK = 8, NEEDS_RESET = 0x40;

struct Owner {
	int validate = 0, start = 0, stop = 0, num_vfs = 0, pre_flr = 0, post_flr = 0;
	int validate_ret = 0, start_ret = 0, pre_flr_ret = 0;
	uint16_t last_num_vfs = 0;
	int last_flr_status = -1;
	std::vector<std::string> order;
};

int cb_validate(void *c)
{
	auto *o = static_cast<Owner *>(c);
	o->validate++;
	o->order.push_back("validate");
	return o->validate_ret;
}
int cb_start(void *c)
{
	auto *o = static_cast<Owner *>(c);
	o->start++;
	o->order.push_back("start");
	return o->start_ret;
}
int cb_stop(void *c)
{
	auto *o = static_cast<Owner *>(c);
	o->stop++;
	o->order.push_back("stop");
	return 0;
}
int cb_num_vfs(void *c, uint16_t n)
{
	auto *o = static_cast<Owner *>(c);
	o->num_vfs++;
	o->last_num_vfs = n;
	return 0;
}
int cb_pre_flr(void *c)
{
	auto *o = static_cast<Owner *>(c);
	o->pre_flr++;
	o->order.push_back("pre_flr");
	return o->pre_flr_ret;
}
int cb_post_flr(void *c, plix_virtio_flr_status s)
{
	auto *o = static_cast<Owner *>(c);
	o->post_flr++;
	o->last_flr_status = int(s);
	o->order.push_back("post_flr");
	return 0;
}

class CtrlTest : public EmuCardTest {
protected:
	explicit CtrlTest(std::string config = qorsim_config()) : EmuCardTest(std::move(config)) {}

	void SetUp() override
	{
		EmuCardTest::SetUp();
		pd_ = ibv_alloc_pd(sctx_->context);
		ASSERT_NE(pd_, nullptr);
		zarnik_stub_plix_flr_sleep.reset();
	}
	void TearDown() override
	{
		if (ctrl_)
			plix_virtio_net_ctrl_close(ctrl_);
		if (pd_)
			ibv_dealloc_pd(pd_);
	}

	plix_virtio_net_ctrl *open_ctrl(bool with_num_vfs = true, uint32_t npgs = 0, int pf_id = 0)
	{
		/* A short-lived table: the controller keeps its own copy. */
		plix_virtio_ctrl_bar_cbs cbs = {cb_validate, cb_start, cb_stop, with_num_vfs ? cb_num_vfs : nullptr,
						cb_pre_flr, cb_post_flr};
		plix_virtio_net_ctrl_attr attr = {};
		attr.common.pci_type = PLIX_VIRTIO_NET_PF;
		attr.common.pf_id = pf_id;
		attr.common.npgs = npgs;
		attr.common.event = true;
		attr.common.cb_ctx = &owner_;
		attr.common.bar_cbs = &cbs;
		attr.common.pd = pd_;
		ctrl_ = plix_virtio_net_ctrl_open(sctx_, &attr);
		memset(&cbs, 0xff, sizeof(cbs));
		return ctrl_;
	}

	plix_virtio_ctrl *c() { return &ctrl_->common; }

	// What the core does for a device event: wait for it (bounded), drain the
	// channel, run progress.
	int on_event()
	{
		const int fd = plix_device_get_fd(c()->sdev);
		EXPECT_GE(fd, 0);
		pollfd p = {fd, POLLIN, 0};
		EXPECT_EQ(poll(&p, 1, 10000), 1) << "no device event";
		plix_event ev[16];
		while (plix_device_get_events(c()->sdev, 16, ev) > 0) {
		}
		return plix_virtio_net_ctrl_progress(ctrl_);
	}
	// One host register write followed by its event.
	int write(qorsim_host_reg reg, uint64_t value, uint16_t queue = 0)
	{
		EXPECT_EQ(qorsim_host_write_reg(host_, PF0_VHCA, reg, queue, value), 0);
		return on_event();
	}
	void status(uint8_t s) { EXPECT_EQ(write(QORSIM_HOST_REG_DEVICE_STATUS, s), 0); }

	// The host driver's bring-up up to FEATURES_OK, with `nq` queues set up.
	void bring_up_to_features_ok(int nq, bool enable = true)
	{
		status(ACK);
		status(ACK | DRIVER);
		qorsim_host_regs r = regs();
		EXPECT_EQ(write(QORSIM_HOST_REG_DRIVER_FEATURE, r.device_feature), 0);
		status(ACK | DRIVER | FEATURES_OK);
		for (int q = 0; q < nq; q++) {
			const uint64_t base = 0x100000 + uint64_t(q) * 0x10000;
			EXPECT_EQ(write(QORSIM_HOST_REG_QUEUE_SIZE, 64, uint16_t(q)), 0);
			EXPECT_EQ(write(QORSIM_HOST_REG_QUEUE_DESC, base, uint16_t(q)), 0);
			EXPECT_EQ(write(QORSIM_HOST_REG_QUEUE_DRIVER, base + 0x1000, uint16_t(q)), 0);
			EXPECT_EQ(write(QORSIM_HOST_REG_QUEUE_DEVICE, base + 0x2000, uint16_t(q)), 0);
			if (enable) {
				EXPECT_EQ(write(QORSIM_HOST_REG_QUEUE_ENABLE, 1, uint16_t(q)), 0);
			}
		}
	}
	int driver_ok() { return write(QORSIM_HOST_REG_DEVICE_STATUS, ACK | DRIVER | FEATURES_OK | DRIVER_OK); }

	qorsim_host_regs regs()
	{
		qorsim_host_regs r = {};
		EXPECT_EQ(qorsim_host_read_regs(host_, PF0_VHCA, &r, nullptr, 0, nullptr), 0);
		return r;
	}
	size_t queue_records()
	{
		size_t n = 0;
		for (size_t i = 0; i < c()->max_queues_cap; i++)
			n += c()->queues[i] != nullptr;
		return n;
	}

	ibv_pd *pd_ = nullptr;
	plix_virtio_net_ctrl *ctrl_ = nullptr;
	Owner owner_;
};

TEST_F(CtrlTest, OpenCopiesTheCallbacksAndLeavesTheControllerStopped)
{
	ASSERT_NE(open_ctrl(), nullptr) << errno;
	EXPECT_EQ(c()->state, PLIX_VIRTIO_CTRL_STOPPED);
	EXPECT_EQ(c()->bar_cbs.validate, cb_validate);
	EXPECT_EQ(c()->bar_cbs.post_flr, cb_post_flr);
	EXPECT_EQ(c()->max_queues_cap, sctx_->virtio_net_caps.max_emulated_virtqs);
	EXPECT_NE(c()->sdev->dd_data, nullptr);
	EXPECT_NE(c()->xmkey, nullptr);
	EXPECT_EQ(c()->pg_ctx.npgs, 1);
}

struct OpenCase {
	const char *name;
	uint32_t npgs;
	int pf_id;
};

class CtrlOpenFailTest : public CtrlTest, public testing::WithParamInterface<OpenCase> {};

TEST_P(CtrlOpenFailTest, AFailedOpenLeavesNothingBehind)
{
	const int refs = plix_pg_ref_count();
	errno = 0;
	EXPECT_EQ(open_ctrl(true, GetParam().npgs, GetParam().pf_id), nullptr);
	EXPECT_EQ(errno, ENODEV);
	EXPECT_TRUE(LIST_EMPTY(&sctx_->device_list));
	EXPECT_EQ(plix_pg_ref_count(), refs);
}

INSTANTIATE_TEST_SUITE_P(Cases, CtrlOpenFailTest,
			 testing::Values(OpenCase{"MorePollGroupsThanCounters", PLIX_PG_MAX + 1, 0},
					 OpenCase{"NoSuchFunction", 0, 40}),
			 [](const testing::TestParamInfo<OpenCase> &i) { return std::string(i.param.name); });

TEST_F(CtrlTest, AResetWhileTheFunctionHasNoBusAddressStopsButStaysRequested)
{
	ASSERT_NE(open_ctrl(), nullptr);
	ASSERT_EQ(qorsim_host_set_bdf(host_, PF0_VHCA, 0), 0);
	bring_up_to_features_ok(1);
	ASSERT_EQ(driver_ok(), 0);
	ASSERT_EQ(qorsim_host_reset_device(host_, PF0_VHCA), 0);
	on_event();
	EXPECT_EQ(owner_.stop, 1);
	EXPECT_TRUE(regs().reset);
}

TEST_F(CtrlTest, DriverOkValidatesThenStartsOnceWithARecordPerEnabledQueue)
{
	ASSERT_NE(open_ctrl(), nullptr);
	const size_t usage0 = plix_pg_usage(0);
	bring_up_to_features_ok(2);
	EXPECT_EQ(owner_.validate, 0);
	EXPECT_EQ(c()->enabled_queues, 2u);
	EXPECT_EQ(driver_ok(), 0);
	EXPECT_EQ(owner_.order, (std::vector<std::string>{"validate", "start"}));
	EXPECT_EQ(c()->state, PLIX_VIRTIO_CTRL_STARTED);
	ASSERT_NE(c()->queues[0], nullptr);
	ASSERT_NE(c()->queues[1], nullptr);
	EXPECT_EQ(queue_records(), 2u);
	EXPECT_EQ(c()->queues[1]->index, 1);
	EXPECT_EQ(c()->queues[1]->pg, &c()->pg_ctx.pgs[0]);
	EXPECT_EQ(plix_pg_usage(0), usage0 + 2);
	/* An unrelated write while DRIVER_OK stays: no second start. */
	EXPECT_EQ(write(QORSIM_HOST_REG_MSIX_CONFIG, 1), 0);
	EXPECT_EQ(owner_.start, 1);
	EXPECT_EQ(regs().device_status & NEEDS_RESET, 0);
}

struct FailCase {
	const char *name;
	int validate_ret, start_ret;
	int validates, starts;
};

class CtrlFailTest : public CtrlTest, public testing::WithParamInterface<FailCase> {};

TEST_P(CtrlFailTest, AFailureAtDriverOkAsksTheDriverForAReset)
{
	const FailCase &fc = GetParam();
	ASSERT_NE(open_ctrl(), nullptr);
	const size_t usage0 = plix_pg_usage(0);
	owner_.validate_ret = fc.validate_ret;
	owner_.start_ret = fc.start_ret;
	bring_up_to_features_ok(2);
	EXPECT_EQ(driver_ok(), fc.validate_ret ? fc.validate_ret : fc.start_ret);
	EXPECT_EQ(owner_.validate, fc.validates);
	EXPECT_EQ(owner_.start, fc.starts);
	EXPECT_EQ(c()->state, PLIX_VIRTIO_CTRL_STOPPED);
	EXPECT_EQ(queue_records(), 0u);
	EXPECT_EQ(plix_pg_usage(0), usage0);
	EXPECT_EQ(regs().device_status & NEEDS_RESET, NEEDS_RESET);
	EXPECT_TRUE(syslog_contains("Finish status change"));
	/* The driver resets: nothing of the destroyed records is touched again. */
	ASSERT_EQ(qorsim_host_reset_device(host_, PF0_VHCA), 0);
	EXPECT_EQ(on_event(), 0);
	EXPECT_EQ(owner_.stop, 0);
	EXPECT_EQ(regs().device_status, 0);
}

INSTANTIATE_TEST_SUITE_P(Cases, CtrlFailTest,
			 testing::Values(FailCase{"Validate", -22, 0, 1, 0}, FailCase{"Start", 0, -5, 1, 1}),
			 [](const testing::TestParamInfo<FailCase> &i) { return std::string(i.param.name); });

TEST_F(CtrlTest, ResetStopsAfterTheRecordsAreGoneAndCompletesTheReset)
{
	ASSERT_NE(open_ctrl(), nullptr);
	const size_t usage0 = plix_pg_usage(0);
	bring_up_to_features_ok(2);
	ASSERT_EQ(driver_ok(), 0);
	ASSERT_EQ(qorsim_host_reset_device(host_, PF0_VHCA), 0);
	EXPECT_TRUE(regs().reset);
	syslog_clear();
	EXPECT_EQ(on_event(), 0);
	EXPECT_EQ(owner_.stop, 1);
	EXPECT_EQ(c()->state, PLIX_VIRTIO_CTRL_STOPPED);
	EXPECT_EQ(queue_records(), 0u);
	EXPECT_EQ(plix_pg_usage(0), usage0);
	const qorsim_host_regs r = regs();
	EXPECT_FALSE(r.reset);
	EXPECT_EQ(r.device_status, 0);
	EXPECT_TRUE(syslog_contains("Reset is detected"));
	/* The driver comes up again: a second start. */
	bring_up_to_features_ok(1);
	EXPECT_EQ(driver_ok(), 0);
	EXPECT_EQ(owner_.start, 2);
	EXPECT_EQ(queue_records(), 1u);
}

TEST_F(CtrlTest, FlrWhileStartedStopsReopensAndTellsTheOwner)
{
	ASSERT_NE(open_ctrl(), nullptr);
	bring_up_to_features_ok(2);
	ASSERT_EQ(driver_ok(), 0);
	void *dd = c()->sdev->dd_data;
	ASSERT_EQ(qorsim_host_flr_start(host_, PF0_VHCA), 0);
	EXPECT_EQ(on_event(), 0);
	EXPECT_EQ(owner_.order, (std::vector<std::string>{"validate", "start", "stop", "pre_flr", "post_flr"}));
	EXPECT_EQ(owner_.last_flr_status, PLIX_VIRTIO_FLR_SUCCESS);
	EXPECT_FALSE(c()->pending_flr);
	ASSERT_NE(c()->sdev, nullptr);
	EXPECT_EQ(c()->sdev->dd_data, dd);
	EXPECT_EQ(queue_records(), 0u);
	EXPECT_TRUE(regs().enabled) << "the card ends the FLR once the old device is closed";
	/* The function works again on the reopened device. */
	bring_up_to_features_ok(1);
	EXPECT_EQ(driver_ok(), 0);
	EXPECT_EQ(owner_.start, 2);
}

TEST_F(CtrlTest, PreFlrRefusingWithNoDeviceLeavesTheDeviceOpen)
{
	ASSERT_NE(open_ctrl(), nullptr);
	owner_.pre_flr_ret = -ENODEV;
	plix_device *before = c()->sdev;
	ASSERT_EQ(qorsim_host_flr_start(host_, PF0_VHCA), 0);
	syslog_clear();
	EXPECT_EQ(on_event(), -ENODEV);
	EXPECT_EQ(c()->sdev, before);
	EXPECT_FALSE(c()->pending_flr);
	EXPECT_EQ(owner_.post_flr, 0);
	EXPECT_FALSE(syslog_contains("Finish status change"));
	EXPECT_EQ(qorsim_host_flr_finish(host_, PF0_VHCA), 0);
}

// A reopening that never succeeds (another owner keeps the function's old
// device open, so the card never ends the FLR); the pauses are not waited for.
TEST_F(CtrlTest, FlrTimeoutReportsToTheOwnerAndCloseStillTearsDown)
{
	ASSERT_NE(open_ctrl(), nullptr);
	plix_device_attr other = {};
	other.type = PLIX_VIRTIO_NET_PF;
	plix_device *blocker = plix_open_device(sctx_, &other);
	ASSERT_NE(blocker, nullptr);
	std::vector<uint32_t> counter_ids;
	auto *vndev = static_cast<plix_virtio_net_device *>(c()->sdev->dd_data);
	for (uint32_t i = 0; i < vndev->num_queues; i++)
		if (vndev->virtqs[i].virtq.ctrs_obj)
			counter_ids.push_back(vndev->virtqs[i].virtq.ctrs_obj->obj_id);
	zarnik_stub_plix_flr_sleep.arm(0, 0, PLIX_VIRTIO_FLR_MAX_ATTEMPTS);
	ASSERT_EQ(qorsim_host_flr_start(host_, PF0_VHCA), 0);
	syslog_clear();
	EXPECT_EQ(on_event(), -ENODEV);
	EXPECT_EQ(zarnik_stub_plix_flr_sleep.hits(), uint64_t(PLIX_VIRTIO_FLR_MAX_ATTEMPTS));
	EXPECT_EQ(owner_.last_flr_status, PLIX_VIRTIO_FLR_TIMEOUT);
	EXPECT_EQ(owner_.post_flr, 1);
	EXPECT_TRUE(c()->pending_flr);
	EXPECT_EQ(c()->sdev, nullptr);
	EXPECT_TRUE(syslog_contains("35 ms FLR retry (286/16800)"));
	EXPECT_FALSE(syslog_contains("FLR retry (285/"));
	EXPECT_TRUE(syslog_contains("FLR failed after 10 min"));
	/* Every later progress gives up at once. */
	EXPECT_EQ(plix_virtio_net_ctrl_progress(ctrl_), -ENODEV);
	EXPECT_EQ(owner_.pre_flr, 1);

	/* Close destroys the old device's counters objects all the same. */
	ASSERT_EQ(counter_ids.empty(), !sctx_->virtio_net_caps.virtio_q_counters);
	fw_clear();
	plix_virtio_net_ctrl_close(ctrl_);
	ctrl_ = nullptr;
	std::vector<uint32_t> destroyed;
	for (const FwRecord &r : fw_records())
		if (r.call == FwCall::ObjDestroy)
			destroyed.push_back(r.obj_id);
	for (uint32_t id : counter_ids)
		EXPECT_NE(std::find(destroyed.begin(), destroyed.end(), id), destroyed.end()) << id;
	plix_close_device(blocker);
	EXPECT_TRUE(regs().enabled);
}

// The crossing key across a function-level reset. Behind a VHCA tunnel it is
// the device's own DMA key, which closing the device destroys and reopening
// makes anew; without a tunnel it is the controller's own key into the
// function. Either way the record the core holds must reach the function's
// memory after the reset as before it.
struct KeyCase {
	const char *name;
	bool tunnel;
};

class CtrlKeyTest : public CtrlTest, public testing::WithParamInterface<KeyCase> {
protected:
	CtrlKeyTest()
		: CtrlTest(GetParam().tunnel ? qorsim_config(R"({"capabilities": {"general": {
			"resources_on_virtio_net_emulation_manager": 0, "general_obj_types": [14, 20, 21, 28]}}})")
					     : qorsim_config())
	{
	}

	// A read of the function's memory through `key` as the card makes it
	// for the key's holder: behind a tunnel the key is the function's own
	// (its queues are made through the tunnel), else the manager's.
	int read_through(uint32_t key, uint64_t addr, void *buf, size_t len)
	{
		constexpr uint16_t MANAGER_VHCA = 0; // qor5_0 of the sample card
		qorsim_host_dma_req d = {GetParam().tunnel ? PF0_VHCA : MANAGER_VHCA, QORSIM_HOST_DMA_REMOTE_READ, key,
					 addr, QORSIM_HOST_ANY_PD};
		return qorsim_host_dma(host_, &d, buf, len);
	}
};

TEST_P(CtrlKeyTest, TheCrossingKeyReachesTheFunctionAfterAnFlr)
{
	ASSERT_NE(open_ctrl(), nullptr) << errno;
	ASSERT_EQ(sctx_->mctx.virtio_net_need_tunnel, GetParam().tunnel);
	uint64_t addr = 0;
	ASSERT_EQ(qorsim_host_mem_alloc(host_, PF0_VHCA, 4096, &addr), 0);
	const std::string text = "the driver's ring";
	ASSERT_EQ(qorsim_host_mem_write(host_, PF0_VHCA, addr + 64, text.data(), text.size()), 0);

	plix_cross_mkey *key = c()->xmkey;
	ASSERT_NE(key, nullptr);
	const uint32_t before = key->mkey;
	if (GetParam().tunnel) {
		EXPECT_EQ(before, c()->sdev->dma_rkey);
	}
	std::string seen(text.size(), '\0');
	ASSERT_EQ(read_through(key->mkey, addr + 64, seen.data(), seen.size()), 0);
	EXPECT_EQ(seen, text);

	ASSERT_EQ(qorsim_host_flr_start(host_, PF0_VHCA), 0);
	ASSERT_EQ(on_event(), 0);
	ASSERT_FALSE(c()->pending_flr);
	ASSERT_NE(c()->sdev, nullptr);
	EXPECT_EQ(owner_.last_flr_status, PLIX_VIRTIO_FLR_SUCCESS);

	/* The holders' record is the same one, and holds a key that works. */
	EXPECT_EQ(c()->xmkey, key);
	if (GetParam().tunnel) {
		EXPECT_EQ(key->mkey, c()->sdev->dma_rkey);
		EXPECT_NE(key->mkey, before);
		/* The card refuses the destroyed key. */
		EXPECT_EQ(read_through(before, addr + 64, seen.data(), seen.size()), -EINVAL);
	} else {
		EXPECT_EQ(key->mkey, before);
	}
	seen.assign(text.size(), '\0');
	EXPECT_EQ(read_through(key->mkey, addr + 64, seen.data(), seen.size()), 0);
	EXPECT_EQ(seen, text);
	EXPECT_EQ(qorsim_host_mem_free(host_, PF0_VHCA, addr), 0);
}

INSTANTIATE_TEST_SUITE_P(Cases, CtrlKeyTest, testing::Values(KeyCase{"Tunnel", true}, KeyCase{"NoTunnel", false}),
			 [](const testing::TestParamInfo<KeyCase> &i) { return std::string(i.param.name); });

TEST_F(CtrlTest, VfCountChangeReachesTheOwnerOnce)
{
	ASSERT_NE(open_ctrl(), nullptr);
	ASSERT_EQ(qorsim_host_set_num_vfs(host_, PF0_VHCA, 2), 0);
	EXPECT_EQ(on_event(), 0);
	EXPECT_EQ(owner_.num_vfs, 1);
	EXPECT_EQ(owner_.last_num_vfs, 2);
	/* The next event with the same count does not call again. */
	EXPECT_EQ(write(QORSIM_HOST_REG_MSIX_CONFIG, 3), 0);
	EXPECT_EQ(owner_.num_vfs, 1);
	ASSERT_EQ(qorsim_host_set_num_vfs(host_, PF0_VHCA, 0), 0);
	EXPECT_EQ(on_event(), 0);
	EXPECT_EQ(owner_.num_vfs, 2);
	EXPECT_EQ(owner_.last_num_vfs, 0);
}

TEST_F(CtrlTest, WithoutACallbackTheControllerRescansTheVfs)
{
	ASSERT_NE(open_ctrl(false), nullptr);
	ASSERT_EQ(qorsim_host_set_num_vfs(host_, PF0_VHCA, 2), 0);
	EXPECT_EQ(on_event(), 0);
	EXPECT_EQ(c()->sdev->pci->num_vfs, 2);
}

TEST_F(CtrlTest, TransitionalDeviceCountsQueuesByAddressAndNeverNeedsReset)
{
	ASSERT_NE(open_ctrl(), nullptr);
	c()->sdev->transitional_device = true; /* its first legacy register access */
	bring_up_to_features_ok(2, /*enable=*/false);
	EXPECT_EQ(driver_ok(), 0);
	EXPECT_EQ(owner_.start, 1);
	EXPECT_EQ(queue_records(), 2u);

	/* A reset: stopped, acknowledged at DRIVER_OK (which the status still
	 * shows), the nested progress sees the reset device. */
	ASSERT_EQ(qorsim_host_reset_device(host_, PF0_VHCA), 0);
	EXPECT_EQ(on_event(), 0);
	EXPECT_EQ(owner_.stop, 1);
	EXPECT_EQ(owner_.start, 1);
	EXPECT_FALSE(c()->ignore_reset);
	EXPECT_FALSE(regs().reset);
	EXPECT_EQ(regs().device_status, 0);

	/* A failing validate leaves the status alone. */
	owner_.validate_ret = -22;
	bring_up_to_features_ok(1, false);
	EXPECT_EQ(driver_ok(), -22);
	EXPECT_EQ(regs().device_status & NEEDS_RESET, 0);
}

} // namespace
} // namespace plix_test

ZARNIK_DEFINE_WRAP(plix_flr_sleep, int, (unsigned int usec), (usec))
