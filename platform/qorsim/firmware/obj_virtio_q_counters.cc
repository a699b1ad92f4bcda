// General object 0x1c: the counters of one virtio queue. The queues that name
// it count into it (engines/virtq_tunnel.cc); modify writes the counters its
// select bits name.
#include "firmware/fw.h"
#include "model/virtq.h"

namespace qorsim {

namespace {

constexpr uint16_t kObjVirtioQCounters = 0x1c;
constexpr uint32_t kObj = 128; // the object starts at bit 128

// The counts live in a block the queues that use the object share.
struct Counters : ObjectState {
	std::shared_ptr<VirtqCounters> c = std::make_shared<VirtqCounters>();
};

void create(CmdCtx &, Object &obj)
{
	obj.state = std::make_unique<Counters>();
}

// modify_field_select bits: one per counter, in layout order.
constexpr uint64_t kModifiable = 0x3f;

void query(CmdCtx &ctx, Object &obj)
{
	const VirtqCounters &c = *static_cast<const Counters &>(*obj.state).c;
	ctx.out_set(kObj, 64, kModifiable);
	ctx.out_set(kObj + 128, 64, c.received_desc);
	ctx.out_set(kObj + 192, 64, c.completed_desc);
	ctx.out_set(kObj + 256, 32, c.error_cqes);
	ctx.out_set(kObj + 288, 32, c.bad_desc_errors);
	ctx.out_set(kObj + 320, 32, c.exceed_max_chain);
	ctx.out_set(kObj + 352, 32, c.invalid_buffer);
}

void modify(CmdCtx &ctx, Object &obj)
{
	if (ctx.inlen < 144 || ctx.in_get(kObj, 64) == 0) {
		ctx.fail(kStatusBadParam, kSynObjField);
		return;
	}
	const uint64_t select = ctx.in_get(kObj, 64);
	if (select & ~kModifiable) {
		ctx.fail(kStatusBadParam, kSynQCountersSelect);
		return;
	}
	/* The selected counters take the input's values (a reset writes 0). */
	VirtqCounters &c = *static_cast<Counters *>(obj.state.get())->c;
	if (select & 1)
		c.received_desc = ctx.in_get(kObj + 128, 64);
	if (select & 2)
		c.completed_desc = ctx.in_get(kObj + 192, 64);
	if (select & 4)
		c.error_cqes = uint32_t(ctx.in_get(kObj + 256, 32));
	if (select & 8)
		c.bad_desc_errors = uint32_t(ctx.in_get(kObj + 288, 32));
	if (select & 16)
		c.exceed_max_chain = uint32_t(ctx.in_get(kObj + 320, 32));
	if (select & 32)
		c.invalid_buffer = uint32_t(ctx.in_get(kObj + 352, 32));
}

} // namespace

std::shared_ptr<VirtqCounters> virtq_counters_of(Object &obj)
{
	if (obj.obj_type != kObjVirtioQCounters || !obj.state)
		return nullptr;
	return static_cast<Counters &>(*obj.state).c;
}

void register_obj_virtio_q_counters()
{
	register_obj_type({kObjVirtioQCounters, "virtio_q_counters", 144, 144, create, query, modify, nullptr});
}

} // namespace qorsim
