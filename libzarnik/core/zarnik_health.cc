// The health monitor of the started devices. So far the controller runs
// without one: the context holds none.
#include "zarnik_core/zarnik_ctx.h"

int zarnik_health_init(struct zarnik_health_ctx **health_ctx)
{
	*health_ctx = nullptr;
	return 0;
}

void zarnik_health_uninit(struct zarnik_health_ctx *health_ctx)
{
	(void)health_ctx;
}
