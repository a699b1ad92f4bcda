// SF creation through the pipeline on the simulated adapter, against the
// simulated kernel's own work on the same SFs.
//
//   sf_pipeline_bench [--sfs N] [--activate-us A] [--bind-us B] [--runs R]
//
// Runs as root: it enters private mount and network namespaces, mounts a
// tmpfs over /sys and starts a qorsimd of its own that keeps the SFs' sysfs
// tree there and sends their uevents. The simulated kernel is given a time
// for its work on each SF (A: from an SF port's activation until its
// auxiliary device is there, default 20000 us; B: from a core-driver bind
// until the SF's RDMA device is there, default 50000 us); the work of
// different SFs overlaps, as a kernel's probes do.
//
// Each run (R runs, default 3) creates N SFs (default 504, the most a card
// serves: one per VF), half on each of the two uplinks, three ways:
//   pipeline   every request submitted at once (VF numbers from 3000), each
//              SF created by the pipeline;
//   pool       the pool scheduled (both uplinks as static-PF ports, 100 per
//              cent of N/2 each) and, at the same moment, every request
//              submitted by one requester thread per uplink: each waits for
//              its number to come into the pool;
//   pool hits  every SF given back, then asked for again: served from the
//              pool by reopening its verbs side.
// A phase's time runs from its first submission to its last callback.
// Reported per phase: SFs per second; for the first two also the sum of the
// kernel's per-SF work (from the daemon's accounting), the phase's time over
// that sum (the target is at most 1.5: the pipeline overlaps the kernel's
// work instead of serialising it) and the share of the phase during which
// the kernel had work under way (waiting on the kernel facet). Min, median
// and max over the runs. Between runs every SF is deleted.
#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <infiniband/verbs.h>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <qorsim_host/qorsim_host.h>

#include "vnet_sf_mgmt/vnet_port_ctx.h"
#include "vnet_sf_mgmt/vnet_sf_context.h"
#include "vnet_sf_mgmt/vnet_sf_pipeline.h"
#include "vnet_sf_mgmt/vnet_sf_pool.h"
#include "vnet_sf_mgmt/vnet_sf_prov.h"
#include "vnet_sf_mgmt/vnet_sf_shm.h"
#include "zarnik_test/qorsim_daemon.h"
#include "zarnik_test/sandbox.h"
#include "bench_args.h"

namespace {

using clk = std::chrono::steady_clock;

constexpr const char *kUplink[2] = {"qor5_0", "qor5_1"};

struct Done {
	std::mutex mu;
	std::condition_variable cv;
	size_t n = 0, failed = 0;
	std::vector<vnet_sf_context *> sfs;

	static void cb(sf_req *, void *handle, vnet_sf_context *sf, sf_creation_state state)
	{
		auto *d = static_cast<Done *>(handle);
		std::lock_guard<std::mutex> lk(d->mu);
		d->n++;
		if (state == SF_CTX_STATE_CREATE_FAILED) {
			d->failed++;
			if (sf) {
				free(sf->port);
				free(sf);
			}
		} else {
			d->sfs.push_back(sf);
		}
		d->cv.notify_all();
	}
	void wait(size_t want)
	{
		std::unique_lock<std::mutex> lk(mu);
		cv.wait(lk, [&] { return n >= want; });
	}
	void reset()
	{
		std::lock_guard<std::mutex> lk(mu);
		n = failed = 0;
		sfs.clear();
	}
};

struct Layer {
	vnet_sf_shm_ctx *shm = nullptr;
	ibv_device **list = nullptr;
	vnet_port_ctx *ports[2] = {};
	vnet_uevent_ctx uevent{};

	bool start(unsigned per_port)
	{
		if (vnet_sf_prov_load(VNET_SF_PROV_QORDEVM) || vnet_sf_shm_init(&shm, "/zarnik_sf_bench", false))
			return false;
		int n = 0;
		list = ibv_get_device_list(&n);
		for (int i = 0; i < 2; i++) {
			ibv_device *dev = nullptr;
			for (int d = 0; d < n; d++)
				if (!strcmp(ibv_get_device_name(list[d]), kUplink[i]))
					dev = list[d];
			if (!dev || vnet_sf_ib_port_create(&ports[i], dev))
				return false;
			ports[i]->sf_shm_ctx = shm;
			ports[i]->supported_dev_type_mask = 14;
			ports[i]->max_sf = uint16_t(per_port);
			ports[i]->is_static_pf_port = true;
			ports[i]->uevent_ctx = &uevent;
		}
		uevent.port_ctx = ports;
		uevent.num_ports = 2;
		return vnet_sf_uevent_monitor_thread_init(&uevent) == 0 && vnet_sf_pl_allocator_init(ports, 2) == 0;
	}
	void stop()
	{
		vnet_sf_unload(ports, 2, true);
		vnet_sf_pl_allocator_destroy(ports, 2);
		vnet_sf_uevent_monitor_thread_destroy(&uevent);
		for (auto &p : ports)
			vnet_sf_ib_port_destroy(p);
		ibv_free_device_list(list);
		vnet_sf_shm_uninit(shm);
		vnet_sf_prov_ops_unregister();
	}
	sf_req *request(int i, uint32_t num, Done &d)
	{
		const vnet_sf_attr attr = {ports[i]->pci_addr_str, ports[i]->pci_function, num};
		sf_req *r = vnet_sf_create_req_alloc(&attr);
		r->req_handle = &d;
		r->port_ctx = ports[i];
		r->prio = SF_PRIO_LOW;
		r->is_vf = true;
		r->sf_create_cmpl_cb = Done::cb;
		return r;
	}
};

struct Phase {
	double seconds = 0, work_s = 0, busy_s = 0;
	size_t failed = 0;
};

qorsim_host_sf_stats kernel_stats(qorsim_host *host, bool reset)
{
	qorsim_host_sf_stats st{};
	if (qorsim_host_sf_kernel(host, nullptr, reset, &st))
		fprintf(stderr, "sf_pipeline_bench: cannot read the kernel's accounting\n");
	return st;
}

// Submits every request, one thread per uplink, and waits for the callbacks.
Phase create_all(Layer &l, qorsim_host *host, unsigned per_port, bool with_pool)
{
	Done d;
	std::vector<sf_req *> reqs[2];
	for (int i = 0; i < 2; i++)
		for (unsigned n = 0; n < per_port; n++)
			reqs[i].push_back(l.request(i, VNET_SF_VF_BASE_NUM + n, d));
	kernel_stats(host, true);
	const auto t0 = clk::now();
	if (with_pool)
		vnet_sf_load(l.ports, 2, 100);
	std::thread submit[2];
	for (int i = 0; i < 2; i++)
		submit[i] = std::thread([&, i] {
			for (sf_req *r : reqs[i])
				if (vnet_sf_create_req(r))
					Done::cb(r, &d, nullptr, SF_CTX_STATE_CREATE_FAILED);
		});
	for (auto &t : submit)
		t.join();
	d.wait(2 * per_port);
	const auto t1 = clk::now();
	const qorsim_host_sf_stats st = kernel_stats(host, false);
	Phase p;
	p.seconds = std::chrono::duration<double>(t1 - t0).count();
	p.work_s = double(st.work_ns) / 1e9;
	p.busy_s = double(st.busy_ns) / 1e9;
	p.failed = d.failed;
	for (auto &v : reqs)
		for (sf_req *r : v)
			vnet_sf_create_req_free(r);
	for (vnet_sf_context *sf : d.sfs)
		vnet_sf_release(sf);
	return p;
}

// Every pooled SF asked for again: served from the pool.
Phase hit_all(Layer &l, unsigned per_port)
{
	Phase p;
	Done d;
	std::vector<sf_req *> reqs;
	for (int i = 0; i < 2; i++)
		for (unsigned n = 0; n < per_port; n++)
			reqs.push_back(l.request(i, VNET_SF_VF_BASE_NUM + n, d));
	const auto t0 = clk::now();
	for (sf_req *r : reqs)
		if (vnet_sf_create_req(r))
			Done::cb(r, &d, nullptr, SF_CTX_STATE_CREATE_FAILED);
	d.wait(reqs.size());
	p.seconds = std::chrono::duration<double>(clk::now() - t0).count();
	p.failed = d.failed;
	for (sf_req *r : reqs)
		vnet_sf_create_req_free(r);
	for (vnet_sf_context *sf : d.sfs)
		vnet_sf_release(sf);
	return p;
}

void report(const char *name, std::vector<Phase> v, unsigned sfs, bool kernel)
{
	auto stat = [&](auto key, const char *what, const char *fmt) {
		std::vector<double> x;
		for (const Phase &p : v)
			x.push_back(key(p));
		std::sort(x.begin(), x.end());
		printf("  %-34s", what);
		printf(fmt, x.front());
		printf(" / ");
		printf(fmt, x[x.size() / 2]);
		printf(" / ");
		printf(fmt, x.back());
		printf("\n");
	};
	size_t failed = 0;
	for (const Phase &p : v)
		failed += p.failed;
	printf("%s (min / median / max over %zu runs, %zu failed creations)\n", name, v.size(), failed);
	stat([&](const Phase &p) { return sfs / p.seconds; }, "SFs per second", "%.1f");
	stat([](const Phase &p) { return p.seconds; }, "time (s)", "%.3f");
	if (!kernel)
		return;
	stat([](const Phase &p) { return p.work_s; }, "kernel's per-SF work, summed (s)", "%.3f");
	stat([](const Phase &p) { return p.seconds / p.work_s; }, "time / summed kernel work", "%.3f");
	stat([](const Phase &p) { return p.busy_s / p.seconds; }, "share waiting on the kernel facet", "%.3f");
}

} // namespace

int main(int argc, char **argv)
{
	unsigned sfs = 504, activate_us = 20000, bind_us = 50000, runs = 3;
	if (!bench::parse_unsigned_opts(argc, argv, {{"--sfs", &sfs},
						  {"--activate-us", &activate_us},
						  {"--bind-us", &bind_us},
						  {"--runs", &runs}})) {
		fprintf(stderr, "usage: %s [--sfs N] [--activate-us A] [--bind-us B] [--runs R]\n", argv[0]);
		return 2;
	}
	if (sfs < 2 || sfs > 1024 || sfs % 2 || !runs) {
		fprintf(stderr, "sf_pipeline_bench: --sfs must be even, 2 to 1024; --runs at least 1\n");
		return 2;
	}
	const unsigned per_port = sfs / 2;
	if (zarnik_test::enter_sandbox() || zarnik_test::mount_sys_tmpfs())
		return 1;
	zarnik_test::QorsimDaemon sim(zarnik_test::qorsim_config(
		R"({"capabilities": {"general": {"max_num_sf": )" + std::to_string(per_port + 8) + "}}}"));
	sim.set_sysfs("/sys");
	if (!sim.start()) {
		fprintf(stderr, "sf_pipeline_bench: %s\n", sim.error().c_str());
		return 1;
	}
	qorsim_host *host = qorsim_host_open(nullptr);
	const qorsim_host_sf_timing timing = {activate_us, bind_us};
	if (!host || qorsim_host_sf_kernel(host, &timing, true, nullptr)) {
		fprintf(stderr, "sf_pipeline_bench: cannot set the kernel's timing\n");
		return 1;
	}
	printf("%u SFs (%u per uplink); kernel work per SF: activation %u us, bind %u us\n", sfs, per_port,
	       activate_us, bind_us);

	std::vector<Phase> pipeline, pool, hits;
	for (unsigned r = 0; r < runs; r++) {
		Layer l;
		if (!l.start(per_port)) {
			fprintf(stderr, "sf_pipeline_bench: the SF layer did not start\n");
			return 1;
		}
		pipeline.push_back(create_all(l, host, per_port, false));
		vnet_sf_unload(l.ports, 2, true); /* deleted: the pool starts from nothing */
		pool.push_back(create_all(l, host, per_port, true));
		hits.push_back(hit_all(l, per_port));
		l.stop();
		fprintf(stderr, "run %u done\n", r + 1);
	}
	report("pipeline, no pool", pipeline, sfs, true);
	report("pool being created", pool, sfs, true);
	report("pool hits (verbs side reopened)", hits, sfs, false);
	qorsim_host_close(host);
	return 0;
}
