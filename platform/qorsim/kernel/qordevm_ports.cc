// Ports of the "qordevm" family: get (one, or a dump), add an SF port, set
// its function (address, state, capabilities), delete it.
#include <cerrno>
#include <cstring>
#include <optional>

#include "kernel/qordevm_internal.h"
#include "kernel/sf_sysfs.h"

namespace qorsim::qordevm {

namespace {

constexpr uint32_t kSfMaxIoEqsDefault = 4;
constexpr uint32_t kSfMaxIoEqsLimit = 1024;
// Given to a new SF and only reported afterwards: fn_set_check refuses kFnExtUcList as
// unsupported.
constexpr uint32_t kSfMaxUcMacs = 128;

// The port message the kernel sends for `p` (always with the new-port command).
std::vector<uint8_t> port_msg(const DevlinkInstance &in, const DevlinkPort &p, uint32_t seq, uint32_t portid,
			      uint16_t flags)
{
	// The sequence number and port id are the request's own, so the client can match the reply.
	// `flags` is kFMulti for a part of a dump and 0 for a single reply.
	genl::Writer w(kQordevmFamilyId, flags, seq, portid);
	w.genl(kCmdPortNew, 1);
	w.put_strz(kAttrBusName, in.bus);
	w.put_strz(kAttrDevName, in.name);
	w.put_u32(kAttrPortIndex, p.index);
	w.put_u16(kAttrPortType, kPortTypeEth);
	w.put_u32(kAttrPortNetdevIfindex, p.ifindex);
	w.put_strz(kAttrPortNetdevName, p.netdev);
	w.put_u16(kAttrPortFlavour, p.flavour);
	// A physical port is identified by its number, the others by controller and PF, with the SF
	// number added for an SF.
	if (p.flavour == kFlavourPhysical) {
		w.put_u32(kAttrPortNumber, p.number);
	} else {
		w.put_u32(kAttrPortControllerNumber, p.controller);
		w.put_u16(kAttrPortPciPfNumber, p.pfnum);
		if (p.flavour == kFlavourPciSf)
			w.put_u32(kAttrPortPciSfNumber, p.sfnum);
		w.put_u8(kAttrPortExternal, p.external);
	}
	if (p.has_function) {
		size_t fn = w.nest_start(kAttrPortFunction);
		w.put(kFnHwAddr, p.hw_addr.data(), p.hw_addr.size());
		if (p.has_state) {
			w.put_u8(kFnState, p.state);
			w.put_u8(kFnOpstate, p.opstate);
		}
		// Two words, the value and then the selector, in the layout caps_selector reads back: {1,
		// 1} with RoCE on, {0, 1} with it off.
		const uint32_t caps[2] = {p.roce ? kCapRoce : 0u, kCapsSupported};
		w.put(kFnCaps, caps, sizeof(caps));
		if (p.flavour == kFlavourPciSf) {
			w.put_u32(kFnMaxIoEqs, p.max_io_eqs);
			w.put_u32(kFnExtUcList, p.max_uc_macs);
		}
		w.nest_end(fn);
	}
	return w.finish();
}

// The port the request names by index; null with the answer failed.
DevlinkPort *port_of(DevlinkInstance &in, const Request &rq, Answer &a)
{
	// The pointer returned below leads into the instance's port map, so changes through it are
	// lasting and it must not be used once the port is erased.
	const genl::Attr *idx = rq.find(kAttrPortIndex);
	if (!idx) {
		a.fail(-EINVAL, "Port index is required");
		return nullptr;
	}
	auto it = in.ports.find(idx->u32());
	if (it == in.ports.end()) {
		a.fail(-ENODEV, "Port not found", idx);
		return nullptr;
	}
	return &it->second;
}

// The port-function nest of a set, checked in full before anything changes.
struct FnSet {
	// An unset optional means the request left that attribute out, which port_set takes as "keep
	// the current value". These are copies because the parsed list is local to fn_set_check.
	std::optional<genl::Attr> hw_addr, state, caps, max_io_eqs;
};

// The second word of the bit-field. It reads bytes 4 to 7 unchecked, so the length must already be
// known to be 8; memcpy avoids relying on the alignment of the data.
uint32_t caps_selector(const genl::Attr &caps)
{
	uint32_t v;
	memcpy(&v, caps.data + 4, 4);
	return v;
}

// Collects the nest's attributes into `s`, then checks each against the port. It changes nothing
// on the port, so port_set can apply `s` without a failure halfway through.
bool fn_set_check(const Request &rq, const genl::Attr &nest, const DevlinkPort &p, FnSet &s, Answer &a)
{
	/* Nested attributes keep their offsets within the request. */
	std::vector<genl::Attr> attrs;
	size_t bad = 0;
	// Parsing by position in the whole message keeps error offsets relative to its start: a nest
	// whose data begins at byte 60 with length 20 is parsed as 60 to 80.
	const size_t begin = size_t(nest.data - rq.msg);
	if (!genl::parse_attrs(rq.msg, begin, begin + nest.len, attrs, bad)) {
		a.err = -EINVAL;
		a.ext.msg = "Malformed port function attribute";
		a.ext.offs = uint32_t(bad);
		return false;
	}
	// A repeated attribute overwrites the earlier one, so the last wins. Unknown types fail the
	// whole request instead of being skipped.
	for (const auto &at : attrs) {
		switch (at.type) {
		case kFnHwAddr:
			s.hw_addr = at;
			break;
		case kFnState:
			s.state = at;
			break;
		case kFnCaps:
			s.caps = at;
			break;
		case kFnMaxIoEqs:
			s.max_io_eqs = at;
			break;
		case kFnOpstate:
			a.fail(-EINVAL, "Operational state is read-only", &at);
			return false;
		default:
			a.fail(-EOPNOTSUPP, "Unsupported port function attribute", &at);
			return false;
		}
	}
	// An empty nest passes even on a port without a function, since it asks for no change.
	if (!p.has_function && (s.hw_addr || s.state || s.caps || s.max_io_eqs)) {
		a.fail(-EOPNOTSUPP, "Port has no function to set", &nest);
		return false;
	}
	if (s.hw_addr) {
		if (s.hw_addr->len != 6) {
			a.fail(-EINVAL, "Invalid hardware address length", &*s.hw_addr);
			return false;
		}
		// The lowest bit of the first byte marks a group address: 01 as first byte is refused, 02
		// is accepted.
		if (s.hw_addr->data[0] & 1) {
			a.fail(-EADDRNOTAVAIL, "Non-unicast hardware address unsupported", &*s.hw_addr);
			return false;
		}
	}
	if (s.state) {
		if (s.state->len != 1 || s.state->u8() > 1) {
			a.fail(-EINVAL, "Invalid port function state", &*s.state);
			return false;
		}
		if (!p.has_state) {
			a.fail(-EOPNOTSUPP, "Function does not support state setting", &*s.state);
			return false;
		}
	}
	if (s.caps) {
		if (s.caps->len != 8) {
			a.fail(-EINVAL, "Invalid capability bit-field length", &*s.caps);
			return false;
		}
		const uint32_t value = s.caps->u32(), selector = caps_selector(*s.caps);
		// The selector names the bits to change and the value gives their new state. With RoCE as
		// bit 0, value 1 and selector 1 turn it on, 0 and 1 turn it off, 0 and 0 leave it alone; 1
		// and 0 is refused below, and selector 2 here.
		if (selector & ~kCapsSupported) {
			a.fail(-EOPNOTSUPP, "Unsupported port function capability", &*s.caps);
			return false;
		}
		if (value & ~selector) {
			a.fail(-EINVAL, "Capability value outside its selector", &*s.caps);
			return false;
		}
	}
	if (s.max_io_eqs) {
		if (s.max_io_eqs->len != 4 || s.max_io_eqs->u32() == 0 || s.max_io_eqs->u32() > kSfMaxIoEqsLimit) {
			a.fail(-EINVAL, "max_io_eqs must be 1 to 1024", &*s.max_io_eqs);
			return false;
		}
		if (p.flavour != kFlavourPciSf) {
			a.fail(-EOPNOTSUPP, "Function does not support max_io_eqs", &*s.max_io_eqs);
			return false;
		}
	}
	// This looks at the port's present state, not the requested one. A request that deactivates an
	// active port and changes capabilities together is refused; one that sets capabilities and
	// activates an inactive port passes.
	if ((s.caps || s.max_io_eqs) && p.has_state && p.state) {
		a.fail(-EBUSY, "Port function must be inactive to change its capabilities",
		       s.caps ? &*s.caps : &*s.max_io_eqs);
		return false;
	}
	return true;
}

} // namespace

void port_get(Card &card, const Request &rq, Answer &a)
{
	DevlinkInstance *in = nullptr;
	if (rq.dump()) {
		/* A dump names one device or none (then every device is dumped). */
		if (rq.find(kAttrBusName) || rq.find(kAttrDevName)) {
			in = instance_of(card, rq, a);
			if (!in)
				return;
		}
		// Set only once the device lookup has succeeded. A dump that finds no ports still counts
		// as a dump, with no messages.
		a.dump = true;
		// The filter compares addresses, so `in` has to point into this same list.
		for (auto &inst : devlink(card).instances) {
			if (in && &inst != in)
				continue;
			for (const auto &[index, p] : inst.ports)
				a.msgs.push_back(port_msg(inst, p, rq.hdr.seq, rq.portid, genl::kFMulti));
		}
		return;
	}
	in = instance_of(card, rq, a);
	if (!in)
		return;
	if (const DevlinkPort *p = port_of(*in, rq, a))
		a.msgs.push_back(port_msg(*in, *p, rq.hdr.seq, rq.portid, 0));
}

void port_new(Card &card, const Request &rq, Answer &a)
{
	DevlinkInstance *in = instance_of(card, rq, a);
	if (!in)
		return;
	const genl::Attr *flavour = rq.find(kAttrPortFlavour), *pf = rq.find(kAttrPortPciPfNumber),
			 *sf = rq.find(kAttrPortPciSfNumber), *ctrl = rq.find(kAttrPortControllerNumber);
	if (!flavour || !pf) {
		a.fail(-EINVAL, "Port flavour or PCI PF are not specified");
		return;
	}
	if (in->bus != "pci") {
		a.fail(-EOPNOTSUPP, "Ports are added on a PCI function");
		return;
	}
	if (flavour->u16() != kFlavourPciSf) {
		a.fail(-EOPNOTSUPP, "Unsupported port flavour", flavour);
		return;
	}
	if (const genl::Attr *idx = rq.find(kAttrPortIndex)) {
		a.fail(-EOPNOTSUPP, "Port index cannot be chosen", idx);
		return;
	}
	// Leaving the controller out means the same as giving 0.
	if (ctrl && ctrl->u32() != 0) {
		a.fail(-EOPNOTSUPP, "External controllers are not supported", ctrl);
		return;
	}
	if (pf->u16() != in->pfnum) {
		a.fail(-EOPNOTSUPP, "Invalid pfnum supplied", pf);
		return;
	}
	if (!sf) {
		a.fail(-EOPNOTSUPP, "An SF number is required");
		return;
	}
	// One pass counts the SFs and looks for the number. A duplicate therefore gives -EEXIST even
	// when the function is also full.
	uint32_t sfs = 0;
	for (const auto &[index, p] : in->ports) {
		if (p.flavour != kFlavourPciSf)
			continue;
		sfs++;
		if (p.sfnum == sf->u32()) {
			a.fail(-EEXIST, "SF already exists. Choose a different sfnum", sf);
			return;
		}
	}
	const uint32_t index = sf_port_index(*in);
	// An index of 0 means none is free. With max_sfs at 2, the third SF is refused here.
	if (sfs >= in->max_sfs || !index) {
		a.fail(-ENOSPC, "No more SF ports on this function");
		return;
	}
	DevlinkPort p;
	p.index = index;
	p.flavour = kFlavourPciSf;
	p.pfnum = in->pfnum;
	p.sfnum = sf->u32();
	// Taken only after every check has passed, so a refused request uses up no interface index.
	// The counter is shared by all instances of the card.
	p.ifindex = devlink(card).next_ifindex++;
	p.netdev = sf_netdev_name(*in, p.sfnum);
	p.has_function = true;
	p.has_state = true;
	p.max_io_eqs = kSfMaxIoEqsDefault;
	p.max_uc_macs = kSfMaxUcMacs;
	in->ports[index] = p;
	a.msgs.push_back(port_msg(*in, p, rq.hdr.seq, rq.portid, 0));
}

void port_set(Card &card, const Request &rq, Answer &a)
{
	DevlinkInstance *in = instance_of(card, rq, a);
	if (!in)
		return;
	DevlinkPort *p = port_of(*in, rq, a);
	if (!p)
		return;
	if (const genl::Attr *type = rq.find(kAttrPortType)) {
		a.fail(-EOPNOTSUPP, "Port type cannot be changed", type);
		return;
	}
	const genl::Attr *fn = rq.find(kAttrPortFunction);
	// A set without a function nest succeeds and changes nothing.
	if (!fn)
		return;
	FnSet s;
	if (!fn_set_check(rq, *fn, *p, s, a))
		return;
	if (s.hw_addr)
		memcpy(p->hw_addr.data(), s.hw_addr->data, 6);
	// RoCE changes only when its selector bit is set; otherwise the old setting stays, whatever
	// other attributes are applied.
	if (s.caps && (caps_selector(*s.caps) & kCapRoce))
		p->roce = s.caps->u32() & kCapRoce;
	if (s.max_io_eqs)
		p->max_io_eqs = s.max_io_eqs->u32();
	if (s.state) {
		/* Activation attaches the function at once and makes the SF's
		 * auxiliary device; deactivation removes the device again. */
		const uint8_t was = p->state;
		// The state is applied after the other settings, so an SF is activated with the values
		// from the same request already in place.
		p->state = s.state->u8();
		p->opstate = p->state;
		// Only a real change acts: setting 1 on an active port makes no second device. With an
		// activation delay configured the work is queued, and finish_due checks again that the
		// port is still active.
		if (p->flavour == kFlavourPciSf && p->state && !was)
			sf_port_activated(card, *in, *p);
		else if (p->flavour == kFlavourPciSf && !p->state && was)
			sf_port_deactivated(card, p->index);
	}
}

void port_del(Card &card, const Request &rq, Answer &a)
{
	DevlinkInstance *in = instance_of(card, rq, a);
	if (!in)
		return;
	DevlinkPort *p = port_of(*in, rq, a);
	if (!p)
		return;
	if (p->flavour != kFlavourPciSf) {
		a.fail(-EOPNOTSUPP, "Only SF ports can be deleted", rq.find(kAttrPortIndex));
		return;
	}
	// The auxiliary device is found by port index, so it goes before the port does. If it stayed,
	// a later port with the same index would be taken as already activated. For an SF without a
	// device this does nothing.
	sf_port_deactivated(card, p->index);
	in->ports.erase(p->index);
}

} // namespace qorsim::qordevm
