// SFs created through the pipeline on a card of the test's own: its sysfs
// tree mounted over /sys, its uevents read by the monitor, two uplink ports
// (0000:03:00.0 and 0000:03:00.1) each with its pipeline, and the recovery
// registry in the sandbox's /dev/shm.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <glob.h>
#include <infiniband/verbs.h>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>
#include <vector>

#include <libqordevm/qordevm.h>
#include <qorsim_host/qorsim_host.h>

#include "vnet_sf_mgmt/vnet_port_ctx.h"
#include "vnet_sf_mgmt/vnet_sf_context.h"
#include "vnet_sf_mgmt/vnet_sf_pipeline.h"
#include "vnet_sf_mgmt/vnet_sf_pool.h"
#include "vnet_sf_mgmt/vnet_sf_prov.h"
#include "vnet_sf_mgmt/vnet_sf_shm.h"
#include "zarnik_test/qorsim_daemon.h"
#include "zarnik_test/sandbox.h"
#include "zarnik_test/syslog_capture.h"
#include "sf_layer.h"

#include "sf_timing_guard.h"

namespace {

namespace fs = std::filesystem;
using namespace sf_test;
using zarnik_test::syslog_contains;
using zarnik_test::syslog_records;

// The first run: 64 SFs on each port, created at once from two threads, each
// completed once with an opened SF; then given back and the pool forgotten,
// so that the SFs stay for the next run. Returns 0 when all went well.
int first_run(int per_port)
{
	SfLayer layer;
	if (layer.start(2))
		return 10;
	Completions c;
	std::vector<sf_req *> reqs[2];
	std::vector<std::thread> submitters;
	std::atomic<int> failed_submits{0};
	for (int i = 0; i < 2; i++) {
		for (int n = 0; n < per_port; n++)
			reqs[i].push_back(layer.request(i, VNET_SF_VF_BASE_NUM + uint32_t(n), c));
		submitters.emplace_back([&, i] {
			for (sf_req *r : reqs[i])
				if (vnet_sf_create_req(r))
					failed_submits++;
		});
	}
	for (auto &t : submitters)
		t.join();
	if (failed_submits)
		return 11;
	if (!c.wait(size_t(2 * per_port)))
		return 12;
	std::set<sf_req *> seen;
	std::set<std::string> names;
	for (const Completion &d : c.all()) {
		if (!seen.insert(d.req).second)
			return 13; /* a second callback */
		if (d.state != SF_CTX_STATE_CREATE_SUCCEED || !d.sf || !d.sf->dev || !d.sf->tis) {
			fprintf(stderr, "SF %u ended in state %d\n", d.sf ? d.sf->sf_num : 0, int(d.state));
			for (const auto &r : syslog_records())
				if (r.priority <= 4 || r.text.find(d.sf->sf_sys_name) != std::string::npos ||
				    r.text.find(std::to_string(d.sf->sf_num)) != std::string::npos)
					fprintf(stderr, "[%d] %zu %s\n", r.priority, r.text.size(), r.text.c_str());
			return 14;
		}
		if (!names.insert(d.sf->sf_sys_name).second || !names.insert(d.sf->rdma_dev_name).second)
			return 15;
		vnet_sf_release(d.sf);
	}
	for (auto &v : reqs)
		for (sf_req *r : v)
			vnet_sf_create_req_free(r);
	if (sf_ports(kPci[0]).size() != size_t(per_port) || sf_ports(kPci[1]).size() != size_t(per_port))
		return 16;
	layer.stop(false);
	return 0;
}

// Acceptance: 64 SFs on each of two ports created concurrently; the process
// goes and a new one starts; it finds them all again in the pool and deletes
// them, with nothing left behind.
TEST_F(SfPipeline, ManySfsOnTwoPortsSurviveARestartAndAreDeleted)
{
	constexpr int kPerPort = 64;
	pid_t child = fork();
	ASSERT_GE(child, 0);
	if (child == 0)
		_exit(first_run(kPerPort));
	int status = 0;
	ASSERT_EQ(waitpid(child, &status, 0), child);
	ASSERT_TRUE(WIFEXITED(status));
	ASSERT_EQ(WEXITSTATUS(status), 0);

	/* Left on the card, bound, with READY entries nobody holds. */
	ASSERT_EQ(sf_ports(kPci[0]).size(), size_t(kPerPort));
	ASSERT_EQ(sf_ports(kPci[1]).size(), size_t(kPerPort));
	EXPECT_EQ(sf_rdma_devices(), size_t(2 * kPerPort));

	SfLayer layer;
	ASSERT_EQ(layer.start(2), 0);
	ASSERT_EQ(vnet_sf_restore(layer.ports(), 2), 0);
	for (int i = 0; i < 2; i++) {
		for (uint32_t n = VNET_SF_VF_BASE_NUM; n < VNET_SF_VF_BASE_NUM + kPerPort; n++) {
			vnet_sf_context *sf = vnet_sf_pool_get(layer.port(i), n);
			ASSERT_NE(sf, nullptr) << "port " << i << " SF " << n;
			EXPECT_EQ(sf->pf_num, uint32_t(i));
			EXPECT_EQ(sf->dev, nullptr); /* found again, not yet opened */
			EXPECT_TRUE(vnet_sf_auxdev_hash_has(layer.port(i), sf->sf_auxdev_id));
			vnet_sf_shm_entry e{};
			ASSERT_EQ(vnet_sf_shm_lookup(layer.shm(), uint32_t(i), n, &e), 0);
			EXPECT_EQ(e.ref_count, 1u);
			vnet_sf_pool_put(layer.port(i), sf);
		}
	}
	/* One of them handed out from the pool, opened, and given back. */
	vnet_sf_context *sf = nullptr;
	ASSERT_EQ(vnet_sf_create_one_sf(layer.port(1), 1, VNET_SF_VF_BASE_NUM + 5, &sf), 0);
	ASSERT_NE(sf, nullptr);
	EXPECT_NE(sf->dev, nullptr);
	EXPECT_EQ(vnet_sf_destroy_one_sf(sf), 0);

	vnet_sf_shm_ctx *shm = layer.shm();
	vnet_sf_unload(layer.ports(), 2, true);
	EXPECT_TRUE(syslog_contains("Destroyed 64/64 SFs"));
	EXPECT_EQ(sf_ports(kPci[0]), std::vector<uint32_t>{});
	const vnet_sf_shm *seg = vnet_sf_shm_get_data(shm);
	EXPECT_EQ(seg->num_entries, 0u);
	layer.stop(false, false);
	expect_nothing_left(nullptr);
}

// Requests wait for the port-add thread behind one that is held up; the two
// high-priority ones are served first, the later one first.
TEST_F(SfPipeline, HighPriorityRequestsGoFirst)
{
	SfLayer layer;
	ASSERT_EQ(layer.start(1), 0);
	Completions c;
	/* Another process is creating 3000: the port-add thread retries it. */
	ASSERT_EQ(vnet_sf_shm_entry_create(layer.shm(), 0, 3000), 0);
	sf_req *blocker = layer.request(0, 3000, c);
	ASSERT_EQ(vnet_sf_create_req(blocker), 0);
	std::this_thread::sleep_for(std::chrono::milliseconds(300));
	sf_req *low = layer.request(0, 3001, c);
	sf_req *high1 = layer.request(0, 1000, c, SF_PRIO_HIGH, false);
	sf_req *high2 = layer.request(0, 1001, c, SF_PRIO_HIGH, false);
	ASSERT_EQ(vnet_sf_create_req(low), 0);
	ASSERT_EQ(vnet_sf_create_req(high1), 0);
	ASSERT_EQ(vnet_sf_create_req(high2), 0);
	EXPECT_EQ(c.count(), 0u);
	zarnik_test::syslog_clear();
	ASSERT_EQ(vnet_sf_shm_entry_remove(layer.shm(), 0, 3000), 0);
	ASSERT_TRUE(c.wait(4));

	std::vector<int> order;
	const std::string mark = "Port added with sf_num: ";
	for (const auto &r : syslog_records()) {
		size_t at = r.text.find(mark);
		if (at != std::string::npos)
			order.push_back(atoi(r.text.c_str() + at + mark.size()));
	}
	EXPECT_EQ(order, (std::vector<int>{3000, 1001, 1000, 3001}));
	for (const Completion &d : c.all()) {
		EXPECT_EQ(d.state, SF_CTX_STATE_CREATE_SUCCEED);
		vnet_sf_destroy(d.sf);
	}
	for (sf_req *r : {blocker, low, high1, high2})
		vnet_sf_create_req_free(r);
	layer.stop(true);
	expect_nothing_left(nullptr);
}

// Without events (no monitor) a PF request is given up once its wait for
// the event (90 s in production, shortened here) has passed, its port
// removed, while a VF request keeps waiting; stopping the pipeline then ends
// the VF request, each callback once.
TEST_F(SfPipeline, PfRequestGivenUpAfterItsWaitVfRequestWaitsUntilShutdown)
{
	constexpr int kWaitS = 4;
	SfTimingGuard waits;
	vnet_sf::timing_in_force.uevent_timeout_s = kWaitS;
	SfLayer layer;
	ASSERT_EQ(layer.start(1, false), 0);
	Completions c;
	/* Both carry a handle: only the PF request is subject to the limit. */
	sf_req *pf = layer.request(0, 1000, c, SF_PRIO_HIGH, false);
	sf_req *vf = layer.request(0, 3000, c, SF_PRIO_LOW, true);
	const auto start = std::chrono::steady_clock::now();
	timespec cpu0;
	clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &cpu0);
	ASSERT_EQ(vnet_sf_create_req(pf), 0);
	ASSERT_EQ(vnet_sf_create_req(vf), 0);

	ASSERT_TRUE(c.wait(1, std::chrono::seconds(kWaitS + 60)));
	/* The wait counts whole seconds from the second it began in. */
	EXPECT_GE(std::chrono::steady_clock::now() - start, std::chrono::seconds(kWaitS - 1));
	/* The matching thread slept while the two waited: a thread that spun
	 * would have used the whole wait. */
	timespec cpu1;
	clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &cpu1);
	const double cpu_s = double(cpu1.tv_sec - cpu0.tv_sec) + double(cpu1.tv_nsec - cpu0.tv_nsec) / 1e9;
	EXPECT_LT(cpu_s, kWaitS / 4.0);
	auto done = c.all();
	ASSERT_EQ(done.size(), 1u);
	EXPECT_EQ(done[0].req, pf);
	EXPECT_EQ(done[0].state, SF_CTX_STATE_CREATE_FAILED);
	EXPECT_TRUE(syslog_contains("Failed to fetch uevent for SF 1000 in " + std::to_string(kWaitS) + " sec"));
	EXPECT_TRUE(syslog_contains("SF creation aborted with state: 1"));
	EXPECT_EQ(sf_ports(kPci[0]), std::vector<uint32_t>{3000});
	free(done[0].sf);

	vnet_sf_prepare_shutdown();
	layer.stop(true);
	done = c.all();
	ASSERT_EQ(done.size(), 2u);
	EXPECT_EQ(done[1].req, vf);
	EXPECT_EQ(done[1].state, SF_CTX_STATE_CREATE_FAILED);
	EXPECT_TRUE(syslog_contains("SF creation aborted on shutdown with state: 1"));
	free(done[1].sf);
	vnet_sf_create_req_free(pf);
	vnet_sf_create_req_free(vf);
	expect_nothing_left(nullptr);
}

// The pipeline stops while requests are at every stage: each request gets
// exactly one callback, and what the failed ones built is gone.
TEST_F(SfPipeline, ShutdownWithRequestsInFlight)
{
	constexpr int kRequests = 48;
	SfLayer layer;
	ASSERT_EQ(layer.start(2), 0);
	Completions c;
	std::vector<sf_req *> reqs;
	for (int n = 0; n < kRequests; n++) {
		reqs.push_back(layer.request(n % 2, VNET_SF_VF_BASE_NUM + uint32_t(n), c));
		ASSERT_EQ(vnet_sf_create_req(reqs.back()), 0);
	}
	ASSERT_TRUE(c.wait(4));
	vnet_sf_prepare_shutdown();
	vnet_sf_pl_allocator_destroy(layer.ports(), 2);

	auto done = c.all();
	ASSERT_EQ(done.size(), size_t(kRequests));
	std::set<sf_req *> seen;
	size_t ok = 0;
	for (const Completion &d : done) {
		EXPECT_TRUE(seen.insert(d.req).second);
		if (d.state == SF_CTX_STATE_CREATE_SUCCEED) {
			ok++;
			vnet_sf_destroy(d.sf);
		} else {
			EXPECT_EQ(d.state, SF_CTX_STATE_CREATE_FAILED);
			EXPECT_EQ(d.sf->port, nullptr);
			free(d.sf);
		}
	}
	EXPECT_GE(ok, 4u);
	for (sf_req *r : reqs)
		vnet_sf_create_req_free(r);
	layer.stop(true);
	expect_nothing_left(nullptr);
}

// The pool of a static-PF port: a request for a number it is still creating
// sleeps until the SF is there and completes in the caller's thread; a number
// a VF held when the pool was made, or one whose pool SF was given up, goes
// down the pipeline instead of waiting for ever; a number whose creation
// failed answers -1.
TEST_F(SfPipeline, RequestsForPoolNumbers)
{
	SfLayer layer;
	ASSERT_EQ(layer.start(1), 0);
	vnet_port_ctx *port = layer.port(0);
	port->max_sf = 10;
	ASSERT_EQ(vnet_sf_id_get(port, kVfType, 3001), 3001); /* a VF holds it */
	ASSERT_EQ(vnet_sf_load(layer.ports(), 1, 50), 0);
	EXPECT_EQ(port->sf_pool_sz, 5);
	EXPECT_TRUE(syslog_contains("SF Pool (4) creation is scheduled"));
	EXPECT_TRUE(vnet_is_sf_sched_in_pool(port, 3004));
	EXPECT_FALSE(vnet_is_sf_sched_in_pool(port, 3005));

	Completions c;
	sf_req *last = layer.request(0, 3004, c);
	ASSERT_EQ(vnet_sf_create_req(last), 0);
	/* It returned only once the pool had it: already completed, here. */
	auto done = c.all();
	ASSERT_EQ(done.size(), 1u);
	EXPECT_EQ(done[0].state, SF_CTX_STATE_POOL_SUCCEED);
	EXPECT_EQ(done[0].thread, std::this_thread::get_id());
	ASSERT_NE(done[0].sf, nullptr);
	EXPECT_NE(done[0].sf->dev, nullptr);
	EXPECT_EQ(done[0].sf->sf_num, 3004u);

	sf_req *held = layer.request(0, 3001, c);
	ASSERT_EQ(vnet_sf_create_req(held), 0);
	ASSERT_TRUE(c.wait(2));
	EXPECT_EQ(c.all()[1].state, SF_CTX_STATE_CREATE_SUCCEED);
	EXPECT_NE(c.all()[1].thread, std::this_thread::get_id());

	for (int i = 0; i < 200 && vnet_sf_pool_is_creating(layer.ports(), 1); i++)
		std::this_thread::sleep_for(std::chrono::milliseconds(50));
	ASSERT_FALSE(vnet_sf_pool_is_creating(layer.ports(), 1));

	/* 3002 given back, then given up: its transport domain cannot be made. */
	sf_req *first = layer.request(0, 3002, c);
	ASSERT_EQ(vnet_sf_create_req(first), 0);
	ASSERT_EQ(c.count(), 3u);
	vnet_sf_release(c.all()[2].sf);
	struct qorsim_host *host = qorsim_host_open(nullptr);
	ASSERT_NE(host, nullptr);
	qorsim_host_fault f{};
	f.match_opcode = true;
	f.opcode = 0x816;
	f.status = 0x0f;
	f.err = EIO;
	f.count = 1;
	ASSERT_EQ(qorsim_host_inject_fault(host, &f), 0);
	sf_req *again = layer.request(0, 3002, c);
	EXPECT_EQ(vnet_sf_create_req(again), -EIO);
	EXPECT_EQ(c.count(), 3u);
	/* Not pending, not pooled: made afresh by the pipeline. */
	sf_req *third = layer.request(0, 3002, c);
	ASSERT_EQ(vnet_sf_create_req(third), 0);
	ASSERT_TRUE(c.wait(4));
	EXPECT_EQ(c.all()[3].state, SF_CTX_STATE_CREATE_SUCCEED);

	/* Given back; the first 3002 was given up (and is gone). */
	const auto all = c.all();
	for (size_t i : {0u, 1u, 3u})
		vnet_sf_release(all[i].sf);
	vnet_sf_pool_destroy(port);
	EXPECT_EQ(sf_ports(kPci[0]), std::vector<uint32_t>{});

	/* A pool whose creation failed: its missing number answers -1. */
	qorsim_host_nl_fault nf{};
	nf.match_cmd = true;
	nf.cmd = QORDEVM_CMD_PORT_NEW;
	nf.err = EINVAL;
	nf.count = 1;
	ASSERT_EQ(qorsim_host_inject_nl_fault(host, &nf), 0);
	qorsim_host_close(host);
	port->sf_pool_sz = 8;
	ASSERT_EQ(vnet_sf_pool_create(port, 8), 0);
	for (int i = 0; i < 400 && vnet_sf_pool_is_creating(layer.ports(), 1); i++)
		std::this_thread::sleep_for(std::chrono::milliseconds(50));
	ASSERT_FALSE(vnet_sf_pool_is_creating(layer.ports(), 1));
	EXPECT_EQ(port->sf_pool_status, VNET_SF_POOL_FAILED);
	/* 3000 is the first the port-add thread tried: it failed. */
	sf_req *lost = layer.request(0, 3000, c);
	EXPECT_EQ(vnet_sf_create_req(lost), -1);
	EXPECT_EQ(sf_ports(kPci[0]), (std::vector<uint32_t>{3002, 3003, 3004, 3005, 3006, 3007}));

	for (sf_req *r : {last, held, first, again, third, lost})
		vnet_sf_create_req_free(r);
	layer.stop(true);
	expect_nothing_left(nullptr);
}

// The application API's synchronous requests and the other end's VHCA id.
TEST_F(SfPipeline, SynchronousRequestsAndOtherEndId)
{
	SfLayer layer;
	ASSERT_EQ(layer.start(1), 0);
	vnet_port_ctx *port = layer.port(0);
	vnet_sf_context *a = nullptr, *b = nullptr;
	ASSERT_EQ(vnet_sf_create_one_sf(port, 0, 1000, &a), 0);
	ASSERT_EQ(vnet_sf_create_one_sf(port, 0, 1001, &b), 0);
	ASSERT_NE(a, nullptr);
	EXPECT_NE(a->dev, nullptr);
	EXPECT_EQ(vnet_sf_oe_vhca_id_set(port, a, 0x33), 0);
	EXPECT_EQ(vnet_sf_oe_vhca_id_set(port, b, 0x33), 0);
	EXPECT_TRUE(syslog_contains("SF sf_num 1000 attached oe_vhca_id=51"));
	vnet_sf_shm_entry e{};
	ASSERT_EQ(vnet_sf_shm_lookup(layer.shm(), 0, 1000, &e), 0);
	EXPECT_EQ(e.oe_vhca_id, 0x33);
	EXPECT_EQ(e.oe_vhca_id_valid, 1);

	EXPECT_EQ(vnet_sf_destroy_one_sf(a), 0);
	EXPECT_EQ(vnet_sf_destroy_one_sf(b), 0);
	EXPECT_EQ(a->dev, nullptr);
	vnet_sf_context *found = nullptr;
	ASSERT_EQ(vnet_sf_lookup_by_oe_vhca_id(port, 0x33, &found), 0);
	EXPECT_NE(found->dev, nullptr);
	EXPECT_TRUE(syslog_contains("Found reusable SF sf_num"));
	vnet_sf_context *other = vnet_sf_pool_get(port, found == a ? 1001 : 1000);
	ASSERT_NE(other, nullptr); /* the second one stayed pooled */
	vnet_sf_pool_put(port, other);

	zarnik_test::syslog_clear();
	EXPECT_EQ(vnet_sf_oe_vhca_id_clear(found), 0);
	EXPECT_FALSE(found->oe_vhca_id_valid);
	ASSERT_EQ(vnet_sf_shm_lookup(layer.shm(), 0, found->sf_num, &e), 0);
	EXPECT_EQ(e.oe_vhca_id_valid, 0);
	zarnik_test::syslog_clear();
	EXPECT_EQ(vnet_sf_oe_vhca_id_clear(found), 0);
	EXPECT_TRUE(syslog_records().empty());
	EXPECT_EQ(vnet_sf_lookup_by_oe_vhca_id(port, 0x34, &found), -ENOENT);
	vnet_sf_release(found);

	/* Reopened from the pool by number. */
	vnet_sf_context *again = nullptr;
	ASSERT_EQ(vnet_sf_create_one_sf(port, 0, 1000, &again), 0);
	EXPECT_NE(again->dev, nullptr);
	EXPECT_EQ(vnet_sf_destroy_one_sf(again), 0);
	layer.stop(true);
	expect_nothing_left(nullptr);
}

// The card with the uplink of port 0 (and the bonded device on it) down: its
// carrier lost, its netdev shows the speed "-1".
class SfPipelineLinkDown : public SfPipeline {
protected:
	std::string card_config() const override
	{
		return zarnik_test::qorsim_config(R"({"devices": [
			{"name": "qor5_0", "port": 0, "vhca_id": 0, "vport_mtu": 1522, "pci": "0000:03:00.0", "link": "down"},
			{"name": "qor5_1", "port": 1, "vhca_id": 1, "vport_mtu": 1522, "pci": "0000:03:00.1"},
			{"name": "qor5_bond_0", "bond": true, "vhca_id": 2, "vport_mtu": 1522, "pci": "0000:03:00.0",
			 "link": "down"}]})");
	}
};

// The SF layer starts as the controller starts it (registry, port contexts,
// monitor, pipelines, restore last) with the cable of an uplink unplugged:
// that port's speed is unknown (0), and it serves SFs.
TEST_F(SfPipelineLinkDown, LayerStartsWithAnUplinkLinkDown)
{
	glob_t g = {};
	ASSERT_EQ(glob("/sys/bus/pci/devices/0000:03:00.0/net/*/speed", 0, nullptr, &g), 0);
	std::string speed;
	std::ifstream(g.gl_pathv[0]) >> speed;
	globfree(&g);
	ASSERT_EQ(speed, "-1");

	SfLayer layer;
	ASSERT_EQ(layer.start(2), 0);
	EXPECT_EQ(layer.port(0)->port_info.speed, 0u);
	EXPECT_EQ(layer.port(0)->port_info.mtu, 1500);
	EXPECT_EQ(layer.port(1)->port_info.speed, 100000u);
	EXPECT_FALSE(syslog_contains("Failed to get speed"));
	ASSERT_EQ(vnet_sf_restore(layer.ports(), 2), 0);

	vnet_sf_context *sf = nullptr;
	ASSERT_EQ(vnet_sf_create_one_sf(layer.port(0), 0, 1000, &sf), 0);
	ASSERT_NE(sf, nullptr);
	EXPECT_NE(sf->dev, nullptr);
	EXPECT_EQ(vnet_sf_destroy_one_sf(sf), 0);
	layer.stop(true);
	expect_nothing_left(nullptr);
}

// At start the "sfnum" of two SFs cannot be read (their devices are there:
// a transient failure) and that of a third is gone with its device: the two
// stay on the card with their entries, the restore saying why; the third is
// stale, removed with its entry. Once readable, the two are found again.
TEST_F(SfPipeline, RestoreKeepsSfsWhoseSysfsCannotBeRead)
{
	const uint32_t kNums[3] = {3000, 3001, 3002};
	std::map<uint32_t, std::string> paths;
	{
		SfLayer first;
		ASSERT_EQ(first.start(1), 0);
		Completions c;
		std::vector<sf_req *> reqs;
		for (uint32_t n : kNums) {
			reqs.push_back(first.request(0, n, c));
			ASSERT_EQ(vnet_sf_create_req(reqs.back()), 0);
		}
		ASSERT_TRUE(c.wait(3));
		for (const Completion &d : c.all()) {
			ASSERT_EQ(d.state, SF_CTX_STATE_CREATE_SUCCEED);
			paths[d.sf->sf_num] = d.sf->sf_sys_path;
			vnet_sf_release(d.sf);
		}
		for (sf_req *r : reqs)
			vnet_sf_create_req_free(r);
		first.stop(false); /* forgotten: left for the next start */
	}
	ASSERT_EQ(sf_ports(kPci[0]), (std::vector<uint32_t>{3000, 3001, 3002}));

	/* 3000's file opens and cannot be read; 3001's cannot be opened (a
	 * link to itself); 3002's device lost it. */
	for (uint32_t n : kNums)
		ASSERT_TRUE(fs::remove(paths[n] + "/sfnum"));
	fs::create_directory(paths[3000] + "/sfnum");
	fs::create_symlink("sfnum", paths[3001] + "/sfnum");

	SfLayer layer;
	ASSERT_EQ(layer.start(1), 0);
	zarnik_test::syslog_clear();
	EXPECT_EQ(vnet_sf_restore(layer.ports(), 1), 0);
	EXPECT_TRUE(syslog_contains("Failed to restore SF: pf_num 0, sf_num 3000, err(-21), it stays on the adapter"));
	EXPECT_TRUE(syslog_contains("Failed to restore SF: pf_num 0, sf_num 3001, err(-40), it stays on the adapter"));
	EXPECT_TRUE(syslog_contains("Removed stale SHM entry PF0 SF3002"));
	for (uint32_t n : kNums)
		EXPECT_EQ(vnet_sf_pool_get(layer.port(0), n), nullptr) << n;
	EXPECT_EQ(sf_ports(kPci[0]), (std::vector<uint32_t>{3000, 3001}));
	vnet_sf_shm_entry e{};
	for (uint32_t n : {3000u, 3001u}) {
		ASSERT_EQ(vnet_sf_shm_lookup(layer.shm(), 0, n, &e), 0) << n;
		EXPECT_EQ(e.state, uint32_t(VNET_SF_SHM_ENTRY_STATE_READY));
		EXPECT_EQ(e.ref_count, 0u);
	}
	EXPECT_EQ(vnet_sf_shm_lookup(layer.shm(), 0, 3002, &e), -ENOENT);

	for (uint32_t n : {3000u, 3001u}) {
		fs::remove(paths[n] + "/sfnum");
		std::ofstream(paths[n] + "/sfnum") << n << "\n";
	}
	ASSERT_EQ(vnet_sf_restore(layer.ports(), 1), 0);
	for (uint32_t n : {3000u, 3001u}) {
		vnet_sf_context *sf = vnet_sf_pool_get(layer.port(0), n);
		ASSERT_NE(sf, nullptr) << n;
		vnet_sf_pool_put(layer.port(0), sf);
	}
	layer.stop(true);
	expect_nothing_left(nullptr);
}

} // namespace
