// Driver parameters of the "qordevm" family's devices: read and write.
#include <cerrno>
#include <cstring>

#include "kernel/qordevm_internal.h"

namespace qorsim::qordevm {

namespace {

constexpr size_t kParamStringMax = 32; // bytes of a string value with its NUL

// The keys of `values` are configuration modes. An entry both holds the value and declares the
// mode as supported, so a mode left out here is refused by param_set.
DevlinkParam num_param(uint8_t type, bool generic, std::map<uint8_t, uint32_t> values)
{
	DevlinkParam p;
	p.type = type;
	p.generic = generic;
	p.num = std::move(values);
	return p;
}

// The modes the driver accepts, in order.
std::vector<uint8_t> modes(const DevlinkParam &p)
{
	// The maps iterate by ascending key, so cmpl_eq_depth gives 0 (runtime), then 1 (driverinit).
	// A parameter from pci_params fills just one of the two maps, and the other loop adds nothing.
	std::vector<uint8_t> out;
	for (const auto &[m, v] : p.num)
		out.push_back(m);
	for (const auto &[m, v] : p.str)
		out.push_back(m);
	return out;
}

DevlinkParam *param_of(DevlinkInstance &in, const Request &rq, Answer &a)
{
	// With no name there is no attribute to point at, so the extended ACK has text only; an
	// unknown name also reports its offset.
	const genl::Attr *name = rq.find(kAttrParamName);
	if (!name) {
		a.fail(-EINVAL, "Parameter name is required");
		return nullptr;
	}
	auto it = in.params.find(name->str());
	if (it == in.params.end()) {
		a.fail(-EINVAL, "Parameter not found", name);
		return nullptr;
	}
	return &it->second;
}

} // namespace

std::map<std::string, DevlinkParam> pci_params()
{
	// Each call builds a new map, so an instance owns its values and a set on one does not show on
	// another.
	std::map<std::string, DevlinkParam> p;
	p["enable_roce"] = num_param(kParamFlag, true, {{kCmodeDriverinit, 1}});
	p["cmpl_eq_depth"] = num_param(kParamU32, false, {{kCmodeRuntime, 1024}, {kCmodeDriverinit, 1024}});
	p["async_eq_depth"] = num_param(kParamU32, false, {{kCmodeDriverinit, 1024}});
	p["disable_fc"] = num_param(kParamFlag, false, {{kCmodeDriverinit, 0}});
	p["disable_netdev"] = num_param(kParamFlag, false, {{kCmodeDriverinit, 0}});
	p["max_rq_depth"] = num_param(kParamU16, false, {{kCmodeRuntime, 1024}});
	p["log_max_rqs"] = num_param(kParamU8, false, {{kCmodeRuntime, 6}});
	DevlinkParam mode;
	mode.type = kParamString;
	mode.str[kCmodeRuntime] = "dmfs";
	p["flow_steering_mode"] = mode;
	return p;
}

void param_get(Card &card, const Request &rq, Answer &a)
{
	DevlinkInstance *in = instance_of(card, rq, a);
	if (!in)
		return;
	const DevlinkParam *p = param_of(*in, rq, a);
	if (!p)
		return;
	genl::Writer w(kQordevmFamilyId, 0, rq.hdr.seq, rq.portid);
	w.genl(kCmdParamGet, 1);
	w.put_strz(kAttrBusName, in->bus);
	w.put_strz(kAttrDevName, in->name);
	// Three nests, closed innermost first: the parameter, its list of values, and one value per
	// mode.
	size_t param = w.nest_start(kAttrParam);
	w.put_strz(kAttrParamName, rq.find(kAttrParamName)->str());
	if (p->generic)
		w.put_flag(kAttrParamGeneric);
	w.put_u8(kAttrParamType, p->type);
	size_t list = w.nest_start(kAttrParamValuesList);
	for (uint8_t m : modes(*p)) {
		size_t value = w.nest_start(kAttrParamValue);
		w.put_u8(kAttrParamValueCmode, m);
		switch (p->type) {
		case kParamU8:
			// The narrowing here and for u16 loses nothing: the defaults fit their types, and
			// param_set stores only data of the exact width.
			w.put_u8(kAttrParamValueData, uint8_t(p->num.at(m)));
			break;
		case kParamU16:
			w.put_u16(kAttrParamValueData, uint16_t(p->num.at(m)));
			break;
		case kParamU32:
			w.put_u32(kAttrParamValueData, p->num.at(m));
			break;
		case kParamFlag:
			// A flag is told by presence: when it is off, the value nest holds the mode alone.
			if (p->num.at(m))
				w.put_flag(kAttrParamValueData);
			break;
		case kParamString:
			w.put_strz(kAttrParamValueData, p->str.at(m));
			break;
		}
		w.nest_end(value);
	}
	w.nest_end(list);
	w.nest_end(param);
	a.msgs.push_back(w.finish());
}

void param_set(Card &card, const Request &rq, Answer &a)
{
	DevlinkInstance *in = instance_of(card, rq, a);
	if (!in)
		return;
	DevlinkParam *p = param_of(*in, rq, a);
	if (!p)
		return;
	const genl::Attr *type = rq.find(kAttrParamType), *cmode = rq.find(kAttrParamValueCmode),
			 *data = rq.find(kAttrParamValueData);
	if (!type) {
		a.fail(-EINVAL, "Parameter type is required");
		return;
	}
	// The type decides how the data is decoded below, so it has to agree with the stored one
	// first.
	if (type->u8() != p->type) {
		a.fail(-EINVAL, "Parameter type mismatch", type);
		return;
	}
	if (!cmode) {
		a.fail(-EINVAL, "Configuration mode is required");
		return;
	}
	const uint8_t m = cmode->u8();
	// This has to come before the writes below: indexing a map with an absent mode would create
	// the entry and so make the mode supported.
	if (!p->num.count(m) && !p->str.count(m)) {
		a.fail(-EOPNOTSUPP, "Configuration mode not supported", cmode);
		return;
	}
	switch (p->type) {
	case kParamFlag:
		// An empty data attribute turns the flag on and a missing one turns it off, so absence is
		// no error here, unlike for the other types.
		if (data && data->len) {
			a.fail(-EINVAL, "A flag parameter carries no data", data);
			return;
		}
		p->num[m] = data ? 1 : 0;
		return;
	case kParamString:
		// The length counts the NUL, so 31 characters pass and 32 do not. When data is missing,
		// fail() gets null and sets no offset.
		if (!data || !data->is_strz() || data->len > kParamStringMax) {
			a.fail(-EINVAL, "Invalid string value", data);
			return;
		}
		p->str[m] = data->str();
		return;
	default:
		break;
	}
	// The width must match exactly: a u32 parameter refuses 2 bytes instead of widening them.
	const size_t want = p->type == kParamU8 ? 1 : p->type == kParamU16 ? 2 : 4;
	if (!data || data->len != want) {
		a.fail(-EINVAL, "Value data missing or of the wrong size", data);
		return;
	}
	p->num[m] = want == 1 ? data->u8() : want == 2 ? data->u16() : data->u32();
}

} // namespace qorsim::qordevm
