// The SF layer on a card of the test's own, as the pipeline tests run it: the
// card's sysfs tree mounted over /sys, its uevents read by the monitor, two
// uplink ports (0000:03:00.0 and 0000:03:00.1) each with its pipeline, and
// the recovery registry in the sandbox's /dev/shm.
#pragma once

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <infiniband/verbs.h>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <libqordevm/qordevm.h>

#include "vnet_sf_mgmt/vnet_port_ctx.h"
#include "vnet_sf_mgmt/vnet_sf_context.h"
#include "vnet_sf_mgmt/vnet_sf_pipeline.h"
#include "vnet_sf_mgmt/vnet_sf_pool.h"
#include "vnet_sf_mgmt/vnet_sf_prov.h"
#include "vnet_sf_mgmt/vnet_sf_shm.h"
#include "zarnik_test/qorsim_daemon.h"
#include "zarnik_test/sandbox.h"

namespace sf_test {

inline constexpr const char *kShmName = "/zarnik_test_sf_pipeline";
inline constexpr const char *kPci[2] = {"0000:03:00.0", "0000:03:00.1"};
inline constexpr const char *kUplink[2] = {"qor5_0", "qor5_1"};
inline constexpr int kVfType = 3;

// The SF ports of an uplink as the family dumps them, by SF number.
inline std::vector<uint32_t> sf_ports(const char *pci)
{
	std::vector<uint32_t> nums;
	struct qordevm *dl = qordevm_open("qordevm", "pci", pci);
	if (!dl)
		return {UINT32_MAX};
	struct qordevm_port_list_head head;
	TAILQ_INIT(&head);
	if (qordevm_sf_port_list_dump(dl, &head))
		nums.push_back(UINT32_MAX);
	while (struct qordevm_port_list *it = TAILQ_FIRST(&head)) {
		TAILQ_REMOVE(&head, it, entry);
		nums.push_back(it->port.sfnum);
		free(it);
	}
	qordevm_close(dl);
	std::sort(nums.begin(), nums.end());
	return nums;
}

inline size_t sf_rdma_devices()
{
	int n = 0;
	ibv_device **list = ibv_get_device_list(&n);
	size_t count = 0;
	for (int i = 0; list && i < n; i++) {
		const std::string name = ibv_get_device_name(list[i]);
		if (name != "qor5_0" && name != "qor5_1" && name != "qor5_bond_0")
			count++;
	}
	if (list)
		ibv_free_device_list(list);
	return count;
}

inline size_t aux_devices()
{
	std::error_code ec;
	size_t n = 0;
	for (auto it = std::filesystem::directory_iterator("/sys/bus/auxiliary/devices", ec);
	     !ec && it != std::filesystem::directory_iterator();
	     it.increment(ec))
		n++;
	return n;
}

// Every completion: request, state, SF, and the thread it ran on.
struct Completion {
	sf_req *req;
	sf_creation_state state;
	vnet_sf_context *sf;
	std::thread::id thread;
};

class Completions {
public:
	static void cb(sf_req *req, void *handle, vnet_sf_context *sf, sf_creation_state state)
	{
		auto *self = static_cast<Completions *>(handle);
		std::lock_guard<std::mutex> lk(self->mu_);
		self->done_.push_back({req, state, sf, std::this_thread::get_id()});
		self->cv_.notify_all();
	}
	// Waits for `n` completions (at most `limit`); false when they did not come.
	bool wait(size_t n, std::chrono::seconds limit = std::chrono::seconds(240))
	{
		std::unique_lock<std::mutex> lk(mu_);
		return cv_.wait_for(lk, limit, [&] { return done_.size() >= n; });
	}
	std::vector<Completion> all()
	{
		std::lock_guard<std::mutex> lk(mu_);
		return done_;
	}
	size_t count()
	{
		std::lock_guard<std::mutex> lk(mu_);
		return done_.size();
	}

private:
	std::mutex mu_;
	std::condition_variable cv_;
	std::vector<Completion> done_;
};

// One run of the SF layer: registry, port contexts, monitor, pipelines.
class SfLayer {
public:
	// `ports`: how many uplinks (1 or 2); `monitor`: start the uevent monitor.
	int start(int ports, bool monitor = true)
	{
		if (vnet_sf_prov_load(VNET_SF_PROV_QORDEVM))
			return -1;
		if (vnet_sf_shm_init(&shm_, kShmName, false))
			return -2;
		list_ = ibv_get_device_list(&num_devs_);
		for (int i = 0; i < ports; i++) {
			ibv_device *dev = nullptr;
			for (int d = 0; d < num_devs_; d++)
				if (!strcmp(ibv_get_device_name(list_[d]), kUplink[i]))
					dev = list_[d];
			if (!dev || vnet_sf_ib_port_create(&ports_[i], dev))
				return -3;
			ports_[i]->sf_shm_ctx = shm_;
			ports_[i]->supported_dev_type_mask = 14;
			ports_[i]->max_sf = 512;
			ports_[i]->idx = uint8_t(i);
			ports_[i]->is_static_pf_port = i == 0;
			ports_[i]->uevent_ctx = &uevent_;
		}
		uevent_.port_ctx = ports_;
		uevent_.num_ports = ports;
		if (monitor && vnet_sf_uevent_monitor_thread_init(&uevent_))
			return -4;
		if (vnet_sf_pl_allocator_init(ports_, ports))
			return -5;
		return 0;
	}

	void stop(bool force_destroy_pool = false, bool unload = true)
	{
		if (unload)
			vnet_sf_unload(ports_, 2, force_destroy_pool);
		vnet_sf_pl_allocator_destroy(ports_, 2);
		vnet_sf_uevent_monitor_thread_destroy(&uevent_);
		for (auto &p : ports_) {
			vnet_sf_ib_port_destroy(p);
			p = nullptr;
		}
		if (list_)
			ibv_free_device_list(list_);
		list_ = nullptr;
		vnet_sf_shm_uninit(shm_);
		shm_ = nullptr;
		vnet_sf_prov_ops_unregister();
	}

	vnet_port_ctx *port(int i) { return ports_[i]; }
	vnet_port_ctx **ports() { return ports_; }
	vnet_sf_shm_ctx *shm() { return shm_; }

	// A create request for `sf_num` on port `i`, its callback recording in `c`.
	sf_req *request(int i, uint32_t sf_num, Completions &c, sf_create_prio prio = SF_PRIO_LOW, bool vf = true,
			void *handle = nullptr)
	{
		const vnet_sf_attr attr = {ports_[i]->pci_addr_str, ports_[i]->pci_function, sf_num};
		sf_req *req = vnet_sf_create_req_alloc(&attr);
		req->req_handle = handle ? handle : &c;
		req->port_ctx = ports_[i];
		req->prio = prio;
		req->is_vf = vf;
		req->sf_create_cmpl_cb = Completions::cb;
		return req;
	}

private:
	vnet_sf_shm_ctx *shm_ = nullptr;
	ibv_device **list_ = nullptr;
	int num_devs_ = 0;
	vnet_port_ctx *ports_[2] = {};
	vnet_uevent_ctx uevent_{};
};

class SfPipeline : public testing::Test {
protected:
	void SetUp() override
	{
		ASSERT_EQ(zarnik_test::mount_sys_tmpfs(), 0);
		sim_ = std::make_unique<zarnik_test::QorsimDaemon>(card_config());
		sim_->set_sysfs("/sys");
		ASSERT_TRUE(sim_->start()) << sim_->error();
	}
	// The card's configuration: the sample one unless a test's fixture says.
	virtual std::string card_config() const { return zarnik_test::qorsim_config(); }

	// Nothing of any SF left: no port, no auxiliary or RDMA device, no
	// registry entry.
	void expect_nothing_left(vnet_sf_shm_ctx *shm)
	{
		EXPECT_EQ(sf_ports(kPci[0]), std::vector<uint32_t>{});
		EXPECT_EQ(sf_ports(kPci[1]), std::vector<uint32_t>{});
		EXPECT_EQ(aux_devices(), 0u);
		EXPECT_EQ(sf_rdma_devices(), 0u);
		if (shm) {
			const vnet_sf_shm *seg = vnet_sf_shm_get_data(shm);
			EXPECT_EQ(seg->num_entries, 0u);
		}
	}

	std::unique_ptr<zarnik_test::QorsimDaemon> sim_;
};

} // namespace sf_test
