// Hot-plug and hot-unplug of emulated PFs.
#include <cerrno>

#include <qor5/qor5dv.h>

#include "plix/plix_log.h"
#include "plix_internal.h"

namespace plix {

namespace {

namespace hp = fwif::hotplug;

// Plugs emulated virtio-net PFs in and out by firmware command and keeps the PF table in step. A
// caller gets a free slot from plix_hotplug_pf_get and passes it to plix_hotplug_pf, which sends
// the command and then has adopt_plugged read the new function's entry. If that second stage
// fails, the device is unplugged again and the slot reset. The table is updated under hotplug_lock
// in adopt_plugged, the lock plix_get_pf_list also takes for its refresh.
void build_hotplug_in(uint8_t *in, const plix_hotplug_attr *attr)
{
	const plix_pci_attr &pa = attr->pci_attr;
	const plix_virtio_net_registers &regs = attr->regs.virtio_net;

	fwif::put(in, fwif::hdr::OPCODE, fwif::op::HOTPLUG_DEVICE);
	if (attr->hot_plug_unplug_host_awareness_mode)
		fwif::put(in, hp::HOST_AWARENESS_MODE, attr->hot_plug_unplug_host_awareness_mode);
	// The flag is the inverse of use_default_regs. The register values are written into the
	// command in both cases.
	fwif::put(in, hp::INITIAL_REGISTERS_VALID, attr->use_default_regs ? 0 : 1);
	fwif::put(in, hp::DEVICE_TYPE, hp::DEVICE_TYPE_VIRTIO_NET);
	fwif::put(in, hp::TOTAL_VF, attr->max_vfs);

	fwif::put(in, hp::DEVICE_ID, pa.device_id);
	fwif::put(in, hp::VENDOR_ID, pa.vendor_id);
	fwif::put(in, hp::REVISION_ID, pa.revision_id);
	fwif::put(in, hp::CLASS_CODE, pa.class_code);
	fwif::put(in, hp::SUBSYSTEM_ID, pa.subsystem_id);
	fwif::put(in, hp::SUBSYSTEM_VENDOR_ID, pa.subsystem_vendor_id);
	fwif::put(in, hp::NUM_MSIX, pa.num_msix);

	fwif::put(in, hp::DEVICE_FEATURES, regs.device_features);
	fwif::put(in, hp::QUEUE_SIZE, regs.queue_size);
	// The 48-bit MAC is split over two fields. For 0x001122334455 the shift gives 0x00112233, and
	// the remaining 0x4455 belongs to the lower field.
	fwif::put(in, hp::MAC_47_16, regs.mac >> 16);
	fwif::put(in, hp::MAC_15_0, regs.mac);
	fwif::put(in, hp::MAX_VIRTQUEUE_PAIRS, regs.max_queue_pairs);
	fwif::put(in, hp::MTU, regs.mtu);
}

// Marks the new function plugged and reads its entry. 0 or a negative errno.
int adopt_plugged(plix_pci *pf, plix_context *sctx)
{
	plix_pfs_ctx &table = sctx->virtio_net_pfs;
	const size_t outlen = func_out_len(static_cast<size_t>(table.max_pfs));
	mutex_guard guard(&sctx->hotplug_lock);

	// These flags are set before the steps that can fail and are not undone here; on an error the
	// caller, plix_hotplug_pf, clears them.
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
	// The function can be listed before it has a PCI address. Marking the table dirty makes the
	// next plix_get_pf_list query again and fill it in.
	if (pf->pci_bdf == 0)
		table.dirty = true;
	return 0;
}

} // namespace

int send_hotunplug(plix_context *sctx, uint16_t vhca_id)
{
	uint8_t in[hp::UNPLUG_IN_LEN] = {};
	uint8_t out[hp::UNPLUG_OUT_LEN] = {};

	fwif::put(in, fwif::hdr::OPCODE, fwif::op::HOTUNPLUG_DEVICE);
	fwif::put(in, hp::VHCA_ID, vhca_id);
	return fwif::general_cmd(sctx->context, in, sizeof(in), out, sizeof(out), fwif::kStatusByte);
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
	// Returns the first unplugged slot but does not reserve it. Until plix_hotplug_pf marks it
	// plugged, another call returns the same one. Failures give null with a positive errno, unlike
	// the negative return codes used elsewhere here.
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

	uint8_t in[fwif::hotplug::IN_LEN] = {};
	uint8_t out[fwif::hotplug::OUT_LEN] = {};

	plix::build_hotplug_in(in, attr);
	int ret = fwif::general_cmd(sctx->context, in, sizeof(in), out, sizeof(out), fwif::kStatusByte);
	if (ret) {
		PLIX_LOG_ERR("Hotplug device cmd failed, ret(%d)", ret);
		return ret;
	}

	const uint16_t vhca_id = static_cast<uint16_t>(fwif::get(out, fwif::hotplug::VHCA_ID));

	// Must be stored before adopt_plugged, whose lookup searches the firmware's list for this id.
	pf->mpci.vhca_id = vhca_id;
	ret = plix::adopt_plugged(pf, sctx);
	if (ret) {
		pf->plugged = false;
		pf->hotplugged = false;
		// Takes the device back out of the firmware, using the local copy of the id. The result is
		// ignored so that the caller receives the error that caused the rollback.
		plix::send_hotunplug(sctx, vhca_id);
		pf->mpci.vhca_id = -1;
		return ret;
	}
	return 0;
}

extern "C" int plix_hotunplug_pf(struct plix_pci *pf)
{
	// A PF that is not plugged, or that was not hot-plugged, is left alone and counts as success,
	// so calling this twice does no harm.
	if (!pf->plugged || !pf->hotplugged)
		return 0;

	// The firmware goes first: if it refuses, the VFs and the slot's state stay as they were and
	// the call can be repeated.
	int ret = plix::send_hotunplug(pf->sctx, static_cast<uint16_t>(pf->mpci.vhca_id));
	if (ret)
		return ret;
	plix::free_vfs(pf);
	pf->plugged = false;
	// Back to -1, so that the old id is not used to look up whatever occupies this slot next.
	pf->mpci.vhca_id = -1;
	pf->hotplugged = false;
	return 0;
}
