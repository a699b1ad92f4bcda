// The register callbacks the device open hands the virtio controller, and
// the device operations behind them that come with the data path, SR-IOV,
// function-level reset and device modify. Until those arrive the controller
// answers as a device without a data path: start is refused (-95), so the
// host sees DEVICE_NEEDS_RESET at DRIVER_OK; stop has nothing to stop; an
// SR-IOV change and a function-level reset are not acted on; a configured
// feature set is checked against what the controller offers.
#include <cerrno>

#include <plix/plix_context.h>
#include <zarnik/zarnik_errno.h>
#include <zarnik/zarnik_log.h>

#include "zarnik_core_internal.h"

const struct plix_virtio_ctrl_bar_cbs zarnik_bar_cbs = {
	zarnik_register_verify, zarnik_device_start, [](void *dev) {
		return zarnik_device_stop(static_cast<zarnik_device *>(dev));
	},
	zarnik_num_vfs_changed, zarnik_pre_flr, zarnik_post_flr,
};

/* No migration state provider: every slot empty. */
const struct plix_virtio_net_ctrl_lm_cbs zarnik_lm_cbs = {};

extern "C" int zarnik_register_verify(void *)
{
	return 0;
}

extern "C" int zarnik_device_start(void *)
{
	return -EOPNOTSUPP;
}

extern "C" int zarnik_device_stop(struct zarnik_device *)
{
	return 0;
}

extern "C" int zarnik_num_vfs_changed(void *, uint16_t)
{
	return 0;
}

extern "C" int zarnik_pre_flr(void *)
{
	return -EOPNOTSUPP;
}

extern "C" int zarnik_post_flr(void *, enum plix_virtio_flr_status)
{
	return 0;
}

extern "C" int zarnik_device_modify_feature_validate(struct zarnik_device *dev, uint64_t features)
{
	const uint64_t extra = features & ~dev->ctx->max_features;
	if (extra) {
		ZARNIK_DEV_LOG_ERR(dev, "Invalid feature bits 0x%lx requested", (unsigned long)extra);
		return -ZARNIK_ERR_DEV_FEATURE_VALIDATE;
	}
	return 0;
}

extern "C" int zarnik_num_queues_validate(const struct plix_virtio_caps *caps, uint16_t num_msix,
					  uint16_t num_queues, uint16_t max_queue_pairs, uint16_t admin_queue_num)
{
	if (!num_queues || !max_queue_pairs)
		return 0;
	if (num_queues >= num_msix)
		ZARNIK_LOG_WARN("number of queues(%u) should be less than msix(%u)", unsigned(num_queues),
				unsigned(num_msix));
	if (num_queues <= 2u * max_queue_pairs) {
		ZARNIK_LOG_ERR("Invalid number of queues(%u) max_queue_pairs(%u)", unsigned(num_queues),
			       unsigned(max_queue_pairs));
		return -ZARNIK_ERR_MAX_QUEUES_INVALID;
	}
	if (uint32_t(num_queues) + admin_queue_num > caps->max_emulated_virtqs) {
		ZARNIK_LOG_ERR("Exceed max_emulate_virtqs limit (%u), num_queues(%u), admin_queue_num(%u). "
			       "Please unload virtio drivers",
			       unsigned(caps->max_emulated_virtqs), unsigned(num_queues), unsigned(admin_queue_num));
		return -ZARNIK_ERR_MAX_QUEUES_INVALID;
	}
	return 0;
}
