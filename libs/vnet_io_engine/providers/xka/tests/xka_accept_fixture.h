// The controller on the accelerator provider end to end, on a qorsimd of the
// test's own, as the service runs it: the sandboxed fixture with the card's
// tables, the operator's client and the service's device port. One
// inclusion per test executable (it defines the test program's host entry).
#pragma once

#include <dlfcn.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <infiniband/verbs.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <map>
#include <memory>
#include <set>
#include <sstream>
#include <string>
#include <tuple>
#include <vector>

#include <jsonrpc/jrpc_server.h>
#include <qorsim_host/qorsim_host_net.h>
#include <vnet_event/vnet_event.h>
#include <vnet_io_engine/zarnik_providers.h>

#include "core_sandbox.h"
#include "service_methods.h"
#include "xka_fw_test_prog.h"
#include "xka_fwt_writer.h"
#include "zarnik_core/zarnik_ctx.h"
#include "zarnik_core/zarnik_dev.h"
#include "zarnik_test/syslog_capture.h"
#include "zarnik_xka/zarnik_xka_layout.h"
#include "zarnik_xka/zarnik_xka_prov.h"
#include "zembra/zembra.h"

extern char **environ;

// Identifies the test program's entry point on the host side.
extern "C" __attribute__((noinline)) void host_fwt_post_write_rpc(void)
{
	__asm__ volatile("");
}

namespace {

using core_test::eventually;
using namespace std::chrono_literals;

void no_handler(zarnik_device *) {}

// The card's census, by device and kind, once no closed session is still
// being reaped.
[[maybe_unused]] std::map<std::pair<std::string, uint32_t>, uint32_t> census(qorsim_host *host)
{
	std::map<std::pair<std::string, uint32_t>, uint32_t> got;
	for (int tries = 0; tries < 1000; tries++) {
		std::vector<qorsim_host_census_row> rows(512);
		size_t n = 0;
		if (qorsim_host_census(host, rows.data(), rows.size(), &n))
			return {{{"unreadable", 0}, 1}};
		got.clear();
		bool sessions = false;
		for (size_t i = 0; i < std::min(n, rows.size()); i++) {
			if (!rows[i].live)
				continue;
			got[{rows[i].device, rows[i].kind}] += rows[i].live;
			sessions = sessions || rows[i].kind == QORSIM_CENSUS_SESSIONS;
		}
		if (!sessions)
			break;
		std::this_thread::sleep_for(2ms);
	}
	return got;
}

std::vector<qorsim_host_accel_row> accel_table(qorsim_host *host)
{
	std::vector<qorsim_host_accel_row> rows(1024);
	size_t n = 0;
	EXPECT_EQ(qorsim_host_accel_table(host, rows.data(), rows.size(), &n), 0);
	rows.resize(std::min(n, rows.size()));
	return rows;
}

std::string slurp(const std::string &path)
{
	std::ifstream f(path);
	std::stringstream s;
	s << f.rdbuf();
	return s.str();
}

// The operator's client run once with `args`: its exit status; its output
// into `out`.
[[maybe_unused]] int client(const std::vector<std::string> &args, std::string *out)
{
	static std::atomic<int> seq{0};
	const std::string base = "/opt/dravolin/client." + std::to_string(seq++);
	std::vector<std::string> argv = {ZARNIK_CLIENT};
	argv.insert(argv.end(), args.begin(), args.end());
	std::vector<char *> a;
	for (std::string &s : argv)
		a.push_back(s.data());
	a.push_back(nullptr);
	posix_spawn_file_actions_t fa;
	posix_spawn_file_actions_init(&fa);
	posix_spawn_file_actions_addopen(&fa, 1, (base + ".out").c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
	posix_spawn_file_actions_addopen(&fa, 2, (base + ".err").c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
	pid_t pid = -1;
	const int rc = posix_spawn(&pid, a[0], &fa, nullptr, a.data(), environ);
	posix_spawn_file_actions_destroy(&fa);
	if (rc)
		return -1;
	int st = 0;
	if (waitpid(pid, &st, 0) != pid)
		return -1;
	*out = slurp(base + ".out") + slurp(base + ".err");
	return WIFEXITED(st) ? WEXITSTATUS(st) : 128 + WTERMSIG(st);
}

// The service's device port in this process, serving the controller's
// methods to the client.
class DevicePort {
public:
	~DevicePort() { stop(); }
	bool start(ondrevia_sim::service_ctx *svc)
	{
		if (jrpc_server_init(&server_, 12190))
			return false;
		up_ = true;
		return ondrevia_sim::register_device_methods(&server_, svc) == 0 &&
		       jrpc_server_thread_start(&server_) == 0;
	}
	void stop()
	{
		if (!up_)
			return;
		jrpc_server_stop(&server_);
		jrpc_server_destroy(&server_);
		up_ = false;
	}

private:
	jrpc_server server_{};
	bool up_ = false;
};

class XkaAccept : public testing::Test {
protected:
	void SetUp() override
	{
		setenv("QORSIM_DEVICE_PROGRAMS", ZEMBRA_DEVICE_PROGRAMS_DIR, 1);
		sim_ = core_test::card_start(zarnik_test::qorsim_config());
		ASSERT_FALSE(HasFailure());
		for (const char *dir : {"/opt/dravolin", "/opt/dravolin/drvn_zarnik", ZARNIK_PROVIDERS_DIR})
			ASSERT_TRUE(mkdir(dir, 0755) == 0 || errno == EEXIST) << dir;
		std::ofstream(std::string(ZARNIK_PROVIDERS_DIR) + "/xka.conf") << "provider=libprovider-xka\nscore=200\n";
		core_test::attr_defaults(&attr_, "/zarnik_test_xka_accept_sf");
		attr_.recovery = false;
		/* Nothing kept for a next start: the card ends as it began. */
		attr_.sf_pool_force_destroy = true;
		/* Cores 0 and 1: units 0 to 31, the AUX units slots 0 to 4 of core 1. */
		attr_.zarnik_xka_core_start = 0;
		attr_.zarnik_xka_core_end = 1;
		host_ = qorsim_host_open(sim_->socket().c_str());
		ASSERT_NE(host_, nullptr);
		/* The plug-in as the controller loads it (its registration reaches
		 * the card), its scan period shortened before the start. */
		dl_ = dlopen("libprovider-xka.so", RTLD_NOW);
		ASSERT_NE(dl_, nullptr) << dlerror();
		timing_ = static_cast<zarnik_xka_timing *>(dlsym(dl_, "zarnik_xka_timing_in_force"));
		ASSERT_NE(timing_, nullptr);
		saved_ = *timing_;
		timing_->dma_q_health_period_us = kScanPeriodUs;
		zarnik_test::syslog_clear();
	}

	void TearDown() override
	{
		if (HasFailure())
			for (const auto &r : zarnik_test::syslog_records())
				fprintf(stderr, "log: %s\n", r.text.c_str());
		port_.stop();
		if (ctx_) {
			zarnik_unload(ctx_);
			zarnik_destroy(ctx_);
		}
		if (timing_)
			*timing_ = saved_;
		if (host_)
			qorsim_host_close(host_);
	}

	uint64_t msix(uint16_t vhca, uint16_t vector)
	{
		uint64_t n = ~0ull;
		EXPECT_EQ(qorsim_host_msix_count(host_, vhca, vector, &n), 0);
		return n;
	}

	// The controller started from its settings and the host's virtio-net
	// driver on the first static PF at DRIVER_OK: one queue pair with
	// VERSION_1, CSUM, GUEST_CSUM and HOST_TSO4, a vector per queue. The
	// PF's function, the wire of its SF and the device's MAC.
	void open_first_pf(qorsim_host_net **net, uint16_t *vhca, std::string *wire, uint64_t *mac)
	{
		int err = -1;
		ctx_ = zarnik_init(&attr_, no_handler, ZARNIK_MODE_NORM, &err);
		ASSERT_NE(ctx_, nullptr) << err;
		ASSERT_EQ(zarnik_load(ctx_), 0);
		zarnik_device *dev = &ctx_->dev_list[0];
		ASSERT_TRUE(status_bits(dev) & ZARNIK_DEV_OPENED);
		pthread_mutex_lock(&dev->lock);
		*vhca = uint16_t(dev->plix.pci->mpci.vhca_id);
		*wire = dev->sf_ctx->rdma_dev_name;
		*mac = dev->plix.dev_attr->mac;
		pthread_mutex_unlock(&dev->lock);

		qorsim_host_net_cfg cfg{};
		cfg.features = 1ull << QORSIM_F_VERSION_1 | 1ull << QORSIM_NET_F_CSUM | 1ull << QORSIM_NET_F_GUEST_CSUM |
			       1ull << QORSIM_NET_F_HOST_TSO4;
		cfg.pairs = 1;
		cfg.queue_size = 256;
		cfg.rx_buf_len = 2048;
		cfg.tx_buf_len = 12 + 2048;
		cfg.reset_wait_ms = 10000;
		ASSERT_EQ(qorsim_host_net_open(host_, *vhca, &cfg, net), 0);
		ASSERT_TRUE(eventually([&] { return (status_bits(dev) & ZARNIK_DEV_STARTED) != 0; }));
	}

	// Every frame that left `wire` since the last call, appended to `got`.
	void wire_frames(const std::string &wire, std::vector<std::vector<uint8_t>> &got)
	{
		std::vector<uint8_t> buf(1 << 20);
		uint32_t n = 0;
		size_t used = 0;
		EXPECT_EQ(qorsim_host_wire_read(host_, wire.c_str(), buf.data(), buf.size(), &n, &used, nullptr), 0);
		for (size_t at = 0; at + 4 <= used;) {
			uint32_t len = 0;
			memcpy(&len, &buf[at], 4);
			if (len > used - at - 4)
				break;
			got.emplace_back(buf.begin() + long(at + 4), buf.begin() + long(at + 4 + len));
			at += 4 + len;
		}
	}

	// The vectors of both static PFs that got a message, with their counts.
	std::map<std::pair<uint16_t, uint16_t>, uint64_t> messages()
	{
		std::map<std::pair<uint16_t, uint16_t>, uint64_t> got;
		for (int i = 0; i < 2; i++) {
			const uint16_t vhca = uint16_t(ctx_->dev_list[i].plix.pci->mpci.vhca_id);
			qorsim_host_regs r{};
			EXPECT_EQ(qorsim_host_read_regs(host_, vhca, &r, nullptr, 0, nullptr), 0);
			for (uint16_t v = 0; v < r.num_msix; v++)
				if (const uint64_t n = msix(vhca, v))
					got[{vhca, v}] = n;
		}
		return got;
	}

	// The driver's status write, seen by the device's last state.
	void status(zarnik_device *dev, uint16_t vhca, uint8_t st, uint32_t want)
	{
		ASSERT_EQ(qorsim_host_write_reg(host_, vhca, QORSIM_HOST_REG_DEVICE_STATUS, 0, st), 0);
		EXPECT_TRUE(eventually([&] { return __atomic_load_n(&dev->last_driver_state, __ATOMIC_ACQUIRE) == want; }))
			<< "status " << int(st);
	}

	// The device's status bits, read under its lock as the core writes them.
	static uint32_t status_bits(zarnik_device *dev)
	{
		pthread_mutex_lock(&dev->lock);
		const uint32_t st = dev->status;
		pthread_mutex_unlock(&dev->lock);
		return st;
	}

	uint32_t qp_state(uint32_t qpn)
	{
		for (const auto &r : accel_table(host_))
			if (r.kind == QORSIM_HOST_ACCEL_QP && r.id == qpn)
				return r.value;
		return ~0u;
	}

	// An RDMA write posted on pool queue `q` by a second process of the
	// card: whether the guest's bytes land in the queue's slice.
	bool write_lands(const zarnik_dma_q &q, ibv_pd *pd, uint8_t seed);

	static constexpr uint64_t kScanPeriodUs = 20000;
	std::unique_ptr<zarnik_test::QorsimDaemon> sim_;
	qorsim_host *host_ = nullptr;
	void *dl_ = nullptr;
	zarnik_xka_timing *timing_ = nullptr;
	zarnik_xka_timing saved_{};
	zarnik_init_attr attr_ = {};
	zarnik_context *ctx_ = nullptr;
	DevicePort port_;
};

[[maybe_unused]] bool XkaAccept::write_lands(const zarnik_dma_q &q, ibv_pd *pd, uint8_t seed)
{
	auto process_get = reinterpret_cast<zembra_process *(*)(zarnik_xka_ctx *)>(dlsym(dl_, "zarnik_xka_process_get"));
	zembra_process *prov_process = process_get(static_cast<zarnik_xka_ctx *>(ctx_->prov_ctx.handler));
	FwtWriter writer(pd);
	std::vector<uint8_t> guest(256);
	for (size_t i = 0; i < guest.size(); i++)
		guest[i] = uint8_t(i * 7 + seed);
	ibv_mr *mr = ibv_reg_mr(pd, guest.data(), guest.size(), IBV_ACCESS_LOCAL_WRITE);
	EXPECT_NE(mr, nullptr);
	bool landed = false;
	if (writer.ok() && mr && writer.post(q, guest, mr->lkey)) {
		std::vector<uint8_t> slice(guest.size());
		landed = eventually([&] {
			return zembra_dev2host_memcpy(prov_process, q.desc_table, slice.size(), slice.data()) == 0 &&
			       slice == guest;
		});
	}
	if (mr) {
		EXPECT_EQ(ibv_dereg_mr(mr), 0);
	}
	return landed;
}

} // namespace
