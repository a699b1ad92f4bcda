// Direct-rule receive steering as the card's driver gives it to user space:
// domains, tables, matchers and rules on a device's session, each rule
// forwarding to one TIR of the device.
#include <cerrno>
#include <cstring>

#include "firmware/fw.h"
#include "kernel/kernel.h"

namespace qorsim {

namespace {

template <typename T>
bool head(const std::vector<uint8_t> &payload, T &out)
{
	if (payload.size() < sizeof(T))
		return false;
	memcpy(&out, payload.data(), sizeof(T));
	return true;
}

int fault(Card &card, uint16_t what)
{
	if (auto f = card.take_driver_fault(what))
		return -(f->err ? f->err : EIO);
	return 0;
}

int reply_handle(std::vector<uint8_t> &reply, uint64_t h)
{
	const DrReply r{h};
	append(reply, r);
	return 0;
}

int destroy(Card &card, Session &s, Msg type, const std::vector<uint8_t> &payload)
{
	DrHandleReq req;
	if (!exact(payload, req))
		return -EINVAL;
	Steering &st = card.steering;
	switch (type) {
	case Msg::DrRuleDestroy:
		if (int ret = fault(card, kFaultDrRuleDestroy))
			return ret;
		return st.rule_destroy(s.id, req.handle);
	case Msg::DrMatcherDestroy:
		if (int ret = fault(card, kFaultDrMatcherDestroy))
			return ret;
		return st.matcher_destroy(s.id, req.handle);
	case Msg::DrTableDestroy:
		if (int ret = fault(card, kFaultDrTableDestroy))
			return ret;
		return st.table_destroy(s.id, req.handle);
	default:
		if (int ret = fault(card, kFaultDrDomainDestroy))
			return ret;
		return st.domain_destroy(s.id, req.handle);
	}
}

} // namespace

int steering_request(Card &card, Session &s, Msg type, const std::vector<uint8_t> &payload,
		     std::vector<uint8_t> &reply)
{
	Steering &st = card.steering;
	uint64_t h = 0;
	switch (type) {
	case Msg::DrDomainCreate: {
		DrDomainReq req;
		if (!exact(payload, req))
			return -EINVAL;
		if (req.type != kDrDomainNicRx)
			return -EOPNOTSUPP;
		if (int ret = fault(card, kFaultDrDomainCreate))
			return ret;
		if (int ret = st.domain_create(s.id, s.device->name, h))
			return ret;
		return reply_handle(reply, h);
	}
	case Msg::DrTableCreate: {
		DrTableReq req;
		if (!exact(payload, req))
			return -EINVAL;
		if (int ret = fault(card, kFaultDrTableCreate))
			return ret;
		if (int ret = st.table_create(s.id, req.domain, req.level, h))
			return ret;
		return reply_handle(reply, h);
	}
	case Msg::DrMatcherCreate: {
		DrMatcherReq req;
		if (!head(payload, req) || payload.size() - sizeof(req) > kDrMatchMax)
			return -EINVAL;
		if (int ret = fault(card, kFaultDrMatcherCreate))
			return ret;
		if (int ret = st.matcher_create(s.id, req.table, req.priority, req.criteria,
						payload.data() + sizeof(req), payload.size() - sizeof(req), h))
			return ret;
		return reply_handle(reply, h);
	}
	case Msg::DrRuleCreate: {
		DrRuleReq req;
		if (!head(payload, req) || payload.size() - sizeof(req) > kDrMatchMax)
			return -EINVAL;
		const std::string *device = st.matcher_device(s.id, req.matcher);
		if (!device)
			return -EINVAL;
		/* The action names a TIR object on the card, of the matcher's device. */
		Object *tir = card.find_object(req.tir);
		if (!tir || tir->create_opcode != kOpCreateTir || !tir->owner || !tir->owner->device ||
		    tir->owner->device->name != *device)
			return -EINVAL;
		if (int ret = fault(card, kFaultDrRuleCreate))
			return ret;
		if (int ret = st.rule_create(s.id, req.matcher, payload.data() + sizeof(req), payload.size() - sizeof(req),
					     tir->id, h))
			return ret;
		return reply_handle(reply, h);
	}
	case Msg::DrRuleDestroy:
	case Msg::DrMatcherDestroy:
	case Msg::DrTableDestroy:
	case Msg::DrDomainDestroy:
		return destroy(card, s, type, payload);
	default:
		return -EOPNOTSUPP;
	}
}

} // namespace qorsim
