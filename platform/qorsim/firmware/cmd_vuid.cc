// QUERY_VUID: the VUID of one function, or of each VF of a PF.
#include <cstring>

#include "firmware/fw.h"

namespace qorsim {

namespace {

constexpr BitField kInQueryVfsVuid{64, 1};
constexpr BitField kInVhcaId{112, 16};
constexpr BitField kOutNumEntries{496, 16};
constexpr size_t kEntriesAt = 64;
constexpr size_t kEntryBytes = 128;

void query_vuid(CmdCtx &ctx)
{
	if (ctx.in_get(kInOpMod) != 0) {
		ctx.fail(kStatusBadParam, kSynVuidOpMod);
		return;
	}
	const Function *fn = ctx.card.find_function(uint16_t(ctx.in_get(kInVhcaId)));
	if (!fn) {
		ctx.fail(kStatusBadParam, kSynVuidVhca);
		return;
	}
	std::vector<const Function *> list;
	if (ctx.in_get(kInQueryVfsVuid)) {
		// An id that resolves to no function is skipped, so the count can be lower than the number
		// of VFs; a function without VFs gives zero entries and still succeeds.
		for (uint16_t id : fn->vfs)
			if (const Function *vf = ctx.card.find_function(id))
				list.push_back(vf);
	} else {
		list.push_back(fn);
	}
	std::vector<const Function *> with_vuid;
	for (const Function *f : list)
		if (!f->vuid.empty())
			with_vuid.push_back(f);
	// Three VUIDs need 64 + 3 * 128 = 448 output bytes; the table entry only demands the fixed 64.
	if (ctx.outlen < kEntriesAt + with_vuid.size() * kEntryBytes) {
		ctx.fail(kStatusBadOutputLen, kSynVuidOutput);
		return;
	}
	// At most 127 bytes are copied, so the last byte of an entry keeps the zero run_command put
	// there and the string ends in a NUL.
	for (size_t i = 0; i < with_vuid.size(); i++)
		memcpy(ctx.out + kEntriesAt + i * kEntryBytes, with_vuid[i]->vuid.data(),
		       std::min(with_vuid[i]->vuid.size(), kEntryBytes - 1));
	ctx.out_set(kOutNumEntries.offset, kOutNumEntries.width, with_vuid.size());
}

} // namespace

void register_vuid()
{
	register_command({kOpQueryVuid, "QUERY_VUID", 16, kEntriesAt, query_vuid});
}

} // namespace qorsim
