// The socket layer: the family lookup at open, the request header, and the
// reply run with its ACKs, errors, dump ends and extended-ACK texts.
#include <linux/genetlink.h>
#include <linux/netlink.h>

#include <cerrno>
#include <ostream>
#include <ctime>

#include "client_fixture.h"

namespace qordevm_test {
namespace {

using zarnik_test::syslog_contains;
using zarnik_test::syslog_records;

// SetUp starts sim_ first and then clears the recorder and the captured log, so a test sees only
// its own traffic and lines. open_ records whether nls_ was opened: a failed open has already
// undone its steps, so TearDown closes the socket only when open_ is set, and does so before it
// stops sim_.
class QordevmSocket : public testing::Test {
protected:
	void SetUp() override
	{
		ASSERT_TRUE(sim_.start()) << sim_.error();
		zarnik_test::nl_reset();
		zarnik_test::syslog_clear();
	}
	void TearDown() override
	{
		rec().edit = nullptr;
		if (open_)
			netlink_socket_close(&nls_);
		EXPECT_EQ(sim_.stop(), 0);
	}
	int open()
	{
		// Cleared so that a value read after a failed open was set by that open.
		errno = 0;
		// The version passed is 7, unlike the 0 expected in nls_.version, which tells a kept
		// argument from an ignored one.
		int ret = netlink_socket_open(&nls_, "qordevm", 7);
		open_ = ret == 0;
		return ret;
	}
	// Sends a bare command of the family and runs the replies that `script` queues.
	int run(std::function<void(const nl_msg::Req &)> script, mnl_cb_t cb = nullptr, void *data = nullptr)
	{
		// Must be in place before the send, because the replies are built from the request's own
		// sequence number.
		on_request(std::move(script));
		struct nlmsghdr *nlh = netlink_socket_cmd_prepare(&nls_, QORDEVM_CMD_PORT_GET, NLM_F_REQUEST | NLM_F_ACK);
		return netlink_socket_sndrcv(&nls_, nlh, cb, data);
	}

	zarnik_test::QorsimDaemon sim_;
	struct netlink_socket nls_ {};
	bool open_ = false;
};

TEST_F(QordevmSocket, OpenLooksTheFamilyUpThroughTheController)
{
	// The sequence number is expected to start from the clock, so the time is read on both sides
	// of the open and the number must lie between the two.
	const uint32_t before = uint32_t(time(nullptr));
	ASSERT_EQ(open(), 0);
	const uint32_t after = uint32_t(time(nullptr));
	zarnik_test::NlRecorder &k = rec();

	EXPECT_EQ(nls_.family, kFamilyId);
	EXPECT_EQ(nls_.version, 0); /* the open's version argument is not kept */
	EXPECT_NE(nls_.buf, nullptr);
	EXPECT_EQ(k.bind_pid, unsigned(MNL_SOCKET_AUTOPID));
	// The vector comparison also fixes the order in which the two options are set.
	EXPECT_EQ(k.sockopts, (std::vector<std::pair<int, int>>{{NETLINK_CAP_ACK, 1}, {NETLINK_EXT_ACK, 1}}));

	ASSERT_EQ(k.sent.size(), 1u);
	std::vector<uint8_t> got = k.sent[0];
	uint32_t seq;
	memcpy(&seq, &got[8], 4);
	EXPECT_GE(seq, before);
	EXPECT_LE(seq, after);
	EXPECT_EQ(nls_.seq, seq);
	// The number differs from run to run. Once checked, its four bytes are zeroed so that the rest
	// can be compared as a whole.
	memset(&got[8], 0, 4);
	// The length 32 is 16 bytes of netlink header, 4 of generic-netlink header and a 12-byte
	// attribute: 4 for its header and 8 for the name with its NUL, so no padding follows.
	const std::vector<uint8_t> want = {
		32, 0, 0, 0,  0x10, 0,  0x05, 0,  0, 0, 0, 0,  0, 0, 0, 0, /* header: GENL_ID_CTRL, REQUEST|ACK */
		3, 1, 0, 0,                                                 /* CTRL_CMD_GETFAMILY, version 1 */
		12, 0, 2, 0,  'q', 'o', 'r', 'd', 'e', 'v', 'm', 0,         /* CTRL_ATTR_FAMILY_NAME */
	};
	EXPECT_EQ(got, want);
}

TEST_F(QordevmSocket, CommandsCarryTheFamilyAndTheSocketsVersion)
{
	ASSERT_EQ(open(), 0);
	// Set by hand because the open leaves 0 here; a non-zero value proves that the header takes it
	// from the socket.
	nls_.version = 3;
	struct nlmsghdr *nlh = netlink_socket_cmd_prepare(&nls_, 0x42, NLM_F_REQUEST | NLM_F_ACK | NLM_F_DUMP);
	// The request is built in the socket's own buffer, so preparing another one overwrites it.
	ASSERT_EQ(static_cast<void *>(nlh), static_cast<void *>(nls_.buf));
	EXPECT_EQ(nlh->nlmsg_len, 20u);
	EXPECT_EQ(nlh->nlmsg_type, kFamilyId);
	// 0x305 is REQUEST (0x1), ACK (0x4) and DUMP (0x300, that is ROOT and MATCH together).
	EXPECT_EQ(nlh->nlmsg_flags, 0x305);
	EXPECT_EQ(nlh->nlmsg_pid, 0u);
	EXPECT_EQ(nlh->nlmsg_seq, nls_.seq);
	const uint8_t *g = reinterpret_cast<const uint8_t *>(nlh) + 16;
	EXPECT_EQ(g[0], 0x42);
	EXPECT_EQ(g[1], 3);
	EXPECT_EQ(g[2] | g[3], 0);

	// This form takes type and version from its caller, so 0x77 and 5 win over the family and the
	// 3 set above. The checks through g rely on the message being built at the same address again.
	nlh = _netlink_socket_cmd_prepare(&nls_, 9, NLM_F_REQUEST, 0x77, 5);
	EXPECT_EQ(nlh->nlmsg_type, 0x77);
	EXPECT_EQ(g[0], 9);
	EXPECT_EQ(g[1], 5);

	uint8_t buf[64];
	// Filled with a non-zero pattern so that a header field nobody wrote, such as nlmsg_pid, would
	// not read as zero by chance.
	memset(buf, 0xee, sizeof(buf));
	const uint8_t extra[6] = {1, 2, 3, 4, 5, 6};
	nlh = netlink_msg_prepare(buf, 0x123, 0x4, extra, sizeof(extra));
	EXPECT_EQ(nlh->nlmsg_len, 24u); /* the extra header padded to 4 bytes */
	EXPECT_EQ(nlh->nlmsg_type, 0x123);
	EXPECT_EQ(nlh->nlmsg_flags, 0x4);
	EXPECT_EQ(nlh->nlmsg_pid, 0u);
	EXPECT_EQ(memcmp(buf + 16, extra, sizeof(extra)), 0);
}

// One way for the open to fail: arrange sets it up beforehand, err is the errno the caller must
// find afterwards.
struct LookupCase {
	const char *name;
	std::function<void(zarnik_test::NlRecorder &)> arrange;
	int err;
	int sends; // datagrams sent
};

// GoogleTest finds this overload by argument-dependent lookup; without it a failing case would be
// printed as raw bytes.
void PrintTo(const LookupCase &c, std::ostream *os)
{
	*os << c.name;
}

class QordevmLookup : public QordevmSocket, public testing::WithParamInterface<LookupCase> {};

// The cases fail at different steps, so opened is compared with closed instead of with a fixed
// count. Both pointers must be null again, leaving nothing that a later close could release twice.
TEST_P(QordevmLookup, FailureUndoesEveryStep)
{
	zarnik_test::NlRecorder &k = rec();
	GetParam().arrange(k);
	EXPECT_EQ(open(), -1);
	EXPECT_EQ(errno, GetParam().err);
	EXPECT_EQ(nls_.buf, nullptr);
	EXPECT_EQ(nls_.nl, nullptr);
	EXPECT_EQ(k.opened, k.closed);
	EXPECT_EQ(int(k.sent.size()), GetParam().sends);
}

// Builds the part that the controller's replies share and lets attrs add the rest, so a case can
// leave the family id out or give it the wrong size. Sequence and port are those of the request's
// exchange, so only the attributes can cause a refusal.
std::vector<uint8_t> family_reply(const nl_msg::Req &req, std::function<void(nl_msg::Builder &)> attrs)
{
	nl_msg::Builder b(GENL_ID_CTRL, 0, req.hdr.nlmsg_seq, portid());
	b.genl(CTRL_CMD_NEWFAMILY, 2).strz(CTRL_ATTR_FAMILY_NAME, "qordevm");
	attrs(b);
	return b.bytes();
}

// The first four cases fail on the answer, after one datagram went out. The last three fail
// earlier and expect 0 sends; a send that fails is not recorded as sent.
INSTANTIATE_TEST_SUITE_P(
	Cases, QordevmLookup,
	testing::Values(
		LookupCase{"UnknownFamily",
			   [](zarnik_test::NlRecorder &) {
				   on_lookup([](const nl_msg::Req &req) {
					   reply(nl_msg::ack(req, -ENOENT, portid()));
				   });
			   },
			   ENOENT, 1},
		LookupCase{"ReplyWithoutFamilyId",
			   [](zarnik_test::NlRecorder &) {
				   // The reply is well formed and a positive ACK follows, yet without an id the
				   // lookup must fail: the ACK alone does not make it succeed.
				   on_lookup([](const nl_msg::Req &req) {
					   reply(family_reply(req, [](nl_msg::Builder &) {}));
					   reply(nl_msg::ack(req, 0, portid()));
				   });
			   },
			   EPROTO, 1},
		LookupCase{"AttributeAboveTen",
			   [](zarnik_test::NlRecorder &) {
				   on_lookup([](const nl_msg::Req &req) {
					   reply(family_reply(req, [](nl_msg::Builder &b) {
						   // The id is good here; attribute 11 alone makes the lookup refuse the
						   // whole reply.
						   b.u16(CTRL_ATTR_FAMILY_ID, 0x21).u32(11, 0);
					   }));
					   reply(nl_msg::ack(req, 0, portid()));
				   });
			   },
			   EPROTO, 1},
		LookupCase{"FamilyIdNotAU16",
			   [](zarnik_test::NlRecorder &) {
				   on_lookup([](const nl_msg::Req &req) {
					   // Four bytes of payload where two are expected, so the size check fails
					   // with ERANGE before the value is used.
					   reply(family_reply(
						   req, [](nl_msg::Builder &b) { b.u32(CTRL_ATTR_FAMILY_ID, 0x21); }));
					   reply(nl_msg::ack(req, 0, portid()));
				   });
			   },
			   ERANGE, 1},
		LookupCase{"SocketCannotOpen", [](zarnik_test::NlRecorder &k) { k.open_errno = EMFILE; }, EMFILE, 0},
		LookupCase{"BindFails", [](zarnik_test::NlRecorder &k) { k.bind_errno = EADDRINUSE; }, EADDRINUSE, 0},
		LookupCase{"SendFails", [](zarnik_test::NlRecorder &k) { k.send_errno = ENOBUFS; }, ENOBUFS, 0}),
	[](const testing::TestParamInfo<LookupCase> &i) { return std::string(i.param.name); });

// Lookup answers that name no usable family: commands sent with a control
// message type would be acknowledged by the kernel without being carried out.
struct NoFamilyCase {
	const char *name;
	std::function<void(const nl_msg::Req &)> answer;
};

void PrintTo(const NoFamilyCase &c, std::ostream *os)
{
	*os << c.name;
}

class QordevmNoFamily : public QordevmSocket, public testing::WithParamInterface<NoFamilyCase> {};

// Goes through qordevm_open instead of the fixture's open(), so open_ stays false and TearDown has
// no socket to close.
TEST_P(QordevmNoFamily, HandleIsNotOpened)
{
	on_lookup(GetParam().answer);
	errno = 0;
	EXPECT_EQ(qordevm_open("qordevm", kBus, kDev), nullptr);
	EXPECT_EQ(errno, EPROTO);
	// 71 is EPROTO as a number on Linux; the log line carries the number, not its text.
	EXPECT_TRUE(syslog_contains("Failed to connect to qordevm Netlink 71"));
	EXPECT_EQ(rec().opened, 1);
	EXPECT_EQ(rec().closed, 1);
	EXPECT_EQ(rec().sent.size(), 1u) << "nothing is sent after the lookup";
	// The ACK after the reply has been read as well, even though the id was refused.
	EXPECT_TRUE(rec().queue.empty());
}

// The id is captured by value in both lambdas because they run at the lookup, long after this
// function has returned.
std::function<void(const nl_msg::Req &)> family_with_id(uint16_t id)
{
	return [id](const nl_msg::Req &req) {
		reply(family_reply(req, [id](nl_msg::Builder &b) { b.u16(CTRL_ATTR_FAMILY_ID, id); }));
		reply(nl_msg::ack(req, 0, portid()));
	};
}

// 0 and 15 are the two ends of the range below NLMSG_MIN_TYPE (16), which netlink keeps for
// control messages. BareAck carries no id at all.
INSTANTIATE_TEST_SUITE_P(
	Cases, QordevmNoFamily,
	testing::Values(NoFamilyCase{"BareAck", [](const nl_msg::Req &req) { reply(nl_msg::ack(req, 0, portid())); }},
			NoFamilyCase{"IdZero", family_with_id(0)}, NoFamilyCase{"Id15", family_with_id(15)}),
	[](const testing::TestParamInfo<NoFamilyCase> &i) { return std::string(i.param.name); });

TEST_F(QordevmSocket, FirstFamilyIdAboveTheControlTypesIsTaken)
{
	// 16 is the lower limit itself, so a check written with "greater than" would fail here.
	on_lookup(family_with_id(NLMSG_MIN_TYPE));
	ASSERT_EQ(open(), 0);
	EXPECT_EQ(nls_.family, 16u);
}

TEST_F(QordevmSocket, SendFailureIsLogged)
{
	ASSERT_EQ(open(), 0);
	// Set only after the open, whose lookup needs a working send.
	rec().send_errno = ENOBUFS;
	// No script is needed, as no request gets through to be answered. The result is the negative
	// errno while errno itself keeps the positive value.
	EXPECT_EQ(run(nullptr), -ENOBUFS);
	EXPECT_EQ(errno, ENOBUFS);
	EXPECT_TRUE(syslog_contains("Failed to send data: No buffer space available"));
}

TEST_F(QordevmSocket, HandleOpenFailureIsLoggedWithErrno)
{
	on_lookup([](const nl_msg::Req &req) {
		reply(nl_msg::ack(req, -ENOENT, portid()));
	});
	errno = 0;
	EXPECT_EQ(qordevm_open("qordevm", "pci", "0000:03:00.0"), nullptr);
	EXPECT_EQ(errno, ENOENT);
	// 2 is ENOENT, the error in the controller's answer, passed up unchanged through both layers.
	EXPECT_TRUE(syslog_contains("Failed to connect to qordevm Netlink 2"));
	EXPECT_EQ(rec().opened, rec().closed);
}

// One answer to a request and what the run makes of it.
struct AckCase {
	const char *name;
	// Returns the datagrams in the order they are queued; one datagram may hold several messages.
	std::function<std::vector<std::vector<uint8_t>>(const nl_msg::Req &)> answer;
	int result;
	std::vector<std::string> logged;     // lines that must be logged
	std::vector<std::string> not_logged; // texts that must not appear
};

void PrintTo(const AckCase &c, std::ostream *os)
{
	*os << c.name;
}

class QordevmAck : public QordevmSocket, public testing::WithParamInterface<AckCase> {};

TEST_P(QordevmAck, RunEndsAsTheAnswerSays)
{
	ASSERT_EQ(open(), 0);
	// Drops what the open logged, so that the not_logged texts are searched only in the lines of
	// this run.
	zarnik_test::syslog_clear();
	const AckCase &c = GetParam();
	int ret = run([&](const nl_msg::Req &req) {
		for (auto &d : c.answer(req))
			reply(std::move(d));
	});
	EXPECT_EQ(ret, c.result);
	if (ret) {
		// errno is compared only on failure, since a successful run need not reset it.
		EXPECT_EQ(errno, -ret);
	}
	for (const auto &line : c.logged)
		EXPECT_TRUE(syslog_contains(line)) << line;
	for (const auto &text : c.not_logged)
		EXPECT_FALSE(syslog_contains(text)) << text;
	// Holds for the failing cases too: a datagram left behind would be read as the answer to the
	// next request.
	EXPECT_TRUE(rec().queue.empty());
}

// Shortcut for an answer with a text. offs is a byte offset into the request. The bare request is
// 20 bytes long, and the cases expect 20 to pass without complaint while 4096 is logged as
// invalid, with the text still shown.
std::vector<uint8_t> ack_with(const nl_msg::Req &req, int err, const char *msg, bool capped = true,
			      std::optional<uint32_t> offs = {})
{
	nl_msg::ExtAck ext;
	ext.msg = msg;
	ext.offs = offs;
	return nl_msg::ack(req, err, portid(), ext, capped);
}

using Dgrams = std::vector<std::vector<uint8_t>>;

// The two misdirected replies end with the codes that libmnl's callback run uses: EPROTO for a
// foreign sequence number, ESRCH for a foreign port.
INSTANTIATE_TEST_SUITE_P(
	Cases, QordevmAck,
	testing::Values(
		AckCase{"PlainAck", [](const nl_msg::Req &r) { return Dgrams{nl_msg::ack(r, 0, portid())}; }, 0, {},
			{"Error", "Warning", "kernel answers"}},
		AckCase{"ErrorWithoutText", [](const nl_msg::Req &r) { return Dgrams{nl_msg::ack(r, -EINVAL, portid())}; },
			-EINVAL, {"kernel answers: Invalid argument"}, {"Error:"}},
		AckCase{"ErrorTextGetsAFullStop",
			[](const nl_msg::Req &r) { return Dgrams{ack_with(r, -ENODEV, "Port not found")}; }, -ENODEV,
			{"[WARNING]", "Error: Port not found."}, {}},
		AckCase{"ErrorTextWithItsOwnFullStop",
			[](const nl_msg::Req &r) { return Dgrams{ack_with(r, -EBUSY, "Port is busy.")}; }, -EBUSY,
			{"Error: Port is busy."}, {"busy.."}},
		AckCase{"WarningOnSuccess",
			[](const nl_msg::Req &r) { return Dgrams{ack_with(r, 0, "Capability ignored")}; }, 0,
			{"[WARNING]", "Warning: Capability ignored."}, {"Error:"}},
		AckCase{"TextAfterTheEchoedRequest",
			[](const nl_msg::Req &r) { return Dgrams{ack_with(r, -EINVAL, "Bad attribute", false, 20)}; },
			-EINVAL, {"Error: Bad attribute."}, {"Invalid offset"}},
		AckCase{"EmptyTextIsNotLogged", [](const nl_msg::Req &r) { return Dgrams{ack_with(r, -EIO, "")}; }, -EIO,
			{}, {"Error:"}},
		AckCase{"UnknownExtackAttribute",
			[](const nl_msg::Req &r) {
				nl_msg::ExtAck ext;
				ext.msg = "hidden";
				// The text is valid, but an attribute number the client does not accept makes it
				// drop the whole set, so only the complaint is logged.
				ext.raw.push_back({4, {1, 2, 3, 4}});
				return Dgrams{nl_msg::ack(r, -EINVAL, portid(), ext)};
			},
			-EINVAL, {"[ERROR]", "Invalid extack attribute"}, {"hidden"}},
		AckCase{"ExtackAttributeFailsItsCheck",
			[](const nl_msg::Req &r) {
				nl_msg::ExtAck ext;
				ext.msg = "hidden";
				// Two bytes for an attribute that holds a four-byte offset, so its length check
				// fails and the text is dropped with it.
				ext.raw.push_back({2, {1, 0}});
				return Dgrams{nl_msg::ack(r, -EINVAL, portid(), ext)};
			},
			-EINVAL, {"extack attribute 2 failed validation"}, {"hidden"}},
		AckCase{"OffsetBeyondTheMessage",
			[](const nl_msg::Req &r) { return Dgrams{ack_with(r, -EINVAL, "Look here", true, 4096)}; }, -EINVAL,
			{"Invalid offset for NLMSG_ERR_ATTR_OFFS", "Error: Look here."}, {}},
		AckCase{"TruncatedError",
			[](const nl_msg::Req &r) {
				std::vector<uint8_t> m = nl_msg::ack(r, -EINVAL, portid());
				// Leaves 8 bytes after the header where struct nlmsgerr needs 20. The length field
				// is patched to 24 to match, so the message itself is consistent and only its
				// error body is too short.
				m.resize(16 + 8);
				uint32_t len = uint32_t(m.size());
				memcpy(m.data(), &len, 4);
				return Dgrams{m};
			},
			-EBADMSG, {}, {}},
		AckCase{"ReplyToAnotherSequence",
			[](const nl_msg::Req &r) {
				nl_msg::Req other = r;
				other.hdr.nlmsg_seq += 7;
				// The number is changed in the raw bytes too, so the request header echoed in the
				// ACK agrees with the ACK's own sequence.
				memcpy(other.bytes.data() + 8, &other.hdr.nlmsg_seq, 4);
				// The second ACK is the right one, but it must not rescue the run; it only has to
				// be read off the queue.
				return Dgrams{nl_msg::ack(other, 0, portid()), nl_msg::ack(r, 0, portid())};
			},
			-EPROTO, {}, {}},
		AckCase{"ReplyToAnotherPort", [](const nl_msg::Req &r) { return Dgrams{nl_msg::ack(r, 0, 99)}; }, -ESRCH,
			{}, {}},
		AckCase{"DumpEndWithError",
			[](const nl_msg::Req &r) {
				nl_msg::ExtAck ext;
				ext.msg = "Dump interrupted";
				// A dump reports its failure in the status of the closing DONE message, so no
				// NLMSG_ERROR is sent here.
				return Dgrams{nl_msg::done(r.hdr.nlmsg_seq, portid(), -EINTR, ext)};
			},
			-EINTR, {"Error: Dump interrupted."}, {}},
		AckCase{"DumpEnd", [](const nl_msg::Req &r) { return Dgrams{nl_msg::done(r.hdr.nlmsg_seq, portid())}; }, 0, {},
			{}},
		AckCase{"NoAnswer", [](const nl_msg::Req &) { return Dgrams{}; }, -EAGAIN, {}, {}},
		AckCase{"NoopAndOverrunAreSkipped",
			[](const nl_msg::Req &r) {
				nl_msg::Builder noop(NLMSG_NOOP, 0, r.hdr.nlmsg_seq, portid());
				nl_msg::Builder overrun(NLMSG_OVERRUN, 0, r.hdr.nlmsg_seq, portid());
				// Both control messages share one datagram. Reaching -EPERM from the next one
				// shows that neither ended the run.
				return Dgrams{nl_msg::concat({noop.bytes(), overrun.bytes()}), nl_msg::ack(r, -EPERM, portid())};
			},
			-EPERM, {}, {}}),
	[](const testing::TestParamInfo<AckCase> &i) { return std::string(i.param.name); });

// Counts the data messages a run hands over; stops after `stop_after` of them.
struct Counter {
	int seen = 0;
	// seen is at least 1 when compared, so -1 never matches and the run goes on to its end.
	int stop_after = -1;
	// Static because libmnl takes a plain function pointer; the counter itself travels through
	// data.
	static int cb(const struct nlmsghdr *nlh, void *data)
	{
		auto *c = static_cast<Counter *>(data);
		EXPECT_EQ(nlh->nlmsg_type, kFamilyId);
		c->seen++;
		return c->seen == c->stop_after ? MNL_CB_STOP : MNL_CB_OK;
	}
};

// The default flag suits the parts of a dump; a single reply that an ACK follows passes 0.
std::vector<uint8_t> data_msg(const nl_msg::Req &r, uint16_t flags = NLM_F_MULTI)
{
	return nl_msg::Builder(kFamilyId, flags, r.hdr.nlmsg_seq, portid()).genl(7).u32(3, 1).bytes();
}

TEST_F(QordevmSocket, DataMessagesOfEveryPartReachTheCallback)
{
	ASSERT_EQ(open(), 0);
	Counter c;
	int ret = run(
		[](const nl_msg::Req &r) {
						// Three messages here, one in the next datagram and one sharing the last
						// with DONE make the 5 counted below.
						reply(nl_msg::concat({data_msg(r), data_msg(r), data_msg(r)}));
			reply(data_msg(r));
			reply(nl_msg::concat({data_msg(r), nl_msg::done(r.hdr.nlmsg_seq, portid())}));
		},
		Counter::cb, &c);
	EXPECT_EQ(ret, 0);
	EXPECT_EQ(c.seen, 5);
}

TEST_F(QordevmSocket, AnswerStoppedEarlyIsDrainedForTheNextRequest)
{
	ASSERT_EQ(open(), 0);
	Counter c;
	// Stops at the first message, leaving one in the same datagram, another in the next, and DONE.
	// All of it has to be read and discarded.
	c.stop_after = 1;
	int ret = run(
		[](const nl_msg::Req &r) {
						reply(nl_msg::concat({data_msg(r), data_msg(r)}));
			reply(data_msg(r));
			reply(nl_msg::done(r.hdr.nlmsg_seq, portid()));
		},
		Counter::cb, &c);
	EXPECT_EQ(ret, 0);
	EXPECT_EQ(c.seen, 1);
	EXPECT_TRUE(rec().queue.empty());

	/* The next request on the socket reads its own answer. */
	Counter next;
	ret = run(
		[](const nl_msg::Req &r) {
			reply(data_msg(r, 0));
			reply(nl_msg::ack(r, 0, portid()));
		},
		Counter::cb, &next);
	EXPECT_EQ(ret, 0);
	EXPECT_EQ(next.seen, 1);
}

TEST_F(QordevmSocket, RefusedReplyIsAFailureAndItsAckIsDrained)
{
	ASSERT_EQ(open(), 0);
	auto refuse = [](const struct nlmsghdr *, void *) { return MNL_CB_ERROR; };
	errno = 0;
	int ret = run(
		[](const nl_msg::Req &r) {
			reply(data_msg(r, 0));
			// A success ACK behind the refused reply: draining it must not turn the failure into a
			// 0.
			reply(nl_msg::ack(r, 0, portid()));
		},
		refuse, nullptr);
	EXPECT_EQ(ret, -EPROTO); /* the callback set no errno: still a failure */
	EXPECT_TRUE(rec().queue.empty());
}

TEST_F(QordevmSocket, DatagramTooBigForTheBufferFails)
{
	ASSERT_EQ(open(), 0);
	int ret = run([](const nl_msg::Req &r) {
		nl_msg::Builder big(kFamilyId, 0, r.hdr.nlmsg_seq, portid());
		// With 24 bytes of headers the message comes to 9024 bytes, which fits Builder's 16384 but
		// not the client's receive buffer. libmnl reports such a cut datagram as ENOSPC.
		std::vector<uint8_t> blob(9000, 0x5a);
		big.genl(7).data(99, blob.data(), blob.size());
		reply(big.bytes());
	});
	EXPECT_EQ(ret, -ENOSPC);
}

} // namespace
} // namespace qordevm_test
