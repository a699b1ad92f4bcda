// The objects of receive steering and SF set-up (TIR, RQT, RQ, TIS, queue
// counters), of cross-function access and of accelerator support, as the
// firmware command wrappers build them. Offsets count bits within the
// command's input (or answer, where marked), the header included.
#pragma once

#include <cstddef>
#include <cstdint>

#include "fwif/mbox.h"

namespace fwif {

// CREATE_TIR and MODIFY_TIR (offsets within the input).
namespace tir {
constexpr Field TIRN{72, 24};
constexpr Field MODIFY_HASH_BIT{189, 1}; // the bitmask's hash bit
constexpr Field DISP_TYPE{288, 4};
constexpr Field LRO_TIMEOUT{388, 16};
constexpr Field INLINE_RQN{488, 24};
constexpr Field HASH_SYMMETRIC{512, 1};
constexpr Field TUNNELED_OFFLOAD{514, 1};
constexpr Field INDIRECT_TABLE{520, 24};
constexpr Field HASH_FN{544, 4};
constexpr Field SELF_LB_BLOCK{550, 2};
constexpr Field TRANSPORT_DOMAIN{552, 24};
constexpr uint32_t TOEPLITZ_KEY = 576; // 320 bits: the 40 key bytes
constexpr Field SEL_OUTER_L3_PROT_TYPE{896, 1};
constexpr Field SEL_OUTER_L4_PROT_TYPE{897, 1};
constexpr Field SEL_OUTER_SELECTED_FIELDS{898, 30};
} // namespace tir

// CREATE_RQT and MODIFY_RQT; the RQ list follows the 272-byte input.
namespace rqt {
constexpr Field RQTN{72, 24};
constexpr Field MODIFY_BITMASK{128, 64};
constexpr Field LIST_QTYPE{421, 3};
constexpr Field MAX_SIZE{432, 16};
constexpr Field ACTUAL_SIZE{464, 16};
} // namespace rqt

// CREATE_RQ and MODIFY_RQ.
namespace rq {
constexpr Field RQ_STATE{64, 4}; // the current state
constexpr Field RQN{72, 24};
constexpr Field MODIFY_BITMASK{128, 64};
constexpr Field RLKY{256, 1};
constexpr Field DELAY_DROP_EN{257, 1};
constexpr Field SCATTER_FCS{258, 1};
constexpr Field VSD{259, 1};
constexpr Field MEM_RQ_TYPE{260, 4};
constexpr Field STATE{264, 4};
constexpr Field FLUSH_IN_ERROR_EN{269, 1};
constexpr Field HAIRPIN{270, 1};
constexpr Field USER_INDEX{296, 24};
constexpr Field CQN{328, 24};
constexpr Field COUNTER_SET_ID{352, 8};
constexpr Field RMPN{392, 24};
// The WQ context starts at bit WQ; the fields below are offsets within it.
constexpr uint32_t WQ = 640;
constexpr Field WQ_TYPE{0, 4};
constexpr Field WQ_SIGNATURE{4, 1};
constexpr Field END_PADDING_MODE{5, 2};
constexpr Field CD_SLAVE{7, 1};
constexpr Field HDS_SKIP_FIRST_SGE{32, 1};
constexpr Field LOG2_HDS_BUF_SIZE{33, 3};
constexpr Field PAGE_OFFSET{43, 5};
constexpr Field LWM{48, 16};
constexpr Field PD{72, 24};
constexpr Field UAR_PAGE{104, 24};
constexpr Field DBR_ADDR{128, 64};
constexpr Field HW_COUNTER{192, 32};
constexpr Field SW_COUNTER{224, 32};
constexpr Field LOG_WQ_STRIDE{268, 4};
constexpr Field LOG_WQ_PG_SZ{275, 5};
constexpr Field LOG_WQ_SZ{283, 5};
constexpr Field DBR_UMEM_VALID{288, 1};
constexpr Field WQ_UMEM_VALID{289, 1};
constexpr Field LOG_HAIRPIN_NUM_PACKETS{291, 5};
constexpr Field LOG_HAIRPIN_DATA_SZ{299, 5};
constexpr Field SINGLE_WQE_LOG_NUM_OF_STRIDES{308, 4};
constexpr Field TWO_BYTE_SHIFT_EN{312, 1};
constexpr Field SINGLE_STRIDE_LOG_NUM_OF_BYTES{317, 3};
constexpr Field DBR_UMEM_ID{320, 32};
constexpr Field WQ_UMEM_ID{352, 32};
constexpr Field WQ_UMEM_OFFSET{384, 64};
} // namespace rq

// CREATE_TIS.
namespace tis {
constexpr Field TIS_TRANSPORT_DOMAIN{552, 24};
} // namespace tis

// ALLOC_Q_COUNTER and QUERY_Q_COUNTER.
namespace q_counter {
constexpr Field ALLOC_SET_ID{88, 8}; // output
constexpr Field QUERY_CLEAR{192, 1};
constexpr Field QUERY_SET_ID{248, 8};
constexpr Field OUT_OF_BUFFER{384, 32}; // output
} // namespace q_counter

// The emulated-device general objects: the doorbell-to-CQ map and the EQ.
namespace emu_dev {
constexpr Field MAP_STATE{208, 4};
constexpr Field MAP_DEVICE_TYPE{216, 8};
constexpr Field MAP_DEVICE_EMU_ID{256, 32};
constexpr Field MAP_QUEUE_ID{288, 32};
constexpr Field MAP_CQN{320, 32};
constexpr Field MAP_DBR_HANDLE{352, 32}; // query output
constexpr Field EQ_DEVICE_TYPE{216, 8};
constexpr Field EQ_DEVICE_EMU_ID{224, 32};
constexpr Field EQ_INTR{564, 12};
} // namespace emu_dev

// ALLOW_OTHER_VHCA_ACCESS, and the alias object of another VHCA's object.
namespace vhca_access {
constexpr Field ACCESS_OBJ_TYPE{144, 16};
constexpr Field ACCESS_OBJ_ID{160, 32};
constexpr uint32_t ACCESS_KEY = 256; // 256 bits, copied unchanged
constexpr Field ALIAS_OBJECT{96, 1};
constexpr Field ALIAS_VHCA_ID{128, 16};
constexpr Field ALIAS_OBJ_ID{160, 32};
constexpr uint32_t ALIAS_KEY = 256; // 256 bits, copied unchanged
} // namespace vhca_access

// The accelerator thread object.
namespace xka_thread {
constexpr Field MODIFY_FIELD_SELECT{128, 64};
constexpr Field ADMIN_STATE{468, 4};
constexpr Field OPERATIONAL_STATE{476, 4}; // query output
} // namespace xka_thread

// The virtio queue counters object.
namespace virtio_q_counters {
constexpr Field MODIFY_FIELD_SELECT{128, 64};
} // namespace virtio_q_counters

// Flow-match parameters of a steering rule: the outer layer-2-to-4 headers
// (offsets within the match buffer).
namespace flow_match {
constexpr size_t BUF_LEN = 512;
constexpr Field DMAC_47_16{64, 32};
constexpr Field DMAC_15_0{96, 16};
constexpr Field FIRST_VID{116, 12};
constexpr Field IP_PROTOCOL{128, 8};
constexpr Field IP_VERSION{147, 4};
constexpr Field TCP_SPORT{160, 16};
constexpr Field TCP_DPORT{176, 16};
constexpr Field UDP_SPORT{224, 16};
constexpr Field UDP_DPORT{240, 16};
} // namespace flow_match

} // namespace fwif
