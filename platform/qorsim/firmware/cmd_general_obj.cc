// CREATE/MODIFY/QUERY/DESTROY_GENERAL_OBJECT, dispatched by object type.
#include "firmware/fw.h"

namespace qorsim {

namespace {

// Resolves the type and then the object before a handler touches either, and passes the real work
// to the create, query or modify hook in the type's table entry. A null from either lookup ends
// the command. Create adds the object to the card first and takes it back if the hook fails;
// destroy goes through destroy_object and uses no hook from the table.
const ObjTypeEntry *checked_type(CmdCtx &ctx)
{
	const uint16_t type = uint16_t(ctx.in_get(kInObjType));
	const ObjTypeEntry *t = find_obj_type(type);
	const uint64_t supported = ctx.cap(kCapGeneral, "general_obj_types");
	// The capability mask has 64 bits, so only types below 64 are looked up in it; a shift by 64
	// or more would be undefined. Higher types need only a table entry.
	if (!t || (type < 64 && !((supported >> type) & 1))) {
		ctx.fail(kStatusBadParam, kSynObjType);
		return nullptr;
	}
	return t;
}

// The object a query, modify or destroy names; it must be the caller's and,
// for a command sent through an object handle, that object.
Object *checked_object(CmdCtx &ctx)
{
	const uint16_t type = uint16_t(ctx.in_get(kInObjType));
	const uint32_t id = uint32_t(ctx.in_get(kInObjId));
	Object *obj = ctx.card.find_object(type, id);
	if (!obj) {
		ctx.fail(kStatusBadParam, kSynObjNotFound);
		return nullptr;
	}
	return object_reachable(ctx, *obj) ? obj : nullptr;
}

void create_general_object(CmdCtx &ctx)
{
	const ObjTypeEntry *t = checked_type(ctx);
	if (!t)
		return;
	if (ctx.inlen < t->create_inlen) {
		ctx.fail(kStatusBadInputLen, kSynInputTooShort);
		return;
	}
	if (ctx.in_get(96, 1)) {
		/* alias_object: an alias of another function's object (cmd_vhca_access.cc). */
		create_alias(ctx, *t);
		return;
	}
	// The object exists before the hook runs because the hook works on it, and tunnel_vhca is set
	// first so that the hook can already read it.
	Object &obj = ctx.card.add_object(ctx.session, t->obj_type, nullptr);
	obj.tunnel_vhca = ctx.tunnel_vhca;
	t->create(ctx, obj);
	if (ctx.failed()) {
		// Without this a failed create would leave a half-made object on the card.
		ctx.card.remove_object(obj.handle);
		return;
	}
	ctx.out_set(kInObjId.offset, kInObjId.width, obj.id);
	ctx.created = &obj;
}

void query_general_object(CmdCtx &ctx)
{
	const ObjTypeEntry *t = checked_type(ctx);
	// Checking the type first means an unknown type is reported as such, not as a missing object.
	Object *obj = t ? checked_object(ctx) : nullptr;
	if (!obj)
		return;
	if (obj->alias_of) {
		ctx.fail(kStatusBadOp, kSynAliasOp);
		return;
	}
	if (ctx.outlen < t->query_outlen) {
		ctx.fail(kStatusBadOutputLen, kSynOutputTooShort);
		return;
	}
	t->query(ctx, *obj);
}

void modify_general_object(CmdCtx &ctx)
{
	const ObjTypeEntry *t = checked_type(ctx);
	Object *obj = t ? checked_object(ctx) : nullptr;
	if (!obj)
		return;
	if (!t->modify || obj->alias_of) {
		// An alias gets the alias syndrome even when its type has no modify hook either.
		ctx.fail(kStatusBadOp, obj->alias_of ? kSynAliasOp : kSynObjOp);
		return;
	}
	t->modify(ctx, *obj);
}

void destroy_general_object(CmdCtx &ctx)
{
	const ObjTypeEntry *t = checked_type(ctx);
	Object *obj = t ? checked_object(ctx) : nullptr;
	if (!obj)
		return;
	// Aliases are not refused here, unlike in query and modify.
	destroy_object(ctx.card, *obj);
	ctx.target = nullptr;
}

} // namespace

void register_general_obj()
{
	register_command({kOpCreateGeneralObject, "CREATE_GENERAL_OBJECT", 16, 16, create_general_object, CmdKind::Create});
	register_command({kOpModifyGeneralObject, "MODIFY_GENERAL_OBJECT", 16, 16, modify_general_object, CmdKind::Modify});
	register_command({kOpQueryGeneralObject, "QUERY_GENERAL_OBJECT", 16, 16, query_general_object, CmdKind::Query});
	register_command({kOpDestroyGeneralObject, "DESTROY_GENERAL_OBJECT", 16, 16, destroy_general_object, CmdKind::Destroy});
}

} // namespace qorsim
