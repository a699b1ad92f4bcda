// The controller's HA client against the real tessard in the test's sandbox,
// and against a scripted server where a reply must be one the daemon never
// gives.
#include <gtest/gtest.h>

#include <atomic>
#include <cjson/cJSON.h>
#include <cstring>
#include <dirent.h>
#include <string>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <thread>
#include <unistd.h>
#include <vector>

#include <infiniband/verbs.h>
#include <libipc/ipc_msg.h>
#include <plix/plix_context.h>
#include <vnet_io_engine/zarnik_ha_prov.h>
#include <vnet_io_engine/zarnik_vq.h>
#include <vnet_sf_mgmt/vnet_sf_context.h>
#include <zarnik/zarnik_config.h>
#include <zarnik/zarnik_types.h>
#include <zarnik_ha/zarnik_ha_client.h>

#include "tessard_daemon.h"
#include "zarnik_test/process.h"
#include "zarnik_test/syslog_capture.h"

using namespace tessard_test;
using zarnik_test::syslog_contains;
using zarnik_test::syslog_text;

namespace {

// Open descriptors of this process.
int open_fds()
{
	int n = 0;
	DIR *d = opendir("/proc/self/fd");
	if (!d)
		return -1;
	while (struct dirent *e = readdir(d))
		n += e->d_name[0] != '.';
	closedir(d);
	return n - 1; /* the directory's own */
}

// Open descriptors of this process on memory files named `name`.
int memfds_open(const std::string &name)
{
	int n = 0;
	DIR *d = opendir("/proc/self/fd");
	if (!d)
		return -1;
	const std::string want = "/memfd:" + name + " ";
	while (struct dirent *e = readdir(d)) {
		char target[256] = {};
		const std::string link = std::string("/proc/self/fd/") + e->d_name;
		if (readlink(link.c_str(), target, sizeof(target) - 1) > 0 && want == std::string(target).substr(0, want.size()))
			n++;
	}
	closedir(d);
	return n;
}

ino_t inode_of(int fd)
{
	struct stat st = {};
	return fstat(fd, &st) == 0 ? st.st_ino : 0;
}

zarnik_ha_dev_info *record(zarnik_ha_info &hi, const char *vuid)
{
	zarnik_ha_dev_info *info = nullptr;
	HASH_FIND_STR(hi.dev_info, vuid, info);
	return info;
}

// A controller's HA state with short waits; released whatever the test did.
class HaClient : public testing::Test {
protected:
	void SetUp() override
	{
		saved_ = zarnik::ha::timing_in_force;
		zarnik_test::syslog_clear();
	}
	void TearDown() override
	{
		if (ha.ipc_ctx)
			zarnik_emu_ha_uninit(&ha);
		zarnik::ha::timing_in_force = saved_;
	}
	// What the daemon holds once it has read what `c` sent: the "all_info"
	// reply's messages.
	static std::vector<Reply> daemon_all_info(Client &c)
	{
		EXPECT_TRUE(c.connected());
		EXPECT_TRUE(c.send(request("query", "all_info")));
		return c.recv_reply();
	}
	// What the daemon holds, asked on the connection of the client under
	// test (the daemon serves one connection at a time), into `into`.
	void query_all(zarnik_emu_ha_ctx &into)
	{
		into = {};
		into.ha_info.emu_mgr_fd = -1;
		pthread_mutex_init(&into.ha_info.dev_info_lock, nullptr);
		char id[ZARNIK_HA_REQUEST_ID_LEN];
		generate_unique_request_id(id);
		EXPECT_EQ(zarnik_emu_ha_action_query_send(ha.ipc_ctx, id, &into.ha_info, ZARNIK_HA_TYPE_ALL_INFO, nullptr),
			  0);
	}
	static void release(zarnik_emu_ha_ctx &scratch)
	{
		zarnik_emu_ha_info_cleanup(&scratch);
		pthread_mutex_destroy(&scratch.ha_info.dev_info_lock);
	}
	static size_t devices_in(const std::vector<Reply> &reply)
	{
		size_t n = 0;
		for (const Reply &r : reply)
			n += size_t(cJSON_GetArraySize(cJSON_GetObjectItem(r.json, "devices")));
		return n;
	}

	zarnik_emu_ha_ctx ha = {};
	Daemon daemon;

private:
	zarnik::ha::timing saved_{};
};

TEST_F(HaClient, DaemonDownFailsTheStart)
{
	const int before = open_fds();
	EXPECT_EQ(zarnik_emu_ha_init(&ha), -5);
	EXPECT_TRUE(syslog_contains("Failed to send msg")) << syslog_text();
	EXPECT_TRUE(syslog_contains("Failed to retrieve all info from HA, err(-5)")) << syslog_text();
	EXPECT_EQ(ha.ipc_ctx, nullptr);
	EXPECT_EQ(open_fds(), before);
}

TEST_F(HaClient, FreshDaemonImportsNothing)
{
	ASSERT_TRUE(daemon.start()) << daemon.log();
	ASSERT_EQ(zarnik_emu_ha_init(&ha), 0) << syslog_text();
	EXPECT_EQ(ha.ha_info.emu_mgr_fd, -1);
	EXPECT_EQ(ha.ha_info.emu_mgr_ctx, nullptr);
	EXPECT_EQ(ha.ha_info.dev_info, nullptr);
	ASSERT_NE(ha.ha_info.dev_provider_info, nullptr);
	EXPECT_EQ(ha.ha_info.dev_provider_info->xka_res_shm_fd, -1);
	EXPECT_FALSE(syslog_contains("Failed")) << syslog_text();
}

// Provider information and devices but no manager descriptor, as a failed
// start leaves them: nothing is taken for the manager's, every descriptor
// lands where it belongs, and the daemon's store is emptied.
TEST_F(HaClient, ProviderInfoWithoutManagerDescriptor)
{
	ASSERT_TRUE(daemon.start()) << daemon.log();
	const int shm = memfd("shm"), sf1 = memfd("sf1"), sf2 = memfd("sf2");
	{
		Client c;
		ASSERT_TRUE(c.send(request("save", "provider_info", ",\"xka_res_shm_fd_valid\":true"), {shm}));
		ASSERT_TRUE(c.send(save_vq_info(device_json("QS00A1PF0", 0, 0, 2, 2)), {sf1}));
		ASSERT_TRUE(c.send(save_vq_info(device_json("QS00A1PF1", 1, 0, 1, 1, true)), {sf2}));
		ASSERT_EQ(devices_in(daemon_all_info(c)), 2u);
	}
	ASSERT_EQ(zarnik_emu_ha_init(&ha), 0) << syslog_text();
	zarnik_ha_info &hi = ha.ha_info;
	EXPECT_EQ(hi.emu_mgr_fd, -1);
	EXPECT_EQ(hi.emu_mgr_ctx, nullptr);
	ASSERT_NE(hi.dev_provider_info, nullptr);
	EXPECT_EQ(inode_of(hi.dev_provider_info->xka_res_shm_fd), inode_of(shm));
	zarnik_ha_dev_info *a = record(hi, "QS00A1PF0"), *b = record(hi, "QS00A1PF1");
	ASSERT_NE(a, nullptr);
	ASSERT_NE(b, nullptr);
	EXPECT_EQ(inode_of(int(a->sf_cmd_fd)), inode_of(sf1));
	EXPECT_EQ(inode_of(int(b->sf_cmd_fd)), inode_of(sf2));
	EXPECT_EQ(a->sq_count, 2u);
	EXPECT_EQ(a->rq_count, 2u);
	EXPECT_FALSE(a->ctrl_vq_valid);
	EXPECT_TRUE(b->ctrl_vq_valid);

	zarnik_emu_ha_uninit(&ha);
	Client c;
	EXPECT_EQ(devices_in(daemon_all_info(c)), 0u) << "the delete of all_info was not sent";
	for (const char *name : {"shm", "sf1", "sf2"})
		EXPECT_EQ(memfds_open(name), 1) << name << ": only the test's own copy";
	close(shm);
	close(sf1);
	close(sf2);
}

// 300 devices need two reply messages: every one is read with its own
// descriptor.
TEST_F(HaClient, DevicesOverTwoMessages)
{
	ASSERT_TRUE(daemon.start()) << daemon.log();
	constexpr int kDevices = 300;
	std::vector<ino_t> inodes;
	{
		Client c;
		for (int i = 0; i < kDevices; i++) {
			const int fd = memfd("sf" + std::to_string(i));
			inodes.push_back(inode_of(fd));
			ASSERT_TRUE(c.send(save_vq_info(device_json("QS00A1PF0VF" + std::to_string(i), 0, i)), {fd}));
			close(fd);
		}
		ASSERT_GE(daemon_all_info(c).size(), 2u);
	}
	ASSERT_EQ(zarnik_emu_ha_init(&ha), 0) << syslog_text();
	EXPECT_EQ(HASH_COUNT(ha.ha_info.dev_info), unsigned(kDevices));
	for (int i = 0; i < kDevices; i++) {
		const std::string vuid = "QS00A1PF0VF" + std::to_string(i);
		zarnik_ha_dev_info *d = record(ha.ha_info, vuid.c_str());
		ASSERT_NE(d, nullptr) << vuid;
		EXPECT_EQ(inode_of(int(d->sf_cmd_fd)), inodes[size_t(i)]) << vuid;
		EXPECT_EQ(d->vf_id, i);
	}
}

// The saves as the daemon keeps them: the manager's descriptor, and a device
// of two queue pairs without a control queue with its SF descriptor.
TEST_F(HaClient, SavesReachTheDaemon)
{
	ASSERT_TRUE(daemon.start()) << daemon.log();
	ASSERT_EQ(zarnik_emu_ha_init(&ha), 0) << syslog_text();
	zarnik_context ctx = {};
	ctx.ha_ctx = ha;

	const int mgr = memfd("mgr"), sf = memfd("sf");
	ibv_context mgr_verbs = {}, sf_verbs = {};
	mgr_verbs.cmd_fd = mgr;
	sf_verbs.cmd_fd = sf;
	plix_context sctx = {};
	sctx.context = &mgr_verbs;
	ASSERT_EQ(zarnik_emu_ha_mgr_info_save(&ctx, &sctx), 0) << syslog_text();

	vnet_sf_context sf_ctx = {};
	sf_ctx.dev = &sf_verbs;
	zarnik_vq vqs[4] = {};
	zarnik_device dev = {};
	dev.ctx = &ctx;
	dev.vuid = "QS00A1PF0";
	dev.type = VNET_DEV_TYPE_STATIC_PF;
	dev.sf_ctx = &sf_ctx;
	dev.eth_vqs = vqs;
	dev.num_eth_queues = 4;
	EXPECT_EQ(zarnik_emu_ha_vq_info_save(&dev), 0);
	EXPECT_FALSE(syslog_contains("Failed")) << syslog_text();

	zarnik_emu_ha_ctx held;
	query_all(held);
	EXPECT_EQ(inode_of(held.ha_info.emu_mgr_fd), inode_of(mgr));
	zarnik_ha_dev_info *d = record(held.ha_info, "QS00A1PF0");
	ASSERT_NE(d, nullptr);
	EXPECT_EQ(inode_of(int(d->sf_cmd_fd)), inode_of(sf));
	EXPECT_EQ(d->sq_count, 2u);
	EXPECT_EQ(d->rq_count, 2u);
	EXPECT_FALSE(d->ctrl_vq_valid);
	EXPECT_FALSE(d->admin_vq_valid);
	EXPECT_STREQ(d->dev_type, "static PF");
	EXPECT_EQ(d->pf_id, 0);
	release(held);

	/* The deletes empty the store again. */
	zarnik_emu_ha_vq_info_del(&dev);
	zarnik_emu_ha_mgr_info_del(&ha);
	query_all(held);
	EXPECT_EQ(held.ha_info.emu_mgr_fd, -1);
	EXPECT_EQ(held.ha_info.dev_info, nullptr);
	release(held);
	close(mgr);
	close(sf);
}

// A server that listens at the daemon's path and answers the first request
// with the messages it was given, then stays silent until the test ends.
class ScriptedServer {
public:
	struct Message {
		uint32_t metadata;
		std::string json;
		int fds; /* fresh memory files sent with it */
	};
	explicit ScriptedServer(std::vector<Message> script) : script_(std::move(script))
	{
		listen_ = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
		sockaddr_un a = {};
		a.sun_family = AF_UNIX;
		snprintf(a.sun_path, sizeof(a.sun_path), "%s", kSocket);
		mkdir("/opt/dravolin", 0755);
		mkdir("/opt/dravolin/drvn_zarnik", 0755);
		unlink(kSocket);
		ok_ = listen_ >= 0 && bind(listen_, reinterpret_cast<sockaddr *>(&a), sizeof(a)) == 0 &&
		      listen(listen_, 4) == 0;
		if (ok_)
			thread_ = std::thread([this] { serve(); });
	}
	~ScriptedServer()
	{
		done_ = true;
		shutdown(listen_, SHUT_RDWR);
		if (thread_.joinable())
			thread_.join();
		close(listen_);
		unlink(kSocket);
	}
	bool ok() const { return ok_; }
	// Waits until the script went out and the server closed its copies of
	// the descriptors (at most 10 s).
	bool wait_sent() const
	{
		for (int i = 0; i < 10000 && !sent_; i++)
			usleep(1000);
		return sent_;
	}

private:
	void serve()
	{
		int c = accept4(listen_, nullptr, nullptr, SOCK_CLOEXEC);
		if (c < 0)
			return;
		ipc_msg *m = ipc_msg_alloc();
		if (ipc_msg_recv(c, m) > 0) {
			free(m->iov.iov_base);
			for (const Message &s : script_) {
				ipc_msg_reset(m);
				m->hdr.metadata = s.metadata;
				m->iov.iov_base = const_cast<char *>(s.json.c_str());
				m->iov.iov_len = m->hdr.size = uint32_t(s.json.size() + 1);
				for (int i = 0; i < s.fds; i++)
					m->fds[i] = memfd("x");
				m->nr_fds = s.fds;
				ipc_msg_send(c, m);
				for (int i = 0; i < s.fds; i++)
					close(m->fds[i]);
			}
		}
		ipc_msg_free(m);
		sent_ = true;
		while (!done_)
			usleep(1000);
		close(c);
	}

	std::vector<Message> script_;
	int listen_ = -1;
	bool ok_ = false;
	std::atomic<bool> done_{false};
	std::atomic<bool> sent_{false};
	std::thread thread_;
};

const std::string kAllInfo = R"({"action":"query","request_id":"r","type":"all_info","status":"successful",)";

// A reply element whose "sqs" is shorter than its count ends the reading of
// that message; its descriptor and every later one are closed, none left
// open unused.
TEST_F(HaClient, ShortSqsElementDropsItAndLaterOnes)
{
	std::string b = device_json("B", 0, 1);
	b.replace(b.find("\"sq_count\":1"), 12, "\"sq_count\":2");
	const std::string devices = "[" + device_json("A", 0, 0) + "," + b + "," + device_json("C", 0, 2) + "]";
	ScriptedServer server({{1,
				kAllInfo + R"("emu_mgr_fd_valid":false,"xka_res_shm_fd_valid":false,"devices":)" +
					devices + "}",
				3}});
	ASSERT_TRUE(server.ok());
	ASSERT_EQ(zarnik_emu_ha_init(&ha), 0) << syslog_text();
	EXPECT_NE(record(ha.ha_info, "A"), nullptr);
	EXPECT_EQ(record(ha.ha_info, "B"), nullptr);
	EXPECT_EQ(record(ha.ha_info, "C"), nullptr);
	EXPECT_TRUE(syslog_contains("Failed to unpack device 1 of the reply, err(-22)")) << syslog_text();
	ASSERT_TRUE(server.wait_sent());
	EXPECT_EQ(memfds_open("x"), 1) << "only A's descriptor stays open";
}

// The manager's descriptor slot follows the daemon's word, not the count of
// descriptors: a first message saying there is none takes slot 0 for the
// first device.
TEST_F(HaClient, ManagerSlotFollowsTheDaemonsWord)
{
	ScriptedServer server({{1,
				kAllInfo + R"("emu_mgr_fd_valid":false,"xka_res_shm_fd_valid":true,"devices":[)" +
					device_json("A", 0, 0) + "]}",
				2}});
	ASSERT_TRUE(server.ok());
	ASSERT_EQ(zarnik_emu_ha_init(&ha), 0) << syslog_text();
	EXPECT_EQ(ha.ha_info.emu_mgr_fd, -1);
	ASSERT_NE(ha.ha_info.dev_provider_info, nullptr);
	EXPECT_GE(ha.ha_info.dev_provider_info->xka_res_shm_fd, 0);
	zarnik_ha_dev_info *a = record(ha.ha_info, "A");
	ASSERT_NE(a, nullptr);
	EXPECT_GE(int(a->sf_cmd_fd), 0);
}

// A daemon silent in the middle of a reply fails the start with -110 after
// the timing record's wait, and what the first message brought is released.
TEST_F(HaClient, SilentMidReplyTimesOut)
{
	ScriptedServer server({{0,
				kAllInfo + R"("emu_mgr_fd_valid":false,"xka_res_shm_fd_valid":true,"devices":[)" +
					device_json("A", 0, 0) + "]}",
				2}});
	ASSERT_TRUE(server.ok());
	zarnik::ha::timing_in_force.reply_timeout_ms = 200;
	EXPECT_EQ(zarnik_emu_ha_init(&ha), -110);
	EXPECT_TRUE(syslog_contains("Failed to query VQ Info, err(-110)")) << syslog_text();
	EXPECT_TRUE(syslog_contains("Failed to retrieve all info from HA, err(-110)")) << syslog_text();
	EXPECT_EQ(ha.ipc_ctx, nullptr);
	ASSERT_TRUE(server.wait_sent());
	EXPECT_EQ(memfds_open("x"), 0);
}

// A manager descriptor that cannot be imported fails the retrieval; the
// records read before are released with it.
TEST_F(HaClient, FailedImportReleasesEverything)
{
	ScriptedServer server({{1,
				kAllInfo + R"("emu_mgr_fd_valid":true,"xka_res_shm_fd_valid":false,"devices":[)" +
					device_json("A", 0, 0) + "]}",
				2}});
	ASSERT_TRUE(server.ok());
	EXPECT_LT(zarnik_emu_ha_init(&ha), 0);
	EXPECT_TRUE(syslog_contains("Failed to import RDMA context")) << syslog_text();
	EXPECT_EQ(ha.ipc_ctx, nullptr);
	ASSERT_TRUE(server.wait_sent());
	EXPECT_EQ(memfds_open("x"), 0);
}

// A server of another user at the daemon's path is never sent to or read
// from: the start fails before the query goes out, and the descriptor that
// server offers unasked is never taken.
TEST_F(HaClient, ServerOfAnotherUserIsRefused)
{
	if (geteuid() != 0)
		GTEST_SKIP() << "needs root to run a server as another user";
	const uid_t nobody = 65534;
	mkdir("/opt/dravolin", 0755);
	mkdir("/opt/dravolin/drvn_zarnik", 0777);
	ASSERT_EQ(chmod("/opt/dravolin/drvn_zarnik", 0777), 0);
	unlink(kSocket);
	int status = -1;
	std::thread server([&] {
		status = zarnik_test::run_as(nobody, [] {
			/* Listening before the path appears: a client that finds
			 * the path finds a server. */
			const std::string tmp = std::string(kSocket) + ".tmp";
			int l = socket(AF_UNIX, SOCK_STREAM, 0);
			sockaddr_un a = {};
			a.sun_family = AF_UNIX;
			snprintf(a.sun_path, sizeof(a.sun_path), "%s", tmp.c_str());
			if (l < 0 || bind(l, reinterpret_cast<sockaddr *>(&a), sizeof(a)) || listen(l, 1) ||
			    rename(tmp.c_str(), kSocket))
				return 2;
			int c = accept(l, nullptr, nullptr);
			if (c < 0)
				return 2;
			ipc_msg *m = ipc_msg_alloc();
			std::string reply = kAllInfo + R"("emu_mgr_fd_valid":true,"xka_res_shm_fd_valid":false,"devices":[]})";
			m->hdr.metadata = 1;
			m->iov.iov_base = reply.data();
			m->iov.iov_len = m->hdr.size = uint32_t(reply.size() + 1);
			m->fds[0] = memfd("intruder");
			m->nr_fds = 1;
			ipc_msg_send(c, m);
			/* Whatever the client sends arrives before its end of file
			 * (or its reset, as it leaves the offer unread). */
			char byte;
			const ssize_t n = recv(c, &byte, 1, 0);
			ipc_msg_free(m);
			return n > 0 ? 3 : 0;
		});
	});
	struct stat st;
	for (int i = 0; i < 10000 && stat(kSocket, &st) != 0; i++)
		usleep(1000);
	EXPECT_EQ(zarnik_emu_ha_init(&ha), -5);
	EXPECT_TRUE(syslog_contains("of uid 65534 is not trusted")) << syslog_text();
	EXPECT_TRUE(syslog_contains("Failed to retrieve all info from HA, err(-5)")) << syslog_text();
	server.join();
	EXPECT_EQ(status, 0) << "the server received a request";
	EXPECT_EQ(memfds_open("intruder"), 0);
}

TEST(HaPeer, RootOrOwnUserOnly)
{
	struct Case {
		uid_t peer, self;
		bool trusted;
	} cases[] = {
		{0, 1000, true}, {1000, 1000, true}, {0, 0, true}, {1001, 1000, false}, {1000, 0, false},
	};
	for (const Case &c : cases)
		EXPECT_EQ(zarnik_emu_ha_peer_trusted(c.peer, c.self), c.trusted) << c.peer << " " << c.self;
}

// Which provider installs the client, and what the forwarders then do.
TEST_F(HaClient, ProviderChoice)
{
	ASSERT_TRUE(daemon.start()) << daemon.log();
	struct Case {
		zarnik_provider prov;
		bool tx_sched;
		bool installed;
		const char *line;
	} cases[] = {
		{PROV_OQA, false, false, "OQA does not support HA"},
		{PROV_XKA, true, false, "tx_sched does not support HA"},
		{PROV_XKA, false, true, "HA provider is loaded for XKA"},
	};
	for (const Case &c : cases) {
		SCOPED_TRACE(c.line);
		zarnik_test::syslog_clear();
		zarnik_init_attr attr = {};
		attr.tx_sched = c.tx_sched;
		EXPECT_EQ(zarnik_ha_prov_load(c.prov, &attr), 0);
		EXPECT_TRUE(syslog_contains(c.line)) << syslog_text();
		zarnik_emu_ha_ctx fwd = {};
		const int before = open_fds();
		EXPECT_EQ(zarnik_prov_emu_ha_init(&fwd), 0) << syslog_text();
		EXPECT_EQ(fwd.ipc_ctx != nullptr, c.installed);
		EXPECT_EQ(open_fds() > before, c.installed);
		zarnik_prov_emu_ha_uninit(&fwd);
		EXPECT_EQ(open_fds(), before);
		zarnik_ha_prov_ops_register(nullptr);
	}
}

// The positions a queue held before the restart, by queue index.
TEST(HaEuPos, Lookup)
{
	zarnik_ha_info hi = {};
	pthread_mutex_init(&hi.dev_info_lock, nullptr);
	uint16_t pos[2];
	zarnik_emu_ha_eu_pos_get(&hi, "A", 1, &pos[0], &pos[1]);
	EXPECT_EQ(pos[0], 0xffff) << "nothing retrieved";
	EXPECT_EQ(pos[1], 0xffff);

	auto *a = static_cast<zarnik_ha_dev_info *>(calloc(1, sizeof(zarnik_ha_dev_info)));
	snprintf(a->vuid, sizeof(a->vuid), "A");
	a->sq_count = 3;
	a->rq_count = 3;
	a->sq = static_cast<zarnik_ha_sq_info *>(calloc(3, sizeof(zarnik_ha_sq_info)));
	a->rq = static_cast<zarnik_ha_rq_info *>(calloc(3, sizeof(zarnik_ha_rq_info)));
	for (uint16_t i = 0; i < 3; i++) {
		a->sq[i].eu_pos = uint16_t(100 + i);
		a->rq[i].rq_db_eu_pos = uint16_t(200 + i);
		a->rq[i].nw_rq_eu_pos = uint16_t(300 + i);
	}
	/* Queues 2 and 3 were missing at the save: their records stay zeroed
	 * and queue 4 keeps its own. */
	a->rq[1] = {};
	a->sq[1] = {};
	HASH_ADD_STR(hi.dev_info, vuid, a);

	struct Case {
		const char *vuid;
		uint16_t idx, db, nw;
	} cases[] = {
		{"A", 0, 200, 300},       {"A", 1, 100, 0xffff},    {"A", 2, 0, 0},
		{"A", 4, 202, 302},       {"A", 5, 102, 0xffff},    {"A", 6, 0xffff, 0xffff},
		{"A", 7, 0xffff, 0xffff}, {"B", 0, 0xffff, 0xffff},
	};
	for (const Case &c : cases) {
		zarnik_emu_ha_eu_pos_get(&hi, c.vuid, c.idx, &pos[0], &pos[1]);
		EXPECT_EQ(pos[0], c.db) << c.vuid << " " << c.idx;
		EXPECT_EQ(pos[1], c.nw) << c.vuid << " " << c.idx;
	}
	HASH_DEL(hi.dev_info, a);
	zarnik_ha_dev_info_queues_free(a);
	free(a);
	pthread_mutex_destroy(&hi.dev_info_lock);
}

} // namespace
