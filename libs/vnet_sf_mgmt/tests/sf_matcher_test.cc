// The matching thread of a port's pipeline, fed by hand: requests placed on
// its wait list as the port-add thread leaves them, events put in the port's
// ring as the monitor routes them. No provider is loaded, so a matched
// request fails at its bind and reports through its callback.
#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <string>
#include <thread>
#include <unistd.h>
#include <vector>

#include "../vnet_sf_pipeline_internal.h"
#include "vnet_sf_mgmt/vnet_sf_pool.h"
#include "zarnik_test/syslog_capture.h"

namespace {

namespace fs = std::filesystem;
using zarnik_test::syslog_contains;

struct Calls {
	std::mutex mu;
	std::condition_variable cv;
	std::vector<std::pair<std::string, sf_creation_state>> got; /* SF name, state */

	static void cb(sf_req *, void *handle, vnet_sf_context *sf, sf_creation_state state)
	{
		auto *c = static_cast<Calls *>(handle);
		std::lock_guard<std::mutex> lk(c->mu);
		c->got.emplace_back(sf->sf_sys_name, state);
		free(sf);
		c->cv.notify_all();
	}
	bool wait(size_t n)
	{
		std::unique_lock<std::mutex> lk(mu);
		return cv.wait_for(lk, std::chrono::seconds(30), [&] { return got.size() >= n; });
	}
	size_t count()
	{
		std::lock_guard<std::mutex> lk(mu);
		return got.size();
	}
};

class Matcher : public testing::Test {
protected:
	void SetUp() override
	{
		std::string tmpl = testing::TempDir() + "sf-matcher-XXXXXX";
		ASSERT_NE(mkdtemp(tmpl.data()), nullptr);
		dir_ = tmpl;
		memcpy(port_.pci_addr_str, "0000:03:00.0", VNET_PCI_ADDR_STR_LEN);
		port_.supported_dev_type_mask = 14;
		ASSERT_EQ(vnet_ida_init(&port_.ida[3], 3000, 5999), 0);
		ASSERT_EQ(pthread_mutex_init(&port_.ht_lock, nullptr), 0);
		ASSERT_EQ(vnet_sf_auxdev_hash_init(&port_), 0);
		ASSERT_EQ(vnet_sf_pl_threads_init(&port_), 0);
	}
	void TearDown() override
	{
		vnet_sf_pl_threads_destroy(&port_);
		vnet_sf_auxdev_hash_uninit(&port_);
		pthread_mutex_destroy(&port_.ht_lock);
		vnet_ida_destroy(&port_.ida[3]);
		fs::remove_all(dir_);
	}

	// A request on the wait list, its port creation not yet ended.
	zarnik_sf_wq_entry *waiting(uint32_t sf_num, bool vf, time_t start)
	{
		auto *e = static_cast<zarnik_sf_wq_entry *>(calloc(1, sizeof(zarnik_sf_wq_entry)));
		auto *sf = static_cast<vnet_sf_context *>(calloc(1, sizeof(vnet_sf_context)));
		sf->port_ctx = &port_;
		sf->sf_num = sf_num;
		e->sf_ctx = sf;
		e->req.req_handle = &calls_;
		e->req.port_ctx = &port_;
		e->req.is_vf = vf;
		e->req.prio = vf ? SF_PRIO_LOW : SF_PRIO_HIGH;
		e->req.sf_create_cmpl_cb = Calls::cb;
		e->start_time = start;
		e->state = SF_CTX_STATE_NONE;
		zarnik_sf_wq_fifo *q = &port_.sfp_ctx->uevent_params;
		pthread_mutex_lock(&q->fifo_mutex);
		TAILQ_INSERT_TAIL(&q->fifo_head, e, entry);
		pthread_mutex_unlock(&q->fifo_mutex);
		entries_.push_back(e);
		vnet_sf_pl::fifo_kick(&port_.sfp_ctx->events);
		return e;
	}
	// The port-add thread's end of the port creation.
	void activate(zarnik_sf_wq_entry *e)
	{
		zarnik_sf_wq_fifo *q = &port_.sfp_ctx->uevent_params;
		pthread_mutex_lock(&q->fifo_mutex);
		e->state = SF_CTX_STATE_ACTIVATED;
		pthread_mutex_unlock(&q->fifo_mutex);
		vnet_sf_pl::fifo_kick(&port_.sfp_ctx->events);
	}
	bool on_wait_list(zarnik_sf_wq_entry *e)
	{
		zarnik_sf_wq_fifo *q = &port_.sfp_ctx->uevent_params;
		zarnik_sf_wq_entry *it;
		bool found = false;
		pthread_mutex_lock(&q->fifo_mutex);
		TAILQ_FOREACH(it, &q->fifo_head, entry)
			found |= it == e;
		pthread_mutex_unlock(&q->fifo_mutex);
		return found;
	}
	// The bind event of SF device `id` with SF number `sf_num`.
	void event(uint32_t id, uint32_t sf_num)
	{
		const std::string path = dir_ + "/qor5_core.sf." + std::to_string(id);
		fs::create_directories(path);
		std::ofstream(path + "/sfnum") << sf_num << "\n";
		vnet_sf_uevent_entry ev{};
		ev.sf_num = sf_num;
		snprintf(ev.uevent.pci, sizeof(ev.uevent.pci), "%s", port_.pci_addr_str);
		snprintf(ev.uevent.sf_sys_name, sizeof(ev.uevent.sf_sys_name), "qor5_core.sf.%u", id);
		snprintf(ev.uevent.sf_sys_path, sizeof(ev.uevent.sf_sys_path), "%s", path.c_str());
		ev.uevent.sf_auxdev_id = id;
		vnet_port_ctx *ports[1] = {&port_};
		ASSERT_EQ(vnet_sf_pl::route_event(ports, 1, &ev), 1);
	}

	std::string dir_;
	vnet_port_ctx port_{};
	Calls calls_;
	std::vector<zarnik_sf_wq_entry *> entries_;
};

// An event that comes while its request's port creation is still under way
// is kept, and matched once the creation has ended.
TEST_F(Matcher, EarlyEventKeptUntilTheRequestIsActivated)
{
	zarnik_sf_wq_entry *e = waiting(3000, true, vnet_sf_pl::now_s());
	event(7, 3000);
	std::this_thread::sleep_for(std::chrono::milliseconds(200));
	EXPECT_TRUE(on_wait_list(e));
	EXPECT_EQ(calls_.count(), 0u);
	activate(e);
	ASSERT_TRUE(calls_.wait(1));
	/* Matched with the event's device, then failed at the bind (no provider). */
	EXPECT_EQ(calls_.got[0].first, "qor5_core.sf.7");
	EXPECT_EQ(calls_.got[0].second, SF_CTX_STATE_CREATE_FAILED);
	EXPECT_TRUE(syslog_contains("Failed to bind SF[qor5_core.sf.7], sf_num 3000"));
	EXPECT_FALSE(vnet_sf_auxdev_hash_has(&port_, 7));
	/* An event nobody waits for is dropped. */
	event(8, 3001);
	std::this_thread::sleep_for(std::chrono::milliseconds(100));
	free(e);
}

// A PF request long past its 90 s is not timed out while its port creation
// is under way (the port-add thread still owns it); once that has ended it
// is given up at once.
TEST_F(Matcher, TimeOutOnlyOnceActivated)
{
	zarnik_sf_wq_entry *e = waiting(1000, false, vnet_sf_pl::now_s() - 1000);
	std::this_thread::sleep_for(std::chrono::milliseconds(200));
	EXPECT_TRUE(on_wait_list(e));
	EXPECT_EQ(calls_.count(), 0u);
	activate(e);
	ASSERT_TRUE(calls_.wait(1));
	EXPECT_EQ(calls_.got[0].second, SF_CTX_STATE_CREATE_FAILED);
	EXPECT_TRUE(syslog_contains("Failed to fetch uevent for SF 1000 in 90 sec"));
	EXPECT_FALSE(on_wait_list(e));
	free(e);
}

} // namespace
