// Objects tied to an emulated device: doorbell-to-CQ mappings (type 0x32) and
// EQs that raise one of its MSI-X vectors (type 0x49).
#include <zarnik/zarnik_log.h>

#include <fwif/objects.h>

#include "devx_cmd.h"
#include "vnet_devx_cmds/vnet_devx_cross.h"

using namespace vnet_devx;

namespace {

namespace f = fwif::emu_dev;

// Also the size of the query output, which returns the object behind a header of the same 16
// bytes.
constexpr size_t kObjInLen = 80;  // header and the 64-byte object
constexpr size_t kOutLen = 16;
constexpr size_t kQueryInLen = 16;

} // namespace

// Creates the mapping, then queries it, because the handle stored in *map_id is read from the
// object itself and not from the create output. *map_id is written only when both commands
// succeed. The caller owns the returned object and releases it with qor_devx_emu_db_to_cq_unmap().
extern "C" struct qor5dv_devx_obj *qor_devx_emu_db_to_cq_map(struct ibv_context *ctx, uint32_t emu_dev_obj_id,
							     uint32_t emu_dev_obj_type, uint32_t queue_id,
							     uint32_t cqn, uint32_t *map_id, uint8_t map_state)
{
	if (!ctx || !map_id) {
		errno = EINVAL;
		return nullptr;
	}
	uint8_t in[kObjInLen] = {};
	uint8_t out[kOutLen] = {};
	put(in, hdr::OPCODE, op::CREATE_GENERAL_OBJECT);
	put(in, hdr::OP_MOD, fwif::obj::EMU_DB_TO_CQ_MAP);
	put(in, f::MAP_STATE, map_state);
	// Only the low 8 bits of the type go into the object: 0x132 would be sent as 0x32.
	put(in, f::MAP_DEVICE_TYPE, emu_dev_obj_type & 0xff);
	put(in, f::MAP_DEVICE_EMU_ID, emu_dev_obj_id);
	put(in, f::MAP_QUEUE_ID, queue_id);
	put(in, f::MAP_CQN, cqn);
	struct qor5dv_devx_obj *obj = obj_create(ctx, in, sizeof(in), out, sizeof(out));
	if (!obj) {
		ErrnoKeeper keep;
		ZARNIK_LOG_ERR("Failed to create xka_db_cq_mapping PRM object, err(%d)", errno);
		return nullptr;
	}

	// The query names the new object by the id that the create command left in out.
	uint8_t qin[kQueryInLen] = {};
	uint8_t qout[kObjInLen] = {};
	put(qin, hdr::OPCODE, op::QUERY_GENERAL_OBJECT);
	put(qin, hdr::OP_MOD, fwif::obj::EMU_DB_TO_CQ_MAP);
	put(qin, hdr::OBJ_ID, get(out, fwif::out::OBJ_ID));
	// The mapping is of no use without its handle, so it is destroyed again. The keeper's scope
	// covers obj_destroy() as well, so the caller sees the errno of the failed query even if the
	// destroy fails too.
	if (obj_query(obj, qin, sizeof(qin), qout, sizeof(qout))) {
		ErrnoKeeper keep;
		ZARNIK_LOG_ERR("Failed to query xka_db_cq_mapping PRM object, err(%d)", errno);
		obj_destroy(obj);
		return nullptr;
	}
	*map_id = uint32_t(get(qout, f::MAP_DBR_HANDLE));
	return obj;
}

// A null map counts as nothing to do and gives 0, so cleanup paths can call this without a check.
extern "C" int qor_devx_emu_db_to_cq_unmap(struct qor5dv_devx_obj *map)
{
	if (!map)
		return 0;
	const int ret = obj_destroy(map);
	if (ret)
		ZARNIK_LOG_ERR("Failed to destroy emu_db_to_cq_ctx devx object, err(%d)", ret);
	return ret;
}

// Unlike the doorbell mapping, this needs no query: the EQ number is the object id in the create
// output. On failure *eqn is left alone and errno tells why; a null argument gives EINVAL without
// a log line.
extern "C" struct qor5dv_devx_obj *qor_devx_create_emulated_dev_eq(struct ibv_context *ctx, uint32_t emu_dev_obj_id,
								   uint32_t emu_dev_obj_type, uint16_t msix_vector,
								   uint32_t *eqn)
{
	if (!ctx || !eqn) {
		errno = EINVAL;
		return nullptr;
	}
	uint8_t in[kObjInLen] = {};
	uint8_t out[kOutLen] = {};
	put(in, hdr::OPCODE, op::CREATE_GENERAL_OBJECT);
	put(in, hdr::OP_MOD, fwif::obj::EMULATED_DEV_EQ);
	put(in, f::EQ_DEVICE_TYPE, emu_dev_obj_type & 0xff);
	put(in, f::EQ_DEVICE_EMU_ID, emu_dev_obj_id);
	// The vector is cut to 12 bits, so 0x1005 would select vector 5.
	put(in, f::EQ_INTR, msix_vector & 0xfff);
	struct qor5dv_devx_obj *obj = obj_create(ctx, in, sizeof(in), out, sizeof(out));
	if (!obj)
		return nullptr;
	*eqn = uint32_t(get(out, fwif::out::OBJ_ID));
	return obj;
}

// Returns nothing, so a failed destroy shows only in the shared warning line that obj_destroy()
// writes.
extern "C" void qor_devx_destroy_emulated_dev_eq(struct qor5dv_devx_obj *obj)
{
	if (obj)
		obj_destroy(obj);
}
