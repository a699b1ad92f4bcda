// Opening the emulation context against capability pages.
#include <cerrno>
#include <cstring>

#include "plix_fixture.h"

namespace plix_test {
namespace {

using ContextTest = PlixTest;

TEST_F(ContextTest, OpensWithFirmwareAccessAndReadsGeneralCapabilities)
{
	fw_->set_cap(CAP_GENERAL, 1024, 64, (1ULL << 20) | (1ULL << 21) | (1ULL << 28));
	fw_->set_cap(CAP_GENERAL, 296, 1, 1); // resources on the manager
	fw_->set_cap(CAP_GENERAL, 388, 1, 1); // modify_rq_counters_set_id
	ASSERT_NE(open(), nullptr);

	EXPECT_EQ(fw_->open_flags, 1u);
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
	fw_->set_cap(CAP_GENERAL, 1024, 64, 1ULL << 21); // no hotplug object, no counters
	fw_->set_cap(CAP_GENERAL_2, 146, 1, 0);
	ASSERT_NE(open(), nullptr);

	EXPECT_TRUE(sctx_->mctx.virtio_net_need_tunnel);
	EXPECT_FALSE(sctx_->hotplug_supported);
	EXPECT_FALSE(sctx_->virtio_net_caps.virtio_q_counters);
	EXPECT_FALSE(sctx_->rq_cnt_set_id_supported);
	EXPECT_FALSE(sctx_->vuid_supported);
	// Without hot-plug support its page is never read.
	for (const auto &c : fw_->commands(OP_QUERY_HCA_CAP))
		EXPECT_NE(c.op_mod, CAP_HOTPLUG);
}

TEST_F(ContextTest, VirtioNetCapabilityFields)
{
	struct {
		size_t bit;
		unsigned width;
		uint64_t value;
	} fields[] = {
		{136, 24, 0xabcdef}, {32, 16, 0x1234},   {48, 1, 1},          {49, 1, 1},          {50, 1, 1},
		{56, 1, 1},          {57, 1, 1},         {58, 1, 1},          {209, 1, 1},         {216, 4, 0x9},
		{221, 1, 1},         {222, 1, 1},        {223, 1, 1},         {256, 32, 0x11111111},
		{288, 32, 0x22222222}, {320, 32, 0x33333333}, {352, 32, 0x44444444}, {384, 32, 0x55555555},
		{416, 32, 0x66666666}, {448, 16, 0x7777}, {464, 16, 0x0888}, {496, 16, 0x0999},
		{24, 8, 0x3},        {16, 8, 0x7},
	};
	for (const auto &f : fields)
		fw_->set_cap(CAP_VIRTIO_NET, f.bit, f.width, f.value);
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
	fw_->set_cap(CAP_VIRTIO_NET, 24, 8, 0x2);
	fw_->set_cap(CAP_VIRTIO_NET, 16, 8, 0x4);
	ASSERT_NE(open(), nullptr);
	EXPECT_EQ(sctx_->virtio_net_caps.supported_types, PLIX_VIRTQ_TYPE_PACKED);
	EXPECT_EQ(sctx_->virtio_net_caps.event_modes, PLIX_VIRTQ_EVENT_MODE_MSIX);
}

TEST_F(ContextTest, DoorbellBarTakenWhenAdvertised)
{
	fw_->set_cap(CAP_VIRTIO_NET, 220, 1, 1);
	fw_->set_cap(CAP_VIRTIO_NET, 213, 3, 5);
	fw_->set_cap(CAP_VIRTIO_NET, 64, 64, 0x0123456789abcdefULL);
	ASSERT_NE(open(), nullptr);
	EXPECT_TRUE(sctx_->virtio_net_caps.doorbell_bar_info);
	EXPECT_EQ(sctx_->virtio_net_caps.doorbell_bar_num, 5);
	EXPECT_EQ(sctx_->virtio_net_caps.doorbell_bar_offset, 0x0123456789abcdefULL);
}

TEST_F(ContextTest, CapabilityBitsToFeatureBits)
{
	struct Case {
		size_t cap_bit;
		unsigned width;
		uint64_t value;
		unsigned feature;
	} cases[] = {
		{2, 1, 1, 32},   // virtio_version_1_0 -> VERSION_1
		{13, 1, 1, 15},  // mrg_rxbuf -> MRG_RXBUF
		{3, 1, 1, 11},   // tso_ipv4 -> HOST_TSO4
		{4, 1, 1, 12},   // tso_ipv6 -> HOST_TSO6
		{5, 1, 1, 0},    // tx_csum -> CSUM
		{6, 1, 1, 1},    // rx_csum -> GUEST_CSUM
		{0, 1, 1, 17},   // desc_tunnel_offload_type -> CTRL_VQ
		{192, 16, 1u << 2, 57}, // device_features_bits_mask_2 bit 2 -> HASH_REPORT
		{192, 16, 1u << 1, 63}, // device_features_bits_mask_2 bit 1 -> SPEED_DUPLEX
	};
	for (const Case &c : cases) {
		SCOPED_TRACE(testing::Message() << "capability bit " << c.cap_bit << " value " << c.value);
		TearDown();
		SetUp();
		fw_->set_cap(CAP_VIRTIO_NET, c.cap_bit, c.width, c.value);
		ASSERT_NE(open(), nullptr);
		EXPECT_EQ(sctx_->virtio_net_caps.features, 1ULL << c.feature);
	}
}

TEST_F(ContextTest, NoCapabilityBitsNoFeatures)
{
	fw_->set_cap(CAP_VIRTIO_NET, 192, 16, 0xfff9); // every other bit of the mask
	ASSERT_NE(open(), nullptr);
	EXPECT_EQ(sctx_->virtio_net_caps.features, 0u);
}

TEST_F(ContextTest, HotplugCapabilities)
{
	fw_->set_cap(CAP_HOTPLUG, 24, 8, 16);
	fw_->set_cap(CAP_HOTPLUG, 16, 8, 12);
	fw_->set_cap(CAP_HOTPLUG, 48, 16, 1000);
	fw_->set_cap(CAP_HOTPLUG, 32, 1, 1);
	fw_->set_cap(CAP_HOTPLUG, 33, 1, 1);
	fw_->set_cap(CAP_HOTPLUG, 112, 16, 1u << 1);
	fw_->set_cap(CAP_HOTPLUG, 144, 16, 1u << 1);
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
	fw_->set_cap(CAP_HOTPLUG, 0, 16, 0xfffd);
	fw_->set_cap(CAP_HOTPLUG, 112, 16, 0xfffd);
	fw_->set_cap(CAP_HOTPLUG, 144, 16, 0xfffd);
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
		void (*arrange)(FakeFw &fw);
		int err;
	} cases[] = {
		{"device not supported", [](FakeFw &fw) { fw.supported = false; }, EOPNOTSUPP},
		{"device does not open", [](FakeFw &fw) { fw.open_fails = true; }, EAGAIN},
		{"general capabilities fail", [](FakeFw &fw) { fw.fail(OP_QUERY_HCA_CAP, 0x4, 1, CAP_GENERAL); },
		 EAGAIN},
		{"not an emulation manager", [](FakeFw &fw) { fw.set_cap(CAP_GENERAL, 217, 1, 0); }, EINVAL},
		{"no virtio-net emulation objects",
		 [](FakeFw &fw) { fw.set_cap(CAP_GENERAL, 1024, 64, 1ULL << 20); }, EINVAL},
		{"virtio-net capabilities fail",
		 [](FakeFw &fw) { fw.fail(OP_QUERY_HCA_CAP, 0x4, 1, CAP_VIRTIO_NET); }, EINVAL},
		{"hotplug capabilities fail", [](FakeFw &fw) { fw.fail(OP_QUERY_HCA_CAP, 0x4, 1, CAP_HOTPLUG); },
		 EINVAL},
		{"function list fails", [](FakeFw &fw) { fw.fail(OP_QUERY_EMULATED_FUNCTIONS_INFO, 0x5); }, EIO},
		{"function list transport fails", [](FakeFw &fw) { fw.fail(OP_QUERY_EMULATED_FUNCTIONS_INFO, 0); },
		 EIO},
		{"more functions than PF slots",
		 [](FakeFw &fw) {
			 for (uint16_t i = 0; i < 5; i++)
				 fw.pfs.push_back(fw_function(static_cast<uint16_t>(0x100 + i), i));
		 },
		 EINVAL},
		{"count beyond the output",
		 [](FakeFw &fw) {
			 fw.pfs.push_back(fw_function(0x100, 1));
			 fw.reported_functions = 200;
		 },
		 EINVAL},
	};
	for (const Case &c : cases) {
		SCOPED_TRACE(c.what);
		TearDown();
		SetUp();
		c.arrange(*fw_);
		errno = 0;
		EXPECT_EQ(plix_open(device()), nullptr);
		EXPECT_EQ(errno, c.err);
		EXPECT_EQ(fw_->closed, fw_->opened);
	}
}

TEST_F(ContextTest, FailedCommandLogsTheUniformLine)
{
	fw_->fail(OP_QUERY_HCA_CAP, 0x4, 1, CAP_GENERAL, 0x00c0ffee);
	EXPECT_EQ(plix_open(device()), nullptr);
	EXPECT_TRUE(zarnik_test::syslog_contains(
		"devx general cmd failed, opcode(0x100) op_mod(0x0) ret(-5) errno(Input/output error) "
		"status(0x4) syndrome(0xc0ffee)"));
}

TEST_F(ContextTest, AllocationFailuresReportNoMemory)
{
	add_pf(0x100, 1);
	// The context, the PF table and the function list output.
	for (size_t bytes : {sizeof(plix_context), 4 * sizeof(plix_pci), size_t{(4 + 2) * 8}}) {
		SCOPED_TRACE(bytes);
		fail_alloc(bytes);
		errno = 0;
		EXPECT_EQ(plix_open(device()), nullptr);
		EXPECT_EQ(errno, ENOMEM);
		EXPECT_EQ(fw_->closed, fw_->opened);
		clear_alloc_failures();
	}
}

TEST_F(ContextTest, VuidQueryFailureStillOpens)
{
	add_pf(0x100, 1, "VUID-1");
	fw_->fail(OP_QUERY_HCA_CAP, 0x4, 1, CAP_GENERAL_2);
	ASSERT_NE(open(), nullptr);
	EXPECT_FALSE(sctx_->vuid_supported);
	EXPECT_STREQ(sctx_->virtio_net_pfs.pfs[0].vuid, "");
	EXPECT_TRUE(fw_->commands(OP_QUERY_VUID).empty());
}

TEST_F(ContextTest, PfTableFromFirmwareList)
{
	FwFunction pf = fw_function(0x8100, 3, "MT2306XZ00ABVNETS0D0F1");
	pf.max_vfs_valid = true;
	pf.max_vfs = 64;
	fw_->pfs.push_back(pf);
	fw_->pfs.push_back(fw_function(0x8109, 7, "MT2306XZ00ABVNETS0D0F2"));
	ASSERT_NE(open(), nullptr);

	const plix_pfs_ctx &t = sctx_->virtio_net_pfs;
	ASSERT_EQ(t.max_pfs, 4);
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
	EXPECT_EQ(pf0.mpci.vhca_id, 3);
	EXPECT_TRUE(pf0.max_num_vfs_valid);
	EXPECT_EQ(pf0.max_num_vfs, 64);
	EXPECT_STREQ(pf0.vuid, "MT2306XZ00ABVNETS0D0F1");
	EXPECT_EQ(pf0.num_vfs, 0);
	EXPECT_EQ(pf0.vfs, nullptr);

	const plix_pci &pf1 = t.pfs[1];
	EXPECT_STREQ(pf1.pci_number, "81:01.1");
	EXPECT_FALSE(pf1.max_num_vfs_valid);
	EXPECT_EQ(pf1.max_num_vfs, 0);
	EXPECT_STREQ(pf1.vuid, "MT2306XZ00ABVNETS0D0F2");

	for (int i = 2; i < 4; i++) {
		EXPECT_EQ(t.pfs[i].sctx, sctx_);
		EXPECT_EQ(t.pfs[i].type, PLIX_VIRTIO_NET_PF);
		EXPECT_EQ(t.pfs[i].id, i);
		EXPECT_FALSE(t.pfs[i].plugged);
		EXPECT_EQ(t.pfs[i].mpci.vhca_id, -1);
	}

	// The list request: op_mod 1, 16-byte input, room for max_pfs + 2 entries.
	auto q = fw_->commands(OP_QUERY_EMULATED_FUNCTIONS_INFO);
	ASSERT_EQ(q.size(), 1u);
	EXPECT_EQ(q[0].op_mod, 1);
	EXPECT_EQ(q[0].in.size(), 16u);
	EXPECT_EQ(q[0].outlen, 48u);
	// The VUID request names the function.
	auto v = fw_->commands(OP_QUERY_VUID);
	ASSERT_EQ(v.size(), 2u);
	EXPECT_EQ(v[0].in.size(), 16u);
	EXPECT_EQ(v[0].outlen, 192u);
	EXPECT_EQ(be_get(v[0].in.data(), 112, 16), 3u);
}

TEST_F(ContextTest, ZeroPfs)
{
	fw_->set_cap(CAP_VIRTIO_NET, 128, 8, 0);
	ASSERT_NE(open(), nullptr);
	EXPECT_EQ(sctx_->virtio_net_pfs.max_pfs, 0);
	EXPECT_EQ(sctx_->virtio_net_pfs.pfs, nullptr);
	EXPECT_FALSE(sctx_->virtio_net_pfs.dirty);
	plix_pci *list[1] = {};
	EXPECT_EQ(plix_get_pf_list(sctx_, PLIX_VIRTIO_NET, list), 0);
	EXPECT_TRUE(fw_->commands(OP_QUERY_EMULATED_FUNCTIONS_INFO).empty());
}

TEST_F(ContextTest, VuidEdgeCases)
{
	struct Case {
		const char *what;
		std::string vuid;
		std::optional<uint16_t> entries;
		const char *expect;
		const char *log;
	} cases[] = {
		{"one entry", "ABC", {}, "ABC", nullptr},
		{"a full entry is cut to 127 characters", std::string(128, 'V'), {}, nullptr, nullptr},
		{"two entries", "ABC", 2, "", "Failed to set vuid.\n"},
		{"no entry", "ABC", 0, "", "Failed to set vuid.\n"},
	};
	for (const Case &c : cases) {
		SCOPED_TRACE(c.what);
		TearDown();
		SetUp();
		add_pf(0x100, 1, c.vuid);
		fw_->vuid_entries = c.entries;
		ASSERT_NE(open(), nullptr);
		const std::string expect = c.expect ? c.expect : std::string(127, 'V');
		EXPECT_EQ(std::string(sctx_->virtio_net_pfs.pfs[0].vuid), expect);
		if (c.log) {
			EXPECT_TRUE(zarnik_test::syslog_contains(c.log));
		}
	}
}

TEST_F(ContextTest, VuidCommandFailure)
{
	add_pf(0x100, 1, "ABC");
	fw_->fail(OP_QUERY_VUID, 0x3);
	ASSERT_NE(open(), nullptr);
	EXPECT_STREQ(sctx_->virtio_net_pfs.pfs[0].vuid, "");
	EXPECT_TRUE(zarnik_test::syslog_contains("Query functions info failed, ret:-5\n"));
	EXPECT_TRUE(zarnik_test::syslog_contains("devx general cmd failed, opcode(0xb22)"));
}

TEST_F(ContextTest, GetPfListRefreshesOnceAndOnlyForVirtioNet)
{
	add_pf(0x100, 1);
	add_pf(0x108, 2);
	ASSERT_NE(open(), nullptr);
	plix_pci *list[4] = {};

	EXPECT_EQ(plix_get_pf_list(sctx_, static_cast<plix_emulation_type>(1), list), 0);
	EXPECT_EQ(list[0], nullptr);

	EXPECT_EQ(plix_get_pf_list(sctx_, PLIX_VIRTIO_NET, list), 4);
	for (int i = 0; i < 4; i++)
		EXPECT_EQ(list[i], &sctx_->virtio_net_pfs.pfs[i]);
	// Every plugged PF has a bus address: the table is clean now.
	EXPECT_FALSE(sctx_->virtio_net_pfs.dirty);
	const size_t queries = fw_->commands(OP_QUERY_EMULATED_FUNCTIONS_INFO).size();
	EXPECT_EQ(plix_get_pf_list(sctx_, PLIX_VIRTIO_NET, list), 4);
	EXPECT_EQ(fw_->commands(OP_QUERY_EMULATED_FUNCTIONS_INFO).size(), queries);
}

TEST_F(ContextTest, GetPfListRefreshFailuresKeepMaxPfs)
{
	add_pf(0, 1); // bus address not assigned yet
	ASSERT_NE(open(), nullptr);
	plix_pci *list[4] = {};

	fw_->fail(OP_QUERY_EMULATED_FUNCTIONS_INFO, 0x4);
	EXPECT_EQ(plix_get_pf_list(sctx_, PLIX_VIRTIO_NET, list), 4);
	EXPECT_TRUE(zarnik_test::syslog_contains("query functions info failed, ret:-5\n\n"));
	EXPECT_TRUE(sctx_->virtio_net_pfs.dirty);

	fail_alloc((4 + 2) * 8);
	EXPECT_EQ(plix_get_pf_list(sctx_, PLIX_VIRTIO_NET, list), 4);
	EXPECT_TRUE(zarnik_test::syslog_contains("alloc memory for output structure failed\n\n"));
	EXPECT_TRUE(sctx_->virtio_net_pfs.dirty);
}

TEST_F(ContextTest, UpdatePciBdf)
{
	add_pf(0x100, 1);
	ASSERT_NE(open(), nullptr);
	plix_pci *pf = &sctx_->virtio_net_pfs.pfs[0];

	plix_update_pci_bdf(pf, 0x100);
	EXPECT_FALSE(zarnik_test::syslog_contains("pci_bdf changed"));

	plix_update_pci_bdf(pf, 0xa3ff);
	EXPECT_EQ(pf->pci_bdf, 0xa3ff);
	EXPECT_STREQ(pf->pci_number, "a3:1f.7");
	char line[128];
	snprintf(line, sizeof(line), "sctx:%p pci function(0) pci_bdf changed from:01:00.0 to:a3:1f.7\n\n",
		 (void *)sctx_);
	EXPECT_TRUE(zarnik_test::syslog_contains(line));
}

} // namespace
} // namespace plix_test
