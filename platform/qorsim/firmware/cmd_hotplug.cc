// HOTPLUG_DEVICE and HOTUNPLUG_DEVICE: a hot-plug slot gets a new emulated PF
// (or loses it). The host sees the new function in its slot and powers it on;
// its bus address is known from then on.
#include "firmware/fw.h"

namespace qorsim {

namespace {

// Turns a device description into a new function on the card, and removes such a function again by
// its id. The plug path checks the whole request against fixed values and the capability pages,
// collecting it in a HotplugParams, and only then takes a slot and an id and adds the function. A
// refused request therefore adds nothing. The id returned by the plug command is what the unplug
// command expects, at the same bit offset.
constexpr size_t kHpBytes = 272;
// The device object of HOTPLUG_DEVICE (bit offsets within the input).
constexpr BitField kHostAwareness{212, 2};
constexpr BitField kInitialRegsValid{215, 1};
constexpr BitField kDeviceType{216, 8};
constexpr BitField kTotalVf{224, 16};
constexpr BitField kDeviceId{256, 16};
constexpr BitField kVendorId{272, 16};
constexpr BitField kRevisionId{288, 8};
constexpr BitField kClassCode{296, 24};
constexpr BitField kSubsystemId{320, 16};
constexpr BitField kSubsystemVendorId{336, 16};
constexpr BitField kNumMsix{368, 16};
constexpr BitField kDeviceFeatures{640, 64};
constexpr BitField kQueueSize{720, 16};
constexpr BitField kMac47_16{768, 32};
constexpr BitField kMac15_0{800, 16};
constexpr BitField kMaxVirtqueuePairs{832, 16};
constexpr BitField kMtu{848, 16};
// HOTPLUG_DEVICE output and HOTUNPLUG_DEVICE input.
constexpr BitField kVhcaId{240, 16};

constexpr uint16_t kDeviceTypeVirtioNet = 1;
constexpr uint16_t kVirtioVendor = 0x1af4;
constexpr uint16_t kVirtioNetModern = 0x1041;
constexpr uint16_t kVirtioNetTransitional = 0x1000;
constexpr uint32_t kClassEthernet = 0x020000;
constexpr uint8_t kAwarenessAb = 3;

// Capability masks hold one bit per device type. Type 1 tests bit 1, so a mask of 0x2 supports it;
// types of 16 and above are never supported.
bool type_bit(uint64_t mask, uint16_t type)
{
	return type < 16 && (mask >> type) & 1;
}

void hotplug_device(CmdCtx &ctx)
{
	if (ctx.in_get(kInOpMod) != 0) {
		ctx.fail(kStatusBadParam, kSynHpOpMod);
		return;
	}
	if (!ctx.cap(kCapGeneral, "hotplug_manager")) {
		ctx.fail(kStatusBadOp, kSynHpNotSupported);
		return;
	}
	HotplugParams p;
	const uint16_t type = uint16_t(ctx.in_get(kDeviceType));
	if (type != kDeviceTypeVirtioNet) {
		ctx.fail(kStatusBadParam, kSynHpDeviceType);
		return;
	}
	if (!type_bit(ctx.cap(kCapHotplug, "hotplug_device_types_supported"), type)) {
		ctx.fail(kStatusBadOp, kSynHpNotSupported);
		return;
	}
	p.host_awareness_mode = uint8_t(ctx.in_get(kHostAwareness));
	// Mode 0 asks for no host awareness and needs no capability. Mode 3 is checked against the ab
	// mask, modes 1 and 2 against the other one.
	if (p.host_awareness_mode) {
		const char *cap = p.host_awareness_mode == kAwarenessAb
					  ? "hot_plug_unplug_host_aware_ab_device_types_supported"
					  : "hot_plug_unplug_host_awareness_device_types_supported";
		if (!type_bit(ctx.cap(kCapHotplug, cap), type)) {
			ctx.fail(kStatusBadParam, kSynHpAwareness);
			return;
		}
	}
	const uint16_t total_vf = uint16_t(ctx.in_get(kTotalVf));
	if (total_vf > ctx.cap(kCapHotplug, "max_total_vfs")) {
		ctx.fail(kStatusBadParam, kSynHpTotalVf);
		return;
	}
	p.device_id = uint16_t(ctx.in_get(kDeviceId));
	p.vendor_id = uint16_t(ctx.in_get(kVendorId));
	p.revision_id = uint8_t(ctx.in_get(kRevisionId));
	p.class_code = uint32_t(ctx.in_get(kClassCode));
	p.subsystem_id = uint16_t(ctx.in_get(kSubsystemId));
	p.subsystem_vendor_id = uint16_t(ctx.in_get(kSubsystemVendorId));
	p.num_msix = uint16_t(ctx.in_get(kNumMsix));
	if (p.vendor_id != kVirtioVendor) {
		ctx.fail(kStatusBadParam, kSynHpVendor);
		return;
	}
	const bool transitional_ok = ctx.cap(kCapHotplug, "virtio_transitional_device_hotplug");
	// The modern id is accepted on any card that got this far; the transitional id also needs its
	// own capability.
	if (p.device_id != kVirtioNetModern && !(p.device_id == kVirtioNetTransitional && transitional_ok)) {
		ctx.fail(kStatusBadParam, kSynHpDeviceId);
		return;
	}
	if (p.class_code != kClassEthernet) {
		ctx.fail(kStatusBadParam, kSynHpClass);
		return;
	}
	const uint64_t max_msix = ctx.cap(kCapVirtioNet, "max_num_pf_msix");
	// A capability of 0 means no upper limit, but a request for 0 vectors is still refused.
	if (p.num_msix == 0 || (max_msix && p.num_msix > max_msix)) {
		ctx.fail(kStatusBadParam, kSynHpMsix);
		return;
	}
	p.initial_registers_valid = ctx.in_get(kInitialRegsValid);
	// When the flag is clear these fields are neither read nor checked, and p keeps the values it
	// was constructed with.
	if (p.initial_registers_valid) {
		p.device_features = ctx.in_get(kDeviceFeatures);
		p.queue_size = uint16_t(ctx.in_get(kQueueSize));
		// The address arrives in two parts: 0x02112233 and 0x4455 join to 0x021122334455.
		p.mac = ctx.in_get(kMac47_16) << 16 | ctx.in_get(kMac15_0);
		p.max_virtqueue_pairs = uint16_t(ctx.in_get(kMaxVirtqueuePairs));
		p.mtu = uint16_t(ctx.in_get(kMtu));
		// Accepts powers of two from 1 to 32768. 256 & 255 is 0 and passes, 300 & 299 is 296 and
		// fails; 0 would pass the mask test, so it is tested separately.
		if (p.queue_size == 0 || p.queue_size > 0x8000 || (p.queue_size & (p.queue_size - 1))) {
			ctx.fail(kStatusBadParam, kSynHpQueueSize);
			return;
		}
		// Each pair takes two queues: with a limit of 256 queues, 128 pairs pass and 129 do not.
		if (p.max_virtqueue_pairs == 0 ||
		    2ull * p.max_virtqueue_pairs > ctx.cap(kCapVirtioNet, "max_num_virtio_queues")) {
			ctx.fail(kStatusBadParam, kSynHpQueuePairs);
			return;
		}
		// An MTU of 0 is let through; 1 to 67 are refused.
		if (p.mtu != 0 && p.mtu < 68) {
			ctx.fail(kStatusBadParam, kSynHpMtu);
			return;
		}
	}

	Card &card = ctx.card;
	const int slot = card.free_hotplug_slot();
	// Two separate limits: a slot must be free, and the number of hot-plugged devices must be
	// below the capability even if more slots exist. The slot test comes first because a negative
	// slot must not reach the slot table below.
	if (slot < 0 || card.hotplugged_count() >= ctx.cap(kCapHotplug, "max_hotplug_devices")) {
		ctx.fail(kStatusNoResources, kSynHpNoSlot);
		return;
	}
	// Taken last, after every check that can refuse the request, so no id has to be given back on
	// a failure path.
	auto vhca = card.alloc_vhca_id();
	if (!vhca) {
		ctx.fail(kStatusNoResources, kSynHpNoVhca);
		return;
	}
	Function fn;
	fn.vhca_id = *vhca;
	fn.kind = FnKind::HotplugPf;
	fn.slot = slot;
	fn.max_vfs = total_vf;
	// Built from the serial and the slot, so slot 2 gives the serial followed by HP2, and a later
	// device in the same slot gets the same string.
	fn.vuid = card.config().serial + "HP" + std::to_string(slot);
	fn.params = p;
	if (card.config().hotplug_auto_power_on) {
		fn.hotplug_state = kPciPowerOn;
		fn.bdf = card.config().hotplug_slots[size_t(slot)];
	} else {
		/* The slot is announced; the host powers it on and enumerates it later. */
		fn.hotplug_state = kPciHotplug;
		fn.bdf = 0;
	}
	card.add_function(std::move(fn));
	// Uses the local id because fn has been moved from.
	ctx.out_set(kVhcaId.offset, kVhcaId.width, *vhca);
}

void hotunplug_device(CmdCtx &ctx)
{
	if (ctx.in_get(kInOpMod) != 0) {
		ctx.fail(kStatusBadParam, kSynHuOpMod);
		return;
	}
	const uint16_t vhca = uint16_t(ctx.in_get(kVhcaId));
	const Function *fn = ctx.card.find_function(vhca);
	if (!fn) {
		ctx.fail(kStatusBadParam, kSynHuVhca);
		return;
	}
	// Only functions made by hotplug_device may go this way; other PFs and VFs are refused.
	if (fn->kind != FnKind::HotplugPf) {
		ctx.fail(kStatusBadParam, kSynHuNotHotplugged);
		return;
	}
	/* A surprise removal as far as the host is concerned, if it had not powered it off. */
	ctx.card.remove_function(vhca);
}

} // namespace

void register_hotplug()
{
	register_command({kOpHotplugDevice, "HOTPLUG_DEVICE", kHpBytes, kHpBytes, hotplug_device});
	register_command({kOpHotunplugDevice, "HOTUNPLUG_DEVICE", kHpBytes, 16, hotunplug_device});
}

} // namespace qorsim
