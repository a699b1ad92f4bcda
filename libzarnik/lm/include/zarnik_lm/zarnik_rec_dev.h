/*
 * A device's recovery record as a whole, and the save, delete and recover of
 * each of its keys.
 *
 * With "recovery" on every emulated device keeps one record, named by its
 * VUID in the recovery directory: its identity (PF and VF ids, SF numbers,
 * port) written after its first successful open, and its runtime state
 * (MAC, receive mode, queue pairs, VLANs, ...) saved as the driver changes
 * it. A restarted controller finds the record, marks the device recovering
 * and reads the keys back while it sets up, opens and starts the device.
 * Without an open record (recovery off) every save and delete returns 0 and
 * every recover finds nothing.
 *
 * Codes are negated zarnik_errno values or negated errno values; each
 * failure is logged here, with the device prefix where it names a device.
 */
#ifndef ZARNIK_REC_DEV_H
#define ZARNIK_REC_DEV_H

#include <stdbool.h>
#include <stdint.h>

#include <zarnik/zarnik_export.h>
#include <zarnik/zarnik_types.h>

ZARNIK_BEGIN_DECLS

/* --- The record ----------------------------------------------------------- */

/* Opens, validates or creates the record: 0 (recovering when a valid record
 * was found), the open error, or -1014 when no record can be created. An
 * empty record is kept and the device is new. */
ZARNIK_EXPORT int zarnik_device_rec_init(struct zarnik_device *dev);
/* "pf_id" below the PF count and "function_type" 1, 2 or 3: 0 or -22. */
ZARNIK_EXPORT int zarnik_device_rec_validate(struct zarnik_device *dev);
/* The identity keys of a new device in one rewrite: 0, or -1013 with the
 * record deleted. */
ZARNIK_EXPORT int zarnik_device_rec_update(struct zarnik_device *dev);
/* Rewrites "pf_id" of a recovering device whose id changed: 0, -1012, -1013. */
ZARNIK_EXPORT int zarnik_device_rec_update_pf_id(struct zarnik_device *dev);
ZARNIK_EXPORT bool zarnik_device_is_recovering(const struct zarnik_device *dev);
ZARNIK_EXPORT void zarnik_device_rec_close(struct zarnik_device *dev);
/* Clears the recovering flag, closes and deletes the record. */
ZARNIK_EXPORT int zarnik_device_rec_uninit(struct zarnik_device *dev);
/* Deletes the runtime keys (what a driver reset does not keep). */
ZARNIK_EXPORT void zarnik_device_rec_cleanup(struct zarnik_device *dev);
/* "port_ib_dev" into `name`: 0, -2 or the load error. */
ZARNIK_EXPORT int zarnik_device_port_ib_dev_recover(struct zarnik_device *dev, char name[64]);
/* A recorded "device_type" beginning with "h" makes the device a hot-plugged PF. */
ZARNIK_EXPORT void zarnik_device_devtype_recover(struct zarnik_device *dev);
/* The recorded PF and SF numbers, the SF number reserved: 0, -1019 or -1022
 * (the record closed, recovery marked corrupted, the device no longer
 * recovering). */
ZARNIK_EXPORT int zarnik_device_sf_recover(struct zarnik_device *dev, uint32_t *pf_num, uint32_t *sf_num);
/* "pf_num" and "sf_num" from the device's port and SF (the two numbers are
 * not consulted): 0 or -1021. */
ZARNIK_EXPORT int zarnik_device_sf_save(struct zarnik_device *dev, uint32_t pf_num, uint32_t sf_num);

ZARNIK_EXPORT void zarnik_recovery_mark_corrupted(struct zarnik_context *ctx);
ZARNIK_EXPORT bool zarnik_recovery_is_corrupted(struct zarnik_context *ctx);
ZARNIK_EXPORT void zarnik_recovery_purge_if_corrupted(struct zarnik_context *ctx);

/* --- Saves ------------------------------------------------------------------ */

ZARNIK_EXPORT int zarnik_device_mac_save(struct zarnik_device *dev, const uint8_t *mac);      /* -1017 */
ZARNIK_EXPORT int zarnik_device_mac_table_save(struct zarnik_device *dev);                   /* -1013 */
ZARNIK_EXPORT int zarnik_device_rxmode_save(struct zarnik_device *dev, uint8_t rx_mode);     /* -1020 */
ZARNIK_EXPORT int zarnik_device_mq_save(struct zarnik_device *dev, uint8_t mq);              /* -1018 */
ZARNIK_EXPORT int zarnik_device_offloads_save(struct zarnik_device *dev, uint64_t offloads); /* -1053 */
ZARNIK_EXPORT int zarnik_device_hash_cfg_save(struct zarnik_device *dev, struct zarnik_hash_config cfg); /* -1013 */
ZARNIK_EXPORT int zarnik_device_vlan_save(struct zarnik_device *dev, uint16_t vid);          /* -1013 */
ZARNIK_EXPORT int zarnik_device_transitional_save(struct zarnik_device *dev, bool transitional); /* -1013 */
ZARNIK_EXPORT int zarnik_device_lm_status_save(struct zarnik_device *dev, uint8_t lm_status); /* -1060 */
ZARNIK_EXPORT int zarnik_device_mode_save(struct zarnik_device *dev, uint8_t dev_mode);      /* -1062 */
ZARNIK_EXPORT int zarnik_device_dirty_log_save(struct zarnik_device *dev, struct zarnik_migration_log *log); /* -1058 */
ZARNIK_EXPORT int zarnik_device_pkt_cnt_save(struct zarnik_device *dev, uint8_t enable);     /* -1013 */
ZARNIK_EXPORT int zarnik_device_net_dim_save(struct zarnik_device *dev, uint8_t enable);     /* -1013 */
ZARNIK_EXPORT int zarnik_device_aarfs_save(struct zarnik_device *dev, uint8_t enable);       /* -1013 */
ZARNIK_EXPORT int zarnik_device_drop_cnt_save(struct zarnik_device *dev, uint8_t enable);    /* -1013 */
ZARNIK_EXPORT int zarnik_device_hp_mode_save(struct zarnik_device *dev, uint8_t mode);       /* -1013 */

/* --- Deletes ---------------------------------------------------------------- */

/* Removes "mac" and zeroes the device MAC either way. */
ZARNIK_EXPORT void zarnik_device_mac_del(struct zarnik_device *dev);
ZARNIK_EXPORT void zarnik_device_mac_table_del(struct zarnik_device *dev);
ZARNIK_EXPORT void zarnik_device_hash_cfg_del(struct zarnik_device *dev);
ZARNIK_EXPORT int zarnik_device_dirty_log_del(struct zarnik_device *dev); /* 0 or -1059 */
ZARNIK_EXPORT int zarnik_device_vlan_del(struct zarnik_device *dev, uint16_t vid); /* 0 or -1069 */
/* Removes every VLAN id from the record and empties the VLAN table (its
 * rules belong to the data path and stay). */
ZARNIK_EXPORT void zarnik_device_vlan_del_all(struct zarnik_device *dev);
ZARNIK_EXPORT void zarnik_device_rxmode_del(struct zarnik_device *dev);
ZARNIK_EXPORT void zarnik_device_mq_del(struct zarnik_device *dev);
ZARNIK_EXPORT void zarnik_device_offloads_del(struct zarnik_device *dev);
ZARNIK_EXPORT void zarnik_device_transitional_del(struct zarnik_device *dev);
ZARNIK_EXPORT void zarnik_device_pkt_cnt_del(struct zarnik_device *dev);
ZARNIK_EXPORT void zarnik_device_net_dim_del(struct zarnik_device *dev);
ZARNIK_EXPORT void zarnik_device_aarfs_del(struct zarnik_device *dev);
ZARNIK_EXPORT void zarnik_device_drop_cnt_del(struct zarnik_device *dev);
ZARNIK_EXPORT void zarnik_device_hp_mode_del(struct zarnik_device *dev);
ZARNIK_EXPORT void zarnik_device_lm_status_del(struct zarnik_device *dev);
ZARNIK_EXPORT void zarnik_device_mode_del(struct zarnik_device *dev);

/* --- Recovers: 0 when nothing was recorded ---------------------------------- */

ZARNIK_EXPORT int zarnik_device_mac_recover(struct zarnik_device *dev); /* -2 when missing */
ZARNIK_EXPORT int zarnik_device_mac_table_recover(struct zarnik_device *dev);
ZARNIK_EXPORT int zarnik_device_rxmode_recover(struct zarnik_device *dev); /* -1025 */
/* Refuses (warning, as nothing recorded) a count above the device's
 * max_queue_pairs. */
ZARNIK_EXPORT int zarnik_device_mq_recover(struct zarnik_device *dev);     /* -1024 */
ZARNIK_EXPORT int zarnik_device_offloads_recover(struct zarnik_device *dev);
ZARNIK_EXPORT int zarnik_device_hash_cfg_recover(struct zarnik_device *dev);
/* Replays exactly the recorded ids, id 0 included: 0, -12 or the first rule error. */
ZARNIK_EXPORT int zarnik_device_vlan_recover(struct zarnik_device *dev);
ZARNIK_EXPORT int zarnik_device_transitional_recover(struct zarnik_device *dev);
ZARNIK_EXPORT int zarnik_device_pkt_cnt_recover(struct zarnik_device *dev);
ZARNIK_EXPORT int zarnik_device_net_dim_recover(struct zarnik_device *dev);
ZARNIK_EXPORT int zarnik_device_aarfs_recover(struct zarnik_device *dev);
/* Called with the device's drop-counter lock held. */
ZARNIK_EXPORT int zarnik_device_drop_cnt_recover(struct zarnik_device *dev);
ZARNIK_EXPORT int zarnik_device_hp_mode_recover(struct zarnik_device *dev);

/* --- "global_config" ------------------------------------------------------- */

/* 0, -1013, or the record layer's error of the "dc_poll_freq" save. */
ZARNIK_EXPORT int zarnik_dc_mode_save(bool enabled, uint32_t poll_freq_sec);
/* Into the drop-counter poller: 0 without a file, else 0 or the error. */
ZARNIK_EXPORT int zarnik_dc_mode_recover(struct zarnik_context *ctx);

ZARNIK_END_DECLS

#endif
