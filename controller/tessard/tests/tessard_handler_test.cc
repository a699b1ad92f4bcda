// The daemon's message handler in the test's own process, for what the real
// program cannot be made to show: an "all_info" reply whose building fails
// after some of its messages went out still ends with a last message.
#include <gtest/gtest.h>

#include <cjson/cJSON.h>
#include <cstdlib>
#include <cstring>
#include <dlfcn.h>
#include <ostream>
#include <poll.h>
#include <string>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

#include "libipc/ipc_msg.h"
#include "tessard_daemon.h"
#include "tessard_ha.h"
#include "zarnik_test/stub.h"

namespace {

cJSON *real_create_object()
{
	using fn = cJSON *(*)();
	static fn real = reinterpret_cast<fn>(dlsym(RTLD_NEXT, "cJSON_CreateObject"));
	return real();
}

} // namespace

ZARNIK_DEFINE_STUB_OR(cJSON_CreateObject, cJSON *, (void), real_create_object())

// The payload build of a reply message that carries devices fails when armed.
zarnik_test::Stub<bool> reply_print_fails{false};
// The send call of a reply message is refused (nothing goes out) when armed.
zarnik_test::Stub<bool> reply_send_refused{false};

extern "C" char *cJSON_PrintUnformatted(const cJSON *item)
{
	using fn = char *(*)(const cJSON *);
	static fn real = reinterpret_cast<fn>(dlsym(RTLD_NEXT, "cJSON_PrintUnformatted"));
	if (cJSON_GetArraySize(cJSON_GetObjectItemCaseSensitive(item, "devices")) > 0 && reply_print_fails.take())
		return nullptr;
	return real(item);
}

extern "C" ssize_t sendmsg(int fd, const struct msghdr *mh, int flags)
{
	using fn = ssize_t (*)(int, const struct msghdr *, int);
	static fn real = reinterpret_cast<fn>(dlsym(RTLD_NEXT, "sendmsg"));
	if (reply_send_refused.take()) {
		errno = ENOBUFS;
		return -1;
	}
	return real(fd, mh, flags);
}

namespace {

using tessard_test::device_json;
using tessard_test::request;
using tessard_test::save_vq_info;

class Handler : public testing::Test {
protected:
	void SetUp() override
	{
		ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, sv), 0);
		for (const char *d : {"/opt/dravolin/drvn_zarnik", "/opt/dravolin/drvn_zarnik/debugfs",
				      "/opt/dravolin/drvn_zarnik/debugfs/ha"})
			ASSERT_EQ(mkdir(d, 0755), 0);
	}
	void TearDown() override
	{
		zarnik_stub_cJSON_CreateObject.reset();
		reply_print_fails.reset();
		reply_send_refused.reset();
		zarnik_ha_ctx_reset();
		close(sv[0]);
		close(sv[1]);
	}
	// Hands one message to the handler as the server thread would.
	void handle(const std::string &json, std::vector<int> fds = {})
	{
		struct ipc_msg msg;
		ipc_msg_reset(&msg);
		std::string payload = json + std::string(1, '\0');
		msg.iov.iov_base = payload.data();
		msg.iov.iov_len = msg.hdr.size = static_cast<uint32_t>(payload.size());
		for (size_t i = 0; i < fds.size(); i++)
			msg.fds[i] = fds[i];
		msg.nr_fds = static_cast<int>(fds.size());
		zarnik_ha_ipc_msg_handler(sv[0], &msg);
	}
	// The reply messages that reached the peer, up to the one with metadata 1.
	std::vector<tessard_test::Reply> replies()
	{
		std::vector<tessard_test::Reply> out;
		for (int i = 0; i < 10; i++) {
			struct ipc_msg msg;
			ipc_msg_reset(&msg);
			if (ipc_msg_recv(sv[1], &msg) <= 0)
				break;
			tessard_test::Reply r;
			r.metadata = msg.hdr.metadata;
			r.payload.assign(static_cast<char *>(msg.iov.iov_base), msg.iov.iov_len);
			free(msg.iov.iov_base);
			r.fds.assign(msg.fds, msg.fds + msg.nr_fds);
			r.json = cJSON_ParseWithLength(r.payload.data(), r.payload.size());
			bool last = r.metadata == 1;
			out.push_back(std::move(r));
			if (last)
				break;
		}
		return out;
	}

	int sv[2] = {-1, -1};
};

TEST_F(Handler, AllInfoFailureAfterAFullMessageStillEndsTheReply)
{
	for (int i = 0; i < 260; i++)
		handle(save_vq_info(device_json("dev-" + std::to_string(i), 0, i, 0, 0)), {dup(sv[0])});
	// The reply object, 253 devices of the first message, the second
	// message's reply object and two devices; the third fails.
	zarnik_stub_cJSON_CreateObject.reset();
	zarnik_stub_cJSON_CreateObject.arm(nullptr, 1 + 253 + 1 + 2);
	handle(request("query", "all_info"));
	EXPECT_EQ(zarnik_stub_cJSON_CreateObject.hits(), 1u);

	auto r = replies();
	ASSERT_EQ(r.size(), 2u);
	EXPECT_EQ(r[0].metadata, 0u);
	EXPECT_EQ(r[0].fds.size(), 253u);
	EXPECT_EQ(cJSON_GetArraySize(cJSON_GetObjectItem(r[0].json, "devices")), 253);
	// The last message says the reply failed and carries nothing.
	EXPECT_EQ(r[1].metadata, 1u);
	EXPECT_TRUE(r[1].fds.empty());
	ASSERT_NE(r[1].json, nullptr);
	EXPECT_STREQ(cJSON_GetStringValue(cJSON_GetObjectItem(r[1].json, "status")), "failed");
	EXPECT_EQ(cJSON_GetArraySize(cJSON_GetObjectItem(r[1].json, "devices")), 0);
}

TEST_F(Handler, ReplyThatCannotBeBuiltAtAllStillEnds)
{
	handle(save_vq_info(device_json("dev", 0, 1, 0, 0)), {dup(sv[0])});
	// Every object fails: the last message is a header alone.
	zarnik_stub_cJSON_CreateObject.arm(nullptr, 0, 100);
	handle(request("query", "all_info"));
	auto r = replies();
	ASSERT_EQ(r.size(), 1u);
	EXPECT_EQ(r[0].metadata, 1u);
	EXPECT_TRUE(r[0].payload.empty());
	EXPECT_TRUE(r[0].fds.empty());
}

// Whether the peer has nothing more to read.
bool nothing_more(int sock)
{
	struct pollfd p = {sock, POLLIN, 0};
	return poll(&p, 1, 0) == 0;
}

// A message of an "all_info" reply that cannot be built or sent ends the
// reply: the peer must not take the messages before it for the whole.
struct BrokenMessage {
	const char *name;
	zarnik_test::Stub<bool> *fault;
	uint64_t skip;      // messages that go out before the one that fails
};

void PrintTo(const BrokenMessage &c, std::ostream *os)
{
	*os << c.name;
}

class HandlerBrokenMessage : public Handler, public testing::WithParamInterface<BrokenMessage> {};

TEST_P(HandlerBrokenMessage, ReplyEndsWithOneFailureMessage)
{
	// 260 devices: a first message full of descriptors and a final one.
	for (int i = 0; i < 260; i++)
		handle(save_vq_info(device_json("dev-" + std::to_string(i), 0, i, 0, 0)), {dup(sv[0])});
	GetParam().fault->arm(true, GetParam().skip);
	handle(request("query", "all_info"));
	EXPECT_EQ(GetParam().fault->hits(), 1u);

	auto r = replies();
	ASSERT_EQ(r.size(), GetParam().skip + 1);
	for (size_t i = 0; i + 1 < r.size(); i++) {
		EXPECT_EQ(r[i].metadata, 0u);
		EXPECT_EQ(r[i].fds.size(), 253u);
		EXPECT_STREQ(cJSON_GetStringValue(cJSON_GetObjectItem(r[i].json, "status")), "successful");
	}
	const tessard_test::Reply &last = r.back();
	EXPECT_EQ(last.metadata, 1u);
	EXPECT_TRUE(last.fds.empty());
	ASSERT_NE(last.json, nullptr);
	EXPECT_STREQ(cJSON_GetStringValue(cJSON_GetObjectItem(last.json, "status")), "failed");
	EXPECT_EQ(cJSON_GetArraySize(cJSON_GetObjectItem(last.json, "devices")), 0);
	EXPECT_TRUE(nothing_more(sv[1]));
}

INSTANTIATE_TEST_SUITE_P(
	Cases, HandlerBrokenMessage,
	testing::Values(BrokenMessage{"FirstPayload", &reply_print_fails, 0},
			BrokenMessage{"FinalPayload", &reply_print_fails, 1},
			BrokenMessage{"FirstSendRefused", &reply_send_refused, 0}),
	[](const testing::TestParamInfo<BrokenMessage> &i) { return std::string(i.param.name); });

TEST(HandlerVuid, OnlySingleFileNamesAreVuids)
{
	EXPECT_TRUE(zarnik_ha_vuid_valid("MT2333X00001VNETS1D0F0"));
	EXPECT_TRUE(zarnik_ha_vuid_valid(std::string(127, 'a').c_str()));
	for (const char *bad : {"", ".", "..", "../x", "a/b", "/abs", ".x"})
		EXPECT_FALSE(zarnik_ha_vuid_valid(bad)) << bad;
	EXPECT_FALSE(zarnik_ha_vuid_valid(std::string(128, 'a').c_str()));
	EXPECT_FALSE(zarnik_ha_vuid_valid(nullptr));
}

} // namespace
