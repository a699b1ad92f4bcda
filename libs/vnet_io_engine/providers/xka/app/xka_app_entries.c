/*
 * The device application's entry table, generated from the entry list: one
 * unpack function per entry point (the name the host registers), which loads
 * the argument from the buffer (8 bytes, or 1 byte zero-extended) and runs
 * the entry point; and the runtime SDK version of every device source file.
 *
 * An entry point whose device code has not landed yet has a weak default
 * here that puts the process in error (a store no memory backs: the
 * runtime's fault handling then runs the process's error handler), so a
 * host that calls it sees the failure through the runtime's error status.
 */
#include "zembra/zembra_dev.h"
#include "zarnik_xka/zarnik_xka_layout.h"
#include "xka_app.h"

/* The address the not-yet-built entry points store to: in the first page,
 * which no memory backs. */
static volatile uint64_t *volatile zarnik_xka_no_memory = (volatile uint64_t *)0x10;

static uint64_t zarnik_xka_not_built(void)
{
	*zarnik_xka_no_memory = 0;
	return ZARNIK_XKA_DEV_EFAULT;
}

#define ZARNIK_XKA_DEFAULT_ENTRY(file, entry, kind, arg_size)                                      \
	__attribute__((weak)) uint64_t entry(uint64_t arg)                                         \
	{                                                                                          \
		(void)arg;                                                                         \
		return zarnik_xka_not_built();                                                     \
	}
ZARNIK_XKA_ENTRIES(ZARNIK_XKA_DEFAULT_ENTRY)

#define ZARNIK_XKA_UNPACK(file, entry, kind, arg_size)                                             \
	ZEMBRA_DEV_ENTRY uint64_t _xkacc_zembra_dev_arg_unpack_##entry(const void *arg_buf);       \
	uint64_t _xkacc_zembra_dev_arg_unpack_##entry(const void *arg_buf)                         \
	{                                                                                          \
		uint64_t v = 0;                                                                    \
		memcpy(&v, arg_buf, (arg_size) < 8 ? (arg_size) : 8);                              \
		return entry(v);                                                                   \
	}
ZARNIK_XKA_ENTRIES(ZARNIK_XKA_UNPACK)

/* One word per device source file: the runtime SDK version it was built
 * against. */
#define ZARNIK_XKA_FILE_VERSION(file) ZARNIK_XKA_ZEMBRA_VERSION,
__attribute__((section(".zembra_dev_ver"), used)) const uint64_t zarnik_xka_dev_ver[] = {
	ZARNIK_XKA_FILES(ZARNIK_XKA_FILE_VERSION)};
