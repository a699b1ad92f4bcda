// The start and stop steps of the provider's parts that come with the DMA
// queues, interrupt moderation, the transmit scheduler and accelerated RFS.
// They hold their place in the start and stop sequences and do nothing yet.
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
