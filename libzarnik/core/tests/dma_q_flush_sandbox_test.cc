// The core's DMA-queue flush on a simulated card of the test's own: it
// returns only once everything posted before it has reached host memory.
#include <gtest/gtest.h>

#include <cstring>
#include <vector>

#include "dma_q_sim.h"
#include "zarnik_core/zarnik_core.h"

namespace {

using plix_test::DmaSim;
using plix_test::LocalBuf;

void on_rx(plix_dma_q *, const void *, uint32_t, uint32_t) {}

class Flush : public testing::TestWithParam<int> {
protected:
	void SetUp() override
	{
		ASSERT_TRUE(sim_.start()) << sim_.error();
		plix_dma_q_create_attr a = DmaSim::attr(GetParam(), on_rx, nullptr, 64, 16);
		q_ = plix_dma_q_create(sim_.pd(), &a);
		ASSERT_NE(q_, nullptr);
	}
	void TearDown() override
	{
		if (q_)
			plix_dma_q_destroy(q_);
	}

	DmaSim sim_;
	plix_dma_q *q_ = nullptr;
};

TEST_P(Flush, WaitsForEverythingPosted)
{
	constexpr size_t chunk = 4096;
	constexpr int n = 16;
	const uint64_t host = sim_.host_alloc(chunk * n);
	ASSERT_NE(host, 0u);
	LocalBuf src(sim_.pd(), chunk * n);
	ASSERT_TRUE(src.ok());
	for (size_t i = 0; i < src.size(); i++)
		src.data()[i] = uint8_t(i * 13 + (i >> 9));
	// Writes without completions of their own: only the flush says they ran.
	for (int i = 0; i < n; i++)
		ASSERT_EQ(plix_dma_q_write(q_, src.data() + chunk * i, chunk, src.lkey(), host + chunk * i,
					   sim_.host_key(), nullptr),
			  0);
	ASSERT_EQ(zarnik_dma_q_flush(q_), 0);
	std::vector<uint8_t> back(chunk * n);
	ASSERT_TRUE(sim_.host_read(host, back.data(), back.size()));
	EXPECT_EQ(memcmp(back.data(), src.data(), back.size()), 0);
	// Nothing posted: the marker alone completes.
	EXPECT_EQ(zarnik_dma_q_flush(q_), 0);
}

INSTANTIATE_TEST_SUITE_P(Engines, Flush, testing::Values(PLIX_DMA_Q_MODE_VERBS, PLIX_DMA_Q_MODE_DV));

} // namespace
