// Placeholders of the parts that come later (xka_later.h).
#include "xka_later.h"

// Gives callers fixed, neutral results: the init steps return 0 without touching the context,
// accelerated RFS reads as not ready with zero add queues, and the teardown, lock and statistics
// steps change nothing.
void zarnik_xka_cq_dim_locks_init(zarnik_xka_ctx *)
{
}

void zarnik_xka_cq_dim_locks_destroy(zarnik_xka_ctx *)
{
}

int zarnik_xka_tx_sched_init(zembra_process *, ibv_context *, zarnik_xka_ctx *, ibv_pd *)
{
	return 0;
}

void zarnik_xka_tx_sched_uninit(zarnik_xka_ctx *, bool)
{
}

int zarnik_xka_aarfs_init(ibv_pd *, zarnik_xka_ctx *, uint16_t)
{
	return 0;
}

void zarnik_xka_aarfs_uninit(zarnik_xka_ctx *)
{
}

void zarnik_xka_tx_sched_stats_fill(zarnik_xka_ctx *, cJSON *)
{
}

bool zarnik_xka_aarfs_ready(zarnik_xka_ctx *)
{
	return false;
}

int zarnik_xka_aarfs_add_q_count(zarnik_xka_ctx *)
{
	return 0;
}
