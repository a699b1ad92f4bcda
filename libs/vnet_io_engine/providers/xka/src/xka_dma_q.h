// The DMA-queue pools, the auxiliary handler pools and the health scan of the
// pools' queues (xka_dma_q_pool.cc, xka_health.cc).
#pragma once

#include <array>
#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <mutex>
#include <thread>
#include <vector>

#include "xka_msix.h"

struct zembra_mkey;

// One pool of 64 DMA queues with the shadow areas they copy into; `dev_access`
// is the image the device gets.
struct zarnik_xka_dma_q_pool {
	bool tx = false;
	uint64_t vnet_hdr_rctx_daddr = 0; // transmit: the queues' header areas
	zembra_mkey *vnet_hdr_rctx_mkey = nullptr;
	uint64_t zarnik_shadow_vq_ctx_daddr = 0; // shadow tables, then shadow rings
	zembra_mkey *zarnik_shadow_vq_mkey = nullptr;
	uint64_t shadow_packed_vq_ctx_daddr = 0;
	zembra_mkey *shadow_packed_vq_mkey = nullptr;
	uint64_t vnet_avail_ring_daddr = 0;
	uint64_t pool_daddr = 0;
	zarnik_xka_dma_q_dev_access dev_access{};
	std::array<zarnik_xka_cq, ZARNIK_XKA_DMA_Q_POOL_SIZE> cqs{}; // `qp_rqcq` / `qp_sqcq`
	uint32_t created = 0;                                        // queues made so far
};

struct zarnik_xka_aux_pool {
	std::vector<zarnik_xka_aux_handler> handlers;
	uint64_t err_attr_daddr = 0;
	uint64_t ctx_daddr = 0;
	uint64_t stack_daddr = 0;
};

struct zarnik_xka_dma_q_health_counters {
	uint64_t err = 0, recov = 0, recycle_fail = 0, rpc_fail = 0;
};

// The health scan: the state records in host memory the device writes
// through its windows, and the thread that recycles queues found in error.
struct zarnik_xka_dma_q_health {
	zarnik_xka_host_buf state; // ZARNIK_XKA_DMA_Q_STATES records
	std::thread tid;
	bool thread_started = false;
	std::atomic<bool> enable{true};
	// The thread waits on `wake` for its period or a stop.
	std::mutex stop_lock;
	std::condition_variable wake;
	bool stop = false;
	uint64_t rx_dma_q_health_tls_arr[ZARNIK_XKA_DMA_Q_POOL_SIZE] = {};
	uint64_t tx_dma_q_health_tls_arr[ZARNIK_XKA_DMA_Q_POOL_SIZE] = {};
	uint64_t tls_daddr = 0; // the 128 records behind the two arrays
	zarnik_xka_dma_q_health_counters rx, tx;
};

struct zarnik_xka_blocks {
	// Held by the scan while it serves one queue and by a pool while it
	// publishes or withdraws its queues (`created`).
	std::mutex scan_lock;
	zarnik_xka_dma_q_pool rx_pool, tx_pool;
	zarnik_xka_aux_pool rx_aux, tx_aux;
	zarnik_xka_dma_q_health health;
};

zarnik_xka_dma_q_state *zarnik_xka_dma_q_states(zarnik_xka_ctx *ctx);
// Brings a QP found in error back to RTS (nothing when it is not in ERR).
int zarnik_xka_dma_q_recycle(zembra_qp *qp);
