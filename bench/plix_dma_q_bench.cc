// Throughput of DMA queues on the simulated adapter: 64-byte and 4 KiB RDMA
// writes and reads between this process and an emulated function's host
// memory, against a plain memcpy of the same bytes in one process; and the
// three engines (verbs, dv, tmv) side by side.
//
//   plix_dma_q_bench [requests] [max-queues] [rounds]   (defaults: 20000 per case, 4, 5)
//   plix_dma_q_bench --ipr [requests]          (under callgrind: bench/dma_ipr.sh)
//   plix_dma_q_bench --run verbs|dv|tmv write|read bytes requests
//                                              (one queue, one case: bench/daemon_ipr.sh)
//
// The engines table gives requests/s of each engine and its ratio to the
// verbs engine, one queue each, memfd buffers. --ipr runs the same cases once
// each with callgrind's collection switched on only around them (and dumps
// the counts per case), plus the bare minimum of a request on a direct
// queue (one 64-byte WQE written into a ring and a doorbell-record store)
// and an empty progress call per engine: bench/dma_ipr.sh turns that into
// controller-side instructions per request.
//
// Starts a qorsimd of its own (an abstract socket private to this process).
// Cases, one queue each unless noted:
//   heap      the local buffer is ordinary heap memory: the card reaches it
//             through the process (process_vm_readv/writev)
//   memfd     the local buffer is a sealed memfd's shared mapping: the card
//             maps the same pages
//   short read  32-byte reads into the queue's own slots (one queue)
// Prints requests/s and bytes/s of each case and the memcpy rate divided by
// the queue's rate. Then, for each engine, 1, 2, 4, ... queues at once (up
// to max-queues), each on a thread of its own with its own memfd buffer,
// the cases taking turns over `rounds` rounds: requests/s summed over the
// queues, the speed-up over one queue of the same engine and tmv against dv,
// each as min / median / max over the rounds.
#include <fcntl.h>
#include <infiniband/verbs.h>
#include <sys/mman.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <thread>
#include <vector>

#include <endian.h>
#include <valgrind/callgrind.h>

#include "dma_q_sim.h"

namespace {

using clock_type = std::chrono::steady_clock;

constexpr size_t kWindow = 1 << 20; // bytes of memory the requests rotate over

void on_rx(plix_dma_q *, const void *, uint32_t, uint32_t) {}

double seconds_since(clock_type::time_point t0)
{
	return std::chrono::duration<double>(clock_type::now() - t0).count();
}

// A local buffer the requests read from and write to.
class Buffer {
public:
	virtual ~Buffer() = default;
	virtual uint8_t *data() = 0;
	virtual uint32_t lkey() const = 0;
	virtual bool ok() const = 0;
};

class HeapBuffer : public Buffer {
public:
	HeapBuffer(ibv_pd *pd, size_t len) : buf_(pd, len) {}
	uint8_t *data() override { return buf_.data(); }
	uint32_t lkey() const override { return buf_.lkey(); }
	bool ok() const override { return buf_.ok(); }

private:
	plix_test::LocalBuf buf_;
};

// Shared pages of a memfd this process keeps open, sealed against shrinking:
// the registration hands the descriptor to the card.
class MemfdBuffer : public Buffer {
public:
	MemfdBuffer(ibv_pd *pd, size_t len) : len_(len)
	{
		fd_ = memfd_create("dma-bench", MFD_CLOEXEC | MFD_ALLOW_SEALING);
		if (fd_ < 0 || ftruncate(fd_, off_t(len)) != 0 || fcntl(fd_, F_ADD_SEALS, F_SEAL_SHRINK) != 0)
			return;
		void *p = mmap(nullptr, len, PROT_READ | PROT_WRITE, MAP_SHARED, fd_, 0);
		if (p == MAP_FAILED)
			return;
		base_ = static_cast<uint8_t *>(p);
		mr_ = ibv_reg_mr(pd, base_, len,
				 IBV_ACCESS_LOCAL_WRITE | IBV_ACCESS_REMOTE_WRITE | IBV_ACCESS_REMOTE_READ);
	}
	~MemfdBuffer() override
	{
		if (mr_)
			ibv_dereg_mr(mr_);
		if (base_)
			munmap(base_, len_);
		if (fd_ >= 0)
			close(fd_);
	}
	uint8_t *data() override { return base_; }
	uint32_t lkey() const override { return mr_ ? mr_->lkey : 0; }
	bool ok() const override { return mr_ != nullptr; }

private:
	size_t len_;
	int fd_ = -1;
	uint8_t *base_ = nullptr;
	ibv_mr *mr_ = nullptr;
};

// Progress calls that found nothing, in the last run_dma.
long empty_progress = 0;

// Runs `n` requests of `len` bytes, keeping the queue full; returns seconds, or -1.
double run_dma(plix_dma_q *q, Buffer &local, uint64_t host, uint32_t key, size_t len, bool write, long n)
{
	empty_progress = 0;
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
		if (plix_dma_q_progress(q) == 0)
			empty_progress++;
	}
	/* The end: a flush marker after the last request, progressed until it
	 * completes (so that waiting for the card shows as empty progress). */
	plix_dma_completion done = {nullptr, 1};
	while (plix_dma_q_flush_nowait(q, &done) == -11)
		if (plix_dma_q_progress(q) == 0)
			empty_progress++;
	while (done.count)
		if (plix_dma_q_progress(q) == 0)
			empty_progress++;
	plix_dma_q_flush(q);
	return seconds_since(t0);
}

// Runs `n` short reads (the queue's own slots, copied out at completion) of
// `len` bytes, keeping the queue full; returns seconds, or -1.
double run_short_reads(plix_dma_q *q, uint64_t host, uint32_t key, size_t len, long n)
{
	static uint8_t dst[32];
	const size_t slots = kWindow / len;
	long posted = 0;
	const auto t0 = clock_type::now();
	while (posted < n) {
		const size_t off = (static_cast<size_t>(posted) % slots) * len;
		int rc = plix_dma_q_read_short(q, dst, len, host + off, key, nullptr);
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

// One queue with its buffers.
struct Lane {
	plix_dma_q *q = nullptr;
	std::unique_ptr<Buffer> local;
	uint64_t host = 0;
	~Lane()
	{
		if (q)
			plix_dma_q_destroy(q);
	}
};

bool make_lane(plix_test::DmaSim &sim, Lane &lane, bool memfd, int mode = PLIX_DMA_Q_MODE_VERBS)
{
	plix_dma_q_create_attr attr = plix_test::DmaSim::attr(mode, on_rx, nullptr, 256, 16);
	lane.q = plix_dma_q_create(sim.pd(), &attr);
	lane.host = sim.host_alloc(kWindow);
	if (memfd)
		lane.local = std::make_unique<MemfdBuffer>(sim.pd(), kWindow);
	else
		lane.local = std::make_unique<HeapBuffer>(sim.pd(), kWindow);
	return lane.q && lane.host && lane.local->ok();
}

void print_line(const char *name, long n, double secs, size_t len, double cpy)
{
	const double bytes = static_cast<double>(len) * static_cast<double>(n);
	printf("%-22s %10ld %12.0f %10.1f %12.1f %10.1f\n", name, n, n / secs, bytes / secs / 1e6, bytes / cpy / 1e6,
	       secs / cpy);
}

const int kEngines[] = {PLIX_DMA_Q_MODE_VERBS, PLIX_DMA_Q_MODE_DV, PLIX_DMA_Q_MODE_TMV};
const char *const kEngineNames[] = {"", "verbs", "dv", "tmv"};

// The three engines side by side: requests/s, one queue each.
int engines_table(plix_test::DmaSim &sim, long n)
{
	Lane lanes[3];
	for (int i = 0; i < 3; i++) {
		if (!make_lane(sim, lanes[i], true, kEngines[i]) ||
		    run_dma(lanes[i].q, *lanes[i].local, lanes[i].host, sim.host_key(), 64, true, 2000) < 0) {
			fprintf(stderr, "could not set up the %s queue\n", kEngineNames[kEngines[i]]);
			return 1;
		}
	}
	printf("\n%-16s %14s %14s %14s %10s %10s\n", "engines (req/s)", "verbs", "dv", "tmv", "dv/verbs",
	       "tmv/verbs");
	for (size_t len : {size_t(64), size_t(4096)}) {
		for (bool write : {true, false}) {
			double rate[3];
			for (int i = 0; i < 3; i++) {
				const double secs = run_dma(lanes[i].q, *lanes[i].local, lanes[i].host, sim.host_key(), len,
							    write, n);
				if (secs < 0)
					return 1;
				rate[i] = n / secs;
			}
			char name[32];
			snprintf(name, sizeof(name), "%s %zu", write ? "write" : "read", len);
			printf("%-16s %14.0f %14.0f %14.0f %9.2fx %9.2fx\n", name, rate[0], rate[1], rate[2],
			       rate[1] / rate[0], rate[2] / rate[0]);
		}
	}
	return 0;
}

// The least a request on a direct queue costs: one 64-byte WQE written into
// a ring and a doorbell-record store, with the fence between them.
void bare_minimum(long n)
{
	static uint8_t ring[256 * 64] __attribute__((aligned(64)));
	static uint32_t dbr[2];
	uint16_t pi = 0;
	for (long i = 0; i < n; i++) {
		uint8_t *w = ring + (pi & 255) * 64;
		const uint32_t ctrl[4] = {htobe32(uint32_t(pi) << 8 | 0x08), htobe32(0x123u << 8 | 3), 0, 0};
		const uint64_t seg[6] = {htobe64(0x1000 + i), htobe64(uint64_t(0x1234) << 32), htobe64(uint64_t(64) << 32 | 0x55),
					 htobe64(0x2000 + i), 0, 0};
		memcpy(w, ctrl, sizeof(ctrl));
		memcpy(w + 16, seg, sizeof(seg));
		pi++;
		__atomic_thread_fence(__ATOMIC_RELEASE);
		__atomic_store_n(&dbr[1], htobe32(pi), __ATOMIC_RELAXED);
	}
}

// Callgrind counts, one dump per case (names "<engine> <case>").
int ipr(plix_test::DmaSim &sim, long n)
{
	char name[64];
	CALLGRIND_ZERO_STATS;
	CALLGRIND_TOGGLE_COLLECT;
	bare_minimum(n);
	CALLGRIND_TOGGLE_COLLECT;
	snprintf(name, sizeof(name), "minimum write 64 n=%ld", n);
	CALLGRIND_DUMP_STATS_AT(name);
	for (int e : kEngines) {
		Lane lane;
		if (!make_lane(sim, lane, true, e) ||
		    run_dma(lane.q, *lane.local, lane.host, sim.host_key(), 64, true, 2000) < 0)
			return 1;
		CALLGRIND_ZERO_STATS;
		CALLGRIND_TOGGLE_COLLECT;
		for (long i = 0; i < n; i++)
			(void)plix_dma_q_progress(lane.q);
		CALLGRIND_TOGGLE_COLLECT;
		snprintf(name, sizeof(name), "%s idle-progress n=%ld", kEngineNames[e], n);
		CALLGRIND_DUMP_STATS_AT(name);
		for (size_t len : {size_t(64), size_t(4096)}) {
			for (bool write : {true, false}) {
				CALLGRIND_ZERO_STATS;
				CALLGRIND_TOGGLE_COLLECT;
				const double secs = run_dma(lane.q, *lane.local, lane.host, sim.host_key(), len, write, n);
				CALLGRIND_TOGGLE_COLLECT;
				if (secs < 0)
					return 1;
				snprintf(name, sizeof(name), "%s %s %zu n=%ld empty=%ld", kEngineNames[e],
					 write ? "write" : "read", len, n, empty_progress);
				CALLGRIND_DUMP_STATS_AT(name);
			}
		}
	}
	return 0;
}


// min, median and max of `v` (sorted in place).
struct Spread {
	double min = 0, median = 0, max = 0;
};
Spread spread(std::vector<double> v)
{
	Spread s;
	if (v.empty())
		return s;
	std::sort(v.begin(), v.end());
	s.min = v.front();
	s.max = v.back();
	s.median = v.size() % 2 ? v[v.size() / 2] : (v[v.size() / 2 - 1] + v[v.size() / 2]) / 2;
	return s;
}

// Runs `n` requests on each of `lanes` at once, each on a thread of its own;
// returns the requests/s summed over the queues, or -1.
double run_lanes(plix_test::DmaSim &sim, const std::vector<Lane *> &lanes, size_t len, bool write, long n)
{
	std::atomic<bool> failed{false};
	std::vector<std::thread> threads;
	const auto t0 = clock_type::now();
	for (Lane *l : lanes)
		threads.emplace_back([&, l] {
			if (run_dma(l->q, *l->local, l->host, sim.host_key(), len, write, n) < 0)
				failed = true;
		});
	for (auto &t : threads)
		t.join();
	const double secs = seconds_since(t0);
	return failed ? -1 : double(n) * double(lanes.size()) / secs;
}

// 1, 2, 4, ... queues at once on each engine, 64-byte writes and reads: the
// cases take turns, round after round, so that the machine's load falls on
// all of them alike. Prints requests/s (min, median, max over the rounds)
// and, per round, the ratios to one queue of the same engine and of tmv to
// dv at the same number of queues (min, median, max).
int scaling(plix_test::DmaSim &sim, long n, long max_queues, long rounds)
{
	std::vector<long> counts;
	for (long q = 1; q <= max_queues; q *= 2)
		counts.push_back(q);
	/* Every engine's queues made up front, so that the threads the card
	 * places them on stay the same through the rounds. */
	std::vector<std::unique_ptr<Lane>> lanes[3];
	for (int e = 0; e < 3; e++)
		for (long i = 0; i < counts.back(); i++) {
			lanes[e].push_back(std::make_unique<Lane>());
			Lane &l = *lanes[e].back();
			if (!make_lane(sim, l, true, kEngines[e]) ||
			    run_dma(l.q, *l.local, l.host, sim.host_key(), 64, true, 2000) < 0) {
				fprintf(stderr, "could not set up %s queue %ld\n", kEngineNames[kEngines[e]], i);
				return 1;
			}
		}
	for (bool write : {true, false}) {
		/* rate[engine][count index][round] */
		std::vector<std::vector<std::vector<double>>> rate(3, std::vector<std::vector<double>>(counts.size()));
		for (long r = 0; r < rounds; r++)
			for (size_t c = 0; c < counts.size(); c++)
				for (int e = 0; e < 3; e++) {
					std::vector<Lane *> use;
					for (long i = 0; i < counts[c]; i++)
						use.push_back(lanes[e][size_t(i)].get());
					const double v = run_lanes(sim, use, 64, write, n);
					if (v < 0)
						return 1;
					rate[size_t(e)][c].push_back(v);
				}
		printf("\n%s 64, %ld rounds of %ld requests per queue: requests/s min / median / max\n",
		       write ? "write" : "read", rounds, n);
		for (int e = 0; e < 3; e++)
			for (size_t c = 0; c < counts.size(); c++) {
				const Spread s = spread(rate[size_t(e)][c]);
				printf("  %-6s %2ld queue%s %9.0f / %9.0f / %9.0f", kEngineNames[kEngines[e]], counts[c],
				       counts[c] > 1 ? "s" : " ", s.min, s.median, s.max);
				std::vector<double> up, tmv_dv;
				for (long r = 0; r < rounds; r++) {
					up.push_back(rate[size_t(e)][c][size_t(r)] / rate[size_t(e)][0][size_t(r)]);
					tmv_dv.push_back(rate[2][c][size_t(r)] / rate[1][c][size_t(r)]);
				}
				if (c) {
					const Spread u = spread(up);
					printf("   vs 1 queue %5.2fx / %5.2fx / %5.2fx", u.min, u.median, u.max);
				}
				if (e == 2) {
					const Spread t = spread(tmv_dv);
					printf("%s   tmv/dv %5.2fx / %5.2fx / %5.2fx", c ? "" : "                                 ",
					       t.min, t.median, t.max);
				}
				printf("\n");
			}
	}
	return 0;
}


// One queue of one engine, `n` requests of `len` bytes, nothing else: the
// load bench/daemon_ipr.sh counts the card's instructions of.
int run_one(const char *engine, const char *op, long len, long n)
{
	int e = -1;
	for (int i = 0; i < 3; i++)
		if (strcmp(engine, kEngineNames[kEngines[i]]) == 0)
			e = kEngines[i];
	const bool write = strcmp(op, "write") == 0;
	if (e < 0 || (!write && strcmp(op, "read") != 0) || len <= 0 || size_t(len) > kWindow || n <= 0) {
		fprintf(stderr, "usage: plix_dma_q_bench --run verbs|dv|tmv write|read bytes requests\n");
		return 2;
	}
	plix_test::DmaSim sim;
	if (!sim.start()) {
		fprintf(stderr, "%s\n", sim.error().c_str());
		return 1;
	}
	Lane lane;
	if (!make_lane(sim, lane, true, e)) {
		fprintf(stderr, "could not set up the queue\n");
		return 1;
	}
	const double secs = run_dma(lane.q, *lane.local, lane.host, sim.host_key(), size_t(len), write, n);
	if (secs < 0)
		return 1;
	printf("%s %s %ld: %ld requests, %.0f requests/s\n", engine, op, len, n, n / secs);
	return 0;
}

} // namespace

int main(int argc, char **argv)
{
	if (argc == 6 && strcmp(argv[1], "--run") == 0)
		return run_one(argv[2], argv[3], atol(argv[4]), atol(argv[5]));
	if (argc > 1 && strcmp(argv[1], "--ipr") == 0) {
		const long n = argc > 2 ? atol(argv[2]) : 5000;
		plix_test::DmaSim sim;
		if (n <= 0 || !sim.start()) {
			fprintf(stderr, "%s\n", n <= 0 ? "bad count" : sim.error().c_str());
			return 1;
		}
		return ipr(sim, n);
	}
	const long n = argc > 1 ? atol(argv[1]) : 20000;
	const long max_queues = argc > 2 ? atol(argv[2]) : 4;
	const long rounds = argc > 3 ? atol(argv[3]) : 5;
	if (n <= 0 || max_queues <= 0 || max_queues > 64 || rounds <= 0 || rounds > 1000) {
		fprintf(stderr, "usage: %s [requests] [max-queues] [rounds]\n", argv[0]);
		return 2;
	}
	plix_test::DmaSim sim;
	if (!sim.start()) {
		fprintf(stderr, "%s\n", sim.error().c_str());
		return 1;
	}
	Lane heap, memfd;
	if (!make_lane(sim, heap, false) || !make_lane(sim, memfd, true)) {
		fprintf(stderr, "could not set up the queues\n");
		return 1;
	}
	std::vector<uint8_t> a(kWindow, 0x5a), b(kWindow, 0);
	/* Warm up the queues and the simulator's engines before anything is timed. */
	if (run_dma(heap.q, *heap.local, heap.host, sim.host_key(), 64, true, 2000) < 0 ||
	    run_dma(memfd.q, *memfd.local, memfd.host, sim.host_key(), 64, true, 2000) < 0)
		return 1;

	printf("%-22s %10s %12s %10s %12s %10s\n", "case", "requests", "requests/s", "MB/s", "memcpy MB/s",
	       "memcpy/dma");
	for (size_t len : {size_t(64), size_t(4096)}) {
		for (bool write : {true, false}) {
			for (Lane *lane : {&heap, &memfd}) {
				const double dma = run_dma(lane->q, *lane->local, lane->host, sim.host_key(), len, write, n);
				if (dma < 0)
					return 1;
				const double cpy = run_memcpy(a, b, len, n);
				char name[48];
				snprintf(name, sizeof(name), "%s %s %zu", lane == &heap ? "heap" : "memfd",
					 write ? "write" : "read", len);
				print_line(name, n, dma, len, cpy);
			}
		}
	}

	/* Short reads land in the queue's own slots, whatever the caller's buffer. */
	{
		const double dma = run_short_reads(heap.q, heap.host, sim.host_key(), 32, n);
		if (dma < 0)
			return 1;
		print_line("short read 32", n, dma, 32, run_memcpy(a, b, 32, n));
	}

	if (engines_table(sim, n))
		return 1;

	return scaling(sim, n, max_queues, rounds);
}
