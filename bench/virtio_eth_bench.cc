// Frames per second of the simulated adapter's Ethernet-frame virtio queues,
// per virtio engine thread, each direction, 64- and 1500-byte frames, 1, 2
// and 4 queue pairs (the engine given as many threads as pairs, so that each
// direction's queues spread one per thread):
//
//   transmit  one host thread per pair fills its transmit ring (bursts of 64
//             frames, one notification each, completions reaped as slots
//             run out); counted: frames that left on the device's wire
//             (kept by none: the wire only counts them)
//   receive   one host thread puts bursts of 1024 frames of 64 flows on the
//             device's wire (qorsim_host_wire_burst); a hashing TIR spreads
//             them over the pairs' receive queues; one host thread per pair
//             takes the frames off its ring and gives the buffers back;
//             counted: frames placed on the receive rings (and those dropped
//             for want of a buffer)
//
//   virtio_eth_bench [runs] [seconds-per-run]   (defaults: 5, 0.5)
//
// Starts a qorsimd of its own per case (an abstract socket private to this
// process). Prints frames/s per engine thread, min, median and max over the
// runs, and the frames moved per CPU-second the engine threads used (from
// /proc: the daemon's "qorsim-virtio" threads), which a loaded machine
// changes less. The host threads and the daemon's engine threads share the
// machine's cores: on a loaded machine the rates are lower bounds.
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "eth_card.h"
#include "host_sender.h"
#include "thread_cpu.h"
#include "udp_frame.h"
#include "zarnik_test/qorsim_daemon.h"

namespace {

using clock_type = std::chrono::steady_clock;
constexpr uint64_t kFeatures = (1ull << QORSIM_F_VERSION_1) | (1ull << QORSIM_NET_F_MQ);
constexpr uint16_t kRing = 256;

std::vector<uint8_t> frame(size_t len, uint16_t flow)
{
	const uint8_t mac[6] = {0x02, 0, 0, 0, 0, 0x42};
	return bench::udp_frame(mac, len, flow);
}

struct Result {
	std::vector<double> per_thread; // frames/s per engine thread, one per run
	double per_cpu_second = 0;      // frames per CPU-second of the engine threads, all runs
	uint64_t dropped = 0;
};

// CPU seconds the daemon's virtio engine threads used so far.
double engine_cpu(pid_t pid)
{
	return bench::threads_cpu(pid, [](pid_t, const std::string &name) { return name.rfind("qorsim-virtio", 0) == 0; });
}

void print(const char *dir, size_t len, uint16_t pairs, Result r)
{
	if (r.per_thread.empty()) {
		printf("%-8s %5zu B %u pair(s): failed\n", dir, len, pairs);
		return;
	}
	std::sort(r.per_thread.begin(), r.per_thread.end());
	printf("%-8s %5zu B %u pair(s): %9.0f %9.0f %9.0f frames/s per engine thread (min median max), %9.0f per "
	       "engine CPU-second",
	       dir, len, pairs, r.per_thread.front(), r.per_thread[r.per_thread.size() / 2], r.per_thread.back(),
	       r.per_cpu_second);
	if (r.dropped)
		printf(", %llu dropped", static_cast<unsigned long long>(r.dropped));
	printf("\n");
	fflush(stdout);
}

std::string config(uint16_t threads)
{
	return zarnik_test::qorsim_config({R"({"capabilities": {"general": {"dma_mmo_qp": 1}}})",
					   "{\"engines\": {\"virtio_threads\": " + std::to_string(threads) + "}}"});
}

// Runs `runs` windows of `secs` while the workers run; `count` reads the
// frames moved so far.
template <class Count>
void measure(Result &res, pid_t daemon, int runs, double secs, uint16_t pairs, Count count)
{
	/* A warm-up window first. */
	std::this_thread::sleep_for(std::chrono::milliseconds(100));
	const uint64_t first = count();
	const double cpu0 = engine_cpu(daemon);
	for (int i = 0; i < runs; i++) {
		const uint64_t c0 = count();
		const auto t0 = clock_type::now();
		std::this_thread::sleep_for(std::chrono::duration<double>(secs));
		const uint64_t c1 = count();
		const double s = std::chrono::duration<double>(clock_type::now() - t0).count();
		res.per_thread.push_back(double(c1 - c0) / s / pairs);
	}
	const double cpu = engine_cpu(daemon) - cpu0;
	res.per_cpu_second = cpu > 0 ? double(count() - first) / cpu : 0;
}

Result transmit(size_t len, uint16_t pairs, int runs, double secs)
{
	Result res;
	qorsim_test::EthCard card(config(pairs));
	if (!card.start() || card.open(kFeatures, pairs, kRing, 2048))
		return res;
	for (uint16_t p = 0; p < pairs; p++)
		if (!card.create(uint16_t(2 * p + 1)))
			return res;
	if (qorsim_host_wire_keep(card.host(), qorsim_test::kEthDevice, 0))
		return res;
	qorsim_host_net *net = card.net();
	std::atomic<bool> stop{false};
	std::vector<std::thread> senders;
	for (uint16_t p = 0; p < pairs; p++)
		senders.emplace_back([&, p] {
			const std::vector<uint8_t> f = frame(len, p);
			bench::host_send_until(net, p, f, stop);
		});
	measure(res, card.sim().card().daemon().pid(), runs, secs, pairs, [&] {
		qorsim_host_wire_stats st{};
		uint32_t frames = 0;
		qorsim_host_wire_read(card.host(), qorsim_test::kEthDevice, nullptr, 0, &frames, nullptr, &st);
		return st.sent;
	});
	stop = true;
	for (auto &t : senders)
		t.join();
	return res;
}

Result receive(size_t len, uint16_t pairs, int runs, double secs)
{
	Result res;
	qorsim_test::EthCard card(config(pairs));
	if (!card.start() || card.open(kFeatures, pairs, kRing, 2048))
		return res;
	std::vector<uint32_t> ids;
	for (uint16_t p = 0; p < pairs; p++) {
		qorsim_test::EthQueue *q = card.create(uint16_t(2 * p));
		if (!q)
			return res;
		ids.push_back(q->id());
	}
	uint8_t key[40];
	for (int i = 0; i < 40; i++)
		key[i] = uint8_t(0x6d + 31 * i);
	if (!card.steer(nullptr, card.rss_tir(ids, key)))
		return res;
	qorsim_host_net *net = card.net();
	std::atomic<bool> stop{false};
	std::vector<std::thread> threads;
	threads.emplace_back([&] {
		constexpr size_t kBurst = 1024;
		std::vector<std::vector<uint8_t>> frames;
		for (size_t i = 0; i < kBurst; i++)
			frames.push_back(frame(len, uint16_t(1000 + i % 64)));
		std::vector<const void *> ptrs;
		std::vector<size_t> lens;
		for (const auto &f : frames) {
			ptrs.push_back(f.data());
			lens.push_back(f.size());
		}
		while (!stop.load(std::memory_order_relaxed))
			qorsim_host_wire_burst(card.host(), qorsim_test::kEthDevice, ptrs.data(), lens.data(), kBurst,
					       nullptr, nullptr);
	});
	for (uint16_t p = 0; p < pairs; p++)
		threads.emplace_back([&, p] {
			std::vector<uint8_t> buf(2048);
			size_t got = 0;
			while (!stop.load(std::memory_order_relaxed))
				if (qorsim_host_net_recv(net, p, buf.data(), buf.size(), &got, nullptr) == -EAGAIN)
					std::this_thread::yield();
		});
	auto placed = [&](bool dropped) {
		uint64_t n = 0;
		for (uint32_t id : ids) {
			qorsim_host_virtq_stats st{};
			qorsim_host_virtq_stats_get(card.host(), id, &st);
			n += dropped ? st.rx_dropped : st.rx_frames;
		}
		return n;
	};
	measure(res, card.sim().card().daemon().pid(), runs, secs, pairs, [&] { return placed(false); });
	res.dropped = placed(true);
	stop = true;
	for (auto &t : threads)
		t.join();
	return res;
}

} // namespace

int main(int argc, char **argv)
{
	const int runs = argc > 1 ? std::max(1, atoi(argv[1])) : 5;
	const double secs = argc > 2 ? std::max(0.05, atof(argv[2])) : 0.5;
	for (size_t len : {size_t(64), size_t(1500)})
		for (uint16_t pairs : {1, 2, 4})
			print("transmit", len, pairs, transmit(len, pairs, runs, secs));
	for (size_t len : {size_t(64), size_t(1500)})
		for (uint16_t pairs : {1, 2, 4})
			print("receive", len, pairs, receive(len, pairs, runs, secs));
	return 0;
}
