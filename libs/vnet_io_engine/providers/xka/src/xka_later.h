// The start and stop steps of the DMA-queue pools, auxiliary pools and
// health scan (xka_dma_q_pool.cc, xka_health.cc), and of the parts that come
// with interrupt moderation, the transmit scheduler and accelerated RFS,
// which hold their place in the start and stop sequences and do nothing yet
// (xka_later.cc).
#pragma once

#include "xka_internal.h"

int zarnik_xka_dma_q_health_init(zarnik_xka_ctx *ctx);
void zarnik_xka_dma_q_health_thread_stop(zarnik_xka_ctx *ctx);
void zarnik_xka_dma_q_health_uninit(zarnik_xka_ctx *ctx);
int zarnik_xka_dma_q_pools_create(zarnik_xka_ctx *ctx);
void zarnik_xka_dma_q_pools_destroy(zarnik_xka_ctx *ctx);
int zarnik_xka_aux_handler_pools_create(zarnik_xka_ctx *ctx);
void zarnik_xka_aux_handler_pools_destroy(zarnik_xka_ctx *ctx);
void zarnik_xka_cq_dim_locks_init(zarnik_xka_ctx *ctx);
void zarnik_xka_cq_dim_locks_destroy(zarnik_xka_ctx *ctx);
int zarnik_xka_tx_sched_init(zembra_process *process, ibv_context *ibv_ctx, zarnik_xka_ctx *ctx, ibv_pd *pd);
void zarnik_xka_tx_sched_uninit(zarnik_xka_ctx *ctx, bool enabled);
int zarnik_xka_aarfs_init(ibv_pd *pd, zarnik_xka_ctx *ctx, uint16_t max_pfs);
void zarnik_xka_aarfs_uninit(zarnik_xka_ctx *ctx);
// The transmit scheduler's statistics into `stats`; whether accelerated
// RFS has its device context and its number of add queues.
void zarnik_xka_tx_sched_stats_fill(zarnik_xka_ctx *ctx, cJSON *stats);
bool zarnik_xka_aarfs_ready(zarnik_xka_ctx *ctx);
int zarnik_xka_aarfs_add_q_count(zarnik_xka_ctx *ctx);

extern "C" {
int zarnik_xka_dma_q_rec_config(void *handler, bool enable);
int zarnik_xka_rx_dma_q_num_modify(void *handler, int count);
struct cJSON *zarnik_xka_dma_q_dump(void *handler);
// For inspection through the loaded plug-in.
ZARNIK_EXPORT uint64_t zarnik_xka_dma_q_qp_get(void *handler, int tx, uint32_t i);
ZARNIK_EXPORT int zarnik_xka_dma_q_image_get(void *handler, int tx, struct zarnik_xka_dma_q_dev_access *out,
					     uint64_t *daddr);
ZARNIK_EXPORT struct zarnik_xka_dma_q_state *zarnik_xka_dma_q_states_get(void *handler);
}
