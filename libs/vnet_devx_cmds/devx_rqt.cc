// RQ tables: CREATE_RQT and MODIFY_RQT. The RQ list follows the 272-byte
// command as 32-bit big-endian words.
#include <cstring>

#include <zarnik/zarnik_log.h>

#include <fwif/objects.h>

#include "devx_cmd.h"
#include "vnet_devx_cmds/vnet_devx_cmds.h"

using namespace vnet_devx;

namespace {

namespace f = fwif::rqt;

// Length of the fixed part, the same for create and modify; both append the list behind it.
constexpr size_t kRqtInLen = 272;
constexpr size_t kRqtOutLen = 16;

constexpr uint64_t kModifyRqList = 1;
// The list starts at bit 2176, which is 272 times 8.
constexpr size_t kListBit = kRqtInLen * 8;
// The largest table whose size the 16-bit field can hold.
constexpr uint32_t kMaxTableSize = 1u << 15;

// Each entry takes 4 bytes, so a list of 3 needs 284. The cast comes before the multiplication so
// that the product is computed in size_t.
size_t rqt_in_len(uint32_t n)
{
	return kRqtInLen + 4 * size_t(n);
}

// Writes the list part of a create or modify input.
void put_list(uint8_t *in, const qor_devx_rqt_attr *attr, uint32_t max_size)
{
	// The input must be rqt_in_len(actual_size) bytes long and rq_list must hold at least
	// actual_size entries, because the loop below relies on both.
	put(in, f::LIST_QTYPE, attr->rq_type);
	put(in, f::MAX_SIZE, max_size);
	put(in, f::ACTUAL_SIZE, attr->actual_size);
	// An entry is a 32-bit word with the RQ number in its low 24 bits, hence the extra 8. Entry 2
	// goes to bit 2176 + 64 + 8 = 2248, which is bytes 281 to 283; byte 280 stays zero.
	for (uint32_t i = 0; i < attr->actual_size; i++)
		put(in, kListBit + 32 * size_t(i) + 8, 24, attr->rq_list[i]);
}

// The smallest power of two not below n (1 for 0 and 1).
uint32_t table_size(uint32_t n)
{
	// Doubles from 1 until n fits, so 5 gives 8 and 8 stays 8. The caller must limit n first:
	// above 2^31 the size would wrap to 0 and the loop would not end.
	uint32_t size = 1;
	while (size < n)
		size <<= 1;
	return size;
}

} // namespace

// The table size is derived from actual_size, and the max_size in the attributes is not used. The
// caller owns the returned object, and *rqt_id is written only on success.
extern "C" struct qor5dv_devx_obj *qor_devx_rqt_create(struct ibv_context *ctx,
						       const struct qor_devx_rqt_attr *rqt_attr,
						       uint32_t *rqt_id)
{
	if (!ctx) {
		ZARNIK_LOG_ERR("Failed to create RQT, dev is NULL");
		errno = EINVAL;
		return nullptr;
	}
	if (!rqt_id) {
		ZARNIK_LOG_ERR("Failed to create RQT, rqt_id is NULL");
		errno = EINVAL;
		return nullptr;
	}
	if (!rqt_attr) {
		ZARNIK_LOG_ERR("Failed to create RQT, rqt_attr is NULL");
		errno = EINVAL;
		return nullptr;
	}
	const uint32_t n = rqt_attr->actual_size;
	// 32768 is itself a power of two and fits, but 32769 would round up to 65536, which needs 17
	// bits.
	if (n > kMaxTableSize) {
		/* Its size, a power of two, would not fit the 16-bit field. */
		ZARNIK_LOG_ERR("Failed to create RQT, actual_size(%u) above %u", n, kMaxTableSize);
		errno = EINVAL;
		return nullptr;
	}
	const size_t inlen = rqt_in_len(n);
	// The length depends on the list, up to 272 + 4 * 32768 = 131344 bytes, so the input is taken
	// from the heap. HeapMbox frees it on every return path.
	HeapMbox in = heap_mbox(inlen);
	if (!in) {
		ZARNIK_LOG_ERR("Failed to allocate RQT input data, err(%s)", strerror(errno));
		return nullptr;
	}
	uint8_t out[kRqtOutLen] = {};
	put(in.get(), hdr::OPCODE, op::CREATE_RQT);
	put_list(in.get(), rqt_attr, table_size(n));

	struct qor5dv_devx_obj *obj = obj_create(ctx, in.get(), inlen, out, sizeof(out));
	if (!obj) {
		ErrnoKeeper keep;
		ZARNIK_LOG_ERR("Failed to create devx object for RQTable, err(%s)", strerror(errno));
		return nullptr;
	}
	*rqt_id = uint32_t(get(out, fwif::out::NUMBER));
	return obj;
}

// Replaces the list of an existing table. Here max_size is taken from the attributes as it is, not
// rounded from actual_size as in create, so the caller has to supply it. Returns 0 or a negative
// errno.
extern "C" int qor_devx_rqt_modify(struct qor5dv_devx_obj *rqt, uint32_t rqtn, const struct qor_devx_rqt_attr *rqt_attr)
{
	if (!rqt_attr) {
		ZARNIK_LOG_ERR("Failed to modify RQT, rqt_attr is NULL");
		return -EINVAL;
	}
	const size_t inlen = rqt_in_len(rqt_attr->actual_size);
	HeapMbox in = heap_mbox(inlen);
	if (!in) {
		const int err = errno;
		ZARNIK_LOG_ERR("Failed to allocate RQT input data, err(%s)", strerror(err));
		return -err;
	}
	if (!rqt) {
		ZARNIK_LOG_ERR("Failed to modify RQT, rqt is NULL");
		return -EINVAL;
	}
	uint8_t out[kRqtOutLen] = {};
	put(in.get(), hdr::OPCODE, op::MODIFY_RQT);
	put(in.get(), f::RQTN, rqtn);
	// Marks the RQ list as the part of the table to change.
	put(in.get(), f::MODIFY_BITMASK, kModifyRqList);
	put_list(in.get(), rqt_attr, rqt_attr->max_size);

	// obj_modify() leaves errno equal to the code it returned, so the result is dropped and errno
	// is saved before the logging can change it.
	if (obj_modify(rqt, in.get(), inlen, out, sizeof(out))) {
		const int err = errno;
		ZARNIK_LOG_ERR("Failed to modify devx object for RQTable, err(%s)", strerror(err));
		return -err;
	}
	return 0;
}
