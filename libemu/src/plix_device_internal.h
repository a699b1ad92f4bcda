// Internals of emulated devices: the device emulation object's layout and the
// helpers the device's source files share.
#pragma once

#include <cstddef>
#include <cstdint>

#include "plix/plix_device.h"
#include "plix/plix_mbox.h"

namespace plix {

constexpr uint16_t CMD_CREATE_GENERAL_OBJECT = 0xa00;
constexpr uint16_t CMD_MODIFY_GENERAL_OBJECT = 0xa01;
constexpr uint16_t CMD_QUERY_GENERAL_OBJECT = 0xa02;
constexpr uint16_t CMD_DESTROY_GENERAL_OBJECT = 0xa03;
constexpr uint16_t CMD_CREATE_MKEY = 0x200;
constexpr uint16_t CMD_DESTROY_MKEY = 0x202;

constexpr uint16_t OBJ_VHCA_TUNNEL = 0xe;
constexpr uint16_t OBJ_VIRTIO_NET_DEVICE_EMULATION = 0x15;

// The general-object header: opcode (0, 16), vhca_tunnel_id (32, 16),
// obj_type (48, 16), obj_id (64, 32); the object follows at byte 16.
constexpr size_t GENERAL_OBJ_HDR_LEN = 16;
constexpr size_t GENERAL_OBJ_OUT_LEN = 16;
constexpr unsigned HDR_VHCA_TUNNEL_ID = 32;

struct field {
	uint16_t off;
	uint8_t width;
};

// The virtio-net device emulation object (bit offsets within the object).
namespace dev_emu {
constexpr size_t OBJ_LEN = 128;
constexpr size_t MBOX_LEN = GENERAL_OBJ_HDR_LEN + OBJ_LEN; // 144
constexpr size_t Q_ENTRY_V1_LEN = 32;
constexpr size_t Q_ENTRY_V2_LEN = 64;
// Every query and modify sizes its queue list for the larger entries.
constexpr size_t Q_ENTRY_MAX_LEN = 64;

constexpr field modify_field_select{0, 64};
constexpr field vhca_id{80, 16};
constexpr field enabled{96, 1};
constexpr field resources_on_emulation_manager{97, 1};
constexpr field reset{98, 1};
constexpr field dynamic_vf_msix_control{99, 1};
constexpr field dynamic_vf_msix_reset{100, 1};
constexpr field pci_hotplug_state{101, 3};
constexpr field emulated_dev_eq{104, 1};
constexpr field emulated_dev_db_cq_map{105, 1};
constexpr field dynamic_vf_db_control{107, 1};
constexpr field dynamic_vf_db_reset{108, 1};
constexpr field q_cfg_version{110, 2};
constexpr field num_free_dynamic_vfs_msix{112, 16};
constexpr field q_configuration_list_size{144, 16};
constexpr field hot_plug_unplug_host_awareness_mode{174, 2};
constexpr field emulated_device_crossed_vhca_mkey{192, 32};
constexpr field num_free_dynamic_vfs_db{240, 16};
// PCI parameters start at bit 256 (byte 32).
constexpr unsigned PCI_PARAMS = 256;
constexpr field device_id{0, 16};
constexpr field vendor_id{16, 16};
constexpr field revision_id{32, 8};
constexpr field class_code{40, 24};
constexpr field subsystem_id{64, 16};
constexpr field subsystem_vendor_id{80, 16};
constexpr field num_of_vfs{96, 16};
constexpr field num_msix{112, 16};
// Virtio common configuration.
constexpr field device_feature{512, 64};
constexpr field driver_feature{576, 64};
constexpr field msix_config{640, 16};
constexpr field num_queues{656, 16};
constexpr field device_status{672, 8};
constexpr field config_generation{680, 8};
constexpr field pci_bdf{688, 16};
constexpr field notify_off_multiplier{704, 32};
constexpr field max_queue_size{736, 16};
constexpr field device_feature_select{768, 1};
constexpr field driver_feature_select{769, 1};
constexpr field queue_select{784, 16};
constexpr field admin_queue_num{800, 16};
constexpr field admin_queue_index{816, 16};
// Virtio-net configuration.
constexpr field mac_47_16{896, 32};
constexpr field mac_15_0{928, 16};
constexpr field net_status{944, 16};
constexpr field max_virtqueue_pairs{960, 16};
constexpr field mtu{976, 16};
constexpr field rss_max_indirection_table_length{992, 8};
constexpr field rss_max_key_size{1000, 8};
constexpr field supported_hash_types_encode{1008, 12};
constexpr field speed_encode{1020, 4};
// The queue configuration list.
constexpr unsigned Q_LIST = 1024;
// A version-1 entry, and the version-1 part of a version-2 entry.
constexpr field queue_size{0, 16};
constexpr field queue_msix_vector{16, 16};
constexpr field queue_enable{32, 16};
constexpr field queue_notify_off{48, 16};
constexpr field queue_desc{64, 64};
constexpr field queue_driver{128, 64};
constexpr field queue_device{192, 64};
// A version-2 entry: reset and index, then a version-1 entry at bit 256.
constexpr field queue_reset{0, 16};
constexpr field queue_index{16, 16};
constexpr unsigned Q_V2_INNER = 256;
} // namespace dev_emu

inline uint64_t get(const void *base, unsigned base_bit, field f)
{
	return plix_mbox_get(base, base_bit + f.off, f.width);
}

inline void set(void *base, unsigned base_bit, field f, uint64_t v)
{
	plix_mbox_set(base, base_bit + f.off, f.width, v);
}

// The object of a general-object mailbox starts at bit 128.
constexpr unsigned OBJ = GENERAL_OBJ_HDR_LEN * 8;

inline bool is_virtio_net_fn(const plix_pci *pci)
{
	return pci && (pci->type == PLIX_VIRTIO_NET_PF || pci->type == PLIX_VIRTIO_NET_VF);
}

// Creates an object directly on `ctx` (the emulation manager's context for
// the device's emulation object and tunnel).
qor5_plix_devx_obj *devx_obj_create_on(plix_device *sdev, ibv_context *ctx, const void *in, size_t inlen,
				       void *out, size_t outlen);

} // namespace plix
