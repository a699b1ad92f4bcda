// The control queue's tunnel: a DMA queue whose firmware-side QP the
// descriptor-tunnel control queue sends the guest's chains to, with the
// buffers the controller's control-queue handler works in; and the device's
// host channel, a small DMA queue that reads guest rings.
#include <cerrno>
#include <cstdlib>
#include <cstring>

#include <infiniband/verbs.h>

#include <plix/plix_dma_q.h>
#include <vnet_io_engine/zarnik_prov.h>
#include <zarnik/zarnik_errno.h>
#include <zarnik/zarnik_log.h>

#include "oqa_internal.h"
#include "zarnik_oqa.h"

namespace {

constexpr uint32_t TUNNEL_TX_ELEMS = 256;
constexpr uint32_t TUNNEL_TX_ELEM_SIZE = 8;
constexpr uint32_t TUNNEL_RX_ELEMS = 256;
constexpr uint32_t TUNNEL_RX_ELEM_SIZE = 108; /* a tunnel request */
constexpr size_t RESP_LEN = 8;
// Two send elements hold one read and the flush marker behind it, so zarnik_oqa_queue_idx_update
// has to flush after each read.
constexpr uint32_t HOST_CHANNEL_ELEMS = 2;
constexpr uint32_t HOST_CHANNEL_ELEM_SIZE = 16;
constexpr int RDMA_ACCESS = IBV_ACCESS_LOCAL_WRITE | IBV_ACCESS_REMOTE_WRITE | IBV_ACCESS_REMOTE_READ;

// Takes the pointer by reference and clears it, so releasing the same field twice does nothing.
void dereg(ibv_mr *&mr)
{
	if (mr)
		ibv_dereg_mr(mr);
	mr = nullptr;
}

template <typename T> void release(T *&buf)
{
	free(buf);
	buf = nullptr;
}

// One buffer of the tunnel: allocated (null: `alloc_msg`, -12 for the first
// buffer, -1 after it) and, when `mr` is given, registered (`reg_msg`, -1).
int tunnel_buf(zarnik_device *dev, ibv_pd *pd, void *&buf, size_t len, ibv_mr **mr, int access, const char *alloc_msg,
	       const char *reg_msg, int alloc_err)
{
	// Stored in the caller's field at once, so a buffer whose registration fails below can still
	// be found and freed by zarnik_vq_oqa_tunnel_deinit.
	buf = zarnik_oqa_page_alloc(len);
	if (!buf) {
		ZARNIK_DEV_LOG_ERR(dev, "%s", alloc_msg);
		return alloc_err;
	}
	if (!mr)
		return 0;
	*mr = zarnik_oqa_mr_reg(pd, buf, len, access);
	if (!*mr) {
		ZARNIK_DEV_LOG_ERR(dev, "%s, errno(%s)", reg_msg, strerror(errno));
		return -1;
	}
	return 0;
}

// The buffers of the tunnel, in order; each failure leaves what it built for
// the release.
int tunnel_bufs_init(zarnik_device *dev, ibv_pd *pd)
{
	zarnik_ctrl_qp &c = dev->ctrl_vq.ctrl;
	zarnik_qp &sw = c.sw, &fw = c.fw;
	// Each later step runs only while err is 0, so the first failure stops the chain and its code
	// is what the caller gets.
	int err = tunnel_buf(dev, pd, sw.resp, RESP_LEN, &sw.tx_mr, IBV_ACCESS_LOCAL_WRITE,
			     "Failed to allocate sw response buffer, ENOMEM", "Failed to register sw response mr",
			     -ENOMEM);
	if (!err)
		err = tunnel_buf(dev, pd, sw.rdma_buf, sw.rdma_buf_len, &sw.rdma_mr, RDMA_ACCESS,
				 "Failed to allocate sw rdma buffer, ENOMEM", "Failed to register sw rdma buffer mr", -1);
	if (!err)
		err = tunnel_buf(dev, pd, sw.state_buf, sw.state_buf_len, &sw.state_mr, RDMA_ACCESS,
				 "Failed to allocate state buffer, ENOMEM", "Failed to register state buffer mr", -1);
	if (!err) {
		err = tunnel_buf(dev, pd, fw.resp, RESP_LEN, nullptr, 0, "Failed to allocate response buffer, ENOMEM",
				 "", -1);
		/* The firmware side's receive buffer: the library never frees it. */
		if (!err)
			c.dma->fw_qp.rx_buf = static_cast<char *>(fw.resp);
	}
	if (!err)
		err = tunnel_buf(dev, pd, fw.reqs, TUNNEL_RX_ELEM_SIZE, &fw.tx_mr, IBV_ACCESS_LOCAL_WRITE,
				 "Failed to allocate fw request buffer, ENOMEM", "Failed to register fw request mr", -1);
	return err;
}

void tunnel_dma_destroy(zarnik_device *dev)
{
	zarnik_ctrl_qp &c = dev->ctrl_vq.ctrl;
	if (c.dma)
		plix_dma_q_destroy(c.dma);
	c.dma = nullptr;
}

} // namespace

extern "C" {

// On failure the steps already done are undone, leaving no buffers or DMA queue in the device's
// control record; dev->ctrl_vq.q is set only once everything has succeeded.
int zarnik_vq_oqa_tunnel_create(struct zarnik_device *dev, struct zarnik_prov_vq_init_attr *attr)
{
	if (!dev || !attr)
		return -1;
	zarnik_ctrl_qp &c = dev->ctrl_vq.ctrl;
	// The lengths must be set before tunnel_bufs_init, which sizes the buffers from them, and on
	// every create, because the deinit clears them.
	c.sw.rdma_buf_len = ZARNIK_OQA_TUNNEL_BUF_LEN;
	c.sw.state_buf_len = ZARNIK_OQA_TUNNEL_BUF_LEN;
	c.fw.rdma_buf_len = ZARNIK_OQA_TUNNEL_BUF_LEN;

	ibv_pd *pd = zarnik_prov_ibv_pd_get(dev);
	plix_dma_q_create_attr qa{};
	qa.tx_qsize = TUNNEL_TX_ELEMS;
	qa.tx_elem_size = TUNNEL_TX_ELEM_SIZE;
	qa.rx_qsize = TUNNEL_RX_ELEMS;
	qa.rx_elem_size = TUNNEL_RX_ELEM_SIZE;
	qa.mode = PLIX_DMA_Q_MODE_DV;
	qa.rx_cb = dev->ctrl_vq_handler;
	qa.uctx = dev->ctrl_vq_handler_ctx;
	qa.comp_channel = dev->ctrl_vq.channel;
	qa.comp_vector = 0;
	qa.comp_context = dev;
	// Without a protection domain or a control-queue handler no DMA queue is made, so
	// dev->ctrl_vq_handler has to be set before this call.
	c.dma = pd && qa.rx_cb ? plix_dma_q_create(pd, &qa) : nullptr;
	if (!c.dma) {
		ZARNIK_DEV_LOG_ERR(dev, "Failed to create dma control qp, errno(%s)", strerror(errno));
		c = {};
		return -1;
	}

	// These point into the DMA queue and are valid only as long as it is. The request buffer is
	// borrowed from it too, so the deinit clears sw.reqs without freeing it.
	c.sw.dma = &c.dma->sw_qp;
	c.fw.dma = &c.dma->fw_qp;
	c.sw.reqs = c.dma->sw_qp.rx_buf;
	int err = tunnel_bufs_init(dev, pd);
	if (err) {
		ZARNIK_DEV_LOG_ERR(dev, "Failed to init control vq, err(%d)", err);
		// The deinit goes first because it still looks into c.dma, which the next call destroys.
		zarnik_vq_oqa_tunnel_deinit(dev);
		tunnel_dma_destroy(dev);
		return err;
	}

	ibv_qp *fw_qp = plix_dma_q_get_fw_qp(c.dma);
	// zarnik_oqa_vq_create copies this number into the queue's attributes, which ties the hardware
	// queue to the firmware-side QP; the caller's attr is changed by it.
	attr->tisn_or_qpn = fw_qp ? fw_qp->qp_num : 0;
	zarnik_prov_vq *vq = zarnik_oqa_vq_create(dev, attr);
	if (!vq) {
		// zarnik_oqa_vq_create stores negative codes in errno, so the sign is turned before
		// strerror: -12 is looked up as 12.
		ZARNIK_DEV_LOG_ERR(dev, "Failed to create control plix vq, errno(%s)", strerror(errno < 0 ? -errno : errno));
		zarnik_vq_oqa_tunnel_deinit(dev);
		tunnel_dma_destroy(dev);
		return -1;
	}
	dev->ctrl_vq.q = vq;
	return 0;
}

void zarnik_vq_oqa_tunnel_deinit(struct zarnik_device *dev)
{
	if (!dev)
		return;
	zarnik_ctrl_qp &c = dev->ctrl_vq.ctrl;
	zarnik_qp &sw = c.sw, &fw = c.fw;
	// Each region is deregistered before its memory is freed, since a registration must not
	// outlive the buffer it covers. Null fields are skipped, so a half-built tunnel can be
	// released as well.
	dereg(fw.tx_mr);
	release(fw.reqs);
	// The DMA queue must not keep a pointer to the buffer freed next; a receive buffer other than
	// fw.resp is left alone.
	if (c.dma && c.dma->fw_qp.rx_buf == fw.resp)
		c.dma->fw_qp.rx_buf = nullptr;
	release(fw.resp);
	fw = {};
	dereg(sw.state_mr);
	release(sw.state_buf);
	dereg(sw.rdma_mr);
	release(sw.rdma_buf);
	dereg(sw.tx_mr);
	release(sw.resp);
	sw = {};
}

void zarnik_vq_oqa_tunnel_destroy(struct zarnik_device *dev)
{
	if (!dev)
		return;
	// Takes down in reverse order of creation: the hardware queue sends chains to the
	// firmware-side QP, so it goes before the buffers and the DMA queue.
	if (dev->ctrl_vq.q)
		zarnik_prov_vq_destroy(dev->ctrl_vq.q);
	dev->ctrl_vq.q = nullptr;
	zarnik_vq_oqa_tunnel_deinit(dev);
	tunnel_dma_destroy(dev);
}

void zarnik_oqa_vring_rx_cb_get(struct plix_dma_q *q, const void *, uint32_t data_len, uint32_t)
{
	ZARNIK_LOG_ERR("Unexpected completion on DMA queue %p with len %u", static_cast<void *>(q), data_len);
}

// Has to run before zarnik_oqa_vq_hw_idx_recover, whose ring reads use this queue and fail with
// -EINVAL while it is null. A repeated call keeps the existing queue.
int zarnik_oqa_host_channel_init(struct zarnik_device *dev)
{
	if (!dev)
		return -ZARNIK_ERR_PLIX_DMA_Q_CREATE;
	if (dev->plix.dma_q)
		return 0;
	plix_dma_q_create_attr qa{};
	qa.tx_qsize = HOST_CHANNEL_ELEMS;
	qa.tx_elem_size = HOST_CHANNEL_ELEM_SIZE;
	qa.rx_qsize = HOST_CHANNEL_ELEMS;
	qa.rx_elem_size = HOST_CHANNEL_ELEM_SIZE;
	// Unlike the tunnel, which is fixed to the DV mode, the channel follows the context's
	// capability, or 0 without a context.
	qa.mode = dev->ctx ? int(dev->ctx->caps.dma_q_mode) : 0;
	qa.rx_cb = zarnik_oqa_vring_rx_cb_get;
	ibv_pd *pd = zarnik_prov_ibv_pd_get(dev);
	dev->plix.dma_q = pd ? plix_dma_q_create(pd, &qa) : nullptr;
	if (!dev->plix.dma_q) {
		ZARNIK_DEV_LOG_ERR(dev, "Failed to create plix dma q for device");
		return -ZARNIK_ERR_PLIX_DMA_Q_CREATE;
	}
	return 0;
}

void zarnik_oqa_host_channel_uninit(struct zarnik_device *dev)
{
	if (!dev || !dev->plix.dma_q)
		return;
	plix_dma_q_destroy(dev->plix.dma_q);
	// Cleared so that a second uninit returns early and a later init builds a new queue.
	dev->plix.dma_q = nullptr;
}

} // extern "C"
