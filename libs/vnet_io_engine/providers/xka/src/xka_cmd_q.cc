// The command queue through which the host calls the device application:
// batches of up to 256 calls, one at a time, polled to their end.
#include <cerrno>
#include <chrono>
#include <thread>

#include <zarnik/zarnik_log.h>

#include "xka_internal.h"

// Calls to the device are gathered in a parameter block, queued and awaited as one batch, then
// settled: settling frees what the tasks used, or parks that release in `held` when the wait timed
// out. One mutex in the queue guards both the batch in flight and the held list. Tasks of a
// timed-out batch may still run, so parked releases wait until the process is destroyed. The queue
// must be created before the first batch and destroyed after the last.
struct zarnik_xka_timing zarnik_xka_timing_in_force = {1, 5000000, 5000000};

// Appends one call. `num` is both the count and the next free slot, so a zeroed block is a valid
// start, and a full one is refused unchanged.
int zarnik_cmd_q_fill(zarnik_xka_cmd_q_params *params, zembra_func_t host_func, uint64_t arg)
{
	if (params->num < 0 || params->num >= ZARNIK_XKA_CMD_Q_MAX) {
		ZARNIK_LOG_ERR("Wrong num(%d) in params", params->num);
		return -EINVAL;
	}
	params->params[params->num] = {host_func, arg};
	params->num++;
	return 0;
}

// Returns the process's error status, not the outcome of the dump; 0 means that no error was
// pending and no file was written.
int zarnik_xka_coredump(zembra_process *process, const char *path)
{
	const int status = zembra_err_status_get(process);
	if (status) {
		zembra_coredump_create(process, path);
		zembra_crash_data(process, path);
	}
	return status;
}

int zarnik_cmd_q_invoke(zembra_process *process, zarnik_xka_cmd_q *cmd_q, zarnik_xka_cmd_q_params *params)
{
	if (params->num < 1 || params->num > ZARNIK_XKA_CMD_Q_MAX) {
		ZARNIK_LOG_ERR("Wrong num(%d) in params", params->num);
		return -EINVAL;
	}
	// Held from the first add to the end of the wait, so no other caller's batch mixes in and an
	// empty queue means this one is done.
	std::unique_lock<std::mutex> lk(cmd_q->lock);
	for (int i = 0; i < params->num; i++) {
		const int err = zembra_cmdq_task_add(cmd_q->cmd_q, params->params[i].host_func, params->params[i].arg);
		if (err) {
			ZARNIK_LOG_ERR("Failed to add task to cmd queue, err(%d)", err);
			lk.unlock();
			zarnik_xka_coredump(process, ZARNIK_XKA_COREDUMP_PATH);
			return err;
		}
	}
	// The deadline runs on the monotonic clock: a step of the wall clock
	// neither cuts a batch short nor stretches the wait.
	const zarnik_xka_timing t = zarnik_xka_timing_in_force;
	const auto t0 = std::chrono::steady_clock::now();
	for (;;) {
		// Tasks left behind by an earlier timeout count too: the next batch also waits for them.
		if (zembra_cmdq_is_empty(cmd_q->cmd_q))
			return 0;
		std::this_thread::sleep_for(std::chrono::microseconds(t.cmd_q_poll_us));
		const auto waited = std::chrono::steady_clock::now() - t0;
		if (waited > std::chrono::microseconds(t.cmd_q_timeout_us))
			break;
	}
	ZARNIK_LOG_ERR("Timeout to wait for cmd queue task done");
	lk.unlock();
	zarnik_xka_coredump(process, ZARNIK_XKA_COREDUMP_PATH);
	return -ETIMEDOUT;
}

void zarnik_xka_cmd_q_settle(zarnik_xka_ctx *ctx, int err, std::function<void()> release)
{
	if (err == -ETIMEDOUT) {
		// Its tasks stay queued and may still read their records or write
		// into their buffers: keep them until the process is gone.
		std::lock_guard<std::mutex> lk(ctx->cmd_q.lock);
		ctx->cmd_q.held.push_back(std::move(release));
		return;
	}
	release();
}

uint32_t zarnik_xka_held_records(zarnik_xka_ctx *ctx)
{
	std::lock_guard<std::mutex> lk(ctx->cmd_q.lock);
	return uint32_t(ctx->cmd_q.held.size());
}

void zarnik_xka_cmd_q_release_held(zarnik_xka_cmd_q *cmd_q)
{
	std::lock_guard<std::mutex> lk(cmd_q->lock);
	// The lock is held here, so a release must not take it again.
	for (auto &release : cmd_q->held)
		release();
	cmd_q->held.clear();
}

zarnik_xka_cmd_q *zarnik_xka_cmd_q_get(zarnik_xka_ctx *ctx)
{
	return &ctx->cmd_q;
}

zembra_process *zarnik_xka_process_get(zarnik_xka_ctx *ctx)
{
	return ctx->zembra_process;
}

int zarnik_xka_cmd_q_create(zarnik_xka_ctx *ctx)
{
	zarnik_xka_cmd_q *q = &ctx->cmd_q;
	int err = zarnik_xka_mm_cmdq_tls_alloc(ctx->zembra_process, q);
	if (err) {
		ZARNIK_LOG_ERR("Failed to allocate cmdq tls buf, err(%d)", err);
		return err;
	}
	const zarnik_xka_error_handler_attr attr = {0, ZARNIK_CMD_Q_HANDLER, 0};
	for (uint32_t k = 0; k < kXkaCmdQWorkers; k++) {
		// The workers get these buffers when the queue is created, so the records are written
		// first.
		err = zembra_host2dev_memcpy(ctx->zembra_process, &attr, sizeof(attr), q->tls_daddr_arr[k]);
		if (err) {
			ZARNIK_LOG_ERR("Failed to copy dma_q error attr to heap memory, tls index(%u), err(%d)", k, err);
			zarnik_xka_mm_cmdq_tls_free(ctx->zembra_process, q);
			return err;
		}
	}
	const zembra_cmdq_attr qa = {kXkaCmdQWorkers, kXkaCmdQBatch, ZEMBRA_CMDQ_STATE_RUNNING, 1, q->tls_daddr_arr};
	err = zembra_cmdq_create(ctx->zembra_process, &qa, &q->cmd_q);
	if (err) {
		ZARNIK_LOG_ERR("Failed to call zembra_cmdq_create, err(%d)", err);
		zarnik_xka_mm_cmdq_tls_free(ctx->zembra_process, q);
		q->cmd_q = nullptr;
		return err;
	}
	return 0;
}

void zarnik_xka_cmd_q_destroy(zarnik_xka_ctx *ctx)
{
	// The queue goes before the buffers its workers use.
	if (ctx->cmd_q.cmd_q)
		zembra_cmdq_destroy(ctx->cmd_q.cmd_q);
	ctx->cmd_q.cmd_q = nullptr;
	zarnik_xka_mm_cmdq_tls_free(ctx->zembra_process, &ctx->cmd_q);
}
