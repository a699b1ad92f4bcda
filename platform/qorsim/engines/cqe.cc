// Completions: CQEs in the CQ ring with the owner bit, overrun, arming and
// completion events on the CQ's channel.
#include <sys/socket.h>

#include <cstring>

#include "engines/engine.h"
#include "model/card.h"

namespace qorsim {

namespace {

using namespace wqe;

constexpr uint32_t kIndexMask = 0xffffff; // consumer indexes and arm words count in 24 bits

void raise_event(Cq &cq)
{
	cq.armed = false;
	if (cq.channel_fd < 0)
		return;
	EventRecord rec{cq.cqn, 0, 0, 0};
	/* A reader that fell behind loses events, as on a full event queue. */
	(void)!send(cq.channel_fd, &rec, sizeof(rec), MSG_DONTWAIT | MSG_NOSIGNAL);
	cq.events++;
}

// Takes an arm request waiting in the CQ's register when it is this CQ's
// (Cq::mu held): an arm rung before a completion is made counts before it,
// whichever engine thread gets to the doorbell first.
void take_own_arm(Card &card, Cq &cq)
{
	if (!cq.arm_reg)
		return;
	auto *reg = reinterpret_cast<volatile uint64_t *>(cq.arm_reg);
	uint64_t raw = __atomic_load_n(reg, __ATOMIC_ACQUIRE);
	uint8_t b[8];
	memcpy(b, &raw, sizeof(b));
	if (!raw || (be32(b + 4) & 0xffffff) != cq.cqn)
		return;
	if (__atomic_compare_exchange_n(reg, &raw, uint64_t(0), false, __ATOMIC_ACQ_REL, __ATOMIC_ACQUIRE))
		cq_arm(card, cq, be32(b));
}

} // namespace

bool cq_push(Card &card, Cq &cq, const CqeInfo &info)
{
	std::lock_guard<std::mutex> lk(cq.mu);
	take_own_arm(card, cq);
	if (cq.overrun)
		return false;
	if (!cq.ignore_overrun) {
		uint32_t ci_be = 0;
		if (cq.ring.load32(card.memory, cq.dbr_off + kDbrCqCi, ci_be) != 0)
			return false;
		const uint32_t ci = be32(reinterpret_cast<const uint8_t *>(&ci_be)) & kIndexMask;
		const uint32_t used = (cq.pi - ci) & kIndexMask;
		if (used >= cq.cqe_cnt || card.take_engine_fault(kFaultCqOverrun)) {
			/* No room: the CQ is in error from now on. */
			cq.overrun = true;
			if (cq.ring.mapped())
				cq.ring.store32(card.memory, cq.dbr_off + kDbrCqStatus, kCqStatusOverrun);
			return false;
		}
	}

	uint8_t e[kCqeBytes] = {};
	if (info.inline_data && info.inline_len && info.inline_len <= 32) {
		memcpy(e + kCqeInlineData, info.inline_data, info.inline_len);
	} else {
		put_be32(e + kCqeRxHash, info.rx_hash);
		e[kCqeRxHashType] = info.rx_hash_type;
		e[kCqeCsumOk] = info.csum_ok;
		e[kCqeL4HdrType] = info.l4_hdr_type;
	}
	memcpy(e + kCqeImm, &info.imm, 4);
	e[kCqeFlags] = info.flags;
	put_be32(e + kCqeByteCount, info.byte_count);
	e[kCqeVendorSyndrome] = info.vendor_syndrome;
	e[kCqeSyndrome] = info.syndrome;
	put_be32(e + kCqeOpQpn, uint32_t(info.wqe_opcode) << 24 | (info.qpn & 0xffffff));
	put_be16(e + kCqeWqeCounter, info.wqe_counter);
	const uint8_t owner = (cq.pi & cq.cqe_cnt) ? kOwnerBit : 0;
	const uint8_t op_own = uint8_t(info.opcode << 4 | (info.inline_len ? kInline32 : 0) | owner);

	const uint64_t slot = cq.ring_off + uint64_t(cq.pi & (cq.cqe_cnt - 1)) * cq.cqe_size;
	const uint64_t off = slot + (cq.cqe_size == 128 ? 64 : 0);
	/* Everything but the owner byte first: the consumer takes the entry as
	 * soon as the owner byte says so. */
	if (cq.ring.mapped()) {
		memcpy(cq.ring.map() + off, e, kCqeOpOwn);
		__atomic_store_n(cq.ring.map() + off + kCqeOpOwn, op_own, __ATOMIC_RELEASE);
	} else {
		e[kCqeOpOwn] = op_own;
		if (cq.ring.write(card.memory, off, e, kCqeOpOwn) != 0 ||
		    cq.ring.store8(card.memory, off + kCqeOpOwn, op_own) != 0)
			return false;
	}
	cq.pi++;
	if (cq.on_entry)
		cq.on_entry();

	const bool error = info.opcode == kCqeReqErr || info.opcode == kCqeRespErr;
	const bool solicited = error || (info.flags & kCqeFlagSolicited);
	if (solicited)
		cq.sol_pi = cq.pi;
	if (cq.armed && (!cq.arm_solicited || solicited))
		raise_event(cq);
	return true;
}

void cq_arm(Card &, Cq &cq, uint32_t arm_word)
{
	const uint32_t ci = arm_word & kIndexMask;
	const uint32_t pending = (cq.pi - ci) & kIndexMask;
	cq.arm_solicited = (arm_word & kArmSolicited) != 0;
	cq.armed = true;
	/* Completions past the consumer index the request names are already
	 * there: the event comes at once. A solicited-only arm counts only the
	 * solicited (or failed) ones among them. */
	if (!pending || pending > cq.cqe_cnt)
		return;
	const uint32_t sol_pending = (cq.sol_pi - ci) & kIndexMask;
	if (!cq.arm_solicited || (sol_pending && sol_pending <= pending))
		raise_event(cq);
}

void take_arm(Card &card, volatile uint8_t *reg)
{
	/* The register holds the last arm doorbell written (arm word << 32 | CQ
	 * number, big-endian); taking it leaves 0 for the next one. CQs that
	 * share a doorbell page share the register: the number says whose it is. */
	uint64_t raw = __atomic_exchange_n(reinterpret_cast<volatile uint64_t *>(reg), uint64_t(0), __ATOMIC_ACQ_REL);
	if (!raw)
		return;
	uint8_t b[8];
	memcpy(b, &raw, sizeof(b));
	std::shared_ptr<Cq> cq = card.queues.cq_ref(be32(b + 4) & 0xffffff);
	if (cq && cq->arm_reg == reg) {
		std::lock_guard<std::mutex> lk(cq->mu);
		cq_arm(card, *cq, be32(b));
	}
}

} // namespace qorsim
