/*
 * Runs the configuration loader on small JSON files and checks its return code, log messages,
 * resulting attributes and snapshot. Most cases are rows of a table, run by one parameterized test
 * that loads the same file twice, with a snapshot object and without, and compares the two
 * results. Separate fixture tests cover what a row cannot express, such as a missing file, a
 * second log message or a reload. Attributes start from distinctive defaults, and the fixtures
 * clear the captured log before a test, so that what is checked comes from that test.
 */
#include <gtest/gtest.h>

#include <cjson/cJSON.h>
#include <cstddef>
#include <cstdlib>
#include <filesystem>
#include <cstring>
#include <fstream>
#include <functional>
#include <string>
#include <syslog.h>
#include <unistd.h>

#include "zarnik_test/log_lines.h"
#include "zarnik/zarnik_config.h"

namespace {

using Attr = zarnik_init_attr;

/* The caller's defaults: distinctive values, so that every change shows. */
Attr defaults()
{
	Attr a;
	// Zero the padding and the unused tails of the character arrays too, because the tests compare
	// whole structs with memcmp and stray bytes there would count as a difference. It also leaves
	// config_file_snapshot null, which is how a load without a snapshot is asked for.
	memset(&a, 0, sizeof(a));
	strcpy(a.ib_dev_p0, "def_p0");
	strcpy(a.ib_dev_p1, "def_p1");
	strcpy(a.ib_dev_lag, "def_lag");
	strcpy(a.ib_dev_name, "def_static");
	// Neither 0 nor 100, the two values that out-of-range input can turn into, so a share that was
	// left alone can be told from one that was reduced.
	a.sf_pool_percent = 7;
	a.zarnik_xka_core_start = 2;
	a.zarnik_xka_core_end = 4;
	strcpy(a.xka_partition_config_file_path, "/def/partition");
	strcpy(a.xka_partition_shm_name, "/def_xka");
	strcpy(a.sf_recovery_shm_name, "/def_sf");
	// The top 16 bits lie outside a 48-bit MAC address. A load replaces only the low 48 bits, so
	// the marker 0xabcd must still be there afterwards; the VF base below uses 0x1234 in the same
	// way.
	a.cfg_profile.pf_mac_base = 0xabcd000000000001ULL;
	a.cfg_profile.pf_features = 0x5;
	a.cfg_profile.pf_mtu = 1000;
	a.cfg_profile.vf_mac_base = 0x1234000000000002ULL;
	a.cfg_profile.vf_features = 0x6;
	a.cfg_profile.vfs_per_pf = 3;
	a.cfg_profile.vf_max_qps = 9;
	a.cfg_profile.vf_max_vq_size = 64;
	a.cfg_profile.vf_mtu = 1001;
	a.dma_q_mode = PLIX_DMA_Q_MODE_VERBS;
	a.sf_provider = VNET_SF_PROV_DEVLINK;
	// A load without "lm_prov" replaces this with a real provider, so finding it unchanged shows
	// that the provider step was not reached or did not recognize the name.
	a.lm_provider = ZARNIK_LM_PROV_UNKNOWN;
	// Both switches start as true because an absent switch is stored as false when "lm_prov" is
	// absent too; starting from false would hide that write.
	a.vspec_admin_lm_en = true;
	a.vspec_admin_legacy_en = true;
	// Nonzero for the same reason: a load that gets as far as the worker counts stores 0 for an
	// absent key, and 5 or 6 remains only if it stopped earlier.
	a.eth_vq_workers = 5;
	a.admin_cmd_workers = 6;
	strcpy(a.event_pub.broker_url, "nats://def");
	strcpy(a.event_pub.subject_prefix, "def");
	a.event_pub.connect_timeout_ms = 777;
	a.event_pub.reconnect_backoff_ms = 888;
	a.event_pub.max_queue_depth = 999;
	return a;
}

/* The effect of a load on the defaults, apart from the three members that a
 * load always sets (worker counts, and the live-migration switches when
 * "lm_prov" is absent). */
void expect_unchanged_except_always_set(const Attr &a)
{
	// Start from fresh defaults and take over from the loaded struct just the members that may
	// differ. Whatever else the load touched then shows up in the comparison.
	Attr d = defaults();
	d.eth_vq_workers = a.eth_vq_workers;
	d.admin_cmd_workers = a.admin_cmd_workers;
	d.lm_provider = a.lm_provider;
	d.vspec_admin_lm_en = a.vspec_admin_lm_en;
	d.vspec_admin_legacy_en = a.vspec_admin_legacy_en;
	// The table test sets this pointer itself before the load, so it differs from the null in the
	// defaults without the loader having done anything.
	d.config_file_snapshot = a.config_file_snapshot;
	// Compares bytes, not texts: a load that wrote behind the NUL of a character array would fail
	// here although the string still reads the same.
	EXPECT_EQ(memcmp(&a, &d, sizeof(a)), 0);
}

// Gives a test a directory of its own and removes it with its contents at the end. The fixtures
// hold one as a member, and googletest builds a new fixture object for each test, so no config
// file is carried over from one test to the next.
class TempDir {
public:
	TempDir()
	{
		// A writable array rather than a pointer to a literal, since mkdtemp replaces the six X
		// characters in place.
		char tmpl[] = "/tmp/zarnik_config_test_XXXXXX";
		const char *d = mkdtemp(tmpl);
		EXPECT_NE(d, nullptr);
		dir_ = d ? d : "/tmp";
	}
	~TempDir()
	{
		std::error_code ec;
		std::filesystem::remove_all(dir_, ec);
	}
	std::string write(const std::string &name, const std::string &bytes) const
	{
		std::string path = dir_ + "/" + name;
		// Binary mode and the string's own length keep the bytes as given, including the NUL in
		// the "TrailingNulByte" row. Truncation lets a test replace an earlier file of the same
		// name. The stream is a temporary, so it is flushed and closed at the end of this
		// statement, before the loader opens the path.
		std::ofstream(path, std::ios::binary | std::ios::trunc) << bytes;
		return path;
	}
	const std::string &path() const { return dir_; }

private:
	std::string dir_;
};

// One row of the table: a file and what loading it must give. A row names only the fields that
// matter to it, in the order they are declared here, as designated initializers require; the rest
// keep their defaults. A row with just a name and a file therefore states that the load returns 0
// and logs nothing at error level.
struct Case {
	// Becomes part of the googletest name, so it must be unique in the table and consist of
	// letters and digits, without spaces or punctuation.
	const char *name;
	// A std::string, not a C string, so that a file may contain a NUL byte; such a row has to pass
	// the length, as std::string("{}\0", 3) does.
	std::string file;
	// What the load returns: 0, or a negated Linux errno. The rows use -22 (EINVAL) and, for an
	// overlong shared memory name, -36 (ENAMETOOLONG).
	int ret = 0;
	/* The message of the first line at `prio`; null when nothing is logged at
	 * error level. */
	const char *msg = nullptr;
	// Set to LOG_WARNING by rows where the load succeeds with a complaint. With a return of 0 the
	// test demands that nothing was logged at error level, so such a message has to be looked up
	// at its own priority.
	int prio = LOG_ERR;
	// Runs on failing loads as well, where it states which keys were already stored when the load
	// stopped and which kept their defaults.
	std::function<void(const Attr &)> check = nullptr;
	/* The snapshot after the load, printed unformatted. */
	const char *snapshot = nullptr;
};

// googletest finds this by argument-dependent lookup, so it must stay in the same namespace as
// Case. Without it a failing row would be printed as raw bytes instead of its name.
void PrintTo(const Case &c, std::ostream *os)
{
	*os << c.name;
}

// Builds texts of an exact length for the limit rows: s(63, 'x') is what remains of a
// 100-character device name after the cut.
std::string s(size_t n, char c = 'a')
{
	return std::string(n, c);
}

// One slash and 254 letters make 255 characters, one more than the longest accepted name, "/" +
// s(253). It has to stand above the table: both are set up at run time in the order of their
// definitions, and the table reads this string.
const std::string kName255 = "/" + s(254);

// Where a key has limits, rows sit on both sides of them: 24 Ethernet workers are accepted and 25
// give a warning, a connect timeout of 30000 passes and 30001 fails. For the SF pool share, 300
// keeps its low byte, 300 - 256 = 44, while -1 has the low byte 255, which is above 100 and
// becomes 100. A rejected number fails the load with -22, but an out-of-range worker count only
// warns and stores 0.
const Case kCases[] = {
	/* --- file-level --- */
	{.name = "EmptyObject", .file = "{}", .check = expect_unchanged_except_always_set, .snapshot = "{}"},
	{.name = "TrailingWhiteSpaceLoads", .file = "{\"recovery\":1} \n\t\r\n ",
	 .check = [](const Attr &a) { EXPECT_TRUE(a.recovery); }},
	{.name = "SecondValueIsTrailingGarbage", .file = "{} {\"recovery\":1}", .ret = -22,
	 .msg = "Config file has trailing garbage after JSON object: '{\"recovery\":1}'"},
	{.name = "TrailingTextCutAt20", .file = "{\"recovery\":1}\nxyz0123456789abcdefghijkl", .ret = -22,
	 .msg = "Config file has trailing garbage after JSON object: 'xyz0123456789abcdefg'",
	 .check = expect_unchanged_except_always_set},
	{.name = "TrailingNulByte", .file = std::string("{}\0", 3), .ret = -22,
	 .msg = "Config file has trailing garbage after JSON object: ''"},
	{.name = "Unparsable", .file = "{\"recovery\":", .ret = -22, .msg = "Wrong config format"},
	{.name = "EmptyFile", .file = "", .ret = -22, .msg = "Wrong config format"},
	{.name = "TopLevelArray", .file = "[{\"recovery\":1}]", .ret = -22, .msg = "Wrong config format",
	 .check = expect_unchanged_except_always_set},
	{.name = "KeysIgnoreCase", .file = "{\"IS_LAG\":1,\"Recovery\":1}",
	 .check = [](const Attr &a) { EXPECT_TRUE(a.is_lag); EXPECT_TRUE(a.recovery); },
	 .snapshot = "{\"is_lag\":1,\"recovery\":1}"},
	{.name = "FirstDuplicateCounts", .file = "{\"recovery\":1,\"RECOVERY\":0}",
	 .check = [](const Attr &a) { EXPECT_TRUE(a.recovery); }},
	{.name = "UnknownKeysIgnored", .file = "{\"no_such_key\":[1,2],\"lm_prov_x\":\"y\"}",
	 .check = expect_unchanged_except_always_set},

	/* --- switch kind --- */
	{.name = "SwitchTrue", .file = "{\"is_lag\":true}", .ret = -22,
	 .msg = "Invalid value for 'is_lag': expected number (0 or 1)"},
	{.name = "SwitchOne", .file = "{\"is_lag\":1}", .check = [](const Attr &a) { EXPECT_TRUE(a.is_lag); }},
	{.name = "SwitchZeroClears", .file = "{\"recovery\":0,\"tx_sched\":1}",
	 .check = [](const Attr &a) { EXPECT_FALSE(a.recovery); EXPECT_TRUE(a.tx_sched); }},
	{.name = "SwitchTwo", .file = "{\"is_lag\":2}", .ret = -22,
	 .msg = "Invalid value for 'is_lag': must be 0 or 1, got 2"},
	{.name = "SwitchFraction", .file = "{\"is_lag\":1.5}", .ret = -22,
	 .msg = "Invalid value for 'is_lag': must be an integer (got 1.5)"},
	{.name = "SwitchHuge", .file = "{\"recovery\":1e30}", .ret = -22,
	 .msg = "Invalid value for 'recovery': must be an integer (got 1e+30)"},
	{.name = "SwitchNegativeHuge", .file = "{\"tx_sched\":-1e300}", .ret = -22,
	 .msg = "Invalid value for 'tx_sched': must be an integer (got -1e+300)"},
	{.name = "SwitchInfinite", .file = "{\"single_port\":1e999}", .ret = -22,
	 .msg = "Invalid value for 'single_port': must be an integer (got inf)"},
	{.name = "SwitchString", .file = "{\"force_ab_hotplug_default\":\"1\"}", .ret = -22,
	 .msg = "Invalid value for 'force_ab_hotplug_default': expected number (0 or 1)"},

	/* --- RDMA device names and LAG --- */
	{.name = "IbDevNames",
	 .file = "{\"ib_dev_for_static_pf\":\"qor5_2\",\"ib_dev_p0\":\"qor5_0\",\"ib_dev_p1\":\"qor5_1\"}",
	 .check = [](const Attr &a) {
		 // The key "ib_dev_for_static_pf" fills ib_dev_name; the key and the member do not share a
		 // name.
		 EXPECT_STREQ(a.ib_dev_name, "qor5_2");
		 EXPECT_STREQ(a.ib_dev_p0, "qor5_0");
		 EXPECT_STREQ(a.ib_dev_p1, "qor5_1");
		 // This key is absent from the file and so keeps its default. Naming it here would fail
		 // the load, because a LAG device is refused unless is_lag is set.
		 EXPECT_STREQ(a.ib_dev_lag, "def_lag");
	 }},
	{.name = "IbDevNameCutTo63", .file = "{\"ib_dev_p0\":\"" + s(100, 'x') + "\"}",
	 .check = [](const Attr &a) { EXPECT_EQ(std::string(a.ib_dev_p0), s(63, 'x')); }},
	{.name = "IbDevNotString", .file = "{\"ib_dev_p1\":5}", .ret = -22,
	 .msg = "Invalid value for 'ib_dev_p1': expected string"},
	{.name = "LagWithPortDevice", .file = "{\"ib_dev_p1\":\"m1\",\"is_lag\":1}", .ret = -22,
	 .msg = "ib_dev_p0/1 are not supported if is_lag is true",
	 .check = [](const Attr &a) { EXPECT_STREQ(a.ib_dev_p1, "m1"); EXPECT_TRUE(a.is_lag); }},
	{.name = "LagDeviceWithoutLag", .file = "{\"ib_dev_lag\":\"bond0\"}", .ret = -22,
	 .msg = "ib_dev_lag is not supported if is_lag is false"},
	{.name = "LagDeviceWithLag", .file = "{\"ib_dev_lag\":\"bond0\",\"is_lag\":1}",
	 .check = [](const Attr &a) { EXPECT_STREQ(a.ib_dev_lag, "bond0"); EXPECT_TRUE(a.is_lag); }},
	{.name = "LagAndSinglePort", .file = "{\"is_lag\":1,\"single_port\":1}", .ret = -22,
	 .msg = "LAG is not supported if single_port is true",
	 .check = [](const Attr &a) { EXPECT_TRUE(a.single_port); }},

	/* --- DMA-queue mode --- */
	{.name = "DmaQMode", .file = "{\"dma_q_mode\":3}",
	 .check = [](const Attr &a) { EXPECT_EQ(a.dma_q_mode, PLIX_DMA_Q_MODE_TMV); }},
	{.name = "DmaQModeFour", .file = "{\"dma_q_mode\":4}", .ret = -22,
	 .msg = "dma q mode is incorrect, should less than 4", .check = expect_unchanged_except_always_set},
	{.name = "DmaQModeNegative", .file = "{\"dma_q_mode\":-1}", .ret = -22,
	 .msg = "dma q mode is incorrect, should less than 4"},
	{.name = "DmaQModeHuge", .file = "{\"dma_q_mode\":1e30}", .ret = -22,
	 .msg = "Invalid value for 'dma_q_mode': must be an integer (got 1e+30)"},
	{.name = "DmaQModeString", .file = "{\"dma_q_mode\":\"dv\"}", .ret = -22,
	 .msg = "Invalid value for 'dma_q_mode': expected a number"},

	/* --- SF pool share: the low byte, above 100 read as 100 --- */
	{.name = "SfPool100", .file = "{\"sf_pool_percent\":100}",
	 .check = [](const Attr &a) { EXPECT_EQ(a.sf_pool_percent, 100); }},
	{.name = "SfPool101", .file = "{\"sf_pool_percent\":101}",
	 .check = [](const Attr &a) { EXPECT_EQ(a.sf_pool_percent, 100); }},
	{.name = "SfPool256", .file = "{\"sf_pool_percent\":256}",
	 .check = [](const Attr &a) { EXPECT_EQ(a.sf_pool_percent, 0); },
	 .snapshot = "{\"sf_pool_percent\":0}"},
	{.name = "SfPool300", .file = "{\"sf_pool_percent\":300}",
	 .check = [](const Attr &a) { EXPECT_EQ(a.sf_pool_percent, 44); },
	 .snapshot = "{\"sf_pool_percent\":44}"},
	{.name = "SfPoolMinusOne", .file = "{\"sf_pool_percent\":-1}",
	 .check = [](const Attr &a) { EXPECT_EQ(a.sf_pool_percent, 100); }},
	{.name = "SfPoolHuge", .file = "{\"sf_pool_percent\":1e30}", .ret = -22,
	 .msg = "Invalid value for 'sf_pool_percent': must be an integer (got 1e+30)"},

	/* --- accelerator cores --- */
	{.name = "XkaCoresFull", .file = "{\"xka_core_start\":0,\"xka_core_end\":10}",
	 .check = [](const Attr &a) {
		 // Both ends of the accepted range: the start may be 0, and 10 is the highest end that is
		 // still below 11. Neither equals its default, 2 and 4, so both writes show. The two cores
		 // are stored as a pair; a start alone is checked but then dropped.
		 EXPECT_EQ(a.zarnik_xka_core_start, 0);
		 EXPECT_EQ(a.zarnik_xka_core_end, 10);
	 },
	 .snapshot = "{\"xka_core_start\":0,\"xka_core_end\":10}"},
	{.name = "XkaCoresEqual", .file = "{\"xka_core_start\":3,\"xka_core_end\":3}", .ret = -22,
	 .msg = "XKA core index must follow: 0 <= start < end < 11"},
	{.name = "XkaCoreEnd11", .file = "{\"xka_core_start\":0,\"xka_core_end\":11}", .ret = -22,
	 .msg = "XKA core index must follow: 0 <= start < end < 11"},
	{.name = "XkaCoreStartNegative", .file = "{\"xka_core_start\":-1,\"xka_core_end\":3}", .ret = -22,
	 .msg = "XKA core index must follow: 0 <= start < end < 11"},
	{.name = "XkaCoreEndHuge", .file = "{\"xka_core_start\":0,\"xka_core_end\":1e30}", .ret = -22,
	 .msg = "Invalid value for 'xka_core_end': must be an integer (got 1e+30)"},
	{.name = "XkaCoreStartAlone", .file = "{\"xka_core_start\":5}", .check = expect_unchanged_except_always_set,
	 .snapshot = "{}"},
	{.name = "XkaCoreStartAloneStillChecked", .file = "{\"xka_core_start\":\"5\"}", .ret = -22,
	 .msg = "Invalid value for 'xka_core_start': expected a number"},
	{.name = "XkaPartition", .file = "{\"xka_partition\":\"/etc/p.json\"}",
	 .check = [](const Attr &a) { EXPECT_STREQ(a.xka_partition_config_file_path, "/etc/p.json"); }},
	{.name = "XkaPartitionCutTo4095", .file = "{\"xka_partition\":\"" + s(5000, 'p') + "\"}",
	 .check = [](const Attr &a) { EXPECT_EQ(std::string(a.xka_partition_config_file_path), s(4095, 'p')); }},

	/* --- shared-memory names --- */
	{.name = "ShmEmpty", .file = "{\"sf_recovery_shm\":\"\"}",
	 .check = [](const Attr &a) { EXPECT_STREQ(a.sf_recovery_shm_name, ""); }},
	{.name = "ShmSlashLetter", .file = "{\"sf_recovery_shm\":\"/a\",\"xka_partition_shm\":\"/b\"}",
	 .check = [](const Attr &a) {
		 // A slash and one letter is the shortest nonempty name that passes. Both keys are tested
		 // because they go through the same rule into separate members.
		 EXPECT_STREQ(a.sf_recovery_shm_name, "/a");
		 EXPECT_STREQ(a.xka_partition_shm_name, "/b");
	 }},
	{.name = "ShmNoSlash", .file = "{\"sf_recovery_shm\":\"a\"}", .ret = -22,
	 .msg = "Invalid shared memory name 'a': must be '/<name>' with no embedded '/'",
	 .check = [](const Attr &a) { EXPECT_STREQ(a.sf_recovery_shm_name, "/def_sf"); }},
	{.name = "ShmLoneSlash", .file = "{\"sf_recovery_shm\":\"/\"}", .ret = -22,
	 .msg = "Invalid shared memory name '/': must be '/<name>' with no embedded '/'"},
	{.name = "ShmSecondSlash", .file = "{\"xka_partition_shm\":\"/a/b\"}", .ret = -22,
	 .msg = "Invalid shared memory name '/a/b': must be '/<name>' with no embedded '/'"},
	{.name = "Shm254", .file = "{\"sf_recovery_shm\":\"/" + s(253) + "\"}",
	 .check = [](const Attr &a) { EXPECT_EQ(std::string(a.sf_recovery_shm_name), "/" + s(253)); }},
	{.name = "Shm255", .file = "{\"sf_recovery_shm\":\"" + kName255 + "\"}", .ret = -36,
	 .msg = nullptr /* checked below with the name */},
	{.name = "ShmNotString", .file = "{\"xka_partition_shm\":1}", .ret = -22,
	 .msg = "Invalid value for 'xka_partition_shm': expected string"},

	/* --- live-migration provider --- */
	{.name = "LmNothingGivesVdpa", .file = "{}", .check = [](const Attr &a) {
		 // Without "lm_prov" the two admin switches pick the provider. Both are absent here, which
		 // counts as off, so the result is VDPA and the defaults of true are overwritten with
		 // false.
		 EXPECT_EQ(a.lm_provider, ZARNIK_LM_PROV_VDPA);
		 EXPECT_FALSE(a.vspec_admin_lm_en);
		 EXPECT_FALSE(a.vspec_admin_legacy_en);
	 }},
	{.name = "LmLegacySwitch", .file = "{\"virtio_spec_admin_legacy\":1}", .check = [](const Attr &a) {
		 // One switch that is on is enough to select the kernel provider. The other is absent and
		 // is still cleared from its default of true.
		 EXPECT_EQ(a.lm_provider, ZARNIK_LM_PROV_KERNEL);
		 EXPECT_FALSE(a.vspec_admin_lm_en);
		 EXPECT_TRUE(a.vspec_admin_legacy_en);
	 }},
	{.name = "LmLmSwitch", .file = "{\"virtio_spec_admin_lm\":1,\"virtio_spec_admin_legacy\":0}",
	 .check = [](const Attr &a) {
		 // The mirror image of the row above, with the second switch given as 0 instead of left
		 // out; the attributes cannot tell the two apart, but the snapshot records the explicit 0.
		 // It lists the legacy switch first although the file has it second, since it follows the
		 // checking order.
		 EXPECT_EQ(a.lm_provider, ZARNIK_LM_PROV_KERNEL);
		 EXPECT_TRUE(a.vspec_admin_lm_en);
		 EXPECT_FALSE(a.vspec_admin_legacy_en);
	 },
	 .snapshot = "{\"virtio_spec_admin_legacy\":0,\"virtio_spec_admin_lm\":1}"},
	{.name = "LmBothSwitchesOff", .file = "{\"virtio_spec_admin_lm\":0,\"virtio_spec_admin_legacy\":0}",
	 .check = [](const Attr &a) { EXPECT_EQ(a.lm_provider, ZARNIK_LM_PROV_VDPA); }},
	{.name = "LmSwitchBad", .file = "{\"virtio_spec_admin_lm\":true}", .ret = -22,
	 .msg = "Invalid value for 'virtio_spec_admin_lm': expected number (0 or 1)"},
	{.name = "LmProvKernel", .file = "{\"lm_prov\":\"kernel\"}", .check = [](const Attr &a) {
		 EXPECT_EQ(a.lm_provider, ZARNIK_LM_PROV_KERNEL);
		 EXPECT_TRUE(a.vspec_admin_lm_en);
		 EXPECT_TRUE(a.vspec_admin_legacy_en);
	 }},
	{.name = "LmProvVdpaKeepsFlags", .file = "{\"lm_prov\":\"vdpa\",\"virtio_spec_admin_lm\":7}",
	 .check = [](const Attr &a) {
		 // Once "lm_prov" is present the switches are not read: the 7 in this file would otherwise
		 // be refused as neither 0 nor 1. The flags therefore keep their defaults of true.
		 EXPECT_EQ(a.lm_provider, ZARNIK_LM_PROV_VDPA);
		 EXPECT_TRUE(a.vspec_admin_lm_en);
		 EXPECT_TRUE(a.vspec_admin_legacy_en);
	 }},
	{.name = "LmProvUnknownChangesNothing", .file = "{\"lm_prov\":\"other\"}",
	 .check = [](const Attr &a) {
		 // An unrecognized provider name is not an error. The load returns 0, leaves the provider
		 // and the flags as they were, and still records the text in the snapshot.
		 EXPECT_EQ(a.lm_provider, ZARNIK_LM_PROV_UNKNOWN);
		 EXPECT_TRUE(a.vspec_admin_lm_en);
	 },
	 .snapshot = "{\"lm_prov\":\"other\"}"},
	{.name = "LmProvNotString", .file = "{\"lm_prov\":1}", .ret = -22,
	 .msg = "Invalid value for 'lm_prov': expected string"},

	/* --- static PF profile --- */
	{.name = "StaticPf",
	 .file = "{\"static_pf\":{\"features\":\"0x1f\",\"mac_base\":\"0a:1B:2c:3d:4e:5f\",\"mtu\":70000}}",
	 .check = [](const Attr &a) {
		 EXPECT_EQ(a.cfg_profile.pf_features, 0x1fULL);
		 // The six octets, in either letter case, replace the low 48 bits, while 0xabcd at the top
		 // comes from the defaults.
		 EXPECT_EQ(a.cfg_profile.pf_mac_base, 0xabcd0a1b2c3d4e5fULL);
		 // The MTU is stored in 16 bits without a range check: 70000 - 65536 = 4464.
		 EXPECT_EQ(a.cfg_profile.pf_mtu, 70000 & 0xffff);
	 }},
	{.name = "StaticPfNotObject", .file = "{\"static_pf\":[1]}", .check = expect_unchanged_except_always_set,
	 .snapshot = "{}"},
	{.name = "PfFeaturesWithoutPrefix", .file = "{\"static_pf\":{\"features\":\"1f\"}}", .ret = -22,
	 .msg = "Failed to load pf features '1f',sscanf returned 0 (expected 1)"},
	{.name = "PfFeaturesUpperX", .file = "{\"static_pf\":{\"features\":\"0X1f\"}}", .ret = -22,
	 .msg = "Failed to load pf features '0X1f',sscanf returned 0 (expected 1)"},
	{.name = "PfFeaturesEmpty", .file = "{\"static_pf\":{\"features\":\"\"}}", .ret = -22,
	 .msg = "Failed to load pf features '',sscanf returned -1 (expected 1)"},
	{.name = "PfFeaturesNumber", .file = "{\"static_pf\":{\"features\":31}}", .ret = -22,
	 .msg = "Invalid value for 'static_pf.features': expected string"},
	{.name = "PfMacShort", .file = "{\"static_pf\":{\"mac_base\":\"0a:1b:2c:3d:4e:5\"}}", .ret = -22,
	 .msg = "Failed to load pf mac_base, wrong length"},
	{.name = "PfMacDashes", .file = "{\"static_pf\":{\"mac_base\":\"0a-1b-2c-3d-4e-5f\"}}", .ret = -22,
	 .msg = "Failed to load pf mac_base '0a-1b-2c-3d-4e-5f',sscanf returned 1 (expected 6)"},
	{.name = "PfMtuString", .file = "{\"static_pf\":{\"mtu\":\"1500\"}}", .ret = -22,
	 .msg = "Invalid value for 'static_pf.mtu': expected a number"},

	/* --- VF profile --- */
	{.name = "Vf",
	 .file = "{\"vf\":{\"features\":\"0x30\",\"mac_base\":\"00:00:00:00:00:01\",\"vfs_per_pf\":65535,"
		 "\"max_queue_pairs\":8,\"max_queue_size\":256,\"mtu\":9000}}",
	 .check = [](const Attr &a) {
		 EXPECT_EQ(a.cfg_profile.vf_features, 0x30ULL);
		 // Zero octets replace the default bits like other octets do, and only 0x1234 above bit 47
		 // survives.
		 EXPECT_EQ(a.cfg_profile.vf_mac_base, 0x1234000000000001ULL);
		 // The largest accepted count; 65536 is refused in a row below rather than cut to 16 bits
		 // as the MTU is.
		 EXPECT_EQ(a.cfg_profile.vfs_per_pf, 65535);
		 EXPECT_EQ(a.cfg_profile.vf_max_qps, 8);
		 EXPECT_EQ(a.cfg_profile.vf_max_vq_size, 256);
		 EXPECT_EQ(a.cfg_profile.vf_mtu, 9000);
	 }},
	{.name = "VfMacNeedsVfsPerPf", .file = "{\"vf\":{\"mac_base\":\"00:00:00:00:00:01\",\"mtu\":1}}", .ret = -22,
	 .msg = "vfs_per_pf is mandatory when vf_mac_base is defined",
	 .check = [](const Attr &a) {
		 // The address is stored before the load finds that vfs_per_pf is missing, so a failed
		 // load leaves it changed. The MTU comes later in the checking order and keeps 1001
		 // although the file says 1. The snapshot shows the same cut, with the address as its only
		 // VF member.
		 EXPECT_EQ(a.cfg_profile.vf_mac_base, 0x1234000000000001ULL);
		 EXPECT_EQ(a.cfg_profile.vf_mtu, 1001);
	 },
	 .snapshot = "{\"vf\":{\"mac_base\":\"00:00:00:00:00:01\"}}"},
	{.name = "VfVfsPerPfZero", .file = "{\"vf\":{\"vfs_per_pf\":0}}",
	 .check = [](const Attr &a) { EXPECT_EQ(a.cfg_profile.vfs_per_pf, 0); }},
	{.name = "VfVfsPerPfTooMany", .file = "{\"vf\":{\"vfs_per_pf\":65536}}", .ret = -22,
	 .msg = "Invalid value for 'vf.vfs_per_pf': 65536 exceeds the maximum allowed value of 65535"},
	{.name = "VfVfsPerPfNegative", .file = "{\"vf\":{\"vfs_per_pf\":-2}}", .ret = -22,
	 .msg = "Invalid value for 'vf.vfs_per_pf': -2 must not be negative"},
	{.name = "VfFeaturesBad", .file = "{\"vf\":{\"features\":\"zz\"}}", .ret = -22,
	 .msg = "Failed to load vf features 'zz',sscanf returned 0 (expected 1)"},
	{.name = "VfMacLong", .file = "{\"vf\":{\"mac_base\":\"00:00:00:00:00:001\"}}", .ret = -22,
	 .msg = "Failed to load vf mac_base, wrong length"},
	{.name = "VfMacBad", .file = "{\"vf\":{\"mac_base\":\"00:00:zz:00:00:01\"}}", .ret = -22,
	 .msg = "Failed to load vf mac_base '00:00:zz:00:00:01',sscanf returned 2 (expected 6)"},
	{.name = "VfQpsFraction", .file = "{\"vf\":{\"max_queue_pairs\":2.5}}", .ret = -22,
	 .msg = "Invalid value for 'vf.max_queue_pairs': must be an integer (got 2.5)"},

	/* --- SF provider --- */
	{.name = "SfProviderQordevm", .file = "{\"sf_provider\":\"qordevm\"}",
	 .check = [](const Attr &a) { EXPECT_EQ(a.sf_provider, VNET_SF_PROV_QORDEVM); }},
	{.name = "SfProviderDevlink", .file = "{\"sf_provider\":\"devlink\"}",
	 .check = [](const Attr &a) { EXPECT_EQ(a.sf_provider, VNET_SF_PROV_DEVLINK); }},
	{.name = "SfProviderOther", .file = "{\"sf_provider\":\"QORDEVM\"}", .ret = -22,
	 .msg = "sf_provider needs to be either \"qordevm\" or \"devlink\""},
	{.name = "SfProviderNumber", .file = "{\"sf_provider\":0}", .ret = -22,
	 .msg = "sf_provider needs to be either \"qordevm\" or \"devlink\""},

	/* --- worker counts --- */
	{.name = "WorkersAbsentStoreZero", .file = "{}", .check = [](const Attr &a) {
		 // Absent keys overwrite the defaults 5 and 6 with 0, the same value that a count out of
		 // range leaves behind after its warning.
		 EXPECT_EQ(a.eth_vq_workers, 0);
		 EXPECT_EQ(a.admin_cmd_workers, 0);
	 }},
	{.name = "WorkersInRange", .file = "{\"eth_vq_workers\":24,\"admin_cmd_workers\":1}",
	 .check = [](const Attr &a) {
		 // 24 is the highest Ethernet worker count and 1 the lowest count accepted without a
		 // warning.
		 EXPECT_EQ(a.eth_vq_workers, 24);
		 EXPECT_EQ(a.admin_cmd_workers, 1);
	 },
	 .snapshot = "{\"eth_vq_workers\":24,\"admin_cmd_workers\":1}"},
	{.name = "EthWorkersZeroWarns", .file = "{\"eth_vq_workers\":0}",
	 .msg = "Invalid eth_vq_workers value: 0 (max 24), using defaults", .prio = LOG_WARNING,
	 .check = [](const Attr &a) { EXPECT_EQ(a.eth_vq_workers, 0); }},
	{.name = "EthWorkers25Warns", .file = "{\"eth_vq_workers\":25}",
	 .msg = "Invalid eth_vq_workers value: 25 (max 24), using defaults", .prio = LOG_WARNING,
	 .check = [](const Attr &a) { EXPECT_EQ(a.eth_vq_workers, 0); },
	 .snapshot = "{\"eth_vq_workers\":0}"},
	{.name = "EthWorkersLargeWarns", .file = "{\"eth_vq_workers\":5e12}",
	 .msg = "Invalid eth_vq_workers value: 2147483647 (max 24), using defaults", .prio = LOG_WARNING},
	{.name = "AdminWorkers17Warns", .file = "{\"admin_cmd_workers\":17}",
	 .msg = "Invalid admin_cmd_workers value: 17 (max 16), using defaults", .prio = LOG_WARNING,
	 .check = [](const Attr &a) { EXPECT_EQ(a.admin_cmd_workers, 0); }},
	{.name = "EthWorkersHuge", .file = "{\"eth_vq_workers\":1e30}", .ret = -22,
	 .msg = "Invalid value for 'eth_vq_workers': must be an integer (got 1e+30)"},
	{.name = "AdminWorkersString", .file = "{\"admin_cmd_workers\":\"4\"}", .ret = -22,
	 .msg = "Invalid value for 'admin_cmd_workers': expected a number",
	 .check = [](const Attr &a) { EXPECT_EQ(a.eth_vq_workers, 0); }},
	{.name = "ForceAbHotplug", .file = "{\"force_ab_hotplug_default\":1}",
	 .check = [](const Attr &a) { EXPECT_TRUE(a.force_ab_hotplug_default); }},

	/* --- event publisher --- */
	{.name = "EventPublisherNotObject", .file = "{\"event_publisher\":1}", .ret = -22,
	 .msg = "Invalid value for 'event_publisher': expected object"},
	{.name = "EventPublisherAll",
	 .file = "{\"event_publisher\":{\"enabled\":1,\"broker_url\":\"nats://127.0.0.1:4222\","
		 "\"subject_prefix\":\"dpu.vnet\",\"connect_timeout_ms\":30000,\"reconnect_backoff_ms\":60000,"
		 "\"max_queue_depth\":16}}",
	 .check = [](const Attr &a) {
		 // The numbers sit on the limits: 30000 and 60000 are the highest timeout and backoff, and
		 // 16 is the smallest queue depth. One step beyond each of them is refused in the rows
		 // below.
		 EXPECT_TRUE(a.event_pub.enabled);
		 EXPECT_STREQ(a.event_pub.broker_url, "nats://127.0.0.1:4222");
		 EXPECT_STREQ(a.event_pub.subject_prefix, "dpu.vnet");
		 EXPECT_EQ(a.event_pub.connect_timeout_ms, 30000u);
		 EXPECT_EQ(a.event_pub.reconnect_backoff_ms, 60000u);
		 EXPECT_EQ(a.event_pub.max_queue_depth, 16u);
	 }},
	{.name = "EventEnabledTrue", .file = "{\"event_publisher\":{\"enabled\":true}}", .ret = -22,
	 .msg = "Invalid value for 'event_publisher.enabled': expected number (0 or 1)"},
	{.name = "BrokerUrl255", .file = "{\"event_publisher\":{\"broker_url\":\"" + s(255, 'u') + "\"}}",
	 .check = [](const Attr &a) { EXPECT_EQ(std::string(a.event_pub.broker_url), s(255, 'u')); }},
	{.name = "BrokerUrl256", .file = "{\"event_publisher\":{\"broker_url\":\"" + s(256, 'u') + "\"}}",
	 .ret = -22, .msg = "Invalid value for 'event_publisher.broker_url': too long"},
	{.name = "BrokerUrlNumber", .file = "{\"event_publisher\":{\"broker_url\":1}}", .ret = -22,
	 .msg = "Invalid value for 'event_publisher.broker_url': expected string"},
	{.name = "SubjectPrefix64", .file = "{\"event_publisher\":{\"subject_prefix\":\"" + s(64) + "\"}}",
	 .ret = -22, .msg = "Invalid value for 'event_publisher.subject_prefix': too long"},
	{.name = "SubjectPrefixLeadingDot", .file = "{\"event_publisher\":{\"subject_prefix\":\".a\"}}", .ret = -22,
	 .msg = "Invalid value for 'event_publisher.subject_prefix': must not contain an empty token "
		"(leading, trailing or consecutive '.')",
	 .check = [](const Attr &a) { EXPECT_STREQ(a.event_pub.subject_prefix, "def"); }},
	{.name = "SubjectPrefixEmpty", .file = "{\"event_publisher\":{\"subject_prefix\":\"\"}}", .ret = -22,
	 .msg = "Invalid value for 'event_publisher.subject_prefix': must not be empty"},
	{.name = "ConnectTimeoutZero", .file = "{\"event_publisher\":{\"connect_timeout_ms\":0}}",
	 .check = [](const Attr &a) { EXPECT_EQ(a.event_pub.connect_timeout_ms, 0u); }},
	{.name = "ConnectTimeout99", .file = "{\"event_publisher\":{\"connect_timeout_ms\":99}}", .ret = -22,
	 .msg = "Invalid value for 'event_publisher.connect_timeout_ms': 99 is below the minimum allowed value of 100"},
	{.name = "ConnectTimeout30001", .file = "{\"event_publisher\":{\"connect_timeout_ms\":30001}}", .ret = -22,
	 .msg = "Invalid value for 'event_publisher.connect_timeout_ms': 30001 exceeds the maximum allowed value of 30000"},
	{.name = "ConnectTimeoutNegative", .file = "{\"event_publisher\":{\"connect_timeout_ms\":-1}}", .ret = -22,
	 .msg = "Invalid value for 'event_publisher.connect_timeout_ms': -1 must not be negative"},
	{.name = "ConnectTimeoutHuge", .file = "{\"event_publisher\":{\"connect_timeout_ms\":1e30}}", .ret = -22,
	 .msg = "Invalid value for 'event_publisher.connect_timeout_ms': must be an integer (got 1e+30)"},
	{.name = "ReconnectBackoff60001", .file = "{\"event_publisher\":{\"reconnect_backoff_ms\":60001}}",
	 .ret = -22,
	 .msg = "Invalid value for 'event_publisher.reconnect_backoff_ms': 60001 exceeds the maximum allowed value of 60000"},
	{.name = "QueueDepth15", .file = "{\"event_publisher\":{\"max_queue_depth\":15}}", .ret = -22,
	 .msg = "Invalid value for 'event_publisher.max_queue_depth': 15 is below the minimum allowed value of 16"},
	{.name = "QueueDepth65537", .file = "{\"event_publisher\":{\"max_queue_depth\":65537}}", .ret = -22,
	 .msg = "Invalid value for 'event_publisher.max_queue_depth': 65537 exceeds the maximum allowed value of 65536"},

	/* --- order of checks: the first failing key in checking order wins --- */
	{.name = "OrderDevNameBeforeLag", .file = "{\"is_lag\":2,\"ib_dev_p0\":5}", .ret = -22,
	 .msg = "Invalid value for 'ib_dev_p0': expected string"},
	{.name = "OrderDmaModeBeforeSfProvider", .file = "{\"sf_provider\":\"x\",\"dma_q_mode\":9}", .ret = -22,
	 .msg = "dma q mode is incorrect, should less than 4"},
	{.name = "OrderVfBeforeEventPublisher",
	 .file = "{\"event_publisher\":5,\"vf\":{\"vfs_per_pf\":-1},\"static_pf\":{\"mtu\":1400}}", .ret = -22,
	 .msg = "Invalid value for 'vf.vfs_per_pf': -1 must not be negative",
	 .check = [](const Attr &a) { EXPECT_EQ(a.cfg_profile.pf_mtu, 1400); }},
	{.name = "MidFileFailureKeepsEarlierKeys",
	 .file = "{\"single_port\":1,\"sf_pool_percent\":\"x\",\"recovery\":1,\"ib_dev_p0\":\"qor5_0\"}",
	 .ret = -22, .msg = "Invalid value for 'sf_pool_percent': expected a number",
	 .check = [](const Attr &a) {
		 // The loader works through its own list of keys, not through the file. Here ib_dev_p0 and
		 // recovery stand behind the bad sf_pool_percent in the file but are checked before it, so
		 // they are stored.
		 EXPECT_STREQ(a.ib_dev_p0, "qor5_0");
		 EXPECT_TRUE(a.recovery);
		 // The reverse case: single_port is first in the file but is checked after
		 // sf_pool_percent, so it is never looked at.
		 EXPECT_FALSE(a.single_port);
		 EXPECT_EQ(a.sf_pool_percent, 7);
		 EXPECT_EQ(a.eth_vq_workers, 5); /* never reached */
		 // The provider step lies behind the failing key as well. Even the members that a complete
		 // load always sets keep their defaults after an early stop.
		 EXPECT_EQ(a.lm_provider, ZARNIK_LM_PROV_UNKNOWN);
	 },
	 .snapshot = "{\"ib_dev_p0\":\"qor5_0\",\"recovery\":1}"},
	{.name = "MidSectionFailureKeepsSectionSnapshot",
	 .file = "{\"event_publisher\":{\"enabled\":1,\"subject_prefix\":\"a..b\",\"broker_url\":\"nats://x\"}}",
	 .ret = -22,
	 .msg = "Invalid value for 'event_publisher.subject_prefix': must not contain an empty token "
		"(leading, trailing or consecutive '.')",
	 .check = [](const Attr &a) {
		 // Sections have a checking order too: enabled and broker_url come before the bad
		 // subject_prefix, although the file gives broker_url last. What was accepted remains in
		 // the attributes, and the section is kept in the snapshot with those two members.
		 EXPECT_TRUE(a.event_pub.enabled);
		 EXPECT_STREQ(a.event_pub.broker_url, "nats://x");
	 },
	 .snapshot = "{\"event_publisher\":{\"enabled\":1,\"broker_url\":\"nats://x\"}}"},
};

class ConfigLoad : public testing::TestWithParam<Case> {
protected:
	// Messages are looked up by position, front() being the first, so one left over from an
	// earlier test would be taken for this row's own.
	void SetUp() override { zarnik_test::syslog_clear(); }
	TempDir dir_;
};

// Runs once for each row. The load with a snapshot is checked against the row in full; the second
// load only has to return the same code and leave the same attributes, which shows that recording
// a snapshot does not influence the result.
TEST_P(ConfigLoad, Case)
{
	const Case &c = GetParam();
	std::string path = dir_.write("config.json", c.file);

	/* Once with a snapshot... */
	Attr with = defaults();
	// The test owns this object. The loader fills it through the pointer in the attributes and
	// must not replace that pointer, which is checked right after the load.
	cJSON *snap = cJSON_CreateObject();
	with.config_file_snapshot = snap;
	EXPECT_EQ(zarnik_config_load(path.c_str(), &with), c.ret);
	EXPECT_EQ(with.config_file_snapshot, snap);

	// Fetched before the second load, which logs its own messages for the same file.
	auto errors = zarnik_test::messages_at(LOG_ERR);
	// Return code and log have to agree in both directions: success without an error message,
	// failure with at least one. The front() in the failure text is evaluated only when the check
	// fails, and the list is not empty then.
	if (c.ret == 0)
		EXPECT_TRUE(errors.empty()) << errors.front();
	else
		EXPECT_FALSE(errors.empty());
	if (c.msg) {
		auto at = zarnik_test::messages_at(c.prio);
		// A fatal check, because front() on an empty list is undefined behaviour. Only the first
		// message is compared; a bad shared memory name logs a second one, which the tests further
		// down look at.
		ASSERT_FALSE(at.empty());
		EXPECT_EQ(at.front(), c.msg);
	}
	if (c.check)
		c.check(with);
	if (c.snapshot) {
		// Printed without white space, the snapshot can be compared as one text, which makes the
		// order of the members part of the check. cJSON allocates the text with malloc by default,
		// so the test has to free it.
		char *printed = cJSON_PrintUnformatted(snap);
		EXPECT_STREQ(printed, c.snapshot);
		free(printed);
	}
	cJSON_Delete(snap);

	/* ...and once without: the attributes come out the same. */
	Attr without = defaults();
	// These attributes still have the null snapshot pointer from the defaults.
	EXPECT_EQ(zarnik_config_load(path.c_str(), &without), c.ret);
	// The pointer is the one member in which the two runs differ by design, so it is cleared
	// before the comparison. The object behind it has already been deleted.
	with.config_file_snapshot = nullptr;
	EXPECT_EQ(memcmp(&with, &without, sizeof(Attr)), 0);
}

// Uses the row's name instead of its index, so a single row can be selected with a filter such as
// Table/ConfigLoad.Case/SwitchOne, and inserting a row does not rename the others.
INSTANTIATE_TEST_SUITE_P(Table, ConfigLoad, testing::ValuesIn(kCases),
			 [](const testing::TestParamInfo<Case> &info) { return std::string(info.param.name); });

// For tests that need the full list of messages, a path that is not a written file, or more than
// one load of the same attributes.
class ConfigFile : public testing::Test {
protected:
	void SetUp() override { zarnik_test::syslog_clear(); }
	TempDir dir_;
};

// A missing file is not an error, yet it differs from an empty object. Loading "{}" still sets the
// worker counts and the live-migration members, whereas here the whole struct must equal the
// defaults, with no member exempt.
TEST_F(ConfigFile, MissingFileChangesNothing)
{
	Attr a = defaults();
	std::string path = dir_.path() + "/absent.json";
	EXPECT_EQ(zarnik_config_load(path.c_str(), &a), 0);
	Attr d = defaults();
	EXPECT_EQ(memcmp(&a, &d, sizeof(a)), 0);
	auto lines = zarnik_test::log_lines();
	// Fatal, because the next checks index the first element.
	ASSERT_EQ(lines.size(), 1u);
	EXPECT_EQ(lines[0].priority, LOG_INFO);
	EXPECT_EQ(lines[0].message, "No config file found, use default values");
}

// A path that exists but cannot be read does not count as a missing file: the load fails with the
// negated errno of the read. The message is at debug level, so this case does not fit the table,
// whose failing rows must log at error level.
TEST_F(ConfigFile, DirectoryFailsToRead)
{
	Attr a = defaults();
	EXPECT_EQ(zarnik_config_load(dir_.path().c_str(), &a), -21 /* EISDIR */);
	EXPECT_EQ(zarnik_test::messages_at(LOG_DEBUG), std::vector<std::string>{"Read config file failed"});
}

TEST_F(ConfigFile, OverlongShmNameFailsWithNameTooLong)
{
	// 255 characters with the slash, one above the limit of 254 that the message names.
	const std::string name = "/" + std::string(254, 'a');
	std::string path = dir_.write("c.json", "{\"xka_partition_shm\":\"" + name + "\"}");
	Attr a = defaults();
	EXPECT_EQ(zarnik_config_load(path.c_str(), &a), -36);
	EXPECT_EQ(zarnik_test::messages_at(LOG_ERR),
		  (std::vector<std::string>{"Shared memory name '" + name + "' exceeds NAME_MAX (254)",
					    "Validation failed for 'xka_partition_shm'"}));
	// The length is checked before anything is copied, so the default stays whole instead of being
	// replaced by a shortened name.
	EXPECT_STREQ(a.xka_partition_shm_name, "/def_xka");
}

// The message about the name does not say which key it came from, so the loader adds a second one
// with the key. The table compares only the first message, which is why the pair is checked here.
TEST_F(ConfigFile, BadShmNameNamesTheKey)
{
	std::string path = dir_.write("c.json", "{\"sf_recovery_shm\":\"/a/b\"}");
	Attr a = defaults();
	EXPECT_EQ(zarnik_config_load(path.c_str(), &a), -22);
	EXPECT_EQ(zarnik_test::messages_at(LOG_ERR),
		  (std::vector<std::string>{"Invalid shared memory name '/a/b': must be '/<name>' with no embedded '/'",
					    "Validation failed for 'sf_recovery_shm'"}));
}

/* The snapshot holds every accepted key as it took effect, in checking order. */
TEST_F(ConfigFile, SnapshotOfAFullFile)
{
	// The top-level keys are in the exact reverse of the checking order, so a snapshot that
	// followed the file would not match. Unknown keys are placed at the top level and inside both
	// event_publisher and static_pf, and must be missing from the result.
	std::string path = dir_.write("full.json", R"({
	"unknown_key": 5,
	"event_publisher": {"max_queue_depth": 1024, "enabled": 1, "broker_url": "nats://127.0.0.1:4222",
		"subject_prefix": "dpu.vnet", "connect_timeout_ms": 500, "reconnect_backoff_ms": 0, "other": 1},
	"force_ab_hotplug_default": 1,
	"admin_cmd_workers": 4,
	"eth_vq_workers": 30,
	"sf_provider": "qordevm",
	"vf": {"mtu": 9000, "max_queue_size": 256, "max_queue_pairs": 4, "vfs_per_pf": 8,
		"mac_base": "02:00:00:00:00:00", "features": "0x30"},
	"static_pf": {"mtu": 1500, "mac_base": "00:11:22:33:44:55", "features": "0x30", "x": 1},
	"virtio_spec_admin_lm": 1,
	"tx_sched": 0,
	"isolate_vl_tc": 1,
	"sf_recovery_shm": "",
	"xka_partition_shm": "/xka",
	"xka_partition": "/etc/part.json",
	"xka_core_end": 5,
	"xka_core_start": 1,
	"single_port": 0,
	"sf_pool_percent": 300,
	"sf_pool_force_destroy": 0,
	"recovery": 1,
	"is_lag": 0,
	"dma_q_mode": 2,
	"ib_dev_p1": "qor5_1",
	"ib_dev_p0": "qor5_0",
	"ib_dev_for_static_pf": "qor5_2"
}
)");
	Attr a = defaults();
	cJSON *snap = cJSON_CreateObject();
	a.config_file_snapshot = snap;
	ASSERT_EQ(zarnik_config_load(path.c_str(), &a), 0);
	char *printed = cJSON_PrintUnformatted(snap);
	// Values appear as they took effect, not as written: the pool share 300 becomes 44 and the 30
	// Ethernet workers become 0. Switches given as 0 and the empty shared memory name are listed
	// as well, while keys that the file lacks, such as "lm_prov", are not.
	EXPECT_STREQ(printed,
		     "{\"ib_dev_for_static_pf\":\"qor5_2\",\"ib_dev_p0\":\"qor5_0\",\"ib_dev_p1\":\"qor5_1\","
		     "\"dma_q_mode\":2,\"is_lag\":0,\"recovery\":1,\"sf_pool_force_destroy\":0,"
		     "\"sf_pool_percent\":44,\"single_port\":0,\"xka_core_start\":1,\"xka_core_end\":5,"
		     "\"xka_partition\":\"/etc/part.json\",\"xka_partition_shm\":\"/xka\",\"sf_recovery_shm\":\"\","
		     "\"isolate_vl_tc\":1,\"tx_sched\":0,\"virtio_spec_admin_lm\":1,"
		     "\"static_pf\":{\"features\":\"0x30\",\"mac_base\":\"00:11:22:33:44:55\",\"mtu\":1500},"
		     "\"vf\":{\"features\":\"0x30\",\"mac_base\":\"02:00:00:00:00:00\",\"vfs_per_pf\":8,"
		     "\"max_queue_pairs\":4,\"max_queue_size\":256,\"mtu\":9000},"
		     "\"sf_provider\":\"qordevm\",\"eth_vq_workers\":0,\"admin_cmd_workers\":4,"
		     "\"force_ab_hotplug_default\":1,"
		     "\"event_publisher\":{\"enabled\":1,\"broker_url\":\"nats://127.0.0.1:4222\","
		     "\"subject_prefix\":\"dpu.vnet\",\"connect_timeout_ms\":500,\"reconnect_backoff_ms\":0,"
		     "\"max_queue_depth\":1024}}");
	free(printed);
	cJSON_Delete(snap);

	// The file turns on the lm switch and does not mention the legacy one: one switch is enough
	// for the kernel provider, and the absent one is cleared.
	EXPECT_EQ(a.lm_provider, ZARNIK_LM_PROV_KERNEL);
	EXPECT_TRUE(a.vspec_admin_lm_en);
	EXPECT_FALSE(a.vspec_admin_legacy_en);
	EXPECT_EQ(a.cfg_profile.pf_mac_base, 0xabcd001122334455ULL);
	EXPECT_EQ(a.cfg_profile.vf_mac_base, 0x1234020000000000ULL);
	EXPECT_EQ(a.dma_q_mode, PLIX_DMA_Q_MODE_DV);
	EXPECT_EQ(a.sf_pool_percent, 44);
	EXPECT_EQ(a.eth_vq_workers, 0);
	EXPECT_EQ(a.admin_cmd_workers, 4);
	EXPECT_EQ(a.sf_provider, VNET_SF_PROV_QORDEVM);
	EXPECT_STREQ(a.sf_recovery_shm_name, "");
	// The full list is compared, so the 30 workers must be the only thing in this file that draws
	// a warning. The load as a whole still returned 0.
	EXPECT_EQ(zarnik_test::messages_at(LOG_WARNING),
		  std::vector<std::string>{"Invalid eth_vq_workers value: 30 (max 24), using defaults"});
}

/* Loading twice into one snapshot leaves one member per key. */
TEST_F(ConfigFile, ReloadReplacesSnapshotMembers)
{
	std::string path = dir_.write("c.json", "{\"recovery\":1,\"vf\":{\"mtu\":1}}");
	Attr a = defaults();
	cJSON *snap = cJSON_CreateObject();
	a.config_file_snapshot = snap;
	ASSERT_EQ(zarnik_config_load(path.c_str(), &a), 0);
	// Same path and same keys with other values, loaded into the same attributes and snapshot, so
	// both loads write to the same members.
	dir_.write("c.json", "{\"recovery\":0,\"vf\":{\"mtu\":2}}");
	ASSERT_EQ(zarnik_config_load(path.c_str(), &a), 0);
	char *printed = cJSON_PrintUnformatted(snap);
	// cJSON objects may hold several members of one name, and plain adding would leave two
	// "recovery" and two "vf" entries. One of each, with the later values, shows that old members
	// are replaced, whole sections included.
	EXPECT_STREQ(printed, "{\"recovery\":0,\"vf\":{\"mtu\":2}}");
	free(printed);
	cJSON_Delete(snap);
}

// Pins the memory layout, so that a reordered or resized member is noticed. The URL starts after
// the one-byte switch and takes 256 bytes, which gives 1 + 256 = 257 for the prefix. With 64 bytes
// the prefix ends at 321, and the next multiple of 4 is 324. Two 4-byte values later comes 332.
TEST(ConfigLayout, EventPublisherSettings)
{
	EXPECT_EQ(offsetof(zarnik_event_pub_cfg, broker_url), 1u);
	EXPECT_EQ(offsetof(zarnik_event_pub_cfg, subject_prefix), 257u);
	EXPECT_EQ(offsetof(zarnik_event_pub_cfg, connect_timeout_ms), 324u);
	EXPECT_EQ(offsetof(zarnik_event_pub_cfg, max_queue_depth), 332u);
	EXPECT_EQ(ZARNIK_LM_PROV_UNKNOWN, -1);
	// 255 bytes hold 254 characters and the NUL, which matches the longest name that the loader
	// accepts.
	EXPECT_EQ(sizeof(zarnik_init_attr::xka_partition_shm_name), 255u);
	// Likewise 4096 bytes leave room for 4095 characters, the length to which the table expects a
	// longer partition path to be cut.
	EXPECT_EQ(sizeof(zarnik_init_attr::xka_partition_config_file_path), 4096u);
}

} // namespace
