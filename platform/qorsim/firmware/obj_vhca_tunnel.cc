// General object 0xe: a VHCA tunnel into one emulated function. A command
// whose header names the tunnel (vhca_tunnel_id) acts on that function: the
// objects it creates belong to the function, and only commands through a
// tunnel to the same function reach them afterwards.
#include <set>

#include "firmware/fw.h"

namespace qorsim {

namespace {

constexpr uint16_t kObjVhcaTunnel = 0xe;
constexpr uint16_t kObjVirtioNetDev = 0x15;
constexpr uint32_t kObj = 128;             // the object starts at bit 128
constexpr BitField kTunVhcaId{kObj + 80, 16};
constexpr size_t kTunnelBytes = 16 + 12;

struct Tunnel : ObjectState {
	uint16_t vhca_id = 0;
};

uint16_t tunnel_vhca(const Object &obj)
{
	return static_cast<const Tunnel &>(*obj.state).vhca_id;
}

void create(CmdCtx &ctx, Object &obj)
{
	if (ctx.cap(kCapGeneral, "resources_on_virtio_net_emulation_manager")) {
		/* The functions' resources live on the manager: nothing to tunnel into. */
		ctx.fail(kStatusBadParam, kSynTunNotNeeded);
		return;
	}
	const uint16_t vhca = uint16_t(ctx.in_get(kTunVhcaId));
	const Function *fn = ctx.card.find_function(vhca);
	if (!fn) {
		ctx.fail(kStatusBadParam, kSynTunFunction);
		return;
	}
	/* The header's tunnel id is 16 bits wide: the lowest id no tunnel holds. */
	std::set<uint32_t> used;
	for (const Object *o : ctx.card.objects_of_type(kObjVhcaTunnel))
		if (o != &obj)
			used.insert(o->id);
	uint32_t id = 1;
	while (used.count(id) && id < 0xffff)
		id++;
	if (used.count(id)) {
		ctx.fail(kStatusNoResources, kSynTunFunction);
		return;
	}
	ctx.card.set_object_id(obj, id);
	auto st = std::make_unique<Tunnel>();
	st->vhca_id = vhca;
	obj.state = std::move(st);
}

void query(CmdCtx &ctx, Object &obj)
{
	ctx.out_set(kTunVhcaId.offset, kTunVhcaId.width, tunnel_vhca(obj));
}

// Whether objects made through a tunnel of this session to `vhca` would be
// left without one when `tunnel` goes.
bool tunnel_in_use(Card &card, const Object &tunnel)
{
	const uint16_t vhca = tunnel_vhca(tunnel);
	for (const Object *o : card.objects_of_type(kObjVhcaTunnel))
		if (o != &tunnel && o->owner == tunnel.owner && tunnel_vhca(*o) == vhca)
			return false;
	for (uint64_t h : tunnel.owner->objects) {
		const Object *o = card.find_object(h);
		if (o && o->tunnel_vhca && *o->tunnel_vhca == vhca)
			return true;
	}
	return false;
}

// Commands of the emulation manager itself, which no function may send.
bool refused_through_tunnel(CmdCtx &ctx, uint16_t opcode)
{
	switch (opcode) {
	case kOpQueryEmulatedFunctionsInfo:
	case kOpHotplugDevice:
	case kOpHotunplugDevice:
	case kOpQueryVuid:
		return true;
	case kOpCreateGeneralObject:
	case kOpModifyGeneralObject:
	case kOpQueryGeneralObject:
	case kOpDestroyGeneralObject: {
		const uint16_t type = uint16_t(ctx.in_get(kInObjType));
		return type == kObjVhcaTunnel || type == kObjVirtioNetDev;
	}
	default:
		return false;
	}
}

} // namespace

bool resolve_tunnel(CmdCtx &ctx)
{
	const uint16_t opcode = uint16_t(ctx.in_get(kInOpcode));
	if (opcode == kOpDestroyGeneralObject && ctx.in_get(kInObjType) == kObjVhcaTunnel) {
		Object *t = ctx.card.find_object(kObjVhcaTunnel, uint32_t(ctx.in_get(kInObjId)));
		if (t && t->owner == &ctx.session && t->state && tunnel_in_use(ctx.card, *t)) {
			ctx.fail(kStatusBadResState, kSynTunBusy);
			return false;
		}
	}

	const uint16_t tid = uint16_t(ctx.in_get(kInVhcaTunnelId));
	if (!tid)
		return true;
	const Object *tunnel = nullptr;
	for (const Object *o : ctx.card.objects_of_type(kObjVhcaTunnel))
		if (o->id == tid && o->owner == &ctx.session && o->state)
			tunnel = o;
	if (!tunnel) {
		ctx.fail(kStatusBadParam, kSynNoTunnel);
		return false;
	}
	const uint16_t vhca = tunnel_vhca(*tunnel);
	if (!ctx.card.find_function(vhca)) {
		ctx.fail(kStatusBadParam, kSynTunGone);
		return false;
	}
	if (refused_through_tunnel(ctx, opcode)) {
		ctx.fail(kStatusBadParam, kSynTunRefused);
		return false;
	}
	ctx.tunnel_vhca = vhca;
	return true;
}

void register_obj_vhca_tunnel()
{
	register_obj_type({kObjVhcaTunnel, "vhca_tunnel", kTunnelBytes, kTunnelBytes, create, query, nullptr, nullptr});
}

} // namespace qorsim
