// Traffic through the controller: frames per second of the simulated
// adapter's virtio queues per engine thread beside the CPU time the
// controller's own threads take meanwhile, each direction, 64- and
// 1500-byte frames, 1, 2 and 4 queue pairs.
//
//   oqa_traffic_bench [runs] [seconds-per-run]   (defaults: 3, 2)
//
// Runs as root: it enters private mount and network namespaces (tmpfs over
// /opt/dravolin, /dev/shm and /sys). For each number of pairs, in a process
// of its own, it starts a
// qorsimd of its own (as many virtio engine threads as pairs) and the
// controller in this process as its service starts it: the static PFs
// loaded with the hardware-queue provider `oqa`. The host's virtio-net
// driver brings the first PF up with that many pairs (VERSION_1, MQ,
// CTRL_VQ) and the controller's start makes the hardware queues and steers
// the PF's MAC over them (RSS). Then, for each direction and length:
//
//   transmit  one host thread per pair fills its transmit ring (bursts of
//             64 frames, one notification each); counted: frames that left
//             on the wire of the PF's SF (kept by none: the wire only
//             counts them)
//   receive   one host thread puts bursts of 1024 frames of 64 flows to the
//             PF's MAC on that wire; one host thread per pair takes the
//             frames off its receive ring and gives the buffers back;
//             counted: frames the driver received
//
// Printed first, per number of pairs: the controller's share of one core
// with the device started and nothing moving (its threads' own polling).
// Then per case: frames/s per engine thread (min, median and max over the
// runs), frames per CPU-second of the engine threads, and the controller's
// CPU time: its share of one core per run (min, median, max; the target is
// no per-frame work, so within 1% at any rate) and, over all runs, per
// frame beyond its idle share. The controller's CPU time is that of every thread of this
// process but the main thread and the host driver's. On a loaded machine the
// rates are lower bounds.
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "plix/plix_pci.h"
#include "qorsim_host/qorsim_host_net.h"
#include "thread_cpu.h"
#include "host_sender.h"
#include "udp_frame.h"
#include "vnet_sf_mgmt/vnet_sf_context.h"
#include "zarnik/zarnik_mutex_guard.h"
#include "zarnik_core/zarnik_ctx.h"
#include "zarnik_test/qorsim_daemon.h"
#include "zarnik_test/sandbox.h"
#include "zarnik_test/syslog_capture.h"

namespace {

using clock_type = std::chrono::steady_clock;
using Mac = std::array<uint8_t, 6>;

constexpr uint64_t bit(int n)
{
	return 1ULL << n;
}

void no_handler(zarnik_device *) {}

// The threads this process runs that are not the controller's.
class NotController {
public:
	void add_self()
	{
		std::lock_guard<std::mutex> guard(lock_);
		tids_.insert(pid_t(syscall(SYS_gettid)));
	}
	bool contains(pid_t tid)
	{
		std::lock_guard<std::mutex> guard(lock_);
		return tids_.count(tid) != 0;
	}

private:
	std::mutex lock_;
	std::set<pid_t> tids_;
};

// The card, the controller on it and the host's driver on its first PF.
class Setup {
public:
	explicit Setup(uint16_t pairs)
		: pairs_(pairs),
		  sim_(zarnik_test::qorsim_config("{\"engines\": {\"virtio_threads\": " + std::to_string(pairs) + "}}"))
	{
	}
	~Setup()
	{
		qorsim_host_net_close(net_);
		if (ctx_) {
			zarnik_unload(ctx_);
			zarnik_destroy(ctx_);
		}
		if (host_)
			qorsim_host_close(host_);
	}

	// Empty on success, else what failed.
	std::string up()
	{
		if (zarnik_test::mount_sys_tmpfs())
			return "tmpfs over /sys";
		sim_.set_sysfs("/sys");
		if (!sim_.start())
			return sim_.error();
		host_ = qorsim_host_open(sim_.socket().c_str());
		if (!host_)
			return "host library";
		zarnik_init_attr attr = {};
		attr.sf_provider = VNET_SF_PROV_QORDEVM;
		attr.lm_provider = ZARNIK_LM_PROV_KERNEL;
		attr.sf_pool_force_destroy = true;
		snprintf(attr.ib_dev_name, sizeof(attr.ib_dev_name), "qor5_0");
		/* A registry per card: the one of an earlier card names its SFs. */
		snprintf(attr.sf_recovery_shm_name, sizeof(attr.sf_recovery_shm_name), "/zarnik_bench_sf_%u", pairs_);
		int err = -1;
		ctx_ = zarnik_init(&attr, no_handler, ZARNIK_MODE_NORM, &err);
		if (!ctx_ || err)
			return "controller init " + std::to_string(err);
		if ((err = zarnik_load(ctx_)))
			return "controller load " + std::to_string(err);
		dev_ = &ctx_->dev_list[0];
		uint16_t vhca = 0;
		{
			zarnik::mutex_guard guard(&dev_->lock);
			vhca = uint16_t(dev_->plix.pci->mpci.vhca_id);
			wire_ = dev_->sf_ctx->rdma_dev_name;
		}
		qorsim_host_net_cfg cfg{};
		cfg.features = bit(QORSIM_F_VERSION_1) | bit(QORSIM_NET_F_MQ) | bit(QORSIM_NET_F_CTRL_VQ);
		cfg.pairs = pairs_;
		cfg.queue_size = 256;
		cfg.rx_buf_len = 12 + 2048;
		cfg.tx_buf_len = 12 + 2048;
		cfg.reset_wait_ms = 10000;
		if ((err = qorsim_host_net_open(host_, vhca, &cfg, &net_)))
			return "driver open " + std::to_string(err);
		if (qorsim_host_net_pairs(net_) != pairs_)
			return "pairs";
		const auto end = clock_type::now() + std::chrono::seconds(20);
		while (!started()) {
			if (clock_type::now() > end)
				return "the controller did not start the device";
			std::this_thread::sleep_for(std::chrono::milliseconds(1));
		}
		uint8_t ack = 0xff;
		if (qorsim_host_net_ctrl(net_, 4, 0, &pairs_, sizeof(pairs_), 5000, &ack) || ack)
			return "VQ_PAIRS";
		if (qorsim_host_wire_keep(host_, wire_.c_str(), 0))
			return "wire";
		return "";
	}

	bool started()
	{
		zarnik::mutex_guard guard(&dev_->lock);
		return (dev_->status & ZARNIK_DEV_STARTED) != 0;
	}

	Mac mac()
	{
		zarnik::mutex_guard guard(&dev_->lock);
		Mac m;
		memcpy(m.data(), dev_->mac.addr, 6);
		return m;
	}

	uint16_t pairs() const { return pairs_; }
	qorsim_host *host() { return host_; }
	qorsim_host_net *net() { return net_; }
	const char *wire() const { return wire_.c_str(); }
	pid_t daemon() const { return sim_.pid(); }

private:
	uint16_t pairs_;
	zarnik_test::QorsimDaemon sim_;
	qorsim_host *host_ = nullptr;
	zarnik_context *ctx_ = nullptr;
	zarnik_device *dev_ = nullptr;
	std::string wire_;
	qorsim_host_net *net_ = nullptr;
};

std::vector<uint8_t> frame(const Mac &dst, size_t len, uint16_t flow)
{
	return bench::udp_frame(dst.data(), len, flow);
}

struct Result {
	std::vector<double> per_thread;    // frames/s per engine thread, one per run
	std::vector<double> ctrl_share;    // controller CPU-seconds per second, one per run
	double per_engine_cpu_second = 0;  // frames per CPU-second of the engine threads, all runs
	double ctrl_ns_per_frame = 0;      // controller CPU time per frame beyond its idle share, all runs
	std::string error;
};

// Runs `runs` windows of `secs` while the host threads move frames;
// `count` reads the frames moved so far.
// CPU seconds the controller's threads used so far.
double controller_cpu(NotController &others)
{
	return bench::threads_cpu(getpid(), [&](pid_t tid, const std::string &) { return !others.contains(tid); });
}

// The controller's share of one core while nothing moves.
double idle_share(NotController &others, double secs)
{
	const double cpu0 = controller_cpu(others);
	const auto t0 = clock_type::now();
	std::this_thread::sleep_for(std::chrono::duration<double>(secs));
	const double wall = std::chrono::duration<double>(clock_type::now() - t0).count();
	return (controller_cpu(others) - cpu0) / wall;
}

template <class Count>
void measure(Result &res, Setup &s, NotController &others, double idle, int runs, double secs, Count count)
{
	auto engine = [&] {
		return bench::threads_cpu(s.daemon(),
					  [](pid_t, const std::string &name) { return name.rfind("qorsim-virtio", 0) == 0; });
	};
	auto controller = [&] { return controller_cpu(others); };
	/* A warm-up window first. */
	std::this_thread::sleep_for(std::chrono::milliseconds(200));
	const uint64_t first = count();
	const double engine0 = engine(), ctrl0 = controller();
	const auto start = clock_type::now();
	for (int i = 0; i < runs; i++) {
		const uint64_t c0 = count();
		const double cpu0 = controller();
		const auto t0 = clock_type::now();
		std::this_thread::sleep_for(std::chrono::duration<double>(secs));
		const uint64_t c1 = count();
		const double cpu1 = controller();
		const double wall = std::chrono::duration<double>(clock_type::now() - t0).count();
		res.per_thread.push_back(double(c1 - c0) / wall / s.pairs());
		res.ctrl_share.push_back((cpu1 - cpu0) / wall);
	}
	const double frames = double(count() - first);
	const double engine_cpu = engine() - engine0;
	res.per_engine_cpu_second = engine_cpu > 0 ? frames / engine_cpu : 0;
	const double wall = std::chrono::duration<double>(clock_type::now() - start).count();
	res.ctrl_ns_per_frame = frames > 0 ? std::max(0.0, controller() - ctrl0 - idle * wall) * 1e9 / frames : 0;
}

Result transmit(Setup &s, NotController &others, double idle, size_t len, int runs, double secs)
{
	Result res;
	qorsim_host_net *net = s.net();
	std::atomic<bool> stop{false};
	std::vector<std::thread> senders;
	const Mac peer = {0x02, 0x11, 0x22, 0x33, 0x44, 0x55};
	for (uint16_t p = 0; p < s.pairs(); p++)
		senders.emplace_back([&, p] {
			others.add_self();
			const std::vector<uint8_t> f = frame(peer, len, p);
			bench::host_send_until(net, p, f, stop);
		});
	measure(res, s, others, idle, runs, secs, [&] {
		qorsim_host_wire_stats st{};
		uint32_t frames = 0;
		qorsim_host_wire_read(s.host(), s.wire(), nullptr, 0, &frames, nullptr, &st);
		return st.sent;
	});
	stop = true;
	for (auto &t : senders)
		t.join();
	/* What is still in the rings leaves before the next case counts. */
	std::this_thread::sleep_for(std::chrono::milliseconds(100));
	for (uint16_t p = 0; p < s.pairs(); p++)
		qorsim_host_net_tx_reap(net, p);
	return res;
}

Result receive(Setup &s, NotController &others, double idle, size_t len, int runs, double secs)
{
	Result res;
	qorsim_host_net *net = s.net();
	std::atomic<bool> stop{false};
	std::atomic<uint64_t> received{0};
	std::vector<std::thread> threads;
	const Mac mac = s.mac();
	threads.emplace_back([&] {
		others.add_self();
		constexpr size_t kBurst = 1024;
		std::vector<std::vector<uint8_t>> frames;
		for (size_t i = 0; i < kBurst; i++)
			frames.push_back(frame(mac, len, uint16_t(1000 + i % 64)));
		std::vector<const void *> ptrs;
		std::vector<size_t> lens;
		for (const auto &f : frames) {
			ptrs.push_back(f.data());
			lens.push_back(f.size());
		}
		while (!stop.load(std::memory_order_relaxed))
			qorsim_host_wire_burst(s.host(), s.wire(), ptrs.data(), lens.data(), kBurst, nullptr, nullptr);
	});
	for (uint16_t p = 0; p < s.pairs(); p++)
		threads.emplace_back([&, p] {
			others.add_self();
			std::vector<uint8_t> buf(2048);
			size_t got = 0;
			while (!stop.load(std::memory_order_relaxed)) {
				const int ret = qorsim_host_net_recv(net, p, buf.data(), buf.size(), &got, nullptr);
				if (!ret)
					received.fetch_add(1, std::memory_order_relaxed);
				else if (ret == -EAGAIN)
					std::this_thread::yield();
			}
		});
	measure(res, s, others, idle, runs, secs, [&] { return received.load(); });
	stop = true;
	for (auto &t : threads)
		t.join();
	/* Frames still queued land before the next case counts. */
	std::vector<uint8_t> buf(2048);
	size_t got = 0;
	std::this_thread::sleep_for(std::chrono::milliseconds(100));
	for (uint16_t p = 0; p < s.pairs(); p++)
		while (qorsim_host_net_recv(net, p, buf.data(), buf.size(), &got, nullptr) != -EAGAIN) {
		}
	return res;
}

void print(const char *dir, size_t len, uint16_t pairs, Result r)
{
	if (!r.error.empty() || r.per_thread.empty()) {
		printf("%-8s %5zu B %u pair(s): failed %s\n", dir, len, pairs, r.error.c_str());
		for (const auto &rec : zarnik_test::syslog_records())
			if (rec.priority <= 4) /* errors and warnings */
				printf("  log: %s\n", rec.text.c_str());
		zarnik_test::syslog_clear();
		return;
	}
	std::sort(r.per_thread.begin(), r.per_thread.end());
	std::sort(r.ctrl_share.begin(), r.ctrl_share.end());
	const size_t mid = r.per_thread.size() / 2;
	printf("%-8s %5zu B %u pair(s): %9.0f %9.0f %9.0f frames/s per engine thread (min median max), %9.0f per "
	       "engine CPU-second; controller %.3f%% %.3f%% %.3f%% of a core, %.1f ns per frame beyond idle\n",
	       dir, len, pairs, r.per_thread.front(), r.per_thread[mid], r.per_thread.back(), r.per_engine_cpu_second,
	       100 * r.ctrl_share.front(), 100 * r.ctrl_share[mid], 100 * r.ctrl_share.back(), r.ctrl_ns_per_frame);
	fflush(stdout);
}

// One number of pairs: a card and a controller of its own, in namespaces of
// its own.
int run_pairs(uint16_t pairs, int runs, double secs)
{
	if (zarnik_test::enter_sandbox())
		return 1;
	NotController others;
	others.add_self();
	Setup s(pairs);
	const std::string error = s.up();
	double idle = 0;
	if (error.empty()) {
		idle = idle_share(others, secs);
		printf("idle     %u pair(s): controller %.3f%% of a core with no traffic\n", pairs, 100 * idle);
	}
	for (const char *dir : {"transmit", "receive"})
		for (size_t len : {size_t(64), size_t(1500)}) {
			Result r;
			if (!error.empty())
				r.error = error;
			else if (!strcmp(dir, "transmit"))
				r = transmit(s, others, idle, len, runs, secs);
			else
				r = receive(s, others, idle, len, runs, secs);
			print(dir, len, pairs, r);
		}
	return error.empty() ? 0 : 1;
}

} // namespace

// Each number of pairs in a process of its own: the controller is loaded
// once per process, as its service loads it.
int main(int argc, char **argv)
{
	const int runs = argc > 1 ? std::max(1, atoi(argv[1])) : 3;
	const double secs = argc > 2 ? std::max(0.1, atof(argv[2])) : 2;
	int failed = 0;
	for (uint16_t pairs : {1, 2, 4}) {
		fflush(stdout);
		const pid_t child = fork();
		if (child < 0)
			return 1;
		if (child == 0) {
			const int ret = run_pairs(pairs, runs, secs);
			fflush(stdout);
			_exit(ret);
		}
		int status = 0;
		if (waitpid(child, &status, 0) != child || !WIFEXITED(status) || WEXITSTATUS(status))
			failed++;
	}
	return failed ? 1 : 0;
}
