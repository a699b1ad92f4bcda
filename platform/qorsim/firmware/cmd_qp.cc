// QP state changes by firmware command: RST2INIT_QP, INIT2INIT_QP,
// INIT2RTR_QP, RTR2RTS_QP, RTS2RTS_QP, 2ERR_QP and 2RST_QP. They act on the
// QPs of the caller's session (made through verbs or by CREATE_QP), sent as
// general commands or through the QP's handle, and drive the same state
// machine as a verbs modify. Every field the card reads is checked.
#include "firmware/cap_fields.h"
#include "firmware/fw.h"
#include "firmware/qp_fields.h"
#include "model/queues.h"

namespace qorsim {

namespace {

using namespace qp_fields;

constexpr uint16_t kOpRst2Init = 0x502;
constexpr uint16_t kOpInit2Rtr = 0x503;
constexpr uint16_t kOpRtr2Rts = 0x504;
constexpr uint16_t kOpRts2Rts = 0x505;
constexpr uint16_t kOp2Err = 0x507;
constexpr uint16_t kOp2Rst = 0x50a;
constexpr uint16_t kOpInit2Init = 0x50e;

// Syndromes: opcode << 12 | check.
constexpr uint32_t syn(uint16_t opcode, uint32_t check)
{
	return uint32_t(opcode) << 12 | check;
}
constexpr uint32_t kChkOpMod = 1;
constexpr uint32_t kChkNoQp = 2;
constexpr uint32_t kChkState = 3;
constexpr uint32_t kChkPort = 4;      // RST2INIT: vhca_port_num not 1
constexpr uint32_t kChkPkey = 5;      // RST2INIT: pkey_index not 0
constexpr uint32_t kChkPmState = 6;   // RST2INIT: pm_state 1 or 2 (the card only migrates)
constexpr uint32_t kChkMtu = 4;       // INIT2RTR: mtu not 1-5
constexpr uint32_t kChkMsgMax = 5;    // INIT2RTR: log_msg_max above 30
constexpr uint32_t kChkRemote = 6;    // INIT2RTR: remote_qpn 0
constexpr uint32_t kChkLoopback = 7;  // INIT2RTR: force loopback the card does not offer
constexpr uint32_t kChkRra = 8;       // INIT2RTR: log_rra_max above 4
constexpr uint32_t kChkSra = 4;       // RTR2RTS: log_sra_max above 4
constexpr uint32_t kChkMmoCap = 4;    // INIT2INIT: MMO without dma_mmo_qp
constexpr uint32_t kChkExtLen = 5;    // INIT2INIT: qpc_ext without the extension's bytes
constexpr uint32_t kChkOptMask = 6;   // INIT2INIT: an optional parameter the card cannot change

constexpr uint32_t kMaxLogRa = 4; // 16 RDMA reads in flight each way

// The QP the command names: the caller's (and through a handle, the handle's).
Qp *named_qp(CmdCtx &ctx, uint16_t opcode)
{
	if (ctx.in_get(kInOpMod) != 0) {
		ctx.fail(kStatusBadParam, syn(opcode, kChkOpMod));
		return nullptr;
	}
	const uint32_t qpn = uint32_t(ctx.in_get(kQpn));
	Object *obj = ctx.card.find_plain_object(kOpCreateQp, qpn);
	Qp *qp = ctx.card.queues.find_qp(qpn);
	if (!obj || !qp) {
		ctx.fail(kStatusBadParam, syn(opcode, kChkNoQp));
		return nullptr;
	}
	return object_reachable(ctx, *obj) ? qp : nullptr;
}

bool in_state(CmdCtx &ctx, uint16_t opcode, const Qp &qp, QpState want)
{
	if (qp.state == want)
		return true;
	ctx.fail(kStatusBadResState, syn(opcode, kChkState));
	return false;
}

void rst2init(CmdCtx &ctx)
{
	Qp *qp = named_qp(ctx, kOpRst2Init);
	if (!qp)
		return;
	std::lock_guard<std::mutex> lk(qp->mu);
	if (!in_state(ctx, kOpRst2Init, *qp, QpState::Reset))
		return;
	const uint64_t pm = ctx.in_get(kPmState);
	if (pm == 1 || pm == 2) {
		ctx.fail(kStatusBadParam, syn(kOpRst2Init, kChkPmState));
		return;
	}
	if (ctx.in_get(kPathVhcaPortNum) != 1) {
		ctx.fail(kStatusBadParam, syn(kOpRst2Init, kChkPort));
		return;
	}
	if (ctx.in_get(kPathPkeyIndex) != 0) {
		ctx.fail(kStatusBadParam, syn(kOpRst2Init, kChkPkey));
		return;
	}
	qp->port = 1;
	qp->rre = ctx.in_get(kRre);
	qp->rwe = ctx.in_get(kRwe);
	qp->rae = ctx.in_get(kRae);
	qp_set_state(ctx.card, *qp, QpState::Init);
}

void init2init(CmdCtx &ctx)
{
	Qp *qp = named_qp(ctx, kOpInit2Init);
	if (!qp)
		return;
	std::lock_guard<std::mutex> lk(qp->mu);
	if (!in_state(ctx, kOpInit2Init, *qp, QpState::Init))
		return;
	const bool ext = ctx.in_get(kQpcExt);
	if (ext && ctx.inlen < kModifyExtInLen) {
		ctx.fail(kStatusBadInputLen, syn(kOpInit2Init, kChkExtLen));
		return;
	}
	const uint64_t mask_hi = ext ? ctx.in_get(kOptParamMask95_32) : 0;
	if (mask_hi & ~kOptMmo) {
		ctx.fail(kStatusBadParam, syn(kOpInit2Init, kChkOptMask));
		return;
	}
	if (mask_hi & kOptMmo) {
		const bool mmo = ctx.in_get(kQpcExtMmo);
		if (mmo && !ctx.cap(kCapGeneral, "dma_mmo_qp")) {
			ctx.fail(kStatusBadParam, syn(kOpInit2Init, kChkMmoCap));
			return;
		}
		qp->mmo = mmo;
	}
	/* The low mask's parameters (access rights, path) keep their values. */
	qp_set_state(ctx.card, *qp, QpState::Init);
}

bool force_loopback_offered(CmdCtx &ctx)
{
	if (ctx.cap(kCapGeneral, "roce"))
		return ctx.cap(kCapRoce, "fl_rc_qp_when_roce_enabled");
	return ctx.cap(kCapGeneral, "fl_rc_qp_when_roce_disabled");
}

void init2rtr(CmdCtx &ctx)
{
	Qp *qp = named_qp(ctx, kOpInit2Rtr);
	if (!qp)
		return;
	std::lock_guard<std::mutex> lk(qp->mu);
	if (!in_state(ctx, kOpInit2Rtr, *qp, QpState::Init))
		return;
	const uint64_t mtu = ctx.in_get(kMtu);
	if (mtu < 1 || mtu > 5) {
		ctx.fail(kStatusBadParam, syn(kOpInit2Rtr, kChkMtu));
		return;
	}
	if (ctx.in_get(kLogMsgMax) > kLogMaxMsg) {
		ctx.fail(kStatusBadParam, syn(kOpInit2Rtr, kChkMsgMax));
		return;
	}
	const uint32_t remote = uint32_t(ctx.in_get(kRemoteQpn));
	if (!remote) {
		ctx.fail(kStatusBadParam, syn(kOpInit2Rtr, kChkRemote));
		return;
	}
	const bool fl = ctx.in_get(kPathFl);
	if (fl && !force_loopback_offered(ctx)) {
		ctx.fail(kStatusBadParam, syn(kOpInit2Rtr, kChkLoopback));
		return;
	}
	if (ctx.in_get(kLogRraMax) > kMaxLogRa) {
		ctx.fail(kStatusBadParam, syn(kOpInit2Rtr, kChkRra));
		return;
	}
	qp->mtu = uint8_t(mtu);
	qp->log_msg_max = uint8_t(ctx.in_get(kLogMsgMax));
	qp->remote_qpn = remote;
	qp->force_loopback = fl;
	qp->log_rra_max = uint8_t(ctx.in_get(kLogRraMax));
	qp->min_rnr_nak = uint8_t(ctx.in_get(kMinRnrNak));
	qp->next_rcv_psn = uint32_t(ctx.in_get(kNextRcvPsn));
	qp_set_state(ctx.card, *qp, QpState::Rtr);
}

void rtr2rts(CmdCtx &ctx)
{
	Qp *qp = named_qp(ctx, kOpRtr2Rts);
	if (!qp)
		return;
	std::lock_guard<std::mutex> lk(qp->mu);
	if (!in_state(ctx, kOpRtr2Rts, *qp, QpState::Rtr))
		return;
	if (ctx.in_get(kLogSraMax) > kMaxLogRa) {
		ctx.fail(kStatusBadParam, syn(kOpRtr2Rts, kChkSra));
		return;
	}
	qp->log_sra_max = uint8_t(ctx.in_get(kLogSraMax));
	qp->retry_count = uint8_t(ctx.in_get(kRetryCount));
	qp->rnr_retry = uint8_t(ctx.in_get(kRnrRetry));
	qp->next_send_psn = uint32_t(ctx.in_get(kNextSendPsn));
	qp->ack_timeout = uint8_t(ctx.in_get(kPathAckTimeout));
	qp_set_state(ctx.card, *qp, QpState::Rts);
}

void rts2rts(CmdCtx &ctx)
{
	Qp *qp = named_qp(ctx, kOpRts2Rts);
	if (!qp)
		return;
	std::lock_guard<std::mutex> lk(qp->mu);
	if (!in_state(ctx, kOpRts2Rts, *qp, QpState::Rts))
		return;
	/* Only the optional parameters the mask names change. */
	const uint64_t mask = ctx.in_get(kOptParamMask);
	if (mask & kOptRre)
		qp->rre = ctx.in_get(kRre);
	if (mask & kOptRwe)
		qp->rwe = ctx.in_get(kRwe);
	if (mask & kOptRnrTimer)
		qp->min_rnr_nak = uint8_t(ctx.in_get(kMinRnrNak));
	qp_set_state(ctx.card, *qp, QpState::Rts);
}

void to_err(CmdCtx &ctx)
{
	if (Qp *qp = named_qp(ctx, kOp2Err)) {
		std::lock_guard<std::mutex> lk(qp->mu);
		qp_set_state(ctx.card, *qp, QpState::Err);
	}
}

void to_rst(CmdCtx &ctx)
{
	if (Qp *qp = named_qp(ctx, kOp2Rst)) {
		std::lock_guard<std::mutex> lk(qp->mu);
		qp_set_state(ctx.card, *qp, QpState::Reset);
	}
}

} // namespace

void register_qp_cmds()
{
	register_command({kOpRst2Init, "RST2INIT_QP", kModifyInLen, 16, rst2init, CmdKind::Modify});
	register_command({kOpInit2Init, "INIT2INIT_QP", kModifyInLen, 16, init2init, CmdKind::Modify});
	register_command({kOpInit2Rtr, "INIT2RTR_QP", kModifyInLen, 16, init2rtr, CmdKind::Modify});
	register_command({kOpRtr2Rts, "RTR2RTS_QP", kModifyInLen, 16, rtr2rts, CmdKind::Modify});
	register_command({kOpRts2Rts, "RTS2RTS_QP", kModifyInLen, 16, rts2rts, CmdKind::Modify});
	register_command({kOp2Err, "2ERR_QP", 16, 16, to_err, CmdKind::Modify});
	register_command({kOp2Rst, "2RST_QP", 16, 16, to_rst, CmdKind::Modify});
}

} // namespace qorsim
