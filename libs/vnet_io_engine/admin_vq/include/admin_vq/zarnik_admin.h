/*
 * A PF's admin virtqueue and the handlers of the virtio admin commands
 * (opcodes 0 to 17).
 *
 * The queue itself is made by the I/O provider; this layer creates and
 * destroys it around the provider's admin table, registers its completion
 * channel with the admin-queue event thread and progresses its DMA queue on
 * each event.
 *
 * The handlers are reached through two 18-entry tables indexed by opcode,
 * one for the SR-IOV group and one for the self group; a null entry is an
 * opcode the group does not serve. Each handler takes the PF and the
 * command and returns a virtio admin status qualifier
 * (plix_virtio_admin_status_qualifier). The list commands and the legacy
 * register commands of transitional VFs are answered here; capability,
 * resource-object, device-parts and device-mode commands are screened here
 * and carried out by the live-migration layer.
 */
#ifndef ADMIN_VQ_ZARNIK_ADMIN_H
#define ADMIN_VQ_ZARNIK_ADMIN_H

#include <stdbool.h>
#include <stdint.h>

#include <zarnik/zarnik_export.h>
#include <zarnik/zarnik_types.h>

ZARNIK_BEGIN_DECLS

struct plix_vq_cmd;

/* Opcodes of the tables. */
#define ZARNIK_ADMIN_OPCODES 18

/* Opcodes the device offers: 0 to 10 and 13 to 17. */
#define ZARNIK_ADMIN_OPCODES_DEVICE 0x3E7FFULL
/* Capability ids the device offers: id 0. */
#define ZARNIK_ADMIN_CAP_IDS_DEVICE 0x1ULL
/* Device limits of device-parts resource objects. */
#define ZARNIK_ADMIN_PARTS_RES_OBJ_LIMIT 64

typedef uint16_t (*zarnik_admin_cmd_handler)(struct zarnik_device *pf, struct plix_vq_cmd *cmd);

ZARNIK_EXPORT extern const zarnik_admin_cmd_handler admin_cmd_sriov_handlers[ZARNIK_ADMIN_OPCODES];
ZARNIK_EXPORT extern const zarnik_admin_cmd_handler admin_cmd_self_handlers[ZARNIK_ADMIN_OPCODES];

/* Creates the device's admin queue at queue index `idx`: 0 (also when it
 * already exists), -errno when the completion channel cannot be made, or
 * the provider's or the event registration's error. A failure leaves the
 * admin queue record as it was. */
ZARNIK_EXPORT int zarnik_admin_vq_create(struct zarnik_device *dev, int idx);
/* Destroys it and zeroes the record; nothing without one. */
ZARNIK_EXPORT void zarnik_admin_vq_destroy(struct zarnik_device *dev);

/* The admin command state of a PF with an admin queue, or the legacy
 * register copy of a VF whose PF has one: 0 or -12. */
ZARNIK_EXPORT int zarnik_admin_init(struct zarnik_device *dev, bool has_admin_vq);
ZARNIK_EXPORT void zarnik_admin_uninit(struct zarnik_device *dev, bool has_admin_vq);

/* Marks a VF transitional on its first legacy register command and saves
 * the mark in its recovery record. */
ZARNIK_EXPORT void zarnik_legacy_mark_transitional(struct zarnik_device *vf);

/* The handlers. */
ZARNIK_EXPORT uint16_t zarnik_admin_list_query(struct zarnik_device *pf, struct plix_vq_cmd *cmd);
ZARNIK_EXPORT uint16_t zarnik_admin_list_use(struct zarnik_device *pf, struct plix_vq_cmd *cmd);
ZARNIK_EXPORT uint16_t zarnik_admin_lr_write(struct zarnik_device *pf, struct plix_vq_cmd *cmd);
ZARNIK_EXPORT uint16_t zarnik_admin_lr_read(struct zarnik_device *pf, struct plix_vq_cmd *cmd);
ZARNIK_EXPORT uint16_t zarnik_admin_lr_notify_info(struct zarnik_device *pf, struct plix_vq_cmd *cmd);
ZARNIK_EXPORT uint16_t zarnik_admin_cap_id_list_query(struct zarnik_device *pf, struct plix_vq_cmd *cmd);
ZARNIK_EXPORT uint16_t zarnik_admin_device_cap_get(struct zarnik_device *pf, struct plix_vq_cmd *cmd);
ZARNIK_EXPORT uint16_t zarnik_admin_device_cap_set(struct zarnik_device *pf, struct plix_vq_cmd *cmd);
ZARNIK_EXPORT uint16_t zarnik_admin_res_obj_create(struct zarnik_device *pf, struct plix_vq_cmd *cmd);
ZARNIK_EXPORT uint16_t zarnik_admin_res_obj_destroy(struct zarnik_device *pf, struct plix_vq_cmd *cmd);
ZARNIK_EXPORT uint16_t zarnik_admin_dev_parts_metadata_get(struct zarnik_device *pf, struct plix_vq_cmd *cmd);
ZARNIK_EXPORT uint16_t zarnik_admin_dev_parts_get(struct zarnik_device *pf, struct plix_vq_cmd *cmd);
ZARNIK_EXPORT uint16_t zarnik_admin_dev_parts_set(struct zarnik_device *pf, struct plix_vq_cmd *cmd);
ZARNIK_EXPORT uint16_t zarnik_admin_dev_mode_set(struct zarnik_device *pf, struct plix_vq_cmd *cmd);
/* In neither table: the VF's device mode into the command's output. */
ZARNIK_EXPORT uint16_t zarnik_admin_dev_mode_get(struct zarnik_device *pf, struct plix_vq_cmd *cmd);

ZARNIK_END_DECLS

#endif
