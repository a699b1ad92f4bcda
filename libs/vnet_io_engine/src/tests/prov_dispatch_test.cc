// Every dispatcher against its fixed default (no table, empty slot) and
// against a filled slot, which must receive the dispatcher's arguments.

#include <gtest/gtest.h>

#include <cerrno>
#include <cstdint>
#include <string>
#include <type_traits>
#include <vector>

#include <vnet_io_engine/zarnik_providers.h>

namespace {

// What the last called stub received.
int g_calls;
// Holds the arguments in parameter order, each widened to 64 bits. Every stub call replaces the
// content, while g_calls adds up until a fixture resets it.
std::vector<uint64_t> g_args;

// Brings values of different types to one comparable form. Negative numbers are sign-extended, so
// -1 becomes all ones whether it started as an int or a 64-bit integer. nullptr needs its own
// branch, because its type is not a pointer type to the trait and cannot be cast to an integer.
template <typename T>
uint64_t as_u64(T v)
{
	if constexpr (std::is_null_pointer_v<T>)
		return 0;
	else if constexpr (std::is_pointer_v<T>)
		return reinterpret_cast<uintptr_t>(v);
	else
		return static_cast<uint64_t>(v);
}

template <typename... A>
std::vector<uint64_t> pack(A... a)
{
	// The braces choose the initializer-list constructor, so a single argument gives a vector with
	// that one value and not a vector of that length.
	return {as_u64(a)...};
}

// What a filled slot answers: never a default.
template <typename R>
R stub_result()
{
	// Void slots have no answer to compare, so tests of those rely on the call count and the
	// recorded arguments. 4242 fits a signed 16-bit result; an 8-bit one would cut it down to 146.
	if constexpr (std::is_void_v<R>)
		return;
	else if constexpr (std::is_pointer_v<R>)
		return reinterpret_cast<R>(uintptr_t{0xfeed0});
	else if constexpr (std::is_same_v<R, bool>)
		return true;
	else
		return static_cast<R>(4242);
}

// Left without a definition, so using it with anything but a plain function pointer type fails to
// compile.
template <typename F>
struct stub;

// Takes the slot's pointer type apart, so that fn has the slot's exact signature and can be
// assigned without a cast. Slots of the same type share one fn, its address cannot tell them
// apart; the tests do that by choosing which slots are filled.
template <typename R, typename... A>
struct stub<R (*)(A...)> {
	using result = R;
	static R fn(A... a)
	{
		g_calls++;
		g_args = pack(a...);
		return stub_result<R>();
	}
};

// Works out the expected answer without calling fn, so g_calls and g_args stay untouched while the
// table of cases is built.
template <typename F>
uint64_t stub_result_u64()
{
	using R = typename stub<F>::result;
	if constexpr (std::is_void_v<R>)
		return 0;
	else
		return as_u64(stub_result<R>());
}

// Runs a dispatcher and widens its result. A void call yields 0, the same value that
// stub_result_u64 and NOTHING stand for, so void rows can go through the same comparisons.
template <typename L>
uint64_t result_u64(L call)
{
	if constexpr (std::is_void_v<decltype(call())>) {
		call();
		return 0;
	} else {
		return as_u64(call());
	}
}

// The braces start every slot out as null. The three tables are not linked here; the fixtures set
// the pointers between them.
struct tables {
	zarnik_prov_ops ops{};
	zarnik_vq_ops q{};
	zarnik_admin_vq_ops a{};
};

// Makes a recognisable address that points to no object: ptr(2) is 0x10200. Different numbers give
// different addresses, so swapped arguments are noticed, but a dispatcher that read through one
// would fail.
template <typename T>
T *ptr(int n)
{
	return reinterpret_cast<T *>(uintptr_t{0x10000} + static_cast<uintptr_t>(n) * 0x100);
}

// Serves only as a callback address to pass along; the stubs record it and do not call it.
void test_done(struct plix_vq_cmd *, int) {}

// Canonical arguments.
void *const H = ptr<void>(1);
zarnik_device *const DEV = ptr<zarnik_device>(2);
// Same address as DEV, typed for the dispatchers that take a const device.
const zarnik_device *const CDEV = ptr<const zarnik_device>(2);
ibv_pd *const PD = ptr<ibv_pd>(3);
zarnik_prov_vq *const VQ = ptr<zarnik_prov_vq>(4);
// A queue record: modify reads it before dispatching.
zarnik_prov_vq_attr attr_record{};
zarnik_prov_vq_attr *const ATTR = &attr_record;
plix_vq_cmd *const CMD = ptr<plix_vq_cmd>(6);
// The upper and lower 32 bits differ and neither is zero, so an argument cut to 32 bits on its way
// to the slot fails the comparison.
constexpr uint64_t U64 = 0x1122334455667788ull;

// One dispatcher with its slot. The function pointers come from lambdas without captures, so the
// tables to change are passed in by the test that owns them.
struct dispatch_case {
	const char *name;
	void (*fill)(tables &t);
	void (*clear)(tables &t);
	// The macro expands the arguments once in here and once in args, so they must give the same
	// value each time and have no side effects.
	uint64_t (*call)();
	// Widened from the types written in the row, while the stub widens from the slot's parameter
	// types. Values should therefore be non-negative and fit the parameter, or the two sides could
	// differ for a correct dispatcher.
	std::vector<uint64_t> args; // what the slot must receive
	// Expected when no table is registered and also when only this slot is empty.
	uint64_t def;
	uint64_t filled;
};

// Gives the declared type of a slot; declval is only named inside decltype, so no tables object is
// created.
#define SLOT_T(tbl, slot) std::remove_reference_t<decltype(std::declval<tables &>().tbl.slot)>

// A dispatcher that passes its arguments unchanged to one slot.
#define CASE(tbl, slot, def, dispatcher, ...)                                                  \
	dispatch_case                                                                          \
	{                                                                                      \
		#dispatcher, [](tables &t) { t.tbl.slot = &stub<SLOT_T(tbl, slot)>::fn; },     \
			[](tables &t) { t.tbl.slot = nullptr; },                               \
			[]() { return result_u64([] { return dispatcher(__VA_ARGS__); }); },   \
			pack(__VA_ARGS__), as_u64(def), stub_result_u64<SLOT_T(tbl, slot)>()   \
	}

const uint64_t EOPNOTSUPP_RESULT = as_u64(-EOPNOTSUPP);
constexpr int NOTHING = 0;

// Built on the first call and then shared, because the tests refer to rows by index. The
// dispatcher's name becomes the test name, so each may appear only once. For example, the row for
// zarnik_prov_rx_dma_q_num_modify expects the words 0x10100 and 17 in its slot, and 0 as the
// default.
const std::vector<dispatch_case> &cases()
{
	static const std::vector<dispatch_case> all = {
		/* provider table */
		CASE(ops, init, 0, zarnik_prov_init, ptr<const zarnik_prov_init_attr>(7), ptr<void *>(8)),
		CASE(ops, uninit, NOTHING, zarnik_prov_uninit, H),
		CASE(ops, emu_dev_init, 0, zarnik_prov_emu_dev_init, ptr<const zarnik_prov_emu_dev_init_attr>(9),
		     ptr<void *>(8)),
		CASE(ops, emu_dev_uninit, NOTHING, zarnik_prov_emu_dev_uninit, ptr<void>(10)),
		CASE(ops, caps_query, 0, zarnik_prov_caps_query, ptr<void>(11), ptr<zarnik_prov_caps>(12)),
		CASE(ops, debug_stats_query, nullptr, zarnik_prov_debug_stats_query, H),
		CASE(ops, res_query, nullptr, zarnik_prov_res_query, H),
		CASE(ops, dev_mem_dump, -EOPNOTSUPP, zarnik_prov_dev_mem_dump, H, PD, U64, 33, ptr<uint32_t>(13)),
		CASE(ops, dp_dirtymap_mkey_create, 0, zarnik_prov_dirtymap_dp_mkey_create, DEV,
		     ptr<zarnik_migration_log>(14)),
		CASE(ops, dp_dirtymap_mkey_destroy, NOTHING, zarnik_prov_dirtymap_dp_mkey_destroy, DEV),
		CASE(ops, cq_dim_init, 0, zarnik_prov_cq_dim_init, ptr<const zarnik_context>(15), H),
		CASE(ops, cq_dim_destroy, NOTHING, zarnik_prov_cq_dim_destroy, H),
		CASE(ops, rx_dma_q_num_modify, 0, zarnik_prov_rx_dma_q_num_modify, H, 17),
		CASE(ops, coredump_create, -EOPNOTSUPP, zarnik_prov_coredump_create, H),
		CASE(ops, rx_cq_dim_config, -EOPNOTSUPP, zarnik_prov_rx_cq_dim_config, H, true),
		CASE(ops, dma_q_rec_config, -EOPNOTSUPP, zarnik_prov_dma_q_rec_config, H, true),
		CASE(ops, dma_q_inject_cqe_err, -EOPNOTSUPP, zarnik_prov_dma_q_inject_cqe_err, H, U64,
		     ptr<uint64_t>(16)),
		CASE(ops, dma_q_dump, nullptr, zarnik_prov_dma_q_dump, H),
		CASE(ops, ctrl_offloads_config, -EOPNOTSUPP, zarnik_prov_ctrl_vq_offloads_config, DEV,
		     ptr<zarnik_prov_ctrl_offloads>(17)),
		CASE(ops, is_xka_supported, false, zarnik_prov_is_xka_supported),
		CASE(ops, dev_config_msix_uninit, NOTHING, zarnik_prov_dev_config_msix_uninit, ptr<void>(10)),
		CASE(ops, features_update, 0, zarnik_prov_dev_features_update, DEV),
		CASE(ops, ibv_pd_get, nullptr, zarnik_prov_ibv_pd_get, CDEV),
		CASE(ops, ibv_ctx_get, nullptr, zarnik_prov_ibv_ctx_get, CDEV),
		CASE(ops, cross_mkey_get, nullptr, zarnik_prov_cross_mkey_get, CDEV),
		CASE(ops, pkt_cnt_config, -EOPNOTSUPP, zarnik_prov_pkt_cnt_config, DEV, true),
		CASE(ops, aarfs_config, -EOPNOTSUPP, zarnik_prov_aarfs_config, DEV, true),
		CASE(ops, aarfs_hash_dump, nullptr, zarnik_prov_aarfs_hash_dump, H, PD, 5),
		CASE(ops, aarfs_mru_dump, nullptr, zarnik_prov_aarfs_mru_dump, H, PD),
		CASE(ops, aarfs_stats_dump, nullptr, zarnik_prov_aarfs_stats_dump, H, PD),
		CASE(ops, aarfs_num_of_add_q_get, -EOPNOTSUPP, zarnik_prov_aarfs_add_num_q_get, H, ptr<int>(18)),
		CASE(ops, host_channel_init, 0, zarnik_prov_host_channel_init, DEV),
		CASE(ops, host_channel_uninit, NOTHING, zarnik_prov_host_channel_uninit, DEV),
		CASE(ops, feature_cap_get, 0, zarnik_prov_feature_cap_get, ptr<zarnik_caps>(19),
		     ptr<zarnik_prov_caps>(12)),
		CASE(ops, net_dim_config, -EOPNOTSUPP, zarnik_prov_net_dim_config, ptr<void>(20), ptr<void>(21), true),
		CASE(ops, devx_info_get, -EOPNOTSUPP, zarnik_prov_devx_info_get, H,
		     ptr<zarnik_prov_devx_object_info>(22)),
		CASE(ops, devx_info_cleanup, NOTHING, zarnik_prov_devx_info_cleanup, H,
		     ptr<zarnik_prov_devx_object_info>(22)),

		/* per-queue table */
		CASE(q, destroy, NOTHING, zarnik_prov_vq_destroy, VQ),
		CASE(q, modify, -EOPNOTSUPP, zarnik_prov_vq_modify, VQ, U64, ATTR),
		CASE(q, batch_modify, -EOPNOTSUPP, zarnik_prov_vq_batch_modify, ptr<zarnik_prov_vq *>(23), U64,
		     ptr<zarnik_prov_vq_attr *>(24), 4),
		CASE(q, query, -EOPNOTSUPP, zarnik_prov_vq_query, VQ, ATTR),
		CASE(q, counter_query, 0, zarnik_prov_vq_counter_query, VQ, ptr<zarnik_prov_vq_counter>(25)),
		CASE(q, counter_reset, 0, zarnik_prov_vq_counter_reset, VQ),
		CASE(q, dbg_stats_query, nullptr, zarnik_prov_vq_dbg_stats_query, VQ),
		CASE(q, latency_stats_query, nullptr, zarnik_prov_vq_latency_stats_query, VQ),
		CASE(q, stats_clear, NOTHING, zarnik_prov_vq_stats_clear, VQ),
		CASE(q, rq_query, -EOPNOTSUPP, zarnik_prov_vq_rq_query, VQ, ptr<zarnik_prov_rq>(26)),
		CASE(q, rq_set_err, -EOPNOTSUPP, zarnik_prov_vq_rq_set_err, VQ, ptr<uint32_t>(27)),
		CASE(q, tunnel_destroy, NOTHING, zarnik_prov_ctrl_vq_tunnel_destroy, DEV),
		CASE(q, dbg_get_mem, -EOPNOTSUPP, zarnik_prov_dbg_get_mem, H, 0x5a5au, U64, 9, ptr<uint32_t>(13)),
		CASE(q, dbg_get_ring, -EOPNOTSUPP, zarnik_prov_vq_dbg_get_ring, H, 0x5a5au, uint64_t{0x1000},
		     uint16_t{3}, ptr<uint32_t>(13), uint64_t{0x2000}, uint16_t{5}, ptr<uint32_t>(28)),
		CASE(q, hw_idx_batch_query, -EOPNOTSUPP, zarnik_prov_vq_hw_idx_batch_query,
		     ptr<zarnik_prov_vq *>(23), ATTR, 6),
		CASE(q, rq_cqn_get, 0, zarnik_prov_vq_rq_cqn_get, VQ, ptr<int>(18)),
		CASE(q, drop_cnt_config, 0, zarnik_prov_vq_drop_cnt_config, VQ, true),
		CASE(q, drop_cnt_poll, 0, zarnik_prov_vq_drop_cnt_poll, VQ),
		CASE(q, hw_idx_get, 0, zarnik_prov_vq_hw_idx_get, CDEV, ptr<plix_dma_q>(29),
		     ptr<const plix_cross_mkey>(30), 7),
		CASE(q, hw_idx_recover, 0, zarnik_prov_vq_hw_idx_recover, CDEV, 8, true, uint16_t{16}, true,
		     uint16_t{17}),
		CASE(q, pkt_cnt_reset, -EOPNOTSUPP, zarnik_prov_pkt_cnt_reset, DEV, ptr<zarnik_prov_vq *>(23), 3),
		CASE(q, pkt_cnt_query, -EOPNOTSUPP, zarnik_prov_pkt_cnt_query, VQ, ptr<cJSON>(31)),
		CASE(q, start_logging, 0, zarnik_prov_vq_start_logging, VQ, uint64_t{0x18}, ATTR),
		CASE(q, stop_logging, 0, zarnik_prov_vq_stop_logging, VQ, uint64_t{0x18}, ATTR),
		CASE(q, vq_devx_info_get, 0, zarnik_prov_vq_devx_info_get, VQ, ptr<zarnik_vq_devx_object_info>(32)),
		CASE(q, vq_devx_info_cleanup, NOTHING, zarnik_prov_vq_devx_info_cleanup, H,
		     ptr<zarnik_vq_devx_object_info>(32)),
		CASE(q, net_dim_query, -EOPNOTSUPP, zarnik_prov_net_dim_query, VQ, ptr<cJSON>(31)),

		/* admin-queue table */
		CASE(a, destroy, NOTHING, zarnik_prov_admin_queue_destroy, DEV),
		CASE(a, ready, 0, zarnik_prov_admin_queue_ready, DEV, uint16_t{16}),
		CASE(a, get_dma_q, nullptr, zarnik_prov_admin_get_dma_q, ptr<zarnik_admin_vq>(33)),
		CASE(a, get_dma_cq, nullptr, zarnik_prov_admin_get_dma_cq, ptr<zarnik_admin_vq>(33)),
		CASE(a, get_admin_q, NOTHING, zarnik_prov_get_admin_q, DEV, VQ),
		CASE(a, get_cmd_layout, nullptr, zarnik_prov_admin_cmd_layout_get, CMD),
		CASE(a, cmd_complete, NOTHING, zarnik_prov_admin_cmd_complete, CMD, 3, 7, true),
		CASE(a, cmd_len_get, 0, zarnik_prov_admin_cmd_get_total_len, CMD),
		CASE(a, cmd_data_len_get, 0, zarnik_prov_admin_cmd_specific_data_len_get, CMD),
		CASE(a, cmd_out_len_get, 0, zarnik_prov_admin_cmd_out_len_get, CMD),
		CASE(a, cmd_hdr_len_get, 0, zarnik_prov_admin_cmd_hdr_len_get, CMD),
		CASE(a, cmd_priv, nullptr, zarnik_prov_admin_cmd_priv, CMD),
		CASE(a, cmd_layout_read, -EOPNOTSUPP, zarnik_prov_admin_cmd_layout_data_read, CMD, size_t{300},
		     ptr<void>(34), 0x77u, &test_done, size_t{24}),
		CASE(a, cmd_layout_write, -EOPNOTSUPP, zarnik_prov_admin_cmd_layout_data_write, CMD, size_t{300},
		     ptr<void>(34), 0x77u, &test_done),
	};
	return all;
}

// The parameter is an index into cases(), and each of the three tests below runs once for every
// row.
class DispatchTest : public testing::TestWithParam<size_t> {
protected:
	void SetUp() override
	{
		// Starts without a registered table, which is exactly the state NoTableGivesDefault needs.
		zarnik_prov_ops_unregister();
		// Registration takes only the provider table, so the per-queue and admin tables are
		// reached through these two links. Without them a filled slot in either would never be
		// called.
		t_.ops.q_ops = &t_.q;
		t_.q.admin_q_ops = &t_.a;
		g_calls = 0;
		g_args.clear();
	}
	// The table lives inside the fixture object, which is destroyed after this, so it must not
	// stay registered.
	void TearDown() override { zarnik_prov_ops_unregister(); }

	const dispatch_case &c() const { return cases()[GetParam()]; }

	// Fills the slot under test as well, so a test that wants it empty has to clear it afterwards.
	void fill_all()
	{
		for (const auto &other : cases())
			other.fill(t_);
	}

	tables t_;
};

TEST_P(DispatchTest, NoTableGivesDefault)
{
	EXPECT_EQ(c().call(), c().def);
	EXPECT_EQ(g_calls, 0);
}

// All the other slots are filled, so a dispatcher that tests or calls the wrong one reaches a stub
// and raises g_calls.
TEST_P(DispatchTest, EmptySlotGivesDefault)
{
	fill_all();
	c().clear(t_);
	zarnik_prov_ops_register(&t_.ops);
	EXPECT_EQ(c().call(), c().def);
	EXPECT_EQ(g_calls, 0);
}

// The opposite setup: only this slot is filled, so a dispatcher that looks at another one finds
// null and returns the default instead of the stub's answer.
TEST_P(DispatchTest, FilledSlotGetsSameArguments)
{
	c().fill(t_);
	zarnik_prov_ops_register(&t_.ops);
	EXPECT_EQ(c().call(), c().filled);
	// For void dispatchers the result is 0 either way, so this count is what proves that the slot
	// was reached.
	EXPECT_EQ(g_calls, 1);
	EXPECT_EQ(g_args, c().args);
}

// The end of the range is exclusive, so the last index is size() - 1 and new rows are picked up
// without a change here.
INSTANTIATE_TEST_SUITE_P(Ops, DispatchTest, testing::Range(size_t{0}, cases().size()),
			 [](const testing::TestParamInfo<size_t> &info) {
				 return std::string(cases()[info.param].name);
			 });

// The special forms.

class SpecialDispatchTest : public testing::Test {
protected:
	// Same preparation as for the table-driven tests; the call record is global and shared with
	// them.
	void SetUp() override
	{
		zarnik_prov_ops_unregister();
		t_.ops.q_ops = &t_.q;
		t_.q.admin_q_ops = &t_.a;
		g_calls = 0;
		g_args.clear();
	}
	void TearDown() override { zarnik_prov_ops_unregister(); }

	tables t_;
};

TEST_F(SpecialDispatchTest, MsixSendSkipsProviderWithoutVector)
{
	t_.ops.msix_send = &stub<decltype(t_.ops.msix_send)>::fn;
	zarnik_prov_ops_register(&t_.ops);
	// With the slot filled, 0xFFFF as the vector still returns 0 and does not reach the provider.
	EXPECT_EQ(zarnik_prov_dev_config_msix_send(0xFFFF, H), 0);
	EXPECT_EQ(g_calls, 0);

	EXPECT_EQ(zarnik_prov_dev_config_msix_send(3, H), 4242);
	EXPECT_EQ(g_calls, 1);
	// The vector is used only for the check in the dispatcher; the slot receives the handle alone.
	EXPECT_EQ(g_args, pack(H));
}

// Uses vector 3, which is passed on when the slot is filled, so the 0 here comes from the absent
// table and then the empty slot.
TEST_F(SpecialDispatchTest, MsixSendDefaults)
{
	EXPECT_EQ(zarnik_prov_dev_config_msix_send(3, H), 0);
	zarnik_prov_ops_register(&t_.ops);
	EXPECT_EQ(zarnik_prov_dev_config_msix_send(3, H), 0);
}

// The caller hands over one attribute structure, but the slots take the addresses of five of its
// fields, so a provider can write its answers straight into the caller's structure.
TEST_F(SpecialDispatchTest, AarfsFetchPassesAttributeFields)
{
	zarnik_aarfs_attr attr{};
	EXPECT_EQ(zarnik_prov_aarfs_add_fetch(H, 7, &attr), -EOPNOTSUPP);
	EXPECT_EQ(zarnik_prov_aarfs_del_fetch(H, &attr), -EOPNOTSUPP);

	t_.ops.aarfs_add_info_fetch = &stub<decltype(t_.ops.aarfs_add_info_fetch)>::fn;
	t_.ops.aarfs_del_info_fetch = &stub<decltype(t_.ops.aarfs_del_info_fetch)>::fn;
	zarnik_prov_ops_register(&t_.ops);

	EXPECT_EQ(zarnik_prov_aarfs_add_fetch(H, 7, &attr), 4242);
	// The order of the fields matters: swapping two addresses, such as the ports, would fail here.
	// The add form also passes the index 7, which the delete form lacks.
	EXPECT_EQ(g_args, pack(H, uint16_t{7}, &attr.dev_id, &attr.src_port, &attr.dst_port, &attr.rq_idx,
			       &attr.q_state));
	EXPECT_EQ(zarnik_prov_aarfs_del_fetch(H, &attr), 4242);
	EXPECT_EQ(g_args, pack(H, &attr.dev_id, &attr.src_port, &attr.dst_port, &attr.rq_idx, &attr.q_state));
	// Only the two calls after registration count; the first two returned their defaults without a
	// stub.
	EXPECT_EQ(g_calls, 2);
}

TEST_F(SpecialDispatchTest, AarfsFetchStopsEmptySlot)
{
	zarnik_aarfs_attr attr{};
	zarnik_prov_ops_register(&t_.ops);
	EXPECT_EQ(zarnik_prov_aarfs_add_fetch(H, 7, &attr), -EOPNOTSUPP);
	EXPECT_EQ(zarnik_prov_aarfs_del_fetch(H, &attr), -EOPNOTSUPP);
}

TEST_F(SpecialDispatchTest, DropCountCacheDefaultWritesZero)
{
	// 99 is a marker that differs from the default, so a 0 afterwards shows that the dispatcher
	// wrote it.
	uint64_t val = 99;
	EXPECT_EQ(zarnik_prov_vq_drop_cnt_cache_get(VQ, &val), 0);
	EXPECT_EQ(val, 0u);

	val = 99;
	zarnik_prov_ops_register(&t_.ops);
	EXPECT_EQ(zarnik_prov_vq_drop_cnt_cache_get(VQ, &val), 0);
	EXPECT_EQ(val, 0u);

	val = 99;
	// Filled after registration and still found, so dispatch reads the live table and not a copy
	// taken when it was registered.
	t_.q.drop_cnt_cache_get = &stub<decltype(t_.q.drop_cnt_cache_get)>::fn;
	EXPECT_EQ(zarnik_prov_vq_drop_cnt_cache_get(VQ, &val), 4242);
	// The stub writes nothing, so an unchanged 99 shows that the dispatcher leaves the output to
	// the provider once the slot is filled.
	EXPECT_EQ(val, 99u);
	EXPECT_EQ(g_args, pack(VQ, &val));
}

// Success without a provider does not mean that a context was created: the caller's pointer keeps
// its old value, so callers should set it before the call.
TEST_F(SpecialDispatchTest, InitWithoutProviderLeavesContext)
{
	void *prov_ctx = H;
	EXPECT_EQ(zarnik_prov_init(ptr<const zarnik_prov_init_attr>(7), &prov_ctx), 0);
	EXPECT_EQ(prov_ctx, H);
}

// Checks these three first without a table and then with linked tables whose slots are empty. The
// two create calls report -EOPNOTSUPP, while the msix one counts as success and accepts null for
// its last three arguments.
TEST_F(SpecialDispatchTest, BuildersWithoutProvider)
{
	EXPECT_EQ(zarnik_prov_ctrl_vq_tunnel_create(DEV, 2), -EOPNOTSUPP);
	EXPECT_EQ(zarnik_prov_admin_queue_create(DEV, 3), -EOPNOTSUPP);
	EXPECT_EQ(zarnik_prov_dev_config_msix_init(DEV, nullptr, nullptr, nullptr), 0);
	zarnik_prov_ops_register(&t_.ops);
	EXPECT_EQ(zarnik_prov_ctrl_vq_tunnel_create(DEV, 2), -EOPNOTSUPP);
	EXPECT_EQ(zarnik_prov_admin_queue_create(DEV, 3), -EOPNOTSUPP);
	EXPECT_EQ(zarnik_prov_dev_config_msix_init(DEV, nullptr, nullptr, nullptr), 0);
}

} // namespace
