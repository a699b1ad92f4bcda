// The dv kind: verbs objects made with the direct-verbs extensions, whose
// rings and doorbells the library then reads and writes itself. Also the
// direct view of verbs QPs, which the verbs kind shares.
#include <cerrno>

#include <infiniband/verbs.h>
#include <qor5/qor5dv.h>

#include "plix_obj_internal.h"

namespace {

// Creates CQs through the extended direct-verbs call, which lets the caller choose the CQE size,
// and keeps them as plain verbs CQs so that the shared verbs code can use and destroy them. The
// direct views ask qor5dv_init_obj for the ring, doorbell and register addresses of an existing
// object and copy them into the library's own structs with fresh indexes. QPs of this kind are
// created and reset by the verbs functions.
int dv_cq_init(plix_cq *cq, ibv_context *ctx, const plix_cq_attr *attr)
{
	ibv_cq_init_attr_ex cq_attr = {};
	qor5dv_cq_init_attr dv_attr = {};

	cq_attr.cqe = attr->cqe_cnt;
	cq_attr.cq_context = attr->cq_context;
	cq_attr.channel = attr->comp_channel;
	cq_attr.comp_vector = static_cast<uint32_t>(attr->comp_vector);
	cq_attr.wc_flags = IBV_WC_EX_WITH_BYTE_LEN | IBV_WC_EX_WITH_IMM | IBV_WC_EX_WITH_QP_NUM |
			   IBV_WC_EX_WITH_SRC_QP | IBV_WC_EX_WITH_SLID | IBV_WC_EX_WITH_SL |
			   IBV_WC_EX_WITH_DLID_PATH_BITS;
	// The flags set on the next line are honoured only with this bit in the mask; the same goes
	// for cqe_size and its mask below.
	cq_attr.comp_mask = IBV_CQ_INIT_ATTR_MASK_FLAGS;
	cq_attr.flags = IBV_CREATE_CQ_ATTR_IGNORE_OVERRUN;
	dv_attr.comp_mask = QOR5DV_CQ_INIT_ATTR_MASK_CQE_SIZE;
	dv_attr.cqe_size = static_cast<uint16_t>(attr->cqe_size);

	ibv_cq_ex *cq_ex = qor5dv_create_cq(ctx, &cq_attr, &dv_attr);
	if (!cq_ex)
		return errno ? -errno : -ENOMEM;
	// Another view of the same object, not a second one, so destroying it through verbs_cq
	// releases everything.
	cq->verbs_cq = ibv_cq_ex_to_cq(cq_ex);
	return 0;
}

// On failure hw_cq is left unwritten and the direct-verbs error is returned.
int dv_cq_to_hw_cq(plix_cq *cq, plix_hw_cq *hw_cq)
{
	qor5dv_cq dv_cq = {};
	qor5dv_obj obj = {};

	obj.cq.in = cq->verbs_cq;
	obj.cq.out = &dv_cq;
	int rc = qor5dv_init_obj(&obj, QOR5DV_OBJ_CQ);
	if (rc)
		return rc;
	hw_cq->cq_addr = reinterpret_cast<uintptr_t>(dv_cq.buf);
	hw_cq->dbr_addr = reinterpret_cast<uintptr_t>(dv_cq.dbrec);
	hw_cq->cqe_cnt = dv_cq.cqe_cnt;
	hw_cq->cqe_size = dv_cq.cqe_size;
	hw_cq->uar_addr = reinterpret_cast<uintptr_t>(dv_cq.cq_uar);
	hw_cq->cq_num = dv_cq.cqn;
	hw_cq->ci = 0;
	hw_cq->cq_sn = 0;
	return 0;
}

void dv_cq_reset(plix_cq *cq)
{
	if (cq->verbs_cq)
		(void)ibv_destroy_cq(cq->verbs_cq);
	cq->verbs_cq = nullptr;
}

const plix_cq_ops dv_cq_table = {
	.init = dv_cq_init,
	.init_hw_cq = dv_cq_to_hw_cq,
	.reset = dv_cq_reset,
};

const plix_qp_ops dv_qp_table = {
	.init = plix::verbs_qp_init,
	.init_hw_qp = plix::verbs_qp_to_hw_qp,
	.reset = plix::verbs_qp_reset,
};

} // namespace

namespace plix {

const plix_cq_ops *dv_cq_ops()
{
	return &dv_cq_table;
}

const plix_qp_ops *dv_qp_ops()
{
	return &dv_qp_table;
}

// Serves both the verbs and the dv kind, as each leaves its QP in verbs_qp.
int verbs_qp_to_hw_qp(plix_qp *qp, plix_hw_qp *hw_qp)
{
	qor5dv_qp dv_qp = {};
	qor5dv_obj obj = {};

	obj.qp.in = qp->verbs_qp;
	obj.qp.out = &dv_qp;
	int rc = qor5dv_init_obj(&obj, QOR5DV_OBJ_QP);
	if (rc)
		return rc;
	// The view passes on entry counts but no strides, so rings with entries other than 64 bytes
	// for send and 16 for receive are refused.
	if (dv_qp.sq.stride != 64 || dv_qp.rq.stride != 16)
		return -EINVAL;
	hw_qp->dbr_addr = reinterpret_cast<uintptr_t>(dv_qp.dbrec);
	hw_qp->sq.addr = reinterpret_cast<uintptr_t>(dv_qp.sq.buf);
	hw_qp->sq.wqe_cnt = dv_qp.sq.wqe_cnt;
	hw_qp->sq.swiftbell_addr = reinterpret_cast<uintptr_t>(dv_qp.bf.reg);
	// A register size of 0 means there is no swiftbell area to write entries to, so tx_db_nc
	// becomes 1.
	hw_qp->sq.tx_db_nc = dv_qp.bf.size == 0 ? 1 : 0;
	hw_qp->rq.addr = reinterpret_cast<uintptr_t>(dv_qp.rq.buf);
	hw_qp->rq.wqe_cnt = dv_qp.rq.wqe_cnt;
	hw_qp->sq.pi = 0;
	hw_qp->rq.ci = 0;
	hw_qp->qp_num = qp->verbs_qp->qp_num;
	return 0;
}

} // namespace plix
