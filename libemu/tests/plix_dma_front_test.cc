// The DMA-queue front end against a scripted engine table: the checks it
// makes before the engine, their order, and how it accounts the budget.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "plix/plix_dma_q.h"

namespace {

// Answers the fake engine gives, plus a log of its calls in order. The progress and flush slots
// ignore rc: they return their own counts or a fixed 3.
struct Script {
	int rc = 0;   // what every slot returns
	int n_bb = 1; // units the self-checking slots report
	int progress_tx = 0;
	int progress_rx = 0;
	std::vector<std::string> calls;
};
// The slots are plain function pointers and cannot capture a fixture, so they reach the running
// test's script through this global. It is null between tests, and a slot called then would
// dereference null.
Script *g_script;

int s_write(plix_dma_q *, void *, size_t, uint32_t, uint64_t, uint32_t, plix_dma_completion *)
{
	g_script->calls.push_back("write");
	return g_script->rc;
}
int s_read(plix_dma_q *, void *, size_t, uint32_t, uint64_t, uint32_t, plix_dma_completion *)
{
	g_script->calls.push_back("read");
	return g_script->rc;
}
int s_read_short(plix_dma_q *, void *, size_t, uint64_t, uint32_t, plix_dma_completion *)
{
	g_script->calls.push_back("read_short");
	return g_script->rc;
}
// Reports n_bb even when rc is an error, which lets a test show that the front end ignores the
// units of a failed request.
int s_write_short(plix_dma_q *, void *, size_t, uint64_t, uint32_t, int *n_bb)
{
	g_script->calls.push_back("write_short");
	*n_bb = g_script->n_bb;
	return g_script->rc;
}
int s_send(plix_dma_q *, void *, size_t, int *n_bb)
{
	g_script->calls.push_back("send_completion");
	*n_bb = g_script->n_bb;
	return g_script->rc;
}
int s_flush_nowait(plix_dma_q *, plix_dma_completion *, int *n_bb)
{
	g_script->calls.push_back("flush_nowait");
	*n_bb = g_script->n_bb;
	return g_script->rc;
}
int s_progress_tx(plix_dma_q *)
{
	g_script->calls.push_back("progress_tx");
	return g_script->progress_tx;
}
int s_progress_rx(plix_dma_q *)
{
	g_script->calls.push_back("progress_rx");
	return g_script->progress_rx;
}
// The fixed 3 differs from the default rc of 0, so a flush result that was dropped on the way back
// would show.
int s_flush(plix_dma_q *)
{
	g_script->calls.push_back("flush");
	return 3;
}
int s_arm(plix_dma_q *)
{
	g_script->calls.push_back("arm");
	return g_script->rc;
}

plix_dma_q_ops scripted_ops()
{
	plix_dma_q_ops ops = {};
	ops.mode = 7;
	ops.write = s_write;
	ops.write_short = s_write_short;
	ops.read = s_read;
	ops.read_short = s_read_short;
	ops.send_completion = s_send;
	ops.progress_tx = s_progress_tx;
	ops.progress_rx = s_progress_rx;
	ops.flush = s_flush;
	ops.flush_nowait = s_flush_nowait;
	ops.arm = s_arm;
	return ops;
}

class DmaFrontEnd : public testing::Test {
protected:
	// The queue points at the fixture's own ops_ table, so a test can change script_ at any time
	// and the next call sees it. Each test starts with 8 free units and 64-byte elements.
	void SetUp() override
	{
		g_script = &script_;
		ops_ = scripted_ops();
		q_.ops = &ops_;
		q_.tx_qsize = 8;
		q_.tx_available = 8;
		q_.tx_elem_size = 64;
	}
	void TearDown() override { g_script = nullptr; }

	Script script_;
	plix_dma_q_ops ops_;
	plix_dma_q q_ = {};
	char buf_[128] = {};
};

// One row per operation that takes budget before the engine sees it.
struct BudgetCase {
	const char *name;
	int (*op)(plix_dma_q *q, void *buf);
	const char *slot;
};

// Found by GoogleTest through argument-dependent lookup; without it a failure would print the
// struct's raw bytes.
void PrintTo(const BudgetCase &c, std::ostream *os)
{
	*os << c.name;
}

// The lengths here are acceptable ones, 32 being the longest short read, so only budget or the
// engine can make a row fail. Captureless lambdas convert to the plain function pointer in op.
const BudgetCase kBudgetCases[] = {
	{"write", [](plix_dma_q *q, void *b) { return plix_dma_q_write(q, b, 8, 1, 0x1000, 2, nullptr); }, "write"},
	{"read", [](plix_dma_q *q, void *b) { return plix_dma_q_read(q, b, 8, 1, 0x1000, 2, nullptr); }, "read"},
	{"read_short", [](plix_dma_q *q, void *b) { return plix_dma_q_read_short(q, b, 32, 0x1000, 2, nullptr); },
	 "read_short"},
};

class FrontEndBudget : public DmaFrontEnd, public testing::WithParamInterface<BudgetCase> {};

TEST_P(FrontEndBudget, AcceptedRequestTakesOneUnit)
{
	EXPECT_EQ(GetParam().op(&q_, buf_), 0);
	EXPECT_EQ(q_.tx_available, 7);
	EXPECT_EQ(script_.calls, std::vector<std::string>{GetParam().slot});
}

TEST_P(FrontEndBudget, NoBudgetRefusesWithoutCallingTheEngine)
{
	q_.tx_available = 0;
	EXPECT_EQ(GetParam().op(&q_, buf_), -11);
	EXPECT_EQ(q_.tx_available, 0);
	EXPECT_TRUE(script_.calls.empty());
}

// The 12 is positive on purpose: any nonzero result, not just a negative one, must come back
// unchanged and leave the budget at 8.
TEST_P(FrontEndBudget, EngineErrorIsReturnedAndTakesNoBudget)
{
	script_.rc = 12;
	EXPECT_EQ(GetParam().op(&q_, buf_), 12);
	EXPECT_EQ(q_.tx_available, 8);
}

// The row name becomes part of the test name, so it must be unique and hold only letters, digits
// and underscores.
INSTANTIATE_TEST_SUITE_P(Ops, FrontEndBudget, testing::ValuesIn(kBudgetCases),
			 [](const auto &info) { return std::string(info.param.name); });

// With no budget both checks would fail, so getting -22 and not -11 shows which runs first. The
// refused 33-byte read leaves the single unit in place, and the 32-byte read then takes it.
TEST_F(DmaFrontEnd, ShortReadLengthIsCheckedBeforeBudget)
{
	q_.tx_available = 0;
	EXPECT_EQ(plix_dma_q_read_short(&q_, buf_, 33, 0, 0, nullptr), -22);
	q_.tx_available = 1;
	EXPECT_EQ(plix_dma_q_read_short(&q_, buf_, 33, 0, 0, nullptr), -22);
	EXPECT_TRUE(script_.calls.empty());
	EXPECT_EQ(plix_dma_q_read_short(&q_, buf_, 32, 0, 0, nullptr), 0);
	EXPECT_EQ(q_.tx_available, 0);
}

// Inline writes and messages: bounded by the element size, budget by the engine's units.
struct InlineCase {
	const char *name;
	// Takes the length from the test, since here the length limit is itself under test.
	int (*op)(plix_dma_q *q, void *buf, size_t len);
	const char *slot;
};

void PrintTo(const InlineCase &c, std::ostream *os)
{
	*os << c.name;
}

const InlineCase kInlineCases[] = {
	{"write_short", [](plix_dma_q *q, void *b, size_t l) { return plix_dma_q_write_short(q, b, l, 0x10, 3); },
	 "write_short"},
	{"send_completion", [](plix_dma_q *q, void *b, size_t l) { return plix_dma_q_send_completion(q, b, l); },
	 "send_completion"},
};

class FrontEndInline : public DmaFrontEnd, public testing::WithParamInterface<InlineCase> {};

// The limit is inclusive: with tx_elem_size 64, 65 bytes are refused before the engine and 64
// pass.
TEST_P(FrontEndInline, ElementSizeIsTheLimit)
{
	EXPECT_EQ(GetParam().op(&q_, buf_, 65), -22);
	EXPECT_TRUE(script_.calls.empty());
	EXPECT_EQ(GetParam().op(&q_, buf_, 64), 0);
	EXPECT_EQ(script_.calls, std::vector<std::string>{GetParam().slot});
}

// 8 units less the reported 3 leave 5. The second call reports 3 again but fails, so 5 remain.
TEST_P(FrontEndInline, BudgetFallsByTheReportedUnitsOnlyOnSuccess)
{
	script_.n_bb = 3;
	EXPECT_EQ(GetParam().op(&q_, buf_, 10), 0);
	EXPECT_EQ(q_.tx_available, 5);
	script_.rc = -11;
	EXPECT_EQ(GetParam().op(&q_, buf_, 10), -11);
	EXPECT_EQ(q_.tx_available, 5);
}

TEST_P(FrontEndInline, LengthComesBeforeTheEngineEvenWithoutBudget)
{
	q_.tx_available = 0;
	EXPECT_EQ(GetParam().op(&q_, buf_, 100), -22);
	EXPECT_TRUE(script_.calls.empty());
}

INSTANTIATE_TEST_SUITE_P(Ops, FrontEndInline, testing::ValuesIn(kInlineCases),
			 [](const auto &info) { return std::string(info.param.name); });

TEST_F(DmaFrontEnd, FlushMarkerTakesTheReportedUnits)
{
	plix_dma_completion comp = {nullptr, 1};

	script_.n_bb = 1;
	EXPECT_EQ(plix_dma_q_flush_nowait(&q_, &comp), 0);
	EXPECT_EQ(q_.tx_available, 7);
	script_.rc = -11;
	EXPECT_EQ(plix_dma_q_flush_nowait(&q_, &comp), -11);
	EXPECT_EQ(q_.tx_available, 7);
}

// The log comparison also fixes the order: sends are progressed before receives.
TEST_F(DmaFrontEnd, ProgressAddsSendAndReceiveCounts)
{
	script_.progress_tx = 2;
	script_.progress_rx = 5;
	EXPECT_EQ(plix_dma_q_progress(&q_), 7);
	EXPECT_EQ(script_.calls, (std::vector<std::string>{"progress_tx", "progress_rx"}));
}

TEST_F(DmaFrontEnd, FlushAndArmGoToTheEngine)
{
	EXPECT_EQ(plix_dma_q_flush(&q_), 3);
	EXPECT_EQ(plix_dma_q_arm(&q_), 0);
	EXPECT_EQ(script_.calls, (std::vector<std::string>{"flush", "arm"}));
}

// The fixture fills in only the engine table and the send fields of a zeroed queue, so there is no
// such QP to return.
TEST_F(DmaFrontEnd, EndpointAloneHasNoFirmwareSideQp)
{
	EXPECT_EQ(plix_dma_q_get_fw_qp(&q_), nullptr);
}

} // namespace
