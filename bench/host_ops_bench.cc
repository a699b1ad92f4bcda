// Host operations per second on the simulated adapter, as a host's virtio
// driver makes them through platform/host: a 64-byte write into the ring
// memory of an emulated function, a notification (kick) of a
// descriptor-tunnel queue that serves the function, and the two in turn.
//
//   host_ops_bench [runs] [seconds-per-run]   (defaults: 5, 0.3)
//
// Starts a qorsimd of its own (an abstract socket private to this process).
// Each case runs `runs` times for about `seconds-per-run` each on one
// thread; prints operations/s min, median and max, and the host library's
// round trips to the card per operation.
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <vector>

#include <infiniband/verbs.h>

#include "dma_q_sim.h"
#include "plix/plix_virtio_queue.h"
#include "qorsim_host/qorsim_host_virtq.h"

namespace {

using clock_type = std::chrono::steady_clock;

constexpr uint16_t kSize = 256;
constexpr uint16_t kIndex = 4;
constexpr uint16_t kVector = 6;

void on_rx(plix_dma_q *, const void *, uint32_t, uint32_t) {}

// Operations per second of `op` over one run of about `secs` seconds.
double run_once(const std::function<bool()> &op, double secs)
{
	const auto t0 = clock_type::now();
	uint64_t n = 0;
	for (;;) {
		for (int i = 0; i < 256; i++, n++)
			if (!op())
				return -1;
		const double s = std::chrono::duration<double>(clock_type::now() - t0).count();
		if (s >= secs)
			return double(n) / s;
	}
}

void report(const char *name, qorsim_host *host, const std::function<bool()> &op, int runs, double secs)
{
	std::vector<double> rates;
	uint64_t ops = 0;
	const uint64_t calls0 = qorsim_host_calls(host);
	for (int r = 0; r < runs; r++) {
		const double rate = run_once(op, secs);
		if (rate < 0) {
			printf("%-22s failed\n", name);
			return;
		}
		rates.push_back(rate);
		ops += uint64_t(rate * secs);
	}
	std::sort(rates.begin(), rates.end());
	const double calls = double(qorsim_host_calls(host) - calls0) / double(ops ? ops : 1);
	printf("%-22s %12.0f %12.0f %12.0f   %6.3f\n", name, rates.front(), rates[rates.size() / 2], rates.back(),
	       calls);
}

} // namespace

int main(int argc, char **argv)
{
	const int runs = argc > 1 ? std::max(1, atoi(argv[1])) : 5;
	const double secs = argc > 2 ? std::max(0.01, atof(argv[2])) : 0.3;
	plix_test::DmaSim sim;
	if (!sim.start()) {
		fprintf(stderr, "host_ops_bench: %s\n", sim.error().c_str());
		return 1;
	}
	qorsim_host *host = sim.card().host();
	const uint16_t vhca = sim.vhca_id();

	/* A descriptor-tunnel queue on the function, its firmware-side QP that of
	 * a DMA queue of ours: the card serves its kicks. */
	qorsim_host_split_vq ring = {};
	if (qorsim_host_split_vq_init(host, vhca, kSize, &ring) != 0) {
		fprintf(stderr, "host_ops_bench: no ring\n");
		return 1;
	}
	const plix_virtio_caps &caps = sim.sctx()->virtio_net_caps;
	plix_dma_q_create_attr qa = plix_test::DmaSim::attr(PLIX_DMA_Q_MODE_VERBS, on_rx, nullptr, 16, 16);
	qa.rx_elem_size = 12 + 16 * caps.max_tunnel_desc;
	plix_dma_q *dq = plix_dma_q_create(sim.pd(), &qa);
	plix_virtio_queue q = {};
	q.ctrs_obj = plix_virtio_create_queue_counters(sim.dev());
	plix_virtio_net_queue_attr w = {};
	plix_virtio_queue_attr &a = w.vattr;
	a.type = PLIX_VIRTQ_SPLIT_MODE;
	a.ev_mode = PLIX_VIRTQ_MSIX_MODE;
	a.offload_type = PLIX_VIRTQ_OFFLOAD_DESC_TUNNEL;
	a.max_tunnel_desc = caps.max_tunnel_desc;
	a.event_qpn_or_msix = kVector;
	a.idx = kIndex;
	a.size = kSize;
	a.desc = ring.desc;
	a.driver = ring.avail;
	a.device = ring.used;
	a.pd = sim.pd();
	a.dma_mkey = sim.host_key();
	a.tisn_or_qpn = dq ? plix_dma_q_get_fw_qp(dq)->qp_num : 0;
	if (!dq || !q.ctrs_obj || plix_virtio_create_hw_queue(sim.dev(), &q, &caps, &a) != 0 ||
	    plix_virtio_get_mod_fields_queue(&q) != 0) {
		fprintf(stderr, "host_ops_bench: no tunnel queue\n");
		return 1;
	}
	a.state = PLIX_VIRTQ_STATE_RDY;
	if (plix_virtio_modify_queue(&q, PLIX_VIRTIO_NET_QUEUE_MOD_STATE, &a) != 0) {
		fprintf(stderr, "host_ops_bench: queue not ready\n");
		return 1;
	}

	/* The descriptor table rewritten in place, 64 bytes (four descriptors) at a time. */
	uint8_t bytes[64];
	memset(bytes, 0, sizeof(bytes));
	uint32_t at = 0;
	auto write64 = [&] {
		at = (at + 64) % (kSize * 16);
		return qorsim_host_mem_write(host, vhca, ring.desc + at, bytes, sizeof(bytes)) == 0;
	};
	auto kick = [&] { return qorsim_host_kick(host, vhca, kIndex) == 0; };
	/* Once each first: the host library maps what it needs. */
	if (!write64() || !kick()) {
		fprintf(stderr, "host_ops_bench: the first write or kick failed\n");
		return 1;
	}

	printf("%d runs of %.2f s, one thread: operations/s        calls to the card\n", runs, secs);
	printf("%-22s %12s %12s %12s   %6s\n", "case", "min", "median", "max", "per op");
	report("64-byte ring write", host, write64, runs, secs);
	report("kick", host, kick, runs, secs);
	report("write + kick", host, [&] { return write64() && kick(); }, runs, secs);

	plix_virtio_destroy_hw_queue(&q);
	plix_devx_obj_destroy(q.ctrs_obj);
	plix_dma_q_destroy(dq);
	qorsim_host_split_vq_free(&ring);
	return 0;
}
