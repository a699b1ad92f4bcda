/*
 * The IPC server: one listening Unix stream socket and at most one data
 * connection, served by one thread. A new client replaces the old one. Only
 * peers running with the server's own user id or as root are accepted, and
 * the socket file is created with mode 0600.
 *
 * Sends on the data connection time out after IPC_SERVER_SEND_TIMEOUT_SEC,
 * so a peer that stops reading cannot hold the thread. When the process runs
 * out of descriptors, accepting pauses for IPC_SERVER_ACCEPT_BACKOFF_MS at a
 * time (the connection waits in the backlog) instead of failing in a loop.
 */
#ifndef LIBIPC_IPC_SERVER_H
#define LIBIPC_IPC_SERVER_H

#include <stdint.h>

#include <zarnik/zarnik_export.h>

#include "ipc_common.h"
#include "ipc_msg.h"

ZARNIK_BEGIN_DECLS

/*
 * Called on the server thread for every received message. It may reply on
 * `sock` with ipc_msg_send and takes over the received descriptors; the server
 * frees the payload and the message afterwards.
 */
typedef void (*ipc_msg_handler_fn)(int sock, struct ipc_msg *msg);

/* Longest wait of one send on the data connection for a peer to read. */
#define IPC_SERVER_SEND_TIMEOUT_SEC 5
/* Pause of accepting after the process or the system ran out of descriptors. */
#define IPC_SERVER_ACCEPT_BACKOFF_MS 100

struct ipc_server_ctx {
	struct ipc_running_info running_info;
	struct ipc_event_handler conn_msg_hdlr; /* the listening socket */
	struct ipc_event_handler data_msg_hdlr; /* the one data connection */
	ipc_msg_handler_fn msg_handler;
	/* Out of descriptors: accepting resumes at this steady-clock time (ms);
	 * 0 while accepting. */
	int64_t accept_resume_ms;
	unsigned accept_failures; /* accepts failed in the present pause */
};

/* Replaces any file at `uds_path`; returns the running server or NULL. */
ZARNIK_EXPORT struct ipc_server_ctx *ipc_server_init(const char *uds_path,
						     ipc_msg_handler_fn msg_handler);
/* Stops the thread and closes everything; the socket file stays. */
ZARNIK_EXPORT void ipc_server_uninit(struct ipc_server_ctx *server_ctx);

ZARNIK_END_DECLS

#endif
