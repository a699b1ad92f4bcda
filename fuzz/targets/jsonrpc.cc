// JSON-RPC requests: the input (after its first byte) is what a client sends
// on a TCP connection to the server, cut in two pieces at a point the first
// byte chooses; the server's loop runs on this thread between the pieces.
// Besides the sanitizers, one check: when cJSON accepts the text's first
// value and the cut falls inside it, the server must neither answer nor
// close after the first piece (the request is unfinished, not broken).
#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include <cjson/cJSON.h>
#include <ev.h>

#include "jsonrpc/jrpc_server.h"

namespace {

struct jrpc_server server;

cJSON *echo(struct jrpc_context *, cJSON *params, cJSON *)
{
	return params ? cJSON_Duplicate(params, 1) : nullptr;
}

cJSON *nothing(struct jrpc_context *, cJSON *, cJSON *)
{
	return nullptr;
}

/* One loop iteration; a timer keeps it from waiting for ever. */
void step()
{
	ev_timer guard;
	ev_timer_init(&guard, [](struct ev_loop *, ev_timer *, int) {}, 0.5, 0.0);
	ev_timer_start(server.loop, &guard);
	ev_run(server.loop, EVRUN_ONCE);
	ev_timer_stop(server.loop, &guard);
}

int connect_server()
{
	const int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
	/* Each connection from the next of 65536 loopback addresses: the server
	 * closes first after a broken request, and the connection it leaves in
	 * TIME_WAIT holds a port of that address only. */
	static uint32_t next;
	struct sockaddr_in from = {};
	from.sin_family = AF_INET;
	from.sin_addr.s_addr = htonl(0x7f010000u | (next++ & 0xffffu));
	if (fd < 0 || bind(fd, reinterpret_cast<struct sockaddr *>(&from), sizeof(from)) != 0)
		abort();
	struct sockaddr_in a = {};
	a.sin_family = AF_INET;
	a.sin_port = htons(uint16_t(server.port_number));
	a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
	/* Connect without blocking and run the server's loop until the
	 * connection is up: a full accept queue or a signal must neither block
	 * this thread (the server runs on it) nor fail the run. */
	const int flags = fcntl(fd, F_GETFL);
	fcntl(fd, F_SETFL, flags | O_NONBLOCK);
	if (connect(fd, reinterpret_cast<struct sockaddr *>(&a), sizeof(a)) != 0 && errno != EINPROGRESS &&
	    errno != EINTR) {
		perror("fuzz_jsonrpc: connect");
		abort();
	}
	for (int i = 0;; i++) {
		struct pollfd p = {fd, POLLOUT, 0};
		if (poll(&p, 1, 0) > 0)
			break;
		if (i == 1000) {
			fprintf(stderr, "fuzz_jsonrpc: the connection never came up\n");
			abort();
		}
		step();
	}
	int err = 0;
	socklen_t err_len = sizeof(err);
	if (getsockopt(fd, SOL_SOCKET, SO_ERROR, &err, &err_len) != 0 || err != 0) {
		fprintf(stderr, "fuzz_jsonrpc: connect: %s\n", strerror(err));
		abort();
	}
	fcntl(fd, F_SETFL, flags);
	int one = 1;
	setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof(one));
	return fd;
}

/* Reads what is there without waiting: 1 bytes came, 0 end of stream, -1 nothing. */
int drain(int fd)
{
	char buf[4096];
	int got = -1;
	for (;;) {
		const ssize_t n = recv(fd, buf, sizeof(buf), MSG_DONTWAIT);
		if (n > 0) {
			got = 1;
			continue;
		}
		if (n == 0)
			return 0;
		return got;
	}
}

bool send_text(int fd, const char *p, size_t len)
{
	return len == 0 || send(fd, p, len, MSG_NOSIGNAL) == ssize_t(len);
}

} // namespace

extern "C" int LLVMFuzzerInitialize(int *, char ***)
{
	if (jrpc_server_init_with_ev_loop(&server, 0, ev_loop_new(EVFLAG_AUTO)) != 0 ||
	    jrpc_register_procedure(&server, echo, "echo", nullptr) != 0 ||
	    jrpc_register_procedure(&server, nothing, "nothing", nullptr) != 0)
		abort();
	return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
	if (size < 1)
		return 0;
	const std::string text(reinterpret_cast<const char *>(data + 1), size - 1);
	const size_t cut = size_t(data[0]) * (text.size() + 1) / 256;

	/* Where cJSON ends the first value, when it takes one. */
	const char *end = nullptr;
	cJSON *first = cJSON_ParseWithOpts(text.c_str(), &end, 0);
	const size_t first_len = first ? size_t(end - text.c_str()) : 0;
	cJSON_Delete(first);

	const int fd = connect_server();
	step(); /* accept */
	if (cut > 0) {
		if (!send_text(fd, text.data(), cut))
			abort();
		step();
		const int seen = drain(fd);
		if (cut < first_len && seen >= 0) {
			fprintf(stderr, "a cut request (%zu of %zu bytes) was %s\n", cut, first_len,
				seen ? "answered" : "closed");
			abort();
		}
	}
	send_text(fd, text.data() + cut, text.size() - cut);
	shutdown(fd, SHUT_WR);
	for (int i = 0; i < 64; i++) {
		struct pollfd p = {fd, POLLIN, 0};
		if (poll(&p, 1, 0) > 0 && drain(fd) == 0)
			break;
		step();
	}
	/* A reset, not an orderly close: no connection waits out TIME_WAIT, so
	 * the ephemeral ports last however many inputs run. */
	struct linger lg = {1, 0};
	setsockopt(fd, SOL_SOCKET, SO_LINGER, &lg, sizeof(lg));
	close(fd);
	return 0;
}
