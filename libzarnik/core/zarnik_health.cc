// The health monitor of the started devices. So far the controller runs
// without one: the context holds none, and a started device registers with
// nothing.
#include "zarnik_core/zarnik_core.h"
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

int zarnik_health_dev_register(struct zarnik_device *dev, struct ibv_pd *pd)
{
	(void)pd;
	dev->health_dev = nullptr;
	return 0;
}

void zarnik_health_dev_unregister(struct zarnik_device *dev)
{
	dev->health_dev = nullptr;
}
