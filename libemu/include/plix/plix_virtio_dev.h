/*
 * The registers of an emulated virtio-net function as its device emulation
 * object holds them: read with plix_virtio_net_query_device, written field by
 * field with plix_virtio_net_modify_device.
 */
#ifndef PLIX_VIRTIO_DEV_H
#define PLIX_VIRTIO_DEV_H

#include <stdbool.h>
#include <stdint.h>

#include <zarnik/zarnik_export.h>

#include "plix_context.h"
#include "plix_device.h"
#include "plix_pci.h"
#include "plix_virtq_attr.h"

ZARNIK_BEGIN_DECLS

/* Device-object fields to write (a u64 bit set). */
enum plix_virtio_dev_modify {
	PLIX_VIRTIO_MOD_DEV_STATUS = 1ULL << 0,
	PLIX_VIRTIO_MOD_LINK_STATUS = 1ULL << 1,
	PLIX_VIRTIO_MOD_RESET = 1ULL << 2,
	PLIX_VIRTIO_MOD_PCI_COMMON_CFG = 1ULL << 3,
	PLIX_VIRTIO_MOD_ALL_DEV_CFG = 1ULL << 4,
	PLIX_VIRTIO_MOD_ALL_DEV_FIELD = 1ULL << 6,
	PLIX_VIRTIO_MOD_ALL_QUEUE_CFG = 1ULL << 7,
	PLIX_VIRTIO_MOD_NUM_MSIX = 1ULL << 8,
	PLIX_VIRTIO_MOD_DYN_MSIX_RESET = 1ULL << 9,
	PLIX_VIRTIO_MOD_PCI_HOTPLUG_STATE = 1ULL << 10,
	PLIX_VIRTIO_MOD_DYN_DB_RESET = 1ULL << 13,
	PLIX_VIRTIO_MOD_HP_HOST_AWARENESS_MODE = 1ULL << 19,
};

/* Per-queue fields (version-2 queue layout). PLIX_VIRTIO_MOD_VQ_CFG_Q_ENABLE is
 * the same bit as PLIX_VIRTIO_MOD_DYN_DB_RESET. */
enum plix_virtio_dev_vq_modify {
	PLIX_VIRTIO_MOD_VQ_CFG_Q_SIZE = 1ULL << 11,
	PLIX_VIRTIO_MOD_VQ_CFG_Q_MSIX_VECTOR = 1ULL << 12,
	PLIX_VIRTIO_MOD_VQ_CFG_Q_ENABLE = 1ULL << 13,
	PLIX_VIRTIO_MOD_VQ_CFG_Q_DESC = 1ULL << 14,
	PLIX_VIRTIO_MOD_VQ_CFG_Q_DRIVER = 1ULL << 15,
	PLIX_VIRTIO_MOD_VQ_CFG_Q_DEVICE = 1ULL << 16,
	PLIX_VIRTIO_MOD_VQ_CFG_Q_NOTIFY_OFF = 1ULL << 17,
	PLIX_VIRTIO_MOD_VQ_CFG_Q_RESET = 1ULL << 18,
};

/* Virtio device status bits. */
enum plix_virtio_common_device_status {
	PLIX_VIRTIO_DEVICE_S_RESET = 0,
	PLIX_VIRTIO_DEVICE_S_ACKNOWLEDGE = 1,
	PLIX_VIRTIO_DEVICE_S_DRIVER = 2,
	PLIX_VIRTIO_DEVICE_S_DRIVER_OK = 4,
	PLIX_VIRTIO_DEVICE_S_FEATURES_OK = 8,
	PLIX_VIRTIO_DEVICE_S_DEVICE_NEED_RESET = 0x40,
	PLIX_VIRTIO_DEVICE_S_FAILED = 0x80,
};

/* The common virtio registers of a device as the firmware keeps them. */
struct plix_virtio_device_attr {
	uint64_t device_feature;
	uint64_t driver_feature;
	uint16_t msix_config;
	uint16_t num_queues;
	uint16_t max_queue_size;
	uint16_t pci_bdf;
	uint8_t status; /* virtio device status */
	bool enabled;
	bool reset;
	bool dynamic_vf_msix_reset;
	uint16_t num_msix;
	uint16_t num_free_dynamic_vfs_msix;
	bool dynamic_vf_db_reset;
	uint16_t num_free_dynamic_vfs_db;
	uint16_t num_of_vfs;
	uint8_t config_generation;
	uint8_t device_feature_select;
	uint8_t driver_feature_select;
	uint16_t queue_select;
	uint8_t pci_hotplug_state;
	uint16_t q_conf_list_size;
	uint16_t admin_queue_index;
	uint16_t admin_queue_num;
	uint8_t hot_plug_unplug_host_awareness_mode;
	uint16_t device_id;
	uint16_t vendor_id;
	uint8_t revision_id;
	uint32_t class_code;
	uint16_t subsystem_id;
	uint16_t subsystem_vendor_id;
};

struct plix_virtio_net_device_attr {
	uint64_t mac; /* 48-bit MAC in the low bits */
	uint16_t status;
	uint16_t max_queue_pairs;
	uint16_t mtu;
	uint16_t hash_types;
	uint32_t speed;
	uint8_t rss_max_key_size;
	struct plix_virtio_device_attr vattr;
	struct plix_virtio_net_queue_attr *q_attrs; /* caller's array, indexed by queue index */
	uint32_t queues;                            /* entries of q_attrs */
	uint64_t modifiable_fields;                 /* plix_virtio_dev_modify bits */
	uint32_t crossed_vhca_mkey;
};

/* Byte offset of the PCI parameters in the device emulation object. */
#define PLIX_VIRTIO_DEV_PCI_PARAMS_OFFSET 32

/* Fills `attr` from the PCI parameters of a device object in a firmware
 * answer (`pci_params` points at them). */
void plix_get_pci_attr(struct plix_pci_attr *attr, const void *pci_params);
/* Copies the eight PCI fields from the virtio attributes, and back. */
void plix_set_pci_attr(struct plix_pci_attr *attr, const struct plix_virtio_device_attr *vattr);
void plix_set_pci_attr_to_vattr(struct plix_virtio_device_attr *vattr, const struct plix_pci_attr *attr);

/* Reads the device object, with the queue attributes of the first
 * `attr->queues` queues: 0, -22, -12 or the query's error. */
int plix_virtio_net_query_device(struct plix_device *sdev, struct plix_virtio_net_device_attr *attr);
/* Writes the fields that `mask` names (plix_virtio_dev_modify bits): the
 * firmware status byte (0 on success), the query's error, -22 (a field the
 * firmware does not let the library write) or -12. */
int plix_virtio_net_modify_device(struct plix_device *sdev, uint64_t mask,
				  struct plix_virtio_net_device_attr *attr);
/* The same for a `vattr` embedded in a plix_virtio_net_device_attr. */
int plix_virtio_modify_device(struct plix_device *sdev, enum plix_emulation_type type, uint64_t mask,
			      struct plix_virtio_device_attr *vattr);

ZARNIK_END_DECLS

#endif
