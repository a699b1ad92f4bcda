// A VF's device-parts list: the list it produces byte for byte, the check of
// lists from the host, the listing's type check, and the apply's shortcut,
// refusals and full path as far as the VF's records show them.
#include <gtest/gtest.h>

#include <cstring>
#include <functional>
#include <string>
#include <vector>

#include <plix/plix_device.h>
#include <plix/plix_virtio_ctrl.h>
#include <plix/plix_virtio_dev.h>
#include <vnet_io_engine/zarnik_prov.h>
#include <zarnik_lm/zarnik_dev_parts.h>

#include "zarnik_test/log_lines.h"
#include "zarnik_test/syslog_capture.h"

namespace {

using Bytes = std::vector<uint8_t>;

// `n` little-endian bytes of `v` (zeros past its eighth).
void put(Bytes &b, uint64_t v, int n)
{
	for (int i = 0; i < n; i++)
		b.push_back(i < 8 ? uint8_t(v >> (8 * i)) : 0);
}

// One part as the host writes it; `length` overrides the value's length.
struct P {
	uint16_t type;
	uint8_t flags;
	uint64_t selector;
	Bytes value;
	int64_t length = -1;
};

Bytes encode(const std::vector<P> &parts)
{
	Bytes b;
	for (const P &p : parts) {
		put(b, p.type, 2);
		put(b, p.flags, 1);
		put(b, 0, 1);
		put(b, p.selector, 8);
		put(b, p.length < 0 ? p.value.size() : uint64_t(p.length), 4);
		b.insert(b.end(), p.value.begin(), p.value.end());
	}
	return b;
}

uint64_t cvq(uint8_t c, uint8_t cmd)
{
	return c | uint64_t(cmd) << 8;
}

constexpr uint64_t kDevFeatures = 0x30010002ULL | 1ULL << 33, kDrvFeatures = 0x10000002ULL | 1ULL << 32;
const uint8_t kMacs[3][6] = {{2, 0, 0, 0, 0, 1}, {2, 0, 0, 0, 0, 2}, {0x33, 0x33, 0, 0, 0, 1}};
const uint8_t kMac[6] = {0x02, 0xaa, 0xbb, 0xcc, 0xdd, 0xee};

// A VF with 2 queues, 3 MAC-table entries and VLAN 100, at DRIVER_OK, as
// its records hold it once opened and started.
class DevParts : public testing::Test {
protected:
	void SetUp() override
	{
		zarnik_test::syslog_clear();
		vf_.type = VNET_DEV_TYPE_VF;
		vf_.id = 3;
		img_.vattr.device_feature = kDevFeatures;
		img_.vattr.driver_feature = kDrvFeatures;
		img_.vattr.device_feature_select = 1;
		img_.vattr.driver_feature_select = 0;
		img_.vattr.msix_config = 7;
		img_.vattr.num_queues = 4;
		img_.vattr.config_generation = 5;
		img_.vattr.queue_select = 1;
		img_.vattr.status = 0x0f;
		img_.status = 1;
		img_.max_queue_pairs = 2;
		img_.mtu = 1500;
		img_.q_attrs = q_attrs_.data();
		img_.queues = uint32_t(q_attrs_.size());
		for (int i = 0; i < 2; i++) {
			q_attrs_[i].vattr.desc = 0x10000 * (i + 1);
			plix_virtio_queue_attr &r = records_[i].vattr;
			r.size = 256;
			r.msix_vector = uint16_t(i + 1);
			r.enable = 1;
			r.desc = 0x10000 * (i + 1);
			r.driver = 0x10000 * (i + 1) + 0x1000;
			r.device = 0x10000 * (i + 1) + 0x2000;
			r.notify_off = uint16_t(i);
		}
		sdev_.transitional_device = false;
		vf_.plix.dev_attr = &img_;
		vf_.plix.vq_attr = records_.data();
		vf_.plix.ctrl = &ctrl_;
		vf_.vq_pair_n = 2;
		memcpy(vf_.mac.addr, kMac, 6);
		vf_.mac_table.entries = macs_.data();
		vf_.mac_table.table_size = VNET_MAC_TABLE_SIZE;
		vf_.mac_table.in_use = 3;
		for (int i = 0; i < 3; i++)
			memcpy(macs_[i].addr, kMacs[i], 6);
		vf_.vlan_table.entries = vlans_.data();
		vf_.vlan_table.table_size = VNET_VLAN_TABLE_SIZE;
		vf_.vlan_table.in_use = 1;
		vlans_[100].dev_flow = reinterpret_cast<vnet_fs_dev_flow *>(&vlans_[100]); /* a rule's handle */
	}

	// What the VF must produce, assembled here field by field.
	std::vector<P> expected_parts() const
	{
		std::vector<P> parts;
		Bytes v;
		put(v, kDevFeatures, 8);
		parts.push_back({0x100, 1, 0, v});
		v.clear();
		put(v, kDrvFeatures, 8);
		parts.push_back({0x101, 0, 0, v});
		v.clear();
		put(v, 1, 4);                  /* device_feature_select */
		put(v, kDevFeatures >> 32, 4); /* its high half */
		put(v, 0, 4);
		put(v, uint32_t(kDrvFeatures), 4);
		put(v, 7, 2);  /* config_msix_vector */
		put(v, 4, 2);  /* num_queues */
		put(v, 0, 1);  /* device_status: in its own part */
		put(v, 5, 1);  /* config_generation */
		put(v, 1, 2);  /* queue_select */
		put(v, 0, 40); /* the queue fields and the admin queue */
		parts.push_back({0x102, 0, 0, v});
		parts.push_back({0x103, 0, 0, {0x0f}});
		v.assign(6, 0); /* the MAC travels in its own part */
		put(v, 1, 2);   /* status */
		put(v, 2, 2);   /* max_virtqueue_pairs */
		put(v, 0, 2);   /* transitional */
		put(v, 0, 2);   /* vq_pair_n */
		put(v, 1500, 2);
		put(v, 0, 16);
		parts.push_back({0x1000, 0, 0, v});
		for (int i = 0; i < 2; i++) {
			v.clear();
			put(v, 256, 2);
			put(v, i + 1, 2);
			put(v, 1, 2);
			put(v, 0, 2);
			put(v, 0x10000 * (i + 1), 8);
			put(v, 0x10000 * (i + 1) + 0x1000, 8);
			put(v, 0x10000 * (i + 1) + 0x2000, 8);
			parts.push_back({0x104, 0, uint64_t(i), v});
		}
		for (int i = 0; i < 2; i++) {
			v.clear();
			put(v, i, 2);
			put(v, 0, 6);
			parts.push_back({0x105, 0, uint64_t(i), v});
		}
		parts.push_back({0x200, 0, cvq(4, 0), {2, 0}});
		parts.push_back({0x200, 0, cvq(1, 1), Bytes(kMac, kMac + 6)});
		v.clear();
		put(v, 3, 4);
		for (const auto &m : kMacs)
			v.insert(v.end(), m, m + 6);
		parts.push_back({0x200, 0, cvq(1, 0), v});
		v.clear();
		put(v, 1, 2);
		put(v, 0, 6);
		put(v, 100, 2);
		parts.push_back({0x200, 0, cvq(2, 0), v});
		return parts;
	}

	Bytes read()
	{
		Bytes list(__zarnik_dev_parts_sz_get(&vf_));
		EXPECT_EQ(__zarnik_lm_dev_ctx_read(&vf_, list.data(), list.size()), 0);
		return list;
	}

	zarnik_device vf_ = {};
	plix_virtio_net_device_attr img_ = {};
	plix_device sdev_ = {};
	plix_virtio_net_ctrl ctrl_ = {};
	std::vector<plix_virtio_net_queue_attr> q_attrs_ = std::vector<plix_virtio_net_queue_attr>(4);
	std::vector<zarnik_prov_vq_attr> records_ = std::vector<zarnik_prov_vq_attr>(ZARNIK_MAX_VQ_ATTRS);
	std::vector<vnet_mac_table_entry> macs_ = std::vector<vnet_mac_table_entry>(VNET_MAC_TABLE_SIZE);
	std::vector<vnet_vlan_table_entry> vlans_ = std::vector<vnet_vlan_table_entry>(VNET_VLAN_TABLE_SIZE);
};

TEST_F(DevParts, AVfWithTwoQueuesThreeMacsAndAVlanGivesItsListByteForByte)
{
	ASSERT_EQ(__zarnik_dev_parts_sz_get(&vf_), 441u);
	const Bytes list = read();
	EXPECT_EQ(list, encode(expected_parts()));
	EXPECT_TRUE(vf_.lm_ctx.restore_running);
	/* Thirteen parts, only the first one skippable. */
	int parts = 0, optional = 0;
	for (size_t off = 0; off + 16 <= list.size(); parts++) {
		optional += list[off + 2] & 1;
		uint32_t len;
		memcpy(&len, &list[off + 12], 4);
		off += 16 + len;
	}
	EXPECT_EQ(parts, 13);
	EXPECT_EQ(optional, 1);
	/* A buffer of another size is refused, not overrun. */
	Bytes short_list(440);
	EXPECT_EQ(__zarnik_lm_dev_ctx_read(&vf_, short_list.data(), short_list.size()), -22);
}

TEST_F(DevParts, WithoutDriverOkTheListHoldsOnePairAndNoCurrentPairs)
{
	img_.vattr.status = 0x0b; /* FEATURES_OK without DRIVER_OK */
	const Bytes list = read();
	const virtio_dev_part *net = zarnik_dev_part_get_const(VIRTIO_DEV_CTX_DEV_CFG, list.data(), list.size());
	ASSERT_NE(net, nullptr);
	virtio_dev_ctx_net_config cfg;
	memcpy(&cfg, net->value, sizeof(cfg));
	EXPECT_EQ(cfg.max_virtqueue_pairs, 1);
	/* The queue-pairs part is the first control-queue part. */
	const virtio_dev_part *mq = zarnik_dev_part_get_const(VIRTIO_NET_DEV_PART_CVQ_CFG_PART, list.data(), list.size());
	ASSERT_NE(mq, nullptr);
	EXPECT_EQ(mq->hdr.selector.cvq.class_, 4);
	EXPECT_EQ(mq->value[0] | mq->value[1] << 8, 0);
}

// Lists from the host that must be refused whole, before anything reads
// them: each answers 3 and leaves the VF as it was.
struct Malformed {
	const char *name;
	const char *why; /* in the refusal's error line */
	std::function<void(std::vector<P> &)> mutate;
	std::function<void(Bytes &)> cut = nullptr;
};

class DevPartsMalformed : public DevParts, public testing::WithParamInterface<Malformed> {};

P &cvq_part(std::vector<P> &parts, uint8_t c, uint8_t cmd)
{
	for (P &p : parts)
		if (p.type == 0x200 && p.selector == cvq(c, cmd))
			return p;
	throw std::runtime_error("no such part");
}

P &queue_part(std::vector<P> &parts, uint16_t type, int index)
{
	for (P &p : parts)
		if (p.type == type && p.selector == uint64_t(index))
			return p;
	throw std::runtime_error("no such part");
}

void set_u16(Bytes &v, size_t at, uint16_t x)
{
	v[at] = uint8_t(x);
	v[at + 1] = uint8_t(x >> 8);
}

TEST_P(DevPartsMalformed, IsRefusedBeforeTheVfIsTouched)
{
	std::vector<P> parts = expected_parts();
	const Bytes valid = encode(parts);
	ASSERT_EQ(zarnik_dev_parts_check(&vf_, valid.data(), valid.size()), 0);
	if (GetParam().mutate)
		GetParam().mutate(parts);
	Bytes list = encode(parts);
	if (GetParam().cut)
		GetParam().cut(list);
	img_.mtu = 9000; /* differs from the list: an apply would change it */
	const plix_virtio_net_device_attr before = img_;
	const uint32_t status = vf_.status;

	EXPECT_EQ(zarnik_dev_parts_check(&vf_, list.data(), list.size()), 3);
	EXPECT_EQ(__zarnik_lm_dev_ctx_write(&vf_, list.data(), list.size()), 3);
	EXPECT_EQ(memcmp(&before, &img_, sizeof(img_)), 0);
	EXPECT_EQ(vf_.status, status);
	EXPECT_EQ(vf_.vq_pair_n, 2);
	EXPECT_EQ(memcmp(vf_.mac.addr, kMac, 6), 0);
	EXPECT_EQ(vf_.mac_table.in_use, 3u);
	EXPECT_FALSE(vf_.lm_ctx.restore_running);
	EXPECT_EQ(zarnik_test::lines_containing(GetParam().why), 2); /* the check's and the apply's */
}

INSTANTIATE_TEST_SUITE_P(
	Host, DevPartsMalformed,
	testing::Values(
		Malformed{"QueueIndexAtTheQueueCount", "queue index beyond the device's queues",
			  [](std::vector<P> &p) { queue_part(p, 0x104, 1).selector = 4; }},
		Malformed{"NotifyIndexFarBeyond", "queue index beyond the device's queues", [](std::vector<P> &p) { queue_part(p, 0x105, 0).selector = 300; }},
		Malformed{"ClassAboveFour", "cvq class or command out of range", [](std::vector<P> &p) { cvq_part(p, 4, 0).selector = cvq(5, 0); }},
		Malformed{"CommandAboveFive", "cvq class or command out of range", [](std::vector<P> &p) { cvq_part(p, 1, 1).selector = cvq(1, 6); }},
		Malformed{"PartPastTheEnd", "runs past the end", [](std::vector<P> &p) { p.back().length = int64_t(p.back().value.size()) + 1; }},
		Malformed{"HeaderCutShort", "runs past the end", nullptr, [](Bytes &b) { b.resize(b.size() - 10 - 16 + 3); }},
		Malformed{"FeaturesShorterThanTheirValue", "features part too short",
			  [](std::vector<P> &p) { p[1].value.resize(4); }},
		Malformed{"CommonConfigShorterThanItsValue", "common config part too short", [](std::vector<P> &p) { p[2].value.resize(63); }},
		Malformed{"QueueConfigShorterThanItsValue", "queue part too short",
			  [](std::vector<P> &p) { queue_part(p, 0x104, 0).value.resize(31); }},
		Malformed{"MacShorterThanItsValue", "mac part too short", [](std::vector<P> &p) { cvq_part(p, 1, 1).value.resize(5); }},
		Malformed{"SixtyFiveMacs", "too many macs",
			  [](std::vector<P> &p) {
				  P &t = cvq_part(p, 1, 0);
				  t.value.assign(4 + 65 * 6, 0);
				  t.value[0] = 65;
			  }},
		Malformed{"MacCountBeyondItsPart", "mac count beyond its part", [](std::vector<P> &p) { cvq_part(p, 1, 0).value[0] = 4; }},
		Malformed{"MoreThan4096Vlans", "too many vlans",
			  [](std::vector<P> &p) {
				  P &t = cvq_part(p, 2, 0);
				  t.value.assign(8 + 4097 * 2, 0);
				  set_u16(t.value, 0, 4097);
			  }},
		Malformed{"VidAbove4095", "vlan id above 4095", [](std::vector<P> &p) { set_u16(cvq_part(p, 2, 0).value, 8, 4096); }},
		Malformed{"VlanCountBeyondItsPart", "vlan count beyond its part", [](std::vector<P> &p) { set_u16(cvq_part(p, 2, 0).value, 0, 2); }},
		Malformed{"MaxPairsAboveTheDevice", "max_virtqueue_pairs above the device's", [](std::vector<P> &p) { set_u16(p[4].value, 8, 3); }},
		Malformed{"UnknownTypeNotSkippable", "unknown part type",
			  [](std::vector<P> &p) { p.insert(p.begin() + 5, P{0x300, 0, 0, Bytes(4, 0)}); }}),
	[](const testing::TestParamInfo<Malformed> &i) { return std::string(i.param.name); });

TEST_F(DevParts, TheListingRefusesAnUnknownPartUnlessItMayBeSkipped)
{
	std::vector<P> parts = expected_parts();
	parts.push_back({0x300, 0, 0, Bytes(4, 0)});
	Bytes list = encode(parts);
	EXPECT_EQ(zarnik_dev_parts_dump(&vf_, list.data(), list.size()), 3);
	EXPECT_EQ(zarnik_test::lines_containing("Failed to dump internal state"), 1);

	parts.back().flags = 1;
	list = encode(parts);
	EXPECT_EQ(zarnik_dev_parts_dump(&vf_, list.data(), list.size()), 0);
	EXPECT_EQ(zarnik_dev_parts_check(&vf_, list.data(), list.size()), 0);
	EXPECT_EQ(zarnik_test::lines_containing("Failed to dump internal state"), 1);
}

// The apply of the list the VF's object applied last changes nothing and
// stops nothing; a list that differs in one queue's vector takes the full
// path: the VF is stopped and written, and a device write that fails
// leaves it stopped, its keys deleted, not STARTING, with 7.
TEST_F(DevParts, TheSameListTwiceIsNotAppliedAgainAndOneVectorChangedIs)
{
	Bytes list = read();
	zarnik_lm_dev_res_obj obj = {};
	obj.prev.buf = list.data();
	obj.prev.buf_sz = uint32_t(list.size());
	vf_.lm_ctx.obj = &obj;
	vf_.status = ZARNIK_DEV_OPENED;
	img_.mtu = 9000; /* the VF has moved on since: only a written list sets 1500 again */

	EXPECT_EQ(__zarnik_lm_dev_ctx_write(&vf_, list.data(), list.size()), 0);
	EXPECT_EQ(img_.mtu, 9000);
	EXPECT_FALSE(vf_.lm_ctx.restore_running);

	std::vector<P> parts = expected_parts();
	set_u16(queue_part(parts, 0x104, 1).value, 2, 9);
	Bytes changed = encode(parts);
	ASSERT_EQ(changed.size(), list.size());
	vf_.plix.dev = nullptr; /* the device write fails */
	EXPECT_EQ(__zarnik_lm_dev_ctx_write(&vf_, changed.data(), changed.size()), 7);
	EXPECT_EQ(img_.mtu, 1500);
	EXPECT_EQ(q_attrs_[1].vattr.msix_vector, 9);
	EXPECT_EQ(records_[1].vattr.msix_vector, 9);
	EXPECT_EQ(ctrl_.common.enabled_queues, 2u);
	EXPECT_EQ(ctrl_.common.state, PLIX_VIRTIO_CTRL_STOPPED);
	EXPECT_EQ(vf_.status, uint32_t(ZARNIK_DEV_OPENED));
	EXPECT_FALSE(vf_.lm_ctx.restore_running);
	EXPECT_EQ(zarnik_test::lines_containing("Failed to modify device"), 1);
}

} // namespace
