/* Shared by the uevent monitor, the pipeline and the pool. */
#pragma once

#include <cstddef>

#include "vnet_sf_mgmt/vnet_sf_pipeline.h"

namespace vnet_sf_pl {

/* The event ring of a port. */
int fifo_init(vnet_sf_uevent_fifo *fifo);
void fifo_destroy(vnet_sf_uevent_fifo *fifo);
/* 0, or -105 (logged) when the ring holds 8191 unread events. Wakes the
 * matching thread. */
int fifo_put(vnet_sf_uevent_fifo *fifo, const vnet_sf_uevent_entry *e);
/* Takes the oldest event: true, or false when the ring is empty. */
bool fifo_get(vnet_sf_uevent_fifo *fifo, vnet_sf_uevent_entry *e);
/* Wakes the matching thread for a change of its wait list. */
void fifo_kick(vnet_sf_uevent_fifo *fifo);

/* The sysfs path of a kernel object event that binds a device: "/sys" and
 * the device path of "bind@<devpath>" (at most 511 characters in all).
 * 0, or -22 for any other message. */
int uevent_bind_path(const char *msg, size_t len, char *sys_path, size_t size);

/* Hands an event to the ring of every port of `ports` whose PCI address is
 * the event's: the number of rings that took it. */
int route_event(vnet_port_ctx *const *ports, int num_ports, const vnet_sf_uevent_entry *e);

/* The queue helpers of the pipeline, for the pool's destruction queue too. */
int wq_fifo_init(zarnik_sf_wq_fifo *q);
void wq_fifo_destroy(zarnik_sf_wq_fifo *q);

/* Frees what the pool keeps in the port context beside the pool itself
 * (the port is being destroyed). */
void pool_port_free(vnet_port_ctx *port);

/* Under the port's ht_lock: whether the pool is creating `sf_num`, and the
 * condition its completions signal (null when the pool never started). */
bool pool_pending_locked(const vnet_port_ctx *port, uint32_t sf_num);
pthread_cond_t *pool_cond_locked(vnet_port_ctx *port);

/* Monotonic seconds. */
time_t now_s();

} // namespace vnet_sf_pl
