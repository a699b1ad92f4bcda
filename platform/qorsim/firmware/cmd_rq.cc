// Receive queues: CREATE_RQ, MODIFY_RQ (state machine RST -> RDY -> ERR -> RST,
// and the counter set), QUERY_RQ and DESTROY_RQ. The card checks the
// description and keeps it; an RQ of a device whose ring and doorbell record
// are in user memory goes to the card's receive engine (engines/net_rq.cc)
// until it is destroyed, in the state MODIFY_RQ gives it.
#include "firmware/fw.h"

#include <algorithm>
#include <cstring>
#include <vector>

namespace qorsim {

namespace {

constexpr size_t kRqInBytes = 272;
constexpr uint32_t kCtxBegin = 256; // the RQ context, in inputs and in QUERY_RQ's output
constexpr uint32_t kCtxEnd = kRqInBytes * 8;

// Header fields.
constexpr BitField kRqStateNow{64, 4}; // MODIFY_RQ: the state the caller believes current
constexpr BitField kRqn{72, 24};
constexpr BitField kModifyBitmask{128, 64};
// RQ context.
constexpr BitField kRlky{256, 1};
constexpr BitField kDelayDropEn{257, 1};
constexpr BitField kScatterFcs{258, 1};
constexpr BitField kVsd{259, 1};
constexpr BitField kMemRqType{260, 4};
constexpr BitField kState{264, 4};
constexpr BitField kFlushInErrorEn{269, 1};
constexpr BitField kHairpin{270, 1};
constexpr BitField kUserIndex{296, 24};
constexpr BitField kCqn{328, 24};
constexpr BitField kCounterSetId{352, 8};
constexpr BitField kRmpn{392, 24};
// Work queue context.
constexpr BitField kWqType{640, 4};
constexpr BitField kWqSignature{644, 1};
constexpr BitField kEndPaddingMode{645, 2};
constexpr BitField kCdSlave{647, 1};
constexpr BitField kHdsSkipFirstSge{672, 1};
constexpr BitField kLog2HdsBufSize{673, 3};
constexpr BitField kPageOffset{683, 5};
constexpr BitField kLwm{688, 16};
constexpr BitField kPd{712, 24};
constexpr BitField kUarPage{744, 24};
constexpr BitField kDbrAddr{768, 64};
constexpr BitField kHwCounter{832, 32};
constexpr BitField kSwCounter{864, 32};
constexpr BitField kLogWqStride{908, 4};
constexpr BitField kLogWqPgSz{915, 5};
constexpr BitField kLogWqSz{923, 5};
constexpr BitField kDbrUmemValid{928, 1};
constexpr BitField kWqUmemValid{929, 1};
constexpr BitField kLogHairpinNumPackets{931, 5};
constexpr BitField kLogHairpinDataSz{939, 5};
constexpr BitField kSingleWqeLogNumOfStrides{948, 4};
constexpr BitField kTwoByteShiftEn{952, 1};
constexpr BitField kSingleStrideLogNumOfBytes{957, 3};
constexpr BitField kDbrUmemId{960, 32};
constexpr BitField kWqUmemId{992, 32};
constexpr BitField kWqUmemOffset{1024, 64};

enum RqState : uint8_t { kRst = 0, kRdy = 1, kErr = 3 };
constexpr uint64_t kMemRqInline = 0;
constexpr uint64_t kWqTypeMax = 3; // linked list, cyclic, and their striding forms
constexpr uint64_t kStridingFirst = 2;
constexpr uint64_t kLogWqStrideMin = 4; // 16-byte WQEs at least
constexpr uint64_t kLogWqSzMax = 16;
constexpr uint64_t kModifyCounterSetId = 1ull << 3; // input bit 188

struct Rq : ObjectState {
	std::vector<uint8_t> ctx; // the RQ and WQ contexts as created, state and counter set kept current
	uint8_t state = kRst;
	// The session's registrations its doorbell record and WQ are in (one
	// entry for each): in use, so their deregistration is refused, while the
	// RQ lives.
	Memory *memory = nullptr;
	std::vector<uint32_t> umems;
	// The receive engine's queue, when the RQ has one.
	Card *card = nullptr;
	std::shared_ptr<NetRq> net;

	~Rq() override
	{
		if (card && net)
			card->net_rqs.remove(net->rqn);
		for (uint32_t id : umems)
			if (Umem *u = memory->find_umem(id); u && u->users)
				u->users--;
	}
};

void set_ctx_field(Rq &rq, BitField f, uint64_t v)
{
	bits_set(rq.ctx.data(), rq.ctx.size(), f.offset - kCtxBegin, f.width, v);
}

// The state the receive engine left the RQ in (it puts an RQ in error on
// its own).
void state_from_engine(Rq &rq)
{
	if (!rq.net)
		return;
	std::lock_guard<std::mutex> lk(rq.net->mu);
	rq.state = rq.net->state;
	set_ctx_field(rq, kState, rq.state);
}

bool counter_ok(CmdCtx &ctx, uint64_t id)
{
	/* 0 is the default set every RQ counts in. */
	return id == 0 || device_plain_object(ctx, kOpAllocQCounter, uint32_t(id)) != nullptr;
}

bool has_pd(const CmdCtx &ctx, uint64_t pdn)
{
	const auto &pds = ctx.session.pds;
	return std::find(pds.begin(), pds.end(), uint32_t(pdn)) != pds.end();
}

void create_rq(CmdCtx &ctx)
{
	if (ctx.in_get(kInOpMod) != 0) {
		ctx.fail(kStatusBadParam, kSynRqOpMod);
		return;
	}
	if (!reserved_zero(ctx, 64, kCtxEnd,
			   {kRlky, kDelayDropEn, kScatterFcs, kVsd, kMemRqType, kState, kFlushInErrorEn, kHairpin,
			    kUserIndex, kCqn, kCounterSetId, kRmpn, kWqType, kWqSignature, kEndPaddingMode, kCdSlave,
			    kHdsSkipFirstSge, kLog2HdsBufSize, kPageOffset, kLwm, kPd, kUarPage, kDbrAddr, kHwCounter,
			    kSwCounter, kLogWqStride, kLogWqPgSz, kLogWqSz, kDbrUmemValid, kWqUmemValid,
			    kLogHairpinNumPackets, kLogHairpinDataSz, kSingleWqeLogNumOfStrides, kTwoByteShiftEn,
			    kSingleStrideLogNumOfBytes, kDbrUmemId, kWqUmemId, kWqUmemOffset})) {
		ctx.fail(kStatusBadParam, kSynRqReserved);
		return;
	}
	struct Check {
		bool bad;
		uint32_t syndrome;
	};
	const uint64_t wq_type = ctx.in_get(kWqType);
	const bool striding = wq_type >= kStridingFirst;
	const bool dbr_umem = ctx.in_get(kDbrUmemValid), wq_umem = ctx.in_get(kWqUmemValid);
	const Check checks[] = {
		/* Shared receive pools are not modelled: the WQ is the RQ's own. */
		{ctx.in_get(kMemRqType) != kMemRqInline, kSynRqMemType},
		{ctx.in_get(kRmpn) != 0, kSynRqRmpn},
		{ctx.in_get(kState) != kRst, kSynRqState},
		/* Hairpin queues are not modelled. */
		{ctx.in_get(kHairpin) != 0, kSynRqHairpin},
		{ctx.in_get(kLogHairpinNumPackets) != 0 || ctx.in_get(kLogHairpinDataSz) != 0, kSynRqHairpinParams},
		/* CQs are not modelled yet: any CQ number but 0. */
		{ctx.in_get(kCqn) == 0, kSynRqCqn},
		{!counter_ok(ctx, ctx.in_get(kCounterSetId)), kSynRqCounter},
		{wq_type > kWqTypeMax, kSynRqWqType},
		{ctx.in_get(kEndPaddingMode) > 1, kSynRqEndPadding},
		{!has_pd(ctx, ctx.in_get(kPd)), kSynRqPd},
		{ctx.in_get(kDbrAddr) % 4 != 0 || (!dbr_umem && ctx.in_get(kDbrAddr) == 0), kSynRqDbrAddr},
		{ctx.in_get(kLogWqStride) < kLogWqStrideMin, kSynRqStride},
		{ctx.in_get(kLogWqSz) > kLogWqSzMax, kSynRqWqSize},
		{dbr_umem && ctx.in_get(kDbrUmemId) == 0, kSynRqDbrUmem},
		{wq_umem && ctx.in_get(kWqUmemId) == 0, kSynRqWqUmem},
		{(!dbr_umem && ctx.in_get(kDbrUmemId) != 0) ||
			 (!wq_umem && (ctx.in_get(kWqUmemId) != 0 || ctx.in_get(kWqUmemOffset) != 0)),
		 kSynRqUmemInvalid},
		{!striding && (ctx.in_get(kSingleWqeLogNumOfStrides) != 0 || ctx.in_get(kTwoByteShiftEn) != 0 ||
			       ctx.in_get(kSingleStrideLogNumOfBytes) != 0),
		 kSynRqStriding},
	};
	for (const Check &c : checks) {
		if (c.bad) {
			ctx.fail(kStatusBadParam, c.syndrome);
			return;
		}
	}
	auto rq = std::make_unique<Rq>();
	rq->ctx.assign(ctx.in + kCtxBegin / 8, ctx.in + kCtxEnd / 8);
	/* Ids that name no registration of the session are only checked for
	 * their valid bits. */
	rq->memory = &ctx.card.memory;
	for (const auto &[valid, field] : {std::pair{dbr_umem, kDbrUmemId}, std::pair{wq_umem, kWqUmemId}}) {
		const uint32_t id = uint32_t(ctx.in_get(field));
		Umem *u = valid ? ctx.card.memory.find_umem(id) : nullptr;
		if (u && u->owner == &ctx.session) {
			u->users++;
			rq->umems.push_back(id);
		}
	}
	const uint32_t rqn = ctx.card.alloc_obj_id();
	Umem *wq_mem = wq_umem ? ctx.card.memory.find_umem(uint32_t(ctx.in_get(kWqUmemId))) : nullptr;
	Umem *dbr_mem = dbr_umem ? ctx.card.memory.find_umem(uint32_t(ctx.in_get(kDbrUmemId))) : nullptr;
	if (wq_mem && dbr_mem && ctx.session.device) {
		auto n = std::make_shared<NetRq>();
		n->rqn = rqn;
		n->vhca_id = ctx.session.device->vhca_id;
		n->cqn = uint32_t(ctx.in_get(kCqn));
		n->ring.use_umem(wq_mem->id, 0, wq_mem->size, wq_mem->map, wq_mem->map_off, false);
		n->ring_off = ctx.in_get(kWqUmemOffset);
		n->log_stride = uint32_t(ctx.in_get(kLogWqStride));
		n->log_depth = uint32_t(ctx.in_get(kLogWqSz));
		n->dbr.use_umem(dbr_mem->id, 0, dbr_mem->size, dbr_mem->map, dbr_mem->map_off, false);
		n->dbr_off = ctx.in_get(kDbrAddr);
		ctx.card.net_rqs.add(rqn, n);
		rq->card = &ctx.card;
		rq->net = std::move(n);
	}
	new_plain_object(ctx, kOpCreateRq, rqn, kOpDestroyRq, kRqn, std::move(rq));
	ctx.out_set(kRqn.offset, kRqn.width, rqn);
}

bool transition_ok(uint8_t from, uint64_t to)
{
	switch (from) {
	case kRst:
		return to == kRdy;
	case kRdy:
		return to == kRdy || to == kErr || to == kRst;
	case kErr:
		return to == kRst;
	default:
		return false;
	}
}

void modify_rq(CmdCtx &ctx)
{
	if (ctx.in_get(kInOpMod) != 0) {
		ctx.fail(kStatusBadParam, kSynRqModOpMod);
		return;
	}
	Object *obj = named_plain_object(ctx, kOpCreateRq, uint32_t(ctx.in_get(kRqn)), kSynRqModNotFound);
	if (!obj)
		return;
	auto &rq = static_cast<Rq &>(*obj->state);
	state_from_engine(rq);
	const uint64_t mask = ctx.in_get(kModifyBitmask);
	if (mask & ~kModifyCounterSetId) {
		ctx.fail(kStatusBadParam, kSynRqModBitmask);
		return;
	}
	const bool set_counter = mask & kModifyCounterSetId;
	if (set_counter && !reserved_zero(ctx, 64, kCtxEnd, {kRqStateNow, kRqn, kModifyBitmask, kState, kCounterSetId})) {
		ctx.fail(kStatusBadParam, kSynRqModOutside);
		return;
	}
	if (!set_counter && !reserved_zero(ctx, 64, kCtxEnd, {kRqStateNow, kRqn, kModifyBitmask, kState})) {
		ctx.fail(kStatusBadParam, kSynRqModOutside);
		return;
	}
	if (ctx.in_get(kRqStateNow) != rq.state) {
		ctx.fail(kStatusBadResState, kSynRqModCurState);
		return;
	}
	const uint64_t next = ctx.in_get(kState);
	if (!transition_ok(rq.state, next)) {
		ctx.fail(kStatusBadResState, kSynRqModTransition);
		return;
	}
	if (set_counter) {
		if (!ctx.cap(kCapGeneral, "modify_rq_counters_set_id")) {
			ctx.fail(kStatusBadParam, kSynRqModCounterCap);
			return;
		}
		if (!counter_ok(ctx, ctx.in_get(kCounterSetId))) {
			ctx.fail(kStatusBadParam, kSynRqModCounter);
			return;
		}
		set_ctx_field(rq, kCounterSetId, ctx.in_get(kCounterSetId));
	}
	rq.state = uint8_t(next);
	set_ctx_field(rq, kState, next);
	if (rq.net) {
		/* A reset RQ starts again at its first WQE. */
		std::lock_guard<std::mutex> lk(rq.net->mu);
		rq.net->state = uint8_t(next);
		if (next == kRst)
			rq.net->wqe_counter = 0;
	}
}

void query_rq(CmdCtx &ctx)
{
	if (ctx.in_get(kInOpMod) != 0) {
		ctx.fail(kStatusBadParam, kSynRqQueryOpMod);
		return;
	}
	Object *obj = named_plain_object(ctx, kOpCreateRq, uint32_t(ctx.in_get(kRqn)), kSynRqQueryNotFound);
	if (!obj)
		return;
	auto &rq = static_cast<Rq &>(*obj->state);
	state_from_engine(rq);
	memcpy(ctx.out + kCtxBegin / 8, rq.ctx.data(), rq.ctx.size());
}

} // namespace

void register_rq()
{
	register_command({kOpCreateRq, "CREATE_RQ", kRqInBytes, 16, create_rq, CmdKind::Create});
	register_command({kOpModifyRq, "MODIFY_RQ", kRqInBytes, 16, modify_rq, CmdKind::Modify});
	register_command({kOpQueryRq, "QUERY_RQ", 16, kRqInBytes, query_rq, CmdKind::Query});
	register_plain_destroy(kOpDestroyRq, "DESTROY_RQ", kOpCreateRq, kRqn, kSynRqDestroyOpMod,
			       kSynRqDestroyNotFound);
}

} // namespace qorsim
