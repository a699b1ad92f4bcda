// Failed commands: each logs the one shared warning line (opcode, op_mod or
// object type, object id, result, errno, status, syndrome) and then its own
// line; the caller gets the error. Null arguments are refused without a command.
#include <gtest/gtest.h>

#include <syslog.h>

#include <cerrno>
#include <cstdlib>
#include <functional>
#include <string>
#include <vector>

#include <fwif/devx_obj.h>
#include <qor5/qor5dv.h>

#include "devx_card.h"
#include "vnet_devx_cmds/vnet_devx_cmds.h"
#include "vnet_devx_cmds/vnet_devx_cross.h"
#include "zarnik_test/syslog_capture.h"

namespace {

using devx_test::ctx;
using devx_test::obj;

// A card with a second device, whose name the capability query's line carries.
std::string sf_config()
{
	return zarnik_test::qorsim_config(R"({"devices": [
		{"name": "qor5_0", "port": 0, "vhca_id": 0, "vport_mtu": 1522, "pci": "0000:03:00.0"},
		{"name": "qor5_sf", "port": 1, "vhca_id": 1, "vport_mtu": 1522, "pci": "0000:03:00.1"}]})");
}

// A context of the running test on `name`, closed with the test's card.
ibv_context *ctx_on(const char *name)
{
	return devx_test::card()->open(name);
}

// One failing wrapper call and the log lines it must produce. The call is a stored function
// because the table is built outside the test body, when no card is up; ctx() and obj() are
// therefore looked up only when run is called.
struct FailCase {
	std::string name;
	std::function<bool()> run; // true when the wrapper reported the failure
	std::string warning;       // the shared line, exactly
	std::string own;           // the wrapper's own line ("" for none)
};

// googletest finds this overload when it prints a parameter; without it a failure would show the
// raw bytes of the struct.
void PrintTo(const FailCase &c, std::ostream *os)
{
	*os << c.name;
}

// The tail shared by the expected warnings. It mirrors the fault injected in the DevxFail test,
// status 0x05 and syndrome 0xabcdef, so the two must be changed together.
const std::string kEio = "errno(Input/output error) status(0x5) syndrome(0xabcdef)";

// The expected warnings follow the kind of command. A failed create yields a null pointer and is
// logged with ret(0), the cause being in errno, while failed modify, query and general commands
// are logged with ret(-5), which is -EIO.
std::vector<FailCase> fail_cases()
{
	std::vector<FailCase> c;
	// The errno check after the call proves that writing two log lines did not disturb the value
	// the caller relies on.
	c.push_back({"create_tir",
		     [] {
			     vnet_tir_devx_attr a{};
			     uint32_t id;
			     return qor_devx_cmd_create_tir(ctx(), &a, &id) == nullptr && errno == EIO;
		     },
		     "devx obj create failed, opcode(0x900) obj_type(0x0) obj_id(0x0) ret(0) " + kEio,
		     "Failed to create devx object for TIR, err(Input/output error)"});
	// The same TIR number appears in two notations: 0x42 in the shared line and 66 in the
	// wrapper's own line.
	c.push_back({"tir_modify",
		     [] {
			     vnet_tir_devx_attr a{};
			     return qor_devx_tir_modify(obj(), 0x42, &a) == -EIO;
		     },
		     "devx obj modify failed, opcode(0x901) obj_type(0x0) obj_id(0x42) ret(-5) " + kEio,
		     "Failed to modify devx object for TIR tirn(66), err(Input/output error)"});
	c.push_back({"rqt_create",
		     [] {
			     qor_devx_rqt_attr a{};
			     uint32_t id;
			     return qor_devx_rqt_create(ctx(), &a, &id) == nullptr;
		     },
		     "devx obj create failed, opcode(0x916) obj_type(0x0) obj_id(0x0) ret(0) " + kEio,
		     "Failed to create devx object for RQTable, err(Input/output error)"});
	c.push_back({"rqt_modify",
		     [] {
			     qor_devx_rqt_attr a{};
			     return qor_devx_rqt_modify(obj(), 0x42, &a) == -EIO;
		     },
		     "devx obj modify failed, opcode(0x917) obj_type(0x0) obj_id(0x42) ret(-5) " + kEio,
		     "Failed to modify devx object for RQTable, err(Input/output error)"});
	c.push_back({"td_create",
		     [] {
			     uint32_t id;
			     return qor_devx_td_create(ctx(), &id) == nullptr;
		     },
		     "devx obj create failed, opcode(0x816) obj_type(0x0) obj_id(0x0) ret(0) " + kEio,
		     "Failed to create transport domain, errno(Input/output error)"});
	c.push_back({"tis_create",
		     [] {
			     uint32_t id;
			     return qor_devx_tis_create(ctx(), 1, &id) == nullptr;
		     },
		     "devx obj create failed, opcode(0x912) obj_type(0x0) obj_id(0x0) ret(0) " + kEio,
		     "Failed to create TIS, errno(Input/output error)"});
	// This wrapper adds no line of its own, so the empty string makes the test demand exactly one
	// record.
	c.push_back({"create_rq",
		     [] {
			     qor_devx_create_rq_attr a{};
			     uint32_t id;
			     return qor_devx_create_rq(ctx(), &a, &id) == nullptr;
		     },
		     "devx obj create failed, opcode(0x908) obj_type(0x0) obj_id(0x0) ret(0) " + kEio, ""});
	// The current state fills the top four bits of that word: 3 << 28 is 0x30000000, and RQ 7
	// makes it 0x30000007.
	c.push_back({"rq_state_modify",
		     [] { return qor_devx_rq_state_modify(obj(), 7, 3, 0) == -EIO; },
		     /* The word at bits 64-95: the current state, then the RQ number. */
		     "devx obj modify failed, opcode(0x909) obj_type(0x0) obj_id(0x30000007) ret(-5) " + kEio,
		     "Failed to modify rq(7) state (3->0), ret(-5)"});
	// The caller passes no state, yet the logged word carries state 1 (ready) above RQ 7: (1 <<
	// 28) + 7 is 0x10000007. The counter set number 3 does not show up in the line.
	c.push_back({"rq_cnt_set",
		     [] { return qor_devx_rq_cnt_set(obj(), 7, 3) == -EIO; },
		     "devx obj modify failed, opcode(0x909) obj_type(0x0) obj_id(0x10000007) ret(-5) " + kEio,
		     "Failed to set rq counter, ret(-5)"});
	c.push_back({"q_cnt_alloc",
		     [] {
			     uint8_t id;
			     return qor_devx_q_cnt_alloc(ctx(), &id) == nullptr;
		     },
		     "devx obj create failed, opcode(0x771) obj_type(0x0) obj_id(0x0) ret(0) " + kEio,
		     "Failed to alloc q counter"});
	// The value 5 is a marker: it must still be there afterwards, so a failed query may not write
	// its output. The logged object id is 0 although set 9 is asked for.
	c.push_back({"q_cnt_query",
		     [] {
			     uint64_t v = 5;
			     return qor_devx_q_cnt_query(obj(), 9, &v) == -EIO && v == 5;
		     },
		     "devx obj query failed, opcode(0x773) obj_type(0x0) obj_id(0x0) ret(-5) " + kEio,
		     "Failed to query rq counter, ret(-5)"});
	// Clearing is logged as a query with the same opcode 0x773 as reading the count, so only the
	// wrapper's own line tells the two failures apart.
	c.push_back({"q_cnt_clear",
		     [] { return qor_devx_q_cnt_clear(obj(), 9) == -EIO; },
		     "devx obj query failed, opcode(0x773) obj_type(0x0) obj_id(0x0) ret(-5) " + kEio,
		     "Failed to clear rq counter, ret(-5)"});
	// The second device is opened inside run, after the fault has been armed. The case therefore
	// depends on the opening not using up the fault before the capability query is sent.
	c.push_back({"get_max_sf",
		     [] { return qor_devx_get_max_sf(ctx_on("qor5_sf")) == 0; },
		     "devx general cmd failed, opcode(0x100) op_mod(0x0) ret(-5) " + kEio,
		     "Failed to query qor5_sf hca cap, err(-5)"});
	// A zeroed attribute struct is enough here: the wrapper refuses null pointers only, so the
	// command still goes out and meets the fault.
	c.push_back({"allow_other_vhca_access",
		     [] {
			     zarnik_allow_other_vhca_access_attr a{};
			     return qor_devx_allow_other_vhca_access(ctx(), &a) == -EIO;
		     },
		     "devx general cmd failed, opcode(0xb16) op_mod(0x0) ret(-5) " + kEio,
		     "Failed to allow other VHCA access to object, err(-5)"});
	// The type is set so that the shared line can be seen to report it as obj_type. The wrapper's
	// own line prints the positive errno, 5, where the access case above prints the returned -5.
	c.push_back({"create_alias_obj",
		     [] {
			     zarnik_alias_attr a{};
			     a.type = 0x49;
			     uint32_t id;
			     return qor_devx_create_alias_obj(ctx(), &a, &id) == nullptr && errno == EIO;
		     },
		     "devx obj create failed, opcode(0xa00) obj_type(0x49) obj_id(0x0) ret(0) " + kEio,
		     "Failed to create an alias for object, err(5)"});
	// The logged type 0x32 is that of the mapping being created; 0x15 is the type of the device it
	// names and stays out of the line.
	c.push_back({"emu_db_to_cq_map",
		     [] {
			     uint32_t id;
			     return qor_devx_emu_db_to_cq_map(ctx(), 1, 0x15, 2, 3, &id, 1) == nullptr;
		     },
		     "devx obj create failed, opcode(0xa00) obj_type(0x32) obj_id(0x0) ret(0) " + kEio,
		     "Failed to create xka_db_cq_mapping PRM object, err(5)"});
	c.push_back({"create_emulated_dev_eq",
		     [] {
			     uint32_t id;
			     return qor_devx_create_emulated_dev_eq(ctx(), 1, 0x15, 2, &id) == nullptr &&
				    errno == EIO;
		     },
		     "devx obj create failed, opcode(0xa00) obj_type(0x49) obj_id(0x0) ret(0) " + kEio, ""});
	// The wrapper takes a struct holding a handle and an id, so one is put together on the stack
	// around the test's own object. Id 0x1c00 need not exist, as the injected fault fails the
	// command anyway. The marker 7 must survive in the mask.
	c.push_back({"q_counter_modifiable_query",
		     [] {
			     qor5_plix_devx_obj o{};
			     o.obj = obj();
			     o.obj_id = 0x1c00;
			     uint64_t m = 7;
			     return qor_devx_q_counter_modifiable_query(&o, &m) == -EIO && m == 7;
		     },
		     "devx obj query failed, opcode(0xa02) obj_type(0x1c) obj_id(0x1c00) ret(-5) " + kEio, ""});
	c.push_back({"q_counter_reset",
		     [] {
			     qor5_plix_devx_obj o{};
			     o.obj = obj();
			     o.obj_id = 0x1c00;
			     return qor_devx_q_counter_reset(&o, 1) == -EIO;
		     },
		     "devx obj modify failed, opcode(0xa01) obj_type(0x1c) obj_id(0x1c00) ret(-5) " + kEio, ""});
	c.push_back({"xka_thread_state_modify",
		     [] { return qor_devx_xka_thread_state_modify(obj(), 0x2b01, 2) == -EIO; },
		     "devx obj modify failed, opcode(0xa01) obj_type(0x2b) obj_id(0x2b01) ret(-5) " + kEio,
		     "Failed to move handler to finish, ret(-5)"});
	// The marker 9 is not one of the named thread states, so finding it unchanged shows that the
	// failed query wrote nothing.
	c.push_back({"xka_thread_state_query",
		     [] {
			     uint8_t s = 9;
			     return qor_devx_xka_thread_state_query(obj(), 0x2b01, &s) == -EIO && s == 9;
		     },
		     "devx obj query failed, opcode(0xa02) obj_type(0x2b) obj_id(0x2b01) ret(-5) " + kEio,
		     "Failed to query thread state, ret(-5)"});
	return c;
}

// The two-device card is used for all cases, since a fixture has one configuration and the
// get_max_sf case needs the second device.
class DevxFail : public devx_test::DevxCardTest, public testing::WithParamInterface<FailCase> {
protected:
	DevxFail() : DevxCardTest(sf_config()) {}
};

// The records at warning level and above, in order.
std::vector<zarnik_test::SyslogRecord> problems()
{
	std::vector<zarnik_test::SyslogRecord> out;
	// The low three bits of a syslog priority are the severity, and smaller is more severe. A
	// warning from the user facility is 8 + 4 = 12, and 12 & 7 gives 4, so it is kept; notice (5)
	// and below are dropped.
	for (const auto &r : zarnik_test::syslog_records())
		if ((r.priority & 7) <= LOG_WARNING)
			out.push_back(r);
	return out;
}

// Compares just the end of a record, so that whatever the logger puts before the message does not
// matter.
bool ends_with(const std::string &text, const std::string &tail)
{
	/* Lines end with the message and a newline. */
	const std::string t = tail + "\n";
	// The length test has to come first: both sizes are unsigned, and for a text shorter than the
	// tail the subtraction would wrap to a huge position, on which compare() throws.
	return text.size() >= t.size() && text.compare(text.size() - t.size(), t.size(), t) == 0;
}

// The fault is armed before run, so the wrapper's command is the one that fails. Both the number
// of lines and their order count: the shared warning is first, the wrapper's own line second.
TEST_P(DevxFail, LogsTheCommandLineThenItsOwn)
{
	const FailCase &tc = GetParam();
	ASSERT_TRUE(sim().inject_fault(std::nullopt, 0x05, 0xabcdef)); /* the next command, whatever it is */
	EXPECT_TRUE(tc.run());
	const auto lines = problems();
	// An assert, not an expect, because the indexing below needs the lines to exist. The exact
	// count also catches a wrapper that logs the same failure twice.
	ASSERT_EQ(lines.size(), tc.own.empty() ? 1u : 2u);
	EXPECT_EQ(lines[0].priority & 7, LOG_WARNING);
	EXPECT_TRUE(ends_with(lines[0].text, tc.warning)) << lines[0].text;
	if (!tc.own.empty()) {
		EXPECT_TRUE(ends_with(lines[1].text, tc.own)) << lines[1].text;
	}
}

// The last argument turns each case's name into the test's suffix, for example create_tir.
// googletest accepts only letters, digits and underscores there and needs the names to be unique,
// which binds anyone adding a case.
INSTANTIATE_TEST_SUITE_P(Wrappers, DevxFail, testing::ValuesIn(fail_cases()),
			 [](const testing::TestParamInfo<FailCase> &i) { return i.param.name; });

using DevxFailDestroy = devx_test::DevxCardTest;

// Covers the two ways of destroying: first by id and handle, then through the mapping's own unmap
// call. Destroy warnings carry result and errno, but no opcode, status or syndrome.
TEST_F(DevxFailDestroy, DestroyWarningThenTheCallersLine)
{
	/* The card refuses to destroy the test's object: busy. */
	devx_test::Card &c = *devx_test::card();
	ASSERT_TRUE(sim().inject_fault(std::nullopt, 0x09, 0x1, 1, {}, EBUSY));
	// The object is named by id and handle, as a process without its pointer would do. The refusal
	// leaves it alive, so the fixture can still destroy it through c.obj at the end of the test.
	EXPECT_EQ(zarnik_devx_obj_destroy(ctx(), c.obj->object_id, c.obj->handle), -EBUSY);
	const auto lines = problems();
	ASSERT_EQ(lines.size(), 2u);
	EXPECT_TRUE(ends_with(lines[0].text, "devx obj destroy failed, ret(-16) errno(Device or resource busy)"))
		<< lines[0].text;
	// The id and handle differ from run to run, so the expected text is built here. With two
	// numbers of ten digits it takes 68 characters, well within the buffer.
	char own[96];
	snprintf(own, sizeof(own), "Failed to destroy devx obj_id %u, handle %u err(-16)", c.obj->object_id,
		 c.obj->handle);
	EXPECT_TRUE(ends_with(lines[1].text, own)) << lines[1].text;

	// Drops the lines of the first half, so that the searches below can match only what the unmap
	// logs.
	zarnik_test::syslog_clear();
	// The device object and the mapping must both exist before the next fault is armed, as the
	// fault hits whichever command comes next.
	const uint32_t dev = devx_test::device_object();
	ASSERT_NE(dev, 0u);
	uint32_t map_id;
	qor5dv_devx_obj *m = qor_devx_emu_db_to_cq_map(ctx(), dev, 1, 2, 0x77, &map_id, 1);
	ASSERT_NE(m, nullptr);
	ASSERT_TRUE(sim().inject_fault(std::nullopt, 0x05, 0x1));
	EXPECT_EQ(qor_devx_emu_db_to_cq_unmap(m), -EIO);
	EXPECT_TRUE(zarnik_test::syslog_contains("devx obj destroy failed, ret(-5) errno(Input/output error)"));
	EXPECT_TRUE(zarnik_test::syslog_contains("Failed to destroy emu_db_to_cq_ctx devx object, err(-5)"));
}

// One call with a null argument. An empty line is a check too: the refusal must then leave no
// record at warning level or above.
struct NullCase {
	std::string name;
	std::function<bool()> run; // true when refused as expected
	std::string line;          // "" for none
};

void PrintTo(const NullCase &c, std::ostream *os)
{
	*os << c.name;
}

// Each case passes a single null pointer and keeps the other arguments usable, so the refusal can
// have no other cause. Wrappers returning a pointer must give null, those returning a code
// -EINVAL, and the two returning a plain number their failure value, 0 or 0xffff.
std::vector<NullCase> null_cases()
{
	// These are static because the lambdas run long after this function has returned; they use the
	// variables without capturing them. The cases share the outputs, which is harmless as none of
	// them looks at the values.
	static vnet_tir_devx_attr tir{};
	static qor_devx_rqt_attr rqt{};
	static qor_devx_create_rq_attr rq{};
	static uint32_t id;
	static uint8_t id8;
	static uint64_t u64;
	return {
		{"tir_ctx", [] { return !qor_devx_cmd_create_tir(nullptr, &tir, &id); }, "Failed to create TIR, ctx is NULL"},
		{"tir_attr", [] { return !qor_devx_cmd_create_tir(ctx(), nullptr, &id); },
		 "Failed to create TIR, tir_attr is NULL"},
		{"tir_id", [] { return !qor_devx_cmd_create_tir(ctx(), &tir, nullptr); }, "Failed to create TIR, tir_id is NULL"},
		{"tir_modify_obj", [] { return qor_devx_tir_modify(nullptr, 1, &tir) == -EINVAL; },
		 "Failed to modify TIR, obj is NULL"},
		{"tir_modify_attr", [] { return qor_devx_tir_modify(obj(), 1, nullptr) == -EINVAL; },
		 "Failed to modify TIR, tir_attr is NULL"},
		{"rqt_ctx", [] { return !qor_devx_rqt_create(nullptr, &rqt, &id); }, "Failed to create RQT, dev is NULL"},
		{"rqt_id", [] { return !qor_devx_rqt_create(ctx(), &rqt, nullptr); }, "Failed to create RQT, rqt_id is NULL"},
		{"rqt_attr", [] { return !qor_devx_rqt_create(ctx(), nullptr, &id); }, "Failed to create RQT, rqt_attr is NULL"},
		{"rqt_modify_obj", [] { return qor_devx_rqt_modify(nullptr, 1, &rqt) == -EINVAL; },
		 "Failed to modify RQT, rqt is NULL"},
		{"td_ctx", [] { return !qor_devx_td_create(nullptr, &id); }, "Failed to create transport domain, dev is NULL"},
		{"td_id", [] { return !qor_devx_td_create(ctx(), nullptr); }, "Failed to create transport domain, td_id is NULL"},
		{"tis_ctx", [] { return !qor_devx_tis_create(nullptr, 1, &id); }, "Failed to create TIS, dev is NULL"},
		{"tis_id", [] { return !qor_devx_tis_create(ctx(), 1, nullptr); }, "Failed to create TIS, tis_id is NULL"},
		{"rq_ctx", [] { return !qor_devx_create_rq(nullptr, &rq, &id) && errno == EINVAL; }, ""},
		{"rq_attr", [] { return !qor_devx_create_rq(ctx(), nullptr, &id); }, ""},
		{"rq_id", [] { return !qor_devx_create_rq(ctx(), &rq, nullptr); }, ""},
		{"rq_state", [] { return qor_devx_rq_state_modify(nullptr, 1, 0, 1) == -EINVAL; },
		 "Failed to modify rq state, obj is NULL"},
		{"rq_cnt_set", [] { return qor_devx_rq_cnt_set(nullptr, 1, 1) == -EINVAL; }, "Failed to set rq counter, obj is NULL"},
		{"obj_destroy", [] { return qor_devx_obj_destroy(nullptr) == -EINVAL; }, "Failed to destroy devx obj, obj is NULL"},
		{"q_cnt_query_obj", [] { return qor_devx_q_cnt_query(nullptr, 1, &u64) == -EINVAL; },
		 "Failed to query q counter, obj is NULL"},
		{"q_cnt_query_out", [] { return qor_devx_q_cnt_query(obj(), 1, nullptr) == -EINVAL; },
		 "Failed to query q counter, out_of_buffer is NULL"},
		{"q_cnt_clear", [] { return qor_devx_q_cnt_clear(nullptr, 1) == -EINVAL; }, "Failed to clear q counter, obj is NULL"},
		{"q_cnt_alloc", [] { return !qor_devx_q_cnt_alloc(nullptr, &id8); }, "Failed to alloc q counter"},
		{"max_sf", [] { return qor_devx_get_max_sf(nullptr) == 0; }, "Failed to query max sf, context is NULL"},
		{"vhca_id", [] { return vnet_devx_get_dev_vhca_id(nullptr) == 0xffff; }, ""},
		{"ro_caps", [] { return qor_devx_query_relaxed_ordering_caps(ctx(), nullptr) == -EINVAL; }, ""},
		{"allow_access", [] { return qor_devx_allow_other_vhca_access(ctx(), nullptr) == -EINVAL; }, ""},
		{"alias", [] { return !qor_devx_create_alias_obj(ctx(), nullptr, &id); }, ""},
		{"db_map_ctx", [] { return !qor_devx_emu_db_to_cq_map(nullptr, 1, 0x15, 1, 1, &id, 1); }, ""},
		{"db_map_out", [] { return !qor_devx_emu_db_to_cq_map(ctx(), 1, 0x15, 1, 1, nullptr, 1); }, ""},
		{"eq_ctx", [] { return !qor_devx_create_emulated_dev_eq(nullptr, 1, 0x15, 1, &id); }, ""},
		{"eq_out", [] { return !qor_devx_create_emulated_dev_eq(ctx(), 1, 0x15, 1, nullptr); }, ""},
		{"modifiable_query", [] { return qor_devx_q_counter_modifiable_query(nullptr, &u64) == -EINVAL; }, ""},
		{"counter_reset", [] { return qor_devx_q_counter_reset(nullptr, 1) == -EINVAL; },
		 "Failed to reset q counter, counters_obj is NULL"},
		{"obj_destroy_ctx", [] { return zarnik_devx_obj_destroy(nullptr, 1, 1) == -EINVAL; },
		 "Failed to destroy devx obj, emu_mgr_ctx is NULL"},
		{"obj_id", [] { return zarnik_devx_obj_id_get(nullptr) == -EINVAL; }, "Failed to get obj id, obj is NULL"},
		{"handle", [] { return zarnik_devx_handle_get(nullptr) == -EINVAL; }, "Failed to get handle, obj is NULL"},
		{"zembra_cq", [] { return !zarnik_zembra_cq_devx_obj_get(nullptr); }, "Failed to get devx cq, cq is NULL"},
		{"thread_modify", [] { return qor_devx_xka_thread_state_modify(nullptr, 1, 2) == -EINVAL; },
		 "Failed to modify thread state, obj is NULL"},
		{"thread_query_obj", [] { return qor_devx_xka_thread_state_query(nullptr, 1, &id8) == -EINVAL; },
		 "Failed to query thread state, obj is NULL"},
		{"thread_query_out", [] { return qor_devx_xka_thread_state_query(obj(), 1, nullptr) == -EINVAL; },
		 "Failed to query thread state, op_state is NULL"},
	};
}

// A live card is set up although nothing should reach it: ctx() and obj() have to be real for the
// arguments that are not null.
class DevxNull : public devx_test::DevxCardTest, public testing::WithParamInterface<NullCase> {};

TEST_P(DevxNull, RefusedWithoutACommand)
{
	const NullCase &tc = GetParam();
	EXPECT_TRUE(tc.run());
	// This works because SetUp clears the recorder after allocating its transport domain; that
	// command would otherwise be found here.
	EXPECT_TRUE(zarnik_test::fw_records().empty());
	const auto lines = problems();
	if (tc.line.empty()) {
		EXPECT_TRUE(lines.empty());
	} else {
		ASSERT_EQ(lines.size(), 1u);
		EXPECT_TRUE(ends_with(lines[0].text, tc.line)) << lines[0].text;
	}
}

INSTANTIATE_TEST_SUITE_P(Wrappers, DevxNull, testing::ValuesIn(null_cases()),
			 [](const testing::TestParamInfo<NullCase> &i) { return i.param.name; });

using DevxRqt = devx_test::DevxCardTest;

TEST_F(DevxRqt, TableTooLargeForItsSizeFieldIsRefused)
{
	// One more than the largest accepted size: 32768 + 1 = 32769. It still fits the 16-bit
	// actual_size, so the wrapper sees the true number and not a truncated one.
	const uint32_t n = (1u << 15) + 1;
	// The RQ numbers follow the struct as a flexible array, so the allocation adds 4 bytes for
	// each, 131076 in all. calloc leaves every number 0.
	auto *a = static_cast<qor_devx_rqt_attr *>(calloc(1, sizeof(qor_devx_rqt_attr) + 4 * size_t(n)));
	a->actual_size = n;
	uint32_t id;
	// Cleared so that EINVAL can only come from the call below, not from earlier work.
	errno = 0;
	EXPECT_EQ(qor_devx_rqt_create(ctx(), a, &id), nullptr);
	EXPECT_EQ(errno, EINVAL);
	EXPECT_TRUE(zarnik_test::fw_records().empty());
	// The limit itself must go through. The same buffer is reused, now with one entry to spare.
	a->actual_size = 1u << 15;
	qor5dv_devx_obj *o = qor_devx_rqt_create(ctx(), a, &id);
	// A single record proves both halves: the refused table sent nothing and this one sent its
	// mailbox. The result o is not checked, since commands the card refuses are recorded as well,
	// and the destroy below accepts null.
	ASSERT_EQ(zarnik_test::fw_records().size(), 1u);
	// Reads 16 bits at bit 432, which is byte 54 of the mailbox. The expected 32768 is 0x8000, so
	// the field's top bit must arrive intact.
	EXPECT_EQ(zarnik_test::fw_records()[0].field(432, 16), 1u << 15);
	qor_devx_obj_destroy(o);
	free(a);
}

} // namespace
