// The accelerator facet: applications and their entry points, processes with
// their device memory, memory keys over it, command queues, synchronous
// calls, error status and dumps (the stand-in libzembra), and the host's
// fault rules for the accelerator.
#pragma once

#include <cstddef>
#include <cstdint>

#include "qorsim/proto/wire.h"

namespace qorsim {

constexpr size_t kAccelUnpackNameLen = 128;
constexpr size_t kAccelMaxArg = 64;
constexpr size_t kAccelMaxWorkers = 64;
constexpr size_t kAccelMaxBatch = 256;

// Any session (libzembra opens a connection of its own for applications).
// The runtime's version check: the SDK version the caller was built for.
struct AccelVersionReq {
	uint32_t version;
	uint32_t reserved;
}; // -> AccelU64Reply: 0 compatible, 1 incompatible
struct AccelAppCreateReq {
	char name[kNameLen];
	uint64_t os_version;
	uint64_t image_size;
	uint8_t elf_header[64]; // the image's first bytes (image_size >= 64), else zero
};
struct AccelAppReply {
	uint32_t app;
	uint32_t reserved;
};
struct AccelAppReq {
	uint32_t app;
	uint32_t value; // AccelAppHwModel: the model
};
struct AccelFuncRegisterReq {
	uint32_t app;
	uint32_t arg_size;
	char name[kNameLen];
	char unpack[kAccelUnpackNameLen];
};
struct AccelFuncReply {
	uint32_t func;
	uint32_t reserved;
};

// Device session: processes.
struct AccelProcessCreateReq {
	uint32_t app;
	uint32_t pdn;
	uint32_t en_pcc;
	uint32_t reserved;
	char name[kNameLen];
};
struct AccelProcessReply {
	uint32_t process;
	uint32_t vhca_id;   // the UAR's extended id
	uint64_t heap_base; // device address
	uint64_t heap_size;
	uint32_t heap_umem; // user memory over the heap: CQs and QPs in device memory are built on it
	uint32_t reserved;
};
// Most process messages: the process and up to four values.
struct AccelProcReq {
	uint32_t process;
	uint32_t obj;       // a command queue, a function, a key
	uint64_t a, b, c;
};
// AccelCall: the function, its thread-local record and affinity, the argument.
struct AccelCallReq {
	uint32_t process;
	uint32_t func;
	uint64_t tls_daddr;
	uint32_t affinity_type;
	uint32_t affinity_id;
	uint32_t arg_len;
	uint32_t reserved;
	uint8_t arg[kAccelMaxArg];
};
struct AccelCallReply {
	uint64_t result;
};
struct AccelCmdqCreateReq {
	uint32_t process;
	uint32_t workers;
	uint32_t batch_size;
	uint32_t state;
	uint32_t set_workers_tls;
	uint32_t reserved;
	uint64_t tls_daddr[kAccelMaxWorkers];
};
// Event handlers: created on a firmware thread object of the session (its
// id is the handler's thread id), then run with an argument on every event
// of the CQs bound to the thread.
struct AccelHandlerReq {
	uint32_t process;
	uint32_t func;
	uint64_t thread_handle; // create: the thread object's handle
	uint64_t tls_daddr;
	uint32_t thread;        // run, destroy: the thread id
	uint32_t continuable;
	uint32_t affinity_type;
	uint32_t affinity_id;
	char name[16];
	uint32_t arg_len;
	uint32_t reserved;
	uint8_t arg[kAccelMaxArg];
};
// CQ element types as the runtime numbers them.
enum : uint32_t { kAccelCqThread = 0, kAccelCqPlain = 8, kAccelCqEmulatedEq = 9 };

struct AccelU64Reply {
	uint64_t value;
};

// Kinds of core dump the daemon writes.
enum : uint32_t { kAccelDumpCore = 0, kAccelDumpCrash = 1 };

// Host session: the accelerator's fault rules.
enum : uint32_t {
	kAccelFaultAlloc = 1,  // the next `count` device-memory allocations fail (-ENOMEM)
	kAccelFaultUnpack = 2, // the next `count` registrations of unpack name `name` are refused (-ENOENT)
	kAccelFaultClear = 3,  // clears every rule (held command-queue tasks go on)
	kAccelFaultHoldCmdq = 4,    // command-queue tasks wait, queued, until RELEASE_CMDQ
	kAccelFaultReleaseCmdq = 5, // the held tasks run
	kAccelFaultTaskAdd = 6,     // the next `count` command-queue tasks are refused (-EBUSY)
	kAccelFaultVersion = 7,     // the next `count` runtime version checks answer incompatible
	kAccelFaultProcess = 8,     // the next `count` process creations fail (-ENOMEM)
	kAccelFaultQpError = 9,     // QP `qpn` of a process goes to ERR, as after an error the card found
};
struct AccelFaultSpec {
	uint32_t kind;
	uint32_t count;
	char name[kAccelUnpackNameLen];
	uint32_t skip; // ALLOC: allocations that still succeed before the first failure
	uint32_t qpn;  // QP_ERROR
};

// Host session: what the processes hold, one row per event handler and per
// QP on a process's memory (HostAccelTable's reply is an array of them).
enum : uint32_t { kAccelRowHandler = 0, kAccelRowQp = 1 };
struct AccelTableRow {
	uint32_t kind;    // kAccelRow*
	uint32_t process; // the process's id
	uint32_t id;      // handler: its thread's id; QP: its number
	uint32_t value;   // handler: its execution unit; QP: its state (verbs numbering)
	uint32_t remote;  // QP: the remote QP number
	uint32_t flags;   // handler: kAccelRowStarted; QP: kAccelRowLoopback
	char name[32];    // handler: its name (cut to 31 bytes)
};
enum : uint32_t { kAccelRowStarted = 1, kAccelRowLoopback = 1 };

// Host session: how often device functions of that name ran to their end
// (or fault) in the processes open now, whatever started them (a command
// queue's task, a call, an event handler).
struct AccelRunsReq {
	char name[kAccelUnpackNameLen]; // NUL-terminated
};

} // namespace qorsim
