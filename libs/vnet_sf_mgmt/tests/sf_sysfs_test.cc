/*
 * Tests the functions that read and vet what sysfs tells about an SF device: its number file, the
 * directory names in its path, the target of a link, the id at the end of a device name, and
 * whether a name or path is acceptable at all. The cases that touch files work on a throwaway tree
 * made in SetUp, and the textual checks need no files. Table-driven tests use SCOPED_TRACE to name
 * the failing input. Where each case must log its own message, the captured syslog is cleared
 * first.
 */
#include "vnet_sf_mgmt/vnet_sf_sysfs.h"

#include <cerrno>
#include <cstdlib>
#include <fcntl.h>
#include <filesystem>
#include <fstream>
#include <string>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include "zarnik_test/syslog_capture.h"

namespace {

namespace fs = std::filesystem;
using zarnik_test::syslog_clear;
using zarnik_test::syslog_contains;
using zarnik_test::syslog_records;

/* A fake sysfs tree of an SF device in a private temporary directory. */
class SfSysfsTest : public testing::Test {
protected:
	void SetUp() override
	{
		std::string tmpl = testing::TempDir() + "sfsysfsXXXXXX";
		// mkdtemp replaces the six X characters inside the string itself, so tmpl holds the real
		// directory name only after this call.
		ASSERT_NE(mkdtemp(tmpl.data()), nullptr);
		root_ = tmpl;
		dev_ = root_ / "devices" / "pci0000:00" / "0000:03:00.0" / "qor5_core.sf.4";
		// The device directory starts out without an sfnum file, which the first check of
		// SfNumberReadFailures relies on.
		fs::create_directories(dev_);
		syslog_clear();
	}
	void TearDown() override { fs::remove_all(root_); }

	void write_sfnum(const std::string &text)
	{
		// Opening truncates the file, so each case replaces the previous content. The temporary
		// stream is destroyed at the end of the statement, which flushes the text before the
		// reader runs.
		std::ofstream(dev_ / "sfnum") << text;
	}

	fs::path root_;
	fs::path dev_;
};

TEST_F(SfSysfsTest, ReadsTheSfNumber)
{
	struct sfnum_case {
		const char *content;
		int ret;
		uint32_t value;
	};
	// Blanks around the number are accepted, but a sign, a hex prefix or a second number is
	// refused with -22 (-EINVAL). 4294967295 is the largest uint32_t; one more must fail instead
	// of wrapping to 0.
	const sfnum_case cases[] = {
		{"1000\n", 0, 1000},        {"0", 0, 0},          {"  42 \n", 0, 42},
		{"4294967295\n", 0, 4294967295u}, {"", -22, 0},   {"\n", -22, 0},
		{"abc\n", -22, 0},          {"-1\n", -22, 0},     {"+5\n", -22, 0},
		{"4294967296\n", -22, 0},   {"12abc\n", -22, 0},  {"12 13\n", -22, 0},
		{"0x10\n", -22, 0},
	};

	for (const sfnum_case &c : cases) {
		SCOPED_TRACE(testing::Message() << "content \"" << c.content << "\"");
		write_sfnum(c.content);
		syslog_clear();
		// No case expects 77, so finding it after a failure shows that the output was left alone.
		uint32_t value = 77;

		EXPECT_EQ(vnet_sf_sysfs_sfnum_get(dev_.c_str(), &value), c.ret);
		if (c.ret == 0) {
			EXPECT_EQ(value, c.value);
		} else {
			EXPECT_EQ(value, 77u);
			EXPECT_TRUE(syslog_contains("Failed to read sfnum from " + (dev_ / "sfnum").string()));
		}
	}
}

TEST_F(SfSysfsTest, SfNumberReadFailures)
{
	uint32_t value = 0;

	/* A missing file is an answer, not an error. */
	EXPECT_EQ(vnet_sf_sysfs_sfnum_get(dev_.c_str(), &value), -2);
	EXPECT_TRUE(syslog_records().empty());

	/* Some other open failure: a path through a regular file. */
	write_sfnum("5\n");
	// sfnum is a regular file here, so opening "sfnum/sfnum" below the device fails with ENOTDIR,
	// which is 20.
	std::string through_file = (dev_ / "sfnum").string();
	EXPECT_EQ(vnet_sf_sysfs_sfnum_get(through_file.c_str(), &value), -20);
	EXPECT_TRUE(syslog_contains("Failed to open file " + through_file + "/sfnum, errno(Not a directory)"));

	/* A file much longer than any number. */
	write_sfnum(std::string(100, '1'));
	EXPECT_EQ(vnet_sf_sysfs_sfnum_get(dev_.c_str(), &value), -22);

	/* A file that opens and cannot be read: the read's error, not a
	 * verdict on the content. */
	fs::remove(dev_ / "sfnum");
	// A directory can be opened read-only but read() on it gives EISDIR, so this reaches the read
	// step without depending on file permissions.
	fs::create_directory(dev_ / "sfnum");
	// Refused content logs the same text as a failed read, so without this the check below could
	// pass on a message left by the case before.
	syslog_clear();
	EXPECT_EQ(vnet_sf_sysfs_sfnum_get(dev_.c_str(), &value), -EISDIR);
	EXPECT_TRUE(syslog_contains("Failed to read sfnum from " + (dev_ / "sfnum").string()));
	fs::remove(dev_ / "sfnum");

	/* "<path>/sfnum" reaching 4096 characters; one less fits (and is missing). */
	std::string long_path;
	// 511 pieces of 8 characters make 4088, "hi" makes 4090 and "/sfnum" makes 4096, which gives
	// -36 (ENAMETOOLONG). After pop_back the total is 4095, so the call gets as far as finding the
	// file missing.
	for (int i = 0; i < 511; i++)
		long_path += "/abcdefg";
	long_path += "hi"; /* 4090 characters */
	syslog_clear();
	EXPECT_EQ(vnet_sf_sysfs_sfnum_get(long_path.c_str(), &value), -36);
	EXPECT_TRUE(syslog_contains("sfnum path too long for /abcdefg"));
	long_path.pop_back();
	syslog_clear();
	EXPECT_EQ(vnet_sf_sysfs_sfnum_get(long_path.c_str(), &value), -2);
	EXPECT_TRUE(syslog_records().empty());
}

TEST_F(SfSysfsTest, DirectoryNames)
{
	char name[VNET_SF_NAME_BUF_LEN];

	vnet_sf_dir_name_get("/sys/devices/pci0000:00/0000:03:00.0/qor5_core.sf.4", name);
	EXPECT_STREQ(name, "qor5_core.sf.4");
	vnet_sf_dir_name_get("qor5_core.sf.4", name);
	EXPECT_STREQ(name, "qor5_core.sf.4");
	/* A component longer than a name buffer is cut, never overflowing it. */
	std::string long_comp = "/x/" + std::string(600, 'b');
	// The 511 characters kept and the terminating NUL take 512 bytes.
	vnet_sf_dir_name_get(long_comp.c_str(), name);
	EXPECT_EQ(std::string(name), std::string(511, 'b'));

	EXPECT_EQ(vnet_sf_parent_dir_name_get("/sys/devices/pci0000:00/0000:03:00.0/qor5_core.sf.4", name), 0);
	EXPECT_STREQ(name, "0000:03:00.0");
	EXPECT_EQ(vnet_sf_parent_dir_name_get("/sys/x/y", name), 0);
	EXPECT_STREQ(name, "x");
	EXPECT_EQ(vnet_sf_parent_dir_name_get("/x/y", name), 0);
	EXPECT_STREQ(name, "x");

	// "a/b" has a parent, but no slash in front of it; "/x" has only the root above it; "x" and
	// the empty string have no parent at all.
	for (const char *bad : {"a/b", "/x", "x", ""}) {
		SCOPED_TRACE(bad);
		syslog_clear();
		EXPECT_EQ(vnet_sf_parent_dir_name_get(bad, name), -22);
		EXPECT_TRUE(syslog_contains("Unexpected format of path"));
	}
}

TEST_F(SfSysfsTest, LinkTargetName)
{
	char name[VNET_SF_NAME_BUF_LEN];
	fs::path link = dev_ / "subsystem";

	// The link dangles: four steps up from the device directory lead to root_, which has no bus
	// directory. The name must therefore come from the link's text and not from a resolved target.
	fs::create_directory_symlink("../../../../bus/auxiliary", link);
	EXPECT_EQ(vnet_sf_softlink_dir_name_get(link.c_str(), name), 0);
	EXPECT_STREQ(name, "auxiliary");

	// No driver link was made, and a missing link gives -EINVAL here, not -ENOENT.
	EXPECT_EQ(vnet_sf_softlink_dir_name_get((dev_ / "driver").c_str(), name), -22);
	EXPECT_TRUE(syslog_contains("Failed to readlink"));
	/* A directory is not a link. */
	EXPECT_EQ(vnet_sf_softlink_dir_name_get(dev_.c_str(), name), -22);
}

TEST(SfAuxdevIdTest, TakesTheNumberAfterTheLastDot)
{
	struct id_case {
		const char *name;
		int ret;
		uint32_t id;
	};
	// Failures give -1 here, whether the dot is missing, nothing follows it, or what follows is
	// signed, not wholly digits or above 4294967295.
	const id_case cases[] = {
		{"qor5_core.sf.4", 0, 4},   {"qor5_core.sf.12", 0, 12},  {"x.4294967295", 0, 4294967295u},
		{"qor5_core", -1, 0},        {"qor5_core.sf.", -1, 0},    {"qor5_core.sf.x", -1, 0},
		{"qor5_core.sf.-1", -1, 0}, {"x.4294967296", -1, 0},     {"qor5_core.sf.1a", -1, 0},
		{"", -1, 0},
	};

	for (const id_case &c : cases) {
		SCOPED_TRACE(c.name);
		// 99 is the expected id of no case, so it shows whether a failed call wrote to the output.
		uint32_t id = 99;

		EXPECT_EQ(vnet_sf_auxdev_id_get(c.name, &id), c.ret);
		EXPECT_EQ(id, c.ret == 0 ? c.id : 99u);
	}
}

TEST(SfSysNameValidTest, AcceptsOnlySfDeviceNames)
{
	struct name_case {
		std::string name;
		bool valid;
	};
	// The digits must run to the very end of the name, so a trailing blank, newline or path piece
	// is refused. Eleven digits are refused even when their value is only 1.
	const name_case cases[] = {
		{"qor5_core.sf.0", true},
		{"qor5_core.sf.3", true},
		{"qor5_core.sf.4294967295", true},
		{"qor5_core.sf.4294967296", false},
		{"qor5_core.sf.", false},
		{"qor5_core.sf.3 ", false},
		{"qor5_core.sf.3\n", false},
		{"qor5_core.sf.3/../x", false},
		{"qor5_core.sf_cfg.3", false},
		{"other.sf.3", false},
		{"", false},
		{"qor5_core.sf.00000000001", false},
		{"qor5_core.sf." + std::string(51, '1'), false},
	};

	for (const name_case &c : cases) {
		SCOPED_TRACE(c.name);
		EXPECT_EQ(vnet_sf_sys_name_valid(c.name.c_str()), c.valid);
	}
	EXPECT_FALSE(vnet_sf_sys_name_valid(nullptr));
}

TEST(SfSysPathValidTest, AcceptsOnlyPathsOfSfDevices)
{
	const std::string pci = "/sys/devices/pci0000:00/0000:00:02.0/0000:03:00.0/";
	struct path_case {
		std::string path;
		bool valid;
	};
	// Below /sys/devices the device may sit at any depth, but below /sys/bus/auxiliary/devices it
	// must be a direct child. Empty, "." and ".." components are refused wherever they stand, as
	// are blanks and newlines. In the length cases, 13 characters of prefix, 483 of filler and 15
	// of "/qor5_core.sf.3" make 511.
	const path_case cases[] = {
		{pci + "qor5_core.sf.3", true},
		{"/sys/bus/auxiliary/devices/qor5_core.sf.3", true},
		{"/sys/devices/qor5_core.sf.3", true},
		{pci + "qor5_core.sf.3/", false},
		{pci + "../qor5_core.sf.3", false},
		{pci + "./qor5_core.sf.3", false},
		{"/sys/devices/pci0000:00//qor5_core.sf.3", false},
		{"/sys/devices/../../etc/qor5_core.sf.3", false},
		{"/sys/bus/auxiliary/devices/../qor5_core.sf.3", false},
		{"/sys/bus/auxiliary/devices/x/qor5_core.sf.3", false},
		{"/sys/bus/auxiliary/drivers/qor5_core.sf/bind", false},
		{"/sys/class/net/qor5_core.sf.3", false},
		{"/tmp/qor5_core.sf.3", false},
		{"sys/devices/qor5_core.sf.3", false},
		{"/sys/devicesX/qor5_core.sf.3", false},
		{pci + "qor5_core.sf.3/subsystem", false},
		{pci + "qor5 core/qor5_core.sf.3", false},
		{pci + "a\nb/qor5_core.sf.3", false},
		{pci + "qor5_core.sf.x", false},
		{"/sys/devices/", false},
		{"", false},
		{"/sys/devices/" + std::string(483, 'a') + "/qor5_core.sf.3", true},  /* 511 characters */
		{"/sys/devices/" + std::string(484, 'a') + "/qor5_core.sf.3", false}, /* 512 */
	};

	for (const path_case &c : cases) {
		SCOPED_TRACE(c.path);
		EXPECT_EQ(vnet_sf_sys_path_valid(c.path.c_str()), c.valid);
	}
	// A null path is answered with false and must not be dereferenced.
	EXPECT_FALSE(vnet_sf_sys_path_valid(nullptr));
}

} // namespace
