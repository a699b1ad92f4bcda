// The control commands over readable buffers built by the tests, with
// receive steering wrapped by doubles that record what they were asked (the
// real steering needs an SF on a card: the acceptance test has one), the
// queue-pair spread wrapped to count and fail it, and the scatter-gather
// helpers.

#include <gtest/gtest.h>

#include <optional>

#include <algorithm>
#include <cstring>
#include <set>
#include <string>
#include <vector>

#include <plix/plix_virtio_dev.h>
#include <vnet_flow_ctrl/vnet_flow_ctrl.h>
#include <vnet_io_engine/zarnik_providers.h>
#include <zarnik_core/zarnik_core.h>

#include "ctrl_vq_internal.h"
#include "zarnik_test/stub.h"
#include "zarnik_test/syslog_capture.h"
#include "zarnik_test/rec_files.h"

namespace {

// What steering was asked, and what it answers.
struct steering {
	// Each double adds its name here before it decides its result, so failed calls count in the
	// order checks too.
	std::vector<std::string> calls;
	// Only adds that succeeded are kept, so its size is the number of rule sets handed out.
	std::vector<std::vector<uint8_t>> macs_added;
	// Handles in the order their removal was asked for, including removals that then failed.
	std::vector<uintptr_t> removed;
	// Made-up handles that the doubles never dereference. They are non-zero and 0x10 apart
	// (0x1000, 0x1010, ...), so a stored handle differs from null and from the others.
	uintptr_t next_flow = 0x1000;
	// 0 fails the next add, 1 lets one pass and fails the second, and -1 fails none. It falls back
	// to -1 once it has fired.
	int add_mac_fail_at = -1; // the n-th add from now fails
	// Unlike remove_fails, this does not count down: while it is non-zero, each removal that gets
	// past remove_fails returns it.
	int remove_result = 0;
	int remove_fails = 0;              // this many removals from now fail (-5)
	std::set<uintptr_t> live;          // rule sets added and not removed
	size_t unknown_removes = 0;        // removals of a set not live (a double free)
	int rx_mode_result = 0;
	uint32_t rx_mode = 0;
	int vlan_result = 0;
	uint16_t vlan_vid = 0;
	uint8_t vlan_mac[6] = {};
	int rss_result = 0;
	vnet_rss_config rss{};
};

// Global because the wrapped functions have C signatures with no place for a test context. The
// fixture resets it before each test.
steering st;

} // namespace

extern "C" {

// Calls to vnet_flow_ctrl_set_rx_mode reach this through the linker's --wrap option, as do the
// other __wrap_ functions for their names.
int __wrap_vnet_flow_ctrl_set_rx_mode(struct vnet_flow_ctrl_ctx *, uint32_t rx_mode)
{
	st.calls.push_back("rx_mode");
	st.rx_mode = rx_mode;
	return st.rx_mode_result;
}

int __wrap_vnet_flow_ctrl_add_mac(struct vnet_flow_ctrl_ctx *, const uint8_t *mac, struct vnet_rss_flow_list **out)
{
	st.calls.push_back("add_mac");
	// With add_mac_fail_at at 1, the first add lowers it to 0 and succeeds, and the second returns
	// -12 without writing *out or adding to macs_added.
	if (st.add_mac_fail_at == 0) {
		st.add_mac_fail_at = -1;
		return -12;
	}
	if (st.add_mac_fail_at > 0)
		st.add_mac_fail_at--;
	st.macs_added.emplace_back(mac, mac + 6);
	*out = reinterpret_cast<vnet_rss_flow_list *>(st.next_flow);
	st.live.insert(st.next_flow);
	st.next_flow += 0x10;
	return 0;
}

int __wrap_vnet_flow_ctrl_remove_mac(struct vnet_flow_ctrl_ctx *, struct vnet_rss_flow_list *flow)
{
	st.calls.push_back("remove_mac");
	st.removed.push_back(reinterpret_cast<uintptr_t>(flow));
	// A removal failed here leaves the handle in live, because the rule set still exists and the
	// device must go on tracking it.
	if (st.remove_fails > 0) {
		st.remove_fails--;
		return -5;
	}
	// The handle is erased only when the removal succeeds. Erasing one that is not in live returns
	// 0, which counts it as an unknown removal.
	if (!st.remove_result && !st.live.erase(reinterpret_cast<uintptr_t>(flow)))
		st.unknown_removes++;
	return st.remove_result;
}

int __wrap_vnet_flow_ctrl_dst_port_flow_destroy(struct vnet_flow_ctrl_ctx *)
{
	st.calls.push_back("dst_port_destroy");
	return 0;
}

int __wrap_vnet_flow_ctrl_vlan_flow_add(struct vnet_flow_ctrl_ctx *, const uint8_t *mac, uint16_t vid,
					struct vnet_fs_dev_flow **out)
{
	st.calls.push_back("vlan_add");
	st.vlan_vid = vid;
	memcpy(st.vlan_mac, mac, 6);
	// The handle is 0x9000 plus the VLAN id, so it is non-null even for id 0. On failure *out
	// stays untouched.
	if (!st.vlan_result)
		*out = reinterpret_cast<vnet_fs_dev_flow *>(uintptr_t{0x9000} + vid);
	return st.vlan_result;
}

int __wrap_vnet_flow_ctrl_vlan_flow_del(struct vnet_flow_ctrl_ctx *, struct vnet_fs_dev_flow *)
{
	st.calls.push_back("vlan_del");
	return st.vlan_result;
}

int __wrap_vnet_flow_ctrl_set_rss_config(struct vnet_flow_ctrl_ctx *, const struct vnet_rss_config *rss)
{
	st.calls.push_back("rss");
	// Copied because tests inspect it after the command has returned. Pointers such as
	// indirection_table are copied only as pointers, so compare them but do not follow them.
	st.rss = *rss;
	return st.rss_result;
}

} // extern "C"

// The core's attribute change, recorded and failed on demand: these devices
// have no emulated function behind them.
namespace {
zarnik_test::Stub<int> modify_stub(0);
uint64_t modify_mask = 0;
} // namespace

extern "C" int __wrap_zarnik_device_modify(struct zarnik_device *, struct zarnik_device_modify_fields *,
					   uint64_t mask)
{
	// Stored before the failure is decided, so the mask is visible for a failed change too.
	modify_mask = mask;
	return modify_stub.take() ? modify_stub.armed() : 0;
}

// The queue-pair spread of the I/O engine, counted and failed on demand.
ZARNIK_DEFINE_WRAP(zarnik_device_notify_flow_ctrl_queue_change, int, (struct zarnik_device * dev, uint16_t n_mq),
		   (dev, n_mq))

namespace {

using zarnik::ctrl_vq::cmd_execute;

// A command's readable bytes.
struct cmd {
	// The class and command bytes come first and the chained calls append the payload: cmd(4,
	// 0).le16(3) holds 4, 0, 3, 0.
	std::vector<uint8_t> b;
	cmd(uint8_t cls, uint8_t c) : b{cls, c} {}
	cmd &u8(uint8_t v)
	{
		b.push_back(v);
		return *this;
	}
	// Built by shifts, low byte first, so the result does not depend on the host's byte order:
	// 0x1000 becomes 00 10.
	cmd &le16(uint16_t v)
	{
		return u8(uint8_t(v)).u8(uint8_t(v >> 8));
	}
	cmd &le32(uint32_t v)
	{
		return le16(uint16_t(v)).le16(uint16_t(v >> 16));
	}
	cmd &le64(uint64_t v)
	{
		return le32(uint32_t(v)).le32(uint32_t(v >> 32));
	}
	// The address is 02:00:00:00:00:last, a unicast one, so the last byte alone tells two of them
	// apart.
	cmd &mac(uint8_t last)
	{
		for (uint8_t x : {0x02, 0x00, 0x00, 0x00, 0x00})
			u8(x);
		return u8(last);
	}
	cmd &bytes(size_t n, uint8_t v = 0)
	{
		b.insert(b.end(), n, v);
		return *this;
	}
};

// Calls cmd_execute directly on a hand-built device, with no queue or tunnel. Results are read
// from four places: the acknowledgement, the device's fields and tables, the steering double and
// the recovery record.
class Commands : public testing::Test {
protected:
	void SetUp() override
	{
		zarnik_test::syslog_clear();
		ASSERT_TRUE(zarnik_test::rec_dir_make());
		ASSERT_EQ(zarnik_test::rec_open(&dev_, kVuid), 0);
		modify_stub.reset();
		modify_mask = 0;
		zarnik_stub_zarnik_device_notify_flow_ctrl_queue_change.reset();
		st = {};
		// Starts without a provider, which GuestOffloads relies on when it expects -95 before it
		// registers one.
		zarnik_prov_ops_unregister();
		/* Commands read the registers' copy the queues' creation took. */
		dev_.ctrl_vq_regs.max_queue_pairs = 4;
		// Bits 0 to 5 are supported, so 0x40 is the lowest type bit a hash command can be refused
		// for.
		dev_.ctrl_vq_regs.hash_types = 0x3f;
		dev_.ctrl_vq_regs.rss_max_key_size = 40;
		dev_.plix.dev_attr = &dev_attr_;
		// The device's tables are the fixture's own arrays, so tests read macs_ and vlans_
		// directly to see what a command stored.
		dev_.mac_table.entries = macs_;
		dev_.mac_table.table_size = VNET_MAC_TABLE_SIZE;
		dev_.vlan_table.entries = vlans_.data();
		dev_.vlan_table.table_size = VNET_VLAN_TABLE_SIZE;
		// The current pair count matters: a request for 1 pair is then no change and must not
		// reach the queue-pair spread.
		dev_.vq_pair_n = 1;
		dev_.num_eth_queues = 8;
	}
	void TearDown() override
	{
		// GuestOffloads registers tables that live on its stack, so no registration may outlast a
		// test.
		zarnik_prov_ops_unregister();
		zarnik_sysfs_file_close(&dev_.rec_sysfs);
	}

	// The device's recovery record, where the commands save what they change.
	static constexpr const char *kVuid = "cmds-dev";
	// Yields std::nullopt when the key has no record, which is how tests check that a failed
	// command saved nothing.
	template <class T> static std::optional<T> recorded(rec_key key) { return zarnik_test::rec_num<T>(kVuid, key); }

	// Runs the command, split over readable buffers of at most `chunk` bytes.
	int run(const cmd &c, size_t chunk = 5)
	{
		std::vector<zarnik_iovec> iov;
		data_ = c.b;
		// The small default chunk makes fields straddle buffers. A MAC address command has 8 bytes
		// and becomes buffers of 5 and 3, with the address at bytes 2 to 7 split between them.
		for (size_t off = 0; off < data_.size(); off += chunk)
			iov.push_back({data_.data() + off, std::min(chunk, data_.size() - off)});
		return cmd_execute(&dev_, iov.data(), unsigned(iov.size()));
	}

	// Sets the bit on both sides, since a feature is negotiated only when the device offers it and
	// the driver accepts it.
	void negotiate(int bit)
	{
		dev_.ctrl_vq_regs.device_feature |= 1ULL << bit;
		dev_.ctrl_vq_regs.driver_feature |= 1ULL << bit;
	}

	// Layout: header, unicast count, unicast addresses, multicast count, multicast addresses.
	// table(2, 3) takes 2 + 4 + 12 + 4 + 18 = 40 bytes. Unicast addresses end in 0, 1, ... and
	// multicast ones in 0x80, 0x81, ...
	cmd table(uint32_t uni, uint32_t multi)
	{
		cmd c(1, 0);
		c.le32(uni);
		for (uint32_t i = 0; i < uni; i++)
			c.mac(uint8_t(i));
		c.le32(multi);
		// Appends an address, then turns its first byte from 0x02 into 0x01, which sets the
		// multicast bit. In table(0, 1) the append grows 10 bytes to 16, so index 10 is patched.
		// C++17 evaluates the append before the index.
		for (uint32_t i = 0; i < multi; i++)
			c.mac(uint8_t(0x80 + i)).b[c.b.size() - 6] = 0x01;
		return c;
	}

	// Every rule set steering holds for the device is in exactly one place
	// where a later command or the teardown finds it: the device MAC, or an
	// entry of the MAC table in use; none was removed twice.
	void expect_all_tracked()
	{
		// A multiset, so that a handle stored in two places counts twice and fails the comparison
		// with the live sets.
		std::multiset<uintptr_t> held;
		if (dev_.mac.dev_flow)
			held.insert(reinterpret_cast<uintptr_t>(dev_.mac.dev_flow));
		for (uint32_t i = 0; i < dev_.mac_table.in_use; i++)
			if (macs_[i].dev_flow)
				held.insert(reinterpret_cast<uintptr_t>(macs_[i].dev_flow));
		// A handle left past in_use would be missed by later commands, or found again once the
		// table grows, so these entries must be null.
		for (uint32_t i = dev_.mac_table.in_use; i < VNET_MAC_TABLE_SIZE; i++)
			EXPECT_EQ(macs_[i].dev_flow, nullptr) << "entry " << i << " beyond the table in use";
		EXPECT_EQ(held, std::multiset<uintptr_t>(st.live.begin(), st.live.end()));
		EXPECT_EQ(st.unknown_removes, 0u);
	}

	std::vector<uint8_t> data_;
	plix_virtio_net_device_attr dev_attr_{};
	vnet_mac_table_entry macs_[VNET_MAC_TABLE_SIZE] = {};
	std::vector<vnet_vlan_table_entry> vlans_ = std::vector<vnet_vlan_table_entry>(VNET_VLAN_TABLE_SIZE);
	zarnik_device dev_{};
};

TEST_F(Commands, UnknownClass)
{
	// 6 is the first value past the classes the other tests use, 0 to 5, and 0xff is the largest a
	// byte can hold.
	EXPECT_EQ(run(cmd(6, 0)), VIRTIO_NET_ERR);
	EXPECT_TRUE(zarnik_test::syslog_contains("VQ class 6 is not supported"));
	EXPECT_EQ(run(cmd(0xff, 0)), VIRTIO_NET_ERR);
}

// A header that cannot be read is not answered at all.
TEST_F(Commands, ShortHeaderNotAnswered)
{
	std::vector<uint8_t> one = {0};
	zarnik_iovec iov = {one.data(), 1};
	// -1 is distinct from VIRTIO_NET_ERR, which is 1, so the caller can tell a command without an
	// answer from a refused one.
	EXPECT_EQ(cmd_execute(&dev_, &iov, 1), -1);
	EXPECT_EQ(cmd_execute(&dev_, nullptr, 0), -1);
	EXPECT_TRUE(zarnik_test::syslog_contains("iov_to_buf didn't get correct ctrl header"));
}

// ---- Receive mode ----

struct rx_case {
	// The command number is also the bit position it switches: command 5 changes 0x20, and command
	// 3 turns 0x01 into 0x09. Bit 0 of data chooses on or off.
	uint8_t cmd;
	uint8_t data;
	uint32_t before, after;
	int ack;
};

class RxMode : public Commands, public testing::WithParamInterface<rx_case> {};

TEST_P(RxMode, Bits)
{
	const rx_case &c = GetParam();
	dev_.rx_mode = c.before;
	EXPECT_EQ(run(cmd(0, c.cmd).u8(c.data)), c.ack);
	EXPECT_EQ(dev_.rx_mode, c.after);
	if (c.ack == VIRTIO_NET_OK) {
		EXPECT_EQ(st.rx_mode, c.after);
		EXPECT_EQ(recorded<uint8_t>(REC_KEY_RX_MODE), uint8_t(c.after));
	}
}

INSTANTIATE_TEST_SUITE_P(Table, RxMode,
			 testing::Values(rx_case{0, 1, 0, 0x01, VIRTIO_NET_OK},     // promisc on
					 rx_case{0, 0, 0x03, 0x02, VIRTIO_NET_OK},  // promisc off
					 rx_case{5, 0x03, 0, 0x20, VIRTIO_NET_OK},  // only bit 0 of the byte
					 rx_case{5, 0x02, 0x20, 0, VIRTIO_NET_OK},  // bit 1 alone is off
					 rx_case{3, 1, 0x01, 0x09, VIRTIO_NET_OK},  // nomulti
					 rx_case{6, 1, 0x01, 0x01, VIRTIO_NET_ERR})); // unknown

TEST_F(Commands, RxModeMissingByteAndSteeringFailure)
{
	// The command ends after its two header bytes, so the on/off byte is missing.
	EXPECT_EQ(run(cmd(0, 1)), VIRTIO_NET_ERR);
	EXPECT_TRUE(zarnik_test::syslog_contains("Failed to get buffer"));
	st.rx_mode_result = -5;
	EXPECT_EQ(run(cmd(0, 1).u8(1)), VIRTIO_NET_ERR);
	// Steering refused the mode, yet the device keeps bit 1 in rx_mode. Only the record is left
	// unwritten, as checked below.
	EXPECT_EQ(dev_.rx_mode, 0x02u) << "the new bit stays";
	EXPECT_TRUE(zarnik_test::syslog_contains(
		"Failed to init rx mode - promisc:0 | allmuti:1 | alluni:0 | nomulti:0 | nouni:0 | nobcast:0"));
	EXPECT_EQ(recorded<uint8_t>(REC_KEY_RX_MODE), std::nullopt);
}

TEST_F(Commands, FailedSaveStillAcknowledged)
{
	// Makes the save fail. Steering has already taken the mode by then, so the driver still gets
	// OK and the failure is only logged.
	zarnik_test::rec_dir_fill();
	EXPECT_EQ(run(cmd(0, 0).u8(1)), VIRTIO_NET_OK);
	EXPECT_TRUE(zarnik_test::syslog_contains("Failed to save rx mode for dev cmds-dev"));
	EXPECT_TRUE(zarnik_test::syslog_contains("Failed to save rx_mode to recovery file"));
}

// ---- MAC address ----

TEST_F(Commands, MacAddrSet)
{
	// A handle the double never gave out, so seeing 0x77 in removed proves the old set was the one
	// passed. It also counts as an unknown removal, so expect_all_tracked would fail here.
	dev_.mac.dev_flow = reinterpret_cast<vnet_rss_flow_list *>(0x77);
	EXPECT_EQ(run(cmd(1, 1).mac(9)), VIRTIO_NET_OK);
	const uint8_t want[6] = {2, 0, 0, 0, 0, 9};
	EXPECT_EQ(memcmp(dev_.mac.addr, want, 6), 0);
	// The order is part of the check: the destination-port flows go first, then the old rule set,
	// and only then is the new one added.
	EXPECT_EQ(st.calls, (std::vector<std::string>{"dst_port_destroy", "remove_mac", "add_mac"}));
	EXPECT_EQ(st.removed, std::vector<uintptr_t>{0x77});
	EXPECT_EQ(dev_.mac.dev_flow, reinterpret_cast<vnet_rss_flow_list *>(0x1000));
	zarnik_rec r = {};
	ASSERT_EQ(zarnik_test::rec_load(kVuid, REC_KEY_MAC, &r), 0);
	EXPECT_EQ(memcmp(r.mac, want, 6), 0);
}

TEST_F(Commands, MacAddrSetWrongLengthChangesNothing)
{
	// The payload must be exactly six bytes: seven and five are both refused before steering is
	// called.
	EXPECT_EQ(run(cmd(1, 1).mac(9).u8(0)), VIRTIO_NET_ERR);
	EXPECT_EQ(run(cmd(1, 1).bytes(5)), VIRTIO_NET_ERR);
	EXPECT_TRUE(st.calls.empty());
	EXPECT_EQ(dev_.mac.addr[5], 0);
	EXPECT_TRUE(zarnik_test::syslog_contains("Failed to set control mac addr, err(1)"));
}

TEST_F(Commands, MacAddrSetAddFailureKeepsTheAddress)
{
	st.add_mac_fail_at = 0;
	EXPECT_EQ(run(cmd(1, 1).mac(9)), VIRTIO_NET_ERR);
	// After a failed add the device has the new address but no rule set. A failed removal, tested
	// next, instead keeps the old address together with its set.
	EXPECT_EQ(dev_.mac.addr[5], 9);
	EXPECT_EQ(dev_.mac.dev_flow, nullptr);
	EXPECT_TRUE(zarnik_test::syslog_contains("Failed to apply device's mac flow rule, err(-12)"));
}

// A device MAC whose rule set cannot be removed keeps it, and its address:
// nothing is added, the answer is ERR.
TEST_F(Commands, MacAddrSetRemoveFailureKeepsTheOldSet)
{
	ASSERT_EQ(run(cmd(1, 1).mac(3)), VIRTIO_NET_OK);
	vnet_rss_flow_list *old = dev_.mac.dev_flow;
	st.calls.clear();
	st.remove_fails = 1;
	EXPECT_EQ(run(cmd(1, 1).mac(9)), VIRTIO_NET_ERR);
	EXPECT_EQ(dev_.mac.dev_flow, old);
	EXPECT_EQ(dev_.mac.addr[5], 3);
	// No add_mac follows the failed removal. An add would leave two live sets with only one
	// dev_flow field to hold them.
	EXPECT_EQ(st.calls, (std::vector<std::string>{"dst_port_destroy", "remove_mac"}));
	EXPECT_TRUE(zarnik_test::syslog_contains("Failed to remove device's mac flow rule, err(-5)"));
	expect_all_tracked();
	/* A later command removes it. */
	EXPECT_EQ(run(cmd(1, 1).mac(9)), VIRTIO_NET_OK);
	expect_all_tracked();
}

TEST_F(Commands, MacUnknownCommand)
{
	EXPECT_EQ(run(cmd(1, 2).mac(1)), VIRTIO_NET_ERR);
}

// ---- MAC table ----

TEST_F(Commands, MacTableSet)
{
	EXPECT_EQ(run(table(2, 3)), VIRTIO_NET_OK);
	// Unicast entries fill 0 and 1 and multicast ones 2 to 4, so first_multi is 2 and entry 4 is
	// the third multicast address, ending in 0x82.
	EXPECT_EQ(dev_.mac_table.in_use, 5u);
	EXPECT_EQ(dev_.mac_table.first_multi, 2u);
	EXPECT_EQ(dev_.mac_table.uni_overflow, 0);
	EXPECT_EQ(dev_.mac_table.multi_overflow, 0);
	EXPECT_EQ(macs_[1].addr[5], 1);
	EXPECT_EQ(macs_[2].addr[0], 1);
	EXPECT_EQ(macs_[4].addr[5], 0x82);
	for (int i = 0; i < 5; i++)
		EXPECT_NE(macs_[i].dev_flow, nullptr) << i;
	// The record is loaded into separate entries, so the comparison cannot be satisfied by the
	// device's own table.
	vnet_mac_table_entry back_entries[VNET_MAC_TABLE_SIZE] = {};
	int err = 0;
	const vnet_mac_table back = zarnik_test::rec_mac_table(kVuid, back_entries, &err);
	ASSERT_EQ(err, 0);
	EXPECT_EQ(back.in_use, 5u);
	EXPECT_EQ(back_entries[4].addr[5], 0x82);
}

// A part that does not fit is dropped whole and flagged, never cut short; the other part is still
// stored.
struct overflow_case {
	uint32_t uni, multi;
	uint32_t in_use, first_multi;
	uint8_t uni_overflow, multi_overflow;
};

class MacTableOverflow : public Commands, public testing::WithParamInterface<overflow_case> {};

TEST_P(MacTableOverflow, Kept)
{
	const overflow_case &c = GetParam();
	EXPECT_EQ(run(table(c.uni, c.multi)), VIRTIO_NET_OK);
	EXPECT_EQ(dev_.mac_table.in_use, c.in_use);
	EXPECT_EQ(dev_.mac_table.first_multi, c.first_multi);
	EXPECT_EQ(dev_.mac_table.uni_overflow, c.uni_overflow);
	EXPECT_EQ(dev_.mac_table.multi_overflow, c.multi_overflow);
	EXPECT_EQ(st.macs_added.size(), c.in_use);
}

// The table holds 64. 65 unicast addresses are all dropped, leaving 2 multicast from index 0. 60 +
// 5 exceeds 64, so the 60 stay and the 5 go. 64 of either kind fits exactly, and 65 multicast
// leave the table empty.
INSTANTIATE_TEST_SUITE_P(Table, MacTableOverflow,
			 testing::Values(overflow_case{65, 2, 2, 0, 1, 0}, overflow_case{60, 5, 60, 60, 0, 1},
					 overflow_case{64, 0, 64, 64, 0, 0}, overflow_case{0, 64, 64, 0, 0, 0},
					 overflow_case{0, 65, 0, 0, 0, 1}));

// A count whose six-fold wraps 32 bits (0x2AAAAAAB x 6 = 2 mod 2^32) is
// refused, not read as two bytes.
TEST_F(Commands, MacTableCountWrapRefused)
{
	cmd c(1, 0);
	c.le32(0x2AAAAAABu).bytes(2, 0xee).le32(0);
	EXPECT_EQ(run(c), VIRTIO_NET_ERR);
	EXPECT_TRUE(zarnik_test::syslog_contains("uni-cast mac table is not complete"));
	cmd m(1, 0);
	// A valid, empty unicast part comes first, so parsing reaches the multicast count that wraps.
	m.le32(0).le32(0x2AAAAAABu).bytes(2, 0xee);
	EXPECT_EQ(run(m), VIRTIO_NET_ERR);
	EXPECT_TRUE(zarnik_test::syslog_contains("multi-cast mac table is not complete"));
	EXPECT_TRUE(st.calls.empty());
}

TEST_F(Commands, MacTableShortAndMissingCounts)
{
	// Three kinds of short input: a count of 2 with one address, half of a four-byte count, and a
	// unicast part with no multicast count after it. That second count is needed even when it
	// would be 0.
	EXPECT_EQ(run(cmd(1, 0).le32(2).mac(1)), VIRTIO_NET_ERR);
	EXPECT_EQ(run(cmd(1, 0).le16(0)), VIRTIO_NET_ERR);
	EXPECT_TRUE(zarnik_test::syslog_contains("Failed to get mac entries"));
	EXPECT_EQ(run(cmd(1, 0).le32(0)), VIRTIO_NET_ERR);
	vnet_mac_table_entry back_entries[VNET_MAC_TABLE_SIZE] = {};
	int err = 0;
	(void)zarnik_test::rec_mac_table(kVuid, back_entries, &err);
	EXPECT_EQ(err, -2) << "nothing recorded";
}

// An address already in the table keeps its rule set.
TEST_F(Commands, MacTableKeepsRepeatedAddresses)
{
	// Addresses 0, 1, 2 are replaced by 1, 7. Address 1 moves from entry 1 to entry 0 with its
	// handle, 7 is the one add, and 0 and 2 are the two removals. The add comes before the
	// removals here.
	ASSERT_EQ(run(table(3, 0)), VIRTIO_NET_OK);
	vnet_rss_flow_list *kept = macs_[1].dev_flow;
	st.calls.clear();
	cmd c(1, 0);
	c.le32(2).mac(1).mac(7).le32(0);
	ASSERT_EQ(run(c), VIRTIO_NET_OK);
	EXPECT_EQ(macs_[0].dev_flow, kept);
	EXPECT_EQ(st.calls, (std::vector<std::string>{"add_mac", "remove_mac", "remove_mac"}));
	EXPECT_EQ(dev_.mac_table.in_use, 2u);
	EXPECT_EQ(macs_[2].dev_flow, nullptr);
}

// A failed add undoes what the command added and leaves the table.
TEST_F(Commands, MacTableAddFailureUndoes)
{
	ASSERT_EQ(run(table(2, 0)), VIRTIO_NET_OK);
	vnet_rss_flow_list *a = macs_[0].dev_flow, *b = macs_[1].dev_flow;
	// Clears the log for the second command but also forgets the live handles, so this test
	// compares handles directly instead of calling expect_all_tracked.
	st = {};
	st.next_flow = 0x5000;
	// Address 0 keeps its set and needs no add, so the add for 5 succeeds with handle 0x5000 and
	// the add for 6 fails.
	st.add_mac_fail_at = 1;
	cmd c(1, 0);
	c.le32(3).mac(0).mac(5).mac(6).le32(0);
	EXPECT_EQ(run(c), VIRTIO_NET_ERR);
	EXPECT_EQ(st.removed.size(), 1u) << "only the set added by the command";
	EXPECT_EQ(st.removed[0], 0x5000u);
	EXPECT_EQ(macs_[0].dev_flow, a);
	EXPECT_EQ(macs_[1].dev_flow, b);
	EXPECT_EQ(dev_.mac_table.in_use, 2u);
}

// A rule set that cannot be removed stays tracked by the table.
TEST_F(Commands, MacTableRemoveFailureKeepsTheSet)
{
	ASSERT_EQ(run(table(1, 0)), VIRTIO_NET_OK);
	vnet_rss_flow_list *old = macs_[0].dev_flow;
	// Each removal now fails, so the new address takes entry 0 and the old one stays behind it at
	// entry 1. The driver gets ERR although the new rule set is in place.
	st.remove_result = -5;
	cmd c(1, 0);
	c.le32(1).mac(9).le32(0);
	EXPECT_EQ(run(c), VIRTIO_NET_ERR);
	EXPECT_EQ(dev_.mac_table.in_use, 2u);
	EXPECT_EQ(macs_[1].dev_flow, old);
	EXPECT_TRUE(zarnik_test::syslog_contains("Failed to destroy mac flow["));
}

// A failed add whose undo cannot remove a set it added: the set joins the
// current table, where the next command finds it.
TEST_F(Commands, MacTableUndoKeepsWhatItCannotRemove)
{
	ASSERT_EQ(run(table(2, 0)), VIRTIO_NET_OK);
	vnet_rss_flow_list *a = macs_[0].dev_flow, *b = macs_[1].dev_flow;
	st.add_mac_fail_at = 1;
	// The add for 5 succeeds, the add for 6 fails, and the undo then cannot remove 5. Entries 0
	// and 1 stay and 5 becomes entry 2, so in_use is 3.
	st.remove_fails = 1;
	cmd c(1, 0);
	c.le32(3).mac(0).mac(5).mac(6).le32(0);
	EXPECT_EQ(run(c), VIRTIO_NET_ERR);
	EXPECT_EQ(macs_[0].dev_flow, a);
	EXPECT_EQ(macs_[1].dev_flow, b);
	ASSERT_EQ(dev_.mac_table.in_use, 3u);
	EXPECT_EQ(macs_[2].addr[5], 5);
	expect_all_tracked();
	// With removals working again, this table keeps address 0 and drops address 1 and the leftover
	// 5.
	EXPECT_EQ(run(table(1, 0)), VIRTIO_NET_OK);
	EXPECT_EQ(dev_.mac_table.in_use, 1u);
	expect_all_tracked();
}

struct full_case {
	const char *name;
	int remove_fails; // of the 64 current sets
	int ack;
	uint32_t in_use;
};

// googletest prints a parameter through this operator, so a failing case is shown by its name
// rather than as raw bytes.
std::ostream &operator<<(std::ostream &os, const full_case &c)
{
	return os << c.name;
}

class MacTableFull : public Commands, public testing::WithParamInterface<full_case> {};

// A full table replaced by 64 other addresses: the current sets go first, so
// that one that cannot be removed never has to be dropped; when the new
// sets and those that stayed do not fit, nothing is added.
TEST_P(MacTableFull, NoSetDropped)
{
	const full_case &c = GetParam();
	ASSERT_EQ(run(table(64, 0)), VIRTIO_NET_OK);
	st.calls.clear();
	st.remove_fails = c.remove_fails;
	// With two_stay, 64 new sets beside 2 stuck ones would need 66 entries, so nothing is added
	// and in_use stays 64. Entries whose dev_flow is null may be among those; expect_all_tracked
	// skips them.
	EXPECT_EQ(run(table(0, 64)), c.ack);
	EXPECT_EQ(dev_.mac_table.in_use, c.in_use);
	EXPECT_FALSE(zarnik_test::syslog_contains("no longer tracked"));
	expect_all_tracked();
	if (c.ack == VIRTIO_NET_ERR) {
		EXPECT_EQ(std::count(st.calls.begin(), st.calls.end(), "add_mac"), 0);
	}
}

INSTANTIATE_TEST_SUITE_P(Table, MacTableFull,
			 testing::Values(full_case{"all_removed", 0, VIRTIO_NET_OK, 64},
					 full_case{"two_stay", 2, VIRTIO_NET_ERR, 64},
					 full_case{"none_removed", 64, VIRTIO_NET_ERR, 64}),
			 [](const testing::TestParamInfo<full_case> &i) { return std::string(i.param.name); });

// The new table and the sets that stayed fit: they are all kept.
TEST_F(Commands, MacTableKeepsSetsBesideTheNewTable)
{
	ASSERT_EQ(run(table(60, 0)), VIRTIO_NET_OK);
	// All 60 removals fail, and 60 + 4 is exactly 64, so both groups fit. The answer is still ERR
	// because the old sets remain.
	st.remove_fails = 60;
	EXPECT_EQ(run(table(0, 4)), VIRTIO_NET_ERR);
	EXPECT_EQ(dev_.mac_table.in_use, 64u);
	EXPECT_EQ(macs_[0].addr[0], 0x01) << "the new table first";
	expect_all_tracked();
}

// ---- VLAN ----

struct vlan_case {
	uint8_t cmd;
	uint16_t vid;
	int ack;
	bool steering;
};

class Vlan : public Commands, public testing::WithParamInterface<vlan_case> {};

TEST_P(Vlan, Bounds)
{
	const vlan_case &c = GetParam();
	EXPECT_EQ(run(cmd(2, c.cmd).le16(c.vid)), c.ack);
	EXPECT_EQ(!st.calls.empty(), c.steering);
}

// VLAN ids have 12 bits, so 4095 is the last valid one, and 4096 and 0xffff are refused before
// steering is called. Deleting an id without a rule succeeds without calling steering.
INSTANTIATE_TEST_SUITE_P(Table, Vlan,
			 testing::Values(vlan_case{0, 4095, VIRTIO_NET_OK, true}, vlan_case{0, 4096, VIRTIO_NET_ERR, false},
					 vlan_case{0, 0, VIRTIO_NET_OK, true}, vlan_case{0, 0xffff, VIRTIO_NET_ERR, false},
					 vlan_case{1, 7, VIRTIO_NET_OK, false}, // no rule: nothing to delete
					 vlan_case{2, 7, VIRTIO_NET_ERR, false}));

TEST_F(Commands, VlanAddTwiceDeleteOnce)
{
	dev_.mac.addr[5] = 0x42;
	EXPECT_EQ(run(cmd(2, 0).le16(100)), VIRTIO_NET_OK);
	EXPECT_EQ(st.vlan_mac[5], 0x42);
	EXPECT_EQ(run(cmd(2, 0).le16(100)), VIRTIO_NET_OK);
	// The second add finds the rule in place and answers OK without calling steering again.
	EXPECT_EQ(st.calls.size(), 1u);
	EXPECT_EQ(dev_.vlan_table.in_use, 1u);
	std::vector<uint16_t> tags(ZARNIK_REC_VLAN_MAX);
	zarnik_rec r = {};
	// The caller supplies the tag buffer, sized for the largest record, and the load fills it.
	r.vlan_tags = tags.data();
	ASSERT_EQ(zarnik_test::rec_load(kVuid, REC_KEY_VID, &r), 0);
	EXPECT_EQ(r.vlan_cnt, 1u);
	EXPECT_EQ(tags[0], 100u);
	EXPECT_EQ(run(cmd(2, 1).le16(100)), VIRTIO_NET_OK);
	EXPECT_EQ(dev_.vlan_table.in_use, 0u);
	EXPECT_EQ(vlans_[100].dev_flow, nullptr);
	// Once the last VLAN is deleted the load returns -2: the record is gone rather than stored
	// with a count of 0.
	EXPECT_EQ(zarnik_test::rec_load(kVuid, REC_KEY_VID, &r), -2);
}

TEST_F(Commands, VlanPromiscMatchesAnyMac)
{
	dev_.mac.addr[5] = 0x42;
	dev_.rx_mode = VNET_RX_MODE_PROMISC;
	EXPECT_EQ(run(cmd(2, 0).le16(5)), VIRTIO_NET_OK);
	// The device address ends in 0x42, so all zeros here show that promiscuous mode replaced it in
	// the rule.
	const uint8_t zero[6] = {};
	EXPECT_EQ(memcmp(st.vlan_mac, zero, 6), 0);
}

TEST_F(Commands, VlanSteeringFailure)
{
	st.vlan_result = -5;
	EXPECT_EQ(run(cmd(2, 0).le16(5)), VIRTIO_NET_ERR);
	EXPECT_EQ(dev_.vlan_table.in_use, 0u);
	EXPECT_EQ(vlans_[5].dev_flow, nullptr);
	EXPECT_EQ(run(cmd(2, 0).bytes(1)), VIRTIO_NET_ERR);
}

// ---- Announce ----

TEST_F(Commands, Announce)
{
	EXPECT_EQ(run(cmd(3, 0)), VIRTIO_NET_OK);
	EXPECT_EQ(modify_mask, ZARNIK_MODIFY_ANNOUNCE);
	EXPECT_EQ(run(cmd(3, 1)), VIRTIO_NET_OK);
	// Command 1 was acknowledged, but the count is still 1, so only command 0 changes the device.
	EXPECT_EQ(modify_stub.calls(), 1u);
	modify_stub.arm(-19);
	EXPECT_EQ(run(cmd(3, 0)), VIRTIO_NET_ERR);
	EXPECT_TRUE(zarnik_test::syslog_contains("Failed to clear announce bit(-19)"));
}

// ---- Queue pairs ----

struct pairs_case {
	uint16_t n;
	int ack;
	bool notified;
};

class VqPairs : public Commands, public testing::WithParamInterface<pairs_case> {};

TEST_P(VqPairs, Bounds)
{
	const pairs_case &c = GetParam();
	EXPECT_EQ(run(cmd(4, 0).le16(c.n)), c.ack);
	EXPECT_EQ(zarnik_stub_zarnik_device_notify_flow_ctrl_queue_change.calls(), c.notified ? 1u : 0u);
	EXPECT_EQ(recorded<uint16_t>(REC_KEY_MQ),
		  c.ack == VIRTIO_NET_OK ? std::optional<uint16_t>(c.n) : std::nullopt);
}

// The limit is the 4 pairs set in SetUp, so 0 and 5 are refused. 4 and 2 differ from the current 1
// and notify steering, while 1 is only recorded.
INSTANTIATE_TEST_SUITE_P(Table, VqPairs,
			 testing::Values(pairs_case{0, VIRTIO_NET_ERR, false}, pairs_case{5, VIRTIO_NET_ERR, false},
					 pairs_case{4, VIRTIO_NET_OK, true}, pairs_case{2, VIRTIO_NET_OK, true},
					 pairs_case{1, VIRTIO_NET_OK, false})); // the current value: saved only

TEST_F(Commands, VqPairsNotifyFailureAndShort)
{
	zarnik_stub_zarnik_device_notify_flow_ctrl_queue_change.arm(-22);
	EXPECT_EQ(run(cmd(4, 0).le16(3)), VIRTIO_NET_ERR);
	EXPECT_TRUE(zarnik_test::syslog_contains("Failed to set mq 3"));
	// One byte, where the pair count needs two.
	EXPECT_EQ(run(cmd(4, 0).u8(3)), VIRTIO_NET_ERR);
	EXPECT_TRUE(zarnik_test::syslog_contains("Failed to get mq from request"));
	EXPECT_EQ(run(cmd(4, 1)), VIRTIO_NET_ERR);
	EXPECT_EQ(run(cmd(4, 3)), VIRTIO_NET_ERR);
}

// ---- Hash configuration ----

cmd hash(uint32_t types, uint8_t key_len, size_t key_bytes)
{
	cmd c(4, 2);
	// The key length is byte 14 and the key starts at byte 15. key_len and key_bytes are separate
	// so that a test can announce more key than it sends.
	c.le32(types).bytes(8).u8(key_len);
	for (size_t i = 0; i < key_bytes; i++)
		c.u8(uint8_t(i + 1));
	return c;
}

TEST_F(Commands, HashConfig)
{
	// 2 + 4 + 8 + 1 + 40 = 55 bytes in chunks of 7 give eight buffers, so the key has to be
	// gathered across several of them.
	EXPECT_EQ(run(hash(0x5, 40, 40), 7), VIRTIO_NET_OK);
	EXPECT_EQ(st.rss.hash_types, 0x5u);
	EXPECT_EQ(st.rss.hash_key_len, 40);
	// Key bytes count up from 1, so the last, at index 39, is 40; a shifted or shortened copy
	// would show here.
	EXPECT_EQ(st.rss.hash_key[39], 40);
	EXPECT_EQ(st.rss.max_rx_vq, 8);
	EXPECT_EQ(st.rss.indirection_table, nullptr);
	EXPECT_EQ(dev_.hash_cfg.hash_key_data[0], 1);
	zarnik_hash_config back = {};
	zarnik_rec r = {};
	r.hash_cfg = &back;
	ASSERT_EQ(zarnik_test::rec_load(kVuid, REC_KEY_HASH_CFG, &r), 0);
	EXPECT_EQ(back.hash_types, 0x5u);
	EXPECT_EQ(back.hash_key_length, 40);
}

struct hash_case {
	const char *name;
	uint32_t types;
	uint8_t key_len;
	size_t key_bytes;
	const char *log;
};

std::ostream &operator<<(std::ostream &os, const hash_case &c)
{
	return os << c.name;
}

class HashRefused : public Commands, public testing::WithParamInterface<hash_case> {};

TEST_P(HashRefused, Refused)
{
	const hash_case &c = GetParam();
	EXPECT_EQ(run(hash(c.types, c.key_len, c.key_bytes)), VIRTIO_NET_ERR);
	EXPECT_TRUE(zarnik_test::syslog_contains(c.log)) << c.log;
	EXPECT_TRUE(zarnik_test::syslog_contains("Failed to configure control mq hash config, err(1)"));
	EXPECT_TRUE(st.calls.empty());
	// The types are stored in the device before the later checks refuse the command, even an
	// unsupported value such as 0x40. Steering is not called.
	EXPECT_EQ(dev_.hash_cfg.hash_types, c.types) << "fields read before the failure stay";
}

INSTANTIATE_TEST_SUITE_P(
	Table, HashRefused,
	testing::Values(hash_case{"key_39", 0x1, 39, 39, "Invalid hash key size(39), supported key size[40]"},
			hash_case{"key_41", 0x1, 41, 41, "Invalid hash key size(41)"},
			hash_case{"types", 0x40, 40, 40, "Invalid hash types(0x40), supported hash types(0x3f)"},
			hash_case{"short_key", 0x1, 40, 20, "hash_config is not complete: got length[40]"},
			hash_case{"one_short", 0x1, 40, 39, "Failed to get hash_key_data"}),
	[](const testing::TestParamInfo<hash_case> &i) { return std::string(i.param.name); });

TEST_F(Commands, HashKeyLargerThanTheFieldRefused)
{
	// The announced length now equals the device's limit, so the refusal has to come from the
	// other bound, the room for the stored key.
	dev_.ctrl_vq_regs.rss_max_key_size = 52;
	EXPECT_EQ(run(hash(0x1, 52, 52)), VIRTIO_NET_ERR);
	EXPECT_TRUE(zarnik_test::syslog_contains("Invalid hash key size(52), supported key size[52]"));
}

// ---- Guest offloads ----

int offloads_result;
uint8_t offloads_rx_csum;

int offloads_slot(zarnik_device *, zarnik_prov_ctrl_offloads *o)
{
	// Records the value before returning offloads_result, which is a zero-initialised global, so
	// the slot reports success.
	offloads_rx_csum = o->rx_csum;
	return offloads_result;
}

TEST_F(Commands, GuestOffloads)
{
	// The same request meets one condition after another: feature bit 2 for the command itself,
	// feature bit 1 for offload bit 1, then a provider slot. Each step satisfies one and expects
	// the next to refuse.
	EXPECT_EQ(run(cmd(5, 0).le64(2)), VIRTIO_NET_ERR);
	EXPECT_TRUE(zarnik_test::syslog_contains("Control guest offloads feature is not supported"));
	negotiate(2);
	/* GUEST_CSUM not negotiated: bit 1 is refused. */
	EXPECT_EQ(run(cmd(5, 0).le64(2)), VIRTIO_NET_ERR);
	EXPECT_TRUE(zarnik_test::syslog_contains("Unsupported control guest offloads: 0x2, supported: 0x0"));
	negotiate(1);
	/* No provider slot. */
	EXPECT_EQ(run(cmd(5, 0).le64(2)), VIRTIO_NET_ERR);
	EXPECT_TRUE(zarnik_test::syslog_contains("Failed to handle guest offloads, err(-95)"));
	zarnik_prov_ops ops{};
	zarnik_vq_ops q{};
	zarnik_admin_vq_ops a{};
	q.admin_q_ops = &a;
	ops.q_ops = &q;
	ops.ctrl_offloads_config = offloads_slot;
	zarnik_prov_ops_register(&ops);
	EXPECT_EQ(run(cmd(5, 0).le64(2)), VIRTIO_NET_OK);
	EXPECT_EQ(offloads_rx_csum, 1);
	EXPECT_EQ(recorded<uint64_t>(REC_KEY_OFFLOADS), 2u);
	// 0x6 asks for bits 1 and 2 while only bit 1 is supported, so the whole request is refused.
	EXPECT_EQ(run(cmd(5, 0).le64(0x6)), VIRTIO_NET_ERR);
	EXPECT_EQ(run(cmd(5, 1).le64(2)), VIRTIO_NET_ERR);
	EXPECT_EQ(run(cmd(5, 0).le32(2)), VIRTIO_NET_ERR);
	EXPECT_TRUE(zarnik_test::syslog_contains("Failed to get offloads from request"));
	// The registered tables are locals of this test, so they are unregistered before they go out
	// of scope.
	zarnik_prov_ops_unregister();
}

// ---- Scatter-gather helpers ----

class Iov : public testing::Test {
protected:
	char a_[3] = {'a', 'b', 'c'}, b_[1] = {'d'}, c_[4] = {'e', 'f', 'g', 'h'};
	// Uneven entries of 3, 1 and 4 bytes that together spell abcdefgh, so an offset maps straight
	// to a letter.
	zarnik_iovec v_[3] = {{a_, 3}, {b_, 1}, {c_, 4}};
};

TEST_F(Iov, CopiesAcrossEntries)
{
	char out[8] = {};
	EXPECT_EQ(zarnik_iov_size(v_, 3), 8u);
	EXPECT_EQ(zarnik_iov_size(v_, 0), 0u);
	// Offset 2 takes c from the first entry, d from the second and e, f from the third. Offset 6
	// leaves only g and h, so a request for 10 returns 2, and offset 9 is past the end and returns
	// 0.
	EXPECT_EQ(zarnik_iov_to_buf(v_, 3, 2, out, 4), 4u);
	EXPECT_EQ(std::string(out, 4), "cdef");
	EXPECT_EQ(zarnik_iov_to_buf(v_, 3, 6, out, 10), 2u);
	EXPECT_EQ(zarnik_iov_to_buf(v_, 3, 9, out, 1), 0u);
	EXPECT_EQ(zarnik_iov_to_buf(v_, 0, 0, out, 1), 0u);
	EXPECT_EQ(zarnik_iov_from_buf(v_, 3, 3, "XY", 2), 2u);
	EXPECT_EQ(b_[0], 'X');
	EXPECT_EQ(c_[0], 'Y');
}

TEST_F(Iov, DiscardFront)
{
	zarnik_iovec *p = v_;
	unsigned n = 3;
	// 4 bytes use up the entries of 3 and 1 exactly, so the pointer moves to the third entry and
	// the count drops to 1.
	EXPECT_EQ(zarnik_iov_discard_front(&p, &n, 4), 4u);
	EXPECT_EQ(n, 1u);
	EXPECT_EQ(p, &v_[2]);
	// Discarding part of an entry edits it in place: its base moves on to f and its length drops
	// from 4 to 3.
	EXPECT_EQ(zarnik_iov_discard_front(&p, &n, 1), 1u);
	EXPECT_EQ(static_cast<char *>(p->iov_base)[0], 'f');
	EXPECT_EQ(p->iov_len, 3u);
	EXPECT_EQ(zarnik_iov_discard_front(&p, &n, 100), 3u);
	EXPECT_EQ(n, 0u);
}

TEST_F(Iov, DupAndSub)
{
	EXPECT_EQ(zarnik_iov_dup(v_, 0), nullptr);
	EXPECT_EQ(zarnik_iov_dup(nullptr, 3), nullptr);
	// Starts non-zero so that a count left unwritten by the call would be noticed.
	unsigned n = 9;
	// Offset 2 and length 3 select c, d and e, one byte from each entry. The new entries point
	// into the original buffers, so no data is copied.
	zarnik_iovec *s = zarnik_iov_sub(v_, 3, 2, 3, &n);
	ASSERT_NE(s, nullptr);
	ASSERT_EQ(n, 3u);
	EXPECT_EQ(static_cast<char *>(s[0].iov_base)[0], 'c');
	EXPECT_EQ(s[0].iov_len, 1u);
	EXPECT_EQ(s[1].iov_base, b_);
	EXPECT_EQ(s[1].iov_len, 1u);
	EXPECT_EQ(s[2].iov_base, c_);
	EXPECT_EQ(s[2].iov_len, 1u) << "cut to what is left of the length";
	// The caller owns the returned array and releases it with free(); the buffers it points to are
	// still the fixture's.
	free(s);
	EXPECT_EQ(zarnik_iov_sub(v_, 0, 0, 1, &n), nullptr);
	EXPECT_EQ(n, 0u);
}

} // namespace
