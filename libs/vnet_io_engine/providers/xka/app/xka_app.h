/* The device application's own declarations: every entry point takes its
 * 64-bit argument and returns the value a synchronous call reports. */
#ifndef ZARNIK_XKA_APP_H
#define ZARNIK_XKA_APP_H

#include <stdint.h>

#include "zarnik_xka/zarnik_xka_entries.h"

#ifdef __cplusplus
extern "C" {
#endif

#define ZARNIK_XKA_DECLARE_ENTRY(file, entry, kind, arg_size) uint64_t entry(uint64_t arg);
ZARNIK_XKA_ENTRIES(ZARNIK_XKA_DECLARE_ENTRY)
#undef ZARNIK_XKA_DECLARE_ENTRY

#ifdef __cplusplus
}
#endif

#endif
