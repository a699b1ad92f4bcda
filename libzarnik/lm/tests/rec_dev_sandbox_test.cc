// A device's recovery record through real record files (each case in a
// sandbox with a tmpfs over /opt/dravolin): the record's life from the first
// start to a restart, the saves, deletes and recovers of its keys, and
// "global_config". Receive steering, the queue-pair change and the
// provider's offloads setting are recorded doubles (the device has no SF
// here); what they are asked is the recovers' result.
#include <gtest/gtest.h>

#include <syslog.h>

#include <cstring>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include <cjson/cJSON.h>

#include <kvstore/zarnik_rec.h>
#include <kvstore/zarnik_sysfs.h>
#include <plix/plix_context.h>
#include <plix/plix_pci.h>
#include <plix/plix_virtio_dev.h>
#include <vnet_io_engine/zarnik_providers.h>
#include <vnet_sf_mgmt/vnet_port_ctx.h>
#include <vnet_sf_mgmt/vnet_sf_context.h>
#include <zarnik/zarnik_errno.h>
#include <zarnik_lm/zarnik_rec_dev.h>

#include "zarnik_test/log_lines.h"
#include "zarnik_test/rec_files.h"
#include "zarnik_test/syslog_capture.h"

namespace {

// What the doubles were asked, in call order.
struct Steering {
	std::vector<std::string> calls;
	std::vector<uint16_t> vlans;
	std::vector<std::vector<uint8_t>> vlan_macs;
	uint32_t rx_mode = 0;
	uint16_t mq = 0;
	int rx_csum = -1;
	int vlan_fail_at = -1; // the vlan add of this index fails
	int result = 0;
} st;

} // namespace

extern "C" {

int __wrap_vnet_flow_ctrl_set_rx_mode(struct vnet_flow_ctrl_ctx *, uint32_t rx_mode)
{
	st.calls.push_back("rx_mode");
	st.rx_mode = rx_mode;
	return st.result;
}

int __wrap_vnet_flow_ctrl_vlan_flow_add(struct vnet_flow_ctrl_ctx *, const uint8_t *mac, uint16_t vid,
					struct vnet_fs_dev_flow **out)
{
	if (int(st.vlans.size()) == st.vlan_fail_at)
		return -5;
	st.calls.push_back("vlan");
	st.vlans.push_back(vid);
	st.vlan_macs.emplace_back(mac, mac + 6);
	*out = reinterpret_cast<vnet_fs_dev_flow *>(uintptr_t(0x1000 + vid));
	return 0;
}

int __wrap_zarnik_device_notify_flow_ctrl_queue_change(struct zarnik_device *dev, uint16_t n_mq)
{
	st.calls.push_back("mq");
	st.mq = n_mq;
	dev->vq_pair_n = uint8_t(n_mq);
	return st.result;
}

} // extern "C"

namespace {

int offloads_slot(zarnik_device *, zarnik_prov_ctrl_offloads *o)
{
	st.calls.push_back("offloads");
	st.rx_csum = o->rx_csum;
	return 0;
}

const std::string kRecDir = "/opt/dravolin/drvn_zarnik/recovery";

std::string read_file(const std::string &path)
{
	std::ifstream in(path, std::ios::binary);
	std::stringstream ss;
	ss << in.rdbuf();
	return ss.str();
}

void write_file(const std::string &path, const std::string &text)
{
	std::ofstream(path, std::ios::binary | std::ios::trunc) << text;
}

bool exists(const std::string &path)
{
	return access(path.c_str(), F_OK) == 0;
}

// The record's members in file order.
std::vector<std::string> members(const char *vuid)
{
	std::vector<std::string> out;
	cJSON *j = cJSON_Parse(read_file(kRecDir + "/" + vuid).c_str());
	for (const cJSON *c = j ? j->child : nullptr; c; c = c->next)
		out.push_back(c->string);
	cJSON_Delete(j);
	return out;
}

bool warned(const std::string &message)
{
	for (const auto &l : zarnik_test::log_lines())
		if (l.priority == LOG_WARNING && l.message.find(message) != std::string::npos)
			return true;
	return false;
}

class RecDev : public testing::Test {
protected:
	void SetUp() override
	{
		st = {};
		zarnik_test::syslog_clear();
		ASSERT_TRUE(zarnik_test::rec_dir_make());
		sctx_.virtio_net_pfs.max_pfs = 2;
		ctx_.emu_mgr.sctx = &sctx_;
		ctx_.caps.recovery = true;
		pthread_mutex_init(&ctx_.drop_cnt_poller_ctx.lock, nullptr);
		ctx_.drop_cnt_poller_ctx.poll_freq_sec = 1;
		pci_.pci_bdf = 0x0300;
		port_.pci_function = 1;
		ASSERT_EQ(vnet_ida_init(&port_.ida[VNET_DEV_TYPE_STATIC_PF], 1, 64), 0);
		ASSERT_EQ(vnet_ida_init(&port_.ida[VNET_DEV_TYPE_VF], 1, 64), 0);
		sf_.sf_num = 7;
		setup(pf_, VNET_DEV_TYPE_STATIC_PF, 1, "pf-1");
		setup(pf0_, VNET_DEV_TYPE_STATIC_PF, 0, "pf-0");
		setup(vf_, VNET_DEV_TYPE_VF, 3, "vf-3");
		vf_.sriov.parent_dev = &pf_;
		zarnik_prov_ops_unregister();
	}
	void TearDown() override
	{
		for (zarnik_device *d : {&pf_, &pf0_, &vf_})
			zarnik_device_rec_close(d);
		zarnik_prov_ops_unregister();
		vnet_ida_destroy(&port_.ida[VNET_DEV_TYPE_STATIC_PF]);
		vnet_ida_destroy(&port_.ida[VNET_DEV_TYPE_VF]);
		pthread_mutex_destroy(&ctx_.drop_cnt_poller_ctx.lock);
	}

	void setup(zarnik_device &d, vnet_dev_type type, uint16_t id, const char *vuid)
	{
		d.ctx = &ctx_;
		d.type = type;
		d.id = id;
		d.vuid = vuid;
		d.port_ctx = &port_;
		d.sf_ctx = &sf_;
		d.plix.pci = &pci_;
		d.plix.dev_attr = &attr_;
		d.mac_table.entries = macs_;
		d.mac_table.table_size = VNET_MAC_TABLE_SIZE;
		d.vlan_table.entries = vlans_.data();
		d.vlan_table.table_size = VNET_VLAN_TABLE_SIZE;
		d.vq_pair_n = 1;
		attr_.max_queue_pairs = 4;
	}

	// A provider whose control-queue offloads setting is recorded.
	void offloads_provider()
	{
		q_.admin_q_ops = &a_;
		ops_.q_ops = &q_;
		ops_.ctrl_offloads_config = offloads_slot;
		zarnik_prov_ops_register(&ops_);
	}

	// A record of the device's name with `text`, then the set-up's read.
	int restart(zarnik_device &d, const std::string &text)
	{
		write_file(kRecDir + "/" + d.vuid, text);
		zarnik_test::syslog_clear();
		return zarnik_device_rec_init(&d);
	}

	zarnik_prov_ops ops_{};
	zarnik_vq_ops q_{};
	zarnik_admin_vq_ops a_{};
	plix_context sctx_ = {};
	zarnik_context ctx_ = {};
	plix_pci pci_ = {};
	vnet_port_ctx port_ = {};
	vnet_sf_context sf_ = {};
	plix_virtio_net_device_attr attr_ = {};
	vnet_mac_table_entry macs_[VNET_MAC_TABLE_SIZE] = {};
	std::vector<vnet_vlan_table_entry> vlans_ = std::vector<vnet_vlan_table_entry>(VNET_VLAN_TABLE_SIZE);
	zarnik_device pf_ = {}, pf0_ = {}, vf_ = {};
};

// First start: a new record holds an empty object until the first
// successful open writes the identity, in the PF's or the VF's order.
TEST_F(RecDev, FirstStartThenIdentityInItsOrder)
{
	ASSERT_EQ(zarnik_device_rec_init(&pf_), 0);
	ASSERT_EQ(zarnik_device_rec_init(&vf_), 0);
	EXPECT_FALSE(zarnik_device_is_recovering(&pf_));
	char *text = nullptr;
	ASSERT_EQ(zarnik_sysfs_file_read_text(&pf_.rec_sysfs, &text), 0);
	EXPECT_STREQ(text, "{\n}");
	free(text);

	ASSERT_EQ(zarnik_device_rec_update(&pf_), 0);
	ASSERT_EQ(zarnik_device_rec_update(&vf_), 0);
	EXPECT_EQ(members("pf-1"), (std::vector<std::string>{"port_ib_dev", "pf_id", "function_type", "bdf_raw",
							    "device_type", "pf_num", "sf_num"}));
	EXPECT_EQ(members("vf-3"), (std::vector<std::string>{"port_ib_dev", "pf_id", "vf_id", "function_type",
							    "bdf_raw", "pf_num", "sf_num"}));
	EXPECT_EQ(zarnik_test::rec_num<uint16_t>("vf-3", REC_KEY_PF_ID), 1);
	EXPECT_EQ(zarnik_test::rec_num<uint16_t>("vf-3", REC_KEY_VF_ID), 3);
	EXPECT_EQ(zarnik_test::rec_num<uint32_t>("pf-1", REC_KEY_SF_NUM), 7u);
	EXPECT_EQ(zarnik_test::rec_num<uint32_t>("pf-1", REC_KEY_PF_NUM), 1u);
	EXPECT_EQ(zarnik_test::rec_num<uint16_t>("pf-1", REC_KEY_BDF_RAW), 0x0300);
	zarnik_rec r = {};
	ASSERT_EQ(zarnik_test::rec_load("pf-1", REC_KEY_DEV_TYPE, &r), 0);
	EXPECT_STREQ(r.device_type, "static");

	/* The next start finds it valid: recovering, and nothing rewritten. */
	zarnik_device_rec_close(&pf_);
	const std::string before = read_file(kRecDir + "/pf-1");
	ASSERT_EQ(zarnik_device_rec_init(&pf_), 0);
	EXPECT_TRUE(zarnik_device_is_recovering(&pf_));
	ASSERT_EQ(zarnik_device_rec_update(&pf_), 0);
	EXPECT_EQ(read_file(kRecDir + "/pf-1"), before);
}

// What a restart makes of the record it finds.
struct RestartCase {
	const char *name;
	const char *record;
	bool recovering;
	const char *after; // the file afterwards; null: as it was
	const char *warning;
};

class Restart : public RecDev, public testing::WithParamInterface<RestartCase> {};

TEST_P(Restart, Table)
{
	const RestartCase &c = GetParam();
	EXPECT_EQ(restart(pf_, c.record), 0);
	EXPECT_EQ(zarnik_device_is_recovering(&pf_), c.recovering);
	EXPECT_EQ(read_file(kRecDir + "/pf-1"), c.after ? std::string(c.after, strlen(c.after) + 1) : c.record);
	if (c.warning) {
		EXPECT_TRUE(warned(c.warning)) << c.warning;
	}
	/* A record that is not recovering is written anew by the first open. */
	ASSERT_EQ(zarnik_device_rec_update(&pf_), 0);
	EXPECT_EQ(zarnik_test::rec_num<uint32_t>("pf-1", REC_KEY_SF_NUM), c.recovering ? 9u : 7u);
}

const RestartCase kRestarts[] = {
	{"Valid", "{\"pf_id\": 1, \"function_type\": \"pf\", \"sf_num\": 9}", true, nullptr, nullptr},
	{"PfIdEqualToThePfCount", "{\"pf_id\": 2, \"function_type\": \"pf\", \"sf_num\": 9}", false, "{\n}",
	 "Recovery file has invalid pf_id 2 (max: 1), considering corrupted"},
	{"MissingPfId", "{\"function_type\": \"pf\"}", false, "{\n}",
	 "Recovery file missing pf_id, considering corrupted"},
	{"MissingFunctionType", "{\"pf_id\": 0}", false, "{\n}",
	 "Recovery file missing function_type, considering corrupted"},
	{"UnknownFunctionType", "{\"pf_id\": 0, \"function_type\": \"x\"}", false, "{\n}",
	 "Recovery file has invalid function_type 0, considering corrupted"},
	{"NotJson", "{\"pf_id\": 0, \"funct", false, "{\n}", "Recovery file for pf-1 is corrupted, deleting and starting fresh"},
};

INSTANTIATE_TEST_SUITE_P(Records, Restart, testing::ValuesIn(kRestarts),
			 [](const testing::TestParamInfo<RestartCase> &i) { return std::string(i.param.name); });

// An empty record (a kill right after its creation, before the atomic
// rewrites existed) is kept: the device is new and the record stays empty
// until its identity is written.
TEST_F(RecDev, EmptyRecordIsKeptAndTheDeviceIsNew)
{
	EXPECT_EQ(restart(pf_, ""), 0);
	EXPECT_FALSE(zarnik_device_is_recovering(&pf_));
	EXPECT_TRUE(warned("Recover file is invalid for pf-1, skip recovery"));
	EXPECT_EQ(read_file(kRecDir + "/pf-1"), "");
	ASSERT_EQ(zarnik_device_rec_update(&pf_), 0);
	EXPECT_EQ(members("pf-1").size(), 7u);
}

// Recovery off: no record, and every save, delete and recover is a no-op.
TEST_F(RecDev, RecoveryOffKeepsNoRecord)
{
	ctx_.caps.recovery = false;
	ASSERT_EQ(zarnik_device_rec_init(&pf_), 0);
	EXPECT_FALSE(exists(kRecDir + "/pf-1"));
	EXPECT_EQ(zarnik_device_rec_update(&pf_), 0);
	const uint8_t mac[6] = {2, 0, 0, 0, 0, 1};
	EXPECT_EQ(zarnik_device_mac_save(&pf_, mac), 0);
	EXPECT_EQ(zarnik_device_rxmode_save(&pf_, 1), 0);
	EXPECT_EQ(zarnik_device_mq_save(&pf_, 2), 0);
	EXPECT_EQ(zarnik_device_vlan_save(&pf_, 5), 0);
	EXPECT_EQ(zarnik_device_mac_table_save(&pf_), 0);
	EXPECT_EQ(zarnik_device_hash_cfg_save(&pf_, zarnik_hash_config{}), 0);
	EXPECT_EQ(zarnik_device_offloads_save(&pf_, 2), 0);
	EXPECT_EQ(zarnik_device_transitional_save(&pf_, true), 0);
	EXPECT_EQ(zarnik_device_sf_save(&pf_, 0, 0), 0);
	EXPECT_EQ(zarnik_device_vlan_del(&pf_, 5), 0);
	EXPECT_EQ(zarnik_device_mac_recover(&pf_), 0);
	EXPECT_EQ(zarnik_device_vlan_recover(&pf_), 0);
	zarnik_device_rec_cleanup(&pf_);
	EXPECT_FALSE(exists(kRecDir + "/pf-1"));
	EXPECT_TRUE(st.calls.empty());
}

// A recorded SF number another device already holds: the set-up's SF
// recover fails, the whole recovery state is marked corrupted and the
// device no longer recovers.
TEST_F(RecDev, SfNumberHeldByAnotherDevice)
{
	ASSERT_EQ(restart(pf_, "{\"pf_id\": 1, \"function_type\": \"pf\", \"pf_num\": 1, \"sf_num\": 9}"), 0);
	ASSERT_TRUE(zarnik_device_is_recovering(&pf_));
	ASSERT_EQ(vnet_sf_id_get(&port_, VNET_DEV_TYPE_STATIC_PF, 9), 9);
	uint32_t pf_num = 0, sf_num = 0;
	EXPECT_EQ(zarnik_device_sf_recover(&pf_, &pf_num, &sf_num), -ZARNIK_ERR_REC_SFNUM_LOAD);
	EXPECT_TRUE(zarnik_recovery_is_corrupted(&ctx_));
	EXPECT_FALSE(zarnik_device_is_recovering(&pf_));
	EXPECT_EQ(pf_.rec_sysfs.fp, nullptr);
	EXPECT_TRUE(zarnik_test::syslog_contains("Failed to mark sf num in IDA for dev pf-1"));

	/* The corrupted state is purged when the controller asks. */
	zarnik_recovery_purge_if_corrupted(&ctx_);
	EXPECT_FALSE(exists(kRecDir + "/pf-1"));
}

TEST_F(RecDev, SfRecoverReservesTheRecordedNumber)
{
	ASSERT_EQ(restart(pf_, "{\"pf_id\": 1, \"function_type\": \"pf\", \"pf_num\": 1, \"sf_num\": 9}"), 0);
	uint32_t pf_num = 0, sf_num = 0;
	EXPECT_EQ(zarnik_device_sf_recover(&pf_, &pf_num, &sf_num), 0);
	EXPECT_EQ(pf_num, 1u);
	EXPECT_EQ(sf_num, 9u);
	EXPECT_TRUE(vnet_ida_is_id_used(&port_.ida[VNET_DEV_TYPE_STATIC_PF], 9));
	EXPECT_FALSE(zarnik_recovery_is_corrupted(&ctx_));

	/* A record without the numbers. */
	ASSERT_EQ(restart(pf0_, "{\"pf_id\": 0, \"function_type\": \"pf\"}"), 0);
	EXPECT_EQ(zarnik_device_sf_recover(&pf0_, &pf_num, &sf_num), -ZARNIK_ERR_REC_PFNUM_LOAD);
	zarnik_device_rec_close(&pf0_);
	ASSERT_EQ(restart(pf0_, "{\"pf_id\": 0, \"function_type\": \"pf\", \"pf_num\": 1}"), 0);
	EXPECT_EQ(zarnik_device_sf_recover(&pf0_, &pf_num, &sf_num), -ZARNIK_ERR_REC_SFNUM_LOAD);
}

// The chain a recovering device's start replays after the driver set its
// receive mode, queue pairs, offloads and VLANs through the control queue.
TEST_F(RecDev, RecoverChainPromiscuousVlansOnTheZeroMac)
{
	ASSERT_EQ(restart(pf_, "{\"pf_id\": 1, \"function_type\": \"pf\", \"mac\": \"02:00:00:00:00:42\", "
			       "\"rx_mode\": 1, \"mq\": 3, \"offloads\": 2, \"vlan_tags\": [0, 10, 4095]}"),
		  0);
	ASSERT_EQ(zarnik_device_mac_recover(&pf_), 0);
	EXPECT_EQ(pf_.mac.addr[5], 0x42);
	offloads_provider();

	for (auto fn : {zarnik_device_rxmode_recover, zarnik_device_mq_recover, zarnik_device_transitional_recover,
			zarnik_device_offloads_recover, zarnik_device_hash_cfg_recover, zarnik_device_vlan_recover,
			zarnik_device_mac_table_recover})
		ASSERT_EQ(fn(&pf_), 0);
	EXPECT_EQ(st.calls, (std::vector<std::string>{"rx_mode", "mq", "offloads", "vlan", "vlan", "vlan"}));
	EXPECT_EQ(st.rx_mode, 1u);
	EXPECT_EQ(pf_.rx_mode, 1u);
	EXPECT_EQ(st.mq, 3);
	EXPECT_EQ(st.rx_csum, 1);
	/* Exactly the recorded ids, id 0 included, each on the zero MAC. */
	EXPECT_EQ(st.vlans, (std::vector<uint16_t>{0, 10, 4095}));
	for (const auto &m : st.vlan_macs)
		EXPECT_EQ(m, std::vector<uint8_t>(6, 0));
	EXPECT_EQ(pf_.vlan_table.in_use, 3u);
	EXPECT_NE(vlans_[0].dev_flow, nullptr);
}

// A failing third VLAN rule ends the replay with its error, two rules in
// place; without promiscuous mode the rules take the device MAC.
TEST_F(RecDev, FailingVlanRuleStopsTheReplay)
{
	ASSERT_EQ(restart(pf_, "{\"pf_id\": 1, \"function_type\": \"pf\", \"vlan_tags\": [1, 2, 3, 4]}"), 0);
	pf_.mac.addr[5] = 0x42;
	st.vlan_fail_at = 2;
	EXPECT_EQ(zarnik_device_vlan_recover(&pf_), -5);
	EXPECT_EQ(st.vlans, (std::vector<uint16_t>{1, 2}));
	EXPECT_EQ(st.vlan_macs[0][5], 0x42);
	EXPECT_EQ(pf_.vlan_table.in_use, 2u);
	EXPECT_TRUE(zarnik_test::syslog_contains("Failed to apply vlan[vid=3] flow"));
}

// What a recorded queue-pair count does: nothing for 0 or the current
// count, a change within the device's bound, and a refusal above it (the
// count is kept in a byte: 300 would become 44).
struct MqCase {
	const char *name;
	uint16_t recorded;
	bool changed;
	bool refused;
};

class MqRecover : public RecDev, public testing::WithParamInterface<MqCase> {};

TEST_P(MqRecover, Table)
{
	const MqCase &c = GetParam();
	ASSERT_EQ(restart(pf_, "{\"pf_id\": 1, \"function_type\": \"pf\", \"mq\": " + std::to_string(c.recorded) + "}"),
		  0);
	EXPECT_EQ(zarnik_device_mq_recover(&pf_), 0);
	EXPECT_EQ(st.calls, c.changed ? std::vector<std::string>{"mq"} : std::vector<std::string>{});
	EXPECT_EQ(pf_.vq_pair_n, c.changed ? c.recorded : 1);
	EXPECT_EQ(warned("above max_queue_pairs 4"), c.refused);
}

INSTANTIATE_TEST_SUITE_P(Records, MqRecover,
			 testing::Values(MqCase{"Zero", 0, false, false}, MqCase{"Current", 1, false, false},
					 MqCase{"Max", 4, true, false}, MqCase{"AboveMax", 5, false, true},
					 MqCase{"WrapsAByte", 300, false, true}),
			 [](const testing::TestParamInfo<MqCase> &i) { return std::string(i.param.name); });

// Tampered VLAN ids: the load refuses the list, nothing is applied.
TEST_F(RecDev, TamperedVlanIdAppliesNothing)
{
	ASSERT_EQ(restart(pf_, "{\"pf_id\": 1, \"function_type\": \"pf\", \"vlan_tags\": [1, 5000]}"), 0);
	EXPECT_EQ(zarnik_device_vlan_recover(&pf_), 0);
	EXPECT_TRUE(st.calls.empty());
	EXPECT_EQ(pf_.vlan_table.in_use, 0u);
}

// "offloads" 0 turns receive checksum off.
TEST_F(RecDev, OffloadsZeroTurnsChecksumOff)
{
	ASSERT_EQ(restart(pf_, "{\"pf_id\": 1, \"function_type\": \"pf\", \"offloads\": 0}"), 0);
	offloads_provider();
	EXPECT_EQ(zarnik_device_offloads_recover(&pf_), 0);
	EXPECT_EQ(st.rx_csum, 0);
}

// The cleanup of a driver reset removes exactly the twelve runtime keys;
// the identity and the live-migration keys stay. The VLAN ids go even when
// the VLAN table is empty (a recovering device before its start), so a
// later start applies none.
TEST_F(RecDev, CleanupRemovesExactlyTheRuntimeKeys)
{
	ASSERT_EQ(zarnik_device_rec_init(&pf_), 0);
	ASSERT_EQ(zarnik_device_rec_update(&pf_), 0);
	const uint8_t mac[6] = {2, 0, 0, 0, 0, 9};
	pf_.mac_table.in_use = 1;
	zarnik_hash_config hash = {};
	hash.hash_types = 1;
	hash.hash_key_length = 4;
	ASSERT_EQ(zarnik_device_mac_save(&pf_, mac), 0);
	ASSERT_EQ(zarnik_device_rxmode_save(&pf_, 1), 0);
	ASSERT_EQ(zarnik_device_mq_save(&pf_, 2), 0);
	ASSERT_EQ(zarnik_device_transitional_save(&pf_, true), 0);
	ASSERT_EQ(zarnik_device_offloads_save(&pf_, 2), 0);
	ASSERT_EQ(zarnik_device_mac_table_save(&pf_), 0);
	ASSERT_EQ(zarnik_device_hash_cfg_save(&pf_, hash), 0);
	ASSERT_EQ(zarnik_device_pkt_cnt_save(&pf_, 1), 0);
	ASSERT_EQ(zarnik_device_net_dim_save(&pf_, 1), 0);
	ASSERT_EQ(zarnik_device_aarfs_save(&pf_, 1), 0);
	ASSERT_EQ(zarnik_device_drop_cnt_save(&pf_, 1), 0);
	ASSERT_EQ(zarnik_device_vlan_save(&pf_, 10), 0);
	ASSERT_EQ(zarnik_device_vlan_save(&pf_, 20), 0);
	ASSERT_EQ(zarnik_device_lm_status_save(&pf_, 1), 0);
	ASSERT_EQ(zarnik_device_mode_save(&pf_, 1), 0);
	ASSERT_EQ(zarnik_device_hp_mode_save(&pf_, 1), 0);
	ASSERT_EQ(zarnik_rec_num_handle(&pf_.rec_sysfs, REC_KEY_RES_OBJ, 5, true), 0);
	ASSERT_EQ(members("pf-1").size(), 7u + 12u + 3u + 1u);
	memcpy(pf_.mac.addr, mac, 6);
	ASSERT_EQ(pf_.vlan_table.in_use, 0u) << "the table holds none, the record two";

	zarnik_device_rec_cleanup(&pf_);
	EXPECT_EQ(members("pf-1"),
		  (std::vector<std::string>{"port_ib_dev", "pf_id", "function_type", "bdf_raw", "device_type", "pf_num",
					    "sf_num", "lm_status", "dev_mode", "hp_host_awareness_mode", "res_obj"}));
	EXPECT_EQ(pf_.mac.addr[5], 0);
	EXPECT_EQ(pf_.vlan_table.in_use, 0u);

	/* The restart after the reset: recovering, with defaults only. */
	zarnik_device_rec_close(&pf_);
	ASSERT_EQ(zarnik_device_rec_init(&pf_), 0);
	ASSERT_TRUE(zarnik_device_is_recovering(&pf_));
	EXPECT_EQ(zarnik_device_mac_recover(&pf_), -2);
	for (auto fn : {zarnik_device_rxmode_recover, zarnik_device_mq_recover, zarnik_device_transitional_recover,
			zarnik_device_hash_cfg_recover, zarnik_device_vlan_recover, zarnik_device_mac_table_recover,
			zarnik_device_pkt_cnt_recover, zarnik_device_aarfs_recover, zarnik_device_drop_cnt_recover})
		EXPECT_EQ(fn(&pf_), 0);
	EXPECT_TRUE(st.calls.empty());
}

// Cleanup with rules in the table: the ids leave the record and the table
// is emptied (the rules belong to the data path).
TEST_F(RecDev, VlanDelAllEmptiesTheTable)
{
	ASSERT_EQ(zarnik_device_rec_init(&pf_), 0);
	ASSERT_EQ(zarnik_device_vlan_save(&pf_, 10), 0);
	ASSERT_EQ(zarnik_device_vlan_save(&pf_, 20), 0);
	vlans_[10].dev_flow = reinterpret_cast<vnet_fs_dev_flow *>(0x10);
	vlans_[20].dev_flow = reinterpret_cast<vnet_fs_dev_flow *>(0x20);
	pf_.vlan_table.in_use = 2;
	zarnik_device_vlan_del_all(&pf_);
	EXPECT_EQ(pf_.vlan_table.in_use, 0u);
	EXPECT_EQ(vlans_[10].dev_flow, nullptr);
	EXPECT_EQ(vlans_[20].dev_flow, nullptr);
	EXPECT_EQ(zarnik_test::rec_num<uint16_t>("pf-1", REC_KEY_MQ), std::nullopt);
	EXPECT_EQ(members("pf-1"), std::vector<std::string>{});
	EXPECT_EQ(zarnik_device_vlan_recover(&pf_), 0);
	EXPECT_TRUE(st.calls.empty());
}

// Saves that fail report their codes, and a failed identity write leaves no
// record behind.
TEST_F(RecDev, FailedSavesReportTheirCodes)
{
	ASSERT_EQ(zarnik_device_rec_init(&pf_), 0);
	zarnik_test::rec_dir_fill();
	const uint8_t mac[6] = {};
	EXPECT_EQ(zarnik_device_mac_save(&pf_, mac), -ZARNIK_ERR_REC_MAC_SAVE);
	EXPECT_EQ(zarnik_device_rxmode_save(&pf_, 1), -ZARNIK_ERR_REC_RX_MODE_SAVE);
	EXPECT_EQ(zarnik_device_mq_save(&pf_, 1), -ZARNIK_ERR_REC_MQ_SAVE);
	EXPECT_EQ(zarnik_device_offloads_save(&pf_, 1), -ZARNIK_ERR_REC_OFFLOADS_SAVE);
	EXPECT_EQ(zarnik_device_lm_status_save(&pf_, 1), -ZARNIK_ERR_REC_LM_STATUS_SAVE);
	EXPECT_EQ(zarnik_device_mode_save(&pf_, 1), -ZARNIK_ERR_REC_DEV_MODE_SAVE);
	EXPECT_EQ(zarnik_device_vlan_save(&pf_, 1), -ZARNIK_ERR_REC_CONFIG_SAVE);
	EXPECT_EQ(zarnik_device_sf_save(&pf_, 0, 0), -ZARNIK_ERR_REC_SF_SAVE);
	EXPECT_TRUE(zarnik_test::syslog_contains("Failed to save MAC for dev pf-1"));
	EXPECT_EQ(zarnik_device_rec_update(&pf_), -ZARNIK_ERR_REC_CONFIG_SAVE);
	EXPECT_EQ(pf_.rec_sysfs.fp, nullptr);
	EXPECT_FALSE(exists(kRecDir + "/pf-1"));
}

// A hot-plugged PF that came back with another id rewrites "pf_id".
TEST_F(RecDev, PfIdRewrittenWhenTheIdChanged)
{
	pf0_.type = VNET_DEV_TYPE_HOTPLUG_PF;
	ASSERT_EQ(restart(pf0_, "{\"pf_id\": 1, \"function_type\": \"pf\", \"device_type\": \"hotplug\"}"), 0);
	ASSERT_TRUE(zarnik_device_is_recovering(&pf0_));
	EXPECT_EQ(zarnik_device_rec_update_pf_id(&pf0_), 0);
	EXPECT_TRUE(zarnik_test::syslog_contains("pf_id changed 1 -> 0, updating recovery file"));
	EXPECT_EQ(zarnik_test::rec_num<uint16_t>("pf-0", REC_KEY_PF_ID), 0);
	pf0_.type = VNET_DEV_TYPE_STATIC_PF;
	zarnik_device_devtype_recover(&pf0_);
	EXPECT_EQ(pf0_.type, VNET_DEV_TYPE_HOTPLUG_PF);
}

// Removing the record with the device.
TEST_F(RecDev, UninitDeletesTheRecord)
{
	ASSERT_EQ(restart(pf_, "{\"pf_id\": 1, \"function_type\": \"pf\"}"), 0);
	ASSERT_TRUE(zarnik_device_is_recovering(&pf_));
	EXPECT_EQ(zarnik_device_rec_uninit(&pf_), 0);
	EXPECT_FALSE(zarnik_device_is_recovering(&pf_));
	EXPECT_FALSE(exists(kRecDir + "/pf-1"));
	char name[64] = {};
	EXPECT_EQ(zarnik_device_port_ib_dev_recover(&pf_, name), 0) << "no record: nothing read";
}

// "global_config" read into the drop-counter poller when the threads start.
struct DcCase {
	const char *name;
	const char *file; // null: none
	bool enabled;
	uint32_t period;
	const char *warning;
};

class DcMode : public RecDev, public testing::WithParamInterface<DcCase> {};

TEST_P(DcMode, Recover)
{
	const DcCase &c = GetParam();
	if (c.file)
		write_file(kRecDir + "/global_config", c.file);
	EXPECT_EQ(zarnik_dc_mode_recover(&ctx_), 0);
	EXPECT_EQ(ctx_.drop_cnt_poller_ctx.enabled, c.enabled);
	EXPECT_EQ(ctx_.drop_cnt_poller_ctx.poll_freq_sec, c.period);
	if (c.warning) {
		EXPECT_TRUE(warned(c.warning)) << c.warning;
	} else {
		EXPECT_FALSE(warned("dc_poll_freq"));
	}
}

INSTANTIATE_TEST_SUITE_P(
	Records, DcMode,
	testing::Values(DcCase{"NoFile", nullptr, false, 1, nullptr},
			DcCase{"PeriodAboveTheMaximum", "{\"dc_mode\": 1, \"dc_poll_freq\": 601}", true, 5,
			       "Invalid dc_poll_freq '601', using default 5"},
			DcCase{"PeriodZero", "{\"dc_mode\": 1, \"dc_poll_freq\": 0}", true, 5,
			       "Invalid dc_poll_freq '0', using default 5"},
			DcCase{"Period", "{\"dc_mode\": 1, \"dc_poll_freq\": 600}", true, 600, nullptr},
			DcCase{"NoPeriod", "{\"dc_mode\": 1}", true, 5, "Failed to load dc_poll_freq, using default 5"},
			/* Off: the period is never read, even a broken one. */
			DcCase{"Off", "{\"dc_mode\": 0, \"dc_poll_freq\": \"x\"}", false, 1, nullptr}),
	[](const testing::TestParamInfo<DcCase> &i) { return std::string(i.param.name); });

TEST_F(RecDev, DcModeSavedThenRecovered)
{
	ASSERT_EQ(zarnik_dc_mode_save(true, 30), 0);
	ASSERT_EQ(zarnik_dc_mode_save(true, 42), 0);
	EXPECT_EQ(zarnik_dc_mode_recover(&ctx_), 0);
	EXPECT_TRUE(ctx_.drop_cnt_poller_ctx.enabled);
	EXPECT_EQ(ctx_.drop_cnt_poller_ctx.poll_freq_sec, 42u);
	EXPECT_TRUE(zarnik_test::syslog_contains("Recovered dc_mode=async, poll_freq_sec=42"));
	EXPECT_EQ(zarnik_dc_mode_recover(nullptr), 0);
}

} // namespace
