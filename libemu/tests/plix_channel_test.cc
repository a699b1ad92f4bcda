// The migration-channel registry.
#include <gtest/gtest.h>

#include <cctype>
#include <sstream>
#include <string>

#include "child_run.h"
#include "plix/plix_channel.h"

namespace plix_test {
namespace {

int count(const std::string &text, const std::string &needle)
{
	// The search resumes one character after each hit, so overlapping matches count too: "aa"
	// occurs twice in "aaa".
	int n = 0;
	for (size_t pos = text.find(needle); pos != std::string::npos; pos = text.find(needle, pos + 1))
		n++;
	return n;
}

// Whether `text` has the line "plix_channel.cc:<line number><rest>"; `first`
// asks for it to be the first line.
bool has_line(const std::string &text, const std::string &rest, bool first = false)
{
	std::istringstream in(text);
	std::string line;
	const std::string file = "plix_channel.cc:";

	while (std::getline(in, line)) {
		size_t i = file.size();
		if (line.compare(0, file.size(), file) == 0 && i < line.size() && isdigit(line[i])) {
			// Skips the digits whatever they are, so edits that move the log call to another
			// source line do not break the tests.
			while (i < line.size() && isdigit(static_cast<unsigned char>(line[i])))
				i++;
			if (line.substr(i) == rest)
				return true;
		}
		if (first)
			return false;
	}
	return false;
}

TEST(ChannelTest, LoadingPrintsOneRegistrationLine)
{
	// Registration happens while the library loads, so only a fresh process can have that output
	// captured from its start.
	ChildResult r = run_program(PLIX_ENV_PROBE, {});
	ASSERT_EQ(r.exit_status, 0) << r.err;
	EXPECT_EQ(count(r.out, "INFO registered migration channel"), 1) << r.out;
	EXPECT_TRUE(has_line(r.out, " INFO registered migration channel rdma_channel", true)) << r.out;
	EXPECT_EQ(r.err, "");
}

TEST(ChannelTest, RdmaChannelRegisteredAtLoad)
{
	const plix_channel_ops *ops = plix_channel_find("rdma_channel");
	ASSERT_NE(ops, nullptr);
	EXPECT_STREQ(ops->name, "rdma_channel");
}

TEST(ChannelTest, DuplicatesAndFullRegistry)
{
	// The registry is filled up in a child, which leaves the one of this process usable for other
	// tests.
	ChildResult r = run_in_child([] {
		static const plix_channel_ops dup = {"rdma_channel", nullptr, nullptr, nullptr};
		const plix_channel_ops *before = plix_channel_find("rdma_channel");
		plix_channel_register(&dup);
		printf("unchanged=%d\n", plix_channel_find("rdma_channel") == before ? 1 : 0);
		// Static, because the registry hands back the very pointer it was given, as the check on
		// chan_6 shows.
		static char names[8][16];
		static plix_channel_ops ops[8];
		for (int i = 0; i < 8; i++) {
			snprintf(names[i], sizeof(names[i]), "chan_%d", i);
			ops[i].name = names[i];
			plix_channel_register(&ops[i]);
		}
		// With rdma_channel already in, chan_0 to chan_6 make eight entries; chan_7 would be the
		// ninth and is refused.
		printf("seventh=%d eighth=%d\n", plix_channel_find("chan_6") == &ops[6] ? 1 : 0,
		       plix_channel_find("chan_7") ? 1 : 0);
	});
	ASSERT_EQ(r.exit_status, 0);
	EXPECT_NE(r.out.find("unchanged=1\n"), std::string::npos) << r.out;
	EXPECT_NE(r.out.find("seventh=1 eighth=0\n"), std::string::npos) << r.out;
	EXPECT_EQ(count(r.out, "INFO registered migration channel chan_"), 7) << r.out;
	EXPECT_TRUE(has_line(r.err, " ERR migration channel rdma_channel is already registered")) << r.err;
	EXPECT_TRUE(has_line(r.err, " ERR Failed to register migration channel chan_7: too many channels"))
		<< r.err;
}

} // namespace
} // namespace plix_test
