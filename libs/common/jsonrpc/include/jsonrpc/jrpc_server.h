/*
 * JSON-RPC server over TCP on the loopback interface, driven by a libev loop
 * that runs on one thread per server.
 *
 * Requests carry no framing: the end of a request is found by parsing it. A
 * reply is {"result": ..., "id": ...} (or {"error": {...}, "id": ...}), each
 * member left out when null, printed formatted and followed by a newline; it
 * carries no "jsonrpc" member.
 *
 * libev is not thread-safe: register procedures before the loop thread starts;
 * from other threads only the start/pause/resume/stop calls below are safe
 * (breaking the loop goes through an async watcher).
 */
#ifndef JSONRPC_JRPC_SERVER_H
#define JSONRPC_JRPC_SERVER_H

#include <pthread.h>

#include <cjson/cJSON.h>
#include <ev.h>

#include <zarnik/zarnik_export.h>

ZARNIK_BEGIN_DECLS

#define JRPC_PARSE_ERROR -32700
#define JRPC_INVALID_REQUEST -32600
#define JRPC_METHOD_NOT_FOUND -32601

/* Largest request a connection may hold; a longer one is refused (-32700). */
#define JRPC_MAX_REQUEST_SIZE (4u * 1024u * 1024u)

enum jrpc_server_state {
	JRPC_SERVER_INIT = 0,
	JRPC_SERVER_RUNNING = 1,
	JRPC_SERVER_PAUSED = 2,
	JRPC_SERVER_STOPPED = 3,
};

/* One call: a procedure that fails sets error_code (non-zero) and an
 * error_message that it allocated with malloc; the server frees it. */
struct jrpc_context {
	void *data;
	int error_code;
	char *error_message;
};

/* Returns the result (ownership passes to the server) or NULL. `params` and
 * `id` are NULL when the request has none. */
typedef cJSON *(*jrpc_function)(struct jrpc_context *context, cJSON *params, cJSON *id);

struct jrpc_procedure {
	char *name; /* owned by the server */
	jrpc_function function;
	void *data; /* the owner's, not owned */
};

struct jrpc_connection;

struct jrpc_server {
	int port_number; /* asked for; the bound port after a successful init */
	struct ev_loop *loop;
	ev_io listen_watcher;
	ev_async stop_watcher;
	int procedure_count;
	struct jrpc_procedure *procedures; /* in registration order */
	int debug_level;                   /* from JRPC_DEBUG */
	pthread_mutex_t state_lock;        /* guards state and worker_tid */
	enum jrpc_server_state state;
	pthread_t worker_tid;
	struct jrpc_connection *connections; /* open connections, loop thread only */
};

/*
 * Creates a loop and initialises the server on 127.0.0.1:`port_number` (0 for
 * any free port). Returns 0, 1 (address lookup failed), 2 (nothing could be
 * bound) or a positive errno.
 */
ZARNIK_EXPORT int jrpc_server_init(struct jrpc_server *server, int port_number);
ZARNIK_EXPORT int jrpc_server_init_with_ev_loop(struct jrpc_server *server, int port_number,
						struct ev_loop *loop);

/* Newest registration of a name wins; returns 0 or -1 (no memory). */
ZARNIK_EXPORT int jrpc_register_procedure(struct jrpc_server *server,
					  jrpc_function function_pointer, const char *name,
					  void *data);
/* Removes the oldest registration of `name`; -1 when the server has none at all. */
ZARNIK_EXPORT int jrpc_deregister_procedure(struct jrpc_server *server, const char *name);

/* Runs the loop on the calling thread until it is broken. */
ZARNIK_EXPORT void jrpc_server_run(struct jrpc_server *server);
/* Breaks the loop from any thread. */
ZARNIK_EXPORT void jrpc_server_break(struct jrpc_server *server);

ZARNIK_EXPORT int jrpc_server_thread_start(struct jrpc_server *server);
ZARNIK_EXPORT void jrpc_server_pause(struct jrpc_server *server);
ZARNIK_EXPORT int jrpc_server_resume(struct jrpc_server *server);
ZARNIK_EXPORT void jrpc_server_thread_stop(struct jrpc_server *server);

/* Closes the port and every open connection and destroys the loop. */
ZARNIK_EXPORT int jrpc_server_stop(struct jrpc_server *server);
ZARNIK_EXPORT void jrpc_server_destroy(struct jrpc_server *server);

ZARNIK_END_DECLS

#endif
