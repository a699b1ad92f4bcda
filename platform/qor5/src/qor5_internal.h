// The stand-in's handles on the simulated adapter's devices and contexts.
#pragma once

#include <infiniband/verbs.h>

#include <sys/types.h>

#include <cstdint>
#include <mutex>

#include "qor5_provider.h"
#include "qorsim/proto.h"

namespace qor5 {

struct Device {
	struct ibv_device dev; // first: the verbs handle is the object's address
	qorsim::DeviceInfo info;
};

struct Context {
	struct ibv_context ctx; // first
	Device *device;
	uint32_t flags;
	uint32_t session_id;
	/* The process that connected the session (-1 for an imported one): it
	 * alone has its requests answered on the session socket, one at a time,
	 * without a reply channel per request. Other processes that hold a copy
	 * of the socket (a forked child, an importer) never read from it. */
	pid_t opener = -1;
	std::mutex call_mu; // one direct request in flight
	uint32_t seq = 0;   // the last direct request's number
};

// Contexts, devices and PDs are registered while they live (the lookups are
// in qor5_provider.h); a PD's handle is the card's PD number.

// Opens a session on a device: -errno or 0 with `*out` set.
int open_context(Device *dev, uint32_t flags, Context **out);

// One request on a context's session, with `nfds` descriptors; result:
// transport or daemon error.
int context_call(Context *c, qorsim::Msg type, const void *payload, size_t len, qorsim::Message &reply,
		 const int *fds = nullptr, size_t nfds = 0);

// Destroys a queue object the context's session made: 0, also when the
// context or its daemon is already gone; otherwise the daemon's -errno.
int destroy_queue_object(Context *c, qorsim::Msg type, uint64_t handle);

// Opens one of the card's event channels on a context's session: 0 with its
// number and event descriptor (the caller's to close), or -errno.
int open_event_channel(Context *c, uint64_t *id, int *fd);

} // namespace qor5
