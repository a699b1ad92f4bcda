// zarnik_get_mtu against the simulated adapter: the vport MTU of the device,
// and the firmware's failures with the lines they leave in syslog.
#include <syslog.h>

#include "qorsim_host/qorsim_host.h"
#include "sim_fixture.h"
#include "zarnik/zarnik_utils.h"
#include "zarnik_test/syslog_capture.h"

namespace qorsim_test {
namespace {

// `ret` is the exact return value expected. `mtu` is checked on failing rows too, so a row also
// states what a failed call leaves in the output.
struct MtuCase {
	const char *name;
	unsigned vport_mtu;
	int ret;
	uint16_t mtu;
};

// The number is spliced in as plain JSON digits: 1522 gives {"devices": [{"name": "qor5_0",
// "vport_mtu": 1522}]}.
std::string config_with_mtu(unsigned mtu)
{
	return zarnik_test::qorsim_config(R"({"devices": [{"name": "qor5_0", "vport_mtu": )" + std::to_string(mtu) +
					  "}]}");
}

class QorsimMtu : public testing::TestWithParam<MtuCase> {};

TEST_P(QorsimMtu, VirtioNetMtuIsTheVportMtuLess22)
{
	const MtuCase &c = GetParam();
	zarnik_test::QorsimDaemon sim(config_with_mtu(c.vport_mtu));
	ASSERT_TRUE(sim.start()) << sim.error();
	struct ibv_context *ctx = open_devx("qor5_0");
	ASSERT_NE(ctx, nullptr);
	// No row expects 0xbeef, so a call that left the output untouched would fail in every row,
	// including those that return an error.
	uint16_t mtu = 0xbeef;
	EXPECT_EQ(zarnik_get_mtu(ctx, &mtu), c.ret);
	EXPECT_EQ(mtu, c.mtu);
	EXPECT_EQ(ibv_close_device(ctx), 0);
}

// 1522 - 22 = 1500 and 23 - 22 = 1, the smallest result that succeeds. At 22 nothing is left and
// at 0 the subtraction would go below zero; both give 0 with -22, which is -EINVAL and not the
// difference.
INSTANTIATE_TEST_SUITE_P(Table, QorsimMtu,
			 testing::Values(MtuCase{"Standard", 1522, 0, 1500}, MtuCase{"Jumbo", 9022, 0, 9000},
					 MtuCase{"Smallest", 23, 0, 1}, MtuCase{"NothingLeft", 22, -22, 0},
					 MtuCase{"Zero", 0, -22, 0}),
			 [](const testing::TestParamInfo<MtuCase> &i) { return std::string(i.param.name); });

class QorsimMtuFault : public SimTest {
protected:
	// Arms a fault for a single command of opcode 0x754. The host handle is closed before the test
	// issues that command, so the fault has to outlast it. A failed ASSERT here leaves only this
	// helper, and the test body runs on.
	void inject(uint8_t status, uint32_t syndrome, int err)
	{
		qorsim_host *host = qorsim_host_open(nullptr);
		ASSERT_NE(host, nullptr);
		qorsim_host_fault f{};
		f.match_opcode = true;
		f.opcode = 0x754;
		f.status = status;
		f.syndrome = syndrome;
		f.err = err;
		f.count = 1;
		ASSERT_EQ(qorsim_host_inject_fault(host, &f), 0);
		qorsim_host_close(host);
	}

	// The two lines the failure leaves, in order, with their priorities.
	void expect_lines(const std::string &warning, const std::string &error)
	{
		// Exactly two records are allowed, so tests clear the capture after their setup and just
		// before the call under test.
		std::vector<zarnik_test::SyslogRecord> recs = zarnik_test::syslog_records();
		ASSERT_EQ(recs.size(), 2u);
		EXPECT_EQ(recs[0].priority, LOG_WARNING);
		// rfind with position 0 matches only at the start of the text. The source line number that
		// follows the colon is left unchecked, so edits to zarnik_netdev.cc do not break this.
		EXPECT_EQ(recs[0].text.rfind("[WARNING] zarnik_netdev.cc:", 0), 0u) << recs[0].text;
		EXPECT_NE(recs[0].text.find(":zarnik_get_mtu: " + warning + "\n"), std::string::npos) << recs[0].text;
		EXPECT_EQ(recs[1].priority, LOG_ERR);
		EXPECT_EQ(recs[1].text.rfind("[ERROR] zarnik_netdev.cc:", 0), 0u) << recs[1].text;
		EXPECT_NE(recs[1].text.find(":zarnik_get_mtu: " + error + "\n"), std::string::npos) << recs[1].text;
	}
};

TEST_F(QorsimMtuFault, FirmwareStatusIsLoggedAndReturned)
{
	inject(0x05, 0x3fa2, 0);
	zarnik_test::syslog_clear();
	uint16_t mtu = 777;
	EXPECT_EQ(zarnik_get_mtu(ctx_, &mtu), -EIO);
	EXPECT_EQ(mtu, 777); /* unchanged */
	expect_lines("devx general cmd failed, opcode(0x754) op_mod(0x0) ret(-5) errno(Input/output error) "
		     "status(0x5) syndrome(0x3fa2)",
		     "Failed on devx cmd, err(-5)");

	/* The fault was for one command: the next query succeeds quietly. */
	zarnik_test::syslog_clear();
	EXPECT_EQ(zarnik_get_mtu(ctx_, &mtu), 0);
	EXPECT_EQ(mtu, 1500);
	EXPECT_TRUE(zarnik_test::syslog_records().empty());
}

TEST_F(QorsimMtuFault, ChosenErrnoIsLoggedAndReturned)
{
	// With a non-zero `err` the call returns that errno instead of -EIO, while status and syndrome
	// still reach the log.
	inject(0x0f, 0x10, ETIMEDOUT);
	zarnik_test::syslog_clear();
	uint16_t mtu = 777;
	EXPECT_EQ(zarnik_get_mtu(ctx_, &mtu), -ETIMEDOUT);
	EXPECT_EQ(mtu, 777);
	expect_lines("devx general cmd failed, opcode(0x754) op_mod(0x0) ret(-110) errno(Connection timed out) "
		     "status(0xf) syndrome(0x10)",
		     "Failed on devx cmd, err(-110)");
}

TEST_F(QorsimMtuFault, ContextWithoutFirmwareAccess)
{
	struct ibv_context *plain = open_devx("qor5_0", 0);
	ASSERT_NE(plain, nullptr);
	zarnik_test::syslog_clear();
	uint16_t mtu = 777;
	EXPECT_EQ(zarnik_get_mtu(plain, &mtu), -EOPNOTSUPP);
	EXPECT_EQ(mtu, 777);
	expect_lines("devx general cmd failed, opcode(0x754) op_mod(0x0) ret(-95) errno(Operation not supported) "
		     "status(0x0) syndrome(0x0)",
		     "Failed on devx cmd, err(-95)");
	EXPECT_EQ(ibv_close_device(plain), 0);
}

} // namespace
} // namespace qorsim_test
