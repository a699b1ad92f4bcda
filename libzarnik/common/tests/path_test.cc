/*
 * Checks the helpers that take the last or the parent name out of a path, or the last name out of
 * a symlink's target. The fixture gives each test its own temporary directory and removes the
 * links made in it. Two limits are tested apart from each other: the room the caller gives, and
 * the 511 characters the library works on. Canary bytes show that nothing is written past the
 * expected end.
 */
#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <string>
#include <unistd.h>

#include "zarnik/zarnik_errno.h"
#include "zarnik/zarnik_utils.h"
#include "zarnik_test/syslog_capture.h"

namespace {

using zarnik_test::syslog_contains;

/* Canary bytes after the room given as name_len. */
struct NameBuf {
	// Larger than 511, so that in the long-path test the library's own limit does the cutting and
	// not the caller's room.
	static constexpr size_t kRoom = 600;
	char buf[kRoom + 16];
	NameBuf() { memset(buf, 'x', sizeof(buf)); }
	// `from` is the first byte that must be untouched: the length given to the call, or the text
	// length plus 1 to show that nothing follows the terminator.
	bool canary_intact(size_t from) const
	{
		for (size_t i = from; i < sizeof(buf); i++)
			if (buf[i] != 'x')
				return false;
		return true;
	}
};

class PathTest : public testing::Test {
protected:
	void SetUp() override
	{
		zarnik_test::syslog_clear();
		char tmpl[] = "/tmp/zarnik_path_XXXXXX";
		// mkdtemp replaces the X characters in place, so the template has to be a writable array
		// and is copied to dir_ only afterwards.
		ASSERT_NE(mkdtemp(tmpl), nullptr);
		dir_ = tmpl;
	}
	void TearDown() override
	{
		// The links go first, because rmdir removes only an empty directory.
		for (const auto &l : links_)
			unlink(l.c_str());
		rmdir(dir_.c_str());
	}
	std::string link_to(const std::string &target)
	{
		// The count of links so far keeps the names apart: l0, l1 and so on. The target need not
		// exist, since symlink does not check it.
		std::string l = dir_ + "/l" + std::to_string(links_.size());
		EXPECT_EQ(symlink(target.c_str(), l.c_str()), 0);
		links_.push_back(l);
		return l;
	}

	std::string dir_;
	std::vector<std::string> links_;
};

TEST_F(PathTest, DirName)
{
	// A trailing slash is ignored, so "/a/b/" gives "b". An empty path gives an empty name and
	// still succeeds.
	const struct {
		const char *path;
		const char *name;
	} cases[] = {
		{"/sys/x/y", "y"}, {"y", "y"}, {"/a/b/", "b"}, {"", ""}, {"a//b", "b"},
	};
	for (const auto &c : cases) {
		char name[32];
		EXPECT_EQ(zarnik_dir_name_get(c.path, name, sizeof(name)), 0) << c.path;
		EXPECT_STREQ(name, c.name) << c.path;
	}
}

TEST_F(PathTest, ParentDirName)
{
	// The parent needs a slash in front of it: "/a/b" gives "a", while "a/b" is refused although
	// it has two parts.
	const struct {
		const char *path;
		int rc;
		const char *name;
	} cases[] = {
		{"/sys/x/y", 0, "x"},
		{"/a/b/c", 0, "b"},
		{"/a/b/c/", 0, "b"},
		{"/a/b", 0, "a"},
		{"/a", -ZARNIK_ERR_PATH_FORMAT, nullptr},
		{"a/b", -ZARNIK_ERR_PATH_FORMAT, nullptr},
		{"abc", -ZARNIK_ERR_PATH_FORMAT, nullptr},
		{"/", -ZARNIK_ERR_PATH_FORMAT, nullptr},
		{"", -ZARNIK_ERR_PATH_FORMAT, nullptr},
	};
	for (const auto &c : cases) {
		// Cleared for each case, so that the message of one refused path cannot satisfy the check
		// of the next.
		zarnik_test::syslog_clear();
		char name[32] = "untouched";
		EXPECT_EQ(zarnik_parent_dir_name_get(c.path, name, sizeof(name)), c.rc) << c.path;
		if (c.rc == 0) {
			EXPECT_STREQ(name, c.name) << c.path;
			EXPECT_TRUE(zarnik_test::syslog_records().empty());
		} else {
			EXPECT_TRUE(syslog_contains(":zarnik_parent_dir_name_get: Unexpected format of path\n"))
				<< c.path;
		}
	}
}

TEST_F(PathTest, SoftlinkTargetName)
{
	char name[64];
	// The target does not exist here, so the name has to come from the link's text and not from a
	// resolved path.
	const std::string l = link_to("../../devices/pci0000:00/0000:00:02.0");
	EXPECT_EQ(zarnik_softlink_dir_name_get(l.c_str(), name, sizeof(name)), 0);
	EXPECT_STREQ(name, "0000:00:02.0");

	const std::string plain = link_to("sf1000");
	// A target without a slash is taken whole.
	EXPECT_EQ(zarnik_softlink_dir_name_get(plain.c_str(), name, sizeof(name)), 0);
	EXPECT_STREQ(name, "sf1000");
	EXPECT_TRUE(zarnik_test::syslog_records().empty());
}

TEST_F(PathTest, MissingLinkFails)
{
	char name[16] = "untouched";
	const std::string missing = dir_ + "/none";
	EXPECT_EQ(zarnik_softlink_dir_name_get(missing.c_str(), name, sizeof(name)), -ZARNIK_ERR_READ_LINK);
	// Pins the number itself, since the check above would pass with any value of the constant.
	EXPECT_EQ(-ZARNIK_ERR_READ_LINK, -1055);
	EXPECT_TRUE(syslog_contains(":zarnik_softlink_dir_name_get: Failed to readlink\n"));
	// On failure the caller's buffer keeps its old content.
	EXPECT_STREQ(name, "untouched");

	/* A directory is no link. */
	EXPECT_EQ(zarnik_softlink_dir_name_get(dir_.c_str(), name, sizeof(name)), -ZARNIK_ERR_READ_LINK);
}

TEST_F(PathTest, NamesAreCutToTheCallersBuffer)
{
	const std::string path = "/sys/devices/" + std::string(40, 'c');
	const std::string parent = "/sys/" + std::string(40, 'p') + "/leaf";
	const std::string l = link_to("../" + std::string(40, 't'));
	// The names are 40 characters long: a length of 1 leaves room for the terminator only, 40
	// loses the last character, and 41 is the first length that fits.
	for (size_t len : {1ul, 2ul, 8ul, 40ul, 41ul}) {
		NameBuf n;
		ASSERT_EQ(zarnik_dir_name_get(path.c_str(), n.buf, len), 0);
		EXPECT_EQ(std::string(n.buf), std::string(std::min<size_t>(len - 1, 40), 'c'));
		EXPECT_TRUE(n.canary_intact(len)) << len;

		NameBuf p;
		ASSERT_EQ(zarnik_parent_dir_name_get(parent.c_str(), p.buf, len), 0);
		EXPECT_EQ(std::string(p.buf), std::string(std::min<size_t>(len - 1, 40), 'p'));
		EXPECT_TRUE(p.canary_intact(len)) << len;

		NameBuf s;
		ASSERT_EQ(zarnik_softlink_dir_name_get(l.c_str(), s.buf, len), 0);
		EXPECT_EQ(std::string(s.buf), std::string(std::min<size_t>(len - 1, 40), 't'));
		EXPECT_TRUE(s.canary_intact(len)) << len;
	}
	NameBuf z;
	// With a length of 0 the call still succeeds and writes nothing, so the canary is checked from
	// the first byte.
	EXPECT_EQ(zarnik_dir_name_get(path.c_str(), z.buf, 0), 0);
	EXPECT_TRUE(z.canary_intact(0));
}

TEST_F(PathTest, LongPathsAndTargetsAreCutAt511)
{
	/* 2000 characters: the working copy keeps the first 511. */
	const std::string long_path = "/" + std::string(300, 'a') + "/" + std::string(1698, 'b');
	NameBuf n;
	ASSERT_EQ(zarnik_dir_name_get(long_path.c_str(), n.buf, NameBuf::kRoom), 0);
	// The two slashes and the 300 'a' take 302 of the 511 characters, which leaves 209 of 'b'.
	EXPECT_EQ(std::string(n.buf), std::string(511 - 302, 'b'));
	EXPECT_TRUE(n.canary_intact(511 - 302 + 1));

	NameBuf p;
	ASSERT_EQ(zarnik_parent_dir_name_get(long_path.c_str(), p.buf, NameBuf::kRoom), 0);
	// The parent lies wholly within the first 511 characters, so it comes back uncut.
	EXPECT_EQ(std::string(p.buf), std::string(300, 'a'));

	/* A link target of 1000 characters: at most 511 of it are read. */
	const std::string target = "../" + std::string(997, 't');
	const std::string l = link_to(target);
	NameBuf s;
	ASSERT_EQ(zarnik_softlink_dir_name_get(l.c_str(), s.buf, NameBuf::kRoom), 0);
	// The leading "../" takes 3 of the 511 characters, which leaves 508 of 't'.
	EXPECT_EQ(std::string(s.buf), std::string(511 - 3, 't'));
	EXPECT_TRUE(s.canary_intact(511 - 3 + 1));
}

} // namespace
