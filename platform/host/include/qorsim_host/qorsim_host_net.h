/*
 * A virtio-net driver of the host (virtio 1.x, split rings): it resets the
 * function, negotiates features, sets up its receive and transmit queues
 * (and the control queue when negotiated) with one MSI-X vector each, posts
 * receive buffers and sets DRIVER_OK; then it sends frames, reaps what the
 * device used, receives frames (merged buffers too) and sends control
 * commands. Rings and buffers live in the function's host memory and are
 * touched with plain loads and stores, as a PCI host's driver does.
 *
 * One thread drives each queue pair (different pairs may be driven from
 * different threads); open, close and control commands from one thread at
 * a time. One instance per function.
 *
 * Every int function returns 0 or a negative errno value.
 */
#ifndef QORSIM_HOST_NET_H
#define QORSIM_HOST_NET_H

#include <stdbool.h>
#include <stddef.h>
#include <stdint.h>

#include "qorsim_host.h"

#ifdef __cplusplus
extern "C" {
#endif

/* Feature bits the driver may ask for. */
#define QORSIM_NET_F_CSUM 0
#define QORSIM_NET_F_GUEST_CSUM 1
#define QORSIM_NET_F_MAC 5
#define QORSIM_NET_F_HOST_TSO4 11
#define QORSIM_NET_F_HOST_TSO6 12
#define QORSIM_NET_F_MRG_RXBUF 15
#define QORSIM_NET_F_STATUS 16
#define QORSIM_NET_F_CTRL_VQ 17
#define QORSIM_NET_F_CTRL_RX 18
#define QORSIM_NET_F_MQ 22
#define QORSIM_F_VERSION_1 32

/* Device status bits. */
#define QORSIM_STATUS_ACKNOWLEDGE 1
#define QORSIM_STATUS_DRIVER 2
#define QORSIM_STATUS_DRIVER_OK 4
#define QORSIM_STATUS_FEATURES_OK 8

/* The 12-byte virtio-net header (little-endian). */
struct qorsim_net_hdr {
	uint8_t flags; /* 1 NEEDS_CSUM, 2 DATA_VALID */
	uint8_t gso_type; /* 0 none, 1 TCPv4, 4 TCPv6 */
	uint16_t hdr_len;
	uint16_t gso_size;
	uint16_t csum_start;
	uint16_t csum_offset;
	uint16_t num_buffers;
};

struct qorsim_host_net_cfg {
	uint64_t features;    /* wanted: the driver takes those the device offers */
	uint16_t pairs;       /* queue pairs wanted (at most the device's, 1 without MQ) */
	uint16_t queue_size;  /* a power of two, at most the device's maximum */
	uint32_t rx_buf_len;  /* bytes of each receive buffer (with the header) */
	uint32_t tx_buf_len;  /* bytes of each transmit slot (with the header) */
	/* How long the open waits for the device to complete its reset before
	 * it goes on, as a driver waits for the status to read 0 (a function
	 * whose owner serves resets); 0: it does not wait. */
	uint32_t reset_wait_ms;
};

struct qorsim_host_net;

/* Brings the device up as above. -ENOTSUP when the device refuses the
 * features (FEATURES_OK does not stay set), -ETIMEDOUT when the reset is not
 * completed within `reset_wait_ms`, -EINVAL for a bad configuration,
 * else what a register write or allocation gave. */
int qorsim_host_net_open(struct qorsim_host *host, uint16_t vhca_id, const struct qorsim_host_net_cfg *cfg,
			 struct qorsim_host_net **out);
/* Resets the device and frees the rings. */
void qorsim_host_net_close(struct qorsim_host_net *net);

uint64_t qorsim_host_net_features(const struct qorsim_host_net *net);
uint16_t qorsim_host_net_pairs(const struct qorsim_host_net *net);
/* The queue index and the MSI-X vector of pair `pair`'s receive (`tx`
 * false) or transmit queue; 0xffff for no such pair. */
uint16_t qorsim_host_net_queue(const struct qorsim_host_net *net, uint16_t pair, bool tx);
uint16_t qorsim_host_net_vector(const struct qorsim_host_net *net, uint16_t queue);

/* Places one frame with its header (null: all zero) in the next transmit
 * slot of `pair` and makes it available; `kick` notifies the queue. Reaps
 * completed slots first when none is free; -EAGAIN when the ring is still
 * full, -EMSGSIZE when it does not fit a slot. */
int qorsim_host_net_send(struct qorsim_host_net *net, uint16_t pair, const struct qorsim_net_hdr *hdr,
			 const void *frame, size_t len, bool kick);
/* Notifies a queue of the function by index. */
int qorsim_host_net_kick(struct qorsim_host_net *net, uint16_t queue);
/* Takes the transmit slots the device used back: how many (>= 0). */
int qorsim_host_net_tx_reap(struct qorsim_host_net *net, uint16_t pair);
/* The next received frame of `pair` (its buffers given back to the device
 * at once; the queue is notified every `size / 4` buffers given back):
 * the frame's bytes into `buf` (at most `cap`; longer frames -EMSGSIZE,
 * dropped), its length and header. -EAGAIN when none is there, -EPROTO for a
 * used element the driver never posted or a length beyond its buffer. */
int qorsim_host_net_recv(struct qorsim_host_net *net, uint16_t pair, void *buf, size_t cap, size_t *len,
			 struct qorsim_net_hdr *hdr);

/* A control command (class, command, data) on the control queue; waits up
 * to `timeout_ms` for the device to use it and gives its ack (0 OK). -ENOTSUP
 * without a control queue, -ETIMEDOUT. */
int qorsim_host_net_ctrl(struct qorsim_host_net *net, uint8_t cls, uint8_t cmd, const void *data, size_t len,
			 unsigned timeout_ms, uint8_t *ack);

/* Frames each way between pair 0 and the wire of RDMA device `device` (the
 * function's frames leave and arrive there): `n` IPv4/UDP frames from `mac`
 * (the function's, first byte highest in the low 48 bits) to a peer, taken
 * off the wire, then `n` from the peer to `mac` put on it and received.
 * Waits up to `wait_ms` each for the card to have a queue on the transmit
 * ring, for the frames to leave, for a queue to take the first frame from
 * the wire and for the frames to arrive. `*to_wire` and `*to_host` get the
 * frames that crossed each way byte for byte, in order. 0, -EINVAL for a
 * bad argument (`n` from 1 to QORSIM_NET_EXCHANGE_MAX, at most the ring's
 * size), or the first failure of a call to the card. */
#define QORSIM_NET_EXCHANGE_MAX 128
int qorsim_host_net_exchange(struct qorsim_host_net *net, const char *device, uint64_t mac, unsigned n,
			     unsigned wait_ms, unsigned *to_wire, unsigned *to_host);

/* MSI-X messages the function got on queue `queue`'s vector. */
int qorsim_host_net_interrupts(struct qorsim_host_net *net, uint16_t queue, uint64_t *count);

#ifdef __cplusplus
}
#endif

#endif
