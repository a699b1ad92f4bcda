/*
 * What the control queue hands on to the recovery records and to live
 * migration: the saves of the device state its commands change, and the
 * dirty marking of the guest memory it writes while logging is on.
 *
 * Neither layer is part of the controller library yet. Until it is, these
 * names are weak references (testing/layers/weak_names.txt lists them): a
 * caller tests ZARNIK_PRESENT first and answers as it would when the layer
 * cannot act. Each save writes one key of the device's recovery record and
 * returns 0, or a negative zarnik_errno code after its own log line.
 */
#ifndef ZARNIK_LM_CTRL_H
#define ZARNIK_LM_CTRL_H

#include <stdint.h>

#include <zarnik/zarnik_export.h>
#include <zarnik/zarnik_types.h>

ZARNIK_BEGIN_DECLS

struct plix_zarnik_migration_log;

ZARNIK_EXPORT ZARNIK_WEAK int zarnik_device_rxmode_save(struct zarnik_device *dev, uint8_t rx_mode);
ZARNIK_EXPORT ZARNIK_WEAK int zarnik_device_mac_save(struct zarnik_device *dev, const uint8_t *mac);
ZARNIK_EXPORT ZARNIK_WEAK int zarnik_device_mac_table_save(struct zarnik_device *dev);
ZARNIK_EXPORT ZARNIK_WEAK int zarnik_device_vlan_save(struct zarnik_device *dev, uint16_t vid);
ZARNIK_EXPORT ZARNIK_WEAK int zarnik_device_vlan_del(struct zarnik_device *dev, uint16_t vid);
ZARNIK_EXPORT ZARNIK_WEAK int zarnik_device_mq_save(struct zarnik_device *dev, uint8_t mq);
ZARNIK_EXPORT ZARNIK_WEAK int zarnik_device_hash_cfg_save(struct zarnik_device *dev, struct zarnik_hash_config cfg);
ZARNIK_EXPORT ZARNIK_WEAK int zarnik_device_offloads_save(struct zarnik_device *dev, uint64_t offloads);

/* Marks [dirty_addr, dirty_addr + dirty_len) in the device's dirty-page log;
 * with remote access the pattern is built in `l_buf` (key `lkey`), which no
 * pending transfer may still read. 0, -22 beyond the log, or the write
 * error. */
ZARNIK_EXPORT ZARNIK_WEAK int zarnik_ctrl_vq_mark_dirty(struct zarnik_device *dev, void *l_buf, uint32_t lkey,
							uint64_t dirty_addr, uint32_t dirty_len,
							struct plix_zarnik_migration_log *log);

ZARNIK_END_DECLS

#endif
