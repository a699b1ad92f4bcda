// A vector's entry as a test sees it, and the calls that reach the table
// through the loaded plug-in.
#pragma once

#include <cstdint>

#include <vnet_io_engine/zarnik_prov.h>
#include <zarnik/zarnik_export.h>

extern "C" {
struct zarnik_xka_msix_view {
	uint32_t msix_refcount;
	uint32_t cqn;
	uint32_t eqn;
	bool eq;
	bool alias_eq;
	bool releasing;
};
// Takes vector `vector` for queue `idx` of kind `type` with the device's
// attributes (`field` null: for the device configuration), releases one
// reference, and reads an entry.
ZARNIK_EXPORT int zarnik_xka_msix_take(void *emu_dev_ctx, const zarnik_prov_emu_dev_init_attr *attr, int idx,
				       int type, uint16_t vector, uint16_t *field);
ZARNIK_EXPORT void zarnik_xka_msix_release(void *emu_dev_ctx, uint16_t vector);
ZARNIK_EXPORT int zarnik_xka_msix_entry_get(void *emu_dev_ctx, uint16_t vector, zarnik_xka_msix_view *out);
}
