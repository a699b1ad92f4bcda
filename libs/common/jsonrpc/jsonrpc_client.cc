/* One JSON-RPC request per TCP connection, waiting at most 120 s for the reply. */
#include <arpa/inet.h>
#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <zarnik/zarnik_log.h>

#include "jrpc_internal.h"
#include "jsonrpc/jsonrpc_client.h"

namespace {

// The largest single recv and also the free space that reserve() guarantees, so a full recv always
// fits behind the bytes already held.
constexpr size_t CHUNK = 4096;
constexpr int IDLE_WAIT_MS = 100;

bool errno_in(int err, std::initializer_list<int> list)
{
	for (int e : list)
		if (e == err)
			return true;
	return false;
}

// Owns the descriptor for the length of a call and closes it on every return path. A negative
// value is accepted and never closed, so the result of open_connection() can be wrapped before it
// is checked.
class fd_guard {
public:
	explicit fd_guard(int fd) : fd_(fd) {}
	~fd_guard()
	{
		if (fd_ >= 0)
			close(fd_);
	}
	fd_guard(const fd_guard &) = delete;
	fd_guard &operator=(const fd_guard &) = delete;
	int get() const { return fd_; }

private:
	int fd_;
};

// Growing reply text. Each grow(n) must follow a successful reserve() with n at most CHUNK, which
// leaves room for the NUL. Until the first grow() nothing terminates the text, so callers test
// size() before they use c_str().
class buffer {
public:
	~buffer() { free(data_); }
	/* Room for CHUNK more bytes and the NUL; false when out of memory or
	 * above the reply limit. */
	bool reserve(bool *too_big)
	{
		*too_big = false;
		// With nothing stored the need is 0 + 4096 + 1 = 4097 bytes. After a 100-byte piece it is
		// 4197, so the block grows again; a retry that added no bytes returns here.
		if (len_ + CHUNK + 1 <= cap_)
			return true;
		size_t cap = len_ + CHUNK + 1;
		// The limit counts the spare chunk and the NUL too, so a reply is refused once its stored
		// length passes the limit minus 4097.
		if (cap > JSONRPC_CLIENT_MAX_REPLY) {
			*too_big = true;
			return false;
		}
		// The result goes to a local first: when realloc fails the old block is still valid and
		// the destructor must free it.
		char *p = static_cast<char *>(realloc(data_, cap));
		if (!p)
			return false;
		data_ = p;
		cap_ = cap;
		return true;
	}
	char *tail() { return data_ + len_; }
	void grow(size_t n)
	{
		len_ += n;
		data_[len_] = '\0';
	}
	size_t size() const { return len_; }
	const char *c_str() const { return data_; }

private:
	char *data_ = nullptr;
	size_t len_ = 0;
	size_t cap_ = 0;
};

/* The request text, or NULL after logging. `invalid` is set when `param`
 * is not JSON. */
char *build_request(const char *name, const char *param, bool *invalid)
{
	*invalid = false;
	// A null `param` ends up the same way as text that does not parse.
	cJSON *params = param ? cJSON_Parse(param) : nullptr;
	if (!params) {
		*invalid = true;
		return nullptr;
	}
	// Only an object can hold a named member, so array parameters go out unchanged. The value sent
	// is the limit read_reply() itself waits, and it replaces one the caller put under this key.
	if (cJSON_IsObject(params)) {
		cJSON *timeout = cJSON_CreateNumber(JSONRPC_CLIENT_TIMEOUT_SEC);
		if (cJSON_HasObjectItem(params, "rpc_timeout_sec"))
			cJSON_ReplaceItemInObjectCaseSensitive(params, "rpc_timeout_sec", timeout);
		else
			cJSON_AddItemToObject(params, "rpc_timeout_sec", timeout);
	}
	cJSON *req = cJSON_CreateObject();
	if (!req) {
		cJSON_Delete(params);
		return nullptr;
	}
	cJSON_AddStringToObject(req, "jsonrpc", "2.0");
	cJSON_AddStringToObject(req, "method", name ? name : "");
	// From here `params` belongs to `req`, and deleting `req` frees both.
	cJSON_AddItemToObject(req, "params", params);
	cJSON_AddNumberToObject(req, "id", 1);
	char *text = cJSON_PrintUnformatted(req);
	cJSON_Delete(req);
	return text;
}

// Returns a connected, still blocking socket that the caller must close, or -1 after logging, with
// nothing left open.
int open_connection(const struct jsonrpc_client *client)
{
	int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
	if (fd < 0) {
		int err = errno;
		if (errno_in(err, {12, 13, 22, 24, 93, 97, 105}))
			ZARNIK_LOG_ERR("Failed to create socket: %s", jrpc::err_text(err).c_str());
		else
			ZARNIK_LOG_ERR("Failed to create socket");
		return -1;
	}
	struct sockaddr_in addr = {};
	addr.sin_family = AF_INET;
	addr.sin_port = htons(client->port);
	// One zero byte more than the field holds, so an address that fills client->ip without a NUL
	// still ends properly for inet_pton. That call takes dotted IPv4 only; a host name fails here.
	char ip[sizeof(client->ip) + 1] = {};
	memcpy(ip, client->ip, sizeof(client->ip));
	if (inet_pton(AF_INET, ip, &addr.sin_addr) != 1) {
		ZARNIK_LOG_ERR("Failed to connect");
		close(fd);
		return -1;
	}
	int ret;
	do {
		ret = connect(fd, reinterpret_cast<struct sockaddr *>(&addr), sizeof(addr));
	} while (ret && errno == EINTR);
	if (ret) {
		int err = errno;
		if (errno_in(err, {1, 4, 9, 11, 13, 14, 88, 97, 98, 101, 106, 110, 111, 114, 115}))
			ZARNIK_LOG_WARN("Failed to connect: %s", jrpc::err_text(err).c_str());
		else
			ZARNIK_LOG_ERR("Failed to connect");
		close(fd);
		return -1;
	}
	return fd;
}


/* The reply's "result", detached for the caller. */
cJSON *take_result(cJSON *reply)
{
	// Detached before the delete, which would otherwise free it with the rest. A reply without
	// "result", such as one carrying only "error", gives null.
	cJSON *result = cJSON_DetachItemFromObjectCaseSensitive(reply, "result");
	cJSON_Delete(reply);
	return result;
}

/*
 * Collects the reply until it parses, the server closes or the time limit
 * passes. A reply may arrive in pieces of any size.
 */
cJSON *read_reply(int fd)
{
	using clock = std::chrono::steady_clock;
	// One deadline covers the whole reply, however many pieces it takes; a steady clock keeps
	// changes of the system time out of it.
	const auto deadline = clock::now() + std::chrono::seconds(JSONRPC_CLIENT_TIMEOUT_SEC);
	buffer buf;

	for (;;) {
		auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - clock::now());
		if (left.count() <= 0) {
			cJSON *reply = buf.size() ? cJSON_Parse(buf.c_str()) : nullptr;
			if (reply)
				return take_result(reply);
			ZARNIK_LOG_ERR("Failed to get a valid json reply, timeout");
			return nullptr;
		}
		bool too_big;
		if (!buf.reserve(&too_big)) {
			if (too_big)
				ZARNIK_LOG_WARN("Failed to recv json reply");
			else
				ZARNIK_LOG_ERR("Failed to allocate memory");
			return nullptr;
		}
		ssize_t n = recv(fd, buf.tail(), CHUNK, 0);
		if (n < 0) {
			if (errno == EAGAIN || errno == EWOULDBLOCK) {
				struct pollfd p = {fd, POLLIN, 0};
				// With 30 ms left the wait is 30 ms, with 5000 left it is 100. The result of poll
				// is not needed, as the next pass checks the deadline and tries recv again.
				long wait = left.count() < IDLE_WAIT_MS ? left.count() : IDLE_WAIT_MS;
				poll(&p, 1, static_cast<int>(wait));
				continue;
			}
			if (errno == EINTR)
				continue;
			ZARNIK_LOG_WARN("Failed to recv json reply");
			return nullptr;
		}
		if (n > 0)
			buf.grow(static_cast<size_t>(n));
		// The whole text is parsed again after each piece: {"result":1 yields null and the loop
		// goes on, and the closing brace ends it. End of stream is looked at only afterwards.
		cJSON *reply = buf.size() ? cJSON_Parse(buf.c_str()) : nullptr;
		if (reply)
			return take_result(reply);
		if (n == 0) {
			ZARNIK_LOG_WARN("Failed to recv json reply");
			return nullptr;
		}
	}
}

} // namespace

// The caller owns the returned item. Bad parameters come back as a JSON string, not as null, and
// are found before any connection is made; the other failures return null.
extern "C" cJSON *jsonrpc_client_call_method(const struct jsonrpc_client *client, const char *name,
					     const char *param)
{
	bool invalid;
	char *request = build_request(name, param, &invalid);
	if (invalid)
		return cJSON_CreateString("Invalid json parameters provided");
	if (!request) {
		ZARNIK_LOG_ERR("Failed to allocate memory");
		return nullptr;
	}
	if (!client) {
		free(request);
		ZARNIK_LOG_ERR("Failed to connect");
		return nullptr;
	}

	fd_guard fd(open_connection(client));
	if (fd.get() < 0) {
		free(request);
		return nullptr;
	}
	bool sent = jrpc::send_all(fd.get(), request, strlen(request));
	free(request);
	if (!sent) {
		ZARNIK_LOG_ERR("Failed to send the request");
		return nullptr;
	}
	// Switched only after the request has been sent in blocking mode. read_reply() relies on recv
	// returning at once, or a silent server could hold it past the deadline.
	int flags = fcntl(fd.get(), F_GETFL);
	if (flags < 0 || fcntl(fd.get(), F_SETFL, flags | O_NONBLOCK) < 0) {
		ZARNIK_LOG_ERR("Failed to recv json reply");
		return nullptr;
	}
	return read_reply(fd.get());
}
