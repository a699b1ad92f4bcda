// Opening a device of a simulated card by name (the first 64 characters
// decide). A device list that cannot be had at all, or a device name longer
// than verbs allows, is not something a card shows: one-line stubs of the
// verbs calls (zarnik_test/stub.h) arm those, other calls go to libqor5.
#include <gtest/gtest.h>

#include <dlfcn.h>

#include <cstdlib>
#include <string>

#include <qor5/qor5dv.h>

#include "devx_card.h"
#include "zarnik_test/stub.h"

namespace {

template <typename F> F next(const char *name)
{
	void *sym = dlsym(RTLD_NEXT, name);
	if (!sym)
		abort();
	return reinterpret_cast<F>(sym);
}

struct ibv_device **real_get_device_list(int *num)
{
	return next<struct ibv_device **(*)(int *)>("ibv_get_device_list")(num);
}

const char *real_get_device_name(struct ibv_device *device)
{
	return next<const char *(*)(struct ibv_device *)>("ibv_get_device_name")(device);
}

} // namespace

ZARNIK_DEFINE_STUB_OR(ibv_get_device_list, struct ibv_device **, (int *num), real_get_device_list(num))
ZARNIK_DEFINE_STUB_OR(ibv_get_device_name, const char *, (struct ibv_device *device), real_get_device_name(device))

namespace {

class DevxOpen : public devx_test::DevxCardTest {
protected:
	DevxOpen()
		: DevxCardTest(zarnik_test::qorsim_config(R"({"devices": [
			{"name": "qor5_0", "port": 0, "vhca_id": 0, "pci": "0000:03:00.0"},
			{"name": "qor5_1", "port": 1, "vhca_id": 1, "pci": "0000:03:00.1"},
			{"name": "qor5_10", "port": 0, "vhca_id": 2, "pci": "0000:04:00.0"}]})"))
	{
	}
	void TearDown() override
	{
		zarnik_stub_ibv_get_device_list.reset();
		zarnik_stub_ibv_get_device_name.reset();
		for (ibv_context *c : opened_)
			ibv_close_device(c);
		DevxCardTest::TearDown();
	}
	ibv_context *open(const char *name, qor5dv_context_attr *attr)
	{
		ibv_context *c = qor_dv_open_device(name, attr);
		if (c)
			opened_.push_back(c);
		return c;
	}
	qor5dv_context_attr attr_{QOR5DV_CONTEXT_FLAGS_DEVX, 0};
	std::vector<ibv_context *> opened_;
};

TEST_F(DevxOpen, OpensTheNamedDeviceAndFreesTheList)
{
	zarnik_test::fw_clear();
	EXPECT_NE(open("qor5_1", &attr_), nullptr);
	EXPECT_EQ(zarnik_test::fw_opens().last_opened, "qor5_1");
	EXPECT_EQ(zarnik_test::fw_opens().lists_freed, 1);
}

TEST_F(DevxOpen, AnotherDeviceMatchingInItsFirst64Characters)
{
	const std::string stem(64, 'd');
	const std::string the_one = stem + "-the-one";
	/* The list is qor5_0, qor5_1, qor5_10: the second gets a long name. */
	zarnik_test::fw_clear();
	zarnik_stub_ibv_get_device_name.arm(the_one.c_str(), 1);
	EXPECT_NE(open((stem + "-asked").c_str(), &attr_), nullptr);
	EXPECT_EQ(zarnik_stub_ibv_get_device_name.hits(), 1u);
	EXPECT_EQ(zarnik_test::fw_opens().last_opened, "qor5_1");
	/* Shorter names compare in full. */
	EXPECT_EQ(open("qor5", &attr_), nullptr);
}

TEST_F(DevxOpen, Failures)
{
	zarnik_test::fw_clear();
	EXPECT_EQ(open("nope", &attr_), nullptr);
	EXPECT_TRUE(zarnik_test::syslog_contains("device name nope not found"));
	EXPECT_EQ(zarnik_test::fw_opens().lists_freed, 1);

	/* The card refuses the open (flags it does not know). */
	qor5dv_context_attr unknown{0x80, 0};
	EXPECT_EQ(open("qor5_0", &unknown), nullptr);
	EXPECT_TRUE(zarnik_test::syslog_contains("Failed to open device qor5_0"));
	EXPECT_EQ(zarnik_test::fw_opens().lists_freed, 2);

	EXPECT_EQ(open(nullptr, &attr_), nullptr);
	EXPECT_TRUE(zarnik_test::syslog_contains("Failed to open device, name is NULL"));
	EXPECT_EQ(open("qor5_0", nullptr), nullptr);
	EXPECT_TRUE(zarnik_test::syslog_contains("Failed to open device, attr is NULL"));

	errno = ENOSYS;
	zarnik_stub_ibv_get_device_list.arm(nullptr);
	EXPECT_EQ(open("qor5_0", &attr_), nullptr);
	EXPECT_EQ(zarnik_stub_ibv_get_device_list.hits(), 1u);
	EXPECT_TRUE(zarnik_test::syslog_contains("Failed to get device list, err(Function not implemented)"));
	EXPECT_EQ(zarnik_test::fw_opens().lists_freed, 2);
}

} // namespace
