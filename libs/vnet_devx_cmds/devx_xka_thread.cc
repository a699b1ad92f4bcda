// Accelerator thread objects (general object 0x2b): their state.
#include <zarnik/zarnik_log.h>

#include <fwif/objects.h>

#include "devx_cmd.h"
#include "vnet_devx_cmds/vnet_devx_cross.h"

using namespace vnet_devx;

namespace {

namespace f = fwif::xka_thread;

constexpr size_t kQueryInLen = 16;
constexpr size_t kObjLen = 144; // header and the 128-byte object
constexpr size_t kOutLen = 16;
// Modify mask with bit 0 set: it selects the administrative state alone, so the object's other
// fields can stay zero in the mailbox.
constexpr uint64_t kSelectAdminState = 1;

} // namespace

extern "C" int qor_devx_xka_thread_state_modify(struct qor5dv_devx_obj *obj, uint32_t thread_id, uint8_t state)
{
	if (!obj) {
		ZARNIK_LOG_ERR("Failed to modify thread state, obj is NULL");
		return -EINVAL;
	}
	// A modify sends the full 144 bytes and gets a 16-byte reply; the query below has the sizes
	// the other way round.
	uint8_t in[kObjLen] = {};
	uint8_t out[kOutLen] = {};
	put(in, hdr::OPCODE, op::MODIFY_GENERAL_OBJECT);
	put(in, hdr::OP_MOD, fwif::obj::XKA_THREAD);
	put(in, hdr::OBJ_ID, thread_id);
	put(in, f::MODIFY_FIELD_SELECT, kSelectAdminState);
	// Just the low four bits go out: 0x12 would be sent as state 2, with no error.
	put(in, f::ADMIN_STATE, state & 0xf);
	const int ret = obj_modify(obj, in, sizeof(in), out, sizeof(out));
	if (ret)
		ZARNIK_LOG_ERR("Failed to move handler to finish, ret(%d)", ret);
	return ret;
}

extern "C" int qor_devx_xka_thread_state_query(struct qor5dv_devx_obj *obj, uint32_t thread_id, uint8_t *op_state)
{
	if (!obj) {
		ZARNIK_LOG_ERR("Failed to query thread state, obj is NULL");
		return -EINVAL;
	}
	if (!op_state) {
		ZARNIK_LOG_ERR("Failed to query thread state, op_state is NULL");
		return -EINVAL;
	}
	uint8_t in[kQueryInLen] = {};
	uint8_t out[kObjLen] = {};
	put(in, hdr::OPCODE, op::QUERY_GENERAL_OBJECT);
	put(in, hdr::OP_MOD, fwif::obj::XKA_THREAD);
	put(in, hdr::OBJ_ID, thread_id);
	const int ret = obj_query(obj, in, sizeof(in), out, sizeof(out));
	// On failure *op_state keeps the caller's value, since it is written only after the command
	// succeeds.
	if (ret) {
		ZARNIK_LOG_ERR("Failed to query thread state, ret(%d)", ret);
		return ret;
	}
	*op_state = uint8_t(get(out, f::OPERATIONAL_STATE));
	return 0;
}
