/*
 * SF recovery registry: the entry operations and the two lists. Everything in
 * the segment can be written by other processes, so every index is checked
 * before use, every walk is bounded and stored strings are checked when they
 * are read back.
 */
#include <cerrno>
#include <cstring>

#include <zarnik/zarnik_log.h>

#include "vnet_sf_mgmt/vnet_sf_shm.h"
#include "vnet_sf_mgmt/vnet_sf_sysfs.h"
#include "vnet_sf_shm_internal.h"

using namespace vnet_sf_shm_internal;

namespace {

constexpr uint32_t invalid_idx = VNET_SF_SHM_INVALID_IDX;
constexpr uint32_t max_entries = VNET_SF_SHM_MAX_ENTRIES;

bool idx_ok(uint32_t idx)
{
	return idx < max_entries;
}

/* Result of a search of the used list. */
enum class walk_result { found, absent, corrupt };

/* Logs a list found broken; the caller decides what follows. */
void log_bad_index(uint32_t idx)
{
	ZARNIK_LOG_ERR("Shared memory corrupt list index %u out of bounds", idx);
}

void log_bad_links(uint32_t idx)
{
	ZARNIK_LOG_ERR("Shared memory corrupt list links at index %u", idx);
}

void log_cycle()
{
	ZARNIK_LOG_ERR("Shared memory cycle detected after %u entries", max_entries);
}

/*
 * Calls visit(idx) for each entry of the used list, reading the next index
 * before the visit (so a visit may free its entry). visit returns false to
 * stop. Returns corrupt on a bad index or a cycle.
 */
template <typename Visit>
walk_result walk_used(vnet_sf_shm *shm, Visit visit)
{
	uint32_t idx = shm->list_head;

	for (uint32_t steps = 0; idx != invalid_idx; steps++) {
		if (!idx_ok(idx)) {
			log_bad_index(idx);
			return walk_result::corrupt;
		}
		if (steps == max_entries) {
			log_cycle();
			return walk_result::corrupt;
		}
		uint32_t next = shm->entries[idx].next;
		if (!visit(idx))
			return walk_result::found;
		idx = next;
	}
	return walk_result::absent;
}

walk_result find(vnet_sf_shm *shm, uint32_t pfnum, uint32_t sfnum, uint32_t *found)
{
	return walk_used(shm, [&](uint32_t idx) {
		const vnet_sf_shm_entry &e = shm->entries[idx];

		if (e.pfnum == pfnum && e.sfnum == sfnum) {
			*found = idx;
			return false;
		}
		return true;
	});
}

/* Takes a used entry off its list after checking its links; false (nothing
 * changed) when they do not agree with their neighbours. */
bool unlink_entry(vnet_sf_shm *shm, uint32_t idx)
{
	vnet_sf_shm_entry &e = shm->entries[idx];
	uint32_t prev = e.prev;
	uint32_t next = e.next;

	if (prev == invalid_idx ? shm->list_head != idx : !idx_ok(prev) || shm->entries[prev].next != idx)
		return false;
	if (next != invalid_idx && (!idx_ok(next) || shm->entries[next].prev != idx))
		return false;
	if (prev == invalid_idx)
		shm->list_head = next;
	else
		shm->entries[prev].next = next;
	if (next != invalid_idx)
		shm->entries[next].prev = prev;
	if (shm->num_entries > 0)
		shm->num_entries--;
	return true;
}

/* Zeroes a slot and pushes it on the free list. */
void free_slot(vnet_sf_shm *shm, uint32_t idx)
{
	memset(&shm->entries[idx], 0, sizeof(shm->entries[idx]));
	shm->entries[idx].next = shm->free_head;
	shm->free_head = idx;
}

/* Lists found broken during an entry operation: nothing in the segment can be
 * trusted any more, so the registry is marked defective and is purged by the
 * next process that attaches alone. */
int corrupt(vnet_sf_shm_ctx *ctx)
{
	ZARNIK_LOG_ERR("Shared memory \"%s\": lists are corrupt, marking as defective", ctx->name);
	mark_defective(ctx->shm);
	return -EIO;
}

/* A slot for a new entry: a freed one first, then an untouched one.
 * 0, -ENOMEM when there is none, -EIO when the free list is broken. */
int take_slot(vnet_sf_shm_ctx *ctx, uint32_t *slot)
{
	vnet_sf_shm *shm = ctx->shm;
	uint32_t idx = shm->free_head;

	if (idx != invalid_idx) {
		/* Freed slots are zeroed whole but for their link. */
		if (!idx_ok(idx) || idx >= shm->num_allocated ||
		    shm->entries[idx].state != VNET_SF_SHM_ENTRY_STATE_EMPTY) {
			log_bad_index(idx);
			return corrupt(ctx);
		}
		shm->free_head = shm->entries[idx].next;
		*slot = idx;
		return 0;
	}
	if (shm->num_allocated < max_entries) {
		*slot = shm->num_allocated++;
		return 0;
	}
	return -ENOMEM;
}

/* Whether the stored path and name may be used: a READY entry (and any
 * entry that holds either) must hold a sound sysfs path whose last component
 * is the stored device name. */
bool entry_strings_sound(const vnet_sf_shm_entry &e)
{
	const char *path = e.sys_path;
	const char *name = e.sys_name;
	size_t path_len = strnlen(path, sizeof(e.sys_path));
	size_t name_len = strnlen(name, sizeof(e.sys_name));

	if (e.state != VNET_SF_SHM_ENTRY_STATE_READY && path_len == 0 && name_len == 0)
		return true;
	if (path_len == sizeof(e.sys_path) || name_len == sizeof(e.sys_name))
		return false;
	if (!vnet_sf_sys_path_valid(path) || !vnet_sf_sys_name_valid(name))
		return false;
	return path_len > name_len && path[path_len - name_len - 1] == '/' &&
	       strcmp(path + path_len - name_len, name) == 0;
}

/* Copies an entry out with both strings terminated inside their fields. */
void copy_out(const vnet_sf_shm_entry &e, vnet_sf_shm_entry *out)
{
	memcpy(out, &e, sizeof(*out));
	out->sys_path[sizeof(out->sys_path) - 1] = '\0';
	out->sys_name[sizeof(out->sys_name) - 1] = '\0';
}

/* Holds the registry mutex for one entry operation. */
class shm_guard {
public:
	explicit shm_guard(vnet_sf_shm_ctx *ctx) : ctx_(ctx), ret_(vnet_sf_shm_lock(ctx))
	{
		if (ret_)
			ZARNIK_LOG_ERR("Failed to lock SHM: %d", ret_);
	}
	~shm_guard()
	{
		if (!ret_)
			vnet_sf_shm_unlock(ctx_);
	}
	shm_guard(const shm_guard &) = delete;
	shm_guard &operator=(const shm_guard &) = delete;

	int error() const { return ret_; }

private:
	vnet_sf_shm_ctx *ctx_;
	int ret_;
};

/* Under the guard's lock, finds the entry of (pfnum, sfnum): 0 with *idx set,
 * -ENOENT when there is none, or the failure (no lock, corrupt lists). */
int locate(const shm_guard &guard, vnet_sf_shm_ctx *ctx, uint32_t pfnum, uint32_t sfnum, uint32_t *idx)
{
	if (guard.error())
		return guard.error();
	switch (find(ctx->shm, pfnum, sfnum, idx)) {
	case walk_result::corrupt:
		return corrupt(ctx);
	case walk_result::absent:
		return -ENOENT;
	case walk_result::found:
		break;
	}
	return 0;
}

} // namespace

namespace vnet_sf_shm_internal {

void purge(vnet_sf_shm *shm)
{
	shm->num_entries = 0;
	shm->num_allocated = 0;
	shm->list_head = invalid_idx;
	shm->free_head = invalid_idx;
}

void reset_orphaned(const char *name, vnet_sf_shm *shm)
{
	/* Nobody holds anything any more. */
	walk_result res = walk_used(shm, [&](uint32_t idx) {
		shm->entries[idx].ref_count = 0;
		return true;
	});
	/* Creations and deletions that no living process will finish. */
	if (res != walk_result::corrupt) {
		bool broken = false;

		res = walk_used(shm, [&](uint32_t idx) {
			uint32_t state = shm->entries[idx].state;

			if (state != VNET_SF_SHM_ENTRY_STATE_CREATING && state != VNET_SF_SHM_ENTRY_STATE_DESTROYING)
				return true;
			if (!unlink_entry(shm, idx)) {
				log_bad_links(idx);
				broken = true;
				return false;
			}
			free_slot(shm, idx);
			return true;
		});
		if (broken)
			res = walk_result::corrupt;
	}
	if (res == walk_result::corrupt) {
		ZARNIK_LOG_WARN("Shared memory \"%s\" lists are corrupt, purging all entries", name);
		purge(shm);
	}
}

} // namespace vnet_sf_shm_internal

int vnet_sf_shm_entry_create(struct vnet_sf_shm_ctx *ctx, uint32_t pfnum, uint32_t sfnum)
{
	shm_guard guard(ctx);
	if (guard.error())
		return guard.error();

	vnet_sf_shm *shm = ctx->shm;
	uint32_t idx;
	switch (find(shm, pfnum, sfnum, &idx)) {
	case walk_result::corrupt:
		return corrupt(ctx);
	case walk_result::found:
		switch (shm->entries[idx].state) {
		case VNET_SF_SHM_ENTRY_STATE_CREATING:
			return -EINPROGRESS;
		case VNET_SF_SHM_ENTRY_STATE_READY:
			return -EEXIST;
		case VNET_SF_SHM_ENTRY_STATE_DESTROYING:
			return -EBUSY;
		default:
			return -EINVAL;
		}
	case walk_result::absent:
		break;
	}

	uint32_t head = shm->list_head;
	if (head != invalid_idx && !idx_ok(head)) {
		log_bad_index(head);
		return corrupt(ctx);
	}
	int ret = take_slot(ctx, &idx);
	if (ret == -ENOMEM)
		ZARNIK_LOG_ERR("No free SHM entry available for PF%u SF%u", pfnum, sfnum);
	if (ret)
		return ret;

	vnet_sf_shm_entry &e = shm->entries[idx];
	memset(&e, 0, sizeof(e));
	e.next = head;
	e.prev = invalid_idx;
	if (head != invalid_idx)
		shm->entries[head].prev = idx;
	shm->list_head = idx;
	shm->num_entries++;
	e.state = VNET_SF_SHM_ENTRY_STATE_CREATING;
	e.pfnum = pfnum;
	e.sfnum = sfnum;
	e.ref_count = 1;
	return 0;
}

int vnet_sf_shm_entry_set_ready(struct vnet_sf_shm_ctx *ctx, uint32_t pfnum, uint32_t sfnum, const char *sys_path,
				const char *sys_name)
{
	if (!sys_path || !sys_name) {
		ZARNIK_LOG_ERR("NULL sys_path or sys_name for PF%u SF%u", pfnum, sfnum);
		return -EINVAL;
	}
	/* Whatever is stored here is later written to the driver's bind and
	 * unbind files: store only the exact shape of an SF device, never a cut
	 * string. */
	vnet_sf_shm_entry probe = {};
	probe.state = VNET_SF_SHM_ENTRY_STATE_READY;
	size_t path_len = strnlen(sys_path, sizeof(probe.sys_path));
	size_t name_len = strnlen(sys_name, sizeof(probe.sys_name));
	if (path_len < sizeof(probe.sys_path) && name_len < sizeof(probe.sys_name)) {
		memcpy(probe.sys_path, sys_path, path_len);
		memcpy(probe.sys_name, sys_name, name_len);
	}
	if (!entry_strings_sound(probe)) {
		ZARNIK_LOG_ERR("Invalid sys_path or sys_name for PF%u SF%u", pfnum, sfnum);
		return -EINVAL;
	}

	shm_guard guard(ctx);
	uint32_t idx;
	int ret = locate(guard, ctx, pfnum, sfnum, &idx);
	if (ret == -ENOENT)
		ZARNIK_LOG_WARN("SHM entry not found for PF%u SF%u during bind, skipping...", pfnum, sfnum);
	if (ret)
		return ret;
	vnet_sf_shm *shm = ctx->shm;
	vnet_sf_shm_entry &e = shm->entries[idx];
	if (e.state != VNET_SF_SHM_ENTRY_STATE_CREATING) {
		ZARNIK_LOG_ERR("SHM entry for PF%u SF%u is not in creating state, cannot bind", pfnum, sfnum);
		return -EINVAL;
	}
	memcpy(e.sys_path, probe.sys_path, sizeof(e.sys_path));
	memcpy(e.sys_name, probe.sys_name, sizeof(e.sys_name));
	e.state = VNET_SF_SHM_ENTRY_STATE_READY;
	return 0;
}

int vnet_sf_shm_entry_remove(struct vnet_sf_shm_ctx *ctx, uint32_t pfnum, uint32_t sfnum)
{
	shm_guard guard(ctx);
	uint32_t idx;
	int ret = locate(guard, ctx, pfnum, sfnum, &idx);
	if (ret == -ENOENT)
		ZARNIK_LOG_WARN("SHM entry not found for PF%u SF%u during remove, skipping...", pfnum, sfnum);
	if (ret)
		return ret;
	vnet_sf_shm *shm = ctx->shm;
	uint32_t refs = shm->entries[idx].ref_count;
	if (refs > 1) {
		ZARNIK_LOG_ERR("Removing SHM entry PF%u SF%u with ref_count=%u is not allowed", pfnum, sfnum, refs);
		return -EBUSY;
	}
	if (!unlink_entry(shm, idx)) {
		log_bad_links(idx);
		return corrupt(ctx);
	}
	free_slot(shm, idx);
	return 0;
}

int vnet_sf_shm_entry_start_destroy(struct vnet_sf_shm_ctx *ctx, uint32_t pfnum, uint32_t sfnum)
{
	shm_guard guard(ctx);
	uint32_t idx;
	int ret = locate(guard, ctx, pfnum, sfnum, &idx);
	if (ret == -ENOENT)
		ZARNIK_LOG_WARN("SHM entry not found for PF%u SF%u during destroying, skipping...", pfnum, sfnum);
	if (ret)
		return ret;
	vnet_sf_shm *shm = ctx->shm;
	vnet_sf_shm_entry &e = shm->entries[idx];
	if (e.ref_count > 1) {
		ZARNIK_LOG_DBG("SHM entry for PF%u SF%u is still in use by %u apps, cannot destroy", pfnum, sfnum,
			       e.ref_count);
		return -EBUSY;
	}
	if (e.state == VNET_SF_SHM_ENTRY_STATE_DESTROYING) {
		ZARNIK_LOG_DBG("SHM entry for PF%u SF%u is already being destroyed", pfnum, sfnum);
		return -EBUSY;
	}
	e.state = VNET_SF_SHM_ENTRY_STATE_DESTROYING;
	return 0;
}

int vnet_sf_shm_ref_get(struct vnet_sf_shm_ctx *ctx, uint32_t pfnum, uint32_t sfnum, struct vnet_sf_shm_entry *entry)
{
	shm_guard guard(ctx);
	uint32_t idx;
	int ret = locate(guard, ctx, pfnum, sfnum, &idx);
	if (ret)
		return ret;
	vnet_sf_shm *shm = ctx->shm;
	vnet_sf_shm_entry &e = shm->entries[idx];
	switch (e.state) {
	case VNET_SF_SHM_ENTRY_STATE_READY:
		break;
	case VNET_SF_SHM_ENTRY_STATE_DESTROYING:
		return -EBUSY;
	case VNET_SF_SHM_ENTRY_STATE_CREATING:
		return -EINPROGRESS;
	default:
		return -EINVAL;
	}
	if (!entry_strings_sound(e)) {
		ZARNIK_LOG_ERR("SHM entry for PF%u SF%u holds an invalid sys_path or sys_name", pfnum, sfnum);
		return -EINVAL;
	}
	if (e.ref_count == UINT32_MAX) {
		ZARNIK_LOG_ERR("SHM entry for PF%u SF%u has reached the maximum ref_count", pfnum, sfnum);
		return -EOVERFLOW;
	}
	e.ref_count++;
	if (entry)
		copy_out(e, entry);
	return 0;
}

int vnet_sf_shm_ref_put(struct vnet_sf_shm_ctx *ctx, uint32_t pfnum, uint32_t sfnum)
{
	shm_guard guard(ctx);
	uint32_t idx;
	int ret = locate(guard, ctx, pfnum, sfnum, &idx);
	if (ret == -ENOENT)
		ZARNIK_LOG_ERR("SHM entry not found for PF%u SF%u during ref_put", pfnum, sfnum);
	if (ret)
		return ret;
	vnet_sf_shm *shm = ctx->shm;
	vnet_sf_shm_entry &e = shm->entries[idx];
	if (e.ref_count == 0) {
		ZARNIK_LOG_ERR("SHM entry for PF%u SF%u has no references, cannot decrement ref_count.", pfnum, sfnum);
		return -EBUSY;
	}
	e.ref_count--;
	return 0;
}

int vnet_sf_shm_lookup(struct vnet_sf_shm_ctx *ctx, uint32_t pfnum, uint32_t sfnum, struct vnet_sf_shm_entry *entry)
{
	if (!entry) {
		ZARNIK_LOG_ERR("Output entry context is NULL");
		return -EINVAL;
	}

	shm_guard guard(ctx);
	uint32_t idx;
	int ret = locate(guard, ctx, pfnum, sfnum, &idx);
	if (ret)
		return ret;
	vnet_sf_shm *shm = ctx->shm;
	const vnet_sf_shm_entry &e = shm->entries[idx];
	if (!entry_strings_sound(e)) {
		ZARNIK_LOG_ERR("SHM entry for PF%u SF%u holds an invalid sys_path or sys_name", pfnum, sfnum);
		return -EINVAL;
	}
	copy_out(e, entry);
	return 0;
}

int vnet_sf_shm_update_oe_vhca_id(struct vnet_sf_shm_ctx *ctx, uint32_t pfnum, uint32_t sfnum, uint16_t oe_vhca_id)
{
	shm_guard guard(ctx);
	uint32_t idx;
	int ret = locate(guard, ctx, pfnum, sfnum, &idx);
	if (ret == -ENOENT)
		ZARNIK_LOG_ERR("SHM entry not found for PF%u SF%u during update_oe_vhca_id", pfnum, sfnum);
	if (ret)
		return ret;
	vnet_sf_shm *shm = ctx->shm;
	shm->entries[idx].oe_vhca_id = oe_vhca_id;
	shm->entries[idx].oe_vhca_id_valid = 1;
	return 0;
}

int vnet_sf_shm_clear_oe_vhca_id(struct vnet_sf_shm_ctx *ctx, uint32_t pfnum, uint32_t sfnum)
{
	shm_guard guard(ctx);
	uint32_t idx;
	int ret = locate(guard, ctx, pfnum, sfnum, &idx);
	if (ret == -ENOENT)
		ZARNIK_LOG_ERR("SHM entry not found for PF%u SF%u during clear_oe_vhca_id", pfnum, sfnum);
	if (ret)
		return ret;
	vnet_sf_shm *shm = ctx->shm;
	shm->entries[idx].oe_vhca_id_valid = 0;
	return 0;
}
