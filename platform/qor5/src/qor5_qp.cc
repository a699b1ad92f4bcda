// QPs of the simulated devices: creation, verbs state changes and queries,
// state changes by firmware command (qor5dv_devx_qp_modify), posting send
// and receive requests in the card's work-queue format, destruction.
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

#include "qor5/qor5dv.h"
#include "qor5_queues.h"
#include "qorsim/wqe.h"

using qorsim::Message;
using qorsim::Msg;
using namespace qorsim::wqe;

namespace qor5 {

namespace {

// Runs the simulated card's QPs from the process's side: the daemon creates, changes and destroys
// them by request, while posting writes work requests straight into queue memory mapped from the
// daemon. Posting fills entries at a free-running producer index, checks room against a tail
// index, then publishes the new index in the doorbell record. The QP's mutex covers posting and
// the state changes that reset those indexes. Modify, query and firmware commands all end in
// follow_state, which keeps the local state in step with the card's.
uint32_t be32_word(uint32_t v)
{
	uint8_t b[4];
	put_be32(b, v);
	uint32_t out;
	memcpy(&out, b, 4);
	return out;
}

// Reads the state from the mapped doorbell record instead of asking the daemon, so the posting
// paths can check it on every call without a request. qp.state is only the last state this process
// followed.
enum ibv_qp_state card_state(const Qp *qp)
{
	return ibv_qp_state(__atomic_load_n(reinterpret_cast<const uint32_t *>(qp->dbr + kDbrQpState), __ATOMIC_ACQUIRE));
}

// The card's opcode of a verbs send request; false for one it does not take.
bool wqe_opcode(enum ibv_wr_opcode op, uint8_t &out)
{
	switch (op) {
	case IBV_WR_RDMA_WRITE:
		out = kOpRdmaWrite;
		return true;
	case IBV_WR_RDMA_WRITE_WITH_IMM:
		out = kOpRdmaWriteImm;
		return true;
	case IBV_WR_SEND:
		out = kOpSend;
		return true;
	case IBV_WR_SEND_WITH_IMM:
		out = kOpSendImm;
		return true;
	case IBV_WR_RDMA_READ:
		out = kOpRdmaRead;
		return true;
	default:
		return false;
	}
}

// Builds the WQE of one request at producer index `pi` into `w` (up to
// kMaxDs x 16 bytes); returns its size in bytes, or -errno.
int build_wqe(const Qp *qp, const struct ibv_send_wr *wr, uint32_t pi, uint8_t *w)
{
	// The segments after the control segment are built first, because the control segment holds
	// the total size, known only at the end. Every refusal returns before the control segment is
	// written.
	uint8_t op;
	if (!wqe_opcode(wr->opcode, op))
		return -EINVAL;
	if (wr->num_sge < 0 || (wr->num_sge && !wr->sg_list))
		return -EINVAL;
	const bool rdma = op == kOpRdmaWrite || op == kOpRdmaWriteImm || op == kOpRdmaRead;
	const bool inl = wr->send_flags & IBV_SEND_INLINE;
	// A read brings data in from the remote side, so it has no payload that could be placed
	// inline.
	if (inl && op == kOpRdmaRead)
		return -EINVAL;
	// The entry limit applies only to gathered sends. Inline data is copied into the WQE, so its
	// limit is the total byte count checked below.
	if (!inl && uint32_t(wr->num_sge) > qp->cap.max_send_sge)
		return -EINVAL;
	size_t off = kSegBytes;
	// One segment for the remote side: 8 bytes of address, 4 of rkey and 4 of zero padding.
	if (rdma) {
		put_be64(w + off, wr->wr.rdma.remote_addr);
		put_be32(w + off + 8, wr->wr.rdma.rkey);
		memset(w + off + 12, 0, 4);
		off += kSegBytes;
	}
	if (inl) {
		// Summed in 64 bits, so that several large 32-bit lengths cannot wrap to a small total and
		// pass the limit.
		uint64_t total = 0;
		for (int i = 0; i < wr->num_sge; i++)
			total += wr->sg_list[i].length;
		if (total > qp->cap.max_inline_data)
			return -EINVAL;
		put_be32(w + off, uint32_t(total) | kInlineFlag);
		uint8_t *d = w + off + 4;
		for (int i = 0; i < wr->num_sge; i++) {
			memcpy(d, reinterpret_cast<const void *>(uintptr_t(wr->sg_list[i].addr)), wr->sg_list[i].length);
			d += wr->sg_list[i].length;
		}
		// A 4-byte length header and the data, rounded up to whole 16-byte segments. For 20 bytes:
		// 4 + 20 = 24, rounded up to 32, so the last 8 bytes are zeroed.
		const size_t seg = (4 + total + kSegBytes - 1) / kSegBytes * kSegBytes;
		memset(w + off + 4 + total, 0, seg - 4 - total);
		off += seg;
	} else {
		for (int i = 0; i < wr->num_sge; i++) {
			put_be32(w + off, wr->sg_list[i].length);
			put_be32(w + off + 4, wr->sg_list[i].lkey);
			put_be64(w + off + 8, wr->sg_list[i].addr);
			off += kSegBytes;
		}
	}
	// Size in 16-byte units with the control segment included: an RDMA write with two gather
	// entries has 1 + 1 + 2 = 4.
	const uint32_t ds = uint32_t(off / kSegBytes);
	if (ds > kMaxDs)
		return -EINVAL;
	const bool signaled = qp->sig_all || (wr->send_flags & IBV_SEND_SIGNALED);
	// Only the low 16 bits of the producer index fit between the opcode byte and the top byte:
	// index 0x12345 is stored as 0x2345.
	put_be32(w, uint32_t(uint16_t(pi)) << 8 | op);
	// The QP number sits above the 8-bit size: QP 0x1a with 4 units gives 0x1a04.
	put_be32(w + 4, qp->qp.qp_num << 8 | ds);
	w[8] = 0;
	w[9] = w[10] = 0;
	w[11] = uint8_t((signaled ? kCtrlCqUpdate : 0) | ((wr->send_flags & IBV_SEND_SOLICITED) ? kCtrlSolicited : 0));
	// Verbs already hold the immediate value in network byte order, so it is copied without a
	// swap.
	if (op == kOpSendImm || op == kOpRdmaWriteImm)
		memcpy(w + 12, &wr->imm_data, 4);
	else
		memset(w + 12, 0, 4);
	return int(off);
}

// Posts the list in order and stops at the first request that fails. Those before it stay posted
// and are still announced by the doorbell, and bad_wr points at the one that failed.
int post_send(struct ibv_qp *ibqp, struct ibv_send_wr *wr, struct ibv_send_wr **bad_wr)
{
	Qp *qp = reinterpret_cast<Qp *>(ibqp);
	std::lock_guard<std::mutex> lk(qp->mu);
	const enum ibv_qp_state st = card_state(qp);
	int err = 0;
	const struct ibv_send_wr *last = nullptr;
	uint8_t w[kMaxDs * kSegBytes];
	if (!qp->sq_wqe_cnt || st == IBV_QPS_RESET || st == IBV_QPS_INIT || st == IBV_QPS_RTR)
		err = EINVAL; /* nothing is sent before RTS */
	// The ring size is a power of two, which create_qp checks, so the mask replaces a modulo. With
	// no send queue the mask is meaningless, but err is already set and the loop does not run.
	const uint32_t mask = qp->sq_wqe_cnt - 1;
	for (; wr && !err; wr = wr->next) {
		const int bytes = build_wqe(qp, wr, qp->sq_pi, w);
		if (bytes < 0) {
			err = -bytes;
			break;
		}
		// Queue space is counted in blocks of kSendBb bytes, rounded up. If a block were 64 bytes,
		// an 80-byte WQE would take 2.
		const uint32_t bbs = uint32_t((size_t(bytes) + kSendBb - 1) / kSendBb);
		// Both indexes run freely and wrap at 32 bits; the unsigned difference stays right across
		// the wrap. Producer 2 with tail 0xfffffffe gives 4 blocks in use.
		const uint32_t used = qp->sq_pi - qp->sq_tail.load(std::memory_order_acquire);
		if (used + bbs > qp->sq_wqe_cnt) {
			err = ENOMEM; /* the send queue is full */
			break;
		}
		// Copied block by block with the index masked each time, so a WQE that starts in the last
		// slot continues in slot 0. The last block may be partly filled; the size in the control
		// segment tells how much counts.
		for (uint32_t bb = 0; bb < bbs; bb++) {
			const size_t n = std::min<size_t>(kSendBb, size_t(bytes) - bb * kSendBb);
			memcpy(qp->sq + uint64_t((qp->sq_pi + bb) & mask) * kSendBb, w + bb * kSendBb, n);
		}
		// Both arrays are indexed by the WQE's first block; sq_next records where the following
		// WQE starts, as a WQE can span several blocks.
		qp->sq_wrid[qp->sq_pi & mask] = wr->wr_id;
		qp->sq_next[qp->sq_pi & mask] = qp->sq_pi + bbs;
		qp->sq_pi += bbs;
		last = wr;
	}
	if (err && bad_wr)
		*bad_wr = wr;
	if (last) {
		/* Doorbell: the record, then the register, then the engine's doorbell. */
		__atomic_store_n(reinterpret_cast<uint32_t *>(qp->dbr + kDbrSend), be32_word(qp->sq_pi & 0xffff),
				 __ATOMIC_RELEASE);
		uint64_t ctrl;
		memcpy(&ctrl, w, sizeof(ctrl));
		__atomic_store_n(reinterpret_cast<uint64_t *>(qp->uar + kUarSendDb), ctrl, __ATOMIC_RELEASE);
		if (!marked_direct(qp->dbr))
			qp->db.ring();
	}
	return err;
}

// Like post_send, keeps the requests before a failing one and points bad_wr at that one. Receives
// are accepted in any state but RESET, so buffers can be queued before the QP is ready to receive.
int post_recv(struct ibv_qp *ibqp, struct ibv_recv_wr *wr, struct ibv_recv_wr **bad_wr)
{
	Qp *qp = reinterpret_cast<Qp *>(ibqp);
	std::lock_guard<std::mutex> lk(qp->mu);
	int err = 0;
	bool posted = false;
	if (!qp->rq_wqe_cnt || card_state(qp) == IBV_QPS_RESET)
		err = EINVAL;
	const uint32_t segs = qp->rq_stride / uint32_t(kRecvSegBytes);
	for (; wr && !err; wr = wr->next) {
		if (wr->num_sge < 0 || uint32_t(wr->num_sge) > qp->cap.max_recv_sge || (wr->num_sge && !wr->sg_list)) {
			err = EINVAL;
			break;
		}
		// Each receive request takes exactly one fixed-size entry, so the difference of the
		// indexes is the number of entries in use.
		if (qp->rq_pi - qp->rq_tail.load(std::memory_order_acquire) >= qp->rq_wqe_cnt) {
			err = ENOMEM; /* the receive queue is full */
			break;
		}
		uint8_t *e = qp->rq + uint64_t(qp->rq_pi & (qp->rq_wqe_cnt - 1)) * qp->rq_stride;
		for (int i = 0; i < wr->num_sge; i++) {
			put_be32(e + i * kRecvSegBytes, wr->sg_list[i].length);
			put_be32(e + i * kRecvSegBytes + 4, wr->sg_list[i].lkey);
			put_be64(e + i * kRecvSegBytes + 8, wr->sg_list[i].addr);
		}
		// An entry with room for 4 segments and a list of 2 gets a terminator in the third: zero
		// length and the invalid key. This also hides what an earlier request left in the slot. A
		// full list needs none.
		if (uint32_t(wr->num_sge) < segs) {
			/* The list ends early. */
			uint8_t *t = e + wr->num_sge * kRecvSegBytes;
			put_be32(t, 0);
			put_be32(t + 4, kInvalidLkey);
			put_be64(t + 8, 0);
		}
		qp->rq_wrid[qp->rq_pi & (qp->rq_wqe_cnt - 1)] = wr->wr_id;
		qp->rq_pi++;
		posted = true;
	}
	if (err && bad_wr)
		*bad_wr = wr;
	if (posted) {
		// The release store comes after the entries are written, so a reader that sees the new
		// index also sees their contents. The record holds the low 16 bits of the index in
		// big-endian order.
		__atomic_store_n(reinterpret_cast<uint32_t *>(qp->dbr + kDbrRecv), be32_word(qp->rq_pi & 0xffff),
				 __ATOMIC_RELEASE);
		// Skipped once qp_view has marked the queue as used directly.
		if (!marked_direct(qp->dbr))
			qp->db.ring();
	}
	return err;
}

// Fields not set here, such as pkey_index, stay zero. The capabilities come from the local QP,
// because the values granted at creation are kept there.
void fill_attr(const qorsim::QpAttrReply &a, const Qp *qp, struct ibv_qp_attr *attr)
{
	memset(attr, 0, sizeof(*attr));
	attr->qp_state = ibv_qp_state(a.state);
	attr->cur_qp_state = ibv_qp_state(a.state);
	attr->path_mtu = ibv_mtu(a.path_mtu);
	attr->qp_access_flags = int(a.qp_access_flags);
	attr->dest_qp_num = a.dest_qp_num;
	attr->rq_psn = a.rq_psn;
	attr->sq_psn = a.sq_psn;
	attr->port_num = a.port_num;
	attr->max_rd_atomic = a.max_rd_atomic;
	attr->max_dest_rd_atomic = a.max_dest_rd_atomic;
	attr->min_rnr_timer = a.min_rnr_timer;
	attr->timeout = a.timeout;
	attr->retry_cnt = a.retry_cnt;
	attr->rnr_retry = a.rnr_retry;
	attr->cap = qp->cap;
}

// What the QP's state means for this process's posting state.
// A request on a QP whose reply is its attributes: 0 with `out` filled, or -errno.
int qp_attr_call(Qp *qp, Msg type, const void *req, size_t len, qorsim::QpAttrReply &out)
{
	Message reply;
	int ret = context_call(qp->ctx, type, req, len, reply);
	if (ret == 0 && reply.payload.size() != sizeof(out))
		ret = -EPROTO;
	if (ret)
		return ret;
	memcpy(&out, reply.payload.data(), sizeof(out));
	return 0;
}

// Indexes are cleared only on the change into RESET, not each time RESET is reported again. The
// lock keeps a post in another thread from running between the clearing and the new state.
void follow_state(Qp *qp, enum ibv_qp_state st)
{
	std::lock_guard<std::mutex> lk(qp->mu);
	if (st == IBV_QPS_RESET && qp->qp.state != IBV_QPS_RESET)
		qp_reset_indexes(qp);
	qp->qp.state = st;
}

} // namespace

void init_qp_ops(struct ibv_context *ctx)
{
	ctx->ops.post_send = post_send;
	ctx->ops.post_recv = post_recv;
}

// Takes no lock itself; follow_state calls it with the QP's mutex held. The work request id arrays
// keep their old contents, which new posts overwrite.
void qp_reset_indexes(Qp *qp)
{
	qp->sq_pi = 0;
	qp->sq_tail.store(0);
	qp->rq_pi = 0;
	qp->rq_tail.store(0);
}

// Gives the caller pointers into the mapped ring itself, not copies, so they are usable only as
// long as the QP exists. A QP that is not ours is -EINVAL here, the same as a null one.
int qp_view(struct ibv_qp *ibqp, struct qor5dv_qp *out)
{
	Qp *qp = find_qp(ibqp);
	if (!qp || !out)
		return -EINVAL;
	out->dbrec = reinterpret_cast<volatile uint32_t *>(qp->dbr);
	out->sq.buf = qp->sq;
	out->sq.wqe_cnt = qp->sq_wqe_cnt;
	out->sq.stride = uint32_t(kSendBb);
	out->rq.buf = qp->rq;
	out->rq.wqe_cnt = qp->rq_wqe_cnt;
	out->rq.stride = qp->rq_stride;
	out->bf.reg = qp->uar + kUarSendDb;
	out->bf.size = 0; /* not write-combining */
	out->comp_mask = 0;
	// From here on post_send and post_recv see the mark and leave the engine's doorbell alone.
	mark_direct(qp->dbr, qp->db);
	return 0;
}

namespace verbs {

struct ibv_qp *create_qp(struct ibv_pd *pd, struct ibv_qp_init_attr *attr)
{
	Context *c = find_context(pd->context);
	if (!c || !attr) {
		errno = EINVAL;
		return nullptr;
	}
	Cq *scq = find_cq(attr->send_cq);
	Cq *rcq = find_cq(attr->recv_cq);
	// Both CQs must be ours and on the PD's own context, since the request names them by numbers
	// sent on that context's session.
	if (!scq || !rcq || scq->ctx != c || rcq->ctx != c) {
		errno = EINVAL;
		return nullptr;
	}
	if (attr->srq || attr->qp_type != IBV_QPT_RC) {
		errno = EOPNOTSUPP;
		return nullptr;
	}
	qorsim::CreateQpReq req{pd->handle,
				scq->cqn,
				rcq->cqn,
				uint32_t(attr->qp_type),
				attr->cap.max_send_wr,
				attr->cap.max_recv_wr,
				attr->cap.max_send_sge,
				attr->cap.max_recv_sge,
				attr->cap.max_inline_data,
				uint32_t(attr->sq_sig_all ? 1 : 0)};
	Message reply;
	int ret = context_call(c, Msg::CreateQp, &req, sizeof(req), reply);
	if (ret == 0 && (reply.payload.size() != sizeof(qorsim::QpReply) || reply.fds.size() < 2))
		ret = -EPROTO;
	if (ret) {
		errno = -ret;
		return nullptr;
	}
	qorsim::QpReply r;
	memcpy(&r, reply.payload.data(), sizeof(r));
	auto *qp = new Qp();
	ret = qp->ring.map(reply.fds[0], r.ring_bytes);
	// Zero passes as an absent queue: 8 & 7 is 0, while 12 & 11 is 8 and is refused. Posting masks
	// its indexes with the count minus one, so any other count would hit wrong slots.
	auto pow2_or_0 = [](uint32_t v) { return (v & (v - 1)) == 0; };
	// Every offset is checked against the mapped size before a pointer is formed from it. The
	// counts are widened to 64 bits first, so the products cannot wrap.
	if (ret == 0 &&
	    (!pow2_or_0(r.sq_wqe_cnt) || !pow2_or_0(r.rq_wqe_cnt) || !r.rq_stride ||
	     r.rq_off + uint64_t(r.rq_wqe_cnt) * r.rq_stride > r.ring_bytes ||
	     r.sq_off + uint64_t(r.sq_wqe_cnt) * kSendBb > r.ring_bytes || r.dbr_off + 64 > r.ring_bytes ||
	     r.uar_off + kUarBytes > r.ring_bytes))
		ret = -EPROTO;
	if (ret) {
		// The daemon has already made the QP by now, so it is told to destroy it; the result is
		// ignored and the caller gets the first error.
		qorsim::ObjHandleReq d{r.handle};
		Message dr;
		(void)context_call(c, Msg::DestroyQp, &d, sizeof(d), dr);
		delete qp;
		errno = -ret;
		return nullptr;
	}
	qp->ctx = c;
	qp->handle = r.handle;
	qp->rq = qp->ring.base + r.rq_off;
	qp->sq = qp->ring.base + r.sq_off;
	qp->dbr = qp->ring.base + r.dbr_off;
	qp->uar = qp->ring.base + r.uar_off;
	if (qp->db.take(reply, r.doorbell_slot) != 0) {
		qorsim::ObjHandleReq d{r.handle};
		Message dr;
		(void)context_call(c, Msg::DestroyQp, &d, sizeof(d), dr);
		delete qp;
		errno = EPROTO;
		return nullptr;
	}
	qp->sq_wqe_cnt = r.sq_wqe_cnt;
	qp->rq_wqe_cnt = r.rq_wqe_cnt;
	qp->rq_stride = r.rq_stride;
	// The limits come from the reply and may differ from those asked for; they are what posting
	// checks against and what the caller gets back in attr->cap.
	qp->cap.max_send_wr = r.max_send_wr;
	qp->cap.max_recv_wr = r.max_recv_wr;
	qp->cap.max_send_sge = r.max_send_sge;
	qp->cap.max_recv_sge = r.max_recv_sge;
	qp->cap.max_inline_data = r.max_inline_data;
	qp->sig_all = attr->sq_sig_all != 0;
	qp->sq_wrid.assign(r.sq_wqe_cnt, 0);
	qp->sq_next.assign(r.sq_wqe_cnt, 0);
	qp->rq_wrid.assign(r.rq_wqe_cnt, 0);
	qp->qp.context = pd->context;
	qp->qp.qp_context = attr->qp_context;
	qp->qp.pd = pd;
	qp->qp.send_cq = attr->send_cq;
	qp->qp.recv_cq = attr->recv_cq;
	qp->qp.srq = nullptr;
	// The verbs field holds only 32 bits; requests to the daemon use the full handle kept in
	// qp->handle.
	qp->qp.handle = uint32_t(r.handle);
	qp->qp.qp_num = r.qpn;
	qp->qp.state = IBV_QPS_RESET;
	qp->qp.qp_type = IBV_QPT_RC;
	pthread_mutex_init(&qp->qp.mutex, nullptr);
	pthread_cond_init(&qp->qp.cond, nullptr);
	attr->cap = qp->cap;
	// Registered last, so that a lookup from another thread cannot find a half-filled QP.
	register_qp(qp);
	return &qp->qp;
}

// Returns a positive errno, as the verbs call does. Every attribute is copied whether or not it is
// selected; attr_mask goes along to say which ones count.
int modify_qp(Qp *qp, struct ibv_qp_attr *attr, int attr_mask)
{
	if (!attr)
		return EINVAL;
	qorsim::ModifyQpReq req{};
	req.handle = qp->handle;
	req.attr_mask = uint32_t(attr_mask);
	req.qp_state = attr->qp_state;
	req.cur_qp_state = attr->cur_qp_state;
	req.path_mtu = attr->path_mtu;
	req.qp_access_flags = uint32_t(attr->qp_access_flags);
	req.dest_qp_num = attr->dest_qp_num;
	req.rq_psn = attr->rq_psn;
	req.sq_psn = attr->sq_psn;
	req.pkey_index = attr->pkey_index;
	req.port_num = attr->port_num;
	req.max_rd_atomic = attr->max_rd_atomic;
	req.max_dest_rd_atomic = attr->max_dest_rd_atomic;
	req.min_rnr_timer = attr->min_rnr_timer;
	req.timeout = attr->timeout;
	req.retry_cnt = attr->retry_cnt;
	req.rnr_retry = attr->rnr_retry;
	qorsim::QpAttrReply a;
	if (int ret = qp_attr_call(qp, Msg::ModifyQp, &req, sizeof(req), a))
		return -ret;
	// The state comes from the reply, not from attr: a change that does not select the state may
	// leave attr->qp_state unset.
	follow_state(qp, ibv_qp_state(a.state));
	return 0;
}

int query_qp(Qp *qp, struct ibv_qp_attr *attr, int /* attr_mask: every attribute is filled */,
	     struct ibv_qp_init_attr *init_attr)
{
	if (!attr || !init_attr)
		return EINVAL;
	qorsim::ObjHandleReq req{qp->handle};
	qorsim::QpAttrReply a;
	if (int ret = qp_attr_call(qp, Msg::QueryQp, &req, sizeof(req), a))
		return -ret;
	fill_attr(a, qp, attr);
	// A query also brings the local state up to date, and resets the indexes if it finds the QP
	// newly in RESET.
	follow_state(qp, attr->qp_state);
	memset(init_attr, 0, sizeof(*init_attr));
	init_attr->qp_context = qp->qp.qp_context;
	init_attr->send_cq = qp->qp.send_cq;
	init_attr->recv_cq = qp->qp.recv_cq;
	init_attr->cap = qp->cap;
	init_attr->qp_type = IBV_QPT_RC;
	init_attr->sq_sig_all = qp->sig_all;
	return 0;
}

int destroy_qp(Qp *qp)
{
	// The daemon goes first. If it refuses, the QP stays registered and usable and the caller may
	// try again; if the daemon is already gone, this reports 0 and the local cleanup goes on.
	if (int ret = destroy_queue_object(qp->ctx, Msg::DestroyQp, qp->handle))
		return -ret;
	unregister_qp(qp);
	pthread_mutex_destroy(&qp->qp.mutex);
	pthread_cond_destroy(&qp->qp.cond);
	delete qp;
	return 0;
}

} // namespace verbs

} // namespace qor5

using namespace qor5;

extern "C" int qor5dv_devx_qp_modify(struct ibv_qp *ibqp, const void *in, size_t inlen, void *out, size_t outlen)
{
	Qp *qp = find_qp(ibqp);
	int ret;
	if (!qp) {
		ret = ibqp ? -EOPNOTSUPP : -EINVAL;
	} else {
		ret = object_mailbox(qp->ctx, Msg::ObjModify, qp->handle, in, inlen, out, outlen);
		// The command's contents are not parsed here, so the new state is read back from the
		// card's record. This is done even when the command failed, so that the local state
		// matches what the card shows.
		follow_state(qp, card_state(qp));
	}
	if (ret)
		errno = -ret;
	return ret;
}
