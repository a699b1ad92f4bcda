// Opening the emulation context against the capability pages and functions
// of a simulated card.
#include <cerrno>
#include <cstring>

#include "plix_fixture.h"

namespace plix_test {
namespace {

using ContextTest = PlixTest;

// The QUERY_HCA_CAP commands sent for one page.
size_t cap_queries(uint16_t page_op_mod)
{
	// The low bit of op_mod is dropped on both sides, so the two op_mods of a pair count as the
	// same page: 0x26 and 0x27 both become 0x13.
	size_t n = 0;
	for (const auto &r : fw_find(OP_QUERY_HCA_CAP))
		if ((r.op_mod() >> 1) == (page_op_mod >> 1))
			n++;
	return n;
}

TEST_F(ContextTest, OpensWithFirmwareAccessAndReadsGeneralCapabilities)
{
	// Object type 20 stands for hot-plug, 21 for the virtio-net emulation object and 28 for the
	// queue counters; each one listed turns on its own support flag below.
	set_cap("general", "general_obj_types", "[20, 21, 28]");
	set_cap("general", "resources_on_virtio_net_emulation_manager", "1");
	set_cap("general", "modify_rq_counters_set_id", "1");
	ASSERT_NE(open(), nullptr);

	EXPECT_EQ(fw_opens().flags, 1u);
	EXPECT_EQ(sctx_->emulation_caps, PLIX_VIRTIO_NET);
	EXPECT_FALSE(sctx_->mctx.virtio_net_need_tunnel);
	EXPECT_TRUE(sctx_->hotplug_supported);
	EXPECT_TRUE(sctx_->virtio_net_caps.virtio_q_counters);
	EXPECT_TRUE(sctx_->rq_cnt_set_id_supported);
	EXPECT_TRUE(sctx_->vuid_supported);
	EXPECT_EQ(sctx_->virtio_net_pfs.type, PLIX_VIRTIO_NET);
	EXPECT_EQ(sctx_->virtio_net_pfs.max_pfs, 4);
	EXPECT_TRUE(LIST_EMPTY(&sctx_->device_list));
}

TEST_F(ContextTest, GeneralCapabilityBitsAbsent)
{
	set_cap("general", "general_obj_types", "[21]"); // no hotplug object, no counters
	// The sense is inverted on the way in: resources that are not on the manager mean that a
	// tunnel is needed.
	set_cap("general", "resources_on_virtio_net_emulation_manager", "0");
	set_cap("general", "modify_rq_counters_set_id", "0");
	set_cap("general_2", "query_vuid", "0");
	ASSERT_NE(open(), nullptr);

	EXPECT_TRUE(sctx_->mctx.virtio_net_need_tunnel);
	EXPECT_FALSE(sctx_->hotplug_supported);
	EXPECT_FALSE(sctx_->virtio_net_caps.virtio_q_counters);
	EXPECT_FALSE(sctx_->rq_cnt_set_id_supported);
	EXPECT_FALSE(sctx_->vuid_supported);
	// Without hot-plug support its page is never read.
	EXPECT_EQ(cap_queries(CAP_HOTPLUG), 0u);
	// The counterpart to the zero above: it shows that cap_queries does see page reads, so the
	// zero is not just a filter that matches nothing.
	EXPECT_GT(cap_queries(CAP_VIRTIO_NET), 0u);
}

TEST_F(ContextTest, VirtioNetCapabilityFields)
{
	// The wide fields get values that differ from one another, so a field read from its
	// neighbour's offset shows up as a wrong number. The doorbell BAR number and offset are set
	// although doorbell_bar_info is 0, to prove that they are ignored.
	patch(R"({"capabilities": {"virtio_net": {
		"max_num_virtio_queues": "0xabcdef", "max_tunnel_desc": "0x1234", "dirty_byte_map": 1,
		"queue_period_upon_cqe": 1, "queue_period_upon_event": 1, "vnet_modify_ext": 1,
		"virtio_net_q_addr_modify": 1, "virtio_q_index_modify": 1, "dynamic_vf_db_control": 1,
		"max_num_pf_admin_vq": 9, "emulated_dev_db_cq_map": 1, "emulated_dev_eq": 1, "virtio_q_cfg_v2": 1,
		"umem_1_buffer_param_a": "0x11111111", "umem_1_buffer_param_b": "0x22222222",
		"umem_2_buffer_param_a": "0x33333333", "umem_2_buffer_param_b": "0x44444444",
		"umem_3_buffer_param_a": "0x55555555", "umem_3_buffer_param_b": "0x66666666",
		"max_num_vf_dynamic_msix": "0x7777", "min_num_vf_dynamic_msix": "0x0888",
		"max_num_pf_msix": "0x0999", "virtio_queue_type": 3, "event_mode": 7,
		"doorbell_bar_info": 0, "doorbell_bar_num": 5, "doorbell_bar_offset": "0x1000"}}})");
	ASSERT_NE(open(), nullptr);

	const plix_virtio_caps &c = sctx_->virtio_net_caps;
	EXPECT_EQ(c.max_emulated_virtqs, 0xabcdefu);
	EXPECT_EQ(c.max_tunnel_desc, 0x1234);
	EXPECT_TRUE(c.dirty_byte_map);
	EXPECT_TRUE(c.queue_period_upon_cqe);
	EXPECT_TRUE(c.queue_period_upon_event);
	EXPECT_TRUE(c.vnet_modify_ext);
	EXPECT_TRUE(c.virtio_net_q_addr_modify);
	EXPECT_TRUE(c.virtio_q_index_modify);
	EXPECT_TRUE(c.dynamic_vf_db_control);
	EXPECT_EQ(c.max_num_pf_admin_vq, 9);
	EXPECT_EQ(c.emulated_dev_db_cq_map, 1);
	EXPECT_EQ(c.emulated_dev_eq, 1);
	EXPECT_EQ(c.virtio_q_cfg_v2, 1);
	EXPECT_EQ(c.umem_1_buffer_param_a, 0x11111111u);
	EXPECT_EQ(c.umem_1_buffer_param_b, 0x22222222u);
	EXPECT_EQ(c.umem_2_buffer_param_a, 0x33333333u);
	EXPECT_EQ(c.umem_2_buffer_param_b, 0x44444444u);
	EXPECT_EQ(c.umem_3_buffer_param_a, 0x55555555u);
	EXPECT_EQ(c.umem_3_buffer_param_b, 0x66666666u);
	EXPECT_EQ(c.max_num_vf_dynamic_msix, 0x7777);
	EXPECT_EQ(c.min_num_vf_dynamic_msix, 0x0888);
	EXPECT_EQ(c.max_num_pf_msix, 0x0999);
	// Type 3 has both queue-type bits and mode 7 has all three event-mode bits; the next test sets
	// single bits to tell them apart.
	EXPECT_EQ(c.supported_types, PLIX_VIRTQ_TYPE_SPLIT | PLIX_VIRTQ_TYPE_PACKED);
	EXPECT_EQ(c.event_modes,
		  PLIX_VIRTQ_EVENT_MODE_NO_MSIX | PLIX_VIRTQ_EVENT_MODE_QP | PLIX_VIRTQ_EVENT_MODE_MSIX);
	// Doorbell BAR fields are taken only when doorbell_bar_info says so.
	EXPECT_FALSE(c.doorbell_bar_info);
	EXPECT_EQ(c.doorbell_bar_num, 0);
	EXPECT_EQ(c.doorbell_bar_offset, 0u);
}

TEST_F(ContextTest, QueueTypesAndEventModesSeparately)
{
	// One bit in each mask: 2 must give packed alone and 4 must give MSI-X alone, which the full
	// masks of the previous test could not show.
	set_cap("virtio_net", "virtio_queue_type", "2");
	set_cap("virtio_net", "event_mode", "4");
	ASSERT_NE(open(), nullptr);
	EXPECT_EQ(sctx_->virtio_net_caps.supported_types, PLIX_VIRTQ_TYPE_PACKED);
	EXPECT_EQ(sctx_->virtio_net_caps.event_modes, PLIX_VIRTQ_EVENT_MODE_MSIX);
}

TEST_F(ContextTest, DoorbellBarTakenWhenAdvertised)
{
	set_cap("virtio_net", "doorbell_bar_info", "1");
	set_cap("virtio_net", "doorbell_bar_num", "5");
	// The raw string keeps the inner quotes, so the value reaches the configuration as a JSON
	// string. All 64 bits are in use, so a read of only 32 would be noticed.
	set_cap("virtio_net", "doorbell_bar_offset", R"("0x0123456789abcdef")");
	ASSERT_NE(open(), nullptr);
	EXPECT_TRUE(sctx_->virtio_net_caps.doorbell_bar_info);
	EXPECT_EQ(sctx_->virtio_net_caps.doorbell_bar_num, 5);
	EXPECT_EQ(sctx_->virtio_net_caps.doorbell_bar_offset, 0x0123456789abcdefULL);
}

// Every capability that maps to a feature bit, off.
constexpr const char *kNoFeatureCaps = R"({"capabilities": {"virtio_net": {
	"virtio_version_1_0": 0, "mrg_rxbuf": 0, "tso_ipv4": 0, "tso_ipv6": 0, "tx_csum": 0, "rx_csum": 0,
	"desc_tunnel_offload_type": 0, "device_features_bits_mask_2": 0}}})";

TEST_F(ContextTest, CapabilityBitsToFeatureBits)
{
	// Each row turns on one capability and names the number of the single feature bit expected
	// from it. The last two rows use the same mask field: value 4 must give bit 57 and value 2
	// must give bit 63.
	struct Case {
		const char *field;
		const char *value;
		unsigned feature;
	} cases[] = {
		{"virtio_version_1_0", "1", 32},           // VERSION_1
		{"mrg_rxbuf", "1", 15},                    // MRG_RXBUF
		{"tso_ipv4", "1", 11},                     // HOST_TSO4
		{"tso_ipv6", "1", 12},                     // HOST_TSO6
		{"tx_csum", "1", 0},                       // CSUM
		{"rx_csum", "1", 1},                       // GUEST_CSUM
		{"desc_tunnel_offload_type", "1", 17},     // CTRL_VQ
		{"device_features_bits_mask_2", "4", 57},  // bit 2: HASH_REPORT
		{"device_features_bits_mask_2", "2", 63},  // bit 1: SPEED_DUPLEX
	};
	for (const Case &c : cases) {
		SCOPED_TRACE(testing::Message() << c.field << " = " << c.value);
		restart();
		// All mapped capabilities go off first and one comes back on, in that order; the reverse
		// would wipe the one under test. The exact comparison then also catches extra bits:
		// mrg_rxbuf alone must give 1 << 15, which is 0x8000.
		patch(kNoFeatureCaps);
		set_cap("virtio_net", c.field, c.value);
		ASSERT_NE(open(), nullptr);
		EXPECT_EQ(sctx_->virtio_net_caps.features, 1ULL << c.feature);
	}
}

TEST_F(ContextTest, NoCapabilityBitsNoFeatures)
{
	patch(kNoFeatureCaps);
	// 0xfff9 is 0xffff without the values 2 and 4, the two mask bits that the table above maps to
	// features.
	set_cap("virtio_net", "device_features_bits_mask_2", "\"0xfff9\""); // every other bit of the mask
	ASSERT_NE(open(), nullptr);
	EXPECT_EQ(sctx_->virtio_net_caps.features, 0u);
}

TEST_F(ContextTest, HotplugCapabilities)
{
	// The two host-awareness fields are masks of device types, and 2 is the virtio-net bit; the
	// context reduces each of them to a flag.
	patch(R"({"capabilities": {"hotplug": {"max_hotplug_devices": 16, "log_max_bar_size": 12,
		"max_total_vfs": 1000, "pci_hotplug_state_change": 1, "virtio_transitional_device_hotplug": 1,
		"hot_plug_unplug_host_awareness_device_types_supported": 2,
		"hot_plug_unplug_host_aware_ab_device_types_supported": 2}}})");
	ASSERT_NE(open(), nullptr);

	const plix_hotplug_context &h = sctx_->hotplug;
	EXPECT_EQ(h.supported_types, PLIX_VIRTIO_NET);
	EXPECT_EQ(h.max_devices, 16);
	EXPECT_EQ(h.log_max_bar_size, 12);
	EXPECT_EQ(h.max_total_vfs, 1000);
	EXPECT_TRUE(h.pci_hotplug_state_change);
	EXPECT_TRUE(h.virtio_transitional_device_hotplug);
	EXPECT_TRUE(h.hot_plug_unplug_host_awareness_supported);
	EXPECT_TRUE(h.hot_plug_unplug_host_aware_ab_supported);
}

TEST_F(ContextTest, HotplugTypesOtherThanVirtioNet)
{
	// 0xfffd sets every bit of the 16 except the virtio-net one, so a check for a nonzero mask,
	// instead of for that bit, would fail here.
	patch(R"({"capabilities": {"hotplug": {"hotplug_device_types_supported": "0xfffd",
		"hot_plug_unplug_host_awareness_device_types_supported": "0xfffd",
		"hot_plug_unplug_host_aware_ab_device_types_supported": "0xfffd"}}})");
	ASSERT_NE(open(), nullptr);
	EXPECT_EQ(sctx_->hotplug.supported_types, 0);
	EXPECT_FALSE(sctx_->hotplug.hot_plug_unplug_host_awareness_supported);
	EXPECT_FALSE(sctx_->hotplug.hot_plug_unplug_host_aware_ab_supported);
}

// How opening fails, and that it releases what it made.
TEST_F(ContextTest, OpenFailures)
{
	struct Case {
		const char *what;
		// Runs before the card starts, because it changes the configuration the card is started
		// with. Either step may be null.
		void (*arrange)(ContextTest &t);
		void (*act)(ContextTest &t); // after the card started, before plix_open
		int err;
	} cases[] = {
		{"device does not open", nullptr, [](ContextTest &t) { ASSERT_EQ(t.card_->stop(), 0); }, EAGAIN},
		{"general capabilities fail", nullptr,
		 [](ContextTest &t) { ASSERT_TRUE(t.card_->inject_fault(OP_QUERY_HCA_CAP, 0x4, 0x1, 1, CAP_GENERAL)); },
		 EAGAIN},
		{"not an emulation manager",
		 [](ContextTest &t) { t.set_cap("general", "virtio_net_device_emulation_manager", "0"); }, nullptr,
		 EINVAL},
		{"no virtio-net emulation objects",
		 [](ContextTest &t) { t.set_cap("general", "general_obj_types", "[20]"); }, nullptr, EINVAL},
		{"virtio-net capabilities fail", nullptr,
		 [](ContextTest &t) {
			 ASSERT_TRUE(t.card_->inject_fault(OP_QUERY_HCA_CAP, 0x4, 0x1, 1, CAP_VIRTIO_NET));
		 },
		 EINVAL},
		{"hotplug capabilities fail", nullptr,
		 [](ContextTest &t) { ASSERT_TRUE(t.card_->inject_fault(OP_QUERY_HCA_CAP, 0x4, 0x1, 1, CAP_HOTPLUG)); },
		 EINVAL},
		{"function list fails", nullptr,
		 [](ContextTest &t) { ASSERT_TRUE(t.card_->inject_fault(OP_QUERY_EMULATED_FUNCTIONS_INFO, 0x5, 0x1)); },
		 EIO},
		{"function list fails with another errno: that errno", nullptr,
		 [](ContextTest &t) {
			 // The last argument replaces the errno of the failed call. The row before has the
			 // same status without it and ends in EIO, so the two together show that the errno is
			 // passed on and not fixed.
			 ASSERT_TRUE(t.card_->inject_fault(OP_QUERY_EMULATED_FUNCTIONS_INFO, 0x5, 0x1, 1, {}, ENOTCONN));
		 },
		 ENOTCONN},
		{"more functions than PF slots",
		 [](ContextTest &t) {
			 // Five functions against a table of four slots, so the list is refused rather than
			 // cut short.
			 for (uint16_t i = 0; i < 5; i++)
				 t.add_pf(static_cast<uint16_t>(0x100 + i), static_cast<uint16_t>(0x10 + i));
		 },
		 nullptr, EINVAL},
		{"count beyond the output",
		 [](ContextTest &t) {
			 // One slot: room for three entries, and four functions.
			 t.set_cap("virtio_net", "max_emulated_devices", "1");
			 for (uint16_t i = 0; i < 4; i++)
				 t.add_pf(static_cast<uint16_t>(0x100 + i), static_cast<uint16_t>(0x10 + i));
		 },
		 nullptr, EINVAL},
	};
	for (const Case &c : cases) {
		SCOPED_TRACE(c.what);
		// Each case needs its own card: one case stops it and others change its capabilities, and
		// neither may carry over into the next row.
		restart();
		if (c.arrange)
			c.arrange(*this);
		ASSERT_TRUE(start_card());
		if (c.act)
			c.act(*this);
		// Cleared so that a value left by an earlier call cannot satisfy the check below.
		errno = 0;
		EXPECT_EQ(try_open(), nullptr);
		EXPECT_EQ(errno, c.err);
		// Each device handle that was opened must be closed again on the failure path. When the
		// device itself does not open, both counts may simply be equal without any handle to
		// release.
		EXPECT_EQ(fw_opens().closed, fw_opens().opened);
	}
}

TEST_F(ContextTest, DeviceOfAnotherProviderIsNotSupported)
{
	ASSERT_TRUE(start_card());
	// Its address serves as a device pointer that no library handed out. The refusal has to come
	// before the device is opened and before any mailbox is sent, which the last two checks prove.
	long storage = 0; // not a device of the card's library
	errno = 0;
	EXPECT_EQ(plix_open(reinterpret_cast<ibv_device *>(&storage)), nullptr);
	EXPECT_EQ(errno, EOPNOTSUPP);
	EXPECT_EQ(fw_opens().opened, 0);
	EXPECT_TRUE(fw_records().empty());
}

TEST_F(ContextTest, FailedCommandLogsTheUniformLine)
{
	ASSERT_TRUE(start_card());
	// The syndrome is given with leading zeros and must be logged without them, as 0xc0ffee. The
	// ret(-5) in the line is -EIO.
	ASSERT_TRUE(card_->inject_fault(OP_QUERY_HCA_CAP, 0x4, 0x00c0ffee, 1, CAP_GENERAL));
	EXPECT_EQ(try_open(), nullptr);
	EXPECT_TRUE(zarnik_test::syslog_contains(
		"devx general cmd failed, opcode(0x100) op_mod(0x0) ret(-5) errno(Input/output error) "
		"status(0x4) syndrome(0xc0ffee)"));
}

TEST_F(ContextTest, AllocationFailuresReportNoMemory)
{
	add_pf(0x100, 0x11);
	ASSERT_TRUE(start_card());
	// The context, the PF table and the function list output.
	for (size_t bytes : {sizeof(plix_context), 4 * sizeof(plix_pci), size_t{(4 + 2) * 8}}) {
		SCOPED_TRACE(bytes);
		// The callback is an open that succeeds; the failure is armed for the open after it. The
		// third size is (4 + 2) * 8 = 48 bytes: four slots and two spare entries of 8 bytes each.
		ASSERT_TRUE(fail_alloc(bytes, [this] { EXPECT_NE(try_open(), nullptr); }));
		fw_clear();
		errno = 0;
		EXPECT_EQ(try_open(), nullptr);
		EXPECT_EQ(errno, ENOMEM);
		// One hit proves that the open failed on the intended allocation and not for some other
		// reason.
		EXPECT_EQ(zarnik_stub_plix_calloc.hits(), 1u);
		EXPECT_EQ(fw_opens().closed, fw_opens().opened);
		// Without the reset the failure could still be armed when the next size makes its
		// successful open.
		zarnik_stub_plix_calloc.reset();
	}
}

TEST_F(ContextTest, VuidQueryFailureStillOpens)
{
	add_pf(0x100, 0x11, "VUID-1");
	ASSERT_TRUE(start_card());
	// This page only tells whether VUIDs can be queried, so its failure is not fatal: the context
	// opens, the support flag stays off, no VUID query is sent and the name stays empty.
	ASSERT_TRUE(card_->inject_fault(OP_QUERY_HCA_CAP, 0x4, 0x1, 1, CAP_GENERAL_2));
	ASSERT_NE(open(), nullptr);
	EXPECT_FALSE(sctx_->vuid_supported);
	EXPECT_STREQ(sctx_->virtio_net_pfs.pfs[0].vuid, "");
	EXPECT_TRUE(fw_find(OP_QUERY_VUID).empty());
}

TEST_F(ContextTest, PfTableFromFirmwareList)
{
	// The fourth argument is the VF limit. The second function leaves it out, which must show as
	// max_num_vfs_valid being false and not as a valid limit of 0.
	add_pf(0x8100, 0x13, "MT2306XZ00ABVNETS0D0F1", 64);
	add_pf(0x8109, 0x17, "MT2306XZ00ABVNETS0D0F2");
	ASSERT_NE(open(), nullptr);

	const plix_pfs_ctx &t = sctx_->virtio_net_pfs;
	ASSERT_EQ(t.max_pfs, 4);
	// Opening leaves the table dirty even though both functions have a bus address; the first
	// plix_get_pf_list refreshes it and clears the flag.
	EXPECT_TRUE(t.dirty);
	EXPECT_EQ(t.pf_mac, 0u);

	const plix_pci &pf0 = t.pfs[0];
	EXPECT_EQ(pf0.sctx, sctx_);
	EXPECT_EQ(pf0.type, PLIX_VIRTIO_NET_PF);
	EXPECT_TRUE(pf0.plugged);
	EXPECT_FALSE(pf0.hotplugged);
	EXPECT_EQ(pf0.id, 0);
	EXPECT_EQ(pf0.pci_bdf, 0x8100);
	EXPECT_STREQ(pf0.pci_number, "81:00.0");
	EXPECT_EQ(pf0.mpci.vhca_id, 0x13);
	EXPECT_TRUE(pf0.max_num_vfs_valid);
	EXPECT_EQ(pf0.max_num_vfs, 64);
	EXPECT_STREQ(pf0.vuid, "MT2306XZ00ABVNETS0D0F1");
	EXPECT_EQ(pf0.num_vfs, 0);
	EXPECT_EQ(pf0.vfs, nullptr);

	const plix_pci &pf1 = t.pfs[1];
	// 0x8109 splits into bus 0x81 and low byte 0x09, whose upper five bits give device 1 and lower
	// three bits function 1.
	EXPECT_STREQ(pf1.pci_number, "81:01.1");
	EXPECT_FALSE(pf1.max_num_vfs_valid);
	EXPECT_EQ(pf1.max_num_vfs, 0);
	EXPECT_STREQ(pf1.vuid, "MT2306XZ00ABVNETS0D0F2");

	// Slots without a function are still prepared with context, type and index, so they can be
	// listed and plugged later; a vhca_id of -1 marks them as empty.
	for (int i = 2; i < 4; i++) {
		EXPECT_EQ(t.pfs[i].sctx, sctx_);
		EXPECT_EQ(t.pfs[i].type, PLIX_VIRTIO_NET_PF);
		EXPECT_EQ(t.pfs[i].id, i);
		EXPECT_FALSE(t.pfs[i].plugged);
		EXPECT_EQ(t.pfs[i].mpci.vhca_id, -1);
	}

	// The list request: op_mod 1, 16-byte input, room for max_pfs + 2 entries.
	auto q = fw_find(OP_QUERY_EMULATED_FUNCTIONS_INFO);
	ASSERT_EQ(q.size(), 1u);
	EXPECT_EQ(q[0].op_mod(), 1);
	EXPECT_EQ(q[0].in.size(), 16u);
	// Four slots plus two, at 8 bytes each, make 48.
	EXPECT_EQ(q[0].outlen, 48u);
	// The VUID request names the function.
	auto v = fw_find(OP_QUERY_VUID);
	ASSERT_EQ(v.size(), 2u);
	EXPECT_EQ(v[0].in.size(), 16u);
	// 64 bytes come before the names and one name entry takes 128.
	EXPECT_EQ(v[0].outlen, 192u);
	// Bits 112 to 127 are the last two bytes of the 16-byte request.
	EXPECT_EQ(v[0].field(112, 16), 0x13u);
	EXPECT_EQ(v[1].field(112, 16), 0x17u);
}

TEST_F(ContextTest, ZeroPfs)
{
	// With no slots there is no table to allocate and nothing to ask, so the open succeeds with a
	// null table, and listing returns 0 without sending a query.
	set_cap("virtio_net", "max_emulated_devices", "0");
	ASSERT_NE(open(), nullptr);
	EXPECT_EQ(sctx_->virtio_net_pfs.max_pfs, 0);
	EXPECT_EQ(sctx_->virtio_net_pfs.pfs, nullptr);
	EXPECT_FALSE(sctx_->virtio_net_pfs.dirty);
	plix_pci *list[1] = {};
	EXPECT_EQ(plix_get_pf_list(sctx_, PLIX_VIRTIO_NET, list), 0);
	EXPECT_TRUE(fw_find(OP_QUERY_EMULATED_FUNCTIONS_INFO).empty());
}

// What the card answers for a function's VUID: its own entry, none, or (a
// card can, the simulator does not) a full 128-byte entry or two entries.
uint16_t g_vuid_entries;
bool g_vuid_full;
// Installed through fw_edit_answers, it changes the card's answer before the library reads it.
// Answers to other opcodes pass untouched, and the length check keeps the write of 128 bytes at
// offset 64 within the 192 bytes.
void edit_vuid_answer(const FwRecord &sent, void *out, size_t outlen, int *)
{
	if (sent.opcode() != OP_QUERY_VUID || outlen < 192)
		return;
	// Fills the entry to its last byte, so the name arrives without a terminating zero and the
	// library has to add one itself.
	if (g_vuid_full)
		memset(static_cast<uint8_t *>(out) + 64, 'V', 128);
	// The entry count is the 16-bit field at bit 496, bytes 62 and 63, right before the first
	// entry. A setting of 0 keeps the card's own count.
	if (g_vuid_entries)
		qorsim::bits_set(out, outlen, 496, 16, g_vuid_entries);
}

TEST_F(ContextTest, VuidEdgeCases)
{
	struct Case {
		const char *what;
		const char *vuid;
		bool full;
		uint16_t entries; // 0: as the card answers
		const char *expect;
		const char *log;
	} cases[] = {
		{"one entry", "ABC", false, 0, "ABC", nullptr},
		{"a full entry is cut to 127 characters", "ABC", true, 0, nullptr, nullptr},
		{"two entries", "ABC", false, 2, "", "Failed to set vuid.\n"},
		{"no entry", "", false, 0, "", "Failed to set vuid.\n"},
	};
	for (const Case &c : cases) {
		SCOPED_TRACE(c.what);
		restart();
		// The hook reads its settings from globals, so both are set for every row before the open
		// that triggers the query.
		add_pf(0x100, 0x11, c.vuid);
		g_vuid_full = c.full;
		g_vuid_entries = c.entries;
		fw_edit_answers(edit_vuid_answer);
		const bool opened = open() != nullptr;
		// The hook is removed before the assertion, because a failed ASSERT leaves the test at
		// once and the hook would then edit the answers of later tests.
		fw_edit_answers(nullptr);
		ASSERT_TRUE(opened);
		// A null `expect` stands for the full entry: 127 characters, since the last of the 128
		// bytes holds the terminator.
		const std::string expect = c.expect ? c.expect : std::string(127, 'V');
		EXPECT_EQ(std::string(sctx_->virtio_net_pfs.pfs[0].vuid), expect);
		if (c.log) {
			EXPECT_TRUE(zarnik_test::syslog_contains(c.log));
		}
	}
}

TEST_F(ContextTest, VuidCommandFailure)
{
	add_pf(0x100, 0x11, "ABC");
	ASSERT_TRUE(start_card());
	// The query for the name is optional for the open: its failure is logged by both the command
	// layer and the caller, and the function stays usable with an empty name.
	ASSERT_TRUE(card_->inject_fault(OP_QUERY_VUID, 0x3, 0x1));
	ASSERT_NE(open(), nullptr);
	EXPECT_STREQ(sctx_->virtio_net_pfs.pfs[0].vuid, "");
	EXPECT_TRUE(zarnik_test::syslog_contains("Query functions info failed, ret:-5\n"));
	EXPECT_TRUE(zarnik_test::syslog_contains("devx general cmd failed, opcode(0xb22)"));
}

TEST_F(ContextTest, GetPfListRefreshesOnceAndOnlyForVirtioNet)
{
	add_pf(0x100, 0x11);
	add_pf(0x108, 0x12);
	ASSERT_NE(open(), nullptr);
	plix_pci *list[4] = {};

	// Any type other than virtio-net has no table here, so the call returns 0 and leaves the
	// caller's list as it was.
	EXPECT_EQ(plix_get_pf_list(sctx_, static_cast<plix_emulation_type>(1), list), 0);
	EXPECT_EQ(list[0], nullptr);

	// The return value counts slots, not functions: two functions are present, yet all four slots
	// are listed, the empty ones included. The caller's array needs room for max_pfs pointers.
	EXPECT_EQ(plix_get_pf_list(sctx_, PLIX_VIRTIO_NET, list), 4);
	for (int i = 0; i < 4; i++)
		EXPECT_EQ(list[i], &sctx_->virtio_net_pfs.pfs[i]);
	// Every plugged PF has a bus address: the table is clean now.
	EXPECT_FALSE(sctx_->virtio_net_pfs.dirty);
	// The refresh above has cleaned the table, so the second call must answer from memory and
	// leave this count unchanged.
	const size_t queries = fw_find(OP_QUERY_EMULATED_FUNCTIONS_INFO).size();
	EXPECT_EQ(plix_get_pf_list(sctx_, PLIX_VIRTIO_NET, list), 4);
	EXPECT_EQ(fw_find(OP_QUERY_EMULATED_FUNCTIONS_INFO).size(), queries);
}

TEST_F(ContextTest, GetPfListRefreshFailuresKeepMaxPfs)
{
	add_pf(0, 0x11); // bus address not assigned yet
	ASSERT_NE(open(), nullptr);
	plix_pci *list[4] = {};

	ASSERT_TRUE(card_->inject_fault(OP_QUERY_EMULATED_FUNCTIONS_INFO, 0x4, 0x1));
	// A failed refresh shows only in the log. The call still returns the four slots with what was
	// known before and keeps the table dirty, so that a later call tries again.
	EXPECT_EQ(plix_get_pf_list(sctx_, PLIX_VIRTIO_NET, list), 4);
	EXPECT_TRUE(zarnik_test::syslog_contains("query functions info failed, ret:-5\n\n"));
	EXPECT_TRUE(sctx_->virtio_net_pfs.dirty);

	// The table stays dirty, so every call asks again: the first allocation
	// of the next call is its output.
	ASSERT_TRUE(fail_alloc((4 + 2) * 8, [&] { plix_get_pf_list(sctx_, PLIX_VIRTIO_NET, list); }));
	EXPECT_EQ(plix_get_pf_list(sctx_, PLIX_VIRTIO_NET, list), 4);
	EXPECT_EQ(zarnik_stub_plix_calloc.hits(), 1u);
	EXPECT_TRUE(zarnik_test::syslog_contains("alloc memory for output structure failed\n\n"));
	EXPECT_TRUE(sctx_->virtio_net_pfs.dirty);
}

TEST_F(ContextTest, UpdatePciBdf)
{
	add_pf(0x100, 0x11);
	ASSERT_NE(open(), nullptr);
	plix_pci *pf = &sctx_->virtio_net_pfs.pfs[0];

	// The same address as before: no change, so nothing may be logged.
	plix_update_pci_bdf(pf, 0x100);
	EXPECT_FALSE(zarnik_test::syslog_contains("pci_bdf changed"));

	// 0xa3ff is bus 0xa3 with all low bits set, the largest device (0x1f) and function (7), so
	// each part of the printed address is checked at its limit.
	plix_update_pci_bdf(pf, 0xa3ff);
	EXPECT_EQ(pf->pci_bdf, 0xa3ff);
	EXPECT_STREQ(pf->pci_number, "a3:1f.7");
	char line[128];
	// The line has both addresses, so the library must take the old text, 01:00.0, before it
	// overwrites pci_number.
	snprintf(line, sizeof(line), "sctx:%p pci function(0) pci_bdf changed from:01:00.0 to:a3:1f.7\n\n",
		 (void *)sctx_);
	EXPECT_TRUE(zarnik_test::syslog_contains(line));
}

} // namespace
} // namespace plix_test
