/*
 * The plug-in's side of the device application: the application is created
 * in the accelerator runtime when the plug-in is loaded, from the container
 * sections the build placed in the plug-in, and its entry points are
 * registered one by one. Everything is generated from the one entry list.
 *
 * Per entry point there is a host identity (an empty function whose address
 * names the entry point in runtime calls), a pack function that stores the
 * call's argument into the argument buffer, and a register function. The
 * per-file register functions run in the device program's file order.
 *
 * Registration reports nothing: a failed create leaves the handle null and
 * the provider's start then fails when it creates its process.
 */
#include <stdarg.h>
#include <stdint.h>
#include <string.h>

#include <zembra/zembra.h>

#include "zarnik_xka/zarnik_xka_container.h"
#include "zarnik_xka/zarnik_xka_entries.h"
#include "xka_register.h"

#define XKA_EXPORT __attribute__((visibility("default")))

/* The created application; the provider creates its process from it. */
XKA_EXPORT zembra_app zarnik_controller_xka_app;

/* The slot the runtime writes the created handle into. */
zembra_app __xkacc_zarnik_controller_xka_app_app_ptrs[1];

/* The runtime versions the application was built for: 26.7 and 25.10. */
const struct zembra_ver_info __xkacc_ver_info[2] = {
	{0x1A070000u, 0},
	{ZARNIK_XKA_ZEMBRA_VERSION, 0},
};

/* The runtime's own device functions, where the runtime library has them. */
extern int _xkacc_lib_libzembra_dev_register_all(zembra_app app) __attribute__((weak));

/* Host identities: one empty function per entry point. */
#define XKA_IDENTITY(file, entry, kind, arg_size)                                                  \
	XKA_EXPORT void entry(void) __attribute__((noinline, used));                               \
	void entry(void)                                                                           \
	{                                                                                          \
		__asm__ volatile("" ::: "memory");                                                 \
	}
ZARNIK_XKA_ENTRIES(XKA_IDENTITY)

/* Pack functions: a 64-bit value, or for a one-byte argument an int stored
 * as 1 when non-zero and 0 otherwise. */
#define XKA_PACK(file, entry, kind, arg_size)                                                      \
	XKA_EXPORT void _xkacc_pack_##file##_##entry(void *arg_buf, ...);                          \
	void _xkacc_pack_##file##_##entry(void *arg_buf, ...)                                      \
	{                                                                                          \
		va_list ap;                                                                        \
		va_start(ap, arg_buf);                                                             \
		if ((arg_size) == 1) {                                                             \
			*(uint8_t *)arg_buf = va_arg(ap, int) != 0;                                \
		} else {                                                                           \
			const uint64_t v = va_arg(ap, uint64_t);                                   \
			memcpy(arg_buf, &v, sizeof(v));                                            \
		}                                                                                  \
		va_end(ap);                                                                        \
	}
ZARNIK_XKA_ENTRIES(XKA_PACK)

/* Register functions: the plain unpack name, then once the file-qualified
 * one. */
#define XKA_REGISTER(file, entry, kind, arg_size)                                                  \
	int _xkacc_register_##file##_##entry(zembra_app app)                                       \
	{                                                                                          \
		int ret = zembra_func_pup_register(app, #entry, ZARNIK_XKA_UNPACK_PREFIX #entry,   \
						   entry, (arg_size), _xkacc_pack_##file##_##entry); \
		if (ret)                                                                           \
			ret = zembra_func_pup_register(app, #entry,                                \
						       ZARNIK_XKA_UNPACK_PREFIX #file "_" #entry,  \
						       entry, (arg_size),                          \
						       _xkacc_pack_##file##_##entry);              \
		return ret;                                                                        \
	}
ZARNIK_XKA_ENTRIES(XKA_REGISTER)

/* The entry points of every file in registration order. */
struct xka_entry_reg {
	const char *file;
	int (*reg)(zembra_app app);
};
#define XKA_REG_ROW(file, entry, kind, arg_size) {#file, _xkacc_register_##file##_##entry},
static const struct xka_entry_reg xka_entry_regs[] = {ZARNIK_XKA_ENTRIES(XKA_REG_ROW)};

static int xka_file_register_all(const char *file, zembra_app app)
{
	int ret = 0;
	for (size_t i = 0; i < sizeof(xka_entry_regs) / sizeof(xka_entry_regs[0]); i++)
		if (strcmp(xka_entry_regs[i].file, file) == 0)
			ret = xka_entry_regs[i].reg(app);
	return ret;
}

#define XKA_FILE_REGISTER(file)                                                                    \
	int _xkacc_file_zarnik_xka_##file##_register_all(zembra_app app)                           \
	{                                                                                          \
		return xka_file_register_all(#file, app);                                          \
	}
ZARNIK_XKA_FILES(XKA_FILE_REGISTER)

/* The ELF attribute record, placed with the container sections. */
extern const struct zarnik_xka_elf_attr __xkacc_elf_attrs;

__attribute__((constructor)) void _xkacc_app_zarnik_controller_xka_app_register_all(void)
{
	const struct zarnik_xka_elf_attr *ea = &__xkacc_elf_attrs;
	struct zembra_app_attr attr = {
		.ver_info = __xkacc_ver_info,
		.num_ver_info = 2,
		.os_version = ea->os_version,
		.name = ZARNIK_XKA_APP_NAME,
		.image = (const void *)(uintptr_t)ea->image,
		.image_size = ea->image_size,
		.sig = (const void *)(uintptr_t)ea->sig,
		.sig_size = *(const uint64_t *)(uintptr_t)ea->sig_size_addr,
		.proc_attr = (const void *)(uintptr_t)ea->proc_attr,
		.proc_attr_size = *(const uint64_t *)(uintptr_t)ea->proc_attr_size_addr,
	};
	__xkacc_zarnik_controller_xka_app_app_ptrs[0] = NULL;
	(void)zembra_app_create(&attr, &__xkacc_zarnik_controller_xka_app_app_ptrs[0]);
	zembra_app app = __xkacc_zarnik_controller_xka_app_app_ptrs[0];
	if (app) {
		(void)zembra_app_hw_model_register(app, ea->hw_model);
#define XKA_CALL_FILE(file) (void)_xkacc_file_zarnik_xka_##file##_register_all(app);
		ZARNIK_XKA_FILES(XKA_CALL_FILE)
#undef XKA_CALL_FILE
		if (_xkacc_lib_libzembra_dev_register_all)
			(void)_xkacc_lib_libzembra_dev_register_all(app);
	}
	zarnik_controller_xka_app = app;
}

__attribute__((destructor)) void _xkacc_zarnik_controller_xka_app_deregister_all(void)
{
	if (zarnik_controller_xka_app)
		(void)zembra_app_destroy(zarnik_controller_xka_app);
	zarnik_controller_xka_app = NULL;
	__xkacc_zarnik_controller_xka_app_app_ptrs[0] = NULL;
}
