/*
 * Exercises jsonrpc_client_call_method over loopback TCP and compares what it returns with what
 * the peer did. The first test runs a real jrpc_server on its own thread; the others use a
 * Listener, either left unanswered or served by serve_once on a helper thread, so that the exact
 * request bytes and the splitting of the reply are under the test's control. A returned tree
 * belongs to the test, which deletes it. Checks on log text rely on the fixture clearing the
 * syslog capture before each test.
 */
#include <gtest/gtest.h>

#include <thread>

#include "jrpc_test_util.h"
#include "jsonrpc/jrpc_server.h"
#include "jsonrpc/jsonrpc_client.h"
#include "zarnik_test/syslog_capture.h"

namespace {

using namespace jrpc_test;
using zarnik_test::syslog_contains;

cJSON *echo(struct jrpc_context *, cJSON *params, cJSON *)
{
	// The copy is deep (second argument 1), so the result shares no node with `params`.
	return params ? cJSON_Duplicate(params, 1) : nullptr;
}

cJSON *nothing(struct jrpc_context *, cJSON *, cJSON *)
{
	return nullptr;
}

struct jsonrpc_client loopback(int port)
{
	// Zeroes the whole structure first, so members other than the address and port have a defined
	// value.
	struct jsonrpc_client c = {};
	strcpy(c.ip, "127.0.0.1");
	c.port = static_cast<uint16_t>(port);
	return c;
}

std::string print(const cJSON *v)
{
	char *t = cJSON_PrintUnformatted(v);
	// A null tree has no text, so it compares as "<null>" and shows up as a mismatch instead of a
	// crash.
	std::string s = t ? t : "<null>";
	free(t);
	return s;
}

class JsonrpcClientTest : public testing::Test {
protected:
	void SetUp() override { zarnik_test::syslog_clear(); }
};

TEST_F(JsonrpcClientTest, CallsTheServer)
{
	struct jrpc_server server;
	// Port 0 asks for a free port; the one obtained is read back from `port_number` for the
	// client.
	ASSERT_EQ(jrpc_server_init(&server, 0), 0);
	ASSERT_EQ(jrpc_register_procedure(&server, echo, "echo", nullptr), 0);
	ASSERT_EQ(jrpc_register_procedure(&server, nothing, "nothing", nullptr), 0);
	ASSERT_EQ(jrpc_server_thread_start(&server), 0);
	struct jsonrpc_client client = loopback(server.port_number);

	// Object parameters come back with "rpc_timeout_sec" set to 120, which also replaces a
	// caller's own 5; an array goes through unchanged. A method without a result and an unknown
	// method both give null.
	const struct {
		const char *method;
		const char *params;
		const char *result; // nullptr: no result
	} cases[] = {
		{"echo", R"({"a":1})", R"({"a":1,"rpc_timeout_sec":120})"},
		{"echo", R"({"rpc_timeout_sec":5})", R"({"rpc_timeout_sec":120})"},
		{"echo", "[1,2]", "[1,2]"},
		{"nothing", "{}", nullptr},
		{"no such method", "{}", nullptr},
	};
	for (const auto &c : cases) {
		SCOPED_TRACE(std::string(c.method) + " " + c.params);
		cJSON *result = jsonrpc_client_call_method(&client, c.method, c.params);
		if (c.result)
			EXPECT_EQ(print(result), c.result);
		else
			EXPECT_EQ(result, nullptr);
		cJSON_Delete(result);
	}
	jrpc_server_thread_stop(&server);
	jrpc_server_stop(&server);
	jrpc_server_destroy(&server);
}

TEST_F(JsonrpcClientTest, InvalidParametersAreNotSent)
{
	Listener l;
	struct jsonrpc_client client = loopback(l.port);
	cJSON *result = jsonrpc_client_call_method(&client, "m", "{not json");
	// Bad parameters yield a string item rather than null, so a caller testing only for null takes
	// it for a result.
	ASSERT_TRUE(cJSON_IsString(result));
	EXPECT_STREQ(result->valuestring, "Invalid json parameters provided");
	cJSON_Delete(result);
	EXPECT_TRUE(nothing_pending(l.fd)); // no connection came
}

TEST_F(JsonrpcClientTest, RefusedConnectionGivesNull)
{
	// The bound socket keeps the port reserved while connections to it are refused.
	Listener closed(false); // bound, not listening
	struct jsonrpc_client client = loopback(closed.port);
	EXPECT_EQ(jsonrpc_client_call_method(&client, "m", "{}"), nullptr);
	EXPECT_TRUE(syslog_contains("Failed to connect: Connection refused"));
}

// A hand-made server: checks the request, then answers with `reply` in
// pieces of `piece` bytes.
void serve_once(int lfd, const std::string &expected, const std::string &reply, size_t piece,
		bool close_early = false)
{
	int fd = accept(lfd, nullptr, nullptr);
	ASSERT_GE(fd, 0);
	std::string got;
	char buf[1024];
	// TCP may split the request, so this reads on until the expected length has come or the peer
	// ends.
	while (got.size() < expected.size()) {
		ssize_t n = recv(fd, buf, sizeof(buf), 0);
		if (n <= 0)
			break;
		got.append(buf, static_cast<size_t>(n));
	}
	EXPECT_EQ(got, expected);
	if (!close_early) {
		// substr shortens the last piece: a 10020-byte reply in pieces of 4096 goes out as 4096,
		// 4096 and 1828 bytes. The pauses make separate receives on the client's side likely.
		for (size_t off = 0; off < reply.size(); off += piece) {
			send_text(fd, reply.substr(off, piece));
			std::this_thread::sleep_for(std::chrono::milliseconds(2));
		}
	}
	close(fd);
}

TEST_F(JsonrpcClientTest, ReplyInSmallPiecesIsCollected)
{
	const std::string expected =
		R"({"jsonrpc":"2.0","method":"get","params":{"k":"v","rpc_timeout_sec":120},"id":1})";
	const std::string big(10000, 'b');
	const struct {
		std::string reply;
		size_t piece;
		std::string result;
	} cases[] = {
		{"{\n\t\"result\":\t{\"ok\": true},\n\t\"id\":\t1\n}\n", 3, R"({"ok":true})"},
		{R"({"result":")" + big + R"(","id":1})", 1000, "\"" + big + "\""},
		{R"({"result":")" + big + R"(","id":1})", 4096, "\"" + big + "\""},
	};
	for (const auto &c : cases) {
		SCOPED_TRACE(c.piece);
		Listener l;
		std::thread srv(serve_once, l.fd, expected, c.reply, c.piece, false);
		struct jsonrpc_client client = loopback(l.port);
		cJSON *result = jsonrpc_client_call_method(&client, "get", R"({"k":"v"})");
		// The join must come before `l` goes out of scope, and a thread still joinable when
		// destroyed ends the program.
		srv.join();
		EXPECT_EQ(print(result), c.result);
		cJSON_Delete(result);
	}
}

TEST_F(JsonrpcClientTest, ServerClosingWithoutAValidReplyGivesNull)
{
	const std::string expected = R"({"jsonrpc":"2.0","method":"get","params":[],"id":1})";
	// The empty reply makes serve_once close without sending; the other one ends in the middle of
	// an array.
	for (const std::string reply : {"", "{\"result\": [1, 2"}) {
		Listener l;
		std::thread srv(serve_once, l.fd, expected, reply, 4, false);
		struct jsonrpc_client client = loopback(l.port);
		EXPECT_EQ(jsonrpc_client_call_method(&client, "get", "[]"), nullptr);
		srv.join();
		EXPECT_TRUE(syslog_contains("Failed to recv json reply"));
	}
}

} // namespace
