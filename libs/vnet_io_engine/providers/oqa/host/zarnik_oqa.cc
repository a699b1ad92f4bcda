// The hardware-queue provider: registration, its tables, capabilities, the
// feature set it offers and the device's SF parts.
#include "zarnik_oqa.h"

#include <vnet_io_engine/zarnik_providers.h>
#include <vnet_io_engine/zarnik_vq_device.h>
#include <vnet_sf_mgmt/vnet_sf_context.h>
#include <zarnik/zarnik_types.h>

#include <plix/plix_context.h>
#include <plix/plix_virtio_dev.h>

#include "oqa_internal.h"

namespace {

// The shifted one is 64 bits wide, so bit(63) for SPEED_DUPLEX is well defined; n has to stay
// within 0 to 63.
constexpr uint64_t bit(int n)
{
	return 1ULL << n;
}

enum feature : int {
	CSUM = 0,
	GUEST_CSUM = 1,
	MTU = 3,
	MAC = 5,
	HOST_TSO4 = 11,
	HOST_TSO6 = 12,
	MRG_RXBUF = 15,
	STATUS = 16,
	CTRL_VQ = 17,
	CTRL_RX = 18,
	GUEST_ANNOUNCE = 21,
	MQ = 22,
	CTRL_MAC_ADDR = 23,
	VERSION_1 = 32,
	IOMMU_PLATFORM = 33,
	ORDER_PLATFORM = 36,
	SR_IOV = 37,
	NOTIFICATION_DATA = 38,
	RING_RESET = 40,
	ADMIN_VQ = 41,
	SPEED_DUPLEX = 63,
};

// Offered whatever the emulation context reports, even when it has no capabilities to read at all.
constexpr uint64_t always = bit(MTU) | bit(MAC) | bit(STATUS) | bit(IOMMU_PLATFORM) | bit(ORDER_PLATFORM) |
			    bit(SR_IOV) | bit(NOTIFICATION_DATA) | bit(RING_RESET) | bit(ADMIN_VQ);
// Offered when the emulation context offers them.
constexpr uint64_t when_offered = bit(CSUM) | bit(GUEST_CSUM) | bit(HOST_TSO4) | bit(HOST_TSO6) | bit(VERSION_1) |
				  bit(SPEED_DUPLEX);
// What the control queue brings along. The announce and the MAC-address
// command need it: a driver that negotiates either without it is refused at
// DRIVER_OK, so they are offered only with it.
constexpr uint64_t with_ctrl_vq = bit(CTRL_VQ) | bit(CTRL_RX) | bit(MQ) | bit(GUEST_ANNOUNCE) | bit(CTRL_MAC_ADDR);

__attribute__((constructor)) void zarnik_prov_dec_zarnik_oqa()
{
	zarnik_prov_ops_register(&zarnik_oqa_prov_ops);
}

} // namespace

namespace zarnik::oqa {

// The image's offered features and pair count are what a modify from
// another thread writes: read under the image's lock.
bool negotiated(const zarnik_device *dev, int n)
{
	// The null checks come before the guard, which is built from the device; a device without
	// attributes counts as having negotiated nothing.
	const plix_virtio_net_device_attr *a = dev ? dev->plix.dev_attr : nullptr;
	if (!a)
		return false;
	zarnik::image_guard image(dev);
	// A bit counts only when the device offers it and the driver accepted it. The guard lasts
	// until the return, so both words come from the same hold of the lock.
	return (a->vattr.device_feature & bit(n)) && (a->vattr.driver_feature & bit(n));
}

// Unlike negotiated(), this does not check for null: the device and its attributes must exist. The
// two index functions below call it only after negotiated() has returned true, which proves both.
uint16_t max_queue_pairs(const zarnik_device *dev)
{
	zarnik::image_guard image(dev);
	return dev->plix.dev_attr->max_queue_pairs;
}

uint64_t driver_features(const zarnik_device *dev)
{
	return dev && dev->plix.dev_attr ? dev->plix.dev_attr->vattr.driver_feature : 0;
}

uint16_t ctrl_queue_index(const zarnik_device *dev)
{
	if (!negotiated(dev, F_CTRL_VQ))
		return NO_QUEUE;
	// Each pair takes two queues, so the data queues fill indexes 0 to 2n-1 and the control queue
	// follows them: with 4 pairs it is queue 8.
	return uint16_t(2 * max_queue_pairs(dev));
}

uint16_t admin_queue_index(const zarnik_device *dev)
{
	if (!negotiated(dev, F_ADMIN_VQ))
		return NO_QUEUE;
	// The admin queue comes last, and its index moves with the control queue: with 1 pair it is 3
	// when the control queue is negotiated and 2 when it is not.
	return uint16_t(2 * max_queue_pairs(dev) + (negotiated(dev, F_CTRL_VQ) ? 1 : 0));
}

const plix_virtio_caps *net_caps(const zarnik_device *dev)
{
	return dev && dev->ctx && dev->ctx->emu_mgr.sctx ? &dev->ctx->emu_mgr.sctx->virtio_net_caps : nullptr;
}

// Bounds-checked access to the device's queue records. The signed index lets a negative value be
// rejected instead of wrapping to a large one. The result points into the device's own array, so
// writes through it change the live record and it must not be freed.
zarnik_prov_vq_attr *record_of(const zarnik_device *dev, long idx)
{
	if (!dev || !dev->plix.vq_attr || idx < 0 || idx >= ZARNIK_MAX_VQ_ATTRS)
		return nullptr;
	return &dev->plix.vq_attr[idx];
}

} // namespace zarnik::oqa

extern "C" {

// The tables are built by constant expressions, so they are complete before
// any load-time constructor runs; the slots not set stay empty.
constexpr struct zarnik_admin_vq_ops oqa_admin_vq_ops()
{
	zarnik_admin_vq_ops a{};
	a.create = zarnik_oqa_admin_queue_create;
	a.destroy = zarnik_oqa_admin_queue_destroy;
	a.get_dma_q = zarnik_oqa_admin_get_dma_q;
	a.get_dma_cq = zarnik_oqa_admin_get_dma_cq;
	a.get_admin_q = zarnik_oqa_get_admin_q;
	a.get_cmd_layout = zarnik_oqa_get_admin_cmd_layout;
	a.cmd_complete = zarnik_oqa_admin_cmd_complete;
	a.cmd_len_get = zarnik_oqa_admin_cmd_len_get;
	a.cmd_priv = zarnik_oqa_admin_cmd_priv;
	a.cmd_layout_read = zarnik_oqa_admin_cmd_layout_data_read;
	a.cmd_layout_write = zarnik_oqa_admin_cmd_layout_data_write;
	return a;
}

const struct zarnik_admin_vq_ops zarnik_oqa_admin_vq_ops = oqa_admin_vq_ops();

constexpr struct zarnik_vq_ops oqa_vq_ops()
{
	zarnik_vq_ops ops{};
	ops.create = zarnik_oqa_vq_create;
	ops.destroy = zarnik_oqa_vq_destroy;
	ops.modify = zarnik_oqa_vq_modify;
	ops.batch_modify = zarnik_oqa_vq_batch_modify;
	ops.query = zarnik_oqa_vq_query;
	ops.counter_query = zarnik_oqa_vq_counter_query;
	ops.counter_reset = zarnik_oqa_vq_counter_reset;
	ops.rq_query = zarnik_oqa_vq_rq_query;
	ops.tunnel_create = zarnik_vq_oqa_tunnel_create;
	ops.tunnel_destroy = zarnik_vq_oqa_tunnel_destroy;
	ops.admin_q_ops = &zarnik_oqa_admin_vq_ops;
	ops.hw_idx_batch_query = zarnik_oqa_vq_hw_idx_batch_query;
	ops.hw_idx_get = zarnik_oqa_vq_hw_idx_get;
	ops.hw_idx_recover = zarnik_oqa_vq_hw_idx_recover;
	ops.start_logging = zarnik_oqa_start_logging;
	ops.stop_logging = zarnik_oqa_stop_logging;
	return ops;
}

const struct zarnik_vq_ops zarnik_oqa_vq_ops = oqa_vq_ops();

constexpr struct zarnik_prov_ops oqa_prov_ops()
{
	zarnik_prov_ops ops{};
	ops.info = {"zarnik-oqa", 0};
	ops.q_ops = &zarnik_oqa_vq_ops;
	ops.caps_query = zarnik_oqa_caps_query;
	ops.ibv_pd_get = zarnik_oqa_ibv_pd_get;
	ops.ibv_ctx_get = zarnik_oqa_ibv_ctx_get;
	ops.cross_mkey_get = zarnik_oqa_cross_mkey_get;
	ops.host_channel_init = zarnik_oqa_host_channel_init;
	ops.host_channel_uninit = zarnik_oqa_host_channel_uninit;
	ops.feature_cap_get = zarnik_oqa_feature_cap_get;
	return ops;
}

const struct zarnik_prov_ops zarnik_oqa_prov_ops = oqa_prov_ops();

// The flag set here is the one zarnik_oqa_feature_cap_get later requires before it offers
// MRG_RXBUF. A null caps still succeeds.
int zarnik_oqa_caps_query(void *, struct zarnik_prov_caps *caps)
{
	if (caps)
		caps->mrg_rxbuf = true;
	return 0;
}

uint64_t zarnik_oqa_feature_cap_get(struct zarnik_caps *caps, struct zarnik_prov_caps *prov_caps)
{
	// Missing capabilities count as an empty offer, which leaves just the unconditional bits.
	const uint64_t offered = caps && caps->plix_net_caps ? caps->plix_net_caps->features : 0;
	uint64_t features = always | (offered & when_offered);
	// Bit 17 alone decides for the whole group: an offer of only bit 17 adds 17, 18, 21, 22 and
	// 23, while an offer of 18 or 21 without 17 adds nothing.
	if (offered & bit(CTRL_VQ))
		features |= with_ctrl_vq;
	// Merged receive buffers need both sides: the emulation context's offer and the provider's own
	// flag.
	if ((offered & bit(MRG_RXBUF)) && prov_caps && prov_caps->mrg_rxbuf)
		features |= bit(MRG_RXBUF);
	return features;
}

// The domain still belongs to the SF context; callers borrow it and must not release it.
struct ibv_pd *zarnik_oqa_ibv_pd_get(const struct zarnik_device *dev)
{
	return dev && dev->sf_ctx ? dev->sf_ctx->pd : nullptr;
}

struct ibv_context *zarnik_oqa_ibv_ctx_get(const struct zarnik_device *dev)
{
	return dev && dev->sf_ctx ? dev->sf_ctx->dev : nullptr;
}

struct plix_cross_mkey *zarnik_oqa_cross_mkey_get(const struct zarnik_device *dev)
{
	return dev ? dev->plix.sf_x_mkey : nullptr;
}

} // extern "C"
