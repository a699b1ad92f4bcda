// A device's steering built on a real SF of the simulated card (added,
// activated and bound through the port-function family and the auxiliary-bus
// files, its verbs side opened), then a table of frames on the SF's wire, each
// expected on its RQ.
#include <gtest/gtest.h>

#include <infiniband/verbs.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include <qor5/qor5dv.h>
#include <qorsim_host/qorsim_host.h>

#include "steer_frames.h"
#include "vnet_devx_cmds/vnet_devx_cmds.h"
#include "vnet_flow_ctrl/vnet_flow_ctrl.h"
#include "vnet_sf_mgmt/vnet_port_ctx.h"
#include "vnet_sf_mgmt/vnet_sf_context.h"
#include "vnet_sf_mgmt/vnet_sf_prov.h"
#include "vnet_sf_mgmt/vnet_sf_shm.h"
#include "vnet_sf_mgmt/vnet_sf_sysfs.h"
#include "zarnik_test/card_rqs.h"
#include "zarnik_test/qorsim_daemon.h"
#include "zarnik_test/sandbox.h"
#include "zarnik_test/sf_uevents.h"
#include "zarnik_test/syslog_capture.h"

namespace {

using namespace steer_test;

constexpr const char *kShmName = "/zarnik_test_flow_ctrl_sf";

// Builds the SF once per test, in the order the pieces depend on each other: simulated card,
// provider and shared memory, port, then the SF itself, added, bound and opened. TearDown also
// runs when an ASSERT stops SetUp half way, so the handles start null and most release steps are
// guarded by them.
class SfSteering : public testing::Test {
protected:
	void SetUp() override
	{
		// The tmpfs has to be mounted before the card starts, because the card is told below to
		// keep its device files under /sys.
		ASSERT_EQ(zarnik_test::mount_sys_tmpfs(), 0);
		ASSERT_TRUE(events_.ok());
		sim_.set_sysfs("/sys");
		ASSERT_TRUE(sim_.start()) << sim_.error();
		host_ = qorsim_host_open(nullptr);
		ASSERT_NE(host_, nullptr);
		ASSERT_EQ(vnet_sf_prov_load(VNET_SF_PROV_QORDEVM), 0);
		ASSERT_EQ(vnet_sf_shm_init(&shm_, kShmName, false), 0);
		int n = 0;
		list_ = ibv_get_device_list(&n);
		ibv_device *dev = nullptr;
		for (int i = 0; i < n; i++)
			if (!strcmp(ibv_get_device_name(list_[i]), "qor5_0"))
				dev = list_[i];
		ASSERT_NE(dev, nullptr);
		ASSERT_EQ(vnet_sf_ib_port_create(&port_, dev), 0);
		port_->sf_shm_ctx = shm_;
		port_->supported_dev_type_mask = 14;

		// Zeroed memory keeps sf_->dev null until vnet_sf_ctx_init, which is how TearDown tells
		// whether there is a verbs side to destroy.
		sf_ = static_cast<vnet_sf_context *>(calloc(1, sizeof(vnet_sf_context)));
		sf_->port_ctx = port_;
		sf_->pf_num = port_->pci_function;
		sf_->pci_addr_str = port_->pci_addr_str;
		// Kept signed until checked: a negative error fails the comparison here, whereas -1
		// converted to uint32_t would pass as the number 4294967295.
		const int num = vnet_sf_id_get(port_, 1, 0);
		ASSERT_GE(num, 1000);
		sf_->sf_num = uint32_t(num);

		/* Added and activated: its device appears with the configuration driver. */
		ASSERT_EQ(vnet_sf_dev_create(sf_), 0);
		// Events are read strictly in order, so each expected one must be consumed before the next
		// step. This one also carries the device path from which the sysfs path is built.
		const zarnik_test::SfUevent add = events_.next();
		ASSERT_EQ(add.action, "add");
		ASSERT_EQ(events_.next().action, "bind");
		const std::string path = "/sys" + add.devpath;
		// Each step feeds the next: the path gives the directory name, and the name gives the
		// auxiliary device id.
		snprintf(sf_->sf_sys_path, sizeof(sf_->sf_sys_path), "%s", path.c_str());
		vnet_sf_dir_name_get(sf_->sf_sys_path, sf_->sf_sys_name);
		uint32_t id = 0;
		ASSERT_EQ(vnet_sf_auxdev_id_get(sf_->sf_sys_name, &id), 0);
		sf_->sf_auxdev_id = int(id);
		/* Bound to the core driver, then its verbs side opened. */
		ASSERT_EQ(vnet_sf_dev_bind(sf_), 0);
		// Rebinding shows as two events, the configuration driver letting go and the core driver
		// taking over.
		ASSERT_EQ(events_.next().action, "unbind");
		ASSERT_EQ(events_.next().action, "bind");
		const vnet_sf_attr attr{port_->pci_addr_str, sf_->pf_num, sf_->sf_num};
		ASSERT_EQ(vnet_sf_ctx_init(sf_, &attr), 0);
		ASSERT_NE(sf_->dev, nullptr);
	}

	void TearDown() override
	{
		// Steering goes first because its rules point at the RQs, and the RQs go before the SF
		// context they were created on.
		if (ctx_) {
			EXPECT_EQ(vnet_flow_ctrl_cleanup(ctx_), 0);
		}
		for (qor5dv_devx_obj *rq : rq_objs_)
			EXPECT_EQ(qor_devx_obj_destroy(rq), 0);
		if (sf_) {
			if (sf_->dev) {
				EXPECT_EQ(vnet_sf_ctx_destroy(sf_), 0);
			}
			vnet_sf_destroy(sf_);
		}
		if (port_)
			vnet_sf_ib_port_destroy(port_);
		if (list_)
			ibv_free_device_list(list_);
		vnet_sf_shm_uninit(shm_);
		vnet_sf_prov_ops_unregister();
		if (host_)
			qorsim_host_close(host_);
	}

	std::vector<uint32_t> make_rqs(size_t n)
	{
		// The objects are collected in rq_objs_ for TearDown. A shortfall is only recorded as a
		// failure here, so the caller must check the size before indexing.
		std::vector<uint32_t> out = zarnik_test::card_rqs_create(sf_->dev, sf_->pd, n, rq_objs_);
		EXPECT_EQ(out.size(), n) << strerror(errno);
		return out;
	}

	// The RQ a frame on the SF's wire lands on; 0 when no rule takes it.
	uint32_t land(const std::vector<uint8_t> &f)
	{
		uint32_t rqn = 0;
		const int ret = qorsim_host_wire_inject(host_, sf_->rdma_dev_name, f.data(), f.size(), &rqn);
		// No matching rule is an expected outcome and becomes 0. Other errors fail the test, but
		// the run continues with the next frame.
		if (ret == -ENOENT)
			return 0;
		EXPECT_EQ(ret, 0);
		return rqn;
	}

	zarnik_test::QorsimDaemon sim_;
	zarnik_test::SfUeventListener events_;
	qorsim_host *host_ = nullptr;
	vnet_sf_shm_ctx *shm_ = nullptr;
	ibv_device **list_ = nullptr;
	vnet_port_ctx *port_ = nullptr;
	vnet_sf_context *sf_ = nullptr;
	std::vector<qor5dv_devx_obj *> rq_objs_;
	vnet_flow_ctrl_ctx *ctx_ = nullptr;
};

// Sets up one steering context with a device MAC, a one-entry MAC table, a destination port rule,
// an accelerated-RFS flow and a VLAN flow, then checks which RQ each frame reaches. Expected RSS
// results are computed by the test itself, not asked of the library.
TEST_F(SfSteering, ATableOfFramesLandsOnTheExpectedRqs)
{
	const std::vector<uint32_t> rqs = make_rqs(4);
	ASSERT_EQ(rqs.size(), 4u);
	const Mac dev = {0x02, 0x00, 0x00, 0x10, 0x00, 0x01};
	const Mac listed = {0x02, 0x00, 0x00, 0x10, 0x00, 0x02};
	const Mac other = {0x02, 0x00, 0x00, 0x10, 0x00, 0x03};
	const Mac bcast = {0xff, 0xff, 0xff, 0xff, 0xff, 0xff};
	const Mac mcast = {0x33, 0x33, 0x00, 0x00, 0x00, 0x01};
	vnet_mac_table_entry mac{};
	memcpy(mac.addr, dev.data(), 6);
	// The array has the full table size, but in_use is 1, so only entry 0 is listed.
	std::vector<vnet_mac_table_entry> entries(VNET_MAC_TABLE_SIZE);
	memcpy(entries[0].addr, listed.data(), 6);
	vnet_mac_table table{};
	table.entries = entries.data();
	table.table_size = VNET_MAC_TABLE_SIZE;
	table.in_use = 1;

	vnet_flow_ctrl_config cfg;
	vnet_flow_ctrl_config_default(&cfg);
	ASSERT_EQ(vnet_flow_ctrl_config_create_default_with_rss(&cfg, rqs.data(), uint16_t(rqs.size())), 0);
	cfg.rx_mode = VNET_RX_MODE_NOMULTI;
	cfg.mac_table = &table;
	cfg.mac = &mac;
	ASSERT_EQ(vnet_flow_ctrl_init(sf_, &cfg, &ctx_), 0);
	// Destroyed before any frame is sent, so the cases below run on a context that has outlived
	// its configuration.
	vnet_flow_ctrl_config_destroy(&cfg);
	EXPECT_EQ(cfg.rss_config, nullptr);
	// The last argument picks the RQ by index: port 4789 goes to rqs[2], and the connection from
	// port 50000 to 443 below goes to rqs[1].
	ASSERT_EQ(vnet_flow_ctrl_modify_dst_port(ctx_, &mac, 0, 4, false, 4789, 2), 0);
	ASSERT_EQ(vnet_flow_ctrl_aarfs_flow_add(ctx_, dev.data(), 50000, 443, 1), 0);
	vnet_fs_dev_flow *vlan = nullptr;
	ASSERT_EQ(vnet_flow_ctrl_vlan_flow_add(ctx_, other.data(), 42, &vlan), 0);

	/* Where the RSS sets send a flow: the Toeplitz hash of its selected
	 * fields under the built-in key indexes the 128-entry table. */
	vnet_tir_devx_attr a{};
	vnet_flow_ctrl_tir_devx_attr_default_key(&a);
	const auto *key = reinterpret_cast<const uint8_t *>(a.rx_hash_toeplitz_key);
	// The RQs repeat through the 128 entries. With four RQs, hash 131 selects entry 3 and so
	// rqs[3], and hash 200 selects entry 72 and so rqs[0]. ICMP hashes addresses only, and a frame
	// that is not IP counts as hash 0, hence rqs[0].
	auto rss = [&](const Flow &f) {
		const bool ports = f.proto == 6 || f.proto == 17;
		const uint32_t h = f.ip ? toeplitz(key, 40, hash_input(f, ports)) : 0;
		return rqs[(h % 128) % rqs.size()];
	};
	const Flow nonip{0, 0, {}, {}, 0, 0};
	const Flow tcp1 = v4(6, {172, 16, 0, 1}, {172, 16, 9, 9}, 40001, 80);
	const Flow tcp2 = v4(6, {172, 16, 0, 2}, {172, 16, 9, 9}, 40777, 8080);
	const Flow udp = v4(17, {172, 16, 0, 3}, {172, 16, 9, 9}, 5353, 53);
	// Same addresses as udp, so it is the destination port that takes this flow away from RSS.
	const Flow vxlan = v4(17, {172, 16, 0, 3}, {172, 16, 9, 9}, 1234, 4789);
	const Flow conn = v4(6, {172, 16, 0, 4}, {172, 16, 9, 9}, 50000, 443);
	const Flow icmp = v4(1, {172, 16, 0, 5}, {172, 16, 9, 9});
	// The protocol is left at the default of Flow, 6, which is TCP.
	Flow tcp6;
	tcp6.ip = 6;
	tcp6.src = {0x3f, 0xfe, 0x25, 0x01, 0x02, 0x00, 0x1f, 0xff, 0, 0, 0, 0, 0, 0, 0, 7};
	tcp6.dst = {0x3f, 0xfe, 0x25, 0x01, 0x02, 0x00, 0x00, 0x03, 0, 0, 0, 0, 0, 0, 0, 1};
	tcp6.sport = 2794;
	tcp6.dport = 1766;

	struct Case {
		const char *what;
		std::vector<uint8_t> frame;
		uint32_t rq;
	};
	// A dropped frame still lands on an RQ, the context's drop RQ, so it differs from a frame no
	// rule takes, which gives 0.
	const uint32_t drop = ctx_->drop_ctx.drop.rqn;
	const Case cases[] = {
		{"device MAC, TCP", frame(dev, tcp1), rss(tcp1)},
		{"device MAC, another TCP flow", frame(dev, tcp2), rss(tcp2)},
		{"device MAC, UDP", frame(dev, udp), rss(udp)},
		{"device MAC, ICMP", frame(dev, icmp), rss(icmp)},
		{"device MAC, TCP over IPv6", frame(dev, tcp6), rss(tcp6)},
		{"device MAC, not IP", frame(dev, nonip), rqs[0]},
		{"device MAC, tagged", frame(dev, tcp1, 7), rss(tcp1)},
		{"listed MAC", frame(listed, tcp2), rss(tcp2)},
		{"other unicast", frame(other, tcp1), 0},
		{"other unicast on VLAN 42", frame(other, nonip, 42), rqs[0]},
		{"other unicast on VLAN 43", frame(other, nonip, 43), 0},
		{"broadcast (no-multicast drops it)", frame(bcast, udp), drop},
		{"multicast", frame(mcast, udp), drop},
		{"destination port 4789", frame(dev, vxlan), rqs[2]},
		{"destination port, other MAC", frame(other, vxlan), 0},
		{"accelerated-RFS connection", frame(dev, conn), rqs[1]},
	};
	for (const Case &c : cases)
		EXPECT_EQ(land(c.frame), c.rq) << c.what;
	// Exactly the broadcast and multicast cases reach the drop RQ. For rqs[2] only a lower bound
	// holds, since hashed flows may land there besides the port 4789 frame.
	uint64_t arrivals = 0;
	ASSERT_EQ(qorsim_host_rq_arrivals(host_, drop, &arrivals), 0);
	EXPECT_EQ(arrivals, 2u);
	ASSERT_EQ(qorsim_host_rq_arrivals(host_, rqs[2], &arrivals), 0);
	EXPECT_GE(arrivals, 1u);

	/* Torn down, the SF takes nothing. */
	EXPECT_EQ(vnet_flow_ctrl_cleanup(ctx_), 0);
	// Cleared so that TearDown does not clean up the same context again.
	ctx_ = nullptr;
	// The whole table is replayed, and even the frames that went to the drop RQ must now find no
	// rule.
	for (const Case &c : cases)
		EXPECT_EQ(land(c.frame), 0u) << c.what;
}

} // namespace
