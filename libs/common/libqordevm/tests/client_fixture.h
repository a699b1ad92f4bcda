// Shared set-up of the client's tests: a simulated card of the test's own
// answering the "qordevm" family, every datagram recorded on its way
// (zarnik_test/nl_recorder.h), a handle on the card's first PF, and replies in
// the family's format for the answers the simulator does not produce.
#pragma once

#include <gtest/gtest.h>
#include <linux/genetlink.h>

#include <cstring>
#include <functional>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "libqordevm/qordevm.h"
#include "nl_msg.h"
#include "qorsim/proto.h"
#include "qorsim_host/qorsim_host.h"
#include "zarnik_test/nl_recorder.h"
#include "zarnik_test/qorsim_daemon.h"
#include "zarnik_test/syslog_capture.h"

namespace qordevm_test {

constexpr const char *kBus = "pci";
constexpr const char *kDev = "0000:03:00.0";
constexpr uint16_t kFamilyId = qorsim::kQordevmFamilyId;

inline zarnik_test::NlRecorder &rec()
{
	return zarnik_test::nl_recorder();
}
// The port id the socket was bound to (replies carry it).
inline uint32_t portid()
{
	return rec().portid;
}
// Queues one datagram for the socket (from within an answer script).
inline void reply(std::vector<uint8_t> dgram)
{
	rec().queue.push_back(std::move(dgram));
}
// The requests sent after the family lookup (the lookup is sent[0]).
inline std::vector<nl_msg::Req> requests()
{
	std::vector<nl_msg::Req> out;
	for (size_t i = 1; i < rec().sent.size(); i++)
		out.push_back(nl_msg::decode(rec().sent[i]));
	return out;
}
// Answers the card would not give: `script` answers each request (of the
// family, or the controller lookup with `lookup`) in place of the card's
// answer, queueing datagrams with reply().
inline void on_request(std::function<void(const nl_msg::Req &)> script, bool lookup = false)
{
	if (!script) {
		rec().edit = nullptr;
		return;
	}
	rec().edit = [script, lookup](const zarnik_test::NlDatagram &req, std::vector<zarnik_test::NlDatagram> &answer) {
		nl_msg::Req r = nl_msg::decode(req);
		if ((r.hdr.nlmsg_type == GENL_ID_CTRL) != lookup)
			return;
		answer.clear();
		script(r);
	};
}
inline void on_lookup(std::function<void(const nl_msg::Req &)> script)
{
	on_request(std::move(script), true);
}
// The card's "qordevm" family refuses the next `count` requests with `err`
// and `msg` (its fault rule).
inline void nl_fault(int err, const char *msg, uint32_t count = 1000)
{
	struct qorsim_host *host = qorsim_host_open(nullptr);
	ASSERT_NE(host, nullptr);
	struct qorsim_host_nl_fault f {};
	f.err = err;
	f.msg = msg;
	f.count = count;
	EXPECT_EQ(qorsim_host_inject_nl_fault(host, &f), 0);
	qorsim_host_close(host);
}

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
	nl_msg::Builder b(kFamilyId, flags, seq, portid());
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
		ASSERT_TRUE(sim_.start()) << sim_.error();
		zarnik_test::nl_reset();
		zarnik_test::syslog_clear();
		dl_ = qordevm_open("qordevm", kBus, kDev);
		ASSERT_NE(dl_, nullptr);
		zarnik_test::syslog_clear();
	}
	void TearDown() override
	{
		rec().edit = nullptr;
		qordevm_close(dl_);
		EXPECT_EQ(sim_.stop(), 0);
	}

	zarnik_test::NlRecorder &k() { return rec(); }
	// Answers every request with `msgs` (one datagram each), then an ACK.
	void answer_with(std::function<std::vector<std::vector<uint8_t>>(const nl_msg::Req &)> msgs)
	{
		on_request([msgs](const nl_msg::Req &req) {
			for (auto &m : msgs(req))
				reply(std::move(m));
			reply(nl_msg::ack(req, 0, portid()));
		});
	}
	// A bare ACK in place of the card's answer: the success of a request on a
	// port or parameter this card does not have.
	void acked()
	{
		answer_with([](const nl_msg::Req &) { return std::vector<std::vector<uint8_t>>{}; });
	}
	// The card refuses every request with an error and an optional text.
	void refuse(int err, const char *msg = nullptr)
	{
		on_request(nullptr);
		nl_fault(-err, msg);
	}
	nl_msg::Req last() { return requests().back(); }

	zarnik_test::QorsimDaemon sim_;
	struct qordevm *dl_ = nullptr;
};

// The header every family request carries, and its bus and device attributes first.
inline void expect_request(const nl_msg::Req &r, uint8_t cmd, uint16_t flags)
{
	EXPECT_EQ(r.hdr.nlmsg_len, r.bytes.size());
	EXPECT_EQ(r.hdr.nlmsg_type, kFamilyId);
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
