// The kernel provider's command path: each admin command dispatched to the
// PF's admin-command workers and completed once, with the status its
// handler's qualifier stands for, through opcode tables of the test's own
// (the admin-queue layer's are above this one) and a provider table whose
// commands are the test's.
#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <libwq/wq.h>
#include <plix/plix_vq_admin.h>
#include <vnet_io_engine/zarnik_prov.h>
#include <vnet_io_engine/zarnik_providers.h>
#include <zarnik/zarnik_device.h>
#include <zarnik_lm/zarnik_lm_kernel.h>

#include "admin_provider.h"
#include "zarnik_test/log_lines.h"
#include "zarnik_test/syslog_capture.h"

namespace {

// A command as the queue hands it over: the handle and its layout.
struct Cmd {
	plix_vq_cmd c = {};
	plix_virtio_admin_cmd_layout l = {};
	int seq = 0;
};

Cmd *cmd_of(plix_vq_cmd *c)
{
	return reinterpret_cast<Cmd *>(reinterpret_cast<char *>(c) - offsetof(Cmd, c));
}

// What the handlers and the completions saw, under one lock.
struct Seen {
	std::mutex lock;
	std::condition_variable cond;
	struct Done {
		int seq, status, qualifier;
		bool dnr;
	};
	std::vector<Done> done;
	struct Ran {
		int seq;
		uint16_t opcode;
		std::thread::id thread;
	};
	std::vector<Ran> ran;
	uint16_t answer = 0; // what every handler returns
};
Seen seen;

uint16_t handler(zarnik_device *, plix_vq_cmd *c)
{
	std::lock_guard<std::mutex> g(seen.lock);
	seen.ran.push_back({cmd_of(c)->seq, cmd_of(c)->l.hdr.hdr_v1_3.opcode, std::this_thread::get_id()});
	return seen.answer;
}

// The admin layer's tables as it offers them: the self group serves the
// list and capability commands, the SR-IOV group all but 11 and 12.
struct Tables {
	zarnik_lm_admin_cmd_handler sriov[ZARNIK_LM_ADMIN_OPCODES] = {};
	zarnik_lm_admin_cmd_handler self[ZARNIK_LM_ADMIN_OPCODES] = {};
	zarnik_lm_admin_tables t = {sriov, self, nullptr, nullptr};
	Tables()
	{
		for (int op = 0; op < ZARNIK_LM_ADMIN_OPCODES; op++)
			sriov[op] = (op == 11 || op == 12) ? nullptr : handler;
		for (int op : {0, 1, 7, 8, 9})
			self[op] = handler;
	}
};
const Tables tables;

zarnik_admin_vq_ops admin_table()
{
	zarnik_admin_vq_ops ops{};
	ops.get_cmd_layout = [](plix_vq_cmd *c) { return &cmd_of(c)->l; };
	ops.cmd_complete = [](plix_vq_cmd *c, int status, int qualifier, bool dnr) {
		std::lock_guard<std::mutex> g(seen.lock);
		seen.done.push_back({cmd_of(c)->seq, status, qualifier, dnr});
		seen.cond.notify_all();
	};
	return ops;
}
const zarnik_admin_vq_ops admin_ops = admin_table();

const lm_test::AdminProvider provider(&admin_ops);

class KernelDispatch : public testing::Test {
protected:
	void SetUp() override
	{
		zarnik_test::syslog_clear();
		{
			std::lock_guard<std::mutex> g(seen.lock);
			seen.done.clear();
			seen.ran.clear();
			seen.answer = 0;
		}
		zarnik_prov_ops_register(&provider.prov);
		zarnik_lm_admin_tables_register(&tables.t);
		ctx_.caps.vspec_admin_lm_en = true;
		ctx_.caps.vspec_admin_legacy_en = true;
		pf_.ctx = &ctx_;
		pf_.type = VNET_DEV_TYPE_STATIC_PF;
		pf_.status = ZARNIK_DEV_OPENED;
		pf_.admin_vq.dev = &pf_;
		pf_.admin_vq.cmd_wq = wq_workqueue_alloc(4);
		ASSERT_NE(pf_.admin_vq.cmd_wq, nullptr);
	}
	void TearDown() override
	{
		wq_workqueue_destroy(pf_.admin_vq.cmd_wq);
		zarnik_lm_admin_tables_register(nullptr);
		zarnik_prov_ops_unregister();
		zarnik_ref_uninit(&pf_.dev_ref);
	}

	// Dispatches a command as the queue's process function is called.
	void dispatch(Cmd &c, uint16_t opcode, uint16_t group, uint64_t member, int seq)
	{
		c.l.hdr.hdr_v1_3.opcode = opcode;
		c.l.hdr.hdr_v1_3.group_type = group;
		c.l.hdr.hdr_v1_3.group_member_id = member;
		c.seq = seq;
		zarnik_kernel_admin_cmd_dispatcher(&pf_.admin_vq, &c.c);
	}
	// Waits, bounded by the count, for `n` completions.
	std::vector<Seen::Done> wait_done(size_t n)
	{
		std::unique_lock<std::mutex> g(seen.lock);
		seen.cond.wait_for(g, std::chrono::seconds(30), [n] { return seen.done.size() >= n; });
		return seen.done;
	}

	zarnik_context ctx_ = {};
	zarnik_device pf_ = {};
};

struct DispatchCase {
	const char *name;
	uint16_t opcode, group;
	uint64_t member;
	bool lm_en, legacy_en;
	uint16_t answer; // of the handler, when one runs
	int status, qualifier;
	bool runs;
	const char *line;
};

class KernelDispatchCases : public KernelDispatch, public testing::WithParamInterface<DispatchCase> {};

TEST_P(KernelDispatchCases, CompletesOnceWithTheMappedStatus)
{
	const DispatchCase &k = GetParam();
	ctx_.caps.vspec_admin_lm_en = k.lm_en;
	ctx_.caps.vspec_admin_legacy_en = k.legacy_en;
	{
		std::lock_guard<std::mutex> g(seen.lock);
		seen.answer = k.answer;
	}
	Cmd c;
	dispatch(c, k.opcode, k.group, k.member, 1);
	const std::vector<Seen::Done> done = wait_done(1);
	wq_workqueue_destroy(pf_.admin_vq.cmd_wq); /* every queued command has run */
	pf_.admin_vq.cmd_wq = wq_workqueue_alloc(1);
	std::lock_guard<std::mutex> g(seen.lock);
	ASSERT_EQ(seen.done.size(), 1u);
	EXPECT_EQ(done[0].status, k.status);
	EXPECT_EQ(done[0].qualifier, k.qualifier);
	EXPECT_FALSE(done[0].dnr);
	EXPECT_EQ(seen.ran.size(), k.runs ? 1u : 0u);
	if (k.line) {
		EXPECT_EQ(zarnik_test::lines_containing(k.line), 1) << k.line;
	}
	EXPECT_EQ(__atomic_load_n(&pf_.dev_ref.refcount, __ATOMIC_SEQ_CST), 0);
}

constexpr uint16_t SELF = 0, SRIOV = 1;

INSTANTIATE_TEST_SUITE_P(
	Kernel, KernelDispatchCases,
	testing::Values(
		DispatchCase{"Opcode18", 18, SELF, 0, true, true, 0, 22, 2, false, "invalid opcode 0x12"},
		DispatchCase{"Opcode11Sriov", 11, SRIOV, 1, true, true, 0, 22, 2, false,
			     "Unsupported opcode 0xb, with group_type=SRIOV"},
		DispatchCase{"Opcode12Self", 12, SELF, 0, true, true, 0, 22, 2, false,
			     "Unsupported opcode 0xc, with group_type=SELF"},
		DispatchCase{"Opcode10Self", 10, SELF, 0, true, true, 0, 22, 2, false,
			     "Unsupported opcode 0xa, with group_type=SELF"},
		DispatchCase{"GroupTwo", 8, 2, 0, true, true, 0, 22, 4, false, nullptr},
		DispatchCase{"PartsGetWithLmOff", 15, SRIOV, 1, false, true, 0, 22, 2, false,
			     "Unsupported opcode 0xf, vspec_admin_lm is false"},
		DispatchCase{"LegacyReadWithLegacyOff", 3, SRIOV, 1, true, false, 0, 22, 2, false,
			     "Unsupported opcode 0x3, vspec_admin_legacy_interface is false"},
		DispatchCase{"ListQueryInSriovServed", 0, SRIOV, 1, true, true, 0, 0, 0, true,
			     "OPCODE 0 Should be sent with GROUP_TYPE == SELF, invalid group type"},
		DispatchCase{"MemberAnswers5", 17, SRIOV, 1, true, true, 5, 22, 5, true, nullptr},
		DispatchCase{"NoResourceAnswers6", 16, SRIOV, 1, true, true, 6, 12, 6, true, nullptr},
		DispatchCase{"TryAgainAnswers7", 14, SRIOV, 1, true, true, 7, 11, 7, true, nullptr},
		DispatchCase{"BeyondSevenAnswers22", 10, SRIOV, 1, true, true, 9, 22, 9, true, nullptr}),
	[](const testing::TestParamInfo<DispatchCase> &i) { return std::string(i.param.name); });

// All commands of one VF run on one worker, one after another, in the order
// they came; SELF commands (member 0) all go to one worker too.
TEST_F(KernelDispatch, OneVfsCommandsRunInOrderOnOneWorker)
{
	constexpr int N = 40;
	std::vector<Cmd> cmds(2 * N);
	for (int i = 0; i < N; i++) {
		dispatch(cmds[2 * i], 8, SRIOV, 6, i);         /* VF 5 */
		dispatch(cmds[2 * i + 1], 7, SELF, 0, N + i); /* member 0 */
	}
	ASSERT_EQ(wait_done(2 * N).size(), size_t(2 * N));
	std::lock_guard<std::mutex> g(seen.lock);
	std::vector<int> vf_order, self_order;
	std::thread::id vf_thread = {}, self_thread = {};
	for (const Seen::Ran &r : seen.ran) {
		std::vector<int> &order = r.opcode == 8 ? vf_order : self_order;
		std::thread::id &t = r.opcode == 8 ? vf_thread : self_thread;
		if (order.empty())
			t = r.thread;
		EXPECT_EQ(r.thread, t);
		order.push_back(r.seq);
	}
	ASSERT_EQ(vf_order.size(), size_t(N));
	ASSERT_EQ(self_order.size(), size_t(N));
	for (int i = 0; i < N; i++) {
		EXPECT_EQ(vf_order[i], i);
		EXPECT_EQ(self_order[i], N + i);
	}
	/* VF 5 on worker 5 % 4 = 1, member 0 on 0xFFFFFFFF % 4 = 3: apart. */
	EXPECT_NE(vf_thread, self_thread);
	EXPECT_EQ(zarnik_test::lines_containing("for vf 5 on worker(1)"), N);
	EXPECT_EQ(zarnik_test::lines_containing("for vf -1 on worker(3)"), N);
}

TEST_F(KernelDispatch, APfNotOpenedGetsNoCompletion)
{
	pf_.status = 0;
	Cmd c;
	dispatch(c, 8, SELF, 0, 1);
	wq_workqueue_destroy(pf_.admin_vq.cmd_wq);
	pf_.admin_vq.cmd_wq = wq_workqueue_alloc(1);
	std::lock_guard<std::mutex> g(seen.lock);
	EXPECT_TRUE(seen.done.empty());
	EXPECT_TRUE(seen.ran.empty());
}

} // namespace
