/*
 * Brings up an emulated card, opens its PF as a device and creates the crossing key, keeping these
 * handles for the life of the object. Host memory calls go through the card's host library with
 * the vhca_id read during start(), so start() must succeed before they are used. Local buffers are
 * separate objects that pair a vector with its registration.
 */
#include "dma_q_sim.h"

#include <cerrno>
#include <cstring>

#include <infiniband/verbs.h>

namespace plix_test {

DmaSim::DmaSim(std::string config) : card_(std::move(config)) {}

// Release runs backwards: the crossing key goes before the device and protection domain it was
// made from, and card_, being a member, outlives this body.
DmaSim::~DmaSim()
{
	for (uint64_t a : host_bufs_)
		qorsim_host_mem_free(card_.host(), vhca_id_, a);
	plix_destroy_cross_mkey(xkey_);
	if (dev_)
		plix_close_device(dev_);
	if (pd_)
		ibv_dealloc_pd(pd_);
}

// A failed step returns at once and leaves the earlier handles in the members for the destructor
// to release.
bool DmaSim::start()
{
	if (!card_.start()) {
		error_ = card_.error();
		return false;
	}
	pd_ = ibv_alloc_pd(sctx()->context);
	if (!pd_) {
		error_ = std::string("ibv_alloc_pd: ") + strerror(errno);
		return false;
	}
	plix_device_attr attr = {};
	attr.type = PLIX_VIRTIO_NET_PF;
	attr.pf_id = 0;
	dev_ = plix_open_device(sctx(), &attr);
	if (!dev_) {
		error_ = std::string("plix_open_device: ") + strerror(errno);
		return false;
	}
	vhca_id_ = plix_get_vhca_id(dev_);
	xkey_ = plix_create_cross_mkey(pd_, dev_);
	if (!xkey_) {
		error_ = std::string("plix_create_cross_mkey: ") + strerror(errno);
		return false;
	}
	return true;
}

uint64_t DmaSim::host_alloc(size_t len)
{
	uint64_t addr = 0;
	if (qorsim_host_mem_alloc(card_.host(), vhca_id_, len, &addr))
		return 0;
	// Recorded so that the destructor can free it; callers do not free host buffers themselves.
	host_bufs_.push_back(addr);
	return addr;
}

bool DmaSim::host_write(uint64_t addr, const void *buf, size_t len)
{
	return qorsim_host_mem_write(card_.host(), vhca_id_, addr, buf, len) == 0;
}

bool DmaSim::host_read(uint64_t addr, void *buf, size_t len)
{
	return qorsim_host_mem_read(card_.host(), vhca_id_, addr, buf, len) == 0;
}

plix_dma_q_create_attr DmaSim::attr(int mode, plix_dma_rx_cb_t rx_cb, void *uctx, uint32_t tx, uint32_t rx)
{
	plix_dma_q_create_attr a = {};
	a.tx_qsize = tx;
	a.tx_elem_size = 64;
	a.rx_qsize = rx;
	a.rx_elem_size = 128;
	a.mode = mode;
	a.rx_cb = rx_cb;
	a.uctx = uctx;
	return a;
}

// The vector gets its full size before registration and is not resized later, because the region
// is tied to its address. If registration fails, ok() is false and both keys read 0.
LocalBuf::LocalBuf(ibv_pd *pd, size_t len) : buf_(len, 0)
{
	mr_ = ibv_reg_mr(pd, buf_.data(), len,
			 IBV_ACCESS_LOCAL_WRITE | IBV_ACCESS_REMOTE_WRITE | IBV_ACCESS_REMOTE_READ);
}

LocalBuf::~LocalBuf()
{
	if (mr_)
		ibv_dereg_mr(mr_);
}

uint32_t LocalBuf::lkey() const
{
	return mr_ ? mr_->lkey : 0;
}

uint32_t LocalBuf::rkey() const
{
	return mr_ ? mr_->rkey : 0;
}

} // namespace plix_test
