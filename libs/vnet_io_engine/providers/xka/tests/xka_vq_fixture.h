// The provider's data queues on the simulated card: the provider started,
// a virtio-net device object of the first static PF, an SF stand-in (the
// second device) and the provider's record of the device with 8 vectors;
// the controller's device record points at it. One inclusion per test
// executable: it defines the plug-in's interposed calls.
#pragma once

#include <cJSON.h>
#include <dlfcn.h>
#include <gtest/gtest.h>
#include <infiniband/verbs.h>

#include <algorithm>
#include <chrono>
#include <thread>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <map>
#include <memory>
#include <string>
#include <tuple>
#include <vector>

#include <plix/plix_virtio_dev.h>
#include <plix/plix_virtio_queue.h>
#include <plix/plix_virtq_attr.h>
#include <vnet_io_engine/zarnik_providers.h>
#include <zarnik/zarnik_types.h>

#include "qorsim_host/qorsim_host.h"
#include "sim_fixture.h"
#include "xka_card_fixture.h"
#include "xka_dev_fixture.h"
#include "zarnik_test/syslog_capture.h"
#include "zarnik_xka/zarnik_xka_layout.h"
#include "zarnik_xka/zarnik_xka_prov.h"
#include "zembra/zembra.h"

// The table the plug-in registers when it loads: the executable's definition
// wins over the controller library's; record it and forward.
namespace {
const zarnik_prov_ops *g_ops = nullptr;
}

extern "C" __attribute__((visibility("default"))) void zarnik_prov_ops_register(const struct zarnik_prov_ops *ops)
{
	g_ops = ops;
	static auto real =
		reinterpret_cast<void (*)(const zarnik_prov_ops *)>(dlsym(RTLD_NEXT, "zarnik_prov_ops_register"));
	real(ops);
}

// The HA client's answer: the positions a queue held before a restart,
// 0xffff for none (the plug-in finds this definition by name).
uint16_t g_db_eu_pos = 0xffff, g_nw_eu_pos = 0xffff;

extern "C" __attribute__((visibility("default"))) void
zarnik_emu_ha_eu_pos_get(zarnik_ha_info *, const char *, uint16_t, uint16_t *db_eu_pos, uint16_t *nw_eu_pos)
{
	*db_eu_pos = g_db_eu_pos;
	*nw_eu_pos = g_nw_eu_pos;
}

namespace {

constexpr uint16_t kVectors = 8;
constexpr uint16_t kNoVector = 0xffff;
constexpr uint32_t kOpCreateCq = 0x400, kOpCreateSq = 0x904, kOpCreateRq = 0x908, kOpModifyRq = 0x909,
		   kOpQueryRq = 0x90b;
constexpr uint32_t kOpCreateGeneralObject = 0xa00;

constexpr uint64_t bit(unsigned n)
{
	return 1ull << n;
}
constexpr unsigned kMrgRxbuf = 15, kCtrlVq = 17, kVersion1 = 32, kRingPacked = 34, kAdminVq = 41, kHashReport = 57;

using View = int (*)(zarnik_prov_vq *, int *, uint64_t *, uint32_t *);

// The provider started on the card, a virtio-net device object of the first
// static PF, an SF stand-in (the second device) and the provider's record of
// the device with 8 vectors; the controller's device record points at it.
class XkaVqTest : public XkaCardTest, public XkaEmuDev {
protected:
	void SetUp() override
	{
		ASSERT_NO_FATAL_FAILURE(start_card(ZEMBRA_DEVICE_PROGRAMS_DIR));
		dl_ = dlopen(XKA_PLUGIN, RTLD_NOW | RTLD_GLOBAL);
		ASSERT_NE(dl_, nullptr) << dlerror();
		ASSERT_NE(g_ops, nullptr);
		q_ = g_ops->q_ops;
		zarnik_prov_init_attr ia{};
		ia.emu_mgr_ibv_ctx = ctx_;
		ia.emu_mgr_ibv_pd = pd_;
		ia.max_pfs = 4;
		ia.zarnik_xka_core_start = 0;
		ia.zarnik_xka_core_end = 1;
		ASSERT_EQ(zarnik_prov_init(&ia, &prov_), 0);
		ASSERT_NO_FATAL_FAILURE(open_emu_dev(ctx_, pd_, prov_, kVectors, &emu_dev_, keys_on_sf_));
		dev_ = std::make_unique<zarnik_device>();
		zctx_ = std::make_unique<zarnik_context>();
		dev_->ctx = zctx_.get();
		dev_->vuid = "vuid-0";
		g_db_eu_pos = g_nw_eu_pos = 0xffff;
		dev_->emu_dev_ctx.handler = emu_dev_;
		dev_->plix.dev_attr = &net_;
		net_.max_queue_pairs = 4;
		net_.mtu = 1500;
		net_.vattr.num_msix = kVectors;
		view_ = reinterpret_cast<View>(dlsym(dl_, "zarnik_xka_vq_view"));
		ASSERT_NE(view_, nullptr);
		process_ = reinterpret_cast<zembra_process *(*)(void *)>(dlsym(dl_, "zarnik_xka_process_get"))(prov_);
		ASSERT_NE(process_, nullptr);
	}

	void TearDown() override
	{
		if (HasFailure())
			for (const auto &r : zarnik_test::syslog_records())
				fprintf(stderr, "log: %s\n", r.text.c_str());
		if (host_)
			qorsim_host_clear_faults(host_);
		if (host_)
			qorsim_host_inject_accel_fault(host_, QORSIM_HOST_ACCEL_FAULT_CLEAR, 1, nullptr);
		if (emu_dev_)
			zarnik_prov_emu_dev_uninit(emu_dev_);
		if (prov_)
			zarnik_prov_uninit(prov_);
		zarnik_prov_ops_unregister();
		if (dl_)
			dlclose(dl_);
		close_emu_dev_card_side();
		if (pd_) {
			EXPECT_EQ(ibv_dealloc_pd(pd_), 0);
		}
		if (host_)
			qorsim_host_close(host_);
		if (ctx_)
			SimTest::TearDown();
	}

	zarnik_prov_vq_init_attr qattr(uint16_t idx, uint64_t features, uint16_t size = 256,
				       uint16_t vector = kNoVector)
	{
		zarnik_prov_vq_init_attr a{};
		a.idx = idx;
		a.emu_mgr_ibv_ctx = ctx_;
		a.emu_mgr_ibv_pd = pd_;
		a.emu_dev_xmkey = 0x11223344;
		a.emu_dev_obj_id = attr_.emu_dev_obj_id;
		a.emu_dev_obj_type = kDevTypeVirtioNet;
		a.sf_ib_ctx = sf_;
		a.sf_pd = sf_pd_;
		a.sf_mkey = 0xa1b2c3d4;
		a.sf_vhca_id = 1;
		a.features = features;
		a.common.size = size;
		a.common.msix_vector = vector;
		a.common.desc = 0x100000;
		a.common.driver = 0x200000;
		a.common.device = 0x300000;
		return a;
	}

	// A queue, or null with errno.
	zarnik_prov_vq *create(zarnik_prov_vq_init_attr a)
	{
		errno = 0;
		return q_->create(dev_.get(), &a);
	}

	std::vector<uint8_t> context(zarnik_prov_vq *q)
	{
		int type = 0;
		uint64_t heap = 0;
		uint32_t num = 0;
		EXPECT_EQ(view_(q, &type, &heap, &num), 0);
		std::vector<uint8_t> c(ZARNIK_XKA_EVENT_HANDLER_CTX_SIZE);
		EXPECT_EQ(zembra_dev2host_memcpy(process_, heap, c.size(), c.data()), 0);
		return c;
	}

	uint64_t dev_ctx_daddr()
	{
		auto f = reinterpret_cast<uint64_t (*)(void *)>(dlsym(dl_, "zarnik_xka_emu_dev_ctx_daddr"));
		return f ? f(emu_dev_) : 0;
	}

	int type_of(zarnik_prov_vq *q)
	{
		int type = -1;
		uint64_t heap = 0;
		uint32_t num = 0;
		EXPECT_EQ(view_(q, &type, &heap, &num), 0);
		return type;
	}

	// Waits until the receive queue's doorbell handler ran `n` times (each
	// start's trigger runs it once), so that a suspend finds the start done.
	void settle(zarnik_prov_vq *q, uint32_t n) { ran(q, n); }

	// Waits until the queue's doorbell handler ran `n` times (the start's
	// trigger runs it once).
	void ran(zarnik_prov_vq *q, uint32_t n)
	{
		const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
		while (at<uint32_t>(context(q), 216 + 32) < n) {
			ASSERT_LT(std::chrono::steady_clock::now(), deadline) << "the queue's handler never ran";
			std::this_thread::sleep_for(std::chrono::milliseconds(1));
		}
	}

	// The card refuses the next MODIFY_RQ after `skip` that pass (EIO).
	void fail_rq_modify(uint32_t skip)
	{
		qorsim_host_fault fault{};
		fault.match_opcode = true;
		fault.opcode = kOpModifyRq;
		fault.status = 3;
		fault.syndrome = 0x1234;
		fault.err = EIO;
		fault.count = 1;
		fault.skip = skip;
		ASSERT_EQ(qorsim_host_inject_fault(host_, &fault), 0);
	}

	// The network RQ's state as the card holds it.
	uint32_t rq_state(zarnik_prov_vq *q)
	{
		int type = 0;
		uint64_t heap = 0;
		uint32_t rqn = 0;
		EXPECT_EQ(view_(q, &type, &heap, &rqn), 0);
		std::vector<uint8_t> in = qorsim_test::mailbox_in(kOpQueryRq, 0, 16);
		qorsim_test::bits_set(in.data(), in.size(), 72, 24, rqn);
		std::vector<uint8_t> out(272, 0);
		EXPECT_EQ(qor5dv_devx_general_cmd(sf_, in.data(), in.size(), out.data(), out.size()), 0);
		return uint32_t(qorsim_test::bits_get(out.data(), out.size(), 264, 4));
	}

	template <typename T>
	static T at(const std::vector<uint8_t> &c, size_t off)
	{
		T v{};
		memcpy(&v, c.data() + off, sizeof(v));
		return v;
	}

	// The execution units with their handler counts.
	std::string unit_loads()
	{
		cJSON *j = g_ops->res_query(prov_);
		char *text = j ? cJSON_PrintUnformatted(j) : nullptr;
		std::string out = text ? text : "";
		free(text);
		cJSON_Delete(j);
		return out;
	}

	// Every live object of the card, by device and kind.
	std::map<std::pair<std::string, uint32_t>, uint32_t> census()
	{
		std::vector<qorsim_host_census_row> rows(512);
		size_t n = 0;
		EXPECT_EQ(qorsim_host_census(host_, rows.data(), rows.size(), &n), 0);
		std::map<std::pair<std::string, uint32_t>, uint32_t> live;
		for (size_t i = 0; i < std::min(n, rows.size()); i++)
			if (rows[i].live)
				live[{rows[i].device, rows[i].kind}] = rows[i].live;
		return live;
	}

	bool keys_on_sf_ = false; // set before SetUp: see XkaEmuDev::open_emu_dev
	void *dl_ = nullptr;
	void *prov_ = nullptr;
	void *emu_dev_ = nullptr;
	plix_virtio_net_device_attr net_{};
	std::unique_ptr<zarnik_context> zctx_;
	std::unique_ptr<zarnik_device> dev_;
	View view_ = nullptr;
	const zarnik_vq_ops *q_ = nullptr;
	zembra_process *process_ = nullptr;
};

} // namespace
