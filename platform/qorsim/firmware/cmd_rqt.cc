// RQ tables: CREATE_RQT, MODIFY_RQT (the RQ list), QUERY_RQT and DESTROY_RQT.
// The list follows the 272-byte command as 32-bit big-endian entries.
#include "firmware/fw.h"

#include <vector>

namespace qorsim {

namespace {

constexpr size_t kRqtInBytes = 272;
constexpr uint32_t kListBit = kRqtInBytes * 8;

constexpr BitField kRqtn{72, 24};
constexpr BitField kModifyBitmask{128, 64};
constexpr BitField kListQType{421, 3};
constexpr BitField kMaxSize{432, 16};
constexpr BitField kActualSize{464, 16};

constexpr uint64_t kListRq = 0;     // entries are RQ numbers
constexpr uint64_t kListVirtq = 1;  // entries are hardware virtio queues
constexpr uint64_t kModifyRqList = 1;

struct Rqt : ObjectState {
	uint8_t list_q_type = 0;
	uint16_t max_size = 0;
	std::vector<uint32_t> list;
};

// Decodes and checks the list part of a create or modify input; `max_size` is
// the table's size. False when the command failed.
bool read_list(CmdCtx &ctx, uint16_t max_size, uint32_t syn_size, Rqt &out)
{
	const uint64_t type = ctx.in_get(kListQType);
	if (type != kListRq && type != kListVirtq) {
		ctx.fail(kStatusBadParam, kSynRqtType);
		return false;
	}
	const uint64_t n = ctx.in_get(kActualSize);
	if (n > max_size) {
		ctx.fail(kStatusBadParam, syn_size);
		return false;
	}
	if (ctx.inlen < kRqtInBytes + 4 * n) {
		ctx.fail(kStatusBadInputLen, kSynRqtInputLen);
		return false;
	}
	out.list_q_type = uint8_t(type);
	out.list.clear();
	for (uint64_t i = 0; i < n; i++) {
		const uint32_t off = kListBit + uint32_t(32 * i);
		if (ctx.in_get(off, 8) != 0) {
			ctx.fail(kStatusBadParam, kSynRqtEntry);
			return false;
		}
		const uint32_t rqn = uint32_t(ctx.in_get(off + 8, 24));
		/* Entries name RQs of the device; a virtio-queue list names hardware
		 * virtio queue objects (RQs and queue objects share one numbering,
		 * and an RQ there still takes what lands on it). */
		const bool named = device_plain_object(ctx, kOpCreateRq, rqn) != nullptr ||
				   (type == kListVirtq && find_virtq(ctx.card, rqn) != nullptr);
		if (!named) {
			ctx.fail(kStatusBadParam, kSynRqtRq);
			return false;
		}
		out.list.push_back(rqn);
	}
	return true;
}

void create_rqt(CmdCtx &ctx)
{
	if (ctx.in_get(kInOpMod) != 0) {
		ctx.fail(kStatusBadParam, kSynRqtOpMod);
		return;
	}
	if (!reserved_zero(ctx, 64, kListBit, {kListQType, kMaxSize, kActualSize})) {
		ctx.fail(kStatusBadParam, kSynRqtReserved);
		return;
	}
	const uint64_t max_size = ctx.in_get(kMaxSize);
	if (max_size == 0 || (max_size & (max_size - 1))) {
		ctx.fail(kStatusBadParam, kSynRqtMaxSize);
		return;
	}
	auto rqt = std::make_unique<Rqt>();
	rqt->max_size = uint16_t(max_size);
	if (!read_list(ctx, rqt->max_size, kSynRqtActualSize, *rqt))
		return;
	const uint32_t rqtn = ctx.card.alloc_obj_id();
	new_plain_object(ctx, kOpCreateRqt, rqtn, kOpDestroyRqt, kRqtn, std::move(rqt));
	ctx.out_set(kRqtn.offset, kRqtn.width, rqtn);
}

void modify_rqt(CmdCtx &ctx)
{
	if (ctx.in_get(kInOpMod) != 0) {
		ctx.fail(kStatusBadParam, kSynRqtModOpMod);
		return;
	}
	Object *obj = named_plain_object(ctx, kOpCreateRqt, uint32_t(ctx.in_get(kRqtn)), kSynRqtModNotFound);
	if (!obj)
		return;
	if (ctx.in_get(kModifyBitmask) != kModifyRqList) {
		ctx.fail(kStatusBadParam, kSynRqtModBitmask);
		return;
	}
	if (!reserved_zero(ctx, 64, kListBit, {kRqtn, kModifyBitmask, kListQType, kMaxSize, kActualSize})) {
		ctx.fail(kStatusBadParam, kSynRqtReserved);
		return;
	}
	auto &rqt = static_cast<Rqt &>(*obj->state);
	/* The table keeps its size: the new list must fit it. */
	const uint64_t max_size = ctx.in_get(kMaxSize);
	if (max_size == 0 || max_size > rqt.max_size) {
		ctx.fail(kStatusBadParam, kSynRqtModSize);
		return;
	}
	Rqt next;
	if (!read_list(ctx, uint16_t(max_size), kSynRqtModSize, next))
		return;
	rqt.list_q_type = next.list_q_type;
	rqt.list = std::move(next.list);
}

void query_rqt(CmdCtx &ctx)
{
	if (ctx.in_get(kInOpMod) != 0) {
		ctx.fail(kStatusBadParam, kSynRqtQueryOpMod);
		return;
	}
	Object *obj = named_plain_object(ctx, kOpCreateRqt, uint32_t(ctx.in_get(kRqtn)), kSynRqtQueryNotFound);
	if (!obj)
		return;
	const auto &rqt = static_cast<const Rqt &>(*obj->state);
	if (ctx.outlen < kRqtInBytes + 4 * rqt.list.size()) {
		ctx.fail(kStatusBadOutputLen, kSynRqtQueryOutput);
		return;
	}
	ctx.out_set(kListQType.offset, kListQType.width, rqt.list_q_type);
	ctx.out_set(kMaxSize.offset, kMaxSize.width, rqt.max_size);
	ctx.out_set(kActualSize.offset, kActualSize.width, rqt.list.size());
	for (size_t i = 0; i < rqt.list.size(); i++)
		ctx.out_set(kListBit + uint32_t(32 * i) + 8, 24, rqt.list[i]);
}

} // namespace

std::optional<std::vector<uint32_t>> rqt_entries(Card &card, uint32_t rqtn)
{
	Object *obj = card.find_plain_object(kOpCreateRqt, rqtn);
	if (!obj)
		return std::nullopt;
	return static_cast<const Rqt &>(*obj->state).list;
}

void register_rqt()
{
	register_command({kOpCreateRqt, "CREATE_RQT", kRqtInBytes, 16, create_rqt, CmdKind::Create});
	register_command({kOpModifyRqt, "MODIFY_RQT", kRqtInBytes, 16, modify_rqt, CmdKind::Modify});
	register_command({kOpQueryRqt, "QUERY_RQT", 16, kRqtInBytes, query_rqt, CmdKind::Query});
	register_plain_destroy(kOpDestroyRqt, "DESTROY_RQT", kOpCreateRqt, kRqtn, kSynRqtDestroyOpMod,
			       kSynRqtDestroyNotFound);
}

} // namespace qorsim
