/*
 * Routines both live-migration providers share: moving a buffer between the
 * controller and the host memory an admin command names, the MAC and VLAN
 * tables in and out, hardware queue indexes in one batch, and bringing a
 * restored VF's data path back.
 *
 * Callers hold the VF's lm_lock: at most one transfer per VF is in flight.
 */
#ifndef ZARNIK_LM_COMMON_H
#define ZARNIK_LM_COMMON_H

#include <stdbool.h>
#include <stddef.h>
#include <stdint.h>

#include <zarnik/zarnik_export.h>
#include <zarnik/zarnik_types.h>

ZARNIK_BEGIN_DECLS

struct plix_vq_cmd;
struct plix_virtio_net_device_attr;

/* How the transfer wait polls: a pause of poll_us between two reads of the
 * completion flag, at most `polls` pauses (1 us and 1,000,000). Tests
 * shorten it; read and set field by field atomically. */
struct zarnik_lm_timing {
	uint32_t poll_us;
	uint32_t polls;
};
ZARNIK_EXPORT struct zarnik_lm_timing zarnik_lm_timing_get(void);
ZARNIK_EXPORT void zarnik_lm_timing_set(struct zarnik_lm_timing t);

/* One queue's hardware indexes. */
struct virtio_lm_hw_idx {
	uint16_t vq_index;
	uint16_t avail_idx;
	uint16_t used_idx;
};

/* Queues one index query or modify takes part in. */
#define ZARNIK_LM_HW_IDX_BATCH_MAX 256

/* Writes `buf_size` bytes of `buf` to the device-writable data of `cmd`,
 * whose host buffer holds `out_len`: a status qualifier (0; 6 no buffer;
 * 7 the host buffer too small, the transfer not started, not completed or
 * completed with an error). */
ZARNIK_EXPORT uint16_t zarnik_lm_wb_buf_dma(struct zarnik_device *vf, struct plix_vq_cmd *cmd, const void *buf,
					     size_t buf_size, size_t out_len);
/* Reads `data_len` bytes of the command's device-readable data from
 * `offset` on into a new buffer the caller frees, or null. */
ZARNIK_EXPORT void *zarnik_lm_dst_rbuf_setup(struct zarnik_device *vf, struct plix_vq_cmd *cmd, size_t data_len,
					      size_t offset);
/* The completion of both transfers. */
ZARNIK_EXPORT void zarnik_lm_wr_buf_cmp(struct plix_vq_cmd *cmd, int status);
/* 0 once the transfer completed, -110 after the timing's polls. */
ZARNIK_EXPORT int zarnik_lm_wait_rw_completion(struct lm_read_write_comp *comp);

/* The MAC table's used addresses (at most 64) into consecutive 6-byte
 * slots, their count into `entries`; the set copies them back and changes
 * no rule. Callers pass at most VNET_MAC_TABLE_SIZE. */
ZARNIK_EXPORT void zarnik_lm_mac_info_get(struct zarnik_device *dev, uint32_t *entries, uint8_t *macs);
ZARNIK_EXPORT void zarnik_lm_mac_info_set(struct zarnik_device *dev, uint32_t entries, const uint8_t *macs);
/* The VIDs holding a rule, ascending, and their count (`vids` has room for
 * VNET_VLAN_TABLE_SIZE); the set adds a rule per VID below 4096 through the
 * device's steering, stopping at the first failure, and adds none while the
 * device has no steering. */
ZARNIK_EXPORT void zarnik_lm_vlan_info_get(struct zarnik_device *dev, uint32_t *entries, uint16_t *vids);
ZARNIK_EXPORT void zarnik_lm_vlan_info_set(struct zarnik_device *dev, uint32_t entries, const uint16_t *vids);

/* The hardware indexes of the enabled queues among `vq_idxs` into `attrs`,
 * in order and without gaps: 0 or the provider's error. */
ZARNIK_EXPORT int zarnik_lm_hw_idx_query(struct zarnik_device *dev, const uint16_t *vq_idxs,
					 struct zarnik_prov_vq_attr *attrs, uint16_t ctrl_vq_idx, int num);
/* Writes the indexes of the queues that exist in one batch: the provider's
 * result. */
ZARNIK_EXPORT int zarnik_lm_vq_hw_idx_modify(struct zarnik_device *dev, const struct virtio_lm_hw_idx *hw_idx,
					     uint16_t ctrl_vq_idx, int num);

/* Bringing a restored VF back: STARTING set once no one holds shut_ref
 * (0, -16, or the wait's error), the data path rebuilt (0 or the first
 * failing step's error, the steps before undone), STARTED. Without
 * DRIVER_OK each does nothing. */
ZARNIK_EXPORT int zarnik_lm_set_dev_starting(struct zarnik_device *dev);
ZARNIK_EXPORT void zarnik_lm_clear_dev_starting(struct zarnik_device *dev);
ZARNIK_EXPORT void zarnik_lm_set_dev_started(struct zarnik_device *dev);
ZARNIK_EXPORT int zarnik_lm_resource_create(struct zarnik_device *dev, const struct plix_virtio_net_device_attr *attr);

ZARNIK_END_DECLS

#endif
