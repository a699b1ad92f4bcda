// Throughput of a DMA queue on the simulated adapter: 64-byte and 4 KiB RDMA
// writes and reads between this process and an emulated function's host
// memory, against a plain memcpy of the same bytes in one process.
//
//   plix_dma_q_bench [requests]      (default 20000 per case)
//
// Starts a qorsimd of its own (an abstract socket private to this process).
// Prints requests/s and bytes/s of each case and the memcpy rate divided by
// the queue's rate.
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "dma_q_sim.h"

namespace {

using clock_type = std::chrono::steady_clock;

constexpr size_t kWindow = 1 << 20; // bytes of host memory the requests rotate over

void on_rx(plix_dma_q *, const void *, uint32_t, uint32_t) {}

double seconds_since(clock_type::time_point t0)
{
	return std::chrono::duration<double>(clock_type::now() - t0).count();
}

// Runs `n` requests of `len` bytes, keeping the queue full; returns seconds, or -1.
double run_dma(plix_dma_q *q, plix_test::LocalBuf &local, uint64_t host, uint32_t key, size_t len, bool write,
	       long n)
{
	const size_t slots = kWindow / len;
	long posted = 0;
	const auto t0 = clock_type::now();
	while (posted < n) {
		const size_t off = (static_cast<size_t>(posted) % slots) * len;
		int rc = write ? plix_dma_q_write(q, local.data() + off, len, local.lkey(), host + off, key, nullptr)
			       : plix_dma_q_read(q, local.data() + off, len, local.lkey(), host + off, key, nullptr);
		if (rc == 0) {
			posted++;
			continue;
		}
		if (rc != -11) {
			fprintf(stderr, "post failed: %d\n", rc);
			return -1;
		}
		plix_dma_q_progress(q);
	}
	plix_dma_q_flush(q);
	return seconds_since(t0);
}

double run_memcpy(std::vector<uint8_t> &a, std::vector<uint8_t> &b, size_t len, long n)
{
	const size_t slots = kWindow / len;
	const auto t0 = clock_type::now();
	for (long i = 0; i < n; i++) {
		const size_t off = (static_cast<size_t>(i) % slots) * len;
		memcpy(b.data() + off, a.data() + off, len);
		asm volatile("" : : "r"(b.data()) : "memory");
	}
	return seconds_since(t0);
}

} // namespace

int main(int argc, char **argv)
{
	const long n = argc > 1 ? atol(argv[1]) : 20000;
	if (n <= 0) {
		fprintf(stderr, "usage: %s [requests]\n", argv[0]);
		return 2;
	}
	plix_test::DmaSim sim;
	if (!sim.start()) {
		fprintf(stderr, "%s\n", sim.error().c_str());
		return 1;
	}
	plix_dma_q_create_attr attr = plix_test::DmaSim::attr(PLIX_DMA_Q_MODE_VERBS, on_rx, nullptr, 256, 16);
	plix_dma_q *q = plix_dma_q_create(sim.pd(), &attr);
	const uint64_t host = sim.host_alloc(kWindow);
	plix_test::LocalBuf local(sim.pd(), kWindow);
	if (!q || !host || !local.ok()) {
		fprintf(stderr, "could not set up the queue\n");
		return 1;
	}
	std::vector<uint8_t> a(kWindow, 0x5a), b(kWindow, 0);
	/* Warm up the queue and the simulator's engine before anything is timed. */
	if (run_dma(q, local, host, sim.host_key(), 64, true, 2000) < 0)
		return 1;

	printf("%-12s %12s %14s %14s %14s %10s\n", "case", "requests", "requests/s", "MB/s", "memcpy MB/s",
	       "memcpy/dma");
	for (size_t len : {size_t(64), size_t(4096)}) {
		for (bool write : {true, false}) {
			const double dma = run_dma(q, local, host, sim.host_key(), len, write, n);
			if (dma < 0)
				return 1;
			const double cpy = run_memcpy(a, b, len, n);
			const double bytes = static_cast<double>(len) * static_cast<double>(n);
			char name[32];
			snprintf(name, sizeof(name), "%s %zu", write ? "write" : "read", len);
			printf("%-12s %12ld %14.0f %14.1f %14.1f %10.1f\n", name, n, n / dma, bytes / dma / 1e6,
			       bytes / cpy / 1e6, dma / cpy);
		}
	}
	plix_dma_q_destroy(q);
	return 0;
}
