// The execution-unit manager: the units the provider may place handlers on,
// sorted at start into six groups by position, with each unit's handler
// count. A unit carries at most 128 handlers.
#pragma once

#include <array>
#include <cstdint>
#include <mutex>
#include <vector>

struct cJSON;

enum zarnik_xka_res_feature {
	ZARNIK_XKA_RES_FEATURE_NETDIM = 0,
	ZARNIK_XKA_RES_FEATURE_AUX = 1,
	ZARNIK_XKA_RES_FEATURE_PRI = 2,
	ZARNIK_XKA_RES_FEATURE_TX_SCHED = 3,
	ZARNIK_XKA_RES_FEATURE_TX_POLL = 4,
	ZARNIK_XKA_RES_FEATURE_TX_EVENT = 5,
	ZARNIK_XKA_RES_FEATURE_MAX = 6,
};

extern const char *const zarnik_xka_res_feature_name[ZARNIK_XKA_RES_FEATURE_MAX];

constexpr uint32_t kXkaMaxEus = 256;
constexpr uint16_t kXkaMaxHandlersPerEu = 128;
constexpr uint32_t kXkaEusPerCore = 16;
constexpr uint16_t kXkaLastCore = 10;
constexpr uint32_t kXkaMinEus = 32;

struct zarnik_xka_res_eu {
	uint32_t eu_id;
	uint16_t event_handlers_count;
};

struct zarnik_xka_res_group {
	std::vector<zarnik_xka_res_eu *> eus;
};

struct zarnik_xka_res_shm_ctx;

struct zarnik_xka_res {
	std::vector<zarnik_xka_res_eu> eus; // load order: the index is the unit's position
	std::array<zarnik_xka_res_eu *, kXkaMaxEus> eu_map{};
	std::vector<zarnik_xka_res_group> groups;
	std::mutex lock;
	zarnik_xka_res_shm_ctx *res_shm_ctx = nullptr;
};

// A registry name is not served yet: -95 when one is given.
int zarnik_xka_res_init(zarnik_xka_res **res, const char *shm_name);
void zarnik_xka_res_uninit(zarnik_xka_res *res);
int zarnik_xka_res_load_from_partition_config_file(zarnik_xka_res *res, const char *path);
int zarnik_xka_res_load_from_core_range(zarnik_xka_res *res, uint32_t core_start, uint32_t core_end);
int zarnik_xka_res_add_group(zarnik_xka_res *res, const uint32_t *ids, uint32_t count, uint16_t group_id);
void zarnik_xka_res_free_group(zarnik_xka_res *res, uint16_t group_id);
void zarnik_xka_res_free_groups(zarnik_xka_res *res);
// Sorts the loaded units into the six groups (the scheduler's groups only
// when it is on).
int zarnik_xka_res_place_groups(zarnik_xka_res *res, bool tx_sched);
int zarnik_xka_res_acquire_eu_from_group(zarnik_xka_res *res, uint16_t group_id, uint32_t *eu_id);
int zarnik_xka_res_acquire_eu_from_group_at(zarnik_xka_res *res, uint16_t group_id, uint32_t index,
					    uint32_t *eu_id);
int zarnik_xka_res_acquire_eu_at(zarnik_xka_res *res, uint32_t eu_id);
void zarnik_xka_res_release_eu(zarnik_xka_res *res, uint32_t eu_id);
int zarnik_xka_res_release_eu_shm_only(zarnik_xka_res *res, uint32_t eu_id);
uint32_t zarnik_xka_res_get_group_num_eus(zarnik_xka_res *res, uint16_t group_id);
uint32_t zarnik_xka_res_get_num_eus(zarnik_xka_res *res);
int zarnik_xka_res_get_shm_fd(zarnik_xka_res *res);
int zarnik_xka_res_override_shm(zarnik_xka_res *res);
cJSON *zarnik_xka_res_query(zarnik_xka_res *res, const char *const *names, uint32_t count);
