/*
 * The virtio-net control queue of an emulated device. The provider's side of
 * the queue forwards each command the driver posts as one tunnel request over
 * a DMA queue; the controller reads the command's readable buffers from guest
 * memory, executes it against the device's steering and records, writes the
 * one-byte acknowledgement into the driver's buffer and answers with a tunnel
 * response, from which the provider's side completes the used ring.
 */
#ifndef VNET_CTRL_VQ_ZARNIK_CTRL_VQ_H
#define VNET_CTRL_VQ_ZARNIK_CTRL_VQ_H

#include <stddef.h>
#include <stdint.h>

#include <zarnik/zarnik_export.h>
#include <zarnik/zarnik_types.h>

#include "vnet_io_engine/zarnik_vq.h"

ZARNIK_BEGIN_DECLS

struct plix_dma_q;

/* Descriptor flags. */
#define ZARNIK_VQ_DESC_F_NEXT 1
#define ZARNIK_VQ_DESC_F_WRITE 2
#define ZARNIK_VQ_DESC_F_INDIRECT 4

/* Packed rings when set in the driver features. */
#define ZARNIK_VIRTIO_F_RING_PACKED 34

/* Descriptors one tunnel request carries. */
#define ZARNIK_TUNNEL_MAX_DESC 6

struct zarnik_vq_desc_split {
	uint64_t addr;
	uint32_t len;
	uint16_t flags;
	uint16_t next;
} __attribute__((packed));

struct zarnik_vq_desc_packed {
	uint64_t addr;
	uint32_t len;
	uint16_t id;
	uint16_t flags;
} __attribute__((packed));

union zarnik_vq_desc {
	struct zarnik_vq_desc_split split;
	struct zarnik_vq_desc_packed packed;
};

/* Provider to controller: one receive element of the tunnel DMA queue. */
struct zarnik_desc_tunnel_request {
	uint16_t avail_index;
	uint16_t num_desc;
	uint8_t reserved[8];
	union zarnik_vq_desc desc[ZARNIK_TUNNEL_MAX_DESC];
} __attribute__((packed));

/* Controller to provider. */
struct zarnik_desc_tunnel_response {
	uint16_t avail_index;
	union {
		uint16_t num_desc; /* packed rings: the request's count */
		uint16_t rsvd;
	};
	uint32_t len; /* bytes written for the driver: 1 */
} __attribute__((packed));

struct zarnik_iovec {
	void *iov_base;
	size_t iov_len;
};

/* One popped command, one allocation freed by its consumer with free(). */
struct zarnik_vq_elem {
	uint32_t index;   /* the request's avail_index */
	uint32_t len;
	uint32_t ndescs;  /* 1 */
	uint32_t out_num; /* driver-readable buffers */
	uint32_t in_num;  /* driver-writable buffers */
	uint64_t *in_addr;
	uint64_t *out_addr;
	struct zarnik_iovec *in_lbuf;  /* into the RDMA buffer */
	struct zarnik_iovec *out_lbuf; /* into the RDMA buffer, holding what was read */
};

/* Virtio-net control acknowledgements. */
#define VIRTIO_NET_OK 0
#define VIRTIO_NET_ERR 1

/* Tunnel lifecycle. The queue lifecycle reaches these through the table the
 * control queue registers with it at load time (zarnik_vq_kind_ops). */
/* Creates the control queue at `idx` with its tunnel: 0 or the error, after
 * undoing its steps. */
ZARNIK_EXPORT int zarnik_ctrl_vq_create(struct zarnik_device *dev, int idx);
/* Destroys it and zeroes the record; nothing without a control queue. */
ZARNIK_EXPORT void zarnik_ctrl_vq_destroy(struct zarnik_device *dev);
/* Driver reset: suspended, then destroyed; kept when the suspend fails. */
ZARNIK_EXPORT void zarnik_ctrl_vq_reset(struct zarnik_device *dev);
/* Late enable: ring indexes read, created, made ready: 0 or the error. */
ZARNIK_EXPORT int zarnik_ctrl_vq_enable(struct zarnik_device *dev, int idx);

/* The service's receive callback: `data` is one request. */
ZARNIK_EXPORT void zarnik_ctrl_vq_tunnel_handle_req(struct plix_dma_q *q, const void *data, uint32_t data_len,
						    uint32_t imm_data);
/* The event callback of the control-queue event thread (ctx: the device). */
void zarnik_ctrl_vq_tunnel_cb(void *ctx);

/* Null when the request yields no element. */
ZARNIK_EXPORT struct zarnik_vq_elem *zarnik_ctrl_vq_pop(struct zarnik_device *dev, struct zarnik_qp *qp,
							const struct zarnik_desc_tunnel_request *req);
ZARNIK_EXPORT int zarnik_ctrl_vq_push(struct zarnik_device *dev, struct zarnik_vq_elem *elem,
				      const struct zarnik_desc_tunnel_request *req);

/* Scatter-gather helpers. */
ZARNIK_EXPORT size_t zarnik_iov_size(const struct zarnik_iovec *iov, unsigned cnt);
ZARNIK_EXPORT size_t zarnik_iov_to_buf(const struct zarnik_iovec *iov, unsigned cnt, size_t offset, void *buf,
				       size_t bytes);
ZARNIK_EXPORT size_t zarnik_iov_from_buf(const struct zarnik_iovec *iov, unsigned cnt, size_t offset,
					 const void *buf, size_t bytes);
ZARNIK_EXPORT size_t zarnik_iov_discard_front(struct zarnik_iovec **iov, unsigned *cnt, size_t bytes);
ZARNIK_EXPORT struct zarnik_iovec *zarnik_iov_dup(const struct zarnik_iovec *iov, unsigned cnt);
ZARNIK_EXPORT struct zarnik_iovec *zarnik_iov_sub(const struct zarnik_iovec *iov, unsigned cnt, size_t offset,
						  size_t len, unsigned *out_cnt);

/* Executes one command and completes it. */
ZARNIK_EXPORT void zarnik_vq_ctrl_cmds_parse(struct zarnik_device *dev, struct zarnik_qp *qp,
					     const struct zarnik_desc_tunnel_request *req);
/* The VLAN class: VIRTIO_NET_OK or VIRTIO_NET_ERR. */
int zarnik_handle_vlan_table(struct zarnik_device *dev, uint8_t cmd, struct zarnik_iovec *iov, unsigned cnt);

/* Requests a device keeps while it handles one, at most. */
#define ZARNIK_CTRL_VQ_PENDING_MAX 1024

ZARNIK_END_DECLS

#endif
