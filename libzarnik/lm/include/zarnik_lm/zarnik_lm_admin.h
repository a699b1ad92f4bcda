/*
 * The kernel live-migration provider's handlers of the virtio admin
 * commands the admin-command handlers hand on: the device mode,
 * capabilities, resource objects and device parts of a PF's VFs, and the
 * switch of a VF's data path between suspended and ready. Each handler
 * returns a virtio admin status qualifier (plix_virtio_admin_status_qualifier)
 * and runs under the VF's live-migration lock where it names a VF.
 */
#ifndef ZARNIK_LM_ADMIN_H
#define ZARNIK_LM_ADMIN_H

#include <stdbool.h>
#include <stddef.h>
#include <stdint.h>

#include <vnet_io_engine/zarnik_vq.h>
#include <zarnik/zarnik_export.h>
#include <zarnik_lm/zarnik_rec_dev.h>

ZARNIK_BEGIN_DECLS

struct zarnik_device;
struct plix_vq_cmd;

/* The VF's data path suspended (VQ_SUSPEND: the first receive queue stopped
 * fast, then every queue) or readied (VQ_READY: each enabled queue's
 * indexes taken from the guest's rings first, then the guest asked to
 * announce itself when both sides have GUEST_ANNOUNCE), then the
 * configuration interrupt: 0, or 6. Nothing without DRIVER_OK. */
ZARNIK_EXPORT uint16_t zarnik_lm_dev_data_path_modify(struct zarnik_device *vf, enum modify_net_vq_op op);

/* The VF's device mode (0 active, 1 stopped) into out[0]: 0, or 5 when the
 * VF cannot be borrowed. */
ZARNIK_EXPORT uint16_t zarnik_lm_dev_mode_get(struct zarnik_device *pf, uint16_t vf_idx, void *out);
/* DEV_MODE_SET with the flags in in[0] (1 stop, anything else resume): 0,
 * 5, or 6 when the change fails and the mode stays. A stop and a resume
 * from STOP each publish their event and save "dev_mode". */
ZARNIK_EXPORT uint16_t zarnik_lm_dev_mode_set(struct zarnik_device *pf, uint16_t vf_idx, const void *in);
/* The PF's capability-id list into the first 64-bit word of `out`: 0. */
ZARNIK_EXPORT uint16_t zarnik_lm_dev_cap_id_list_query(struct zarnik_device *pf, void *out);
/* DEVICE_CAP_GET and DRIVER_CAP_SET of capability id 0: 0 or 3. */
ZARNIK_EXPORT int zarnik_lm_dev_device_cap_get(struct zarnik_device *pf, struct plix_vq_cmd *cmd);
ZARNIK_EXPORT int zarnik_lm_dev_device_cap_set(struct zarnik_device *pf, struct plix_vq_cmd *cmd);
/* RESOURCE_OBJ_CREATE and RESOURCE_OBJ_DESTROY: 0, 3 or 5. A create checks
 * for an object of the same id and inserts its own in one hold of the
 * list lock; a destroy clears the VF's obj (and its "res_obj" key) only
 * when the object is the VF's. An object a command found stays valid until
 * that command is done, whatever another worker destroys meanwhile. */
ZARNIK_EXPORT uint16_t zarnik_lm_dev_res_obj_create(struct zarnik_device *pf, struct plix_vq_cmd *cmd);
ZARNIK_EXPORT uint16_t zarnik_lm_dev_res_obj_destroy(struct zarnik_device *pf, struct plix_vq_cmd *cmd);
/* DEV_PARTS_METADATA_GET, DEV_PARTS_GET and DEV_PARTS_SET for the VF: 0,
 * 3, 5, 6 or 7. The get writes the parts alone to the host, 7 when its
 * buffer is shorter; the set refuses (3) data under 8 bytes or beyond the
 * longest list a VF can have before reading it, and needs the VF in STOP
 * (7 otherwise). */
ZARNIK_EXPORT uint16_t zarnik_lm_dev_parts_metadata_get(struct zarnik_device *pf, uint16_t vf_idx,
							 const void *in, void *out);
ZARNIK_EXPORT uint16_t zarnik_lm_dev_parts_get(struct zarnik_device *pf, struct plix_vq_cmd *cmd,
						uint16_t vf_idx, const void *in, size_t out_len);
ZARNIK_EXPORT uint16_t zarnik_lm_dev_parts_set(struct zarnik_device *pf, struct plix_vq_cmd *cmd,
						uint16_t vf_idx, size_t data_len, size_t hdr_len);


ZARNIK_END_DECLS

#endif
