// TIRs: CREATE_TIR, MODIFY_TIR (the hash fields), QUERY_TIR and DESTROY_TIR.
// A TIR sends what it receives to one RQ (direct) or, hashed, through an RQT.
#include "firmware/fw.h"

#include <cstring>
#include <vector>

namespace qorsim {

namespace {

constexpr size_t kTirInBytes = 272;
constexpr uint32_t kCtxBegin = 256; // the TIR context, in inputs and in QUERY_TIR's output
constexpr uint32_t kCtxEnd = kTirInBytes * 8;

constexpr BitField kTirn{72, 24};
constexpr BitField kModifyBitmask{128, 64};
constexpr BitField kDispType{288, 4};
constexpr BitField kLroTimeout{388, 16};
constexpr BitField kInlineRqn{488, 24};
constexpr BitField kHashSymmetric{512, 1};
constexpr BitField kTunneledOffload{514, 1};
constexpr BitField kIndirectTable{520, 24};
constexpr BitField kHashFn{544, 4};
constexpr BitField kSelfLbBlock{550, 2};
constexpr BitField kTransportDomain{552, 24};
constexpr BitField kToeplitzKey{576, 320};
constexpr BitField kSelOuterL3{896, 1};
constexpr BitField kSelOuterL4{897, 1};
constexpr BitField kSelOuterFields{898, 30};

constexpr uint64_t kDispDirect = 0, kDispIndirect = 1;
constexpr uint64_t kHashFnMax = 2; // none, XOR8, Toeplitz
// Hashable fields: source and destination IP, L4 source and destination port, IPsec SPI.
constexpr uint64_t kSelectableFields = 0x1f;
// MODIFY_TIR bitmask: the hash bit (input bit 189).
constexpr uint64_t kModifyHash = 1ull << 2;

struct Tir : ObjectState {
	std::vector<uint8_t> ctx; // the TIR context as created, then modified
};

// Copies the context bits [kCtxBegin, kCtxEnd) of the input.
std::vector<uint8_t> context_bytes(const CmdCtx &ctx)
{
	return std::vector<uint8_t>(ctx.in + kCtxBegin / 8, ctx.in + kCtxEnd / 8);
}

bool hash_fields_ok(CmdCtx &ctx, uint32_t syn_fn, uint32_t syn_fields)
{
	if (ctx.in_get(kHashFn) > kHashFnMax) {
		ctx.fail(kStatusBadParam, syn_fn);
		return false;
	}
	if (ctx.in_get(kSelOuterFields) & ~kSelectableFields) {
		ctx.fail(kStatusBadParam, syn_fields);
		return false;
	}
	return true;
}

void create_tir(CmdCtx &ctx)
{
	if (ctx.in_get(kInOpMod) != 0) {
		ctx.fail(kStatusBadParam, kSynTirOpMod);
		return;
	}
	if (!reserved_zero(ctx, 64, kCtxEnd,
			   {kDispType, kLroTimeout, kInlineRqn, kHashSymmetric, kTunneledOffload, kIndirectTable,
			    kHashFn, kSelfLbBlock, kTransportDomain, kToeplitzKey, kSelOuterL3, kSelOuterL4,
			    kSelOuterFields})) {
		ctx.fail(kStatusBadParam, kSynTirReserved);
		return;
	}
	const uint64_t disp = ctx.in_get(kDispType);
	if (disp == kDispDirect) {
		/* One RQ of the device, or a hardware virtio queue object. */
		const uint32_t rqn = uint32_t(ctx.in_get(kInlineRqn));
		if (!device_plain_object(ctx, kOpCreateRq, rqn) && !find_virtq(ctx.card, rqn)) {
			ctx.fail(kStatusBadParam, kSynTirInlineRqn);
			return;
		}
		if (ctx.in_get(kIndirectTable) != 0) {
			ctx.fail(kStatusBadParam, kSynTirDirectTable);
			return;
		}
	} else if (disp == kDispIndirect) {
		if (!device_plain_object(ctx, kOpCreateRqt, uint32_t(ctx.in_get(kIndirectTable)))) {
			ctx.fail(kStatusBadParam, kSynTirIndirectTable);
			return;
		}
		if (ctx.in_get(kInlineRqn) != 0) {
			ctx.fail(kStatusBadParam, kSynTirIndirectRqn);
			return;
		}
	} else {
		ctx.fail(kStatusBadParam, kSynTirDispType);
		return;
	}
	if (!hash_fields_ok(ctx, kSynTirHashFn, kSynTirFields))
		return;
	if (!device_plain_object(ctx, kOpAllocTransportDomain, uint32_t(ctx.in_get(kTransportDomain)))) {
		ctx.fail(kStatusBadParam, kSynTirTd);
		return;
	}
	auto tir = std::make_unique<Tir>();
	tir->ctx = context_bytes(ctx);
	const uint32_t tirn = ctx.card.alloc_obj_id();
	new_plain_object(ctx, kOpCreateTir, tirn, kOpDestroyTir, kTirn, std::move(tir));
	ctx.out_set(kTirn.offset, kTirn.width, tirn);
}

void modify_tir(CmdCtx &ctx)
{
	if (ctx.in_get(kInOpMod) != 0) {
		ctx.fail(kStatusBadParam, kSynTirModOpMod);
		return;
	}
	Object *obj = named_plain_object(ctx, kOpCreateTir, uint32_t(ctx.in_get(kTirn)), kSynTirModNotFound);
	if (!obj)
		return;
	const uint64_t mask = ctx.in_get(kModifyBitmask);
	if (mask == 0) {
		ctx.fail(kStatusBadParam, kSynTirModNothing);
		return;
	}
	if (mask & ~kModifyHash) {
		/* LRO, the indirect table and self-loopback blocking are not modelled. */
		ctx.fail(kStatusBadParam, kSynTirModBitmask);
		return;
	}
	/* Only the fields the hash bit selects may be set; the header's own
	 * reserved bits too must be clear. */
	if (!reserved_zero(ctx, 64, kCtxEnd,
			   {kTirn, kModifyBitmask, kHashSymmetric, kHashFn, kToeplitzKey, kSelOuterL3, kSelOuterL4,
			    kSelOuterFields})) {
		ctx.fail(kStatusBadParam, kSynTirModOutside);
		return;
	}
	if (!hash_fields_ok(ctx, kSynTirModHashFn, kSynTirModFields))
		return;
	auto &tir = static_cast<Tir &>(*obj->state);
	for (BitField f : {kHashSymmetric, kHashFn, kToeplitzKey, kSelOuterL3, kSelOuterL4, kSelOuterFields}) {
		/* The key is wider than 64 bits: copy it in 32-bit pieces. */
		for (uint32_t off = 0; off < f.width; off += 32) {
			const uint32_t w = f.width - off < 32 ? f.width - off : 32;
			bits_set(tir.ctx.data(), tir.ctx.size(), f.offset + off - kCtxBegin, w, ctx.in_get(f.offset + off, w));
		}
	}
}

void query_tir(CmdCtx &ctx)
{
	if (ctx.in_get(kInOpMod) != 0) {
		ctx.fail(kStatusBadParam, kSynTirQueryOpMod);
		return;
	}
	Object *obj = named_plain_object(ctx, kOpCreateTir, uint32_t(ctx.in_get(kTirn)), kSynTirQueryNotFound);
	if (!obj)
		return;
	const auto &tir = static_cast<const Tir &>(*obj->state);
	memcpy(ctx.out + kCtxBegin / 8, tir.ctx.data(), tir.ctx.size());
}

} // namespace

std::optional<SteerTir> steer_tir(Card &card, const std::string &device, uint32_t tirn)
{
	Object *obj = card.find_plain_object(kOpCreateTir, tirn);
	if (!obj || !obj->owner || !obj->owner->device || obj->owner->device->name != device)
		return std::nullopt;
	const auto &tir = static_cast<const Tir &>(*obj->state);
	auto get = [&](BitField f, uint32_t off = 0, uint32_t width = 0) {
		return bits_get(tir.ctx.data(), tir.ctx.size(), f.offset + off - kCtxBegin, width ? width : f.width);
	};
	SteerTir out;
	out.indirect = get(kDispType) == kDispIndirect;
	out.rqn = uint32_t(get(kInlineRqn));
	if (out.indirect) {
		std::optional<std::vector<uint32_t>> list = rqt_entries(card, uint32_t(get(kIndirectTable)));
		if (!list)
			return std::nullopt;
		out.rqt = std::move(*list);
	}
	for (uint32_t i = 0; i < sizeof(out.key); i++)
		out.key[i] = uint8_t(get(kToeplitzKey, 8 * i, 8));
	out.sel.l3 = uint8_t(get(kSelOuterL3));
	out.sel.l4 = uint8_t(get(kSelOuterL4));
	out.sel.fields = uint32_t(get(kSelOuterFields));
	out.toeplitz = get(kHashFn) == kHashFnMax;
	out.symmetric = get(kHashSymmetric) != 0;
	return out;
}

void register_tir()
{
	register_command({kOpCreateTir, "CREATE_TIR", kTirInBytes, 16, create_tir, CmdKind::Create});
	register_command({kOpModifyTir, "MODIFY_TIR", kTirInBytes, 16, modify_tir, CmdKind::Modify});
	register_command({kOpQueryTir, "QUERY_TIR", 16, kTirInBytes, query_tir, CmdKind::Query});
	register_plain_destroy(kOpDestroyTir, "DESTROY_TIR", kOpCreateTir, kTirn, kSynTirDestroyOpMod,
			       kSynTirDestroyNotFound);
}

} // namespace qorsim
