// The kernel's side of the "qordevm" family: the receive loop over a datagram,
// the generic-netlink controller's lookup of the family's name, the checks
// every request passes before its command runs, faults, and the instances.
#include "kernel/qordevm.h"

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>

#include "firmware/cap_fields.h"
#include "kernel/qordevm_internal.h"

namespace qorsim {

namespace qordevm {

namespace {

constexpr uint8_t kCtrlCmdNewFamily = 1, kCtrlCmdGetFamily = 3, kCtrlVersion = 2;
constexpr uint16_t kCtrlAttrFamilyId = 1, kCtrlAttrFamilyName = 2, kCtrlAttrVersion = 3, kCtrlAttrHdrSize = 4,
		   kCtrlAttrMaxAttr = 5, kCtrlAttrOps = 6, kCtrlAttrOpId = 1, kCtrlAttrOpFlags = 2;
constexpr uint32_t kCapAdmin = 0x1, kCapDo = 0x2, kCapDump = 0x4;
constexpr uint32_t kFamilyVersion = 1;
constexpr const char *kFamilyName = "qordevm";
// Bytes of one dump datagram: a 4 KiB page less the kernel's buffer overhead.
constexpr size_t kDumpDatagram = 3776;
// SF ports take vports from here; vport 0 is the host PF, 0xffff the uplink.
constexpr uint32_t kSfVportBase = 0x100;
// From the base 0x100 this many vports end at 0xfeff, below the uplink's 0xffff.
constexpr uint32_t kMaxSfPorts = 0xfe00;
constexpr size_t kNetdevMax = 15;

// The caps go out as operation flags in the controller's reply, and their dump bit decides whether
// run_family() lets a dump through.
struct CmdDesc {
	uint8_t cmd;
	uint32_t caps;
	void (*run)(Card &, const Request &, Answer &);
};

const CmdDesc kCmds[] = {
	{kCmdPortGet, kCapDo | kCapDump, port_get},
	{kCmdPortSet, kCapDo | kCapAdmin, port_set},
	{kCmdPortNew, kCapDo | kCapAdmin, port_new},
	{kCmdPortDel, kCapDo | kCapAdmin, port_del},
	{kCmdParamGet, kCapDo, param_get},
	{kCmdParamSet, kCapDo | kCapAdmin, param_set},
};

enum class Kind { Any, Strz, U8, U16, U32, Flag, Nested };

Kind attr_kind(uint16_t type)
{
	switch (type) {
	case kAttrBusName:
	case kAttrDevName:
	case kAttrPortNetdevName:
	case kAttrPortIbdevName:
	case kAttrParamName:
		return Kind::Strz;
	case kAttrPortIndex:
	case kAttrPortNetdevIfindex:
	case kAttrPortNumber:
	case kAttrPortControllerNumber:
	case kAttrPortPciSfNumber:
		return Kind::U32;
	case kAttrPortType:
	case kAttrPortFlavour:
	case kAttrPortPciPfNumber:
		return Kind::U16;
	case kAttrParamType:
	case kAttrParamValueCmode:
	case kAttrPortExternal:
		return Kind::U8;
	case kAttrParamGeneric:
		return Kind::Flag;
	case kAttrParam:
	case kAttrParamValuesList:
	case kAttrParamValue:
	case kAttrPortFunction:
		return Kind::Nested;
	default:
		return Kind::Any;
	}
}

// The policy check of one attribute: empty when it passes.
const char *attr_refusal(const genl::Attr &a)
{
	if (a.type > kAttrMax)
		return "Unknown attribute type";
	switch (attr_kind(a.type)) {
	case Kind::Strz:
		return a.is_strz() ? nullptr : "Attribute is not a NUL-terminated string";
	case Kind::U8:
		return a.len == 1 ? nullptr : "Invalid attribute length";
	case Kind::U16:
		return a.len == 2 ? nullptr : "Invalid attribute length";
	case Kind::U32:
		return a.len == 4 ? nullptr : "Invalid attribute length";
	case Kind::Flag:
		return a.len == 0 ? nullptr : "Invalid attribute length";
	// Nested attributes and types with no policy pass with their contents unread.
	default:
		return nullptr;
	}
}

// Takes the last character as the function digit, so an address ending in ".1" gives 1; an empty
// address gives 0.
uint16_t pci_function(const std::string &addr)
{
	return addr.empty() ? 0 : uint16_t(addr.back() - '0');
}

std::string netdev_name(const DevlinkInstance &in, const char *port_name)
{
	char name[64];
	snprintf(name, sizeof(name), "en%uf%u%s", in.number, in.pfnum, port_name);
	// Instance 1, function 0 and "np0" give "en1f0np0". Names are cut to 15 characters, which
	// leaves room for the NUL in Linux's 16-byte interface names.
	return std::string(name).substr(0, kNetdevMax);
}

// Checks go from the message's shape to its attributes, then to the command and its dump flag.
// Faults come after them, so a request refused earlier uses up no fault count.
void run_family(Card &card, Request &rq, Answer &a)
{
	if (rq.len < genl::kNlHdr + genl::kGenlHdr) {
		a.fail(-EINVAL, "Message too short for its generic-netlink header");
		return;
	}
	rq.cmd = rq.msg[genl::kNlHdr];
	size_t bad = 0;
	if (!genl::parse_attrs(rq.msg, genl::kNlHdr + genl::kGenlHdr, rq.len, rq.attrs, bad)) {
		a.err = -EINVAL;
		a.ext.msg = "Malformed attribute";
		// Parsing ran on offsets from the message start, which is what the extended ACK reports.
		a.ext.offs = uint32_t(bad);
		return;
	}
	for (const auto &attr : rq.attrs) {
		if (const char *why = attr_refusal(attr)) {
			a.fail(-EINVAL, why, &attr);
			return;
		}
	}
	const CmdDesc *cmd = nullptr;
	for (const auto &c : kCmds)
		if (c.cmd == rq.cmd)
			cmd = &c;
	if (!cmd) {
		a.fail(-EOPNOTSUPP, "Command not supported");
		return;
	}
	if (rq.dump() && !(cmd->caps & kCapDump)) {
		a.fail(-EOPNOTSUPP, "Command cannot be dumped");
		return;
	}
	/* Faults strike the driver, after the family's own checks. */
	std::string warning;
	Devlink &dl = devlink(card);
	// The first fault in order of injection that fits the command strikes, and at most one does so
	// per request. A fault without match_cmd fits every command.
	for (auto it = dl.faults.begin(); it != dl.faults.end(); ++it) {
		if (it->match_cmd && it->cmd != rq.cmd)
			continue;
		// Copied because the erase below destroys the entry. The iterator is not used after that,
		// since both paths leave the loop. A count of 2 strikes two requests and goes with the
		// second.
		const NlFaultSpec f = *it;
		if (--it->count == 0)
			dl.faults.erase(it);
		const std::string text(f.msg, strnlen(f.msg, sizeof(f.msg)));
		// A fault with an error stops the command before it runs; one with err 0 lets it run and
		// leaves its text as a warning.
		if (f.err) {
			a.fail(-f.err, text);
			return;
		}
		warning = text;
		break;
	}
	cmd->run(card, rq, a);
	// The warning travels in the ACK's extended text, replacing any the command set. A dump ends
	// with a DONE message instead of an ACK, so it gets none.
	if (!a.err && !a.dump && !warning.empty())
		a.ext.msg = warning;
}

// Answers one question, the lookup of the family by name. A request without a proper name
// attribute gets -ENOENT, the same as an unknown name.
void run_ctrl(Request &rq, Answer &a)
{
	if (rq.len < genl::kNlHdr + genl::kGenlHdr) {
		a.err = -EINVAL;
		return;
	}
	if (rq.msg[genl::kNlHdr] != kCtrlCmdGetFamily || rq.dump()) {
		a.err = -EOPNOTSUPP;
		return;
	}
	size_t bad = 0;
	if (!genl::parse_attrs(rq.msg, genl::kNlHdr + genl::kGenlHdr, rq.len, rq.attrs, bad)) {
		a.err = -EINVAL;
		return;
	}
	const genl::Attr *name = rq.find(kCtrlAttrFamilyName);
	if (!name || !name->is_strz() || name->str() != kFamilyName) {
		a.err = -ENOENT;
		return;
	}
	genl::Writer w(genl::kGenlIdCtrl, 0, rq.hdr.seq, rq.portid);
	w.genl(kCtrlCmdNewFamily, kCtrlVersion);
	w.put_strz(kCtrlAttrFamilyName, kFamilyName);
	w.put_u16(kCtrlAttrFamilyId, kQordevmFamilyId);
	w.put_u32(kCtrlAttrVersion, kFamilyVersion);
	w.put_u32(kCtrlAttrHdrSize, 0);
	w.put_u32(kCtrlAttrMaxAttr, kAttrMax);
	size_t ops = w.nest_start(kCtrlAttrOps);
	// Each operation is a nest whose attribute type is its place in the list, counted from 1, not
	// its command number.
	uint16_t i = 1;
	for (const auto &c : kCmds) {
		size_t op = w.nest_start(i++);
		w.put_u32(kCtrlAttrOpId, c.cmd);
		w.put_u32(kCtrlAttrOpFlags, c.caps);
		w.nest_end(op);
	}
	w.nest_end(ops);
	a.msgs.push_back(w.finish());
}

// Puts a 4-byte length in host order before each datagram so that the reader can split the output
// again: a 20-byte datagram adds 24 bytes. No padding is added.
void append_datagram(std::vector<uint8_t> &out, const std::vector<uint8_t> &dgram)
{
	const uint32_t len = uint32_t(dgram.size());
	out.insert(out.end(), reinterpret_cast<const uint8_t *>(&len), reinterpret_cast<const uint8_t *>(&len) + 4);
	out.insert(out.end(), dgram.begin(), dgram.end());
}

} // namespace

// When a type is repeated the last one wins. Only top-level attributes are searched; null means
// the type is absent.
const genl::Attr *Request::find(uint16_t type) const
{
	const genl::Attr *found = nullptr;
	for (const auto &a : attrs)
		if (a.type == type)
			found = &a;
	return found;
}

// Builds the instances from the card's configuration on the first call and returns the same state
// afterwards, so ports and faults changed by earlier requests are kept.
Devlink &devlink(Card &card)
{
	Devlink &dl = card.devlink;
	if (dl.built)
		return dl;
	dl.built = true;
	for (const auto &dev : card.config().devices) {
		bool known = false;
		// Devices that share a PCI address share one instance, made from the first of them.
		for (const auto &in : dl.instances)
			known |= in.name == dev.pci;
		if (known)
			continue;
		DevlinkInstance in;
		in.bus = "pci";
		in.name = dev.pci;
		in.pfnum = pci_function(dev.pci);
		// Counting from 1 keeps the upper half of every port index non-zero. Instance 1 has its PF
		// at 0x10000, its SFs from 0x10100 and its uplink at 0x1ffff.
		in.number = uint16_t(dl.instances.size() + 1);
		// The card's capability sets the SF limit, capped at the size of the vport range; without
		// a capability page the field keeps its default.
		if (const CapBytes *page = card.cap_page(dev, kCapGeneral))
			in.max_sfs = std::min<uint32_t>(uint32_t(cap_get(*page, kCapGeneral, "max_num_sf")), kMaxSfPorts);
		in.params = pci_params();

		DevlinkPort pf;
		pf.index = uint32_t(in.number) << 16;
		pf.flavour = kFlavourPciPf;
		pf.pfnum = in.pfnum;
		pf.controller = 1;
		pf.external = true;
		pf.ifindex = dl.next_ifindex++;
		pf.netdev = netdev_name(in, ("pf" + std::to_string(in.pfnum) + "hpf").c_str());
		pf.has_function = true;
		pf.hw_addr = {0x02, 0x00, 0xa1, uint8_t(in.number), uint8_t(in.pfnum), 0x00};
		in.ports[pf.index] = pf;

		DevlinkPort up;
		up.index = uint32_t(in.number) << 16 | 0xffff;
		up.flavour = kFlavourPhysical;
		up.number = in.pfnum;
		up.ifindex = dl.next_ifindex++;
		up.netdev = netdev_name(in, ("np" + std::to_string(in.pfnum)).c_str());
		in.ports[up.index] = up;
		dl.instances.push_back(std::move(in));
	}
	return dl;
}

// On null the answer already holds the error, so a caller just returns. Missing attributes give
// -EINVAL, while a pair that matches no instance gives -ENODEV and points at the device name.
DevlinkInstance *instance_of(Card &card, const Request &rq, Answer &a)
{
	const genl::Attr *bus = rq.find(kAttrBusName), *dev = rq.find(kAttrDevName);
	if (!bus || !dev) {
		a.fail(-EINVAL, "Device bus and name are required");
		return nullptr;
	}
	const std::string bus_name = bus->str(), dev_name = dev->str();
	for (auto &in : devlink(card).instances)
		if (in.bus == bus_name && in.name == dev_name)
			return &in;
	a.fail(-ENODEV, "No such device", dev);
	return nullptr;
}

std::string sf_netdev_name(const DevlinkInstance &in, uint32_t sfnum)
{
	return netdev_name(in, ("pf" + std::to_string(in.pfnum) + "sf" + std::to_string(sfnum)).c_str());
}

// Finds the lowest free index, so that of a deleted port is used again. 0 means the range is full
// and cannot be a real index, as instance numbers start at 1.
uint32_t sf_port_index(const DevlinkInstance &in)
{
	for (uint32_t vport = kSfVportBase; vport < kSfVportBase + kMaxSfPorts; vport++) {
		const uint32_t index = uint32_t(in.number) << 16 | vport;
		if (!in.ports.count(index))
			return index;
	}
	return 0;
}

} // namespace qordevm

// Walks the messages of one datagram, giving each its own Request and Answer, so an error in one
// does not stop those after it. The result is a run of length-prefixed datagrams.
std::vector<uint8_t> qordevm_datagram(Card &card, const GenlReq &g, const uint8_t *data, size_t len)
{
	using namespace qordevm;
	std::vector<uint8_t> out;
	size_t off = 0;
	while (off < len && len - off >= genl::kNlHdr) {
		genl::NlHdr h;
		memcpy(&h, data + off, sizeof(h));
		if (h.len < genl::kNlHdr || h.len > len - off)
			break; /* the rest of a datagram the kernel cannot read is dropped */
		Request rq;
		rq.msg = data + off;
		rq.len = h.len;
		rq.hdr = h;
		rq.portid = g.portid;
		Answer a;
		/* Only requests are handled; control messages are only acknowledged. */
		if ((h.flags & genl::kFRequest) && h.type >= genl::kNlmsgMinType) {
			if (h.type == genl::kGenlIdCtrl)
				run_ctrl(rq, a);
			else if (h.type == kQordevmFamilyId)
				run_family(card, rq, a);
			else
				a.err = -ENOENT;
		}
		// A failed command may have queued messages already; they are dropped so that the error
		// ACK is the whole answer.
		if (a.err) {
			a.msgs.clear();
			a.dump = false;
		}
		if (a.dump) {
			/* Parts fill datagrams in turn; the end goes in the last one when it fits. */
			std::vector<uint8_t> dgram;
			a.msgs.push_back(genl::done(h.seq, g.portid));
			for (const auto &m : a.msgs) {
				// With 3700 bytes gathered, a 100-byte message would pass 3776 and so starts a new
				// datagram. The test for an empty one lets a message above the limit go out alone.
				if (!dgram.empty() && dgram.size() + m.size() > kDumpDatagram) {
					append_datagram(out, dgram);
					dgram.clear();
				}
				dgram.insert(dgram.end(), m.begin(), m.end());
			}
			append_datagram(out, dgram);
		} else {
			for (const auto &m : a.msgs)
				append_datagram(out, m);
			// An error is reported even when no ACK was asked for; success is acknowledged only on
			// request, after the reply messages.
			if ((h.flags & genl::kFAck) || a.err)
				append_datagram(out, genl::ack(rq.msg, rq.len, a.err, a.ext, g.portid,
							       g.flags & kGenlCapAck, g.flags & kGenlExtAck));
		}
		// Alignment can step past len after the last message; the loop tests off < len first, so
		// the subtraction there cannot wrap.
		off += genl::align4(h.len);
	}
	return out;
}

int qordevm_add_fault(Card &card, const NlFaultSpec &f)
{
	// A count of 0 would wrap when decremented. The text must end within its array, and with err 0
	// it may not be empty, since the warning is then all the fault does. 4095 is Linux's largest
	// errno value.
	if (f.count == 0 || f.err < 0 || f.err > 4095 || !memchr(f.msg, 0, sizeof(f.msg)) || (!f.err && !f.msg[0]))
		return -EINVAL;
	qordevm::devlink(card).faults.push_back(f);
	return 0;
}

void qordevm_clear_faults(Card &card)
{
	// Goes to the field directly, as clearing faults does not need the instances built.
	card.devlink.faults.clear();
}

namespace {

int genl(MsgRequest &r, const GenlReq &g, std::span<const uint8_t> datagram)
{
	// Netlink errors travel inside the payload as ACK messages, so the request itself succeeds
	// even when the command was refused.
	r.payload = qordevm_datagram(r.card, g, datagram.data(), datagram.size());
	return 0;
}

int inject_nl_fault(MsgRequest &r, const NlFaultSpec &f)
{
	return qordevm_add_fault(r.card, f);
}

/* The datagram's messages carry their own lengths, read by the receive loop. */
constexpr MsgEntry kGenlMsgs[] = {
	msg_at_least<genl>(Msg::Genl, "Genl", kFromAny, Lock::Card),
	msg_exact<inject_nl_fault>(Msg::HostInjectNlFault, "HostInjectNlFault", kFromHost, Lock::Card),
};

} // namespace

std::span<const MsgEntry> genl_messages()
{
	return kGenlMsgs;
}

} // namespace qorsim
