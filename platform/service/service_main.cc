// ondrevia-sim: a stand-in for the controller service, the program outside
// the system that drives the controller core on a card. It starts the core
// as the service does, serves the client's device commands that have an
// entry point (127.0.0.1:12190) and opens the manager port (12191) with no
// method of its own, and stops on SIGTERM or SIGINT.
//
//   ondrevia-sim --config FILE [--live-update] [--ident NAME] [--ready-fd N]
//
// Start: the configuration, the log, the event publisher when it is
// enabled, zarnik_init (mode 0, or 1 with --live-update), zarnik_load, the
// two servers. Stop: zarnik_prepare_shutdown, the servers, zarnik_unload,
// zarnik_destroy, the log. Exit status 0, or 1 when the start failed (the
// error on standard error), 2 for bad arguments.
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <jsonrpc/jrpc_server.h>
#include <vnet_event/vnet_event.h>
#include <zarnik/zarnik_config.h>
#include <zarnik/zarnik_errno.h>
#include <zarnik/zarnik_log.h>
#include <zarnik/zarnik_types.h>
#include <zarnik_core/zarnik_ctx.h>

#include "service_methods.h"

namespace {

constexpr int kDevicePort = 12190;
constexpr int kManagerPort = 12191;

// The signal handler's whole work: the flag and one byte down the pipe that
// the stop watcher waits on (a lock-free atomic and write(2) are both
// async-signal-safe). Everything else, the core's shutdown included (it
// logs), runs on ordinary threads. -1: the main thread's own wake.
std::atomic<int> stop_signal{0};
static_assert(std::atomic<int>::is_always_lock_free);
int wake_pipe[2] = {-1, -1};

void on_stop_signal(int sig)
{
	const int saved = errno;
	stop_signal = sig;
	const char b = 1;
	[[maybe_unused]] ssize_t n = write(wake_pipe[1], &b, 1);
	errno = saved;
}

// The stop request as the threads see it, and the context it must reach: a
// stop that comes while zarnik_load runs ends the load (-125).
class stop_request {
public:
	// From the watcher thread: the stop asked; the context, when there is
	// one, told to shut down.
	void ask()
	{
		zarnik_context *ctx;
		{
			std::lock_guard<std::mutex> g(mu_);
			asked_ = true;
			ctx = ctx_;
		}
		if (ctx)
			zarnik_prepare_shutdown(ctx);
	}
	// From the main thread: the context made known; true when the stop was
	// asked already (the caller then shuts down itself).
	bool publish(zarnik_context *ctx)
	{
		std::lock_guard<std::mutex> g(mu_);
		ctx_ = ctx;
		return asked_;
	}
	bool asked()
	{
		std::lock_guard<std::mutex> g(mu_);
		return asked_;
	}

private:
	std::mutex mu_;
	bool asked_ = false;
	zarnik_context *ctx_ = nullptr;
};

stop_request stop;

// The PFs zarnik_load brought up, as the handler records them.
std::mutex loaded_mu;
std::vector<int> loaded_pfs;

void pf_loaded(zarnik_device *dev)
{
	std::lock_guard<std::mutex> g(loaded_mu);
	loaded_pfs.push_back(dev->id);
}

int install_signals()
{
	if (pipe2(wake_pipe, O_CLOEXEC | O_NONBLOCK))
		return -errno;
	struct sigaction sa = {};
	sa.sa_handler = on_stop_signal;
	sigemptyset(&sa.sa_mask);
	if (sigaction(SIGTERM, &sa, nullptr) || sigaction(SIGINT, &sa, nullptr))
		return -errno;
	return 0;
}

// Waits for the pipe: a stop signal, or the main thread's own wake at the end.
void watch_for_stop()
{
	for (;;) {
		pollfd p = {wake_pipe[0], POLLIN, 0};
		if (poll(&p, 1, -1) < 0 && errno != EINTR)
			return;
		char b;
		while (read(wake_pipe[0], &b, 1) == 1) {
		}
		if (stop_signal) {
			stop.ask();
			return;
		}
	}
}

struct options {
	const char *config = nullptr;
	const char *ident = "ondrevia-sim";
	int mode = ZARNIK_MODE_NORM;
	int ready_fd = -1;
};

int usage()
{
	fprintf(stderr, "usage: ondrevia-sim --config FILE [--live-update] [--ident NAME] [--ready-fd N]\n");
	return 2;
}

bool parse_args(int argc, char **argv, options *o)
{
	for (int i = 1; i < argc; i++) {
		const std::string a = argv[i];
		const bool has_value = i + 1 < argc;
		if (a == "--config" && has_value) {
			o->config = argv[++i];
		} else if (a == "--ident" && has_value) {
			o->ident = argv[++i];
		} else if (a == "--ready-fd" && has_value) {
			char *end = nullptr;
			const long fd = strtol(argv[++i], &end, 10);
			if (*end || fd < 0 || fd > 1024)
				return false;
			o->ready_fd = int(fd);
		} else if (a == "--live-update") {
			o->mode = ZARNIK_MODE_UPD;
		} else {
			return false;
		}
	}
	return o->config != nullptr;
}

// What the service gives the core when the file says nothing.
void attr_defaults(zarnik_init_attr *attr)
{
	*attr = {};
	snprintf(attr->ib_dev_name, sizeof(attr->ib_dev_name), "qor5_0");
	snprintf(attr->sf_recovery_shm_name, sizeof(attr->sf_recovery_shm_name), "/drvn_zarnik_sf_recovery_shm");
	attr->sf_provider = VNET_SF_PROV_QORDEVM;
	attr->lm_provider = ZARNIK_LM_PROV_KERNEL;
}

int start_publisher(const zarnik_event_pub_cfg &in)
{
	vnet_event_cfg cfg = {};
	cfg.enabled = in.enabled;
	snprintf(cfg.broker_url, sizeof(cfg.broker_url), "%s", in.broker_url);
	snprintf(cfg.subject_prefix, sizeof(cfg.subject_prefix), "%s", in.subject_prefix);
	cfg.connect_timeout_ms = in.connect_timeout_ms;
	cfg.reconnect_backoff_ms = in.reconnect_backoff_ms;
	cfg.max_queue_depth = in.max_queue_depth;
	return vnet_event_create(&cfg);
}

// The two servers: the device port with the served methods, the manager
// port with none of its own (every request there is answered -32601).
class servers {
public:
	~servers() { stop(); }

	int start(ondrevia_sim::service_ctx *svc, std::string *why)
	{
		if (int err = jrpc_server_init(&device_, kDevicePort)) {
			*why = "cannot serve 127.0.0.1:" + std::to_string(kDevicePort) + " (" + std::to_string(err) + ")";
			return -EADDRINUSE;
		}
		device_up_ = true;
		if (int err = jrpc_server_init(&manager_, kManagerPort)) {
			*why = "cannot serve 127.0.0.1:" + std::to_string(kManagerPort) + " (" + std::to_string(err) + ")";
			return -EADDRINUSE;
		}
		manager_up_ = true;
		if (ondrevia_sim::register_device_methods(&device_, svc)) {
			*why = "cannot register the methods";
			return -ENOMEM;
		}
		if (jrpc_server_thread_start(&device_) || jrpc_server_thread_start(&manager_)) {
			*why = "cannot start the servers' threads";
			return -EAGAIN;
		}
		return 0;
	}

	void stop()
	{
		for (auto [server, up] : {std::pair{&device_, &device_up_}, std::pair{&manager_, &manager_up_}}) {
			if (!*up)
				continue;
			jrpc_server_stop(server);
			jrpc_server_destroy(server);
			*up = false;
		}
	}

private:
	jrpc_server device_{};
	jrpc_server manager_{};
	bool device_up_ = false;
	bool manager_up_ = false;
};

void tell_ready(int fd)
{
	if (fd < 0)
		return;
	[[maybe_unused]] ssize_t n = write(fd, "ready\n", 6);
	close(fd);
}

std::string error_text(int err)
{
	return std::to_string(err) + " (" + zarnik_err_str_get(err) + ")";
}

} // namespace

int main(int argc, char **argv)
{
	options opt;
	if (!parse_args(argc, argv, &opt))
		return usage();
	if (int err = install_signals()) {
		fprintf(stderr, "ondrevia-sim: cannot install the signal handlers: %s\n", strerror(-err));
		return 1;
	}
	std::thread watcher(watch_for_stop);

	/* The attributes stay alive until zarnik_destroy: the context points
	 * into them. */
	static zarnik_init_attr attr;
	attr_defaults(&attr);
	zarnik_context *ctx = nullptr;
	servers srv;
	ondrevia_sim::service_ctx svc = {};
	bool publisher = false;
	std::string failure;
	int err = zarnik_config_load(opt.config, &attr);
	if (err)
		failure = std::string("zarnik_config_load(") + opt.config + "): " + error_text(err);
	else
		zarnik_log_open(opt.ident);
	if (failure.empty() && attr.event_pub.enabled) {
		if ((err = start_publisher(attr.event_pub)))
			failure = "vnet_event_create: " + error_text(err);
		else
			publisher = true;
	}
	if (failure.empty()) {
		ctx = zarnik_init(&attr, pf_loaded, opt.mode, &err);
		if (!ctx)
			failure = "zarnik_init: " + error_text(err);
	}
	if (ctx) {
		if (stop.publish(ctx))
			zarnik_prepare_shutdown(ctx);
		err = zarnik_load(ctx);
		/* A load that a stop ended is a stop, not a failed start. */
		if (err && !stop.asked())
			failure = "zarnik_load: " + error_text(err);
	}
	if (failure.empty() && !stop.asked()) {
		svc.ctx = ctx;
		if ((err = srv.start(&svc, &failure)))
			failure = "servers: " + failure;
	}
	if (failure.empty() && !stop.asked()) {
		{
			std::lock_guard<std::mutex> g(loaded_mu);
			printf("ondrevia-sim: %zu PF(s) loaded, serving 127.0.0.1:%d and %d\n", loaded_pfs.size(),
			       kDevicePort, kManagerPort);
			fflush(stdout);
		}
		tell_ready(opt.ready_fd);
		/* Run until the watcher has seen the stop. */
		watcher.join();
	} else {
		/* Nothing to wait for: wake the watcher to end it. */
		int none = 0;
		stop_signal.compare_exchange_strong(none, -1);
		const char b = 1;
		[[maybe_unused]] ssize_t n = write(wake_pipe[1], &b, 1);
		watcher.join();
	}

	if (ctx)
		zarnik_prepare_shutdown(ctx);
	srv.stop();
	if (ctx) {
		zarnik_unload(ctx);
		zarnik_destroy(ctx);
	}
	if (publisher)
		vnet_event_destroy();
	if (!failure.empty()) {
		fprintf(stderr, "ondrevia-sim: start failed: %s\n", failure.c_str());
		if (opt.ready_fd >= 0)
			close(opt.ready_fd);
	}
	zarnik_log_close();
	return failure.empty() ? 0 : 1;
}
