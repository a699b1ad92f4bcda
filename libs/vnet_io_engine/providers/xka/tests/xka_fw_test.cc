// The device handler framework on hand-made queue contexts: the device
// application's sources with a few test entry points (devprog/) run on the
// simulated card, the queue contexts, pools and guest rings built by the
// test in device and host memory.
#include <gtest/gtest.h>
#include <infiniband/verbs.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstring>
#include <fstream>
#include <functional>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "qorsim_host/qorsim_host.h"
#include "sim_fixture.h"
#include "xka_card_fixture.h"
#include "xka_fw_test_prog.h"
#include "zarnik_xka/zarnik_xka_layout.h"
#include "zembra/zembra.h"

// The host identities of the entry points the tests call (any distinct
// addresses; the names registered are the device's).
extern "C" {
#define FWT_HOST_ID(entry)                                                                         \
	__attribute__((noinline)) void host_##entry(void)                                          \
	{                                                                                          \
		__asm__ volatile("" ::: "memory");                                                 \
	}
FWT_ENTRIES(FWT_HOST_ID)
#define XKA_FW_ENTRIES(X)                                                                          \
	X(zarnik_rq_rpc_handler)                                                                   \
	X(zarnik_sq_rpc_handler)                                                                   \
	X(zarnik_rq_suspend_rpc_handler)                                                           \
	X(zarnik_sq_suspend_rpc_handler)                                                           \
	X(zarnik_vq_force_trigger_rpc_handler)                                                     \
	X(zarnik_rx_dma_q_pool_rpc)                                                                \
	X(zarnik_tx_dma_q_pool_rpc)                                                                \
	X(zarnik_rx_dma_q_num_rpc)                                                                 \
	X(zarnik_rq_aux_handler_rpc)                                                               \
	X(zarnik_sq_aux_handler_rpc)                                                               \
	X(zarnik_rx_dma_q_reset_rpc)                                                               \
	X(zarnik_tx_dma_q_reset_rpc)                                                               \
	X(zarnik_xka_error_handler)
XKA_FW_ENTRIES(FWT_HOST_ID)
}

namespace {

using Ctx = zarnik_xka_event_handler_ctx;
using qorsim_test::bits_get;
using qorsim_test::bits_set;

constexpr uint16_t kPfVhca = 16;           // the sample card's first static PF
constexpr uint16_t kObjVirtioNetDev = 0x15; // its device emulation object type
constexpr uint16_t kDevTypeVirtioNet = 1;    // the emulated device type naming it
constexpr uint16_t kGuestQueue = 2;

bool eventually(const std::function<bool()> &cond)
{
	for (int i = 0; i < 20000; i++) {
		if (cond())
			return true;
		std::this_thread::sleep_for(std::chrono::microseconds(200));
	}
	return false;
}

class XkaFwTest : public XkaCardTest {
protected:
	void SetUp() override
	{
		ASSERT_NO_FATAL_FAILURE(start_card(ZEMBRA_DEVICE_PROGRAMS_DIR));
		zembra_app_attr attr{};
		attr.name = "zarnik_xka_fw_test_app";
		attr.os_version = ZARNIK_XKA_OS_VERSION;
		ASSERT_EQ(zembra_app_create(&attr, &app_), 0);
		ASSERT_EQ(zembra_app_hw_model_register(app_, ZEMBRA_HW_MODEL_2), 0);
#define FWT_REGISTER(entry)                                                                        \
	ASSERT_EQ(zembra_func_pup_register(app_, #entry, "_xkacc_zembra_dev_arg_unpack_" #entry, host_##entry, 8, \
					   nullptr),                                                \
		  0);
		FWT_ENTRIES(FWT_REGISTER)
		XKA_FW_ENTRIES(FWT_REGISTER)
		zembra_process_attr pattr{pd_, 0, "FWT"};
		ASSERT_EQ(zembra_process_create(ctx_, app_, &pattr, &proc_), 0);
		ASSERT_EQ(zembra_process_error_handler_set(proc_, host_zarnik_xka_error_handler), 0);
		zembra_uar *uar = nullptr;
		ASSERT_EQ(zembra_process_get_uar(proc_, &uar), 0);
		ASSERT_EQ(zembra_uar_get_extended_id(uar, &fn_), 0);
		ASSERT_EQ(zembra_uar_get_id(uar, &uar_id_), 0);
		// The guest's memory: a registered host buffer, its rings at the start.
		guest_.assign(1 << 16, 0);
		guest_mr_ = ibv_reg_mr(pd_, guest_.data(), guest_.size(), IBV_ACCESS_LOCAL_WRITE);
		ASSERT_NE(guest_mr_, nullptr);
		dev_ctx_ = to_dev(zarnik_xka_device_ctx{});
	}

	void TearDown() override
	{
		for (auto &[cq, h] : handlers_) {
			EXPECT_EQ(zembra_cq_destroy(cq), 0);
			EXPECT_EQ(zembra_event_handler_destroy(h), 0);
		}
		for (qor5dv_devx_obj *o : objs_)
			EXPECT_EQ(qor5dv_devx_obj_destroy(o), 0);
		if (proc_) {
			EXPECT_EQ(zembra_process_destroy(proc_), 0);
		}
		if (app_) {
			EXPECT_EQ(zembra_app_destroy(app_), 0);
		}
		if (guest_mr_) {
			EXPECT_EQ(ibv_dereg_mr(guest_mr_), 0);
		}
		if (pd_) {
			EXPECT_EQ(ibv_dealloc_pd(pd_), 0);
		}
		if (host_)
			qorsim_host_close(host_);
		SimTest::TearDown();
	}

	uint64_t alloc(size_t len)
	{
		uint64_t d = 0;
		EXPECT_EQ(zembra_buf_dev_alloc(proc_, len, &d), 0);
		EXPECT_EQ(zembra_buf_dev_memset(proc_, d, 0, len), 0);
		return d;
	}

	template <typename T>
	uint64_t to_dev(const T &v)
	{
		const uint64_t d = alloc(sizeof(T));
		EXPECT_EQ(zembra_host2dev_memcpy(proc_, &v, sizeof(T), d), 0);
		return d;
	}

	template <typename T>
	T from_dev(uint64_t d)
	{
		T v{};
		EXPECT_EQ(zembra_dev2host_memcpy(proc_, d, sizeof(T), &v), 0);
		return v;
	}

	template <typename T>
	void put(uint64_t d, const T &v)
	{
		EXPECT_EQ(zembra_host2dev_memcpy(proc_, &v, sizeof(T), d), 0);
	}

	// A device call: its result; `faulted` tells whether it failed.
	uint64_t call(void (*f)(void), uint64_t arg, uint64_t tls = 0, bool *faulted = nullptr)
	{
		zembra_process_call_attr a{f, tls, {ZEMBRA_AFFINITY_NONE, 0}};
		uint64_t r = 0;
		const int ret = zembra_process_call_with_attr(proc_, &a, &r, arg);
		if (faulted)
			*faulted = ret == -EFAULT;
		else
			EXPECT_EQ(ret, 0);
		return r;
	}

	// A queue context: the guest's available ring at guest byte 0, `depth`
	// entries, the process's own function as emulation manager.
	Ctx make_ctx(uint16_t vq_index = 0, uint16_t depth = 256)
	{
		Ctx c{};
		c.dev_ctx = dev_ctx_;
		c.vq_index = vq_index;
		c.vq_depth = depth;
		c.emu_mng_gvmi = fn_;
		c.sqrq.vq_ctx.emu_crossing_mkey = guest_mr_->lkey;
		c.sqrq.vq_ctx.splitq.avail_ring.base_addr = uintptr_t(guest_.data());
		c.sqrq.vq_ctx.splitq.desc_table.base_addr = uintptr_t(guest_.data()) + 4096;
		c.first_sched = 1;
		return c;
	}

	// The guest's available index.
	void guest_avail(uint16_t idx) { __atomic_store_n(reinterpret_cast<uint16_t *>(&guest_[2]), idx, __ATOMIC_RELEASE); }

	uint64_t args(const fwt_args &a) { return to_dev(a); }

	// A handler counting its runs in a device word (fwt_spin_handler: in a
	// fwt_spin_ctx), on a CQ of its own and on execution unit `eu` when one
	// is given; the CQ's number and the counter's address.
	std::pair<uint32_t, uint64_t> counting_cq(int eu = -1, void (*entry)(void) = host_fwt_count_handler)
	{
		const uint64_t runs = alloc(sizeof(fwt_spin_ctx));
		const zembra_affinity aff = eu < 0 ? zembra_affinity{ZEMBRA_AFFINITY_NONE, 0}
						   : zembra_affinity{ZEMBRA_AFFINITY_STRICT, uint32_t(eu)};
		zembra_event_handler_attr ha{entry, 1, runs, 0, aff, "fwt_count"};
		zembra_event_handler *h = nullptr;
		EXPECT_EQ(zembra_event_handler_create(proc_, &ha, &h), 0);
		uint32_t thread = 0;
		EXPECT_EQ(zembra_event_handler_get_thread(h, &thread), 0);
		zembra_cq_attr a{0, ZEMBRA_CQ_ELEMENT_TYPE_XKA_THREAD, thread, uar_id_, 1, 1, alloc(64), alloc(8)};
		zembra_cq *cq = nullptr;
		EXPECT_EQ(zembra_cq_create(proc_, ctx_, &a, &cq), 0);
		uint32_t cqn = 0;
		EXPECT_EQ(zembra_cq_get_cq_num(cq, &cqn), 0);
		EXPECT_EQ(zembra_event_handler_run(h, runs), 0);
		handlers_.emplace_back(cq, h);
		return {cqn, runs};
	}

	// A doorbell-to-CQ map of queue kGuestQueue of the first static PF onto
	// `cqn`: its id.
	uint32_t map_guest_queue(uint32_t cqn)
	{
		std::vector<uint8_t> in = qorsim_test::mailbox_in(0xa00, kObjVirtioNetDev, 144), out(16);
		bits_set(in.data(), in.size(), 128 + 80, 16, kPfVhca);
		bits_set(in.data(), in.size(), 128 + 96, 1, 1);
		bits_set(in.data(), in.size(), 128 + 97, 1, 1);
		bits_set(in.data(), in.size(), 128 + 104, 1, 1);
		bits_set(in.data(), in.size(), 128 + 105, 1, 1);
		qor5dv_devx_obj *dev = qor5dv_devx_obj_create(ctx_, in.data(), in.size(), out.data(), out.size());
		EXPECT_NE(dev, nullptr);
		const uint32_t dev_id = uint32_t(bits_get(out.data(), out.size(), 64, 32));
		in = qorsim_test::mailbox_in(0xa00, 0x32, 80);
		bits_set(in.data(), in.size(), 208, 4, 1);
		bits_set(in.data(), in.size(), 216, 8, kDevTypeVirtioNet);
		bits_set(in.data(), in.size(), 256, 32, dev_id);
		bits_set(in.data(), in.size(), 288, 32, kGuestQueue);
		bits_set(in.data(), in.size(), 320, 32, cqn);
		qor5dv_devx_obj *map = qor5dv_devx_obj_create(ctx_, in.data(), in.size(), out.data(), out.size());
		EXPECT_NE(map, nullptr);
		std::vector<uint8_t> q = qorsim_test::mailbox_in(0xa02, 0x32, 16), qout(80);
		bits_set(q.data(), q.size(), 64, 32, uint32_t(bits_get(out.data(), out.size(), 64, 32)));
		EXPECT_EQ(qor5dv_devx_obj_query(map, q.data(), q.size(), qout.data(), qout.size()), 0);
		objs_.push_back(map);
		objs_.push_back(dev);
		return uint32_t(bits_get(qout.data(), qout.size(), 352, 32));
	}

	zembra_app app_ = nullptr;
	zembra_process *proc_ = nullptr;
	uint32_t fn_ = 0, uar_id_ = 0;
	std::vector<uint8_t> guest_;
	ibv_mr *guest_mr_ = nullptr;
	uint64_t dev_ctx_ = 0;
	std::vector<std::pair<zembra_cq *, zembra_event_handler *>> handlers_;
	std::vector<qor5dv_devx_obj *> objs_;
};

std::string last_caller(const Ctx &c)
{
	return std::string(c.refcount.last_caller, strnlen(c.refcount.last_caller, sizeof(c.refcount.last_caller)));
}

// --- Reference count ------------------------------------------------------------

TEST_F(XkaFwTest, RefcountFollowsStartRunsAndSuspend)
{
	enum Op { Start, Run, Suspend };
	struct Case {
		const char *what;
		std::vector<Op> ops;
		uint32_t cnt;
		uint8_t valid, err;
		const char *last_caller;
		uint64_t ran; // runs that got past the enter
	};
	const Case cases[] = {
		{"stopped queue: a run leaves at once and names itself", {Run}, 0, 0, 0, "fwt_handler_rpc", 0},
		{"started: the run runs, the start's reference stays", {Start, Run}, 1, 1, 0, "", 1},
		{"suspend drops the last reference", {Start, Run, Suspend}, 0, 0, 0, "zarnik_rq_suspend_rpc_handler", 1},
		{"entry after suspend leaves and names itself", {Start, Suspend, Run}, 0, 0, 0, "fwt_handler_rpc", 0},
		{"suspend at count 0 counts an error", {Start, Suspend, Suspend}, 0, 0, 1, "zarnik_rq_suspend_rpc_handler", 0},
		{"a stopped queue's suspend counts too", {Suspend}, 0, 0, 1, "", 0},
		{"a start after a suspend runs again", {Start, Suspend, Start, Run}, 1, 1, 0, "zarnik_rq_suspend_rpc_handler",
		 1},
	};
	for (const Case &c : cases) {
		SCOPED_TRACE(c.what);
		const uint64_t ctx = to_dev(make_ctx());
		const uint64_t a = args(fwt_args{ctx, 0, 0, 0, 0, 0, 0, 0, 0});
		for (Op op : c.ops) {
			if (op == Start)
				call(host_zarnik_rq_rpc_handler, ctx);
			else if (op == Suspend)
				call(host_zarnik_rq_suspend_rpc_handler, ctx);
			else
				call(host_fwt_handler_rpc, a);
		}
		const Ctx got = from_dev<Ctx>(ctx);
		EXPECT_EQ(got.refcount.cnt, c.cnt);
		EXPECT_EQ(got.refcount.valid, c.valid);
		EXPECT_EQ(got.refcount.err, c.err);
		EXPECT_EQ(last_caller(got), c.last_caller);
		EXPECT_EQ(from_dev<fwt_args>(a).ran, c.ran);
	}
}

// A suspend returns only once a handler in the middle of its run left; the
// handler, the last to leave, names itself. Both run as command-queue tasks
// (the session stays free for the test's reads and writes).
TEST_F(XkaFwTest, SuspendWaitsForAHandlerBlockedMidRun)
{
	const uint64_t ctx = to_dev(make_ctx());
	call(host_zarnik_sq_rpc_handler, ctx);
	zembra_cmdq_attr qa{2, 1, ZEMBRA_CMDQ_STATE_RUNNING, 0, nullptr};
	zembra_cmdq *q = nullptr;
	ASSERT_EQ(zembra_cmdq_create(proc_, &qa, &q), 0);
	const uint64_t a = args(fwt_args{ctx, 0, 0, 0, 1, 0, 0, 0, 0});
	ASSERT_EQ(zembra_cmdq_task_add(q, host_fwt_handler_rpc, a), 0);
	ASSERT_TRUE(eventually([&] { return from_dev<fwt_args>(a).ran == 1; }));
	ASSERT_EQ(zembra_cmdq_task_add(q, host_zarnik_sq_suspend_rpc_handler, ctx), 0);
	ASSERT_TRUE(eventually([&] { return from_dev<Ctx>(ctx).refcount.valid == 0; }));
	std::this_thread::sleep_for(std::chrono::milliseconds(50));
	EXPECT_FALSE(zembra_cmdq_is_empty(q)) << "the suspend returned while the handler ran";
	EXPECT_EQ(from_dev<Ctx>(ctx).refcount.cnt, 1u);
	put<uint32_t>(a + offsetof(fwt_args, hold), 0);
	EXPECT_TRUE(eventually([&] { return zembra_cmdq_is_empty(q) != 0; }));
	EXPECT_EQ(zembra_cmdq_destroy(q), 0);
	const Ctx got = from_dev<Ctx>(ctx);
	EXPECT_EQ(got.refcount.cnt, 0u);
	EXPECT_EQ(last_caller(got), "fwt_handler_rpc");
	// The transmit start set the header fetch's data segment.
	EXPECT_EQ(got.len_key.len_be, htobe32(8));
	EXPECT_EQ(got.len_key.key_be, htobe32(guest_mr_->lkey));
}

// --- Available index ----------------------------------------------------------------

TEST_F(XkaFwTest, AvailableIndexFromTheDoorbellOrTheRing)
{
	const auto [cqn, runs] = counting_cq();
	const uint32_t map = map_guest_queue(cqn);
	struct Case {
		const char *what;
		bool notify_data;
		uint8_t pi_valid;  // before
		uint32_t doorbell; // what the driver writes, none when 0
		uint16_t ring;     // the ring's index
		uint16_t expect;
		uint8_t pi_valid_after;
	};
	const Case cases[] = {
		{"without notification data: the ring", false, 0, kGuestQueue | 7u << 16, 5, 5, 0},
		{"with it: the doorbell's upper half", true, 0, kGuestQueue | 7u << 16, 5, 7, 1},
		{"upper half 0 before any index: the ring", true, 0, kGuestQueue, 9, 9, 0},
		{"upper half 0 once valid: 0 is an index", true, 1, kGuestQueue, 9, 0, 1},
	};
	for (const Case &c : cases) {
		SCOPED_TRACE(c.what);
		zarnik_xka_device_ctx dev{};
		dev.features.notify_data = c.notify_data;
		put(dev_ctx_, dev);
		Ctx hc = make_ctx();
		hc.emu_db_to_cq_id = map;
		hc.emu_ctx_pi_valid = c.pi_valid;
		const uint64_t ctx = to_dev(hc);
		guest_avail(c.ring);
		ASSERT_EQ(qorsim_host_notify(host_, kPfVhca, kGuestQueue, c.doorbell), 0);
		const uint64_t a = args(fwt_args{ctx, 0, 0, 1, 0, 0, 0, 0, 0});
		EXPECT_EQ(call(host_fwt_avail_fetch_rpc, a), c.expect != 0 ? 1u : 0u);
		EXPECT_EQ(from_dev<fwt_args>(a).out, c.expect);
		EXPECT_EQ(from_dev<Ctx>(ctx).emu_ctx_pi_valid, c.pi_valid_after);
	}
	put(dev_ctx_, zarnik_xka_device_ctx{});
	(void)runs;
}

// Capture is one-shot: an armed capture turns one guest doorbell into one
// event of the mapped CQ; the next doorbell waits for a re-arm. An entry that
// came between the arm and the re-read triggers the handler's own CQ.
TEST_F(XkaFwTest, CaptureIsOneShotAndTheReArmCatchesALateEntry)
{
	const auto [cqn, runs] = counting_cq();
	const uint32_t map = map_guest_queue(cqn);
	Ctx hc = make_ctx();
	hc.emu_db_to_cq_id = map;
	hc.guest_db_cq_ctx.cqn = cqn;
	const uint64_t ctx = to_dev(hc);
	const uint64_t a = args(fwt_args{ctx, 0, 0, 1, 0, 0, 0, 0, 0});

	// Nothing new: the fetch re-arms; the next doorbell is one event.
	guest_avail(0);
	EXPECT_EQ(call(host_fwt_avail_fetch_rpc, a), 0u);
	EXPECT_EQ(from_dev<uint64_t>(runs), 0u) << "nothing came: no trigger";
	ASSERT_EQ(qorsim_host_kick(host_, kPfVhca, kGuestQueue), 0);
	ASSERT_TRUE(eventually([&] { return from_dev<uint64_t>(runs) == 1; }));
	ASSERT_EQ(qorsim_host_kick(host_, kPfVhca, kGuestQueue), 0);
	std::this_thread::sleep_for(std::chrono::milliseconds(20));
	EXPECT_EQ(from_dev<uint64_t>(runs), 1u) << "a missed re-arm stalls";

	// The entry is there when the re-arm looks again: the own CQ fires.
	guest_avail(3);
	EXPECT_EQ(call(host_fwt_avail_rearm_rpc, a), 0u);
	EXPECT_EQ(from_dev<fwt_args>(a).out, 3u);
	ASSERT_TRUE(eventually([&] { return from_dev<uint64_t>(runs) == 2; }));
	// Armed by the re-arm: the next doorbell is one event again.
	ASSERT_EQ(qorsim_host_kick(host_, kPfVhca, kGuestQueue), 0);
	ASSERT_TRUE(eventually([&] { return from_dev<uint64_t>(runs) == 3; }));

	// A start arms and triggers once; a suspend disarms.
	call(host_zarnik_rq_rpc_handler, ctx);
	ASSERT_TRUE(eventually([&] { return from_dev<uint64_t>(runs) == 4; }));
	call(host_zarnik_rq_suspend_rpc_handler, ctx);
	ASSERT_EQ(qorsim_host_kick(host_, kPfVhca, kGuestQueue), 0);
	std::this_thread::sleep_for(std::chrono::milliseconds(20));
	EXPECT_EQ(from_dev<uint64_t>(runs), 4u);
	call(host_zarnik_vq_force_trigger_rpc_handler, ctx);
	ASSERT_TRUE(eventually([&] { return from_dev<uint64_t>(runs) == 5; }));
}

TEST_F(XkaFwTest, DescriptorCountStopsAtTheRingEnd)
{
	struct Case {
		uint16_t depth, done, next;
		uint64_t expect;
	};
	for (const Case &c : {Case{256, 0, 10, 10}, Case{256, 250, 260, 6}, Case{256, 65530, 4, 6}, Case{8, 3, 3, 0},
			      Case{8, 7, 9, 1}}) {
		SCOPED_TRACE(testing::Message() << c.depth << " " << c.done << " " << c.next);
		Ctx hc = make_ctx(0, c.depth);
		hc.sqrq.vq_ctx.splitq.avail_ring.done = c.done;
		hc.sqrq.vq_ctx.splitq.avail_ring.next_index = c.next;
		EXPECT_EQ(call(host_fwt_desc_count_rpc, args(fwt_args{to_dev(hc), 0, 0, 0, 0, 0, 0, 0, 0})), c.expect);
	}
}

// --- The card's outbox and execution units ------------------------------------------

// A doorbell acts as the function the outbox names: on another function's CQ
// it changes nothing and is counted.
TEST_F(XkaFwTest, DoorbellOfAnotherFunctionIsIgnoredAndCounted)
{
	const auto [cqn, runs] = counting_cq();
	// The crash record's count.
	auto foreign = [&] {
		const std::string path = testing::TempDir() + "fwt_crash";
		EXPECT_EQ(zembra_crash_data(proc_, path.c_str()), 0);
		std::ifstream f(path + ".crash");
		std::string line;
		while (std::getline(f, line))
			if (line.rfind("foreign_doorbells: ", 0) == 0)
				return std::stoull(line.substr(19));
		ADD_FAILURE() << "no count";
		return 0ull;
	};
	const uint64_t before = foreign();
	call(host_fwt_outbox_rxt_rpc, to_dev(fwt_outbox_args{kPfVhca, cqn}));
	std::this_thread::sleep_for(std::chrono::milliseconds(20));
	EXPECT_EQ(from_dev<uint64_t>(runs), 0u);
	EXPECT_EQ(foreign(), before + 1);
	call(host_fwt_outbox_rxt_rpc, to_dev(fwt_outbox_args{fn_, cqn}));
	EXPECT_TRUE(eventually([&] { return from_dev<uint64_t>(runs) == 1; }));
	EXPECT_EQ(foreign(), before + 1);
}

// Each execution unit is a thread of its own: five handlers spinning on five
// units leave a sixth unit free, while a second handler of a busy unit waits
// for the one running there.
TEST_F(XkaFwTest, EachExecutionUnitRunsItsHandlersOneAtATime)
{
	std::vector<std::pair<uint32_t, uint64_t>> spinners;
	for (int eu = 1; eu <= 5; eu++) {
		spinners.push_back(counting_cq(eu, host_fwt_spin_handler));
		put<uint64_t>(spinners.back().second + offsetof(fwt_spin_ctx, hold), 1);
		call(host_fwt_outbox_rxt_rpc, to_dev(fwt_outbox_args{fn_, spinners.back().first}));
	}
	for (const auto &[cqn, ctx] : spinners)
		ASSERT_TRUE(eventually([&, c = ctx] { return from_dev<uint64_t>(c) == 1; }));
	const auto [free_cqn, free_runs] = counting_cq(6);
	call(host_fwt_outbox_rxt_rpc, to_dev(fwt_outbox_args{fn_, free_cqn}));
	EXPECT_TRUE(eventually([&] { return from_dev<uint64_t>(free_runs) == 1; })) << "starved by other units";
	const auto [busy_cqn, busy_runs] = counting_cq(3);
	call(host_fwt_outbox_rxt_rpc, to_dev(fwt_outbox_args{fn_, busy_cqn}));
	std::this_thread::sleep_for(std::chrono::milliseconds(20));
	EXPECT_EQ(from_dev<uint64_t>(busy_runs), 0u) << "ran beside the unit's running handler";
	for (const auto &[cqn, ctx] : spinners)
		put<uint64_t>(ctx + offsetof(fwt_spin_ctx, hold), 0);
	EXPECT_TRUE(eventually([&] { return from_dev<uint64_t>(busy_runs) == 1; }));
}

// --- Pools ---------------------------------------------------------------------

class XkaFwPoolTest : public XkaFwTest {
protected:
	void SetUp() override
	{
		XkaFwTest::SetUp();
		if (HasFatalFailure())
			return;
		states_.assign(2 * ZARNIK_XKA_DMA_Q_POOL_SIZE, zarnik_xka_dma_q_state{});
		states_mr_ = ibv_reg_mr(pd_, states_.data(), states_.size() * sizeof(states_[0]), IBV_ACCESS_LOCAL_WRITE);
		ASSERT_NE(states_mr_, nullptr);
		for (int tx = 0; tx < 2; tx++) {
			auto img = std::make_unique<zarnik_xka_dma_q_dev_access>();
			memset(img.get(), 0, sizeof(*img));
			pool_[tx] = alloc(sizeof(*img));
			for (uint32_t i = 0; i < ZARNIK_XKA_DMA_Q_POOL_SIZE; i++) {
				zarnik_dma_q &q = img->qps[i];
				q.qp_num = 0x100 * (tx + 1) + i;
				q.fetch_cq_ctx.ring = alloc(8 * 64);
				q.fetch_cq_ctx.hw_owner_bit = 1;
				q.health_addr = uintptr_t(&states_[tx * 64 + i]);
				q.health_lkey = states_mr_->lkey;
			}
			img->stack_daddr = alloc(ZARNIK_XKA_DMA_Q_STACK_SIZE);
			put(pool_[tx], *img);
			call(tx ? host_zarnik_tx_dma_q_pool_rpc : host_zarnik_rx_dma_q_pool_rpc, pool_[tx]);
			aux_[tx] = alloc(ZARNIK_XKA_AUX_POOL_SIZE * sizeof(zarnik_xka_aux_handler_ctx));
			const zarnik_xka_aux_handler_attr at{aux_[tx], alloc(ZARNIK_XKA_DMA_Q_STACK_SIZE), ZARNIK_XKA_AUX_POOL_SIZE, 0};
			call(tx ? host_zarnik_sq_aux_handler_rpc : host_zarnik_rq_aux_handler_rpc, to_dev(at));
		}
	}

	void TearDown() override
	{
		XkaFwTest::TearDown();
		if (states_mr_) {
			EXPECT_EQ(ibv_dereg_mr(states_mr_), 0);
		}
	}

	uint64_t q_addr(int tx, uint32_t i) { return pool_[tx] + i * sizeof(zarnik_dma_q); }
	uint64_t q_field(int tx, uint32_t i, size_t off) { return q_addr(tx, i) + off; }
	uint8_t err_status(int tx, uint32_t i) { return from_dev<uint8_t>(q_field(tx, i, offsetof(zarnik_dma_q, err_status))); }
	void set_err(int tx, uint32_t i, uint8_t v) { put(q_field(tx, i, offsetof(zarnik_dma_q, err_status)), v); }
	uint8_t in_error(int tx, uint32_t i) { return __atomic_load_n(&states_[tx * 64 + i].qp_in_error, __ATOMIC_ACQUIRE); }

	uint64_t get(uint64_t ctx, int tx) { return call(host_fwt_dma_q_get_rpc, args(fwt_args{ctx, 0, uint32_t(tx), 0, 0, 0, 0, 0, 0})); }
	void put_q(uint64_t ctx, uint64_t q, int tx)
	{
		call(host_fwt_dma_q_put_rpc, args(fwt_args{ctx, q, uint32_t(tx), 0, 0, 0, 0, 0, 0}));
	}
	uint64_t aux_get(uint64_t ctx, int tx) { return call(host_fwt_aux_get_rpc, args(fwt_args{ctx, 0, uint32_t(tx), 0, 0, 0, 0, 0, 0})); }
	void aux_put(uint64_t ctx, uint64_t aux, int tx)
	{
		call(host_fwt_aux_put_rpc, args(fwt_args{ctx, aux, uint32_t(tx), 0, 0, 0, 0, 0, 0}));
	}
	// The indexes of every DMA queue the pool gives out until it has none
	// (fixed entry of `ctx` and the stack), taken back after.
	std::vector<int> drain(uint64_t ctx, int tx)
	{
		std::vector<uint64_t> got;
		for (uint64_t q; got.size() < 100 && (q = get(ctx, tx)) != 0;)
			got.push_back(q);
		std::vector<int> idx;
		for (uint64_t q : got) {
			idx.push_back(int((q - pool_[tx]) / sizeof(zarnik_dma_q)));
			put_q(ctx, q, tx);
		}
		return idx;
	}

	std::vector<zarnik_xka_dma_q_state> states_;
	ibv_mr *states_mr_ = nullptr;
	uint64_t pool_[2] = {}, aux_[2] = {};
};

TEST_F(XkaFwPoolTest, FixedEntryFirstThenTheStackAndEntriesInErrorStayOff)
{
	for (int tx = 0; tx < 2; tx++) {
		SCOPED_TRACE(tx ? "tx" : "rx");
		const uint64_t ctx = to_dev(make_ctx(2 * 37 + 1)); // fixed entry 37 mod 32 = 5
		// Fixed entry first, then the stack from its top (63 down to 32).
		std::vector<int> idx = drain(ctx, tx);
		ASSERT_EQ(idx.size(), 33u);
		EXPECT_EQ(idx[0], 5);
		EXPECT_EQ(idx[1], 63);
		EXPECT_EQ(idx[32], 32);
		const uint64_t q = get(ctx, tx);
		EXPECT_EQ(q, q_addr(tx, 5)) << "the fixed entry is free again";
		// Busy fixed entry: the stack.
		const uint64_t other = get(ctx, tx);
		EXPECT_NE(other, q_addr(tx, 5));
		put_q(ctx, other, tx);
		put_q(ctx, q, tx);

		// Errors: the fixed entry reported once in its role; a stack
		// entry with a failed wait reported and dropped; one already
		// reported (value 4) dropped silently.
		set_err(tx, 5, ZARNIK_XKA_DMA_Q_ERR_WAIT);
		idx = drain(ctx, tx);
		EXPECT_EQ(idx.size(), 32u);
		EXPECT_EQ(in_error(tx, 5), 1);
		EXPECT_EQ(err_status(tx, 5), ZARNIK_XKA_DMA_Q_ERR_FIXED);
		__atomic_store_n(&states_[tx * 64 + 5].qp_in_error, uint8_t(0), __ATOMIC_RELEASE);
		EXPECT_EQ(drain(ctx, tx).size(), 32u);
		EXPECT_EQ(in_error(tx, 5), 0) << "reported once in the fixed role";

		set_err(tx, 63, ZARNIK_XKA_DMA_Q_ERR_WAIT);
		set_err(tx, 62, ZARNIK_XKA_DMA_Q_ERR_SHARED);
		idx = drain(ctx, tx);
		EXPECT_EQ(std::set<int>(idx.begin(), idx.end()).count(63), 0u);
		EXPECT_EQ(std::set<int>(idx.begin(), idx.end()).count(62), 0u);
		EXPECT_EQ(idx.size(), 30u);
		EXPECT_EQ(in_error(tx, 63), 1);
		EXPECT_EQ(err_status(tx, 63), ZARNIK_XKA_DMA_Q_ERR_SHARED);
		EXPECT_EQ(in_error(tx, 62), 0) << "value 4: dropped without a report";

		// The host recycled them: the resets bring them back (the stack
		// entries onto the stack, the fixed entry free).
		for (uint32_t i : {5u, 62u, 63u})
			EXPECT_EQ(call(tx ? host_zarnik_tx_dma_q_reset_rpc : host_zarnik_rx_dma_q_reset_rpc,
				       0x100 * (tx + 1) + i),
				  0u);
		EXPECT_EQ(drain(ctx, tx).size(), 33u) << "the fixed entry free, 62 and 63 back on the stack";
		EXPECT_EQ(err_status(tx, 5), 0);
	}
}

TEST_F(XkaFwPoolTest, ResetOfAnUnknownQueueReturnsZeroAndDrainsOwnedCompletions)
{
	EXPECT_EQ(call(host_zarnik_rx_dma_q_reset_rpc, 0xdead), 0u);
	EXPECT_EQ(call(host_zarnik_tx_dma_q_reset_rpc, 0x101), 0u) << "a receive queue's number";
	// Three completions the device owns (owner bit = hw_owner_bit 1).
	for (uint32_t i = 0; i < 3; i++)
		put<uint8_t>(from_dev<zarnik_dma_q>(q_addr(0, 9)).fetch_cq_ctx.ring + i * 64 + 63, 1);
	EXPECT_EQ(call(host_zarnik_rx_dma_q_reset_rpc, 0x109), 3u);
	EXPECT_EQ(from_dev<zarnik_dma_q>(q_addr(0, 9)).fetch_cq_ctx.ci, 3u);
}

TEST_F(XkaFwPoolTest, ReceiveLimitAndDepthBoundTheReceivePool)
{
	const uint64_t ctx = to_dev(make_ctx(0));
	call(host_zarnik_rx_dma_q_num_rpc, 3);
	EXPECT_EQ(drain(ctx, 0).size(), 3u);
	EXPECT_EQ(drain(ctx, 1).size(), 33u) << "transmit has no limit";
	call(host_zarnik_rx_dma_q_num_rpc, 64);
	EXPECT_EQ(drain(ctx, 0).size(), 33u);
	EXPECT_EQ(get(to_dev(make_ctx(0, 512)), 0), 0u) << "a ring above 256 reads through the window";
}

TEST_F(XkaFwPoolTest, DmaQueueWaitConsumesCompletionsAndReportsErrors)
{
	const uint64_t ctx_dev = to_dev(make_ctx(0));
	call(host_zarnik_rq_rpc_handler, ctx_dev);
	const uint64_t q = q_addr(0, 7);
	const uint64_t ring = from_dev<zarnik_dma_q>(q).fetch_cq_ctx.ring;
	const uint64_t a = args(fwt_args{ctx_dev, q, 0, 0, 0, 0, 0, 0, 0});
	// Eight good completions (owner bit 1), then the ring wraps: the owner
	// bit expected flips.
	for (uint32_t i = 0; i < 8; i++)
		put<uint8_t>(ring + i * 64 + 63, 0x01);
	for (uint32_t i = 0; i < 8; i++)
		EXPECT_EQ(call(host_fwt_dma_q_wait_rpc, a), 0u) << i;
	zarnik_dma_q got = from_dev<zarnik_dma_q>(q);
	EXPECT_EQ(got.fetch_cq_ctx.ci, 8u);
	EXPECT_EQ(got.fetch_cq_ctx.hw_owner_bit, 0);
	// An error completion (opcode 13, owner bit 0): the debug record and the
	// failed-wait bit.
	uint8_t cqe[64] = {};
	cqe[60] = 0x12;
	cqe[61] = 0x34;
	cqe[63] = 0xd0;
	put(ring, cqe);
	EXPECT_EQ(call(host_fwt_dma_q_wait_rpc, a), 1u);
	EXPECT_EQ(err_status(0, 7), ZARNIK_XKA_DMA_Q_ERR_WAIT);
	const zarnik_xka_dma_q_state &st = states_[7];
	EXPECT_EQ(st.dbg_reason, 2);
	EXPECT_EQ(st.dbg_opcode, 13);
	EXPECT_EQ(st.dbg_op_own, 0xd0);
	EXPECT_EQ(st.dbg_wqe_counter, 0x1234);
	EXPECT_EQ(st.dbg_err_cqe_cnt, 1u);
	EXPECT_EQ(st.dbg_ci, 9u);
	// A context that turned invalid ends a wait with nothing there.
	call(host_zarnik_rq_suspend_rpc_handler, ctx_dev);
	EXPECT_EQ(call(host_fwt_dma_q_wait_rpc, a), 1u);
}

TEST_F(XkaFwPoolTest, AuxiliaryPoolsGiveOutTheirThirtyTwoContexts)
{
	const uint64_t ctx = to_dev(make_ctx(0));
	for (int tx = 0; tx < 2; tx++) {
		SCOPED_TRACE(tx ? "tx" : "rx");
		std::set<uint64_t> got;
		for (uint64_t a; got.size() < 40 && (a = aux_get(ctx, tx)) != 0;)
			got.insert(a);
		EXPECT_EQ(got.size(), size_t(ZARNIK_XKA_AUX_POOL_SIZE));
		EXPECT_EQ(*got.begin(), aux_[tx]);
		EXPECT_EQ(from_dev<Ctx>(ctx).error_handling.aux_ctx, aux_[tx]) << "recorded for the error handler";
		// Only the pool's own contexts go back.
		aux_put(ctx, aux_[tx] + 8, tx);
		aux_put(ctx, aux_[1 - tx], tx);
		EXPECT_EQ(aux_get(ctx, tx), 0u);
		for (uint64_t a : got)
			aux_put(ctx, a, tx);
		EXPECT_EQ(from_dev<Ctx>(ctx).error_handling.aux_ctx, 0u);
		EXPECT_NE(aux_get(ctx, tx), 0u);
	}
}

// --- Error handler ------------------------------------------------------------------

// A handler faults on a ring no memory backs: only its queue stops, what it
// took from the pools goes back, another queue runs on.
TEST_F(XkaFwPoolTest, ErrorHandlerStopsOnlyTheFailedQueueAndReturnsItsResources)
{
	struct Case {
		const char *what;
		uint32_t type;
		uint32_t flags;
		int tx;
	};
	const Case cases[] = {
		{"RQ doorbell", ZARNIK_RQ_DB_HANDLER, FWT_FAULT_ENTER | FWT_FAULT_DMA_Q | FWT_FAULT_AUX, 0},
		{"SQ doorbell", ZARNIK_SQ_DB_HANDLER, FWT_FAULT_ENTER | FWT_FAULT_DMA_Q | FWT_FAULT_AUX, 1},
		{"network RQ", ZARNIK_NW_RQ_HANDLER, FWT_FAULT_ENTER, 0},
		{"control queue", ZARNIK_CTRL_VQ_HANDLER, FWT_FAULT_ENTER, 0},
		{"admin queue", ZARNIK_ADMIN_VQ_HANDLER, FWT_FAULT_ENTER, 0},
	};
	for (const Case &c : cases) {
		SCOPED_TRACE(c.what);
		Ctx hc = make_ctx(2 * 3);
		hc.ring_ctx.ring = 0x18; // no memory
		hc.type = c.tx ? ZARNIK_XKA_SX : ZARNIK_XKA_RX;
		hc.cur_outbox_type = 1;
		const uint64_t failed = to_dev(hc);
		const uint64_t other = to_dev(make_ctx(2 * 4));
		call(host_zarnik_rq_rpc_handler, failed);
		call(host_zarnik_rq_rpc_handler, other);
		const uint64_t a = args(fwt_args{failed, 0, uint32_t(c.tx), 0, 0, c.flags, 0, 0, 0});
		const uint64_t tls = to_dev(zarnik_xka_error_handler_attr{failed, c.type, 0});
		bool faulted = false;
		call(host_fwt_fault_rpc, a, tls, &faulted);
		EXPECT_TRUE(faulted);
		const Ctx got = from_dev<Ctx>(failed);
		EXPECT_EQ(got.refcount.valid, 0);
		EXPECT_EQ(got.refcount.cnt, 1u) << "the run's reference went, the start's stays";
		EXPECT_EQ(got.eh_vq_counters.err_handler_schd_num, 1u);
		EXPECT_EQ(got.cur_outbox_type, c.tx ? 0 : 1);
		if (c.flags & FWT_FAULT_DMA_Q) {
			const fwt_args took = from_dev<fwt_args>(a);
			EXPECT_EQ(took.out, q_addr(c.tx, 3)) << "the fixed entry was taken";
			EXPECT_NE(took.obj, 0u);
			EXPECT_EQ(got.error_handling.dma_q, 0u);
			EXPECT_EQ(got.error_handling.aux_ctx, 0u);
			EXPECT_EQ(get(failed, c.tx), q_addr(c.tx, 3)) << "the fixed entry is free again";
			put_q(failed, q_addr(c.tx, 3), c.tx);
			EXPECT_EQ(aux_get(failed, c.tx), took.obj) << "the auxiliary context is back on top";
			aux_put(failed, took.obj, c.tx);
		}
		// The other queue runs on; the failed one's handler leaves at once.
		const uint64_t run = args(fwt_args{other, 0, 0, 0, 0, 0, 0, 0, 0});
		call(host_fwt_handler_rpc, run);
		EXPECT_EQ(from_dev<fwt_args>(run).ran, 1u);
		const uint64_t again = args(fwt_args{failed, 0, 0, 0, 0, 0, 0, 0, 0});
		call(host_fwt_handler_rpc, again);
		EXPECT_EQ(from_dev<fwt_args>(again).ran, 0u);
		// The host's suspend still ends the queue.
		call(host_zarnik_rq_suspend_rpc_handler, failed);
		EXPECT_EQ(from_dev<Ctx>(failed).refcount.cnt, 0u);
	}
}

// An auxiliary handler's fault stops its primary: the transmit one marks
// every batch ready so the primary stops waiting, the receive one drops the
// reference it took.
TEST_F(XkaFwPoolTest, AuxiliaryHandlerFaultStopsItsPrimary)
{
	for (uint32_t type : {uint32_t(ZARNIK_SQ_AUX_HANDLER), uint32_t(ZARNIK_RQ_AUX_HANDLER)}) {
		SCOPED_TRACE(type);
		Ctx hc = make_ctx(0);
		hc.ring_ctx.ring = 0x18;
		hc.shared_mem_ctx = alloc(sizeof(zarnik_xka_shared_mem_ctx));
		hc.aux_handler.aux_handler_running = 1;
		const uint64_t pri = to_dev(hc);
		call(host_zarnik_sq_rpc_handler, pri);
		zarnik_xka_aux_handler_ctx aux{};
		aux.pri_ctx = pri;
		const uint64_t aux_d = to_dev(aux);
		// The receive auxiliary entered the primary's protocol.
		const uint32_t flags = type == ZARNIK_RQ_AUX_HANDLER ? FWT_FAULT_ENTER : 0;
		const uint64_t a = args(fwt_args{pri, 0, 0, 0, 0, flags, 0, 0, 0});
		bool faulted = false;
		call(host_fwt_fault_rpc, a, to_dev(zarnik_xka_error_handler_attr{aux_d, type, 0}), &faulted);
		EXPECT_TRUE(faulted);
		const Ctx got = from_dev<Ctx>(pri);
		EXPECT_EQ(got.refcount.valid, 0);
		EXPECT_EQ(got.refcount.cnt, 1u);
		EXPECT_EQ(got.aux_handler.aux_handler_running, 0);
		EXPECT_EQ(got.eh_vq_counters.err_handler_schd_num, 1u);
		const auto sh = from_dev<zarnik_xka_shared_mem_ctx>(hc.shared_mem_ctx);
		for (uint8_t f : sh.batch_flag)
			EXPECT_EQ(f, type == ZARNIK_SQ_AUX_HANDLER ? 1 : 0);
	}
}

// A record naming no context, or a type outside 1 to 9: the run just ends.
TEST_F(XkaFwPoolTest, ErrorHandlerWithoutAContextOnlyEndsTheRun)
{
	const uint64_t ctx = to_dev(make_ctx(0));
	call(host_zarnik_rq_rpc_handler, ctx);
	for (const zarnik_xka_error_handler_attr &ea :
	     {zarnik_xka_error_handler_attr{0, ZARNIK_RQ_DB_HANDLER, 0}, zarnik_xka_error_handler_attr{ctx, 0, 0},
	      zarnik_xka_error_handler_attr{ctx, ZARNIK_RPC_EVENT_HANDLER, 0}}) {
		bool faulted = false;
		Ctx bad = make_ctx(0);
		bad.ring_ctx.ring = 0x18;
		call(host_fwt_fault_rpc, args(fwt_args{to_dev(bad), 0, 0, 0, 0, 0, 0, 0, 0}), to_dev(ea), &faulted);
		EXPECT_TRUE(faulted);
	}
	const Ctx got = from_dev<Ctx>(ctx);
	EXPECT_EQ(got.refcount.valid, 1);
	EXPECT_EQ(got.refcount.cnt, 1u);
	EXPECT_EQ(got.eh_vq_counters.err_handler_schd_num, 0u);
}

} // namespace
