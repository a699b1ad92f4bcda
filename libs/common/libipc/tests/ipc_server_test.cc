/*
 * Runs a real server on a socket in a temporary directory and talks to it as a client. Its thread
 * calls echo_handler, which stores each message in g_received under g_lock, signals g_cv and then
 * replies, so a client that has the reply can rely on the record being there. The fixture starts a
 * server for each test and stops it before closing the descriptors the handler kept. Tests that
 * need another user, a special handler or a failing start set up their own server.
 */
#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/time.h>
#include <sys/un.h>
#include <sys/wait.h>

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <thread>

#include "zarnik_test/process.h"
#include "ipc_test_util.h"
#include "libipc/ipc_client.h"
#include "libipc/ipc_server.h"
#include "zarnik_test/syslog_capture.h"

namespace {

using namespace ipc_test;
using zarnik_test::syslog_contains;

// What the server's handler saw; the handler has no user pointer.
struct Received {
	// The descriptors are plain numbers with no owner object; the fixture's TearDown closes them.
	uint32_t metadata;
	std::string payload;
	std::vector<int> fds;
};

// Guards g_received, which the server's thread fills while the test thread reads it.
std::mutex g_lock;
std::condition_variable g_cv;
std::vector<Received> g_received;

// Keeps the message and answers with metadata + 1 and the same payload.
void echo_handler(int sock, struct ipc_msg *msg)
{
	Received r;
	r.metadata = msg->hdr.metadata;
	// A message without payload has a null iov_base and leaves the string empty.
	if (msg->iov.iov_base)
		r.payload.assign(static_cast<char *>(msg->iov.iov_base), msg->iov.iov_len);
	for (int i = 0; i < msg->nr_fds; i++)
		r.fds.push_back(msg->fds[i]);
	// Built before r is moved into g_received, while its payload is still there to copy.
	OwnedMsg reply(msg->hdr.metadata + 1, r.payload);
	{
		std::lock_guard<std::mutex> g(g_lock);
		g_received.push_back(std::move(r));
		g_cv.notify_all();
	}
	// Sent after the record is stored, which round_trip relies on, and outside the lock, so a slow
	// send does not block the test's readers. The result is ignored because the client may have
	// hung up.
	ipc_msg_send(sock, &reply.msg);
}

size_t received_count()
{
	std::lock_guard<std::mutex> g(g_lock);
	return g_received.size();
}

// Gives up with false after 5 seconds. The predicate is tested before waiting, so messages that
// arrived earlier count too.
bool wait_received(size_t n)
{
	std::unique_lock<std::mutex> g(g_lock);
	return g_cv.wait_for(g, std::chrono::seconds(5), [&] { return g_received.size() >= n; });
}

class IpcServerTest : public testing::Test {
protected:
	TempDir dir;
	// Built from dir, which must therefore stay declared before it.
	std::string path = dir.file("ha_ipc");
	struct ipc_server_ctx *server = nullptr;

	void SetUp() override
	{
		zarnik_test::syslog_clear();
		{
			// Cleared before the server starts, while no handler of this test can be adding
			// entries.
			std::lock_guard<std::mutex> g(g_lock);
			g_received.clear();
		}
		server = ipc_server_init(path.c_str(), echo_handler);
		ASSERT_NE(server, nullptr);
	}
	void TearDown() override
	{
		// Stops the server first so that no handler adds descriptors during the loop below. The
		// pointer is null when a test has already shut the server down.
		ipc_server_uninit(server);
		std::lock_guard<std::mutex> g(g_lock);
		for (auto &r : g_received)
			for (int fd : r.fds)
				close(fd);
	}

	// Sends one message and waits for the echo; true when it came back.
	bool round_trip(int sock, uint32_t metadata, const std::string &payload)
	{
		size_t before = received_count();
		OwnedMsg tx(metadata, payload);
		// A full send returns header plus payload: 9 for the one-byte "a".
		if (ipc_msg_send(sock, &tx.msg) != static_cast<int>(8 + payload.size()))
			return false;
		struct ipc_msg rx;
		ipc_msg_reset(&rx);
		int ret = ipc_msg_recv(sock, &rx);
		bool ok = ret > 0 && rx.hdr.metadata == metadata + 1 &&
			  std::string(static_cast<char *>(rx.iov.iov_base), rx.iov.iov_len) == payload;
		release(&rx);
		// The exact count shows that the handler ran once for this message. It holds only while no
		// other client is sending.
		return ok && received_count() == before + 1;
	}
};

TEST_F(IpcServerTest, SocketIsPrivateToItsOwner)
{
	struct stat st;
	ASSERT_EQ(stat(path.c_str(), &st), 0);
	EXPECT_TRUE(S_ISSOCK(st.st_mode));
	// The mask drops the file type bits, leaving read and write for the owner and nothing for
	// group or others.
	EXPECT_EQ(st.st_mode & 0777, 0600u);
	EXPECT_EQ(st.st_uid, geteuid());
}

TEST_F(IpcServerTest, HandlerGetsPayloadAndDescriptorsAndCanReply)
{
	int s = connect_unix(path);
	ASSERT_GE(s, 0);
	Pipe p;
	OwnedMsg tx(41, "{\"k\":1}", {p.wr});
	ASSERT_EQ(ipc_msg_send(s, &tx.msg), 15);
	struct ipc_msg rx;
	ipc_msg_reset(&rx);
	ASSERT_EQ(ipc_msg_recv(s, &rx), 15);
	EXPECT_EQ(rx.hdr.metadata, 42u);
	release(&rx);

	ASSERT_TRUE(wait_received(1));
	// Held to the end of the test body, which is fine as no further message is sent that would
	// make the handler wait for it.
	std::lock_guard<std::mutex> g(g_lock);
	EXPECT_EQ(g_received[0].payload, "{\"k\":1}");
	ASSERT_EQ(g_received[0].fds.size(), 1u);
	EXPECT_EQ(write(g_received[0].fds[0], "h", 1), 1);
	char c = 0;
	EXPECT_EQ(read(p.rd, &c, 1), 1);
	EXPECT_EQ(c, 'h');
	close(s);
	// The server's thread notices the close in its own time, so the log is polled.
	EXPECT_TRUE(wait_until([] { return syslog_contains("Client closed"); }));
}

TEST_F(IpcServerTest, MessageSentJustBeforeHangUpIsDelivered)
{
	int s = connect_unix(path);
	ASSERT_GE(s, 0);
	for (uint32_t i = 0; i < 3; i++) {
		OwnedMsg tx(i, "last words");
		ASSERT_GT(ipc_msg_send(s, &tx.msg), 0);
	}
	// Data and hang-up can now be pending together; the server has to read all three messages
	// before it acts on the hang-up.
	close(s);
	ASSERT_TRUE(wait_received(3));
}

TEST_F(IpcServerTest, SecondClientDisplacesTheFirst)
{
	int a = connect_unix(path);
	ASSERT_GE(a, 0);
	// The round trip proves that the first client was accepted. It also leaves nothing unread, so
	// the later close arrives as end of stream and not as a reset.
	ASSERT_TRUE(round_trip(a, 1, "a"));
	int b = connect_unix(path);
	ASSERT_GE(b, 0);
	ASSERT_TRUE(round_trip(b, 2, "b"));
	struct ipc_msg rx;
	ipc_msg_reset(&rx);
	EXPECT_EQ(ipc_msg_recv(a, &rx), 0); // closed by the server
	close(a);
	close(b);
}

TEST_F(IpcServerTest, BrokenStreamIsClosedAndServerKeepsServing)
{
	int bad = connect_unix(path);
	ASSERT_GE(bad, 0);
	std::string hdr = header_bytes(1, IPC_MSG_MAX_PAYLOAD + 1);
	ASSERT_EQ(send_raw(bad, hdr.data(), hdr.size()), 8);
	char c;
	EXPECT_EQ(read(bad, &c, 1), 0);
	EXPECT_TRUE(syslog_contains("Failed to recv IPC msg"));
	close(bad);

	// A new connection is needed: after a bad header there is no telling where the next message
	// starts in the old stream.
	int good = connect_unix(path);
	ASSERT_GE(good, 0);
	EXPECT_TRUE(round_trip(good, 5, "fine"));
	close(good);
}

// With no descriptor left for a new connection, the server does not retry
// it in a loop: it logs once, pauses accepting, and takes the client once
// descriptors are free again.
TEST_F(IpcServerTest, RunningOutOfDescriptorsPausesAccepting)
{
	// Created before the table is filled, since connect_unix would need a new descriptor at that
	// point.
	int client = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
	ASSERT_GE(client, 0);
	int devnull = open("/dev/null", O_RDONLY | O_CLOEXEC);
	ASSERT_GE(devnull, 0);
	struct rlimit old;
	ASSERT_EQ(getrlimit(RLIMIT_NOFILE, &old), 0);
	struct rlimit low = old;
	low.rlim_cur = 512;
	ASSERT_EQ(setrlimit(RLIMIT_NOFILE, &low), 0);
	std::vector<int> filler;
	// Server and test share one descriptor table, so using up every number here makes the server's
	// accept fail as well.
	for (int fd; (fd = dup(devnull)) >= 0;)
		filler.push_back(fd);
	// Saved at once, before later calls can overwrite errno.
	const int err = errno;

	struct sockaddr_un addr = {};
	addr.sun_family = AF_UNIX;
	strncpy(addr.sun_path, path.c_str(), sizeof(addr.sun_path) - 1);
	// Succeeds without an accept, because the kernel queues the connection on the listening
	// socket.
	const int connected = connect(client, reinterpret_cast<struct sockaddr *>(&addr), sizeof(addr));
	// Long enough for a server that retried in a loop to log the failure many times.
	std::this_thread::sleep_for(std::chrono::milliseconds(300));
	size_t failures = 0;
	for (const auto &r : zarnik_test::syslog_records())
		failures += r.text.find("Failed to accept connection") != std::string::npos;

	// Released before the checks, so that a failing ASSERT does not leave later tests without
	// descriptors.
	for (int fd : filler)
		close(fd);
	close(devnull);
	ASSERT_EQ(setrlimit(RLIMIT_NOFILE, &old), 0);
	ASSERT_EQ(err, EMFILE);
	ASSERT_EQ(connected, 0);
	EXPECT_EQ(failures, 1u);
	EXPECT_TRUE(syslog_contains("Failed to accept connection, err(Too many open files)"));

	EXPECT_TRUE(round_trip(client, 9, "served at last"));
	EXPECT_TRUE(syslog_contains("Accepted a connection after"));
	close(client);
}

// A peer that stops reading cannot hold the server's thread in a send.
TEST(IpcServerSend, DataConnectionSendsTimeOut)
{
	TempDir dir;
	const std::string path = dir.file("ha_ipc");
	// Static because the handler must be a lambda without captures to convert to a function
	// pointer.
	static struct timeval seen;
	seen = {};
	struct ipc_server_ctx *server = ipc_server_init(path.c_str(), [](int sock, struct ipc_msg *) {
		socklen_t len = sizeof(seen);
		getsockopt(sock, SOL_SOCKET, SO_SNDTIMEO, &seen, &len);
		// Taken after seen is written, so the test thread sees the value once wait_received has
		// returned.
		std::lock_guard<std::mutex> g(g_lock);
		g_received.push_back({});
		g_cv.notify_all();
	});
	ASSERT_NE(server, nullptr);
	{
		std::lock_guard<std::mutex> g(g_lock);
		// TearDown closes the stored descriptors but keeps the entries, and one left over would
		// satisfy wait_received(1) at once.
		g_received.clear();
	}
	int s = connect_unix(path);
	ASSERT_GE(s, 0);
	OwnedMsg tx(1, "x");
	ASSERT_GT(ipc_msg_send(s, &tx.msg), 0);
	EXPECT_TRUE(wait_received(1));
	ipc_server_uninit(server);
	close(s);
	EXPECT_EQ(seen.tv_sec, IPC_SERVER_SEND_TIMEOUT_SEC);
	EXPECT_EQ(seen.tv_usec, 0);
}

TEST_F(IpcServerTest, UninitClosesTheClientAndKeepsTheFile)
{
	int s = connect_unix(path);
	ASSERT_GE(s, 0);
	ASSERT_TRUE(round_trip(s, 1, "x"));
	ipc_server_uninit(server);
	// Keeps TearDown from shutting the same server down twice.
	server = nullptr;
	char c;
	EXPECT_EQ(read(s, &c, 1), 0);
	close(s);
	struct stat st;
	// The file may stay, since a new server replaces whatever it finds at its path.
	EXPECT_EQ(stat(path.c_str(), &st), 0);
}

TEST_F(IpcServerTest, PeerOfAnotherUserIsRefused)
{
	if (geteuid() != 0)
		GTEST_SKIP() << "needs root to run a peer as another user";
	const uid_t nobody = 65534;
	int owner = connect_unix(path);
	ASSERT_GE(owner, 0);
	ASSERT_TRUE(round_trip(owner, 1, "mine"));

	// mkdtemp creates the directory with mode 0700. Others need search permission on it, or the
	// EACCES below would come from the directory and say nothing about the socket file.
	ASSERT_EQ(chmod(dir.path().c_str(), 0711), 0);
	// The socket file alone keeps another user out.
	EXPECT_EQ(zarnik_test::run_as(nobody, [&] {
			  int s = connect_unix(path);
			  return s < 0 && errno == EACCES ? 0 : 1;
		  }),
		  0);

	// Past the file mode, the peer credentials still refuse it.
	ASSERT_EQ(chmod(path.c_str(), 0666), 0);
	// The result tells failures apart: 2 means the connect failed, 3 that the server did not hang
	// up.
	EXPECT_EQ(zarnik_test::run_as(nobody, [&] {
			  int s = connect_unix(path);
			  if (s < 0)
				  return 2;
			  std::string bytes = header_bytes(7, 0);
			  send_raw(s, bytes.data(), bytes.size());
			  // Closed without a reply; the unread header makes it a reset.
			  char c;
			  ssize_t n = read(s, &c, 1);
			  return n == 0 || (n < 0 && errno == ECONNRESET) ? 0 : 3;
		  }),
		  0);
	EXPECT_TRUE(wait_until([] { return syslog_contains("Refused IPC peer"); }));
	EXPECT_TRUE(syslog_contains("uid 65534"));

	// The current client was not displaced.
	EXPECT_TRUE(round_trip(owner, 3, "still mine"));
	// Just the owner's messages 1 and 3; the header with metadata 7 did not reach the handler.
	EXPECT_EQ(received_count(), 2u);
	close(owner);
}

// A server running as another user still serves root (the controller may run
// as root while the daemon does not).
TEST(IpcServerPeer, RootPeerIsAcceptedByAServerOfAnotherUser)
{
	if (geteuid() != 0)
		GTEST_SKIP() << "needs root to run the server as another user";
	const uid_t nobody = 65534;
	TempDir dir;
	// The server creates its socket file after giving up root, so its user must own the directory.
	ASSERT_EQ(chown(dir.path().c_str(), nobody, nobody), 0);
	const std::string path = dir.file("sock");
	int ready[2], done[2];
	ASSERT_EQ(pipe(ready), 0);
	ASSERT_EQ(pipe(done), 0);
	pid_t pid = fork();
	if (pid == 0) {
		close(ready[0]);
		// If the child kept this end, its read on done would not see end of file when the parent
		// closes its own copy.
		close(done[1]);
		// The group goes first, as the process may no longer change it after giving up root. The
		// child leaves through _exit so that it does not carry on with the parent's tests.
		if (setgid(nobody) || setuid(nobody))
			_exit(100);
		struct ipc_server_ctx *srv = ipc_server_init(path.c_str(), echo_handler);
		if (!srv)
			_exit(101);
		char c = 'r';
		if (write(ready[1], &c, 1) != 1)
			_exit(102);
		ssize_t n = read(done[0], &c, 1); /* until the parent is done */
		(void)n;
		size_t got = received_count();
		ipc_server_uninit(srv);
		_exit(got == 1 ? 0 : 103);
	}
	// With this copy closed, a child that dies early makes the read below return 0 instead of
	// blocking.
	close(ready[1]);
	close(done[0]);
	char c;
	ASSERT_EQ(read(ready[0], &c, 1), 1);
	int s = connect_unix(path);
	ASSERT_GE(s, 0);
	OwnedMsg tx(41, "as root");
	ASSERT_EQ(ipc_msg_send(s, &tx.msg), 8 + 7);
	struct ipc_msg rx;
	ipc_msg_reset(&rx);
	// A failure here must not return, since the child still has to be released and reaped.
	EXPECT_GT(ipc_msg_recv(s, &rx), 0) << "served";
	EXPECT_EQ(rx.hdr.metadata, 42u);
	release(&rx);
	close(s);
	// Ends the child's wait on done, so it must precede waitpid, which would otherwise block
	// forever.
	close(done[1]);
	int status = 0;
	waitpid(pid, &status, 0);
	EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
	close(ready[0]);
}

TEST(IpcServerInit, FailuresReturnNull)
{
	TempDir dir;
	zarnik_test::syslog_clear();
	// On Linux sun_path holds 108 bytes, fewer than the 120 characters of the name alone.
	std::string long_path = dir.path() + "/" + std::string(120, 'x');
	EXPECT_EQ(ipc_server_init(long_path.c_str(), echo_handler), nullptr);
	EXPECT_TRUE(syslog_contains("Failed to bind socket, err(File name too long)"));

	zarnik_test::syslog_clear();
	std::string missing = dir.file("no/such/dir/sock");
	EXPECT_EQ(ipc_server_init(missing.c_str(), echo_handler), nullptr);
	EXPECT_TRUE(syslog_contains("Failed to bind socket, err(No such file or directory)"));
}

TEST(IpcServerInit, ReplacesAStaleFile)
{
	TempDir dir;
	std::string path = dir.file("sock");
	// An ordinary file is enough here: bind fails on any existing path, so the server has to
	// remove it first.
	FILE *f = fopen(path.c_str(), "w");
	ASSERT_NE(f, nullptr);
	fclose(f);
	struct ipc_server_ctx *s = ipc_server_init(path.c_str(), echo_handler);
	ASSERT_NE(s, nullptr);
	int c = connect_unix(path);
	EXPECT_GE(c, 0);
	close(c);
	ipc_server_uninit(s);
}

} // namespace
