// A VF's state as a device-parts list: its sizes, the read of a VF into a
// list, the check of a list from the host, the debug listing and the apply
// of a list to a VF.
#include <zarnik_lm/zarnik_dev_parts.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <vector>

#include <plix/plix_device.h>
#include <plix/plix_virtio_ctrl.h>
#include <plix/plix_virtio_dev.h>
#include <plix/plix_vq_admin.h>
#include <vnet_io_engine/zarnik_prov.h>
#include <zarnik/zarnik_log.h>
#include <zarnik_core/zarnik_core.h>
#include <zarnik_lm/zarnik_lm_common.h>
#include <zarnik_lm/zarnik_rec_dev.h>

// List values are copied with memcpy straight between these structs and the list, with no byte
// swapping. A big-endian host, or a struct whose size or offsets shift, would silently change the
// format, so the build stops instead.
static_assert(__BYTE_ORDER__ == __ORDER_LITTLE_ENDIAN__, "the parts are little-endian, as the host");
// The queue index and the class/command pair share the same 8 selector bytes of the header, which
// Writer::part() fills from one 64-bit number.
static_assert(sizeof(virtio_net_dev_part_cvq_selector) == 8);
static_assert(sizeof(virtio_dev_part_hdr) == 16);
static_assert(offsetof(virtio_dev_part_hdr, flags) == 2);
static_assert(offsetof(virtio_dev_part_hdr, selector) == 4);
static_assert(offsetof(virtio_dev_part_hdr, length) == 12);
static_assert(sizeof(virtio_dev_part) == 16);
static_assert(sizeof(virtio_dev_part_pci_common_cfg) == 64);
static_assert(offsetof(virtio_dev_part_pci_common_cfg, config_msix_vector) == 16);
static_assert(offsetof(virtio_dev_part_pci_common_cfg, device_status) == 20);
static_assert(offsetof(virtio_dev_part_pci_common_cfg, queue_select) == 22);
static_assert(offsetof(virtio_dev_part_pci_common_cfg, queue_desc) == 32);
static_assert(offsetof(virtio_dev_part_pci_common_cfg, queue_notif_config_data) == 56);
static_assert(offsetof(virtio_dev_part_pci_common_cfg, admin_queue_num) == 62);
static_assert(sizeof(virtio_dev_ctx_net_config) == 32);
static_assert(offsetof(virtio_dev_ctx_net_config, status) == 6);
static_assert(offsetof(virtio_dev_ctx_net_config, mtu) == 14);
static_assert(offsetof(virtio_dev_ctx_net_config, speed) == 16);
static_assert(offsetof(virtio_dev_ctx_net_config, duplex) == 20);
static_assert(offsetof(virtio_dev_ctx_net_config, rss_max_indirection_table_length) == 22);
static_assert(offsetof(virtio_dev_ctx_net_config, supported_tunnel_types) == 28);
static_assert(sizeof(virtio_dev_part_vq_cfg) == 32);
static_assert(offsetof(virtio_dev_part_vq_cfg, queue_desc) == 8);
static_assert(offsetof(virtio_dev_part_vq_cfg, queue_device) == 24);
static_assert(sizeof(virtio_dev_part_vq_notify_data) == 8);
static_assert(sizeof(virtio_net_ctrl_mq) == 2);
static_assert(sizeof(virtio_dev_part_net_mac_table) == 4);
static_assert(sizeof(virtio_dev_part_net_vlan_table) == 8);

namespace {

constexpr uint32_t HDR = sizeof(virtio_dev_part_hdr);
constexpr uint32_t MAC_LEN = 6;
// What the apply answers with: Q_INVALID_FIELD for a list that is refused, Q_TRYAGAIN when the
// stop or the device write fails, Q_INVALID_MEMBER when the VF cannot be set to starting,
// Q_NORESOURCE when its resources cannot be created.
constexpr uint16_t Q_OK = VIRTIO_ADMIN_STATUS_Q_OK;
constexpr uint16_t Q_INVALID_FIELD = VIRTIO_ADMIN_STATUS_Q_INVALID_FIELD;
constexpr uint16_t Q_INVALID_MEMBER = VIRTIO_ADMIN_STATUS_Q_INVALID_MEMBER;
constexpr uint16_t Q_NORESOURCE = VIRTIO_ADMIN_STATUS_Q_NORESOURCE;
constexpr uint16_t Q_TRYAGAIN = VIRTIO_ADMIN_STATUS_Q_TRYAGAIN;

// False without a register image. A true result therefore also proves that dev_attr is set, and
// the net config in __zarnik_lm_dev_ctx_read relies on that when it reads img->max_queue_pairs.
bool driver_ok(const zarnik_device *dev)
{
	const plix_virtio_net_device_attr *a = dev->plix.dev_attr;
	return a && (a->vattr.status & PLIX_VIRTIO_DEVICE_S_DRIVER_OK);
}

// Gives the entry count for both the size calculation and the part that is written, so the two
// agree. It is 0 without a table and is capped at the table's capacity.
uint32_t mac_entries(const zarnik_device *dev)
{
	return dev->mac_table.entries ? std::min<uint32_t>(dev->mac_table.in_use, VNET_MAC_TABLE_SIZE) : 0;
}

// The list is fetched just for its count, and the ids are dropped. The scratch buffer has the full
// table size because the count is not known beforehand.
uint32_t vlan_entries(zarnik_device *dev)
{
	std::vector<uint16_t> vids(VNET_VLAN_TABLE_SIZE);
	uint32_t n = 0;
	zarnik_lm_vlan_info_get(dev, &n, vids.data());
	return n;
}

// The device MAC: the data path's, or the register image's before the
// data path took it.
void device_mac(const zarnik_device *dev, uint8_t mac[MAC_LEN])
{
	memcpy(mac, dev->mac.addr, MAC_LEN);
	// An all-zero address counts as not set. Without an image to fall back on, the zeroes are what
	// the caller gets.
	if (std::any_of(mac, mac + MAC_LEN, [](uint8_t b) { return b != 0; }) || !dev->plix.dev_attr)
		return;
	// The image holds the MAC as a number with its first byte in bits 40 to 47. For
	// 0x112233445566, i = 0 shifts by 40 and gives 0x11, and i = 5 shifts by 0 and gives 0x66.
	for (uint32_t i = 0; i < MAC_LEN; i++)
		mac[i] = uint8_t(dev->plix.dev_attr->mac >> (8 * (5 - i)));
}

// The queue count a list from the host may name: the VF's queue records
// behind its emulated queues (1 without queue capacity).
uint32_t vq_limit(const zarnik_device *dev)
{
	// This bound is what keeps write_queue and write_notify inside vq_attr, which they index with
	// no check of their own. A result of 1 lets just index 0 through.
	const plix_virtio_net_device_attr *a = dev->plix.dev_attr;
	if (!a || !a->q_attrs || !a->queues)
		return 1;
	return std::min<uint32_t>(a->queues, ZARNIK_MAX_VQ_ATTRS);
}

// One part of a list: its header copied out, its value in place.
struct Part {
	// A copy, because a header inside a list may sit at any byte offset: the device status part is
	// 17 bytes long, which puts the header after it on an odd address.
	virtio_dev_part_hdr hdr;
	// Points into the list, as does raw, so a Part must not outlive the list it was walked from.
	const uint8_t *value;
	const virtio_dev_part *raw;
};

// Walks a list part by part; a part that runs past the end ends the walk
// (bad() tells).
class Walk {
public:
	// A null list is walked as an empty one whatever its length says: no parts, and bad() stays
	// false.
	Walk(const void *list, size_t length) : p_(static_cast<const uint8_t *>(list)), left_(list ? length : 0) {}
	bool next(Part *part)
	{
		// Ending exactly on a part's border is the normal end and does not set bad_.
		if (!left_)
			return false;
		// Between 1 and 15 leftover bytes cannot hold a header, so the list is cut short.
		if (left_ < HDR) {
			bad_ = true;
			return false;
		}
		memcpy(&part->hdr, p_, HDR);
		// The header size is subtracted from left_, which is known to be at least that large,
		// rather than added to a length taken from the list, so the comparison cannot wrap. With
		// 20 bytes left, a length of 4 fits and a length of 5 is bad.
		if (part->hdr.length > left_ - HDR) {
			bad_ = true;
			return false;
		}
		part->raw = reinterpret_cast<const virtio_dev_part *>(p_);
		part->value = p_ + HDR;
		p_ += HDR + part->hdr.length;
		left_ -= HDR + part->hdr.length;
		return true;
	}
	// Has its meaning once next() has returned false. Before that, a damaged tail may simply not
	// have been reached yet.
	bool bad() const { return bad_; }

private:
	const uint8_t *p_;
	size_t left_;
	bool bad_ = false;
};

// The caller must know that the part holds at least sizeof(T) bytes, as nothing is checked here.
// The copy avoids reading a T from an unaligned address.
template <typename T> T value_of(const Part &p)
{
	T v;
	memcpy(&v, p.value, sizeof(T));
	return v;
}

// Null for a class or command outside the table. A pair inside it may still have an entry with
// null handlers, so callers test the handler as well as the pointer.
const zarnik_dev_part_cvq_cfg_ops *cvq_ops(const virtio_dev_part_hdr &h)
{
	const uint8_t c = h.selector.cvq.class_, cmd = h.selector.cvq.command;
	if (c >= ZARNIK_DEV_PART_CVQ_CLASSES || cmd >= ZARNIK_DEV_PART_CVQ_COMMANDS)
		return nullptr;
	return &cvq_cfg_ops[c][cmd];
}

bool is_cvq(const virtio_dev_part_hdr &h, uint8_t c, uint8_t cmd)
{
	return h.part_type == VIRTIO_NET_DEV_PART_CVQ_CFG_PART && h.selector.cvq.class_ == c &&
	       h.selector.cvq.command == cmd;
}

/* --- Writing a list --------------------------------------------------------- */

// Appends parts to a zeroed buffer of the computed size.
class Writer {
public:
	Writer(void *list, size_t length) : p_(static_cast<uint8_t *>(list)), left_(length) {}
	// The value of a new part, or null when the buffer is short (logged by
	// the caller under the part's name).
	uint8_t *part(uint16_t type, uint8_t flags, uint64_t selector, uint32_t length)
	{
		// When the part does not fit, neither p_ nor left_ moves, so a failed part leaves no
		// half-written header behind.
		if (left_ < HDR || length > left_ - HDR)
			return nullptr;
		virtio_dev_part_hdr h = {};
		h.part_type = type;
		h.flags = flags;
		memcpy(h.selector.raw, &selector, sizeof(selector));
		h.length = length;
		memcpy(p_, &h, HDR);
		uint8_t *v = p_ + HDR;
		p_ += HDR + length;
		left_ -= HDR + length;
		// The value is not touched here. Whatever the caller leaves out stays as it was in the
		// buffer, which is why the buffer has to come zeroed.
		return v;
	}

private:
	uint8_t *p_;
	size_t left_;
};

// The class goes in bits 0 to 7 and the command in bits 8 to 15, which little-endian order stores
// as the first two selector bytes. Class 1 with command 1 gives 0x0101, class 4 with command 0
// gives 0x0004.
uint64_t cvq_selector(uint8_t c, uint8_t cmd)
{
	return uint64_t(c) | uint64_t(cmd) << 8;
}

void fill_cvq(zarnik_device *vf, Writer &w, uint8_t c, uint8_t cmd, uint32_t length)
{
	uint8_t *v = w.part(VIRTIO_NET_DEV_PART_CVQ_CFG_PART, 0, cvq_selector(c, cmd), length);
	if (!v) {
		ZARNIK_DEV_LOG_ERR(vf, "Buffer missing cvq part class %u command %u", unsigned(c), unsigned(cmd));
		return;
	}
	// Indexed without a range check, which holds because the callers pass fixed class and command
	// constants, never values from a host list.
	const zarnik_dev_part_cvq_cfg_ops &ops = cvq_cfg_ops[c][cmd];
	// The getter receives the whole part, not just the value: the table getters read hdr.length to
	// learn how many entries they have room for. That is why the header is written first.
	if (ops.get)
		ops.get(vf, reinterpret_cast<virtio_dev_part *>(v - HDR));
}

/* --- The control-queue parts ------------------------------------------------ */

void mac_table_get(zarnik_device *dev, virtio_dev_part *part)
{
	uint8_t macs[VNET_MAC_TABLE_SIZE * MAC_LEN];
	uint32_t n = 0;
	zarnik_lm_mac_info_get(dev, &n, macs);
	// The length was fixed from an earlier count, so the entries are cut to what fits in case the
	// table has grown since. A 16-byte value has room for (16 - 4) / 6 = 2 MACs. The length must
	// be at least 4 or the subtraction wraps; fill_cvq is called with that much.
	n = std::min(n, (part->hdr.length - uint32_t(sizeof(uint32_t))) / MAC_LEN);
	memcpy(part->value, &n, sizeof(n));
	memcpy(part->value + sizeof(n), macs, n * MAC_LEN);
}

// Takes the count from the part as it is. The part must have passed cvq_refusal, which limits the
// count to the table size and to the bytes really present.
void mac_table_set(zarnik_device *dev, const virtio_dev_part *part)
{
	uint32_t n;
	memcpy(&n, part->value, sizeof(n));
	zarnik_lm_mac_info_set(dev, n, part->value + sizeof(n));
}

void mac_table_dump(zarnik_device *dev, const virtio_dev_part *part)
{
	uint32_t n;
	memcpy(&n, part->value, sizeof(n));
	ZARNIK_DEV_LOG_DBG(dev, ">> DEVICE MAC TABLE entries: %d", int(n));
	// The second condition keeps the loop inside the value even if the count claims more: with a
	// length of 16 and a count of 3, it stops after two entries, since the third would need 22
	// bytes.
	for (uint32_t i = 0; i < n && sizeof(n) + (i + 1) * MAC_LEN <= part->hdr.length; i++) {
		const uint8_t *m = part->value + sizeof(n) + i * MAC_LEN;
		ZARNIK_DEV_LOG_DBG(dev, ">>>> mac[%d]:%02x:%02x:%02x:%02x:%02x:%02x", int(i), m[0], m[1], m[2], m[3],
				   m[4], m[5]);
	}
}

// Goes through device_mac, so a VF whose data path has no address yet still reports the one in its
// register image.
void mac_addr_get(zarnik_device *dev, virtio_dev_part *part)
{
	device_mac(dev, part->value);
}

// Changes just the address in memory. The apply passes it to zarnik_device_mac_save near its end.
void mac_addr_set(zarnik_device *dev, const virtio_dev_part *part)
{
	memcpy(dev->mac.addr, part->value, MAC_LEN);
}

void mac_addr_dump(zarnik_device *dev, const virtio_dev_part *part)
{
	const uint8_t *m = part->value;
	ZARNIK_DEV_LOG_DBG(dev, ">> cvq mac:%02x:%02x:%02x:%02x:%02x:%02x", m[0], m[1], m[2], m[3], m[4], m[5]);
}

void vlan_table_get(zarnik_device *dev, virtio_dev_part *part)
{
	std::vector<uint16_t> vids(VNET_VLAN_TABLE_SIZE);
	uint32_t n = 0;
	zarnik_lm_vlan_info_get(dev, &n, vids.data());
	// Cuts the ids to the part's room, as for the MACs. A 14-byte value leaves (14 - 8) / 2 = 3
	// ids.
	n = std::min<uint32_t>(n, (part->hdr.length - uint32_t(sizeof(virtio_dev_part_net_vlan_table))) / 2);
	const uint16_t count = uint16_t(n);
	memcpy(part->value, &count, sizeof(count));
	// The ids start after the full 8-byte table header, although the count takes just its first 2
	// bytes. The bytes between are left as the buffer had them.
	memcpy(part->value + sizeof(virtio_dev_part_net_vlan_table), vids.data(), n * sizeof(uint16_t));
}

void vlan_table_set(zarnik_device *dev, const virtio_dev_part *part)
{
	uint16_t n;
	memcpy(&n, part->value, sizeof(n));
	// The count sizes both the vector and the copy from the part, so the part must have been
	// checked first.
	std::vector<uint16_t> vids(n);
	memcpy(vids.data(), part->value + sizeof(virtio_dev_part_net_vlan_table), n * sizeof(uint16_t));
	zarnik_lm_vlan_info_set(dev, n, vids.data());
}

void vlan_table_dump(zarnik_device *dev, const virtio_dev_part *part)
{
	uint16_t n;
	memcpy(&n, part->value, sizeof(n));
	ZARNIK_DEV_LOG_DBG(dev, ">> DEVICE VLAN TABLE entries: %d", int(n));
	for (uint32_t i = 0; i < n && sizeof(virtio_dev_part_net_vlan_table) + (i + 1) * 2 <= part->hdr.length; i++) {
		uint16_t vid;
		memcpy(&vid, part->value + sizeof(virtio_dev_part_net_vlan_table) + 2 * i, sizeof(vid));
		ZARNIK_DEV_LOG_DBG(dev, ">>>> vlan[%d]:%d ", int(i), int(vid));
	}
}

// Reports 0 pairs until the driver has set DRIVER_OK, whatever vq_pair_n holds by then.
void mq_pairs_get(zarnik_device *dev, virtio_dev_part *part)
{
	const uint16_t pairs = driver_ok(dev) ? dev->vq_pair_n : 0;
	memcpy(part->value, &pairs, sizeof(pairs));
}

void mq_pairs_set(zarnik_device *dev, const virtio_dev_part *part)
{
	uint16_t pairs;
	memcpy(&pairs, part->value, sizeof(pairs));
	dev->vq_pair_n = uint8_t(pairs);
}

void mq_pairs_dump(zarnik_device *dev, const virtio_dev_part *part)
{
	uint16_t pairs;
	memcpy(&pairs, part->value, sizeof(pairs));
	ZARNIK_DEV_LOG_DBG(dev, ">> cvq virtqueue_pairs: %d", int(pairs));
}

/* --- The check of a host list ---------------------------------------------- */

// Why a part is refused, or null.
const char *cvq_refusal(const Part &p)
{
	const uint8_t c = p.hdr.selector.cvq.class_, cmd = p.hdr.selector.cvq.command;
	const uint32_t len = p.hdr.length;
	// Comes first because class and command index cvq_cfg_ops, whose bounds these are.
	if (c >= ZARNIK_DEV_PART_CVQ_CLASSES || cmd >= ZARNIK_DEV_PART_CVQ_COMMANDS)
		return "cvq class or command out of range";
	if (c == ZARNIK_DEV_PART_CVQ_MQ && cmd == ZARNIK_DEV_PART_CVQ_MQ_PAIRS_SET)
		return len < sizeof(virtio_net_ctrl_mq) ? "queue pairs part too short" : nullptr;
	if (c == ZARNIK_DEV_PART_CVQ_MAC && cmd == ZARNIK_DEV_PART_CVQ_MAC_ADDR_SET)
		return len < MAC_LEN ? "mac part too short" : nullptr;
	if (c == ZARNIK_DEV_PART_CVQ_MAC && cmd == ZARNIK_DEV_PART_CVQ_MAC_TABLE_SET) {
		// The length is tested before the count is read, since value_of does not check that the 4
		// bytes are there.
		if (len < sizeof(uint32_t))
			return "mac table part too short";
		const uint32_t n = value_of<uint32_t>(p);
		if (n > VNET_MAC_TABLE_SIZE)
			return "too many macs";
		// The count must fit in the part, but a longer part is accepted. Three MACs need 4 + 18 =
		// 22 bytes: a 20-byte part is refused and a 30-byte one passes. The product is taken in 64
		// bits so that it cannot wrap.
		return sizeof(uint32_t) + uint64_t(n) * MAC_LEN > len ? "mac count beyond its part" : nullptr;
	}
	if (c == ZARNIK_DEV_PART_CVQ_VLAN && cmd == 0) {
		if (len < sizeof(virtio_dev_part_net_vlan_table))
			return "vlan part too short";
		const uint16_t n = value_of<uint16_t>(p);
		if (n > VNET_VLAN_TABLE_SIZE)
			return "too many vlans";
		// The 8-byte table header counts towards the need: 5 ids take 8 + 10 = 18 bytes.
		if (sizeof(virtio_dev_part_net_vlan_table) + uint64_t(n) * 2 > len)
			return "vlan count beyond its part";
		for (uint32_t i = 0; i < n; i++) {
			uint16_t vid;
			memcpy(&vid, p.value + sizeof(virtio_dev_part_net_vlan_table) + 2 * i, sizeof(vid));
			// Each id is tested, not just the count, because ids serve as indexes into the VLAN
			// table later, as in vlans_restore.
			if (vid >= VNET_VLAN_TABLE_SIZE)
				return "vlan id above 4095";
		}
	}
	// Also reached by pairs inside the table that have no rule above. They pass at any length,
	// since their entries have no handlers and the apply and the dump pass over them.
	return nullptr;
}

// The lengths are minimums: a longer part passes and its extra bytes are ignored. Every fixed-size
// read in write_parts depends on these tests having passed.
const char *refusal(const zarnik_device *vf, const Part &p)
{
	const uint32_t len = p.hdr.length;
	switch (p.hdr.part_type) {
	case VIRTIO_DEV_PART_DEV_FEATURES:
	case VIRTIO_DEV_PART_DRV_FEATURES:
		return len < sizeof(uint64_t) ? "features part too short" : nullptr;
	case VIRTIO_DEV_PART_PCI_COMMON_CFG:
		return len < sizeof(virtio_dev_part_pci_common_cfg) ? "common config part too short" : nullptr;
	case VIRTIO_DEV_PART_DEVICE_STATUS:
		return len < 1 ? "device status part too short" : nullptr;
	case VIRTIO_DEV_CTX_DEV_CFG: {
		if (len < sizeof(virtio_dev_ctx_net_config))
			return "net config part too short";
		const auto cfg = value_of<virtio_dev_ctx_net_config>(p);
		// Without a register image the limit is 0, so a net config part passes just when it names
		// 0 queue pairs.
		const uint16_t cap = vf->plix.dev_attr ? vf->plix.dev_attr->max_queue_pairs : 0;
		return cfg.max_virtqueue_pairs > cap ? "max_virtqueue_pairs above the device's" : nullptr;
	}
	case VIRTIO_DEV_PART_VQ_CFG:
	case VIRTIO_DEV_PART_VQ_NOTIFY_CFG: {
		const uint32_t need = p.hdr.part_type == VIRTIO_DEV_PART_VQ_CFG ? sizeof(virtio_dev_part_vq_cfg)
										: sizeof(virtio_dev_part_vq_notify_data);
		if (len < need)
			return "queue part too short";
		// An index equal to the limit is already refused: with 4 queues, 0 to 3 pass. Duplicate
		// indexes are not refused, and the later part then overwrites the earlier one in
		// write_parts.
		return p.hdr.selector.vq_index >= vq_limit(vf) ? "queue index beyond the device's queues" : nullptr;
	}
	case VIRTIO_NET_DEV_PART_CVQ_CFG_PART:
		return cvq_refusal(p);
	default:
		// The sender's optional flag decides. An unknown part with the flag is accepted and later
		// skipped, one without it makes the whole list invalid, since its state would otherwise be
		// lost unnoticed.
		return (p.hdr.flags & VIRTIO_DEV_PART_F_OPTIONAL) ? nullptr : "unknown part type";
	}
}

/* --- The unchanged test ----------------------------------------------------- */

// The last part of a kind in a list (checked), or none.
bool last_of(const void *list, size_t length, uint16_t type, int c, int cmd, Part *out)
{
	Walk w(list, length);
	Part p;
	bool found = false;
	while (w.next(&p)) {
		if (p.hdr.part_type != type)
			continue;
		// A negative c turns this filter off, which is how the device parts are looked up by type
		// alone.
		if (c >= 0 && !is_cvq(p.hdr, uint8_t(c), uint8_t(cmd)))
			continue;
		*out = p;
		// For control-queue parts the walk goes on, so a later duplicate replaces an earlier one.
		// This agrees with write_parts, which applies them in order and leaves the last one in
		// effect.
		found = true;
		if (type != VIRTIO_NET_DEV_PART_CVQ_CFG_PART)
			return true; /* the first of a device part counts */
	}
	return found;
}

// Both absent, or both present with equal first `len(a, b)` bytes.
template <typename Len>
bool same_part(const void *a, size_t alen, const void *b, size_t blen, uint16_t type, int c, int cmd, Len len,
	       bool absent_either_ok = false)
{
	Part pa, pb;
	const bool ha = last_of(a, alen, type, c, cmd, &pa), hb = last_of(b, blen, type, c, cmd, &pb);
	// Must return before pa and pb are read, since last_of leaves its output unset when it finds
	// nothing. With absent_either_ok a part missing on one side counts as equal; without it, just
	// a part missing on both sides does.
	if (!ha || !hb)
		return absent_either_ok || ha == hb;
	// Compares the bytes in use, not the whole parts: two MAC tables of 2 entries are compared
	// over 4 + 12 = 16 bytes, and padding behind them does not matter. Both sizes are held against
	// their part's length before memcmp reads anything.
	const size_t la = len(pa), lb = len(pb);
	return la == lb && la <= pa.hdr.length && lb <= pb.hdr.length && !memcmp(pa.value, pb.value, la);
}

// Every queue part of `old` has one of the same index and value in `now`.
bool same_queues(const void *old, size_t olen, const void *now, size_t nlen, uint16_t type, size_t size)
{
	Walk wo(old, olen);
	Part po;
	while (wo.next(&po)) {
		if (po.hdr.part_type != type)
			continue;
		// The new list is walked from its start again for each old queue part, so the order of the
		// queues may differ between the lists.
		Walk wn(now, nlen);
		Part pn;
		bool found = false;
		while (!found && wn.next(&pn))
			found = pn.hdr.part_type == type && pn.hdr.selector.vq_index == po.hdr.selector.vq_index &&
				pn.hdr.length >= size && po.hdr.length >= size && !memcmp(pn.value, po.value, size);
		if (!found)
			return false;
	}
	return true;
}

bool unchanged(const zarnik_device *vf, const void *list, size_t length)
{
	const zarnik_lm_dev_res_obj *obj = vf->lm_ctx.obj;
	// Without a previous list, or with one of another length, there is nothing to compare and the
	// full apply follows.
	if (!obj || !obj->prev.buf || obj->prev.buf_sz != length)
		return false;
	const void *old = obj->prev.buf;
	const size_t olen = obj->prev.buf_sz;
	// Wraps a constant size in a function, so that same_part can treat fixed parts like the
	// tables, whose sizes come from their counts.
	auto fixed = [](size_t n) { return [n](const Part &) { return n; }; };
	auto mac_table = [](const Part &p) { return sizeof(uint32_t) + size_t(value_of<uint32_t>(p)) * MAC_LEN; };
	auto vlans = [](const Part &p) {
		return sizeof(virtio_dev_part_net_vlan_table) + size_t(value_of<uint16_t>(p)) * 2;
	};
	const uint16_t cvq = VIRTIO_NET_DEV_PART_CVQ_CFG_PART;
	// The device features are the one part that may be missing from either list, in keeping with
	// the optional flag they are written with.
	return same_part(old, olen, list, length, VIRTIO_DEV_PART_DEV_FEATURES, -1, 0, fixed(8), true) &&
	       same_part(old, olen, list, length, VIRTIO_DEV_PART_DRV_FEATURES, -1, 0, fixed(8)) &&
	       same_part(old, olen, list, length, VIRTIO_DEV_PART_PCI_COMMON_CFG, -1, 0, fixed(64)) &&
	       same_part(old, olen, list, length, VIRTIO_DEV_PART_DEVICE_STATUS, -1, 0, fixed(1)) &&
	       same_part(old, olen, list, length, cvq, ZARNIK_DEV_PART_CVQ_MQ, 0, fixed(2)) &&
	       same_part(old, olen, list, length, cvq, ZARNIK_DEV_PART_CVQ_MAC, 1, fixed(MAC_LEN)) &&
	       same_part(old, olen, list, length, cvq, ZARNIK_DEV_PART_CVQ_MAC, 0, mac_table) &&
	       same_part(old, olen, list, length, cvq, ZARNIK_DEV_PART_CVQ_VLAN, 0, vlans) &&
	       same_queues(old, olen, list, length, VIRTIO_DEV_PART_VQ_CFG, sizeof(virtio_dev_part_vq_cfg)) &&
	       same_queues(old, olen, list, length, VIRTIO_DEV_PART_VQ_NOTIFY_CFG,
			   sizeof(virtio_dev_part_vq_notify_data));
}

/* --- Applying --------------------------------------------------------------- */

// Clears restore_running on every return of the apply.
struct RestoreRunning {
	// Set on construction and cleared on destruction, so the apply needs no clearing line on its
	// many early returns. The object does not own the device, which must outlive it.
	explicit RestoreRunning(zarnik_device *d) : dev(d) { dev->lm_ctx.restore_running = true; }
	~RestoreRunning() { dev->lm_ctx.restore_running = false; }
	zarnik_device *dev;
};

void write_queue(zarnik_device *vf, uint16_t idx, const virtio_dev_part_vq_cfg &q)
{
	// There is no bound check on idx here: zarnik_dev_parts_check must have accepted the list
	// first.
	if (vf->plix.vq_attr) {
		plix_virtio_queue_attr &r = vf->plix.vq_attr[idx].vattr;
		r.idx = idx;
		r.size = q.queue_size;
		r.msix_vector = q.vector;
		r.enable = q.enabled;
		r.desc = q.queue_desc;
		r.driver = q.queue_driver;
		r.device = q.queue_device;
		// The interrupt mode is not a field of the list. It is derived from the vector: the
		// no-vector value selects the mode without MSI-X, and any other vector selects MSI-X.
		r.ev_mode = q.vector == ZARNIK_PROV_NO_MSIX_VECTOR ? PLIX_VIRTQ_NO_MSIX_MODE : PLIX_VIRTQ_MSIX_MODE;
	}
	/* The device write carries the queue registers of the image. */
	plix_virtio_net_device_attr *img = vf->plix.dev_attr;
	// The image can be missing or hold fewer queues than idx, so this copy has its own bound,
	// unlike the one above.
	if (img && img->q_attrs && idx < img->queues) {
		plix_virtio_queue_attr &h = img->q_attrs[idx].vattr;
		h.idx = idx;
		h.size = q.queue_size;
		h.msix_vector = q.vector;
		h.enable = q.enabled;
		h.desc = q.queue_desc;
		h.driver = q.queue_driver;
		h.device = q.queue_device;
	}
}

// Like write_queue, updates both the VF's queue record and the image, so the two stay in step.
void write_notify(zarnik_device *vf, uint16_t idx, const virtio_dev_part_vq_notify_data &n)
{
	if (vf->plix.vq_attr)
		vf->plix.vq_attr[idx].vattr.notify_off = n.queue_notify_off;
	plix_virtio_net_device_attr *img = vf->plix.dev_attr;
	if (img && img->q_attrs && idx < img->queues)
		img->q_attrs[idx].vattr.notify_off = n.queue_notify_off;
}

// Step 6: the list into the stopped VF, part by part. The VLAN part is left
// for after the data path is rebuilt (its rules need steering): its value
// is returned in `vlan`.
void write_parts(zarnik_device *vf, const void *list, size_t length, const virtio_dev_part **vlan,
		 uint16_t *max_pairs)
{
	// May be null. The parts meant for the image are then skipped without an error, and the apply
	// gives up afterwards when it looks for dev_attr itself.
	plix_virtio_net_device_attr *img = vf->plix.dev_attr;
	size_t enabled = 0;
	Walk w(list, length);
	Part p;
	while (w.next(&p)) {
		switch (p.hdr.part_type) {
		case VIRTIO_DEV_PART_DEV_FEATURES:
			if (img)
				img->vattr.device_feature = value_of<uint64_t>(p);
			break;
		case VIRTIO_DEV_PART_DRV_FEATURES:
			if (img)
				img->vattr.driver_feature = value_of<uint64_t>(p);
			break;
		case VIRTIO_DEV_PART_PCI_COMMON_CFG:
			if (img) {
				// Of this part, the selectors, config vector, queue count and generation are
				// taken. The 32-bit feature windows are left out because the two features parts
				// carry the full 64 bits, and the status has a part of its own.
				const auto c = value_of<virtio_dev_part_pci_common_cfg>(p);
				img->vattr.device_feature_select = uint8_t(c.device_feature_select);
				img->vattr.driver_feature_select = uint8_t(c.driver_feature_select);
				img->vattr.msix_config = c.config_msix_vector;
				img->vattr.num_queues = c.num_queues;
				img->vattr.config_generation = c.config_generation;
			}
			break;
		case VIRTIO_DEV_PART_DEVICE_STATUS:
			if (img)
				img->vattr.status = p.value[0];
			break;
		case VIRTIO_DEV_CTX_DEV_CFG: {
			const auto c = value_of<virtio_dev_ctx_net_config>(p);
			if (img) {
				img->status = c.status;
				img->mtu = c.mtu;
			}
			*max_pairs = c.max_virtqueue_pairs;
			// The limit on queue pairs went to the caller instead of into the image, while the
			// transitional flag is set on the device and saved right here. A failed save is just
			// logged and does not stop the apply.
			if (vf->plix.dev)
				vf->plix.dev->transitional_device = c.transitional != 0;
			int err = zarnik_device_transitional_save(vf, c.transitional != 0);
			if (err)
				ZARNIK_DEV_LOG_WARN(vf, "Failed to save transitional, err(%d)", err);
			break;
		}
		case VIRTIO_DEV_PART_VQ_CFG: {
			const auto q = value_of<virtio_dev_part_vq_cfg>(p);
			write_queue(vf, p.hdr.selector.vq_index, q);
			// Counts the queues the list enables, for the control structure's enabled_queues after
			// the walk.
			if (q.enabled)
				enabled++;
			break;
		}
		case VIRTIO_DEV_PART_VQ_NOTIFY_CFG:
			write_notify(vf, p.hdr.selector.vq_index, value_of<virtio_dev_part_vq_notify_data>(p));
			break;
		case VIRTIO_NET_DEV_PART_CVQ_CFG_PART:
			// The pointer kept for the VLAN part leads into the list, so the list has to stay in
			// place until vlans_restore has run. With several VLAN parts the last one counts.
			if (is_cvq(p.hdr, ZARNIK_DEV_PART_CVQ_VLAN, 0)) {
				*vlan = p.raw;
			} else if (const zarnik_dev_part_cvq_cfg_ops *ops = cvq_ops(p.hdr); ops && ops->set) {
				ops->set(vf, p.raw);
			}
			break;
		// After the check, just unknown parts flagged as optional can get here, and they are
		// passed over.
		default:
			break;
		}
	}
	// Written even when no queue was enabled, so that a count from before the restore does not
	// remain.
	if (vf->plix.ctrl)
		vf->plix.ctrl->common.enabled_queues = enabled;
}

// The VLAN part's rules, once steering exists again, and its record.
void vlans_restore(zarnik_device *vf, const virtio_dev_part *vlan)
{
	uint16_t n;
	memcpy(&n, vlan->value, sizeof(n));
	std::vector<uint16_t> vids(n);
	memcpy(vids.data(), vlan->value + sizeof(virtio_dev_part_net_vlan_table), n * sizeof(uint16_t));
	zarnik_lm_vlan_info_set(vf, n, vids.data());
	// An id is recorded just when its table entry holds a dev_flow after the set, so an id whose
	// rule was not made leaves no record. A failed save is logged and the loop goes on with the
	// next id.
	const vnet_vlan_table &t = vf->vlan_table;
	for (uint16_t vid : vids)
		if (t.entries && vid < t.table_size && t.entries[vid].dev_flow && zarnik_device_vlan_save(vf, vid))
			ZARNIK_DEV_LOG_WARN(vf, "Failed to save vlan %u", unsigned(vid));
}

// Takes the address of the pointer so that it can be cleared as well. A second call then frees
// null, which does nothing. The buffer must come from malloc or its kin.
void buf_free(void **buf)
{
	free(*buf);
	*buf = nullptr;
}

} // namespace

extern "C" {

// Rows are classes and columns are commands, placed by position: MAC is row 1, VLAN row 2 and MQ
// row 4. The empty rows keep that numbering and must stay. Entries left out are zero, so their
// handlers are null. A new entry here also needs its length rule in cvq_refusal, since the
// handlers read the value unchecked.
const struct zarnik_dev_part_cvq_cfg_ops cvq_cfg_ops[ZARNIK_DEV_PART_CVQ_CLASSES][ZARNIK_DEV_PART_CVQ_COMMANDS] = {
	{},
	{{mac_table_get, mac_table_set, mac_table_dump}, {mac_addr_get, mac_addr_set, mac_addr_dump}},
	{{vlan_table_get, vlan_table_set, vlan_table_dump}},
	{},
	{{mq_pairs_get, mq_pairs_set, mq_pairs_dump}},
};

// Counts the queues whose descriptor address is set. Without queue capacity the answer is 1, but
// with it and no address set the answer is 0, and the list then has no queue parts. The size
// functions and the read must use this same count.
uint32_t zarnik_dev_parts_vq_count(const struct zarnik_device *dev)
{
	const plix_virtio_net_device_attr *a = dev->plix.dev_attr;
	if (!a || !a->q_attrs || !a->queues)
		return 1;
	const uint32_t n = std::min<uint32_t>(a->queues, ZARNIK_MAX_VQ_ATTRS);
	uint32_t q = 0;
	for (uint32_t i = 0; i < n; i++)
		if (a->q_attrs[i].vattr.desc)
			q++;
	return q;
}

uint32_t zarnik_dev_part_features_size_get(const struct zarnik_device *) { return HDR + 8; }
uint32_t zarnik_dev_part_pci_common_cfg_size_get(const struct zarnik_device *)
{
	return HDR + sizeof(virtio_dev_part_pci_common_cfg);
}
// One byte of value makes 17 bytes, and no padding is added after it. The parts before it take 48
// + 80 = 128 bytes, so in a list written here the next header starts at offset 145.
uint32_t zarnik_dev_part_dev_status_size_get(const struct zarnik_device *) { return HDR + 1; }
uint32_t zarnik_dev_part_net_config_size_get(const struct zarnik_device *)
{
	return HDR + sizeof(virtio_dev_ctx_net_config);
}
// Each queue takes 16 + 32 = 48 bytes, so 4 counted queues take 192.
uint32_t zarnik_dev_part_vq_config_size_get(const struct zarnik_device *dev)
{
	return (HDR + sizeof(virtio_dev_part_vq_cfg)) * zarnik_dev_parts_vq_count(dev);
}
// Each queue takes 16 + 8 = 24 bytes here, on top of the 48 for its configuration.
uint32_t zarnik_dev_part_vq_notify_cfg_size_get(const struct zarnik_device *dev)
{
	return (HDR + sizeof(virtio_dev_part_vq_notify_data)) * zarnik_dev_parts_vq_count(dev);
}
uint32_t zarnik_dev_part_cvq_mq_pairs_size_get(const struct zarnik_device *)
{
	return HDR + sizeof(virtio_net_ctrl_mq);
}
uint32_t zarnik_dev_part_cvq_mac_addr_size_get(const struct zarnik_device *) { return HDR + MAC_LEN; }
// Three MACs make 16 + 4 + 18 = 38 bytes. An empty table still has its part, of 20 bytes.
uint32_t zarnik_dev_part_cvq_mac_table_size_get(const struct zarnik_device *dev)
{
	return HDR + sizeof(uint32_t) + MAC_LEN * mac_entries(dev);
}
// Two ids make 16 + 8 + 4 = 28 bytes. The cast is there because the VLAN list is fetched through a
// function that takes a non-const device.
uint32_t zarnik_dev_part_cvq_vlan_table_size_get(const struct zarnik_device *dev)
{
	return HDR + sizeof(virtio_dev_part_net_vlan_table) + 2 * vlan_entries(const_cast<zarnik_device *>(dev));
}

// Has to add up exactly the parts that __zarnik_lm_dev_ctx_read writes, as the read refuses any
// other length. One queue and empty tables give 349 bytes: 193 for the features, common config,
// status and net config, 72 for the queue and 84 for the control-queue parts. The result moves
// with the tables, so take it close to the read.
uint32_t __zarnik_dev_parts_sz_get(struct zarnik_device *vf)
{
	return 2 * zarnik_dev_part_features_size_get(vf) + zarnik_dev_part_pci_common_cfg_size_get(vf) +
	       zarnik_dev_part_dev_status_size_get(vf) + zarnik_dev_part_net_config_size_get(vf) +
	       zarnik_dev_part_vq_config_size_get(vf) + zarnik_dev_part_vq_notify_cfg_size_get(vf) +
	       zarnik_dev_part_cvq_mq_pairs_size_get(vf) + zarnik_dev_part_cvq_mac_addr_size_get(vf) +
	       zarnik_dev_part_cvq_mac_table_size_get(vf) + zarnik_dev_part_cvq_vlan_table_size_get(vf);
}

// The same sum with every table full, so it needs no device. A part added to
// __zarnik_dev_parts_sz_get must be added here too, or a full VF could exceed this size.
uint32_t zarnik_dev_parts_max_size(void)
{
	return 2 * (HDR + 8) + HDR + sizeof(virtio_dev_part_pci_common_cfg) + HDR + 1 + HDR +
	       sizeof(virtio_dev_ctx_net_config) +
	       ZARNIK_MAX_VQ_ATTRS * (2 * HDR + sizeof(virtio_dev_part_vq_cfg) + sizeof(virtio_dev_part_vq_notify_data)) +
	       HDR + sizeof(virtio_net_ctrl_mq) + HDR + MAC_LEN + HDR + sizeof(uint32_t) + MAC_LEN * VNET_MAC_TABLE_SIZE +
	       HDR + sizeof(virtio_dev_part_net_vlan_table) + 2 * VNET_VLAN_TABLE_SIZE;
}

// Gives the first part of the type, or null when there is none or when the list breaks off before
// it. The pointer leads into the list and may be unaligned, so its fields are better copied out
// than read as wider types.
const struct virtio_dev_part *zarnik_dev_part_get_const(uint16_t type, const void *list, size_t length)
{
	Walk w(list, length);
	Part p;
	while (w.next(&p))
		if (p.hdr.part_type == type)
			return p.raw;
	return nullptr;
}

struct virtio_dev_part *zarnik_dev_part_get(uint16_t type, void *list, size_t length)
{
	// Dropping const is sound here, since the list came in as writable memory.
	return const_cast<virtio_dev_part *>(zarnik_dev_part_get_const(type, list, length));
}

int __zarnik_lm_dev_ctx_read(struct zarnik_device *vf, void *list, size_t length)
{
	// The counts are taken once and used for the parts below, so the loops and the table lengths
	// keep to one set of numbers.
	const uint32_t q = zarnik_dev_parts_vq_count(vf);
	const uint32_t m = mac_entries(vf);
	const uint32_t v = vlan_entries(vf);
	// The length must match exactly, not just suffice: a longer buffer would end in zero bytes,
	// which a reader would take for further parts.
	if (!list || length != __zarnik_dev_parts_sz_get(vf)) {
		ZARNIK_DEV_LOG_ERR(vf, "Device parts buffer of %zu bytes, %u needed", length,
				   __zarnik_dev_parts_sz_get(vf));
		return -EINVAL;
	}
	const plix_virtio_net_device_attr *img = vf->plix.dev_attr;
	Writer w(list, length);
	// Flagged optional, so a receiver that does not know this type may skip it. The other parts
	// are written without the flag.
	uint8_t *val = w.part(VIRTIO_DEV_PART_DEV_FEATURES, VIRTIO_DEV_PART_F_OPTIONAL, 0, 8);
	if (!val)
		ZARNIK_DEV_LOG_ERR(vf, "Buffer missing device features");
	else if (img)
		memcpy(val, &img->vattr.device_feature, 8);
	val = w.part(VIRTIO_DEV_PART_DRV_FEATURES, 0, 0, 8);
	if (!val)
		ZARNIK_DEV_LOG_ERR(vf, "Buffer missing driver features");
	else if (img)
		memcpy(val, &img->vattr.driver_feature, 8);
	val = w.part(VIRTIO_DEV_PART_PCI_COMMON_CFG, 0, 0, sizeof(virtio_dev_part_pci_common_cfg));
	if (!val) {
		ZARNIK_DEV_LOG_ERR(vf, "Buffer missing common config");
	} else if (img) {
		virtio_dev_part_pci_common_cfg c = {};
		const auto &r = img->vattr;
		c.device_feature_select = r.device_feature_select;
		// The register shows 32 bits of the 64-bit features at a time: selector 0 gives the low
		// half, any other value the high half. For features 0x130000020, selector 0 reads
		// 0x30000020 and selector 1 reads 0x1.
		c.device_feature = uint32_t(r.device_feature_select ? r.device_feature >> 32 : r.device_feature);
		c.driver_feature_select = r.driver_feature_select;
		c.driver_feature = uint32_t(r.driver_feature_select ? r.driver_feature >> 32 : r.driver_feature);
		c.config_msix_vector = r.msix_config;
		c.num_queues = r.num_queues;
		c.config_generation = r.config_generation;
		c.queue_select = r.queue_select;
		memcpy(val, &c, sizeof(c));
	}
	val = w.part(VIRTIO_DEV_PART_DEVICE_STATUS, 0, 0, 1);
	if (!val)
		ZARNIK_DEV_LOG_ERR(vf, "Buffer missing dev status config");
	else if (img)
		val[0] = img->vattr.status;
	val = w.part(VIRTIO_DEV_CTX_DEV_CFG, 0, 0, sizeof(virtio_dev_ctx_net_config));
	if (!val) {
		ZARNIK_DEV_LOG_WARN(vf, "LM buffer missing net config");
	} else {
		virtio_dev_ctx_net_config c = {};
		c.status = img ? img->status : 0;
		// The image needs no null test here, because driver_ok is false without one. Until the
		// driver is ready a single pair is reported.
		c.max_virtqueue_pairs = driver_ok(vf) ? img->max_queue_pairs : 1;
		c.transitional = vf->plix.dev && vf->plix.dev->transitional_device ? 1 : 0;
		c.mtu = img ? img->mtu : 0;
		memcpy(val, &c, sizeof(c));
	}
	for (uint32_t i = 0; i < q; i++) {
		val = w.part(VIRTIO_DEV_PART_VQ_CFG, 0, i, sizeof(virtio_dev_part_vq_cfg));
		// Without queue records the part still goes into the list with its header and a zero
		// value, so the total stays at the computed size.
		if (!val || !vf->plix.vq_attr)
			continue;
		const plix_virtio_queue_attr &r = vf->plix.vq_attr[i].vattr;
		virtio_dev_part_vq_cfg c = {};
		c.queue_size = r.size;
		c.vector = r.msix_vector;
		c.enabled = r.enable;
		c.queue_desc = r.desc;
		c.queue_driver = r.driver;
		c.queue_device = r.device;
		memcpy(val, &c, sizeof(c));
	}
	// A second loop, so all queue configurations come before the first notify part.
	for (uint32_t i = 0; i < q; i++) {
		val = w.part(VIRTIO_DEV_PART_VQ_NOTIFY_CFG, 0, i, sizeof(virtio_dev_part_vq_notify_data));
		if (!val || !vf->plix.vq_attr)
			continue;
		virtio_dev_part_vq_notify_data n = {};
		n.queue_notify_off = vf->plix.vq_attr[i].vattr.notify_off;
		memcpy(val, &n, sizeof(n));
	}
	fill_cvq(vf, w, ZARNIK_DEV_PART_CVQ_MQ, ZARNIK_DEV_PART_CVQ_MQ_PAIRS_SET, sizeof(virtio_net_ctrl_mq));
	fill_cvq(vf, w, ZARNIK_DEV_PART_CVQ_MAC, ZARNIK_DEV_PART_CVQ_MAC_ADDR_SET, MAC_LEN);
	// The length comes from the count taken at the start. Should the table have changed since, the
	// getter cuts its entries to this length.
	fill_cvq(vf, w, ZARNIK_DEV_PART_CVQ_MAC, ZARNIK_DEV_PART_CVQ_MAC_TABLE_SET,
		 sizeof(uint32_t) + MAC_LEN * m);
	fill_cvq(vf, w, ZARNIK_DEV_PART_CVQ_VLAN, 0, sizeof(virtio_dev_part_net_vlan_table) + 2 * v);
	(void)zarnik_dev_parts_dump(vf, list, length);
	// Left set after a successful read, but not touched on the -EINVAL return. The apply clears it
	// when it returns.
	vf->lm_ctx.restore_running = true;
	return 0;
}

// Stops at the first part that is refused. The apply tests the result as a truth value, so Q_OK
// has to be zero. An empty list passes.
uint16_t zarnik_dev_parts_check(struct zarnik_device *vf, const void *list, size_t length)
{
	Walk w(list, length);
	Part p;
	while (w.next(&p)) {
		if (const char *why = refusal(vf, p)) {
			ZARNIK_DEV_LOG_ERR(vf, "Invalid device part type %#x len %u: %s", unsigned(p.hdr.part_type),
					   p.hdr.length, why);
			return Q_INVALID_FIELD;
		}
	}
	// A list that breaks off looks to the loop like one that has ended, so it is told apart here.
	// Without this test its remaining parts would be dropped without a word.
	if (w.bad()) {
		ZARNIK_DEV_LOG_ERR(vf, "Invalid device parts: a part runs past the end of %zu bytes", length);
		return Q_INVALID_FIELD;
	}
	return Q_OK;
}

int zarnik_dev_parts_dump(struct zarnik_device *vf, const void *list, size_t length)
{
	const char *vuid = vf->vuid ? vf->vuid : "";
	ZARNIK_DEV_LOG_DBG(vf, "---dev(%s): start dump internal state---", vuid);
	Walk w(list, length);
	Part p;
	while (w.next(&p)) {
		const uint32_t len = p.hdr.length;
		switch (p.hdr.part_type) {
		case VIRTIO_DEV_PART_DEV_FEATURES:
			ZARNIK_DEV_LOG_DBG(vf, ">> DEV FEATURE len: %d", int(len));
			// The dump can be called on a list that was not checked, so each value is read just
			// after its own length test. A short part is listed by its length alone.
			if (len >= 8)
				ZARNIK_DEV_LOG_DBG(vf, ">> dev_ftrs: %#lx", (unsigned long)value_of<uint64_t>(p));
			break;
		case VIRTIO_DEV_PART_DRV_FEATURES:
			ZARNIK_DEV_LOG_DBG(vf, ">> DRV FEATURE len: %d", int(len));
			if (len >= 8)
				ZARNIK_DEV_LOG_DBG(vf, ">> drv_ftrs: %#lx", (unsigned long)value_of<uint64_t>(p));
			break;
		case VIRTIO_DEV_PART_PCI_COMMON_CFG:
			ZARNIK_DEV_LOG_DBG(vf, ">> PCI_COMMON_CFG len: %d", int(len));
			if (len >= sizeof(virtio_dev_part_pci_common_cfg)) {
				const auto c = value_of<virtio_dev_part_pci_common_cfg>(p);
				ZARNIK_DEV_LOG_DBG(vf,
						   ">> dev_ftr_sel: %u dev_ftr: %#x drv_ftr_sel: %u drv_ftr: %#x msix: %u "
						   "num_queues: %u status: %#x generation: %u queue_select: %u",
						   c.device_feature_select, c.device_feature, c.driver_feature_select,
						   c.driver_feature, unsigned(c.config_msix_vector), unsigned(c.num_queues),
						   unsigned(c.device_status), unsigned(c.config_generation),
						   unsigned(c.queue_select));
			}
			break;
		case VIRTIO_DEV_PART_DEVICE_STATUS:
			ZARNIK_DEV_LOG_DBG(vf, ">> DEVICE_STATUS len: %d", int(len));
			if (len >= 1)
				ZARNIK_DEV_LOG_DBG(vf, ">> device status: 0x%0x", unsigned(p.value[0]));
			break;
		case VIRTIO_DEV_PART_VQ_CFG:
			ZARNIK_DEV_LOG_DBG(vf, ">> VQ QUEUE_CFG len %d ", int(len));
			if (len >= sizeof(virtio_dev_part_vq_cfg)) {
				const auto q = value_of<virtio_dev_part_vq_cfg>(p);
				ZARNIK_DEV_LOG_DBG(vf,
						   "index: %d size: %d msix: %d enable:%d desc 0x%lx driver 0x%lx "
						   "device 0x%lx",
						   int(p.hdr.selector.vq_index), int(q.queue_size), int(q.vector),
						   int(q.enabled), (unsigned long)q.queue_desc, (unsigned long)q.queue_driver,
						   (unsigned long)q.queue_device);
			}
			break;
		case VIRTIO_DEV_PART_VQ_NOTIFY_CFG:
			ZARNIK_DEV_LOG_DBG(vf, ">> VQ NOTIFY_CFG len %d ", int(len));
			if (len >= sizeof(virtio_dev_part_vq_notify_data))
				ZARNIK_DEV_LOG_DBG(vf, "index: %d notify_offset: %d", int(p.hdr.selector.vq_index),
						   int(value_of<virtio_dev_part_vq_notify_data>(p).queue_notify_off));
			break;
		case VIRTIO_DEV_CTX_DEV_CFG:
			ZARNIK_DEV_LOG_DBG(vf, ">> DEVICE NET CFG len: %d", int(len));
			if (len >= sizeof(virtio_dev_ctx_net_config)) {
				const auto c = value_of<virtio_dev_ctx_net_config>(p);
				ZARNIK_DEV_LOG_DBG(vf, ">> status: %u max_virtqueue_pairs: %u transitional: %u mtu: %u",
						   unsigned(c.status), unsigned(c.max_virtqueue_pairs),
						   unsigned(c.transitional), unsigned(c.mtu));
			}
			break;
		case VIRTIO_NET_DEV_PART_CVQ_CFG_PART: {
			ZARNIK_DEV_LOG_DBG(vf, ">> VIRTIO_NET_DEV_PART_CVQ_CFG_PART len: %d", int(len));
			const zarnik_dev_part_cvq_cfg_ops *ops = cvq_ops(p.hdr);
			/* Only a part checked to hold its value is listed. */
			if (ops && ops->dump && !cvq_refusal(p))
				ops->dump(vf, p.raw);
			break;
		}
		// An unknown part that is not optional ends the listing with an error. The apply does not
		// get here, since its check has refused such a list already.
		default:
			if (p.hdr.flags & VIRTIO_DEV_PART_F_OPTIONAL) {
				ZARNIK_DEV_LOG_DBG(vf, ">> type (%d) len %d: skipping dump", int(p.hdr.part_type), int(len));
				break;
			}
			ZARNIK_DEV_LOG_ERR(vf, ">> type (%d) len %d: skipping dump", int(p.hdr.part_type), int(len));
			ZARNIK_DEV_LOG_ERR(vf, "Failed to dump internal state");
			return Q_INVALID_FIELD;
		}
	}
	ZARNIK_DEV_LOG_DBG(vf, "---dev(%s): finish dump internal state---", vuid);
	return 0;
}

uint16_t __zarnik_lm_dev_ctx_write(struct zarnik_device *vf, const void *list, size_t length)
{
	// Must stay a named variable at the top: its destructor clears the flag on every return below.
	RestoreRunning running(vf);
	/* Nothing reads a host list before it is checked whole. */
	if (zarnik_dev_parts_check(vf, list, length))
		return Q_INVALID_FIELD;
	// Returns before the stop, so a list that counts as unchanged leaves a running VF undisturbed.
	if (unchanged(vf, list, length)) {
		ZARNIK_DEV_LOG_DBG(vf, "Device parts unchanged, nothing to apply");
		return Q_OK;
	}
	if (zarnik_dev_parts_dump(vf, list, length)) {
		ZARNIK_DEV_LOG_ERR(vf, "Failed to dump dev parts");
		return Q_INVALID_FIELD;
	}
	// The VF is stopped before any of its records change. If that fails, nothing from the list has
	// been applied yet.
	int err = zarnik_device_stop(vf);
	if (err) {
		ZARNIK_DEV_LOG_ERR(vf, "Failed to stop device, err(%d)", err);
		return Q_TRYAGAIN;
	}
	if (vf->plix.ctrl)
		vf->plix.ctrl->common.state = PLIX_VIRTIO_CTRL_STOPPED;
	// Goes before write_parts, which already saves the transitional flag, and before the VLAN, MAC
	// and queue pair saves further down.
	zarnik_device_rec_cleanup(vf);

	const virtio_dev_part *vlan = nullptr;
	// Starts from the device's present limit, which stays in force when the list has no net config
	// part.
	uint16_t max_pairs = vf->plix.dev_attr ? vf->plix.dev_attr->max_queue_pairs : 0;
	write_parts(vf, list, length, &vlan, &max_pairs);

	// Once this has succeeded, the failing returns below call zarnik_lm_clear_dev_starting first.
	// A new early return between here and zarnik_lm_set_dev_started needs the same.
	err = zarnik_lm_set_dev_starting(vf);
	if (err) {
		ZARNIK_DEV_LOG_ERR(vf, "Failed to change device status to starting, err(%d)", err);
		return Q_INVALID_MEMBER;
	}
	if (!vf->plix.dev_attr || !vf->plix.dev) {
		ZARNIK_DEV_LOG_ERR(vf, "Failed to modify device, err(%d)", -ENODEV);
		zarnik_lm_clear_dev_starting(vf);
		return Q_TRYAGAIN;
	}
	// The new pair limit goes into a copy, and the image takes it over once the device has
	// accepted the write. The other values from the list are in the image already, whether or not
	// the write succeeds.
	plix_virtio_net_device_attr attr = *vf->plix.dev_attr;
	attr.max_queue_pairs = max_pairs;
	err = plix_virtio_net_modify_device(vf->plix.dev,
					    PLIX_VIRTIO_MOD_ALL_DEV_CFG | PLIX_VIRTIO_MOD_ALL_DEV_FIELD |
						    PLIX_VIRTIO_MOD_ALL_QUEUE_CFG,
					    &attr);
	if (err) {
		ZARNIK_DEV_LOG_ERR(vf, "Failed to modify device, err(%d)", err);
		zarnik_lm_clear_dev_starting(vf);
		return Q_TRYAGAIN;
	}
	*vf->plix.dev_attr = attr;
	// Follows the device write, because it builds from the attributes the device has just
	// accepted.
	err = zarnik_lm_resource_create(vf, &attr);
	if (err) {
		ZARNIK_DEV_LOG_ERR(vf, "Failed to create resources, err(%d)", err);
		zarnik_lm_clear_dev_starting(vf);
		return Q_NORESOURCE;
	}
	// Needs the resources created just above, and a list without a VLAN part skips it.
	if (vlan)
		vlans_restore(vf, vlan);
	// From here on failures are just logged: the device and its resources are in place, so a
	// record that could not be saved does not fail the restore.
	err = zarnik_device_mac_save(vf, vf->mac.addr);
	if (err)
		ZARNIK_DEV_LOG_WARN(vf, "Failed to save mac, err(%d)", err);
	err = zarnik_device_mac_table_save(vf);
	if (err)
		ZARNIK_DEV_LOG_WARN(vf, "Failed to save mac table, err(%d)", err);
	// Saves the pair count that the MQ part put in vq_pair_n. Without such a part, it is whatever
	// the field held before.
	err = zarnik_device_mq_save(vf, vf->vq_pair_n);
	if (err)
		ZARNIK_DEV_LOG_WARN(vf, "Failed to save mq, err(%d)", err);
	zarnik_lm_set_dev_started(vf);
	return Q_OK;
}

void zarnik_lm_dev_ctx_curr_buf_free(struct zarnik_device *dev)
{
	zarnik_lm_dev_ctx &c = dev->lm_ctx.dev_ctx;
	buf_free(&c.curr_buf);
	// The length and position are reset with the buffer, so that they do not describe memory that
	// is gone. Calling this again is harmless.
	c.len = 0;
	c.curr_buf_pos = nullptr;
}

// Frees the earlier buffer and nothing else; the current buffer, its length and its position stay
// as they are.
void zarnik_lm_dev_ctx_pre_buf_free(struct zarnik_device *dev)
{
	buf_free(&dev->lm_ctx.dev_ctx.pre_buf);
}

} // extern "C"
