// The DMA-queue health scan: a host thread that finds pool queues the device
// reported in error, recycles their QPs and asks the device to reset them;
// its switch and its report.
#include <cJSON.h>

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <new>

#include <zarnik/zarnik_log.h>

#include "xka_dma_q.h"
#include "xka_later.h"
#include "xka_register.h"

namespace {

// Recovers DMA queues that the device has flagged as failed, using one host thread.
// zarnik_xka_dma_q_health_init allocates the shared blocks, the health records and one argument
// record per queue, then starts health_func. After each period that thread walks the tx pool and
// then the rx pool, handing the created queues to serve. The enable flag pauses the scan while the
// thread lives on; the stop flag ends it. The thread works on the blocks, so it has to be joined
// before they are freed.
constexpr uint32_t kQueues = ZARNIK_XKA_DMA_Q_POOL_SIZE;
constexpr size_t kStateBytes = 4672; // room for the 128 records, whole 64-byte lines
// With 128 records a record may take up to 36 bytes: 128 x 36 = 4608 fits in 4672, but 128 x 37 =
// 4736 does not.
static_assert(kStateBytes >= ZARNIK_XKA_DMA_Q_STATES * sizeof(zarnik_xka_dma_q_state));

// One queue found in error: recycle, reset call, clear.
void serve(zarnik_xka_ctx *x, bool tx, uint32_t i, uint64_t tls)
{
	zarnik_xka_dma_q_health &h = x->blocks->health;
	zarnik_xka_dma_q_pool &pool = tx ? x->blocks->tx_pool : x->blocks->rx_pool;
	zarnik_xka_dma_q_health_counters &c = tx ? h.tx : h.rx;
	const char *d = tx ? "tx" : "rx";
	const zarnik_dma_q &q = pool.dev_access.qps[i];
	// A queue without a health record has no flag to look at.
	if (!q.health_addr)
		return;
	// The device writes the record at any time.
	auto *st = reinterpret_cast<volatile zarnik_xka_dma_q_state *>(uintptr_t(q.health_addr));
	// Acquire keeps the reads of the debug fields below from moving ahead of the flag.
	if (!__atomic_load_n(const_cast<uint8_t *>(&st->qp_in_error), __ATOMIC_ACQUIRE))
		return;
	ZARNIK_LOG_WARN("Detected dma_q 0x%x in error (dbg_reason=%u cqn=0x%x ci=0x%x idx=0x%x hw_owner_bit=%u "
			"op_own=0x%x opcode=%u wqe_counter=0x%x loop_iter=%u timeout_cnt=%u err_cqe_cnt=%u)",
			q.qp_num, unsigned(st->dbg_reason), unsigned(st->dbg_cqn), unsigned(st->dbg_ci),
			unsigned(st->dbg_ci_idx), unsigned(st->dbg_hw_owner_bit), unsigned(st->dbg_op_own),
			unsigned(st->dbg_opcode), unsigned(st->dbg_wqe_counter), unsigned(st->dbg_loop_iter),
			unsigned(st->dbg_timeout_cnt), unsigned(st->dbg_err_cqe_cnt));
	// Counts attempts, not distinct failures: a queue whose recovery fails keeps its flag and is
	// counted again on the next pass. Each attempt then adds one to recov, recycle_fail or
	// rpc_fail.
	c.err++;
	// The QP is recycled on the host before the device is asked to reset its side; if that fails,
	// the reset call is not made.
	int err = zarnik_xka_dma_q_recycle(reinterpret_cast<zembra_qp *>(uintptr_t(q.qp)));
	if (err) {
		c.recycle_fail++;
		ZARNIK_LOG_ERR("Failed to recycle %s dma_q QP 0x%x, err(%d) (%s_err=%llu %s_recov=%llu "
			       "%s_recycle_fail=%llu)",
			       d, q.qp_num, err, d, (unsigned long long)c.err, d, (unsigned long long)c.recov, d,
			       (unsigned long long)c.recycle_fail);
		return;
	}
	const zembra_process_call_attr ca = {tx ? zarnik_tx_dma_q_reset_rpc : zarnik_rx_dma_q_reset_rpc, tls,
					     {ZEMBRA_AFFINITY_NONE, 0}};
	uint64_t drained = 0;
	err = zembra_process_call_with_attr(x->zembra_process, &ca, &drained, q.qp_num);
	// Runs before err is examined, so it follows failed and successful calls alike.
	zarnik_xka_coredump(x->zembra_process, ZARNIK_XKA_COREDUMP_PATH);
	if (err) {
		c.rpc_fail++;
		ZARNIK_LOG_ERR("Failed to call %s dma_q reset rpc for QP 0x%x, err(%d) (%s_err=%llu %s_recov=%llu "
			       "%s_rpc_fail=%llu)",
			       d, q.qp_num, err, d, (unsigned long long)c.err, d, (unsigned long long)c.recov, d,
			       (unsigned long long)c.rpc_fail);
		return;
	}
	// Cleared only after both steps worked, because the flag is what makes the next pass retry.
	// Release keeps the earlier writes ahead of it.
	__atomic_store_n(const_cast<uint8_t *>(&st->qp_in_error), uint8_t(0), __ATOMIC_RELEASE);
	c.recov++;
	ZARNIK_LOG_WARN("QP 0x%x recovered successfully (drained_cqes=%llu %s_err=%llu %s_recov=%llu)", q.qp_num,
			(unsigned long long)drained, d, (unsigned long long)c.err, d, (unsigned long long)c.recov);
}

void pass(zarnik_xka_ctx *x, bool tx)
{
	zarnik_xka_dma_q_health &h = x->blocks->health;
	zarnik_xka_dma_q_pool &pool = tx ? x->blocks->tx_pool : x->blocks->rx_pool;
	const uint64_t *tls = tx ? h.tx_dma_q_health_tls_arr : h.rx_dma_q_health_tls_arr;
	for (uint32_t i = 0; i < kQueues; i++) {
		// Taken per queue rather than per pass, so other holders can get in between two
		// recoveries. The created count is read again under the lock each time, so a change during
		// the pass is respected.
		std::lock_guard<std::mutex> lk(x->blocks->scan_lock);
		if (i >= pool.created)
			return;
		serve(x, tx, i, tls[i]);
	}
}

// Waits one period; false once a stop was asked for.
bool sleep_period(zarnik_xka_dma_q_health &h)
{
	const auto period = std::chrono::microseconds(zarnik_xka_timing_in_force.dma_q_health_period_us);
	std::unique_lock<std::mutex> lk(h.stop_lock);
	// A condition variable waits on the steady clock.
	h.wake.wait_for(lk, period, [&] { return h.stop; });
	return !h.stop;
}

// Waits first, so the first scan comes one period after the start. Stop is tested only in
// sleep_period, hence a round under way finishes both pools before the thread ends.
void health_func(zarnik_xka_ctx *x)
{
	zarnik_xka_dma_q_health &h = x->blocks->health;
	while (sleep_period(h)) {
		if (!h.enable.load())
			continue;
		pass(x, true);
		pass(x, false);
	}
}

// Makes one array with the rx records first and the tx records after them: rx queue 3 is record 3,
// tx queue 3 is record kQueues + 3. If a copy fails, tls_daddr stays set and
// zarnik_xka_dma_q_health_uninit frees the array.
int tls_init(zarnik_xka_ctx *x)
{
	zarnik_xka_dma_q_health &h = x->blocks->health;
	constexpr size_t kRecord = sizeof(zarnik_xka_error_handler_attr);
	int err = zarnik_xka_mm_zalloc(x->zembra_process, 2 * kQueues * kRecord, &h.tls_daddr);
	if (err) {
		ZARNIK_LOG_ERR("Failed to allocate rx dma_q health tls arr, err(%d)", err);
		h.tls_daddr = 0;
		return err;
	}
	for (uint32_t i = 0; i < kQueues; i++) {
		h.rx_dma_q_health_tls_arr[i] = h.tls_daddr + i * kRecord;
		h.tx_dma_q_health_tls_arr[i] = h.tls_daddr + (kQueues + i) * kRecord;
	}
	for (uint32_t i = 0; i < kQueues; i++) {
		const zarnik_xka_error_handler_attr a = {0, ZARNIK_TX_DMA_Q_HEALTH_HANDLER, 0};
		err = zembra_host2dev_memcpy(x->zembra_process, &a, sizeof(a), h.tx_dma_q_health_tls_arr[i]);
		if (err) {
			ZARNIK_LOG_ERR("Failed to copy tx dma_q health error attr to heap memory, tls index(%d), err(%d)",
				       int(i), err);
			return err;
		}
	}
	for (uint32_t i = 0; i < kQueues; i++) {
		const zarnik_xka_error_handler_attr a = {0, ZARNIK_RX_DMA_Q_HEALTH_HANDLER, 0};
		err = zembra_host2dev_memcpy(x->zembra_process, &a, sizeof(a), h.rx_dma_q_health_tls_arr[i]);
		if (err) {
			ZARNIK_LOG_ERR("Failed to copy rx dma_q health error attr to heap memory, tls index(%d), err(%d)",
				       int(i), err);
			return err;
		}
	}
	return 0;
}

} // namespace

// ctx->blocks must exist; there is no test here.
zarnik_xka_dma_q_state *zarnik_xka_dma_q_states(zarnik_xka_ctx *ctx)
{
	return static_cast<zarnik_xka_dma_q_state *>(ctx->blocks->health.state.data);
}

// On failure everything made so far is undone and ctx->blocks is null again, so a later uninit
// does nothing.
int zarnik_xka_dma_q_health_init(zarnik_xka_ctx *ctx)
{
	ctx->blocks = new (std::nothrow) zarnik_xka_blocks;
	if (!ctx->blocks)
		return -ENOMEM;
	zarnik_xka_dma_q_health &h = ctx->blocks->health;
	// Host memory the device writes through its windows: pages of a sealed
	// memory file, registered for local write.
	int err = zarnik_xka_host_buf_alloc(ctx->emu_mgr_ibv_pd, kStateBytes, &h.state,
					    "Failed to allocate dma_q_health memory", "Failed to register dma_q health mr");
	if (!err)
		err = tls_init(ctx);
	if (err) {
		zarnik_xka_dma_q_health_uninit(ctx);
		return err;
	}
	// Set before the thread starts, so its first wake already finds the scan enabled.
	h.enable = true;
	ZARNIK_LOG_INFO("DMA-Q scan and recovery %s", "enabled");
	try {
		h.tid = std::thread(health_func, ctx);
	} catch (const std::system_error &e) {
		// The system error code is positive; it is negated to match the negative errors returned
		// elsewhere. thread_started is still false here, so the uninit below does not try to join.
		err = -e.code().value();
		ZARNIK_LOG_ERR("Failed to create dma_q health thread, err(%d)", err);
		zarnik_xka_dma_q_health_uninit(ctx);
		return err;
	}
	h.thread_started = true;
	return 0;
}

// May be called ahead of uninit, and repeated calls return early. It must not run on the health
// thread, which would then join itself.
void zarnik_xka_dma_q_health_thread_stop(zarnik_xka_ctx *ctx)
{
	if (!ctx->blocks || !ctx->blocks->health.thread_started)
		return;
	zarnik_xka_dma_q_health &h = ctx->blocks->health;
	{
		// Setting the flag under the lock keeps the notification from falling between the waiter's
		// test and its sleep, which would delay the stop by up to a period.
		std::lock_guard<std::mutex> lk(h.stop_lock);
		h.stop = true;
	}
	h.wake.notify_all();
	// A pass under way ends its current queue (a synchronous call returns
	// on its own) and sees the stop.
	h.tid.join();
	h.thread_started = false;
}

void zarnik_xka_dma_q_health_uninit(zarnik_xka_ctx *ctx)
{
	if (!ctx->blocks)
		return;
	// Comes first because the thread uses the argument array, the records and the blocks freed
	// below.
	zarnik_xka_dma_q_health_thread_stop(ctx);
	zarnik_xka_dma_q_health &h = ctx->blocks->health;
	if (h.tls_daddr)
		zarnik_xka_mm_free(ctx->zembra_process, h.tls_daddr);
	zarnik_xka_host_buf_free(&h.state);
	delete ctx->blocks;
	ctx->blocks = nullptr;
}

extern "C" {

// Flips the flag alone; a round already started carries on. With a null handler or no blocks
// nothing is stored, and the result is still 0.
int zarnik_xka_dma_q_rec_config(void *handler, bool enable)
{
	auto *ctx = static_cast<zarnik_xka_ctx *>(handler);
	if (ctx && ctx->blocks)
		ctx->blocks->health.enable = enable;
	ZARNIK_LOG_INFO("DMA-Q scan and recovery %s", enable ? "enabled" : "disabled");
	return 0;
}

// Returns a tree the caller must free with cJSON_Delete, or null when there are no records or an
// allocation checked here fails. scan_lock is not taken, so entries may come from different
// moments of a recovery.
cJSON *zarnik_xka_dma_q_dump(void *handler)
{
	auto *ctx = static_cast<zarnik_xka_ctx *>(handler);
	if (!ctx || !ctx->blocks || !ctx->blocks->health.state.data)
		return nullptr;
	const zarnik_xka_dma_q_state *st = zarnik_xka_dma_q_states(ctx);
	cJSON *o = cJSON_CreateObject();
	if (!o)
		return nullptr;
	for (bool tx : {false, true}) {
		cJSON *arr = cJSON_AddArrayToObject(o, tx ? "tx" : "rx");
		for (uint32_t i = 0; arr && i < kQueues; i++) {
			// The rx records occupy the first kQueues places and the tx records the next, so tx
			// entry 0 is record kQueues.
			const volatile zarnik_xka_dma_q_state &s = st[(tx ? kQueues : 0) + i];
			char qpn[16];
			snprintf(qpn, sizeof(qpn), "0x%x", unsigned(s.qp_num));
			cJSON *e = cJSON_CreateObject();
			if (!e || !cJSON_AddItemToArray(arr, e)) {
				// e is not attached to the array at this point, so deleting o alone would leak it;
				// deleting null is harmless.
				cJSON_Delete(e);
				cJSON_Delete(o);
				return nullptr;
			}
			cJSON_AddNumberToObject(e, "idx", i);
			cJSON_AddStringToObject(e, "qp_num", qpn);
			cJSON_AddNumberToObject(e, "qp_in_error",
						__atomic_load_n(const_cast<uint8_t *>(&s.qp_in_error), __ATOMIC_RELAXED));
			cJSON_AddStringToObject(e, "pool", i < ZARNIK_XKA_DMA_Q_FAST ? "fast" : "mru");
		}
		if (!arr) {
			cJSON_Delete(o);
			return nullptr;
		}
	}
	return o;
}

// For inspection: the health records and the scan's counters.
zarnik_xka_dma_q_state *zarnik_xka_dma_q_states_get(void *handler)
{
	// Needs a valid handler whose blocks exist, unlike the dump, which tests for both.
	return zarnik_xka_dma_q_states(static_cast<zarnik_xka_ctx *>(handler));
}
}
