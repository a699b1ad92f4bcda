// The descriptor-tunnel virtio queue. On a host notification (or when its
// object becomes ready or is triggered) a ready queue, on its virtio engine
// thread, reads the driver's available ring from its hardware available
// index, through the queue's memory key as its device's DMA would, and sends
// one tunnel message per chain head to the endpoint its firmware-side QP is
// connected to: the head index, the number of descriptors and at most
// `max_tunnel_desc` descriptors of the chain in split-ring form. The endpoint
// answers each head with a completion message {id, len} on that QP; the queue
// then puts the head on the used ring, counts it and, in MSI-X event mode,
// sends the queue's vector unless the driver asked for no interrupts.
//
// The rings are reached through the queue's translation cache: each ring's
// window is resolved once and its fields are read and written in place while
// no key or memory changes; rings the cache cannot reach directly (memory
// behind the process, indirect keys) go through the key as DMA.
//
// Everything read from the guest is checked: a head or next index outside
// the ring, an available index more than a ring ahead, a head already in
// flight, a packed chain longer than a message carries, or a ring the key
// does not reach put the queue in ERR with its error type and count in the
// counters. Completions naming a head that is not in flight are counted as
// error completions and dropped.
#include <cerrno>
#include <cstring>
#include <vector>

#include "engines/engine.h"
#include "engines/virtq_ring.h"
#include "firmware/fw.h"
#include "model/card.h"
#include "model/virtq.h"

namespace qorsim {

namespace {

constexpr uint16_t kDescNext = 1, kDescWrite = 2;
constexpr uint16_t kPackedAvail = 1u << 7, kPackedUsed = 1u << 15;
constexpr uint16_t kAvailNoInterrupt = 1;    // split: avail.flags
constexpr uint16_t kPackedEventDisable = 1;  // packed: driver event flags
constexpr size_t kMsgHdr = 12;
constexpr size_t kDescBytes = 16;

struct Desc {
	uint64_t addr;
	uint32_t len;
	uint16_t flags;
	uint16_t next;
};
static_assert(sizeof(Desc) == kDescBytes);

void to_error(Virtq &q, uint8_t type)
{
	virtq_to_error(q, type);
}

void count_bad_desc(Virtq &q)
{
	if (q.ctrs)
		q.ctrs->bad_desc_errors++;
	to_error(q, kVirtqErrBadDesc);
}

struct TunnelMsg {
	uint16_t head = 0;
	uint16_t slots = 0; // packed: ring slots the chain takes
	std::vector<uint8_t> bytes;
};

void msg_start(TunnelMsg &m, uint16_t head)
{
	m.head = head;
	m.slots = 0;
	m.bytes.assign(kMsgHdr, 0);
	memcpy(m.bytes.data(), &head, 2);
}

void msg_add(TunnelMsg &m, const Desc &d)
{
	const size_t at = m.bytes.size();
	m.bytes.resize(at + kDescBytes);
	memcpy(m.bytes.data() + at, &d, kDescBytes);
	const uint16_t n = uint16_t((m.bytes.size() - kMsgHdr) / kDescBytes);
	memcpy(m.bytes.data() + 2, &n, 2);
}

// Split ring: the chains made available since the hardware index, at most
// `room` of them. q.mu held. False when the queue went to ERR.
bool collect_split(Card &card, Virtq &q, size_t room, std::vector<TunnelMsg> &out)
{
	uint16_t avail_idx = 0;
	if (ring_load16(card, q, q.avail + 2, avail_idx) != 0) {
		to_error(q, kVirtqErrRing);
		return false;
	}
	const uint16_t pending = uint16_t(avail_idx - q.hw_avail);
	if (pending > q.size) {
		to_error(q, kVirtqErrAvailIdx);
		return false;
	}
	for (uint16_t n = 0; n < pending && out.size() < room; n++) {
		uint16_t head = 0;
		const uint64_t slot = uint16_t(q.hw_avail + n) % q.size;
		if (ring_load16(card, q, q.avail + 4 + 2 * slot, head) != 0) {
			to_error(q, kVirtqErrRing);
			return false;
		}
		/* Checked against the heads of this pass too, not sent yet. */
		bool dup = q.inflight.count(head) != 0;
		for (const TunnelMsg &m : out)
			dup = dup || m.head == head;
		if (head >= q.size || dup) {
			count_bad_desc(q);
			return false;
		}
		TunnelMsg m;
		msg_start(m, head);
		uint16_t idx = head;
		/* At most max_tunnel_desc descriptors: the endpoint fetches the rest. */
		for (uint16_t k = 0; k < q.max_tunnel_desc; k++) {
			Desc d{};
			if (ring_read(card, q, q.desc + kDescBytes * uint64_t(idx), &d, sizeof(d)) != 0) {
				to_error(q, kVirtqErrRing);
				return false;
			}
			msg_add(m, d);
			if (!(d.flags & kDescNext))
				break;
			if (d.next >= q.size) {
				count_bad_desc(q);
				return false;
			}
			idx = d.next;
		}
		out.push_back(std::move(m));
	}
	return true;
}

// Packed ring: the chains whose descriptors the driver made available, from
// the next slot on. q.mu held; `next`/`wrap` advance past what was collected.
bool collect_packed(Card &card, Virtq &q, size_t room, std::vector<TunnelMsg> &out, uint16_t &next, bool &wrap)
{
	while (out.size() < room) {
		TunnelMsg m;
		uint16_t slot = next;
		bool w = wrap;
		uint16_t id = 0;
		bool done = false;
		m.bytes.assign(kMsgHdr, 0);
		for (uint32_t k = 0; !done; k++) {
			struct {
				uint64_t addr;
				uint32_t len;
				uint16_t id;
				uint16_t flags;
			} pd{};
			/* The flags first: they publish the rest of the descriptor. */
			const uint64_t at = q.desc + kDescBytes * uint64_t(slot);
			if (ring_load16(card, q, at + 14, pd.flags) != 0 || ring_read(card, q, at, &pd, 14) != 0) {
				to_error(q, kVirtqErrRing);
				return false;
			}
			const bool avail = (pd.flags & kPackedAvail) != 0, used = (pd.flags & kPackedUsed) != 0;
			if (avail != w || used == w) {
				if (k == 0)
					return true; /* nothing more available */
				/* A chain whose next descriptor is not available yet. */
				count_bad_desc(q);
				return false;
			}
			if (k >= q.max_tunnel_desc || k >= q.size) {
				if (q.ctrs)
					q.ctrs->exceed_max_chain++;
				to_error(q, kVirtqErrBadDesc);
				return false;
			}
			slot = uint16_t(slot + 1);
			if (slot == q.size) {
				slot = 0;
				w = !w;
			}
			Desc d{pd.addr, pd.len, uint16_t(pd.flags & (kDescNext | kDescWrite)), slot};
			msg_add(m, d);
			m.slots++;
			if (!(pd.flags & kDescNext)) {
				id = pd.id;
				done = true;
			}
		}
		bool dup = q.inflight.count(id) != 0;
		for (const TunnelMsg &o : out)
			dup = dup || o.head == id;
		if (id >= q.size || dup) {
			count_bad_desc(q);
			return false;
		}
		m.head = id;
		memcpy(m.bytes.data(), &id, 2);
		out.push_back(std::move(m));
		next = slot;
		wrap = w;
	}
	return true;
}

// A packed ring's hardware index: the slot, and bit 15 set while the wrap
// counter is 0 (a queue starts at slot 0 with the counter 1, index 0).
uint16_t packed_index(uint16_t slot, bool wrap)
{
	return uint16_t(slot | (wrap ? 0 : 0x8000));
}

bool packed_wrap(uint16_t index)
{
	return (index & 0x8000) == 0;
}

} // namespace

void virtq_serve(Card &card, Virtq &q, PassResult &r)
{
	constexpr size_t kTurn = 64; /* chains of one turn: every queue of the thread gets its turn */
	std::lock_guard<std::mutex> kick(q.kick_mu);
	static thread_local std::vector<TunnelMsg> msgs;
	msgs.clear();
	uint32_t fw_qpn = 0;
	{
		std::lock_guard<std::mutex> g(q.mu);
		if (q.dead || q.state != kVirtqRdy || q.offload != 1)
			return;
		fw_qpn = q.tisn_or_qpn;
		if (q.type == 0) {
			collect_split(card, q, kTurn, msgs);
		} else {
			uint16_t next = q.hw_avail & 0x7fff;
			bool wrap = packed_wrap(q.hw_avail);
			collect_packed(card, q, kTurn, msgs, next, wrap);
		}
		q.tcache.release();
	}
	for (const TunnelMsg &m : msgs) {
		/* Counted and in flight before the endpoint can answer it. */
		{
			std::lock_guard<std::mutex> g(q.mu);
			q.inflight.insert(m.head);
			if (q.type == 1)
				q.packed_len[m.head] = m.slots;
		}
		const int ret = rc_tunnel_send(card, fw_qpn, m.bytes.data(), m.bytes.size());
		std::lock_guard<std::mutex> g(q.mu);
		if (ret != 0) {
			/* Not taken: the head stays available. With no receive posted
			 * the card tries again (the endpoint posts more); otherwise
			 * (not connected) it waits for the next notification. */
			q.inflight.erase(m.head);
			if (ret == -EAGAIN)
				r.poll = true;
			return;
		}
		if (q.type == 0) {
			q.hw_avail++;
		} else {
			uint16_t slot = uint16_t((q.hw_avail & 0x7fff) + m.slots);
			bool wrap = packed_wrap(q.hw_avail);
			if (slot >= q.size) {
				slot = uint16_t(slot - q.size);
				wrap = !wrap;
			}
			q.hw_avail = packed_index(slot, wrap);
		}
		if (q.ctrs)
			q.ctrs->received_desc++;
	}
	/* A full turn: there may be more. */
	if (msgs.size() == kTurn)
		r.work = true;
}

void virtq_tunnel_completion(Card &card, Virtq &q, const uint8_t *msg, size_t len)
{
	std::lock_guard<std::mutex> g(q.mu);
	uint32_t id = 0, written = 0;
	if (len < 8) {
		if (q.ctrs)
			q.ctrs->error_cqes++;
		return;
	}
	memcpy(&id, msg, 4);
	memcpy(&written, msg + 4, 4);
	if (q.dead || id >= q.size || !q.inflight.count(uint16_t(id))) {
		if (q.ctrs)
			q.ctrs->error_cqes++;
		return;
	}
	if (q.state == kVirtqErr)
		return;
	bool notify = true;
	if (q.type == 0) {
		const uint64_t elem = q.used + 4 + 8 * uint64_t(q.hw_used % q.size);
		const uint32_t e[2] = {id, written};
		const uint16_t next = uint16_t(q.hw_used + 1);
		uint16_t flags = 0;
		/* The element before the index that publishes it; the driver's flags
		 * read only after the index is out (it re-enables interrupts, then
		 * looks at the index once more). */
		if (ring_write(card, q, elem, e, sizeof(e)) != 0 || ring_store16(card, q, q.used + 2, next) != 0) {
			q.tcache.release();
			to_error(q, kVirtqErrRing);
			return;
		}
		__atomic_thread_fence(__ATOMIC_SEQ_CST);
		if (ring_load16(card, q, q.avail, flags) != 0) {
			q.tcache.release();
			to_error(q, kVirtqErrRing);
			return;
		}
		q.hw_used = next;
		notify = !(flags & kAvailNoInterrupt);
	} else {
		const uint16_t slot = q.hw_used & 0x7fff;
		const bool wrap = packed_wrap(q.hw_used);
		const uint64_t at = q.desc + kDescBytes * uint64_t(slot);
		const uint16_t id16 = uint16_t(id);
		const uint16_t flags = uint16_t(wrap ? (kPackedAvail | kPackedUsed) : 0) | (written ? kDescWrite : 0);
		uint16_t ev = 0;
		/* Length and id first; the flags make the descriptor used. */
		bool ok = ring_write(card, q, at + 8, &written, 4) == 0 && ring_write(card, q, at + 12, &id16, 2) == 0 &&
			  ring_store16(card, q, at + 14, flags) == 0;
		__atomic_thread_fence(__ATOMIC_SEQ_CST);
		ok = ok && ring_load16(card, q, q.avail + 2, ev) == 0;
		if (!ok) {
			q.tcache.release();
			to_error(q, kVirtqErrRing);
			return;
		}
		uint16_t next = uint16_t(slot + q.packed_len[id16]);
		bool w = wrap;
		if (next >= q.size) {
			next = uint16_t(next - q.size);
			w = !w;
		}
		q.hw_used = packed_index(next, w);
		notify = (ev & 3) != kPackedEventDisable;
	}
	q.tcache.release();
	q.inflight.erase(uint16_t(id));
	if (q.ctrs)
		q.ctrs->completed_desc++;
	if (q.event_mode == 2 && notify)
		card.msix.raise(q.fn_vhca, uint16_t(q.event_qpn_or_msix));
}

} // namespace qorsim
