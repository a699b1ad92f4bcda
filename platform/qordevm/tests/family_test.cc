// The simulated "qordevm" family as a raw netlink client sees it: which
// traffic the interposer takes to qorsimd, the controller's answer for the
// family's name, the ACK and error messages the socket options ask for, the
// dump's parts and batched requests.
#include <gtest/gtest.h>
#include <linux/rtnetlink.h>

#include <cerrno>
#include <ostream>
#include <cstring>

#include "genl_util.h"
#include "qorsim/proto.h"
#include "zarnik_test/qorsim_daemon.h"

namespace qordevm_sim_test {
namespace {

constexpr uint8_t kPortGet = 5, kPortNew = 7;

class QordevmFamily : public testing::Test {
protected:
	void SetUp() override { ASSERT_TRUE(sim_.start()) << sim_.error(); }
	void TearDown() override { EXPECT_EQ(sim_.stop(), 0); }

	Req port_new(uint32_t sfnum)
	{
		Req r(kPortNew);
		// Attribute 77 is the flavour, with 7 for an SF, 127 is the PF number and 164 the SF
		// number.
		r.dev().u16(77, 7).u16(127, 0).u32(164, sfnum);
		return r;
	}

	zarnik_test::QorsimDaemon sim_;
};

TEST_F(QordevmFamily, ControllerAnswersTheFamilysName)
{
	Sock s;
	ASSERT_TRUE(s.ok());
	Req req(CTRL_CMD_GETFAMILY, NLM_F_REQUEST | NLM_F_ACK, GENL_ID_CTRL);
	req.strz(CTRL_ATTR_FAMILY_NAME, "qordevm");
	std::vector<Msg> data;
	Msg ack = s.ack(req, &data);
	EXPECT_EQ(ack.error, 0);
	ASSERT_EQ(data.size(), 1u);
	const Msg &m = data[0];
	EXPECT_EQ(m.hdr.nlmsg_type, GENL_ID_CTRL);
	EXPECT_EQ(m.hdr.nlmsg_seq, req.seq());
	// The daemon never sees the socket itself; the interposer sends it the port id along with the
	// datagram, and the answer must carry it back.
	EXPECT_EQ(m.hdr.nlmsg_pid, s.portid());
	EXPECT_EQ(m.cmd, CTRL_CMD_NEWFAMILY);
	EXPECT_EQ(m.str(CTRL_ATTR_FAMILY_NAME), "qordevm");
	EXPECT_EQ(m.u16(CTRL_ATTR_FAMILY_ID), qorsim::kQordevmFamilyId);
	EXPECT_EQ(m.u32(CTRL_ATTR_MAXATTR), 8193u);
	ASSERT_NE(m.attr(CTRL_ATTR_OPS), nullptr);
	EXPECT_EQ(attrs_of(m.attr(CTRL_ATTR_OPS)->data(), m.attr(CTRL_ATTR_OPS)->size()).size(), 6u);
	for (const auto &[t, v] : m.attrs)
		EXPECT_LE(t, 10) << "the controller's attributes stop at 10";
}

TEST_F(QordevmFamily, OtherTrafficGoesToTheKernel)
{
	Sock s;
	/* Another family's lookup: the kernel's own controller. */
	EXPECT_EQ(lookup(s, "nlctrl"), GENL_ID_CTRL);
	// A failed lookup returns 0 and leaves its reason in errno, which has to be read before
	// another call changes it.
	EXPECT_EQ(lookup(s, "no-such-family"), 0);
	EXPECT_EQ(errno, ENOENT);
	// The same socket has just talked to the kernel: the choice is made for each datagram, not
	// once for the socket.
	EXPECT_EQ(lookup(s, "qordevm"), qorsim::kQordevmFamilyId);

	/* Another protocol: the kernel's link table (the sandbox's loopback). */
	Sock rt(true, true, NETLINK_ROUTE);
	// The interposer keeps state for NETLINK_GENERIC sockets alone, so this one's datagrams pass
	// straight to libmnl.
	ASSERT_TRUE(rt.ok());
	std::vector<uint8_t> buf(256, 0);
	struct nlmsghdr *nlh = mnl_nlmsg_put_header(buf.data());
	nlh->nlmsg_type = RTM_GETLINK;
	nlh->nlmsg_flags = NLM_F_REQUEST;
	nlh->nlmsg_seq = 1;
	auto *ifm = static_cast<struct ifinfomsg *>(mnl_nlmsg_put_extra_header(nlh, sizeof(struct ifinfomsg)));
	ifm->ifi_index = 1;
	// Cuts the buffer to the 32 bytes in use, a 16-byte netlink header and a 16-byte ifinfomsg,
	// since send takes the whole vector.
	buf.resize(nlh->nlmsg_len);
	ASSERT_GT(rt.send(buf), 0);
	auto reply = split(rt.recv());
	ASSERT_FALSE(reply.empty());
	EXPECT_EQ(reply[0].hdr.nlmsg_type, RTM_NEWLINK);
}

TEST_F(QordevmFamily, WithoutTheDaemonTheKernelAnswers)
{
	// Stopped before the first datagram, so the interposer finds no daemon to connect to and lets
	// the kernel answer.
	ASSERT_EQ(sim_.stop(), 0);
	Sock s;
	EXPECT_EQ(lookup(s, "qordevm"), 0);
	EXPECT_EQ(errno, ENOENT);
	/* Even the family's id: the kernel knows no family by it. */
	Req req(kPortGet);
	req.dev();
	EXPECT_EQ(s.ack(req).error, -ENOENT);
	// TearDown stops the daemon and expects 0, so it has to run again.
	ASSERT_TRUE(sim_.start()) << sim_.error();
}

// The first two flags are the options set on the socket, the last two what an error must then look
// like: the request is echoed unless cap_ack is set, and the text comes with ext_ack.
struct AckShape {
	const char *name;
	bool cap_ack, ext_ack;
	bool echoed, text;
};

void PrintTo(const AckShape &c, std::ostream *os)
{
	*os << c.name;
}

// Adds the parameter through WithParamInterface, so QordevmFamily stays a plain fixture for the
// TEST_F cases.
class QordevmAckShape : public QordevmFamily, public testing::WithParamInterface<AckShape> {};

TEST_P(QordevmAckShape, ErrorsFollowTheSocketsOptions)
{
	const AckShape &c = GetParam();
	Sock s(c.cap_ack, c.ext_ack);
	Req bad(kPortGet);
	bad.dev().u32(3, 0x7777);
	const uint32_t index_off = bad.last_off();
	Msg m = s.ack(bad);
	EXPECT_EQ(m.error, -ENODEV);
	EXPECT_EQ(m.hdr.nlmsg_seq, bad.seq());
	EXPECT_EQ(m.hdr.nlmsg_pid, s.portid());
	EXPECT_EQ(m.echoed, c.echoed);
	// The echo begins at byte 20, after the 16-byte netlink header and the 4-byte error code.
	if (c.echoed) {
		/* The whole request follows the error code. */
		std::vector<uint8_t> echo(m.bytes.begin() + 20, m.bytes.begin() + 20 + bad.bytes().size());
		EXPECT_EQ(echo, bad.bytes());
	}
	EXPECT_EQ(bool(m.hdr.nlmsg_flags & NLM_F_ACK_TLVS), c.text);
	if (c.text) {
		EXPECT_EQ(m.text, "Port not found");
		ASSERT_TRUE(m.offs.has_value());
		EXPECT_EQ(*m.offs, index_off);
	}

	/* Success is always capped and carries no attributes. */
	Req good(kPortGet);
	good.dev().u32(3, 0x10000);
	std::vector<Msg> data;
	Msg ok = s.ack(good, &data);
	EXPECT_EQ(ok.error, 0);
	EXPECT_TRUE(ok.hdr.nlmsg_flags & NLM_F_CAPPED);
	EXPECT_FALSE(ok.hdr.nlmsg_flags & NLM_F_ACK_TLVS);
	// 16 bytes of netlink header, 4 of error code and the 16-byte header of the request make 36.
	EXPECT_EQ(ok.bytes.size(), 36u);
	ASSERT_EQ(data.size(), 1u);
	EXPECT_EQ(data[0].u16(77), 3); /* the host PF's port */
}

INSTANTIATE_TEST_SUITE_P(Shapes, QordevmAckShape,
			 testing::Values(AckShape{"CappedWithText", true, true, false, true},
					 AckShape{"EchoedWithText", false, true, true, true},
					 AckShape{"CappedBare", true, false, false, false},
					 AckShape{"EchoedBare", false, false, true, false}),
			 [](const testing::TestParamInfo<AckShape> &i) { return std::string(i.param.name); });

TEST_F(QordevmFamily, DumpComesInPartsThatFitAPage)
{
	Sock s;
	for (uint32_t sf = 3000; sf < 3040; sf++)
		ASSERT_EQ(s.ack(port_new(sf)).error, 0) << sf;

	Req dump(kPortGet, NLM_F_REQUEST | NLM_F_ACK | NLM_F_DUMP);
	dump.dev();
	ASSERT_GT(s.send(dump.bytes()), 0);
	std::vector<Msg> ports;
	int datagrams = 0;
	bool done = false;
	// Each receive takes one datagram off the socket's queue. The limit of 100 ends the loop if
	// NLMSG_DONE does not come.
	while (!done && datagrams < 100) {
		std::vector<uint8_t> d = s.recv(4096);
		ASSERT_FALSE(d.empty()) << strerror(errno);
		EXPECT_LE(d.size(), 3776u);
		datagrams++;
		for (auto &m : split(d)) {
			EXPECT_EQ(m.hdr.nlmsg_seq, dump.seq());
			EXPECT_EQ(m.hdr.nlmsg_pid, s.portid());
			EXPECT_TRUE(m.hdr.nlmsg_flags & NLM_F_MULTI);
			if (m.hdr.nlmsg_type == NLMSG_DONE) {
				EXPECT_EQ(m.error, 0);
				done = true;
			} else {
				ports.push_back(std::move(m));
			}
		}
	}
	EXPECT_TRUE(done);
	EXPECT_GE(datagrams, 3);
	/* In index order: the host PF, the SFs, the uplink last (it has no PF number). */
	ASSERT_EQ(ports.size(), 42u);
	EXPECT_EQ(ports.front().u16(77), 3);
	EXPECT_EQ(ports.back().u16(77), 0);
	EXPECT_EQ(ports.back().attr(127), nullptr);
	// Skips the first and last port, leaving the 40 SFs: i = 1 must be SF 3000 and i = 40 SF 3039.
	// Indexes must rise strictly, so a port repeated across two parts fails.
	for (size_t i = 1; i + 1 < ports.size(); i++) {
		EXPECT_EQ(ports[i].u16(77), 7);
		EXPECT_EQ(ports[i].u32(164), 3000 + i - 1);
		EXPECT_GT(ports[i].u32(3), ports[i - 1].u32(3));
	}
	/* The answer is complete: nothing more waits. */
	Req get(kPortGet);
	// This request has its own sequence number, so a part left over from the dump could not pass
	// for its answer.
	get.dev().u32(3, ports[1].u32(3));
	std::vector<Msg> data;
	EXPECT_EQ(s.ack(get, &data).error, 0);
	ASSERT_EQ(data.size(), 1u);
	EXPECT_EQ(data[0].hdr.nlmsg_seq, get.seq());
}

TEST_F(QordevmFamily, DatagramTooBigForTheReceiveBufferIsLost)
{
	Sock s;
	for (uint32_t sf = 3000; sf < 3020; sf++)
		ASSERT_EQ(s.ack(port_new(sf)).error, 0);
	Req dump(kPortGet, NLM_F_REQUEST | NLM_F_ACK | NLM_F_DUMP);
	dump.dev();
	ASSERT_GT(s.send(dump.bytes()), 0);
	// Cleared so that a value left by an earlier call cannot satisfy the ENOSPC check. The
	// interposer takes the datagram off the queue before comparing sizes, which is why it is lost
	// and not kept for a larger buffer.
	errno = 0;
	EXPECT_TRUE(s.recv(512).empty());
	EXPECT_EQ(errno, ENOSPC);
}

TEST_F(QordevmFamily, EveryMessageOfADatagramIsAnswered)
{
	Sock s;
	Req a(kPortGet), b(kPortGet), c(kPortGet, NLM_F_ACK); /* c is no request */
	a.dev().u32(3, 0x10000);
	b.dev().u32(3, 0x7777);
	c.dev().u32(3, 0x10000);
	// The interposer looks at the first message alone, so a's family id carries the whole batch to
	// the daemon.
	std::vector<uint8_t> batch = a.bytes();
	for (const auto *r : {&b, &c}) {
		auto bytes = r->bytes();
		batch.insert(batch.end(), bytes.begin(), bytes.end());
	}
	ASSERT_GT(s.send(batch), 0);
	std::vector<Msg> got;
	// Four receives for three messages: a gives its port and an ACK, b one error, and c one ACK
	// without a port.
	for (int i = 0; i < 4; i++) {
		for (auto &m : split(s.recv()))
			got.push_back(std::move(m));
	}
	ASSERT_EQ(got.size(), 4u);
	EXPECT_EQ(got[0].hdr.nlmsg_seq, a.seq()); /* a's port */
	EXPECT_NE(got[0].hdr.nlmsg_type, NLMSG_ERROR);
	EXPECT_EQ(got[1].hdr.nlmsg_type, NLMSG_ERROR);
	EXPECT_EQ(got[1].error, 0);
	EXPECT_EQ(got[2].hdr.nlmsg_seq, b.seq());
	EXPECT_EQ(got[2].error, -ENODEV);
	EXPECT_EQ(got[3].hdr.nlmsg_seq, c.seq()); /* only acknowledged */
	EXPECT_EQ(got[3].error, 0);
}

} // namespace
} // namespace qordevm_sim_test
