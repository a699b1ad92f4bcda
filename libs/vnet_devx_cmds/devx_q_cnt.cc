// Queue counter sets: ALLOC_Q_COUNTER, QUERY_Q_COUNTER (reading or clearing
// the out-of-buffer count) and their release.
#include <cstring>

#include <zarnik/zarnik_log.h>

#include <fwif/objects.h>

#include "devx_cmd.h"
#include "vnet_devx_cmds/vnet_devx_cmds.h"

using namespace vnet_devx;

namespace {

namespace f = fwif::q_counter;

constexpr size_t kAllocLen = 16;
constexpr size_t kQueryInLen = 32;
constexpr size_t kQueryOutLen = 256;

// Reads the set and, with clear set, also asks for it to be reset, so querying and clearing share
// one command. out_of_buffer may be null when the count is not wanted; it is written only on
// success.
int query(struct qor5dv_devx_obj *obj, uint8_t counter_set_id, bool clear, uint32_t *out_of_buffer)
{
	uint8_t in[kQueryInLen] = {};
	uint8_t out[kQueryOutLen] = {};
	put(in, hdr::OPCODE, op::QUERY_Q_COUNTER);
	put(in, f::QUERY_CLEAR, clear);
	put(in, f::QUERY_SET_ID, counter_set_id);
	const int ret = obj_query(obj, in, sizeof(in), out, sizeof(out));
	if (!ret && out_of_buffer)
		*out_of_buffer = uint32_t(get(out, f::OUT_OF_BUFFER));
	return ret;
}

} // namespace

// Gives the caller two things to keep: the object, needed for every later command and for the
// release, and the set id, which names the set in queries and is what an RQ is given as its
// counter_set_id. *counter_set_id is written only on success.
extern "C" struct qor5dv_devx_obj *qor_devx_q_cnt_alloc(struct ibv_context *ctx, uint8_t *counter_set_id)
{
	if (!ctx || !counter_set_id) {
		ZARNIK_LOG_ERR("Failed to alloc q counter");
		errno = EINVAL;
		return nullptr;
	}
	uint8_t in[kAllocLen] = {};
	uint8_t out[kAllocLen] = {};
	put(in, hdr::OPCODE, op::ALLOC_Q_COUNTER);
	struct qor5dv_devx_obj *obj = obj_create(ctx, in, sizeof(in), out, sizeof(out));
	if (!obj) {
		ErrnoKeeper keep;
		ZARNIK_LOG_ERR("Failed to alloc q counter");
		return nullptr;
	}
	*counter_set_id = uint8_t(get(out, f::ALLOC_SET_ID));
	return obj;
}

// Accepts null and does nothing. A failed release is logged by obj_destroy() but not returned.
extern "C" void qor_devx_q_cnt_dealloc(struct qor5dv_devx_obj *obj)
{
	if (obj)
		obj_destroy(obj);
}

// The result is 64 bits wide, but query() delivers a 32-bit count, so the value never exceeds
// 4294967295.
extern "C" int qor_devx_q_cnt_query(struct qor5dv_devx_obj *obj, uint8_t counter_set_id, uint64_t *out_of_buffer)
{
	if (!obj) {
		ZARNIK_LOG_ERR("Failed to query q counter, obj is NULL");
		return -EINVAL;
	}
	if (!out_of_buffer) {
		ZARNIK_LOG_ERR("Failed to query q counter, out_of_buffer is NULL");
		return -EINVAL;
	}
	// Read into a local first, so *out_of_buffer keeps its old value when the query fails.
	uint32_t count = 0;
	const int ret = query(obj, counter_set_id, false, &count);
	if (ret) {
		ZARNIK_LOG_ERR("Failed to query rq counter, ret(%d)", ret);
		return ret;
	}
	*out_of_buffer = count;
	return 0;
}

// The count is dropped here, so a caller that wants the last value must query before clearing;
// what is counted between the two calls is lost.
extern "C" int qor_devx_q_cnt_clear(struct qor5dv_devx_obj *obj, uint8_t counter_set_id)
{
	if (!obj) {
		ZARNIK_LOG_ERR("Failed to clear q counter, obj is NULL");
		return -EINVAL;
	}
	const int ret = query(obj, counter_set_id, true, nullptr);
	if (ret)
		ZARNIK_LOG_ERR("Failed to clear rq counter, ret(%d)", ret);
	return ret;
}
