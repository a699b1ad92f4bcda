// The wire of a device's port as the host's side sees it: a frame put on it
// goes through the device's receive steering and lands on an RQ, whose
// arrivals are counted, or on a hardware virtio queue, whose engine thread
// places it on the host's receive ring; the frames that left the device's
// wire (model/wire_port.h); what a virtio queue moved; and the steering
// objects the device holds.
#include <algorithm>
#include <cerrno>
#include <cstring>

#include "firmware/fw.h"
#include "host/host.h"
#include "model/virtq.h"

namespace qorsim {

namespace {

// The device a wire request names; empty when the name is not a device's.
std::string named_device(Card &card, const char (&name)[kNameLen])
{
	const std::string device(name, strnlen(name, kNameLen));
	if (device.empty() || device.size() == kNameLen || !card.find_device(device))
		return {};
	return device;
}

int rq_arrivals(MsgRequest &r, const HostRqReq &req)
{
	append(r.payload, r.card.steering.arrivals(req.rqn));
	return 0;
}

// A frame on `device`'s wire (Card::mu held): the RQ or virtio queue number
// it landed on. A virtio queue keeps it for its engine thread; the queues
// given a frame go to `kicked` once each. An SF's network RQ takes it at once.
std::optional<uint32_t> land(Card &card, const std::string &device, std::span<const uint8_t> frame,
			     std::vector<std::shared_ptr<Virtq>> &kicked, bool &queued)
{
	queued = false;
	SteerHash hash;
	const std::optional<uint32_t> rqn = card.steering.receive(
		device, frame.data(), frame.size(),
		[&card, &device](uint32_t tirn) { return steer_tir(card, device, tirn); }, &hash);
	if (!rqn)
		return rqn;
	if (std::shared_ptr<NetRq> rq = card.net_rqs.find(*rqn)) {
		/* An SF's network RQ: the receive engine places it now. */
		queued = net_rq_receive(card, *rq, frame.data(), frame.size(), hash.value, hash.type);
		return rqn;
	}
	if (std::shared_ptr<Virtq> q = find_virtq(card, *rqn)) {
		queued = true;
		if (virtq_eth_steer(*q, frame.data(), frame.size()) &&
		    std::find(kicked.begin(), kicked.end(), q) == kicked.end())
			kicked.push_back(std::move(q));
	}
	return rqn;
}

void kick_all(Card &card, std::vector<std::shared_ptr<Virtq>> &kicked)
{
	for (const auto &q : kicked)
		card.virtqs.notify(*q);
	kicked.clear();
}

int wire_inject(MsgRequest &r, const HostWireReq &req, std::span<const uint8_t> frame)
{
	Card &card = r.card;
	if (frame.size() < 14 || frame.size() > kWireFrameMax)
		return -EINVAL;
	const std::string device = named_device(card, req.device);
	if (device.empty())
		return -ENODEV;
	std::vector<std::shared_ptr<Virtq>> kicked;
	bool queued = false;
	const std::optional<uint32_t> rqn = land(card, device, frame, kicked, queued);
	kick_all(card, kicked);
	const HostWireReply reply{rqn ? *rqn : 0, rqn ? 1u : 0u};
	append(r.payload, reply);
	return 0;
}

int wire_burst(MsgRequest &r, const HostWireBurstReq &req, std::span<const uint8_t> records)
{
	Card &card = r.card;
	if (req.count > kWireBurstMax)
		return -EINVAL;
	/* Every record is checked before any frame lands. */
	size_t at = 0;
	for (uint32_t i = 0; i < req.count; i++) {
		uint32_t len = 0;
		if (records.size() - at < 4)
			return -EINVAL;
		memcpy(&len, records.data() + at, 4);
		if (len < 14 || len > kWireFrameMax || records.size() - at - 4 < len)
			return -EINVAL;
		at += 4 + len;
	}
	if (at != records.size())
		return -EINVAL;
	const std::string device = named_device(card, req.device);
	if (device.empty())
		return -ENODEV;
	static thread_local std::vector<std::shared_ptr<Virtq>> kicked;
	HostWireBurstReply reply{};
	at = 0;
	for (uint32_t i = 0; i < req.count; i++) {
		uint32_t len = 0;
		memcpy(&len, records.data() + at, 4);
		bool queued = false;
		reply.matched += land(card, device, records.subspan(at + 4, len), kicked, queued).has_value();
		reply.queued += queued;
		at += 4 + len;
	}
	kick_all(card, kicked);
	append(r.payload, reply);
	return 0;
}

int wire_read(MsgRequest &r, const HostWireReadReq &req)
{
	Card &card = r.card;
	const std::string device = named_device(card, req.device);
	if (device.empty())
		return -ENODEV;
	std::shared_ptr<WirePort> w = card.wires.get(device);
	if (req.set_keep)
		w->set_keep(req.keep);
	std::vector<uint8_t> records;
	HostWireReadReply reply{};
	reply.frames = w->take(records, std::min(req.max_bytes, kWireReadMax));
	reply.sent = w->sent();
	reply.lost = w->lost();
	append(r.payload, reply);
	r.payload.insert(r.payload.end(), records.begin(), records.end());
	return 0;
}

int virtq_stats(MsgRequest &r, const HostVirtqStatsReq &req)
{
	std::shared_ptr<Virtq> q = find_virtq(r.card, req.obj_id);
	if (!q)
		return -ENOENT;
	HostVirtqStatsReply reply{};
	reply.rx_frames = q->traffic.rx_frames;
	reply.rx_dropped = q->traffic.rx_dropped;
	reply.tx_frames = q->traffic.tx_frames;
	reply.tx_dropped = q->traffic.tx_dropped;
	{
		std::lock_guard<std::mutex> g(q->mu);
		reply.state = q->state;
		reply.error_type = q->error_type;
	}
	append(r.payload, reply);
	return 0;
}

int steer_objects(MsgRequest &r, const HostWireReq &req)
{
	Card &card = r.card;
	const std::string device = named_device(card, req.device);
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
	msg_at_least<wire_burst>(Msg::HostWireBurst, "HostWireBurst", kFromHost, Lock::Card),
	msg_exact<wire_read>(Msg::HostWireRead, "HostWireRead", kFromHost, Lock::Card),
	msg_exact<virtq_stats>(Msg::HostVirtqStats, "HostVirtqStats", kFromHost, Lock::Card),
};

} // namespace

std::span<const MsgEntry> wire_messages()
{
	return kWireMsgs;
}

} // namespace qorsim
