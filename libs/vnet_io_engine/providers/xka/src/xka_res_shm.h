// The execution-unit registry: a named shared-memory segment in which every
// process that places handlers on the accelerator counts them per unit, with
// a robust process-shared lock and a defective state.
#pragma once

#include <pthread.h>

#include <cstddef>
#include <cstdint>

constexpr uint64_t kXkaResShmMagic = 0x5345524B5A51ull; // "QZKRES\0\0"
// The upper 16 bits are the major version, the only part attach compares; the lower 16 are the
// minor.
constexpr uint32_t kXkaResShmVersion = 0x00010000;      // 1.0
// 64 bytes of header and lock plus 256 counts of 2 bytes: 64 + 512 = 576.
constexpr size_t kXkaResShmSize = 576;
// Includes the terminator, so the longest accepted name has 254 characters.
constexpr size_t kXkaResShmNameMax = 255;

// Bits of one word, not successive states: a defective registry normally holds both, 3.
enum {
	ZARNIK_XKA_RES_SHM_STATE_READY = 1,
	ZARNIK_XKA_RES_SHM_STATE_DEFECTIVE = 2,
};

// Processes share this layout in memory, so the asserts below pin the offsets. A change to it
// needs a new major version, or attach would accept segments laid out differently.
struct zarnik_xka_res_shm {
	uint64_t magic;
	uint32_t version;
	uint32_t state;
	// The byte array reserves 48 bytes for the lock, which puts the counts at 16 + 48 = 64.
	union {
		pthread_mutex_t lock;
		uint8_t lock_bytes[48];
	};
	uint16_t eus_event_handlers_count[256];
};
static_assert(sizeof(zarnik_xka_res_shm) == kXkaResShmSize);
static_assert(offsetof(zarnik_xka_res_shm, version) == 8);
static_assert(offsetof(zarnik_xka_res_shm, state) == 12);
static_assert(offsetof(zarnik_xka_res_shm, lock) == 16);
static_assert(offsetof(zarnik_xka_res_shm, eus_event_handlers_count) == 64);

// One process's hold on the registry. The open fd carries the shared flock that marks the segment
// as in use, so it must stay open as long as shm is used.
struct zarnik_xka_res_shm_ctx {
	int fd = -1;
	size_t size = 0;
	zarnik_xka_res_shm *shm = nullptr;
	char name[kXkaResShmNameMax] = {};
};

// The lock files' folder.
extern const char *zarnik_xka_res_shm_dir;

int zarnik_xka_res_shm_init(zarnik_xka_res_shm_ctx **ctx, const char *name, bool persist_only);
int zarnik_xka_res_shm_uninit(zarnik_xka_res_shm_ctx *ctx);
int zarnik_xka_res_shm_lock(zarnik_xka_res_shm_ctx *ctx);
void zarnik_xka_res_shm_unlock(zarnik_xka_res_shm_ctx *ctx);
int zarnik_xka_res_shm_get_event_handlers_count(zarnik_xka_res_shm_ctx *ctx, uint32_t id, uint16_t *count);
int zarnik_xka_res_shm_set_event_handlers_count(zarnik_xka_res_shm_ctx *ctx, uint32_t id, uint16_t count);
int zarnik_xka_res_shm_inc_event_handlers_count(zarnik_xka_res_shm_ctx *ctx, uint32_t id);
int zarnik_xka_res_shm_dec_event_handlers_count(zarnik_xka_res_shm_ctx *ctx, uint32_t id);
int zarnik_xka_res_shm_get_fd(zarnik_xka_res_shm_ctx *ctx);
zarnik_xka_res_shm *zarnik_xka_res_shm_get_data(zarnik_xka_res_shm_ctx *ctx);
const char *zarnik_xka_res_shm_state_to_str(uint32_t state);
