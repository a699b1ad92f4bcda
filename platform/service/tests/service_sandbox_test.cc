// The stand-in service end to end, in the sandbox: qorsimd with the SFs'
// sysfs tree, ondrevia-sim started on it as the card starts the service
// (the stand-ins preloaded, the plug-ins on the loader path), the real
// client `zarnik` sending each command, and the host reading the effect.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <functional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "core_sandbox.h"
#include "qorsim_host/qorsim_host.h"
#include "qorsim_host/qorsim_host_net.h"
#include "zarnik_test/process.h"
#include "zarnik_test/rec_files.h"

extern char **environ;

using namespace std::chrono_literals;

namespace {

constexpr uint16_t kPf0Vhca = 16;
constexpr uint16_t kPf1Vhca = 17;

// What one program run gave.
struct Outcome {
	int status = -1; // exit status; 128 + signal when killed
	std::string out;
	std::string err;
};

std::string slurp(const std::string &path)
{
	std::ifstream f(path);
	std::stringstream s;
	s << f.rdbuf();
	return s.str();
}

// The environment of this process with `add` in front (same names win).
std::vector<std::string> environment(const std::vector<std::string> &add)
{
	std::vector<std::string> env = add;
	for (char **e = environ; *e; e++) {
		const std::string var = *e;
		const std::string name = var.substr(0, var.find('='));
		bool replaced = false;
		for (const std::string &a : add)
			replaced = replaced || a.compare(0, name.size() + 1, name + "=") == 0;
		if (!replaced)
			env.push_back(var);
	}
	return env;
}

std::vector<char *> c_strings(std::vector<std::string> &v)
{
	std::vector<char *> p;
	for (std::string &s : v)
		p.push_back(s.data());
	p.push_back(nullptr);
	return p;
}

// Starts `argv` with its standard output and error in files and, when
// `ready_fd` is given, the write end of a pipe as descriptor 3.
pid_t spawn(std::vector<std::string> argv, const std::vector<std::string> &env_add, const std::string &out,
	    const std::string &err, int ready_fd = -1)
{
	posix_spawn_file_actions_t fa;
	posix_spawn_file_actions_init(&fa);
	posix_spawn_file_actions_addopen(&fa, 1, out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
	posix_spawn_file_actions_addopen(&fa, 2, err.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
	if (ready_fd >= 0)
		posix_spawn_file_actions_adddup2(&fa, ready_fd, 3);
	std::vector<std::string> env = environment(env_add);
	std::vector<char *> a = c_strings(argv), e = c_strings(env);
	pid_t pid = -1;
	const int rc = posix_spawn(&pid, a[0], &fa, nullptr, a.data(), e.data());
	posix_spawn_file_actions_destroy(&fa);
	return rc ? -1 : pid;
}

int wait_status(pid_t pid)
{
	int st = 0;
	if (waitpid(pid, &st, 0) != pid)
		return -1;
	return WIFEXITED(st) ? WEXITSTATUS(st) : 128 + WTERMSIG(st);
}

// Where the service's syslog lines go (the tests' syslog preload).
constexpr const char *kServiceLog = "/opt/dravolin/service.log";

// The environment the card gives the service: the simulator's stand-ins
// ahead of the system's libraries, the plug-ins on the loader path; and
// its syslog lines into a file.
std::vector<std::string> service_env()
{
	return {std::string("LD_PRELOAD=") + ZARNIK_STAND_IN_PRELOAD + ":" + ZARNIK_SYSLOG_PRELOAD,
		std::string("ZARNIK_TEST_SYSLOG_FILE=") + kServiceLog,
		std::string("LD_LIBRARY_PATH=") + ZARNIK_PROVIDERS_DIR,
		"ASAN_OPTIONS=" + std::string(getenv("ASAN_OPTIONS") ? getenv("ASAN_OPTIONS") : "") +
			":verify_asan_link_order=0"};
}

// One program run to its end, with `env_add` in its environment: its exit
// status and what it printed (kept in files named after `tag`).
Outcome run(const std::vector<std::string> &argv, const std::vector<std::string> &env_add, const std::string &tag)
{
	static std::atomic<int> seq{0};
	const std::string base = "/opt/dravolin/" + tag + "." + std::to_string(seq++);
	Outcome r;
	const pid_t pid = spawn(argv, env_add, base + ".out", base + ".err");
	if (pid < 0)
		return r;
	r.status = wait_status(pid);
	r.out = slurp(base + ".out");
	r.err = slurp(base + ".err");
	return r;
}

// The client, run once.
Outcome client(const std::vector<std::string> &args)
{
	std::vector<std::string> argv = {ZARNIK_CLIENT};
	argv.insert(argv.end(), args.begin(), args.end());
	return run(argv, {"ZARNIK_TIMEOUT=20"}, "client");
}

// The host's driver on function `vhca` passing `frames` frames each way
// between the host and the wire of RDMA device `wire` (qorsim-host traffic).
Outcome host_traffic(const std::string &socket, uint16_t vhca, const std::string &wire, int frames)
{
	return run({QORSIM_HOST_TOOL, "--socket", socket, "traffic", std::to_string(vhca), wire, std::to_string(frames)},
		   {}, "traffic");
}

// The RDMA device of the SF numbered `sf_num`, from the SFs' sysfs tree
// (empty when there is none).
std::string sf_rdma_device(uint32_t sf_num)
{
	namespace fs = std::filesystem;
	std::error_code ec;
	for (const fs::directory_entry &d : fs::directory_iterator("/sys/bus/auxiliary/devices", ec)) {
		if (slurp(d.path() / "sfnum") != std::to_string(sf_num) + "\n")
			continue;
		for (const fs::directory_entry &ib : fs::directory_iterator(d.path() / "infiniband", ec))
			return ib.path().filename();
	}
	return {};
}

// The service process of one test.
class ServiceProcess {
public:
	~ServiceProcess()
	{
		if (pid_ > 0)
			zarnik_test::stop_and_reap(pid_, SIGKILL);
	}

	// Starts it; with `wait_ready`, waits (bounded) until it serves.
	bool start(const std::string &config, bool wait_ready = true)
	{
		int p[2];
		if (pipe2(p, O_CLOEXEC))
			return false;
		pid_ = spawn({ONDREVIA_SIM, "--config", config, "--ready-fd", "3"}, service_env(), out_, err_, p[1]);
		close(p[1]);
		ready_fd_ = p[0];
		return pid_ > 0 && (!wait_ready || ready());
	}

	bool ready(std::chrono::milliseconds limit = 120s)
	{
		pollfd f = {ready_fd_, POLLIN, 0};
		char buf[16] = {};
		const bool ok = poll(&f, 1, int(limit.count())) == 1 && read(ready_fd_, buf, sizeof(buf)) > 0 &&
				std::string(buf) == "ready\n";
		return ok;
	}

	// SIGTERM (or `sig`), then its exit status; -2 (and SIGKILL) when it
	// has not ended within `limit`: a device reference a request kept would
	// hold its close for minutes.
	int stop(int sig = SIGTERM, std::chrono::seconds limit = 60s)
	{
		if (pid_ <= 0)
			return -1;
		kill(pid_, sig);
		const auto end = std::chrono::steady_clock::now() + limit;
		int st = 0;
		pid_t got = 0;
		while ((got = waitpid(pid_, &st, WNOHANG)) == 0 && std::chrono::steady_clock::now() < end)
			std::this_thread::sleep_for(10ms);
		close(ready_fd_);
		if (got != pid_) {
			zarnik_test::stop_and_reap(pid_, SIGKILL);
			return -2;
		}
		pid_ = -1;
		return WIFEXITED(st) ? WEXITSTATUS(st) : 128 + WTERMSIG(st);
	}

	std::string out() const { return slurp(out_); }
	std::string err() const { return slurp(err_); }

private:
	static inline int seq_ = 0;
	pid_t pid_ = -1;
	int ready_fd_ = -1;
	std::string out_ = "/opt/dravolin/service." + std::to_string(seq_) + ".out";
	std::string err_ = "/opt/dravolin/service." + std::to_string(seq_++) + ".err";
};

// The sample service configuration: two static PFs (the card's), recovery
// off (the records come later), the pooled SFs deleted at the stop so that
// the card is left as it was found.
constexpr const char *kServiceConfig = R"({
	"ib_dev_p0": "qor5_0",
	"ib_dev_for_static_pf": "qor5_0",
	"recovery": 0,
	"sf_pool_force_destroy": 1,
	"sf_recovery_shm": "/zarnik_service_test_sf"
})";

// The sample configuration with "recovery" on or off.
std::string service_config(bool recovery)
{
	std::string config = kServiceConfig;
	const std::string off = "\"recovery\": 0";
	if (recovery)
		config.replace(config.find(off), off.size(), "\"recovery\": 1");
	return config;
}

class Service : public testing::Test {
public:
	qorsim_host_regs regs(uint16_t vhca)
	{
		qorsim_host_regs r = {};
		EXPECT_EQ(qorsim_host_read_regs(host_, vhca, &r, nullptr, 0, nullptr), 0);
		return r;
	}

	// The VUID the card gives function `vhca`.
	std::string vuid(uint16_t vhca)
	{
		for (const qorsim_host_function &f : core_test::host_functions(host_))
			if (f.vhca_id == vhca)
				return f.vuid;
		return {};
	}

	// The service stopped and started again on the same card, with
	// "recovery" on: a start without it empties the records.
	void restart_recovering()
	{
		EXPECT_EQ(svc_.stop(SIGTERM, 30s), 0) << svc_.err();
		std::ofstream(config_) << service_config(true);
		ASSERT_TRUE(svc_.start(config_)) << svc_.err();
	}

protected:
	void SetUp() override
	{
		sim_ = core_test::card_start(zarnik_test::qorsim_config());
		ASSERT_FALSE(HasFailure());
		host_ = qorsim_host_open(sim_->socket().c_str());
		ASSERT_NE(host_, nullptr);
		/* The controller's folder, as installed on a card: its records go
		 * in folders of their own below it. */
		ASSERT_EQ(mkdir("/opt/dravolin/drvn_zarnik", 0755), 0);
		std::ofstream(config_) << kServiceConfig;
	}
	void TearDown() override
	{
		if (HasFailure())
			ADD_FAILURE() << "service output:\n"
				      << svc_.out() << "\nservice errors:\n"
				      << svc_.err() << "\nservice log:\n"
				      << slurp(kServiceLog);
		if (host_)
			qorsim_host_close(host_);
	}

	std::unique_ptr<zarnik_test::QorsimDaemon> sim_;
	qorsim_host *host_ = nullptr;
	ServiceProcess svc_;
	std::string config_ = "/opt/dravolin/zarnik.conf";
};

uint64_t mac_value(std::initializer_list<uint8_t> b)
{
	uint64_t v = 0;
	for (uint8_t x : b)
		v = v << 8 | x;
	return v;
}

// One client command: what it prints, its exit status, and the effect the
// host sees afterwards.
struct ClientCase {
	const char *what;
	std::vector<std::string> args;
	int status;
	std::vector<std::string> out; // each printed on standard output
	std::vector<std::string> err; // each printed on standard error
	std::function<void(Service &, const qorsim_host_regs &pf0_before)> effect;
};

class ServiceTable : public Service {
protected:
	void check(const ClientCase &c)
	{
		SCOPED_TRACE(c.what);
		const qorsim_host_regs before = regs(kPf0Vhca);
		const Outcome r = client(c.args);
		EXPECT_EQ(r.status, c.status) << r.out << r.err;
		for (const std::string &s : c.out)
			EXPECT_NE(r.out.find(s), std::string::npos) << "stdout lacks " << s << ":\n" << r.out;
		for (const std::string &s : c.err)
			EXPECT_NE(r.err.find(s), std::string::npos) << "stderr lacks " << s << ":\n" << r.err;
		if (c.effect)
			c.effect(*this, before);
	}
};

TEST_F(ServiceTable, ClientCommandsThroughServiceCoreAndCard)
{
	ASSERT_TRUE(svc_.start(config_)) << svc_.err();
	EXPECT_NE(svc_.out().find("2 PF(s) loaded"), std::string::npos) << svc_.out();

	auto unchanged = [](Service &s, const qorsim_host_regs &before) {
		const qorsim_host_regs now = s.regs(kPf0Vhca);
		EXPECT_EQ(now.mtu, before.mtu);
		EXPECT_EQ(now.mac, before.mac);
		EXPECT_EQ(now.num_queues, before.num_queues);
	};
	const std::vector<ClientCase> cases = {
		{"MTU written to PF 0's configuration space",
		 {"modify", "-p", "0", "device", "--mtu", "1400"},
		 0,
		 {"\"errno\":\t0"},
		 {},
		 [](Service &s, const qorsim_host_regs &) { EXPECT_EQ(s.regs(kPf0Vhca).mtu, 1400); }},
		{"a MAC written",
		 {"modify", "-p", "0", "device", "-m", "02:11:22:33:44:55"},
		 0,
		 {"\"errno\":\t0"},
		 {},
		 [](Service &s, const qorsim_host_regs &) {
			 EXPECT_EQ(s.regs(kPf0Vhca).mac & 0xffffffffffffULL,
				   mac_value({0x02, 0x11, 0x22, 0x33, 0x44, 0x55}));
		 }},
		{"the device by VUID",
		 {"modify", "-u", "QS00A1PF1", "device", "--mtu", "1300"},
		 0,
		 {"\"errno\":\t0"},
		 {},
		 [](Service &s, const qorsim_host_regs &) { EXPECT_EQ(s.regs(kPf1Vhca).mtu, 1300); }},
		{"an MTU above the port's refused with the core's code",
		 {"modify", "-p", "0", "device", "--mtu", "9000"},
		 1,
		 {"\"errno\":\t-1010"},
		 {},
		 unchanged},
		{"a queue size that is no power of two refused",
		 {"modify", "-p", "0", "device", "--max_queue_size", "100"},
		 1,
		 {"\"errno\":\t-1033"},
		 {},
		 unchanged},
		{"a PF record that is not open",
		 {"modify", "-p", "2", "device", "--mtu", "1400"},
		 1,
		 {"\"errno\":\t-19", "is not open"},
		 {},
		 unchanged},
		{"a PF number beyond the records refused before any lookup",
		 {"modify", "-p", "4000", "device", "--mtu", "1400"},
		 1,
		 {"\"errno\":\t-22", "beyond the controller's"},
		 {},
		 unchanged},
		{"a VF that is not loaded",
		 {"modify", "-p", "0", "-v", "0", "device", "--mtu", "1400"},
		 1,
		 {"\"errno\":\t-19"},
		 {},
		 unchanged},
		{"a VUID no device has",
		 {"modify", "-u", "NOSUCHVUID", "device", "--mtu", "1400"},
		 1,
		 {"\"errno\":\t-19"},
		 {},
		 unchanged},
		{"several fields in one write, one of them refused: nothing written",
		 {"modify", "-p", "0", "device", "--mtu", "1200", "--max_queue_size", "3"},
		 1,
		 {"\"errno\":\t-1033"},
		 {},
		 unchanged},
		{"drop counters of a stopped PF kept for its start",
		 {"modify", "-p", "0", "device", "-dc", "enable"},
		 0,
		 {"\"errno\":\t0"},
		 {},
		 nullptr},
		{"the receive DMA-queue count through the provider",
		 {"modify", "-p", "0", "device", "-b", "4"},
		 0,
		 {"\"errno\":\t0"},
		 {},
		 nullptr},
		{"a feature expression is not served",
		 {"modify", "-p", "0", "device", "-f", "+0x1"},
		 1,
		 {"\"errno\":\t-95", "not served"},
		 {},
		 unchanged},
		{"modify queue is not served",
		 {"modify", "queue", "-e", "event", "-n", "10", "-c", "4"},
		 1,
		 {"\"errno\":\t-95"},
		 {},
		 nullptr},
		{"global dc",
		 {"modify", "global", "dc", "--mode", "async", "--poll_freq", "10"},
		 0,
		 {"\"errno\":\t0", "\"mode\":\t\"async\"", "\"poll_freq\":\t10"},
		 {},
		 nullptr},
		{"global dc keeps what the request leaves out",
		 {"modify", "global", "dc", "--mode", "sync"},
		 0,
		 {"\"mode\":\t\"sync\"", "\"poll_freq\":\t10"},
		 {},
		 nullptr},
		{"global dc recorded: a restarted service polls as before",
		 {"modify", "global", "dc", "--mode", "async", "--poll_freq", "12"},
		 0,
		 {"\"errno\":\t0", "\"mode\":\t\"async\"", "\"poll_freq\":\t12"},
		 {},
		 [](Service &s, const qorsim_host_regs &) {
			 s.restart_recovering();
			 EXPECT_NE(slurp(kServiceLog).find("Recovered dc_mode=async, poll_freq_sec=12"),
				   std::string::npos);
			 /* A period alone leaves the mode: the one the start restored. */
			 const Outcome r = client({"modify", "global", "dc", "--poll_freq", "12"});
			 EXPECT_NE(r.out.find("\"mode\":\t\"async\""), std::string::npos) << r.out;
		 }},
		{"log level", {"log", "-l", "debug"}, 0, {"\"errno\":\t0", "\"level\":\t\"debug\""}, {}, nullptr},
		{"a device command not served", {"list"}, 1, {}, {"JSON-RPC error response:", "-32601"}, nullptr},
		{"a manager command not served", {"version"}, 1, {}, {"JSON-RPC error response:", "-32601"}, nullptr},
	};
	for (const ClientCase &c : cases)
		check(c);

	/* Every request gave its references back: the PFs close at once. */
	EXPECT_EQ(svc_.stop(SIGTERM, 30s), 0) << svc_.err();
	const auto [sf_ports, other] = core_test::census(host_);
	EXPECT_EQ(sf_ports, 0u);
	EXPECT_EQ(other, 0u);
}

// SIGTERM while zarnik_load waits for a slow kernel's SFs, with "recovery"
// off and on: the load ends, the service stops with status 0 and leaves
// nothing on the card, and a service started again loads both PFs.
TEST_F(Service, SigtermDuringLoadOfASlowCard)
{
	for (bool recovery : {false, true}) {
		SCOPED_TRACE(recovery ? "recovery on" : "recovery off");
		std::ofstream(config_) << service_config(recovery);
		std::ofstream(kServiceLog, std::ios::trunc).flush();
		const qorsim_host_sf_timing slow = {3'000'000, 3'000'000};
		ASSERT_EQ(qorsim_host_sf_kernel(host_, &slow, true, nullptr), 0);
		ASSERT_TRUE(svc_.start(config_, false));
		/* The load has begun once the first PF's SF port exists. */
		ASSERT_TRUE(core_test::eventually([&] { return core_test::census(host_).first > 0; }, 60s));
		const auto t0 = std::chrono::steady_clock::now();
		EXPECT_EQ(svc_.stop(SIGTERM), 0) << svc_.err();
		EXPECT_LT(std::chrono::steady_clock::now() - t0, 30s);
		EXPECT_EQ(svc_.out().find("loaded, serving"), std::string::npos) << "it never served";
		EXPECT_NE(slurp(kServiceLog).find("Failed to load PF devices, err(-125)"), std::string::npos)
			<< "the stop ended the load";
		const qorsim_host_sf_timing fast = {0, 0};
		ASSERT_EQ(qorsim_host_sf_kernel(host_, &fast, true, nullptr), 0);
		const auto [sf_ports, other] = core_test::census(host_);
		EXPECT_EQ(sf_ports, 0u);
		EXPECT_EQ(other, 0u);

		ASSERT_TRUE(svc_.start(config_)) << svc_.err();
		EXPECT_NE(svc_.out().find("2 PF(s) loaded"), std::string::npos) << svc_.out();
		EXPECT_EQ(svc_.stop(SIGTERM, 30s), 0) << svc_.err();
	}
}

// The host's driver (qorsim-host traffic, as scripts/run.sh runs it) takes
// a served PF to DRIVER_OK; the controller starts its data path and frames
// cross each way between the host and the wire of the PF's SF.
TEST_F(Service, HostDriverPassesFramesThroughAServedPf)
{
	ASSERT_TRUE(svc_.start(config_)) << svc_.err();
	const std::string wire = sf_rdma_device(1000);
	ASSERT_FALSE(wire.empty());
	const Outcome r = host_traffic(sim_->socket(), kPf0Vhca, wire, 8);
	EXPECT_EQ(r.status, 0) << r.out << r.err;
	EXPECT_NE(r.out.find("driver: DRIVER_OK on 0x10"), std::string::npos) << r.out;
	EXPECT_NE(r.out.find("host -> wire " + wire + ": 8 of 8 frames"), std::string::npos) << r.out;
	EXPECT_NE(r.out.find("wire " + wire + " -> host: 8 of 8 frames"), std::string::npos) << r.out;
	EXPECT_EQ(svc_.stop(SIGTERM, 30s), 0) << svc_.err();
}

// SIGTERM at run time with "recovery" on: each PF's record stays, and the
// service started again brings both PFs back from them while PF 0's host
// driver keeps running: frames cross again on the same rings to the MAC the
// driver set through the control queue (a start without the records knows
// only the configuration space's), and PF 1 keeps the MTU the client gave
// it. The drop counters the client switched on are in PF 0's record.
TEST_F(Service, RestartBringsTheDevicesBackAsTheyWere)
{
	std::ofstream(config_) << service_config(true);
	ASSERT_TRUE(svc_.start(config_)) << svc_.err();
	const std::string wire = sf_rdma_device(1000);
	ASSERT_FALSE(wire.empty());
	/* The control queue after the device's last pair, where the controller
	 * looks for it, comes with MQ. */
	const qorsim_host_net_cfg cfg = {.features = 1ULL << QORSIM_F_VERSION_1 | 1ULL << QORSIM_NET_F_MAC |
						     1ULL << QORSIM_NET_F_CTRL_VQ | 1ULL << QORSIM_NET_F_MQ,
					 .pairs = 1,
					 .queue_size = 256,
					 .rx_buf_len = 2048,
					 .tx_buf_len = 12 + 2048,
					 .reset_wait_ms = 20000};
	qorsim_host_net *net = nullptr;
	ASSERT_EQ(qorsim_host_net_open(host_, kPf0Vhca, &cfg, &net), 0);
	std::unique_ptr<qorsim_host_net, void (*)(qorsim_host_net *)> driver(net, qorsim_host_net_close);
	auto frames_cross = [&](uint64_t mac) {
		unsigned to_wire = 0, to_host = 0;
		EXPECT_EQ(qorsim_host_net_exchange(net, wire.c_str(), mac, 8, 20000, &to_wire, &to_host), 0);
		EXPECT_EQ(to_wire, 8u);
		EXPECT_EQ(to_host, 8u);
	};
	/* Frames cross once the controller started the device; then the
	 * driver gives it a MAC of its own (class MAC, command ADDR_SET). */
	frames_cross(regs(kPf0Vhca).mac);
	const uint8_t driver_mac[6] = {0x02, 0xaa, 0xbb, 0xcc, 0xdd, 0x01};
	uint8_t ack = 0xff;
	ASSERT_EQ(qorsim_host_net_ctrl(net, 1, 1, driver_mac, sizeof(driver_mac), 20000, &ack), 0);
	ASSERT_EQ(ack, 0);
	const uint64_t mac = mac_value({0x02, 0xaa, 0xbb, 0xcc, 0xdd, 0x01});
	EXPECT_EQ(client({"modify", "-p", "0", "device", "-dc", "enable"}).status, 0);
	EXPECT_EQ(client({"modify", "-p", "1", "device", "--mtu", "1300"}).status, 0);
	frames_cross(mac);
	EXPECT_EQ(svc_.stop(SIGTERM, 30s), 0) << svc_.err();

	/* The records outlive the stop. */
	const std::string pf0 = vuid(kPf0Vhca), pf1 = vuid(kPf1Vhca);
	EXPECT_EQ(zarnik_test::rec_num<uint32_t>(pf0.c_str(), REC_KEY_SF_NUM), 1000u);
	EXPECT_EQ(zarnik_test::rec_num<uint32_t>(pf1.c_str(), REC_KEY_SF_NUM), 1001u);
	EXPECT_EQ(zarnik_test::rec_num<uint8_t>(pf0.c_str(), REC_KEY_DROP_CNT), 1);

	ASSERT_TRUE(svc_.start(config_)) << svc_.err();
	EXPECT_NE(svc_.out().find("2 PF(s) loaded"), std::string::npos) << svc_.out();
	EXPECT_EQ(sf_rdma_device(1000), wire) << "PF 0 back on its SF";
	EXPECT_EQ(regs(kPf1Vhca).mtu, 1300);
	frames_cross(mac);
	driver.reset();
	EXPECT_EQ(svc_.stop(SIGTERM, 30s), 0) << svc_.err();
}

// VFs through the service: the host enables two on PF 0 and the controller
// loads them; a VF named by its PF and number or by its VUID takes a new MAC
// and MTU, which the host reads in that VF's configuration space alone; once
// the host disables them, a request for one answers -19.
TEST_F(Service, VfsThroughTheService)
{
	ASSERT_TRUE(svc_.start(config_)) << svc_.err();
	ASSERT_EQ(qorsim_host_set_num_vfs(host_, kPf0Vhca, 2), 0);
	const std::vector<uint16_t> vfs = core_test::vf_vhcas(host_, kPf0Vhca);
	ASSERT_EQ(vfs.size(), 2u);
	/* The controller loads them on its own time: until then a request for
	 * the last one answers -19. */
	ASSERT_TRUE(core_test::eventually(
		[&] { return client({"modify", "-p", "0", "-v", "1", "device", "--mtu", "1500"}).status == 0; }, 60s));

	const struct {
		const char *what;
		std::vector<std::string> args;
		uint16_t vf;
		uint64_t mac;
		uint16_t mtu;
	} cases[] = {
		{"VF 0 by its PF and number",
		 {"modify", "-p", "0", "-v", "0", "device", "-m", "02:11:22:33:44:01", "--mtu", "1400"},
		 vfs[0],
		 mac_value({0x02, 0x11, 0x22, 0x33, 0x44, 0x01}),
		 1400},
		{"VF 1 by its VUID",
		 {"modify", "-u", vuid(vfs[1]), "device", "-m", "02:11:22:33:44:02", "--mtu", "1300"},
		 vfs[1],
		 mac_value({0x02, 0x11, 0x22, 0x33, 0x44, 0x02}),
		 1300},
	};
	for (const auto &c : cases) {
		SCOPED_TRACE(c.what);
		std::vector<qorsim_host_regs> before;
		for (uint16_t vhca : {kPf0Vhca, vfs[0], vfs[1]})
			before.push_back(regs(vhca));
		const Outcome r = client(c.args);
		EXPECT_EQ(r.status, 0) << r.out << r.err;
		EXPECT_NE(r.out.find("\"errno\":\t0"), std::string::npos) << r.out;
		int i = 0;
		for (uint16_t vhca : {kPf0Vhca, vfs[0], vfs[1]}) {
			const qorsim_host_regs now = regs(vhca), was = before[size_t(i++)];
			EXPECT_EQ(now.mac & 0xffffffffffffULL, vhca == c.vf ? c.mac : was.mac & 0xffffffffffffULL) << vhca;
			EXPECT_EQ(now.mtu, vhca == c.vf ? c.mtu : was.mtu) << vhca;
		}
	}

	ASSERT_EQ(qorsim_host_set_num_vfs(host_, kPf0Vhca, 0), 0);
	EXPECT_TRUE(core_test::eventually(
		[&] { return client({"modify", "-p", "0", "-v", "0", "device", "--mtu", "1500"}).out.find("\"errno\":\t-19") !=
			     std::string::npos; },
		60s));
	EXPECT_EQ(svc_.stop(SIGTERM, 30s), 0) << svc_.err();
	const auto [sf_ports, other] = core_test::census(host_);
	EXPECT_EQ(sf_ports, 0u);
	EXPECT_EQ(other, 0u);
}

// A start that fails (no RDMA device of the configured name) prints the
// error and exits 1; SIGINT stops a running service as SIGTERM does.
TEST_F(Service, FailedStartAndSigint)
{
	std::ofstream("/opt/dravolin/bad.conf") << R"({"ib_dev_for_static_pf": "qor5_9"})";
	ServiceProcess bad;
	ASSERT_TRUE(bad.start("/opt/dravolin/bad.conf", false));
	EXPECT_EQ(bad.stop(0), 1);
	EXPECT_NE(bad.err().find("start failed: zarnik_init: -19"), std::string::npos) << bad.err();

	ASSERT_TRUE(svc_.start(config_)) << svc_.err();
	EXPECT_EQ(svc_.stop(SIGINT), 0) << svc_.err();
	EXPECT_EQ(client({"log", "-l", "info"}).status, 1) << "nothing serves after the stop";
}

} // namespace
