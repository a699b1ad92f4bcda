// General object 0x15: the virtio-net device emulation object of one emulated
// function. It is the card owner's view of the function's registers (PCI
// identity, virtio common and net configuration, per-queue configuration in
// the 32-byte version-1 or the 64-byte version-2 layout). Query reads them,
// modify writes the fields its select bits name; the host's writes raise event
// 0x27 on every channel subscribed to one of the function's objects.
#include <algorithm>
#include <cstring>

#include "firmware/fw.h"

namespace qorsim {

namespace {

// Turns mailbox commands into reads and writes of a function's registers. Create checks the
// request against the card's capabilities and leaves a small state on the object; query and modify
// use its vhca id to find the function again. Several objects can describe one function, so the
// registers stay with the function and the object keeps only the choices made at creation. Modify
// works on a copy and stores it back last. The enabled register ties create to destroy: create
// refuses a function while it is clear, and destroying the last object for that function sets it.
constexpr uint16_t kObjVirtioNetDev = 0x15;
constexpr uint16_t kEventObjectChange = 0x27;
constexpr uint32_t kObj = 128; // the object starts at bit 128 of the mailbox
// The fixed part is 1024 bits long, so kQList is the first bit after it and a queue list is extra
// length beyond kMailboxBytes.
constexpr size_t kObjBytes = 128;
// 16 + 128 = 144 bytes. The list code subtracts this from the command length to find the room left
// for queue entries.
constexpr size_t kMailboxBytes = 16 + kObjBytes;

// Object fields (bit offsets within the object).
constexpr BitField kSelect{0, 64};
constexpr BitField kVhcaId{80, 16};
constexpr BitField kEnabled{96, 1};
constexpr BitField kResourcesOnManager{97, 1};
constexpr BitField kReset{98, 1};
constexpr BitField kDynMsixControl{99, 1};
constexpr BitField kDynMsixReset{100, 1};
constexpr BitField kPciHotplugState{101, 3};
constexpr BitField kEmulatedDevEq{104, 1};
constexpr BitField kDbCqMap{105, 1};
constexpr BitField kDynDbControl{107, 1};
constexpr BitField kDynDbReset{108, 1};
// 0 stands for the 32-byte entries and 1 for the 64-byte ones, one less than the version numbers
// in the comments. The field could also hold 2 and 3, which create refuses.
constexpr BitField kQCfgVersion{110, 2};
constexpr BitField kNumFreeDynMsix{112, 16};
// Query stores the number of entries it wrote here. Modify takes its entry count from here for a
// version-2 list only; a version-1 list is counted from the input length.
constexpr BitField kQListSize{144, 16};
constexpr BitField kAwarenessMode{174, 2};
constexpr BitField kCrossedMkey{192, 32};
constexpr BitField kNumFreeDynDb{240, 16};
constexpr BitField kDeviceId{256, 16};
constexpr BitField kVendorId{272, 16};
constexpr BitField kRevisionId{288, 8};
constexpr BitField kClassCode{296, 24};
constexpr BitField kSubsystemId{320, 16};
constexpr BitField kSubsystemVendorId{336, 16};
constexpr BitField kNumOfVfs{352, 16};
constexpr BitField kNumMsix{368, 16};
constexpr BitField kDeviceFeature{512, 64};
constexpr BitField kDriverFeature{576, 64};
constexpr BitField kMsixConfig{640, 16};
constexpr BitField kNumQueues{656, 16};
constexpr BitField kDeviceStatus{672, 8};
constexpr BitField kConfigGeneration{680, 8};
constexpr BitField kPciBdf{688, 16};
constexpr BitField kNotifyOffMultiplier{704, 32};
constexpr BitField kMaxQueueSize{736, 16};
constexpr BitField kDeviceFeatureSelect{768, 1};
constexpr BitField kDriverFeatureSelect{769, 1};
constexpr BitField kQueueSelect{784, 16};
constexpr BitField kAdminQueueNum{800, 16};
constexpr BitField kAdminQueueIndex{816, 16};
constexpr BitField kMac47_16{896, 32};
constexpr BitField kMac15_0{928, 16};
constexpr BitField kNetStatus{944, 16};
constexpr BitField kMaxVirtqueuePairs{960, 16};
constexpr BitField kMtu{976, 16};
constexpr BitField kRssMaxIndirection{992, 8};
constexpr BitField kRssMaxKeySize{1000, 8};
constexpr BitField kHashTypes{1008, 12};
constexpr BitField kSpeed{1020, 4};
constexpr uint32_t kQList = 1024;

// Queue configuration entries: version 1 (32 bytes) and version 2 (64 bytes:
// reset and index, then a version-1 entry at bit 256).
constexpr size_t kQ1Bytes = 32;
constexpr size_t kQ2Bytes = 64;
// The second half of a version-2 entry has the version-1 layout, so read_queue serves both once
// the base is moved by 256 bits.
constexpr uint32_t kQ2Inner = 256;
constexpr BitField kQSize{0, 16};
constexpr BitField kQMsix{16, 16};
constexpr BitField kQEnable{32, 16};
constexpr BitField kQNotifyOff{48, 16};
constexpr BitField kQDesc{64, 64};
constexpr BitField kQDriver{128, 64};
constexpr BitField kQDevice{192, 64};
// Reset and index lie outside the inner entry, so a version-1 list can neither name a queue nor
// touch its reset register.
constexpr BitField kQ2Reset{0, 16};
constexpr BitField kQ2Index{16, 16};

// modify_field_select bits.
enum : unsigned {
	// Bit 5 has no name here and allowed_select does not grant it, so a modify that sets it is
	// refused as a whole.
	kSelDevStatus = 0,
	kSelLinkStatus = 1,
	kSelReset = 2,
	kSelPciCommonCfg = 3,
	kSelAllDevCfg = 4,
	kSelAllDevField = 6,
	kSelAllQueueCfg = 7,
	kSelNumMsix = 8,
	kSelDynMsixReset = 9,
	kSelPciHotplugState = 10,
	kSelQSize = 11,
	kSelQMsix = 12,
	kSelQEnable = 13, // also dynamic_vf_db_reset
	kSelQDesc = 14,   // also hot_plug_unplug_host_awareness_mode
	kSelQDriver = 15,
	kSelQDevice = 16,
	kSelQNotifyOff = 17,
	kSelQReset = 18,
};
constexpr uint64_t sel(unsigned b) { return 1ull << b; }
// Bits 11 to 18, or 0x7f800: the selectors for single queue fields, which need version-2 entries.
constexpr uint64_t kSelQueueBits = sel(kSelQSize) | sel(kSelQMsix) | sel(kSelQEnable) | sel(kSelQDesc) |
				   sel(kSelQDriver) | sel(kSelQDevice) | sel(kSelQNotifyOff) | sel(kSelQReset);

// What the creator chose, fixed for the life of the object. Register values are not kept here,
// because other objects for the same function and the host can change them.
struct DevEmu : ObjectState {
	uint16_t vhca_id = 0;
	bool resources_on_manager = false;
	bool dyn_msix = false, eq = false, db_cq_map = false, dyn_db = false;
	uint8_t q_cfg_version = 0;
};

// The cast is unchecked and the state is dereferenced, so call this only on an object of this type
// whose create succeeded.
const DevEmu &state(const Object &obj)
{
	return static_cast<const DevEmu &>(*obj.state);
}

uint64_t obj_get(const CmdCtx &ctx, BitField f)
{
	return ctx.in_get(kObj + f.offset, f.width);
}

void out_obj(CmdCtx &ctx, BitField f, uint64_t v)
{
	ctx.out_set(kObj + f.offset, f.width, v);
}

// Zero is not a power of two here, so callers need no separate zero check. For 256, 0x100 & 0xff
// is 0; for 384, 0x180 & 0x17f is 0x100 and the test fails.
bool is_pow2(uint64_t v)
{
	return v && !(v & (v - 1));
}

// The select bits the firmware lets this object's owner write.
uint64_t allowed_select(const CmdCtx &ctx, const DevEmu &st, const Function &fn)
{
	// This base mask is 0x1df. The bits added below depend on the object's creation choices, the
	// kind of function and the capabilities, so two objects may be allowed different masks.
	uint64_t m = sel(kSelDevStatus) | sel(kSelLinkStatus) | sel(kSelReset) | sel(kSelPciCommonCfg) |
		     sel(kSelAllDevCfg) | sel(kSelAllDevField) | sel(kSelAllQueueCfg) | sel(kSelNumMsix);
	if (st.dyn_msix)
		m |= sel(kSelDynMsixReset);
	if (fn.kind == FnKind::HotplugPf && ctx.cap(kCapHotplug, "pci_hotplug_state_change"))
		m |= sel(kSelPciHotplugState);
	if (st.q_cfg_version == 1)
		m |= kSelQueueBits;
	// Bit 13 has two meanings. An object with dynamic doorbell control gets it even with version-1
	// entries, for the doorbell reset field.
	if (st.dyn_db)
		m |= sel(kSelQEnable);
	// Bit 14 also has two meanings. This grants it for the awareness mode, under the same 0x2
	// capability test that modify applies again before it writes the mode.
	if (fn.kind == FnKind::HotplugPf &&
	    (ctx.cap(kCapHotplug, "hot_plug_unplug_host_awareness_device_types_supported") & 0x2))
		m |= sel(kSelQDesc);
	return m;
}

// Reads the whole request first, then runs the checks in turn, each with its own syndrome. The
// object receives its state only after the last check, so a failed create leaves obj.state as it
// was and destroy finds nothing to undo.
void create(CmdCtx &ctx, Object &obj)
{
	auto st = std::make_unique<DevEmu>();
	st->vhca_id = uint16_t(obj_get(ctx, kVhcaId));
	st->resources_on_manager = obj_get(ctx, kResourcesOnManager);
	st->dyn_msix = obj_get(ctx, kDynMsixControl);
	st->eq = obj_get(ctx, kEmulatedDevEq);
	st->db_cq_map = obj_get(ctx, kDbCqMap);
	st->dyn_db = obj_get(ctx, kDynDbControl);
	const uint64_t version = obj_get(ctx, kQCfgVersion);

	// The vhca id must name an existing function. The pointer is not kept, and later commands look
	// the function up again because it may be gone by then.
	Function *fn = ctx.card.find_function(st->vhca_id);
	if (!fn) {
		ctx.fail(kStatusBadParam, kSynDevFunction);
		return;
	}
	if (obj_get(ctx, kEnabled) != 1) {
		ctx.fail(kStatusBadParam, kSynDevEnabled);
		return;
	}
	// This has to match the capability in both directions: setting the bit on a card without the
	// capability fails, and so does leaving it clear on a card that has it.
	if (st->resources_on_manager != bool(ctx.cap(kCapGeneral, "resources_on_virtio_net_emulation_manager"))) {
		ctx.fail(kStatusBadParam, kSynDevResources);
		return;
	}
	const bool dyn_msix_cap = ctx.cap(kCapVirtioNet, "max_num_vf_dynamic_msix") != 0;
	if (st->dyn_msix && !dyn_msix_cap) {
		ctx.fail(kStatusBadParam, kSynDevDynMsix);
		return;
	}
	if (st->eq && !ctx.cap(kCapVirtioNet, "emulated_dev_eq")) {
		ctx.fail(kStatusBadParam, kSynDevEq);
		return;
	}
	if (st->db_cq_map && !ctx.cap(kCapVirtioNet, "emulated_dev_db_cq_map")) {
		ctx.fail(kStatusBadParam, kSynDevDbCqMap);
		return;
	}
	// Dynamic doorbell control needs the dynamic MSI-X capability as well as its own, though the
	// request need not turn dynamic MSI-X on.
	if (st->dyn_db && !(dyn_msix_cap && ctx.cap(kCapVirtioNet, "dynamic_vf_db_control"))) {
		ctx.fail(kStatusBadParam, kSynDevDynDb);
		return;
	}
	// Version 0 needs no capability. The test comes before the narrowing to uint8_t, so
	// q_cfg_version can only be 0 or 1 and the later comparisons with 1 cover both layouts.
	if (version > 1 || (version == 1 && !ctx.cap(kCapVirtioNet, "virtio_q_cfg_v2"))) {
		ctx.fail(kStatusBadParam, kSynDevQCfgVersion);
		return;
	}
	st->q_cfg_version = uint8_t(version);
	if (!function_regs(ctx.card, *fn).enabled) {
		/* A function-level reset is in progress: the function cannot be opened. */
		ctx.fail(kStatusBadResState, kSynDevFlr);
		return;
	}
	obj.state = std::move(st);
}

// Mixes three sources: the object's creation choices, the function's current registers and values
// worked out here. A function that was removed after creation gives kSynDevGone.
void query(CmdCtx &ctx, Object &obj)
{
	const DevEmu &st = state(obj);
	// The caller must repeat the vhca id given at creation; a mismatch is refused before anything
	// is written to the output.
	if (obj_get(ctx, kVhcaId) != st.vhca_id) {
		ctx.fail(kStatusBadParam, kSynDevVhca);
		return;
	}
	Function *fn = ctx.card.find_function(st.vhca_id);
	if (!fn) {
		ctx.fail(kStatusBadParam, kSynDevGone);
		return;
	}
	const VirtioNetRegs &r = function_regs(ctx.card, *fn);

	// On output the select field carries the mask modify would accept now, from the same helper
	// modify checks against, so the two cannot drift apart.
	out_obj(ctx, kSelect, allowed_select(ctx, st, *fn));
	out_obj(ctx, kVhcaId, st.vhca_id);
	out_obj(ctx, kEnabled, r.enabled);
	out_obj(ctx, kResourcesOnManager, st.resources_on_manager);
	out_obj(ctx, kReset, r.reset);
	out_obj(ctx, kDynMsixControl, st.dyn_msix);
	out_obj(ctx, kDynMsixReset, r.dynamic_vf_msix_reset);
	out_obj(ctx, kPciHotplugState, fn->hotplug_state);
	out_obj(ctx, kEmulatedDevEq, st.eq);
	out_obj(ctx, kDbCqMap, st.db_cq_map);
	out_obj(ctx, kDynDbControl, st.dyn_db);
	out_obj(ctx, kDynDbReset, r.dynamic_vf_db_reset);
	out_obj(ctx, kQCfgVersion, st.q_cfg_version);
	out_obj(ctx, kNumFreeDynMsix, r.num_free_dynamic_vfs_msix);
	out_obj(ctx, kAwarenessMode, r.host_awareness_mode);
	out_obj(ctx, kCrossedMkey, r.crossed_mkey);
	out_obj(ctx, kNumFreeDynDb, r.num_free_dynamic_vfs_db);
	out_obj(ctx, kDeviceId, r.device_id);
	out_obj(ctx, kVendorId, r.vendor_id);
	out_obj(ctx, kRevisionId, r.revision_id);
	out_obj(ctx, kClassCode, r.class_code);
	out_obj(ctx, kSubsystemId, r.subsystem_id);
	out_obj(ctx, kSubsystemVendorId, r.subsystem_vendor_id);
	// A virtual function has no virtual functions of its own, so it reports 0.
	out_obj(ctx, kNumOfVfs, fn->kind == FnKind::Vf ? 0 : fn->vfs.size());
	out_obj(ctx, kNumMsix, r.num_msix);
	out_obj(ctx, kDeviceFeature, r.device_feature);
	out_obj(ctx, kDriverFeature, r.driver_feature);
	out_obj(ctx, kMsixConfig, r.msix_config);
	out_obj(ctx, kNumQueues, r.num_queues());
	out_obj(ctx, kDeviceStatus, r.device_status);
	out_obj(ctx, kConfigGeneration, r.config_generation);
	out_obj(ctx, kPciBdf, function_bdf(ctx.card, *fn));
	out_obj(ctx, kNotifyOffMultiplier, r.notify_off_multiplier);
	out_obj(ctx, kMaxQueueSize, r.max_queue_size);
	out_obj(ctx, kDeviceFeatureSelect, r.device_feature_select);
	out_obj(ctx, kDriverFeatureSelect, r.driver_feature_select);
	out_obj(ctx, kQueueSelect, r.queue_select);
	out_obj(ctx, kAdminQueueNum, r.admin_queue_num);
	out_obj(ctx, kAdminQueueIndex, r.admin_queue_index);
	// The 48-bit address is split over two fields. 0x112233445566 gives 0x11223344 here and 0x5566
	// in the next one; modify joins them the same way.
	out_obj(ctx, kMac47_16, (r.mac >> 16) & 0xffffffffu);
	out_obj(ctx, kMac15_0, r.mac & 0xffff);
	out_obj(ctx, kNetStatus, r.net_status);
	out_obj(ctx, kMaxVirtqueuePairs, r.max_virtqueue_pairs);
	out_obj(ctx, kMtu, r.mtu);
	out_obj(ctx, kRssMaxIndirection, r.rss_max_indirection_table_length);
	out_obj(ctx, kRssMaxKeySize, r.rss_max_key_size);
	out_obj(ctx, kHashTypes, r.supported_hash_types);
	out_obj(ctx, kSpeed, r.speed);

	/* As many queue entries as the output holds. */
	const size_t entry = st.q_cfg_version == 1 ? kQ2Bytes : kQ1Bytes;
	// The division drops a partial entry. An output of 272 bytes leaves 128 after the fixed part,
	// which holds four version-1 entries or two version-2 entries.
	const size_t room = (ctx.outlen - kMailboxBytes) / entry;
	const size_t n = std::min(room, r.queues.size());
	// This is the number of entries returned, which can be below kNumQueues when the output is
	// short. A caller compares the two to see whether the list was cut.
	out_obj(ctx, kQListSize, n);
	for (size_t i = 0; i < n; i++) {
		const VirtqRegs &q = r.queues[i];
		// Offsets are in bits, hence the 8. Version-1 entry 1 starts at 128 + 1024 + 256 = 1408,
		// version-2 entry 1 at 128 + 1024 + 512 = 1664.
		uint32_t base = kObj + kQList + uint32_t(i * entry * 8);
		if (st.q_cfg_version == 1) {
			ctx.out_set(base + kQ2Reset.offset, kQ2Reset.width, q.reset);
			ctx.out_set(base + kQ2Index.offset, kQ2Index.width, i);
			base += kQ2Inner;
		}
		ctx.out_set(base + kQSize.offset, kQSize.width, q.size);
		ctx.out_set(base + kQMsix.offset, kQMsix.width, q.msix_vector);
		ctx.out_set(base + kQEnable.offset, kQEnable.width, q.enable);
		ctx.out_set(base + kQNotifyOff.offset, kQNotifyOff.width, q.notify_off);
		ctx.out_set(base + kQDesc.offset, kQDesc.width, q.desc);
		ctx.out_set(base + kQDriver.offset, kQDriver.width, q.driver);
		ctx.out_set(base + kQDevice.offset, kQDevice.width, q.device);
	}
}

// Checks and writes the common fields of select bits 3 and 6.
bool write_common_limits(CmdCtx &ctx, VirtioNetRegs &r)
{
	const uint64_t num_queues = obj_get(ctx, kNumQueues);
	const uint64_t max_size = obj_get(ctx, kMaxQueueSize);
	// The count must be 1 up to the capability. Both limits are tested before the first write to
	// r.
	if (num_queues == 0 || num_queues > ctx.cap(kCapVirtioNet, "max_num_virtio_queues")) {
		ctx.fail(kStatusBadParam, kSynDevNumQueues);
		return false;
	}
	if (!is_pow2(max_size) || max_size > 0x8000) {
		ctx.fail(kStatusBadParam, kSynDevMaxQueueSize);
		return false;
	}
	r.device_feature = obj_get(ctx, kDeviceFeature);
	r.max_queue_size = uint16_t(max_size);
	// Resizing happens before modify looks at the queue list, so entries in the same command are
	// checked against the new queue count and the new maximum size.
	r.resize_queues(uint16_t(num_queues));
	return true;
}

// Checks one queue entry's values against the device.
bool check_queue(CmdCtx &ctx, const VirtioNetRegs &r, const VirtqRegs &q, uint64_t select)
{
	const bool all = select & sel(kSelAllQueueCfg);
	// A device maximum of 0 means no limit is applied. A queue size of 0 passes too.
	if ((all || (select & sel(kSelQSize))) && r.max_queue_size && q.size > r.max_queue_size) {
		ctx.fail(kStatusBadParam, kSynDevQSize);
		return false;
	}
	// 0xffff means no vector and is accepted whatever num_msix is. With num_msix 4, vectors 0 to 3
	// pass and 4 fails; a num_msix written by the same command already counts.
	if ((all || (select & sel(kSelQMsix))) && q.msix_vector != 0xffff && q.msix_vector >= r.num_msix) {
		ctx.fail(kStatusBadParam, kSynDevQMsix);
		return false;
	}
	return true;
}

// Decodes the 32-byte layout at a bit offset. It does not fill in reset, which that layout lacks,
// so callers copy field by field instead of assigning the whole result.
VirtqRegs read_queue(const CmdCtx &ctx, uint32_t base)
{
	VirtqRegs q;
	q.size = uint16_t(ctx.in_get(base + kQSize.offset, kQSize.width));
	q.msix_vector = uint16_t(ctx.in_get(base + kQMsix.offset, kQMsix.width));
	q.enable = uint16_t(ctx.in_get(base + kQEnable.offset, kQEnable.width));
	q.notify_off = uint16_t(ctx.in_get(base + kQNotifyOff.offset, kQNotifyOff.width));
	q.desc = ctx.in_get(base + kQDesc.offset, kQDesc.width);
	q.driver = ctx.in_get(base + kQDriver.offset, kQDriver.width);
	q.device = ctx.in_get(base + kQDevice.offset, kQDevice.width);
	return q;
}

// Version-1 list: entry i configures queue i, for as many of the device's
// queues as the input holds entries (at least one).
bool write_queues_v1(CmdCtx &ctx, VirtioNetRegs &r, uint64_t select)
{
	// Modify has already refused inputs shorter than kMailboxBytes, so the subtraction cannot
	// wrap. With 240 bytes and eight queues, (240 - 144) / 32 = 3, and queues 0 to 2 are written
	// while the rest keep their values.
	const size_t n = std::min(r.queues.size(), (ctx.inlen - kMailboxBytes) / kQ1Bytes);
	if (n == 0) {
		ctx.fail(kStatusBadParam, kSynDevQList);
		return false;
	}
	std::vector<VirtqRegs> next = r.queues;
	for (size_t i = 0; i < n; i++) {
		const VirtqRegs q = read_queue(ctx, kObj + kQList + uint32_t(i * kQ1Bytes * 8));
		if (!check_queue(ctx, r, q, select))
			return false;
		// Copying single fields keeps the queue's current reset value.
		next[i].size = q.size;
		next[i].msix_vector = q.msix_vector;
		next[i].enable = q.enable;
		next[i].notify_off = q.notify_off;
		next[i].desc = q.desc;
		next[i].driver = q.driver;
		next[i].device = q.device;
	}
	r.queues = std::move(next);
	return true;
}

// Version-2 list: each entry names its queue; the select bits name the fields.
bool write_queues_v2(CmdCtx &ctx, VirtioNetRegs &r, uint64_t select, size_t n)
{
	// The version must be repeated in the command, not just chosen at creation, so a caller that
	// filled in the other layout is refused before its entries are read.
	if (obj_get(ctx, kQCfgVersion) != 1) {
		ctx.fail(kStatusBadParam, kSynDevQCfgVersion);
		return false;
	}
	// The count is a 16-bit field, so the length sum cannot overflow. Two entries need at least
	// 144 + 128 = 272 bytes.
	if (n > r.queues.size() || ctx.inlen < kMailboxBytes + n * kQ2Bytes) {
		ctx.fail(kStatusBadParam, kSynDevQList);
		return false;
	}
	const bool all = select & sel(kSelAllQueueCfg);
	// The all-queues bit stands for the eight single-field bits, including reset.
	auto has = [&](unsigned b) { return all || (select & sel(b)); };
	std::vector<VirtqRegs> next = r.queues;
	for (size_t i = 0; i < n; i++) {
		const uint32_t base = kObj + kQList + uint32_t(i * kQ2Bytes * 8);
		const uint64_t index = ctx.in_get(base + kQ2Index.offset, kQ2Index.width);
		// The index must be below the queue count in force after any resize by this command. It is
		// checked before it is used to index next.
		if (index >= r.queues.size()) {
			ctx.fail(kStatusBadParam, kSynDevQIndex);
			return false;
		}
		const VirtqRegs q = read_queue(ctx, base + kQ2Inner);
		if (!check_queue(ctx, r, q, select))
			return false;
		// Entries may come in any order and may repeat an index. They are applied in turn, so for
		// a repeated queue the last entry wins in the selected fields.
		VirtqRegs &t = next[index];
		if (has(kSelQSize))
			t.size = q.size;
		if (has(kSelQMsix))
			t.msix_vector = q.msix_vector;
		if (has(kSelQEnable))
			t.enable = q.enable;
		if (has(kSelQNotifyOff))
			t.notify_off = q.notify_off;
		if (has(kSelQDesc))
			t.desc = q.desc;
		if (has(kSelQDriver))
			t.driver = q.driver;
		if (has(kSelQDevice))
			t.device = q.device;
		if (has(kSelQReset))
			t.reset = uint16_t(ctx.in_get(base + kQ2Reset.offset, kQ2Reset.width));
	}
	r.queues = std::move(next);
	return true;
}

// Applies the selected groups to the register copy in a fixed order: device limits first, then
// vectors, then the queue list that is checked against both, and the reset last. Any failed check
// returns before the copy is stored.
void modify(CmdCtx &ctx, Object &obj)
{
	const DevEmu &st = state(obj);
	if (ctx.inlen < kMailboxBytes) {
		ctx.fail(kStatusBadInputLen, kSynInputTooShort);
		return;
	}
	Function *fn = ctx.card.find_function(st.vhca_id);
	if (!fn) {
		ctx.fail(kStatusBadParam, kSynDevGone);
		return;
	}
	/* An empty selection is a write of nothing: it succeeds and changes nothing. */
	const uint64_t select = obj_get(ctx, kSelect);
	// One bit outside the mask refuses the whole command, even if the other bits are valid.
	if (select & ~allowed_select(ctx, st, *fn)) {
		ctx.fail(kStatusBadParam, kSynDevSelect);
		return;
	}

	/* Every check first, on a copy; the function changes only when all pass. */
	VirtioNetRegs r = function_regs(ctx.card, *fn);
	// The hotplug state belongs to the function, not to its registers, so it needs its own local
	// copy to stay unchanged on failure.
	uint8_t hotplug_state = fn->hotplug_state;
	const size_t list = size_t(obj_get(ctx, kQListSize));
	const bool v2 = st.q_cfg_version == 1;

	// Bit 6 covers what bit 3 writes and more. The else-if makes the shared limits run once when
	// both bits are set.
	if (select & sel(kSelAllDevField)) {
		if (!write_common_limits(ctx, r))
			return;
		r.driver_feature = obj_get(ctx, kDriverFeature);
		r.msix_config = uint16_t(obj_get(ctx, kMsixConfig));
		r.device_status = uint8_t(obj_get(ctx, kDeviceStatus));
		r.config_generation = uint8_t(obj_get(ctx, kConfigGeneration));
		r.device_feature_select = obj_get(ctx, kDeviceFeatureSelect);
		r.driver_feature_select = obj_get(ctx, kDriverFeatureSelect);
		r.queue_select = uint16_t(obj_get(ctx, kQueueSelect));
		r.admin_queue_num = uint16_t(obj_get(ctx, kAdminQueueNum));
		r.admin_queue_index = uint16_t(obj_get(ctx, kAdminQueueIndex));
	} else if ((select & sel(kSelPciCommonCfg)) && !write_common_limits(ctx, r)) {
		return;
	}
	if (select & sel(kSelDevStatus))
		r.device_status = uint8_t(obj_get(ctx, kDeviceStatus));
	if (select & sel(kSelAllDevCfg)) {
		const uint64_t pairs = obj_get(ctx, kMaxVirtqueuePairs);
		const uint64_t mtu = obj_get(ctx, kMtu);
		// A pair takes two queues. With a capability of 64, 32 pairs pass and 33 fail, since 66 is
		// above 64.
		if (pairs == 0 || 2 * pairs > ctx.cap(kCapVirtioNet, "max_num_virtio_queues")) {
			ctx.fail(kStatusBadParam, kSynDevQueuePairs);
			return;
		}
		// An MTU of 0 is accepted, and so is 68 or more; 1 to 67 is refused.
		if (mtu != 0 && mtu < 68) {
			ctx.fail(kStatusBadParam, kSynDevMtu);
			return;
		}
		r.mac = obj_get(ctx, kMac47_16) << 16 | obj_get(ctx, kMac15_0);
		r.max_virtqueue_pairs = uint16_t(pairs);
		r.mtu = uint16_t(mtu);
		r.rss_max_indirection_table_length = uint8_t(obj_get(ctx, kRssMaxIndirection));
		r.rss_max_key_size = uint8_t(obj_get(ctx, kRssMaxKeySize));
		r.supported_hash_types = uint16_t(obj_get(ctx, kHashTypes));
		r.speed = uint8_t(obj_get(ctx, kSpeed));
	}
	// The link status is part of the device configuration group but also has its own bit, so it
	// can change without rewriting the MAC address or the MTU.
	if (select & (sel(kSelLinkStatus) | sel(kSelAllDevCfg)))
		r.net_status = uint16_t(obj_get(ctx, kNetStatus));
	if (select & sel(kSelNumMsix)) {
		const uint64_t n = obj_get(ctx, kNumMsix);
		const uint64_t max = ctx.cap(kCapVirtioNet, "max_num_pf_msix");
		// Zero vectors is refused for any function. The upper bound is skipped for virtual
		// functions, and also when the capability reads 0.
		if (n == 0 || (fn->kind != FnKind::Vf && max && n > max)) {
			ctx.fail(kStatusBadParam, kSynDevNumMsix);
			return;
		}
		r.num_msix = uint16_t(n);
	}
	if (select & sel(kSelDynMsixReset))
		r.dynamic_vf_msix_reset = obj_get(ctx, kDynMsixReset);
	if (select & sel(kSelPciHotplugState)) {
		const uint64_t s = obj_get(ctx, kPciHotplugState);
		if (s < kPciHotplug || s > kPciPowerOn) {
			ctx.fail(kStatusBadParam, kSynDevHotplugState);
			return;
		}
		hotplug_state = uint8_t(s);
	}
	// Without dynamic doorbell control, bit 13 means only the queue enable field, and the doorbell
	// reset must stay untouched.
	if ((select & sel(kSelQEnable)) && st.dyn_db)
		r.dynamic_vf_db_reset = obj_get(ctx, kDynDbReset);

	/* Select bit 14 names the queues' descriptor address when a queue list
	 * comes with it, the host-awareness mode otherwise. */
	if ((select & sel(kSelQDesc)) && !(v2 && list)) {
		const uint64_t mode = obj_get(ctx, kAwarenessMode);
		const uint64_t aware = ctx.cap(kCapHotplug, "hot_plug_unplug_host_awareness_device_types_supported");
		const uint64_t ab = ctx.cap(kCapHotplug, "hot_plug_unplug_host_aware_ab_device_types_supported");
		// Only a hotplug physical function of a supported device type has this mode, and mode 3
		// needs the second capability as well.
		if (fn->kind != FnKind::HotplugPf || !(aware & 0x2) || (mode == 3 && !(ab & 0x2))) {
			ctx.fail(kStatusBadParam, kSynDevAwareness);
			return;
		}
		r.host_awareness_mode = uint8_t(mode);
	}

	if (v2) {
		// For version 2 an empty list skips the queue step and the command can still succeed. A
		// version-1 command with bit 7 fails unless it carries at least one entry.
		if ((select & (kSelQueueBits | sel(kSelAllQueueCfg))) && list && !write_queues_v2(ctx, r, select, list))
			return;
	} else if ((select & sel(kSelAllQueueCfg)) && !write_queues_v1(ctx, r, select)) {
		return;
	}

	/* Clearing a pending reset request completes the device reset. */
	if (select & sel(kSelReset)) {
		const bool reset = obj_get(ctx, kReset);
		// Only the step from 1 to 0 runs the device reset; writing 0 when no reset is pending does
		// not. It comes after the other groups, so it acts on registers that already hold this
		// command's writes.
		if (!reset && r.reset)
			r.device_reset();
		r.reset = reset;
	}

	// The commit point: nothing after it can fail, and nothing before it has changed the function.
	fn->regs = std::move(r);
	fn->hotplug_state = hotplug_state;
}

// A function-level reset ends once no device emulation object of the
// function is left: its owners have let go of the old device and may open
// the function again.
void destroy(Card &card, Object &obj)
{
	// An object whose create failed has no state. The cast then gives null and there is nothing to
	// release.
	const auto *st = dynamic_cast<const DevEmu *>(obj.state.get());
	if (!st)
		return;
	Function *fn = card.find_function(st->vhca_id);
	if (!fn)
		return;
	VirtioNetRegs &r = function_regs(card, *fn);
	// While the function is enabled no reset is waiting for its owners, so destroying an object
	// changes nothing.
	if (r.enabled)
		return;
	// The object being destroyed may still be in the list, so it is skipped, as are aliases. If
	// two objects A and B share a function, destroying A leaves it closed and destroying B opens
	// it.
	for (Object *o : card.objects_of_type(kObjVirtioNetDev)) {
		if (o == &obj || o->alias_of)
			continue;
		const auto *other = dynamic_cast<const DevEmu *>(o->state.get());
		if (other && other->vhca_id == st->vhca_id)
			return;
	}
	r.enabled = true;
}

} // namespace

// Reports a change of the function's registers to each object that describes it, using that
// object's own owner and handle. The command handlers in this file do not call it.
void notify_device_change(Card &card, uint16_t vhca_id)
{
	for (Object *o : card.objects_of_type(kObjVirtioNetDev)) {
		if (!o->state || state(*o).vhca_id != vhca_id || !o->owner)
			continue;
		/* The event names the object that changed: its type and id. */
		uint8_t data[8] = {};
		// The type fills bits 0 to 15 and the id bits 32 to 63; the bits between them stay zero
		// from the initializer.
		bits_set(data, sizeof(data), 0, 16, kObjVirtioNetDev);
		bits_set(data, sizeof(data), 32, 32, o->id);
		card.emit_event(*o->owner, o->handle, kEventObjectChange, data, sizeof(data));
	}
}

// Returns false for an object that holds another kind of state or none, and leaves vhca_id
// unwritten then, so use the value only after true.
bool device_emulation_vhca(const Object &dev, uint16_t &vhca_id)
{
	const auto *st = dynamic_cast<const DevEmu *>(dev.state.get());
	if (!st)
		return false;
	vhca_id = st->vhca_id;
	return true;
}

// Finds the function behind an object id, as queue creation needs it. An unknown id, an alias and
// an object without device state all give an empty result.
std::optional<uint16_t> device_emulation_vhca(Card &card, uint32_t obj_id)
{
	Object *o = card.find_object(kObjVirtioNetDev, obj_id);
	uint16_t vhca_id;
	if (!o || o->alias_of || !device_emulation_vhca(*o, vhca_id))
		return std::nullopt;
	return vhca_id;
}

// Both lengths are those of the fixed part; a queue list comes on top, and the list code works out
// its room from the actual length.
void register_obj_virtio_net_dev()
{
	register_obj_type({kObjVirtioNetDev, "virtio_net_device_emulation", kMailboxBytes, kMailboxBytes, create,
			   query, modify, destroy});
}

} // namespace qorsim
