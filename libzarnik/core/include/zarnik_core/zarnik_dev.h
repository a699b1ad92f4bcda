/*
 * Bringing one emulated function up and down: the set-up request that asks
 * the SF layer for the device's SF, the open queues on which the SF
 * completions meet the loader, the device open with its default
 * configuration, the close with its two teardowns and the close batch, and
 * the device-loading profile's PF load and unload (zarnik_core/zarnik_ctx.h).
 *
 * A loader brings its devices up in one session of their open queue
 * (zarnik_open_queue_session_begin/end): the set-up requests of its devices
 * and the drain of exactly as many devices. Sessions of one queue run one
 * after another, so that no loader takes a device another loader asked for.
 */
#ifndef ZARNIK_CORE_ZARNIK_DEV_H
#define ZARNIK_CORE_ZARNIK_DEV_H

#include <stdbool.h>
#include <stdint.h>

#include <vnet_sf_mgmt/vnet_sf_context.h>
#include <zarnik/zarnik_export.h>
#include <zarnik/zarnik_types.h>

ZARNIK_BEGIN_DECLS

/* How often and how fast the device open tries again, and how the hot-plug
 * of a PF polls for its bus address. Tests shorten them. */
struct zarnik_dev_timing {
	uint32_t open_attempts;     /* controller opens: 50 */
	uint32_t open_retry_us;     /* pause after a failed one: 10 ms */
	uint32_t hotplug_polls;     /* bus-address queries after a hot-plug: 201 */
	uint32_t hotplug_poll_us;   /* pause between two: 5 ms */
};
extern struct zarnik_dev_timing zarnik_dev_timing_in_force;

/* The open queue of a device type: the VF queue for VFs, else the PF queue. */
struct zarnik_dev_wq_params *zarnik_open_queue(struct zarnik_context *ctx, enum vnet_dev_type type);
/* A loader's turn on an open queue, from its first set-up request to the end
 * of its drain. */
void zarnik_open_queue_session_begin(struct zarnik_dev_wq_params *q);
void zarnik_open_queue_session_end(struct zarnik_dev_wq_params *q);

/* Asks for the device's SF: 0 when the request is queued (the device then
 * reaches its open queue), an error after undoing what was done. */
int zarnik_device_setup_req(struct zarnik_device *dev);
/* The SF layer's completion of a create request (`req_handle` the device). */
void zarnik_device_sf_create_cmpl_cb(struct sf_req *req, void *req_handle, struct vnet_sf_context *sf_ctx,
				     enum sf_creation_state state);
/* Takes `n` devices of `type` off their open queue, in arrival order, and
 * opens each: 0 or the first error. A device that does not open gives its
 * SF number back and its SF to the pool. */
int zarnik_device_open_wq(struct zarnik_context *ctx, enum vnet_dev_type type, int n);

/* Opens the device on its SF: 0 or a negative error, with everything undone. */
int zarnik_device_open(struct zarnik_device *dev);
/* Switches the device's network interrupt moderation in the provider. */
int zarnik_net_dim_config(struct zarnik_device *dev, bool enable);

/* Closes an opened device: 0, -1 (not opened) or -110 (dev_ref did not
 * drain; nothing is released then). */
int zarnik_device_close(struct zarnik_device *dev);
/* Close, then an SF destroy whose completion lands on the device's close
 * batch: 0, the close error or -12. */
int zarnik_device_teardown_req(struct zarnik_device *dev);
/* The SF layer's completion of a destroy request (`req_handle` &dev->sf_ctx). */
void zarnik_device_sf_destroy_cmpl_cb(struct sf_req *req, void *req_handle);
int zarnik_close_batch_init(struct zarnik_close_batch *batch);
/* Waits for `expected` devices, closes or removes their records, and ends
 * the batch. */
void zarnik_dev_close_wq(struct zarnik_close_batch *batch, int expected);
/* Close, then the SF destroyed at once: 0 or the close error. */
int zarnik_device_teardown(struct zarnik_device *dev);

/* The port of the device's SF: 0, -22 (no such port) or the record's error. */
int zarnik_device_port_attr_retrieve(struct zarnik_device *dev);

ZARNIK_END_DECLS

#endif
