/* Server set-up, procedure registration and the loop thread's lifecycle. */
#include <arpa/inet.h>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <netdb.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <zarnik/zarnik_log.h>

#include "jrpc_internal.h"

namespace {

// Builds a listener for "localhost" on a libev loop, keeps the table of procedures and drives the
// loop, either on the caller's thread or on a worker. The usual order is init, register, run or
// thread start, jrpc_server_stop, then jrpc_server_destroy. The state moves from init to running,
// between running and paused, and finally to stopped, with changes after init made under
// state_lock. The procedure table and the connection list are not covered by that lock, so they
// must not be changed from another thread while the loop runs.
constexpr int LISTEN_BACKLOG = 4096;

const char *state_name(enum jrpc_server_state state)
{
	switch (state) {
	case JRPC_SERVER_INIT:
		return "init";
	case JRPC_SERVER_RUNNING:
		return "running";
	case JRPC_SERVER_PAUSED:
		return "paused";
	case JRPC_SERVER_STOPPED:
		return "stopped";
	}
	return "unknown";
}

/* Called with state_lock held. */
void set_state(struct jrpc_server *server, enum jrpc_server_state state)
{
	server->state = state;
	ZARNIK_LOG_DBG("RPC server (port %d) state: %s", server->port_number, state_name(state));
}

// Holds state_lock for a scope, so early returns release it too. Copying is disabled because a
// second destructor would unlock the mutex again.
class state_guard {
public:
	explicit state_guard(struct jrpc_server *s) : m_(&s->state_lock) { pthread_mutex_lock(m_); }
	~state_guard() { pthread_mutex_unlock(m_); }
	state_guard(const state_guard &) = delete;
	state_guard &operator=(const state_guard &) = delete;

private:
	pthread_mutex_t *m_;
};

// Runs on the loop's own thread, where ev_break has to be called; other threads reach it through
// ev_async_send.
void stop_cb(struct ev_loop *loop, ev_async *, int)
{
	ev_break(loop, EVBREAK_ALL);
}

// Returns once stop_cb breaks the loop. The watchers stay registered, so a later thread can run
// the same loop again.
void *loop_thread(void *arg)
{
	auto *server = static_cast<struct jrpc_server *>(arg);
	ev_run(server->loop, 0);
	return nullptr;
}

/* Starts the loop thread; called with state_lock held. */
int start_thread(struct jrpc_server *server)
{
	// pthread_create returns the error number itself. On failure the state is left as it was, so
	// the start or resume can be tried again.
	int ret = pthread_create(&server->worker_tid, nullptr, loop_thread, server);
	if (ret)
		return ret;
	set_state(server, JRPC_SERVER_RUNNING);
	return 0;
}

/* Breaks the loop and waits for its thread; called with state_lock held. */
void stop_thread(struct jrpc_server *server)
{
	// The wake-up stays pending if the new thread has not reached ev_run yet, so the join still
	// ends. Must not be reached from a procedure, which would be joining its own thread.
	jrpc_server_break(server);
	pthread_join(server->worker_tid, nullptr);
}

int read_debug_level()
{
	const char *env = getenv("JRPC_DEBUG");
	if (!env)
		return 0;
	long level = strtol(env, nullptr, 10);
	// 1000 is kept while 1001 and -1 become 0, as does text without a leading number; the bound
	// also makes the cast to int lossless.
	if (level < 0 || level > 1000)
		level = 0;
	return static_cast<int>(level);
}

/*
 * Opens, binds and names a socket for one address; -1 after a line on
 * standard error when the address cannot be used. A failure to set
 * SO_REUSEADDR is the caller's to report: *fatal_err is set.
 */
int bind_one(struct jrpc_server *server, const struct addrinfo *ai, int *fatal_err)
{
	// Non-blocking, so that an accept with nobody left to accept cannot hold up the loop.
	int fd = socket(ai->ai_family, ai->ai_socktype | SOCK_CLOEXEC | SOCK_NONBLOCK, ai->ai_protocol);
	if (fd < 0) {
		jrpc::print_error("server: socket", errno);
		return -1;
	}
	int yes = 1;
	// Has to precede bind to have an effect on it.
	if (setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &yes, sizeof(yes))) {
		*fatal_err = errno;
		jrpc::print_error("setsockopt", errno);
		close(fd);
		return -1;
	}
	if (bind(fd, ai->ai_addr, ai->ai_addrlen)) {
		jrpc::print_error("server: bind", errno);
		close(fd);
		return -1;
	}
	struct sockaddr_in bound = {};
	socklen_t len = sizeof(bound);
	// Asks for the address really bound: with port 0 the system picks one, and port_number must
	// show that choice.
	if (getsockname(fd, reinterpret_cast<struct sockaddr *>(&bound), &len)) {
		jrpc::print_error("server: getsockname", errno);
		close(fd);
		return -1;
	}
	server->port_number = ntohs(bound.sin_port);
	char ip[INET_ADDRSTRLEN] = "";
	inet_ntop(AF_INET, &bound.sin_addr, ip, sizeof(ip));
	ZARNIK_LOG_DBG("RPC connected to %s", ip);
	return fd;
}

} // namespace

extern "C" {

// Makes a loop of its own. On failure it is destroyed and the pointer cleared, which makes a later
// jrpc_server_stop return at once.
int jrpc_server_init(struct jrpc_server *server, int port_number)
{
	struct ev_loop *loop = ev_loop_new(EVFLAG_AUTO);
	if (!loop) {
		memset(server, 0, sizeof(*server));
		return ENOMEM;
	}
	int ret = jrpc_server_init_with_ev_loop(server, port_number, loop);
	if (ret) {
		ev_loop_destroy(loop);
		server->loop = nullptr;
	}
	return ret;
}

// Uses the caller's loop, which jrpc_server_stop later destroys; after a failure here it remains
// the caller's. Returns 0, an error number, 1 when the name lookup fails or 2 when no address
// could be bound. Failures after the mutex is made destroy it again, and the watchers start only
// once nothing else can fail.
int jrpc_server_init_with_ev_loop(struct jrpc_server *server, int port_number,
				  struct ev_loop *loop)
{
	memset(server, 0, sizeof(*server));
	server->loop = loop;
	server->port_number = port_number;
	server->state = JRPC_SERVER_INIT;

	if (getenv("JRPC_DEBUG")) {
		server->debug_level = read_debug_level();
		ZARNIK_LOG_DBG("JSONRPC-C Debug level %d", server->debug_level);
	}

	int ret = pthread_mutex_init(&server->state_lock, nullptr);
	if (ret) {
		ZARNIK_LOG_ERR("pthread_mutex_init failed: %s", jrpc::err_text(ret).c_str());
		return ret;
	}

	struct addrinfo hints = {};
	// IPv4 only, as bind_one reads the bound address into a sockaddr_in.
	hints.ai_family = AF_INET;
	hints.ai_socktype = SOCK_STREAM;
	struct addrinfo *res = nullptr;
	char port[16];
	snprintf(port, sizeof(port), "%d", port_number);
	int gai = getaddrinfo("localhost", port, &hints, &res);
	if (gai) {
		ZARNIK_LOG_ERR("getaddrinfo: %s", gai_strerror(gai));
		pthread_mutex_destroy(&server->state_lock);
		return 1;
	}

	int fd = -1;
	int fatal = 0;
	// Ends at the first socket bound or at a fatal error; an address that merely cannot be used
	// leads on to the next.
	for (struct addrinfo *ai = res; ai && fd < 0 && !fatal; ai = ai->ai_next)
		fd = bind_one(server, ai, &fatal);
	freeaddrinfo(res);

	/* A library never ends its host process: clean up and report. */
	if (fatal) {
		pthread_mutex_destroy(&server->state_lock);
		return fatal;
	}
	if (fd < 0) {
		fprintf(stderr, "server: failed to bind\n");
		pthread_mutex_destroy(&server->state_lock);
		return 2;
	}
	if (listen(fd, LISTEN_BACKLOG)) {
		ret = errno;
		jrpc::print_error("listen", ret);
		close(fd);
		pthread_mutex_destroy(&server->state_lock);
		return ret;
	}

	ev_io_init(&server->listen_watcher, jrpc::accept_cb, fd, EV_READ);
	server->listen_watcher.data = server;
	ev_io_start(loop, &server->listen_watcher);
	// This watcher has to be active before jrpc_server_break can have an effect.
	ev_async_init(&server->stop_watcher, stop_cb);
	ev_async_start(loop, &server->stop_watcher);

	if (server->debug_level)
		ZARNIK_LOG_DBG("server: waiting for connections...");
	return 0;
}

// Keeps its own copy of the name but only the pointer `data`, which must stay valid for as long as
// calls can arrive. If memory runs out, -1 is returned and the table is unchanged.
int jrpc_register_procedure(struct jrpc_server *server, jrpc_function function_pointer,
			    const char *name, void *data)
{
	char *copy = strdup(name);
	if (!copy)
		return -1;
	size_t count = static_cast<size_t>(server->procedure_count) + 1;
	auto *procs = static_cast<struct jrpc_procedure *>(
		realloc(server->procedures, count * sizeof(struct jrpc_procedure)));
	if (!procs) {
		free(copy);
		return -1;
	}
	// Filled in before the count grows. Names are not checked for duplicates; eval_request picks
	// the newest.
	procs[count - 1] = {copy, function_pointer, data};
	server->procedures = procs;
	server->procedure_count = static_cast<int>(count);
	return 0;
}

int jrpc_deregister_procedure(struct jrpc_server *server, const char *name)
{
	if (!server->procedures || server->procedure_count == 0) {
		ZARNIK_LOG_ERR("server : procedure '%s' not found", name);
		return -1;
	}
	for (int i = 0; i < server->procedure_count; i++) {
		if (strcmp(server->procedures[i].name, name) != 0)
			continue;
		free(server->procedures[i].name);
		// Closes the gap and keeps the order: removing index 1 of 3 moves one entry, and removing
		// the last moves none.
		memmove(&server->procedures[i], &server->procedures[i + 1],
			sizeof(struct jrpc_procedure) * (server->procedure_count - i - 1));
		server->procedure_count--;
		// A null table lets the next registration's realloc act as a fresh allocation.
		if (server->procedure_count == 0) {
			free(server->procedures);
			server->procedures = nullptr;
		}
		break;
	}
	return 0;
}

// Blocks the calling thread until jrpc_server_break. The state is not changed, so jrpc_server_stop
// will not wait for this loop: let it return first.
void jrpc_server_run(struct jrpc_server *server)
{
	ev_run(server->loop, 0);
}

// May be called from another thread, as ev_async_send is made for that. Does nothing before the
// watcher is started or after it is stopped.
void jrpc_server_break(struct jrpc_server *server)
{
	if (server->loop && ev_is_active(&server->stop_watcher))
		ev_async_send(server->loop, &server->stop_watcher);
}

// Works once, from the init state; a paused server needs jrpc_server_resume. A wrong state gives
// -EINVAL, while a thread that cannot be created gives a positive error number.
int jrpc_server_thread_start(struct jrpc_server *server)
{
	state_guard guard(server);
	if (server->state != JRPC_SERVER_INIT) {
		ZARNIK_LOG_ERR("RPC server (port %d) is %s, cannot start", server->port_number,
			       state_name(server->state));
		return -EINVAL;
	}
	return start_thread(server);
}

// Returns after the loop thread has ended. The sockets stay open, so clients can still connect and
// send, and the kernel queues this until resume.
void jrpc_server_pause(struct jrpc_server *server)
{
	state_guard guard(server);
	if (server->state != JRPC_SERVER_RUNNING) {
		ZARNIK_LOG_ERR("RPC server (port %d) is %s, cannot pause", server->port_number,
			       state_name(server->state));
		return;
	}
	stop_thread(server);
	set_state(server, JRPC_SERVER_PAUSED);
}

int jrpc_server_resume(struct jrpc_server *server)
{
	state_guard guard(server);
	if (server->state != JRPC_SERVER_PAUSED) {
		ZARNIK_LOG_ERR("RPC server (port %d) is %s, cannot resume", server->port_number,
			       state_name(server->state));
		return -EINVAL;
	}
	return start_thread(server);
}

// Ends in the stopped state from whichever state it finds, after which start and resume both
// refuse. The sockets and the loop remain for jrpc_server_stop to release.
void jrpc_server_thread_stop(struct jrpc_server *server)
{
	state_guard guard(server);
	if (server->state == JRPC_SERVER_RUNNING)
		stop_thread(server);
	set_state(server, JRPC_SERVER_STOPPED);
}

// A second call finds the loop pointer null and returns 0.
int jrpc_server_stop(struct jrpc_server *server)
{
	if (!server->loop)
		return 0;
	/* The loop must not run while it is torn down. */
	{
		state_guard guard(server);
		if (server->state == JRPC_SERVER_RUNNING) {
			stop_thread(server);
			set_state(server, JRPC_SERVER_STOPPED);
		}
	}
	// Watchers are stopped before their descriptors close, and all of this precedes
	// ev_loop_destroy because stopping a watcher needs a live loop.
	ev_async_stop(server->loop, &server->stop_watcher);
	if (ev_is_active(&server->listen_watcher))
		ev_io_stop(server->loop, &server->listen_watcher);
	if (server->listen_watcher.fd >= 0)
		close(server->listen_watcher.fd);
	server->listen_watcher.fd = -1;
	// Each close makes the following connection the list head, so the loop ends at null.
	while (server->connections)
		jrpc::connection_close(server->connections);
	ev_loop_destroy(server->loop);
	server->loop = nullptr;
	return 0;
}

// Comes after jrpc_server_stop, which still locks the mutex destroyed here. The `data` pointers
// are left to whoever registered them.
void jrpc_server_destroy(struct jrpc_server *server)
{
	for (int i = 0; i < server->procedure_count; i++)
		free(server->procedures[i].name);
	free(server->procedures);
	server->procedures = nullptr;
	server->procedure_count = 0;
	pthread_mutex_destroy(&server->state_lock);
}

} // extern "C"
