// Internals of the control queue shared by its sources and tests.
#pragma once

#include "vnet_ctrl_vq/zarnik_ctrl_vq.h"

namespace zarnik::ctrl_vq {

// Executes the command in the readable buffers `iov` (header first); the
// list may be advanced. Returns VIRTIO_NET_OK or VIRTIO_NET_ERR, or -1 when
// the header cannot be read (no response then).
int cmd_execute(zarnik_device *dev, zarnik_iovec *iov, unsigned cnt);

// Requests kept while the device handles another, in arrival order.
struct pending_req {
	pending_req *next;
	zarnik_desc_tunnel_request req;
};

} // namespace zarnik::ctrl_vq

struct zarnik_ctrl_req_queue {
	zarnik::ctrl_vq::pending_req *head;
	zarnik::ctrl_vq::pending_req **tail;
	uint32_t n;
};
