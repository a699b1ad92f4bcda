/* The host identities, pack and register functions of the device
 * application's entry points (generated from the entry list). */
#ifndef XKA_REGISTER_H
#define XKA_REGISTER_H

#include <zembra/zembra.h>

#include "zarnik_xka/zarnik_xka_entries.h"

#ifdef __cplusplus
extern "C" {
#endif

/* Declares the application handle and, by expanding the entry and file lists, the functions
   xka_register.c defines; its load-time constructor sets the handle, which stays null when
   creation yields none. */
extern zembra_app zarnik_controller_xka_app;

#define XKA_DECLARE(file, entry, kind, arg_size)                                                   \
	void entry(void);                                                                          \
	void _xkacc_pack_##file##_##entry(void *arg_buf, ...);                                     \
	int _xkacc_register_##file##_##entry(zembra_app app);
ZARNIK_XKA_ENTRIES(XKA_DECLARE)
#undef XKA_DECLARE

#define XKA_DECLARE_FILE(file) int _xkacc_file_zarnik_xka_##file##_register_all(zembra_app app);
ZARNIK_XKA_FILES(XKA_DECLARE_FILE)
#undef XKA_DECLARE_FILE

void _xkacc_app_zarnik_controller_xka_app_register_all(void);
/* Destroys the application only if the handle is set, then nulls it, so a repeated call does
   nothing more. */
void _xkacc_zarnik_controller_xka_app_deregister_all(void);

#ifdef __cplusplus
}
#endif

#endif
