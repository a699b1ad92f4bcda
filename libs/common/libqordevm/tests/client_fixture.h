// Shared set-up of the client's unit tests: a fresh stand-in kernel, a handle
// on it, and replies in the family's format.
#pragma once

#include <gtest/gtest.h>
#include <linux/genetlink.h>

#include <cstring>
#include <functional>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "fake_mnl.h"
#include "libqordevm/qordevm.h"
#include "nl_msg.h"
#include "zarnik_test/syslog_capture.h"

namespace qordevm_test {

constexpr const char *kBus = "pci";
constexpr const char *kDev = "0000:03:00.0";

// A port message as the kernel sends it; absent optionals are left out.
struct PortSpec {
	bool names = true;
	std::optional<uint32_t> index = 0x10100;
	std::optional<uint16_t> flavour = QORDEVM_PORT_FLAVOUR_PCI_SF;
	std::optional<uint16_t> pf = 0;
	std::optional<uint32_t> sf;
	std::optional<uint32_t> ifindex;
	const char *netdev = nullptr;
	bool fn = true;
	std::optional<uint8_t> state, opstate;
	std::optional<std::pair<uint32_t, uint32_t>> caps; // value, selector
	std::optional<uint32_t> io_eqs, uc;
};

inline std::vector<uint8_t> port_msg(uint32_t seq, const PortSpec &p, uint16_t flags = 0)
{
	nl_msg::Builder b(fake_nl::kFamilyId, flags, seq, fake_nl::kernel().portid);
	b.genl(QORDEVM_CMD_PORT_NEW);
	if (p.names)
		b.strz(QORDEVM_ATTR_DEV_BUS_NAME, kBus).strz(QORDEVM_ATTR_DEV_NAME, kDev);
	if (p.index)
		b.u32(QORDEVM_ATTR_PORT_INDEX, *p.index);
	b.u16(QORDEVM_ATTR_PORT_TYPE, 2);
	if (p.ifindex)
		b.u32(QORDEVM_ATTR_PORT_NETDEV_IFINDEX, *p.ifindex);
	if (p.netdev)
		b.strz(QORDEVM_ATTR_PORT_NETDEV_NAME, p.netdev);
	if (p.flavour)
		b.u16(QORDEVM_ATTR_PORT_FLAVOUR, *p.flavour);
	if (p.pf)
		b.u16(QORDEVM_ATTR_PORT_PCI_PF_NUMBER, *p.pf);
	if (p.sf)
		b.u32(QORDEVM_ATTR_PORT_PCI_SF_NUMBER, *p.sf);
	if (p.fn) {
		b.nest(QORDEVM_ATTR_PORT_FUNCTION);
		const uint8_t mac[6] = {0x02, 0, 0, 0, 0, 0x01};
		b.data(QORDEVM_PORT_FUNCTION_ATTR_HW_ADDR, mac, sizeof(mac));
		if (p.state)
			b.u8(QORDEVM_PORT_FN_ATTR_STATE, *p.state);
		if (p.opstate)
			b.u8(QORDEVM_PORT_FN_ATTR_OPSTATE, *p.opstate);
		if (p.caps) {
			const uint32_t bf[2] = {p.caps->first, p.caps->second};
			b.data(QORDEVM_PORT_FN_ATTR_CAPS, bf, sizeof(bf));
		}
		if (p.io_eqs)
			b.u32(QORDEVM_PORT_FN_ATTR_MAX_IO_EQS, *p.io_eqs);
		if (p.uc)
			b.u32(QORDEVM_PORT_FN_ATTR_EXT_UC_LIST, *p.uc);
		b.end();
	}
	return b.bytes();
}

class ClientTest : public testing::Test {
protected:
	void SetUp() override
	{
		fake_nl::reset();
		zarnik_test::syslog_clear();
		dl_ = qordevm_open("qordevm", kBus, kDev);
		ASSERT_NE(dl_, nullptr);
		zarnik_test::syslog_clear();
	}
	void TearDown() override { qordevm_close(dl_); }

	fake_nl::Kernel &k() { return fake_nl::kernel(); }
	// Answers every request with `msgs` (one datagram each), then an ACK.
	void answer_with(std::function<std::vector<std::vector<uint8_t>>(const nl_msg::Req &)> msgs)
	{
		k().on_request = [msgs](const nl_msg::Req &req) {
			for (auto &m : msgs(req))
				fake_nl::kernel().reply(std::move(m));
			fake_nl::kernel().reply(nl_msg::ack(req, 0, fake_nl::kernel().portid));
		};
	}
	// Answers every request with an error and an optional text.
	void refuse(int err, const char *msg = nullptr)
	{
		k().on_request = [err, msg](const nl_msg::Req &req) {
			nl_msg::ExtAck ext;
			ext.msg = msg;
			fake_nl::kernel().reply(nl_msg::ack(req, err, fake_nl::kernel().portid, ext));
		};
	}
	nl_msg::Req last() { return k().requests().back(); }

	struct qordevm *dl_ = nullptr;
};

// The header every family request carries, and its bus and device attributes first.
inline void expect_request(const nl_msg::Req &r, uint8_t cmd, uint16_t flags)
{
	EXPECT_EQ(r.hdr.nlmsg_len, r.bytes.size());
	EXPECT_EQ(r.hdr.nlmsg_type, fake_nl::kFamilyId);
	EXPECT_EQ(r.hdr.nlmsg_flags, flags);
	EXPECT_EQ(r.hdr.nlmsg_pid, 0u);
	EXPECT_EQ(r.cmd, cmd);
	EXPECT_EQ(r.version, 0);
	EXPECT_EQ(r.reserved, 0);
	ASSERT_GE(r.attrs.size(), 2u);
	EXPECT_EQ(r.attrs[0].type, QORDEVM_ATTR_DEV_BUS_NAME);
	EXPECT_EQ(r.attrs[0].data, std::vector<uint8_t>({'p', 'c', 'i', 0}));
	EXPECT_EQ(r.attrs[1].type, QORDEVM_ATTR_DEV_NAME);
	EXPECT_EQ(r.attrs[1].str(), kDev);
	EXPECT_EQ(r.attrs[1].data.size(), strlen(kDev) + 1);
}

inline std::vector<uint8_t> u32_bytes(uint32_t v)
{
	std::vector<uint8_t> b(4);
	memcpy(b.data(), &v, 4);
	return b;
}

inline std::vector<uint8_t> u16_bytes(uint16_t v)
{
	std::vector<uint8_t> b(2);
	memcpy(b.data(), &v, 2);
	return b;
}

} // namespace qordevm_test
