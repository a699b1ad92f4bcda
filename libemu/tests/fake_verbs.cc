/*
 * Replaces the verbs and qor5dv calls with doubles that record their arguments and keep counts of
 * live objects in the FakeVerbs that g_verbs points to. Posted sends and receives wait there until
 * a test calls complete_sends() or deliver(), which turn them into completions queued per CQ for
 * the poll double to hand out. Failure switches and call indexes in the same object make chosen
 * calls fail. Ring, doorbell and UAR memory also belongs to the fake, so g_verbs must be set
 * before the doubles run and stay valid while that memory is in use.
 */
#include "fake_verbs.h"

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>

#include <qor5/qor5dv.h>

#undef ibv_reg_mr
#undef ibv_query_port

namespace plix_test {

FakeVerbs *g_verbs;

namespace {

// On an injected error, bad_wr names the request that failed; those before it in the chain are
// already recorded, as with a real partial post.
int fake_post_send(ibv_qp *qp, ibv_send_wr *wr, ibv_send_wr **bad_wr)
{
	FakeVerbs &f = *g_verbs;

	for (; wr; wr = wr->next) {
		if (f.post_send_error_count > 0) {
			f.post_send_error_count--;
			*bad_wr = wr;
			return f.post_send_error;
		}
		SendWr s{qp, wr->wr_id, wr->opcode, wr->send_flags, {}, {}, wr->wr.rdma.remote_addr,
			 wr->wr.rdma.rkey};
		for (int i = 0; i < wr->num_sge; i++) {
			s.sge.push_back(wr->sg_list[i]);
			// Inline data is copied now because the caller may reuse its buffer once the post
			// returns. For other sends only the scatter entries are kept.
			if (wr->send_flags & IBV_SEND_INLINE) {
				auto *p = reinterpret_cast<const uint8_t *>(static_cast<uintptr_t>(wr->sg_list[i].addr));
				s.inline_data.insert(s.inline_data.end(), p, p + wr->sg_list[i].length);
			}
		}
		f.sends.push_back(std::move(s));
	}
	return 0;
}

int fake_post_recv(ibv_qp *qp, ibv_recv_wr *wr, ibv_recv_wr **bad_wr)
{
	FakeVerbs &f = *g_verbs;
	std::vector<RecvWr> chain;

	// The error is checked before the loop, so a failing call posts none of its chain.
	if (f.post_recv_error) {
		*bad_wr = wr;
		return f.post_recv_error;
	}
	for (; wr; wr = wr->next) {
		RecvWr r{qp, wr->wr_id, {}};
		for (int i = 0; i < wr->num_sge; i++)
			r.sge.push_back(wr->sg_list[i]);
		// Each receive is stored twice: per QP, where deliver() consumes it, and in the chain,
		// which keeps one record per call so that tests can see the batching.
		f.posted_recvs[qp].push_back(r);
		chain.push_back(std::move(r));
	}
	f.recv_posts.push_back(std::move(chain));
	return 0;
}

int fake_poll_cq(ibv_cq *cq, int num, ibv_wc *wc)
{
	FakeVerbs &f = *g_verbs;

	// The error stays in force until the test clears it, and queued completions are left
	// untouched.
	if (f.poll_error)
		return f.poll_error;
	auto &q = f.cqes[cq];
	int n = 0;
	while (n < num && !q.empty()) {
		wc[n++] = q.front();
		q.pop_front();
	}
	return n;
}

int fake_req_notify_cq(ibv_cq *cq, int solicited_only)
{
	FakeVerbs &f = *g_verbs;
	// The index is this call's number, counted from 0. Only the first two calls can be made to
	// fail, and a failing call is recorded too.
	const size_t idx = f.notifies.size();

	f.notifies.emplace_back(cq, solicited_only);
	return idx < 2 ? f.notify_error[idx] : 0;
}

// Rounds up: 5 gives 8, 8 stays 8 and 0 gives 1. The argument must not exceed 2^31, or p shifts
// out to 0 and the loop never ends.
uint32_t pow2_at_least(uint32_t v)
{
	uint32_t p = 1;
	while (p < v)
		p <<= 1;
	return p;
}

// Ring memory owned by the fake, 4096-aligned.
void *ring(size_t len)
{
	// The extra 4096 bytes leave room for rounding up: a buffer at 0x1010 yields 0x2000. Holding
	// the vector by pointer keeps that address fixed while the list of rings grows.
	auto buf = std::make_unique<std::vector<uint8_t>>(len + 4096, 0);
	auto addr = reinterpret_cast<uintptr_t>(buf->data());
	void *p = reinterpret_cast<void *>((addr + 4095) & ~uintptr_t(4095));
	g_verbs->rings.push_back(std::move(buf));
	return p;
}

} // namespace

FakeVerbs::FakeVerbs()
{
	// The inline verbs for posting, polling and arming call through the context's ops table, so
	// these four are hooked here and not defined as functions below.
	ctx_.ops.post_send = fake_post_send;
	ctx_.ops.post_recv = fake_post_recv;
	ctx_.ops.poll_cq = fake_poll_cq;
	ctx_.ops.req_notify_cq = fake_req_notify_cq;
	pd_.context = &ctx_;
	pd_.handle = 7;
	caps[0].assign(4096, 0);
	caps[8].assign(4096, 0);
}

FakeVerbs::~FakeVerbs() = default;

// Bits count from the top of byte 0: bit 10 is mask 0x20 in byte 1. An unknown page or a bit past
// its end throws.
void FakeVerbs::set_cap(uint16_t op_mod, uint32_t bit, bool on)
{
	auto &page = caps.at(op_mod);
	const uint8_t mask = static_cast<uint8_t>(0x80 >> (bit % 8));
	if (on)
		page.at(bit / 8) |= mask;
	else
		page.at(bit / 8) &= static_cast<uint8_t>(~mask);
}

// Completes sends in posting order, whether or not they asked for a signal. With three
// outstanding, n = 2 completes two and the next call resumes at the third; a negative n completes
// everything outstanding.
void FakeVerbs::complete_sends(int n, ibv_wc_status status)
{
	while (completed_sends < sends.size() && n != 0) {
		const SendWr &s = sends[completed_sends++];
		ibv_wc wc = {};
		wc.wr_id = s.wr_id;
		wc.status = status;
		// An opcode other than read or send is reported as an RDMA write.
		wc.opcode = s.opcode == IBV_WR_RDMA_READ ? IBV_WC_RDMA_READ
			    : s.opcode == IBV_WR_SEND    ? IBV_WC_SEND
							 : IBV_WC_RDMA_WRITE;
		wc.qp_num = s.qp->qp_num;
		cqes[s.qp->send_cq].push_back(wc);
		if (n > 0)
			n--;
	}
}

void FakeVerbs::deliver(ibv_qp *qp, const void *data, uint32_t len, uint32_t imm, ibv_wc_status status,
			int64_t byte_len)
{
	// Consumes the oldest receive posted on this QP; delivering with none posted aborts the test.
	auto &held = posted_recvs[qp];
	if (held.empty())
		abort();
	RecvWr r = held.front();
	held.pop_front();
	// The copy is cut to the first scatter entry, while the completion reports the full len, or
	// byte_len when that is not negative. A test can thus report a length that differs from what
	// was written.
	memcpy(reinterpret_cast<void *>(static_cast<uintptr_t>(r.sge[0].addr)), data,
	       std::min<uint32_t>(len, r.sge[0].length));
	ibv_wc wc = {};
	wc.wr_id = r.wr_id;
	wc.status = status;
	wc.opcode = IBV_WC_RECV;
	wc.byte_len = byte_len < 0 ? len : static_cast<uint32_t>(byte_len);
	wc.imm_data = imm;
	wc.qp_num = qp->qp_num;
	cqes[qp->recv_cq].push_back(wc);
}

// Uses up no posted receive, and the completion carries wr_id 0.
void FakeVerbs::deliver_error(ibv_qp *qp, ibv_wc_status status)
{
	ibv_wc wc = {};
	wc.status = status;
	wc.opcode = IBV_WC_RECV;
	wc.qp_num = qp->qp_num;
	cqes[qp->recv_cq].push_back(wc);
}

} // namespace plix_test

using plix_test::g_verbs;

extern "C" {

ibv_cq *ibv_create_cq(ibv_context *context, int cqe, void *cq_context, ibv_comp_channel *channel,
		      int comp_vector)
{
	(void)comp_vector;
	// The index is shared with qor5dv_create_cq and also counts failed attempts, so
	// create_cq_fail_at numbers CQs of both kinds together.
	const int idx = g_verbs->cq_count++;
	if (g_verbs->create_cq_fails || idx == g_verbs->create_cq_fail_at) {
		errno = ENOMEM;
		return nullptr;
	}
	auto *cq = new ibv_cq{};
	cq->context = context;
	cq->cq_context = cq_context;
	cq->channel = channel;
	cq->cqe = cqe;
	g_verbs->cq_creates.emplace_back(cqe, 0);
	g_verbs->live_cqs++;
	return cq;
}

int ibv_destroy_cq(ibv_cq *cq)
{
	// Queued completions are dropped with the CQ, so a later CQ at the same address does not
	// inherit them.
	g_verbs->cqes.erase(cq);
	g_verbs->live_cqs--;
	// The object must be deleted as the type it was allocated as, and the sign of cqe is what
	// tells the two apart.
	if (cq->cqe < 0) /* made by qor5dv_create_cq */
		delete reinterpret_cast<ibv_cq_ex *>(cq);
	else
		delete cq;
	return 0;
}

ibv_qp *ibv_create_qp(ibv_pd *pd, ibv_qp_init_attr *attr)
{
	if (g_verbs->create_qp_fails) {
		errno = EINVAL;
		return nullptr;
	}
	auto *qp = new ibv_qp{};
	qp->context = pd->context;
	qp->pd = pd;
	qp->send_cq = attr->send_cq;
	qp->recv_cq = attr->recv_cq;
	qp->qp_num = g_verbs->next_qpn++;
	qp->qp_type = attr->qp_type;
	g_verbs->qp_inits.push_back(*attr);
	g_verbs->qps.push_back(qp);
	g_verbs->live_qps++;
	return qp;
}

int ibv_destroy_qp(ibv_qp *qp)
{
	auto &v = g_verbs->qps;
	v.erase(std::remove(v.begin(), v.end(), qp), v.end());
	// Receives still posted on the QP are forgotten without producing flush completions.
	g_verbs->posted_recvs.erase(qp);
	g_verbs->live_qps--;
	delete qp;
	return 0;
}

static ibv_mr *fake_reg_mr(ibv_pd *pd, void *addr, size_t length, int access)
{
	const int idx = g_verbs->mr_count++;
	if (idx == g_verbs->reg_mr_fail_at) {
		errno = ENOMEM;
		return nullptr;
	}
	auto *mr = new ibv_mr{};
	mr->context = pd->context;
	mr->pd = pd;
	mr->addr = addr;
	mr->length = length;
	// Keys follow the attempt number: the third attempt gets lkey 0x1002 and rkey 0x2002. The two
	// ranges differ, so a test can tell when one key was used for the other.
	mr->lkey = 0x1000 + static_cast<uint32_t>(idx);
	mr->rkey = 0x2000 + static_cast<uint32_t>(idx);
	g_verbs->mr_regs.emplace_back(length, access);
	g_verbs->live_mrs++;
	return mr;
}

// The verbs header wraps this name in a macro that may call ibv_reg_mr_iova2 instead, so both
// doubles go through one helper and share its counter.
ibv_mr *ibv_reg_mr(ibv_pd *pd, void *addr, size_t length, int access)
{
	return fake_reg_mr(pd, addr, length, access);
}

ibv_mr *ibv_reg_mr_iova2(ibv_pd *pd, void *addr, size_t length, uint64_t, unsigned int access)
{
	return fake_reg_mr(pd, addr, length, static_cast<int>(access));
}

int ibv_dereg_mr(ibv_mr *mr)
{
	g_verbs->live_mrs--;
	delete mr;
	return 0;
}

int ibv_query_port(ibv_context *, uint8_t port_num, struct _compat_ibv_port_attr *port_attr)
{
	if (port_num != 1)
		return EINVAL;
	if (g_verbs->query_port_error)
		return g_verbs->query_port_error;
	// The compat type is only the exported symbol's signature; the caller's buffer must be a full
	// ibv_port_attr. Just two fields are written, and the others keep what the caller had.
	auto *attr = reinterpret_cast<ibv_port_attr *>(port_attr);
	attr->link_layer = g_verbs->link_layer;
	attr->flags = g_verbs->port_flags;
	return 0;
}

int qor5dv_devx_general_cmd(ibv_context *, const void *in, size_t inlen, void *out, size_t outlen)
{
	auto *b = static_cast<const uint8_t *>(in);
	// Mailbox fields are big-endian: the opcode is in bytes 0 and 1, op_mod in bytes 6 and 7.
	const uint16_t opcode = static_cast<uint16_t>(b[0] << 8 | b[1]);
	const uint16_t op_mod = static_cast<uint16_t>(b[6] << 8 | b[7]);

	g_verbs->general_cmds.emplace_back(b, b + inlen);
	memset(out, 0, outlen);
	if (opcode == 0x100) {
		if (g_verbs->cap_query_fails) {
			static_cast<uint8_t *>(out)[0] = 3;
			errno = EIO;
			return -EIO;
		}
		auto it = g_verbs->caps.find(op_mod);
		if (it == g_verbs->caps.end() || outlen < 16 + 4096)
			return -EINVAL;
		// The page goes after the 16-byte reply header, which is why the output must hold at least
		// 16 + 4096 bytes.
		memcpy(static_cast<uint8_t *>(out) + 16, it->second.data(), 4096);
		return 0;
	}
	if (opcode == 0x754) {
		if (g_verbs->vport_query_fails) {
			static_cast<uint8_t *>(out)[0] = 3;
			errno = EIO;
			return -EIO;
		}
		return 0;
	}
	errno = EINVAL;
	return -EINVAL;
}

int qor5dv_devx_qp_modify(ibv_qp *qp, const void *in, size_t inlen, void *out, size_t outlen)
{
	auto *b = static_cast<const uint8_t *>(in);
	const int idx = static_cast<int>(g_verbs->modifies.size());

	// Stored before the failure check, so the modify that is made to fail is also on record.
	g_verbs->modifies.push_back({qp, std::vector<uint8_t>(b, b + inlen)});
	memset(out, 0, outlen);
	if (idx == g_verbs->modify_fail_at) {
		static_cast<uint8_t *>(out)[0] = 0x10;
		errno = EIO;
		return -EIO;
	}
	return 0;
}

int qor5dv_init_obj(qor5dv_obj *obj, uint64_t obj_type)
{
	if (g_verbs->init_obj_fails) {
		errno = EINVAL;
		return -EINVAL;
	}
	// obj_type is a bit mask, so one call can fill several views.
	if (obj_type & QOR5DV_OBJ_QP) {
		ibv_qp *qp = obj->qp.in;
		const ibv_qp_init_attr *init = nullptr;
		// Init attributes stay listed after a QP is destroyed, so live QPs are matched to the tail
		// of that list. With 3 inits and 2 live QPs, QP 0 takes init 3 - 2 + 0 = 1. This relies on
		// the oldest QPs being destroyed first.
		for (size_t i = 0; i < g_verbs->qps.size(); i++)
			if (g_verbs->qps[i] == qp)
				init = &g_verbs->qp_inits[g_verbs->qp_inits.size() - g_verbs->qps.size() + i];
		if (!init)
			return -EINVAL;
		qor5dv_qp *out = obj->qp.out;
		// The counts are rounded up as a provider would do: 100 send requests give 128 entries and
		// a ring of 128 * 64 = 8192 bytes. The reported stride is set by the test and does not
		// affect the allocation.
		out->sq.wqe_cnt = plix_test::pow2_at_least(init->cap.max_send_wr);
		out->sq.stride = g_verbs->sq_stride;
		out->sq.buf = plix_test::ring(out->sq.wqe_cnt * 64);
		out->rq.wqe_cnt = plix_test::pow2_at_least(init->cap.max_recv_wr);
		out->rq.stride = g_verbs->rq_stride;
		out->rq.buf = plix_test::ring(out->rq.wqe_cnt * 16);
		out->dbrec = static_cast<volatile uint32_t *>(plix_test::ring(64));
		out->bf.reg = plix_test::ring(4096);
		out->bf.size = g_verbs->bf_size;
	}
	if (obj_type & QOR5DV_OBJ_PD)
		obj->pd.out->pdn = g_verbs->pdn;
	if (obj_type & QOR5DV_OBJ_CQ) {
		ibv_cq *cq = obj->cq.in;
		qor5dv_cq *out = obj->cq.out;
		// Negating cqe recovers the requested count, -64 giving 64. A CQ from ibv_create_cq has a
		// positive cqe and must not be passed here.
		out->cqe_cnt = plix_test::pow2_at_least(static_cast<uint32_t>(-cq->cqe));
		out->cqe_size = cq->comp_events_completed; /* the entry size, kept there by the double */
		out->buf = plix_test::ring(out->cqe_cnt * out->cqe_size);
		out->dbrec = static_cast<volatile uint32_t *>(plix_test::ring(64));
		out->cq_uar = plix_test::ring(4096);
		// The number derives from the requested size, so 64 entries give 0x80 and two CQs of equal
		// size share a number.
		out->cqn = 0x40 + static_cast<uint32_t>(-cq->cqe);
	}
	return 0;
}

ibv_cq_ex *qor5dv_create_cq(ibv_context *context, ibv_cq_init_attr_ex *cq_attr,
			    qor5dv_cq_init_attr *dv_attr)
{
	const int idx = g_verbs->cq_count++;
	if (g_verbs->create_cq_fails || idx == g_verbs->create_cq_fail_at) {
		errno = ENOMEM;
		return nullptr;
	}
	auto *cq = new ibv_cq_ex{};
	cq->context = context;
	cq->cq_context = cq_attr->cq_context;
	cq->channel = cq_attr->channel;
	/* A negative count marks a dv CQ for the double's destroy and view. */
	cq->cqe = -static_cast<int>(cq_attr->cqe);
	// Borrows a field that the doubles do not otherwise use, so that the later object view can
	// report the entry size.
	cq->comp_events_completed = dv_attr->cqe_size;
	g_verbs->cq_creates.emplace_back(static_cast<int>(cq_attr->cqe), 1);
	g_verbs->dv_cqe_sizes.push_back(dv_attr->cqe_size);
	g_verbs->live_cqs++;
	// Only one form of request is accepted: exactly these wc_flags, overrun ignored and an entry
	// size given, with the matching mask bits. Anything else aborts the test.
	if (cq_attr->wc_flags != 0x7f || !(cq_attr->comp_mask & IBV_CQ_INIT_ATTR_MASK_FLAGS) ||
	    !(cq_attr->flags & IBV_CREATE_CQ_ATTR_IGNORE_OVERRUN) ||
	    !(dv_attr->comp_mask & QOR5DV_CQ_INIT_ATTR_MASK_CQE_SIZE))
		abort();
	return cq;
}

int qor5dv_devx_query_eqn(ibv_context *, uint32_t, uint32_t *eqn)
{
	if (g_verbs->eqn_query_fails) {
		errno = EIO;
		return -EIO;
	}
	*eqn = 5;
	return 0;
}

qor5dv_devx_obj *qor5dv_devx_obj_create(ibv_context *context, const void *in, size_t inlen, void *out,
					size_t outlen)
{
	auto *b = static_cast<const uint8_t *>(in);
	g_verbs->obj_creates.emplace_back(b, b + inlen);
	memset(out, 0, outlen);
	if (g_verbs->obj_create_fails) {
		// Fills in a status and the last syndrome byte, so the caller has firmware error details
		// to read besides errno.
		static_cast<uint8_t *>(out)[0] = 0x03;
		static_cast<uint8_t *>(out)[7] = 0x42;
		errno = EIO;
		return nullptr;
	}
	const uint32_t id = g_verbs->next_obj_id++;
	auto *o = static_cast<uint8_t *>(out);
	// Id 0x012345 is stored as 01 23 45 after this 0xff, so code that reads all 32 bits gets a
	// wrong id and is found out.
	o[8] = 0xff; /* the id is the low 24 bits */
	o[9] = static_cast<uint8_t>(id >> 16);
	o[10] = static_cast<uint8_t>(id >> 8);
	o[11] = static_cast<uint8_t>(id);
	auto *obj = new qor5dv_devx_obj{};
	obj->context = context;
	obj->object_id = id;
	g_verbs->live_objs++;
	return obj;
}

int qor5dv_devx_obj_modify(qor5dv_devx_obj *, const void *in, size_t inlen, void *out, size_t outlen)
{
	auto *b = static_cast<const uint8_t *>(in);
	g_verbs->obj_modifies.emplace_back(b, b + inlen);
	memset(out, 0, outlen);
	if (g_verbs->obj_modify_fails) {
		static_cast<uint8_t *>(out)[0] = 0x10;
		errno = EIO;
		return -EIO;
	}
	return 0;
}

int qor5dv_devx_obj_destroy(qor5dv_devx_obj *obj)
{
	// The object is freed even when a failure is reported, so a caller must not destroy it again.
	delete obj;
	g_verbs->live_objs--;
	if (g_verbs->obj_destroy_fails) {
		errno = EIO;
		return -EIO;
	}
	return 0;
}

qor5dv_devx_umem *qor5dv_devx_umem_reg(ibv_context *, void *addr, size_t size, uint32_t)
{
	g_verbs->umem_regs.emplace_back(reinterpret_cast<uintptr_t>(addr), size);
	g_verbs->live_umems++;
	// The new entry is already counted, so the first id is 0x501. Deregistering leaves the list
	// alone and so does not free an id for reuse.
	return new qor5dv_devx_umem{static_cast<uint32_t>(0x500 + g_verbs->umem_regs.size())};
}

int qor5dv_devx_umem_dereg(qor5dv_devx_umem *umem)
{
	g_verbs->live_umems--;
	delete umem;
	return 0;
}

qor5dv_devx_uar *qor5dv_devx_alloc_uar(ibv_context *, uint32_t flags)
{
	// Only the NC type can be refused, which lets a test drive the caller's fallback to another
	// type.
	if (flags == QOR5DV_UAR_ALLOC_TYPE_NC && g_verbs->nc_uar_refused) {
		errno = ENOMEM;
		return nullptr;
	}
	auto *uar = new qor5dv_devx_uar{};
	uar->base_addr = plix_test::ring(4096);
	uar->reg_addr = static_cast<char *>(uar->base_addr) + 0x800;
	uar->page_id = 0x21;
	g_verbs->live_uars++;
	return uar;
}

void qor5dv_devx_free_uar(qor5dv_devx_uar *uar)
{
	// Only the descriptor is deleted; the page behind base_addr stays with the fake's rings.
	g_verbs->live_uars--;
	delete uar;
}

} // extern "C"
