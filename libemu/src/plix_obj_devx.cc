// The devx kind: CQs and QPs made by firmware commands over user memory that
// the library allocates and registers, with a doorbell page of their own.
#include <cerrno>
#include <cstring>
#include <unistd.h>

#include <infiniband/verbs.h>
#include <qor5/qor5dv.h>

#include "plix/plix_log.h"
#include "plix/plix_mbox.h"
#include "plix/plix_mkey.h"
#include "plix/plix_uar.h"
#include "plix_obj_internal.h"

namespace {

constexpr uint16_t CMD_CREATE_CQ = 0x400;
constexpr uint16_t CMD_CREATE_QP = 0x500;
constexpr size_t CREATE_CQ_IN_LEN = 272;
constexpr size_t CREATE_QP_IN_LEN = 464;
constexpr size_t CREATE_OUT_LEN = 16;

// Largest ring asked of the firmware: keeps every size within the user memory's int.
constexpr uint32_t MAX_ENTRIES = 1u << 22;

unsigned log2_of(uint64_t v)
{
	unsigned l = 0;
	while ((1ull << l) < v)
		l++;
	return l;
}

uint32_t pow2_at_least(uint32_t v)
{
	return v <= 1 ? 1 : 1u << log2_of(v);
}

// log_page_size of a context: page shift - 12 above 4096 bytes, else 0.
unsigned log_page_size()
{
	const long page = sysconf(_SC_PAGESIZE);
	const unsigned shift = log2_of(page > 0 ? static_cast<uint64_t>(page) : 4096);
	return shift > 12 ? shift - 12 : 0;
}

uint32_t created_id(const uint8_t *out)
{
	return zarnik_mbox_be32(out, 8) & 0xffffff;
}

void release(plix_devx_common &devx)
{
	plix_umem_reset(&devx.umem);
	if (devx.uar)
		plix_uar_put(devx.uar);
	devx.uar = nullptr;
}

void devx_reset(plix_devx_common &devx)
{
	if (devx.devx_obj) {
		int ret = qor5dv_devx_obj_destroy(devx.devx_obj);
		if (ret)
			ZARNIK_DEVX_OBJ_DESTROY_WARN(ret);
		devx.devx_obj = nullptr;
	}
	release(devx);
}

// ---- CQ ----

int devx_cq_init(plix_cq *cq, ibv_context *ctx, const plix_cq_attr *attr)
{
	plix_devx_cq &dcq = cq->devx_cq;
	plix_devx_common &devx = dcq.devx;
	uint32_t eqn = 0;

	if (attr->cqe_cnt > MAX_ENTRIES)
		return -EINVAL;
	const unsigned page = log_page_size();
	devx.ctx = ctx;
	devx.uar = plix_uar_get(ctx);
	if (!devx.uar)
		return -EINVAL;
	dcq.cqe_cnt = pow2_at_least(attr->cqe_cnt);
	dcq.cqe_size = attr->cqe_size;

	int ret = qor5dv_devx_query_eqn(ctx, 0, &eqn);
	if (ret) {
		PLIX_LOG_WARN("devx query_eqn failed, ret(%d) errno(%s)", ret, strerror(errno));
		release(devx);
		return ret;
	}
	dcq.eqn_or_xka_element = eqn;

	const size_t ring = static_cast<size_t>(dcq.cqe_cnt) * dcq.cqe_size;
	devx.umem.size = static_cast<int>(ring + 64);
	ret = plix_umem_init(ctx, &devx.umem);
	if (ret) {
		devx.umem = {};
		release(devx);
		return ret;
	}

	uint8_t in[CREATE_CQ_IN_LEN] = {};
	uint8_t out[CREATE_OUT_LEN] = {};
	const uint32_t umem_id = devx.umem.devx_umem->umem_id;
	plix_mbox_set(in, 0x00, 16, CMD_CREATE_CQ);
	plix_mbox_set(in, 0x30, 16, 0);
	plix_mbox_set(in, 0x86, 1, 1);                           // dbr_umem_valid
	plix_mbox_set(in, 0x88, 3, dcq.cqe_size == 128 ? 1 : 0); // cqe_sz
	plix_mbox_set(in, 0x8e, 1, 1);                           // oi
	plix_mbox_set(in, 0xa0, 32, umem_id);                    // dbr_umem_id
	plix_mbox_set(in, 0xe3, 5, log2_of(dcq.cqe_cnt));       // log_cq_size
	plix_mbox_set(in, 0xe8, 24, devx.uar->uar->page_id);     // uar_page
	plix_mbox_set(in, 0x120, 32, eqn);                       // c_eqn_or_apu_element
	plix_mbox_set(in, 0x143, 5, page);                       // log_page_size
	plix_mbox_set(in, 0x240, 64, ring);                      // dbr_addr
	plix_mbox_set(in, 0x280, 64, 0);                         // cq_umem_offset
	plix_mbox_set(in, 0x2c0, 32, umem_id);                   // cq_umem_id
	plix_mbox_set(in, 0x2e0, 1, 1);                          // cq_umem_valid

	devx.devx_obj = qor5dv_devx_obj_create(ctx, in, sizeof(in), out, sizeof(out));
	if (!devx.devx_obj) {
		const int err = errno ? errno : EIO;
		ZARNIK_DEVX_OBJ_CMD_WARN("create", in, out, 0);
		release(devx);
		return -err;
	}
	/* Opcode 0xF (invalid) with owner bit 1: nothing looks valid before the adapter writes it. */
	auto *buf = static_cast<uint8_t *>(devx.umem.buf);
	for (uint32_t i = 0; i < dcq.cqe_cnt; i++)
		buf[static_cast<size_t>(i) * dcq.cqe_size + dcq.cqe_size - 1] = 0xF1;
	devx.id = created_id(out);
	return 0;
}

int devx_cq_to_hw_cq(plix_cq *cq, plix_hw_cq *hw_cq)
{
	const plix_devx_cq &dcq = cq->devx_cq;
	const uintptr_t buf = reinterpret_cast<uintptr_t>(dcq.devx.umem.buf);

	hw_cq->cq_addr = buf;
	hw_cq->dbr_addr = buf + static_cast<uint64_t>(dcq.cqe_cnt) * dcq.cqe_size;
	hw_cq->cqe_cnt = dcq.cqe_cnt;
	hw_cq->cqe_size = dcq.cqe_size;
	hw_cq->cq_num = dcq.devx.id;
	hw_cq->uar_addr = reinterpret_cast<uintptr_t>(dcq.devx.uar->uar->base_addr);
	hw_cq->ci = 0;
	hw_cq->cq_sn = 0;
	return 0;
}

void devx_cq_reset(plix_cq *cq)
{
	devx_reset(cq->devx_cq.devx);
}

// ---- QP ----

int devx_qp_init(plix_qp *qp, ibv_pd *pd, const plix_qp_attr *attr)
{
	plix_devx_qp &dqp = qp->devx_qp;
	plix_devx_common &devx = dqp.devx;
	uint32_t pdn = 0;

	const unsigned page = log_page_size();
	if (attr->sq_max_inline_size > 256)
		return -EINVAL;
	if (attr->sq_size > MAX_ENTRIES || attr->rq_size > MAX_ENTRIES)
		return -EINVAL;
	int ret = plix_get_pd_id(pd, &pdn);
	if (ret)
		return ret;
	devx.uar = plix_uar_get(pd->context);
	if (!devx.uar)
		return -EINVAL;
	devx.pd = pd;

	dqp.sq_size = attr->sq_size ? pow2_at_least(attr->sq_size) : 0;
	dqp.rq_size = attr->rq_size ? pow2_at_least(attr->rq_size) : 0;
	const size_t qp_buf_len = (static_cast<size_t>(dqp.rq_size) * 16 + static_cast<size_t>(dqp.sq_size) * 64 + 63) / 64 * 64;
	dqp.dbr_offset = static_cast<uint32_t>(qp_buf_len);
	devx.umem.size = static_cast<int>(qp_buf_len + 64);
	ret = plix_umem_init(pd->context, &devx.umem);
	if (ret) {
		devx.umem = {};
		release(devx);
		return ret;
	}

	const bool bad_sq_cq = dqp.sq_size && (!attr->sq_cq || attr->sq_cq->type != PLIX_OBJ_DEVX);
	const bool bad_rq_cq = dqp.rq_size && (!attr->rq_cq || attr->rq_cq->type != PLIX_OBJ_DEVX);
	if (bad_sq_cq || bad_rq_cq) {
		release(devx);
		return -EINVAL;
	}
	if (dqp.rq_size && attr->rq_cq->devx_cq.cqe_size != 128) {
		PLIX_LOG_ERR("RX CQE size %u must be 128", attr->rq_cq->devx_cq.cqe_size);
		release(devx);
		return -EINVAL;
	}

	uint8_t in[CREATE_QP_IN_LEN] = {};
	uint8_t out[CREATE_OUT_LEN] = {};
	const uint32_t umem_id = devx.umem.devx_umem->umem_id;
	plix_mbox_set(in, 0x00, 16, CMD_CREATE_QP);
	plix_mbox_set(in, 0x40, 1, 1);   // qpc_ext
	plix_mbox_set(in, 0xc8, 8, 0);   // st: RC
	plix_mbox_set(in, 0xd2, 1, 1);   // isolate_vl_tc
	plix_mbox_set(in, 0xd3, 2, 3);   // pm_state: migrated
	plix_mbox_set(in, 0xe8, 24, pdn); // pd
	if (dqp.rq_size) {
		plix_mbox_set(in, 0x109, 4, log2_of(dqp.rq_size)); // log_rq_size
		plix_mbox_set(in, 0x10d, 3, 0);                    // log_rq_stride: 16 bytes
	}
	if (dqp.sq_size)
		plix_mbox_set(in, 0x111, 4, log2_of(dqp.sq_size)); // log_sq_size
	else
		plix_mbox_set(in, 0x110, 1, 1); // no_sq
	plix_mbox_set(in, 0x128, 24, devx.uar->uar->page_id); // uar_page
	plix_mbox_set(in, 0x148, 24, attr->uidx);             // user_index
	plix_mbox_set(in, 0x163, 5, page);                    // log_page_size
	if (dqp.sq_size)
		plix_mbox_set(in, 0x4a8, 24, attr->sq_cq->devx_cq.devx.id); // cqn_snd
	if (dqp.rq_size)
		plix_mbox_set(in, 0x5a8, 24, attr->rq_cq->devx_cq.devx.id); // cqn_rcv
	plix_mbox_set(in, 0x5c0, 64, qp_buf_len);                       // dbr_addr
	plix_mbox_set(in, 0x625, 3, dqp.rq_size ? 0 : 3);               // rq_type
	if (dqp.sq_size)
		plix_mbox_set(in, 0x6f0, 8, 0x11); // cs_req: reads up to 32 bytes in the CQE
	if (dqp.rq_size)
		plix_mbox_set(in, 0x6f8, 8, 0x02); // cs_res: messages up to 64 bytes in the CQE
	plix_mbox_set(in, 0x743, 1, 1);        // dbr_umem_valid
	plix_mbox_set(in, 0x7e0, 32, umem_id); // dbr_umem_id
	plix_mbox_set(in, 0x800, 64, 0);       // wq_umem_offset
	plix_mbox_set(in, 0x840, 32, umem_id); // wq_umem_id
	plix_mbox_set(in, 0x860, 1, 1);        // wq_umem_valid
	plix_mbox_set(in, 0x882, 1, 1);        // qpc_data_extension.mmo

	devx.devx_obj = qor5dv_devx_obj_create(pd->context, in, sizeof(in), out, sizeof(out));
	if (!devx.devx_obj) {
		const int err = errno ? errno : EIO;
		ZARNIK_DEVX_OBJ_CMD_WARN("create", in, out, 0);
		release(devx);
		return -err;
	}
	devx.id = created_id(out);
	return 0;
}

int devx_qp_to_hw_qp(plix_qp *qp, plix_hw_qp *hw_qp)
{
	const plix_devx_qp &dqp = qp->devx_qp;
	const uintptr_t buf = reinterpret_cast<uintptr_t>(dqp.devx.umem.buf);

	hw_qp->rq.addr = buf;
	hw_qp->sq.addr = buf + static_cast<uint64_t>(dqp.rq_size) * 16;
	hw_qp->dbr_addr = buf + dqp.dbr_offset;
	hw_qp->sq.swiftbell_addr = reinterpret_cast<uintptr_t>(dqp.devx.uar->uar->reg_addr);
	hw_qp->sq.wqe_cnt = dqp.sq_size;
	hw_qp->rq.wqe_cnt = dqp.rq_size;
	hw_qp->sq.pi = 0;
	hw_qp->rq.ci = 0;
	hw_qp->qp_num = dqp.devx.id;
	hw_qp->sq.tx_db_nc = 1;
	if (!dqp.devx.uar->nc)
		PLIX_LOG_WARN("UAR has swiftbell enabled. Not possible on DPU. Assuming a bug");
	return 0;
}

void devx_qp_reset(plix_qp *qp)
{
	devx_reset(qp->devx_qp.devx);
}

const plix_cq_ops devx_cq_table = {
	.init = devx_cq_init,
	.init_hw_cq = devx_cq_to_hw_cq,
	.reset = devx_cq_reset,
};

const plix_qp_ops devx_qp_table = {
	.init = devx_qp_init,
	.init_hw_qp = devx_qp_to_hw_qp,
	.reset = devx_qp_reset,
};

} // namespace

namespace plix {

const plix_cq_ops *devx_cq_ops()
{
	return &devx_cq_table;
}

const plix_qp_ops *devx_qp_ops()
{
	return &devx_qp_table;
}

int devx_qp_modify(plix_qp *qp, const void *in, size_t inlen, void *out, size_t outlen)
{
	int ret = qor5dv_devx_obj_modify(qp->devx_qp.devx.devx_obj, in, inlen, out, outlen);
	if (ret)
		ZARNIK_DEVX_OBJ_CMD_WARN("modify", in, out, ret);
	return ret;
}

uint32_t devx_qp_num(plix_qp *qp)
{
	return qp->devx_qp.devx.id;
}

ibv_pd *devx_qp_pd(plix_qp *qp)
{
	return qp->devx_qp.devx.pd;
}

} // namespace plix
