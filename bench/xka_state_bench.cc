// State changes of the accelerator provider's queues on the simulated card:
// every queue suspended and made ready again, as live migration does, in one
// command-queue batch per change against one single change per queue.
//
//   XKA_STATE_BENCH_RUNS=R xka_state_bench
//
// For 2, 32 and 256 queues (indexes from 0: receive and transmit queues in
// turn; a receive queue's RQ is forced into error and recovered each
// round, by firmware commands both ways pay) and for 2, 32 and 128 transmit
// queues alone, R runs (default 5) each time the
// suspend and the ready of all queues: as two batches (batch_modify) and as
// 2 x N single changes (modify). Reported per size: the median, min and max
// microseconds of a suspend-and-ready round both ways, and the median ratio
// single / batch (the target at 256 queues: at least 10). Runs in private
// namespaces of its own with the card, as the provider's tests do.
#include <algorithm>
#include <cstdio>

#include "xka_vq_fixture.h"

namespace {

using clk = std::chrono::steady_clock;

unsigned runs_from_env()
{
	const char *v = getenv("XKA_STATE_BENCH_RUNS");
	const unsigned n = v ? unsigned(strtoul(v, nullptr, 0)) : 5;
	return n ? n : 1;
}

double median(std::vector<double> v)
{
	std::sort(v.begin(), v.end());
	return v[v.size() / 2];
}

class XkaStateBench : public XkaVqTest {
protected:
	// Suspend then ready of every queue: microseconds.
	double batch_round(std::vector<zarnik_prov_vq *> &qs)
	{
		zarnik_prov_vq_attr sus{}, rdy{};
		sus.vattr.state = PLIX_VIRTQ_STATE_SUSPEND;
		rdy.vattr.state = PLIX_VIRTQ_STATE_RDY;
		std::vector<zarnik_prov_vq_attr *> s(qs.size(), &sus), r(qs.size(), &rdy);
		const auto t0 = clk::now();
		EXPECT_EQ(q_->batch_modify(qs.data(), PLIX_VIRTIO_NET_QUEUE_MOD_STATE, s.data(), int(qs.size())), 0);
		EXPECT_EQ(q_->batch_modify(qs.data(), PLIX_VIRTIO_NET_QUEUE_MOD_STATE, r.data(), int(qs.size())), 0);
		return std::chrono::duration<double, std::micro>(clk::now() - t0).count();
	}

	double single_round(std::vector<zarnik_prov_vq *> &qs)
	{
		zarnik_prov_vq_attr a{};
		const auto t0 = clk::now();
		a.vattr.state = PLIX_VIRTQ_STATE_SUSPEND;
		for (zarnik_prov_vq *q : qs)
			EXPECT_EQ(q_->modify(q, PLIX_VIRTIO_NET_QUEUE_MOD_STATE, &a), 0);
		a.vattr.state = PLIX_VIRTQ_STATE_RDY;
		for (zarnik_prov_vq *q : qs)
			EXPECT_EQ(q_->modify(q, PLIX_VIRTIO_NET_QUEUE_MOD_STATE, &a), 0);
		return std::chrono::duration<double, std::micro>(clk::now() - t0).count();
	}
};

TEST_F(XkaStateBench, SuspendAndReadyBatchAgainstSingle)
{
	const unsigned runs = runs_from_env();
	net_.max_queue_pairs = 128;
	// Mixed: indexes 0 to N - 1; transmit: the odd indexes (128 at most on
	// this card's 256 queue indexes), without the RQs' firmware commands.
	struct Set {
		const char *kind;
		unsigned n, stride, first;
	} sets[] = {{"mixed", 2, 1, 0},    {"mixed", 32, 1, 0},    {"mixed", 256, 1, 0},
		    {"transmit", 2, 2, 1}, {"transmit", 32, 2, 1}, {"transmit", 128, 2, 1}};
	printf("%-9s %-7s %-28s %-28s %s\n", "kind", "queues", "batch us (med min max)", "single us (med min max)",
	       "single/batch");
	for (const Set &set : sets) {
		std::vector<zarnik_prov_vq *> qs;
		for (unsigned i = 0; i < set.n; i++) {
			zarnik_prov_vq *q = create(qattr(uint16_t(set.first + set.stride * i), 0));
			ASSERT_NE(q, nullptr) << errno;
			qs.push_back(q);
		}
		zarnik_prov_vq_attr rdy{};
		rdy.vattr.state = PLIX_VIRTQ_STATE_RDY;
		for (zarnik_prov_vq *q : qs)
			ASSERT_EQ(q_->modify(q, PLIX_VIRTIO_NET_QUEUE_MOD_STATE, &rdy), 0);
		std::vector<double> batch, single, ratio;
		for (unsigned r = 0; r < runs; r++) {
			batch.push_back(batch_round(qs));
			single.push_back(single_round(qs));
			ratio.push_back(single.back() / batch.back());
		}
		printf("%-9s %-7u %8.0f %8.0f %8.0f    %8.0f %8.0f %8.0f    %.1f\n", set.kind, set.n, median(batch),
		       *std::min_element(batch.begin(), batch.end()), *std::max_element(batch.begin(), batch.end()),
		       median(single), *std::min_element(single.begin(), single.end()),
		       *std::max_element(single.begin(), single.end()), median(ratio));
		fflush(stdout);
		zarnik_prov_vq_attr sus{};
		sus.vattr.state = PLIX_VIRTQ_STATE_SUSPEND;
		for (zarnik_prov_vq *q : qs) {
			EXPECT_EQ(q_->modify(q, PLIX_VIRTIO_NET_QUEUE_MOD_STATE, &sus), 0);
			q_->destroy(q);
		}
	}
}

} // namespace
