// Device modify: the registers of an emulated function changed at run time
// in one firmware write, with the validation of each field and the follow-up
// actions (configuration interrupt, MAC steering, destination-port rule);
// the feature-set validation shared by hot-plug, open and modify; the
// queue-count validation; and the driver's features checked at DRIVER_OK.
#include <algorithm>
#include <array>
#include <cerrno>
#include <cinttypes>
#include <cstring>

#include <plix/plix_context.h>
#include <plix/plix_virtio_ctrl.h>
#include <plix/plix_virtio_dev.h>
#include <vnet_flow_ctrl/vnet_flow_ctrl.h>
#include <vnet_io_engine/zarnik_prov.h>
#include <vnet_io_engine/zarnik_vq.h>
#include <vnet_sf_mgmt/vnet_port_ctx.h>
#include <zarnik/zarnik_device.h>
#include <zarnik/zarnik_errno.h>
#include <zarnik/zarnik_log.h>
#include <zarnik/zarnik_mutex_guard.h>

#include "zarnik_core/zarnik_core.h"
#include "zarnik_core_internal.h"

namespace {

// A modify request is checked field by field on a private copy of the device's register image,
// sent to the firmware in one write naming the touched register groups, then copied back into the
// shared image. modify_lock keeps two modifies apart through that sequence, while the image's own
// lock covers just the two short copies. Interrupts and steering follow once modify_lock is
// released. The driver's side runs the other way: queue records are filled from the image, and the
// driver's feature word is checked against what the device offers, followed by queue counts,
// vectors and the enabled queues.
constexpr uint64_t bit(unsigned n)
{
	return 1ULL << n;
}

// Bit positions in the 64-bit virtio feature word, to be wrapped in bit() before use. They must
// agree with the indexes of kFeatureNames: F_MQ is 22, and n[22] holds the MQ name.
constexpr unsigned F_CSUM = 0, F_GUEST_CSUM = 1, F_GUEST_TSO4 = 7, F_GUEST_TSO6 = 8, F_HOST_TSO4 = 11,
		   F_HOST_TSO6 = 12, F_MRG_RXBUF = 15, F_CTRL_VQ = 17, F_CTRL_RX = 18, F_CTRL_VLAN = 19,
		   F_GUEST_ANNOUNCE = 21, F_MQ = 22, F_CTRL_MAC_ADDR = 23, F_RING_PACKED = 34, F_SR_IOV = 37,
		   F_NOTIFICATION_DATA = 38, F_ADMIN_VQ = 41, F_HOST_USO = 56, F_HASH_REPORT = 57,
		   F_SPEED_DUPLEX = 63;

constexpr uint8_t kStatusNeedsReset = PLIX_VIRTIO_DEVICE_S_DEVICE_NEED_RESET;
// These two bits belong to the network status field, regs->status. The device status,
// regs->vattr.status, is a separate field and is the one kStatusNeedsReset applies to.
constexpr uint8_t kNetStatusLinkUp = 1, kNetStatusAnnounce = 2;
constexpr uint8_t kRssKeySize = 40;
constexpr uint16_t kHashTypesSupported = 0x3f;
constexpr uint16_t kQueueSizeMin = 4, kQueueSizeMax = 32768;
// Vector numbers 0 to 0x7ff are accepted, 0x800 to 0xfffe are refused, and kNoVector stands for no
// vector assigned.
constexpr uint16_t kMsixVectorLimit = 0x800;
constexpr uint16_t kNoVector = 0xffff;

// Speed codes of the registers, by Mb/s.
constexpr std::array<std::pair<uint32_t, uint32_t>, 13> kSpeeds = {{{1000, 1},
								    {2500, 2},
								    {5000, 3},
								    {10000, 4},
								    {20000, 5},
								    {25000, 6},
								    {40000, 7},
								    {50000, 8},
								    {75000, 9},
								    {100000, 10},
								    {200000, 11},
								    {400000, 12},
								    {800000, 13}}};

// The index is the feature bit. Bits without an entry, such as 4, stay null: zarnik_feature_name
// hands that null to its caller, and the dump prints such a bit as undefined.
constexpr std::array<const char *, 64> kFeatureNames = [] {
	std::array<const char *, 64> n{};
	n[0] = "VIRTIO_NET_F_CSUM";
	n[1] = "VIRTIO_NET_F_GUEST_CSUM";
	n[2] = "VIRTIO_NET_F_CTRL_GUEST_OFFLOADS";
	n[3] = "VIRTIO_NET_F_MTU";
	n[5] = "VIRTIO_NET_F_MAC";
	n[6] = "VIRTIO_NET_F_GSO";
	n[7] = "VIRTIO_NET_F_GUEST_TSO4";
	n[8] = "VIRTIO_NET_F_GUEST_TSO6";
	n[9] = "VIRTIO_NET_F_GUEST_ECN";
	n[10] = "VIRTIO_NET_F_GUEST_UFO";
	n[11] = "VIRTIO_NET_F_HOST_TSO4";
	n[12] = "VIRTIO_NET_F_HOST_TSO6";
	n[13] = "VIRTIO_NET_F_HOST_ECN";
	n[14] = "VIRTIO_NET_F_HOST_UFO";
	n[15] = "VIRTIO_NET_F_MRG_RXBUF";
	n[16] = "VIRTIO_NET_F_STATUS";
	n[17] = "VIRTIO_NET_F_CTRL_VQ";
	n[18] = "VIRTIO_NET_F_CTRL_RX";
	n[19] = "VIRTIO_NET_F_CTRL_VLAN";
	n[20] = "VIRTIO_NET_F_CTRL_RX_EXTRA";
	n[21] = "VIRTIO_NET_F_GUEST_ANNOUNCE";
	n[22] = "VIRTIO_NET_F_MQ";
	n[23] = "VIRTIO_NET_F_CTRL_MAC_ADDR";
	n[24] = "VIRTIO_F_NOTIFY_ON_EMPTY";
	n[27] = "VIRTIO_F_ANY_LAYOUT";
	n[32] = "VIRTIO_F_VERSION_1";
	n[33] = "VIRTIO_F_IOMMU_PLATFORM";
	n[34] = "VIRTIO_F_RING_PACKED";
	n[35] = "VIRTIO_F_IN_ORDER";
	n[36] = "VIRTIO_F_ORDER_PLATFORM";
	n[37] = "VIRTIO_F_SR_IOV";
	n[38] = "VIRTIO_F_NOTIFICATION_DATA";
	n[39] = "VIRTIO_F_NOTIF_CONFIG_DATA";
	n[40] = "VIRTIO_F_RING_RESET";
	n[41] = "VIRTIO_F_ADMIN_VQ";
	n[56] = "VIRTIO_NET_F_HOST_USO";
	n[57] = "VIRTIO_NET_F_HASH_REPORT";
	n[59] = "VIRTIO_NET_F_GUEST_HDRLEN";
	n[62] = "VIRTIO_NET_F_STANDBY";
	n[63] = "VIRTIO_NET_F_SPEED_DUPLEX";
	return n;
}();

// Null when the device has no context or the context has no capabilities. Callers have to allow
// for it; the ones here then take a limit as 0 or a capability as absent, so the request tends to
// be refused rather than let through.
const plix_virtio_caps *net_caps(const zarnik_device *dev)
{
	return dev->ctx ? dev->ctx->caps.plix_net_caps : nullptr;
}

uint64_t caps_features(const zarnik_device *dev)
{
	const plix_virtio_caps *c = net_caps(dev);
	return c ? c->features : 0;
}

// v & (v - 1) clears the lowest set bit, so nothing is left of a power of two: 256 & 255 is 0,
// while 384 & 383 leaves 256. The lower bound keeps out 0, which would pass the bit test.
bool power_of_two_in_range(uint32_t v)
{
	return v >= kQueueSizeMin && v <= kQueueSizeMax && (v & (v - 1)) == 0;
}

bool queue_size_valid(uint32_t size)
{
	if (power_of_two_in_range(size))
		return true;
	ZARNIK_LOG_ERR("Invalid queue size (%d) must be a power of 2 between 0x%x-0x%x", int(size), kQueueSizeMin,
		       kQueueSizeMax);
	return false;
}

// The first byte ends up most significant, so 02:00:00:00:00:01 becomes 0x020000000001. The
// registers hold this integer form, while dev->mac.addr keeps the six bytes.
uint64_t mac_from_bytes(const uint8_t mac[6])
{
	uint64_t v = 0;
	for (int i = 0; i < 6; i++)
		v = (v << 8) | mac[i];
	return v;
}

// The MSI-X and queue group of a modify request, on the local register copy.
// 0 or the group's code; the register groups to write are added to *groups.
int msix_and_queues_apply(zarnik_device *dev, const zarnik_device_modify_fields *val,
			  plix_virtio_net_device_attr *regs, uint64_t *groups)
{
	const plix_virtio_caps *caps = net_caps(dev);
	const zarnik_caps *ccaps = dev->ctx ? &dev->ctx->caps : nullptr;
	const bool vf = dev->type == VNET_DEV_TYPE_VF;
	// This applies to a change of queue count or pairs too, so a caller changing just the queues
	// of a PF must still fill in a non-zero num_msix, although the PF path below never writes it.
	if (!val->num_msix && !vf) {
		ZARNIK_DEV_LOG_ERR(dev, "msix_num cannot be 0 for non-VF device");
		return -ZARNIK_ERR_MSIX_NUM_ZERO_NOT_ALLOWED;
	}
	const bool dyn_msix = ccaps && ccaps->vf_dynamic_msix_supported;
	const bool dyn_db = ccaps && ccaps->vf_dynamic_db_supported;
	// A VF whose vectors or doorbells are dynamic draws them from a pool kept by its parent PF.
	// Here num_msix itself may change; in the other branch the device keeps its vectors and just
	// the queue numbers move.
	if (vf && (dyn_msix || dyn_db)) {
		int err = 0;
		// A request for 0 vectors takes none of the checks in this block, and its values go into
		// the copy as given.
		if (val->num_msix) {
			zarnik_device *pf = dev->sriov.parent_dev;
			plix_virtio_net_device_attr pregs = {};
			// One vector goes to the configuration interrupt and one to each queue, so 9 queues
			// need at least 10 vectors and a request for 9 is refused. The test comes first in the
			// chain, so a bad request costs no firmware query.
			if (val->num_msix <= val->num_queues) {
				ZARNIK_DEV_LOG_ERR(dev, "number of msix(%u) must be at least set to num_queues(%u) + 1",
						   val->num_msix, val->num_queues);
				err = -ZARNIK_ERR_MSIX_INVALID;
			} else if (!pf || !pf->plix.dev ||
				   (err = plix_virtio_net_query_device(pf->plix.dev, &pregs)) != 0) {
				ZARNIK_DEV_LOG_ERR(dev, "Failed to query parent net dev, err(%d)",
						   -ZARNIK_ERR_PLIX_NET_DEV_QUERY);
				err = -ZARNIK_ERR_PLIX_NET_DEV_QUERY;
			}
			if (!err && dyn_msix) {
				// The pool is charged with the difference, not the total: going from 10 to 16
				// vectors needs 6 free ones. Signed arithmetic matters here, since shrinking gives
				// a negative number that has to pass the pool test below.
				const int grow = int(val->num_msix) - int(regs->vattr.num_msix);
				if (!caps || val->num_msix < caps->min_num_vf_dynamic_msix ||
				    val->num_msix > caps->max_num_vf_dynamic_msix) {
					ZARNIK_DEV_LOG_ERR(dev,
							   "Invalid number of MSIX: new(%d) should be between min(%d) and max(%d)",
							   val->num_msix, caps ? caps->min_num_vf_dynamic_msix : 0,
							   caps ? caps->max_num_vf_dynamic_msix : 0);
					err = -ZARNIK_ERR_MSIX_INVALID;
				} else if (grow > int(pregs.vattr.num_free_dynamic_vfs_msix)) {
					ZARNIK_DEV_LOG_ERR(dev,
							   "Invalid number of MSIX: new(%d) - old(%d) should be less than pool size(%d)",
							   val->num_msix, regs->vattr.num_msix,
							   pregs.vattr.num_free_dynamic_vfs_msix);
					err = -ZARNIK_ERR_MSIX_INVALID;
				}
				if (err)
					ZARNIK_DEV_LOG_ERR(dev, "Failed to validate msix, err(%d)", err);
			}
			if (!err && dyn_db) {
				const int grow = int(val->num_queues) - int(regs->vattr.num_queues);
				// The queue limits are tested against the requested vector count, not the one in
				// the registers, because both change together in this branch. A failure is turned
				// into the MSIX code, unlike in the branch for other devices.
				if (zarnik_num_queues_validate(caps, val->num_msix, val->num_queues, val->max_queue_pairs,
							       regs->vattr.admin_queue_num)) {
					ZARNIK_DEV_LOG_ERR(dev, "Failed to validate queues, err(%d)",
							   -ZARNIK_ERR_MAX_QUEUES_INVALID);
					err = -ZARNIK_ERR_MSIX_INVALID;
				} else if (grow > int(pregs.vattr.num_free_dynamic_vfs_db)) {
					ZARNIK_DEV_LOG_ERR(dev, "Invalid QNUM new(%d) - old(%d) should be less than pool size(%d)",
							   val->num_queues, regs->vattr.num_queues,
							   pregs.vattr.num_free_dynamic_vfs_db);
					ZARNIK_DEV_LOG_ERR(dev, "Failed to validate queues, err(%d)",
							   -ZARNIK_ERR_MAX_QUEUES_INVALID);
					err = -ZARNIK_ERR_MSIX_INVALID;
				}
			}
		}
		if (err) {
			ZARNIK_DEV_LOG_ERR(dev, "Failed to validate MSIX and queues, err(%d)", err);
			// Whichever check failed, the caller gets this one code; the reason is found in the
			// log lines above.
			return -ZARNIK_ERR_MSIX_INVALID;
		}
		regs->vattr.num_msix = val->num_msix;
		*groups |= PLIX_VIRTIO_MOD_NUM_MSIX;
	} else {
		// The vectors stay as they are, so the current count from the registers is used for the
		// comparison, and the validator's own code goes back to the caller.
		const int err = zarnik_num_queues_validate(caps, regs->vattr.num_msix, val->num_queues,
							   val->max_queue_pairs, regs->vattr.admin_queue_num);
		if (err) {
			ZARNIK_DEV_LOG_ERR(dev, "Failed to validate queues, err(%d)", err);
			return err;
		}
	}
	// Both numbers are stored whichever of the two was selected in the mask. The two groups added
	// below go together because num_queues is part of the common configuration and max_queue_pairs
	// part of the device configuration.
	regs->vattr.num_queues = val->num_queues;
	regs->max_queue_pairs = val->max_queue_pairs;
	*groups |= PLIX_VIRTIO_MOD_PCI_COMMON_CFG | PLIX_VIRTIO_MOD_ALL_DEV_CFG;
	return 0;
}

// Step 3 of a modify: every selected field validated and applied to the local
// register copy, in the fixed order. 0 or the first failing check's code.
int fields_apply(zarnik_device *dev, const zarnik_device_modify_fields *val, uint64_t mask,
		 plix_virtio_net_device_attr *regs, uint64_t *groups)
{
	// With the needs-reset bit the given state is added to the status already there. A state
	// without that bit writes 0, so other status bits cannot be set one by one through this field.
	if (mask & ZARNIK_MODIFY_STATE) {
		regs->vattr.status = (val->state & kStatusNeedsReset) ? uint8_t(regs->vattr.status | val->state) : 0;
		*groups |= PLIX_VIRTIO_MOD_DEV_STATUS;
	}
	if (mask & ZARNIK_MODIFY_FEATURES) {
		// The old word has to be taken before the copy is overwritten at the end of this block,
		// since the transitions below depend on which bits were on and which are now wanted.
		const uint64_t old = regs->vattr.device_feature, now = val->features;
		int err = zarnik_device_modify_feature_validate(dev, now);
		if (err) {
			ZARNIK_DEV_LOG_ERR(dev, "Failed to validate feature %#" PRIx64 ", err(%d)", now, err);
			return err;
		}
		// Turning hash reporting on needs a key size in the same request, even if the mask does
		// not select ZARNIK_MODIFY_RSS_MAX_KEY_SIZE. If the feature was already on, the field is
		// not looked at here.
		if ((now & bit(F_HASH_REPORT)) && !(old & bit(F_HASH_REPORT))) {
			if (val->rss_max_key_size != kRssKeySize) {
				ZARNIK_DEV_LOG_ERR(dev, "Unsupported RSS key size(%d), supported size(%d)",
						   val->rss_max_key_size, kRssKeySize);
				return -ZARNIK_ERR_RSS_MAX_KEY_SIZE_INVALID;
			}
			regs->rss_max_key_size = val->rss_max_key_size;
			*groups |= PLIX_VIRTIO_MOD_ALL_DEV_CFG;
		}
		if ((old & bit(F_MQ)) && !(now & bit(F_MQ))) {
			// Without multiqueue there is one receive and one transmit queue, plus a control queue
			// if that feature remains: 3 queues with F_CTRL_VQ, 2 without. Queue numbers selected
			// in the same request are applied further down and replace these.
			const uint16_t nq = uint16_t(2 + ((now & bit(F_CTRL_VQ)) ? 1 : 0));
			ZARNIK_DEV_LOG_DBG(dev,
					   "Disabling VIRTIO_NET_F_MQ, max_queue_pairs changed from %d to %d, num_queues changed from %d to %d",
					   regs->max_queue_pairs, 1, regs->vattr.num_queues, nq);
			regs->max_queue_pairs = 1;
			regs->vattr.num_queues = nq;
			*groups |= PLIX_VIRTIO_MOD_ALL_DEV_CFG;
		}
		// A key size without hash reporting would be stale, so it is cleared along with the
		// feature. Turning the feature on again then has to supply the size anew.
		if ((old & bit(F_HASH_REPORT)) && !(now & bit(F_HASH_REPORT))) {
			ZARNIK_DEV_LOG_DBG(dev, "Disabling VIRTIO_NET_F_HASH_REPORT, rss_max_key_size changed from %d to 0",
					   regs->rss_max_key_size);
			regs->rss_max_key_size = 0;
			*groups |= PLIX_VIRTIO_MOD_ALL_DEV_CFG;
		}
		// From here the copy carries the new feature word. The hash type and key size blocks below
		// test this word, so one request can enable hash reporting and configure it.
		regs->vattr.device_feature = now;
		*groups |= PLIX_VIRTIO_MOD_PCI_COMMON_CFG;
	}
	if (mask & ZARNIK_MODIFY_MAC) {
		/* The device's MAC entry follows only a successful write. */
		regs->mac = mac_from_bytes(val->mac);
		*groups |= PLIX_VIRTIO_MOD_ALL_DEV_CFG;
	}
	if (mask & ZARNIK_MODIFY_MTU) {
		// Without a port context the limit is 0, so any non-zero MTU is refused until the port is
		// known.
		const uint16_t port_mtu = dev->port_ctx ? dev->port_ctx->port_info.mtu : 0;
		if (val->mtu > port_mtu) {
			ZARNIK_DEV_LOG_ERR(dev, "MTU (%d) is greater than physical port MTU(%d)", val->mtu, port_mtu);
			return -ZARNIK_ERR_MTU_INVALID;
		}
		regs->mtu = val->mtu;
		*groups |= PLIX_VIRTIO_MOD_ALL_DEV_CFG;
	}
	if (mask & ZARNIK_MODIFY_SPEED) {
		if (!(caps_features(dev) & bit(F_SPEED_DUPLEX))) {
			ZARNIK_DEV_LOG_ERR(dev, "Device doesn't support speed");
			return -ZARNIK_ERR_DEV_FEATURE_VALIDATE;
		}
		// Codes start at 1, which leaves 0 free to mean no match: 25000 gives code 6, while 30000
		// is not in the table and is refused.
		uint32_t code = 0;
		for (const auto &[mbps, c] : kSpeeds)
			if (mbps == val->speed)
				code = c;
		if (!code) {
			ZARNIK_DEV_LOG_ERR(dev, "Invalid speed (%d)", int(val->speed));
			return -ZARNIK_ERR_SPEED_INVALID;
		}
		regs->speed = code;
		*groups |= PLIX_VIRTIO_MOD_ALL_DEV_CFG;
	}
	if (mask & ZARNIK_MODIFY_HASH_TYPES) {
		if (!(regs->vattr.device_feature & bit(F_HASH_REPORT))) {
			ZARNIK_DEV_LOG_ERR(dev, "Hash types cannot be configured without hash report feature");
			return -ZARNIK_ERR_DEV_FEATURE_VALIDATE;
		}
		// The mask leaves the low six bits usable: 0x3f passes and 0x40 is refused. The whole
		// value is rejected rather than trimmed to the supported bits.
		if (val->hash_types & ~kHashTypesSupported) {
			ZARNIK_DEV_LOG_ERR(dev, "Unsupported hash types(%#x)", val->hash_types);
			return -ZARNIK_ERR_SUPPORTED_HASH_TYPES_INVALID;
		}
		regs->hash_types = val->hash_types;
		*groups |= PLIX_VIRTIO_MOD_ALL_DEV_CFG;
	}
	if (mask & ZARNIK_MODIFY_RSS_MAX_KEY_SIZE) {
		if (!(regs->vattr.device_feature & bit(F_HASH_REPORT))) {
			ZARNIK_DEV_LOG_ERR(dev, "RSS max key size cannot be configured without hash report feature");
			return -ZARNIK_ERR_DEV_FEATURE_VALIDATE;
		}
		if (val->rss_max_key_size != kRssKeySize) {
			ZARNIK_DEV_LOG_ERR(dev, "Unsupported RSS max key size(%d), supported size(%d)",
					   val->rss_max_key_size, kRssKeySize);
			return -ZARNIK_ERR_RSS_MAX_KEY_SIZE_INVALID;
		}
		regs->rss_max_key_size = val->rss_max_key_size;
		*groups |= PLIX_VIRTIO_MOD_ALL_DEV_CFG;
	}
	if (mask & ZARNIK_MODIFY_LINK) {
		// Just the link bit is changed, so a pending announce bit in the same field survives, and
		// the announce block below keeps the link bit in the same way.
		regs->status = val->link_up ? uint16_t(regs->status | kNetStatusLinkUp)
					    : uint16_t(regs->status & ~kNetStatusLinkUp);
		*groups |= PLIX_VIRTIO_MOD_LINK_STATUS;
	}
	if (mask & ZARNIK_MODIFY_ANNOUNCE) {
		regs->status = val->announce ? uint16_t(regs->status | kNetStatusAnnounce)
					     : uint16_t(regs->status & ~kNetStatusAnnounce);
		*groups |= PLIX_VIRTIO_MOD_LINK_STATUS;
	}
	// Any one of these three bits brings in num_msix, num_queues and max_queue_pairs together. A
	// caller that selects one must fill all three, or the remaining values reach the checks and
	// registers as they happen to stand.
	if (mask & (ZARNIK_MODIFY_MSIX_NUM | ZARNIK_MODIFY_Q_NUM | ZARNIK_MODIFY_Q_PAIRS)) {
		int err = msix_and_queues_apply(dev, val, regs, groups);
		if (err) {
			ZARNIK_DEV_LOG_ERR(dev, "Failed to modify MSIX and queues, err(%d)", err);
			return err;
		}
	}
	if (mask & ZARNIK_MODIFY_Q_SIZE) {
		if (!queue_size_valid(val->max_queue_size)) {
			ZARNIK_DEV_LOG_ERR(dev, "Invalid qsize, err(%d)", -ZARNIK_ERR_QUEUE_SIZE_INVALID);
			return -ZARNIK_ERR_QUEUE_SIZE_INVALID;
		}
		regs->vattr.max_queue_size = val->max_queue_size;
		*groups |= PLIX_VIRTIO_MOD_PCI_COMMON_CFG;
	}
	if (mask & ZARNIK_MODIFY_PCI_HOTPLUG_STATE) {
		regs->vattr.pci_hotplug_state = val->pci_hotplug_state;
		*groups |= PLIX_VIRTIO_MOD_PCI_HOTPLUG_STATE;
	}
	if (mask & ZARNIK_MODIFY_HP_HOST_AWARENESS_MODE) {
		regs->vattr.hot_plug_unplug_host_awareness_mode = val->hot_plug_unplug_host_awareness_mode;
		*groups |= PLIX_VIRTIO_MOD_HP_HOST_AWARENESS_MODE;
	}
	return 0;
}

// Step 6: the written fields into the cached registers, group by group.
void written_copy_back(plix_virtio_net_device_attr *cache, const plix_virtio_net_device_attr &w, uint64_t groups)
{
	// Just the groups that were written are copied. The image may have been refreshed between the
	// two copies, and assigning the whole structure would put old values back over fields this
	// modify never touched.
	if (groups & PLIX_VIRTIO_MOD_DEV_STATUS)
		cache->vattr.status = w.vattr.status;
	if (groups & PLIX_VIRTIO_MOD_LINK_STATUS)
		cache->status = w.status;
	// A group is written as a whole, so its fields are copied as a whole, including those the
	// request did not change. A new register field has to be added here under the group that
	// carries it, or the image goes stale.
	if (groups & PLIX_VIRTIO_MOD_ALL_DEV_CFG) {
		cache->mac = w.mac;
		cache->max_queue_pairs = w.max_queue_pairs;
		cache->mtu = w.mtu;
		cache->speed = w.speed;
		cache->hash_types = w.hash_types;
		cache->rss_max_key_size = w.rss_max_key_size;
	}
	if (groups & PLIX_VIRTIO_MOD_PCI_COMMON_CFG) {
		cache->vattr.device_feature = w.vattr.device_feature;
		cache->vattr.num_queues = w.vattr.num_queues;
		cache->vattr.max_queue_size = w.vattr.max_queue_size;
	}
	if (groups & PLIX_VIRTIO_MOD_NUM_MSIX)
		cache->vattr.num_msix = w.vattr.num_msix;
	if (groups & PLIX_VIRTIO_MOD_PCI_HOTPLUG_STATE)
		cache->vattr.pci_hotplug_state = w.vattr.pci_hotplug_state;
	if (groups & PLIX_VIRTIO_MOD_HP_HOST_AWARENESS_MODE)
		cache->vattr.hot_plug_unplug_host_awareness_mode = w.vattr.hot_plug_unplug_host_awareness_mode;
}

// Step 8: the started device's steering moved from the old MAC's rule (still
// the entry's handle) to the entry's new address. 0 or the steering's error.
int mac_flow_move(zarnik_device *dev)
{
	// Without a steering context there are no rules to move, which counts as success.
	if (!dev->flow_ctrl_ctx)
		return 0;
	// The destination-port rules go first, before the MAC rule is replaced, and they are not put
	// back here.
	vnet_flow_ctrl_dst_port_flow_destroy(dev->flow_ctrl_ctx);
	// The handle is cleared once the removal has succeeded. If the removal fails, the old handle
	// is kept and the new address is not added, so the entry still refers to its rule.
	if (dev->mac.dev_flow) {
		int err = vnet_flow_ctrl_remove_mac(dev->flow_ctrl_ctx, dev->mac.dev_flow);
		if (err)
			return err;
		dev->mac.dev_flow = nullptr;
	}
	int err = vnet_flow_ctrl_add_mac(dev->flow_ctrl_ctx, dev->mac.addr, &dev->mac.dev_flow);
	// After a failed add the entry must not hold a handle, because the next move would try to
	// remove a rule that does not exist.
	if (err)
		dev->mac.dev_flow = nullptr;
	return err;
}

// Everything of a modify after its device reference is taken; the caller
// releases the reference on every return.
int modify_referenced(zarnik_device *dev, const zarnik_device_modify_fields *val, uint64_t mask)
{
	plix_virtio_net_device_attr regs;
	uint64_t groups = 0;
	{
		// Held from reading the image to writing it back. Two modifies working from overlapping
		// copies would otherwise each write whole groups, and the later one would undo fields set
		// by the earlier one.
		zarnik::mutex_guard guard(&dev->modify_lock);
		/* After a re-open that timed out the device has no emulated
		 * device left to write to. */
		if (!dev->plix.dev || !dev->plix.dev_attr) {
			ZARNIK_DEV_LOG_ERR(dev, "Failed to modify device, no emulated device");
			return -ENODEV;
		}
		/* The image is the controller's: its progress may refresh it on
		 * another thread meanwhile. It is read and written back under its
		 * lock; the firmware write between needs none (a refresh holds the
		 * lock from its query to its last store, so it never puts older
		 * values over the ones written back). */
		{
			zarnik::core::image_guard image(dev);
			regs = *dev->plix.dev_attr;
		}
		// Checks work on the local copy, so a request that fails on its last field leaves both the
		// firmware and the image as they were. Nothing is applied in part.
		int err = fields_apply(dev, val, mask, &regs, &groups);
		if (err)
			return err;
		// The firmware is called even when no group was collected, as with a mask holding just
		// ZARNIK_MODIFY_DST_PORT.
		err = plix_virtio_net_modify_device(dev->plix.dev, groups, &regs);
		if (err) {
			// For a hotplug state change the firmware's own error is returned without a log line
			// here; for other fields it is replaced by the general modify code.
			if (mask & ZARNIK_MODIFY_PCI_HOTPLUG_STATE)
				return err;
			ZARNIK_DEV_LOG_ERR(dev, "Failed to modify device, err(%d)", err);
			return -ZARNIK_ERR_PLIX_NET_DEV_MODIFY;
		}
		{
			zarnik::core::image_guard image(dev);
			written_copy_back(dev->plix.dev_attr, regs, groups);
		}
		// This must come before mac_flow_move, which builds the new rule from dev->mac.addr and
		// finds the old rule by the handle alone.
		if (mask & ZARNIK_MODIFY_MAC)
			memcpy(dev->mac.addr, val->mac, sizeof(dev->mac.addr));
	}
	if (mask & (ZARNIK_MODIFY_LINK | ZARNIK_MODIFY_SPEED)) {
		// The interrupt goes out after the write, so a driver that reads the configuration in
		// response finds the new link state or speed. An error from here on no longer means the
		// registers are unchanged: firmware and image already hold the new values.
		int err = zarnik_prov_dev_config_msix_send(regs.vattr.msix_config, dev->emu_dev_ctx.handler);
		if (err) {
			ZARNIK_DEV_LOG_ERR(dev, "Failed to send MSIX when link status changed, err(%d)", err);
			return err;
		}
	}
	if (mask & ZARNIK_MODIFY_MAC) {
		// A device that is not started has no steering to move. The new address is already in the
		// registers and in the MAC entry, so this is a success.
		if (!zarnik_is_dev_start_and_vq_get(dev, __func__))
			return 0;
		int err = mac_flow_move(dev);
		// The queue reference is dropped before the result is looked at, so the failing path
		// releases it too. The destination-port step below does the same.
		zarnik_refcount_dec(&dev->vq_ref, __func__);
		if (err) {
			ZARNIK_DEV_LOG_ERR(dev, "Failed to apply MAC flow, err(%d)", -ZARNIK_ERR_SF_MAC_FLOW_APPLY);
			return -ZARNIK_ERR_SF_MAC_FLOW_APPLY;
		}
	}
	// This field has no register behind it; it goes straight to steering and takes effect on a
	// started device alone. On a stopped device the request is passed over and 0 is returned.
	if ((mask & ZARNIK_MODIFY_DST_PORT) && zarnik_is_dev_start_and_vq_get(dev, __func__)) {
		const dst_port_rq_map &d = val->dst_port_rq;
		int err = vnet_flow_ctrl_modify_dst_port(dev->flow_ctrl_ctx, &dev->mac, dev->rx_mode, dev->vq_pair_n,
							 d.is_tcp, d.dst_port, d.rq_idx);
		zarnik_refcount_dec(&dev->vq_ref, __func__);
		if (err) {
			ZARNIK_DEV_LOG_ERR(dev, "Failed to apply dst port rule, err(%d)", err);
			return -ZARNIK_ERR_DST_PORT;
		}
	}
	return 0;
}

} // namespace

extern "C" int zarnik_device_modify(struct zarnik_device *dev, struct zarnik_device_modify_fields *val,
				    uint64_t mask)
{
	if (!dev || !val)
		return -EINVAL;
	// The reference is taken in the same step as the test for an open device. It is held until
	// modify_referenced has returned, past the release of modify_lock, because the interrupt and
	// steering steps still use the device.
	if (!zarnik_is_dev_open_and_dev_get(dev, __func__))
		return -ENODEV;
	const int ret = modify_referenced(dev, val, mask);
	zarnik_refcount_dec(&dev->dev_ref, __func__);
	return ret;
}

extern "C" const char *zarnik_feature_name(unsigned b)
{
	// Null covers two cases: a number of 64 or more, and a bit below 64 that has no name.
	return b < kFeatureNames.size() ? kFeatureNames[b] : nullptr;
}

extern "C" void zarnik_feature_info_dump(uint64_t bits)
{
	ZARNIK_LOG_DBG("value, 0x%#" PRIx64 ":", bits);
	for (unsigned b = 0; b < 64; b++) {
		if (!(bits & bit(b)))
			continue;
		if (kFeatureNames[b])
			ZARNIK_LOG_DBG("\"%5d\": \"%s\"", int(b), kFeatureNames[b]);
		else
			ZARNIK_LOG_DBG("Undefined feature bit %d", int(b));
	}
}

extern "C" int zarnik_device_modify_feature_validate(struct zarnik_device *dev, uint64_t features)
{
	// Without a context no feature is supported, so any set bit is refused. A feature word of 0
	// passes this and the remaining checks.
	const uint64_t max = dev->ctx ? dev->ctx->max_features : 0;
	if (features & ~max) {
		ZARNIK_DEV_LOG_ERR(dev, "Invalid feature bits 0x%" PRIx64 " requested", features);
		ZARNIK_DEV_LOG_ERR(dev, "Unsupported features:");
		zarnik_feature_info_dump(features & ~max);
		return -ZARNIK_ERR_DEV_FEATURE_VALIDATE;
	}
	// Each of these two features may be supported alone; it is the pair that is refused, so
	// testing against max_features could not catch it.
	if ((features & bit(F_RING_PACKED)) && (features & bit(F_MRG_RXBUF))) {
		ZARNIK_DEV_LOG_ERR(dev, "Device doesn't support packed vq with mrg_rxbuf");
		return -ZARNIK_ERR_DEV_FEATURE_VALIDATE;
	}
	// This depends on the I/O provider's capability, which is kept apart from the emulation
	// capabilities that the speed and hash checks below consult.
	if ((features & bit(F_NOTIFICATION_DATA)) && !(dev->ctx && dev->ctx->prov_caps.notify_data)) {
		ZARNIK_DEV_LOG_ERR(dev, "Device doesn't support VIRTIO_F_NOTIFICATION_DATA");
		return -ZARNIK_ERR_DEV_FEATURE_VALIDATE;
	}
	if ((features & bit(F_SPEED_DUPLEX)) && !(caps_features(dev) & bit(F_SPEED_DUPLEX))) {
		ZARNIK_DEV_LOG_ERR(dev, "Device doesn't support VIRTIO_NET_F_SPEED_DUPLEX");
		return -ZARNIK_ERR_DEV_FEATURE_VALIDATE;
	}
	if ((features & bit(F_HASH_REPORT)) && !(caps_features(dev) & bit(F_HASH_REPORT))) {
		ZARNIK_DEV_LOG_ERR(dev, "Device doesn't support VIRTIO_NET_F_HASH_REPORT");
		return -ZARNIK_ERR_DEV_FEATURE_VALIDATE;
	}
	if ((features & bit(F_SR_IOV)) && dev->type == VNET_DEV_TYPE_HOTPLUG_PF) {
		ZARNIK_DEV_LOG_ERR(dev, "Hotplug PFs do not support VIRTIO_F_SR_IOV");
		return -ZARNIK_ERR_DEV_FEATURE_VALIDATE;
	}
	return 0;
}

extern "C" int zarnik_num_queues_validate(const struct plix_virtio_caps *caps, uint16_t num_msix,
					  uint16_t num_queues, uint16_t max_queue_pairs, uint16_t admin_queue_num)
{
	// A zero in either number means there is nothing to compare, and the result is success.
	// Callers that need non-zero numbers have to test for that themselves.
	if (!num_queues || !max_queue_pairs)
		return 0;
	// Too few vectors is just worth a warning, since queues can go without one of their own. The
	// dynamic VF path enforces the stricter rule itself.
	if (num_queues >= num_msix)
		ZARNIK_LOG_WARN("number of queues(%u) should be less than msix(%u)", num_queues, num_msix);
	// Two queues per pair plus at least one more are required: with 4 pairs, 8 queues are refused
	// and 9 accepted.
	if (num_queues <= 2 * uint32_t(max_queue_pairs)) {
		ZARNIK_LOG_ERR("Invalid number of queues(%u) max_queue_pairs(%u)", num_queues, max_queue_pairs);
		return -ZARNIK_ERR_MAX_QUEUES_INVALID;
	}
	// The admin queue counts against the same limit: with a limit of 64, 63 queues and one admin
	// queue fit, and 64 with one do not. Null capabilities give a limit of 0, so any count that
	// gets this far is refused.
	const uint32_t limit = caps ? caps->max_emulated_virtqs : 0;
	if (uint32_t(num_queues) + admin_queue_num > limit) {
		ZARNIK_LOG_ERR("Exceed max_emulate_virtqs limit (%u), num_queues(%u), admin_queue_num(%u). Please unload virtio drivers",
			       limit, num_queues, admin_queue_num);
		return -ZARNIK_ERR_MAX_QUEUES_INVALID;
	}
	return 0;
}

namespace {

// The dependencies of driver features, in the order they are tested.
struct FeatureDep {
	// Both are bit numbers, not masks. A rule is broken when feature is set and needs is not;
	// needs may be set on its own.
	unsigned feature, needs;
	const char *text;
};
constexpr FeatureDep kDeps[] = {
	{F_GUEST_TSO4, F_GUEST_CSUM, "GUEST_TSO4 must be enabled with GUEST_CSUM"},
	{F_GUEST_TSO6, F_GUEST_CSUM, "GUEST_TSO6 must be enabled with GUEST_CSUM"},
	{F_HOST_TSO4, F_CSUM, "HOST_TSO4 must be enabled with CSUM"},
	{F_HOST_TSO6, F_CSUM, "HOST_TSO6 must be enabled with CSUM"},
	{F_HOST_USO, F_CSUM, "HOST_USO must be enabled with CSUM"},
	{F_CTRL_RX, F_CTRL_VQ, "CTRL_RX must be enabled with CTRL_VQ"},
	{F_CTRL_VLAN, F_CTRL_VQ, "CTRL_VLAN must be enabled with CTRL_VQ"},
	{F_GUEST_ANNOUNCE, F_CTRL_VQ, "GUEST_ANNOUNCE must be enabled with CTRL_VQ"},
	{F_CTRL_MAC_ADDR, F_CTRL_VQ, "CTRL_MAC_ADDR must be enabled with CTRL_VQ"},
};

// Step 8: each enabled queue's record.
int queues_validate(zarnik_device *dev, uint64_t features, size_t enabled)
{
	const plix_virtio_caps *caps = net_caps(dev);
	const uint32_t max_vqs = caps ? caps->max_emulated_virtqs : 0;
	const bool msix_mode = caps && (caps->event_modes & PLIX_VIRTQ_EVENT_MODE_MSIX);
	// The count comes from the controller, while vq_attr holds ZARNIK_MAX_VQ_ATTRS records, so the
	// loop is capped to stay inside the array.
	const size_t n = std::min<size_t>(enabled, ZARNIK_MAX_VQ_ATTRS);
	for (size_t i = 0; i < n; i++) {
		zarnik_vq_common_config cfg;
		zarnik_vq_get_common_config(dev, uint16_t(i), &cfg);
		if (!cfg.enable || !dev->plix.vq_attr)
			continue;
		const plix_virtio_queue_attr &rec = dev->plix.vq_attr[i].vattr;
		if (rec.idx > max_vqs) {
			ZARNIK_DEV_LOG_ERR(dev, "Invalid virtio queue index %hu, max %u", rec.idx, max_vqs);
			return -ZARNIK_ERR_DEV_FEATURE_VALIDATE;
		}
		// A queue counts as using MSI-X when queue_records_take_registers found a vector for it. A
		// queue without a vector passes on a device that lacks MSI-X.
		if (rec.ev_mode == PLIX_VIRTQ_MSIX_MODE && !msix_mode) {
			ZARNIK_DEV_LOG_ERR(dev, "MSI-X mode not supported");
			return -ZARNIK_ERR_DEV_FEATURE_VALIDATE;
		}
		if (!queue_size_valid(cfg.size)) {
			ZARNIK_DEV_LOG_ERR(dev, "Invalid queue size %d", cfg.size);
			return -ZARNIK_ERR_DEV_FEATURE_VALIDATE;
		}
		if ((features & bit(F_RING_PACKED)) && !(caps && (caps->supported_types & PLIX_VIRTQ_TYPE_PACKED))) {
			ZARNIK_DEV_LOG_ERR(dev, "Packed mode not supported by hw");
			return -ZARNIK_ERR_DEV_FEATURE_VALIDATE;
		}
		if (cfg.msix_vector >= kMsixVectorLimit && cfg.msix_vector != kNoVector) {
			ZARNIK_DEV_LOG_ERR(dev, "Invalid MSI-X %hu requested for vq %d", cfg.msix_vector, int(i));
			return -ZARNIK_ERR_DEV_FEATURE_VALIDATE;
		}
	}
	return 0;
}

} // namespace

extern "C" int zarnik_device_feature_validate(struct zarnik_device *dev, uint64_t features)
{
	const plix_virtio_net_device_attr *regs = dev->plix.dev_attr;
	/* What a modify from another thread may write meanwhile, read under
	 * the image's lock. */
	uint64_t offered = 0;
	uint16_t max_pairs = 0;
	if (regs) {
		zarnik::core::image_guard image(dev);
		offered = regs->vattr.device_feature;
		max_pairs = regs->max_queue_pairs;
	}
	ZARNIK_DEV_LOG_DBG(dev, "Validating driver features: 0x%" PRIx64 ", device features: 0x%" PRIx64, features,
			   offered);
	// The driver may accept a subset of what is offered: with 0b0111 offered, 0b0101 passes and
	// 0b1001 is refused for bit 3. Without an image nothing is offered, so any set bit fails.
	if (features & ~offered) {
		ZARNIK_DEV_LOG_ERR(dev, "Invalid feature 0x%" PRIx64 " requested, device feature 0x%" PRIx64, features,
				   offered);
		return -ZARNIK_ERR_DEV_FEATURE_VALIDATE;
	}
	const uint64_t max = dev->ctx ? dev->ctx->max_features : 0;
	if (features & ~max) {
		ZARNIK_DEV_LOG_ERR(dev, "Invalid feature 0x%" PRIx64 " requested, max 0x%" PRIx64, features, max);
		ZARNIK_DEV_LOG_ERR(dev, "Unsupported features:");
		zarnik_feature_info_dump(features & ~max);
		return -ZARNIK_ERR_DEV_FEATURE_VALIDATE;
	}
	for (const FeatureDep &d : kDeps) {
		if ((features & bit(d.feature)) && !(features & bit(d.needs))) {
			ZARNIK_DEV_LOG_ERR(dev, "Invalid feature 0x%" PRIx64 " requested, %s", features, d.text);
			return -ZARNIK_ERR_DEV_FEATURE_VALIDATE;
		}
	}
	const size_t enabled = dev->plix.ctrl ? dev->plix.ctrl->common.enabled_queues : 0;
	const bool ctrl_vq = features & bit(F_CTRL_VQ);
	// With multiqueue, 4 pairs plus control and admin queues give 2 * 4 + 1 + 1 = 10. Without it
	// the limit is one pair, 2 queues, or 3 with a control queue.
	int supported;
	if (features & bit(F_MQ))
		supported = 2 * int(max_pairs) + (ctrl_vq ? 1 : 0) +
			    ((features & bit(F_ADMIN_VQ)) ? 1 : 0);
	else
		supported = ctrl_vq ? 3 : 2;
	if (enabled > size_t(supported)) {
		ZARNIK_DEV_LOG_ERR(dev, "Invalid queue number %lu requested, supported %d", (unsigned long)enabled,
				   supported);
		return -ZARNIK_ERR_DEV_FEATURE_VALIDATE;
	}
	// Without an image the vector reads as unassigned, which passes both vector tests below.
	const uint16_t cfg_vector = regs ? regs->vattr.msix_config : kNoVector;
	if (cfg_vector >= kMsixVectorLimit && cfg_vector != kNoVector) {
		ZARNIK_DEV_LOG_ERR(dev, "Invalid MSI-X %hu requested", cfg_vector);
		return -ZARNIK_ERR_DEV_FEATURE_VALIDATE;
	}
	const plix_virtio_caps *caps = net_caps(dev);
	if (cfg_vector != kNoVector && !(caps && (caps->event_modes & PLIX_VIRTQ_EVENT_MODE_MSIX))) {
		ZARNIK_DEV_LOG_ERR(dev, "MSI-X mode not supported");
		return -ZARNIK_ERR_DEV_FEATURE_VALIDATE;
	}
	// Data queues come in pairs, so an odd count such as 3 or 9 is taken to include a control
	// queue, which the context's maximum features then have to allow.
	if ((enabled % 2) && !(max & bit(F_CTRL_VQ))) {
		ZARNIK_DEV_LOG_ERR(dev, "Control queue not supported");
		return -ZARNIK_ERR_DEV_FEATURE_VALIDATE;
	}
	if (!enabled)
		return 0;
	return queues_validate(dev, features, enabled);
}

namespace {

// The queue records take the driver's queue registers of the current image
// (what the queue creation reads); their state and hardware indexes stay the
// records' own. Records past the image's queues read as disabled.
void queue_records_take_registers(zarnik_device *dev)
{
	const plix_virtio_net_device_attr *img = dev->plix.dev_attr;
	if (!img || !dev->plix.vq_attr)
		return;
	// An image without a queue array counts as having no queues. The loop below still runs over
	// the full record array, so records left enabled by an earlier driver are switched off.
	const uint32_t n = img->q_attrs ? img->queues : 0;
	for (uint32_t i = 0; i < ZARNIK_MAX_VQ_ATTRS; i++) {
		plix_virtio_queue_attr &r = dev->plix.vq_attr[i].vattr;
		if (i >= n) {
			r.enable = 0;
			continue;
		}
		const plix_virtio_queue_attr &h = img->q_attrs[i].vattr;
		r.idx = uint16_t(i);
		r.size = h.size;
		r.msix_vector = h.msix_vector;
		r.notify_off = h.notify_off;
		r.enable = h.enable;
		r.desc = h.desc;
		r.driver = h.driver;
		r.device = h.device;
		// The event mode is not in the registers; it follows from the vector, and queues_validate
		// later holds it against the device's capabilities.
		r.ev_mode = h.msix_vector == kNoVector ? PLIX_VIRTQ_NO_MSIX_MODE : PLIX_VIRTQ_MSIX_MODE;
	}
}

} // namespace

extern "C" int zarnik_register_verify(void *cb_ctx)
{
	// The callback context must be the device itself, which is what the open passes to the
	// controller as cb_ctx; the cast has no means of checking it.
	auto *dev = static_cast<zarnik_device *>(cb_ctx);
	// The records must be refreshed before the validation, because queues_validate reads them and
	// would otherwise judge the queues of an earlier driver.
	queue_records_take_registers(dev);
	const uint64_t driver = dev->plix.dev_attr ? dev->plix.dev_attr->vattr.driver_feature : 0;
	return zarnik_device_feature_validate(dev, driver);
}
