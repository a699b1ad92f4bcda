// Transport domains (ALLOC/DEALLOC_TRANSPORT_DOMAIN) and TISes (CREATE_TIS,
// DESTROY_TIS), the send side of an SF's set-up.
#include "firmware/fw.h"

namespace qorsim {

namespace {

constexpr BitField kTdNumber{72, 24}; // output of ALLOC, input of DEALLOC
constexpr BitField kTisn{72, 24};
constexpr BitField kTisTransportDomain{552, 24};
constexpr size_t kTisInBytes = 192;

// Carries no state: the object exists so that its number can be looked up by create_tis and
// released by DEALLOC.
struct TransportDomain : ObjectState {};

struct Tis : ObjectState {
	uint32_t transport_domain = 0;
};

void alloc_transport_domain(CmdCtx &ctx)
{
	if (ctx.in_get(kInOpMod) != 0) {
		ctx.fail(kStatusBadParam, kSynTdOpMod);
		return;
	}
	// Bits 64 to 127 are the second half of the 16-byte input. The exempt list is empty, so one
	// set bit there fails the command.
	if (!reserved_zero(ctx, 64, 128, {})) {
		ctx.fail(kStatusBadParam, kSynTdReserved);
		return;
	}
	const uint32_t td = ctx.card.alloc_obj_id();
	new_plain_object(ctx, kOpAllocTransportDomain, td, kOpDeallocTransportDomain, kTdNumber,
			 std::make_unique<TransportDomain>());
	ctx.out_set(kTdNumber.offset, kTdNumber.width, td);
}

void create_tis(CmdCtx &ctx)
{
	if (ctx.in_get(kInOpMod) != 0) {
		ctx.fail(kStatusBadParam, kSynTisOpMod);
		return;
	}
	// The check covers bits 64 to 1535 and exempts the transport domain alone, so a caller that
	// sets another TIS field gets an error instead of having it silently dropped.
	if (!reserved_zero(ctx, 64, kTisInBytes * 8, {kTisTransportDomain})) {
		ctx.fail(kStatusBadParam, kSynTisReserved);
		return;
	}
	auto tis = std::make_unique<Tis>();
	tis->transport_domain = uint32_t(ctx.in_get(kTisTransportDomain));
	// The domain must exist before a TIS number is allocated. On failure the unique_ptr frees the
	// new Tis, and neither a number nor an object is left behind.
	if (!device_plain_object(ctx, kOpAllocTransportDomain, tis->transport_domain)) {
		ctx.fail(kStatusBadParam, kSynTisTd);
		return;
	}
	const uint32_t tisn = ctx.card.alloc_obj_id();
	new_plain_object(ctx, kOpCreateTis, tisn, kOpDestroyTis, kTisn, std::move(tis));
	ctx.out_set(kTisn.offset, kTisn.width, tisn);
}

} // namespace

void register_td_tis()
{
	// ALLOC takes and returns 16 bytes, which leaves room for the number at bits 72 to 95.
	register_command({kOpAllocTransportDomain, "ALLOC_TRANSPORT_DOMAIN", 16, 16, alloc_transport_domain,
			  CmdKind::Create});
	register_plain_destroy(kOpDeallocTransportDomain, "DEALLOC_TRANSPORT_DOMAIN", kOpAllocTransportDomain,
			       kTdNumber, kSynTdDeallocOpMod, kSynTdDeallocNotFound);
	register_command({kOpCreateTis, "CREATE_TIS", kTisInBytes, 16, create_tis, CmdKind::Create});
	register_plain_destroy(kOpDestroyTis, "DESTROY_TIS", kOpCreateTis, kTisn, kSynTisDestroyOpMod,
			       kSynTisDestroyNotFound);
}

} // namespace qorsim
