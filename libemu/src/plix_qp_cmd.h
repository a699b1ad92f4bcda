// Mailboxes of the QP state changes and the capability fields that the DMA
// queues read. Bit offsets count from the most significant bit of byte 0.
#pragma once

#include <cstddef>
#include <cstdint>

namespace plix::qp_cmd {

enum class QpCmd {
	RST2INIT,  // RST2INIT_QP 0x502
	INIT2INIT, // INIT2INIT_QP 0x50e, with the copy-engine (MMO) bit
	INIT2RTR,  // INIT2RTR_QP 0x503
	RTR2RTS,   // RTR2RTS_QP 0x504
};

constexpr uint16_t CMD_RST2INIT_QP = 0x502;
constexpr uint16_t CMD_INIT2RTR_QP = 0x503;
constexpr uint16_t CMD_RTR2RTS_QP = 0x504;
constexpr uint16_t CMD_INIT2INIT_QP = 0x50e;
constexpr uint16_t CMD_QUERY_NIC_VPORT_CONTEXT = 0x754;

// Input sizes: the state changes carry the QP context (272 bytes); INIT to
// INIT also the context extension (464 bytes). Output 16 bytes.
constexpr size_t MODIFY_IN_LEN = 272;
constexpr size_t MODIFY_EXT_IN_LEN = 464;
constexpr size_t MODIFY_IN_LEN_MAX = MODIFY_EXT_IN_LEN;
constexpr size_t MODIFY_OUT_LEN = 16;
constexpr size_t NIC_VPORT_OUT_LEN = 272;

// Fields of the state-change commands.
struct Field {
	uint32_t off;
	uint32_t width;
};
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

// The starting packet sequence number of both sides.
constexpr uint32_t START_PSN = 0x4242;

// Builds the command `cmd` for QP `qpn` (the peer `remote_qpn` for INIT to
// RTR) into `in` (MODIFY_IN_LEN_MAX bytes, zeroed); returns its length.
size_t build(uint8_t *in, QpCmd cmd, uint32_t qpn, uint32_t remote_qpn);

// Capability queries (QUERY_HCA_CAP op_mod, maximum values) and fields.
constexpr uint16_t CAP_GENERAL_MAX = 0x0;
constexpr uint16_t CAP_ROCE_MAX = 0x8;
constexpr size_t CAP_OUT_LEN = 16 + 4096;
// General page.
constexpr uint32_t CAP_ROCE = 0x23d;
constexpr uint32_t CAP_FL_RC_QP_WHEN_ROCE_DISABLED = 0x2a9;
constexpr uint32_t CAP_DMA_MMO_QP = 0x1c1;
// RoCE page.
constexpr uint32_t CAP_FL_RC_QP_WHEN_ROCE_ENABLED = 0x1;

} // namespace plix::qp_cmd
