// Capability pages and the emulated-function list as the firmware answers them.
#include "sim_fixture.h"

namespace qorsim_test {
namespace {

constexpr uint16_t kQueryHcaCap = 0x100;
constexpr uint16_t kQueryEmulatedFunctions = 0xb03;
constexpr size_t kCapOut = 16 + 4096;

// A capability field read back from output byte 16 on.
uint64_t cap(const Mailbox &m, uint32_t off, uint32_t width)
{
	return m.get(128 + off, width);
}

class QorsimCaps : public SimTest {};

TEST_F(QorsimCaps, DeviceListShowsTheConfiguredDevices)
{
	int num = 0;
	struct ibv_device **list = ibv_get_device_list(&num);
	ASSERT_NE(list, nullptr);
	std::vector<std::string> names;
	for (int i = 0; i < num; i++) {
		if (qor5dv_is_supported(list[i]))
			names.push_back(ibv_get_device_name(list[i]));
	}
	EXPECT_EQ(list[num], nullptr);
	ibv_free_device_list(list);
	EXPECT_EQ(names, (std::vector<std::string>{"qor5_0", "qor5_1", "qor5_bond_0"}));
}

TEST_F(QorsimCaps, GeneralCapabilities)
{
	Mailbox m = cmd(mailbox_in(kQueryHcaCap, 0x0, 16), kCapOut);
	ASSERT_EQ(m.ret, 0);
	EXPECT_EQ(m.status(), 0);
	EXPECT_EQ(cap(m, 217, 1), 1u); /* virtio-net emulation manager */
	EXPECT_EQ(cap(m, 244, 1), 1u); /* hotplug manager */
	EXPECT_EQ(cap(m, 296, 1), 1u);
	const uint64_t types = cap(m, 1024, 64);
	EXPECT_EQ(types, (1ull << 13) | (1ull << 20) | (1ull << 21) | (1ull << 28) | (1ull << 43) | (1ull << 50));
	EXPECT_EQ(cap(m, 48, 16), 0u); /* qor5_0's vhca id */
	/* Bytes the page does not use stay zero and the header carries no error. */
	EXPECT_EQ(m.get(32, 32), 0u);
}

TEST_F(QorsimCaps, EachDeviceReportsItsOwnVhcaId)
{
	struct ibv_context *bond = open_devx("qor5_bond_0");
	ASSERT_NE(bond, nullptr);
	Mailbox m = run_cmd(bond, mailbox_in(kQueryHcaCap, 0x1, 16), kCapOut);
	EXPECT_EQ(m.ret, 0);
	EXPECT_EQ(cap(m, 48, 16), 2u);
	EXPECT_EQ(ibv_close_device(bond), 0);
}

TEST_F(QorsimCaps, VirtioNetHotplugAndGeneral2Pages)
{
	Mailbox v = cmd(mailbox_in(kQueryHcaCap, 0x2c, 16), kCapOut);
	ASSERT_EQ(v.ret, 0);
	EXPECT_EQ(cap(v, 128, 8), 4u);    /* max_emulated_devices: 2 static PFs + 2 slots */
	EXPECT_EQ(cap(v, 136, 24), 256u); /* max_num_virtio_queues */
	EXPECT_EQ(cap(v, 32, 16), 6u);    /* max_tunnel_desc */
	EXPECT_EQ(cap(v, 2, 1), 1u);      /* virtio_version_1_0 */
	EXPECT_EQ(cap(v, 24, 8), 3u);     /* split and packed */
	EXPECT_EQ(cap(v, 496, 16), 258u); /* max_num_pf_msix */

	Mailbox h = cmd(mailbox_in(kQueryHcaCap, 0x30, 16), kCapOut);
	ASSERT_EQ(h.ret, 0);
	EXPECT_EQ(cap(h, 0, 16), 2u);   /* virtio-net functions can be hot-plugged */
	EXPECT_EQ(cap(h, 24, 8), 2u);   /* two slots */
	EXPECT_EQ(cap(h, 48, 16), 64u); /* max_total_vfs */
	EXPECT_EQ(cap(h, 32, 1), 1u);

	Mailbox g2 = cmd(mailbox_in(kQueryHcaCap, 0x40, 16), kCapOut);
	ASSERT_EQ(g2.ret, 0);
	EXPECT_EQ(cap(g2, 146, 1), 1u); /* query_vuid */
}

TEST_F(QorsimCaps, StaticPfsAreListed)
{
	Mailbox m = cmd(mailbox_in(kQueryEmulatedFunctions, 1, 16), (4 + 2) * 8);
	ASSERT_EQ(m.ret, 0);
	ASSERT_EQ(m.get(112, 16), 2u);
	/* Entry 0 at byte 16, entry 1 at byte 24. */
	EXPECT_EQ(m.get(128 + 0, 16), 0x8100u);
	EXPECT_EQ(m.get(128 + 16, 16), 16u);
	EXPECT_EQ(m.get(128 + 32, 1), 0u); /* not hot-plugged */
	EXPECT_EQ(m.get(128 + 33, 1), 1u);
	EXPECT_EQ(m.get(128 + 48, 16), 8u);
	EXPECT_EQ(m.get(192 + 0, 16), 0x8101u);
	EXPECT_EQ(m.get(192 + 16, 16), 17u);
}

} // namespace
} // namespace qorsim_test
