/*
 * Runs the real client against a real server in the same process, over a socket file in a
 * temporary directory. Server handlers count messages in a shared atomic, and the tests wait on
 * that counter or on the client's connected flag, because both change on other threads. The cases
 * cover connecting late and at once, reconnecting, swapping the socket under load, teardown and a
 * bad path.
 */
#include <gtest/gtest.h>

#include <atomic>

#include "ipc_test_util.h"
#include "libipc/ipc_client.h"
#include "libipc/ipc_server.h"
#include "zarnik_test/syslog_capture.h"

namespace {

using namespace ipc_test;

std::atomic<int> g_handled{0};

void reply_handler(int sock, struct ipc_msg *msg)
{
	g_handled++;
	// Answers with the request's metadata plus one and no payload, so request 10 gives an 8-byte
	// reply carrying 11.
	OwnedMsg reply(msg->hdr.metadata + 1, "");
	ipc_msg_send(sock, &reply.msg);
	// Received descriptors belong to the handler; left open they would leak into the test process.
	for (int i = 0; i < msg->nr_fds; i++)
		close(msg->fds[i]);
}

// Sends no reply, because the senders in the race test never read.
void drop_handler(int, struct ipc_msg *msg)
{
	g_handled++;
	for (int i = 0; i < msg->nr_fds; i++)
		close(msg->fds[i]);
}

class IpcClientTest : public testing::Test {
protected:
	// Must be declared before path, whose initializer uses it.
	TempDir dir;
	std::string path = dir.file("ha_ipc");

	void SetUp() override
	{
		zarnik_test::syslog_clear();
		g_handled = 0;
	}
};

TEST_F(IpcClientTest, ConnectsWhenTheServerComesAndReconnectsAfterItGoes)
{
	struct ipc_client_ctx *client = ipc_client_init(path.c_str());
	ASSERT_NE(client, nullptr);
	EXPECT_FALSE(ipc_is_client_connected(client));
	OwnedMsg tx(10, "req");
	EXPECT_LT(ipc_client_msg_send_locked(client, &tx.msg), 0);

	// The second round starts a new server on the same path, which the client has to find without
	// being initialized again.
	for (int round = 0; round < 2; round++) {
		SCOPED_TRACE(round);
		struct ipc_server_ctx *server = ipc_server_init(path.c_str(), reply_handler);
		ASSERT_NE(server, nullptr);
		ASSERT_TRUE(wait_until([&] { return ipc_is_client_connected(client); }));

		// 8 header bytes plus the 3 of "req".
		ASSERT_EQ(ipc_client_msg_send_locked(client, &tx.msg), 11);
		struct ipc_msg rx;
		ipc_msg_reset(&rx);
		ASSERT_EQ(ipc_client_msg_recv_locked(client, &rx), 8);
		EXPECT_EQ(rx.hdr.metadata, 11u);

		ipc_server_uninit(server);
		ASSERT_TRUE(wait_until([&] { return !ipc_is_client_connected(client); }));
		EXPECT_LT(ipc_client_msg_recv_locked(client, &rx), 1); // no message, nor a stale socket
	}
	// One per round; the send before any server existed reached nobody.
	EXPECT_EQ(g_handled.load(), 2);
	ipc_client_uninit(client);
}

TEST_F(IpcClientTest, ConnectsAtInitWhenTheServerIsUp)
{
	struct ipc_server_ctx *server = ipc_server_init(path.c_str(), reply_handler);
	ASSERT_NE(server, nullptr);
	struct ipc_client_ctx *client = ipc_client_init(path.c_str());
	ASSERT_NE(client, nullptr);
	// No waiting here: init itself connects and sets the flag before it starts its thread.
	EXPECT_TRUE(ipc_is_client_connected(client));
	const int sock = client->sock; // the number stays for the client's life
	Pipe p;
	OwnedMsg tx(1, "", {p.rd, p.wr});
	// Descriptors travel as control data and do not count, so an empty payload gives 8.
	EXPECT_EQ(ipc_client_msg_send_locked(client, &tx.msg), 8);
	EXPECT_TRUE(wait_until([] { return g_handled.load() == 1; }));
	struct ipc_msg rx;
	ipc_msg_reset(&rx);
	EXPECT_EQ(ipc_client_msg_recv_locked(client, &rx), 8);
	EXPECT_EQ(rx.hdr.metadata, 2u);
	ipc_server_uninit(server);
	ASSERT_TRUE(wait_until([&] { return !ipc_is_client_connected(client); }));
	EXPECT_EQ(client->sock, sock);
	ipc_client_uninit(client);
}

// Senders race the connection thread while it replaces its socket. A send
// that went to a stale descriptor number would land in a socket that another
// thread has just been given; the victims check that none does.
TEST_F(IpcClientTest, SendsNeverReachAReusedDescriptor)
{
	struct ipc_client_ctx *client = ipc_client_init(path.c_str());
	ASSERT_NE(client, nullptr);
	std::atomic<bool> stop{false};
	std::atomic<int> strays{0};

	std::vector<std::thread> threads;
	for (int i = 0; i < 2; i++)
		threads.emplace_back([&] {
			OwnedMsg tx(1, "payload");
			// Results are ignored, since sends are bound to fail between two servers.
			while (!stop)
				ipc_client_msg_send_locked(client, &tx.msg);
		});
	threads.emplace_back([&] {
		while (!stop) {
			int sv[2];
			// New descriptors take the lowest free numbers, so this pair readily picks up a number
			// just closed elsewhere. Bytes wrongly written to sv[0] would show up at sv[1].
			if (socketpair(AF_UNIX, SOCK_STREAM, 0, sv))
				continue;
			std::this_thread::yield();
			if (!nothing_pending(sv[1]))
				strays++;
			close(sv[0]);
			close(sv[1]);
		}
	});

	for (int round = 0; round < 5; round++) {
		struct ipc_server_ctx *server = ipc_server_init(path.c_str(), drop_handler);
		ASSERT_NE(server, nullptr);
		ASSERT_TRUE(wait_until([&] { return ipc_is_client_connected(client); }));
		// Waits for a message handled after this connection, so each round really has traffic when
		// its server goes away.
		int before = g_handled.load();
		ASSERT_TRUE(wait_until([&] { return g_handled.load() > before; }));
		ipc_server_uninit(server);
		ASSERT_TRUE(wait_until([&] { return !ipc_is_client_connected(client); }));
	}
	stop = true;
	// The senders use the client, so they must end before it is freed.
	for (auto &t : threads)
		t.join();
	EXPECT_EQ(strays.load(), 0);
	ipc_client_uninit(client);
}

TEST_F(IpcClientTest, UninitWhileWaitingToRetry)
{
	// Counted around the whole life of the client: while it runs, its thread
	// opens a socket of its own for every connection attempt.
	int fds = count_open_fds();
	struct ipc_client_ctx *client = ipc_client_init(path.c_str());
	ASSERT_NE(client, nullptr);
	// Teardown joins the client thread, so no connection attempt can disturb the count below.
	ipc_client_uninit(client);
	EXPECT_EQ(count_open_fds(), fds);
}

TEST_F(IpcClientTest, PathTooLongFails)
{
	// 120 characters exceed the 108 bytes Linux has for a socket path, so the address is refused
	// before a socket is created.
	std::string long_path = dir.path() + "/" + std::string(120, 'y');
	EXPECT_EQ(ipc_client_init(long_path.c_str()), nullptr);
	EXPECT_TRUE(zarnik_test::syslog_contains("Failed to create IPC client socket"));
}

} // namespace
