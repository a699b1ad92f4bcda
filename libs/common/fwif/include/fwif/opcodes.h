// Firmware command opcodes, object types and capability pages, as the
// controller side sends them. One definition each.
#pragma once

#include <cstdint>

namespace fwif {

namespace op {
constexpr uint16_t QUERY_HCA_CAP = 0x100;
constexpr uint16_t CREATE_MKEY = 0x200;
constexpr uint16_t DESTROY_MKEY = 0x202;
constexpr uint16_t CREATE_CQ = 0x400;
constexpr uint16_t CREATE_QP = 0x500;
constexpr uint16_t RST2INIT_QP = 0x502;
constexpr uint16_t INIT2RTR_QP = 0x503;
constexpr uint16_t RTR2RTS_QP = 0x504;
constexpr uint16_t INIT2INIT_QP = 0x50e;
constexpr uint16_t QUERY_NIC_VPORT_CONTEXT = 0x754;
constexpr uint16_t ALLOC_Q_COUNTER = 0x771;
constexpr uint16_t QUERY_Q_COUNTER = 0x773;
constexpr uint16_t ALLOC_TRANSPORT_DOMAIN = 0x816;
constexpr uint16_t CREATE_TIR = 0x900;
constexpr uint16_t MODIFY_TIR = 0x901;
constexpr uint16_t CREATE_RQ = 0x908;
constexpr uint16_t MODIFY_RQ = 0x909;
constexpr uint16_t CREATE_TIS = 0x912;
constexpr uint16_t CREATE_RQT = 0x916;
constexpr uint16_t MODIFY_RQT = 0x917;
constexpr uint16_t CREATE_GENERAL_OBJECT = 0xa00;
constexpr uint16_t MODIFY_GENERAL_OBJECT = 0xa01;
constexpr uint16_t QUERY_GENERAL_OBJECT = 0xa02;
constexpr uint16_t DESTROY_GENERAL_OBJECT = 0xa03;
constexpr uint16_t QUERY_EMULATED_FUNCTIONS_INFO = 0xb03;
constexpr uint16_t ALLOW_OTHER_VHCA_ACCESS = 0xb16;
constexpr uint16_t HOTPLUG_DEVICE = 0xb20;
constexpr uint16_t HOTUNPLUG_DEVICE = 0xb21;
constexpr uint16_t QUERY_VUID = 0xb22;
} // namespace op

// General object types (obj_type of the general-object commands; bit n of the
// general_obj_types capability announces type n).
namespace obj {
constexpr uint16_t VIRTIO_NET_Q = 0xd;
constexpr uint16_t VHCA_TUNNEL = 0xe;
constexpr uint16_t HOTPLUG = 0x14;
constexpr uint16_t VIRTIO_NET_DEVICE_EMULATION = 0x15;
constexpr uint16_t VIRTIO_Q_COUNTERS = 0x1c;
constexpr uint16_t XKA_THREAD = 0x2b;
constexpr uint16_t EMU_DB_TO_CQ_MAP = 0x32;
constexpr uint16_t EMULATED_DEV_EQ = 0x49;
} // namespace obj

// QUERY_HCA_CAP op_mod: the capability page (maximum values).
namespace cap_page {
constexpr uint16_t GENERAL = 0x0;
constexpr uint16_t ROCE = 0x8;
constexpr uint16_t GENERAL_2 = 0x40;
constexpr uint16_t VIRTIO_NET_EMULATION = 0x2c;
constexpr uint16_t HOTPLUG = 0x30;
} // namespace cap_page

// QUERY_EMULATED_FUNCTIONS_INFO op_mod.
namespace func_op_mod {
constexpr uint16_t VIRTIO_NET_PFS = 0x1;
constexpr uint16_t VIRTIO_NET_VFS = 0x3;
} // namespace func_op_mod

} // namespace fwif
