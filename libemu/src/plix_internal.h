// Internals shared by the emulation context's source files.
#pragma once

#include <zarnik/zarnik_mutex_guard.h>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <memory>

#include <fwif/cmd.h>
#include <fwif/layout.h>
#include <fwif/opcodes.h>

#include "plix/plix_context.h"

extern "C" {
// Zeroed allocation of every table and mailbox of the library, and the
// pause between two reopening attempts after a function-level reset
// (plix_sys.cc, apart from their callers so that tests can wrap them).
void *plix_calloc(size_t nmemb, size_t size);
int plix_flr_sleep(unsigned int usec);
}

namespace plix {

struct free_deleter {
	void operator()(void *p) const { free(p); }
};
template <typename T> using c_ptr = std::unique_ptr<T, free_deleter>;

using zarnik::mutex_guard;

namespace op = fwif::op;
namespace hdr = fwif::hdr;

// Runs a general command on the manager's verbs context. A failure (a non-zero
// return or a non-zero status byte) is logged with the uniform warning line;
// the result is then the command's negative errno (-EIO for a bare status),
// errno as the command left it.
inline int devx_cmd(ibv_context *ctx, const void *in, size_t inlen, void *out, size_t outlen,
		    const fwif::Site &site = fwif::Site::here())
{
	return fwif::general_cmd(ctx, in, inlen, out, outlen, fwif::kEmulation, site);
}

// Emulated-functions answers: a 16-byte header and 8-byte entries.
constexpr size_t FUNC_HDR_LEN = fwif::funcs::HDR_LEN;
constexpr size_t FUNC_ENTRY_LEN = fwif::funcs::ENTRY_LEN;

// Output size for `n` functions: (n + 2) * 8 bytes.
constexpr size_t func_out_len(size_t n) { return (n + 2) * FUNC_ENTRY_LEN; }

struct func_entry {
	uint16_t pci_bdf;
	uint16_t vhca_id;
	bool hotplug_function;
	bool max_num_vfs_valid;
	bool vf_exist;
	uint16_t max_num_vfs;
};

// Queries the emulated functions: PLIX_VIRTIO_NET_PF lists the PFs,
// PLIX_VIRTIO_NET_VF the VFs of the PF `pf_vhca_id`. -22 for another type.
int query_functions(plix_context *sctx, plix_pci_type type, uint16_t pf_vhca_id, void *out,
		    size_t outlen);
// The number of functions the answer reports.
uint16_t func_reported(const void *out);
// The number of entries that can be read: the reported count, bounded by
// what the output buffer holds.
size_t func_readable(const void *out, size_t outlen);
func_entry func_get(const void *out, size_t idx);

// Fills `pci` from an answer: the entry of its vhca id, or entry `id` when it
// has none yet. -19 when no readable entry fits.
int pci_info_from_answer(plix_pci *pci, const void *out, size_t outlen);

// Reads the function's VUID into pci->vuid (left empty on failure).
void query_vuid(plix_pci *pci);

// "%02x:%02x.%d" of a bus address.
void format_pci_number(plix_pci_bdf bdf, char *buf, size_t len);

// Sends HOTUNPLUG_DEVICE for `vhca_id`: 0, the status byte, or a negative errno.
int send_hotunplug(plix_context *sctx, uint16_t vhca_id);

// Frees the VF table of a PF.
void free_vfs(plix_pci *pf);

} // namespace plix
