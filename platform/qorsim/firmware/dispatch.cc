// Command decoding: the opcode table, the general-object type table, the
// header checks every command goes through and fault injection.
#include <cerrno>
#include <chrono>
#include <cstring>
#include <map>
#include <mutex>

#include "firmware/cap_fields.h"
#include "firmware/fw.h"

namespace qorsim {

namespace {

std::map<uint16_t, CmdEntry> &commands()
{
	// A function-local static is built on first use, so registration does not depend on the
	// initialization order of globals in other files.
	static std::map<uint16_t, CmdEntry> table;
	return table;
}

std::map<uint16_t, ObjTypeEntry> &obj_types()
{
	static std::map<uint16_t, ObjTypeEntry> table;
	return table;
}

bool is_general_obj_opcode(uint16_t op)
{
	return op >= kOpCreateGeneralObject && op <= kOpDestroyGeneralObject;
}

} // namespace

void CmdCtx::fail(uint8_t status, uint32_t syndrome)
{
	// The whole output is cleared first, so a handler may fail after it has written some fields
	// and none of them stay in the reply.
	memset(out, 0, outlen);
	bits_set(out, outlen, kOutStatus, status);
	bits_set(out, outlen, kOutSyndrome, syndrome);
}

const CapBytes &CmdCtx::caps(uint16_t page) const
{
	static const CapBytes empty{};
	const CapBytes *p = session.device ? card.cap_page(*session.device, page) : nullptr;
	return p ? *p : empty;
}

uint64_t CmdCtx::cap(uint16_t page, const char *field) const
{
	return cap_get(caps(page), page, field);
}

void register_command(const CmdEntry &e)
{
	// A second registration of an opcode replaces the first.
	commands()[e.opcode] = e;
}

void register_obj_type(const ObjTypeEntry &e)
{
	obj_types()[e.obj_type] = e;
}

const ObjTypeEntry *find_obj_type(uint16_t obj_type)
{
	auto it = obj_types().find(obj_type);
	return it == obj_types().end() ? nullptr : &it->second;
}

CmdKind cmd_kind(uint16_t opcode)
{
	auto it = commands().find(opcode);
	return it == commands().end() ? CmdKind::Plain : it->second.kind;
}

void firmware_init()
{
	static std::once_flag once;
	// Concurrent first callers wait here until both tables are filled; the tables themselves have
	// no lock.
	std::call_once(once, [] {
		register_hca_cap();
		register_nic_vport();
		register_emulated_functions();
		register_hotplug();
		register_vuid();
		register_general_obj();
		register_obj_virtio_q_counters();
		register_obj_virtio_net_q();
		register_tir();
		register_rqt();
		register_td_tis();
		register_rq();
		register_sq();
		register_q_counter();
		register_vhca_access();
		register_obj_db_cq_map();
		register_obj_emulated_dev_eq();
		register_obj_xka_thread();
		register_obj_vhca_tunnel();
		register_obj_virtio_net_dev();
		register_mkey();
		register_qp_cmds();
		register_cq_qp_cmds();
	});
}

namespace {

// One command of at least a header's length, decoded and run.
CmdResult serve(CmdCtx &ctx, uint16_t opcode)
{
	CmdResult res;
	// Exactly one of the two gets set: a fault is looked up by object type for opcodes 0xa00 to
	// 0xa03 and by op_mod for the rest.
	std::optional<uint16_t> obj_type, op_mod;
	if (is_general_obj_opcode(opcode))
		obj_type = uint16_t(ctx.in_get(kInObjType));
	else
		op_mod = uint16_t(ctx.in_get(kInOpMod));

	// This runs before the table lookup, so a fault can also hit an unregistered opcode; a command
	// that draws one never reaches its handler.
	if (auto fault = ctx.card.take_fault(opcode, obj_type, op_mod)) {
		ctx.fail(fault->status, fault->syndrome);
		res.err = fault->err ? fault->err : EIO;
		return res;
	}

	// The opcode is checked first because the length limits live in its entry. The tunnel is
	// resolved last, so that ctx.tunnel_vhca is settled when the handler starts.
	auto it = commands().find(opcode);
	if (it == commands().end()) {
		ctx.fail(kStatusBadOp, kSynUnknownOpcode);
	} else if (ctx.inlen < it->second.inlen) {
		ctx.fail(kStatusBadInputLen, kSynInputTooShort);
	} else if (ctx.outlen < it->second.outlen) {
		ctx.fail(kStatusBadOutputLen, kSynOutputTooShort);
	} else if (ctx.in_get(kInUid) != 0) {
		ctx.fail(kStatusBadParam, kSynHeaderUid);
	} else if (!resolve_tunnel(ctx)) {
		/* The tunnel check failed the command. */
	} else {
		it->second.run(ctx);
	}
	// Handlers return nothing, so the outcome is read back from the status byte that fail() sets.
	if (ctx.failed())
		res.err = EIO;
	return res;
}

} // namespace

CmdResult run_command(CmdCtx &ctx)
{
	memset(ctx.out, 0, ctx.outlen);
	// Shorter input is refused before any header field is read; with no opcode to book the time
	// under, fw_service does not count it.
	if (ctx.inlen < 16) {
		ctx.fail(kStatusBadInputLen, kSynInputTooShort);
		CmdResult res;
		res.err = EIO;
		return res;
	}
	const uint16_t opcode = uint16_t(ctx.in_get(kInOpcode));
	/* The card's service time of the command, refused ones included. */
	const auto start = std::chrono::steady_clock::now();
	const CmdResult res = serve(ctx, opcode);
	const auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::steady_clock::now() - start);
	ctx.card.fw_service.add(opcode, uint64_t(ns.count()));
	return res;
}

void destroy_object(Card &card, Object &obj)
{
	/* Plain objects and aliases have no general-object state of their type. */
	if (!obj.create_opcode && !obj.alias_of)
		if (const ObjTypeEntry *t = find_obj_type(obj.obj_type))
			if (t->destroy)
				t->destroy(card, obj);
	// Removal comes last because the type's destroy hook still reads the object's state, as the
	// doorbell map does to find its dbr_handle.
	card.remove_object(obj.handle);
}

} // namespace qorsim
