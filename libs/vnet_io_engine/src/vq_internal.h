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
#include "vnet_io_engine/zarnik_vq_device.h"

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
inline bool negotiated(uint64_t device_feature, uint64_t driver_feature, int bit)
{
	const uint64_t m = 1ULL << bit;
	return (device_feature & m) && (driver_feature & m);
}

// The image's offered features and pair count are what a modify from
// another thread writes: read under the image's lock.
inline bool negotiated(const zarnik_device *dev, int bit)
{
	const plix_virtio_net_device_attr *a = dev->plix.dev_attr;
	zarnik::image_guard image(dev);
	return a && negotiated(a->vattr.device_feature, a->vattr.driver_feature, bit);
}

// The control queue's index when it is negotiated (16-bit arithmetic).
inline uint16_t ctrl_index(uint16_t max_queue_pairs)
{
	return uint16_t(2 * max_queue_pairs);
}

inline uint16_t ctrl_index(const zarnik_device *dev)
{
	zarnik::image_guard image(dev);
	return ctrl_index(dev->plix.dev_attr ? dev->plix.dev_attr->max_queue_pairs : uint16_t(0));
}

// The admin queue's index when it is negotiated: after the control queue
// when that is negotiated too.
inline uint16_t admin_index(const zarnik_device *dev)
{
	return uint16_t(ctrl_index(dev) + (negotiated(dev, ZARNIK_VIRTIO_NET_F_CTRL_VQ) ? 1 : 0));
}

// The same from the registers' copy (zarnik_ctrl_vq_regs), for what the
// control-queue events thread calls: it never reads the register image.
inline bool negotiated(const zarnik_ctrl_vq_regs &r, int bit)
{
	return negotiated(r.device_feature, r.driver_feature, bit);
}

inline uint16_t admin_index(const zarnik_ctrl_vq_regs &r)
{
	return uint16_t(ctrl_index(r.max_queue_pairs) + (negotiated(r, ZARNIK_VIRTIO_NET_F_CTRL_VQ) ? 1 : 0));
}

// Takes the registers' copy from the image, read under the image's lock (a
// modify from another thread writes it back under it); the copy is written
// under the control-queue lock its reader holds.
inline void ctrl_vq_regs_take(zarnik_device *dev)
{
	const plix_virtio_net_device_attr *a = dev->plix.dev_attr;
	zarnik_ctrl_vq_regs r{};
	if (a) {
		zarnik::image_guard image(dev);
		r = {a->vattr.device_feature, a->vattr.driver_feature, a->max_queue_pairs, a->hash_types,
		     a->rss_max_key_size};
	}
	pthread_mutex_lock(&dev->ctrl_vq_lock);
	dev->ctrl_vq_regs = r;
	pthread_mutex_unlock(&dev->ctrl_vq_lock);
}

} // namespace zarnik::vq
