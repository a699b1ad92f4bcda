/* HA message codec: header members, device records and queue-object records. */
#include "zarnik_ha/zarnik_ha_codec.h"

#include <cerrno>
#include <cmath>
#include <cstddef>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include <cjson/cJSON.h>
#include <uuid/uuid.h>

#include <libipc/ipc_msg.h>
#include <zarnik/zarnik_log.h>

// The names used in messages, indexed by enum value and searched by the two lookup functions. A
// new enumerator needs its name at the matching place: a missing one would leave a null entry that
// the lookups hand to strcmp.
const char *const action_name[ZARNIK_HA_ACTION_MAX] = {"query", "save", "delete"};
const char *const type_name[ZARNIK_HA_TYPE_MAX] = {"all_info", "vq_info", "emu_mgr_fd", "provider_info"};

namespace {

/* One numeric member of a queue record: its name, field and width. */
struct member {
	// Serves as the JSON key and is spelled exactly like the struct field.
	const char *name;
	// Byte offset of the field from the start of its record.
	size_t off;
	size_t width; /* 2 or 4 */
};

// Takes key, offset and size from the field itself, so they cannot drift apart. Renaming a struct
// field therefore also renames its key in the messages, which breaks a peer that still uses the
// old name.
#define M(type, f) {#f, offsetof(struct type, f), sizeof(((struct type *)nullptr)->f)}

/* Members in the order they are written. */
const member kSqMembers[] = {
	M(zarnik_ha_sq_info, sq_db_obj_id),        M(zarnik_ha_sq_info, sq_db_handle),
	M(zarnik_ha_sq_info, sq_db_cq_obj_id),     M(zarnik_ha_sq_info, sq_db_cq_handle),
	M(zarnik_ha_sq_info, sq_db_cq_map_obj_id), M(zarnik_ha_sq_info, sq_db_cq_map_handle),
	M(zarnik_ha_sq_info, eu_pos),
};
// Keys are looked up by name when reading, so this order shapes the written text only. The fields
// must be 2 or 4 bytes wide, since any other width would be copied as 4.
const member kRqMembers[] = {
	M(zarnik_ha_rq_info, rq_db_obj_id),         M(zarnik_ha_rq_info, rq_db_handle),
	M(zarnik_ha_rq_info, rq_db_cq_obj_id),      M(zarnik_ha_rq_info, rq_db_cq_handle),
	M(zarnik_ha_rq_info, rq_db_cq_map_obj_id),  M(zarnik_ha_rq_info, rq_db_cq_map_handle),
	M(zarnik_ha_rq_info, nw_rq_handler_obj_id), M(zarnik_ha_rq_info, nw_rq_handler_handle),
	M(zarnik_ha_rq_info, nw_rq_obj_id),         M(zarnik_ha_rq_info, nw_rq_handle),
	M(zarnik_ha_rq_info, rq_db_eu_pos),         M(zarnik_ha_rq_info, nw_rq_eu_pos),
};
/* The first six always; the last four only with "ctrl_nw_handler_obj_id". */
const member kCtrlMembers[] = {
	M(zarnik_ha_ctrl_vq_info, ctrl_handler_obj_id),    M(zarnik_ha_ctrl_vq_info, ctrl_handler_handle),
	M(zarnik_ha_ctrl_vq_info, ctrl_db_cq_obj_id),      M(zarnik_ha_ctrl_vq_info, ctrl_db_cq_handle),
	M(zarnik_ha_ctrl_vq_info, ctrl_db_cq_map_obj_id),  M(zarnik_ha_ctrl_vq_info, ctrl_db_cq_map_handle),
	M(zarnik_ha_ctrl_vq_info, ctrl_nw_handler_obj_id), M(zarnik_ha_ctrl_vq_info, ctrl_nw_handler_handle),
	M(zarnik_ha_ctrl_vq_info, ctrl_db_eu_pos),         M(zarnik_ha_ctrl_vq_info, ctrl_nw_eu_pos),
};
// Length of the leading part of kCtrlMembers that must be present. A new required member has to go
// in before this point and raise the number with it.
constexpr size_t kCtrlAlways = 6;

#undef M

// Taking the array by reference keeps its length in the type. A table that has decayed to a
// pointer fails to compile instead of giving a wrong count.
template <size_t N> constexpr size_t count_of(const member (&)[N])
{
	return N;
}

// Reads a field through its offset and widens it to 32 bits. The 2-byte case goes through a
// uint16_t so that the value comes out right on either byte order, and memcpy avoids aliasing
// trouble.
uint32_t field_get(const void *rec, const member &m)
{
	const char *p = static_cast<const char *>(rec) + m.off;
	if (m.width == 2) {
		uint16_t v;
		memcpy(&v, p, 2);
		return v;
	}
	uint32_t v;
	memcpy(&v, p, 4);
	return v;
}

// The counterpart of field_get. A 2-byte field keeps just the low 16 bits, so 70000 would be
// stored as 4464; members_unpack checks the range before it calls this.
void field_put(void *rec, const member &m, uint32_t v)
{
	char *p = static_cast<char *>(rec) + m.off;
	if (m.width == 2) {
		uint16_t x = static_cast<uint16_t>(v);
		memcpy(p, &x, 2);
	} else {
		memcpy(p, &v, 4);
	}
}

/* A whole number in [0, max], read from the double: ids and handles use the
 * full 32 bits, which a conversion through int would saturate. */
int uint_get(const cJSON *obj, const char *name, double max, uint32_t *out)
{
	// A missing member and one of the wrong kind get different codes, because some callers treat
	// absence as acceptable.
	const cJSON *item = cJSON_GetObjectItemCaseSensitive(obj, name);
	if (!item)
		return -ENOENT;
	if (!cJSON_IsNumber(item))
		return -EINVAL;
	double v = item->valuedouble;
	// Written as a negated range test so that NaN is refused too. It must come before the cast,
	// which is undefined for a double outside the uint32_t range. 4294967296 fails the range and
	// 1.5 fails the floor comparison, while 4294967295 passes.
	if (!(v >= 0 && v <= max) || std::floor(v) != v)
		return -EINVAL;
	*out = static_cast<uint32_t>(v);
	return 0;
}

int members_pack(cJSON *obj, const void *rec, const member *ms, size_t n)
{
	// Stops at the first failure and leaves the members added so far in obj, so the callers
	// discard the enclosing object.
	for (size_t i = 0; i < n; i++)
		if (!cJSON_AddNumberToObject(obj, ms[i].name, field_get(rec, ms[i])))
			return -ENOMEM;
	return 0;
}

/* Every listed member must be present and in range. */
int members_unpack(const cJSON *obj, void *rec, const member *ms, size_t n)
{
	for (size_t i = 0; i < n; i++) {
		uint32_t v = 0;
		// The limit follows the field width, which keeps field_put from truncating.
		double max = ms[i].width == 2 ? 65535.0 : 4294967295.0;
		// A missing member is turned into -EINVAL here. That keeps -ENOENT free to mean that a
		// whole array or queue object is absent, which zarnik_ha_json_device_unpack relies on.
		if (uint_get(obj, ms[i].name, max, &v))
			return -EINVAL;
		field_put(rec, ms[i], v);
	}
	return 0;
}

/* Fills `count` records of `size` bytes from the array `name`. */
int queues_unpack(const cJSON *device, bool sqs, void *recs, size_t size, uint32_t count, const member *ms,
		  size_t n)
{
	// The flag selects both the key and the wording of the log lines; the record layout comes in
	// through size and ms.
	const cJSON *arr = cJSON_GetObjectItemCaseSensitive(device, sqs ? "sqs" : "rqs");
	if (!arr) {
		if (sqs)
			ZARNIK_LOG_ERR("SQ info not found in ipc message");
		else
			ZARNIK_LOG_ERR("RQ info not found in ipc message");
		return -ENOENT;
	}
	if (!cJSON_IsArray(arr))
		return -EINVAL;
	int len = cJSON_GetArraySize(arr);
	// recs has room for count records, so the array length must equal count exactly. Neither a
	// shorter nor a longer array is accepted.
	if (len < 0 || static_cast<uint32_t>(len) != count) {
		if (sqs)
			ZARNIK_LOG_ERR("Incorrect sq_num (%d) and array size (%d)", static_cast<int>(count), len);
		else
			ZARNIK_LOG_ERR("Incorrect rq_num (%d) and array size (%d)", static_cast<int>(count), len);
		return -EINVAL;
	}
	uint32_t i = 0;
	// Follows the sibling links instead of fetching by index, which would walk the list from its
	// start for each element. Element i lands at recs + i * size, so size must be the full record
	// size.
	for (const cJSON *e = arr->child; e && i < count; e = e->next, i++) {
		if (!cJSON_IsObject(e))
			return -EINVAL;
		if (members_unpack(e, static_cast<char *>(recs) + i * size, ms, n))
			return -EINVAL;
	}
	return 0;
}

/* Copies a string member of at most len - 1 characters; -22 when it is
 * missing, not a string or too long (when `cut` is false). */
int str_get(const cJSON *obj, const char *name, char *out, size_t len, bool cut)
{
	const cJSON *item = cJSON_GetObjectItemCaseSensitive(obj, name);
	if (!cJSON_IsString(item) || !item->valuestring)
		return -EINVAL;
	// The scan stops at len, so n equal to len means there is no room for the terminator. With a
	// 16-byte buffer, 15 characters fit as they are, and a longer string is refused or cut to 15.
	size_t n = strnlen(item->valuestring, len);
	if (n >= len) {
		if (!cut)
			return -EINVAL;
		n = len - 1;
	}
	memcpy(out, item->valuestring, n);
	out[n] = '\0';
	return 0;
}

} // namespace

extern "C" {

// Returns the enum value for an exact, case-sensitive match and -1 otherwise. A null name fails
// the loop condition at once and also gives -1.
int zarnik_ha_action_get(const char *name)
{
	for (int i = 0; name && i < ZARNIK_HA_ACTION_MAX; i++)
		if (strcmp(name, action_name[i]) == 0)
			return i;
	return -1;
}

int zarnik_ha_type_get(const char *name)
{
	for (int i = 0; name && i < ZARNIK_HA_TYPE_MAX; i++)
		if (strcmp(name, type_name[i]) == 0)
			return i;
	return -1;
}

// Writes a new UUID as 36 characters and a NUL, so the buffer must hold at least 37 bytes.
void generate_unique_request_id(char request_id[ZARNIK_HA_REQUEST_ID_LEN])
{
	uuid_t id;
	uuid_generate(id);
	uuid_unparse(id, request_id);
}

int zarnik_ha_json_header_pack(struct cJSON *obj, enum zarnik_ha_action action, const char *request_id,
			       enum zarnik_ha_type type)
{
	// Both enums index the name tables below, so values outside them are refused before obj is
	// touched.
	if (!obj || !request_id || action < 0 || action >= ZARNIK_HA_ACTION_MAX || type < 0 ||
	    type >= ZARNIK_HA_TYPE_MAX)
		return -EINVAL;
	// The calls run left to right, which fixes the member order. If one fails, the members added
	// before it stay in obj.
	if (!cJSON_AddStringToObject(obj, "action", action_name[action]) ||
	    !cJSON_AddStringToObject(obj, "request_id", request_id) ||
	    !cJSON_AddStringToObject(obj, "type", type_name[type]))
		return -ENOMEM;
	return 0;
}

// Builds the whole array detached and attaches it to the device as the last step, so a failure on
// the way leaves the device without an "sqs" member. With count 0 an empty array is written and sq
// is not read.
int zarnik_ha_json_sqs_pack(struct cJSON *device, const struct zarnik_ha_sq_info *sq, uint32_t count)
{
	cJSON *arr = cJSON_CreateArray();
	if (!arr) {
		ZARNIK_LOG_ERR("Failed to create sq array");
		return -ENOMEM;
	}
	for (uint32_t i = 0; i < count; i++) {
		cJSON *o = cJSON_CreateObject();
		if (!o || !cJSON_AddItemToArray(arr, o)) {
			// Here o is either null or not yet owned by the array, so it needs its own delete.
			// Once it has been added, deleting arr releases it as well.
			cJSON_Delete(o);
			ZARNIK_LOG_ERR("Failed to create sq");
			cJSON_Delete(arr);
			return -ENOMEM;
		}
		if (members_pack(o, &sq[i], kSqMembers, count_of(kSqMembers))) {
			ZARNIK_LOG_ERR("Failed to create sq");
			cJSON_Delete(arr);
			return -ENOMEM;
		}
	}
	// The device takes ownership only if this succeeds; otherwise the array is still ours to
	// delete.
	if (!cJSON_AddItemToObject(device, "sqs", arr)) {
		cJSON_Delete(arr);
		return -ENOMEM;
	}
	return 0;
}

int zarnik_ha_json_rqs_pack(struct cJSON *device, const struct zarnik_ha_rq_info *rq, uint32_t count)
{
	cJSON *arr = cJSON_CreateArray();
	if (!arr) {
		ZARNIK_LOG_ERR("Failed to create rq array");
		return -ENOMEM;
	}
	for (uint32_t i = 0; i < count; i++) {
		cJSON *o = cJSON_CreateObject();
		if (!o || !cJSON_AddItemToArray(arr, o)) {
			cJSON_Delete(o);
			ZARNIK_LOG_ERR("Failed to create rq");
			cJSON_Delete(arr);
			return -ENOMEM;
		}
		if (members_pack(o, &rq[i], kRqMembers, count_of(kRqMembers))) {
			ZARNIK_LOG_ERR("Failed to create rq");
			cJSON_Delete(arr);
			return -ENOMEM;
		}
	}
	// As with the sq array, ownership moves to the device only on success.
	if (!cJSON_AddItemToObject(device, "rqs", arr)) {
		cJSON_Delete(arr);
		return -ENOMEM;
	}
	return 0;
}

// Serves both the control and the admin queue; only the key of the object differs, the member
// names inside are the same. All ten members are written, zero values included. The object is
// attached before it is filled, so after a failure the caller has to drop the device.
int zarnik_ha_json_ctrl_q_pack(struct cJSON *device, const char *name, const struct zarnik_ha_ctrl_vq_info *info)
{
	cJSON *o = cJSON_AddObjectToObject(device, name);
	if (!o) {
		ZARNIK_LOG_ERR("Failed to create ctrl_q");
		return -ENOMEM;
	}
	return members_pack(o, info, kCtrlMembers, count_of(kCtrlMembers));
}

int zarnik_ha_json_device_pack(struct cJSON *devices, const struct zarnik_ha_dev_info *dev_info)
{
	cJSON *dev = cJSON_CreateObject();
	if (!dev || !cJSON_AddItemToArray(devices, dev)) {
		cJSON_Delete(dev);
		ZARNIK_LOG_ERR("Failed to create device object");
		return -ENOMEM;
	}
	// The precision limits how many bytes snprintf reads, so a field that fills its array without
	// a NUL is still copied within bounds.
	char vuid[ZARNIK_HA_VUID_LEN];
	char dev_type[ZARNIK_HA_DEV_TYPE_LEN];
	snprintf(vuid, sizeof(vuid), "%.*s", ZARNIK_HA_VUID_LEN - 1, dev_info->vuid);
	snprintf(dev_type, sizeof(dev_type), "%.*s", ZARNIK_HA_DEV_TYPE_LEN - 1, dev_info->dev_type);
	int ret = 0;
	if (!cJSON_AddStringToObject(dev, "vuid", vuid) || !cJSON_AddStringToObject(dev, "dev_type", dev_type) ||
	    !cJSON_AddNumberToObject(dev, "pf_id", dev_info->pf_id) ||
	    !cJSON_AddNumberToObject(dev, "vf_id", dev_info->vf_id) ||
	    !cJSON_AddNumberToObject(dev, "sq_count", dev_info->sq_count)) {
		ret = -ENOMEM;
		goto fail;
	}
	ret = zarnik_ha_json_sqs_pack(dev, dev_info->sq, dev_info->sq_count);
	if (ret) {
		ZARNIK_LOG_ERR("Failed to pack sq, ret(%d)", ret);
		goto fail;
	}
	if (!cJSON_AddNumberToObject(dev, "rq_count", dev_info->rq_count)) {
		ret = -ENOMEM;
		goto fail;
	}
	ret = zarnik_ha_json_rqs_pack(dev, dev_info->rq, dev_info->rq_count);
	if (ret) {
		ZARNIK_LOG_ERR("Failed to pack rq, ret(%d)", ret);
		goto fail;
	}
	// The valid flag is not written as a member of its own. Leaving the object out is what tells
	// the reader that the queue is not valid.
	if (dev_info->ctrl_vq_valid) {
		ret = zarnik_ha_json_ctrl_q_pack(dev, "control_vq", &dev_info->control_vq);
		if (ret) {
			ZARNIK_LOG_ERR("Failed to pack ctrl vq, ret(%d)", ret);
			goto fail;
		}
	}
	if (dev_info->admin_vq_valid) {
		ret = zarnik_ha_json_ctrl_q_pack(dev, "admin_vq", &dev_info->admin_vq);
		if (ret) {
			ZARNIK_LOG_ERR("Failed to pack admin vq, ret(%d)", ret);
			goto fail;
		}
	}
	return 0;
fail:
	// The device was appended last and nothing has been added to devices since, so the last index
	// is the partial device. Removing it also frees its nested arrays and leaves the earlier
	// devices as they were.
	cJSON_DeleteItemFromArray(devices, cJSON_GetArraySize(devices) - 1);
	return ret;
}

// The caller provides room for count records. On -EINVAL some of them may already be filled.
int zarnik_ha_json_sqs_unpack(const struct cJSON *device, struct zarnik_ha_sq_info *sq, uint32_t count)
{
	return queues_unpack(device, true, sq, sizeof(*sq), count, kSqMembers, count_of(kSqMembers));
}

int zarnik_ha_json_rqs_unpack(const struct cJSON *device, struct zarnik_ha_rq_info *rq, uint32_t count)
{
	return queues_unpack(device, false, rq, sizeof(*rq), count, kRqMembers, count_of(kRqMembers));
}

int zarnik_ha_json_ctrl_q_unpack(const struct cJSON *device, const char *name, struct zarnik_ha_ctrl_vq_info *info)
{
	const cJSON *o = cJSON_GetObjectItemCaseSensitive(device, name);
	if (!o)
		return -ENOENT;
	if (!cJSON_IsObject(o))
		return -EINVAL;
	// Unpacking goes into a copy, so *info changes only when every required member was read.
	// Members that are not read keep the caller's values.
	struct zarnik_ha_ctrl_vq_info tmp = *info;
	// The presence of the network handler id decides between ten required members and six. Once it
	// is present, the three after it become required too.
	size_t n = cJSON_HasObjectItem(o, "ctrl_nw_handler_obj_id") ? count_of(kCtrlMembers) : kCtrlAlways;
	if (members_unpack(o, &tmp, kCtrlMembers, n))
		return -EINVAL;
	*info = tmp;
	return 0;
}

int zarnik_ha_json_u32_get(const struct cJSON *obj, const char *name, uint32_t *out)
{
	return uint_get(obj, name, 4294967295.0, out);
}

int zarnik_ha_json_u16_get(const struct cJSON *obj, const char *name, uint16_t *out)
{
	// Reads into a 32-bit value first, so *out is left alone on failure. 65535 passes, 65536 gives
	// -EINVAL.
	uint32_t v = 0;
	int ret = uint_get(obj, name, 65535.0, &v);
	if (!ret)
		*out = static_cast<uint16_t>(v);
	return ret;
}

// Clearing the pointers makes a second call harmless. The counts are left as they are, so they
// must not be used to index the arrays afterwards.
void zarnik_ha_dev_info_queues_free(struct zarnik_ha_dev_info *info)
{
	if (!info)
		return;
	free(info->sq);
	free(info->rq);
	info->sq = nullptr;
	info->rq = nullptr;
}

// Expects a zeroed info, or one whose queues were already freed: early returns leave sq and rq as
// the caller had them, and the allocation overwrites them without freeing. On success the caller
// owns both arrays and releases them with zarnik_ha_dev_info_queues_free.
int zarnik_ha_json_device_unpack(const struct cJSON *device, struct zarnik_ha_dev_info *info)
{
	if (!cJSON_IsObject(device))
		return -EINVAL;
	// Any failure in this chain, a missing member included, is reported as -EINVAL. A vuid that is
	// too long is refused, while a long dev_type is shortened.
	if (str_get(device, "vuid", info->vuid, sizeof(info->vuid), false) ||
	    str_get(device, "dev_type", info->dev_type, sizeof(info->dev_type), true) ||
	    zarnik_ha_json_u16_get(device, "pf_id", &info->pf_id) ||
	    zarnik_ha_json_u16_get(device, "vf_id", &info->vf_id) ||
	    zarnik_ha_json_u32_get(device, "sq_count", &info->sq_count) ||
	    zarnik_ha_json_u32_get(device, "rq_count", &info->rq_count))
		return -EINVAL;
	// The counts come from the message, so they are bounded before they size an allocation.
	if (info->sq_count > ZARNIK_HA_MAX_QUEUES || info->rq_count > ZARNIK_HA_MAX_QUEUES)
		return -EINVAL;
	// At least one record is requested because calloc may return null for a size of zero, which
	// would look like running out of memory for a device without queues.
	info->sq = static_cast<struct zarnik_ha_sq_info *>(calloc(info->sq_count ? info->sq_count : 1, sizeof(*info->sq)));
	info->rq = static_cast<struct zarnik_ha_rq_info *>(calloc(info->rq_count ? info->rq_count : 1, sizeof(*info->rq)));
	int ret = -ENOMEM;
	if (!info->sq || !info->rq)
		goto fail;
	ret = zarnik_ha_json_sqs_unpack(device, info->sq, info->sq_count);
	if (ret)
		goto fail;
	ret = zarnik_ha_json_rqs_unpack(device, info->rq, info->rq_count);
	if (ret)
		goto fail;
	// Both queue objects are optional: -ENOENT just leaves the valid flag false, while an object
	// that is present but malformed fails the whole device.
	ret = zarnik_ha_json_ctrl_q_unpack(device, "control_vq", &info->control_vq);
	if (ret && ret != -ENOENT)
		goto fail;
	info->ctrl_vq_valid = ret == 0;
	ret = zarnik_ha_json_ctrl_q_unpack(device, "admin_vq", &info->admin_vq);
	if (ret && ret != -ENOENT)
		goto fail;
	info->admin_vq_valid = ret == 0;
	// ret may still hold -ENOENT from an absent admin queue, so success is returned explicitly.
	return 0;
fail:
	zarnik_ha_dev_info_queues_free(info);
	return ret;
}

// On success the message points to a new malloc buffer, which its user releases with free. On
// failure msg is unchanged, and obj stays with the caller in both cases.
int zarnik_ha_msg_payload_set(struct ipc_msg *msg, const struct cJSON *obj)
{
	char *text = cJSON_PrintUnformatted(obj);
	if (!text)
		return -ENOMEM;
	size_t len = strlen(text) + 1; /* the NUL is part of the payload */
	char *buf = static_cast<char *>(malloc(len));
	// The limit applies to the length with the NUL, so the longest text that fits is one character
	// shorter than IPC_MSG_MAX_PAYLOAD. A text that is too long gives the same -ENOMEM as a failed
	// allocation.
	if (!buf || len > IPC_MSG_MAX_PAYLOAD) {
		free(buf);
		cJSON_free(text);
		return -ENOMEM;
	}
	memcpy(buf, text, len);
	cJSON_free(text);
	msg->iov.iov_base = buf;
	msg->iov.iov_len = len;
	msg->hdr.size = static_cast<uint32_t>(len);
	return 0;
}

// Returns a tree that the caller deletes, or null for an empty payload, bad JSON or a top level
// that is not an object.
struct cJSON *zarnik_ha_msg_parse(const struct ipc_msg *msg)
{
	if (!msg || !msg->iov.iov_base || msg->iov.iov_len == 0)
		return nullptr;
	const char *text = static_cast<const char *>(msg->iov.iov_base);
	size_t len = msg->iov.iov_len;
	const char *end = nullptr;
	// Parsing is bounded by iov_len and does not ask for a terminator, so payloads with and
	// without the trailing NUL both work.
	cJSON *json = cJSON_ParseWithLengthOpts(text, len, &end, false);
	if (!cJSON_IsObject(json)) {
		// Reached with null after a parse error as well, which cJSON_Delete accepts.
		cJSON_Delete(json);
		return nullptr;
	}
	return json;
}

} // extern "C"
