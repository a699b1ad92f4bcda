/* The accelerator core dump file zembra_coredump_create writes: this header,
 * then `num_blocks` blocks of device memory, each a zembra_dump_block and its
 * bytes. Little-endian. */
#ifndef ZEMBRA_ZEMBRA_DUMP_H
#define ZEMBRA_ZEMBRA_DUMP_H

#include <stdint.h>

#define ZEMBRA_DUMP_MAGIC "ZMBRCORE"
#define ZEMBRA_DUMP_VERSION 1u

struct zembra_dump_header {
	char magic[8];         /* ZEMBRA_DUMP_MAGIC, no terminator */
	uint32_t version;      /* ZEMBRA_DUMP_VERSION */
	uint32_t err_status;   /* zembra_err_status_get's value */
	uint64_t heap_base;
	uint64_t heap_size;
	uint64_t fault_addr;   /* where the failed thread faulted, 0 when unknown */
	uint64_t fault_tls;    /* its thread-local record */
	uint32_t num_blocks;   /* allocated blocks that follow */
	uint32_t truncated;    /* 1: blocks were left out (the dump's size limit) */
	char process[64];      /* the process's name */
	char function[64];     /* the entry point that faulted */
};

struct zembra_dump_block {
	uint64_t daddr;
	uint64_t size;
};

#ifdef __cplusplus
static_assert(sizeof(struct zembra_dump_header) == 184, "dump header layout");
static_assert(sizeof(struct zembra_dump_block) == 16, "dump block layout");
#endif

#endif
