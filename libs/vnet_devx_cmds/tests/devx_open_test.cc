// Opening a device by name (the first 64 characters decide).
#include <gtest/gtest.h>

#include <string>

#include <qor5/qor5dv.h>

#include "fake_qor5.h"
#include "vnet_devx_cmds/vnet_devx_cmds.h"
#include "zarnik_test/syslog_capture.h"

namespace {

class DevxOpen : public testing::Test {
protected:
	void SetUp() override
	{
		fake::reset();
		zarnik_test::syslog_clear();
	}
	qor5dv_context_attr attr_{QOR5DV_CONTEXT_FLAGS_DEVX, 0};
};

TEST_F(DevxOpen, OpensTheNamedDeviceAndFreesTheList)
{
	fake::set_devices({"qor5_0", "qor5_1", "qor5_10"});
	EXPECT_NE(qor_dv_open_device("qor5_1", &attr_), nullptr);
	EXPECT_EQ(fake::opened_device(), 1);
	EXPECT_EQ(fake::device_lists_freed(), 1);
}

TEST_F(DevxOpen, AnotherDeviceMatchingInItsFirst64Characters)
{
	const std::string stem(64, 'd');
	fake::set_devices({"qor5_0", stem + "-the-one", stem + "-other"});
	EXPECT_NE(qor_dv_open_device((stem + "-asked").c_str(), &attr_), nullptr);
	EXPECT_EQ(fake::opened_device(), 1);
	/* Shorter names compare in full. */
	EXPECT_EQ(qor_dv_open_device("qor5", &attr_), nullptr);
}

TEST_F(DevxOpen, Failures)
{
	fake::set_devices({"qor5_0"});
	EXPECT_EQ(qor_dv_open_device("nope", &attr_), nullptr);
	EXPECT_TRUE(zarnik_test::syslog_contains("device name nope not found"));
	EXPECT_EQ(fake::device_lists_freed(), 1);

	fake::set_open_fails(true);
	EXPECT_EQ(qor_dv_open_device("qor5_0", &attr_), nullptr);
	EXPECT_TRUE(zarnik_test::syslog_contains("Failed to open device qor5_0"));
	EXPECT_EQ(fake::device_lists_freed(), 2);

	EXPECT_EQ(qor_dv_open_device(nullptr, &attr_), nullptr);
	EXPECT_TRUE(zarnik_test::syslog_contains("Failed to open device, name is NULL"));
	EXPECT_EQ(qor_dv_open_device("qor5_0", nullptr), nullptr);
	EXPECT_TRUE(zarnik_test::syslog_contains("Failed to open device, attr is NULL"));

	fake::set_devices({}, true);
	EXPECT_EQ(qor_dv_open_device("qor5_0", &attr_), nullptr);
	EXPECT_TRUE(zarnik_test::syslog_contains("Failed to get device list, err(Function not implemented)"));
	EXPECT_EQ(fake::device_lists_freed(), 2);
}

} // namespace
