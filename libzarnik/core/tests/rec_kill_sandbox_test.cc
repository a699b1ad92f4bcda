// A controller killed (SIGKILL) at a seeded random point of its bring-up, on
// a qorsimd of the test's own, then started again: every device comes back
// from its recovery record. The controller runs in a child process with
// "recovery" and the SF pool on; the card's two static PFs and VFs of the
// first PF have their host drivers at DRIVER_OK with `oqa`, their MAC, MAC
// table, VLANs, receive mode and queue pairs set through the control queue.
// Each round changes one of them (seeded), kills the running controller,
// starts one that is killed after a seeded delay within a bring-up's time,
// and starts one more that must come up whole. After each kill the dead
// process owns nothing on the card, every record is whole (no temporary
// left); after each restart every device has the ids, SF number, MAC, MAC
// table, VLANs, receive mode and queue pairs the driver set, its record
// agrees, frames classify as before, and no SF was made twice or orphaned.
//
// ZARNIK_REC_KILL_SEEDS sets the number of rounds and ZARNIK_REC_KILL_SEED
// the first seed (default 1): a failure names its seed and the run that
// repeats it. By default as many rounds as take about three minutes on two
// cores: 30 (about 5 s each), 8 under the address sanitizer (about 20 s).
#include <gtest/gtest.h>

#include <dirent.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <map>
#include <random>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <cjson/cJSON.h>

#include <plix/plix_context.h>
#include <vnet_sf_mgmt/vnet_port_ctx.h>
#include <vnet_sf_mgmt/vnet_sf_context.h>
#include <zarnik/zarnik_device.h>
#include <zarnik/zarnik_mutex_guard.h>

#include "core_sandbox.h"
#include "qorsim_host/qorsim_host_net.h"
#include "steer_frames.h"
#include "zarnik_core/zarnik_core.h"
#include "zarnik_core/zarnik_ctx.h"
#include "zarnik_test/process.h"
#include "zarnik_test/rec_files.h"
#include "zarnik_test/syslog_capture.h"

using namespace std::chrono_literals;

namespace {

using core_test::eventually;
using steer_test::Mac;

constexpr uint16_t kVfs = 4;
constexpr uint16_t kPairs = 2; // what the drivers ask for; a VF has one
constexpr unsigned kCtrlTimeoutMs = 10000;
constexpr uint8_t kCtrlRx = 0, kCtrlMac = 1, kCtrlVlan = 2, kCtrlMq = 4;

constexpr uint64_t bit(int n)
{
	return 1ULL << n;
}

void no_handler(zarnik_device *) {}

// The last line of a controller's answer of several lines.
constexpr char kEnd[] = "\x01end\n";

std::string hex(const uint8_t *b, size_t n)
{
	std::string s;
	char x[3];
	for (size_t i = 0; i < n; i++) {
		snprintf(x, sizeof(x), "%02x", b[i]);
		s += x;
	}
	return s;
}

// ---- The controller's side, in the child ----

// One device as the controller holds it, one line:
// vuid sf_num wire mac rx_mode pairs vlans=a,b, table=m1,m2,
void device_line(std::ostringstream &out, zarnik_device *dev)
{
	zarnik::mutex_guard g(&dev->lock);
	out << (dev->vuid ? dev->vuid : "-") << ' ' << (dev->sf_ctx ? dev->sf_ctx->sf_num : 0) << ' '
	    << (dev->sf_ctx ? dev->sf_ctx->rdma_dev_name : "-") << ' ' << hex(dev->mac.addr, 6) << ' '
	    << dev->rx_mode << ' ' << unsigned(dev->vq_pair_n) << " vlans=";
	for (uint32_t v = 0; dev->vlan_table.entries && v < dev->vlan_table.table_size; v++)
		if (dev->vlan_table.entries[v].dev_flow)
			out << v << ',';
	out << " table=";
	for (uint32_t i = 0; dev->mac_table.entries && i < dev->mac_table.in_use && i < dev->mac_table.table_size; i++)
		out << hex(dev->mac_table.entries[i].addr, 6) << ',';
	out << '\n';
}

bool started(zarnik_device *dev)
{
	zarnik::mutex_guard g(&dev->lock);
	return dev->status & ZARNIK_DEV_STARTED;
}

// "vfs=<loaded> started=<devices started>"
std::string status_line(zarnik_context *ctx)
{
	int n = 0;
	for (int i = 0; i < 2; i++)
		n += started(&ctx->dev_list[i]);
	zarnik_device *pf = &ctx->dev_list[0];
	zarnik::mutex_guard g(&pf->sriov.lock);
	for (uint16_t i = 0; pf->sriov.vf_dev && i < pf->sriov.num_of_vfs; i++)
		n += started(&pf->sriov.vf_dev[i]);
	return "vfs=" + std::to_string(pf->sriov.num_of_vfs) + " started=" + std::to_string(n) + "\n";
}

std::string dump(zarnik_context *ctx)
{
	std::ostringstream out;
	for (int i = 0; i < 2; i++)
		device_line(out, &ctx->dev_list[i]);
	zarnik_device *pf = &ctx->dev_list[0];
	{
		zarnik::mutex_guard g(&pf->sriov.lock);
		for (uint16_t i = 0; pf->sriov.vf_dev && i < pf->sriov.num_of_vfs; i++)
			device_line(out, &pf->sriov.vf_dev[i]);
	}
	vnet_port_ctx *port = ctx->port_ctx[0];
	pthread_mutex_lock(&port->ht_lock);
	out << "pool " << HASH_COUNT(port->sf_hash_tb) << '\n';
	pthread_mutex_unlock(&port->ht_lock);
	out << kEnd;
	return out.str();
}

bool write_all(int fd, const std::string &s)
{
	for (size_t at = 0; at < s.size();) {
		const ssize_t w = write(fd, s.data() + at, s.size() - at);
		if (w <= 0)
			return false;
		at += size_t(w);
	}
	return true;
}

// The controller as the service runs it, answering the test on `fd`: 's'
// its status line, 'd' its devices, 'l' its log.
[[noreturn]] void controller(int fd, zarnik_init_attr attr)
{
	prctl(PR_SET_PDEATHSIG, SIGKILL);
	/* The emulation library's pause after a VF rescan, not waited out. */
	plix_timing_in_force.vf_rescan_pause_us = 1000;
	zarnik_test::syslog_clear();
	int err = -1;
	zarnik_context *ctx = zarnik_init(&attr, no_handler, ZARNIK_MODE_NORM, &err);
	const bool up = ctx && !err && zarnik_load(ctx) == 0;
	for (char c; read(fd, &c, 1) == 1;) {
		std::string reply;
		if (c == 'l')
			reply = zarnik_test::syslog_text() + kEnd;
		else if (!up)
			reply = "failed\n";
		else
			reply = c == 's' ? status_line(ctx) : dump(ctx);
		if (!write_all(fd, reply))
			break;
	}
	_exit(0);
}

// ---- The test's side ----

struct Expect {
	Mac mac{};
	uint32_t rx_mode = 0;
	uint16_t pairs = kPairs;
	std::set<uint16_t> vlans;
	std::vector<Mac> table; // unicast first
};

struct Seen {
	uint32_t sf_num = 0;
	std::string wire, mac, vlans, table;
	uint32_t rx_mode = 0;
	unsigned pairs = 0;
};

class RecKill : public testing::Test {
protected:
	void SetUp() override
	{
		sim_ = core_test::card_start(zarnik_test::qorsim_config());
		ASSERT_FALSE(HasFailure());
		ASSERT_TRUE(zarnik_test::rec_dir_make());
		core_test::attr_defaults(&attr_, "/zarnik_test_rec_kill_sf");
		attr_.recovery = true;
		attr_.sf_pool_percent = 5;
		host_ = qorsim_host_open(sim_->socket().c_str());
		ASSERT_NE(host_, nullptr);
		for (const qorsim_host_function &f : core_test::host_functions(host_))
			if (f.kind != QORSIM_HOST_VF && pfs_.size() < 2)
				pfs_.push_back(f.vhca_id);
		ASSERT_EQ(pfs_.size(), 2u);
	}
	void TearDown() override
	{
		if (HasFailure() && pid_ > 0)
			fprintf(stderr, "controller log:\n%s\n", ask('l').c_str());
		kill_controller();
		for (auto &[vhca, net] : nets_)
			qorsim_host_net_close(net);
		if (host_)
			qorsim_host_close(host_);
	}

	// ---- The controller process ----

	void fork_controller()
	{
		int sv[2];
		ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, sv), 0);
		pid_ = fork();
		ASSERT_GE(pid_, 0);
		if (pid_ == 0) {
			close(sv[0]);
			controller(sv[1], attr_);
		}
		close(sv[1]);
		fd_ = sv[0];
	}
	void kill_controller()
	{
		if (fd_ >= 0)
			close(fd_);
		fd_ = -1;
		if (pid_ > 0)
			zarnik_test::stop_and_reap(pid_, SIGKILL);
		pid_ = -1;
	}
	// The controller's answer to `c`, up to its last line ("end" for
	// several lines); empty when it is gone.
	std::string ask(char c)
	{
		if (fd_ < 0 || write(fd_, &c, 1) != 1)
			return "";
		std::string got;
		char buf[4096];
		const bool multi = c != 's';
		const std::string end = kEnd;
		while (!(multi ? got.size() >= end.size() && got.compare(got.size() - end.size(), end.size(), end) == 0
			       : !got.empty() && got.back() == '\n')) {
			const ssize_t r = read(fd_, buf, sizeof(buf));
			if (r <= 0)
				return got;
			got.append(buf, size_t(r));
		}
		return got;
	}
	// Until the controller has `vfs` VFs loaded and `n` devices started.
	bool ready(uint16_t vfs, int n, std::chrono::milliseconds limit = 60s)
	{
		const std::string want = "vfs=" + std::to_string(vfs) + " started=" + std::to_string(n) + "\n";
		return eventually([&] { return ask('s') == want; }, limit);
	}
	std::map<std::string, Seen> devices(size_t *pool)
	{
		std::map<std::string, Seen> out;
		std::istringstream in(ask('d'));
		for (std::string line; std::getline(in, line) && line + '\n' != kEnd;) {
			std::istringstream l(line);
			std::string vuid;
			l >> vuid;
			if (vuid == "pool") {
				l >> *pool;
				continue;
			}
			Seen s;
			l >> s.sf_num >> s.wire >> s.mac >> s.rx_mode >> s.pairs >> s.vlans >> s.table;
			out[vuid] = s;
		}
		return out;
	}

	// ---- The host's drivers ----

	std::string vuid_of(uint16_t vhca)
	{
		for (const qorsim_host_function &f : core_test::host_functions(host_))
			if (f.vhca_id == vhca)
				return f.vuid;
		return "";
	}
	void driver_up(uint16_t vhca)
	{
		qorsim_host_regs r = {};
		ASSERT_EQ(qorsim_host_read_regs(host_, vhca, &r, nullptr, 0, nullptr), 0);
		/* `oqa`'s functions offer neither CTRL_RX nor CTRL_VLAN; the
		 * control queue takes their commands all the same. */
		const uint64_t wanted = bit(QORSIM_F_VERSION_1) | bit(QORSIM_NET_F_CSUM) | bit(QORSIM_NET_F_CTRL_VQ) |
					bit(QORSIM_NET_F_MQ) | bit(QORSIM_NET_F_MAC);
		ASSERT_EQ(r.device_feature & wanted, wanted) << "vhca " << vhca;
		qorsim_host_net_cfg cfg{};
		cfg.features = wanted;
		cfg.pairs = kPairs;
		cfg.queue_size = 64;
		cfg.rx_buf_len = 2048;
		cfg.tx_buf_len = 2060;
		cfg.reset_wait_ms = 10000;
		qorsim_host_net *net = nullptr;
		ASSERT_EQ(qorsim_host_net_open(host_, vhca, &cfg, &net), 0) << "vhca " << vhca;
		nets_[vuid_of(vhca)] = net;
	}
	void ctrl(const std::string &vuid, uint8_t cls, uint8_t cmd, const std::vector<uint8_t> &data)
	{
		uint8_t ack = 0xff;
		ASSERT_EQ(qorsim_host_net_ctrl(nets_.at(vuid), cls, cmd, data.data(), data.size(), kCtrlTimeoutMs, &ack),
			  0)
			<< vuid << " class " << int(cls);
		ASSERT_EQ(ack, 0) << vuid << " class " << int(cls) << " cmd " << int(cmd);
	}

	// ---- The state the drivers set ----

	void set_mac(const std::string &vuid, const Mac &m)
	{
		ASSERT_NO_FATAL_FAILURE(ctrl(vuid, kCtrlMac, 1, std::vector<uint8_t>(m.begin(), m.end())));
		want_[vuid].mac = m;
	}
	void set_table(const std::string &vuid, const Mac &uni, const Mac &multi)
	{
		std::vector<uint8_t> d;
		const uint32_t one = 1;
		for (const Mac &m : {uni, multi}) {
			d.insert(d.end(), reinterpret_cast<const uint8_t *>(&one), reinterpret_cast<const uint8_t *>(&one) + 4);
			d.insert(d.end(), m.begin(), m.end());
		}
		ASSERT_NO_FATAL_FAILURE(ctrl(vuid, kCtrlMac, 0, d));
		want_[vuid].table = {uni, multi};
	}
	void vlan(const std::string &vuid, uint16_t vid, bool add)
	{
		ASSERT_NO_FATAL_FAILURE(ctrl(vuid, kCtrlVlan, add ? 0 : 1, {uint8_t(vid), uint8_t(vid >> 8)}));
		if (add)
			want_[vuid].vlans.insert(vid);
		else
			want_[vuid].vlans.erase(vid);
	}
	void promisc(const std::string &vuid, bool on)
	{
		ASSERT_NO_FATAL_FAILURE(ctrl(vuid, kCtrlRx, 0, {uint8_t(on)}));
		want_[vuid].rx_mode = on ? 1 : 0;
	}
	void pairs(const std::string &vuid, uint16_t n)
	{
		ASSERT_NO_FATAL_FAILURE(ctrl(vuid, kCtrlMq, 0, {uint8_t(n), uint8_t(n >> 8)}));
		want_[vuid].pairs = n;
	}
	Mac random_mac(std::mt19937 &rng, bool multicast)
	{
		Mac m;
		for (auto &b : m)
			b = uint8_t(rng());
		m[0] = multicast ? uint8_t((m[0] | 1) & ~2) : uint8_t((m[0] & ~1) | 2);
		return m;
	}
	// A VLAN rule keeps the MAC it was added with (the device's, or none in
	// promiscuous mode) when the MAC or the mode changes later; a restart
	// adds it with those of the moment. The driver here takes its VLANs off
	// around such a change and puts them back, so that the rules a restart
	// makes are the ones the device had.
	template <typename F> void around_vlans(const std::string &vuid, F change)
	{
		const std::set<uint16_t> vlans = want_[vuid].vlans;
		for (uint16_t v : vlans)
			ASSERT_NO_FATAL_FAILURE(vlan(vuid, v, false));
		ASSERT_NO_FATAL_FAILURE(change());
		for (uint16_t v : vlans)
			ASSERT_NO_FATAL_FAILURE(vlan(vuid, v, true));
	}
	// One seeded change on one seeded device.
	void change(std::mt19937 &rng)
	{
		auto it = want_.begin();
		std::advance(it, long(rng() % want_.size()));
		const std::string vuid = it->first;
		Expect &e = it->second;
		switch (rng() % 5) {
		case 0: {
			const Mac m = random_mac(rng, false);
			return around_vlans(vuid, [&] { set_mac(vuid, m); });
		}
		case 1:
			return set_table(vuid, random_mac(rng, false), random_mac(rng, true));
		case 2:
			if (!e.vlans.empty() && (e.vlans.size() >= 4 || rng() % 2))
				return vlan(vuid, *std::next(e.vlans.begin(), long(rng() % e.vlans.size())), false);
			return vlan(vuid, uint16_t(rng() % 4096), true);
		case 3:
			return around_vlans(vuid, [&] { promisc(vuid, e.rx_mode == 0); });
		default:
			return pairs(vuid, uint16_t(1 + rng() % qorsim_host_net_pairs(nets_.at(vuid))));
		}
	}

	// ---- Checks ----

	// Matched by a steering rule, for each probe frame of each device: to
	// its MAC, to its table's two addresses, to a stranger, on its wire.
	std::map<std::string, std::vector<uint32_t>> classify(const std::map<std::string, Seen> &devs)
	{
		std::map<std::string, std::vector<uint32_t>> out;
		for (const auto &[vuid, e] : want_) {
			const auto d = devs.find(vuid);
			if (d == devs.end())
				continue;
			std::vector<Mac> to = {e.mac, Mac{0x02, 0x5a, 0x5a, 0x5a, 0x5a, 0x01}};
			to.insert(to.end(), e.table.begin(), e.table.end());
			for (const Mac &m : to) {
				const auto f = steer_test::frame(m, steer_test::v4(17, {10, 0, 0, 1}, {10, 1, 0, 1}, 1234, 4321));
				const void *p = f.data();
				const size_t len = f.size();
				uint32_t matched = 0, queued = 0;
				EXPECT_EQ(qorsim_host_wire_burst(host_, d->second.wire.c_str(), &p, &len, 1, &matched, &queued),
					  0);
				out[vuid].push_back(matched);
			}
		}
		return out;
	}
	// Every record whole, no temporary beside them, one per device.
	void records_whole()
	{
		DIR *d = opendir(zarnik_test::rec_dir.c_str());
		ASSERT_NE(d, nullptr);
		std::set<std::string> names;
		while (dirent *e = readdir(d)) {
			const std::string name = e->d_name;
			if (name == "." || name == "..")
				continue;
			names.insert(name);
			FILE *f = fopen((zarnik_test::rec_dir + "/" + name).c_str(), "r");
			std::string text;
			char buf[4096];
			for (size_t n; f && (n = fread(buf, 1, sizeof(buf), f)) > 0;)
				text.append(buf, n);
			if (f)
				fclose(f);
			cJSON *j = cJSON_Parse(text.c_str());
			EXPECT_TRUE(j && cJSON_IsObject(j)) << name << ": " << text;
			cJSON_Delete(j);
		}
		closedir(d);
		std::set<std::string> want;
		for (const auto &[vuid, e] : want_)
			want.insert(vuid);
		EXPECT_EQ(names, want);
	}
	// The dead controller holds nothing on the card but its SFs.
	void dead_owns_nothing()
	{
		const auto [sf_ports, other] = core_test::census(host_);
		EXPECT_EQ(other, 0u);
		if (sf_ports_) {
			EXPECT_EQ(sf_ports, sf_ports_) << "an SF made or lost while the controller died";
		}
	}
	// The restarted controller holds what the drivers set and its records say.
	void back_whole(const std::map<std::string, std::vector<uint32_t>> &before)
	{
		size_t pool = 0;
		const auto devs = devices(&pool);
		ASSERT_EQ(devs.size(), want_.size());
		std::set<uint32_t> sfs;
		for (const auto &[vuid, e] : want_) {
			SCOPED_TRACE(vuid);
			const auto d = devs.find(vuid);
			ASSERT_NE(d, devs.end());
			const Seen &s = d->second;
			EXPECT_EQ(s.sf_num, sf_nums_.at(vuid));
			EXPECT_EQ(zarnik_test::rec_num<uint32_t>(vuid.c_str(), REC_KEY_SF_NUM), s.sf_num);
			sfs.insert(s.sf_num);
			EXPECT_EQ(s.mac, hex(e.mac.data(), 6));
			EXPECT_EQ(s.rx_mode, e.rx_mode);
			EXPECT_EQ(s.pairs, e.pairs);
			std::string vlans = "vlans=";
			for (uint16_t v : e.vlans)
				vlans += std::to_string(v) + ",";
			EXPECT_EQ(s.vlans, vlans);
			std::string table = "table=";
			for (const Mac &m : e.table)
				table += hex(m.data(), 6) + ",";
			EXPECT_EQ(s.table, table);
			EXPECT_EQ(zarnik_test::rec_num<uint8_t>(vuid.c_str(), REC_KEY_RX_MODE), e.rx_mode);
			EXPECT_EQ(zarnik_test::rec_num<uint16_t>(vuid.c_str(), REC_KEY_MQ), e.pairs);
			zarnik_rec r = {};
			EXPECT_EQ(zarnik_test::rec_load(vuid.c_str(), REC_KEY_MAC, &r), 0);
			EXPECT_EQ(hex(r.mac, 6), hex(e.mac.data(), 6));
		}
		EXPECT_EQ(sfs.size(), want_.size()) << "each device on an SF of its own";
		const auto [sf_ports, other] = core_test::census(host_);
		EXPECT_EQ(sf_ports, want_.size() + pool) << "every SF on the card a device's or the pool's";
		if (sf_ports_) {
			EXPECT_EQ(sf_ports, sf_ports_);
		}
		EXPECT_EQ(classify(devs), before) << ask('d');
	}

	std::unique_ptr<zarnik_test::QorsimDaemon> sim_;
	qorsim_host *host_ = nullptr;
	zarnik_init_attr attr_ = {};
	std::vector<uint16_t> pfs_;
	pid_t pid_ = -1;
	int fd_ = -1;
	std::map<std::string, qorsim_host_net *> nets_;
	std::map<std::string, Expect> want_;
	std::map<std::string, uint32_t> sf_nums_;
	uint32_t sf_ports_ = 0;
};

#ifdef __SANITIZE_ADDRESS__
constexpr unsigned kDefaultSeeds = 8;
#else
constexpr unsigned kDefaultSeeds = 30;
#endif

unsigned env_or(const char *name, unsigned dflt)
{
	const char *v = getenv(name);
	return v && *v ? unsigned(strtoul(v, nullptr, 10)) : dflt;
}

TEST_F(RecKill, EveryDeviceComesBackFromItsRecordAfterAKillAtAnyPoint)
{
	const unsigned seeds = env_or("ZARNIK_REC_KILL_SEEDS", kDefaultSeeds);
	const unsigned first = env_or("ZARNIK_REC_KILL_SEED", 1);

	/* The first start: the drivers up, every device's state set. */
	ASSERT_NO_FATAL_FAILURE(fork_controller());
	ASSERT_TRUE(ready(0, 0));
	for (uint16_t pf : pfs_)
		ASSERT_NO_FATAL_FAILURE(driver_up(pf));
	ASSERT_TRUE(ready(0, 2));
	ASSERT_EQ(qorsim_host_set_num_vfs(host_, pfs_[0], kVfs), 0);
	ASSERT_TRUE(ready(kVfs, 2));
	for (uint16_t vf : core_test::vf_vhcas(host_, pfs_[0]))
		ASSERT_NO_FATAL_FAILURE(driver_up(vf));
	ASSERT_TRUE(ready(kVfs, 2 + kVfs));
	std::mt19937 setup_rng(0);
	for (const auto &[vuid, net] : nets_) {
		want_[vuid];
		ASSERT_NO_FATAL_FAILURE(set_mac(vuid, random_mac(setup_rng, false)));
		ASSERT_NO_FATAL_FAILURE(set_table(vuid, random_mac(setup_rng, false), random_mac(setup_rng, true)));
		ASSERT_NO_FATAL_FAILURE(promisc(vuid, setup_rng() % 2));
		ASSERT_NO_FATAL_FAILURE(vlan(vuid, 0, true));
		ASSERT_NO_FATAL_FAILURE(vlan(vuid, uint16_t(1 + setup_rng() % 4095), true));
		ASSERT_NO_FATAL_FAILURE(pairs(vuid, qorsim_host_net_pairs(net)));
	}
	size_t pool = 0;
	for (const auto &[vuid, s] : devices(&pool))
		sf_nums_[vuid] = s.sf_num;
	auto before = classify(devices(&pool));

	/* A start that is not killed, timed: the kills fall within it. */
	kill_controller();
	ASSERT_NO_FATAL_FAILURE(dead_owns_nothing());
	auto t0 = std::chrono::steady_clock::now();
	ASSERT_NO_FATAL_FAILURE(fork_controller());
	ASSERT_TRUE(ready(kVfs, 2 + kVfs)) << ask('s');
	const auto bring_up = std::chrono::steady_clock::now() - t0;
	ASSERT_NO_FATAL_FAILURE(back_whole(before));
	sf_ports_ = core_test::census(host_).first;

	std::chrono::duration<double> killed_at_most{0};
	t0 = std::chrono::steady_clock::now();
	for (unsigned seed = first; seed < first + seeds; seed++) {
		/* Each round builds on the rounds before it: the run up to this
		 * one repeats it. */
		SCOPED_TRACE("seed " + std::to_string(seed) + " (ZARNIK_REC_KILL_SEED=" + std::to_string(first) +
			     " ZARNIK_REC_KILL_SEEDS=" + std::to_string(seed - first + 1) + ")");
		std::mt19937 rng(seed);
		ASSERT_NO_FATAL_FAILURE(change(rng));
		before = classify(devices(&pool));
		kill_controller();
		ASSERT_NO_FATAL_FAILURE(dead_owns_nothing());

		const auto delay = std::chrono::duration_cast<std::chrono::microseconds>(bring_up * 1.2 *
											(double(rng() % 10001) / 10000));
		killed_at_most = std::max<std::chrono::duration<double>>(killed_at_most, delay);
		ASSERT_NO_FATAL_FAILURE(fork_controller());
		std::this_thread::sleep_for(delay);
		kill_controller();
		ASSERT_NO_FATAL_FAILURE(dead_owns_nothing());
		ASSERT_NO_FATAL_FAILURE(records_whole());

		ASSERT_NO_FATAL_FAILURE(fork_controller());
		ASSERT_TRUE(ready(kVfs, 2 + kVfs)) << ask('s');
		ASSERT_NO_FATAL_FAILURE(back_whole(before));
		ASSERT_NO_FATAL_FAILURE(records_whole());
	}
	fprintf(stderr, "%u seeds from %u: a bring-up %.2f s, kills up to %.2f s in, %.1f s in all\n", seeds, first,
		std::chrono::duration<double>(bring_up).count(), killed_at_most.count(),
		std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count());
}

} // namespace
