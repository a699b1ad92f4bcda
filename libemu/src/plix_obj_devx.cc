// The devx kind: CQs and QPs made by firmware commands over user memory that
// the library allocates and registers, with a doorbell page of their own.
#include <cerrno>
#include <cstring>
#include <unistd.h>

#include <infiniband/verbs.h>
#include <qor5/qor5dv.h>

#include "plix/plix_log.h"
#include <fwif/cmd.h>
#include <fwif/opcodes.h>
#include <fwif/qp.h>

#include "plix/plix_mkey.h"
#include "plix/plix_uar.h"
#include "plix_obj_internal.h"

namespace {

// Creates CQs and QPs from firmware commands over a single umem per object, laid out as the ring
// or rings followed by 64 bytes for the doorbell record. Each init takes a doorbell page, sizes
// and registers the umem, then sends the command, and releases what it holds when a step fails.
// Reset destroys the firmware object and then gives back memory and page. CQs must be created
// before the QP that names them, because their ids go into its command, and the direct views are
// computed from the same layout after creation.
constexpr size_t CREATE_CQ_IN_LEN = fwif::create_cq::IN_LEN;
constexpr size_t CREATE_QP_IN_LEN = fwif::create_qp::IN_LEN;
constexpr size_t CREATE_OUT_LEN = fwif::out::LEN;

// A failed creation reports the transport's errno (EIO when it left none).
constexpr fwif::CreatePolicy kCreate{false, false};

// Largest ring asked of the firmware: keeps every size within the user memory's int.
constexpr uint32_t MAX_ENTRIES = 1u << 22;

// Rounds up: 1 gives 0, 5 gives 3 and 64 gives 6. Zero also gives 0.
unsigned log2_of(uint64_t v)
{
	unsigned l = 0;
	while ((1ull << l) < v)
		l++;
	return l;
}

// Gives 1 for both 0 and 1, and 8 for 5. Callers bound v by MAX_ENTRIES first, which keeps the
// shift in range.
uint32_t pow2_at_least(uint32_t v)
{
	return v <= 1 ? 1 : 1u << log2_of(v);
}

// log_page_size of a context: page shift - 12 above 4096 bytes, else 0.
unsigned log_page_size()
{
	const long page = sysconf(_SC_PAGESIZE);
	// A failed sysconf counts as 4096-byte pages. Pages of 65536 bytes have shift 16 and give 4.
	const unsigned shift = log2_of(page > 0 ? static_cast<uint64_t>(page) : 4096);
	return shift > 12 ? shift - 12 : 0;
}

uint32_t created_id(const uint8_t *out)
{
	return static_cast<uint32_t>(fwif::get(out, fwif::out::NUMBER));
}

// Undoes the steps before the firmware object. It also runs when the umem was never set up, so
// that part must still be zeroed then.
void release(plix_devx_common &devx)
{
	plix_umem_reset(&devx.umem);
	if (devx.uar)
		plix_uar_put(devx.uar);
	devx.uar = nullptr;
}

// The object goes first, since the adapter may write to the ring and the doorbell page is in use
// for as long as it exists.
void devx_reset(plix_devx_common &devx)
{
	if (devx.devx_obj) {
		fwif::obj_destroy(devx.devx_obj, fwif::kTransport);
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

	// Checked before rounding. The limit is itself a power of two, so rounding cannot pass it:
	// 4194304 entries of 128 bytes plus 64 make 536870976, which fits an int.
	if (attr->cqe_cnt > MAX_ENTRIES)
		return -EINVAL;
	const unsigned page = log_page_size();
	devx.ctx = ctx;
	devx.uar = plix_uar_get(ctx);
	if (!devx.uar)
		return -EINVAL;
	dcq.cqe_cnt = pow2_at_least(attr->cqe_cnt);
	dcq.cqe_size = attr->cqe_size;

	// Takes the event queue of vector 0; attr->comp_vector is not used by this kind.
	int ret = qor5dv_devx_query_eqn(ctx, 0, &eqn);
	if (ret) {
		PLIX_LOG_WARN("devx query_eqn failed, ret(%d) errno(%s)", ret, strerror(errno));
		release(devx);
		return ret;
	}
	dcq.eqn_or_xka_element = eqn;

	// For 100 entries of 64 bytes the count becomes 128, the ring 8192 bytes and the umem 8256,
	// with the doorbell record at offset 8192.
	const size_t ring = static_cast<size_t>(dcq.cqe_cnt) * dcq.cqe_size;
	devx.umem.size = static_cast<int>(ring + 64);
	ret = plix_umem_init(ctx, &devx.umem);
	if (ret) {
		// Drops whatever the failed call left in the fields, so that release sees an empty umem.
		devx.umem = {};
		release(devx);
		return ret;
	}

	uint8_t in[CREATE_CQ_IN_LEN] = {};
	uint8_t out[CREATE_OUT_LEN] = {};
	const uint32_t umem_id = devx.umem.devx_umem->umem_id;
	fwif::put(in, fwif::hdr::OPCODE, fwif::op::CREATE_CQ);
	fwif::put(in, fwif::hdr::OP_MOD, 0);
	fwif::put(in, fwif::create_cq::DBR_UMEM_VALID, 1);
	fwif::put(in, fwif::create_cq::CQE_SZ, dcq.cqe_size == 128 ? 1 : 0);
	fwif::put(in, fwif::create_cq::OI, 1);
	fwif::put(in, fwif::create_cq::DBR_UMEM_ID, umem_id);
	fwif::put(in, fwif::create_cq::LOG_CQ_SIZE, log2_of(dcq.cqe_cnt));
	fwif::put(in, fwif::create_cq::UAR_PAGE, devx.uar->uar->page_id);
	fwif::put(in, fwif::create_cq::C_EQN_OR_APU_ELEMENT, eqn);
	fwif::put(in, fwif::create_cq::LOG_PAGE_SIZE, page);
	// An offset into the umem named by DBR_UMEM_ID, not a virtual address.
	fwif::put(in, fwif::create_cq::DBR_ADDR, ring);
	fwif::put(in, fwif::create_cq::CQ_UMEM_OFFSET, 0);
	fwif::put(in, fwif::create_cq::CQ_UMEM_ID, umem_id);
	fwif::put(in, fwif::create_cq::CQ_UMEM_VALID, 1);

	devx.devx_obj = fwif::obj_create(ctx, in, sizeof(in), out, sizeof(out), kCreate);
	if (!devx.devx_obj) {
		// Read before release, whose calls may change errno.
		const int err = errno ? errno : EIO;
		release(devx);
		return -err;
	}
	/* Opcode 0xF (invalid) with owner bit 1: nothing looks valid before the adapter writes it. */
	auto *buf = static_cast<uint8_t *>(devx.umem.buf);
	// Marks the last byte of each entry; for entry 2 of 64 bytes that is offset 191. No QP can
	// name this CQ yet, because its id is stored only afterwards.
	for (uint32_t i = 0; i < dcq.cqe_cnt; i++)
		buf[static_cast<size_t>(i) * dcq.cqe_size + dcq.cqe_size - 1] = 0xF1;
	devx.id = created_id(out);
	return 0;
}

// Needs a CQ whose init succeeded. The consumer index and sequence number start at 0, so a view
// taken again later does not carry over the progress of the first.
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
	// Up to here nothing is held, so errors return directly; once the doorbell page is taken they
	// go through release.
	int ret = plix_get_pd_id(pd, &pdn);
	if (ret)
		return ret;
	devx.uar = plix_uar_get(pd->context);
	if (!devx.uar)
		return -EINVAL;
	devx.pd = pd;

	// Zero stays zero, meaning the queue is absent, whereas pow2_at_least alone would turn it into
	// 1.
	dqp.sq_size = attr->sq_size ? pow2_at_least(attr->sq_size) : 0;
	dqp.rq_size = attr->rq_size ? pow2_at_least(attr->rq_size) : 0;
	// Receive entries take 16 bytes and send entries 64, rounded up to 64 so the doorbell record
	// is aligned. With 2 receive and 1 send entries, 96 becomes 128, the record sits at 128 and
	// the umem has 192 bytes.
	const size_t qp_buf_len = (static_cast<size_t>(dqp.rq_size) * 16 + static_cast<size_t>(dqp.sq_size) * 64 + 63) / 64 * 64;
	dqp.dbr_offset = static_cast<uint32_t>(qp_buf_len);
	devx.umem.size = static_cast<int>(qp_buf_len + 64);
	ret = plix_umem_init(pd->context, &devx.umem);
	if (ret) {
		devx.umem = {};
		release(devx);
		return ret;
	}

	// A CQ is needed only for a queue that exists, and must be of the devx kind because its id is
	// read from devx_cq below.
	const bool bad_sq_cq = dqp.sq_size && (!attr->sq_cq || attr->sq_cq->type != PLIX_OBJ_DEVX);
	const bool bad_rq_cq = dqp.rq_size && (!attr->rq_cq || attr->rq_cq->type != PLIX_OBJ_DEVX);
	if (bad_sq_cq || bad_rq_cq) {
		release(devx);
		return -EINVAL;
	}
	// Receive completions may carry up to 64 bytes of message, as CS_RES requests below, which
	// needs the larger entry.
	if (dqp.rq_size && attr->rq_cq->devx_cq.cqe_size != 128) {
		PLIX_LOG_ERR("RX CQE size %u must be 128", attr->rq_cq->devx_cq.cqe_size);
		release(devx);
		return -EINVAL;
	}

	uint8_t in[CREATE_QP_IN_LEN] = {};
	uint8_t out[CREATE_OUT_LEN] = {};
	const uint32_t umem_id = devx.umem.devx_umem->umem_id;
	fwif::put(in, fwif::hdr::OPCODE, fwif::op::CREATE_QP);
	fwif::put(in, fwif::create_qp::QPC_EXT, 1);
	fwif::put(in, fwif::create_qp::ST, 0); // RC
	fwif::put(in, fwif::create_qp::ISOLATE_VL_TC, 1);
	fwif::put(in, fwif::create_qp::PM_STATE, 3); // migrated
	fwif::put(in, fwif::create_qp::PD, pdn);
	if (dqp.rq_size) {
		fwif::put(in, fwif::create_qp::LOG_RQ_SIZE, log2_of(dqp.rq_size));
		fwif::put(in, fwif::create_qp::LOG_RQ_STRIDE, 0); // 16 bytes
	}
	if (dqp.sq_size)
		fwif::put(in, fwif::create_qp::LOG_SQ_SIZE, log2_of(dqp.sq_size));
	else
		fwif::put(in, fwif::create_qp::NO_SQ, 1);
	fwif::put(in, fwif::create_qp::UAR_PAGE, devx.uar->uar->page_id);
	fwif::put(in, fwif::create_qp::USER_INDEX, attr->uidx);
	fwif::put(in, fwif::create_qp::LOG_PAGE_SIZE, page);
	if (dqp.sq_size)
		fwif::put(in, fwif::create_qp::CQN_SND, attr->sq_cq->devx_cq.devx.id);
	if (dqp.rq_size)
		fwif::put(in, fwif::create_qp::CQN_RCV, attr->rq_cq->devx_cq.devx.id);
	fwif::put(in, fwif::create_qp::DBR_ADDR, qp_buf_len);
	// Type 3 is sent when there is no receive ring, the counterpart of NO_SQ above.
	fwif::put(in, fwif::create_qp::RQ_TYPE, dqp.rq_size ? 0 : 3);
	if (dqp.sq_size)
		fwif::put(in, fwif::create_qp::CS_REQ, 0x11); // reads up to 32 bytes in the CQE
	if (dqp.rq_size)
		fwif::put(in, fwif::create_qp::CS_RES, 0x02); // messages up to 64 bytes in the CQE
	fwif::put(in, fwif::create_qp::DBR_UMEM_VALID, 1);
	fwif::put(in, fwif::create_qp::DBR_UMEM_ID, umem_id);
	fwif::put(in, fwif::create_qp::WQ_UMEM_OFFSET, 0);
	fwif::put(in, fwif::create_qp::WQ_UMEM_ID, umem_id);
	fwif::put(in, fwif::create_qp::WQ_UMEM_VALID, 1);
	fwif::put(in, fwif::create_qp::QPC_EXT_MMO, 1);

	devx.devx_obj = fwif::obj_create(pd->context, in, sizeof(in), out, sizeof(out), kCreate);
	if (!devx.devx_obj) {
		const int err = errno ? errno : EIO;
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
	// The send ring follows the receive ring, 32 bytes in when rq_size is 2. This must agree with
	// the sizes used in devx_qp_init.
	hw_qp->sq.addr = buf + static_cast<uint64_t>(dqp.rq_size) * 16;
	hw_qp->dbr_addr = buf + dqp.dbr_offset;
	hw_qp->sq.swiftbell_addr = reinterpret_cast<uintptr_t>(dqp.devx.uar->uar->reg_addr);
	hw_qp->sq.wqe_cnt = dqp.sq_size;
	hw_qp->rq.wqe_cnt = dqp.rq_size;
	hw_qp->sq.pi = 0;
	hw_qp->rq.ci = 0;
	hw_qp->qp_num = dqp.devx.id;
	// Set whatever page was obtained; a page without nc only causes the warning below.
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

// The table is static, so objects can keep the pointer for their whole life.
const plix_cq_ops *devx_cq_ops()
{
	return &devx_cq_table;
}

const plix_qp_ops *devx_qp_ops()
{
	return &devx_qp_table;
}

// Sends the caller's command through the firmware object; the QP must have been created
// successfully.
int devx_qp_modify(plix_qp *qp, const void *in, size_t inlen, void *out, size_t outlen)
{
	return fwif::obj_modify(qp->devx_qp.devx.devx_obj, in, inlen, out, outlen, fwif::kTransport);
}

uint32_t devx_qp_num(plix_qp *qp)
{
	return qp->devx_qp.devx.id;
}

// The domain passed at creation. It is borrowed: reset does not free it, so it must outlive the
// QP.
ibv_pd *devx_qp_pd(plix_qp *qp)
{
	return qp->devx_qp.devx.pd;
}

} // namespace plix
