// Every message the daemon serves, as its clients send it: the session that
// may send it and the payload's size (exactly a fixed part, or at least a
// fixed part followed by a variable one). The message-table tests check the
// daemon's tables against this list and send each message a byte short (and
// a byte long where the size is exact).
#pragma once

#include <cstddef>

#include "qorsim/proto.h"

namespace qorsim_test {

// Sets down the daemon's protocol as clients use it, one row per message, so that tests can hold
// the daemon's own tables against a separate account. A row ties a message number to a kind of
// sender and a payload size, which is either the whole payload or the least it may be. The index
// test walks kAll in both directions: each row must be found in the daemon with the same values,
// and each message the daemon serves must have a row here. Adding or changing a message therefore
// means editing both sides.
enum class From {
	// Such a row must match an any-role entry in the daemon; an entry limited to one role would
	// fail the comparison. The accelerator's application messages are here, while its process
	// messages need a device session.
	Any,    // every session
	// Open and HostAttach are its two rows. The index test matches it with Session::Role::None.
	New,    // a connection that is no session yet
	Device, // a device session
	// A message's name does not settle its sender: HostAttach comes from a new connection, not
	// from a host session. role_of() in the index test reaches this value through its default
	// branch, so a new enumerator without a branch of its own would be taken for a host session.
	Host,   // a host session
};

// One expected entry. The number finds the daemon's entry, and the name, sender, size and kind of
// size are then compared with it one by one, so a failure tells which of them differs.
struct MsgCase {
	// Compared as text with the name in the daemon's table, so a rename has to be made in both
	// places. It also labels the failing row in the test's trace.
	const char *name;
	// The lookup key. The index test narrows it to 16 bits, as it does when it fills in a message
	// header, so values have to fit in that width.
	qorsim::Msg type;
	From from;
	// Written as sizeof a protocol struct, or 0 where an exact payload must be empty. A field
	// added to a struct moves this value along, so what a mismatch shows is a daemon entry built
	// on another size. Structs shared by many messages, such as AccelProcReq, cannot be told apart
	// this way. A few rows use a reply struct as the request: DeallocPd sends a PdReply.
	size_t size;
	// HostMemRead and HostMemWrite share HostMemReq, yet only the write may be longer than the
	// struct. For such a row the list gives just the minimum; how long the variable part must be
	// is not expressed here.
	bool exact; // false: at least `size` bytes
};

namespace msg_cases {

using namespace qorsim;
// Named values let the last column of a row read as a word, where a bare true or false would say
// little.
constexpr bool kExact = true, kAtLeast = false;

// Row order carries no meaning, because the index test looks messages up by number. `inline` gives
// all files that include this header one shared array. It sits in a namespace of its own so that
// the using directive above does not spill into qorsim_test; the using declaration at the end
// brings out kAll alone.
inline constexpr MsgCase kAll[] = {
	// Connection set-up.
	{"ListDevices", Msg::ListDevices, From::Any, 0, kExact},
	{"Open", Msg::Open, From::New, sizeof(OpenReq), kExact},
	{"HostAttach", Msg::HostAttach, From::New, 0, kExact},
	// Device session: firmware commands, objects, PDs, event channels.
	{"SessionQuery", Msg::SessionQuery, From::Device, 0, kExact},
	{"GeneralCmd", Msg::GeneralCmd, From::Device, sizeof(CmdReq), kAtLeast},
	{"ObjCreate", Msg::ObjCreate, From::Device, sizeof(CmdReq), kAtLeast},
	{"ObjQuery", Msg::ObjQuery, From::Device, sizeof(CmdReq), kAtLeast},
	{"ObjModify", Msg::ObjModify, From::Device, sizeof(CmdReq), kAtLeast},
	{"ObjDestroy", Msg::ObjDestroy, From::Device, sizeof(CmdReq), kExact},
	{"AllocPd", Msg::AllocPd, From::Device, 0, kExact},
	{"DeallocPd", Msg::DeallocPd, From::Device, sizeof(PdReply), kExact},
	{"EventChannelCreate", Msg::EventChannelCreate, From::Device, 0, kExact},
	{"EventChannelDestroy", Msg::EventChannelDestroy, From::Device, sizeof(ChannelReply), kExact},
	{"EventSubscribe", Msg::EventSubscribe, From::Device, sizeof(SubscribeReq), kAtLeast},
	// Device session: memory.
	{"RegMr", Msg::RegMr, From::Device, sizeof(RegMrReq), kAtLeast},
	{"DeregMr", Msg::DeregMr, From::Device, sizeof(MrReply), kExact},
	{"UmemReg", Msg::UmemReg, From::Device, sizeof(UmemRegReq), kAtLeast},
	{"UmemDereg", Msg::UmemDereg, From::Device, sizeof(UmemReply), kExact},
	{"UarAlloc", Msg::UarAlloc, From::Device, sizeof(UarAllocReq), kExact},
	{"UarFree", Msg::UarFree, From::Device, sizeof(UarReply), kExact},
	// Device session: verbs.
	{"CreateCq", Msg::CreateCq, From::Device, sizeof(CreateCqReq), kExact},
	{"DestroyCq", Msg::DestroyCq, From::Device, sizeof(ObjHandleReq), kExact},
	{"CreateQp", Msg::CreateQp, From::Device, sizeof(CreateQpReq), kExact},
	{"DestroyQp", Msg::DestroyQp, From::Device, sizeof(ObjHandleReq), kExact},
	{"ModifyQp", Msg::ModifyQp, From::Device, sizeof(ModifyQpReq), kExact},
	{"QueryQp", Msg::QueryQp, From::Device, sizeof(ObjHandleReq), kExact},
	{"QueryPort", Msg::QueryPort, From::Device, sizeof(PortReq), kExact},
	{"QueryEqn", Msg::QueryEqn, From::Device, sizeof(EqnReq), kExact},
	{"QueryVport", Msg::QueryVport, From::Device, sizeof(PortReq), kExact},
	// Device session: direct-rule steering.
	{"DrDomainCreate", Msg::DrDomainCreate, From::Device, sizeof(DrDomainReq), kExact},
	{"DrDomainDestroy", Msg::DrDomainDestroy, From::Device, sizeof(DrHandleReq), kExact},
	{"DrTableCreate", Msg::DrTableCreate, From::Device, sizeof(DrTableReq), kExact},
	{"DrTableDestroy", Msg::DrTableDestroy, From::Device, sizeof(DrHandleReq), kExact},
	{"DrMatcherCreate", Msg::DrMatcherCreate, From::Device, sizeof(DrMatcherReq), kAtLeast},
	{"DrMatcherDestroy", Msg::DrMatcherDestroy, From::Device, sizeof(DrHandleReq), kExact},
	{"DrRuleCreate", Msg::DrRuleCreate, From::Device, sizeof(DrRuleReq), kAtLeast},
	{"DrRuleDestroy", Msg::DrRuleDestroy, From::Device, sizeof(DrHandleReq), kExact},
	// The "qordevm" netlink family.
	{"Genl", Msg::Genl, From::Any, sizeof(GenlReq), kAtLeast},
	{"HostInjectNlFault", Msg::HostInjectNlFault, From::Host, sizeof(NlFaultSpec), kExact},
	// Host session.
	{"HostListFunctions", Msg::HostListFunctions, From::Host, 0, kExact},
	{"HostSetPower", Msg::HostSetPower, From::Host, sizeof(HostSetPowerReq), kExact},
	{"HostSetNumVfs", Msg::HostSetNumVfs, From::Host, sizeof(HostSetNumVfsReq), kExact},
	{"HostSetBdf", Msg::HostSetBdf, From::Host, sizeof(HostSetBdfReq), kExact},
	{"HostInjectFault", Msg::HostInjectFault, From::Host, sizeof(FaultSpec), kExact},
	{"HostClearFaults", Msg::HostClearFaults, From::Host, 0, kExact},
	{"HostCensus", Msg::HostCensus, From::Host, 0, kExact},
	{"HostReadRegs", Msg::HostReadRegs, From::Host, sizeof(HostFnReq), kExact},
	{"HostWriteReg", Msg::HostWriteReg, From::Host, sizeof(HostWriteRegReq), kExact},
	{"HostFlr", Msg::HostFlr, From::Host, sizeof(HostFlrReq), kExact},
	{"HostKick", Msg::HostKick, From::Host, sizeof(HostKickReq), kExact},
	{"HostReadMsix", Msg::HostReadMsix, From::Host, sizeof(HostMsixReq), kExact},
	{"HostEngineMap", Msg::HostEngineMap, From::Host, sizeof(HostEngineReq), kExact},
	{"HostMsixEventfd", Msg::HostMsixEventfd, From::Host, sizeof(HostMsixReq), kExact},
	{"HostSfKernel", Msg::HostSfKernel, From::Host, sizeof(SfKernelReq), kExact},
	{"HostFwService", Msg::HostFwService, From::Host, sizeof(FwServiceReq), kExact},
	{"HostPortEvent", Msg::HostPortEvent, From::Host, sizeof(HostPortEventReq), kExact},
	{"HostMemAlloc", Msg::HostMemAlloc, From::Host, sizeof(HostMemReq), kExact},
	{"HostMemFree", Msg::HostMemFree, From::Host, sizeof(HostMemReq), kExact},
	{"HostMemRead", Msg::HostMemRead, From::Host, sizeof(HostMemReq), kExact},
	{"HostMemMap", Msg::HostMemMap, From::Host, sizeof(HostFnReq), kExact},
	{"HostMemRegions", Msg::HostMemRegions, From::Host, sizeof(HostFnReq), kExact},
	{"HostMemWrite", Msg::HostMemWrite, From::Host, sizeof(HostMemReq), kAtLeast},
	{"HostDma", Msg::HostDma, From::Host, sizeof(HostDmaReq), kAtLeast},
	{"HostWireInject", Msg::HostWireInject, From::Host, sizeof(HostWireReq), kAtLeast},
	{"HostRqArrivals", Msg::HostRqArrivals, From::Host, sizeof(HostRqReq), kExact},
	{"HostSteerObjects", Msg::HostSteerObjects, From::Host, sizeof(HostWireReq), kExact},
	{"HostWireBurst", Msg::HostWireBurst, From::Host, sizeof(HostWireBurstReq), kAtLeast},
	{"HostWireRead", Msg::HostWireRead, From::Host, sizeof(HostWireReadReq), kExact},
	{"HostVirtqStats", Msg::HostVirtqStats, From::Host, sizeof(HostVirtqStatsReq), kExact},
	// The accelerator: applications from any session, processes on the device session.
	{"AccelAppCreate", Msg::AccelAppCreate, From::Any, sizeof(AccelAppCreateReq), kExact},
	{"AccelAppDestroy", Msg::AccelAppDestroy, From::Any, sizeof(AccelAppReq), kExact},
	{"AccelAppHwModel", Msg::AccelAppHwModel, From::Any, sizeof(AccelAppReq), kExact},
	{"AccelFuncRegister", Msg::AccelFuncRegister, From::Any, sizeof(AccelFuncRegisterReq), kExact},
	{"AccelVersion", Msg::AccelVersion, From::Any, sizeof(AccelVersionReq), kExact},
	{"AccelProcessCreate", Msg::AccelProcessCreate, From::Device, sizeof(AccelProcessCreateReq), kExact},
	{"AccelProcessDestroy", Msg::AccelProcessDestroy, From::Device, sizeof(AccelProcReq), kExact},
	{"AccelErrHandlerSet", Msg::AccelErrHandlerSet, From::Device, sizeof(AccelProcReq), kExact},
	{"AccelMemAlloc", Msg::AccelMemAlloc, From::Device, sizeof(AccelProcReq), kExact},
	{"AccelMemFree", Msg::AccelMemFree, From::Device, sizeof(AccelProcReq), kExact},
	{"AccelMemSet", Msg::AccelMemSet, From::Device, sizeof(AccelProcReq), kExact},
	{"AccelMemWrite", Msg::AccelMemWrite, From::Device, sizeof(AccelProcReq), kAtLeast},
	{"AccelMemRead", Msg::AccelMemRead, From::Device, sizeof(AccelProcReq), kExact},
	{"AccelMkeyCreate", Msg::AccelMkeyCreate, From::Device, sizeof(AccelProcReq), kExact},
	{"AccelMkeyDestroy", Msg::AccelMkeyDestroy, From::Device, sizeof(AccelProcReq), kExact},
	{"AccelCall", Msg::AccelCall, From::Device, sizeof(AccelCallReq), kExact},
	{"AccelCmdqCreate", Msg::AccelCmdqCreate, From::Device, sizeof(AccelCmdqCreateReq), kExact},
	{"AccelCmdqTask", Msg::AccelCmdqTask, From::Device, sizeof(AccelCallReq), kExact},
	{"AccelCmdqPending", Msg::AccelCmdqPending, From::Device, sizeof(AccelProcReq), kExact},
	{"AccelCmdqDestroy", Msg::AccelCmdqDestroy, From::Device, sizeof(AccelProcReq), kExact},
	{"AccelErrStatus", Msg::AccelErrStatus, From::Device, sizeof(AccelProcReq), kExact},
	{"AccelDump", Msg::AccelDump, From::Device, sizeof(AccelProcReq), kExact},
	{"AccelHandlerCreate", Msg::AccelHandlerCreate, From::Device, sizeof(AccelHandlerReq), kExact},
	{"AccelHandlerRun", Msg::AccelHandlerRun, From::Device, sizeof(AccelHandlerReq), kExact},
	{"AccelHandlerDestroy", Msg::AccelHandlerDestroy, From::Device, sizeof(AccelHandlerReq), kExact},
	{"AccelCqBind", Msg::AccelCqBind, From::Device, sizeof(AccelProcReq), kExact},
	{"AccelCqUnbind", Msg::AccelCqUnbind, From::Device, sizeof(AccelProcReq), kExact},
	{"AccelQpState", Msg::AccelQpState, From::Device, sizeof(AccelProcReq), kExact},
	{"AccelUarExtend", Msg::AccelUarExtend, From::Device, sizeof(AccelProcReq), kExact},
	{"AccelUarUnextend", Msg::AccelUarUnextend, From::Device, sizeof(AccelProcReq), kExact},
	{"HostAccelFault", Msg::HostAccelFault, From::Host, sizeof(AccelFaultSpec), kExact},
	{"HostAccelTable", Msg::HostAccelTable, From::Host, 0, kExact},
	{"HostAccelRuns", Msg::HostAccelRuns, From::Host, sizeof(AccelRunsReq), kExact},
};

} // namespace msg_cases

using msg_cases::kAll;

} // namespace qorsim_test
