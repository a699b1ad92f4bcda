// Cross-function access: ALLOW_OTHER_VHCA_ACCESS, and aliases of another
// function's object.
#include <cstring>

#include <zarnik/zarnik_log.h>

#include <fwif/objects.h>

#include "devx_cmd.h"
#include "vnet_devx_cmds/vnet_devx_cross.h"

using namespace vnet_devx;

namespace {

namespace f = fwif::vhca_access;

constexpr size_t kAccessInLen = 64;

constexpr size_t kAliasInLen = 80;
constexpr size_t kOutLen = 16;

// The key is copied with memcpy by its own size, so these asserts pin that size to 32 bytes; a
// changed key type stops the build instead of copying a wrong length.
static_assert(sizeof(zarnik_allow_other_vhca_access_attr::access_key_be) == 32);
static_assert(sizeof(zarnik_alias_attr::access_key_be) == 32);

} // namespace

extern "C" int qor_devx_allow_other_vhca_access(struct ibv_context *ctx,
						const struct zarnik_allow_other_vhca_access_attr *attr)
{
	if (!ctx || !attr)
		return -EINVAL;
	uint8_t in[kAccessInLen] = {};
	uint8_t out[kOutLen] = {};
	put(in, hdr::OPCODE, op::ALLOW_OTHER_VHCA_ACCESS);
	put(in, f::ACCESS_OBJ_TYPE, attr->type);
	put(in, f::ACCESS_OBJ_ID, attr->obj_id);
	// Field offsets count bits, so dividing by 8 gives the byte address. The key is in firmware
	// byte order already and is copied unconverted.
	memcpy(in + f::ACCESS_KEY / 8, attr->access_key_be, sizeof(attr->access_key_be));
	const int ret = general_cmd(ctx, in, sizeof(in), out, sizeof(out));
	if (ret)
		ZARNIK_LOG_ERR("Failed to allow other VHCA access to object, err(%d)", ret);
	return ret;
}

extern "C" struct qor5dv_devx_obj *qor_devx_create_alias_obj(struct ibv_context *ctx,
							     const struct zarnik_alias_attr *attr, uint32_t *obj_id)
{
	if (!ctx || !attr || !obj_id) {
		errno = EINVAL;
		return nullptr;
	}
	uint8_t in[kAliasInLen] = {};
	uint8_t out[kOutLen] = {};
	put(in, hdr::OPCODE, op::CREATE_GENERAL_OBJECT);
	// The object type travels in the op_mod field: type 0x49 makes this a create of object 0x49,
	// with the alias flag set below.
	put(in, hdr::OP_MOD, attr->type);
	put(in, f::ALIAS_OBJECT, 1);
	put(in, f::ALIAS_VHCA_ID, attr->orig_vhca_id);
	put(in, f::ALIAS_OBJ_ID, attr->orig_obj_id);
	memcpy(in + f::ALIAS_KEY / 8, attr->access_key_be, sizeof(attr->access_key_be));
	struct qor5dv_devx_obj *obj = obj_create(ctx, in, sizeof(in), out, sizeof(out));
	if (!obj) {
		// The caller reads errno after a null return, so it has to survive the logging call.
		// *obj_id stays unwritten on this path.
		ErrnoKeeper keep;
		ZARNIK_LOG_ERR("Failed to create an alias for object, err(%d)", errno);
		return nullptr;
	}
	*obj_id = uint32_t(get(out, fwif::out::OBJ_ID));
	return obj;
}
