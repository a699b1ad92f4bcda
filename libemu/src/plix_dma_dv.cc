// The direct-access DMA engines (dv and tmv): work requests are built in the
// endpoint QP's send ring in 64-byte building blocks, the doorbell is rung by
// plain stores, and completions are read straight from the two CQ rings. No
// system or library call on the data path.
//
// Memory ordering. The adapter reads the rings and doorbells on its own; the
// card's cores are weakly ordered, so every ordering the adapter relies on is
// made explicit with a fence (WQE body -> doorbell record -> doorbell
// register; CQE owner byte -> CQE body; receive buffers consumed -> receive
// counter handed back). Each fence says what it orders.
#include <atomic>
#include <cerrno>
#include <cstddef>
#include <cstring>
#include <endian.h>
#include <pthread.h>

#include <infiniband/verbs.h>

#include "plix/plix_log.h"
#include "plix/plix_settings.h"
#include "plix_dma_internal.h"

namespace {

// ---- the hardware formats ----

constexpr size_t BB = 64;     // send building block
constexpr size_t SEG = 16;    // ds unit
constexpr uint8_t OP_RDMA_WRITE = 0x08;
constexpr uint8_t OP_SEND = 0x0a;
constexpr uint8_t OP_RDMA_READ = 0x10;
constexpr uint8_t OP_MMO = 0x2f;
constexpr uint8_t CTRL_CQ_UPDATE = 0x08;
constexpr uint32_t INLINE_FLAG = 0x80000000u;
constexpr size_t WRITE_INLINE_DATA = 36; // inline data of an inline write
constexpr size_t SEND_INLINE_DATA = 20;  // inline data of an inline send
constexpr int SIGNAL_AFTER = 15;         // unsignalled blocks that make the next WQE ask
constexpr size_t SHORT_READ_MAX = 32;

// CQE fields (64 bytes; the second half of a 128-byte slot).
constexpr size_t CQE_BYTES = 64;
constexpr size_t CQE_IMM = 36;
constexpr size_t CQE_BYTE_COUNT = 44;
constexpr size_t CQE_VENDOR_SYND = 54;
constexpr size_t CQE_SYND = 55;
constexpr size_t CQE_OP_QPN = 56;
constexpr size_t CQE_WQE_COUNTER = 60;
constexpr size_t CQE_OP_OWN = 63;
constexpr uint8_t CQE_OWNER = 0x01;
constexpr uint8_t CQE_INLINE32 = 0x04;
constexpr uint8_t CQE_INLINE64 = 0x08;
constexpr uint8_t CQE_REQ = 0;
constexpr uint8_t CQE_RESP_SEND = 2;
constexpr uint8_t CQE_RESP_SEND_IMM = 3;
constexpr uint8_t CQE_REQ_ERR = 13;
constexpr uint8_t CQE_RESP_ERR = 14;
constexpr uint8_t CQE_INVALID = 0xf;
constexpr uint8_t SYND_WR_FLUSH = 0x05;

constexpr size_t CQ_ARM_REG = 0x20; // arm doorbell register in the CQ's doorbell page

inline void put_be32(uint8_t *p, uint32_t v)
{
	v = htobe32(v);
	memcpy(p, &v, 4);
}
inline void put_be64(uint8_t *p, uint64_t v)
{
	v = htobe64(v);
	memcpy(p, &v, 8);
}
inline uint16_t get_be16(const uint8_t *p)
{
	uint16_t v;
	memcpy(&v, p, 2);
	return be16toh(v);
}
inline uint32_t get_be32(const uint8_t *p)
{
	uint32_t v;
	memcpy(&v, p, 4);
	return be32toh(v);
}

template <typename T> T *ptr(uint64_t addr)
{
	return reinterpret_cast<T *>(static_cast<uintptr_t>(addr));
}

// ---- posting ----

plix_dv_qp &dvq(plix_dma_q *q)
{
	return q->sw_qp.dv_qp;
}

uint32_t sq_index(const plix_hw_qp &hw)
{
	return hw.sq.pi & (hw.sq.wqe_cnt - 1);
}

uint8_t *sq_entry(const plix_hw_qp &hw, uint32_t index)
{
	return ptr<uint8_t>(hw.sq.addr) + static_cast<size_t>(index) * BB;
}

// Building blocks and ds units of a WQE of `bytes` bytes.
int bbs_of(size_t bytes)
{
	return static_cast<int>((bytes + BB - 1) / BB);
}
uint8_t ds_of(size_t bytes)
{
	return static_cast<uint8_t>((bytes + SEG - 1) / SEG);
}

// The whole send budget: the send ring's entries or the send CQ's, the fewer.
int full_budget(const plix_dma_q *q)
{
	const uint32_t sq = q->sw_qp.dv_qp.hw_qp.sq.wqe_cnt;
	const uint32_t cq = q->sw_qp.dv_tx_cq.cqe_cnt;
	return static_cast<int>(sq < cq ? sq : cq);
}

// Whether the next WQE, of `bbs` blocks, asks for a CQE: a caller's
// completion, a forced one, 15 blocks or more already posted without one,
// or a budget too small for the usual grouping. Blocks posted without a CQE
// come back only with a later one, so up to 14 of them plus this request may
// be held back; unless the rest of the budget still takes 15 blocks and the
// largest request the queue can post (an inline write of `tx_elem_size`
// bytes), a request could wait for budget that never comes back.
bool wants_cqe(const plix_dma_q *q, int bbs, bool forced, const plix_dma_completion *comp)
{
	if (forced || comp || q->sw_qp.dv_qp.n_outstanding >= SIGNAL_AFTER)
		return true;
	const int largest = bbs_of(WRITE_INLINE_DATA + static_cast<size_t>(q->tx_elem_size));
	return full_budget(q) - bbs < SIGNAL_AFTER + largest;
}

void write_ctrl(uint8_t *w, uint8_t opmod, uint16_t pi, uint8_t opcode, uint32_t qpn, uint8_t ds, bool signal)
{
	put_be32(w, static_cast<uint32_t>(opmod) << 24 | static_cast<uint32_t>(pi) << 8 | opcode);
	put_be32(w + 4, (qpn & 0xffffff) << 8 | ds);
	w[8] = 0;
	w[9] = 0;
	w[10] = 0;
	w[11] = signal ? CTRL_CQ_UPDATE : 0;
	memset(w + 12, 0, 4);
}

void put_data_seg(uint8_t *p, uint32_t len, uint32_t key, uint64_t addr)
{
	put_be32(p, len);
	put_be32(p + 4, key);
	put_be64(p + 8, addr);
}

void put_remote_seg(uint8_t *p, uint64_t addr, uint32_t rkey)
{
	put_be64(p, addr);
	put_be32(p + 8, rkey);
	memset(p + 12, 0, 4);
}

// Rings the send doorbell for the WQE at `ctrl` (the last one posted): one
// doorbell covers every WQE posted before it.
void ring_tx_db(plix_dv_qp &dv, const uint8_t *ctrl)
{
	plix_hw_qp &hw = dv.hw_qp;
	auto *dbr = ptr<uint32_t>(hw.dbr_addr);

	// Orders the WQE bodies (plain stores into the send ring) before the
	// send counter in the doorbell record: the adapter reads the WQEs up to
	// the counter as soon as it sees it.
	std::atomic_thread_fence(std::memory_order_release);
	__atomic_store_n(&dbr[1], htobe32(hw.sq.pi), __ATOMIC_RELAXED);
	// Orders the doorbell-record store before the register store (a full
	// fence: store -> store towards the device, outer shareable on the
	// card): an adapter woken by the register finds the counter already
	// advanced.
	std::atomic_thread_fence(std::memory_order_seq_cst);
	uint64_t first8;
	memcpy(&first8, ctrl, sizeof(first8));
	__atomic_store_n(ptr<uint64_t>(hw.sq.swiftbell_addr), first8, __ATOMIC_RELAXED);
	dv.stat.tx.total_dbs++;
}

// Bookkeeping and doorbell of a WQE of `bbs` blocks just written at the
// entry `index`.
void finish_post(plix_dma_q *q, uint32_t index, int bbs, bool signal, plix_dma_completion *comp,
		 void *read_payload, uint32_t read_len)
{
	plix_dv_qp &dv = dvq(q);
	plix_dv_dma_completion &c = dv.comps[index];

	c.comp = comp;
	c.read_payload = read_payload;
	c.read_len = read_payload ? read_len : 0;
	if (signal) {
		c.n_outstanding = dv.n_outstanding + bbs;
		dv.n_outstanding = 0;
	} else {
		c.n_outstanding = 0;
		dv.n_outstanding += bbs;
	}
	uint8_t *ctrl = sq_entry(dv.hw_qp, index);
	dv.hw_qp.sq.pi = static_cast<uint16_t>(dv.hw_qp.sq.pi + bbs);
	if (dv.db_flag != PLIX_DB_RING_BATCH) {
		ring_tx_db(dv, ctrl);
	} else {
		dv.tx_need_ring_db = true;
		dv.ctrl = ctrl;
	}
}

// Copies inline data that starts `offset` bytes into the WQE at `index`,
// continuing at the ring's start past its end.
void copy_inline(const plix_hw_qp &hw, uint32_t index, size_t offset, const void *src, size_t len)
{
	const size_t room = static_cast<size_t>(hw.sq.wqe_cnt - index) * BB - offset;
	uint8_t *dst = sq_entry(hw, index) + offset;

	if (len <= room) {
		memcpy(dst, src, len);
		return;
	}
	memcpy(dst, src, room);
	memcpy(sq_entry(hw, 0), static_cast<const uint8_t *>(src) + room, len - room);
}

// One-block RDMA write or read with a data segment.
void post_rdma(plix_dma_q *q, uint8_t opcode, void *buf, size_t len, uint32_t lkey, uint64_t raddr,
	       uint32_t rkey, plix_dma_completion *comp, bool forced, void *read_payload)
{
	plix_dv_qp &dv = dvq(q);
	const uint32_t index = sq_index(dv.hw_qp);
	uint8_t *w = sq_entry(dv.hw_qp, index);
	const bool signal = wants_cqe(q, 1, forced, comp);

	write_ctrl(w, 0, dv.hw_qp.sq.pi, opcode, dv.hw_qp.qp_num, 3, signal);
	put_remote_seg(w + 16, raddr, rkey);
	put_data_seg(w + 32, static_cast<uint32_t>(len), lkey, reinterpret_cast<uintptr_t>(buf));
	finish_post(q, index, 1, signal, comp, read_payload, static_cast<uint32_t>(len));
}

// One-block copy-engine WQE: gather {glen, gkey, gaddr}, scatter {slen, skey, saddr}.
void post_mmo(plix_dma_q *q, uint32_t len, uint32_t gkey, uint64_t gaddr, uint32_t skey, uint64_t saddr,
	      plix_dma_completion *comp)
{
	plix_dv_qp &dv = dvq(q);
	const uint32_t index = sq_index(dv.hw_qp);
	uint8_t *w = sq_entry(dv.hw_qp, index);
	const bool signal = wants_cqe(q, 1, false, comp);

	write_ctrl(w, 1, dv.hw_qp.sq.pi, OP_MMO, dv.hw_qp.qp_num, 4, signal);
	memset(w + 16, 0, 4);
	memcpy(w + 20, &dv.opaque_lkey, 4); /* kept big-endian */
	put_be64(w + 24, reinterpret_cast<uintptr_t>(dv.opaque_buf));
	put_data_seg(w + 32, len, gkey, gaddr);
	put_data_seg(w + 48, len, skey, saddr);
	finish_post(q, index, 1, signal, comp, nullptr, 0);
}

// A flush marker: an empty RDMA write that always asks for a CQE.
void post_marker(plix_dma_q *q, plix_dma_completion *comp)
{
	plix_dv_qp &dv = dvq(q);
	const uint32_t index = sq_index(dv.hw_qp);
	uint8_t *w = sq_entry(dv.hw_qp, index);

	write_ctrl(w, 0, dv.hw_qp.sq.pi, OP_RDMA_WRITE, dv.hw_qp.qp_num, 2, true);
	put_remote_seg(w + 16, 0, 0);
	put_be32(w + 32, INLINE_FLAG);
	finish_post(q, index, 1, true, comp, nullptr, 0);
}

void complete(plix_dma_completion *comp, int status)
{
	if (!comp)
		return;
	if (--comp->count == 0 && comp->func)
		comp->func(comp, status);
}

// ---- completions ----

// The CQE proper of the entry at the CQ's consumer index when the adapter
// has written it, else null.
const uint8_t *next_cqe(const plix_hw_cq &cq, uint8_t *op_own)
{
	const uint8_t *slot = ptr<const uint8_t>(cq.cq_addr) +
			      static_cast<size_t>(cq.ci & (cq.cqe_cnt - 1)) * cq.cqe_size;
	const uint8_t *cqe = slot + (cq.cqe_size - CQE_BYTES);
	// Acquire: the CQE body is read only after the owner byte says the
	// adapter finished writing it (the adapter writes the owner byte last).
	const uint8_t oo = __atomic_load_n(cqe + CQE_OP_OWN, __ATOMIC_ACQUIRE);
	const uint8_t expect = (cq.ci & cq.cqe_cnt) ? CQE_OWNER : 0;

	if ((oo & CQE_OWNER) != expect || (oo >> 4) == CQE_INVALID)
		return nullptr;
	*op_own = oo;
	return cqe;
}

} // namespace

extern "C" {

const char *plix_dv_syndrome_text(uint8_t syndrome)
{
	switch (syndrome) {
	case 0x01:
		return "Local length";
	case 0x02:
		return "Local QP operation";
	case 0x04:
		return "Local protection";
	case 0x06:
		return "Memory window bind";
	case 0x10:
		return "Bad response";
	case 0x11:
		return "Local access";
	case 0x12:
		return "Invalid request";
	case 0x13:
		return "Remote access";
	case 0x14:
		return "Remote QP";
	case 0x15:
		return "Transport retry count exceeded";
	case 0x16:
		return "Receive-no-ready retry count exceeded";
	case 0x22:
		return "Remote side aborted";
	default:
		return "Generic";
	}
}

const char *plix_dv_op_name(uint8_t cqe_opcode, uint8_t wqe_opcode)
{
	if (cqe_opcode == CQE_RESP_ERR)
		return "RECV";
	if (cqe_opcode != CQE_REQ_ERR)
		return "";
	switch (wqe_opcode) {
	case 0x01:
	case 0x0a:
	case 0x0b:
		return "SEND";
	case 0x08:
	case 0x09:
		return "RDMA_WRITE";
	case 0x10:
		return "RDMA_READ";
	case 0x11:
		return "COMPARE_SWAP";
	case 0x12:
		return "FETCH_ADD";
	case 0x14:
		return "MASKED_COMPARE_SWAP";
	case 0x15:
		return "MASKED_FETCH_ADD";
	case 0x2f:
		return "TMV_DMA";
	default:
		return "";
	}
}

void plix_dv_cqe_err(const void *cqe_proper)
{
	const auto *cqe = static_cast<const uint8_t *>(cqe_proper);
	const uint8_t synd = cqe[CQE_SYND];

	if (synd == SYND_WR_FLUSH)
		return;
	const uint32_t op_qpn = get_be32(cqe + CQE_OP_QPN);
	const uint8_t opcode = cqe[CQE_OP_OWN] >> 4;
	PLIX_LOG_ERR("Error on QP 0x%x wqe[%03d]: %s (synd 0x%x vend 0x%x) opcode %s", op_qpn & 0xffffff,
		     static_cast<int>(get_be16(cqe + CQE_WQE_COUNTER)), plix_dv_syndrome_text(synd), synd,
		     cqe[CQE_VENDOR_SYND], plix_dv_op_name(opcode, static_cast<uint8_t>(op_qpn >> 24)));
}

int dv_dma_q_write(plix_dma_q *q, void *src_buf, size_t len, uint32_t lkey, uint64_t dstaddr, uint32_t rmkey,
		   plix_dma_completion *comp)
{
	post_rdma(q, OP_RDMA_WRITE, src_buf, len, lkey, dstaddr, rmkey, comp, false, nullptr);
	return 0;
}

int dv_dma_q_read(plix_dma_q *q, void *dst_buf, size_t len, uint32_t lkey, uint64_t srcaddr, uint32_t rmkey,
		  plix_dma_completion *comp)
{
	/* Reads of up to 32 bytes may come back inside the CQE: they always ask
	 * for one, and the data is copied from it. */
	const bool small = len <= SHORT_READ_MAX;
	post_rdma(q, OP_RDMA_READ, dst_buf, len, lkey, srcaddr, rmkey, comp, small, small ? dst_buf : nullptr);
	return 0;
}

int dv_dma_q_read_short(plix_dma_q *q, void *dst_buf, size_t len, uint64_t srcaddr, uint32_t rmkey,
			plix_dma_completion *comp)
{
	post_rdma(q, OP_RDMA_READ, dst_buf, len, 0, srcaddr, rmkey, comp, true, dst_buf);
	return 0;
}

int dv_dma_q_write_short(plix_dma_q *q, void *src_buf, size_t len, uint64_t dstaddr, uint32_t rmkey, int *n_bb)
{
	plix_dv_qp &dv = dvq(q);
	const int bbs = bbs_of(WRITE_INLINE_DATA + len);

	*n_bb = bbs;
	if (q->tx_available < bbs || static_cast<uint32_t>(bbs) > dv.hw_qp.sq.wqe_cnt)
		return -EAGAIN;
	const uint32_t index = sq_index(dv.hw_qp);
	uint8_t *w = sq_entry(dv.hw_qp, index);
	const bool signal = wants_cqe(q, bbs, false, nullptr);

	write_ctrl(w, 0, dv.hw_qp.sq.pi, OP_RDMA_WRITE, dv.hw_qp.qp_num, ds_of(WRITE_INLINE_DATA + len), signal);
	put_remote_seg(w + 16, dstaddr, rmkey);
	put_be32(w + 32, static_cast<uint32_t>(len) | INLINE_FLAG);
	copy_inline(dv.hw_qp, index, WRITE_INLINE_DATA, src_buf, len);
	finish_post(q, index, bbs, signal, nullptr, nullptr, 0);
	return 0;
}

int dv_dma_q_send_completion(plix_dma_q *q, void *src_buf, size_t len, int *n_bb)
{
	plix_dv_qp &dv = dvq(q);
	const int bbs = bbs_of(SEND_INLINE_DATA + len);

	*n_bb = bbs;
	if (q->tx_available < bbs || static_cast<uint32_t>(bbs) > dv.hw_qp.sq.wqe_cnt)
		return -EAGAIN;
	const uint32_t index = sq_index(dv.hw_qp);
	uint8_t *w = sq_entry(dv.hw_qp, index);
	const bool signal = wants_cqe(q, bbs, false, nullptr);

	write_ctrl(w, 0, dv.hw_qp.sq.pi, OP_SEND, dv.hw_qp.qp_num, ds_of(SEND_INLINE_DATA + len), signal);
	put_be32(w + 16, static_cast<uint32_t>(len) | INLINE_FLAG);
	copy_inline(dv.hw_qp, index, SEND_INLINE_DATA, src_buf, len);
	finish_post(q, index, bbs, signal, nullptr, nullptr, 0);
	return 0;
}

int tmv_dma_q_write(plix_dma_q *q, void *src_buf, size_t len, uint32_t lkey, uint64_t dstaddr, uint32_t rmkey,
		    plix_dma_completion *comp)
{
	post_mmo(q, static_cast<uint32_t>(len), lkey, reinterpret_cast<uintptr_t>(src_buf), rmkey, dstaddr, comp);
	return 0;
}

int tmv_dma_q_read(plix_dma_q *q, void *dst_buf, size_t len, uint32_t lkey, uint64_t srcaddr, uint32_t rmkey,
		   plix_dma_completion *comp)
{
	post_mmo(q, static_cast<uint32_t>(len), rmkey, srcaddr, lkey, reinterpret_cast<uintptr_t>(dst_buf), comp);
	return 0;
}

int dv_dma_q_progress_tx(plix_dma_q *q)
{
	plix_dv_qp &dv = dvq(q);
	plix_hw_cq &cq = q->sw_qp.dv_tx_cq;
	const uint32_t sq_mask = dv.hw_qp.sq.wqe_cnt - 1;
	struct {
		plix_dma_completion *comp;
		int opcode;
	} done[plix::DMA_Q_POLL_BATCH];
	int n = 0;

	while (n < plix::DMA_Q_POLL_BATCH && cq.cqe_cnt) {
		uint8_t op_own = 0;
		const uint8_t *cqe = next_cqe(cq, &op_own);
		if (!cqe)
			break;
		const int opcode = op_own >> 4;
		if (opcode != CQE_REQ)
			plix_dv_cqe_err(cqe);
		plix_dv_dma_completion &c = dv.comps[get_be16(cqe + CQE_WQE_COUNTER) & sq_mask];
		/* With a user's lock, the entry (written by posters holding the same
		 * lock) is taken and the budget returned under it. */
		if (q->dma_lock)
			pthread_mutex_lock(q->dma_lock);
		const plix_dv_dma_completion e = c;
		c.n_outstanding = 0;
		c.read_payload = nullptr;
		c.comp = nullptr;
		q->tx_available += e.n_outstanding;
		if (q->dma_lock)
			pthread_mutex_unlock(q->dma_lock);
		if ((op_own & CQE_INLINE32) && e.read_payload) {
			/* Never more than the request asked for, whatever the CQE claims. */
			size_t len = get_be32(cqe + CQE_BYTE_COUNT);
			if (len > e.read_len)
				len = e.read_len;
			if (len > SHORT_READ_MAX)
				len = SHORT_READ_MAX;
			memcpy(e.read_payload, cqe, len);
		}
		done[n].comp = e.comp;
		done[n].opcode = opcode;
		cq.ci++;
		n++;
	}
	for (int i = 0; i < n; i++)
		complete(done[i].comp, done[i].opcode);
	if (dv.tx_need_ring_db) {
		dv.tx_need_ring_db = false;
		ring_tx_db(dv, static_cast<const uint8_t *>(dv.ctrl));
	}
	dv.stat.tx.total_completed += static_cast<uint64_t>(n);
	return n;
}

// One batch of received messages (plix::rx_pass). Inlined there: an idle
// progress call costs no more than one look at the receive CQ.
[[gnu::always_inline]] static inline int dv_rx_batch(plix_dma_q *q, bool *stopped)
{
	plix_dv_qp &dv = dvq(q);
	plix_hw_cq &cq = q->sw_qp.dv_rx_cq;
	struct {
		const void *data;
		uint32_t len;
		uint32_t imm;
	} msgs[plix::DMA_Q_POLL_BATCH];
	const uint32_t rq_mask = dv.hw_qp.rq.wqe_cnt - 1;
	const uint32_t n_bufs = 2 * static_cast<uint32_t>(q->rx_qsize);
	int n = 0;

	if (!cq.cqe_cnt || cq.cqe_size != 2 * CQE_BYTES)
		return 0;
	while (n < plix::DMA_Q_POLL_BATCH) {
		uint8_t op_own = 0;
		const uint8_t *cqe = next_cqe(cq, &op_own);
		if (!cqe)
			break;
		const uint8_t *slot = cqe - CQE_BYTES;
		const int opcode = op_own >> 4;
		cq.ci++;
		const uint32_t buf = get_be16(cqe + CQE_WQE_COUNTER) & rq_mask;
		if ((opcode != CQE_RESP_SEND && opcode != CQE_RESP_SEND_IMM) || buf >= n_bufs) {
			plix_dv_cqe_err(cqe);
			*stopped = true;
			return n;
		}
		uint32_t len = get_be32(cqe + CQE_BYTE_COUNT);
		const void *data;
		uint32_t room;
		if (op_own & CQE_INLINE64) {
			data = slot;
			room = CQE_BYTES;
		} else if (op_own & CQE_INLINE32) {
			data = cqe;
			room = SHORT_READ_MAX;
		} else {
			data = q->sw_qp.rx_buf + static_cast<size_t>(q->rx_elem_size) * buf;
			room = static_cast<uint32_t>(q->rx_elem_size);
		}
		/* A length beyond what holds the message is cut to it. */
		if (len > room)
			len = room;
		uint32_t imm;
		memcpy(&imm, cqe + CQE_IMM, 4);
		msgs[n].data = data;
		msgs[n].len = len;
		msgs[n].imm = imm;
		n++;
	}
	if (!n)
		return 0;
	for (int i = 0; i < n; i++)
		q->rx_cb(q, msgs[i].data, msgs[i].len, msgs[i].imm);
	dv.hw_qp.rq.ci = static_cast<uint16_t>(dv.hw_qp.rq.ci + n);
	// Orders the callbacks' reads of the receive buffers before the
	// receive counter that hands those buffers back to the adapter.
	std::atomic_thread_fence(std::memory_order_release);
	__atomic_store_n(&ptr<uint32_t>(dv.hw_qp.dbr_addr)[0], htobe32(dv.hw_qp.rq.ci), __ATOMIC_RELAXED);
	dv.stat.rx.total_dbs++;
	// Pushes the receive counter out towards the adapter before anything
	// this thread stores next (outer-shareable store barrier on the card).
	std::atomic_thread_fence(std::memory_order_seq_cst);
	dv.stat.rx.total_completed += static_cast<uint64_t>(n);
	return n;
}

int dv_dma_q_progress_rx(plix_dma_q *q)
{
	return plix::rx_pass<dv_rx_batch>(q);
}

int dv_dma_q_flush(plix_dma_q *q)
{
	plix_dv_qp &dv = dvq(q);
	int sum = 0;

	while (q->tx_available <= 0)
		sum += dv_dma_q_progress_tx(q);
	const int had = dv.n_outstanding;
	if (had) {
		post_marker(q, nullptr);
		q->tx_available -= 1;
		sum -= 1;
	}
	const int full = full_budget(q);
	while (q->tx_available < full)
		sum += dv_dma_q_progress_tx(q);
	return had + sum;
}

int dv_dma_q_flush_nowait(plix_dma_q *q, plix_dma_completion *comp, int *n_bb)
{
	*n_bb = 1;
	if (q->tx_available <= 0)
		return -EAGAIN;
	post_marker(q, comp);
	return 0;
}

int dv_dma_q_arm(plix_dma_q *q)
{
	plix_dv_qp &dv = dvq(q);

	if (dv.tx_need_ring_db) {
		dv.tx_need_ring_db = false;
		ring_tx_db(dv, static_cast<const uint8_t *>(dv.ctrl));
	}
	dv.db_flag = PLIX_DB_RING_IMM;
	for (plix_hw_cq *cq : {&q->sw_qp.dv_tx_cq, &q->sw_qp.dv_rx_cq}) {
		if (!cq->cqe_cnt)
			continue;
		const uint32_t value = (cq->cq_sn & 3) << 28 | (cq->ci & 0xffffff);
		__atomic_store_n(&ptr<uint32_t>(cq->dbr_addr)[1], htobe32(value), __ATOMIC_RELAXED);
		// Orders the arm word in the doorbell record before the arm
		// doorbell: the adapter reads the record when the register rings.
		std::atomic_thread_fence(std::memory_order_seq_cst);
		__atomic_store_n(ptr<uint64_t>(cq->uar_addr + CQ_ARM_REG),
				 htobe64(static_cast<uint64_t>(value) << 32 | cq->cq_num), __ATOMIC_RELAXED);
		// Pushes the arm doorbell out before the next request of this
		// thread (outer-shareable store barrier on the card).
		std::atomic_thread_fence(std::memory_order_seq_cst);
		cq->cq_sn++;
	}
	return 0;
}

const plix_dma_q_ops dv_ops = {
	.mode = PLIX_DMA_Q_MODE_DV,
	.write = dv_dma_q_write,
	.writev2v = nullptr,
	.writec = nullptr,
	.write_short = dv_dma_q_write_short,
	.read = dv_dma_q_read,
	.readv2v = nullptr,
	.readc = nullptr,
	.read_short = dv_dma_q_read_short,
	.send_completion = dv_dma_q_send_completion,
	.send = nullptr,
	.progress_tx = dv_dma_q_progress_tx,
	.progress_rx = dv_dma_q_progress_rx,
	.flush = dv_dma_q_flush,
	.flush_nowait = dv_dma_q_flush_nowait,
	.empty = nullptr,
	.arm = dv_dma_q_arm,
	.poll = nullptr,
	.poll_rx = nullptr,
	.poll_tx = nullptr,
	.stat = nullptr,
};

const plix_dma_q_ops tmv_ops = {
	.mode = PLIX_DMA_Q_MODE_TMV,
	.write = tmv_dma_q_write,
	.writev2v = nullptr,
	.writec = nullptr,
	.write_short = dv_dma_q_write_short,
	.read = tmv_dma_q_read,
	.readv2v = nullptr,
	.readc = nullptr,
	.read_short = dv_dma_q_read_short,
	.send_completion = dv_dma_q_send_completion,
	.send = nullptr,
	.progress_tx = dv_dma_q_progress_tx,
	.progress_rx = dv_dma_q_progress_rx,
	.flush = dv_dma_q_flush,
	.flush_nowait = dv_dma_q_flush_nowait,
	.empty = nullptr,
	.arm = dv_dma_q_arm,
	.poll = nullptr,
	.poll_rx = nullptr,
	.poll_tx = nullptr,
	.stat = nullptr,
};

} // extern "C"
