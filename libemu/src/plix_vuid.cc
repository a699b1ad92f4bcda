// The VUID of an emulated function.
#include <cstring>

#include "plix/plix_log.h"
#include "plix/plix_mbox.h"
#include "plix_internal.h"

namespace plix {

namespace {

constexpr size_t VUID_OUT_LEN = 192;
constexpr size_t VUID_ENTRIES_OFF = 64;
constexpr size_t VUID_ENTRY_LEN = 128;
static_assert(VUID_ENTRIES_OFF + VUID_ENTRY_LEN <= VUID_OUT_LEN);
static_assert(PLIX_VUID_LEN == VUID_ENTRY_LEN);

} // namespace

void query_vuid(plix_pci *pci)
{
	plix_context *sctx = pci->sctx;

	pci->vuid[0] = '\0';
	if (!sctx || !sctx->vuid_supported)
		return;

	c_ptr<uint8_t> out(static_cast<uint8_t *>(plix_calloc(1, VUID_OUT_LEN)));
	if (!out) {
		PLIX_LOG_WARN("Alloc memory for output structure failed\n");
		return;
	}

	uint8_t in[CMD_HDR_LEN] = {};
	plix_mbox_set(in, 0, 16, CMD_QUERY_VUID);
	/* query_vfs_vuid stays 0: the function's own VUID. */
	plix_mbox_set(in, 112, 16, static_cast<uint16_t>(pci->mpci.vhca_id));

	int ret = devx_cmd(sctx->context, in, sizeof(in), out.get(), VUID_OUT_LEN);
	if (ret) {
		PLIX_LOG_WARN("Query functions info failed, ret:%d\n", ret);
		return;
	}
	if (plix_mbox_get(out.get(), 496, 16) != 1) {
		PLIX_LOG_WARN("Failed to set vuid.\n");
		return;
	}

	const char *entry = reinterpret_cast<const char *>(out.get() + VUID_ENTRIES_OFF);
	const size_t len = strnlen(entry, sizeof(pci->vuid) - 1);

	memcpy(pci->vuid, entry, len);
	pci->vuid[len] = '\0';
}

} // namespace plix
