// Completion channels and CQs of the simulated devices: creation (verbs and
// with direct attributes), polling, arming, completion events, destruction.
#include <sys/socket.h>
#include <unistd.h>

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

// Verbs work-completion status of a CQE syndrome.
enum ibv_wc_status wc_status(uint8_t syndrome)
{
	switch (syndrome) {
	case kSynLocalLength:
		return IBV_WC_LOC_LEN_ERR;
	case kSynLocalQpOp:
		return IBV_WC_LOC_QP_OP_ERR;
	case kSynLocalProtection:
		return IBV_WC_LOC_PROT_ERR;
	case kSynWrFlushed:
		return IBV_WC_WR_FLUSH_ERR;
	case kSynMwBind:
		return IBV_WC_MW_BIND_ERR;
	case kSynBadResponse:
		return IBV_WC_BAD_RESP_ERR;
	case kSynLocalAccess:
		return IBV_WC_LOC_ACCESS_ERR;
	case kSynRemoteInvalidRequest:
		return IBV_WC_REM_INV_REQ_ERR;
	case kSynRemoteAccess:
		return IBV_WC_REM_ACCESS_ERR;
	case kSynRemoteOp:
		return IBV_WC_REM_OP_ERR;
	case kSynRetryExceeded:
		return IBV_WC_RETRY_EXC_ERR;
	case kSynRnrRetryExceeded:
		return IBV_WC_RNR_RETRY_EXC_ERR;
	case kSynRemoteAborted:
		return IBV_WC_REM_ABORT_ERR;
	// A syndrome with no case above still reaches the caller as a failure, never as success.
	default:
		return IBV_WC_GENERAL_ERR;
	}
}

// A CQE carries the opcode of the work request it completes. Writes with and without immediate
// data report the same verbs opcode, and whatever is neither a write nor a read is reported as a
// send.
enum ibv_wc_opcode send_wc_opcode(uint8_t wqe_opcode)
{
	switch (wqe_opcode) {
	case kOpRdmaWrite:
	case kOpRdmaWriteImm:
		return IBV_WC_RDMA_WRITE;
	case kOpRdmaRead:
		return IBV_WC_RDMA_READ;
	default:
		return IBV_WC_SEND;
	}
}

// Fills `wc` from one CQE; false when no QP of this process owns it (the
// entry is consumed and skipped). Called with the registry held shared.
bool parse_cqe(const uint8_t *e, uint8_t opcode, struct ibv_wc *wc)
{
	// One big-endian word holds two values: 0x08000123 means WQE opcode 0x08 in the top byte and
	// QP number 0x123 in the low 24 bits.
	const uint32_t op_qpn = be32(e + kCqeOpQpn);
	const uint32_t qpn = op_qpn & 0xffffff;
	const uint8_t wqe_opcode = uint8_t(op_qpn >> 24);
	const uint16_t counter = be16(e + kCqeWqeCounter);
	Qp *qp = qp_by_num_locked(qpn);
	if (!qp)
		return false;
	memset(wc, 0, sizeof(*wc));
	wc->qp_num = qpn;
	wc->vendor_err = e[kCqeVendorSyndrome];
	switch (opcode) {
	case kCqeReq:
	case kCqeReqErr: {
		// A QP without a send ring has no slot to look up, and the mask below would become all
		// ones and index outside the arrays.
		if (!qp->sq_wqe_cnt)
			return false;
		// The counter runs on past the ring size, so it is masked to a slot: counter 300 in a ring
		// of 256 is slot 44. This holds only while the ring size is a power of two.
		const uint32_t idx = counter & (qp->sq_wqe_cnt - 1);
		wc->wr_id = qp->sq_wrid[idx];
		// The tail jumps to the position recorded for this slot instead of rising by one, so one
		// completion can release several slots. The release store comes after the wr_id read, so a
		// thread that loads the tail with acquire cannot reuse the slot too early.
		qp->sq_tail.store(qp->sq_next[idx], std::memory_order_release);
		wc->opcode = send_wc_opcode(wqe_opcode);
		wc->status = opcode == kCqeReq ? IBV_WC_SUCCESS : wc_status(e[kCqeSyndrome]);
		if (wc->opcode == IBV_WC_RDMA_READ)
			wc->byte_len = be32(e + kCqeByteCount);
		return true;
	}
	// Every opcode other than the two requester ones lands here and consumes one receive entry, so
	// the tail rises by exactly one per CQE.
	default: {
		if (!qp->rq_wqe_cnt)
			return false;
		const uint32_t idx = counter & (qp->rq_wqe_cnt - 1);
		wc->wr_id = qp->rq_wrid[idx];
		qp->rq_tail.fetch_add(1, std::memory_order_release);
		wc->byte_len = be32(e + kCqeByteCount);
		wc->status = opcode == kCqeRespErr ? wc_status(e[kCqeSyndrome]) : IBV_WC_SUCCESS;
		wc->opcode = opcode == kCqeRespWrImm ? IBV_WC_RECV_RDMA_WITH_IMM : IBV_WC_RECV;
		if (opcode == kCqeRespWrImm || opcode == kCqeRespSendImm) {
			wc->wc_flags |= IBV_WC_WITH_IMM;
			// The immediate is copied without a byte swap because verbs hands imm_data to the
			// caller in network byte order.
			memcpy(&wc->imm_data, e + kCqeImm, 4);
		}
		return true;
	}
	}
}

// Consumes entries under the CQ's mutex until the ring is empty or `wc` is full, then publishes
// the new consumer index. The result counts filled entries only, so it can be lower than the
// number of CQEs consumed.
int poll_cq(struct ibv_cq *ibcq, int num_entries, struct ibv_wc *wc)
{
	Cq *cq = reinterpret_cast<Cq *>(ibcq);
	if (num_entries < 0 || (num_entries && !wc))
		return -EINVAL;
	std::lock_guard<std::mutex> lk(cq->mu);
	int n = 0;
	const uint32_t mask = cq->cqe_cnt - 1;
	/* The registry is locked only when there is an entry to parse. */
	bool locked = false;
	while (n < num_entries) {
		// The consumer index is free-running and only masked for the address. In a 128-byte slot
		// the CQE proper is the second 64 bytes, hence the offset.
		const uint8_t *slot = cq->ring.base + uint64_t(cq->ci & mask) * cq->cqe_size;
		const uint8_t *e = slot + (cq->cqe_size == 128 ? 64 : 0);
		// This byte says whether the entry is valid, so it is loaded first and with acquire.
		// Otherwise the other fields could be read before the producer's writes to them are
		// visible.
		const uint8_t op_own = __atomic_load_n(e + kCqeOpOwn, __ATOMIC_ACQUIRE);
		const uint8_t opcode = op_own >> 4;
		// The expected owner bit flips on each pass over the ring: with 256 entries, indexes 0-255
		// expect 0 and 256-511 expect 1. An entry left over from the previous pass therefore has
		// the wrong bit and ends the loop.
		const uint8_t owner = (cq->ci & cq->cqe_cnt) ? 1 : 0;
		if (opcode == kCqeInvalid || (op_own & kOwnerBit) != owner)
			break;
		if (!locked) {
			registry_lock_shared();
			locked = true;
		}
		// The index moves before parsing, so an entry that parse_cqe() rejects is still consumed,
		// and the next one reuses wc[n].
		cq->ci++;
		if (parse_cqe(e, opcode, &wc[n]))
			n++;
	}
	if (locked)
		registry_unlock_shared();
	/* Hand the entries back to the card. */
	uint8_t ci_be[4];
	// The record holds the low 24 bits in big-endian order. The bytes go through a 32-bit variable
	// so that they are published by one atomic store, even when nothing was returned, because
	// skipped entries must be handed back too.
	put_be32(ci_be, cq->ci & 0xffffff);
	uint32_t v;
	memcpy(&v, ci_be, 4);
	__atomic_store_n(reinterpret_cast<uint32_t *>(cq->dbr + kDbrCqCi), v, __ATOMIC_RELEASE);
	// The overrun is reported only when this call returned no completion, so the ones still
	// readable are delivered first.
	if (!n && __atomic_load_n(reinterpret_cast<const uint32_t *>(cq->dbr + kDbrCqStatus), __ATOMIC_ACQUIRE) &
			  kCqStatusOverrun)
		return -EOVERFLOW; /* the CQ lost completions: it is in error */
	return n;
}

int req_notify_cq(struct ibv_cq *ibcq, int solicited_only)
{
	Cq *cq = reinterpret_cast<Cq *>(ibcq);
	std::lock_guard<std::mutex> lk(cq->mu);
	// Bits 28-29 hold the arm sequence number modulo 4 and the low 24 bits the consumer index. For
	// example arm_sn 5 and ci 0x1000002, not solicited, give 0x10000002.
	const uint32_t word = (cq->arm_sn & 3) << 28 | (solicited_only ? kArmSolicited : 0) | (cq->ci & 0xffffff);
	uint8_t b[8];
	put_be32(b, word);
	uint32_t v;
	memcpy(&v, b, 4);
	__atomic_store_n(reinterpret_cast<uint32_t *>(cq->dbr + kDbrCqArm), v, __ATOMIC_RELEASE);
	// The register takes the arm word followed by the CQ number as a single 64-bit store. It is
	// written after the doorbell record, so the record already holds the same arm word.
	put_be32(b + 4, cq->cqn);
	uint64_t db;
	memcpy(&db, b, 8);
	__atomic_store_n(reinterpret_cast<uint64_t *>(cq->uar + kUarCqArm), db, __ATOMIC_SEQ_CST);
	cq->arm_sn++;
	cq->db.ring();
	return 0;
}

// Asks the simulator for the CQ, maps the returned memory, and builds the local object over it.
// Once the reply is accepted, each failure path sends DestroyCq before deleting the local object,
// so that the remote CQ is not left behind.
struct ibv_cq_ex *create_cq(Context *c, uint32_t cqe, void *cq_context, struct ibv_comp_channel *channel,
			    uint32_t comp_vector, uint32_t cqe_size, uint32_t flags)
{
	CompChannel *ch = nullptr;
	if (channel) {
		ch = find_channel(channel);
		if (!ch || ch->ctx != c) {
			errno = EINVAL;
			return nullptr;
		}
	}
	qorsim::CreateCqReq req{cqe, comp_vector, ch ? ch->id : 0, cqe_size, flags};
	Message reply;
	int ret = context_call(c, Msg::CreateCq, &req, sizeof(req), reply);
	if (ret == 0 && (reply.payload.size() != sizeof(qorsim::CqReply) || reply.fds.size() < 2))
		ret = -EPROTO;
	if (ret) {
		errno = -ret;
		return nullptr;
	}
	qorsim::CqReply r;
	memcpy(&r, reply.payload.data(), sizeof(r));
	auto *cq = new Cq();
	cq->ctx = c;
	cq->channel = ch;
	cq->handle = r.handle;
	cq->cqn = r.cqn;
	cq->cqe_cnt = r.cqe_cnt;
	cq->cqe_size = r.cqe_size;
	ret = cq->ring.map(reply.fds[0], r.ring_bytes);
	// The mapping must hold the CQEs from offset 0, then the doorbell record, then the doorbell
	// page. With 256 entries of 64 bytes, dbr_off must be at least 16384. The count must be a
	// power of two because polling uses it as a mask and as the owner bit.
	if (ret == 0 && (r.dbr_off + 64 > r.ring_bytes || r.uar_off + kUarBytes > r.ring_bytes || !r.cqe_cnt ||
			 (r.cqe_cnt & (r.cqe_cnt - 1)) || uint64_t(r.cqe_cnt) * r.cqe_size > r.dbr_off))
		ret = -EPROTO;
	if (ret) {
		qorsim::ObjHandleReq d{r.handle};
		Message dr;
		(void)context_call(c, Msg::DestroyCq, &d, sizeof(d), dr);
		delete cq;
		errno = -ret;
		return nullptr;
	}
	cq->dbr = cq->ring.base + r.dbr_off;
	cq->uar = cq->ring.base + r.uar_off;
	if (cq->db.take(reply, r.doorbell_slot) != 0) {
		qorsim::ObjHandleReq d{r.handle};
		Message dr;
		(void)context_call(c, Msg::DestroyCq, &d, sizeof(d), dr);
		delete cq;
		errno = EPROTO;
		return nullptr;
	}
	cq->ex.context = &c->ctx;
	cq->ex.channel = channel;
	cq->ex.cq_context = cq_context;
	cq->ex.handle = uint32_t(r.handle);
	// The advertised capacity is one less than the ring: 256 slots report 255.
	cq->ex.cqe = int(r.cqe_cnt - 1);
	pthread_mutex_init(&cq->ex.mutex, nullptr);
	pthread_cond_init(&cq->ex.cond, nullptr);
	// The channel is counted only when nothing can fail any more, so the error paths above have no
	// count to undo.
	if (ch) {
		pthread_mutex_lock(&c->ctx.mutex);
		ch->pub.refcnt++;
		pthread_mutex_unlock(&c->ctx.mutex);
	}
	// Registration comes last because it lets get_cq_event() find the CQ by number, and by then
	// its fields must be filled.
	register_cq(cq);
	return &cq->ex;
}

} // namespace

void init_queue_ops(struct ibv_context *ctx)
{
	// ibv_poll_cq() and ibv_req_notify_cq() are inline wrappers that call through this table.
	ctx->ops.poll_cq = poll_cq;
	ctx->ops.req_notify_cq = req_notify_cq;
	init_qp_ops(ctx);
}

// The view borrows pointers into the CQ's own mapping and takes no reference, so it must not be
// used after the CQ is destroyed.
int cq_view(struct ibv_cq *ibcq, struct qor5dv_cq *out)
{
	Cq *cq = find_cq(ibcq);
	if (!cq || !out)
		return -EINVAL;
	out->buf = cq->ring.base;
	out->dbrec = reinterpret_cast<volatile uint32_t *>(cq->dbr);
	out->cqe_cnt = cq->cqe_cnt;
	out->cqe_size = cq->cqe_size;
	out->cq_uar = cq->uar;
	out->cqn = cq->cqn;
	mark_direct(cq->dbr, cq->db);
	out->comp_mask = 0;
	return 0;
}

namespace verbs {

struct ibv_comp_channel *create_comp_channel(Context *c)
{
	uint64_t id = 0;
	int fd = -1;
	if (int ret = open_event_channel(c, &id, &fd)) {
		errno = -ret;
		return nullptr;
	}
	auto *ch = new CompChannel{};
	ch->pub.context = &c->ctx;
	ch->pub.fd = fd;
	ch->pub.refcnt = 0;
	ch->ctx = c;
	ch->id = id;
	register_channel(ch);
	return &ch->pub;
}

// Returns a positive errno value, as verbs destroy calls do. A busy channel is left untouched and
// can be destroyed later.
int destroy_comp_channel(CompChannel *ch)
{
	pthread_mutex_lock(&ch->ctx->ctx.mutex);
	const bool busy = ch->pub.refcnt != 0;
	pthread_mutex_unlock(&ch->ctx->ctx.mutex);
	if (busy)
		return EBUSY; /* CQs still report to it */
	unregister_channel(ch);
	if (find_context(&ch->ctx->ctx)) {
		qorsim::ChannelReply cr{ch->id};
		Message reply;
		(void)context_call(ch->ctx, Msg::EventChannelDestroy, &cr, sizeof(cr), reply);
	}
	close(ch->pub.fd);
	delete ch;
	return 0;
}

struct ibv_cq *create_cq(Context *c, int cqe, void *cq_context, struct ibv_comp_channel *channel, int comp_vector)
{
	// Negative values are refused before the casts below, where -1 would turn into 4294967295.
	if (cqe <= 0 || comp_vector < 0) {
		errno = EINVAL;
		return nullptr;
	}
	struct ibv_cq_ex *ex =
		qor5::create_cq(c, uint32_t(cqe), cq_context, channel, uint32_t(comp_vector), 64, 0);
	return ex ? ibv_cq_ex_to_cq(ex) : nullptr;
}

int destroy_cq(Cq *cq)
{
	// The remote CQ goes first: if that is refused, nothing local has changed and the caller can
	// try again.
	if (int ret = destroy_queue_object(cq->ctx, Msg::DestroyCq, cq->handle))
		return -ret; /* EBUSY: a QP still completes into it */
	/* Every event handed out must have been acknowledged. */
	pthread_mutex_lock(&cq->ex.mutex);
	// Blocks until ack_cq_events() has caught up. With three events delivered, acknowledging two
	// wakes this thread but the loop waits again for the third.
	while (cq->ex.comp_events_completed != cq->events_delivered)
		pthread_cond_wait(&cq->ex.cond, &cq->ex.mutex);
	pthread_mutex_unlock(&cq->ex.mutex);
	unregister_cq(cq);
	if (cq->channel) {
		pthread_mutex_lock(&cq->ctx->ctx.mutex);
		cq->channel->pub.refcnt--;
		pthread_mutex_unlock(&cq->ctx->ctx.mutex);
	}
	pthread_mutex_destroy(&cq->ex.mutex);
	pthread_cond_destroy(&cq->ex.cond);
	delete cq;
	return 0;
}

int get_cq_event(CompChannel *ch, struct ibv_cq **cq_out, void **cq_context)
{
	if (!cq_out || !cq_context) {
		errno = EINVAL;
		return -1;
	}
	for (;;) {
		qorsim::EventRecord rec;
		ssize_t n;
		do {
			n = recv(ch->pub.fd, &rec, sizeof(rec), 0);
		} while (n < 0 && errno == EINTR);
		if (n < 0)
			return -1; /* EAGAIN on a non-blocking channel with nothing pending */
		if (n == 0) {
			errno = ENODEV;
			return -1;
		}
		if (size_t(n) < sizeof(rec))
			continue;
		/* An event of a CQ already destroyed is dropped. */
		registry_lock_shared();
		// The low 32 bits of the cookie are the CQ number. The channel is compared as well, since
		// a matching number alone does not prove that the event was meant for this CQ.
		Cq *cq = cq_by_num_locked(uint32_t(rec.cookie));
		if (cq && cq->channel == ch) {
			pthread_mutex_lock(&cq->ex.mutex);
			// Counted before the event is handed out, so that destroy_cq() waits for its
			// acknowledgement.
			cq->events_delivered++;
			pthread_mutex_unlock(&cq->ex.mutex);
			*cq_out = ibv_cq_ex_to_cq(&cq->ex);
			*cq_context = cq->ex.cq_context;
			registry_unlock_shared();
			return 0;
		}
		registry_unlock_shared();
	}
}

void ack_cq_events(Cq *cq, unsigned int nevents)
{
	pthread_mutex_lock(&cq->ex.mutex);
	cq->ex.comp_events_completed += nevents;
	pthread_cond_broadcast(&cq->ex.cond);
	pthread_mutex_unlock(&cq->ex.mutex);
}

} // namespace verbs

} // namespace qor5

using namespace qor5;

extern "C" {

struct ibv_cq_ex *qor5dv_create_cq(struct ibv_context *context, struct ibv_cq_init_attr_ex *cq_attr,
				   struct qor5dv_cq_init_attr *qor5_cq_attr)
{
	Context *c = find_context(context);
	if (!c) {
		errno = context ? EOPNOTSUPP : EINVAL;
		return nullptr;
	}
	if (!cq_attr || !cq_attr->cqe) {
		errno = EINVAL;
		return nullptr;
	}
	if (cq_attr->comp_mask & ~uint32_t(IBV_CQ_INIT_ATTR_MASK_FLAGS)) {
		errno = EOPNOTSUPP;
		return nullptr;
	}
	uint32_t flags = 0;
	if (cq_attr->comp_mask & IBV_CQ_INIT_ATTR_MASK_FLAGS) {
		// The single-threaded hint is accepted but changes nothing: polling takes the CQ's mutex
		// either way.
		if (cq_attr->flags & ~uint32_t(IBV_CREATE_CQ_ATTR_IGNORE_OVERRUN | IBV_CREATE_CQ_ATTR_SINGLE_THREADED)) {
			errno = EOPNOTSUPP;
			return nullptr;
		}
		if (cq_attr->flags & IBV_CREATE_CQ_ATTR_IGNORE_OVERRUN)
			flags |= qorsim::kCqIgnoreOverrun;
	}
	uint32_t cqe_size = 64;
	if (qor5_cq_attr) {
		if (qor5_cq_attr->comp_mask & ~uint64_t(QOR5DV_CQ_INIT_ATTR_MASK_CQE_SIZE)) {
			errno = EOPNOTSUPP;
			return nullptr;
		}
		if (qor5_cq_attr->comp_mask & QOR5DV_CQ_INIT_ATTR_MASK_CQE_SIZE)
			cqe_size = qor5_cq_attr->cqe_size;
	}
	return create_cq(c, cq_attr->cqe, cq_attr->cq_context, cq_attr->channel, cq_attr->comp_vector, cqe_size,
			 flags);
}

} // extern "C"
