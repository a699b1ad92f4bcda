// State changes and modify of the accelerator provider's queues against the
// simulated card: which device entry point each change runs (counted by the
// card), the modify bits and their order, batches, and the used ring marked
// in the dirty log while the device logs.
#include <pthread.h>

#include <plix/plix_device.h>
#include <plix/plix_dma_q.h>

#include "xka_vq_fixture.h"

namespace {

// The device entry points that state changes and triggers run.
const char *const kEntries[] = {
	"zarnik_rq_rpc_handler",
	"zarnik_rq_err_recover_rpc_handler",
	"zarnik_sq_rpc_handler",
	"zarnik_ctrl_vq_rpc_handler",
	"zarnik_rq_suspend_rpc_handler",
	"zarnik_mrg_rq_suspend_rpc_handler",
	"zarnik_sq_suspend_rpc_handler",
	"zarnik_ctrl_vq_suspend_rpc_handler",
	"zarnik_vq_force_trigger_rpc_handler",
	"zarnik_ctrl_vq_force_trigger_rpc_handler",
};

using Runs = std::map<std::string, uint64_t>;
using MarkDirty = int (*)(zarnik_device *, void *, plix_zarnik_migration_log *);

constexpr uint32_t kRqRdy = 1, kRqErr = 3;
constexpr uint64_t kState = PLIX_VIRTIO_NET_QUEUE_MOD_STATE;

class XkaStateTest : public XkaVqTest {
protected:
	void SetUp() override
	{
		ASSERT_NO_FATAL_FAILURE(XkaVqTest::SetUp());
		attrs_.resize(ZARNIK_MAX_VQ_ATTRS);
		dev_->plix.vq_attr = attrs_.data();
		mark_ = reinterpret_cast<MarkDirty>(dlsym(dl_, "zarnik_xka_used_ring_mark_dirty"));
		ASSERT_NE(mark_, nullptr);
	}

	// The entry points' runs on the card.
	Runs runs()
	{
		Runs r;
		for (const char *e : kEntries)
			EXPECT_EQ(qorsim_host_accel_runs(host_, e, &r[e]), 0) << e;
		return r;
	}

	// The entry points that ran between two counts, with their runs.
	static Runs diff(const Runs &before, const Runs &after)
	{
		Runs d;
		for (const auto &[name, n] : after)
			if (n != before.at(name))
				d[name] = n - before.at(name);
		return d;
	}

	int modify(zarnik_prov_vq *q, uint64_t mask, uint32_t state)
	{
		zarnik_prov_vq_attr a{};
		a.vattr.state = plix_virtq_state(state);
		return q_->modify(q, mask, &a);
	}

	// A queue at index `idx` with its used ring at `used` in the device's
	// queue records.
	zarnik_prov_vq *make(uint16_t idx, uint64_t features = 0, uint64_t used = 0x300000)
	{
		attrs_[idx].vattr.device = used;
		return create(qattr(idx, features));
	}

	void *xka_q(zarnik_prov_vq *q) { return q->xka_q; }

	std::vector<zarnik_prov_vq_attr> attrs_;
	MarkDirty mark_ = nullptr;
};

TEST_F(XkaStateTest, EachKindAndChangeRunsItsEntryPointOnce)
{
	enum Op { Start, Suspend, Restart, Trigger };
	struct Case {
		uint16_t idx;
		uint64_t features;
		Op op;
		const char *entry;
	} cases[] = {
		{0, 0, Start, "zarnik_rq_rpc_handler"},
		{0, 0, Suspend, "zarnik_rq_suspend_rpc_handler"},
		{0, 0, Restart, "zarnik_rq_err_recover_rpc_handler"},
		{0, 0, Trigger, "zarnik_vq_force_trigger_rpc_handler"},
		{1, 0, Start, "zarnik_sq_rpc_handler"},
		{1, 0, Suspend, "zarnik_sq_suspend_rpc_handler"},
		{1, 0, Restart, "zarnik_sq_rpc_handler"},
		{1, 0, Trigger, "zarnik_vq_force_trigger_rpc_handler"},
		{2, bit(kRingPacked), Suspend, "zarnik_rq_suspend_rpc_handler"},
		{3, bit(kRingPacked), Suspend, "zarnik_sq_suspend_rpc_handler"},
		// Last: its device code is not built yet and puts the process in
		// error.
		{0, bit(kVersion1) | bit(kMrgRxbuf), Suspend, "zarnik_mrg_rq_suspend_rpc_handler"},
	};
	uint32_t rx_starts = 0, tx_starts = 0;
	for (const Case &c : cases) {
		SCOPED_TRACE(testing::Message() << "idx " << c.idx << " op " << c.op);
		zarnik_prov_vq *q = make(c.idx, c.features);
		ASSERT_NE(q, nullptr) << errno;
		const bool rx = c.idx % 2 == 0;
		// A started queue's handler has run (or stopped) before the next
		// change, as in the service.
		auto started = [&] {
			if (rx)
				settle(q, ++rx_starts);
			else
				ran(q, ++tx_starts);
		};
		if (c.op == Restart) {
			ASSERT_EQ(modify(q, kState, PLIX_VIRTQ_STATE_RDY), 0);
			started();
			ASSERT_EQ(modify(q, kState, PLIX_VIRTQ_STATE_SUSPEND), 0);
		}
		const Runs before = runs();
		switch (c.op) {
		case Start:
		case Restart:
			EXPECT_EQ(modify(q, kState, PLIX_VIRTQ_STATE_RDY), 0);
			break;
		case Suspend:
			EXPECT_EQ(modify(q, kState, PLIX_VIRTQ_STATE_SUSPEND), 0);
			break;
		case Trigger:
			EXPECT_EQ(modify(q, PLIX_VIRTIO_NET_QUEUE_TRIGGER, 0), 0);
			break;
		}
		EXPECT_EQ(diff(before, runs()), (Runs{{c.entry, 1}}));
		if (c.op == Start || c.op == Restart)
			started();
		rx_starts = tx_starts = 0;
		q_->destroy(q);
	}
}

TEST_F(XkaStateTest, ModifyMaskBitsActInOrderAndReportTheFirstFailure)
{
	zarnik_prov_vq *rx = make(0);
	ASSERT_NE(rx, nullptr) << errno;
	dev_->lm_ctx.dp_mkey = 0xa5a5a5a5;
	const auto ctx0 = context(rx);

	// Refused bits: nothing is written and nothing runs; accepted bits
	// without an action run nothing.
	struct Case {
		uint64_t mask;
		int ret;
	} cases[] = {{0x40, -EINVAL}, {0x2, -EINVAL}, {0x4, -EINVAL}, {0x40 | 0x1 | 0x8 | 0x10, -EINVAL}, {0x180, 0}};
	for (const Case &c : cases) {
		SCOPED_TRACE(testing::Message() << std::hex << c.mask);
		const Runs before = runs();
		zarnik_prov_vq_attr a{};
		a.vattr.state = PLIX_VIRTQ_STATE_SUSPEND;
		a.vattr.dirty_map_dump_enable = true;
		a.vattr.vhost_log_page = 12;
		a.vattr.dirty_map_addr = 0x123456789;
		EXPECT_EQ(q_->modify(rx, c.mask, &a), c.ret);
		EXPECT_TRUE(diff(before, runs()).empty());
		EXPECT_EQ(context(rx), ctx0);
		EXPECT_EQ(rq_state(rx), kRqRdy);
	}

	// The dirty-map parameters at 504 and the enable byte at 548; the
	// log page takes 5 bits, the mode 2.
	zarnik_prov_vq_attr a{};
	a.vattr.vhost_log_page = 0x2c; // 0xc in 5 bits
	a.vattr.dirty_map_mode = true;
	a.vattr.dirty_map_addr = 0x1122334455667788;
	a.vattr.dirty_map_dump_enable = true;
	ASSERT_EQ(q_->modify(rx, PLIX_VIRTIO_NET_QUEUE_MOD_DIRTY_MAP_PARAM, &a), 0);
	auto c = context(rx);
	EXPECT_EQ(at<uint32_t>(c, 504), 0xcu | (1u << 5));
	EXPECT_EQ(at<uint32_t>(c, 508), 0xa5a5a5a5u);
	EXPECT_EQ(at<uint64_t>(c, 512), 0x1122334455667788u);
	EXPECT_EQ(c[548], 0);
	ASSERT_EQ(q_->modify(rx, PLIX_VIRTIO_NET_QUEUE_MOD_DIRTY_MAP_ENABLE, &a), 0);
	c = context(rx);
	EXPECT_EQ(c[548], 1);
	a.vattr.dirty_map_dump_enable = false;
	ASSERT_EQ(q_->modify(rx, PLIX_VIRTIO_NET_QUEUE_MOD_DIRTY_MAP_ENABLE, &a), 0);
	EXPECT_EQ(context(rx)[548], 0);
	EXPECT_EQ(rq_state(rx), kRqRdy);

	// A failing state change still triggers and returns the state's
	// failure: the RQ's recovery is refused by the card.
	ASSERT_EQ(modify(rx, kState, PLIX_VIRTQ_STATE_SUSPEND), 0);
	ASSERT_NO_FATAL_FAILURE(fail_rq_modify(0));
	const Runs before = runs();
	EXPECT_EQ(modify(rx, kState | PLIX_VIRTIO_NET_QUEUE_TRIGGER, PLIX_VIRTQ_STATE_RDY), -EIO);
	EXPECT_EQ(diff(before, runs()), (Runs{{"zarnik_vq_force_trigger_rpc_handler", 1}}));
	EXPECT_TRUE(zarnik_test::syslog_contains("Failed to modify vq(0) state to (2), err(-5)"));
	q_->destroy(rx);
}

TEST_F(XkaStateTest, PeriodModesSetTheNetworkCqModerationOfReceiveQueues)
{
	zarnik_prov_vq *rx = make(0);
	ASSERT_NE(rx, nullptr) << errno;
	zarnik_prov_vq *tx = make(1);
	ASSERT_NE(tx, nullptr) << errno;
	auto cq_of = reinterpret_cast<zembra_cq *(*)(zarnik_prov_vq *)>(dlsym(dl_, "zarnik_xka_vq_nw_cq"));
	ASSERT_NE(cq_of, nullptr);
	struct Case {
		plix_virtq_period_mode mode;
		uint16_t period, max_count;
		uint32_t want_mode, want_period, want_count; // read back
		int rewritten;                               // the caller's mode after
	} cases[] = {
		{PLIX_VIRTQ_PERIOD_UPON_CQE, 50, 8, ZEMBRA_CQ_PERIOD_MODE_CQE, 50, 8, ZEMBRA_CQ_PERIOD_MODE_CQE},
		{PLIX_VIRTQ_PERIOD_UPON_EVENT, 20, 4, ZEMBRA_CQ_PERIOD_MODE_EVENT, 20, 4, ZEMBRA_CQ_PERIOD_MODE_EVENT},
		// Default leaves the last setting.
		{PLIX_VIRTQ_PERIOD_DEFAULT, 99, 99, ZEMBRA_CQ_PERIOD_MODE_EVENT, 20, 4, PLIX_VIRTQ_PERIOD_DEFAULT},
	};
	for (const Case &c : cases) {
		SCOPED_TRACE(int(c.mode));
		zarnik_prov_vq_attr a{};
		a.vattr.queue_period_mode = c.mode;
		a.vattr.queue_period = c.period;
		a.vattr.queue_max_count = c.max_count;
		ASSERT_EQ(q_->modify(rx, PLIX_VIRTIO_NET_QUEUE_PERIOD, &a), 0);
		uint32_t count = 0, period = 0, mode = 0;
		ASSERT_EQ(zembra_cq_query_moderation(cq_of(rx), &count, &period, &mode), 0);
		EXPECT_EQ(mode, c.want_mode);
		EXPECT_EQ(period, c.want_period);
		EXPECT_EQ(count, c.want_count);
		EXPECT_EQ(int(a.vattr.queue_period_mode), c.rewritten);
	}
	// A transmit queue has no network CQ moderation: nothing, success.
	zarnik_prov_vq_attr a{};
	a.vattr.queue_period_mode = PLIX_VIRTQ_PERIOD_UPON_CQE;
	a.vattr.queue_period = 7;
	EXPECT_EQ(q_->modify(tx, PLIX_VIRTIO_NET_QUEUE_PERIOD, &a), 0);
	EXPECT_EQ(a.vattr.queue_period_mode, PLIX_VIRTQ_PERIOD_UPON_CQE);
	uint32_t count = 0, period = 0, mode = 0;
	ASSERT_EQ(zembra_cq_query_moderation(cq_of(tx), &count, &period, &mode), 0);
	EXPECT_EQ(period, 0u);
	q_->destroy(tx);
	q_->destroy(rx);
}

TEST_F(XkaStateTest, SuspendTwiceAndSetErrTwiceForceTheRqOnce)
{
	zarnik_prov_vq *rx = make(0);
	ASSERT_NE(rx, nullptr) << errno;
	ASSERT_EQ(modify(rx, kState, PLIX_VIRTQ_STATE_RDY), 0);
	settle(rx, 1);
	// The card refuses ERR to ERR: a second forcing would fail the second
	// suspend.
	EXPECT_EQ(modify(rx, kState, PLIX_VIRTQ_STATE_SUSPEND), 0);
	EXPECT_EQ(modify(rx, kState, PLIX_VIRTQ_STATE_SUSPEND), 0);
	EXPECT_EQ(rq_state(rx), kRqErr);
	uint32_t a = 0, b = 0;
	EXPECT_EQ(q_->rq_set_err(rx, &a), 0);
	EXPECT_EQ(q_->rq_set_err(rx, &b), 0);
	EXPECT_NE(a, 0u);
	EXPECT_EQ(a, b);
	const Runs before = runs();
	EXPECT_EQ(modify(rx, kState, PLIX_VIRTQ_STATE_RDY), 0);
	EXPECT_EQ(diff(before, runs()), (Runs{{"zarnik_rq_err_recover_rpc_handler", 1}}));
	EXPECT_EQ(rq_state(rx), kRqRdy);
	settle(rx, 2);
	q_->destroy(rx);
}

TEST_F(XkaStateTest, BatchesAreOneDeviceCallAfterEveryQueueIsPrepared)
{
	zarnik_prov_vq *qs[3] = {make(0), make(1), make(2)};
	for (zarnik_prov_vq *q : qs)
		ASSERT_NE(q, nullptr) << errno;
	zarnik_prov_vq_attr sus{}, rdy{};
	sus.vattr.state = PLIX_VIRTQ_STATE_SUSPEND;
	rdy.vattr.state = PLIX_VIRTQ_STATE_RDY;
	zarnik_prov_vq_attr *attrs[3] = {&sus, &rdy, &rdy}; // only the first counts

	// Size and mask first.
	std::vector<zarnik_prov_vq *> many(257, qs[0]);
	std::vector<zarnik_prov_vq_attr *> many_attrs(257, &sus);
	EXPECT_EQ(q_->batch_modify(many.data(), kState, many_attrs.data(), 257), -EINVAL);
	EXPECT_TRUE(zarnik_test::syslog_contains("Num 257 exceeds 256"));
	EXPECT_EQ(q_->batch_modify(qs, kState, attrs, 0), -EINVAL);
	EXPECT_EQ(q_->batch_modify(qs, 0x40 | kState, attrs, 3), -EINVAL);
	const Runs idle = runs();
	EXPECT_EQ(q_->batch_modify(qs, PLIX_VIRTIO_NET_QUEUE_TRIGGER, attrs, 3), 0);
	EXPECT_EQ(diff(idle, runs()), Runs{});

	// The second receive queue's forcing fails: nothing runs, not even
	// for the queues prepared before it.
	ASSERT_NO_FATAL_FAILURE(fail_rq_modify(1));
	EXPECT_EQ(q_->batch_modify(qs, kState, attrs, 3), -EIO);
	ASSERT_EQ(qorsim_host_clear_faults(host_), 0);
	EXPECT_EQ(diff(idle, runs()), Runs{});
	EXPECT_EQ(rq_state(qs[0]), kRqErr);
	EXPECT_EQ(rq_state(qs[2]), kRqRdy);

	// Again: the first queue is not forced twice; one batch suspends all.
	EXPECT_EQ(q_->batch_modify(qs, kState, attrs, 3), 0);
	EXPECT_EQ(diff(idle, runs()),
		  (Runs{{"zarnik_rq_suspend_rpc_handler", 2}, {"zarnik_sq_suspend_rpc_handler", 1}}));
	EXPECT_EQ(rq_state(qs[0]), kRqErr);
	EXPECT_EQ(rq_state(qs[2]), kRqErr);

	// Ready: the RQ recovered and restarted, the SQ started. (One
	// receive queue per batch: the receive handlers' stand-in on the card
	// must not run on two units at once.)
	const Runs suspended = runs();
	attrs[0] = &rdy;
	EXPECT_EQ(q_->batch_modify(qs, kState, attrs, 2), 0);
	EXPECT_EQ(diff(suspended, runs()),
		  (Runs{{"zarnik_rq_err_recover_rpc_handler", 1}, {"zarnik_sq_rpc_handler", 1}}));
	EXPECT_EQ(rq_state(qs[0]), kRqRdy);
	EXPECT_EQ(rq_state(qs[2]), kRqErr);
	settle(qs[0], 1);
	ran(qs[1], 1);
	EXPECT_EQ(q_->batch_modify(&qs[2], kState, attrs, 1), 0);
	EXPECT_EQ(rq_state(qs[2]), kRqRdy);
	settle(qs[2], 1);
	for (zarnik_prov_vq *q : qs)
		q_->destroy(q);
}

// A local byte map of the device's log, handed to the device as its
// emulated device's data.
struct LocalLog {
	explicit LocalLog(size_t bytes, int mode, uint64_t page) : map(bytes, 0)
	{
		net.lattr.flag = 1;
		net.lattr.mode = mode;
		net.lattr.guest_page_size = page;
		net.lattr.log_base = reinterpret_cast<uint64_t>(map.data());
		net.lattr.log_size = bytes;
		pdev.dd_data = &net;
	}
	// The marked bytes: offset -> value.
	std::map<size_t, uint8_t> marked() const
	{
		std::map<size_t, uint8_t> m;
		for (size_t i = 0; i < map.size(); i++)
			if (map[i])
				m[i] = map[i];
		return m;
	}
	std::vector<uint8_t> map;
	plix_virtio_net_device net{};
	plix_device pdev{};
};

TEST_F(XkaStateTest, SuspendWhileLoggingMarksEveryUsedRingPastAFailedMark)
{
	// Used rings in pages 0x10, 0x4000 (beyond the 0x100-byte byte map)
	// and 0x20.
	zarnik_prov_vq *qs[3] = {make(0, 0, 0x10000), make(2, 0, 0x4000000), make(1, 0, 0x20000)};
	for (zarnik_prov_vq *q : qs)
		ASSERT_NE(q, nullptr) << errno;
	LocalLog log(0x100, 1, 4096);
	dev_->plix.dev = &log.pdev;
	dev_->status |= ZARNIK_DEV_LOGGING_STARTED;
	zarnik_prov_vq_attr sus{};
	sus.vattr.state = PLIX_VIRTQ_STATE_SUSPEND;
	zarnik_prov_vq_attr *attrs[3] = {&sus, &sus, &sus};
	EXPECT_EQ(q_->batch_modify(qs, kState, attrs, 3), -EINVAL);
	EXPECT_EQ(log.marked(), (std::map<size_t, uint8_t>{{0x10, 1}, {0x20, 1}}));
	EXPECT_TRUE(zarnik_test::syslog_contains("Failed to dirty log err(-22)"));

	// A single suspend marks too; without logging nothing is marked.
	std::fill(log.map.begin(), log.map.end(), 0);
	EXPECT_EQ(modify(qs[2], kState, PLIX_VIRTQ_STATE_SUSPEND), 0);
	EXPECT_EQ(log.marked(), (std::map<size_t, uint8_t>{{0x20, 1}}));
	EXPECT_EQ(modify(qs[1], kState, PLIX_VIRTQ_STATE_SUSPEND), -EINVAL);
	dev_->status &= ~uint32_t(ZARNIK_DEV_LOGGING_STARTED);
	std::fill(log.map.begin(), log.map.end(), 0);
	EXPECT_EQ(modify(qs[0], kState, PLIX_VIRTQ_STATE_SUSPEND), 0);
	EXPECT_TRUE(log.marked().empty());
	dev_->plix.dev = nullptr;
	for (zarnik_prov_vq *q : qs)
		q_->destroy(q);
}

TEST_F(XkaStateTest, UsedRingMarksByPageSizeAndMapMode)
{
	struct Case {
		int mode;
		uint64_t page;
		uint64_t used;
		size_t log_size;
		int ret;
		std::map<size_t, uint8_t> marked;
	} cases[] = {
		// 256 entries at 0x10ff0 span pages 0x10 and 0x11: one bitmap
		// byte, which marks pages 0x10 to 0x17.
		{0, 4096, 0x10ff0, 64, 0, {{2, 0xff}}},
		{1, 4096, 0x10ff0, 64, 0, {{0x10, 1}, {0x11, 1}}},
		// Pages 7 and 8 straddle two bitmap bytes.
		{0, 4096, 0x7ff0, 64, 0, {{0, 0xff}, {1, 0xff}}},
		{0, 65536, 0x10ff0, 64, 0, {{0, 0xff}}},
		{1, 65536, 0x10ff0, 64, 0, {{1, 1}}},
		// 3000 is taken as 4096.
		{1, 3000, 0x10ff0, 64, 0, {{0x10, 1}, {0x11, 1}}},
		{1, 0, 0x10ff0, 64, -EINVAL, {}},
		// The last byte is 0x11: a map of 0x11 bytes is one short.
		{1, 4096, 0x10ff0, 0x11, -EINVAL, {}},
		{1, 4096, 0x10ff0, 0x12, 0, {{0x10, 1}, {0x11, 1}}},
		{0, 4096, ~0ull - 0x1000, 64, -EINVAL, {}},
		{2, 4096, 0x10ff0, 64, 0, {}},
	};
	zarnik_prov_vq *rx = make(0);
	ASSERT_NE(rx, nullptr) << errno;
	for (const Case &c : cases) {
		SCOPED_TRACE(testing::Message() << "mode " << c.mode << " page " << c.page << " used " << std::hex
						<< c.used << " size " << c.log_size);
		attrs_[0].vattr.device = c.used;
		LocalLog log(64, c.mode, c.page);
		log.net.lattr.log_size = c.log_size;
		EXPECT_EQ(mark_(dev_.get(), xka_q(rx), &log.net.lattr), c.ret);
		EXPECT_EQ(log.marked(), c.marked);
	}
	q_->destroy(rx);
}

void no_rx(plix_dma_q *, const void *, uint32_t, uint32_t) {}

struct Flushed {
	plix_dma_completion comp{done_cb, 1};
	bool done = false;
	int status = -1;
	static void done_cb(plix_dma_completion *c, int status)
	{
		auto *f = reinterpret_cast<Flushed *>(c);
		f->status = status;
		f->done = true;
	}
};

TEST_F(XkaStateTest, RemoteLogIsWrittenThroughTheParentPfsAdminDmaQueue)
{
	zarnik_prov_vq *rx = make(0, 0, 0x10ff0);
	ASSERT_NE(rx, nullptr) << errno;
	// A VF whose PF has no admin DMA queue yet.
	zarnik_device pf{};
	dev_->sriov.parent_dev = &pf;
	std::vector<uint8_t> map(64, 0);
	ibv_mr *mr = ibv_reg_mr(pd_, map.data(), map.size(),
				IBV_ACCESS_LOCAL_WRITE | IBV_ACCESS_REMOTE_WRITE | IBV_ACCESS_REMOTE_READ);
	ASSERT_NE(mr, nullptr);
	dev_->lm_ctx.use_ring_mkey = mr->rkey;
	plix_zarnik_migration_log log{};
	log.flag = 0;
	log.mode = 1;
	log.guest_page_size = 4096;
	log.log_base = reinterpret_cast<uint64_t>(map.data());
	log.log_size = map.size();
	EXPECT_EQ(mark_(dev_.get(), xka_q(rx), &log), -ENODEV);
	dev_->sriov.parent_dev = nullptr;
	EXPECT_EQ(mark_(dev_.get(), xka_q(rx), &log), -ENODEV);
	dev_->sriov.parent_dev = &pf;

	plix_dma_q_create_attr qa{};
	qa.tx_qsize = 16;
	qa.tx_elem_size = 64;
	qa.rx_qsize = 4;
	qa.rx_elem_size = 64;
	qa.mode = PLIX_DMA_Q_MODE_VERBS;
	qa.rx_cb = no_rx;
	pf.admin_vq.dma_q = plix_dma_q_create(pd_, &qa);
	ASSERT_NE(pf.admin_vq.dma_q, nullptr);
	pthread_mutex_init(&pf.admin_vq.dma_lock, nullptr);
	// Byte map: pages 0x10 and 0x11, one inline byte each.
	EXPECT_EQ(mark_(dev_.get(), xka_q(rx), &log), 0);
	// A flush marker completes after both writes.
	Flushed flushed;
	ASSERT_EQ(plix_dma_q_flush_nowait(pf.admin_vq.dma_q, &flushed.comp), 0);
	const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
	while (!flushed.done && std::chrono::steady_clock::now() < deadline) {
		plix_dma_q_progress(pf.admin_vq.dma_q);
		std::this_thread::sleep_for(std::chrono::milliseconds(1));
	}
	ASSERT_TRUE(flushed.done);
	EXPECT_EQ(flushed.status, 0);
	std::vector<uint8_t> want(64, 0);
	want[0x10] = want[0x11] = 1;
	EXPECT_EQ(map, want);
	plix_dma_q_destroy(pf.admin_vq.dma_q);
	pthread_mutex_destroy(&pf.admin_vq.dma_lock);
	ibv_dereg_mr(mr);
	dev_->sriov.parent_dev = nullptr;
	q_->destroy(rx);
}

} // namespace
