// The client's transport on a socketpair: the socket time-out derived from
// the operator's time-out, and the reply read as it arrives.
#include <gtest/gtest.h>

#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cmath>
#include <cstdlib>
#include <string>
#include <thread>

#include "zarnik_client/client.h"

namespace {

struct TimevalCase {
	double seconds;
	time_t sec;
	suseconds_t usec;
};

void PrintTo(const TimevalCase &c, std::ostream *os)
{
	*os << c.seconds << " s";
}

class TimeoutToTimeval : public testing::TestWithParam<TimevalCase> {};

TEST_P(TimeoutToTimeval, SecondsAndMicroseconds)
{
	const auto &c = GetParam();
	const struct timeval tv = timeout_to_timeval(c.seconds);
	EXPECT_EQ(tv.tv_sec, c.sec);
	EXPECT_EQ(tv.tv_usec, c.usec);
}

INSTANTIATE_TEST_SUITE_P(
	Table, TimeoutToTimeval,
	testing::Values(TimevalCase{100.0, 100, 0}, TimevalCase{2.5, 2, 500000}, TimevalCase{0.0000015, 0, 2},
			/* Rounding up to the next second carries. */
			TimevalCase{0.9999999, 1, 0},
			/* Absurd values are cut to the largest time-out... */
			TimevalCase{HUGE_VAL, 2147483647, 0}, TimevalCase{1e300, 2147483647, 0},
			/* ...and those that round to nothing keep 1 us: 0 means none. */
			TimevalCase{1e-300, 0, 1}, TimevalCase{0.0, 0, 1}, TimevalCase{NAN, 0, 1}),
	[](const testing::TestParamInfo<TimevalCase> &info) { return "Case" + std::to_string(info.index); });

class RecvJson : public testing::Test {
protected:
	void SetUp() override { ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, sv_), 0); }
	void TearDown() override
	{
		if (writer_.joinable())
			writer_.join();
		close(sv_[0]);
		if (sv_[1] >= 0)
			close(sv_[1]);
	}
	/* Sends the pieces from another thread, a pause before each. */
	void send_later(std::vector<std::string> pieces)
	{
		writer_ = std::thread([this, pieces] {
			for (const auto &p : pieces) {
				std::this_thread::sleep_for(std::chrono::milliseconds(30));
				if (send(sv_[1], p.data(), p.size(), MSG_NOSIGNAL) < 0)
					return;
			}
		});
	}
	std::string take(char *text)
	{
		std::string s = text ? text : "(null)";
		free(text);
		return s;
	}
	int sv_[2] = {-1, -1};
	std::thread writer_;
};

TEST_F(RecvJson, BracketsInsideStringsDoNotEndTheReply)
{
	/* The first piece closes the object as far as a bracket count without
	 * strings would see; the reply ends only with the last piece. */
	const std::string reply = "{\"result\":{\"s\":\"}]\\\"}\"},\"id\":1}";
	send_later({reply.substr(0, 18), reply.substr(18, 5), reply.substr(23)});
	EXPECT_EQ(take(recv_json(sv_[0], 10)), reply);
}

TEST_F(RecvJson, TopLevelScalarAndByteOrderMark)
{
	send_later({"\xEF\xBB\xBF", " 1", "2 "});
	/* A number is complete as soon as it parses. */
	EXPECT_EQ(take(recv_json(sv_[0], 10)), "\xEF\xBB\xBF 1");
}

TEST_F(RecvJson, EndlessReplyStopsAtTheLimit)
{
	/* A server streaming one string that never closes: the client gives up
	 * at the reply limit instead of growing without bound. */
	std::atomic<bool> done{false};
	writer_ = std::thread([this, &done] {
		std::string chunk(1 << 16, 'a');
		chunk[0] = '[';
		chunk[1] = '"';
		if (send(sv_[1], chunk.data(), chunk.size(), MSG_NOSIGNAL) < 0)
			return;
		chunk[0] = chunk[1] = 'a';
		while (!done && send(sv_[1], chunk.data(), chunk.size(), MSG_NOSIGNAL) > 0) {
		}
	});
	testing::internal::CaptureStderr();
	char *reply = recv_json(sv_[0], 10);
	const std::string err = testing::internal::GetCapturedStderr();
	done = true;
	shutdown(sv_[0], SHUT_RDWR);
	EXPECT_EQ(reply, nullptr);
	free(reply);
	EXPECT_EQ(err, "Failed to get a valid json reply, more than 67108864 bytes\n");
}

TEST_F(RecvJson, PeerClosingMidReply)
{
	ASSERT_EQ(send(sv_[1], "{\"id\":", 6, 0), 6);
	close(sv_[1]);
	sv_[1] = -1;
	testing::internal::CaptureStderr();
	EXPECT_EQ(recv_json(sv_[0], 10), nullptr);
	EXPECT_EQ(testing::internal::GetCapturedStderr(), "Connection closed by server\n");
}

} // namespace
