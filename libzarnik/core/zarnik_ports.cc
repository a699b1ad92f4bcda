// The uplink ports of the controller: their contexts (with the SF recovery
// registry they share) and the registration of their asynchronous event
// descriptors with the device-event thread.
#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>

#include <infiniband/verbs.h>
#include <qor5/qor5dv.h>
#include <vnet_devx_cmds/vnet_devx_cmds.h>
#include <vnet_sf_mgmt/vnet_port_ctx.h>
#include <vnet_sf_mgmt/vnet_sf_shm.h>
#include <zarnik/zarnik_log.h>
#include <zarnik/zarnik_utils.h>

#include "zarnik_core/zarnik_ctx.h"
#include "zarnik_core_internal.h"

namespace zarnik::core {

namespace {

// Device types a port serves: static PF, hotplug PF and VF.
constexpr uint8_t port_dev_types = (1 << VNET_DEV_TYPE_STATIC_PF) | (1 << VNET_DEV_TYPE_HOTPLUG_PF) |
				   (1 << VNET_DEV_TYPE_VF);

int port_slots(const zarnik_init_attr *attr)
{
	return attr->single_port ? 1 : ZARNIK_MAX_PORTS;
}

// Undoes what registered the port: none of it when nothing was.
void port_unregister(zarnik_context *ctx, vnet_port_ctx *port)
{
	if (!port->ib_ctx)
		return;
	zarnik_epoll_del(ctx->dev_ev_ctx.epfd, port->ib_ctx->async_fd);
	/* The port-event callback may be running with the records. */
	zarnik_device_events_quiesce(&ctx->dev_ev_ctx);
	if (port->epoll_data) {
		free(port->epoll_data->ctx);
		free(port->epoll_data);
		port->epoll_data = nullptr;
	}
	ibv_close_device(port->ib_ctx);
	port->ib_ctx = nullptr;
}

int port_register(zarnik_context *ctx, vnet_port_ctx *port)
{
	const char *name = ibv_get_device_name(port->dev);
	qor5dv_context_attr attr = {};
	attr.flags = QOR5DV_CONTEXT_FLAGS_DEVX;
	ibv_context *ib_ctx = qor5dv_open_device(port->dev, &attr);
	if (!ib_ctx) {
		ZARNIK_LOG_ERR("Failed to open IB devce: %s, errno(%s)", name, strerror(errno));
		return -ENODEV;
	}
	auto *data = static_cast<zarnik_epoll_data *>(zarnik_core_calloc(1, sizeof(zarnik_epoll_data)));
	if (!data) {
		ZARNIK_LOG_ERR("Failed to allocate epoll data for %s", name);
		ibv_close_device(ib_ctx);
		return -EAGAIN;
	}
	auto *reg = static_cast<port_reg *>(zarnik_core_calloc(1, sizeof(port_reg)));
	if (!reg) {
		ZARNIK_LOG_ERR("Failed to allocate reg context for %s", name);
		free(data);
		ibv_close_device(ib_ctx);
		return -EAGAIN;
	}
	*reg = {ctx, port};
	port->ib_ctx = ib_ctx;
	port->epoll_data = data;
	/* A count beyond the field (1 << log_max_sf) is the most it can hold. */
	port->max_sf = uint16_t(std::min<uint32_t>(qor_devx_get_max_sf(ib_ctx), UINT16_MAX));
	data->cb = zarnik_dev_interrupt_handler;
	data->ctx = reg;
	int err = zarnik_epoll_add(ctx->dev_ev_ctx.epfd, ib_ctx->async_fd, data);
	if (err) {
		free(reg);
		free(data);
		port->epoll_data = nullptr;
		ibv_close_device(ib_ctx);
		port->ib_ctx = nullptr;
		return err;
	}
	return 0;
}

} // namespace

int ports_create(zarnik_context *ctx, const zarnik_init_attr *attr)
{
	vnet_sf_shm_ctx *shm = nullptr;
	if (attr->sf_recovery_shm_name[0]) {
		int err = vnet_sf_shm_init(&shm, attr->sf_recovery_shm_name, false);
		if (err) {
			ZARNIK_LOG_ERR("Failed to init SHM, err(%d)", err);
			return err;
		}
	}
	bool any = false;
	for (int j = 0; j < port_slots(attr); j++) {
		ibv_device *dev = zarnik_get_ib_dev(ib_dev_names[j], &ctx->ibv_devs);
		if (!dev)
			continue;
		vnet_port_ctx *port = nullptr;
		int err = vnet_sf_ib_port_create(&port, dev);
		if (err) {
			ZARNIK_LOG_ERR("Failed to init IB port, err(%d)", err);
			for (int k = j - 1; k >= 0; k--) {
				if (ctx->port_ctx[k])
					vnet_sf_ib_port_destroy(ctx->port_ctx[k]);
				ctx->port_ctx[k] = nullptr;
			}
			vnet_sf_shm_uninit(shm);
			return err;
		}
		port->uevent_ctx = ctx->uevent_ctx;
		port->idx = uint8_t(j);
		port->supported_dev_type_mask = port_dev_types;
		port->sf_shm_ctx = shm;
		ctx->port_ctx[j] = port;
		any = true;
	}
	/* A registry no port uses is closed again; the start goes on without ports. */
	if (shm && !any)
		vnet_sf_shm_uninit(shm);
	return 0;
}

void ports_destroy(zarnik_context *ctx)
{
	vnet_sf_shm_ctx *shm = nullptr;
	for (vnet_port_ctx *&port : ctx->port_ctx) {
		if (!port)
			continue;
		if (!shm)
			shm = port->sf_shm_ctx;
		vnet_sf_ib_port_destroy(port);
		port = nullptr;
	}
	vnet_sf_shm_uninit(shm);
}

int ports_register(zarnik_context *ctx)
{
	for (int j = 0; j < ZARNIK_MAX_PORTS; j++) {
		if (!ctx->port_ctx[j])
			continue;
		int err = port_register(ctx, ctx->port_ctx[j]);
		if (err) {
			for (int k = j - 1; k >= 0; k--)
				if (ctx->port_ctx[k])
					port_unregister(ctx, ctx->port_ctx[k]);
			return err;
		}
	}
	return 0;
}

void ports_unregister(zarnik_context *ctx)
{
	for (vnet_port_ctx *port : ctx->port_ctx)
		if (port)
			port_unregister(ctx, port);
}

} // namespace zarnik::core
