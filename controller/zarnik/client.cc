/* Transport, JSON-RPC request and reply, result printing and the validators
 * shared by the commands. */
#include "zarnik_client/client.h"

#include <cerrno>
#include <cfloat>
#include <climits>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <ctype.h>
#include <fcntl.h>
#include <netdb.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

/* ---- time-out ------------------------------------------------------------ */

double get_timeout_from_env(void)
{
	const char *text = getenv("ZARNIK_TIMEOUT");
	if (!text)
		return ZARNIK_DEFAULT_TIMEOUT;
	// end shows how far strtod got: "2.5" runs to the terminator and is taken, "30s" stops at the
	// s and is refused, as is an empty text, where nothing is read.
	char *end = nullptr;
	errno = 0;
	double value = strtod(text, &end);
	/* NaN fails the comparison; an overflow to infinity is only large. */
	if (end == text || *end != '\0' || !(value > 0)) {
		fprintf(stderr, "Warning: Invalid ZARNIK_TIMEOUT value '%s', using default %.1f seconds\n",
			text, ZARNIK_DEFAULT_TIMEOUT);
		return ZARNIK_DEFAULT_TIMEOUT;
	}
	return value > ZARNIK_MAX_TIMEOUT ? ZARNIK_MAX_TIMEOUT : value;
}

// Splits seconds into the two fields the socket options want: 2.5 gives 2 s and 500000 us. The
// result is never zero, because SO_RCVTIMEO and SO_SNDTIMEO read a zero timeval as no time-out at
// all.
struct timeval timeout_to_timeval(double seconds)
{
	struct timeval tv = {};
	// Written as a negation so that NaN also ends here, with zero and the negative values.
	if (!(seconds > 0)) {
		tv.tv_usec = 1;
		return tv;
	}
	if (seconds > ZARNIK_MAX_TIMEOUT)
		seconds = ZARNIK_MAX_TIMEOUT;
	double whole = floor(seconds);
	tv.tv_sec = static_cast<time_t>(whole);
	long usec = lround((seconds - whole) * 1e6);
	// Rounding can reach a full second: 1.9999999 leaves 1000000 us, which is carried to give 2 s
	// and 0 us, since tv_usec must stay below 1000000.
	if (usec >= 1000000) {
		tv.tv_sec++;
		usec -= 1000000;
	}
	tv.tv_usec = usec;
	if (tv.tv_sec == 0 && tv.tv_usec == 0)
		tv.tv_usec = 1;
	return tv;
}

/* ---- connection ---------------------------------------------------------- */

int connect_to_server(const char *addr, const char *port, double timeout)
{
	struct addrinfo hints = {};
	hints.ai_family = AF_INET;
	hints.ai_socktype = SOCK_STREAM;
	struct addrinfo *list = nullptr;
	int rc = getaddrinfo(addr, port, &hints, &list);
	if (rc != 0) {
		fprintf(stderr, "getaddrinfo: %s\n", gai_strerror(rc));
		exit(1);
	}
	const struct timeval tv = timeout_to_timeval(timeout);
	int fd = -1;
	for (struct addrinfo *ai = list; ai; ai = ai->ai_next) {
		fd = socket(ai->ai_family, ai->ai_socktype | SOCK_CLOEXEC, ai->ai_protocol);
		if (fd < 0)
			continue;
		// Both time-outs are set ahead of connect(), because on Linux SO_SNDTIMEO bounds the
		// connect as well. Each address tried gets the full time.
		if (setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof(tv)) == 0 &&
		    setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof(tv)) == 0 &&
		    connect(fd, ai->ai_addr, ai->ai_addrlen) == 0)
			break;
		close(fd);
		// fd is -1 whenever no socket is open; the test after the loop relies on it to tell that
		// no address worked.
		fd = -1;
	}
	freeaddrinfo(list);
	if (fd < 0) {
		fprintf(stderr, "ERR: Can't connect to zarnik controller\n"
				"     Check 'systemctl status ondrevia'\n"
				"     Or controller is not ready to accept commands\n");
		exit(1);
	}
	return fd;
}

struct JsonRpcClient *jsonrpc_client_init(const char *addr, const char *port, double timeout)
{
	auto *client = static_cast<JsonRpcClient *>(calloc(1, sizeof(JsonRpcClient)));
	if (!client) {
		perror("calloc");
		exit(1);
	}
	client->sockfd = connect_to_server(addr, port, timeout);
	client->request_id = 0;
	client->timeout = timeout;
	return client;
}

void jsonrpc_client_free(struct JsonRpcClient *client)
{
	if (!client)
		return;
	// jsonrpc_call leaves -1 here after closing the socket itself, so the descriptor is not closed
	// twice.
	if (client->sockfd >= 0)
		close(client->sockfd);
	free(client);
}

/* ---- request and reply --------------------------------------------------- */

ssize_t send_all(int sockfd, const char *buf, size_t len)
{
	// send() may take only a part, so the loop goes on from sent until all is out. An interrupted
	// call is repeated; any other error, an expired SO_SNDTIMEO included, gives -1 with errno set.
	size_t sent = 0;
	while (sent < len) {
		/* A peer that has gone gives an error here, not a SIGPIPE. */
		ssize_t n = send(sockfd, buf + sent, len - sent, MSG_NOSIGNAL);
		if (n < 0) {
			if (errno == EINTR)
				continue;
			return -1;
		}
		sent += static_cast<size_t>(n);
	}
	return static_cast<ssize_t>(len);
}

namespace {

double now_seconds()
{
	struct timespec ts;
	clock_gettime(CLOCK_MONOTONIC, &ts);
	return static_cast<double>(ts.tv_sec) + static_cast<double>(ts.tv_nsec) / 1e9;
}

/* Follows the reply as it arrives and tells when parsing it can succeed: a
 * top-level object, array or string can parse only once it has closed, so
 * the text is parsed then and not after every segment (which would cost the
 * square of the reply's length). Any other top-level value is tried after
 * every segment. */
class reply_scanner {
public:
	/* Scans the new bytes; true when a parse is worth trying. */
	bool feed(const char *p, size_t n)
	{
		bool closed = false;
		for (size_t i = 0; i < n && !done_; i++) {
			const char c = p[i];
			if (!started_) {
				if (c == ' ' || c == '\t' || c == '\n' || c == '\r')
					continue;
				/* cJSON skips a UTF-8 byte-order mark ahead of the value. */
				if (bom_ < 3 && static_cast<unsigned char>(c) == kBom[bom_]) {
					// bom_ outlives the call, so the mark is recognised even when its three bytes
					// arrive in different segments.
					bom_++;
					continue;
				}
				started_ = true;
				if (c == '{' || c == '[') {
					depth_ = 1;
				} else if (c == '"') {
					in_string_ = true;
				} else {
					// A number, true, false or null has no closing character to watch for, so from
					// here on every call asks for a parse.
					scalar_ = true;
					return true;
				}
				continue;
			}
			if (in_string_) {
				// An escaped character cannot end the string: a backslash sets escape_ and the
				// quote after it only clears it. Brackets inside a string are not counted.
				if (escape_)
					escape_ = false;
				else if (c == '\\')
					escape_ = true;
				else if (c == '"') {
					in_string_ = false;
					if (depth_ == 0)
						closed = done_ = true;
				}
				continue;
			}
			// Both kinds of bracket share one counter, and a wrong pairing is left for the parser
			// to reject. {"a":[1]} takes the depth through 1, 2, 1 and 0, and closes at the last
			// brace.
			if (c == '"')
				in_string_ = true;
			else if (c == '{' || c == '[')
				depth_++;
			else if ((c == '}' || c == ']') && --depth_ == 0)
				closed = done_ = true;
		}
		return closed || scalar_;
	}

private:
	static constexpr unsigned char kBom[3] = {0xEF, 0xBB, 0xBF};
	bool started_ = false;
	bool scalar_ = false;
	bool in_string_ = false;
	bool escape_ = false;
	bool done_ = false;
	unsigned bom_ = 0;
	long depth_ = 0;
};

bool parses(const char *buf, size_t len)
{
	cJSON *doc = cJSON_ParseWithLength(buf, len);
	if (!doc)
		return false;
	cJSON_Delete(doc);
	return true;
}

} // namespace

// Returns the reply as a terminated string the caller frees, or null once the reason is printed.
// The time-out limits the silence between segments, not the whole reply: it starts afresh after
// each one.
char *recv_json(int sockfd, double timeout)
{
	const int flags = fcntl(sockfd, F_GETFL);
	// The socket stays non-blocking from here on, so poll() does the waiting and the socket's own
	// receive time-out no longer counts.
	if (flags < 0 || fcntl(sockfd, F_SETFL, flags | O_NONBLOCK) < 0) {
		perror("fcntl");
		return nullptr;
	}
	constexpr size_t kStep = 4096;
	size_t cap = kStep + 1;
	size_t len = 0;
	char *buf = static_cast<char *>(malloc(cap));
	if (!buf) {
		perror("malloc");
		exit(1);
	}
	buf[0] = '\0';
	reply_scanner scanner;
	double start = now_seconds();
	for (;;) {
		const double left = timeout - (now_seconds() - start);
		if (!(left > 0))
			break;
		// Never 0 here, as the growth below always leaves space while len is under the limit. A
		// recv() for 0 bytes would return 0 and be taken for a closed connection.
		const size_t room = cap - 1 - len;
		const ssize_t n = recv(sockfd, buf + len, room < kStep ? room : kStep, 0);
		if (n < 0) {
			if (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR) {
				/* Nothing yet: wait until data comes, at most the
				 * time left (and a second at a time). */
				struct pollfd pfd = {sockfd, POLLIN, 0};
				const double ms = left * 1000.0;
				// The added millisecond keeps a tiny remainder from becoming a poll of 0 ms that
				// spins: 0.25 s left waits 251 ms, 5 s left waits 1000 ms and looks again.
				poll(&pfd, 1, ms < 1000.0 ? static_cast<int>(ms) + 1 : 1000);
				continue;
			}
			perror("recv");
			free(buf);
			return nullptr;
		}
		if (n == 0) {
			fprintf(stderr, "Connection closed by server\n");
			free(buf);
			return nullptr;
		}
		const bool try_parse = scanner.feed(buf + len, static_cast<size_t>(n));
		len += static_cast<size_t>(n);
		buf[len] = '\0';
		if (try_parse && parses(buf, len))
			return buf;
		if (len >= ZARNIK_MAX_REPLY) {
			fprintf(stderr, "Failed to get a valid json reply, more than %u bytes\n", ZARNIK_MAX_REPLY);
			free(buf);
			return nullptr;
		}
		/* Room for the next 4096 bytes and the terminator; the buffer
		 * doubles, so that a long reply is not copied over and over. */
		if (cap - 1 - len < kStep) {
			// The first growth takes 4097 bytes to 8194. Close to the limit less than a full step
			// may remain, which is why recv() asks for the smaller of the two.
			size_t grown_cap = cap * 2 > len + kStep + 1 ? cap * 2 : len + kStep + 1;
			if (grown_cap > ZARNIK_MAX_REPLY + 1)
				grown_cap = ZARNIK_MAX_REPLY + 1;
			char *grown = static_cast<char *>(realloc(buf, grown_cap));
			if (!grown) {
				perror("realloc");
				exit(1);
			}
			buf = grown;
			cap = grown_cap;
		}
		start = now_seconds();
	}
	if (len > 0 && parses(buf, len))
		return buf;
	fprintf(stderr, "Failed to get a valid json reply, timeout\n");
	free(buf);
	return nullptr;
}

// Hands back a copy of the result that the caller owns. Null stands for unreadable text, an
// "error" member or a missing "result"; only the last prints nothing.
cJSON *jsonrpc_reply_result(const char *reply)
{
	cJSON *doc = cJSON_Parse(reply);
	if (!doc) {
		fprintf(stderr, "Error parsing JSON response\n");
		return nullptr;
	}
	const cJSON *error = cJSON_GetObjectItemCaseSensitive(doc, "error");
	if (error) {
		char *text = cJSON_Print(error);
		fprintf(stderr, "JSON-RPC error response:\n%s\n", text ? text : "");
		free(text);
		cJSON_Delete(doc);
		return nullptr;
	}
	const cJSON *result = cJSON_GetObjectItemCaseSensitive(doc, "result");
	cJSON *copy = result ? cJSON_Duplicate(result, 1) : nullptr;
	cJSON_Delete(doc);
	return copy;
}

// A client serves one answered call, since the socket is closed after the reply. params remains
// the caller's to delete, though rpc_timeout_sec is added to it when it has none. Null params
// leave the member out of the request.
cJSON *jsonrpc_call(struct JsonRpcClient *client, const char *method, cJSON *params)
{
	client->request_id++;
	cJSON *request = cJSON_CreateObject();
	if (!request || !cJSON_AddStringToObject(request, "jsonrpc", "2.0") ||
	    !cJSON_AddNumberToObject(request, "id", client->request_id) ||
	    !cJSON_AddStringToObject(request, "method", method)) {
		fprintf(stderr, "%s\n", strerror(ENOMEM));
		cJSON_Delete(request);
		return nullptr;
	}
	if (params) {
		if (!cJSON_HasObjectItem(params, "rpc_timeout_sec"))
			cJSON_AddNumberToObject(params, "rpc_timeout_sec", client->timeout);
		char *text = cJSON_PrintUnformatted(params);
		// The request takes ownership of what is added to it, so it gets a duplicate and the
		// caller's tree survives its deletion.
		cJSON *copy = cJSON_Duplicate(params, 1);
		if (!text || !copy) {
			fprintf(stderr, "%s\n", strerror(ENOMEM));
			free(text);
			cJSON_Delete(copy);
			cJSON_Delete(request);
			return nullptr;
		}
		printf("%s\n", text);
		free(text);
		cJSON_AddItemToObject(request, "params", copy);
	}
	char *text = cJSON_PrintUnformatted(request);
	cJSON_Delete(request);
	if (!text) {
		fprintf(stderr, "%s\n", strerror(ENOMEM));
		return nullptr;
	}
	fflush(stdout);
	const ssize_t sent = send_all(client->sockfd, text, strlen(text));
	// Kept at once, because free() may change errno before the message is printed.
	const int send_errno = errno;
	free(text);
	if (sent < 0) {
		fprintf(stderr, "Failed to send request: %s\n", strerror(send_errno));
		return nullptr;
	}
	char *reply = recv_json(client->sockfd, client->timeout);
	close(client->sockfd);
	client->sockfd = -1;
	if (!reply) {
		fprintf(stderr, "Response Timeout\n");
		return nullptr;
	}
	cJSON *result = jsonrpc_reply_result(reply);
	free(reply);
	return result;
}

namespace {

/* The "errno" of a result: 0 without it, its value when it is a whole number
 * of the int range, -1 (a failure) for anything else. */
int result_errno(const cJSON *result)
{
	const cJSON *item = cJSON_GetObjectItemCaseSensitive(result, "errno");
	if (!item)
		return 0;
	if (!cJSON_IsNumber(item))
		return -1;
	const double v = item->valuedouble;
	// NaN is unequal to itself and fails here. The range is tested before the cast, which is
	// undefined for a double outside int: 22 gives 22, while 1.5 and 3e9 give -1.
	if (v != floor(v) || v < INT_MIN || v > INT_MAX)
		return -1;
	return static_cast<int>(v);
}

} // namespace

int print_and_cleanup_json_result(cJSON *result)
{
	if (!result)
		return -1;
	const int err = result_errno(result);
	char *text = cJSON_Print(result);
	if (text)
		printf("%s\n", text);
	free(text);
	cJSON_Delete(result);
	return err;
}

int send_and_print(struct JsonRpcClient *client, const char *method, cJSON *params)
{
	cJSON *result = jsonrpc_call(client, method, params);
	cJSON_Delete(params);
	return print_and_cleanup_json_result(result);
}

int exit_status_of(int result)
{
	// An exit status keeps eight bits, so 256 would wrap to 0 and read as success; it becomes 1,
	// as does -1.
	return result >= 0 && result <= 255 ? result : 1;
}

/* ---- validators ---------------------------------------------------------- */

int validate_numeric_option(const char *value, const char *option, const char *command)
{
	if (!value) {
		fprintf(stderr, "%s: %s option requires an argument\n", command, option);
		return -1;
	}
	char *end = nullptr;
	errno = 0;
	// Base 0 follows the prefix: "0x10" is 16 and "010" is 8.
	const long v = strtol(value, &end, 0);
	if (errno == ERANGE) {
		fprintf(stderr, "%s: %s option '%s' caused overflow/underflow\n", command, option, value);
		return -1;
	}
	if (end == value) {
		fprintf(stderr, "%s: %s option requires a numeric argument, not '%s'\n", command, option, value);
		return -1;
	}
	while (isspace(static_cast<unsigned char>(*end)))
		end++;
	if (*end != '\0') {
		fprintf(stderr, "%s: %s option '%s' contains invalid characters\n", command, option, value);
		return -1;
	}
	if (v < 0 || v > INT_MAX) {
		fprintf(stderr, "%s: %s option '%s' is out of valid range (0-%d)\n", command, option, value, INT_MAX);
		return -1;
	}
	return static_cast<int>(v);
}

int validate_mac_address(const char *value, const char *command)
{
	if (!value || !*value) {
		fprintf(stderr, "%s: MAC address cannot be empty\n", command);
		return -1;
	}
	if (strlen(value) != 17) {
		fprintf(stderr,
			"%s: invalid MAC address '%s', must be in format XX:XX:XX:XX:XX:XX (17 characters)\n",
			command, value);
		return -1;
	}
	for (int i = 0; i < 17; i++) {
		// Counted from 1, so the colons fall on 3, 6, 9, 12 and 15.
		const int pos = i + 1;
		if (pos % 3 == 0) {
			if (value[i] != ':') {
				fprintf(stderr, "%s: invalid MAC address '%s', expected ':' at position %d\n", command,
					value, pos);
				return -1;
			}
		} else if (!isxdigit(static_cast<unsigned char>(value[i]))) {
			fprintf(stderr, "%s: invalid MAC address '%s', character '%c' at position %d is not a hex digit\n",
				command, value, value[i], pos);
			return -1;
		}
	}
	return 0;
}

int validate_non_negative_int(const char *value, const char *option)
{
	bool ok = value && *value;
	long long v = 0;
	for (const char *p = value; ok && *p; p++) {
		if (*p < '0' || *p > '9') {
			ok = false;
			break;
		}
		v = v * 10 + (*p - '0');
		// Tested after each digit, so v cannot overflow however long the text is: "2147483648" is
		// refused at its last digit. Unlike validate_numeric_option this reads decimal only, so
		// "010" is 10 and "0x5" fails.
		if (v > INT_MAX)
			ok = false;
	}
	if (!ok) {
		fprintf(stderr, "zarnik modify device: invalid %s '%s', must be a non-negative integer\n", option,
			value ? value : "");
		return -1;
	}
	return static_cast<int>(v);
}

int validate_enable_disable(const char *value, const char *option)
{
	if (value && (strcmp(value, "enable") == 0 || strcmp(value, "disable") == 0))
		return 0;
	fprintf(stderr, "zarnik modify device: invalid %s '%s', must be 'enable' or 'disable'\n", option,
		value ? value : "");
	return -1;
}

bool is_prefixed_hex(const char *value)
{
	if (!value || strlen(value) <= 2 || value[0] != '0' || (value[1] != 'x' && value[1] != 'X'))
		return false;
	for (const char *p = value + 2; *p; p++)
		if (!isxdigit(static_cast<unsigned char>(*p)))
			return false;
	return true;
}
