// The steering objects beneath the receive rules against a simulated card:
// the RQ table as the card holds it, the TIR cache, the hash change on the
// cached TIRs and the drop path, with the refused queue counts and keys.
#include <gtest/gtest.h>

#include <infiniband/verbs.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <vector>

#include <qor5/qor5dv.h>

#include "qorsim/bits.h"
#include "vnet_devx_cmds/vnet_devx_cmds.h"
#include "vnet_flow_ctrl/vnet_flow_ctrl_objects.h"
#include "zarnik_test/card_rqs.h"
#include "zarnik_test/sim_card.h"
#include "zarnik_test/syslog_capture.h"

namespace {

using qorsim::bits_get;
using qorsim::bits_set;

// Command opcodes, which sit in the first 16 bits of a command. Both pick the command that
// inject_fault makes fail; the second also heads a destroy command built by hand in the last drop
// test.
constexpr uint16_t kOpCreateTir = 0x900, kOpDestroyRq = 0x90a;
// Bit offsets into the QUERY_TIR output that card_tir returns, not into a bare TIR context. The
// key offset is divided by 8 for memcmp: 576 / 8 is byte 72.
constexpr uint32_t kKeyBit = 576, kSymmetricBit = 512, kSelFieldsBit = 898;

// Gives each test its own simulated card, device and zeroed context, with only the RQ table state
// and the TIR cache lock set up. No queue list and no TIR exists until a test makes one.
class FlowObjects : public testing::Test {
protected:
	void SetUp() override
	{
		ASSERT_TRUE(card_.start()) << card_.error();
		dev_ = card_.open_devx();
		ASSERT_NE(dev_, nullptr);
		pd_ = ibv_alloc_pd(dev_);
		ASSERT_NE(pd_, nullptr);
		td_ = qor_devx_td_create(dev_, &td_num_);
		ASSERT_NE(td_, nullptr);
		// The zeroes from calloc matter: tests count on an empty TIR list, no queues, and RQ list
		// entries past 128 that read 0 until something writes them.
		ctx_ = static_cast<vnet_flow_ctrl_ctx *>(calloc(1, sizeof(vnet_flow_ctrl_ctx)));
		ctx_->device_ctx = dev_;
		ctx_->td_num = td_num_;
		ctx_->pd = pd_;
		ASSERT_EQ(vnet_flow_ctrl_rqt_init(ctx_), 0);
		ASSERT_EQ(pthread_mutex_init(&ctx_->tir_ctx.lock, nullptr), 0);
		// Cleared last, so a syslog_contains check in a test cannot match a message logged during
		// setup.
		zarnik_test::syslog_clear();
	}

	// Goes from users to what they use: cached TIRs, then RQ state, then the locks and the
	// context, then the RQs, and at the end the domains, device and card. A test that has already
	// emptied the TIR cache makes the first call run again on an empty list.
	void TearDown() override
	{
		vnet_flow_ctrl_default_tir_destroy(ctx_);
		vnet_flow_ctrl_rq_cleanup(ctx_);
		pthread_mutex_destroy(&ctx_->rqt_ctx.lock);
		pthread_mutex_destroy(&ctx_->tir_ctx.lock);
		free(ctx_);
		for (qor5dv_devx_obj *rq : rqs_)
			EXPECT_EQ(qor_devx_obj_destroy(rq), 0);
		EXPECT_EQ(qor_devx_obj_destroy(td_), 0);
		EXPECT_EQ(ibv_dealloc_pd(pd_), 0);
		EXPECT_EQ(ibv_close_device(dev_), 0);
		EXPECT_EQ(card_.stop(), 0);
	}

	// `n` RQs of the card; their numbers.
	std::vector<uint32_t> make_rqs(size_t n) { return zarnik_test::card_rqs_create(dev_, pd_, n, rqs_); }

	// The device RQ table's entries as the card holds them, and its type.
	std::vector<uint32_t> card_rqt(uint8_t *type = nullptr)
	{
		// Room for a 272-byte header and 256 entries of 4 bytes, twice the 128 entries the tests
		// expect, so an oversized table would still be read and seen.
		std::vector<uint8_t> in(16), out(272 + 4 * 256);
		bits_set(in.data(), in.size(), 0, 16, 0x919);
		// The object number takes 24 bits from bit 72, which is bytes 9 to 11 of the command. The
		// TIR query and the hand-made RQ destroy use the same place.
		bits_set(in.data(), in.size(), 72, 24, ctx_->rqt_ctx.rqt.id);
		EXPECT_EQ(qor5dv_devx_obj_query(ctx_->rqt_ctx.rqt.obj, in.data(), in.size(), out.data(), out.size()), 0);
		if (type)
			*type = uint8_t(bits_get(out.data(), out.size(), 421, 3));
		const uint32_t n = uint32_t(bits_get(out.data(), out.size(), 464, 16));
		std::vector<uint32_t> list;
		// The second bound keeps reads inside the buffer whatever count the card reports. Entries
		// are 32-bit words with the RQ number in the low 24 bits, hence the extra 8: entry 1
		// starts at bit 2176 + 32 + 8 = 2216, byte 277.
		for (uint32_t i = 0; i < n && i < 256; i++)
			list.push_back(uint32_t(bits_get(out.data(), out.size(), 272 * 8 + 32 * i + 8, 24)));
		return list;
	}

	// A cached TIR's context as the card holds it (QUERY_TIR output).
	std::vector<uint8_t> card_tir(const vnet_tir *t)
	{
		std::vector<uint8_t> in(16), out(272);
		bits_set(in.data(), in.size(), 0, 16, 0x903);
		bits_set(in.data(), in.size(), 72, 24, t->id);
		// A failed query is recorded but does not stop the test; the caller then gets whatever is
		// in the buffer, which starts as zeroes.
		EXPECT_EQ(qor5dv_devx_obj_query(t->obj, in.data(), in.size(), out.data(), out.size()), 0);
		return out;
	}

	// Walks the list without taking the cache lock, as the tests call it from a single thread. The
	// limit of 1000 turns a list that loops back on itself into a wrong count instead of a hang.
	static size_t cache_len(const vnet_flow_ctrl_ctx *c)
	{
		size_t n = 0;
		for (const vnet_tir *t = c->tir_ctx.tir_list; t && n < 1000; t = t->next)
			n++;
		return n;
	}

	zarnik_test::SimCard card_;
	ibv_context *dev_ = nullptr;
	ibv_pd *pd_ = nullptr;
	qor5dv_devx_obj *td_ = nullptr;
	uint32_t td_num_ = 0;
	vnet_flow_ctrl_ctx *ctx_ = nullptr;
	// Handed to card_rqs_create by make_rqs and destroyed in TearDown, after the RQ table that
	// lists these RQs.
	std::vector<qor5dv_devx_obj *> rqs_;
};

// RQ table contents for a number of queues: the list, repeated up to 128.
class RqtSpread : public FlowObjects, public testing::WithParamInterface<size_t> {};

TEST_P(RqtSpread, TableRepeatsTheListUpTo128Entries)
{
	const std::vector<uint32_t> rqs = make_rqs(GetParam());
	ASSERT_EQ(rqs.size(), GetParam());
	ASSERT_EQ(vnet_flow_ctrl_set_rq_list(ctx_, rqs.data(), uint16_t(rqs.size())), 0);
	const std::vector<uint32_t> table = card_rqt();
	ASSERT_EQ(table.size(), 128u);
	for (size_t i = 0; i < table.size(); i++) {
		// With 3 queues, entry 127 is rqs[127 % 3], that is rqs[1], so the last repeat is cut
		// short. The next check wants the same spread in the context's own copy.
		EXPECT_EQ(table[i], rqs[i % rqs.size()]) << i;
		EXPECT_EQ(ctx_->steer.rq_list[i], rqs[i % rqs.size()]) << i;
	}
	EXPECT_EQ(vnet_flow_ctrl_get_rqt_id(ctx_), int(ctx_->rqt_ctx.rqt.id));
}

// One queue fills the whole table, 3 does not divide 128 evenly, and 128 is the largest count
// accepted and fits exactly once.
INSTANTIATE_TEST_SUITE_P(Counts, RqtSpread, testing::Values(1, 3, 128));

TEST_F(FlowObjects, ZeroRqNumberIsRefusedAndTableKept)
{
	std::vector<uint32_t> rqs = make_rqs(2);
	ASSERT_EQ(vnet_flow_ctrl_set_rq_list(ctx_, rqs.data(), 2), 0);
	const std::vector<uint32_t> before = card_rqt();
	// The zero sits between two good numbers, so a list that was copied while being checked would
	// leave a trace: entry 1 of the stored list would no longer be rqs[1].
	const std::vector<uint32_t> bad = {rqs[0], 0, rqs[1]};
	EXPECT_EQ(vnet_flow_ctrl_set_rq_list(ctx_, bad.data(), 3), -EINVAL);
	EXPECT_TRUE(zarnik_test::syslog_contains("Invalid RQ number 0 at index 1"));
	EXPECT_EQ(card_rqt(), before);
	EXPECT_EQ(ctx_->rqt_ctx.num_queues, 2);
	EXPECT_EQ(ctx_->steer.rq_list[1], rqs[1]);
}

TEST_F(FlowObjects, RqtIdWithoutTableIsNoDevice)
{
	// SetUp prepares the table state but creates no table on the card; that takes a queue list. A
	// valid context without a table is told apart from a null context by the error code.
	EXPECT_EQ(vnet_flow_ctrl_get_rqt_id(ctx_), -ENODEV);
	EXPECT_EQ(vnet_flow_ctrl_get_rqt_id(nullptr), -EINVAL);
	EXPECT_EQ(vnet_flow_ctrl_rqt_update(ctx_), -EINVAL);
	EXPECT_TRUE(zarnik_test::syslog_contains("No queues configured in RQT context"));
}

// Queue counts above 128 would run over the 256-entry RQ lists: every entry
// point refuses them and leaves the table as it was.
TEST_F(FlowObjects, QueueCountsAbove128AreRefusedEverywhere)
{
	std::vector<uint32_t> rqs = make_rqs(3);
	ASSERT_EQ(vnet_flow_ctrl_set_rq_list(ctx_, rqs.data(), 3), 0);
	const std::vector<uint32_t> before = card_rqt();
	// Every number here is a real RQ, so only the count can be the reason for a refusal. 129 is
	// the first count over the limit.
	std::vector<uint32_t> big(200, rqs[0]);
	EXPECT_EQ(vnet_flow_ctrl_set_rq_list(ctx_, big.data(), 129), -EINVAL);
	EXPECT_EQ(vnet_flow_ctrl_notify_queue_change(ctx_, big.data(), 200, 0), -EINVAL);
	EXPECT_EQ(vnet_flow_ctrl_mq_update(ctx_, 129), -EINVAL);
	EXPECT_EQ(vnet_flow_ctrl_rqt_update_same_rqn(ctx_, 200, rqs[0]), -EINVAL);
	// Set by hand to reach the check inside vnet_flow_ctrl_rqt_update, which takes its count from
	// the context. It is put back to 3 so the context matches the card's table again.
	ctx_->rqt_ctx.num_queues = 255;
	EXPECT_EQ(vnet_flow_ctrl_rqt_update(ctx_), -EINVAL);
	ctx_->rqt_ctx.num_queues = 3;
	EXPECT_TRUE(zarnik_test::syslog_contains("RQ list size (129) exceeds maximum (128)"));
	EXPECT_EQ(card_rqt(), before);
	for (size_t i = 0; i < 128; i++)
		ASSERT_EQ(ctx_->steer.rq_list[i], rqs[i % 3]) << i;
	// These entries are still zero from calloc, so any write past the 128 used ones would show
	// here.
	for (size_t i = 128; i < VNET_FLOW_CTRL_RQ_LIST_LEN; i++)
		ASSERT_EQ(ctx_->steer.rq_list[i], 0u) << i;
}

// Queue changes one after the other, each with its result, and the RQ table
// the card holds afterwards: a refused list leaves the table and its type as
// they were, and a shorter list leaves nothing of the longer one behind.
struct QueueStep {
	bool notify;              /* vnet_flow_ctrl_notify_queue_change, else vnet_flow_ctrl_mq_update */
	std::vector<int> rqs;     /* notify: indexes of the test's RQs, -1 for an RQ number 0 */
	uint8_t rq_type;          /* notify */
	uint16_t mq;              /* mq_update */
	int ret;
};
// The steps run in order on one context; `table` and `rq_type` describe the card only after the
// last step.
struct QueueCase {
	const char *name;
	std::vector<QueueStep> steps;
	std::vector<int> table; /* the test's RQs the table repeats */
	uint8_t rq_type;
};

// The closing mq_update steps bring stored state to light. In refused_list_keeps_type, four queues
// of type 0 are set, {4, 0} with type 1 is refused, then a count of 2 rewrites the table from what
// is stored: it must give queues 0 and 1 with type 0. In the last case the stored list has shrunk
// to two, so asking for 4 is refused although four queues were once set.
const QueueCase kQueueCases[] = {
	{"accepted_type", {{true, {0, 1}, 1, 0, 0}}, {0, 1}, 1},
	{"refused_list_keeps_type",
	 {{true, {0, 1, 2, 3}, 0, 0, 0}, {true, {4, -1}, 1, 0, -EINVAL}, {false, {}, 0, 2, 0}},
	 {0, 1},
	 0},
	{"refused_count_keeps_type",
	 {{true, {0, 1, 2, 3}, 0, 0, 0}, {true, {}, 1, 0, -EINVAL}, {false, {}, 0, 2, 0}},
	 {0, 1},
	 0},
	{"shorter_list_forgets_the_rest",
	 {{true, {0, 1, 2, 3}, 0, 0, 0}, {true, {4, 5}, 0, 0, 0}, {false, {}, 0, 4, -EINVAL}},
	 {4, 5},
	 0},
};

// GoogleTest finds this overload by the argument's type and prints the case name in its messages
// instead of the raw bytes of the struct.
void PrintTo(const QueueCase &c, std::ostream *os)
{
	*os << c.name;
}

class QueueChanges : public FlowObjects, public testing::WithParamInterface<QueueCase> {};

TEST_P(QueueChanges, TableAsTheCardHoldsIt)
{
	const QueueCase &c = GetParam();
	// Six RQs cover the highest index used in the cases, which is 5.
	const std::vector<uint32_t> rqs = make_rqs(6);
	ASSERT_EQ(rqs.size(), 6u);
	for (size_t i = 0; i < c.steps.size(); i++) {
		const QueueStep &st = c.steps[i];
		if (st.notify) {
			std::vector<uint32_t> list;
			for (int r : st.rqs)
				list.push_back(r < 0 ? 0 : rqs[size_t(r)]);
			EXPECT_EQ(vnet_flow_ctrl_notify_queue_change(ctx_, list.data(), uint16_t(list.size()), st.rq_type),
				  st.ret)
				<< "step " << i;
		} else {
			EXPECT_EQ(vnet_flow_ctrl_mq_update(ctx_, st.mq), st.ret) << "step " << i;
		}
	}
	// A 3-bit field cannot hold 0xff, so the check below can pass only on a value read from the
	// card.
	uint8_t type = 0xff;
	const std::vector<uint32_t> table = card_rqt(&type);
	EXPECT_EQ(type, c.rq_type);
	ASSERT_EQ(table.size(), 128u);
	for (size_t i = 0; i < table.size(); i++)
		ASSERT_EQ(table[i], rqs[size_t(c.table[i % c.table.size()])]) << i;
}

// The name generator makes the case name part of the test name, so case names must be unique and
// use only letters, digits and underscores.
INSTANTIATE_TEST_SUITE_P(Sequences, QueueChanges, testing::ValuesIn(kQueueCases),
			 [](const testing::TestParamInfo<QueueCase> &i) { return std::string(i.param.name); });

TEST_F(FlowObjects, MqUpdateUsesTheFirstStoredQueues)
{
	std::vector<uint32_t> rqs = make_rqs(4);
	ASSERT_EQ(vnet_flow_ctrl_set_rq_list(ctx_, rqs.data(), 4), 0);
	// Asking for the current count succeeds and is logged as no change.
	EXPECT_EQ(vnet_flow_ctrl_mq_update(ctx_, 4), 0);
	EXPECT_TRUE(zarnik_test::syslog_contains("MQ update: no change, mq=4, num_queues=4"));
	// Shrinking from 4 to 2 keeps the first two stored queues, so the table alternates rqs[0] and
	// rqs[1].
	ASSERT_EQ(vnet_flow_ctrl_mq_update(ctx_, 2), 0);
	const std::vector<uint32_t> t = card_rqt();
	ASSERT_EQ(t.size(), 128u);
	for (size_t i = 0; i < t.size(); i++)
		EXPECT_EQ(t[i], rqs[i % 2]) << i;
	ASSERT_EQ(vnet_flow_ctrl_rqt_update_same_rqn(ctx_, 4, rqs[3]), 0);
	for (uint32_t e : card_rqt())
		EXPECT_EQ(e, rqs[3]);
	/* The stored list and what the rules index stay as they were. */
	EXPECT_EQ(ctx_->steer.rq_list[1], rqs[1]);
}

TEST_F(FlowObjects, CacheSharesOneTirPerAttributeSet)
{
	std::vector<uint32_t> rqs = make_rqs(2);
	vnet_tir_devx_attr a, b;
	vnet_flow_ctrl_tir_devx_attr_direct(ctx_, &a, rqs[0]);
	vnet_flow_ctrl_tir_devx_attr_direct(ctx_, &b, rqs[1]);
	vnet_tir *t1 = vnet_flow_ctrl_tir_get(ctx_, &a);
	ASSERT_NE(t1, nullptr);
	// An equal attribute set gives back the same pointer, not a second TIR; a different RQ number
	// is enough to make a new one.
	EXPECT_EQ(vnet_flow_ctrl_tir_get(ctx_, &a), t1);
	vnet_tir *t2 = vnet_flow_ctrl_tir_get(ctx_, &b);
	ASSERT_NE(t2, nullptr);
	EXPECT_NE(t2, t1);
	EXPECT_EQ(cache_len(ctx_), 2u);
	// New TIRs go in at the head of the list, which is why the RSS test reads them in reverse
	// order of creation.
	EXPECT_EQ(ctx_->tir_ctx.tir_list, t2);
	EXPECT_EQ(bits_get(card_tir(t2).data(), 272, 488, 24), rqs[1]);
	EXPECT_EQ(vnet_flow_ctrl_default_tir_destroy(ctx_), 0);
	EXPECT_EQ(ctx_->tir_ctx.tir_list, nullptr);
}

TEST_F(FlowObjects, SevenRssTirsOnceInReverseOrder)
{
	std::vector<uint32_t> rqs = make_rqs(2);
	ASSERT_EQ(vnet_flow_ctrl_set_rq_list(ctx_, rqs.data(), 2), 0);
	ASSERT_EQ(vnet_flow_ctrl_default_tir_create(ctx_), 0);
	ASSERT_EQ(cache_len(ctx_), 7u);
	// Read the three arrays by column, newest TIR first. Column 6 was created first (fields 15, l3
	// 1, l4 0) and column 3 was the fourth to be created (fields 15, l3 0, l4 1).
	const uint32_t fields[7] = {0, 3, 3, 15, 15, 15, 15};
	const uint32_t l3[7] = {0, 0, 1, 0, 1, 0, 1};
	const uint32_t l4[7] = {0, 0, 0, 1, 1, 0, 0};
	size_t i = 0;
	for (const vnet_tir *t = ctx_->tir_ctx.tir_list; t; t = t->next, i++) {
		EXPECT_EQ(t->attr.rx_hash_field_selector_outer.selected_fields, fields[i]) << i;
		EXPECT_EQ(t->attr.rx_hash_field_selector_outer.l3_prot_type, l3[i]) << i;
		EXPECT_EQ(t->attr.rx_hash_field_selector_outer.l4_prot_type, l4[i]) << i;
		EXPECT_EQ(t->attr.indirect_table, ctx_->rqt_ctx.rqt.id);
	}
	// The RSS set is built only into an empty cache; a second call fails and adds nothing to the
	// seven.
	EXPECT_EQ(vnet_flow_ctrl_default_tir_create(ctx_), -1);
	EXPECT_TRUE(zarnik_test::syslog_contains("rss tir list is not empty"));
	EXPECT_EQ(cache_len(ctx_), 7u);
}

TEST_F(FlowObjects, FailedRssTirLeavesAnEmptyCache)
{
	std::vector<uint32_t> rqs = make_rqs(1);
	ASSERT_EQ(vnet_flow_ctrl_set_rq_list(ctx_, rqs.data(), 1), 0);
	// The last argument lets three creates through, so the fourth fails. The message below names
	// it: l3 0, l4 1, fields 0xf. The three TIRs already made must be taken back out of the cache.
	ASSERT_TRUE(card_.inject_fault(kOpCreateTir, 0x03, 0x1234, 1, {}, 0, 3));
	EXPECT_LT(vnet_flow_ctrl_default_tir_create(ctx_), 0);
	EXPECT_EQ(ctx_->tir_ctx.tir_list, nullptr);
	EXPECT_TRUE(zarnik_test::syslog_contains("Failed to create TIR with attr:l3_prot_type[0x0],l4_prot_type[0x1], selected_fields[0xf]"));
}

TEST_F(FlowObjects, HashChangeGivesTheKeyToEnabledTypesOnly)
{
	std::vector<uint32_t> rqs = make_rqs(2);
	ASSERT_EQ(vnet_flow_ctrl_set_rq_list(ctx_, rqs.data(), 2), 0);
	ASSERT_EQ(vnet_flow_ctrl_default_tir_create(ctx_), 0);
	vnet_tir_devx_attr d{};
	vnet_flow_ctrl_tir_devx_attr_direct(ctx_, &d, rqs[1]);
	// Puts a direct TIR in the same cache as the seven RSS ones, so the hash change has to deal
	// with it and the loop below checks it too.
	ASSERT_NE(vnet_flow_ctrl_tir_get(ctx_, &d), nullptr);
	zarnik_hash_config h{};
	h.hash_types = 2; /* TCPv4 */
	h.hash_key_length = 8;
	for (uint8_t i = 0; i < 8; i++)
		h.hash_key_data[i] = uint8_t(0xa0 + i);
	ASSERT_EQ(vnet_flow_ctrl_tir_hash_modify(ctx_, &h), 0);
	vnet_tir_devx_attr builtin{};
	vnet_flow_ctrl_tir_devx_attr_default_key(&builtin);
	// The configured key is 8 bytes, 0xa0 to 0xa7, and the card is expected to hold it padded with
	// zeroes to the full 40.
	uint8_t configured[40] = {};
	memcpy(configured, h.hash_key_data, 8);
	for (const vnet_tir *t = ctx_->tir_ctx.tir_list; t; t = t->next) {
		const auto sel = t->attr.rx_hash_field_selector_outer;
		// Matches on the two protocol types alone, whatever the selected fields. Of the seven RSS
		// TIRs, those with fields 0, 3 and 15 at l3 0 and l4 0 are expected to carry the
		// configured key; the other four keep the built-in one.
		const bool ipv4_tcp = sel.l3_prot_type == 0 && sel.l4_prot_type == 0;
		const std::vector<uint8_t> c = card_tir(t);
		EXPECT_EQ(bits_get(c.data(), c.size(), kSymmetricBit, 1), 1u);
		EXPECT_EQ(bits_get(c.data(), c.size(), kSelFieldsBit, 30), sel.selected_fields);
		EXPECT_EQ(memcmp(c.data() + kKeyBit / 8, ipv4_tcp ? configured : (const uint8_t *)builtin.rx_hash_toeplitz_key,
				 40),
			  0)
			<< "l3 " << sel.l3_prot_type << " l4 " << sel.l4_prot_type << " fields " << sel.selected_fields;
	}
}

// The key field holds 40 bytes: a longer key is refused before any TIR changes.
TEST_F(FlowObjects, HashKeyLongerThan40IsRefused)
{
	std::vector<uint32_t> rqs = make_rqs(1);
	ASSERT_EQ(vnet_flow_ctrl_set_rq_list(ctx_, rqs.data(), 1), 0);
	ASSERT_EQ(vnet_flow_ctrl_default_tir_create(ctx_), 0);
	const std::vector<uint8_t> before = card_tir(ctx_->tir_ctx.tir_list);
	zarnik_hash_config h{};
	h.hash_types = 0x3f;
	h.hash_key_length = 41;
	memset(h.hash_key_data, 0x55, sizeof(h.hash_key_data));
	EXPECT_EQ(vnet_flow_ctrl_tir_hash_modify(ctx_, &h), -EINVAL);
	EXPECT_EQ(card_tir(ctx_->tir_ctx.tir_list), before);
	// The same key cut to 40 bytes is accepted and changes the TIR, which shows that the length
	// alone caused the refusal.
	h.hash_key_length = 40;
	EXPECT_EQ(vnet_flow_ctrl_tir_hash_modify(ctx_, &h), 0);
	EXPECT_NE(card_tir(ctx_->tir_ctx.tir_list), before);
}

TEST_F(FlowObjects, DropPathBuiltAndTornDown)
{
	std::vector<uint32_t> rqs = make_rqs(1);
	ASSERT_EQ(vnet_flow_ctrl_set_rq_list(ctx_, rqs.data(), 1), 0);
	// A CQ number of 0 makes the drop path create its own CQ; a nonzero number is used as given.
	ASSERT_EQ(vnet_flow_ctrl_drop_create(ctx_, 0), 0);
	// A reference, not a copy, so the checks after the destroy read the fields as the context then
	// holds them.
	const vnet_sf_drop &d = ctx_->drop_ctx.drop;
	ASSERT_NE(d.cq, nullptr);
	ASSERT_NE(d.rq, nullptr);
	ASSERT_NE(d.rqt.obj, nullptr);
	ASSERT_NE(d.tir, nullptr);
	EXPECT_EQ(d.tir->attr.indirect_table, d.rqt.id);
	// The drop TIR is kept out of the cache, so emptying the cache does not destroy it;
	// vnet_flow_ctrl_drop_destroy does.
	EXPECT_EQ(cache_len(ctx_), 0u);
	EXPECT_EQ(bits_get(card_tir(d.tir).data(), 272, 520, 24), d.rqt.id);
	EXPECT_EQ(vnet_flow_ctrl_drop_destroy(ctx_), 0);
	EXPECT_EQ(d.cq, nullptr);
	EXPECT_EQ(d.rq, nullptr);
	EXPECT_EQ(d.wqes_umem, nullptr);
	EXPECT_EQ(d.rqt.obj, nullptr);
	EXPECT_EQ(d.tir, nullptr);
}

TEST_F(FlowObjects, GivenDropCqIsUsedAndKept)
{
	ibv_cq *cq = ibv_create_cq(dev_, 4, nullptr, nullptr, 0);
	ASSERT_NE(cq, nullptr);
	qor5dv_cq out{};
	qor5dv_obj o{};
	o.cq.in = cq;
	o.cq.out = &out;
	// Fills `out` from the verbs CQ; this is how the test learns the CQ number to pass on.
	ASSERT_EQ(qor5dv_init_obj(&o, QOR5DV_OBJ_CQ), 0);
	ASSERT_EQ(vnet_flow_ctrl_drop_create(ctx_, out.cqn), 0);
	// Only the number is stored. With no CQ pointer held, the drop teardown leaves the caller's CQ
	// alone, and the caller can destroy it once the drop RQ is gone.
	EXPECT_EQ(ctx_->drop_ctx.drop.cq, nullptr);
	EXPECT_EQ(ctx_->drop_ctx.drop.cqn, out.cqn);
	EXPECT_EQ(vnet_flow_ctrl_drop_destroy(ctx_), 0);
	EXPECT_EQ(ibv_destroy_cq(cq), 0);
}

TEST_F(FlowObjects, FailedDropTirLeavesNothingBehind)
{
	// The TIR needs the drop table, which needs the RQ and its CQ, so failing here makes the
	// unwinding cover all of them.
	ASSERT_TRUE(card_.inject_fault(kOpCreateTir, 0x03, 0x1234));
	EXPECT_LT(vnet_flow_ctrl_drop_create(ctx_, 0), 0);
	EXPECT_TRUE(zarnik_test::syslog_contains("Failed to create drop TIR"));
	const vnet_sf_drop &d = ctx_->drop_ctx.drop;
	EXPECT_EQ(d.cq, nullptr);
	EXPECT_EQ(d.rq, nullptr);
	EXPECT_EQ(d.wqes_umem, nullptr);
	EXPECT_EQ(d.wqes, nullptr);
	EXPECT_EQ(d.rqt.obj, nullptr);
	EXPECT_EQ(d.tir, nullptr);
	/* The card is left able to build it again. */
	EXPECT_EQ(vnet_flow_ctrl_drop_create(ctx_, 0), 0);
}

// The drop RQ refuses its destroy, so its memory stays registered with the
// card: the memory is kept (not freed under the card) until the registration
// can go.
TEST_F(FlowObjects, DropRqMemoryKeptWhileItsRegistrationStays)
{
	std::vector<uint32_t> rqs = make_rqs(1);
	ASSERT_EQ(vnet_flow_ctrl_set_rq_list(ctx_, rqs.data(), 1), 0);
	ASSERT_EQ(vnet_flow_ctrl_drop_create(ctx_, 0), 0);
	vnet_sf_drop &d = ctx_->drop_ctx.drop;
	// Saved before the destroy: the pointers to compare with afterwards, and the RQ number because
	// the RQ handle will be cleared while the card still has the RQ.
	void *const wqes = d.wqes;
	qor5dv_devx_umem *const umem = d.wqes_umem;
	const uint32_t rqn = d.rqn;
	ASSERT_TRUE(card_.inject_fault(kOpDestroyRq, 0x03, 0x77));
	EXPECT_NE(vnet_flow_ctrl_drop_rq_destroy(ctx_), 0);
	EXPECT_TRUE(zarnik_test::syslog_contains("Failed to deregister WQEs UMEM"));
	EXPECT_EQ(d.rq, nullptr);
	EXPECT_EQ(d.wqes, wqes);
	EXPECT_EQ(d.wqes_umem, umem);
	/* Once the RQ is gone from the card, the registration and memory go too. */
	std::vector<uint8_t> in(16), out(16);
	// The handle is gone from the context, so the RQ is destroyed by a raw command carrying its
	// number.
	bits_set(in.data(), in.size(), 0, 16, kOpDestroyRq);
	bits_set(in.data(), in.size(), 72, 24, rqn);
	ASSERT_EQ(qor5dv_devx_general_cmd(dev_, in.data(), in.size(), out.data(), out.size()), 0);
	// With the RQ handle already null, the second call carries on with the steps left over:
	// deregistering the memory, then freeing it.
	EXPECT_EQ(vnet_flow_ctrl_drop_rq_destroy(ctx_), 0);
	EXPECT_EQ(d.wqes, nullptr);
	EXPECT_EQ(d.wqes_umem, nullptr);
}

// A TIR action names a TIR of one of the library's contexts, nothing else.
TEST_F(FlowObjects, TirActionNeedsACardTir)
{
	// Reset before each call, so EINVAL must come from that call and not from an earlier one.
	errno = 0;
	EXPECT_EQ(qor5dv_dr_action_create_dest_devx_tir(nullptr), nullptr);
	EXPECT_EQ(errno, EINVAL);
	// A handle made on the stack, which no device context created; a nonzero handle value does not
	// make it acceptable.
	qor5dv_devx_obj foreign{};
	foreign.handle = 5;
	errno = 0;
	EXPECT_EQ(qor5dv_dr_action_create_dest_devx_tir(&foreign), nullptr);
	EXPECT_EQ(errno, EINVAL);
	EXPECT_EQ(qor5dv_dr_action_destroy(nullptr), -EINVAL);
}

} // namespace
