// Hot-plug and hot-unplug of emulated PFs.
#include <cerrno>

#include <qor5/qor5dv.h>

#include "plix/plix_log.h"
#include "plix/plix_mbox.h"
#include "plix_internal.h"

namespace plix {

namespace {

constexpr size_t HOTPLUG_IN_LEN = 272;
constexpr size_t HOTPLUG_OUT_LEN = 272;
constexpr size_t HOTUNPLUG_IN_LEN = 272;
constexpr size_t HOTUNPLUG_OUT_LEN = 16;

constexpr uint8_t DEVICE_TYPE_VIRTIO_NET = 1;

// Fields of HOTPLUG_DEVICE (bit offsets within the input; the device object
// starts at byte 16).
constexpr size_t HP_HOST_AWARENESS_MODE = 212;
constexpr size_t HP_INITIAL_REGISTERS_VALID = 215;
constexpr size_t HP_DEVICE_TYPE = 216;
constexpr size_t HP_TOTAL_VF = 224;
constexpr size_t HP_DEVICE_ID = 256;
constexpr size_t HP_VENDOR_ID = 272;
constexpr size_t HP_REVISION_ID = 288;
constexpr size_t HP_CLASS_CODE = 296;
constexpr size_t HP_SUBSYSTEM_ID = 320;
constexpr size_t HP_SUBSYSTEM_VENDOR_ID = 336;
constexpr size_t HP_NUM_MSIX = 368;
constexpr size_t HP_DEVICE_FEATURES = 640;
constexpr size_t HP_QUEUE_SIZE = 720;
constexpr size_t HP_MAC_47_16 = 768;
constexpr size_t HP_MAC_15_0 = 800;
constexpr size_t HP_MAX_VIRTQUEUE_PAIRS = 832;
constexpr size_t HP_MTU = 848;
static_assert(HP_MTU + 16 <= HOTPLUG_IN_LEN * 8);

// vhca_id in the HOTPLUG_DEVICE output and the HOTUNPLUG_DEVICE input.
constexpr size_t HP_VHCA_ID = 240;

// The firmware's answer to a command whose outcome is its status byte: the
// status, or the transport's negative errno when the command never got an
// answer (a zeroed output must not pass for success).
int status_outcome(int ret, const uint8_t *out)
{
	if (out[0])
		return out[0];
	if (ret > 0)
		return -ret;
	return ret;
}

void build_hotplug_in(uint8_t *in, const plix_hotplug_attr *attr)
{
	const plix_pci_attr &pa = attr->pci_attr;
	const plix_virtio_net_registers &regs = attr->regs.virtio_net;

	plix_mbox_set(in, 0, 16, CMD_HOTPLUG_DEVICE);
	if (attr->hot_plug_unplug_host_awareness_mode)
		plix_mbox_set(in, HP_HOST_AWARENESS_MODE, 2, attr->hot_plug_unplug_host_awareness_mode);
	plix_mbox_set(in, HP_INITIAL_REGISTERS_VALID, 1, attr->use_default_regs ? 0 : 1);
	plix_mbox_set(in, HP_DEVICE_TYPE, 8, DEVICE_TYPE_VIRTIO_NET);
	plix_mbox_set(in, HP_TOTAL_VF, 16, attr->max_vfs);

	plix_mbox_set(in, HP_DEVICE_ID, 16, pa.device_id);
	plix_mbox_set(in, HP_VENDOR_ID, 16, pa.vendor_id);
	plix_mbox_set(in, HP_REVISION_ID, 8, pa.revision_id);
	plix_mbox_set(in, HP_CLASS_CODE, 24, pa.class_code);
	plix_mbox_set(in, HP_SUBSYSTEM_ID, 16, pa.subsystem_id);
	plix_mbox_set(in, HP_SUBSYSTEM_VENDOR_ID, 16, pa.subsystem_vendor_id);
	plix_mbox_set(in, HP_NUM_MSIX, 16, pa.num_msix);

	plix_mbox_set(in, HP_DEVICE_FEATURES, 64, regs.device_features);
	plix_mbox_set(in, HP_QUEUE_SIZE, 16, regs.queue_size);
	plix_mbox_set(in, HP_MAC_47_16, 32, regs.mac >> 16);
	plix_mbox_set(in, HP_MAC_15_0, 16, regs.mac);
	plix_mbox_set(in, HP_MAX_VIRTQUEUE_PAIRS, 16, regs.max_queue_pairs);
	plix_mbox_set(in, HP_MTU, 16, regs.mtu);
}

// Marks the new function plugged and reads its entry. 0 or a negative errno.
int adopt_plugged(plix_pci *pf, plix_context *sctx)
{
	plix_pfs_ctx &table = sctx->virtio_net_pfs;
	const size_t outlen = func_out_len(static_cast<size_t>(table.max_pfs));
	mutex_guard guard(&sctx->hotplug_lock);

	pf->plugged = true;
	pf->hotplugged = true;

	c_ptr<uint8_t> out(static_cast<uint8_t *>(plix_calloc(1, outlen)));
	if (!out)
		return -ENOMEM;
	int ret = query_functions(sctx, PLIX_VIRTIO_NET_PF, 0, out.get(), outlen);
	if (ret)
		return ret;
	ret = pci_info_from_answer(pf, out.get(), outlen);
	if (ret)
		return ret;
	if (pf->pci_bdf == 0)
		table.dirty = true;
	return 0;
}

} // namespace

int send_hotunplug(plix_context *sctx, uint16_t vhca_id)
{
	uint8_t in[HOTUNPLUG_IN_LEN] = {};
	uint8_t out[HOTUNPLUG_OUT_LEN] = {};

	plix_mbox_set(in, 0, 16, CMD_HOTUNPLUG_DEVICE);
	plix_mbox_set(in, HP_VHCA_ID, 16, vhca_id);
	int ret = qor5dv_devx_general_cmd(sctx->context, in, sizeof(in), out, sizeof(out));
	if (ret || out[0])
		PLIX_LOG_DEVX_CMD_FAILED(in, out, ret);
	return status_outcome(ret, out);
}

} // namespace plix

extern "C" struct plix_pci *plix_hotplug_pf_get(struct plix_context *sctx,
						const struct plix_hotplug_attr *attr)
{
	if (attr->type != PLIX_VIRTIO_NET) {
		errno = EINVAL;
		return nullptr;
	}
	if (!(sctx->hotplug.supported_types & PLIX_VIRTIO_NET)) {
		errno = ENOTSUP;
		return nullptr;
	}
	for (int i = 0; i < sctx->virtio_net_pfs.max_pfs; i++)
		if (!sctx->virtio_net_pfs.pfs[i].plugged)
			return &sctx->virtio_net_pfs.pfs[i];
	errno = ENODEV;
	return nullptr;
}

extern "C" int plix_hotplug_pf(struct plix_pci *pf, struct plix_context *sctx,
			       const struct plix_hotplug_attr *attr)
{
	if (attr->type != PLIX_VIRTIO_NET)
		return -EINVAL;

	uint8_t in[plix::HOTPLUG_IN_LEN] = {};
	uint8_t out[plix::HOTPLUG_OUT_LEN] = {};

	plix::build_hotplug_in(in, attr);
	int ret = qor5dv_devx_general_cmd(sctx->context, in, sizeof(in), out, sizeof(out));
	if (ret || out[0]) {
		PLIX_LOG_DEVX_CMD_FAILED(in, out, ret);
		ret = plix::status_outcome(ret, out);
		PLIX_LOG_ERR("Hotplug device cmd failed, ret(%d)", ret);
		return ret;
	}

	const uint16_t vhca_id = static_cast<uint16_t>(plix_mbox_get(out, plix::HP_VHCA_ID, 16));

	pf->mpci.vhca_id = vhca_id;
	ret = plix::adopt_plugged(pf, sctx);
	if (ret) {
		pf->plugged = false;
		pf->hotplugged = false;
		plix::send_hotunplug(sctx, vhca_id);
		pf->mpci.vhca_id = -1;
		return ret;
	}
	return 0;
}

extern "C" int plix_hotunplug_pf(struct plix_pci *pf)
{
	if (!pf->plugged || !pf->hotplugged)
		return 0;

	int ret = plix::send_hotunplug(pf->sctx, static_cast<uint16_t>(pf->mpci.vhca_id));
	if (ret)
		return ret;
	plix::free_vfs(pf);
	pf->plugged = false;
	pf->mpci.vhca_id = -1;
	pf->hotplugged = false;
	return 0;
}
