// The firmware facet: commands decoded from big-endian mailboxes through a
// table keyed by opcode, general objects through a table keyed by object type.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>

#include "model/card.h"
#include "qorsim/bits.h"

namespace qorsim {

// Firmware status values (output byte 0).
enum FwStatus : uint8_t {
	kStatusOk = 0x00,
	kStatusBadOp = 0x02,
	kStatusBadParam = 0x03,
	kStatusBadSysState = 0x04,
	kStatusBadResource = 0x05,
	kStatusResourceBusy = 0x06,
	kStatusExceedLim = 0x08,
	kStatusBadResState = 0x09,
	kStatusBadIndex = 0x0a,
	kStatusNoResources = 0x0f,
	kStatusBadInputLen = 0x50,
	kStatusBadOutputLen = 0x51,
};

// Opcodes the card answers so far.
enum FwOpcode : uint16_t {
	kOpQueryHcaCap = 0x100,
	kOpQueryNicVportContext = 0x754,
	kOpQueryEmulatedFunctionsInfo = 0xb03,
	kOpHotplugDevice = 0xb20,
	kOpHotunplugDevice = 0xb21,
	kOpQueryVuid = 0xb22,
	kOpCreateGeneralObject = 0xa00,
	kOpModifyGeneralObject = 0xa01,
	kOpQueryGeneralObject = 0xa02,
	kOpDestroyGeneralObject = 0xa03,
};

// Syndromes name the check that failed (unique per check; see the README).
enum FwSyndrome : uint32_t {
	kSynUnknownOpcode = 0x0b0001,
	kSynInputTooShort = 0x0b0002,
	kSynOutputTooShort = 0x0b0003,
	kSynHeaderUid = 0x0b0004,
	kSynNoTunnel = 0x0b0005,
	kSynNotDevx = 0x0b0006,
	kSynCapOpMod = 0x100001,
	kSynVportOpMod = 0x754001,
	kSynVportOther = 0x754002,
	kSynEfOpMod = 0xb03001,
	kSynEfPfVhca = 0xb03002,
	kSynEfPfVhcaNotZero = 0xb03003,
	kSynHpOpMod = 0xb20001,
	kSynHpDeviceType = 0xb20002,
	kSynHpNotSupported = 0xb20003,
	kSynHpNoSlot = 0xb20004,
	kSynHpTotalVf = 0xb20005,
	kSynHpVendor = 0xb20006,
	kSynHpDeviceId = 0xb20007,
	kSynHpClass = 0xb20008,
	kSynHpMsix = 0xb20009,
	kSynHpAwareness = 0xb2000a,
	kSynHpQueueSize = 0xb2000b,
	kSynHpQueuePairs = 0xb2000c,
	kSynHpMtu = 0xb2000d,
	kSynHpNoVhca = 0xb2000e,
	kSynHuOpMod = 0xb21001,
	kSynHuVhca = 0xb21002,
	kSynHuNotHotplugged = 0xb21003,
	kSynVuidOpMod = 0xb22001,
	kSynVuidVhca = 0xb22002,
	kSynVuidOutput = 0xb22003,
	kSynObjType = 0xa00001,
	kSynObjNotFound = 0xa00002,
	kSynObjOp = 0xa00003,
	kSynObjHandle = 0xa00004,
	kSynObjField = 0xa00005,
	kSynObjOwner = 0xa00006,
	// VHCA tunnel objects (type 0xe) and commands sent through them.
	kSynTunFunction = 0x0e0001,
	kSynTunNotNeeded = 0x0e0002,
	kSynTunBusy = 0x0e0003,
	kSynTunRefused = 0x0e0004,
	kSynTunGone = 0x0e0005,
	kSynTunOtherFunction = 0x0e0006,
	// Virtio-net device emulation objects (type 0x15).
	kSynDevFunction = 0x150001,
	kSynDevEnabled = 0x150002,
	kSynDevResources = 0x150003,
	kSynDevDynMsix = 0x150004,
	kSynDevEq = 0x150005,
	kSynDevDbCqMap = 0x150006,
	kSynDevDynDb = 0x150007,
	kSynDevQCfgVersion = 0x150008,
	kSynDevFlr = 0x150009,
	kSynDevGone = 0x15000a,
	kSynDevVhca = 0x15000b,
	kSynDevSelect = 0x15000c,
	kSynDevNumQueues = 0x15000d,
	kSynDevMaxQueueSize = 0x15000e,
	kSynDevMtu = 0x15000f,
	kSynDevQueuePairs = 0x150010,
	kSynDevNumMsix = 0x150011,
	kSynDevQList = 0x150012,
	kSynDevQIndex = 0x150013,
	kSynDevQSize = 0x150014,
	kSynDevQMsix = 0x150015,
	kSynDevHotplugState = 0x150016,
	kSynDevAwareness = 0x150017,
};

struct CmdCtx {
	Card &card;
	Session &session;
	const uint8_t *in;
	size_t inlen;
	uint8_t *out;
	size_t outlen;
	// Object commands sent through an object handle: the object.
	Object *target = nullptr;
	// Set by a command that creates an object.
	Object *created = nullptr;
	// A command sent through a VHCA tunnel (vhca_tunnel_id set): the function
	// it acts on. Set by the dispatcher before the command runs.
	std::optional<uint16_t> tunnel_vhca = std::nullopt;

	uint64_t in_get(BitField f) const { return bits_get(in, inlen, f); }
	uint64_t in_get(uint32_t off, uint32_t width) const { return bits_get(in, inlen, off, width); }
	void out_set(uint32_t off, uint32_t width, uint64_t v) { bits_set(out, outlen, off, width, v); }
	// Fails the command: status byte and syndrome, the rest of the output zero.
	void fail(uint8_t status, uint32_t syndrome);
	bool failed() const { return outlen && out[0] != kStatusOk; }
	const CapBytes &caps(uint16_t page) const;
	uint64_t cap(uint16_t page, const char *field) const;
};

// What a command does to objects (the stand-in's object calls accept only the
// matching kind).
enum class CmdKind : uint8_t { Plain, Create, Query, Modify, Destroy };

struct CmdEntry {
	uint16_t opcode;
	const char *name;
	size_t inlen;  // input bytes the command needs at least
	size_t outlen; // output bytes the command writes
	void (*run)(CmdCtx &);
	CmdKind kind = CmdKind::Plain;
};

// A general-object type: creation decodes the object at input bit 128.
struct ObjTypeEntry {
	uint16_t obj_type;
	const char *name;
	size_t create_inlen, query_outlen;
	// Fills the new object's state; may fail the command.
	void (*create)(CmdCtx &, Object &);
	void (*query)(CmdCtx &, Object &);
	void (*modify)(CmdCtx &, Object &); // null: the type cannot be modified
	void (*destroy)(Card &, Object &);  // null: nothing beyond removal
};

void register_command(const CmdEntry &e);
void register_obj_type(const ObjTypeEntry &e);
const ObjTypeEntry *find_obj_type(uint16_t obj_type);
// The kind of a command; Plain for an unknown opcode.
CmdKind cmd_kind(uint16_t opcode);
// Registers every command and object type of the firmware facet (once).
void firmware_init();

// What the caller of a command sees.
struct CmdResult {
	int err = 0; // 0, or the errno to report (EIO for a failed status)
};

// Runs one command mailbox under the card lock. The output is resized to
// `outlen` and zeroed first.
CmdResult run_command(CmdCtx &ctx);

// Removes an object as its destroy command would, without a command (the
// session's end).
void destroy_object(Card &card, Object &obj);

// Registration functions of each command file.
void register_hca_cap();
void register_nic_vport();
void register_emulated_functions();
void register_hotplug();
void register_vuid();
void register_general_obj();
void register_obj_virtio_q_counters();
void register_obj_vhca_tunnel();
void register_obj_virtio_net_dev();


// VHCA tunnels: resolves the input header's vhca_tunnel_id into
// ctx.tunnel_vhca. False when the command failed (no such tunnel, its
// function is gone, or the command cannot go through a tunnel).
bool resolve_tunnel(CmdCtx &ctx);
// The host changed a function's registers: event 0x27 (object change) on every
// channel subscribed to one of the function's device emulation objects.
void notify_device_change(Card &card, uint16_t vhca_id);

} // namespace qorsim
