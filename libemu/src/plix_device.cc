// Opening and closing emulated devices: the device emulation object, the VHCA
// tunnel, the event channel, and reading the channel's events.
#include <fcntl.h>

#include <cerrno>
#include <cstring>

#include <infiniband/verbs.h>
#include <fwif/mkey.h>
#include <qor5/qor5dv.h>

#include "plix/plix_log.h"
#include "plix/plix_virtio_dev.h"
#include "plix_device_internal.h"
#include "plix_internal.h"

namespace plix {

namespace {

namespace d = dev_emu;

// Firmware event: a change of an object (the device's registers).
constexpr uint16_t EVENT_OBJECT_CHANGE = 0x27;

namespace mkc = fwif::mkey;

// The variant byte of the DMA key.
constexpr uint8_t MKEY_7_0 = 0x42;

// Follows the virtio PCI ID ranges: vendor 0x1af4 with device 0x1000 and revision 0 is
// transitional, while device 0x1041 is a modern-only ID and isn't.
bool is_transitional(const plix_pci_attr &a)
{
	return a.vendor_id == 0x1af4 && a.revision_id == 0 && a.device_id >= 0x1000 && a.device_id <= 0x103f;
}

// The function `attr` names, or null (EINVAL) with the reason logged.
plix_pci *find_function(plix_context *sctx, const plix_device_attr *attr)
{
	const int max_pfs = sctx->virtio_net_pfs.max_pfs;

	if (attr->pf_id < 0) {
		PLIX_LOG_ERR("PF id(%d) is incorrect", attr->pf_id);
		return nullptr;
	}
	// With max_pfs at 0 every pf_id fails here, so the PF table, null in that case, is never
	// indexed.
	if ((attr->type != PLIX_VIRTIO_NET_PF && attr->type != PLIX_VIRTIO_NET_VF) || attr->pf_id >= max_pfs) {
		PLIX_LOG_ERR("type(%#x) or pf_id(%d:%d) is incorrect", attr->type, attr->pf_id, max_pfs);
		return nullptr;
	}
	plix_pci *pf = &sctx->virtio_net_pfs.pfs[attr->pf_id];
	if (attr->type == PLIX_VIRTIO_NET_PF)
		return pf;
	// The VF table can be absent even when num_vfs is positive, so both are checked before
	// indexing.
	if (attr->vf_id < 0 || attr->vf_id >= pf->num_vfs || !pf->vfs) {
		PLIX_LOG_ERR("vf_id(%d:%d) of PF(%d) is incorrect", attr->vf_id, pf->num_vfs, attr->pf_id);
		return nullptr;
	}
	return &pf->vfs[attr->vf_id];
}

// Installed as the emulation object's consume_event and called from plix_device_get_events. It
// reports only that the device changed; the caller has to query the registers to learn what did.
int consume_device_event(qor5_plix_devx_obj *obj, plix_event *event)
{
	if (!is_virtio_net_fn(obj->sdev->pci))
		return -EINVAL;
	event->obj = obj->sdev;
	event->type = PLIX_EVENT_VIRTIO_NET_DEVICE_CHANGE;
	return 0;
}

// CREATE_GENERAL_OBJECT of the virtio-net device emulation object, on the
// emulation manager's context. 0 or -1.
int create_emulation_object(plix_device *sdev, uint32_t flags)
{
	// Each optional feature is requested only when the caller's flag and the matching capability
	// agree. A flag without the capability is dropped silently: VF_DYN_MSIX with a maximum of 0
	// vectors writes 0, and the open continues.
	const plix_pci *pci = sdev->pci;
	const plix_context *sctx = sdev->sctx;
	const plix_virtio_caps &caps = sctx->virtio_net_caps;

	// A PF that was never plugged keeps vhca_id -1, which the 16-bit cast below would send as
	// 65535.
	if (!pci->plugged) {
		PLIX_LOG_ERR("Sdev pci device is not plugged");
		return -1;
	}
	if (!is_virtio_net_fn(pci))
		return -1;
	c_ptr<uint8_t> in(static_cast<uint8_t *>(plix_calloc(1, d::MBOX_LEN)));
	if (!in) {
		PLIX_LOG_ERR("Failed to calloc emulation device");
		return -1;
	}
	uint8_t out[GENERAL_OBJ_OUT_LEN] = {};

	fwif::put(in.get(), fwif::hdr::OPCODE, fwif::op::CREATE_GENERAL_OBJECT);
	fwif::put(in.get(), fwif::hdr::OP_MOD, fwif::obj::VIRTIO_NET_DEVICE_EMULATION);
	set(in.get(), OBJ, d::vhca_id, static_cast<uint16_t>(pci->mpci.vhca_id));
	set(in.get(), OBJ, d::enabled, 1);
	set(in.get(), OBJ, d::resources_on_emulation_manager, !sctx->mctx.virtio_net_need_tunnel);
	set(in.get(), OBJ, d::dynamic_vf_msix_control,
	    (flags & PLIX_DEVICE_FLAGS_VF_DYN_MSIX) && caps.max_num_vf_dynamic_msix);
	set(in.get(), OBJ, d::emulated_dev_eq, (flags & PLIX_DEVICE_FLAGS_EQ_IN_SW) && caps.emulated_dev_eq);
	set(in.get(), OBJ, d::emulated_dev_db_cq_map,
	    (flags & PLIX_DEVICE_FLAGS_DB_CQ_MAP) && caps.emulated_dev_db_cq_map);
	set(in.get(), OBJ, d::dynamic_vf_db_control,
	    (flags & PLIX_DEVICE_FLAGS_VF_DYN_DB) && caps.max_num_vf_dynamic_msix && caps.dynamic_vf_db_control);
	set(in.get(), OBJ, d::q_cfg_version, caps.virtio_q_cfg_v2 ? 1 : 0);

	sdev->mdev.device_emulation = devx_obj_create_on(sdev, sctx->context, in.get(), d::MBOX_LEN, out, sizeof(out));
	return sdev->mdev.device_emulation ? 0 : -1;
}

// CREATE_GENERAL_OBJECT of a VHCA tunnel into the device's function.
int create_tunnel(plix_device *sdev)
{
	// This creation goes straight to the manager's context. Later commands for the device travel
	// through the tunnel by carrying its obj_id in their header.
	uint8_t in[GENERAL_OBJ_HDR_LEN + fwif::vhca_tunnel::OBJ_LEN] = {};
	uint8_t out[GENERAL_OBJ_OUT_LEN] = {};

	fwif::put(in, fwif::hdr::OPCODE, fwif::op::CREATE_GENERAL_OBJECT);
	fwif::put(in, fwif::hdr::OP_MOD, fwif::obj::VHCA_TUNNEL);
	set(in, OBJ, fwif::vhca_tunnel::VHCA_ID, plix_get_vhca_id(sdev));
	sdev->mdev.vtunnel = devx_obj_create_on(sdev, sdev->sctx->context, in, sizeof(in), out, sizeof(out));
	return sdev->mdev.vtunnel ? 0 : -1;
}

// The key a device behind a tunnel serves as its crossing key (dma_rkey): a
// crossing key into the function's memory, made through the device's own
// tunnel on a protection domain of the device's. Key 0 is never used. 0 or -1.
int create_dma_key(plix_device *sdev)
{
	// Needs the tunnel and crossed_vhca_mkey in place, so open_device calls it after the register
	// query and create_tunnel. The device owns the PD and the key only once everything has
	// succeeded; each earlier exit frees the PD itself.
	ibv_pd *pd = ibv_alloc_pd(sdev->sctx->context);
	if (!pd) {
		PLIX_LOG_ERR("Failed to allocate the DMA key's PD, errno(%s)", strerror(errno));
		return -1;
	}
	qor5dv_pd dv_pd = {};
	qor5dv_obj dv = {};
	dv.pd.in = pd;
	dv.pd.out = &dv_pd;
	// Fills dv_pd with the protection domain's number, which the raw key command needs in place of
	// the verbs handle.
	int ret = qor5dv_init_obj(&dv, QOR5DV_OBJ_PD);
	if (ret) {
		PLIX_LOG_ERR("Failed to get the DMA key's PD number, ret(%d)", ret);
		ibv_dealloc_pd(pd);
		return -1;
	}

	uint8_t in[mkc::CREATE_IN_LEN] = {};
	uint8_t out[GENERAL_OBJ_OUT_LEN] = {};
	fwif::put(in, fwif::hdr::OPCODE, fwif::op::CREATE_MKEY);
	// The access mode is split over two fields, the low two bits apart from the rest: a mode of 6
	// would go out as 1 here and 2 below.
	fwif::put(in, mkc::ACCESS_MODE_4_2, mkc::ACCESS_MODE_CROSSING >> 2);
	fwif::put(in, mkc::ACCESS_MODE_1_0, mkc::ACCESS_MODE_CROSSING & 3);
	fwif::put(in, mkc::ACCESS_RIGHTS, 0x1f); /* a, rw, rr, lw, lr */
	fwif::put(in, mkc::QPN, 0xffffff);
	fwif::put(in, mkc::MKEY_7_0, MKEY_7_0);
	fwif::put(in, mkc::LENGTH64, 1);
	fwif::put(in, mkc::PD, dv_pd.pdn);
	fwif::put(in, mkc::CROSSING_TARGET_VHCA_ID, plix_get_vhca_id(sdev));
	fwif::put(in, mkc::TRANSLATIONS_OCTWORD_SIZE_CROSSING_TARGET_MKEY, sdev->crossed_vhca_mkey);

	// The last two lengths size the destroy buffers, which are allocated before the command is
	// sent so that a created key can be destroyed later.
	qor5_plix_devx_obj *key = plix_devx_obj_create(sdev, in, sizeof(in), out, sizeof(out), sdev->mdev.vtunnel,
						       mkc::DESTROY_IN_LEN, GENERAL_OBJ_OUT_LEN);
	// Read before the success check, which is fine because out starts zeroed: a command that was
	// never answered gives index 0.
	const uint32_t index = static_cast<uint32_t>(fwif::get(out, mkc::INDEX));
	if (!key || !index) {
		plix_devx_obj_destroy(key);
		ibv_dealloc_pd(pd);
		PLIX_LOG_ERR("Failed to obtain the DMA key through the vhca tunnel");
		return -1;
	}
	// The destroy command can be completed only now, since the key's index comes from the creation
	// answer. plix_devx_obj_destroy later sends this buffer through the tunnel.
	fwif::put(key->dtor_in, fwif::hdr::OPCODE, fwif::op::DESTROY_MKEY);
	fwif::put(key->dtor_in, mkc::DESTROY_INDEX, index);
	sdev->mdev.dma_mkey = key;
	sdev->mdev.dma_pd = pd;
	// The index forms the upper 24 bits and the variant byte the low 8: index 0x1234 gives key
	// 0x123442.
	sdev->dma_rkey = index << 8 | MKEY_7_0;
	return 0;
}

// Must run while the tunnel still exists, because the destroy command travels through it. The key
// goes before the PD it was made on. A device without a key passes through unchanged.
void destroy_dma_key(plix_device *sdev)
{
	plix_devx_obj_destroy(sdev->mdev.dma_mkey);
	sdev->mdev.dma_mkey = nullptr;
	sdev->dma_rkey = 0;
	if (sdev->mdev.dma_pd)
		ibv_dealloc_pd(sdev->mdev.dma_pd);
	sdev->mdev.dma_pd = nullptr;
}

// The event channel: object-change events of the emulation object, read
// without blocking. 0 or -1.
int create_event_channel(plix_device *sdev)
{
	qor5_plix_devx_obj *emu = sdev->mdev.device_emulation;
	qor5dv_devx_event_channel *ch = qor5dv_devx_create_event_channel(
		sdev->sctx->context, QOR5DV_DEVX_CREATE_EVENT_CHANNEL_FLAGS_OMIT_EV_DATA);
	if (!ch) {
		PLIX_LOG_WARN("devx create_event_channel failed, errno(%s)", strerror(errno));
		PLIX_LOG_ERR("Failed to create devx event channel");
		return -1;
	}
	const uint16_t events[] = {EVENT_OBJECT_CHANGE};
	// The length is in bytes, here 2 for one event number. The object's address goes along as the
	// cookie, which comes back with each event and is compared in plix_device_get_events.
	int ret = qor5dv_devx_subscribe_devx_event(ch, emu->obj, sizeof(events), events,
						   reinterpret_cast<uintptr_t>(emu));
	if (ret) {
		PLIX_LOG_WARN("devx subscribe_devx_event failed, ret(%d) errno(%s)", ret, strerror(errno));
		PLIX_LOG_ERR("Failed to subscribe devx event, ret(%d)", ret);
		qor5dv_devx_destroy_event_channel(ch);
		return -1;
	}
	/* The owner polls the descriptor and reads until nothing is left. */
	const int fl = fcntl(ch->fd, F_GETFL);
	// The existing flags are read first so that adding O_NONBLOCK keeps them. On a blocking
	// descriptor, the read loop in plix_device_get_events would hang once the channel is empty.
	if (fl < 0 || fcntl(ch->fd, F_SETFL, fl | O_NONBLOCK) < 0) {
		PLIX_LOG_ERR("Failed to make the event channel non-blocking, errno(%s)", strerror(errno));
		qor5dv_devx_destroy_event_channel(ch);
		return -1;
	}
	emu->consume_event = consume_device_event;
	// Stored only after every step has worked, so a non-null channel means one that is subscribed
	// and non-blocking.
	sdev->mdev.channel = ch;
	return 0;
}

// Everything after the allocation; on failure what was made is undone and the
// errno value returned.
int open_device(plix_device *sdev, const plix_device_attr *attr)
{
	// The emulation object comes first because the register query works on it; the registers then
	// supply the key that create_dma_key crosses into. Each failure undoes the earlier steps in
	// reverse order.
	if (create_emulation_object(sdev, attr->flags))
		return EINVAL;

	plix_virtio_net_device_attr regs = {};
	int ret = plix_virtio_net_query_device(sdev, &regs);
	if (ret) {
		PLIX_LOG_ERR("Failed to query virtio net device ret(%d)", ret);
		PLIX_LOG_ERR("Failed to query emulation device");
		plix_devx_obj_destroy(sdev->mdev.device_emulation);
		// Accepts an error of either sign and returns it positive, as plix_open_device stores it
		// in errno.
		return ret < 0 ? -ret : ret;
	}
	sdev->mod_allowed_mask = regs.modifiable_fields;
	sdev->crossed_vhca_mkey = regs.crossed_vhca_mkey;
	plix_set_pci_attr(&sdev->pci->pci_attr, &regs.vattr);
	plix_update_pci_bdf(sdev->pci, regs.vattr.pci_bdf);
	// Must follow plix_set_pci_attr, as it judges the IDs just read from the device.
	sdev->transitional_device = is_transitional(sdev->pci->pci_attr);

	// Without a tunnel, vtunnel and dma_mkey stay null and dma_rkey stays 0.
	if (sdev->sctx->mctx.virtio_net_need_tunnel) {
		if (create_tunnel(sdev)) {
			PLIX_LOG_ERR("Failed to create vhca tunnel");
			plix_devx_obj_destroy(sdev->mdev.device_emulation);
			return EINVAL;
		}
		if (create_dma_key(sdev)) {
			plix_devx_obj_destroy(sdev->mdev.vtunnel);
			plix_devx_obj_destroy(sdev->mdev.device_emulation);
			return EINVAL;
		}
	}

	if ((attr->flags & PLIX_DEVICE_FLAGS_EVENT_CHANNEL) && create_event_channel(sdev)) {
		PLIX_LOG_ERR("Failed to create event channel");
		// These calls also cover a device without a tunnel, since the destroy functions accept
		// null.
		destroy_dma_key(sdev);
		plix_devx_obj_destroy(sdev->mdev.vtunnel);
		plix_devx_obj_destroy(sdev->mdev.device_emulation);
		return EINVAL;
	}
	return 0;
}

} // namespace

} // namespace plix

extern "C" struct plix_device *plix_open_device(struct plix_context *sctx, const struct plix_device_attr *attr)
{
	if (!sctx || !attr) {
		errno = EINVAL;
		return nullptr;
	}
	plix_pci *pci = plix::find_function(sctx, attr);
	if (!pci) {
		errno = EINVAL;
		return nullptr;
	}
	auto *sdev = static_cast<plix_device *>(plix_calloc(1, sizeof(plix_device)));
	if (!sdev) {
		PLIX_LOG_ERR("Failed to calloc sdev");
		errno = ENOMEM;
		return nullptr;
	}
	sdev->sctx = sctx;
	sdev->pci = pci;
	// May be null: plix_devx_obj_create then makes untunnelled objects on the emulation manager's
	// context.
	sdev->mdev.context = attr->context;

	int err = plix::open_device(sdev, attr);
	if (err) {
		free(sdev);
		errno = err;
		return nullptr;
	}
	// The device joins the list only when fully open, so the failure path above has nothing to
	// unlink.
	plix::mutex_guard guard(&sctx->lock);
	LIST_INSERT_HEAD(&sctx->device_list, sdev, entry);
	return sdev;
}

extern "C" void plix_close_device(struct plix_device *sdev)
{
	if (!sdev)
		return;
	{
		// The lock covers only the unlinking. It is released before the teardown, where a failed
		// tunnelled command pauses the thread for 50 ms.
		plix::mutex_guard guard(&sdev->sctx->lock);
		LIST_REMOVE(sdev, entry);
	}
	// Teardown mirrors open_device: first the channel subscribed to the emulation object, then the
	// DMA key while its tunnel lives, then the tunnel, and the emulation object last.
	if (sdev->mdev.channel)
		qor5dv_devx_destroy_event_channel(sdev->mdev.channel);
	plix::destroy_dma_key(sdev);
	plix_devx_obj_destroy(sdev->mdev.vtunnel);
	plix_devx_obj_destroy(sdev->mdev.device_emulation);
	free(sdev);
}

extern "C" int plix_device_get_fd(struct plix_device *sdev)
{
	return sdev && sdev->mdev.channel ? sdev->mdev.channel->fd : -1;
}

// Returns the number of entries filled, 0 when nothing is waiting, or a negative errno. An error
// part way returns the errno instead of the count, so events must not be used after a negative
// result.
extern "C" int plix_device_get_events(struct plix_device *sdev, int max, struct plix_event *events)
{
	if (!sdev || !sdev->mdev.channel)
		return -EINVAL;
	if (max < 1)
		return 0;
	// Checked after max, so a call with max 0 and no array returns 0.
	if (!events)
		return -EINVAL;

	int n = 0;
	// Stops at max or when the channel is drained: with 3 events waiting, a max of 8 returns 3 and
	// a max of 2 leaves one for the next call.
	while (n < max) {
		qor5dv_devx_async_event_hdr hdr = {};
		const ssize_t ret = qor5dv_devx_get_event(sdev->mdev.channel, &hdr, sizeof(hdr));
		if (ret < 0) {
			// Saved at once because logging may overwrite errno.
			const int err = errno;
			if (err != EAGAIN)
				PLIX_LOG_WARN("devx get_event failed, ret(%zd) errno(%s)", ret, strerror(err));
			if (ret == -1 && err == EAGAIN)
				return n;
			// Falls back to -EIO so that a failed read with errno 0 isn't taken for an empty
			// result.
			return err ? -err : -EIO;
		}
		if (ret == 0)
			return n;
		// The cookie is the only part of the header used, so a shorter read can't identify its
		// object.
		if (static_cast<size_t>(ret) < sizeof(hdr.cookie))
			return -EPROTO;
		if (!hdr.cookie)
			return -EINVAL;
		/* The channel carries the emulation object's events only; any other
		 * cookie is not one of ours and is not followed. */
		qor5_plix_devx_obj *obj = sdev->mdev.device_emulation;
		if (hdr.cookie != reinterpret_cast<uintptr_t>(obj) || !obj->consume_event)
			return -EINVAL;
		int rc = obj->consume_event(obj, &events[n]);
		if (rc)
			return rc;
		n++;
	}
	return n;
}

extern "C" uint16_t plix_get_vhca_id(struct plix_device *sdev)
{
	// A vhca_id of -1 comes out as 65535. sdev must not be null.
	return static_cast<uint16_t>(sdev->pci->mpci.vhca_id);
}
