/*
 * The configuration file loader. Every known key is checked in a fixed order;
 * the first failure ends the load, and what earlier keys stored in the
 * caller's attributes and moved to its snapshot stays there.
 */
#include "zarnik/zarnik_config.h"

#include <cctype>
#include <cerrno>
#include <climits>
#include <cmath>
#include <cstddef>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <sys/stat.h>

#include <cjson/cJSON.h>

#include "zarnik/zarnik_log.h"
#include "zarnik_config_internal.h"

/* The publisher's settings begin with the same six members in the same places. */
static_assert(offsetof(zarnik_event_pub_cfg, enabled) == 0);
static_assert(offsetof(zarnik_event_pub_cfg, broker_url) == 1);
static_assert(offsetof(zarnik_event_pub_cfg, subject_prefix) == 257);
static_assert(offsetof(zarnik_event_pub_cfg, connect_timeout_ms) == 324);
static_assert(offsetof(zarnik_event_pub_cfg, reconnect_backoff_ms) == 328);
static_assert(offsetof(zarnik_event_pub_cfg, max_queue_depth) == 332);
static_assert(sizeof(zarnik_event_pub_cfg) == 336);
// The same equality lets read_switch cast a checked 64-bit value to long and lets features_key
// read a full 64-bit mask with %lx.
static_assert(sizeof(long) == sizeof(long long), "switch values are printed with %ld");

using zarnik_config::validate_nats_subject_prefix;

namespace {

constexpr int kXkaCoreLimit = 11;          /* core indexes 0 to 10 */
constexpr int kShmNameMax = 254;           /* "/" and at most 253 more */
constexpr long long kEthVqWorkersMax = 24;
constexpr long long kAdminCmdWorkersMax = 16;
// One byte is kept for the terminator. Longer text is refused before copying, so copy_str does not
// cut these two fields.
constexpr size_t kBrokerUrlMax = sizeof(zarnik_event_pub_cfg::broker_url) - 1;
constexpr size_t kSubjectPrefixMax = sizeof(zarnik_event_pub_cfg::subject_prefix) - 1;
// A double holds 2^63 exactly but not 2^63 - 1, which is why is_int64 compares with a strict "less
// than" at the top and includes the bound at the bottom.
constexpr double kInt64Bound = 9223372036854775808.0; /* 2^63 */

struct file_closer {
	void operator()(FILE *fp) const { fclose(fp); }
};
// The file buffer comes from calloc, so it has to go back through free and not delete.
struct mem_free {
	void operator()(char *p) const { free(p); }
};
// Frees what is still attached to the document; members moved to the snapshot have been detached
// by then and survive.
struct json_deleter {
	void operator()(cJSON *j) const { cJSON_Delete(j); }
};

/* cJSON keeps numbers as doubles: only values that a 64-bit integer holds
 * exactly count as integers, so that no conversion below can overflow. */
bool is_int64(double d)
{
	// 1.0 passes as 1, 1.5 fails the trunc test, and 1e19 fails the upper bound. NaN and
	// infinities are stopped by isfinite.
	return std::isfinite(d) && std::trunc(d) == d && d >= -kInt64Bound && d < kInt64Bound;
}

// Cuts text that does not fit: with size 4, "abcdef" becomes "abc". The size must be at least 1,
// since size - 1 would wrap around for 0.
void copy_str(char *dst, size_t size, const char *src)
{
	size_t n = strnlen(src, size - 1);
	memcpy(dst, src, n);
	dst[n] = '\0';
}

// Serves the %d in the worker count warning; the stored count does not pass through here.
int clamp_int(long long v)
{
	if (v > INT_MAX)
		return INT_MAX;
	if (v < INT_MIN)
		return INT_MIN;
	return static_cast<int>(v);
}

// The result points into the item and is not a copy, so callers copy or compare it before the item
// is moved, because a failed move can free it.
int read_string(const cJSON *item, const char *name, const char **out)
{
	if (!cJSON_IsString(item) || !item->valuestring) {
		ZARNIK_LOG_ERR("Invalid value for '%s': expected string", name);
		return -EINVAL;
	}
	*out = item->valuestring;
	return 0;
}

// Writes the result on success alone, so a caller's variable keeps its value after an error.
int read_integer(const cJSON *item, const char *name, long long *out)
{
	if (!cJSON_IsNumber(item)) {
		ZARNIK_LOG_ERR("Invalid value for '%s': expected a number", name);
		return -EINVAL;
	}
	double d = item->valuedouble;
	if (!is_int64(d)) {
		ZARNIK_LOG_ERR("Invalid value for '%s': must be an integer (got %g)", name, d);
		return -EINVAL;
	}
	*out = static_cast<long long>(d);
	return 0;
}

int read_switch(const cJSON *item, const char *name, bool *out)
{
	// JSON true and false are not numbers to cJSON and are refused here; a switch has to be
	// written as 0 or 1.
	if (!cJSON_IsNumber(item)) {
		ZARNIK_LOG_ERR("Invalid value for '%s': expected number (0 or 1)", name);
		return -EINVAL;
	}
	double d = item->valuedouble;
	if (!is_int64(d)) {
		ZARNIK_LOG_ERR("Invalid value for '%s': must be an integer (got %g)", name, d);
		return -EINVAL;
	}
	long v = static_cast<long>(d);
	if (v != 0 && v != 1) {
		ZARNIK_LOG_ERR("Invalid value for '%s': must be 0 or 1, got %ld", name, v);
		return -EINVAL;
	}
	*out = v == 1;
	return 0;
}

/* An integer that is 0, or from min to max. */
int read_ranged(const cJSON *item, const char *name, unsigned min, unsigned max, long long *out)
{
	long long v;
	int ret = read_integer(item, name, &v);
	if (ret)
		return ret;
	if (v < 0) {
		ZARNIK_LOG_ERR("Invalid value for '%s': %lld must not be negative", name, v);
		return -EINVAL;
	}
	if (v > static_cast<long long>(max)) {
		ZARNIK_LOG_ERR("Invalid value for '%s': %lld exceeds the maximum allowed value of %u",
			       name, v, max);
		return -EINVAL;
	}
	// Zero skips the lower bound. With 100 to 30000, the values 0, 100 and 30000 pass, while 50
	// and 30001 are refused.
	if (v != 0 && v < static_cast<long long>(min)) {
		ZARNIK_LOG_ERR("Invalid value for '%s': %lld is below the minimum allowed value of %u",
			       name, v, min);
		return -EINVAL;
	}
	*out = v;
	return 0;
}

/* Empty (no segment), or "/" and a name without a further "/". */
int check_shm_name(const char *name)
{
	size_t len = strlen(name);
	// An empty name is valid, and the caller then stores the empty string over whatever the
	// attribute held.
	if (len == 0)
		return 0;
	// Length is judged before shape, so an overlong name gives -ENAMETOOLONG even if it also has a
	// misplaced "/".
	if (len > static_cast<size_t>(kShmNameMax)) {
		ZARNIK_LOG_ERR("Shared memory name '%s' exceeds NAME_MAX (%d)", name, kShmNameMax);
		return -ENAMETOOLONG;
	}
	// "/a" passes; "a", "/" and "/a/b" do not. The search starts at the second character to skip
	// the required slash.
	if (name[0] != '/' || len == 1 || strchr(name + 1, '/')) {
		ZARNIK_LOG_ERR("Invalid shared memory name '%s': must be '/<name>' with no embedded '/'",
			       name);
		return -EINVAL;
	}
	return 0;
}

/* Adds `item` to the snapshot object under `key`, replacing a member of that
 * name left by an earlier load. Takes `item` in every case. */
int snapshot_put(cJSON *snap, const char *key, cJSON *item)
{
	// A failed create or detach arrives here as null, which lets callers pass such a result on
	// unchecked.
	if (!item)
		return -ENOMEM;
	// cJSON appends without looking for an equal name, so without this removal a repeated load
	// would leave two members and lookups would find the older one.
	cJSON_DeleteItemFromObjectCaseSensitive(snap, key);
	if (!cJSON_AddItemToObject(snap, key, item)) {
		// A failed add does not take ownership, so the item is freed here to keep the promise made
		// to the caller.
		cJSON_Delete(item);
		return -ENOMEM;
	}
	return 0;
}

/* Moves the accepted member `item` of `parent` into the snapshot object. */
int snapshot_move(cJSON *parent, cJSON *item, cJSON *snap, const char *key)
{
	// Without a snapshot the item stays in the document and is freed along with it.
	if (!snap)
		return 0;
	// The item must leave the document first, or both trees would own and free it. It is added
	// under the given key, so a member the file spells "IS_LAG" appears as "is_lag".
	int ret = snapshot_put(snap, key, cJSON_DetachItemViaPointer(parent, item));
	if (ret)
		ZARNIK_LOG_ERR("Failed to add '%s' to the config snapshot", key);
	return ret;
}

/* Puts a new number holding the stored value into the snapshot. */
int snapshot_number(cJSON *snap, const char *key, double value)
{
	// Used where the stored value can differ from the one in the file. The original item stays in
	// the document.
	if (!snap)
		return 0;
	int ret = snapshot_put(snap, key, cJSON_CreateNumber(value));
	if (ret)
		ZARNIK_LOG_ERR("Failed to add '%s' to the config snapshot", key);
	return ret;
}

// Applies a parsed document to the caller's attributes. It borrows the document, the attributes
// and the snapshot and frees none of them, but it takes members out of the document as it goes.
// Keys that no step asks for are ignored, and for most settings an absent key leaves the attribute
// as the caller set it, so defaults have to be in place before the load.
class config_loader {
public:
	config_loader(cJSON *doc, zarnik_init_attr *cfg)
		: doc_(doc), cfg_(cfg), snap_(cfg->config_file_snapshot)
	{
	}

	int run()
	{
		using step = int (config_loader::*)();
		// The order matters: ib_devs records which device keys were present before is_lag judges
		// them, and single_port relies on the LAG setting that is_lag has stored.
		static constexpr step steps[] = {
			&config_loader::ib_devs,
			&config_loader::dma_q_mode,
			&config_loader::is_lag,
			&config_loader::recovery_switches,
			&config_loader::sf_pool_percent,
			&config_loader::single_port,
			&config_loader::xka_cores,
			&config_loader::xka_partition,
			&config_loader::shm_names,
			&config_loader::vl_tc_and_tx_sched,
			&config_loader::lm_provider,
			&config_loader::static_pf,
			&config_loader::vf,
			&config_loader::sf_provider,
			&config_loader::workers,
			&config_loader::force_ab_hotplug,
			&config_loader::event_publisher,
		};
		for (step s : steps) {
			int ret = (this->*s)();
			if (ret)
				return ret;
		}
		return 0;
	}

private:
	// The lookup ignores letter case and gives null for an absent key.
	cJSON *get(const char *key) const { return cJSON_GetObjectItem(doc_, key); }

	// The key finds the member and names it in the snapshot, while name is the full path used in
	// messages, such as "event_publisher.enabled". The destination is written after the value is
	// accepted but before the move, so a snapshot failure leaves the new value in place.
	int switch_key(cJSON *parent, cJSON *snap, const char *key, const char *name, bool *dst)
	{
		cJSON *item = cJSON_GetObjectItem(parent, key);
		if (!item)
			return 0;
		bool v;
		int ret = read_switch(item, name, &v);
		if (ret)
			return ret;
		*dst = v;
		return snapshot_move(parent, item, snap, key);
	}

	int switch_key(const char *key, bool *dst) { return switch_key(doc_, snap_, key, key, dst); }

	int string_key(cJSON *parent, cJSON *snap, const char *key, const char *name, char *dst,
		       size_t size, bool *seen = nullptr)
	{
		cJSON *item = cJSON_GetObjectItem(parent, key);
		if (!item)
			return 0;
		const char *s;
		int ret = read_string(item, name, &s);
		if (ret)
			return ret;
		// Longer text is shortened to fit here without an error, in contrast to
		// bounded_string_key.
		copy_str(dst, size, s);
		if (seen)
			*seen = true;
		return snapshot_move(parent, item, snap, key);
	}

	int ib_devs()
	{
		// The first device has no presence flag because is_lag accepts it in both modes; the other
		// three are tied to one mode.
		struct {
			const char *key;
			char *dst;
			bool *seen;
		} const keys[] = {
			{"ib_dev_for_static_pf", cfg_->ib_dev_name, nullptr},
			{"ib_dev_p0", cfg_->ib_dev_p0, &has_p0_},
			{"ib_dev_p1", cfg_->ib_dev_p1, &has_p1_},
			{"ib_dev_lag", cfg_->ib_dev_lag, &has_lag_},
		};
		for (const auto &k : keys) {
			int ret = string_key(doc_, snap_, k.key, k.key, k.dst, ZARNIK_IB_DEV_NAME_LEN, k.seen);
			if (ret)
				return ret;
		}
		return 0;
	}

	int dma_q_mode()
	{
		cJSON *item = get("dma_q_mode");
		if (!item)
			return 0;
		long long v;
		int ret = read_integer(item, "dma_q_mode", &v);
		if (ret)
			return ret;
		// Checked while still a plain integer, so a number outside the range is not turned into an
		// enum value.
		if (v < PLIX_DMA_Q_MODE_AUTOSELECT || v > PLIX_DMA_Q_MODE_TMV) {
			ZARNIK_LOG_ERR("dma q mode is incorrect, should less than 4");
			return -EINVAL;
		}
		cfg_->dma_q_mode = static_cast<plix_dma_q_mode>(v);
		return snapshot_move(doc_, item, snap_, "dma_q_mode");
	}

	int is_lag()
	{
		int ret = switch_key("is_lag", &cfg_->is_lag);
		if (ret)
			return ret;
		// These checks also run when the file has no "is_lag"; the value preset by the caller then
		// decides whether the device keys fit.
		if (cfg_->is_lag && (has_p0_ || has_p1_)) {
			ZARNIK_LOG_ERR("ib_dev_p0/1 are not supported if is_lag is true");
			return -EINVAL;
		}
		if (!cfg_->is_lag && has_lag_) {
			ZARNIK_LOG_ERR("ib_dev_lag is not supported if is_lag is false");
			return -EINVAL;
		}
		return 0;
	}

	int recovery_switches()
	{
		int ret = switch_key("recovery", &cfg_->recovery);
		if (ret)
			return ret;
		return switch_key("sf_pool_force_destroy", &cfg_->sf_pool_force_destroy);
	}

	int sf_pool_percent()
	{
		cJSON *item = get("sf_pool_percent");
		if (!item)
			return 0;
		long long v;
		int ret = read_integer(item, "sf_pool_percent", &v);
		if (ret)
			return ret;
		/* The low byte counts, read unsigned: 300 gives 44, -1 gives 255 and so 100. */
		uint8_t pct = static_cast<uint8_t>(static_cast<unsigned long long>(v) & 0xff);
		if (pct > 100)
			pct = 100;
		// A file value of 150 is stored as 100, and the snapshot receives that 100 as well, so
		// both show the percentage in effect.
		cfg_->sf_pool_percent = pct;
		return snapshot_number(snap_, "sf_pool_percent", pct);
	}

	int single_port()
	{
		int ret = switch_key("single_port", &cfg_->single_port);
		if (ret)
			return ret;
		// Compares the values in effect, whether they came from the file or from the caller, so
		// either one can cause the conflict.
		if (cfg_->is_lag && cfg_->single_port) {
			ZARNIK_LOG_ERR("LAG is not supported if single_port is true");
			return -EINVAL;
		}
		return 0;
	}

	int xka_cores()
	{
		cJSON *start = get("xka_core_start");
		cJSON *end = get("xka_core_end");
		long long s = 0, e = 0;
		int ret;
		// Each key is checked for being an integer even when the other one is missing.
		if (start && (ret = read_integer(start, "xka_core_start", &s)))
			return ret;
		if (end && (ret = read_integer(end, "xka_core_end", &e)))
			return ret;
		// One index alone is not applied: the attributes keep their old range and the key is not
		// put into the snapshot.
		if (!start || !end)
			return 0;
		// 0 and 10 pass, 3 and 3 fail because the range must not be empty, and 0 and 11 fail at
		// the limit. The check also guarantees that both values fit the 16-bit fields.
		if (s < 0 || s >= e || e >= kXkaCoreLimit) {
			ZARNIK_LOG_ERR("XKA core index must follow: 0 <= start < end < %d", kXkaCoreLimit);
			return -EINVAL;
		}
		cfg_->zarnik_xka_core_start = static_cast<uint16_t>(s);
		cfg_->zarnik_xka_core_end = static_cast<uint16_t>(e);
		ret = snapshot_move(doc_, start, snap_, "xka_core_start");
		if (ret)
			return ret;
		return snapshot_move(doc_, end, snap_, "xka_core_end");
	}

	int xka_partition()
	{
		return string_key(doc_, snap_, "xka_partition", "xka_partition",
				  cfg_->xka_partition_config_file_path, ZARNIK_CONFIG_PATH_LEN);
	}

	int shm_name_key(const char *key, char *dst)
	{
		cJSON *item = get(key);
		if (!item)
			return 0;
		const char *s;
		int ret = read_string(item, key, &s);
		if (!ret)
			ret = check_shm_name(s);
		// check_shm_name does not know which key it is judging, so this second line adds the key
		// to the log after the specific reason.
		if (ret) {
			ZARNIK_LOG_ERR("Validation failed for '%s'", key);
			return ret;
		}
		copy_str(dst, ZARNIK_SHM_NAME_LEN, s);
		return snapshot_move(doc_, item, snap_, key);
	}

	int shm_names()
	{
		int ret = shm_name_key("xka_partition_shm", cfg_->xka_partition_shm_name);
		if (ret)
			return ret;
		return shm_name_key("sf_recovery_shm", cfg_->sf_recovery_shm_name);
	}

	int vl_tc_and_tx_sched()
	{
		int ret = switch_key("isolate_vl_tc", &cfg_->isolate_vl_tc);
		if (ret)
			return ret;
		return switch_key("tx_sched", &cfg_->tx_sched);
	}

	int lm_provider()
	{
		cJSON *item = get("lm_prov");
		// When this key is present, the two virtio_spec_admin switches further down are not read
		// at all.
		if (item) {
			const char *s;
			int ret = read_string(item, "lm_prov", &s);
			if (ret)
				return ret;
			if (strcmp(s, "kernel") == 0) {
				cfg_->lm_provider = ZARNIK_LM_PROV_KERNEL;
				cfg_->vspec_admin_lm_en = true;
				cfg_->vspec_admin_legacy_en = true;
			} else if (strcmp(s, "vdpa") == 0) {
				// Unlike "kernel", this choice leaves both admin flags as the caller set them.
				cfg_->lm_provider = ZARNIK_LM_PROV_VDPA;
			}
			return snapshot_move(doc_, item, snap_, "lm_prov");
		}

		/* Without "lm_prov" the two admin switches decide, absent meaning off. */
		bool legacy = false, lm = false;
		int ret = switch_key("virtio_spec_admin_legacy", &legacy);
		if (ret)
			return ret;
		ret = switch_key("virtio_spec_admin_lm", &lm);
		if (ret)
			return ret;
		// Stored together once both switches have been read, so a bad second switch leaves these
		// three attributes unchanged. One switch that is on is enough to select the kernel
		// provider.
		cfg_->vspec_admin_lm_en = lm;
		cfg_->vspec_admin_legacy_en = legacy;
		cfg_->lm_provider = (lm || legacy) ? ZARNIK_LM_PROV_KERNEL : ZARNIK_LM_PROV_VDPA;
		return 0;
	}

	/* The snapshot object of a section, added to the snapshot at once. */
	int section_snapshot(const char *section, cJSON **sub)
	{
		*sub = nullptr;
		// The null left in sub tells the key helpers to skip their moves, so sections need no
		// separate path for loads without a snapshot.
		if (!snap_)
			return 0;
		// A failed creation is caught inside snapshot_put. Once added, the object belongs to the
		// snapshot and sub merely borrows it, so keys accepted before a later failure in the
		// section remain visible there. A section from an earlier load is replaced as a whole.
		cJSON *obj = cJSON_CreateObject();
		if (snapshot_put(snap_, section, obj)) {
			ZARNIK_LOG_ERR("Failed to create %s snapshot object", section);
			return -ENOMEM;
		}
		*sub = obj;
		return 0;
	}

	int features_key(cJSON *obj, cJSON *sub, const char *section, const char *who, uint64_t *dst)
	{
		cJSON *item = cJSON_GetObjectItem(obj, "features");
		if (!item)
			return 0;
		char name[32];
		snprintf(name, sizeof(name), "%s.features", section);
		const char *s;
		int ret = read_string(item, name, &s);
		if (ret)
			return ret;
		unsigned long v = 0;
		// The prefix must be a lowercase "0x": "0x400000" sets bit 22, while "400000" matches
		// nothing, returns 0 and is refused.
		int n = sscanf(s, "0x%lx", &v);
		if (n != 1) {
			ZARNIK_LOG_ERR("Failed to load %s features '%s',sscanf returned %d (expected 1)", who, s, n);
			return -EINVAL;
		}
		*dst = v;
		return snapshot_move(obj, item, sub, "features");
	}

	int mac_base_key(cJSON *obj, cJSON *sub, const char *section, const char *who, uint64_t *dst,
			 bool *seen)
	{
		cJSON *item = cJSON_GetObjectItem(obj, "mac_base");
		if (!item)
			return 0;
		char name[32];
		snprintf(name, sizeof(name), "%s.mac_base", section);
		const char *s;
		int ret = read_string(item, name, &s);
		if (ret)
			return ret;
		// Six groups of two digits and five colons make 17 characters. The scan below would also
		// take single digits, so the length is checked first.
		if (strlen(s) != 17) {
			ZARNIK_LOG_ERR("Failed to load %s mac_base, wrong length", who);
			return -EINVAL;
		}
		unsigned char o[6] = {};
		int n = sscanf(s, "%hhx:%hhx:%hhx:%hhx:%hhx:%hhx", &o[0], &o[1], &o[2], &o[3], &o[4], &o[5]);
		if (n != 6) {
			ZARNIK_LOG_ERR("Failed to load %s mac_base '%s',sscanf returned %d (expected 6)", who, s, n);
			return -EINVAL;
		}
		// The address fills the low 48 bits; the upper 16 bits of the caller's value are kept.
		uint64_t mac = *dst & 0xffff000000000000ULL;
		// The first octet gets the highest place, a shift of 40, and the last a shift of 0, so
		// 00:11:22:33:44:55 becomes 0x001122334455.
		for (int i = 0; i < 6; i++)
			mac |= static_cast<uint64_t>(o[i]) << (8 * (5 - i));
		*dst = mac;
		*seen = true;
		return snapshot_move(obj, item, sub, "mac_base");
	}

	/* An integer kept in its low 16 bits. */
	int u16_key(cJSON *obj, cJSON *sub, const char *section, const char *key, uint16_t *dst)
	{
		cJSON *item = cJSON_GetObjectItem(obj, key);
		if (!item)
			return 0;
		char name[48];
		snprintf(name, sizeof(name), "%s.%s", section, key);
		// Read wide and then masked, so 65537 is stored as 1 and -1 as 65535 without an error.
		long long v;
		int ret = read_integer(item, name, &v);
		if (ret)
			return ret;
		*dst = static_cast<uint16_t>(static_cast<unsigned long long>(v) & 0xffff);
		return snapshot_move(obj, item, sub, key);
	}

	int static_pf()
	{
		cJSON *obj = get("static_pf");
		// An absent section and one that is not an object are both skipped without a message,
		// unlike event_publisher, which refuses the wrong type.
		if (!cJSON_IsObject(obj))
			return 0;
		zarnik_config_profile *p = &cfg_->cfg_profile;
		cJSON *sub;
		bool mac_seen = false;
		int ret = section_snapshot("static_pf", &sub);
		// Each call runs only if the ones before it succeeded, so the first error is the one
		// returned.
		if (!ret)
			ret = features_key(obj, sub, "static_pf", "pf", &p->pf_features);
		if (!ret)
			ret = mac_base_key(obj, sub, "static_pf", "pf", &p->pf_mac_base, &mac_seen);
		if (!ret)
			ret = u16_key(obj, sub, "static_pf", "mtu", &p->pf_mtu);
		return ret;
	}

	int vfs_per_pf(cJSON *obj, cJSON *sub, bool mac_seen)
	{
		zarnik_config_profile *p = &cfg_->cfg_profile;
		cJSON *item = cJSON_GetObjectItem(obj, "vfs_per_pf");
		if (!item) {
			// The flag comes from mac_base_key, which therefore has to run before this method.
			if (mac_seen) {
				ZARNIK_LOG_ERR("vfs_per_pf is mandatory when vf_mac_base is defined");
				return -EINVAL;
			}
			return 0;
		}
		long long v;
		// An explicit 0 is accepted by read_ranged and counts as the key being present. The
		// maximum of 65535 is what the 16-bit field can hold.
		int ret = read_ranged(item, "vf.vfs_per_pf", 1, 65535, &v);
		if (ret)
			return ret;
		p->vfs_per_pf = static_cast<uint16_t>(v);
		return snapshot_move(obj, item, sub, "vfs_per_pf");
	}

	int vf()
	{
		cJSON *obj = get("vf");
		if (!cJSON_IsObject(obj))
			return 0;
		zarnik_config_profile *p = &cfg_->cfg_profile;
		cJSON *sub;
		// Carries the presence of "mac_base" over to vfs_per_pf, since the key itself may already
		// have left the section by then.
		bool mac_seen = false;
		int ret = section_snapshot("vf", &sub);
		if (!ret)
			ret = features_key(obj, sub, "vf", "vf", &p->vf_features);
		if (!ret)
			ret = mac_base_key(obj, sub, "vf", "vf", &p->vf_mac_base, &mac_seen);
		if (!ret)
			ret = vfs_per_pf(obj, sub, mac_seen);
		if (!ret)
			ret = u16_key(obj, sub, "vf", "max_queue_pairs", &p->vf_max_qps);
		if (!ret)
			ret = u16_key(obj, sub, "vf", "max_queue_size", &p->vf_max_vq_size);
		if (!ret)
			ret = u16_key(obj, sub, "vf", "mtu", &p->vf_mtu);
		return ret;
	}

	int sf_provider()
	{
		cJSON *item = get("sf_provider");
		if (!item)
			return 0;
		// A value of another type becomes null and so ends in the same message as an unknown name.
		const char *s = cJSON_IsString(item) ? item->valuestring : nullptr;
		if (s && strcmp(s, "qordevm") == 0) {
			cfg_->sf_provider = VNET_SF_PROV_QORDEVM;
		} else if (s && strcmp(s, "devlink") == 0) {
			cfg_->sf_provider = VNET_SF_PROV_DEVLINK;
		} else {
			ZARNIK_LOG_ERR("sf_provider needs to be either \"qordevm\" or \"devlink\"");
			return -EINVAL;
		}
		return snapshot_move(doc_, item, snap_, "sf_provider");
	}

	/* A worker count: 1 to max, anything else falls back to 0 (the core's
	 * automatic count) with a warning; an absent key also stores 0. */
	int workers_key(const char *key, long long max, uint16_t *dst)
	{
		cJSON *item = get(key);
		if (!item) {
			*dst = 0;
			return 0;
		}
		long long v;
		// The fallback covers integers out of range; a string or a fraction still fails the load.
		int ret = read_integer(item, key, &v);
		if (ret)
			return ret;
		if (v >= 1 && v <= max) {
			*dst = static_cast<uint16_t>(v);
		} else {
			ZARNIK_LOG_WARN("Invalid %s value: %d (max %d), using defaults", key, clamp_int(v),
					static_cast<int>(max));
			*dst = 0;
		}
		// The snapshot shows the count in effect: 30 for "eth_vq_workers" is above 24 and appears
		// as 0.
		return snapshot_number(snap_, key, *dst);
	}

	int workers()
	{
		int ret = workers_key("eth_vq_workers", kEthVqWorkersMax, &cfg_->eth_vq_workers);
		if (ret)
			return ret;
		return workers_key("admin_cmd_workers", kAdminCmdWorkersMax, &cfg_->admin_cmd_workers);
	}

	int force_ab_hotplug() { return switch_key("force_ab_hotplug_default", &cfg_->force_ab_hotplug_default); }

	int bounded_string_key(cJSON *obj, cJSON *sub, const char *key, const char *name, size_t max,
			       char *dst, size_t size, bool subject)
	{
		cJSON *item = cJSON_GetObjectItem(obj, key);
		if (!item)
			return 0;
		const char *s;
		int ret = read_string(item, name, &s);
		if (ret)
			return ret;
		// Refused instead of shortened, since a cut URL or subject would name something else. This
		// comes before the subject rules, so an overlong prefix is reported as too long whatever
		// it contains.
		if (strlen(s) > max) {
			ZARNIK_LOG_ERR("Invalid value for '%s': too long", name);
			return -EINVAL;
		}
		// An empty broker URL passes because it skips this check, whereas an empty subject prefix
		// is refused by it.
		if (subject && (ret = validate_nats_subject_prefix(name, s)))
			return ret;
		copy_str(dst, size, s);
		return snapshot_move(obj, item, sub, key);
	}

	int ranged_u32_key(cJSON *obj, cJSON *sub, const char *key, unsigned min, unsigned max,
			   uint32_t *dst)
	{
		cJSON *item = cJSON_GetObjectItem(obj, key);
		if (!item)
			return 0;
		// The longest key used here, "reconnect_backoff_ms", needs 37 bytes with its section
		// prefix and terminator.
		char name[64];
		snprintf(name, sizeof(name), "event_publisher.%s", key);
		long long v;
		int ret = read_ranged(item, name, min, max, &v);
		if (ret)
			return ret;
		*dst = static_cast<uint32_t>(v);
		return snapshot_move(obj, item, sub, key);
	}

	int event_publisher()
	{
		cJSON *obj = get("event_publisher");
		if (!obj)
			return 0;
		if (!cJSON_IsObject(obj)) {
			ZARNIK_LOG_ERR("Invalid value for 'event_publisher': expected object");
			return -EINVAL;
		}
		zarnik_event_pub_cfg *ep = &cfg_->event_pub;
		cJSON *sub;
		int ret = section_snapshot("event_publisher", &sub);
		if (!ret)
			ret = switch_key(obj, sub, "enabled", "event_publisher.enabled", &ep->enabled);
		if (!ret)
			ret = bounded_string_key(obj, sub, "broker_url", "event_publisher.broker_url",
						 kBrokerUrlMax, ep->broker_url, sizeof(ep->broker_url), false);
		if (!ret)
			ret = bounded_string_key(obj, sub, "subject_prefix", "event_publisher.subject_prefix",
						 kSubjectPrefixMax, ep->subject_prefix,
						 sizeof(ep->subject_prefix), true);
		if (!ret)
			ret = ranged_u32_key(obj, sub, "connect_timeout_ms", 100, 30000, &ep->connect_timeout_ms);
		if (!ret)
			ret = ranged_u32_key(obj, sub, "reconnect_backoff_ms", 100, 60000,
					     &ep->reconnect_backoff_ms);
		// 0 is accepted for this key and the two before it, as read_ranged exempts it from the
		// minimum.
		if (!ret)
			ret = ranged_u32_key(obj, sub, "max_queue_depth", 16, 65536, &ep->max_queue_depth);
		return ret;
	}

	cJSON *doc_;
	zarnik_init_attr *cfg_;
	// Null when the caller supplied no snapshot object; values are then stored in the attributes
	// alone.
	cJSON *snap_;
	/* Presence in the file, independent of moving keys to the snapshot. */
	bool has_p0_ = false;
	bool has_p1_ = false;
	bool has_lag_ = false;
};

} // namespace

int zarnik_config::validate_nats_subject_prefix(const char *key, const char *prefix)
{
	if (!prefix || prefix[0] == '\0') {
		ZARNIK_LOG_ERR("Invalid value for '%s': must not be empty", key);
		return -EINVAL;
	}
	// Counts the characters since the last dot. A dot that finds 0 here closes an empty token,
	// which covers a leading dot and two in a row.
	size_t token_len = 0;
	const char *p = prefix;
	for (; *p; p++) {
		// The ctype functions need a value in the unsigned char range; a plain char could be
		// negative for bytes above 0x7f.
		unsigned char c = static_cast<unsigned char>(*p);
		if (isspace(c) || iscntrl(c)) {
			ZARNIK_LOG_ERR("Invalid value for '%s': must not contain whitespace or control characters",
				       key);
			return -EINVAL;
		}
		if (c == '*' || c == '>') {
			ZARNIK_LOG_ERR("Invalid value for '%s': must not contain NATS wildcard characters ('*' or '>')",
				       key);
			return -EINVAL;
		}
		if (c == '.') {
			if (token_len == 0) {
				ZARNIK_LOG_ERR("Invalid value for '%s': must not contain an empty token (leading, trailing or consecutive '.')",
					       key);
				return -EINVAL;
			}
			token_len = 0;
		} else {
			token_len++;
		}
	}
	// Catches the trailing dot that the loop lets through, as in "dpu.", where the dot closes a
	// token of length 3. The prefix is not empty here, so p[-1] lies inside it.
	if (p[-1] == '.') {
		ZARNIK_LOG_ERR("Invalid value for '%s': must not end with '.'", key);
		return -EINVAL;
	}
	return 0;
}

// Returns 0 or a negative errno value. A file that cannot be opened, for whatever reason, counts
// as absent and leaves the attributes untouched; once it is open, each failure is reported to the
// caller.
extern "C" int zarnik_config_load(const char *file_path, struct zarnik_init_attr *config)
{
	if (!file_path || !config)
		return -EINVAL;

	std::unique_ptr<FILE, file_closer> fp(fopen(file_path, "rbe"));
	if (!fp) {
		ZARNIK_LOG_INFO("No config file found, use default values");
		return 0;
	}

	struct stat st;
	// Asking the open stream and not the path makes the size belong to the very file that is read
	// below.
	if (fstat(fileno(fp.get()), &st) != 0) {
		int err = errno;
		ZARNIK_LOG_DBG("Read config file failed");
		return -err;
	}
	if (S_ISDIR(st.st_mode)) {
		/* Whatever size the file system reports for it, a directory reads nothing. */
		ZARNIK_LOG_DBG("Read config file failed");
		return -EISDIR;
	}
	size_t size = st.st_size > 0 ? static_cast<size_t>(st.st_size) : 0;
	// The additional zero byte ends the text for the "%.20s" message and keeps the request above
	// zero for an empty file.
	std::unique_ptr<char, mem_free> buf(static_cast<char *>(calloc(size + 1, 1)));
	if (!buf) {
		ZARNIK_LOG_DBG("Memory allocation failed");
		return -ENOMEM;
	}
	// Cleared so that a short read without an error of its own does not return a stale code.
	errno = 0;
	if (fread(buf.get(), 1, size, fp.get()) != size) {
		/* A short read without an error (the file shrank) still fails. */
		int err = errno ? errno : EIO;
		ZARNIK_LOG_DBG("Read config file failed");
		return -err;
	}

	/* An empty file holds no JSON value and fails like any unparsable text. */
	const char *end = nullptr;
	// The parser may stop after the first value and reports where through end, which leaves the
	// rest of the buffer to the loop below.
	std::unique_ptr<cJSON, json_deleter> doc(cJSON_ParseWithLengthOpts(buf.get(), size, &end, false));
	if (!doc || !end) {
		ZARNIK_LOG_ERR("Wrong config format");
		return -EINVAL;
	}
	// Whitespace such as a final newline is fine; anything else, a zero byte included, fails the
	// load.
	for (const char *p = end; p < buf.get() + size; p++) {
		if (!isspace(static_cast<unsigned char>(*p))) {
			ZARNIK_LOG_ERR("Config file has trailing garbage after JSON object: '%.20s'", p);
			return -EINVAL;
		}
	}
	// An array or a bare number is valid JSON but has no keys to look up.
	if (!cJSON_IsObject(doc.get())) {
		ZARNIK_LOG_ERR("Wrong config format");
		return -EINVAL;
	}

	// The document outlives the loader and is freed on return, together with the members that were
	// not moved.
	return config_loader(doc.get(), config).run();
}
