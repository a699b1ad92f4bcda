// The routines both live-migration providers share, on a VF's records:
// VLAN rules restored up to the first that fails, queue indexes queried and
// written in one provider batch over the queues that take part, and the
// STARTING gate of a restored VF.
#include <gtest/gtest.h>

#include <vector>

#include <plix/plix_virtio_dev.h>
#include <vnet_io_engine/zarnik_prov.h>
#include <vnet_io_engine/zarnik_providers.h>
#include <zarnik/zarnik_device.h>
#include <zarnik_lm/zarnik_lm_common.h>

#include "zarnik_test/log_lines.h"
#include "zarnik_test/syslog_capture.h"

namespace {

// Steering: the VIDs it was asked for, failing the one at `fail_at`.
struct Steering {
	std::vector<uint16_t> vids;
	// The default of -1 never equals a vector size, so steering accepts each rule unless a test
	// sets an index.
	int fail_at = -1;
};
Steering steering;

// What the provider's batch calls received.
struct Batch {
	std::vector<zarnik_prov_vq *> queried, modified;
	std::vector<uint16_t> avail;
	uint64_t mask = 0;
};
Batch batch;

// Every slot is null: the queue table gets a non-null admin table that implements nothing.
const zarnik_admin_vq_ops no_admin = {};

zarnik_vq_ops vq_table()
{
	zarnik_vq_ops ops{};
	ops.admin_q_ops = &no_admin;
	// The answer depends on the position in the batch, not on the queue: slot 0 gets 100 and slot
	// 1 gets 101. A test can therefore tell which attribute slot the caller handed over for which
	// queue.
	ops.hw_idx_batch_query = [](zarnik_prov_vq **vqs, zarnik_prov_vq_attr *attrs, int num) {
		for (int i = 0; i < num; i++) {
			batch.queried.push_back(vqs[i]);
			attrs[i].hw_available_index = uint16_t(100 + i);
		}
		return 0;
	};
	ops.batch_modify = [](zarnik_prov_vq **vqs, uint64_t mask, zarnik_prov_vq_attr **attrs, int num) {
		batch.mask = mask;
		for (int i = 0; i < num; i++) {
			batch.modified.push_back(vqs[i]);
			batch.avail.push_back(attrs[i]->hw_available_index);
		}
		return 0;
	};
	return ops;
}
const zarnik_vq_ops vq_ops = vq_table();

zarnik_prov_ops prov_table()
{
	zarnik_prov_ops ops{};
	ops.info.name = "test";
	ops.q_ops = &vq_ops;
	return ops;
}
const zarnik_prov_ops prov_ops = prov_table();

} // namespace

extern "C" int __wrap_vnet_flow_ctrl_vlan_flow_add(struct vnet_flow_ctrl_ctx *, const uint8_t *, uint16_t vid,
						   struct vnet_fs_dev_flow **out)
{
	// The count of accepted rules serves as the index of the current call. Refused calls are not
	// recorded, so once the count reaches `fail_at` every later call fails too, until the fixture
	// resets the double.
	if (int(steering.vids.size()) == steering.fail_at)
		return -5;
	steering.vids.push_back(vid);
	*out = reinterpret_cast<vnet_fs_dev_flow *>(uintptr_t(0x1000 + vid));
	return 0;
}

namespace {

// A VF with eight queues, wired by hand to zeroed members instead of being opened. Tests switch on
// just what they need, such as a queue's enable flag, the steering context or the driver status.
class LmCommon : public testing::Test {
protected:
	void SetUp() override
	{
		zarnik_test::syslog_clear();
		// The doubles are globals that outlive a test, so each test has to start from empty ones.
		steering = {};
		batch = {};
		zarnik_prov_ops_register(&prov_ops);
		caps_.max_emulated_virtqs = 8;
		ctx_.caps.plix_net_caps = &caps_;
		dev_.ctx = &ctx_;
		dev_.type = VNET_DEV_TYPE_VF;
		dev_.plix.dev_attr = &img_;
		dev_.plix.vq_attr = records_.data();
		dev_.eth_vqs = vqs_.data();
		dev_.vlan_table.entries = vlans_.data();
		dev_.vlan_table.table_size = VNET_VLAN_TABLE_SIZE;
		// The addresses of plain ints stand in for provider queues. The batch doubles just store
		// and compare them, and nothing here may dereference them as real queues.
		for (size_t i = 0; i < vqs_.size(); i++)
			vqs_[i].q = reinterpret_cast<zarnik_prov_vq *>(&handles_[i]);
	}
	// The registration is global, while the device it serves dies with the fixture.
	void TearDown() override { zarnik_prov_ops_unregister(); }
	zarnik_prov_vq *handle(int i) { return reinterpret_cast<zarnik_prov_vq *>(&handles_[i]); }

	plix_virtio_caps caps_ = {};
	zarnik_context ctx_ = {};
	zarnik_device dev_ = {};
	plix_virtio_net_device_attr img_ = {};
	std::vector<zarnik_prov_vq_attr> records_ = std::vector<zarnik_prov_vq_attr>(ZARNIK_MAX_VQ_ATTRS);
	std::vector<zarnik_vq> vqs_ = std::vector<zarnik_vq>(8);
	int handles_[8] = {};
	std::vector<vnet_vlan_table_entry> vlans_ = std::vector<vnet_vlan_table_entry>(VNET_VLAN_TABLE_SIZE);
};

TEST_F(LmCommon, VlanRulesStopAtTheFirstThatFails)
{
	const uint16_t vids[] = {10, 20, 30, 40};
	int flow = 0;
	// Any non-null pointer will do, because the wrapped add ignores its context argument.
	dev_.flow_ctrl_ctx = reinterpret_cast<vnet_flow_ctrl_ctx *>(&flow); /* steering is up */
	steering.fail_at = 2;
	// VIDs 10 and 20 are accepted, which brings the count to 2, so the call for 30 returns -5. The
	// restore has no return value to check; the table, the recorded VIDs and the log line show
	// where it stopped.
	zarnik_lm_vlan_info_set(&dev_, 4, vids);
	EXPECT_EQ(steering.vids, (std::vector<uint16_t>{10, 20}));
	EXPECT_EQ(dev_.vlan_table.in_use, 2u);
	EXPECT_NE(vlans_[20].dev_flow, nullptr);
	EXPECT_EQ(vlans_[30].dev_flow, nullptr);
	EXPECT_EQ(zarnik_test::lines_containing("Failed to apply vlan[vid=30] flow"), 1);

	uint32_t n = 0;
	// The getter is given no capacity, so the buffer has room for a full table before it is cut to
	// the count returned.
	std::vector<uint16_t> got(VNET_VLAN_TABLE_SIZE);
	zarnik_lm_vlan_info_get(&dev_, &n, got.data());
	got.resize(n);
	EXPECT_EQ(got, (std::vector<uint16_t>{10, 20}));
}

// The fixture leaves `flow_ctrl_ctx` null, and that alone keeps the rule from being added. The
// table must not count it either.
TEST_F(LmCommon, NoVlanRuleIsAddedWithoutSteering)
{
	const uint16_t vids[] = {10};
	zarnik_lm_vlan_info_set(&dev_, 1, vids);
	EXPECT_TRUE(steering.vids.empty());
	EXPECT_EQ(dev_.vlan_table.in_use, 0u);
}

TEST_F(LmCommon, TheIndexQueryTakesTheEnabledQueuesInOrder)
{
	records_[1].vattr.enable = 1;
	records_[2].vattr.enable = 1;
	const uint16_t idxs[] = {0, 1, 2};
	zarnik_prov_vq_attr attrs[3] = {};
	// Queue 0 has no enable flag and is left out, so results are packed: the position in `attrs`
	// is not the position in `idxs`.
	ASSERT_EQ(zarnik_lm_hw_idx_query(&dev_, idxs, attrs, 0xFFFF, 3), 0);
	EXPECT_EQ(batch.queried, (std::vector<zarnik_prov_vq *>{handle(1), handle(2)}));
	EXPECT_EQ(attrs[0].hw_available_index, 100); /* queue 1's, without a gap */
	EXPECT_EQ(attrs[1].hw_available_index, 101);
}

TEST_F(LmCommon, TheIndexModifyWritesTheQueuesThatExistInOneBatch)
{
	vqs_[3].q = nullptr;
	// Each entry is queue, available index, used index. Queue 3 has lost its handle and 300 lies
	// far past the eight queues. Both are skipped without failing the call, which leaves queues 1
	// and 5 for the batch.
	const virtio_lm_hw_idx idx[] = {{1, 7, 6}, {3, 9, 9}, {5, 11, 10}, {300, 1, 1}};
	ASSERT_EQ(zarnik_lm_vq_hw_idx_modify(&dev_, idx, 0xFFFF, 4), 0);
	EXPECT_EQ(batch.mask, 0x180u);
	EXPECT_EQ(batch.modified, (std::vector<zarnik_prov_vq *>{handle(1), handle(5)}));
	EXPECT_EQ(batch.avail, (std::vector<uint16_t>{7, 11}));
	// The device's own record is updated as well as the provider's queue.
	EXPECT_EQ(records_[5].hw_used_index, 10);
}

TEST_F(LmCommon, StartingNeedsDriverOkAndNoStartInProgress)
{
	// Without DRIVER_OK the call still returns 0 but sets no flag, so a caller can't take 0 to
	// mean that STARTING is held.
	EXPECT_EQ(zarnik_lm_set_dev_starting(&dev_), 0);
	EXPECT_EQ(dev_.status, 0u);
	img_.vattr.status = PLIX_VIRTIO_DEVICE_S_DRIVER_OK;
	dev_.status = ZARNIK_DEV_STARTING;
	// This is -EBUSY on Linux.
	EXPECT_EQ(zarnik_lm_set_dev_starting(&dev_), -16);
	dev_.status = 0;
	EXPECT_EQ(zarnik_lm_set_dev_starting(&dev_), 0);
	EXPECT_EQ(dev_.status, uint32_t(ZARNIK_DEV_STARTING));
	zarnik_lm_set_dev_started(&dev_);
	EXPECT_EQ(dev_.status, uint32_t(ZARNIK_DEV_STARTED));
}

// The gate is the core's own start gate: another start, a stop or a close
// in progress refuses it, and a shut_ref holder that stays makes it give up
// with STARTING clear again.
TEST_F(LmCommon, TheStartGateRefusesWhileBusyAndGivesUpOnAHeldShutRef)
{
	img_.vattr.status = PLIX_VIRTIO_DEVICE_S_DRIVER_OK;
	for (uint32_t busy : {ZARNIK_DEV_STARTING, ZARNIK_DEV_STOPPING, ZARNIK_DEV_CLOSING}) {
		dev_.status = busy;
		EXPECT_EQ(zarnik_lm_set_dev_starting(&dev_), -16) << busy;
		// A refusal must leave the flag of the operation in progress alone, since its owner still
		// relies on it.
		EXPECT_EQ(dev_.status, busy);
	}
	dev_.status = 0;
	// The timing is set without naming a device, so it is shared; it is saved here and put back
	// before the test ends.
	const zarnik_ref_timing saved = zarnik_ref_timing_get();
	zarnik_ref_timing_set({saved.pause_us, 2, saved.teardown_ms});
	// The zeroed fixture never sets up this lock, so it is initialised before the first reference
	// is taken.
	pthread_mutex_init(&dev_.shut_ref.lock, nullptr);
	zarnik_refcount_inc(&dev_.shut_ref, "holder");
	// This is -ETIMEDOUT on Linux. The status of 0 that follows shows STARTING was rolled back, so
	// a later start is not locked out.
	EXPECT_EQ(zarnik_lm_set_dev_starting(&dev_), -110);
	EXPECT_EQ(dev_.status, 0u);
	EXPECT_EQ(zarnik_test::lines_containing("Timeout waiting for shut_ref"), 1);
	zarnik_refcount_dec(&dev_.shut_ref, "holder");
	zarnik_ref_uninit(&dev_.shut_ref);
	zarnik_ref_timing_set(saved);
	// With the holder gone the same device passes the gate, so the timeout left nothing behind.
	EXPECT_EQ(zarnik_lm_set_dev_starting(&dev_), 0);
	EXPECT_EQ(dev_.status, uint32_t(ZARNIK_DEV_STARTING));
}

} // namespace
