/* A minimal JSON-RPC client: one request per TCP connection. */
#ifndef JSONRPC_JSONRPC_CLIENT_H
#define JSONRPC_JSONRPC_CLIENT_H

#include <stdint.h>

#include <cjson/cJSON.h>

#include <zarnik/zarnik_export.h>

ZARNIK_BEGIN_DECLS

/* Time allowed for the reply, also sent to the server as "rpc_timeout_sec". */
#define JSONRPC_CLIENT_TIMEOUT_SEC 120
/* Largest reply the client collects. */
#define JSONRPC_CLIENT_MAX_REPLY (64u * 1024u * 1024u)

struct jsonrpc_client {
	char ip[16]; /* dotted IPv4 address */
	uint16_t port;
};

/*
 * Sends {"jsonrpc": "2.0", "method": name, "params": param, "id": 1} and
 * returns the reply's "result" (the caller's to free), or NULL on any failure
 * and for replies without a result. `param` is JSON text; text that does not
 * parse gives the string "Invalid json parameters provided" and sends nothing.
 */
ZARNIK_EXPORT cJSON *jsonrpc_client_call_method(const struct jsonrpc_client *client,
						const char *name, const char *param);

ZARNIK_END_DECLS

#endif
