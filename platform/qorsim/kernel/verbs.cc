/*
 * Serves a device session's requests to create, change, query and destroy completion queues and
 * queue pairs, and its port and completion-vector queries. A handler checks the request, works on
 * objects it looks up in the card, and appends a reply or returns a negative errno. Creation lays
 * a queue's ring, doorbell record and register area out in one block of shared memory and passes
 * back its descriptor and the offsets. The table near the end binds handlers to message types
 * under the card lock; changing or querying a QP also takes that QP's own mutex.
 */
#include "kernel/verbs.h"

#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

#include "firmware/fw.h"
#include "firmware/qp_fields.h"
#include "kernel/kernel.h"
#include "model/queue_objects.h"
#include "qorsim/wqe.h"

namespace qorsim {

namespace {

using namespace qp_fields;

// Verbs numbering.
constexpr uint32_t kIbvQptRc = 2;
// The bits follow the verbs attribute mask. Bits 2, 6 and 19 are left out: no transition lists
// them, so modify_qp refuses a mask that carries one.
enum : uint32_t {
	kMaskState = 1 << 0,
	kMaskCurState = 1 << 1,
	kMaskAccessFlags = 1 << 3,
	kMaskPkeyIndex = 1 << 4,
	kMaskPort = 1 << 5,
	kMaskAv = 1 << 7,
	kMaskPathMtu = 1 << 8,
	kMaskTimeout = 1 << 9,
	kMaskRetryCnt = 1 << 10,
	kMaskRnrRetry = 1 << 11,
	kMaskRqPsn = 1 << 12,
	kMaskMaxQpRdAtomic = 1 << 13,
	kMaskAltPath = 1 << 14,
	kMaskMinRnrTimer = 1 << 15,
	kMaskSqPsn = 1 << 16,
	kMaskMaxDestRdAtomic = 1 << 17,
	kMaskPathMigState = 1 << 18,
	kMaskDestQpn = 1 << 20,
};
constexpr uint32_t kMaxRdAtomic = 16;
// Port attributes.
constexpr uint32_t kPortActive = 4;
// Verbs MTU codes, where the size is 128 << code: 3 is 1024 bytes and 5 is 4096.
constexpr uint32_t kMtu4096 = 5, kMtu1024 = 3;
constexpr uint8_t kLinkLayerInfiniband = 1, kLinkLayerEthernet = 2;
constexpr uint8_t kPortGrhRequired = 1;

// Doubles from 1, so 0 and 1 both give 1 and 5 gives 8. An n above 2^31 would reach 2^32, which
// the cast cuts to 0, so n has to stay within that.
uint32_t pow2_at_least(uint64_t n)
{
	uint64_t p = 1;
	while (p < n)
		p <<= 1;
	return uint32_t(p);
}

uint64_t round_up(uint64_t v, uint64_t to)
{
	return (v + to - 1) / to * to;
}

// Handles are looked up across the whole card, so the owner test keeps a session off another's
// objects, and the opcode test keeps a CQ's handle from passing as a QP's.
Object *own_object(Card &card, Session &s, uint64_t handle, uint16_t create_opcode)
{
	Object *obj = card.find_object(handle);
	if (!obj || obj->owner != &s || obj->create_opcode != create_opcode)
		return nullptr;
	return obj;
}

std::vector<uint8_t> destroy_mailbox(uint16_t opcode, uint32_t number)
{
	std::vector<uint8_t> in(16, 0);
	bits_set(in.data(), in.size(), kInOpcode, opcode);
	bits_set(in.data(), in.size(), kQpn, number);
	return in;
}

// The CQ joins the session's objects last, when nothing after it can fail, so an early return
// leaves no handle to a half-made queue.
int create_cq(MsgRequest &r, const CreateCqReq &req)
{
	Card &card = r.card;
	Session &s = r.s;
	if (req.cqe == 0 || req.cqe >= kMaxCqe || req.comp_vector >= kNumCompVectors ||
	    (req.cqe_size != 64 && req.cqe_size != 128) || (req.flags & ~kCqIgnoreOverrun))
		return -EINVAL;
	int channel_fd = -1;
	if (req.channel) {
		auto it = s.channels.find(req.channel);
		if (it == s.channels.end())
			return -EINVAL;
		// The CQ gets a descriptor of its own, which stays open if the session closes its channel.
		channel_fd = dup(it->second.fd);
		if (channel_fd < 0)
			return -errno;
	}
	auto cq = std::make_shared<Cq>();
	cq->channel_fd = channel_fd;
	// Taking a fault uses up one of its counts, so the checks on the request come before the fault
	// rules.
	if (card.queues.cq_count(s) >= kMaxCqsPerSession)
		return -ENOMEM;
	/* The driver makes the CQ with CREATE_CQ: its fault rules refuse it. */
	if (auto fault = card.take_driver_fault(kOpCreateCq))
		return -(fault->err ? fault->err : EIO);
	cq->owner = &s;
	cq->vhca_id = s.device->vhca_id;
	// One entry more than asked, rounded up: 100 gives 101 and a ring of 128, while 128 gives 129
	// and a ring of 256.
	cq->cqe_cnt = pow2_at_least(uint64_t(req.cqe) + 1);
	cq->cqe_size = req.cqe_size;
	cq->ignore_overrun = req.flags & kCqIgnoreOverrun;
	const uint64_t ring = uint64_t(cq->cqe_cnt) * cq->cqe_size;
	// The ring starts at 0, the doorbell record takes the next 64 bytes, and the register area
	// starts on a kUarBytes boundary. With 128 entries of 64 bytes the ring is 8192 bytes, so
	// dbr_off is 8192.
	cq->dbr_off = round_up(ring, 64);
	const uint64_t uar_off = round_up(cq->dbr_off + 64, wqe::kUarBytes);
	const uint64_t bytes = uar_off + wqe::kUarBytes;
	if (int ret = cq->ring.create(bytes))
		return ret;
	/* No entry is valid before the card writes it: opcode "invalid", owner 1. */
	for (uint32_t i = 0; i < cq->cqe_cnt; i++)
		cq->ring.map()[uint64_t(i) * cq->cqe_size + cq->cqe_size - 1] = 0xf1;
	cq->arm_reg = cq->ring.map() + uar_off + wqe::kUarCqArm;
	cq->cqn = card.alloc_obj_id() & 0xffffff;

	if (int ret = card.queues.start_engine(card))
		return ret;
	// The shared pointer is moved in the next statement, whose arguments have no fixed order of
	// evaluation, so the number and the reply are read through this plain pointer.
	Cq *made = cq.get();
	Object &obj = card.add_plain_object(s, kOpCreateCq, made->cqn, std::make_unique<CqObject>(card, std::move(cq)));
	obj.destroy_in = destroy_mailbox(kOpDestroyCq, made->cqn);

	CqReply reply{};
	reply.handle = obj.handle;
	reply.cqn = made->cqn;
	reply.cqe_cnt = made->cqe_cnt;
	reply.cqe_size = made->cqe_size;
	reply.ring_bytes = bytes;
	reply.dbr_off = made->dbr_off;
	reply.uar_off = uar_off;
	reply.doorbell_slot = made->slot;
	append(r.payload, reply);
	r.fds.push_back(made->ring.memfd());
	r.fds.push_back(made->engine->kick_fd());
	r.fds.push_back(made->engine->area_fd());
	return 0;
}

int destroy_cq(MsgRequest &r, const ObjHandleReq &req)
{
	Card &card = r.card;
	Object *obj = own_object(card, r.s, req.handle, kOpCreateCq);
	Cq *cq = obj ? object_cq(*obj) : nullptr;
	if (!cq)
		return -EINVAL;
	if (cq->users)
		return -EBUSY; /* a QP still completes into it */
	destroy_object(card, *obj);
	return 0;
}

// The largest send WQE of a QP with these capabilities, in building blocks.
uint32_t send_wqe_bbs(uint32_t max_sge, uint32_t max_inline)
{
	// Inline data takes the place of the data segments, so the larger of the two counts. Were a
	// segment 16 bytes and a block 64, four SGEs would need 32 + 64 = 96 bytes, which is two
	// blocks.
	const uint64_t data = std::max<uint64_t>(uint64_t(max_sge) * wqe::kSegBytes,
						 round_up(4 + uint64_t(max_inline), wqe::kSegBytes));
	return uint32_t(round_up(2 * wqe::kSegBytes + data, wqe::kSendBb) / wqe::kSendBb);
}

int create_qp(MsgRequest &r, const CreateQpReq &req)
{
	Card &card = r.card;
	Session &s = r.s;
	if (!has_pd(s, req.pdn))
		return -EINVAL;
	if (req.qp_type != kIbvQptRc)
		return -EOPNOTSUPP;
	// CQ numbers are found card-wide, so the owner is checked too. Both numbers may name the same
	// CQ.
	Cq *scq = card.queues.find_cq(req.send_cqn);
	Cq *rcq = card.queues.find_cq(req.recv_cqn);
	if (!scq || !rcq || scq->owner != &s || rcq->owner != &s)
		return -EINVAL;
	if (req.max_send_wr > kMaxSendBbs / 2 || req.max_recv_wr > kMaxRecvWqes || req.max_send_sge > kMaxSge ||
	    req.max_recv_sge > kMaxSge || req.max_inline_data > kMaxInlineData)
		return -EINVAL;
	if (card.queues.qp_count(s) >= kMaxQpsPerSession)
		return -ENOMEM;
	/* The driver makes the QP with CREATE_QP: its fault rules refuse it. */
	if (auto fault = card.take_driver_fault(kOpCreateQp))
		return -(fault->err ? fault->err : EIO);

	auto qp = std::make_shared<Qp>();
	qp->owner = &s;
	qp->vhca_id = s.device->vhca_id;
	qp->pdn = req.pdn;
	qp->send_cqn = scq->cqn;
	qp->recv_cqn = rcq->cqn;
	const uint32_t bbs = send_wqe_bbs(req.max_send_sge, req.max_inline_data);
	// The send ring is counted in blocks, with room for the largest WQE per request: 10 requests
	// of 2 blocks need 20, so the ring has 32. Zero requests leave an empty queue, where
	// pow2_at_least would give 1.
	qp->sq_wqe_cnt = req.max_send_wr ? pow2_at_least(uint64_t(req.max_send_wr) * bbs) : 0;
	// max_send_wr was bounded on its own; its product with bbs, rounded up, can still pass the
	// limit.
	if (qp->sq_wqe_cnt > kMaxSendBbs)
		return -EINVAL;
	qp->rq_wqe_cnt = req.max_recv_wr ? pow2_at_least(req.max_recv_wr) : 0;
	// The stride is a power of two of segments: 3 SGEs take 4, and 0 counts as 1.
	qp->rq_stride = uint32_t(wqe::kRecvSegBytes) * pow2_at_least(std::max<uint32_t>(1, req.max_recv_sge));
	qp->read_data_in_cqe = req.sq_sig_all != 0;
	qp->rq_off = 0;
	qp->sq_off = round_up(uint64_t(qp->rq_wqe_cnt) * qp->rq_stride, 64);
	qp->dbr_off = round_up(qp->sq_off + uint64_t(qp->sq_wqe_cnt) * wqe::kSendBb, 64);
	qp->uar_off = round_up(qp->dbr_off + 64, wqe::kUarBytes);
	const uint64_t bytes = qp->uar_off + wqe::kUarBytes;
	if (int ret = qp->ring.create(bytes))
		return ret;
	qp->qpn = card.alloc_obj_id() & 0xffffff;
	qp->ring.store32(card.memory, qp->dbr_off + wqe::kDbrQpState, uint32_t(QpState::Reset));

	if (int ret = card.queues.start_engine(card))
		return ret;
	Qp *made = qp.get();
	Object &obj = card.add_plain_object(s, kOpCreateQp, made->qpn, std::make_unique<QpObject>(card, std::move(qp)));
	obj.destroy_in = destroy_mailbox(kOpDestroyQp, made->qpn);

	QpReply reply{};
	reply.handle = obj.handle;
	reply.qpn = made->qpn;
	reply.sq_wqe_cnt = made->sq_wqe_cnt;
	reply.rq_wqe_cnt = made->rq_wqe_cnt;
	reply.rq_stride = made->rq_stride;
	// The reply gives what the rings really hold: 32 blocks at 2 a request allow 16 sends where 10
	// were asked for.
	reply.max_send_wr = made->sq_wqe_cnt / bbs;
	reply.max_recv_wr = made->rq_wqe_cnt;
	reply.max_send_sge = req.max_send_sge;
	reply.max_recv_sge = made->rq_stride / uint32_t(wqe::kRecvSegBytes);
	/* What fits in the largest WQE besides the control and remote segments. */
	reply.max_inline_data = uint32_t(bbs * wqe::kSendBb - 2 * wqe::kSegBytes - 4);
	reply.ring_bytes = bytes;
	reply.rq_off = made->rq_off;
	reply.sq_off = made->sq_off;
	reply.dbr_off = made->dbr_off;
	reply.uar_off = made->uar_off;
	reply.doorbell_slot = made->slot;
	append(r.payload, reply);
	r.fds.push_back(made->ring.memfd());
	r.fds.push_back(made->engine->kick_fd());
	r.fds.push_back(made->engine->area_fd());
	return 0;
}

int destroy_qp(MsgRequest &r, const ObjHandleReq &req)
{
	Object *obj = own_object(r.card, r.s, req.handle, kOpCreateQp);
	if (!obj || !object_qp(*obj))
		return -EINVAL;
	destroy_object(r.card, *obj);
	return 0;
}

// Callers hold qp.mu. The read and atomic depths are kept as logarithms, so 4 is reported as 16,
// and 0 as 0.
QpAttrReply attrs_of(const Qp &qp)
{
	QpAttrReply a{};
	a.state = uint32_t(qp.state);
	a.path_mtu = qp.mtu;
	a.qp_access_flags = (qp.rwe ? kIbvRemoteWrite : 0) | (qp.rre ? kIbvRemoteRead : 0) |
			    (qp.rae ? kIbvRemoteAtomic : 0);
	a.dest_qp_num = qp.remote_qpn;
	a.rq_psn = qp.next_rcv_psn;
	a.sq_psn = qp.next_send_psn;
	a.port_num = qp.port;
	a.max_rd_atomic = uint8_t(qp.log_sra_max ? 1u << qp.log_sra_max : 0);
	a.max_dest_rd_atomic = uint8_t(qp.log_rra_max ? 1u << qp.log_rra_max : 0);
	a.min_rnr_timer = qp.min_rnr_nak;
	a.timeout = qp.ack_timeout;
	a.retry_cnt = qp.retry_count;
	a.rnr_retry = qp.rnr_retry;
	return a;
}

// The attributes a verbs state change must and may carry (RC).
struct Transition {
	QpState from, to;
	uint32_t required, optional;
};

// Changes to RESET and ERR are missing because modify_qp handles them before it looks here. The
// address vector, alternate path and migration bits count only as present or absent: modify_qp
// takes no values for them.
const Transition kTransitions[] = {
	{QpState::Reset, QpState::Init, kMaskPkeyIndex | kMaskPort | kMaskAccessFlags, 0},
	{QpState::Init, QpState::Init, 0, kMaskPkeyIndex | kMaskPort | kMaskAccessFlags},
	{QpState::Init, QpState::Rtr,
	 kMaskAv | kMaskPathMtu | kMaskDestQpn | kMaskRqPsn | kMaskMaxDestRdAtomic | kMaskMinRnrTimer,
	 kMaskAltPath | kMaskAccessFlags | kMaskPkeyIndex},
	{QpState::Rtr, QpState::Rts, kMaskSqPsn | kMaskTimeout | kMaskRetryCnt | kMaskRnrRetry | kMaskMaxQpRdAtomic,
	 kMaskCurState | kMaskAltPath | kMaskAccessFlags | kMaskMinRnrTimer | kMaskPathMigState},
	{QpState::Rts, QpState::Rts, 0,
	 kMaskCurState | kMaskAccessFlags | kMaskAltPath | kMaskPathMigState | kMaskMinRnrTimer},
};

// Rounds up: 5 gives 3, 16 gives 4, and 0 and 1 both give 0.
uint8_t log2_of(uint32_t v)
{
	uint8_t l = 0;
	while ((1u << l) < v)
		l++;
	return l;
}

// Works in two passes under the QP's mutex: the checks all come before the first assignment, so a
// refused request leaves the QP as it was. The reply carries the attributes after the change.
int modify_qp(MsgRequest &r, const ModifyQpReq &req)
{
	Card &card = r.card;
	Object *obj = own_object(card, r.s, req.handle, kOpCreateQp);
	Qp *qp = obj ? object_qp(*obj) : nullptr;
	if (!qp)
		return -EINVAL;
	std::lock_guard<std::mutex> lk(qp->mu);
	const uint32_t mask = req.attr_mask;
	if ((mask & kMaskCurState) && (req.cur_qp_state > uint32_t(QpState::Err) || QpState(req.cur_qp_state) != qp->state))
		return -EINVAL;
	if ((mask & kMaskState) && req.qp_state > uint32_t(QpState::Err))
		return -EINVAL;
	const QpState from = qp->state;
	// Without the state bit the target is the current state, so attributes alone can be changed in
	// INIT and RTS, which have a row for it, but not in RTR.
	const QpState to = (mask & kMaskState) ? QpState(req.qp_state) : from;

	/* To RESET and to ERR from anywhere, with nothing but the state. */
	if (to == QpState::Reset || to == QpState::Err) {
		if (mask & ~(kMaskState | kMaskCurState))
			return -EINVAL;
		qp_set_state(card, *qp, to);
		append(r.payload, attrs_of(*qp));
		return 0;
	}
	const Transition *t = nullptr;
	for (const Transition &c : kTransitions)
		if (c.from == from && c.to == to)
			t = &c;
	if (!t)
		return -EINVAL; /* not a change the state machine makes */
	const uint32_t given = mask & ~(kMaskState | kMaskCurState);
	// The first test finds a missing attribute, the second one that does not belong: RESET to INIT
	// without the port fails the first, and with a path MTU added it fails the second.
	if ((given & t->required) != t->required || (given & ~(t->required | t->optional)))
		return -EINVAL;

	/* Values: one port, one partition key, the card's MTUs and limits. */
	if ((mask & kMaskPort) && req.port_num != 1)
		return -EINVAL;
	if ((mask & kMaskPkeyIndex) && req.pkey_index != 0)
		return -EINVAL;
	if ((mask & kMaskAccessFlags) &&
	    (req.qp_access_flags & ~(kIbvLocalWrite | kIbvRemoteWrite | kIbvRemoteRead | kIbvRemoteAtomic)))
		return -EINVAL;
	if ((mask & kMaskPathMtu) && (req.path_mtu < 1 || req.path_mtu > kMtu4096))
		return -EINVAL;
	if ((mask & kMaskDestQpn) && (req.dest_qp_num == 0 || req.dest_qp_num > 0xffffff))
		return -EINVAL;
	if ((mask & kMaskMaxDestRdAtomic) && req.max_dest_rd_atomic > kMaxRdAtomic)
		return -EINVAL;
	if ((mask & kMaskMaxQpRdAtomic) && req.max_rd_atomic > kMaxRdAtomic)
		return -EINVAL;
	if ((mask & kMaskTimeout) && req.timeout > 31)
		return -EINVAL;
	if ((mask & kMaskRetryCnt) && req.retry_cnt > 7)
		return -EINVAL;
	if ((mask & kMaskRnrRetry) && req.rnr_retry > 7)
		return -EINVAL;
	if ((mask & kMaskMinRnrTimer) && req.min_rnr_timer > 31)
		return -EINVAL;
	if ((mask & kMaskRqPsn) && req.rq_psn > 0xffffff)
		return -EINVAL;
	if ((mask & kMaskSqPsn) && req.sq_psn > 0xffffff)
		return -EINVAL;

	if (mask & kMaskPort)
		qp->port = req.port_num;
	// The three rights are replaced together, so a flag left out is withdrawn. Local write passes
	// the check above but has no field here.
	if (mask & kMaskAccessFlags) {
		qp->rwe = req.qp_access_flags & kIbvRemoteWrite;
		qp->rre = req.qp_access_flags & kIbvRemoteRead;
		qp->rae = req.qp_access_flags & kIbvRemoteAtomic;
	}
	if (mask & kMaskPathMtu)
		qp->mtu = uint8_t(req.path_mtu);
	if (mask & kMaskDestQpn)
		qp->remote_qpn = req.dest_qp_num;
	if (mask & kMaskRqPsn)
		qp->next_rcv_psn = req.rq_psn;
	if (mask & kMaskSqPsn)
		qp->next_send_psn = req.sq_psn;
	if (mask & kMaskMaxDestRdAtomic)
		qp->log_rra_max = log2_of(req.max_dest_rd_atomic);
	if (mask & kMaskMaxQpRdAtomic)
		qp->log_sra_max = log2_of(req.max_rd_atomic);
	if (mask & kMaskMinRnrTimer)
		qp->min_rnr_nak = req.min_rnr_timer;
	if (mask & kMaskTimeout)
		qp->ack_timeout = req.timeout;
	if (mask & kMaskRetryCnt)
		qp->retry_count = req.retry_cnt;
	if (mask & kMaskRnrRetry)
		qp->rnr_retry = req.rnr_retry;
	if (to == QpState::Rtr)
		qp->log_msg_max = kLogMaxMsg;
	// Comes after the assignments, so the new attributes are in place when the state changes.
	qp_set_state(card, *qp, to);
	append(r.payload, attrs_of(*qp));
	return 0;
}

int query_qp(MsgRequest &r, const ObjHandleReq &req)
{
	Object *obj = own_object(r.card, r.s, req.handle, kOpCreateQp);
	Qp *qp = obj ? object_qp(*obj) : nullptr;
	if (!qp)
		return -EINVAL;
	std::lock_guard<std::mutex> lk(qp->mu);
	append(r.payload, attrs_of(*qp));
	return 0;
}

// The answers are fixed but for the link layer and the GRH flag, which follow the device's
// configuration; the flag is set only on an InfiniBand device.
int query_port(MsgRequest &r, const PortReq &req)
{
	const Session &s = r.s;
	if (req.port != 1)
		return -EINVAL; /* one port per device, number 1 */
	PortReply p{};
	p.state = kPortActive;
	p.max_mtu = kMtu4096;
	p.active_mtu = kMtu1024;
	p.max_msg_sz = 1u << kLogMaxMsg;
	p.gid_tbl_len = 1;
	p.pkey_tbl_len = 1;
	p.link_layer = s.device->infiniband ? kLinkLayerInfiniband : kLinkLayerEthernet;
	p.flags = s.device->infiniband && s.device->grh_required ? kPortGrhRequired : 0;
	append(r.payload, p);
	return 0;
}

// An unknown port is not an error: the reply is then all zero, with no valid flag. The ports are
// those Card::vport_port hands out, from 2 up.
int query_vport(MsgRequest &r, const PortReq &req)
{
	VportReply v{};
	if (auto vhca_id = r.card.port_vport(r.s.device->name, req.port)) {
		v.flags = kVportValid | kVportVhcaIdValid;
		v.vport = *vhca_id; /* a function's vport number is its VHCA id */
		v.vport_vhca_id = *vhca_id;
	}
	append(r.payload, v);
	return 0;
}

int query_eqn(MsgRequest &r, const EqnReq &req)
{
	if (req.vector >= kNumCompVectors)
		return -EINVAL;
	// The vector is passed as the op_mod, so a fault rule can pick out a single vector.
	if (auto fault = r.card.take_driver_fault(kFaultQueryEqn, uint16_t(req.vector)))
		return -(fault->err ? fault->err : EIO);
	append(r.payload, EqnReply{completion_eqn(req.vector), 0});
	return 0;
}

// The handlers use card and session tables without locking them, so each entry asks for the card
// lock. Some also use s.device untested, so their entries must stay limited to device sessions.
constexpr MsgEntry kVerbsMsgs[] = {
	msg_exact<create_cq>(Msg::CreateCq, "CreateCq", kFromDevice, Lock::Card),
	msg_exact<destroy_cq>(Msg::DestroyCq, "DestroyCq", kFromDevice, Lock::Card),
	msg_exact<create_qp>(Msg::CreateQp, "CreateQp", kFromDevice, Lock::Card),
	msg_exact<destroy_qp>(Msg::DestroyQp, "DestroyQp", kFromDevice, Lock::Card),
	msg_exact<modify_qp>(Msg::ModifyQp, "ModifyQp", kFromDevice, Lock::Card),
	msg_exact<query_qp>(Msg::QueryQp, "QueryQp", kFromDevice, Lock::Card),
	msg_exact<query_port>(Msg::QueryPort, "QueryPort", kFromDevice, Lock::Card),
	msg_exact<query_eqn>(Msg::QueryEqn, "QueryEqn", kFromDevice, Lock::Card),
	msg_exact<query_vport>(Msg::QueryVport, "QueryVport", kFromDevice, Lock::Card),
};

} // namespace

uint32_t completion_eqn(uint32_t vector)
{
	/* The completion EQs of the vectors; other EQs are firmware objects. */
	return 0x10 + vector;
}

std::span<const MsgEntry> verbs_messages()
{
	return kVerbsMsgs;
}

} // namespace qorsim
