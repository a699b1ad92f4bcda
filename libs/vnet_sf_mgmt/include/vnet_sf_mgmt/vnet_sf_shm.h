/*
 * SF recovery registry: one named POSIX shared-memory segment, shared by every
 * process of the machine that creates SFs, listing each SF by (PF number, SF
 * number) with its sysfs path and device name, its other-end VHCA id, a
 * creation state and the number of processes that hold it.
 *
 * The segment's layout is a format between processes and is fixed byte for
 * byte; integers are in host byte order. The segment and its lock file
 * ("/dev/shm/.<name>.lock") are created with mode 0600 and outlive every
 * process. Every entry operation runs under the robust process-shared mutex
 * in the segment; a holder that dies inside it leaves the registry DEFECTIVE
 * (every entry operation fails with -5) until a process that finds no other
 * process attached purges it.
 *
 * Stored paths and names are checked with vnet_sf_sys_path_valid() and
 * vnet_sf_sys_name_valid() when stored and again whenever they are read
 * back: a READY entry that no longer holds a sound path and name is refused.
 */
#ifndef VNET_SF_MGMT_VNET_SF_SHM_H
#define VNET_SF_MGMT_VNET_SF_SHM_H

#include <pthread.h>
#include <stdbool.h>
#include <stddef.h>
#include <stdint.h>

#include <zarnik/zarnik_export.h>

ZARNIK_BEGIN_DECLS

#define VNET_SF_SHM_MAGIC_STR "QZSFR" /* the first five bytes of `magic`; three zero bytes follow */
#define VNET_SF_SHM_VERSION_MAJOR 1
#define VNET_SF_SHM_VERSION_MINOR 0
#define VNET_SF_SHM_VERSION ((VNET_SF_SHM_VERSION_MAJOR << 16) | VNET_SF_SHM_VERSION_MINOR)
#define VNET_SF_SHM_MAX_ENTRIES 4096
#define VNET_SF_SHM_INVALID_IDX 0xFFFFFFFFu
#define VNET_SF_SHM_LOCK_SLOT_SIZE 48
#define VNET_SF_SHM_SYS_PATH_LEN 512
#define VNET_SF_SHM_SYS_NAME_LEN 64
#define VNET_SF_SHM_SIZE 2621568u
/* Directory of the lock files and of the legacy per-SF record files. */
#define VNET_SF_SHM_LOCK_DIR "/dev/shm"
#define VNET_SF_SHM_LEGACY_DIR "/opt/dravolin/drvn_zarnik/recovery/sf"

enum vnet_sf_shm_state_flags {
	VNET_SF_SHM_STATE_READY = 1,
	VNET_SF_SHM_STATE_DEFECTIVE = 2,
};

enum vnet_sf_shm_entry_state {
	VNET_SF_SHM_ENTRY_STATE_EMPTY = 0,
	VNET_SF_SHM_ENTRY_STATE_CREATING = 1,
	VNET_SF_SHM_ENTRY_STATE_READY = 2,
	VNET_SF_SHM_ENTRY_STATE_DESTROYING = 3,
};

/* One SF, 640 bytes. On the used list (newest first) through next/prev, or
 * on the free list through next; VNET_SF_SHM_INVALID_IDX ends a list. */
struct vnet_sf_shm_entry {
	uint32_t next;
	uint32_t prev;
	uint32_t state; /* enum vnet_sf_shm_entry_state */
	uint32_t pfnum;
	uint32_t sfnum;
	uint32_t ref_count; /* processes that hold the SF */
	char sys_path[VNET_SF_SHM_SYS_PATH_LEN]; /* NUL-terminated */
	char sys_name[VNET_SF_SHM_SYS_NAME_LEN]; /* NUL-terminated */
	uint16_t oe_vhca_id;
	uint8_t oe_vhca_id_valid;
	uint8_t reserved[37];
} __attribute__((aligned(64)));

/* The segment: a 128-byte header and the entry array. */
struct vnet_sf_shm {
	uint64_t magic;
	uint32_t version; /* major << 16 | minor */
	uint32_t state;   /* enum vnet_sf_shm_state_flags */
	union {
		pthread_mutex_t lock; /* process-shared, robust */
		uint8_t lock_slot[VNET_SF_SHM_LOCK_SLOT_SIZE];
	};
	uint32_t num_entries;   /* entries on the used list */
	uint32_t num_allocated; /* slots ever taken from the array */
	uint32_t list_head;
	uint32_t free_head;
	uint8_t reserved[48];
	struct vnet_sf_shm_entry entries[VNET_SF_SHM_MAX_ENTRIES];
};

/* A process's handle on the registry, shared by all its threads. */
struct vnet_sf_shm_ctx {
	int fd;        /* the segment, carrying this process's shared file lock; -1 when none */
	size_t size;   /* mapped length */
	struct vnet_sf_shm *shm;
	char name[255];
};

/* Opens the registry `name` ("/" and up to 253 more characters, no other
 * "/"), creating it (and taking over the legacy record files) when missing;
 * with `persist_only` only attaches to an existing one. 0 or a negative errno;
 * on failure *ctx is set to null. */
ZARNIK_EXPORT int vnet_sf_shm_init(struct vnet_sf_shm_ctx **ctx, const char *name, bool persist_only);
/* Unmaps, closes (dropping the shared file lock) and frees; null is accepted. */
ZARNIK_EXPORT void vnet_sf_shm_uninit(struct vnet_sf_shm_ctx *ctx);
/* Takes the registry mutex: 0, -5 when the registry is or becomes defective,
 * or the negated mutex error. */
ZARNIK_EXPORT int vnet_sf_shm_lock(struct vnet_sf_shm_ctx *ctx);
ZARNIK_EXPORT void vnet_sf_shm_unlock(struct vnet_sf_shm_ctx *ctx);

/* A new CREATING entry with one holder. -115 / -17 / -16 when it exists
 * CREATING / READY / DESTROYING, -22 in another state, -12 when full. */
ZARNIK_EXPORT int vnet_sf_shm_entry_create(struct vnet_sf_shm_ctx *ctx, uint32_t pfnum, uint32_t sfnum);
/* CREATING -> READY with the SF's sysfs path and device name; -22 for a path
 * or name that fails the checks or an entry in another state; -2 no entry. */
ZARNIK_EXPORT int vnet_sf_shm_entry_set_ready(struct vnet_sf_shm_ctx *ctx, uint32_t pfnum, uint32_t sfnum,
					      const char *sys_path, const char *sys_name);
/* Frees the entry; -16 while more than one process holds it; -2 no entry. */
ZARNIK_EXPORT int vnet_sf_shm_entry_remove(struct vnet_sf_shm_ctx *ctx, uint32_t pfnum, uint32_t sfnum);
/* -> DESTROYING; -16 while more than one process holds it or when it is
 * already being destroyed; -2 no entry. */
ZARNIK_EXPORT int vnet_sf_shm_entry_start_destroy(struct vnet_sf_shm_ctx *ctx, uint32_t pfnum, uint32_t sfnum);
/* Takes one reference on a READY entry and copies it to `entry` (may be
 * null). -16 DESTROYING, -115 CREATING, -22 another state or a stored path
 * or name that fails the checks, -75 at the maximum count, -2 no entry. */
ZARNIK_EXPORT int vnet_sf_shm_ref_get(struct vnet_sf_shm_ctx *ctx, uint32_t pfnum, uint32_t sfnum,
				      struct vnet_sf_shm_entry *entry);
/* Drops one reference; -16 at 0; -2 no entry. */
ZARNIK_EXPORT int vnet_sf_shm_ref_put(struct vnet_sf_shm_ctx *ctx, uint32_t pfnum, uint32_t sfnum);
/* Copies the entry in any state; -22 for a null `entry` or a stored path or
 * name that fails the checks, -2 no entry. */
ZARNIK_EXPORT int vnet_sf_shm_lookup(struct vnet_sf_shm_ctx *ctx, uint32_t pfnum, uint32_t sfnum,
				     struct vnet_sf_shm_entry *entry);
ZARNIK_EXPORT int vnet_sf_shm_update_oe_vhca_id(struct vnet_sf_shm_ctx *ctx, uint32_t pfnum, uint32_t sfnum,
						uint16_t oe_vhca_id);
/* Clears only the valid mark; the id stays. */
ZARNIK_EXPORT int vnet_sf_shm_clear_oe_vhca_id(struct vnet_sf_shm_ctx *ctx, uint32_t pfnum, uint32_t sfnum);
/* The mapped segment, for reading only; null without a handle. */
ZARNIK_EXPORT const struct vnet_sf_shm *vnet_sf_shm_get_data(const struct vnet_sf_shm_ctx *ctx);
/* "READY", "DEFECTIVE" or "UNKNOWN". */
ZARNIK_EXPORT const char *vnet_sf_shm_state_to_str(uint32_t state);
/* "EMPTY", "CREATING", "READY", "DESTROYING" or "UNKNOWN". */
ZARNIK_EXPORT const char *vnet_sf_shm_entry_state_to_str(uint32_t state);

ZARNIK_END_DECLS

#endif
