// Shared set-up of the verbs tests: a daemon of the test's own, an opened
// device with a PD, and helpers to make CQs, QPs, registrations, connect two
// QPs of the card to each other and wait for completions.
#pragma once

#include <gtest/gtest.h>
#include <infiniband/verbs.h>

#include <chrono>
#include <cstring>
#include <memory>
#include <thread>
#include <vector>

#include "sim_fixture.h"

namespace qorsim_test {

// Remote write on a registration requires local write too, so the three flags go together. The
// same set serves as a registration's rights and as a QP's access flags.
constexpr int kAccessAll = IBV_ACCESS_LOCAL_WRITE | IBV_ACCESS_REMOTE_WRITE | IBV_ACCESS_REMOTE_READ;

// These are the sizes a test asks for. Creation may grant more, so tests that fill a queue or
// probe the inline limit first read the real values with ibv_query_qp.
struct QpCaps {
	uint32_t send_wr = 64, recv_wr = 64, send_sge = 4, recv_sge = 4, inline_data = 256;
	bool sig_all = false;
};

// Brings a QP from RESET to RTS connected to `remote` with verbs calls.
inline int verbs_connect(struct ibv_qp *qp, uint32_t remote, uint8_t timeout = 14, uint8_t retry = 7,
			 uint8_t rnr_retry = 7, uint8_t min_rnr_timer = 12, int access = kAccessAll)
{
	// Each of the three changes starts from a cleared struct, and its mask tells ibv_modify_qp
	// which members to read. The first failure returns its errno value and leaves the QP in the
	// last state it reached.
	struct ibv_qp_attr a = {};
	a.qp_state = IBV_QPS_INIT;
	a.pkey_index = 0;
	a.port_num = 1;
	a.qp_access_flags = access;
	int ret = ibv_modify_qp(qp, &a, IBV_QP_STATE | IBV_QP_PKEY_INDEX | IBV_QP_PORT | IBV_QP_ACCESS_FLAGS);
	if (ret)
		return ret;
	a = {};
	a.qp_state = IBV_QPS_RTR;
	a.path_mtu = IBV_MTU_1024;
	a.dest_qp_num = remote;
	// A QP's receive PSN must equal its peer's send PSN. Both are 0x4242 here and in the RTS step,
	// so calling this once on each QP is enough.
	a.rq_psn = 0x4242;
	a.max_dest_rd_atomic = 16;
	a.min_rnr_timer = min_rnr_timer;
	a.ah_attr.port_num = 1;
	ret = ibv_modify_qp(qp, &a,
			    IBV_QP_STATE | IBV_QP_AV | IBV_QP_PATH_MTU | IBV_QP_DEST_QPN | IBV_QP_RQ_PSN |
				    IBV_QP_MAX_DEST_RD_ATOMIC | IBV_QP_MIN_RNR_TIMER);
	if (ret)
		return ret;
	a = {};
	a.qp_state = IBV_QPS_RTS;
	a.sq_psn = 0x4242;
	// The acknowledge timeout is 4.096 us * 2^timeout, so the default 14 means about 67 ms. For
	// rnr_retry, 7 means retry without end, which tests that send before a receive is posted
	// depend on.
	a.timeout = timeout;
	a.retry_cnt = retry;
	a.rnr_retry = rnr_retry;
	a.max_rd_atomic = 16;
	return ibv_modify_qp(qp, &a,
			     IBV_QP_STATE | IBV_QP_SQ_PSN | IBV_QP_TIMEOUT | IBV_QP_RETRY_CNT | IBV_QP_RNR_RETRY |
				     IBV_QP_MAX_QP_RD_ATOMIC);
}

// Polls until `n` completions arrived or `ms` passed; returns what came.
inline std::vector<struct ibv_wc> poll_n(struct ibv_cq *cq, size_t n, int ms = 5000)
{
	std::vector<struct ibv_wc> out;
	const auto until = std::chrono::steady_clock::now() + std::chrono::milliseconds(ms);
	// A poll takes up to 16 entries, so the result can hold more than `n`: with n = 1 and two
	// completions ready, both come back. Callers compare the exact size, which also exposes
	// surplus completions.
	while (out.size() < n && std::chrono::steady_clock::now() < until) {
		struct ibv_wc wc[16];
		int got = ibv_poll_cq(cq, 16, wc);
		// A CQ in error ends the loop early, so callers see it as too few completions, just like a
		// timeout.
		if (got < 0)
			break;
		out.insert(out.end(), wc, wc + got);
		if (!got)
			std::this_thread::sleep_for(std::chrono::microseconds(50));
	}
	return out;
}

// A failed query gives UNKNOWN, which no test expects, so it shows up as a failed comparison.
inline enum ibv_qp_state qp_state(struct ibv_qp *qp)
{
	struct ibv_qp_attr a = {};
	struct ibv_qp_init_attr ia = {};
	if (ibv_query_qp(qp, &a, IBV_QP_STATE, &ia))
		return IBV_QPS_UNKNOWN;
	return a.qp_state;
}

// A registered buffer.
struct Buf {
	// The registration covers this vector's storage, so it must not be resized or reassigned to
	// another length while `mr` exists. Copying bytes into it is fine.
	std::vector<uint8_t> mem;
	struct ibv_mr *mr = nullptr;
	Buf(struct ibv_pd *pd, size_t len, int access = kAccessAll, uint8_t fill = 0) : mem(len, fill)
	{
		mr = ibv_reg_mr(pd, mem.data(), len, access);
	}
	// The body runs before `mem` is destroyed, so the registration ends while its memory still
	// exists.
	~Buf()
	{
		if (mr) {
			ibv_dereg_mr(mr);
		}
	}
	uint64_t addr(size_t off = 0) const { return uint64_t(uintptr_t(mem.data() + off)); }
	// Needs a successful registration, because it reads the key through `mr`.
	struct ibv_sge sge(size_t off, uint32_t len) const { return {addr(off), len, mr->lkey}; }
};

// Owns what its helpers create: each CQ, QP and buffer goes into a list that TearDown empties, so
// a test body may return at a failed assertion without cleaning up.
class VerbsTest : public SimTest {
protected:
	explicit VerbsTest(std::string config = zarnik_test::qorsim_config()) : SimTest(std::move(config)) {}

	void SetUp() override
	{
		SimTest::SetUp();
		// A fatal assertion in the base SetUp only returns from that function, so it has to be
		// checked here before `ctx_` is used.
		if (HasFatalFailure())
			return;
		pd_ = ibv_alloc_pd(ctx_);
		ASSERT_NE(pd_, nullptr) << strerror(errno);
	}

	// Users go before what they use: QPs before their CQs, since a CQ in use answers EBUSY, then
	// the registrations, then the PD that holds both, and the device last.
	void TearDown() override
	{
		for (auto it = qps_.rbegin(); it != qps_.rend(); ++it) {
			EXPECT_EQ(ibv_destroy_qp(*it), 0);
		}
		for (auto it = cqs_.rbegin(); it != cqs_.rend(); ++it) {
			EXPECT_EQ(ibv_destroy_cq(*it), 0);
		}
		bufs_.clear();
		if (pd_) {
			EXPECT_EQ(ibv_dealloc_pd(pd_), 0);
		}
		SimTest::TearDown();
	}

	struct ibv_cq *cq(int cqe = 256, struct ibv_comp_channel *ch = nullptr)
	{
		struct ibv_cq *c = ibv_create_cq(ctx_, cqe, this, ch, 0);
		// EXPECT rather than ASSERT, because ASSERT needs a function returning void. A failed
		// creation is reported, and null goes back to the caller.
		EXPECT_NE(c, nullptr) << strerror(errno);
		if (c) {
			cqs_.push_back(c);
		}
		return c;
	}

	struct ibv_qp *qp(struct ibv_cq *scq, struct ibv_cq *rcq, const QpCaps &caps = {})
	{
		struct ibv_qp_init_attr ia = {};
		ia.send_cq = scq;
		ia.recv_cq = rcq;
		ia.cap.max_send_wr = caps.send_wr;
		ia.cap.max_recv_wr = caps.recv_wr;
		ia.cap.max_send_sge = caps.send_sge;
		ia.cap.max_recv_sge = caps.recv_sge;
		ia.cap.max_inline_data = caps.inline_data;
		ia.qp_type = IBV_QPT_RC;
		// With this set, a request completes visibly even when posted without IBV_SEND_SIGNALED.
		ia.sq_sig_all = caps.sig_all;
		struct ibv_qp *q = ibv_create_qp(pd_, &ia);
		EXPECT_NE(q, nullptr) << strerror(errno);
		if (q) {
			qps_.push_back(q);
		}
		return q;
	}

	// The reference stays valid when later calls grow `bufs_`, because the list holds pointers and
	// the Buf itself does not move.
	Buf &buf(size_t len, int access = kAccessAll, uint8_t fill = 0)
	{
		bufs_.push_back(std::make_unique<Buf>(pd_, len, access, fill));
		EXPECT_NE(bufs_.back()->mr, nullptr) << strerror(errno);
		return *bufs_.back();
	}

	// Two QPs connected to each other, each with its own send and receive CQ.
	struct Pair {
		struct ibv_qp *a, *b;
		struct ibv_cq *a_scq, *a_rcq, *b_scq, *b_rcq;
	};
	Pair pair(const QpCaps &caps = {}, bool connect = true)
	{
		Pair p{};
		p.a_scq = cq();
		p.a_rcq = cq();
		p.b_scq = cq();
		p.b_rcq = cq();
		p.a = qp(p.a_scq, p.a_rcq, caps);
		p.b = qp(p.b_scq, p.b_rcq, caps);
		// With `connect` false both QPs stay in RESET. The null checks keep a failed creation from
		// being dereferenced.
		if (connect && p.a && p.b) {
			EXPECT_EQ(verbs_connect(p.a, p.b->qp_num), 0);
			EXPECT_EQ(verbs_connect(p.b, p.a->qp_num), 0);
		}
		return p;
	}

	// Posts a single request and returns the errno value of ibv_post_send, 0 on success. `sges` is
	// a copy that lives until the call returns, and `imm` must already be in network byte order.
	int post(struct ibv_qp *q, enum ibv_wr_opcode op, std::vector<struct ibv_sge> sges, uint64_t raddr = 0,
		 uint32_t rkey = 0, uint64_t wr_id = 0, unsigned flags = IBV_SEND_SIGNALED, uint32_t imm = 0)
	{
		struct ibv_send_wr wr = {};
		struct ibv_send_wr *bad = nullptr;
		wr.wr_id = wr_id;
		wr.opcode = op;
		wr.sg_list = sges.data();
		wr.num_sge = int(sges.size());
		wr.send_flags = flags;
		wr.imm_data = imm;
		wr.wr.rdma.remote_addr = raddr;
		wr.wr.rdma.rkey = rkey;
		return ibv_post_send(q, &wr, &bad);
	}

	// An empty `sges` posts a receive without a buffer, enough for a write with immediate data.
	int post_recv(struct ibv_qp *q, std::vector<struct ibv_sge> sges, uint64_t wr_id = 0)
	{
		struct ibv_recv_wr wr = {};
		struct ibv_recv_wr *bad = nullptr;
		wr.wr_id = wr_id;
		wr.sg_list = sges.data();
		wr.num_sge = int(sges.size());
		return ibv_post_recv(q, &wr, &bad);
	}

	// Forgets a QP or CQ the test destroyed itself.
	void forget(struct ibv_qp *q) { qps_.erase(std::remove(qps_.begin(), qps_.end(), q), qps_.end()); }
	// Without this, TearDown would destroy the object a second time.
	void forget(struct ibv_cq *c) { cqs_.erase(std::remove(cqs_.begin(), cqs_.end(), c), cqs_.end()); }

	struct ibv_pd *pd_ = nullptr;
	std::vector<struct ibv_cq *> cqs_;
	std::vector<struct ibv_qp *> qps_;
	std::vector<std::unique_ptr<Buf>> bufs_;
};

// 7 * i repeats every 256 bytes, so i >> 8 shifts each block by one: with seed 3, byte 0 is 3,
// byte 1 is 10 and byte 256 is 4. Data that lands a whole block off is therefore noticed; the
// sequence repeats after 64 KiB.
inline std::vector<uint8_t> pattern(size_t len, uint8_t seed)
{
	std::vector<uint8_t> v(len);
	for (size_t i = 0; i < len; i++)
		v[i] = uint8_t(seed + i * 7 + (i >> 8));
	return v;
}

} // namespace qorsim_test
