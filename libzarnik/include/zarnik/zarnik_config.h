/*
 * The controller's configuration file and its start attributes.
 *
 * zarnik_config_load() reads one JSON file, checks every known key in a fixed
 * order and writes the accepted values into the caller's struct
 * zarnik_init_attr, which the caller has filled with its defaults. Each
 * accepted key is also moved into the caller's snapshot object when one is
 * given. The loader needs only cJSON and the logging of zarnik_common, so the
 * HA daemon can carry its own build of it.
 */
#ifndef ZARNIK_CONFIG_H
#define ZARNIK_CONFIG_H

#include <stdbool.h>
#include <stdint.h>

#include "zarnik_export.h"

ZARNIK_BEGIN_DECLS

struct cJSON;

/* Engine of a DMA queue. */
enum plix_dma_q_mode {
	PLIX_DMA_Q_MODE_AUTOSELECT = 0,
	PLIX_DMA_Q_MODE_VERBS = 1,
	PLIX_DMA_Q_MODE_DV = 2,
	PLIX_DMA_Q_MODE_TMV = 3,
};

/* Provider of SF management ("sf_provider"). */
enum vnet_sf_provider {
	VNET_SF_PROV_QORDEVM = 0,
	VNET_SF_PROV_DEVLINK = 1,
};

/* Live-migration provider ("lm_prov"). */
enum zarnik_lm_provider {
	ZARNIK_LM_PROV_UNKNOWN = -1,
	ZARNIK_LM_PROV_KERNEL = 0,
	ZARNIK_LM_PROV_VDPA = 1,
};

/* Profile of the static PFs and of their VFs. MACs sit in the low 48 bits,
 * first octet most significant. */
struct zarnik_config_profile {
	uint64_t pf_mac_base;
	uint64_t pf_features;
	uint16_t pf_mtu;
	uint64_t vf_mac_base;
	uint64_t vf_features;
	uint16_t vfs_per_pf;
	uint16_t vf_max_qps;
	uint16_t vf_max_vq_size;
	uint16_t vf_mtu;
};

/*
 * Settings of the device-event publisher ("event_publisher"). Laid out as the
 * first six members of the publisher's own vnet_event_cfg; convert between
 * the two by copying members. The three numbers are 0 for the publisher's
 * default.
 */
struct zarnik_event_pub_cfg {
	bool enabled;
	char broker_url[256];
	char subject_prefix[64];
	uint32_t connect_timeout_ms;
	uint32_t reconnect_backoff_ms;
	uint32_t max_queue_depth;
};

#define ZARNIK_IB_DEV_NAME_LEN 64
#define ZARNIK_CONFIG_PATH_LEN 4096
#define ZARNIK_SHM_NAME_LEN 255

/* The controller's start attributes. Strings are NUL-terminated and cut to
 * their array size. */
struct zarnik_init_attr {
	char ib_dev_p0[ZARNIK_IB_DEV_NAME_LEN];
	char ib_dev_p1[ZARNIK_IB_DEV_NAME_LEN];
	char ib_dev_lag[ZARNIK_IB_DEV_NAME_LEN];
	char ib_dev_name[ZARNIK_IB_DEV_NAME_LEN]; /* "ib_dev_for_static_pf" */
	bool is_lag;
	bool recovery;
	uint8_t sf_pool_percent;
	bool sf_pool_force_destroy;
	bool single_port;
	uint16_t zarnik_xka_core_start;
	uint16_t zarnik_xka_core_end;
	char xka_partition_config_file_path[ZARNIK_CONFIG_PATH_LEN];
	char xka_partition_shm_name[ZARNIK_SHM_NAME_LEN];
	char sf_recovery_shm_name[ZARNIK_SHM_NAME_LEN];
	bool isolate_vl_tc;
	bool tx_sched;
	struct zarnik_config_profile cfg_profile;
	enum plix_dma_q_mode dma_q_mode;
	enum vnet_sf_provider sf_provider;
	enum zarnik_lm_provider lm_provider;
	bool vspec_admin_lm_en;
	bool vspec_admin_legacy_en;
	uint16_t eth_vq_workers;    /* 0: the core's default */
	uint16_t admin_cmd_workers; /* 0: the core's default */
	bool force_ab_hotplug_default;
	struct zarnik_event_pub_cfg event_pub;
	/* The caller's JSON object that receives every accepted key; may be null.
	 * Owned by the caller; nothing inside the system reads it. */
	struct cJSON *config_file_snapshot;
};

/*
 * Loads `file_path` into `config` (filled beforehand with the caller's
 * defaults). Returns 0 when the file is missing or every present key is
 * valid; otherwise the negative code of the first failure, keys checked
 * before it keeping their effect in `config` and in the snapshot.
 */
ZARNIK_EXPORT int zarnik_config_load(const char *file_path, struct zarnik_init_attr *config);

/* Virtio feature names indexed by bit; empty slots are null. */
ZARNIK_EXPORT extern const char *const feature_names[64];

/*
 * The mask 1 << bit of the virtio feature `name`, or 0 when unknown. Matching
 * ignores case, and the prefix "VIRTIO_NET_F_" or "VIRTIO_F_" may be left out.
 */
ZARNIK_EXPORT uint64_t zarnik_feature_name_to_value(const char *name);

ZARNIK_END_DECLS

#endif
