// The verbs DMA engine: every operation is a standard verbs call on the
// endpoint QP and its two CQs. One unit of send budget per request.
#include <cerrno>
#include <cstddef>
#include <cstring>

#include <infiniband/verbs.h>

#include "plix/plix_log.h"
#include "plix_dma_internal.h"

namespace {

// Moves data for a DMA queue through ordinary verbs calls and exposes these functions to the rest
// of the library through the verb_ops table. A posted request carries the address of its
// completion object in wr_id, and transmit progress turns that back into a pointer, counts it down
// and runs the callback. Short reads go through a pooled bounce buffer, and plix_dma_ir_done
// copies the result out. Posting does not lower tx_available here, while transmit progress raises
// it by one for each completion polled.
ibv_qp *ep_qp(plix_dma_q *q)
{
	return plix_qp_to_verbs_qp(q->sw_qp.qp);
}

// Posts one signalled send request of one scatter entry.
int do_verbs_dma_xfer(plix_dma_q *q, void *addr, size_t len, uint32_t lkey, uint64_t raddr,
		      uint32_t rkey, ibv_wr_opcode opcode, plix_dma_completion *comp)
{
	ibv_sge sge = {};
	ibv_send_wr wr = {};
	ibv_send_wr *bad_wr = nullptr;

	sge.addr = reinterpret_cast<uintptr_t>(addr);
	sge.length = static_cast<uint32_t>(len);
	sge.lkey = lkey;
	// The completion's address travels with the request, so comp must stay alive until transmit
	// progress has polled it. A null comp becomes 0 and is ignored there.
	wr.wr_id = reinterpret_cast<uintptr_t>(comp);
	wr.sg_list = &sge;
	wr.num_sge = 1;
	wr.opcode = opcode;
	// Every request must be signalled, because tx_available is restored by counting completions.
	// An unsignalled one would leave verbs_dma_q_flush waiting for an entry that is not coming.
	wr.send_flags = IBV_SEND_SIGNALED;
	wr.wr.rdma.remote_addr = raddr;
	wr.wr.rdma.rkey = rkey;

	int rc = ibv_post_send(ep_qp(q), &wr, &bad_wr);
	if (rc)
		PLIX_LOG_ERR("DMA queue: %p failed to post opcode 0x%x", static_cast<void *>(q),
			     bad_wr ? static_cast<unsigned>(bad_wr->opcode) : 0u);
	return rc;
}

// Posts one signalled request with inline data and no caller's completion.
int post_inline(plix_dma_q *q, void *src, size_t len, ibv_wr_opcode opcode, uint64_t raddr,
		uint32_t rkey, ibv_send_wr **bad_wr)
{
	ibv_sge sge = {};
	ibv_send_wr wr = {};

	sge.addr = reinterpret_cast<uintptr_t>(src);
	sge.length = static_cast<uint32_t>(len);
	// With IBV_SEND_INLINE the data is copied into the request during the post, so no local key is
	// needed and the source buffer may be reused as soon as the call returns.
	sge.lkey = 0;
	wr.wr_id = 0;
	wr.sg_list = &sge;
	wr.num_sge = 1;
	wr.opcode = opcode;
	wr.send_flags = IBV_SEND_SIGNALED | IBV_SEND_INLINE;
	wr.wr.rdma.remote_addr = raddr;
	wr.wr.rdma.rkey = rkey;
	return ibv_post_send(ep_qp(q), &wr, bad_wr);
}

// Counts down a caller's completion and calls it at zero.
void complete(plix_dma_completion *comp, int status)
{
	// Inline posts use a wr_id of 0 and arrive here as null: they restore budget but notify
	// nobody.
	if (!comp)
		return;
	// One completion object can cover several requests. With count 2, the first completion leaves
	// 1 and stays silent; the second reaches 0 and calls func with its own status.
	if (--comp->count == 0 && comp->func)
		comp->func(comp, status);
}

int verbs_dma_q_write(plix_dma_q *q, void *src_buf, size_t len, uint32_t lkey, uint64_t dstaddr,
		      uint32_t rmkey, plix_dma_completion *comp)
{
	return do_verbs_dma_xfer(q, src_buf, len, lkey, dstaddr, rmkey, IBV_WR_RDMA_WRITE, comp);
}

int verbs_dma_q_read(plix_dma_q *q, void *dst_buf, size_t len, uint32_t lkey, uint64_t srcaddr,
		     uint32_t rmkey, plix_dma_completion *comp)
{
	return do_verbs_dma_xfer(q, dst_buf, len, lkey, srcaddr, rmkey, IBV_WR_RDMA_READ, comp);
}

int verbs_dma_q_write_short(plix_dma_q *q, void *src_buf, size_t len, uint64_t dstaddr,
			    uint32_t rmkey, int *n_bb)
{
	ibv_send_wr *bad_wr = nullptr;

	*n_bb = 1;
	// The budget is checked before anything is posted, so -EAGAIN means no request was queued. The
	// caller can retry after transmit progress has raised tx_available.
	if (q->tx_available < 1)
		return -EAGAIN;
	int rc = post_inline(q, src_buf, len, IBV_WR_RDMA_WRITE, dstaddr, rmkey, &bad_wr);
	if (rc)
		PLIX_LOG_ERR("DMA queue: %p failed to post opcode 0x%x", static_cast<void *>(q),
			     bad_wr ? static_cast<unsigned>(bad_wr->opcode) : 0u);
	return rc;
}

int verbs_dma_q_send_completion(plix_dma_q *q, void *src_buf, size_t len, int *n_bb)
{
	ibv_send_wr *bad_wr = nullptr;

	*n_bb = 1;
	if (q->tx_available < 1)
		return -EAGAIN;
	int rc = post_inline(q, src_buf, len, IBV_WR_SEND, 0, 0, &bad_wr);
	if (rc) {
		// The post reports its error as a return value, but %m in the log prints errno. Either
		// sign is accepted, so both 12 and -12 set errno to 12.
		errno = rc < 0 ? -rc : rc;
		PLIX_LOG_ERR("DMA queue %p: failed to post send: %m", static_cast<void *>(q));
	}
	return rc;
}

// Reads into a registered bounce buffer taken from free_ir_ctx, so dst_buf needs no key of its
// own. The slot's own completion is posted in place of the caller's; plix_dma_ir_done later copies
// the data, returns the slot and then counts down comp. Until then dst_buf must remain valid.
int verbs_dma_q_read_short(plix_dma_q *q, void *dst_buf, size_t len, uint64_t srcaddr,
			   uint32_t rmkey, plix_dma_completion *comp)
{
	plix_dma_q_ir_ctx *ir = SLIST_FIRST(&q->free_ir_ctx);

	if (!ir) {
		PLIX_LOG_ERR("dma_q:%p Out of ir_ctx from pool", static_cast<void *>(q));
		return -EAGAIN;
	}
	// The slot leaves the pool before the post, so no other short read can pick it while the
	// adapter may be writing to its buffer.
	SLIST_REMOVE_HEAD(&q->free_ir_ctx, entry);
	ir->comp.func = plix_dma_ir_done;
	ir->comp.count = 1;
	ir->user_buf = dst_buf;
	ir->user_len = len;
	ir->user_comp = comp;

	int rc = do_verbs_dma_xfer(q, ir->buf, len, ir->lkey, srcaddr, rmkey, IBV_WR_RDMA_READ,
				   &ir->comp);
	if (rc) {
		/* Nothing was posted: the slot goes straight back to the pool. */
		ir->user_buf = nullptr;
		ir->user_comp = nullptr;
		SLIST_INSERT_HEAD(&q->free_ir_ctx, ir, entry);
	}
	return rc;
}

int verbs_dma_q_progress_tx(plix_dma_q *q)
{
	ibv_wc wcs[plix::DMA_Q_POLL_BATCH];

	int n = ibv_poll_cq(plix_cq_to_verbs_cq(q->sw_qp.tx_cq), plix::DMA_Q_POLL_BATCH, wcs);
	if (n < 0) {
		PLIX_LOG_ERR("dma queue %p: failed to poll tx cq: errno=%d", static_cast<void *>(q), n);
		return 0;
	}
	if (n == 0)
		return 0;
	// Failed completions give budget back too, as their requests have also left the queue. Doing
	// this before the callbacks run lets a callback that posts again see the freed budget.
	q->tx_available += n;
	for (int i = 0; i < n; i++) {
		const ibv_wc &wc = wcs[i];

		if (wc.status != IBV_WC_SUCCESS)
			PLIX_LOG_ERR("dma queue %p: got unexpected completion status 0x%x, opcode 0x%x",
				     static_cast<void *>(q), static_cast<unsigned>(wc.status),
				     static_cast<unsigned>(wc.opcode));
		complete(reinterpret_cast<plix_dma_completion *>(static_cast<uintptr_t>(wc.wr_id)),
			 static_cast<int>(wc.status));
	}
	return n;
}

// One batch of received messages (plix::rx_pass). Inlined there: an idle
// progress call costs no more than one poll of the receive CQ.
[[gnu::always_inline]] inline int verbs_rx_batch(plix_dma_q *q, bool *stopped)
{
	ibv_wc wcs[plix::DMA_Q_POLL_BATCH];
	ibv_sge sges[plix::DMA_Q_POLL_BATCH];
	ibv_recv_wr wrs[plix::DMA_Q_POLL_BATCH];
	int n_post = 0;

	int n = ibv_poll_cq(plix_cq_to_verbs_cq(q->sw_qp.rx_cq), plix::DMA_Q_POLL_BATCH, wcs);
	if (n < 0) {
		PLIX_LOG_ERR("dma queue %p: failed to poll rx cq: errno=%d", static_cast<void *>(q), n);
		return 0;
	}
	if (n == 0)
		return 0;
	for (int i = 0; i < n; i++) {
		const ibv_wc &wc = wcs[i];

		if (wc.status != IBV_WC_SUCCESS) {
			if (wc.status == IBV_WC_WR_FLUSH_ERR)
				PLIX_LOG_ERR("dma queue %p: got FLUSH_ERROR", static_cast<void *>(q));
			else
				PLIX_LOG_ERR("dma queue %p: got unexpected completion status 0x%x, opcode 0x%x",
					     static_cast<void *>(q), static_cast<unsigned>(wc.status),
					     static_cast<unsigned>(wc.opcode));
			*stopped = true;
			return n;
		}
		// For receives, wr_id is the buffer's address. It is copied unchanged into the repost
		// below, so the next completion for that buffer can find it again.
		char *buf = reinterpret_cast<char *>(static_cast<uintptr_t>(wc.wr_id));
		/* The adapter reports the received length; never hand on more than the buffer holds. */
		uint32_t len = wc.byte_len;
		// For example, a reported length of 80 with an rx_elem_size of 64 is passed on as 64.
		if (len > static_cast<uint32_t>(q->rx_elem_size))
			len = static_cast<uint32_t>(q->rx_elem_size);
		// The callback runs before the buffer is reposted. Once the batch is posted the adapter
		// may overwrite buf, so a callback that needs the data later must copy it.
		q->rx_cb(q, buf, len, wc.imm_data);

		ibv_sge &sge = sges[n_post];
		ibv_recv_wr &wr = wrs[n_post];
		sge.addr = reinterpret_cast<uintptr_t>(buf);
		sge.length = static_cast<uint32_t>(q->rx_elem_size);
		sge.lkey = q->sw_qp.rx_mr->lkey;
		wr.wr_id = wc.wr_id;
		wr.sg_list = &sge;
		wr.num_sge = 1;
		wr.next = nullptr;
		// Requests are linked into one list so that a single ibv_post_recv call returns the whole
		// batch. Its arrays can live on the stack because the call consumes them before returning.
		if (n_post > 0)
			wrs[n_post - 1].next = &wr;
		n_post++;
	}
	ibv_recv_wr *bad_wr = nullptr;
	int rc = ibv_post_recv(plix_qp_to_verbs_qp(q->sw_qp.qp), &wrs[0], &bad_wr);
	if (rc)
		PLIX_LOG_ERR("dma queue %p: failed to post recv: errno=%d", static_cast<void *>(q), rc);
	return n;
}

int verbs_dma_q_progress_rx(plix_dma_q *q)
{
	return plix::rx_pass<verbs_rx_batch>(q);
}

int verbs_dma_q_flush(plix_dma_q *q)
{
	int total = 0;

	// Polls without sleeping until the full budget is back. With tx_qsize 64 and tx_available 61,
	// it loops until three more completions are counted.
	while (q->tx_available < q->tx_qsize)
		total += verbs_dma_q_progress_tx(q);
	return total;
}

int verbs_dma_q_flush_nowait(plix_dma_q *q, plix_dma_completion *comp, int *n_bb)
{
	*n_bb = 1;
	if (q->tx_available < 1)
		return -EAGAIN;
	// A zero-length write moves no data and serves as a marker: send queue completions come in
	// order, so comp is counted down only after the requests posted before it have completed.
	return do_verbs_dma_xfer(q, nullptr, 0, 0, 0, 0, IBV_WR_RDMA_WRITE, comp);
}

int verbs_dma_q_arm(plix_dma_q *q)
{
	// The 0 asks for an event on any new completion, not just solicited ones. Entries already in a
	// CQ raise no event, so poll again after arming and before sleeping. If this call fails, the
	// receive CQ is not armed.
	int rc = ibv_req_notify_cq(plix_cq_to_verbs_cq(q->sw_qp.tx_cq), 0);
	if (rc)
		return rc;
	return ibv_req_notify_cq(plix_cq_to_verbs_cq(q->sw_qp.rx_cq), 0);
}

} // namespace

extern "C" void plix_dma_ir_done(plix_dma_completion *comp, int status)
{
	// The callback receives only the embedded comp, so the enclosing slot is found by subtracting
	// that member's offset.
	plix_dma_q_ir_ctx *ir = reinterpret_cast<plix_dma_q_ir_ctx *>(
		reinterpret_cast<char *>(comp) - offsetof(plix_dma_q_ir_ctx, comp));
	plix_dma_completion *user_comp = ir->user_comp;

	/* A failed read leaves the caller's buffer as it was. */
	if (status == 0 && ir->user_buf && ir->user_len)
		memcpy(ir->user_buf, ir->buf, ir->user_len);
	ir->user_buf = nullptr;
	ir->user_comp = nullptr;
	// The caller's completion was saved in a local, so the slot can be returned first. A callback
	// that starts another short read may then reuse this very slot.
	SLIST_INSERT_HEAD(&ir->q->free_ir_ctx, ir, entry);
	complete(user_comp, status);
}

extern "C" const plix_dma_q_ops verb_ops = {
	.mode = PLIX_DMA_Q_MODE_VERBS,
	.write = verbs_dma_q_write,
	.writev2v = nullptr,
	.writec = nullptr,
	.write_short = verbs_dma_q_write_short,
	.read = verbs_dma_q_read,
	.readv2v = nullptr,
	.readc = nullptr,
	.read_short = verbs_dma_q_read_short,
	.send_completion = verbs_dma_q_send_completion,
	.send = nullptr,
	.progress_tx = verbs_dma_q_progress_tx,
	.progress_rx = verbs_dma_q_progress_rx,
	.flush = verbs_dma_q_flush,
	.flush_nowait = verbs_dma_q_flush_nowait,
	.empty = nullptr,
	.arm = verbs_dma_q_arm,
	.poll = nullptr,
	.poll_rx = nullptr,
	.poll_tx = nullptr,
	.stat = nullptr,
};
