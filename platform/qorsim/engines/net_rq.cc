// The receive engine of an SF's network RQs (model/net_rq.h): a frame the
// SF's steering sends to a ready RQ fills the next WQE the doorbell record
// counts as posted and completes it with a 64-byte CQE (opcode 2: the byte
// count, the WQE counter, the TIR's hash and its type, the checksum verdict
// and whether an L4 header is there). The WQE's data segments {byte count,
// key, address} are scattered in order; a frame longer than they hold is
// cut to them (the CQE counts the bytes placed). Everything in a WQE is
// the device's input: a segment the key does not reach completes the WQE
// in error (opcode 14, local protection) and puts the RQ in error. With no
// WQE posted the frame is dropped and counted; an RQ in error takes nothing.
#include <algorithm>
#include <cstring>

#include "engines/engine.h"
#include "engines/virtio_net.h"
#include "model/card.h"
#include "model/net_rq.h"
#include "model/steering.h"

namespace qorsim {

namespace {

constexpr uint8_t kRqReady = 1, kRqError = 3;
constexpr uint8_t kCsumL4Good = 0x04;
constexpr uint8_t kL4Present = 0x10;
constexpr uint32_t kSegBytes = 16;
constexpr uint32_t kMaxSegs = 64; // a WQE of 1 KiB at most is read

uint32_t be32_of(const uint8_t *p)
{
	return uint32_t(p[0]) << 24 | uint32_t(p[1]) << 16 | uint32_t(p[2]) << 8 | p[3];
}

void complete(Card &card, NetRq &rq, const CqeInfo &c)
{
	if (std::shared_ptr<Cq> cq = card.queues.cq_ref(rq.cqn))
		cq_push(card, *cq, c);
}

} // namespace

bool net_rq_receive(Card &card, NetRq &rq, const uint8_t *frame, size_t len, uint32_t hash, uint8_t hash_type)
{
	std::lock_guard<std::mutex> lk(rq.mu);
	if (rq.state != kRqReady)
		return false;
	uint32_t dbr = 0;
	if (rq.dbr.load32(card.memory, rq.dbr_off, dbr) != 0)
		return false;
	const uint32_t depth = 1u << rq.log_depth;
	const uint16_t posted = uint16_t(be32_of(reinterpret_cast<const uint8_t *>(&dbr)));
	/* A record more than a ring ahead names WQEs that are not there. */
	if (posted == rq.wqe_counter || uint16_t(posted - rq.wqe_counter) > depth) {
		rq.out_of_buffer++;
		return false;
	}
	const uint16_t index = rq.wqe_counter;
	CqeInfo c;
	c.qpn = rq.rqn;
	c.wqe_counter = index;
	const uint32_t segs = std::min<uint32_t>(1u << (rq.log_stride - 4), kMaxSegs);
	uint8_t w[kMaxSegs * kSegBytes];
	const uint64_t off = rq.ring_off + (uint64_t(index & (depth - 1)) << rq.log_stride);
	uint8_t syndrome = rq.ring.read(card.memory, off, w, segs * kSegBytes) ? wqe::kSynLocalProtection : 0;
	size_t placed = 0;
	for (uint32_t s = 0; s < segs && placed < len && !syndrome; s++) {
		const uint8_t *seg = w + s * kSegBytes;
		const size_t n = std::min<size_t>(be32_of(seg), len - placed);
		const uint64_t addr = uint64_t(be32_of(seg + 8)) << 32 | be32_of(seg + 12);
		if (n && card.memory.dma_write(rq.vhca_id, be32_of(seg + 4), addr, frame + placed, n) != 0)
			syndrome = wqe::kSynLocalProtection;
		placed += n;
	}
	rq.wqe_counter++;
	if (syndrome) {
		c.opcode = wqe::kCqeRespErr;
		c.syndrome = syndrome;
		rq.state = kRqError;
		complete(card, rq, c);
		return false;
	}
	c.opcode = wqe::kCqeRespSend;
	c.byte_count = uint32_t(placed);
	c.rx_hash = hash;
	c.rx_hash_type = hash_type;
	const std::optional<FrameHeaders> h = parse_frame(frame, len);
	if (h && h->l4) {
		c.l4_hdr_type = kL4Present;
		c.csum_ok = vnet::rx_csum_valid(frame, len) ? kCsumL4Good : 0;
	}
	complete(card, rq, c);
	return true;
}

} // namespace qorsim
