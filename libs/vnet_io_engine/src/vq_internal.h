// What the queue lifecycle and the engine's device answers share: the
// queue slots a device has, negotiated features and where the control and
// admin queues sit.
#pragma once

#include <algorithm>
#include <cstdint>

#include <plix/plix_context.h>
#include <plix/plix_virtio_dev.h>
#include <zarnik/zarnik_types.h>

#include "vnet_io_engine/zarnik_vq.h"

namespace zarnik::vq {

inline plix_context *sctx_of(const zarnik_device *dev)
{
	return dev && dev->ctx ? dev->ctx->emu_mgr.sctx : nullptr;
}

// Slots that can hold a data queue: the emulation context's
// max_emulated_virtqs, never more than the device has queue records for.
inline int vq_slots(const zarnik_device *dev)
{
	const plix_context *sctx = sctx_of(dev);
	if (!dev->eth_vqs || !dev->plix.vq_attr || !sctx)
		return 0;
	return int(std::min<uint32_t>(sctx->virtio_net_caps.max_emulated_virtqs, ZARNIK_MAX_VQ_ATTRS));
}

// Set in both the device's and the driver's features.
inline bool negotiated(const zarnik_device *dev, int bit)
{
	const plix_virtio_net_device_attr *a = dev->plix.dev_attr;
	if (!a)
		return false;
	uint64_t m = 1ULL << bit;
	return (a->vattr.device_feature & m) && (a->vattr.driver_feature & m);
}

// The control queue's index when it is negotiated (16-bit arithmetic).
inline uint16_t ctrl_index(const zarnik_device *dev)
{
	return uint16_t(2 * (dev->plix.dev_attr ? dev->plix.dev_attr->max_queue_pairs : 0));
}

// The admin queue's index when it is negotiated: after the control queue
// when that is negotiated too.
inline uint16_t admin_index(const zarnik_device *dev)
{
	return uint16_t(ctrl_index(dev) + (negotiated(dev, ZARNIK_VIRTIO_NET_F_CTRL_VQ) ? 1 : 0));
}

} // namespace zarnik::vq
