// Virtio queue counters objects (general object 0x1c): the mask of counters
// software may modify, and resetting the counters of a mask.
#include <zarnik/zarnik_log.h>

#include <fwif/devx_obj.h>

#include <fwif/objects.h>

#include "devx_cmd.h"
#include "vnet_devx_cmds/vnet_devx_cross.h"

using namespace vnet_devx;

namespace {

namespace f = fwif::virtio_q_counters;

constexpr size_t kQueryInLen = 16;
constexpr size_t kObjLen = 144; // header and the 128-byte object
constexpr size_t kOutLen = 16;

} // namespace

extern "C" int qor_devx_q_counter_modifiable_query(struct qor5_plix_devx_obj *counters_obj, uint64_t *mask)
{
	/* Commands go on the object's own handle: a tunnelled object has none. */
	if (!counters_obj || !counters_obj->obj || !mask)
		return -EINVAL;
	uint8_t in[kQueryInLen] = {};
	uint8_t out[kObjLen] = {};
	put(in, hdr::OPCODE, op::QUERY_GENERAL_OBJECT);
	put(in, hdr::OP_MOD, fwif::obj::VIRTIO_Q_COUNTERS);
	put(in, hdr::OBJ_ID, counters_obj->obj_id);
	const int ret = obj_query(counters_obj->obj, in, sizeof(in), out, sizeof(out));
	if (ret)
		return ret;
	*mask = get(out, f::MODIFY_FIELD_SELECT);
	return 0;
}

extern "C" int qor_devx_q_counter_reset(struct qor5_plix_devx_obj *counters_obj, uint64_t mask)
{
	if (!counters_obj || !counters_obj->obj) {
		ZARNIK_LOG_ERR("Failed to reset q counter, counters_obj is NULL");
		return -EINVAL;
	}
	/* Every counter field stays 0: the selected counters are set to 0. */
	uint8_t in[kObjLen] = {};
	uint8_t out[kOutLen] = {};
	put(in, hdr::OPCODE, op::MODIFY_GENERAL_OBJECT);
	put(in, hdr::OP_MOD, fwif::obj::VIRTIO_Q_COUNTERS);
	put(in, hdr::OBJ_ID, counters_obj->obj_id);
	put(in, f::MODIFY_FIELD_SELECT, mask);
	return obj_modify(counters_obj->obj, in, sizeof(in), out, sizeof(out));
}
