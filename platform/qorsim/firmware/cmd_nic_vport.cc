// QUERY_NIC_VPORT_CONTEXT: the NIC vport context (from output byte 16) of the
// command's own vport.
#include "firmware/fw.h"

namespace qorsim {

namespace {

constexpr BitField kOtherVport{64, 1};
constexpr BitField kVportNumber{80, 16};
constexpr uint32_t kCtxStart = 16 * 8;
constexpr BitField kCtxMtu{kCtxStart + 38 * 8, 16};

void query_nic_vport_context(CmdCtx &ctx)
{
	if (ctx.in_get(kInOpMod) != 0) {
		ctx.fail(kStatusBadParam, kSynVportOpMod);
		return;
	}
	/* Only a device's own vport is known here. */
	if (ctx.in_get(kOtherVport) || ctx.in_get(kVportNumber)) {
		ctx.fail(kStatusBadParam, kSynVportOther);
		return;
	}
	ctx.out_set(kCtxMtu.offset, kCtxMtu.width, ctx.session.device->vport_mtu);
}

} // namespace

void register_nic_vport()
{
	register_command({kOpQueryNicVportContext, "QUERY_NIC_VPORT_CONTEXT", 16, 16 + 256,
			  query_nic_vport_context});
}

} // namespace qorsim
