// Driver parameters: the request bytes and the parameter parser.
#include <cerrno>
#include <ostream>

#include "client_fixture.h"

namespace qordevm_test {
namespace {

using QordevmParam = ClientTest;

// A PARAM_GET answer for a parameter of `type` with (cmode, data) values.
struct Value {
	// Without a mode the CMODE attribute is left out of the value's nest, which is not the same as
	// sending mode 0.
	std::optional<uint8_t> cmode;
	std::vector<uint8_t> data; // empty with `absent`
	bool absent = false;
};

// Builds the answer as nested attributes: the device, then PARAM holding the name, the optional
// generic flag, the type and one nest per value. With `with_param` false the message ends after
// the device, so `type`, `values` and `generic` have no effect.
std::vector<uint8_t> param_msg(uint32_t seq, uint8_t type, std::vector<Value> values, bool generic = false,
			       bool with_param = true)
{
	nl_msg::Builder b(kFamilyId, 0, seq, portid());
	b.genl(QORDEVM_CMD_PARAM_GET).strz(QORDEVM_ATTR_DEV_BUS_NAME, kBus).strz(QORDEVM_ATTR_DEV_NAME, kDev);
	if (with_param) {
		b.nest(QORDEVM_ATTR_PARAM).strz(QORDEVM_ATTR_PARAM_NAME, "cmpl_eq_depth");
		if (generic)
			b.flag(QORDEVM_ATTR_PARAM_GENERIC);
		b.u8(QORDEVM_ATTR_PARAM_TYPE, type).nest(QORDEVM_ATTR_PARAM_VALUES_LIST);
		for (const auto &v : values) {
			b.nest(QORDEVM_ATTR_PARAM_VALUE);
			if (v.cmode)
				b.u8(QORDEVM_ATTR_PARAM_VALUE_CMODE, *v.cmode);
			// A zero-length attribute and a missing one are different answers: for type 6 the
			// first reads as true and the second as false. An empty `data` therefore still sends
			// the attribute, and leaving it out takes `absent`.
			if (!v.absent)
				b.data(QORDEVM_ATTR_PARAM_VALUE_DATA, v.data.data(), v.data.size());
			b.end();
		}
		// Closes VALUES_LIST first and then PARAM, the reverse of the order in which they were
		// opened.
		b.end().end();
	}
	return b.bytes();
}

TEST_F(QordevmParam, GetSendsTheName)
{
	struct qordevm_param param {};
	ASSERT_EQ(qordevm_dev_driver_param_get(dl_, "cmpl_eq_depth", &param), 0);
	nl_msg::Req r = last();
	expect_request(r, QORDEVM_CMD_PARAM_GET, NLM_F_REQUEST | NLM_F_ACK);
	// The two device attributes come first, so the name is the third.
	ASSERT_EQ(r.attrs.size(), 3u);
	EXPECT_EQ(r.attrs[2].type, QORDEVM_ATTR_PARAM_NAME);
	// The terminating NUL is part of the payload: 13 characters give 14 bytes.
	EXPECT_EQ(r.attrs[2].data.size(), strlen("cmpl_eq_depth") + 1);
	EXPECT_EQ(r.attrs[2].str(), "cmpl_eq_depth");
}

struct GetCase {
	// Also becomes the test's name suffix, so it has to be unique within the suite and made of
	// letters, digits and underscores.
	const char *name;
	// A function rather than ready bytes, because the answer must carry the sequence number of a
	// request that does not exist yet when the cases are built.
	std::function<std::vector<uint8_t>(uint32_t seq)> reply;
	int result;
	struct qordevm_param want; // starting from {0xee, 0xee, 0xeeeeeeee}
};

// gtest finds this by argument-dependent lookup, so it must stay in the namespace of GetCase. A
// failure then shows the case's name.
void PrintTo(const GetCase &c, std::ostream *os)
{
	*os << c.name;
}

class QordevmParamGet : public ClientTest, public testing::WithParamInterface<GetCase> {};

TEST_P(QordevmParamGet, ParserFillsOnlyDriverSpecificParameters)
{
	auto reply = GetParam().reply;
	answer_with([reply](const nl_msg::Req &r) { return std::vector<std::vector<uint8_t>>{reply(r.hdr.nlmsg_seq)}; });
	struct qordevm_param param;
	// Fills the struct with a pattern so that a field the parser leaves alone can be told from one
	// it sets to zero.
	memset(&param, 0xee, sizeof(param));
	EXPECT_EQ(qordevm_dev_driver_param_get(dl_, "cmpl_eq_depth", &param), GetParam().result);
	EXPECT_EQ(param.cmode, GetParam().want.cmode);
	EXPECT_EQ(param.nla_type, GetParam().want.nla_type);
	// Reading the whole 32-bit view also shows how wide the parser's write was. A u16 of 0x1234
	// over the pattern gives 0xeeee1234 on a little-endian host; a 32-bit write would have cleared
	// the upper half.
	EXPECT_EQ(param.u.val_u32, GetParam().want.u.val_u32);
}

// Stores the value through the 32-bit view whatever the type is, so that a case can spell out the
// bytes a narrower write leaves behind.
struct qordevm_param P(uint8_t cmode, uint8_t type, uint32_t raw)
{
	struct qordevm_param p;
	p.cmode = cmode;
	p.nla_type = type;
	p.u.val_u32 = raw;
	return p;
}

constexpr uint32_t kUntouched = 0xeeeeeeee;

// Values are taken in order and a later usable one replaces both mode and data: {0, 1024} followed
// by {1, 2048} ends as mode 1, value 2048. A value that is skipped leaves the earlier mode in
// place as well, hence P(0, 3, 9) in those cases. Type 5 stores its mode but no data, and a
// generic parameter succeeds with the struct still at its fill pattern.
INSTANTIATE_TEST_SUITE_P(
	Cases, QordevmParamGet,
	testing::Values(
		GetCase{"U32LaterValueWins",
			[](uint32_t s) { return param_msg(s, 3, {{0, u32_bytes(1024)}, {1, u32_bytes(2048)}}); }, 0,
			P(1, 3, 2048)},
		GetCase{"U16", [](uint32_t s) { return param_msg(s, 2, {{0, u16_bytes(0x1234)}}); }, 0,
			P(0, 2, 0xeeee1234)},
		GetCase{"U8", [](uint32_t s) { return param_msg(s, 1, {{2, {0x5a}}}); }, 0, P(2, 1, 0xeeeeee5a)},
		GetCase{"FlagPresentIsTrue", [](uint32_t s) { return param_msg(s, 6, {{1, {}}}); }, 0,
			P(1, 6, 0xeeeeee01)},
		GetCase{"FlagAbsentIsFalse",
			[](uint32_t s) {
				// For type 6 a value without data is a complete answer: the mode is stored and the
				// low byte becomes 0, giving 0xeeeeee00.
				Value v{1, {}, true};
				return param_msg(s, 6, {v});
			},
			0, P(1, 6, 0xeeeeee00)},
		GetCase{"ValueWithoutModeIsSkipped",
			[](uint32_t s) {
				Value no_mode{std::nullopt, u32_bytes(7)};
				return param_msg(s, 3, {{0, u32_bytes(9)}, no_mode});
			},
			0, P(0, 3, 9)},
		GetCase{"ValueWithoutDataIsSkipped",
			[](uint32_t s) {
				// The same missing attribute that means false for type 6 makes a u32 value
				// unusable, so mode 2 must not show up in the result.
				Value no_data{2, {}, true};
				return param_msg(s, 3, {{0, u32_bytes(9)}, no_data});
			},
			0, P(0, 3, 9)},
		GetCase{"ShortDataIsSkipped", [](uint32_t s) { return param_msg(s, 3, {{0, u32_bytes(9)}, {1, {1, 2}}}); },
			0, P(0, 3, 9)},
		GetCase{"OtherTypeSetsOnlyTheMode",
			[](uint32_t s) { return param_msg(s, 5, {{0, {'d', 'm', 'f', 's', 0}}}); }, 0,
			P(0, 5, kUntouched)},
		GetCase{"GenericIsLeftUntouched", [](uint32_t s) { return param_msg(s, 3, {{0, u32_bytes(1)}}, true); },
			0, P(0xee, 0xee, kUntouched)},
		GetCase{"NoParamFails", [](uint32_t s) { return param_msg(s, 3, {}, false, false); }, -EPROTO,
			P(0xee, 0xee, kUntouched)},
		GetCase{"ModeNotAU8Fails", [](uint32_t s) {
				// Assembled by hand because param_msg can write the mode only as a u8. The type
				// comes before the values and is already stored when the bad mode is met, so the
				// case expects nla_type 3 beside an untouched mode and value.
				nl_msg::Builder b(kFamilyId, 0, s, portid());
				b.genl(QORDEVM_CMD_PARAM_GET).strz(1, kBus).strz(2, kDev);
				b.nest(QORDEVM_ATTR_PARAM).strz(QORDEVM_ATTR_PARAM_NAME, "x").u8(QORDEVM_ATTR_PARAM_TYPE, 3);
				b.nest(QORDEVM_ATTR_PARAM_VALUES_LIST).nest(QORDEVM_ATTR_PARAM_VALUE);
				b.u16(QORDEVM_ATTR_PARAM_VALUE_CMODE, 1).u32(QORDEVM_ATTR_PARAM_VALUE_DATA, 5);
				b.end().end().end();
				return b.bytes();
			}, -ERANGE, P(0xee, 3, kUntouched)}),
	[](const testing::TestParamInfo<GetCase> &i) { return std::string(i.param.name); });

struct SetCase {
	const char *name;
	const char *param_name; // a parameter of the card's of that type and mode
	struct qordevm_param param;
	// No vector means the attribute must not be sent; an empty vector means it must be sent with
	// no payload.
	std::optional<std::vector<uint8_t>> data; // VALUE_DATA's payload, if sent
	bool acked = false; // the card refuses it (a text without its value): a bare ACK instead
};

void PrintTo(const SetCase &c, std::ostream *os)
{
	*os << c.name;
}

class QordevmParamSet : public ClientTest, public testing::WithParamInterface<SetCase> {};

TEST_P(QordevmParamSet, SendsModeNameTypeAndDataByType)
{
	const SetCase &c = GetParam();
	if (c.acked)
		acked();
	ASSERT_EQ(qordevm_dev_driver_param_set(dl_, c.param_name, &c.param), 0);
	nl_msg::Req r = last();
	expect_request(r, QORDEVM_CMD_PARAM_SET, NLM_F_REQUEST | NLM_F_ACK);
	// The order is bus, device, mode, name, type and then the data if there is any, which gives
	// five or six attributes. The fixed indexes below rely on it.
	ASSERT_EQ(r.attrs.size(), c.data ? 6u : 5u);
	EXPECT_EQ(r.attrs[2].type, QORDEVM_ATTR_PARAM_VALUE_CMODE);
	EXPECT_EQ(r.attrs[2].data, std::vector<uint8_t>{c.param.cmode});
	EXPECT_EQ(r.attrs[3].type, QORDEVM_ATTR_PARAM_NAME);
	EXPECT_EQ(r.attrs[3].data.size(), strlen(c.param_name) + 1);
	EXPECT_EQ(r.attrs[3].str(), c.param_name);
	EXPECT_EQ(r.attrs[4].type, QORDEVM_ATTR_PARAM_TYPE);
	EXPECT_EQ(r.attrs[4].data, std::vector<uint8_t>{c.param.nla_type});
	if (c.data) {
		EXPECT_EQ(r.attrs[5].type, QORDEVM_ATTR_PARAM_VALUE_DATA);
		EXPECT_EQ(r.attrs[5].data, *c.data);
	}
}

// Unlike P, this starts from zeroes and writes through the member that matches the type, as a
// caller of the library would. Wider values are cut to the member's size, and for type 6 anything
// but 0 becomes true.
struct qordevm_param S(uint8_t cmode, uint8_t type, uint32_t v)
{
	struct qordevm_param p {};
	p.cmode = cmode;
	p.nla_type = type;
	switch (type) {
	case 1:
		p.u.val_u8 = uint8_t(v);
		break;
	case 2:
		p.u.val_u16 = uint16_t(v);
		break;
	case 6:
		p.u.val_bool = v != 0;
		break;
	default:
		p.u.val_u32 = v;
	}
	return p;
}

// True and false of type 6 differ only in whether the data attribute is there, so neither carries
// a payload byte. Type 5 goes out with mode, name and type alone.
INSTANTIATE_TEST_SUITE_P(Cases, QordevmParamSet,
			 testing::Values(SetCase{"U8", "log_max_rqs", S(0, 1, 0x7f), std::vector<uint8_t>{0x7f}},
					 SetCase{"U16", "max_rq_depth", S(0, 2, 0x1234), u16_bytes(0x1234)},
					 SetCase{"U32", "async_eq_depth", S(1, 3, 64), u32_bytes(64)},
					 SetCase{"FlagTrueIsAnEmptyAttribute", "disable_fc", S(1, 6, 1), std::vector<uint8_t>{}},
					 SetCase{"FlagFalseSendsNoData", "disable_fc", S(1, 6, 0), std::nullopt},
					 SetCase{"OtherTypeSendsNoData", "flow_steering_mode", S(0, 5, 0), std::nullopt, true}),
			 [](const testing::TestParamInfo<SetCase> &i) { return std::string(i.param.name); });

TEST_F(QordevmParam, SetReturnsTheKernelsError)
{
	// The refusal's text has no full stop; the log line is expected with the "Error: " prefix and
	// a stop added.
	refuse(-EOPNOTSUPP, "Configuration mode not supported");
	struct qordevm_param p = S(2, 3, 1);
	EXPECT_EQ(qordevm_dev_driver_param_set(dl_, "async_eq_depth", &p), -EOPNOTSUPP);
	EXPECT_TRUE(zarnik_test::syslog_contains("Error: Configuration mode not supported."));
}

TEST_F(QordevmParam, NameTooLongForTheBufferIsRefusedLocally)
{
	// Counts what has been sent so far, so the final comparison holds whatever went out before
	// this point.
	const size_t sent = k().sent.size();
	// The name alone is 9000 bytes, and both calls must give up while building the message. An
	// unchanged count shows that no shortened request left the client.
	std::string huge(9000, 'n');
	struct qordevm_param p = S(0, 3, 1);
	EXPECT_EQ(qordevm_dev_driver_param_set(dl_, huge.c_str(), &p), -EMSGSIZE);
	EXPECT_EQ(qordevm_dev_driver_param_get(dl_, huge.c_str(), &p), -EMSGSIZE);
	EXPECT_EQ(k().sent.size(), sent);
}

} // namespace
} // namespace qordevm_test
