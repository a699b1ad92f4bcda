// The one object model of the simulated card: its RDMA devices, capability
// pages, emulated PCI functions, firmware objects, sessions and pending faults.
// Facets (firmware, kernel, host) act on it under `Card::mu`.
#pragma once

#include <array>
#include <atomic>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <tuple>
#include <vector>

#include "model/devlink.h"
#include "model/memory.h"
#include "model/net_rq.h"
#include "model/net_sq.h"
#include "model/queues.h"
#include "model/steering.h"
#include "model/virtio_regs.h"
#include "model/virtq.h"
#include "qorsim/proto.h"

namespace qorsim {

// Capability page types, as op_mod >> 1 of QUERY_HCA_CAP (bit 0 of op_mod
// chooses current or maximum values; both read the same here).
enum CapPage : uint16_t {
	kCapGeneral = 0x0,
	kCapRoce = 0x4,
	kCapVirtioNet = 0x16,
	kCapHotplug = 0x18,
	kCapGeneral2 = 0x20,
};
constexpr size_t kCapPageBytes = 4096;
using CapBytes = std::array<uint8_t, kCapPageBytes>;

// The link of an uplink netdev: up (a speed), down (carrier lost: the kernel
// shows the unknown speed "-1"), or administratively down (the interface is
// not up: the kernel refuses to read its speed).
enum class UplinkLink { Up, Down, AdminDown };

struct DeviceCfg {
	std::string name;
	uint8_t port = 0; // 0xff for a bonded device
	bool bond = false;
	uint16_t vhca_id = 0;
	uint16_t vport_mtu = 1522;
	uint64_t node_guid = 0;
	std::map<uint16_t, CapBytes> caps; // every page, with this device's overrides
	std::string pci; // the uplink PCI function ("0000:03:00.0"), the family's device
	bool infiniband = false;   // port 1's link layer: InfiniBand (else Ethernet)
	bool grh_required = false; // InfiniBand: the port requires GRH addressing
	UplinkLink link = UplinkLink::Up; // the uplink netdev of `pci`, as its sysfs `speed` shows it
	bool sf = false;           // an SF's device, made when the SF binds to the core driver
	bool gone = false;         // an SF's device after its unbind (kept for sessions still on it)
};

struct PfCfg {
	std::optional<uint16_t> vhca_id;
	uint16_t bdf = 0;
	std::string vuid;
	bool has_vuid = true;
	uint16_t max_vfs = 0;
	bool max_vfs_valid = true; // false: the function list reports no TotalVFs
};

struct Config {
	std::string serial = "QS0000";
	std::vector<DeviceCfg> devices;
	std::vector<PfCfg> pfs;
	std::vector<uint16_t> hotplug_slots; // the bus address each slot gets at power-on
	bool hotplug_auto_power_on = false;
	uint16_t vf_first_offset = 1;
	uint16_t vf_stride = 1;
	uint16_t vhca_id_base = 0x20; // first id for hot-plugged PFs and VFs
	bool vf_vuids = true;
	unsigned rc_threads = 0;      // RC engine threads; 0: half the CPUs, 1 to 4
	unsigned wq_threads = 0;      // work-queue engine threads; 0: as many as the RC engine's
	unsigned virtio_threads = 0;  // virtio queue engine threads; 0: as many as the RC engine's
};

constexpr unsigned kMaxEngineThreads = 64; // per engine kind

// Parses the JSON configuration; on failure returns false with a message.
bool parse_config(const std::string &text, Config &cfg, std::string &err);

// Registers of a hot-plugged function as the HOTPLUG_DEVICE input gave them.
struct HotplugParams {
	uint16_t device_id = 0, vendor_id = 0, subsystem_id = 0, subsystem_vendor_id = 0, num_msix = 0;
	uint8_t revision_id = 0;
	uint32_t class_code = 0;
	uint8_t host_awareness_mode = 0;
	bool initial_registers_valid = false;
	uint64_t device_features = 0, mac = 0;
	uint16_t queue_size = 0, max_virtqueue_pairs = 0, mtu = 0;
};

struct Function {
	uint16_t vhca_id = 0;
	FnKind kind = FnKind::StaticPf;
	uint16_t parent = 0xffff; // the PF of a VF
	uint16_t index = 0;       // VF index within its PF
	uint16_t bdf = 0;         // 0 until the host assigns one
	std::string vuid;         // empty: the firmware has none
	uint16_t max_vfs = 0;
	bool max_vfs_valid = true;
	std::vector<uint16_t> vfs; // VF vhca ids, index order
	uint8_t hotplug_state = kPciPowerOn;
	int slot = -1;             // hot-plug slot
	HotplugParams params;
	VirtioNetRegs regs; // see function_regs()
};

struct Session;

// State of a firmware object kind beyond its id.
struct ObjectState {
	virtual ~ObjectState() = default;
};

struct Object {
	uint64_t handle = 0;
	uint16_t obj_type = 0; // general-object type
	uint32_t id = 0;
	Session *owner = nullptr;
	std::unique_ptr<ObjectState> state;
	// A plain object (made by a creation command of its own, such as CREATE_TIR
	// or ALLOC_Q_COUNTER): that command's opcode; 0 for a general object.
	uint16_t create_opcode = 0;
	// A plain object's destroy mailbox as the driver sends it (built at creation).
	std::vector<uint8_t> destroy_in;
	// An alias (CREATE_GENERAL_OBJECT with alias_object set): the original's handle.
	uint64_t alias_of = 0;
	// Set by ALLOW_OTHER_VHCA_ACCESS: another function may alias the object with this key.
	std::optional<std::array<uint8_t, 32>> other_vhca_access_key;
	// Created through a VHCA tunnel: the function it belongs to. Commands on
	// the object must come through a tunnel to the same function.
	std::optional<uint16_t> tunnel_vhca;
};

struct EventChannel {
	uint64_t id = 0;
	int fd = -1; // the daemon's end
	struct Sub {
		uint64_t handle;
		std::vector<uint16_t> events;
		uint64_t cookie;
	};
	std::vector<Sub> subs;
};

struct Session {
	enum class Role { None, Device, Host } role = Role::None;
	uint32_t id = 0;
	int fd = -1;
	const DeviceCfg *device = nullptr;
	uint32_t flags = 0;
	int async_fd = -1;        // daemon's end of the async event stream
	int async_client_fd = -1; // the end handed to clients
	std::set<uint64_t> objects; // by handle: creation order
	std::vector<uint32_t> pds;
	std::map<uint64_t, EventChannel> channels;
};

// Guest doorbells the card captures for the accelerator: a doorbell-to-CQ
// map routes the notifications of one queue of a function to a CQ and keeps
// the last value (with notification data the available index is its upper
// 16 bits) for the device to read. Its own lock, a leaf: the firmware takes
// it under Card::mu, host notifications and device threads with no lock.
class GuestDoorbells {
public:
	struct Route {
		uint32_t id = 0;         // the map's id (its doorbell handle)
		uint32_t cqn = 0;        // the CQ the map delivers to
		uint16_t owner_vhca = 0; // the function that made the map
	};
	void add(uint16_t vhca_id, uint32_t queue, const Route &r);
	void remove(uint32_t id);
	// A notification of (function, queue): false when no map routes it, else
	// its value kept and the route in `out`.
	bool notify(uint16_t vhca_id, uint32_t queue, uint32_t value, Route &out);
	// The last value notified through map `id` (0 before any).
	uint32_t value(uint32_t id) const;
	// The function that made map `id`; false for no such map.
	bool owner(uint32_t id, uint16_t &vhca_id) const;

private:
	mutable std::mutex mu_;
	std::map<std::pair<uint16_t, uint32_t>, Route> routes_;
	struct Kept {
		std::pair<uint16_t, uint32_t> queue;
		uint16_t owner_vhca = 0;
		uint32_t value = 0;
	};
	std::map<uint32_t, Kept> by_id_;
};

// A session's accelerator process extended its UAR to another function: that
// function's sessions may build CQs over the session's user memory and
// doorbell page (under Card::mu).
struct UarExtensions {
	std::multimap<const Session *, uint16_t> granted; // owner -> function id
	bool allows(const Session *owner, const Session &user) const
	{
		if (!user.device)
			return false;
		auto [b, e] = granted.equal_range(owner);
		for (auto it = b; it != e; ++it)
			if (it->second == user.device->vhca_id)
				return true;
		return false;
	}
	void revoke(const Session *owner, uint16_t vhca_id)
	{
		auto [b, e] = granted.equal_range(owner);
		for (auto it = b; it != e; ++it)
			if (it->second == vhca_id) {
				granted.erase(it);
				return;
			}
	}
};

struct Fault {
	FaultSpec fault;
};

// MSI-X messages the card sent to the host, counted by function and vector;
// each vector can have an eventfd the host waits on, written once per
// message (made on the host's first ask, kept while the daemon runs). A leaf
// lock of its own: engines raise interrupts without Card::mu.
class MsixLog {
public:
	MsixLog() = default;
	~MsixLog();
	MsixLog(const MsixLog &) = delete;
	MsixLog &operator=(const MsixLog &) = delete;
	void raise(uint16_t vhca_id, uint16_t vector);
	uint64_t count(uint16_t vhca_id, uint16_t vector) const;
	// The vector's eventfd (the log's own descriptor), or -errno.
	int eventfd(uint16_t vhca_id, uint16_t vector);

private:
	struct Vector {
		uint64_t messages = 0;
		int fd = -1;
	};
	mutable std::mutex mu_;
	std::map<uint32_t, Vector> v_;
};

// The firmware's service time per opcode: how many commands of each it
// served and the time it spent on them. A lock of its own (a leaf): commands
// run under Card::mu, readers need not.
class FwService {
public:
	void add(uint16_t opcode, uint64_t ns);
	// With `reset` the accounting starts again; then every opcode served,
	// in opcode order.
	std::vector<FwServiceRow> read(bool reset);

private:
	std::mutex mu_;
	std::map<uint16_t, FwServiceRow> rows_;
};

class Card {
public:
	explicit Card(Config cfg);
	~Card(); // stops the engines before the objects go

	std::mutex mu;
	// Memory keys, user memory, doorbell pages and the functions' host memory.
	Memory memory;
	// CQs and QPs by number, and the engine that runs them (model/queues.h).
	Queues queues;
	// The virtio queues by function and queue index, and their engine (model/virtq.h).
	VirtqIndex virtqs{*this};
	// The "qordevm" netlink family's devices, ports and parameters (kernel facet).
	Devlink devlink;
	// The SFs' auxiliary devices and sysfs tree (kernel/sf_sysfs.cc).
	SfKernel sf_kernel;
	// Interrupts sent to the host (host/host.cc reads them).
	MsixLog msix;
	// What left each device's wire (model/wire_port.h; a lock of its own).
	Wires wires;
	// Service time of the firmware's commands (firmware/dispatch.cc).
	FwService fw_service;
	// Direct-rule receive steering and the frames that landed (under mu).
	Steering steering;
	// Accelerator UARs extended to other functions (under mu).
	UarExtensions uar_ext;
	// Guest doorbells routed to CQs by doorbell-to-CQ maps (its own lock).
	GuestDoorbells guest_dbs;
	// The SFs' network send queues, by number (model/net_sq.h; a lock of its own).
	NetSqs net_sqs;
	// The SFs' network RQs, by number (model/net_rq.h; a lock of its own).
	NetRqs net_rqs;
	const Config &config() const { return cfg_; }

	// Devices.
	const DeviceCfg *find_device(const std::string &name) const;
	// The configured devices, then the SFs' devices that are present.
	std::vector<const DeviceCfg *> devices() const;
	// Adds an SF's RDMA device; it stays allocated (sessions may point at it)
	// and is taken away with remove_sf_device.
	const DeviceCfg &add_sf_device(DeviceCfg dev);
	void remove_sf_device(const std::string &name);
	const CapBytes *cap_page(const DeviceCfg &dev, uint16_t page) const;

	// Functions.
	Function *find_function(uint16_t vhca_id);
	std::vector<uint16_t> &pf_order() { return pf_order_; }
	std::optional<uint16_t> alloc_vhca_id();
	Function &add_function(Function fn);
	void remove_function(uint16_t vhca_id); // with its VFs
	int free_hotplug_slot() const;
	uint16_t hotplugged_count() const;
	uint16_t vf_bdf(const Function &pf, uint16_t index) const;
	std::vector<FunctionInfo> list_functions();

	// Objects.
	Object &add_object(Session &owner, uint16_t obj_type, std::unique_ptr<ObjectState> st);
	Object *find_object(uint64_t handle);
	Object *find_object(uint16_t obj_type, uint32_t id); // general objects only
	// Plain objects, numbered by their creation command (each kind has its own numbers).
	Object &add_plain_object(Session &owner, uint16_t create_opcode, uint32_t id, std::unique_ptr<ObjectState> st);
	Object *find_plain_object(uint16_t create_opcode, uint32_t id);
	uint32_t alloc_obj_id() { return next_obj_id_++; }
	// Gives a made object another id (the id its creation command picked).
	void set_object_id(Object &obj, uint32_t id);
	void remove_object(uint64_t handle);
	std::vector<Object *> objects_of_type(uint16_t obj_type); // general objects of a type
	std::vector<Object *> plain_objects(uint16_t create_opcode); // plain objects of a kind
	uint32_t alloc_pdn() { return next_pdn_++; }

	// Sessions.
	uint32_t next_session_id() { return next_session_++; }
	// The open sessions, and the census: what each device's open sessions
	// hold and what its closed sessions left for the card to reap. Under mu.
	void session_open(const Session &s) { sessions_.insert(&s); }
	// Counts what `s` still holds as reaped; call before releasing it.
	void session_reap(const Session &s);
	void session_close(const Session &s) { sessions_.erase(&s); }
	// The open session that holds PD `pdn`, or null. Under mu.
	const Session *pd_owner(uint32_t pdn) const;
	std::vector<CensusRow> census();

	// Faults: the first matching rule fails the command (and is used up),
	// or lets it pass while it still has commands to skip. The rules have a
	// lock of their own (a leaf): the engines take them without Card::mu.
	void add_fault(const FaultSpec &f);
	void clear_faults();
	// The first rule matching a command (its object type for general-object
	// commands; its op_mod for the others, matched only by rules that name
	// the opcode too), used up by one.
	std::optional<FaultSpec> take_fault(uint16_t opcode, std::optional<uint16_t> obj_type,
					    std::optional<uint16_t> op_mod = std::nullopt);
	// The same for what the kernel driver does (a verbs creation, an EQ
	// query): only rules that name the opcode match, so a rule for "any
	// firmware command" leaves the driver alone.
	std::optional<FaultSpec> take_driver_fault(uint16_t opcode, uint16_t op_mod = 0);
	// take_driver_fault for the engines' hot paths: no lock taken while no
	// rule names an engine fault.
	std::optional<FaultSpec> take_engine_fault(uint16_t opcode);

	// Events: writes an event record to every channel subscribed to it.
	void emit_event(Session &s, uint64_t handle, uint16_t event_num, const void *data, size_t len);

	// Port events of vports on an uplink device (host/host.cc). A vport's
	// port number on the device, given on its first event (from 2 up: 1 is
	// the uplink's own port); the vport's function behind a port number; and
	// the asynchronous event written to every open session of the device (the
	// count of sessions it reached). Under mu.
	uint32_t vport_port(const std::string &device, uint16_t vhca_id);
	std::optional<uint16_t> port_vport(const std::string &device, uint32_t port) const;
	uint32_t raise_port_event(const std::string &device, uint32_t event_type, uint32_t port);

private:
	Config cfg_;
	std::map<uint16_t, Function> functions_;
	std::vector<std::unique_ptr<DeviceCfg>> sf_devices_;
	std::vector<uint16_t> pf_order_;
	std::map<uint64_t, Object> objects_;
	// The objects by {creation opcode (0: general), general type, id}: a
	// card with hundreds of functions holds a hundred thousand objects, and
	// every destroy looks one up by its id. A key's lowest handle is the
	// first made.
	using IdKey = std::tuple<uint16_t, uint16_t, uint32_t>;
	std::map<IdKey, std::set<uint64_t>> by_id_;
	static IdKey id_key(const Object &o) { return {o.create_opcode, o.create_opcode ? 0 : o.obj_type, o.id}; }
	void index(const Object &o);
	void unindex(const Object &o);
	Object *first_by_id(const IdKey &k);
	std::set<const Session *> sessions_;
	// Port numbers of the vports that had port events, by device and function.
	std::map<std::string, std::map<uint16_t, uint32_t>> vport_ports_;
	// Reaped counts by device name and census kind.
	std::map<std::string, std::map<uint32_t, uint32_t>> reaped_;
	// What `s` holds, by census kind.
	std::map<uint32_t, uint32_t> held(const Session &s);
	std::optional<FaultSpec> take(uint16_t opcode, std::optional<uint16_t> obj_type, std::optional<uint16_t> op_mod,
				      bool named_only);

	std::mutex faults_mu_;
	std::vector<Fault> faults_;
	std::atomic<uint32_t> engine_rules_{0}; // rules naming an engine fault (kFaultCqOverrun)
	uint64_t next_handle_ = 1;
	uint32_t next_obj_id_ = 0x100;
	uint32_t next_pdn_ = 1;
	uint32_t next_session_ = 1;
};

} // namespace qorsim
