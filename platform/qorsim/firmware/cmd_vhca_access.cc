// Cross-function access: ALLOW_OTHER_VHCA_ACCESS lets other functions alias
// one of the caller's general objects with a 32-byte key; CREATE_GENERAL_OBJECT
// with alias_object set then makes, in another function, an alias of it.
#include "firmware/fw.h"

#include <array>

namespace qorsim {

namespace {

// 512 bits, so the key at bits 256 to 511 ends exactly where the input does.
constexpr size_t kAccessInBytes = 64;
constexpr BitField kAccessObjType{144, 16};
constexpr BitField kAccessObjId{160, 32};
constexpr uint32_t kAccessKeyBit = 256; // 256 bits
constexpr uint32_t kKeyBits = 256;

// Alias creation (general-object header, then the alias context at bit 128).
constexpr size_t kAliasInBytes = 80;
constexpr BitField kAliasObject{96, 1};
constexpr BitField kAliasVhcaId{128, 16};
constexpr BitField kAliasObjId{160, 32};
constexpr uint32_t kAliasKeyBit = 256;

// Reads the key one byte at a time, as it is wider than a single field read returns. For a key at
// bit 256, byte 31 comes from bits 504 to 511.
std::array<uint8_t, 32> read_key(const CmdCtx &ctx, uint32_t bit)
{
	std::array<uint8_t, 32> key{};
	for (size_t i = 0; i < key.size(); i++)
		key[i] = uint8_t(ctx.in_get(bit + uint32_t(8 * i), 8));
	return key;
}

// Stores the key on the object itself, where create_alias later compares it. A repeated call
// replaces the earlier key.
void allow_other_vhca_access(CmdCtx &ctx)
{
	if (ctx.in_get(kInOpMod) != 0) {
		ctx.fail(kStatusBadParam, kSynAccessOpMod);
		return;
	}
	if (!reserved_zero(ctx, 64, kAccessInBytes * 8,
			   {kAccessObjType, kAccessObjId, BitField{kAccessKeyBit, kKeyBits}})) {
		ctx.fail(kStatusBadParam, kSynAccessReserved);
		return;
	}
	Object *obj = ctx.card.find_object(uint16_t(ctx.in_get(kAccessObjType)), uint32_t(ctx.in_get(kAccessObjId)));
	// An alias cannot be shared further; the grant has to be made on the original object.
	if (!obj || obj->alias_of) {
		ctx.fail(kStatusBadParam, kSynAccessObject);
		return;
	}
	// The lookup goes through the card and is not given the session, so ownership is checked
	// separately.
	if (obj->owner != &ctx.session) {
		ctx.fail(kStatusBadParam, kSynObjOwner);
		return;
	}
	const std::array<uint8_t, 32> key = read_key(ctx, kAccessKeyBit);
	if (key == std::array<uint8_t, 32>{}) {
		ctx.fail(kStatusBadParam, kSynAccessKey);
		return;
	}
	obj->other_vhca_access_key = key;
}

} // namespace

void create_alias(CmdCtx &ctx, const ObjTypeEntry &t)
{
	// The length is checked here, before the alias fields are read: they run up to bit 511, and
	// the reserved check up to bit 639.
	if (ctx.inlen < kAliasInBytes) {
		ctx.fail(kStatusBadInputLen, kSynInputTooShort);
		return;
	}
	if (!reserved_zero(ctx, 64, kAliasInBytes * 8,
			   {kAliasObject, kAliasVhcaId, kAliasObjId, BitField{kAliasKeyBit, kKeyBits}})) {
		ctx.fail(kStatusBadParam, kSynAliasReserved);
		return;
	}
	Object *orig = ctx.card.find_object(t.obj_type, uint32_t(ctx.in_get(kAliasObjId)));
	if (!orig) {
		ctx.fail(kStatusBadParam, kSynAliasNotFound);
		return;
	}
	if (orig->alias_of) {
		ctx.fail(kStatusBadParam, kSynAliasOfAlias);
		return;
	}
	// An object with no owner, or whose owner has no device, has no vhca_id to compare and fails
	// like a wrong one.
	const DeviceCfg *orig_dev = orig->owner ? orig->owner->device : nullptr;
	if (!orig_dev || orig_dev->vhca_id != ctx.in_get(kAliasVhcaId)) {
		ctx.fail(kStatusBadParam, kSynAliasVhca);
		return;
	}
	// The key is unset until ALLOW_OTHER_VHCA_ACCESS has stored one, so this test must come before
	// the dereference below.
	if (!orig->other_vhca_access_key) {
		ctx.fail(kStatusBadParam, kSynAliasNotAllowed);
		return;
	}
	if (*orig->other_vhca_access_key != read_key(ctx, kAliasKeyBit)) {
		ctx.fail(kStatusBadParam, kSynAliasKey);
		return;
	}
	// The alias belongs to the calling session and has its own id but a null state. It refers to
	// the original through alias_of, which is also what bars it from being aliased again.
	Object &alias = ctx.card.add_object(ctx.session, t.obj_type, nullptr);
	alias.alias_of = orig->handle;
	alias.tunnel_vhca = ctx.tunnel_vhca;
	ctx.out_set(kInObjId.offset, kInObjId.width, alias.id);
	ctx.created = &alias;
}

void register_vhca_access()
{
	register_command({kOpAllowOtherVhcaAccess, "ALLOW_OTHER_VHCA_ACCESS", kAccessInBytes, 16,
			  allow_other_vhca_access});
}

} // namespace qorsim
