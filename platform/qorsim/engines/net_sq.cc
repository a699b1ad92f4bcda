// The send engine of an SF's network send queues (model/net_sq.h): the
// WQEs posted up to the producer counter run when the counter's doorbell
// rings, on the ringing thread, in order:
//   0x0a send: an Ethernet segment and the data segments of one frame;
//   0x0e LSO: an Ethernet segment with the MSS and the header's first two
//        bytes, the rest of the header inline in 16-byte segments, then data
//        segments; the frame leaves cut into TCP segments;
//   0x29 multi-packet send: an Ethernet segment, then one frame per data
//        segment;
//   0x32 copy: the bytes of the source data segment written to the
//        destination data segment (segments 2 and 3).
// The Ethernet segment's checksum flags (0xc0) fill the IP and TCP/UDP
// checksums. A WQE that asks for a completion (control byte 11, 0x08)
// writes one CQE naming its index. Everything in a WQE is the device's
// input: a segment count beyond the WQE's blocks, a segment the key does not
// reach or a frame the wire cannot carry fails the WQE with an error CQE
// (opcode 13) and stops the queue.
#include <algorithm>
#include <cerrno>
#include <cstring>
#include <vector>

#include "engines/engine.h"
#include "engines/virtio_net.h"
#include "model/card.h"
#include "model/wire_port.h"

namespace qorsim {

namespace {

constexpr uint8_t kOpSend = 0x0a, kOpLso = 0x0e, kOpMpw = 0x29, kOpCopy = 0x32;
constexpr uint8_t kCsumL3L4 = 0xc0;
constexpr uint8_t kSynLocalLength = 0x01, kSynLocalProt = 0x04, kSynBadOpcode = 0x02;
constexpr size_t kLsoMax = 65536 + 256;

uint16_t be16(const uint8_t *p)
{
	return uint16_t(p[0] << 8 | p[1]);
}

uint32_t be32(const uint8_t *p)
{
	return uint32_t(p[0]) << 24 | uint32_t(p[1]) << 16 | uint32_t(p[2]) << 8 | p[3];
}

uint64_t be64(const uint8_t *p)
{
	return uint64_t(be32(p)) << 32 | be32(p + 4);
}

class SqWire : public vnet::FrameSink {
public:
	explicit SqWire(NetSq &sq) : sq_(sq) {}
	void emit(const uint8_t *frame, size_t len) override
	{
		if (sq_.wire)
			sq_.wire->send(frame, len);
	}

private:
	NetSq &sq_;
};

struct Run {
	Card &card;
	NetSq &sq;
	std::vector<uint8_t> wqe, frame, scratch;
};

// The bytes a data segment names, appended to `out`. False when the key
// does not reach them or the frame would grow beyond `max`.
bool gather(Run &r, const uint8_t *seg, std::vector<uint8_t> &out, size_t max)
{
	const uint32_t len = be32(seg);
	if (len > max || out.size() > max - len)
		return false;
	const size_t at = out.size();
	out.resize(at + len);
	return len == 0 || r.card.memory.dma_read(r.sq.vhca_id, be32(seg + 4), be64(seg + 8), out.data() + at, len) == 0;
}

// One frame as the Ethernet segment's flags say: checksums filled, or as it is.
bool send_frame(Run &r, std::vector<uint8_t> &f, bool csum)
{
	if (f.size() < 14 || f.size() > vnet::kFrameMax)
		return false;
	if (csum) {
		int ip = 0;
		vnet::hw_csum_fill(f.data(), f.size(), ip);
	}
	SqWire sink(r.sq);
	sink.emit(f.data(), f.size());
	return true;
}

// The WQE's segments in `r.wqe` (ds of them): 0 or an error syndrome.
uint8_t execute(Run &r, uint8_t opcode, uint32_t ds)
{
	const uint8_t *w = r.wqe.data();
	const bool csum = (w[16 + 4] & kCsumL3L4) == kCsumL3L4;
	switch (opcode) {
	case kOpSend: {
		if (ds < 2)
			return kSynLocalLength;
		r.frame.clear();
		for (uint32_t s = 2; s < ds; s++)
			if (!gather(r, w + 16 * s, r.frame, vnet::kFrameMax))
				return kSynLocalProt;
		return send_frame(r, r.frame, csum) ? 0 : kSynLocalLength;
	}
	case kOpMpw: {
		if (ds < 2)
			return kSynLocalLength;
		for (uint32_t s = 2; s < ds; s++) {
			r.frame.clear();
			if (!gather(r, w + 16 * s, r.frame, vnet::kFrameMax))
				return kSynLocalProt;
			if (!send_frame(r, r.frame, csum))
				return kSynLocalLength;
		}
		return 0;
	}
	case kOpLso: {
		const uint16_t mss = be16(w + 16 + 6), hlen = be16(w + 16 + 12);
		const uint32_t hsegs = hlen > 2 ? (hlen - 2 + 15) / 16 : 0;
		if (hlen < 14 || 2 + hsegs > ds || mss == 0)
			return kSynLocalLength;
		r.frame.assign(w + 16 + 14, w + 16 + 16);
		r.frame.insert(r.frame.end(), w + 32, w + 32 + (hlen - 2));
		for (uint32_t s = 2 + hsegs; s < ds; s++)
			if (!gather(r, w + 16 * s, r.frame, kLsoMax))
				return kSynLocalProt;
		int ip = 0;
		uint8_t *f = r.frame.data();
		vnet::hw_csum_fill(f, r.frame.size(), ip);
		vnet::NetHdr h{};
		h.gso_type = ip == 4 ? vnet::kGsoTcpV4 : ip == 6 ? vnet::kGsoTcpV6 : vnet::kGsoNone;
		h.gso_size = mss;
		h.hdr_len = hlen;
		if (h.gso_type == vnet::kGsoNone)
			return kSynLocalLength;
		SqWire sink(r.sq);
		const vnet::TxOffloads off{true, true, true};
		return vnet::tx_frames(h, f, r.frame.size(), off, sink, r.scratch) == vnet::TxVerdict::Sent
			       ? 0
			       : kSynLocalLength;
	}
	case kOpCopy: {
		if (ds < 4)
			return kSynLocalLength;
		const uint8_t *src = w + 32, *dst = w + 48;
		const uint32_t len = be32(src);
		if (len != be32(dst) || len > 64)
			return kSynLocalLength;
		uint8_t buf[64];
		if (r.card.memory.dma_read(r.sq.vhca_id, be32(src + 4), be64(src + 8), buf, len) != 0 ||
		    r.card.memory.dma_write(r.sq.vhca_id, be32(dst + 4), be64(dst + 8), buf, len) != 0)
			return kSynLocalProt;
		return 0;
	}
	default:
		return kSynBadOpcode;
	}
}

void complete(Run &r, uint16_t wqe_index, uint8_t opcode, uint8_t syndrome)
{
	std::shared_ptr<Cq> cq = r.card.queues.cq_ref(r.sq.cqn);
	if (!cq)
		return;
	CqeInfo c;
	c.opcode = syndrome ? wqe::kCqeReqErr : wqe::kCqeReq;
	c.wqe_opcode = opcode;
	c.syndrome = syndrome;
	c.qpn = r.sq.sqn;
	c.wqe_counter = wqe_index;
	cq_push(r.card, *cq, c);
}

} // namespace

int net_sq_doorbell(Card &card, NetSq &sq, uint32_t pi)
{
	std::lock_guard<std::mutex> lk(sq.mu);
	const uint32_t bbs = 1u << sq.log_bbs;
	const uint16_t posted = uint16_t(pi - sq.ci);
	if (posted > bbs)
		return -EINVAL;
	if (sq.error)
		return 0;
	Run r{card, sq, {}, {}, {}};
	while (uint16_t(pi - sq.ci) != 0) {
		const uint16_t left = uint16_t(pi - sq.ci);
		const uint32_t slot = sq.ci & (bbs - 1);
		uint8_t ctrl[16];
		if (card.memory.umem_read(sq.umem_id, sq.ring_off + uint64_t(slot) * 64, ctrl, sizeof(ctrl)) != 0) {
			sq.error = true;
			break;
		}
		const uint8_t opcode = ctrl[3];
		const uint16_t index = be16(ctrl + 1);
		const uint32_t ds = ctrl[7];
		const uint32_t blocks = std::max<uint32_t>(1, (ds + 3) / 4);
		uint8_t syndrome = 0;
		if (ds == 0 || blocks > left) {
			syndrome = kSynLocalLength;
		} else {
			/* The WQE's blocks, continuing at the ring's start. */
			r.wqe.assign(size_t(ds) * 16, 0);
			for (uint32_t b = 0; b < blocks && !syndrome; b++) {
				const size_t n = std::min<size_t>(64, r.wqe.size() - size_t(b) * 64);
				const uint64_t off = sq.ring_off + uint64_t((slot + b) & (bbs - 1)) * 64;
				if (card.memory.umem_read(sq.umem_id, off, r.wqe.data() + size_t(b) * 64, n) != 0)
					syndrome = kSynLocalProt;
			}
			if (!syndrome)
				syndrome = execute(r, opcode, ds);
		}
		if (syndrome) {
			sq.error = true;
			complete(r, index, opcode, syndrome);
			break;
		}
		if (ctrl[11] & wqe::kCtrlCqUpdate)
			complete(r, index, opcode, 0);
		sq.ci = uint16_t(sq.ci + blocks);
	}
	return 0;
}

} // namespace qorsim
