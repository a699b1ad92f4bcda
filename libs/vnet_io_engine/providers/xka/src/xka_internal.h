// The accelerator provider's context and the routines its parts share.
#pragma once

#include <infiniband/verbs.h>

#include <cstdint>
#include <functional>
#include <mutex>
#include <vector>

#include <vnet_io_engine/zarnik_prov.h>
#include <vnet_sf_mgmt/vnet_ida.h>
#include <zembra/zembra.h>

#include "xka_res.h"
#include "xka_tx_sched_hash.h"
#include "zarnik_xka/zarnik_xka_layout.h"
#include "zarnik_xka/zarnik_xka_prov.h"

// Provider queue ids, handler-context slots and packet-counter slots.
constexpr uint32_t kXkaMaxQueues = 10240;
constexpr uint32_t kXkaEventCtxSlot = 768;
constexpr uint32_t kXkaPktCntSlot = sizeof(zarnik_xka_vq_pkt_cnt);
constexpr uint32_t kXkaCmdQWorkers = ZARNIK_XKA_CMDQ_WORKERS;
constexpr uint32_t kXkaCmdQBatch = ZARNIK_XKA_CMDQ_BATCH;
constexpr uint32_t kXkaHwIdxSize = 2048;
constexpr uint32_t kXkaDbCqLogDepth = 2;

struct zarnik_xka_cmd_q {
	zembra_cmdq *cmd_q = nullptr;
	std::mutex lock; // held for one whole batch
	uint64_t tls_daddr_arr[kXkaCmdQWorkers] = {};
	// Host resources of batches that timed out while their tasks stayed
	// queued: the device may still write into them, so they are released
	// only once the process is gone. Guarded by `lock`.
	std::vector<std::function<void()>> held;
};

struct zarnik_xka_event_ctx_entry {
	uint16_t idx;
	uint16_t in_use;
};

struct zarnik_xka_event_ctx_pool {
	uint64_t pool_base_daddr = 0;
	std::vector<zarnik_xka_event_ctx_entry> entries; // `list_addr`
	std::vector<uint16_t> free_list;                 // `head`: free indexes, next taken at the back
	std::mutex list_lock;
	uint32_t cnt = 0;
};

struct zarnik_xka_host_buf {
	void *data = nullptr;
	size_t size = 0; // mapped bytes
	int fd = -1;
	ibv_mr *mr = nullptr;
};

struct zarnik_xka_ctx {
	struct zembra_process *zembra_process = nullptr;
	struct zembra_uar *zembra_uar = nullptr;
	uint32_t emu_mng_gvmi = 0;
	zarnik_xka_res *res_ctx = nullptr;
	ibv_context *emu_mgr_ibv_ctx = nullptr;
	ibv_pd *emu_mgr_ibv_pd = nullptr;
	zarnik_xka_host_buf vq_data;
	zarnik_xka_event_ctx_pool event_ctx_pool;
	uint16_t emu_mgr_vhca_id = 0;
	uint16_t max_pfs = 0;
	bool tx_sched_enabled = false;
	zarnik_xka_tx_sched_hash tx_sched_hash; // used while tx_sched_enabled
	bool relax_ordering = false;
	zarnik_xka_cmd_q cmd_q;
	zarnik_xka_host_buf hw_idx;
	uint64_t db_cq_ring_daddr = 0;
	vnet_ida ida{};
	uint64_t common_heap_daddr = 0;
	uint64_t pkt_cnt_addr = 0;
	uint8_t isolate_vl_tc = 0;
	struct zarnik_xka_blocks *blocks = nullptr; // DMA-queue and auxiliary pools, health scan
};

// Accelerator memory (xka_mm.cc). A failure is logged and returned.
int zarnik_xka_mm_zalloc(zembra_process *process, size_t size, uint64_t *daddr);
int zarnik_xka_mm_free(zembra_process *process, uint64_t daddr);
// 8 zeroed bytes for a doorbell record: the address, or 0 with errno set.
extern "C" ZARNIK_EXPORT uint64_t zarnik_xka_mm_dbr_alloc(zembra_process *process);
// One buffer of 16 << log_rq bytes of receive WQEs (when `rq` is asked for)
// followed by 64 << log_sq bytes of send WQEs (when `sq` is): each asked-for
// address is set, nothing is allocated when neither is asked for. `_free`
// takes the buffer's address (the first part's) and ignores 0.
extern "C" ZARNIK_EXPORT int zarnik_xka_mm_qp_buff_alloc(zembra_process *process, uint32_t log_rq, uint64_t *rq,
							  uint32_t log_sq, uint64_t *sq);
extern "C" ZARNIK_EXPORT void zarnik_xka_mm_qp_buff_free(zembra_process *process, uint64_t daddr);
// 2^log_depth CQEs in their initial state (owner bit set, wqe_counter
// 0xffff): the address, or 0 with errno set.
uint64_t zarnik_xka_mm_cq_ring_alloc(zembra_process *process, uint32_t log_depth);
void zarnik_xka_mm_cq_ring_free(zembra_process *process, uint64_t daddr);
int zarnik_xka_mm_cmdq_tls_alloc(zembra_process *process, zarnik_xka_cmd_q *cmd_q);
void zarnik_xka_mm_cmdq_tls_free(zembra_process *process, zarnik_xka_cmd_q *cmd_q);

// A zeroed, page-aligned host buffer registered for local write: 0, -12
// or the negated errno of the registration.
int zarnik_xka_host_buf_alloc(ibv_pd *pd, size_t size, zarnik_xka_host_buf *buf, const char *alloc_msg,
			      const char *reg_msg);
void zarnik_xka_host_buf_free(zarnik_xka_host_buf *buf);

// Command queue (xka_cmd_q.cc).
int zarnik_xka_cmd_q_create(zarnik_xka_ctx *ctx);
void zarnik_xka_cmd_q_destroy(zarnik_xka_ctx *ctx);
// Releases what timed-out batches left held; the process must be gone.
void zarnik_xka_cmd_q_release_held(zarnik_xka_cmd_q *cmd_q);

// Operations of the provider table (xka_core.cc).
extern "C" {
int zarnik_xka_init(const zarnik_prov_init_attr *attr, void **out);
void zarnik_xka_uninit(void *handler);
int zarnik_xka_caps_query(void *sctx, zarnik_prov_caps *caps);
cJSON *zarnik_xka_debug_stats_query(void *handler);
int _zarnik_xka_aarfs_num_of_add_q_get(void *handler, int *num_of_add_q);
bool zarnik_xka_is_xka_supported(void);
uint64_t zarnik_xka_feature_cap_get(zarnik_caps *caps, zarnik_prov_caps *prov_caps);
int zarnik_xka_coredump_create(void *handler);
cJSON *_zarnik_xka_res_query(void *handler);
int zarnik_xka_devx_info_get(void *handler, zarnik_prov_devx_object_info *info);
void zarnik_xka_devx_info_cleanup(void *handler, zarnik_prov_devx_object_info *info);
}

// Releases a finished batch's argument records (`release`): at once, or -
// when the batch timed out (`err` -110) with its tasks still queued - once
// the process is gone.
void zarnik_xka_cmd_q_settle(zarnik_xka_ctx *ctx, int err, std::function<void()> release);
