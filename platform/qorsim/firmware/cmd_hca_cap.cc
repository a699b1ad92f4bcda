// QUERY_HCA_CAP: one capability page per op_mod (type << 1 | current).
#include <cstring>

#include "firmware/fw.h"

namespace qorsim {

namespace {

constexpr size_t kCapOut = 16 + kCapPageBytes;

void query_hca_cap(CmdCtx &ctx)
{
	const uint16_t op_mod = uint16_t(ctx.in_get(kInOpMod));
	const uint16_t page = op_mod >> 1;
	const CapBytes *bytes = ctx.session.device ? ctx.card.cap_page(*ctx.session.device, page) : nullptr;
	/* A page exists only where its function does. */
	bool present = bytes != nullptr;
	if (present && page == kCapVirtioNet)
		present = ctx.cap(kCapGeneral, "virtio_net_device_emulation_manager");
	if (present && page == kCapHotplug)
		present = ctx.cap(kCapGeneral, "hotplug_manager");
	if (!present) {
		ctx.fail(kStatusBadParam, kSynCapOpMod);
		return;
	}
	memcpy(ctx.out + 16, bytes->data(), kCapPageBytes);
}

} // namespace

void register_hca_cap()
{
	register_command({kOpQueryHcaCap, "QUERY_HCA_CAP", 16, kCapOut, query_hca_cap});
}

} // namespace qorsim
