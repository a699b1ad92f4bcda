/*
 * Recovery record keys: member names, encodings, the locked rewrite and the
 * loads. Every count and index taken from a record file is bounded by the
 * caller's table and by the text it came from.
 */
#include "kvstore/zarnik_rec.h"

#include <cerrno>
#include <cinttypes>
#include <cstddef>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include <cjson/cJSON.h>

#include <zarnik/zarnik_errno.h>
#include <zarnik/zarnik_log.h>

// The 53 bytes are 13 ahead of the key plus 40 for the key, with no padding at the end.
static_assert(sizeof(struct zarnik_hash_config) == 53, "hash configuration layout");
static_assert(offsetof(struct zarnik_hash_config, hash_key_length) == 12);
static_assert(offsetof(struct zarnik_hash_config, hash_key_data) == 13);
static_assert(sizeof(struct dirty_bmap_sge) == 16, "dirty map piece layout");
static_assert(offsetof(struct zarnik_migration_log, start_range_addr) == 16);
static_assert(offsetof(struct zarnik_migration_log, num_sge) == 24);
static_assert(offsetof(struct zarnik_migration_log, sge) == 32, "dirty log header is 32 bytes");

namespace {

// Returned by the loads when the record's content is malformed, which keeps it apart from -EINVAL
// for a wrong call, -ENOENT for an absent member and -ENOMEM.
constexpr int kLoadErr = -ZARNIK_ERR_REC_CONFIG_LOAD;

// How a member is written in the file. Each kind needs a case in both zarnik_rec_json_config_fill
// and rec_member_load, which have no default case; one that fits in a single integer also needs
// listing in is_numeric.
enum class kind {
	str,       /* a text of at most 63 characters */
	num,       /* an integer narrowed to the carrier's width */
	boolean,   /* an integer read as "non-zero" */
	func_type, /* "pf" / "vf" */
	mac,       /* "%02x:..:%02x" */
	mac_table,
	vid,
	dirty_log,
	hash_cfg,
	res_obj, /* "%016llx" */
};

struct key_desc {
	const char *name;
	kind k;
	size_t off;   /* the carrier field */
	size_t width; /* its width in bytes (numeric kinds) */
};

#define FIELD(f) offsetof(struct zarnik_rec, f), sizeof(((struct zarnik_rec *)nullptr)->f)

// Indexed by enum rec_key, so the rows must stand in the order of that enum; a swapped pair would
// store one field under the other's name. For "vlan_tags" the field is the single id to add or
// remove, while a load fills the separate vlan_tags array of the carrier.
const key_desc kKeys[REC_KEY_MAX] = {
	{"port_ib_dev", kind::str, FIELD(port_ib_dev)},
	{"pf_id", kind::num, FIELD(pf_id)},
	{"vf_id", kind::num, FIELD(vf_id)},
	{"function_type", kind::func_type, FIELD(function_type)},
	{"device_type", kind::str, FIELD(device_type)},
	{"bdf_raw", kind::num, FIELD(bdf_raw)},
	{"sf_parent_device", kind::str, FIELD(sf_parent_device)},
	{"pf_num", kind::num, FIELD(pf_num)},
	{"sf_num", kind::num, FIELD(sf_num)},
	{"rx_mode_cmd", kind::num, FIELD(rx_mode_cmd)},
	{"rx_mode", kind::num, FIELD(rx_mode)},
	{"mac_cmd", kind::num, FIELD(mac_cmd)},
	{"mac", kind::mac, FIELD(mac)},
	{"mac_table", kind::mac_table, FIELD(mac_table)},
	{"vlan_table_cmd", kind::num, FIELD(vlan_table_cmd)},
	{"vlan_tags", kind::vid, FIELD(vid)},
	{"announce_cmd", kind::num, FIELD(announce_cmd)},
	{"announce", kind::num, FIELD(announce)},
	{"mq", kind::num, FIELD(mq)},
	{"offloads", kind::num, FIELD(offloads)},
	{"lm_status", kind::num, FIELD(lm_status)},
	{"dev_mode", kind::num, FIELD(dev_mode)},
	{"dirty_log", kind::dirty_log, FIELD(lm_dirty_log)},
	{"transitional", kind::boolean, FIELD(transitional)},
	{"pkt_cnt", kind::num, FIELD(pkt_cnt)},
	{"net_dim", kind::num, FIELD(net_dim)},
	{"aarfs", kind::num, FIELD(aarfs)},
	{"drop_cnt", kind::num, FIELD(drop_cnt)},
	{"hash_cfg", kind::hash_cfg, FIELD(hash_cfg)},
	{"hp_host_awareness_mode", kind::num, FIELD(hp_host_awareness_mode)},
	{"dc_mode", kind::boolean, FIELD(dc_mode)},
	{"dc_poll_freq", kind::num, FIELD(dc_poll_freq)},
	{"res_obj", kind::res_obj, FIELD(res_obj)},
};

#undef FIELD

// Takes an int so that negative and too large values can be tested before they index the table.
// Callers treat null as an invalid key.
const key_desc *desc_of(int key)
{
	if (key < 0 || key >= REC_KEY_MAX)
		return nullptr;
	return &kKeys[key];
}

/* Keys whose value a single u64 carries. */
bool is_numeric(int key)
{
	const key_desc *d = desc_of(key);
	if (!d)
		return false;
	switch (d->k) {
	case kind::num:
	case kind::boolean:
	case kind::func_type:
	case kind::vid:
	case kind::res_obj:
		return true;
	default:
		return false;
	}
}

// Keeps the low bytes that fit: 0x12345 put into 2 bytes becomes 0x2345. Any width other than 1, 2
// or 4 copies 8 bytes, so the field must then be 8 bytes wide.
void put_uint(void *field, size_t width, uint64_t v)
{
	switch (width) {
	case 1: {
		uint8_t x = static_cast<uint8_t>(v);
		memcpy(field, &x, 1);
		break;
	}
	case 2: {
		uint16_t x = static_cast<uint16_t>(v);
		memcpy(field, &x, 2);
		break;
	}
	case 4: {
		uint32_t x = static_cast<uint32_t>(v);
		memcpy(field, &x, 4);
		break;
	}
	default:
		memcpy(field, &v, 8);
		break;
	}
}

uint64_t get_uint(const void *field, size_t width)
{
	switch (width) {
	case 1: {
		uint8_t x;
		memcpy(&x, field, 1);
		return x;
	}
	case 2: {
		uint16_t x;
		memcpy(&x, field, 2);
		return x;
	}
	case 4: {
		uint32_t x;
		memcpy(&x, field, 4);
		return x;
	}
	default: {
		uint64_t x;
		memcpy(&x, field, 8);
		return x;
	}
	}
}

char *field_ptr(struct zarnik_rec *rec, const key_desc *d)
{
	return reinterpret_cast<char *>(rec) + d->off;
}

/* The whole record text, NUL-terminated (size + 1 bytes); the caller frees it. */
int read_whole(struct zarnik_sysfs *sysfs, char **out, int64_t *len)
{
	int64_t size = zarnik_sysfs_file_size_get(sysfs);
	if (size < 0) {
		ZARNIK_LOG_ERR("Failed to read file: errno(%s)", strerror(static_cast<int>(-size)));
		return static_cast<int>(size);
	}
	char *buf = static_cast<char *>(malloc(static_cast<size_t>(size) + 1));
	if (!buf) {
		ZARNIK_LOG_ERR("Failed to allocate memory");
		return -ENOMEM;
	}
	int ret = zarnik_sysfs_file_read(sysfs, buf, static_cast<size_t>(size));
	if (ret) {
		ZARNIK_LOG_ERR("Failed to read file: err(%d)", ret);
		free(buf);
		return ret;
	}
	// cJSON_Parse needs the terminator, and the extra byte was allocated for it. The outputs are
	// set just on success, so the callers can free a null buffer after a failure.
	buf[size] = '\0';
	*out = buf;
	*len = size;
	return 0;
}

void mac_format(const uint8_t mac[6], char (&buf)[64])
{
	snprintf(buf, sizeof(buf), "%02x:%02x:%02x:%02x:%02x:%02x", mac[0], mac[1], mac[2], mac[3],
		 mac[4], mac[5]);
}

/* Six octets from a MAC text; the number of octets read. */
int mac_scan(const char *text, uint8_t out[6])
{
	// Gives less than 6, or -1 for an empty text, after having written the octets read so far; the
	// callers therefore scan into a scratch array and copy it over when the result is 6.
	return sscanf(text, "%hhx:%hhx:%hhx:%hhx:%hhx:%hhx", &out[0], &out[1], &out[2], &out[3],
		      &out[4], &out[5]);
}

} // namespace

extern "C" {

/* --- Writing members ------------------------------------------------------ */

static void zarnik_rec_json_mactable_fill(cJSON *json, const struct vnet_mac_table *table, bool save)
{
	// The old list goes first, so an empty table or save false amounts to removal, and a new list
	// is written in full, not merged.
	cJSON_DeleteItemFromObject(json, "mac_table");
	if (!save || !table || !table->entries || table->in_use == 0)
		return;
	uint32_t n = table->in_use < table->table_size ? table->in_use : table->table_size;
	cJSON *arr = cJSON_CreateArray();
	if (!arr) {
		ZARNIK_LOG_ERR("Failed to create mac_table array");
		return;
	}
	for (uint32_t i = 0; i < n; i++) {
		char buf[64];
		mac_format(table->entries[i].addr, buf);
		cJSON *obj = cJSON_CreateObject();
		if (!obj || !cJSON_AddStringToObject(obj, "mac", buf) || !cJSON_AddItemToArray(arr, obj)) {
			cJSON_Delete(obj);
			cJSON_Delete(arr);
			ZARNIK_LOG_ERR("Failed to create mac_table entry %u", i);
			return;
		}
	}
	if (!cJSON_AddItemToObject(json, "mac_table", arr))
		cJSON_Delete(arr);
}

// Changes one id in the list and leaves the others. With [5, 7] in the record, saving 7 changes
// nothing, removing 5 gives [7], and removing 7 after that drops the whole member.
static void zarnik_rec_json_vlan_id_fill(cJSON *json, uint16_t vid, bool save)
{
	cJSON *arr = cJSON_GetObjectItem(json, "vlan_tags");
	if (!arr) {
		if (!save)
			return;
		arr = cJSON_CreateArray();
		cJSON *id = cJSON_CreateNumber(vid);
		if (!arr || !id || !cJSON_AddItemToArray(arr, id)) {
			cJSON_Delete(id);
			cJSON_Delete(arr);
			return;
		}
		if (!cJSON_AddItemToObject(json, "vlan_tags", arr))
			cJSON_Delete(arr);
		return;
	}
	if (!cJSON_IsArray(arr)) {
		/* Not a list this code wrote: start it again. */
		cJSON_DeleteItemFromObject(json, "vlan_tags");
		// The member is gone now, so the new call normally goes to the branch that creates the
		// list. With duplicate names it may come back here, but each call deletes one, so it ends.
		if (save)
			zarnik_rec_json_vlan_id_fill(json, vid, save);
		return;
	}
	int n = cJSON_GetArraySize(arr);
	int found = -1;
	for (int i = n - 1; i >= 0; i--) {
		const cJSON *e = cJSON_GetArrayItem(arr, i);
		if (cJSON_IsNumber(e) && e->valueint == vid) {
			found = i;
			break;
		}
	}
	if (save) {
		if (found >= 0)
			return;
		cJSON *id = cJSON_CreateNumber(vid);
		if (!id || !cJSON_AddItemToArray(arr, id))
			cJSON_Delete(id);
		return;
	}
	if (found < 0)
		return;
	cJSON_DeleteItemFromArray(arr, found);
	// An empty list is not kept, so a later load finds no member and gives -ENOENT.
	if (cJSON_GetArraySize(arr) == 0)
		cJSON_DeleteItemFromObject(json, "vlan_tags");
}

static void zarnik_rec_json_hash_cfg_fill(cJSON *json, const struct zarnik_hash_config *cfg, bool save)
{
	cJSON_DeleteItemFromObject(json, "hash_cfg");
	if (!save || !cfg || cfg->hash_types == 0)
		return;
	cJSON *obj = cJSON_CreateObject();
	if (!obj) {
		ZARNIK_LOG_ERR("Failed to create object");
		return;
	}
	char *data = static_cast<char *>(malloc(2 * ZARNIK_HASH_KEY_MAX_LEN + 1));
	if (!data) {
		ZARNIK_LOG_ERR("Failed to alloc str, errno(%s)", strerror(errno));
		cJSON_Delete(obj);
		return;
	}
	// The size of 3 covers two digits and a NUL, which the next round overwrites; the last one
	// ends the text. All 40 bytes are written whatever hash_key_length says, because the loader
	// asks for all of them.
	for (int i = 0; i < ZARNIK_HASH_KEY_MAX_LEN; i++)
		snprintf(data + 2 * i, 3, "%02x", cfg->hash_key_data[i]);
	// Stored as a signed 32-bit number because cJSON clamps valueint at INT_MAX: 0x80000000 goes
	// out as -2147483648 and the loader's cast restores it, where 2147483648 would come back as
	// 0x7fffffff.
	bool ok = cJSON_AddNumberToObject(obj, "hash_types", static_cast<int32_t>(cfg->hash_types)) &&
		  cJSON_AddNumberToObject(obj, "hash_key_length", cfg->hash_key_length) &&
		  cJSON_AddStringToObject(obj, "hash_key_data", data);
	free(data);
	if (!ok || !cJSON_AddItemToObject(json, "hash_cfg", obj)) {
		ZARNIK_LOG_ERR("Failed to create object");
		cJSON_Delete(obj);
	}
}

static int zarnik_rec_dirty_log_str_fill(cJSON *json, const struct zarnik_lm_dirty_log_rec *rec, bool save)
{
	if (!save) {
		cJSON_DeleteItemFromObject(json, "dirty_log");
		return 0;
	}
	const struct zarnik_migration_log *log = rec->dirty_log;
	if (!log) {
		ZARNIK_LOG_ERR("No dirty log to save");
		return -EINVAL;
	}
	/* The reader finds entry i at a fixed offset: one-digit flag and mode,
	 * and no more entries than a log may have. */
	if (log->flag > 0xf || log->mode > 0xf || log->num_sge > ZARNIK_DIRTY_LOG_MAX_SGE) {
		ZARNIK_LOG_ERR("Dirty log flag 0x%x, mode 0x%x, num_sge %u cannot be saved", log->flag,
			       log->mode, log->num_sge);
		return -EINVAL;
	}
	// The formats below give 38 characters for the header and 35 for an entry, and the two length
	// constants have to agree with them. Two entries take 38 + 70 + 1 = 109 bytes with the NUL.
	size_t size = ZARNIK_REC_DIRTY_LOG_HDR_LEN + ZARNIK_REC_DIRTY_LOG_SGE_LEN * log->num_sge + 1;
	char *text = static_cast<char *>(malloc(size));
	if (!text) {
		ZARNIK_LOG_ERR("Failed to alloc str, errno(%s)", strerror(errno));
		return -ENOMEM;
	}
	// The 16-wide addresses are padded with spaces, not zeros: 0x1000 becomes twelve spaces and
	// "1000". That keeps the offsets fixed, and the loader's sscanf skips the spaces.
	int pos = snprintf(text, size, "%x:%x:%08x:%16" PRIx64 ":%08x", log->flag, log->mode,
			   log->guest_page_size, log->start_range_addr, log->num_sge);
	for (uint32_t i = 0; i < log->num_sge && pos > 0 && static_cast<size_t>(pos) < size; i++)
		pos += snprintf(text + pos, size - static_cast<size_t>(pos), ":%16" PRIx64 ":%08x:%08x",
				log->sge[i].dirty_bmap_addr, log->sge[i].dirty_bmap_size,
				log->sge[i].reserved);
	zarnik_json_str_fill(json, "dirty_log", text, true);
	free(text);
	return 0;
}

/* Applies one key to the object. */
static int zarnik_rec_json_config_fill(cJSON *json, enum rec_key key, const struct zarnik_rec *rec, bool save)
{
	const key_desc *d = desc_of(key);
	if (!d) {
		ZARNIK_LOG_ERR("Invalid record key %d", static_cast<int>(key));
		return -EINVAL;
	}
	const char *field = reinterpret_cast<const char *>(rec) + d->off;
	char buf[64];
	switch (d->k) {
	case kind::str:
		snprintf(buf, sizeof(buf), "%.*s", ZARNIK_REC_STR_LEN - 1, field);
		zarnik_json_str_fill(json, d->name, buf, save);
		return 0;
	case kind::num:
		// A 4-byte 0xffffffff is written as -1; the loader casts it back to uint32_t and gets the
		// same bits.
		zarnik_json_num_fill(json, d->name, static_cast<int32_t>(get_uint(field, d->width)), save);
		return 0;
	case kind::boolean:
		zarnik_json_num_fill(json, d->name, get_uint(field, d->width) ? 1 : 0, save);
		return 0;
	case kind::func_type:
		// 1 and 2 both become "pf", and a load turns "pf" into 1, so 2 does not survive a round
		// trip. A save with another value leaves the member as it is.
		if (!save) {
			zarnik_json_str_fill(json, d->name, nullptr, false);
		} else if (rec->function_type == 1 || rec->function_type == 2) {
			zarnik_json_str_fill(json, d->name, "pf", true);
		} else if (rec->function_type == 3) {
			zarnik_json_str_fill(json, d->name, "vf", true);
		}
		return 0;
	case kind::mac:
		mac_format(rec->mac, buf);
		zarnik_json_str_fill(json, d->name, buf, save);
		return 0;
	case kind::res_obj:
		// Kept as text because a JSON number passes through a double here, which is exact for
		// integers just up to 2^53, while this value may use 64 bits.
		snprintf(buf, sizeof(buf), "%016llx", static_cast<unsigned long long>(rec->res_obj));
		zarnik_json_str_fill(json, d->name, buf, save);
		return 0;
	case kind::mac_table:
		zarnik_rec_json_mactable_fill(json, rec->mac_table, save);
		return 0;
	case kind::vid:
		zarnik_rec_json_vlan_id_fill(json, rec->vid, save);
		return 0;
	case kind::hash_cfg:
		zarnik_rec_json_hash_cfg_fill(json, rec->hash_cfg, save);
		return 0;
	case kind::dirty_log:
		return zarnik_rec_dirty_log_str_fill(json, &rec->lm_dirty_log, save);
	}
	return -EINVAL;
}

/* --- Reading members ------------------------------------------------------ */

/* The member's text, or -1012 when it is not a string. */
static int zarnik_rec_get_str(const cJSON *item, const char *name, const char **out)
{
	if (!cJSON_IsString(item) || !item->valuestring) {
		ZARNIK_LOG_ERR("Invalid '%s': expected string", name);
		return kLoadErr;
	}
	*out = item->valuestring;
	return 0;
}

static int zarnik_rec_json_mac_table_load(const cJSON *arr, struct vnet_mac_table *table)
{
	if (!cJSON_IsArray(arr)) {
		ZARNIK_LOG_ERR("Invalid 'mac_table': expected array");
		return kLoadErr;
	}
	int n = cJSON_GetArraySize(arr);
	/* Never more entries than the caller's table has. */
	if (n < 0 || static_cast<uint32_t>(n) > table->table_size || (n > 0 && !table->entries)) {
		ZARNIK_LOG_ERR("mac_table has %d entries, the table holds %u", n, table->table_size);
		return kLoadErr;
	}
	// Set before the entries are decoded, so after an error the table may hold a mix of old and
	// new addresses and must not be relied on.
	table->in_use = static_cast<uint32_t>(n);
	for (int i = n - 1; i >= 0; i--) {
		const cJSON *e = cJSON_GetArrayItem(arr, i);
		// An entry that is not an object, or has no "mac", is passed over: its slot keeps its old
		// address though in_use counts it.
		const cJSON *mac = cJSON_IsObject(e) ? cJSON_GetObjectItem(e, "mac") : nullptr;
		if (!mac)
			continue;
		if (!cJSON_IsString(mac) || !mac->valuestring) {
			ZARNIK_LOG_ERR("mac_table entry %d: \"mac\" is not a string", i);
			return kLoadErr;
		}
		uint8_t addr[6] = {};
		int cnt = mac_scan(mac->valuestring, addr);
		if (cnt != 6) {
			ZARNIK_LOG_ERR("Invalid cnt %u of octets in ethernet addr", cnt < 0 ? 0u : unsigned(cnt));
			return kLoadErr;
		}
		memcpy(table->entries[i].addr, addr, 6);
	}
	return 0;
}

static int zarnik_rec_json_vlan_load(const cJSON *arr, uint16_t *tags, uint16_t *count)
{
	*count = 0;
	if (!cJSON_IsArray(arr)) {
		ZARNIK_LOG_ERR("Invalid 'vlan_tags': expected array");
		return kLoadErr;
	}
	int n = cJSON_GetArraySize(arr);
	// tags needs room for ZARNIK_REC_VLAN_MAX ids, since nothing else limits the number of entries
	// stored. count stays 0 until all of them have passed, so after an error the caller sees an
	// empty list.
	if (n < 0 || n > ZARNIK_REC_VLAN_MAX) {
		ZARNIK_LOG_ERR("vlan_tags has %d entries, at most %d fit", n, ZARNIK_REC_VLAN_MAX);
		return kLoadErr;
	}
	for (int i = n - 1; i >= 0; i--) {
		const cJSON *e = cJSON_GetArrayItem(arr, i);
		/* Ids index the VLAN table: anything else is not one. */
		if (!cJSON_IsNumber(e) || e->valuedouble < 0 || e->valuedouble >= ZARNIK_REC_VLAN_MAX) {
			ZARNIK_LOG_ERR("vlan_tags entry %d is not a VLAN id", i);
			return kLoadErr;
		}
		// The range was tested on the double, since valueint is already clamped and truncated:
		// -0.5 would look like the valid id 0.
		tags[i] = static_cast<uint16_t>(e->valueint);
	}
	*count = static_cast<uint16_t>(n);
	return 0;
}

static int zarnik_rec_dirty_log_str_scan(const char *text, struct zarnik_lm_dirty_log_rec *rec)
{
	size_t len = strlen(text);
	unsigned int flag = 0, mode = 0, page = 0, num_sge = 0;
	unsigned long start = 0;
	int cnt = sscanf(text, "%x:%x:%8x:%16lx:%8x", &flag, &mode, &page, &start, &num_sge);
	if (cnt != 5) {
		ZARNIK_LOG_ERR("Dirty log hdr cnt %d is invalid", cnt);
		return kLoadErr;
	}
	/* The count comes from the file: bound it by what a log may hold, and
	 * read no entry that would start beyond the text. The log is sized from
	 * the bounded count, whatever the length of the entries. */
	size_t room = len > ZARNIK_REC_DIRTY_LOG_HDR_LEN
			      ? (len - ZARNIK_REC_DIRTY_LOG_HDR_LEN - 1) / ZARNIK_REC_DIRTY_LOG_SGE_LEN + 1
			      : 0;
	if (num_sge > ZARNIK_DIRTY_LOG_MAX_SGE) {
		ZARNIK_LOG_ERR("Dirty log sge num %u is invalid", num_sge);
		return kLoadErr;
	}
	struct zarnik_migration_log *log = static_cast<struct zarnik_migration_log *>(
		calloc(1, sizeof(*log) + num_sge * sizeof(struct dirty_bmap_sge)));
	if (!log) {
		ZARNIK_LOG_ERR("Failed to allocate memory");
		return -ENOMEM;
	}
	log->flag = flag;
	log->mode = mode;
	log->guest_page_size = page;
	log->start_range_addr = start;
	log->num_sge = num_sge;
	for (uint32_t i = 0; i < num_sge; i++) {
		unsigned long long addr = 0;
		unsigned int size = 0, reserved = 0;
		// Cleared each round: the 3 from the entry before would otherwise let an entry beyond the
		// text pass as read.
		cnt = 0;
		// With a header of 38 and entries of 35 characters, a text of 108 gives room = (108 - 38 -
		// 1) / 35 + 1 = 2. Entry 2 would start at offset 108, the NUL, and is not scanned.
		if (i < room)
			cnt = sscanf(text + ZARNIK_REC_DIRTY_LOG_HDR_LEN + ZARNIK_REC_DIRTY_LOG_SGE_LEN * i,
				     ":%16llx:%8x:%8x", &addr, &size, &reserved);
		if (cnt != 3) {
			ZARNIK_LOG_ERR("Dirty log sge cnt %d is invalid", cnt);
			free(log);
			return kLoadErr;
		}
		log->sge[i].dirty_bmap_addr = addr;
		log->sge[i].dirty_bmap_size = size;
		log->sge[i].reserved = reserved;
	}
	// The caller owns the log from here and frees it. It is handed over just when complete, and a
	// pointer already in rec is overwritten, not freed.
	rec->dirty_log = log;
	return 0;
}

static int zarnik_rec_json_hash_cfg_load(const cJSON *obj, struct zarnik_hash_config *cfg)
{
	ZARNIK_LOG_DBG("rec->hash_cfg: %p", static_cast<void *>(cfg));
	const cJSON *types = cJSON_GetObjectItem(obj, "hash_types");
	if (!cJSON_IsNumber(types)) {
		ZARNIK_LOG_ERR("Invalid 'hash_types': expected number");
		return kLoadErr;
	}
	cfg->hash_types = static_cast<uint32_t>(types->valueint);
	const cJSON *klen = cJSON_GetObjectItem(obj, "hash_key_length");
	/* The length indexes the 40-byte key. */
	if (!cJSON_IsNumber(klen) || klen->valuedouble < 0 || klen->valuedouble > ZARNIK_HASH_KEY_MAX_LEN) {
		ZARNIK_LOG_ERR("Invalid 'hash_key_length': expected a number up to %d", ZARNIK_HASH_KEY_MAX_LEN);
		return kLoadErr;
	}
	cfg->hash_key_length = static_cast<uint8_t>(klen->valueint);
	const char *data = nullptr;
	int ret = zarnik_rec_get_str(cJSON_GetObjectItem(obj, "hash_key_data"), "hash_key_data", &data);
	if (ret)
		return ret;
	size_t len = strlen(data);
	size_t pos = 0;
	for (int i = 0; i < ZARNIK_HASH_KEY_MAX_LEN; i++) {
		int used = 0;
		unsigned char byte = 0;
		// %2hhx takes up to two digits and %n tells how far it got, which advances pos: "0a1b"
		// gives 0x0a, then 0x1b. A text that ends before the 40th byte is refused; text after it
		// is ignored.
		if (pos >= len || sscanf(data + pos, "%2hhx%n", &byte, &used) != 1 || used <= 0) {
			ZARNIK_LOG_WARN("Failed to parse the data");
			return kLoadErr;
		}
		cfg->hash_key_data[i] = byte;
		pos += static_cast<size_t>(used);
	}
	return 0;
}

/* Decodes one member into the carrier. */
static int rec_member_load(const cJSON *item, const key_desc *d, struct zarnik_rec *rec)
{
	char *field = field_ptr(rec, d);
	const char *text = nullptr;
	int ret;
	switch (d->k) {
	case kind::str:
		ret = zarnik_rec_get_str(item, d->name, &text);
		if (!ret)
			snprintf(field, ZARNIK_REC_STR_LEN, "%s", text);
		return ret;
	case kind::func_type:
		ret = zarnik_rec_get_str(item, d->name, &text);
		if (ret)
			return ret;
		// Looks at the first letter alone. Any other letter leaves function_type as it was and
		// still returns 0.
		if (text[0] == 'p')
			rec->function_type = 1;
		else if (text[0] == 'v')
			rec->function_type = 3;
		return 0;
	case kind::mac: {
		ret = zarnik_rec_get_str(item, d->name, &text);
		if (ret)
			return ret;
		uint8_t mac[6];
		// Works on a copy, so a bad text leaves the address in rec unchanged. The length test is
		// needed because the scan alone would accept "0:1:2:3:4:5".
		memcpy(mac, rec->mac, 6);
		if (strlen(text) != ZARNIK_REC_MAC_STR_LEN || mac_scan(text, mac) != 6) {
			ZARNIK_LOG_ERR("Mac addr is not valid");
			return kLoadErr;
		}
		memcpy(rec->mac, mac, 6);
		return 0;
	}
	case kind::res_obj:
		ret = zarnik_rec_get_str(item, d->name, &text);
		if (!ret)
			rec->res_obj = strtoull(text, nullptr, 16);
		return ret;
	case kind::dirty_log:
		ret = zarnik_rec_get_str(item, d->name, &text);
		if (!ret)
			ret = zarnik_rec_dirty_log_str_scan(text, &rec->lm_dirty_log);
		return ret;
	case kind::num:
	case kind::boolean:
		if (!cJSON_IsNumber(item)) {
			ZARNIK_LOG_ERR("Invalid '%s': expected number", d->name);
			return kLoadErr;
		}
		// A number goes through uint32_t first, so -1 is not sign-extended: an 8-byte field gets
		// 0xffffffff and a 2-byte field 0xffff.
		if (d->k == kind::boolean)
			put_uint(field, d->width, item->valueint != 0);
		else
			put_uint(field, d->width, static_cast<uint32_t>(item->valueint));
		return 0;
	case kind::mac_table:
		if (!rec->mac_table)
			return -EINVAL;
		return zarnik_rec_json_mac_table_load(item, rec->mac_table);
	case kind::vid:
		if (!rec->vlan_tags)
			return -EINVAL;
		return zarnik_rec_json_vlan_load(item, rec->vlan_tags, &rec->vlan_cnt);
	case kind::hash_cfg:
		if (!rec->hash_cfg)
			return -EINVAL;
		if (!cJSON_IsObject(item)) {
			ZARNIK_LOG_ERR("Invalid 'hash_cfg': expected object");
			return kLoadErr;
		}
		return zarnik_rec_json_hash_cfg_load(item, rec->hash_cfg);
	}
	return -EINVAL;
}

/* --- The locked operations ------------------------------------------------- */

} // extern "C"

// The locked rewrite of zarnik_rec_config_handle; with `whole` each key's
// member is removed as it stands (a VLAN id list with all its ids).
static int rec_handle(struct zarnik_sysfs *sysfs, const enum rec_key *keys, int size, struct zarnik_rec *rec,
		      bool save, bool whole)
{
	// rec may be null when whole members are removed, as no value is looked at then. With size 0
	// the record is just parsed and written again.
	if (!sysfs || (size > 0 && (!keys || (!rec && !whole))))
		return -EINVAL;
	// Without an open file there is no record to update and the call succeeds; pre_exist decides
	// whether this is logged as an error.
	if (!sysfs->fp) {
		if (sysfs->pre_exist)
			ZARNIK_LOG_ERR("Recovery file is not opened");
		return 0;
	}
	for (int i = 0; i < size; i++)
		if (!desc_of(keys[i])) {
			ZARNIK_LOG_ERR("Invalid record key %d", static_cast<int>(keys[i]));
			return -EINVAL;
		}

	// Held over the read, the change and the write, so that no other user of the lock can slip a
	// rewrite in between and have it overwritten.
	pthread_mutex_lock(&sysfs->lock);
	// Declared and null before the first goto, since C++ does not allow a jump past an
	// initialisation into its scope, and the clean-up frees them whatever was reached.
	char *buf = nullptr;
	int64_t len = 0;
	cJSON *json = nullptr;
	char *text = nullptr;
	int ret = read_whole(sysfs, &buf, &len);
	if (ret)
		goto out;
	json = cJSON_Parse(len > 0 ? buf : "{\n}");
	if (!cJSON_IsObject(json)) {
		ZARNIK_LOG_ERR("Wrong format of this JSON file");
		ret = -EINVAL;
		goto out;
	}
	for (int i = 0; i < size; i++) {
		if (whole) {
			cJSON_DeleteItemFromObject(json, desc_of(keys[i])->name);
			continue;
		}
		// A failure leaves before the write, so the file keeps its old text: either all keys take
		// effect or none.
		ret = zarnik_rec_json_config_fill(json, keys[i], rec, save);
		if (ret)
			goto out;
	}
	text = cJSON_Print(json);
	if (!text) {
		ret = -ENOMEM;
		goto out;
	}
	ret = zarnik_sysfs_file_write(sysfs, text, strlen(text));
	if (ret)
		ZARNIK_LOG_ERR("Failed to write file: err(%d)", ret);
out:
	cJSON_free(text);
	cJSON_Delete(json);
	free(buf);
	pthread_mutex_unlock(&sysfs->lock);
	return ret;
}

extern "C" {

// All keys go through one read and one write. save false removes the members, except that
// REC_KEY_VID takes just rec->vid off the list.
int zarnik_rec_config_handle(struct zarnik_sysfs *sysfs, const enum rec_key *keys, int size,
			     struct zarnik_rec *rec, bool save)
{
	return rec_handle(sysfs, keys, size, rec, save, false);
}

int zarnik_rec_member_del(struct zarnik_sysfs *sysfs, enum rec_key key)
{
	return rec_handle(sysfs, &key, 1, nullptr, false, true);
}

int zarnik_rec_num_handle(struct zarnik_sysfs *sysfs, enum rec_key key, uint64_t val, bool save)
{
	if (!is_numeric(key))
		return -EINVAL;
	struct zarnik_rec rec = {};
	const key_desc *d = desc_of(key);
	// Reduced to 0 or 1 before the narrowing in put_uint, which would turn 256 in a 1-byte field
	// into 0, that is false.
	if (d->k == kind::boolean)
		val = val != 0;
	put_uint(field_ptr(&rec, d), d->width, val);
	return zarnik_rec_config_handle(sysfs, &key, 1, &rec, save);
}

// Returns 0 with rec unchanged when no file is open, so 0 alone does not prove that a value was
// loaded. An absent member gives -ENOENT.
int zarnik_rec_config_load(struct zarnik_sysfs *sysfs, enum rec_key key, struct zarnik_rec *rec)
{
	const key_desc *d = desc_of(key);
	if (!sysfs || !rec || !d)
		return -EINVAL;
	if (!sysfs->fp) {
		if (sysfs->pre_exist)
			ZARNIK_LOG_ERR("Recovery file is not opened");
		return 0;
	}

	pthread_mutex_lock(&sysfs->lock);
	char *buf = nullptr;
	int64_t len = 0;
	cJSON *json = nullptr;
	const cJSON *item = nullptr;
	int ret = read_whole(sysfs, &buf, &len);
	if (ret)
		goto out;
	// An empty record is not replaced by an empty object here, so it fails to parse and gives
	// kLoadErr, while the rewrite accepts it.
	json = cJSON_Parse(buf);
	if (!cJSON_IsObject(json)) {
		ZARNIK_LOG_ERR("Wrong format for this JSON file");
		ret = kLoadErr;
		goto out;
	}
	item = cJSON_GetObjectItem(json, d->name);
	if (!item) {
		ret = -ENOENT;
		goto out;
	}
	ret = rec_member_load(item, d, rec);
out:
	cJSON_Delete(json);
	free(buf);
	pthread_mutex_unlock(&sysfs->lock);
	return ret;
}

int zarnik_rec_num_load(struct zarnik_sysfs *sysfs, enum rec_key key, void *out)
{
	/* A VLAN id list is not one number. */
	if (!is_numeric(key) || key == REC_KEY_VID || !out)
		return -EINVAL;
	const key_desc *d = desc_of(key);
	struct zarnik_rec rec = {};
	// Starts from the caller's value, so that a load which returns 0 without setting the field
	// gives it back unchanged. out must therefore be initialised and have the width of the field.
	memcpy(field_ptr(&rec, d), out, d->width);
	int ret = zarnik_rec_config_load(sysfs, key, &rec);
	if (!ret)
		memcpy(out, field_ptr(&rec, d), d->width);
	return ret;
}

int zarnik_rec_str_load(struct zarnik_sysfs *sysfs, enum rec_key key, char out[ZARNIK_REC_STR_LEN])
{
	const key_desc *d = desc_of(key);
	// out is read as well as written, over its full ZARNIK_REC_STR_LEN bytes, so the caller has to
	// pass a buffer of that size with defined content.
	if (!d || d->k != kind::str || !out)
		return -EINVAL;
	struct zarnik_rec rec = {};
	/* Without an open record `out` stays as it was. */
	memcpy(field_ptr(&rec, d), out, ZARNIK_REC_STR_LEN);
	int ret = zarnik_rec_config_load(sysfs, key, &rec);
	if (!ret)
		memcpy(out, field_ptr(&rec, d), ZARNIK_REC_STR_LEN);
	return ret;
}

const char *zarnik_rec_key_name(enum rec_key key)
{
	const key_desc *d = desc_of(key);
	return d ? d->name : nullptr;
}

} // extern "C"
