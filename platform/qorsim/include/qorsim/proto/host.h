// The host session: the functions, their registers and host memory, faults.
#pragma once

#include <cstddef>
#include <cstdint>

#include "qorsim/proto/wire.h"

namespace qorsim {

// One line of the census: what the sessions open on a device hold of one
// kind, and what closing sessions of that device left behind for the card to
// reap. `device` names the RDMA device (for SF ports: the uplink's PCI
// address).
enum : uint32_t {
	kCensusSessions = 0x10000, // open sessions (reaped: sessions that left anything)
	kCensusPds = 0x10001,
	kCensusKeys = 0x10002,     // memory keys (MRs and indirect keys)
	kCensusUmems = 0x10003,    // user memory
	kCensusSfPorts = 0x10004,  // SF ports of an uplink (nothing reaped)
	// The accelerator's objects of the device's sessions (nothing reaped):
	// processes, their device-memory allocations, memory keys over their
	// memory, event handlers, and the CQs and QPs built in their memory.
	kCensusAccelProcesses = 0x10005,
	kCensusAccelAllocs = 0x10006,
	kCensusAccelKeys = 0x10007,
	kCensusAccelHandlers = 0x10008,
	kCensusAccelCqs = 0x10009,
	kCensusAccelQps = 0x1000a,
	// Firmware objects: general objects by their type (below 0x10000), plain
	// objects by their creation opcode with this bit.
	kCensusPlainObject = 0x20000,
};

struct CensusRow {
	char device[kNameLen];
	uint32_t kind;
	uint32_t live;
	uint32_t reaped;
	uint32_t reserved;
};
static_assert(sizeof(CensusRow) == 80);

struct HostMemReq {
	uint16_t vhca_id;
	uint16_t reserved[3];
	uint64_t addr;
	uint64_t len;
};

struct HostMemReply {
	uint64_t addr;
};

// Bytes of one host read, write or test DMA.
constexpr size_t kMaxHostIo = 8ull << 20;

// A function's host memory is one memfd, host address kHostMemBase being its
// first byte (kHostMemSpan bytes, sparse: only allocated regions hold pages),
// sealed against shrinking and growing. The card maps it and so may the host
// (HostMemMap): its driver then reads and writes rings and buffers with plain
// loads and stores.
constexpr uint64_t kHostMemBase = 0x10000000;
constexpr uint64_t kHostMemSpan = 1ull << 30;

// Queue indexes a function's host page has notification bindings for; a
// queue beyond them is notified by a call (HostKick).
constexpr uint32_t kHostNotifyQueues = 4096;
// A binding: the engine thread (HostEngineMap) and its doorbell slot.
constexpr uint64_t kNotifyBound = 1ull << 63;
constexpr uint64_t notify_binding(uint32_t thread, uint32_t slot)
{
	return kNotifyBound | uint64_t(thread & 0xffff) << 32 | slot;
}

// The function's host page, a sealed memfd shared by the card and the host
// (passed with HostMemMap). Written by the card, read by the host.
struct HostFnPage {
	uint64_t mem_gen; // changes whenever a region of the function's memory comes or goes
	uint32_t gone;    // the function left the card: this memory and page are no longer its
	uint32_t reserved0;
	uint64_t reserved[6];
	// Per queue index, where its notification goes: 0 nowhere (no queue
	// serves it: ask with HostKick), else a binding (notify_binding): the
	// host sets the slot's bit in that engine thread's doorbell area and
	// kicks its eventfd only when the thread sleeps (qorsim/doorbell.h).
	uint64_t notify[kHostNotifyQueues];
};
static_assert(offsetof(HostFnPage, gone) == 8);
static_assert(offsetof(HostFnPage, notify) == 64);
constexpr size_t kHostFnPageBytes = (sizeof(HostFnPage) + 4095) / 4096 * 4096;

// HostMemMap (HostFnReq) -> HostMemMapReply, fds: [the memory's memfd, the host page's memfd].
struct HostMemMapReply {
	uint64_t base;       // kHostMemBase
	uint64_t span;       // bytes of the memory's memfd
	uint64_t page_bytes; // bytes of the host page's memfd
};

// HostMemRegions (HostFnReq) -> u64 mem_gen, then a HostMemRegion per region in address order.
struct HostMemRegion {
	uint64_t addr;
	uint64_t len;
};

// HostEngineMap: an engine thread of the virtio queues, as the host rings it.
struct HostEngineReq {
	uint32_t thread;
	uint32_t reserved;
};
// -> HostEngineReply, fds: [the thread's doorbell area, its eventfd].
struct HostEngineReply {
	uint32_t threads; // the virtio engine's threads
	uint32_t reserved;
};

// What a test DMA does (the key's access rights are checked for it).
enum : uint8_t { kDmaLocalRead = 0, kDmaLocalWrite = 1, kDmaRemoteRead = 2, kDmaRemoteWrite = 3 };

struct HostDmaReq {
	uint16_t vhca_id; // the function (RDMA device) doing the DMA
	uint8_t op;       // kDma*
	uint8_t reserved;
	uint32_t mkey;
	uint64_t addr;
	uint64_t len;
	uint32_t pdn;     // 0xffffffff: any protection domain
	uint32_t reserved2;
};


enum class FnKind : uint8_t { StaticPf = 1, HotplugPf = 2, Vf = 3 };

// The PCI hot-plug states of a function as the host drives them.
enum PciHotplugState : uint8_t {
	kPciHotplug = 1,          // announced, slot not yet powered by the host
	kPciHotunplugPrepare = 2, // the card asks the host to release it
	kPciPowerOff = 3,
	kPciPowerOn = 4,
};

struct FunctionInfo {
	uint16_t vhca_id;
	uint16_t parent_vhca_id; // 0xffff for a PF
	uint16_t bdf;
	uint16_t index;          // PF: position in the function list; VF: index in its PF
	uint8_t kind;            // FnKind
	uint8_t hotplug_state;   // PciHotplugState
	uint16_t num_vfs;
	uint16_t max_vfs;
	uint16_t reserved;
	char vuid[kVuidLen];
};

struct HostSetPowerReq {
	uint16_t vhca_id;
	uint8_t on;
	uint8_t reserved[5];
};

struct HostSetNumVfsReq {
	uint16_t pf_vhca_id;
	uint16_t num_vfs;
	uint32_t reserved;
};

struct HostSetBdfReq {
	uint16_t vhca_id;
	uint16_t bdf;
	uint32_t reserved;
};

struct HostFnReq {
	uint16_t vhca_id;
	uint16_t reserved[3];
};

// A function's registers (the virtio common and net configuration).
struct HostRegs {
	uint64_t device_feature;
	uint64_t driver_feature;
	uint64_t mac;
	uint16_t msix_config;
	uint16_t num_queues;
	uint16_t max_queue_size;
	uint16_t pci_bdf;
	uint16_t num_msix;
	uint16_t num_of_vfs;
	uint16_t net_status;
	uint16_t max_virtqueue_pairs;
	uint16_t mtu;
	uint8_t device_status;
	uint8_t config_generation;
	uint8_t enabled; // 0 while a function-level reset is in progress
	uint8_t reset;   // a device reset the card has not completed yet
	uint8_t hotplug_state;
	uint8_t reserved;
};
static_assert(sizeof(HostRegs) == 48);

struct HostQueueRegs {
	uint64_t desc;
	uint64_t driver;
	uint64_t device;
	uint16_t size;
	uint16_t msix_vector;
	uint16_t enable;
	uint16_t notify_off;
	uint16_t reset;
	uint16_t reserved[3];
};
static_assert(sizeof(HostQueueRegs) == 40);

// A port event of a vport on an uplink device (HostPortEvent): every open
// session of the device reads it on its asynchronous event descriptor, with
// the port number that names the vport (the same number for the same vport
// every time); QueryVport answers that number with the vport's function.
struct HostPortEventReq {
	char device[kNameLen];
	uint16_t vport_vhca_id;
	uint8_t up; // 1: the port became active, 0: it went into error
	uint8_t reserved[5];
};
static_assert(sizeof(HostPortEventReq) == 72);

struct HostPortEventReply {
	uint32_t port_num;
	uint32_t sessions; // sessions the event was written to
};

// Registers the host writes (HostWriteRegReq.reg).
enum HostReg : uint16_t {
	kHostRegDeviceStatus = 1,  // 8 bits; 0 asks for a device reset
	kHostRegDriverFeature = 2, // 64 bits
	kHostRegMsixConfig = 3,
	kHostRegQueueSize = 16, // per queue from here on
	kHostRegQueueMsixVector = 17,
	kHostRegQueueEnable = 18,
	kHostRegQueueDesc = 19,
	kHostRegQueueDriver = 20,
	kHostRegQueueDevice = 21,
	kHostRegQueueReset = 22,
};

struct HostWriteRegReq {
	uint16_t vhca_id;
	uint16_t reg;   // HostReg
	uint16_t queue; // queue registers: the queue index
	uint16_t reserved;
	uint64_t value;
};

struct HostFlrReq {
	uint16_t vhca_id;
	uint8_t start; // 1: start a function-level reset, 0: finish it
	uint8_t reserved[5];
};

// A driver's notification of queue `queue` (HostKick).
struct HostKickReq {
	uint16_t vhca_id;
	uint16_t queue;
	uint32_t value; // what the driver wrote (notification data: the index in bits 16-31)
};

// MSI-X messages a function received on one vector (HostReadMsix), or the
// eventfd that counts them from now on (HostMsixEventfd: fds [the eventfd]).
struct HostMsixReq {
	uint16_t vhca_id;
	uint16_t vector;
	uint8_t reserved[4];
};

// After `skip` matching commands pass, the next `count` that match fail with
// `status`, `syndrome` and the caller sees `err` (an errno value; 0 means
// EIO). Besides the firmware opcodes, rules name what the card's kernel
// driver and engines do (kFault* below).
struct FaultSpec {
	uint16_t opcode;
	uint16_t obj_type;
	uint8_t match_opcode;
	uint8_t match_obj_type;
	uint8_t status;
	uint8_t skip;
	uint32_t syndrome;
	int32_t err;
	uint32_t count;
};

// The firmware's service time: with `reset` the accounting starts again;
// answers one row per opcode served since, in opcode order.
struct FwServiceReq {
	uint32_t reset;
	uint32_t reserved;
};
static_assert(sizeof(FwServiceReq) == 8);

struct FwServiceRow {
	uint16_t opcode;
	uint16_t reserved;
	uint32_t count;      // commands served
	uint64_t service_ns; // their summed service time
};
static_assert(sizeof(FwServiceRow) == 16);

// What fault rules name besides firmware commands. Verbs creations fail as
// the firmware command the driver sends for them: CREATE_CQ 0x400 (verbs and
// direct-verbs CQs), CREATE_QP 0x500, CREATE_MKEY 0x200 (memory
// registrations); a doorbell page as ALLOC_UAR 0x802 (op_mod: the page
// type, 0 write-combining, 1 non-cached).
constexpr uint16_t kFaultQueryEqn = 0x303;    // qor5dv_devx_query_eqn (op_mod: the vector)
constexpr uint16_t kFaultCqOverrun = 0xf001;  // a CQ's next completion finds it full (engines)

} // namespace qorsim
