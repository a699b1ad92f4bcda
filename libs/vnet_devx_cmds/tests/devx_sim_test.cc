// The wrappers against a simulated adapter of each test's own: objects are
// created, queried, changed and destroyed on the card, the card's checks and
// injected faults reach the caller with their status and syndrome.
#include <gtest/gtest.h>

#include <infiniband/verbs.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include <fwif/devx_obj.h>
#include <qor5/qor5dv.h>

#include "qorsim/bits.h"
#include "qorsim_host/qorsim_host.h"
#include "vnet_devx_cmds/vnet_devx_cmds.h"
#include "vnet_devx_cmds/vnet_devx_cross.h"
#include "zarnik_test/sim_card.h"
#include "zarnik_test/syslog_capture.h"

namespace {

using qorsim::bits_get;
using qorsim::bits_set;

constexpr uint16_t kObjVirtioNetDev = 0x15;
// Virtio-net as the objects that name an emulated device type it.
constexpr uint16_t kDevTypeVirtioNet = 1;
constexpr uint16_t kPfVhca = 16; // the sample card's first static PF

// A mailbox the test sends itself (queries the wrappers do not make).
struct Mbox {
	// Bits are counted from the top bit of the first byte, so bit 72 is the start of byte 9. set()
	// writes the request and get() reads the answer; a field just set cannot be read back with
	// get().
	std::vector<uint8_t> in, out;
	void set(uint32_t bit, uint32_t width, uint64_t v) { bits_set(in.data(), in.size(), bit, width, v); }
	uint64_t get(uint32_t bit, uint32_t width) const { return bits_get(out.data(), out.size(), bit, width); }
	// The syndrome is the second 32-bit word of the answer. It reads 0 until a command has filled
	// the buffer.
	uint32_t syndrome() const { return uint32_t(get(32, 32)); }
};

// Both buffers start zeroed; the opcode goes into bits 0 to 15 and op_mod, which carries the
// object type for the 0xa00 group of commands, into bits 48 to 63.
Mbox mbox(uint16_t opcode, uint16_t op_mod, size_t inlen, size_t outlen)
{
	Mbox m{std::vector<uint8_t>(inlen), std::vector<uint8_t>(outlen)};
	m.set(0, 16, opcode);
	m.set(48, 16, op_mod);
	return m;
}

// Gives each test a card, a DEVX context on the manager device and a PD. SetUp builds them in that
// order and TearDown takes them down in reverse, so objects a test creates should be destroyed
// before its body ends.
class DevxSim : public testing::Test {
protected:
	explicit DevxSim(std::string config = zarnik_test::qorsim_config()) : card_(std::move(config)) {}

	void SetUp() override
	{
		// A failed assertion here skips the test body, but TearDown still runs; ctx_ and pd_ are
		// then null, which is why it checks them.
		ASSERT_TRUE(card_.start()) << card_.error();
		host_ = card_.host();
		ctx_ = qor_dv_open_device(zarnik_test::kManagerDevice, &attr_);
		ASSERT_NE(ctx_, nullptr);
		pd_ = ibv_alloc_pd(ctx_);
		ASSERT_NE(pd_, nullptr);
		// Lines logged while the device was opened are dropped, so log searches in a test see what
		// the test caused.
		zarnik_test::syslog_clear();
	}

	void TearDown() override
	{
		if (pd_) {
			// EXPECT lets the remaining steps run after a failure, so the context is closed and
			// the card stopped in any case.
			EXPECT_EQ(ibv_dealloc_pd(pd_), 0);
		}
		if (ctx_) {
			EXPECT_EQ(ibv_close_device(ctx_), 0);
		}
		EXPECT_EQ(card_.stop(), 0);
	}

	// A runnable RQ's attributes on this test's PD.
	qor_devx_create_rq_attr rq_attr() const
	{
		// The smallest set of attributes the card accepts, from which tests change one field at a
		// time. The state stays 0, reset, because the card refuses an RQ created ready. The logs
		// mean 1 << 6 = 64-byte strides and 1 << 8 = 256 entries.
		qor_devx_create_rq_attr a{};
		a.cqn = 0x42;
		a.user_index = 7;
		a.flush_in_error_en = 1;
		a.wq_attr.wq_type = 1;
		a.wq_attr.pd = pd_->handle;
		a.wq_attr.dbr_addr = 0x10000;
		a.wq_attr.log_wq_stride = 6;
		a.wq_attr.log_wq_sz = 8;
		a.wq_attr.log_wq_pg_sz = 12;
		return a;
	}

	qor5dv_devx_obj *create_rq(uint32_t *rqn, const qor_devx_create_rq_attr *a = nullptr)
	{
		// The defaults live in this call's frame, which is long enough because the creation has
		// returned before they go away.
		const qor_devx_create_rq_attr d = rq_attr();
		return qor_devx_create_rq(ctx_, a ? a : &d, rqn);
	}

	// The object through `obj`, with the answer.
	Mbox query(qor5dv_devx_obj *obj, Mbox m)
	{
		// The mailbox came in by value, so the answer is in the returned copy and the caller's own
		// one stays without it. A failed query is reported with its syndrome.
		EXPECT_EQ(qor5dv_devx_obj_query(obj, m.in.data(), m.in.size(), m.out.data(), m.out.size()), 0)
			<< std::hex << m.syndrome();
		return m;
	}

	Mbox query_tir(qor5dv_devx_obj *obj, uint32_t tirn)
	{
		Mbox m = mbox(0x903, 0, 16, 272);
		// The object number takes the low 24 bits of the third word, so it starts at bit 72 and
		// not at 64.
		m.set(72, 24, tirn);
		return query(obj, m);
	}

	Mbox query_rq(qor5dv_devx_obj *obj, uint32_t rqn)
	{
		Mbox m = mbox(0x90b, 0, 16, 272);
		m.set(72, 24, rqn);
		return query(obj, m);
	}

	// The device emulation object of the first static PF, on `ctx`.
	qor5dv_devx_obj *device_object(uint32_t *id)
	{
		// The object's own fields begin behind a 16-byte header, hence the 128 added to every bit
		// offset below.
		Mbox m = mbox(0xa00, kObjVirtioNetDev, 144, 16);
		m.set(128 + 80, 16, kPfVhca);
		m.set(128 + 96, 1, 1); /* enabled */
		m.set(128 + 97, 1, 1); /* resources on the emulation manager */
		m.set(128 + 104, 1, 1); /* its EQs in software */
		m.set(128 + 105, 1, 1); /* doorbells mapped to CQs */
		qor5dv_devx_obj *o = qor5dv_devx_obj_create(ctx_, m.in.data(), m.in.size(), m.out.data(), m.out.size());
		EXPECT_NE(o, nullptr) << std::hex << m.syndrome();
		*id = uint32_t(m.get(64, 32));
		// The caller owns the handle and destroys it after the objects that name the device. On
		// failure it is null and the id has no meaning.
		return o;
	}

	// The shared warning line logged with this status and syndrome.
	static bool warned(uint8_t status, uint32_t syndrome)
	{
		char text[64];
		// The numbers are printed without leading zeros: status 0x09 with syndrome 0x909005 is
		// searched as "status(0x9) syndrome(0x909005)". The search covers everything since the
		// last syslog_clear(), so a test that expects the same pair twice must clear in between.
		snprintf(text, sizeof(text), "status(0x%x) syndrome(0x%x)", status, syndrome);
		return zarnik_test::syslog_contains(text);
	}

	void inject(uint16_t opcode, uint16_t obj_type, bool match_type, uint8_t status, uint32_t syndrome, int err = 0)
	{
		// The fault answers one matching command and is then used up. With match_obj_type off, the
		// object type is ignored. A nonzero err becomes the call's errno, as with ETIMEDOUT below;
		// with err left at 0 the wrappers return -EIO.
		qorsim_host_fault f{};
		f.match_opcode = true;
		f.opcode = opcode;
		f.match_obj_type = match_type;
		f.obj_type = obj_type;
		f.status = status;
		f.syndrome = syndrome;
		f.err = err;
		f.count = 1;
		ASSERT_EQ(qorsim_host_inject_fault(host_, &f), 0);
	}

	zarnik_test::SimCard card_;
	// Without this flag the device still opens, but firmware commands on it are refused.
	qor5dv_context_attr attr_{QOR5DV_CONTEXT_FLAGS_DEVX, 0};
	ibv_context *ctx_ = nullptr;
	ibv_pd *pd_ = nullptr;
	qorsim_host *host_ = nullptr;
};

std::shared_ptr<qor_devx_rqt_attr> rqt_attr(const std::vector<uint32_t> &rqns, uint16_t max_size = 0)
{
	// The list follows the structure in the same block, 4 bytes per RQ, so three RQs add 12 bytes.
	// The memory comes from calloc, which is why the shared pointer is given free as its deleter.
	auto *a = static_cast<qor_devx_rqt_attr *>(calloc(1, sizeof(qor_devx_rqt_attr) + 4 * rqns.size()));
	a->rq_type = 0;
	// Left at 0, the table size is chosen by the creation wrapper from the number of entries.
	a->max_size = max_size;
	a->actual_size = uint32_t(rqns.size());
	for (size_t i = 0; i < rqns.size(); i++)
		a->rq_list[i] = rqns[i];
	return std::shared_ptr<qor_devx_rqt_attr>(a, free);
}

// Builds the receive chain from the bottom up, RQs, then a table over them, then TIRs on top, and
// reads each part back from the card to see that the wrappers put every field in its place.
TEST_F(DevxSim, SteeringObjectsLiveOnTheCard)
{
	uint32_t td = 0, tis = 0, rqn[2] = {}, rqtn = 0, direct = 0, rss = 0;
	qor5dv_devx_obj *td_obj = qor_devx_td_create(ctx_, &td);
	ASSERT_NE(td_obj, nullptr);
	qor5dv_devx_obj *tis_obj = qor_devx_tis_create(ctx_, td, &tis);
	ASSERT_NE(tis_obj, nullptr);
	qor5dv_devx_obj *rq0 = create_rq(&rqn[0]);
	qor5dv_devx_obj *rq1 = create_rq(&rqn[1]);
	ASSERT_TRUE(rq0 && rq1);
	EXPECT_NE(rqn[0], rqn[1]);

	// The first RQ appears twice: a table may list the same RQ more than once. Three entries also
	// force the size to be rounded up.
	auto list = rqt_attr({rqn[0], rqn[1], rqn[0]});
	qor5dv_devx_obj *rqt = qor_devx_rqt_create(ctx_, list.get(), &rqtn);
	ASSERT_NE(rqt, nullptr);
	// The list starts behind the first 272 bytes, at bit 2176, and the extra 16 bytes hold four
	// 4-byte entries. An RQ number is the low 24 bits of its entry, hence the + 8 in the reads.
	Mbox q = mbox(0x919, 0, 16, 272 + 16);
	q.set(72, 24, rqtn);
	q = query(rqt, q);
	EXPECT_EQ(q.get(432, 16), 4u); /* the smallest power of two for 3 */
	EXPECT_EQ(q.get(464, 16), 3u);
	EXPECT_EQ(q.get(2176 + 8, 24), rqn[0]);
	EXPECT_EQ(q.get(2176 + 32 + 8, 24), rqn[1]);

	// With disp_type 0 the TIR delivers straight to inline_rqn and needs no table.
	vnet_tir_devx_attr a{};
	a.disp_type = 0;
	a.inline_rqn = rqn[1];
	a.transport_domain = td;
	qor5dv_devx_obj *direct_tir = qor_devx_cmd_create_tir(ctx_, &a, &direct);
	ASSERT_NE(direct_tir, nullptr);

	// Starting over from zeroes keeps the direct TIR's inline_rqn out of this request.
	a = vnet_tir_devx_attr{};
	a.disp_type = 1;
	a.indirect_table = rqtn;
	a.transport_domain = td;
	a.rx_hash_fn = 2;
	a.rx_hash_symmetric = 1;
	a.self_lb_block = 2;
	for (int i = 0; i < 10; i++)
		a.rx_hash_toeplitz_key[i] = 0x01020304u * uint32_t(i + 1);
	a.rx_hash_field_selector_outer.selected_fields = 0xf;
	qor5dv_devx_obj *rss_tir = qor_devx_cmd_create_tir(ctx_, &a, &rss);
	ASSERT_NE(rss_tir, nullptr);
	// The loopback bits sit directly in front of the transport domain, bits 550 and 551 before the
	// 24 bits at 552, so reading both shows that neither spilled into the other.
	Mbox t = query_tir(rss_tir, rss);
	EXPECT_EQ(t.get(288, 4), 1u);
	EXPECT_EQ(t.get(520, 24), rqtn);
	EXPECT_EQ(t.get(552, 24), td);
	EXPECT_EQ(t.get(550, 2), 2u);
	// The key is ten words, 40 bytes, and must arrive byte for byte as it lies in memory, without
	// any swapping.
	EXPECT_EQ(memcmp(t.out.data() + 72, a.rx_hash_toeplitz_key, 40), 0);

	/* A hash change touches only the hash fields. */
	vnet_tir_devx_attr h{};
	h.rx_hash_fn = 2;
	h.rx_hash_field_selector_outer.l3_prot_type = 1;
	h.rx_hash_field_selector_outer.l4_prot_type = 1;
	h.rx_hash_field_selector_outer.selected_fields = 0x3;
	// Just the first word is set, so the 40-byte comparison below also shows that the other nine
	// words of the old key were replaced with zeroes.
	h.rx_hash_toeplitz_key[0] = 0xdeadbeef;
	h.disp_type = 0;          /* not sent */
	h.transport_domain = 999; /* not sent */
	EXPECT_EQ(qor_devx_tir_modify(rss_tir, rss, &h), 0);
	t = query_tir(rss_tir, rss);
	EXPECT_EQ(t.get(288, 4), 1u);
	EXPECT_EQ(t.get(552, 24), td);
	// The symmetric flag was 1 at creation and is 0 in h. The modify writes it along with the
	// other hash fields, so leaving it out turns it off.
	EXPECT_EQ(t.get(512, 1), 0u);
	// The two protocol bits are neighbours, so both set read as 3. The selected fields behind them
	// went from 0xf to 0x3.
	EXPECT_EQ(t.get(896, 2), 3u);
	EXPECT_EQ(t.get(898, 30), 3u);
	EXPECT_EQ(memcmp(t.out.data() + 72, h.rx_hash_toeplitz_key, 40), 0);

	/* The RQ list rewritten in place. */
	auto two = rqt_attr({rqn[1], rqn[1]}, 4);
	EXPECT_EQ(qor_devx_rqt_modify(rqt, rqtn, two.get()), 0);
	q = mbox(0x919, 0, 16, 272 + 16);
	q.set(72, 24, rqtn);
	q = query(rqt, q);
	EXPECT_EQ(q.get(464, 16), 2u);
	EXPECT_EQ(q.get(2176 + 8, 24), rqn[1]);
	EXPECT_EQ(q.get(2176 + 32 + 8, 24), rqn[1]);

	// Users go before what they use: TIRs, then the table, then its RQs, with the TD last because
	// the TIS and the TIRs belong to it.
	for (qor5dv_devx_obj *o : {rss_tir, direct_tir, rqt, rq1, rq0, tis_obj, td_obj})
		EXPECT_EQ(qor_devx_obj_destroy(o), 0);
	/* Gone from the card. */
	Mbox gone = mbox(0x90b, 0, 16, 272);
	gone.set(72, 24, rqn[0]);
	// The RQ's handle no longer exists, so the question goes to the card as a general command on
	// the context.
	EXPECT_EQ(qor5dv_devx_general_cmd(ctx_, gone.in.data(), gone.in.size(), gone.out.data(), gone.out.size()), -EIO);
	EXPECT_EQ(gone.syndrome(), 0x90b002u);
	// None of the wrapper calls above logged a failure. The refused query just before went out
	// without a wrapper.
	EXPECT_FALSE(zarnik_test::syslog_contains("failed"));
}

TEST_F(DevxSim, RqStateMachine)
{
	uint32_t rqn = 0;
	qor5dv_devx_obj *rq = create_rq(&rqn);
	ASSERT_NE(rq, nullptr);
	// The state is the 4-bit field at 264: 0 is reset, 1 ready and 3 error.
	EXPECT_EQ(query_rq(rq, rqn).get(264, 4), 0u);
	struct Step {
		uint8_t from, to;
		int ret;
		uint32_t syndrome;
	};
	// The steps share one RQ, so their order matters. A refused step leaves the state alone: after
	// 3 to 1 is refused the RQ is still in 3, which makes the next step's claim of 1 wrong and
	// lets the one after that start from 3.
	const Step steps[] = {
		{0, 1, 0, 0},
		{1, 3, 0, 0},
		{3, 1, -EIO, 0x909005}, /* an RQ in error goes through reset */
		{1, 0, -EIO, 0x909002}, /* not the state it is in */
		{3, 0, 0, 0},
		{0, 1, 0, 0},
	};
	for (const Step &s : steps) {
		zarnik_test::syslog_clear();
		// The states are 8-bit numbers and would print as characters without the casts.
		EXPECT_EQ(qor_devx_rq_state_modify(rq, rqn, s.from, s.to), s.ret) << int(s.from) << "->" << int(s.to);
		if (s.ret) {
			// A refused change leaves two lines in the log: the shared one with status and
			// syndrome, and the wrapper's own with the RQ and both states. The -5 in it is -EIO.
			EXPECT_TRUE(warned(0x09, s.syndrome));
			char own[64];
			snprintf(own, sizeof(own), "Failed to modify rq(%u) state (%u->%u), ret(-5)", rqn, s.from, s.to);
			EXPECT_TRUE(zarnik_test::syslog_contains(own));
		}
	}
	EXPECT_EQ(query_rq(rq, rqn).get(264, 4), 1u);
	EXPECT_EQ(qor_devx_obj_destroy(rq), 0);
}

TEST_F(DevxSim, QueueCounters)
{
	uint32_t rqn = 0;
	qor5dv_devx_obj *rq = create_rq(&rqn);
	ASSERT_NE(rq, nullptr);
	uint8_t set_id = 0;
	qor5dv_devx_obj *cnt = qor_devx_q_cnt_alloc(ctx_, &set_id);
	ASSERT_NE(cnt, nullptr);
	EXPECT_NE(set_id, 0);

	/* Attaching needs a ready RQ. */
	EXPECT_EQ(qor_devx_rq_cnt_set(rq, rqn, set_id), -EIO);
	// This is the syndrome the card also gives for a wrong current state: the wrapper sends the
	// change as one made from ready, and this RQ is still in reset.
	EXPECT_TRUE(warned(0x09, 0x909002));
	ASSERT_EQ(qor_devx_rq_state_modify(rq, rqn, 0, 1), 0);
	EXPECT_EQ(qor_devx_rq_cnt_set(rq, rqn, set_id), 0);
	Mbox r = query_rq(rq, rqn);
	EXPECT_EQ(r.get(352, 8), set_id);
	// Attaching the counter set leaves the RQ in the ready state.
	EXPECT_EQ(r.get(264, 4), 1u);
	/* A set that does not exist is refused. */
	EXPECT_EQ(qor_devx_rq_cnt_set(rq, rqn, uint8_t(set_id + 1)), -EIO);
	// One set has been allocated on this card, so the number after it is free and the card has
	// nothing to attach.
	EXPECT_TRUE(warned(0x03, 0x909007));

	// The odd starting value shows that the query really wrote the 0.
	uint64_t oob = 99;
	EXPECT_EQ(qor_devx_q_cnt_query(cnt, set_id, &oob), 0);
	EXPECT_EQ(oob, 0u);
	EXPECT_EQ(qor_devx_q_cnt_clear(cnt, set_id), 0);
	/* The command must name the handle's own set. */
	EXPECT_EQ(qor_devx_q_cnt_query(cnt, uint8_t(set_id + 1), &oob), -EIO);

	// The set is released while the RQ still names it. The card allows this, and the number is
	// handed out again at once.
	qor_devx_q_cnt_dealloc(cnt);
	uint8_t again = 0;
	cnt = qor_devx_q_cnt_alloc(ctx_, &again);
	ASSERT_NE(cnt, nullptr);
	EXPECT_EQ(again, set_id); /* the lowest free set */
	qor_devx_q_cnt_dealloc(cnt);
	EXPECT_EQ(qor_devx_obj_destroy(rq), 0);
}

// Every case is a request with a single thing wrong, so the expected syndrome can come from just
// one of the card's checks. The good TD and RQ above supply the valid parts.
TEST_F(DevxSim, CardChecksReachTheCaller)
{
	uint32_t td = 0, rqn = 0, id = 0;
	qor5dv_devx_obj *td_obj = qor_devx_td_create(ctx_, &td);
	qor5dv_devx_obj *rq = create_rq(&rqn);
	ASSERT_TRUE(td_obj && rq);
	struct Case {
		const char *what;
		// Returns true when the wrapper reported the failure: null from a creation, -EIO from a
		// modification.
		std::function<bool()> fails;
		uint8_t status;
		uint32_t syndrome;
	};
	// The lambdas capture by reference, so they use the numbers the card assigned above, and id is
	// scratch space they share. Adding 1000 to a valid number gives one that does not exist on
	// this card.
	const Case cases[] = {
		{"TIS on an unknown TD", [&] { return !qor_devx_tis_create(ctx_, td + 1000, &id); }, 0x03, 0x912002},
		{"TIR on an unknown TD",
		 [&] {
			 vnet_tir_devx_attr a{};
			 a.inline_rqn = rqn;
			 a.transport_domain = td + 1000;
			 return !qor_devx_cmd_create_tir(ctx_, &a, &id);
		 },
		 0x03, 0x900009},
		{"direct TIR to an unknown RQ",
		 [&] {
			 vnet_tir_devx_attr a{};
			 a.inline_rqn = rqn + 1000;
			 a.transport_domain = td;
			 return !qor_devx_cmd_create_tir(ctx_, &a, &id);
		 },
		 0x03, 0x900003},
		{"TIR hash function",
		 [&] {
			 vnet_tir_devx_attr a{};
			 a.inline_rqn = rqn;
			 a.transport_domain = td;
			 a.rx_hash_fn = 7;
			 return !qor_devx_cmd_create_tir(ctx_, &a, &id);
		 },
		 0x03, 0x900008},
		{"RQT with an unknown RQ",
		 [&] {
			 // The first entry is valid; one unknown RQ is enough to have the whole table refused.
			 auto l = rqt_attr({rqn, rqn + 1000});
			 return !qor_devx_rqt_create(ctx_, l.get(), &id);
		 },
		 0x03, 0x916003},
		{"RQ on a foreign PD",
		 [&] {
			 // Starts from the accepted attributes and changes the PD alone, as the RQ cases after
			 // it do with their own field.
			 qor_devx_create_rq_attr a = rq_attr();
			 a.wq_attr.pd = pd_->handle + 1000;
			 return !create_rq(&id, &a);
		 },
		 0x03, 0x90800a},
		{"RQ created ready",
		 [&] {
			 qor_devx_create_rq_attr a = rq_attr();
			 a.state = 1;
			 return !create_rq(&id, &a);
		 },
		 0x03, 0x908004},
		{"RQ without a CQ",
		 [&] {
			 qor_devx_create_rq_attr a = rq_attr();
			 a.cqn = 0;
			 return !create_rq(&id, &a);
		 },
		 0x03, 0x908006},
		{"RQ with a user-memory id but no valid bit",
		 [&] {
			 qor_devx_create_rq_attr a = rq_attr();
			 a.wq_attr.wq_umem_id = 5;
			 return !create_rq(&id, &a);
		 },
		 0x03, 0x908010},
		{"RQ with striding fields on a cyclic WQ",
		 [&] {
			 qor_devx_create_rq_attr a = rq_attr();
			 a.wq_attr.single_wqe_log_num_of_strides = 3;
			 return !create_rq(&id, &a);
		 },
		 0x03, 0x908012},
		{"RQ state with a foreign handle",
		 [&] { return qor_devx_rq_state_modify(td_obj, rqn, 0, 1) == -EIO; }, 0x03, 0xa00004},
	};
	for (const Case &c : cases) {
		// Clearing before every case makes sure the warning found afterwards belongs to it and not
		// to an earlier one.
		zarnik_test::syslog_clear();
		EXPECT_TRUE(c.fails()) << c.what;
		EXPECT_TRUE(warned(c.status, c.syndrome)) << c.what;
	}
	EXPECT_EQ(qor_devx_obj_destroy(rq), 0);
	EXPECT_EQ(qor_devx_obj_destroy(td_obj), 0);
}

// The opposite of the test before: the requests would be fine, but the card is told to fail them.
// This shows that errno and the firmware's syndrome both survive the way through the wrappers.
TEST_F(DevxSim, InjectedFaultsReachTheCaller)
{
	uint32_t id = 0, td = 0, rqn = 0;
	qor5dv_devx_obj *td_obj = qor_devx_td_create(ctx_, &td);
	qor5dv_devx_obj *rq = create_rq(&rqn);
	ASSERT_TRUE(td_obj && rq);
	struct Case {
		const char *what;
		uint16_t opcode;
		std::function<bool()> fails;
	};
	const Case cases[] = {
		{"TD", 0x816, [&] { return !qor_devx_td_create(ctx_, &id) && errno == ETIMEDOUT; }},
		{"TIS", 0x912, [&] { return !qor_devx_tis_create(ctx_, td, &id); }},
		{"RQ", 0x908, [&] { return !create_rq(&id); }},
		{"RQ state", 0x909, [&] { return qor_devx_rq_state_modify(rq, rqn, 0, 1) == -ETIMEDOUT; }},
		{"counter", 0x771, [&] {
			 uint8_t s;
			 return !qor_devx_q_cnt_alloc(ctx_, &s);
		 }},
		{"capabilities", 0x100, [&] { return qor_devx_get_max_sf(ctx_) == 0; }},
		{"vhca id", 0x100, [&] { return vnet_devx_get_dev_vhca_id(ctx_) == 0xffff; }},
		{"access", 0xb16, [&] {
			 // Empty attributes are enough, because the injected fault answers the command before
			 // their content matters.
			 zarnik_allow_other_vhca_access_attr a{};
			 return qor_devx_allow_other_vhca_access(ctx_, &a) == -ETIMEDOUT;
		 }},
	};
	for (const Case &c : cases) {
		zarnik_test::syslog_clear();
		// The syndrome is built from the opcode so that it can be traced to its command: 0x816
		// gives 0xf00d00 + 0x816 = 0xf01516. The two cases on 0x100 share one, which the clearing
		// of the log keeps apart.
		inject(c.opcode, 0, false, 0x04, 0xf00d00 + c.opcode, ETIMEDOUT);
		EXPECT_TRUE(c.fails()) << c.what;
		EXPECT_TRUE(warned(0x04, 0xf00d00 + c.opcode)) << c.what;
		EXPECT_TRUE(zarnik_test::syslog_contains("errno(Connection timed out)")) << c.what;
	}
	/* The RQ is still in reset: the faulted modify did not happen. */
	EXPECT_EQ(query_rq(rq, rqn).get(264, 4), 0u);
	EXPECT_EQ(qor_devx_obj_destroy(rq), 0);
	EXPECT_EQ(qor_devx_obj_destroy(td_obj), 0);
}

class DevxSimCaps : public DevxSim {
protected:
	// relaxed_ordering_write is not named here, and the test expects the card to report it as off.
	DevxSimCaps()
		: DevxSim(zarnik_test::qorsim_config(R"({"capabilities": {"general": {
			"max_num_sf": 0, "log_max_sf": 8,
			"relaxed_ordering_write_pci_enabled": 1, "relaxed_ordering_read": 1}}})"))
	{
	}
};

TEST_F(DevxSimCaps, CapabilitiesAndDevicesByName)
{
	// max_num_sf is 0, so the count comes from the log field: 1 << 8 = 256.
	EXPECT_EQ(qor_devx_get_max_sf(ctx_), 256u);
	qor_devx_relaxed_ordering_caps caps{};
	// Set beforehand so that the expected false below must have been written by the query.
	caps.relaxed_ordering_write = true;
	EXPECT_EQ(qor_devx_query_relaxed_ordering_caps(ctx_, &caps), 0);
	EXPECT_TRUE(caps.relaxed_ordering_write_pci_enabled);
	EXPECT_FALSE(caps.relaxed_ordering_write);
	EXPECT_TRUE(caps.relaxed_ordering_read);
	EXPECT_EQ(vnet_devx_get_dev_vhca_id(ctx_), 0);

	ibv_context *other = qor_dv_open_device("qor5_1", &attr_);
	ASSERT_NE(other, nullptr);
	// The second function answers with its own vhca id, so the wrapper asks the device behind the
	// context it was given.
	EXPECT_EQ(vnet_devx_get_dev_vhca_id(other), 1);
	EXPECT_EQ(ibv_close_device(other), 0);
	EXPECT_EQ(qor_dv_open_device("qor5_9", &attr_), nullptr);
	EXPECT_TRUE(zarnik_test::syslog_contains("device name qor5_9 not found"));
	/* Without firmware access the commands are refused before the card. */
	qor5dv_context_attr plain{0, 0};
	ibv_context *noaccess = qor_dv_open_device("qor5_1", &plain);
	// Opening succeeds without the DEVX flag; the missing access shows when the first command is
	// sent.
	ASSERT_NE(noaccess, nullptr);
	zarnik_test::syslog_clear();
	EXPECT_EQ(qor_devx_get_max_sf(noaccess), 0u);
	// On Linux 95 is EOPNOTSUPP. The message names the device, and the caller sees just the 0
	// checked above.
	EXPECT_TRUE(zarnik_test::syslog_contains("Failed to query qor5_1 hca cap, err(-95)"));
	EXPECT_EQ(ibv_close_device(noaccess), 0);
}

// An EQ of one function is used from another through an alias. The owner must first allow it with
// a key, and the alias must then name the right owner, object and key; the test gets each of these
// wrong before it gets them right.
TEST_F(DevxSim, EmulatedDeviceEqSharedWithAnotherFunction)
{
	uint32_t dev_id = 0, eqn = 0;
	qor5dv_devx_obj *dev = device_object(&dev_id);
	ASSERT_NE(dev, nullptr);
	qor5dv_devx_obj *eq = qor_devx_create_emulated_dev_eq(ctx_, dev_id, kDevTypeVirtioNet, 3, &eqn);
	ASSERT_NE(eq, nullptr);
	/* One EQ per vector. */
	uint32_t dup = 0;
	// The vector is the same 3 as above, so the card answers that it is taken.
	EXPECT_EQ(qor_devx_create_emulated_dev_eq(ctx_, dev_id, kDevTypeVirtioNet, 3, &dup), nullptr);
	EXPECT_TRUE(warned(0x06, 0xa49005));
	/* Not a device emulation object. */
	EXPECT_EQ(qor_devx_create_emulated_dev_eq(ctx_, dev_id + 1000, kDevTypeVirtioNet, 4, &dup), nullptr);
	EXPECT_TRUE(warned(0x03, 0xa49002));

	ibv_context *sf = qor_dv_open_device("qor5_1", &attr_);
	ASSERT_NE(sf, nullptr);
	zarnik_alias_attr alias{};
	// An object id has meaning within its own function, so the alias names the owner's vhca id
	// together with it.
	alias.type = QOR_DEVX_OBJ_EMULATED_DEV_EQ;
	alias.orig_vhca_id = vnet_devx_get_dev_vhca_id(ctx_);
	alias.orig_obj_id = eqn;
	for (int i = 0; i < 8; i++)
		alias.access_key_be[i] = 0x11111111u * uint32_t(i + 1);
	uint32_t alias_id = 0;
	/* Not allowed yet. */
	EXPECT_EQ(qor_devx_create_alias_obj(sf, &alias, &alias_id), nullptr);
	// The very same request succeeds later, once the owner has allowed access; nothing but that
	// permission is missing here.
	EXPECT_TRUE(warned(0x03, 0xa00103));
	EXPECT_TRUE(zarnik_test::syslog_contains("Failed to create an alias for object, err(5)"));

	zarnik_allow_other_vhca_access_attr allow{};
	allow.type = QOR_DEVX_OBJ_EMULATED_DEV_EQ;
	allow.obj_id = eqn;
	// The owner registers the key that the alias request already carries.
	memcpy(allow.access_key_be, alias.access_key_be, sizeof(allow.access_key_be));
	EXPECT_EQ(qor_devx_allow_other_vhca_access(ctx_, &allow), 0);
	/* Only the owner may allow access. */
	EXPECT_EQ(qor_devx_allow_other_vhca_access(sf, &allow), -EIO);

	zarnik_alias_attr wrong = alias;
	// A single flipped bit in the last of the eight words must be noticed, so the comparison has
	// to reach the end of the key.
	wrong.access_key_be[7] ^= 1;
	EXPECT_EQ(qor_devx_create_alias_obj(sf, &wrong, &alias_id), nullptr);
	EXPECT_TRUE(warned(0x03, 0xa00104));
	// Copying again restores the right key, so the wrong owner id is the one thing left to refuse.
	wrong = alias;
	wrong.orig_vhca_id = 1;
	EXPECT_EQ(qor_devx_create_alias_obj(sf, &wrong, &alias_id), nullptr);
	EXPECT_TRUE(warned(0x03, 0xa00102));

	qor5dv_devx_obj *a = qor_devx_create_alias_obj(sf, &alias, &alias_id);
	ASSERT_NE(a, nullptr);
	// The alias is an object of its own with its own id, and that id is what the other function
	// uses.
	EXPECT_NE(alias_id, eqn);
	EXPECT_EQ(zarnik_devx_obj_id_get(a), alias_id);

	// The alias goes before the context it was created on, and before the EQ it refers to.
	EXPECT_EQ(qor_devx_obj_destroy(a), 0);
	EXPECT_EQ(ibv_close_device(sf), 0);
	qor_devx_destroy_emulated_dev_eq(eq);
	/* The vector is free again. */
	eq = qor_devx_create_emulated_dev_eq(ctx_, dev_id, kDevTypeVirtioNet, 3, &eqn);
	// Creation on vector 3 works again, which shows that the destroy, which returns no result
	// here, did reach the card.
	EXPECT_NE(eq, nullptr);
	qor_devx_destroy_emulated_dev_eq(eq);
	EXPECT_EQ(qor5dv_devx_obj_destroy(dev), 0);
}

// Mapping takes two commands, a creation and a query for the doorbell handle. The test covers a
// failure of either one and the limits the card puts on the arguments.
TEST_F(DevxSim, DoorbellToCqMaps)
{
	uint32_t dev_id = 0;
	qor5dv_devx_obj *dev = device_object(&dev_id);
	ASSERT_NE(dev, nullptr);
	uint32_t map_id = 0, other_id = 0;
	qor5dv_devx_obj *map = qor_devx_emu_db_to_cq_map(ctx_, dev_id, kDevTypeVirtioNet, 2, 0x77, &map_id, 1);
	ASSERT_NE(map, nullptr);
	/* The mapping id is the doorbell handle, not the object id. */
	EXPECT_NE(map_id, 0u);
	// The accessor returns a signed 64-bit value, so the unsigned id is widened before the two are
	// compared.
	EXPECT_NE(int64_t(map_id), zarnik_devx_obj_id_get(map));
	qor5dv_devx_obj *other = qor_devx_emu_db_to_cq_map(ctx_, dev_id, kDevTypeVirtioNet, 3, 0x78, &other_id, 1);
	ASSERT_NE(other, nullptr);
	EXPECT_NE(other_id, map_id);
	/* A queue has one mapping. */
	uint32_t dup = 0;
	EXPECT_EQ(qor_devx_emu_db_to_cq_map(ctx_, dev_id, kDevTypeVirtioNet, 2, 0x79, &dup, 1), nullptr);
	// Queue 2 is refused although another CQ is asked for: the queue alone decides whether a
	// mapping is a duplicate.
	EXPECT_TRUE(warned(0x06, 0xa32007));
	EXPECT_TRUE(zarnik_test::syslog_contains("Failed to create xka_db_cq_mapping PRM object, err(5)"));
	EXPECT_EQ(qor_devx_emu_db_to_cq_unmap(map), 0);

	/* A mapping whose query fails is destroyed: the queue can be mapped again. */
	zarnik_test::syslog_clear();
	// Matching on the object type aims the fault at the mapping's own query. The creation before
	// it has another opcode and goes through, which leaves an object for the wrapper to clean up.
	inject(0xa02, QOR_DEVX_OBJ_EMU_DB_TO_CQ_MAP, true, 0x05, 0xbad1);
	EXPECT_EQ(qor_devx_emu_db_to_cq_map(ctx_, dev_id, kDevTypeVirtioNet, 2, 0x77, &map_id, 1), nullptr);
	EXPECT_TRUE(warned(0x05, 0xbad1));
	EXPECT_TRUE(zarnik_test::syslog_contains("Failed to query xka_db_cq_mapping PRM object, err(5)"));
	map = qor_devx_emu_db_to_cq_map(ctx_, dev_id, kDevTypeVirtioNet, 2, 0x77, &map_id, 1);
	// Had the failed attempt left its object behind, this would be refused as a duplicate, as it
	// was above.
	ASSERT_NE(map, nullptr);

	/* Card checks. */
	EXPECT_EQ(qor_devx_emu_db_to_cq_map(ctx_, dev_id, kDevTypeVirtioNet, 256, 0x77, &dup, 1), nullptr);
	// From here one argument at a time is wrong: the queue number, then the CQ number 0, the last
	// argument, and the device type. The later three use queue 4, which has no mapping, so the
	// duplicate check cannot answer first.
	EXPECT_TRUE(warned(0x03, 0xa32005));
	EXPECT_EQ(qor_devx_emu_db_to_cq_map(ctx_, dev_id, kDevTypeVirtioNet, 4, 0, &dup, 1), nullptr);
	EXPECT_TRUE(warned(0x03, 0xa32006));
	EXPECT_EQ(qor_devx_emu_db_to_cq_map(ctx_, dev_id, kDevTypeVirtioNet, 4, 0x77, &dup, 2), nullptr);
	EXPECT_TRUE(warned(0x03, 0xa32002));
	EXPECT_EQ(qor_devx_emu_db_to_cq_map(ctx_, dev_id, 0x1c, 4, 0x77, &dup, 1), nullptr);
	EXPECT_TRUE(warned(0x03, 0xa32004));

	// Both mappings name the device object, so they are removed before it.
	EXPECT_EQ(qor_devx_emu_db_to_cq_unmap(map), 0);
	EXPECT_EQ(qor_devx_emu_db_to_cq_unmap(other), 0);
	EXPECT_EQ(qor5dv_devx_obj_destroy(dev), 0);
}

TEST_F(DevxSim, AcceleratorThreadStates)
{
	Mbox c = mbox(0xa00, QOR_DEVX_OBJ_XKA_THREAD, 144, 16);
	// The thread starts out running because its initial state is part of the creation; no modify
	// is needed.
	c.set(468, 4, THREAD_STATE_RUNNING);
	qor5dv_devx_obj *thread = qor5dv_devx_obj_create(ctx_, c.in.data(), c.in.size(), c.out.data(), c.out.size());
	ASSERT_NE(thread, nullptr);
	const uint32_t tid = uint32_t(c.get(64, 32));
	// No valid state has this value, so a query that wrote nothing would be noticed.
	uint8_t state = 0xff;
	EXPECT_EQ(qor_devx_xka_thread_state_query(thread, tid, &state), 0);
	EXPECT_EQ(state, THREAD_STATE_RUNNING);
	/* 18: the low four bits are 2, finished. */
	EXPECT_EQ(qor_devx_xka_thread_state_modify(thread, tid, 18), 0);
	EXPECT_EQ(qor_devx_xka_thread_state_query(thread, tid, &state), 0);
	// The finished state is read back from the card, which shows that the wrapper sent 2 and not
	// 18.
	EXPECT_EQ(state, THREAD_STATE_FINISHED);
	/* A finished thread stays finished. */
	EXPECT_EQ(qor_devx_xka_thread_state_modify(thread, tid, THREAD_STATE_RUNNING), -EIO);
	EXPECT_TRUE(warned(0x09, 0xa2b003));
	// The text says "to finish" although running was asked for: the wrapper logs the same line for
	// any target state.
	EXPECT_TRUE(zarnik_test::syslog_contains("Failed to move handler to finish, ret(-5)"));
	/* The id must be the handle's own object. */
	EXPECT_EQ(qor_devx_xka_thread_state_query(thread, tid + 1, &state), -EIO);
	EXPECT_TRUE(zarnik_test::syslog_contains("Failed to query thread state, ret(-5)"));

	/* The HA path: a handle built from the id and kernel handle alone. */
	EXPECT_EQ(zarnik_devx_obj_destroy(ctx_, uint32_t(zarnik_devx_obj_id_get(thread)),
					  uint32_t(zarnik_devx_handle_get(thread))),
		  0);
	free(thread); /* its object is gone: only the handle memory is left */
	zarnik_test::syslog_clear();
	// No object has this kernel handle, so the call ends with -EINVAL, logged as -22, and not with
	// the -EIO of a command the card refused.
	EXPECT_EQ(zarnik_devx_obj_destroy(ctx_, tid, 12345), -EINVAL);
	EXPECT_TRUE(zarnik_test::syslog_contains("devx obj destroy failed, ret(-22) errno(Invalid argument)"));
	EXPECT_TRUE(zarnik_test::syslog_contains("Failed to destroy devx obj_id"));
}

TEST_F(DevxSim, VirtioQueueCountersReset)
{
	Mbox c = mbox(0xa00, QOR_DEVX_OBJ_VIRTIO_Q_COUNTERS, 144, 16);
	// The counter wrappers take the handle and the object id as a pair, so both are filled in from
	// the creation.
	qor5_plix_devx_obj counters{};
	counters.obj = qor5dv_devx_obj_create(ctx_, c.in.data(), c.in.size(), c.out.data(), c.out.size());
	ASSERT_NE(counters.obj, nullptr);
	counters.obj_id = uint32_t(c.get(64, 32));
	uint64_t mask = 0;
	EXPECT_EQ(qor_devx_q_counter_modifiable_query(&counters, &mask), 0);
	// 0x3f is bits 0 to 5, six counters that can be reset.
	EXPECT_EQ(mask, 0x3fu);
	// Passing the queried mask back selects every counter the object offers. Bit 6, which is 0x40,
	// is the first one outside it and is refused below.
	EXPECT_EQ(qor_devx_q_counter_reset(&counters, mask), 0);
	/* A select bit the object does not have. */
	EXPECT_EQ(qor_devx_q_counter_reset(&counters, 0x40), -EIO);
	EXPECT_TRUE(warned(0x03, 0x1c0001));
	EXPECT_TRUE(zarnik_test::syslog_contains("devx obj modify failed, opcode(0xa01) obj_type(0x1c)"));
	// The same query succeeded above, so its -EIO now comes from the fault alone.
	inject(0xa02, QOR_DEVX_OBJ_VIRTIO_Q_COUNTERS, true, 0x05, 0x1c1c);
	EXPECT_EQ(qor_devx_q_counter_modifiable_query(&counters, &mask), -EIO);
	EXPECT_TRUE(warned(0x05, 0x1c1c));
	EXPECT_EQ(qor5dv_devx_obj_destroy(counters.obj), 0);
}

} // namespace
