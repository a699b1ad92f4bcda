// QUERY_EMULATED_FUNCTIONS_INFO: the emulated virtio-net PFs (op_mod 1) or the
// VFs of one PF (op_mod 3). The header reports every function; entries are
// written as far as the output holds them.
#include "firmware/fw.h"

namespace qorsim {

namespace {

// Walks either the card's PF order or one PF's VF list, resolves each id to its function and
// writes a fixed-size entry for it through write_entry. Ids that resolve to no function are
// skipped and not counted. A refused request returns before the count is written.
constexpr uint16_t kOpModVirtioNetPfs = 1;
constexpr uint16_t kOpModVirtioNetVfs = 3;
constexpr BitField kInPfVhcaId{112, 16};
constexpr BitField kOutNum{112, 16};
constexpr size_t kEntryBytes = 8;

void write_entry(CmdCtx &ctx, size_t i, const Function &fn, uint16_t bdf)
{
	// Offsets are in bits and entries follow the 16-byte header: entry 0 starts at bit 128, entry
	// 1 at (16 + 8) * 8 = 192.
	const uint32_t base = uint32_t((16 + i * kEntryBytes) * 8);
	ctx.out_set(base + 0, 16, bdf);
	ctx.out_set(base + 16, 16, fn.vhca_id);
	ctx.out_set(base + 32, 1, fn.kind == FnKind::HotplugPf);
	ctx.out_set(base + 33, 1, fn.kind != FnKind::Vf && fn.max_vfs_valid);
	ctx.out_set(base + 34, 1, !fn.vfs.empty());
	if (fn.kind != FnKind::Vf && fn.max_vfs_valid)
		ctx.out_set(base + 48, 16, fn.max_vfs);
}

void query_emulated_functions_info(CmdCtx &ctx)
{
	const uint16_t op_mod = uint16_t(ctx.in_get(kInOpMod));
	const uint16_t pf_vhca = uint16_t(ctx.in_get(kInPfVhcaId));
	if (!ctx.cap(kCapGeneral, "virtio_net_device_emulation_manager")) {
		ctx.fail(kStatusBadParam, kSynEfOpMod);
		return;
	}
	// Counts whole entries only; an output of 44 bytes gives (44 - 16) / 8 = 3.
	const size_t room = (ctx.outlen - 16) / kEntryBytes;
	size_t n = 0;
	if (op_mod == kOpModVirtioNetPfs) {
		if (pf_vhca) {
			ctx.fail(kStatusBadParam, kSynEfPfVhcaNotZero);
			return;
		}
		for (uint16_t id : ctx.card.pf_order()) {
			const Function *fn = ctx.card.find_function(id);
			if (!fn)
				continue;
			if (n < room)
				write_entry(ctx, n, *fn, fn->bdf);
			// Runs on past room, so a caller with a short output learns how many entries to make
			// space for.
			n++;
		}
	} else if (op_mod == kOpModVirtioNetVfs) {
		const Function *pf = ctx.card.find_function(pf_vhca);
		if (!pf || pf->kind == FnKind::Vf) {
			ctx.fail(kStatusBadParam, kSynEfPfVhca);
			return;
		}
		for (uint16_t id : pf->vfs) {
			const Function *vf = ctx.card.find_function(id);
			if (!vf)
				continue;
			// A VF's address is worked out from its PF and index, not taken from the VF's own bdf
			// field.
			if (n < room)
				write_entry(ctx, n, *vf, ctx.card.vf_bdf(*pf, vf->index));
			n++;
		}
	} else {
		ctx.fail(kStatusBadParam, kSynEfOpMod);
		return;
	}
	ctx.out_set(kOutNum.offset, kOutNum.width, n);
}

} // namespace

void register_emulated_functions()
{
	register_command({kOpQueryEmulatedFunctionsInfo, "QUERY_EMULATED_FUNCTIONS_INFO", 16, 16,
			  query_emulated_functions_info});
}

} // namespace qorsim
