// What the units of the controller core share about the context's start and
// stop, beyond their interface (zarnik_core/zarnik_ctx.h).
#pragma once

#include <cstddef>
#include <cstdint>

#include <plix/plix_virtio_ctrl.h>
#include <vnet_io_engine/zarnik_vq_device.h>
#include <zarnik/zarnik_config.h>
#include <zarnik/zarnik_types.h>

#include "zarnik_core/zarnik_core.h"

struct plix_virtio_device_attr;

namespace zarnik::core {

// The register image's lock (vnet_io_engine/zarnik_vq_device.h).
using zarnik::image_guard;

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

// The default virtio features of an opened device, from what it is and what
// the card and the provider offer.
struct feature_inputs {
	bool is_xka;                     /* the accelerator provider */
	bool q_cfg_v2;                   /* the card's version-2 queue layout */
	bool static_pf_non_transitional;
	bool admin_vq_here;              /* the open sets the admin queue up */
	uint64_t current;                /* the features the device offers now */
	bool speed_duplex;               /* the card offers VIRTIO_NET_F_SPEED_DUPLEX */
};
uint64_t default_features(const feature_inputs &in);

// The speed code of an uplink speed in Mb/s; 0 for a speed not in the table.
uint8_t speed_code(uint32_t mbps);

// A static PF's queues around its admin queue: false when the function's
// MSI-X vectors leave no room for one.
struct admin_layout {
	uint16_t num_queues;
	uint16_t max_queue_pairs;
	uint16_t admin_queue_index;
};
bool admin_queue_layout(uint16_t num_msix, uint32_t max_emulated_virtqs, admin_layout *out);

// Whether a MAC counts as none: 0, or the card's placeholder.
bool mac_is_none(uint64_t mac);
// A random unicast, locally administered MAC from the system's entropy.
uint64_t random_mac();

struct mac_inputs {
	enum vnet_dev_type type;
	uint64_t current;          /* the device's MAC now */
	uint64_t *pf_mac_base;     /* the next static PF's MAC, 0 for none; advanced when taken */
	const zarnik_config_profile *profile;
	uint16_t pf_id;
	uint16_t vf_id;
	bool new_vf;               /* a VF created as a new function */
};
struct mac_choice {
	uint64_t mac;
	bool generated;            /* from the profile or at random: to be written */
	const char *line;          /* the information line, or null */
};
mac_choice mac_choose(const mac_inputs &in);

// Whether the device offers its admin queue.
bool device_has_admin_vq(const zarnik_device *dev);
// What a successful open made of the device besides its tables: the VUID
// hash entry, the live-migration admin and device parts, the host channel,
// network moderation, the provider's per-device state, the SF's crossing key
// and the controller.
void device_objects_release(zarnik_device *dev, bool has_admin);
// `n` zeroed device records (at least one), each with its device lock and
// lm_lock ready for the record's lifetime (a default mutex holds no
// resources: it ends with the record's memory); null when out of memory.
zarnik_device *device_records_alloc(size_t n);
// The references, the locks and the tables an open made (not the device
// lock nor lm_lock: other threads take them while the device is closed).
void device_tables_free(zarnik_device *dev);
// The host's current VF count of a PF, 0 while its registers are unknown,
// read under its lm_lock (the device's event worker rewrites the registers
// under it); taken before, never under, the PF's SR-IOV lock.
uint16_t pf_host_num_of_vfs(zarnik_device *pf);

} // namespace zarnik::core

// The register callbacks and the migration state callbacks the device open
// gives the controller.
extern const struct plix_virtio_ctrl_bar_cbs zarnik_bar_cbs;
extern const struct plix_virtio_net_ctrl_lm_cbs zarnik_lm_cbs;

// What the register callbacks and the open call that lives here; start,
// stop, verify, the function-level reset and the validations are in
// zarnik_core/zarnik_core.h.
extern "C" {
int zarnik_num_vfs_changed(void *cb_ctx, uint16_t num_of_vfs);
void zarnik_device_event_cb(void *dev);
}

// The core's zeroed allocations, in a unit of their own so that tests can
// make them fail (--wrap).
extern "C" void *zarnik_core_calloc(size_t n, size_t size);

// The driver state (enum vnet_driver_state) of a device's register values:
// FAILED first, then RESET for status 0 or a pending reset, NEEDS_RESET,
// DRIVER_OK, FEATURES_OK, DRIVER, ACKNOWLEDGE; UNKNOWN otherwise and without
// registers.
uint32_t zarnik_driver_state_get(const struct plix_virtio_device_attr *regs);
