// Every command decodes its input and fails, as the card does, on a field it
// cannot accept: status byte, syndrome, -EIO with errno EIO.
#include "sim_fixture.h"

namespace qorsim_test {
namespace {

// Status bytes the card puts in byte 0 of its output. They give only the kind of refusal; the
// syndrome tells which check refused.
constexpr uint8_t kBadOp = 0x02;
constexpr uint8_t kBadParam = 0x03;
constexpr uint8_t kNoResources = 0x0f;
constexpr uint8_t kBadInputLen = 0x50;
constexpr uint8_t kBadOutputLen = 0x51;

// One refused command: how to build its input, how many output bytes to offer, and the answer
// expected. The input is a function, so each test builds its own when it runs.
struct CheckCase {
	// Becomes the end of the test's name, so it must be unique in the table and hold only
	// characters that GoogleTest allows in names.
	const char *name;
	std::function<std::vector<uint8_t>()> in;
	// In bytes. The rows for short outputs offer one byte less than the other rows of the same
	// command: 271 for 272, 191 for 192.
	size_t outlen;
	uint8_t status;
	uint32_t syndrome;
};

// Changes one field of an otherwise finished input and returns the copy. Offset and width are in
// bits: offset 48 with width 16 is bytes 6 and 7, the op_mod of a command.
std::vector<uint8_t> with(std::vector<uint8_t> in, uint32_t off, uint32_t width, uint64_t v)
{
	bits_set(in.data(), in.size(), off, width, v);
	return in;
}

// Many rows share kBadParam, so the syndrome is what proves that the intended check refused. Two
// rows with one syndrome test two ways to break the same rule, as with 0 and 259 for the MSI-X
// count. Some rows also fix the order of checks: function 16 alone gives 0xb21003 on hotunplug,
// but with a wrong op_mod it gives 0xb21001, so op_mod is checked first.
const CheckCase kCases[] = {
	{"UnknownOpcode", [] { return mailbox_in(0x0bad, 0, 16); }, 16, kBadOp, 0x0b0001},
	{"InputShorterThanHeader", [] { return std::vector<uint8_t>{0x01, 0x00, 0, 0, 0, 0, 0, 0}; }, 16,
	 kBadInputLen, 0x0b0002},
	{"UidSet", [] { return with(mailbox_in(kOpQueryHcaCap, 0, 16), 16, 16, 5); }, 16 + 4096, kBadParam,
	 0x0b0004},
	{"TunnelWithoutTunnelObject", [] { return with(mailbox_in(kOpQueryHcaCap, 0, 16), 32, 16, 7); },
	 16 + 4096, kBadParam, 0x0b0005},
	{"CapUnknownPage", [] { return mailbox_in(kOpQueryHcaCap, 0x7e, 16); }, 16 + 4096, kBadParam, 0x100001},
	{"CapOutputTooShort", [] { return mailbox_in(kOpQueryHcaCap, 0, 16); }, 16 + 4095, kBadOutputLen,
	 0x0b0003},
	{"VportOpMod", [] { return mailbox_in(kOpQueryNicVport, 1, 16); }, 272, kBadParam, 0x754001},
	{"VportOtherVport", [] { return with(mailbox_in(kOpQueryNicVport, 0, 16), 64, 1, 1); }, 272, kBadParam,
	 0x754002},
	{"VportOutputTooShort", [] { return mailbox_in(kOpQueryNicVport, 0, 16); }, 271, kBadOutputLen, 0x0b0003},
	{"FunctionsOpMod", [] { return query_functions_in(2); }, 48, kBadParam, 0xb03001},
	{"FunctionsPfVhcaWithPfList", [] { return query_functions_in(1, 16); }, 48, kBadParam, 0xb03003},
	{"FunctionsVfsOfUnknownPf", [] { return query_functions_in(3, 0x999); }, 48, kBadParam, 0xb03002},
	{"VuidUnknownFunction", [] { return query_vuid_in(0x999); }, 192, kBadParam, 0xb22002},
	{"VuidOutputTooShort", [] { return query_vuid_in(16); }, 191, kBadOutputLen, 0xb22003},
	{"VuidOpMod", [] { return with(query_vuid_in(16), 48, 16, 1); }, 192, kBadParam, 0xb22001},
	{"HotplugInputTooShort", [] { auto in = hotplug_in(); in.resize(271); return in; }, 272, kBadInputLen,
	 0x0b0002},
	{"HotplugOpMod", [] { return with(hotplug_in(), 48, 16, 1); }, 272, kBadParam, 0xb20001},
	{"HotplugDeviceType", [] { return with(hotplug_in(), 216, 8, 2); }, 272, kBadParam, 0xb20002},
	{"HotplugTooManyVfs", [] { return hotplug_in(65); }, 272, kBadParam, 0xb20005},
	{"HotplugVendor", [] { return with(hotplug_in(), 272, 16, 0x8086); }, 272, kBadParam, 0xb20006},
	{"HotplugDeviceId", [] { return with(hotplug_in(), 256, 16, 0x1042); }, 272, kBadParam, 0xb20007},
	{"HotplugClass", [] { return with(hotplug_in(), 296, 24, 0x010000); }, 272, kBadParam, 0xb20008},
	{"HotplugNoMsix", [] { return with(hotplug_in(), 368, 16, 0); }, 272, kBadParam, 0xb20009},
	{"HotplugTooManyMsix", [] { return with(hotplug_in(), 368, 16, 259); }, 272, kBadParam, 0xb20009},
	{"HotplugQueueSizeNotPowerOfTwo", [] { return with(hotplug_in(), 720, 16, 300); }, 272, kBadParam,
	 0xb2000b},
	{"HotplugNoQueuePairs", [] { return with(hotplug_in(), 832, 16, 0); }, 272, kBadParam, 0xb2000c},
	{"HotplugTooManyQueuePairs", [] { return with(hotplug_in(), 832, 16, 129); }, 272, kBadParam, 0xb2000c},
	{"HotplugTinyMtu", [] { return with(hotplug_in(), 848, 16, 60); }, 272, kBadParam, 0xb2000d},
	{"HotunplugUnknownFunction", [] { return hotunplug_in(0x999); }, 16, kBadParam, 0xb21002},
	{"HotunplugStaticPf", [] { return hotunplug_in(16); }, 16, kBadParam, 0xb21003},
	{"HotunplugOpMod", [] { return with(hotunplug_in(16), 48, 16, 2); }, 16, kBadParam, 0xb21001},
	{"ObjectUnknownType",
	 [] { return with(mailbox_in(kOpCreateGeneralObject, 0, 144), 48, 16, 0x7777); }, 16, kBadParam, 0xa00001},
	{"ObjectQueryUnknownId",
	 [] { return with(mailbox_in(kOpQueryGeneralObject, kObjVirtioQCounters, 16), 64, 32, 0x4242); }, 144,
	 kBadParam, 0xa00002},
};

using QorsimSim = SimTest;

// Runs each row of the table as a test of its own with a new fixture object, so one failing row
// does not stop the others.
class QorsimFwChecks : public SimTest, public testing::WithParamInterface<CheckCase> {};

TEST_P(QorsimFwChecks, WrongFieldFailsTheCommand)
{
	const CheckCase &c = GetParam();
	// The output has exactly the size the row names, since for some rows that size is the error.
	Mailbox m = cmd(c.in(), c.outlen);
	EXPECT_EQ(m.ret, -EIO);
	EXPECT_EQ(m.err, EIO);
	EXPECT_EQ(m.status(), c.status);
	// Status and syndrome lie within the first 8 bytes, so the loop below starts at byte 8.
	EXPECT_EQ(m.syndrome(), c.syndrome);
	/* Nothing but status and syndrome is answered. */
	for (size_t i = 8; i < m.out.size(); i++)
		ASSERT_EQ(m.out[i], 0) << "byte " << i;
}

// Uses the row's name in place of an index, so a failure reads as
// WrongFieldFailsTheCommand/HotplugVendor and can be picked with a test filter.
INSTANTIATE_TEST_SUITE_P(Table, QorsimFwChecks, testing::ValuesIn(kCases),
			 [](const testing::TestParamInfo<CheckCase> &i) { return std::string(i.param.name); });

TEST_F(QorsimSim, HotplugSlotsRunOut)
{
	// Two functions fit, and neither is unplugged before the third attempt. The unchanged hotplug
	// input succeeds here, which also shows that the Hotplug rows in the table fail because of the
	// one thing they change.
	for (int i = 0; i < 2; i++) {
		Mailbox m = cmd(hotplug_in(), 272);
		ASSERT_EQ(m.ret, 0) << i;
	}
	Mailbox m = cmd(hotplug_in(), 272);
	EXPECT_EQ(m.ret, -EIO);
	// The third input is as valid as the first two, so the refusal is about resources and not
	// about a parameter.
	EXPECT_EQ(m.status(), kNoResources);
	EXPECT_EQ(m.syndrome(), 0xb20004u);
}

class QorsimNoHotplug : public SimTest {
protected:
	// The setting goes to the base constructor, so it is in place before SetUp runs. Only the
	// hotplug_manager capability is named in it.
	QorsimNoHotplug() : SimTest(zarnik_test::qorsim_config(R"({"capabilities": {"general": {"hotplug_manager": 0}}})"))
	{
	}
};

TEST_F(QorsimNoHotplug, HotplugAndItsPageNeedTheHotplugManager)
{
	Mailbox hp = cmd(hotplug_in(), 272);
	EXPECT_EQ(hp.ret, -EIO);
	// Without the capability the hotplug command gets the status of an unknown opcode, although
	// its input is valid.
	EXPECT_EQ(hp.status(), kBadOp);
	Mailbox cap = cmd(mailbox_in(kOpQueryHcaCap, 0x30, 16), 16 + 4096);
	EXPECT_EQ(cap.ret, -EIO);
	// Capability page 0x30 is likewise refused with the status an unknown page gets.
	EXPECT_EQ(cap.status(), kBadParam);
}

TEST_F(QorsimSim, ContextWithoutFirmwareAccessSendsNoCommand)
{
	// A second context of the test's own, opened with 0 as the last argument. The command goes
	// through run_cmd, which takes the context to use.
	struct ibv_context *plain = open_devx("qor5_0", 0);
	ASSERT_NE(plain, nullptr);
	Mailbox m = run_cmd(plain, mailbox_in(kOpQueryHcaCap, 0, 16), 16 + 4096);
	// Differs from the -EIO of a command the card refused. The status byte stays 0 here, so a
	// caller must look at the return value before it trusts the status.
	EXPECT_EQ(m.ret, -EOPNOTSUPP);
	EXPECT_EQ(m.err, EOPNOTSUPP);
	EXPECT_EQ(m.status(), 0); /* the output was only cleared */
	// The test opened this context itself, so it closes it too.
	EXPECT_EQ(ibv_close_device(plain), 0);
}

} // namespace
} // namespace qorsim_test
