// Live-update coordination. So far the controller keeps only the mode's
// start time and reports no update: its status stays inactive.
#include "zarnik_core/zarnik_ctx.h"

int zarnik_upd_init(struct zarnik_upd_ctx *upd_ctx, int mode, struct timeval start_time)
{
	upd_ctx->status = ZARNIK_UPD_STATUS_INACTIVE;
	if (mode == ZARNIK_MODE_UPD)
		upd_ctx->start_time = start_time;
	return 0;
}

void zarnik_upd_uninit(struct zarnik_upd_ctx *upd_ctx)
{
	(void)upd_ctx;
}
