// The kernel object events the monitor keeps, and a port's event ring.
#include <gtest/gtest.h>

#include <cerrno>
#include <string>

#include "../vnet_sf_pipeline_internal.h"
#include "zarnik_test/syslog_capture.h"

namespace {

using zarnik_test::syslog_contains;

struct ParseCase {
	const char *name;
	std::string msg;
	int ret;
	const char *path;
};

std::string with_nul(const std::string &s)
{
	return s + std::string(1, '\0');
}

const std::string kDev = "/devices/pci0000:00/0000:03:00.0/qor5_core.sf.4";

class BindPath : public testing::TestWithParam<ParseCase> {};

TEST_P(BindPath, Parses)
{
	const ParseCase &c = GetParam();
	char path[VNET_SF_SYS_PATH_LEN] = "untouched";
	EXPECT_EQ(vnet_sf_pl::uevent_bind_path(c.msg.data(), c.msg.size(), path, sizeof(path)), c.ret);
	if (c.ret == 0 && c.path) {
		EXPECT_STREQ(path, c.path);
	}
}

INSTANTIATE_TEST_SUITE_P(
	Events, BindPath,
	testing::Values(
		ParseCase{"bind", with_nul("bind@" + kDev) + with_nul("ACTION=bind"), 0,
			  "/sys/devices/pci0000:00/0000:03:00.0/qor5_core.sf.4"},
		ParseCase{"add", with_nul("add@" + kDev), -EINVAL, nullptr},
		ParseCase{"unbind", with_nul("unbind@" + kDev), -EINVAL, nullptr},
		ParseCase{"binding", with_nul("binding@" + kDev), -EINVAL, nullptr},
		ParseCase{"no_at", with_nul("bind " + kDev), -EINVAL, nullptr},
		ParseCase{"empty_path", with_nul("bind@"), -EINVAL, nullptr},
		/* The first string must end inside the message. */
		ParseCase{"unterminated", "bind@" + kDev, -EINVAL, nullptr},
		/* "/sys" and the path fit in 511 characters, no more. */
		ParseCase{"longest", with_nul("bind@/" + std::string(506, 'a')), 0, nullptr},
		ParseCase{"too_long", with_nul("bind@/" + std::string(507, 'a')), -EINVAL, nullptr},
		/* An at sign after the first string does not count. */
		ParseCase{"at_later", with_nul("bind") + with_nul("@" + kDev), -EINVAL, nullptr}),
	[](const testing::TestParamInfo<ParseCase> &i) { return std::string(i.param.name); });

TEST(BindPath, LongestPathIsWhole)
{
	const std::string msg = with_nul("bind@/" + std::string(506, 'a'));
	char path[VNET_SF_SYS_PATH_LEN];
	ASSERT_EQ(vnet_sf_pl::uevent_bind_path(msg.data(), msg.size(), path, sizeof(path)), 0);
	EXPECT_EQ(std::string(path), "/sys/" + std::string(506, 'a'));
	/* A smaller buffer than the path: refused, not cut. */
	char small[16];
	EXPECT_EQ(vnet_sf_pl::uevent_bind_path(msg.data(), msg.size(), small, sizeof(small)), -EINVAL);
}

// The ring holds 8191 events: the next is refused with -105 until one is
// taken; events come out in order, across the wrap.
TEST(EventRing, FullRingRefusesAndKeepsOrder)
{
	vnet_sf_uevent_fifo ring;
	ASSERT_EQ(vnet_sf_pl::fifo_init(&ring), 0);
	vnet_sf_uevent_entry e{};
	for (uint32_t i = 0; i < VNET_SF_UEVENT_FIFO_SIZE - 1; i++) {
		e.sf_num = i;
		ASSERT_EQ(vnet_sf_pl::fifo_put(&ring, &e), 0) << i;
	}
	e.sf_num = 99999;
	EXPECT_EQ(vnet_sf_pl::fifo_put(&ring, &e), -ENOBUFS);
	EXPECT_TRUE(syslog_contains("uevent FIFO is full, (8191, 0)"));
	EXPECT_TRUE(syslog_contains("Failed to put data into uevent monitor FIFO, err(-105)"));

	vnet_sf_uevent_entry out{};
	ASSERT_TRUE(vnet_sf_pl::fifo_get(&ring, &out));
	EXPECT_EQ(out.sf_num, 0u);
	e.sf_num = 8191;
	EXPECT_EQ(vnet_sf_pl::fifo_put(&ring, &e), 0);
	for (uint32_t i = 1; i <= VNET_SF_UEVENT_FIFO_SIZE - 1; i++) {
		ASSERT_TRUE(vnet_sf_pl::fifo_get(&ring, &out));
		ASSERT_EQ(out.sf_num, i);
	}
	EXPECT_FALSE(vnet_sf_pl::fifo_get(&ring, &out));
	vnet_sf_pl::fifo_destroy(&ring);
}

} // namespace
