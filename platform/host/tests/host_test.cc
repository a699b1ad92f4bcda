// The host's side of hot-plug, late enumeration and SR-IOV, as the firmware
// then reports the functions to the emulation manager.
#include <cstdio>
#include <sys/wait.h>

#include "qorsim_host/qorsim_host.h"
#include "sim_fixture.h"

namespace qorsim_test {
namespace {

// Drives the host library and the firmware command interface against the same simulated card, and
// checks that each side sees what the other changed. The fixture opens one host handle per test;
// entries() reads the firmware's view, functions() the host's, and hotplug() creates a PF by
// firmware command. The two static PFs take list indices 0 and 1, so a test's first hot-plugged PF
// is found at index 2. The last test runs the command-line tool as a separate process on the same
// functions.
constexpr uint16_t kPf0 = 16;
constexpr uint16_t kPf1 = 17;

// One row of the firmware's function list, decoded by entries() from its 8-byte wire form.
struct Entry {
	uint16_t bdf, vhca_id;
	bool hotplugged, max_valid, vf_exist;
	uint16_t max_vfs;
};

class QorsimHost : public SimTest {
protected:
	QorsimHost() = default;
	explicit QorsimHost(std::string config) : SimTest(std::move(config)) {}
	void SetUp() override
	{
		SimTest::SetUp();
		host_ = qorsim_host_open(nullptr);
		ASSERT_NE(host_, nullptr);
	}
	void TearDown() override
	{
		qorsim_host_close(host_);
		SimTest::TearDown();
	}

	// The firmware's list: PFs (op_mod 1) or the VFs of a PF (op_mod 3).
	std::vector<Entry> entries(uint16_t op_mod, uint16_t pf = 0)
	{
		// Room for a 16-byte header and 16 rows of 8 bytes, 144 bytes in all.
		Mailbox m = cmd(query_functions_in(op_mod, pf), 16 + 16 * 8);
		EXPECT_EQ(m.ret, 0);
		std::vector<Entry> out;
		// The count is the number of functions that exist, not of rows written, so the loop also
		// stops at the 16 rows that fit.
		for (size_t i = 0; i < m.get(112, 16) && i < 16; i++) {
			// Field offsets are in bits: row 1 starts at byte 24, so b is 192 and its vhca_id is
			// read at bit 208.
			const uint32_t b = uint32_t((16 + i * 8) * 8);
			out.push_back({uint16_t(m.get(b, 16)), uint16_t(m.get(b + 16, 16)), m.get(b + 32, 1) != 0,
				       m.get(b + 33, 1) != 0, m.get(b + 34, 1) != 0, uint16_t(m.get(b + 48, 16))});
		}
		return out;
	}

	std::vector<qorsim_host_function> functions()
	{
		std::vector<qorsim_host_function> f(32);
		size_t n = 0;
		EXPECT_EQ(qorsim_host_list_functions(host_, f.data(), f.size(), &n), 0);
		// n can exceed the 32 rows offered; taking the smaller value drops the unused rows without
		// inventing new ones.
		f.resize(std::min(n, f.size()));
		return f;
	}

	uint16_t hotplug(uint16_t total_vf = 4)
	{
		Mailbox m = cmd(hotplug_in(total_vf), 272);
		EXPECT_EQ(m.ret, 0);
		// The new function's id sits in the 16 bits at bit 240 of the reply. A failed command is
		// only an EXPECT, so the caller still gets whatever those bits hold.
		return uint16_t(m.get(240, 16));
	}

	qorsim_host *host_ = nullptr;
};

TEST_F(QorsimHost, HotplugAnnouncesTheFunctionAndPowerOnEnumeratesIt)
{
	const uint16_t vhca = hotplug(4);
	EXPECT_GE(vhca, 32);

	auto pfs = entries(1);
	ASSERT_EQ(pfs.size(), 3u);
	EXPECT_EQ(pfs[2].vhca_id, vhca);
	EXPECT_TRUE(pfs[2].hotplugged);
	EXPECT_EQ(pfs[2].bdf, 0); /* the host has not enumerated it yet */
	EXPECT_EQ(pfs[2].max_vfs, 4);
	auto fns = functions();
	ASSERT_EQ(fns.size(), 3u);
	EXPECT_EQ(fns[2].kind, QORSIM_HOST_HOTPLUG_PF);
	EXPECT_EQ(fns[2].power, QORSIM_HOST_HOTPLUG);
	EXPECT_STREQ(fns[2].vuid, "QS00A1HP0");

	EXPECT_EQ(qorsim_host_pf_power(host_, vhca, true), 0);
	// 0x8300 reads as 83:00.0; until power-on the firmware reported 0 here.
	EXPECT_EQ(entries(1)[2].bdf, 0x8300); /* slot 0's bus address */
	EXPECT_EQ(functions()[2].power, QORSIM_HOST_POWER_ON);

	// 192 bytes are the 64-byte header plus one VUID entry of 128 bytes.
	Mailbox v = cmd(query_vuid_in(vhca), 192);
	EXPECT_EQ(v.get(496, 16), 1u);
	EXPECT_EQ(vuid_of(v), "QS00A1HP0");
}

TEST_F(QorsimHost, LateBusAddress)
{
	const uint16_t vhca = hotplug();
	EXPECT_EQ(qorsim_host_set_bdf(host_, vhca, 0x8a08), 0);
	EXPECT_EQ(entries(1)[2].bdf, 0x8a08);
	/* Powering on keeps the address the host already gave it. */
	EXPECT_EQ(qorsim_host_pf_power(host_, vhca, true), 0);
	EXPECT_EQ(entries(1)[2].bdf, 0x8a08);
	// No function has the id 0x999, so the host library refuses it.
	EXPECT_EQ(qorsim_host_set_bdf(host_, 0x999, 0x8a08), -ENODEV);
}

TEST_F(QorsimHost, UnplugFreesTheSlot)
{
	const uint16_t a = hotplug();
	const uint16_t b = hotplug();
	EXPECT_EQ(qorsim_host_pf_power(host_, a, true), 0);
	EXPECT_EQ(qorsim_host_pf_power(host_, a, false), 0);
	EXPECT_EQ(functions()[2].power, QORSIM_HOST_POWER_OFF);
	ASSERT_EQ(cmd(hotunplug_in(a), 16).ret, 0);
	auto pfs = entries(1);
	ASSERT_EQ(pfs.size(), 3u);
	// With a gone, b moves up from index 3 to index 2.
	EXPECT_EQ(pfs[2].vhca_id, b);
	/* Slot 0 is free again; so is the function id. */
	const uint16_t c = hotplug();
	EXPECT_EQ(c, a);
	// The new function takes slot 0 but is listed after b, which holds slot 1: the list follows
	// the order of plugging, not the slot number.
	EXPECT_STREQ(functions()[3].vuid, "QS00A1HP0");
	/* An unplugged function is unknown to the host and the firmware. */
	ASSERT_EQ(cmd(hotunplug_in(b), 16).ret, 0);
	EXPECT_EQ(qorsim_host_pf_power(host_, b, true), -ENODEV);
	EXPECT_EQ(cmd(hotunplug_in(b), 16).status(), 0x03);
}

TEST_F(QorsimHost, StaticPfsSitInNoSlot)
{
	// The PF exists, so the error is -EINVAL and not the -ENODEV of an unknown id; its power state
	// stays as it was.
	EXPECT_EQ(qorsim_host_pf_power(host_, kPf0, false), -EINVAL);
	EXPECT_EQ(functions()[0].power, QORSIM_HOST_POWER_ON);
}

TEST_F(QorsimHost, VfsAppearWithVuidsAndBusAddresses)
{
	ASSERT_EQ(qorsim_host_set_num_vfs(host_, kPf0, 3), 0);
	auto pfs = entries(1);
	EXPECT_TRUE(pfs[0].vf_exist);
	EXPECT_FALSE(pfs[1].vf_exist);
	auto vfs = entries(3, kPf0);
	ASSERT_EQ(vfs.size(), 3u);
	for (uint16_t i = 0; i < 3; i++) {
		/* Routing id: the PF's plus First VF Offset (2) plus the index. */
		EXPECT_EQ(vfs[i].bdf, 0x8100 + 2 + i);
		EXPECT_FALSE(vfs[i].hotplugged);
		Mailbox v = cmd(query_vuid_in(vfs[i].vhca_id), 192);
		EXPECT_EQ(vuid_of(v), "QS00A1PF0VF" + std::to_string(i));
	}
	EXPECT_TRUE(entries(3, kPf1).empty());

	/* All VF VUIDs of a PF in one query. */
	std::vector<uint8_t> in = query_vuid_in(kPf0);
	// Setting this one bit makes the query cover the PF's VFs, with one 128-byte entry for each
	// after the header.
	bits_set(in.data(), in.size(), 64, 1, 1);
	Mailbox all = cmd(in, 64 + 3 * 128);
	ASSERT_EQ(all.ret, 0);
	EXPECT_EQ(all.get(496, 16), 3u);
	EXPECT_EQ(vuid_of(all, 2), "QS00A1PF0VF2");
	// 192 bytes hold one entry. This query fails as a whole when the output is short, unlike the
	// function list, which is cut and still succeeds.
	EXPECT_EQ(cmd(in, 192).status(), 0x51); /* too small for three */

	auto fns = functions();
	// Two static PFs and three VFs; the VFs directly follow their parent, so index 1 is PF 0's
	// first VF.
	ASSERT_EQ(fns.size(), 5u);
	EXPECT_EQ(fns[1].kind, QORSIM_HOST_VF);
	EXPECT_EQ(fns[1].parent_vhca_id, kPf0);
	EXPECT_EQ(fns[0].num_vfs, 3);
}

TEST_F(QorsimHost, NumVfsFollowsSriovRules)
{
	EXPECT_EQ(qorsim_host_set_num_vfs(host_, kPf0, 9), -ERANGE); /* TotalVFs is 8 */
	ASSERT_EQ(qorsim_host_set_num_vfs(host_, kPf0, 2), 0);
	// A nonzero NumVFs can't be changed to another nonzero value; it has to go through 0 first, as
	// the steps below do. Writing the same value again is accepted.
	EXPECT_EQ(qorsim_host_set_num_vfs(host_, kPf0, 4), -EBUSY);
	EXPECT_EQ(qorsim_host_set_num_vfs(host_, kPf0, 2), 0);
	const uint16_t vf = entries(3, kPf0)[0].vhca_id;
	// A VF can't be the parent of VFs, so its id is refused like an unknown one.
	EXPECT_EQ(qorsim_host_set_num_vfs(host_, vf, 1), -ENODEV);
	ASSERT_EQ(qorsim_host_set_num_vfs(host_, kPf0, 0), 0);
	EXPECT_TRUE(entries(3, kPf0).empty());
	EXPECT_EQ(cmd(query_vuid_in(vf), 192).status(), 0x03); /* gone */
	ASSERT_EQ(qorsim_host_set_num_vfs(host_, kPf0, 4), 0);
	EXPECT_EQ(entries(3, kPf0).size(), 4u);
	/* A hot-plugged PF takes VFs only once its slot is powered on. */
	const uint16_t hp = hotplug(2);
	EXPECT_EQ(qorsim_host_set_num_vfs(host_, hp, 1), -ENODEV);
	ASSERT_EQ(qorsim_host_pf_power(host_, hp, true), 0);
	// The limit is the total_vf of 2 given at hot-plug, not the 8 of the static PFs.
	EXPECT_EQ(qorsim_host_set_num_vfs(host_, hp, 3), -ERANGE);
	EXPECT_EQ(qorsim_host_set_num_vfs(host_, hp, 2), 0);
	/* Unplugging the PF takes its VFs along. */
	const uint16_t hp_vf = entries(3, hp)[0].vhca_id;
	ASSERT_EQ(cmd(hotunplug_in(hp), 16).ret, 0);
	EXPECT_EQ(cmd(query_vuid_in(hp_vf), 192).status(), 0x03);
}

TEST_F(QorsimHost, FirmwareReportsMoreFunctionsThanTheOutputHolds)
{
	ASSERT_EQ(qorsim_host_set_num_vfs(host_, kPf0, 5), 0);
	Mailbox m = cmd(query_functions_in(3, kPf0), 16 + 2 * 8);
	ASSERT_EQ(m.ret, 0);
	EXPECT_EQ(m.get(112, 16), 5u); /* every VF counted, two written */
	// Bit 128 is where the first row starts after the 16-byte header; its vhca_id is 16 bits
	// further on.
	EXPECT_EQ(m.get(128 + 16, 16), entries(3, kPf0)[0].vhca_id);
}

// The card of the configuration with 504 VFs on PF 0.
class QorsimHost504 : public QorsimHost {
protected:
	QorsimHost504() : QorsimHost(zarnik_test::qorsim_config_named("sriov504.json")) {}
};

TEST_F(QorsimHost504, AllVfVuidsOfAFullPfInOneQueryAndTheFirmwareTimeOfIt)
{
	ASSERT_EQ(qorsim_host_set_num_vfs(host_, kPf0, 505), -ERANGE);
	ASSERT_EQ(qorsim_host_set_num_vfs(host_, kPf0, 504), 0);
	// Clears the accounting, so that the counts below cover only the commands sent from here on.
	ASSERT_EQ(qorsim_host_fw_service(host_, true, nullptr, 0, nullptr), 0);

	/* 64 + 504 x 128 bytes: more than a message carries inline. */
	std::vector<uint8_t> in = query_vuid_in(kPf0);
	bits_set(in.data(), in.size(), 64, 1, 1);
	// 64,576 bytes, above the 61,440 that the static_assert compares with.
	const size_t outlen = 64 + 504 * 128;
	static_assert(outlen > 60 * 1024);
	Mailbox all = cmd(in, outlen);
	ASSERT_EQ(all.ret, 0);
	ASSERT_EQ(all.out.size(), outlen);
	EXPECT_EQ(all.get(496, 16), 504u);
	EXPECT_EQ(vuid_of(all, 0), "QS00A1PF0VF0");
	EXPECT_EQ(vuid_of(all, 503), "QS00A1PF0VF503");
	EXPECT_EQ(cmd(in, outlen - 128).status(), 0x51); /* one entry short */

	/* Two QUERY_VUIDs served since the reset, with their time; the read
	 * itself is no firmware command. */
	qorsim_host_fw_service_row rows[8] = {};
	size_t n = 0;
	ASSERT_EQ(qorsim_host_fw_service(host_, false, rows, 8, &n), 0);
	ASSERT_EQ(n, 1u);
	EXPECT_EQ(rows[0].opcode, kOpQueryVuid);
	// The query refused for its short output counts as served too.
	EXPECT_EQ(rows[0].count, 2u);
	EXPECT_GT(rows[0].service_ns, 0u);
	// Called only for its side effect: one more firmware command under a second opcode.
	entries(3, kPf0);
	ASSERT_EQ(qorsim_host_fw_service(host_, false, rows, 1, &n), 0);
	EXPECT_EQ(n, 2u) << "two opcodes served, one row written";
	EXPECT_EQ(rows[0].opcode, kOpQueryEmulatedFunctions);
	EXPECT_EQ(rows[0].count, 1u);
	// The reset happens before the rows are reported, so this same call already returns none.
	ASSERT_EQ(qorsim_host_fw_service(host_, true, rows, 8, &n), 0);
	EXPECT_EQ(n, 0u) << "the accounting starts again";
}

// Runs the tool through the shell and returns its stdout and stderr merged, so that error messages
// can be searched as well. status is the exit code, or -1 if the tool couldn't be started or
// didn't exit normally.
std::string run_tool(const std::string &args, int &status)
{
	std::string cmdline = std::string(QORSIM_HOST_TOOL) + " " + args + " 2>&1";
	FILE *p = popen(cmdline.c_str(), "r");
	std::string out;
	char buf[256];
	while (p && fgets(buf, sizeof(buf), p))
		out += buf;
	int st = p ? pclose(p) : -1;
	status = WIFEXITED(st) ? WEXITSTATUS(st) : -1;
	return out;
}

TEST_F(QorsimHost, ToolShowsAndChangesTheFunctions)
{
	int status;
	std::string out = run_tool("list", status);
	EXPECT_EQ(status, 0);
	EXPECT_NE(out.find("0x10   static PF  -      0     81:00.0 power-on       0/8     QS00A1PF0"),
		  std::string::npos)
		<< out;
	EXPECT_NE(out.find("QS00A1PF1"), std::string::npos);

	// 0x11 is PF 1. The VFs outlive the tool's process, as the next run lists them.
	run_tool("vfs 0x11 2", status);
	EXPECT_EQ(status, 0);
	out = run_tool("list", status);
	EXPECT_NE(out.find("VF         0x11   1     81:00.4 power-on       -       QS00A1PF1VF1"), std::string::npos)
		<< out;
	out = run_tool("vfs 0x11 3", status);
	EXPECT_EQ(status, 1);
	EXPECT_NE(out.find("Device or resource busy"), std::string::npos) << out;

	// The fault stays armed after the tool exits and hits the next matching command, here one from
	// the test's own connection.
	run_tool("fault --opcode 0x754 --status 0x5 --syndrome 0x99", status);
	EXPECT_EQ(status, 0);
	Mailbox m = cmd(mailbox_in(kOpQueryNicVport, 0, 16), 272);
	EXPECT_EQ(m.status(), 0x05);
	EXPECT_EQ(m.syndrome(), 0x99u);

	run_tool("frobnicate", status);
	// 2 means a malformed command; 1, as below, means that the connection or the request failed.
	EXPECT_EQ(status, 2);
	out = run_tool("--socket @qorsim-nobody list", status);
	EXPECT_EQ(status, 1);
	EXPECT_NE(out.find("cannot reach qorsimd"), std::string::npos);
}

} // namespace
} // namespace qorsim_test
