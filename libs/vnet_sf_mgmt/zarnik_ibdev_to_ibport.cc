/*
 * Finds the port context whose RDMA device has the given name by walking the port slots in order;
 * null arguments and unknown names give nullptr.
 */
#include "vnet_sf_mgmt/vnet_port_ctx.h"

#include <cstring>
#include <infiniband/verbs.h>

#include "zarnik/zarnik_types.h"

extern "C" struct vnet_port_ctx *zarnik_ibdev_to_ibport(struct zarnik_context *ctx,
							const char *ib_dev_name)
{
	if (!ctx || !ib_dev_name)
		return nullptr;
	/* Port 0, port 1, bonded; empty slots are skipped. */
	for (struct vnet_port_ctx *port : ctx->port_ctx) {
		if (!port || !port->dev)
			continue;
		const char *name = ibv_get_device_name(port->dev);
		if (name && !strcmp(name, ib_dev_name))
			return port;
	}
	return nullptr;
}
