// Opening a provider plug-in that the loader cannot find.

#include <gtest/gtest.h>

#include <cerrno>
#include <string>

#include <vnet_io_engine/zarnik_providers.h>

#include "prov_settings.h"
#include "zarnik_test/syslog_capture.h"

namespace {

class MissingPluginTest : public testing::Test {
protected:
	void SetUp() override { zarnik_test::syslog_clear(); }
};

// The loader leaves ENOENT, or no system error at all, depending on its search.
bool loader_failure(int ret)
{
	return ret == -ENOENT || ret == -ELIBACC;
}

TEST_F(MissingPluginTest, OpenFailsWithLoaderError)
{
	EXPECT_PRED1(loader_failure, zarnik_providers_load(PROV_OQA));
	EXPECT_TRUE(zarnik_test::syslog_contains("Failed to open libprovider-oqa.so : libprovider-oqa.so: "
						 "cannot open shared object file: No such file or directory"));
	EXPECT_FALSE(zarnik_test::syslog_contains("is loaded"));
	EXPECT_EQ(zarnik_prov_coredump_create(nullptr), -EOPNOTSUPP);
}

TEST_F(MissingPluginTest, FromConfigStoresChoiceBeforeOpening)
{
	prov_test::settings_file_write("a", "provider=libprovider-xka\nscore=101\n");
	zarnik_provider prov = PROV_OQA;
	EXPECT_PRED1(loader_failure, zarnik_providers_load_from_config(&prov));
	EXPECT_EQ(prov, PROV_XKA);
	EXPECT_TRUE(zarnik_test::syslog_contains("Failed to open libprovider-xka.so : "));
}

} // namespace
