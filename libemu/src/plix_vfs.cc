// The VF table of a PF.
#include <cerrno>
#include <chrono>
#include <cstdint>
#include <thread>

#include "plix_internal.h"

namespace plix {

void free_vfs(plix_pci *pf)
{
	free(pf->vfs);
	pf->vfs = nullptr;
	pf->num_vfs = 0;
}

} // namespace plix

// The pause is in microseconds, so the starting value is one second.
struct plix_timing plix_timing_in_force = {1000 * 1000};

// The old table is freed before anything can fail, so every error return leaves the PF with no
// VFs, and earlier pointers into the table are dead even when the count is unchanged. A count of
// zero is a plain removal and succeeds without a query.
extern "C" int plix_rescan_vfs(struct plix_pci *pf, int num_vfs)
{
	plix::free_vfs(pf);
	std::this_thread::sleep_for(std::chrono::microseconds(plix_timing_in_force.vf_rescan_pause_us));

	if (num_vfs == 0)
		return 0;
	if (num_vfs < 0 || num_vfs > UINT16_MAX)
		return -EINVAL;

	const size_t n = static_cast<size_t>(num_vfs);
	const size_t outlen = plix::func_out_len(n);
	plix::c_ptr<uint8_t> out(static_cast<uint8_t *>(plix_calloc(1, outlen)));
	if (!out)
		return -ENOMEM;
	int ret = plix::query_functions(pf->sctx, PLIX_VIRTIO_NET_VF,
					static_cast<uint16_t>(pf->mpci.vhca_id), out.get(), outlen);
	if (ret)
		return ret;

	plix::c_ptr<plix_pci> vfs(static_cast<plix_pci *>(plix_calloc(n, sizeof(plix_pci))));
	if (!vfs)
		return -ENOMEM;

	const plix_pci_type type = pf->type == PLIX_VIRTIO_NET_PF ? PLIX_VIRTIO_NET_VF : pf->type;
	if (type != PLIX_VIRTIO_NET_PF && type != PLIX_VIRTIO_NET_VF)
		return -EINVAL;

	for (size_t i = 0; i < n; i++) {
		plix_pci *vf = &vfs.get()[i];
		/* The output holds n entries, so entry i is inside it. */
		const plix::func_entry f = plix::func_get(out.get(), i);

		vf->type = type;
		vf->sctx = pf->sctx;
		vf->plugged = true;
		vf->id = static_cast<int>(i);
		vf->num_vfs = 0;
		vf->parent = pf;
		vf->pci_bdf = f.pci_bdf;
		plix::format_pci_number(f.pci_bdf, vf->pci_number, sizeof(vf->pci_number));
		vf->mpci.vhca_id = f.vhca_id;
		plix::query_vuid(vf);
	}
	// The table is attached only once every entry is filled. Until then the owning pointer frees
	// it on an early return, and num_vfs stays zero.
	pf->vfs = vfs.release();
	pf->num_vfs = num_vfs;
	return 0;
}
