/*
 * Checks the logging functions and macros through the syslog calls that a test helper captures.
 * Each test starts from cleared records, makes its calls and then reads back the open state, the
 * mask or the recorded priorities and texts. Records are matched by index, so the order of the log
 * calls in a test matters.
 */
#include <gtest/gtest.h>

#include <string>

#include "zarnik/zarnik_log.h"
#include "zarnik/zarnik_types.h"
#include "zarnik_test/syslog_capture.h"

namespace {

using zarnik_test::syslog_records;

class LogTest : public testing::Test {
protected:
	// Without this, records of an earlier test would upset the counts and indices used below.
	void SetUp() override { zarnik_test::syslog_clear(); }
};

TEST_F(LogTest, OpenUsesIdentOptionsAndUserFacility)
{
	zarnik_log_open("zarnik-test");
	auto st = zarnik_test::syslog_open_state();
	EXPECT_TRUE(st.open);
	EXPECT_EQ(st.ident, "zarnik-test");
	EXPECT_EQ(st.option, LOG_PID | LOG_CONS | LOG_NDELAY);
	EXPECT_EQ(st.facility, LOG_USER);
	zarnik_log_close();
	EXPECT_FALSE(zarnik_test::syslog_open_state().open);
}

TEST_F(LogTest, LevelSetsMaskUpToPriority)
{
	zarnik_set_log_level(LOG_ERR);
	// LOG_ERR is 3, so bits 0 to 3 are set, which is 0x0f; LOG_DEBUG is 7 and sets all eight.
	EXPECT_EQ(zarnik_test::syslog_mask(), 0x0f);
	zarnik_set_log_level(LOG_DEBUG);
	EXPECT_EQ(zarnik_test::syslog_mask(), 0xff);
	zarnik_set_log_level(31); /* shift taken modulo 32: mask 0 leaves the mask alone */
	EXPECT_EQ(zarnik_test::syslog_mask(), 0xff);
}

TEST_F(LogTest, LevelPrefixesAndPriorities)
{
	// Must stay directly above the first log call, because the expected text contains the line
	// number of that call.
	const int line = __LINE__ + 1;
	ZARNIK_LOG_ERR("e %d", 1);
	ZARNIK_LOG_WARN("w");
	ZARNIK_LOG_INFO("i");
	ZARNIK_LOG_DBG("d");
	auto r = syslog_records();
	ASSERT_EQ(r.size(), 4u);
	const std::string where = "log_test.cc:";
	EXPECT_EQ(r[0].priority, LOG_ERR);
	EXPECT_EQ(r[0].text, "[ERROR] " + where + std::to_string(line) + ":TestBody: e 1\n");
	EXPECT_EQ(r[1].priority, LOG_WARNING);
	// Searching backwards from position 0 can match only at the start, so this is a prefix check.
	EXPECT_EQ(r[1].text.rfind("[WARNING] " + where, 0), 0u);
	EXPECT_EQ(r[2].priority, LOG_INFO);
	EXPECT_EQ(r[2].text.rfind("[INFO] " + where, 0), 0u);
	EXPECT_EQ(r[3].priority, LOG_DEBUG);
	EXPECT_EQ(r[3].text.rfind("[DEBUG] " + where, 0), 0u);
}

TEST_F(LogTest, DevicePrefixes)
{
	zarnik_device pf{};
	pf.type = VNET_DEV_TYPE_HOTPLUG_PF;
	pf.id = 2;
	zarnik_device vf{};
	vf.type = VNET_DEV_TYPE_VF;
	vf.id = 7;
	// A VF is shown with its parent's id before its own, here 2 and 7, as "VF[2-7]".
	vf.sriov.parent_dev = &pf;
	zarnik_device spf{};
	spf.type = VNET_DEV_TYPE_STATIC_PF;

	ZARNIK_DEV_LOG_INFO(&pf, "up");
	ZARNIK_DEV_LOG_WARN(&vf, "x=%d", 3);
	ZARNIK_DEV_LOG_ERR(&spf, "down");
	auto r = syslog_records();
	ASSERT_EQ(r.size(), 3u);
	// Matches from the function name onwards, which keeps line numbers out of the expected text.
	EXPECT_NE(r[0].text.find(":TestBody: hotplug PF[2], up\n"), std::string::npos) << r[0].text;
	EXPECT_NE(r[1].text.find(":TestBody: VF[2-7], x=3\n"), std::string::npos) << r[1].text;
	EXPECT_NE(r[2].text.find(":TestBody: static PF[0], down\n"), std::string::npos) << r[2].text;
}

} // namespace
