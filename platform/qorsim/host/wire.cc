// The wire of a device's port as the host's side sees it: a frame put on it
// goes through the device's receive steering and lands on an RQ, whose
// arrivals are counted; and the steering objects the device holds.
#include <cerrno>
#include <cstring>

#include "firmware/fw.h"
#include "host/host.h"
#include "kernel/kernel.h" // exact()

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

} // namespace

int wire_request(Card &card, Msg type, const std::vector<uint8_t> &payload, std::vector<uint8_t> &reply)
{
	if (type == Msg::HostRqArrivals) {
		HostRqReq req;
		if (!exact(payload, req))
			return -EINVAL;
		append(reply, card.steering.arrivals(req.rqn));
		return 0;
	}
	HostWireReq req;
	if (payload.size() < sizeof(req))
		return -EINVAL;
	memcpy(&req, payload.data(), sizeof(req));
	const size_t len = payload.size() - sizeof(req);
	if (len < 14 || len > kWireFrameMax)
		return -EINVAL;
	const std::string device = named_device(card, req);
	if (device.empty())
		return -ENODEV;
	const std::optional<uint32_t> rqn = card.steering.receive(
		device, payload.data() + sizeof(req), len,
		[&card, &device](uint32_t tirn) { return steer_tir(card, device, tirn); });
	const HostWireReply r{rqn ? *rqn : 0, rqn ? 1u : 0u};
	append(reply, r);
	return 0;
}

int steer_objects_request(Card &card, const std::vector<uint8_t> &payload, std::vector<uint8_t> &reply)
{
	HostWireReq req;
	if (!exact(payload, req))
		return -EINVAL;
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
	const HostSteerObjectsReply r{c.domains, c.tables, c.matchers, c.rules, on_device(kOpCreateTir),
				      on_device(kOpCreateRqt)};
	append(reply, r);
	return 0;
}

} // namespace qorsim
