/* Pieces of the SF recovery registry shared by its source files. */
#pragma once

#include <cstdint>

#include "vnet_sf_mgmt/vnet_sf_shm.h"

namespace vnet_sf_shm_internal {

/* `state` is read without the mutex by attaching processes. */
inline uint32_t state_load(const vnet_sf_shm *shm)
{
	return __atomic_load_n(&shm->state, __ATOMIC_ACQUIRE);
}

inline void state_store(vnet_sf_shm *shm, uint32_t state)
{
	__atomic_store_n(&shm->state, state, __ATOMIC_RELEASE);
}

inline void mark_defective(vnet_sf_shm *shm)
{
	__atomic_fetch_or(&shm->state, static_cast<uint32_t>(VNET_SF_SHM_STATE_DEFECTIVE), __ATOMIC_RELEASE);
}

/* Empties both lists; the entry bytes stay until a slot is taken again. */
void purge(vnet_sf_shm *shm);

/*
 * What a process that finds itself alone does with the lists, under the
 * mutex: every holder count goes to 0 and entries that were being created or
 * destroyed are freed. Lists found corrupt are purged. Never fails.
 */
void reset_orphaned(const char *name, vnet_sf_shm *shm);

/* Takes the legacy per-SF record files over into a new registry and
 * removes them. */
void migrate_from_kvstore_files(vnet_sf_shm_ctx *ctx);

} // namespace vnet_sf_shm_internal
