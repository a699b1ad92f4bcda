// General object 0xd: a hardware virtio-net queue of an emulated function.
// Creation checks the queue context against the capabilities (ring type,
// event mode, offload, size, the device emulation object, the three
// user-memory blocks the capability parameters size, the counters object,
// the protection domain and, for a descriptor-tunnel queue, the firmware-side
// QP that the queue takes over). Query reports the hardware indexes, state
// and the fields modify may write; modify writes the fields its select bits
// name. The queue's rings are served by the engines (model/virtq.h).
#include <algorithm>

#include "firmware/fw.h"
#include "model/virtq.h"

namespace qorsim {

namespace {

// Builds a shared Virtq from the mailbox, registers it with the card and lets query and modify
// work on it under its own lock. Create makes its checks before it takes hold of anything shared,
// so its failure paths have nothing to undo. Teardown hangs on the object's state: its destructor
// withdraws the queue and gives back the user memory and the tunnel QP. Modify changes the fields
// under the lock and wakes the engine only after releasing it.
constexpr uint16_t kObjVirtioNetQ = 0xd;
constexpr uint16_t kObjVirtioQCountersType = 0x1c;
constexpr uint32_t kObj = 128;
constexpr size_t kObjBytes = 192;
constexpr size_t kMailboxBytes = 16 + kObjBytes;

// Object fields (bit offsets within the object).
constexpr BitField kSelect{0, 64};
constexpr BitField kVhcaId{96, 16};
constexpr BitField kTsoIpv4{128, 1};
constexpr BitField kTsoIpv6{129, 1};
constexpr BitField kTxCsum{130, 1};
constexpr BitField kRxCsum{131, 1};
constexpr BitField kDirtyDump{138, 1};
constexpr BitField kVhostLogPage{139, 5};
constexpr BitField kState{156, 4};
constexpr BitField kDirtyMode{160, 2};
constexpr BitField kMrgRxbuf{165, 1};
constexpr BitField kTisnOrQpn{168, 24};
constexpr BitField kDirtyMkey{192, 32};
constexpr BitField kDirtySize{224, 32};
constexpr BitField kDirtyAddr{256, 64};
constexpr BitField kHwAvail{320, 16};
constexpr BitField kHwUsed{336, 16};
constexpr BitField kQType{512, 8};
constexpr BitField kEventMode{525, 3};
constexpr BitField kQueueIndex{528, 16};
constexpr BitField kFullEmulation{544, 1};
constexpr BitField kV1_0{545, 1};
constexpr BitField kOffload{548, 4};
constexpr BitField kEventQpnOrMsix{552, 24};
constexpr BitField kQueueSize{592, 16};
constexpr BitField kDevEmuId{608, 32};
constexpr BitField kDescAddr{640, 64};
constexpr BitField kUsedAddr{704, 64};
constexpr BitField kAvailAddr{768, 64};
constexpr BitField kMkey{832, 32};
constexpr BitField kMaxTunnelDesc{864, 16};
constexpr BitField kErrorType{888, 8};
// The three user-memory blocks are 128 bits apart. Block 1 has its id at bit 1024, size at 1056
// and offset at 1088; block 2 ends at bit 1280, where the counter set id begins.
constexpr BitField umem_id(unsigned n) { return BitField{896 + 128 * n, 32}; }
constexpr BitField umem_size(unsigned n) { return BitField{928 + 128 * n, 32}; }
constexpr BitField umem_offset(unsigned n) { return BitField{960 + 128 * n, 64}; }
constexpr BitField kCounterSetId{1280, 32};
constexpr BitField kPd{1320, 24};
constexpr BitField kPeriodMode{1346, 2};
constexpr BitField kPeriod{1348, 12};
constexpr BitField kMaxCount{1360, 16};

// Select bits of modify (the values the library's mask uses).
constexpr uint64_t kSelState = 1ull << 0;
constexpr uint64_t kSelDirtyParam = 1ull << 3;
constexpr uint64_t kSelDirtyEnable = 1ull << 4;
constexpr uint64_t kSelPeriod = 1ull << 5;
constexpr uint64_t kSelAddr = 1ull << 6;
constexpr uint64_t kSelHwAvail = 1ull << 7;
constexpr uint64_t kSelHwUsed = 1ull << 8;
constexpr uint64_t kSelTrigger = 1ull << 9;
// What query reports as always modifiable (addresses and indexes follow the
// capabilities).
constexpr uint64_t kSelReported = kSelState | kSelDirtyParam | kSelDirtyEnable | kSelPeriod | kSelTrigger;

// Syndromes: 0xd0 << 12 | the check.
enum : uint32_t {
	kSynVqType = 0x0d0001,
	kSynVqEventMode = 0x0d0002,
	kSynVqOffload = 0x0d0003,
	kSynVqSize = 0x0d0004,
	kSynVqDevice = 0x0d0005,
	kSynVqUmem = 0x0d0006,
	kSynVqCounters = 0x0d0007,
	kSynVqPd = 0x0d0008,
	kSynVqTunnelQp = 0x0d0009,
	kSynVqTunnelDesc = 0x0d000a,
	kSynVqSelect = 0x0d000b,
	kSynVqState = 0x0d000c,
	kSynVqTransition = 0x0d000d,
	kSynVqIndex = 0x0d000e,
	kSynVqTunnelBusy = 0x0d000f,
	kSynVqCapField = 0x0d0010,
	kSynVqTis = 0x0d0011,
};

// Owns the queue on behalf of the object. The pointer is shared because the card's queue table and
// a tunnel QP refer to the same Virtq. A null card means there is nothing to release.
struct VirtioNetQ : ObjectState {
	Card *card = nullptr;
	std::shared_ptr<Virtq> q;
	~VirtioNetQ() override;
};

uint64_t obj_get(const CmdCtx &ctx, BitField f)
{
	return ctx.in_get(kObj + f.offset, f.width);
}

void obj_set(CmdCtx &ctx, BitField f, uint64_t v)
{
	ctx.out_set(kObj + f.offset, f.width, v);
}

bool is_pow2(uint32_t v)
{
	return v && !(v & (v - 1));
}

// Releases what the queue holds: its engine's port, its user memory and the
// QP it took over.
void release(Card &card, Virtq &q)
{
	// The queue is marked dead and taken out of the table before its memory and QP are let go.
	// Holders of a shared pointer can still reach the Virtq and see the mark.
	q.dead = true;
	card.virtqs.remove(q);
	// An id of 0 means the block was unused. The memory is looked up by id again, so a block that
	// no longer exists is skipped, and the count does not go below zero.
	for (unsigned i = 0; i < 3; i++)
		if (Umem *u = q.umem_id[i] ? card.memory.find_umem(q.umem_id[i]) : nullptr)
			if (u->users)
				u->users--;
	if (q.offload == 1 && q.tisn_or_qpn)
		if (Qp *qp = card.queues.find_qp(q.tisn_or_qpn)) {
			// The QP's lock guards its tunnel pointer here just as in create.
			std::lock_guard<std::mutex> g(qp->mu);
			qp->tunnel.reset();
		}
}

// Runs when the object's state is dropped, which is why the type is registered without a destroy
// handler.
VirtioNetQ::~VirtioNetQ()
{
	if (card && q)
		release(*card, *q);
}

// Copies the request into a Virtq that nobody else can see yet, checks it, and publishes it
// through virtqs.add. The mailbox's state field is not read, so a new queue starts in the Virtq's
// initial state and modify has to move it on.
void create(CmdCtx &ctx, Object &obj)
{
	const uint16_t page = kCapVirtioNet;
	auto q = std::make_shared<Virtq>();
	q->id = obj.id;
	q->type = uint8_t(obj_get(ctx, kQType));
	q->event_mode = uint8_t(obj_get(ctx, kEventMode));
	q->offload = uint8_t(obj_get(ctx, kOffload));
	q->index = uint16_t(obj_get(ctx, kQueueIndex));
	q->size = uint16_t(obj_get(ctx, kQueueSize));
	q->full_emulation = obj_get(ctx, kFullEmulation);
	q->v1_0 = obj_get(ctx, kV1_0);
	q->event_qpn_or_msix = uint32_t(obj_get(ctx, kEventQpnOrMsix));
	q->desc = obj_get(ctx, kDescAddr);
	q->used = obj_get(ctx, kUsedAddr);
	q->avail = obj_get(ctx, kAvailAddr);
	q->mkey = uint32_t(obj_get(ctx, kMkey));
	q->max_tunnel_desc = uint16_t(obj_get(ctx, kMaxTunnelDesc));
	q->tisn_or_qpn = uint32_t(obj_get(ctx, kTisnOrQpn));
	q->vhca_id = uint16_t(obj_get(ctx, kVhcaId));
	q->counter_set_id = uint32_t(obj_get(ctx, kCounterSetId));
	q->pdn = uint32_t(obj_get(ctx, kPd));
	q->hw_avail = uint16_t(obj_get(ctx, kHwAvail));
	q->hw_used = uint16_t(obj_get(ctx, kHwUsed));
	q->period_mode = uint8_t(obj_get(ctx, kPeriodMode));
	q->period = uint16_t(obj_get(ctx, kPeriod));
	q->max_count = uint16_t(obj_get(ctx, kMaxCount));
	q->tso_ipv4 = obj_get(ctx, kTsoIpv4);
	q->tso_ipv6 = obj_get(ctx, kTsoIpv6);
	q->tx_csum = obj_get(ctx, kTxCsum);
	q->rx_csum = obj_get(ctx, kRxCsum);
	q->mrg_rxbuf = obj_get(ctx, kMrgRxbuf);
	q->dev_vhca = ctx.session.device ? ctx.session.device->vhca_id : 0;

	const uint64_t types = ctx.cap(page, "virtio_queue_type");
	// The capability is a mask with one bit per type: type 1 needs bit 1, value 0x2. The range
	// test comes first so that the shift stays small. The event mode below is checked in the same
	// way.
	if (q->type > 1 || !((types >> q->type) & 1))
		return ctx.fail(kStatusBadParam, kSynVqType);
	if (q->event_mode > 2 || !((ctx.cap(page, "event_mode") >> q->event_mode) & 1))
		return ctx.fail(kStatusBadParam, kSynVqEventMode);
	if (q->offload > 1 || (q->offload == 1 && !ctx.cap(page, "desc_tunnel_offload_type")))
		return ctx.fail(kStatusBadParam, kSynVqOffload);
	/* Split rings are a power of two in size; packed rings any size; both at most 32768. */
	if (!q->size || q->size > 32768 || (q->type == 0 && !is_pow2(q->size)))
		return ctx.fail(kStatusBadParam, kSynVqSize);
	if (q->index >= ctx.cap(page, "max_num_virtio_queues"))
		return ctx.fail(kStatusBadParam, kSynVqIndex);
	// These two checks apply to tunnel queues only: they need a descriptor limit from 1 to the
	// capability, and may not ask for checksum, segmentation or merged-buffer features.
	if (q->offload == 1 && (q->max_tunnel_desc == 0 || q->max_tunnel_desc > ctx.cap(page, "max_tunnel_desc")))
		return ctx.fail(kStatusBadParam, kSynVqTunnelDesc);
	if (q->offload == 1 && (q->tso_ipv4 || q->tso_ipv6 || q->tx_csum || q->rx_csum || q->mrg_rxbuf))
		return ctx.fail(kStatusBadParam, kSynVqCapField);

	/* The function: the device emulation object the queue names. */
	const uint32_t dev_id = uint32_t(obj_get(ctx, kDevEmuId));
	// The function's id comes from the device object, not from the vhca id field of the request,
	// which is stored separately.
	std::optional<uint16_t> fn = device_emulation_vhca(ctx.card, dev_id);
	if (!fn)
		return ctx.fail(kStatusBadParam, kSynVqDevice);
	q->fn_vhca = *fn;

	/* User memory: each block the capabilities size must be there and large enough. */
	static const char *const pa[3] = {"umem_1_buffer_param_a", "umem_2_buffer_param_a", "umem_3_buffer_param_a"};
	static const char *const pb[3] = {"umem_1_buffer_param_b", "umem_2_buffer_param_b", "umem_3_buffer_param_b"};
	std::vector<Umem *> umems;
	for (unsigned i = 0; i < 3; i++) {
		// The need grows with the queue size. With a = 16, b = 64 and 256 entries it is 16 * 256 +
		// 64 = 4160 bytes.
		const uint64_t need = ctx.cap(page, pa[i]) * q->size + ctx.cap(page, pb[i]);
		const uint32_t id = uint32_t(obj_get(ctx, umem_id(i)));
		const uint64_t size = obj_get(ctx, umem_size(i));
		const uint64_t off = obj_get(ctx, umem_offset(i));
		// A block is skipped only if nothing is needed and no id is given. An id for an unneeded
		// block is still checked, and a needed block without an id fails below.
		if (!need && !id)
			continue;
		Umem *u = id ? ctx.card.memory.find_umem(id) : nullptr;
		// The offset is compared first so that u->size - off cannot wrap, and the sum of offset
		// and size is never formed because it could. With 8192 bytes and offset 4096, up to 4096
		// bytes fit.
		if (!u || u->owner != &ctx.session || size < need || off > u->size || size > u->size - off)
			return ctx.fail(kStatusBadParam, kSynVqUmem);
		q->umem_id[i] = id;
		q->umem_size[i] = uint32_t(size);
		// Use counts wait until nothing can fail. A memory object named by two blocks is listed
		// twice and counted twice, which matches the one decrement per block in release.
		umems.push_back(u);
	}

	if (q->counter_set_id) {
		// Counters are optional, with 0 for none. A given set must belong to the same session as
		// the queue.
		Object *c = ctx.card.find_object(kObjVirtioQCountersType, q->counter_set_id);
		if (!c || c->owner != &ctx.session)
			return ctx.fail(kStatusBadParam, kSynVqCounters);
		q->ctrs = virtq_counters_of(*c);
	}
	if (std::find(ctx.session.pds.begin(), ctx.session.pds.end(), q->pdn) == ctx.session.pds.end())
		return ctx.fail(kStatusBadParam, kSynVqPd);

	Qp *tunnel_qp = nullptr;
	if (q->offload == 1) {
		// The QP must exist and belong to this session, and it can serve one tunnel queue at a
		// time. A second queue gets a busy status instead of replacing the first.
		tunnel_qp = q->tisn_or_qpn ? ctx.card.queues.find_qp(q->tisn_or_qpn) : nullptr;
		if (!tunnel_qp || tunnel_qp->owner != &ctx.session)
			return ctx.fail(kStatusBadParam, kSynVqTunnelQp);
		std::lock_guard<std::mutex> g(tunnel_qp->mu);
		if (tunnel_qp->tunnel)
			return ctx.fail(kStatusResourceBusy, kSynVqTunnelBusy);
	}
	/* An Ethernet-frame queue with a transport number sends through that
	 * TIS, onto the wire of the TIS's device. */
	if (q->offload == 0 && q->tisn_or_qpn) {
		Object *tis = ctx.card.find_plain_object(kOpCreateTis, q->tisn_or_qpn);
		if (!tis || !tis->owner || !tis->owner->device)
			return ctx.fail(kStatusBadParam, kSynVqTis);
		q->wire = ctx.card.wires.get(tis->owner->device->name);
	}
	/* Notifications of its index reach it from now on. */
	if (ctx.card.virtqs.add(q) != 0)
		return ctx.fail(kStatusBadResource, 0);
	if (tunnel_qp) {
		// The QP is bound only after the queue is in the table, so a failed add leaves its tunnel
		// empty.
		std::lock_guard<std::mutex> g(tunnel_qp->mu);
		tunnel_qp->tunnel = q;
	}
	for (Umem *u : umems)
		u->users++;
	auto st = std::make_unique<VirtioNetQ>();
	// With card and q both set, the destructor will release the queue.
	st->card = &ctx.card;
	st->q = std::move(q);
	obj.state = std::move(st);
}

// Holds the queue's lock throughout, so the state and the two hardware indexes are read as one
// consistent set.
void query(CmdCtx &ctx, Object &obj)
{
	Virtq &q = *static_cast<VirtioNetQ &>(*obj.state).q;
	std::lock_guard<std::mutex> g(q.mu);
	obj_set(ctx, kSelect, kSelReported);
	obj_set(ctx, kVhcaId, q.vhca_id);
	obj_set(ctx, kTsoIpv4, q.tso_ipv4);
	obj_set(ctx, kTsoIpv6, q.tso_ipv6);
	obj_set(ctx, kTxCsum, q.tx_csum);
	obj_set(ctx, kRxCsum, q.rx_csum);
	obj_set(ctx, kMrgRxbuf, q.mrg_rxbuf);
	obj_set(ctx, kDirtyDump, q.dirty_dump);
	obj_set(ctx, kVhostLogPage, q.vhost_log_page);
	obj_set(ctx, kState, q.state);
	obj_set(ctx, kDirtyMode, q.dirty_mode);
	obj_set(ctx, kTisnOrQpn, q.tisn_or_qpn);
	obj_set(ctx, kDirtyMkey, q.dirty_mkey);
	obj_set(ctx, kDirtySize, q.dirty_size);
	obj_set(ctx, kDirtyAddr, q.dirty_addr);
	obj_set(ctx, kHwAvail, q.hw_avail);
	obj_set(ctx, kHwUsed, q.hw_used);
	obj_set(ctx, kQType, q.type);
	obj_set(ctx, kEventMode, q.event_mode);
	obj_set(ctx, kQueueIndex, q.index);
	obj_set(ctx, kFullEmulation, q.full_emulation);
	obj_set(ctx, kV1_0, q.v1_0);
	obj_set(ctx, kOffload, q.offload);
	obj_set(ctx, kEventQpnOrMsix, q.event_qpn_or_msix);
	obj_set(ctx, kQueueSize, q.size);
	obj_set(ctx, kDescAddr, q.desc);
	obj_set(ctx, kUsedAddr, q.used);
	obj_set(ctx, kAvailAddr, q.avail);
	obj_set(ctx, kMkey, q.mkey);
	obj_set(ctx, kMaxTunnelDesc, q.max_tunnel_desc);
	obj_set(ctx, kErrorType, q.error_type);
	for (unsigned i = 0; i < 3; i++) {
		obj_set(ctx, umem_id(i), q.umem_id[i]);
		obj_set(ctx, umem_size(i), q.umem_size[i]);
	}
	obj_set(ctx, kCounterSetId, q.counter_set_id);
	obj_set(ctx, kPd, q.pdn);
	obj_set(ctx, kPeriodMode, q.period_mode);
	obj_set(ctx, kPeriod, q.period);
	obj_set(ctx, kMaxCount, q.max_count);
}

// Unlike the device object, this one refuses an empty selection. The state transition is the only
// check on field values, so it comes before the first write and a refused command changes nothing.
void modify(CmdCtx &ctx, Object &obj)
{
	Virtq &q = *static_cast<VirtioNetQ &>(*obj.state).q;
	const uint64_t select = obj_get(ctx, kSelect);
	uint64_t allowed = kSelReported;
	if (ctx.cap(kCapVirtioNet, "virtio_net_q_addr_modify"))
		allowed |= kSelAddr;
	if (ctx.cap(kCapVirtioNet, "virtio_q_index_modify"))
		allowed |= kSelHwAvail | kSelHwUsed;
	if (ctx.inlen < kMailboxBytes || !select || (select & ~allowed))
		return ctx.fail(kStatusBadParam, kSynVqSelect);

	// Remembers the wake-up until the inner block has ended, so notify runs without q.mu held.
	bool kick = false;
	{
		std::lock_guard<std::mutex> g(q.mu);
		if (select & kSelState) {
			const uint8_t to = uint8_t(obj_get(ctx, kState));
			if (to > kVirtqErr)
				return ctx.fail(kStatusBadParam, kSynVqState);
			/* INIT goes to RDY; RDY and SUSPEND to each other; anything to ERR;
			 * ERR stays. Setting the current state again is accepted. */
			const bool ok = to == q.state || to == kVirtqErr ||
					(q.state == kVirtqInit && to == kVirtqRdy) ||
					(q.state == kVirtqRdy && to == kVirtqSuspend) ||
					(q.state == kVirtqSuspend && to == kVirtqRdy);
			if (!ok)
				return ctx.fail(kStatusBadResState, kSynVqTransition);
		}
		/* Every check passed: write. */
		if (select & kSelState) {
			const uint8_t to = uint8_t(obj_get(ctx, kState));
			// Worked out before q.state is overwritten, since it needs the old value. INIT or
			// SUSPEND to RDY wakes the engine; RDY to RDY does not, unless the trigger bit is also
			// set.
			kick = to == kVirtqRdy && q.state != kVirtqRdy;
			q.state = to;
		}
		if (select & kSelPeriod) {
			q.period_mode = uint8_t(obj_get(ctx, kPeriodMode));
			q.period = uint16_t(obj_get(ctx, kPeriod));
			q.max_count = uint16_t(obj_get(ctx, kMaxCount));
		}
		if (select & kSelDirtyParam) {
			q.vhost_log_page = uint8_t(obj_get(ctx, kVhostLogPage));
			q.dirty_mkey = uint32_t(obj_get(ctx, kDirtyMkey));
			q.dirty_size = uint32_t(obj_get(ctx, kDirtySize));
			q.dirty_addr = obj_get(ctx, kDirtyAddr);
		}
		if (select & kSelDirtyEnable)
			q.dirty_dump = obj_get(ctx, kDirtyDump);
		// The indexes and ring addresses are written before the wake-up, so a command that sets
		// them and moves the queue to RDY has the engine start from the new values.
		if (select & kSelHwAvail)
			q.hw_avail = uint16_t(obj_get(ctx, kHwAvail));
		if (select & kSelHwUsed)
			q.hw_used = uint16_t(obj_get(ctx, kHwUsed));
		if (select & kSelAddr) {
			q.desc = obj_get(ctx, kDescAddr);
			q.used = obj_get(ctx, kUsedAddr);
			q.avail = obj_get(ctx, kAvailAddr);
		}
		if (select & kSelTrigger)
			kick = true;
	}
	/* A queue that becomes ready, or is triggered, looks at its available
	 * ring: its engine thread does, with no card lock held. */
	if (kick)
		ctx.card.virtqs.notify(q);
}

} // namespace

// The type is checked before the unchecked cast, so any object may be passed. The result shares
// ownership and can outlive the object, in which case the queue is marked dead.
std::shared_ptr<Virtq> virtq_of(Object &obj)
{
	if (obj.obj_type != kObjVirtioNetQ || !obj.state)
		return nullptr;
	return static_cast<VirtioNetQ &>(*obj.state).q;
}

// Gives null both for an unknown id and for an object that has no state.
std::shared_ptr<Virtq> find_virtq(Card &card, uint32_t id)
{
	Object *obj = card.find_object(kObjVirtioNetQ, id);
	return obj ? virtq_of(*obj) : nullptr;
}

void register_obj_virtio_net_q()
{
	register_obj_type({kObjVirtioNetQ, "virtio_net_q", kMailboxBytes, kMailboxBytes, create, query, modify, nullptr});
}

} // namespace qorsim
