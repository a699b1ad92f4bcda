// Faults of the family's requests, set through the host library and the
// qorsim-host tool.
#include <gtest/gtest.h>

#include <cerrno>
#include <cstdlib>
#include <string>

#include "genl_util.h"
#include "qorsim_host/qorsim_host.h"
#include "zarnik_test/qorsim_daemon.h"

namespace qordevm_sim_test {
namespace {

// Checks that faults set through the host library or the qorsim-host tool show up in the replies
// to the family's requests, for as many requests as their count says. Every test starts a fresh
// daemon and host handle, sets its faults, then sends a plain get or set and looks at the error
// and text of the ACK.
constexpr uint8_t kPortGet = 5, kPortSet = 6;

class QordevmFault : public testing::Test {
protected:
	void SetUp() override
	{
		ASSERT_TRUE(sim_.start()) << sim_.error();
		host_ = qorsim_host_open(nullptr);
		ASSERT_NE(host_, nullptr);
	}
	void TearDown() override
	{
		// The host handle goes before the daemon it talks to; stop() then has to return 0, so any
		// other result fails the test too.
		qorsim_host_close(host_);
		EXPECT_EQ(sim_.stop(), 0);
	}
	int inject(bool match, uint8_t cmd, int err, const char *msg, uint32_t count)
	{
		qorsim_host_nl_fault f{};
		f.match_cmd = match;
		f.cmd = cmd;
		f.err = err;
		f.msg = msg;
		f.count = count;
		return qorsim_host_inject_nl_fault(host_, &f);
	}
	Msg get()
	{
		Req r(kPortGet);
		r.dev().u32(3, 0x10000);
		return s_.ack(r);
	}
	Msg set()
	{
		Req r(kPortSet);
		r.dev().u32(3, 0x10000);
		return s_.ack(r);
	}

	zarnik_test::QorsimDaemon sim_;
	qorsim_host *host_ = nullptr;
	Sock s_;
};

TEST_F(QordevmFault, NextMatchingRequestsFailWithTheText)
{
	// Only command 6 matches, so the get below uses up neither of the two; both sets then fail and
	// the third passes.
	ASSERT_EQ(inject(true, kPortSet, EAGAIN, "Try again later", 2), 0);
	EXPECT_EQ(get().error, 0); /* another command */
	for (int i = 0; i < 2; i++) {
		Msg m = set();
		EXPECT_EQ(m.error, -EAGAIN);
		EXPECT_EQ(m.text, "Try again later");
		EXPECT_FALSE(m.offs.has_value());
	}
	EXPECT_EQ(set().error, 0);
}

TEST_F(QordevmFault, WarningRidesOnASuccessfulAck)
{
	ASSERT_EQ(inject(false, 0, 0, "Deprecated request", 1), 0);
	Msg m = get();
	EXPECT_EQ(m.error, 0);
	EXPECT_EQ(m.text, "Deprecated request");
	EXPECT_EQ(get().text, "");
}

TEST_F(QordevmFault, FamilysOwnChecksComeFirst)
{
	ASSERT_EQ(inject(false, 0, EIO, "", 1), 0);
	Req bad(kPortGet);
	// Attribute 3 goes out as 16 bits here, where get() sends 32.
	bad.dev().u16(3, 1);
	EXPECT_EQ(s_.ack(bad).error, -EINVAL); /* refused before the driver: the fault stays */
	EXPECT_EQ(get().error, -EIO);
}

TEST_F(QordevmFault, ClearFaultsClearsThem)
{
	ASSERT_EQ(inject(false, 0, EIO, "", 5), 0);
	ASSERT_EQ(qorsim_host_clear_faults(host_), 0);
	EXPECT_EQ(get().error, 0);
}

TEST_F(QordevmFault, InvalidFaultsAreRefused)
{
	EXPECT_EQ(inject(false, 0, EIO, "", 0), -EINVAL);     /* no count */
	EXPECT_EQ(inject(false, 0, -1, "x", 1), -EINVAL);     /* negative errno */
	EXPECT_EQ(inject(false, 0, 0, "", 1), -EINVAL);       /* neither error nor text */
	EXPECT_EQ(inject(false, 0, 0, nullptr, 1), -EINVAL);
	const std::string long_text(128, 't');
	EXPECT_EQ(inject(false, 0, EIO, long_text.c_str(), 1), -EINVAL);
	// A plain request still succeeds, so none of the refused faults was kept.
	EXPECT_EQ(get().error, 0);
}

TEST_F(QordevmFault, TheToolSetsThem)
{
	const std::string tool = QORSIM_HOST_TOOL;
	// Errno 16 is EBUSY on Linux, and system() gives 0 when the tool exits with 0.
	ASSERT_EQ(system((tool + " nl-fault --cmd 6 --errno 16 --msg 'Port is busy' --count 1").c_str()), 0);
	Msg m = set();
	EXPECT_EQ(m.error, -EBUSY);
	EXPECT_EQ(m.text, "Port is busy");
	EXPECT_NE(system((tool + " nl-fault --cmd 300 2>/dev/null").c_str()), 0);
}

} // namespace
} // namespace qordevm_sim_test
