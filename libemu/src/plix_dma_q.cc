// DMA queue objects: engine choice, the endpoint's CQs, QP and buffers, the
// firmware-side QP of a full queue, the QP state handshake, receive buffers
// and destruction.
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <endian.h>
#include <fcntl.h>
#include <sys/mman.h>
#include <unistd.h>

#include <infiniband/verbs.h>

#include "plix/plix_log.h"
#include <fwif/layout.h>
#include <fwif/opcodes.h>
#include <fwif/qp.h>
#include "plix/plix_settings.h"
#include "plix_dma_internal.h"
#include "plix_internal.h"
#include "plix_qp_cmd.h"

// One layout in every build: a queue made by one deliverable's copy of the
// library is driven through another's front end.
static_assert(sizeof(void *) == 8, "the DMA-queue layout is fixed for 64-bit builds");
// The table is called through by offset, so slot order is part of the binary contract. The mode
// fills the first 8 bytes with its padding and 20 pointers follow, 8 + 20 * 8 = 168. Moving or
// inserting a slot would make a front end from another copy call the wrong function.
static_assert(offsetof(plix_dma_q_ops, mode) == 0);
static_assert(offsetof(plix_dma_q_ops, write) == 8);
static_assert(offsetof(plix_dma_q_ops, writev2v) == 16);
static_assert(offsetof(plix_dma_q_ops, writec) == 24);
static_assert(offsetof(plix_dma_q_ops, write_short) == 32);
static_assert(offsetof(plix_dma_q_ops, read) == 40);
static_assert(offsetof(plix_dma_q_ops, readv2v) == 48);
static_assert(offsetof(plix_dma_q_ops, readc) == 56);
static_assert(offsetof(plix_dma_q_ops, read_short) == 64);
static_assert(offsetof(plix_dma_q_ops, send_completion) == 72);
static_assert(offsetof(plix_dma_q_ops, send) == 80);
static_assert(offsetof(plix_dma_q_ops, progress_tx) == 88);
static_assert(offsetof(plix_dma_q_ops, progress_rx) == 96);
static_assert(offsetof(plix_dma_q_ops, flush) == 104);
static_assert(offsetof(plix_dma_q_ops, flush_nowait) == 112);
static_assert(offsetof(plix_dma_q_ops, empty) == 120);
static_assert(offsetof(plix_dma_q_ops, arm) == 128);
static_assert(offsetof(plix_dma_q_ops, poll) == 136);
static_assert(offsetof(plix_dma_q_ops, poll_rx) == 144);
static_assert(offsetof(plix_dma_q_ops, poll_tx) == 152);
static_assert(offsetof(plix_dma_q_ops, stat) == 160);
static_assert(sizeof(plix_dma_q_ops) == 168);

static_assert(sizeof(plix_dma_completion) == 16);
static_assert(offsetof(plix_dma_completion, count) == 8);

// These views are embedded by value in the structures checked below, so a change of size here
// moves every later field there.
static_assert(sizeof(plix_hw_cq) == 48);
static_assert(offsetof(plix_hw_cq, dbr_addr) == 24);
static_assert(offsetof(plix_hw_cq, cq_sn) == 44);
static_assert(sizeof(plix_hw_qp) == 64);
static_assert(offsetof(plix_hw_qp, sq.addr) == 8);
static_assert(offsetof(plix_hw_qp, sq.pi) == 30);
static_assert(offsetof(plix_hw_qp, rq.addr) == 40);
static_assert(offsetof(plix_hw_qp, rq.ci) == 54);
static_assert(offsetof(plix_hw_qp, qp_num) == 56);

static_assert(sizeof(plix_dv_dma_completion) == 24);
static_assert(offsetof(plix_dv_dma_completion, read_payload) == 8);
static_assert(offsetof(plix_dv_dma_completion, comp) == 16);
static_assert(sizeof(plix_dv_qp_stat) == 32);
static_assert(offsetof(plix_dv_qp, n_outstanding) == 64);
static_assert(offsetof(plix_dv_qp, opaque_lkey) == 68);
static_assert(offsetof(plix_dv_qp, comps) == 72);
static_assert(offsetof(plix_dv_qp, db_flag) == 96);
static_assert(offsetof(plix_dv_qp, tx_need_ring_db) == 100);
static_assert(offsetof(plix_dv_qp, ctrl) == 104);
static_assert(offsetof(plix_dv_qp, stat) == 112);
static_assert(sizeof(plix_dv_qp) == 144);

// The nested sizes add up: two 48-byte CQ views put dv_qp at 96, and its 144 bytes put qp at 240.
static_assert(offsetof(plix_dma_ibv_qp, dv_rx_cq) == 48);
static_assert(offsetof(plix_dma_ibv_qp, dv_qp) == 96);
static_assert(offsetof(plix_dma_ibv_qp, qp) == 240);
static_assert(offsetof(plix_dma_ibv_qp, tx_cq) == 248);
static_assert(offsetof(plix_dma_ibv_qp, rx_cq) == 256);
static_assert(offsetof(plix_dma_ibv_qp, rx_mr) == 264);
static_assert(offsetof(plix_dma_ibv_qp, rx_buf) == 272);
static_assert(offsetof(plix_dma_ibv_qp, mode) == 280);
static_assert(sizeof(plix_dma_ibv_qp) == 312);

// sw_qp comes first with 312 bytes, so tx_available sits at 312. fw_qp at 336 has the same type,
// which puts ops at 336 + 312 = 648.
static_assert(offsetof(plix_dma_q, sw_qp) == 0);
static_assert(offsetof(plix_dma_q, tx_available) == 312);
static_assert(offsetof(plix_dma_q, tx_qsize) == 316);
static_assert(offsetof(plix_dma_q, tx_elem_size) == 320);
static_assert(offsetof(plix_dma_q, rx_elem_size) == 324);
static_assert(offsetof(plix_dma_q, rx_cb) == 328);
static_assert(offsetof(plix_dma_q, fw_qp) == 336);
static_assert(offsetof(plix_dma_q, ops) == 648);
static_assert(offsetof(plix_dma_q, ir_buf) == 656);
static_assert(offsetof(plix_dma_q, ir_mr) == 664);
static_assert(offsetof(plix_dma_q, ir_ctx) == 672);
static_assert(offsetof(plix_dma_q, free_ir_ctx) == 680);
static_assert(offsetof(plix_dma_q, uctx) == 688);
static_assert(offsetof(plix_dma_q, rx_qsize) == 696);
static_assert(offsetof(plix_dma_q, dma_lock) == 704);
static_assert(offsetof(plix_dma_q, rx_pass) == 736);
static_assert(sizeof(plix_dma_q) == 768);

static_assert(offsetof(plix_dma_q_create_attr, uctx) == 16);
static_assert(offsetof(plix_dma_q_create_attr, mode) == 24);
static_assert(offsetof(plix_dma_q_create_attr, rx_cb) == 32);
static_assert(offsetof(plix_dma_q_create_attr, comp_channel) == 40);
static_assert(offsetof(plix_dma_q_create_attr, comp_vector) == 48);
static_assert(offsetof(plix_dma_q_create_attr, comp_context) == 56);
static_assert(sizeof(plix_dma_q_create_attr) == 136);

namespace {

using plix::qp_cmd::QpCmd;

// Zeroed memory aligned to `align`, its size rounded up to a multiple of it.
void *aligned_zalloc(size_t align, size_t size)
{
	// A size of 0 still yields one unit of `align`, so null means only failure. With align 4096,
	// 1536 bytes become 4096 and 4800 become 8192.
	size_t rounded = size ? (size + align - 1) / align * align : align;
	void *p = nullptr;

	if (posix_memalign(&p, align, rounded))
		return nullptr;
	// posix_memalign leaves the contents undefined, so the whole rounded block is cleared. The
	// caller releases it with free().
	memset(p, 0, rounded);
	return p;
}

// Memory the adapter reads and writes for every request (receive buffers,
// the short-read slots): zeroed, page-aligned shared pages of a memfd, so
// that the adapter maps the same pages at registration rather than reaching
// them through this process. Plain anonymous pages when no memfd can be made.
// Kept out of forked children, as registered memory is. `*fd` stays open
// until the registration has the pages (close_dma_fd); -1 without a memfd.
size_t dma_buf_len(size_t size)
{
	// Mapping and unmapping both take their length from here, so they agree when given the same
	// size: 0 and 64 give 4096, 4097 gives 8192.
	return size ? (size + 4095) / 4096 * 4096 : 4096;
}

void *dma_buf_alloc(size_t size, int *fd)
{
	const size_t len = dma_buf_len(size);
	void *p = MAP_FAILED;

	*fd = memfd_create("plix-dma", MFD_CLOEXEC | MFD_ALLOW_SEALING);
	// F_ADD_SEALS works only on a memfd made with MFD_ALLOW_SEALING. The seal comes after
	// ftruncate has set the length and before the mapping is handed out.
	if (*fd >= 0) {
		/* The adapter maps only pages that cannot shrink under it. */
		if (ftruncate(*fd, static_cast<off_t>(len)) == 0 && fcntl(*fd, F_ADD_SEALS, F_SEAL_SHRINK) == 0)
			p = mmap(nullptr, len, PROT_READ | PROT_WRITE, MAP_SHARED, *fd, 0);
		// A failure of the sizing, the seal or the mapping ends here. The descriptor is closed and
		// set to -1, so a caller that gets null has no descriptor to close.
		if (p == MAP_FAILED) {
			close(*fd);
			*fd = -1;
		}
	}
	// Reached with p still unset when the memfd path gave nothing. Anonymous private pages arrive
	// zeroed too, so callers see no difference in content.
	if (p == MAP_FAILED)
		p = mmap(nullptr, len, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
	if (p == MAP_FAILED)
		return nullptr;
	(void)madvise(p, len, MADV_DONTFORK);
	return p;
}

// Closing does not undo the mapping, which keeps its own reference to the pages. Setting -1 makes
// a second call, or a call after the anonymous fallback, do nothing.
void close_dma_fd(int *fd)
{
	if (*fd >= 0)
		close(*fd);
	*fd = -1;
}

// `size` must be the size passed to dma_buf_alloc, since the mapped length is worked out again
// from it. A registration of the pages has to be removed first.
void dma_buf_free(void *p, size_t size)
{
	if (p)
		munmap(p, dma_buf_len(size));
}

// ---- engine choice ----

// A capability field where the answer holds it.
constexpr fwif::Field cap_field(fwif::Field f)
{
	return f.at(fwif::hca_cap::PAGE);
}

// A capability page (maximum values) of the PD's device; 0 or the command's error.
int query_general_caps(ibv_context *ctx, uint16_t op_mod, uint8_t *out, size_t outlen)
{
	uint8_t in[fwif::hdr::LEN] = {};

	fwif::put(in, fwif::hdr::OPCODE, fwif::op::QUERY_HCA_CAP);
	fwif::put(in, fwif::hdr::OP_MOD, op_mod);
	return plix::devx_cmd(ctx, in, sizeof(in), out, outlen);
}

// Resolves the requested mode to an engine table. Only autoselect asks the device; an explicit
// mode is taken as given once it is in range. Null means that no queue can be made.
const plix_dma_q_ops *choose_engine(ibv_pd *pd, int mode)
{
	if (mode == PLIX_DMA_Q_MODE_AUTOSELECT) {
		uint8_t out[fwif::hca_cap::OUT_LEN] = {};

		// Without the capability answer there is no basis for a choice, so creation fails rather
		// than falling back to some engine.
		if (query_general_caps(pd->context, fwif::cap_page::GENERAL, out, sizeof(out)))
			return nullptr;
		// Autoselect ends in tmv when the capability bit is set and in dv otherwise; the verbs
		// engine is used only when asked for by mode.
		const bool mmo = fwif::get(out, cap_field(fwif::hca_cap::general::DMA_MMO_QP));
		mode = mmo ? PLIX_DMA_Q_MODE_TMV : PLIX_DMA_Q_MODE_DV;
	} else if (mode < PLIX_DMA_Q_MODE_VERBS || mode > PLIX_DMA_Q_MODE_TMV) {
		PLIX_LOG_ERR("Invalid PLIX_DMA_Q_OPMODE %d", mode);
		return nullptr;
	}
	const plix_dma_q_ops *ops = plix::dma_q_engine(mode);
	if (!ops)
		PLIX_LOG_ERR("DMA queue engine %d is not part of this build", mode);
	return ops;
}

// ---- the QP of a queue with its CQs ----

void destroy_qp_helper(plix_dma_ibv_qp *qp)
{
	// Also runs on a half-built object from create_qp_helper, so members may still be null. Each
	// pointer is cleared after its release, so nothing stale remains in the queue.
	free(qp->dv_qp.comps);
	qp->dv_qp.comps = nullptr;
	// The registration goes before the pages under it are unmapped.
	if (qp->dv_qp.opaque_mr)
		ibv_dereg_mr(qp->dv_qp.opaque_mr);
	qp->dv_qp.opaque_mr = nullptr;
	dma_buf_free(qp->dv_qp.opaque_buf, plix::DMA_Q_OPAQUE_LEN);
	qp->dv_qp.opaque_buf = nullptr;
	// The QP refers to both CQs, and verbs refuses to destroy a CQ that still has a QP attached,
	// so the QP goes first.
	plix_qp_destroy(qp->qp);
	qp->qp = nullptr;
	plix_cq_destroy(qp->rx_cq);
	qp->rx_cq = nullptr;
	plix_cq_destroy(qp->tx_cq);
	qp->tx_cq = nullptr;
}

// Makes the CQs and the QP of one side of a queue; 0 or -22 with nothing left behind.
int create_qp_helper(ibv_pd *pd, const plix_dma_q_create_attr *attr, plix_qp_attr *qp_attr,
		     plix_dma_ibv_qp *qp, int mode)
{
	plix_cq_attr cq_attr = {};

	qp->mode = mode;
	// Both direct engines use the same kind of CQ and QP object; only the verbs engine takes the
	// verbs kind.
	cq_attr.cq_type = mode == PLIX_DMA_Q_MODE_VERBS ? PLIX_OBJ_VERBS : PLIX_OBJ_DV;
	qp_attr->qp_type = cq_attr.cq_type;
	cq_attr.comp_channel = attr->comp_channel;
	cq_attr.comp_vector = attr->comp_vector;
	cq_attr.cq_context = attr->comp_context;

	// A side with size 0 gets no CQ, and its pointer stays null in the QP attributes below.
	if (qp_attr->sq_size) {
		cq_attr.cqe_cnt = qp_attr->sq_size;
		cq_attr.cqe_size = 64;
		qp->tx_cq = plix_cq_create(pd->context, &cq_attr);
		if (!qp->tx_cq)
			goto fail;
	}
	// The same attribute block is used again, so the receive CQ shares the channel, vector and
	// context of the send CQ; only count and entry size change.
	if (qp_attr->rq_size) {
		cq_attr.cqe_cnt = qp_attr->rq_size;
		cq_attr.cqe_size = 128;
		qp->rx_cq = plix_cq_create(pd->context, &cq_attr);
		if (!qp->rx_cq)
			goto fail;
	}
	// The CQs have to exist before this point, because the QP is bound to them when it is created.
	qp_attr->sq_cq = qp->tx_cq;
	qp_attr->rq_cq = qp->rx_cq;
	qp->qp = plix_qp_create(pd, qp_attr);
	if (!qp->qp)
		goto fail;
	// Done for the verbs engine as well: create_ir_pool sizes its pool from the send-queue entry
	// count read here.
	if (plix_qp_to_hw_qp(qp->qp, &qp->dv_qp.hw_qp))
		goto fail;
	// Everything below serves the direct engines. A verbs queue keeps its CQ views, completion
	// records and result buffer zeroed.
	if (mode == PLIX_DMA_Q_MODE_VERBS)
		return 0;

	if (qp->tx_cq && plix_cq_to_hw_cq(qp->tx_cq, &qp->dv_tx_cq))
		goto fail;
	if (qp->rx_cq && plix_cq_to_hw_cq(qp->rx_cq, &qp->dv_rx_cq))
		goto fail;
	// One 24-byte record per send-queue entry, and at least one: 64 entries need 1536 bytes and
	// take one 4096-byte block.
	qp->dv_qp.comps = static_cast<plix_dv_dma_completion *>(aligned_zalloc(
		4096, sizeof(plix_dv_dma_completion) * (qp->dv_qp.hw_qp.sq.wqe_cnt ? qp->dv_qp.hw_qp.sq.wqe_cnt : 1)));
	if (!qp->dv_qp.comps)
		goto fail;
	if (mode == PLIX_DMA_Q_MODE_TMV) {
		/* The copy engine writes its result here after every request: in
		 * pages the adapter maps, so that it writes it in place, in the
		 * same pass as the copies before and after it. */
		int fd;
		qp->dv_qp.opaque_buf = dma_buf_alloc(plix::DMA_Q_OPAQUE_LEN, &fd);
		if (!qp->dv_qp.opaque_buf)
			goto fail;
		qp->dv_qp.opaque_mr = ibv_reg_mr(pd, qp->dv_qp.opaque_buf, plix::DMA_Q_OPAQUE_LEN,
						 IBV_ACCESS_LOCAL_WRITE);
		// Closed before the result is tested, so the descriptor is released whether or not the
		// registration worked.
		close_dma_fd(&fd);
		if (!qp->dv_qp.opaque_mr)
			goto fail;
		// Kept in big-endian form, unlike the lkey of a short-read slot, which stays in host order
		// for verbs.
		qp->dv_qp.opaque_lkey = htobe32(qp->dv_qp.opaque_mr->lkey);
	}
	return 0;
fail:
	// Relies on the caller passing a zeroed object: whatever was not reached is still null. The
	// cause of the failure is not passed on, since the result is -EINVAL in each case.
	destroy_qp_helper(qp);
	return -EINVAL;
}

// ---- short-read pool (verbs engine) ----

// `slots`: the pool's size as made (its memory is that many slots).
void destroy_ir_pool(plix_dma_q *q, uint32_t slots)
{
	// Deregistration comes before the unmapping. `slots` has to match the count used at
	// allocation, or the wrong length would be unmapped.
	if (q->ir_mr)
		ibv_dereg_mr(q->ir_mr);
	q->ir_mr = nullptr;
	dma_buf_free(q->ir_buf, plix::DMA_Q_IR_SLOT * slots);
	q->ir_buf = nullptr;
	free(q->ir_ctx);
	q->ir_ctx = nullptr;
	// The list entries live inside the ir_ctx array just freed, so the head must not keep pointing
	// into it.
	SLIST_INIT(&q->free_ir_ctx);
}

int create_ir_pool(plix_dma_q *q, ibv_pd *pd)
{
	uint32_t n = q->sw_qp.dv_qp.hw_qp.sq.wqe_cnt;

	/* One slot per send-queue entry: never fewer than the budget allows in flight. */
	if (n < static_cast<uint32_t>(q->tx_qsize))
		n = static_cast<uint32_t>(q->tx_qsize);
	// n is at least 1 here, because plix_dma_ep_create refuses a tx_qsize of 0 before it comes to
	// the pool.
	q->ir_ctx = static_cast<plix_dma_q_ir_ctx *>(aligned_zalloc(4096, sizeof(plix_dma_q_ir_ctx) * n));
	if (!q->ir_ctx) {
		PLIX_LOG_ERR("alloc dma_q ir_ctx array failed");
		goto fail;
	}
	int fd;
	q->ir_buf = dma_buf_alloc(plix::DMA_Q_IR_SLOT * n, &fd);
	if (!q->ir_buf) {
		PLIX_LOG_ERR("alloc dma_q inline recv buffer failed");
		goto fail;
	}
	q->ir_mr = ibv_reg_mr(pd, q->ir_buf, plix::DMA_Q_IR_SLOT * n,
			      IBV_ACCESS_LOCAL_WRITE | IBV_ACCESS_REMOTE_WRITE | IBV_ACCESS_REMOTE_READ);
	close_dma_fd(&fd);
	if (!q->ir_mr) {
		PLIX_LOG_ERR("register ir_mr failed");
		goto fail;
	}
	SLIST_INIT(&q->free_ir_ctx);
	/* Inserted at the head from the last one, so the list runs in index order. */
	for (uint32_t i = n; i-- > 0;) {
		plix_dma_q_ir_ctx *ir = &q->ir_ctx[i];

		// The back pointer lets the completion of a short read find the queue, and so the free
		// list its slot belongs to.
		ir->q = q;
		// Slot i starts 32 * i bytes into the buffer, so slot 3 is at offset 96. All slots share
		// the one registration and its lkey.
		ir->buf = static_cast<char *>(q->ir_buf) + plix::DMA_Q_IR_SLOT * i;
		ir->lkey = q->ir_mr->lkey;
		SLIST_INSERT_HEAD(&q->free_ir_ctx, ir, entry);
	}
	return 0;
fail:
	PLIX_LOG_ERR("Allocate ir_ctx failed");
	// The count is passed explicitly because the buffer may exist while its registration does not,
	// so it cannot be read back from the MR here.
	destroy_ir_pool(q, n);
	return -ENOMEM;
}

// The mapped length is rebuilt from rx_qsize and rx_elem_size, so both must be set before the
// buffers are allocated and stay unchanged until this runs.
void destroy_rx_buffers(plix_dma_q *q)
{
	if (q->sw_qp.rx_mr)
		ibv_dereg_mr(q->sw_qp.rx_mr);
	q->sw_qp.rx_mr = nullptr;
	dma_buf_free(q->sw_qp.rx_buf, 2 * static_cast<size_t>(q->rx_qsize) * static_cast<size_t>(q->rx_elem_size));
	q->sw_qp.rx_buf = nullptr;
}

// ---- port and capability checks, QP state changes ----

struct PortInfo {
	// Set for an InfiniBand link layer. A full queue accepts such a port without force-loopback;
	// an endpoint joined to a remote QP refuses it.
	bool ib_mode = false;
	// Whether the device supports loopback RC QPs in its present RoCE state; see the end of
	// check_port.
	bool force_loopback = false;
};

// 0 with `info` filled, -1 for an unusable port, or a query's error.
int check_port(ibv_pd *pd, PortInfo *info)
{
	ibv_context *ctx = pd->context;
	ibv_port_attr port = {};

	// Only port 1 is looked at. ibv_query_port reports failure as a positive errno, which is
	// turned negative to match the other results.
	int rc = ibv_query_port(ctx, 1, &port);
	if (rc)
		return rc > 0 ? -rc : rc;
	if (port.link_layer == IBV_LINK_LAYER_INFINIBAND) {
		if (port.flags & IBV_QPF_GRH_REQUIRED) {
			PLIX_LOG_ERR("IB enabled and GRH addressing is required but only local addressing is supported");
			return -1;
		}
		info->ib_mode = true;
	} else if (port.link_layer == IBV_LINK_LAYER_ETHERNET) {
		uint8_t in[fwif::hdr::LEN] = {};
		uint8_t out[fwif::nic_vport::OUT_LEN] = {};

		fwif::put(in, fwif::hdr::OPCODE, fwif::op::QUERY_NIC_VPORT_CONTEXT);
		if (plix::devx_cmd(ctx, in, sizeof(in), out, sizeof(out)))
			PLIX_LOG_ERR("Failed to get VPORT context - assuming ROCE is disabled");
	} else {
		return -1;
	}

	uint8_t out[fwif::hca_cap::OUT_LEN] = {};
	rc = query_general_caps(ctx, fwif::cap_page::GENERAL, out, sizeof(out));
	if (rc)
		return rc;
	const bool roce = fwif::get(out, cap_field(fwif::hca_cap::general::ROCE));
	const bool fl_disabled =
		fwif::get(out, cap_field(fwif::hca_cap::general::FL_RC_QP_WHEN_ROCE_DISABLED));
	bool fl_enabled = false;
	if (roce) {
		// The buffer is used again for a second capability page, so the general page's bits are
		// cleared first; roce and fl_disabled have already been read out.
		memset(out, 0, sizeof(out));
		rc = query_general_caps(ctx, fwif::cap_page::ROCE, out, sizeof(out));
		if (rc)
			return rc;
		fl_enabled = fwif::get(out, cap_field(fwif::hca_cap::roce::FL_RC_QP_WHEN_ROCE_ENABLED));
	}
	// Each RoCE state has its own capability bit on its own page. With RoCE on, a set fl_disabled
	// counts for nothing and the bit from the RoCE page decides; with RoCE off it is the reverse.
	info->force_loopback = roce ? fl_enabled : fl_disabled;
	return 0;
}

// One state change of `qp`; logs the command's own line on failure.
int modify_qp(plix_qp *qp, QpCmd cmd, uint32_t remote_qpn)
{
	// Sized for the longest of the commands; build() returns the length that this one really uses.
	uint8_t in[fwif::modify_qp::IN_LEN_MAX] = {};
	uint8_t out[fwif::modify_qp::OUT_LEN] = {};
	const size_t inlen = plix::qp_cmd::build(in, cmd, plix_qp_get_qpnum(qp), remote_qpn);

	int rc = plix_qp_modify(qp, in, inlen, out, sizeof(out));
	if (rc) {
		// Both ways of reaching or staying in INIT share one message. connect_qps adds a second
		// line that says which side failed.
		switch (cmd) {
		case QpCmd::RST2INIT:
		case QpCmd::INIT2INIT:
			PLIX_LOG_ERR("failed to modify qp to init with errno = %d", rc);
			break;
		case QpCmd::INIT2RTR:
			PLIX_LOG_ERR("failed to modify qp to rtr with errno = %d", rc);
			break;
		case QpCmd::RTR2RTS:
			PLIX_LOG_ERR("failed to modify qp to rts with errno = %d", rc);
			break;
		}
	}
	return rc;
}

// The endpoint's side of the handshake: reset to RTS, joined to remote_qpn.
// With `fw` (a full queue) the firmware-side QP follows each endpoint step.
int connect_qps(plix_dma_q *q, plix_qp *fw, uint32_t remote_qpn)
{
	// Any failing step returns at once and leaves the QPs in the state they had reached. Nothing
	// is rolled back here; plix_dma_q_create then destroys the whole queue.
	plix_qp *sw = q->sw_qp.qp;
	int rc;

	if ((rc = modify_qp(sw, QpCmd::RST2INIT, 0))) {
		PLIX_LOG_ERR("failed to modify SW QP to INIT errno=%d", rc);
		return rc;
	}
	// INIT2INIT is valid only while the QP is in INIT, so it has to sit between the step into INIT
	// and the step to RTR.
	if (q->ops->mode == PLIX_DMA_Q_MODE_TMV && (rc = modify_qp(sw, QpCmd::INIT2INIT, 0))) {
		PLIX_LOG_ERR("failed to modify SW QP in INIT2INIT errno=%d", rc);
		return rc;
	}
	if (fw && (rc = modify_qp(fw, QpCmd::RST2INIT, 0))) {
		PLIX_LOG_ERR("failed to modify FW QP to INIT errno=%d", rc);
		return rc;
	}
	// A QP's number is fixed at its creation, so the peer can be named before it is ready. With
	// `fw` the remote_qpn argument is ignored.
	if ((rc = modify_qp(sw, QpCmd::INIT2RTR, fw ? plix_qp_get_qpnum(fw) : remote_qpn))) {
		PLIX_LOG_ERR("failed to modify SW QP to RTR errno=%d", rc);
		return rc;
	}
	// The mirror of the step above: each QP names the other as its peer, which closes the loop
	// inside the adapter.
	if (fw && (rc = modify_qp(fw, QpCmd::INIT2RTR, plix_qp_get_qpnum(sw)))) {
		PLIX_LOG_ERR("failed to modify FW QP to RTR errno=%d", rc);
		return rc;
	}
	// In a full queue the firmware-side QP is in RTR by now and can receive, so the endpoint may
	// start to send.
	if ((rc = modify_qp(sw, QpCmd::RTR2RTS, 0))) {
		PLIX_LOG_ERR("failed to modify SW QP to RTS errno=%d", rc);
		return rc;
	}
	if (fw && (rc = modify_qp(fw, QpCmd::RTR2RTS, 0))) {
		PLIX_LOG_ERR("failed to modify FW QP to RTS errno=%d", rc);
		return rc;
	}
	return 0;
}

int connect_loopback(plix_dma_q *q)
{
	PortInfo port;

	int rc = check_port(plix_qp_get_pd(q->sw_qp.qp), &port);
	if (rc)
		return rc;
	// Either condition is enough here: an InfiniBand port, or an Ethernet port whose device offers
	// force-loopback.
	if (!port.ib_mode && !port.force_loopback) {
		PLIX_LOG_ERR("Force-loopback QP is not supported. Cannot create queue.");
		return -EOPNOTSUPP;
	}
	return connect_qps(q, q->fw_qp.qp, 0);
}

} // namespace

namespace plix {

// Autoselect must be resolved before the call; choose_engine does that, and a value outside the
// three modes gives null.
const plix_dma_q_ops *dma_q_engine(int mode)
{
	switch (mode) {
	case PLIX_DMA_Q_MODE_VERBS:
		return &verb_ops;
	case PLIX_DMA_Q_MODE_DV:
		return &dv_ops;
	case PLIX_DMA_Q_MODE_TMV:
		return &tmv_ops;
	default:
		return nullptr;
	}
}

} // namespace plix

extern "C" {

// Builds the endpoint side only: engine, CQs, QP, receive buffers and, for verbs, the short-read
// pool. The queue comes back unconnected and with no receives posted. The caller owns it, and each
// failure path undoes what was already made.
plix_dma_q *plix_dma_ep_create(ibv_pd *pd, const plix_dma_q_create_attr *attr)
{
	if (!pd || !attr || !attr->rx_cb)
		return nullptr;

	// The zeroing matters: the clean-up helpers and plix_dma_q_destroy tell what exists by testing
	// for null pointers.
	auto *q = static_cast<plix_dma_q *>(plix_calloc(1, sizeof(plix_dma_q)));
	if (!q)
		return nullptr;
	SLIST_INIT(&q->free_ir_ctx);

	q->ops = choose_engine(pd, attr->mode);
	if (!q->ops || attr->tx_qsize == 0 || attr->rx_qsize == 0) {
		free(q);
		return nullptr;
	}
	const int mode = q->ops->mode;
	const bool verbs = mode == PLIX_DMA_Q_MODE_VERBS;

	// The direct engines raise small depths: 16 or less becomes 24, while 17 stays 17. The verbs
	// engine keeps the requested value.
	uint32_t tx_qsize = attr->tx_qsize;
	if (!verbs && tx_qsize <= 16)
		tx_qsize = 24;
	/* Sizes beyond what an int budget can count are refused. */
	if (tx_qsize > (1u << 24) || attr->rx_qsize > (1u << 24) || attr->tx_elem_size > (1u << 30) ||
	    attr->rx_elem_size > (1u << 30)) {
		free(q);
		return nullptr;
	}
	q->tx_qsize = static_cast<int>(tx_qsize);
	q->tx_elem_size = static_cast<int>(attr->tx_elem_size);
	q->rx_elem_size = static_cast<int>(attr->rx_elem_size);

	plix_qp_attr qp_attr = {};
	qp_attr.sq_size = tx_qsize;
	qp_attr.sq_max_sge = verbs ? 20 : 1;
	// The same limit that the front end puts on short writes and completions, so any length it
	// lets through fits inline.
	qp_attr.sq_max_inline_size = attr->tx_elem_size;
	// Two receive entries per requested message of depth. The buffer size and the posting loop use
	// the same factor and have to change with it.
	qp_attr.rq_size = 2 * attr->rx_qsize;
	qp_attr.rq_max_sge = 1;
	if (create_qp_helper(pd, attr, &qp_attr, &q->sw_qp, mode)) {
		free(q);
		return nullptr;
	}
	/* The direct engines hand consumed receive entries back unchanged, by
	 * advancing the receive counter: ring slot i must always hold buffer i,
	 * so the ring has exactly one slot per buffer. */
	if (!verbs && q->sw_qp.dv_qp.hw_qp.rq.wqe_cnt != qp_attr.rq_size) {
		// For example, a depth of 100 asks for 200 entries; in a ring of 256 the slots from 200 on
		// would have no buffer. A depth of 128 gives 256 buffers for 256 slots.
		PLIX_LOG_ERR("DMA queue: a receive ring of %u entries for %u receive buffers; the receive depth must "
			     "be a power of two",
			     q->sw_qp.dv_qp.hw_qp.rq.wqe_cnt, qp_attr.rq_size);
		destroy_qp_helper(&q->sw_qp);
		free(q);
		return nullptr;
	}

	if (verbs) {
		q->tx_available = q->tx_qsize;
	} else {
		q->sw_qp.dv_qp.db_flag = static_cast<int>(plix_env_getenv(PLIX_DMA_Q_DBMODE));
		// The budget is the smaller of the two rings, so requests in flight can overrun neither
		// the send queue nor its CQ: 64 send entries with 32 CQ entries give 32.
		uint32_t avail = q->sw_qp.dv_qp.hw_qp.sq.wqe_cnt;
		if (q->sw_qp.dv_tx_cq.cqe_cnt < avail)
			avail = q->sw_qp.dv_tx_cq.cqe_cnt;
		q->tx_available = static_cast<int>(avail);
	}

	const size_t rx_len = 2 * static_cast<size_t>(attr->rx_qsize) * attr->rx_elem_size;
	// Set before the allocation because destroy_rx_buffers needs it to find the mapped length.
	q->rx_qsize = static_cast<int>(attr->rx_qsize);
	int rx_fd;
	q->sw_qp.rx_buf = static_cast<char *>(dma_buf_alloc(rx_len, &rx_fd));
	if (q->sw_qp.rx_buf)
		q->sw_qp.rx_mr = ibv_reg_mr(pd, q->sw_qp.rx_buf, rx_len ? rx_len : 1, IBV_ACCESS_LOCAL_WRITE);
	close_dma_fd(&rx_fd);
	// One test covers both failures: without a buffer the registration is skipped and rx_mr stays
	// null.
	if (!q->sw_qp.rx_mr) {
		destroy_rx_buffers(q);
		destroy_qp_helper(&q->sw_qp);
		free(q);
		return nullptr;
	}

	// create_ir_pool cleans up after itself when it fails, so only the earlier pieces are undone
	// here.
	if (verbs && create_ir_pool(q, pd)) {
		destroy_rx_buffers(q);
		destroy_qp_helper(&q->sw_qp);
		free(q);
		return nullptr;
	}
	q->uctx = attr->uctx;
	q->rx_cb = attr->rx_cb;
	return q;
}

void plix_dma_ep_destroy(plix_dma_q *q)
{
	if (!q)
		return;
	// The slot count is not stored, so it is recovered from the registered length: 2048 bytes / 32
	// = 64 slots. This has to be read before the pool's MR is deregistered.
	if (q->ops && q->ops->mode == PLIX_DMA_Q_MODE_VERBS)
		destroy_ir_pool(q, q->ir_mr ? static_cast<uint32_t>(q->ir_mr->length / plix::DMA_Q_IR_SLOT) : 0);
	destroy_rx_buffers(q);
	destroy_qp_helper(&q->sw_qp);
	free(q);
}

// A full queue is an endpoint plus a firmware-side QP joined to it in loopback, with all receive
// buffers posted. It returns null if any stage fails, with both sides destroyed.
plix_dma_q *plix_dma_q_create(ibv_pd *pd, const plix_dma_q_create_attr *attr)
{
	plix_dma_q *q = plix_dma_ep_create(pd, attr);
	if (!q)
		return nullptr;

	// The firmware side works on a copy of the attributes without channel and context, so its CQs
	// raise no events on the caller's channel.
	plix_dma_q_create_attr fw_attr = *attr;
	fw_attr.comp_channel = nullptr;
	fw_attr.comp_context = nullptr;
	plix_qp_attr qp_attr = {};
	// A quarter of the requested send depth, but never below 32: 131 gives 32, 132 gives 33 and
	// 1024 gives 256.
	qp_attr.sq_size = attr->tx_qsize > 131 ? attr->tx_qsize / 4 : 32;
	qp_attr.sq_max_sge = 1;
	qp_attr.sq_max_inline_size = 0;
	qp_attr.rq_size = attr->rx_qsize;
	qp_attr.rq_max_sge = 0;
	int rc = create_qp_helper(pd, &fw_attr, &qp_attr, &q->fw_qp, PLIX_DMA_Q_MODE_VERBS);
	if (rc) {
		PLIX_LOG_ERR("create fw_qp failed, rc:%d", rc);
		plix_dma_ep_destroy(q);
		return nullptr;
	}
	// The order counts: verbs does not accept receives on a QP still in RESET, so the connection
	// is made first, and a failed connection skips the posting.
	if (connect_loopback(q) || plix_dma_q_post_recv(q)) {
		destroy_qp_helper(&q->fw_qp);
		plix_dma_ep_destroy(q);
		return nullptr;
	}
	return q;
}

void plix_dma_q_destroy(plix_dma_q *q)
{
	if (!q)
		return;
	// An endpoint has no firmware-side QP, so this is skipped for it and the call amounts to
	// plix_dma_ep_destroy.
	if (q->fw_qp.qp)
		destroy_qp_helper(&q->fw_qp);
	plix_dma_ep_destroy(q);
}

// Joins an endpoint to a QP made elsewhere. Only the endpoint's own states change here, so the
// owner of the remote QP has to bring that side up. No receives are posted; plix_dma_q_post_recv
// is a separate call.
int plix_dma_ep_connect_remote_qpn(plix_dma_q *q, int remote_qpn)
{
	if (!q || remote_qpn == 0)
		return -1;
	ibv_pd *pd = plix_qp_get_pd(q->sw_qp.qp);
	if (!pd)
		return -1;

	PortInfo port;
	int rc = check_port(pd, &port);
	if (rc)
		return rc;
	// Stricter than connect_loopback: an InfiniBand port is refused, and force-loopback is
	// required.
	if (port.ib_mode) {
		PLIX_LOG_ERR("IB mode not supported. Cannot create queue");
		return -EOPNOTSUPP;
	}
	if (!port.force_loopback) {
		PLIX_LOG_ERR("Force-loopback option is not supported. Cannot create queue");
		return -EOPNOTSUPP;
	}
	return connect_qps(q, nullptr, static_cast<uint32_t>(remote_qpn));
}

int plix_dma_q_post_recv(plix_dma_q *q)
{
	// rx_mr is read just below, so a queue without receive depth has to leave here.
	if (q->rx_qsize < 1)
		return 0;
	const uint32_t lkey = q->sw_qp.rx_mr->lkey;
	const int n = 2 * q->rx_qsize;

	for (int i = 0; i < n; i++) {
		char *buf = q->sw_qp.rx_buf + static_cast<size_t>(i) * q->rx_elem_size;

		if (q->ops->mode == PLIX_DMA_Q_MODE_VERBS) {
			ibv_sge sge = {};
			ibv_recv_wr wr = {};
			ibv_recv_wr *bad_wr = nullptr;

			sge.addr = reinterpret_cast<uintptr_t>(buf);
			sge.length = static_cast<uint32_t>(q->rx_elem_size);
			sge.lkey = lkey;
			// The buffer's address serves as the request id, so a completion leads straight back
			// to its message.
			wr.wr_id = reinterpret_cast<uintptr_t>(buf);
			wr.sg_list = &sge;
			wr.num_sge = 1;
			// Stops at the first failure and returns the positive errno from verbs; buffers posted
			// before it stay posted.
			int rc = ibv_post_recv(plix_qp_to_verbs_qp(q->sw_qp.qp), &wr, &bad_wr);
			if (rc)
				return rc;
			continue;
		}
		plix_hw_qp &hw = q->sw_qp.dv_qp.hw_qp;
		// The mask replaces a modulo and needs a power-of-two ring. With 256 entries and a counter
		// starting at 0, buffer i lands in slot i, the pairing the direct engines depend on.
		const uint32_t slot = hw.rq.ci & (hw.rq.wqe_cnt - 1);
		// With one scatter entry per receive, a ring entry is a single 16-byte segment: length,
		// lkey and address, all big-endian.
		auto *seg = reinterpret_cast<uint8_t *>(static_cast<uintptr_t>(hw.rq.addr)) + 16 * slot;
		const uint32_t bc = htobe32(static_cast<uint32_t>(q->rx_elem_size));
		const uint32_t key = htobe32(lkey);
		const uint64_t addr = htobe64(reinterpret_cast<uintptr_t>(buf));

		memcpy(seg, &bc, 4);
		memcpy(seg + 4, &key, 4);
		memcpy(seg + 8, &addr, 8);
		hw.rq.ci++;
		// The entry must be in memory before the counter that announces it, or the adapter could
		// fetch a stale segment.
		__atomic_thread_fence(__ATOMIC_RELEASE);
		auto *dbr = reinterpret_cast<volatile uint32_t *>(static_cast<uintptr_t>(hw.dbr_addr));
		// The record takes the running counter, not the masked slot number.
		dbr[0] = htobe32(hw.rq.ci);
		q->sw_qp.dv_qp.stat.rx.total_dbs++;
		// A full fence, so that the counter store is ordered before whatever this thread reads or
		// writes next.
		__atomic_thread_fence(__ATOMIC_SEQ_CST);
	}
	return 0;
}

} // extern "C"
