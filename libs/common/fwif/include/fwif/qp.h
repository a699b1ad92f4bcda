// CQ and QP commands: creation of CQs and QPs over user memory, and the QP
// state changes. Offsets count bits within the command input.
#pragma once

#include <cstddef>
#include <cstdint>

#include "fwif/layout.h"

namespace fwif {

// CREATE_CQ.
namespace create_cq {
constexpr size_t IN_LEN = 272;
constexpr size_t OUT_LEN = 16;
constexpr Field DBR_UMEM_VALID{0x86, 1};
constexpr Field CQE_SZ{0x88, 3};
constexpr Field OI{0x8e, 1};
constexpr Field DBR_UMEM_ID{0xa0, 32};
constexpr Field LOG_CQ_SIZE{0xe3, 5};
constexpr Field UAR_PAGE{0xe8, 24};
constexpr Field C_EQN_OR_APU_ELEMENT{0x120, 32};
constexpr Field LOG_PAGE_SIZE{0x143, 5};
constexpr Field DBR_ADDR{0x240, 64};
constexpr Field CQ_UMEM_OFFSET{0x280, 64};
constexpr Field CQ_UMEM_ID{0x2c0, 32};
constexpr Field CQ_UMEM_VALID{0x2e0, 1};
} // namespace create_cq

// CREATE_QP.
namespace create_qp {
constexpr size_t IN_LEN = 464;
constexpr size_t OUT_LEN = 16;
constexpr Field QPC_EXT{0x40, 1};
constexpr Field ST{0xc8, 8};
constexpr Field ISOLATE_VL_TC{0xd2, 1};
constexpr Field PM_STATE{0xd3, 2};
constexpr Field PD{0xe8, 24};
constexpr Field LOG_RQ_SIZE{0x109, 4};
constexpr Field LOG_RQ_STRIDE{0x10d, 3};
constexpr Field NO_SQ{0x110, 1};
constexpr Field LOG_SQ_SIZE{0x111, 4};
constexpr Field UAR_PAGE{0x128, 24};
constexpr Field USER_INDEX{0x148, 24};
constexpr Field LOG_PAGE_SIZE{0x163, 5};
constexpr Field CQN_SND{0x4a8, 24};
constexpr Field CQN_RCV{0x5a8, 24};
constexpr Field DBR_ADDR{0x5c0, 64};
constexpr Field RQ_TYPE{0x625, 3};
constexpr Field CS_REQ{0x6f0, 8};
constexpr Field CS_RES{0x6f8, 8};
constexpr Field DBR_UMEM_VALID{0x743, 1};
constexpr Field DBR_UMEM_ID{0x7e0, 32};
constexpr Field WQ_UMEM_OFFSET{0x800, 64};
constexpr Field WQ_UMEM_ID{0x840, 32};
constexpr Field WQ_UMEM_VALID{0x860, 1};
constexpr Field QPC_EXT_MMO{0x882, 1}; // qpc_data_extension.mmo
static_assert(QPC_EXT_MMO.bytes() <= IN_LEN);
} // namespace create_qp

// The QP state changes (RST2INIT, INIT2INIT, INIT2RTR, RTR2RTS): the QP
// context (272-byte inputs); INIT to INIT also the context extension (464).
namespace modify_qp {
constexpr size_t IN_LEN = 272;
constexpr size_t EXT_IN_LEN = 464;
constexpr size_t IN_LEN_MAX = EXT_IN_LEN;
constexpr size_t OUT_LEN = 16;
constexpr Field QPC_EXT{0x40, 1};
constexpr Field QPN{0x48, 24};
constexpr Field OPT_PARAM_MASK{0x80, 32};
constexpr uint32_t QPC = 0xc0; // the QP context
constexpr Field QPC_PM_STATE{QPC + 0x13, 2};
constexpr Field QPC_MTU{QPC + 0x40, 3};
constexpr Field QPC_LOG_MSG_MAX{QPC + 0x43, 5};
constexpr Field QPC_REMOTE_QPN{QPC + 0xa8, 24};
constexpr uint32_t QPC_PRI_PATH = QPC + 0xc0; // primary address path
constexpr Field PATH_FL{QPC_PRI_PATH + 0x00, 1};
constexpr Field PATH_PKEY_INDEX{QPC_PRI_PATH + 0x10, 16};
constexpr Field PATH_ACK_TIMEOUT{QPC_PRI_PATH + 0x40, 5};
constexpr Field PATH_VHCA_PORT_NUM{QPC_PRI_PATH + 0x128, 8};
constexpr Field QPC_LOG_SRA_MAX{QPC + 0x388, 3};
constexpr Field QPC_RETRY_COUNT{QPC + 0x38d, 3};
constexpr Field QPC_RNR_RETRY{QPC + 0x390, 3};
constexpr Field QPC_NEXT_SEND_PSN{QPC + 0x3c8, 24};
constexpr Field QPC_LOG_RRA_MAX{QPC + 0x488, 3};
constexpr Field QPC_RRE{QPC + 0x490, 1};
constexpr Field QPC_RWE{QPC + 0x491, 1};
constexpr Field QPC_MIN_RNR_NAK{QPC + 0x4a3, 5};
constexpr Field QPC_NEXT_RCV_PSN{QPC + 0x4a8, 24};
constexpr Field OPT_PARAM_MASK_95_32{0x840, 64};
constexpr Field QPC_EXT_MMO{0x882, 1};
static_assert(QPC_EXT_MMO.bytes() <= EXT_IN_LEN);
} // namespace modify_qp

} // namespace fwif
