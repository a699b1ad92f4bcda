/*
 * A VF's state as a list of device parts: what DEV_PARTS_GET hands to the
 * host on the source, what DEV_PARTS_SET applies on the destination, and
 * what a resume from STOP re-applies.
 *
 * A list is a run of parts packed back to back without a count: each part a
 * 16-byte header (virtio_dev_part_hdr) and `length` bytes of value; every
 * integer little-endian. The list a VF produces holds, in this order: device
 * features (the only part flagged skippable), driver features, PCI common
 * configuration, device status, net configuration, one queue configuration
 * and then one notify configuration per queue, and the control-queue parts
 * queue pairs, MAC address, MAC table and VLAN table.
 *
 * Lists from the host are checked as a whole (zarnik_dev_parts_check)
 * before anything reads them. Everything here runs on an admin-command
 * worker with the VF's lm_lock held.
 */
#ifndef ZARNIK_DEV_PARTS_H
#define ZARNIK_DEV_PARTS_H

#include <stdbool.h>
#include <stddef.h>
#include <stdint.h>
#include <sys/queue.h>

#include <zarnik/zarnik_export.h>
#include <zarnik/zarnik_types.h>

ZARNIK_BEGIN_DECLS

struct plix_virtio_net_device_attr;

enum virtio_dev_parts_type {
	VIRTIO_DEV_PART_DEV_FEATURES = 0x100,
	VIRTIO_DEV_PART_DRV_FEATURES = 0x101,
	VIRTIO_DEV_PART_PCI_COMMON_CFG = 0x102,
	VIRTIO_DEV_PART_DEVICE_STATUS = 0x103,
	VIRTIO_DEV_PART_VQ_CFG = 0x104,
	VIRTIO_DEV_PART_VQ_NOTIFY_CFG = 0x105,
	VIRTIO_NET_DEV_PART_CVQ_CFG_PART = 0x200,
	VIRTIO_DEV_CTX_DEV_CFG = 0x1000,
};

/* Flag bit 0 of a part: a reader that does not know its type may skip it. */
#define VIRTIO_DEV_PART_F_OPTIONAL 0x1

/* The selector of a control-queue part: the control command whose state
 * the part holds. */
struct virtio_net_dev_part_cvq_selector {
	uint8_t class_;
	uint8_t command;
	uint8_t reserved[6];
} __attribute__((packed));

union virtio_dev_part_selector {
	uint8_t raw[8];
	uint16_t vq_index; /* bytes 0-1: a queue index */
	struct virtio_net_dev_part_cvq_selector cvq;
} __attribute__((packed));

struct virtio_dev_part_hdr {
	uint16_t part_type; /* enum virtio_dev_parts_type */
	uint8_t flags;
	uint8_t reserved;
	union virtio_dev_part_selector selector;
	uint32_t length; /* of the value that follows */
} __attribute__((packed));

struct virtio_dev_part {
	struct virtio_dev_part_hdr hdr;
	uint8_t value[];
} __attribute__((packed));

struct virtio_dev_part_pci_common_cfg {
	uint32_t device_feature_select;
	uint32_t device_feature;
	uint32_t driver_feature_select;
	uint32_t driver_feature;
	uint16_t config_msix_vector;
	uint16_t num_queues;
	uint8_t device_status;
	uint8_t config_generation;
	uint16_t queue_select;
	uint16_t queue_size;
	uint16_t queue_msix_vector;
	uint16_t queue_enable;
	uint16_t queue_notify_off;
	uint64_t queue_desc;
	uint64_t queue_driver;
	uint64_t queue_device;
	uint16_t queue_notif_config_data;
	uint16_t queue_reset;
	uint16_t admin_queue_index;
	uint16_t admin_queue_num;
} __attribute__((packed));

struct virtio_dev_ctx_net_config {
	uint8_t mac[6];
	uint16_t status;
	uint16_t max_virtqueue_pairs;
	uint16_t transitional;
	uint16_t vq_pair_n;
	uint16_t mtu;
	uint32_t speed;
	uint8_t duplex;
	uint8_t rss_max_key_size;
	uint16_t rss_max_indirection_table_length;
	uint32_t supported_hash_types;
	uint32_t supported_tunnel_types;
} __attribute__((packed));

struct virtio_dev_part_vq_cfg {
	uint16_t queue_size;
	uint16_t vector;
	uint16_t enabled;
	uint16_t reserved;
	uint64_t queue_desc;
	uint64_t queue_driver;
	uint64_t queue_device;
} __attribute__((packed));

struct virtio_dev_part_vq_notify_data {
	uint16_t queue_notify_off;
	uint16_t queue_notif_config_data;
	uint8_t reserved[4];
} __attribute__((packed));

struct virtio_net_ctrl_mq {
	uint16_t virtqueue_pairs;
} __attribute__((packed));

/* The MAC-table value: a count, then `entries` 6-byte addresses. */
struct virtio_dev_part_net_mac_table {
	uint32_t entries;
} __attribute__((packed));

struct virtio_dev_part_net_vlan_table {
	uint16_t num_entries;
	uint8_t reserved[6];
	uint16_t vids[]; /* ascending */
} __attribute__((packed));

/* Control-queue classes and commands the parts carry. */
enum {
	ZARNIK_DEV_PART_CVQ_CLASSES = 5,  /* classes 0 to 4 */
	ZARNIK_DEV_PART_CVQ_COMMANDS = 6, /* commands 0 to 5 */
	ZARNIK_DEV_PART_CVQ_MAC = 1,
	ZARNIK_DEV_PART_CVQ_MAC_TABLE_SET = 0,
	ZARNIK_DEV_PART_CVQ_MAC_ADDR_SET = 1,
	ZARNIK_DEV_PART_CVQ_VLAN = 2,
	ZARNIK_DEV_PART_CVQ_MQ = 4,
	ZARNIK_DEV_PART_CVQ_MQ_PAIRS_SET = 0,
};

/* The handling of one control-queue part; an absent operation is skipped. */
struct zarnik_dev_part_cvq_cfg_ops {
	void (*get)(struct zarnik_device *dev, struct virtio_dev_part *part);
	void (*set)(struct zarnik_device *dev, const struct virtio_dev_part *part);
	void (*dump)(struct zarnik_device *dev, const struct virtio_dev_part *part);
};

/* Indexed by selector class and command. */
ZARNIK_EXPORT extern const struct zarnik_dev_part_cvq_cfg_ops
	cvq_cfg_ops[ZARNIK_DEV_PART_CVQ_CLASSES][ZARNIK_DEV_PART_CVQ_COMMANDS];

/* Parts buffer of a resource object. */
struct zarnik_dev_parts_buf {
	void *buf;
	uint32_t buf_sz;
};

/* A resource object of the type device parts, on its PF's res_objs list;
 * the VF's lm_ctx.obj points at it. */
struct zarnik_lm_dev_res_obj {
	TAILQ_ENTRY(zarnik_lm_dev_res_obj) entry;
	uint8_t dev_parts_type; /* 0 for getting parts, 1 for setting them */
	uint8_t resv0;
	uint16_t res_obj_type;  /* 0: device parts */
	uint32_t res_obj_id;
	uint32_t metadata_sz;   /* the last size reported */
	int vf_id;
	struct zarnik_dev_parts_buf curr; /* parts last read or being applied */
	struct zarnik_dev_parts_buf prev; /* parts last applied */
};

/* --- Sizes: each a part header of 16 bytes and its value ------------------ */

/* The queue count of a VF: its emulated queues with a descriptor area, 1
 * for a controller without queue capacity. */
ZARNIK_EXPORT uint32_t zarnik_dev_parts_vq_count(const struct zarnik_device *dev);
ZARNIK_EXPORT uint32_t zarnik_dev_part_features_size_get(const struct zarnik_device *dev);        /* 24 */
ZARNIK_EXPORT uint32_t zarnik_dev_part_pci_common_cfg_size_get(const struct zarnik_device *dev);  /* 80 */
ZARNIK_EXPORT uint32_t zarnik_dev_part_dev_status_size_get(const struct zarnik_device *dev);      /* 17 */
ZARNIK_EXPORT uint32_t zarnik_dev_part_net_config_size_get(const struct zarnik_device *dev);      /* 48 */
ZARNIK_EXPORT uint32_t zarnik_dev_part_vq_config_size_get(const struct zarnik_device *dev);       /* 48q */
ZARNIK_EXPORT uint32_t zarnik_dev_part_vq_notify_cfg_size_get(const struct zarnik_device *dev);   /* 24q */
ZARNIK_EXPORT uint32_t zarnik_dev_part_cvq_mq_pairs_size_get(const struct zarnik_device *dev);    /* 18 */
ZARNIK_EXPORT uint32_t zarnik_dev_part_cvq_mac_addr_size_get(const struct zarnik_device *dev);    /* 22 */
ZARNIK_EXPORT uint32_t zarnik_dev_part_cvq_mac_table_size_get(const struct zarnik_device *dev);   /* 20 + 6m */
ZARNIK_EXPORT uint32_t zarnik_dev_part_cvq_vlan_table_size_get(const struct zarnik_device *dev);  /* 24 + 2v */
/* The size of the VF's list. */
ZARNIK_EXPORT uint32_t __zarnik_dev_parts_sz_get(struct zarnik_device *vf);
/* The longest list a VF can produce: every queue record, a full MAC table
 * and every VLAN. Host data beyond it is refused before it is read. */
ZARNIK_EXPORT uint32_t zarnik_dev_parts_max_size(void);

/* --- Lists ------------------------------------------------------------------ */

/* The value of the first part of `type` in the list, or null. */
ZARNIK_EXPORT struct virtio_dev_part *zarnik_dev_part_get(uint16_t type, void *list, size_t length);
ZARNIK_EXPORT const struct virtio_dev_part *zarnik_dev_part_get_const(uint16_t type, const void *list,
								       size_t length);

/* Fills a zeroed `list` of `length` (the VF's computed size) with the VF's
 * parts and sets its restore_running: 0, or -22 when `length` is not the
 * size the VF needs. */
ZARNIK_EXPORT int __zarnik_lm_dev_ctx_read(struct zarnik_device *vf, void *list, size_t length);

/* Checks a list from the host against the VF, before anything reads it:
 * 0, or 3 (an invalid field, after its error line) for a part past the end
 * or shorter than its value, a queue index at or above the VF's queue
 * count, a control-queue class above 4 or command above 5, more than 64
 * MACs or 4096 VLANs, a VID above 4095, a count beyond its part,
 * max_virtqueue_pairs above the VF's, or a part of an unknown type that
 * may not be skipped. */
ZARNIK_EXPORT uint16_t zarnik_dev_parts_check(struct zarnik_device *vf, const void *list, size_t length);

/* The debug listing of a list, which also checks its part types: 0, or 3
 * for a part of an unknown type that may not be skipped. */
ZARNIK_EXPORT int zarnik_dev_parts_dump(struct zarnik_device *vf, const void *list, size_t length);

/* Applies a list to the VF: a virtio admin status qualifier (0; 3 a list
 * refused before the VF is touched; 7 the stop or the device write failed;
 * 5 the start refused; 6 the data path not rebuilt). An unchanged list
 * (the one its object applied last) returns 0 without touching the VF. */
ZARNIK_EXPORT uint16_t __zarnik_lm_dev_ctx_write(struct zarnik_device *vf, const void *list, size_t length);

/* Free the curr_buf (clearing len, curr_buf and curr_buf_pos) or the
 * pre_buf of the device's dev_ctx. */
ZARNIK_EXPORT void zarnik_lm_dev_ctx_curr_buf_free(struct zarnik_device *dev);
ZARNIK_EXPORT void zarnik_lm_dev_ctx_pre_buf_free(struct zarnik_device *dev);

ZARNIK_END_DECLS

#endif
