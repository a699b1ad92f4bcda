// The VUID of an emulated function.
#include <cstring>

#include "plix/plix_log.h"
#include "plix_internal.h"

namespace plix {

namespace {

namespace v = fwif::vuid;
static_assert(PLIX_VUID_LEN == v::ENTRY_LEN);

} // namespace

void query_vuid(plix_pci *pci)
{
	plix_context *sctx = pci->sctx;

	// Clearing the string first means every early return below leaves an empty VUID, which is the
	// caller's sign of failure since nothing is returned.
	pci->vuid[0] = '\0';
	if (!sctx || !sctx->vuid_supported)
		return;

	c_ptr<uint8_t> out(static_cast<uint8_t *>(plix_calloc(1, v::OUT_LEN)));
	if (!out) {
		PLIX_LOG_WARN("Alloc memory for output structure failed\n");
		return;
	}

	uint8_t in[v::IN_LEN] = {};
	fwif::put(in, fwif::hdr::OPCODE, fwif::op::QUERY_VUID);
	/* query_vfs_vuid stays 0: the function's own VUID. */
	fwif::put(in, v::VHCA_ID, static_cast<uint16_t>(pci->mpci.vhca_id));

	int ret = devx_cmd(sctx->context, in, sizeof(in), out.get(), v::OUT_LEN);
	if (ret) {
		PLIX_LOG_WARN("Query functions info failed, ret:%d\n", ret);
		return;
	}
	// The query names one function, so any other count is handled as a failed query.
	if (fwif::get(out.get(), v::NUM_OF_ENTRIES) != 1) {
		PLIX_LOG_WARN("Failed to set vuid.\n");
		return;
	}

	const char *entry = reinterpret_cast<const char *>(out.get() + v::ENTRIES_OFF);
	// The length stops one short of the buffer, so an entry that fills its field without a NUL
	// still leaves room for the terminator.
	const size_t len = strnlen(entry, sizeof(pci->vuid) - 1);

	memcpy(pci->vuid, entry, len);
	pci->vuid[len] = '\0';
}

} // namespace plix
