// Take-over of the legacy per-SF recovery files by a new registry.
#include "vnet_sf_mgmt/vnet_sf_shm.h"

#include <filesystem>
#include <fstream>
#include <string>
#include <sys/stat.h>

#include <gtest/gtest.h>

#include "shm_test_util.h"
#include "zarnik_test/syslog_capture.h"

namespace sf_shm_test {
namespace {

namespace fs = std::filesystem;
using zarnik_test::syslog_clear;
using zarnik_test::syslog_contains;

// The log texts expected below spell this directory out as /opt/dravolin/drvn_zarnik/recovery/sf,
// so the macro has to hold that value here for them to match.
const fs::path legacy_dir = VNET_SF_SHM_LEGACY_DIR;

class ShmLegacyTest : public ShmTest {
protected:
	void SetUp() override
	{
		ShmTest::SetUp();
		// An ofstream makes no missing parent directories, so the directory has to be there before
		// write_file is used. Tests that need it absent remove it again.
		fs::create_directories(legacy_dir);
		syslog_clear();
	}
	// The temporary stream is flushed and closed at the end of its statement, so the file is
	// complete on disk before a registry is opened.
	void write_file(const std::string &name, const std::string &text)
	{
		std::ofstream(legacy_dir / name) << text;
	}
	// The extra text is pasted in just before the closing brace, so it must bring its own leading
	// comma, as in ", \"oe_vhca_id\": 5".
	static std::string record(uint32_t sfnum, const std::string &extra = "")
	{
		return "{\"sys_path\": \"" + sf_path(sfnum) + "\", \"sys_name\": \"" + sf_name(sfnum) + "\"" + extra +
		       "}";
	}
	int lookup(uint32_t pfnum, uint32_t sfnum, vnet_sf_shm_entry *e)
	{
		return vnet_sf_shm_lookup(ctx_, pfnum, sfnum, e);
	}
};

// The file name carries the key and the JSON the rest: "1_1000" becomes PF 1, SF 1000. The three
// records cover an absent id, a small one, and 65535, the largest that fits the 16-bit field.
TEST_F(ShmLegacyTest, FilesAreTakenOverAndRemoved)
{
	write_file("1_1000", record(1000));
	write_file("1_1001", record(1001, ", \"oe_vhca_id\": 5"));
	write_file("0_3000", record(3000, ", \"oe_vhca_id\": 65535"));
	write_file(".hidden", "whatever");

	ASSERT_EQ(open_registry(), 0);
	EXPECT_TRUE(syslog_contains("Found legacy SF recovery files, migrating to SHM (v0 -> v1)"));
	EXPECT_TRUE(syslog_contains("Migrated 3 SF recovery entries to SHM"));
	EXPECT_TRUE(syslog_contains("Removing legacy SF recovery directory: /opt/dravolin/drvn_zarnik/recovery/sf"));

	vnet_sf_shm_entry e;
	ASSERT_EQ(lookup(1, 1000, &e), 0);
	// State 2 is READY. An entry taken over has no holder yet, so its count is 0, while an entry
	// made by vnet_sf_shm_entry_create starts with one reference.
	EXPECT_EQ(e.state, 2u);
	EXPECT_EQ(e.ref_count, 0u);
	EXPECT_STREQ(e.sys_path, sf_path(1000).c_str());
	EXPECT_STREQ(e.sys_name, "qor5_core.sf.1000");
	EXPECT_EQ(e.oe_vhca_id_valid, 0);
	ASSERT_EQ(lookup(1, 1001, &e), 0);
	EXPECT_EQ(e.oe_vhca_id_valid, 1);
	EXPECT_EQ(e.oe_vhca_id, 5);
	ASSERT_EQ(lookup(0, 3000, &e), 0);
	EXPECT_EQ(e.oe_vhca_id, 65535);
	EXPECT_EQ(ctx_->shm->num_entries, 3u);

	/* Every record file went; the hidden file keeps the directory. */
	EXPECT_FALSE(fs::exists(legacy_dir / "1_1000"));
	EXPECT_FALSE(fs::exists(legacy_dir / "1_1001"));
	EXPECT_TRUE(fs::exists(legacy_dir / ".hidden"));
}

TEST_F(ShmLegacyTest, EmptiedDirectoryIsRemoved)
{
	write_file("1_1000", record(1000));
	ASSERT_EQ(open_registry(), 0);
	// The only file was taken over, so nothing keeps the directory.
	EXPECT_FALSE(fs::exists(legacy_dir));
}

TEST_F(ShmLegacyTest, NoDirectoryNothingHappens)
{
	// SetUp made the directory, so it has to go first.
	fs::remove_all(legacy_dir);
	ASSERT_EQ(open_registry(), 0);
	EXPECT_FALSE(syslog_contains("legacy"));
	EXPECT_EQ(ctx_->shm->num_entries, 0u);
}

/* Only a newly created registry takes files over. */
TEST_F(ShmLegacyTest, ExistingRegistryLeavesFilesAlone)
{
	// The first open must find no legacy files, so that the registry already exists, empty, when
	// the record appears. Closing keeps the segment, and the second open attaches to it instead of
	// creating one.
	fs::remove_all(legacy_dir);
	ASSERT_EQ(open_registry(), 0);
	close_registry();
	fs::create_directories(legacy_dir);
	write_file("1_1000", record(1000));

	ASSERT_EQ(open_registry(), 0);
	vnet_sf_shm_entry e;
	EXPECT_EQ(lookup(1, 1000, &e), -2);
	EXPECT_TRUE(fs::exists(legacy_dir / "1_1000"));
}

/* A record that cannot be taken over stays, and with it the directory;
 * the good record beside it is taken over anyway. */
TEST_F(ShmLegacyTest, UnusableRecordsStay)
{
	struct bad_case {
		const char *what;
		std::string file;
		std::string text;
		std::string log; /* empty: skipped without a message */
	};
	// Record and pad together make exactly 32768 bytes, and the case adds one more space to reach
	// 32769. Trailing spaces are valid JSON, so the size alone is the reason for the refusal.
	const std::string pad(32768 - record(1000).size(), ' ');
	// The first four cases fail on the file name; 4294967296 is 2^32, one more than a uint32_t
	// holds. The others have a good name and fail on their content. The longest path has 13 + 500
	// + 18 = 531 characters, too many for the 512 bytes of sys_path.
	const bad_case cases[] = {
		{"name with a suffix", "1_1000.json", record(1000), "Skip unrecognized recovery file: 1_1000.json"},
		{"name with a sign", "-1_1000", record(1000), "Skip unrecognized recovery file: -1_1000"},
		{"name with trailing text", "1_1000_2", record(1000), "Skip unrecognized recovery file: 1_1000_2"},
		{"number too large", "1_4294967296", record(1000), "Skip unrecognized recovery file: 1_4294967296"},
		{"empty file", "1_1000", "", ""},
		{"file too large", "1_1000", record(1000) + pad + " ",
		 "Legacy file 1_1000 too large (32769 bytes), skip"},
		{"not JSON", "1_1000", "{\"sys_path\": ", "Failed to parse JSON in 1_1000"},
		{"no sys_path", "1_1000", "{\"sys_name\": \"qor5_core.sf.1000\"}", "Missing sys_path in 1_1000, skip"},
		{"empty sys_path", "1_1000", "{\"sys_path\": \"\", \"sys_name\": \"qor5_core.sf.1000\"}",
		 "Missing sys_path in 1_1000, skip"},
		{"numeric sys_name", "1_1000", "{\"sys_path\": \"" + sf_path(1000) + "\", \"sys_name\": 5}",
		 "Missing sys_name in 1_1000, skip"},
		{"path outside sysfs", "1_1000",
		 "{\"sys_path\": \"/sys/devices/../../tmp/qor5_core.sf.1000\", \"sys_name\": \"qor5_core.sf.1000\"}",
		 "Failed to bind SHM entry PF1 SF1000 for migration: -22"},
		{"name that is no SF device", "1_1000",
		 "{\"sys_path\": \"" + sf_path(1000) + "\", \"sys_name\": \"qor5_core.sf.1000 qor5_core.sf.1\"}",
		 "Failed to bind SHM entry PF1 SF1000 for migration: -22"},
		{"path too long to store", "1_1000",
		 "{\"sys_path\": \"/sys/devices/" + std::string(500, 'a') +
			 "/qor5_core.sf.1000\", \"sys_name\": \"qor5_core.sf.1000\"}",
		 "Failed to bind SHM entry PF1 SF1000 for migration: -22"},
	};

	for (const bad_case &c : cases) {
		SCOPED_TRACE(c.what);
		// Files are taken over only when the registry is created, so each case has to start
		// without the segment of the case before.
		clean();
		fs::create_directories(legacy_dir);
		write_file(c.file, c.text);
		// The good record uses another PF and SF, so the lookups below can tell the two records
		// apart and the final count of 1 can only be this one.
		write_file("2_2000", record(2000));
		syslog_clear();

		ASSERT_EQ(open_registry(), 0);
		if (!c.log.empty()) {
			EXPECT_TRUE(syslog_contains(c.log));
		}
		EXPECT_TRUE(fs::exists(legacy_dir / c.file)) << "the record must stay";
		EXPECT_FALSE(fs::exists(legacy_dir / "2_2000"));
		vnet_sf_shm_entry e;
		// If an entry was made for PF 1 SF 1000 before its path or name was refused, it has to be
		// gone again. A leftover would block a later creation of that SF.
		EXPECT_EQ(lookup(1, 1000, &e), -2) << "no entry may be left from the bad record";
		EXPECT_EQ(lookup(2, 2000, &e), 0);
		EXPECT_EQ(ctx_->shm->num_entries, 1u);
		close_registry();
	}
}

TEST_F(ShmLegacyTest, LargestRecordIsTakenOver)
{
	// This is the accepted side of the size limit: the record is padded to exactly 32768 bytes,
	// one less than the refused file in UnusableRecordsStay.
	std::string text = record(1000);
	text += std::string(32768 - text.size(), ' ');
	write_file("1_1000", text);

	ASSERT_EQ(open_registry(), 0);
	vnet_sf_shm_entry e;
	EXPECT_EQ(lookup(1, 1000, &e), 0);
	EXPECT_FALSE(fs::exists(legacy_dir / "1_1000"));
}

// A bad id costs only the field, not the record: 70000 is above 65535, -1 is below 0, and "7" is a
// string rather than a number. The entries are still made, with the valid flag at 0, and their
// files are removed.
TEST_F(ShmLegacyTest, OutOfRangeOtherEndIdIsDropped)
{
	write_file("1_1000", record(1000, ", \"oe_vhca_id\": 70000"));
	write_file("1_1001", record(1001, ", \"oe_vhca_id\": -1"));
	write_file("1_1002", record(1002, ", \"oe_vhca_id\": \"7\""));

	ASSERT_EQ(open_registry(), 0);
	EXPECT_TRUE(syslog_contains("oe_vhca_id out of range in 1_1000 (70000), skip field"));
	EXPECT_TRUE(syslog_contains("oe_vhca_id out of range in 1_1001 (-1), skip field"));
	for (uint32_t sf : {1000u, 1001u, 1002u}) {
		vnet_sf_shm_entry e;
		ASSERT_EQ(lookup(1, sf, &e), 0) << sf;
		EXPECT_EQ(e.oe_vhca_id_valid, 0) << sf;
	}
	EXPECT_FALSE(fs::exists(legacy_dir));
}

/* Things in the directory that are not plain files are passed over without
 * blocking or following them. */
TEST_F(ShmLegacyTest, NonRegularFilesAreSkipped)
{
	// All three names would be good record names, so only the kind of file can be the reason to
	// skip them.
	fs::create_directory(legacy_dir / "1_1000");
	// A plain blocking open of a FIFO for reading waits for a writer, and none ever comes here, so
	// such an open would hang the test.
	ASSERT_EQ(mkfifo((legacy_dir / "1_1001").c_str(), 0600), 0);
	// The target holds a usable record for SF 1002. If the link were followed, an entry would
	// appear and the count below would be 1 instead of 0.
	std::ofstream("/opt/dravolin/outside") << record(1002);
	fs::create_symlink("/opt/dravolin/outside", legacy_dir / "1_1002");

	ASSERT_EQ(open_registry(), 0);
	EXPECT_TRUE(syslog_contains("Skip non-regular file: /opt/dravolin/drvn_zarnik/recovery/sf/1_1000"));
	EXPECT_TRUE(syslog_contains("Skip non-regular file: /opt/dravolin/drvn_zarnik/recovery/sf/1_1001"));
	EXPECT_TRUE(syslog_contains("Failed to open legacy recovery file /opt/dravolin/drvn_zarnik/recovery/sf/1_1002"));
	EXPECT_EQ(ctx_->shm->num_entries, 0u);
	EXPECT_TRUE(fs::exists(legacy_dir / "1_1000"));
	EXPECT_TRUE(fs::exists("/opt/dravolin/outside"));
	// The target lies outside the legacy directory, so the test removes it itself.
	fs::remove("/opt/dravolin/outside");
}

} // namespace
} // namespace sf_shm_test
