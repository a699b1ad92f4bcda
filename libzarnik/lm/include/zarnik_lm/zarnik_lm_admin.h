/*
 * What the admin-command handlers hand on to the live-migration layer and to
 * the recovery records: the device-mode, capability, resource-object and
 * device-parts commands of the kernel live-migration provider, and the save
 * of a VF's transitional mark (zarnik_rec_dev.h).
 *
 * The live-migration layer is not part of the controller library yet. Until
 * it is, these names are weak references: a caller tests that a function is
 * there before calling it (ZARNIK_PRESENT) and answers as it would when
 * the layer cannot act. Each handler returns a virtio admin status qualifier
 * (plix_virtio_admin_status_qualifier) and runs under the VF's
 * live-migration lock where it names a VF.
 */
#ifndef ZARNIK_LM_ADMIN_H
#define ZARNIK_LM_ADMIN_H

#include <stdbool.h>
#include <stddef.h>
#include <stdint.h>

#include <zarnik/zarnik_export.h>
#include <zarnik_lm/zarnik_rec_dev.h>

ZARNIK_BEGIN_DECLS

struct zarnik_device;
struct plix_vq_cmd;


/* The VF's device mode (0 active, 1 stopped) into out[0]: 0, or 5 when the
 * VF cannot be borrowed. */
ZARNIK_WEAK uint16_t zarnik_lm_dev_mode_get(struct zarnik_device *pf, uint16_t vf_idx, void *out);
/* DEV_MODE_SET with the flags in in[0]: 0, 5, or 6 when the change fails. */
ZARNIK_WEAK uint16_t zarnik_lm_dev_mode_set(struct zarnik_device *pf, uint16_t vf_idx, const void *in);
/* The PF's capability-id list into the first 64-bit word of `out`: 0. */
ZARNIK_WEAK uint16_t zarnik_lm_dev_cap_id_list_query(struct zarnik_device *pf, void *out);
/* DEVICE_CAP_GET and DRIVER_CAP_SET of capability id 0: 0 or 3. */
ZARNIK_WEAK int zarnik_lm_dev_device_cap_get(struct zarnik_device *pf, struct plix_vq_cmd *cmd);
ZARNIK_WEAK int zarnik_lm_dev_device_cap_set(struct zarnik_device *pf, struct plix_vq_cmd *cmd);
/* RESOURCE_OBJ_CREATE and RESOURCE_OBJ_DESTROY: 0, 3 or 5. */
ZARNIK_WEAK uint16_t zarnik_lm_dev_res_obj_create(struct zarnik_device *pf, struct plix_vq_cmd *cmd);
ZARNIK_WEAK uint16_t zarnik_lm_dev_res_obj_destroy(struct zarnik_device *pf, struct plix_vq_cmd *cmd);
/* DEV_PARTS_METADATA_GET, DEV_PARTS_GET and DEV_PARTS_SET for the VF: 0,
 * 3, 5, 6 or 7. */
ZARNIK_WEAK uint16_t zarnik_lm_dev_parts_metadata_get(struct zarnik_device *pf, uint16_t vf_idx,
							 const void *in, void *out);
ZARNIK_WEAK uint16_t zarnik_lm_dev_parts_get(struct zarnik_device *pf, struct plix_vq_cmd *cmd,
						uint16_t vf_idx, const void *in, size_t out_len);
ZARNIK_WEAK uint16_t zarnik_lm_dev_parts_set(struct zarnik_device *pf, struct plix_vq_cmd *cmd,
						uint16_t vf_idx, size_t data_len, size_t hdr_len);


ZARNIK_END_DECLS

#endif
