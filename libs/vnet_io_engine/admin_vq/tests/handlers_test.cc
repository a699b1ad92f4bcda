// The admin command handlers over device records filled by the tests and a
// provider table that gives each command its layout: list query and use,
// capability commands with a bad member, notify information with and
// without the doorbell BAR information, the hand-off to live migration and
// the per-device admin state.
#include <gtest/gtest.h>

#include <cstddef>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <ostream>
#include <string>

#include <plix/plix_context.h>
#include <plix/plix_device.h>
#include <plix/plix_virtio_ctrl.h>
#include <plix/plix_vq_admin.h>
#include <vnet_io_engine/zarnik_providers.h>

#include "admin_vq/zarnik_admin.h"
#include "lm_doubles.h"
#include "zarnik_test/stub.h"
#include "zarnik_test/syslog_capture.h"

ZARNIK_DECLARE_STUB(zarnik_admin_calloc, void *);

namespace {

// A command as the test's provider carries it.
struct FakeCmd {
	plix_vq_cmd cmd = {};
	plix_virtio_admin_cmd_layout layout = {};
	size_t data_len = 0;
};

FakeCmd *fake(plix_vq_cmd *c)
{
	return reinterpret_cast<FakeCmd *>(reinterpret_cast<char *>(c) - offsetof(FakeCmd, cmd));
}

plix_virtio_admin_cmd_layout *layout_of(plix_vq_cmd *c)
{
	return &fake(c)->layout;
}
size_t data_len_of(plix_vq_cmd *c)
{
	return fake(c)->data_len;
}
size_t out_len_of(plix_vq_cmd *)
{
	return 512;
}
size_t hdr_len_of(plix_vq_cmd *)
{
	return 24;
}

zarnik_admin_vq_ops admin_ops()
{
	zarnik_admin_vq_ops a = {};
	a.get_cmd_layout = layout_of;
	a.cmd_data_len_get = data_len_of;
	a.cmd_out_len_get = out_len_of;
	a.cmd_hdr_len_get = hdr_len_of;
	return a;
}
const zarnik_admin_vq_ops kAdminOps = admin_ops();
const zarnik_vq_ops kQueueOps = [] {
	zarnik_vq_ops q = {};
	q.admin_q_ops = &kAdminOps;
	return q;
}();
const zarnik_prov_ops kOps = [] {
	zarnik_prov_ops o = {};
	o.q_ops = &kQueueOps;
	return o;
}();

class Handlers : public testing::Test {
protected:
	void SetUp() override
	{
		zarnik_prov_ops_register(&kOps);
		lm_double::reset();
		zarnik_stub_zarnik_admin_calloc.reset();
		zarnik_test::syslog_clear();
		ctx_.emu_mgr.sctx = &sctx_;
		pf_.ctx = &ctx_;
		pf_.type = VNET_DEV_TYPE_STATIC_PF;
		pf_.id = 2;
		ASSERT_EQ(zarnik_admin_init(&pf_, true), 0);
	}
	void TearDown() override
	{
		zarnik_admin_uninit(&pf_, true);
		zarnik_prov_ops_unregister();
	}

	FakeCmd *cmd(uint16_t opcode, uint64_t member, uint16_t group = VIRTIO_ADMIN_GROUP_TYPE_SRIOV)
	{
		cmd_ = std::make_unique<FakeCmd>();
		cmd_->layout.hdr.hdr_v1_3.opcode = opcode;
		cmd_->layout.hdr.hdr_v1_3.group_type = group;
		cmd_->layout.hdr.hdr_v1_3.group_member_id = member;
		return cmd_.get();
	}

	plix_context sctx_ = {};
	zarnik_context ctx_ = {};
	zarnik_device pf_ = {};
	std::unique_ptr<FakeCmd> cmd_;
};

TEST_F(Handlers, InitSetsTheDeviceMasksAndLimits)
{
	EXPECT_EQ(*pf_.opcodes_device, 0x3E7FFULL);
	EXPECT_EQ(*pf_.opcodes_driver, 0u);
	EXPECT_EQ(*pf_.cap_id_device, 1u);
	EXPECT_EQ(pf_.get_parts_res_obj_limit_device, 64);
	EXPECT_EQ(pf_.set_parts_res_obj_limit_device, 64);
	EXPECT_EQ(pf_.get_parts_res_obj_limit_driver, 0);
	/* Opcodes 11 and 12 are offered neither by the mask nor by a table. */
	for (int op = 0; op < ZARNIK_ADMIN_OPCODES; op++)
		EXPECT_EQ((*pf_.opcodes_device >> op) & 1, admin_cmd_sriov_handlers[op] != nullptr) << op;
}

TEST_F(Handlers, ListQueryGivesTheDeviceMask)
{
	FakeCmd *c = cmd(VIRTIO_ADMIN_CMD_LIST_QUERY, 0);
	memset(c->layout.out.raw, 0xAB, sizeof(c->layout.out.raw));
	EXPECT_EQ(admin_cmd_sriov_handlers[0](&pf_, &c->cmd), VIRTIO_ADMIN_STATUS_Q_OK);
	EXPECT_EQ(c->layout.out.admin_cmd_list.opcodes[0], 0x3E7FFULL);
}

TEST_F(Handlers, ListUseStoresACompatibleChoice)
{
	FakeCmd *c = cmd(VIRTIO_ADMIN_CMD_LIST_USE, 0);
	c->layout.in.admin_cmd_list.opcodes[0] = 0x3E7FF;
	EXPECT_EQ(admin_cmd_self_handlers[1](&pf_, &c->cmd), VIRTIO_ADMIN_STATUS_Q_OK);
	EXPECT_EQ(*pf_.opcodes_driver, 0x3E7FFULL);
	c->layout.in.admin_cmd_list.opcodes[0] = 0x3;
	EXPECT_EQ(admin_cmd_sriov_handlers[1](&pf_, &c->cmd), VIRTIO_ADMIN_STATUS_Q_OK);
	EXPECT_EQ(*pf_.opcodes_driver, 0x3ULL);
}

TEST_F(Handlers, ListUseWithAnOpcodeTheDeviceLacksIsRefused)
{
	FakeCmd *c = cmd(VIRTIO_ADMIN_CMD_LIST_USE, 0);
	c->layout.in.admin_cmd_list.opcodes[0] = 0x3;
	ASSERT_EQ(zarnik_admin_list_use(&pf_, &c->cmd), VIRTIO_ADMIN_STATUS_Q_OK);
	c->layout.in.admin_cmd_list.opcodes[0] = 0x3E7FF | (1ULL << 11);
	EXPECT_EQ(zarnik_admin_list_use(&pf_, &c->cmd), VIRTIO_ADMIN_STATUS_Q_INVALID_OPCODE);
	EXPECT_EQ(*pf_.opcodes_driver, 0x3ULL);
	EXPECT_TRUE(zarnik_test::syslog_contains("incompatible driver opcode[0] 0x3efff"));
}

struct CapCase {
	const char *name;
	zarnik_admin_cmd_handler handler;
	const char *lm_fn;
};

std::ostream &operator<<(std::ostream &os, const CapCase &c)
{
	return os << c.name;
}

class CapabilityCommands : public Handlers, public testing::WithParamInterface<CapCase> {};

TEST_P(CapabilityCommands, AMemberIsAnInvalidFieldAndNeverReachesLiveMigration)
{
	const CapCase &p = GetParam();
	FakeCmd *c = cmd(8, 1);
	EXPECT_EQ(p.handler(&pf_, &c->cmd), VIRTIO_ADMIN_STATUS_Q_INVALID_FIELD);
	cmd(8, 0x10001);
	EXPECT_EQ(p.handler(&pf_, &cmd_->cmd), VIRTIO_ADMIN_STATUS_Q_INVALID_FIELD);
	EXPECT_EQ(lm_double::calls().count(p.lm_fn), 0u);
}

TEST_P(CapabilityCommands, TheDeviceItselfIsHandedOnWithTheLowBitsOfTheAnswer)
{
	const CapCase &p = GetParam();
	FakeCmd *c = cmd(8, 0, VIRTIO_ADMIN_GROUP_TYPE_SELF);
	lm_double::result() = 0x10003; /* only the low 16 bits are a qualifier */
	EXPECT_EQ(p.handler(&pf_, &c->cmd), 3);
	const lm_double::Call &call = lm_double::calls()[p.lm_fn];
	EXPECT_EQ(call.count, 1);
	EXPECT_EQ(call.dev, &pf_);
	EXPECT_EQ(call.cmd, &c->cmd);
}

INSTANTIATE_TEST_SUITE_P(GetAndSet, CapabilityCommands,
			 testing::Values(CapCase{"DeviceCapGet", zarnik_admin_device_cap_get, "zarnik_lm_dev_device_cap_get"},
					 CapCase{"DriverCapSet", zarnik_admin_device_cap_set, "zarnik_lm_dev_device_cap_set"}),
			 [](const testing::TestParamInfo<CapCase> &i) { return std::string(i.param.name); });

TEST_F(Handlers, CapIdListQueryIsHandedOnWithTheOutput)
{
	FakeCmd *c = cmd(7, 0);
	lm_double::result() = 0;
	EXPECT_EQ(admin_cmd_sriov_handlers[7](&pf_, &c->cmd), 0);
	EXPECT_EQ(lm_double::calls()["zarnik_lm_dev_cap_id_list_query"].out, &c->layout.out);
}

TEST_F(Handlers, NotifyInfoWithTheDoorbellBar)
{
	sctx_.virtio_net_caps.doorbell_bar_info = true;
	sctx_.virtio_net_caps.doorbell_bar_num = 2;
	sctx_.virtio_net_caps.doorbell_bar_offset = 0x123456789ULL;
	FakeCmd *c = cmd(6, 1);
	memset(c->layout.out.raw, 0xAB, sizeof(c->layout.out.raw));
	EXPECT_EQ(admin_cmd_sriov_handlers[6](&pf_, &c->cmd), VIRTIO_ADMIN_STATUS_Q_OK);
	const uint8_t *o = c->layout.out.raw;
	const uint8_t want[32] = {2, 2, 0, 0, 0, 0, 0, 0, 0x89, 0x67, 0x45, 0x23, 0x01, 0, 0, 0,
				  0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0};
	EXPECT_EQ(memcmp(o, want, sizeof(want)), 0);
}

TEST_F(Handlers, NotifyInfoWithoutTheDoorbellBarIsNoResource)
{
	sctx_.virtio_net_caps.doorbell_bar_num = 2;
	FakeCmd *c = cmd(6, 1);
	EXPECT_EQ(zarnik_admin_lr_notify_info(&pf_, &c->cmd), VIRTIO_ADMIN_STATUS_Q_NORESOURCE);
	EXPECT_TRUE(zarnik_test::syslog_contains("static PF[2], FW does not support doorbell BAR query"));
}

// Commands aimed at a VF: the member names VF index member - 1; members that
// name no VF never reach live migration.
struct VfCase {
	const char *name;
	zarnik_admin_cmd_handler handler;
	const char *lm_fn;
};

std::ostream &operator<<(std::ostream &os, const VfCase &c)
{
	return os << c.name;
}

class VfCommands : public Handlers, public testing::WithParamInterface<VfCase> {};

TEST_P(VfCommands, HandedOnWithTheVfIndex)
{
	const VfCase &p = GetParam();
	FakeCmd *c = cmd(14, 3);
	c->data_len = 40;
	lm_double::result() = 7;
	EXPECT_EQ(p.handler(&pf_, &c->cmd), 7);
	const lm_double::Call &call = lm_double::calls()[p.lm_fn];
	EXPECT_EQ(call.count, 1);
	EXPECT_EQ(call.vf_idx, 2);
	EXPECT_EQ(call.dev, &pf_);
}

TEST_P(VfCommands, MembersThatNameNoVfAreInvalid)
{
	const VfCase &p = GetParam();
	for (uint64_t member : {0ULL, 0x10001ULL, ~0ULL}) {
		FakeCmd *c = cmd(14, member);
		EXPECT_EQ(p.handler(&pf_, &c->cmd), VIRTIO_ADMIN_STATUS_Q_INVALID_MEMBER) << member;
	}
	EXPECT_EQ(lm_double::calls().count(p.lm_fn), 0u);
}

INSTANTIATE_TEST_SUITE_P(
	Handlers, VfCommands,
	testing::Values(VfCase{"PartsMetadataGet", zarnik_admin_dev_parts_metadata_get, "zarnik_lm_dev_parts_metadata_get"},
			VfCase{"PartsGet", zarnik_admin_dev_parts_get, "zarnik_lm_dev_parts_get"},
			VfCase{"PartsSet", zarnik_admin_dev_parts_set, "zarnik_lm_dev_parts_set"},
			VfCase{"ModeSet", zarnik_admin_dev_mode_set, "zarnik_lm_dev_mode_set"},
			VfCase{"ModeGet", zarnik_admin_dev_mode_get, "zarnik_lm_dev_mode_get"}),
	[](const testing::TestParamInfo<VfCase> &i) { return std::string(i.param.name); });

TEST_F(Handlers, PartsCommandsCarryTheirLengths)
{
	FakeCmd *c = cmd(16, 1);
	c->data_len = 100;
	zarnik_admin_dev_parts_set(&pf_, &c->cmd);
	EXPECT_EQ(lm_double::calls()["zarnik_lm_dev_parts_set"].len_a, 100u);
	EXPECT_EQ(lm_double::calls()["zarnik_lm_dev_parts_set"].len_b, 24u);
	zarnik_admin_dev_parts_get(&pf_, &c->cmd);
	EXPECT_EQ(lm_double::calls()["zarnik_lm_dev_parts_get"].len_a, 512u);
	EXPECT_EQ(lm_double::calls()["zarnik_lm_dev_parts_get"].in, &c->layout.in);
}

TEST_F(Handlers, ResourceObjectsAreHandedOn)
{
	FakeCmd *c = cmd(10, 0);
	lm_double::result() = 5;
	EXPECT_EQ(admin_cmd_sriov_handlers[10](&pf_, &c->cmd), 5);
	EXPECT_EQ(admin_cmd_sriov_handlers[13](&pf_, &c->cmd), 5);
	EXPECT_EQ(lm_double::calls()["zarnik_lm_dev_res_obj_create"].cmd, &c->cmd);
	EXPECT_EQ(lm_double::calls()["zarnik_lm_dev_res_obj_destroy"].cmd, &c->cmd);
}

// ---- The per-device state ----

TEST_F(Handlers, PfInitWithoutAdminQueueMakesNothing)
{
	zarnik_device pf = {};
	pf.type = VNET_DEV_TYPE_HOTPLUG_PF;
	EXPECT_EQ(zarnik_admin_init(&pf, false), 0);
	EXPECT_EQ(pf.opcodes_device, nullptr);
}

TEST_F(Handlers, PfInitAllocationFailuresUnwind)
{
	const char *names[] = {"opcodes_device", "opcodes_driver", "cap_id_device"};
	for (int i = 0; i < 3; i++) {
		zarnik_device pf = {};
		pf.type = VNET_DEV_TYPE_STATIC_PF;
		zarnik_test::syslog_clear();
		zarnik_stub_zarnik_admin_calloc.arm(nullptr, uint64_t(i));
		EXPECT_EQ(zarnik_admin_init(&pf, true), -12) << i;
		EXPECT_TRUE(zarnik_test::syslog_contains(std::string("Failed to calloc ") + names[i])) << i;
		/* What was made is gone: the leak check of the sanitizer run sees it. */
		EXPECT_EQ(pf.opcodes_device, nullptr);
		EXPECT_EQ(pf.opcodes_driver, nullptr);
		EXPECT_EQ(pf.cap_id_device, nullptr);
	}
}

class VfState : public Handlers {
protected:
	void SetUp() override
	{
		Handlers::SetUp();
		sctx_.virtio_net_caps.max_emulated_virtqs = 6;
		vf_.ctx = &ctx_;
		vf_.type = VNET_DEV_TYPE_VF;
		vf_.sriov.parent_dev = &pf_;
	}
	void TearDown() override
	{
		zarnik_admin_uninit(&vf_, false);
		Handlers::TearDown();
	}
	zarnik_device vf_ = {};
	int prov_vq_ = 0; /* stands for the PF's admin provider queue */
};

TEST_F(VfState, LegacyCopyOnlyWhenThePfHasAnAdminQueue)
{
	EXPECT_EQ(zarnik_admin_init(&vf_, false), 0);
	EXPECT_EQ(vf_.plix.legacy_admin_bar, nullptr);
	pf_.admin_vq.prov_vq = reinterpret_cast<zarnik_prov_vq *>(&prov_vq_);
	ASSERT_EQ(zarnik_admin_init(&vf_, false), 0);
	ASSERT_NE(vf_.plix.legacy_admin_bar, nullptr);
	EXPECT_EQ(vf_.plix.legacy_admin_bar->queues, 6u);
	ASSERT_NE(vf_.plix.legacy_admin_bar->q_attrs, nullptr);
	EXPECT_EQ(vf_.plix.legacy_admin_bar->q_attrs[5].vattr.size, 0);
}

TEST_F(VfState, LegacyCopyFreedAfterThePfsAdminQueueWent)
{
	pf_.admin_vq.prov_vq = reinterpret_cast<zarnik_prov_vq *>(&prov_vq_);
	ASSERT_EQ(zarnik_admin_init(&vf_, false), 0);
	ASSERT_NE(vf_.plix.legacy_admin_bar, nullptr);
	pf_.admin_vq = {}; /* the PF's admin queue is destroyed first */
	zarnik_admin_uninit(&vf_, false);
	EXPECT_EQ(vf_.plix.legacy_admin_bar, nullptr);
}

TEST_F(VfState, LegacyCopyAllocationFailure)
{
	pf_.admin_vq.prov_vq = reinterpret_cast<zarnik_prov_vq *>(&prov_vq_);
	for (uint64_t skip : {0, 1}) {
		zarnik_test::syslog_clear();
		zarnik_stub_zarnik_admin_calloc.arm(nullptr, skip);
		EXPECT_EQ(zarnik_admin_init(&vf_, false), -12);
		EXPECT_EQ(vf_.plix.legacy_admin_bar, nullptr);
		EXPECT_TRUE(zarnik_test::syslog_contains("Failed to init admin legacy BAR, err(-12)"));
	}
}

// The mark is set once; its save into the VF's record is seen in the
// sandboxed card tests, where records are real files.
TEST_F(VfState, MarkedTransitionalOnce)
{
	plix_device sdev = {};
	plix_virtio_net_ctrl ctrl = {};
	ctrl.common.sdev = &sdev;
	vf_.plix.ctrl = &ctrl;
	zarnik_legacy_mark_transitional(&vf_);
	EXPECT_TRUE(sdev.transitional_device);
	EXPECT_TRUE(zarnik_test::syslog_contains("Marked transitional on legacy BAR access"));
	zarnik_test::syslog_clear();
	zarnik_legacy_mark_transitional(&vf_);
	EXPECT_FALSE(zarnik_test::syslog_contains("Marked transitional on legacy BAR access"));
	/* Recovery off: no record, nothing to fail. */
	EXPECT_FALSE(zarnik_test::syslog_contains("Failed to save transitional"));
}

TEST_F(Handlers, HandlersWithoutALayoutAnswerNoResource)
{
	zarnik_prov_ops_unregister();
	plix_vq_cmd c = {};
	for (int op = 0; op < ZARNIK_ADMIN_OPCODES; op++) {
		if (op == 10 || op == 13 || !admin_cmd_sriov_handlers[op])
			continue; /* handed on whole */
		EXPECT_EQ(admin_cmd_sriov_handlers[op](&pf_, &c), VIRTIO_ADMIN_STATUS_Q_NORESOURCE) << op;
	}
	zarnik_prov_ops_register(&kOps);
}

} // namespace

ZARNIK_DEFINE_WRAP(zarnik_admin_calloc, void *, (size_t n, size_t size), (n, size))
