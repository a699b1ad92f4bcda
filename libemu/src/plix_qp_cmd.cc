// QP state-change mailboxes.
#include "plix_qp_cmd.h"

#include <fwif/opcodes.h>

namespace plix::qp_cmd {

using fwif::put;
using namespace fwif::modify_qp;

// Only the fields a transition needs are written, so the rest keep the zeroes the caller supplied.
// The length depends on the command, so send the returned value rather than a fixed size.
size_t build(uint8_t *in, QpCmd cmd, uint32_t qpn, uint32_t remote_qpn)
{
	size_t len = IN_LEN;

	// QP numbers are 24 bits wide; higher bits are dropped, so 0x1000012 goes out as 0x000012.
	put(in, QPN, qpn & 0xffffff);
	switch (cmd) {
	case QpCmd::RST2INIT:
		fwif::put(in, fwif::hdr::OPCODE, fwif::op::RST2INIT_QP);
		put(in, QPC_PM_STATE, 3);
		put(in, PATH_PKEY_INDEX, 0);
		put(in, PATH_VHCA_PORT_NUM, 1);
		put(in, QPC_RRE, 1);
		put(in, QPC_RWE, 1);
		break;
	case QpCmd::INIT2INIT:
		fwif::put(in, fwif::hdr::OPCODE, fwif::op::INIT2INIT_QP);
		put(in, QPC_EXT, 1);
		put(in, OPT_PARAM_MASK, 0);
		put(in, OPT_PARAM_MASK_95_32, 8);
		put(in, QPC_EXT_MMO, 1);
		len = EXT_IN_LEN;
		break;
	case QpCmd::INIT2RTR:
		fwif::put(in, fwif::hdr::OPCODE, fwif::op::INIT2RTR_QP);
		put(in, QPC_MTU, 3);
		put(in, QPC_LOG_MSG_MAX, 30);
		put(in, QPC_REMOTE_QPN, remote_qpn & 0xffffff);
		put(in, PATH_FL, 1);
		put(in, QPC_LOG_RRA_MAX, 4);
		put(in, QPC_MIN_RNR_NAK, 12);
		// The expected receive number must equal the peer's first send number, which RTR2RTS sets
		// from the same constant.
		put(in, QPC_NEXT_RCV_PSN, START_PSN);
		break;
	case QpCmd::RTR2RTS:
		fwif::put(in, fwif::hdr::OPCODE, fwif::op::RTR2RTS_QP);
		put(in, QPC_LOG_SRA_MAX, 4);
		put(in, QPC_RETRY_COUNT, 7);
		put(in, QPC_RNR_RETRY, 7);
		put(in, QPC_NEXT_SEND_PSN, START_PSN);
		put(in, PATH_ACK_TIMEOUT, 14);
		break;
	}
	return len;
}

} // namespace plix::qp_cmd
