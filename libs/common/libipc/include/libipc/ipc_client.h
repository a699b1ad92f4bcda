/*
 * The IPC client: a Unix stream socket that a background thread keeps
 * connected (retrying every second, and on a fresh socket after a hang-up).
 * Senders are serialised by the send mutex, which the thread also holds while
 * it replaces the socket. The descriptor number in `sock` stays the same for
 * the client's whole life: the thread swaps the open file behind it, so a
 * send or receive never reaches a descriptor that was closed or reused.
 */
#ifndef LIBIPC_IPC_CLIENT_H
#define LIBIPC_IPC_CLIENT_H

#include <pthread.h>
#include <stdbool.h>

#include <zarnik/zarnik_export.h>

#include "ipc_common.h"
#include "ipc_msg.h"

ZARNIK_BEGIN_DECLS

struct ipc_client_ctx {
	struct ipc_running_info running_info;
	int sock;       /* fixed number; its socket is swapped under `lock` */
	bool connected; /* written by the connection thread */
	pthread_mutex_t lock; /* the send mutex */
};

/* Returns the client, connected or not, or NULL. */
ZARNIK_EXPORT struct ipc_client_ctx *ipc_client_init(const char *uds_path);
ZARNIK_EXPORT void ipc_client_uninit(struct ipc_client_ctx *client_ctx);
ZARNIK_EXPORT bool ipc_is_client_connected(struct ipc_client_ctx *client_ctx);
/* ipc_msg_send on the client socket under the send mutex. */
ZARNIK_EXPORT int ipc_client_msg_send_locked(struct ipc_client_ctx *client_ctx,
					     const struct ipc_msg *msg);
/* ipc_msg_recv on the client socket under the send mutex: senders and the
 * socket's replacement wait until it returns (a hang-up ends it). */
ZARNIK_EXPORT int ipc_client_msg_recv_locked(struct ipc_client_ctx *client_ctx,
					     struct ipc_msg *msg);

ZARNIK_END_DECLS

#endif
