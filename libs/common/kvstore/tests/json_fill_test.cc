/*
 * Checks the two JSON fill helpers on a small object that the fixture parses afresh for each test.
 * Most results are compared as the object's unformatted text, which covers member order, spelling
 * and values at once. Saving adds or replaces one member, and removing deletes it if it is there.
 */
#include <gtest/gtest.h>

#include <cjson/cJSON.h>
#include <cstdlib>
#include <string>

#include "kvstore/zarnik_sysfs.h"

namespace {

std::string print(const cJSON *j)
{
	char *s = cJSON_PrintUnformatted(j);
	std::string out = s ? s : "";
	cJSON_free(s);
	return out;
}

class JsonFill : public testing::Test {
protected:
	void SetUp() override { obj_ = cJSON_Parse("{\"Mac\":\"aa\",\"mq\":2,\"vlan\":3}"); }
	void TearDown() override { cJSON_Delete(obj_); }
	cJSON *obj_ = nullptr;
};

TEST_F(JsonFill, StrAddsAbsentMember)
{
	zarnik_json_str_fill(obj_, "vuid", "v1", true);
	EXPECT_EQ(print(obj_), "{\"Mac\":\"aa\",\"mq\":2,\"vlan\":3,\"vuid\":\"v1\"}");
}

TEST_F(JsonFill, StrReplacesInPlaceIgnoringCase)
{
	zarnik_json_str_fill(obj_, "mac", "bb", true);
	cJSON *mac = cJSON_GetObjectItem(obj_, "mac");
	ASSERT_NE(mac, nullptr);
	EXPECT_STREQ(cJSON_GetStringValue(mac), "bb");
	EXPECT_EQ(cJSON_GetArraySize(obj_), 3);
	// Index 0 shows that the new item took the old one's position instead of being appended.
	EXPECT_EQ(cJSON_GetArrayItem(obj_, 0), mac);
}

TEST_F(JsonFill, NumReplacesMemberInOtherCase)
{
	zarnik_json_num_fill(obj_, "MQ", -7, true);
	// The replaced member takes the caller's spelling: "mq" becomes "MQ" and stays second.
	EXPECT_EQ(print(obj_), "{\"Mac\":\"aa\",\"MQ\":-7,\"vlan\":3}");
}

TEST_F(JsonFill, NumReplacesAStringMember)
{
	// A string member turns into a number; the value is the largest int32_t.
	zarnik_json_num_fill(obj_, "mac", 2147483647, true);
	EXPECT_EQ(cJSON_GetObjectItem(obj_, "mac")->valuedouble, 2147483647.0);
	EXPECT_EQ(cJSON_GetArraySize(obj_), 3);
}

TEST_F(JsonFill, RemoveDeletesIgnoringCase)
{
	zarnik_json_num_fill(obj_, "VLAN", 0, false);
	// Removal needs no value, so null is accepted here, unlike when saving.
	zarnik_json_str_fill(obj_, "MAC", nullptr, false);
	EXPECT_EQ(print(obj_), "{\"mq\":2}");
}

TEST_F(JsonFill, RemoveAbsentLeavesObject)
{
	zarnik_json_num_fill(obj_, "absent", 1, false);
	zarnik_json_str_fill(obj_, "absent", "x", false);
	EXPECT_EQ(print(obj_), "{\"Mac\":\"aa\",\"mq\":2,\"vlan\":3}");
}

TEST_F(JsonFill, NullArgumentsDoNothing)
{
	zarnik_json_str_fill(nullptr, "k", "v", true);
	zarnik_json_num_fill(nullptr, "k", 1, true);
	zarnik_json_str_fill(obj_, nullptr, "v", true);
	zarnik_json_str_fill(obj_, "k", nullptr, true);
	EXPECT_EQ(print(obj_), "{\"Mac\":\"aa\",\"mq\":2,\"vlan\":3}");
}

} // namespace
