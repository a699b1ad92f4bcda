// Queue counter sets: ALLOC_Q_COUNTER, QUERY_Q_COUNTER (optionally clearing)
// and DEALLOC_Q_COUNTER. Set ids are 8 bits, unique on the card; 0 is the
// default set and never allocated.
#include "firmware/fw.h"

namespace qorsim {

namespace {

// Keeps each counter set as a plain object filed under the alloc opcode, with a QCounter as its
// state. Alloc picks the id, query finds the set by that id, and the generic plain destroy frees
// it. The search for a free id looks at the card's objects directly, so there is no separate
// bitmap to keep in step.
constexpr BitField kAllocSetId{88, 8};  // ALLOC output, DEALLOC input
constexpr BitField kQueryClear{192, 1};
constexpr BitField kQuerySetId{248, 8};
constexpr BitField kOutOfBuffer{384, 32};
constexpr size_t kQueryInBytes = 32;
constexpr size_t kQueryOutBytes = 256;
constexpr uint32_t kMaxSetId = 255;

struct QCounter : ObjectState {
	uint32_t out_of_buffer = 0;
};

void alloc_q_counter(CmdCtx &ctx)
{
	if (ctx.in_get(kInOpMod) != 0) {
		ctx.fail(kStatusBadParam, kSynQcOpMod);
		return;
	}
	if (!reserved_zero(ctx, 64, 128, {})) {
		ctx.fail(kStatusBadParam, kSynQcReserved);
		return;
	}
	// Takes the lowest free id: with 1 and 2 in use it gives 3, and a freed id is handed out
	// again. When 1 to 255 are all taken, id ends at 256 and the command fails.
	uint32_t id = 1;
	while (id <= kMaxSetId && ctx.card.find_plain_object(kOpAllocQCounter, id))
		id++;
	if (id > kMaxSetId) {
		ctx.fail(kStatusNoResources, kSynQcNoFree);
		return;
	}
	new_plain_object(ctx, kOpAllocQCounter, id, kOpDeallocQCounter, kAllocSetId, std::make_unique<QCounter>());
	ctx.out_set(kAllocSetId.offset, kAllocSetId.width, id);
}

void query_q_counter(CmdCtx &ctx)
{
	if (ctx.in_get(kInOpMod) != 0) {
		ctx.fail(kStatusBadParam, kSynQcQueryOpMod);
		return;
	}
	if (!reserved_zero(ctx, 64, kQueryInBytes * 8, {kQueryClear, kQuerySetId})) {
		ctx.fail(kStatusBadParam, kSynQcQueryReserved);
		return;
	}
	Object *obj =
		named_plain_object(ctx, kOpAllocQCounter, uint32_t(ctx.in_get(kQuerySetId)), kSynQcQueryNotFound);
	if (!obj)
		return;
	// The cast relies on alloc_q_counter storing a QCounter in each object it files under this
	// opcode.
	auto &c = static_cast<QCounter &>(*obj->state);
	ctx.out_set(kOutOfBuffer.offset, kOutOfBuffer.width, c.out_of_buffer);
	// Clearing comes after the output is written, so the reply carries the count from before the
	// reset.
	if (ctx.in_get(kQueryClear))
		c = QCounter{};
}

} // namespace

void register_q_counter()
{
	register_command({kOpAllocQCounter, "ALLOC_Q_COUNTER", 16, 16, alloc_q_counter, CmdKind::Create});
	register_command({kOpQueryQCounter, "QUERY_Q_COUNTER", kQueryInBytes, kQueryOutBytes, query_q_counter,
			  CmdKind::Query});
	register_plain_destroy(kOpDeallocQCounter, "DEALLOC_Q_COUNTER", kOpAllocQCounter, kAllocSetId,
			       kSynQcDeallocOpMod, kSynQcDeallocNotFound);
}

} // namespace qorsim
