// General object 0x49: an event queue whose events raise one MSI-X vector of
// an emulated device. Its id is the EQ number; another function can use it
// through an alias once ALLOW_OTHER_VHCA_ACCESS allowed it.
#include "firmware/fw.h"

namespace qorsim {

namespace {

constexpr uint16_t kObjEmulatedDevEq = 0x49;
// 80 bytes are 640 bits, so kIntr, bits 564 to 575, lies inside the object; at 12 bits wide it can
// carry at most 4095.
constexpr size_t kObjBytes = 80; // header and the 64-byte object
constexpr BitField kDeviceType{216, 8};
constexpr BitField kDeviceEmulationId{224, 32};
constexpr BitField kIntr{564, 12};

struct EmulatedDevEq : ObjectState {
	uint16_t device_type = 0, intr = 0;
	uint32_t device_emulation_id = 0;
};

void create(CmdCtx &ctx, Object &obj)
{
	if (!ctx.cap(kCapVirtioNet, "emulated_dev_eq")) {
		ctx.fail(kStatusBadOp, kSynEqCap);
		return;
	}
	if (!reserved_zero(ctx, 64, kObjBytes * 8, {kDeviceType, kDeviceEmulationId, kIntr})) {
		ctx.fail(kStatusBadParam, kSynEqReserved);
		return;
	}
	auto eq = std::make_unique<EmulatedDevEq>();
	eq->device_type = uint16_t(ctx.in_get(kDeviceType));
	eq->device_emulation_id = uint32_t(ctx.in_get(kDeviceEmulationId));
	eq->intr = uint16_t(ctx.in_get(kIntr));
	const uint16_t obj_type = emulation_object_type(eq->device_type);
	if (!obj_type) {
		ctx.fail(kStatusBadParam, kSynEqDeviceType);
		return;
	}
	const Object *dev = ctx.card.find_object(obj_type, eq->device_emulation_id);
	// The device object must be a real one, not an alias, and its owning session must be on the
	// caller's device; that session need not be the caller's own.
	if (!dev || dev->alias_of || !dev->owner || dev->owner->device != ctx.session.device) {
		ctx.fail(kStatusBadParam, kSynEqDevice);
		return;
	}
	// Vectors count from 0: with a limit of 64, 63 is accepted and 64 refused.
	if (eq->intr >= ctx.cap(kCapVirtioNet, "max_num_pf_msix")) {
		ctx.fail(kStatusBadParam, kSynEqIntr);
		return;
	}
	// Each vector of a device takes one EQ. The new object cannot match itself, since its state is
	// not set yet.
	for (Object *o : ctx.card.objects_of_type(kObjEmulatedDevEq)) {
		const auto *other = o->state ? dynamic_cast<const EmulatedDevEq *>(o->state.get()) : nullptr;
		if (other && other->device_type == eq->device_type &&
		    other->device_emulation_id == eq->device_emulation_id && other->intr == eq->intr) {
			ctx.fail(kStatusResourceBusy, kSynEqBusy);
			return;
		}
	}
	obj.state = std::move(eq);
}

void query(CmdCtx &ctx, Object &obj)
{
	const auto &eq = static_cast<const EmulatedDevEq &>(*obj.state);
	ctx.out_set(kDeviceType.offset, kDeviceType.width, eq.device_type);
	ctx.out_set(kDeviceEmulationId.offset, kDeviceEmulationId.width, eq.device_emulation_id);
	ctx.out_set(kIntr.offset, kIntr.width, eq.intr);
}

} // namespace

// The EQ keeps only the device's type and id, not a pointer, so the device is looked up again on
// each call; vector is written only on success.
bool emulated_dev_eq_vector(Card &card, const Object &eq, uint16_t &vhca_id, uint16_t &vector)
{
	if (eq.obj_type != kObjEmulatedDevEq || !eq.state)
		return false;
	const auto &e = static_cast<const EmulatedDevEq &>(*eq.state);
	const Object *dev = card.find_object(emulation_object_type(e.device_type), e.device_emulation_id);
	if (!dev || !device_emulation_vhca(*dev, vhca_id))
		return false;
	vector = e.intr;
	return true;
}

void register_obj_emulated_dev_eq()
{
	// Without a modify hook the device and vector stay fixed for the EQ's life; no destroy hook is
	// needed, as creation registers nothing outside the object.
	register_obj_type({kObjEmulatedDevEq, "emulated_dev_eq", kObjBytes, kObjBytes, create, query, nullptr, nullptr});
}

} // namespace qorsim
