// The DMA-queue front end: the budget and length checks that are the same for
// every engine, then the slot of the queue's own engine table. Nothing here
// depends on which engine, or which build of the library, made the queue.
#include <cerrno>

#include <infiniband/verbs.h>

#include "plix_dma_internal.h"

extern "C" {

int plix_dma_q_write(plix_dma_q *q, void *src_buf, size_t len, uint32_t lkey, uint64_t dstaddr,
		     uint32_t rmkey, plix_dma_completion *comp)
{
	if (q->tx_available < 1)
		return -EAGAIN;
	int rc = q->ops->write(q, src_buf, len, lkey, dstaddr, rmkey, comp);
	if (rc == 0)
		q->tx_available--;
	return rc;
}

int plix_dma_q_read(plix_dma_q *q, void *dst_buf, size_t len, uint32_t lkey, uint64_t srcaddr,
		    uint32_t rmkey, plix_dma_completion *comp)
{
	if (q->tx_available < 1)
		return -EAGAIN;
	int rc = q->ops->read(q, dst_buf, len, lkey, srcaddr, rmkey, comp);
	if (rc == 0)
		q->tx_available--;
	return rc;
}

int plix_dma_q_read_short(plix_dma_q *q, void *dst_buf, size_t len, uint64_t srcaddr,
			  uint32_t rmkey, plix_dma_completion *comp)
{
	if (len > PLIX_DMA_Q_SHORT_READ_MAX)
		return -EINVAL;
	if (q->tx_available < 1)
		return -EAGAIN;
	int rc = q->ops->read_short(q, dst_buf, len, srcaddr, rmkey, comp);
	if (rc == 0)
		q->tx_available--;
	return rc;
}

int plix_dma_q_write_short(plix_dma_q *q, void *src_buf, size_t len, uint64_t dstaddr,
			   uint32_t rmkey)
{
	int n_bb = 0;

	if (q->tx_elem_size < 0 || len > static_cast<size_t>(q->tx_elem_size))
		return -EINVAL;
	int rc = q->ops->write_short(q, src_buf, len, dstaddr, rmkey, &n_bb);
	if (rc == 0)
		q->tx_available -= n_bb;
	return rc;
}

int plix_dma_q_send_completion(plix_dma_q *q, void *src_buf, size_t len)
{
	int n_bb = 0;

	if (q->tx_elem_size < 0 || len > static_cast<size_t>(q->tx_elem_size))
		return -EINVAL;
	int rc = q->ops->send_completion(q, src_buf, len, &n_bb);
	if (rc == 0)
		q->tx_available -= n_bb;
	return rc;
}

int plix_dma_q_flush_nowait(plix_dma_q *q, plix_dma_completion *comp)
{
	int n_bb = 0;

	int rc = q->ops->flush_nowait(q, comp, &n_bb);
	if (rc == 0)
		q->tx_available -= n_bb;
	return rc;
}

int plix_dma_q_progress(plix_dma_q *q)
{
	int n = q->ops->progress_tx(q);
	return n + q->ops->progress_rx(q);
}

int plix_dma_q_flush(plix_dma_q *q)
{
	return q->ops->flush(q);
}

int plix_dma_q_arm(plix_dma_q *q)
{
	return q->ops->arm(q);
}

ibv_qp *plix_dma_q_get_fw_qp(plix_dma_q *q)
{
	/* An endpoint alone has no firmware-side QP. */
	return q->fw_qp.qp ? plix_qp_to_verbs_qp(q->fw_qp.qp) : nullptr;
}

} // extern "C"
