// General object 0x1c: the counters of one virtio queue. The queue engines
// (later) count into it; modify with any select bit clears it.
#include "firmware/fw.h"

namespace qorsim {

namespace {

constexpr uint16_t kObjVirtioQCounters = 0x1c;
constexpr uint32_t kObj = 128; // the object starts at bit 128

struct Counters : ObjectState {
	uint64_t received_desc = 0, completed_desc = 0;
	uint32_t error_cqes = 0, bad_desc_errors = 0, exceed_max_chain = 0, invalid_buffer = 0;
};

void create(CmdCtx &, Object &obj)
{
	obj.state = std::make_unique<Counters>();
}

void query(CmdCtx &ctx, Object &obj)
{
	const auto &c = static_cast<const Counters &>(*obj.state);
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
	*static_cast<Counters *>(obj.state.get()) = Counters{};
}

} // namespace

void register_obj_virtio_q_counters()
{
	register_obj_type({kObjVirtioQCounters, "virtio_q_counters", 144, 144, create, query, modify, nullptr});
}

} // namespace qorsim
