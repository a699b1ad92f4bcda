// The virtio-net control commands of an emulated device: applied to its
// receive steering, its record and its recovery record, and acknowledged.

#include <endian.h>

#include <cerrno>
#include <cinttypes>
#include <cstdlib>
#include <cstring>

#include <plix/plix_virtio_dev.h>
#include <vnet_flow_ctrl/vnet_flow_ctrl.h>
#include <vnet_io_engine/zarnik_vq_device.h>
#include <zarnik/zarnik_log.h>
#include <zarnik_core/zarnik_core.h>
#include <zarnik_lm/zarnik_lm_ctrl.h>

#include "ctrl_vq_internal.h"

namespace zarnik::ctrl_vq {

namespace {

enum ctrl_class : uint8_t {
	VIRTIO_NET_CTRL_RX = 0,
	VIRTIO_NET_CTRL_MAC = 1,
	VIRTIO_NET_CTRL_VLAN = 2,
	VIRTIO_NET_CTRL_ANNOUNCE = 3,
	VIRTIO_NET_CTRL_MQ = 4,
	VIRTIO_NET_CTRL_GUEST_OFFLOADS = 5,
};

// Command numbers start again at 0 in each class, so a number means something only together with
// the class byte.
constexpr uint8_t VIRTIO_NET_CTRL_MAC_TABLE_SET = 0;
constexpr uint8_t VIRTIO_NET_CTRL_MAC_ADDR_SET = 1;
constexpr uint8_t VIRTIO_NET_CTRL_VLAN_ADD = 0;
constexpr uint8_t VIRTIO_NET_CTRL_VLAN_DEL = 1;
constexpr uint8_t VIRTIO_NET_CTRL_ANNOUNCE_ACK = 0;
constexpr uint8_t VIRTIO_NET_CTRL_MQ_VQ_PAIRS = 0;
constexpr uint8_t VIRTIO_NET_CTRL_MQ_RSS_CFG = 1;
constexpr uint8_t VIRTIO_NET_CTRL_MQ_HASH_CFG = 2;
constexpr uint8_t VIRTIO_NET_CTRL_GUEST_OFFLOADS_SET = 0;

// Bit positions, not masks: negotiated() and the offloads command shift by them.
constexpr int VIRTIO_NET_F_GUEST_CSUM = 1;
constexpr int VIRTIO_NET_F_CTRL_GUEST_OFFLOADS = 2;

constexpr unsigned mac_len = 6;
// An exclusive bound: VLAN ids are 12 bits wide, so 0 to 4095 pass.
constexpr uint16_t max_vid = 4096;

// Two single bytes without padding, so the struct can be filled straight from the guest's buffer.
struct ctrl_hdr {
	uint8_t cls;
	uint8_t cmd;
};

// Commands read the registers' copy taken when the queues were made, never
// the register image a progress rewrites meanwhile.
bool negotiated(const zarnik_device *dev, int bit)
{
	// A feature counts when the device offered it and the driver accepted it; one bit without the
	// other is not enough.
	const zarnik_ctrl_vq_regs &r = dev->ctrl_vq_regs;
	uint64_t m = 1ULL << bit;
	return (r.device_feature & m) && (r.driver_feature & m);
}

// Reads exactly `n` bytes from the front of the list and drops them.
bool take(zarnik_iovec **iov, unsigned *cnt, void *buf, size_t n)
{
	// On a short list nothing is dropped and the caller's list and count stay as they were.
	if (zarnik_iov_to_buf(*iov, *cnt, 0, buf, n) != n)
		return false;
	zarnik_iov_discard_front(iov, cnt, n);
	return true;
}

int handle_rx(zarnik_device *dev, uint8_t cmd, zarnik_iovec *iov, unsigned cnt)
{
	uint8_t on = 0;
	if (zarnik_iov_to_buf(iov, cnt, 0, &on, 1) != 1) {
		ZARNIK_LOG_ERR("Failed to get buffer");
		return VIRTIO_NET_ERR;
	}
	// The command number is also the bit's position in rx_mode, so 0 to 5 are the six flags in the
	// order of the log line below. Command 1 with a value of 1, for example, sets bit 0x2.
	if (cmd > 5) {
		ZARNIK_LOG_ERR("unknown command");
		return VIRTIO_NET_ERR;
	}
	// Only the lowest bit of the guest's byte counts: 3 switches the flag on, 2 switches it off.
	if (on & 1)
		dev->rx_mode |= 1u << cmd;
	else
		dev->rx_mode &= ~(1u << cmd);
	int err = vnet_flow_ctrl_set_rx_mode(dev->flow_ctrl_ctx, dev->rx_mode);
	if (err) {
		uint32_t m = dev->rx_mode;
		ZARNIK_LOG_ERR("Failed to init rx mode - promisc:%u | allmuti:%u | alluni:%u | nomulti:%u | nouni:%u | "
			       "nobcast:%u",
			       m & 1, (m >> 1) & 1, (m >> 2) & 1, (m >> 3) & 1, (m >> 4) & 1, (m >> 5) & 1);
		return VIRTIO_NET_ERR;
	}
	// By now the steering has the new mode, so a failed save is just a warning and the guest still
	// gets OK. The other commands treat their recovery record the same way.
	if (zarnik_device_rxmode_save(dev, uint8_t(dev->rx_mode)))
		ZARNIK_LOG_WARN("Failed to save rx_mode to recovery file");
	return VIRTIO_NET_OK;
}

int mac_addr_set(zarnik_device *dev, zarnik_iovec *iov, unsigned cnt)
{
	uint8_t addr[mac_len];
	// The size must match exactly, so a longer list is refused as well as a short one, before any
	// rule is touched.
	if (zarnik_iov_size(iov, cnt) != mac_len || zarnik_iov_to_buf(iov, cnt, 0, addr, mac_len) != mac_len) {
		ZARNIK_LOG_ERR("Failed to set control mac addr, err(%d)", 1);
		return VIRTIO_NET_ERR;
	}
	vnet_flow_ctrl_dst_port_flow_destroy(dev->flow_ctrl_ctx);
	/* A rule set that cannot be removed still admits the old address: the
	 * device keeps it, and the address it belongs to, so that a later
	 * command or the steering's teardown can remove it. */
	if (dev->mac.dev_flow) {
		int err = vnet_flow_ctrl_remove_mac(dev->flow_ctrl_ctx, dev->mac.dev_flow);
		if (err) {
			ZARNIK_LOG_ERR("Failed to remove device's mac flow rule, err(%d)", err);
			ZARNIK_LOG_ERR("Failed to set control mac addr, err(%d)", 1);
			return VIRTIO_NET_ERR;
		}
	}
	memcpy(dev->mac.addr, addr, mac_len);
	// The old rule set is gone at this point, so its pointer must not outlive it: a later command
	// would try to remove the set a second time.
	dev->mac.dev_flow = nullptr;
	int err = vnet_flow_ctrl_add_mac(dev->flow_ctrl_ctx, dev->mac.addr, &dev->mac.dev_flow);
	if (err) {
		// With a null pointer the next address command skips the removal and goes straight to
		// adding a rule set.
		dev->mac.dev_flow = nullptr;
		ZARNIK_LOG_ERR("Failed to apply device's mac flow rule, err(%d)", err);
		ZARNIK_LOG_ERR("Failed to set control mac addr, err(%d)", 1);
		return VIRTIO_NET_ERR;
	}
	err = zarnik_device_mac_save(dev, dev->mac.addr);
	if (err)
		ZARNIK_LOG_WARN("Failed to save mac to recovery file, err(%d)", err);
	return VIRTIO_NET_OK;
}

// Reads one part of a new MAC table: its count, then the count's addresses
// when `room` allows, into `macs` at `at`. Returns false on a short list;
// `kept` is the number of addresses kept (0 on overflow).
bool mac_table_part(zarnik_iovec **iov, unsigned *cnt, const char *kind, uint32_t room, uint8_t *macs,
		    uint32_t at, uint32_t *kept, bool *overflow)
{
	uint32_t count = 0;
	if (!take(iov, cnt, &count, sizeof(count))) {
		ZARNIK_LOG_ERR("Failed to get mac entries");
		return false;
	}
	count = le32toh(count);
	/* The guest's count times six, in 64 bits: a 32-bit product wraps. */
	const uint64_t bytes = uint64_t(count) * mac_len;
	// Checked before anything is copied or skipped. With count 0x2AAAAAAB the product is
	// 0x100000002; in 32 bits it would be 2, and a list of two bytes would pass.
	if (zarnik_iov_size(*iov, *cnt) < bytes) {
		ZARNIK_LOG_ERR("%s mac table is not complete: got entries[%d] but table is smaller than it", kind,
			       int(count));
		return false;
	}
	// Too many addresses are no error: none of the part is kept and the overflow is reported to
	// the caller. With 40 unicast addresses kept, the multicast part has room for 24, so a count
	// of 25 keeps none.
	if (count <= room) {
		if (zarnik_iov_to_buf(*iov, *cnt, 0, macs + size_t(at) * mac_len, bytes) != bytes) {
			ZARNIK_LOG_ERR("number of valid %s mac addresses is smaller then entries[%d]", kind, int(count));
			return false;
		}
		*kept = count;
		*overflow = false;
	} else {
		*kept = 0;
		*overflow = true;
	}
	// The whole part is skipped even when nothing of it was kept, so that the next count is read
	// from the right place.
	zarnik_iov_discard_front(iov, cnt, bytes);
	return true;
}

vnet_mac_table_entry *find_entry(const vnet_mac_table &t, const uint8_t *addr, const bool *taken)
{
	// An entry already taken is passed over, so an address listed twice in the new table cannot
	// claim one rule set twice; the second gets a set of its own. Entries without a rule set have
	// nothing to take over.
	for (uint32_t i = 0; i < t.in_use && i < t.table_size; i++)
		if (t.entries[i].dev_flow && !taken[i] && !memcmp(t.entries[i].addr, addr, mac_len))
			return &t.entries[i];
	return nullptr;
}

void log_kept(const vnet_mac_table_entry &e, int err)
{
	ZARNIK_LOG_ERR("Failed to destroy mac flow[%p], mac addr[%X:%X:%X:%X:%X:%X] err(%d)",
		       static_cast<void *>(e.dev_flow), e.addr[0], e.addr[1], e.addr[2], e.addr[3], e.addr[4], e.addr[5],
		       err);
}

// Keeps a rule set that could not be removed, with its address, in the
// table, where a later command and the steering's teardown find it: at the
// table's end, or in an entry whose set is gone. The caller has made sure
// of the room (see mac_table_set).
void keep_tracked(vnet_mac_table &t, const vnet_mac_table_entry &e)
{
	if (t.in_use < t.table_size) {
		t.entries[t.in_use++] = e;
		return;
	}
	// in_use has reached the table's size here, so a slot emptied by remove_dropped is filled
	// again. The count stays, since the slot is already part of it.
	for (uint32_t i = 0; i < t.table_size; i++)
		if (!t.entries[i].dev_flow) {
			t.entries[i] = e;
			return;
		}
	ZARNIK_LOG_ERR("MAC table full: rule set of %X:%X:%X:%X:%X:%X no longer tracked", e.addr[0], e.addr[1],
		       e.addr[2], e.addr[3], e.addr[4], e.addr[5]);
}

// Removes the current rule sets the new table does not take over. A set
// removed leaves its entry without one; a set that cannot be removed stays
// where it is. Returns how many stayed.
uint32_t remove_dropped(zarnik_device *dev, vnet_mac_table &cur, const bool *taken)
{
	uint32_t stayed = 0;
	for (uint32_t i = 0; i < cur.in_use && i < cur.table_size; i++) {
		vnet_mac_table_entry &e = cur.entries[i];
		// An entry that is taken belongs to the new table now; removing its set would cut off an
		// address the guest still wants.
		if (!e.dev_flow || taken[i])
			continue;
		int err = vnet_flow_ctrl_remove_mac(dev->flow_ctrl_ctx, e.dev_flow);
		if (err) {
			log_kept(e, err);
			stayed++;
		} else {
			// The null marks a hole: find_entry passes over it and keep_tracked may fill it.
			// in_use is left alone, so the indexes that taken refers to stay valid.
			e.dev_flow = nullptr;
		}
	}
	return stayed;
}

// Every live rule set of the device stays in one of its tables, whatever
// fails: the table's 64 entries are room enough for the new table's sets and
// every set it drops only when those together are no more than 64; when they
// are more, the dropped sets are removed before any set is added, and a
// command whose new sets and unremovable old ones would not fit is refused.
int mac_table_set(zarnik_device *dev, zarnik_iovec *iov, unsigned cnt)
{
	vnet_mac_table &cur = dev->mac_table;
	// The clearing and copying at the end work on VNET_MAC_TABLE_SIZE entries, so a smaller table
	// has to be refused here.
	if (!cur.entries || cur.table_size < VNET_MAC_TABLE_SIZE) {
		ZARNIK_LOG_ERR("Device has no MAC table");
		ZARNIK_LOG_ERR("Failed to set control mac table, err(%d)", 1);
		return VIRTIO_NET_ERR;
	}
	auto *entries = static_cast<vnet_mac_table_entry *>(calloc(VNET_MAC_TABLE_SIZE, sizeof(vnet_mac_table_entry)));
	auto *macs = static_cast<uint8_t *>(calloc(VNET_MAC_TABLE_SIZE, mac_len));
	/* Which current entries the new table takes over, and from where. */
	bool taken[VNET_MAC_TABLE_SIZE] = {};
	vnet_mac_table_entry *from[VNET_MAC_TABLE_SIZE] = {};
	// ERR until the new table is ready, so each early jump to out reports a failure. These
	// variables are declared up here because C++ does not let a goto jump over an initialisation
	// into its scope.
	int ret = VIRTIO_NET_ERR;
	uint32_t uni = 0, multi = 0, n = 0, first_multi = 0, dropped = 0;
	bool uni_overflow = false, multi_overflow = false, removed_first = false;
	vnet_mac_table fresh = {};

	if (!entries)
		ZARNIK_LOG_ERR("Failed to allocate mac_table entries, err(%s)", strerror(errno));
	else if (!macs)
		ZARNIK_LOG_ERR("Failed to allocate macs, err(%s)", strerror(errno));
	if (!entries || !macs)
		goto out;

	// Both parts are parsed in full before any rule set is touched, so a malformed command leaves
	// table and steering as they were.
	if (!mac_table_part(&iov, &cnt, "uni-cast", VNET_MAC_TABLE_SIZE, macs, 0, &uni, &uni_overflow))
		goto out;
	// Multicast addresses follow the unicast ones directly, so this is their first index as well
	// as the room already used. It is 0 when the unicast part overflowed.
	first_multi = uni;
	if (!mac_table_part(&iov, &cnt, "multi-cast", VNET_MAC_TABLE_SIZE - first_multi, macs, first_multi, &multi,
			    &multi_overflow))
		goto out;
	n = first_multi + multi;

	for (uint32_t i = 0; i < n; i++) {
		memcpy(entries[i].addr, macs + size_t(i) * mac_len, mac_len);
		// from[i] points into the current table, so the subtraction gives the entry's index there.
		// A match lets the rule set live on, and its address keeps being received throughout the
		// command.
		if ((from[i] = find_entry(cur, entries[i].addr, taken)))
			taken[from[i] - cur.entries] = true;
	}
	// Counts the live sets that no new address claims; holes do not count.
	for (uint32_t i = 0; i < cur.in_use && i < cur.table_size; i++)
		dropped += cur.entries[i].dev_flow && !taken[i];
	// Say 50 sets are live and 40 addresses arrive, 10 of them already present: 40 are dropped, 40
	// + 40 exceeds 64, and the old sets must go first. If 25 of them cannot be removed, 40 + 25 =
	// 65 does not fit and the command is refused; with 24 it goes on. When everything fits,
	// removal waits until the additions have succeeded.
	if (n + dropped > VNET_MAC_TABLE_SIZE) {
		removed_first = true;
		const uint32_t stayed = remove_dropped(dev, cur, taken);
		if (n + stayed > VNET_MAC_TABLE_SIZE)
			goto out;
	}

	for (uint32_t i = 0; i < n; i++) {
		if (from[i]) {
			// For now both tables hold this pointer. That is why the undo below leaves such
			// entries alone: the set is still the current table's.
			entries[i].dev_flow = from[i]->dev_flow;
			continue;
		}
		int err = vnet_flow_ctrl_add_mac(dev->flow_ctrl_ctx, entries[i].addr, &entries[i].dev_flow);
		if (!err)
			continue;
		// Cleared so that the failed entry does not look as if it had a rule set.
		entries[i].dev_flow = nullptr;
		ZARNIK_LOG_ERR("Failed to apply mac flow rule, err(%d)", err);
		/* Undo what this command added; what it took over stays with the
		 * current table, which is left as it was (but for the sets already
		 * removed). A set that cannot be undone joins it. */
		for (uint32_t j = 0; j < i; j++) {
			if (from[j])
				continue;
			if (int rerr = vnet_flow_ctrl_remove_mac(dev->flow_ctrl_ctx, entries[j].dev_flow)) {
				log_kept(entries[j], rerr);
				keep_tracked(cur, entries[j]);
			}
		}
		goto out;
	}

	/* The current rule sets that no new entry took over: one that cannot
	 * be removed stays with the new table, and the answer is ERR. */
	ret = VIRTIO_NET_OK;
	// Skipped when the removal has already run, so that sets which refused to go are not tried a
	// second time.
	if (!removed_first)
		remove_dropped(dev, cur, taken);
	// Wraps the new entries in a table so that keep_tracked can append the leftovers behind them.
	// They fit, because n plus the sets that stayed was shown above to be at most 64.
	fresh.in_use = n;
	fresh.table_size = VNET_MAC_TABLE_SIZE;
	fresh.entries = entries;
	for (uint32_t i = 0; i < cur.in_use && i < cur.table_size; i++)
		if (cur.entries[i].dev_flow && !taken[i]) {
			keep_tracked(fresh, cur.entries[i]);
			ret = VIRTIO_NET_ERR;
		}

	// The new table takes effect here even when a leftover has turned the answer into ERR. in_use
	// may then be larger than n, with the leftovers behind the multicast entries.
	cur.in_use = fresh.in_use;
	cur.first_multi = first_multi;
	cur.multi_overflow = multi_overflow;
	cur.uni_overflow = uni_overflow;
	// The whole table is cleared first, or slots beyond the new in_use would keep pointers to sets
	// that have been removed or have moved to another slot.
	memset(cur.entries, 0, sizeof(vnet_mac_table_entry) * VNET_MAC_TABLE_SIZE);
	memcpy(cur.entries, entries, sizeof(vnet_mac_table_entry) * fresh.in_use);
	if (int err = zarnik_device_mac_table_save(dev))
		ZARNIK_LOG_WARN("Failed to save mac table to recovery file, err(%d)", err);

out:
	// The common exit for success and failure. The entries were copied into the device's table, so
	// the temporary arrays are freed either way; free accepts null after a failed allocation.
	if (ret != VIRTIO_NET_OK)
		ZARNIK_LOG_ERR("Failed to set control mac table, err(%d)", 1);
	free(entries);
	free(macs);
	return ret;
}

int handle_mac(zarnik_device *dev, uint8_t cmd, zarnik_iovec *iov, unsigned cnt)
{
	switch (cmd) {
	case VIRTIO_NET_CTRL_MAC_ADDR_SET:
		return mac_addr_set(dev, iov, cnt);
	case VIRTIO_NET_CTRL_MAC_TABLE_SET:
		return mac_table_set(dev, iov, cnt);
	default:
		return VIRTIO_NET_ERR;
	}
}

int handle_announce(zarnik_device *dev, uint8_t cmd)
{
	// Other commands of this class are answered OK without doing anything.
	if (cmd != VIRTIO_NET_CTRL_ANNOUNCE_ACK)
		return VIRTIO_NET_OK;
	zarnik_device_modify_fields fields = {};
	int err = zarnik_device_modify(dev, &fields, ZARNIK_MODIFY_ANNOUNCE);
	if (err) {
		ZARNIK_LOG_ERR("Failed to clear announce bit(%d)", err);
		return VIRTIO_NET_ERR;
	}
	return VIRTIO_NET_OK;
}

int vq_pairs_set(zarnik_device *dev, zarnik_iovec *iov, unsigned cnt)
{
	uint16_t n = 0;
	if (zarnik_iov_to_buf(iov, cnt, 0, &n, sizeof(n)) != sizeof(n)) {
		ZARNIK_LOG_ERR("Failed to get mq from request");
		ZARNIK_LOG_ERR("Failed to set control vq pairs, err(%d)", 1);
		return VIRTIO_NET_ERR;
	}
	n = le16toh(n);
	// The limit comes from the registers' copy, as in negotiated(), so the accepted range is 1 up
	// to the value copied there.
	const uint16_t max = dev->ctrl_vq_regs.max_queue_pairs;
	if (n < 1 || n > max) {
		ZARNIK_LOG_ERR("Invalid mq(%d), max is (%d)", n, max);
		ZARNIK_LOG_ERR("Failed to validate mq %hu", n);
		ZARNIK_LOG_ERR("Failed to set control vq pairs, err(%d)", 1);
		return VIRTIO_NET_ERR;
	}
	// The steering is told just when the number changes; repeating the current number skips that
	// call but still writes the recovery record.
	if (n != dev->vq_pair_n) {
		int err = zarnik_device_notify_flow_ctrl_queue_change(dev, n);
		if (err) {
			ZARNIK_LOG_ERR("Failed to set mq %hu", n);
			ZARNIK_LOG_ERR("Failed to set control vq pairs, err(%d)", 1);
			return VIRTIO_NET_ERR;
		}
	}
	if (zarnik_device_mq_save(dev, uint8_t(n)))
		ZARNIK_LOG_WARN("Failed to save mq to recovery file");
	ZARNIK_LOG_DBG("mq changed to %hu", n);
	return VIRTIO_NET_OK;
}

int hash_cfg_set(zarnik_device *dev, zarnik_iovec *iov, unsigned cnt)
{
	zarnik_hash_config &cfg = dev->hash_cfg;
	const zarnik_ctrl_vq_regs &a = dev->ctrl_vq_regs;
	const size_t size = zarnik_iov_size(iov, cnt);
	uint32_t types = 0;
	uint8_t key_len = 0;
	int err = 0;
	// Declared before the first goto fail, which could not jump over its initialisation.
	vnet_rss_config rss = {};

	if (zarnik_iov_to_buf(iov, cnt, 0, &types, sizeof(types)) != sizeof(types)) {
		ZARNIK_LOG_ERR("Failed to get hash_types");
		goto fail;
	}
	cfg.hash_types = le32toh(types);
	if (cfg.hash_types & ~uint32_t(a.hash_types)) {
		ZARNIK_LOG_ERR("Invalid hash types(0x%x), supported hash types(0x%x)", cfg.hash_types, a.hash_types);
		goto fail;
	}
	// The command is read at fixed offsets: the hash types in bytes 0 to 3, the key length in byte
	// 12 and the key from byte 13 on. Bytes 4 to 11 are not looked at.
	if (zarnik_iov_to_buf(iov, cnt, 12, &key_len, 1) != 1) {
		ZARNIK_LOG_ERR("Failed to get hash_length");
		goto fail;
	}
	cfg.hash_key_length = key_len;
	// Byte 12 has just been read, so size is at least 13 and the unsigned subtraction cannot wrap.
	if (key_len > size - 12) {
		ZARNIK_LOG_ERR("hash_config is not complete: got length[%d] but hash_key_data is smaller than it",
			       key_len);
		goto fail;
	}
	// The length must be exactly the one in the registers' copy. The second test bounds it by the
	// buffer as well, since the key is copied into hash_key_data next.
	if (key_len != a.rss_max_key_size || key_len > ZARNIK_HASH_KEY_MAX_LEN) {
		ZARNIK_LOG_ERR("Invalid hash key size(%d), supported key size[%d]", key_len, a.rss_max_key_size);
		goto fail;
	}
	if (zarnik_iov_to_buf(iov, cnt, 13, cfg.hash_key_data, key_len) != key_len) {
		ZARNIK_LOG_ERR("Failed to get hash_key_data");
		goto fail;
	}
	rss.hash_types = cfg.hash_types;
	memcpy(rss.hash_key, cfg.hash_key_data, key_len);
	rss.hash_key_len = key_len;
	rss.max_rx_vq = dev->num_eth_queues;
	err = vnet_flow_ctrl_set_rss_config(dev->flow_ctrl_ctx, &rss);
	if (err) {
		ZARNIK_LOG_ERR("Failed to handle hash config, err(%d)", err);
		goto fail;
	}
	if ((err = zarnik_device_hash_cfg_save(dev, cfg)))
		ZARNIK_LOG_WARN("Failed to save hash cfg to recovery file, err(%d)", err);
	return VIRTIO_NET_OK;
fail:
	ZARNIK_LOG_ERR("Failed to configure control mq hash config, err(%d)", 1);
	return VIRTIO_NET_ERR;
}

int handle_mq(zarnik_device *dev, uint8_t cmd, zarnik_iovec *iov, unsigned cnt)
{
	switch (cmd) {
	case VIRTIO_NET_CTRL_MQ_VQ_PAIRS:
		return vq_pairs_set(dev, iov, cnt);
	case VIRTIO_NET_CTRL_MQ_RSS_CFG:
		ZARNIK_LOG_ERR("VIRTIO_NET_CTRL_MQ_RSS_CONFIG is not supported");
		return VIRTIO_NET_ERR;
	case VIRTIO_NET_CTRL_MQ_HASH_CFG:
		return hash_cfg_set(dev, iov, cnt);
	default:
		ZARNIK_LOG_ERR("Unknown cmd[%u]", cmd);
		return VIRTIO_NET_ERR;
	}
}

int handle_offloads(zarnik_device *dev, uint8_t cmd, zarnik_iovec *iov, unsigned cnt)
{
	if (!negotiated(dev, VIRTIO_NET_F_CTRL_GUEST_OFFLOADS)) {
		ZARNIK_LOG_ERR("Control guest offloads feature is not supported (VIRTIO_NET_F_CTRL_GUEST_OFFLOADS)");
		return VIRTIO_NET_ERR;
	}
	if (cmd != VIRTIO_NET_CTRL_GUEST_OFFLOADS_SET) {
		ZARNIK_LOG_ERR("Unknown command(%u)", cmd);
		return VIRTIO_NET_ERR;
	}
	uint64_t bits = 0;
	int err = 0;
	// The mask of offloads the guest may ask for: 0x2 with GUEST_CSUM negotiated, otherwise 0, so
	// that only an empty request passes. A request of 0x3 is refused in both cases because of bit
	// 0.
	const uint64_t accepted = negotiated(dev, VIRTIO_NET_F_GUEST_CSUM) ? 1ULL << VIRTIO_NET_F_GUEST_CSUM : 0;
	if (zarnik_iov_to_buf(iov, cnt, 0, &bits, sizeof(bits)) != sizeof(bits)) {
		ZARNIK_LOG_ERR("Failed to get offloads from request");
	} else if ((bits = le64toh(bits)) & ~accepted) {
		ZARNIK_LOG_ERR("Unsupported control guest offloads: 0x%lx, supported: 0x%lx", (unsigned long)bits,
			       (unsigned long)accepted);
	} else {
		// The provider is asked before anything is saved, so a refused setting does not get into
		// the recovery record. A request of 0x2 gives rx_csum 1, a request of 0 switches it off.
		zarnik_prov_ctrl_offloads off = {};
		off.rx_csum = (bits >> VIRTIO_NET_F_GUEST_CSUM) & 1;
		err = zarnik_prov_ctrl_vq_offloads_config(dev, &off);
		if (!err) {
			if ((err = zarnik_device_offloads_save(dev, bits)))
				ZARNIK_LOG_WARN("Failed to save offloads to recovery file, err(%d)", err);
			ZARNIK_LOG_DBG("Offloads changed to 0x%lx", (unsigned long)bits);
			return VIRTIO_NET_OK;
		}
		ZARNIK_LOG_ERR("Failed to handle guest offloads, err(%d)", err);
	}
	ZARNIK_LOG_ERR("Failed to set offloads, err(%d)", 1);
	return VIRTIO_NET_ERR;
}

} // namespace

int cmd_execute(zarnik_device *dev, zarnik_iovec *iov, unsigned cnt)
{
	ctrl_hdr hdr = {};
	// The header is dropped from the list, so the handlers read their own data from offset 0.
	if (!take(&iov, &cnt, &hdr, sizeof(hdr))) {
		ZARNIK_LOG_ERR("iov_to_buf didn't get correct ctrl header");
		// Negative, unlike VIRTIO_NET_ERR: zarnik_vq_ctrl_cmds_parse then neither writes a status
		// nor pushes the element back.
		return -1;
	}
	switch (hdr.cls) {
	case VIRTIO_NET_CTRL_RX:
		return handle_rx(dev, hdr.cmd, iov, cnt);
	case VIRTIO_NET_CTRL_MAC:
		return handle_mac(dev, hdr.cmd, iov, cnt);
	case VIRTIO_NET_CTRL_VLAN:
		return zarnik_handle_vlan_table(dev, hdr.cmd, iov, cnt);
	case VIRTIO_NET_CTRL_ANNOUNCE:
		return handle_announce(dev, hdr.cmd);
	case VIRTIO_NET_CTRL_MQ:
		return handle_mq(dev, hdr.cmd, iov, cnt);
	case VIRTIO_NET_CTRL_GUEST_OFFLOADS:
		return handle_offloads(dev, hdr.cmd, iov, cnt);
	default:
		ZARNIK_LOG_WARN("VQ class %hhu is not supported", hdr.cls);
		return VIRTIO_NET_ERR;
	}
}

} // namespace zarnik::ctrl_vq

extern "C" {

// Adds or removes one VLAN id; the table is indexed by the id itself, and an entry's dev_flow
// tells whether it is present. Both directions can be repeated: adding a present id or deleting an
// absent one is OK and changes nothing.
int zarnik_handle_vlan_table(struct zarnik_device *dev, uint8_t cmd, struct zarnik_iovec *iov, unsigned cnt)
{
	uint16_t vid = 0;
	if (zarnik_iov_to_buf(iov, cnt, 0, &vid, sizeof(vid)) != sizeof(vid)) {
		ZARNIK_LOG_ERR("Failed to get buffer");
		return VIRTIO_NET_ERR;
	}
	vid = le16toh(vid);
	if (vid >= zarnik::ctrl_vq::max_vid) {
		ZARNIK_LOG_ERR("vid[%u] is greater than max vid[%u]", vid, zarnik::ctrl_vq::max_vid);
		return VIRTIO_NET_ERR;
	}
	vnet_vlan_table &t = dev->vlan_table;
	if (cmd != zarnik::ctrl_vq::VIRTIO_NET_CTRL_VLAN_ADD && cmd != zarnik::ctrl_vq::VIRTIO_NET_CTRL_VLAN_DEL) {
		ZARNIK_LOG_ERR("unknown cmd[%u]", cmd);
		return VIRTIO_NET_ERR;
	}
	if (!t.entries || vid >= t.table_size) {
		ZARNIK_LOG_ERR("Device has no VLAN table entry for vid[%u]", vid);
		return VIRTIO_NET_ERR;
	}
	vnet_vlan_table_entry &e = t.entries[vid];
	int err;
	if (cmd == zarnik::ctrl_vq::VIRTIO_NET_CTRL_VLAN_ADD) {
		// Returning here keeps in_use at one count per id and the existing rule from being
		// overwritten.
		if (e.dev_flow)
			return VIRTIO_NET_OK;
		static const uint8_t zero_mac[6] = {};
		// In promiscuous mode the rule gets an all-zero address instead of the device's own. The
		// choice is made when the id is added; a later change of rx_mode does not pass through
		// here.
		const uint8_t *mac = (dev->rx_mode & VNET_RX_MODE_PROMISC) ? zero_mac : dev->mac.addr;
		err = vnet_flow_ctrl_vlan_flow_add(dev->flow_ctrl_ctx, mac, vid, &e.dev_flow);
		if (err) {
			e.dev_flow = nullptr;
			ZARNIK_LOG_ERR("Failed to apply vlan[vid=%u] flow, ret(%u)", vid, unsigned(err));
			return VIRTIO_NET_ERR;
		}
		t.in_use++;
		if ((err = zarnik_device_vlan_save(dev, vid)))
			ZARNIK_LOG_WARN("Failed to save vlan id to recovery file, err(%d)", err);
		return VIRTIO_NET_OK;
	}
	if (!e.dev_flow)
		return VIRTIO_NET_OK;
	err = vnet_flow_ctrl_vlan_flow_del(dev->flow_ctrl_ctx, e.dev_flow);
	// The entry keeps its rule when the removal fails, so a later delete can try again.
	if (err) {
		ZARNIK_LOG_ERR("Failed to destroy vlan[vid=%u] flow, ret(%u)", vid, unsigned(err));
		return VIRTIO_NET_ERR;
	}
	e.dev_flow = nullptr;
	// Keeps the count from going below zero.
	if (t.in_use)
		t.in_use--;
	if ((err = zarnik_device_vlan_del(dev, vid)))
		ZARNIK_LOG_WARN("Failed to delete vlan id to recovery file, err(%d)", err);
	return VIRTIO_NET_OK;
}

void zarnik_vq_ctrl_cmds_parse(struct zarnik_device *dev, struct zarnik_qp *qp,
			       const struct zarnik_desc_tunnel_request *req)
{
	// The element belongs to this function from here on and is freed on each way out.
	zarnik_vq_elem *elem = zarnik_ctrl_vq_pop(dev, qp, req);
	if (!elem) {
		ZARNIK_LOG_ERR("No valid virtq elem found!!!");
		return;
	}
	zarnik_iovec *iov = nullptr;
	if (elem->out_num) {
		// The commands drop bytes from the front of their list as they read, so they get a
		// duplicate and not the element's own out_lbuf. cmd_execute takes the pointer by value, so
		// iov still points at the start when it is freed below.
		iov = zarnik_iov_dup(elem->out_lbuf, elem->out_num);
		if (!iov) {
			ZARNIK_LOG_ERR("Failed to alloc iov.");
			free(elem);
			return;
		}
	}
	int ack = zarnik::ctrl_vq::cmd_execute(dev, iov, elem->out_num);
	if (ack >= 0) {
		uint8_t status = uint8_t(ack);
		// The status byte goes into the guest's buffer before the element is pushed back, since
		// the guest may read it as soon as it sees the completion. If the byte does not fit,
		// nothing is pushed.
		if (zarnik_iov_from_buf(elem->in_lbuf, elem->in_num, 0, &status, 1) != 1)
			ZARNIK_LOG_ERR("Buf size miss match");
		else if (zarnik_ctrl_vq_push(dev, elem, req))
			ZARNIK_LOG_ERR("ctrl_vq_push error!!!");
	}
	free(iov);
	free(elem);
}

} // extern "C"
