/*
 * Runs the subject prefix check over a table of accepted and refused prefixes and compares the
 * return value and the captured log, so that a refusal must give exactly one error line with the
 * right wording and an acceptance must log nothing.
 */
#include <gtest/gtest.h>

#include <syslog.h>

#include "zarnik_test/log_lines.h"
#include "zarnik_config_internal.h"

namespace {

using zarnik_config::validate_nats_subject_prefix;

// The key merely ends up in the message, so the expected text below has to spell it the same way.
constexpr const char *kKey = "event_publisher.subject_prefix";

struct PrefixCase {
	const char *prefix;
	const char *message; /* null: accepted */
};

const PrefixCase kCases[] = {
	{"dpu", nullptr},
	{"dpu.vnet", nullptr},
	{"a.b.c-d_e", nullptr},
	{"", "must not be empty"},
	{".dpu", "must not contain an empty token (leading, trailing or consecutive '.')"},
	{".", "must not contain an empty token (leading, trailing or consecutive '.')"},
	{"dpu..vnet", "must not contain an empty token (leading, trailing or consecutive '.')"},
	{"dpu.", "must not end with '.'"},
	{"dpu vnet", "must not contain whitespace or control characters"},
	{"dpu\tvnet", "must not contain whitespace or control characters"},
	{"dpu\x7fvnet", "must not contain whitespace or control characters"},
	{"dpu.*", "must not contain NATS wildcard characters ('*' or '>')"},
	{"dpu.>", "must not contain NATS wildcard characters ('*' or '>')"},
	/* Characters are judged in order: the first offence names the message. */
	{"a b*", "must not contain whitespace or control characters"},
	{"*..", "must not contain NATS wildcard characters ('*' or '>')"},
	{"a..*", "must not contain an empty token (leading, trailing or consecutive '.')"},
};

TEST(SubjectPrefix, EachRuleWithItsMessage)
{
	for (const auto &c : kCases) {
		SCOPED_TRACE(std::string("prefix '") + c.prefix + "'");
		// Records of the previous case would otherwise be counted in this one.
		zarnik_test::syslog_clear();
		int ret = validate_nats_subject_prefix(kKey, c.prefix);
		auto lines = zarnik_test::log_lines();
		if (!c.message) {
			EXPECT_EQ(ret, 0);
			EXPECT_TRUE(lines.empty());
			continue;
		}
		EXPECT_EQ(ret, -22);
		// An ASSERT, because lines[0] is read next; a wrong count ends the whole test, not just
		// this case.
		ASSERT_EQ(lines.size(), 1u);
		EXPECT_EQ(lines[0].priority, LOG_ERR);
		EXPECT_EQ(lines[0].function, "validate_nats_subject_prefix");
		EXPECT_EQ(lines[0].message,
			  std::string("Invalid value for 'event_publisher.subject_prefix': ") + c.message);
	}
}

} // namespace
