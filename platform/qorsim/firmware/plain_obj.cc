// Plain firmware objects: those made by a creation command of their own
// (CREATE_TIR, ALLOC_Q_COUNTER, ...) rather than CREATE_GENERAL_OBJECT. Each
// kind has its own numbers; the driver destroys one with the destroy command
// its creation prepared.
#include "firmware/fw.h"

#include <map>
#include <vector>

namespace qorsim {

bool reserved_zero(const CmdCtx &ctx, uint32_t begin, uint32_t end, std::initializer_list<BitField> fields)
{
	const uint64_t limit = uint64_t(ctx.inlen) * 8;
	if (end > limit)
		end = uint32_t(limit);
	for (uint32_t bit = begin; bit < end; bit++) {
		bool inside = false;
		for (const BitField &f : fields)
			if (bit >= f.offset && bit < f.offset + f.width) {
				inside = true;
				break;
			}
		if (!inside && ctx.in_get(bit, 1))
			return false;
	}
	return true;
}

Object *named_plain_object(CmdCtx &ctx, uint16_t create_opcode, uint32_t id, uint32_t syn_not_found)
{
	Object *obj = ctx.card.find_plain_object(create_opcode, id);
	if (!obj) {
		ctx.fail(kStatusBadParam, syn_not_found);
		return nullptr;
	}
	return object_reachable(ctx, *obj) ? obj : nullptr;
}

bool object_reachable(CmdCtx &ctx, const Object &obj)
{
	if (obj.owner != &ctx.session) {
		ctx.fail(kStatusBadParam, kSynObjOwner);
		return false;
	}
	if (obj.tunnel_vhca != ctx.tunnel_vhca) {
		/* Made through a tunnel: only commands through a tunnel to its function reach it. */
		ctx.fail(kStatusBadParam, kSynTunOtherFunction);
		return false;
	}
	if (ctx.target && ctx.target != &obj) {
		ctx.fail(kStatusBadParam, kSynObjHandle);
		return false;
	}
	return true;
}

Object &new_plain_object(CmdCtx &ctx, uint16_t create_opcode, uint32_t id, uint16_t destroy_opcode,
			 BitField id_field, std::unique_ptr<ObjectState> st)
{
	Object &obj = ctx.card.add_plain_object(ctx.session, create_opcode, id, std::move(st));
	obj.tunnel_vhca = ctx.tunnel_vhca;
	obj.destroy_in.assign(16, 0);
	bits_set(obj.destroy_in.data(), obj.destroy_in.size(), kInOpcode, destroy_opcode);
	bits_set(obj.destroy_in.data(), obj.destroy_in.size(), id_field, id);
	ctx.created = &obj;
	return obj;
}

namespace {

struct PlainDestroy {
	uint16_t create_opcode;
	BitField id_field;
	uint32_t syn_op_mod, syn_not_found;
};

std::map<uint16_t, PlainDestroy> &plain_destroys()
{
	static std::map<uint16_t, PlainDestroy> table;
	return table;
}

void destroy_plain(CmdCtx &ctx)
{
	const PlainDestroy &d = plain_destroys().at(uint16_t(ctx.in_get(kInOpcode)));
	if (ctx.in_get(kInOpMod) != 0) {
		ctx.fail(kStatusBadParam, d.syn_op_mod);
		return;
	}
	Object *obj = named_plain_object(ctx, d.create_opcode, uint32_t(ctx.in_get(d.id_field)), d.syn_not_found);
	if (!obj)
		return;
	destroy_object(ctx.card, *obj);
	ctx.target = nullptr;
}

} // namespace

void register_plain_destroy(uint16_t destroy_opcode, const char *name, uint16_t create_opcode, BitField id_field,
			    uint32_t syn_op_mod, uint32_t syn_not_found)
{
	plain_destroys()[destroy_opcode] = PlainDestroy{create_opcode, id_field, syn_op_mod, syn_not_found};
	register_command({destroy_opcode, name, 16, 16, destroy_plain, CmdKind::Destroy});
}

Object *device_plain_object(CmdCtx &ctx, uint16_t create_opcode, uint32_t id)
{
	Object *obj = ctx.card.find_plain_object(create_opcode, id);
	if (!obj || !obj->owner || obj->owner->device != ctx.session.device)
		return nullptr;
	return obj;
}

uint16_t emulation_object_type(uint16_t device_type)
{
	/* Virtio-net (1, as HOTPLUG_DEVICE numbers it), whose functions are
	 * device emulation objects 0x15; the card emulates no other type. */
	return device_type == 1 ? 0x15 : 0;
}

} // namespace qorsim
