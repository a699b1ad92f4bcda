// The host's virtio driver on a function's registers: reads, writes and
// function-level resets. The card's device emulation objects show the same
// registers, and each change raises their device-change event.
#include <cerrno>

#include "firmware/fw.h"
#include "host/host.h"

namespace qorsim {

namespace {

// The function as the host reaches it: a PF whose slot is powered on, or a VF.
Function *host_function(Card &card, uint16_t vhca_id)
{
	Function *fn = card.find_function(vhca_id);
	if (!fn || fn->hotplug_state != kPciPowerOn)
		return nullptr;
	return fn;
}

int write_queue_reg(VirtioNetRegs &r, uint16_t reg, uint16_t queue, uint64_t value)
{
	if (queue >= r.queues.size())
		return -EINVAL;
	VirtqRegs &q = r.queues[queue];
	switch (reg) {
	case kHostRegQueueSize:
		/* The driver may shrink a queue, never grow it past the device's maximum. */
		if (value == 0 || value > r.max_queue_size)
			return -EINVAL;
		q.size = uint16_t(value);
		return 0;
	case kHostRegQueueMsixVector:
		if (value > 0xffff)
			return -EINVAL;
		q.msix_vector = uint16_t(value);
		return 0;
	case kHostRegQueueEnable:
		if (value > 1)
			return -EINVAL;
		q.enable = uint16_t(value);
		return 0;
	case kHostRegQueueDesc:
		q.desc = value;
		return 0;
	case kHostRegQueueDriver:
		q.driver = value;
		return 0;
	case kHostRegQueueDevice:
		q.device = value;
		return 0;
	case kHostRegQueueReset:
		/* The queue reads as reset until the card's owner acknowledges it. */
		if (value != 1)
			return -EINVAL;
		q.reset = 1;
		q.enable = 0;
		return 0;
	default:
		return -EINVAL;
	}
}

} // namespace

int host_read_regs(Card &card, uint16_t vhca_id, HostRegs &out, std::vector<HostQueueRegs> &queues)
{
	Function *fn = card.find_function(vhca_id);
	if (!fn)
		return -ENODEV;
	const VirtioNetRegs &r = function_regs(card, *fn);
	out = HostRegs{};
	out.device_feature = r.device_feature;
	out.driver_feature = r.driver_feature;
	out.mac = r.mac;
	out.msix_config = r.msix_config;
	out.num_queues = r.num_queues();
	out.max_queue_size = r.max_queue_size;
	out.pci_bdf = function_bdf(card, *fn);
	out.num_msix = r.num_msix;
	out.num_of_vfs = fn->kind == FnKind::Vf ? 0 : uint16_t(fn->vfs.size());
	out.net_status = r.net_status;
	out.max_virtqueue_pairs = r.max_virtqueue_pairs;
	out.mtu = r.mtu;
	out.device_status = r.device_status;
	out.config_generation = r.config_generation;
	out.enabled = r.enabled;
	out.reset = r.reset;
	out.hotplug_state = fn->hotplug_state;
	queues.clear();
	for (const VirtqRegs &q : r.queues) {
		HostQueueRegs hq{};
		hq.desc = q.desc;
		hq.driver = q.driver;
		hq.device = q.device;
		hq.size = q.size;
		hq.msix_vector = q.msix_vector;
		hq.enable = q.enable;
		hq.notify_off = q.notify_off;
		hq.reset = q.reset;
		queues.push_back(hq);
	}
	return 0;
}

int host_write_reg(Card &card, uint16_t vhca_id, uint16_t reg, uint16_t queue, uint64_t value)
{
	Function *fn = host_function(card, vhca_id);
	if (!fn)
		return -ENODEV;
	VirtioNetRegs &r = function_regs(card, *fn);
	if (!r.enabled)
		return -EBUSY;
	switch (reg) {
	case kHostRegDeviceStatus:
		if (value > 0xff)
			return -EINVAL;
		/* Writing 0 asks for a device reset; the status reads as before
		 * until the card's owner completes it. */
		if (value == 0)
			r.reset = true;
		else
			r.device_status = uint8_t(value);
		break;
	case kHostRegDriverFeature:
		r.driver_feature = value;
		break;
	case kHostRegMsixConfig:
		if (value > 0xffff)
			return -EINVAL;
		r.msix_config = uint16_t(value);
		break;
	default: {
		int ret = write_queue_reg(r, reg, queue, value);
		if (ret)
			return ret;
		break;
	}
	}
	notify_device_change(card, vhca_id);
	return 0;
}

int host_flr(Card &card, uint16_t vhca_id, bool start)
{
	Function *fn = host_function(card, vhca_id);
	if (!fn)
		return -ENODEV;
	VirtioNetRegs &r = function_regs(card, *fn);
	if (start) {
		if (!r.enabled)
			return -EBUSY;
		r.enabled = false;
		r.reset = false;
		r.device_reset();
	} else {
		if (r.enabled)
			return -EINVAL;
		r.enabled = true;
	}
	notify_device_change(card, vhca_id);
	return 0;
}

} // namespace qorsim
