// What the wrappers read back from the firmware's answers.
#include <gtest/gtest.h>

#include <cerrno>
#include <cstdlib>

#include <fwif/devx_obj.h>
#include <qor5/qor5dv.h>

#include "fake_qor5.h"
#include "vnet_devx_cmds/vnet_devx_cmds.h"
#include "vnet_devx_cmds/vnet_devx_cross.h"

namespace {

using fake::Call;

class DevxResult : public testing::Test {
protected:
	void SetUp() override
	{
		fake::reset();
		obj_.context = fake::context();
		obj_.handle = 3;
		obj_.object_id = 0x33;
	}
	qor5dv_devx_obj obj_{};
};

TEST_F(DevxResult, CreationNumbersAreTheLow24BitsOfTheOutputWord)
{
	fake::answer(Call::Create, {{64, 32, 0xab123456}});
	uint32_t id = 0;
	vnet_tir_devx_attr tir{};
	qor5dv_devx_obj *o = qor_devx_cmd_create_tir(fake::context(), &tir, &id);
	ASSERT_NE(o, nullptr);
	EXPECT_EQ(id, 0x123456u);
	EXPECT_EQ(qor_devx_obj_destroy(o), 0);

	auto *rqt = static_cast<qor_devx_rqt_attr *>(calloc(1, sizeof(qor_devx_rqt_attr) + 4));
	rqt->actual_size = 1;
	o = qor_devx_rqt_create(fake::context(), rqt, &id);
	free(rqt);
	EXPECT_EQ(id, 0x123456u);
	qor_devx_obj_destroy(o);
	o = qor_devx_td_create(fake::context(), &id);
	EXPECT_EQ(id, 0x123456u);
	qor_devx_obj_destroy(o);
	o = qor_devx_tis_create(fake::context(), 1, &id);
	EXPECT_EQ(id, 0x123456u);
	qor_devx_obj_destroy(o);
	qor_devx_create_rq_attr rq{};
	o = qor_devx_create_rq(fake::context(), &rq, &id);
	EXPECT_EQ(id, 0x123456u);
	qor_devx_obj_destroy(o);

	uint8_t set_id = 0;
	o = qor_devx_q_cnt_alloc(fake::context(), &set_id);
	EXPECT_EQ(set_id, 0x56);
	qor_devx_q_cnt_dealloc(o);

	/* Aliases and EQs take the whole word. */
	zarnik_alias_attr alias{};
	o = qor_devx_create_alias_obj(fake::context(), &alias, &id);
	EXPECT_EQ(id, 0xab123456u);
	qor_devx_obj_destroy(o);
	o = qor_devx_create_emulated_dev_eq(fake::context(), 1, 0x15, 0, &id);
	EXPECT_EQ(id, 0xab123456u);
	qor_devx_destroy_emulated_dev_eq(o);
}

TEST_F(DevxResult, MaxSfFromTheCapabilities)
{
	struct Case {
		uint64_t max_num_sf, log_max_sf;
		uint32_t want;
	};
	for (Case c : {Case{0, 8, 256}, Case{100, 8, 100}, Case{0, 0, 1}, Case{0xffff, 3, 0xffff}}) {
		fake::answer(Call::General, {{128 + 1600, 16, c.max_num_sf}, {128 + 1667, 5, c.log_max_sf}});
		EXPECT_EQ(qor_devx_get_max_sf(fake::context()), c.want) << c.max_num_sf << " " << c.log_max_sf;
	}
}

TEST_F(DevxResult, RelaxedOrderingBitsAndVhcaId)
{
	fake::answer(Call::General, {{128 + 112, 1, 1}, {128 + 232, 1, 0}, {128 + 810, 1, 1}, {128 + 48, 16, 0xbeef}});
	qor_devx_relaxed_ordering_caps caps{};
	caps.relaxed_ordering_write = true; /* overwritten with the device's 0 */
	caps.relaxed_ordering_read_umr = true; /* left to the caller */
	EXPECT_EQ(qor_devx_query_relaxed_ordering_caps(fake::context(), &caps), 0);
	EXPECT_TRUE(caps.relaxed_ordering_write_pci_enabled);
	EXPECT_FALSE(caps.relaxed_ordering_write);
	EXPECT_TRUE(caps.relaxed_ordering_read);
	EXPECT_TRUE(caps.relaxed_ordering_read_umr);
	EXPECT_EQ(vnet_devx_get_dev_vhca_id(fake::context()), 0xbeef);
}

TEST_F(DevxResult, FailedQueriesLeaveTheirDefaults)
{
	qor_devx_relaxed_ordering_caps caps{true, true, true, false, false};
	fake::fail_next(0x03, 0x1);
	EXPECT_EQ(qor_devx_query_relaxed_ordering_caps(fake::context(), &caps), -EIO);
	EXPECT_TRUE(caps.relaxed_ordering_write_pci_enabled && caps.relaxed_ordering_write && caps.relaxed_ordering_read);
	fake::fail_next(0x03, 0x1);
	EXPECT_EQ(qor_devx_get_max_sf(fake::context()), 0u);
	fake::fail_next(0x03, 0x1);
	EXPECT_EQ(vnet_devx_get_dev_vhca_id(fake::context()), 0xffff);
	/* A transport that says done while the status says failed is a failure too. */
	fake::fail_next(0x05, 0x2, 0);
	EXPECT_EQ(vnet_devx_get_dev_vhca_id(fake::context()), 0xffff);
}

TEST_F(DevxResult, CounterAndThreadReadings)
{
	fake::answer(Call::Query, {{384, 32, 0xfedcba98}, {128, 64, 0x8000000000000003ull}, {476, 4, 2}, {468, 4, 1}});
	uint64_t oob = 0;
	EXPECT_EQ(qor_devx_q_cnt_query(&obj_, 1, &oob), 0);
	EXPECT_EQ(oob, 0xfedcba98u);
	uint8_t state = 0xff;
	EXPECT_EQ(qor_devx_xka_thread_state_query(&obj_, 9, &state), 0);
	EXPECT_EQ(state, 2); /* the operational state, not the administrative one */
	qor5_plix_devx_obj counters{};
	counters.obj = &obj_;
	uint64_t mask = 0;
	EXPECT_EQ(qor_devx_q_counter_modifiable_query(&counters, &mask), 0);
	EXPECT_EQ(mask, 0x8000000000000003ull);
}

TEST_F(DevxResult, DoorbellMapReturnsTheDoorbellHandle)
{
	fake::answer(Call::Create, {{64, 32, 0x500}});
	fake::answer(Call::Query, {{352, 32, 0x12345678}});
	uint32_t map_id = 0;
	qor5dv_devx_obj *m = qor_devx_emu_db_to_cq_map(fake::context(), 1, 0x15, 2, 3, &map_id, 1);
	ASSERT_NE(m, nullptr);
	EXPECT_EQ(map_id, 0x12345678u);
	EXPECT_EQ(qor_devx_emu_db_to_cq_unmap(m), 0);
}

TEST_F(DevxResult, DoorbellMapWhoseQueryFailsLeavesNothing)
{
	fake::answer(Call::Create, {{64, 32, 0x500}});
	fake::fail_next(0x03, 0x77, -EIO, 1); /* the query after the creation */
	uint32_t map_id = 0xaaaa;
	EXPECT_EQ(qor_devx_emu_db_to_cq_map(fake::context(), 1, 0x15, 2, 3, &map_id, 1), nullptr);
	EXPECT_EQ(map_id, 0xaaaau);
	ASSERT_EQ(fake::calls().size(), 3u);
	EXPECT_EQ(fake::calls()[1].call, Call::Query);
	EXPECT_EQ(fake::calls()[2].call, Call::Destroy);
	EXPECT_EQ(fake::calls()[2].object_id, 0x500u);
}

TEST_F(DevxResult, UnmapOfNothingSendsNothing)
{
	EXPECT_EQ(qor_devx_emu_db_to_cq_unmap(nullptr), 0);
	qor_devx_destroy_emulated_dev_eq(nullptr);
	qor_devx_q_cnt_dealloc(nullptr);
	EXPECT_TRUE(fake::calls().empty());
}

TEST_F(DevxResult, ObjectIdAndHandleAccessors)
{
	EXPECT_EQ(zarnik_devx_obj_id_get(&obj_), 0x33);
	EXPECT_EQ(zarnik_devx_handle_get(&obj_), 3);
	EXPECT_EQ(zarnik_devx_obj_id_get(nullptr), -EINVAL);
	EXPECT_EQ(zarnik_devx_handle_get(nullptr), -EINVAL);
	obj_.object_id = 0xffffffffu; /* no clash with the error value */
	EXPECT_EQ(zarnik_devx_obj_id_get(&obj_), 0xffffffffll);
	struct FakeCq {
		qor5dv_devx_obj *devx_cq;
		int other;
	} cq{&obj_, 5};
	EXPECT_EQ(zarnik_zembra_cq_devx_obj_get(reinterpret_cast<zembra_cq *>(&cq)), &obj_);
	EXPECT_EQ(zarnik_zembra_cq_devx_obj_get(nullptr), nullptr);
	EXPECT_STREQ(zarnik_devx_get_version(), "1.0.0");
}

TEST_F(DevxResult, DestroyByIdAndHandle)
{
	EXPECT_EQ(zarnik_devx_obj_destroy(fake::context("emu"), 0x1234, 0x56), 0);
	ASSERT_EQ(fake::calls().size(), 1u);
	const fake::Captured &d = fake::calls()[0];
	EXPECT_EQ(d.call, Call::Destroy);
	EXPECT_EQ(d.ctx, fake::context("emu"));
	EXPECT_EQ(d.object_id, 0x1234u);
	EXPECT_EQ(d.handle, 0x56u);
	/* A refused destroy: the handle is released once (by the destroy call). */
	fake::fail_next(0, 0, -EBUSY);
	EXPECT_EQ(zarnik_devx_obj_destroy(fake::context("emu"), 1, 2), -EBUSY);
	EXPECT_EQ(zarnik_devx_obj_destroy(nullptr, 1, 2), -EINVAL);
	EXPECT_EQ(fake::calls().size(), 2u);
}

} // namespace
