/*
 * The virtqueue lifecycle of one emulated device: its data queues created and
 * destroyed in parallel on the controller's ETH-VQ work queue, moved between
 * ready and suspended singly or in batch, reset and re-enabled on the
 * driver's request, and their dirty logging, moderation, indexes and drop
 * counters driven through the active provider. The control queue and the
 * admin queue are created and destroyed on the calling thread by their own
 * handlers, a layer above, which register them here (zarnik_vq_kind_ops).
 */
#ifndef VNET_IO_ENGINE_ZARNIK_VQ_H
#define VNET_IO_ENGINE_ZARNIK_VQ_H

#include <stdbool.h>
#include <stdint.h>

#include <zarnik/zarnik_export.h>
#include <zarnik/zarnik_types.h>

#include "vnet_io_engine/zarnik_prov.h"

ZARNIK_BEGIN_DECLS

/* Feature bits that place the control and admin queues. */
#define ZARNIK_VIRTIO_NET_F_CTRL_VQ 17
#define ZARNIK_VIRTIO_F_ADMIN_VQ 41

enum modify_net_vq_op {
	VQ_LOGGING_START = 0,
	VQ_LOGGING_STOP = 1,
	VQ_SUSPEND = 2,
	VQ_READY = 3,
};

/* Queue-modify bits passed to the provider. */
#define ZARNIK_VQ_MODIFY_STATE 1ULL
#define ZARNIK_VQ_MODIFY_DIRTY_MAP_PARAM 8ULL
#define ZARNIK_VQ_MODIFY_DIRTY_MAP_ENABLE 16ULL
#define ZARNIK_VQ_MODIFY_PERIOD 32ULL

/* Every queue the driver enabled: 0 also when nothing was to be created. */
ZARNIK_EXPORT int zarnik_vqs_create(struct zarnik_device *dev);
/* The admin queue, the control queue and every data queue: 0, -1036 or -1037. */
ZARNIK_EXPORT int zarnik_vqs_destroy(struct zarnik_device *dev);
ZARNIK_EXPORT int zarnik_vq_eth_create(struct zarnik_device *dev, int idx); /* 0 or -1 */
ZARNIK_EXPORT void zarnik_vq_eth_destroy(struct zarnik_device *dev, int idx);
ZARNIK_EXPORT int zarnik_vq_modify(struct zarnik_device *dev, struct zarnik_prov_vq *vq, enum modify_net_vq_op op);
ZARNIK_EXPORT int zarnik_vq_batch_modify(struct zarnik_device *dev, struct zarnik_prov_vq **vqs,
					 enum modify_net_vq_op op, int num);
ZARNIK_EXPORT int zarnik_vqs_modify(struct zarnik_device *dev, enum modify_net_vq_op op);
ZARNIK_EXPORT void zarnik_vq_reset_enable_check(struct zarnik_device *dev);
ZARNIK_EXPORT int zarnik_vqs_update_period(struct zarnik_device *dev);
ZARNIK_EXPORT int zarnik_vq_update_index(struct zarnik_device *dev, struct zarnik_prov_vq *vq);
ZARNIK_EXPORT int zarnik_vqs_update_index(struct zarnik_device *dev);
ZARNIK_EXPORT void zarnik_vq_get_common_config(struct zarnik_device *dev, uint16_t idx,
					       struct zarnik_vq_common_config *out);
ZARNIK_EXPORT int zarnik_vqs_drop_cnt_config(struct zarnik_device *dev, bool enable);

/*
 * The queue kinds besides the data queues. Their handlers live in a layer
 * above this one and register a table each, from a load-time constructor;
 * the lifecycle reaches them through it only. One table per kind; the last
 * registration wins; a null table unregisters. Without a table the lifecycle answers as the provider
 * dispatchers do without a slot: creation and late enable give -95,
 * destruction and reset do nothing.
 */
enum zarnik_vq_kind {
	ZARNIK_VQ_KIND_CTRL = 0,  /* the control queue */
	ZARNIK_VQ_KIND_ADMIN = 1, /* a PF's admin queue */
	ZARNIK_VQ_KINDS
};

struct zarnik_vq_kind_ops {
	/* Creates the device's queue of this kind at queue index `idx`: 0 or a
	 * negative error, after undoing its own steps. Required. */
	int (*create)(struct zarnik_device *dev, int idx);
	/* Destroys it; nothing when the device has none. Required. */
	void (*destroy)(struct zarnik_device *dev);
	/* Optional: the driver reset the queue (the lifecycle calls it only
	 * while the queue exists). Empty: nothing is done. */
	void (*reset)(struct zarnik_device *dev);
	/* Optional: the driver enabled the queue after the device started (the
	 * lifecycle calls it only while the queue does not exist): 0 or a
	 * negative error. Empty: -95. */
	int (*enable)(struct zarnik_device *dev, int idx);
	/* Optional: the receive callback of the queue's tunnel that a device
	 * gets when it opens (the control queue's request handler, with the
	 * device as its context). Empty: none. */
	zarink_vq_tunnel_recv_cb tunnel_recv;
};

/* Registers the handlers of one queue kind; not for use while the
 * lifecycle runs on any device. */
void zarnik_vq_kind_ops_register(enum zarnik_vq_kind kind, const struct zarnik_vq_kind_ops *ops);
/* The tunnel receive callback of the registered table of `kind`; null
 * without a table or a callback. */
zarink_vq_tunnel_recv_cb zarnik_vq_kind_tunnel_recv(enum zarnik_vq_kind kind);

ZARNIK_END_DECLS

#endif
