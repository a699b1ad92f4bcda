/*
 * Emulated devices: one opened emulated PCI function with its virtio-net
 * device emulation object, its VHCA tunnel when the function's resources do
 * not live on the emulation manager, and its event channel; and the firmware
 * object handle through which every object of the library is created,
 * queried, modified and destroyed, directly or through a device's tunnel.
 *
 * None of these functions is exported by the controller library: every
 * deliverable that uses them carries its own copy of the library.
 */
#ifndef PLIX_DEVICE_H
#define PLIX_DEVICE_H

#include <stdbool.h>
#include <stddef.h>
#include <stdint.h>
#include <sys/queue.h>

#include <fwif/devx_obj.h>
#include <zarnik/zarnik_export.h>

#include "plix_context.h"
#include "plix_pci.h"

ZARNIK_BEGIN_DECLS

struct ibv_context;
struct qor5dv_devx_obj;
struct qor5dv_devx_event_channel;
struct plix_virtio_net_ctrl_lm_cbs;

enum plix_device_attr_flags {
	PLIX_DEVICE_FLAGS_EVENT_CHANNEL = 1 << 0,
	PLIX_DEVICE_FLAGS_VF_DYN_MSIX = 1 << 1,
	PLIX_DEVICE_FLAGS_DB_CQ_MAP = 1 << 2,
	PLIX_DEVICE_FLAGS_EQ_IN_SW = 1 << 3,
	PLIX_DEVICE_FLAGS_VF_DYN_DB = 1 << 4,
};

struct plix_device_attr {
	struct ibv_context *context; /* for the device's own objects; null: the manager's */
	enum plix_pci_type type;     /* PLIX_VIRTIO_NET_PF or PLIX_VIRTIO_NET_VF */
	int pf_id;
	int vf_id;                   /* VFs only */
	uint32_t flags;              /* enum plix_device_attr_flags */
	uint32_t counter_set_id;
	const struct plix_virtio_net_ctrl_lm_cbs *ops; /* migration callbacks, carried for the controller */
	void *mig_data;
};

enum plix_event_type {
	PLIX_EVENT_VIRTIO_NET_DEVICE_CHANGE = 0,
	PLIX_EVENT_VIRTIO_NET_QUEUE_CHANGE = 1,
};

struct plix_device;

struct plix_event {
	enum plix_event_type type;
	void *obj; /* the plix_device concerned */
};

/* Firmware-specific part of a device. */
struct qor5_plix_device {
	struct ibv_context *context;                 /* null: the emulation manager's */
	struct qor5_plix_devx_obj *device_emulation; /* the virtio-net device emulation object */
	struct qor5dv_devx_event_channel *channel;   /* null without an event channel */
	struct qor5_plix_devx_obj *vtunnel;          /* null without a VHCA tunnel */
	/* Behind a tunnel: the key made through it that serves as dma_rkey. */
	struct qor5_plix_devx_obj *dma_mkey;
	struct ibv_pd *dma_pd;                       /* and the protection domain it was made on */
};

struct plix_device {
	struct plix_context *sctx;
	struct plix_pci *pci;
	LIST_ENTRY(plix_device) entry;
	struct qor5_plix_device mdev;
	uint64_t mod_allowed_mask; /* plix_virtio_dev_modify bits the firmware lets the library write */
	void *dd_data;             /* the device-type data */
	uint32_t dma_rkey;         /* behind a VHCA tunnel: the device's crossing key */
	uint32_t crossed_vhca_mkey;
	bool transitional_device;
};

/* Opens an emulated PF or VF; null with errno set (EINVAL, ENOMEM, ENODEV or
 * the device query's error). */
struct plix_device *plix_open_device(struct plix_context *sctx, const struct plix_device_attr *attr);
void plix_close_device(struct plix_device *sdev);
/* The event channel's descriptor, or -1 for a device without one. */
int plix_device_get_fd(struct plix_device *sdev);
/* Reads at most `max` pending events into `events`: their number, or a
 * negative errno (-22 for a device without an event channel). */
int plix_device_get_events(struct plix_device *sdev, int max, struct plix_event *events);
/* The vhca id of the device's function. */
uint16_t plix_get_vhca_id(struct plix_device *sdev);

/*
 * Firmware objects. Without a tunnel the object is made on the device's
 * verbs context (the manager's when it has none); with one, every command
 * goes through that tunnel and the creator writes the destroy command into
 * `dtor_in` (allocated zeroed, `dtor_inlen` bytes; its output `dtor_outlen`).
 */
struct qor5_plix_devx_obj *plix_devx_obj_create(struct plix_device *sdev, const void *in, size_t inlen,
						void *out, size_t outlen, struct qor5_plix_devx_obj *vtunnel,
						size_t dtor_inlen, size_t dtor_outlen);
/* 0 or the command's negative errno; -22 for a tunnelled object whose device has no tunnel. */
int plix_devx_obj_query(struct qor5_plix_devx_obj *obj, const void *in, size_t inlen, void *out,
			size_t outlen);
int plix_devx_obj_modify(struct qor5_plix_devx_obj *obj, const void *in, size_t inlen, void *out,
			 size_t outlen);
/* Destroys the object and frees the handle in every case: 0 or the destroy's
 * error; -22 for a handle with neither an object nor a tunnel; 0 for null. */
int plix_devx_obj_destroy(struct qor5_plix_devx_obj *obj);

ZARNIK_END_DECLS

#endif
