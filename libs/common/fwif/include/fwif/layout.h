// Mailbox layouts shared by the controller's commands: the command header,
// the answer header, the capability pages, the NIC vport context and the
// emulated-function commands. Offsets count bits from the most significant
// bit of the first byte of the layout named.
#pragma once

#include <cstddef>
#include <cstdint>

#include "fwif/mbox.h"

namespace fwif {

// Every command input starts with this 16-byte header.
namespace hdr {
constexpr size_t LEN = 16;
constexpr Field OPCODE{0, 16};
constexpr Field VHCA_TUNNEL_ID{32, 16}; // general commands sent through a VHCA tunnel
constexpr Field OP_MOD{48, 16};         // obj_type of the general-object commands
constexpr Field OBJ_TYPE = OP_MOD;
constexpr Field OBJ_ID{64, 32};         // the object a command names
// Of a general-object command, the object follows the header.
constexpr uint32_t OBJ = LEN * 8;
} // namespace hdr

// Every answer starts with status and syndrome; creations carry the new
// object's id after them.
namespace out {
constexpr size_t LEN = 16;
constexpr Field STATUS{0, 8};
constexpr Field SYNDROME{32, 32};
constexpr Field OBJ_ID{64, 32};
constexpr Field NUMBER{72, 24}; // the 24-bit object numbers (TIR, RQT, TD, TIS, RQ, CQ, QP, mkey index)
} // namespace out

// QUERY_HCA_CAP: a header-only input, the page after a 16-byte answer header.
namespace hca_cap {
constexpr size_t IN_LEN = hdr::LEN;
constexpr size_t PAGE_LEN = 4096;
constexpr size_t OUT_LEN = out::LEN + PAGE_LEN;
constexpr uint32_t PAGE = out::LEN * 8; // where the page starts in the answer

// General device capabilities (page GENERAL).
namespace general {
constexpr Field VHCA_ID{48, 16};
constexpr Field RELAXED_ORDERING_WRITE_PCI_ENABLED{112, 1};
constexpr Field VIRTIO_NET_DEVICE_EMULATION_MANAGER{217, 1};
constexpr Field RELAXED_ORDERING_WRITE{232, 1};
constexpr Field HOTPLUG_MANAGER{244, 1};
constexpr Field RESOURCES_ON_VIRTIO_NET_EMULATION_MANAGER{296, 1};
constexpr Field MODIFY_RQ_COUNTERS_SET_ID{388, 1};
constexpr Field DMA_MMO_QP{0x1c1, 1};
constexpr Field ROCE{0x23d, 1};
constexpr Field FL_RC_QP_WHEN_ROCE_DISABLED{0x2a9, 1};
constexpr Field RELAXED_ORDERING_READ{810, 1};
constexpr Field GENERAL_OBJ_TYPES{1024, 64}; // bit n (least significant first): object type n
constexpr Field MAX_NUM_SF{1600, 16};
constexpr Field LOG_MAX_SF{1667, 5};
} // namespace general

// RoCE capabilities (page ROCE).
namespace roce {
constexpr Field FL_RC_QP_WHEN_ROCE_ENABLED{0x1, 1};
} // namespace roce

// General capabilities 2 (page GENERAL_2).
namespace general_2 {
constexpr Field QUERY_VUID{146, 1};
} // namespace general_2

// Virtio-net emulation capabilities (page VIRTIO_NET_EMULATION).
namespace virtio_net {
constexpr Field DESC_TUNNEL_OFFLOAD_TYPE{0, 1};
constexpr Field VIRTIO_VERSION_1_0{2, 1};
constexpr Field TSO_IPV4{3, 1};
constexpr Field TSO_IPV6{4, 1};
constexpr Field TX_CSUM{5, 1};
constexpr Field RX_CSUM{6, 1};
constexpr Field MRG_RXBUF{13, 1};
constexpr Field EVENT_MODE{16, 8};
constexpr Field VIRTIO_QUEUE_TYPE{24, 8};
constexpr Field MAX_TUNNEL_DESC{32, 16};
constexpr Field DIRTY_BYTE_MAP{48, 1};
constexpr Field QUEUE_PERIOD_UPON_CQE{49, 1};
constexpr Field QUEUE_PERIOD_UPON_EVENT{50, 1};
constexpr Field VNET_MODIFY_EXT{56, 1};
constexpr Field VIRTIO_NET_Q_ADDR_MODIFY{57, 1};
constexpr Field VIRTIO_Q_INDEX_MODIFY{58, 1};
constexpr Field DOORBELL_BAR_OFFSET{64, 64};
constexpr Field MAX_NUM_PFS{128, 8};
constexpr Field MAX_EMULATED_VIRTQS{136, 24};
constexpr Field DEVICE_FEATURES_BITS_MASK_2{192, 16};
constexpr Field DYNAMIC_VF_DB_CONTROL{209, 1};
constexpr Field DOORBELL_BAR_NUM{213, 3};
constexpr Field MAX_NUM_PF_ADMIN_VQ{216, 4};
constexpr Field DOORBELL_BAR_INFO{220, 1};
constexpr Field EMULATED_DEV_DB_CQ_MAP{221, 1};
constexpr Field EMULATED_DEV_EQ{222, 1};
constexpr Field VIRTIO_Q_CFG_V2{223, 1};
constexpr Field UMEM_1_BUFFER_PARAM_A{256, 32};
constexpr Field UMEM_1_BUFFER_PARAM_B{288, 32};
constexpr Field UMEM_2_BUFFER_PARAM_A{320, 32};
constexpr Field UMEM_2_BUFFER_PARAM_B{352, 32};
constexpr Field UMEM_3_BUFFER_PARAM_A{384, 32};
constexpr Field UMEM_3_BUFFER_PARAM_B{416, 32};
constexpr Field MAX_NUM_VF_DYNAMIC_MSIX{448, 16};
constexpr Field MIN_NUM_VF_DYNAMIC_MSIX{464, 16};
constexpr Field MAX_NUM_PF_MSIX{496, 16};
} // namespace virtio_net

// Hotplug capabilities (page HOTPLUG).
namespace hotplug {
constexpr Field HOTPLUG_DEVICE_TYPES_SUPPORTED{0, 16};
constexpr Field LOG_MAX_BAR_SIZE{16, 8};
constexpr Field MAX_HOTPLUG_DEVICES{24, 8};
constexpr Field PCI_HOTPLUG_STATE_CHANGE{32, 1};
constexpr Field VIRTIO_TRANSITIONAL_DEVICE_HOTPLUG{33, 1};
constexpr Field MAX_TOTAL_VFS{48, 16};
constexpr Field HOST_AWARENESS_DEVICE_TYPES_SUPPORTED{112, 16};
constexpr Field HOST_AWARE_AB_DEVICE_TYPES_SUPPORTED{144, 16};
} // namespace hotplug
} // namespace hca_cap

// QUERY_NIC_VPORT_CONTEXT: a header-only input (op_mod 0 and vport 0: the
// command's own vport); the context follows the 16-byte answer header.
namespace nic_vport {
constexpr size_t IN_LEN = hdr::LEN;
constexpr size_t OUT_LEN = 272;
constexpr uint32_t CONTEXT = out::LEN * 8;
constexpr Field MTU{CONTEXT + 38 * 8, 16};
static_assert(MTU.bytes() <= OUT_LEN);
} // namespace nic_vport

// QUERY_EMULATED_FUNCTIONS_INFO: a 16-byte header, then 8-byte entries.
namespace funcs {
constexpr size_t IN_LEN = hdr::LEN;
constexpr Field PF_VHCA_ID{112, 16}; // input, VF queries
constexpr Field NUM_EMULATED_FUNCTIONS{112, 16}; // answer header
constexpr size_t HDR_LEN = 16;
constexpr size_t ENTRY_LEN = 8;
// Fields of one entry.
constexpr Field PCI_BDF{0, 16};
constexpr Field VHCA_ID{16, 16};
constexpr Field HOTPLUG_FUNCTION{32, 1};
constexpr Field MAX_NUM_VFS_VALID{33, 1};
constexpr Field VF_EXIST{34, 1};
constexpr Field MAX_NUM_VFS{48, 16};
} // namespace funcs

// QUERY_VUID: the function's own VUID (query_vfs_vuid 0).
namespace vuid {
constexpr size_t IN_LEN = hdr::LEN;
constexpr size_t OUT_LEN = 192;
constexpr Field VHCA_ID{112, 16};
constexpr Field NUM_OF_ENTRIES{496, 16};
constexpr size_t ENTRIES_OFF = 64; // bytes
constexpr size_t ENTRY_LEN = 128;
static_assert(ENTRIES_OFF + ENTRY_LEN <= OUT_LEN);
} // namespace vuid

// HOTPLUG_DEVICE and HOTUNPLUG_DEVICE. The device object of HOTPLUG_DEVICE
// starts at byte 16 of the input; offsets are within the input.
namespace hotplug {
constexpr size_t IN_LEN = 272;
constexpr size_t OUT_LEN = 272;
constexpr size_t UNPLUG_IN_LEN = 272;
constexpr size_t UNPLUG_OUT_LEN = 16;
constexpr uint8_t DEVICE_TYPE_VIRTIO_NET = 1;
constexpr Field HOST_AWARENESS_MODE{212, 2};
constexpr Field INITIAL_REGISTERS_VALID{215, 1};
constexpr Field DEVICE_TYPE{216, 8};
constexpr Field TOTAL_VF{224, 16};
constexpr Field VHCA_ID{240, 16}; // answer of HOTPLUG_DEVICE, input of HOTUNPLUG_DEVICE
constexpr Field DEVICE_ID{256, 16};
constexpr Field VENDOR_ID{272, 16};
constexpr Field REVISION_ID{288, 8};
constexpr Field CLASS_CODE{296, 24};
constexpr Field SUBSYSTEM_ID{320, 16};
constexpr Field SUBSYSTEM_VENDOR_ID{336, 16};
constexpr Field NUM_MSIX{368, 16};
constexpr Field DEVICE_FEATURES{640, 64};
constexpr Field QUEUE_SIZE{720, 16};
constexpr Field MAC_47_16{768, 32};
constexpr Field MAC_15_0{800, 16};
constexpr Field MAX_VIRTQUEUE_PAIRS{832, 16};
constexpr Field MTU{848, 16};
static_assert(MTU.bytes() <= IN_LEN);
} // namespace hotplug

} // namespace fwif
