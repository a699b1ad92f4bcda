// The emulation library's settings.
#include <gtest/gtest.h>

#include <cerrno>
#include <cstdlib>
#include <string>

#include "child_run.h"
#include "plix/plix_settings.h"

namespace plix_test {
namespace {

// Follows a setting through three stages: text turned into a number, a name registered with a
// default and looked up, and the values a program finds when it starts. Registration reads the
// environment once and the first value stays, in a table of limited size. The cases that change
// the environment or fill that table therefore run in a child process, and the load-time cases
// start a separate program for each environment.
TEST(SettingsTest, ParseTable)
{
	// One suffix letter, in either case, multiplies by a power of 1024 and must end the text. The
	// large rows sit at the 64-bit limit: 17179869183G is (2^34 - 1) * 2^30 and fits, while
	// 17179869184G is 2^64 and gives ERANGE. A minus sign wraps, so -1 becomes the largest value.
	struct Case {
		const char *text;
		// Positive errno values, 22 being EINVAL; the lookup function reports its errors as
		// negative numbers instead.
		int error;
		uint64_t value;
	} cases[] = {
		{"2", 0, 2},
		{"0", 0, 0},
		{"1k", 0, 1024},
		{"1K", 0, 1024},
		{"2m", 0, 2ULL << 20},
		{"2M", 0, 2ULL << 20},
		{"3g", 0, 3ULL << 30},
		{"3G", 0, 3ULL << 30},
		{"", 0, 0},
		{"  7", 0, 7},
		{"+5", 0, 5},
		{"-1", 0, ~0ULL},
		{"18446744073709551615", 0, ~0ULL},
		{"17179869183G", 0, 17179869183ULL << 30},
		{"12x", 22, 0},
		{"1KB", 22, 0},
		{"1 K", 22, 0},
		{"abc", 22, 0},
		{"7 ", 22, 0},
		{"0x10", 22, 0},
		{"18446744073709551616", ERANGE, 0},
		{"99999999999999999999999", ERANGE, 0},
		{"17179869184G", ERANGE, 0},
		{"18014398509481984K", ERANGE, 0},
	};
	for (const Case &c : cases) {
		SCOPED_TRACE(std::string("text \"") + c.text + "\"");
		// A marker value: on an error the parser must leave the output as it was.
		uint64_t v = 12345;
		EXPECT_EQ(plix_env_parse(c.text, &v), c.error);
		EXPECT_EQ(v, c.error == 0 ? c.value : 12345u);
	}
}

TEST(SettingsTest, LoadTimeRegistrationInThisProcess)
{
	// Registered by the load-time constructors; nothing in the test
	// environment sets them.
	if (getenv(PLIX_DMA_Q_OPMODE) || getenv(PLIX_DMA_Q_DBMODE))
		GTEST_SKIP() << "settings present in the environment";
	EXPECT_EQ(plix_env_getenv(PLIX_DMA_Q_OPMODE), 0);
	EXPECT_EQ(plix_env_getenv(PLIX_DMA_Q_DBMODE), 0);
	// An unregistered name gives -22, which tells it apart from a registered setting at its
	// default of 0.
	EXPECT_EQ(plix_env_getenv("PLIX_NOT_A_SETTING"), -22);
}

TEST(SettingsTest, RegistrationRules)
{
	ChildResult r = run_in_child([] {
		setenv("PLIX_TEST_A", "5", 1);
		setenv("PLIX_TEST_BAD", "5x", 1);
		setenv("PLIX_TEST_BIG", "99999999999999999999", 1);
		// The environment wins over the default: 5 is stored, not 9.
		printf("add_a=%d\n", plix_env_add("PLIX_TEST_A", 9));
		// Neither the changed environment nor the new default counts now: the second registration
		// returns 0 and the lookup still gives 5.
		setenv("PLIX_TEST_A", "6", 1);
		printf("add_a_again=%d\n", plix_env_add("PLIX_TEST_A", 11));
		printf("a=%lld\n", (long long)plix_env_getenv("PLIX_TEST_A"));
		// Unusable text does not fall back to the default 3; the setting reads as -22. The
		// overflowing number below ends the same way, although the parser tells the two apart.
		plix_env_add("PLIX_TEST_BAD", 3);
		printf("bad=%lld\n", (long long)plix_env_getenv("PLIX_TEST_BAD"));
		plix_env_add("PLIX_TEST_BIG", 3);
		printf("big=%lld\n", (long long)plix_env_getenv("PLIX_TEST_BIG"));
		plix_env_add("PLIX_TEST_UNSET", 42);
		printf("unset=%lld\n", (long long)plix_env_getenv("PLIX_TEST_UNSET"));
		// Two load-time settings and the four above: 26 more fill the table.
		static char names[27][32];
		int failures = 0;
		// 2 + 4 + 26 = 32 entries. Each name has its own static buffer, so the names stay distinct
		// and valid until the child ends.
		for (int i = 0; i < 26; i++) {
			snprintf(names[i], sizeof(names[i]), "PLIX_TEST_FILL_%d", i);
			if (plix_env_add(names[i], static_cast<uint64_t>(i)))
				failures++;
		}
		printf("fill_failures=%d\n", failures);
		printf("last=%lld\n", (long long)plix_env_getenv("PLIX_TEST_FILL_25"));
		snprintf(names[26], sizeof(names[26]), "PLIX_TEST_ONE_TOO_MANY");
		printf("over=%d\n", plix_env_add(names[26], 1));
		printf("over_lookup=%lld\n", (long long)plix_env_getenv(names[26]));
		// A registered name still registers quietly when the table is full.
		printf("full_again=%d\n", plix_env_add("PLIX_TEST_A", 1));
	});
	ASSERT_EQ(r.exit_status, 0) << r.err;
	EXPECT_NE(r.out.find("add_a=0\nadd_a_again=0\na=5\n"), std::string::npos) << r.out;
	EXPECT_NE(r.out.find("bad=-22\n"), std::string::npos) << r.out;
	EXPECT_NE(r.out.find("big=-22\n"), std::string::npos) << r.out;
	EXPECT_NE(r.out.find("unset=42\n"), std::string::npos) << r.out;
	EXPECT_NE(r.out.find("fill_failures=0\nlast=25\n"), std::string::npos) << r.out;
	EXPECT_NE(r.out.find("plix_env_add failed - increase the PLIX_ENV_MAX_ENTRIES_NUM (32) value !\n"
			     "over=-22\nover_lookup=-22\nfull_again=0\n"),
		  std::string::npos)
		<< r.out;
}

// The values a freshly loaded program reads, for the environment it starts with.
TEST(SettingsTest, ReadOnceAtLoad)
{
	// A bad value spoils only its own setting, and the other keeps 0. Suffixes work at load as
	// well: 3G prints as 3 * 2^30 = 3221225472.
	struct Case {
		std::vector<std::string> env;
		const char *expect;
	} cases[] = {
		{{}, "OPMODE=0 DBMODE=0\n"},
		{{"PLIX_DMA_Q_OPMODE=2", "PLIX_DMA_Q_DBMODE=1"}, "OPMODE=2 DBMODE=1\n"},
		{{"PLIX_DMA_Q_OPMODE=1k"}, "OPMODE=1024 DBMODE=0\n"},
		{{"PLIX_DMA_Q_OPMODE=3G"}, "OPMODE=3221225472 DBMODE=0\n"},
		{{"PLIX_DMA_Q_OPMODE="}, "OPMODE=0 DBMODE=0\n"},
		{{"PLIX_DMA_Q_OPMODE=abc", "PLIX_DMA_Q_DBMODE=1KB"}, "OPMODE=-22 DBMODE=-22\n"},
		{{"PLIX_DMA_Q_OPMODE=12x"}, "OPMODE=-22 DBMODE=0\n"},
		{{"PLIX_DMA_Q_DBMODE=99999999999999999999"}, "OPMODE=0 DBMODE=-22\n"},
	};
	for (const Case &c : cases) {
		std::string trace;
		for (const auto &e : c.env)
			trace += e + " ";
		SCOPED_TRACE(trace);
		ChildResult r = run_program(PLIX_ENV_PROBE, c.env);
		ASSERT_EQ(r.exit_status, 0) << r.err;
		// The registration line comes first, then what main() printed.
		const size_t nl = r.out.find('\n');
		ASSERT_NE(nl, std::string::npos) << r.out;
		EXPECT_EQ(r.out.substr(nl + 1), c.expect);
	}
}

} // namespace
} // namespace plix_test
