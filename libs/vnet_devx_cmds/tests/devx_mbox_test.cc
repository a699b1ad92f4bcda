// The mailbox each wrapper sends to a simulated card, byte for byte, as the
// firmware recorder kept it: the expected input is built here from the
// firmware's field offsets, and every bit the table does not name must be
// zero. What the card answers does not matter here.
#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include <fwif/devx_obj.h>
#include <qor5/qor5dv.h>

#include "devx_card.h"
#include "vnet_devx_cmds/vnet_devx_cmds.h"
#include "vnet_devx_cmds/vnet_devx_cross.h"

namespace {

using devx_test::ctx;
using devx_test::Field;
using devx_test::obj;
using zarnik_test::FwCall;

// Runs each wrapper against the simulated card and compares the recorded command with a mailbox
// put together from a table of bit fields and raw byte runs. The attribute builders fill the
// caller's structs and the tables hold the matching expected bits, so the two must change
// together. The parameterized test runs one case, picks the captured command by index and checks
// its call kind, sizes and content, and for modifies and queries through a given handle also that
// handle.
struct Bytes {
	size_t byte;
	std::vector<uint8_t> data;
};

// One run and the command it must send. The two lengths are in bytes, while the offsets in fields
// count bits; bytes are copied in after the fields and overwrite them where they overlap.
struct MboxCase {
	std::string name;
	std::function<void()> run;
	FwCall call;
	size_t inlen, outlen;
	std::vector<Field> fields;
	std::vector<Bytes> bytes = {};
	size_t index = 0; // which captured command of the run
};

// GoogleTest finds this by argument-dependent lookup and prints the name instead of a raw dump of
// the struct.
void PrintTo(const MboxCase &c, std::ostream *os)
{
	*os << c.name;
}

// Steps of 7 keep all 40 bytes distinct, so a shifted or swapped key shows. From 0x11 they run
// 0x11, 0x18, 0x1f and wrap after 0xff at index 34 to 0x06.
std::vector<uint8_t> key_bytes(uint8_t first)
{
	std::vector<uint8_t> k(40);
	for (size_t i = 0; i < k.size(); i++)
		k[i] = uint8_t(first + i * 7);
	return k;
}

// The same values serve create and modify, so the modify case shows that fields are left out
// although they are set here.
vnet_tir_devx_attr tir_attr()
{
	vnet_tir_devx_attr a{};
	a.disp_type = 1;
	a.lro_timeout_period_usecs = 0xbeef;
	a.lro_enable_mask = 0xf; // not sent
	a.lro_max_msg_sz = 0xff; // not sent
	a.inline_rqn = 0xabcdef;
	a.rx_hash_symmetric = 1;
	a.tunneled_offload_en = 1;
	a.indirect_table = 0x123456;
	a.rx_hash_fn = 2;
	a.self_lb_block = 3;
	a.transport_domain = 0x654321;
	const std::vector<uint8_t> key = key_bytes(0x11);
	memcpy(a.rx_hash_toeplitz_key, key.data(), key.size());
	a.rx_hash_field_selector_outer.l3_prot_type = 1;
	a.rx_hash_field_selector_outer.l4_prot_type = 1;
	a.rx_hash_field_selector_outer.selected_fields = 0x2aaaaaaa;
	a.rx_hash_field_selector_inner.l3_prot_type = 1; // not sent
	a.rx_hash_field_selector_inner.selected_fields = 0xf;
	return a;
}

// An RQT attribute with n entries; entry i is 0xff000000 | (0x100 + i): the
// top byte must not reach the mailbox.
std::shared_ptr<qor_devx_rqt_attr> rqt_attr(uint32_t n, uint8_t type, uint16_t max_size)
{
	// The entries follow the struct, so room for n of them at 4 bytes each is added to its size.
	// The memory comes from calloc and therefore goes back through free.
	auto *a = static_cast<qor_devx_rqt_attr *>(calloc(1, sizeof(qor_devx_rqt_attr) + 4 * n));
	a->rq_type = type;
	a->max_size = max_size;
	a->actual_size = n;
	for (uint32_t i = 0; i < n; i++)
		a->rq_list[i] = 0xff000000u | (0x100 + i);
	return std::shared_ptr<qor_devx_rqt_attr>(a, free);
}

// The list starts at byte 272 with 4 bytes per entry, of which the low 24 bits hold the number:
// entry 2 is at bit 2176 + 64 + 8 = 2248 with value 0x102. The skipped 8 bits stay 0 in the
// expectation and catch a leaked top byte.
std::vector<Field> rqt_fields(uint16_t opcode, uint32_t n, uint8_t type, uint16_t max_size)
{
	std::vector<Field> f = {{0, 16, opcode}, {421, 3, type}, {432, 16, max_size}, {464, 16, n}};
	for (uint32_t i = 0; i < n; i++)
		f.push_back({272 * 8 + 32 * size_t(i) + 8, 24, 0x100 + i});
	return f;
}

qor_devx_create_rq_attr rq_attr()
{
	qor_devx_create_rq_attr a{};
	a.rlky = 1;
	a.delay_drop_en = 1;
	a.scatter_fcs = 1;
	a.vsd = 1;
	a.mem_rq_type = 0xa;
	a.state = 0x5;
	a.flush_in_error_en = 1;
	a.hairpin = 1;
	a.user_index = 0xabcdef;
	a.cqn = 0x123456;
	a.counter_set_id = 0x9c;
	a.rmpn = 0x3456ab;
	qor_devx_wq_attr &w = a.wq_attr;
	w.wq_type = 0x9;
	w.wq_signature = 1;
	w.end_padding_mode = 2;
	w.cd_slave = 1;
	w.hds_skip_first_sge = 1;
	w.log2_hds_buf_size = 5;
	w.page_offset = 0x15;
	w.lwm = 0xcafe;
	w.pd = 0x7654aa;
	w.uar_page = 0x55aa55;
	w.dbr_addr = 0x0123456789abcdefull;
	w.hw_counter = 0xdeadbeef;
	w.sw_counter = 0xfeedface;
	w.log_wq_stride = 0xb;
	w.log_wq_pg_sz = 0x13;
	w.log_wq_sz = 0x11;
	w.dbr_umem_valid = 1;
	w.wq_umem_valid = 1;
	w.log_hairpin_num_packets = 0x17;
	w.log_hairpin_data_sz = 0x19;
	w.single_wqe_log_num_of_strides = 0xd;
	w.two_byte_shift_en = 1;
	w.single_stride_log_num_of_bytes = 6;
	w.dbr_umem_id = 0x11223344;
	w.wq_umem_id = 0x55667788;
	w.wq_umem_offset = 0x99aabbccddeeff00ull;
	return a;
}

// Offsets count from the start of the whole command, so create_rq can append these unchanged.
std::vector<Field> wq_fields()
{
	return {{640, 4, 0x9},	       {644, 1, 1},	      {645, 2, 2},	    {647, 1, 1},
		{672, 1, 1},	       {673, 3, 5},	      {683, 5, 0x15},	    {688, 16, 0xcafe},
		{712, 24, 0x7654aa},   {744, 24, 0x55aa55},   {768, 64, 0x0123456789abcdefull},
		{832, 32, 0xdeadbeef}, {864, 32, 0xfeedface}, {908, 4, 0xb},	    {915, 5, 0x13},
		{923, 5, 0x11},	       {928, 1, 1},	      {929, 1, 1},	    {931, 5, 0x17},
		{939, 5, 0x19},	       {948, 4, 0xd},	      {952, 1, 1},	    {957, 3, 6},
		{960, 32, 0x11223344}, {992, 32, 0x55667788}, {1024, 64, 0x99aabbccddeeff00ull}};
}

qor5_plix_devx_obj counters_obj()
{
	qor5_plix_devx_obj o{};
	o.obj = obj();
	o.obj_id = 0x1c1c;
	return o;
}

std::vector<uint8_t> access_key()
{
	std::vector<uint8_t> k(32);
	for (size_t i = 0; i < k.size(); i++)
		k[i] = uint8_t(0xa0 + i);
	return k;
}

// Called while GoogleTest registers the tests, before any fixture exists; ctx() and obj() may
// therefore be used only inside the lambdas, which run later.
std::vector<MboxCase> cases()
{
	std::vector<MboxCase> c;
	// Must use the same start byte as tir_attr(). Placed at byte 72, the 40 bytes end at byte 112,
	// which is bit 896, where the outer hash selector begins.
	const std::vector<uint8_t> key = key_bytes(0x11);
	c.push_back({"create_tir",
		     [] {
			     uint32_t id;
			     vnet_tir_devx_attr a = tir_attr();
			     qor_devx_obj_destroy(qor_devx_cmd_create_tir(ctx(), &a, &id));
		     },
		     FwCall::ObjCreate, 272, 16,
		     {{0, 16, 0x900},
		      {288, 4, 1},
		      {388, 16, 0xbeef},
		      {488, 24, 0xabcdef},
		      {512, 1, 1},
		      {514, 1, 1},
		      {520, 24, 0x123456},
		      {544, 4, 2},
		      {550, 2, 3},
		      {552, 24, 0x654321},
		      {896, 1, 1},
		      {897, 1, 1},
		      {898, 30, 0x2aaaaaaa}},
		     {{72, key}}});
	// Only hash settings go out: the indirect table, transport domain and inline RQ number set in
	// tir_attr() have no entry here, so their places must be zero.
	c.push_back({"tir_modify_hash_only",
		     [] {
			     vnet_tir_devx_attr a = tir_attr();
			     qor_devx_tir_modify(obj(), 0xfedcba, &a);
		     },
		     FwCall::ObjModify, 272, 16,
		     {{0, 16, 0x901},
		      {72, 24, 0xfedcba},
		      {189, 1, 1},
		      {512, 1, 1},
		      {544, 4, 2},
		      {896, 1, 1},
		      {897, 1, 1},
		      {898, 30, 0x2aaaaaaa}},
		     {{72, key}}});
	struct RqtSize {
		uint32_t n;
		uint16_t max;
	};
	// The expected maximum is the entry count rounded up to a power of two: 3 gives 4, 5 gives 8,
	// 128 stays 128, and 0 gives 1.
	for (RqtSize s : {RqtSize{3, 4}, RqtSize{128, 128}, RqtSize{1, 1}, RqtSize{0, 1}, RqtSize{5, 8}}) {
		// The size is captured by value because the lambda runs after this loop has ended. The
		// input grows with the list: 272 + 4 * 3 = 284 bytes for three entries, 272 for none.
		c.push_back({"rqt_create_" + std::to_string(s.n),
			     [s] {
				     uint32_t id;
				     auto a = rqt_attr(s.n, 1, 999); /* max_size is not used */
				     qor_devx_obj_destroy(qor_devx_rqt_create(ctx(), a.get(), &id));
			     },
			     FwCall::ObjCreate, 272 + 4 * size_t(s.n), 16, rqt_fields(0x916, s.n, 1, s.max)});
	}
	{
		// Unlike create, modify sends max_size as given: 64 for 3 entries, with no rounding to 4.
		std::vector<Field> f = rqt_fields(0x917, 3, 5, 64);
		f.push_back({72, 24, 0x4321});
		f.push_back({128, 64, 1});
		c.push_back({"rqt_modify",
			     [] {
				     auto a = rqt_attr(3, 5, 64);
				     qor_devx_rqt_modify(obj(), 0x4321, a.get());
			     },
			     FwCall::ObjModify, 284, 16, f});
	}
	c.push_back({"td_create",
		     [] {
			     uint32_t id;
			     qor_devx_obj_destroy(qor_devx_td_create(ctx(), &id));
		     },
		     FwCall::ObjCreate, 16, 16, {{0, 16, 0x816}}});
	c.push_back({"tis_create",
		     [] {
			     uint32_t id;
			     qor_devx_obj_destroy(qor_devx_tis_create(ctx(), 0xabcdef, &id));
		     },
		     FwCall::ObjCreate, 192, 16, {{0, 16, 0x912}, {552, 24, 0xabcdef}}});
	{
		std::vector<Field> f = {{0, 16, 0x908},	   {256, 1, 1},	      {257, 1, 1},	   {258, 1, 1},
					{259, 1, 1},	   {260, 4, 0xa},     {264, 4, 5},	   {269, 1, 1},
					{270, 1, 1},	   {296, 24, 0xabcdef}, {328, 24, 0x123456}, {352, 8, 0x9c},
					{392, 24, 0x3456ab}};
		for (const Field &w : wq_fields())
			f.push_back(w);
		c.push_back({"create_rq",
			     [] {
				     uint32_t id;
				     qor_devx_create_rq_attr a = rq_attr();
				     qor_devx_obj_destroy(qor_devx_create_rq(ctx(), &a, &id));
			     },
			     FwCall::ObjCreate, 272, 16, f});
	}
	// The third argument is expected at bit 64 and the fourth at bit 264. The next case makes the
	// other one zero, so both together catch swapped states.
	c.push_back({"rq_state_modify",
		     [] { qor_devx_rq_state_modify(obj(), 0x123456, 3, 0); },
		     FwCall::ObjModify, 272, 16, {{0, 16, 0x909}, {64, 4, 3}, {72, 24, 0x123456}, {264, 4, 0}}});
	c.push_back({"rq_state_modify_rst_rdy",
		     [] { qor_devx_rq_state_modify(obj(), 0x42, 0, 1); },
		     FwCall::ObjModify, 272, 16, {{0, 16, 0x909}, {64, 4, 0}, {72, 24, 0x42}, {264, 4, 1}}});
	// The state is 1 on both sides; bit 188 goes with the counter id at bit 352, the place
	// create_rq uses for it too.
	c.push_back({"rq_cnt_set",
		     [] { qor_devx_rq_cnt_set(obj(), 0x654321, 0xa5); },
		     FwCall::ObjModify, 272, 16,
		     {{0, 16, 0x909}, {64, 4, 1}, {72, 24, 0x654321}, {188, 1, 1}, {264, 4, 1}, {352, 8, 0xa5}}});
	c.push_back({"q_cnt_alloc",
		     [] {
			     uint8_t id;
			     qor_devx_q_cnt_dealloc(qor_devx_q_cnt_alloc(ctx(), &id));
		     },
		     FwCall::ObjCreate, 16, 16, {{0, 16, 0x771}}});
	c.push_back({"q_cnt_query",
		     [] {
			     uint64_t v;
			     qor_devx_q_cnt_query(obj(), 0x3c, &v);
		     },
		     FwCall::ObjQuery, 32, 256, {{0, 16, 0x773}, {248, 8, 0x3c}}});
	// Clearing goes out as a query with the same opcode as q_cnt_query and differs in kind only by
	// bit 192.
	c.push_back({"q_cnt_clear",
		     [] { qor_devx_q_cnt_clear(obj(), 0xc3); },
		     FwCall::ObjQuery, 32, 256, {{0, 16, 0x773}, {192, 1, 1}, {248, 8, 0xc3}}});
	c.push_back({"get_max_sf", [] { qor_devx_get_max_sf(ctx()); }, FwCall::General, 16, 16 + 4096,
		     {{0, 16, 0x100}}});
	c.push_back({"relaxed_ordering_caps",
		     [] {
			     qor_devx_relaxed_ordering_caps caps{};
			     qor_devx_query_relaxed_ordering_caps(ctx(), &caps);
		     },
		     FwCall::General, 16, 16 + 4096, {{0, 16, 0x100}}});
	c.push_back({"vhca_id", [] { vnet_devx_get_dev_vhca_id(ctx()); }, FwCall::General, 16, 16 + 4096,
		     {{0, 16, 0x100}}});
	c.push_back({"allow_other_vhca_access",
		     [] {
			     zarnik_allow_other_vhca_access_attr a{};
			     a.type = 0x49;
			     a.obj_id = 0x89abcdef;
			     const std::vector<uint8_t> k = access_key();
			     memcpy(a.access_key_be, k.data(), k.size());
			     qor_devx_allow_other_vhca_access(ctx(), &a);
		     },
		     FwCall::General, 64, 16, {{0, 16, 0xb16}, {144, 16, 0x49}, {160, 32, 0x89abcdef}},
		     {{32, access_key()}}});
	// The key ends at byte 64, and the 16 bytes after it must be zero.
	c.push_back({"create_alias_obj",
		     [] {
			     zarnik_alias_attr a{};
			     a.type = 0x49;
			     a.orig_vhca_id = 0x1234;
			     a.orig_obj_id = 0xfedcba98;
			     const std::vector<uint8_t> k = access_key();
			     memcpy(a.access_key_be, k.data(), k.size());
			     uint32_t id;
			     qor_devx_obj_destroy(qor_devx_create_alias_obj(ctx(), &a, &id));
		     },
		     FwCall::ObjCreate, 80, 16,
		     {{0, 16, 0xa00}, {48, 16, 0x49}, {96, 1, 1}, {128, 16, 0x1234}, {160, 32, 0xfedcba98}},
		     {{32, access_key()}}});
	// 0x315 and 0x1f are wider than their fields: the 8-bit one keeps 0x15 and the 4-bit one 0xf.
	// Uncut, the extra bits would spill into bits 214, 215 and 207.
	auto db_map = [] {
		uint32_t id;
		qor_devx_emu_db_to_cq_unmap(qor_devx_emu_db_to_cq_map(ctx(), 0x11223344, 0x315, 0x55667788,
								      0x99aabbcc, &id, 0x1f));
	};
	c.push_back({"emu_db_to_cq_map",
		     db_map,
		     FwCall::ObjCreate,
		     80,
		     16,
		     {{0, 16, 0xa00},
		      {48, 16, 0x32},
		      {208, 4, 0xf},
		      {216, 8, 0x15},
		      {256, 32, 0x11223344},
		      {288, 32, 0x55667788},
		      {320, 32, 0x99aabbcc}}});
	/* A mapping the card makes, of a queue of a real device: queried through its new handle. */
	c.push_back({"emu_db_to_cq_map_query",
		     [] {
			     const uint32_t dev = devx_test::device_object();
			     ASSERT_NE(dev, 0u);
			     // Drops whatever device_object() sent from the record, so that the create is
			     // record 0 and the query is record 1, the index this case asks for.
			     zarnik_test::fw_clear();
			     uint32_t id;
			     qor_devx_emu_db_to_cq_unmap(qor_devx_emu_db_to_cq_map(ctx(), dev, 1, 2, 0x77, &id, 1));
		     },
		     FwCall::ObjQuery, 16, 80, {{0, 16, 0xa02}, {48, 16, 0x32}}, {}, 1});
	// Both narrow arguments are cut: 0x415 to 0x15 in 8 bits and 0x1234 to 0x234 in 12 bits.
	c.push_back({"create_emulated_dev_eq",
		     [] {
			     uint32_t eqn;
			     qor_devx_destroy_emulated_dev_eq(
				     qor_devx_create_emulated_dev_eq(ctx(), 0xa1b2c3d4, 0x415, 0x1234, &eqn));
		     },
		     FwCall::ObjCreate, 80, 16,
		     {{0, 16, 0xa00}, {48, 16, 0x49}, {216, 8, 0x15}, {224, 32, 0xa1b2c3d4}, {564, 12, 0x234}}});
	c.push_back({"q_counter_modifiable_query",
		     [] {
			     qor5_plix_devx_obj o = counters_obj();
			     uint64_t mask;
			     qor_devx_q_counter_modifiable_query(&o, &mask);
		     },
		     FwCall::ObjQuery, 16, 144, {{0, 16, 0xa02}, {48, 16, 0x1c}, {64, 32, 0x1c1c}}});
	// Bits 63, 5 and 0 are set, so a mask cut to 32 bits or with its halves swapped would fail.
	c.push_back({"q_counter_reset",
		     [] {
			     qor5_plix_devx_obj o = counters_obj();
			     qor_devx_q_counter_reset(&o, 0x8000000000000021ull);
		     },
		     FwCall::ObjModify, 144, 16,
		     {{0, 16, 0xa01}, {48, 16, 0x1c}, {64, 32, 0x1c1c}, {128, 64, 0x8000000000000021ull}}});
	// An empty mask must still be sent; returning early would leave no record and fail the count
	// check in the test.
	c.push_back({"q_counter_reset_mask_0",
		     [] {
			     qor5_plix_devx_obj o = counters_obj();
			     qor_devx_q_counter_reset(&o, 0);
		     },
		     FwCall::ObjModify, 144, 16, {{0, 16, 0xa01}, {48, 16, 0x1c}, {64, 32, 0x1c1c}}});
	// 18 is 0x12, and the 4-bit field keeps 2.
	c.push_back({"xka_thread_state_modify_low_bits",
		     [] { qor_devx_xka_thread_state_modify(obj(), 0xabcd1234, 18); },
		     FwCall::ObjModify, 144, 16,
		     {{0, 16, 0xa01}, {48, 16, 0x2b}, {64, 32, 0xabcd1234}, {128, 64, 1}, {468, 4, 2}}});
	c.push_back({"xka_thread_state_query",
		     [] {
			     uint8_t s;
			     qor_devx_xka_thread_state_query(obj(), 0x4321abcd, &s);
		     },
		     FwCall::ObjQuery, 16, 144, {{0, 16, 0xa02}, {48, 16, 0x2b}, {64, 32, 0x4321abcd}}});
	return c;
}

class DevxMbox : public devx_test::DevxCardTest, public testing::WithParamInterface<MboxCase> {};

TEST_P(DevxMbox, InputMatchesTheFirmwareLayout)
{
	const MboxCase &tc = GetParam();
	tc.run();
	const auto &recs = zarnik_test::fw_records();
	// Stops before indexing past the records when the wrapper sent too few commands.
	ASSERT_GT(recs.size(), tc.index);
	const zarnik_test::FwRecord &cmd = recs[tc.index];
	EXPECT_EQ(cmd.call, tc.call);
	EXPECT_EQ(cmd.outlen, tc.outlen);
	// Fatal, since the byte loop below reads cmd.in up to the expected length.
	ASSERT_EQ(cmd.in.size(), tc.inlen);
	std::vector<uint8_t> want(tc.inlen, 0);
	for (const Field &f : tc.fields)
		devx_test::put(want, f);
	for (const Bytes &b : tc.bytes)
		std::copy(b.data.begin(), b.data.end(), want.begin() + long(b.byte));
	// This id is known only at run time, so it cannot be in the table; it is read from bits 64 to
	// 95 of the create's reply.
	if (tc.name == "emu_db_to_cq_map_query") {
		/* The mapping is queried through its new handle, by the id the card gave it. */
		ASSERT_EQ(recs[0].call, FwCall::ObjCreate);
		devx_test::put(want, {64, 32, recs[0].out_field(64, 32)});
	}
	for (size_t i = 0; i < want.size(); i++)
		EXPECT_EQ(int(cmd.in[i]), int(want[i])) << "byte " << i;
	/* The mapping is queried through its new handle, the rest through the given one. */
	if ((tc.call == FwCall::ObjModify || tc.call == FwCall::ObjQuery) && tc.name.rfind("emu_db", 0) != 0) {
		EXPECT_EQ(cmd.through, obj());
	}
}

// GoogleTest needs unique names made of letters, digits and underscores, which binds the case
// names; the RQT sizes must therefore differ from each other.
INSTANTIATE_TEST_SUITE_P(Wrappers, DevxMbox, testing::ValuesIn(cases()),
			 [](const testing::TestParamInfo<MboxCase> &i) { return i.param.name; });

} // namespace
