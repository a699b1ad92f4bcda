/* Pieces shared by the JSON-RPC sources; not part of the interface. */
#pragma once

#include <cstddef>
#include <cstring>

#include "jsonrpc/jrpc_server.h"

/* One accepted client. Lives on the server's loop thread only. */
struct jrpc_connection {
	ev_io io;
	int fd;
	int pos;                  /* bytes held */
	unsigned int buffer_size; /* starts at JRPC_BUFFER_INITIAL */
	char *buffer;             /* zero-filled beyond pos */
	int debug_level;
	struct jrpc_server *server;
	struct jrpc_connection *prev;
	struct jrpc_connection *next;
};

namespace jrpc {

constexpr unsigned int JRPC_BUFFER_INITIAL = 1500;

/* The system's text for an error number, safe to use from any thread. */
class err_text {
public:
	explicit err_text(int err) : str_(strerror_r(err, buf_, sizeof(buf_))) {}
	const char *c_str() const { return str_; }

private:
	char buf_[128];
	const char *str_;
};

/* "<what>: <error text>" on standard error. */
void print_error(const char *what, int err);

/* Sends all of `len` bytes; false when the send failed. The peer may be gone:
 * no SIGPIPE. */
bool send_all(int fd, const char *text, size_t len);

void accept_cb(struct ev_loop *loop, ev_io *w, int revents);
/* Stops watching, closes and frees the connection. */
void connection_close(struct jrpc_connection *conn);

/* What the held bytes of a connection amount to. */
enum class parse_status {
	complete,   /* `value` holds the first JSON value, `consumed` its length */
	unfinished, /* a prefix of a JSON value: wait for more bytes */
	broken,     /* can never become JSON */
};

struct parse_result {
	parse_status status;
	cJSON *value;
	size_t consumed;
};

/* Parses the first value of buf[0, len); buf[len] must be NUL. */
parse_result parse_request(const char *buf, size_t len);

enum class scan_status { incomplete, invalid, complete };
/* Checks buf[0, len) against the JSON grammar: `complete` when a whole value
 * is there (trailing bytes ignored), `incomplete` when the bytes are a proper
 * prefix of one, `invalid` otherwise. */
scan_status scan_text(const char *buf, size_t len);

} // namespace jrpc
