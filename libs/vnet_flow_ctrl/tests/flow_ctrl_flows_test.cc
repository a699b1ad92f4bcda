// A device's receive steering built on a simulated card and judged by where
// frames put on the device's wire land: receive modes, device MAC and MAC
// table, drop rules, RSS spread by the Toeplitz hash, queue changes, and the
// destination-port, VLAN and accelerated-RFS rules above them.
#include <gtest/gtest.h>

#include <infiniband/verbs.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <set>
#include <string>
#include <vector>

#include <qor5/qor5dv.h>

#include "qorsim/proto/steer.h"
#include "steer_census.h"
#include "steer_frames.h"
#include "steer_sf.h"
#include "vnet_devx_cmds/vnet_devx_cmds.h"
#include "vnet_flow_ctrl/vnet_flow_ctrl.h"
#include "vnet_sf_mgmt/vnet_sf_context.h"
#include "zarnik_test/card_rqs.h"
#include "zarnik_test/sim_card.h"
#include "zarnik_test/syslog_capture.h"

namespace {

using namespace steer_test;
using zarnik_test::syslog_contains;

constexpr Mac kDevMac = {0x02, 0x11, 0x22, 0x33, 0x44, 0x55};
constexpr Mac kListed = {0x02, 0x66, 0x77, 0x88, 0x99, 0x01};
constexpr Mac kOther = {0x02, 0x0f, 0x0e, 0x0d, 0x0c, 0x0b};
constexpr Mac kBcast = {0xff, 0xff, 0xff, 0xff, 0xff, 0xff};
constexpr Mac kMcast = {0x01, 0x00, 0x5e, 0x00, 0x00, 0x01};
constexpr uint32_t kNoRule = 0;

// The published verification key of the Toeplitz hash and flows with their
// published IPv4 hashes (addresses only, and with TCP ports).
constexpr uint8_t kPublishedKey[40] = {
	0x6d, 0x5a, 0x56, 0xda, 0x25, 0x5b, 0x0e, 0xc2, 0x41, 0x67, 0x25, 0x3d, 0x43, 0xa3,
	0x8f, 0xb0, 0xd0, 0xca, 0x2b, 0xcb, 0xae, 0x7b, 0x30, 0xb4, 0x77, 0xcb, 0x2d, 0xa3,
	0x80, 0x30, 0xf2, 0x0c, 0x6a, 0x42, 0xb7, 0x3b, 0xbe, 0xac, 0x01, 0xfa,
};
struct Vector {
	Flow flow;
	uint32_t ip_hash, tcp_hash;
};
const Vector kVectors[] = {
	{v4(6, {66, 9, 149, 187}, {161, 142, 100, 80}, 2794, 1766), 0x323e8fc2, 0x51ccc178},
	{v4(6, {199, 92, 111, 2}, {65, 69, 140, 83}, 14230, 4739), 0xd718262a, 0xc626b0ea},
	{v4(6, {24, 19, 198, 95}, {12, 22, 207, 184}, 12898, 38024), 0xd2d0a5de, 0x5c2b394a},
	{v4(6, {38, 27, 205, 30}, {209, 142, 163, 6}, 48228, 2217), 0x82989176, 0xafc7327f},
	{v4(6, {153, 39, 163, 191}, {202, 188, 127, 2}, 44251, 1303), 0x5d1809c5, 0x10e828a2},
};

TEST(Toeplitz, PublishedVectors)
{
	for (const Vector &v : kVectors) {
		EXPECT_EQ(toeplitz(kPublishedKey, 40, hash_input(v.flow, false)), v.ip_hash);
		EXPECT_EQ(toeplitz(kPublishedKey, 40, hash_input(v.flow, true)), v.tcp_hash);
	}
}

Flow tcp_flow(uint32_t i)
{
	return v4(6, {10, 0, uint8_t(i >> 8), uint8_t(i)}, {10, 1, 0, 1}, uint16_t(1024 + 7 * i), 80);
}

class FlowSteer : public SteerSf {
public:
	void SetUp() override
	{
		SteerSf::SetUp();
		if (HasFatalFailure())
			return;
		rqs_ = make_rqs(4);
		ASSERT_EQ(rqs_.size(), 4u);
		memcpy(mac_.addr, kDevMac.data(), 6);
		entries_.resize(VNET_MAC_TABLE_SIZE);
		memcpy(entries_[0].addr, kListed.data(), 6);
		table_.entries = entries_.data();
		table_.table_size = VNET_MAC_TABLE_SIZE;
		table_.in_use = 1;
		zarnik_test::syslog_clear();
	}

	// Builds the steering with receive mode `mode`; the result of init.
	int build(uint32_t mode, const std::vector<uint32_t> &rqs)
	{
		vnet_flow_ctrl_config cfg;
		vnet_flow_ctrl_config_default(&cfg);
		int err = vnet_flow_ctrl_config_create_default_with_rss(&cfg, rqs.data(), uint16_t(rqs.size()));
		if (err)
			return err;
		cfg.rx_mode = mode;
		cfg.mac_table = &table_;
		cfg.mac = &mac_;
		err = vnet_flow_ctrl_init(&sf_, &cfg, &ctx_);
		vnet_flow_ctrl_config_destroy(&cfg);
		return err;
	}
	int build(uint32_t mode) { return build(mode, rqs_); }

	// Where a frame lands: its RQ, or kNoRule.
	uint32_t land(const std::vector<uint8_t> &f, const char *device = zarnik_test::kManagerDevice)
	{
		uint32_t rqn = 0;
		int ret = qorsim_host_wire_inject(card_.host(), device, f.data(), f.size(), &rqn);
		if (ret == -ENOENT)
			return kNoRule;
		EXPECT_EQ(ret, 0);
		return rqn;
	}

	// Where an RSS rule set puts a flow under the built-in key (the table of
	// 128 entries repeating `rqs`).
	static uint32_t rss_rq(const Flow &f, const std::vector<uint32_t> &rqs, const uint8_t *key, bool ports)
	{
		const uint32_t h = f.ip ? toeplitz(key, 40, hash_input(f, ports)) : 0;
		return rqs[(h % 128) % rqs.size()];
	}
	uint32_t rss_default(const Flow &f, const std::vector<uint32_t> &rqs)
	{
		vnet_tir_devx_attr a{};
		vnet_flow_ctrl_tir_devx_attr_default_key(&a);
		return rss_rq(f, rqs, reinterpret_cast<const uint8_t *>(a.rx_hash_toeplitz_key),
			      f.proto == 6 || f.proto == 17);
	}
	uint32_t drop_rq() const { return ctx_->drop_ctx.drop.rqn; }

	std::vector<uint32_t> rqs_;
	vnet_mac_table_entry mac_{};
	std::vector<vnet_mac_table_entry> entries_;
	vnet_mac_table table_{};
};

// --- Receive modes ---------------------------------------------------------

enum Where { RSS, DROP, NONE };
struct ModeCase {
	const char *name;
	uint32_t mode;
	Where dev, listed, other, bcast, mcast;
};

const ModeCase kModes[] = {
	{"none", 0, RSS, RSS, NONE, RSS, NONE},
	{"promisc", VNET_RX_MODE_PROMISC, RSS, RSS, RSS, RSS, RSS},
	{"allmulti", VNET_RX_MODE_ALLMULTI, RSS, RSS, NONE, RSS, RSS},
	{"alluni", VNET_RX_MODE_ALLUNI, RSS, RSS, RSS, RSS, NONE},
	{"nobcast", VNET_RX_MODE_NOBCAST, RSS, RSS, NONE, DROP, NONE},
	{"nomulti", VNET_RX_MODE_NOMULTI, RSS, RSS, NONE, DROP, DROP},
	{"nouni", VNET_RX_MODE_NOUNI, DROP, DROP, DROP, RSS, NONE},
	{"promisc_nouni", VNET_RX_MODE_PROMISC | VNET_RX_MODE_NOUNI, RSS, RSS, RSS, RSS, RSS},
	{"allmulti_nomulti", VNET_RX_MODE_ALLMULTI | VNET_RX_MODE_NOMULTI, RSS, RSS, NONE, DROP, DROP},
	{"promisc_nobcast", VNET_RX_MODE_PROMISC | VNET_RX_MODE_NOBCAST, RSS, RSS, RSS, RSS, RSS},
};

class RxModes : public FlowSteer, public testing::WithParamInterface<ModeCase> {
protected:
	void expect(const Mac &dst, Where w, const char *what)
	{
		for (uint32_t i = 0; i < 3; i++) {
			const Flow f = i == 2 ? Flow{0, 0, {}, {}, 0, 0} : i == 1 ? v4(17, {10, 2, 0, 9}, {10, 1, 0, 1}, 53, 53)
										    : tcp_flow(i + 5);
			const uint32_t want = w == RSS ? rss_default(f, rqs_) : w == DROP ? drop_rq() : kNoRule;
			EXPECT_EQ(land(frame(dst, f)), want) << what << " frame " << i;
		}
	}
};

TEST_P(RxModes, FramesLandWhereTheRulesSay)
{
	const ModeCase &c = GetParam();
	ASSERT_EQ(build(c.mode), 0);
	expect(kDevMac, c.dev, "device MAC");
	expect(kListed, c.listed, "listed MAC");
	expect(kOther, c.other, "other unicast");
	expect(kBcast, c.bcast, "broadcast");
	expect(kMcast, c.mcast, "multicast");
}

TEST_P(RxModes, SetRxModeReplacesTheRules)
{
	const ModeCase &c = GetParam();
	ASSERT_EQ(build(VNET_RX_MODE_NOBCAST | VNET_RX_MODE_NOUNI), 0);
	ASSERT_EQ(vnet_flow_ctrl_set_rx_mode(ctx_, c.mode), 0);
	expect(kDevMac, c.dev, "device MAC");
	expect(kOther, c.other, "other unicast");
	expect(kBcast, c.bcast, "broadcast");
	expect(kMcast, c.mcast, "multicast");
	EXPECT_EQ(ctx_->rx_mode, uint32_t(VNET_RX_MODE_NOBCAST | VNET_RX_MODE_NOUNI));
}

INSTANTIATE_TEST_SUITE_P(Modes, RxModes, testing::ValuesIn(kModes),
			 [](const testing::TestParamInfo<ModeCase> &i) { return std::string(i.param.name); });

TEST_F(FlowSteer, NoBroadcastToModeZeroSwapsTheDropRuleForTheAllowSet)
{
	ASSERT_EQ(build(VNET_RX_MODE_NOBCAST), 0);
	EXPECT_EQ(ctx_->steer.allbcast_flow, nullptr);
	EXPECT_NE(ctx_->steer.nobcast_flow, nullptr);
	ASSERT_EQ(vnet_flow_ctrl_rx_mode_init(ctx_, 0), 0);
	EXPECT_EQ(ctx_->steer.nobcast_flow, nullptr);
	EXPECT_NE(ctx_->steer.allbcast_flow, nullptr);
	const Flow f = tcp_flow(3);
	EXPECT_EQ(land(frame(kBcast, f)), rss_default(f, rqs_));
}

TEST_F(FlowSteer, ZeroDeviceMacAndEntriesInstallNoMacRules)
{
	memset(mac_.addr, 0, 6);
	table_.in_use = 0;
	memset(entries_[0].addr, 0, 6);
	ASSERT_EQ(build(0), 0);
	EXPECT_TRUE(syslog_contains("FLOW_CTRL: No device MAC address provided in config"));
	EXPECT_EQ(mac_.dev_flow, nullptr);
	EXPECT_EQ(entries_[0].dev_flow, nullptr);
	EXPECT_EQ(land(frame(kDevMac, tcp_flow(1))), kNoRule);
	const Flow f = tcp_flow(2);
	EXPECT_EQ(land(frame(kBcast, f)), rss_default(f, rqs_));
}

TEST_F(FlowSteer, AddAndRemoveMac)
{
	ASSERT_EQ(build(0), 0);
	const Flow f = tcp_flow(9);
	EXPECT_EQ(land(frame(kOther, f)), kNoRule);
	vnet_rss_flow_list *set = nullptr;
	ASSERT_EQ(vnet_flow_ctrl_add_mac(ctx_, kOther.data(), &set), 0);
	ASSERT_NE(set, nullptr);
	EXPECT_EQ(land(frame(kOther, f)), rss_default(f, rqs_));
	vnet_rss_flow_list *handle = set;
	EXPECT_EQ(vnet_flow_ctrl_remove_mac(ctx_, handle), 0);
	EXPECT_EQ(handle, set); /* the caller's handle is the caller's */
	EXPECT_EQ(land(frame(kOther, f)), kNoRule);
	EXPECT_EQ(ctx_->stats.flows_destroyed, 1u);

	const uint8_t zero[6] = {};
	vnet_rss_flow_list *none = nullptr;
	EXPECT_EQ(vnet_flow_ctrl_add_mac(ctx_, zero, &none), -EINVAL);
	EXPECT_EQ(none, nullptr);
	EXPECT_EQ(vnet_flow_ctrl_add_mac(ctx_, nullptr, &none), -EINVAL);
	EXPECT_EQ(vnet_flow_ctrl_remove_mac(ctx_, nullptr), -EINVAL);
}

// A MAC table re-applied from a record never reads past the table.
TEST_F(FlowSteer, MacTableReapplyStaysInsideTheTable)
{
	ASSERT_EQ(build(0), 0);
	std::vector<vnet_mac_table_entry> small(2);
	memcpy(small[1].addr, kOther.data(), 6);
	vnet_mac_table t{};
	t.entries = small.data();
	t.table_size = 2;
	t.in_use = 1000;
	ASSERT_EQ(vnet_flow_ctrl_mac_table_flows_apply(ctx_, &t), 0);
	const Flow f = tcp_flow(4);
	EXPECT_EQ(land(frame(kOther, f)), rss_default(f, rqs_));
	EXPECT_EQ(vnet_flow_ctrl_mac_flow_destroy(ctx_, &small[1].dev_flow), 0);
	EXPECT_EQ(small[1].dev_flow, nullptr);
}

// --- RSS -------------------------------------------------------------------

TEST_F(FlowSteer, RssSpreadsFlowsByTheToeplitzHashOfTheSelectedFields)
{
	ASSERT_EQ(build(0), 0);
	std::set<uint32_t> used;
	for (uint32_t i = 0; i < 64; i++) {
		const Flow f = tcp_flow(i);
		const uint32_t rq = land(frame(kDevMac, f));
		EXPECT_EQ(rq, rss_default(f, rqs_)) << "flow " << i;
		used.insert(rq);
	}
	EXPECT_EQ(used.size(), rqs_.size());
	/* UDP by addresses and ports, other IP by addresses, the rest to entry 0. */
	const Flow udp = v4(17, {192, 168, 1, 2}, {192, 168, 1, 3}, 4000, 5000);
	EXPECT_EQ(land(frame(kDevMac, udp)), rss_default(udp, rqs_));
	const Flow icmp = v4(1, {192, 168, 1, 2}, {192, 168, 7, 3});
	EXPECT_EQ(land(frame(kDevMac, icmp)), rss_default(icmp, rqs_));
	EXPECT_EQ(land(frame(kDevMac, Flow{0, 0, {}, {}, 0, 0})), rqs_[0]);
}

TEST_F(FlowSteer, ConfiguredKeyGoesToTheEnabledHashTypesSymmetrically)
{
	ASSERT_EQ(build(0), 0);
	vnet_rss_config rss{};
	rss.hash_types = 2; /* TCPv4 */
	memcpy(rss.hash_key, kPublishedKey, 40);
	rss.hash_key_len = 40;
	ASSERT_EQ(vnet_flow_ctrl_set_rss_config(ctx_, &rss), 0);
	for (const Vector &v : kVectors) {
		/* Symmetric: the lower endpoint first, so both directions agree. */
		const bool lower_first = memcmp(v.flow.src.data(), v.flow.dst.data(), 4) < 0;
		const Flow canon = lower_first ? v.flow : reversed(v.flow);
		const uint32_t tcp = lower_first ? v.tcp_hash : toeplitz(kPublishedKey, 40, hash_input(canon, true));
		EXPECT_EQ(land(frame(kDevMac, v.flow)), rqs_[(tcp % 128) % rqs_.size()]);
		EXPECT_EQ(land(frame(kDevMac, reversed(v.flow))), rqs_[(tcp % 128) % rqs_.size()]);
		/* Address-only IPv4 counts as TCPv4. */
		Flow ip = v.flow;
		ip.proto = 1;
		const uint32_t iph = lower_first ? v.ip_hash : toeplitz(kPublishedKey, 40, hash_input(canon, false));
		EXPECT_EQ(land(frame(kDevMac, ip)), rqs_[(iph % 128) % rqs_.size()]);
	}
	/* UDPv4 is not enabled: the built-in key, now symmetric too. */
	Flow udp = kVectors[0].flow;
	udp.proto = 17;
	vnet_tir_devx_attr a{};
	vnet_flow_ctrl_tir_devx_attr_default_key(&a);
	const uint32_t h = toeplitz(reinterpret_cast<const uint8_t *>(a.rx_hash_toeplitz_key), 40, hash_input(udp, true));
	EXPECT_EQ(land(frame(kDevMac, udp)), rqs_[(h % 128) % rqs_.size()]);
}

TEST_F(FlowSteer, RefusedRssConfigurationsChangeNothing)
{
	ASSERT_EQ(build(0), 0);
	std::vector<uint32_t> big(129, rqs_[0]);
	vnet_rss_config rss{};
	rss.hash_types = 2;
	memcpy(rss.hash_key, kPublishedKey, 40);
	rss.hash_key_len = 40;
	rss.indirection_table = big.data();
	rss.indirection_table_size = 129;
	EXPECT_EQ(vnet_flow_ctrl_set_rss_config(ctx_, &rss), -EINVAL);
	rss.indirection_table_size = 4;
	rss.hash_key_len = 41;
	EXPECT_EQ(vnet_flow_ctrl_set_rss_config(ctx_, &rss), -EINVAL);
	EXPECT_EQ(vnet_flow_ctrl_set_rss_config(ctx_, nullptr), -EINVAL);
	for (uint32_t i = 0; i < 16; i++) {
		const Flow f = tcp_flow(i);
		EXPECT_EQ(land(frame(kDevMac, f)), rss_default(f, rqs_));
	}
}

TEST_F(FlowSteer, QueueChangesRewriteTheRqTable)
{
	ASSERT_EQ(build(0), 0);
	const std::vector<uint32_t> two(rqs_.begin(), rqs_.begin() + 2);
	ASSERT_EQ(vnet_flow_ctrl_notify_queue_change(ctx_, two.data(), 2, 0), 0);
	for (uint32_t i = 0; i < 16; i++) {
		const Flow f = tcp_flow(i);
		EXPECT_EQ(land(frame(kDevMac, f)), rss_default(f, two));
	}
	/* Through an RSS configuration with a table: three queues. */
	const std::vector<uint32_t> three(rqs_.begin() + 1, rqs_.end());
	vnet_rss_config rss{};
	vnet_tir_devx_attr a{};
	vnet_flow_ctrl_tir_devx_attr_default_key(&a);
	memcpy(rss.hash_key, a.rx_hash_toeplitz_key, 40);
	rss.hash_key_len = 40;
	rss.indirection_table = const_cast<uint32_t *>(three.data());
	rss.indirection_table_size = 3;
	ASSERT_EQ(vnet_flow_ctrl_set_rss_config(ctx_, &rss), 0);
	for (uint32_t i = 0; i < 16; i++) {
		Flow f = tcp_flow(i);
		/* Symmetric now: the lower endpoint first. */
		const Flow canon = memcmp(f.src.data(), f.dst.data(), 4) < 0 ? f : reversed(f);
		EXPECT_EQ(land(frame(kDevMac, f)), rss_default(canon, three));
	}
}

// --- Destination-port, VLAN and accelerated-RFS rules -----------------------

TEST_F(FlowSteer, DestinationPortRulesWinOverMacRules)
{
	ASSERT_EQ(build(0), 0);
	const Flow to5001 = v4(6, {10, 9, 0, 1}, {10, 1, 0, 1}, 40000, 5001);
	const Flow to6000 = v4(6, {10, 9, 0, 1}, {10, 1, 0, 1}, 40000, 6000);
	ASSERT_EQ(vnet_flow_ctrl_modify_dst_port(ctx_, &mac_, 0, 4, true, 5001, 2), 0);
	EXPECT_EQ(land(frame(kDevMac, to5001)), rqs_[2]);
	/* Only the device MAC outside promiscuous mode; UDP is another protocol. */
	EXPECT_EQ(land(frame(kOther, to5001)), kNoRule);
	Flow udp = to5001;
	udp.proto = 17;
	EXPECT_EQ(land(frame(kDevMac, udp)), rss_default(udp, rqs_));

	/* The same RQ index again: one rule, the new port. */
	ASSERT_EQ(vnet_flow_ctrl_modify_dst_port(ctx_, &mac_, 0, 4, true, 6000, 2), 0);
	EXPECT_EQ(land(frame(kDevMac, to6000)), rqs_[2]);
	EXPECT_EQ(land(frame(kDevMac, to5001)), rss_default(to5001, rqs_));
	/* Another index: both. */
	ASSERT_EQ(vnet_flow_ctrl_modify_dst_port(ctx_, &mac_, 0, 4, true, 5001, 3), 0);
	EXPECT_EQ(land(frame(kDevMac, to5001)), rqs_[3]);
	EXPECT_EQ(land(frame(kDevMac, to6000)), rqs_[2]);
	size_t n = 0;
	for (vnet_fs_dev_flow *f = ctx_->dst_port_ctx.dp_flow.flow_list_tcp->head; f; f = f->next)
		n++;
	EXPECT_EQ(n, 2u);

	/* Port 0 flushes the protocol; with none left it answers 0 too. */
	ASSERT_EQ(vnet_flow_ctrl_modify_dst_port(ctx_, &mac_, 0, 4, true, 0, 0), 0);
	EXPECT_EQ(land(frame(kDevMac, to5001)), rss_default(to5001, rqs_));
	EXPECT_EQ(ctx_->dst_port_ctx.dp_flow.flow_list_tcp, nullptr);
	EXPECT_EQ(vnet_flow_ctrl_modify_dst_port(ctx_, &mac_, 0, 4, true, 0, 0), 0);
}

TEST_F(FlowSteer, DestinationPortInPromiscuousModeMatchesAnyMac)
{
	ASSERT_EQ(build(VNET_RX_MODE_PROMISC), 0);
	const Flow f = v4(17, {10, 9, 0, 1}, {10, 1, 0, 1}, 999, 4789);
	ASSERT_EQ(vnet_flow_ctrl_modify_dst_port(ctx_, nullptr, VNET_RX_MODE_PROMISC, 4, false, 4789, 1), 0);
	EXPECT_EQ(land(frame(kOther, f)), rqs_[1]);
	EXPECT_EQ(land(frame(kDevMac, f)), rqs_[1]);
	EXPECT_EQ(vnet_flow_ctrl_modify_dst_port(ctx_, nullptr, 0, 4, false, 4789, 1), -EINVAL);
	EXPECT_EQ(vnet_flow_ctrl_modify_dst_port(nullptr, &mac_, 0, 4, false, 4789, 1), -EINVAL);
}

// The RQ index of a destination-port rule must name one of the protocol's
// slots and an entry of the RQ table.
struct IdxCase {
	uint8_t num_qp;
	uint16_t rq_idx;
};
class DstPortIndex : public FlowSteer, public testing::WithParamInterface<IdxCase> {};

TEST_P(DstPortIndex, OutOfRangeIndexIsRefused)
{
	ASSERT_EQ(build(0), 0);
	/* A first rule fixes the slot array at 4. */
	ASSERT_EQ(vnet_flow_ctrl_modify_dst_port(ctx_, &mac_, 0, 4, true, 7000, 0), 0);
	const IdxCase c = GetParam();
	EXPECT_EQ(vnet_flow_ctrl_modify_dst_port(ctx_, &mac_, 0, c.num_qp, true, 7001, c.rq_idx), -EINVAL);
	EXPECT_EQ(vnet_flow_ctrl_modify_dst_port(ctx_, &mac_, 0, c.num_qp, false, 7001, c.rq_idx < c.num_qp ? 200 : c.rq_idx),
		  -EINVAL);
	const Flow f = v4(6, {10, 9, 0, 1}, {10, 1, 0, 1}, 1, 7000);
	EXPECT_EQ(land(frame(kDevMac, f)), rqs_[0]);
}

INSTANTIATE_TEST_SUITE_P(Idx, DstPortIndex,
			 testing::Values(IdxCase{4, 4}, IdxCase{255, 4}, IdxCase{255, 200}, IdxCase{255, 0xffff},
					 IdxCase{8, 300}));

TEST_F(FlowSteer, DestroyingDestinationPortRulesReportsAFailedDestroy)
{
	ASSERT_EQ(build(0), 0);
	ASSERT_EQ(vnet_flow_ctrl_modify_dst_port(ctx_, &mac_, 0, 4, true, 5001, 1), 0);
	ASSERT_EQ(vnet_flow_ctrl_modify_dst_port(ctx_, &mac_, 0, 4, false, 5002, 2), 0);
	ASSERT_TRUE(card_.inject_fault(qorsim::kFaultDrRuleDestroy, 1, 0));
	EXPECT_NE(vnet_flow_ctrl_dst_port_flow_destroy(ctx_), 0);
	/* The failed rule stays and is still matched; the UDP one is gone. */
	EXPECT_NE(ctx_->dst_port_ctx.dp_flow.flow_list_tcp, nullptr);
	EXPECT_EQ(land(frame(kDevMac, v4(6, {10, 9, 0, 1}, {10, 1, 0, 1}, 1, 5001))), rqs_[1]);
	const Flow udp = v4(17, {10, 9, 0, 1}, {10, 1, 0, 1}, 1, 5002);
	EXPECT_EQ(land(frame(kDevMac, udp)), rss_default(udp, rqs_));
	EXPECT_EQ(vnet_flow_ctrl_dst_port_flow_destroy(ctx_), 0);
	const Flow tcp = v4(6, {10, 9, 0, 1}, {10, 1, 0, 1}, 1, 5001);
	EXPECT_EQ(land(frame(kDevMac, tcp)), rss_default(tcp, rqs_));
}

TEST_F(FlowSteer, VlanRulesAdmitTheirVlanToOneRq)
{
	ASSERT_EQ(build(0), 0);
	/* On a MAC with no set of its own, so the VLAN rule is the only one. */
	const Flow nonip{0, 0, {}, {}, 0, 0};
	vnet_fs_dev_flow *r100 = nullptr, *r4095 = nullptr;
	ASSERT_EQ(vnet_flow_ctrl_vlan_flow_add(ctx_, kOther.data(), 100, &r100), 0);
	ASSERT_EQ(vnet_flow_ctrl_vlan_flow_add(ctx_, kOther.data(), 4095, &r4095), 0);
	EXPECT_EQ(land(frame(kOther, nonip, 100)), rqs_[0]);
	EXPECT_EQ(land(frame(kOther, tcp_flow(1), 4095)), rqs_[0]);
	EXPECT_EQ(land(frame(kOther, nonip, 101)), kNoRule);
	EXPECT_EQ(land(frame(kOther, nonip)), kNoRule);
	/* The device MAC's set takes tagged frames whatever their VLAN. */
	const Flow f = tcp_flow(2);
	EXPECT_EQ(land(frame(kDevMac, f, 7)), rss_default(f, rqs_));
	EXPECT_EQ(vnet_flow_ctrl_vlan_flow_del(ctx_, r100), 0);
	EXPECT_EQ(land(frame(kOther, nonip, 100)), kNoRule);
	EXPECT_EQ(vnet_flow_ctrl_vlan_flow_add(ctx_, kOther.data(), 4096, &r100), -EINVAL);
}

// In promiscuous mode a VLAN rule comes with the all-zero address, which
// stands for any destination: the rule takes its VLAN's frames to every MAC
// (seen here with promiscuous mode left, as its rules would take them first).
TEST_F(FlowSteer, VlanRuleOnTheZeroMacMatchesAnyDestination)
{
	ASSERT_EQ(build(0), 0);
	const Mac zero = {};
	const Flow nonip{0, 0, {}, {}, 0, 0};
	vnet_fs_dev_flow *rule = nullptr;
	ASSERT_EQ(vnet_flow_ctrl_vlan_flow_add(ctx_, zero.data(), 100, &rule), 0);
	for (const Mac &m : {kOther, zero, kMcast})
		EXPECT_EQ(land(frame(m, nonip, 100)), rqs_[0]);
	EXPECT_EQ(land(frame(kOther, nonip, 101)), kNoRule);
	EXPECT_EQ(land(frame(kOther, nonip)), kNoRule);
	EXPECT_EQ(vnet_flow_ctrl_vlan_flow_del(ctx_, rule), 0);
	EXPECT_EQ(land(frame(kOther, nonip, 100)), kNoRule);
}

TEST_F(FlowSteer, VlanAwareRssSetMatchesItsVlanOnEveryRow)
{
	ASSERT_EQ(build(0), 0);
	vnet_rss_flow_list *set = nullptr;
	ASSERT_EQ(vnet_flow_ctrl_vlan_rss_flow_apply_internal(ctx_, vnet_exact_mac_mask, kOther.data(), 30, &set), 0);
	const Flow f = tcp_flow(11);
	EXPECT_EQ(land(frame(kOther, f, 30)), rss_default(f, rqs_));
	EXPECT_EQ(land(frame(kOther, f, 31)), kNoRule);
	EXPECT_EQ(land(frame(kOther, f)), kNoRule);
	EXPECT_EQ(vnet_flow_ctrl_rss_flow_destroy(&set), 0);
	EXPECT_EQ(set, nullptr);
	EXPECT_EQ(land(frame(kOther, f, 30)), kNoRule);
}

TEST_F(FlowSteer, AcceleratedRfsRulesAreCountedPerConnection)
{
	ASSERT_EQ(build(0), 0);
	const Flow c1 = v4(6, {10, 5, 0, 1}, {10, 1, 0, 1}, 33000, 443);
	const Flow c2 = v4(6, {10, 5, 0, 2}, {10, 1, 0, 1}, 33001, 443);
	ASSERT_EQ(vnet_flow_ctrl_aarfs_flow_add(ctx_, kDevMac.data(), 33000, 443, 3), 0);
	ASSERT_EQ(vnet_flow_ctrl_aarfs_flow_add(ctx_, kDevMac.data(), 33000, 443, 3), 0);
	EXPECT_EQ(land(frame(kDevMac, c1)), rqs_[3]);
	EXPECT_EQ(vnet_flow_ctrl_aarfs_flow_del(ctx_, 33000, 443, 3), 0);
	EXPECT_EQ(land(frame(kDevMac, c1)), rqs_[3]);
	EXPECT_EQ(vnet_flow_ctrl_aarfs_flow_del(ctx_, 33000, 443, 3), 0);
	EXPECT_EQ(land(frame(kDevMac, c1)), rss_default(c1, rqs_));
	EXPECT_EQ(vnet_flow_ctrl_aarfs_flow_del(ctx_, 33000, 443, 3), 0); /* nothing tracked */
	ASSERT_EQ(vnet_flow_ctrl_aarfs_flow_add(ctx_, nullptr, 33001, 443, 1), 0);
	EXPECT_EQ(vnet_flow_ctrl_aarfs_flow_del(ctx_, 33000, 443, 3), -ENOENT);
	EXPECT_EQ(land(frame(kOther, c2)), rqs_[1]); /* no MAC given: any MAC */

	EXPECT_EQ(vnet_flow_ctrl_aarfs_flow_add(ctx_, nullptr, 0, 443, 1), -EINVAL);
	EXPECT_EQ(vnet_flow_ctrl_aarfs_flow_add(ctx_, nullptr, 1, 0, 1), -EINVAL);
	EXPECT_EQ(vnet_flow_ctrl_aarfs_flow_add(ctx_, nullptr, 1, 2, 128), -EINVAL);
	EXPECT_EQ(vnet_flow_ctrl_aarfs_flow_add(ctx_, nullptr, 1, 2, 0xffff), -EINVAL);

	ASSERT_EQ(vnet_flow_ctrl_aarfs_flows_cleanup(ctx_), 0);
	EXPECT_EQ(land(frame(kOther, c2)), kNoRule);
	EXPECT_EQ(ctx_->dst_port_ctx.dp_flow.aarfs_flow.rq_flow_list, nullptr);
	ASSERT_EQ(vnet_flow_ctrl_aarfs_flow_add(ctx_, nullptr, 33001, 443, 2), 0);
	EXPECT_EQ(land(frame(kOther, c2)), rqs_[2]);
}

// A single rule whose removal the card refuses stays where it was, still
// steering, and its removal reports the failure; the teardown removes it.
struct SingleRuleCase {
	const char *name;
	// Installs the rule; a frame it takes and the RQ it takes it to.
	void (*install)(FlowSteer &t, std::vector<uint8_t> &frame, uint32_t &rq);
	// Removes (or replaces) it; the result.
	int (*remove)(FlowSteer &t);
	// Whether the library still lists the rule.
	bool (*listed)(FlowSteer &t);
};

constexpr uint16_t kSport = 33000, kDport = 443;
const Flow kConn = v4(6, {10, 5, 0, 1}, {10, 1, 0, 1}, kSport, kDport);
const Flow kTo5001 = v4(6, {10, 9, 0, 1}, {10, 1, 0, 1}, 40000, 5001);
vnet_fs_dev_flow *g_rule; /* the rule a case installed */

const SingleRuleCase kSingleRules[] = {
	{"aarfs_del",
	 [](FlowSteer &t, std::vector<uint8_t> &f, uint32_t &rq) {
		 ASSERT_EQ(vnet_flow_ctrl_aarfs_flow_add(t.ctx_, kDevMac.data(), kSport, kDport, 3), 0);
		 f = frame(kDevMac, kConn);
		 rq = t.rqs_[3];
	 },
	 [](FlowSteer &t) { return vnet_flow_ctrl_aarfs_flow_del(t.ctx_, kSport, kDport, 3); },
	 [](FlowSteer &t) {
		 return vnet_flow_ctrl_aarfs_port_find(&t.ctx_->dst_port_ctx.dp_flow.aarfs_flow, nullptr, kSport, kDport,
						       3);
	 }},
	{"vlan_del",
	 [](FlowSteer &t, std::vector<uint8_t> &f, uint32_t &rq) {
		 ASSERT_EQ(vnet_flow_ctrl_vlan_flow_add(t.ctx_, kOther.data(), 100, &g_rule), 0);
		 f = frame(kOther, Flow{0, 0, {}, {}, 0, 0}, 100);
		 rq = t.rqs_[0];
	 },
	 [](FlowSteer &t) { return vnet_flow_ctrl_vlan_flow_del(t.ctx_, g_rule); },
	 [](FlowSteer &t) { return t.ctx_->vlan_ctx.vlan_flow.flow_list->head == g_rule; }},
	{"dst_port_replace",
	 [](FlowSteer &t, std::vector<uint8_t> &f, uint32_t &rq) {
		 ASSERT_EQ(vnet_flow_ctrl_modify_dst_port(t.ctx_, &t.mac_, 0, 4, true, 5001, 2), 0);
		 g_rule = t.ctx_->dst_port_ctx.dp_flow.rq_flow_tcp[2];
		 f = frame(kDevMac, kTo5001);
		 rq = t.rqs_[2];
	 },
	 [](FlowSteer &t) { return vnet_flow_ctrl_modify_dst_port(t.ctx_, &t.mac_, 0, 4, true, 6000, 2); },
	 [](FlowSteer &t) {
		 const vnet_dst_port_flow &dp = t.ctx_->dst_port_ctx.dp_flow;
		 return dp.rq_flow_tcp && dp.rq_flow_tcp[2] == g_rule && dp.flow_list_tcp->head == g_rule &&
			!g_rule->next;
	 }},
};

void PrintTo(const SingleRuleCase &c, std::ostream *os)
{
	*os << c.name;
}

class SingleRuleRemoval : public FlowSteer, public testing::WithParamInterface<SingleRuleCase> {};

TEST_P(SingleRuleRemoval, RefusedDestroyKeepsTheRuleAndReportsIt)
{
	const SingleRuleCase &c = GetParam();
	ASSERT_EQ(build(0), 0);
	std::vector<uint8_t> f;
	uint32_t rq = 0;
	ASSERT_NO_FATAL_FAILURE(c.install(*this, f, rq));
	ASSERT_EQ(land(f), rq);
	ASSERT_TRUE(card_.inject_fault(qorsim::kFaultDrRuleDestroy, 1, 0));
	EXPECT_NE(c.remove(*this), 0);
	EXPECT_TRUE(c.listed(*this));
	EXPECT_EQ(land(f), rq);
	/* A replacement put nothing in the old rule's place. */
	const Flow to6000 = v4(6, {10, 9, 0, 1}, {10, 1, 0, 1}, 40000, 6000);
	EXPECT_EQ(land(frame(kDevMac, to6000)), rss_default(to6000, rqs_));
	/* The fault was used up: the teardown takes the rule with it. */
	EXPECT_EQ(cleanup(), 0);
	EXPECT_EQ(card_steering(card_.host()), kNoSteering);
}

INSTANTIATE_TEST_SUITE_P(Rules, SingleRuleRemoval, testing::ValuesIn(kSingleRules),
			 [](const testing::TestParamInfo<SingleRuleCase> &i) { return std::string(i.param.name); });

// --- Set-up and teardown ----------------------------------------------------

TEST_F(FlowSteer, TeardownLeavesNoRule)
{
	ASSERT_EQ(build(VNET_RX_MODE_ALLMULTI | VNET_RX_MODE_NOBCAST), 0);
	ASSERT_EQ(vnet_flow_ctrl_modify_dst_port(ctx_, &mac_, 0, 4, true, 5001, 1), 0);
	vnet_fs_dev_flow *vlan = nullptr;
	ASSERT_EQ(vnet_flow_ctrl_vlan_flow_add(ctx_, kDevMac.data(), 5, &vlan), 0);
	ASSERT_EQ(vnet_flow_ctrl_aarfs_flow_add(ctx_, kDevMac.data(), 1, 2, 0), 0);
	/* The card's steering objects by number: TIRs (the cache's and the
	 * drop TIR), RQ tables and the drop RQ. */
	std::vector<std::pair<uint16_t, uint32_t>> objs;
	for (const vnet_tir *t = ctx_->tir_ctx.tir_list; t; t = t->next)
		objs.push_back({0x903, t->id});
	objs.push_back({0x903, ctx_->drop_ctx.drop.tir->id});
	objs.push_back({0x919, ctx_->rqt_ctx.rqt.id});
	objs.push_back({0x919, ctx_->drop_ctx.drop.rqt.id});
	objs.push_back({0x90b, ctx_->drop_ctx.drop.rqn});
	/* Seven RSS TIRs, two direct ones, the drop TIR, two tables, the drop RQ. */
	EXPECT_EQ(objs.size(), 13u);
	auto exists = [&](uint16_t query, uint32_t id) {
		std::vector<uint8_t> in(16), out(272 + 4 * 256);
		in[0] = uint8_t(query >> 8);
		in[1] = uint8_t(query);
		in[9] = uint8_t(id >> 16);
		in[10] = uint8_t(id >> 8);
		in[11] = uint8_t(id);
		return qor5dv_devx_general_cmd(dev_, in.data(), in.size(), out.data(), out.size()) == 0;
	};
	for (auto [q, id] : objs)
		EXPECT_TRUE(exists(q, id)) << std::hex << q << " " << id;
	EXPECT_EQ(vnet_flow_ctrl_cleanup(ctx_), 0);
	ctx_ = nullptr;
	for (auto [q, id] : objs)
		EXPECT_FALSE(exists(q, id)) << std::hex << q << " " << id;
	EXPECT_EQ(mac_.dev_flow, nullptr);
	EXPECT_EQ(entries_[0].dev_flow, nullptr);
	for (const Mac &m : {kDevMac, kListed, kBcast, kMcast, kOther})
		EXPECT_EQ(land(frame(m, tcp_flow(1))), kNoRule);
	EXPECT_EQ(land(frame(kBcast, tcp_flow(1), 5)), kNoRule);
	/* The card's objects went too: the RQs can go now, and a new build works. */
	ASSERT_EQ(build(0), 0);
	const Flow f = tcp_flow(1);
	EXPECT_EQ(land(frame(kDevMac, f)), rss_default(f, rqs_));
}

// Steps whose failure must leave nothing behind: each fault fails init.
struct InitFault {
	const char *name;
	uint16_t opcode;
	uint32_t skip;
};

class InitFailure : public FlowSteer, public testing::WithParamInterface<InitFault> {};

TEST_P(InitFailure, LeavesNoRule)
{
	const InitFault c = GetParam();
	ASSERT_TRUE(card_.inject_fault(c.opcode, 1, 0, 1, {}, 0, c.skip));
	EXPECT_NE(build(0), 0);
	EXPECT_EQ(ctx_, nullptr);
	EXPECT_EQ(mac_.dev_flow, nullptr);
	for (const auto &e : entries_)
		EXPECT_EQ(e.dev_flow, nullptr);
	for (const Mac &m : {kDevMac, kListed, kBcast})
		EXPECT_EQ(land(frame(m, tcp_flow(1))), kNoRule);
	/* Nothing was left holding the objects: a new build works. */
	ASSERT_EQ(build(0), 0);
	EXPECT_EQ(land(frame(kListed, tcp_flow(1))), rss_default(tcp_flow(1), rqs_));
}

INSTANTIATE_TEST_SUITE_P(Faults, InitFailure,
			 testing::Values(InitFault{"domain", qorsim::kFaultDrDomainCreate, 0},
					 InitFault{"table", qorsim::kFaultDrTableCreate, 0},
					 InitFault{"first_rule", qorsim::kFaultDrRuleCreate, 0},
					 InitFault{"matcher", qorsim::kFaultDrMatcherCreate, 10}),
			 [](const testing::TestParamInfo<InitFault> &i) { return std::string(i.param.name); });

// Broadcast set 7 rules, device MAC 7, entries 0-2 21: entry 3 fails.
TEST_F(FlowSteer, MacTableFailureAtEntryThreeRollsBackEverything)
{
	for (int i = 1; i < 4; i++)
		entries_[i].addr[0] = 0x02, entries_[i].addr[5] = uint8_t(i);
	ASSERT_TRUE(card_.inject_fault(qorsim::kFaultDrRuleCreate, 1, 0, 1, {}, 0, 35));
	EXPECT_NE(build(0), 0);
	EXPECT_TRUE(syslog_contains("Failed to apply flow in mac table"));
	for (int i = 0; i < 4; i++)
		EXPECT_EQ(entries_[i].dev_flow, nullptr);
	EXPECT_EQ(mac_.dev_flow, nullptr);
	EXPECT_EQ(land(frame(kBcast, tcp_flow(1))), kNoRule);
	EXPECT_EQ(land(frame(kListed, tcp_flow(1))), kNoRule);
}

// A rule set whose fourth rule (row 3) cannot be made, and whose first
// rule then refuses its removal: the rules left of it are no one's handle,
// but the teardown still removes them.
TEST_F(FlowSteer, FailedSetWhoseCleanupFailsIsRemovedAtTeardown)
{
	ASSERT_EQ(build(0), 0);
	ASSERT_TRUE(card_.inject_fault(qorsim::kFaultDrRuleCreate, 1, 0, 1, {}, 0, 3));
	ASSERT_TRUE(card_.inject_fault(qorsim::kFaultDrRuleDestroy, 1, 0));
	vnet_rss_flow_list *set = nullptr;
	EXPECT_NE(vnet_flow_ctrl_add_mac(ctx_, kOther.data(), &set), 0);
	EXPECT_EQ(set, nullptr);
	EXPECT_EQ(cleanup(), 0);
	EXPECT_EQ(card_steering(card_.host()), kNoSteering);
}

// A table the card will not destroy keeps its domain too; the teardown says
// so for both.
TEST_F(FlowSteer, TeardownReportsARefusedTableAndDomain)
{
	ASSERT_EQ(build(0), 0);
	qor5dv_dr_table *const tbl = ctx_->steer.rx_tbl;
	qor5dv_dr_domain *const dom = ctx_->steer.rx_domain;
	ASSERT_TRUE(card_.inject_fault(qorsim::kFaultDrTableDestroy, 1, 0));
	EXPECT_EQ(cleanup(), 0);
	EXPECT_TRUE(syslog_contains("Failed to destroy steer rx flow table"));
	EXPECT_TRUE(syslog_contains("Failed to destroy steer rx domain"));
	EXPECT_EQ(card_steering(card_.host()), (SteerObjects{1, 1, 0, 0, 0, 0}));
	/* What the teardown had to leave, removed here. */
	EXPECT_EQ(qor5dv_dr_table_destroy(tbl), 0);
	EXPECT_EQ(qor5dv_dr_domain_destroy(dom), 0);
	EXPECT_EQ(card_steering(card_.host()), kNoSteering);
}

TEST_F(FlowSteer, RefusedConfigurations)
{
	vnet_flow_ctrl_config cfg;
	vnet_flow_ctrl_config_default(&cfg);
	std::vector<uint32_t> many(129, rqs_[0]);
	EXPECT_EQ(vnet_flow_ctrl_config_create_default_with_rss(&cfg, many.data(), 129), -EINVAL);
	EXPECT_EQ(vnet_flow_ctrl_config_create_default_with_rss(&cfg, rqs_.data(), 0), -EINVAL);
	EXPECT_EQ(vnet_flow_ctrl_init(nullptr, &cfg, &ctx_), -EINVAL);
	EXPECT_EQ(vnet_flow_ctrl_init(&sf_, &cfg, nullptr), -EINVAL);

	/* No indirection table: no RQ numbers. */
	vnet_rss_config rss{};
	cfg.rss_config = &rss;
	cfg.mac = &mac_;
	EXPECT_EQ(vnet_flow_ctrl_init(&sf_, &cfg, &ctx_), -EINVAL);
	EXPECT_EQ(ctx_, nullptr);
	/* More receive queues than the table has or the lists take. */
	rss.indirection_table = many.data();
	rss.indirection_table_size = 129;
	rss.max_rx_vq = 129;
	EXPECT_EQ(vnet_flow_ctrl_init(&sf_, &cfg, &ctx_), -EINVAL);
	rss.indirection_table_size = 8;
	rss.max_rx_vq = 9;
	EXPECT_EQ(vnet_flow_ctrl_init(&sf_, &cfg, &ctx_), -EINVAL);
	EXPECT_EQ(ctx_, nullptr);
	EXPECT_EQ(land(frame(kDevMac, tcp_flow(1))), kNoRule);
}

} // namespace
