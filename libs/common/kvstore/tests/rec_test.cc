// Recovery record keys through real record files; each test case runs in its
// own sandbox with an empty tmpfs over /opt/dravolin.
#include <gtest/gtest.h>

#include <atomic>
#include <cjson/cJSON.h>
#include <cstdlib>
#include <cstring>
#include <dirent.h>
#include <fstream>
#include <sstream>
#include <string>
#include <sys/stat.h>
#include <thread>
#include <vector>

#include "kvstore/zarnik_rec.h"
#include "kvstore/zarnik_sysfs.h"
#include "zarnik_test/syslog_capture.h"

namespace {

const std::string kBase = "/opt/dravolin/drvn_zarnik";
const std::string kFile = kBase + "/recovery/vuid-rec";

// Reads the bytes by path, independently of the store's own stream. Binary mode and the string
// buffer keep embedded NULs; a file that cannot be opened gives "".
std::string read_file(const std::string &path)
{
	std::ifstream in(path, std::ios::binary);
	std::stringstream ss;
	ss << in.rdbuf();
	return ss.str();
}

bool logged(const std::string &needle)
{
	return zarnik_test::syslog_contains(needle);
}

// Fixture with one open record, `rec_`. Changes go through the store (save, load, set), while
// parsed, members and member read the file from disk, so a test sees what was really written and
// not what the store believes it wrote.
class Rec : public testing::Test {
protected:
	void SetUp() override
	{
		// Creating a record makes just one directory level, so the parent of "recovery" must exist
		// first.
		ASSERT_EQ(mkdir(kBase.c_str(), 0755), 0);
		ASSERT_EQ(zarnik_sysfs_file_create(&rec_, SYSFS_TYPE_REC_DEV, "vuid-rec"), 0);
		// Drops whatever the creation logged, so that logged() matches messages of the test body
		// alone.
		zarnik_test::syslog_clear();
	}
	void TearDown() override { zarnik_sysfs_file_close(&rec_); }

	// The record file parsed; the caller deletes it.
	cJSON *parsed() const { return cJSON_Parse(read_file(kFile).c_str()); }
	// The members of the record file in file order.
	std::vector<std::string> members() const
	{
		std::vector<std::string> out;
		// The text is parsed as a C string and ends at the first NUL, so a newly created record,
		// which carries one after its "}", still parses. Unparsable text gives an empty list.
		cJSON *j = parsed();
		for (const cJSON *c = j ? j->child : nullptr; c; c = c->next)
			out.push_back(c->string);
		cJSON_Delete(j);
		return out;
	}
	// The member's unformatted JSON text, or "" when absent.
	std::string member(const char *name) const
	{
		cJSON *j = parsed();
		// The lookup respects case, so a member written with another spelling counts as absent. A
		// null tree also finds nothing.
		const cJSON *m = cJSON_GetObjectItemCaseSensitive(j, name);
		std::string out;
		if (m) {
			char *t = cJSON_PrintUnformatted(m);
			out = t;
			cJSON_free(t);
		}
		cJSON_Delete(j);
		return out;
	}
	// Passes all keys in one call, hence one rewrite, in the order given. With `save` false the
	// same keys are removed.
	int save(std::vector<rec_key> keys, zarnik_rec &r, bool save = true)
	{
		return zarnik_rec_config_handle(&rec_, keys.data(), static_cast<int>(keys.size()), &r, save);
	}
	int load(rec_key key, zarnik_rec &r) { return zarnik_rec_config_load(&rec_, key, &r); }
	// Replaces the record's text through the store (the open stream would
	// keep a stale read buffer of a file rewritten behind its back).
	void set(const std::string &text)
	{
		// A failed assertion leaves this helper only; the calling test runs on with the failure
		// recorded.
		ASSERT_EQ(zarnik_sysfs_file_write(&rec_, text.data(), text.size()), 0);
		zarnik_test::syslog_clear();
	}

	struct zarnik_sysfs rec_ = {};
};

// Saves one value per key in a single call, checks the text of the encodings that are not plain
// copies, then loads everything back and finally removes four keys. Six keys are left out: the
// four "_cmd" ones, "sf_parent_device" and "announce". A key added to the list needs a value that
// really writes a member, because the member count is compared with the list's length.
TEST_F(Rec, EveryKeyKindRoundTripsThroughTheFile)
{
	vnet_mac_table_entry entries[VNET_MAC_TABLE_SIZE] = {};
	vnet_mac_table table = {};
	table.table_size = VNET_MAC_TABLE_SIZE;
	table.entries = entries;
	table.in_use = 3;
	// Each address differs in all bytes: entry 1 is b0 to b5 and entry 2 ends in 0x20 + 5 + 0xa0 =
	// 0xc5.
	for (int i = 0; i < 3; i++)
		for (int b = 0; b < 6; b++)
			entries[i].addr[b] = static_cast<uint8_t>(0x10 * i + b + 0xa0);
	zarnik_hash_config hash = {};
	hash.hash_types = 0x80000007u; /* top bit set: written through a signed int */
	hash.hash_key_length = 8;
	// Fills the key beyond the 8 bytes of `hash_key_length`, because the record stores the whole
	// array and the structures are later compared whole.
	for (int i = 0; i < ZARNIK_HASH_KEY_MAX_LEN; i++)
		hash.hash_key_data[i] = static_cast<uint8_t>(0xf0 - i);
	// The entries follow the log's header in memory, so header and two entries share one aligned
	// buffer. It starts zeroed because the loaded log is compared with it byte by byte, padding
	// included.
	alignas(zarnik_migration_log) unsigned char log_mem[sizeof(zarnik_migration_log) + 2 * sizeof(dirty_bmap_sge)] = {};
	auto *log = reinterpret_cast<zarnik_migration_log *>(log_mem);
	log->flag = DIRTY_BMAP_REMOTE;
	log->mode = DIRTY_BYTE;
	log->guest_page_size = 4096;
	log->start_range_addr = 0x7f0012340000ull;
	log->num_sge = 2;
	// The first address fills all 16 hex digits of its column; the second is shorter and shows the
	// padding with spaces.
	log->sge[0] = {0x1000200030004000ull, 0x100, 0};
	log->sge[1] = {0xabcdef, 0xffffffffu, 7};

	zarnik_rec w = {};
	strcpy(w.port_ib_dev, "qor5_0");
	w.pf_id = 0xfffe;
	w.vf_id = 513;
	w.function_type = 3;
	strcpy(w.device_type, "hotplug");
	w.bdf_raw = 0x8a01;
	w.pf_num = 1;
	w.sf_num = 0x7fffffff;
	w.rx_mode = VNET_RX_MODE_PROMISC | VNET_RX_MODE_NOBCAST;
	const uint8_t mac[6] = {0x02, 0xab, 0x0c, 0xde, 0x00, 0xff};
	memcpy(w.mac, mac, 6);
	w.mq = 200;
	// Needs more than 32 bits on purpose: the file keeps the low half as a signed number, here
	// 0x90abcdef written as -1867788817, and a load returns 0x90abcdef with the upper half zero.
	w.offloads = 0x1234567890abcdefull;
	w.lm_status = 3;
	w.dev_mode = 1;
	w.transitional = true;
	w.pkt_cnt = 1;
	w.net_dim = 1;
	w.aarfs = 1;
	w.drop_cnt = 1;
	w.hp_host_awareness_mode = 2;
	w.dc_mode = true;
	w.dc_poll_freq = 3600;
	// Gives 0x0000000500020001. It is stored as 16 hex digits of text, which is why all 64 bits
	// survive, unlike `offloads`.
	w.res_obj = (5ull << 32) | (2ull << 16) | 1;
	// The highest id a load accepts; 4096 is refused.
	w.vid = 4095;
	w.mac_table = &table;
	w.hash_cfg = &hash;
	w.lm_dirty_log.dirty_log = log;

	const std::vector<rec_key> keys = {
		REC_KEY_PORT_IB_DEV, REC_KEY_PF_ID, REC_KEY_VF_ID, REC_KEY_FUNC_TYPE, REC_KEY_DEV_TYPE,
		REC_KEY_BDF_RAW, REC_KEY_PF_NUM, REC_KEY_SF_NUM, REC_KEY_RX_MODE, REC_KEY_MAC,
		REC_KEY_MAC_TABLE, REC_KEY_VID, REC_KEY_MQ, REC_KEY_OFFLOADS, REC_KEY_LM_STATUS,
		REC_KEY_DEV_MODE, REC_KEY_DIRTY_LOG, REC_KEY_TRANSITIONAL, REC_KEY_PKT_CNT,
		REC_KEY_NET_DIM, REC_KEY_AARFS, REC_KEY_DROP_CNT, REC_KEY_HASH_CFG,
		REC_KEY_HP_HOST_AWARENESS_MODE, REC_KEY_DC_MODE, REC_KEY_DC_POLL_FREQ, REC_KEY_RES_OBJ};
	ASSERT_EQ(save(keys, w), 0);

	// The encodings, as the file holds them.
	const std::string text = read_file(kFile);
	EXPECT_EQ(text.back(), '}') << "no NUL after the object";
	EXPECT_NE(text.find("\n\t\"pf_id\":\t65534,\n"), std::string::npos) << text;
	EXPECT_EQ(member("function_type"), "\"vf\"");
	EXPECT_EQ(member("mac"), "\"02:ab:0c:de:00:ff\"");
	EXPECT_EQ(member("mac_table"),
		  "[{\"mac\":\"a0:a1:a2:a3:a4:a5\"},{\"mac\":\"b0:b1:b2:b3:b4:b5\"},{\"mac\":\"c0:c1:c2:c3:c4:c5\"}]");
	EXPECT_EQ(member("vlan_tags"), "[4095]");
	EXPECT_EQ(member("offloads"), std::to_string(static_cast<int32_t>(0x90abcdef)));
	EXPECT_EQ(member("transitional"), "1");
	EXPECT_EQ(member("res_obj"), "\"0000000500020001\"");
	std::string key_hex;
	for (int i = 0; i < ZARNIK_HASH_KEY_MAX_LEN; i++) {
		char b[3];
		snprintf(b, sizeof(b), "%02x", 0xf0 - i);
		key_hex += b;
	}
	// 0x80000007 appears in the file as -2147483641 and must load back with the top bit set.
	EXPECT_EQ(member("hash_cfg"), "{\"hash_types\":" + std::to_string(static_cast<int32_t>(0x80000007u)) +
					      ",\"hash_key_length\":8,\"hash_key_data\":\"" + key_hex + "\"}");
	// The header is 1 + 1 + 8 + 16 + 8 digits with four colons, 38 characters; each entry is a
	// colon before each of 16, 8 and 8 digits, 35 characters. Addresses are padded with spaces,
	// the other fields with zeros.
	const std::string dirty = "0:1:00001000:    7f0012340000:00000002"
				  ":1000200030004000:00000100:00000000"
				  ":          abcdef:ffffffff:00000007";
	EXPECT_EQ(dirty.size(), 38u + 2 * 35u);
	EXPECT_EQ(member("dirty_log"), "\"" + dirty + "\"");
	EXPECT_EQ(members().size(), keys.size());

	// And back.
	zarnik_rec r = {};
	char s[ZARNIK_REC_STR_LEN] = {};
	EXPECT_EQ(zarnik_rec_str_load(&rec_, REC_KEY_PORT_IB_DEV, s), 0);
	EXPECT_STREQ(s, "qor5_0");
	EXPECT_EQ(zarnik_rec_str_load(&rec_, REC_KEY_DEV_TYPE, s), 0);
	EXPECT_STREQ(s, "hotplug");
	// `width` is the size of the key's field in struct zarnik_rec. It must follow that field if
	// its type changes, since the guard check looks at the byte right behind it.
	struct {
		rec_key key;
		uint64_t want;
		size_t width;
	} nums[] = {
		{REC_KEY_PF_ID, 0xfffe, 2}, {REC_KEY_VF_ID, 513, 2}, {REC_KEY_FUNC_TYPE, 3, 1},
		{REC_KEY_BDF_RAW, 0x8a01, 2}, {REC_KEY_PF_NUM, 1, 4}, {REC_KEY_SF_NUM, 0x7fffffff, 4},
		{REC_KEY_RX_MODE, 0x21, 1}, {REC_KEY_MQ, 200, 2}, {REC_KEY_OFFLOADS, 0x90abcdef, 8},
		{REC_KEY_LM_STATUS, 3, 1}, {REC_KEY_DEV_MODE, 1, 1}, {REC_KEY_TRANSITIONAL, 1, 1},
		{REC_KEY_PKT_CNT, 1, 1}, {REC_KEY_NET_DIM, 1, 1}, {REC_KEY_AARFS, 1, 1},
		{REC_KEY_DROP_CNT, 1, 1}, {REC_KEY_HP_HOST_AWARENESS_MODE, 2, 1}, {REC_KEY_DC_MODE, 1, 1},
		{REC_KEY_DC_POLL_FREQ, 3600, 4}, {REC_KEY_RES_OBJ, w.res_obj, 8},
	};
	for (const auto &n : nums) {
		// The load writes exactly the carrier's width: the guard bytes stay.
		unsigned char out[16];
		memset(out, 0xee, sizeof(out));
		ASSERT_EQ(zarnik_rec_num_load(&rec_, n.key, out), 0) << zarnik_rec_key_name(n.key);
		// The loaded bytes go into the low end of a zeroed 64-bit value, which yields the number
		// on a little-endian machine.
		uint64_t v = 0;
		memcpy(&v, out, n.width);
		EXPECT_EQ(v, n.want) << zarnik_rec_key_name(n.key);
		EXPECT_EQ(out[n.width], 0xee) << zarnik_rec_key_name(n.key);
	}
	ASSERT_EQ(load(REC_KEY_MAC, r), 0);
	EXPECT_EQ(memcmp(r.mac, mac, 6), 0);

	vnet_mac_table_entry back_entries[VNET_MAC_TABLE_SIZE] = {};
	vnet_mac_table back = {};
	back.table_size = VNET_MAC_TABLE_SIZE;
	back.entries = back_entries;
	r.mac_table = &back;
	ASSERT_EQ(load(REC_KEY_MAC_TABLE, r), 0);
	EXPECT_EQ(back.in_use, 3u);
	// Compares the full array, so the entries after the third must have stayed zero too.
	EXPECT_EQ(memcmp(back_entries, entries, sizeof(entries)), 0);

	std::vector<uint16_t> tags(ZARNIK_REC_VLAN_MAX);
	r.vlan_tags = tags.data();
	ASSERT_EQ(load(REC_KEY_VID, r), 0);
	EXPECT_EQ(tags[0], 4095);
	EXPECT_EQ(r.vlan_cnt, 1u);

	zarnik_hash_config hash_back = {};
	r.hash_cfg = &hash_back;
	ASSERT_EQ(load(REC_KEY_HASH_CFG, r), 0);
	EXPECT_EQ(memcmp(&hash_back, &hash, sizeof(hash)), 0);

	ASSERT_EQ(load(REC_KEY_DIRTY_LOG, r), 0);
	ASSERT_NE(r.lm_dirty_log.dirty_log, nullptr);
	// Covers the header, both entries and their `reserved` fields; the loaded log must be at least
	// this large.
	EXPECT_EQ(memcmp(r.lm_dirty_log.dirty_log, log, sizeof(log_mem)), 0);
	free(r.lm_dirty_log.dirty_log);

	// Deleting keys removes their members in the same single rewrite.
	ASSERT_EQ(save({REC_KEY_MAC, REC_KEY_RES_OBJ, REC_KEY_DIRTY_LOG, REC_KEY_HASH_CFG}, w, false), 0);
	for (const char *m : {"mac", "res_obj", "dirty_log", "hash_cfg"})
		EXPECT_EQ(member(m), "") << m;
	EXPECT_EQ(load(REC_KEY_MAC, r), -2);
	EXPECT_EQ(members().size(), keys.size() - 4);
}

// The two PF kinds share the text "pf", so a saved 2 loads as 1. Saving 0 or 4 succeeds without
// writing a member, and the load then gives -2 and leaves `out` alone. Text that is neither, such
// as "xyz", loads successfully as 0.
TEST_F(Rec, FunctionTypeIsReadByItsFirstLetter)
{
	struct {
		uint8_t written;
		const char *text; /* nullptr: nothing written */
		uint8_t read;
	} cases[] = {{1, "pf", 1}, {2, "pf", 1}, {3, "vf", 3}, {0, nullptr, 0}, {4, nullptr, 0}};
	for (const auto &c : cases) {
		set("{\n}");
		zarnik_rec w = {};
		w.function_type = c.written;
		ASSERT_EQ(save({REC_KEY_FUNC_TYPE}, w), 0);
		EXPECT_EQ(member("function_type"), c.text ? "\"" + std::string(c.text) + "\"" : "");
		uint8_t out = 0;
		EXPECT_EQ(zarnik_rec_num_load(&rec_, REC_KEY_FUNC_TYPE, &out), c.text ? 0 : -2);
		EXPECT_EQ(out, c.read);
	}
	set("{\"function_type\": \"xyz\"}");
	uint8_t out = 0;
	EXPECT_EQ(zarnik_rec_num_load(&rec_, REC_KEY_FUNC_TYPE, &out), 0);
	EXPECT_EQ(out, 0);
}

// A plain number is replaced where it stands, while saving the MAC table again removes the old
// member and appends the new one. Starting from mac_table, hash_cfg, mq, pf_id, the second round
// of saves leaves hash_cfg, mq, pf_id, mac_table. Code that reads the file must therefore not
// depend on member order.
TEST_F(Rec, SavedMembersKeepTheirPlaceButTablesMoveToTheEnd)
{
	vnet_mac_table_entry entries[VNET_MAC_TABLE_SIZE] = {};
	// Initialised by position, so a change in the order of the structure's fields has to be
	// carried over here.
	vnet_mac_table table = {0, 0, 0, 0, VNET_MAC_TABLE_SIZE, entries};
	table.in_use = 1;
	entries[0].addr[5] = 1;
	zarnik_hash_config hash = {};
	hash.hash_types = 1;
	zarnik_rec w = {};
	w.mac_table = &table;
	w.hash_cfg = &hash;
	w.mq = 2;
	ASSERT_EQ(save({REC_KEY_MAC_TABLE, REC_KEY_HASH_CFG, REC_KEY_MQ, REC_KEY_PF_ID}, w), 0);
	EXPECT_EQ(members(), (std::vector<std::string>{"mac_table", "hash_cfg", "mq", "pf_id"}));
	w.mq = 4;
	ASSERT_EQ(save({REC_KEY_MQ}, w), 0);
	ASSERT_EQ(save({REC_KEY_MAC_TABLE}, w), 0);
	EXPECT_EQ(members(), (std::vector<std::string>{"hash_cfg", "mq", "pf_id", "mac_table"}));
	EXPECT_EQ(member("mq"), "4");

	// An empty table and zero hash types remove the members.
	table.in_use = 0;
	hash.hash_types = 0;
	ASSERT_EQ(save({REC_KEY_MAC_TABLE, REC_KEY_HASH_CFG}, w), 0);
	EXPECT_EQ(members(), (std::vector<std::string>{"mq", "pf_id"}));
}

// One VLAN id per call; the list never holds an id twice and is never left empty.
TEST_F(Rec, VlanListRules)
{
	// All steps work on the same record, so each `after` is also the starting state of the next
	// step, and their order matters.
	struct step {
		bool save;
		uint16_t vid;
		const char *after; /* the member, "" when absent */
	};
	const step steps[] = {
		{false, 5, ""},      /* removing from an absent list */
		{true, 5, "[5]"},    /* creates it */
		{true, 5, "[5]"},    /* an id present changes nothing */
		{false, 7, "[5]"},   /* removing an absent id */
		{true, 7, "[5,7]"},  /* appended in order */
		{true, 0, "[5,7,0]"},
		{false, 5, "[7,0]"}, /* a present id is removed */
		{false, 7, "[0]"},
		{false, 0, ""},      /* the last one removes the member */
		{true, 9, "[9]"},
	};
	for (const auto &s : steps) {
		// For this key the number passed is the id to add or remove, not a value for the member.
		ASSERT_EQ(zarnik_rec_num_handle(&rec_, REC_KEY_VID, s.vid, s.save), 0);
		EXPECT_EQ(member("vlan_tags"), s.after) << (s.save ? "save " : "del ") << s.vid;
	}
}

// What each malformed record gives, and what it logs.
struct LoadCase {
	// Becomes the last part of the generated test's name, so it must be unique and made of
	// letters, digits or underscores.
	const char *name;
	const char *file;
	rec_key key;
	int ret;
	const char *message; /* nullptr: nothing particular */
};

// Combines the fixture with a parameter, so each case starts from its own new record.
class RecLoad : public Rec, public testing::WithParamInterface<LoadCase> {};

// Builds a JSON array of `n` copies: many("1", 3) gives "[1,1,1]", and 0 gives "[]".
std::string many(const std::string &item, int n)
{
	std::string s = "[";
	for (int i = 0; i < n; i++)
		s += (i ? "," : "") + item;
	return s + "]";
}

// The case table keeps c_str() pointers into this string and the next. They must live as long as
// the table and be defined above it, since objects in one source file are initialised in order.
const std::string kMacs65 = "{\"mac_table\":" + many("{\"mac\":\"00:00:00:00:00:01\"}", 65) + "}";
// One id more than the ZARNIK_REC_VLAN_MAX a caller's list holds.
const std::string kVlans4097 = "{\"vlan_tags\":" + many("1", 4097) + "}";

// Malformed content gives -1012 and an absent member -2, and a log message tells the causes apart.
// MAC texts of 16 and 18 characters bracket the valid 17, and "00:11:22:zz:zz:zz" has the right
// length but three octets. In the dirty logs the entry count is hexadecimal: 00000081 is reported
// as 129, and a header announcing 3 entries with 2 present fails at the third. An empty file is an
// error for a load, although a rewrite accepts it.
const LoadCase kLoadCases[] = {
	{"EmptyFile", "", REC_KEY_PF_ID, -1012, "Wrong format for this JSON file"},
	{"NotJson", "{\"pf_id\": ", REC_KEY_PF_ID, -1012, "Wrong format for this JSON file"},
	{"NotAnObject", "[1]", REC_KEY_PF_ID, -1012, "Wrong format for this JSON file"},
	{"Missing", "{}", REC_KEY_MQ, -2, nullptr},
	{"MacOf16", "{\"mac\": \"00:11:22:33:44:5\"}", REC_KEY_MAC, -1012, "Mac addr is not valid"},
	{"MacOf18", "{\"mac\": \"00:11:22:33:44:555\"}", REC_KEY_MAC, -1012, "Mac addr is not valid"},
	{"MacFewOctets", "{\"mac\": \"00:11:22:zz:zz:zz\"}", REC_KEY_MAC, -1012, "Mac addr is not valid"},
	{"MacNumber", "{\"mac\": 5}", REC_KEY_MAC, -1012, "Invalid 'mac': expected string"},
	{"FuncTypeNumber", "{\"function_type\": 1}", REC_KEY_FUNC_TYPE, -1012,
	 "Invalid 'function_type': expected string"},
	{"NumberAsText", "{\"pf_id\": \"3\"}", REC_KEY_PF_ID, -1012, "Invalid 'pf_id': expected number"},
	{"ResObjNumber", "{\"res_obj\": 5}", REC_KEY_RES_OBJ, -1012, "Invalid 'res_obj': expected string"},
	{"MacTableTooLong", kMacs65.c_str(), REC_KEY_MAC_TABLE, -1012, "mac_table has 65 entries"},
	{"MacTableNotString", "{\"mac_table\": [{\"mac\": 1}]}", REC_KEY_MAC_TABLE, -1012,
	 "mac_table entry 0: \"mac\" is not a string"},
	{"MacTableShortMac", "{\"mac_table\": [{\"mac\": \"11:22\"}]}", REC_KEY_MAC_TABLE, -1012,
	 "Invalid cnt 2 of octets in ethernet addr"},
	{"VlanTooLong", kVlans4097.c_str(), REC_KEY_VID, -1012, "vlan_tags has 4097 entries"},
	{"VlanNotAnId", "{\"vlan_tags\": [1, 4096]}", REC_KEY_VID, -1012, "vlan_tags entry 1 is not a VLAN id"},
	{"VlanText", "{\"vlan_tags\": [\"1\"]}", REC_KEY_VID, -1012, "vlan_tags entry 0 is not a VLAN id"},
	{"DirtyLogShortHeader", "{\"dirty_log\": \"1:0\"}", REC_KEY_DIRTY_LOG, -1012,
	 "Dirty log hdr cnt 2 is invalid"},
	{"DirtyLogMissingEntry",
	 "{\"dirty_log\": \"0:0:00001000:               0:00000003"
	 ":               1:00000001:00000000:               2:00000002:00000000\"}",
	 REC_KEY_DIRTY_LOG, -1012, "Dirty log sge cnt 0 is invalid"},
	{"DirtyLogTooManyEntries", "{\"dirty_log\": \"0:0:00001000:               0:00000081\"}",
	 REC_KEY_DIRTY_LOG, -1012, "Dirty log sge num 129 is invalid"},
	{"DirtyLogHugeCount", "{\"dirty_log\": \"0:0:00001000:               0:ffffffff\"}",
	 REC_KEY_DIRTY_LOG, -1012, "Dirty log sge num 4294967295 is invalid"},
	{"DirtyLogNumber", "{\"dirty_log\": 3}", REC_KEY_DIRTY_LOG, -1012, "Invalid 'dirty_log': expected string"},
	{"HashMissingMember", "{\"hash_cfg\": {\"hash_types\": 1, \"hash_key_data\": \"00\"}}", REC_KEY_HASH_CFG,
	 -1012, "Invalid 'hash_key_length'"},
	{"HashKeyLengthTooBig", "{\"hash_cfg\": {\"hash_types\": 1, \"hash_key_length\": 41, \"hash_key_data\": \"00\"}}",
	 REC_KEY_HASH_CFG, -1012, "Invalid 'hash_key_length'"},
	{"HashShortKey", "{\"hash_cfg\": {\"hash_types\": 1, \"hash_key_length\": 4, \"hash_key_data\": \"0102\"}}",
	 REC_KEY_HASH_CFG, -1012, "Failed to parse the data"},
	{"HashKeyNumber", "{\"hash_cfg\": {\"hash_types\": 1, \"hash_key_length\": 4, \"hash_key_data\": 12}}",
	 REC_KEY_HASH_CFG, -1012, "Invalid 'hash_key_data': expected string"},
	{"HashNotObject", "{\"hash_cfg\": 1}", REC_KEY_HASH_CFG, -1012, "Invalid 'hash_cfg': expected object"},
};

// Runs one malformed record through a load and checks the code, the log text and that the carrier
// was not left half filled.
TEST_P(RecLoad, FailsWithItsCode)
{
	const LoadCase &c = GetParam();
	set(c.file);
	// Supplies every carrier a case may need, because a missing one would give -22 and hide the
	// error of the file itself.
	vnet_mac_table_entry entries[VNET_MAC_TABLE_SIZE] = {};
	vnet_mac_table table = {0, 0, 0, 0, VNET_MAC_TABLE_SIZE, entries};
	std::vector<uint16_t> tags(ZARNIK_REC_VLAN_MAX);
	zarnik_hash_config hash = {};
	zarnik_rec r = {};
	r.mac_table = &table;
	r.vlan_tags = tags.data();
	r.hash_cfg = &hash;
	// A recognisable pattern: "00:11:22:zz:zz:zz" has three readable octets, and none of them may
	// reach `mac` when the load fails.
	memset(r.mac, 0x5a, 6);
	EXPECT_EQ(load(c.key, r), c.ret);
	if (c.message) {
		EXPECT_TRUE(logged(c.message)) << c.message;
	}
	// A failed dirty log load hands out no log, so the caller has nothing to free.
	EXPECT_EQ(r.lm_dirty_log.dirty_log, nullptr);
	// Even after the table of 65 entries, a loop over `in_use` must stay inside the caller's
	// array.
	EXPECT_LE(table.in_use, VNET_MAC_TABLE_SIZE);
	const uint8_t untouched[6] = {0x5a, 0x5a, 0x5a, 0x5a, 0x5a, 0x5a};
	EXPECT_EQ(memcmp(r.mac, untouched, 6), 0);
}

// The lambda puts the case name into the test name, for example
// Records/RecLoad.FailsWithItsCode/MacOf16, instead of a bare index.
INSTANTIATE_TEST_SUITE_P(Records, RecLoad, testing::ValuesIn(kLoadCases),
			 [](const testing::TestParamInfo<LoadCase> &i) { return std::string(i.param.name); });

// Entries shorter than their fixed width still load, into a log sized from
// the entry count rather than from the text.
TEST_F(Rec, DirtyLogWithShortEntryLoadsIntoALogOfItsCount)
{
	set("{\"dirty_log\": \"0:1:00001000:               0:00000001:1:2:3\"}");
	// The single entry ":1:2:3" takes 6 characters instead of 35, so a size computed from the text
	// length would leave no room for it. The header's count of 1 is what decides.
	zarnik_rec r = {};
	ASSERT_EQ(load(REC_KEY_DIRTY_LOG, r), 0);
	const zarnik_migration_log *log = r.lm_dirty_log.dirty_log;
	ASSERT_NE(log, nullptr);
	EXPECT_EQ(log->mode, 1u);
	EXPECT_EQ(log->guest_page_size, 0x1000u);
	ASSERT_EQ(log->num_sge, 1u);
	EXPECT_EQ(log->sge[0].dirty_bmap_addr, 1u);
	EXPECT_EQ(log->sge[0].dirty_bmap_size, 2u);
	EXPECT_EQ(log->sge[0].reserved, 3u);
	free(r.lm_dirty_log.dirty_log);
}

// Array elements without a "mac" member are passed over but still use up their position: of the
// four elements, numbers 1 and 2 are skipped and the last address lands in entry 3.
TEST_F(Rec, MacTableSkipsEntriesWithoutAMac)
{
	set("{\"mac_table\": [{\"mac\": \"01:02:03:04:05:06\"}, 7, {\"x\": 1}, {\"mac\": \"aa:bb:cc:dd:ee:ff\"}]}");
	vnet_mac_table_entry entries[VNET_MAC_TABLE_SIZE] = {};
	entries[1].addr[0] = 0x77;
	vnet_mac_table table = {0, 0, 0, 0, VNET_MAC_TABLE_SIZE, entries};
	zarnik_rec r = {};
	r.mac_table = &table;
	ASSERT_EQ(load(REC_KEY_MAC_TABLE, r), 0);
	// Counts the skipped elements too, so a caller walking the table meets entries that hold
	// whatever was there before the load.
	EXPECT_EQ(table.in_use, 4u);
	EXPECT_EQ(entries[0].addr[5], 6);
	EXPECT_EQ(entries[1].addr[0], 0x77); /* skipped: kept */
	EXPECT_EQ(entries[3].addr[0], 0xaa);
}

// A rewrite treats an empty file as an empty object, so a record cut to nothing becomes usable
// again with the next save.
TEST_F(Rec, RewriteOfAnEmptyFileWritesACompleteObject)
{
	set("");
	EXPECT_EQ(zarnik_rec_num_handle(&rec_, REC_KEY_MQ, 3, true), 0);
	EXPECT_EQ(read_file(kFile), "{\n\t\"mq\":\t3\n}");
}

// Refusing keeps the damaged text as it was; going on would replace it with an object holding just
// the new key. Rewrites report this as -22 with "Wrong format of this JSON file", whereas loads
// give -1012 and say "for this".
TEST_F(Rec, RewriteOfUnparsableFileIsRefused)
{
	set("{\"mq\": ");
	EXPECT_EQ(zarnik_rec_num_handle(&rec_, REC_KEY_MQ, 3, true), -22);
	EXPECT_TRUE(logged("Wrong format of this JSON file"));
	EXPECT_EQ(read_file(kFile), "{\"mq\": ");
	// The lock was released on the way out.
	EXPECT_EQ(pthread_mutex_trylock(&rec_.lock), 0);
	// The successful trylock left the test itself holding the lock, so it has to give it back.
	pthread_mutex_unlock(&rec_.lock);
}

// Checks that each accessor accepts only keys whose field it can carry, and that a refused call
// writes nothing and releases the lock.
TEST_F(Rec, KeysOfTheWrongKindAreRefused)
{
	EXPECT_EQ(zarnik_rec_num_handle(&rec_, REC_KEY_MAC, 1, true), -22);
	EXPECT_EQ(zarnik_rec_num_handle(&rec_, REC_KEY_PORT_IB_DEV, 1, true), -22);
	EXPECT_EQ(zarnik_rec_num_handle(&rec_, REC_KEY_MAX, 1, true), -22);
	uint64_t v = 0;
	EXPECT_EQ(zarnik_rec_num_load(&rec_, REC_KEY_HASH_CFG, &v), -22);
	// The VLAN key works with zarnik_rec_num_handle, where the number is one id, but its member is
	// a list and cannot be loaded as a number.
	EXPECT_EQ(zarnik_rec_num_load(&rec_, REC_KEY_VID, &v), -22);
	char s[ZARNIK_REC_STR_LEN];
	EXPECT_EQ(zarnik_rec_str_load(&rec_, REC_KEY_PF_ID, s), -22);
	zarnik_rec r = {};
	// The valid first key must not reach the file when the second is refused: a call takes effect
	// as a whole or not at all.
	const rec_key bad[] = {REC_KEY_MQ, static_cast<rec_key>(40)};
	EXPECT_EQ(zarnik_rec_config_handle(&rec_, bad, 2, &r, true), -22);
	// The explicit length of 4 keeps the NUL that a newly created record ends with; without it the
	// expected string would stop at three characters.
	EXPECT_EQ(read_file(kFile), std::string("{\n}\0", 4)) << "nothing written";
	// A dirty log that could not be read back is not written.
	alignas(zarnik_migration_log) unsigned char mem[sizeof(zarnik_migration_log)] = {};
	auto *log = reinterpret_cast<zarnik_migration_log *>(mem);
	// One entry over the limit. The buffer has room for the header alone, so the count has to be
	// refused before any entry is read.
	log->num_sge = ZARNIK_DIRTY_LOG_MAX_SGE + 1;
	r.lm_dirty_log.dirty_log = log;
	EXPECT_EQ(save({REC_KEY_DIRTY_LOG}, r), -22);
	EXPECT_EQ(pthread_mutex_trylock(&rec_.lock), 0);
	pthread_mutex_unlock(&rec_.lock);
}

// Covers both directions: a save must stop at 63 characters even if the field has no terminator,
// and a load must cut a longer text from the file and still terminate it.
TEST_F(Rec, StringsAreCutTo63Characters)
{
	zarnik_rec w = {};
	memset(w.port_ib_dev, 'x', sizeof(w.port_ib_dev)); /* no NUL at all */
	ASSERT_EQ(save({REC_KEY_PORT_IB_DEV}, w), 0);
	EXPECT_EQ(member("port_ib_dev"), "\"" + std::string(63, 'x') + "\"");
	set("{\"device_type\": \"" + std::string(100, 'y') + "\"}");
	char s[ZARNIK_REC_STR_LEN];
	ASSERT_EQ(zarnik_rec_str_load(&rec_, REC_KEY_DEV_TYPE, s), 0);
	EXPECT_EQ(std::string(s), std::string(63, 'y'));
}

// Two writers of different keys of one record never lose each other's change.
TEST_F(Rec, TwoThreadsRewritingDifferentKeysLoseNothing)
{
	constexpr uint32_t kRounds = 300;
	std::atomic<int> lost{0};
	// Each call locks the record for its own read and rewrite; nothing is held between the write
	// and the read-back. The other thread may rewrite the file in between, but it has to carry
	// this key over unchanged.
	auto writer = [&](rec_key key) {
		for (uint32_t v = 1; v <= kRounds; v++) {
			if (zarnik_rec_num_handle(&rec_, key, v, true) != 0) {
				// A failed write counts once and skips the read-back, which would only report the
				// same loss again.
				lost++;
				continue;
			}
			// Only this thread writes `key`: it reads back what it wrote
			// unless the other writer's rewrite put an older text back.
			uint32_t back = 0;
			if (zarnik_rec_num_load(&rec_, key, &back) != 0 || back != v)
				lost++;
		}
	};
	// Both keys have 4-byte fields, matching the uint32_t that the read-back passes.
	std::thread a(writer, REC_KEY_PF_NUM);
	std::thread b(writer, REC_KEY_SF_NUM);
	a.join();
	b.join();
	EXPECT_EQ(lost.load(), 0);
	EXPECT_EQ(member("pf_num"), std::to_string(kRounds));
	EXPECT_EQ(member("sf_num"), std::to_string(kRounds));
}

// With no open file, saves and loads return 0 and leave the outputs as they were. A return of 0
// therefore does not prove that a value was loaded, and a caller must preset its output or know
// that the record is open. This is a plain test rather than a Rec one because that fixture would
// open a record.
TEST(RecClosed, NoOpenRecordDoesNothing)
{
	ASSERT_EQ(mkdir(kBase.c_str(), 0755), 0);
	struct zarnik_sysfs closed = {};
	zarnik_rec r = {};
	r.mq = 9;
	memset(r.mac, 0x11, 6);
	const rec_key keys[] = {REC_KEY_MQ, REC_KEY_MAC};

	zarnik_test::syslog_clear();
	EXPECT_EQ(zarnik_rec_config_handle(&closed, keys, 2, &r, true), 0);
	EXPECT_EQ(zarnik_rec_num_handle(&closed, REC_KEY_PF_ID, 1, true), 0);
	EXPECT_EQ(zarnik_rec_config_load(&closed, REC_KEY_MAC, &r), 0);
	// An arbitrary start value that shows whether the load wrote anything; `s` and the MAC bytes
	// serve the same purpose.
	uint16_t mq = 77;
	EXPECT_EQ(zarnik_rec_num_load(&closed, REC_KEY_MQ, &mq), 0);
	EXPECT_EQ(mq, 77);
	char s[ZARNIK_REC_STR_LEN] = "keep";
	EXPECT_EQ(zarnik_rec_str_load(&closed, REC_KEY_PORT_IB_DEV, s), 0);
	EXPECT_STREQ(s, "keep");
	EXPECT_EQ(r.mac[0], 0x11);
	EXPECT_FALSE(logged("Recovery file is not opened")); /* no valid record existed */

	// With this flag set, the same call still succeeds and does nothing, but now logs that the
	// file is not open.
	closed.pre_exist = true;
	EXPECT_EQ(zarnik_rec_num_handle(&closed, REC_KEY_PF_ID, 1, true), 0);
	EXPECT_TRUE(logged("Recovery file is not opened"));

	// Nothing was created anywhere.
	DIR *d = opendir(kBase.c_str());
	ASSERT_NE(d, nullptr);
	int entries = 0;
	// Adds 1 for each name that does not begin with a dot, which leaves out "." and "..".
	while (const dirent *e = readdir(d))
		entries += e->d_name[0] != '.';
	closedir(d);
	EXPECT_EQ(entries, 0);
}

} // namespace

// A "vlan_tags" load reports how many ids it placed, so that a replay takes
// exactly those: a recorded id 0 counts like any other, a failed load
// places none.
TEST_F(Rec, VlanLoadCountsTheIdsItPlaced)
{
	std::vector<uint16_t> tags(ZARNIK_REC_VLAN_MAX);
	zarnik_rec r = {};
	r.vlan_tags = tags.data();
	// The cases share `tags` and run in order; the checks after the loop depend on the successful
	// list coming first.
	struct {
		const char *file;
		int ret;
		uint16_t count;
	} cases[] = {
		{"{\"vlan_tags\": [0, 10, 4095]}", 0, 3},
		{"{\"vlan_tags\": []}", 0, 0},
		{"{\"vlan_tags\": [1, 5000]}", -1012, 0},
	};
	for (const auto &c : cases) {
		// A leftover count that each load must overwrite, including the failing one, which has to
		// set it to 0.
		r.vlan_cnt = 77;
		set(c.file);
		EXPECT_EQ(load(REC_KEY_VID, r), c.ret) << c.file;
		EXPECT_EQ(r.vlan_cnt, c.count) << c.file;
	}
	// Still the ids of the first case. The failing list begins with a valid 1, so finding 0 here
	// shows that no id is placed before the whole list has been checked.
	EXPECT_EQ(tags[0], 0u);
	EXPECT_EQ(tags[1], 10u);
	EXPECT_EQ(tags[2], 4095u);
}
