// The accelerator provider's start and stop, its operation table and the
// device memory dump.
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <new>

#include <cJSON.h>
#include <vnet_devx_cmds/vnet_devx_cmds.h>
#include <vnet_io_engine/zarnik_providers.h>
#include <zarnik/zarnik_log.h>

#include "xka_internal.h"
#include "xka_later.h"
#include "xka_register.h"

namespace {

// Brings the provider up in a fixed sequence and takes it down again from whatever point was
// reached. The start first builds the context, the execution units and the device process, then
// the parts that live inside that process, with a stage counter recording the last part finished.
// A failed start and a normal stop share the same two release functions, the first for the parts
// and the second for the process and the context. The remaining entry points answer queries from
// the context, or run one command-queue batch to copy device memory to the host.
constexpr uint32_t kEventCtxPoolSize = kXkaMaxQueues * kXkaEventCtxSlot;
constexpr uint32_t kPktCntSize = kXkaMaxQueues * kXkaPktCntSlot;
// Pins both device areas to exact byte counts, so a change of the queue limit or of a slot size
// stops the build here instead of silently resizing them.
static_assert(kEventCtxPoolSize == 7864320);
static_assert(kPktCntSize == 819200);

// Pairs one zeroed device area with a host-side list of free indices. If the host lists cannot be
// allocated, the device area is given back and its address returns to 0.
int event_ctx_pool_create(zarnik_xka_ctx *ctx)
{
	zarnik_xka_event_ctx_pool &p = ctx->event_ctx_pool;
	int err = zarnik_xka_mm_zalloc(ctx->zembra_process, kEventCtxPoolSize, &p.pool_base_daddr);
	if (err) {
		ZARNIK_LOG_ERR("Failed to alloc buf for event_ctx pool, err(%d)", err);
		p.pool_base_daddr = 0;
		return err;
	}
	try {
		p.entries.resize(kXkaMaxQueues);
		p.free_list.reserve(kXkaMaxQueues);
	} catch (const std::bad_alloc &) {
		ZARNIK_LOG_ERR("Failed to allocate memory for event_ctx_entry_pool");
		zarnik_xka_mm_free(ctx->zembra_process, p.pool_base_daddr);
		p.pool_base_daddr = 0;
		return -ENOMEM;
	}
	// Index 0 is taken first.
	for (uint32_t i = 0; i < kXkaMaxQueues; i++) {
		p.entries[i] = {uint16_t(i), 0};
		// Indices are pushed in descending order: i = 0 pushes kXkaMaxQueues - 1 and the last
		// round pushes 0, which leaves index 0 at the back of the vector.
		p.free_list.push_back(uint16_t(kXkaMaxQueues - 1 - i));
	}
	// Counts the free entries; the destroy function compares it with kXkaMaxQueues to detect
	// contexts still in use.
	p.cnt = kXkaMaxQueues;
	return 0;
}

void event_ctx_pool_destroy(zarnik_xka_ctx *ctx)
{
	zarnik_xka_event_ctx_pool &p = ctx->event_ctx_pool;
	{
		std::lock_guard<std::mutex> lk(p.list_lock);
		// Entries still in use are only reported. The lists and the device area are released all
		// the same, so the users of the contexts must be gone by now.
		if (p.cnt != kXkaMaxQueues)
			ZARNIK_LOG_ERR("Not all event_ctx_pool entries are freed, cnt %u!", p.cnt);
		p.entries.clear();
		p.free_list.clear();
		p.cnt = 0;
	}
	if (p.pool_base_daddr)
		zarnik_xka_mm_free(ctx->zembra_process, p.pool_base_daddr);
	p.pool_base_daddr = 0;
}

// Allocates and zeroes the heap in two steps because this allocation does not clear the memory. On
// failure the address is 0 again and nothing stays allocated.
int common_heap_create(zarnik_xka_ctx *ctx)
{
	int err = zembra_buf_dev_alloc(ctx->zembra_process, sizeof(zarnik_xka_common_heap), &ctx->common_heap_daddr);
	if (err) {
		ZARNIK_LOG_ERR("Failed to allocate common heap, err(%d)", err);
		ctx->common_heap_daddr = 0;
		return err;
	}
	err = zembra_buf_dev_memset(ctx->zembra_process, ctx->common_heap_daddr, 0, sizeof(zarnik_xka_common_heap));
	if (err) {
		ZARNIK_LOG_ERR("Failed to init common heap, err(%d)", err);
		zembra_buf_dev_free(ctx->zembra_process, ctx->common_heap_daddr);
		ctx->common_heap_daddr = 0;
	}
	return err;
}

int pkt_cnt_create(zarnik_xka_ctx *ctx)
{
	int err = zarnik_xka_mm_zalloc(ctx->zembra_process, kPktCntSize, &ctx->pkt_cnt_addr);
	if (err) {
		ZARNIK_LOG_ERR("Failed to allocate pkt counters, err(%d)", err);
		ctx->pkt_cnt_addr = 0;
	} else {
		// Stores the counters' device address in the common heap, so the heap must exist before
		// this function runs. If the copy fails, the counters are freed, since the heap would not
		// point to them.
		err = zembra_host2dev_memcpy(ctx->zembra_process, &ctx->pkt_cnt_addr, sizeof(ctx->pkt_cnt_addr),
					     ctx->common_heap_daddr + offsetof(zarnik_xka_common_heap, pkt_cnt_addr));
		if (err) {
			ZARNIK_LOG_ERR("Failed to update pkt cnt base addr, err(%d)", err);
			zarnik_xka_mm_free(ctx->zembra_process, ctx->pkt_cnt_addr);
			ctx->pkt_cnt_addr = 0;
		}
	}
	if (err)
		ZARNIK_LOG_ERR("Failed to init packet counters, err(%d)", err);
	return err;
}

int configure_eus(zarnik_xka_ctx *ctx, const zarnik_prov_init_attr *attr);

// Every step after the process exists, undone in reverse by
// release_process_parts().
int start_process_parts(zarnik_xka_ctx *ctx, int &stage);
void release_process_parts(zarnik_xka_ctx *ctx, int stage);

// The values follow the order of the start, and the release compares them with >=. A new stage
// therefore belongs at the position where its part is started; placed elsewhere, it would make the
// release free parts that were never built or leave out some that were. kStageErrHandler has no
// release step of its own.
enum Stage {
	kStageNone,
	kStageVqData,
	kStageHwIdx,
	kStageDbRing,
	kStageErrHandler,
	kStageCmdQ,
	kStageDmaQHealth,
	kStageDmaQPools,
	kStageAuxPools,
	kStageEventCtxPool,
	kStageTxSched,
	kStageCommonHeap,
	kStagePktCnt,
	kStageAarfs,
};

// `stage` moves on only after a part is complete, so a failing part must clean up after itself.
// For example, if the transmit scheduler fails, `stage` is still kStageEventCtxPool: the caller
// releases that pool and the parts before it, but neither the scheduler nor the common heap.
int start_process_parts(zarnik_xka_ctx *ctx, int &stage)
{
	int err = zarnik_xka_host_buf_alloc(ctx->emu_mgr_ibv_pd, sizeof(zarnik_xka_vq_data), &ctx->vq_data,
					    "Failed to allocate vq_data", "Failed to register MR");
	if (err)
		return err;
	stage = kStageVqData;
	err = zarnik_xka_host_buf_alloc(ctx->emu_mgr_ibv_pd, kXkaHwIdxSize, &ctx->hw_idx,
					"Failed to allocate hw_idx data", "Failed to register lm data MR");
	if (err)
		return err;
	stage = kStageHwIdx;
	ctx->db_cq_ring_daddr = zarnik_xka_mm_cq_ring_alloc(ctx->zembra_process, kXkaDbCqLogDepth);
	if (!ctx->db_cq_ring_daddr) {
		err = -errno;
		ZARNIK_LOG_ERR("Failed to alloc cq ring, err(%d)", err);
		return err;
	}
	// The device finds the doorbell completion ring through this host record, so both the record
	// and the ring have to exist at this point.
	static_cast<zarnik_xka_vq_data *>(ctx->vq_data.data)->db_cq_ring_addr = ctx->db_cq_ring_daddr;
	stage = kStageDbRing;
	err = zembra_process_error_handler_set(ctx->zembra_process, zarnik_xka_error_handler);
	if (err) {
		ZARNIK_LOG_ERR("Failed to set error handler, err(%d)", err);
		return err;
	}
	stage = kStageErrHandler;
	// Comes before the pools, because creating a DMA-queue pool or an auxiliary pool ends with a
	// batch on this queue.
	err = zarnik_xka_cmd_q_create(ctx);
	if (err) {
		ZARNIK_LOG_ERR("Failed creating cmd queue, err(%d)", err);
		return err;
	}
	stage = kStageCmdQ;
	// Comes before the DMA queues, since each queue stores the address and the key of its health
	// record when it is created.
	err = zarnik_xka_dma_q_health_init(ctx);
	if (err) {
		ZARNIK_LOG_ERR("Failed to init dma_q_health, err(%d)", err);
		return err;
	}
	stage = kStageDmaQHealth;
	err = zarnik_xka_dma_q_pools_create(ctx);
	if (err)
		return err;
	stage = kStageDmaQPools;
	err = zarnik_xka_aux_handler_pools_create(ctx);
	if (err)
		return err;
	stage = kStageAuxPools;
	err = event_ctx_pool_create(ctx);
	if (err)
		return err;
	stage = kStageEventCtxPool;
	err = zarnik_xka_tx_sched_init(ctx->zembra_process, ctx->emu_mgr_ibv_ctx, ctx, ctx->emu_mgr_ibv_pd);
	if (err) {
		ZARNIK_LOG_ERR("Failed creating tx scheduler and workers pool, err(%d)", err);
		return err;
	}
	stage = kStageTxSched;
	err = common_heap_create(ctx);
	if (err)
		return err;
	stage = kStageCommonHeap;
	// Follows the common heap, into which it writes the counters' address.
	err = pkt_cnt_create(ctx);
	if (err)
		return err;
	stage = kStagePktCnt;
	err = zarnik_xka_aarfs_init(ctx->emu_mgr_ibv_pd, ctx, ctx->max_pfs);
	if (err) {
		ZARNIK_LOG_ERR("Failed init aarfs, err(%d)", err);
		return err;
	}
	stage = kStageAarfs;
	return 0;
}

// The stop's own order, from whatever stage the start reached.
void release_process_parts(zarnik_xka_ctx *ctx, int stage)
{
	if (stage >= kStageAarfs)
		zarnik_xka_aarfs_uninit(ctx);
	if (stage >= kStagePktCnt) {
		const int err = zembra_buf_dev_free(ctx->zembra_process, ctx->pkt_cnt_addr);
		if (err)
			ZARNIK_LOG_ERR("Failed to free packet counter, err(%d)", err);
	}
	if (stage >= kStageCommonHeap) {
		const int err = zembra_buf_dev_free(ctx->zembra_process, ctx->common_heap_daddr);
		if (err)
			ZARNIK_LOG_ERR("Failed to free common heap, err(%d)", err);
	}
	if (stage >= kStageTxSched)
		zarnik_xka_tx_sched_uninit(ctx, ctx->tx_sched_enabled);
	if (stage >= kStageEventCtxPool)
		event_ctx_pool_destroy(ctx);
	// The scan thread recycles queues of the DMA pools, so it stops before the pools go. This is
	// why health is released in two steps: the thread here, and the records further down, once no
	// queue can write to them.
	if (stage >= kStageDmaQHealth)
		zarnik_xka_dma_q_health_thread_stop(ctx);
	if (stage >= kStageAuxPools)
		zarnik_xka_aux_handler_pools_destroy(ctx);
	if (stage >= kStageDmaQPools)
		zarnik_xka_dma_q_pools_destroy(ctx);
	if (stage >= kStageDmaQHealth)
		zarnik_xka_dma_q_health_uninit(ctx);
	// Destroyed after the parts whose creation ran batches on it.
	if (stage >= kStageCmdQ)
		zarnik_xka_cmd_q_destroy(ctx);
	if (stage >= kStageDbRing)
		zarnik_xka_mm_cq_ring_free(ctx->zembra_process, ctx->db_cq_ring_daddr);
	if (stage >= kStageHwIdx)
		zarnik_xka_host_buf_free(&ctx->hw_idx);
	if (stage >= kStageVqData)
		zarnik_xka_host_buf_free(&ctx->vq_data);
}

// Also serves a start that failed while creating the process: the pointer is null then and the
// destroy step is skipped.
void release_context(zarnik_xka_ctx *ctx)
{
	if (ctx->zembra_process) {
		zembra_process_destroy(ctx->zembra_process);
		// The held releases test this pointer. Null tells them that their device memory went with
		// the process, so they free only what is on the host.
		ctx->zembra_process = nullptr;
	}
	// Only now that no task can run any more.
	zarnik_xka_cmd_q_release_held(&ctx->cmd_q);
	vnet_ida_destroy(&ctx->ida);
	zarnik_xka_cq_dim_locks_destroy(ctx);
	zarnik_xka_res_uninit(ctx->res_ctx);
	delete ctx;
}

// The execution units: the manager, the units from the partition file or
// the core range, at least 32 of them, sorted into the six groups.
int configure_eus(zarnik_xka_ctx *ctx, const zarnik_prov_init_attr *attr)
{
	// One byte longer than the attribute's field and zeroed, so the copy ends in a null byte even
	// when the field is filled to its last byte.
	char shm_name[sizeof(attr->xka_partition_shm_name) + 1] = {};
	char path[sizeof(attr->xka_partition_config_file_path) + 1] = {};
	memcpy(shm_name, attr->xka_partition_shm_name, sizeof(attr->xka_partition_shm_name));
	memcpy(path, attr->xka_partition_config_file_path, sizeof(attr->xka_partition_config_file_path));
	// A failure from here on leaves `res_ctx` to the caller, which passes it to
	// zarnik_xka_res_uninit().
	int err = zarnik_xka_res_init(&ctx->res_ctx, shm_name);
	if (err) {
		ZARNIK_LOG_ERR("Failed to initialize resource management, err(%d)", err);
		return err;
	}
	// A partition file takes precedence; the core range counts only when the path is empty.
	err = path[0] ? zarnik_xka_res_load_from_partition_config_file(ctx->res_ctx, path)
		      : zarnik_xka_res_load_from_core_range(ctx->res_ctx, attr->zarnik_xka_core_start,
							    attr->zarnik_xka_core_end);
	if (err) {
		ZARNIK_LOG_ERR("Failed to load XKA EUs, err(%d)", err);
		return err;
	}
	const uint32_t n = zarnik_xka_res_get_num_eus(ctx->res_ctx);
	if (n < kXkaMinEus) {
		ZARNIK_LOG_ERR("XKA partition configuration error: The configuration is missing sufficient Execution "
			       "Units (EUs). The application requires a minimum of %d EUs to function properly, but "
			       "only %d were detected.",
			       int(kXkaMinEus), int(n));
		return -EINVAL;
	}
	return zarnik_xka_res_place_groups(ctx->res_ctx, ctx->tx_sched_enabled);
}

} // namespace

extern "C" {

// Writes `*out` only on success. Until the ida is ready, each failure undoes its steps by hand;
// after that release_context() does it, because it expects the locks, the ida and the resource
// context to be set up.
int zarnik_xka_init(const zarnik_prov_init_attr *attr, void **out)
{
	if (zembra_version_set(ZARNIK_XKA_ZEMBRA_VERSION) == ZEMBRA_VERSION_INCOMPATIBLE) {
		ZARNIK_LOG_ERR("Incompatible zembra-sdk version, requires (%x)", ZARNIK_XKA_ZEMBRA_VERSION);
		return -EINVAL;
	}
	auto *ctx = new (std::nothrow) zarnik_xka_ctx;
	if (!ctx) {
		ZARNIK_LOG_ERR("Failed to allocate xka_ctx memory");
		return -ENOMEM;
	}
	ctx->emu_mgr_ibv_ctx = attr->emu_mgr_ibv_ctx;
	ctx->emu_mgr_ibv_pd = attr->emu_mgr_ibv_pd;
	ctx->max_pfs = attr->max_pfs;
	ctx->isolate_vl_tc = attr->isolate_vl_tc;
	qor_devx_relaxed_ordering_caps ro{};
	int err = qor_devx_query_relaxed_ordering_caps(attr->emu_mgr_ibv_ctx, &ro);
	if (err) {
		ZARNIK_LOG_ERR("Failed to get relax order cap, err(%d)", err);
		delete ctx;
		return err;
	}
	// Relaxed ordering is used only if the device supports it for both reads and writes; support
	// for one of them alone counts as none.
	ctx->relax_ordering = ro.relaxed_ordering_read && ro.relaxed_ordering_write;
	ctx->emu_mgr_vhca_id = attr->emu_mgr_vhca_id;
	ctx->tx_sched_enabled = attr->tx_sched != 0;
	err = configure_eus(ctx, attr);
	if (err) {
		ZARNIK_LOG_ERR("Failed to configure XKA resources for features, err(%d)", err);
		zarnik_xka_res_uninit(ctx->res_ctx);
		delete ctx;
		return err;
	}
	zarnik_xka_cq_dim_locks_init(ctx);
	err = vnet_ida_init(&ctx->ida, 0, kXkaMaxQueues - 1);
	if (err) {
		ZARNIK_LOG_ERR("Failed to initialize ida, err(%d)", err);
		zarnik_xka_cq_dim_locks_destroy(ctx);
		zarnik_xka_res_uninit(ctx->res_ctx);
		delete ctx;
		return err;
	}
	const zembra_process_attr pattr = {attr->emu_mgr_ibv_pd, 0, "ZARNIK_XKA"};
	err = zembra_process_create(attr->emu_mgr_ibv_ctx, zarnik_controller_xka_app, &pattr, &ctx->zembra_process);
	if (err) {
		ZARNIK_LOG_ERR("Failed to create zembra process, err(%d)", err);
		// Keeps release_context() from destroying a process that was not created.
		ctx->zembra_process = nullptr;
		release_context(ctx);
		return err;
	}
	err = zembra_process_get_uar(ctx->zembra_process, &ctx->zembra_uar);
	if (!err)
		err = zembra_uar_get_extended_id(ctx->zembra_uar, &ctx->emu_mng_gvmi);
	if (err) {
		ZARNIK_LOG_ERR("Failed to get process uar, err(%d)", err);
		release_context(ctx);
		return err;
	}
	int stage = kStageNone;
	err = start_process_parts(ctx, stage);
	if (err) {
		// Parts first, then the context: the parts need the live process to free their device
		// memory.
		release_process_parts(ctx, stage);
		release_context(ctx);
		return err;
	}
	*out = ctx;
	return 0;
}

void zarnik_xka_uninit(void *handler)
{
	auto *ctx = static_cast<zarnik_xka_ctx *>(handler);
	if (!ctx)
		return;
	// Passes the last stage, which is right only for a handler from a successful
	// zarnik_xka_init(); a start that failed has already released its context.
	release_process_parts(ctx, kStageAarfs);
	release_context(ctx);
}

int zarnik_xka_caps_query(void *, zarnik_prov_caps *caps)
{
	caps->db_cq_map = true;
	caps->eq_in_sw = true;
	caps->dst_port_rule = true;
	caps->mrg_rxbuf = true;
	caps->notify_data = true;
	caps->packed_vq = true;
	return 0;
}

// The caller owns the returned object and frees it with cJSON_Delete(). Null means that it could
// not be allocated.
cJSON *zarnik_xka_debug_stats_query(void *handler)
{
	cJSON *stats = cJSON_CreateObject();
	if (stats)
		zarnik_xka_tx_sched_stats_fill(static_cast<zarnik_xka_ctx *>(handler), stats);
	return stats;
}

int _zarnik_xka_aarfs_num_of_add_q_get(void *handler, int *num_of_add_q)
{
	auto *ctx = static_cast<zarnik_xka_ctx *>(handler);
	// Without ready aarfs the caller's count is left untouched.
	if (!zarnik_xka_aarfs_ready(ctx))
		return -EOPNOTSUPP;
	*num_of_add_q = zarnik_xka_aarfs_add_q_count(ctx);
	return 0;
}

bool zarnik_xka_is_xka_supported(void)
{
	return true;
}

uint64_t zarnik_xka_feature_cap_get(zarnik_caps *, zarnik_prov_caps *prov_caps)
{
	// Bits 15 and 34 are both clear in this base value, so each is offered only when the matching
	// provider capability is set. A null `prov_caps` yields the base value alone.
	uint64_t features = 0x8b00037300ef182full;
	if (prov_caps && prov_caps->mrg_rxbuf)
		features |= 1ull << 15;
	if (prov_caps && prov_caps->packed_vq)
		features |= 1ull << 34;
	return features;
}

cJSON *_zarnik_xka_res_query(void *handler)
{
	auto *ctx = static_cast<zarnik_xka_ctx *>(handler);
	return zarnik_xka_res_query(ctx->res_ctx, zarnik_xka_res_feature_name, ZARNIK_XKA_RES_FEATURE_MAX);
}

int zarnik_xka_devx_info_get(void *handler, zarnik_prov_devx_object_info *info)
{
	auto *ctx = static_cast<zarnik_xka_ctx *>(handler);
	info->xka_res_shm_fd = zarnik_xka_res_get_shm_fd(ctx->res_ctx);
	return 0;
}

void zarnik_xka_devx_info_cleanup(void *handler, zarnik_prov_devx_object_info *)
{
	auto *ctx = static_cast<zarnik_xka_ctx *>(handler);
	zarnik_xka_res_override_shm(ctx->res_ctx);
}

// Returns 0 when the process has no error, in which case no dump is written; otherwise the
// process's error status.
int zarnik_xka_coredump_create(void *handler)
{
	auto *ctx = static_cast<zarnik_xka_ctx *>(handler);
	return zarnik_xka_coredump(ctx->zembra_process, ZARNIK_XKA_COREDUMP_PATH);
}

// Copies device memory to `out` through a registered bounce buffer: a device task writes into the
// buffer, and the host copies from there. After a timeout the buffer stays registered on `pd`
// until the context is released, so `pd` has to last that long.
int zarnik_dev_mem_dump(void *handler, ibv_pd *pd, uint64_t addr, int num_dword, uint32_t *out)
{
	auto *ctx = static_cast<zarnik_xka_ctx *>(handler);
	// The sign is tested first, so the cast compares a positive number. 16 dwords, for example,
	// become 64 bytes below.
	if (num_dword <= 0 || uint32_t(num_dword) > ZARNIK_XKA_TO_HOST_COPY_MAX_DWORDS || !out)
		return -EINVAL;
	const size_t bytes = size_t(num_dword) * 4;
	// Allocated on the heap, not the stack, because a task that timed out may still write to it
	// after this function has returned.
	auto *buf = new (std::nothrow) zarnik_xka_host_buf;
	if (!buf) {
		ZARNIK_LOG_ERR("memory align failed, err(%d)", -ENOMEM);
		return -ENOMEM;
	}
	int err = zarnik_xka_host_buf_alloc(pd, bytes, buf, "memory align failed", "Failed to register data mr");
	if (err) {
		delete buf;
		return err;
	}
	zarnik_xka_mem_dump_attr rec{};
	rec.mkey = buf->mr->lkey;
	rec.haddr = reinterpret_cast<uintptr_t>(buf->data);
	rec.emu_crossing_mkey = 0;
	rec.addr = addr;
	rec.num_dword = num_dword;
	uint64_t rec_daddr = 0;
	err = zembra_copy_from_host(ctx->zembra_process, &rec, sizeof(rec), &rec_daddr);
	if (err) {
		ZARNIK_LOG_ERR("Failed to copy from host, err(%d)", err);
		zarnik_xka_host_buf_free(buf);
		delete buf;
		return err;
	}
	zarnik_xka_cmd_q_params params{};
	// The block starts with `num` 0, so this single fill cannot be refused.
	zarnik_cmd_q_fill(&params, zarnik_xka_to_host_copy, rec_daddr);
	err = zarnik_cmd_q_invoke(ctx->zembra_process, &ctx->cmd_q, &params);
	if (err)
		ZARNIK_LOG_ERR("Failed to call cmd queue invoke for xka memory dump, err(%d)", err);
	else
		memcpy(out, buf->data, bytes);
	// Runs at once unless the batch timed out; then it is parked and runs during
	// release_context(). It captures `ctx`, not the process, so that it sees the pointer's value
	// at the time it runs.
	zarnik_xka_cmd_q_settle(ctx, err, [ctx, buf, rec_daddr] {
		// Device memory goes with the process when that is already gone.
		if (ctx->zembra_process)
			zembra_buf_dev_free(ctx->zembra_process, rec_daddr);
		zarnik_xka_host_buf_free(buf);
		delete buf;
	});
	if (err)
		return err;
	return 0;
}

}
