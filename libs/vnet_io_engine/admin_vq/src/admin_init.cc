// The per-device state of the admin commands.
#include <cerrno>
#include <cstdlib>

#include <plix/plix_context.h>
#include <plix/plix_device.h>
#include <plix/plix_virtio_ctrl.h>
#include <zarnik/zarnik_log.h>
#include <zarnik_lm/zarnik_lm_admin.h>

#include "admin_internal.h"
#include "admin_vq/zarnik_admin.h"

namespace {

// Gives a device the state its admin commands work on and releases it again, with the device type
// choosing which state. A PF gets three heap words of opcode and capability bits plus its parts
// limits. A VF gets a register copy, which legacy reads and writes query into and modify from,
// provided its parent PF's admin queue is already made. So the PF's queue has to come before the
// VF's init. Uninit may be repeated, since released pointers become null.
bool is_pf(const zarnik_device *dev)
{
	return dev->type == VNET_DEV_TYPE_STATIC_PF || dev->type == VNET_DEV_TYPE_HOTPLUG_PF;
}

bool pf_has_admin_vq(const zarnik_device *vf)
{
	const zarnik_device *pf = vf->sriov.parent_dev;
	return pf && pf->admin_vq.prov_vq;
}

void pf_state_free(zarnik_device *dev)
{
	free(dev->opcodes_driver);
	free(dev->opcodes_device);
	free(dev->cap_id_device);
	dev->opcodes_driver = nullptr;
	dev->opcodes_device = nullptr;
	dev->cap_id_device = nullptr;
}

int pf_init(zarnik_device *dev)
{
	const char *what = nullptr;
	// Gives one zeroed 64-bit word and notes the name of the first that failed; the checks below
	// stop the chain there.
	auto word = [&what](const char *name) {
		auto *w = static_cast<uint64_t *>(zarnik_admin_calloc(1, sizeof(uint64_t)));
		if (!w && !what)
			what = name;
		return w;
	};
	// An earlier init's words are freed first, so a repeated init does not leak them.
	pf_state_free(dev);
	dev->opcodes_device = word("opcodes_device");
	if (dev->opcodes_device)
		dev->opcodes_driver = word("opcodes_driver");
	if (dev->opcodes_driver)
		dev->cap_id_device = word("cap_id_device");
	if (what) {
		ZARNIK_DEV_LOG_ERR(dev, "Failed to calloc %s", what);
		pf_state_free(dev);
		return -ENOMEM;
	}
	*dev->opcodes_device = ZARNIK_ADMIN_OPCODES_DEVICE;
	*dev->opcodes_driver = 0;
	*dev->cap_id_device = ZARNIK_ADMIN_CAP_IDS_DEVICE;
	// The device limits are fixed, while the driver's start at 0, so a repeated init drops what
	// the driver had set.
	dev->get_parts_res_obj_limit_device = ZARNIK_ADMIN_PARTS_RES_OBJ_LIMIT;
	dev->set_parts_res_obj_limit_device = ZARNIK_ADMIN_PARTS_RES_OBJ_LIMIT;
	dev->get_parts_res_obj_limit_driver = 0;
	dev->set_parts_res_obj_limit_driver = 0;
	return 0;
}

// Queue attributes the VF's register copy holds: its controller's capacity.
size_t vf_queue_cap(const zarnik_device *vf)
{
	if (vf->plix.ctrl)
		return vf->plix.ctrl->common.max_queues_cap;
	const plix_context *sctx = vf->ctx ? vf->ctx->emu_mgr.sctx : nullptr;
	return sctx ? sctx->virtio_net_caps.max_emulated_virtqs : 0;
}

void legacy_bar_free(zarnik_device *vf)
{
	plix_virtio_net_device_attr *bar = vf->plix.legacy_admin_bar;
	if (!bar)
		return;
	// The copy owns its queue array, which must go before the struct that points to it.
	free(bar->q_attrs);
	free(bar);
	vf->plix.legacy_admin_bar = nullptr;
}

int vf_init(zarnik_device *vf)
{
	// An existing copy is kept with the capacity it was made with.
	if (vf->plix.legacy_admin_bar)
		return 0;
	const size_t n = vf_queue_cap(vf);
	auto *bar = static_cast<plix_virtio_net_device_attr *>(zarnik_admin_calloc(1, sizeof(plix_virtio_net_device_attr)));
	// A capacity of 0 leaves the array null without being an error; lr_selected_queue then finds
	// no queue.
	auto *q = bar && n ? static_cast<plix_virtio_net_queue_attr *>(zarnik_admin_calloc(n, sizeof(plix_virtio_net_queue_attr))) : nullptr;
	if (!bar || (n && !q)) {
		free(bar);
		ZARNIK_DEV_LOG_ERR(vf, "Failed to init admin legacy BAR, err(%d)", -ENOMEM);
		return -ENOMEM;
	}
	bar->q_attrs = q;
	bar->queues = uint32_t(n);
	vf->plix.legacy_admin_bar = bar;
	return 0;
}

} // namespace

// Success does not mean that state exists: a PF without an admin queue, or a VF whose PF has none,
// also gets 0.
extern "C" int zarnik_admin_init(struct zarnik_device *dev, bool has_admin_vq)
{
	if (!dev)
		return -EINVAL;
	if (is_pf(dev))
		return has_admin_vq ? pf_init(dev) : 0;
	if (dev->type == VNET_DEV_TYPE_VF && pf_has_admin_vq(dev))
		return vf_init(dev);
	return 0;
}

extern "C" void zarnik_admin_uninit(struct zarnik_device *dev, bool)
{
	if (!dev)
		return;
	/* Whatever was made is released, also when the PF's admin queue went
	 * first. */
	if (dev->type == VNET_DEV_TYPE_VF)
		legacy_bar_free(dev);
	else if (is_pf(dev))
		pf_state_free(dev);
}

extern "C" void zarnik_legacy_mark_transitional(struct zarnik_device *vf)
{
	plix_device *sdev = vf && vf->plix.ctrl ? vf->plix.ctrl->common.sdev : nullptr;
	if (!sdev || sdev->transitional_device)
		return;
	// Set before the save, so later accesses return early and a failed save is not tried again
	// from here.
	sdev->transitional_device = true;
	ZARNIK_DEV_LOG_DBG(vf, "Marked transitional on legacy BAR access");
	const int err = zarnik_device_transitional_save(vf, true);
	if (err)
		ZARNIK_DEV_LOG_WARN(vf, "Failed to save transitional, err(%d)", err);
}
