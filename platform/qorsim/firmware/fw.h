// The firmware facet: commands decoded from big-endian mailboxes through a
// table keyed by opcode, general objects through a table keyed by object type.
#pragma once

#include <cstddef>
#include <cstdint>
#include <initializer_list>
#include <memory>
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
	// Receive steering objects, RQs, queue counters and cross-function access.
	kOpCreateTir = 0x900,
	kOpModifyTir = 0x901,
	kOpDestroyTir = 0x902,
	kOpQueryTir = 0x903,
	kOpCreateSq = 0x904,
	kOpDestroySq = 0x906,
	kOpCreateRq = 0x908,
	kOpModifyRq = 0x909,
	kOpDestroyRq = 0x90a,
	kOpQueryRq = 0x90b,
	kOpCreateTis = 0x912,
	kOpDestroyTis = 0x914,
	kOpCreateRqt = 0x916,
	kOpModifyRqt = 0x917,
	kOpDestroyRqt = 0x918,
	kOpQueryRqt = 0x919,
	kOpAllocQCounter = 0x771,
	kOpDeallocQCounter = 0x772,
	kOpQueryQCounter = 0x773,
	kOpAllocTransportDomain = 0x816,
	kOpDeallocTransportDomain = 0x817,
	kOpAllowOtherVhcaAccess = 0xb16,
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
	// Plain objects (TIR, RQT, TD, TIS, RQ, queue counters): cmd_*.cc of each.
	kSynTirOpMod = 0x900001,
	kSynTirDispType = 0x900002,
	kSynTirInlineRqn = 0x900003,
	kSynTirDirectTable = 0x900004,
	kSynTirIndirectTable = 0x900005,
	kSynTirIndirectRqn = 0x900006,
	kSynTirHashFn = 0x900008,
	kSynTirTd = 0x900009,
	kSynTirFields = 0x90000a,
	kSynTirReserved = 0x90000b,
	kSynTirModOpMod = 0x901001,
	kSynTirModNotFound = 0x901002,
	kSynTirModBitmask = 0x901003,
	kSynTirModNothing = 0x901004,
	kSynTirModHashFn = 0x901005,
	kSynTirModFields = 0x901006,
	kSynTirModOutside = 0x901007,
	kSynTirDestroyOpMod = 0x902001,
	kSynTirDestroyNotFound = 0x902002,
	kSynTirQueryOpMod = 0x903001,
	kSynTirQueryNotFound = 0x903002,
	kSynRqOpMod = 0x908001,
	kSynRqMemType = 0x908002,
	kSynRqRmpn = 0x908003,
	kSynRqState = 0x908004,
	kSynRqHairpin = 0x908005,
	kSynRqCqn = 0x908006,
	kSynRqCounter = 0x908007,
	kSynRqWqType = 0x908008,
	kSynRqEndPadding = 0x908009,
	kSynRqPd = 0x90800a,
	kSynRqDbrAddr = 0x90800b,
	kSynRqStride = 0x90800c,
	kSynRqWqSize = 0x90800d,
	kSynRqDbrUmem = 0x90800e,
	kSynRqWqUmem = 0x90800f,
	kSynRqUmemInvalid = 0x908010,
	kSynRqHairpinParams = 0x908011,
	kSynRqStriding = 0x908012,
	kSynRqReserved = 0x908013,
	kSynRqModOpMod = 0x909001,
	kSynRqModCurState = 0x909002,
	kSynRqModNotFound = 0x909003,
	kSynRqModBitmask = 0x909004,
	kSynRqModTransition = 0x909005,
	kSynRqModCounterCap = 0x909006,
	kSynRqModCounter = 0x909007,
	kSynRqModOutside = 0x909008,
	kSynSqOpMod = 0x904001,
	kSynSqCqn = 0x904002,
	kSynSqPd = 0x904003,
	kSynSqWqSize = 0x904004,
	kSynSqReserved = 0x904005,
	kSynSqDestroyOpMod = 0x906001,
	kSynSqDestroyNotFound = 0x906002,
	kSynRqDestroyOpMod = 0x90a001,
	kSynRqDestroyNotFound = 0x90a002,
	kSynRqQueryOpMod = 0x90b001,
	kSynRqQueryNotFound = 0x90b002,
	kSynTisOpMod = 0x912001,
	kSynTisTd = 0x912002,
	kSynTisReserved = 0x912003,
	kSynTisDestroyOpMod = 0x914001,
	kSynTisDestroyNotFound = 0x914002,
	kSynRqtOpMod = 0x916001,
	kSynRqtType = 0x916002,
	kSynRqtRq = 0x916003,
	kSynRqtMaxSize = 0x916004,
	kSynRqtActualSize = 0x916005,
	kSynRqtInputLen = 0x916006,
	kSynRqtEntry = 0x916007,
	kSynRqtReserved = 0x916008,
	kSynRqtModOpMod = 0x917001,
	kSynRqtModNotFound = 0x917002,
	kSynRqtModBitmask = 0x917003,
	kSynRqtModSize = 0x917005,
	kSynRqtDestroyOpMod = 0x918001,
	kSynRqtDestroyNotFound = 0x918002,
	kSynRqtQueryOpMod = 0x919001,
	kSynRqtQueryNotFound = 0x919002,
	kSynRqtQueryOutput = 0x919003,
	kSynQcOpMod = 0x771001,
	kSynQcReserved = 0x771002,
	kSynQcNoFree = 0x771003,
	kSynQcDeallocOpMod = 0x772001,
	kSynQcDeallocNotFound = 0x772002,
	kSynQcQueryOpMod = 0x773001,
	kSynQcQueryNotFound = 0x773002,
	kSynQcQueryReserved = 0x773003,
	kSynTdOpMod = 0x816001,
	kSynTdReserved = 0x816002,
	kSynTdDeallocOpMod = 0x817001,
	kSynTdDeallocNotFound = 0x817002,
	// Cross-function access and aliases (cmd_vhca_access.cc).
	kSynAccessOpMod = 0xb16001,
	kSynAccessObject = 0xb16002,
	kSynAccessKey = 0xb16003,
	kSynAccessReserved = 0xb16004,
	kSynAliasNotFound = 0xa00101,
	kSynAliasVhca = 0xa00102,
	kSynAliasNotAllowed = 0xa00103,
	kSynAliasKey = 0xa00104,
	kSynAliasReserved = 0xa00105,
	kSynAliasOfAlias = 0xa00106,
	kSynAliasOp = 0xa00107,
	// Doorbell-to-CQ maps (0x32), emulated-device EQs (0x49), accelerator threads (0x2b).
	kSynDbMapCap = 0xa32001,
	kSynDbMapState = 0xa32002,
	kSynDbMapDevice = 0xa32003,
	kSynDbMapDeviceType = 0xa32004,
	kSynDbMapQueue = 0xa32005,
	kSynDbMapCqn = 0xa32006,
	kSynDbMapBusy = 0xa32007,
	kSynDbMapReserved = 0xa32008,
	kSynEqCap = 0xa49001,
	kSynEqDevice = 0xa49002,
	kSynEqDeviceType = 0xa49003,
	kSynEqIntr = 0xa49004,
	kSynEqBusy = 0xa49005,
	kSynEqReserved = 0xa49006,
	kSynThreadSelect = 0xa2b001,
	kSynThreadState = 0xa2b002,
	kSynThreadTransition = 0xa2b003,
	kSynThreadReserved = 0xa2b004,
	kSynQCountersSelect = 0x1c0001,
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
void register_obj_virtio_net_q();
void register_tir();
void register_rqt();
void register_td_tis();
void register_rq();
void register_sq();
void register_q_counter();
void register_vhca_access();
void register_obj_db_cq_map();
void register_obj_emulated_dev_eq();
void register_obj_xka_thread();

// Aliases: CREATE_GENERAL_OBJECT with alias_object (bit 96) set (cmd_vhca_access.cc).
void create_alias(CmdCtx &ctx, const ObjTypeEntry &t);

// Plain objects (plain_obj.cc).
// Whether every input bit in [begin, end) outside `fields` is 0.
bool reserved_zero(const CmdCtx &ctx, uint32_t begin, uint32_t end, std::initializer_list<BitField> fields);
// The plain object a command names by number: the caller's own (and, through a
// handle, the handle's); fails the command with `syn_not_found` (or the
// general owner, tunnel and handle syndromes) and returns null otherwise.
Object *named_plain_object(CmdCtx &ctx, uint16_t create_opcode, uint32_t id, uint32_t syn_not_found);
// Whether the caller may act on an object it found: its own, made on the same
// side of a tunnel and, through a handle, the handle's. Fails the command with
// the owner, tunnel or handle syndrome otherwise.
bool object_reachable(CmdCtx &ctx, const Object &obj);
// A new plain object of the caller's, numbered `id`; its destroy mailbox is
// `destroy_opcode` with the number at `id_field` (16 bytes). Sets ctx.created.
Object &new_plain_object(CmdCtx &ctx, uint16_t create_opcode, uint32_t id, uint16_t destroy_opcode,
			 BitField id_field, std::unique_ptr<ObjectState> st);
// Registers the destroy command of a plain object kind: op_mod 0 and the
// number at `id_field`; removes the object.
void register_plain_destroy(uint16_t destroy_opcode, const char *name, uint16_t create_opcode, BitField id_field,
			    uint32_t syn_op_mod, uint32_t syn_not_found);
// A plain object that the command refers to: one of any session on the
// caller's device; null when there is none.
Object *device_plain_object(CmdCtx &ctx, uint16_t create_opcode, uint32_t id);
// Receive steering's view of TIR `tirn` of `device` (Card::mu held): where
// it sends, its hash key and selector, its RQ table's entries at this moment;
// nothing when the device has no such TIR (cmd_tir.cc).
std::optional<SteerTir> steer_tir(Card &card, const std::string &device, uint32_t tirn);
// The entries of RQ table `rqtn` (cmd_rqt.cc); nothing when there is none.
std::optional<std::vector<uint32_t>> rqt_entries(Card &card, uint32_t rqtn);
// The general-object type of the device emulation objects of an emulated
// device type (the `device_type` field of the objects that name an emulated
// device); 0 for a type the card does not emulate.
uint16_t emulation_object_type(uint16_t device_type);
// The function and MSI-X vector an emulated-device EQ (general object 0x49)
// interrupts; false when its device is gone (Card::mu held).
bool emulated_dev_eq_vector(Card &card, const Object &eq, uint16_t &vhca_id, uint16_t &vector);
// The function of a device emulation object (Card::mu held).
bool device_emulation_vhca(const Object &dev, uint16_t &vhca_id);
void register_obj_vhca_tunnel();
void register_obj_virtio_net_dev();
void register_mkey(); // CREATE_MKEY, DESTROY_MKEY (cmd_mkey.cc)
void register_qp_cmds(); // QP state changes (cmd_qp.cc)
void register_cq_qp_cmds(); // CREATE/DESTROY_CQ, CREATE/DESTROY_QP (cmd_cq_qp.cc)


// Hardware virtio queues (obj_virtio_net_q.cc) and their counters
// (obj_virtio_q_counters.cc).
struct Virtq;
struct VirtqCounters;
std::shared_ptr<Virtq> virtq_of(Object &obj);            // null for another object
std::shared_ptr<VirtqCounters> virtq_counters_of(Object &obj);
// The virtio queue object numbered `id` (Card::mu held); null when none is.
std::shared_ptr<Virtq> find_virtq(Card &card, uint32_t id);
// The function of a device emulation object (type 0x15) by id.
std::optional<uint16_t> device_emulation_vhca(Card &card, uint32_t obj_id);

// VHCA tunnels: resolves the input header's vhca_tunnel_id into
// ctx.tunnel_vhca. False when the command failed (no such tunnel, its
// function is gone, or the command cannot go through a tunnel).
bool resolve_tunnel(CmdCtx &ctx);
// The host changed a function's registers: event 0x27 (object change) on every
// channel subscribed to one of the function's device emulation objects.
void notify_device_change(Card &card, uint16_t vhca_id);

} // namespace qorsim
