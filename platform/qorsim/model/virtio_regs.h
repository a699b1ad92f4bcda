// The registers of one emulated virtio-net function: its PCI identity, the
// virtio common and net configuration and the per-queue configuration. The
// host writes them as its driver would; the card's device emulation objects
// read and write the same copy, so every view of a function agrees.
#pragma once

#include <cstdint>
#include <vector>

namespace qorsim {

class Card;
struct Function;

// One virtqueue's configuration (virtio common configuration, per queue).
struct VirtqRegs {
	uint16_t size = 0;
	uint16_t msix_vector = 0xffff; // VIRTIO_MSI_NO_VECTOR
	uint16_t enable = 0;
	uint16_t notify_off = 0;
	uint16_t reset = 0;
	uint64_t desc = 0, driver = 0, device = 0;
};

struct VirtioNetRegs {
	bool valid = false; // filled from the function's kind on first use

	// PCI identity.
	uint16_t device_id = 0, vendor_id = 0, subsystem_id = 0, subsystem_vendor_id = 0;
	uint8_t revision_id = 0;
	uint32_t class_code = 0;
	uint16_t num_msix = 0;

	// Function state.
	bool enabled = true;  // false while a function-level reset is in progress
	bool reset = false;   // the host asked for a device reset; cleared by the card's owner
	bool dynamic_vf_msix_reset = false;
	bool dynamic_vf_db_reset = false;
	uint16_t num_free_dynamic_vfs_msix = 0;
	uint16_t num_free_dynamic_vfs_db = 0;
	uint8_t host_awareness_mode = 0;
	uint8_t pci_hotplug_state_override = 0; // 0: follow the function's power state

	// Virtio common configuration.
	uint64_t device_feature = 0, driver_feature = 0;
	uint16_t msix_config = 0xffff;
	uint16_t max_queue_size = 0;
	uint8_t device_status = 0;
	uint8_t config_generation = 0;
	bool device_feature_select = false, driver_feature_select = false;
	uint16_t queue_select = 0;
	uint16_t admin_queue_num = 0, admin_queue_index = 0;
	uint32_t notify_off_multiplier = 4;
	std::vector<VirtqRegs> queues; // num_queues entries

	// Virtio-net configuration.
	uint64_t mac = 0;
	uint16_t net_status = 1; // VIRTIO_NET_S_LINK_UP
	uint16_t max_virtqueue_pairs = 0;
	uint16_t mtu = 0;
	uint8_t rss_max_indirection_table_length = 0;
	uint8_t rss_max_key_size = 0;
	uint16_t supported_hash_types = 0; // 12 bits
	uint8_t speed = 0;                 // 4 bits

	// The function's own key for memory crossing into it from the card.
	uint32_t crossed_mkey = 0;

	uint16_t num_queues() const { return uint16_t(queues.size()); }
	// Sets the number of queues; new queues start in their reset state.
	void resize_queues(uint16_t n);
	// A device reset as virtio defines it: status, features and queues cleared.
	void device_reset();
};

// Virtio device status bits.
enum : uint8_t {
	kVirtioStatusAcknowledge = 1,
	kVirtioStatusDriver = 2,
	kVirtioStatusDriverOk = 4,
	kVirtioStatusFeaturesOk = 8,
	kVirtioStatusNeedsReset = 0x40,
	kVirtioStatusFailed = 0x80,
};

// The function's registers, filled with its defaults on first use: a static PF
// or a VF gets the card's standard virtio-net device, a hot-plugged PF the
// identity and initial registers its HOTPLUG_DEVICE gave.
VirtioNetRegs &function_regs(Card &card, Function &fn);
// The function's bus address as its registers report it (a VF's follows its PF's).
uint16_t function_bdf(Card &card, const Function &fn);

} // namespace qorsim
