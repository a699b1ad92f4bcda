// Send queues: CREATE_SQ and DESTROY_SQ. The card checks the description (a
// CQ, a protection domain of the session, a ring of at most 2^16 WQEs) and
// keeps it. An SQ whose ring is in user memory goes to the card's send
// engine (engines/net_sq.cc) until it is destroyed.
#include "firmware/fw.h"

#include <algorithm>
#include <vector>

namespace qorsim {

namespace {

constexpr size_t kSqInBytes = 272;
constexpr uint32_t kCtxBegin = 256;
constexpr uint32_t kCtxEnd = kSqInBytes * 8;

constexpr BitField kSqn{72, 24};
// SQ context.
constexpr BitField kState{264, 4};
constexpr BitField kCqn{328, 24};
constexpr BitField kTisNum{480, 24};
// Work queue context.
constexpr BitField kPd{712, 24};
constexpr BitField kUarPage{744, 24};
constexpr BitField kDbrAddr{768, 64};
constexpr BitField kLogWqStride{908, 4};
constexpr BitField kLogWqSz{923, 5};
constexpr BitField kDbrUmemValid{928, 1};
constexpr BitField kWqUmemValid{929, 1};
constexpr BitField kDbrUmemId{960, 32};
constexpr BitField kWqUmemId{992, 32};
constexpr BitField kWqUmemOffset{1024, 64};

constexpr uint64_t kLogWqSzMax = 16;

struct Sq : ObjectState {
	Card *card = nullptr;
	uint32_t sqn = 0;
	std::vector<uint8_t> ctx; // the SQ and WQ contexts as created
	~Sq() override
	{
		if (card)
			card->net_sqs.remove(sqn);
	}
};

void create_sq(CmdCtx &ctx)
{
	if (ctx.in_get(kInOpMod) != 0) {
		ctx.fail(kStatusBadParam, kSynSqOpMod);
		return;
	}
	if (!reserved_zero(ctx, 64, kCtxEnd,
			   {kState, kCqn, kTisNum, kPd, kUarPage, kDbrAddr, kLogWqStride, kLogWqSz, kDbrUmemValid,
			    kWqUmemValid, kDbrUmemId, kWqUmemId, kWqUmemOffset})) {
		ctx.fail(kStatusBadParam, kSynSqReserved);
		return;
	}
	const auto &pds = ctx.session.pds;
	if (ctx.in_get(kCqn) == 0) {
		ctx.fail(kStatusBadParam, kSynSqCqn);
		return;
	}
	if (std::find(pds.begin(), pds.end(), uint32_t(ctx.in_get(kPd))) == pds.end()) {
		ctx.fail(kStatusBadParam, kSynSqPd);
		return;
	}
	if (ctx.in_get(kLogWqSz) > kLogWqSzMax) {
		ctx.fail(kStatusBadParam, kSynSqWqSize);
		return;
	}
	auto sq = std::make_unique<Sq>();
	sq->ctx.assign(ctx.in + kCtxBegin / 8, ctx.in + kCtxEnd / 8);
	const uint32_t sqn = ctx.card.alloc_obj_id();
	if (ctx.in_get(kWqUmemValid) && ctx.session.device) {
		auto n = std::make_shared<NetSq>();
		n->sqn = sqn;
		n->vhca_id = ctx.session.device->vhca_id;
		n->cqn = uint32_t(ctx.in_get(kCqn));
		n->umem_id = uint32_t(ctx.in_get(kWqUmemId));
		n->ring_off = ctx.in_get(kWqUmemOffset);
		/* Building blocks of 64 bytes: a larger stride counts in them too. */
		const uint32_t stride = uint32_t(ctx.in_get(kLogWqStride));
		n->log_bbs = uint32_t(ctx.in_get(kLogWqSz)) + (stride > 6 ? stride - 6 : 0);
		n->wire = ctx.card.wires.get(ctx.session.device->name);
		ctx.card.net_sqs.add(sqn, n);
		sq->card = &ctx.card;
		sq->sqn = sqn;
	}
	new_plain_object(ctx, kOpCreateSq, sqn, kOpDestroySq, kSqn, std::move(sq));
	ctx.out_set(kSqn.offset, kSqn.width, sqn);
}

} // namespace

void register_sq()
{
	register_command({kOpCreateSq, "CREATE_SQ", kSqInBytes, 16, create_sq, CmdKind::Create});
	register_plain_destroy(kOpDestroySq, "DESTROY_SQ", kOpCreateSq, kSqn, kSynSqDestroyOpMod,
			       kSynSqDestroyNotFound);
}

} // namespace qorsim
