// CREATE_MKEY and DESTROY_MKEY: crossing keys into an emulated function's host
// memory, physical-address keys of an emulated function (made through its
// VHCA tunnel; they reach the same memory) and indirect keys over a KLM or
// KSM list. The keys go into the
// card's key table (model/memory.h), where the engines resolve them.
#include <algorithm>
#include <cerrno>

#include "firmware/fw.h"

namespace qorsim {

namespace {

// Builds a key in three stages: create_mkey checks the fields shared by the modes and copies them
// into an MKey, one of the decode functions checks the mode's own fields and sets the kind, and
// the finished key is moved into the card's key table. A KeyObject then ties the table entry to a
// firmware object, so destroying the object removes the key. Nothing reaches the table until the
// checks have passed, so a refusal needs no cleanup. Each check has its own syndrome, which tells
// the caller what was refused.
constexpr uint16_t kOpCreateMkey = 0x200;
constexpr uint16_t kOpDestroyMkey = 0x202;

constexpr size_t kCreateMkeyIn = 272; // header and key context; the list follows
// The list starts right after the fixed input, at bit 2176; this is also where the reserved-bit
// check stops.
constexpr uint32_t kKlmBit = 272 * 8;
constexpr size_t kKlmBytes = 16;

// The key context (bit offsets within the input).
constexpr BitField kFree{129, 1};
// The access mode is split in the context: these are its upper three bits, kAccessMode10 holds the
// lower two.
constexpr BitField kAccessMode42{131, 3};
constexpr BitField kRelaxedWrite{141, 1};
constexpr BitField kUmrEn{144, 1};
constexpr BitField kA{145, 1};
constexpr BitField kRw{146, 1};
constexpr BitField kRr{147, 1};
constexpr BitField kLw{148, 1};
constexpr BitField kLr{149, 1};
constexpr BitField kAccessMode10{150, 2};
constexpr BitField kQpn{160, 24};
constexpr BitField kMkey70{184, 8};
constexpr BitField kLength64{224, 1};
constexpr BitField kBsfEn{225, 1};
constexpr BitField kPd{232, 24};
constexpr BitField kStartAddr{256, 64};
constexpr BitField kLen{320, 64};
constexpr BitField kBsfOctwordSize{384, 32};
constexpr BitField kCrossingTargetVhca{512, 16};
constexpr BitField kTranslationsOctwordSize{544, 32}; // crossing: the target's crossed key
constexpr BitField kRelaxedRead{601, 1};
constexpr BitField kLogPageSize{603, 5};
constexpr BitField kCryptoEn{611, 2};
constexpr BitField kActualSize{768, 32};
// Output, and DESTROY_MKEY's input.
constexpr BitField kMkeyIndex{72, 24};

constexpr uint8_t kModePa = 0;
constexpr uint8_t kModeKlm = 2;
constexpr uint8_t kModeKsm = 3;
constexpr uint8_t kModeCrossing = 6;
constexpr uint32_t kNoQp = 0xffffff;
constexpr uint8_t kMinLogEntity = 12;
constexpr uint8_t kMaxLogEntity = 30;

// The opcode shifted left by 12, plus a check number: 0x200 gives 0x200001 onwards, 0x202 gives
// 0x202001 onwards.
enum : uint32_t {
	kSynOpMod = 0x200001,
	kSynReserved = 0x200002,
	kSynPd = 0x200003,
	kSynQpn = 0x200004,
	kSynAccessMode = 0x200005,
	kSynRelaxedWrite = 0x200006,
	kSynRelaxedRead = 0x200007,
	kSynCrypto = 0x200008,
	kSynBsf = 0x200009,
	kSynCrossFree = 0x20000a,
	kSynCrossNoCap = 0x20000b,
	kSynCrossFunction = 0x20000c,
	kSynCrossKey = 0x20000d,
	kSynRange = 0x20000e,
	kSynCrossEntries = 0x20000f,
	kSynListSize = 0x200010,
	kSynListInput = 0x200011,
	kSynFreeEntries = 0x200012,
	kSynIndirectLength64 = 0x200013,
	kSynKsmEntity = 0x200014,
	kSynKlmEntity = 0x200015,
	kSynKlmByteCount = 0x200016,
	kSynEntryKey = 0x200017,
	kSynCoverage = 0x200018,
	kSynIndirectTarget = 0x200019,
	kSynNoKeys = 0x20001a,
	kSynPaNotFunction = 0x20001b,
	kSynPaFields = 0x20001c,
	kSynDestroyOpMod = 0x202001,
	kSynDestroyNotFound = 0x202002,
};

// A key made by CREATE_MKEY lives as long as its firmware object.
struct KeyObject : ObjectState {
	// Borrowed from the card, so the memory must outlive this object.
	Memory *mem;
	uint32_t key;
	KeyObject(Memory *m, uint32_t k) : mem(m), key(k) {}
	~KeyObject() override { mem->remove_key(key); }
};

// Clamps instead of wrapping: UINT64_MAX - 1 plus 4 wraps to 2, which is less than a, so the
// result is UINT64_MAX. A wrapped sum would make a long list look too short in the coverage check.
uint64_t sat_add(uint64_t a, uint64_t b)
{
	return a + b < a ? UINT64_MAX : a + b;
}

bool decode_crossing(CmdCtx &ctx, MKey &k)
{
	if (k.free_state) {
		ctx.fail(kStatusBadParam, kSynCrossFree);
		return false;
	}
	if (!ctx.cap(kCapGeneral, "crossing_vhca_mkey")) {
		/* Only a function with the crossing capability (the emulation
		 * manager and its SFs) reaches into the emulated functions. */
		ctx.fail(kStatusBadParam, kSynCrossNoCap);
		return false;
	}
	const uint16_t target = uint16_t(ctx.in_get(kCrossingTargetVhca));
	Function *fn = ctx.card.find_function(target);
	if (!fn) {
		ctx.fail(kStatusBadParam, kSynCrossFunction);
		return false;
	}
	// The caller must present the target's current crossed key; knowing the function's id is not
	// enough.
	if (uint32_t(ctx.in_get(kTranslationsOctwordSize)) != function_regs(ctx.card, *fn).crossed_mkey) {
		ctx.fail(kStatusBadParam, kSynCrossKey);
		return false;
	}
	// A crossing key has no translation list of its own, so the list size and page size must be 0.
	if (ctx.in_get(kActualSize) || ctx.in_get(kLogPageSize)) {
		ctx.fail(kStatusBadParam, kSynCrossEntries);
		return false;
	}
	k.kind = MKey::Kind::Crossing;
	k.target_vhca_id = target;
	return true;
}

// A physical-address key of an emulated function (made through its tunnel):
// the function's own host memory.
bool decode_pa(CmdCtx &ctx, MKey &k)
{
	// The tunnel names the function whose memory the key reaches, so without one there is no
	// target.
	if (!ctx.tunnel_vhca) {
		ctx.fail(kStatusBadParam, kSynPaNotFunction);
		return false;
	}
	if (k.free_state || ctx.in_get(kActualSize) || ctx.in_get(kLogPageSize) || ctx.in_get(kCrossingTargetVhca) ||
	    ctx.in_get(kTranslationsOctwordSize)) {
		ctx.fail(kStatusBadParam, kSynPaFields);
		return false;
	}
	// Stored as a crossing key aimed at the tunnel's function, so the table needs no separate
	// kind. Unlike decode_crossing, the target comes from the tunnel and not from an input field.
	k.kind = MKey::Kind::Crossing;
	k.target_vhca_id = *ctx.tunnel_vhca;
	return true;
}

bool decode_indirect(CmdCtx &ctx, MKey &k, bool ksm)
{
	if (k.whole_space) {
		ctx.fail(kStatusBadParam, kSynIndirectLength64);
		return false;
	}
	if (ctx.in_get(kCrossingTargetVhca)) {
		ctx.fail(kStatusBadParam, kSynIndirectTarget);
		return false;
	}
	// This is the list's capacity, while actual is the number of entries supplied now; actual may
	// be smaller, even 0.
	const uint64_t max_entries = ctx.in_get(kTranslationsOctwordSize);
	const uint64_t actual = ctx.in_get(kActualSize);
	if (max_entries == 0 || max_entries > kMaxKlmEntries || actual > max_entries) {
		ctx.fail(kStatusBadParam, kSynListSize);
		return false;
	}
	// The length is compared before the subtraction, which would otherwise wrap. Dividing rounds
	// down to whole entries: an input of 312 bytes leaves 40, enough for 2.
	if (ctx.inlen < kCreateMkeyIn || (ctx.inlen - kCreateMkeyIn) / kKlmBytes < actual) {
		ctx.fail(kStatusBadInputLen, kSynListInput);
		return false;
	}
	if (k.free_state && actual) {
		ctx.fail(kStatusBadParam, kSynFreeEntries);
		return false;
	}
	const uint8_t log_entity = uint8_t(ctx.in_get(kLogPageSize));
	// For a KSM this is the log of the one size its entries share, from 4 KiB (12) to 1 GiB (30).
	// A KLM carries a size in each entry, so the field must be 0.
	if (ksm && (log_entity < kMinLogEntity || log_entity > kMaxLogEntity)) {
		ctx.fail(kStatusBadParam, kSynKsmEntity);
		return false;
	}
	if (!ksm && log_entity) {
		ctx.fail(kStatusBadParam, kSynKlmEntity);
		return false;
	}
	const uint16_t vhca = k.vhca_id;
	uint64_t covered = 0;
	k.entries.reserve(size_t(actual));
	for (uint64_t i = 0; i < actual; i++) {
		// Entry 1 starts at 2176 + 128 = bit 2304.
		const uint32_t at = kKlmBit + uint32_t(i * kKlmBytes * 8);
		KlmEntry e;
		e.byte_count = uint32_t(ctx.in_get(at, 32));
		e.mkey = uint32_t(ctx.in_get(at + 32, 32));
		e.address = ctx.in_get(at + 64, 64);
		if (!ksm && e.byte_count == 0) {
			ctx.fail(kStatusBadParam, kSynKlmByteCount);
			return false;
		}
		// An inner key must already exist and belong to the same function as the new one;
		// otherwise a list could reach another function's memory.
		const MKey *inner = ctx.card.memory.find_key(e.mkey);
		if (!inner || inner->vhca_id != vhca) {
			ctx.fail(kStatusBadParam, kSynEntryKey);
			return false;
		}
		// Records where each KLM entry begins within the key: byte counts 4096, 512 and 1024 give
		// offsets 0, 4096 and 4608, with 5632 covered. KSM entries are equal in size, so their
		// starts follow from the index.
		if (!ksm)
			k.offsets.push_back(covered);
		covered = sat_add(covered, ksm ? uint64_t(1) << log_entity : e.byte_count);
		k.entries.push_back(e);
	}
	// The entries may cover more than the key's length but not less. A free key has no entries yet
	// and is exempt.
	if (!k.free_state && covered < k.len) {
		ctx.fail(kStatusBadParam, kSynCoverage);
		return false;
	}
	k.kind = ksm ? MKey::Kind::Ksm : MKey::Kind::Klm;
	k.max_entries = uint32_t(max_entries);
	k.log_entity_size = log_entity;
	return true;
}

void create_mkey(CmdCtx &ctx)
{
	if (ctx.in_get(kInOpMod) != 0) {
		ctx.fail(kStatusBadParam, kSynOpMod);
		return;
	}
	// Every field the command accepts must be listed here: a nonzero value in an unlisted one is
	// refused as reserved.
	static const std::initializer_list<BitField> fields = {
		kFree, kAccessMode42, kRelaxedWrite, kUmrEn, kA, kRw, kRr, kLw, kLr, kAccessMode10, kQpn, kMkey70,
		kLength64, kBsfEn, kPd, kStartAddr, kLen, kBsfOctwordSize, kCrossingTargetVhca,
		kTranslationsOctwordSize, kRelaxedRead, kLogPageSize, kCryptoEn, kActualSize};
	if (!reserved_zero(ctx, 64, kKlmBit, fields)) {
		ctx.fail(kStatusBadParam, kSynReserved);
		return;
	}
	const Session &s = ctx.session;
	const uint32_t pdn = uint32_t(ctx.in_get(kPd));
	// The PD must be one of this session's own.
	if (std::find(s.pds.begin(), s.pds.end(), pdn) == s.pds.end()) {
		ctx.fail(kStatusBadParam, kSynPd);
		return;
	}
	if (ctx.in_get(kQpn) != kNoQp) {
		ctx.fail(kStatusBadParam, kSynQpn);
		return;
	}
	// Crossing mode 6 arrives as upper bits 1 and lower bits 2: 1 << 2 | 2.
	const uint8_t mode = uint8_t(ctx.in_get(kAccessMode42) << 2 | ctx.in_get(kAccessMode10));
	if (mode != kModePa && mode != kModeKlm && mode != kModeKsm && mode != kModeCrossing) {
		ctx.fail(kStatusBadParam, kSynAccessMode);
		return;
	}
	MKey k;
	k.relaxed_write = ctx.in_get(kRelaxedWrite);
	k.relaxed_read = ctx.in_get(kRelaxedRead);
	if (k.relaxed_write && !ctx.cap(kCapGeneral, "relaxed_ordering_write")) {
		ctx.fail(kStatusBadParam, kSynRelaxedWrite);
		return;
	}
	if (k.relaxed_read && !ctx.cap(kCapGeneral, "relaxed_ordering_read")) {
		ctx.fail(kStatusBadParam, kSynRelaxedRead);
		return;
	}
	if (ctx.in_get(kCryptoEn)) {
		/* The card has no memory encryption. */
		ctx.fail(kStatusBadParam, kSynCrypto);
		return;
	}
	if (ctx.in_get(kBsfEn) || ctx.in_get(kBsfOctwordSize)) {
		/* Nor signature offload. */
		ctx.fail(kStatusBadParam, kSynBsf);
		return;
	}
	// The caller chooses only the low byte; the full key is read back from the table entry after
	// add_key.
	k.key = uint32_t(ctx.in_get(kMkey70));
	// Through a tunnel the key belongs to the tunnel's function, not to the session's device.
	k.vhca_id = ctx.tunnel_vhca ? *ctx.tunnel_vhca : s.device->vhca_id;
	k.pdn = pdn;
	k.owner = &ctx.session;
	k.access = uint8_t((ctx.in_get(kLr) ? kAccLocalRead : 0) | (ctx.in_get(kLw) ? kAccLocalWrite : 0) |
			   (ctx.in_get(kRr) ? kAccRemoteRead : 0) | (ctx.in_get(kRw) ? kAccRemoteWrite : 0) |
			   (ctx.in_get(kA) ? kAccAtomic : 0));
	k.free_state = ctx.in_get(kFree);
	k.umr_en = ctx.in_get(kUmrEn);
	k.whole_space = ctx.in_get(kLength64);
	k.start = ctx.in_get(kStartAddr);
	k.len = ctx.in_get(kLen);
	// Refuses empty ranges and ranges that wrap: start 0xfffffffffffff000 with length 0x2000 ends
	// at 0x1000. Free and whole-space keys skip the test.
	if (!k.whole_space && !k.free_state && (k.len == 0 || k.start + k.len < k.start)) {
		ctx.fail(kStatusBadParam, kSynRange);
		return;
	}
	const bool ok = mode == kModeCrossing ? decode_crossing(ctx, k)
				: mode == kModePa   ? decode_pa(ctx, k)
						    : decode_indirect(ctx, k, mode == kModeKsm);
	if (!ok)
		return;

	Memory &mem = ctx.card.memory;
	// k is moved from here, so later steps must use made.
	MKey *made = mem.add_key(std::move(k));
	if (!made) {
		ctx.fail(kStatusNoResources, kSynNoKeys);
		return;
	}
	// Drops the caller's low byte: key 0x12345 has index 0x123.
	const uint32_t index = made->key >> 8;
	// From here the object's destructor is what removes the key from the table.
	new_plain_object(ctx, kOpCreateMkey, index, kOpDestroyMkey, kMkeyIndex,
			 std::make_unique<KeyObject>(&mem, made->key));
	ctx.out_set(kMkeyIndex.offset, kMkeyIndex.width, index);
}

} // namespace

void register_mkey()
{
	register_command({kOpCreateMkey, "CREATE_MKEY", kCreateMkeyIn, 16, create_mkey, CmdKind::Create});
	register_plain_destroy(kOpDestroyMkey, "DESTROY_MKEY", kOpCreateMkey, kMkeyIndex, kSynDestroyOpMod,
			       kSynDestroyNotFound);
}

} // namespace qorsim
