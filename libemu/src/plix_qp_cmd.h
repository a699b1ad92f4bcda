// The QP state changes that connect a DMA queue.
#pragma once

#include <cstddef>
#include <cstdint>

#include <fwif/qp.h>

namespace plix::qp_cmd {

enum class QpCmd {
	RST2INIT,  // RST2INIT_QP
	INIT2INIT, // INIT2INIT_QP, with the copy-engine (MMO) bit
	INIT2RTR,  // INIT2RTR_QP
	RTR2RTS,   // RTR2RTS_QP
};

// Mailbox sizes of the state changes.
constexpr size_t MODIFY_IN_LEN_MAX = fwif::modify_qp::IN_LEN_MAX;
constexpr size_t MODIFY_OUT_LEN = fwif::modify_qp::OUT_LEN;

// The starting packet sequence number of both sides.
constexpr uint32_t START_PSN = 0x4242;

// Builds the command `cmd` for QP `qpn` (the peer `remote_qpn` for INIT to
// RTR) into `in` (fwif::modify_qp::IN_LEN_MAX bytes, zeroed); returns its length.
size_t build(uint8_t *in, QpCmd cmd, uint32_t qpn, uint32_t remote_qpn);

} // namespace plix::qp_cmd
