/*
 * Exercises the JSON-RPC server over real loopback connections, comparing replies byte for byte
 * with the expected formatted text. A shared fixture opens the server on a free port and registers
 * three procedures. One derived fixture drives the event loop by hand on the test thread, so the
 * handling of each piece of input can be observed; the other runs the loop in the server's own
 * thread. Tests that register or remove procedures on a running server pause it first and resume
 * it afterwards. The remaining tests set up their own server to check start-up, the debug level
 * and an empty procedure table.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <future>
#include <thread>

#include "jrpc_test_util.h"
#include "jsonrpc/jrpc_server.h"
#include "zarnik_test/syslog_capture.h"

namespace {

using namespace jrpc_test;
using zarnik_test::syslog_contains;

// Returns a deep copy, so the result is a tree separate from the request's parameters. Without
// parameters the result is null.
cJSON *echo(struct jrpc_context *, cJSON *params, cJSON *)
{
	return params ? cJSON_Duplicate(params, 1) : nullptr;
}

// A null result leaves "result" out of the reply: a request with id 5 gets an object holding only
// that id, and one without an id gets an empty object.
cJSON *nothing(struct jrpc_context *, cJSON *, cJSON *)
{
	return nullptr;
}

// Sets an error and returns a value as well; the expected reply holds only the error, which shows
// that the error takes precedence over the result.
cJSON *fail(struct jrpc_context *ctx, cJSON *, cJSON *)
{
	ctx->error_code = 42;
	ctx->error_message = strdup("bad thing");
	return cJSON_CreateString("dropped");
}

// Answers with the text registered as the procedure's data.
cJSON *tag(struct jrpc_context *ctx, cJSON *, cJSON *)
{
	return cJSON_CreateString(static_cast<const char *>(ctx->data));
}

// The second argument is pasted in before the closing brace, so it must start with a comma:
// ("echo", ",\"id\":1") gives {"method":"echo","id":1}.
std::string request(const char *method, const char *params_and_id = "")
{
	return std::string("{\"method\":\"") + method + "\"" + params_and_id + "}";
}

// Leaves SetUp to the derived fixtures, which decide whether the loop gets its own thread.
class JrpcServerBase : public testing::Test {
protected:
	struct jrpc_server server;

	// Port 0 lets the system pick a free port, which is then read from port_number. The captured
	// log is cleared first so that later checks cannot match lines of an earlier test.
	void init()
	{
		zarnik_test::syslog_clear();
		ASSERT_EQ(jrpc_server_init(&server, 0), 0);
		ASSERT_GT(server.port_number, 0);
		ASSERT_EQ(jrpc_register_procedure(&server, echo, "echo", nullptr), 0);
		ASSERT_EQ(jrpc_register_procedure(&server, nothing, "nothing", nullptr), 0);
		ASSERT_EQ(jrpc_register_procedure(&server, fail, "fail", nullptr), 0);
	}
	// Runs for each fixture test, including those that never started the thread and the one that
	// has already stopped the server, so both stop calls must tolerate being made without a
	// running loop.
	void TearDown() override
	{
		jrpc_server_thread_stop(&server);
		EXPECT_EQ(jrpc_server_stop(&server), 0);
		jrpc_server_destroy(&server);
	}
	int connect() { return connect_tcp(server.port_number); }

	// One request on a fresh connection; the reply text.
	std::string call(const std::string &text)
	{
		int fd = connect();
		EXPECT_GE(fd, 0);
		EXPECT_TRUE(send_text(fd, text));
		std::string reply = read_reply(fd);
		close(fd);
		return reply;
	}
};

// The loop runs on the test thread, one iteration at a time, so that each
// piece of a request is handled before the next one is sent.
class JrpcSteppedTest : public JrpcServerBase {
protected:
	void SetUp() override { init(); }

	// Runs one loop iteration; a timer keeps it from waiting for ever.
	void step()
	{
		// EVRUN_ONCE blocks until some event arrives, so with an idle socket this timer ends the
		// step after 2 seconds. It lives on the stack and must be stopped before the function
		// returns, or the loop would keep a pointer to it.
		ev_timer guard;
		ev_timer_init(&guard, [](struct ev_loop *, ev_timer *, int) {}, 2.0, 0.0);
		ev_timer_start(server.loop, &guard);
		ev_run(server.loop, EVRUN_ONCE);
		ev_timer_stop(server.loop, &guard);
	}
};

// Every cut goes through the same steps: accept, first piece, second piece, close. A reply after
// the first piece means that a partial request was taken for a whole or broken one.
TEST_F(JrpcSteppedTest, RequestCutAtEveryBytePositionGetsOneReply)
{
	const struct {
		std::string text;
		std::string reply;
	} cases[] = {
		{R"({"jsonrpc":"2.0","method":"echo","params":{"a":[1,-2.5e+3,true,false,null]},"id":7})",
		 formatted(R"({"result":{"a":[1,-2500,true,false,null]},"id":7})")},
		{"{ \"method\" : \"echo\",\n \"params\": [\"q\\\"u\\\\o\\u00e9\", {\"k\": {\"n\": {}}}], \"id\": \"s-1\" }",
		 formatted(R"({"result":["q\"u\\o\u00e9",{"k":{"n":{}}}],"id":"s-1"})")},
		{R"({"method":"nothing"})", "{\n}\n"},
		/* What cJSON takes beyond strict JSON is also waited for when cut. */
		{"\xEF\xBB\xBF{\x0b\"method\"\x01:\"nothing\",\"params\":[-.5,1.e5,\"\\u00zz\"]\x1f}", "{\n}\n"},
	};
	for (const auto &c : cases) {
		SCOPED_TRACE(c.text);
		// Starts at 1 because sending zero bytes would give the loop nothing to read.
		for (size_t k = 1; k < c.text.size(); k++) {
			int fd = connect();
			ASSERT_GE(fd, 0);
			step(); // accept
			ASSERT_TRUE(send_text(fd, c.text.substr(0, k)));
			step(); // the first piece: held, no reply
			ASSERT_TRUE(nothing_pending(fd)) << "answered after " << k << " bytes";
			ASSERT_TRUE(send_text(fd, c.text.substr(k)));
			step();
			ASSERT_EQ(read_reply(fd), c.reply) << "cut after " << k << " bytes";
			ASSERT_TRUE(nothing_pending(fd));
			close(fd);
			// Lets the server notice the close and drop the connection; the check for an empty
			// connection list at the end depends on it.
			step(); // the close
		}
	}
	EXPECT_EQ(server.connections, nullptr);
}

// One read event serves one request. The second stays buffered after the first reply, and even a
// single space is enough to cause the read that gets it answered.
TEST_F(JrpcSteppedTest, SecondRequestOfASegmentWaitsForTheNextRead)
{
	int fd = connect();
	ASSERT_GE(fd, 0);
	step();
	ASSERT_TRUE(send_text(fd, request("echo", ",\"params\":[1],\"id\":1") +
					  request("echo", ",\"params\":[2],\"id\":2")));
	step();
	EXPECT_EQ(read_reply(fd), formatted(R"({"result":[1],"id":1})"));
	// This step takes the full 2 seconds of the guard timer.
	step(); // nothing new to read: the loop only ends by the guard timer
	EXPECT_TRUE(nothing_pending(fd));
	ASSERT_TRUE(send_text(fd, " "));
	step();
	EXPECT_EQ(read_reply(fd), formatted(R"({"result":[2],"id":2})"));
	close(fd);
}

// Runs the loop in the server's thread, so these tests wait for effects with time limits instead
// of stepping.
class JrpcServerTest : public JrpcServerBase {
protected:
	void SetUp() override
	{
		init();
		ASSERT_EQ(jrpc_server_thread_start(&server), 0);
		EXPECT_EQ(server.state, JRPC_SERVER_RUNNING);
	}
};

TEST_F(JrpcServerTest, SuccessRepliesAreFormattedWithResultAndId)
{
	// The expected text is written out here, tabs included, to pin the format itself; other tests
	// build theirs with formatted().
	std::string reply = call(R"({"jsonrpc":"2.0","method":"echo","params":{"x":"y"},"id":1})");
	EXPECT_EQ(reply, "{\n\t\"result\":\t{\n\t\t\"x\":\t\"y\"\n\t},\n\t\"id\":\t1\n}\n");
	EXPECT_EQ(reply.find("jsonrpc"), std::string::npos);

	// A fractional id is cut towards zero, 7.9 to 7 and -7.9 to -7, a string id comes back as it
	// was, and a missing id stays missing.
	const struct {
		std::string req;
		std::string reply;
	} cases[] = {
		{request("nothing"), "{\n}\n"},
		{request("nothing", ",\"id\":5"), formatted(R"({"id":5})")},
		{request("echo", ",\"params\":[1]"), formatted(R"({"result":[1]})")},
		{request("echo", ",\"params\":[1],\"id\":7.9"), formatted(R"({"result":[1],"id":7})")},
		{request("echo", ",\"params\":[1],\"id\":-7.9"), formatted(R"({"result":[1],"id":-7})")},
		{request("echo", ",\"params\":[1],\"id\":\"abc\""), formatted(R"({"result":[1],"id":"abc"})")},
		{request("fail", ",\"id\":3"),
		 formatted(R"({"error":{"code":42,"message":"bad thing"},"id":3})")},
	};
	for (const auto &c : cases)
		EXPECT_EQ(call(c.req), c.reply) << c.req;
}

// All cases share one connection, so each reply also shows that the error before it did not close
// the socket. An invalid request is answered without its id even when it had one, while an unknown
// method keeps it. The capital M in "Method" counts as a missing key, and an id of null is invalid
// although leaving the id out is allowed.
TEST_F(JrpcServerTest, InvalidRequestsGetErrorsAndKeepTheConnection)
{
	const std::string invalid =
		formatted(R"({"error":{"code":-32600,"message":"The JSON sent is not a valid Request object."}})");
	const struct {
		std::string req;
		std::string reply;
	} cases[] = {
		{R"({"params":[1],"id":1})", invalid},
		{R"({"method":5,"id":1})", invalid},
		{R"({"method":"echo","params":5,"id":1})", invalid},
		{R"({"method":"echo","params":"s","id":1})", invalid},
		{R"({"method":"echo","id":null})", invalid},
		{R"({"method":"echo","id":{}})", invalid},
		{R"({"Method":"echo","id":1})", invalid},
		{R"({"method":"nope","id":"n"})",
		 formatted(R"({"error":{"code":-32601,"message":"Method not found."},"id":"n"})")},
		{R"({"method":"nope"})", formatted(R"({"error":{"code":-32601,"message":"Method not found."}})")},
	};
	int fd = connect();
	ASSERT_GE(fd, 0);
	for (const auto &c : cases) {
		ASSERT_TRUE(send_text(fd, c.req));
		EXPECT_EQ(read_reply(fd), c.reply) << c.req;
	}
	// Values that are not objects are read and get no reply.
	ASSERT_TRUE(send_text(fd, "[1,2]"));
	EXPECT_TRUE(nothing_pending(fd, 100));
	// A normal answer here shows that the array was consumed and did not stay in front of the next
	// request.
	ASSERT_TRUE(send_text(fd, request("echo", ",\"params\":[0],\"id\":0")));
	EXPECT_EQ(read_reply(fd), formatted(R"({"result":[0],"id":0})"));
	close(fd);
}

// Unlike a well-formed but invalid request, text that cannot be parsed costs the client its
// connection. The server itself goes on, as the call on a new connection shows.
TEST_F(JrpcServerTest, SyntaxErrorIsAnsweredAndClosesTheConnection)
{
	int fd = connect();
	ASSERT_GE(fd, 0);
	ASSERT_TRUE(send_text(fd, R"({"method": x, "id": 1})"));
	EXPECT_EQ(read_reply(fd),
		  formatted(R"({"error":{"code":-32700,"message":"Parse error. Invalid JSON was received by the server."}})"));
	EXPECT_TRUE(closed_by_peer(fd));
	close(fd);
	EXPECT_EQ(call(request("nothing", ",\"id\":1")), formatted(R"({"id":1})"));
}

// The cut falls inside a string, "ab" and then "cd". The 50 ms of silence give the server thread
// time to read the first piece alone.
TEST_F(JrpcServerTest, RequestSplitAcrossSegmentsGetsOneReply)
{
	int fd = connect();
	ASSERT_GE(fd, 0);
	ASSERT_TRUE(send_text(fd, R"({"method":"echo","params":{"s":"ab)"));
	EXPECT_TRUE(nothing_pending(fd, 50));
	ASSERT_TRUE(send_text(fd, R"(cd"},"id":2})"));
	EXPECT_EQ(read_reply(fd), formatted(R"({"result":{"s":"abcd"},"id":2})"));
	EXPECT_TRUE(nothing_pending(fd, 50));
	close(fd);
}

TEST_F(JrpcServerTest, OversizedRequestIsRefused)
{
	int fd = connect();
	ASSERT_GE(fd, 0);
	// An unfinished string that fills the largest buffer.
	std::string text = R"({"method":"echo","params":[")";
	// Fills up to one byte below the maximum: the opening text is 28 bytes, so the maximum minus
	// 29 letters follow. The string is never closed, so the request stays unfinished.
	text.append(JRPC_MAX_REQUEST_SIZE - 1 - text.size(), 'a');
	// Sent from a second thread because a blocking send of this size can stall until the server
	// reads, and this thread has to be free to collect the reply.
	std::thread sender([&] { send_text(fd, text); });
	EXPECT_EQ(read_reply(fd, std::chrono::seconds(30)),
		  formatted(R"({"error":{"code":-32700,"message":"Parse error. Invalid JSON was received by the server."}})"));
	EXPECT_TRUE(closed_by_peer(fd));
	// The sender uses both `fd` and `text`, so it has to end before the descriptor is closed.
	sender.join();
	close(fd);
	EXPECT_TRUE(syslog_contains("closing the connection"));
	EXPECT_EQ(call(request("nothing", ",\"id\":1")), formatted(R"({"id":1})"));
}

// A request of some 200000 bytes has to be put together from many reads, and its reply is equally
// long.
TEST_F(JrpcServerTest, LongRequestBelowTheLimitIsServed)
{
	std::string payload(200000, 'z');
	std::string reply = call(R"({"method":"echo","params":[")" + payload + R"("],"id":1})");
	EXPECT_EQ(reply, formatted((R"({"result":[")" + payload + R"("],"id":1})").c_str()));
}

// Gate for slow(), at file scope because a procedure is a plain function and can capture nothing.
// A shared future can be waited on by more than one call.
std::shared_future<void> g_release;

// Blocks the server until the gate opens, then returns a string of 1 << 20 = 1048576 characters.
cJSON *slow(struct jrpc_context *, cJSON *, cJSON *)
{
	g_release.wait();
	return cJSON_CreateString(std::string(1 << 20, 'r').c_str());
}

// The gate is set before slow() is registered, so the procedure never waits on an empty future.
// Registration happens while the server is paused.
TEST_F(JrpcServerTest, ClientGoneBeforeItsReplyLeavesTheServerRunning)
{
	std::promise<void> release;
	g_release = release.get_future().share();
	jrpc_server_pause(&server);
	ASSERT_EQ(jrpc_register_procedure(&server, slow, "slow", nullptr), 0);
	ASSERT_EQ(jrpc_server_resume(&server), 0);

	// First the client closes while the procedure still runs; then it
	// resets the connection while the server is writing a large reply.
	// Either way a SIGPIPE would end the test.
	for (int round = 0; round < 2; round++) {
		SCOPED_TRACE(round);
		int fd = connect();
		ASSERT_GE(fd, 0);
		ASSERT_TRUE(send_text(fd, request("slow", ",\"id\":1")));
		// Gives the server time to read the request and enter slow() before the socket is closed.
		std::this_thread::sleep_for(std::chrono::milliseconds(50));
		if (round == 1) {
			// Lingering switched on with a time of zero makes close() reset the connection instead
			// of ending it in order.
			struct linger l = {1, 0};
			setsockopt(fd, SOL_SOCKET, SO_LINGER, &l, sizeof(l));
		}
		close(fd);
		// The gate opens only after the close in the first round and then stays open, so in the
		// second round slow() returns at once. Setting the promise twice would throw.
		if (round == 0)
			release.set_value();
		EXPECT_EQ(call(request("nothing", ",\"id\":9")), formatted(R"({"id":9})"));
	}
}

// Walks the states running, paused and running again, and tries the calls that do not fit each
// one. A pause while paused changes nothing but the log; the wrong start and resume return -EINVAL
// and leave the state alone.
TEST_F(JrpcServerTest, PauseAndResume)
{
	jrpc_server_pause(&server);
	EXPECT_EQ(server.state, JRPC_SERVER_PAUSED);
	EXPECT_TRUE(syslog_contains("RPC server (port " + std::to_string(server.port_number) +
				    ") state: paused"));

	// Drops the lines of the first pause, so the matches below come from the refused calls.
	zarnik_test::syslog_clear();
	jrpc_server_pause(&server);
	EXPECT_EQ(server.state, JRPC_SERVER_PAUSED);
	EXPECT_TRUE(syslog_contains("is paused, cannot pause"));
	EXPECT_EQ(jrpc_server_thread_start(&server), -EINVAL);
	EXPECT_TRUE(syslog_contains("is paused, cannot start"));

	// The port stays open; the request waits unread.
	int fd = connect();
	// Connecting succeeds though no loop is running, because the system completes connections on a
	// listening socket by itself. The request is answered once the server resumes.
	ASSERT_GE(fd, 0);
	ASSERT_TRUE(send_text(fd, request("nothing", ",\"id\":4")));
	EXPECT_TRUE(nothing_pending(fd, 200));

	ASSERT_EQ(jrpc_server_resume(&server), 0);
	EXPECT_EQ(server.state, JRPC_SERVER_RUNNING);
	EXPECT_EQ(read_reply(fd), formatted(R"({"id":4})"));
	close(fd);

	EXPECT_EQ(jrpc_server_resume(&server), -EINVAL);
	EXPECT_TRUE(syslog_contains("is running, cannot resume"));
	EXPECT_EQ(server.state, JRPC_SERVER_RUNNING);
}

// After a stop neither start nor resume is accepted. Stopping the thread and stopping the server
// are separate steps: this test expects the loop to be gone and the client's socket closed after
// the second.
TEST_F(JrpcServerTest, StopIsFinal)
{
	int fd = connect();
	ASSERT_GE(fd, 0);
	// Connections are queued in order, so an answer on this later one means that `fd` has been
	// accepted too.
	EXPECT_EQ(call(request("nothing", ",\"id\":1")), formatted(R"({"id":1})"));
	jrpc_server_thread_stop(&server);
	EXPECT_EQ(server.state, JRPC_SERVER_STOPPED);
	EXPECT_EQ(jrpc_server_thread_start(&server), -EINVAL);
	EXPECT_EQ(jrpc_server_resume(&server), -EINVAL);
	EXPECT_TRUE(syslog_contains("is stopped, cannot start"));
	// Stopping closes the connections that are still open.
	EXPECT_EQ(jrpc_server_stop(&server), 0);
	EXPECT_EQ(server.loop, nullptr);
	EXPECT_TRUE(closed_by_peer(fd));
	close(fd);
}

// With "first" and "second" under one name, calls reach "second". The first removal takes "first"
// away, so the answer stays the same; the next one leaves nothing and the method is not found.
// Removing an unknown name returns 0 as long as other procedures exist.
TEST_F(JrpcServerTest, NewestRegistrationWinsAndDeregistrationRemovesTheOldest)
{
	static char first[] = "first", second[] = "second";
	jrpc_server_pause(&server);
	ASSERT_EQ(jrpc_register_procedure(&server, tag, "who", first), 0);
	ASSERT_EQ(jrpc_register_procedure(&server, tag, "who", second), 0);
	ASSERT_EQ(jrpc_server_resume(&server), 0);
	EXPECT_EQ(call(request("who", ",\"id\":1")), formatted(R"({"result":"second","id":1})"));

	jrpc_server_pause(&server);
	EXPECT_EQ(jrpc_deregister_procedure(&server, "who"), 0);
	EXPECT_EQ(jrpc_deregister_procedure(&server, "no such name"), 0);
	ASSERT_EQ(jrpc_server_resume(&server), 0);
	EXPECT_EQ(call(request("who", ",\"id\":1")), formatted(R"({"result":"second","id":1})"));

	jrpc_server_pause(&server);
	EXPECT_EQ(jrpc_deregister_procedure(&server, "who"), 0);
	ASSERT_EQ(jrpc_server_resume(&server), 0);
	EXPECT_EQ(call(request("who", ",\"id\":1")),
		  formatted(R"({"error":{"code":-32601,"message":"Method not found."},"id":1})"));
}

// An empty table is the case in which removal fails with -1. The second half shows that removing
// the last procedure brings the server back to that state.
TEST(JrpcServerProcedures, DeregisteringFromAnEmptyServerFails)
{
	struct jrpc_server server;
	ASSERT_EQ(jrpc_server_init(&server, 0), 0);
	zarnik_test::syslog_clear();
	EXPECT_EQ(jrpc_deregister_procedure(&server, "x"), -1);
	EXPECT_TRUE(syslog_contains("server : procedure 'x' not found"));
	ASSERT_EQ(jrpc_register_procedure(&server, echo, "x", nullptr), 0);
	EXPECT_EQ(jrpc_deregister_procedure(&server, "x"), 0);
	EXPECT_EQ(server.procedure_count, 0);
	EXPECT_EQ(jrpc_deregister_procedure(&server, "x"), -1);
	jrpc_server_thread_stop(&server);
	jrpc_server_stop(&server);
	jrpc_server_destroy(&server);
}

// The reply is ignored, as only the log matters: the hint appears at debug level 0, with 120
// written as 120.0, while the invocation line does not.
TEST_F(JrpcServerTest, TimeoutHintIsLoggedWhateverTheDebugLevel)
{
	EXPECT_EQ(server.debug_level, 0);
	call(request("echo", R"(,"params":{"rpc_timeout_sec":120},"id":1)"));
	EXPECT_TRUE(syslog_contains("jsonrpc: method=echo rpc_timeout_sec=120.0"));
	EXPECT_FALSE(syslog_contains("Method Invoked"));
}

TEST(JrpcServerDebug, DebugLevelTwoLogsRequestsAndReplies)
{
	// The variable is read during init and the level is kept in the server, so it can be unset
	// right afterwards and does not reach other tests.
	setenv("JRPC_DEBUG", "2", 1);
	zarnik_test::syslog_clear();
	struct jrpc_server server;
	ASSERT_EQ(jrpc_server_init(&server, 0), 0);
	unsetenv("JRPC_DEBUG");
	EXPECT_EQ(server.debug_level, 2);
	ASSERT_EQ(jrpc_register_procedure(&server, echo, "echo", nullptr), 0);
	ASSERT_EQ(jrpc_server_thread_start(&server), 0);

	int fd = connect_tcp(server.port_number);
	ASSERT_TRUE(send_text(fd, request("echo", ",\"params\":[1],\"id\":1")));
	EXPECT_FALSE(read_reply(fd).empty());
	// Broken at its second byte, so the server logs the text as invalid and closes the connection.
	ASSERT_TRUE(send_text(fd, "{bad"));
	EXPECT_TRUE(closed_by_peer(fd));
	close(fd);
	// The loop is stopped before the log is searched, so it no longer adds lines.
	jrpc_server_thread_stop(&server);

	for (const char *line : {"JSONRPC-C Debug level 2", "server: waiting for connections...",
				 "server: got connection from 127.0.0.1", "Method Invoked: echo",
				 "Valid JSON Received:\n", "JSON Response:\n",
				 "INVALID JSON Received:\n---\n{bad\n---\n"})
		EXPECT_TRUE(syslog_contains(line)) << line;
	jrpc_server_stop(&server);
	jrpc_server_destroy(&server);
}

// A listener already holds the port, so init returns 2 and reports on stderr, which is captured
// around the call. The loop pointer is null afterwards, and the test makes no stop or destroy
// call.
TEST(JrpcServerInit, BusyPortFailsWithoutEndingTheProcess)
{
	Listener busy;
	struct jrpc_server server;
	testing::internal::CaptureStderr();
	EXPECT_EQ(jrpc_server_init(&server, busy.port), 2);
	std::string err = testing::internal::GetCapturedStderr();
	EXPECT_NE(err.find("server: bind: Address already in use"), std::string::npos) << err;
	EXPECT_NE(err.find("server: failed to bind"), std::string::npos) << err;
	EXPECT_EQ(server.loop, nullptr);
}

// Binds without listening to learn a free port, then releases it for the server to take. The state
// stays at its initial value because no thread is started.
TEST(JrpcServerInit, GivenPortIsUsed)
{
	Listener free_port(false);
	int port = free_port.port;
	close(free_port.fd);
	// The destructor closes whatever `fd` holds; without a new descriptor it would close the old
	// number a second time, which might by then belong to something else.
	free_port.fd = socket(AF_INET, SOCK_STREAM, 0); // keep the destructor happy
	struct jrpc_server server;
	ASSERT_EQ(jrpc_server_init(&server, port), 0);
	EXPECT_EQ(server.port_number, port);
	EXPECT_EQ(server.state, JRPC_SERVER_INIT);
	jrpc_server_stop(&server);
	jrpc_server_destroy(&server);
}

} // namespace
