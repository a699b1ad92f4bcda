/* Accepting clients, reading requests, calling procedures, writing replies. */
#include <arpa/inet.h>
#include <cerrno>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <zarnik/zarnik_log.h>

#include "jrpc_internal.h"

namespace jrpc {

namespace {

// Carries one client's bytes from accept to reply on the server's loop thread. accept_cb builds
// the connection and starts its read watcher; connection_cb appends what it reads and gives the
// held bytes to parse_request; a complete object goes to eval_request, whose answer leaves through
// send_reply. The connection stays open between requests and ends on end of stream, a read error,
// broken JSON, an oversized request or lack of memory. connection_close frees the struct, so code
// that has called it must return without touching `conn` again.
const char *const PARSE_ERROR_TEXT = "Parse error. Invalid JSON was received by the server.";
const char *const INVALID_REQUEST_TEXT = "The JSON sent is not a valid Request object.";
const char *const METHOD_NOT_FOUND_TEXT = "Method not found.";


/* Sends `reply` formatted, then a newline; takes ownership of `reply`.
 * Failures are ignored: the reply is lost and the next read notices. */
void send_reply(struct jrpc_connection *conn, cJSON *reply)
{
	char *text = cJSON_Print(reply);
	// The printed text is a separate allocation, so the tree can go before the text is sent; this
	// also covers the case where printing failed.
	cJSON_Delete(reply);
	if (!text)
		return;
	if (conn->debug_level > 1)
		ZARNIK_LOG_DBG("JSON Response:\n%s\n", text);
	if (send_all(conn->fd, text, strlen(text)))
		send_all(conn->fd, "\n", 1);
	free(text);
}

/* {"result": result, "id": id}, members left out when null; takes both. */
void send_result(struct jrpc_connection *conn, cJSON *result, cJSON *id)
{
	cJSON *reply = cJSON_CreateObject();
	if (!reply) {
		// Both arguments are owned here, so they are freed even when no reply can be built.
		cJSON_Delete(result);
		cJSON_Delete(id);
		return;
	}
	if (result)
		cJSON_AddItemToObject(reply, "result", result);
	if (id)
		cJSON_AddItemToObject(reply, "id", id);
	send_reply(conn, reply);
}

/* {"error": {"code": code, "message": message}, "id": id}; takes `id`. */
void send_error(struct jrpc_connection *conn, int code, const char *message, cJSON *id)
{
	cJSON *reply = cJSON_CreateObject();
	cJSON *error = cJSON_CreateObject();
	if (!reply || !error) {
		cJSON_Delete(reply);
		cJSON_Delete(error);
		cJSON_Delete(id);
		return;
	}
	cJSON_AddNumberToObject(error, "code", code);
	// A procedure may set an error code without a message; the member is then sent as null rather
	// than left out.
	cJSON_AddItemToObject(error, "message",
			      message ? cJSON_CreateString(message) : cJSON_CreateNull());
	cJSON_AddItemToObject(reply, "error", error);
	if (id)
		cJSON_AddItemToObject(reply, "id", id);
	send_reply(conn, reply);
}

/* A string id as the same string, a number id as its integer part. */
cJSON *copy_id(const cJSON *id)
{
	if (!id)
		return nullptr;
	if (cJSON_IsString(id))
		return cJSON_CreateString(id->valuestring);
	// Truncation is toward zero: 2.7 comes back as 2 and -2.7 as -2.
	return cJSON_CreateNumber(std::trunc(id->valuedouble));
}

// Checks the request's members, then runs the matching procedure and sends exactly one result or
// error. `root` stays the caller's, and the procedure sees its params and id only for the length
// of the call. A request without an id is answered too, with no "id" in the reply.
void eval_request(struct jrpc_connection *conn, cJSON *root)
{
	struct jrpc_server *server = conn->server;
	cJSON *method = cJSON_GetObjectItemCaseSensitive(root, "method");
	cJSON *params = cJSON_GetObjectItemCaseSensitive(root, "params");
	cJSON *id = cJSON_GetObjectItemCaseSensitive(root, "id");

	// Absent params or id are fine, but an explicit null for either is refused, as it is none of
	// the accepted types. The error carries no id, since the one received may be unusable.
	if (!cJSON_IsString(method) || (params && !cJSON_IsObject(params) && !cJSON_IsArray(params)) ||
	    (id && !cJSON_IsString(id) && !cJSON_IsNumber(id))) {
		send_error(conn, JRPC_INVALID_REQUEST, INVALID_REQUEST_TEXT, nullptr);
		return;
	}
	const char *name = method->valuestring;
	// The reply takes ownership of its id while the original still belongs to `root`, hence a
	// copy.
	cJSON *reply_id = copy_id(id);

	if (conn->debug_level)
		ZARNIK_LOG_DBG("Method Invoked: %s", name);
	if (cJSON_IsObject(params)) {
		cJSON *timeout = cJSON_GetObjectItemCaseSensitive(params, "rpc_timeout_sec");
		if (cJSON_IsNumber(timeout))
			ZARNIK_LOG_DBG("jsonrpc: method=%s rpc_timeout_sec=%.1f", name,
				       timeout->valuedouble);
	}

	// Searched from the newest entry back, so a later registration hides an earlier one of the
	// same name: with "sum" at 0 and 2, the one at 2 is called.
	for (int i = server->procedure_count - 1; i >= 0; i--) {
		struct jrpc_procedure *proc = &server->procedures[i];
		if (strcmp(proc->name, name) != 0)
			continue;
		struct jrpc_context ctx = {proc->data, 0, nullptr};
		// `params` is null when the request has none, so procedures must allow for that.
		cJSON *result = proc->function(&ctx, params, id);
		if (ctx.error_code == 0) {
			send_result(conn, result, reply_id);
		} else {
			// An error code overrides whatever was returned. The message is released with free(),
			// so a procedure must allocate it with malloc or strdup.
			cJSON_Delete(result);
			send_error(conn, ctx.error_code, ctx.error_message, reply_id);
			free(ctx.error_message);
		}
		return;
	}
	send_error(conn, JRPC_METHOD_NOT_FOUND, METHOD_NOT_FOUND_TEXT, reply_id);
}

/* Makes room for one more byte; false when the connection must go. */
bool grow_buffer(struct jrpc_connection *conn)
{
	// Doubling takes 1500 to 3000, then 6000, until the limit caps it.
	unsigned int size = conn->buffer_size * 2;
	if (size > JRPC_MAX_REQUEST_SIZE)
		size = JRPC_MAX_REQUEST_SIZE;
	// On failure the old block is untouched and still owned by the connection, so connection_close
	// can free it.
	char *buf = static_cast<char *>(realloc(conn->buffer, size));
	if (!buf) {
		print_error("Memory error", errno);
		return false;
	}
	// realloc leaves the new part undefined; zeroing it keeps the held bytes NUL-terminated for
	// parse_request.
	memset(buf + conn->buffer_size, 0, size - conn->buffer_size);
	conn->buffer = buf;
	conn->buffer_size = size;
	return true;
}

// Answers with a parse error before closing; `conn` is gone on return.
void refuse_oversized(struct jrpc_connection *conn)
{
	ZARNIK_LOG_ERR("Request longer than %u bytes on fd %d, closing the connection",
		       JRPC_MAX_REQUEST_SIZE - 1, conn->fd);
	send_error(conn, JRPC_PARSE_ERROR, PARSE_ERROR_TEXT, nullptr);
	connection_close(conn);
}

// Does one read per readiness event and handles at most one request from it.
void connection_cb(struct ev_loop *, ev_io *w, int)
{
	auto *conn = static_cast<struct jrpc_connection *>(w->data);

	// One byte is kept for the NUL, so 1499 held bytes fill a buffer of 1500. Growing first also
	// keeps the read length above zero; a zero-length read would return 0 and look like a closed
	// client.
	if (static_cast<unsigned int>(conn->pos) + 1 == conn->buffer_size) {
		if (conn->buffer_size >= JRPC_MAX_REQUEST_SIZE) {
			refuse_oversized(conn);
			return;
		}
		if (!grow_buffer(conn)) {
			connection_close(conn);
			return;
		}
	}

	ssize_t n = read(conn->fd, conn->buffer + conn->pos, conn->buffer_size - conn->pos - 1);
	if (n < 0) {
		if (errno == EINTR || errno == EAGAIN || errno == EWOULDBLOCK)
			return;
		print_error("read", errno);
		connection_close(conn);
		return;
	}
	if (n == 0) {
		if (conn->debug_level)
			ZARNIK_LOG_DBG("Client closed connection");
		connection_close(conn);
		return;
	}
	conn->pos += static_cast<int>(n);

	parse_result r = parse_request(conn->buffer, static_cast<size_t>(conn->pos));
	// At the size limit the refusal comes now, because a client that has sent everything would
	// otherwise wait for an answer with no further event to trigger it.
	if (r.status == parse_status::unfinished) {
		/* Keep the bytes, unless the buffer cannot take any more. */
		if (static_cast<unsigned int>(conn->pos) + 1 == conn->buffer_size &&
		    conn->buffer_size >= JRPC_MAX_REQUEST_SIZE)
			refuse_oversized(conn);
		return;
	}
	// The end of a broken value is unknown, so no later request could be located in the stream.
	if (r.status == parse_status::broken) {
		if (conn->debug_level)
			ZARNIK_LOG_ERR("INVALID JSON Received:\n---\n%s\n---\n", conn->buffer);
		send_error(conn, JRPC_PARSE_ERROR, PARSE_ERROR_TEXT, nullptr);
		connection_close(conn);
		return;
	}

	if (conn->debug_level > 1) {
		char *text = cJSON_Print(r.value);
		ZARNIK_LOG_DBG("Valid JSON Received:\n%s\n", text ? text : "");
		free(text);
	}
	// A complete value that is not an object, such as an array, is consumed without a reply.
	if (cJSON_IsObject(r.value))
		eval_request(conn, r.value);
	cJSON_Delete(r.value);

	/* Keep what follows the request; it is looked at after the next read. */
	size_t rest = static_cast<size_t>(conn->pos) - r.consumed;
	// The ranges may overlap, hence memmove. With 50 bytes held and 30 consumed, the last 20 move
	// to the front and everything from offset 20 is zeroed, which restores the terminator.
	memmove(conn->buffer, conn->buffer + r.consumed, rest);
	conn->pos = static_cast<int>(rest);
	memset(conn->buffer + rest, 0, conn->buffer_size - rest);
}

} // namespace

bool send_all(int fd, const char *text, size_t len)
{
	while (len) {
		// send may take only part: after 4 of 10 bytes, the loop goes on with the remaining 6.
		ssize_t n = send(fd, text, len, MSG_NOSIGNAL);
		if (n < 0) {
			if (errno == EINTR)
				continue;
			return false;
		}
		text += n;
		len -= static_cast<size_t>(n);
	}
	return true;
}

void print_error(const char *what, int err)
{
	fprintf(stderr, "%s: %s\n", what, err_text(err).c_str());
}

// The watcher is stopped while its descriptor is still open, as libev requires, and before the
// memory that contains it is freed. Without a predecessor the connection is the list head, so the
// server's pointer moves on.
void connection_close(struct jrpc_connection *conn)
{
	struct jrpc_server *server = conn->server;
	ev_io_stop(server->loop, &conn->io);
	close(conn->fd);
	if (conn->prev)
		conn->prev->next = conn->next;
	else
		server->connections = conn->next;
	if (conn->next)
		conn->next->prev = conn->prev;
	free(conn->buffer);
	free(conn);
}

void accept_cb(struct ev_loop *loop, ev_io *w, int)
{
	auto *server = static_cast<struct jrpc_server *>(w->data);
	struct sockaddr_in addr = {};
	socklen_t len = sizeof(addr);
	// On Linux the new socket does not inherit the listener's non-blocking mode, so send_all waits
	// for room instead of failing with EAGAIN.
	int fd = accept4(w->fd, reinterpret_cast<struct sockaddr *>(&addr), &len, SOCK_CLOEXEC);
	if (fd < 0) {
		// The listener is non-blocking, and a pending client may have vanished before this call;
		// that is no error.
		if (errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR)
			print_error("accept", errno);
		return;
	}
	if (server->debug_level) {
		char ip[INET_ADDRSTRLEN] = "";
		inet_ntop(AF_INET, &addr.sin_addr, ip, sizeof(ip));
		ZARNIK_LOG_DBG("server: got connection from %s", ip);
	}
	// Zeroed memory supplies pos 0, a null `prev` and the terminator that parsing relies on.
	auto *conn = static_cast<struct jrpc_connection *>(calloc(1, sizeof(struct jrpc_connection)));
	char *buf = static_cast<char *>(calloc(1, JRPC_BUFFER_INITIAL));
	if (!conn || !buf) {
		print_error("Memory error", ENOMEM);
		free(conn);
		free(buf);
		close(fd);
		return;
	}
	conn->fd = fd;
	conn->buffer_size = JRPC_BUFFER_INITIAL;
	conn->buffer = buf;
	conn->debug_level = server->debug_level;
	conn->server = server;
	conn->next = server->connections;
	if (conn->next)
		conn->next->prev = conn;
	server->connections = conn;
	ev_io_init(&conn->io, connection_cb, fd, EV_READ);
	conn->io.data = conn;
	ev_io_start(loop, &conn->io);
}

} // namespace jrpc
