// The test plug-in loaded the way the controller library loads its
// providers: by file name from the loader's search path, with its calls into
// the controller library resolved from the process's global scope.
#include <dlfcn.h>

#include <gtest/gtest.h>

#include <zarnik/zarnik_errno.h>

namespace {

using err_text_fn = const char *(*)(int);

TEST(MurloPlugin, ResolvesTheControllerLibrarysExports)
{
	void *handle = dlopen("libmurlo_test_plugin.so", RTLD_NOW | RTLD_LOCAL);
	ASSERT_NE(handle, nullptr) << dlerror();
	auto err_text = reinterpret_cast<err_text_fn>(dlsym(handle, "murlo_test_plugin_err_text"));
	ASSERT_NE(err_text, nullptr) << dlerror();
	// The same text object: the plug-in reached libmurlo's own function.
	EXPECT_EQ(err_text(-ZARNIK_ERR_DEV_NOT_FOUND), zarnik_err_str_get(-ZARNIK_ERR_DEV_NOT_FOUND));
	EXPECT_NE(err_text(-ZARNIK_ERR_DEV_NOT_FOUND), nullptr);
	// The plug-in carries no copy of its own.
	EXPECT_EQ(dlsym(handle, "zarnik_err_str_get"), nullptr);
	dlclose(handle);
}

} // namespace
