// The execution-unit manager (xka_res.h).
#include <cJSON.h>
#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <new>

#include <zarnik/zarnik_log.h>
#include <zembra/zembra.h>

#include "xka_res.h"
#include "xka_res_shm.h"

// Tracks which execution units may take event handlers and how many each carries. A load function
// fills the unit array and id map, the groups then point into that array, and the acquire and
// release calls move the counts. With a shared registry attached, placement is decided on the
// registry's counts while the local counts record this manager's own share. The manager's mutex is
// taken first and the registry's inside it. Units must be loaded before groups are built, because
// reloading replaces the array the groups point into. The names below are indexed by the feature
// enum.
const char *const zarnik_xka_res_feature_name[ZARNIK_XKA_RES_FEATURE_MAX] = {
	"NETDIM", "AUX", "PRI", "TX_SCHED", "TX_POLL", "TX_EVENT",
};

namespace {

// The partition file's resources are looked up under this application name, so a file written for
// another name fails to load.
constexpr const char *kPartitionApp = "virtio-net";

// The unit array and id map for `ids` (already checked by the caller).
void set_units(zarnik_xka_res *res, const std::vector<uint32_t> &ids)
{
	// The caller holds the manager's mutex. Handler counts restart at zero, and groups built
	// earlier would be left pointing at the old units.
	res->eus.clear();
	res->eu_map.fill(nullptr);
	res->eus.reserve(ids.size());
	for (uint32_t id : ids)
		res->eus.push_back({id, 0});
	// Addresses are taken only once the array has its final size, since a later reallocation would
	// leave the map dangling. Ids must be below kXkaMaxEus and distinct.
	for (auto &eu : res->eus)
		res->eu_map[eu.eu_id] = &eu;
}

// The whole file: 0, or its error.
int read_file(const char *path, std::vector<uint8_t> &bytes)
{
	FILE *f = fopen(path, "rb");
	if (!f) {
		// Saved at once, because the logging call may change errno before it is returned.
		const int e = errno;
		ZARNIK_LOG_ERR("Failed to open file \"%s\", errno(%d): %s", path, e, strerror(e));
		return -e;
	}
	int ret = 0;
	long len = 0;
	// Measures the file by seeking to its end and back. The steps are one else-if chain, so the
	// first failure skips the rest and an empty file is rejected with -EINVAL.
	if (fseek(f, 0, SEEK_END) != 0) {
		ret = -errno;
		ZARNIK_LOG_ERR("Failed to seek end in file, errno(%d): %s", -ret, strerror(-ret));
	} else if ((len = ftell(f)) < 0) {
		ret = -errno;
		ZARNIK_LOG_ERR("Failed to get file length, errno(%d): %s", -ret, strerror(-ret));
	} else if (fseek(f, 0, SEEK_SET) != 0) {
		ret = -errno;
		ZARNIK_LOG_ERR("Failed to seek start in file, errno(%d): %s", -ret, strerror(-ret));
	} else if (len == 0) {
		ZARNIK_LOG_ERR("Error: XKA partition config file is empty!");
		ret = -EINVAL;
	}
	if (!ret) {
		// A failed allocation is turned into an error code here, so the file is still closed
		// below.
		try {
			bytes.resize(size_t(len));
		} catch (const std::bad_alloc &) {
			ZARNIK_LOG_ERR("Failed to allocate buffer (size %ld), errno(%d): %s", len, ENOMEM,
				       strerror(ENOMEM));
			ret = -ENOMEM;
		}
	}
	if (!ret) {
		const size_t got = fread(bytes.data(), 1, bytes.size(), f);
		// A stream error and a short read are told apart: the first returns errno, or -EIO when
		// errno is zero, and the second, such as a file that shrank after it was measured, returns
		// -EIO.
		if (ferror(f)) {
			ret = errno ? -errno : -EIO;
			ZARNIK_LOG_ERR("Failed to read file, errno(%d): %s", -ret, strerror(-ret));
		} else if (got != bytes.size()) {
			ZARNIK_LOG_ERR("Failed to read file: short read (expected %ld, got %lu)", len,
				       (unsigned long)got);
			ret = -EIO;
		}
	}
	fclose(f);
	return ret;
}

// Holds the registry's mutex, when one is attached, for one placement.
class ShmHold {
public:
	// A failed lock is kept in err_ and not thrown, so each user must check error() before
	// touching the counts. Without a registry this does nothing and error() is 0.
	explicit ShmHold(zarnik_xka_res *res) : shm_(res->res_shm_ctx)
	{
		if (shm_) {
			err_ = zarnik_xka_res_shm_lock(shm_);
			if (err_)
				ZARNIK_LOG_ERR("Failed to lock shared memory");
		}
	}
	// Unlocks only what the constructor locked; after a failed lock the mutex is not ours to
	// release.
	~ShmHold()
	{
		if (shm_ && !err_)
			zarnik_xka_res_shm_unlock(shm_);
	}
	// A copy would unlock the registry's mutex a second time.
	ShmHold(const ShmHold &) = delete;
	ShmHold &operator=(const ShmHold &) = delete;
	int error() const { return err_; }

	// The unit's count for placement: the common one with a registry.
	int count(const zarnik_xka_res_eu *eu, uint16_t *c) const
	{
		if (!shm_) {
			*c = eu->event_handlers_count;
			return 0;
		}
		const int err = zarnik_xka_res_shm_get_event_handlers_count(shm_, eu->eu_id, c);
		if (err)
			ZARNIK_LOG_ERR("Failed to get event handlers count for EU %u", eu->eu_id);
		return err;
	}

	// One more handler on the unit: in the registry, then locally.
	int take(zarnik_xka_res_eu *eu) const
	{
		// The registry goes first because it can fail: on an error neither count has changed, and
		// the local increment after it cannot fail.
		if (shm_) {
			const int err = zarnik_xka_res_shm_inc_event_handlers_count(shm_, eu->eu_id);
			if (err) {
				ZARNIK_LOG_ERR("Failed to increment event handlers count for EU %u", eu->eu_id);
				return err;
			}
		}
		eu->event_handlers_count++;
		return 0;
	}

private:
	zarnik_xka_res_shm_ctx *shm_;
	int err_ = 0;
};

} // namespace

// Sets the output only on success; on failure the half-built object is deleted and the caller's
// pointer is left as it was. A null or empty name means no registry, so counts are local only.
int zarnik_xka_res_init(zarnik_xka_res **out, const char *shm_name)
{
	auto *res = new (std::nothrow) zarnik_xka_res;
	if (!res) {
		ZARNIK_LOG_ERR("Failed to allocate XKA resources object");
		return -ENOMEM;
	}
	if (shm_name && shm_name[0]) {
		const int err = zarnik_xka_res_shm_init(&res->res_shm_ctx, shm_name, false);
		if (err) {
			ZARNIK_LOG_ERR("Failed to initialize shared memory, err(%d)", err);
			delete res;
			return err;
		}
	}
	*out = res;
	return 0;
}

// Accepts null. Handlers still counted are logged per unit and in total, but do not stop the
// teardown. The mutex is destroyed with the object, so no other thread may still be using it.
void zarnik_xka_res_uninit(zarnik_xka_res *res)
{
	if (!res)
		return;
	uint32_t leaked = 0;
	for (const auto &eu : res->eus) {
		if (eu.event_handlers_count) {
			ZARNIK_LOG_ERR("XKA resource leak detected: EU %u has %u unreleased event handlers", eu.eu_id,
				       eu.event_handlers_count);
			leaked += eu.event_handlers_count;
		}
	}
	if (leaked)
		ZARNIK_LOG_ERR("XKA resource management: %u total event handlers were not released!", leaked);
	zarnik_xka_res_free_groups(res);
	zarnik_xka_res_shm_uninit(res->res_shm_ctx);
	delete res;
}

// Reads and checks the whole partition before touching the manager, so a failed load leaves the
// previous units in place.
int zarnik_xka_res_load_from_partition_config_file(zarnik_xka_res *res, const char *path)
{
	std::vector<uint8_t> bytes;
	int err = read_file(path, bytes);
	zembra_resources *zr = nullptr;
	// Skipped when reading failed. Any failure to create the object is reported as -ENOENT.
	if (!err && zembra_resources_create(kPartitionApp, bytes.data(), bytes.size(), &zr) != 0) {
		ZARNIK_LOG_ERR("Failed to create XKA resources object from XKA partition config file, please check "
			       "that the format of the file is correct and app name is \"%s\", zembra_err(%d), "
			       "returning -ENOENT",
			       kPartitionApp, -ENOENT);
		err = -ENOENT;
	}
	if (err) {
		ZARNIK_LOG_ERR("Failed to get XKA partition object, err(%d)", err);
		return err;
	}
	uint32_t ngroups = 0, n = 0;
	// Groups in the partition only cause a warning; the units are still read one by one below.
	if (zembra_resources_get_eugs_num(zr, &ngroups) == 0 && ngroups)
		ZARNIK_LOG_WARN("XKA partition groups are not supported, %d were found.", int(ngroups));
	zembra_resources_get_eus_num(zr, &n);
	std::vector<uint32_t> ids;
	// An empty partition is not an error: the load succeeds and leaves the manager with no units.
	if (n == 0) {
		ZARNIK_LOG_WARN("No EUs found in XKA partition from config file");
	} else if (n > kXkaMaxEus) {
		ZARNIK_LOG_ERR("Number of EUs (%d) exceeds maximum allowed (%d)", int(n), int(kXkaMaxEus));
		err = -EINVAL;
	} else {
		ids.resize(n);
		if (zembra_resources_get_eus(zr, ids.data(), n) != 0) {
			ZARNIK_LOG_ERR("Failed to get EUs");
			err = -EINVAL;
		}
		// Establishes what set_units relies on: each id fits the 256-entry map and occurs once.
		// For ids 4, 7, 4 the third finds its flag already set and the load fails with -EINVAL.
		std::array<bool, kXkaMaxEus> seen{};
		for (uint32_t i = 0; !err && i < n; i++) {
			if (ids[i] >= kXkaMaxEus) {
				ZARNIK_LOG_ERR("EU ID %u is out of range (0-%d)", ids[i], int(kXkaMaxEus));
				err = -EINVAL;
			} else if (seen[ids[i]]) {
				ZARNIK_LOG_ERR("EU ID %u double definition", ids[i]);
				err = -EINVAL;
			} else {
				seen[ids[i]] = true;
			}
		}
	}
	// Runs on good and bad partitions alike. Its own error is returned only when nothing failed
	// before, so the first cause is not hidden.
	const int destroy_err = zembra_resources_destroy(zr);
	if (!err && destroy_err) {
		ZARNIK_LOG_ERR("Failed to free XKA resources object, ret(%d)", destroy_err);
		err = destroy_err;
	}
	if (err)
		return err;
	// Taken only for the swap, which keeps file reading and parsing outside the mutex.
	std::lock_guard<std::mutex> lk(res->lock);
	set_units(res, ids);
	return 0;
}

// Both ends are inclusive. Cores 1 to 2 give (2 - 1 + 1) * 16 = 32 units with ids 16 to 47. The
// last allowed core is 10, so the highest possible id is 175, within the map.
int zarnik_xka_res_load_from_core_range(zarnik_xka_res *res, uint32_t core_start, uint32_t core_end)
{
	// The order check also keeps the unsigned subtraction below from wrapping.
	if (core_start > core_end || core_end > kXkaLastCore) {
		ZARNIK_LOG_ERR("Invalid core range: start (%u) or end (%u) is out of range (0-%u)", core_start, core_end,
			       kXkaLastCore + 1);
		return -EINVAL;
	}
	std::vector<uint32_t> ids;
	const uint32_t n = (core_end - core_start + 1) * kXkaEusPerCore;
	for (uint32_t p = 0; p < n; p++)
		ids.push_back(core_start * kXkaEusPerCore + p);
	std::lock_guard<std::mutex> lk(res->lock);
	set_units(res, ids);
	return 0;
}

// The units must already be loaded, as the group stores pointers to them. Nothing stops a unit
// from being listed in several groups; its count is then shared between them.
int zarnik_xka_res_add_group(zarnik_xka_res *res, const uint32_t *ids, uint32_t count, uint16_t group_id)
{
	std::lock_guard<std::mutex> lk(res->lock);
	// Group ids index the vector directly, so adding id 5 first also creates empty groups 0 to 4.
	if (res->groups.size() < size_t(group_id) + 1)
		res->groups.resize(size_t(group_id) + 1);
	zarnik_xka_res_group &g = res->groups[group_id];
	// Only a group with units counts as existing, so an empty or freed one can be filled again.
	if (!g.eus.empty()) {
		ZARNIK_LOG_ERR("Group %u already exists", group_id);
		return -EEXIST;
	}
	// Collected aside and moved in at the end, so an invalid id leaves the group empty and not
	// partly filled.
	std::vector<zarnik_xka_res_eu *> eus;
	for (uint32_t i = 0; i < count; i++) {
		if (ids[i] >= kXkaMaxEus || !res->eu_map[ids[i]]) {
			ZARNIK_LOG_ERR("EU ID %u is invalid", ids[i]);
			return -EINVAL;
		}
		eus.push_back(res->eu_map[ids[i]]);
	}
	g.eus = std::move(eus);
	return 0;
}

void zarnik_xka_res_free_group(zarnik_xka_res *res, uint16_t group_id)
{
	std::lock_guard<std::mutex> lk(res->lock);
	// The slot itself stays, which keeps the ids of the other groups unchanged. Handler counts are
	// not touched.
	if (group_id < res->groups.size())
		res->groups[group_id].eus.clear();
}

void zarnik_xka_res_free_groups(zarnik_xka_res *res)
{
	std::lock_guard<std::mutex> lk(res->lock);
	res->groups.clear();
}

// Works on positions in load order, not on unit ids: each run of 16 loaded units is treated as one
// core. With 32 units and the scheduler on, NETDIM and AUX get 5 each, TX_SCHED and TX_POLL 1
// each, TX_EVENT and PRI 10 each.
int zarnik_xka_res_place_groups(zarnik_xka_res *res, bool tx_sched)
{
	std::array<std::vector<uint32_t>, ZARNIK_XKA_RES_FEATURE_MAX> ids;
	uint32_t count;
	std::vector<uint32_t> loaded;
	{
		// Copies the ids and lets go of the mutex, because zarnik_xka_res_add_group takes it again
		// and it is not recursive.
		std::lock_guard<std::mutex> lk(res->lock);
		count = uint32_t(res->eus.size());
		for (const auto &eu : res->eus)
			loaded.push_back(eu.eu_id);
	}
	const uint32_t cores = count / kXkaEusPerCore;
	// Slot is the position within a core. Slots 0 to 4 go to NETDIM on the first core and to AUX
	// on the others. With the scheduler on, slot 5 is TX_SCHED on core 0, TX_POLL on cores 1 to 5
	// and PRI beyond, and slots 6 to 10 are TX_EVENT.
	auto group_of = [tx_sched](uint32_t slot, uint32_t core) -> int {
		if (slot <= 4)
			return core == 0 ? ZARNIK_XKA_RES_FEATURE_NETDIM : ZARNIK_XKA_RES_FEATURE_AUX;
		if (!tx_sched)
			return ZARNIK_XKA_RES_FEATURE_PRI;
		if (slot == 5)
			return core == 0   ? ZARNIK_XKA_RES_FEATURE_TX_SCHED
			       : core <= 5 ? ZARNIK_XKA_RES_FEATURE_TX_POLL
					   : ZARNIK_XKA_RES_FEATURE_PRI;
		if (slot <= 10)
			return ZARNIK_XKA_RES_FEATURE_TX_EVENT;
		return ZARNIK_XKA_RES_FEATURE_PRI;
	};
	// Slot by slot, and within a slot core by core.
	for (uint32_t slot = 0; slot < kXkaEusPerCore; slot++)
		for (uint32_t core = 0; core < cores; core++)
			ids[size_t(group_of(slot, core))].push_back(loaded[slot + kXkaEusPerCore * core]);
	// Units that do not fill a whole core go to PRI: with 35 loaded, positions 32 to 34.
	for (uint32_t p = cores * kXkaEusPerCore; p < count; p++)
		ids[ZARNIK_XKA_RES_FEATURE_PRI].push_back(loaded[p]);
	// Groups without units are added too, so all six ids are valid. With the scheduler off its
	// three groups are empty, and acquiring from them gives -EINVAL.
	for (uint16_t g = 0; g < ZARNIK_XKA_RES_FEATURE_MAX; g++) {
		const int err = zarnik_xka_res_add_group(res, ids[g].data(), uint32_t(ids[g].size()), g);
		if (err) {
			ZARNIK_LOG_ERR("Failed to add group for feature %d, err(%d)", int(g), err);
			// Drops every group, so a failure does not leave a partial placement behind.
			zarnik_xka_res_free_groups(res);
			return err;
		}
	}
	return 0;
}

// Picks the least loaded unit of the group and counts one more handler on it. The output is
// written only on success.
int zarnik_xka_res_acquire_eu_from_group(zarnik_xka_res *res, uint16_t group_id, uint32_t *eu_id)
{
	std::lock_guard<std::mutex> lk(res->lock);
	if (group_id >= res->groups.size()) {
		ZARNIK_LOG_ERR("Invalid group ID %u (max %u)", group_id, uint32_t(res->groups.size()));
		return -EINVAL;
	}
	const zarnik_xka_res_group &g = res->groups[group_id];
	if (g.eus.empty()) {
		ZARNIK_LOG_ERR("Group %u has no allocated EUs", group_id);
		return -EINVAL;
	}
	// Declared after the manager's lock, so it is released first. It spans both the search and the
	// increment; otherwise another holder of the registry could fill the chosen unit in between.
	const ShmHold shm(res);
	if (shm.error())
		return shm.error();
	zarnik_xka_res_eu *best = nullptr;
	uint16_t best_count = 0;
	for (zarnik_xka_res_eu *eu : g.eus) {
		uint16_t c = 0;
		const int err = shm.count(eu, &c);
		if (err)
			return err;
		// The strict comparison keeps the first of equals: counts 3, 1, 1 select the second unit.
		if (!best || c < best_count) {
			best = eu;
			best_count = c;
		}
	}
	// If the lowest count has reached 128, no unit in the group has room.
	if (best_count >= kXkaMaxHandlersPerEu) {
		ZARNIK_LOG_ERR("All EUs at capacity (max %d event handlers per EU) for group %u",
			       int(kXkaMaxHandlersPerEu), group_id);
		return -ENOSPC;
	}
	const int err = shm.take(best);
	if (err)
		return err;
	*eu_id = best->eu_id;
	return 0;
}

// Takes the unit at a fixed position in the group. A full unit gives -ENOSPC; no other unit is
// tried.
int zarnik_xka_res_acquire_eu_from_group_at(zarnik_xka_res *res, uint16_t group_id, uint32_t index, uint32_t *eu_id)
{
	std::lock_guard<std::mutex> lk(res->lock);
	if (group_id >= res->groups.size()) {
		ZARNIK_LOG_ERR("Invalid group ID %u (max %u)", group_id, uint32_t(res->groups.size()));
		return -EINVAL;
	}
	const zarnik_xka_res_group &g = res->groups[group_id];
	if (index >= g.eus.size()) {
		ZARNIK_LOG_ERR("Invalid EU index %u for group %u (num_eus %u)", index, group_id,
			       uint32_t(g.eus.size()));
		return -EINVAL;
	}
	zarnik_xka_res_eu *eu = g.eus[index];
	const ShmHold shm(res);
	if (shm.error())
		return shm.error();
	uint16_t c = 0;
	int err = shm.count(eu, &c);
	if (err)
		return err;
	if (c >= kXkaMaxHandlersPerEu) {
		ZARNIK_LOG_ERR("EU %u at index %u in group %u is at capacity (max %d event handlers per EU)", eu->eu_id,
			       index, group_id, int(kXkaMaxHandlersPerEu));
		return -ENOSPC;
	}
	err = shm.take(eu);
	if (err)
		return err;
	*eu_id = eu->eu_id;
	return 0;
}

// Addresses a unit by id and ignores groups. An id beyond the map gives -EINVAL, one that was not
// loaded -ENOENT.
int zarnik_xka_res_acquire_eu_at(zarnik_xka_res *res, uint32_t eu_id)
{
	std::lock_guard<std::mutex> lk(res->lock);
	if (eu_id >= kXkaMaxEus) {
		ZARNIK_LOG_ERR("EU ID %u is out of range (0-%d)", eu_id, int(kXkaMaxEus - 1));
		return -EINVAL;
	}
	zarnik_xka_res_eu *eu = res->eu_map[eu_id];
	if (!eu) {
		ZARNIK_LOG_ERR("EU %u not found", eu_id);
		return -ENOENT;
	}
	const ShmHold shm(res);
	if (shm.error())
		return shm.error();
	uint16_t c = 0;
	const int err = shm.count(eu, &c);
	if (err)
		return err;
	if (c >= kXkaMaxHandlersPerEu) {
		ZARNIK_LOG_ERR("EU %u is at capacity (max %d event handlers)", eu_id, int(kXkaMaxHandlersPerEu));
		return -ENOSPC;
	}
	return shm.take(eu);
}

// Reports nothing to the caller; failures are only logged. A registry that cannot be locked, read
// or decremented ends the call before the local count changes.
void zarnik_xka_res_release_eu(zarnik_xka_res *res, uint32_t eu_id)
{
	std::lock_guard<std::mutex> lk(res->lock);
	if (eu_id >= kXkaMaxEus) {
		ZARNIK_LOG_ERR("EU ID %u is out of range (0-%d)", eu_id, int(kXkaMaxEus - 1));
		return;
	}
	zarnik_xka_res_eu *eu = res->eu_map[eu_id];
	if (!eu) {
		ZARNIK_LOG_ERR("EU %u not found during release", eu_id);
		return;
	}
	if (zarnik_xka_res_shm_ctx *shm = res->res_shm_ctx) {
		if (zarnik_xka_res_shm_lock(shm)) {
			ZARNIK_LOG_ERR("Failed to lock shared memory");
			return;
		}
		uint16_t c = 0;
		int err = zarnik_xka_res_shm_get_event_handlers_count(shm, eu_id, &c);
		if (err) {
			ZARNIK_LOG_ERR("Failed to get event handlers count for EU %u", eu_id);
		} else if (c == 0) {
			ZARNIK_LOG_ERR("Attempt to release event handlers from EU %u with zero shared count", eu_id);
		} else if ((err = zarnik_xka_res_shm_dec_event_handlers_count(shm, eu_id)) != 0) {
			ZARNIK_LOG_ERR("Failed to decrement event handlers count for EU %u", eu_id);
		}
		// Comes before the early return below, so a failed update does not leave the registry
		// locked.
		zarnik_xka_res_shm_unlock(shm);
		if (err)
			return;
	}
	// The count is an unsigned 16-bit value, so decrementing zero would wrap to 65535 and make the
	// unit look full.
	if (eu->event_handlers_count == 0) {
		ZARNIK_LOG_ERR("Attempt to release event handlers from EU %u with zero local count", eu_id);
		return;
	}
	eu->event_handlers_count--;
}

// Lowers the registry's count and leaves the local one alone. Without a registry there is nothing
// to do and the result is 0.
int zarnik_xka_res_release_eu_shm_only(zarnik_xka_res *res, uint32_t eu_id)
{
	zarnik_xka_res_shm_ctx *shm = res->res_shm_ctx;
	if (!shm)
		return 0;
	int err = zarnik_xka_res_shm_lock(shm);
	if (err) {
		ZARNIK_LOG_ERR("Failed to lock shared memory, err(%d)", err);
		return err;
	}
	err = zarnik_xka_res_shm_dec_event_handlers_count(shm, eu_id);
	if (err)
		ZARNIK_LOG_ERR("Failed to decrement event handlers count, err(%d)", err);
	zarnik_xka_res_shm_unlock(shm);
	return err;
}

// Returns 0 both for an unknown group id and for an empty group; only the first is logged.
uint32_t zarnik_xka_res_get_group_num_eus(zarnik_xka_res *res, uint16_t group_id)
{
	std::lock_guard<std::mutex> lk(res->lock);
	if (group_id >= res->groups.size()) {
		ZARNIK_LOG_ERR("Invalid EU's group ID %u (max %u)", group_id, uint32_t(res->groups.size()));
		return 0;
	}
	return uint32_t(res->groups[group_id].eus.size());
}

uint32_t zarnik_xka_res_get_num_eus(zarnik_xka_res *res)
{
	std::lock_guard<std::mutex> lk(res->lock);
	return uint32_t(res->eus.size());
}

int zarnik_xka_res_get_shm_fd(zarnik_xka_res *res)
{
	return zarnik_xka_res_shm_get_fd(res->res_shm_ctx);
}

// Overwrites the registry's count of each loaded unit with this manager's local count, in one hold
// of the registry's mutex. A failure stops the loop, and units already written keep their new
// values.
int zarnik_xka_res_override_shm(zarnik_xka_res *res)
{
	if (!res->res_shm_ctx)
		return 0;
	std::lock_guard<std::mutex> lk(res->lock);
	const ShmHold shm(res);
	if (shm.error())
		return shm.error();
	for (const auto &eu : res->eus) {
		const int err = zarnik_xka_res_shm_set_event_handlers_count(res->res_shm_ctx, eu.eu_id,
									     eu.event_handlers_count);
		if (err) {
			ZARNIK_LOG_ERR("Failed to set event handlers count for EU %u", eu.eu_id);
			return err;
		}
	}
	return 0;
}

// The caller owns the returned tree and frees it with cJSON_Delete. Null means the registry could
// not be read or memory ran out.
cJSON *zarnik_xka_res_query(zarnik_xka_res *res, const char *const *names, uint32_t count)
{
	std::lock_guard<std::mutex> lk(res->lock);
	const ShmHold shm(res);
	if (shm.error())
		return nullptr;
	const bool with_shm = res->res_shm_ctx != nullptr;
	// The registry's counts, read once.
	std::array<uint16_t, kXkaMaxEus> shm_count{};
	// Done before any JSON exists, so a failure has nothing to free. Without a registry the array
	// stays zero and the shared fields are left out.
	for (const auto &eu : res->eus)
		if (with_shm && shm.count(&eu, &shm_count[eu.eu_id]))
			return nullptr;

	cJSON *root = cJSON_CreateObject();
	cJSON *eus = cJSON_CreateArray();
	cJSON *groups = cJSON_CreateArray();
	if (!root || !eus || !groups) {
		ZARNIK_LOG_ERR("Failed to create json object, err: %d", ENOMEM);
		cJSON_Delete(root);
		cJSON_Delete(eus);
		cJSON_Delete(groups);
		return nullptr;
	}
	// cJSON_Add*ToObject return the added item, null when out of memory.
	bool ok = true;
	// Tries the add first and then combines the results, so one failure is remembered through all
	// later adds.
	auto num = [&ok](cJSON *o, const char *key, double v) { ok = cJSON_AddNumberToObject(o, key, v) && ok; };
	uint64_t total = 0, shm_total = 0;
	for (const auto &eu : res->eus) {
		total += eu.event_handlers_count;
		shm_total += shm_count[eu.eu_id];
	}
	num(root, "total_eus", double(res->eus.size()));
	num(root, "total_event_handlers", double(total));
	if (with_shm)
		num(root, "total_shm_event_handlers_count", double(shm_total));
	// The capacity at 128 handlers per unit: 32 units give 4096.
	num(root, "max_event_handlers", double(res->eus.size() * kXkaMaxHandlersPerEu));
	cJSON_AddItemToObject(root, "eus", eus);
	for (const auto &eu : res->eus) {
		cJSON *e = cJSON_CreateObject();
		if (!e) {
			ok = false;
			break;
		}
		cJSON_AddItemToArray(eus, e);
		num(e, "eu_id", eu.eu_id);
		num(e, "event_handlers_count", eu.event_handlers_count);
		if (with_shm)
			num(e, "shm_event_handlers_count", shm_count[eu.eu_id]);
	}
	num(root, "num_groups", double(res->groups.size()));
	// Attached even when the unit loop broke off, so deleting the root below frees this array too.
	cJSON_AddItemToObject(root, "groups", groups);
	for (size_t gi = 0; ok && gi < res->groups.size(); gi++) {
		const zarnik_xka_res_group &g = res->groups[gi];
		cJSON *o = cJSON_CreateObject();
		cJSON *ids = cJSON_CreateArray();
		if (!o || !ids) {
			// Neither item belongs to the tree yet, so both are deleted here; cJSON_Delete accepts
			// null.
			cJSON_Delete(o);
			cJSON_Delete(ids);
			ok = false;
			break;
		}
		cJSON_AddItemToArray(groups, o);
		uint64_t gtotal = 0, gshm = 0;
		num(o, "group_id", double(gi));
		// Names are optional: a group past the end of the list, or with a null entry, is written
		// without one.
		if (names && gi < count && names[gi])
			ok = cJSON_AddStringToObject(o, "name", names[gi]) && ok;
		num(o, "num_eus", double(g.eus.size()));
		cJSON_AddItemToObject(o, "eus_ids", ids);
		for (const zarnik_xka_res_eu *eu : g.eus) {
			cJSON *id = cJSON_CreateNumber(eu->eu_id);
			ok = id && ok;
			if (id)
				cJSON_AddItemToArray(ids, id);
			gtotal += eu->event_handlers_count;
			gshm += shm_count[eu->eu_id];
		}
		num(o, "total_event_handlers", double(gtotal));
		if (with_shm)
			num(o, "total_shm_event_handlers_count", double(gshm));
		num(o, "max_event_handlers", double(g.eus.size() * kXkaMaxHandlersPerEu));
	}
	if (!ok) {
		ZARNIK_LOG_ERR("Failed to create json object, err: %d", ENOMEM);
		cJSON_Delete(root);
		return nullptr;
	}
	return root;
}
