// The controller's threads and work queues, shared by every device: so far
// the SF creation pipeline of every port and the epoll sets of the three
// event threads, on which the uplink ports and the devices register their
// descriptors.
#include <cerrno>

#include <vnet_sf_mgmt/vnet_sf_pipeline.h>
#include <zarnik/zarnik_log.h>
#include <zarnik/zarnik_utils.h>

#include "zarnik_core/zarnik_ctx.h"

int zarnik_device_events_init(struct zarnik_events_ctx *ev_ctx)
{
	ev_ctx->epfd = -1;
	int err = zarnik_epoll_init(&ev_ctx->epfd);
	if (err) {
		ZARNIK_LOG_ERR("Failed to init events epoll, err(%d)", err);
		ev_ctx->epfd = -1;
		return err;
	}
	return 0;
}

void zarnik_device_events_destroy(struct zarnik_events_ctx *ev_ctx)
{
	zarnik_epoll_close(ev_ctx->epfd);
	ev_ctx->epfd = -1;
}

int zarnik_device_threads_init(struct zarnik_context *ctx)
{
	int err = vnet_sf_pl_allocator_init(ctx->port_ctx, ZARNIK_MAX_PORTS);
	if (err) {
		ZARNIK_LOG_ERR("Failed to init SF allocator, err(%d)", err);
		return err;
	}
	err = zarnik_device_events_init(&ctx->dev_ev_ctx);
	if (err) {
		ZARNIK_LOG_ERR("Failed to init device events, err(%d)", err);
		goto pipeline;
	}
	err = zarnik_device_events_init(&ctx->ctrl_vq_ev_ctx);
	if (err) {
		ZARNIK_LOG_ERR("Failed to init ctrl VQ events, err(%d)", err);
		goto dev_events;
	}
	err = zarnik_device_events_init(&ctx->admin_vq_ev_ctx);
	if (err) {
		ZARNIK_LOG_ERR("Failed to init admin VQ events, err(%d)", err);
		goto ctrl_events;
	}
	return 0;

ctrl_events:
	zarnik_device_events_destroy(&ctx->ctrl_vq_ev_ctx);
dev_events:
	zarnik_device_events_destroy(&ctx->dev_ev_ctx);
pipeline:
	vnet_sf_pl_allocator_destroy(ctx->port_ctx, ZARNIK_MAX_PORTS);
	return err;
}

void zarnik_device_threads_destroy(struct zarnik_context *ctx)
{
	zarnik_device_events_destroy(&ctx->admin_vq_ev_ctx);
	zarnik_device_events_destroy(&ctx->ctrl_vq_ev_ctx);
	zarnik_device_events_destroy(&ctx->dev_ev_ctx);
	vnet_sf_pl_allocator_destroy(ctx->port_ctx, ZARNIK_MAX_PORTS);
}

void zarnik_dev_interrupt_handler(void *reg_ctx)
{
	/* The port events are served once the device-event thread runs. */
	(void)reg_ctx;
}
