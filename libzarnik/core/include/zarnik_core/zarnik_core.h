/*
 * Services of the controller core that the queue handlers above it call:
 * waiting for a DMA queue, the test for register changes the device
 * controller still has to handle, the device-attribute change with the
 * feature validation, the data path's start and stop, and the
 * function-level reset callbacks.
 */
#ifndef ZARNIK_CORE_ZARNIK_CORE_H
#define ZARNIK_CORE_ZARNIK_CORE_H

#include <stdbool.h>
#include <stdint.h>

#include <plix/plix_virtio_ctrl.h>
#include <zarnik/zarnik_export.h>
#include <zarnik/zarnik_types.h>

ZARNIK_BEGIN_DECLS

struct plix_dma_q;
struct plix_virtio_caps;
struct ibv_pd;

/* Posts a flush marker and progresses `q` until it completes: 0, -110, or
 * the posting error. What the queue receives meanwhile reaches its receive
 * callback. */
ZARNIK_EXPORT int zarnik_dma_q_flush(struct plix_dma_q *q);

/* Whether the host's register changes still need the device controller: the
 * status or the enable changed, or a reset is requested (on a transitional
 * device only at DRIVER_OK) of a function with a bus address. A function
 * that merely stays disabled needs nothing more until its next event. */
ZARNIK_EXPORT bool zarnik_device_critical_bar_change_detected(struct zarnik_device *dev);

/* Borrows the PF's VF `vf_idx` for one request: the VF's dev_ref and then
 * the PF's SR-IOV reference are taken in `name` under the PF's SR-IOV lock.
 * Null, after a warning, when SR-IOV is not initialised or being disabled,
 * when the index is not below the host's VF count or the VFs loaded, or when
 * the VF is not opened. */
ZARNIK_EXPORT struct zarnik_device *zarnik_vf_get(struct zarnik_device *pf, uint16_t vf_idx, const char *name);
/* Gives both references back in `name`, under the PF's SR-IOV lock. */
ZARNIK_EXPORT void _zarnik_vf_put(struct zarnik_device *vf, const char *name);

/* The fields of zarnik_device_modify, one bit each (the mask). */
enum zarnik_device_modify_fields_mask {
	ZARNIK_MODIFY_STATE = 1ULL << 0,
	ZARNIK_MODIFY_LINK = 1ULL << 1,
	ZARNIK_MODIFY_MAC = 1ULL << 2,
	ZARNIK_MODIFY_FEATURES = 1ULL << 3,
	ZARNIK_MODIFY_MTU = 1ULL << 4,
	ZARNIK_MODIFY_MSIX_NUM = 1ULL << 5,
	ZARNIK_MODIFY_Q_NUM = 1ULL << 6,
	ZARNIK_MODIFY_Q_PAIRS = 1ULL << 7,
	ZARNIK_MODIFY_Q_SIZE = 1ULL << 8,
	ZARNIK_MODIFY_PCI_HOTPLUG_STATE = 1ULL << 9,
	ZARNIK_MODIFY_DST_PORT = 1ULL << 10,
	ZARNIK_MODIFY_SPEED = 1ULL << 11,
	ZARNIK_MODIFY_HASH_TYPES = 1ULL << 12,
	ZARNIK_MODIFY_ANNOUNCE = 1ULL << 13,
	ZARNIK_MODIFY_RSS_MAX_KEY_SIZE = 1ULL << 14,
	ZARNIK_MODIFY_HP_HOST_AWARENESS_MODE = 1ULL << 15,
};

/* A destination port steered to one receive queue. */
struct dst_port_rq_map {
	uint16_t dst_port;
	uint16_t rq_idx;
	bool is_tcp;
};

/* The values of one modify request; each is read only when its bit is set. */
struct zarnik_device_modify_fields {
	uint16_t state;
	bool link_up;
	bool announce;
	uint8_t mac[6];
	uint64_t features;
	uint16_t mtu;
	uint32_t speed; /* Mb/s */
	uint16_t num_msix;
	uint16_t num_queues;
	uint16_t max_queue_size;
	uint16_t max_queue_pairs;
	uint16_t hash_types;
	uint8_t rss_max_key_size;
	uint8_t pci_hotplug_state;
	uint8_t hot_plug_unplug_host_awareness_mode;
	struct dst_port_rq_map dst_port_rq;
};

/* Changes the device registers the mask selects, in one firmware write (made
 * also when no register is selected), then sends the configuration
 * interrupt (LINK, SPEED) and moves the steering of a started device (MAC,
 * DST_PORT). 0; -19 when the device is not open; a validation code; -1030
 * when the write fails (the library's own result with PCI_HOTPLUG_STATE);
 * the interrupt's error; -1023 (MAC steering); -1044 (destination port).
 * The device's cached registers and MAC entry change only after a
 * successful write. */
ZARNIK_EXPORT int zarnik_device_modify(struct zarnik_device *dev, struct zarnik_device_modify_fields *fields,
				       uint64_t mask);
/* A device feature set as hot-plug, open and modify give it: 0 or -1000. */
ZARNIK_EXPORT int zarnik_device_modify_feature_validate(struct zarnik_device *dev, uint64_t features);
/* Queue counts against the MSI-X count and the emulated queues: 0 or -1066. */
ZARNIK_EXPORT int zarnik_num_queues_validate(const struct plix_virtio_caps *caps, uint16_t num_msix,
					     uint16_t num_queues, uint16_t max_queue_pairs,
					     uint16_t admin_queue_num);
/* The driver's features at DRIVER_OK, with its queues and vectors: 0 or
 * -1000. */
ZARNIK_EXPORT int zarnik_device_feature_validate(struct zarnik_device *dev, uint64_t features);
/* The validate register callback: the driver features of the controller's
 * current registers (`cb_ctx` is the device). */
ZARNIK_EXPORT int zarnik_register_verify(void *cb_ctx);
/* Logs every set bit with its name at debug level. */
ZARNIK_EXPORT void zarnik_feature_info_dump(uint64_t bits);
/* The name of a feature bit; null for a bit without one or out of range. */
ZARNIK_EXPORT const char *zarnik_feature_name(unsigned bit);

/* The start and stop register callbacks (`cb_ctx` is the device). Start: 0,
 * -16 while stopping, closing or starting, -110, or the failing step's error
 * after undoing the steps before it. Stop: 0 or -110; a stop whose queue
 * users do not leave keeps the data path built and marked held (below). */
ZARNIK_EXPORT int zarnik_device_start(void *cb_ctx);
/* The gate of every start: -16 while stopping, closing or starting;
 * otherwise STARTING set and shut_ref's holders waited for, STARTING
 * cleared again when that wait fails (its error returned). */
ZARNIK_EXPORT int zarnik_device_starting_set(struct zarnik_device *dev);
ZARNIK_EXPORT int zarnik_device_stop(void *cb_ctx);
/* The data path: health registration, queues, receive steering on the SF;
 * 0 or an error after undoing its own steps. Its teardown. */
ZARNIK_EXPORT int zarnik_device_datapath_init(struct zarnik_device *dev);
ZARNIK_EXPORT void zarnik_device_datapath_uninit(struct zarnik_device *dev);
/* Whether a stop timed out waiting for the queue users and left the data
 * path (queues, steering, counters, MSI-X) built. */
ZARNIK_EXPORT bool zarnik_device_datapath_held(struct zarnik_device *dev);
/* What a close runs before it frees the device: with a held data path, the
 * queue users are waited for again and the stop's teardown finished; 0, or
 * -110 when they still do not leave (the close must not free the device).
 * 0 at once without a held data path. */
ZARNIK_EXPORT int zarnik_device_datapath_release(struct zarnik_device *dev);
/* The first receive queue stopped fast (its RQ to error, all traffic to it),
 * then every queue suspended: the suspend's result. */
ZARNIK_EXPORT int zarnik_device_suspend_all_vqs(struct zarnik_device *dev);
/* The steering's RQ table rewritten with one RQ: 0 without steering. */
ZARNIK_EXPORT int zarnik_device_notify_flow_ctrl_queue_change_same_rqn(struct zarnik_device *dev, uint8_t n_mq,
									uint32_t rqn);
/* Accelerated RFS of a PF switched: 0, -95 (a VF, or no provider support) or
 * the provider's error. Enable and disable act only when aarfs_enabled. */
ZARNIK_EXPORT int zarnik_device_aarfs_config(struct zarnik_device *dev, bool enable);
ZARNIK_EXPORT int zarnik_device_aarfs_enable(struct zarnik_device *dev);
ZARNIK_EXPORT int zarnik_device_aarfs_disable(struct zarnik_device *dev);

/* The function-level reset callbacks (`cb_ctx` is the device). pre_flr: 0
 * with the device lock held; -19 when the device is not open or is closing,
 * or the error of removing its event descriptor (the lock released).
 * post_flr (status: enum plix_virtio_flr_status): 0, -19 when the re-open
 * timed out (the device then has no emulated device), or an error; the lock
 * is released in every case. */
ZARNIK_EXPORT int zarnik_pre_flr(void *cb_ctx);
ZARNIK_EXPORT int zarnik_post_flr(void *cb_ctx, enum plix_virtio_flr_status status);

/* Health registration of a started device: 0 (no monitor yet). */
int zarnik_health_dev_register(struct zarnik_device *dev, struct ibv_pd *pd);
void zarnik_health_dev_unregister(struct zarnik_device *dev);

ZARNIK_END_DECLS

#endif
