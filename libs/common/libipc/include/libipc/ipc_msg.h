/*
 * IPC messages over a local stream socket: an 8-byte header, an optional
 * payload and up to IPC_MSG_MAX_FDS descriptors, sent in one call.
 *
 * Wire format: metadata (u32, host order), size (u32, host order), then
 * `size` payload bytes. The descriptors ride as one SCM_RIGHTS block attached
 * to the header.
 */
#ifndef LIBIPC_IPC_MSG_H
#define LIBIPC_IPC_MSG_H

#include <stdint.h>
#include <sys/uio.h>

#include <zarnik/zarnik_export.h>

ZARNIK_BEGIN_DECLS

/* The kernel's limit of descriptors in one SCM_RIGHTS message. */
#define IPC_MSG_MAX_FDS 253
/* Largest payload sent or accepted; a peer announcing more is refused. */
#define IPC_MSG_MAX_PAYLOAD (16u * 1024u * 1024u)
/* Time allowed for a payload to follow its header. */
#define IPC_MSG_RECV_TIMEOUT_SEC 10

struct ipc_msg_hdr {
	uint32_t metadata; /* carried unchanged for the users of the layer */
	uint32_t size;     /* payload bytes that follow the header */
};

struct ipc_msg {
	struct ipc_msg_hdr hdr;
	struct iovec iov; /* payload; the sender sets hdr.size == iov.iov_len */
	int nr_fds;
	int fds[IPC_MSG_MAX_FDS]; /* slots beyond nr_fds hold -1 */
};

/* A zeroed message with every descriptor slot -1, or NULL. */
ZARNIK_EXPORT struct ipc_msg *ipc_msg_alloc(void);
/* Zeroes the message and sets every descriptor slot to -1; the payload is not freed. */
ZARNIK_EXPORT void ipc_msg_reset(struct ipc_msg *msg);
/* Frees the message itself, not its payload. */
ZARNIK_EXPORT void ipc_msg_free(struct ipc_msg *msg);

/*
 * Sends header, payload and descriptors in one call (MSG_NOSIGNAL).
 * Returns the bytes sent (8 + payload), -EINVAL for a bad message, -EMSGSIZE
 * when the send was short (the stream has lost its framing), -1 with errno
 * set when the send call failed (EAGAIN: a send time-out ran out).
 */
ZARNIK_EXPORT int ipc_msg_send(int fd, const struct ipc_msg *msg);

/*
 * Receives one message into `msg`. Returns a positive value (8 + payload) on
 * success, 0 when the peer closed the connection, a negative value on failure.
 * On success the payload (malloc'ed) and the received descriptors belong to
 * the caller; a failed receive leaves no descriptor open and no payload.
 */
ZARNIK_EXPORT int ipc_msg_recv(int fd, struct ipc_msg *msg);

ZARNIK_END_DECLS

#endif
