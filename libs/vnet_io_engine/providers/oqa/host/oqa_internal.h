// What the provider's source files share: where the control and admin
// queues sit, the device's SF parts, and the buffers the provider allocates
// and registers (one place, so that a test can make either fail).
#pragma once

#include <cstddef>
#include <cstdint>

#include <vnet_io_engine/zarnik_prov.h>
#include <zarnik/zarnik_types.h>

struct ibv_pd;
struct ibv_mr;

extern "C" {

/* Zeroed memory of `len` bytes aligned to 4096, or null; free() releases it. */
void *zarnik_oqa_page_alloc(size_t len);
/* ibv_reg_mr of `len` bytes at `addr` with `access`, or null with errno. */
struct ibv_mr *zarnik_oqa_mr_reg(struct ibv_pd *pd, void *addr, size_t len, int access);

} // extern "C"

namespace zarnik::oqa {

constexpr int F_CTRL_VQ = 17;
constexpr int F_VERSION_1 = 32;
constexpr int F_RING_PACKED = 34;
constexpr int F_ADMIN_VQ = 41;

// Set in both the device's and the driver's features.
bool negotiated(const zarnik_device *dev, int bit);
// The driver's features.
uint64_t driver_features(const zarnik_device *dev);
// No queue at this index.
constexpr uint16_t NO_QUEUE = 0xffff;

// The control queue's and the admin queue's index, NO_QUEUE when the queue
// is not negotiated.
uint16_t ctrl_queue_index(const zarnik_device *dev);
uint16_t admin_queue_index(const zarnik_device *dev);

// The emulation context's virtio-net capabilities, or null.
const plix_virtio_caps *net_caps(const zarnik_device *dev);

// The device's queue record `idx`, or null outside the records.
zarnik_prov_vq_attr *record_of(const zarnik_device *dev, long idx);

} // namespace zarnik::oqa
