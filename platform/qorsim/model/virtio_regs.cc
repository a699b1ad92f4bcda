/*
 * Builds the registers of an emulated virtio-net function the first time they are asked for, and
 * resets them later. The fill takes features and the queue limit from the card's capability page,
 * then lets a hot-plugged PF replace them with its own parameters. The queue array is sized after
 * that, because its length follows from the final pair count and feature bits. Bus addresses are
 * worked out on each call instead of being kept in the registers.
 */
#include "model/virtio_regs.h"

#include "firmware/cap_fields.h"
#include "model/card.h"

namespace qorsim {

namespace {

constexpr uint16_t kVirtioVendor = 0x1af4;
constexpr uint16_t kVirtioNetModern = 0x1041;
constexpr uint16_t kVirtioNetSubsystem = 0x0001;
constexpr uint32_t kClassEthernet = 0x020000;
constexpr uint16_t kDefaultQueueSize = 256;
constexpr uint16_t kDefaultMtu = 1500;
constexpr uint8_t kDefaultRssKeySize = 40;
constexpr uint16_t kPfQueuePairs = 4;
constexpr uint16_t kVfQueuePairs = 1;

// Virtio-net feature bits.
constexpr uint64_t bit(unsigned n) { return 1ull << n; }
constexpr unsigned kFCsum = 0, kFGuestCsum = 1, kFMtu = 3, kFMac = 5, kFHostTso4 = 11, kFHostTso6 = 12,
		   kFMrgRxbuf = 15, kFStatus = 16, kFCtrlVq = 17, kFMq = 22, kFVersion1 = 32, kFHashReport = 57,
		   kFSpeedDuplex = 63;

// The virtio-net capability page of the card's first device: the features
// and limits every emulated function is built with.
uint64_t vcap(Card &card, const char *field)
{
	if (card.config().devices.empty())
		return 0;
	const CapBytes *page = card.cap_page(card.config().devices.front(), kCapVirtioNet);
	// A missing page reads as 0, the same as an absent capability: the optional features stay off
	// and no queue limit applies.
	return page ? cap_get(*page, kCapVirtioNet, field) : 0;
}

uint64_t card_features(Card &card)
{
	uint64_t f = bit(kFMac) | bit(kFStatus) | bit(kFMq) | bit(kFMtu);
	if (vcap(card, "virtio_version_1_0"))
		f |= bit(kFVersion1);
	if (vcap(card, "mrg_rxbuf"))
		f |= bit(kFMrgRxbuf);
	if (vcap(card, "tso_ipv4"))
		f |= bit(kFHostTso4);
	if (vcap(card, "tso_ipv6"))
		f |= bit(kFHostTso6);
	if (vcap(card, "tx_csum"))
		f |= bit(kFCsum);
	if (vcap(card, "rx_csum"))
		f |= bit(kFGuestCsum);
	if (vcap(card, "desc_tunnel_offload_type"))
		f |= bit(kFCtrlVq);
	const uint64_t mask2 = vcap(card, "device_features_bits_mask_2");
	if (mask2 & 0x4)
		f |= bit(kFHashReport);
	if (mask2 & 0x2)
		f |= bit(kFSpeedDuplex);
	return f;
}

void fill_defaults(Card &card, Function &fn, VirtioNetRegs &r)
{
	const bool vf = fn.kind == FnKind::Vf;
	uint16_t pairs = vf ? kVfQueuePairs : kPfQueuePairs;
	const uint64_t max_queues = vcap(card, "max_num_virtio_queues");
	// A pair takes two queues, so a limit of 6 cuts a PF's 4 pairs to 3. A limit of 1 still leaves
	// one pair, and 0 means no limit.
	if (max_queues && 2ull * pairs > max_queues)
		pairs = uint16_t(max_queues / 2 ? max_queues / 2 : 1);

	r.device_id = kVirtioNetModern;
	r.vendor_id = kVirtioVendor;
	r.revision_id = 1;
	r.class_code = kClassEthernet;
	r.subsystem_id = kVirtioNetSubsystem;
	r.subsystem_vendor_id = kVirtioVendor;
	r.device_feature = card_features(card);
	r.max_queue_size = kDefaultQueueSize;
	// The vhca id sits above the low byte, which marks a VF: id 5 gives 0x020000000500, or
	// 0x020000000580 for a VF.
	r.mac = 0x020000000000ull | (uint64_t(fn.vhca_id) << 8) | (vf ? 0x80 : 0);
	r.max_virtqueue_pairs = pairs;
	r.mtu = kDefaultMtu;
	r.rss_max_key_size = kDefaultRssKeySize;

	if (fn.kind == FnKind::HotplugPf) {
		const HotplugParams &p = fn.params;
		r.device_id = p.device_id;
		r.vendor_id = p.vendor_id;
		r.revision_id = p.revision_id;
		r.class_code = p.class_code;
		r.subsystem_id = p.subsystem_id;
		r.subsystem_vendor_id = p.subsystem_vendor_id;
		r.host_awareness_mode = p.host_awareness_mode;
		// Without valid initial registers a hot-plugged PF keeps the card defaults set above and
		// takes only its identity from the parameters.
		if (p.initial_registers_valid) {
			r.device_feature = p.device_features;
			r.max_queue_size = p.queue_size;
			r.mac = p.mac;
			r.max_virtqueue_pairs = p.max_virtqueue_pairs;
			r.mtu = p.mtu;
		}
	}

	// Read after the override, so a hot-plugged PF's own features decide on the control queue.
	// Four pairs with it make 9 queues and 10 vectors. New queues copy max_queue_size, which must
	// be final by now.
	const bool ctrl_vq = r.device_feature & bit(kFCtrlVq);
	r.resize_queues(uint16_t(2 * r.max_virtqueue_pairs + (ctrl_vq ? 1 : 0)));
	/* One vector per queue and one for configuration changes. */
	r.num_msix = uint16_t(r.queues.size() + 1);
	if (fn.kind == FnKind::HotplugPf)
		r.num_msix = fn.params.num_msix;
	/* The function's own key index, recognisable in tests: 0xc0 and its vhca id. */
	r.crossed_mkey = (0xc00000u | fn.vhca_id) << 8 | 0x5a;
	// From here on function_regs skips the fill, so later writes to the registers are kept.
	r.valid = true;
}

} // namespace

// Queues below the old count keep their configuration; shrinking drops the tail.
void VirtioNetRegs::resize_queues(uint16_t n)
{
	const size_t old = queues.size();
	queues.resize(n);
	for (size_t i = old; i < n; i++) {
		queues[i] = VirtqRegs{};
		queues[i].size = max_queue_size;
		queues[i].notify_off = uint16_t(i);
	}
}

void VirtioNetRegs::device_reset()
{
	device_status = 0;
	driver_feature = 0;
	msix_config = 0xffff;
	device_feature_select = driver_feature_select = false;
	queue_select = 0;
	for (size_t i = 0; i < queues.size(); i++) {
		queues[i] = VirtqRegs{};
		queues[i].size = max_queue_size;
		queues[i].notify_off = uint16_t(i);
	}
	// The counter tells a driver that the configuration changed; it wraps from 255 to 0.
	config_generation++;
}

VirtioNetRegs &function_regs(Card &card, Function &fn)
{
	if (!fn.regs.valid)
		fill_defaults(card, fn, fn.regs);
	return fn.regs;
}

uint16_t function_bdf(Card &card, const Function &fn)
{
	if (fn.kind != FnKind::Vf)
		return fn.bdf;
	// A VF's address is derived from its parent, and is 0 when the parent is not found.
	const Function *pf = card.find_function(fn.parent);
	return pf ? card.vf_bdf(*pf, fn.index) : 0;
}

} // namespace qorsim
