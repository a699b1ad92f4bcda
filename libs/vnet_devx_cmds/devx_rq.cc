// RQs: CREATE_RQ with its work-queue context, and MODIFY_RQ for state changes
// and the counter set.
#include <cstring>

#include <zarnik/zarnik_log.h>

#include <fwif/objects.h>

#include "devx_cmd.h"
#include "vnet_devx_cmds/vnet_devx_cmds.h"

using namespace vnet_devx;

namespace {

namespace f = fwif::rq;

// CREATE_RQ and MODIFY_RQ inputs share this length and the same RQ context offsets, which is why
// all the functions below use it.
constexpr size_t kRqInLen = 272;
constexpr size_t kRqOutLen = 16;

// MODIFY_RQ header.
constexpr uint64_t kModifyCounterSetId = 8; // input bit 188

} // namespace

// wq points at the work-queue context itself, not at the start of the mailbox. The function writes
// just the fields listed and clears nothing else, so the memory should be zeroed beforehand. A
// null argument makes it return without writing.
extern "C" void qor_devx_fill_wq_data(void *wq, const struct qor_devx_wq_attr *a)
{
	if (!wq || !a)
		return;
	put(wq, f::WQ_TYPE, a->wq_type);
	put(wq, f::WQ_SIGNATURE, a->wq_signature);
	put(wq, f::END_PADDING_MODE, a->end_padding_mode);
	put(wq, f::CD_SLAVE, a->cd_slave);
	put(wq, f::HDS_SKIP_FIRST_SGE, a->hds_skip_first_sge);
	put(wq, f::LOG2_HDS_BUF_SIZE, a->log2_hds_buf_size);
	put(wq, f::PAGE_OFFSET, a->page_offset);
	put(wq, f::LWM, a->lwm);
	put(wq, f::PD, a->pd);
	// Values are copied as given, with no check that they fit together: a umem id, for example, is
	// written whether or not its valid flag is set.
	put(wq, f::UAR_PAGE, a->uar_page);
	put(wq, f::DBR_ADDR, a->dbr_addr);
	put(wq, f::HW_COUNTER, a->hw_counter);
	put(wq, f::SW_COUNTER, a->sw_counter);
	// The log fields hold base-2 logarithms, not sizes: a log_wq_sz of 10 asks for 1024 entries
	// and a log_wq_stride of 6 for 64 bytes each.
	put(wq, f::LOG_WQ_STRIDE, a->log_wq_stride);
	put(wq, f::LOG_WQ_PG_SZ, a->log_wq_pg_sz);
	put(wq, f::LOG_WQ_SZ, a->log_wq_sz);
	put(wq, f::DBR_UMEM_VALID, a->dbr_umem_valid);
	put(wq, f::WQ_UMEM_VALID, a->wq_umem_valid);
	put(wq, f::LOG_HAIRPIN_NUM_PACKETS, a->log_hairpin_num_packets);
	put(wq, f::LOG_HAIRPIN_DATA_SZ, a->log_hairpin_data_sz);
	put(wq, f::SINGLE_WQE_LOG_NUM_OF_STRIDES, a->single_wqe_log_num_of_strides);
	put(wq, f::TWO_BYTE_SHIFT_EN, a->two_byte_shift_en);
	put(wq, f::SINGLE_STRIDE_LOG_NUM_OF_BYTES, a->single_stride_log_num_of_bytes);
	put(wq, f::DBR_UMEM_ID, a->dbr_umem_id);
	put(wq, f::WQ_UMEM_ID, a->wq_umem_id);
	put(wq, f::WQ_UMEM_OFFSET, a->wq_umem_offset);
}

// Builds the whole RQ context from the attributes and creates the queue. The caller owns the
// returned object; *rq_id receives the RQ number, which the modify calls below take as rqn. A null
// argument sets EINVAL without a log line, and *rq_id is untouched on failure.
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
	put(in, f::RLKY, a->rlky);
	put(in, f::DELAY_DROP_EN, a->delay_drop_en);
	put(in, f::SCATTER_FCS, a->scatter_fcs);
	put(in, f::VSD, a->vsd);
	put(in, f::MEM_RQ_TYPE, a->mem_rq_type);
	put(in, f::STATE, a->state);
	put(in, f::FLUSH_IN_ERROR_EN, a->flush_in_error_en);
	put(in, f::HAIRPIN, a->hairpin);
	put(in, f::USER_INDEX, a->user_index);
	put(in, f::CQN, a->cqn);
	put(in, f::COUNTER_SET_ID, a->counter_set_id);
	put(in, f::RMPN, a->rmpn);
	// f::WQ is a bit offset, so it is divided by 8 to reach the byte where the nested work-queue
	// context starts.
	qor_devx_fill_wq_data(in + f::WQ / 8, &a->wq_attr);

	struct qor5dv_devx_obj *obj = obj_create(ctx, in, sizeof(in), out, sizeof(out));
	if (!obj)
		return nullptr;
	*rq_id = uint32_t(get(out, fwif::out::NUMBER));
	return obj;
}

// Changes the state alone: the modify bitmask stays 0 and the other context fields stay zero. Both
// the object and its number are needed, since the object carries the command and rqn names the
// queue inside it.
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
	// Two different fields: RQ_STATE is the state the queue is in now, and STATE, in the context,
	// is the one it should move to. Swapping them would ask for the reverse transition.
	put(in, f::RQ_STATE, curr_state);
	put(in, f::RQN, rqn);
	put(in, f::STATE, next_state);
	const int ret = obj_modify(obj, in, sizeof(in), out, sizeof(out));
	if (ret)
		ZARNIK_LOG_ERR("Failed to modify rq(%u) state (%u->%u), ret(%d)", rqn, curr_state, next_state, ret);
	return ret;
}

// Attaches a counter set to a queue that is already in the ready state; the id comes from
// qor_devx_q_cnt_alloc().
extern "C" int qor_devx_rq_cnt_set(struct qor5dv_devx_obj *obj, uint32_t rqn, uint8_t counter_set_id)
{
	if (!obj) {
		ZARNIK_LOG_ERR("Failed to set rq counter, obj is NULL");
		return -EINVAL;
	}
	uint8_t in[kRqInLen] = {};
	uint8_t out[kRqOutLen] = {};
	put(in, hdr::OPCODE, op::MODIFY_RQ);
	// Current and next state are both ready, so the command changes the counter set without moving
	// the queue to another state.
	put(in, f::RQ_STATE, QOR_DEVX_RQ_STATE_RDY);
	put(in, f::RQN, rqn);
	// Marks the counter set id as a field to change. The state change above leaves this mask at 0
	// because it alters no such field.
	put(in, f::MODIFY_BITMASK, kModifyCounterSetId);
	put(in, f::STATE, QOR_DEVX_RQ_STATE_RDY);
	put(in, f::COUNTER_SET_ID, counter_set_id);
	const int ret = obj_modify(obj, in, sizeof(in), out, sizeof(out));
	if (ret)
		ZARNIK_LOG_ERR("Failed to set rq counter, ret(%d)", ret);
	return ret;
}
