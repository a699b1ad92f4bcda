/*
 * What the I/O engine answers about one device for the layers above it: the
 * PCI address text of its emulated function, and the spread of its receive
 * traffic over the receive queues of its first queue pairs when the pair
 * count changes (a queue reset, a late enable, the driver's queue-pair
 * command).
 */
#ifndef VNET_IO_ENGINE_ZARNIK_VQ_DEVICE_H
#define VNET_IO_ENGINE_ZARNIK_VQ_DEVICE_H

#include <pthread.h>
#include <stdint.h>

#include <plix/plix_virtio_ctrl.h>
#include <zarnik/zarnik_export.h>
#include <zarnik/zarnik_types.h>

ZARNIK_BEGIN_DECLS

/* The PCI address of the device's emulated function, "%02x:%02x.%x" (bus,
 * device, function of its pci_bdf word): `str` (`len` bytes) is cleared and
 * written with at most `len` bytes with the NUL; empty without a function. */
ZARNIK_EXPORT char *zarnik_get_bdf(const struct zarnik_device *dev, char *str, uint16_t len);

/* Stores `n_mq` in vq_pair_n and hands steering the RQs of the enabled
 * receive queues of the first `n_mq` pairs (never the control or admin
 * queue, never beyond the slots the device has), with the provider's RQ
 * type: 0 without steering, -22 for no pair or no such queue, the
 * provider's error, or steering's result. */
ZARNIK_EXPORT int zarnik_device_notify_flow_ctrl_queue_change(struct zarnik_device *dev, uint16_t n_mq);

ZARNIK_END_DECLS

#ifdef __cplusplus
namespace zarnik {

// A device's register image (its controller's bar_curr) held for a read or
// write that may meet another thread on it: the controller's progress
// refreshes the image under this lock, a modify from another thread (the
// service, a port event, the control or admin queue) writes its groups back
// under it, and the progress's own validation and start read what such a
// modify writes under it too. A device without a controller has no image to
// share. Held only over the image's own reads and writes, never while taking
// another lock.
class image_guard {
public:
	explicit image_guard(const zarnik_device *dev)
		: m_(dev->plix.ctrl ? &dev->plix.ctrl->common.image_lock : nullptr)
	{
		if (m_)
			pthread_mutex_lock(m_);
	}
	~image_guard()
	{
		if (m_)
			pthread_mutex_unlock(m_);
	}
	image_guard(const image_guard &) = delete;
	image_guard &operator=(const image_guard &) = delete;

private:
	pthread_mutex_t *m_;
};

} // namespace zarnik
#endif

#endif
