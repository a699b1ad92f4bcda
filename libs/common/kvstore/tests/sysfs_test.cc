// Record files in their fixed directories; each test case runs in its own
// sandbox with an empty tmpfs over /opt/dravolin.
#include <gtest/gtest.h>

#include <cjson/cJSON.h>
#include <cstring>
#include <fstream>
#include <sstream>
#include <string>
#include <sys/mount.h>
#include <sys/stat.h>
#include <syslog.h>
#include <thread>
#include <unistd.h>
#include <vector>

#include "kvstore/zarnik_sysfs.h"
#include "zarnik_test/syslog_capture.h"

namespace {

// The other paths are built from kBase during static initialisation, which goes top to bottom
// within one file, so kBase has to stay first. The tests expect SYSFS_TYPE_REC_DEV in recovery,
// SYSFS_TYPE_DEBUGFS in debugfs and SYSFS_TYPE_REC_HA in debugfs/ha.
const std::string kBase = "/opt/dravolin/drvn_zarnik";
const std::string kRecovery = kBase + "/recovery";
const std::string kDebugfs = kBase + "/debugfs";
const std::string kHa = kBase + "/debugfs/ha";

// Uses lstat, so a symbolic link counts as itself even if its target is gone. The purge test
// relies on this to see the link removed while the directory behind it stays.
bool exists(const std::string &path)
{
	struct stat st;
	return lstat(path.c_str(), &st) == 0;
}

// Binary mode keeps the NUL that a freshly created record ends with. A missing file also gives an
// empty string, so comparing with "" does not prove that the file is there.
std::string read_file(const std::string &path)
{
	std::ifstream in(path, std::ios::binary);
	std::stringstream ss;
	ss << in.rdbuf();
	return ss.str();
}

void write_file(const std::string &path, const std::string &bytes)
{
	std::ofstream(path, std::ios::binary | std::ios::trunc) << bytes;
}

std::vector<std::string> errors()
{
	std::vector<std::string> out;
	for (const auto &r : zarnik_test::syslog_records())
		if (r.priority == LOG_ERR)
			out.push_back(r.text);
	return out;
}

// Matches msg against the end of a logged error, less exactly one final character, and wants at
// least two characters ahead of it. For a msg of 5 characters and an error of 10, positions 4 to 8
// are compared. Text in the middle of a record is not found this way.
bool error_logged(const std::string &msg)
{
	for (const auto &e : errors())
		if (e.size() >= msg.size() + 3 && e.compare(e.size() - msg.size() - 1, msg.size(), msg) == 0)
			return true;
	return false;
}

class Sysfs : public testing::Test {
protected:
	void SetUp() override
	{
		// mkdir fails if the directory is already there, so this also checks that the test starts
		// from an empty tree.
		ASSERT_EQ(mkdir(kBase.c_str(), 0755), 0);
		zarnik_test::syslog_clear();
	}
	// Runs after a failed ASSERT too, so a test may return early with its record open.
	void TearDown() override { zarnik_sysfs_file_close(&rec_); }

	struct zarnik_sysfs rec_ = {};
};

/* Without the base directory: only the last level is ever made. */
class SysfsNoBase : public testing::Test {
protected:
	void SetUp() override { zarnik_test::syslog_clear(); }
	struct zarnik_sysfs rec_ = {};
};

TEST_F(Sysfs, CreateWritesEmptyRecord)
{
	ASSERT_EQ(zarnik_sysfs_file_create(&rec_, SYSFS_TYPE_REC_DEV, "vuid-1"), 0);
	ASSERT_NE(rec_.fp, nullptr);
	// The explicit length is needed because the fourth byte is a NUL, where a string built from
	// the bare literal would stop. The record is "{", newline, "}", NUL.
	EXPECT_EQ(read_file(kRecovery + "/vuid-1"), std::string("\x7b\x0a\x7d\x00", 4));
	struct stat st;
	ASSERT_EQ(stat(kRecovery.c_str(), &st), 0);
	EXPECT_TRUE(S_ISDIR(st.st_mode));
	EXPECT_EQ(st.st_mode & 0777, 0755u);

	cJSON *j = nullptr;
	ASSERT_EQ(zarnik_sysfs_file_read_json(&rec_, &j), 0);
	EXPECT_TRUE(cJSON_IsObject(j));
	EXPECT_EQ(cJSON_GetArraySize(j), 0);
	cJSON_Delete(j);

	zarnik_sysfs_file_close(&rec_);
	EXPECT_EQ(rec_.fp, nullptr);
	zarnik_sysfs_file_close(&rec_); /* closing a closed record does nothing */
	EXPECT_TRUE(errors().empty());
}

TEST_F(Sysfs, CreateTruncatesAnExistingRecord)
{
	ASSERT_EQ(mkdir(kDebugfs.c_str(), 0755), 0);
	write_file(kDebugfs + "/pf0", "{\"old\":1}");
	ASSERT_EQ(zarnik_sysfs_file_create(&rec_, SYSFS_TYPE_DEBUGFS, "pf0"), 0);
	EXPECT_EQ(read_file(kDebugfs + "/pf0"), std::string("{\n}\0", 4));
}

// -16 is -EBUSY. Both calls must refuse before they touch anything: the stored FILE pointer stays
// the same, so the open file is not leaked, and no file "b" appears.
TEST_F(Sysfs, CreateOnAnOpenRecordIsRefused)
{
	ASSERT_EQ(zarnik_sysfs_file_create(&rec_, SYSFS_TYPE_REC_DEV, "a"), 0);
	FILE *fp = rec_.fp;
	EXPECT_EQ(zarnik_sysfs_file_create(&rec_, SYSFS_TYPE_REC_DEV, "b"), -16);
	EXPECT_EQ(zarnik_sysfs_file_open(&rec_, SYSFS_TYPE_REC_DEV, "a"), -16);
	EXPECT_EQ(rec_.fp, fp);
	EXPECT_FALSE(exists(kRecovery + "/b"));
}

// -2 is -ENOENT. The recovery directory cannot be made because its parent is missing, and unlike
// open, create logs this as an error.
TEST_F(SysfsNoBase, CreateFailsWithoutTheParentDirectory)
{
	EXPECT_EQ(zarnik_sysfs_file_create(&rec_, SYSFS_TYPE_REC_DEV, "vuid-1"), -2);
	EXPECT_EQ(rec_.fp, nullptr);
	EXPECT_TRUE(error_logged("Failed to create folder: errno(No such file or directory)"));
}

// The ha directory lies two levels below the base and create makes just the last one, so the first
// call fails until debugfs exists. The failed call leaves the record usable for the second.
TEST_F(Sysfs, HaRecordNeedsTheDebugDirectory)
{
	EXPECT_EQ(zarnik_sysfs_file_create(&rec_, SYSFS_TYPE_REC_HA, "emu_mgr"), -2);
	EXPECT_EQ(rec_.fp, nullptr);
	ASSERT_EQ(mkdir(kDebugfs.c_str(), 0755), 0);
	ASSERT_EQ(zarnik_sysfs_file_create(&rec_, SYSFS_TYPE_REC_HA, "emu_mgr"), 0);
	EXPECT_TRUE(exists(kHa + "/emu_mgr"));
}

// A record that does not exist is an ordinary result for open: it returns -ENOENT and logs nothing
// at any priority.
TEST_F(SysfsNoBase, OpenInAMissingDirectoryIsSilent)
{
	EXPECT_EQ(zarnik_sysfs_file_open(&rec_, SYSFS_TYPE_REC_DEV, "vuid-1"), -2);
	EXPECT_EQ(rec_.fp, nullptr);
	EXPECT_TRUE(zarnik_test::syslog_records().empty());
}

TEST_F(Sysfs, OpenOfAMissingRecordIsSilent)
{
	ASSERT_EQ(mkdir(kRecovery.c_str(), 0755), 0);
	EXPECT_EQ(zarnik_sysfs_file_open(&rec_, SYSFS_TYPE_REC_DEV, "vuid-1"), -2);
	EXPECT_EQ(rec_.fp, nullptr);
	EXPECT_TRUE(zarnik_test::syslog_records().empty());
}

TEST_F(Sysfs, OpenKeepsTheContent)
{
	ASSERT_EQ(mkdir(kRecovery.c_str(), 0755), 0);
	write_file(kRecovery + "/global_config", "{\"recovery\": 1}");
	ASSERT_EQ(zarnik_sysfs_file_open(&rec_, SYSFS_TYPE_REC_DEV, "global_config"), 0);
	// {"recovery": 1} is 15 characters; the size counts the bytes in the file and adds nothing for
	// a terminator.
	EXPECT_EQ(zarnik_sysfs_file_size_get(&rec_), 15);
	cJSON *j = nullptr;
	ASSERT_EQ(zarnik_sysfs_file_read_json(&rec_, &j), 0);
	EXPECT_EQ(cJSON_GetObjectItem(j, "recovery")->valueint, 1);
	cJSON_Delete(j);
}

TEST_F(Sysfs, WriteJsonReplacesTheRecordWithFormattedText)
{
	ASSERT_EQ(zarnik_sysfs_file_create(&rec_, SYSFS_TYPE_REC_DEV, "vuid-2"), 0);
	struct stat before;
	ASSERT_EQ(stat((kRecovery + "/vuid-2").c_str(), &before), 0);

	cJSON *j = cJSON_CreateObject();
	zarnik_json_str_fill(j, "mac", "00:11:22:33:44:55", true);
	zarnik_json_num_fill(j, "mq", 4, true);
	ASSERT_EQ(zarnik_sysfs_file_write_json(&rec_, j), 0);
	// cJSON's formatted output puts a tab after each colon and before each member. Unlike a fresh
	// record, the written text has no NUL at the end.
	EXPECT_EQ(read_file(kRecovery + "/vuid-2"), "{\n\t\"mac\":\t\"00:11:22:33:44:55\",\n\t\"mq\":\t4\n}");

	/* A shorter rewrite leaves nothing of the longer one behind. */
	zarnik_json_str_fill(j, "mac", nullptr, false);
	// With save false the value is not used and the member is removed. The text drops from 41 to
	// 12 characters.
	ASSERT_EQ(zarnik_sysfs_file_write_json(&rec_, j), 0);
	EXPECT_EQ(read_file(kRecovery + "/vuid-2"), "{\n\t\"mq\":\t4\n}");
	cJSON_Delete(j);

	/* A new file renamed over the record, its temporary gone. */
	struct stat after;
	ASSERT_EQ(stat((kRecovery + "/vuid-2").c_str(), &after), 0);
	EXPECT_NE(after.st_ino, before.st_ino);
	EXPECT_FALSE(exists(kRecovery + "/.vuid-2.tmp"));

	/* Round trip through a fresh open. */
	zarnik_sysfs_file_close(&rec_);
	ASSERT_EQ(zarnik_sysfs_file_open(&rec_, SYSFS_TYPE_REC_DEV, "vuid-2"), 0);
	cJSON *back = nullptr;
	ASSERT_EQ(zarnik_sysfs_file_read_json(&rec_, &back), 0);
	EXPECT_EQ(cJSON_GetObjectItem(back, "mq")->valueint, 4);
	EXPECT_EQ(cJSON_GetArraySize(back), 1);
	cJSON_Delete(back);
}

TEST_F(Sysfs, TextAndBytes)
{
	ASSERT_EQ(zarnik_sysfs_file_create(&rec_, SYSFS_TYPE_REC_DEV, "t"), 0);
	ASSERT_EQ(zarnik_sysfs_file_write_text(&rec_, "hello"), 0);
	EXPECT_EQ(read_file(kRecovery + "/t"), "hello");
	char *text = nullptr;
	ASSERT_EQ(zarnik_sysfs_file_read_text(&rec_, &text), 0);
	EXPECT_STREQ(text, "hello");
	free(text);

	/* The size leaves the position at the start. */
	EXPECT_EQ(zarnik_sysfs_file_size_get(&rec_), 5);
	char buf[3] = {};
	ASSERT_EQ(zarnik_sysfs_file_read(&rec_, buf, 2), 0);
	EXPECT_STREQ(buf, "he");
	/* Reading past the end fails. */
	char big[16];
	// A read is all or nothing: the file holds 5 bytes, 16 are asked for, and the shortfall is
	// reported as an input/output error, not as a short count.
	EXPECT_LT(zarnik_sysfs_file_read(&rec_, big, sizeof(big)), 0);
	EXPECT_TRUE(error_logged("Failed to read file: errno(Input/output error)"));

	const char bytes[] = {'a', '\0', 'b'};
	ASSERT_EQ(zarnik_sysfs_file_write(&rec_, bytes, sizeof(bytes)), 0);
	EXPECT_EQ(read_file(kRecovery + "/t"), std::string(bytes, 3));
	// A null pointer is accepted with length 0 and empties the record; read_text then gives an
	// allocated empty string, not null.
	ASSERT_EQ(zarnik_sysfs_file_write(&rec_, nullptr, 0), 0);
	EXPECT_EQ(read_file(kRecovery + "/t"), "");
	ASSERT_EQ(zarnik_sysfs_file_read_text(&rec_, &text), 0);
	EXPECT_STREQ(text, "");
	free(text);
}

// An empty text is not valid JSON and cJSON would reject it, so the zero length has to be handled
// ahead of the parser.
TEST_F(Sysfs, ZeroLengthRecordReadsAsEmptyObject)
{
	ASSERT_EQ(mkdir(kRecovery.c_str(), 0755), 0);
	write_file(kRecovery + "/empty", "");
	ASSERT_EQ(zarnik_sysfs_file_open(&rec_, SYSFS_TYPE_REC_DEV, "empty"), 0);
	cJSON *j = nullptr;
	ASSERT_EQ(zarnik_sysfs_file_read_json(&rec_, &j), 0);
	EXPECT_TRUE(cJSON_IsObject(j));
	EXPECT_EQ(cJSON_GetArraySize(j), 0);
	cJSON_Delete(j);
}

TEST_F(Sysfs, RecordThatIsNotAnObjectGivesMinus8)
{
	ASSERT_EQ(mkdir(kRecovery.c_str(), 0755), 0);
	// The first two texts do not parse; the other three are valid JSON but not objects. Both sorts
	// must give the same code.
	for (const char *text : {"[", "{\"a\":", "[]", "5", "\"x\""}) {
		SCOPED_TRACE(text);
		zarnik_test::syslog_clear();
		write_file(kRecovery + "/bad", text);
		ASSERT_EQ(zarnik_sysfs_file_open(&rec_, SYSFS_TYPE_REC_DEV, "bad"), 0);
		cJSON *j = nullptr;
		EXPECT_EQ(zarnik_sysfs_file_read_json(&rec_, &j), -8);
		EXPECT_EQ(j, nullptr);
		EXPECT_TRUE(error_logged("Wrong format of JSON file"));
		// Without this the next round's open would be refused with -16.
		zarnik_sysfs_file_close(&rec_);
	}
}

// -22 is -EINVAL, given alike for a null record and for one with no open file. write_json does not
// take over the object, so the test still frees it.
TEST_F(Sysfs, NoOpenFile)
{
	char buf[4];
	char *text = nullptr;
	cJSON *j = cJSON_CreateObject();
	EXPECT_EQ(zarnik_sysfs_file_write(&rec_, "x", 1), -22);
	EXPECT_EQ(zarnik_sysfs_file_write(nullptr, "x", 1), -22);
	EXPECT_EQ(zarnik_sysfs_file_write_json(&rec_, j), -22);
	EXPECT_EQ(zarnik_sysfs_file_write_json(nullptr, j), -22);
	EXPECT_EQ(zarnik_sysfs_file_read(&rec_, buf, 1), -22);
	EXPECT_EQ(zarnik_sysfs_file_read_text(&rec_, &text), -22);
	EXPECT_EQ(zarnik_sysfs_file_size_get(&rec_), -22);
	cJSON_Delete(j);
}

/* A full file system shows at the flush: the write reports it. */
TEST_F(Sysfs, FailedWriteIsReported)
{
	ASSERT_EQ(mkdir(kRecovery.c_str(), 0755), 0);
	// Mounted before create so that the record itself lies on the small file system. The 4 KiB
	// hold the record but not the 64 KiB text written below, which gives -28, -ENOSPC.
	ASSERT_EQ(mount("small", kRecovery.c_str(), "tmpfs", 0, "size=4k"), 0);
	ASSERT_EQ(zarnik_sysfs_file_create(&rec_, SYSFS_TYPE_REC_DEV, "r"), 0);
	std::string big(64 * 1024, 'x');
	EXPECT_EQ(zarnik_sysfs_file_write_text(&rec_, big.c_str()), -28);
	bool found = false;
	// The message contains the FILE pointer, which changes from run to run, so its two fixed parts
	// are searched for within one record.
	for (const auto &e : errors())
		found |= e.find("Failed to write file fp(") != std::string::npos &&
			 e.find("errno(No space left on device)") != std::string::npos;
	EXPECT_TRUE(found);
	EXPECT_TRUE(error_logged("Failed to write file"));
	EXPECT_NE(rec_.fp, nullptr); /* stays open after a failed write */
	/* The record keeps its old text and no temporary is left. */
	EXPECT_EQ(read_file(kRecovery + "/r"), std::string("{\n}\0", 4));
	EXPECT_FALSE(exists(kRecovery + "/.r.tmp"));
	char *text = nullptr;
	ASSERT_EQ(zarnik_sysfs_file_read_text(&rec_, &text), 0);
	EXPECT_STREQ(text, "{\n}");
	free(text);
	// Closed ahead of the unmount, which fails with EBUSY while a file on it is open.
	zarnik_sysfs_file_close(&rec_);
	umount(kRecovery.c_str());
}

/* A kill during a rewrite leaves the old record beside a temporary: the
 * record reads as before, the purge skips the temporary (its "."), and the
 * start's clean-up removes it and nothing else. */
TEST_F(Sysfs, LeftoverTemporaryOfAKilledRewrite)
{
	ASSERT_EQ(zarnik_sysfs_file_create(&rec_, SYSFS_TYPE_REC_DEV, "dev"), 0);
	ASSERT_EQ(zarnik_sysfs_file_write_text(&rec_, "{\"mq\": 2}"), 0);
	zarnik_sysfs_file_close(&rec_);
	// The temporary's name is a dot, the record name and ".tmp". Its text is cut short, so it
	// would show if it were taken for the record.
	write_file(kRecovery + "/.dev.tmp", "{\"mq\":");
	// Two entries the clean-up must leave: a dot file without the ".tmp" ending, and a directory
	// whose name fits the pattern.
	write_file(kRecovery + "/.keep", "x");
	ASSERT_EQ(mkdir((kRecovery + "/.d.tmp").c_str(), 0755), 0);

	zarnik_sysfs_files_purge(SYSFS_TYPE_DEBUGFS);
	EXPECT_TRUE(exists(kRecovery + "/.dev.tmp"));
	zarnik_sysfs_tmp_files_remove(SYSFS_TYPE_REC_DEV);
	EXPECT_FALSE(exists(kRecovery + "/.dev.tmp"));
	EXPECT_TRUE(exists(kRecovery + "/.keep"));
	EXPECT_TRUE(exists(kRecovery + "/.d.tmp"));
	EXPECT_EQ(read_file(kRecovery + "/dev"), "{\"mq\": 2}");

	/* The reopened file is the one later reads and rewrites use. */
	ASSERT_EQ(zarnik_sysfs_file_open(&rec_, SYSFS_TYPE_REC_DEV, "dev"), 0);
	ASSERT_EQ(zarnik_sysfs_file_write_text(&rec_, "{}"), 0);
	ASSERT_EQ(zarnik_sysfs_file_write_text(&rec_, "{\"a\": 1}"), 0);
	char *text = nullptr;
	ASSERT_EQ(zarnik_sysfs_file_read_text(&rec_, &text), 0);
	EXPECT_STREQ(text, "{\"a\": 1}");
	free(text);
}

TEST_F(Sysfs, Exist)
{
	// The recovery directory does not exist yet either; that counts as absent, not as an error.
	EXPECT_FALSE(zarnik_sysfs_file_exist(SYSFS_TYPE_REC_DEV, "vuid"));
	ASSERT_EQ(zarnik_sysfs_file_create(&rec_, SYSFS_TYPE_REC_DEV, "vuid"), 0);
	EXPECT_TRUE(zarnik_sysfs_file_exist(SYSFS_TYPE_REC_DEV, "vuid"));
	EXPECT_FALSE(zarnik_sysfs_file_exist(SYSFS_TYPE_DEBUGFS, "vuid"));
}

TEST_F(Sysfs, RenameReplacesTheTarget)
{
	ASSERT_EQ(mkdir(kRecovery.c_str(), 0755), 0);
	write_file(kRecovery + "/old", "{\"a\":1}");
	write_file(kRecovery + "/new", "{\"b\":2}");
	EXPECT_EQ(zarnik_sysfs_file_rename(SYSFS_TYPE_REC_DEV, "old", "new"), 0);
	EXPECT_FALSE(exists(kRecovery + "/old"));
	EXPECT_EQ(read_file(kRecovery + "/new"), "{\"a\":1}");
	// A missing source gives -1 here, not the -2 that open gives.
	EXPECT_EQ(zarnik_sysfs_file_rename(SYSFS_TYPE_REC_DEV, "old", "other"), -1);
}

TEST_F(Sysfs, Delete)
{
	EXPECT_EQ(zarnik_sysfs_file_del(SYSFS_TYPE_REC_DEV, "missing"), 0); /* no directory either */
	ASSERT_EQ(mkdir(kRecovery.c_str(), 0755), 0);
	EXPECT_EQ(zarnik_sysfs_file_del(SYSFS_TYPE_REC_DEV, "missing"), 0);
	write_file(kRecovery + "/vuid", "{}");
	EXPECT_EQ(zarnik_sysfs_file_del(SYSFS_TYPE_REC_DEV, "vuid"), 0);
	EXPECT_FALSE(exists(kRecovery + "/vuid"));
	EXPECT_TRUE(errors().empty());

	EXPECT_EQ(zarnik_sysfs_file_del(SYSFS_TYPE_DEBUGFS, nullptr), -22);
	EXPECT_TRUE(error_logged("file_name is NULL for sysfs type 1"));

	/* A directory of that name is never taken away. */
	ASSERT_EQ(mkdir((kRecovery + "/dir").c_str(), 0755), 0);
	EXPECT_EQ(zarnik_sysfs_file_del(SYSFS_TYPE_REC_DEV, "dir"), -1);
	EXPECT_TRUE(exists(kRecovery + "/dir"));
}

TEST_F(Sysfs, PurgeKeepsDirectoriesAndDotFiles)
{
	ASSERT_EQ(mkdir(kDebugfs.c_str(), 0755), 0);
	ASSERT_EQ(mkdir(kHa.c_str(), 0755), 0);
	ASSERT_EQ(mkdir((kDebugfs + "/empty_dir").c_str(), 0755), 0);
	ASSERT_EQ(mkdir((kBase + "/outside").c_str(), 0755), 0);
	write_file(kDebugfs + "/pf0", "{}");
	write_file(kDebugfs + "/vf0", "{}");
	write_file(kDebugfs + "/.keep", "x");
	write_file(kHa + "/emu_mgr", "{}");
	write_file(kBase + "/outside/file", "x");
	ASSERT_EQ(symlink((kBase + "/outside").c_str(), (kDebugfs + "/link").c_str()), 0);

	zarnik_sysfs_files_purge(SYSFS_TYPE_DEBUGFS);

	EXPECT_FALSE(exists(kDebugfs + "/pf0"));
	EXPECT_FALSE(exists(kDebugfs + "/vf0"));
	EXPECT_FALSE(exists(kDebugfs + "/link"));
	EXPECT_TRUE(exists(kDebugfs + "/.keep"));
	EXPECT_TRUE(exists(kHa + "/emu_mgr"));
	EXPECT_TRUE(exists(kDebugfs + "/empty_dir"));
	EXPECT_TRUE(exists(kBase + "/outside/file"));
	EXPECT_TRUE(errors().empty());

	// The purge does not go down into subdirectories, so the HA record survived the debugfs purge
	// and goes just with its own type.
	zarnik_sysfs_files_purge(SYSFS_TYPE_REC_HA);
	EXPECT_FALSE(exists(kHa + "/emu_mgr"));
}

TEST_F(SysfsNoBase, PurgeOfAMissingDirectoryDoesNothing)
{
	zarnik_sysfs_files_purge(SYSFS_TYPE_REC_DEV);
	EXPECT_TRUE(zarnik_test::syslog_records().empty());
}

/* Names come from VUIDs and from HA messages: none may leave its directory. */
TEST_F(Sysfs, RefusedNames)
{
	// The directories exist so that a name such as "../escape" would resolve to a real place; a
	// refusal therefore comes from the name check and not from a missing path.
	ASSERT_EQ(mkdir(kRecovery.c_str(), 0755), 0);
	ASSERT_EQ(mkdir(kDebugfs.c_str(), 0755), 0);
	write_file(kRecovery + "/good", "{}");
	const std::string too_long(NAME_MAX + 1, 'n');
	const char *names[] = {"", ".", "..", "a/b", "../escape", "/etc/passwd", "ha/x", too_long.c_str()};
	for (const char *name : names) {
		SCOPED_TRACE(std::string("name '") + name + "'");
		EXPECT_EQ(zarnik_sysfs_file_create(&rec_, SYSFS_TYPE_REC_HA, name), -22);
		EXPECT_EQ(zarnik_sysfs_file_create(&rec_, SYSFS_TYPE_REC_DEV, name), -22);
		EXPECT_EQ(rec_.fp, nullptr);
		EXPECT_EQ(zarnik_sysfs_file_open(&rec_, SYSFS_TYPE_REC_DEV, name), -22);
		EXPECT_EQ(rec_.fp, nullptr);
		EXPECT_FALSE(zarnik_sysfs_file_exist(SYSFS_TYPE_REC_DEV, name));
		EXPECT_EQ(zarnik_sysfs_file_del(SYSFS_TYPE_REC_DEV, name), -22);
		EXPECT_EQ(zarnik_sysfs_file_rename(SYSFS_TYPE_REC_DEV, "good", name), -22);
		EXPECT_EQ(zarnik_sysfs_file_rename(SYSFS_TYPE_REC_DEV, name, "good"), -22);
	}
	// From recovery "../escape" leads to the base directory, and from debugfs/ha to debugfs, so
	// both places are checked.
	EXPECT_FALSE(exists(kBase + "/escape"));
	EXPECT_FALSE(exists(kDebugfs + "/escape"));
	EXPECT_TRUE(exists(kRecovery));
	EXPECT_EQ(read_file(kRecovery + "/good"), "{}");
	EXPECT_TRUE(error_logged("Invalid record file name '..' for sysfs type 0"));

	/* A name of NAME_MAX characters is fine. */
	EXPECT_EQ(zarnik_sysfs_file_create(&rec_, SYSFS_TYPE_REC_DEV, std::string(NAME_MAX, 'n').c_str()), 0);
}

TEST_F(Sysfs, UnknownTypeIsRefused)
{
	auto bad = static_cast<enum sysfs_type>(3);
	EXPECT_EQ(zarnik_sysfs_file_create(&rec_, bad, "x"), -22);
	EXPECT_EQ(zarnik_sysfs_file_open(&rec_, bad, "x"), -22);
	EXPECT_FALSE(zarnik_sysfs_file_exist(bad, "x"));
	EXPECT_EQ(zarnik_sysfs_file_del(bad, "x"), -22);
	zarnik_sysfs_files_purge(bad);
}

/* Owners serialise read-modify-write of one record on its lock. */
TEST_F(Sysfs, ConcurrentRewritesUnderTheRecordLock)
{
	ASSERT_EQ(zarnik_sysfs_file_create(&rec_, SYSFS_TYPE_REC_DEV, "shared"), 0);
	constexpr int kThreads = 8;
	constexpr int kRounds = 40;
	std::vector<std::thread> threads;
	for (int t = 0; t < kThreads; t++) {
		threads.emplace_back([this, t] {
			const std::string key = "t" + std::to_string(t);
			for (int i = 1; i <= kRounds; i++) {
				// Held from the read to the write. If it were released in between, two threads
				// could read the same count and one increment would be lost.
				pthread_mutex_lock(&rec_.lock);
				cJSON *j = nullptr;
				int ret = zarnik_sysfs_file_read_json(&rec_, &j);
				if (ret == 0) {
					cJSON *count = cJSON_GetObjectItem(j, "count");
					int n = count ? count->valueint : 0;
					zarnik_json_num_fill(j, "count", n + 1, true);
					zarnik_json_num_fill(j, key.c_str(), i, true);
					ret = zarnik_sysfs_file_write_json(&rec_, j);
					cJSON_Delete(j);
				}
				pthread_mutex_unlock(&rec_.lock);
				// Checked after the unlock with EXPECT, which lets the thread go on; an ASSERT
				// ahead of the unlock would return with the lock held and block the others.
				EXPECT_EQ(ret, 0);
			}
		});
	}
	for (auto &th : threads)
		th.join();

	cJSON *j = nullptr;
	ASSERT_EQ(zarnik_sysfs_file_read_json(&rec_, &j), 0);
	// 8 threads of 40 rounds make 320; a lost update would give less, and each thread's own key
	// must end at 40.
	EXPECT_EQ(cJSON_GetObjectItem(j, "count")->valueint, kThreads * kRounds);
	for (int t = 0; t < kThreads; t++)
		EXPECT_EQ(cJSON_GetObjectItem(j, ("t" + std::to_string(t)).c_str())->valueint, kRounds);
	cJSON_Delete(j);
}

} // namespace
