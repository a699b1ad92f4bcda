/*
 * Virtqueues as a host's virtio driver lays them out in a function's host
 * memory (virtio 1.x): split rings (descriptor table, available ring, used
 * ring) and packed rings (one descriptor ring with the driver and device
 * event suppression areas), and virtio admin commands placed on them.
 *
 * Every int function returns 0 or a negative errno value.
 */
#ifndef QORSIM_HOST_VIRTQ_H
#define QORSIM_HOST_VIRTQ_H

#include <stdbool.h>
#include <stddef.h>
#include <stdint.h>

#include "qorsim_host.h"

#ifdef __cplusplus
extern "C" {
#endif

/* Descriptor flags. */
#define QORSIM_VIRTQ_DESC_F_NEXT 1
#define QORSIM_VIRTQ_DESC_F_WRITE 2
#define QORSIM_VIRTQ_DESC_F_INDIRECT 4
#define QORSIM_VIRTQ_PACKED_F_AVAIL (1u << 7)
#define QORSIM_VIRTQ_PACKED_F_USED (1u << 15)
#define QORSIM_VIRTQ_AVAIL_F_NO_INTERRUPT 1

/* One buffer of a chain: driver-readable, or device-writable with `write`. */
struct qorsim_host_vbuf {
	uint64_t addr;
	uint32_t len;
	bool write;
};

struct qorsim_host_split_vq {
	struct qorsim_host *host;
	uint16_t vhca_id;
	uint16_t size;  /* a power of two */
	uint64_t desc;  /* 16 x size bytes */
	uint64_t avail; /* flags, idx, ring[size], used_event */
	uint64_t used;  /* flags, idx, ring[size] of {id, len}, avail_event */
	uint16_t avail_idx; /* the driver's next available index */
	uint16_t last_used; /* the used index the driver has consumed up to */
	uint16_t next_desc; /* descriptors are taken in turn from here */
};

/* Allocates and zeroes the three areas: -EINVAL for a size that is not a
 * power of two from 1 to 32768. */
int qorsim_host_split_vq_init(struct qorsim_host *host, uint16_t vhca_id, uint16_t size,
			      struct qorsim_host_split_vq *vq);
void qorsim_host_split_vq_free(struct qorsim_host_split_vq *vq);
/* Writes descriptor `idx` as given (tests build malformed chains with it). */
int qorsim_host_split_vq_write_desc(struct qorsim_host_split_vq *vq, uint16_t idx, uint64_t addr, uint32_t len,
				    uint16_t flags, uint16_t next);
/* Places `n` buffers as one chain (readable ones first, as the standard
 * asks) in the next free descriptors, then makes the head available (the
 * ring entry before the index). The head index goes to `*head`. -ENOSPC when
 * the chain does not fit. */
int qorsim_host_split_vq_add(struct qorsim_host_split_vq *vq, const struct qorsim_host_vbuf *bufs, size_t n,
			     uint16_t *head);
/* Makes `head` available without writing descriptors. */
int qorsim_host_split_vq_publish(struct qorsim_host_split_vq *vq, uint16_t head);
/* The next used element: -EAGAIN when the device has not used one. */
int qorsim_host_split_vq_get_used(struct qorsim_host_split_vq *vq, uint32_t *id, uint32_t *len);
/* The used ring's index as the device last wrote it. */
int qorsim_host_split_vq_used_idx(struct qorsim_host_split_vq *vq, uint16_t *idx);
/* Sets or clears VIRTQ_AVAIL_F_NO_INTERRUPT. */
int qorsim_host_split_vq_no_interrupt(struct qorsim_host_split_vq *vq, bool on);

struct qorsim_host_packed_vq {
	struct qorsim_host *host;
	uint16_t vhca_id;
	uint16_t size;
	uint64_t desc;         /* 16 x size bytes: {addr, len, id, flags} */
	uint64_t driver_event; /* {desc_event_off_wrap, desc_event_flags} */
	uint64_t device_event;
	uint16_t next_avail;
	bool avail_wrap; /* starts at 1 */
	uint16_t next_used;
	bool used_wrap;
	uint16_t next_id;
	uint16_t chain_len[32768]; /* descriptors of each buffer id in flight */
};

int qorsim_host_packed_vq_init(struct qorsim_host *host, uint16_t vhca_id, uint16_t size,
			       struct qorsim_host_packed_vq *vq);
void qorsim_host_packed_vq_free(struct qorsim_host_packed_vq *vq);
/* Places a chain: every descriptor but the first, then the first one's
 * flags, which makes the whole chain available. The buffer id goes to `*id`. */
int qorsim_host_packed_vq_add(struct qorsim_host_packed_vq *vq, const struct qorsim_host_vbuf *bufs, size_t n,
			      uint16_t *id);
/* The next used buffer: -EAGAIN when there is none. */
int qorsim_host_packed_vq_get_used(struct qorsim_host_packed_vq *vq, uint32_t *id, uint32_t *len);

/*
 * Virtio admin commands (virtio 1.3, administration virtqueues). The driver-
 * readable part is the 24-byte header {le16 opcode, le16 group_type, u8
 * reserved[12], le64 group_member_id} and the command-specific data; the
 * device-writable part is the 8-byte status {le16 status, le16
 * status_qualifier, u8 reserved[4]} and the command-specific result. Each
 * part is allocated in the function's memory; `bufs` gets the chain (header,
 * data if any, status, result if any) and `*n` its length (at most 4).
 */
struct qorsim_host_admin_cmd {
	uint64_t hdr, data, status, result;
	uint32_t data_len, result_len;
};

int qorsim_host_admin_cmd_build(struct qorsim_host *host, uint16_t vhca_id, uint16_t opcode, uint16_t group_type,
				uint64_t group_member_id, const void *data, uint32_t data_len, uint32_t result_len,
				struct qorsim_host_admin_cmd *cmd, struct qorsim_host_vbuf bufs[4], size_t *n);
/* Reads the status block back. */
int qorsim_host_admin_cmd_status(struct qorsim_host *host, uint16_t vhca_id, const struct qorsim_host_admin_cmd *cmd,
				 uint16_t *status, uint16_t *qualifier);
void qorsim_host_admin_cmd_free(struct qorsim_host *host, uint16_t vhca_id, struct qorsim_host_admin_cmd *cmd);

#ifdef __cplusplus
}
#endif

#endif
