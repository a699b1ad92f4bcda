#include <gtest/gtest.h>

#include <cerrno>
#include <cstring>
#include <syslog.h>
#include <vector>

#include "qor5/qor5dv.h"
#include "zarnik/zarnik_utils.h"
#include "zarnik_test/syslog_capture.h"

namespace {

/* What the firmware double answers and what it was asked. */
struct FakeFirmware {
	int calls = 0;
	struct ibv_context *context = nullptr;
	std::vector<uint8_t> in;
	size_t outlen = 0;
	int ret = 0;
	int err = 0;
	std::vector<uint8_t> out; /* copied to the start of the output mailbox */
};

FakeFirmware g_fw;

} // namespace

/* Test double of the platform call; the executable's definition wins over libqor5's. */
extern "C" int qor5dv_devx_general_cmd(struct ibv_context *context, const void *in, size_t inlen,
				       void *out, size_t outlen)
{
	g_fw.calls++;
	g_fw.context = context;
	g_fw.in.assign(static_cast<const uint8_t *>(in), static_cast<const uint8_t *>(in) + inlen);
	g_fw.outlen = outlen;
	memset(out, 0, outlen);
	memcpy(out, g_fw.out.data(), std::min(outlen, g_fw.out.size()));
	if (g_fw.ret)
		errno = g_fw.err;
	return g_fw.ret;
}

namespace {

class GetMtuTest : public testing::Test {
protected:
	void SetUp() override
	{
		g_fw = FakeFirmware{};
		zarnik_test::syslog_clear();
	}
	static void answer_vport_mtu(uint16_t mtu)
	{
		g_fw.out.assign(272, 0);
		g_fw.out[54] = mtu >> 8;
		g_fw.out[55] = mtu & 0xff;
	}
	struct ibv_context *ctx_ = reinterpret_cast<struct ibv_context *>(0x1000);
};

TEST_F(GetMtuTest, InputMailbox)
{
	answer_vport_mtu(1522);
	uint16_t mtu = 0;
	ASSERT_EQ(zarnik_get_mtu(ctx_, &mtu), 0);
	ASSERT_EQ(g_fw.calls, 1);
	EXPECT_EQ(g_fw.context, ctx_);
	ASSERT_EQ(g_fw.in.size(), 16u);
	EXPECT_EQ(g_fw.in[0], 0x07);
	EXPECT_EQ(g_fw.in[1], 0x54);
	for (size_t i = 2; i < g_fw.in.size(); i++)
		EXPECT_EQ(g_fw.in[i], 0) << i;
	EXPECT_EQ(g_fw.outlen, 272u);
}

TEST_F(GetMtuTest, VportMtuLessOverhead)
{
	const struct {
		uint16_t vport_mtu;
		int rc;
		uint16_t mtu;
	} cases[] = {
		{1522, 0, 1500}, {9238, 0, 9216}, {23, 0, 1}, {0xffff, 0, 0xffff - 22},
		{22, -EINVAL, 0}, {21, -EINVAL, 0}, {0, -EINVAL, 0},
	};
	for (const auto &c : cases) {
		answer_vport_mtu(c.vport_mtu);
		uint16_t mtu = 0x5555;
		EXPECT_EQ(zarnik_get_mtu(ctx_, &mtu), c.rc) << c.vport_mtu;
		EXPECT_EQ(mtu, c.mtu) << c.vport_mtu;
	}
	EXPECT_TRUE(zarnik_test::syslog_records().empty());
}

TEST_F(GetMtuTest, OnlyTheMtuFieldCounts)
{
	/* Bytes around the field must not leak into the value. */
	g_fw.out.assign(272, 0xee);
	g_fw.out[54] = 0x05;
	g_fw.out[55] = 0xf2;
	uint16_t mtu = 0;
	ASSERT_EQ(zarnik_get_mtu(ctx_, &mtu), 0);
	EXPECT_EQ(mtu, 1500);
}

TEST_F(GetMtuTest, FailedCommandLogsAndLeavesMtu)
{
	g_fw.out.assign(8, 0);
	g_fw.out[0] = 0x03;                            /* status */
	g_fw.out[4] = 0x12, g_fw.out[5] = 0x34;        /* syndrome */
	g_fw.out[6] = 0x56, g_fw.out[7] = 0x78;
	g_fw.ret = -EIO;
	g_fw.err = EIO;
	uint16_t mtu = 777;
	EXPECT_EQ(zarnik_get_mtu(ctx_, &mtu), -EIO);
	EXPECT_EQ(mtu, 777);

	auto r = zarnik_test::syslog_records();
	ASSERT_EQ(r.size(), 2u);
	EXPECT_EQ(r[0].priority, LOG_WARNING);
	EXPECT_EQ(r[0].text.rfind("[WARNING] zarnik_get_mtu.cc:", 0), 0u) << r[0].text;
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
	answer_vport_mtu(1522);
	EXPECT_EQ(zarnik_get_mtu(ctx_, nullptr), -EINVAL);
	EXPECT_EQ(g_fw.calls, 0);
}

} // namespace
