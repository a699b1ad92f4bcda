/*
 * Recovery records: the keys of a device's record file (and of
 * "global_config"), the JSON member each key maps to, the encoding of each
 * member, and the locked operations that read one key of a record or rewrite
 * a set of keys in it.
 *
 * A record file holds one JSON object printed formatted. Every operation
 * reads and parses the whole file under the record's `lock`; a rewrite then
 * prints the whole object again and replaces the file with it (a temporary
 * renamed over the record), once per call however many keys it handles. Without an open file (`fp` null:
 * recovery is off for the record) every operation returns 0 and touches
 * nothing.
 */
#ifndef KVSTORE_ZARNIK_REC_H
#define KVSTORE_ZARNIK_REC_H

#include <stdbool.h>
#include <stddef.h>
#include <stdint.h>

#include <zarnik/zarnik_export.h>
#include <zarnik/zarnik_net_types.h>

#include "zarnik_sysfs.h"

ZARNIK_BEGIN_DECLS

/* The record keys; the comment is the JSON member. */
enum rec_key {
	REC_KEY_PORT_IB_DEV = 0,            /* "port_ib_dev" */
	REC_KEY_PF_ID = 1,                  /* "pf_id" */
	REC_KEY_VF_ID = 2,                  /* "vf_id" */
	REC_KEY_FUNC_TYPE = 3,              /* "function_type" */
	REC_KEY_DEV_TYPE = 4,               /* "device_type" */
	REC_KEY_BDF_RAW = 5,                /* "bdf_raw" */
	REC_KEY_SF_PAR_DEV = 6,             /* "sf_parent_device" */
	REC_KEY_PF_NUM = 7,                 /* "pf_num" */
	REC_KEY_SF_NUM = 8,                 /* "sf_num" */
	REC_KEY_RX_MODE_CMD = 9,            /* "rx_mode_cmd" */
	REC_KEY_RX_MODE = 10,               /* "rx_mode" */
	REC_KEY_MAC_CMD = 11,               /* "mac_cmd" */
	REC_KEY_MAC = 12,                   /* "mac" */
	REC_KEY_MAC_TABLE = 13,             /* "mac_table" */
	REC_KEY_VLAN_TAB_CMD = 14,          /* "vlan_table_cmd" */
	REC_KEY_VID = 15,                   /* "vlan_tags" */
	REC_KEY_ANNO_CMD = 16,              /* "announce_cmd" */
	REC_KEY_ANNO = 17,                  /* "announce" */
	REC_KEY_MQ = 18,                    /* "mq" */
	REC_KEY_OFFLOADS = 19,              /* "offloads" */
	REC_KEY_LM_STATUS = 20,             /* "lm_status" */
	REC_KEY_DEV_MODE = 21,              /* "dev_mode" */
	REC_KEY_DIRTY_LOG = 22,             /* "dirty_log" */
	REC_KEY_TRANSITIONAL = 23,          /* "transitional" */
	REC_KEY_PKT_CNT = 24,               /* "pkt_cnt" */
	REC_KEY_NET_DIM = 25,               /* "net_dim" */
	REC_KEY_AARFS = 26,                 /* "aarfs" */
	REC_KEY_DROP_CNT = 27,              /* "drop_cnt" */
	REC_KEY_HASH_CFG = 28,              /* "hash_cfg" */
	REC_KEY_HP_HOST_AWARENESS_MODE = 29, /* "hp_host_awareness_mode" */
	REC_KEY_DC_MODE = 30,               /* "dc_mode" */
	REC_KEY_DC_POLL_FREQ = 31,          /* "dc_poll_freq" */
	REC_KEY_RES_OBJ = 32,               /* "res_obj" */
	REC_KEY_MAX = 33,
};

/* Text fields of a record carrier: at most 63 characters and a NUL. */
#define ZARNIK_REC_STR_LEN 64
/* VLAN ids a "vlan_tags" load can fill. */
#define ZARNIK_REC_VLAN_MAX 4096
/* Length of a "mac" text: "%02x:%02x:%02x:%02x:%02x:%02x". */
#define ZARNIK_REC_MAC_STR_LEN 17
/* Characters of the "dirty_log" header and of each of its entries. */
#define ZARNIK_REC_DIRTY_LOG_HDR_LEN 38
#define ZARNIK_REC_DIRTY_LOG_SGE_LEN 35

/* The "dirty_log" carrier: a save formats `dirty_log`; a load allocates the
 * log (the caller frees it with free()). `str` and `str_size` are a text
 * buffer of the caller's, unused by the record operations. */
struct zarnik_lm_dirty_log_rec {
	struct zarnik_migration_log *dirty_log;
	char *str;
	size_t str_size;
};

/* The value carrier of one read or write: an operation reads or writes only
 * the field of the key it handles. */
struct zarnik_rec {
	char port_ib_dev[ZARNIK_REC_STR_LEN];
	uint16_t pf_id;
	uint16_t vf_id;
	uint8_t function_type; /* written: 1 static PF, 2 hot-plugged PF, 3 VF; read: 1 or 3 */
	char device_type[ZARNIK_REC_STR_LEN];
	uint16_t bdf_raw;
	char sf_parent_device[ZARNIK_REC_STR_LEN];
	uint32_t pf_num;
	uint32_t sf_num;
	uint8_t rx_mode_cmd;
	uint8_t rx_mode; /* enum vnet_rx_mode bits */
	uint8_t mac_cmd;
	uint8_t mac[6];
	uint8_t vlan_table_cmd;
	uint16_t vid;        /* the one VLAN id a write adds or removes */
	uint16_t *vlan_tags; /* ZARNIK_REC_VLAN_MAX ids of the caller's, filled by a load */
	uint16_t vlan_cnt;   /* how many ids a "vlan_tags" load placed at the list's start */
	uint8_t announce_cmd;
	uint8_t announce;
	uint16_t mq;
	uint64_t offloads;
	uint8_t lm_status;
	uint8_t dev_mode;
	bool transitional;
	uint8_t pkt_cnt;
	uint8_t net_dim;
	uint8_t aarfs;
	uint8_t drop_cnt;
	uint8_t hp_host_awareness_mode;
	bool dc_mode;
	uint32_t dc_poll_freq; /* seconds */
	struct zarnik_lm_dirty_log_rec lm_dirty_log;
	struct vnet_mac_table *mac_table;
	struct zarnik_hash_config *hash_cfg;
	uint64_t res_obj;
};

/*
 * Under the record's lock: reads the file (an empty one as "{\n}"), applies
 * the `size` keys in order (save: add or replace the member from `rec`; not
 * save: remove it) and rewrites the file once. 0, -22 (unparsable file or a
 * bad key), -12 or the read or write error.
 */
ZARNIK_EXPORT int zarnik_rec_config_handle(struct zarnik_sysfs *sysfs, const enum rec_key *keys,
					   int size, struct zarnik_rec *rec, bool save);
/* Removes the key's whole member (for REC_KEY_VID every VLAN id) in one
 * rewrite: 0, -22 or the read or write error. */
ZARNIK_EXPORT int zarnik_rec_member_del(struct zarnik_sysfs *sysfs, enum rec_key key);
/* One numeric key from `val` (for REC_KEY_VID the VLAN id to add or remove);
 * -22 for a key without a numeric field. */
ZARNIK_EXPORT int zarnik_rec_num_handle(struct zarnik_sysfs *sysfs, enum rec_key key, uint64_t val,
					bool save);
/*
 * Under the record's lock: loads one key into `rec` (REC_KEY_MAC_TABLE,
 * REC_KEY_VID and REC_KEY_HASH_CFG into the caller's table, list or
 * configuration that `rec` points to; REC_KEY_DIRTY_LOG into a new log).
 * 0, -2 when the member is missing, -1012 when the file or the member is
 * malformed, -22 for a bad key or a missing carrier, -12 or the read error.
 */
ZARNIK_EXPORT int zarnik_rec_config_load(struct zarnik_sysfs *sysfs, enum rec_key key,
					 struct zarnik_rec *rec);
/* One numeric key into `*out`, with the width of its carrier field (1, 2, 4
 * or 8 bytes; booleans as one byte); -22 for a key without one. */
ZARNIK_EXPORT int zarnik_rec_num_load(struct zarnik_sysfs *sysfs, enum rec_key key, void *out);
/* Key 0, 4 or 6 into `out` (at most 63 characters and a NUL); -22 for any other. */
ZARNIK_EXPORT int zarnik_rec_str_load(struct zarnik_sysfs *sysfs, enum rec_key key,
				      char out[ZARNIK_REC_STR_LEN]);

/* The JSON member name of a key, or NULL. */
ZARNIK_EXPORT const char *zarnik_rec_key_name(enum rec_key key);

ZARNIK_END_DECLS

#endif
