/*
 * Direct-verbs access to the adapter firmware's command interface.
 * Mailboxes are big-endian byte arrays as the firmware lays them out.
 */
#ifndef QOR5_QOR5DV_H
#define QOR5_QOR5DV_H

#include <stdbool.h>
#include <stddef.h>
#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

struct ibv_context;
struct ibv_device;

/* Context flag: open the device with firmware command access. */
enum {
	QOR5DV_CONTEXT_FLAGS_DEVX = 1,
};

struct qor5dv_context_attr {
	uint32_t flags;     /* QOR5DV_CONTEXT_FLAGS_* */
	uint64_t comp_mask;
};

/* Whether the device is one of the adapter's (and so takes direct-verbs calls). */
bool qor5dv_is_supported(struct ibv_device *device);

/* Opens the device; null with errno set on failure. */
struct ibv_context *qor5dv_open_device(struct ibv_device *device, struct qor5dv_context_attr *attr);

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
