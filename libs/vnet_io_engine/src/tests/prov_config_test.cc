// Provider settings files and the choice of provider.

#include <gtest/gtest.h>

#include <cstring>
#include <ostream>
#include <string>
#include <syslog.h>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

#include <vnet_io_engine/zarnik_providers.h>

#include "prov_settings.h"
#include "zarnik_test/syslog_capture.h"

namespace {

using prov_test::settings_file_write;

// Compared by text against a file's content, so a row cannot ask for a regular file holding
// exactly this string.
const char *const dir_entry = "<directory>";

struct settings_file {
	std::string name;
	std::string content; // dir_entry makes a directory
};

// One row of the table: what to put on disk, then what the selection must answer. An expected
// error is matched as a substring of the first error logged, so a row may give just the start of
// the message.
struct settings_case {
	const char *what;
	bool make_dir;
	std::vector<settings_file> files;
	std::string chosen;
	int32_t score;
	zarnik_provider prov;
	std::string error; // an error line expected; empty: none at all
};

// googletest finds this overload by argument-dependent lookup and prints the row's name in
// failures; without it the struct would be dumped as raw bytes.
void PrintTo(const settings_case &c, std::ostream *os)
{
	*os << c.what;
}

// Builds a name of exactly len characters, since the two of "-k" are taken off the filler: 254
// gives 252 times 'a' plus "-k". len must be at least 2, or the subtraction wraps around.
std::string long_name(size_t len)
{
	/* A candidate: its part after the dash is "k". */
	return std::string(len - 2, 'a') + "-k";
}

// Both error strings must stay above the table: they are initialised in order of definition, and
// the rows copy them.
const std::string dir_error = "Failed to open config directory '/opt/dravolin/drvn_zarnik/providers'";
const std::string long_error =
	"Provider name in config file /opt/dravolin/drvn_zarnik/providers/a exceeds 254 characters";

// The expectations rest on a built-in default, libprovider-oqa with score 100, which a file must
// beat strictly: 101 wins, 100 does not. The score 4294967397 is 2^32 + 101, so narrowing to 32
// bits leaves 101 and the file wins. An over-long name also discards a valid name read earlier
// from the same file, while a valid name after it is still accepted.
const settings_case cases[] = {
	{"NoDirectory", false, {}, "libprovider-oqa", 100, PROV_OQA, dir_error},
	{"EmptyDirectory", true, {}, "libprovider-oqa", 100, PROV_OQA, ""},
	{"NameWithoutScoreLineScoresZero", true, {{"a", "provider=libprovider-xka\n"}}, "libprovider-oqa", 100,
	 PROV_OQA, ""},
	{"ScoreAboveDefault", true, {{"a", "provider=libprovider-xka\nscore=101\n"}}, "libprovider-xka", 101,
	 PROV_XKA, ""},
	{"TieWithDefaultKeepsDefault", true, {{"a", "provider=libprovider-xka\nscore=100\n"}}, "libprovider-oqa",
	 100, PROV_OQA, ""},
	{"KeysInAnyCaseAfterBlanksAndTabs", true, {{"a", " \t PROVIDER=libprovider-xka\n\t\tScOrE=150"}},
	 "libprovider-xka", 150, PROV_XKA, ""},
	{"CommentsAndBlankLines", true,
	 {{"a", "# provider=libprovider-oqa\n\nprovider=libprovider-xka\n   \n\t# score=5\n  #score=5\n"
		"score=150\n#score=50\n\n"}},
	 "libprovider-xka", 150, PROV_XKA, ""},
	{"LastLineOfFileWins", true,
	 {{"a", "provider=libprovider-oqa\nscore=300\nprovider=libprovider-xka\nscore=200\n"}}, "libprovider-xka",
	 200, PROV_XKA, ""},
	{"OnlyFirstWordCounts", true,
	 {{"a", "provider=libprovider-xka score=50\nscore=110\tprovider=libprovider-oqa\n"}}, "libprovider-xka", 110,
	 PROV_XKA, ""},
	{"FileWithoutNameIgnored", true, {{"a", "score=500\n# provider=libprovider-xka\n"}}, "libprovider-oqa", 100,
	 PROV_OQA, ""},
	{"DotFileSkipped", true, {{".hidden", "provider=libprovider-xka\nscore=500\n"}}, "libprovider-oqa", 100,
	 PROV_OQA, ""},
	{"DirectorySkipped", true, {{"sub", dir_entry}}, "libprovider-oqa", 100, PROV_OQA, ""},
	{"StrictlyHigherScoreWins", true,
	 {{"a", "provider=libprovider-xka\nscore=150\n"}, {"b", "provider=libprovider-k\nscore=151\n"}},
	 "libprovider-k", 151, PROV_XKA, ""},
	{"StrictlyHigherScoreWinsOtherWay", true,
	 {{"a", "provider=libprovider-k\nscore=151\n"}, {"b", "provider=libprovider-oqa\nscore=150\n"}},
	 "libprovider-k", 151, PROV_XKA, ""},
	{"NegativeScore", true, {{"a", "provider=libprovider-xka\nscore=-500\n"}}, "libprovider-oqa", 100, PROV_OQA,
	 ""},
	{"ScoreWithoutDigitsIsZero", true, {{"a", "provider=libprovider-xka\nscore=abc\n"}}, "libprovider-oqa", 100,
	 PROV_OQA, ""},
	{"ScoreEndsAtFirstNonDigit", true, {{"a", "provider=libprovider-xka\nscore=+150abc\n"}}, "libprovider-xka",
	 150, PROV_XKA, ""},
	{"ScoreNarrowedTo32Bits", true, {{"a", "provider=libprovider-xka\nscore=4294967397\n"}}, "libprovider-xka",
	 101, PROV_XKA, ""},
	{"NameWithoutDash", true, {{"a", "provider=libproviderxka\nscore=500\n"}}, "libprovider-oqa", 100, PROV_OQA,
	 ""},
	{"NameEndingWithDash", true, {{"a", "provider=libprovider-\nscore=500\n"}}, "libprovider-oqa", 100, PROV_OQA,
	 ""},
	{"NameWithVersionAfterName", true, {{"a", "provider=libprovider-xka-1.0\nscore=500\n"}}, "libprovider-oqa",
	 100, PROV_OQA, ""},
	{"SingleLetterCandidateSelectsXka", true, {{"a", "provider=libprovider-k\nscore=500\n"}}, "libprovider-k",
	 500, PROV_XKA, ""},
	{"OqaAboveDefault", true, {{"a", "provider=libprovider-oqa\nscore=500\n"}}, "libprovider-oqa", 500, PROV_OQA,
	 ""},
	{"OtherOqaCandidateSelectsXka", true, {{"a", "provider=vendor-oq\nscore=500\n"}}, "vendor-oq", 500, PROV_XKA,
	 ""},
	{"LongestNameAccepted", true, {{"a", "provider=" + long_name(254) + "\nscore=101\n"}}, long_name(254), 101,
	 PROV_XKA, ""},
	{"OverLongNameRefused", true, {{"a", "provider=" + long_name(255) + "\nscore=101\n"}}, "libprovider-oqa", 100,
	 PROV_OQA, long_error},
	{"OverLongNameThenValidName", true,
	 {{"a", "provider=" + long_name(300) + "\nprovider=libprovider-xka\nscore=101\n"}}, "libprovider-xka", 101,
	 PROV_XKA, long_error},
	{"ValidNameThenOverLongName", true,
	 {{"a", "provider=libprovider-xka\nscore=101\nprovider=" + long_name(255) + "\n"}}, "libprovider-oqa", 100,
	 PROV_OQA, long_error},
};

// Lower syslog numbers are more severe, so the test keeps LOG_ERR and everything worse, and drops
// warnings and below.
std::vector<zarnik_test::SyslogRecord> errors()
{
	std::vector<zarnik_test::SyslogRecord> out;
	for (const auto &r : zarnik_test::syslog_records())
		if (r.priority <= LOG_ERR)
			out.push_back(r);
	return out;
}

class SettingsTest : public testing::TestWithParam<settings_case> {
protected:
	// The captured records outlive a single test, so they are emptied here; otherwise an error
	// from an earlier row would fail a row that expects none.
	void SetUp() override { zarnik_test::syslog_clear(); }
};

TEST_P(SettingsTest, Choice)
{
	const settings_case &c = GetParam();
	// Must come before the loop, because a mkdir for a subdirectory needs its parent to exist.
	if (c.make_dir)
		prov_test::settings_dir_create();
	for (const auto &f : c.files) {
		if (f.content == dir_entry)
			ASSERT_EQ(mkdir((prov_test::settings_dir + "/" + f.name).c_str(), 0755), 0);
		else
			settings_file_write(f.name, f.content);
	}

	// The returned entry belongs to the provider list, so name and score are checked before the
	// purge below.
	const provider_name *choice = zarnik_providers_list_init_and_select();
	ASSERT_NE(choice, nullptr);
	EXPECT_EQ(std::string(choice->name), c.chosen);
	EXPECT_EQ(choice->score, c.score);
	zarnik_providers_list_purge();

	// Asks again from an empty list, this time for the enum. Several names map to one value:
	// libprovider-k and vendor-oq both give PROV_XKA.
	EXPECT_EQ(zarnik_providers_get_from_config(), c.prov);

	// Collected after both calls, so an error logged by either one breaks a row that expects
	// silence.
	auto errs = errors();
	if (c.error.empty()) {
		// The streamed text is evaluated only when the check fails, and then the vector has a
		// first element.
		EXPECT_TRUE(errs.empty()) << errs.front().text;
	} else {
		// Has to be an ASSERT: going on with an empty vector would make front() undefined.
		ASSERT_FALSE(errs.empty());
		EXPECT_NE(errs.front().text.find(c.error), std::string::npos) << errs.front().text;
	}
}

// The row's name becomes part of the test name, so it must be unique and hold only letters, digits
// or underscores.
INSTANTIATE_TEST_SUITE_P(Files, SettingsTest, testing::ValuesIn(cases),
			 [](const testing::TestParamInfo<settings_case> &info) { return info.param.what; });

class SelectionTest : public testing::Test {
protected:
	void SetUp() override { zarnik_test::syslog_clear(); }
};

// Among equal scores above the default, the file the directory yields last wins.
TEST_F(SelectionTest, EqualScoresFileYieldedLastWins)
{
	settings_file_write("one", "provider=libprovider-xka\nscore=200\n");
	settings_file_write("two", "provider=libprovider-oqa\nscore=200\n");
	std::string last;
	// The order in which a directory yields its entries is up to the file system, so the expected
	// winner is worked out at run time.
	for (const auto &name : prov_test::settings_dir_order())
		if (name == "one" || name == "two")
			last = name;
	// Without this check an empty name would pass for "two" in the comparisons below.
	ASSERT_FALSE(last.empty());

	const provider_name *choice = zarnik_providers_list_init_and_select();
	EXPECT_EQ(std::string(choice->name), last == "one" ? "libprovider-xka" : "libprovider-oqa");
	EXPECT_EQ(choice->score, 200);
	zarnik_providers_list_purge();
	EXPECT_EQ(zarnik_providers_get_from_config(), last == "one" ? PROV_XKA : PROV_OQA);
}

TEST_F(SelectionTest, EntryThatCannotBeStattedIsSkipped)
{
	settings_file_write("a", "provider=libprovider-xka\nscore=150\n");
	// symlink succeeds although the target is missing; the entry is then listed, but a stat that
	// follows it fails. The valid file beside it shows that the scan goes on.
	ASSERT_EQ(symlink("/nonexistent/target", (prov_test::settings_dir + "/dangling").c_str()), 0);

	const provider_name *choice = zarnik_providers_list_init_and_select();
	EXPECT_EQ(std::string(choice->name), "libprovider-xka");
	zarnik_providers_list_purge();
	EXPECT_TRUE(zarnik_test::syslog_contains(
		"Failed to stat config file '/opt/dravolin/drvn_zarnik/providers/dangling'"));
}

// A choice stays valid until the next purge, also across a second selection.
TEST_F(SelectionTest, ChoiceValidUntilPurge)
{
	settings_file_write("a", "provider=libprovider-xka\nscore=150\n");
	const provider_name *first = zarnik_providers_list_init_and_select();
	// Changes the winner between the two selections, 160 against 150, so storage reused by the
	// second one would show up in first.
	settings_file_write("b", "provider=libprovider-k\nscore=160\n");
	const provider_name *second = zarnik_providers_list_init_and_select();

	EXPECT_EQ(std::string(first->name), "libprovider-xka");
	EXPECT_EQ(first->score, 150);
	EXPECT_EQ(std::string(second->name), "libprovider-k");
	zarnik_providers_list_purge();
}

} // namespace
