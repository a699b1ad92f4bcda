/*
 * The accelerator provider's calls that other parts of the provider, and its
 * tests through the loaded plug-in, reach by name: the command queue, the
 * core-dump rule, the device memory dump and the timing record.
 */
#ifndef ZARNIK_XKA_PROV_H
#define ZARNIK_XKA_PROV_H

#include <stdint.h>

#include <zembra/zembra.h>

#include <zarnik/zarnik_export.h>

ZARNIK_BEGIN_DECLS

struct ibv_pd;
struct zarnik_xka_cmd_q;
struct zarnik_xka_ctx;

/* The most device calls of one batch. */
#define ZARNIK_XKA_CMD_Q_MAX 256

/* One device call of a batch: the entry point's host identity and its
 * 64-bit argument. */
struct zarnik_xka_cmd_q_attr {
	zembra_func_t host_func;
	uint64_t arg;
};

/* A batch; a caller zeroes it before filling it. */
struct zarnik_xka_cmd_q_params {
	struct zarnik_xka_cmd_q_attr params[ZARNIK_XKA_CMD_Q_MAX];
	int num;
};

/* The provider's waits in one record. Production keeps these values; a test
 * shortens one for its own length while no batch is under way. */
struct zarnik_xka_timing {
	uint32_t cmd_q_poll_us;    /* between looks at a running batch */
	uint64_t cmd_q_timeout_us; /* a batch running longer fails with -110 */
	uint64_t dma_q_health_period_us; /* between two passes of the DMA-queue health scan */
};
ZARNIK_EXPORT extern struct zarnik_xka_timing zarnik_xka_timing_in_force;

/* Adds one call at index `num`: 0, or -22 (nothing stored) when the batch
 * already holds ZARNIK_XKA_CMD_Q_MAX calls. */
ZARNIK_EXPORT int zarnik_cmd_q_fill(struct zarnik_xka_cmd_q_params *params, zembra_func_t host_func, uint64_t arg);
/* Runs one batch and waits for its end: 0, -22 for a count outside 1 to 256
 * (nothing queued), -110 when it outlasts the timeout, or the runtime's error
 * of a refused task. */
ZARNIK_EXPORT int zarnik_cmd_q_invoke(zembra_process *process, struct zarnik_xka_cmd_q *cmd_q,
				      struct zarnik_xka_cmd_q_params *params);
/* The provider's command queue. */
ZARNIK_EXPORT struct zarnik_xka_cmd_q *zarnik_xka_cmd_q_get(struct zarnik_xka_ctx *ctx);
ZARNIK_EXPORT zembra_process *zarnik_xka_process_get(struct zarnik_xka_ctx *ctx);
/* Argument records kept because their batch timed out with its tasks still
 * queued; freed when the process is gone. */
ZARNIK_EXPORT uint32_t zarnik_xka_held_records(struct zarnik_xka_ctx *ctx);

/* The core dump file. */
#define ZARNIK_XKA_COREDUMP_PATH "/opt/dravolin/drvn_zarnik/xka_coredump"
/* Writes the core dump and crash record to `path` when the process is in
 * error; returns the process's error status (0: not in error). */
ZARNIK_EXPORT int zarnik_xka_coredump(zembra_process *process, const char *path);

/* Copies `num_dword` words of accelerator memory at `addr` into `out`
 * through the device program. */
ZARNIK_EXPORT int zarnik_dev_mem_dump(void *handler, struct ibv_pd *pd, uint64_t addr, int num_dword, uint32_t *out);

ZARNIK_END_DECLS

#endif
