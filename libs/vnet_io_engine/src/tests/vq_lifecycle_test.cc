// The virtqueue lifecycle over a provider table of the test's, live-migration
// and HA tables of the test's, device records filled by the tests and a real
// ETH-VQ work queue.

#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <chrono>
#include <cerrno>
#include <mutex>
#include <numeric>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include <libwq/wq.h>
#include <plix/plix_context.h>
#include <plix/plix_device.h>
#include <zarnik/zarnik_device.h>
#include <plix/plix_virtio_ctrl.h>
#include <plix/plix_virtio_dev.h>
#include <plix/plix_virtio_queue.h>
#include <vnet_io_engine/zarnik_ha_prov.h>
#include <vnet_io_engine/zarnik_lm_prov.h>
#include <vnet_io_engine/zarnik_providers.h>
#include <vnet_io_engine/zarnik_vq.h>
#include <vnet_io_engine/zarnik_vq_device.h>
#include <vnet_sf_mgmt/vnet_sf_context.h>
#include <zarnik/zarnik_errno.h>

#include "queue_change_fixture.h"
#include "zarnik_test/stub.h"
#include "zarnik_test/syslog_capture.h"

// The lifecycle's allocations.
ZARNIK_DEFINE_WRAP(zarnik_vq_calloc, void *, (size_t n, size_t size), (n, size))

namespace {

// The control-queue and admin-queue handlers, as the test's tables:
// creation succeeds unless armed; destruction clears the queue.
zarnik_test::Stub<int> ctrl_create{0}, ctrl_enable{0}, admin_create{0};
int ctrl_destroys, admin_destroys, ctrl_resets;
int admin_asked_idx; // where the admin queue was last asked for

int answer(zarnik_test::Stub<int> &s)
{
	return s.take() ? s.armed() : s.value();
}

// What the lifecycle asks of live migration and HA, through the tables it
// offers them to register.
bool lm_active;
int ha_saves, ha_dels;
int ha_save_result; // what each HA save answers

zarnik_lm_prov_ops lm_table()
{
	zarnik_lm_prov_ops ops{};
	ops.info = {"test", 0};
	ops.is_dev_active = [](zarnik_device *) { return lm_active; };
	return ops;
}
const zarnik_lm_prov_ops lm_ops = lm_table();

zarnik_ha_prov_ops ha_table()
{
	zarnik_ha_prov_ops ops{};
	ops.vq_info_save = [](zarnik_device *) { return ha_saves++, ha_save_result; };
	ops.vq_info_del = [](zarnik_device *) { ha_dels++; };
	return ops;
}
const zarnik_ha_prov_ops ha_ops = ha_table();

const zarnik_vq_kind_ops ctrl_ops = {
	[](zarnik_device *, int) { return answer(ctrl_create); },
	[](zarnik_device *dev) {
		ctrl_destroys++;
		dev->ctrl_vq.q = nullptr;
	},
	[](zarnik_device *) { ctrl_resets++; },
	[](zarnik_device *, int) { return answer(ctrl_enable); },
	nullptr,
};

const zarnik_vq_kind_ops admin_ops = {
	[](zarnik_device *, int idx) {
		admin_asked_idx = idx;
		return answer(admin_create);
	},
	[](zarnik_device *dev) {
		admin_destroys++;
		dev->admin_vq.q = nullptr;
	},
	nullptr,
	nullptr,
	nullptr,
};

} // namespace

namespace {

constexpr int kSlots = 16;

// What the provider was asked and will answer.
struct provider {
	std::mutex lock;
	std::set<int> fail_create;          // indexes whose creation fails
	std::vector<int> created, destroyed; // in call order
	std::vector<std::pair<int, int>> modified; // index, state asked
	std::vector<int> drop_cnt;                 // indexes
	int modify_result = 0;
	int batch_result = 0;
	int batch_calls = 0;
	bool has_batch = true;
	zarnik_prov_vq_attr queried{};
	int logging_calls = 0;
	zarnik_prov_vq_attr logged{};
	std::array<zarnik_prov_vq, ZARNIK_MAX_VQ_ATTRS> queues{};
};

provider *g;

zarnik_prov_vq *create_slot(zarnik_device *, zarnik_prov_vq_init_attr *attr)
{
	std::lock_guard<std::mutex> l(g->lock);
	if (g->fail_create.count(attr->idx)) {
		errno = EIO;
		return nullptr;
	}
	g->created.push_back(attr->idx);
	return &g->queues[attr->idx];
}

void destroy_slot(zarnik_prov_vq *vq)
{
	std::lock_guard<std::mutex> l(g->lock);
	g->destroyed.push_back(vq->idx);
}

int modify_slot(zarnik_prov_vq *vq, uint64_t mask, zarnik_prov_vq_attr *attr)
{
	if (mask == ZARNIK_VQ_MODIFY_STATE)
		g->modified.emplace_back(vq->idx, attr->vattr.state);
	return g->modify_result;
}

int batch_slot(zarnik_prov_vq **vqs, uint64_t, zarnik_prov_vq_attr **attrs, int num)
{
	g->batch_calls++;
	for (int i = 0; i < num; i++)
		g->modified.emplace_back(vqs[i]->idx, attrs[i]->vattr.state);
	return g->batch_result;
}

int query_slot(zarnik_prov_vq *, zarnik_prov_vq_attr *attr)
{
	*attr = g->queried;
	return 0;
}

int logging_slot(zarnik_prov_vq *, uint64_t mask, zarnik_prov_vq_attr *attr)
{
	g->logging_calls++;
	g->logged = *attr;
	return mask == (ZARNIK_VQ_MODIFY_DIRTY_MAP_PARAM | ZARNIK_VQ_MODIFY_DIRTY_MAP_ENABLE) ? 0 : -EINVAL;
}

int drop_cnt_slot(zarnik_prov_vq *vq, bool)
{
	g->drop_cnt.push_back(vq->idx);
	return 0;
}

class Lifecycle : public testing::Test {
protected:
	void SetUp() override
	{
		zarnik_test::syslog_clear();
		lm_active = true;
		ha_saves = ha_dels = 0;
		ha_save_result = 0;
		ASSERT_EQ(zarnik_lm_prov_ops_register(&lm_ops), 0);
		zarnik_ha_prov_ops_register(&ha_ops);
		ctrl_create.reset();
		admin_create.reset();
		ctrl_enable.reset();
		ctrl_destroys = admin_destroys = ctrl_resets = 0;
		zarnik_vq_kind_ops_register(ZARNIK_VQ_KIND_CTRL, &ctrl_ops);
		zarnik_vq_kind_ops_register(ZARNIK_VQ_KIND_ADMIN, &admin_ops);
		g = &prov_;

		q_.admin_q_ops = &a_;
		q_.create = create_slot;
		q_.destroy = destroy_slot;
		q_.modify = modify_slot;
		q_.batch_modify = batch_slot;
		q_.query = query_slot;
		q_.start_logging = logging_slot;
		q_.stop_logging = logging_slot;
		q_.drop_cnt_config = drop_cnt_slot;
		ops_.q_ops = &q_;
		zarnik_prov_ops_register(&ops_);

		sctx_.virtio_net_caps.max_emulated_virtqs = kSlots;
		sctx_.virtio_net_caps.virtio_q_cfg_v2 = 1;
		plix_dev_.sctx = &sctx_;
		plix_dev_.mdev.device_emulation = &emu_obj_;
		plix_dev_.dd_data = &net_dev_;
		ctx_.emu_mgr.sctx = &sctx_;
		ctx_.eth_vq_wq = wq_workqueue_alloc(4);
		ctx_.eth_vq_workers = 4;
		ASSERT_NE(ctx_.eth_vq_wq, nullptr);
		sf_.tis_num = 0x77;
		dev_.ctx = &ctx_;
		dev_.sf_ctx = &sf_;
		dev_.plix.dev = &plix_dev_;
		dev_.plix.dev_attr = &dev_attr_;
		dev_.plix.vq_attr = records_.data();
		dev_.plix.ctrl = &ctrl_;
		dev_.eth_vqs = slots_.data();
		dev_attr_.max_queue_pairs = 4;
		for (auto &r : records_) {
			r.vattr.enable = 1;
			r.vattr.desc = 0x1000;
		}
	}

	void TearDown() override
	{
		zarnik_vq_kind_ops_register(ZARNIK_VQ_KIND_CTRL, nullptr);
		zarnik_vq_kind_ops_register(ZARNIK_VQ_KIND_ADMIN, nullptr);
		zarnik_prov_ops_unregister();
		zarnik_lm_prov_ops_unregister();
		zarnik_ha_prov_ops_register(nullptr);
		wq_workqueue_destroy(ctx_.eth_vq_wq);
		/* The holders' entries live until the reference ends. */
		zarnik_ref_uninit(&dev_.vq_ref);
	}

	void negotiate(int bit)
	{
		dev_attr_.vattr.device_feature |= 1ULL << bit;
		dev_attr_.vattr.driver_feature |= 1ULL << bit;
	}

	int data_queues() const
	{
		int n = 0;
		for (const auto &s : slots_)
			n += s.q != nullptr;
		return n;
	}

	// Queues 0 to n-1 created and ready; `extra` enabled queues are the
	// control and admin queues.
	void create_ready(int n, int extra = 0)
	{
		ctrl_.common.enabled_queues = size_t(n + extra);
		ASSERT_EQ(zarnik_vqs_create(&dev_), 0);
		ASSERT_EQ(dev_.num_eth_queues, n);
		for (int i = 0; i < n; i++)
			records_[i].vattr.state = PLIX_VIRTQ_STATE_RDY;
		prov_.modified.clear();
	}

	provider prov_;
	zarnik_prov_ops ops_{};
	zarnik_vq_ops q_{};
	zarnik_admin_vq_ops a_{};
	plix_context sctx_{};
	qor5_plix_devx_obj emu_obj_{};
	plix_device plix_dev_{};
	plix_virtio_net_device net_dev_{};
	plix_virtio_net_device_attr dev_attr_{};
	plix_virtio_net_ctrl ctrl_{};
	vnet_sf_context sf_{};
	zarnik_context ctx_{};
	zarnik_device dev_{};
	std::array<zarnik_prov_vq_attr, ZARNIK_MAX_VQ_ATTRS> records_{};
	std::array<zarnik_vq, kSlots> slots_{};
};

// ---- Queue counting ----

struct count_case {
	const char *name;
	size_t enabled;
	bool ctrl, admin;   // negotiated
	int data;           // data queues created
	bool ctrl_created, admin_created;
	uint16_t admin_idx; // where the admin queue was asked for
};

std::ostream &operator<<(std::ostream &os, const count_case &c)
{
	return os << c.name;
}

class Counting : public Lifecycle, public testing::WithParamInterface<count_case> {};

TEST_P(Counting, QueuesCreated)
{
	const count_case &c = GetParam();
	if (c.ctrl)
		negotiate(ZARNIK_VIRTIO_NET_F_CTRL_VQ);
	if (c.admin)
		negotiate(ZARNIK_VIRTIO_F_ADMIN_VQ);
	ctrl_.common.enabled_queues = c.enabled;
	admin_asked_idx = -1;
	admin_create.reset();
	EXPECT_EQ(zarnik_vqs_create(&dev_), 0);
	EXPECT_EQ(data_queues(), c.data);
	EXPECT_EQ(dev_.num_eth_queues, c.data);
	EXPECT_EQ(ctrl_create.calls(), c.ctrl_created ? 1u : 0u);
	EXPECT_EQ(admin_create.calls(), c.admin_created ? 1u : 0u);
	if (c.admin_created) {
		EXPECT_EQ(admin_asked_idx, c.admin_idx);
	}
	for (int i = 0; i < c.data; i++)
		EXPECT_NE(slots_[i].q, nullptr) << i;
	if (c.data < 2) {
		EXPECT_TRUE(zarnik_test::syslog_contains("Not enough queues enabled for data path"));
	}
	EXPECT_EQ(ctrl_destroys + admin_destroys, 0);
}

INSTANTIATE_TEST_SUITE_P(
	Table, Counting,
	testing::Values(count_case{"ctrl_only", 1, true, false, 0, true, false, 0},
			count_case{"five_with_ctrl", 5, true, false, 4, true, false, 0},
			count_case{"seven_with_ctrl_and_admin", 7, true, true, 4, true, true, 9},
			count_case{"eight_plain", 8, false, false, 8, false, false, 0},
			count_case{"odd_plain_rounds_down", 7, false, false, 6, false, false, 0},
			count_case{"none_enabled_with_both", 0, true, true, 0, true, true, 9},
			count_case{"more_than_slots", 300, false, false, kSlots, false, false, 0}),
	[](const testing::TestParamInfo<count_case> &i) { return std::string(i.param.name); });

TEST_F(Lifecycle, AdminIndexFollowsTheControlQueue)
{
	negotiate(ZARNIK_VIRTIO_NET_F_CTRL_VQ);
	negotiate(ZARNIK_VIRTIO_F_ADMIN_VQ);
	ctrl_.common.enabled_queues = 2;
	records_[9].vattr.enable = 0; /* the admin queue at 2 x 4 + 1 not enabled */
	EXPECT_EQ(zarnik_vqs_create(&dev_), 0);
	EXPECT_EQ(admin_create.calls(), 0u);
	EXPECT_EQ(ctrl_create.calls(), 1u);
}

// The control-queue events thread never reads the register image (every
// progress rewrites it): making the queues copies what its commands read,
// and a later rewrite of the image leaves the copy as the queues were made.
TEST_F(Lifecycle, QueuesCreationCopiesTheRegistersCommandsRead)
{
	negotiate(ZARNIK_VIRTIO_NET_F_CTRL_VQ);
	dev_attr_.vattr.device_feature |= 1ULL << ZARNIK_VIRTIO_F_ADMIN_VQ; /* offered only */
	dev_attr_.hash_types = 0x1f;
	dev_attr_.rss_max_key_size = 40;
	ctrl_.common.enabled_queues = 2;
	EXPECT_EQ(zarnik_vqs_create(&dev_), 0);
	const zarnik_ctrl_vq_regs &r = dev_.ctrl_vq_regs;
	EXPECT_EQ(r.device_feature, dev_attr_.vattr.device_feature);
	EXPECT_EQ(r.driver_feature, 1ULL << ZARNIK_VIRTIO_NET_F_CTRL_VQ);
	EXPECT_EQ(r.max_queue_pairs, 4);
	EXPECT_EQ(r.hash_types, 0x1f);
	EXPECT_EQ(r.rss_max_key_size, 40);

	dev_attr_.max_queue_pairs = 1;
	dev_attr_.vattr.driver_feature = 0;
	EXPECT_EQ(r.max_queue_pairs, 4);
	EXPECT_EQ(r.driver_feature, 1ULL << ZARNIK_VIRTIO_NET_F_CTRL_VQ);
}

// Without the control queue's handlers the lifecycle answers as a provider
// dispatcher without a slot: the control queue cannot be made, and nothing
// else is.
TEST_F(Lifecycle, NoControlQueueHandlers)
{
	zarnik_vq_kind_ops_register(ZARNIK_VQ_KIND_CTRL, nullptr);
	negotiate(ZARNIK_VIRTIO_NET_F_CTRL_VQ);
	ctrl_.common.enabled_queues = 5;
	EXPECT_EQ(zarnik_vqs_create(&dev_), -EOPNOTSUPP);
	EXPECT_TRUE(zarnik_test::syslog_contains("Failed to create ctrl vq, err(-95)"));
	EXPECT_TRUE(prov_.created.empty());
	EXPECT_EQ(zarnik_vqs_destroy(&dev_), 0) << "destroying without handlers does nothing";
	EXPECT_EQ(ctrl_destroys, 0);
}

TEST_F(Lifecycle, TransmitQueuesGetTheTis)
{
	ctrl_.common.enabled_queues = 2;
	zarnik_vq_ops q = q_;
	static uint32_t tis[2];
	q.create = [](zarnik_device *, zarnik_prov_vq_init_attr *attr) -> zarnik_prov_vq * {
		tis[attr->idx] = attr->tisn_or_qpn;
		return &g->queues[attr->idx];
	};
	ops_.q_ops = &q;
	ASSERT_EQ(zarnik_vqs_create(&dev_), 0);
	EXPECT_EQ(tis[0], 0u);
	EXPECT_EQ(tis[1], 0x77u);
}

// One data queue of eight failing: every one is destroyed again, and so are
// the control and admin queues of the same call.
TEST_F(Lifecycle, OneOfEightFailingUnwindsAll)
{
	negotiate(ZARNIK_VIRTIO_NET_F_CTRL_VQ);
	negotiate(ZARNIK_VIRTIO_F_ADMIN_VQ);
	ctrl_.common.enabled_queues = 10;
	prov_.fail_create = {5};
	EXPECT_EQ(zarnik_vqs_create(&dev_), -ZARNIK_ERR_ETH_VQS_OPERATION_COMP);
	EXPECT_EQ(prov_.created.size(), 7u);
	EXPECT_EQ(prov_.destroyed.size(), 7u);
	EXPECT_EQ(std::set<int>(prov_.created.begin(), prov_.created.end()),
		  std::set<int>(prov_.destroyed.begin(), prov_.destroyed.end()));
	EXPECT_EQ(data_queues(), 0);
	EXPECT_EQ(dev_.num_eth_queues, 0);
	EXPECT_EQ(ctrl_destroys, 1);
	EXPECT_EQ(admin_destroys, 1);
	EXPECT_TRUE(zarnik_test::syslog_contains("Failed to create data vq 5, err(-1)"));
	EXPECT_TRUE(zarnik_test::syslog_contains("Failed to create data vq, err(-1037)"));
}

// A queue the driver did not enable is skipped and still counts down.
TEST_F(Lifecycle, DisabledQueueSkipped)
{
	ctrl_.common.enabled_queues = 4;
	records_[2].vattr.enable = 0;
	EXPECT_EQ(zarnik_vqs_create(&dev_), 0);
	EXPECT_EQ(slots_[2].q, nullptr);
	EXPECT_EQ(data_queues(), 3);
	EXPECT_EQ(dev_.num_eth_queues, 3) << "only the queues the slots hold count";
}

// Work that cannot be queued never runs: it counts down for itself, so the
// caller does not wait for ever.
TEST_F(Lifecycle, UnqueuedWorkDoesNotHang)
{
	wq_workqueue_destroy(ctx_.eth_vq_wq);
	ctx_.eth_vq_wq = nullptr;
	ctrl_.common.enabled_queues = 4;
	EXPECT_EQ(zarnik_vqs_create(&dev_), -ZARNIK_ERR_ETH_VQS_OPERATION_COMP);
	EXPECT_EQ(data_queues(), 0);
	EXPECT_EQ(dev_.num_eth_queues, 0);
}

// The records of the parallel creation cannot be allocated: nothing was
// created, and none is counted.
TEST_F(Lifecycle, AllocationFailureCountsNothing)
{
	negotiate(ZARNIK_VIRTIO_NET_F_CTRL_VQ);
	ctrl_.common.enabled_queues = 9;
	zarnik_stub_zarnik_vq_calloc.arm(nullptr, 1);
	EXPECT_EQ(zarnik_vqs_create(&dev_), -ZARNIK_ERR_ETH_VQS_OPERATION_ALLOC);
	zarnik_stub_zarnik_vq_calloc.reset();
	EXPECT_TRUE(prov_.created.empty());
	EXPECT_EQ(dev_.num_eth_queues, 0);
	EXPECT_EQ(ctrl_destroys, 1) << "the control queue of the same call";
	EXPECT_TRUE(zarnik_test::syslog_contains("Failed to allocate memory for op_work"));
}

TEST_F(Lifecycle, StoppingDeviceCreatesNothing)
{
	dev_.status = ZARNIK_DEV_STOPPING;
	ctrl_.common.enabled_queues = 4;
	EXPECT_EQ(zarnik_vqs_create(&dev_), 0);
	EXPECT_TRUE(prov_.created.empty());
	EXPECT_TRUE(zarnik_test::syslog_contains("Attempted to create VQs during invalid state (status: 0x4)"));
}

TEST_F(Lifecycle, AdminReadyFailureUndoesBoth)
{
	negotiate(ZARNIK_VIRTIO_NET_F_CTRL_VQ);
	negotiate(ZARNIK_VIRTIO_F_ADMIN_VQ);
	a_.ready = [](zarnik_device *, uint16_t) { return -5; };
	ctrl_.common.enabled_queues = 4;
	EXPECT_EQ(zarnik_vqs_create(&dev_), -5);
	EXPECT_EQ(admin_destroys, 1);
	EXPECT_EQ(ctrl_destroys, 1);
	EXPECT_TRUE(prov_.created.empty());
	EXPECT_TRUE(zarnik_test::syslog_contains("Failed to make admin vq(9) ready, err(-5)"));
}

// ---- Destruction ----

TEST_F(Lifecycle, DestroyAll)
{
	create_ready(8);
	dev_.ctrl_vq.q = &prov_.queues[8];
	EXPECT_EQ(zarnik_vqs_destroy(&dev_), 0);
	EXPECT_EQ(prov_.destroyed.size(), 8u);
	EXPECT_EQ(data_queues(), 0);
	EXPECT_EQ(dev_.num_eth_queues, 0);
	EXPECT_EQ(ctrl_destroys, 1);
	EXPECT_EQ(admin_destroys, 1);
}

// After a driver reset of queue 2 the slots are sparse: the queue in the
// last slot is destroyed too, although it lies beyond num_eth_queues.
TEST_F(Lifecycle, SparseSlotsAllDestroyed)
{
	create_ready(8);
	records_[2].vattr.state = PLIX_VIRTQ_STATE_RDY;
	dev_.plix.ctrl = &ctrl_;
	/* The driver resets queue 2. */
	sctx_.virtio_net_caps.virtio_q_cfg_v2 = 1;
	EXPECT_EQ(dev_.num_eth_queues, 8);
	prov_.destroyed.clear();
	zarnik_vq_eth_destroy(&dev_, 2);
	dev_.num_eth_queues--;
	EXPECT_EQ(zarnik_vqs_destroy(&dev_), 0);
	EXPECT_EQ(prov_.destroyed.size(), 8u);
	EXPECT_EQ(data_queues(), 0);
}

// ---- State machine ----

struct state_case {
	const char *name;
	plix_virtq_state from;
	modify_net_vq_op op;
	int provider_result;
	bool provider_called;
	plix_virtq_state to;
	int result;
};

std::ostream &operator<<(std::ostream &os, const state_case &c)
{
	return os << c.name;
}

class StateMachine : public Lifecycle, public testing::WithParamInterface<state_case> {};

TEST_P(StateMachine, OneQueue)
{
	const state_case &c = GetParam();
	prov_.modify_result = c.provider_result;
	prov_.queues[3].idx = 3;
	records_[3].vattr.state = c.from;
	EXPECT_EQ(zarnik_vq_modify(&dev_, &prov_.queues[3], c.op), c.result);
	EXPECT_EQ(records_[3].vattr.state, c.to);
	EXPECT_EQ(prov_.modified.size(), c.provider_called ? 1u : 0u);
}

INSTANTIATE_TEST_SUITE_P(
	Table, StateMachine,
	testing::Values(
		state_case{"init_ready", PLIX_VIRTQ_STATE_INIT, VQ_READY, 0, true, PLIX_VIRTQ_STATE_RDY, 0},
		state_case{"ready_again_reaches_provider", PLIX_VIRTQ_STATE_RDY, VQ_READY, 0, true,
			   PLIX_VIRTQ_STATE_RDY, 0},
		state_case{"ready_suspend", PLIX_VIRTQ_STATE_RDY, VQ_SUSPEND, 0, true, PLIX_VIRTQ_STATE_SUSPEND, 0},
		state_case{"suspend_ready", PLIX_VIRTQ_STATE_SUSPEND, VQ_READY, 0, true, PLIX_VIRTQ_STATE_RDY, 0},
		state_case{"init_suspend_noop", PLIX_VIRTQ_STATE_INIT, VQ_SUSPEND, 0, false, PLIX_VIRTQ_STATE_INIT, 0},
		state_case{"suspend_suspend_noop", PLIX_VIRTQ_STATE_SUSPEND, VQ_SUSPEND, 0, false,
			   PLIX_VIRTQ_STATE_SUSPEND, 0},
		state_case{"err_suspend_noop", PLIX_VIRTQ_STATE_ERR, VQ_SUSPEND, 0, false, PLIX_VIRTQ_STATE_ERR, 0},
		state_case{"failed_ready_restores", PLIX_VIRTQ_STATE_SUSPEND, VQ_READY, -5, true,
			   PLIX_VIRTQ_STATE_SUSPEND, -5},
		state_case{"failed_suspend_restores", PLIX_VIRTQ_STATE_RDY, VQ_SUSPEND, -5, true, PLIX_VIRTQ_STATE_RDY,
			   -5},
		state_case{"err_ready", PLIX_VIRTQ_STATE_ERR, VQ_READY, -9, true, PLIX_VIRTQ_STATE_ERR, -9}),
	[](const testing::TestParamInfo<state_case> &i) { return std::string(i.param.name); });

TEST_F(Lifecycle, BatchSuspendAll)
{
	create_ready(4);
	dev_.ctrl_vq.q = &prov_.queues[8];
	prov_.queues[8].idx = 8;
	records_[8].vattr.state = PLIX_VIRTQ_STATE_RDY;
	EXPECT_EQ(zarnik_vqs_modify(&dev_, VQ_SUSPEND), 0);
	EXPECT_EQ(prov_.batch_calls, 1);
	for (int i = 0; i < 4; i++)
		EXPECT_EQ(records_[i].vattr.state, PLIX_VIRTQ_STATE_SUSPEND) << i;
	/* The control queue first, alone. */
	ASSERT_EQ(prov_.modified.size(), 5u);
	EXPECT_EQ(prov_.modified[0].first, 8);
}

TEST_F(Lifecycle, BatchFailureRestoresTheFirstQueuesState)
{
	create_ready(4);
	prov_.batch_result = -5;
	EXPECT_EQ(zarnik_vqs_modify(&dev_, VQ_SUSPEND), -5);
	for (int i = 0; i < 4; i++)
		EXPECT_EQ(records_[i].vattr.state, PLIX_VIRTQ_STATE_RDY) << i;
}

// Without a batch operation the queues are suspended one by one, the
// highest index first.
TEST_F(Lifecycle, NoBatchOneByOneHighestFirst)
{
	create_ready(4);
	q_.batch_modify = nullptr;
	EXPECT_EQ(zarnik_vqs_modify(&dev_, VQ_SUSPEND), 0);
	ASSERT_EQ(prov_.modified.size(), 4u);
	for (int i = 0; i < 4; i++)
		EXPECT_EQ(prov_.modified[size_t(i)].first, 3 - i);
}

TEST_F(Lifecycle, BatchFirstAlreadySuspendedDoesNothing)
{
	create_ready(4);
	records_[0].vattr.state = PLIX_VIRTQ_STATE_SUSPEND;
	EXPECT_EQ(zarnik_vqs_modify(&dev_, VQ_SUSPEND), 0);
	EXPECT_EQ(prov_.batch_calls, 0);
	EXPECT_EQ(records_[1].vattr.state, PLIX_VIRTQ_STATE_RDY);
}

TEST_F(Lifecycle, BatchArguments)
{
	zarnik_prov_vq *none[6] = {};
	EXPECT_EQ(zarnik_vq_batch_modify(&dev_, nullptr, VQ_READY, 2), -EINVAL);
	EXPECT_EQ(zarnik_vq_batch_modify(&dev_, none, VQ_READY, 6), -EINVAL);
	EXPECT_TRUE(zarnik_test::syslog_contains("vnq[3] is NULL (op=3 num=6)"));
	EXPECT_FALSE(zarnik_test::syslog_contains("vnq[4] is NULL"));
	EXPECT_TRUE(zarnik_test::syslog_contains("vnq batch contains 6/6 NULL entries (op=3)"));
	EXPECT_EQ(zarnik_vq_batch_modify(&dev_, none, VQ_LOGGING_START, 6), -EOPNOTSUPP);
	EXPECT_EQ(zarnik_vq_batch_modify(&dev_, none, VQ_READY, 0), 0);
}

TEST_F(Lifecycle, ModifyWithoutQueues)
{
	EXPECT_EQ(zarnik_vqs_modify(&dev_, VQ_READY), -EAGAIN);
	dev_.admin_vq.q = &prov_;
	EXPECT_EQ(zarnik_vqs_modify(&dev_, VQ_READY), 0);
}

// ---- Dirty logging ----

struct page_case {
	uint64_t page;
	int8_t log_page;
};

class LogPage : public Lifecycle, public testing::WithParamInterface<page_case> {};

TEST_P(LogPage, StartLogging)
{
	net_dev_.lattr.guest_page_size = GetParam().page;
	net_dev_.lattr.mode = 1;
	net_dev_.lattr.dirty_map_mkey = 0x55;
	net_dev_.lattr.log_size = 0x1000;
	net_dev_.lattr.log_base = 0xabc000;
	prov_.queues[0].idx = 0;
	ASSERT_EQ(zarnik_vq_modify(&dev_, &prov_.queues[0], VQ_LOGGING_START), 0);
	ASSERT_EQ(prov_.logging_calls, 1);
	EXPECT_EQ(int8_t(prov_.logged.vattr.vhost_log_page), GetParam().log_page);
	EXPECT_TRUE(prov_.logged.vattr.dirty_map_dump_enable);
	EXPECT_TRUE(prov_.logged.vattr.dirty_map_mode);
	EXPECT_EQ(prov_.logged.vattr.dirty_map_mkey, 0x55u);
	EXPECT_EQ(prov_.logged.vattr.dirty_map_size, 0x1000u);
	EXPECT_EQ(prov_.logged.vattr.dirty_map_addr, 0xabc000u);
}

INSTANTIATE_TEST_SUITE_P(Table, LogPage,
			 testing::Values(page_case{4096, 0}, page_case{8192, 1}, page_case{65536, 4},
					 page_case{3000, 0}, page_case{0, -12}, page_case{1, -12},
					 page_case{2, -11}));

TEST_F(Lifecycle, LoggingTwiceAndStopWithoutStart)
{
	prov_.queues[0].idx = 0;
	prov_.queried.vattr.dirty_map_dump_enable = true;
	EXPECT_EQ(zarnik_vq_modify(&dev_, &prov_.queues[0], VQ_LOGGING_START), 0);
	EXPECT_EQ(prov_.logging_calls, 0);
	EXPECT_TRUE(zarnik_test::syslog_contains("already start logging"));
	prov_.queried.vattr.dirty_map_dump_enable = false;
	EXPECT_EQ(zarnik_vq_modify(&dev_, &prov_.queues[0], VQ_LOGGING_STOP), 0);
	EXPECT_EQ(prov_.logging_calls, 0);
	EXPECT_TRUE(zarnik_test::syslog_contains("didn't start logging yet"));
}

// ---- Driver resets and late enables ----

// The driver's register views: `cur` and `prev` enable and reset bits.
struct views {
	std::array<plix_virtio_net_queue_attr, kSlots> cur{}, prev{};
	plix_virtio_net_device_attr cur_attr{}, prev_attr{};
};

plix_virtio_queue_attr *view_queue(plix_virtio_device_attr *vbar, int index)
{
	auto *a = reinterpret_cast<plix_virtio_net_device_attr *>(reinterpret_cast<char *>(vbar) -
								   offsetof(plix_virtio_net_device_attr, vattr));
	if (index < 0 || uint32_t(index) >= a->queues)
		return nullptr;
	return &a->q_attrs[index].vattr;
}

const plix_virtio_ctrl_bar_ops view_ops = {nullptr, nullptr, nullptr, nullptr, nullptr, view_queue};

class ResetEnable : public Lifecycle {
protected:
	void SetUp() override
	{
		Lifecycle::SetUp();
		v_.cur_attr.q_attrs = v_.cur.data();
		v_.cur_attr.queues = kSlots;
		v_.prev_attr.q_attrs = v_.prev.data();
		v_.prev_attr.queues = kSlots;
		ctrl_.common.bar_ops = &view_ops;
		ctrl_.common.bar_curr = &v_.cur_attr.vattr;
		ctrl_.common.bar_prev = &v_.prev_attr.vattr;
		ctrl_.common.max_queues_cap = kSlots;
		dev_.status = ZARNIK_DEV_STARTED;
	}
	views v_;
};

// Queues 0 to 7 exist; the driver enabled 8 to 11 late and the creation of
// 10 fails: 9 and 8 are reset again (and the queues below them).
TEST_F(ResetEnable, LateEnableFailureResetsBelow)
{
	create_ready(8);
	for (int i = 0; i < 12; i++)
		v_.cur[size_t(i)].vattr.enable = 1;
	for (int i = 0; i < 8; i++)
		v_.prev[size_t(i)].vattr.enable = 1;
	prov_.fail_create = {10};
	prov_.destroyed.clear();
	zarnik_vq_reset_enable_check(&dev_);
	EXPECT_EQ(prov_.destroyed.size(), 10u) << "queues 9 down to 0";
	EXPECT_EQ(data_queues(), 0);
	EXPECT_EQ(dev_.vq_ref.refcount, 0) << "the reference is released";
	EXPECT_TRUE(zarnik_test::syslog_contains("Failed to enable vq(10), err(-1)"));
	EXPECT_TRUE(zarnik_test::syslog_contains("Failed to check vq enable, err(-1)"));
}

TEST_F(ResetEnable, LateEnableAddsQueues)
{
	create_ready(4);
	for (int i = 0; i < 6; i++)
		v_.cur[size_t(i)].vattr.enable = 1;
	for (int i = 0; i < 4; i++)
		v_.prev[size_t(i)].vattr.enable = 1;
	dev_.drop_cnt_enabled = true;
	zarnik_vq_reset_enable_check(&dev_);
	EXPECT_EQ(dev_.num_eth_queues, 6);
	EXPECT_EQ(records_[4].vattr.state, PLIX_VIRTQ_STATE_RDY);
	EXPECT_EQ(prov_.drop_cnt, std::vector<int>{4}) << "receive queues only";
	EXPECT_EQ(ha_saves, 1);
	EXPECT_EQ(ha_dels, 1);
	EXPECT_EQ(dev_.vq_ref.refcount, 0);
}

// A device that live migration holds stopped gets its late-enabled queues
// created but not made ready.
TEST_F(ResetEnable, LateEnableOfAnInactiveDeviceLeavesTheQueueStopped)
{
	create_ready(4);
	for (int i = 0; i < 5; i++)
		v_.cur[size_t(i)].vattr.enable = 1;
	for (int i = 0; i < 4; i++)
		v_.prev[size_t(i)].vattr.enable = 1;
	lm_active = false;
	zarnik_vq_reset_enable_check(&dev_);
	EXPECT_EQ(dev_.num_eth_queues, 5);
	EXPECT_EQ(records_[4].vattr.state, PLIX_VIRTQ_STATE_INIT);
	EXPECT_EQ(records_[3].vattr.state, PLIX_VIRTQ_STATE_RDY);
}

// A reset of a transmit queue leaves the drop counters alone; the admin
// index is not a data queue; a later destroy finds the sparse slots.
TEST_F(ResetEnable, ResetsOfTransmitAndAdmin)
{
	negotiate(ZARNIK_VIRTIO_NET_F_CTRL_VQ);
	negotiate(ZARNIK_VIRTIO_F_ADMIN_VQ);
	dev_attr_.max_queue_pairs = 2; /* control 4, admin 5 */
	create_ready(4, 2);
	for (int i = 0; i < 6; i++)
		v_.cur[size_t(i)].vattr.enable = v_.prev[size_t(i)].vattr.enable = 1;
	v_.cur[3].vattr.reset = 1;
	v_.cur[5].vattr.reset = 1;
	prov_.destroyed.clear();
	zarnik_vq_reset_enable_check(&dev_);
	EXPECT_EQ(prov_.destroyed, std::vector<int>{3});
	EXPECT_TRUE(prov_.drop_cnt.empty());
	EXPECT_EQ(dev_.num_eth_queues, 3);
	EXPECT_EQ(v_.cur[3].vattr.enable, 0);
	EXPECT_EQ(v_.cur[5].vattr.reset, 0);
	EXPECT_EQ(ctrl_resets, 0);
	/* A receive queue reset disables its drop counter. */
	v_.cur[2].vattr.reset = 1;
	zarnik_vq_reset_enable_check(&dev_);
	EXPECT_EQ(prov_.drop_cnt, std::vector<int>{2});
	EXPECT_EQ(dev_.num_eth_queues, 2);
}

// The control queue's reset and late enable go to its handlers: a reset
// only while the queue exists, an enable only while it does not.
TEST_F(ResetEnable, ControlQueueThroughItsHandlers)
{
	negotiate(ZARNIK_VIRTIO_NET_F_CTRL_VQ);
	dev_attr_.max_queue_pairs = 2; /* control 4 */
	create_ready(4, 1);
	for (int i = 0; i < 5; i++)
		v_.cur[size_t(i)].vattr.enable = v_.prev[size_t(i)].vattr.enable = 1;
	v_.cur[4].vattr.reset = 1;
	zarnik_vq_reset_enable_check(&dev_);
	EXPECT_EQ(ctrl_resets, 0) << "no control queue to reset";
	dev_.ctrl_vq.q = &prov_.queues[4];
	v_.cur[4].vattr.enable = 1;
	v_.cur[4].vattr.reset = 1;
	zarnik_vq_reset_enable_check(&dev_);
	EXPECT_EQ(ctrl_resets, 1);

	/* Enabled late: made through the handler, unless it is there already. */
	v_.prev[4].vattr.enable = 0;
	v_.cur[4].vattr.enable = 1;
	zarnik_vq_reset_enable_check(&dev_);
	EXPECT_EQ(ctrl_enable.calls(), 0u);
	dev_.ctrl_vq.q = nullptr;
	ctrl_enable.arm(-5);
	zarnik_vq_reset_enable_check(&dev_);
	EXPECT_EQ(ctrl_enable.calls(), 1u);
	EXPECT_TRUE(zarnik_test::syslog_contains("Failed to enable ctrl vq, err(-5)"));
	EXPECT_EQ(dev_.vq_ref.refcount, 0);
}

// A receive queue the driver resets leaves steering's spread before it is
// destroyed: steering is never left pointing at its RQ. The only receive
// queue steering has stays in the spread (there is nothing else to take its
// traffic) and is still reset.
TEST_F(ResetEnable, ResetReceiveQueueLeavesTheSpreadFirst)
{
	using queue_change_test::st;
	st = {};
	q_.rq_query = queue_change_test::rq_query;
	dev_.flow_ctrl_ctx = reinterpret_cast<vnet_flow_ctrl_ctx *>(uintptr_t{0x1000});
	dev_.vq_pair_n = 2;
	create_ready(4);
	for (int i = 0; i < 4; i++)
		v_.cur[size_t(i)].vattr.enable = v_.prev[size_t(i)].vattr.enable = 1;
	prov_.destroyed.clear();

	/* Steering refusing the change ends the reset with the queue in place. */
	st.result = -5;
	v_.cur[2].vattr.reset = 1;
	zarnik_vq_reset_enable_check(&dev_);
	EXPECT_TRUE(prov_.destroyed.empty());
	EXPECT_EQ(data_queues(), 4);
	EXPECT_TRUE(zarnik_test::syslog_contains("Failed to notify flow control of queue change, err(-5)"));
	zarnik_test::syslog_clear();

	st = {};
	v_.cur[2].vattr.enable = v_.cur[2].vattr.reset = 1;
	zarnik_vq_reset_enable_check(&dev_);
	EXPECT_EQ(prov_.destroyed, std::vector<int>{2});
	EXPECT_EQ(st.notified, 1);
	EXPECT_EQ(st.rqs, std::vector<uint32_t>{0x100}) << "queue 2's RQ is out before it goes";
	EXPECT_EQ(records_[2].vattr.enable, 1) << "the record itself is left as it was";

	/* Queue 0 is now the only one: steering keeps it, the reset goes on. */
	st.notified = 0;
	v_.cur[0].vattr.reset = 1;
	zarnik_vq_reset_enable_check(&dev_);
	EXPECT_EQ(prov_.destroyed, (std::vector<int>{2, 0}));
	EXPECT_EQ(st.notified, 1);
	EXPECT_EQ(st.rqs, std::vector<uint32_t>{0x100});
	EXPECT_FALSE(zarnik_test::syslog_contains("Failed to notify flow control"));
}

// The control-queue events thread serves queue-pair commands, under the
// control-queue lock, while the device's worker enables and resets a data
// queue of the pairs they spread over: the worker changes the queue's slot,
// its record and the counts under the same lock, so a command never reads
// them half changed (the thread checker sees no race) and both end agreed.
TEST_F(ResetEnable, QueuePairsCommandsMeetLateEnablesAndResets)
{
	q_.rq_query = queue_change_test::rq_query;
	queue_change_test::st = {};
	dev_.flow_ctrl_ctx = reinterpret_cast<vnet_flow_ctrl_ctx *>(uintptr_t{0x1000});
	dev_.vq_pair_n = 2;
	create_ready(2);
	for (int i = 0; i < 2; i++)
		v_.cur[size_t(i)].vattr.enable = v_.prev[size_t(i)].vattr.enable = 1;

	std::atomic<bool> done{false};
	std::atomic<int> commands{0};
	std::thread events([&] {
		for (uint16_t pairs = 1; !done; pairs = uint16_t(3 - pairs)) {
			pthread_mutex_lock(&dev_.ctrl_vq_lock);
			EXPECT_EQ(zarnik_device_notify_flow_ctrl_queue_change(&dev_, pairs), 0);
			pthread_mutex_unlock(&dev_.ctrl_vq_lock);
			commands++;
			std::this_thread::yield();
		}
	});
	/* The rounds run at least 100 times and until the events thread served
	 * 50 commands among them (at most 10 s). */
	const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(10);
	while (commands == 0 && std::chrono::steady_clock::now() < until)
		std::this_thread::yield();
	const int before = commands;
	for (int round = 0;
	     !HasFailure() && (round < 100 || (commands < before + 50 && std::chrono::steady_clock::now() < until));
	     round++) {
		/* Queue 2, the second pair's receive queue, enabled late ... */
		v_.prev[2].vattr.enable = 0;
		v_.cur[2].vattr.enable = 1;
		zarnik_vq_reset_enable_check(&dev_);
		ASSERT_EQ(data_queues(), 3);
		/* ... and reset by the driver. */
		v_.prev[2].vattr.enable = 1;
		v_.cur[2].vattr.reset = 1;
		zarnik_vq_reset_enable_check(&dev_);
		ASSERT_EQ(data_queues(), 2);
	}
	done = true;
	events.join();
	EXPECT_GT(commands, before) << "commands were served while the queue changed";
	EXPECT_EQ(dev_.num_eth_queues, 2);
	EXPECT_EQ(records_[2].vattr.enable, 1) << "the record is left as it was";
	EXPECT_EQ(dev_.vq_ref.refcount, 0);
}

// The check drops every queue's HA record first; when the save that follows
// fails, no running queue may stay without one: every queue is reset, not
// only those up to the last newly enabled index.
struct save_failure {
	const char *name;
	int queues;      // 0 to queues-1 exist, enabled before and now
	int late;        // the slot enabled late (-1: none)
	int save_result; // the HA save's answer
};

std::ostream &operator<<(std::ostream &os, const save_failure &c)
{
	return os << c.name;
}

class SaveAfterCheck : public ResetEnable, public testing::WithParamInterface<save_failure> {};

TEST_P(SaveAfterCheck, FailedSaveResetsEveryQueue)
{
	const save_failure &c = GetParam();
	create_ready(c.queues);
	for (int i = 0; i < c.queues; i++)
		v_.cur[size_t(i)].vattr.enable = v_.prev[size_t(i)].vattr.enable = 1;
	if (c.late >= 0) {
		zarnik_vq_eth_destroy(&dev_, c.late);
		dev_.num_eth_queues--;
		v_.prev[size_t(c.late)].vattr.enable = 0;
	}
	prov_.destroyed.clear();
	ha_save_result = c.save_result;
	zarnik_vq_reset_enable_check(&dev_);
	EXPECT_EQ(ha_saves, 1);
	EXPECT_EQ(dev_.vq_ref.refcount, 0);
	std::vector<int> destroyed = prov_.destroyed;
	std::sort(destroyed.begin(), destroyed.end());
	if (c.save_result) {
		std::vector<int> all(size_t(c.queues));
		std::iota(all.begin(), all.end(), 0);
		EXPECT_EQ(destroyed, all) << "each queue destroyed once";
		EXPECT_EQ(data_queues(), 0);
		EXPECT_EQ(dev_.num_eth_queues, 0);
		EXPECT_TRUE(zarnik_test::syslog_contains("Failed to check vq enable, err(" +
							 std::to_string(c.save_result) + ")"));
	} else {
		EXPECT_TRUE(destroyed.empty());
		EXPECT_EQ(data_queues(), c.queues);
		EXPECT_EQ(dev_.num_eth_queues, c.queues);
	}
}

INSTANTIATE_TEST_SUITE_P(Table, SaveAfterCheck,
			 testing::Values(save_failure{"slot_2_late_save_fails", 6, 2, -5},
					 save_failure{"nothing_late_save_fails", 4, -1, -5},
					 save_failure{"slot_2_late_saved", 6, 2, 0},
					 save_failure{"nothing_late_saved", 4, -1, 0}),
			 [](const testing::TestParamInfo<save_failure> &i) { return std::string(i.param.name); });

// Without per-queue controls the queue information dropped from HA is saved
// again.
TEST_F(ResetEnable, NoQueueControlsSavesAgain)
{
	create_ready(2);
	ctrl_.common.max_queues_cap = 0;
	zarnik_vq_reset_enable_check(&dev_);
	EXPECT_EQ(ha_dels, 1);
	EXPECT_EQ(ha_saves, 1);
	EXPECT_EQ(data_queues(), 2);
	EXPECT_EQ(dev_.vq_ref.refcount, 0);
}

TEST_F(ResetEnable, NotStartedDoesNothing)
{
	dev_.status = 0;
	create_ready(2);
	v_.cur[1].vattr.enable = 1;
	v_.cur[1].vattr.reset = 1;
	zarnik_vq_reset_enable_check(&dev_);
	EXPECT_EQ(data_queues(), 2);
}

// ---- Moderation, indexes, drop counters ----

TEST_F(Lifecycle, PeriodUponCqeNeedsTheCapability)
{
	create_ready(4);
	dev_.period = {ZARNIK_QUEUE_PERIOD_UPON_CQE, 20, 8};
	EXPECT_EQ(zarnik_vqs_update_period(&dev_), -ZARNIK_ERR_VQ_PERIOD_UPDATE);
	EXPECT_TRUE(zarnik_test::syslog_contains("queue period upon cqe is not supported"));
	sctx_.virtio_net_caps.queue_period_upon_cqe = true;
	EXPECT_EQ(zarnik_vqs_update_period(&dev_), 0);
}

TEST_F(Lifecycle, DropCountersWalkSparseSlots)
{
	create_ready(8);
	zarnik_vq_eth_destroy(&dev_, 2);
	dev_.num_eth_queues--;
	EXPECT_EQ(zarnik_vqs_drop_cnt_config(&dev_, true), -EOPNOTSUPP);
	sctx_.rq_cnt_set_id_supported = true;
	EXPECT_EQ(zarnik_vqs_drop_cnt_config(&dev_, true), 0);
	EXPECT_EQ(prov_.drop_cnt, (std::vector<int>{6, 4, 0}));
}

TEST_F(Lifecycle, UpdateIndexes)
{
	create_ready(2);
	prov_.queried.hw_available_index = 7;
	prov_.queried.hw_used_index = 5;
	EXPECT_EQ(zarnik_vqs_update_index(&dev_), 0);
	EXPECT_EQ(records_[1].hw_available_index, 7);
	EXPECT_EQ(records_[0].hw_used_index, 5);
}

} // namespace
