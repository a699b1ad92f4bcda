// The RC transport between QPs of the card. A QP in RTS has its send queue
// run in order: RDMA writes and reads through memory keys, sends into the
// peer's posted receives, inline data; every WQE that asks for one gets a
// CQE. An error completes the failing WQE with its syndrome and puts the QP
// (and, for errors the responder detects, the peer) in ERR; a QP in ERR
// completes everything posted to it with a flush error.
//
// The peer is the QP whose number the QP was connected to (INIT to RTR); it
// must be connected back and in RTR or RTS. While it is not (a connection
// being brought up), or has no receive posted for a message, the WQE waits,
// as a card retries, for the time the QP's retry counts allow.
#include <algorithm>
#include <cstring>
#include <memory>
#include <vector>

#include "engines/engine.h"
#include "model/card.h"
#include "model/virtq.h"

namespace qorsim {

namespace {

using namespace wqe;
using Clock = std::chrono::steady_clock;

constexpr size_t kMaxWqeBytes = kMaxDs * kSegBytes;
constexpr size_t kBounce = 256 * 1024;       // bytes copied at a time
constexpr int kWqesPerPass = 256;            // per QP and pass, so every QP gets its turn
constexpr uint32_t kReadDataInCqe = 32;      // short reads answered inside the CQE
constexpr size_t kTunnelMsgMax = 64;         // a message to a descriptor-tunnel queue

// The RNR timer values (min_rnr_nak), in microseconds.
constexpr uint32_t kRnrTimerUs[32] = {
	655360, 10, 20, 30, 40, 60, 80, 120, 160, 240, 320, 480, 640, 960, 1280, 1920,
	2560, 3840, 5120, 7680, 10240, 15360, 20480, 30720, 40960, 61440, 81920, 122880, 163840, 245760, 327680, 491520,
};

// One piece of a gather list: memory behind a key, or data inside the WQE.
struct Piece {
	bool inline_data = false;
	const uint8_t *data = nullptr; // inline
	MemSegment seg;                // memory
	uint64_t len = 0;
};

struct DataSeg {
	uint32_t byte_count, key;
	uint64_t addr;
	int inline_index; // inline data: its piece; -1 for a data segment
};

// A WQE as the engine read it.
struct Wqe {
	uint8_t buf[kMaxWqeBytes];
	uint32_t bytes = 0; // ds x 16
	uint8_t opmod = 0, opcode = 0, flags = 0;
	uint16_t index = 0;
	uint32_t qpn = 0, ds = 0, bbs = 0;
	uint32_t imm = 0;
};

enum class Kind { Ok, Wait, Error };

struct Outcome {
	Kind kind = Kind::Ok;
	uint8_t syndrome = 0;
	Wqe *wqe = nullptr;
	uint32_t byte_count = 0;
	uint8_t data[kReadDataInCqe];
	uint32_t data_len = 0;
	// What the wait is for.
	bool rnr = false;
	uint8_t rnr_timer = 0;
};

Outcome ok(uint32_t byte_count = 0)
{
	Outcome o;
	o.byte_count = byte_count;
	return o;
}

Outcome fail(uint8_t syndrome)
{
	Outcome o;
	o.kind = Kind::Error;
	o.syndrome = syndrome;
	return o;
}

uint32_t be32_at(const void *p)
{
	return be32(static_cast<const uint8_t *>(p));
}

// The segments after the control segment (and the remote segment): data
// segments and inline data. False when they do not fit the WQE.
bool parse_segments(const Wqe &w, uint32_t from, std::vector<DataSeg> &segs, std::vector<Piece> &inl)
{
	uint32_t off = from;
	while (off < w.bytes) {
		if (w.bytes - off < 4)
			return false;
		const uint32_t word = be32(w.buf + off);
		if (word & kInlineFlag) {
			const uint32_t len = word & ~kInlineFlag;
			if (len > w.bytes - off - 4)
				return false;
			Piece p;
			p.inline_data = true;
			p.data = w.buf + off + 4;
			p.len = len;
			segs.push_back({len, 0, 0, int(inl.size())}); // keeps the order of data and inline pieces
			inl.push_back(p);
			off += (4 + len + kSegBytes - 1) / kSegBytes * kSegBytes;
		} else {
			if (w.bytes - off < kSegBytes)
				return false;
			segs.push_back({word, be32(w.buf + off + 4), be64(w.buf + off + 8), -1});
			off += kSegBytes;
		}
	}
	return true;
}

// Resolves `len` bytes at `addr` through `key` into `out` (in pieces of at
// most kMaxDma), through the serving QP's translation cache. 0 or the
// model's error.
int resolve_range(Card &card, TranslationCache &tc, uint16_t vhca_id, uint32_t pdn, uint32_t key, uint64_t addr,
		  uint64_t len, DmaOp op, std::vector<MemSegment> &out)
{
	static thread_local std::vector<MemSegment> part;
	while (len) {
		const uint64_t n = std::min<uint64_t>(len, kMaxDma);
		int ret = tc.resolve(card.memory, vhca_id, key, addr, n, op, part, pdn);
		if (ret)
			return ret;
		out.insert(out.end(), part.begin(), part.end());
		part.clear(); /* holds nothing alive past the call */
		if (out.size() > kMaxSegments * 16)
			return -E2BIG;
		addr += n;
		len -= n;
	}
	return 0;
}

// Copies from `src` pieces into `dst` segments, `len` bytes in all, through a
// bounce buffer: each fill and each drain copies its pieces in one go (one
// process_vm_readv/writev per run of pieces in one process). Returns 0, 1
// (reading the source failed) or 2 (writing the destination failed). With
// `keep`, the first bytes copied are kept there (up to `keep_len`).
int copy_pieces(Card &, const std::vector<Piece> &src, const std::vector<MemSegment> &dst, uint64_t len,
		uint8_t *keep = nullptr, uint32_t keep_len = 0)
{
	static thread_local std::unique_ptr<uint8_t[]> bounce{new uint8_t[kBounce]}; /* not zeroed */
	static thread_local std::vector<MemSegment> run;
	size_t si = 0, di = 0;
	uint64_t soff = 0, doff = 0, done = 0;
	while (done < len) {
		/* Fill the bounce buffer from the source. */
		const uint64_t chunk = std::min<uint64_t>(len - done, kBounce);
		uint64_t got = 0, run_at = 0;
		run.clear();
		while (got < chunk) {
			if (si >= src.size())
				return 1;
			const Piece &p = src[si];
			const uint64_t n = std::min(chunk - got, p.len - soff);
			if (p.inline_data) {
				if (!run.empty() && copy_segments(run, bounce.get() + run_at, false) != 0)
					return 1;
				run.clear();
				memcpy(bounce.get() + got, p.data + soff, n);
				run_at = got + n;
			} else {
				run.push_back(p.seg.slice(soff, n));
			}
			got += n;
			soff += n;
			if (soff == p.len) {
				si++;
				soff = 0;
			}
		}
		if (!run.empty() && copy_segments(run, bounce.get() + run_at, false) != 0)
			return 1;
		if (keep && done < keep_len)
			memcpy(keep + done, bounce.get(), std::min<uint64_t>(keep_len - done, chunk));
		/* Then drain it into the destination. */
		uint64_t put = 0;
		run.clear();
		while (put < chunk) {
			if (di >= dst.size())
				return 2;
			const uint64_t n = std::min(chunk - put, dst[di].len - doff);
			run.push_back(dst[di].slice(doff, n));
			put += n;
			doff += n;
			if (doff == dst[di].len) {
				di++;
				doff = 0;
			}
		}
		if (copy_segments(run, bounce.get(), true) != 0)
			return 2;
		done += chunk;
	}
	return 0;
}

// Requester and responder in one: the peer's side of a failure.
void peer_error(Card &card, Qp &peer)
{
	if (peer.state != QpState::Err)
		qp_set_state(card, peer, QpState::Err);
}

// The gather list of a send or write: memory behind local keys, inline data.
// 0, or the syndrome of a bad key.
uint8_t gather(Card &card, Qp &qp, const std::vector<DataSeg> &segs, const std::vector<Piece> &inl,
	       std::vector<Piece> &out, uint64_t &total)
{
	total = 0;
	for (const DataSeg &s : segs) {
		if (s.inline_index >= 0) {
			out.push_back(inl[size_t(s.inline_index)]);
			total += s.byte_count;
			continue;
		}
		if (!s.byte_count)
			continue;
		static thread_local std::vector<MemSegment> m;
		m.clear();
		if (resolve_range(card, qp.tcache, qp.vhca_id, qp.pdn, s.key, s.addr, s.byte_count, DmaOp::LocalRead, m) !=
		    0)
			return kSynLocalProtection;
		for (const MemSegment &ms : m) {
			Piece p;
			p.seg = ms;
			p.len = ms.len;
			out.push_back(p);
		}
		m.clear();
		total += s.byte_count;
	}
	return 0;
}

// Whether the peer answers: connected back to this QP and able to receive.
// `peer` is the QP the engine found and locked for it (or null).
Qp *connected_peer(Qp &qp, Qp *peer)
{
	if (!peer || peer->qpn != qp.remote_qpn || peer->remote_qpn != qp.qpn || peer->dead.load())
		return nullptr;
	if (peer->state != QpState::Rtr && peer->state != QpState::Rts && peer->state != QpState::Sqd)
		return nullptr;
	return peer;
}

Outcome wait_for_peer()
{
	Outcome o;
	o.kind = Kind::Wait;
	return o;
}

Outcome wait_for_receive(const Qp &peer)
{
	Outcome o;
	o.kind = Kind::Wait;
	o.rnr = true;
	o.rnr_timer = peer.min_rnr_nak;
	return o;
}

// Receive entries the peer has posted and the engine has not taken. -1: the
// peer's doorbell record claims more than its ring holds.
int64_t receives_posted(Card &card, Qp &peer)
{
	if (!peer.rq_wqe_cnt)
		return 0;
	uint32_t v = 0;
	if (peer.ring.load32(card.memory, peer.dbr_off + kDbrRecv, v) != 0)
		return -1;
	const uint32_t pi = be32_at(&v) & 0xffff;
	const uint32_t n = (pi - peer.rq_ci) & 0xffff;
	return n > peer.rq_wqe_cnt ? -1 : int64_t(n);
}

// The scatter list of the peer's next receive entry, resolved for writing.
// 0, or the responder's syndrome.
uint8_t receive_entry(Card &card, TranslationCache &tc, Qp &peer, std::vector<MemSegment> &out, uint64_t &room)
{
	uint8_t e[16 * kMaxSge];
	if (peer.rq_stride > sizeof(e))
		return kSynLocalQpOp;
	const uint64_t off = peer.rq_off + uint64_t(peer.rq_ci & (peer.rq_wqe_cnt - 1)) * peer.rq_stride;
	if (peer.ring.read(card.memory, off, e, peer.rq_stride) != 0)
		return kSynLocalQpOp;
	room = 0;
	for (size_t i = 0; i + kRecvSegBytes <= peer.rq_stride; i += kRecvSegBytes) {
		const uint32_t count = be32(&e[i]);
		const uint32_t key = be32(&e[i + 4]);
		const uint64_t addr = be64(&e[i + 8]);
		if (key == kInvalidLkey)
			break;
		if (!count)
			continue;
		if (resolve_range(card, tc, peer.vhca_id, peer.pdn, key, addr, count, DmaOp::LocalWrite, out) != 0)
			return kSynLocalProtection;
		room += count;
	}
	return 0;
}

void push_recv_cqe(Card &card, Qp &peer, uint8_t opcode, uint8_t syndrome, uint32_t byte_count, uint32_t imm,
		   bool solicited)
{
	Cq *cq = peer.recv_cq.get();
	if (!cq || cq->dead.load(std::memory_order_acquire))
		return;
	CqeInfo c;
	c.opcode = opcode;
	c.syndrome = syndrome;
	c.qpn = peer.qpn;
	c.wqe_counter = uint16_t(peer.rq_ci);
	c.byte_count = byte_count;
	c.imm = imm;
	c.flags = solicited ? kCqeFlagSolicited : 0;
	cq_push(card, *cq, c);
}

// The responder failed a message: its receive entry completes in error and
// the peer goes to ERR.
void responder_fails(Card &card, Qp &peer, uint8_t syndrome)
{
	push_recv_cqe(card, peer, kCqeRespErr, syndrome, 0, 0, false);
	peer.rq_ci++;
	peer_error(card, peer);
}

Outcome do_send(Card &card, Qp &qp, Qp *locked_peer, Wqe &w)
{
	std::vector<DataSeg> segs;
	std::vector<Piece> inl;
	if (!parse_segments(w, kSegBytes, segs, inl))
		return fail(kSynLocalQpOp);
	/* The requester's own checks come before anything reaches the peer. */
	std::vector<Piece> src;
	uint64_t len = 0;
	if (uint8_t syn = gather(card, qp, segs, inl, src, len))
		return fail(syn);
	if (len > (uint64_t(1) << qp.log_msg_max))
		return fail(kSynLocalLength);
	Qp *peer = connected_peer(qp, locked_peer);
	if (!peer)
		return wait_for_peer();
	if (peer->tunnel) {
		/* The peer is the firmware-side QP of a descriptor-tunnel queue:
		 * the queue takes the message (a completion) itself. */
		uint8_t msg[kTunnelMsgMax];
		if (len > sizeof(msg))
			return fail(kSynRemoteInvalidRequest);
		uint64_t at = 0;
		for (const Piece &p : src) {
			if (p.inline_data)
				memcpy(msg + at, p.data, p.len);
			else if (card.memory.read_segment(p.seg, msg + at) != 0)
				return fail(kSynLocalProtection);
			at += p.len;
		}
		std::shared_ptr<Virtq> vq = peer->tunnel;
		virtq_tunnel_completion(card, *vq, msg, size_t(len));
		return ok(uint32_t(len));
	}
	if (!peer->rq_wqe_cnt)
		return fail(kSynRemoteInvalidRequest);
	const int64_t posted = receives_posted(card, *peer);
	if (posted < 0) {
		peer_error(card, *peer);
		return fail(kSynRemoteOp);
	}
	if (posted == 0)
		return wait_for_receive(*peer);

	std::vector<MemSegment> dst;
	uint64_t room = 0;
	if (uint8_t syn = receive_entry(card, qp.tcache, *peer, dst, room)) {
		responder_fails(card, *peer, syn);
		return fail(kSynRemoteOp);
	}
	if (room < len) {
		responder_fails(card, *peer, kSynLocalLength);
		return fail(kSynRemoteInvalidRequest);
	}
	switch (copy_pieces(card, src, dst, len)) {
	case 1:
		return fail(kSynLocalProtection);
	case 2:
		responder_fails(card, *peer, kSynLocalProtection);
		return fail(kSynRemoteOp);
	}
	const bool imm = w.opcode == kOpSendImm;
	push_recv_cqe(card, *peer, imm ? kCqeRespSendImm : kCqeRespSend, 0, uint32_t(len), imm ? w.imm : 0,
		      w.flags & kCtrlSolicited);
	peer->rq_ci++;
	return ok(uint32_t(len));
}

} // namespace

int rc_tunnel_send(Card &card, uint32_t from_qpn, const void *data, size_t len)
{
	std::shared_ptr<Qp> from = card.queues.qp_ref(from_qpn);
	if (!from)
		return -ENOENT;
	uint32_t to_qpn = 0;
	{
		std::lock_guard<std::mutex> g(from->mu);
		if (from->state != QpState::Rts)
			return -ENOTCONN;
		to_qpn = from->remote_qpn;
	}
	std::shared_ptr<Qp> peer = card.queues.qp_ref(to_qpn);
	if (!peer)
		return -ENOTCONN;
	std::lock_guard<std::mutex> g(peer->mu);
	if (peer->dead || peer->remote_qpn != from_qpn ||
	    (peer->state != QpState::Rtr && peer->state != QpState::Rts))
		return -ENOTCONN;
	const int64_t posted = receives_posted(card, *peer);
	if (posted < 0) {
		peer_error(card, *peer);
		return -EIO;
	}
	if (posted == 0)
		return -EAGAIN;
	static thread_local std::vector<MemSegment> dst;
	struct Release {
		TranslationCache &tc;
		~Release()
		{
			dst.clear();
			tc.release();
		}
	} release{peer->tcache};
	uint64_t room = 0;
	if (uint8_t syn = receive_entry(card, peer->tcache, *peer, dst, room)) {
		responder_fails(card, *peer, syn);
		return -EIO;
	}
	if (room < len) {
		responder_fails(card, *peer, kSynLocalLength);
		return -EIO;
	}
	uint64_t at = 0;
	for (const MemSegment &seg : dst) {
		if (at >= len)
			break;
		const uint64_t n = std::min<uint64_t>(seg.len, len - at);
		if (card.memory.write_segment(seg.slice(0, n), static_cast<const uint8_t *>(data) + at) != 0) {
			responder_fails(card, *peer, kSynLocalProtection);
			return -EIO;
		}
		at += n;
	}
	push_recv_cqe(card, *peer, kCqeRespSend, 0, uint32_t(len), 0, false);
	peer->rq_ci++;
	return 0;
}

namespace {

Outcome do_write(Card &card, Qp &qp, Qp *locked_peer, Wqe &w)
{
	if (w.bytes < 2 * kSegBytes)
		return fail(kSynLocalQpOp);
	const uint64_t raddr = be64(w.buf + 16);
	const uint32_t rkey = be32(w.buf + 24);
	std::vector<DataSeg> segs;
	std::vector<Piece> inl;
	if (!parse_segments(w, 2 * kSegBytes, segs, inl))
		return fail(kSynLocalQpOp);
	std::vector<Piece> src;
	uint64_t len = 0;
	if (uint8_t syn = gather(card, qp, segs, inl, src, len))
		return fail(syn);
	if (len > (uint64_t(1) << qp.log_msg_max))
		return fail(kSynLocalLength);
	Qp *peer = connected_peer(qp, locked_peer);
	if (!peer)
		return wait_for_peer();
	const bool imm = w.opcode == kOpRdmaWriteImm;
	if (imm) {
		if (!peer->rq_wqe_cnt)
			return fail(kSynRemoteInvalidRequest);
		const int64_t posted = receives_posted(card, *peer);
		if (posted < 0) {
			peer_error(card, *peer);
			return fail(kSynRemoteOp);
		}
		if (posted == 0)
			return wait_for_receive(*peer);
	}
	std::vector<MemSegment> dst;
	if (len) {
		/* A zero-length write touches no memory and checks no key. */
		if (!peer->rwe || resolve_range(card, qp.tcache, peer->vhca_id, peer->pdn, rkey, raddr, len,
						DmaOp::RemoteWrite, dst) != 0) {
			peer_error(card, *peer);
			return fail(kSynRemoteAccess);
		}
		switch (copy_pieces(card, src, dst, len)) {
		case 1:
			return fail(kSynLocalProtection);
		case 2:
			peer_error(card, *peer);
			return fail(kSynRemoteAccess);
		}
	}
	if (imm) {
		push_recv_cqe(card, *peer, kCqeRespWrImm, 0, uint32_t(len), w.imm, w.flags & kCtrlSolicited);
		peer->rq_ci++;
	}
	return ok();
}

Outcome do_read(Card &card, Qp &qp, Qp *locked_peer, Wqe &w)
{
	if (w.bytes < 2 * kSegBytes)
		return fail(kSynLocalQpOp);
	const uint64_t raddr = be64(w.buf + 16);
	const uint32_t rkey = be32(w.buf + 24);
	std::vector<DataSeg> segs;
	std::vector<Piece> inl;
	if (!parse_segments(w, 2 * kSegBytes, segs, inl) || !inl.empty())
		return fail(kSynLocalQpOp);

	uint64_t len = 0;
	for (const DataSeg &s : segs)
		len += s.byte_count;
	if (len > (uint64_t(1) << qp.log_msg_max))
		return fail(kSynLocalLength);
	const bool in_cqe = qp.read_data_in_cqe && len <= kReadDataInCqe;
	/* The local scatter list; with the data in the CQE, key 0 means "no
	 * buffer": those bytes land in the CQE only. */
	std::vector<MemSegment> dst;
	std::vector<bool> discard;
	for (const DataSeg &s : segs) {
		if (!s.byte_count)
			continue;
		if (in_cqe && s.key == 0) {
			dst.push_back({MemSegment::Where::Process, 0, 0, 0, s.byte_count, nullptr, nullptr});
			discard.push_back(true);
			continue;
		}
		const size_t before = dst.size();
		if (resolve_range(card, qp.tcache, qp.vhca_id, qp.pdn, s.key, s.addr, s.byte_count, DmaOp::LocalWrite,
				  dst) != 0)
			return fail(kSynLocalProtection);
		discard.resize(discard.size() + (dst.size() - before), false);
	}
	Qp *peer = connected_peer(qp, locked_peer);
	if (!peer)
		return wait_for_peer();
	std::vector<Piece> src;
	if (len) {
		std::vector<MemSegment> m;
		if (!peer->rre || resolve_range(card, qp.tcache, peer->vhca_id, peer->pdn, rkey, raddr, len,
						DmaOp::RemoteRead, m) != 0) {
			peer_error(card, *peer);
			return fail(kSynRemoteAccess);
		}
		for (const MemSegment &ms : m) {
			Piece p;
			p.seg = ms;
			p.len = ms.len;
			src.push_back(p);
		}
	}
	Outcome o = ok(uint32_t(len));
	if (in_cqe) {
		/* Read into the CQE's bytes, then into whatever buffers were named. */
		uint8_t data[kReadDataInCqe] = {};
		uint64_t got = 0;
		for (const Piece &p : src) {
			if (card.memory.read_segment(p.seg, data + got) != 0) {
				peer_error(card, *peer);
				return fail(kSynRemoteAccess);
			}
			got += p.len;
		}
		uint64_t off = 0;
		for (size_t i = 0; i < dst.size(); i++) {
			if (!discard[i] && card.memory.write_segment(dst[i], data + off) != 0)
				return fail(kSynLocalProtection);
			off += dst[i].len;
		}
		memcpy(o.data, data, len);
		o.data_len = uint32_t(len);
		return o;
	}
	switch (copy_pieces(card, src, dst, len)) {
	case 1:
		peer_error(card, *peer);
		return fail(kSynRemoteAccess);
	case 2:
		return fail(kSynLocalProtection);
	}
	return o;
}

// The copy engine's result: syndrome, reserved, scattered length, gathered length.
constexpr size_t kMmoResultBytes = 64;
void mmo_result(uint8_t *result, uint32_t len)
{
	memset(result, 0, kMmoResultBytes);
	put_be32(result + 8, len);
	put_be32(result + 12, len);
}

// A copy-engine WQE's fields: the result buffer (opaque key and address),
// the gather entry and the scatter entry.
struct MmoFields {
	uint32_t opaque_key, glen, gkey, slen, skey;
	uint64_t opaque_addr, gaddr, saddr;
};
MmoFields mmo_fields(const Wqe &w)
{
	return {be32(w.buf + 20), be32(w.buf + 32), be32(w.buf + 36), be32(w.buf + 48), be32(w.buf + 52),
		be64(w.buf + 24), be64(w.buf + 40), be64(w.buf + 56)};
}

// The copy engine: from the gather entry to the scatter entry, both through
// keys of this QP; the result goes to the WQE's opaque buffer.
Outcome do_mmo(Card &card, Qp &qp, Wqe &w)
{
	if (!qp.mmo || w.opmod != 1 || w.bytes < 4 * kSegBytes)
		return fail(kSynLocalQpOp);
	const MmoFields f = mmo_fields(w);
	const uint32_t opaque_key = f.opaque_key, glen = f.glen, gkey = f.gkey, slen = f.slen, skey = f.skey;
	const uint64_t opaque_addr = f.opaque_addr, gaddr = f.gaddr, saddr = f.saddr;
	if (glen > slen)
		return fail(kSynLocalLength);
	std::vector<MemSegment> g, s;
	if (glen && (resolve_range(card, qp.tcache, qp.vhca_id, qp.pdn, gkey, gaddr, glen, DmaOp::LocalRead, g) != 0 ||
		     resolve_range(card, qp.tcache, qp.vhca_id, qp.pdn, skey, saddr, glen, DmaOp::LocalWrite, s) != 0))
		return fail(kSynLocalProtection);
	std::vector<Piece> src;
	for (const MemSegment &ms : g) {
		Piece p;
		p.seg = ms;
		p.len = ms.len;
		src.push_back(p);
	}
	if (glen && copy_pieces(card, src, s, glen) != 0)
		return fail(kSynLocalProtection);
	uint8_t result[kMmoResultBytes];
	mmo_result(result, glen);
	if (opaque_key) {
		std::vector<MemSegment> o;
		if (resolve_range(card, qp.tcache, qp.vhca_id, qp.pdn, opaque_key, opaque_addr, sizeof(result),
				  DmaOp::LocalWrite, o) != 0 ||
		    copy_segments(o, result, true) != 0)
			return fail(kSynLocalProtection);
	}
	return ok(glen);
}

// Reads the WQE at building block `ci` of the send queue, `outstanding`
// blocks before the producer index. False for a malformed one.
bool read_wqe(Card &card, Qp &qp, uint32_t ci, uint32_t outstanding, Wqe &w)
{
	const uint32_t mask = qp.sq_wqe_cnt - 1;
	/* The first building block in one read (the control segment and,
	 * for most WQEs, all the rest); only the copy is looked at. */
	if (qp.ring.read(card.memory, qp.sq_off + uint64_t(ci & mask) * kSendBb, w.buf, kSendBb) != 0)
		return false;
	const uint8_t *ctrl = w.buf;
	const uint32_t w0 = be32(ctrl), w1 = be32(ctrl + 4);
	w.opmod = uint8_t(w0 >> 24);
	w.index = uint16_t(w0 >> 8);
	w.opcode = uint8_t(w0);
	w.qpn = w1 >> 8;
	w.ds = w1 & 0xff;
	w.flags = ctrl[11];
	memcpy(&w.imm, ctrl + 12, 4);
	w.bytes = w.ds * uint32_t(kSegBytes);
	w.bbs = (w.bytes + kSendBb - 1) / kSendBb;
	if (!w.ds || w.bbs > outstanding || w.bbs > qp.sq_wqe_cnt || w.index != uint16_t(ci) || w.qpn != qp.qpn)
		return false;
	/* The WQE's further building blocks, continuing at the ring's start past its end. */
	uint32_t copied = std::min<uint32_t>(uint32_t(kSendBb), w.bytes);
	for (uint32_t bb = 1; bb < w.bbs; bb++) {
		const uint32_t n = std::min<uint32_t>(uint32_t(kSendBb), w.bytes - copied);
		const uint64_t off = qp.sq_off + uint64_t((ci + bb) & mask) * kSendBb;
		if (qp.ring.read(card.memory, off, w.buf + copied, n) != 0)
			return false;
		copied += n;
	}
	return true;
}

void push_send_cqe(Card &card, Qp &qp, const Wqe *w, uint16_t counter, uint8_t opcode, uint8_t syndrome,
		   const Outcome *o)
{
	Cq *cq = qp.send_cq.get();
	if (!cq || cq->dead.load(std::memory_order_acquire))
		return;
	CqeInfo c;
	c.opcode = opcode;
	c.syndrome = syndrome;
	c.wqe_opcode = w ? w->opcode : 0;
	c.qpn = qp.qpn;
	c.wqe_counter = counter;
	if (o) {
		c.byte_count = o->byte_count;
		if (o->data_len) {
			c.inline_data = o->data;
			c.inline_len = o->data_len;
		}
	}
	cq_push(card, *cq, c);
}

// Batches. RDMA writes and reads (and NOPs) run several at a time: the
// engine takes the WQEs that follow one another on a kicked QP, resolves
// their pieces and copies through a bounce buffer in three steps, so that
// the memory reached through the process costs one system call per batch
// rather than one per WQE:
//   1. every piece read from a process, one process_vm_readv per run of
//      pieces of one process;
//   2. the copies the daemon makes itself (inline data, host memory,
//      memfd-backed registrations), WQE by WQE in order;
//   3. every piece written to a process, one process_vm_writev per run.
// The results match running the WQEs one by one: a WQE that reads process
// memory an earlier WQE of the batch writes there, or that writes directly
// after one that writes to a process (whose failure must leave it undone),
// starts a new batch. A piece that fails stops its step there: the WQEs
// before its WQE complete, its WQE completes in error as it would alone, and
// the rest are flushed once the QP is in ERR. Anything else (sends, writes
// with immediate, short reads into the CQE, the copy engine, any WQE the
// checks refuse) runs alone as before, after the batch before it.
constexpr size_t kBatchWqes = 64;                 // WQEs of one batch
constexpr uint64_t kBatchBytes = 1ull << 20;      // bounce bytes of one batch
constexpr uint64_t kBatchWqeBytes = 64 * 1024;    // larger messages run alone
constexpr size_t kBatchPieces = 1024;             // process pieces of one batch, each way
constexpr size_t kBatchWriteChecks = 256;         // process writes a read is checked against

struct DirectCopy {
	uint8_t *dst;
	const uint8_t *src;
	size_t len;
	bool may_fault; // one side is a peer's memory that may go (fault-safe copy)
	bool write;     // that side is the destination (else the source)
};

// How a batched WQE completes, and how it fails when its process read or
// process write fails.
struct BatchEntry {
	Wqe *wqe = nullptr;
	uint32_t byte_count = 0;
	size_t direct_begin = 0, direct_end = 0;
	uint8_t read_syn = 0, write_syn = 0;
	bool read_fails_peer = false, write_fails_peer = false;
};

struct Batch {
	/* Not zeroed: each is written before it is read (a thread's first
	 * pass would otherwise clear a megabyte and more). */
	std::unique_ptr<Wqe[]> wqes{new Wqe[kBatchWqes + 1]}; // and the one being looked at
	std::unique_ptr<uint8_t[]> bounce{new uint8_t[kBatchBytes]};
	std::vector<BatchEntry> entries;
	std::vector<ProcessPiece> reads, writes;
	std::vector<uint32_t> read_owner, write_owner; // the entry of each piece
	std::vector<DirectCopy> direct;
	std::vector<std::shared_ptr<void>> keep; // what the direct copies point into
	uint64_t used = 0;

	size_t count() const { return entries.size(); }
	Wqe &next_slot() { return wqes[entries.size()]; }
	void clear()
	{
		entries.clear();
		reads.clear();
		writes.clear();
		read_owner.clear();
		write_owner.clear();
		direct.clear();
		keep.clear();
		used = 0;
	}
};

Batch &engine_batch()
{
	static thread_local std::unique_ptr<Batch> b;
	if (!b)
		b = std::make_unique<Batch>();
	return *b;
}

enum class Plan { Added, Full, Alone };

bool overlaps(const ProcessPiece &a, pid_t pid, uint64_t addr, uint64_t len)
{
	return a.pid == pid && addr < a.addr + a.len && a.addr < addr + len;
}

// What a WQE writes besides its copy: `len` bytes of its own (the copy
// engine's result) to `dst`, after the copy.
struct Tail {
	const uint8_t *data = nullptr;
	size_t len = 0;
	const std::vector<MemSegment> *dst = nullptr;
};

// Counts the pieces of `dst` written through the process; false when one is
// memory that is not there (it fails alone).
bool count_writes(const std::vector<MemSegment> &dst, size_t &pwrites, bool &direct_write)
{
	for (const MemSegment &m : dst) {
		if (m.ptr) {
			direct_write = true;
			continue;
		}
		if (m.where != MemSegment::Where::Process)
			return false;
		pwrites++;
	}
	return true;
}

// Places the writes of `dst` from the bounce bytes at `at` in the batch.
void place_writes(Batch &b, uint32_t owner, const std::vector<MemSegment> &dst, uint8_t *at)
{
	uint64_t off = 0;
	for (const MemSegment &m : dst) {
		if (!m.len)
			continue;
		if (m.ptr) {
			b.direct.push_back({m.ptr, at + off, size_t(m.len), m.may_fault, true});
			if (m.keep)
				b.keep.push_back(m.keep);
		} else {
			b.writes.push_back({m.pid, m.addr, at + off, size_t(m.len)});
			b.write_owner.push_back(owner);
		}
		off += m.len;
	}
}

// Places a WQE's copy of `len` bytes from `src` to `dst` in the batch (and
// its tail after it).
Plan place(Batch &b, Wqe &w, const std::vector<Piece> &src, const std::vector<MemSegment> &dst, uint64_t len,
	   uint32_t byte_count, uint8_t read_syn, bool read_fails_peer, uint8_t write_syn, bool write_fails_peer,
	   const Tail &tail = {})
{
	if (len > kBatchWqeBytes)
		return Plan::Alone;
	size_t preads = 0, pwrites = 0;
	bool direct_write = false;
	for (const Piece &p : src) {
		if (p.inline_data || p.seg.ptr)
			continue;
		if (p.seg.where != MemSegment::Where::Process)
			return Plan::Alone; /* host memory that is not there: fails alone */
		preads++;
	}
	if (!count_writes(dst, pwrites, direct_write))
		return Plan::Alone;
	if (tail.dst) {
		/* The tail lands after the copy, as when the WQE runs alone: not
		 * directly while the copy still goes through the process. */
		bool tail_direct = false;
		if (!count_writes(*tail.dst, pwrites, tail_direct) || (tail_direct && pwrites))
			return Plan::Alone;
		direct_write = direct_write || tail_direct;
	}
	if (b.used + len + tail.len > kBatchBytes || b.reads.size() + preads > kBatchPieces ||
	    b.writes.size() + pwrites > kBatchPieces)
		return Plan::Full;
	if (!b.writes.empty()) {
		if (direct_write || (preads && b.writes.size() > kBatchWriteChecks))
			return Plan::Full;
		for (const Piece &p : src)
			if (!p.inline_data && !p.seg.ptr)
				for (const ProcessPiece &pw : b.writes)
					if (overlaps(pw, p.seg.pid, p.seg.addr, p.len))
						return Plan::Full;
	}

	const uint32_t owner = uint32_t(b.entries.size());
	BatchEntry e;
	e.wqe = &w;
	e.byte_count = byte_count;
	e.read_syn = read_syn;
	e.read_fails_peer = read_fails_peer;
	e.write_syn = write_syn;
	e.write_fails_peer = write_fails_peer;
	e.direct_begin = b.direct.size();
	uint8_t *const at = b.bounce.get() + b.used;
	uint64_t off = 0;
	for (const Piece &p : src) {
		if (!p.len)
			continue;
		if (p.inline_data || p.seg.ptr) {
			b.direct.push_back({at + off, p.inline_data ? p.data : p.seg.ptr, size_t(p.len),
					    !p.inline_data && p.seg.may_fault, false});
			if (!p.inline_data && p.seg.keep)
				b.keep.push_back(p.seg.keep);
		} else {
			b.reads.push_back({p.seg.pid, p.seg.addr, at + off, size_t(p.len)});
			b.read_owner.push_back(owner);
		}
		off += p.len;
	}
	place_writes(b, owner, dst, at);
	if (tail.dst) {
		memcpy(at + len, tail.data, tail.len);
		place_writes(b, owner, *tail.dst, at + len);
	}
	e.direct_end = b.direct.size();
	b.used += len + tail.len;
	b.entries.push_back(e);
	return Plan::Added;
}

void as_pieces(const std::vector<MemSegment> &m, std::vector<Piece> &out)
{
	out.clear();
	for (const MemSegment &ms : m) {
		Piece p;
		p.seg = ms;
		p.len = ms.len;
		out.push_back(p);
	}
}

// The planning's lists, kept per engine thread so that taking a WQE into a
// batch allocates nothing once they have grown.
struct Scratch {
	std::vector<DataSeg> segs;
	std::vector<Piece> inl, src;
	std::vector<MemSegment> dst, seg, tail;
};

Scratch &scratch()
{
	static thread_local Scratch t;
	t.segs.clear();
	t.inl.clear();
	t.src.clear();
	t.dst.clear();
	t.seg.clear();
	t.tail.clear();
	return t;
}

// The copy engine's request on the short way (plan_direct): gather, scatter
// and result buffer all direct.
std::optional<Plan> plan_direct_mmo(Card &card, Qp &qp, Wqe &w, Batch &b)
{
	if (!qp.mmo || w.opmod != 1 || w.bytes != 4 * kSegBytes)
		return std::nullopt;
	const MmoFields f = mmo_fields(w);
	const uint32_t opaque_key = f.opaque_key, glen = f.glen, gkey = f.gkey, slen = f.slen, skey = f.skey;
	const uint64_t opaque_addr = f.opaque_addr, gaddr = f.gaddr, saddr = f.saddr;
	if (!glen || glen > slen || glen > kBatchWqeBytes)
		return std::nullopt;
	uint8_t *src = qp.tcache.direct(card.memory, qp.vhca_id, gkey, gaddr, glen, DmaOp::LocalRead, qp.pdn);
	uint8_t *dst = src ? qp.tcache.direct(card.memory, qp.vhca_id, skey, saddr, glen, DmaOp::LocalWrite, qp.pdn)
			   : nullptr;
	if (!dst || (src < dst + glen && dst < src + glen))
		return std::nullopt;
	uint8_t *result = nullptr;
	if (opaque_key && !(result = qp.tcache.direct(card.memory, qp.vhca_id, opaque_key, opaque_addr,
						       kMmoResultBytes, DmaOp::LocalWrite, qp.pdn)))
		return std::nullopt;
	if (!b.writes.empty() || b.used + kMmoResultBytes > kBatchBytes)
		return Plan::Full;
	BatchEntry e;
	e.wqe = &w;
	e.byte_count = glen;
	e.direct_begin = b.direct.size();
	b.direct.push_back({dst, src, glen, false, true});
	if (result) {
		/* The result after the copy, from the batch's bytes. */
		uint8_t *at = b.bounce.get() + b.used;
		mmo_result(at, glen);
		b.used += kMmoResultBytes;
		b.direct.push_back({result, at, kMmoResultBytes, false, true});
	}
	e.direct_end = b.direct.size();
	b.entries.push_back(e);
	return Plan::Added;
}

// The common request on a short way into the batch: an RDMA write or read
// of one data segment (or the copy engine's request) between ranges the
// daemon maps and that cannot fault (the translation cache's direct
// windows), copied straight from source to destination. The checks are
// plan()'s; anything else (no such windows, a check that fails, ranges that
// overlap) is left to plan(): nullopt.
std::optional<Plan> plan_direct(Card &card, Qp &qp, Qp *locked_peer, Wqe &w, Batch &b)
{
	if (w.opcode == kOpMmo)
		return plan_direct_mmo(card, qp, w, b);
	const bool write = w.opcode == kOpRdmaWrite;
	if ((!write && w.opcode != kOpRdmaRead) || w.bytes != 3 * kSegBytes)
		return std::nullopt;
	const uint32_t len = be32(w.buf + 2 * kSegBytes);
	if (!len || (len & kInlineFlag) || len > kBatchWqeBytes || uint64_t(len) > (uint64_t(1) << qp.log_msg_max) ||
	    (!write && qp.read_data_in_cqe && len <= kReadDataInCqe))
		return std::nullopt;
	Qp *peer = connected_peer(qp, locked_peer);
	if (!peer || !(write ? peer->rwe : peer->rre))
		return std::nullopt;
	const uint64_t raddr = be64(w.buf + 16);
	const uint32_t rkey = be32(w.buf + 24);
	const uint32_t lkey = be32(w.buf + 2 * kSegBytes + 4);
	const uint64_t laddr = be64(w.buf + 2 * kSegBytes + 8);
	uint8_t *local = qp.tcache.direct(card.memory, qp.vhca_id, lkey, laddr, len,
					  write ? DmaOp::LocalRead : DmaOp::LocalWrite, qp.pdn);
	if (!local)
		return std::nullopt;
	uint8_t *remote = qp.tcache.direct(card.memory, peer->vhca_id, rkey, raddr, len,
					   write ? DmaOp::RemoteWrite : DmaOp::RemoteRead, peer->pdn);
	if (!remote || (local < remote + len && remote < local + len))
		return std::nullopt;
	/* A direct write after a write through a process waits for the next batch. */
	if (!b.writes.empty())
		return Plan::Full;
	BatchEntry e;
	e.wqe = &w;
	e.byte_count = write ? 0 : len;
	e.direct_begin = b.direct.size();
	b.direct.push_back({write ? remote : local, write ? local : remote, len, false, true});
	e.direct_end = b.direct.size();
	b.entries.push_back(e);
	return Plan::Added;
}

// Whether `w` can join the batch, making the checks do_write and do_read
// make without their side effects: any WQE that would fail, wait or need
// more than a copy runs alone.
Plan plan(Card &card, Qp &qp, Qp *locked_peer, Wqe &w, Batch &b)
{
	if (const std::optional<Plan> p = plan_direct(card, qp, locked_peer, w, b))
		return *p;
	const bool empty = !b.count();
	switch (w.opcode) {
	case kOpNop: {
		BatchEntry e;
		e.wqe = &w;
		e.direct_begin = e.direct_end = b.direct.size();
		b.entries.push_back(e);
		return Plan::Added;
	}
	case kOpRdmaWrite: {
		if (w.bytes < 2 * kSegBytes)
			return Plan::Alone;
		const uint64_t raddr = be64(w.buf + 16);
		const uint32_t rkey = be32(w.buf + 24);
		Scratch &t = scratch();
		std::vector<DataSeg> &segs = t.segs;
		std::vector<Piece> &inl = t.inl, &src = t.src;
		uint64_t len = 0;
		if (!parse_segments(w, 2 * kSegBytes, segs, inl) || gather(card, qp, segs, inl, src, len) ||
		    len > (uint64_t(1) << qp.log_msg_max))
			return Plan::Alone;
		Qp *peer = connected_peer(qp, locked_peer);
		if (!peer)
			return Plan::Alone;
		std::vector<MemSegment> &dst = t.dst;
		if (len && (!peer->rwe || resolve_range(card, qp.tcache, peer->vhca_id, peer->pdn, rkey, raddr, len,
							DmaOp::RemoteWrite, dst)))
			return Plan::Alone;
		const Plan p = place(b, w, src, dst, len, 0, kSynLocalProtection, false, kSynRemoteAccess, true);
		return p == Plan::Full && empty ? Plan::Alone : p;
	}
	case kOpRdmaRead: {
		if (w.bytes < 2 * kSegBytes)
			return Plan::Alone;
		const uint64_t raddr = be64(w.buf + 16);
		const uint32_t rkey = be32(w.buf + 24);
		Scratch &t = scratch();
		std::vector<DataSeg> &segs = t.segs;
		std::vector<Piece> &inl = t.inl;
		if (!parse_segments(w, 2 * kSegBytes, segs, inl) || !inl.empty())
			return Plan::Alone;
		uint64_t len = 0;
		for (const DataSeg &s : segs)
			len += s.byte_count;
		if (len > (uint64_t(1) << qp.log_msg_max) || (qp.read_data_in_cqe && len <= kReadDataInCqe))
			return Plan::Alone;
		std::vector<MemSegment> &dst = t.dst, &m = t.seg;
		for (const DataSeg &s : segs)
			if (s.byte_count && resolve_range(card, qp.tcache, qp.vhca_id, qp.pdn, s.key, s.addr, s.byte_count,
							  DmaOp::LocalWrite, dst))
				return Plan::Alone;
		Qp *peer = connected_peer(qp, locked_peer);
		if (!peer)
			return Plan::Alone;
		if (len && (!peer->rre || resolve_range(card, qp.tcache, peer->vhca_id, peer->pdn, rkey, raddr, len,
							DmaOp::RemoteRead, m)))
			return Plan::Alone;
		as_pieces(m, t.src);
		const Plan p = place(b, w, t.src, dst, len, uint32_t(len), kSynRemoteAccess, true,
				     kSynLocalProtection, false);
		return p == Plan::Full && empty ? Plan::Alone : p;
	}
	case kOpMmo: {
		/* do_mmo's checks; its result goes after the copy as the WQE's tail. */
		if (!qp.mmo || w.opmod != 1 || w.bytes < 4 * kSegBytes)
			return Plan::Alone;
		const MmoFields f = mmo_fields(w);
		const uint32_t opaque_key = f.opaque_key, glen = f.glen, gkey = f.gkey, slen = f.slen, skey = f.skey;
		const uint64_t opaque_addr = f.opaque_addr, gaddr = f.gaddr, saddr = f.saddr;
		if (glen > slen)
			return Plan::Alone;
		Scratch &t = scratch();
		if (glen && (resolve_range(card, qp.tcache, qp.vhca_id, qp.pdn, gkey, gaddr, glen, DmaOp::LocalRead,
					   t.seg) != 0 ||
			     resolve_range(card, qp.tcache, qp.vhca_id, qp.pdn, skey, saddr, glen, DmaOp::LocalWrite,
					   t.dst) != 0))
			return Plan::Alone;
		if (opaque_key && resolve_range(card, qp.tcache, qp.vhca_id, qp.pdn, opaque_key, opaque_addr,
						kMmoResultBytes, DmaOp::LocalWrite, t.tail) != 0)
			return Plan::Alone;
		as_pieces(t.seg, t.src);
		uint8_t result[kMmoResultBytes];
		mmo_result(result, glen);
		Tail tail;
		if (opaque_key)
			tail = {result, sizeof(result), &t.tail};
		const Plan p = place(b, w, t.src, t.dst, glen, glen, kSynLocalProtection, false, kSynLocalProtection,
				     false, tail);
		return p == Plan::Full && empty ? Plan::Alone : p;
	}
	default:
		return Plan::Alone;
	}
}

// Runs the batch's copies and completes its WQEs in order; empties it.
// False when a WQE failed (the QP is in ERR then).
bool finish_batch(Card &card, Qp &qp, Qp *peer, Batch &b, PassResult &r)
{
	const size_t count = b.count();
	size_t limit = count; /* the WQEs before it complete */
	uint8_t syndrome = 0;
	bool fails_peer = false;
	int err = 0;
	const size_t nr = process_copy_pieces(b.reads.data(), b.reads.size(), false, err);
	if (nr < b.reads.size()) {
		limit = b.read_owner[nr];
		syndrome = b.entries[limit].read_syn;
		fails_peer = b.entries[limit].read_fails_peer;
	}
	for (size_t i = 0; i < limit; i++)
		for (size_t d = b.entries[i].direct_begin; d < b.entries[i].direct_end; d++) {
			const DirectCopy &c = b.direct[d];
			if (copy_mem(c.dst, c.src, c.len, c.may_fault) == 0)
				continue;
			/* A peer's memory went from under its mapping: this WQE fails. */
			limit = i;
			syndrome = c.write ? b.entries[i].write_syn : b.entries[i].read_syn;
			fails_peer = c.write ? b.entries[i].write_fails_peer : b.entries[i].read_fails_peer;
			break;
		}
	size_t writes = 0;
	while (writes < b.writes.size() && b.write_owner[writes] < limit)
		writes++;
	const size_t nw = process_copy_pieces(b.writes.data(), writes, true, err);
	if (nw < writes) {
		limit = b.write_owner[nw];
		syndrome = b.entries[limit].write_syn;
		fails_peer = b.entries[limit].write_fails_peer;
	}

	qp.waiting = false;
	qp.waits_for_peer.store(false, std::memory_order_relaxed);
	r.work = true;
	for (size_t i = 0; i < limit; i++) {
		const BatchEntry &e = b.entries[i];
		if (e.wqe->flags & kCtrlCqUpdate) {
			Outcome o = ok(e.byte_count);
			push_send_cqe(card, qp, e.wqe, e.wqe->index, kCqeReq, 0, &o);
		}
		qp.sq_ci += e.wqe->bbs;
	}
	const bool failed = limit < count;
	if (failed) {
		const Wqe &w = *b.entries[limit].wqe;
		if (fails_peer && peer)
			peer_error(card, *peer);
		push_send_cqe(card, qp, &w, w.index, kCqeReqErr, syndrome, nullptr);
		qp.sq_ci += w.bbs;
		qp_set_state(card, qp, QpState::Err);
	}
	b.clear();
	return !failed;
}

// Completes everything posted to a QP in ERR with a flush error.
void flush(Card &card, Qp &qp, PassResult &r)
{
	if (qp.sq_wqe_cnt) {
		uint32_t v = 0;
		if (qp.ring.load32(card.memory, qp.dbr_off + kDbrSend, v) == 0) {
			const uint32_t pi = be32_at(&v) & 0xffff;
			uint32_t outstanding = (pi - qp.sq_ci) & 0xffff;
			if (outstanding > qp.sq_wqe_cnt) {
				/* A doorbell record past the ring: nothing in it can be trusted. */
				qp.sq_ci += outstanding;
				outstanding = 0;
			}
			while (outstanding) {
				Wqe w;
				uint32_t bbs = 1;
				const Wqe *wp = nullptr;
				if (read_wqe(card, qp, qp.sq_ci, outstanding, w)) {
					bbs = w.bbs;
					wp = &w;
				}
				push_send_cqe(card, qp, wp, uint16_t(qp.sq_ci), kCqeReqErr, kSynWrFlushed, nullptr);
				qp.sq_ci += bbs;
				outstanding -= bbs;
				r.work = true;
			}
		}
	}
	const int64_t posted = receives_posted(card, qp);
	if (posted < 0) {
		uint32_t v = 0;
		qp.ring.load32(card.memory, qp.dbr_off + kDbrRecv, v);
		qp.rq_ci = be32_at(&v) & 0xffff;
		return;
	}
	for (int64_t i = 0; i < posted; i++) {
		push_recv_cqe(card, qp, kCqeRespErr, kSynWrFlushed, 0, 0, false);
		qp.rq_ci++;
		r.work = true;
	}
}

// The time a wait may last: the transport timeout times the retries, or the
// peer's RNR timer times the RNR retries (7: without end).
void start_wait(Qp &qp, const Outcome &o)
{
	const auto now = Clock::now();
	if (o.rnr) {
		qp.wait_forever = qp.rnr_retry == 7;
		qp.wait_until = now + std::chrono::microseconds(uint64_t(kRnrTimerUs[o.rnr_timer & 31]) * (qp.rnr_retry + 1));
	} else {
		/* 4.096 us x 2^timeout per try; timeout 0 waits without end. */
		qp.wait_forever = qp.ack_timeout == 0;
		const uint64_t ns = 4096ull << std::min<uint8_t>(qp.ack_timeout, 31);
		qp.wait_until = now + std::chrono::nanoseconds(ns * (qp.retry_count + 1u));
	}
	qp.waiting = true;
}

void run_send_queue(Card &card, Qp &qp, Qp *locked_peer, PassResult &r)
{
	if (!qp.sq_wqe_cnt)
		return;
	Batch &b = engine_batch();
	b.clear();
	struct Release {
		~Release() { scratch(); } /* lets go of what the last planning resolved */
	} release;
	uint32_t ci = qp.sq_ci; /* the next WQE to take; qp.sq_ci: the next to complete */
	int taken = 0;
	while (qp.state == QpState::Rts) {
		uint32_t v = 0;
		const bool loaded = qp.ring.load32(card.memory, qp.dbr_off + kDbrSend, v) == 0;
		const uint32_t pi = be32_at(&v) & 0xffff;
		const uint32_t outstanding = (pi - qp.sq_ci) & 0xffff;
		if (b.count()) {
			/* Take the next WQE into the batch if it can join; else run the batch. */
			const uint32_t pending = (ci - qp.sq_ci) & 0xffff;
			Wqe &next = b.next_slot();
			if (loaded && outstanding > pending && outstanding <= qp.sq_wqe_cnt && taken < kWqesPerPass &&
			    b.count() < kBatchWqes && read_wqe(card, qp, ci, outstanding - pending, next) &&
			    plan(card, qp, locked_peer, next, b) == Plan::Added) {
				ci += next.bbs;
				taken++;
				continue;
			}
			finish_batch(card, qp, locked_peer, b, r);
			ci = qp.sq_ci;
			continue;
		}
		if (!loaded)
			return;
		if (taken >= kWqesPerPass)
			break;
		if (!outstanding) {
			qp.waiting = false;
			return;
		}
		Wqe &w = b.next_slot();
		if (outstanding > qp.sq_wqe_cnt || !read_wqe(card, qp, qp.sq_ci, outstanding, w)) {
			push_send_cqe(card, qp, nullptr, uint16_t(qp.sq_ci), kCqeReqErr, kSynLocalQpOp, nullptr);
			qp.sq_ci++;
			qp_set_state(card, qp, QpState::Err);
			r.work = true;
			break;
		}
		taken++;
		if (plan(card, qp, locked_peer, w, b) == Plan::Added) {
			ci = qp.sq_ci + w.bbs;
			continue;
		}
		Outcome o;
		switch (w.opcode) {
		case kOpNop:
			o = ok();
			break;
		case kOpSend:
		case kOpSendImm:
			o = do_send(card, qp, locked_peer, w);
			break;
		case kOpRdmaWrite:
		case kOpRdmaWriteImm:
			o = do_write(card, qp, locked_peer, w);
			break;
		case kOpRdmaRead:
			o = do_read(card, qp, locked_peer, w);
			break;
		case kOpMmo:
			o = do_mmo(card, qp, w);
			break;
		default:
			o = fail(kSynLocalQpOp);
			break;
		}
		if (o.kind == Kind::Wait) {
			const bool expired = qp.waiting && !qp.wait_forever && Clock::now() >= qp.wait_until;
			if (!expired) {
				if (!qp.waiting)
					start_wait(qp, o);
				qp.waits_for_peer.store(true, std::memory_order_release);
				if (qp.wait_forever)
					r.poll = true; /* the peer's engine rings when it changes */
				else if (!r.deadline || qp.wait_until < *r.deadline)
					r.deadline = qp.wait_until;
				return;
			}
			o = fail(o.rnr ? kSynRnrRetryExceeded : kSynRetryExceeded);
		}
		qp.waiting = false;
		qp.waits_for_peer.store(false, std::memory_order_relaxed);
		r.work = true;
		if (o.kind == Kind::Error) {
			push_send_cqe(card, qp, &w, w.index, kCqeReqErr, o.syndrome, nullptr);
			qp.sq_ci += w.bbs;
			qp_set_state(card, qp, QpState::Err);
			break;
		}
		if (w.flags & kCtrlCqUpdate)
			push_send_cqe(card, qp, &w, w.index, kCqeReq, 0, &o);
		qp.sq_ci += w.bbs;
	}
	if (qp.state == QpState::Err)
		flush(card, qp, r);
	else if (qp.state == QpState::Rts)
		r.work = true; /* more than one pass's worth: come back at once */
}

} // namespace

void RcEngines::serve(EngineQueue &q, PassResult &r)
{
	if (auto *cq = dynamic_cast<Cq *>(&q)) {
		/* An arm doorbell rang (a verbs arm request), or a watched page. */
		if (cq->ring.mapped()) {
			uint32_t direct = 0;
			if (cq->ring.load32(card_.memory, cq->dbr_off + kDbrDirect, direct) == 0 && direct &&
			    !cq->watched.load(std::memory_order_relaxed) && card_.queues.wq()) {
				if (auto ref = card_.queues.cq_ref(cq->cqn); ref.get() == cq)
					card_.queues.wq()->adopt(ref);
			}
		}
		if (cq->arm_reg)
			take_arm(card_, cq->arm_reg);
		return;
	}
	auto *qp = dynamic_cast<Qp *>(&q);
	if (!qp)
		return;
	uint32_t remote;
	{
		std::lock_guard<std::mutex> lk(qp->mu);
		remote = qp->remote_qpn;
	}
	/* The QP and its peer are locked together (the transport changes both). */
	std::shared_ptr<Qp> peer = remote ? card_.queues.qp_ref(remote) : nullptr;
	Qp *pp = peer.get();
	if (pp && pp != qp) {
		std::scoped_lock lk(qp->mu, pp->mu);
		qp_progress(card_, *qp, pp, r);
		qp->tcache.release(); /* the pass's pieces are done with */
	} else {
		std::lock_guard<std::mutex> lk(qp->mu);
		qp_progress(card_, *qp, pp, r);
		qp->tcache.release();
	}
	if (qp->ring.mapped()) {
		uint32_t direct = 0;
		if (qp->ring.load32(card_.memory, qp->dbr_off + kDbrDirect, direct) == 0 && direct &&
		    !qp->watched.load(std::memory_order_relaxed) && card_.queues.wq()) {
			/* Its doorbells come by plain stores: the work-queue engine notices them. */
			if (auto ref = card_.queues.qp_ref(qp->qpn); ref.get() == qp)
				card_.queues.wq()->adopt(ref);
		}
	}
	/* A peer that waits for this QP (a receive, a connection) looks again. */
	if (pp && pp != qp && pp->waits_for_peer.load(std::memory_order_acquire))
		pp->notify();
}

void qp_progress(Card &card, Qp &qp, Qp *peer, PassResult &r)
{
	switch (qp.state) {
	case QpState::Rts:
		run_send_queue(card, qp, peer, r);
		break;
	case QpState::Err:
		flush(card, qp, r);
		break;
	default:
		break;
	}
}

} // namespace qorsim
