// The wire protocol between qorsimd and its clients (the stand-in libqor5 and
// the host library): framing, descriptors, the message numbers. Every
// message is one SOCK_SEQPACKET record: a fixed header, then `len` payload
// bytes, with up to kMaxFds descriptors passed by SCM_RIGHTS. A payload
// larger than kMaxInline travels in a sealed memfd that is passed as the last
// descriptor (flag kFlagPayloadFd).
//
// A request sent on a session socket carries, as its first descriptor, the
// write end of a private reply channel; the daemon answers there. So several
// processes that hold copies of one session socket never read each other's
// replies, and the session lives until every copy is closed. A client that
// alone uses its socket (the host library in the process that opened it)
// may instead flag its request kFlagDirectReply and carry no reply channel:
// the daemon answers on the session socket itself, with the request's
// sequence number (call_direct), and no socket pair is made per call.
//
// The payloads are defined per facet, next to nothing else: session.h
// (connection set-up), device.h (firmware commands, objects, PDs, event
// channels), mem.h (registrations, user memory, doorbell pages), verbs.h
// (verbs CQs and QPs, port, EQs), host.h (the host's side), genl.h (the
// "qordevm" netlink family), accel.h (the accelerator), steer.h (direct-rule
// steering and the wire). Each facet of the daemon serves its messages from a
// table of its own (daemon/msg_table.h), which sets each message's exact or
// least size.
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
constexpr uint16_t kFlagDirectReply = 2; // requests: answer on the session socket

// Where clients find the daemon when QORSIM_SOCKET is not set. A leading '@'
// names a socket in the abstract namespace, which is private to each network
// namespace (so every sandboxed test has its own).
constexpr const char *kDefaultSocket = "@qorsim";
constexpr const char *kSocketEnv = "QORSIM_SOCKET";

// Names and VUIDs on the wire (NUL-padded).
constexpr size_t kNameLen = 64;
constexpr size_t kVuidLen = 128;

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
	HostCensus = 46,        // -> CensusRow[]
	// Host session: a function's registers, as its virtio driver sees them.
	HostReadRegs = 60, // HostFnReq -> HostRegs, then HostQueueRegs per queue
	HostWriteReg = 61, // HostWriteRegReq
	HostFlr = 62,      // HostFlrReq
	HostKick = 63,     // HostKickReq: a queue notification
	HostReadMsix = 64, // HostMsixReq -> u64: MSI-X messages the function got on the vector
	HostEngineMap = 65,   // HostEngineReq -> HostEngineReply, fds: [doorbell area, eventfd]
	HostMsixEventfd = 66, // HostMsixReq -> nothing, fds: [eventfd counting the vector's messages]
	HostPortEvent = 67,   // HostPortEventReq -> HostPortEventReply: a vport's port event on a device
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
	HostMemMap = 125,     // HostFnReq -> HostMemMapReply, fds: [memory memfd, host page memfd]
	HostMemRegions = 126, // HostFnReq -> u64 mem_gen, HostMemRegion[]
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
	QueryVport = 168, // PortReq -> VportReply: the vport behind a port number of a port event
	// The accelerator facet (accel/accel.cc; payloads in accel.h). Any session:
	AccelAppCreate = 200,   // AccelAppCreateReq -> AccelAppReply
	AccelAppDestroy = 201,  // AccelAppReq
	AccelAppHwModel = 202,  // AccelAppReq(app, model)
	AccelFuncRegister = 203, // AccelFuncRegisterReq -> AccelFuncReply
	AccelVersion = 204,      // AccelVersionReq -> AccelU64Reply(0 compatible, 1 not)
	// Device session: processes of the session's device.
	AccelProcessCreate = 210,  // AccelProcessCreateReq -> AccelProcessReply
	AccelProcessDestroy = 211, // AccelProcReq
	AccelErrHandlerSet = 212,  // AccelProcReq(obj = function)
	AccelMemAlloc = 213,       // AccelProcReq(a = size, b = alignment) -> AccelU64Reply(daddr)
	AccelMemFree = 214,        // AccelProcReq(a = daddr)
	AccelMemSet = 215,         // AccelProcReq(a = daddr, b = size, c = byte)
	AccelMemWrite = 216,       // AccelProcReq(a = daddr, b = size) + bytes
	AccelMemRead = 217,        // AccelProcReq(a = daddr, b = size) -> bytes
	AccelMkeyCreate = 218,     // AccelProcReq(obj = pdn, a = daddr, b = len, c = access) -> AccelU64Reply(key)
	AccelMkeyDestroy = 219,    // AccelProcReq(obj = key)
	AccelCall = 220,           // AccelCallReq -> AccelCallReply
	AccelCmdqCreate = 221,     // AccelCmdqCreateReq -> AccelU64Reply(queue)
	AccelCmdqTask = 222,       // AccelCallReq(func, arg; tls_daddr = queue)
	AccelCmdqPending = 223,    // AccelProcReq(obj = queue) -> AccelU64Reply(calls not ended)
	AccelCmdqDestroy = 224,    // AccelProcReq(obj = queue)
	AccelErrStatus = 225,      // AccelProcReq -> AccelU64Reply(status)
	AccelDump = 226,           // AccelProcReq(obj = kAccelDump*) -> the file's bytes
	AccelHandlerCreate = 227,  // AccelHandlerReq -> AccelU64Reply(thread id)
	AccelHandlerRun = 228,     // AccelHandlerReq(thread, arg)
	AccelHandlerDestroy = 229, // AccelHandlerReq(thread)
	AccelCqBind = 230,         // AccelProcReq(obj = CQ number, a = element type, b = thread or EQ)
	AccelCqUnbind = 231,       // AccelProcReq(obj = CQ number)
	AccelQpState = 232,        // AccelProcReq(obj = QP number) -> AccelU64Reply(state, verbs numbering)
	AccelUarExtend = 233,      // AccelProcReq(a = function id): the process UAR extended to that function
	AccelUarUnextend = 234,    // AccelProcReq(a = function id): one extension ended
	// Host session.
	HostAccelFault = 240,      // AccelFaultSpec
	HostSfKernel = 241,        // SfKernelReq -> SfKernelStats
	HostFwService = 242,       // FwServiceReq -> FwServiceRow per opcode served
	HostAccelTable = 243,      // -> AccelTableRow[]
	HostAccelRuns = 244,       // AccelRunsReq -> u64: runs of the named device function
	// Device session: receive steering by direct rules (proto/steer.h).
	DrDomainCreate = 250,   // DrDomainReq -> DrReply
	DrDomainDestroy = 251,  // DrHandleReq
	DrTableCreate = 252,    // DrTableReq -> DrReply
	DrTableDestroy = 253,   // DrHandleReq
	DrMatcherCreate = 254,  // DrMatcherReq + mask bytes -> DrReply
	DrMatcherDestroy = 255, // DrHandleReq
	DrRuleCreate = 256,     // DrRuleReq + value bytes -> DrReply
	DrRuleDestroy = 257,    // DrHandleReq
	// Host session: the wire of a device's port.
	HostWireInject = 260,   // HostWireReq + frame -> HostWireReply
	HostRqArrivals = 261,   // HostRqReq -> u64: frames that landed on the RQ
	HostSteerObjects = 262, // HostWireReq -> HostSteerObjectsReply
	HostWireBurst = 263,    // HostWireBurstReq + records {le32 len, frame} -> HostWireBurstReply
	HostWireRead = 264,     // HostWireReadReq -> HostWireReadReply + records {le32 len, frame}
	HostVirtqStats = 265,   // HostVirtqStatsReq -> HostVirtqStatsReply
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

// Sends one message (`flags`: kFlagDirectReply or 0). Returns 0 or -errno.
int send_msg(int sock, Msg type, uint32_t seq, int32_t result, const void *payload, size_t len,
	     const int *fds = nullptr, size_t nfds = 0, uint16_t flags = 0);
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

// One round trip on a session socket that only the caller uses (one call at
// a time): the request flagged kFlagDirectReply, the reply read from the
// socket itself and matched by `seq`. Returns 0 or -errno as call() does.
int call_direct(int sock, uint32_t seq, Msg type, const void *payload, size_t len, Message &reply,
		const int *fds = nullptr, size_t nfds = 0);

template <typename T>
void append(std::vector<uint8_t> &buf, const T &v)
{
	const uint8_t *p = reinterpret_cast<const uint8_t *>(&v);
	buf.insert(buf.end(), p, p + sizeof(T));
}

} // namespace qorsim
