// What the units of the controller core share about the context's start and
// stop, beyond their interface (zarnik_core/zarnik_ctx.h).
#pragma once

#include <cstddef>

#include <zarnik/zarnik_config.h>
#include <zarnik/zarnik_types.h>

struct plix_virtio_device_attr;

namespace zarnik::core {

// The registration record of a port's asynchronous descriptor: what the
// port-event callback gets.
struct port_reg {
	zarnik_context *ctx;
	vnet_port_ctx *port;
};

// The uplink ports of the start: the SF recovery registry when one is
// configured and a port context per slot whose RDMA device exists (only
// slot 0 with single_port). 0, or the error after removing what was made.
int ports_create(zarnik_context *ctx, const zarnik_init_attr *attr);
// The port contexts from slot 0 to 2, then the registry of the first port
// that had one.
void ports_destroy(zarnik_context *ctx);
// Every port's asynchronous event descriptor on the device-event epoll set:
// 0, or the error after unregistering the ports registered before.
int ports_register(zarnik_context *ctx);
// Every registered port, from slot 0 to 2: descriptor off the set, records
// freed, the verbs context closed.
void ports_unregister(zarnik_context *ctx);

} // namespace zarnik::core

// The core's zeroed allocations, in a unit of their own so that tests can
// make them fail (--wrap).
extern "C" void *zarnik_core_calloc(size_t n, size_t size);

// The driver state (enum vnet_driver_state) of a device's register values:
// FAILED first, then RESET for status 0 or a pending reset, NEEDS_RESET,
// DRIVER_OK, FEATURES_OK, DRIVER, ACKNOWLEDGE; UNKNOWN otherwise and without
// registers.
uint32_t zarnik_driver_state_get(const struct plix_virtio_device_attr *regs);
