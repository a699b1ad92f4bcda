// Every check the simulated family makes of a request: the refusal's errno,
// its extended-ACK text and, where one attribute is to blame, its offset.
#include <gtest/gtest.h>

#include <cerrno>
#include <ostream>
#include <optional>

#include "genl_util.h"
#include "zarnik_test/qorsim_daemon.h"

namespace qordevm_sim_test {
namespace {

// The command numbers go into the generic-netlink header. kDevGet is listed so that a case can
// send a command the family refuses.
enum : uint8_t { kDevGet = 1, kPortGet = 5, kPortSet = 6, kPortNew = 7, kPortDel = 8, kParamGet = 38, kParamSet = 39 };
// The a numbers are attributes of the message itself, the f numbers belong inside the aFunction
// nest. The two number spaces are separate: 1 is aBus outside the nest and fHwAddr inside it.
enum : uint16_t {
	aBus = 1, aDev = 2, aIndex = 3, aType = 4, aFlavour = 77, aParam = 80, aParamName = 81, aParamType = 83,
	aValueData = 86, aCmode = 87, aPf = 127, aFunction = 145, aController = 150, aSf = 164,
	fHwAddr = 1, fState = 2, fOpstate = 3, fCaps = 4, fIoEqs = 6, fTrust = 161,
};

// The ports every case may use: an inactive SF, an active SF and the host PF's port.
struct Ports {
	// The daemon picks the indexes of sf and active, so SetUp fills them in; the host PF's port
	// has a fixed one.
	uint32_t sf = 0, active = 0, pf = 0x10000;
};

using Offs = std::optional<uint32_t>;

struct CheckCase {
	const char *name;
	uint8_t cmd;
	uint16_t flags;
	// Adds the attributes to a fresh request and returns the culprit's offset. An empty result is
	// an expectation too: the refusal must then carry no offset.
	std::function<Offs(Req &, const Ports &)> build; // returns where the blame lies
	int err;
	const char *text;
};

// gtest finds this through argument-dependent lookup. Without it, a failure would show the
// struct's raw bytes instead of the case's name.
void PrintTo(const CheckCase &c, std::ostream *os)
{
	*os << c.name;
}

class QordevmChecks : public testing::TestWithParam<CheckCase> {
protected:
	// A fresh daemon for each test keeps the ports made or changed by one case away from the next.
	// A failed ASSERT here skips the test body.
	void SetUp() override
	{
		ASSERT_TRUE(sim_.start()) << sim_.error();
		ports_.sf = add(1000);
		ports_.active = add(1001);
		Req act(kPortSet);
		// Activating a port takes a state of 1 inside the function nest, which end() closes.
		// SetCapabilitiesWhileActive needs a port in this state.
		act.dev().u32(aIndex, ports_.active).nest(aFunction).u8(fState, 1).end();
		ASSERT_EQ(s_.ack(act).error, 0);
	}
	void TearDown() override { EXPECT_EQ(sim_.stop(), 0); }

	// Creates an SF port on PF 0 and returns the index the daemon gave it, read from the data sent
	// along with the ACK. It uses EXPECT because ASSERT needs a function returning void; without
	// data the result is 0.
	uint32_t add(uint32_t sfnum)
	{
		Req r(kPortNew);
		r.dev().u16(aFlavour, 7).u16(aPf, 0).u32(aSf, sfnum);
		std::vector<Msg> data;
		EXPECT_EQ(s_.ack(r, &data).error, 0);
		return data.empty() ? 0 : data[0].u32(aIndex);
	}

	zarnik_test::QorsimDaemon sim_;
	// Opened with the fixture, before SetUp starts the daemon. That works because the interposer
	// connects to qorsimd at the first datagram for the family, not when the socket opens.
	Sock s_;
	Ports ports_;
};

TEST_P(QordevmChecks, RequestIsRefused)
{
	const CheckCase &c = GetParam();
	Req req(c.cmd, c.flags);
	// build has to run before ack, since it puts the attributes into req. The offsets are compared
	// as optionals, so a missing offset fails as surely as a wrong one.
	Offs offs = c.build(req, ports_);
	Msg m = s_.ack(req);
	EXPECT_EQ(m.error, c.err);
	EXPECT_EQ(m.text, c.text);
	EXPECT_EQ(m.offs, offs);
}

// NLM_F_ACK makes success answer as well, so a request that wrongly passes its check comes back
// with error 0 and fails the comparison.
constexpr uint16_t kDo = NLM_F_REQUEST | NLM_F_ACK;
constexpr uint16_t kDump = NLM_F_REQUEST | NLM_F_ACK | NLM_F_DUMP;

// Must be called right after the culprit is appended, because the next attribute moves the result.
// Offsets count from the start of the netlink message, headers included.
Offs at(Req &r)
{
	return r.last_off();
}

// A valid unicast address of six bytes, passed with a length of 5 so that the length alone is
// wrong.
const uint8_t kMac[6] = {0x02, 1, 2, 3, 4, 5};

// Where a request breaks more than one rule, the expected text also pins the order of the daemon's
// checks. The case names become test names, so gtest needs them unique and made of letters, digits
// and underscores.
INSTANTIATE_TEST_SUITE_P(
	Family, QordevmChecks,
	testing::Values(
		CheckCase{"UnknownCommand", kDevGet, kDo, [](Req &r, const Ports &) { r.dev(); return Offs{}; },
			  -EOPNOTSUPP, "Command not supported"},
		CheckCase{"SetIsNotDumped", kPortSet, kDump, [](Req &r, const Ports &) { r.dev(); return Offs{}; },
			  -EOPNOTSUPP, "Command cannot be dumped"},
		CheckCase{"AttributeAboveTheFamilysLast", kPortGet, kDo,
			  [](Req &r, const Ports &) {
				  // 9000 lies above 8193, the highest attribute number the controller reports for
				  // the family. The port index is missing too, so attribute numbers must be
				  // checked before the index is asked for.
				  r.dev().u32(9000, 1);
				  return at(r);
			  },
			  -EINVAL, "Unknown attribute type"},
		CheckCase{"NameWithoutItsNul", kPortGet, kDo,
			  [](Req &r, const Ports &) {
				  // The attribute's length is 7, a 4-byte header and three letters. The padding
				  // byte after them is outside that length and does not count as the NUL.
				  r.data(aBus, "pci", 3);
				  return at(r);
			  },
			  -EINVAL, "Attribute is not a NUL-terminated string"},
		CheckCase{"IndexNotAU32", kPortGet, kDo,
			  [](Req &r, const Ports &) {
				  // A u16 brings 2 bytes where the index takes 4.
				  r.dev().u16(aIndex, 1);
				  return at(r);
			  },
			  -EINVAL, "Invalid attribute length"},
		CheckCase{"NoDevice", kPortGet, kDo, [](Req &r, const Ports &p) { r.u32(aIndex, p.sf); return Offs{}; },
			  -EINVAL, "Device bus and name are required"},
		CheckCase{"UnknownDevice", kPortGet, kDo,
			  [](Req &r, const Ports &) {
				  // The blame falls on the device name, appended last, not on the bus. The index
				  // is missing as well, so the device must be looked up first.
				  r.strz(aBus, "pci").strz(aDev, "0000:09:00.0");
				  return at(r);
			  },
			  -ENODEV, "No such device"},
		CheckCase{"AuxiliaryDeviceNotYetThere", kParamGet, kDo,
			  [](Req &r, const Ports &) {
				  r.strz(aBus, "auxiliary").strz(aDev, "qor5_core.sf.99");
				  // Taken before the parameter name follows, so it stays on the device name.
				  Offs o = at(r);
				  r.strz(aParamName, "cmpl_eq_depth");
				  return o;
			  },
			  -ENODEV, "No such device"},
		CheckCase{"GetWithoutIndex", kPortGet, kDo, [](Req &r, const Ports &) { r.dev(); return Offs{}; }, -EINVAL,
			  "Port index is required"},
		CheckCase{"GetUnknownPort", kPortGet, kDo,
			  [](Req &r, const Ports &) {
				  r.dev().u32(aIndex, 0x17777);
				  return at(r);
			  },
			  -ENODEV, "Port not found"},
		CheckCase{"NewWithoutFlavour", kPortNew, kDo,
			  [](Req &r, const Ports &) { r.dev().u16(aPf, 0).u32(aSf, 5); return Offs{}; }, -EINVAL,
			  "Port flavour or PCI PF are not specified"},
		CheckCase{"NewVfFlavour", kPortNew, kDo,
			  [](Req &r, const Ports &) {
				  r.dev().u16(aFlavour, 4);
				  // The PF and SF numbers that follow are valid, which leaves the flavour as the
				  // one reason to refuse.
				  Offs o = at(r);
				  r.u16(aPf, 0).u32(aSf, 5);
				  return o;
			  },
			  -EOPNOTSUPP, "Unsupported port flavour"},
		CheckCase{"NewWithChosenIndex", kPortNew, kDo,
			  [](Req &r, const Ports &) {
				  // Apart from the index this has the form that add() uses, with an SF number not
				  // yet taken.
				  r.dev().u16(aFlavour, 7).u16(aPf, 0).u32(aSf, 5).u32(aIndex, 0x10999);
				  return at(r);
			  },
			  -EOPNOTSUPP, "Port index cannot be chosen"},
		CheckCase{"NewOnExternalController", kPortNew, kDo,
			  [](Req &r, const Ports &) {
				  r.dev().u16(aFlavour, 7).u16(aPf, 0).u32(aSf, 5).u32(aController, 1);
				  return at(r);
			  },
			  -EOPNOTSUPP, "External controllers are not supported"},
		CheckCase{"NewOnAnotherPf", kPortNew, kDo,
			  [](Req &r, const Ports &) {
				  // The PF number has to fit the device: this one refuses 1, while the device at
				  // PCI function 3 in DevicesSitOnTheirConfiguredFunctions accepts 3.
				  r.dev().u16(aFlavour, 7).u16(aPf, 1);
				  Offs o = at(r);
				  r.u32(aSf, 5);
				  return o;
			  },
			  -EOPNOTSUPP, "Invalid pfnum supplied"},
		CheckCase{"NewWithoutSfNumber", kPortNew, kDo,
			  [](Req &r, const Ports &) { r.dev().u16(aFlavour, 7).u16(aPf, 0); return Offs{}; }, -EOPNOTSUPP,
			  "An SF number is required"},
		CheckCase{"NewSfNumberInUse", kPortNew, kDo,
			  [](Req &r, const Ports &) {
				  // SetUp has already created SF 1000 on this PF.
				  r.dev().u16(aFlavour, 7).u16(aPf, 0).u32(aSf, 1000);
				  return at(r);
			  },
			  -EEXIST, "SF already exists. Choose a different sfnum"},
		CheckCase{"DelWithoutIndex", kPortDel, kDo, [](Req &r, const Ports &) { r.dev(); return Offs{}; }, -EINVAL,
			  "Port index is required"},
		CheckCase{"DelTheHostPf", kPortDel, kDo,
			  [](Req &r, const Ports &p) {
				  r.dev().u32(aIndex, p.pf);
				  return at(r);
			  },
			  -EOPNOTSUPP, "Only SF ports can be deleted"},
		CheckCase{"SetPortType", kPortSet, kDo,
			  [](Req &r, const Ports &p) {
				  r.dev().u32(aIndex, p.sf).u16(aType, 2);
				  return at(r);
			  },
			  -EOPNOTSUPP, "Port type cannot be changed"},
		CheckCase{"SetOperationalState", kPortSet, kDo,
			  [](Req &r, const Ports &p) {
				  r.dev().u32(aIndex, p.sf).nest(aFunction).u8(fOpstate, 1);
				  // Read while the nest is still open, right after the inner attribute, so the
				  // blame points at fOpstate and not at the aFunction around it.
				  Offs o = at(r);
				  r.end();
				  return o;
			  },
			  -EINVAL, "Operational state is read-only"},
		CheckCase{"SetUnknownFunctionAttribute", kPortSet, kDo,
			  [](Req &r, const Ports &p) {
				  r.dev().u32(aIndex, p.sf).nest(aFunction).u8(fTrust, 1);
				  Offs o = at(r);
				  r.end();
				  return o;
			  },
			  -EOPNOTSUPP, "Unsupported port function attribute"},
		CheckCase{"SetShortHardwareAddress", kPortSet, kDo,
			  [](Req &r, const Ports &p) {
				  r.dev().u32(aIndex, p.sf).nest(aFunction).data(fHwAddr, kMac, 5);
				  Offs o = at(r);
				  r.end();
				  return o;
			  },
			  -EINVAL, "Invalid hardware address length"},
		CheckCase{"SetMulticastAddress", kPortSet, kDo,
			  [](Req &r, const Ports &p) {
				  // The lowest bit of the first byte marks a group address: 0x01 has it set, 0x02
				  // in kMac does not. All six bytes are sent, so the length check passes.
				  const uint8_t mc[6] = {0x01, 0, 0x5e, 0, 0, 1};
				  r.dev().u32(aIndex, p.sf).nest(aFunction).data(fHwAddr, mc, 6);
				  Offs o = at(r);
				  r.end();
				  return o;
			  },
			  -EADDRNOTAVAIL, "Non-unicast hardware address unsupported"},
		CheckCase{"SetStateTwo", kPortSet, kDo,
			  [](Req &r, const Ports &p) {
				  r.dev().u32(aIndex, p.sf).nest(aFunction).u8(fState, 2);
				  Offs o = at(r);
				  r.end();
				  return o;
			  },
			  -EINVAL, "Invalid port function state"},
		CheckCase{"SetStateOfTheHostPf", kPortSet, kDo,
			  [](Req &r, const Ports &p) {
				  r.dev().u32(aIndex, p.pf).nest(aFunction).u8(fState, 1);
				  Offs o = at(r);
				  r.end();
				  return o;
			  },
			  -EOPNOTSUPP, "Function does not support state setting"},
		CheckCase{"SetShortCapabilities", kPortSet, kDo,
			  [](Req &r, const Ports &p) {
				  // Capabilities travel as two 32-bit words, the value and then the selector; 4
				  // bytes are half of that.
				  const uint32_t v = 1;
				  r.dev().u32(aIndex, p.sf).nest(aFunction).data(fCaps, &v, 4);
				  Offs o = at(r);
				  r.end();
				  return o;
			  },
			  -EINVAL, "Invalid capability bit-field length"},
		CheckCase{"SetUnsupportedCapability", kPortSet, kDo,
			  [](Req &r, const Ports &p) {
				  // Value 0 with selector 2 asks to clear bit 1. Selecting an unsupported bit is
				  // refused even when it would be turned off.
				  const uint32_t bf[2] = {0, 2};
				  r.dev().u32(aIndex, p.sf).nest(aFunction).data(fCaps, bf, 8);
				  Offs o = at(r);
				  r.end();
				  return o;
			  },
			  -EOPNOTSUPP, "Unsupported port function capability"},
		CheckCase{"SetCapabilityOutsideItsSelector", kPortSet, kDo,
			  [](Req &r, const Ports &p) {
				  // Value 1 with selector 0 sets bit 0 without selecting it: 1 & ~0 is 1, not 0.
				  const uint32_t bf[2] = {1, 0};
				  r.dev().u32(aIndex, p.sf).nest(aFunction).data(fCaps, bf, 8);
				  Offs o = at(r);
				  r.end();
				  return o;
			  },
			  -EINVAL, "Capability value outside its selector"},
		CheckCase{"SetNoIoEqs", kPortSet, kDo,
			  [](Req &r, const Ports &p) {
				  r.dev().u32(aIndex, p.sf).nest(aFunction).u32(fIoEqs, 0);
				  Offs o = at(r);
				  r.end();
				  return o;
			  },
			  -EINVAL, "max_io_eqs must be 1 to 1024"},
		CheckCase{"SetCapabilitiesWhileActive", kPortSet, kDo,
			  [](Req &r, const Ports &p) {
				  // 8 lies within 1 to 1024, so what remains to refuse is the port being active.
				  r.dev().u32(aIndex, p.active).nest(aFunction).u32(fIoEqs, 8);
				  Offs o = at(r);
				  r.end();
				  return o;
			  },
			  -EBUSY, "Port function must be inactive to change its capabilities"},
		CheckCase{"SetMalformedFunction", kPortSet, kDo,
			  [](Req &r, const Ports &p) {
				  // Read as little-endian, the inner header claims length 40 and type 1, but the
				  // nest holds 6 bytes.
				  const uint8_t junk[6] = {40, 0, 1, 0, 0, 0}; /* an attribute longer than its nest */
				  r.dev().u32(aIndex, p.sf).data(aFunction, junk, sizeof(junk));
				  // The inner attribute starts after aFunction's own 4-byte header: with aFunction
				  // at offset 60, the blame would lie at 64.
				  return Offs{r.last_off() + 4};
			  },
			  -EINVAL, "Malformed port function attribute"},
		CheckCase{"ParamWithoutName", kParamGet, kDo, [](Req &r, const Ports &) { r.dev(); return Offs{}; }, -EINVAL,
			  "Parameter name is required"},
		CheckCase{"UnknownParam", kParamGet, kDo,
			  [](Req &r, const Ports &) {
				  r.dev().strz(aParamName, "no_such_param");
				  return at(r);
			  },
			  -EINVAL, "Parameter not found"},
		CheckCase{"ParamSetWithoutType", kParamSet, kDo,
			  [](Req &r, const Ports &) { r.dev().u8(aCmode, 1).strz(aParamName, "cmpl_eq_depth"); return Offs{}; },
			  -EINVAL, "Parameter type is required"},
		CheckCase{"ParamSetWrongType", kParamSet, kDo,
			  [](Req &r, const Ports &) {
				  r.dev().u8(aCmode, 1).strz(aParamName, "cmpl_eq_depth").u8(aParamType, 2);
				  // A u16 follows to match type 2, so the request agrees with itself. The mismatch
				  // is with the parameter, which other cases send as type 3 with a u32.
				  Offs o = at(r);
				  r.u16(aValueData, 5);
				  return o;
			  },
			  -EINVAL, "Parameter type mismatch"},
		CheckCase{"ParamSetWithoutMode", kParamSet, kDo,
			  [](Req &r, const Ports &) {
				  r.dev().strz(aParamName, "cmpl_eq_depth").u8(aParamType, 3).u32(aValueData, 5);
				  return Offs{};
			  },
			  -EINVAL, "Configuration mode is required"},
		CheckCase{"ParamSetUnsupportedMode", kParamSet, kDo,
			  [](Req &r, const Ports &) {
				  r.dev().u8(aCmode, 2);
				  // The type and data that follow are right for this parameter, so the mode alone
				  // is at fault.
				  Offs o = at(r);
				  r.strz(aParamName, "cmpl_eq_depth").u8(aParamType, 3).u32(aValueData, 5);
				  return o;
			  },
			  -EOPNOTSUPP, "Configuration mode not supported"},
		CheckCase{"ParamSetShortData", kParamSet, kDo,
			  [](Req &r, const Ports &) {
				  // Type 3 is right for the parameter, but the data has 2 bytes instead of 4.
				  r.dev().u8(aCmode, 1).strz(aParamName, "cmpl_eq_depth").u8(aParamType, 3).u16(aValueData, 5);
				  return at(r);
			  },
			  -EINVAL, "Value data missing or of the wrong size"},
		CheckCase{"ParamSetFlagWithData", kParamSet, kDo,
			  [](Req &r, const Ports &) {
				  r.dev().u8(aCmode, 1).strz(aParamName, "disable_fc").u8(aParamType, 6).u8(aValueData, 1);
				  return at(r);
			  },
			  -EINVAL, "A flag parameter carries no data"},
		CheckCase{"ParamSetLongString", kParamSet, kDo,
			  [](Req &r, const Ports &) {
				  r.dev().u8(aCmode, 0).strz(aParamName, "flow_steering_mode").u8(aParamType, 5);
				  // The string ends in its NUL and takes 41 bytes with it, so it does not fall to
				  // the termination rule that NameWithoutItsNul breaks.
				  r.strz(aValueData, "a-steering-mode-name-far-too-long-for-it");
				  return at(r);
			  },
			  -EINVAL, "Invalid string value"}),
	[](const testing::TestParamInfo<CheckCase> &i) { return std::string(i.param.name); });

// Borrows the fixture without a parameter, so neither this body nor SetUp may call GetParam().
TEST_F(QordevmChecks, MalformedAttributeStopsTheRequest)
{
	Req r(kPortGet);
	r.dev();
	std::vector<uint8_t> bytes = r.bytes();
	const uint32_t bad_at = uint32_t(bytes.size());
	// The type is aIndex and the length 200, while 8 bytes remain. The blame is bad_at, where this
	// attribute starts.
	const uint8_t junk[8] = {200, 0, 3, 0, 1, 0, 0, 0}; /* claims 200 bytes */
	bytes.insert(bytes.end(), junk, junk + sizeof(junk));
	uint32_t len = uint32_t(bytes.size());
	// The message length in the first four bytes must grow to cover the junk, which would
	// otherwise lie behind the message instead of inside it.
	memcpy(bytes.data(), &len, 4);
	ASSERT_GT(s_.send(bytes), 0);
	auto got = split(s_.recv());
	ASSERT_EQ(got.size(), 1u);
	EXPECT_EQ(got[0].error, -EINVAL);
	EXPECT_EQ(got[0].text, "Malformed attribute");
	EXPECT_EQ(got[0].offs, bad_at);
}

TEST_F(QordevmChecks, ShortMessageIsRefused)
{
	Req r(kPortGet);
	std::vector<uint8_t> bytes = r.bytes();
	// 18 bytes are the 16-byte netlink header and half of the 4-byte generic one. The interposer
	// still hands it to the daemon, since it tests the family id before it looks for a generic
	// header.
	bytes.resize(18);
	uint32_t len = 18;
	memcpy(bytes.data(), &len, 4);
	bytes.resize(20, 0); /* the datagram is padded; the message is not longer */
	ASSERT_GT(s_.send(bytes), 0);
	auto got = split(s_.recv());
	ASSERT_EQ(got.size(), 1u);
	EXPECT_EQ(got[0].error, -EINVAL);
}

TEST(QordevmLimits, NoMoreSfPortsThanTheCardAllows)
{
	zarnik_test::QorsimDaemon sim(zarnik_test::qorsim_config(R"({"capabilities": {"general": {"max_num_sf": 2}}})"));
	ASSERT_TRUE(sim.start()) << sim.error();
	Sock s;
	// The SF numbers differ, so the third request cannot fail as a duplicate: 1 and 2 fill the
	// limit of two, and 3 gets -ENOSPC.
	for (uint32_t sf = 1; sf <= 3; sf++) {
		Req r(kPortNew);
		r.dev().u16(aFlavour, 7).u16(aPf, 0).u32(aSf, sf);
		Msg m = s.ack(r);
		EXPECT_EQ(m.error, sf <= 2 ? 0 : -ENOSPC) << sf;
		if (sf == 3) {
			EXPECT_EQ(m.text, "No more SF ports on this function");
		}
	}
	EXPECT_EQ(sim.stop(), 0);
}

TEST(QordevmLimits, DevicesSitOnTheirConfiguredFunctions)
{
	zarnik_test::QorsimDaemon sim(zarnik_test::qorsim_config(
		R"({"devices": [{"name": "qor5_0", "port": 0, "vhca_id": 0, "pci": "0000:81:00.3"}]})"));
	ASSERT_TRUE(sim.start()) << sim.error();
	Sock s;
	Req ok(kPortNew);
	ok.dev("0000:81:00.3").u16(aFlavour, 7).u16(aPf, 3).u32(aSf, 7);
	std::vector<Msg> data;
	EXPECT_EQ(s.ack(ok, &data).error, 0);
	ASSERT_EQ(data.size(), 1u);
	EXPECT_EQ(data[0].str(7), "en1f3pf3sf7");
	// dev() without an argument names the default address, which this configuration no longer has.
	// The index would otherwise be that of the host PF's port.
	Req gone(kPortGet);
	gone.dev().u32(aIndex, 0x10000);
	EXPECT_EQ(s.ack(gone).error, -ENODEV);
	EXPECT_EQ(sim.stop(), 0);
}

TEST(QordevmLimits, MalformedPciAddressIsRefusedAtStart)
{
	// In turn: no domain, function 8 where 7 is the highest, device 0x20 where 0x1f is the
	// highest, a trailing character, and wrong separators.
	for (const char *pci : {"03:00.0", "0000:03:00.8", "0000:03:20.0", "0000:03:00.0x", "0000-03-00.0"}) {
		zarnik_test::QorsimDaemon sim(zarnik_test::qorsim_config(
			std::string(R"({"devices": [{"name": "qor5_0", "port": 0, "pci": ")") + pci + "\"}]}"));
		EXPECT_FALSE(sim.start()) << pci;
		EXPECT_EQ(sim.error(), "qorsimd did not start (exit status 1)") << pci;
	}
}

} // namespace
} // namespace qordevm_sim_test
