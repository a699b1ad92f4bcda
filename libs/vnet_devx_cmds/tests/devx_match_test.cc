// Flow-match parameter builders, checked with the simulator's field accessors.
#include <gtest/gtest.h>

#include <cerrno>
#include <cstring>
#include <vector>

#include <qor5/qor5dv.h>

#include "qorsim/bits.h"
#include "vnet_devx_cmds/vnet_devx_cmds.h"
#include "zarnik_test/syslog_capture.h"

namespace {

// Checks the flow-match builders by writing the expected fields into a zeroed 512-byte buffer and
// comparing all of it with what the builder produced, so a stray bit fails as surely as a missing
// one. The fixture owns one mask and value pair; the table-driven tests replace that pair before
// each case, and TearDown frees the current one. The last test manages its own pair because it
// passes null pointers.
struct Field {
	size_t bit;
	unsigned width;
	uint64_t value;
};

// Offsets are in bits from the start of the match buffer: 147 is bit 3 of byte 18. TCP and UDP
// ports have separate places, so a port written for the wrong protocol is caught.
constexpr size_t kIpVersion = 147, kIpProtocol = 128, kFirstVid = 116;
constexpr size_t kTcpSport = 160, kTcpDport = 176, kUdpSport = 224, kUdpDport = 240;

class DevxMatch : public testing::Test {
protected:
	void SetUp() override { ASSERT_EQ(qor_devx_match_lyr_2_4_new(&mask_, &value_), 0); }
	void TearDown() override { qor_devx_match_lyr_2_4_delete(mask_, value_); }

	const uint8_t *m() const { return reinterpret_cast<const uint8_t *>(mask_->match_buf); }
	const uint8_t *v() const { return reinterpret_cast<const uint8_t *>(value_->match_buf); }

	// The buffer holds exactly these fields (every other bit 0).
	static void expect_only(const uint8_t *buf, const std::vector<Field> &fields, const char *what)
	{
		// All 512 bytes are compared even while match_sz is still 0, so the buffers must be that
		// large from allocation on. A failed ASSERT leaves only this helper; the calling test
		// carries on.
		std::vector<uint8_t> want(512, 0);
		for (const Field &f : fields)
			ASSERT_TRUE(qorsim::bits_set(want.data(), want.size(), uint32_t(f.bit), f.width, f.value));
		for (size_t i = 0; i < want.size(); i++)
			ASSERT_EQ(int(buf[i]), int(want[i])) << what << " byte " << i;
	}

	qor5dv_flow_match_parameters *mask_ = nullptr, *value_ = nullptr;
};

TEST_F(DevxMatch, NewGivesZeroedBuffers)
{
	EXPECT_EQ(mask_->match_sz, 0u);
	expect_only(m(), {}, "mask");
	expect_only(v(), {}, "value");
}

TEST_F(DevxMatch, Layer2To4)
{
	struct Case {
		uint8_t version, protocol;
		bool vlan, promisc;
		std::vector<Field> mask, value;
	};
	// Version or protocol 0 leaves its field out of both buffers. With vlan set, the VID is masked
	// in full while its value stays 0; promisc suppresses even that.
	const Case cases[] = {
		{0, 0, false, false, {}, {}},
		{4, 0, false, false, {{kIpVersion, 4, 0xf}}, {{kIpVersion, 4, 4}}},
		{6, 17, false, false, {{kIpVersion, 4, 0xf}, {kIpProtocol, 8, 0xff}}, {{kIpVersion, 4, 6}, {kIpProtocol, 8, 17}}},
		{0, 6, true, false, {{kIpProtocol, 8, 0xff}, {kFirstVid, 12, 0xfff}}, {{kIpProtocol, 8, 6}}},
		{0, 0, true, true, {}, {}},
	};
	for (const Case &c : cases) {
		qor_devx_match_lyr_2_4_delete(mask_, value_);
		ASSERT_EQ(qor_devx_match_lyr_2_4_new(&mask_, &value_), 0);
		EXPECT_EQ(qor_devx_match_lyr_2_4_init(c.version, c.protocol, mask_, value_, c.vlan, c.promisc), 0);
		EXPECT_EQ(mask_->match_sz, 512u);
		EXPECT_EQ(value_->match_sz, 512u);
		SCOPED_TRACE(testing::Message() << int(c.version) << "/" << int(c.protocol) << "/" << c.vlan << c.promisc);
		expect_only(m(), c.mask, "mask");
		expect_only(v(), c.value, "value");
	}
}

TEST_F(DevxMatch, Ports)
{
	struct Case {
		uint16_t sport, dport;
		bool tcp;
		std::vector<Field> mask, value;
	};
	// Version 4 and the protocol (6 for TCP, 17 for UDP) are expected whatever the ports are. A
	// port of 0 is left out of the mask as well as the value.
	const Case cases[] = {
		{0, 0, true, {{kIpVersion, 4, 0xf}, {kIpProtocol, 8, 0xff}}, {{kIpVersion, 4, 4}, {kIpProtocol, 8, 6}}},
		{0x1234, 0, true,
		 {{kIpVersion, 4, 0xf}, {kIpProtocol, 8, 0xff}, {kTcpSport, 16, 0xffff}},
		 {{kIpVersion, 4, 4}, {kIpProtocol, 8, 6}, {kTcpSport, 16, 0x1234}}},
		{0x1234, 0xfedc, false,
		 {{kIpVersion, 4, 0xf}, {kIpProtocol, 8, 0xff}, {kUdpSport, 16, 0xffff}, {kUdpDport, 16, 0xffff}},
		 {{kIpVersion, 4, 4}, {kIpProtocol, 8, 17}, {kUdpSport, 16, 0x1234}, {kUdpDport, 16, 0xfedc}}},
		{0, 80, true,
		 {{kIpVersion, 4, 0xf}, {kIpProtocol, 8, 0xff}, {kTcpDport, 16, 0xffff}},
		 {{kIpVersion, 4, 4}, {kIpProtocol, 8, 6}, {kTcpDport, 16, 80}}},
	};
	for (const Case &c : cases) {
		qor_devx_match_lyr_2_4_delete(mask_, value_);
		ASSERT_EQ(qor_devx_match_lyr_2_4_new(&mask_, &value_), 0);
		EXPECT_EQ(qor_devx_match_port_init(mask_, value_, c.sport, c.dport, c.tcp), 0);
		EXPECT_EQ(mask_->match_sz, 512u);
		SCOPED_TRACE(testing::Message() << c.sport << "/" << c.dport << "/" << c.tcp);
		expect_only(m(), c.mask, "mask");
		expect_only(v(), c.value, "value");
	}
}

TEST_F(DevxMatch, MacAndVlan)
{
	// The mask ends in 0xfe, so a builder that wrote all ones instead of copying the mask would
	// fail.
	const uint8_t mmac[6] = {0xff, 0xff, 0xff, 0xff, 0xff, 0xfe};
	const uint8_t vmac[6] = {0x02, 0x11, 0x22, 0x33, 0x44, 0x55};
	qor_devx_match_set_mac_dst(mmac, vmac, mask_, value_);
	// 0xf123 is cut to 0x123; the top nibble would otherwise land in bits 112 to 115, just before
	// the VID.
	qor_devx_match_set_vlan_dst(mask_, value_, 0xf123); /* 12 bits */
	EXPECT_EQ(value_->match_sz, 512u);
	expect_only(m(), {{64, 32, 0xffffffff}, {96, 16, 0xfffe}, {kFirstVid, 12, 0xfff}}, "mask");
	expect_only(v(), {{64, 32, 0x02112233}, {96, 16, 0x4455}, {kFirstVid, 12, 0x123}}, "value");
	/* A null argument changes nothing. */
	qor_devx_match_set_mac_dst(nullptr, vmac, mask_, value_);
	qor_devx_match_set_mac_dst(mmac, vmac, nullptr, value_);
	// Writing VID 1 here despite the null mask would turn the expected 0x123 into 0x001.
	qor_devx_match_set_vlan_dst(nullptr, value_, 1);
	expect_only(v(), {{64, 32, 0x02112233}, {96, 16, 0x4455}, {kFirstVid, 12, 0x123}}, "value");
}

TEST(DevxMatchArgs, NullPointers)
{
	zarnik_test::syslog_clear();
	qor5dv_flow_match_parameters *p = nullptr;
	EXPECT_EQ(qor_devx_match_lyr_2_4_new(nullptr, &p), -1);
	EXPECT_TRUE(zarnik_test::syslog_contains("pointer to mask is NULL"));
	EXPECT_EQ(qor_devx_match_lyr_2_4_new(&p, nullptr), -1);
	EXPECT_TRUE(zarnik_test::syslog_contains("pointer to value is NULL"));
	// Neither failed call may leave an allocation in p, which this test does not free.
	EXPECT_EQ(p, nullptr);
	qor5dv_flow_match_parameters *mask = nullptr, *value = nullptr;
	ASSERT_EQ(qor_devx_match_lyr_2_4_new(&mask, &value), 0);
	EXPECT_EQ(qor_devx_match_lyr_2_4_init(4, 6, nullptr, value, false, false), -EINVAL);
	EXPECT_TRUE(zarnik_test::syslog_contains("match's mask buf is NULL"));
	EXPECT_EQ(qor_devx_match_lyr_2_4_init(4, 6, mask, nullptr, false, false), -EINVAL);
	EXPECT_TRUE(zarnik_test::syslog_contains("match's value buf is NULL"));
	EXPECT_EQ(qor_devx_match_port_init(nullptr, value, 1, 2, true), -EINVAL);
	EXPECT_EQ(qor_devx_match_port_init(mask, nullptr, 1, 2, true), -EINVAL);
	// The failed calls that were given this valid buffer must not have set its size.
	EXPECT_EQ(value->match_sz, 0u);
	qor_devx_match_lyr_2_4_delete(mask, value);
	qor_devx_match_lyr_2_4_delete(nullptr, nullptr);
}

} // namespace
