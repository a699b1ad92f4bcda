/*
 * Checks how the request parser sorts text into complete, unfinished and broken, which decides
 * whether a reader should act, wait for more bytes or give up. Valid requests are cut at every
 * byte position and must stay unfinished until whole, while text that no further byte can repair
 * must be broken at once. The last test takes cJSON as the reference and compares its verdict with
 * the parser's for each entry of a table. Most checks go through one helper that parses, frees the
 * value and keeps the status.
 */
#include <gtest/gtest.h>

#include <string>

#include "jrpc_internal.h"

namespace {

using jrpc::parse_request;
using jrpc::parse_status;

// Frees the value whatever the status is; cJSON_Delete accepts null, so unfinished and broken
// results need no separate path.
parse_status status_of(const std::string &text)
{
	// std::string keeps a NUL after its bytes, as the connection buffer does.
	jrpc::parse_result r = parse_request(text.c_str(), text.size());
	cJSON_Delete(r.value);
	return r.status;
}

// Between them these hold whitespace around tokens, escapes with a surrogate pair, several number
// forms and deep nesting. The last one puts brackets, commas and colons inside strings, where they
// must not count as structure.
const char *const kRequests[] = {
	R"({"method":"echo","params":{"a":1},"id":1})",
	"  {\n\t\"jsonrpc\" : \"2.0\",\r\n \"method\": \"query\", \"params\": [ true, false, null ], \"id\": \"x-1\" }",
	R"({"method":"m","params":{"s":"q\"uo\\te\/\b\f\n\r\t\u00e9\uD83D\uDE00","n":[-0,0.5,-12.25e+3,7E-2,1e9,123],"o":{"d":{"e":[[],{}]}}},"id":-3.5})",
	R"({"method":"weird keys","params":{"":"","{[":"]}",",":":"},"id":0})",
};

// Each text is an object whose closing brace is its last byte, so no shorter prefix is a whole
// value. The cuts start at 0, which makes the empty text unfinished as well.
TEST(JrpcParse, EveryCutOfAValidRequestIsUnfinished)
{
	for (const char *req : kRequests) {
		const std::string text(req);
		SCOPED_TRACE(text);
		jrpc::parse_result full = parse_request(text.c_str(), text.size());
		ASSERT_EQ(full.status, parse_status::complete);
		EXPECT_EQ(full.consumed, text.size());
		cJSON_Delete(full.value);
		for (size_t k = 0; k < text.size(); k++)
			ASSERT_EQ(status_of(text.substr(0, k)), parse_status::unfinished)
				<< "cut after " << k << " bytes: " << text.substr(0, k);
	}
}

TEST(JrpcParse, TrailingBytesStayForTheNextRequest)
{
	// The first request is 14 bytes long, so `consumed` must be 14: the newline and the start of
	// the next request are left to the caller.
	const std::string first = R"({"method":"a"})";
	const std::string text = first + "\n{\"method\":";
	jrpc::parse_result r = parse_request(text.c_str(), text.size());
	ASSERT_EQ(r.status, parse_status::complete);
	EXPECT_EQ(r.consumed, first.size());
	cJSON_Delete(r.value);
}

TEST(JrpcParse, BrokenTextIsRecognisedBeforeItsEnd)
{
	// Many of these also lack their closing brace, yet must not count as unfinished, since waiting
	// for more bytes could not mend them. The text with a NUL is built with its length, 10,
	// because a plain literal conversion would stop after the colon.
	const std::string cases[] = {
		R"({"method" x)",        R"({"method":"a" "id")", R"({"method":"a" "id)",
		R"({"a":tru})",          R"({"a":trux)",          R"({"a":nul1)",
		R"({"a":"\x)",           R"({"a":"\uD800x)",      R"({"a":-x)",
		R"({"a":1.e})",          R"({"a":1e})",           R"({"a":1e+})",
		R"({"a"::1)",            R"({,)",                 R"({x)",
		R"([1,])",
		R"({"a":[1})",           R"(])",                  R"(x)",
		R"({"a":"b"]})",         R"({'a':1})",            std::string("{\"a\":\0\"b\"}", 10),
		std::string(CJSON_NESTING_LIMIT + 1, '['),
	};
	for (const auto &text : cases)
		EXPECT_EQ(status_of(text), parse_status::broken) << text;
}

TEST(JrpcParse, DeepButAllowedNestingIsUnfinished)
{
	// One level below the limit; the last case of the previous test is one level above it and
	// broken.
	EXPECT_EQ(status_of(std::string(CJSON_NESTING_LIMIT - 1, '[')), parse_status::unfinished);
}

TEST(JrpcParse, ScanClassifiesPrefixesAndValues)
{
	using jrpc::scan_status;
	// The scan stops at the end of the first value, so what follows a whole top-level value does
	// not matter. Inside a container it does: 1.5.3 alone is complete after 1.5, but in an array
	// the second point stands where a comma or bracket must be.
	struct {
		const char *text;
		scan_status expected;
	} cases[] = {
		{"", scan_status::incomplete},
		{"   ", scan_status::incomplete},
		{"{\"a\":\"b\\", scan_status::incomplete},
		{"{\"a\":\"\\u00", scan_status::incomplete},
		{"{\"a\":-", scan_status::incomplete},
		{"{\"a\":1.5e", scan_status::incomplete},
		{"{\"a\":fal", scan_status::incomplete},
		{"{\"a\":1} trailing", scan_status::complete},
		{"[[]]", scan_status::complete},
		{"\"str\"", scan_status::complete},
		{"{\"a\":01}", scan_status::complete}, /* cJSON takes leading zeros */
		{"{\"a\":1.}", scan_status::complete},  /* and a trailing point */
		{"{\"a\":1.e", scan_status::incomplete}, /* 1.e5 is a number to cJSON */
		{"{\"a\":1.e}", scan_status::invalid},
		{"1.5.3", scan_status::complete}, /* cJSON takes 1.5 and leaves the rest */
		{"[1.5.3]", scan_status::invalid},
		{"{\"a\":1 \"b", scan_status::invalid},
		{"[}", scan_status::invalid},
	};
	// strlen is enough here because none of these texts contains a NUL byte.
	for (const auto &c : cases)
		EXPECT_EQ(jrpc::scan_text(c.text, strlen(c.text)), c.expected) << c.text;
}

// The scan must take exactly what cJSON takes: a request cJSON accepts is
// unfinished at every proper prefix and complete when whole, and one cJSON
// refuses is broken. Each text's verdict is cJSON's own, checked against the
// one written beside it so that the table keeps its edge cases on both sides.
TEST(JrpcParse, ScanAgreesWithCjson)
{
	// Some literals are split in two, as in "\x1f" "1", because a hex escape takes every hex digit
	// that follows and would swallow the 1.
	const struct {
		std::string text;
		bool accepted;
	} cases[] = {
		{"{\x0b}", true},
		{"{\"a\"\x01:\x1f" "1\x20,\"b\"\x7f:1}", false},
		{"[\x01 1\x0c,\x1b" "2]", true},
		{"\xEF\xBB\xBF{\"a\":1}", true},
		{"\xEF\xBB\xBF \xEF\xBB\xBF{}", false},
		{" \xEF\xBB\xBF{}", false},
		{"\xEF\xBB{}", false},
		{R"({"a":-.5})", true},
		{R"({"a":1.e5})", true},
		{R"({"a":-1.e-5,"b":00,"c":1E+5,"d":-0,"e":1.})", true},
		{R"({"a":-.})", false},
		{R"({"a":.5})", false},
		{R"({"a":+1})", false},
		{R"({"a":-+1})", false},
		{R"({"a":1e})", false},
		{R"({"a":1e+})", false},
		{R"({"a":1.5.3})", false},
		{R"({"a":1e5e})", false},
		{R"({"a":1-})", false},
		{R"({"a":0x10})", false},
		{"{\"a\":" + std::string(200, '1') + "}", true},
		{R"({"a":"\u00zz"})", true},
		{R"({"\uzzzz\u12G!":"\u0000"})", true},
		{R"({"a":"\uabc\"x"})", true},  /* the four bytes hold an escaped quote */
		{R"({"a":"\uabc\\"})", true}, /* a backslash takes the closing quote */
		{R"({"a":"\u"})", false},
		{R"({"a":"\uD83D\uDE00","b":"\udbff\uDFFF"})", true},
		{R"({"a":"\uDC00"})", false},
		{R"({"a":"\uD800"})", false},
		{R"({"a":"\uD800x\uDC00"})", false},
		{R"({"a":"\uD800\u00zz"})", false},
		{R"({"a":"\uD800\uE000"})", false},
		{R"({"a":"\uD800\uDC0"})", false},
		{R"({"a":"\x"})", false},
		{"[\"\x01\x7f\xff\"]", true},
		{R"({"a":truex})", false},
		{R"({"method":"m","params":[true,false,null,{},[]],"id":1})", true},
	};
	for (const auto &c : cases) {
		SCOPED_TRACE(c.text);
		// The final 0 means cJSON does not demand that the text end after the value.
		cJSON *v = cJSON_ParseWithOpts(c.text.c_str(), nullptr, 0);
		const bool accepted = v != nullptr;
		cJSON_Delete(v);
		// Stops the test if the linked cJSON disagrees with the table, before the scan is judged
		// against a wrong expectation.
		ASSERT_EQ(accepted, c.accepted) << "cJSON's verdict differs from the table";
		if (!accepted) {
			// Refused text has to be broken and not merely unfinished, or a connection would wait
			// for a remainder that cannot help.
			EXPECT_EQ(status_of(c.text), parse_status::broken);
			continue;
		}
		jrpc::parse_result full = parse_request(c.text.c_str(), c.text.size());
		EXPECT_EQ(full.status, parse_status::complete);
		EXPECT_EQ(full.consumed, c.text.size());
		cJSON_Delete(full.value);
		// Accepted texts get the same cut at every position as the plain requests above, so the
		// leniencies of cJSON hold for partial input too.
		for (size_t k = 0; k < c.text.size(); k++)
			ASSERT_EQ(status_of(c.text.substr(0, k)), parse_status::unfinished)
				<< "cut after " << k << " bytes: " << c.text.substr(0, k);
	}
}

} // namespace
