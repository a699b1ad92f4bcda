/*
 * What the control queue hands on to the recovery records and to live
 * migration: the saves of the device state its commands change
 * (zarnik_rec_dev.h: each writes one key of the device's recovery record and
 * returns 0, or a negative zarnik_errno code after its own log line), and
 * the dirty marking of the guest memory it writes while logging is on.
 *
 * Live migration is not part of the controller library yet. Until it is, its
 * name is a weak reference (testing/layers/weak_names.txt lists it): a
 * caller tests ZARNIK_PRESENT first and answers as it would when the layer
 * cannot act.
 */
#ifndef ZARNIK_LM_CTRL_H
#define ZARNIK_LM_CTRL_H

#include <stdint.h>

#include <zarnik/zarnik_export.h>
#include <zarnik/zarnik_types.h>
#include <zarnik_lm/zarnik_rec_dev.h>

ZARNIK_BEGIN_DECLS

struct plix_zarnik_migration_log;


/* Marks [dirty_addr, dirty_addr + dirty_len) in the device's dirty-page log;
 * with remote access the pattern is built in `l_buf` (key `lkey`), which no
 * pending transfer may still read. 0, -22 beyond the log, or the write
 * error. */
ZARNIK_EXPORT ZARNIK_WEAK int zarnik_ctrl_vq_mark_dirty(struct zarnik_device *dev, void *l_buf, uint32_t lkey,
							uint64_t dirty_addr, uint32_t dirty_len,
							struct plix_zarnik_migration_log *log);

ZARNIK_END_DECLS

#endif
