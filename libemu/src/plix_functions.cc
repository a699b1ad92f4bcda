// The firmware's list of emulated functions and the PF table built from it.
#include <cerrno>
#include <cstdio>
#include <cstring>

#include "plix/plix_log.h"
#include "plix_internal.h"

namespace plix {

namespace fn = fwif::funcs;

// Asks the firmware which emulated functions exist, decodes the answer and keeps the PF table's
// PCI details up to date. The raw answer is read through func_readable and func_get, and
// pci_info_from_answer copies the matching entry into a plix_pci. plix_get_pf_list repeats the
// query only while the table is marked dirty, testing and clearing that mark under hotplug_lock.
int query_functions(plix_context *sctx, plix_pci_type type, uint16_t pf_vhca_id, void *out,
		    size_t outlen)
{
	uint8_t in[fn::IN_LEN] = {};

	fwif::put(in, fwif::hdr::OPCODE, fwif::op::QUERY_EMULATED_FUNCTIONS_INFO);
	switch (type) {
	case PLIX_VIRTIO_NET_PF:
		fwif::put(in, fwif::hdr::OP_MOD, fwif::func_op_mod::VIRTIO_NET_PFS);
		break;
	case PLIX_VIRTIO_NET_VF:
		fwif::put(in, fwif::hdr::OP_MOD, fwif::func_op_mod::VIRTIO_NET_VFS);
		fwif::put(in, fn::PF_VHCA_ID, pf_vhca_id);
		break;
	default:
		return -EINVAL;
	}
	return devx_cmd(sctx->context, in, sizeof(in), out, outlen);
}

uint16_t func_reported(const void *out)
{
	return static_cast<uint16_t>(fwif::get(out, fn::NUM_EMULATED_FUNCTIONS));
}

// Bounds the entry count by both the firmware's number and the buffer's size. If 6 functions are
// reported but only 4 entries fit, the result is 4; a buffer shorter than the header gives 0.
// func_get does no check itself, so its index must stay below this value.
size_t func_readable(const void *out, size_t outlen)
{
	if (outlen < FUNC_HDR_LEN)
		return 0;
	const size_t room = (outlen - FUNC_HDR_LEN) / FUNC_ENTRY_LEN;
	const size_t reported = func_reported(out);

	return reported < room ? reported : room;
}

func_entry func_get(const void *out, size_t idx)
{
	const uint8_t *e = static_cast<const uint8_t *>(out) + FUNC_HDR_LEN + idx * FUNC_ENTRY_LEN;
	func_entry f;

	f.pci_bdf = static_cast<uint16_t>(fwif::get(e, fn::PCI_BDF));
	f.vhca_id = static_cast<uint16_t>(fwif::get(e, fn::VHCA_ID));
	f.hotplug_function = fwif::get(e, fn::HOTPLUG_FUNCTION) != 0;
	f.max_num_vfs_valid = fwif::get(e, fn::MAX_NUM_VFS_VALID) != 0;
	f.vf_exist = fwif::get(e, fn::VF_EXIST) != 0;
	f.max_num_vfs = static_cast<uint16_t>(fwif::get(e, fn::MAX_NUM_VFS));
	return f;
}

void format_pci_number(plix_pci_bdf bdf, char *buf, size_t len)
{
	// The upper byte is the bus, the next five bits the device and the low three the function:
	// 0x0113 prints as 01:02.3.
	snprintf(buf, len, "%02x:%02x.%d", bdf >> 8, (bdf >> 3) & 0x1f, bdf & 0x7);
}

int pci_info_from_answer(plix_pci *pci, const void *out, size_t outlen)
{
	const size_t readable = func_readable(out, outlen);
	size_t idx;

	// A vhca_id of -1 means it is not known yet, so the PF's position in the list identifies it.
	// Afterwards the stored vhca_id is used, which still matches if the order of entries changes.
	if (pci->mpci.vhca_id == -1) {
		if (pci->id < 0 || static_cast<size_t>(pci->id) >= readable)
			return -ENODEV;
		idx = static_cast<size_t>(pci->id);
	} else {
		for (idx = 0; idx < readable; idx++)
			if (func_get(out, idx).vhca_id == pci->mpci.vhca_id)
				break;
		if (idx == readable)
			return -ENODEV;
	}

	// Both lookups have succeeded by this point, so a return of -ENODEV leaves pci untouched.
	const func_entry f = func_get(out, idx);

	pci->pci_bdf = f.pci_bdf;
	format_pci_number(f.pci_bdf, pci->pci_number, sizeof(pci->pci_number));
	pci->mpci.vhca_id = f.vhca_id;
	pci->num_vfs = 0;
	pci->hotplugged = f.hotplug_function;
	pci->max_num_vfs_valid = f.max_num_vfs_valid;
	// Without the valid flag, the previous max_num_vfs is kept.
	if (f.max_num_vfs_valid)
		pci->max_num_vfs = f.max_num_vfs;
	query_vuid(pci);
	return 0;
}

} // namespace plix

extern "C" int plix_get_pf_list(struct plix_context *sctx, enum plix_emulation_type type,
				struct plix_pci **pfs)
{
	if (type != PLIX_VIRTIO_NET)
		return 0;

	plix_pfs_ctx &table = sctx->virtio_net_pfs;
	const int max_pfs = table.max_pfs;
	int result = max_pfs;

	// The caller's array needs room for max_pfs pointers. They point into the table itself and are
	// filled in before the refresh, so a failed allocation or query still returns the full list.
	for (int i = 0; i < max_pfs; i++)
		pfs[i] = &table.pfs[i];

	plix::mutex_guard guard(&sctx->hotplug_lock);
	if (!table.dirty)
		return result;

	const size_t outlen = plix::func_out_len(static_cast<size_t>(max_pfs));
	plix::c_ptr<uint8_t> out(static_cast<uint8_t *>(plix_calloc(1, outlen)));
	if (!out) {
		PLIX_LOG_WARN("alloc memory for output structure failed\n\n");
		return result;
	}
	int ret = plix::query_functions(sctx, PLIX_VIRTIO_NET_PF, 0, out.get(), outlen);
	if (ret) {
		PLIX_LOG_WARN("query functions info failed, ret:%d\n\n", ret);
		return result;
	}

	for (int i = 0; i < max_pfs; i++) {
		plix_pci *pf = &table.pfs[i];

		// Only plugged functions with no PCI address yet need an entry; a zero pci_bdf stands for
		// not assigned.
		if (!pf->plugged || pf->pci_bdf != 0)
			continue;
		ret = plix::pci_info_from_answer(pf, out.get(), outlen);
		if (ret) {
			PLIX_LOG_WARN("pf get pci info failed, ret:%d\n\n", ret);
			// The count returned stops before the PF that failed: a failure at index 2 returns 2.
			// That PF still has a zero address, so the scan below keeps the table dirty and a
			// later call tries again.
			result = i;
			break;
		}
	}

	bool missing = false;
	for (int i = 0; i < max_pfs; i++)
		if (table.pfs[i].plugged && table.pfs[i].pci_bdf == 0)
			missing = true;
	// The firmware may answer before an address has been assigned. The mark is cleared only when
	// every plugged PF has a nonzero one.
	if (!missing)
		table.dirty = false;
	return result;
}

extern "C" void plix_update_pci_bdf(struct plix_pci *pci, plix_pci_bdf pci_bdf)
{
	if (pci->pci_bdf == pci_bdf)
		return;

	char old_number[PLIX_PCI_NUMBER_LEN];

	// The old text is saved before being overwritten, purely for the log message, and is
	// terminated by force so that printing it stays within the array.
	memcpy(old_number, pci->pci_number, sizeof(old_number));
	old_number[sizeof(old_number) - 1] = '\0';
	pci->pci_bdf = pci_bdf;
	plix::format_pci_number(pci_bdf, pci->pci_number, sizeof(pci->pci_number));
	PLIX_LOG_WARN("sctx:%p pci function(%d) pci_bdf changed from:%s to:%s\n\n", (void *)pci->sctx,
		      pci->id, old_number, pci->pci_number);
}
