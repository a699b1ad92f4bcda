// zarnik_get_mtu against a simulated card of each test's own: the card's
// NIC vport context answers, the firmware recorder keeps the mailbox.
#include <gtest/gtest.h>

#include <cerrno>
#include <cstring>
#include <syslog.h>
#include <vector>

#include <infiniband/verbs.h>

#include "qorsim/bits.h"
#include "zarnik/zarnik_utils.h"
#include "zarnik_test/fw_recorder.h"
#include "zarnik_test/sim_card.h"
#include "zarnik_test/syslog_capture.h"

namespace {

using namespace zarnik_test;

constexpr uint16_t kQueryNicVportContext = 0x754;

std::string config_with_mtu(uint16_t vport_mtu)
{
	return qorsim_config(R"({"devices": [{"name": "qor5_0", "port": 0, "vhca_id": 0, "vport_mtu": )" +
			     std::to_string(vport_mtu) + "}]}");
}

// Holds one simulated card and the context opened on it. A test calls start before it uses ctx_;
// TearDown releases both.
class GetMtuTest : public testing::Test {
protected:
	// A card whose manager device has this vport MTU, opened.
	void start(uint16_t vport_mtu = 1522)
	{
		// Lets a test call start again for another MTU, as the table test does for each case.
		close();
		card_ = std::make_unique<SimCard>(config_with_mtu(vport_mtu));
		ASSERT_TRUE(card_->start()) << card_->error();
		ctx_ = card_->open_devx();
		ASSERT_NE(ctx_, nullptr) << strerror(errno);
		// Clears after opening, so that a test sees only the commands and log lines it caused
		// itself.
		fw_clear();
		syslog_clear();
	}
	void close()
	{
		// The context is closed before the card it was opened on is destroyed.
		if (ctx_)
			ibv_close_device(ctx_);
		ctx_ = nullptr;
		card_.reset();
	}
	void TearDown() override
	{
		// Removes the answer hook, so that it cannot alter the commands of the next test.
		fw_edit_answers(nullptr);
		close();
	}

	std::unique_ptr<SimCard> card_;
	ibv_context *ctx_ = nullptr;
};

TEST_F(GetMtuTest, InputMailbox)
{
	start(1522);
	uint16_t mtu = 0;
	ASSERT_EQ(zarnik_get_mtu(ctx_, &mtu), 0);
	ASSERT_EQ(fw_records().size(), 1u);
	const FwRecord &r = fw_records()[0];
	EXPECT_EQ(r.call, FwCall::General);
	EXPECT_EQ(r.through, ctx_);
	ASSERT_EQ(r.in.size(), 16u);
	// The opcode 0x754 is big-endian in the first two bytes, 0x07 then 0x54; the rest of the
	// 16-byte input stays zero.
	EXPECT_EQ(r.in[0], 0x07);
	EXPECT_EQ(r.in[1], 0x54);
	for (size_t i = 2; i < r.in.size(); i++)
		EXPECT_EQ(r.in[i], 0) << i;
	EXPECT_EQ(r.outlen, 272u);
	EXPECT_EQ(r.ret, 0);
}

TEST_F(GetMtuTest, VportMtuLessOverhead)
{
	// The result is the vport MTU less 22: 1522 gives 1500, and 23 gives 1, the smallest one
	// accepted. At 22 or below the call fails and sets the result to 0.
	const struct {
		uint16_t vport_mtu;
		int rc;
		uint16_t mtu;
	} cases[] = {
		{1522, 0, 1500}, {9238, 0, 9216}, {23, 0, 1}, {0xffff, 0, 0xffff - 22},
		{22, -EINVAL, 0}, {21, -EINVAL, 0}, {0, -EINVAL, 0},
	};
	for (const auto &c : cases) {
		SCOPED_TRACE(c.vport_mtu);
		start(c.vport_mtu);
		// A start value that no case expects shows that the failing cases really write 0.
		uint16_t mtu = 0x5555;
		EXPECT_EQ(zarnik_get_mtu(ctx_, &mtu), c.rc);
		EXPECT_EQ(mtu, c.mtu);
		// An MTU that is too small is reported by the return code alone, without a log line.
		EXPECT_TRUE(syslog_records().empty());
	}
}

// Fields around the MTU set, as a card's context has them.
void fill_around_the_mtu(const FwRecord &sent, void *out, size_t outlen, int *)
{
	// Leaves other commands alone, as well as answers shorter than the 272 bytes the library asks
	// for.
	if (sent.opcode() != kQueryNicVportContext || outlen < 272)
		return;
	uint8_t *o = static_cast<uint8_t *>(out);
	// Bytes 54 and 55 hold the 16-bit MTU. With 0xee around them, a read at a wrong offset or of a
	// wrong width would not give 1522. The first 16 bytes stay as the card answered them.
	for (size_t i = 16; i < outlen; i++)
		if (i != 54 && i != 55)
			o[i] = 0xee;
}

TEST_F(GetMtuTest, OnlyTheMtuFieldCounts)
{
	start(1522);
	fw_edit_answers(fill_around_the_mtu);
	uint16_t mtu = 0;
	ASSERT_EQ(zarnik_get_mtu(ctx_, &mtu), 0);
	EXPECT_EQ(mtu, 1500);
	/* The card answered its MTU where the library read it. */
	EXPECT_EQ(fw_records().at(0).out_field(54 * 8, 16), 1522u);
}

TEST_F(GetMtuTest, FailedCommandLogsAndLeavesMtu)
{
	start(1522);
	// The status 0x03 and the syndrome 0x12345678 must both turn up in the warning checked below.
	ASSERT_TRUE(card_->inject_fault(kQueryNicVportContext, 0x03, 0x12345678));
	uint16_t mtu = 777;
	EXPECT_EQ(zarnik_get_mtu(ctx_, &mtu), -EIO);
	// A failed command leaves the caller's value alone, unlike an MTU that is too small, which
	// sets it to 0.
	EXPECT_EQ(mtu, 777);

	auto r = syslog_records();
	// Two records are expected in this order: a warning with the details of the command, then an
	// error with the return code, -5 for -EIO.
	ASSERT_EQ(r.size(), 2u);
	EXPECT_EQ(r[0].priority, LOG_WARNING);
	EXPECT_EQ(r[0].text.rfind("[WARNING] zarnik_netdev.cc:", 0), 0u) << r[0].text;
	EXPECT_NE(r[0].text.find(":zarnik_get_mtu: devx general cmd failed, opcode(0x754) op_mod(0x0) "
				 "ret(-5) errno(Input/output error) status(0x3) syndrome(0x12345678)\n"),
		  std::string::npos)
		<< r[0].text;
	EXPECT_EQ(r[1].priority, LOG_ERR);
	EXPECT_NE(r[1].text.find(":zarnik_get_mtu: Failed on devx cmd, err(-5)\n"), std::string::npos)
		<< r[1].text;
}

TEST_F(GetMtuTest, NullResultPointerIsRejected)
{
	start(1522);
	EXPECT_EQ(zarnik_get_mtu(ctx_, nullptr), -EINVAL);
	// The pointer is checked before any command goes to the firmware.
	EXPECT_TRUE(fw_records().empty());
}

} // namespace
