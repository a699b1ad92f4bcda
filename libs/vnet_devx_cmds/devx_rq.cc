// RQs: CREATE_RQ with its work-queue context, and MODIFY_RQ for state changes
// and the counter set.
#include <cstring>

#include <zarnik/zarnik_log.h>

#include "devx_cmd.h"
#include "vnet_devx_cmds/vnet_devx_cmds.h"

using namespace vnet_devx;

namespace {

constexpr size_t kRqInLen = 272;
constexpr size_t kRqOutLen = 16;

// MODIFY_RQ header.
constexpr size_t kRqState = 64; // 4: the current state
constexpr size_t kRqn = 72;     // 24
constexpr size_t kModifyBitmask = 128;
constexpr uint64_t kModifyCounterSetId = 8; // input bit 188
// RQ context.
constexpr size_t kRlky = 256;
constexpr size_t kDelayDropEn = 257;
constexpr size_t kScatterFcs = 258;
constexpr size_t kVsd = 259;
constexpr size_t kMemRqType = 260; // 4
constexpr size_t kState = 264;     // 4
constexpr size_t kFlushInErrorEn = 269;
constexpr size_t kHairpin = 270;
constexpr size_t kUserIndex = 296;    // 24
constexpr size_t kCqn = 328;          // 24
constexpr size_t kCounterSetId = 352; // 8
constexpr size_t kRmpn = 392;         // 24
constexpr size_t kWq = 640;           // the WQ context

// WQ context fields, from the start of the WQ context.
constexpr size_t kWqType = 0; // 4
constexpr size_t kWqSignature = 4;
constexpr size_t kEndPaddingMode = 5; // 2
constexpr size_t kCdSlave = 7;
constexpr size_t kHdsSkipFirstSge = 32;
constexpr size_t kLog2HdsBufSize = 33; // 3
constexpr size_t kPageOffset = 43;     // 5
constexpr size_t kLwm = 48;            // 16
constexpr size_t kPd = 72;             // 24
constexpr size_t kUarPage = 104;       // 24
constexpr size_t kDbrAddr = 128;       // 64
constexpr size_t kHwCounter = 192;     // 32
constexpr size_t kSwCounter = 224;     // 32
constexpr size_t kLogWqStride = 268;   // 4
constexpr size_t kLogWqPgSz = 275;     // 5
constexpr size_t kLogWqSz = 283;       // 5
constexpr size_t kDbrUmemValid = 288;
constexpr size_t kWqUmemValid = 289;
constexpr size_t kLogHairpinNumPackets = 291;      // 5
constexpr size_t kLogHairpinDataSz = 299;          // 5
constexpr size_t kSingleWqeLogNumOfStrides = 308; // 4
constexpr size_t kTwoByteShiftEn = 312;
constexpr size_t kSingleStrideLogNumOfBytes = 317; // 3
constexpr size_t kDbrUmemId = 320;                 // 32
constexpr size_t kWqUmemId = 352;                  // 32
constexpr size_t kWqUmemOffset = 384;              // 64

} // namespace

extern "C" void qor_devx_fill_wq_data(void *wq, const struct qor_devx_wq_attr *a)
{
	if (!wq || !a)
		return;
	put(wq, kWqType, 4, a->wq_type);
	put(wq, kWqSignature, 1, a->wq_signature);
	put(wq, kEndPaddingMode, 2, a->end_padding_mode);
	put(wq, kCdSlave, 1, a->cd_slave);
	put(wq, kHdsSkipFirstSge, 1, a->hds_skip_first_sge);
	put(wq, kLog2HdsBufSize, 3, a->log2_hds_buf_size);
	put(wq, kPageOffset, 5, a->page_offset);
	put(wq, kLwm, 16, a->lwm);
	put(wq, kPd, 24, a->pd);
	put(wq, kUarPage, 24, a->uar_page);
	put(wq, kDbrAddr, 64, a->dbr_addr);
	put(wq, kHwCounter, 32, a->hw_counter);
	put(wq, kSwCounter, 32, a->sw_counter);
	put(wq, kLogWqStride, 4, a->log_wq_stride);
	put(wq, kLogWqPgSz, 5, a->log_wq_pg_sz);
	put(wq, kLogWqSz, 5, a->log_wq_sz);
	put(wq, kDbrUmemValid, 1, a->dbr_umem_valid);
	put(wq, kWqUmemValid, 1, a->wq_umem_valid);
	put(wq, kLogHairpinNumPackets, 5, a->log_hairpin_num_packets);
	put(wq, kLogHairpinDataSz, 5, a->log_hairpin_data_sz);
	put(wq, kSingleWqeLogNumOfStrides, 4, a->single_wqe_log_num_of_strides);
	put(wq, kTwoByteShiftEn, 1, a->two_byte_shift_en);
	put(wq, kSingleStrideLogNumOfBytes, 3, a->single_stride_log_num_of_bytes);
	put(wq, kDbrUmemId, 32, a->dbr_umem_id);
	put(wq, kWqUmemId, 32, a->wq_umem_id);
	put(wq, kWqUmemOffset, 64, a->wq_umem_offset);
}

extern "C" struct qor5dv_devx_obj *qor_devx_create_rq(struct ibv_context *ctx,
						      const struct qor_devx_create_rq_attr *a, uint32_t *rq_id)
{
	if (!ctx || !a || !rq_id) {
		errno = EINVAL;
		return nullptr;
	}
	uint8_t in[kRqInLen] = {};
	uint8_t out[kRqOutLen] = {};
	put(in, hdr::OPCODE, op::CREATE_RQ);
	put(in, kRlky, 1, a->rlky);
	put(in, kDelayDropEn, 1, a->delay_drop_en);
	put(in, kScatterFcs, 1, a->scatter_fcs);
	put(in, kVsd, 1, a->vsd);
	put(in, kMemRqType, 4, a->mem_rq_type);
	put(in, kState, 4, a->state);
	put(in, kFlushInErrorEn, 1, a->flush_in_error_en);
	put(in, kHairpin, 1, a->hairpin);
	put(in, kUserIndex, 24, a->user_index);
	put(in, kCqn, 24, a->cqn);
	put(in, kCounterSetId, 8, a->counter_set_id);
	put(in, kRmpn, 24, a->rmpn);
	qor_devx_fill_wq_data(in + kWq / 8, &a->wq_attr);

	struct qor5dv_devx_obj *obj = obj_create(ctx, in, sizeof(in), out, sizeof(out));
	if (!obj)
		return nullptr;
	*rq_id = uint32_t(get(out, fwif::out::NUMBER));
	return obj;
}

extern "C" int qor_devx_rq_state_modify(struct qor5dv_devx_obj *obj, uint32_t rqn, uint8_t curr_state,
					uint8_t next_state)
{
	if (!obj) {
		ZARNIK_LOG_ERR("Failed to modify rq state, obj is NULL");
		return -EINVAL;
	}
	uint8_t in[kRqInLen] = {};
	uint8_t out[kRqOutLen] = {};
	put(in, hdr::OPCODE, op::MODIFY_RQ);
	put(in, kRqState, 4, curr_state);
	put(in, kRqn, 24, rqn);
	put(in, kState, 4, next_state);
	const int ret = obj_modify(obj, in, sizeof(in), out, sizeof(out));
	if (ret)
		ZARNIK_LOG_ERR("Failed to modify rq(%u) state (%u->%u), ret(%d)", rqn, curr_state, next_state, ret);
	return ret;
}

extern "C" int qor_devx_rq_cnt_set(struct qor5dv_devx_obj *obj, uint32_t rqn, uint8_t counter_set_id)
{
	if (!obj) {
		ZARNIK_LOG_ERR("Failed to set rq counter, obj is NULL");
		return -EINVAL;
	}
	uint8_t in[kRqInLen] = {};
	uint8_t out[kRqOutLen] = {};
	put(in, hdr::OPCODE, op::MODIFY_RQ);
	put(in, kRqState, 4, QOR_DEVX_RQ_STATE_RDY);
	put(in, kRqn, 24, rqn);
	put(in, kModifyBitmask, 64, kModifyCounterSetId);
	put(in, kState, 4, QOR_DEVX_RQ_STATE_RDY);
	put(in, kCounterSetId, 8, counter_set_id);
	const int ret = obj_modify(obj, in, sizeof(in), out, sizeof(out));
	if (ret)
		ZARNIK_LOG_ERR("Failed to set rq counter, ret(%d)", ret);
	return ret;
}
