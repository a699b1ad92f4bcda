// CQs and QPs made by firmware command: CREATE_CQ and CREATE_QP over user
// memory that the caller registered (rings and doorbell record in one block)
// with a doorbell page of the caller's, and DESTROY_CQ and DESTROY_QP. The
// engine runs them like the verbs ones, reading and writing the caller's
// memory.
#include <algorithm>

#include "firmware/fw.h"
#include "firmware/qp_fields.h"
#include "kernel/verbs.h"
#include "model/queue_objects.h"
#include "qorsim/wqe.h"

namespace qorsim {

namespace {

using namespace qp_fields;

// The opcode goes above the low 12 bits and the check number into them, so a check number must
// stay below 4096. CREATE_CQ (0x400) failing check 3 gives 0x400003.
constexpr uint32_t syn(uint16_t opcode, uint32_t check)
{
	return uint32_t(opcode) << 12 | check;
}

// CREATE_CQ (input 272 bytes, the CQ context from bit 0x80).
constexpr size_t kCreateCqInLen = 272;
// Offsets count bits from the start of the whole input, not of the context: 0x86 is bit 6 of a
// context that starts at 0x80.
constexpr BitField kCqDbrUmemValid{0x86, 1};
constexpr BitField kCqCqeSz{0x88, 3};
constexpr BitField kCqOi{0x8e, 1};
constexpr BitField kCqDbrUmemId{0xa0, 32};
// The ring size as a power of two: 10 means 1024 entries.
constexpr BitField kCqLogSize{0xe3, 5};
constexpr BitField kCqUarPage{0xe8, 24};
constexpr BitField kCqEqn{0x120, 32};
// Only checked against the limit. The ring is found by its byte offset in the user-memory block,
// so the page size plays no part in placing it.
constexpr BitField kCqLogPageSize{0x143, 5};
constexpr BitField kCqDbrAddr{0x240, 64};
constexpr BitField kCqUmemOffset{0x280, 64};
constexpr BitField kCqUmemId{0x2c0, 32};
constexpr BitField kCqUmemValid{0x2e0, 1};

// CREATE_QP (input 464 bytes: the QP context from bit 0xc0, then the ring's
// user memory and the context extension).
constexpr size_t kCreateQpInLen = 464;
constexpr BitField kQpSt{0xc8, 8};
constexpr BitField kQpPmState{0xd3, 2};
constexpr BitField kQpPd{0xe8, 24};
constexpr BitField kQpLogRqSize{0x109, 4};
// Counts from 16 bytes: 0 means a stride of 16, 2 means 64 and 7 means 2048.
constexpr BitField kQpLogRqStride{0x10d, 3};
constexpr BitField kQpNoSq{0x110, 1};
constexpr BitField kQpLogSqSize{0x111, 4};
constexpr BitField kQpUarPage{0x128, 24};
constexpr BitField kQpUserIndex{0x148, 24};
constexpr BitField kQpLogPageSize{0x163, 5};
constexpr BitField kQpCqnSnd{0x4a8, 24};
constexpr BitField kQpCqnRcv{0x5a8, 24};
constexpr BitField kQpDbrAddr{0x5c0, 64};
constexpr BitField kQpRqType{0x625, 3};
constexpr BitField kQpCsReq{0x6f0, 8};
constexpr BitField kQpCsRes{0x6f8, 8};
constexpr BitField kQpDbrUmemValid{0x743, 1};
constexpr BitField kQpDbrUmemId{0x7e0, 32};
constexpr BitField kQpWqUmemOffset{0x800, 64};
constexpr BitField kQpWqUmemId{0x840, 32};
constexpr BitField kQpWqUmemValid{0x860, 1};
constexpr BitField kQpExtMmo{0x882, 1};

// Other receive queue types are refused. With kRqNone the QP has no receive ring and needs no
// receive CQ.
constexpr uint32_t kRqRegular = 0, kRqNone = 3;
constexpr uint32_t kCsReqReads32 = 0x11, kCsResMessages64 = 0x02;
// The field counts from 4 KiB pages: 2^12 * 2^18 = 2^30 bytes.
constexpr uint32_t kMaxLogPageSize = 18; // pages up to 1 GiB

// Checks of CREATE_CQ (opcode 0x400 << 12 | n).
enum : uint32_t {
	// The numbers name the checks, not their order: create_cq tests the page size (11) before the
	// user memory (6). When several inputs are bad, the caller sees the one tested first.
	kCqChkOpMod = 1,
	kCqChkCqeSize = 2,
	kCqChkSize = 3,
	kCqChkUar = 4,
	kCqChkEqn = 5,
	kCqChkUmemValid = 6,
	kCqChkUmem = 7,
	kCqChkRange = 8,
	kCqChkDbr = 9,
	kCqChkDbrUmem = 10,
	kCqChkPageSize = 11,
	kCqChkCount = 12,
};

// Checks of CREATE_QP (opcode 0x500 << 12 | n).
enum : uint32_t {
	kQpChkOpMod = 1,
	kQpChkSt = 2,
	kQpChkPmState = 3,
	kQpChkPd = 4,
	kQpChkRqType = 5,
	kQpChkRcvCq = 6,
	kQpChkSndCq = 7,
	kQpChkUar = 8,
	kQpChkPageSize = 9,
	kQpChkDbrUmem = 10,
	kQpChkDbr = 11,
	kQpChkUmem = 12,
	kQpChkRange = 13,
	kQpChkCsReq = 14,
	kQpChkCsRes = 15,
	kQpChkSize = 16,
	kQpChkCount = 17,
};

// Destroy checks.
enum : uint32_t {
	// Shared by both destroy commands; the opcode in the upper bits tells them apart. Only
	// DESTROY_CQ uses the in-use check.
	kDestroyChkOpMod = 1,
	kDestroyChkNotFound = 2,
	kDestroyChkInUse = 3,
	kDestroyChkVerbs = 4,
};

// The caller's user memory block `id` (null: none of the caller's).
Umem *own_umem(CmdCtx &ctx, uint32_t id)
{
	Umem *u = ctx.card.memory.find_umem(id);
	// A block of another session gives null just like an unknown id, so both end in the same
	// failure.
	return u && u->owner == &ctx.session ? u : nullptr;
}

Uar *own_uar(CmdCtx &ctx, uint32_t page)
{
	Uar *u = ctx.card.memory.find_uar(page);
	return u && u->owner == &ctx.session ? u : nullptr;
}

// A CQ may also use the user memory and doorbell page of an accelerator
// process whose UAR was extended to the caller's function.
Umem *cq_umem(CmdCtx &ctx, uint32_t id)
{
	Umem *u = ctx.card.memory.find_umem(id);
	// The owner goes first and the caller second: the question is whether the owner's pages were
	// opened to this caller, not the reverse.
	return u && (u->owner == &ctx.session || ctx.card.uar_ext.allows(u->owner, ctx.session)) ? u : nullptr;
}

Uar *cq_uar(CmdCtx &ctx, uint32_t page)
{
	Uar *u = ctx.card.memory.find_uar(page);
	return u && (u->owner == &ctx.session || ctx.card.uar_ext.allows(u->owner, ctx.session)) ? u : nullptr;
}

// No extension counts here, unlike in cq_umem: a QP can only complete into a CQ of its own
// session.
Cq *own_cq(CmdCtx &ctx, uint32_t cqn)
{
	Cq *c = ctx.card.queues.find_cq(cqn);
	return c && c->owner == &ctx.session ? c : nullptr;
}

bool is_completion_eqn(uint32_t eqn)
{
	// completion_eqn only leads from a vector to its event queue number, so the way back is to try
	// each vector.
	for (uint32_t v = 0; v < kNumCompVectors; v++)
		if (completion_eqn(v) == eqn)
			return true;
	return false;
}

// [off, off + len) inside a block of `size` bytes.
bool inside(uint64_t size, uint64_t off, uint64_t len)
{
	// Written without off + len, which could wrap: off = 2^64 - 8 with len = 8 would add up to 0
	// and seem to fit. The first test also keeps size - off from going below zero. With size 4096
	// and off 4090, 6 bytes are left, so len 8 is refused.
	return off <= size && len <= size - off;
}

// Runs every check on the input before it builds anything, so a refused command leaves the user
// counts and the object table as they were.
void create_cq(CmdCtx &ctx)
{
	auto fail = [&](uint8_t status, uint32_t check) { ctx.fail(status, syn(kOpCreateCq, check)); };
	if (ctx.in_get(kInOpMod) != 0)
		return fail(kStatusBadParam, kCqChkOpMod);
	const uint64_t cqe_sz = ctx.in_get(kCqCqeSz);
	if (cqe_sz > 1)
		return fail(kStatusBadParam, kCqChkCqeSize);
	const uint64_t log_size = ctx.in_get(kCqLogSize);
	// The field has 5 bits, so the shift is at most 31 and can't overflow in 64 bits. Once this
	// has passed, the 32-bit shift for cqe_cnt below is in range too.
	if ((uint64_t(1) << log_size) > kMaxCqe)
		return fail(kStatusBadParam, kCqChkSize);
	Uar *uar = cq_uar(ctx, uint32_t(ctx.in_get(kCqUarPage)));
	if (!uar)
		return fail(kStatusBadParam, kCqChkUar);
	if (!is_completion_eqn(uint32_t(ctx.in_get(kCqEqn))))
		return fail(kStatusBadParam, kCqChkEqn);
	if (ctx.in_get(kCqLogPageSize) > kMaxLogPageSize)
		return fail(kStatusBadParam, kCqChkPageSize);
	/* The card keeps CQs in user memory only, the doorbell record with the ring. */
	if (!ctx.in_get(kCqUmemValid) || !ctx.in_get(kCqDbrUmemValid))
		return fail(kStatusBadParam, kCqChkUmemValid);
	const uint32_t umem_id = uint32_t(ctx.in_get(kCqUmemId));
	Umem *umem = cq_umem(ctx, umem_id);
	if (!umem)
		return fail(kStatusBadParam, kCqChkUmem);
	// The queue gets a single block for both ring and doorbell record, so a record in a second
	// block couldn't be reached.
	if (ctx.in_get(kCqDbrUmemId) != umem_id)
		return fail(kStatusBadParam, kCqChkDbrUmem);
	const uint32_t cqe_cnt = 1u << log_size;
	const uint32_t cqe_size = cqe_sz ? 128 : 64;
	const uint64_t ring_off = ctx.in_get(kCqUmemOffset);
	// Multiplied in 64 bits: 1024 entries of 128 bytes need 131072 bytes from ring_off on.
	if (!inside(umem->size, ring_off, uint64_t(cqe_cnt) * cqe_size))
		return fail(kStatusBadParam, kCqChkRange);
	const uint64_t dbr = ctx.in_get(kCqDbrAddr);
	// The doorbell address is an offset into the block, not a pointer. The record takes 8 bytes
	// and must be aligned to 8.
	if (dbr % 8 || !inside(umem->size, dbr, 8))
		return fail(kStatusBadParam, kCqChkDbr);
	// The input is good by now, hence a status for lack of resources and not for a bad parameter.
	if (ctx.card.queues.cq_count(ctx.session) >= kMaxCqsPerSession)
		return fail(kStatusNoResources, kCqChkCount);

	auto cq = std::make_shared<Cq>();
	// CREATE_QP names its CQs in 24-bit fields, so a longer number could not be passed back in.
	cq->cqn = ctx.card.alloc_obj_id() & 0xffffff;
	cq->owner = &ctx.session;
	cq->vhca_id = ctx.session.device->vhca_id;
	cq->cqe_cnt = cqe_cnt;
	cq->cqe_size = cqe_size;
	cq->ignore_overrun = ctx.in_get(kCqOi);
	cq->verbs = false;
	// The whole block is mapped from offset 0, which lets ring_off and dbr_off both count from the
	// start of the block.
	cq->ring.use_umem(umem_id, 0, umem->size, umem->map, umem->map_off, umem->access & 1);
	cq->ring_off = ring_off;
	cq->dbr_off = dbr;
	// The work-queue engine looks at this register and runs the CQ when it finds a value other
	// than 0.
	cq->arm_reg = uar->page + kUarCqArmOffset;
	cq->arm_page = uar->map; /* the register stays mapped while the engine may look */
	cq->umem_id = umem_id;
	cq->uar_page = uar->page_id;
	if (ctx.card.queues.start_engine(ctx.card) != 0)
		return ctx.fail(kStatusBadResource, 0);
	// Counted only after the engine has started, because the failure return above would not take
	// the counts back.
	umem->users++;
	uar->users++;
	// Copied out first: the move in the next statement leaves `cq` empty, and the number is still
	// needed for the output.
	const uint32_t cqn = cq->cqn;
	new_plain_object(ctx, kOpCreateCq, cqn, kOpDestroyCq, kCqn, std::make_unique<CqObject>(ctx.card, std::move(cq)));
	ctx.out_set(kInObjId.offset, kInObjId.width, cqn);
}

// Follows the same plan as create_cq: all checks, then the queue, the engine, the user counts and
// last the object. The CQs must already exist, so the caller creates them first.
void create_qp(CmdCtx &ctx)
{
	auto fail = [&](uint8_t status, uint32_t check) { ctx.fail(status, syn(kOpCreateQp, check)); };
	if (ctx.in_get(kInOpMod) != 0)
		return fail(kStatusBadParam, kQpChkOpMod);
	if (ctx.in_get(kQpSt) != 0)
		return fail(kStatusBadParam, kQpChkSt); /* RC only */
	const uint64_t pm = ctx.in_get(kQpPmState);
	// The field has 2 bits, so 0 and 3 are the values that pass.
	if (pm == 1 || pm == 2)
		return fail(kStatusBadParam, kQpChkPmState);
	const uint32_t pdn = uint32_t(ctx.in_get(kQpPd));
	// The protection domain must be one of the session's own.
	if (std::find(ctx.session.pds.begin(), ctx.session.pds.end(), pdn) == ctx.session.pds.end())
		return fail(kStatusBadParam, kQpChkPd);

	const uint64_t rq_type = ctx.in_get(kQpRqType);
	if (rq_type != kRqRegular && rq_type != kRqNone)
		return fail(kStatusBadParam, kQpChkRqType);
	const bool has_rq = rq_type == kRqRegular;
	const bool has_sq = !ctx.in_get(kQpNoSq);
	// A missing ring counts as 0 entries, so the size sums below need no special case. The 4-bit
	// field allows at most 2^15 = 32768 before the limit check.
	const uint32_t rq_cnt = has_rq ? 1u << ctx.in_get(kQpLogRqSize) : 0;
	const uint32_t rq_stride = 16u << ctx.in_get(kQpLogRqStride);
	const uint32_t sq_cnt = has_sq ? 1u << ctx.in_get(kQpLogSqSize) : 0;
	// The stride limit is 16 bytes for each of kMaxSge scatter entries. It holds even for a QP
	// without a receive ring.
	if (rq_cnt > kMaxRecvWqes || sq_cnt > kMaxSendBbs || rq_stride > 16 * kMaxSge)
		return fail(kStatusBadParam, kQpChkSize);
	// The CQ number is read only if the ring exists; without one, whatever the field holds is
	// ignored.
	Cq *rcq = has_rq ? own_cq(ctx, uint32_t(ctx.in_get(kQpCqnRcv))) : nullptr;
	if (has_rq && !rcq)
		return fail(kStatusBadParam, kQpChkRcvCq);
	Cq *scq = has_sq ? own_cq(ctx, uint32_t(ctx.in_get(kQpCqnSnd))) : nullptr;
	if (has_sq && !scq)
		return fail(kStatusBadParam, kQpChkSndCq);
	Uar *uar = own_uar(ctx, uint32_t(ctx.in_get(kQpUarPage)));
	if (!uar)
		return fail(kStatusBadParam, kQpChkUar);
	if (ctx.in_get(kQpLogPageSize) > kMaxLogPageSize)
		return fail(kStatusBadParam, kQpChkPageSize);
	/* Rings and doorbell record in one user-memory block. */
	const uint32_t umem_id = uint32_t(ctx.in_get(kQpWqUmemId));
	// A cleared valid bit and a block that isn't the caller's end in the same check.
	Umem *umem = ctx.in_get(kQpWqUmemValid) ? own_umem(ctx, umem_id) : nullptr;
	if (!umem)
		return fail(kStatusBadParam, kQpChkUmem);
	if (!ctx.in_get(kQpDbrUmemValid) || ctx.in_get(kQpDbrUmemId) != umem_id)
		return fail(kStatusBadParam, kQpChkDbrUmem);
	const uint64_t rq_off = ctx.in_get(kQpWqUmemOffset);
	// The two rings lie back to back, receive first, so one range check from rq_off covers both.
	const uint64_t ring_bytes = uint64_t(rq_cnt) * rq_stride + uint64_t(sq_cnt) * wqe::kSendBb;
	if (!inside(umem->size, rq_off, ring_bytes))
		return fail(kStatusBadParam, kQpChkRange);
	const uint64_t dbr = ctx.in_get(kQpDbrAddr);
	if (dbr % 8 || !inside(umem->size, dbr, 8))
		return fail(kStatusBadParam, kQpChkDbr);
	const uint64_t cs_req = ctx.in_get(kQpCsReq), cs_res = ctx.in_get(kQpCsRes);
	if (cs_req != 0 && cs_req != kCsReqReads32)
		return fail(kStatusBadParam, kQpChkCsReq);
	if (cs_res != 0 && cs_res != kCsResMessages64)
		return fail(kStatusBadParam, kQpChkCsRes);
	if (ctx.card.queues.qp_count(ctx.session) >= kMaxQpsPerSession)
		return fail(kStatusNoResources, kQpChkCount);

	auto qp = std::make_shared<Qp>();
	qp->qpn = ctx.card.alloc_obj_id() & 0xffffff;
	qp->owner = &ctx.session;
	qp->vhca_id = ctx.session.device->vhca_id;
	qp->pdn = pdn;
	// 0 stands for no CQ, when the QP lacks that ring.
	qp->send_cqn = scq ? scq->cqn : 0;
	qp->recv_cqn = rcq ? rcq->cqn : 0;
	qp->verbs = false;
	qp->ring.use_umem(umem_id, 0, umem->size, umem->map, umem->map_off, umem->access & 1);
	qp->rq_off = rq_off;
	qp->rq_wqe_cnt = rq_cnt;
	qp->rq_stride = rq_stride;
	// With rq_off 4096 and 16 receive entries of 64 bytes, the send ring starts at 4096 + 1024 =
	// 5120. This must agree with the sum in ring_bytes, or the send ring could leave the checked
	// range.
	qp->sq_off = rq_off + uint64_t(rq_cnt) * rq_stride;
	qp->sq_wqe_cnt = sq_cnt;
	qp->dbr_off = dbr;
	qp->read_data_in_cqe = cs_req == kCsReqReads32;
	/* The copy engine only where the card has one. */
	qp->mmo = ctx.in_get(kQpExtMmo) && ctx.cap(kCapGeneral, "dma_mmo_qp");
	qp->user_index = uint32_t(ctx.in_get(kQpUserIndex));
	qp->umem_id = umem_id;
	qp->uar_page = uar->page_id;
	// On failure the new QP is dropped by its shared pointer, and no count has been raised yet.
	if (ctx.card.queues.start_engine(ctx.card) != 0)
		return ctx.fail(kStatusBadResource, 0);
	umem->users++;
	uar->users++;
	const uint32_t qpn = qp->qpn;
	new_plain_object(ctx, kOpCreateQp, qpn, kOpDestroyQp, kQpn, std::make_unique<QpObject>(ctx.card, std::move(qp)));
	ctx.out_set(kInObjId.offset, kInObjId.width, qpn);
}

// Finds the CQ by number among the objects that CREATE_CQ made, then refuses it if the driver owns
// it or something still uses it.
void destroy_cq(CmdCtx &ctx)
{
	if (ctx.in_get(kInOpMod) != 0)
		return ctx.fail(kStatusBadParam, syn(kOpDestroyCq, kDestroyChkOpMod));
	Object *obj = named_plain_object(ctx, kOpCreateCq, uint32_t(ctx.in_get(kCqn)),
					 syn(kOpDestroyCq, kDestroyChkNotFound));
	Cq *cq = obj ? object_cq(*obj) : nullptr;
	// No failure is set here: the lookup was already given the not-found code.
	if (!cq)
		return;
	if (cq->verbs)
		return ctx.fail(kStatusBadParam, syn(kOpDestroyCq, kDestroyChkVerbs)); /* the driver's own */
	// QPs hold CQs by number, so a CQ must outlast its users: destroy the QPs first.
	if (cq->users)
		return ctx.fail(kStatusBadResState, syn(kOpDestroyCq, kDestroyChkInUse));
	destroy_object(ctx.card, *obj);
	// `obj` and `cq` are dead after the destroy; clearing the target keeps the rest of the
	// command's handling from following a stale pointer.
	ctx.target = nullptr;
}

// Same steps as destroy_cq, but without an in-use check.
void destroy_qp(CmdCtx &ctx)
{
	if (ctx.in_get(kInOpMod) != 0)
		return ctx.fail(kStatusBadParam, syn(kOpDestroyQp, kDestroyChkOpMod));
	Object *obj = named_plain_object(ctx, kOpCreateQp, uint32_t(ctx.in_get(kQpn)),
					 syn(kOpDestroyQp, kDestroyChkNotFound));
	Qp *qp = obj ? object_qp(*obj) : nullptr;
	if (!qp)
		return;
	if (qp->verbs)
		return ctx.fail(kStatusBadParam, syn(kOpDestroyQp, kDestroyChkVerbs));
	destroy_object(ctx.card, *obj);
	ctx.target = nullptr;
}

} // namespace

// The input length must reach past the last field a handler reads: 464 bytes are 3712 bits, and
// create_qp reads up to bit 0x882 = 2178. Keep this in mind when adding a field.
void register_cq_qp_cmds()
{
	register_command({kOpCreateCq, "CREATE_CQ", kCreateCqInLen, 16, create_cq, CmdKind::Create});
	register_command({kOpDestroyCq, "DESTROY_CQ", 16, 16, destroy_cq, CmdKind::Destroy});
	register_command({kOpCreateQp, "CREATE_QP", kCreateQpInLen, 16, create_qp, CmdKind::Create});
	register_command({kOpDestroyQp, "DESTROY_QP", 16, 16, destroy_qp, CmdKind::Destroy});
}

} // namespace qorsim
