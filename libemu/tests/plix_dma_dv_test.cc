// The dv engine's completion parsing on hand-written CQ rings: what a card
// that behaves cannot show (CQEs that claim more data than the request or
// the buffer holds, a receive entry that names no buffer), the owner-bit
// rule across passes, and the error-CQE report's texts.
#include <gtest/gtest.h>

#include <endian.h>

#include <cstring>
#include <functional>
#include <string>
#include <vector>

#include "plix_dma_internal.h"
#include "zarnik_test/syslog_capture.h"

namespace {

constexpr uint32_t kSq = 16, kCqe = 8, kRq = 4, kRxElem = 32;

struct Received {
	std::string data;
	uint32_t imm;
	uint32_t handed_back; // the receive counter in the doorbell record at delivery
};

// A dv queue whose rings are plain memory of the test.
class DvRings : public testing::Test {
protected:
	void SetUp() override
	{
		zarnik_test::syslog_clear();
		q_.ops = plix::dma_q_engine(PLIX_DMA_Q_MODE_DV);
		ASSERT_NE(q_.ops, nullptr);
		plix_hw_qp &hw = q_.sw_qp.dv_qp.hw_qp;
		hw.dbr_addr = reinterpret_cast<uintptr_t>(qp_dbr_);
		hw.sq.addr = reinterpret_cast<uintptr_t>(sq_.data());
		hw.sq.swiftbell_addr = reinterpret_cast<uintptr_t>(&bf_);
		hw.sq.wqe_cnt = kSq;
		hw.rq.wqe_cnt = kRq;
		hw.qp_num = 0x77;
		setup_cq(q_.sw_qp.dv_tx_cq, tx_cq_, 64);
		setup_cq(q_.sw_qp.dv_rx_cq, rx_cq_, 128);
		q_.sw_qp.dv_qp.comps = comps_;
		q_.sw_qp.rx_buf = reinterpret_cast<char *>(rx_buf_.data());
		q_.rx_elem_size = kRxElem;
		q_.rx_qsize = kRq / 2;
		q_.rx_cb = on_rx;
		q_.uctx = this;
		q_.tx_available = kCqe;
		q_.tx_elem_size = 64;
	}

	void setup_cq(plix_hw_cq &cq, std::vector<uint8_t> &ring, uint32_t size)
	{
		ring.assign(kCqe * size, 0);
		for (uint32_t i = 0; i < kCqe; i++)
			ring[i * size + size - 1] = 0xf1; /* invalid, owner 1 */
		cq.cq_addr = reinterpret_cast<uintptr_t>(ring.data());
		cq.cqe_cnt = kCqe;
		cq.cqe_size = size;
		cq.dbr_addr = reinterpret_cast<uintptr_t>(size == 64 ? tx_cq_dbr_ : rx_cq_dbr_);
	}

	// Writes the CQE proper of slot `i` as the adapter would, owner byte last.
	uint8_t *cqe(std::vector<uint8_t> &ring, uint32_t size, uint32_t i, uint8_t opcode, uint16_t counter,
		     uint32_t byte_count, uint8_t flags, uint32_t pass = 0)
	{
		uint8_t *e = ring.data() + (i % kCqe) * size + (size - 64);
		const uint32_t bc = htobe32(byte_count);
		const uint16_t wc = htobe16(counter);
		memcpy(e + 44, &bc, 4);
		memcpy(e + 60, &wc, 2);
		e[63] = static_cast<uint8_t>(opcode << 4 | flags | (pass & 1));
		return e;
	}

	static void on_rx(plix_dma_q *q, const void *data, uint32_t len, uint32_t imm)
	{
		auto *self = static_cast<DvRings *>(q->uctx);
		self->rx_.push_back({std::string(static_cast<const char *>(data), len), imm, be32toh(self->qp_dbr_[0])});
		if (self->during_rx_) {
			const std::function<void()> once = std::move(self->during_rx_);
			self->during_rx_ = nullptr;
			once();
		}
	}

	plix_dma_q q_ = {};
	std::vector<uint8_t> sq_ = std::vector<uint8_t>(kSq * 64);
	std::vector<uint8_t> tx_cq_, rx_cq_;
	std::vector<uint8_t> rx_buf_ = std::vector<uint8_t>(kRq * kRxElem, 'b');
	uint32_t qp_dbr_[2] = {};
	uint32_t tx_cq_dbr_[2] = {}, rx_cq_dbr_[2] = {};
	uint64_t bf_ = 0;
	plix_dv_dma_completion comps_[kSq] = {};
	std::vector<Received> rx_;
	std::function<void()> during_rx_; // run once, inside the next receive callback
};

TEST_F(DvRings, ShortReadDataIsCutToWhatTheRequestAsked)
{
	char dst[8];
	memset(dst, '.', sizeof(dst));
	ASSERT_EQ(q_.ops->read_short(&q_, dst, 5, 0x1000, 0x42, nullptr), 0);
	q_.tx_available -= 1;
	EXPECT_EQ(be32toh(qp_dbr_[1]), 0u); // batched: no doorbell yet
	/* The CQE claims 32 bytes of read data for a 5-byte read. */
	uint8_t *e = cqe(tx_cq_, 64, 0, 0, 0, 32, 0x04);
	memset(e, 'x', 32);
	EXPECT_EQ(q_.ops->progress_tx(&q_), 1);
	EXPECT_EQ(std::string(dst, 8), "xxxxx...");
	EXPECT_EQ(q_.tx_available, static_cast<int>(kCqe));
	EXPECT_EQ(be32toh(qp_dbr_[1]), 1u); // the progress rang the pending doorbell
	EXPECT_EQ(q_.sw_qp.dv_qp.stat.tx.total_dbs, 1u);
	uint64_t first8;
	memcpy(&first8, sq_.data(), 8);
	EXPECT_EQ(bf_, first8); // the register got the WQE's first 8 bytes
}

TEST_F(DvRings, OwnerBitFlipsWithEachPassOverTheRing)
{
	/* A stale entry of the previous pass (owner 1 on pass 0) is not taken. */
	cqe(tx_cq_, 64, 0, 0, 0, 0, 0, 1);
	EXPECT_EQ(q_.ops->progress_tx(&q_), 0);
	for (uint32_t i = 0; i < kCqe; i++)
		cqe(tx_cq_, 64, i, 0, static_cast<uint16_t>(i), 0, 0, 0);
	EXPECT_EQ(q_.ops->progress_tx(&q_), static_cast<int>(kCqe));
	EXPECT_EQ(q_.sw_qp.dv_tx_cq.ci, kCqe);
	/* Second pass: owner 0 entries are old, owner 1 new. */
	EXPECT_EQ(q_.ops->progress_tx(&q_), 0);
	cqe(tx_cq_, 64, 0, 0, 0, 0, 0, 1);
	EXPECT_EQ(q_.ops->progress_tx(&q_), 1);
	/* Opcode 0xF is never valid, whatever the owner bit. */
	cqe(tx_cq_, 64, 1, 0xf, 1, 0, 0, 1);
	EXPECT_EQ(q_.ops->progress_tx(&q_), 0);
}

TEST_F(DvRings, ReceiveLengthIsCutToItsBuffer)
{
	memcpy(rx_buf_.data() + kRxElem, "second buffer", 13);
	cqe(rx_cq_, 128, 0, 2, 1, 4096, 0);
	EXPECT_EQ(q_.ops->progress_rx(&q_), 1);
	ASSERT_EQ(rx_.size(), 1u);
	EXPECT_EQ(rx_[0].data.size(), kRxElem);
	EXPECT_EQ(rx_[0].data.substr(0, 13), "second buffer");
	EXPECT_EQ(be32toh(qp_dbr_[0]), 1u); // handed back in one doorbell-record write
	EXPECT_EQ(q_.sw_qp.dv_qp.stat.rx.total_dbs, 1u);
	EXPECT_EQ(q_.sw_qp.dv_qp.stat.rx.total_completed, 1u);
}

TEST_F(DvRings, InlineReceiveDataComesFromTheCqeSlot)
{
	uint8_t *e64 = cqe(rx_cq_, 128, 0, 3, 0, 40, 0x08);
	memcpy(e64 - 64, "sixty-four byte half", 20);
	const uint32_t imm = htobe32(0xabcd);
	memcpy(e64 + 36, &imm, 4);
	uint8_t *e32 = cqe(rx_cq_, 128, 1, 2, 1, 50, 0x04); // claims 50 of at most 32 bytes
	memcpy(e32, "thirty-two", 10);
	EXPECT_EQ(q_.ops->progress_rx(&q_), 2);
	ASSERT_EQ(rx_.size(), 2u);
	EXPECT_EQ(rx_[0].data.substr(0, 20), "sixty-four byte half");
	EXPECT_EQ(rx_[0].data.size(), 40u);
	EXPECT_EQ(rx_[0].imm, imm);
	EXPECT_EQ(rx_[1].data.size(), 32u);
	EXPECT_EQ(rx_[1].data.substr(0, 10), "thirty-two");
}

TEST_F(DvRings, ReceiveEntryOutsideTheBuffersEndsThePass)
{
	q_.rx_qsize = 1; /* two buffers, a ring of four entries */
	cqe(rx_cq_, 128, 0, 2, 0, 8, 0);
	cqe(rx_cq_, 128, 1, 2, 3, 8, 0);
	EXPECT_EQ(q_.ops->progress_rx(&q_), 1);
	EXPECT_TRUE(rx_.empty());
	EXPECT_EQ(be32toh(qp_dbr_[0]), 0u);
}

// A receive callback that progresses its own queue (a flush inside a
// control command does): messages 2 and 3 arrive while message 0 is being
// delivered. They come after message 1, and no receive entry goes back to
// the adapter before its message was delivered.
TEST_F(DvRings, ReceivePassInsideACallbackKeepsArrivalOrder)
{
	for (uint32_t i = 0; i < kRq; i++) {
		const std::string m = "message " + std::to_string(i);
		memcpy(rx_buf_.data() + i * kRxElem, m.data(), m.size());
	}
	cqe(rx_cq_, 128, 0, 2, 0, 9, 0);
	cqe(rx_cq_, 128, 1, 2, 1, 9, 0);
	int nested = -1;
	during_rx_ = [&] {
		cqe(rx_cq_, 128, 2, 2, 2, 9, 0);
		cqe(rx_cq_, 128, 3, 2, 3, 9, 0);
		const uint32_t ci = q_.sw_qp.dv_rx_cq.ci;
		nested = plix_dma_q_progress(&q_);
		EXPECT_EQ(q_.sw_qp.dv_rx_cq.ci, ci) << "the inner pass took from the receive CQ";
	};
	EXPECT_EQ(plix_dma_q_progress(&q_), 4);
	EXPECT_EQ(nested, 0);
	ASSERT_EQ(rx_.size(), 4u);
	/* Entries go back in arrival order: at each delivery, no more of them
	 * than messages ahead of the first one not yet delivered. */
	std::vector<bool> delivered(4);
	for (uint32_t i = 0; i < 4; i++) {
		EXPECT_EQ(rx_[i].data, "message " + std::to_string(i));
		uint32_t first_undelivered = 0;
		while (first_undelivered < 4 && delivered[first_undelivered])
			first_undelivered++;
		EXPECT_LE(rx_[i].handed_back, first_undelivered) << "delivery " << i << ": " << rx_[i].data;
		const size_t id = rx_[i].data.back() - '0';
		if (id < delivered.size())
			delivered[id] = true;
	}
	EXPECT_EQ(be32toh(qp_dbr_[0]), 4u);
}

TEST_F(DvRings, ErrorCqesAreReportedExceptFlushedOnes)
{
	uint8_t *e = cqe(tx_cq_, 64, 0, 13, 0, 0, 0);
	e[55] = 0x13;
	e[54] = 0x88;
	const uint32_t opq = htobe32(0x10u << 24 | 0x77);
	memcpy(e + 56, &opq, 4);
	uint8_t *f = cqe(tx_cq_, 64, 1, 13, 1, 0, 0);
	f[55] = 0x05;
	EXPECT_EQ(q_.ops->progress_tx(&q_), 2);
	EXPECT_TRUE(zarnik_test::syslog_contains(
		"Error on QP 0x77 wqe[000]: Remote access (synd 0x13 vend 0x88) opcode RDMA_READ"));
	EXPECT_FALSE(zarnik_test::syslog_contains("wqe[001]"));
}

struct SyndromeCase {
	uint8_t syndrome;
	const char *text;
};

class DvSyndromes : public testing::TestWithParam<SyndromeCase> {};

TEST_P(DvSyndromes, Text)
{
	EXPECT_STREQ(plix_dv_syndrome_text(GetParam().syndrome), GetParam().text);
}

INSTANTIATE_TEST_SUITE_P(Table, DvSyndromes,
			 testing::Values(SyndromeCase{0x01, "Local length"}, SyndromeCase{0x02, "Local QP operation"},
					 SyndromeCase{0x04, "Local protection"}, SyndromeCase{0x06, "Memory window bind"},
					 SyndromeCase{0x10, "Bad response"}, SyndromeCase{0x11, "Local access"},
					 SyndromeCase{0x12, "Invalid request"}, SyndromeCase{0x13, "Remote access"},
					 SyndromeCase{0x14, "Remote QP"},
					 SyndromeCase{0x15, "Transport retry count exceeded"},
					 SyndromeCase{0x16, "Receive-no-ready retry count exceeded"},
					 SyndromeCase{0x22, "Remote side aborted"}, SyndromeCase{0x05, "Generic"},
					 SyndromeCase{0xff, "Generic"}));

struct OpCase {
	uint8_t cqe_opcode, wqe_opcode;
	const char *name;
};

class DvOpNames : public testing::TestWithParam<OpCase> {};

TEST_P(DvOpNames, Name)
{
	EXPECT_STREQ(plix_dv_op_name(GetParam().cqe_opcode, GetParam().wqe_opcode), GetParam().name);
}

INSTANTIATE_TEST_SUITE_P(Table, DvOpNames,
			 testing::Values(OpCase{13, 0x01, "SEND"}, OpCase{13, 0x0a, "SEND"}, OpCase{13, 0x0b, "SEND"},
					 OpCase{13, 0x08, "RDMA_WRITE"}, OpCase{13, 0x09, "RDMA_WRITE"},
					 OpCase{13, 0x10, "RDMA_READ"}, OpCase{13, 0x11, "COMPARE_SWAP"},
					 OpCase{13, 0x12, "FETCH_ADD"}, OpCase{13, 0x14, "MASKED_COMPARE_SWAP"},
					 OpCase{13, 0x15, "MASKED_FETCH_ADD"}, OpCase{13, 0x2f, "TMV_DMA"},
					 OpCase{13, 0x42, ""}, OpCase{14, 0x08, "RECV"}, OpCase{0, 0x08, ""}));

} // namespace
