// The legacy virtio PCI register block of a VF as its legacy register
// commands see it, built on the VF's own register copy.
#pragma once

#include <cstddef>
#include <cstdint>

#include <plix/plix_virtio_dev.h>

namespace zarnik::admin {

// Block offsets.
enum : unsigned {
	LR_DEVICE_FEATURES = 0,
	LR_DRIVER_FEATURES = 4,
	LR_QUEUE_ADDRESS = 8,
	LR_QUEUE_SIZE = 12,
	LR_QUEUE_SELECT = 14,
	LR_QUEUE_NOTIFY = 16,
	LR_DEVICE_STATUS = 18,
	LR_ISR = 19,
	LR_CONFIG_VECTOR = 20,
	LR_QUEUE_VECTOR = 22,
};

// The device configuration starts here with MSI-X on and off.
constexpr unsigned LR_CONFIG_MSIX_ON = 24;
constexpr unsigned LR_CONFIG_MSIX_OFF = 20;
// Bytes of the configuration image.
constexpr size_t LR_CONFIG_LEN = 24;
// The most bytes one register read gives.
constexpr size_t LR_READ_MAX = 4;
// Guest page of the legacy queue address.
constexpr uint64_t LR_PAGE = 4096;

// MSI-X is on while the configuration vector is set.
bool lr_msix_on(const plix_virtio_net_device_attr &a);
// Where the device configuration starts in the block.
unsigned lr_config_base(const plix_virtio_net_device_attr &a);
// The 24-byte configuration image: MAC (most significant byte first),
// status, max_virtqueue_pairs and mtu (little-endian), the rest 0.
void lr_config_image(const plix_virtio_net_device_attr &a, uint8_t img[LR_CONFIG_LEN]);
// The selected queue; null when queue_select is at or beyond the queues the
// copy holds.
plix_virtio_queue_attr *lr_selected_queue(plix_virtio_net_device_attr &a);
const plix_virtio_queue_attr *lr_selected_queue(const plix_virtio_net_device_attr &a);

// The register at block offset `off` into `out` (little-endian): the number
// of bytes, 0 for offsets that read nothing.
size_t lr_read(const plix_virtio_net_device_attr &a, unsigned off, uint8_t out[LR_READ_MAX]);

// How a write at a block offset reaches the device: the fields to write
// (plix_virtio_dev_modify bits; 0 for a register without effect) and the
// reset request to write first.
enum class lr_reset_step { none, set, clear };
struct lr_write_plan {
	uint64_t mask = 0;
	lr_reset_step reset = lr_reset_step::none;
	size_t width = 0; // bytes of data the register takes
};

lr_write_plan lr_write_plan_get(const plix_virtio_net_device_attr &a, unsigned off, const uint8_t *data);
// Stores the written value into the copy (the reset step aside).
void lr_write_apply(plix_virtio_net_device_attr &a, unsigned off, const uint8_t *data);

} // namespace zarnik::admin
