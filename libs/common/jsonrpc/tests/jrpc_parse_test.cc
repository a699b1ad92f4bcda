#include <gtest/gtest.h>

#include <string>

#include "jrpc_internal.h"

namespace {

using jrpc::parse_request;
using jrpc::parse_status;

parse_status status_of(const std::string &text)
{
	// std::string keeps a NUL after its bytes, as the connection buffer does.
	jrpc::parse_result r = parse_request(text.c_str(), text.size());
	cJSON_Delete(r.value);
	return r.status;
}

const char *const kRequests[] = {
	R"({"method":"echo","params":{"a":1},"id":1})",
	"  {\n\t\"jsonrpc\" : \"2.0\",\r\n \"method\": \"query\", \"params\": [ true, false, null ], \"id\": \"x-1\" }",
	R"({"method":"m","params":{"s":"q\"uo\\te\/\b\f\n\r\t\u00e9\uD83D\uDE00","n":[-0,0.5,-12.25e+3,7E-2,1e9,123],"o":{"d":{"e":[[],{}]}}},"id":-3.5})",
	R"({"method":"weird keys","params":{"":"","{[":"]}",",":":"},"id":0})",
};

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
	const std::string first = R"({"method":"a"})";
	const std::string text = first + "\n{\"method\":";
	jrpc::parse_result r = parse_request(text.c_str(), text.size());
	ASSERT_EQ(r.status, parse_status::complete);
	EXPECT_EQ(r.consumed, first.size());
	cJSON_Delete(r.value);
}

TEST(JrpcParse, BrokenTextIsRecognisedBeforeItsEnd)
{
	const std::string cases[] = {
		R"({"method" x)",        R"({"method":"a" "id")", R"({"method":"a" "id)",
		R"({"a":tru})",          R"({"a":trux)",          R"({"a":nul1)",
		R"({"a":"\x)",           R"({"a":"\u12G)",        R"({"a":-x)",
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
	EXPECT_EQ(status_of(std::string(CJSON_NESTING_LIMIT - 1, '[')), parse_status::unfinished);
}

TEST(JrpcParse, ScanClassifiesPrefixesAndValues)
{
	using jrpc::scan_status;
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
		{"{\"a\":1.e", scan_status::invalid},
		{"{\"a\":1 \"b", scan_status::invalid},
		{"[}", scan_status::invalid},
	};
	for (const auto &c : cases)
		EXPECT_EQ(jrpc::scan_text(c.text, strlen(c.text)), c.expected) << c.text;
}

} // namespace
