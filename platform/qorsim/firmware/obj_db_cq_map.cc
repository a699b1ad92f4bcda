// General object 0x32: maps the guest doorbell of one queue of an emulated
// device to a CQ (Card::guest_dbs routes the host's notifications). Querying
// it answers the doorbell handle the mapping got: the map's id.
#include "firmware/fw.h"

namespace qorsim {

namespace {

constexpr uint16_t kObjDbCqMap = 0x32;
constexpr size_t kObjBytes = 80; // header and the 64-byte object
constexpr BitField kMapState{208, 4};
constexpr BitField kDeviceType{216, 8};
constexpr BitField kDeviceEmulationId{256, 32};
constexpr BitField kQueueId{288, 32};
constexpr BitField kCqn{320, 32};
constexpr BitField kDbrHandle{352, 32}; // query output only
constexpr uint64_t kMapStateMax = 1;
constexpr uint64_t kCqnLimit = 1ull << 24;

struct DbCqMap : ObjectState {
	uint8_t map_state = 0;
	uint16_t device_type = 0;
	uint32_t device_emulation_id = 0, queue_id = 0, cqn = 0, dbr_handle = 0;
};

uint32_t next_dbr_handle()
{
	static uint32_t next = 0x10000; // card-wide, never reused
	return next++;
}

void create(CmdCtx &ctx, Object &obj)
{
	if (!ctx.cap(kCapVirtioNet, "emulated_dev_db_cq_map")) {
		ctx.fail(kStatusBadOp, kSynDbMapCap);
		return;
	}
	if (!reserved_zero(ctx, 64, kObjBytes * 8, {kMapState, kDeviceType, kDeviceEmulationId, kQueueId, kCqn})) {
		ctx.fail(kStatusBadParam, kSynDbMapReserved);
		return;
	}
	auto m = std::make_unique<DbCqMap>();
	m->map_state = uint8_t(ctx.in_get(kMapState));
	m->device_type = uint16_t(ctx.in_get(kDeviceType));
	m->device_emulation_id = uint32_t(ctx.in_get(kDeviceEmulationId));
	m->queue_id = uint32_t(ctx.in_get(kQueueId));
	m->cqn = uint32_t(ctx.in_get(kCqn));
	if (m->map_state > kMapStateMax) {
		ctx.fail(kStatusBadParam, kSynDbMapState);
		return;
	}
	const uint16_t obj_type = emulation_object_type(m->device_type);
	if (!obj_type) {
		ctx.fail(kStatusBadParam, kSynDbMapDeviceType);
		return;
	}
	const Object *dev = ctx.card.find_object(obj_type, m->device_emulation_id);
	if (!dev || dev->alias_of || !dev->owner || dev->owner->device != ctx.session.device) {
		ctx.fail(kStatusBadParam, kSynDbMapDevice);
		return;
	}
	if (m->queue_id >= ctx.cap(kCapVirtioNet, "max_num_virtio_queues")) {
		ctx.fail(kStatusBadParam, kSynDbMapQueue);
		return;
	}
	/* CQs are not modelled yet: any 24-bit CQ number but 0. */
	if (m->cqn == 0 || m->cqn >= kCqnLimit) {
		ctx.fail(kStatusBadParam, kSynDbMapCqn);
		return;
	}
	for (Object *o : ctx.card.objects_of_type(kObjDbCqMap)) {
		const auto *other = o->state ? dynamic_cast<const DbCqMap *>(o->state.get()) : nullptr;
		if (other && other->device_type == m->device_type &&
		    other->device_emulation_id == m->device_emulation_id && other->queue_id == m->queue_id) {
			ctx.fail(kStatusResourceBusy, kSynDbMapBusy);
			return;
		}
	}
	uint16_t fn = 0;
	if (!device_emulation_vhca(*dev, fn)) {
		ctx.fail(kStatusBadParam, kSynDbMapDevice);
		return;
	}
	m->dbr_handle = next_dbr_handle();
	/* The function's notifications of the queue reach the CQ from now on. */
	ctx.card.guest_dbs.add(fn, m->queue_id, {m->dbr_handle, m->cqn, ctx.session.device->vhca_id});
	obj.state = std::move(m);
}

void destroy(Card &card, Object &obj)
{
	if (const auto *m = obj.state ? dynamic_cast<const DbCqMap *>(obj.state.get()) : nullptr)
		card.guest_dbs.remove(m->dbr_handle);
}

void query(CmdCtx &ctx, Object &obj)
{
	const auto &m = static_cast<const DbCqMap &>(*obj.state);
	ctx.out_set(kMapState.offset, kMapState.width, m.map_state);
	ctx.out_set(kDeviceType.offset, kDeviceType.width, m.device_type);
	ctx.out_set(kDeviceEmulationId.offset, kDeviceEmulationId.width, m.device_emulation_id);
	ctx.out_set(kQueueId.offset, kQueueId.width, m.queue_id);
	ctx.out_set(kCqn.offset, kCqn.width, m.cqn);
	ctx.out_set(kDbrHandle.offset, kDbrHandle.width, m.dbr_handle);
}

} // namespace

void register_obj_db_cq_map()
{
	register_obj_type({kObjDbCqMap, "emulated_dev_db_cq_map", kObjBytes, kObjBytes, create, query, nullptr, destroy});
}

} // namespace qorsim
