// Frames per second of the accelerator provider's data queues on the
// simulated card, each direction, 64- and 1500-byte frames: one split
// queue of 256 entries made by the provider (the device application's host
// build runs its handlers), a guest ring in shared memory.
//
//   xka_traffic_bench                 (XKA_BENCH_RUNS, XKA_BENCH_FRAMES:
//                                      runs per case, frames per run;
//                                      defaults 5 and 20000)
//
// Runs as root (the sandbox of the provider's tests).
//   transmit  rounds of 256 frames of one descriptor each made available
//             and notified; a round ends when the used index shows them;
//             counted: frames the transmit handler put on the SF's wire
//             (one execution unit runs it)
//   receive   rounds of 256 buffers made available and notified, then 256
//             frames on the SF's wire in one burst; a round ends when the
//             used index shows them (the doorbell and the network handler
//             run on one execution unit each)
// Printed per case: frames per second of the queue (min, median and max over
// the runs). bench/xka_ipp.sh runs it under callgrind for the device
// handlers' instructions per frame.
#include <sched.h>

#include <algorithm>
#include <cstdlib>

#include "xka_guest_fixture.h"

namespace {

constexpr uint16_t kRing = 256;

uint32_t env_or(const char *name, uint32_t dflt)
{
	const char *v = getenv(name);
	return v && atoi(v) > 0 ? uint32_t(atoi(v)) : dflt;
}

class XkaBench : public XkaRingTest {
protected:
	explicit XkaBench(uint16_t queue) : XkaRingTest(queue, queue) {}

	// Spins until the used index reaches `n` (no sleep: rounds are short).
	void spin_used(uint16_t n)
	{
		const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
		while (guest_.used_idx() != n) {
			ASSERT_LT(std::chrono::steady_clock::now(), deadline) << "used index " << guest_.used_idx();
			sched_yield();
		}
	}

	void report(const char *dir, size_t len, std::vector<double> rates)
	{
		std::sort(rates.begin(), rates.end());
		printf("%-8s %5zu bytes: frames/s min %10.0f median %10.0f max %10.0f (%zu runs)\n", dir, len,
		       rates.front(), rates[rates.size() / 2], rates.back(), rates.size());
		fflush(stdout);
	}

	const uint32_t runs_ = env_or("XKA_BENCH_RUNS", 5), frames_ = env_or("XKA_BENCH_FRAMES", 20000);
};

class XkaTxBench : public XkaBench {
protected:
	XkaTxBench() : XkaBench(1) {}
};

class XkaRxBench : public XkaBench {
protected:
	XkaRxBench() : XkaBench(0) {}
};

// A frame of `len` bytes that is not IP.
std::vector<uint8_t> frame(size_t len)
{
	std::vector<uint8_t> f(len);
	for (size_t b = 0; b < len; b++)
		f[b] = uint8_t(b * 7);
	f[12] = 0x88;
	f[13] = 0xb5;
	return f;
}

TEST_F(XkaTxBench, FramesPerSecond)
{
	ASSERT_NO_FATAL_FAILURE(start_vq(kRing, bit(kVersion1), 1));
	uint16_t used = 0;
	for (const size_t len : {64, 1500}) {
		const auto f = frame(len);
		for (uint16_t d = 0; d < kRing; d++)
			guest_.packet(d, f, {});
		std::vector<double> rates;
		for (uint32_t r = 0; r < runs_; r++) {
			const auto t0 = std::chrono::steady_clock::now();
			uint32_t sent = 0;
			for (; sent < frames_; sent += kRing) {
				for (uint16_t d = 0; d < kRing; d++)
					guest_.offer(d);
				guest_.publish();
				ASSERT_NO_FATAL_FAILURE(kick());
				used = uint16_t(used + kRing);
				ASSERT_NO_FATAL_FAILURE(spin_used(used));
			}
			const double s = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
			rates.push_back(sent / s);
			// The wire keeps what left: emptied between runs.
			std::vector<uint8_t> buf(1 << 22);
			for (uint32_t n = 1; n;) {
				size_t bytes = 0;
				ASSERT_EQ(qorsim_host_wire_read(host_, "qor5_1", buf.data(), buf.size(), &n, &bytes, nullptr), 0);
			}
		}
		report("transmit", len, rates);
	}
	EXPECT_EQ(counters().skipped_desc, 0u);
}

TEST_F(XkaRxBench, FramesPerSecond)
{
	ASSERT_NO_FATAL_FAILURE(start_vq(kRing, bit(kVersion1), 0));
	ASSERT_NO_FATAL_FAILURE(steer_to_rq());
	for (uint16_t d = 0; d < kRing; d++)
		guest_.desc(d, {guest_.addr(kBufOff + kBufSize * d), 2048, 2, 0});
	uint16_t used = 0;
	uint64_t posted = 0;
	for (const size_t len : {64, 1500}) {
		const auto f = frame(len);
		std::vector<const void *> frames(kRing, f.data());
		std::vector<size_t> lens(kRing, f.size());
		std::vector<double> rates;
		for (uint32_t r = 0; r < runs_; r++) {
			const auto t0 = std::chrono::steady_clock::now();
			uint32_t got = 0;
			for (; got < frames_; got += kRing) {
				for (uint16_t d = 0; d < kRing; d++)
					guest_.offer(d);
				guest_.publish();
				ASSERT_NO_FATAL_FAILURE(kick());
				// The buffers posted before the frames come.
				posted += kRing;
				while (counters().received_desc < posted)
					sched_yield();
				uint32_t matched = 0, queued = 0;
				ASSERT_EQ(qorsim_host_wire_burst(host_, "qor5_1", frames.data(), lens.data(), kRing, &matched,
								 &queued),
					  0);
				ASSERT_EQ(queued, kRing);
				used = uint16_t(used + kRing);
				ASSERT_NO_FATAL_FAILURE(spin_used(used));
			}
			const double s = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
			rates.push_back(got / s);
		}
		report("receive", len, rates);
	}
}

} // namespace
