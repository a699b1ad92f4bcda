/*
 * The emulation context: the library's handle on the adapter's emulation
 * manager, its capabilities, the table of emulated virtio-net PFs with their
 * VFs, and PF hot-plug.
 *
 * None of these functions is exported by the controller library: every
 * deliverable that uses them carries its own copy of the library.
 */
#ifndef PLIX_CONTEXT_H
#define PLIX_CONTEXT_H

#include <pthread.h>
#include <stdbool.h>
#include <stdint.h>
#include <sys/queue.h>

#include <zarnik/zarnik_export.h>

#include "plix_pci.h"

ZARNIK_BEGIN_DECLS

struct ibv_context;
struct ibv_device;
struct plix_device;

enum plix_emulation_type {
	PLIX_VIRTIO_NET = 2,
};

/* Bits of plix_virtio_caps.supported_types. */
enum {
	PLIX_VIRTQ_TYPE_SPLIT = 1,
	PLIX_VIRTQ_TYPE_PACKED = 2,
};

/* Bits of plix_virtio_caps.event_modes. */
enum {
	PLIX_VIRTQ_EVENT_MODE_NO_MSIX = 1,
	PLIX_VIRTQ_EVENT_MODE_QP = 2,
	PLIX_VIRTQ_EVENT_MODE_MSIX = 4,
};

struct plix_virtio_caps {
	int supported_types;
	int event_modes;
	uint64_t features;
	uint32_t max_emulated_virtqs;
	uint16_t max_tunnel_desc;
	bool queue_period_upon_cqe;
	bool queue_period_upon_event;
	bool virtio_q_index_modify;
	bool virtio_net_q_addr_modify;
	bool vnet_modify_ext;
	bool dirty_byte_map;
	bool dynamic_vf_db_control;
	bool doorbell_bar_info;
	uint8_t doorbell_bar_num;
	uint64_t doorbell_bar_offset;
	uint32_t umem_1_buffer_param_a;
	uint32_t umem_1_buffer_param_b;
	uint32_t umem_2_buffer_param_a;
	uint32_t umem_2_buffer_param_b;
	uint32_t umem_3_buffer_param_a;
	uint32_t umem_3_buffer_param_b;
	uint16_t min_num_vf_dynamic_msix;
	uint16_t max_num_vf_dynamic_msix;
	uint16_t max_num_pf_msix;
	bool virtio_q_counters;
	uint8_t virtio_q_cfg_v2;
	uint8_t emulated_dev_eq;
	uint8_t emulated_dev_db_cq_map;
	uint8_t max_num_pf_admin_vq;
};

struct plix_hotplug_context {
	int supported_types; /* PLIX_VIRTIO_NET (2) set: virtio-net PFs can be hot-plugged */
	uint8_t max_devices;
	uint8_t log_max_bar_size;
	uint16_t max_total_vfs;
	bool pci_hotplug_state_change;
	bool virtio_transitional_device_hotplug;
	bool hot_plug_unplug_host_awareness_supported;
	bool hot_plug_unplug_host_aware_ab_supported;
};

struct plix_pfs_ctx {
	enum plix_emulation_type type;
	int max_pfs;
	uint64_t pf_mac;      /* kept and advanced by the controller core */
	struct plix_pci *pfs; /* max_pfs slots, owned */
	bool dirty;           /* some plugged PF still lacks its bus address */
};

/* Firmware-specific part of the context. */
struct qor5_plix_context {
	bool virtio_net_need_tunnel;
};

LIST_HEAD(plix_device_list, plix_device);

struct plix_context {
	struct ibv_context *context; /* opened with firmware command access, owned */
	int emulation_caps;          /* bit set of emulation types; only PLIX_VIRTIO_NET */
	struct qor5_plix_context mctx;
	struct plix_pfs_ctx virtio_net_pfs;
	struct plix_virtio_caps virtio_net_caps;
	bool hotplug_supported;
	struct plix_hotplug_context hotplug;
	pthread_mutex_t lock;         /* guards device_list */
	pthread_mutex_t hotplug_lock; /* guards virtio_net_pfs.dirty and the bus-address refresh */
	struct plix_device_list device_list; /* opened devices, newest first */
	bool vuid_supported;
	bool rq_cnt_set_id_supported;
};

struct plix_virtio_net_registers {
	uint64_t device_features;
	uint16_t queue_size;
	uint64_t mac; /* 48-bit MAC in the low bits */
	uint16_t status;
	uint16_t max_queue_pairs;
	uint16_t mtu;
};

union plix_device_registers {
	struct plix_virtio_net_registers virtio_net;
};

struct plix_hotplug_attr {
	enum plix_emulation_type type;
	struct plix_pci_attr pci_attr;
	bool use_default_regs;
	union plix_device_registers regs;
	uint16_t max_vfs;
	uint8_t hot_plug_unplug_host_awareness_mode; /* 2 bits used */
};

/* Opens the emulation manager `device`; null with errno set on failure. */
struct plix_context *plix_open(struct ibv_device *device);
/* Frees the PF and VF tables and the context and closes its verbs context. */
void plix_close(struct plix_context *sctx);

/*
 * Writes pointers to all max_pfs PF slots into `pfs` and refreshes bus
 * addresses the host assigned late. Returns max_pfs, the index of the first PF
 * whose refresh failed, or 0 for a type other than PLIX_VIRTIO_NET.
 */
int plix_get_pf_list(struct plix_context *sctx, enum plix_emulation_type type,
		     struct plix_pci **pfs);

/* The first free PF slot; null with errno EINVAL, ENOTSUP or ENODEV. */
struct plix_pci *plix_hotplug_pf_get(struct plix_context *sctx, const struct plix_hotplug_attr *attr);
/*
 * Hot-plugs a PF into slot `pf`. Returns 0, the firmware status byte (> 0), or
 * a negative errno (-22 wrong type, -12 no memory, -19 function not listed,
 * or the error of the function query).
 */
int plix_hotplug_pf(struct plix_pci *pf, struct plix_context *sctx, const struct plix_hotplug_attr *attr);
/* Unplugs a hot-plugged PF: 0 or the firmware status byte. Other PFs: 0. */
int plix_hotunplug_pf(struct plix_pci *pf);
/* Rebuilds the VF table of `pf` for `num_vfs` VFs: 0 or a negative errno. */
int plix_rescan_vfs(struct plix_pci *pf, int num_vfs);

/* How long the library pauses. Production keeps these values; a test on a
 * card of its own shortens them. Set it only while no call is under way. */
struct plix_timing {
	uint32_t vf_rescan_pause_us; /* plix_rescan_vfs, before it lists the new VFs: 1 s */
};
extern struct plix_timing plix_timing_in_force;
/* Stores a new bus address of `pci` and rewrites its bus:device.function text. */
void plix_update_pci_bdf(struct plix_pci *pci, plix_pci_bdf pci_bdf);

ZARNIK_END_DECLS

#endif
