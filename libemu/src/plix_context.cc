// Opening and closing the emulation context.
#include <cerrno>

#include <infiniband/verbs.h>
#include <qor5/qor5dv.h>

#include "plix/plix_log.h"
#include "plix_caps.h"
#include "plix_internal.h"

namespace {

// Releases what a context holds besides its verbs context and locks.
void release_tables(plix_context *sctx)
{
	plix_pfs_ctx &pfs = sctx->virtio_net_pfs;

	// Null when the table was never built. Clearing the pointer afterwards makes a second call
	// harmless.
	if (pfs.pfs) {
		// Visits every slot, including zeroed ones left when build_pf_table stopped early, so
		// free_vfs has to accept such entries.
		for (int i = 0; i < pfs.max_pfs; i++)
			plix::free_vfs(&pfs.pfs[i]);
		free(pfs.pfs);
		pfs.pfs = nullptr;
	}
}

// Builds the PF table from the firmware's list. Returns 0 or an errno value.
int build_pf_table(plix_context *sctx)
{
	plix_pfs_ctx &pfs = sctx->virtio_net_pfs;
	const size_t max_pfs = static_cast<size_t>(pfs.max_pfs);
	const size_t outlen = plix::func_out_len(max_pfs);

	pfs.dirty = true;
	pfs.pfs = static_cast<plix_pci *>(plix_calloc(max_pfs, sizeof(plix_pci)));
	plix::c_ptr<uint8_t> out(static_cast<uint8_t *>(plix_calloc(1, outlen)));
	// A table already allocated stays attached to the context here; the error path of plix_open
	// frees it through release_tables.
	if (!pfs.pfs || !out)
		return ENOMEM;

	int ret = plix::query_functions(sctx, PLIX_VIRTIO_NET_PF, 0, out.get(), outlen);
	if (ret)
		return -ret;

	const size_t reported = plix::func_reported(out.get());
	// The count comes from the firmware and bounds the second loop below. With room for 4 PFs, a
	// count of 5 would write past the table.
	if (reported > max_pfs)
		return EINVAL;

	// Every slot gets its identity, plugged or not. With 4 slots and 2 reported, slots 2 and 3
	// stay unplugged with vhca_id -1.
	for (size_t i = 0; i < max_pfs; i++) {
		plix_pci *pf = &pfs.pfs[i];

		pf->sctx = sctx;
		pf->type = PLIX_VIRTIO_NET_PF;
		pf->id = static_cast<int>(i);
		pf->mpci.vhca_id = -1;
	}
	for (size_t i = 0; i < reported; i++) {
		plix_pci *pf = &pfs.pfs[i];

		pf->plugged = true;
		if (plix::pci_info_from_answer(pf, out.get(), outlen))
			return ENODEV;
	}
	return 0;
}

// Everything after the verbs context is open. Returns 0 or an errno value.
int open_context(plix_context *sctx)
{
	if (plix::read_general_caps(sctx))
		return EAGAIN;
	if (!(sctx->emulation_caps & PLIX_VIRTIO_NET))
		return EINVAL;
	if (plix::read_virtio_net_caps(sctx))
		return EINVAL;
	// A failed hotplug query is fatal only when the general page announced hotplug.
	if (sctx->hotplug_supported && plix::read_hotplug_caps(sctx))
		return EINVAL;
	plix::read_general_caps_2(sctx);

	if (sctx->virtio_net_pfs.max_pfs > 0) {
		int err = build_pf_table(sctx);
		if (err)
			return err;
	}
	return 0;
}

} // namespace

extern "C" struct plix_context *plix_open(struct ibv_device *device)
{
	if (!qor5dv_is_supported(device)) {
		errno = EOPNOTSUPP;
		return nullptr;
	}

	qor5dv_context_attr attr = {};
	attr.flags = QOR5DV_CONTEXT_FLAGS_DEVX;
	ibv_context *ctx = qor5dv_open_device(device, &attr);
	if (!ctx) {
		errno = EAGAIN;
		return nullptr;
	}

	auto *sctx = static_cast<plix_context *>(plix_calloc(1, sizeof(plix_context)));
	if (!sctx) {
		ibv_close_device(ctx);
		errno = ENOMEM;
		return nullptr;
	}
	sctx->context = ctx;

	// Runs before the locks exist, which works because no other thread can see the context yet.
	int err = open_context(sctx);
	if (!err) {
		if (pthread_mutex_init(&sctx->lock, nullptr)) {
			err = ENOMEM;
		} else if (pthread_mutex_init(&sctx->hotplug_lock, nullptr)) {
			// The common error path below leaves locks alone, so the first one is undone here.
			pthread_mutex_destroy(&sctx->lock);
			err = ENOMEM;
		}
	}
	if (err) {
		release_tables(sctx);
		free(sctx);
		ibv_close_device(ctx);
		// Set last, since the cleanup calls above may change errno.
		errno = err;
		return nullptr;
	}
	LIST_INIT(&sctx->device_list);
	return sctx;
}

// Close all devices first: plix_close_device takes this context's lock and unlinks from its list.
// A null context is ignored.
extern "C" void plix_close(struct plix_context *sctx)
{
	if (!sctx)
		return;
	release_tables(sctx);
	pthread_mutex_destroy(&sctx->hotplug_lock);
	pthread_mutex_destroy(&sctx->lock);
	ibv_close_device(sctx->context);
	free(sctx);
}
