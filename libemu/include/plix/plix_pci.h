/* Emulated PCI functions: a PF slot of the emulation context or a VF of a PF. */
#ifndef PLIX_PCI_H
#define PLIX_PCI_H

#include <stdbool.h>
#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

struct plix_context;

enum plix_pci_type {
	PLIX_NONE_PF = 0,
	PLIX_VIRTIO_NET_PF = 4,
	PLIX_VIRTIO_NET_VF = 8,
};

/* Bus in the high byte, device in bits 3-7 and function in bits 0-2 of the low byte. */
typedef uint16_t plix_pci_bdf;

struct plix_pci_attr {
	uint16_t device_id;
	uint16_t vendor_id;
	uint8_t revision_id;
	uint32_t class_code; /* 24 bits used */
	uint16_t subsystem_id;
	uint16_t subsystem_vendor_id;
	uint16_t num_msix;
	uint16_t num_of_vfs;
};

/* Firmware-specific part of a function. */
struct qor5_plix_pci {
	int vhca_id; /* -1 when the slot holds no function */
};

#define PLIX_PCI_NUMBER_LEN 16
#define PLIX_VUID_LEN 128

struct plix_pci {
	struct plix_context *sctx;
	enum plix_pci_type type;
	struct plix_pci_attr pci_attr;
	bool plugged;
	int id;                           /* PF index, or VF index within its PF */
	plix_pci_bdf pci_bdf;
	char pci_number[PLIX_PCI_NUMBER_LEN]; /* "%02x:%02x.%d" */
	int num_vfs;
	uint16_t max_num_vfs;
	bool max_num_vfs_valid;
	struct plix_pci *vfs;             /* num_vfs entries, owned */
	struct plix_pci *parent;          /* the PF of a VF */
	struct qor5_plix_pci mpci;
	bool hotplugged;
	char vuid[PLIX_VUID_LEN];         /* NUL-terminated, empty when unknown */
};

#ifdef __cplusplus
}
#endif

#endif
