// The Ethernet-frame virtio queues (offload type 0) of the virtio engine: a
// ready queue's engine thread moves frames between the host driver's split
// rings and the wire, woken by the host's notifications (transmit) and by
// the classifier (receive).
//
// Transmit (odd queue index): each chain made available since the hardware
// available index is walked (at most the ring's size of descriptors, every
// index and length checked), its bytes gathered, the virtio-net header taken
// off and the packet sent through the queue's TIS onto its device's wire,
// with the checksum and TCP segmentation the header asks for when the
// object's `tx_csum`, `tso_ipv4` and `tso_ipv6` allow them
// (engines/virtio_net.h). A frame that cannot leave (no TIS, an offload the
// object does not allow, a chain shorter than the header or longer than a
// segmentation frame) is counted as dropped; its chain completes all the same.
//
// Receive (even index): the frames steering handed the queue are placed on
// the next available chains, all of them device-writable: one chain per
// frame, or with `mrg_rxbuf` as many as the frame needs, the header's
// `num_buffers` saying how many. The header carries DATA_VALID when
// `rx_csum` is on and the frame's checksums hold. A frame that finds too few
// buffers is dropped and counted, and the buffers stay for the next one.
//
// Both complete the used ring (the elements, then the index), count into the
// counters object and, in MSI-X event mode, raise the queue's vector once a
// turn unless the driver set VIRTQ_AVAIL_F_NO_INTERRUPT. A bad chain (an
// index outside the ring, a loop, an indirect descriptor, a descriptor of
// the wrong direction), a ring or buffer the key does not reach, or an
// available index more than a ring ahead put the queue in ERR with its
// error type; what the turn completed before stays completed. Packed rings
// are not served (no frame moves on them).
#include <algorithm>
#include <cstring>
#include <vector>

#include "engines/engine.h"
#include "engines/virtio_net.h"
#include "engines/virtq_ring.h"
#include "model/card.h"
#include "model/virtq.h"

namespace qorsim {

namespace {

constexpr uint16_t kAvailNoInterrupt = 1;
constexpr size_t kTurn = 256; // chains or frames of one turn: every queue of the thread gets its turn

struct Used {
	uint32_t id, len;
};

size_t hdr_bytes(const Virtq &q)
{
	/* A legacy driver without merged buffers has no num_buffers field. */
	return q.v1_0 || q.mrg_rxbuf ? sizeof(vnet::NetHdr) : sizeof(vnet::NetHdr) - 2;
}

void chain_failed(Virtq &q, vnet::ChainError e)
{
	if (e == vnet::ChainError::Read) {
		virtq_to_error(q, kVirtqErrRing);
		return;
	}
	if (q.ctrs) {
		if (e == vnet::ChainError::TooLong)
			q.ctrs->exceed_max_chain++;
		else
			q.ctrs->bad_desc_errors++;
	}
	virtq_to_error(q, kVirtqErrBadDesc);
}

void buffer_failed(Virtq &q)
{
	if (q.ctrs)
		q.ctrs->invalid_buffer++;
	virtq_to_error(q, kVirtqErrBuffer);
}

vnet::ChainError walk(Card &card, Virtq &q, uint16_t head, bool device_writes, uint64_t max_bytes,
		      std::vector<vnet::Desc> &chain, uint64_t &total)
{
	auto read = [&](uint16_t idx, vnet::Desc &d) {
		return ring_read(card, q, q.desc + sizeof(vnet::Desc) * uint64_t(idx), &d, sizeof(d)) == 0;
	};
	return vnet::walk_split_chain(head, q.size, device_writes, max_bytes, read, chain, total);
}

// The available index and how many chains it holds past the hardware index;
// false (the queue in ERR) when it cannot be read or is more than a ring ahead.
bool pending_chains(Card &card, Virtq &q, uint16_t &pending)
{
	uint16_t avail_idx = 0;
	if (ring_load16(card, q, q.avail + 2, avail_idx) != 0) {
		virtq_to_error(q, kVirtqErrRing);
		return false;
	}
	pending = uint16_t(avail_idx - q.hw_avail);
	if (pending > q.size) {
		virtq_to_error(q, kVirtqErrAvailIdx);
		return false;
	}
	return true;
}

bool avail_head(Card &card, Virtq &q, uint16_t n, uint16_t &head)
{
	if (ring_load16(card, q, q.avail + 4 + 2 * uint64_t(uint16_t(q.hw_avail + n) % q.size), head) != 0) {
		virtq_to_error(q, kVirtqErrRing);
		return false;
	}
	return true;
}

// Puts the elements on the used ring, publishes them with the index and
// raises the vector unless the driver asked for no interrupts.
void complete(Card &card, Virtq &q, const std::vector<Used> &done)
{
	if (done.empty())
		return;
	uint16_t used = q.hw_used;
	for (const Used &u : done) {
		const uint64_t elem = q.used + 4 + 8 * uint64_t(used % q.size);
		if (ring_write(card, q, elem, &u, sizeof(u)) != 0) {
			virtq_to_error(q, kVirtqErrRing);
			return;
		}
		used++;
	}
	uint16_t flags = 0;
	if (ring_store16(card, q, q.used + 2, used) != 0) {
		virtq_to_error(q, kVirtqErrRing);
		return;
	}
	q.hw_used = used;
	if (q.ctrs)
		q.ctrs->completed_desc += done.size();
	/* The driver's flags only after the index is out (it re-enables
	 * interrupts, then looks at the index once more). */
	__atomic_thread_fence(__ATOMIC_SEQ_CST);
	if (ring_load16(card, q, q.avail, flags) != 0) {
		virtq_to_error(q, kVirtqErrRing);
		return;
	}
	if (q.event_mode == 2 && !(flags & kAvailNoInterrupt))
		card.msix.raise(q.fn_vhca, uint16_t(q.event_qpn_or_msix));
}

// Counts each frame that leaves and hands it to the wire.
class WireSink : public vnet::FrameSink {
public:
	explicit WireSink(Virtq &q) : q_(q) {}
	void emit(const uint8_t *frame, size_t len) override
	{
		q_.wire->send(frame, len);
		q_.traffic.tx_frames.fetch_add(1, std::memory_order_relaxed);
	}

private:
	Virtq &q_;
};

void tx_serve(Card &card, Virtq &q, PassResult &r)
{
	static thread_local std::vector<vnet::Desc> chain;
	static thread_local std::vector<uint8_t> bytes, scratch;
	static thread_local std::vector<Used> done;
	done.clear();
	uint16_t pending = 0;
	if (!pending_chains(card, q, pending))
		return;
	const size_t hlen = hdr_bytes(q);
	const vnet::TxOffloads off{q.tx_csum, q.tso_ipv4, q.tso_ipv6};
	WireSink sink(q);
	const uint16_t n = uint16_t(std::min<size_t>(pending, kTurn));
	uint16_t taken = 0;
	for (; taken < n; taken++) {
		uint16_t head = 0;
		if (!avail_head(card, q, taken, head))
			break;
		uint64_t total = 0;
		const vnet::ChainError e = walk(card, q, head, false, vnet::kTxChainMax, chain, total);
		if (e != vnet::ChainError::None && e != vnet::ChainError::TooLarge) {
			chain_failed(q, e);
			break;
		}
		bool sent = false;
		if (e == vnet::ChainError::None && total >= hlen) {
			bytes.resize(total);
			size_t at = 0;
			bool ok = true;
			for (const vnet::Desc &d : chain) {
				if (d.len && ring_read(card, q, d.addr, bytes.data() + at, d.len) != 0) {
					ok = false;
					break;
				}
				at += d.len;
			}
			if (!ok) {
				buffer_failed(q);
				break;
			}
			vnet::NetHdr h{};
			memcpy(&h, bytes.data(), hlen);
			sent = q.wire && vnet::tx_frames(h, bytes.data() + hlen, total - hlen, off, sink, scratch) ==
						 vnet::TxVerdict::Sent;
		}
		if (!sent)
			q.traffic.tx_dropped.fetch_add(1, std::memory_order_relaxed);
		done.push_back({head, 0});
	}
	q.hw_avail = uint16_t(q.hw_avail + done.size());
	if (q.ctrs)
		q.ctrs->received_desc += done.size();
	complete(card, q, done);
	if (q.state == kVirtqRdy && taken == kTurn)
		r.work = true;
}

// Receive: the chains one frame takes, flattened, with where each chain ends.
struct RxPlace {
	std::vector<vnet::Desc> descs;
	std::vector<std::pair<uint16_t, size_t>> chains; // head, end in descs
};

enum class Place { Placed, NoBuffer, Failed };

// Places one frame on the chains from the available ring's `taken`-th
// entry on; `taken` advances past the chains used.
Place rx_place(Card &card, Virtq &q, const std::vector<uint8_t> &frame, uint16_t &pending, uint16_t &taken,
	       RxPlace &p, std::vector<Used> &done)
{
	static thread_local std::vector<vnet::Desc> chain;
	const size_t hlen = hdr_bytes(q);
	const uint64_t need = hlen + frame.size();
	p.descs.clear();
	p.chains.clear();
	uint64_t room = 0;
	while (room < need) {
		if (!q.mrg_rxbuf && !p.chains.empty())
			return Place::NoBuffer; /* one chain per frame, and it is too small */
		if (uint16_t(taken + p.chains.size()) == pending) {
			/* The driver may have posted more meanwhile. */
			if (!pending_chains(card, q, pending))
				return Place::Failed;
			if (uint16_t(taken + p.chains.size()) == pending)
				return Place::NoBuffer;
		}
		uint16_t head = 0;
		if (!avail_head(card, q, uint16_t(taken + p.chains.size()), head))
			return Place::Failed;
		uint64_t total = 0;
		const vnet::ChainError e = walk(card, q, head, true, UINT64_MAX, chain, total);
		if (e != vnet::ChainError::None) {
			chain_failed(q, e);
			return Place::Failed;
		}
		/* More descriptors for one frame than the ring holds: the driver
		 * named some twice (or chained empty ones without end). */
		if (p.descs.size() + chain.size() > q.size) {
			chain_failed(q, vnet::ChainError::TooLong);
			return Place::Failed;
		}
		p.descs.insert(p.descs.end(), chain.begin(), chain.end());
		p.chains.emplace_back(head, p.descs.size());
		room += total;
	}
	vnet::NetHdr h{};
	h.num_buffers = uint16_t(p.chains.size());
	if (q.rx_csum && vnet::rx_csum_valid(frame.data(), frame.size()))
		h.flags = vnet::kHdrDataValid;
	/* The header, then the frame, across the chains' descriptors in order. */
	size_t at = 0, d = 0;
	for (const auto &[head, end] : p.chains) {
		uint32_t written = 0;
		for (; d < end && at < need; d++) {
			const vnet::Desc &desc = p.descs[d];
			uint64_t off = 0;
			while (off < desc.len && at < need) {
				const bool in_hdr = at < hlen;
				const uint8_t *src = in_hdr ? reinterpret_cast<const uint8_t *>(&h) + at
							    : frame.data() + (at - hlen);
				const size_t piece = std::min<uint64_t>(desc.len - off, (in_hdr ? hlen : need) - at);
				if (ring_write(card, q, desc.addr + off, src, piece) != 0) {
					buffer_failed(q);
					return Place::Failed;
				}
				off += piece;
				at += piece;
				written += uint32_t(piece);
			}
		}
		done.push_back({head, written});
	}
	taken = uint16_t(taken + p.chains.size());
	return Place::Placed;
}

void rx_serve(Card &card, Virtq &q, PassResult &r)
{
	static thread_local std::vector<std::vector<uint8_t>> frames;
	static thread_local std::vector<Used> done;
	static thread_local RxPlace place;
	frames.clear();
	done.clear();
	bool more = false;
	{
		std::lock_guard<std::mutex> g(q.rx_mu);
		while (!q.rx_backlog.empty() && frames.size() < kTurn) {
			frames.push_back(std::move(q.rx_backlog.front()));
			q.rx_backlog.pop_front();
		}
		more = !q.rx_backlog.empty();
	}
	if (frames.empty())
		return;
	uint16_t pending = 0, taken = 0;
	size_t i = 0;
	if (pending_chains(card, q, pending)) {
		for (; i < frames.size(); i++) {
			const Place p = rx_place(card, q, frames[i], pending, taken, place, done);
			if (p == Place::Failed)
				break;
			if (p == Place::NoBuffer)
				q.traffic.rx_dropped.fetch_add(1, std::memory_order_relaxed);
			else
				q.traffic.rx_frames.fetch_add(1, std::memory_order_relaxed);
		}
	}
	/* Frames the queue could not take any more (it went to ERR). */
	q.traffic.rx_dropped.fetch_add(frames.size() - i, std::memory_order_relaxed);
	q.hw_avail = uint16_t(q.hw_avail + taken);
	if (q.ctrs)
		q.ctrs->received_desc += taken;
	complete(card, q, done);
	if (more && q.state == kVirtqRdy)
		r.work = true;
}

} // namespace

void virtq_eth_serve(Card &card, Virtq &q, PassResult &r)
{
	std::lock_guard<std::mutex> kick(q.kick_mu);
	std::lock_guard<std::mutex> g(q.mu);
	if (q.dead || q.state != kVirtqRdy || q.type != 0)
		return;
	if (q.index & 1)
		tx_serve(card, q, r);
	else
		rx_serve(card, q, r);
	q.tcache.release();
}

bool virtq_eth_steer(Virtq &q, const uint8_t *frame, size_t len)
{
	std::lock_guard<std::mutex> g(q.mu);
	if (!q.dead && q.state == kVirtqRdy && q.offload == 0 && !(q.index & 1)) {
		std::lock_guard<std::mutex> b(q.rx_mu);
		if (q.rx_backlog.size() < kVirtqRxBacklog) {
			q.rx_backlog.emplace_back(frame, frame + len);
			return true;
		}
	}
	q.traffic.rx_dropped.fetch_add(1, std::memory_order_relaxed);
	return false;
}

} // namespace qorsim
