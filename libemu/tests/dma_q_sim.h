// DMA queues against a qorsimd of the caller's own (zarnik_test::EmuCard):
// the emulation manager's context and protection domain, the first static PF opened as an emulated
// device, a crossing key into that function's host memory, and the host
// library to allocate, fill and read that memory as the host's driver would.
// Shared by the sandbox tests and the benchmark.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "plix/plix_context.h"
#include "plix/plix_device.h"
#include "plix/plix_dma_q.h"
#include "plix/plix_mkey.h"
#include "qorsim_host/qorsim_host.h"
#include "zarnik_test/emu_card.h"

struct ibv_device;
struct ibv_pd;
struct ibv_mr;

namespace plix_test {

// The card's configuration for DMA queues: the sample card with the copy
// engine on queue pairs (`dma_mmo_qp`), so that every engine can run.
std::string dma_sim_config();

class DmaSim {
public:
	explicit DmaSim(std::string config = dma_sim_config());
	~DmaSim();
	DmaSim(const DmaSim &) = delete;
	DmaSim &operator=(const DmaSim &) = delete;

	// Starts the daemon and opens everything; false with error() set.
	bool start();
	const std::string &error() const { return error_; }

	ibv_pd *pd() const { return pd_; }
	plix_context *sctx() const { return card_.sctx(); }
	zarnik_test::EmuCard &card() { return card_; }
	// The key through which the adapter reaches the PF's host memory.
	uint32_t host_key() const { return xkey_ ? xkey_->mkey : 0; }
	uint16_t vhca_id() const { return vhca_id_; }
	// The static PF opened as an emulated device.
	plix_device *dev() const { return dev_; }

	// Host memory of the PF, zeroed; 0 on failure.
	uint64_t host_alloc(size_t len);
	bool host_write(uint64_t addr, const void *buf, size_t len);
	bool host_read(uint64_t addr, void *buf, size_t len);

	// A queue attribute set for engine `mode`.
	static plix_dma_q_create_attr attr(int mode, plix_dma_rx_cb_t rx_cb, void *uctx, uint32_t tx = 64,
					   uint32_t rx = 16);

private:
	zarnik_test::EmuCard card_;
	ibv_pd *pd_ = nullptr;
	plix_device *dev_ = nullptr;
	plix_cross_mkey *xkey_ = nullptr;
	uint16_t vhca_id_ = 0;
	std::vector<uint64_t> host_bufs_;
	std::string error_;
};

// A buffer of this process registered with remote access.
class LocalBuf {
public:
	LocalBuf(ibv_pd *pd, size_t len);
	~LocalBuf();
	LocalBuf(const LocalBuf &) = delete;
	LocalBuf &operator=(const LocalBuf &) = delete;
	uint8_t *data() { return buf_.data(); }
	size_t size() const { return buf_.size(); }
	uint32_t lkey() const;
	uint32_t rkey() const;
	uint64_t addr() const { return reinterpret_cast<uintptr_t>(buf_.data()); }
	bool ok() const { return mr_ != nullptr; }

private:
	std::vector<uint8_t> buf_;
	ibv_mr *mr_ = nullptr;
};

} // namespace plix_test
