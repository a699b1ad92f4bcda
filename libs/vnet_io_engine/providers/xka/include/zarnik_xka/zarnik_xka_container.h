/*
 * The container sections of libprovider-xka that carry the device
 * application: the device image, its signature and its process attributes.
 * Each section opens with the same 56-byte header (little-endian) followed by
 * its payload.
 */
#ifndef ZARNIK_XKA_CONTAINER_H
#define ZARNIK_XKA_CONTAINER_H

#include <stddef.h>
#include <stdint.h>

#include "zarnik_xka_layout.h"

#ifdef __cplusplus
extern "C" {
#endif

#define ZARNIK_XKA_CONTAINER_MAGIC "XQFATBIN"
#define ZARNIK_XKA_CONTAINER_HW_MODEL 2u
#define ZARNIK_XKA_PAYLOAD_IMAGE 0u
#define ZARNIK_XKA_PAYLOAD_DATA 3u /* the signature and the process attributes */

struct zarnik_xka_container_hdr {
	char magic[8];           /* "XQFATBIN", no terminator */
	uint32_t format_a;       /* 1 */
	uint32_t format_b;       /* 1 */
	uint32_t reserved0;
	uint32_t reserved1;
	uint32_t hw_model;       /* 2 */
	uint32_t payload_kind;   /* ZARNIK_XKA_PAYLOAD_* */
	uint64_t payload_offset; /* from the header's start: 56 */
	uint64_t payload_size;
	uint64_t reserved2;
};
ZARNIK_XKA_ASSERT(sizeof(struct zarnik_xka_container_hdr) == 56, "container header is 56 bytes");
ZARNIK_XKA_ASSERT(offsetof(struct zarnik_xka_container_hdr, hw_model) == 24, "hw_model at 24");
ZARNIK_XKA_ASSERT(offsetof(struct zarnik_xka_container_hdr, payload_offset) == 32, "payload_offset at 32");
ZARNIK_XKA_ASSERT(offsetof(struct zarnik_xka_container_hdr, payload_size) == 40, "payload_size at 40");

/* Signature payload: u64 length 0, then 65536 zero bytes (unsigned). */
#define ZARNIK_XKA_SIG_BYTES 65536u
#define ZARNIK_XKA_SIG_PAYLOAD_SIZE (8u + ZARNIK_XKA_SIG_BYTES)

/* Process-attribute payload: u64 record count 1, u64 record size 1016, one
 * record (u32 0, u32 240, the rest zero), zero-padded to 1040 bytes. */
#define ZARNIK_XKA_PROC_ATTR_RECORD_SIZE 1016u
#define ZARNIK_XKA_PROC_ATTR_PAYLOAD_SIZE 1040u
#define ZARNIK_XKA_PROC_ATTR_VALUE 240u

/* The application's record in __xkacc_elf_attrs (64 bytes). */
struct zarnik_xka_elf_attr {
	uint32_t hw_model;
	uint32_t reserved;
	uint64_t os_version;
	uint64_t image;          /* address of the image payload */
	uint64_t image_size;
	uint64_t sig;            /* address of the signature bytes (after the length word) */
	uint64_t sig_size_addr;  /* address of the signature length word */
	uint64_t proc_attr;      /* address of the process-attribute record */
	uint64_t proc_attr_size_addr; /* address of the record-size word */
};
ZARNIK_XKA_ASSERT(sizeof(struct zarnik_xka_elf_attr) == 64, "ELF attribute record is 64 bytes");

#ifdef __cplusplus
}
#endif

#endif
