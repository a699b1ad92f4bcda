// The HA message codec: pack and unpack of devices and their queue objects.
#include <gtest/gtest.h>

#include <cjson/cJSON.h>
#include <cstdlib>
#include <cstring>
#include <set>
#include <string>
#include <vector>

#include "libipc/ipc_msg.h"
#include "zarnik_ha/zarnik_ha_codec.h"
#include "zarnik_test/syslog_capture.h"

namespace {

// A device with `sqs` and `rqs` queue records whose every field differs,
// ids and handles above 2^31 included.
struct Device {
	// The records live in these two vectors and info only points into them, so the vectors must
	// keep their size once the constructor has run. A copied Device would have an info that still
	// points at the records of the one it was copied from.
	std::vector<zarnik_ha_sq_info> sq;
	std::vector<zarnik_ha_rq_info> rq;
	zarnik_ha_dev_info info = {};

	// A single counter v feeds the records: it starts at 0x80000000 and moves on by 0x100 per
	// record, so ids do not repeat between records. With one sq, that sq gets sq_db_obj_id
	// 0x80000001 and the first rq gets rq_db_obj_id 0x80000101.
	Device(uint32_t sqs, uint32_t rqs, bool ctrl, bool admin)
	{
		sq.resize(sqs);
		rq.resize(rqs);
		uint32_t v = 0x80000000u;
		/* Field by field over zeroed records: the records are compared
		 * byte for byte, padding included. */
		for (auto &s : sq) {
			memset(&s, 0, sizeof(s));
			s.sq_db_obj_id = v + 1;
			s.sq_db_handle = v + 2;
			s.sq_db_cq_obj_id = v + 3;
			s.sq_db_cq_handle = v + 4;
			s.sq_db_cq_map_obj_id = v + 5;
			// The largest 32-bit value takes the place of v + 6, so that the top of the range goes
			// through the text as well.
			s.sq_db_cq_map_handle = 0xffffffffu;
			s.eu_pos = 17;
			v += 0x100;
		}
		for (auto &r : rq) {
			memset(&r, 0, sizeof(r));
			r.rq_db_obj_id = v + 1;
			r.rq_db_handle = v + 2;
			r.rq_db_cq_obj_id = v + 3;
			r.rq_db_cq_handle = v + 4;
			r.rq_db_cq_map_obj_id = v + 5;
			r.rq_db_cq_map_handle = v + 6;
			r.nw_rq_handler_obj_id = v + 7;
			r.nw_rq_handler_handle = v + 8;
			r.nw_rq_obj_id = v + 9;
			r.nw_rq_handle = 0xfffffffeu;
			r.rq_db_eu_pos = 3;
			// The largest value a 16-bit position can hold.
			r.nw_rq_eu_pos = 0xffff;
			v += 0x100;
		}
		strcpy(info.vuid, "MT2333X00001VNETS1D0F0");
		strcpy(info.dev_type, "hotplug PF");
		info.pf_id = 3;
		info.vf_id = 0;
		info.sq_count = sqs;
		info.sq = sq.data();
		info.rq_count = rqs;
		info.rq = rq.data();
		info.ctrl_vq_valid = ctrl;
		// Filled by position, so the values follow the declaration order of the fields. One handle
		// is above 2^31 and the rest are small and distinct, which makes two swapped members show
		// up.
		info.control_vq = {11, 12, 13, 14, 15, 16, 17, 0x90000000u, 5, 6};
		info.admin_vq_valid = admin;
		info.admin_vq = {21, 22, 23, 24, 25, 26, 27, 28, 7, 8};
	}
};

std::string unformatted(const cJSON *j)
{
	// The printed text is a heap string owned by the caller, so it is copied into the std::string
	// before it is released.
	char *t = cJSON_PrintUnformatted(j);
	std::string s(t);
	cJSON_free(t);
	return s;
}

// Returns a new array holding one packed device, which the caller deletes. EXPECT is used because
// the ASSERT macros return without a value and so do not compile in a function that returns a
// pointer.
cJSON *pack_one(const zarnik_ha_dev_info &info)
{
	cJSON *arr = cJSON_CreateArray();
	EXPECT_EQ(zarnik_ha_json_device_pack(arr, &info), 0);
	return arr;
}

struct RoundTrip {
	uint32_t sqs, rqs;
	bool ctrl, admin;
};

class CodecRoundTrip : public testing::TestWithParam<RoundTrip> {};

// Packs a device, prints it, parses the text and unpacks the result, then compares it with the
// source. Going through text also covers number formatting, which handing over the cJSON tree
// directly would skip.
TEST_P(CodecRoundTrip, DeviceComesBackFieldForField)
{
	const RoundTrip &p = GetParam();
	Device d(p.sqs, p.rqs, p.ctrl, p.admin);
	cJSON *arr = pack_one(d.info);
	const cJSON *dev = cJSON_GetArrayItem(arr, 0);
	// A queue object that is not valid is left out of the text altogether. Unpacking derives the
	// valid flags from this presence, so it is checked before the text is parsed.
	EXPECT_EQ(cJSON_HasObjectItem(dev, "control_vq"), p.ctrl);
	EXPECT_EQ(cJSON_HasObjectItem(dev, "admin_vq"), p.admin);

	// Through the wire text, as the peer sees it.
	cJSON *back = cJSON_Parse(unformatted(arr).c_str());
	// Starts zeroed, so the byte comparisons of the queue objects below do not meet stray values.
	zarnik_ha_dev_info out = {};
	// ASSERT rather than EXPECT, because the loops below index out.sq and out.rq, which are null
	// after a failed unpack.
	ASSERT_EQ(zarnik_ha_json_device_unpack(cJSON_GetArrayItem(back, 0), &out), 0);
	EXPECT_STREQ(out.vuid, d.info.vuid);
	EXPECT_STREQ(out.dev_type, d.info.dev_type);
	EXPECT_EQ(out.pf_id, 3);
	EXPECT_EQ(out.sq_count, p.sqs);
	EXPECT_EQ(out.rq_count, p.rqs);
	for (uint32_t i = 0; i < p.sqs; i++)
		EXPECT_EQ(memcmp(&out.sq[i], &d.sq[i], sizeof(d.sq[i])), 0) << "sq " << i;
	for (uint32_t i = 0; i < p.rqs; i++)
		EXPECT_EQ(memcmp(&out.rq[i], &d.rq[i], sizeof(d.rq[i])), 0) << "rq " << i;
	EXPECT_EQ(out.ctrl_vq_valid, p.ctrl);
	EXPECT_EQ(out.admin_vq_valid, p.admin);
	if (p.ctrl) {
		EXPECT_EQ(memcmp(&out.control_vq, &d.info.control_vq, sizeof(out.control_vq)), 0);
	}
	if (p.admin) {
		EXPECT_EQ(memcmp(&out.admin_vq, &d.info.admin_vq, sizeof(out.admin_vq)), 0);
	}
	// Unpacking allocated the arrays in out, so they are released here. The arrays behind d.info
	// belong to the vectors in d and must not be passed to this function.
	zarnik_ha_dev_info_queues_free(&out);
	cJSON_Delete(back);
	cJSON_Delete(arr);
}

INSTANTIATE_TEST_SUITE_P(Codec, CodecRoundTrip,
			 testing::Values(RoundTrip{2, 2, false, false}, RoundTrip{1, 2, true, false},
					 RoundTrip{4, 4, true, true}, RoundTrip{0, 0, false, true}),
			 [](const testing::TestParamInfo<RoundTrip> &i) {
				 // Builds a readable suffix such as 1Sq2RqCtrl or 0Sq0RqAdmin. Parameter names
				 // must be unique and made of letters, digits and underscores.
				 return std::to_string(i.param.sqs) + "Sq" + std::to_string(i.param.rqs) + "Rq" +
					(i.param.ctrl ? "Ctrl" : "") + (i.param.admin ? "Admin" : "");
			 });

// Pins the exact text, so renaming a record field or reordering a member table fails here even
// though a round trip would still pass. The sq ids count from 0x80000000 (2147483649 is that plus
// 1) and the rq ids from 0x80000100 (2147483905).
TEST(Codec, MembersInTheirOrder)
{
	Device d(1, 1, true, false);
	cJSON *arr = pack_one(d.info);
	const std::string want =
		"[{\"vuid\":\"MT2333X00001VNETS1D0F0\",\"dev_type\":\"hotplug PF\",\"pf_id\":3,\"vf_id\":0,"
		"\"sq_count\":1,\"sqs\":[{\"sq_db_obj_id\":2147483649,\"sq_db_handle\":2147483650,"
		"\"sq_db_cq_obj_id\":2147483651,\"sq_db_cq_handle\":2147483652,\"sq_db_cq_map_obj_id\":2147483653,"
		"\"sq_db_cq_map_handle\":4294967295,\"eu_pos\":17}],"
		"\"rq_count\":1,\"rqs\":[{\"rq_db_obj_id\":2147483905,\"rq_db_handle\":2147483906,"
		"\"rq_db_cq_obj_id\":2147483907,\"rq_db_cq_handle\":2147483908,\"rq_db_cq_map_obj_id\":2147483909,"
		"\"rq_db_cq_map_handle\":2147483910,\"nw_rq_handler_obj_id\":2147483911,"
		"\"nw_rq_handler_handle\":2147483912,\"nw_rq_obj_id\":2147483913,\"nw_rq_handle\":4294967294,"
		"\"rq_db_eu_pos\":3,\"nw_rq_eu_pos\":65535}],"
		"\"control_vq\":{\"ctrl_handler_obj_id\":11,\"ctrl_handler_handle\":12,\"ctrl_db_cq_obj_id\":13,"
		"\"ctrl_db_cq_handle\":14,\"ctrl_db_cq_map_obj_id\":15,\"ctrl_db_cq_map_handle\":16,"
		"\"ctrl_nw_handler_obj_id\":17,\"ctrl_nw_handler_handle\":2415919104,\"ctrl_db_eu_pos\":5,"
		"\"ctrl_nw_eu_pos\":6}}]";
	EXPECT_EQ(unformatted(arr), want);
	cJSON_Delete(arr);
}

TEST(Codec, HeaderMembersAndRequestIds)
{
	cJSON *o = cJSON_CreateObject();
	char id[ZARNIK_HA_REQUEST_ID_LEN];
	generate_unique_request_id(id);
	// A UUID in text form has 36 characters, so the buffer needs at least 37 bytes with the
	// terminator.
	EXPECT_EQ(strlen(id), 36u);
	ASSERT_EQ(zarnik_ha_json_header_pack(o, ZARNIK_HA_ACTION_SAVE, id, ZARNIK_HA_TYPE_PROVIDER_INFO), 0);
	EXPECT_EQ(unformatted(o), "{\"action\":\"save\",\"request_id\":\"" + std::string(id) +
					  "\",\"type\":\"provider_info\"}");
	// ZARNIK_HA_ACTION_MAX is one past the last name. The call must refuse it before it indexes
	// the name table.
	EXPECT_EQ(zarnik_ha_json_header_pack(o, ZARNIK_HA_ACTION_MAX, id, ZARNIK_HA_TYPE_ALL_INFO), -22);
	cJSON_Delete(o);

	// A repeated id would collapse in the set and leave fewer than 100 entries.
	std::set<std::string> ids;
	for (int i = 0; i < 100; i++) {
		generate_unique_request_id(id);
		ids.insert(id);
	}
	EXPECT_EQ(ids.size(), 100u);

	// These lists follow the enumerator order and are indexed up to the two MAX values, so they
	// have to grow together with the enums.
	const char *actions[] = {"query", "save", "delete"};
	const char *types[] = {"all_info", "vq_info", "emu_mgr_fd", "provider_info"};
	for (int i = 0; i < ZARNIK_HA_ACTION_MAX; i++) {
		EXPECT_STREQ(action_name[i], actions[i]);
		EXPECT_EQ(zarnik_ha_action_get(actions[i]), i);
	}
	for (int i = 0; i < ZARNIK_HA_TYPE_MAX; i++) {
		EXPECT_STREQ(type_name[i], types[i]);
		EXPECT_EQ(zarnik_ha_type_get(types[i]), i);
	}
	// "vq" is a prefix of "vq_info", and lookup compares whole names. A null name gives the same
	// -1 as an unknown one.
	EXPECT_EQ(zarnik_ha_type_get("vq"), -1);
	EXPECT_EQ(zarnik_ha_action_get(nullptr), -1);
}

TEST(Codec, ArraySizeMismatch)
{
	zarnik_test::syslog_clear();
	Device d(3, 1, false, false);
	cJSON *arr = pack_one(d.info);
	cJSON *dev = cJSON_GetArrayItem(arr, 0);
	zarnik_ha_sq_info sq[3] = {};
	// Three records were packed and two are asked for. The sizes are compared before any record is
	// written, so a mismatch in either direction is refused: here 2 against 3, below 2 against 1.
	EXPECT_EQ(zarnik_ha_json_sqs_unpack(dev, sq, 2), -22);
	EXPECT_TRUE(zarnik_test::syslog_contains("Incorrect sq_num (2) and array size (3)"));
	zarnik_ha_rq_info rq[2] = {};
	EXPECT_EQ(zarnik_ha_json_rqs_unpack(dev, rq, 2), -22);
	EXPECT_TRUE(zarnik_test::syslog_contains("Incorrect rq_num (2) and array size (1)"));

	// The whole device read refuses a count that does not match its array.
	cJSON_ReplaceItemInObject(dev, "sq_count", cJSON_CreateNumber(2));
	zarnik_ha_dev_info out = {};
	EXPECT_EQ(zarnik_ha_json_device_unpack(dev, &out), -22);
	// The arrays were already allocated when the mismatch was found, and the failure path frees
	// them and resets the pointers.
	EXPECT_EQ(out.sq, nullptr);

	cJSON_DeleteItemFromObject(dev, "sqs");
	// An absent array gives -2 and not -22, so a caller can tell missing from malformed.
	EXPECT_EQ(zarnik_ha_json_sqs_unpack(dev, sq, 3), -2);
	EXPECT_TRUE(zarnik_test::syslog_contains("SQ info not found in ipc message"));
	cJSON_Delete(arr);
}

// Malformed values of one member make the element malformed.
TEST(Codec, IdsAreWholeU32Values)
{
	struct {
		const char *value;
		int ret;
		uint32_t want;
	} cases[] = {
		{"2147483648", 0, 0x80000000u}, {"4294967295", 0, 0xffffffffu}, {"0", 0, 0},
		{"4294967296", -22, 0},         {"-1", -22, 0},                   {"1.5", -22, 0},
		{"\"5\"", -22, 0},              {"1e300", -22, 0},                {"null", -22, 0},
	};
	for (const auto &c : cases) {
		// Only sq_db_handle varies and the other members are valid, so the return value depends on
		// the case value alone.
		std::string text = "{\"sqs\":[{\"sq_db_obj_id\":1,\"sq_db_handle\":" + std::string(c.value) +
				   ",\"sq_db_cq_obj_id\":1,\"sq_db_cq_handle\":1,\"sq_db_cq_map_obj_id\":1,"
				   "\"sq_db_cq_map_handle\":1,\"eu_pos\":1}]}";
		cJSON *dev = cJSON_Parse(text.c_str());
		ASSERT_NE(dev, nullptr) << text;
		zarnik_ha_sq_info sq = {};
		EXPECT_EQ(zarnik_ha_json_sqs_unpack(dev, &sq, 1), c.ret) << c.value;
		// After a failure the record may be partly filled, so its content is checked only for
		// accepted values.
		if (c.ret == 0) {
			EXPECT_EQ(sq.sq_db_handle, c.want) << c.value;
		}
		cJSON_Delete(dev);
	}
	// Positions are u16.
	cJSON *o = cJSON_Parse("{\"p\":65536,\"q\":65535}");
	uint16_t p = 0;
	EXPECT_EQ(zarnik_ha_json_u16_get(o, "p", &p), -22);
	EXPECT_EQ(zarnik_ha_json_u16_get(o, "q", &p), 0);
	EXPECT_EQ(p, 0xffff);
	// Read directly, a missing member gives -2. Inside a queue record the same absence is reported
	// as -22.
	EXPECT_EQ(zarnik_ha_json_u16_get(o, "r", &p), -2);
	cJSON_Delete(o);
}

TEST(Codec, QueueObjectWithoutNetworkHandlerReadsSixMembers)
{
	// The object has no ctrl_nw_handler_obj_id, so unpacking stops after the first six members.
	// The ctrl_db_eu_pos of 9 is present but is not read, and the field keeps its zero.
	cJSON *dev = cJSON_Parse(
		"{\"control_vq\":{\"ctrl_handler_obj_id\":1,\"ctrl_handler_handle\":2,\"ctrl_db_cq_obj_id\":3,"
		"\"ctrl_db_cq_handle\":4,\"ctrl_db_cq_map_obj_id\":5,\"ctrl_db_cq_map_handle\":4000000000,"
		"\"ctrl_db_eu_pos\":9}}");
	zarnik_ha_ctrl_vq_info info = {};
	ASSERT_EQ(zarnik_ha_json_ctrl_q_unpack(dev, "control_vq", &info), 0);
	EXPECT_EQ(info.ctrl_handler_obj_id, 1u);
	EXPECT_EQ(info.ctrl_db_cq_map_handle, 4000000000u);
	EXPECT_EQ(info.ctrl_nw_handler_obj_id, 0u);
	EXPECT_EQ(info.ctrl_db_eu_pos, 0) << "read only with the network handler";
	EXPECT_EQ(zarnik_ha_json_ctrl_q_unpack(dev, "admin_vq", &info), -2);
	cJSON_Delete(dev);

	// An object that exists but lacks one of the six required members is malformed (-22), unlike
	// an absent object (-2).
	dev = cJSON_Parse("{\"control_vq\":{\"ctrl_handler_obj_id\":1}}");
	EXPECT_EQ(zarnik_ha_json_ctrl_q_unpack(dev, "control_vq", &info), -22);
	cJSON_Delete(dev);
}

TEST(Codec, DeviceElementsThatAreMalformed)
{
	const char *cases[] = {
		"{}",
		"[]",
		"{\"vuid\":5,\"dev_type\":\"VF\",\"pf_id\":0,\"vf_id\":1,\"sq_count\":0,\"sqs\":[],\"rq_count\":0,\"rqs\":[]}",
		"{\"vuid\":\"a\",\"dev_type\":\"VF\",\"pf_id\":70000,\"vf_id\":1,\"sq_count\":0,\"sqs\":[],\"rq_count\":0,\"rqs\":[]}",
		"{\"vuid\":\"a\",\"dev_type\":\"VF\",\"pf_id\":0,\"vf_id\":1,\"sq_count\":4294967295,\"sqs\":[],\"rq_count\":0,\"rqs\":[]}",
		"{\"vuid\":\"a\",\"dev_type\":\"VF\",\"pf_id\":0,\"vf_id\":1,\"sq_count\":0,\"sqs\":[],\"rq_count\":1,\"rqs\":[1]}",
		"{\"vuid\":\"a\",\"dev_type\":\"VF\",\"pf_id\":0,\"vf_id\":1,\"sq_count\":0,\"sqs\":[],\"rq_count\":0,\"rqs\":[],\"admin_vq\":[]}",
	};
	for (const char *c : cases) {
		cJSON *dev = cJSON_Parse(c);
		// Fresh for each case. Some cases fail before the queue arrays are allocated and others,
		// such as the rqs element that is not an object, fail after; both must end with a null sq.
		zarnik_ha_dev_info out = {};
		EXPECT_EQ(zarnik_ha_json_device_unpack(dev, &out), -22) << c;
		EXPECT_EQ(out.sq, nullptr);
		cJSON_Delete(dev);
	}
	// A VUID of 128 characters does not fit; a long device type is cut to 15.
	std::string long_vuid(128, 'v');
	std::string text = "{\"vuid\":\"" + long_vuid +
			   "\",\"dev_type\":\"a very long device type\",\"pf_id\":0,\"vf_id\":1,\"sq_count\":0,"
			   "\"sqs\":[],\"rq_count\":0,\"rqs\":[]}";
	cJSON *dev = cJSON_Parse(text.c_str());
	zarnik_ha_dev_info out = {};
	EXPECT_EQ(zarnik_ha_json_device_unpack(dev, &out), -22);
	// Only the vuid changes, so the earlier refusal is shown to come from its length: 127
	// characters plus the terminator fit, 128 do not. The refused call had allocated nothing, so
	// out can be used again.
	cJSON_ReplaceItemInObject(dev, "vuid", cJSON_CreateString(std::string(127, 'v').c_str()));
	ASSERT_EQ(zarnik_ha_json_device_unpack(dev, &out), 0);
	EXPECT_EQ(strlen(out.vuid), 127u);
	EXPECT_STREQ(out.dev_type, "a very long dev");
	zarnik_ha_dev_info_queues_free(&out);
	cJSON_Delete(dev);
}

TEST(Codec, PayloadEndsInOneCountedNul)
{
	cJSON *o = cJSON_CreateObject();
	cJSON_AddStringToObject(o, "action", "query");
	ipc_msg msg = {};
	ASSERT_EQ(zarnik_ha_msg_payload_set(&msg, o), 0);
	const std::string text = "{\"action\":\"query\"}";
	// The text has 18 characters, so the size is 19 with the NUL.
	ASSERT_EQ(msg.hdr.size, text.size() + 1);
	EXPECT_EQ(msg.iov.iov_len, msg.hdr.size);
	EXPECT_EQ(std::string(static_cast<char *>(msg.iov.iov_base), msg.hdr.size), text + std::string(1, '\0'));
	cJSON *back = zarnik_ha_msg_parse(&msg);
	ASSERT_NE(back, nullptr);
	EXPECT_STREQ(cJSON_GetStringValue(cJSON_GetObjectItem(back, "action")), "query");
	cJSON_Delete(back);
	// The payload buffer comes from malloc and belongs to the message's user, so it is released
	// with free and not with cJSON_free.
	free(msg.iov.iov_base);
	cJSON_Delete(o);

	// A received payload has no terminator of its own: nothing past `size`
	// is read (the bytes after it would complete the object).
	char raw[] = "{\"a\":1}";
	ipc_msg cut = {};
	cut.iov.iov_base = raw;
	// Five bytes stop after the colon, leaving an object that is not closed. With all seven bytes
	// the same buffer parses.
	cut.iov.iov_len = 5;
	cut.hdr.size = 5;
	EXPECT_EQ(zarnik_ha_msg_parse(&cut), nullptr);
	cut.iov.iov_len = cut.hdr.size = 7;
	back = zarnik_ha_msg_parse(&cut);
	EXPECT_NE(back, nullptr);
	cJSON_Delete(back);
	// Valid JSON, but the top level of a message has to be an object.
	char arr[] = "[1]";
	ipc_msg not_obj = {};
	not_obj.iov.iov_base = arr;
	not_obj.iov.iov_len = not_obj.hdr.size = 3;
	EXPECT_EQ(zarnik_ha_msg_parse(&not_obj), nullptr);
}

} // namespace
