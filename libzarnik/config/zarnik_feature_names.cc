/* Virtio feature names and their lookup. */
#include "zarnik/zarnik_config.h"

#include <array>
#include <cstddef>
#include <cstring>
#include <strings.h>

namespace {

// Maps virtio feature bits to names and names back to masks. A sparse list of bit and name pairs
// is expanded at compile time into a 64-slot table indexed by bit number, which feature_names then
// presents as a plain C array. The reverse lookup scans that array from bit 0 upwards and accepts
// the full name or the name without its prefix, ignoring case.
struct feature_bit {
	unsigned bit;
	const char *name;
};

constexpr feature_bit kFeatures[] = {
	{0, "VIRTIO_NET_F_CSUM"},
	{1, "VIRTIO_NET_F_GUEST_CSUM"},
	{2, "VIRTIO_NET_F_CTRL_GUEST_OFFLOADS"},
	{3, "VIRTIO_NET_F_MTU"},
	{5, "VIRTIO_NET_F_MAC"},
	{6, "VIRTIO_NET_F_GSO"},
	{7, "VIRTIO_NET_F_GUEST_TSO4"},
	{8, "VIRTIO_NET_F_GUEST_TSO6"},
	{9, "VIRTIO_NET_F_GUEST_ECN"},
	{10, "VIRTIO_NET_F_GUEST_UFO"},
	{11, "VIRTIO_NET_F_HOST_TSO4"},
	{12, "VIRTIO_NET_F_HOST_TSO6"},
	{13, "VIRTIO_NET_F_HOST_ECN"},
	{14, "VIRTIO_NET_F_HOST_UFO"},
	{15, "VIRTIO_NET_F_MRG_RXBUF"},
	{16, "VIRTIO_NET_F_STATUS"},
	{17, "VIRTIO_NET_F_CTRL_VQ"},
	{18, "VIRTIO_NET_F_CTRL_RX"},
	{19, "VIRTIO_NET_F_CTRL_VLAN"},
	{20, "VIRTIO_NET_F_CTRL_RX_EXTRA"},
	{21, "VIRTIO_NET_F_GUEST_ANNOUNCE"},
	{22, "VIRTIO_NET_F_MQ"},
	{23, "VIRTIO_NET_F_CTRL_MAC_ADDR"},
	{24, "VIRTIO_F_NOTIFY_ON_EMPTY"},
	{27, "VIRTIO_F_ANY_LAYOUT"},
	{32, "VIRTIO_F_VERSION_1"},
	{33, "VIRTIO_F_IOMMU_PLATFORM"},
	{34, "VIRTIO_F_RING_PACKED"},
	{35, "VIRTIO_F_IN_ORDER"},
	{36, "VIRTIO_F_ORDER_PLATFORM"},
	{37, "VIRTIO_F_SR_IOV"},
	{38, "VIRTIO_F_NOTIFICATION_DATA"},
	{39, "VIRTIO_F_NOTIF_CONFIG_DATA"},
	{40, "VIRTIO_F_RING_RESET"},
	{41, "VIRTIO_F_ADMIN_VQ"},
	{56, "VIRTIO_NET_F_HOST_USO"},
	{57, "VIRTIO_NET_F_HASH_REPORT"},
	{59, "VIRTIO_NET_F_GUEST_HDRLEN"},
	{62, "VIRTIO_NET_F_STANDBY"},
	{63, "VIRTIO_NET_F_SPEED_DUPLEX"},
};

constexpr std::array<const char *, 64> make_table()
{
	// Value-initialised, so a bit missing from kFeatures, such as 4, stays null. A bit of 64 or
	// more would index past the end and fail to compile.
	std::array<const char *, 64> t{};
	for (const auto &f : kFeatures)
		t[f.bit] = f.name;
	return t;
}

constexpr std::array<const char *, 64> kTable = make_table();

// Neither string begins with the other, so their order does not matter.
constexpr const char *kPrefixes[] = {"VIRTIO_NET_F_", "VIRTIO_F_"};

/* `entry` without one of the two prefixes, or null when it has neither. */
const char *short_name(const char *entry)
{
	for (const char *prefix : kPrefixes) {
		size_t len = strlen(prefix);
		// The result points into `entry`, not to a copy: "VIRTIO_NET_F_MTU" skips 13 characters
		// and gives "MTU".
		if (strncmp(entry, prefix, len) == 0)
			return entry + len;
	}
	return nullptr;
}

} // namespace

extern "C" {

const char *const feature_names[64] = {
#define F(i) kTable[i]
	F(0), F(1), F(2), F(3), F(4), F(5), F(6), F(7),
	F(8), F(9), F(10), F(11), F(12), F(13), F(14), F(15),
	F(16), F(17), F(18), F(19), F(20), F(21), F(22), F(23),
	F(24), F(25), F(26), F(27), F(28), F(29), F(30), F(31),
	F(32), F(33), F(34), F(35), F(36), F(37), F(38), F(39),
	F(40), F(41), F(42), F(43), F(44), F(45), F(46), F(47),
	F(48), F(49), F(50), F(51), F(52), F(53), F(54), F(55),
	F(56), F(57), F(58), F(59), F(60), F(61), F(62), F(63),
#undef F
};

// Returns a mask, not a bit number: "mtu" gives 1 << 3 = 8. Bit 0 gives 1, so 0 can only mean a
// null or unknown name.
uint64_t zarnik_feature_name_to_value(const char *name)
{
	if (!name)
		return 0;
	for (unsigned bit = 0; bit < 64; bit++) {
		const char *entry = feature_names[bit];
		// Gaps must be skipped here, because strcasecmp needs a non-null string.
		if (!entry)
			continue;
		if (strcasecmp(name, entry) == 0)
			return 1ULL << bit;
		const char *s = short_name(entry);
		if (s && strcasecmp(name, s) == 0)
			return 1ULL << bit;
	}
	return 0;
}

} // extern "C"
