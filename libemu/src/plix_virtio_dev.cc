// The virtio-net device emulation object: reading the function's registers
// into plix_virtio_net_device_attr and writing the fields a mask names.
#include <cerrno>
#include <cstddef>

#include "plix/plix_log.h"
#include "plix/plix_virtio_dev.h"
#include "plix_device_internal.h"
#include "plix_internal.h"

namespace plix {

namespace {

namespace d = dev_emu;

// Mask bits whose select bit has the same number; select bit 14 also names
// the host-awareness mode.
constexpr uint64_t SELECT_SAME_BITS = 0x7ffdfULL; // bits 0-4 and 6-18
// This bit also lies inside SELECT_SAME_BITS, so when a query reports it, fill_attr sets both the
// same-numbered mask bit and the host-awareness bit.
constexpr unsigned SELECT_Q_DESC = 14;

// Masks for single queue fields. They count as queue changes only with version-2 lists; with
// version 1 the one queue mask is PLIX_VIRTIO_MOD_ALL_QUEUE_CFG.
constexpr uint64_t VQ_MODIFY_BITS = PLIX_VIRTIO_MOD_VQ_CFG_Q_SIZE | PLIX_VIRTIO_MOD_VQ_CFG_Q_MSIX_VECTOR |
				    PLIX_VIRTIO_MOD_VQ_CFG_Q_ENABLE | PLIX_VIRTIO_MOD_VQ_CFG_Q_DESC |
				    PLIX_VIRTIO_MOD_VQ_CFG_Q_DRIVER | PLIX_VIRTIO_MOD_VQ_CFG_Q_DEVICE |
				    PLIX_VIRTIO_MOD_VQ_CFG_Q_NOTIFY_OFF | PLIX_VIRTIO_MOD_VQ_CFG_Q_RESET;

uint64_t select_bit(unsigned n)
{
	// The constant is 64 bits wide so that bit numbers above 31 can be shifted to.
	return 1ULL << n;
}

bool is_transitional(const plix_device *sdev)
{
	return sdev->transitional_device;
}

// Fills the queue attributes from a version-1 or version-2 list.
void read_queues(const plix_device *sdev, const uint8_t *obj, size_t list_room, uint16_t list_size,
		 plix_virtio_net_device_attr *attr)
{
	const bool v2 = sdev->sctx->virtio_net_caps.virtio_q_cfg_v2;
	const size_t entry_len = v2 ? d::Q_ENTRY_V2_LEN : d::Q_ENTRY_V1_LEN;
	const size_t room = list_room / entry_len;
	// A version-2 answer states its own list size, while a version-1 list is taken to hold one
	// entry for each of the caller's queues.
	size_t n = v2 ? list_size : attr->queues;

	/* Never more than the caller's array or the answer holds. */
	if (n > attr->queues)
		n = attr->queues;
	if (n > room)
		n = room;

	for (size_t i = 0; i < n; i++) {
		// Field positions count bits, so the byte length of an entry is multiplied by 8: entry 2
		// starts 2 * entry_len * 8 bits after Q_LIST.
		unsigned base = d::Q_LIST + static_cast<unsigned>(i * entry_len * 8);
		size_t idx = i;
		uint16_t reset = 0;

		if (v2) {
			// Version-2 entries name their queue, so they may come in any order or leave queues
			// out. An index beyond the caller's array is skipped, and queues not listed keep their
			// former values.
			idx = get(obj, base, d::queue_index);
			if (idx >= attr->queues)
				continue;
			reset = static_cast<uint16_t>(get(obj, base, d::queue_reset));
			// Past the version-2 prefix the entry has the version-1 layout, so the reads below
			// serve both versions.
			base += d::Q_V2_INNER;
		}
		plix_virtio_queue_attr &q = attr->q_attrs[idx].vattr;
		/* Entries are stored by queue index; the index goes with them so
		 * that a later modify names the same queue. */
		q.idx = static_cast<uint16_t>(idx);
		if (v2)
			q.reset = reset;
		q.size = static_cast<uint16_t>(get(obj, base, d::queue_size));
		q.msix_vector = static_cast<uint16_t>(get(obj, base, d::queue_msix_vector));
		q.notify_off = static_cast<uint16_t>(get(obj, base, d::queue_notify_off));
		q.desc = get(obj, base, d::queue_desc);
		q.driver = get(obj, base, d::queue_driver);
		q.device = get(obj, base, d::queue_device);
		const uint16_t enable = static_cast<uint16_t>(get(obj, base, d::queue_enable));
		// On a transitional device a non-zero descriptor address counts as enabled whatever the
		// enable field says; with a zero address the field is used as it is.
		q.enable = is_transitional(sdev) && q.desc ? 1 : enable;
	}
}

// Turns the object of a query answer into the caller's structure. list_room is the number of bytes
// behind the fixed part and bounds how many queue entries are read.
void fill_attr(const plix_device *sdev, const uint8_t *obj, size_t list_room, plix_virtio_net_device_attr *attr)
{
	plix_virtio_device_attr &v = attr->vattr;
	plix_pci_attr pci = {};

	// PCI_PARAMS is a bit position, and the division by 8 makes it the byte offset for the
	// pointer. The parameters pass through a temporary plix_pci_attr so that one decoder serves
	// every user of that block.
	plix_get_pci_attr(&pci, obj + d::PCI_PARAMS / 8);
	plix_set_pci_attr_to_vattr(&v, &pci);
	v.q_conf_list_size = static_cast<uint16_t>(get(obj, 0, d::q_configuration_list_size));
	v.device_feature = get(obj, 0, d::device_feature);
	v.driver_feature = get(obj, 0, d::driver_feature);
	v.msix_config = static_cast<uint16_t>(get(obj, 0, d::msix_config));
	v.num_queues = static_cast<uint16_t>(get(obj, 0, d::num_queues));
	v.max_queue_size = static_cast<uint16_t>(get(obj, 0, d::max_queue_size));
	v.pci_bdf = static_cast<uint16_t>(get(obj, 0, d::pci_bdf));
	v.status = static_cast<uint8_t>(get(obj, 0, d::device_status));
	v.config_generation = static_cast<uint8_t>(get(obj, 0, d::config_generation));
	v.device_feature_select = static_cast<uint8_t>(get(obj, 0, d::device_feature_select));
	v.driver_feature_select = static_cast<uint8_t>(get(obj, 0, d::driver_feature_select));
	v.queue_select = static_cast<uint16_t>(get(obj, 0, d::queue_select));
	v.admin_queue_num = static_cast<uint16_t>(get(obj, 0, d::admin_queue_num));
	v.admin_queue_index = static_cast<uint16_t>(get(obj, 0, d::admin_queue_index));
	v.enabled = get(obj, 0, d::enabled) != 0;
	v.reset = get(obj, 0, d::reset) != 0;
	v.dynamic_vf_msix_reset = get(obj, 0, d::dynamic_vf_msix_reset) != 0;
	v.dynamic_vf_db_reset = get(obj, 0, d::dynamic_vf_db_reset) != 0;
	v.num_free_dynamic_vfs_msix = static_cast<uint16_t>(get(obj, 0, d::num_free_dynamic_vfs_msix));
	v.num_free_dynamic_vfs_db = static_cast<uint16_t>(get(obj, 0, d::num_free_dynamic_vfs_db));
	v.pci_hotplug_state = static_cast<uint8_t>(get(obj, 0, d::pci_hotplug_state));
	v.hot_plug_unplug_host_awareness_mode =
		static_cast<uint8_t>(get(obj, 0, d::hot_plug_unplug_host_awareness_mode));

	// With no queues the array may be null, so the list is left unread.
	// plix_virtio_net_modify_device uses this form to fetch the scalars alone.
	if (attr->queues)
		read_queues(sdev, obj, list_room, v.q_conf_list_size, attr);

	// The device reports which fields it lets a modify change. The result becomes
	// mod_allowed_mask, against which later masks are checked.
	const uint64_t select = get(obj, 0, d::modify_field_select);
	attr->modifiable_fields = select & SELECT_SAME_BITS;
	if (select & select_bit(SELECT_Q_DESC))
		attr->modifiable_fields |= PLIX_VIRTIO_MOD_HP_HOST_AWARENESS_MODE;

	// The address is stored in two parts, the upper 32 bits and the lower 16. Parts 0x00112233 and
	// 0x4455 give 0x001122334455.
	attr->mac = get(obj, 0, d::mac_47_16) << 16 | get(obj, 0, d::mac_15_0);
	attr->status = static_cast<uint16_t>(get(obj, 0, d::net_status));
	attr->max_queue_pairs = static_cast<uint16_t>(get(obj, 0, d::max_virtqueue_pairs));
	attr->mtu = static_cast<uint16_t>(get(obj, 0, d::mtu));
	attr->hash_types = static_cast<uint16_t>(get(obj, 0, d::supported_hash_types_encode));
	attr->speed = static_cast<uint32_t>(get(obj, 0, d::speed_encode));
	attr->rss_max_key_size = static_cast<uint8_t>(get(obj, 0, d::rss_max_key_size));
	attr->crossed_vhca_mkey = static_cast<uint32_t>(get(obj, 0, d::emulated_device_crossed_vhca_mkey));
}

// Writes the queue list of a modify into the object at `obj` (which has room
// for `n` entries of the larger size).
void write_queues(const plix_device *sdev, uint64_t mask, const plix_virtio_net_device_attr *attr, size_t n,
		  uint8_t *obj, uint64_t &select)
{
	const bool v2 = sdev->sctx->virtio_net_caps.virtio_q_cfg_v2;
	// A version-1 modify gets here with entries only when this is true, so it writes whole
	// entries. Choosing single fields therefore works only with version 2.
	const bool all = mask & PLIX_VIRTIO_MOD_ALL_QUEUE_CFG;

	for (size_t i = 0; i < n; i++) {
		const plix_virtio_queue_attr &q = attr->q_attrs[i].vattr;
		unsigned base;

		if (v2) {
			// The entry's place in the list is i, but the queue it changes is q.idx, so idx must
			// be set for every entry sent; read_queues does that for the entries it fills. In
			// version 1 the place alone identifies the queue.
			base = d::Q_LIST + static_cast<unsigned>(i * d::Q_ENTRY_V2_LEN * 8);
			set(obj, base, d::queue_index, q.idx);
			if (all || (mask & PLIX_VIRTIO_MOD_VQ_CFG_Q_RESET))
				set(obj, base, d::queue_reset, q.reset);
			base += d::Q_V2_INNER;
		} else {
			base = d::Q_LIST + static_cast<unsigned>(i * d::Q_ENTRY_V1_LEN * 8);
		}
		if (all || (mask & PLIX_VIRTIO_MOD_VQ_CFG_Q_SIZE))
			set(obj, base, d::queue_size, q.size);
		if (all || (mask & PLIX_VIRTIO_MOD_VQ_CFG_Q_MSIX_VECTOR))
			set(obj, base, d::queue_msix_vector, q.msix_vector);
		if (all || (mask & PLIX_VIRTIO_MOD_VQ_CFG_Q_ENABLE))
			set(obj, base, d::queue_enable, q.enable);
		if (all || (mask & PLIX_VIRTIO_MOD_VQ_CFG_Q_NOTIFY_OFF))
			set(obj, base, d::queue_notify_off, q.notify_off);
		if (all || (mask & PLIX_VIRTIO_MOD_VQ_CFG_Q_DESC))
			set(obj, base, d::queue_desc, q.desc);
		if (all || (mask & PLIX_VIRTIO_MOD_VQ_CFG_Q_DRIVER))
			set(obj, base, d::queue_driver, q.driver);
		if (all || (mask & PLIX_VIRTIO_MOD_VQ_CFG_Q_DEVICE))
			set(obj, base, d::queue_device, q.device);
	}
	if (v2) {
		// Version 2 passes the caller's queue bits on unchanged, so the select value names exactly
		// the fields written above. The list then needs its version and length stated as well.
		select |= mask & (PLIX_VIRTIO_MOD_ALL_QUEUE_CFG | VQ_MODIFY_BITS);
		set(obj, 0, d::q_cfg_version, 1);
		set(obj, 0, d::q_configuration_list_size, n);
	} else {
		select |= PLIX_VIRTIO_MOD_ALL_QUEUE_CFG;
	}
}

} // namespace

} // namespace plix

using plix::get;
using plix::set;
namespace d = plix::dev_emu;

// Takes a pointer to the start of the PCI parameter block itself, so the fields are read from
// offset 0 and not from the start of the whole object.
extern "C" void plix_get_pci_attr(struct plix_pci_attr *attr, const void *pci_params)
{
	attr->device_id = static_cast<uint16_t>(get(pci_params, 0, d::device_id));
	attr->vendor_id = static_cast<uint16_t>(get(pci_params, 0, d::vendor_id));
	attr->revision_id = static_cast<uint8_t>(get(pci_params, 0, d::revision_id));
	attr->class_code = static_cast<uint32_t>(get(pci_params, 0, d::class_code));
	attr->subsystem_id = static_cast<uint16_t>(get(pci_params, 0, d::subsystem_id));
	attr->subsystem_vendor_id = static_cast<uint16_t>(get(pci_params, 0, d::subsystem_vendor_id));
	attr->num_of_vfs = static_cast<uint16_t>(get(pci_params, 0, d::num_of_vfs));
	attr->num_msix = static_cast<uint16_t>(get(pci_params, 0, d::num_msix));
}

// Copies from the register image into the PCI record, the opposite direction to
// plix_set_pci_attr_to_vattr. net_bar_update calls it after each successful query to keep the
// function's record current.
extern "C" void plix_set_pci_attr(struct plix_pci_attr *attr, const struct plix_virtio_device_attr *vattr)
{
	attr->device_id = vattr->device_id;
	attr->vendor_id = vattr->vendor_id;
	attr->revision_id = vattr->revision_id;
	attr->class_code = vattr->class_code;
	attr->subsystem_id = vattr->subsystem_id;
	attr->subsystem_vendor_id = vattr->subsystem_vendor_id;
	attr->num_msix = vattr->num_msix;
	attr->num_of_vfs = vattr->num_of_vfs;
}

// Copies from the decoded PCI block into the register image and touches only the fields the two
// structures share.
extern "C" void plix_set_pci_attr_to_vattr(struct plix_virtio_device_attr *vattr, const struct plix_pci_attr *attr)
{
	vattr->device_id = attr->device_id;
	vattr->vendor_id = attr->vendor_id;
	vattr->revision_id = attr->revision_id;
	vattr->class_code = attr->class_code;
	vattr->subsystem_id = attr->subsystem_id;
	vattr->subsystem_vendor_id = attr->subsystem_vendor_id;
	vattr->num_msix = attr->num_msix;
	vattr->num_of_vfs = attr->num_of_vfs;
}

// The caller sets queues and q_attrs before the call, and they limit what is written back. Zero
// queues with a null array is valid and returns the scalars only; a count above the device's limit
// is refused before anything is sent.
extern "C" int plix_virtio_net_query_device(struct plix_device *sdev, struct plix_virtio_net_device_attr *attr)
{
	if (!sdev || !attr || (attr->queues && !attr->q_attrs))
		return -EINVAL;
	const uint32_t max_queues = sdev->sctx->virtio_net_caps.max_emulated_virtqs;
	if (attr->queues > max_queues) {
		PLIX_LOG_ERR("queues(%d) is large than max_emulated_virtqs(%d)", static_cast<int>(attr->queues),
			     static_cast<int>(max_queues));
		return -EINVAL;
	}

	// Room is reserved at the larger entry size, so the answer fits whichever list version the
	// device uses.
	const size_t list_room = d::Q_ENTRY_MAX_LEN * attr->queues;
	const size_t outlen = d::MBOX_LEN + list_room;
	plix::c_ptr<uint8_t> out(static_cast<uint8_t *>(plix_calloc(1, outlen)));
	if (!out) {
		PLIX_LOG_ERR("Failed to calloc out");
		return -ENOMEM;
	}
	if (!plix::is_virtio_net_fn(sdev->pci))
		return -EINVAL;

	uint8_t in[d::MBOX_LEN] = {};
	fwif::put(in, fwif::hdr::OPCODE, fwif::op::QUERY_GENERAL_OBJECT);
	fwif::put(in, fwif::hdr::OP_MOD, fwif::obj::VIRTIO_NET_DEVICE_EMULATION);
	fwif::put(in, fwif::hdr::OBJ_ID, sdev->mdev.device_emulation->obj_id);
	set(in, plix::OBJ, d::vhca_id, plix_get_vhca_id(sdev));

	// The query carries no queue list, so the request has just the fixed size while the answer has
	// the list room added. On failure attr is left unchanged.
	int ret = plix_devx_obj_query(sdev->mdev.device_emulation, in, sizeof(in), out.get(), outlen);
	if (ret) {
		PLIX_LOG_ERR("Failed to query virtio device ret(%d)", ret);
		return ret;
	}
	plix::fill_attr(sdev, out.get() + plix::GENERAL_OBJ_HDR_LEN, list_room, attr);
	return 0;
}

// Builds one mailbox from the mask: each group copies its values and adds its bit to select, which
// tells the firmware which fields to take. A group added here needs both parts.
extern "C" int plix_virtio_modify_device(struct plix_device *sdev, enum plix_emulation_type type, uint64_t mask,
					 struct plix_virtio_device_attr *vattr)
{
	if (!sdev || !vattr || type != PLIX_VIRTIO_NET)
		return -EINVAL;
	// The whole request is refused if a single bit is not allowed. While mod_allowed_mask is still
	// zero this rejects every non-empty mask, so plix_virtio_net_modify_device fills it first.
	if (!plix::is_virtio_net_fn(sdev->pci) || (mask & ~sdev->mod_allowed_mask))
		return -EINVAL;

	// The net fields and the queue array are reached by stepping back from vattr, so the pointer
	// must be the member inside a full net structure and never a separate copy.
	const auto *attr = reinterpret_cast<const plix_virtio_net_device_attr *>(
		reinterpret_cast<const uint8_t *>(vattr) - offsetof(plix_virtio_net_device_attr, vattr));
	const uint64_t queue_mask = PLIX_VIRTIO_MOD_ALL_QUEUE_CFG |
				    (sdev->sctx->virtio_net_caps.virtio_q_cfg_v2 ? plix::VQ_MODIFY_BITS : 0);
	const bool with_queues = mask & queue_mask;
	/* The device reports its queue count; the caller's array may be shorter. */
	size_t n = 0;
	if (with_queues && attr->q_attrs) {
		// If the device reports 8 queues and the array holds 4, then 4 entries are sent. The
		// num_queues value must be current, so a query has to come before a queue modify.
		n = vattr->num_queues;
		if (n > attr->queues)
			n = attr->queues;
	}

	// Sized for the larger entry, as write_queues requires. Without a queue change n is zero and
	// only the fixed mailbox is sent.
	const size_t inlen = d::MBOX_LEN + n * d::Q_ENTRY_MAX_LEN;
	plix::c_ptr<uint8_t> in(static_cast<uint8_t *>(plix_calloc(1, inlen)));
	if (!in)
		return -ENOMEM;
	uint8_t *obj = in.get() + plix::GENERAL_OBJ_HDR_LEN;
	uint64_t select = 0;

	fwif::put(in.get(), fwif::hdr::OPCODE, fwif::op::MODIFY_GENERAL_OBJECT);
	fwif::put(in.get(), fwif::hdr::OP_MOD, fwif::obj::VIRTIO_NET_DEVICE_EMULATION);
	fwif::put(in.get(), fwif::hdr::OBJ_ID, sdev->mdev.device_emulation->obj_id);

	if (mask & PLIX_VIRTIO_MOD_DEV_STATUS) {
		set(obj, 0, d::device_status, vattr->status);
		select |= plix::select_bit(0);
	}
	if (mask & PLIX_VIRTIO_MOD_LINK_STATUS) {
		set(obj, 0, d::net_status, attr->status);
		select |= plix::select_bit(1);
	}
	if (mask & PLIX_VIRTIO_MOD_RESET) {
		set(obj, 0, d::reset, vattr->reset);
		select |= plix::select_bit(2);
	}
	if (mask & PLIX_VIRTIO_MOD_PCI_COMMON_CFG) {
		set(obj, 0, d::device_feature, vattr->device_feature);
		set(obj, 0, d::num_queues, vattr->num_queues);
		set(obj, 0, d::max_queue_size, vattr->max_queue_size);
		// A single bit covers all three fields, so the caller must hold valid values for each of
		// them, not just for the one it wants to change.
		select |= plix::select_bit(3);
	}
	if (mask & PLIX_VIRTIO_MOD_ALL_DEV_CFG) {
		set(obj, 0, d::mac_47_16, (attr->mac >> 16) & 0xffffffffULL);
		set(obj, 0, d::mac_15_0, attr->mac & 0xffff);
		set(obj, 0, d::net_status, attr->status);
		set(obj, 0, d::max_virtqueue_pairs, attr->max_queue_pairs);
		set(obj, 0, d::mtu, attr->mtu);
		set(obj, 0, d::supported_hash_types_encode, attr->hash_types & 0xfff);
		set(obj, 0, d::speed_encode, attr->speed & 0xf);
		set(obj, 0, d::rss_max_key_size, attr->rss_max_key_size);
		set(obj, 0, d::rss_max_indirection_table_length, 0);
		// The link status is written along with the device configuration but has a select bit of
		// its own, so both are raised.
		select |= plix::select_bit(1) | plix::select_bit(4);
	}
	if (mask & PLIX_VIRTIO_MOD_ALL_DEV_FIELD) {
		set(obj, 0, d::device_feature, vattr->device_feature);
		set(obj, 0, d::driver_feature, vattr->driver_feature);
		set(obj, 0, d::msix_config, vattr->msix_config);
		set(obj, 0, d::num_queues, vattr->num_queues);
		set(obj, 0, d::device_status, vattr->status);
		set(obj, 0, d::config_generation, vattr->config_generation);
		set(obj, 0, d::max_queue_size, vattr->max_queue_size);
		set(obj, 0, d::device_feature_select, vattr->device_feature_select);
		set(obj, 0, d::driver_feature_select, vattr->driver_feature_select);
		set(obj, 0, d::queue_select, vattr->queue_select);
		set(obj, 0, d::admin_queue_num, vattr->admin_queue_num);
		set(obj, 0, d::admin_queue_index, vattr->admin_queue_index);
		// This bit stands for the whole group above, including the status and the driver's
		// selectors. Values in vattr that are out of date would overwrite newer ones.
		select |= plix::select_bit(6);
	}
	if (mask & PLIX_VIRTIO_MOD_NUM_MSIX) {
		set(obj, d::PCI_PARAMS, d::num_msix, vattr->num_msix);
		// The vector count lies inside the PCI parameter block, which is why its write uses that
		// base and not 0.
		select |= plix::select_bit(8);
	}
	if (mask & PLIX_VIRTIO_MOD_DYN_MSIX_RESET) {
		set(obj, 0, d::dynamic_vf_msix_reset, vattr->dynamic_vf_msix_reset);
		select |= plix::select_bit(9);
	}
	if (mask & PLIX_VIRTIO_MOD_PCI_HOTPLUG_STATE) {
		set(obj, 0, d::pci_hotplug_state, vattr->pci_hotplug_state);
		select |= plix::select_bit(10);
	}
	if (mask & PLIX_VIRTIO_MOD_DYN_DB_RESET) {
		set(obj, 0, d::dynamic_vf_db_reset, vattr->dynamic_vf_db_reset);
		select |= plix::select_bit(13);
	}
	if (mask & PLIX_VIRTIO_MOD_HP_HOST_AWARENESS_MODE) {
		set(obj, 0, d::hot_plug_unplug_host_awareness_mode, vattr->hot_plug_unplug_host_awareness_mode);
		select |= plix::select_bit(plix::SELECT_Q_DESC);
	}
	// Runs last because it adds its own bits to select, which is stored right after it.
	if (with_queues)
		plix::write_queues(sdev, mask, attr, n, obj, select);
	set(obj, 0, d::modify_field_select, select);

	uint8_t out[plix::GENERAL_OBJ_OUT_LEN] = {};
	int ret = plix_devx_obj_modify(sdev->mdev.device_emulation, in.get(), inlen, out, sizeof(out));
	/* The firmware's status byte; a command that never reached the firmware
	 * has none and reports its own error instead of success. */
	if (out[0] || !ret)
		return out[0];
	return ret;
}

extern "C" int plix_virtio_net_modify_device(struct plix_device *sdev, uint64_t mask,
					     struct plix_virtio_net_device_attr *attr)
{
	if (!sdev || !attr)
		return -EINVAL;
	// The allowed mask is fetched once, on the first modify, with a query that asks for no queues.
	// It is then kept in the device object, so a device that is closed and reopened starts again
	// without it.
	if (!sdev->mod_allowed_mask) {
		plix_virtio_net_device_attr probe = {};
		int ret = plix_virtio_net_query_device(sdev, &probe);
		if (ret)
			return ret;
		sdev->mod_allowed_mask = probe.modifiable_fields;
	}
	return plix_virtio_modify_device(sdev, PLIX_VIRTIO_NET, mask, &attr->vattr);
}
