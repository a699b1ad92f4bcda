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
#include "zarnik_test/log_lines.h"
#include "zarnik_test/stub.h"
#include "zarnik_test/syslog_capture.h"

// Failure injection for the allocator: a test arms the stub with the pointer to return and how
// many calls go through first. ZARNIK_DEFINE_WRAP at the bottom supplies the function behind this
// declaration.
ZARNIK_DECLARE_STUB(zarnik_admin_calloc, void *);

namespace {
// The lengths the parts commands hand to live migration, which then runs.
struct Handed {
	size_t set_data_len = 0, set_hdr_len = 0, get_out_len = 0;
	const void *get_in = nullptr;
} handed;
} // namespace

extern "C" {
// The __real_ and __wrap_ names follow the linker's symbol wrapping: calls to the plain name land
// in __wrap_, and __real_ reaches the wrapped function. The signatures must match the
// live-migration functions, because C linkage lets a mismatch through unnoticed.
uint16_t __real_zarnik_lm_dev_parts_set(zarnik_device *, plix_vq_cmd *, uint16_t, size_t, size_t);
uint16_t __real_zarnik_lm_dev_parts_get(zarnik_device *, plix_vq_cmd *, uint16_t, const void *, size_t);

uint16_t __wrap_zarnik_lm_dev_parts_set(zarnik_device *pf, plix_vq_cmd *cmd, uint16_t vf_idx, size_t data_len,
					size_t hdr_len)
{
	// The lengths are noted before the call is forwarded, so a test can check them even when live
	// migration refuses the command.
	handed.set_data_len = data_len;
	handed.set_hdr_len = hdr_len;
	return __real_zarnik_lm_dev_parts_set(pf, cmd, vf_idx, data_len, hdr_len);
}

uint16_t __wrap_zarnik_lm_dev_parts_get(zarnik_device *pf, plix_vq_cmd *cmd, uint16_t vf_idx, const void *in,
					size_t out_len)
{
	handed.get_out_len = out_len;
	handed.get_in = in;
	return __real_zarnik_lm_dev_parts_get(pf, cmd, vf_idx, in, out_len);
}
}

namespace {

// A command as the test's provider carries it.
struct FakeCmd {
	// The handlers see just the embedded cmd; fake() steps back from it to reach the layout and
	// data length that belong to it.
	plix_vq_cmd cmd = {};
	plix_virtio_admin_cmd_layout layout = {};
	size_t data_len = 0;
};

// Precondition: c points at the cmd member of a FakeCmd. A plix_vq_cmd standing alone would give
// an address outside its own storage, so a test using one must unregister kOps first.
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
// A fixed length, as is the 24 below; PartsCommandsCarryTheirLengths expects both numbers to
// arrive at live migration unchanged.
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
// The three tables are chained by address, kOps to kQueueOps to kAdminOps. They have static
// storage, so the pointers stay good for as long as the provider is registered.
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
	// The provider is registered before zarnik_admin_init runs. The recorded lengths, the
	// allocator stub and the captured log are shared by the whole test program, so they are reset
	// here or one test's leftovers would show up in the next.
	void SetUp() override
	{
		zarnik_prov_ops_register(&kOps);
		handed = {};
		zarnik_stub_zarnik_admin_calloc.reset();
		zarnik_test::syslog_clear();
		ctx_.emu_mgr.sctx = &sctx_;
		pf_.ctx = &ctx_;
		pf_.type = VNET_DEV_TYPE_STATIC_PF;
		// The id appears in log text: NotifyInfoWithoutTheDoorbellBarIsNoResource looks for
		// "static PF[2]".
		pf_.id = 2;
		ASSERT_EQ(zarnik_admin_init(&pf_, true), 0);
	}
	void TearDown() override
	{
		// Undoes SetUp in reverse order: the device state goes while the provider table is still
		// registered.
		zarnik_admin_uninit(&pf_, true);
		zarnik_prov_ops_unregister();
	}

	// Builds a zeroed command with just its header filled in. The fixture owns one command at a
	// time, so a second call frees the first and pointers from the earlier call must not be used
	// afterwards.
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
	// 0x3E7FF is bits 0 to 10 (0x7FF) plus bits 13 to 17 (0x3E000), which leaves bits 11 and 12
	// clear. The loop below ties each bit to the handler table, so adding an opcode means changing
	// both.
	EXPECT_EQ(*pf_.opcodes_device, 0x3E7FFULL);
	EXPECT_EQ(*pf_.opcodes_driver, 0u);
	EXPECT_EQ(*pf_.cap_id_device, 1u);
	EXPECT_EQ(pf_.get_parts_res_obj_limit_device, 64);
	EXPECT_EQ(pf_.set_parts_res_obj_limit_device, 64);
	// The driver's limits start at zero and rise when the driver sets the capability, see
	// DriverCapSetStoresLimitsWithinTheDevices.
	EXPECT_EQ(pf_.get_parts_res_obj_limit_driver, 0);
	/* Opcodes 11 and 12 are offered neither by the mask nor by a table. */
	for (int op = 0; op < ZARNIK_ADMIN_OPCODES; op++)
		EXPECT_EQ((*pf_.opcodes_device >> op) & 1, admin_cmd_sriov_handlers[op] != nullptr) << op;
}

TEST_F(Handlers, ListQueryGivesTheDeviceMask)
{
	FakeCmd *c = cmd(VIRTIO_ADMIN_CMD_LIST_QUERY, 0);
	// The output is filled with 0xAB so that the expected mask must come from the handler and not
	// from a zeroed buffer.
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
	// A second choice replaces the first: after 0x3E7FF the stored mask is exactly 0x3, not the
	// union. The two calls also go through different tables, self and SR-IOV, and write the same
	// device mask.
	c->layout.in.admin_cmd_list.opcodes[0] = 0x3;
	EXPECT_EQ(admin_cmd_sriov_handlers[1](&pf_, &c->cmd), VIRTIO_ADMIN_STATUS_Q_OK);
	EXPECT_EQ(*pf_.opcodes_driver, 0x3ULL);
}

TEST_F(Handlers, ListUseWithAnOpcodeTheDeviceLacksIsRefused)
{
	FakeCmd *c = cmd(VIRTIO_ADMIN_CMD_LIST_USE, 0);
	c->layout.in.admin_cmd_list.opcodes[0] = 0x3;
	ASSERT_EQ(zarnik_admin_list_use(&pf_, &c->cmd), VIRTIO_ADMIN_STATUS_Q_OK);
	// Bit 11 is 0x800, so the request is 0x3E7FF | 0x800 = 0x3EFFF, the value the log line must
	// show. The earlier choice of 0x3 has to survive the refusal.
	c->layout.in.admin_cmd_list.opcodes[0] = 0x3E7FF | (1ULL << 11);
	EXPECT_EQ(zarnik_admin_list_use(&pf_, &c->cmd), VIRTIO_ADMIN_STATUS_Q_INVALID_OPCODE);
	EXPECT_EQ(*pf_.opcodes_driver, 0x3ULL);
	EXPECT_TRUE(zarnik_test::syslog_contains("incompatible driver opcode[0] 0x3efff"));
}

// The capability commands of a member are refused before live migration
// reads or changes anything.
TEST_F(Handlers, CapabilityCommandsOfAMemberAreInvalidFieldsAndChangeNothing)
{
	// 0x10001 has 1 in its low 16 bits, so a check made after narrowing the member to 16 bits
	// would confuse the two values.
	for (uint64_t member : {1ULL, 0x10001ULL}) {
		FakeCmd *c = cmd(8, member);
		EXPECT_EQ(zarnik_admin_device_cap_get(&pf_, &c->cmd), VIRTIO_ADMIN_STATUS_Q_INVALID_FIELD) << member;
		// cmd() zeroed the output, so 0 here means that the device limit of 64 was not written.
		EXPECT_EQ(c->layout.out.dev_parts_cap[0], 0) << member;
		c = cmd(9, member);
		// Bytes 8 and 9 carry the two limits and byte 0, the capability id, stays 0. The request
		// would be acceptable without the member, so the refusal comes from the member alone.
		c->layout.in.cap_set[8] = 1;
		c->layout.in.cap_set[9] = 1;
		EXPECT_EQ(zarnik_admin_device_cap_set(&pf_, &c->cmd), VIRTIO_ADMIN_STATUS_Q_INVALID_FIELD) << member;
		EXPECT_EQ(pf_.get_parts_res_obj_limit_driver, 0) << member;
	}
}

TEST_F(Handlers, DeviceCapGetGivesTheDeviceLimitsOfCapabilityZero)
{
	FakeCmd *c = cmd(8, 0, VIRTIO_ADMIN_GROUP_TYPE_SELF);
	EXPECT_EQ(admin_cmd_self_handlers[8](&pf_, &c->cmd), VIRTIO_ADMIN_STATUS_Q_OK);
	EXPECT_EQ(c->layout.out.dev_parts_cap[0], 64);
	EXPECT_EQ(c->layout.out.dev_parts_cap[1], 64);
	// A new command gives a zeroed output again; otherwise the 64 from the successful query would
	// still be there for the last check.
	c = cmd(8, 0, VIRTIO_ADMIN_GROUP_TYPE_SELF);
	c->layout.in.cap_get[0] = 1;
	EXPECT_EQ(admin_cmd_self_handlers[8](&pf_, &c->cmd), VIRTIO_ADMIN_STATUS_Q_INVALID_FIELD);
	EXPECT_EQ(c->layout.out.dev_parts_cap[0], 0);
}

// DRIVER_CAP_SET: {capability id, get limit, set limit} and whether the
// driver's limits become them.
TEST_F(Handlers, DriverCapSetStoresLimitsWithinTheDevices)
{
	struct Case {
		uint8_t id, get, set;
		uint16_t want;
	};
	// The rows sit on the limit of 64: equal is accepted, 65 in either place is refused, and so is
	// capability id 1. The last row shows that accepted limits can be lowered again.
	const Case cases[] = {{0, 64, 64, 0}, {0, 65, 1, 3}, {0, 1, 65, 3}, {1, 1, 1, 3}, {0, 2, 3, 0}};
	// The limits last accepted. A refused row leaves them alone, so after {0, 64, 64} the next
	// three rows still expect 64 and 64, and the last one expects 2 and 3.
	uint8_t get = 0, set = 0;
	for (const Case &k : cases) {
		FakeCmd *c = cmd(9, 0, VIRTIO_ADMIN_GROUP_TYPE_SELF);
		c->layout.in.cap_set[0] = k.id;
		c->layout.in.cap_set[8] = k.get;
		c->layout.in.cap_set[9] = k.set;
		EXPECT_EQ(admin_cmd_self_handlers[9](&pf_, &c->cmd), k.want) << int(k.get) << "/" << int(k.set);
		if (!k.want) {
			get = k.get;
			set = k.set;
		}
		EXPECT_EQ(pf_.get_parts_res_obj_limit_driver, get);
		EXPECT_EQ(pf_.set_parts_res_obj_limit_driver, set);
	}
}

TEST_F(Handlers, CapIdListQueryGivesTheDevicesCapabilities)
{
	FakeCmd *c = cmd(7, 0);
	memset(c->layout.out.raw, 0xAB, sizeof(c->layout.out.raw));
	EXPECT_EQ(admin_cmd_sriov_handlers[7](&pf_, &c->cmd), 0);
	uint64_t first;
	memcpy(&first, c->layout.out.cap_id, sizeof(first));
	EXPECT_EQ(first, 1u);
}

TEST_F(Handlers, NotifyInfoWithTheDoorbellBar)
{
	// An offset wider than 32 bits, so that losing its upper half would show. Little-endian in
	// bytes 8 to 15 it reads 89 67 45 23 01 00 00 00.
	sctx_.virtio_net_caps.doorbell_bar_info = true;
	sctx_.virtio_net_caps.doorbell_bar_num = 2;
	sctx_.virtio_net_caps.doorbell_bar_offset = 0x123456789ULL;
	FakeCmd *c = cmd(6, 1);
	memset(c->layout.out.raw, 0xAB, sizeof(c->layout.out.raw));
	EXPECT_EQ(admin_cmd_sriov_handlers[6](&pf_, &c->cmd), VIRTIO_ADMIN_STATUS_Q_OK);
	const uint8_t *o = c->layout.out.raw;
	// All 32 bytes are compared. With the 0xAB fill above, each zero must have been written by the
	// handler, including the second 16 bytes after the one filled entry.
	const uint8_t want[32] = {2, 2, 0, 0, 0, 0, 0, 0, 0x89, 0x67, 0x45, 0x23, 0x01, 0, 0, 0,
				  0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0};
	EXPECT_EQ(memcmp(o, want, sizeof(want)), 0);
}

TEST_F(Handlers, NotifyInfoWithoutTheDoorbellBarIsNoResource)
{
	// The BAR number is set but doorbell_bar_info stays false: the flag decides, not the number.
	sctx_.virtio_net_caps.doorbell_bar_num = 2;
	FakeCmd *c = cmd(6, 1);
	EXPECT_EQ(zarnik_admin_lr_notify_info(&pf_, &c->cmd), VIRTIO_ADMIN_STATUS_Q_NORESOURCE);
	EXPECT_TRUE(zarnik_test::syslog_contains("static PF[2], FW does not support doorbell BAR query"));
}

// Commands aimed at a VF: the member names VF index member - 1, which live
// migration is handed (this PF has no VFs to lend, so each command ends at
// the VF or its object); members that name no VF never reach it.
struct VfCase {
	const char *name;
	zarnik_admin_cmd_handler handler;
	uint8_t type; /* the input's byte 8: the metadata or parts-get type */
	uint16_t want;
	const char *line; /* live migration's answer for VF index 2 */
};

// Lets gtest print a failing case by its name instead of dumping the struct's bytes.
std::ostream &operator<<(std::ostream &os, const VfCase &c)
{
	return os << c.name;
}

// Handlers is already a testing::Test, so the parameter comes in through WithParamInterface;
// TestWithParam would add a second Test base.
class VfCommands : public Handlers, public testing::WithParamInterface<VfCase> {};

TEST_P(VfCommands, HandedOnWithTheVfIndex)
{
	const VfCase &p = GetParam();
	// Member 3 becomes VF index 2, the number in the expected log lines. The handler is called
	// through the case's pointer and not looked up by opcode, so 14 serves for all five.
	FakeCmd *c = cmd(14, 3);
	c->data_len = 40;
	c->layout.in.raw[8] = p.type;
	EXPECT_EQ(p.handler(&pf_, &c->cmd), p.want);
	// Exactly one line: the command arrived at live migration, once, with the right index.
	EXPECT_EQ(zarnik_test::lines_containing(p.line), 1);
}

TEST_P(VfCommands, MembersThatNameNoVfAreInvalid)
{
	const VfCase &p = GetParam();
	// Each value breaks a careless "member - 1": 0 would go below zero, 0x10001 gives 0x10000,
	// which is VF index 0 in 16 bits, and ~0 gives 0xFFFE in 16 bits.
	for (uint64_t member : {0ULL, 0x10001ULL, ~0ULL}) {
		FakeCmd *c = cmd(14, member);
		EXPECT_EQ(p.handler(&pf_, &c->cmd), VIRTIO_ADMIN_STATUS_Q_INVALID_MEMBER) << member;
	}
	// These are the beginnings of the lines from the test above; finding none of them shows that
	// the hand-off did not take place.
	EXPECT_EQ(zarnik_test::lines_containing("Invalid VF"), 0);
	EXPECT_EQ(zarnik_test::lines_containing("Failed to find resource obj"), 0);
}

// The two rows that read parts end at the missing resource object, the other three at the missing
// VF. The lambda turns the row's name into the test's name, so it may hold letters, digits and
// underscores.
INSTANTIATE_TEST_SUITE_P(
	Handlers, VfCommands,
	testing::Values(
		VfCase{"PartsMetadataGet", zarnik_admin_dev_parts_metadata_get, 0, 3, "Failed to find resource obj id(0)"},
		VfCase{"PartsGet", zarnik_admin_dev_parts_get, 1, 3, "Failed to find resource obj id(0)"},
		VfCase{"PartsSet", zarnik_admin_dev_parts_set, 0, 5, "Invalid VF 2"},
		VfCase{"ModeSet", zarnik_admin_dev_mode_set, 0, 5, "Invalid VF index(2)"},
		VfCase{"ModeGet", zarnik_admin_dev_mode_get, 0, 5, "Invalid VF index(2)"}),
	[](const testing::TestParamInfo<VfCase> &i) { return std::string(i.param.name); });

TEST_F(Handlers, PartsCommandsCarryTheirLengths)
{
	FakeCmd *c = cmd(16, 1);
	c->data_len = 100;
	zarnik_admin_dev_parts_set(&pf_, &c->cmd);
	EXPECT_EQ(handed.set_data_len, 100u);
	EXPECT_EQ(handed.set_hdr_len, 24u);
	zarnik_admin_dev_parts_get(&pf_, &c->cmd);
	EXPECT_EQ(handed.get_out_len, 512u);
	// The input is handed over in place: live migration gets the address inside the command's own
	// layout, not that of a copy.
	EXPECT_EQ(handed.get_in, &c->layout.in);
}

TEST_F(Handlers, ResourceObjectsReachLiveMigration)
{
	FakeCmd *c = cmd(10, 0);
	// Create is passed on as a whole command, without the member check of the VF handlers. Member
	// 0 therefore gets as far as live migration, which logs it as VF -1.
	EXPECT_EQ(admin_cmd_sriov_handlers[10](&pf_, &c->cmd), VIRTIO_ADMIN_STATUS_Q_INVALID_MEMBER);
	EXPECT_EQ(zarnik_test::lines_containing("Invalid VF -1"), 1);
	c->layout.in.destroy_data[4] = 9;
	EXPECT_EQ(admin_cmd_sriov_handlers[13](&pf_, &c->cmd), VIRTIO_ADMIN_STATUS_Q_INVALID_FIELD);
}

// ---- The per-device state ----

TEST_F(Handlers, PfInitWithoutAdminQueueMakesNothing)
{
	// A separate device, because SetUp has already initialised pf_ and its masks are no longer
	// null.
	zarnik_device pf = {};
	pf.type = VNET_DEV_TYPE_HOTPLUG_PF;
	EXPECT_EQ(zarnik_admin_init(&pf, false), 0);
	EXPECT_EQ(pf.opcodes_device, nullptr);
}

TEST_F(Handlers, PfInitAllocationFailuresUnwind)
{
	// The names are in the order of allocation, since the index is also the stub's skip count.
	// With i = 1 opcodes_device is allocated, opcodes_driver fails, and init must release the
	// first one itself: no uninit follows here.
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
	// The base goes first, because the VF points at ctx_ and at the parent pf_, which it prepares.
	// The queue limit of 6 becomes the expected size of the legacy copy.
	void SetUp() override
	{
		Handlers::SetUp();
		sctx_.virtio_net_caps.max_emulated_virtqs = 6;
		vf_.ctx = &ctx_;
		vf_.type = VNET_DEV_TYPE_VF;
		vf_.sriov.parent_dev = &pf_;
	}
	// The VF is released before its parent. After LegacyCopyFreedAfterThePfsAdminQueueWent this is
	// a second uninit of the same VF, so uninit has to accept a copy that is already gone.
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
	// Just a non-null address to mark the PF's admin queue as present; there is no provider queue
	// behind it.
	pf_.admin_vq.prov_vq = reinterpret_cast<zarnik_prov_vq *>(&prov_vq_);
	ASSERT_EQ(zarnik_admin_init(&vf_, false), 0);
	ASSERT_NE(vf_.plix.legacy_admin_bar, nullptr);
	EXPECT_EQ(vf_.plix.legacy_admin_bar->queues, 6u);
	ASSERT_NE(vf_.plix.legacy_admin_bar->q_attrs, nullptr);
	// Index 5 is the last of 6 queues, so this read checks that the array reaches that far and
	// starts zeroed.
	EXPECT_EQ(vf_.plix.legacy_admin_bar->q_attrs[5].vattr.size, 0);
}

TEST_F(VfState, LegacyCopyFreedAfterThePfsAdminQueueWent)
{
	pf_.admin_vq.prov_vq = reinterpret_cast<zarnik_prov_vq *>(&prov_vq_);
	ASSERT_EQ(zarnik_admin_init(&vf_, false), 0);
	ASSERT_NE(vf_.plix.legacy_admin_bar, nullptr);
	// From here the parent no longer tells that an admin queue existed, so uninit has to go by the
	// VF's own pointer or the copy would leak.
	pf_.admin_vq = {}; /* the PF's admin queue is destroyed first */
	zarnik_admin_uninit(&vf_, false);
	EXPECT_EQ(vf_.plix.legacy_admin_bar, nullptr);
}

TEST_F(VfState, LegacyCopyAllocationFailure)
{
	pf_.admin_vq.prov_vq = reinterpret_cast<zarnik_prov_vq *>(&prov_vq_);
	// Skip 0 fails the first allocation. Skip 1 lets it succeed and fails the second, in which
	// case the half-built copy must not stay in legacy_admin_bar.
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
	// Cleared so that the next check sees just what the second call logs.
	zarnik_test::syslog_clear();
	zarnik_legacy_mark_transitional(&vf_);
	EXPECT_FALSE(zarnik_test::syslog_contains("Marked transitional on legacy BAR access"));
	/* Recovery off: no record, nothing to fail. */
	EXPECT_FALSE(zarnik_test::syslog_contains("Failed to save transitional"));
}

TEST_F(Handlers, HandlersWithoutALayoutAnswerNoResource)
{
	// Must come before the calls below: c is not inside a FakeCmd, and layout_of would compute a
	// bad address from it.
	zarnik_prov_ops_unregister();
	plix_vq_cmd c = {};
	for (int op = 0; op < ZARNIK_ADMIN_OPCODES; op++) {
		// Opcodes 10 and 13 go to live migration without a layout lookup here, and 11 and 12 have
		// no handler in the table.
		if (op == 10 || op == 13 || !admin_cmd_sriov_handlers[op])
			continue; /* handed on whole */
		EXPECT_EQ(admin_cmd_sriov_handlers[op](&pf_, &c), VIRTIO_ADMIN_STATUS_Q_NORESOURCE) << op;
	}
	// Puts back what SetUp established, because TearDown still uninitialises pf_ and unregisters
	// the provider once more.
	zarnik_prov_ops_register(&kOps);
}

} // namespace

// Placed outside the unnamed namespace, since the wrapped symbol needs external linkage to be
// found by the linker.
ZARNIK_DEFINE_WRAP(zarnik_admin_calloc, void *, (size_t n, size_t size), (n, size))
