// tessard itself, started in the test's sandbox and driven over its socket
// by a raw IPC client.
#include <gtest/gtest.h>

#include <algorithm>
#include <csignal>
#include <cstring>
#include <dirent.h>
#include <fstream>
#include <functional>
#include <poll.h>
#include <sstream>
#include <string>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include "libipc/ipc_msg.h"
#include "zarnik_test/process.h"
#include "tessard_daemon.h"

using namespace tessard_test;

namespace {

const std::string kBase = "/opt/dravolin/drvn_zarnik";

std::string read_file(const std::string &path)
{
	std::ifstream in(path, std::ios::binary);
	std::stringstream ss;
	ss << in.rdbuf();
	return ss.str();
}

bool exists(const std::string &path)
{
	struct stat st;
	return lstat(path.c_str(), &st) == 0;
}

int dir_entries(const std::string &dir)
{
	int n = 0;
	if (DIR *d = opendir(dir.c_str())) {
		while (const dirent *e = readdir(d))
			n += strcmp(e->d_name, ".") != 0 && strcmp(e->d_name, "..") != 0;
		closedir(d);
	}
	return n;
}

const cJSON *member(const Reply &r, const char *name)
{
	return cJSON_GetObjectItemCaseSensitive(r.json, name);
}

int devices_in(const Reply &r)
{
	return cJSON_GetArraySize(member(r, "devices"));
}

class Tessard : public testing::Test {
protected:
	void SetUp() override { ASSERT_TRUE(daemon.start()) << daemon.log(); }
	void TearDown() override
	{
		if (daemon.pid() > 0) {
			EXPECT_EQ(daemon.stop(SIGTERM), 0) << daemon.log();
		}
	}
	// Saves `n` devices "dev-<i>", each with a memory file "sf-<i>" of its own.
	void save_devices(Client &c, int n, int first = 0)
	{
		for (int i = first; i < first + n; i++) {
			int fd = memfd("sf-" + std::to_string(i));
			ASSERT_TRUE(c.send(save_vq_info(device_json("dev-" + std::to_string(i), 0, i, 0, 0)), {fd}));
			close(fd);
		}
	}
	// Whether the daemon holds a memory file of that name.
	bool holds(const std::string &name) const
	{
		auto files = daemon.open_files();
		return std::find(files.begin(), files.end(), "/memfd:" + name + " (deleted)") != files.end();
	}

	Daemon daemon;
};

TEST(TessardStart, EmptiesTheHaDirectoryAndServesOwnerOnly)
{
	ASSERT_EQ(mkdir(kBase.c_str(), 0755), 0);
	ASSERT_EQ(mkdir((kBase + "/debugfs").c_str(), 0755), 0);
	ASSERT_EQ(mkdir(kHaDir, 0755), 0);
	std::ofstream(std::string(kHaDir) + "/old-dev") << "{}";
	std::ofstream(std::string(kHaDir) + "/.hidden") << "{}";
	ASSERT_EQ(mkdir((std::string(kHaDir) + "/sub").c_str(), 0755), 0);

	Daemon daemon;
	ASSERT_TRUE(daemon.start());
	EXPECT_FALSE(exists(std::string(kHaDir) + "/old-dev"));
	EXPECT_TRUE(exists(std::string(kHaDir) + "/.hidden"));
	EXPECT_TRUE(exists(std::string(kHaDir) + "/sub"));
	EXPECT_TRUE(daemon.logged("<6> [INFO]"));
	EXPECT_TRUE(daemon.logged("Start tessard "));

	struct stat st;
	ASSERT_EQ(stat(kSocket, &st), 0);
	EXPECT_TRUE(S_ISSOCK(st.st_mode));
	EXPECT_EQ(st.st_mode & 0777, 0600u);
	EXPECT_EQ(st.st_uid, geteuid());
	EXPECT_EQ(daemon.stop(SIGTERM), 0);
}

TEST(TessardStart, SocketThatCannotBeBoundEndsWith255)
{
	// A directory where the socket goes: it cannot be replaced.
	ASSERT_EQ(mkdir(kBase.c_str(), 0755), 0);
	ASSERT_EQ(mkdir(kSocket, 0755), 0);
	Daemon daemon;
	EXPECT_FALSE(daemon.start());
	EXPECT_EQ(daemon.early_exit(), 255);
	EXPECT_TRUE(daemon.logged("Failed to initialize HA"));
	EXPECT_TRUE(daemon.logged("Stop tessard"));
}

TEST_F(Tessard, SaveTwoDevicesThenQueryAllInfo)
{
	Client c;
	ASSERT_TRUE(c.connected());
	int mgr = memfd("mgr");
	int sf1 = memfd("sf-a");
	int sf2 = memfd("sf-b");
	const std::string dev1 = device_json("vuid-a", 0, 1, 2, 2, true);
	const std::string dev2 = device_json("vuid-b", 0, 2, 1, 1);
	ASSERT_TRUE(c.send(request("save", "emu_mgr_fd"), {mgr}));
	ASSERT_TRUE(c.send(save_vq_info(dev1), {sf1}));
	ASSERT_TRUE(c.send(save_vq_info(dev2), {sf2}));
	ASSERT_TRUE(c.send(request("query", "all_info")));

	auto replies = c.recv_reply();
	ASSERT_EQ(replies.size(), 1u) << daemon.log();
	const Reply &r = replies[0];
	EXPECT_EQ(r.metadata, 1u);
	// One NUL at the end, counted by the size.
	ASSERT_FALSE(r.payload.empty());
	EXPECT_EQ(r.payload.back(), '\0');
	EXPECT_EQ(r.payload.find('\0'), r.payload.size() - 1);
	ASSERT_NE(r.json, nullptr);
	EXPECT_EQ(r.payload.substr(0, r.payload.find("\"xka_res_shm_fd_valid\"")),
		  "{\"action\":\"query\",\"request_id\":\"0c0ffee0-0000-4000-8000-000000000001\","
		  "\"type\":\"all_info\",\"status\":\"successful\",\"emu_mgr_fd_valid\":true,");
	EXPECT_TRUE(cJSON_IsFalse(member(r, "xka_res_shm_fd_valid")));
	ASSERT_EQ(devices_in(r), 2);
	// Each device as it was saved, in saved order.
	char *d0 = cJSON_PrintUnformatted(cJSON_GetArrayItem(member(r, "devices"), 0));
	char *d1 = cJSON_PrintUnformatted(cJSON_GetArrayItem(member(r, "devices"), 1));
	EXPECT_EQ(std::string(d0), dev1);
	EXPECT_EQ(std::string(d1), dev2);
	cJSON_free(d0);
	cJSON_free(d1);
	// The manager's descriptor, then one per device: the same files.
	ASSERT_EQ(r.fds.size(), 3u);
	EXPECT_EQ(inode(r.fds[0]), inode(mgr));
	EXPECT_EQ(inode(r.fds[1]), inode(sf1));
	EXPECT_EQ(inode(r.fds[2]), inode(sf2));

	// The HA copies hold each device object, formatted.
	cJSON *copy = cJSON_Parse(read_file(std::string(kHaDir) + "/vuid-a").c_str());
	ASSERT_NE(copy, nullptr);
	char *t = cJSON_PrintUnformatted(copy);
	EXPECT_EQ(std::string(t), dev1);
	cJSON_free(t);
	cJSON_Delete(copy);
	EXPECT_NE(read_file(std::string(kHaDir) + "/vuid-b").find("\n\t\"vuid\":\t\"vuid-b\""), std::string::npos);

	// A lookup by VUID answers with that device and its descriptor alone.
	ASSERT_TRUE(c.send(request("query", "vq_info", ",\"vuid\":\"vuid-b\"")));
	auto one = c.recv_reply();
	ASSERT_EQ(one.size(), 1u);
	ASSERT_EQ(devices_in(one[0]), 1);
	ASSERT_EQ(one[0].fds.size(), 1u);
	EXPECT_EQ(inode(one[0].fds[0]), inode(sf2));
	ASSERT_TRUE(c.send(request("query", "vq_info", ",\"vuid\":\"nobody\"")));
	auto none = c.recv_reply();
	ASSERT_EQ(none.size(), 1u);
	EXPECT_EQ(devices_in(none[0]), 0);
	EXPECT_TRUE(none[0].fds.empty());

	// The manager's descriptor on its own.
	ASSERT_TRUE(c.send(request("query", "emu_mgr_fd")));
	auto m = c.recv_reply();
	ASSERT_EQ(m.size(), 1u);
	ASSERT_EQ(m[0].fds.size(), 1u);
	EXPECT_EQ(inode(m[0].fds[0]), inode(mgr));

	// Deleting everything empties the store and the HA directory.
	ASSERT_TRUE(c.send(request("delete", "all_info")));
	ASSERT_TRUE(c.send(request("query", "all_info")));
	auto empty = c.recv_reply();
	ASSERT_EQ(empty.size(), 1u);
	EXPECT_EQ(devices_in(empty[0]), 0);
	EXPECT_TRUE(empty[0].fds.empty());
	EXPECT_EQ(dir_entries(kHaDir), 0);
	EXPECT_FALSE(holds("mgr"));
	EXPECT_FALSE(holds("sf-a"));
	close(mgr);
	close(sf1);
	close(sf2);
}

TEST_F(Tessard, DuplicateSavesAreBothKept)
{
	Client c;
	const std::string dev = device_json("vuid-dup", 1, 0);
	int a = memfd("first");
	int b = memfd("second");
	ASSERT_TRUE(c.send(save_vq_info(dev), {a}));
	ASSERT_TRUE(c.send(save_vq_info(dev), {b}));
	ASSERT_TRUE(c.send(request("query", "all_info")));
	auto r = c.recv_reply();
	ASSERT_EQ(r.size(), 1u);
	EXPECT_EQ(devices_in(r[0]), 2);
	ASSERT_EQ(r[0].fds.size(), 2u);
	EXPECT_EQ(inode(r[0].fds[0]), inode(a));
	EXPECT_EQ(inode(r[0].fds[1]), inode(b));
	EXPECT_TRUE(daemon.logged("Debugfs file for dev vuid-dup already exists"));
	EXPECT_TRUE(daemon.logged("Failed to save into file for device vuid-dup, ret(-17)"));

	// A lookup and a delete find the one saved last.
	ASSERT_TRUE(c.send(request("delete", "vq_info", ",\"vuid\":\"vuid-dup\"")));
	ASSERT_TRUE(c.send(request("query", "all_info")));
	auto after = c.recv_reply();
	ASSERT_EQ(after.size(), 1u);
	ASSERT_EQ(after[0].fds.size(), 1u);
	EXPECT_EQ(inode(after[0].fds[0]), inode(a));
	EXPECT_FALSE(holds("second"));
	close(a);
	close(b);
}

TEST_F(Tessard, DeletesOfUnknownVuidsChangeNothing)
{
	Client c;
	save_devices(c, 1);
	ASSERT_TRUE(c.send(request("delete", "vq_info", ",\"vuid\":\"not-here\"")));
	ASSERT_TRUE(c.send(request("delete", "vq_info")));
	ASSERT_TRUE(c.send(request("query", "all_info")));
	auto r = c.recv_reply();
	ASSERT_EQ(r.size(), 1u);
	EXPECT_EQ(devices_in(r[0]), 1);
	EXPECT_TRUE(daemon.logged("Device with vuid: not-here not found"));
	EXPECT_TRUE(daemon.logged("Invalid delete device command"));
	EXPECT_TRUE(exists(std::string(kHaDir) + "/dev-0"));
}

struct Split {
	int devices;
	std::vector<int> per_message; /* devices in each message */
	std::vector<int> fds;         /* descriptors in each message */
};

class TessardSplit : public Tessard, public testing::WithParamInterface<Split> {};

// With the manager's and the shared-memory descriptors, 251 devices fill the
// first message's 253 slots.
TEST_P(TessardSplit, AllInfoRepliesFillAtMost253Slots)
{
	const Split &p = GetParam();
	Client c;
	int mgr = memfd("mgr");
	int shm = memfd("shm");
	ASSERT_TRUE(c.send(request("save", "emu_mgr_fd"), {mgr}));
	ASSERT_TRUE(c.send(request("save", "provider_info", ",\"xka_res_shm_fd_valid\":true"), {shm}));
	save_devices(c, p.devices);
	ASSERT_TRUE(c.send(request("query", "all_info")));
	auto r = c.recv_reply();
	ASSERT_EQ(r.size(), p.per_message.size()) << daemon.log();
	int next = 0;
	for (size_t i = 0; i < r.size(); i++) {
		EXPECT_EQ(r[i].metadata, i + 1 == r.size() ? 1u : 0u);
		EXPECT_TRUE(cJSON_IsTrue(member(r[i], "xka_res_shm_fd_valid")));
		ASSERT_EQ(devices_in(r[i]), p.per_message[i]);
		ASSERT_EQ(r[i].fds.size(), static_cast<size_t>(p.fds[i]));
		size_t slot = 0;
		if (i == 0) {
			EXPECT_EQ(inode(r[i].fds[0]), inode(mgr));
			EXPECT_EQ(inode(r[i].fds[1]), inode(shm));
			slot = 2;
		}
		// Device k's descriptor is the file saved with it.
		for (const cJSON *d = member(r[i], "devices")->child; d; d = d->next, slot++, next++) {
			EXPECT_STREQ(cJSON_GetStringValue(cJSON_GetObjectItem(d, "vuid")),
				     ("dev-" + std::to_string(next)).c_str());
			std::string link = "/proc/self/fd/" + std::to_string(r[i].fds[slot]);
			char target[256] = {};
			ASSERT_GT(readlink(link.c_str(), target, sizeof(target) - 1), 0);
			EXPECT_EQ(std::string(target), "/memfd:sf-" + std::to_string(next) + " (deleted)");
		}
	}
	EXPECT_EQ(next, p.devices);
	close(mgr);
	close(shm);
}

INSTANTIATE_TEST_SUITE_P(Tessard, TessardSplit,
			 testing::Values(Split{300, {251, 49}, {253, 49}}, Split{251, {251, 0}, {253, 0}},
					 Split{3, {3}, {5}}),
			 [](const testing::TestParamInfo<Split> &i) { return std::to_string(i.param.devices) + "Devices"; });

// Device k of a reply, by its VUID, and whether its descriptor is the file
// saved with it (same device and inode).
void expect_device(const Reply &r, const cJSON *dev, size_t slot, int k, int saved_fd)
{
	EXPECT_STREQ(cJSON_GetStringValue(cJSON_GetObjectItem(dev, "vuid")), ("dev-" + std::to_string(k)).c_str());
	ASSERT_LT(slot, r.fds.size());
	struct stat got = {}, want = {};
	ASSERT_EQ(fstat(r.fds[slot], &got), 0);
	ASSERT_EQ(fstat(saved_fd, &want), 0);
	EXPECT_EQ(got.st_dev, want.st_dev) << "device " << k;
	EXPECT_EQ(got.st_ino, want.st_ino) << "device " << k;
}

// 140 devices of 256 queue pairs print to more than the 16 MiB an IPC
// message may carry: the reply is split by size, each device in one message
// with its own descriptor.
TEST_F(Tessard, AllInfoOverThePayloadLimitIsSplitBySize)
{
	constexpr int kDevices = 140;
	Client c;
	std::vector<int> saved;
	for (int i = 0; i < kDevices; i++) {
		saved.push_back(memfd("sf-" + std::to_string(i)));
		ASSERT_TRUE(c.send(save_vq_info(device_json("dev-" + std::to_string(i), 0, i, 256, 256, false, true)),
				   {saved.back()}));
	}
	ASSERT_TRUE(c.send(request("query", "all_info")));
	auto r = c.recv_reply();
	ASSERT_GE(r.size(), 2u) << daemon.log();
	int next = 0;
	for (size_t i = 0; i < r.size(); i++) {
		EXPECT_EQ(r[i].metadata, i + 1 == r.size() ? 1u : 0u);
		EXPECT_LE(r[i].payload.size(), IPC_MSG_MAX_PAYLOAD);
		ASSERT_NE(r[i].json, nullptr);
		EXPECT_STREQ(cJSON_GetStringValue(member(r[i], "status")), "successful");
		ASSERT_EQ(r[i].fds.size(), static_cast<size_t>(devices_in(r[i])));
		size_t slot = 0;
		for (const cJSON *d = member(r[i], "devices")->child; d && next < kDevices; d = d->next, slot++, next++)
			expect_device(r[i], d, slot, next, saved[static_cast<size_t>(next)]);
	}
	EXPECT_EQ(next, kDevices);
	for (int fd : saved)
		close(fd);
}

// A peer that asks and never reads fills its socket: the daemon's send gives
// up, the connection is dropped, and the next controller is served.
TEST_F(Tessard, PeerThatNeverReadsDoesNotHoldTheDaemon)
{
	Client stuck;
	for (int i = 0; i < 4; i++) {
		int fd = memfd("sf-" + std::to_string(i));
		ASSERT_TRUE(stuck.send(save_vq_info(device_json("dev-" + std::to_string(i), 0, i, 256, 256, false, true)),
				       {fd}));
		close(fd);
	}
	for (int i = 0; i < 8; i++)
		ASSERT_TRUE(stuck.send(request("query", "all_info")));
	// The first reply, larger than the socket's buffer, has begun: the
	// daemon is in its send.
	struct pollfd replying = {stuck.sock(), POLLIN, 0};
	ASSERT_EQ(poll(&replying, 1, 10000), 1);

	Client next;
	ASSERT_TRUE(next.connected());
	ASSERT_TRUE(next.send(request("query", "all_info")));
	auto r = next.recv_reply();
	ASSERT_EQ(r.size(), 1u) << daemon.log();
	EXPECT_EQ(devices_in(r[0]), 4);
	EXPECT_EQ(r[0].fds.size(), 4u);
	EXPECT_TRUE(daemon.logged("Failed to send reply"));
}

// Stored descriptors stop short of the process's limit: a restarting
// controller can still connect and retrieve them, and the daemon does not
// spin on a connection it cannot take.
TEST(TessardLimits, FullStoreStillServesTheNextController)
{
	constexpr rlim_t kLimit = 400;
	Daemon daemon;
	DaemonOptions opt;
	opt.fd_soft = opt.fd_hard = kLimit;
	ASSERT_TRUE(daemon.start(opt)) << daemon.log();
	int saves = 0;
	{
		Client c;
		ASSERT_TRUE(c.send(request("query", "emu_mgr_fd")));
		ASSERT_EQ(c.recv_reply().size(), 1u); /* the connection is the daemon's */
		// As many saves as the daemon has descriptors left: each brings one.
		saves = static_cast<int>(kLimit - daemon.open_files().size());
		for (int i = 0; i < saves; i++) {
			int fd = memfd("sf-" + std::to_string(i));
			ASSERT_TRUE(c.send(save_vq_info(device_json("dev-" + std::to_string(i), 0, i, 0, 0)), {fd}));
			close(fd);
		}
		ASSERT_TRUE(c.send(request("query", "emu_mgr_fd")));
		ASSERT_EQ(c.recv_reply().size(), 1u); /* every save was handled */

		// The saving controller is still connected when the next one comes.
		Client next;
		ASSERT_TRUE(next.connected());
		ASSERT_TRUE(next.send(request("query", "all_info")));
		auto r = next.recv_reply();
		ASSERT_EQ(r.size(), 1u);
		const int stored = devices_in(r[0]);
		EXPECT_GT(stored, 0);
		EXPECT_LT(stored, saves);
		EXPECT_EQ(r[0].fds.size(), static_cast<size_t>(stored));
		EXPECT_TRUE(daemon.logged("Save of device dev-" + std::to_string(stored) + " refused"));
	}
	// Every line logged came from a message; none repeats without end.
	const std::string log = daemon.log();
	EXPECT_LT(std::count(log.begin(), log.end(), '\n'), saves + 100);
	EXPECT_EQ(daemon.stop(SIGTERM), 0);
}

TEST(TessardLimits, SoftDescriptorLimitIsRaisedToTheHardOne)
{
	Daemon daemon;
	DaemonOptions opt;
	opt.fd_soft = 256;
	opt.fd_hard = 2048;
	ASSERT_TRUE(daemon.start(opt)) << daemon.log();
	std::ifstream limits("/proc/" + std::to_string(daemon.pid()) + "/limits");
	std::string line;
	bool found = false;
	while (std::getline(limits, line))
		if (line.rfind("Max open files", 0) == 0) {
			found = true;
			std::istringstream in(line.substr(strlen("Max open files")));
			long soft = 0, hard = 0;
			in >> soft >> hard;
			EXPECT_EQ(soft, 2048);
			EXPECT_EQ(hard, 2048);
		}
	EXPECT_TRUE(found);
	EXPECT_EQ(daemon.stop(SIGTERM), 0);
}

// The HA copies are kept for inspection only: one flush for a delete of
// everything, not one per device.
TEST(TessardFlush, DeleteOfAllInfoFlushesOnce)
{
	const std::string sync_log = "/tmp/tessard-sync-" + std::to_string(getpid());
	unlink(sync_log.c_str());
	Daemon daemon;
	DaemonOptions opt;
	opt.env.push_back("TESSARD_TEST_SYNC_LOG=" + sync_log);
	ASSERT_TRUE(daemon.start(opt));
	Client c;
	for (int i = 0; i < 20; i++) {
		int fd = memfd("sf-" + std::to_string(i));
		ASSERT_TRUE(c.send(save_vq_info(device_json("dev-" + std::to_string(i), 0, i, 0, 0)), {fd}));
		close(fd);
	}
	ASSERT_TRUE(c.send(request("delete", "all_info")));
	ASSERT_TRUE(c.send(request("query", "all_info")));
	auto r = c.recv_reply(); /* the delete has been handled */
	ASSERT_EQ(r.size(), 1u);
	EXPECT_EQ(devices_in(r[0]), 0);
	EXPECT_EQ(dir_entries(kHaDir), 0);
	const std::string syncs = read_file(sync_log);
	EXPECT_EQ(std::count(syncs.begin(), syncs.end(), '\n'), 1);
	EXPECT_EQ(daemon.stop(SIGTERM), 0);
	unlink(sync_log.c_str());
}

// A crash report that cannot finish (the crash came inside the allocator it
// needs) still ends the process, which then holds no descriptor.
TEST(TessardCrash, ReportThatHangsStillEndsTheProcess)
{
	Daemon daemon;
	DaemonOptions opt;
	opt.env.push_back("TESSARD_TEST_CRASH_HANG=1");
	ASSERT_TRUE(daemon.start(opt));
	ASSERT_EQ(kill(daemon.pid(), SIGSEGV), 0);
	EXPECT_EQ(daemon.wait_exit(15), 128 + SIGALRM) << daemon.log();
}

TEST_F(Tessard, SigtermStopsWithStatus0)
{
	EXPECT_EQ(kill(daemon.pid(), SIGPIPE), 0);
	ASSERT_TRUE(daemon.wait_logged("Signal SIGPIPE received"));
	Client c;
	ASSERT_TRUE(c.send(request("query", "emu_mgr_fd")));
	EXPECT_EQ(c.recv_reply().size(), 1u) << "still serving after SIGPIPE";

	pid_t pid = daemon.pid();
	EXPECT_EQ(daemon.stop(SIGTERM), 0);
	// Reported by the main loop, not by the signal handler.
	EXPECT_TRUE(daemon.logged("zarnik_ha_signal_poll: Signal SIGTERM received"));
	EXPECT_TRUE(daemon.logged("pid(" + std::to_string(pid) + "): Kill tessard"));
	EXPECT_TRUE(daemon.logged("Stop tessard"));
}

TEST_F(Tessard, SigintStopsWithStatus0)
{
	EXPECT_EQ(daemon.stop(SIGINT), 0);
	EXPECT_TRUE(daemon.logged("Stop tessard child, status 0"));
}

TEST_F(Tessard, CrashSignalLogsABacktraceAndAborts)
{
	EXPECT_EQ(daemon.stop(SIGSEGV), 128 + SIGABRT);
	EXPECT_TRUE(daemon.logged("Call Trace:"));
	EXPECT_TRUE(daemon.logged("#1 "));
}

TEST_F(Tessard, PeerOfAnotherUserIsRefused)
{
	if (geteuid() != 0)
		GTEST_SKIP() << "needs root to run a peer as another user";
	const uid_t nobody = 65534;
	Client owner;
	ASSERT_TRUE(owner.connected());
	// The socket's mode keeps another user out...
	ASSERT_EQ(chmod(kBase.c_str(), 0755), 0);
	EXPECT_EQ(zarnik_test::run_as(nobody, [] { return Client().connected() ? 1 : 0; }), 0);
	// ...and past it, the peer's credentials do: its save is never read.
	ASSERT_EQ(chmod(kSocket, 0666), 0);
	EXPECT_EQ(zarnik_test::run_as(nobody, [] {
			  Client c;
			  if (!c.connected())
				  return 2;
			  int fd = memfd("intruder");
			  c.send(save_vq_info(device_json("intruder", 0, 0)), {fd});
			  c.send(request("delete", "all_info"));
			  Reply r;
			  return c.recv(r) ? 3 : 0;
		  }),
		  0);
	EXPECT_TRUE(daemon.wait_logged("Refused IPC peer"));
	EXPECT_TRUE(daemon.logged("uid 65534"));

	// The owner's connection is still the one served, and nothing changed.
	ASSERT_TRUE(owner.send(request("query", "all_info")));
	auto r = owner.recv_reply();
	ASSERT_EQ(r.size(), 1u);
	EXPECT_EQ(devices_in(r[0]), 0);
	EXPECT_FALSE(exists(std::string(kHaDir) + "/intruder"));
}

// VUIDs name the HA copies: none may lead out of the HA directory.
TEST_F(Tessard, VuidsThatAreNotOneFileNameAreRefused)
{
	std::ofstream(kBase + "/debugfs/x") << "keep";
	std::ofstream(kBase + "/x") << "keep";
	Client c;
	for (const char *vuid : {"../x", "../../x", "..", ".", "", "a/b", ".hidden"}) {
		int fd = memfd(std::string("bad-") + vuid);
		ASSERT_TRUE(c.send(save_vq_info(device_json(vuid, 0, 0)), {fd}));
		close(fd);
		ASSERT_TRUE(c.send(request("delete", "vq_info", std::string(",\"vuid\":\"") + vuid + "\"")));
	}
	ASSERT_TRUE(c.send(request("query", "all_info")));
	auto r = c.recv_reply();
	ASSERT_EQ(r.size(), 1u);
	EXPECT_EQ(devices_in(r[0]), 0);
	EXPECT_TRUE(r[0].fds.empty());
	EXPECT_TRUE(daemon.logged("Missing or invalid VUID"));
	EXPECT_EQ(read_file(kBase + "/debugfs/x"), "keep");
	EXPECT_EQ(read_file(kBase + "/x"), "keep");
	EXPECT_EQ(dir_entries(kHaDir), 0);
	// The descriptors of the refused saves were not kept.
	for (const auto &f : daemon.open_files())
		EXPECT_EQ(f.find("/memfd:bad-"), std::string::npos) << f;
}

// What a save brings and the daemon does not keep is closed at once.
TEST_F(Tessard, DescriptorsNotKeptAreClosed)
{
	Client c;
	int mgr1 = memfd("mgr-1"), mgr2 = memfd("mgr-2");
	int shm1 = memfd("shm-1"), shm2 = memfd("shm-2");
	int extra = memfd("extra");
	int good = memfd("good"), bad = memfd("bad"), after = memfd("after");
	ASSERT_TRUE(c.send(request("save", "emu_mgr_fd"), {mgr1}));
	ASSERT_TRUE(c.send(request("save", "emu_mgr_fd"), {mgr2, extra}));
	ASSERT_TRUE(c.send(request("save", "provider_info", ",\"xka_res_shm_fd_valid\":true"), {shm1}));
	ASSERT_TRUE(c.send(request("save", "provider_info", ",\"xka_res_shm_fd_valid\":true"), {shm2}));
	// The second element is malformed: it and the one after it are not stored.
	std::string bad_dev = "{\"vuid\":\"bad\",\"dev_type\":\"VF\",\"pf_id\":0,\"vf_id\":1,\"sq_count\":2,"
			      "\"sqs\":[],\"rq_count\":0,\"rqs\":[]}";
	ASSERT_TRUE(c.send(request("save", "vq_info",
				   ",\"devices\":[" + device_json("good", 0, 0) + "," + bad_dev + "," +
					   device_json("after", 0, 2) + "]"),
			   {good, bad, after}));
	// A message of a type the daemon does not know keeps nothing either.
	ASSERT_TRUE(c.send(request("save", "no_such_type"), {extra}));
	ASSERT_TRUE(c.send(request("query", "all_info")));
	auto r = c.recv_reply();
	ASSERT_EQ(r.size(), 1u);
	EXPECT_EQ(devices_in(r[0]), 1);
	EXPECT_TRUE(daemon.logged("Got save with out delete: emu_mgr_cmd_fd"));
	EXPECT_TRUE(daemon.logged("Got save without delete: dev_provider_info"));
	EXPECT_TRUE(daemon.logged("Incorrect sq_num (2) and array size (0)"));
	EXPECT_TRUE(daemon.logged("Failed to unpack sqs for device pf 0, vf 1"));
	for (const char *kept : {"mgr-1", "shm-1", "good"})
		EXPECT_TRUE(holds(kept)) << kept;
	for (const char *dropped : {"mgr-2", "shm-2", "extra", "bad", "after"})
		EXPECT_FALSE(holds(dropped)) << dropped;
	for (int fd : {mgr1, mgr2, shm1, shm2, extra, good, bad, after})
		close(fd);
}

TEST_F(Tessard, MalformedMessagesAreIgnored)
{
	Client c;
	ASSERT_TRUE(c.send("not json"));
	ASSERT_TRUE(c.send("{\"type\":\"all_info\"}"));
	ASSERT_TRUE(c.send("{\"action\":\"query\"}"));
	ASSERT_TRUE(c.send(request("restart", "all_info")));
	ASSERT_TRUE(c.send(request("query", "provider_info")));
	ASSERT_TRUE(c.send("{\"action\":\"query\",\"type\":\"all_info\"}"));
	ASSERT_TRUE(c.send(request("query", "all_info")));
	auto r = c.recv_reply();
	ASSERT_EQ(r.size(), 1u) << "one reply: only the last query is answered";
	EXPECT_TRUE(daemon.logged("Unsupported action restart"));
	EXPECT_TRUE(daemon.logged("Invalid or missing request ID"));
}

} // namespace
