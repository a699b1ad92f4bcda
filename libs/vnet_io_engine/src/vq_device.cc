// What the I/O engine answers about one device (vnet_io_engine/zarnik_vq_device.h):
// its PCI address text, and receive traffic spread over the first queue
// pairs' receive queues.
#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>

#include <plix/plix_pci.h>
#include <plix/plix_virtio_dev.h>
#include <vnet_flow_ctrl/vnet_flow_ctrl.h>
#include <zarnik/zarnik_log.h>

#include "vnet_io_engine/zarnik_prov.h"
#include "vnet_io_engine/zarnik_vq.h"
#include "vnet_io_engine/zarnik_vq_device.h"
#include "vq_internal.h"

using namespace zarnik::vq;

extern "C" char *zarnik_get_bdf(const struct zarnik_device *dev, char *str, uint16_t len)
{
	if (!str || !len)
		return str;
	memset(str, 0, len);
	if (!dev || !dev->plix.pci)
		return str;
	/* Bus in the high byte; device in bits 3-7 and function in bits 0-2 of the low byte. */
	const unsigned bdf = dev->plix.pci->pci_bdf;
	snprintf(str, len, "%02x:%02x.%x", (bdf >> 8) & 0xff, (bdf >> 3) & 0x1f, bdf & 0x7);
	return str;
}

extern "C" int zarnik_device_notify_flow_ctrl_queue_change(struct zarnik_device *dev, uint16_t n_mq)
{
	dev->vq_pair_n = uint8_t(n_mq);
	if (!dev->flow_ctrl_ctx)
		return 0;
	if (!n_mq)
		return -EINVAL;
	/* The control-queue events thread calls this too (a queue-pairs
	 * command): the registers' copy, never the register image. */
	const zarnik_ctrl_vq_regs &r = dev->ctrl_vq_regs;
	const int ctrl = negotiated(r, ZARNIK_VIRTIO_NET_F_CTRL_VQ) ? ctrl_index(r.max_queue_pairs) : -1;
	const int admin = negotiated(r, ZARNIK_VIRTIO_F_ADMIN_VQ) ? admin_index(r) : -1;
	/* Never past the slots the device has, whatever the count asks. */
	int end = std::min(2 * int(n_mq), vq_slots(dev));
	uint32_t rqs[ZARNIK_MAX_VQ_ATTRS];
	uint16_t count = 0;
	for (int i = 0; i < end; i += 2) {
		if (i == ctrl || i == admin || !dev->plix.vq_attr[i].vattr.enable || !dev->eth_vqs[i].q)
			continue;
		zarnik_prov_rq rq{};
		int err = zarnik_prov_vq_rq_query(dev->eth_vqs[i].q, &rq);
		if (err) {
			ZARNIK_LOG_ERR("vq rq query is not supported");
			return err;
		}
		rqs[count++] = uint32_t(rq.num);
	}
	if (!count)
		return -EINVAL;
	zarnik_prov_rq type{};
	int err = zarnik_prov_vq_rq_query(nullptr, &type);
	if (err) {
		ZARNIK_LOG_ERR("vq rq query is not supported");
		return err;
	}
	return vnet_flow_ctrl_notify_queue_change(dev->flow_ctrl_ctx, rqs, count, uint8_t(type.type));
}
