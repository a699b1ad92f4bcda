// The wire of a device's port as the host's side sees it: a frame put on it
// goes through the device's receive steering and lands on an RQ, whose
// arrivals are counted.
#include <cerrno>
#include <cstring>

#include "firmware/fw.h"
#include "host/host.h"
#include "kernel/kernel.h" // exact()

namespace qorsim {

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
	const std::string device(req.device, strnlen(req.device, sizeof(req.device)));
	if (device.empty() || device.size() == sizeof(req.device) || !card.find_device(device))
		return -ENODEV;
	const std::optional<uint32_t> rqn = card.steering.receive(
		device, payload.data() + sizeof(req), len,
		[&card, &device](uint32_t tirn) { return steer_tir(card, device, tirn); });
	const HostWireReply r{rqn ? *rqn : 0, rqn ? 1u : 0u};
	append(reply, r);
	return 0;
}

} // namespace qorsim
