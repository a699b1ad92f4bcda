// VFs brought up and down by the controller after one NumVFs write of the
// host, on the simulated adapter, against the card's own busy time.
//
//   sriov_bench [--vfs N] [--activate-us A] [--bind-us B] [--runs R] [--rescan-us P]
//
// Runs as root: it enters private mount and network namespaces, mounts a
// tmpfs over /sys and starts, for every run, a qorsimd of its own with the
// card of platform/qorsim/configs/sriov504.json (PF 0 with 504 VFs, an SF for
// each) that keeps the SFs' sysfs tree there. The simulated kernel is given
// a time for its work on each SF (A: activation, default 20000 us; B: core
// bind, default 50000 us), overlapping between SFs as a kernel's probes do.
// The emulation library's pause after a VF rescan is P (default 1000000 us,
// its own).
//
// Each run (R runs, default 5) starts the controller ("recovery" off) twice:
// with the smallest "sf_pool_percent" whose pool covers every VF (99 for 504;
// the pool is complete before the write) and 0 (no pool). The pool is a share
// of the card's SFs (512): at 100 it would take the PFs' own SFs too, and the
// PFs would not open. Each time the host writes N (default 504) and
// then 0:
//   load     wall time from the write until the controller reports N VFs
//            loaded (the last VF OPENED);
//   unload   from the write of 0 until the last VF record is gone.
// Beside each: the card's summed firmware service time (every command the
// controller sent meanwhile), the SF work's busy time (the kernel had work
// under way), the controller's CPU time per VF (every thread of this
// process), and for the load the wall time less the rescan pause over the
// card's busy time (firmware plus SF work; the target is at most 1.5).
// Min, median and max over the runs.
#include <sys/resource.h>
#include <sys/wait.h>
#include <syslog.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include <plix/plix_context.h>
#include <qorsim_host/qorsim_host.h>
#include <vnet_sf_mgmt/vnet_sf_pool.h>
#include <zarnik/zarnik_config.h>
#include <zarnik/zarnik_log.h>

#include "zarnik_core/zarnik_ctx.h"
#include "zarnik_test/qorsim_daemon.h"
#include "zarnik_test/sandbox.h"
#include "bench_args.h"

namespace {

using clk = std::chrono::steady_clock;

constexpr uint16_t kPf0 = 16;
// The SFs of the card of sriov504.json ("max_num_sf").
constexpr unsigned kCardSfs = 512;

// The smallest pool share of the card's SFs that holds `vfs` SFs.
unsigned pool_percent_for(unsigned vfs)
{
	return (vfs * 100 + kCardSfs - 1) / kCardSfs;
}

struct Phase {
	double wall_s = 0;
	double fw_s = 0;      // summed firmware service time
	double sf_busy_s = 0; // time during which SF work was under way
	double cpu_ms_per_vf = 0;
	bool ok = false;
};

double cpu_s()
{
	rusage ru = {};
	getrusage(RUSAGE_SELF, &ru);
	return double(ru.ru_utime.tv_sec + ru.ru_stime.tv_sec) + double(ru.ru_utime.tv_usec + ru.ru_stime.tv_usec) / 1e6;
}

double fw_service_s(qorsim_host *host)
{
	std::vector<qorsim_host_fw_service_row> rows(1024);
	size_t n = 0;
	if (qorsim_host_fw_service(host, false, rows.data(), rows.size(), &n))
		return 0;
	uint64_t ns = 0;
	for (size_t i = 0; i < n && i < rows.size(); i++)
		ns += rows[i].service_ns;
	return double(ns) / 1e9;
}

uint16_t loaded(zarnik_device *pf, bool *records)
{
	pthread_mutex_lock(&pf->sriov.lock);
	const uint16_t n = pf->sriov.num_of_vfs;
	*records = pf->sriov.vf_dev != nullptr;
	pthread_mutex_unlock(&pf->sriov.lock);
	return n;
}

// The host's write of `n`, until the controller has loaded `n` VFs (or none
// and no records are left, for 0); the card's accounting starts with it.
Phase change(qorsim_host *host, zarnik_device *pf, uint16_t n, uint16_t vfs)
{
	Phase p;
	qorsim_host_fw_service(host, true, nullptr, 0, nullptr);
	qorsim_host_sf_kernel(host, nullptr, true, nullptr);
	const double cpu0 = cpu_s();
	const auto t0 = clk::now();
	if (qorsim_host_set_num_vfs(host, kPf0, n))
		return p;
	const auto limit = t0 + std::chrono::minutes(10);
	for (;;) {
		bool records = false;
		const uint16_t got = loaded(pf, &records);
		if (n ? got == n : !records)
			break;
		if (clk::now() > limit)
			return p;
		std::this_thread::sleep_for(std::chrono::microseconds(500));
	}
	p.wall_s = std::chrono::duration<double>(clk::now() - t0).count();
	p.cpu_ms_per_vf = (cpu_s() - cpu0) * 1e3 / vfs;
	p.fw_s = fw_service_s(host);
	qorsim_host_sf_stats st = {};
	qorsim_host_sf_kernel(host, nullptr, false, &st);
	p.sf_busy_s = double(st.busy_ns) / 1e9;
	p.ok = true;
	return p;
}

void no_handler(zarnik_device *) {}

// One run of one pool setting: the load and the unload.
bool run(unsigned pool_percent, uint16_t vfs, const qorsim_host_sf_timing &timing, Phase *load, Phase *unload)
{
	zarnik_test::QorsimDaemon sim(zarnik_test::qorsim_config_named("sriov504.json"));
	sim.set_sysfs("/sys");
	if (!sim.start()) {
		fprintf(stderr, "sriov_bench: %s\n", sim.error().c_str());
		return false;
	}
	qorsim_host *host = qorsim_host_open(sim.socket().c_str());
	if (!host || qorsim_host_sf_kernel(host, &timing, true, nullptr)) {
		fprintf(stderr, "sriov_bench: cannot set the kernel's timing\n");
		return false;
	}
	zarnik_init_attr attr = {};
	attr.sf_provider = VNET_SF_PROV_QORDEVM;
	attr.lm_provider = ZARNIK_LM_PROV_KERNEL;
	snprintf(attr.ib_dev_name, sizeof(attr.ib_dev_name), "qor5_0");
	snprintf(attr.sf_recovery_shm_name, sizeof(attr.sf_recovery_shm_name), "/zarnik_sriov_bench_sf");
	attr.recovery = false;
	attr.sf_pool_force_destroy = true;
	attr.sf_pool_percent = uint8_t(pool_percent);
	int err = -1;
	zarnik_context *ctx = zarnik_init(&attr, no_handler, ZARNIK_MODE_NORM, &err);
	if (!ctx) {
		fprintf(stderr, "sriov_bench: the controller did not start, err(%d)\n", err);
		return false;
	}
	err = zarnik_load(ctx);
	if (err) {
		fprintf(stderr, "sriov_bench: the controller did not load, err(%d)\n", err);
		zarnik_destroy(ctx);
		return false;
	}
	while (vnet_sf_pool_is_creating(ctx->port_ctx, ZARNIK_MAX_PORTS))
		std::this_thread::sleep_for(std::chrono::milliseconds(10));
	zarnik_device *pf = &ctx->dev_list[0];
	*load = change(host, pf, vfs, vfs);
	*unload = load->ok ? change(host, pf, 0, vfs) : Phase{};
	zarnik_unload(ctx);
	zarnik_destroy(ctx);
	qorsim_host_close(host);
	return load->ok && unload->ok;
}

// run() in a child process of its own, as the service is one process per
// controller start: a stopped controller leaves the SF layer's shutdown flag
// set for its process's lifetime, and each run starts from nothing.
bool run_apart(unsigned pool_percent, uint16_t vfs, const qorsim_host_sf_timing &timing, Phase *load,
	       Phase *unload)
{
	int fds[2];
	if (pipe(fds))
		return false;
	fflush(nullptr);
	const pid_t pid = fork();
	if (pid < 0) {
		close(fds[0]);
		close(fds[1]);
		return false;
	}
	if (pid == 0) {
		close(fds[0]);
		Phase out[2];
		const bool ok = run(pool_percent, vfs, timing, &out[0], &out[1]);
		const bool sent = write(fds[1], out, sizeof(out)) == ssize_t(sizeof(out));
		_exit(ok && sent ? 0 : 1);
	}
	close(fds[1]);
	Phase in[2];
	size_t got = 0;
	for (ssize_t n; got < sizeof(in) && (n = read(fds[0], reinterpret_cast<char *>(in) + got, sizeof(in) - got)) > 0;)
		got += size_t(n);
	close(fds[0]);
	int status = 0;
	if (waitpid(pid, &status, 0) != pid || !WIFEXITED(status) || WEXITSTATUS(status) != 0 || got != sizeof(in))
		return false;
	*load = in[0];
	*unload = in[1];
	return true;
}

struct Stat {
	double min, med, max;
};

Stat stat(std::vector<double> v)
{
	std::sort(v.begin(), v.end());
	return {v.front(), v[v.size() / 2], v.back()};
}

void line(const char *what, const std::vector<Phase> &ph, double Phase::*f, const char *unit, double scale = 1)
{
	std::vector<double> v;
	for (const Phase &p : ph)
		v.push_back(p.*f * scale);
	const Stat s = stat(v);
	printf("  %-34s %10.3f %10.3f %10.3f %s\n", what, s.min, s.med, s.max, unit);
}

void report(const char *name, const std::vector<Phase> &ph, bool is_load, double rescan_s)
{
	printf("%s (min / median / max):\n", name);
	line("wall", ph, &Phase::wall_s, "s");
	line("card: firmware service", ph, &Phase::fw_s, "s");
	line("card: SF work busy", ph, &Phase::sf_busy_s, "s");
	line("controller CPU per VF", ph, &Phase::cpu_ms_per_vf, "ms");
	if (is_load) {
		std::vector<double> ratio;
		for (const Phase &p : ph)
			ratio.push_back((p.wall_s - rescan_s) / std::max(p.fw_s + p.sf_busy_s, 1e-9));
		const Stat s = stat(ratio);
		printf("  %-34s %10.3f %10.3f %10.3f (target <= 1.5)\n", "(wall - rescan) / card busy", s.min, s.med,
		       s.max);
	}
}

} // namespace

int main(int argc, char **argv)
{
	unsigned vfs = 504, activate_us = 20000, bind_us = 50000, runs = 5, rescan_us = 1000000;
	if (!bench::parse_unsigned_opts(argc, argv, {{"--vfs", &vfs},
						  {"--activate-us", &activate_us},
						  {"--bind-us", &bind_us},
						  {"--runs", &runs},
						  {"--rescan-us", &rescan_us}})) {
		fprintf(stderr, "usage: %s [--vfs N] [--activate-us A] [--bind-us B] [--runs R] [--rescan-us P]\n",
			argv[0]);
		return 2;
	}
	if (vfs < 1 || vfs > 504 || !runs) {
		fprintf(stderr, "sriov_bench: --vfs 1 to 504; --runs at least 1\n");
		return 2;
	}
	if (zarnik_test::enter_sandbox() || zarnik_test::mount_sys_tmpfs())
		return 1;
	/* The controller's warnings and errors on stderr as well. */
	openlog("sriov_bench", LOG_PERROR, LOG_USER);
	zarnik_set_log_level(LOG_WARNING);
	plix_timing_in_force.vf_rescan_pause_us = rescan_us;
	const qorsim_host_sf_timing timing = {activate_us, bind_us};
	printf("%u VFs on one PF; kernel work per SF: activation %u us, bind %u us; rescan pause %u us\n", vfs,
	       activate_us, bind_us, rescan_us);

	const unsigned pool_percent = pool_percent_for(vfs);
	std::vector<Phase> pool_load, pool_unload, plain_load, plain_unload;
	for (unsigned r = 0; r < runs; r++) {
		Phase l, u;
		if (!run_apart(pool_percent, uint16_t(vfs), timing, &l, &u))
			return 1;
		pool_load.push_back(l);
		pool_unload.push_back(u);
		if (!run_apart(0, uint16_t(vfs), timing, &l, &u))
			return 1;
		plain_load.push_back(l);
		plain_unload.push_back(u);
		fprintf(stderr, "run %u done\n", r + 1);
	}
	const double rescan_s = rescan_us / 1e6;
	const std::string with_pool = "sf_pool_percent " + std::to_string(pool_percent);
	report(("load, " + with_pool).c_str(), pool_load, true, rescan_s);
	report("load, no pool", plain_load, true, rescan_s);
	report(("unload, " + with_pool).c_str(), pool_unload, false, rescan_s);
	report("unload, no pool", plain_unload, false, rescan_s);
	return 0;
}
