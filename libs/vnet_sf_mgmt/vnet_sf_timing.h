/* The waits of SF creation in one record. Production keeps these values; a
 * test that would otherwise sit one of them out in full shortens it for its
 * own length (the number of tries and every message stay as they are). Set
 * it only while no SF work is under way. */
#pragma once

#include <ctime>
#include <sys/types.h>

namespace vnet_sf {

struct timing {
	useconds_t shm_retry_us;      /* between looks at a registry entry another process is creating */
	useconds_t port_add_retry_us; /* between port adds refused while the SF number is taken */
	useconds_t ibdev_retry_us;    /* between looks for a bound SF's RDMA device */
	time_t uevent_timeout_s;      /* PF and synchronous requests wait so long for their event */
};

extern timing timing_in_force;

} // namespace vnet_sf
