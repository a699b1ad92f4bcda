// What the wrappers read back from the card's answers. Where the value that
// matters is one the simulated card does not produce (an id with its high
// bits set, a counter that moved), the test sets it in the answer on its way
// back (zarnik_test::fw_edit_answers).
#include <gtest/gtest.h>

#include <cerrno>
#include <cstdlib>

#include <fwif/devx_obj.h>
#include <qor5/qor5dv.h>

#include "devx_card.h"
#include "vnet_devx_cmds/vnet_devx_cross.h"

namespace {

using devx_test::ctx;
using devx_test::obj;
using zarnik_test::FwCall;
using zarnik_test::FwRecord;
using zarnik_test::fw_records;

// Adds to the base fixture one PD, shared by the RQs a test creates, and lets a derived fixture
// hand in its own card configuration through the constructor.
class DevxResult : public devx_test::DevxCardTest {
protected:
	explicit DevxResult(std::string config = zarnik_test::qorsim_config()) : DevxCardTest(std::move(config)) {}

	// A runnable RQ on a PD of the test.
	qor5dv_devx_obj *create_rq(uint32_t *rqn)
	{
		// The PD is allocated on the first call and reused by later ones, so a test that needs no
		// RQ allocates none.
		if (!pd_)
			pd_ = ibv_alloc_pd(ctx());
		qor_devx_create_rq_attr a{};
		a.cqn = 0x42;
		a.wq_attr.wq_type = 1;
		// If the allocation failed, handle 0 is sent instead of reading through a null pointer;
		// the result of the creation then tells the test.
		a.wq_attr.pd = pd_ ? pd_->handle : 0;
		a.wq_attr.dbr_addr = 0x10000;
		a.wq_attr.log_wq_stride = 6;
		a.wq_attr.log_wq_sz = 8;
		a.wq_attr.log_wq_pg_sz = 12;
		return qor_devx_create_rq(ctx(), &a, rqn);
	}
	void TearDown() override
	{
		// The test's own PD goes before the base tear-down, so it is given back while the base
		// fixture is still set up.
		if (pd_)
			ibv_dealloc_pd(pd_);
		DevxCardTest::TearDown();
	}
	ibv_pd *pd_ = nullptr;
};

// Every creation answers its id with the high byte set.
void high_byte_on_ids(const FwRecord &sent, void *out, size_t outlen, int *)
{
	// The id is the big-endian word at bit 64, which is bytes 8 to 11, so byte 8 is its top byte
	// and 12 bytes is the shortest answer that holds it. An id of 0x000012 becomes 0xab000012.
	if (sent.call == FwCall::ObjCreate && outlen >= 12)
		static_cast<uint8_t *>(out)[8] = 0xab;
}

TEST_F(DevxResult, CreationNumbersAreTheLow24BitsOfTheOutputWord)
{
	// The TD, the RQ and the device object are made before the edit is installed, so the numbers
	// passed to later commands are the ones the card gave out.
	uint32_t td = 0, rqn = 0;
	qor5dv_devx_obj *td_obj = qor_devx_td_create(ctx(), &td);
	ASSERT_NE(td_obj, nullptr);
	qor5dv_devx_obj *rq = create_rq(&rqn);
	ASSERT_NE(rq, nullptr);
	const uint32_t dev = devx_test::device_object();
	ASSERT_NE(dev, 0u);

	zarnik_test::fw_clear();
	zarnik_test::fw_edit_answers(high_byte_on_ids);
	// The word the wrapper saw for the last creation: the card's id (as the
	// recorder kept it) under the high byte the test set.
	auto card_id = [] {
		// This reads the newest record, so it has to be called right after the creation under
		// test. A destroy or any other command in between would be taken for the creation, and the
		// check on the call kind would fail.
		const FwRecord &r = fw_records().back();
		EXPECT_EQ(r.call, FwCall::ObjCreate);
		return (uint32_t(r.out_field(64, 32)) & 0xffffff) | 0xab000000u;
	};

	uint32_t id = 0;
	vnet_tir_devx_attr tir{};
	tir.inline_rqn = rqn;
	tir.transport_domain = td;
	qor5dv_devx_obj *o = qor_devx_cmd_create_tir(ctx(), &tir, &id);
	ASSERT_NE(o, nullptr);
	EXPECT_EQ(id, card_id() & 0xffffff);
	EXPECT_EQ(qor_devx_obj_destroy(o), 0);

	// The structure ends in a list of RQ numbers with no room of its own, so 4 bytes are added for
	// the single entry.
	auto *rqt = static_cast<qor_devx_rqt_attr *>(calloc(1, sizeof(qor_devx_rqt_attr) + 4));
	rqt->actual_size = 1;
	rqt->rq_list[0] = rqn;
	o = qor_devx_rqt_create(ctx(), rqt, &id);
	free(rqt);
	ASSERT_NE(o, nullptr);
	EXPECT_EQ(id, card_id() & 0xffffff);
	qor_devx_obj_destroy(o);
	o = qor_devx_td_create(ctx(), &id);
	ASSERT_NE(o, nullptr);
	EXPECT_EQ(id, card_id() & 0xffffff);
	qor_devx_obj_destroy(o);
	o = qor_devx_tis_create(ctx(), td, &id);
	ASSERT_NE(o, nullptr);
	EXPECT_EQ(id, card_id() & 0xffffff);
	qor_devx_obj_destroy(o);
	uint32_t rqn2 = 0;
	o = create_rq(&rqn2);
	ASSERT_NE(o, nullptr);
	EXPECT_EQ(rqn2, card_id() & 0xffffff);
	qor_devx_obj_destroy(o);

	uint8_t set_id = 0;
	o = qor_devx_q_cnt_alloc(ctx(), &set_id);
	ASSERT_NE(o, nullptr);
	// The set id is an 8-bit number, so just the low byte of the word remains: 0xab000005 would
	// give 5.
	EXPECT_EQ(set_id, card_id() & 0xff);
	qor_devx_q_cnt_dealloc(o);

	/* EQs and aliases take the whole word. */
	o = qor_devx_create_emulated_dev_eq(ctx(), dev, 1, 3, &id);
	ASSERT_NE(o, nullptr);
	// The expected word is kept in a variable because the commands that follow push their own
	// records behind this creation.
	const uint32_t eqn = card_id();
	EXPECT_EQ(id, eqn);
	ibv_context *sf = devx_test::card()->open("qor5_1");
	ASSERT_NE(sf, nullptr);
	zarnik_allow_other_vhca_access_attr allow{};
	allow.type = QOR_DEVX_OBJ_EMULATED_DEV_EQ;
	// The card does not know about the 0xab that the test wrote into its answer, so the high byte
	// is taken off before the id goes back: 0xab000007 is object 7.
	allow.obj_id = eqn & 0xffffff;
	// The words run from 0x01010101 to 0x08080808. They differ from one another, but the four
	// bytes within a word are equal, so byte order plays no part here.
	for (int i = 0; i < 8; i++)
		allow.access_key_be[i] = 0x01010101u * uint32_t(i + 1);
	ASSERT_EQ(qor_devx_allow_other_vhca_access(ctx(), &allow), 0);
	zarnik_alias_attr alias{};
	alias.type = QOR_DEVX_OBJ_EMULATED_DEV_EQ;
	alias.orig_vhca_id = vnet_devx_get_dev_vhca_id(ctx());
	alias.orig_obj_id = eqn & 0xffffff;
	// The alias must present the same key the owner registered with the allow call.
	memcpy(alias.access_key_be, allow.access_key_be, sizeof(alias.access_key_be));
	qor5dv_devx_obj *a = qor_devx_create_alias_obj(sf, &alias, &id);
	ASSERT_NE(a, nullptr);
	EXPECT_EQ(id, card_id());
	// With the edit removed, the objects are destroyed from user to used: the alias before its EQ,
	// the RQ and TD last.
	zarnik_test::fw_edit_answers(nullptr);
	qor_devx_obj_destroy(a);
	qor_devx_destroy_emulated_dev_eq(o);
	qor_devx_obj_destroy(rq);
	qor_devx_obj_destroy(td_obj);
}

class DevxResultCaps : public DevxResult {
protected:
	// The argument must be a complete JSON object, since it is pasted in as the value of "general"
	// and the two outer braces are closed behind it.
	DevxResultCaps(const char *general)
		: DevxResult(zarnik_test::qorsim_config(std::string(R"({"capabilities": {"general": )") + general + "}}"))
	{
	}
};

// One capability set, as JSON text, and the SF count the wrapper must derive from it.
struct MaxSfCase {
	const char *general;
	uint32_t want;
};

class DevxMaxSf : public DevxResultCaps, public testing::WithParamInterface<MaxSfCase> {
protected:
	// googletest sets the parameter before it constructs the fixture, so it can already shape the
	// card's configuration here.
	DevxMaxSf() : DevxResultCaps(GetParam().general) {}
};

TEST_P(DevxMaxSf, MaxSfFromTheCapabilities)
{
	// A nonzero max_num_sf is returned as it is, even where the log field says less: 65535 wins
	// over 1 << 3. With 0 the result is 1 << log_max_sf, so 8 gives 256 and 0 gives 1.
	EXPECT_EQ(qor_devx_get_max_sf(ctx()), GetParam().want) << GetParam().general;
}

INSTANTIATE_TEST_SUITE_P(Caps, DevxMaxSf,
			 testing::Values(MaxSfCase{R"({"max_num_sf": 0, "log_max_sf": 8})", 256},
					 MaxSfCase{R"({"max_num_sf": 100, "log_max_sf": 8})", 100},
					 MaxSfCase{R"({"max_num_sf": 0, "log_max_sf": 0})", 1},
					 MaxSfCase{R"({"max_num_sf": 65535, "log_max_sf": 3})", 0xffff}));

class DevxRelaxedOrdering : public DevxResult {
protected:
	// The write and read bits are given different values, so a mix-up of the two would show. The
	// vhca_id 48879 is 0xbeef, which fills both bytes of the 16-bit id.
	DevxRelaxedOrdering()
		: DevxResult(zarnik_test::qorsim_config(R"({"devices": [
			{"name": "qor5_0", "port": 0, "vhca_id": 48879, "vport_mtu": 1522, "pci": "0000:03:00.0"}],
			"capabilities": {"general": {"relaxed_ordering_write_pci_enabled": 1,
				"relaxed_ordering_write": 0, "relaxed_ordering_read": 1}}})"))
	{
	}
};

TEST_F(DevxRelaxedOrdering, RelaxedOrderingBitsAndVhcaId)
{
	qor_devx_relaxed_ordering_caps caps{};
	caps.relaxed_ordering_write = true; /* overwritten with the device's 0 */
	caps.relaxed_ordering_read_umr = true; /* left to the caller */
	EXPECT_EQ(qor_devx_query_relaxed_ordering_caps(ctx(), &caps), 0);
	EXPECT_TRUE(caps.relaxed_ordering_write_pci_enabled);
	EXPECT_FALSE(caps.relaxed_ordering_write);
	EXPECT_TRUE(caps.relaxed_ordering_read);
	EXPECT_TRUE(caps.relaxed_ordering_read_umr);
	EXPECT_EQ(vnet_devx_get_dev_vhca_id(ctx()), 0xbeef);
}

// A transport that says done while the status says failed.
void done_despite_the_status(const FwRecord &, void *, size_t, int *ret)
{
	*ret = 0;
}

TEST_F(DevxResult, FailedQueriesLeaveTheirDefaults)
{
	// The three fields the query would fill start as true, so a wrapper that cleared or copied
	// them in spite of the failure would be caught below.
	qor_devx_relaxed_ordering_caps caps{true, true, true, false, false};
	ASSERT_TRUE(sim().inject_fault(0x100, 0x03, 0x1));
	EXPECT_EQ(qor_devx_query_relaxed_ordering_caps(ctx(), &caps), -EIO);
	EXPECT_TRUE(caps.relaxed_ordering_write_pci_enabled && caps.relaxed_ordering_write && caps.relaxed_ordering_read);
	ASSERT_TRUE(sim().inject_fault(0x100, 0x03, 0x1));
	// The three wrappers report a failed capability query differently: -EIO with the structure
	// untouched, 0 for the SF count, and 0xffff for the vhca id. The fault is injected again
	// before every query.
	EXPECT_EQ(qor_devx_get_max_sf(ctx()), 0u);
	ASSERT_TRUE(sim().inject_fault(0x100, 0x03, 0x1));
	EXPECT_EQ(vnet_devx_get_dev_vhca_id(ctx()), 0xffff);
	/* A transport that says done while the status says failed is a failure too. */
	ASSERT_TRUE(sim().inject_fault(0x100, 0x05, 0x2));
	zarnik_test::fw_edit_answers(done_despite_the_status);
	EXPECT_EQ(vnet_devx_get_dev_vhca_id(ctx()), 0xffff);
	zarnik_test::fw_edit_answers(nullptr);
	// The recorded status proves that the fault really hit this query, so the 0xffff above came
	// from the status and not from a query that went unanswered.
	ASSERT_EQ(fw_records().back().status(), 0x05);
}

// The readings the test wants, in the answers of counter and thread queries.
void readings(const FwRecord &sent, void *out, size_t outlen, int *)
{
	// Creations and modifications pass through unchanged; the opcode and object type then pick
	// which field of a query's answer is set.
	if (sent.call != FwCall::ObjQuery)
		return;
	if (sent.opcode() == 0x773)
		qorsim::bits_set(out, outlen, 384, 32, 0xfedcba98); /* out_of_buffer */
	if (sent.opcode() == 0xa02 && sent.op_mod() == 0x2b)
		qorsim::bits_set(out, outlen, 468, 4, 1); /* administrative state: running */
	if (sent.opcode() == 0xa02 && sent.op_mod() == 0x1c)
		qorsim::bits_set(out, outlen, 128, 64, 0x8000000000000003ull);
}

TEST_F(DevxResult, CounterAndThreadReadings)
{
	uint8_t set_id = 0;
	qor5dv_devx_obj *cnt = qor_devx_q_cnt_alloc(ctx(), &set_id);
	ASSERT_NE(cnt, nullptr);

	/* A thread the runtime made running and then finished. */
	std::vector<uint8_t> in(144), out(16);
	// A creation written by hand: the opcode sits at bit 0, the object type at bit 48, and the
	// thread's initial state in the 4 bits at 468.
	qorsim::bits_set(in.data(), in.size(), 0, 16, 0xa00);
	qorsim::bits_set(in.data(), in.size(), 48, 16, 0x2b);
	qorsim::bits_set(in.data(), in.size(), 468, 4, 1);
	qor5dv_devx_obj *thread = qor5dv_devx_obj_create(ctx(), in.data(), in.size(), out.data(), out.size());
	ASSERT_NE(thread, nullptr);
	const uint32_t thread_id = uint32_t(qorsim::bits_get(out.data(), out.size(), 64, 32));
	// The thread is moved to state 2 on the card itself, so the operational state read later is
	// real and just the administrative one comes from the edit.
	ASSERT_EQ(qor_devx_xka_thread_state_modify(thread, thread_id, 2), 0);

	/* The device's queue counters. */
	in.assign(144, 0);
	// The buffer was zeroed first, or the thread's state bits would still be in the request for
	// the counters object.
	qorsim::bits_set(in.data(), in.size(), 0, 16, 0xa00);
	qorsim::bits_set(in.data(), in.size(), 48, 16, 0x1c);
	qor5dv_devx_obj *qc = qor5dv_devx_obj_create(ctx(), in.data(), in.size(), out.data(), out.size());
	ASSERT_NE(qc, nullptr);
	qor5_plix_devx_obj counters{};
	counters.obj = qc;
	counters.obj_id = uint32_t(qorsim::bits_get(out.data(), out.size(), 64, 32));

	zarnik_test::fw_edit_answers(readings);
	uint64_t oob = 0;
	EXPECT_EQ(qor_devx_q_cnt_query(cnt, set_id, &oob), 0);
	// The top bit is set on purpose: a sign-extended 32-bit reading would arrive as
	// 0xfffffffffedcba98.
	EXPECT_EQ(oob, 0xfedcba98u);
	uint8_t state = 0xff;
	EXPECT_EQ(qor_devx_xka_thread_state_query(thread, thread_id, &state), 0);
	EXPECT_EQ(state, 2); /* the operational state, not the administrative one */
	uint64_t mask = 0;
	EXPECT_EQ(qor_devx_q_counter_modifiable_query(&counters, &mask), 0);
	// Bits at both ends of the word are set, so a result cut to 32 bits would lose bit 63.
	EXPECT_EQ(mask, 0x8000000000000003ull);
	zarnik_test::fw_edit_answers(nullptr);

	qor5dv_devx_obj_destroy(qc);
	qor5dv_devx_obj_destroy(thread);
	qor_devx_q_cnt_dealloc(cnt);
}

TEST_F(DevxResult, DoorbellMapReturnsTheDoorbellHandle)
{
	const uint32_t dev = devx_test::device_object();
	ASSERT_NE(dev, 0u);
	uint32_t map_id = 0;
	qor5dv_devx_obj *m = qor_devx_emu_db_to_cq_map(ctx(), dev, 1, 2, 0x77, &map_id, 1);
	ASSERT_NE(m, nullptr);
	/* The handle the card's query answered. */
	const auto q = zarnik_test::fw_find(0xa02, 0x32);
	ASSERT_EQ(q.size(), 1u);
	// The returned number is taken from bit 352 of the query's answer, not from the object id at
	// bit 64 of the creation's.
	EXPECT_EQ(map_id, q[0].out_field(352, 32));
	EXPECT_NE(map_id, 0u);
	EXPECT_EQ(qor_devx_emu_db_to_cq_unmap(m), 0);
}

TEST_F(DevxResult, DoorbellMapWhoseQueryFailsLeavesNothing)
{
	const uint32_t dev = devx_test::device_object();
	ASSERT_NE(dev, 0u);
	// Clearing the log makes the records below count from the creation: 0 is the create, 1 the
	// failed query, 2 the clean-up destroy.
	zarnik_test::fw_clear();
	ASSERT_TRUE(sim().inject_fault(0xa02, 0x03, 0x77)); /* the query after the creation */
	uint32_t map_id = 0xaaaa;
	EXPECT_EQ(qor_devx_emu_db_to_cq_map(ctx(), dev, 1, 2, 0x77, &map_id, 1), nullptr);
	// The output variable keeps its old value when the map fails.
	EXPECT_EQ(map_id, 0xaaaau);
	ASSERT_EQ(fw_records().size(), 3u);
	EXPECT_EQ(fw_records()[1].call, FwCall::ObjQuery);
	EXPECT_EQ(fw_records()[2].call, FwCall::ObjDestroy);
	EXPECT_EQ(fw_records()[2].obj_id, fw_records()[0].out_field(64, 32));
	EXPECT_EQ(fw_records()[2].ret, 0);
	/* Nothing left on the card: the same queue maps again. */
	qor5dv_devx_obj *m = qor_devx_emu_db_to_cq_map(ctx(), dev, 1, 2, 0x77, &map_id, 1);
	EXPECT_NE(m, nullptr);
	qor_devx_emu_db_to_cq_unmap(m);
}

TEST_F(DevxResult, UnmapOfNothingSendsNothing)
{
	EXPECT_EQ(qor_devx_emu_db_to_cq_unmap(nullptr), 0);
	qor_devx_destroy_emulated_dev_eq(nullptr);
	qor_devx_q_cnt_dealloc(nullptr);
	EXPECT_TRUE(fw_records().empty());
}

// Plain TEST without a fixture: the accessors read structures built here, so no card is started.
TEST(DevxAccessors, ObjectIdAndHandleAccessors)
{
	qor5dv_devx_obj o{};
	o.handle = 3;
	o.object_id = 0x33;
	EXPECT_EQ(zarnik_devx_obj_id_get(&o), 0x33);
	EXPECT_EQ(zarnik_devx_handle_get(&o), 3);
	EXPECT_EQ(zarnik_devx_obj_id_get(nullptr), -EINVAL);
	EXPECT_EQ(zarnik_devx_handle_get(nullptr), -EINVAL);
	o.object_id = 0xffffffffu; /* no clash with the error value */
	// The result is wider than 32 bits and signed, so this id comes back as 4294967295 and stays
	// apart from -EINVAL, which is -22.
	EXPECT_EQ(zarnik_devx_obj_id_get(&o), 0xffffffffll);
	struct FakeCq {
		qor5dv_devx_obj *devx_cq;
		int other;
	} cq{&o, 5};
	EXPECT_EQ(zarnik_zembra_cq_devx_obj_get(reinterpret_cast<zembra_cq *>(&cq)), &o);
	EXPECT_EQ(zarnik_zembra_cq_devx_obj_get(nullptr), nullptr);
	EXPECT_STREQ(zarnik_devx_get_version(), "1.0.0");
}

TEST_F(DevxResult, DestroyByIdAndHandle)
{
	uint32_t td = 0;
	qor5dv_devx_obj *o = qor_devx_td_create(ctx(), &td);
	ASSERT_NE(o, nullptr);
	// Both numbers are copied out first, as the destroy takes them in place of the handle.
	const uint32_t id = o->object_id, handle = o->handle;
	zarnik_test::fw_clear();
	EXPECT_EQ(zarnik_devx_obj_destroy(ctx(), id, handle), 0);
	ASSERT_EQ(fw_records().size(), 1u);
	// The reference is used before the next command is sent, because a new record may move the
	// stored ones.
	const FwRecord &d = fw_records()[0];
	EXPECT_EQ(d.call, FwCall::ObjDestroy);
	EXPECT_EQ(d.obj_id, id);
	EXPECT_EQ(d.ret, 0);
	/* The card has it no more: the handle names nothing. */
	EXPECT_NE(zarnik_devx_obj_destroy(ctx(), id, handle), 0);
	free(o); /* the handle the card made, released without a command */
	/* A refused destroy: the handle is released once (by the destroy call). */
	ASSERT_TRUE(sim().inject_fault(std::nullopt, 0x09, 0x1, 1, {}, EBUSY));
	EXPECT_EQ(zarnik_devx_obj_destroy(ctx(), devx_test::card()->obj->object_id, devx_test::card()->obj->handle),
		  -EBUSY);
	// Without a context nothing is sent. The three records are the good destroy, the repeated one
	// and the refused one.
	EXPECT_EQ(zarnik_devx_obj_destroy(nullptr, 1, 2), -EINVAL);
	EXPECT_EQ(fw_records().size(), 3u);
}

} // namespace
