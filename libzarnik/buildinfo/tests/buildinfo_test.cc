/*
 * Prints the build information into memory and checks its layout and the form of its values. The
 * two tests that read the text share one helper, which captures the output and splits it into
 * lines. They pick values by line index, so the order of the keys matters to both.
 */
#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <regex>
#include <sstream>
#include <string>
#include <vector>

#include "zarnik/zarnik_buildinfo.h"

namespace {

std::vector<std::string> printed_lines()
{
	char *text = nullptr;
	size_t size = 0;
	FILE *f = open_memstream(&text, &size);
	EXPECT_NE(f, nullptr);
	zarnik_print_buildinfo(f);
	// The stream sets text and size for good when it closes, so they are read after this. The
	// buffer is then the caller's to free.
	fclose(f);
	std::string all(text, size);
	free(text);
	EXPECT_FALSE(all.empty());
	EXPECT_EQ(all.back(), '\n');
	std::vector<std::string> lines;
	std::istringstream in(all);
	for (std::string l; std::getline(in, l);)
		lines.push_back(l);
	return lines;
}

TEST(BuildInfo, NineKeysInOrderValuesAtColumn14)
{
	const char *keys[] = {"build_id", "version", "branch", "commit", "build_source",
			      "build_time", "build_host", "compiler", "features"};
	const auto lines = printed_lines();
	ASSERT_EQ(lines.size(), 9u);
	for (size_t i = 0; i < 9; i++) {
		const std::string &l = lines[i];
		const std::string key = std::string(keys[i]) + ":";
		ASSERT_GT(l.size(), 14u) << l;
		EXPECT_EQ(l.substr(0, key.size()), key) << l;
		// "build_id:" has 9 characters, so 5 spaces must follow before the value at index 14.
		EXPECT_EQ(l.substr(key.size(), 14 - key.size()), std::string(14 - key.size(), ' ')) << l;
		EXPECT_NE(l[14], ' ') << l;
	}
}

TEST(BuildInfo, ValueFormats)
{
	const auto lines = printed_lines();
	ASSERT_EQ(lines.size(), 9u);
	auto value = [&](size_t i) { return lines[i].substr(14); };
	const std::string version = value(1);
	EXPECT_TRUE(std::regex_match(version, std::regex("v[0-9]{2}\\.[0-9]{2}\\.[0-9]{2}"))) << version;
	EXPECT_EQ(value(0), version + "+" + value(4));
	EXPECT_TRUE(std::regex_match(value(3), std::regex("[0-9a-f]{40}"))) << value(3);
	EXPECT_TRUE(std::regex_match(value(5), std::regex("[0-9]{4}-[0-9]{2}-[0-9]{2}T[0-9]{2}:[0-9]{2}:[0-9]{2}Z")))
		<< value(5);
	EXPECT_TRUE(std::regex_match(
		value(8), std::regex("zembra=(on|off), nats=(on|off), debug=(on|off)")))
		<< value(8);
}

TEST(BuildInfo, NullStreamIsIgnored)
{
	zarnik_print_buildinfo(nullptr);
}

} // namespace
