// The wire of a device's port as the host's side sees it: a frame put on it
// goes through the device's receive steering and lands on an RQ, whose
// arrivals are counted; and the steering objects the device holds.
#include <cerrno>
#include <cstring>

#include "firmware/fw.h"
#include "host/host.h"

namespace qorsim {

namespace {

// The device a wire request names; empty when the name is not a device's.
std::string named_device(Card &card, const HostWireReq &req)
{
	const std::string device(req.device, strnlen(req.device, sizeof(req.device)));
	if (device.empty() || device.size() == sizeof(req.device) || !card.find_device(device))
		return {};
	return device;
}

int rq_arrivals(MsgRequest &r, const HostRqReq &req)
{
	append(r.payload, r.card.steering.arrivals(req.rqn));
	return 0;
}

int wire_inject(MsgRequest &r, const HostWireReq &req, std::span<const uint8_t> frame)
{
	Card &card = r.card;
	if (frame.size() < 14 || frame.size() > kWireFrameMax)
		return -EINVAL;
	const std::string device = named_device(card, req);
	if (device.empty())
		return -ENODEV;
	const std::optional<uint32_t> rqn = card.steering.receive(
		device, frame.data(), frame.size(),
		[&card, &device](uint32_t tirn) { return steer_tir(card, device, tirn); });
	const HostWireReply reply{rqn ? *rqn : 0, rqn ? 1u : 0u};
	append(r.payload, reply);
	return 0;
}

int steer_objects(MsgRequest &r, const HostWireReq &req)
{
	Card &card = r.card;
	const std::string device = named_device(card, req);
	if (device.empty())
		return -ENODEV;
	const Steering::Census c = card.steering.census(device);
	auto on_device = [&](uint16_t create_opcode) {
		uint32_t n = 0;
		for (const Object *o : card.plain_objects(create_opcode))
			n += o->owner && o->owner->device && o->owner->device->name == device;
		return n;
	};
	const HostSteerObjectsReply reply{c.domains, c.tables, c.matchers, c.rules, on_device(kOpCreateTir),
					  on_device(kOpCreateRqt)};
	append(r.payload, reply);
	return 0;
}

/* The frame is what follows the fixed part. */
constexpr MsgEntry kWireMsgs[] = {
	msg_at_least<wire_inject>(Msg::HostWireInject, "HostWireInject", kFromHost, Lock::Card),
	msg_exact<rq_arrivals>(Msg::HostRqArrivals, "HostRqArrivals", kFromHost, Lock::Card),
	msg_exact<steer_objects>(Msg::HostSteerObjects, "HostSteerObjects", kFromHost, Lock::Card),
};

} // namespace

std::span<const MsgEntry> wire_messages()
{
	return kWireMsgs;
}

} // namespace qorsim
