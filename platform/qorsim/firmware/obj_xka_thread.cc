// General object 0x2b: a thread of the accelerator. Its administrative state
// (0 initial, 1 running, 2 finished) is set with MODIFY_GENERAL_OBJECT; the
// operational state follows it. A finished thread stays finished.
#include "firmware/fw.h"

namespace qorsim {

namespace {

constexpr uint16_t kObjXkaThread = 0x2b;
constexpr size_t kObjBytes = 144; // header and the 128-byte object
constexpr BitField kModifyFieldSelect{128, 64};
constexpr BitField kAdminState{468, 4};
constexpr BitField kOperationalState{476, 4};
constexpr uint64_t kSelectAdminState = 1;
enum ThreadState : uint8_t { kInit = 0, kRunning = 1, kFinished = 2 };

struct XkaThread : ObjectState {
	uint8_t admin_state = kInit, operational_state = kInit;
};

void create(CmdCtx &ctx, Object &obj)
{
	/* The runtime creates its threads initial or running. */
	if (!reserved_zero(ctx, 64, kObjBytes * 8, {kAdminState}) || ctx.in_get(kAdminState) > kRunning) {
		ctx.fail(kStatusBadParam, kSynThreadReserved);
		return;
	}
	auto t = std::make_unique<XkaThread>();
	t->admin_state = t->operational_state = uint8_t(ctx.in_get(kAdminState));
	obj.state = std::move(t);
}

void query(CmdCtx &ctx, Object &obj)
{
	const auto &t = static_cast<const XkaThread &>(*obj.state);
	ctx.out_set(kModifyFieldSelect.offset, kModifyFieldSelect.width, kSelectAdminState);
	ctx.out_set(kAdminState.offset, kAdminState.width, t.admin_state);
	ctx.out_set(kOperationalState.offset, kOperationalState.width, t.operational_state);
}

void modify(CmdCtx &ctx, Object &obj)
{
	if (ctx.inlen < kObjBytes || ctx.in_get(kModifyFieldSelect) != kSelectAdminState) {
		ctx.fail(kStatusBadParam, kSynThreadSelect);
		return;
	}
	if (!reserved_zero(ctx, 96, kObjBytes * 8, {kModifyFieldSelect, kAdminState})) {
		ctx.fail(kStatusBadParam, kSynThreadReserved);
		return;
	}
	const uint64_t state = ctx.in_get(kAdminState);
	if (state > kFinished) {
		ctx.fail(kStatusBadParam, kSynThreadState);
		return;
	}
	auto &t = static_cast<XkaThread &>(*obj.state);
	if (t.admin_state == kFinished && state != kFinished) {
		ctx.fail(kStatusBadResState, kSynThreadTransition);
		return;
	}
	t.admin_state = t.operational_state = uint8_t(state);
}

} // namespace

void register_obj_xka_thread()
{
	register_obj_type({kObjXkaThread, "xka_thread", kObjBytes, kObjBytes, create, query, modify, nullptr});
}

} // namespace qorsim
