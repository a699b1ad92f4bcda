// The wire protocol between qorsimd and its clients (the stand-in libqor5 and
// the host library). Every message is one SOCK_SEQPACKET record: a fixed
// header, then `len` payload bytes, with up to kMaxFds descriptors passed by
// SCM_RIGHTS. A payload larger than kMaxInline travels in a sealed memfd that
// is passed as the last descriptor (flag kFlagPayloadFd).
//
// A request sent on a session socket carries, as its first descriptor, the
// write end of a private reply channel; the daemon answers there. So several
// processes that hold copies of one session socket never read each other's
// replies, and the session lives until every copy is closed.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

namespace qorsim {

constexpr uint32_t kMagic = 0x4d495351; // "QSIM"
constexpr uint16_t kVersion = 1;
constexpr size_t kMaxInline = 60 * 1024;
constexpr size_t kMaxPayload = 16 * 1024 * 1024;
constexpr size_t kMaxFds = 8;
constexpr uint16_t kFlagPayloadFd = 1;

// Where clients find the daemon when QORSIM_SOCKET is not set. A leading '@'
// names a socket in the abstract namespace, which is private to each network
// namespace (so every sandboxed test has its own).
constexpr const char *kDefaultSocket = "@qorsim";
constexpr const char *kSocketEnv = "QORSIM_SOCKET";

enum class Msg : uint16_t {
	Reply = 0,
	// Connection set-up (first message of a connection).
	ListDevices = 1, // -> DeviceInfo[]
	Open = 2,        // OpenReq -> SessionInfo, fds: [async event descriptor]
	HostAttach = 3,  // -> nothing; the connection acts as the host
	// Device session.
	SessionQuery = 10, // -> SessionInfo, fds: [async event descriptor]
	GeneralCmd = 11,   // CmdReq + mailbox -> output mailbox
	ObjCreate = 12,    // CmdReq + mailbox -> ObjReply + output mailbox
	ObjQuery = 13,     // CmdReq(handle) + mailbox -> output mailbox
	ObjModify = 14,    // CmdReq(handle) + mailbox -> output mailbox
	ObjDestroy = 15,   // CmdReq(handle) -> nothing
	AllocPd = 16,      // -> PdReply
	DeallocPd = 17,    // PdReply -> nothing
	EventChannelCreate = 18, // -> ChannelReply, fds: [event descriptor]
	EventChannelDestroy = 19, // ChannelReply -> nothing
	EventSubscribe = 20,      // SubscribeReq + u16 event numbers -> nothing
	// Host session.
	HostListFunctions = 40, // -> FunctionInfo[]
	HostSetPower = 41,      // HostSetPowerReq
	HostSetNumVfs = 42,     // HostSetNumVfsReq
	HostSetBdf = 43,        // HostSetBdfReq
	HostInjectFault = 44,   // FaultSpec
	HostClearFaults = 45,
	// Host session: a function's registers, as its virtio driver sees them.
	HostReadRegs = 60, // HostFnReq -> HostRegs, then HostQueueRegs per queue
	HostWriteReg = 61, // HostWriteRegReq
	HostFlr = 62,      // HostFlrReq
	// Device session: memory the card reaches (verbs registrations, user
	// memory) and doorbell pages. The caller is the process that created the
	// request's reply channel.
	RegMr = 100,     // RegMrReq -> MrReply
	DeregMr = 101,   // MrReply -> nothing
	UmemReg = 102,   // UmemRegReq -> UmemReply
	UmemDereg = 103, // UmemReply -> nothing
	UarAlloc = 104,  // UarAllocReq -> UarReply, fds: [the page's memfd]
	UarFree = 105,   // UarReply -> nothing
	// Host session: the functions' host memory, and DMA through a card key (tests).
	HostMemAlloc = 120, // HostMemReq(vhca_id, len) -> HostMemReply
	HostMemFree = 121,  // HostMemReq(vhca_id, addr)
	HostMemRead = 122,  // HostMemReq(vhca_id, addr, len) -> bytes
	HostMemWrite = 123, // HostMemReq(vhca_id, addr, len) + bytes
	HostDma = 124,      // HostDmaReq (+ bytes to write) -> bytes read
	// Any session: the "qordevm" generic-netlink family, as the stand-in
	// libmnl interposer hands a NETLINK_GENERIC socket's datagram over.
	Genl = 140,              // GenlReq + datagram -> reply datagrams, each a u32 length then its bytes
	HostInjectNlFault = 141, // host session: NlFaultSpec
	// Device session: verbs CQs and QPs as the card's kernel driver makes
	// them, and the port and EQ queries (kernel/verbs.cc).
	CreateCq = 160,  // CreateCqReq -> CqReply, fds: [ring memfd, engine doorbell eventfd]
	DestroyCq = 161, // ObjHandleReq
	CreateQp = 162,  // CreateQpReq -> QpReply, fds: [ring memfd, engine doorbell eventfd]
	DestroyQp = 163, // ObjHandleReq
	ModifyQp = 164,  // ModifyQpReq -> QpAttrReply
	QueryQp = 165,   // ObjHandleReq -> QpAttrReply
	QueryPort = 166, // PortReq -> PortReply
	QueryEqn = 167,  // EqnReq -> EqnReply
};

struct Header {
	uint32_t magic;
	uint16_t version;
	uint16_t type;    // Msg
	uint32_t seq;
	int32_t result;   // replies: 0 or -errno
	uint32_t len;     // payload bytes
	uint16_t nfds;
	uint16_t flags;
};
static_assert(sizeof(Header) == 24);

constexpr size_t kNameLen = 64;
constexpr size_t kVuidLen = 128;

struct DeviceInfo {
	char name[kNameLen];
	uint8_t port;   // uplink port (0 or 1); 0xff for a bonded device
	uint8_t bond;
	uint16_t vhca_id;
	uint32_t reserved;
	uint64_t node_guid;
};
static_assert(sizeof(DeviceInfo) == 80);

struct OpenReq {
	char name[kNameLen];
	uint32_t flags; // QOR5DV_CONTEXT_FLAGS_*
	uint32_t reserved;
};

struct SessionInfo {
	DeviceInfo device;
	uint32_t flags;
	uint32_t session_id;
	uint32_t num_comp_vectors;
	uint32_t reserved;
};

struct CmdReq {
	uint64_t handle; // object commands: the object's handle
	uint32_t outlen; // output mailbox bytes wanted
	uint32_t reserved;
	// followed by the input mailbox
};

struct ObjReply {
	uint64_t handle;
	// followed by the output mailbox
};

struct PdReply {
	uint32_t pdn;
	uint32_t reserved;
};

struct ChannelReply {
	uint64_t channel;
};

struct SubscribeReq {
	uint64_t channel;
	uint64_t handle;  // object handle; 0: the device's own events
	uint64_t cookie;
	uint32_t num_events;
	uint32_t reserved;
	// followed by num_events u16 event numbers
};

struct RegMrReq {
	uint64_t addr;
	uint64_t length;
	uint64_t iova;
	uint32_t pdn;
	uint32_t access; // verbs access flags
};

struct MrReply {
	uint32_t lkey;
	uint32_t rkey;
};

struct UmemRegReq {
	uint64_t addr;
	uint64_t size;
	uint32_t access; // verbs access flags (1: local write)
	uint32_t reserved;
};

struct UmemReply {
	uint32_t umem_id;
	uint32_t reserved;
};

// Doorbell-page kinds.
enum : uint32_t { kUarWriteCombining = 0, kUarNonCached = 1 };

struct UarAllocReq {
	uint32_t type; // kUar*
	uint32_t reserved;
};

struct UarReply {
	uint32_t page_id;
	uint32_t nc; // the page is the non-cached kind
};

struct HostMemReq {
	uint16_t vhca_id;
	uint16_t reserved[3];
	uint64_t addr;
	uint64_t len;
};

struct HostMemReply {
	uint64_t addr;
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

// Verbs CQs and QPs. The card makes each one's rings in a memfd that both
// map (layout in wqe.h; offsets in the reply).
enum : uint32_t { kCqIgnoreOverrun = 1 };

struct CreateCqReq {
	uint32_t cqe;         // entries wanted
	uint32_t comp_vector;
	uint64_t channel;     // event channel of completion events; 0: none
	uint32_t cqe_size;    // 64 or 128
	uint32_t flags;       // kCq*
};

struct CqReply {
	uint64_t handle;
	uint32_t cqn;
	uint32_t cqe_cnt;     // entries made (a power of two)
	uint32_t cqe_size;
	uint32_t reserved;
	uint64_t ring_bytes;  // of the memfd
	uint64_t dbr_off;     // doorbell record
	uint64_t uar_off;     // the CQ's doorbell page (arm doorbell at 0x20)
};

struct CreateQpReq {
	uint32_t pdn;
	uint32_t send_cqn;
	uint32_t recv_cqn;
	uint32_t qp_type;     // verbs numbering; RC only
	uint32_t max_send_wr;
	uint32_t max_recv_wr;
	uint32_t max_send_sge;
	uint32_t max_recv_sge;
	uint32_t max_inline_data;
	uint32_t sq_sig_all;
};

struct QpReply {
	uint64_t handle;
	uint32_t qpn;
	uint32_t sq_wqe_cnt;  // send building blocks of 64 bytes
	uint32_t rq_wqe_cnt;
	uint32_t rq_stride;
	uint32_t max_send_wr; // the capabilities made
	uint32_t max_recv_wr;
	uint32_t max_send_sge;
	uint32_t max_recv_sge;
	uint32_t max_inline_data;
	uint32_t reserved;
	uint64_t ring_bytes;
	uint64_t rq_off;
	uint64_t sq_off;
	uint64_t dbr_off;
	uint64_t uar_off;     // the QP's doorbell page (send doorbell register at 0x800)
};

struct ObjHandleReq {
	uint64_t handle;
};

// ibv_modify_qp's attributes (verbs numbering and mask bits).
struct ModifyQpReq {
	uint64_t handle;
	uint32_t attr_mask;
	uint32_t qp_state;
	uint32_t cur_qp_state;
	uint32_t path_mtu;
	uint32_t qp_access_flags;
	uint32_t dest_qp_num;
	uint32_t rq_psn;
	uint32_t sq_psn;
	uint16_t pkey_index;
	uint8_t port_num;
	uint8_t max_rd_atomic;
	uint8_t max_dest_rd_atomic;
	uint8_t min_rnr_timer;
	uint8_t timeout;
	uint8_t retry_cnt;
	uint8_t rnr_retry;
	uint8_t reserved[7];
};

struct QpAttrReply {
	uint32_t state;
	uint32_t path_mtu;
	uint32_t qp_access_flags;
	uint32_t dest_qp_num;
	uint32_t rq_psn;
	uint32_t sq_psn;
	uint8_t port_num;
	uint8_t max_rd_atomic;
	uint8_t max_dest_rd_atomic;
	uint8_t min_rnr_timer;
	uint8_t timeout;
	uint8_t retry_cnt;
	uint8_t rnr_retry;
	uint8_t reserved;
};

struct PortReq {
	uint32_t port;
	uint32_t reserved;
};

struct PortReply {
	uint32_t state;       // verbs numbering
	uint32_t max_mtu;
	uint32_t active_mtu;
	uint32_t max_msg_sz;
	uint32_t gid_tbl_len;
	uint16_t pkey_tbl_len;
	uint8_t link_layer;   // verbs numbering
	uint8_t flags;        // verbs port flags (GRH required)
};

struct EqnReq {
	uint32_t vector;
	uint32_t reserved;
};

struct EqnReply {
	uint32_t eqn;
	uint32_t reserved;
};

// One event as read from an event descriptor: this header, then `len` bytes.
struct EventRecord {
	uint64_t cookie;
	uint16_t event_num;
	uint16_t reserved;
	uint32_t len;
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

// The next `count` commands that match fail with `status`, `syndrome` and the
// caller sees `err` (an errno value; 0 means EIO).
struct FaultSpec {
	uint16_t opcode;
	uint16_t obj_type;
	uint8_t match_opcode;
	uint8_t match_obj_type;
	uint8_t status;
	uint8_t reserved;
	uint32_t syndrome;
	int32_t err;
	uint32_t count;
};

// The simulated "qordevm" family's id: above the kernel's highest
// generic-netlink id (1023), so it never names a real family.
constexpr uint16_t kQordevmFamilyId = 0x5a1;

// A datagram sent on a NETLINK_GENERIC socket, with what the socket's
// options make of the answer.
struct GenlReq {
	uint32_t portid; // the socket's port id: every reply carries it
	uint32_t flags;  // kGenlCapAck, kGenlExtAck
	// followed by the datagram
};
constexpr uint32_t kGenlCapAck = 1; // NETLINK_CAP_ACK: error messages do not echo the request
constexpr uint32_t kGenlExtAck = 2; // NETLINK_EXT_ACK: extended-ACK attributes

// The next `count` requests of the family that match (any when match_cmd is
// 0) fail with `err` (an errno value) and the extended-ACK text `msg`; with
// err 0 they succeed and their ACK carries `msg` as a warning.
struct NlFaultSpec {
	uint8_t cmd;
	uint8_t match_cmd;
	uint16_t reserved;
	int32_t err;
	uint32_t count;
	char msg[128];
};
static_assert(sizeof(NlFaultSpec) == 140);

// One received message with the descriptors it carried (owned).
struct Message {
	Header hdr{};
	std::vector<uint8_t> payload;
	std::vector<int> fds;

	Message() = default;
	Message(const Message &) = delete;
	Message &operator=(const Message &) = delete;
	Message(Message &&o) noexcept;
	Message &operator=(Message &&o) noexcept;
	~Message();
	// Takes descriptor i out of the message (-1 when absent).
	int take_fd(size_t i);
};

// Sends one message. Returns 0 or -errno.
int send_msg(int sock, Msg type, uint32_t seq, int32_t result, const void *payload, size_t len,
	     const int *fds = nullptr, size_t nfds = 0);
// Receives one message. Returns 1, 0 at end of stream, or -errno. A malformed
// message (bad magic, version, length or descriptor count) gives -EPROTO and
// its descriptors are closed.
int recv_msg(int sock, Message &msg);

// Connects to the daemon at `path` (see kDefaultSocket); null: QORSIM_SOCKET or
// the default. Returns the connected descriptor or -errno.
int connect_daemon(const char *path = nullptr);
// Fills a sockaddr for `path`; returns its length or -EINVAL.
struct SockAddr {
	uint8_t storage[112];
	unsigned len;
};
int make_addr(const std::string &path, SockAddr &addr);
std::string socket_path(const char *path);

// One request/reply round trip on a session socket: a private reply channel is
// created for it. Returns 0 or -errno (transport failures); the daemon's
// result is in reply.hdr.result.
int call(int sock, Msg type, const void *payload, size_t len, Message &reply,
	 const int *fds = nullptr, size_t nfds = 0);

template <typename T>
void append(std::vector<uint8_t> &buf, const T &v)
{
	const uint8_t *p = reinterpret_cast<const uint8_t *>(&v);
	buf.insert(buf.end(), p, p + sizeof(T));
}

} // namespace qorsim
