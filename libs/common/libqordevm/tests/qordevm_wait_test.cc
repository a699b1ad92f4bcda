// Waiting for a port function's operational state.
#include <cerrno>

#include "../qordevm_internal.h"
#include "client_fixture.h"

namespace qordevm_test {
namespace {

// Each test scripts what the port queries answer and then counts them, since one query is one poll
// of the wait.
class QordevmOpstateWait : public ClientTest {
protected:
	// Answers PORT_GET with the operational states in turn (the last repeats).
	void states(std::vector<uint8_t> seq)
	{
		// The handler holds its own reference to the counter, so the count stays valid for as long
		// as the handler is kept.
		auto polls = polls_;
		on_request([seq, polls](const nl_msg::Req &r) {
			const size_t i = (*polls)++;
			PortSpec p;
			p.index = 0x10107;
			p.state = 1;
			// With {0, 0, 1}, polls 0, 1 and 2 answer 0, 0 and 1, and poll 3 onwards stays at
			// index 2. The list must not be empty, or size() - 1 wraps.
			p.opstate = seq[std::min(i, seq.size() - 1)];
			reply(port_msg(r.hdr.nlmsg_seq, p));
			reply(nl_msg::ack(r, 0, portid()));
		});
	}
	struct qordevm_port port_ = [] {
		struct qordevm_port p {};
		p.port_index = 0x10107;
		return p;
	}();
	std::shared_ptr<size_t> polls_ = std::make_shared<size_t>(0);
};

TEST_F(QordevmOpstateWait, AttachedAfterSomePolls)
{
	states({0, 0, 1});
	EXPECT_EQ(qordevm_port_fn_opstate_wait_attached(dl_, &port_), 0);
	EXPECT_EQ(*polls_, 3u);
	for (const auto &r : requests())
		expect_request(r, QORDEVM_CMD_PORT_GET, NLM_F_REQUEST | NLM_F_ACK);
}

TEST_F(QordevmOpstateWait, DetachedAtOnce)
{
	states({0});
	EXPECT_EQ(qordevm_port_fn_opstate_wait_detached(dl_, &port_), 0);
	EXPECT_EQ(*polls_, 1u);
}

TEST_F(QordevmOpstateWait, FailedPollEndsTheWait)
{
	refuse(-ENODEV, "Port not found");
	EXPECT_EQ(qordevm_port_fn_opstate_wait_attached(dl_, &port_), -ENODEV);
	EXPECT_EQ(requests().size(), 1u);
}

TEST_F(QordevmOpstateWait, StateThatNeverComesGivesPositive22After4000Polls)
{
	/* 4000 polls 1 ms apart in production. */
	struct Restore {
		// The timing is global, so the destructor puts it back for the tests that follow.
		const qordevm_nl::timing saved = qordevm_nl::timing_in_force;
		~Restore() { qordevm_nl::timing_in_force = saved; }
	} restore;
	// At 1000 ns apart, 4000 polls ask for about 4 ms of sleep instead of 4 s.
	qordevm_nl::timing_in_force.opstate_poll_ns = 1000;
	states({1});
	EXPECT_EQ(qordevm_port_fn_opstate_wait_detached(dl_, &port_), 22);
	EXPECT_EQ(*polls_, 4000u);
}

} // namespace
} // namespace qordevm_test
