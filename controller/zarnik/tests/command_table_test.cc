// The driver of the command tables on tables of its own: what a row sends
// and when, the checks across options, aliases, sub-command words, and the
// compile-time check of a table's shape.
#include <gtest/gtest.h>

#include <cstdlib>
#include <string>
#include <vector>

#include "zarnik_client/command_table.h"

namespace {

using namespace zarnik_client;

// The value may be left out: `-o` alone adds no member, while `-o5` and `-o 6` send 5 and 6. In
// `-o x` the x isn't taken as the value; it is left over and fails the parse.
constexpr value_check kOptionalNumber{.fn = check_number, .how = send::number, .arg = takes::optional_value};

// Members go out in row order, not in argument order: `-n 0x2 --mode=enable -t x` still sends text
// first and the constant second. Moving a row changes the expected strings of TableParse.
constexpr option_row kRows[] = {
	{'t', "text", &kText, "text"},
	constant("subcmd", 7),
	{'n', "number", &kNumber, "number", "NUMBER", kZeroIsAbsent},
	{'s', "switch", &kSwitch01, "switch"},
	{0, "mode", &kEnableDisable, "mode"},
	{'o', "optional", &kOptionalNumber, "optional"},
	{0, "refused", &kText, nullptr, nullptr, kRefused},
};
// kZeroIsAbsent on the n row matters here: `-s -n 0` breaks this rule, as a 0 counts as no -n at
// all.
constexpr rule kRules[] = {{need::implies, "s", "n", "-s needs -n"}};
// Aliases are applied ahead of the options, so `--mode=enable -md disable` sends "enable". With no
// value after it, `-md` is left to getopt, which reads the letter m and refuses it.
constexpr alias kAliases[] = {{"-md", "mode"}};
constexpr command_table kTable{
	.name = "t", .rows = kRows, .rules = kRules, .aliases = kAliases, .usage = "usage: t\n",
	.leftover = "t: unexpected argument '%s'", .flags = kReportUnknown | kUsageOnUnknown,
};
static_assert(well_formed(kTable));

/* The shapes the compile-time check refuses. */
constexpr option_row kTwoN[] = {{'n', "number", &kNumber, "number"}, {'n', "count", &kNumber, "count"}};
// Letters and long names differ here; the clash is the shared member, which would appear twice in
// one object.
constexpr option_row kTwoMembers[] = {{'n', "number", &kNumber, "number"}, {'c', "count", &kNumber, "number"}};
// The letter h is taken by the help: `-h` makes a run return 0.
constexpr option_row kHelpLetter[] = {{'h', "host", &kText, "host"}};
constexpr option_row kOneN[] = {{'n', "number", &kNumber, "number"}};
constexpr rule kRuleOnX[] = {{need::all, "x", nullptr, "x"}};
// The first side is in the table and the second isn't, so both sides of an implies rule have to be
// looked up.
constexpr rule kImpliesX[] = {{need::implies, "n", "x", "x"}};
constexpr alias kAliasOfX[] = {{"-xx", "x"}};
static_assert(!well_formed({.name = "t", .rows = kTwoN}));
static_assert(!well_formed({.name = "t", .rows = kTwoMembers}));
static_assert(!well_formed({.name = "t", .rows = kHelpLetter}));
static_assert(!well_formed({.name = "t", .rows = kOneN, .rules = kRuleOnX}));
static_assert(!well_formed({.name = "t", .rows = kOneN, .rules = kImpliesX}));
static_assert(!well_formed({.name = "t", .rows = kOneN, .aliases = kAliasOfX}));
// The same rows pass on their own, which shows that the three refusals above come from the added
// rule or alias, not from kOneN.
static_assert(well_formed({.name = "t", .rows = kOneN}));

// ret is 1 for a finished request, 0 after the help and -1 on a failure.
struct Outcome {
	int ret;
	std::string params; // unformatted JSON when ret is 1
	std::string out, err;
};

/* Runs `table` (as a sub-command) on the arguments after its word. */
Outcome run(const command_table &table, std::vector<std::string> args)
{
	// The table's name takes the place of argv[0]. The insertion must come before the loop below,
	// since it can move the strings that argv points into.
	args.insert(args.begin(), table.name);
	std::vector<char *> argv;
	for (auto &a : args)
		argv.push_back(a.data());
	argv.push_back(nullptr);
	params_builder params;
	// gtest allows one capture per stream at a time, so both start just before the call and end
	// right after it.
	testing::internal::CaptureStdout();
	testing::internal::CaptureStderr();
	Outcome o{run_sub(table, static_cast<int>(args.size()), argv.data(), params), "", "", ""};
	o.out = testing::internal::GetCapturedStdout();
	o.err = testing::internal::GetCapturedStderr();
	// After 0 or -1 no request is taken from the builder and params stays empty, which is what the
	// failing and help cases compare with.
	if (o.ret == 1) {
		cJSON *obj = params.release();
		char *text = cJSON_PrintUnformatted(obj);
		o.params = text ? text : "";
		free(text);
		cJSON_Delete(obj);
	}
	return o;
}

struct Case {
	const char *name;
	std::vector<std::string> args;
	int ret;
	const char *params;
	const char *err;
};

// gtest finds this by argument-dependent lookup; without it a failure would show the raw bytes of
// the case.
void PrintTo(const Case &c, std::ostream *os)
{
	*os << c.name;
}

class TableParse : public testing::TestWithParam<Case> {};

TEST_P(TableParse, RequestAndMessages)
{
	const Case &c = GetParam();
	const Outcome o = run(kTable, c.args);
	EXPECT_EQ(o.ret, c.ret);
	EXPECT_EQ(o.params, c.params);
	EXPECT_EQ(o.err, c.err);
	/* the usage follows every failure here, and the help */
	EXPECT_EQ(o.out, o.ret == 1 ? "" : "usage: t\n");
}

INSTANTIATE_TEST_SUITE_P(
	Cases, TableParse,
	testing::Values(
		Case{"MembersInRowOrder", {"-n", "0x2", "--mode=enable", "-t", "x"}, 1,
		     R"({"text":"x","subcmd":7,"number":2,"switch":0,"mode":"enable"})", ""},
		Case{"SwitchAlwaysSent", {"-s", "-n", "1"}, 1, R"({"subcmd":7,"number":1,"switch":1})", ""},
		Case{"CheckLabelAndName", {"-n", "x"}, -1, "",
		     "t: NUMBER option requires a numeric argument, not 'x'\n"},
		Case{"ZeroCountsAsAbsent", {"-s", "-n", "0"}, -1, "", "-s needs -n\n"},
		Case{"AliasValueChecked", {"-md", "on"}, -1, "",
		     "zarnik modify device: invalid mode 'on', must be 'enable' or 'disable'\n"},
		Case{"AliasBeforeOptions", {"--mode=enable", "-md", "disable"}, 1,
		     R"({"subcmd":7,"switch":0,"mode":"enable"})", ""},
		Case{"AliasWithoutValueLeftToGetopt", {"-md"}, -1, "", "t: invalid option -- 'm'\nInvalid t option\n"},
		Case{"OptionalValueLeftOut", {"-o"}, 1, R"({"subcmd":7,"switch":0})", ""},
		Case{"OptionalValueAttached", {"-o5"}, 1, R"({"subcmd":7,"switch":0,"optional":5})", ""},
		Case{"OptionalValueNextDigits", {"-o", "6"}, 1, R"({"subcmd":7,"switch":0,"optional":6})", ""},
		Case{"OptionalValueKeptWhenLeftOut", {"-o", "6", "-o"}, 1,
		     R"({"subcmd":7,"switch":0,"optional":6})", ""},
		Case{"OptionalValueNotADigit", {"-o", "x"}, -1, "", "t: unexpected argument 'x'\n"},
		Case{"RefusedOption", {"--refused", "a"}, -1, "", "Invalid t option\n"},
		Case{"Help", {"-t", "x", "-h"}, 0, "", ""}),
	[](const testing::TestParamInfo<Case> &info) { return std::string(info.param.name); });

/* Each kind of check across options on the switches -a, -b, -c. */
constexpr option_row kSwitches[] = {
	{'a', "a", &kSwitch1, "a"},
	{'b', "b", &kSwitch1, "b"},
	{'c', "c", &kSwitch1, "c"},
};

struct RuleCase {
	rule r;
	std::vector<std::string> args;
	bool holds;
};

void PrintTo(const RuleCase &c, std::ostream *os)
{
	*os << "kind " << static_cast<int>(c.r.kind) << " on \"" << c.r.options << "\":";
	for (const auto &a : c.args)
		*os << " " << a;
}

class TableRule : public testing::TestWithParam<RuleCase> {};

TEST_P(TableRule, HoldsOrFails)
{
	const RuleCase &c = GetParam();
	const command_table table{.name = "r", .rows = kSwitches, .rules = {&c.r, 1}};
	const Outcome o = run(table, c.args);
	EXPECT_EQ(o.ret, c.holds ? 1 : -1);
	EXPECT_EQ(o.err, c.holds ? "" : "failed\n");
}

// An implies rule holds when its first side is absent, as with `-b` alone; given -a, both b and c
// are needed. `-ab` counts as two options. No name generator is passed, so gtest numbers these
// tests by position.
INSTANTIATE_TEST_SUITE_P(Cases, TableRule,
			 testing::Values(RuleCase{{need::all, "ab", nullptr, "failed"}, {"-a", "-b"}, true},
					 RuleCase{{need::all, "ab", nullptr, "failed"}, {"-a", "-c"}, false},
					 RuleCase{{need::exactly_one, "ab", nullptr, "failed"}, {"-b"}, true},
					 RuleCase{{need::exactly_one, "ab", nullptr, "failed"}, {}, false},
					 RuleCase{{need::exactly_one, "ab", nullptr, "failed"}, {"-a", "-b"}, false},
					 RuleCase{{need::at_most_one, "ab", nullptr, "failed"}, {"-c"}, true},
					 RuleCase{{need::at_most_one, "ab", nullptr, "failed"}, {"-ab"}, false},
					 RuleCase{{need::any, "", nullptr, "failed"}, {"-c"}, true},
					 RuleCase{{need::any, "", nullptr, "failed"}, {}, false},
					 RuleCase{{need::implies, "a", "bc", "failed"}, {"-b"}, true},
					 RuleCase{{need::implies, "a", "bc", "failed"}, {"-a", "-b", "-c"}, true},
					 RuleCase{{need::implies, "a", "bc", "failed"}, {"-a", "-b"}, false}));

/* A sub-command word, and a word beginning with "-" reaching the table's own
 * options. */
constexpr option_row kLeafRows[] = {constant("subcmd", 1)};
constexpr command_table kLeaf{.name = "g leaf", .rows = kLeafRows, .leftover = "g leaf: no '%s'", .flags = kNoOptions};
constexpr sub_word kWords[] = {{"leaf", &kLeaf}};
// The constants differ, 1 in the leaf and 2 here, so the request shows which of the two tables
// built it.
constexpr option_row kGroupRows[] = {constant("subcmd", 2), {'l', "level", &kNumber, "level"}};
constexpr command_table kGroup{
	.name = "g", .rows = kGroupRows, .flags = kReportUnknown, .words = kWords, .missing_word = "g: no word",
	.invalid_word = "g: bad word %s",
};

// A first argument starting with "-" goes to the group's own rows. Another one is looked up among
// the words, and what follows it is the leaf's to parse, down to the leaf's own leftover message.
TEST(TableWords, SubCommandOrOwnOptions)
{
	EXPECT_EQ(run(kGroup, {"leaf"}).params, R"({"subcmd":1})");
	EXPECT_EQ(run(kGroup, {"leaf", "-h"}).ret, 0);
	EXPECT_EQ(run(kGroup, {"leaf", "x"}).err, "g leaf: no 'x'\n");
	EXPECT_EQ(run(kGroup, {"--level", "3"}).params, R"({"subcmd":2,"level":3})");
	EXPECT_EQ(run(kGroup, {"-h"}).ret, 0);
	EXPECT_EQ(run(kGroup, {}).err, "g: no word\n");
	EXPECT_EQ(run(kGroup, {"twig"}).err, "g: bad word twig\n");
	EXPECT_EQ(run(kGroup, {"-x"}).err, "g: invalid option -- 'x'\nInvalid g option\n");
}

} // namespace
