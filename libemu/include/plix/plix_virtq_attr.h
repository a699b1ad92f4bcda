/*
 * Attributes of one virtqueue of an emulated device as the firmware sees
 * them: the per-queue registers that the device object reports, and the
 * settings of a hardware virtio queue object.
 */
#ifndef PLIX_VIRTQ_ATTR_H
#define PLIX_VIRTQ_ATTR_H

#include <stdbool.h>
#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

struct ibv_pd;

enum plix_virtq_type {
	PLIX_VIRTQ_SPLIT_MODE = 1,
	PLIX_VIRTQ_PACKED_MODE = 2,
};

enum plix_virtq_event_mode {
	PLIX_VIRTQ_NO_MSIX_MODE = 1,
	PLIX_VIRTQ_QP_MODE = 2,
	PLIX_VIRTQ_MSIX_MODE = 4,
};

enum plix_virtq_offload_type {
	PLIX_VIRTQ_OFFLOAD_ETH_FRAME = 1,
	PLIX_VIRTQ_OFFLOAD_DESC_TUNNEL = 2,
};

enum plix_virtq_state {
	PLIX_VIRTQ_STATE_INIT = 1,
	PLIX_VIRTQ_STATE_RDY = 2,
	PLIX_VIRTQ_STATE_SUSPEND = 4,
	PLIX_VIRTQ_STATE_ERR = 8,
};

enum plix_virtq_period_mode {
	PLIX_VIRTQ_PERIOD_DEFAULT = 0,
	PLIX_VIRTQ_PERIOD_UPON_EVENT = 1,
	PLIX_VIRTQ_PERIOD_UPON_CQE = 2,
};

struct plix_virtio_queue_attr {
	enum plix_virtq_type type;
	enum plix_virtq_event_mode ev_mode;
	bool full_emulation;
	bool virtio_version_1_0;
	enum plix_virtq_offload_type offload_type;
	uint16_t max_tunnel_desc;
	uint32_t event_qpn_or_msix;
	uint16_t idx;
	uint16_t size;
	uint16_t msix_vector;
	uint16_t enable;
	uint16_t notify_off;
	uint64_t desc;   /* guest address of the descriptor area */
	uint64_t driver; /* of the driver (available) area */
	uint64_t device; /* of the device (used) area */
	struct ibv_pd *pd;
	uint32_t ctrs_obj_id;
	uint16_t hw_available_index;
	uint16_t hw_used_index;
	uint32_t tisn_or_qpn;
	uint16_t vhca_id;
	enum plix_virtq_state state;
	uint8_t error_type;
	enum plix_virtq_period_mode queue_period_mode;
	uint16_t queue_period;
	uint16_t queue_max_count;
	uint16_t reset;
	bool dirty_map_dump_enable;
	bool dirty_map_mode;
	uint32_t dirty_map_mkey;
	uint32_t dirty_map_size;
	uint64_t dirty_map_addr;
	uint8_t vhost_log_page;
	uint32_t dma_mkey; /* the key through which the firmware reads the guest rings */
};

/* The virtio-net wrapper that callers pass; queue creation and query use its
 * features and hardware indexes. */
struct plix_virtio_net_queue_attr {
	uint16_t vhca_id;
	uint32_t tisn_or_qpn;
	uint64_t features;          /* negotiated virtio features */
	uint64_t modifiable_fields; /* plix_virtio_net_queue_modify bits */
	uint16_t hw_available_index;
	uint16_t hw_used_index;
	struct plix_virtio_queue_attr vattr;
};

#ifdef __cplusplus
}
#endif

#endif
