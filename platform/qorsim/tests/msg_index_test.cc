// The message index the daemon joins from its facets' tables: every message
// is listed once with the sender and size its clients use, a request reaches
// its handler only with a size its row takes, and a message listed twice
// stops the daemon at start-up.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <mutex>
#include <string>

#include "accel/accel.h"
#include "daemon/server.h"
#include "firmware/fw.h"
#include "msg_cases.h"

namespace qorsim_test {
namespace {

using qorsim::MsgEntry;
using qorsim::Session;

// Checks the daemon's message index and the dispatcher that uses it. The first test compares the
// joined tables with kAll in both directions, turning each sender into a session role; the second
// shows that a repeated number ends the process. The dispatch tests leave the daemon's tables
// aside and run two rows of their own, whose handlers count their runs in globals, so that a
// refusal can be told from an error the handler returned. The fixture clears those counters before
// each test.
Session::Role role_of(From from)
{
	switch (from) {
	case From::Any:
		return qorsim::kAnyRole;
	case From::New:
		return Session::Role::None;
	case From::Device:
		return Session::Role::Device;
	default:
		return Session::Role::Host;
	}
}

TEST(MsgIndex, EveryMessageIsListedWithItsSenderAndSize)
{
	const qorsim::MsgIndex index(qorsim::facet_messages());
	for (const MsgCase &c : kAll) {
		SCOPED_TRACE(c.name);
		const MsgEntry *e = index.find(uint16_t(c.type));
		ASSERT_NE(e, nullptr);
		EXPECT_STREQ(e->name, c.name);
		EXPECT_EQ(e->from.role, role_of(c.from));
		EXPECT_EQ(e->size, c.size);
		EXPECT_EQ(e->kind, c.exact ? qorsim::MsgSize::Exact : qorsim::MsgSize::AtLeast);
	}
	// The reverse direction: a message added to a facet's table without a row in kAll fails here.
	for (const std::span<const MsgEntry> &table : qorsim::facet_messages())
		for (const MsgEntry &e : table)
			EXPECT_TRUE(std::any_of(std::begin(kAll), std::end(kAll),
						[&e](const MsgCase &c) { return c.type == e.type; }))
				<< e.name << " is served but has no case in msg_cases.h";
}

// Fills the handler slot of rows that are only indexed; these tests never dispatch to it.
int served(qorsim::MsgRequest &)
{
	return 0;
}

TEST(MsgIndexDeathTest, MessageListedTwiceStopsTheDaemonAtStartUp)
{
	static constexpr MsgEntry kAgain[] = {
		qorsim::msg_empty<served>(qorsim::Msg::CreateCq, "CreateCqAgain", qorsim::kFromDevice,
					  qorsim::Lock::Card),
	};
	static constexpr MsgEntry kTwiceInOne[] = {
		qorsim::msg_empty<served>(qorsim::Msg(900), "First", qorsim::kFromAny, qorsim::Lock::Card),
		qorsim::msg_empty<served>(qorsim::Msg(900), "Second", qorsim::kFromAny, qorsim::Lock::Card),
	};
	// The number clashes between two tables here and inside a single table below, as both must be
	// caught. The daemon's own CreateCq is listed first, so its name comes first in the message.
	std::vector<std::span<const MsgEntry>> across = qorsim::facet_messages();
	across.push_back(kAgain);
	EXPECT_EXIT(qorsim::MsgIndex{across}, testing::ExitedWithCode(1),
		    "message 160 listed twice \\(CreateCq and CreateCqAgain\\)");
	const std::span<const MsgEntry> within[] = {kTwiceInOne};
	EXPECT_EXIT(qorsim::MsgIndex{within}, testing::ExitedWithCode(1),
		    "message 900 listed twice \\(First and Second\\)");
}

// dispatch() on a table of two test rows: one of exactly a Fixed, one of a
// Fixed followed by `len` bytes. Each handler counts its runs.
struct Fixed {
	uint32_t len;
	uint32_t value;
};

// Globals, because the handlers are template arguments of the rows and have no object to keep
// state in.
int exact_runs, variable_runs;

int exact_handler(qorsim::MsgRequest &, const Fixed &)
{
	exact_runs++;
	return 0;
}

bool variable_fits(const Fixed &f, size_t rest)
{
	// `rest` is the size after the fixed part. Comparing for equality, with no sum of sizes, means
	// a length of 0xffffffff against 4 bytes sent is just unequal and cannot wrap.
	return rest == f.len;
}

int variable_handler(qorsim::MsgRequest &r, const Fixed &f, std::span<const uint8_t> rest)
{
	variable_runs++;
	/* The row checked the length field: the bytes are all there. */
	r.payload.assign(rest.begin(), rest.end());
	// The value becomes dispatch()'s result, so a request can choose it: uint32_t(-ENOSPC) comes
	// back as -ENOSPC.
	return int(f.value);
}

constexpr qorsim::Msg kExactMsg = qorsim::Msg(901), kVariableMsg = qorsim::Msg(902);
constexpr MsgEntry kTestMsgs[] = {
	qorsim::msg_exact<exact_handler>(kExactMsg, "Exact", qorsim::kFromAny, qorsim::Lock::Card),
	qorsim::msg_at_least<variable_handler, variable_fits>(kVariableMsg, "Variable", qorsim::kFromHost,
							       qorsim::Lock::Own),
};

class MsgDispatchTest : public testing::Test {
protected:
	MsgDispatchTest()
	{
		qorsim::Config cfg;
		std::string err;
		EXPECT_TRUE(qorsim::parse_config(R"({"devices": [{"name": "qor5_0"}]})", cfg, err)) << err;
		card_ = std::make_unique<qorsim::Card>(std::move(cfg));
		accel_ = std::make_unique<qorsim::Accel>(*card_);
		// Host by default, since the variable row takes only host sessions.
		session_.role = Session::Role::Host;
		exact_runs = variable_runs = 0;
	}

	int dispatch(qorsim::Msg type, std::vector<uint8_t> payload, std::vector<uint8_t> *reply = nullptr)
	{
		qorsim::Message m;
		m.hdr.type = uint16_t(type);
		m.payload = std::move(payload);
		qorsim::MsgRequest r(*card_, *accel_, session_, m, -1, false);
		const int ret = qorsim::dispatch(index_, r);
		if (reply)
			*reply = r.payload;
		return ret;
	}

	// Declared before index_, which is built from it: members are initialised in declaration
	// order.
	const std::span<const MsgEntry> tables_[1] = {kTestMsgs};
	const qorsim::MsgIndex index_{tables_};
	std::unique_ptr<qorsim::Card> card_;
	std::unique_ptr<qorsim::Accel> accel_;
	Session session_;
};

std::vector<uint8_t> fixed_with(uint32_t len, uint32_t value, size_t tail)
{
	// `len` and `tail` are independent so that a test can make them disagree: fixed_with(4, 0, 3)
	// claims four bytes and carries three.
	const Fixed f{len, value};
	std::vector<uint8_t> p(sizeof(f) + tail);
	memcpy(p.data(), &f, sizeof(f));
	for (size_t i = 0; i < tail; i++)
		p[sizeof(f) + i] = uint8_t(i);
	return p;
}

TEST_F(MsgDispatchTest, OnlyARequestOfItsRowsSizeReachesTheHandler)
{
	struct Case {
		const char *name;
		qorsim::Msg type;
		std::vector<uint8_t> payload;
		int result;
		int exact, variable; // handler runs
	} cases[] = {
		{"exact, a byte short", kExactMsg, std::vector<uint8_t>(sizeof(Fixed) - 1), -EINVAL, 0, 0},
		{"exact, a byte long", kExactMsg, std::vector<uint8_t>(sizeof(Fixed) + 1), -EINVAL, 0, 0},
		{"exact", kExactMsg, std::vector<uint8_t>(sizeof(Fixed)), 0, 1, 0},
		{"variable, a byte short of its fixed part", kVariableMsg, std::vector<uint8_t>(sizeof(Fixed) - 1),
		 -EINVAL, 0, 0},
		{"variable, a byte short of its length field", kVariableMsg, fixed_with(4, 0, 3), -EINVAL, 0, 0},
		{"variable, a byte beyond its length field", kVariableMsg, fixed_with(4, 0, 5), -EINVAL, 0, 0},
		{"variable, a length field beyond anything sent", kVariableMsg, fixed_with(0xffffffff, 0, 4), -EINVAL,
		 0, 0},
		{"variable, as long as its length field", kVariableMsg, fixed_with(4, uint32_t(-ENOSPC), 4), -ENOSPC, 0,
		 1},
		{"variable, nothing after its fixed part", kVariableMsg, fixed_with(0, 0, 0), 0, 0, 1},
		{"unknown", qorsim::Msg(903), {}, -EOPNOTSUPP, 0, 0},
	};
	for (const Case &c : cases) {
		SCOPED_TRACE(c.name);
		exact_runs = variable_runs = 0;
		std::vector<uint8_t> reply;
		EXPECT_EQ(dispatch(c.type, c.payload, &reply), c.result);
		EXPECT_EQ(exact_runs, c.exact);
		EXPECT_EQ(variable_runs, c.variable);
		// The handler echoes the tail, so the reply proves it got those bytes. After a refusal the
		// reply must be empty.
		if (c.variable)
			EXPECT_EQ(reply, std::vector<uint8_t>(c.payload.begin() + sizeof(Fixed), c.payload.end()));
		else
			EXPECT_TRUE(reply.empty());
	}
}

TEST_F(MsgDispatchTest, ASessionOfAnotherRoleGetsTheRowsErrnoBeforeTheSizeIsLookedAt)
{
	session_.role = Session::Role::Device;
	EXPECT_EQ(dispatch(kVariableMsg, fixed_with(4, 0, 4)), -EPERM);
	// An empty payload is also too short, so -EINVAL here would mean the size was checked first.
	EXPECT_EQ(dispatch(kVariableMsg, {}), -EPERM);
	EXPECT_EQ(variable_runs, 0);
	/* A row any session may send. */
	EXPECT_EQ(dispatch(kExactMsg, std::vector<uint8_t>(sizeof(Fixed))), 0);
	EXPECT_EQ(exact_runs, 1);
}

} // namespace
} // namespace qorsim_test
