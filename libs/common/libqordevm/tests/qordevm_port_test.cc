// SF port requests: the bytes each one sends and what the replies leave in
// the port.
#include <net/if.h>

#include <cerrno>
#include <ostream>
#include <cstdlib>

#include "client_fixture.h"

namespace qordevm_test {
namespace {

using zarnik_test::syslog_contains;

using QordevmPort = ClientTest;

// The port function nest of a request: its attributes.
std::vector<nl_msg::Attr> function_of(const nl_msg::Req &r)
{
	// The lookup is by the plain attribute number, while the attribute it returns is expected to
	// have the nested flag set in its type.
	const nl_msg::Attr *fn = r.find(QORDEVM_ATTR_PORT_FUNCTION);
	// A fatal assertion cannot be used in a function that returns a value, so the null case is
	// also handled by returning an empty list. Callers then fail on their size assertion.
	EXPECT_NE(fn, nullptr);
	if (!fn)
		return {};
	EXPECT_EQ(fn->type, QORDEVM_ATTR_PORT_FUNCTION | NLA_F_NESTED);
	return fn->nested();
}

TEST_F(QordevmPort, AddSendsFlavourPfAndSfNumbers)
{
	// The answer's values differ from zero and from each other where possible, so a field filled
	// from the wrong attribute shows up in the checks on the port. The pair in `caps` is value
	// then selector: {1, 1} says that RoCE is covered and on.
	answer_with([](const nl_msg::Req &r) {
		PortSpec p;
		p.index = 0x10105;
		p.pf = 2;
		p.sf = 1003;
		p.ifindex = 55;
		p.state = 0;
		p.opstate = 0;
		p.caps = {{1, 1}};
		p.io_eqs = 8;
		p.uc = 64;
		return std::vector<std::vector<uint8_t>>{port_msg(r.hdr.nlmsg_seq, p)};
	});
	struct qordevm_port *port = qordevm_sf_port_add(dl_, 2, 1003);
	ASSERT_NE(port, nullptr);

	nl_msg::Req r = last();
	expect_request(r, QORDEVM_CMD_PORT_NEW, NLM_F_REQUEST | NLM_F_ACK);
	/* The whole message, padding included (sequence number blanked). */
	std::vector<uint8_t> got = r.bytes;
	// The sequence number is the four bytes at offset 8 of the netlink header, after the length
	// (4), type (2) and flags (2).
	memset(&got[8], 0, 4);
	// The length adds up as 16 for the netlink header, 4 for the generic one and 8 + 20 + 8 + 8 +
	// 8 for the attributes, 72 in all. An attribute's own length leaves out its padding: the
	// device name is 4 + 12 + 1 = 17 but takes up 20 bytes. Numbers are little-endian, so SF 1003
	// (0x03eb) appears as 0xeb, 0x03.
	const std::vector<uint8_t> want = {
		72, 0, 0, 0,  0xa1, 0x05,  0x05, 0,  0, 0, 0, 0,  0, 0, 0, 0,
		7, 0, 0, 0,
		8, 0, 1, 0,  'p', 'c', 'i', 0,
		17, 0, 2, 0,  '0', '0', '0', '0', ':', '0', '3', ':', '0', '0', '.', '0', 0, 0, 0, 0,
		6, 0, 77, 0,  7, 0, 0, 0,
		6, 0, 127, 0,  2, 0, 0, 0,
		8, 0, 164, 0,  0xeb, 0x03, 0, 0,
	};
	EXPECT_EQ(got, want);

	EXPECT_EQ(port->port_index, 0x10105u);
	EXPECT_EQ(port->ndev_ifindex, 55u);
	EXPECT_EQ(port->pfnum, 2u);
	EXPECT_EQ(port->sfnum, 1003u);
	EXPECT_EQ(port->state, 0);
	EXPECT_EQ(port->opstate, 0);
	EXPECT_EQ(port->ext_cap.roce, 1);
	EXPECT_EQ(port->ext_cap.roce_valid, 1);
	EXPECT_EQ(port->ext_cap.max_io_eqs, 8u);
	EXPECT_EQ(port->ext_cap.max_io_eqs_valid, 1);
	EXPECT_EQ(port->ext_cap.max_uc_macs, 64u);
	EXPECT_EQ(port->ext_cap.max_uc_macs_valid, 1);
	for (uint8_t b : port->mac_addr)
		EXPECT_EQ(b, 0); /* the address the kernel reports is not the one set through us */
	// The port returned by an add belongs to the caller. Plain free() releases the struct here
	// without sending a delete request.
	free(port);
}

TEST_F(QordevmPort, AddFailureLeavesTheKernelsErrorInErrno)
{
	refuse(-EEXIST, "SF already exists");
	// Cleared first so that a value left by an earlier call cannot satisfy the check.
	errno = 0;
	EXPECT_EQ(qordevm_sf_port_add(dl_, 0, 1000), nullptr);
	EXPECT_EQ(errno, EEXIST);
	EXPECT_TRUE(syslog_contains("Error: SF already exists."));
}

TEST_F(QordevmPort, AddAnsweredWithoutThePortFails)
{
	acked();
	errno = 0;
	EXPECT_EQ(qordevm_sf_port_add(dl_, 0, 1000), nullptr); /* a bare ACK */
	EXPECT_EQ(errno, EPROTO);
	// The PF number travels as a 16-bit attribute. 0x10000 does not fit, and cut to 16 bits it
	// would name PF 0, so the call has to fail instead of sending it.
	EXPECT_EQ(qordevm_sf_port_add(dl_, 0x10000, 1000), nullptr); /* no such PCI PF number */
	EXPECT_EQ(errno, EINVAL);
}

struct ParserCase {
	const char *name;
	PortSpec reply;
	int err; // 0: the request succeeds
};

void PrintTo(const ParserCase &c, std::ostream *os)
{
	*os << c.name;
}

class QordevmPortParser : public ClientTest, public testing::WithParamInterface<ParserCase> {};

TEST_P(QordevmPortParser, RepliesMissingWhatThePortNeedsFail)
{
	const PortSpec reply = GetParam().reply;
	// The spec is captured by value, so the answering function does not depend on the lifetime of
	// the test's local.
	answer_with([reply](const nl_msg::Req &r) {
		return std::vector<std::vector<uint8_t>>{port_msg(r.hdr.nlmsg_seq, reply)};
	});
	errno = 0;
	struct qordevm_port *port = qordevm_sf_port_add(dl_, 0, 1000);
	if (GetParam().err) {
		EXPECT_EQ(port, nullptr);
		EXPECT_EQ(errno, GetParam().err);
	} else {
		EXPECT_NE(port, nullptr);
	}
	// free() accepts the null pointer of the failing cases.
	free(port);
}

PortSpec without_names()
{
	PortSpec p;
	p.names = false;
	return p;
}

PortSpec without_index()
{
	PortSpec p;
	p.index.reset();
	return p;
}

// Removes the flavour, the PF number and the function nest but keeps the index and the names, the
// least an answer may hold and still yield a port.
PortSpec without_anything_else()
{
	PortSpec p;
	p.flavour.reset();
	p.pf.reset();
	p.fn = false;
	return p;
}

// Each failing case removes one thing from an otherwise complete answer, so EPROTO can be traced
// to that one attribute.
INSTANTIATE_TEST_SUITE_P(Cases, QordevmPortParser,
			 testing::Values(ParserCase{"NoNames", without_names(), EPROTO},
					 ParserCase{"NoIndex", without_index(), EPROTO},
					 ParserCase{"IndexAndNamesSuffice", without_anything_else(), 0}),
			 [](const testing::TestParamInfo<ParserCase> &i) { return std::string(i.param.name); });

// An attribute of the wrong size is reported as ERANGE, apart from the EPROTO of a missing one.
// Parsing stops at the port message, but whatever is queued behind it has to be consumed too.
TEST_F(QordevmPort, AttributeFailingItsCheckFailsTheReply)
{
	answer_with([](const nl_msg::Req &r) {
		/* PORT_INDEX as a u16. */
		return std::vector<std::vector<uint8_t>>{nl_msg::Builder(kFamilyId, 0, r.hdr.nlmsg_seq, portid())
								 .genl(QORDEVM_CMD_PORT_NEW)
								 .strz(QORDEVM_ATTR_DEV_BUS_NAME, kBus)
								 .strz(QORDEVM_ATTR_DEV_NAME, kDev)
								 .u16(QORDEVM_ATTR_PORT_INDEX, 1)
								 .bytes()};
	});
	errno = 0;
	EXPECT_EQ(qordevm_sf_port_add(dl_, 0, 1000), nullptr);
	EXPECT_EQ(errno, ERANGE);
	// Anything left in the queue could be read as the answer to the next request on this socket.
	EXPECT_TRUE(k().queue.empty());
}

// A port of the card's: SF 1007 on PF 0, made by the card.
struct qordevm_port card_port(struct qordevm *dl)
{
	struct qordevm_port p {};
	struct qordevm_port *made = qordevm_sf_port_add(dl, 0, 1007);
	EXPECT_NE(made, nullptr);
	if (made) {
		p = *made;
		free(made);
	}
	return p;
}

// Fills in a port without any request, for tests that script the answers themselves. The index
// 0x10107 is the one those scripted answers carry; state, addresses and capabilities start at
// zero.
struct qordevm_port make_port()
{
	struct qordevm_port p {};
	p.port_index = 0x10107;
	p.pfnum = 0;
	p.sfnum = 1007;
	return p;
}

TEST_F(QordevmPort, StateGetRefreshesThePort)
{
	answer_with([](const nl_msg::Req &r) {
		PortSpec p;
		p.index = 0x10107;
		p.ifindex = 77;
		p.state = 1;
		p.opstate = 1;
		p.caps = {{0, 1}};
		return std::vector<std::vector<uint8_t>>{port_msg(r.hdr.nlmsg_seq, p)};
	});
	struct qordevm_port port = make_port();
	// 9 is not a value the scripted answer holds, so both results must have been written by the
	// call.
	uint8_t state = 9, opstate = 9;
	ASSERT_EQ(qordevm_port_fn_state_get(dl_, &port, &state, &opstate), 0);
	EXPECT_EQ(state, 1);
	EXPECT_EQ(opstate, 1);
	EXPECT_EQ(port.ndev_ifindex, 77u);
	EXPECT_EQ(port.ext_cap.roce, 0);
	EXPECT_EQ(port.ext_cap.roce_valid, 1);
	// The answer has no limit for I/O event queues, and its valid flag stays 0 instead of a limit
	// of 0 being reported.
	EXPECT_EQ(port.ext_cap.max_io_eqs_valid, 0);

	nl_msg::Req r = last();
	expect_request(r, QORDEVM_CMD_PORT_GET, NLM_F_REQUEST | NLM_F_ACK);
	ASSERT_EQ(r.attrs.size(), 3u);
	EXPECT_EQ(r.attrs[2].type, QORDEVM_ATTR_PORT_INDEX);
	EXPECT_EQ(r.attrs[2].data, u32_bytes(0x10107));
}

// The valid OPSTATE comes before the bad STATE in the nest, so a parser that stored values as it
// met them would leave opstate at 1. Expecting 0 shows that the nest is applied whole or not at
// all. The call still succeeds, whereas a top-level attribute of the wrong size fails the request.
TEST_F(QordevmPort, MalformedFunctionNestLeavesThePortFunctionAsItWas)
{
	answer_with([](const nl_msg::Req &r) {
		return std::vector<std::vector<uint8_t>>{
			nl_msg::Builder(kFamilyId, 0, r.hdr.nlmsg_seq, portid())
				.genl(QORDEVM_CMD_PORT_NEW)
				.strz(QORDEVM_ATTR_DEV_BUS_NAME, kBus)
				.strz(QORDEVM_ATTR_DEV_NAME, kDev)
				.u32(QORDEVM_ATTR_PORT_INDEX, 0x10107)
				.nest(QORDEVM_ATTR_PORT_FUNCTION)
				.u8(QORDEVM_PORT_FN_ATTR_OPSTATE, 1)
				.u16(QORDEVM_PORT_FN_ATTR_STATE, 1) /* not a u8 */
				.end()
				.bytes()};
	});
	struct qordevm_port port = make_port();
	port.state = 0;
	port.opstate = 0;
	uint8_t state = 9, opstate = 9;
	// The results are those held in the port after parsing, so the caller gets the old 0 and 0 and
	// not its own 9s.
	ASSERT_EQ(qordevm_port_fn_state_get(dl_, &port, &state, &opstate), 0);
	EXPECT_EQ(state, 0);
	EXPECT_EQ(opstate, 0);
}

TEST_F(QordevmPort, ParserSetsCapabilityFlagsAndNeverClearsThem)
{
	struct qordevm_port port = make_port();
	answer_with([](const nl_msg::Req &r) {
		PortSpec p;
		p.index = 0x10107;
		p.caps = {{1, 1}};
		p.io_eqs = 6;
		p.uc = 32;
		return std::vector<std::vector<uint8_t>>{port_msg(r.hdr.nlmsg_seq, p)};
	});
	// Both result pointers may be null when the caller just wants the port refreshed.
	ASSERT_EQ(qordevm_port_fn_state_get(dl_, &port, nullptr, nullptr), 0);
	answer_with([](const nl_msg::Req &r) {
		PortSpec p;
		p.index = 0x10107;
		p.caps = {{0, 0}}; /* the selector does not cover RoCE */
		return std::vector<std::vector<uint8_t>>{port_msg(r.hdr.nlmsg_seq, p)};
	});
	// The second answer covers no capability and carries no limits. What the first one stored
	// (RoCE on, 6 and 32) must survive, so a port's flags gather over several answers.
	ASSERT_EQ(qordevm_port_fn_state_get(dl_, &port, nullptr, nullptr), 0);
	EXPECT_EQ(port.ext_cap.roce, 1);
	EXPECT_EQ(port.ext_cap.roce_valid, 1);
	EXPECT_EQ(port.ext_cap.max_io_eqs, 6u);
	EXPECT_EQ(port.ext_cap.max_io_eqs_valid, 1);
	EXPECT_EQ(port.ext_cap.max_uc_macs, 32u);
	EXPECT_EQ(port.ext_cap.max_uc_macs_valid, 1);
}

// An ACK alone is success on the wire, but the query has no port to return and reports -EPROTO. A
// refusal passes the kernel's own code through.
TEST_F(QordevmPort, StateGetWithoutThePortFails)
{
	acked();
	struct qordevm_port port = make_port();
	EXPECT_EQ(qordevm_port_fn_state_get(dl_, &port, nullptr, nullptr), -EPROTO);
	refuse(-ENODEV, "Port not found");
	EXPECT_EQ(qordevm_port_fn_state_get(dl_, &port, nullptr, nullptr), -ENODEV);
}

// A receive that fails halfway through an answer (a signal, a full socket
// buffer) leaves its ACK queued; the sequence number is the time in seconds,
// so the next request of the same second would take that ACK for its own.
TEST_F(QordevmPort, AnswerCutByAFailedReceiveIsNotTakenByTheNextRequest)
{
	answer_with([](const nl_msg::Req &r) {
		PortSpec p;
		p.index = 0x10107;
		p.state = 1;
		p.opstate = 1;
		return std::vector<std::vector<uint8_t>>{port_msg(r.hdr.nlmsg_seq, p)};
	});
	// One receive succeeds and the next fails with EINTR.
	k().recv_errno = EINTR;
	k().recvs_until_fail = 1; /* the port is read, the ACK is not */
	struct qordevm_port port = make_port();
	EXPECT_EQ(qordevm_port_fn_state_get(dl_, &port, nullptr, nullptr), -EINTR);
	// The error path has to empty the queue before it returns.
	EXPECT_TRUE(k().queue.empty());

	// If the old ACK were still there, this refused request would read it, return 0 and set the
	// port's state to 0. State 1 in the port comes from the first answer, which was parsed before
	// its receive failed.
	refuse(-EBUSY, "Port is in use");
	EXPECT_EQ(qordevm_port_fn_state_set(dl_, &port, 0), -EBUSY);
	EXPECT_EQ(port.state, 1);
	EXPECT_TRUE(syslog_contains("Error: Port is in use."));
}

TEST_F(QordevmPort, NetdevNameIsCopiedWithinIfnamsiz)
{
	struct qordevm_port port = make_port();
	char ifname[IFNAMSIZ];
	// The first name has 14 characters and fits. The second has 27 and must be cut to IFNAMSIZ -
	// 1, which with the usual size of 16 leaves "a-name-longer-t".
	for (const char *name : {"en3f0pf0sf1007", "a-name-longer-than-ifnamsiz"}) {
		answer_with([name](const nl_msg::Req &r) {
			PortSpec p;
			p.index = 0x10107;
			p.netdev = name;
			p.ifindex = 91;
			return std::vector<std::vector<uint8_t>>{port_msg(r.hdr.nlmsg_seq, p)};
		});
		// With no zero byte in the buffer beforehand, the terminator has to come from the call.
		memset(ifname, 'x', sizeof(ifname));
		ASSERT_EQ(qordevm_port_netdev_get(dl_, &port, ifname), 0);
		EXPECT_EQ(std::string(ifname), std::string(name).substr(0, IFNAMSIZ - 1));
		EXPECT_EQ(port.ndev_ifindex, 91u);
		expect_request(last(), QORDEVM_CMD_PORT_GET, NLM_F_REQUEST | NLM_F_ACK);
	}
	answer_with([](const nl_msg::Req &r) {
		PortSpec p;
		p.index = 0x10107;
		return std::vector<std::vector<uint8_t>>{port_msg(r.hdr.nlmsg_seq, p)};
	});
	// With no netdev in the answer the call fails, and it also empties the buffer, which still
	// held the name from the last round of the loop.
	EXPECT_EQ(qordevm_port_netdev_get(dl_, &port, ifname), -ENODEV);
	EXPECT_EQ(ifname[0], '\0');
}

TEST_F(QordevmPort, MacAddressIsSentInTheFunctionNestAndKeptOnSuccess)
{
	// The request below is answered by the card itself, so it needs a port the card knows; the
	// bare one from make_port would not do.
	struct qordevm_port port = card_port(dl_);
	const uint8_t mac[6] = {0x02, 0x11, 0x22, 0x33, 0x44, 0x55};
	ASSERT_EQ(qordevm_port_fn_macaddr_set(dl_, &port, mac), 0);
	EXPECT_EQ(memcmp(port.mac_addr, mac, 6), 0);

	nl_msg::Req r = last();
	expect_request(r, QORDEVM_CMD_PORT_SET, NLM_F_REQUEST | NLM_F_ACK);
	ASSERT_EQ(r.attrs.size(), 4u);
	EXPECT_EQ(r.attrs[2].type, QORDEVM_ATTR_PORT_INDEX);
	EXPECT_EQ(r.attrs[2].data, u32_bytes(port.port_index));
	auto fn = function_of(r);
	ASSERT_EQ(fn.size(), 1u);
	EXPECT_EQ(fn[0].type, QORDEVM_PORT_FUNCTION_ATTR_HW_ADDR);
	EXPECT_EQ(fn[0].data, std::vector<uint8_t>(mac, mac + 6));

	// The port's copy of the address follows the kernel: after a refusal it must still hold the
	// earlier one, not the one just asked for.
	const uint8_t other[6] = {0x02, 9, 9, 9, 9, 9};
	refuse(-EADDRNOTAVAIL);
	EXPECT_EQ(qordevm_port_fn_macaddr_set(dl_, &port, other), -EADDRNOTAVAIL);
	EXPECT_EQ(memcmp(port.mac_addr, mac, 6), 0);
}

TEST_F(QordevmPort, StateIsSentInTheFunctionNestAndKeptOnSuccess)
{
	struct qordevm_port port = card_port(dl_);
	ASSERT_EQ(qordevm_port_fn_state_set(dl_, &port, 1), 0);
	EXPECT_EQ(port.state, 1);
	nl_msg::Req r = last();
	expect_request(r, QORDEVM_CMD_PORT_SET, NLM_F_REQUEST | NLM_F_ACK);
	auto fn = function_of(r);
	ASSERT_EQ(fn.size(), 1u);
	EXPECT_EQ(fn[0].type, QORDEVM_PORT_FN_ATTR_STATE);
	EXPECT_EQ(fn[0].data, std::vector<uint8_t>{1});

	// Asks for the opposite state, so that a port updated before the answer was read would show 0.
	refuse(-EINVAL);
	EXPECT_EQ(qordevm_port_fn_state_set(dl_, &port, 0), -EINVAL);
	EXPECT_EQ(port.state, 1);
}

struct CapCase {
	const char *name;
	bool roce_valid;
	uint8_t roce;
	bool io_valid;
	uint32_t io;
	// The attributes expected inside the function nest, in order, each as its type and payload.
	std::vector<std::pair<uint16_t, std::vector<uint8_t>>> sent;
};

void PrintTo(const CapCase &c, std::ostream *os)
{
	*os << c.name;
}

class QordevmPortCaps : public ClientTest, public testing::WithParamInterface<CapCase> {};

TEST_P(QordevmPortCaps, OnlyFlaggedCapabilitiesAreSentAndKept)
{
	const CapCase &c = GetParam();
	struct qordevm_port port = card_port(dl_);
	// 7 and 77 appear in no case, so afterwards a kept value can be told from a written one.
	port.ext_cap.roce = 7;
	port.ext_cap.max_io_eqs = 77;
	port.ext_cap.max_uc_macs = 0;
	struct qordevm_port_fn_ext_cap cap {};
	cap.roce_valid = c.roce_valid;
	cap.roce = c.roce;
	cap.max_io_eqs_valid = c.io_valid;
	cap.max_io_eqs = c.io;
	cap.max_uc_macs_valid = 1; /* never sent */
	cap.max_uc_macs = 5;
	ASSERT_EQ(qordevm_port_fn_cap_set(dl_, &port, &cap), 0);

	nl_msg::Req r = last();
	expect_request(r, QORDEVM_CMD_PORT_SET, NLM_F_REQUEST | NLM_F_ACK);
	// The nest itself must be present even when nothing is flagged; it is then empty, and the loop
	// below has nothing to compare.
	auto fn = function_of(r);
	ASSERT_EQ(fn.size(), c.sent.size());
	for (size_t i = 0; i < fn.size(); i++) {
		EXPECT_EQ(fn[i].type, c.sent[i].first);
		EXPECT_EQ(fn[i].data, c.sent[i].second);
	}
	// The port takes over the flagged fields of `cap` and keeps its own for the rest. The limit
	// for unicast addresses stays 0 although `cap` flags it with 5.
	EXPECT_EQ(port.ext_cap.roce, c.roce_valid ? c.roce : 7);
	EXPECT_EQ(port.ext_cap.max_io_eqs, c.io_valid ? c.io : 77u);
	EXPECT_EQ(port.ext_cap.max_uc_macs, 0u);
}

// Lays out a netlink bitfield as the 32-bit value followed by the 32-bit selector of the bits that
// count.
std::vector<uint8_t> bitfield(uint32_t value, uint32_t selector)
{
	std::vector<uint8_t> b = u32_bytes(value), s = u32_bytes(selector);
	b.insert(b.end(), s.begin(), s.end());
	return b;
}

// Turning RoCE off is bitfield(0, 1): bit 0 is selected and its value is 0. Without the selector
// bit the same value would say nothing about RoCE. With both flagged, the capabilities come before
// the queue limit.
INSTANTIATE_TEST_SUITE_P(
	Cases, QordevmPortCaps,
	testing::Values(CapCase{"RoceOff", true, 0, false, 0, {{QORDEVM_PORT_FN_ATTR_CAPS, bitfield(0, 1)}}},
			CapCase{"RoceOn", true, 1, false, 0, {{QORDEVM_PORT_FN_ATTR_CAPS, bitfield(1, 1)}}},
			CapCase{"IoEqs", false, 0, true, 8, {{QORDEVM_PORT_FN_ATTR_MAX_IO_EQS, u32_bytes(8)}}},
			CapCase{"Both",
				true,
				0,
				true,
				8,
				{{QORDEVM_PORT_FN_ATTR_CAPS, bitfield(0, 1)}, {QORDEVM_PORT_FN_ATTR_MAX_IO_EQS, u32_bytes(8)}}},
			CapCase{"NeitherSendsAnEmptyNest", false, 0, false, 0, {}}),
	[](const testing::TestParamInfo<CapCase> &i) { return std::string(i.param.name); });

TEST_F(QordevmPort, RefusedCapabilitiesLeaveThePort)
{
	struct qordevm_port port = make_port();
	struct qordevm_port_fn_ext_cap cap {};
	cap.roce_valid = 1;
	cap.roce = 1;
	refuse(-EOPNOTSUPP);
	EXPECT_EQ(qordevm_port_fn_cap_set(dl_, &port, &cap), -EOPNOTSUPP);
	EXPECT_EQ(port.ext_cap.roce, 0);
}

TEST_F(QordevmPort, DeleteSendsTheIndexAndFreesThePortEvenWhenRefused)
{
	// Deleting frees the port it is given, so the struct has to come from the heap.
	auto *port = static_cast<struct qordevm_port *>(calloc(1, sizeof(struct qordevm_port)));
	*port = card_port(dl_);
	// Saved now because the port is gone once the delete returns.
	const uint32_t index = port->port_index;
	qordevm_sf_port_del(dl_, port);
	nl_msg::Req r = last();
	expect_request(r, QORDEVM_CMD_PORT_DEL, NLM_F_REQUEST | NLM_F_ACK);
	ASSERT_EQ(r.attrs.size(), 3u);
	EXPECT_EQ(r.attrs[2].type, QORDEVM_ATTR_PORT_INDEX);
	EXPECT_EQ(r.attrs[2].data, u32_bytes(index));
	EXPECT_FALSE(syslog_contains("PORT_DEL failed"));

	port = static_cast<struct qordevm_port *>(calloc(1, sizeof(struct qordevm_port)));
	*port = make_port();
	refuse(-EBUSY, "Port is in use");
	qordevm_sf_port_del(dl_, port); /* freed here: the sanitizer build checks */
	// The delete returns nothing, so the log is where a refusal shows. -16 is -EBUSY.
	EXPECT_TRUE(syslog_contains("qordevm PORT_DEL failed for pfnum=0 sfnum=1007: -16"));
}

} // namespace
} // namespace qordevm_test
