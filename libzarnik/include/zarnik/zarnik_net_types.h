/*
 * Records of a device's network state that the device, receive steering, the
 * dirty-page logger and the recovery records share: the MAC table, the RSS
 * hash configuration and a dirty-page logging request. Defined here once.
 */
#ifndef ZARNIK_NET_TYPES_H
#define ZARNIK_NET_TYPES_H

#include <stdint.h>

#include "zarnik_export.h"

ZARNIK_BEGIN_DECLS

/* The steering rule set of one MAC address (owned by receive steering). */
struct vnet_rss_flow_list;

/* One MAC filter entry; an all-zero address is an empty entry. */
struct vnet_mac_table_entry {
	uint8_t addr[6];
	struct vnet_rss_flow_list *dev_flow; /* none when the entry has no rules */
};

/* Entries a device's MAC table has room for. */
#define VNET_MAC_TABLE_SIZE 64

/* A MAC filter table owned by the caller: `table_size` entries at `entries`,
 * unicast first, multicast from `first_multi`. */
struct vnet_mac_table {
	uint32_t in_use;
	uint32_t first_multi;
	uint8_t multi_overflow;
	uint8_t uni_overflow;
	uint32_t table_size;
	struct vnet_mac_table_entry *entries;
};

/* Receive-mode bits: bit n is the RX command of value n. */
enum vnet_rx_mode {
	VNET_RX_MODE_PROMISC = 1 << 0,
	VNET_RX_MODE_ALLMULTI = 1 << 1,
	VNET_RX_MODE_ALLUNI = 1 << 2,
	VNET_RX_MODE_NOMULTI = 1 << 3,
	VNET_RX_MODE_NOUNI = 1 << 4,
	VNET_RX_MODE_NOBCAST = 1 << 5,
};

/* One VLAN rule of a device (owned by receive steering). */
struct vnet_fs_dev_flow;

/* VLAN ids a device's VLAN table has an entry for: 0 to 4095. */
#define VNET_VLAN_TABLE_SIZE 4096

/* One VLAN table entry; no rule when `dev_flow` is null. */
struct vnet_vlan_table_entry {
	struct vnet_fs_dev_flow *dev_flow;
};

/* A VLAN table owned by the caller: `table_size` entries at `entries`,
 * indexed by VLAN id; `in_use` counts the entries that hold a rule. */
struct vnet_vlan_table {
	uint32_t in_use;
	uint32_t table_size;
	struct vnet_vlan_table_entry *entries;
};

#define ZARNIK_HASH_KEY_MAX_LEN 40

/* The RSS hash configuration as the driver sets it. */
struct zarnik_hash_config {
	uint32_t hash_types;
	uint16_t reserved[4];
	uint8_t hash_key_length;
	uint8_t hash_key_data[ZARNIK_HASH_KEY_MAX_LEN];
} __attribute__((packed));

/* Where a dirty map lies. */
enum dirty_bmap_access_flag {
	DIRTY_BMAP_REMOTE = 0, /* in host memory */
	DIRTY_BMAP_LOCAL = 1,  /* in this process's memory */
};

/* What one map entry stands for. */
enum dirty_bmap_mode {
	DIRTY_BIT = 0,  /* one bit per guest page */
	DIRTY_BYTE = 1, /* one byte per guest page */
};

/* One piece of a dirty map. */
struct dirty_bmap_sge {
	uint64_t dirty_bmap_addr; /* le64 */
	uint32_t dirty_bmap_size; /* le32 */
	uint32_t reserved;        /* le32 */
};

/* Pieces a logging request may carry. */
#define ZARNIK_DIRTY_LOG_MAX_SGE 128

/* A dirty-page logging request: a 32-byte header and `num_sge` pieces. */
struct zarnik_migration_log {
	uint32_t flag;             /* enum dirty_bmap_access_flag */
	uint32_t mode;             /* enum dirty_bmap_mode */
	uint32_t guest_page_size;  /* bytes */
	uint64_t start_range_addr; /* the guest address of the first map entry */
	uint32_t num_sge;          /* 1 to ZARNIK_DIRTY_LOG_MAX_SGE */
	struct dirty_bmap_sge sge[];
};

ZARNIK_END_DECLS

#endif
