// CQ and QP objects: creation by kind, the direct views and QP commands.
#include <cassert>
#include <cerrno>
#include <cstring>

#include <infiniband/verbs.h>
#include <fwif/cmd.h>
#include <fwif/layout.h>
#include <qor5/qor5dv.h>

#include "plix/plix_log.h"
#include "plix_internal.h"
#include "plix_obj_internal.h"

namespace {

// ---- verbs kind ----

int verbs_cq_init(plix_cq *cq, ibv_context *ctx, const plix_cq_attr *attr)
{
	cq->verbs_cq = ibv_create_cq(ctx, static_cast<int>(attr->cqe_cnt), attr->cq_context,
				     attr->comp_channel, attr->comp_vector);
	// Falls back to -ENOMEM when errno is zero, so that a failure cannot be returned as 0.
	if (!cq->verbs_cq)
		return errno ? -errno : -ENOMEM;
	return 0;
}

// This kind offers no direct view of its ring; hw_cq is left unwritten.
int verbs_cq_to_hw_cq(plix_cq *, plix_hw_cq *)
{
	return -EOPNOTSUPP;
}

// Clearing the pointer makes a second reset harmless.
void verbs_cq_reset(plix_cq *cq)
{
	if (cq->verbs_cq)
		(void)ibv_destroy_cq(cq->verbs_cq);
	cq->verbs_cq = nullptr;
}

} // namespace

namespace plix {

// Shared by the verbs and dv kinds.
int verbs_qp_init(plix_qp *qp, ibv_pd *pd, const plix_qp_attr *attr)
{
	// Only these two kinds fill verbs_cq. Both CQs are required, even when one of the queues has
	// size 0.
	auto verbs_kind = [](const plix_cq *cq) {
		return cq && (cq->type == PLIX_OBJ_VERBS || cq->type == PLIX_OBJ_DV);
	};
	if (!verbs_kind(attr->sq_cq) || !verbs_kind(attr->rq_cq))
		return -EINVAL;

	ibv_qp_init_attr init = {};
	init.send_cq = attr->sq_cq->verbs_cq;
	init.recv_cq = attr->rq_cq->verbs_cq;
	init.srq = nullptr;
	init.cap.max_send_wr = attr->sq_size;
	init.cap.max_recv_wr = attr->rq_size;
	init.cap.max_send_sge = attr->sq_max_sge;
	init.cap.max_recv_sge = attr->rq_max_sge;
	init.cap.max_inline_data = attr->sq_max_inline_size;
	init.qp_type = IBV_QPT_RC;
	// Each send request produces a completion, whether or not it asks for one, so the send CQ has
	// to be sized for that.
	init.sq_sig_all = 1;
	qp->verbs_qp = ibv_create_qp(pd, &init);
	if (!qp->verbs_qp)
		return errno ? -errno : -ENOMEM;
	return 0;
}

void verbs_qp_reset(plix_qp *qp)
{
	if (qp->verbs_qp)
		(void)ibv_destroy_qp(qp->verbs_qp);
	qp->verbs_qp = nullptr;
}

} // namespace plix

namespace {

const plix_cq_ops verbs_cq_ops = {
	.init = verbs_cq_init,
	.init_hw_cq = verbs_cq_to_hw_cq,
	.reset = verbs_cq_reset,
};

// Shared with the dv kind, whose QP table holds the same three functions; only the CQ tables of
// the two kinds differ.
const plix_qp_ops verbs_qp_ops = {
	.init = plix::verbs_qp_init,
	.init_hw_qp = plix::verbs_qp_to_hw_qp,
	.reset = plix::verbs_qp_reset,
};

// An unknown type gives null, which plix_cq_create turns into a failed creation before allocating
// anything.
const plix_cq_ops *cq_ops_of(int type)
{
	switch (type) {
	case PLIX_OBJ_VERBS:
		return &verbs_cq_ops;
	case PLIX_OBJ_DV:
		return plix::dv_cq_ops();
	case PLIX_OBJ_DEVX:
		return plix::devx_cq_ops();
	default:
		return nullptr;
	}
}

const plix_qp_ops *qp_ops_of(int type)
{
	switch (type) {
	case PLIX_OBJ_VERBS:
		return &verbs_qp_ops;
	case PLIX_OBJ_DV:
		return plix::dv_qp_ops();
	case PLIX_OBJ_DEVX:
		return plix::devx_qp_ops();
	default:
		return nullptr;
	}
}

} // namespace

extern "C" {

// Picks the table for the kind, allocates a zeroed object and lets the kind's init fill it.
// Failures return null; init's error code is dropped.
plix_cq *plix_cq_create(ibv_context *ctx, const plix_cq_attr *attr)
{
	if (attr->cqe_size != 64 && attr->cqe_size != 128)
		return nullptr;
	const plix_cq_ops *ops = cq_ops_of(attr->cq_type);
	if (!ops)
		return nullptr;
	auto *cq = static_cast<plix_cq *>(plix_calloc(1, sizeof(plix_cq)));
	if (!cq)
		return nullptr;
	cq->type = attr->cq_type;
	cq->ops = ops;
	// When init fails only the struct is freed and reset is not called, so each init must undo its
	// own partial work.
	if (cq->ops->init(cq, ctx, attr)) {
		free(cq);
		return nullptr;
	}
	return cq;
}

// Destroy the QPs that use this CQ first: ibv_destroy_cq fails while a QP is still attached, and
// reset has no way to report that.
void plix_cq_destroy(plix_cq *cq)
{
	if (!cq)
		return;
	cq->ops->reset(cq);
	free(cq);
}

int plix_cq_to_hw_cq(plix_cq *cq, plix_hw_cq *hw_cq)
{
	return cq->ops->init_hw_cq(cq, hw_cq);
}

// A devx CQ has no verbs object, so asking for one is a caller error, caught only in builds with
// assertions.
ibv_cq *plix_cq_to_verbs_cq(plix_cq *cq)
{
	assert(cq->type == PLIX_OBJ_VERBS || cq->type == PLIX_OBJ_DV);
	return cq->verbs_cq;
}

plix_qp *plix_qp_create(ibv_pd *pd, const plix_qp_attr *attr)
{
	const plix_qp_ops *ops = qp_ops_of(attr->qp_type);
	if (!ops)
		return nullptr;
	// The zeroed memory matters: the reset functions tell what exists by testing pointers for
	// null.
	auto *qp = static_cast<plix_qp *>(plix_calloc(1, sizeof(plix_qp)));
	if (!qp)
		return nullptr;
	qp->type = attr->qp_type;
	qp->ops = ops;
	if (qp->ops->init(qp, pd, attr)) {
		free(qp);
		return nullptr;
	}
	return qp;
}

void plix_qp_destroy(plix_qp *qp)
{
	if (!qp)
		return;
	qp->ops->reset(qp);
	free(qp);
}

int plix_qp_to_hw_qp(plix_qp *qp, plix_hw_qp *hw_qp)
{
	return qp->ops->init_hw_qp(qp, hw_qp);
}

ibv_qp *plix_qp_to_verbs_qp(plix_qp *qp)
{
	assert(qp->type == PLIX_OBJ_VERBS || qp->type == PLIX_OBJ_DV);
	return qp->verbs_qp;
}

// The caller supplies a complete firmware command in `in`; the kind only decides which object it
// is sent through.
int plix_qp_modify(plix_qp *qp, const void *in, size_t inlen, void *out, size_t outlen)
{
	switch (qp->type) {
	case PLIX_OBJ_DEVX:
		return plix::devx_qp_modify(qp, in, inlen, out, outlen);
	case PLIX_OBJ_VERBS:
	case PLIX_OBJ_DV: {
		int ret = qor5dv_devx_qp_modify(qp->verbs_qp, in, inlen, out, outlen);
		if (ret) {
			// Saved first, so the message reports the error of the command itself.
			const int err = errno;
			PLIX_LOG_WARN("devx qp modify failed, opcode(0x%x) op_mod(0x%x) ret(%d) errno(%s) "
				      "status(0x%x) syndrome(0x%x)",
				      static_cast<unsigned>(fwif::get(in, fwif::hdr::OPCODE)),
				      static_cast<unsigned>(fwif::get(in, fwif::hdr::OP_MOD)), ret, strerror(err),
				      fwif::status_of(out, outlen), fwif::syndrome_of(out, outlen));
		}
		return ret;
	}
	default:
		return -EINVAL;
	}
}

// QP numbers have 24 bits, so the all-ones value for an unknown type cannot be mistaken for a real
// one.
uint32_t plix_qp_get_qpnum(plix_qp *qp)
{
	switch (qp->type) {
	case PLIX_OBJ_DEVX:
		return plix::devx_qp_num(qp);
	case PLIX_OBJ_VERBS:
	case PLIX_OBJ_DV:
		return qp->verbs_qp->qp_num;
	default:
		return 0xFFFFFFFFu;
	}
}

ibv_pd *plix_qp_get_pd(plix_qp *qp)
{
	switch (qp->type) {
	case PLIX_OBJ_DEVX:
		return plix::devx_qp_pd(qp);
	case PLIX_OBJ_VERBS:
	case PLIX_OBJ_DV:
		return qp->verbs_qp->pd;
	default:
		return nullptr;
	}
}

} // extern "C"
