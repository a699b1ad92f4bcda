// Direct-rule receive steering as the card's driver gives it to user space:
// domains, tables, matchers and rules on a device's session, each rule
// forwarding to one TIR of the device.
#include <cerrno>
#include <string>

#include "firmware/fw.h"
#include "kernel/kernel.h"

namespace qorsim {

namespace {

int fault(Card &card, uint16_t what)
{
	if (auto f = card.take_driver_fault(what))
		return -(f->err ? f->err : EIO);
	return 0;
}

int reply_handle(MsgRequest &r, uint64_t h)
{
	append(r.payload, DrReply{h});
	return 0;
}

int domain_create(MsgRequest &r, const DrDomainReq &req)
{
	if (req.type != kDrDomainNicRx)
		return -EOPNOTSUPP;
	if (int ret = fault(r.card, kFaultDrDomainCreate))
		return ret;
	uint64_t h = 0;
	if (int ret = r.card.steering.domain_create(r.s.id, r.s.device->name, h))
		return ret;
	return reply_handle(r, h);
}

int table_create(MsgRequest &r, const DrTableReq &req)
{
	if (int ret = fault(r.card, kFaultDrTableCreate))
		return ret;
	uint64_t h = 0;
	if (int ret = r.card.steering.table_create(r.s.id, req.domain, req.level, h))
		return ret;
	return reply_handle(r, h);
}

int matcher_create(MsgRequest &r, const DrMatcherReq &req, std::span<const uint8_t> mask)
{
	if (mask.size() > kDrMatchMax)
		return -EINVAL;
	if (int ret = fault(r.card, kFaultDrMatcherCreate))
		return ret;
	uint64_t h = 0;
	if (int ret = r.card.steering.matcher_create(r.s.id, req.table, req.priority, req.criteria, mask.data(),
						     mask.size(), h))
		return ret;
	return reply_handle(r, h);
}

int rule_create(MsgRequest &r, const DrRuleReq &req, std::span<const uint8_t> value)
{
	Card &card = r.card;
	if (value.size() > kDrMatchMax)
		return -EINVAL;
	const std::string *device = card.steering.matcher_device(r.s.id, req.matcher);
	if (!device)
		return -EINVAL;
	/* The action names a TIR object on the card, of the matcher's device. */
	Object *tir = card.find_object(req.tir);
	if (!tir || tir->create_opcode != kOpCreateTir || !tir->owner || !tir->owner->device ||
	    tir->owner->device->name != *device)
		return -EINVAL;
	if (int ret = fault(card, kFaultDrRuleCreate))
		return ret;
	uint64_t h = 0;
	if (int ret = card.steering.rule_create(r.s.id, req.matcher, value.data(), value.size(), tir->id, h))
		return ret;
	return reply_handle(r, h);
}

// A destroy of one kind: its fault rule first, then the steering's destroy.
template <uint16_t kFault, int (Steering::*Destroy)(uint32_t session, uint64_t h)>
int destroy(MsgRequest &r, const DrHandleReq &req)
{
	if (int ret = fault(r.card, kFault))
		return ret;
	return (r.card.steering.*Destroy)(r.s.id, req.handle);
}

constexpr auto domain_destroy = destroy<kFaultDrDomainDestroy, &Steering::domain_destroy>;
constexpr auto table_destroy = destroy<kFaultDrTableDestroy, &Steering::table_destroy>;
constexpr auto matcher_destroy = destroy<kFaultDrMatcherDestroy, &Steering::matcher_destroy>;
constexpr auto rule_destroy = destroy<kFaultDrRuleDestroy, &Steering::rule_destroy>;

/* A matcher's mask and a rule's value are what follows the fixed part. */
constexpr MsgEntry kSteerMsgs[] = {
	msg_exact<domain_create>(Msg::DrDomainCreate, "DrDomainCreate", kFromDevice, Lock::Card),
	msg_exact<domain_destroy>(Msg::DrDomainDestroy, "DrDomainDestroy", kFromDevice, Lock::Card),
	msg_exact<table_create>(Msg::DrTableCreate, "DrTableCreate", kFromDevice, Lock::Card),
	msg_exact<table_destroy>(Msg::DrTableDestroy, "DrTableDestroy", kFromDevice, Lock::Card),
	msg_at_least<matcher_create>(Msg::DrMatcherCreate, "DrMatcherCreate", kFromDevice, Lock::Card),
	msg_exact<matcher_destroy>(Msg::DrMatcherDestroy, "DrMatcherDestroy", kFromDevice, Lock::Card),
	msg_at_least<rule_create>(Msg::DrRuleCreate, "DrRuleCreate", kFromDevice, Lock::Card),
	msg_exact<rule_destroy>(Msg::DrRuleDestroy, "DrRuleDestroy", kFromDevice, Lock::Card),
};

} // namespace

std::span<const MsgEntry> steering_messages()
{
	return kSteerMsgs;
}

} // namespace qorsim
