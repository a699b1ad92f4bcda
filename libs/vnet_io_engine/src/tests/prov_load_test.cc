// Opening the provider plug-ins, as a service linked against libmurlo.so does.
// The stand-in plug-ins answer coredump_create with 1 (oqa) or 2 (xka).

#include <gtest/gtest.h>

#include <cerrno>
#include <cstdio>
#include <string>
#include <syslog.h>

#include <vnet_io_engine/zarnik_providers.h>

#include "prov_settings.h"
#include "zarnik_test/syslog_capture.h"

namespace {

constexpr int oqa_mark = 1;
constexpr int xka_mark = 2;

// Runs a shell command and returns its standard output. The result is empty when the pipe cannot
// be opened, and the exit status is dropped, so callers judge by the text alone.
std::string command_output(const std::string &cmd)
{
	std::string out;
	FILE *p = popen(cmd.c_str(), "r");
	if (!p)
		return out;
	char buf[512];
	size_t n;
	while ((n = fread(buf, 1, sizeof(buf), p)) > 0)
		out.append(buf, n);
	pclose(p);
	return out;
}

// The priority must match exactly, while the text may be any part of the record.
bool logged_at(int priority, const std::string &text)
{
	for (const auto &r : zarnik_test::syslog_records())
		if (r.priority == priority && r.text.find(text) != std::string::npos)
			return true;
	return false;
}

class LoadTest : public testing::Test {
protected:
	// Only the log is reset here: an opened plug-in and its active table are left as they are, so
	// tests that expect no table need a process in which no plug-in was opened before.
	void SetUp() override { zarnik_test::syslog_clear(); }
};

TEST_F(LoadTest, NoTableBeforeAPluginIsOpened)
{
	EXPECT_EQ(zarnik_prov_coredump_create(nullptr), -EOPNOTSUPP);
}

TEST_F(LoadTest, OpenedPluginRegistersItsTable)
{
	ASSERT_EQ(zarnik_providers_load(PROV_XKA), 0);
	EXPECT_EQ(zarnik_prov_coredump_create(nullptr), xka_mark);
	EXPECT_TRUE(logged_at(LOG_INFO, "Provider libprovider-xka.so is loaded"));
}

TEST_F(LoadTest, LastRegistrationWins)
{
	ASSERT_EQ(zarnik_providers_load(PROV_XKA), 0);
	// Opening oqa runs its constructor, which registers over the xka table, so the answer goes
	// from 2 to 1.
	ASSERT_EQ(zarnik_providers_load(PROV_OQA), 0);
	EXPECT_EQ(zarnik_prov_coredump_create(nullptr), oqa_mark);

	/* A plug-in the process already holds is not constructed again. */
	ASSERT_EQ(zarnik_providers_load(PROV_XKA), 0);
	EXPECT_EQ(zarnik_prov_coredump_create(nullptr), oqa_mark);
}

TEST_F(LoadTest, UnknownProviderRefused)
{
	EXPECT_EQ(zarnik_providers_load(static_cast<zarnik_provider>(2)), -EINVAL);
	EXPECT_EQ(zarnik_prov_coredump_create(nullptr), -EOPNOTSUPP);
}

TEST_F(LoadTest, FromConfigWithoutSettingsOpensOqa)
{
	// Starts as the other provider, so the check on prov proves the call stored its choice.
	zarnik_provider prov = PROV_XKA;
	ASSERT_EQ(zarnik_providers_load_from_config(&prov), 0);
	EXPECT_EQ(prov, PROV_OQA);
	EXPECT_EQ(zarnik_prov_coredump_create(nullptr), oqa_mark);
	EXPECT_TRUE(logged_at(LOG_INFO, "Provider libprovider-oqa.so is loaded"));
}

TEST_F(LoadTest, FromConfigOpensChosenPlugin)
{
	prov_test::settings_file_write("a", "provider=libprovider-xka\nscore=101\n");
	zarnik_provider prov = PROV_OQA;
	ASSERT_EQ(zarnik_providers_load_from_config(&prov), 0);
	EXPECT_EQ(prov, PROV_XKA);
	EXPECT_EQ(zarnik_prov_coredump_create(nullptr), xka_mark);
}

// A settings choice after the library's own xka load replaces the xka table.
TEST_F(LoadTest, SettingsChoiceReplacesEarlierTable)
{
	ASSERT_EQ(zarnik_providers_load(PROV_XKA), 0);
	zarnik_provider prov = PROV_XKA;
	ASSERT_EQ(zarnik_providers_load_from_config(&prov), 0);
	EXPECT_EQ(prov, PROV_OQA);
	EXPECT_EQ(zarnik_prov_coredump_create(nullptr), oqa_mark);
}

// The plug-ins resolve the registration from the process, not from a linked library.
TEST_F(LoadTest, PluginsHaveNoLinkTimeDependencyOnTheLibrary)
{
	for (const char *name : {"libprovider-oqa.so", "libprovider-xka.so"}) {
		std::string path = std::string(TEST_PLUGIN_DIR) + "/" + name;
		std::string needed = command_output("readelf -d " + path + " | grep NEEDED");
		// A plug-in file that is absent yields no text and passes this check; the nm check below
		// then fails, as it needs the symbol in the output.
		EXPECT_EQ(needed.find("murlo"), std::string::npos) << needed;
		std::string undefined = command_output("nm -D --undefined-only " + path);
		EXPECT_NE(undefined.find("zarnik_prov_ops_register"), std::string::npos) << undefined;
	}
}

} // namespace
