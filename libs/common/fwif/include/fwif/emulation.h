// The general objects of device emulation: the virtio-net device emulation
// object and the VHCA tunnel. Offsets count bits within the object, which
// follows the 16-byte header of a general-object command or answer.
#pragma once

#include <cstddef>
#include <cstdint>

#include "fwif/layout.h"

namespace fwif {

// The VHCA tunnel object.
namespace vhca_tunnel {
constexpr size_t OBJ_LEN = 12;
constexpr Field VHCA_ID{80, 16};
} // namespace vhca_tunnel

// The virtio-net device emulation object (bit offsets within the object).
namespace dev_emu {
constexpr size_t OBJ_LEN = 128;
constexpr size_t MBOX_LEN = hdr::LEN + OBJ_LEN; // 144
constexpr size_t Q_ENTRY_V1_LEN = 32;
constexpr size_t Q_ENTRY_V2_LEN = 64;
// Every query and modify sizes its queue list for the larger entries.
constexpr size_t Q_ENTRY_MAX_LEN = 64;

constexpr Field modify_field_select{0, 64};
constexpr Field vhca_id{80, 16};
constexpr Field enabled{96, 1};
constexpr Field resources_on_emulation_manager{97, 1};
constexpr Field reset{98, 1};
constexpr Field dynamic_vf_msix_control{99, 1};
constexpr Field dynamic_vf_msix_reset{100, 1};
constexpr Field pci_hotplug_state{101, 3};
constexpr Field emulated_dev_eq{104, 1};
constexpr Field emulated_dev_db_cq_map{105, 1};
constexpr Field dynamic_vf_db_control{107, 1};
constexpr Field dynamic_vf_db_reset{108, 1};
constexpr Field q_cfg_version{110, 2};
constexpr Field num_free_dynamic_vfs_msix{112, 16};
constexpr Field q_configuration_list_size{144, 16};
constexpr Field hot_plug_unplug_host_awareness_mode{174, 2};
constexpr Field emulated_device_crossed_vhca_mkey{192, 32};
constexpr Field num_free_dynamic_vfs_db{240, 16};
// PCI parameters start at bit 256 (byte 32).
constexpr unsigned PCI_PARAMS = 256;
constexpr Field device_id{0, 16};
constexpr Field vendor_id{16, 16};
constexpr Field revision_id{32, 8};
constexpr Field class_code{40, 24};
constexpr Field subsystem_id{64, 16};
constexpr Field subsystem_vendor_id{80, 16};
constexpr Field num_of_vfs{96, 16};
constexpr Field num_msix{112, 16};
// Virtio common configuration.
constexpr Field device_feature{512, 64};
constexpr Field driver_feature{576, 64};
constexpr Field msix_config{640, 16};
constexpr Field num_queues{656, 16};
constexpr Field device_status{672, 8};
constexpr Field config_generation{680, 8};
constexpr Field pci_bdf{688, 16};
constexpr Field notify_off_multiplier{704, 32};
constexpr Field max_queue_size{736, 16};
constexpr Field device_feature_select{768, 1};
constexpr Field driver_feature_select{769, 1};
constexpr Field queue_select{784, 16};
constexpr Field admin_queue_num{800, 16};
constexpr Field admin_queue_index{816, 16};
// Virtio-net configuration.
constexpr Field mac_47_16{896, 32};
constexpr Field mac_15_0{928, 16};
constexpr Field net_status{944, 16};
constexpr Field max_virtqueue_pairs{960, 16};
constexpr Field mtu{976, 16};
constexpr Field rss_max_indirection_table_length{992, 8};
constexpr Field rss_max_key_size{1000, 8};
constexpr Field supported_hash_types_encode{1008, 12};
constexpr Field speed_encode{1020, 4};
// The queue configuration list.
constexpr unsigned Q_LIST = 1024;
// A version-1 entry, and the version-1 part of a version-2 entry.
constexpr Field queue_size{0, 16};
constexpr Field queue_msix_vector{16, 16};
constexpr Field queue_enable{32, 16};
constexpr Field queue_notify_off{48, 16};
constexpr Field queue_desc{64, 64};
constexpr Field queue_driver{128, 64};
constexpr Field queue_device{192, 64};
// A version-2 entry: reset and index, then a version-1 entry at bit 256.
constexpr Field queue_reset{0, 16};
constexpr Field queue_index{16, 16};
constexpr unsigned Q_V2_INNER = 256;
} // namespace dev_emu

// The virtio-net queue object (type 0xd; bit offsets within the object).
namespace virtio_q {
constexpr size_t OBJ_LEN = 192;
constexpr size_t MBOX_LEN = hdr::LEN + OBJ_LEN; // 208
constexpr Field modify_field_select{0, 64};
constexpr Field vhca_id{96, 16};
constexpr Field tso_ipv4{128, 1};
constexpr Field tso_ipv6{129, 1};
constexpr Field tx_csum{130, 1};
constexpr Field rx_csum{131, 1};
constexpr Field dirty_map_dump_enable{138, 1};
constexpr Field vhost_log_page{139, 5};
constexpr Field state{156, 4};
constexpr Field dirty_map_mode{160, 2};
constexpr Field mrg_rxbuf{165, 1};
constexpr Field queue_feature_bit_mask_1_0{166, 2};
constexpr Field tisn_or_qpn{168, 24};
constexpr Field dirty_map_mkey{192, 32};
constexpr Field dirty_map_size{224, 32};
constexpr Field dirty_map_addr{256, 64};
constexpr Field hw_available_index{320, 16};
constexpr Field hw_used_index{336, 16};
// The queue context.
constexpr Field virtio_q_type{512, 8};
constexpr Field event_mode{525, 3};
constexpr Field queue_index{528, 16};
constexpr Field full_emulation{544, 1};
constexpr Field virtio_version_1_0{545, 1};
constexpr Field offload_type{548, 4};
constexpr Field event_qpn_or_msix{552, 24};
constexpr Field doorbell_stride_index{576, 16};
constexpr Field queue_size{592, 16};
constexpr Field device_emulation_id{608, 32};
constexpr Field desc_addr{640, 64};
constexpr Field used_addr{704, 64};
constexpr Field available_addr{768, 64};
constexpr Field virtio_q_mkey{832, 32};
constexpr Field max_tunnel_desc{864, 16};
constexpr Field error_type{888, 8};
// User-memory block n (0 to 2): id, size, offset.
constexpr Field umem_id(unsigned n) { return Field{896 + 128 * n, 32}; }
constexpr Field umem_size(unsigned n) { return Field{928 + 128 * n, 32}; }
constexpr Field umem_offset(unsigned n) { return Field{960 + 128 * n, 64}; }
constexpr Field counter_set_id{1280, 32};
constexpr Field pd{1320, 24};
constexpr Field queue_period_mode{1346, 2};
constexpr Field queue_period{1348, 12};
constexpr Field queue_max_count{1360, 16};
// Firmware state codes.
constexpr uint8_t STATE_INIT = 0, STATE_RDY = 1, STATE_SUSPEND = 2, STATE_ERR = 3;
} // namespace virtio_q

// The virtio queue counters object (type 0x1c; bit offsets within the object).
namespace virtio_q_ctrs {
constexpr size_t OBJ_LEN = 128;
constexpr size_t MBOX_LEN = hdr::LEN + OBJ_LEN; // 144
constexpr Field modify_field_select{0, 64};
constexpr Field received_desc{128, 64};
constexpr Field completed_desc{192, 64};
constexpr Field error_cqes{256, 32};
constexpr Field bad_desc_errors{288, 32};
constexpr Field exceed_max_chain{320, 32};
constexpr Field invalid_buffer{352, 32};
} // namespace virtio_q_ctrs

} // namespace fwif
