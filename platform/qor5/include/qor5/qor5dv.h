/*
 * Direct-verbs access to the adapter firmware's command interface.
 * Mailboxes are big-endian byte arrays as the firmware lays them out.
 */
#ifndef QOR5_QOR5DV_H
#define QOR5_QOR5DV_H

#include <stddef.h>
#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

struct ibv_context;

/*
 * Runs one firmware general command: `in` of `inlen` bytes, answer into `out`
 * of `outlen` bytes (byte 0 status, bytes 4-7 syndrome). Returns 0, or a
 * negative errno with errno set (a firmware error status gives -EIO).
 */
int qor5dv_devx_general_cmd(struct ibv_context *context, const void *in, size_t inlen,
			    void *out, size_t outlen);

#ifdef __cplusplus
}
#endif

#endif
