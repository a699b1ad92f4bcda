// The accelerator provider plug-in as the controller loads it: opened after
// the simulated card is up, so its load-time registration reaches the card,
// then started, driven and stopped through the provider dispatchers, with
// the device application's host build running on the card.
#include <cJSON.h>
#include <dlfcn.h>
#include <gtest/gtest.h>
#include <infiniband/verbs.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <numeric>
#include <optional>
#include <set>
#include <string>
#include <thread>
#include <tuple>
#include <vector>

#include <plix/plix_device.h>
#include <plix/plix_mkey.h>
#include <plix/plix_virtio_dev.h>
#include <vnet_io_engine/zarnik_providers.h>
#include <zarnik/zarnik_net_types.h>
#include <zarnik/zarnik_types.h>

#include "qorsim_host/qorsim_host.h"
#include "sim_fixture.h"
#include "xka_card_fixture.h"
#include "xka_dev_fixture.h"
#include "xka_fwt_writer.h"
#include "zarnik_test/syslog_capture.h"
#include "zarnik_xka/zarnik_xka_layout.h"
#include "zarnik_xka/zarnik_xka_prov.h"
#include "zembra/zembra.h"
#include "xka_fw_test_prog.h"
#include "vnet_devx_cmds/vnet_devx_cross.h"
#include "zarnik_test/syslog_capture.h"
#include "../src/xka_internal.h"
#include "../src/xka_msix_view.h"

// The keys of the EQ alias commands the plug-in sends: the executable's
// definitions win over the controller library's (the plug-in resolves them
// by name), record and forward.
namespace {
std::mutex g_keys_lock;
std::vector<std::vector<uint8_t>> g_allow_keys, g_alias_keys;

template <typename F>
F next_fn(const char *name)
{
	return reinterpret_cast<F>(dlsym(RTLD_NEXT, name));
}
} // namespace

extern "C" __attribute__((visibility("default"))) int
qor_devx_allow_other_vhca_access(struct ibv_context *ctx, const struct zarnik_allow_other_vhca_access_attr *attr)
{
	{
		std::lock_guard<std::mutex> lk(g_keys_lock);
		const auto *k = reinterpret_cast<const uint8_t *>(attr->access_key_be);
		g_allow_keys.emplace_back(k, k + sizeof(attr->access_key_be));
	}
	static auto real = next_fn<decltype(&qor_devx_allow_other_vhca_access)>("qor_devx_allow_other_vhca_access");
	return real(ctx, attr);
}

extern "C" __attribute__((visibility("default"))) struct qor5dv_devx_obj *
qor_devx_create_alias_obj(struct ibv_context *ctx, const struct zarnik_alias_attr *attr, uint32_t *obj_id)
{
	{
		std::lock_guard<std::mutex> lk(g_keys_lock);
		const auto *k = reinterpret_cast<const uint8_t *>(attr->access_key_be);
		g_alias_keys.emplace_back(k, k + sizeof(attr->access_key_be));
	}
	static auto real = next_fn<decltype(&qor_devx_create_alias_obj)>("qor_devx_create_alias_obj");
	return real(ctx, attr, obj_id);
}

// The host identity of the framework test program's RDMA-write entry.
extern "C" __attribute__((noinline)) void host_fwt_post_write_rpc(void)
{
	__asm__ volatile("" ::: "memory");
}

namespace {

template <typename F>
F sym(void *dl, const char *name)
{
	return reinterpret_cast<F>(dlsym(dl, name));
}

class XkaProvTest : public XkaCardTest {
protected:
	// `programs`: where the card finds device programs.
	void start(const char *programs = ZEMBRA_DEVICE_PROGRAMS_DIR) { start_card(programs); }

	void SetUp() override {}

	void load()
	{
		dl_ = dlopen(XKA_PLUGIN, RTLD_NOW | RTLD_GLOBAL);
		ASSERT_NE(dl_, nullptr) << dlerror();
		app_ = sym<zembra_app *>(dl_, "zarnik_controller_xka_app");
		ASSERT_NE(app_, nullptr);
	}

	// The card up, the plug-in loaded and the provider started.
	void up()
	{
		start();
		load();
		ASSERT_EQ(init(), 0);
	}

	// `edit` adjusts the start attributes.
	int init(const std::function<void(zarnik_prov_init_attr &)> &edit = {})
	{
		zarnik_prov_init_attr attr{};
		attr.emu_mgr_ibv_ctx = ctx_;
		attr.emu_mgr_ibv_pd = pd_;
		attr.max_pfs = 4;
		attr.zarnik_xka_core_start = 0;
		attr.zarnik_xka_core_end = 1;
		if (edit)
			edit(attr);
		return zarnik_prov_init(&attr, &prov_);
	}

	void TearDown() override
	{
		if (HasFailure())
			for (const auto &r : zarnik_test::syslog_records())
				fprintf(stderr, "log: %s\n", r.text.c_str());
		if (host_)
			accel_fault(QORSIM_HOST_ACCEL_FAULT_CLEAR);
		if (prov_)
			zarnik_prov_uninit(prov_);
		if (timing_ && saved_timing_)
			*timing_ = *saved_timing_;
		prov_ = nullptr;
		zarnik_prov_ops_unregister();
		if (dl_)
			dlclose(dl_);
		if (pd_) {
			EXPECT_EQ(ibv_dealloc_pd(pd_), 0);
		}
		if (host_)
			qorsim_host_close(host_);
		if (ctx_)
			SimTest::TearDown();
	}

	zembra_process *process()
	{
		return sym<zembra_process *(*)(zarnik_xka_ctx *)>(dl_, "zarnik_xka_process_get")(
			static_cast<zarnik_xka_ctx *>(prov_));
	}

	// The command queue's calls, reached through the loaded plug-in, and an
	// entry point without device code.
	struct CmdQ {
		decltype(&zarnik_cmd_q_fill) fill;
		decltype(&zarnik_cmd_q_invoke) invoke;
		zarnik_xka_cmd_q *queue;
		zembra_func_t entry;
	};
	CmdQ cmd_q()
	{
		auto get = sym<decltype(&zarnik_xka_cmd_q_get)>(dl_, "zarnik_xka_cmd_q_get");
		return {sym<decltype(&zarnik_cmd_q_fill)>(dl_, "zarnik_cmd_q_fill"),
			sym<decltype(&zarnik_cmd_q_invoke)>(dl_, "zarnik_cmd_q_invoke"),
			get ? get(static_cast<zarnik_xka_ctx *>(prov_)) : nullptr,
			sym<zembra_func_t>(dl_, "zarnik_stats_clear_handler")};
	}

	// What the card holds for the controller's sessions: the accelerator's
	// objects by kind and the memory keys (the host buffers' registrations).
	std::map<uint32_t, uint32_t> census()
	{
		std::vector<qorsim_host_census_row> rows(512);
		size_t n = 0;
		EXPECT_EQ(qorsim_host_census(host_, rows.data(), rows.size(), &n), 0);
		std::map<uint32_t, uint32_t> got;
		for (size_t i = 0; i < std::min(n, rows.size()); i++)
			if (rows[i].live && ((rows[i].kind >= QORSIM_CENSUS_ACCEL_PROCESSES &&
					      rows[i].kind <= QORSIM_CENSUS_ACCEL_QPS) ||
					     rows[i].kind == QORSIM_CENSUS_KEYS))
				got[rows[i].kind] += rows[i].live;
		return got;
	}

	// Open attributes of a device on the test's own context, without a
	// configuration vector.
	zarnik_prov_emu_dev_init_attr dev_attr(uint16_t max_num_msix)
	{
		zarnik_prov_emu_dev_init_attr a{};
		a.prov_handler = prov_;
		a.sf_dev_pd = pd_;
		a.sf_ibv_ctx = ctx_;
		a.max_num_msix = max_num_msix;
		a.msix_config_vector = ZARNIK_PROV_NO_MSIX_VECTOR;
		return a;
	}

	uint32_t held_records()
	{
		return sym<uint32_t (*)(zarnik_xka_ctx *)>(dl_, "zarnik_xka_held_records")(
			static_cast<zarnik_xka_ctx *>(prov_));
	}

	// The provider's timing record, shortened for a test and put back after.
	zarnik_xka_timing *timing()
	{
		auto *t = sym<zarnik_xka_timing *>(dl_, "zarnik_xka_timing_in_force");
		if (t && !saved_timing_) {
			saved_timing_ = *t;
			timing_ = t;
		}
		return t;
	}

	int accel_fault(qorsim_host_accel_fault_kind kind, uint32_t count = 1)
	{
		return qorsim_host_inject_accel_fault(host_, kind, count, nullptr);
	}

	std::optional<zarnik_xka_timing> saved_timing_;
	zarnik_xka_timing *timing_ = nullptr;
	void *dl_ = nullptr;
	zembra_app *app_ = nullptr;
	void *prov_ = nullptr;
};

TEST_F(XkaProvTest, LoadingRegistersTheTableAndTheApplication)
{
	start();
	load();
	EXPECT_NE(*app_, nullptr);
	zarnik_prov_caps caps{};
	EXPECT_EQ(zarnik_prov_caps_query(nullptr, &caps), 0);
	EXPECT_TRUE(caps.db_cq_map && caps.eq_in_sw && caps.dst_port_rule && caps.mrg_rxbuf && caps.notify_data &&
		    caps.packed_vq);
}

TEST_F(XkaProvTest, OfferedFeaturesFollowTheCapabilities)
{
	start();
	load();
	struct Row {
		bool mrg_rxbuf, packed_vq;
		uint64_t features;
	};
	const Row rows[] = {
		{false, false, 0x8b00037300ef182full},
		{true, false, 0x8b00037300ef982full},
		{false, true, 0x8b00037700ef182full},
		{true, true, 0x8b00037700ef982full},
	};
	for (const Row &r : rows) {
		zarnik_prov_caps caps{};
		caps.mrg_rxbuf = r.mrg_rxbuf;
		caps.packed_vq = r.packed_vq;
		const uint64_t f = zarnik_prov_feature_cap_get(nullptr, &caps);
		EXPECT_EQ(f, r.features) << r.mrg_rxbuf << r.packed_vq;
		EXPECT_EQ(f & (1ull << 35), 0u) << "never in order";
	}
}

TEST_F(XkaProvTest, DimConfigPackStoresOneByteBoolean)
{
	start();
	load();
	auto pack = sym<void (*)(void *, ...)>(dl_, "_xkacc_pack_rx_zarnik_rx_cq_dim_config_rpc");
	ASSERT_NE(pack, nullptr);
	for (const int v : {0, 1, 2, -1}) {
		uint8_t buf[8];
		memset(buf, 0xaa, sizeof(buf));
		pack(buf, v);
		EXPECT_EQ(buf[0], v != 0 ? 1 : 0) << v;
		EXPECT_EQ(buf[1], 0xaa) << "one byte only";
	}
	auto pack64 = sym<void (*)(void *, ...)>(dl_, "_xkacc_pack_stats_zarnik_xka_to_host_copy");
	ASSERT_NE(pack64, nullptr);
	uint64_t out = 0;
	pack64(&out, uint64_t(0x1122334455667788));
	EXPECT_EQ(out, 0x1122334455667788u);
}

// The device program reads accelerator memory into the host through the
// command queue: a 1-word dump, one across several 64-byte pieces, a full
// 1024-word one.
TEST_F(XkaProvTest, StartDumpsDeviceMemoryAndStops)
{
	ASSERT_NO_FATAL_FAILURE(up());
	zembra_process *p = process();
	ASSERT_NE(p, nullptr);
	for (const int words : {1, 17, 1024}) {
		std::vector<uint32_t> src(static_cast<size_t>(words));
		std::iota(src.begin(), src.end(), 0x5a000000u + uint32_t(words));
		uint64_t daddr = 0;
		ASSERT_EQ(zembra_copy_from_host(p, src.data(), src.size() * 4, &daddr), 0);
		std::vector<uint32_t> out(size_t(words) + 1, 0xdeadbeef);
		EXPECT_EQ(zarnik_prov_dev_mem_dump(prov_, pd_, daddr, words, out.data()), 0) << words;
		EXPECT_TRUE(std::equal(src.begin(), src.end(), out.begin())) << words;
		EXPECT_EQ(out.back(), 0xdeadbeef) << "no more than asked";
		EXPECT_EQ(zembra_buf_dev_free(p, daddr), 0);
	}
	EXPECT_EQ(zarnik_prov_coredump_create(prov_), 0) << "healthy process";
	EXPECT_NE(access(ZARNIK_XKA_COREDUMP_PATH, F_OK), 0) << "no dump of a healthy process";
	EXPECT_EQ(sym<uint32_t (*)(zarnik_xka_ctx *)>(dl_, "zarnik_xka_held_records")(
			  static_cast<zarnik_xka_ctx *>(prov_)),
		  0u);
}

TEST_F(XkaProvTest, DumpRefusesWordCountsOutsideOneToTheCopyLimit)
{
	ASSERT_NO_FATAL_FAILURE(up());
	uint32_t out[4];
	for (const int words : {0, -1, int(ZARNIK_XKA_TO_HOST_COPY_MAX_DWORDS) + 1})
		EXPECT_EQ(zarnik_prov_dev_mem_dump(prov_, pd_, 0x1000, words, out), -EINVAL) << words;
}

TEST_F(XkaProvTest, BatchOfNoneOrOverTheLimitIsRefusedAndQueuesNothing)
{
	ASSERT_NO_FATAL_FAILURE(up());
	const CmdQ q = cmd_q();
	ASSERT_TRUE(q.fill && q.invoke && q.queue && q.entry);

	auto params = std::make_unique<zarnik_xka_cmd_q_params>();
	EXPECT_EQ(q.invoke(process(), q.queue, params.get()), -EINVAL);
	for (int i = 0; i < ZARNIK_XKA_CMD_Q_MAX; i++)
		ASSERT_EQ(q.fill(params.get(), q.entry, uint64_t(i)), 0);
	EXPECT_EQ(q.fill(params.get(), q.entry, 256), -EINVAL) << "the 257th";
	EXPECT_EQ(params->num, ZARNIK_XKA_CMD_Q_MAX);
	params->num = ZARNIK_XKA_CMD_Q_MAX + 1;
	EXPECT_EQ(q.invoke(process(), q.queue, params.get()), -EINVAL);
	// Nothing ran: an entry point without device code would have put the
	// process in error.
	EXPECT_EQ(zembra_err_status_get(process()), 0);
}

// An entry point whose device code has not landed puts the process in error
// when called; the core-dump rule then writes the dump.
TEST_F(XkaProvTest, CallOfAnEntryWithoutDeviceCodeLeavesTheProcessInErrorAndADump)
{
	ASSERT_NO_FATAL_FAILURE(up());
	const CmdQ q = cmd_q();
	ASSERT_TRUE(q.fill && q.invoke && q.queue && q.entry);
	ASSERT_EQ(mkdir("/opt/dravolin/drvn_zarnik", 0755) == 0 || errno == EEXIST, true);

	zarnik_xka_cmd_q_params params{};
	ASSERT_EQ(q.fill(&params, q.entry, 0), 0);
	q.invoke(process(), q.queue, &params);
	EXPECT_NE(zembra_err_status_get(process()), 0);
	EXPECT_NE(zarnik_prov_coredump_create(prov_), 0);
	EXPECT_EQ(access(ZARNIK_XKA_COREDUMP_PATH, F_OK), 0);
}

// Batches of two threads each run whole: every dump sees its own words.
TEST_F(XkaProvTest, ConcurrentBatchesEachCompleteWithTheirOwnData)
{
	ASSERT_NO_FATAL_FAILURE(up());
	zembra_process *p = process();
	constexpr int kWords = 256;
	std::vector<uint64_t> daddr(2);
	for (uint32_t t = 0; t < 2; t++) {
		std::vector<uint32_t> src(kWords, 0x11111111u * (t + 1));
		ASSERT_EQ(zembra_copy_from_host(p, src.data(), src.size() * 4, &daddr[t]), 0);
	}
	std::vector<int> bad(2, 0);
	std::vector<std::thread> threads;
	for (uint32_t t = 0; t < 2; t++)
		threads.emplace_back([&, t] {
			for (int round = 0; round < 20; round++) {
				std::vector<uint32_t> out(kWords);
				if (zarnik_prov_dev_mem_dump(prov_, pd_, daddr[t], kWords, out.data()) != 0 ||
				    std::count(out.begin(), out.end(), 0x11111111u * (t + 1)) != kWords)
					bad[t]++;
			}
		});
	for (auto &th : threads)
		th.join();
	EXPECT_EQ(bad[0] + bad[1], 0);
}

// The card refuses the plain unpack name once: the registration's second try
// with the file-qualified name finds nothing in the image either, so the
// entry point is missing and a batch calling it is refused; the others stay.
TEST_F(XkaProvTest, RefusedUnpackNameLeavesOnlyThatEntryMissing)
{
	start();
	ASSERT_EQ(qorsim_host_inject_accel_fault(host_, QORSIM_HOST_ACCEL_FAULT_UNPACK, 1,
						 "_xkacc_zembra_dev_arg_unpack_zarnik_xka_to_host_copy"),
		  0);
	load();
	ASSERT_EQ(init(), 0);
	uint32_t out[1];
	EXPECT_EQ(zarnik_prov_dev_mem_dump(prov_, pd_, 0x1000, 1, out), -ENOENT);
	EXPECT_EQ(zembra_err_status_get(process()), 0);
}

// Without the device program on the card the application is not created:
// the handle stays null and the start fails cleanly.
TEST_F(XkaProvTest, FailedApplicationCreateFailsTheStart)
{
	start("/nonexistent");
	load();
	EXPECT_EQ(*app_, nullptr);
	EXPECT_NE(init(), 0);
	EXPECT_EQ(prov_, nullptr);
}

// The first accelerator allocation of the start fails: -12, everything undone
// (a second start then succeeds on the same card).
TEST_F(XkaProvTest, FailedAllocationUndoesTheStart)
{
	start();
	load();
	ASSERT_EQ(qorsim_host_inject_accel_fault(host_, QORSIM_HOST_ACCEL_FAULT_ALLOC, 1, nullptr), 0);
	EXPECT_EQ(init(), -ENOMEM);
	EXPECT_EQ(prov_, nullptr);
	ASSERT_EQ(init(), 0);
}

// The device context: common heap, used-index cache, dev_info and MTU written
// at open, the switches afterwards; no configuration vector needs nothing.
TEST_F(XkaProvTest, DeviceContextOfAnOpenedDevice)
{
	ASSERT_NO_FATAL_FAILURE(up());
	zarnik_prov_emu_dev_init_attr a{};
	a.prov_handler = prov_;
	a.sf_dev_pd = pd_;
	a.sf_ibv_ctx = ctx_;
	a.emu_mgr_ibv_ctx = ctx_;
	a.is_pf = true;
	a.dev_id = 5;
	a.max_num_msix = 9;
	a.num_msix = 9;
	a.mtu = 1500;
	a.msix_config_vector = ZARNIK_PROV_NO_MSIX_VECTOR;
	void *dev_ctx = nullptr;
	ASSERT_EQ(zarnik_prov_emu_dev_init(&a, &dev_ctx), 0);
	ASSERT_NE(dev_ctx, nullptr);
	const uint64_t daddr = sym<uint64_t (*)(void *)>(dl_, "zarnik_xka_emu_dev_ctx_daddr")(dev_ctx);
	auto read_ctx = [&] {
		zarnik_xka_device_ctx c{};
		EXPECT_EQ(zembra_dev2host_memcpy(process(), daddr, sizeof(c), &c), 0);
		return c;
	};
	zarnik_xka_device_ctx c = read_ctx();
	EXPECT_NE(c.heap, 0u);
	uint64_t pkt_cnt_addr = 0;
	ASSERT_EQ(zembra_dev2host_memcpy(process(), c.heap, 8, &pkt_cnt_addr), 0);
	EXPECT_NE(pkt_cnt_addr, 0u) << "the heap's packet-counter area";
	EXPECT_NE(c.used_idx_cache, 0u);
	EXPECT_EQ(c.dev_info, 0x0051);
	EXPECT_EQ(c.mtu, 1500);
	EXPECT_EQ(c.pkt_cnt_enable, 0);
	// The used-index cache holds one entry per queue index, zeroed.
	std::vector<uint16_t> cache(ZARNIK_XKA_USED_IDX_CACHE_ENTRIES, 0xffff);
	ASSERT_EQ(zembra_dev2host_memcpy(process(), c.used_idx_cache, cache.size() * 2, cache.data()), 0);
	EXPECT_EQ(std::count(cache.begin(), cache.end(), 0), long(cache.size()));

	zarnik_context zctx{};
	zctx.emu_mgr.ibv_ctx = ctx_;
	zctx.emu_mgr.ibv_pd = pd_;
	zarnik_device dev{};
	dev.ctx = &zctx;
	dev.emu_dev_ctx.handler = dev_ctx;
	dev.plix.emu_dev_xmkey = reinterpret_cast<plix_cross_mkey *>(0x1234);
	EXPECT_EQ(zarnik_prov_ibv_pd_get(&dev), pd_);
	EXPECT_EQ(zarnik_prov_ibv_ctx_get(&dev), ctx_);
	EXPECT_EQ(zarnik_prov_cross_mkey_get(&dev), dev.plix.emu_dev_xmkey);
	EXPECT_EQ(zarnik_prov_pkt_cnt_config(&dev, true), 0);
	zarnik_prov_ctrl_offloads off{1};
	EXPECT_EQ(zarnik_prov_ctrl_vq_offloads_config(&dev, &off), 0);
	c = read_ctx();
	EXPECT_EQ(c.pkt_cnt_enable, 1);
	EXPECT_EQ(c.features.rx_csum, 1);
	EXPECT_EQ(c.features.tx_csum, 0) << "only byte 16";

	EXPECT_EQ(zarnik_prov_dev_config_msix_send(0, dev_ctx), 0) << "no vector: nothing to raise";
	zarnik_prov_emu_dev_uninit(dev_ctx);
}

// The device context's first allocation is refused: the open fails with -12
// and leaves nothing behind.
TEST_F(XkaProvTest, FailedDeviceContextAllocationUndoesTheOpen)
{
	ASSERT_NO_FATAL_FAILURE(up());
	zarnik_prov_emu_dev_init_attr a{};
	a.prov_handler = prov_;
	a.sf_dev_pd = pd_;
	a.sf_ibv_ctx = ctx_;
	a.max_num_msix = 2;
	ASSERT_EQ(qorsim_host_inject_accel_fault(host_, QORSIM_HOST_ACCEL_FAULT_ALLOC, 1, nullptr), 0);
	void *dev_ctx = nullptr;
	EXPECT_EQ(zarnik_prov_emu_dev_init(&a, &dev_ctx), -ENOMEM);
	EXPECT_EQ(dev_ctx, nullptr);
	ASSERT_EQ(zarnik_prov_emu_dev_init(&a, &dev_ctx), 0);
	zarnik_prov_emu_dev_uninit(dev_ctx);
}

// Each accelerator allocation of the open refused in turn: -12, and the
// card holds what it held before (no device memory, no key).
TEST_F(XkaProvTest, EachFailedDeviceContextAllocationLeavesNothing)
{
	ASSERT_NO_FATAL_FAILURE(up());
	const zarnik_prov_emu_dev_init_attr a = dev_attr(4);
	const auto before = census();
	int refused = 0;
	for (uint32_t skip = 0; skip < 16; skip++) {
		ASSERT_EQ(qorsim_host_inject_accel_alloc_fault(host_, skip, 1), 0);
		void *dev_ctx = nullptr;
		const int err = zarnik_prov_emu_dev_init(&a, &dev_ctx);
		ASSERT_EQ(accel_fault(QORSIM_HOST_ACCEL_FAULT_CLEAR), 0);
		if (err == 0) {
			EXPECT_GT(census()[QORSIM_CENSUS_ACCEL_KEYS], before.count(QORSIM_CENSUS_ACCEL_KEYS)
									      ? before.at(QORSIM_CENSUS_ACCEL_KEYS)
									      : 0u);
			zarnik_prov_emu_dev_uninit(dev_ctx);
			break;
		}
		refused++;
		EXPECT_EQ(err, -ENOMEM) << skip;
		EXPECT_EQ(dev_ctx, nullptr);
		EXPECT_EQ(census(), before) << "allocation " << skip;
	}
	EXPECT_EQ(refused, 2) << "the device context and the used-index cache";
	EXPECT_EQ(census(), before);
}

// Each feature byte is 1 only when the device offered the bit and the
// driver negotiated it.
TEST_F(XkaProvTest, FeatureBytesNeedOfferedAndNegotiated)
{
	start();
	load();
	auto of = sym<zarnik_xka_vq_features (*)(uint64_t, uint64_t)>(dl_, "zarnik_xka_vq_features_of");
	ASSERT_NE(of, nullptr);
	struct Row {
		unsigned bit;
		size_t byte; // offset in the feature bytes
	};
	const Row rows[] = {{1, 0}, {0, 1}, {11, 2}, {12, 3}, {59, 4}, {38, 5}, {57, 6}, {15, 7}, {34, 8}};
	for (const Row &r : rows) {
		const uint64_t b = 1ull << r.bit;
		for (const auto &[offered, negotiated, want] :
		     {std::tuple{b, b, 1}, std::tuple{b, uint64_t(0), 0}, std::tuple{uint64_t(0), b, 0}}) {
			const zarnik_xka_vq_features f = of(offered, negotiated);
			uint8_t bytes[sizeof(f)];
			memcpy(bytes, &f, sizeof(f));
			for (size_t i = 0; i < sizeof(bytes); i++)
				EXPECT_EQ(bytes[i], i == r.byte ? want : 0) << "bit " << r.bit << " byte " << i;
		}
	}
}

// Units from a partition file in place of the core range: 32 start the
// provider, 31 do not; the report shows the groups.
TEST_F(XkaProvTest, UnitsFromAPartitionFile)
{
	start();
	load();
	const std::string path = testing::TempDir() + "xka_partition";
	auto partition = [&](uint32_t units) {
		std::ofstream f(path, std::ios::trunc);
		f << "app virtio-net\n";
		for (uint32_t i = 0; i < units; i++)
			f << "eu " << 64 + i << "\n";
	};
	auto from_file = [&](zarnik_prov_init_attr &a) {
		snprintf(a.xka_partition_config_file_path, sizeof(a.xka_partition_config_file_path), "%s", path.c_str());
	};
	partition(31);
	EXPECT_EQ(init(from_file), -EINVAL);
	EXPECT_EQ(prov_, nullptr);
	partition(32);
	ASSERT_EQ(init(from_file), 0);
	cJSON *r = zarnik_prov_res_query(prov_);
	ASSERT_NE(r, nullptr);
	char *text = cJSON_PrintUnformatted(r);
	const std::string json = text;
	cJSON_free(text);
	cJSON_Delete(r);
	EXPECT_EQ(json.rfind("{\"total_eus\":32,", 0), 0u) << json;
	EXPECT_NE(json.find("\"name\":\"NETDIM\",\"num_eus\":5,\"eus_ids\":[64,65,66,67,68]"), std::string::npos)
		<< json;
	zarnik_prov_devx_object_info info{};
	EXPECT_EQ(zarnik_prov_devx_info_get(prov_, &info), 0);
	EXPECT_EQ(info.xka_res_shm_fd, -1) << "no registry";
}

// With a registry name the start attaches the registry; its descriptor is
// what the controller keeps with its HA records.
TEST_F(XkaProvTest, StartWithTheExecutionUnitRegistry)
{
	start();
	load();
	ASSERT_EQ(init([](zarnik_prov_init_attr &a) {
			  snprintf(a.xka_partition_shm_name, sizeof(a.xka_partition_shm_name), "%s",
				   "/drvn_zarnik_xka_res_shm");
		  }),
		  0);
	zarnik_prov_devx_object_info info{};
	EXPECT_EQ(zarnik_prov_devx_info_get(prov_, &info), 0);
	EXPECT_GE(info.xka_res_shm_fd, 0);
	EXPECT_EQ(access("/dev/shm/drvn_zarnik_xka_res_shm", F_OK), 0);
	zarnik_prov_devx_info_cleanup(prov_, &info);
}

// A batch whose tasks the card holds: -110 once the (shortened) timeout has
// passed, no dump of a healthy process; its argument records stay - the
// held task may still run on them - until the process is gone.
TEST_F(XkaProvTest, HungBatchTimesOutAndKeepsItsRecordsUntilTheProcessIsGone)
{
	start();
	const auto before = census();
	load();
	ASSERT_EQ(init(), 0);
	ASSERT_NE(timing(), nullptr);
	timing()->cmd_q_timeout_us = 200000;
	unlink(ZARNIK_XKA_COREDUMP_PATH);
	zembra_process *p = process();
	uint32_t word = 0x600dcafe;
	uint64_t src = 0;
	ASSERT_EQ(zembra_copy_from_host(p, &word, 4, &src), 0);
	const auto started = census();

	ASSERT_EQ(accel_fault(QORSIM_HOST_ACCEL_FAULT_HOLD_CMDQ), 0);
	uint32_t out = 0;
	const auto t0 = std::chrono::steady_clock::now();
	EXPECT_EQ(zarnik_prov_dev_mem_dump(prov_, pd_, src, 1, &out), -ETIMEDOUT);
	EXPECT_GE(std::chrono::steady_clock::now() - t0, std::chrono::milliseconds(200));
	EXPECT_NE(access(ZARNIK_XKA_COREDUMP_PATH, F_OK), 0) << "no dump of a healthy process";
	EXPECT_EQ(held_records(), 1u);
	auto held = census();
	EXPECT_EQ(held[QORSIM_CENSUS_ACCEL_ALLOCS], started.at(QORSIM_CENSUS_ACCEL_ALLOCS) + 1) << "the record";
	EXPECT_EQ(held[QORSIM_CENSUS_KEYS], started.at(QORSIM_CENSUS_KEYS) + 1) << "the host buffer";

	// Released, the task runs on what was kept; the queue drains, so the
	// next dump completes.
	ASSERT_EQ(accel_fault(QORSIM_HOST_ACCEL_FAULT_RELEASE_CMDQ), 0);
	EXPECT_EQ(zarnik_prov_dev_mem_dump(prov_, pd_, src, 1, &out), 0);
	EXPECT_EQ(out, word);
	EXPECT_EQ(zembra_err_status_get(p), 0);
	EXPECT_EQ(held_records(), 1u) << "kept while the process lives";

	zarnik_prov_uninit(prov_);
	prov_ = nullptr;
	EXPECT_EQ(census(), before);
}

// A hung batch of a process in error leaves the dump.
TEST_F(XkaProvTest, HungBatchOfAProcessInErrorLeavesADump)
{
	ASSERT_NO_FATAL_FAILURE(up());
	ASSERT_NE(timing(), nullptr);
	timing()->cmd_q_timeout_us = 100000;
	ASSERT_EQ(mkdir("/opt/dravolin/drvn_zarnik", 0755) == 0 || errno == EEXIST, true);
	const CmdQ q = cmd_q();
	ASSERT_TRUE(q.fill && q.invoke && q.queue && q.entry);
	zarnik_xka_cmd_q_params params{};
	ASSERT_EQ(q.fill(&params, q.entry, 0), 0);
	q.invoke(process(), q.queue, &params);
	ASSERT_NE(zembra_err_status_get(process()), 0);
	unlink(ZARNIK_XKA_COREDUMP_PATH);

	ASSERT_EQ(accel_fault(QORSIM_HOST_ACCEL_FAULT_HOLD_CMDQ), 0);
	uint32_t out = 0;
	EXPECT_EQ(zarnik_prov_dev_mem_dump(prov_, pd_, 0x1000, 1, &out), -ETIMEDOUT);
	EXPECT_EQ(access(ZARNIK_XKA_COREDUMP_PATH, F_OK), 0);
}

// A refused task fails the batch with the runtime's error, frees its
// records at once and queues nothing.
TEST_F(XkaProvTest, RefusedTaskFailsTheBatchAndFreesItsRecords)
{
	ASSERT_NO_FATAL_FAILURE(up());
	const auto started = census();
	ASSERT_EQ(accel_fault(QORSIM_HOST_ACCEL_FAULT_TASK_ADD), 0);
	uint32_t out = 0;
	EXPECT_EQ(zarnik_prov_dev_mem_dump(prov_, pd_, 0x1000, 1, &out), -EBUSY);
	EXPECT_EQ(held_records(), 0u);
	EXPECT_EQ(census(), started);
	EXPECT_EQ(zembra_err_status_get(process()), 0);
}

// One batch at a time: while the card holds the first thread's batch, the
// second thread's is not queued (a refusal armed meanwhile would fail it at
// once); it goes on only after the first completes.
TEST_F(XkaProvTest, BatchesOfTwoThreadsNeverInterleave)
{
	ASSERT_NO_FATAL_FAILURE(up());
	zembra_process *p = process();
	uint32_t word = 7;
	uint64_t src = 0;
	ASSERT_EQ(zembra_copy_from_host(p, &word, 4, &src), 0);
	ASSERT_EQ(accel_fault(QORSIM_HOST_ACCEL_FAULT_HOLD_CMDQ), 0);
	std::atomic<int> returned{0};
	int first = 1, second = 1;
	std::thread a([&] {
		uint32_t out = 0;
		first = zarnik_prov_dev_mem_dump(prov_, pd_, src, 1, &out);
		++returned;
	});
	// The first batch is queued and held before the second starts.
	zembra_cmdq *queue = cmd_q().queue->cmd_q;
	const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
	while (zembra_cmdq_is_empty(queue) && std::chrono::steady_clock::now() < deadline)
		std::this_thread::sleep_for(std::chrono::milliseconds(1));
	ASSERT_FALSE(zembra_cmdq_is_empty(queue)) << "the first batch never reached the card";
	ASSERT_EQ(accel_fault(QORSIM_HOST_ACCEL_FAULT_TASK_ADD), 0);
	std::thread b([&] {
		uint32_t out = 0;
		second = zarnik_prov_dev_mem_dump(prov_, pd_, src, 1, &out);
		++returned;
	});
	std::this_thread::sleep_for(std::chrono::milliseconds(100));
	EXPECT_EQ(returned.load(), 0) << "the second batch waits for the first";
	ASSERT_EQ(accel_fault(QORSIM_HOST_ACCEL_FAULT_RELEASE_CMDQ), 0);
	a.join();
	b.join();
	/* The refusal armed while the first was held met the second's task:
	 * the first's had been queued before it, the second's only after the
	 * first completed. (Which thread then returns first is the scheduler's
	 * choice, not the provider's.) */
	EXPECT_EQ(first, 0);
	EXPECT_EQ(second, -EBUSY);
}

// Each way the start can fail undoes it: the error, no provider, and the
// card holds no accelerator object and no more memory keys than before.
TEST_F(XkaProvTest, StartFailuresLeaveNothingBehind)
{
	start();
	load();
	const auto before = census();
	const std::string path = testing::TempDir() + "xka_partition_31";
	{
		std::ofstream f(path, std::ios::trunc);
		f << "app virtio-net\n";
		for (uint32_t i = 0; i < 31; i++)
			f << "eu " << 64 + i << "\n";
	}
	struct Row {
		const char *what;
		std::function<void()> arm;
		std::function<void(zarnik_prov_init_attr &)> edit;
		int err;
	};
	const Row rows[] = {
		{"version refused", [&] { ASSERT_EQ(accel_fault(QORSIM_HOST_ACCEL_FAULT_VERSION), 0); }, {}, -EINVAL},
		{"31 units", [] {},
		 [&](zarnik_prov_init_attr &a) {
			 snprintf(a.xka_partition_config_file_path, sizeof(a.xka_partition_config_file_path), "%s",
				  path.c_str());
		 },
		 -EINVAL},
		{"process create", [&] { ASSERT_EQ(accel_fault(QORSIM_HOST_ACCEL_FAULT_PROCESS), 0); }, {}, -ENOMEM},
		{"registration",
		 [&] {
			 qorsim_host_fault f{};
			 f.match_opcode = true;
			 f.opcode = 0x200; // CREATE_MKEY: the driver makes a registration's key with it
			 f.status = 1;
			 f.err = EIO;
			 f.count = 1;
			 ASSERT_EQ(qorsim_host_inject_fault(host_, &f), 0);
		 },
		 {}, -EIO},
	};
	for (const Row &r : rows) {
		ASSERT_NO_FATAL_FAILURE(r.arm());
		EXPECT_EQ(init(r.edit), r.err) << r.what;
		EXPECT_EQ(prov_, nullptr) << r.what;
		EXPECT_EQ(census(), before) << r.what;
		ASSERT_EQ(accel_fault(QORSIM_HOST_ACCEL_FAULT_CLEAR), 0);
		ASSERT_EQ(qorsim_host_clear_faults(host_), 0);
	}

	// The refused version comes before any allocation: an allocation
	// refusal armed with it is still there for the next start.
	ASSERT_EQ(accel_fault(QORSIM_HOST_ACCEL_FAULT_VERSION), 0);
	ASSERT_EQ(accel_fault(QORSIM_HOST_ACCEL_FAULT_ALLOC), 0);
	EXPECT_EQ(init(), -EINVAL);
	EXPECT_EQ(init(), -ENOMEM);
	EXPECT_EQ(census(), before);

	// Each of the start's first accelerator allocations in turn, then, among
	// the hundreds the DMA-queue pools make, one at doubling distances.
	int allocations = 0;
	for (uint32_t skip = 0; skip < 4096; skip = skip < 16 ? skip + 1 : skip * 2) {
		ASSERT_EQ(qorsim_host_inject_accel_alloc_fault(host_, skip, 1), 0);
		const int err = init();
		ASSERT_EQ(accel_fault(QORSIM_HOST_ACCEL_FAULT_CLEAR), 0);
		if (err == 0)
			break;
		allocations++;
		EXPECT_EQ(err, -ENOMEM) << "allocation " << skip;
		EXPECT_EQ(prov_, nullptr);
		EXPECT_EQ(census(), before) << "allocation " << skip;
	}
	EXPECT_GE(allocations, 5) << "every allocation of the start was refused once";
	ASSERT_NE(prov_, nullptr);
	zarnik_prov_uninit(prov_);
	prov_ = nullptr;
	EXPECT_EQ(census(), before);
}

// A pool's queue 10 or an auxiliary handler that cannot be built fails the
// start, and the start leaves no QP, CQ, thread or allocation behind.
TEST_F(XkaProvTest, PoolAndAuxiliaryFailuresLeaveNothingBehind)
{
	start();
	load();
	const auto before = census();
	struct Row {
		const char *what;
		uint16_t opcode, obj_type;
		uint32_t skip;
		const char *log;
	};
	// The start's first 128 CQs and QPs are the pools' (receive, then
	// transmit); the auxiliary handlers' threads and doorbell CQs follow.
	const Row rows[] = {
		{"QP of queue 10", 0x500, 0, 10, "Failed to alloc dma_q qp"},
		{"CQ of queue 10", 0x400, 0, 10, "Failed to alloc dma_q cq"},
		{"RTR of queue 10", 0x503, 0, 10, "Failed to modify DEV QP to RTR state"},
		{"doorbell CQ of receive auxiliary handler 5", 0x400, 0, 128 + 5, "Failed to create db_cq"},
		{"thread of transmit auxiliary handler 0", 0xa00, 0x2b, 32, "Failed to create second handler"},
	};
	for (const Row &r : rows) {
		SCOPED_TRACE(r.what);
		zarnik_test::syslog_clear();
		qorsim_host_fault f{};
		f.match_opcode = true;
		f.opcode = r.opcode;
		f.match_obj_type = r.obj_type != 0;
		f.obj_type = r.obj_type;
		f.status = 1;
		f.err = EIO;
		f.count = 1;
		f.skip = r.skip;
		ASSERT_EQ(qorsim_host_inject_fault(host_, &f), 0);
		EXPECT_NE(init(), 0);
		EXPECT_EQ(prov_, nullptr);
		EXPECT_TRUE(zarnik_test::syslog_contains(r.log));
		EXPECT_EQ(census(), before);
		ASSERT_EQ(qorsim_host_clear_faults(host_), 0);
	}
}

// The feature bytes the controller's negotiation leaves in the device's
// register copy.
TEST_F(XkaProvTest, FeatureUpdateWritesOfferedAndNegotiatedBits)
{
	ASSERT_NO_FATAL_FAILURE(up());
	const zarnik_prov_emu_dev_init_attr a = dev_attr(2);
	void *dev_ctx = nullptr;
	ASSERT_EQ(zarnik_prov_emu_dev_init(&a, &dev_ctx), 0);
	plix_virtio_net_device_attr regs{};
	regs.vattr.device_feature = (1ull << 0) | (1ull << 11) | (1ull << 34); // CSUM, HOST_TSO4, RING_PACKED
	regs.vattr.driver_feature = (1ull << 0) | (1ull << 34) | (1ull << 12);
	zarnik_device dev{};
	dev.emu_dev_ctx.handler = dev_ctx;
	dev.plix.dev_attr = &regs;
	EXPECT_EQ(zarnik_prov_dev_features_update(&dev), 0);
	zarnik_xka_device_ctx c{};
	const uint64_t daddr = sym<uint64_t (*)(void *)>(dl_, "zarnik_xka_emu_dev_ctx_daddr")(dev_ctx);
	ASSERT_EQ(zembra_dev2host_memcpy(process(), daddr, sizeof(c), &c), 0);
	EXPECT_EQ(c.features.tx_csum, 1);
	EXPECT_EQ(c.features.ring_packed, 1);
	EXPECT_EQ(c.features.tso_ipv4, 0) << "offered, not negotiated";
	EXPECT_EQ(c.features.tso_ipv6, 0) << "negotiated, not offered";
	zarnik_prov_emu_dev_uninit(dev_ctx);
}

// Dirty-map keys of a VF: one map piece needs no indirect key; four pieces
// of 4096 bytes make keys of log entity size 12 without byte counts; pieces
// of 4096 and 8192 bytes make keys with byte counts. Destroy leaves none.
TEST_F(XkaProvTest, DirtyMapKeysFollowThePieces)
{
	ASSERT_NO_FATAL_FAILURE(up());
	// The dirty map in memory two registrations reach: one stands for the
	// PF's emulation crossing key, the other for its DMA key.
	constexpr size_t kMap = 0x10000;
	std::vector<uint8_t> map(kMap);
	for (size_t i = 0; i < kMap; i++)
		map[i] = uint8_t(i * 7 + i / 4096);
	ibv_mr *emu_mr = ibv_reg_mr(pd_, map.data(), kMap, IBV_ACCESS_LOCAL_WRITE);
	ibv_mr *dma_mr = ibv_reg_mr(pd_, map.data(), kMap, IBV_ACCESS_LOCAL_WRITE);
	ASSERT_TRUE(emu_mr && dma_mr);
	const uint64_t base = reinterpret_cast<uintptr_t>(map.data());
	const auto started = census();
	zarnik_context zctx{};
	zctx.emu_mgr.ibv_ctx = ctx_;
	zctx.emu_mgr.ibv_pd = pd_;
	// The PF as a device behind a tunnel: its crossing key is its DMA key.
	plix_device sdev{};
	sdev.mdev.vtunnel = reinterpret_cast<qor5_plix_devx_obj *>(0x1);
	sdev.dma_rkey = dma_mr->lkey;
	plix_cross_mkey emu_xmkey{nullptr, emu_mr->lkey, pd_};
	zarnik_device pf{};
	pf.ctx = &zctx;
	pf.plix.dev = &sdev;
	pf.plix.emu_dev_xmkey = &emu_xmkey;
	zarnik_device vf{};
	vf.ctx = &zctx;
	vf.type = VNET_DEV_TYPE_VF;

	auto log_of = [base](std::vector<uint32_t> sizes) {
		auto *m = static_cast<zarnik_migration_log *>(
			calloc(1, sizeof(zarnik_migration_log) + sizes.size() * sizeof(dirty_bmap_sge)));
		m->start_range_addr = 0x100000;
		m->num_sge = uint32_t(sizes.size());
		for (size_t i = 0; i < sizes.size(); i++)
			m->sge[i] = {base + 0x2000 * i, sizes[i], 0};
		return std::unique_ptr<zarnik_migration_log, void (*)(void *)>(m, free);
	};

	auto one = log_of({4096});
	EXPECT_EQ(zarnik_prov_dirtymap_dp_mkey_create(&vf, one.get()), -EINVAL) << "no parent PF";
	EXPECT_EQ(vf.lm_ctx.data_cross_mkey, nullptr);
	vf.sriov.parent_dev = &pf;

	ASSERT_EQ(zarnik_prov_dirtymap_dp_mkey_create(&vf, one.get()), 0);
	EXPECT_EQ(vf.lm_ctx.dp_mkey, dma_mr->lkey);
	EXPECT_EQ(vf.lm_ctx.use_ring_mkey, emu_mr->lkey);
	EXPECT_EQ(vf.lm_ctx.indirect_mkey, nullptr);
	EXPECT_EQ(vf.lm_ctx.used_ring_indirect_mkey, nullptr);
	zarnik_prov_dirtymap_dp_mkey_destroy(&vf);
	EXPECT_EQ(vf.lm_ctx.dp_mkey, 0u);

	struct Case {
		std::vector<uint32_t> sizes;
		bool fixed; // one entry size, 2^12
	};
	for (const Case &k : {Case{{4096, 4096, 4096, 4096}, true}, Case{{4096, 8192}, false}}) {
		auto log = log_of(k.sizes);
		ASSERT_EQ(zarnik_prov_dirtymap_dp_mkey_create(&vf, log.get()), 0);
		ASSERT_NE(vf.lm_ctx.indirect_mkey, nullptr);
		ASSERT_NE(vf.lm_ctx.used_ring_indirect_mkey, nullptr);
		EXPECT_EQ(vf.lm_ctx.dp_mkey, vf.lm_ctx.indirect_mkey->mkey);
		EXPECT_EQ(vf.lm_ctx.use_ring_mkey, vf.lm_ctx.used_ring_indirect_mkey->mkey);
		// The data key's entries go through the PF's emulation crossing
		// key, the used-ring key's through the data crossing key; fixed-size
		// entries carry no byte count.
		const qor5_klm *arrays[2] = {vf.lm_ctx.klm_array, vf.lm_ctx.used_ring_klm_array};
		const uint32_t through[2] = {emu_mr->lkey, dma_mr->lkey};
		const uint32_t keys[2] = {vf.lm_ctx.dp_mkey, vf.lm_ctx.use_ring_mkey};
		for (size_t m = 0; m < 2; m++) {
			ASSERT_NE(arrays[m], nullptr);
			std::vector<uint8_t> want;
			for (size_t i = 0; i < k.sizes.size(); i++) {
				EXPECT_EQ(arrays[m][i].byte_count, k.fixed ? 0u : k.sizes[i]) << "entry " << i;
				EXPECT_EQ(arrays[m][i].mkey, through[m]);
				EXPECT_EQ(arrays[m][i].address, base + 0x2000 * i);
				want.insert(want.end(), map.begin() + long(0x2000 * i),
					    map.begin() + long(0x2000 * i + k.sizes[i]));
			}
			// The card reads the pieces, in order, from the log's start.
			std::vector<uint8_t> got(want.size());
			qorsim_host_dma_req d = {0, QORSIM_HOST_DMA_LOCAL_READ, keys[m], 0x100000, QORSIM_HOST_ANY_PD};
			ASSERT_EQ(qorsim_host_dma(host_, &d, got.data(), got.size()), 0);
			EXPECT_EQ(got, want);
		}
		EXPECT_GT(census()[QORSIM_CENSUS_KEYS], started.at(QORSIM_CENSUS_KEYS));
		zarnik_prov_dirtymap_dp_mkey_destroy(&vf);
		EXPECT_EQ(vf.lm_ctx.indirect_mkey, nullptr);
		EXPECT_EQ(vf.lm_ctx.klm_array, nullptr);
		EXPECT_EQ(census(), started) << "no key left";
	}
	// A piece count outside 1 to 128 is refused.
	auto none = log_of({});
	EXPECT_EQ(zarnik_prov_dirtymap_dp_mkey_create(&vf, none.get()), -EINVAL);
	EXPECT_EQ(vf.lm_ctx.data_cross_mkey, nullptr);
	EXPECT_EQ(ibv_dereg_mr(emu_mr), 0);
	EXPECT_EQ(ibv_dereg_mr(dma_mr), 0);
}

// The debug statistics are a fresh object (the dispatcher's default is none).
TEST_F(XkaProvTest, DebugStatsAreAnObject)
{
	ASSERT_NO_FATAL_FAILURE(up());
	cJSON *stats = zarnik_prov_debug_stats_query(prov_);
	ASSERT_NE(stats, nullptr);
	EXPECT_TRUE(cJSON_IsObject(stats));
	cJSON_Delete(stats);
}

// The doorbell record is 8 zeroed bytes; a QP buffer holds 16 << log_rq
// bytes of receive WQEs followed by 64 << log_sq of send WQEs, only the
// parts asked for.
TEST_F(XkaProvTest, DoorbellRecordAndQpBufferLayout)
{
	ASSERT_NO_FATAL_FAILURE(up());
	auto dbr_alloc = sym<uint64_t (*)(zembra_process *)>(dl_, "zarnik_xka_mm_dbr_alloc");
	auto qp_alloc = sym<int (*)(zembra_process *, uint32_t, uint64_t *, uint32_t, uint64_t *)>(
		dl_, "zarnik_xka_mm_qp_buff_alloc");
	auto qp_free = sym<void (*)(zembra_process *, uint64_t)>(dl_, "zarnik_xka_mm_qp_buff_free");
	ASSERT_TRUE(dbr_alloc && qp_alloc && qp_free);
	zembra_process *p = process();
	const auto before = census();
	const uint64_t dbr = dbr_alloc(p);
	ASSERT_NE(dbr, 0u);
	uint64_t v = ~0ull;
	ASSERT_EQ(zembra_dev2host_memcpy(p, dbr, 8, &v), 0);
	EXPECT_EQ(v, 0u);
	EXPECT_EQ(zembra_buf_dev_free(p, dbr), 0);

	uint64_t rq = 0, sq = 0;
	ASSERT_EQ(qp_alloc(p, 4, &rq, 2, &sq), 0);
	EXPECT_EQ(sq, rq + (16u << 4));
	// The send part's last byte is the buffer's last.
	EXPECT_EQ(zembra_buf_dev_memset(p, sq + (64u << 2) - 1, 1, 1), 0);
	qp_free(p, rq);
	uint64_t only_sq = 0;
	ASSERT_EQ(qp_alloc(p, 4, nullptr, 3, &only_sq), 0);
	EXPECT_NE(only_sq, 0u);
	qp_free(p, only_sq);
	EXPECT_EQ(qp_alloc(p, 4, nullptr, 3, nullptr), 0) << "nothing asked, nothing made";
	qp_free(p, 0);
	EXPECT_EQ(census(), before);
}

// --- MSI-X vectors -------------------------------------------------------

constexpr uint16_t kObjEmulatedDevEq = 0x49;
constexpr int kRq = 0, kSq = 1;
constexpr uint16_t kVectors = 8;

// The provider started, a virtio-net device object of the first static PF on
// the emulation manager, an SF stand-in (the second device) and the
// provider's record of the emulated device with 8 vectors.
class XkaMsixTest : public XkaProvTest, public XkaEmuDev {
protected:
	void SetUp() override
	{
		ASSERT_NO_FATAL_FAILURE(up());
		ASSERT_NO_FATAL_FAILURE(open_emu_dev(ctx_, pd_, prov_, kVectors, &dev_));
		take_ = sym<decltype(take_)>(dl_, "zarnik_xka_msix_take");
		release_ = sym<decltype(release_)>(dl_, "zarnik_xka_msix_release");
		entry_ = sym<decltype(entry_)>(dl_, "zarnik_xka_msix_entry_get");
		ASSERT_TRUE(take_ && release_ && entry_);
		before_ = census();
	}

	void TearDown() override
	{
		if (dev_)
			zarnik_prov_emu_dev_uninit(dev_);
		close_emu_dev_card_side();
		XkaProvTest::TearDown();
	}

	// The card's live objects of every kind.
	std::vector<std::tuple<std::string, uint32_t, uint32_t>> census()
	{
		std::vector<qorsim_host_census_row> rows(512);
		size_t n = 0;
		EXPECT_EQ(qorsim_host_census(host_, rows.data(), rows.size(), &n), 0);
		std::vector<std::tuple<std::string, uint32_t, uint32_t>> live;
		for (size_t i = 0; i < std::min(n, rows.size()); i++)
			live.emplace_back(rows[i].device, rows[i].kind, rows[i].live);
		return live;
	}

	zarnik_xka_msix_view entry(uint16_t v)
	{
		zarnik_xka_msix_view e{};
		EXPECT_EQ(entry_(dev_, v, &e), 0);
		return e;
	}

	int take(int type, uint16_t v, int idx = 0)
	{
		uint16_t field = 0x1234;
		const int err = take_(dev_, &attr_, idx, type, v, &field);
		EXPECT_EQ(field, err ? uint16_t(0x1234) : v);
		return err;
	}

	static bool free_entry(const zarnik_xka_msix_view &e)
	{
		return !e.msix_refcount && !e.cqn && !e.eqn && !e.eq && !e.alias_eq && !e.releasing;
	}

	void *dev_ = nullptr;
	int (*take_)(void *, const zarnik_prov_emu_dev_init_attr *, int, int, uint16_t, uint16_t *) = nullptr;
	void (*release_)(void *, uint16_t) = nullptr;
	int (*entry_)(void *, uint16_t, zarnik_xka_msix_view *) = nullptr;
	std::vector<std::tuple<std::string, uint32_t, uint32_t>> before_;
};

TEST_F(XkaMsixTest, VectorObjectsAreBuiltOnceAndGoWithTheLastReference)
{
	// Two receive queues on vector 3: EQ, alias EQ and alias CQ once.
	ASSERT_EQ(take(kRq, 3, 0), 0);
	const zarnik_xka_msix_view first = entry(3);
	EXPECT_EQ(first.msix_refcount, 1u);
	EXPECT_NE(first.eqn, 0u);
	EXPECT_NE(first.cqn, 0u);
	const auto one_vector = census();
	ASSERT_EQ(take(kRq, 3, 2), 0);
	const zarnik_xka_msix_view second = entry(3);
	EXPECT_EQ(second.msix_refcount, 2u);
	EXPECT_EQ(second.eqn, first.eqn);
	EXPECT_EQ(second.cqn, first.cqn);
	EXPECT_EQ(census(), one_vector);

	// A transmit queue alone builds no alias CQ; a receive queue adds it.
	ASSERT_EQ(take(kSq, 5, 1), 0);
	EXPECT_EQ(entry(5).cqn, 0u);
	EXPECT_NE(entry(5).eqn, 0u);
	const uint32_t eqn5 = entry(5).eqn;
	ASSERT_EQ(take(kRq, 5, 4), 0);
	EXPECT_NE(entry(5).cqn, 0u);
	EXPECT_EQ(entry(5).eqn, eqn5);
	EXPECT_EQ(entry(5).msix_refcount, 2u);

	// 0xffff touches nothing; the count itself is out of range.
	uint16_t field = 7;
	EXPECT_EQ(take_(dev_, &attr_, 0, kRq, 0xffff, &field), 0);
	EXPECT_EQ(field, 0xffff);
	EXPECT_EQ(take(kRq, kVectors), -EINVAL);
	EXPECT_TRUE(zarnik_test::syslog_contains("Msix vector (8) is out of range, max(8)"));
	release_(dev_, 0xffff);

	for (uint16_t v : {3, 3, 5, 5})
		release_(dev_, v);
	EXPECT_TRUE(free_entry(entry(3)));
	EXPECT_TRUE(free_entry(entry(5)));
	EXPECT_EQ(census(), before_);
	zarnik_test::syslog_clear();
	release_(dev_, 3);
	EXPECT_TRUE(zarnik_test::syslog_contains("msix 0x3 destroy with drained refcount, skipping"));
	EXPECT_EQ(census(), before_);
}

TEST_F(XkaMsixTest, FailedCreationLeavesTheEntryFreeAndTheCardAsBefore)
{
	struct Case {
		const char *what;
		std::function<void()> inject;
		const char *logged;
	};
	auto fw = [&](uint16_t opcode, uint16_t type, uint32_t skip) {
		qorsim_host_fault f{};
		f.match_opcode = true;
		f.opcode = opcode;
		f.match_obj_type = type != 0;
		f.obj_type = type;
		f.status = 3;
		f.syndrome = 0x1;
		f.count = 1;
		f.skip = skip;
		ASSERT_EQ(qorsim_host_inject_fault(host_, &f), 0);
	};
	const Case cases[] = {
		{"EQ", [&] { fw(0xa00, kObjEmulatedDevEq, 0); }, "Failed to create devx eq"},
		{"access", [&] { fw(0xb16, 0, 0); }, "Failed to allow access to object"},
		{"alias", [&] { fw(0xa00, kObjEmulatedDevEq, 1); }, "Failed to create devx alias eq"},
		{"alias CQ memory",
		 [&] { ASSERT_EQ(qorsim_host_inject_accel_fault(host_, QORSIM_HOST_ACCEL_FAULT_ALLOC, 1, nullptr), 0); },
		 "Failed to alloc cq memory"},
		{"alias CQ", [&] { fw(0x400, 0, 0); }, "Failed to create alias_cq msix(0x3)"},
	};
	for (const Case &c : cases) {
		SCOPED_TRACE(c.what);
		zarnik_test::syslog_clear();
		c.inject();
		EXPECT_LT(take(kRq, 3), 0);
		EXPECT_TRUE(zarnik_test::syslog_contains(c.logged));
		EXPECT_TRUE(free_entry(entry(3)));
		EXPECT_EQ(census(), before_);
		ASSERT_EQ(qorsim_host_clear_faults(host_), 0);
		ASSERT_EQ(qorsim_host_inject_accel_fault(host_, QORSIM_HOST_ACCEL_FAULT_CLEAR, 0, nullptr), 0);
		// The next creation starts again from the EQ.
		ASSERT_EQ(take(kRq, 3), 0);
		release_(dev_, 3);
	}
	EXPECT_EQ(census(), before_);
}

// The card allows one EQ per vector: a creation racing the release of the
// last reference waits until the old objects are gone, and both succeed.
TEST_F(XkaMsixTest, ReleaseRacingACreationOfTheSameVectorBothSucceed)
{
	for (int round = 0; round < 40; round++) {
		ASSERT_EQ(take(kRq, 2), 0);
		int err = 1;
		std::thread creator([&] { err = take(kRq, 2); });
		release_(dev_, 2);
		creator.join();
		ASSERT_EQ(err, 0) << "round " << round;
		EXPECT_EQ(entry(2).msix_refcount, 1u);
		release_(dev_, 2);
	}
	EXPECT_EQ(census(), before_);
}

// Both commands carry one key, drawn anew for every EQ.
TEST_F(XkaMsixTest, AccessKeyIsTheSameForBothCommandsAndDrawnEachTime)
{
	{
		std::lock_guard<std::mutex> lk(g_keys_lock);
		g_allow_keys.clear();
		g_alias_keys.clear();
	}
	for (int run = 0; run < 2; run++) {
		ASSERT_EQ(take(kSq, 4), 0);
		release_(dev_, 4);
	}
	std::lock_guard<std::mutex> lk(g_keys_lock);
	ASSERT_EQ(g_allow_keys.size(), 2u);
	ASSERT_EQ(g_alias_keys, g_allow_keys);
	const std::vector<std::vector<uint8_t>> &keys = g_allow_keys;
	EXPECT_NE(keys[0], std::vector<uint8_t>(32, 0));
	EXPECT_NE(keys[0], keys[1]);
}

// The configuration vector: raised through its alias CQ, one MSI-X message
// on the function's vector and none elsewhere.
TEST_F(XkaMsixTest, ConfigurationVectorRaisesOneMessageOnItsVector)
{
	uint64_t on2 = 0, on3 = 0;
	ASSERT_EQ(take_(dev_, &attr_, -1, 0, 2, nullptr), 0);
	EXPECT_EQ(zarnik_prov_dev_config_msix_send(2, dev_), 0);
	for (int i = 0; i < 2000 && on2 == 0; i++) {
		ASSERT_EQ(qorsim_host_msix_count(host_, kPfVhca, 2, &on2), 0);
		if (!on2)
			usleep(1000);
	}
	EXPECT_EQ(on2, 1u);
	ASSERT_EQ(qorsim_host_msix_count(host_, kPfVhca, 3, &on3), 0);
	EXPECT_EQ(on3, 0u);
	release_(dev_, 2);
	EXPECT_TRUE(free_entry(entry(2)));
	EXPECT_EQ(census(), before_);
}

// The auxiliary handler's context as the device reads it.
TEST(XkaAuxContext, BytesOfTheFortyByteContext)
{
	zarnik_xka_aux_handler_ctx c{};
	c.pri_ctx = 0x0102030405060708ull;
	c.dma_q = 0x1112131415161718ull;
	c.cqn = 0x21222324;
	c.eu_num = 0x31323334;
	c.avail_ring_start_idx = 0x41424344;
	c.desc_count = 0x51525354;
	c.in_use = 0x61;
	uint8_t b[40];
	static_assert(sizeof(c) == sizeof(b));
	memcpy(b, &c, sizeof(b));
	auto le = [&](size_t off, size_t n) {
		uint64_t v = 0;
		for (size_t i = 0; i < n; i++)
			v |= uint64_t(b[off + i]) << (8 * i);
		return v;
	};
	EXPECT_EQ(le(0, 8), c.pri_ctx);
	EXPECT_EQ(le(8, 8), c.dma_q);
	EXPECT_EQ(le(16, 4), c.cqn);
	EXPECT_EQ(le(20, 4), c.eu_num);
	EXPECT_EQ(le(24, 4), c.avail_ring_start_idx);
	EXPECT_EQ(le(28, 4), c.desc_count);
	EXPECT_EQ(b[32], 0x61);
	EXPECT_EQ(le(33, 7), 0u);
}

// --- DMA-queue pools and their health scan ----------------------------------

class XkaDmaQTest : public XkaProvTest {
protected:
	void SetUp() override
	{
		start();
		load();
		timing()->dma_q_health_period_us = 2000;
		ASSERT_EQ(init(), 0);
		qp_ = sym<decltype(qp_)>(dl_, "zarnik_xka_dma_q_qp_get");
		image_ = sym<decltype(image_)>(dl_, "zarnik_xka_dma_q_image_get");
		states_ = sym<zarnik_xka_dma_q_state *(*)(void *)>(dl_, "zarnik_xka_dma_q_states_get")(prov_);
		ASSERT_TRUE(qp_ && image_ && states_);
	}

	void TearDown() override
	{
		// The health thread reads the period: it is restored once the
		// provider is stopped.
		if (prov_)
			zarnik_prov_uninit(prov_);
		prov_ = nullptr;
		if (dl_)
			timing()->dma_q_health_period_us = 5000000;
		XkaProvTest::TearDown();
	}

	zarnik_xka_timing *timing() { return sym<zarnik_xka_timing *>(dl_, "zarnik_xka_timing_in_force"); }

	zembra_qp *qp(int tx, uint32_t i) { return reinterpret_cast<zembra_qp *>(uintptr_t(qp_(prov_, tx, i))); }

	uint32_t state_of(zembra_qp *q)
	{
		uint32_t st = 0xff;
		EXPECT_EQ(zembra_qp_get_state(q, &st), 0);
		return st;
	}

	uint8_t *flag(int tx, uint32_t i) { return &states_[(tx ? 64 : 0) + i].qp_in_error; }
	void mark(int tx, uint32_t i) { __atomic_store_n(flag(tx, i), uint8_t(1), __ATOMIC_RELEASE); }
	uint8_t flagged(int tx, uint32_t i) { return __atomic_load_n(flag(tx, i), __ATOMIC_ACQUIRE); }

	// Waits (bounded) until the flag is cleared.
	bool cleared(int tx, uint32_t i)
	{
		for (int n = 0; n < 30000; n++) {
			if (!flagged(tx, i))
				return true;
			usleep(1000);
		}
		return false;
	}

	// Waits (bounded) for a log line: the health pass clears the flag
	// before it says so.
	static bool logged(const std::string &line)
	{
		for (int n = 0; n < 30000; n++) {
			if (zarnik_test::syslog_contains(line))
				return true;
			usleep(1000);
		}
		return false;
	}

	uint64_t (*qp_)(void *, int, uint32_t) = nullptr;
	int (*image_)(void *, int, zarnik_xka_dma_q_dev_access *, uint64_t *) = nullptr;
	zarnik_xka_dma_q_state *states_ = nullptr;
};

TEST_F(XkaDmaQTest, PoolsHoldSixtyFourLoopbackQueuesInRtsWithTheirSlices)
{
	struct Shape {
		int tx;
		uint64_t desc_slice, ring_off, ring_slice;
	};
	for (const Shape &sh : {Shape{0, 65536, 0x400000, 8192}, Shape{1, 16384, 0x100000, 2048}}) {
		SCOPED_TRACE(sh.tx ? "tx" : "rx");
		auto img = std::make_unique<zarnik_xka_dma_q_dev_access>();
		uint64_t daddr = 0;
		ASSERT_EQ(image_(prov_, sh.tx, img.get(), &daddr), 0);
		// The device's copy is the host image, byte for byte.
		std::vector<uint8_t> dev(sizeof(*img));
		ASSERT_EQ(zembra_dev2host_memcpy(process(), daddr, dev.size(), dev.data()), 0);
		EXPECT_EQ(memcmp(dev.data(), img.get(), dev.size()), 0);
		const zarnik_dma_q &q0 = img->qps[0];
		const uint64_t ring0 = sh.tx ? q0.tx_q.avail_ring : q0.rx_q.avail_ring;
		EXPECT_EQ(ring0, q0.desc_table + sh.ring_off);
		EXPECT_NE(img->stack_daddr, 0u);
		std::set<uint32_t> qpns;
		for (uint32_t i = 0; i < 64; i++) {
			const zarnik_dma_q &q = img->qps[i];
			EXPECT_EQ(state_of(qp(sh.tx, i)), uint32_t(ZEMBRA_QP_STATE_RTS)) << i;
			qpns.insert(q.qp_num);
			EXPECT_EQ(q.desc_table, q0.desc_table + i * sh.desc_slice);
			EXPECT_EQ(sh.tx ? q.tx_q.avail_ring : q.rx_q.avail_ring, ring0 + i * sh.ring_slice);
			EXPECT_EQ(q.packed_desc_ring, q0.packed_desc_ring + i * 4096);
			EXPECT_EQ(q.hw_qp_depth, 128);
			EXPECT_EQ(q.fetch_cq_ctx.dbr % 8, 4u); // the record + 4
			EXPECT_EQ(q.fetch_cq_ctx.ring, q.fetch_cq_ctx.cqe);
			EXPECT_NE(q.fetch_cq_ctx.cqn, 0u);
			EXPECT_EQ(q.zarnik_shadow_vq_mkey, q0.zarnik_shadow_vq_mkey);
			EXPECT_NE(q.zarnik_shadow_vq_mkey, q.packed_vq_shadow_mkey);
			EXPECT_EQ(q.health_addr, uintptr_t(&states_[(sh.tx ? 64 : 0) + i]));
			EXPECT_EQ(states_[(sh.tx ? 64 : 0) + i].qp_num, q.qp_num);
			if (sh.tx) {
				EXPECT_EQ(q.tx_q.vnet_hdr_rctx, q0.tx_q.vnet_hdr_rctx + i * 2048);
				EXPECT_NE(q.tx_q.vnet_hdr_rctx_mkey, 0u);
			}
		}
		EXPECT_EQ(qpns.size(), 64u);
	}
}

TEST_F(XkaDmaQTest, ReceiveQueueLimitAndReport)
{
	EXPECT_EQ(zarnik_prov_rx_dma_q_num_modify(prov_, 0), 0);
	EXPECT_EQ(zarnik_prov_rx_dma_q_num_modify(prov_, 64), 0);
	EXPECT_EQ(zarnik_prov_rx_dma_q_num_modify(prov_, 65), -EINVAL);
	EXPECT_EQ(zarnik_prov_rx_dma_q_num_modify(prov_, -1), -EINVAL);
	cJSON *o = zarnik_prov_dma_q_dump(prov_);
	ASSERT_NE(o, nullptr);
	for (const char *dir : {"rx", "tx"}) {
		const cJSON *arr = cJSON_GetObjectItem(o, dir);
		ASSERT_EQ(cJSON_GetArraySize(arr), 64);
		const cJSON *e31 = cJSON_GetArrayItem(arr, 31), *e32 = cJSON_GetArrayItem(arr, 32);
		EXPECT_STREQ(cJSON_GetObjectItem(e31, "pool")->valuestring, "fast");
		EXPECT_STREQ(cJSON_GetObjectItem(e32, "pool")->valuestring, "mru");
		EXPECT_EQ(cJSON_GetObjectItem(e32, "idx")->valueint, 32);
		char qpn[16];
		snprintf(qpn, sizeof(qpn), "0x%x", states_[(dir[0] == 't' ? 64 : 0) + 32].qp_num);
		EXPECT_STREQ(cJSON_GetObjectItem(e32, "qp_num")->valuestring, qpn);
	}
	cJSON_Delete(o);
}

TEST_F(XkaDmaQTest, QueueInErrorIsRecycledResetAndCleared)
{
	struct Case {
		const char *what;
		int tx;
		uint32_t idx;
		bool to_rst; // already back in RST: only the reset call
		uint32_t end_state;
	};
	const Case cases[] = {
		{"tx in ERR", 1, 5, false, ZEMBRA_QP_STATE_RTS},
		{"rx in ERR", 0, 40, false, ZEMBRA_QP_STATE_RTS},
		{"rx already in RST", 0, 7, true, ZEMBRA_QP_STATE_RST},
	};
	for (const Case &c : cases) {
		SCOPED_TRACE(c.what);
		zarnik_test::syslog_clear();
		zembra_qp *q = qp(c.tx, c.idx);
		ASSERT_EQ(zembra_qp_set_err_state(q), 0);
		if (c.to_rst) {
			zembra_qp_modify_attr m{};
			m.next_state = ZEMBRA_QP_STATE_RST;
			ASSERT_EQ(zembra_qp_modify(q, &m), 0);
		}
		mark(c.tx, c.idx);
		ASSERT_TRUE(cleared(c.tx, c.idx));
		EXPECT_EQ(state_of(q), c.end_state);
		char line[64];
		snprintf(line, sizeof(line), "QP 0x%x recovered successfully", states_[(c.tx ? 64 : 0) + c.idx].qp_num);
		EXPECT_TRUE(logged(line));
		EXPECT_TRUE(zarnik_test::syslog_contains("Detected dma_q"));
	}
}

TEST_F(XkaDmaQTest, FailedRecycleKeepsTheFlagUntilAPassSucceeds)
{
	zembra_qp *q = qp(1, 9);
	ASSERT_EQ(zembra_qp_set_err_state(q), 0);
	qorsim_host_fault f{};
	f.match_opcode = true;
	f.opcode = 0x502; // RST to INIT
	f.status = 3;
	f.syndrome = 1;
	f.count = 3;
	ASSERT_EQ(qorsim_host_inject_fault(host_, &f), 0);
	zarnik_test::syslog_clear();
	mark(1, 9);
	EXPECT_TRUE(logged("tx_recycle_fail=3"));
	EXPECT_TRUE(zarnik_test::syslog_contains("Failed to recycle tx dma_q QP"));
	EXPECT_TRUE(cleared(1, 9));
	EXPECT_EQ(state_of(q), uint32_t(ZEMBRA_QP_STATE_RTS));
}

TEST_F(XkaDmaQTest, DisabledScanReadsNothingUntilEnabled)
{
	EXPECT_EQ(zarnik_prov_dma_q_rec_config(prov_, false), 0);
	usleep(10000); // a pass under way ends
	zarnik_test::syslog_clear();
	mark(0, 3);
	usleep(50000); // many periods
	EXPECT_EQ(flagged(0, 3), 1);
	EXPECT_FALSE(zarnik_test::syslog_contains("Detected dma_q"));
	EXPECT_EQ(zarnik_prov_dma_q_rec_config(prov_, true), 0);
	EXPECT_TRUE(zarnik_test::syslog_contains("DMA-Q scan and recovery enabled"));
	EXPECT_TRUE(cleared(0, 3));
	EXPECT_EQ(zarnik_prov_dma_q_rec_config(nullptr, true), 0);
}

// The stop neither waits out the period nor cancels the thread: the process's
// calls work afterwards.
TEST_F(XkaDmaQTest, StopDoesNotWaitOutThePeriod)
{
	zarnik_prov_uninit(prov_);
	prov_ = nullptr;
	timing()->dma_q_health_period_us = 60000000;
	ASSERT_EQ(init(), 0);
	const auto t0 = std::chrono::steady_clock::now();
	zarnik_prov_uninit(prov_);
	prov_ = nullptr;
	EXPECT_LT(std::chrono::steady_clock::now() - t0, std::chrono::seconds(30));
	timing()->dma_q_health_period_us = 2000;
	ASSERT_EQ(init(), 0);
	states_ = sym<zarnik_xka_dma_q_state *(*)(void *)>(dl_, "zarnik_xka_dma_q_states_get")(prov_);
	mark(1, 0);
	EXPECT_TRUE(cleared(1, 0));
}

// A second process of the session (the framework test program) posts an
// RDMA write on pool queue 5 of each pool: the guest's bytes land in the
// queue's slice of the shadow area, through the queue's loopback.
TEST_F(XkaDmaQTest, RdmaWriteOnPoolQueueFiveLandsInItsSlice)
{
	FwtWriter writer(pd_);
	ASSERT_TRUE(writer.ok());
	std::vector<uint8_t> guest(512);
	for (size_t i = 0; i < guest.size(); i++)
		guest[i] = uint8_t(i * 7 + 3);
	ibv_mr *mr = ibv_reg_mr(pd_, guest.data(), guest.size(), IBV_ACCESS_LOCAL_WRITE);
	ASSERT_NE(mr, nullptr);
	for (int tx : {0, 1}) {
		SCOPED_TRACE(tx ? "tx" : "rx");
		auto img = std::make_unique<zarnik_xka_dma_q_dev_access>();
		uint64_t daddr = 0;
		ASSERT_EQ(image_(prov_, tx, img.get(), &daddr), 0);
		const zarnik_dma_q &q = img->qps[5];
		ASSERT_TRUE(writer.post(q, guest, mr->lkey));
		std::vector<uint8_t> slice(guest.size());
		bool landed = false;
		for (int n = 0; n < 5000 && !landed; n++) {
			ASSERT_EQ(zembra_dev2host_memcpy(process(), q.desc_table, slice.size(), slice.data()), 0);
			landed = slice == guest;
			if (!landed)
				usleep(1000);
		}
		EXPECT_TRUE(landed);
		// The neighbours' slices stay untouched.
		ASSERT_EQ(zembra_dev2host_memcpy(process(), img->qps[6].desc_table, slice.size(), slice.data()), 0);
		EXPECT_EQ(slice, std::vector<uint8_t>(slice.size(), 0));
	}
	EXPECT_EQ(ibv_dereg_mr(mr), 0);
}

// A stop while the scan recycles and resets queues returns; the process's
// calls work afterwards (no lock of the runtime is left held).
TEST_F(XkaDmaQTest, StopDuringAPassOfResetsReturnsAndLaterCallsWork)
{
	zarnik_test::syslog_clear();
	for (uint32_t i = 0; i < 64; i++) {
		ASSERT_EQ(zembra_qp_set_err_state(qp(1, i)), 0);
		mark(1, i);
	}
	ASSERT_TRUE(logged("recovered successfully"));
	zarnik_prov_uninit(prov_);
	prov_ = nullptr;
	ASSERT_EQ(init(), 0);
	states_ = sym<zarnik_xka_dma_q_state *(*)(void *)>(dl_, "zarnik_xka_dma_q_states_get")(prov_);
	uint32_t out = 0;
	uint32_t word = 0x5eed;
	uint64_t src = 0;
	ASSERT_EQ(zembra_copy_from_host(process(), &word, 4, &src), 0);
	EXPECT_EQ(zarnik_prov_dev_mem_dump(prov_, pd_, src, 1, &out), 0);
	EXPECT_EQ(out, word);
	mark(0, 1);
	EXPECT_TRUE(cleared(0, 1));
}

// The two auxiliary pools: 32 handlers each, all on the AUX units.
TEST_F(XkaDmaQTest, AuxiliaryPoolsPutSixtyFourHandlersOnAuxUnits)
{
	cJSON *o = zarnik_prov_res_query(prov_);
	ASSERT_NE(o, nullptr);
	EXPECT_EQ(cJSON_GetObjectItem(o, "total_event_handlers")->valueint, 64);
	int aux = -1;
	const cJSON *g = nullptr;
	cJSON_ArrayForEach(g, cJSON_GetObjectItem(o, "groups"))
	{
		const cJSON *name = cJSON_GetObjectItem(g, "name");
		if (name && strcmp(name->valuestring, "AUX") == 0)
			aux = cJSON_GetObjectItem(g, "total_event_handlers")->valueint;
	}
	EXPECT_EQ(aux, 64);
	cJSON_Delete(o);
}

} // namespace
