// The direct-access DMA engines (dv and tmv) against the simulated adapter:
// what the WQEs in the send ring look like, when the doorbell rings, which
// requests ask for a CQE, what comes back inside CQEs, error CQEs and the
// queue failing cleanly, the copy engine, and posting from many threads.
#include <gtest/gtest.h>

#include <endian.h>
#include <pthread.h>

#include <atomic>
#include <chrono>
#include <cstring>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include <infiniband/verbs.h>

#include "dma_q_sim.h"
#include "plix/plix_dma_q.h"
#include "plix/plix_settings.h"
#include "zarnik_test/syslog_capture.h"

namespace {

using plix_test::DmaSim;
using plix_test::LocalBuf;

struct Counted {
	plix_dma_completion comp;
	int calls = 0;
	int status = -1;
};

void counted_cb(plix_dma_completion *c, int status)
{
	auto *t = reinterpret_cast<Counted *>(c);
	t->calls++;
	t->status = status;
}

Counted counted(int count = 1)
{
	Counted t;
	t.comp.func = counted_cb;
	t.comp.count = count;
	return t;
}

uint32_t be32_at(const uint8_t *p)
{
	uint32_t v;
	memcpy(&v, p, 4);
	return be32toh(v);
}

class DvQ : public testing::TestWithParam<int> {
protected:
	void SetUp() override
	{
		ASSERT_TRUE(sim_.start()) << sim_.error();
		q_ = create();
		ASSERT_NE(q_, nullptr);
		host_ = sim_.host_alloc(1 << 16);
		ASSERT_NE(host_, 0u);
		zarnik_test::syslog_clear();
	}
	void TearDown() override
	{
		if (q_)
			plix_dma_q_destroy(q_);
	}

	plix_dma_q *create(uint32_t tx = 64, uint32_t rx = 16)
	{
		plix_dma_q_create_attr a = DmaSim::attr(GetParam(), on_rx, this, tx, rx);
		return plix_dma_q_create(sim_.pd(), &a);
	}

	static void on_rx(plix_dma_q *q, const void *data, uint32_t len, uint32_t)
	{
		static_cast<DvQ *>(q->uctx)->rx_.emplace_back(static_cast<const char *>(data), len);
	}

	bool progress_until(const std::function<bool()> &done)
	{
		const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(10);
		while (!done()) {
			if (std::chrono::steady_clock::now() > end)
				return false;
			if (plix_dma_q_progress(q_) == 0)
				std::this_thread::sleep_for(std::chrono::microseconds(20));
		}
		return true;
	}
	// Waits, without calling the queue, until the host memory at `addr` holds `want`.
	bool host_holds(uint64_t addr, const std::string &want)
	{
		const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(10);
		std::string seen(want.size(), '\0');
		while (std::chrono::steady_clock::now() < end) {
			if (sim_.host_read(addr, seen.data(), seen.size()) && seen == want)
				return true;
			std::this_thread::sleep_for(std::chrono::microseconds(100));
		}
		return false;
	}

	plix_dv_qp &dv() { return q_->sw_qp.dv_qp; }
	// Posts one-block writes until the next WQE starts in the ring's last
	// entry, with nothing outstanding and the whole budget back.
	void advance_to_last_entry()
	{
		const uint32_t n = dv().hw_qp.sq.wqe_cnt;
		LocalBuf src(sim_.pd(), 64);
		for (uint32_t i = 0; i < 4 * n; i++) {
			if ((dv().hw_qp.sq.pi & (n - 1)) == n - 1 && dv().n_outstanding == 0)
				break;
			/* The write into the entry before the last one asks for a CQE, so
			 * that the flush behind it needs no marker. */
			Counted c = counted();
			const bool last = (dv().hw_qp.sq.pi & (n - 1)) == n - 2;
			ASSERT_EQ(plix_dma_q_write(q_, src.data(), 64, src.lkey(), host_, sim_.host_key(),
						   last ? &c.comp : nullptr), 0);
			if (last || q_->tx_available < 4) {
				ASSERT_GE(plix_dma_q_flush(q_), 1);
			}
		}
		ASSERT_EQ(dv().hw_qp.sq.pi & (n - 1), n - 1);
		ASSERT_EQ(dv().n_outstanding, 0);
		ASSERT_GE(plix_dma_q_flush(q_), 0);
		ASSERT_EQ(q_->tx_available, full());
	}
	const uint8_t *entry(uint32_t i)
	{
		return reinterpret_cast<const uint8_t *>(static_cast<uintptr_t>(dv().hw_qp.sq.addr)) + 64 * i;
	}
	uint32_t sq_counter()
	{
		auto *dbr = reinterpret_cast<const uint32_t *>(static_cast<uintptr_t>(dv().hw_qp.dbr_addr));
		return be32toh(__atomic_load_n(&dbr[1], __ATOMIC_ACQUIRE));
	}
	int full() const
	{
		const auto &sq = q_->sw_qp.dv_qp.hw_qp.sq;
		return static_cast<int>(std::min(sq.wqe_cnt, q_->sw_qp.dv_tx_cq.cqe_cnt));
	}

	DmaSim sim_;
	plix_dma_q *q_ = nullptr;
	uint64_t host_ = 0;
	std::vector<std::string> rx_;
};

TEST_P(DvQ, BatchedDoorbellRingsAtTheNextProgressEvenWithoutCqes)
{
	ASSERT_EQ(dv().db_flag, PLIX_DB_RING_BATCH);
	LocalBuf src(sim_.pd(), 64);
	memset(src.data(), 'b', 64);
	ASSERT_EQ(plix_dma_q_write(q_, src.data(), 64, src.lkey(), host_, sim_.host_key(), nullptr), 0);
	EXPECT_TRUE(dv().tx_need_ring_db);
	EXPECT_EQ(dv().stat.tx.total_dbs, 0u);
	EXPECT_EQ(sq_counter(), 0u); // the adapter has not been told

	EXPECT_EQ(plix_dma_q_progress(q_), 0); // no CQE: the write asked for none
	EXPECT_FALSE(dv().tx_need_ring_db);
	EXPECT_EQ(dv().stat.tx.total_dbs, 1u);
	EXPECT_EQ(sq_counter(), 1u);
	/* The adapter found it on its own: the data lands without another call. */
	EXPECT_TRUE(host_holds(host_, std::string(64, 'b')));
	EXPECT_EQ(plix_dma_q_flush(q_), 1);
}

TEST_P(DvQ, ImmediateDoorbellRingsAfterEachRequest)
{
	dv().db_flag = PLIX_DB_RING_IMM;
	LocalBuf src(sim_.pd(), 256);
	memset(src.data(), 'i', 256);
	for (int i = 0; i < 4; i++) {
		ASSERT_EQ(plix_dma_q_write(q_, src.data(), 64, src.lkey(), host_ + 64 * i, sim_.host_key(), nullptr), 0);
		EXPECT_EQ(dv().stat.tx.total_dbs, static_cast<uint64_t>(i + 1));
		EXPECT_EQ(sq_counter(), static_cast<uint32_t>(i + 1));
	}
	EXPECT_FALSE(dv().tx_need_ring_db);
	EXPECT_TRUE(host_holds(host_, std::string(256, 'i')));
	EXPECT_EQ(plix_dma_q_flush(q_), 4);
}

TEST_P(DvQ, ArmRingsThePendingDoorbellAndSwitchesToImmediateForGood)
{
	LocalBuf src(sim_.pd(), 128);
	memset(src.data(), 'a', 128);
	ASSERT_EQ(plix_dma_q_write(q_, src.data(), 64, src.lkey(), host_, sim_.host_key(), nullptr), 0);
	ASSERT_EQ(plix_dma_q_arm(q_), 0);
	EXPECT_EQ(dv().db_flag, PLIX_DB_RING_IMM);
	EXPECT_EQ(dv().stat.tx.total_dbs, 1u);
	EXPECT_EQ(q_->sw_qp.dv_tx_cq.cq_sn, 1u);
	EXPECT_EQ(q_->sw_qp.dv_rx_cq.cq_sn, 1u);
	ASSERT_EQ(plix_dma_q_write(q_, src.data() + 64, 64, src.lkey(), host_ + 64, sim_.host_key(), nullptr), 0);
	EXPECT_EQ(dv().stat.tx.total_dbs, 2u);
	EXPECT_TRUE(host_holds(host_, std::string(128, 'a')));
	EXPECT_EQ(plix_dma_q_flush(q_), 2);
	EXPECT_EQ(dv().db_flag, PLIX_DB_RING_IMM);
}

TEST_P(DvQ, FifteenUnsignalledBlocksThenACqeRetiresTheGroup)
{
	LocalBuf src(sim_.pd(), 64);
	for (int i = 0; i < 15; i++) {
		ASSERT_EQ(plix_dma_q_write(q_, src.data(), 64, src.lkey(), host_, sim_.host_key(), nullptr), 0);
		EXPECT_EQ(entry(i)[11], 0) << "request " << i;
	}
	EXPECT_EQ(dv().n_outstanding, 15);
	ASSERT_EQ(plix_dma_q_write(q_, src.data(), 64, src.lkey(), host_, sim_.host_key(), nullptr), 0);
	EXPECT_EQ(entry(15)[11], 0x08);
	EXPECT_EQ(dv().comps[15].n_outstanding, 16);
	EXPECT_EQ(dv().n_outstanding, 0);
	EXPECT_EQ(q_->tx_available, full() - 16);

	ASSERT_TRUE(progress_until([&] { return q_->tx_available == full(); }));
	EXPECT_EQ(dv().stat.tx.total_completed, 1u); // one CQE gave back all 16 blocks
	EXPECT_EQ(plix_dma_q_flush(q_), 0);
}

// A queue whose largest request (an inline write of its element size) is
// large next to its budget. Grouped the usual way, 14 one-block writes and
// a 17-block inline write would go without a CQE, and the budget they hold
// would come back only with a CQE that nothing asks for: the next large
// request would be refused for ever. Such a queue asks for a CQE with every
// request, so progress alone brings its budget back.
TEST_P(DvQ, LargeInlineSizeNeverHoldsTheBudgetWithoutACqe)
{
	plix_dma_q_destroy(q_);
	plix_dma_q_create_attr a = DmaSim::attr(GetParam(), on_rx, this, 16, 16);
	a.tx_elem_size = 1024;
	q_ = plix_dma_q_create(sim_.pd(), &a);
	ASSERT_NE(q_, nullptr);
	std::string large(1024, 'L');
	const int large_bbs = (36 + 1024 + 63) / 64;
	ASSERT_LT(full(), 15 + large_bbs + large_bbs) << "a budget that the usual grouping could exhaust";

	LocalBuf src(sim_.pd(), 64);
	for (int i = 0; i < 14; i++) {
		ASSERT_EQ(plix_dma_q_write(q_, src.data(), 64, src.lkey(), host_, sim_.host_key(), nullptr), 0);
		EXPECT_EQ(entry(i)[11], 0x08) << "request " << i;
	}
	ASSERT_EQ(plix_dma_q_write_short(q_, large.data(), large.size(), host_ + 4096, sim_.host_key()), 0);
	EXPECT_EQ(dv().n_outstanding, 0);
	/* The next large request goes out once progress has brought budget back. */
	ASSERT_TRUE(progress_until([&] {
		return plix_dma_q_write_short(q_, large.data(), large.size(), host_ + 8192, sim_.host_key()) == 0;
	}));
	ASSERT_GE(plix_dma_q_flush(q_), 1);
	EXPECT_EQ(q_->tx_available, full());
	EXPECT_TRUE(host_holds(host_ + 4096, large));
	EXPECT_TRUE(host_holds(host_ + 8192, large));
}

TEST_P(DvQ, WqeLayoutOfWritesAndReads)
{
	LocalBuf buf(sim_.pd(), 64);
	ASSERT_EQ(plix_dma_q_write(q_, buf.data(), 40, buf.lkey(), host_ + 8, sim_.host_key(), nullptr), 0);
	const uint8_t *w = entry(0);
	const bool tmv = GetParam() == PLIX_DMA_Q_MODE_TMV;
	const uint32_t qpn = dv().hw_qp.qp_num;
	if (tmv) {
		/* The copy engine: opmod 1, opcode 0x2f, ds 4; gather the local buffer, scatter to the host. */
		EXPECT_EQ(be32_at(w), 0x01000000u | 0x2f);
		EXPECT_EQ(be32_at(w + 4), qpn << 8 | 4);
		EXPECT_EQ(memcmp(w + 20, &dv().opaque_lkey, 4), 0);
		EXPECT_EQ(be64toh(*reinterpret_cast<const uint64_t *>(w + 24)),
			  reinterpret_cast<uintptr_t>(dv().opaque_buf));
		EXPECT_EQ(be32_at(w + 32), 40u);
		EXPECT_EQ(be32_at(w + 36), buf.lkey());
		EXPECT_EQ(be32_at(w + 48), 40u);
		EXPECT_EQ(be32_at(w + 52), sim_.host_key());
		EXPECT_EQ(be64toh(*reinterpret_cast<const uint64_t *>(w + 56)), host_ + 8);
	} else {
		EXPECT_EQ(be32_at(w), 0x08u);
		EXPECT_EQ(be32_at(w + 4), qpn << 8 | 3);
		EXPECT_EQ(be64toh(*reinterpret_cast<const uint64_t *>(w + 16)), host_ + 8);
		EXPECT_EQ(be32_at(w + 24), sim_.host_key());
		EXPECT_EQ(be32_at(w + 32), 40u);
		EXPECT_EQ(be32_at(w + 36), buf.lkey());
	}
	EXPECT_EQ(plix_dma_q_flush(q_), 1);
	if (tmv) {
		/* The copy engine's result for the request: the scattered and gathered lengths. */
		const auto *res = static_cast<const uint8_t *>(dv().opaque_buf);
		EXPECT_EQ(be32_at(res + 8), 40u);
		EXPECT_EQ(be32_at(res + 12), 40u);
	}
	/* The second WQE carries index 2 (after the flush marker) in its control segment. */
	ASSERT_EQ(plix_dma_q_read(q_, buf.data(), 64, buf.lkey(), host_, sim_.host_key(), nullptr), 0);
	EXPECT_EQ((be32_at(entry(2)) >> 8) & 0xffff, 2u);
	EXPECT_EQ(be32_at(entry(2)) & 0xff, tmv ? 0x2fu : 0x10u);
	EXPECT_EQ(plix_dma_q_flush(q_), 1);
}

TEST_P(DvQ, SmallReadsAlwaysAskAndTheirDataComesFromTheCqe)
{
	const std::string bytes = "0123456789abcdefghijklmnopqrstuvwxyz";
	ASSERT_TRUE(sim_.host_write(host_, bytes.data(), bytes.size()));
	LocalBuf dst(sim_.pd(), 128);
	if (GetParam() == PLIX_DMA_Q_MODE_DV) {
		ASSERT_EQ(plix_dma_q_read(q_, dst.data(), 32, dst.lkey(), host_, sim_.host_key(), nullptr), 0);
		EXPECT_EQ(entry(0)[11], 0x08); // 32 bytes: always asks
		EXPECT_EQ(dv().comps[0].read_payload, dst.data());
		ASSERT_EQ(plix_dma_q_read(q_, dst.data() + 32, 33, dst.lkey(), host_, sim_.host_key(), nullptr), 0);
		EXPECT_EQ(entry(1)[11], 0); // 33 bytes: the normal rule
		EXPECT_EQ(dv().comps[1].read_payload, nullptr);
		EXPECT_EQ(plix_dma_q_flush(q_), 2);
		EXPECT_EQ(std::string(reinterpret_cast<char *>(dst.data()), 32), bytes.substr(0, 32));
	}
	/* A short read carries key 0: the data only comes back inside the CQE. */
	char small[7] = {};
	Counted c = counted();
	ASSERT_EQ(plix_dma_q_read_short(q_, small, 7, host_ + 3, sim_.host_key(), &c.comp), 0);
	ASSERT_TRUE(progress_until([&] { return c.calls == 1; }));
	EXPECT_EQ(c.status, 0);
	EXPECT_EQ(std::string(small, 7), bytes.substr(3, 7));
}

TEST_P(DvQ, InlineDataWrapsTheEndOfTheSendRing)
{
	const uint32_t n = dv().hw_qp.sq.wqe_cnt;
	advance_to_last_entry();

	std::string msg(64, '\0');
	for (size_t i = 0; i < msg.size(); i++)
		msg[i] = static_cast<char>('A' + i % 26);
	ASSERT_EQ(plix_dma_q_write_short(q_, msg.data(), msg.size(), host_ + 1000, sim_.host_key()), 0);
	/* 28 bytes fit behind the header in the last entry; the other 36 open the ring. */
	EXPECT_EQ(memcmp(entry(n - 1) + 36, msg.data(), 28), 0);
	EXPECT_EQ(memcmp(entry(0), msg.data() + 28, 36), 0);
	EXPECT_EQ(be32_at(entry(n - 1) + 4) & 0xff, 7u); // ds = ceil(100 / 16)
	EXPECT_EQ(plix_dma_q_flush(q_), 2);
	EXPECT_EQ(q_->tx_available, full());
	EXPECT_TRUE(host_holds(host_ + 1000, msg));

	/* A send that wraps reaches the peer whole. */
	ibv_qp *fw = plix_dma_q_get_fw_qp(q_);
	LocalBuf fw_buf(sim_.pd(), 256);
	ibv_sge sge = {fw_buf.addr(), 256, fw_buf.lkey()};
	ibv_recv_wr rwr = {};
	rwr.sg_list = &sge;
	rwr.num_sge = 1;
	ibv_recv_wr *bad = nullptr;
	ASSERT_EQ(ibv_post_recv(fw, &rwr, &bad), 0);
	advance_to_last_entry();
	ASSERT_EQ(plix_dma_q_send_completion(q_, msg.data(), 60), 0);
	EXPECT_EQ(plix_dma_q_flush(q_), 2); // ceil((20 + 60) / 64) blocks
	ibv_wc wc = {};
	ibv_cq *fw_rx = plix_cq_to_verbs_cq(q_->fw_qp.rx_cq);
	ASSERT_TRUE(progress_until([&] { return ibv_poll_cq(fw_rx, 1, &wc) == 1; }));
	EXPECT_EQ(wc.status, IBV_WC_SUCCESS);
	EXPECT_EQ(wc.byte_len, 60u);
	EXPECT_EQ(std::string(reinterpret_cast<char *>(fw_buf.data()), 60), msg.substr(0, 60));
}

TEST_P(DvQ, InlineRequestsReportTheirBlocksAndRefuseWithoutBudget)
{
	char buf[64] = "forty-five bytes of an inline send message!!";
	int n_bb = 0;
	const int saved = q_->tx_available;
	q_->tx_available = 1;
	EXPECT_EQ(q_->ops->send_completion(q_, buf, 45, &n_bb), -11);
	EXPECT_EQ(n_bb, 2); // ceil(65 / 64)
	n_bb = 0;
	EXPECT_EQ(q_->ops->write_short(q_, buf, 29, host_, sim_.host_key(), &n_bb), -11);
	EXPECT_EQ(n_bb, 2); // ceil(65 / 64)
	EXPECT_EQ(dv().hw_qp.sq.pi, 0); // nothing written
	q_->tx_available = 0;
	EXPECT_EQ(q_->ops->flush_nowait(q_, nullptr, &n_bb), -11);
	EXPECT_EQ(n_bb, 1);
	q_->tx_available = saved;

	/* The peer takes the message into a receive of its own. */
	LocalBuf fw_buf(sim_.pd(), 64);
	ibv_sge sge = {fw_buf.addr(), 64, fw_buf.lkey()};
	ibv_recv_wr rwr = {};
	rwr.sg_list = &sge;
	rwr.num_sge = 1;
	ibv_recv_wr *bad = nullptr;
	ASSERT_EQ(ibv_post_recv(plix_dma_q_get_fw_qp(q_), &rwr, &bad), 0);
	ASSERT_EQ(q_->ops->send_completion(q_, buf, 45, &n_bb), 0);
	EXPECT_EQ(be32_at(entry(0) + 4) & 0xff, 5u); // ds = ceil(65 / 16)
	EXPECT_EQ(be32_at(entry(0) + 16), 0x80000000u | 45);
	q_->tx_available -= n_bb;
	EXPECT_EQ(plix_dma_q_flush(q_), 2);
	EXPECT_EQ(std::string(reinterpret_cast<char *>(fw_buf.data()), 45), std::string(buf, 45));
}

TEST_P(DvQ, FlushPostsAMarkerOnlyForUnsignalledRequests)
{
	LocalBuf src(sim_.pd(), 64);
	EXPECT_EQ(plix_dma_q_flush(q_), 0);
	EXPECT_EQ(dv().hw_qp.sq.pi, 0); // no marker on an idle queue
	for (int i = 0; i < 3; i++)
		ASSERT_EQ(plix_dma_q_write(q_, src.data(), 64, src.lkey(), host_, sim_.host_key(), nullptr), 0);
	EXPECT_EQ(plix_dma_q_flush(q_), 3); // the 3 writes; the marker's own CQE is not counted
	EXPECT_EQ(dv().hw_qp.sq.pi, 4);
	const uint8_t *m = entry(3);
	EXPECT_EQ(be32_at(m) & 0xff, 0x08u);
	EXPECT_EQ(be32_at(m + 4) & 0xff, 2u);
	EXPECT_EQ(m[11], 0x08);
	EXPECT_EQ(be32_at(m + 32), 0x80000000u);
	EXPECT_EQ(q_->tx_available, full());
}

TEST_P(DvQ, BadKeyGivesAnErrorCqeAndTheQueueFailsCleanly)
{
	LocalBuf src(sim_.pd(), 64);
	Counted bad = counted(), later = counted();
	ASSERT_EQ(plix_dma_q_write(q_, src.data(), 64, src.lkey(), host_, sim_.host_key() ^ 0x5500, &bad.comp), 0);
	for (int i = 0; i < 20; i++) // unsignalled requests behind it, retired in groups
		ASSERT_EQ(plix_dma_q_write(q_, src.data(), 64, src.lkey(), host_, sim_.host_key(), nullptr), 0);
	ASSERT_EQ(plix_dma_q_write(q_, src.data(), 64, src.lkey(), host_, sim_.host_key(), &later.comp), 0);
	ASSERT_TRUE(progress_until([&] { return bad.calls && later.calls; }));
	EXPECT_EQ(bad.status, 13);
	EXPECT_EQ(later.status, 13);
	const char *what = GetParam() == PLIX_DMA_Q_MODE_TMV ? "Local protection (synd 0x4 vend 0x0) opcode TMV_DMA"
							     : "Remote access (synd 0x13 vend 0x0) opcode RDMA_WRITE";
	EXPECT_TRUE(zarnik_test::syslog_contains("wqe[000]: " + std::string(what)));
	/* Flushed requests are not logged. */
	EXPECT_FALSE(zarnik_test::syslog_contains("synd 0x5"));
	/* Every block came back and nothing landed. */
	EXPECT_EQ(plix_dma_q_flush(q_), 0);
	EXPECT_EQ(q_->tx_available, full());
	char seen[64];
	ASSERT_TRUE(sim_.host_read(host_, seen, sizeof(seen)));
	EXPECT_EQ(std::string(seen, 64), std::string(64, '\0'));
}

TEST_P(DvQ, ReceiveErrorEndsThePassWithoutDeliveringIt)
{
	ibv_qp *fw = plix_dma_q_get_fw_qp(q_);
	LocalBuf fw_buf(sim_.pd(), 512);
	memset(fw_buf.data(), 'r', 512);
	ibv_cq *fw_tx = plix_cq_to_verbs_cq(q_->fw_qp.tx_cq);
	auto send = [&](uint32_t len) {
		ibv_sge sge = {fw_buf.addr(), len, fw_buf.lkey()};
		ibv_send_wr wr = {};
		wr.sg_list = &sge;
		wr.num_sge = 1;
		wr.opcode = IBV_WR_SEND;
		wr.send_flags = IBV_SEND_SIGNALED;
		ibv_send_wr *bad = nullptr;
		return ibv_post_send(fw, &wr, &bad);
	};
	const uint16_t rq_ci = dv().hw_qp.rq.ci;
	ASSERT_EQ(send(100), 0);
	ASSERT_EQ(send(300), 0); // longer than a receive buffer (128)
	int seen = 0;
	ibv_wc wc[2];
	const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(10);
	while (seen < 2 && std::chrono::steady_clock::now() < end) {
		const int n = ibv_poll_cq(fw_tx, 2 - seen, wc + seen);
		ASSERT_GE(n, 0);
		seen += n;
	}
	ASSERT_EQ(seen, 2);
	EXPECT_EQ(wc[0].status, IBV_WC_SUCCESS);
	EXPECT_NE(wc[1].status, IBV_WC_SUCCESS);

	EXPECT_EQ(q_->ops->progress_rx(q_), 1); // the good one was taken, then the pass ended
	EXPECT_TRUE(rx_.empty());
	EXPECT_EQ(dv().hw_qp.rq.ci, rq_ci); // nothing handed back
	EXPECT_TRUE(zarnik_test::syslog_contains("Local length (synd 0x1"));
	EXPECT_TRUE(zarnik_test::syslog_contains("opcode RECV"));
}

TEST_P(DvQ, ManyThreadsPostWithTheQueuesLock)
{
	constexpr int kThreads = 4, kPerThread = 300;
	pthread_mutex_t mu = PTHREAD_MUTEX_INITIALIZER;
	q_->dma_lock = &mu;
	dv().db_flag = PLIX_DB_RING_IMM; // progress then never touches the send ring's doorbell
	LocalBuf src(sim_.pd(), 64 * kThreads);
	std::vector<Counted> comps(kThreads);
	for (auto &c : comps)
		c = counted(kPerThread);
	std::atomic<int> posted{0};
	std::vector<std::thread> threads;
	for (int t = 0; t < kThreads; t++) {
		threads.emplace_back([&, t] {
			memset(src.data() + 64 * t, 'a' + t, 64);
			for (int i = 0; i < kPerThread;) {
				pthread_mutex_lock(&mu);
				const int rc = plix_dma_q_write(q_, src.data() + 64 * t, 64, src.lkey(), host_ + 64 * t,
								sim_.host_key(), &comps[t].comp);
				pthread_mutex_unlock(&mu);
				if (rc == 0) {
					i++;
					posted.fetch_add(1, std::memory_order_relaxed);
				} else {
					ASSERT_EQ(rc, -11);
					std::this_thread::yield();
				}
			}
		});
	}
	/* This thread reaps while the others post. */
	const bool done = progress_until([&] {
		for (auto &c : comps)
			if (c.calls == 0)
				return false;
		return true;
	});
	for (auto &th : threads)
		th.join();
	ASSERT_TRUE(done);
	EXPECT_EQ(posted.load(), kThreads * kPerThread);
	for (auto &c : comps)
		EXPECT_EQ(c.status, 0);
	q_->dma_lock = nullptr;
	EXPECT_EQ(plix_dma_q_flush(q_), 0);
	EXPECT_EQ(q_->tx_available, full());
	std::string want;
	for (int t = 0; t < kThreads; t++)
		want += std::string(64, static_cast<char>('a' + t));
	EXPECT_TRUE(host_holds(host_, want));
}

INSTANTIATE_TEST_SUITE_P(Engines, DvQ, testing::Values(PLIX_DMA_Q_MODE_DV, PLIX_DMA_Q_MODE_TMV),
			 [](const testing::TestParamInfo<int> &info) {
				 return std::string(info.param == PLIX_DMA_Q_MODE_DV ? "dv" : "tmv");
			 });

// Mode 0 takes the copy engine when the device offers it on QPs.
struct AutoCase {
	const char *name;
	int mmo;
	int engine;
};

class DvAutoSelect : public testing::TestWithParam<AutoCase> {};

void ignore_rx(plix_dma_q *, const void *, uint32_t, uint32_t) {}

TEST_P(DvAutoSelect, ModeZeroPicksTmvWithTheCopyEngineElseDv)
{
	DmaSim sim(zarnik_test::qorsim_config(std::string(R"({"capabilities": {"general": {"dma_mmo_qp": )") +
					      (GetParam().mmo ? "1" : "0") + "}}}"));
	ASSERT_TRUE(sim.start()) << sim.error();
	plix_dma_q_create_attr a = DmaSim::attr(PLIX_DMA_Q_MODE_AUTOSELECT, ignore_rx, nullptr);
	plix_dma_q *q = plix_dma_q_create(sim.pd(), &a);
	ASSERT_NE(q, nullptr);
	EXPECT_EQ(q->ops->mode, GetParam().engine);
	const uint64_t host = sim.host_alloc(4096);
	LocalBuf src(sim.pd(), 64);
	memset(src.data(), 'z', 64);
	ASSERT_EQ(plix_dma_q_write(q, src.data(), 64, src.lkey(), host, sim.host_key(), nullptr), 0);
	EXPECT_EQ(plix_dma_q_flush(q), 1);
	char seen[64];
	ASSERT_TRUE(sim.host_read(host, seen, 64));
	EXPECT_EQ(std::string(seen, 64), std::string(64, 'z'));
	plix_dma_q_destroy(q);
}

INSTANTIATE_TEST_SUITE_P(Caps, DvAutoSelect,
			 testing::Values(AutoCase{"with_mmo", 1, PLIX_DMA_Q_MODE_TMV},
					 AutoCase{"without_mmo", 0, PLIX_DMA_Q_MODE_DV}),
			 [](const testing::TestParamInfo<AutoCase> &info) { return std::string(info.param.name); });

} // namespace
