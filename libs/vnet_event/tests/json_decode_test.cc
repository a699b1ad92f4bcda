/*
 * Checks the JSON decoder against a table of texts, each paired with the fields it must yield, and
 * then against input it must refuse. A row's Fields become a full record in to_event, and
 * same_event compares that with what the decoder wrote over a buffer of junk. Accepted text
 * returns 0 even when single members are unusable, and those keep their initial values. Text that
 * does not parse, a null pointer and extreme nesting give -22.
 */
#include <gtest/gtest.h>

#include <cstring>
#include <string>

#include "event_compare.h"
#include "vnet_event/vnet_event_sub.h"

namespace {

// The defaults are what the decoder must leave for a missing member: schema_version 1, the rest
// zero or empty. A row can therefore name just the fields its JSON changes.
struct Fields {
	uint32_t schema_version = 1;
	uint32_t type = 0;
	uint64_t timestamp_ns = 0;
	const char *vuid = "";
	uint16_t pf_index = 0;
	uint16_t vf_index = 0;
	uint32_t lm_state = 0;
	uint32_t driver_state = 0;
};

vnet_event to_event(const Fields &f)
{
	vnet_event ev = {};
	ev.schema_version = f.schema_version;
	ev.type = f.type;
	ev.timestamp_ns = f.timestamp_ns;
	// Copies at most 63 bytes; the zeroed record supplies the final NUL.
	strncpy(ev.vuid, f.vuid, sizeof(ev.vuid) - 1);
	ev.pf_index = f.pf_index;
	ev.vf_index = f.vf_index;
	ev.lm_state = f.lm_state;
	ev.driver_state = f.driver_state;
	return ev;
}

struct DecodeCase {
	const char *json;
	Fields want;
};

TEST(VnetEventJsonDecode, AcceptedForms)
{
	// Some numbers would expose truncation: 4294967297 is 2^32 + 1 and would turn into type 1,
	// while schema_version uses 4294967298, because a truncated 1 would look like its default. For
	// the driver state, a driver_state string wins even when its name is unknown; after that an
	// op_state string beats a numeric driver_state, so 5 with "FAILED" gives 3.
	const DecodeCase cases[] = {
		// The publisher's own body.
		{R"({"schema_version":1,"type":"VF_DRIVER_STATE_CHANGED","timestamp_ns":"123","vuid":"V1","pf_index":1,"vf_index":3,"lm_state":"SUSPENDED","driver_state":"DRIVER_OK"})",
		 {.type = 5, .timestamp_ns = 123, .vuid = "V1", .pf_index = 1, .vf_index = 3, .lm_state = 1, .driver_state = 2}},
		// Missing members leave the initial values.
		{R"({})", {}},
		{R"([1,2])", {}},
		{R"("text")", {}},
		// Member names ignore case; the first of two equal names counts.
		{R"({"TYPE":"VF_CREATED","Pf_Index":4,"pf_index":5})", {.type = 1, .pf_index = 4}},
		// Old names.
		{R"({"type":"VF_OP_STATE_CHANGED"})", {.type = 5}},
		{R"({"lm_state":"RESUMED"})", {.lm_state = 2}},
		{R"({"lm_state":"NONE"})", {.lm_state = 0}},
		{R"({"lm_state":"running"})", {.lm_state = 0}},
		{R"({"op_state":"FEATURES_OK"})", {.driver_state = 6}},
		{R"({"driver_state":5,"op_state":"FAILED"})", {.driver_state = 3}},
		{R"({"driver_state":"RESET","op_state":"FAILED"})", {.driver_state = 1}},
		{R"({"driver_state":"bogus","op_state":"FAILED"})", {.driver_state = 0}},
		{R"({"driver_state":4})", {.driver_state = 4}},
		{R"({"driver_state":"7"})", {.driver_state = 7}},
		{R"({"op_state":6})", {.driver_state = 6}},
		{R"({"driver_state":true,"op_state":"2"})", {.driver_state = 2}},
		{R"({"driver_state":-1})", {}},
		// Any other type string is 0; numbers are taken as they stand.
		{R"({"type":"VF_EXPLODED"})", {.type = 0}},
		{R"({"type":6})", {.type = 6}},
		{R"({"type":-6})", {.type = 0}},
		{R"({"type":"6"})", {.type = 0}},
		// Digit strings count only when digits make up the whole string.
		{R"({"pf_index":"12"})", {.pf_index = 12}},
		{R"({"pf_index":"12a"})", {}},
		{R"({"pf_index":" 12"})", {}},
		{R"({"pf_index":""})", {}},
		{R"({"pf_index":"-1"})", {}},
		{R"({"vf_index":7.9})", {.vf_index = 7}},
		{R"({"schema_version":"3"})", {.schema_version = 3}},
		{R"({"schema_version":-3})", {.schema_version = 1}},
		// A 32-bit field keeps its initial value when the number does not fit it.
		{R"({"type":4294967297})", {}},
		{R"({"type":4294967295})", {.type = 4294967295u}},
		{R"({"lm_state":4294967297})", {}},
		{R"({"driver_state":4294967297})", {}},
		{R"({"driver_state":"4294967297"})", {}},
		{R"({"driver_state":4294967297,"op_state":3})", {.driver_state = 3}},
		{R"({"schema_version":4294967298})", {}},
		{R"({"schema_version":"4294967298"})", {}},
		{R"({"schema_version":"12"})", {.schema_version = 12}},
		{R"({"schema_version":"12a"})", {}},
		{R"({"driver_state":"12"})", {.driver_state = 12}},
		{R"({"driver_state":"12a"})", {}},
		{R"({"type":"12"})", {}},
		{R"({"lm_state":"12"})", {}},
		// Indexes are kept in 16 bits.
		{R"({"pf_index":65536,"vf_index":"65537"})", {.pf_index = 0, .vf_index = 1}},
		// Timestamps above 2^53 keep every digit as strings.
		{R"({"timestamp_ns":"9007199254740993"})", {.timestamp_ns = 9007199254740993ull}},
		{R"({"timestamp_ns":"18446744073709551615"})", {.timestamp_ns = 18446744073709551615ull}},
		{R"({"timestamp_ns":"18446744073709551616"})", {}},
		{R"({"timestamp_ns":"99999999999999999999999"})", {}},
		{R"({"timestamp_ns":1000})", {.timestamp_ns = 1000}},
		{R"({"timestamp_ns":1e300})", {}},
		{R"({"timestamp_ns":-5})", {}},
		// Out-of-range numbers are another form.
		{R"({"type":1e400,"lm_state":1e30})", {}},
		// VUIDs: strings only, at most 63 characters.
		{R"({"vuid":12})", {}},
		{R"({"vuid":"0123456789012345678901234567890123456789012345678901234567890123456789"})",
		 {.vuid = "012345678901234567890123456789012345678901234567890123456789012"}},
	};
	for (const auto &c : cases) {
		vnet_event got;
		// With 0xa5 in each byte, a field the decoder fails to set shows up: {} must yield
		// schema_version 1, not 0xa5a5a5a5.
		memset(&got, 0xa5, sizeof(got));
		ASSERT_EQ(vnet_event_json_decode(c.json, &got), 0) << c.json;
		EXPECT_TRUE(same_event(got, to_event(c.want))) << c.json;
		// same_event stops at the VUID's first NUL, so the last byte needs a check of its own.
		EXPECT_EQ(got.vuid[63], '\0') << c.json;
	}
}

TEST(VnetEventJsonDecode, RejectsWhatIsNotJson)
{
	// A complete object followed by more text is refused too, so the decoder has to look past the
	// closing brace.
	const char *bad[] = {"", "{", "not json", R"({"type":"VF_CREATED"} trailing)", R"({"a":})", "\x01\x02"};
	for (const char *json : bad) {
		vnet_event got;
		EXPECT_EQ(vnet_event_json_decode(json, &got), -22) << json;
	}
	vnet_event got;
	EXPECT_EQ(vnet_event_json_decode(nullptr, &got), -22);
	EXPECT_EQ(vnet_event_json_decode("{}", nullptr), -22);
}

TEST(VnetEventJsonDecode, DeepNestingIsRefusedWithoutHarm)
{
	// The brackets balance, so the text is well-formed JSON and the refusal has to come from its
	// depth. A parser that recursed once per level without a limit could run out of stack here.
	std::string deep(100000, '[');
	deep += std::string(100000, ']');
	vnet_event got;
	EXPECT_EQ(vnet_event_json_decode(deep.c_str(), &got), -22);
}

} // namespace
