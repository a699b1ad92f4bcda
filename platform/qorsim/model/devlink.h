// The adapter kernel driver's port-function family ("qordevm") in the card
// model: one instance per PCI function of the uplinks (bus "pci"), each with
// its ports (uplink, host PF, SFs) and driver parameters, and the faults set
// for the family's requests. SF auxiliary devices (bus "auxiliary") join as
// instances of their own when SFs get devices. The kernel facet
// (kernel/qordevm*.cc) acts on it under Card::mu.
#pragma once

#include <array>
#include <cstdint>
#include <list>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "qorsim/proto.h"

namespace qorsim {

struct DevlinkParam {
	uint8_t type = 0;       // 1 u8, 2 u16, 3 u32, 5 string, 6 flag
	bool generic = false;   // a generic (not driver-specific) parameter
	// Value by configuration mode (0 runtime, 1 driverinit, 2 permanent); the
	// modes present are the ones the driver accepts.
	std::map<uint8_t, uint32_t> num; // numbers and flags
	std::map<uint8_t, std::string> str;
};

struct DevlinkPort {
	uint32_t index = 0;
	uint16_t flavour = 0;   // 0 physical, 3 PCI PF, 7 PCI SF
	uint16_t pfnum = 0;
	uint32_t sfnum = 0;
	uint32_t number = 0;    // physical port number
	uint32_t controller = 0;
	bool external = false;
	uint32_t ifindex = 0;
	std::string netdev;     // the representor's name
	bool has_function = false;
	std::array<uint8_t, 6> hw_addr{};
	bool has_state = false; // SF ports: admin and operational state
	uint8_t state = 0;      // 0 inactive, 1 active
	uint8_t opstate = 0;    // 0 detached, 1 attached
	bool roce = true;
	uint32_t max_io_eqs = 0;
	uint32_t max_uc_macs = 0;
};

struct DevlinkInstance {
	std::string bus, name;
	uint16_t pfnum = 0;
	uint16_t number = 0;    // upper half of its port indexes
	uint32_t max_sfs = 0;   // the device's max_num_sf
	std::map<uint32_t, DevlinkPort> ports; // by index
	std::map<std::string, DevlinkParam> params;
};

struct Devlink {
	bool built = false;     // instances made from the configuration on first use
	// A list: an SF's auxiliary instance comes and goes while handlers hold
	// pointers to the others.
	std::list<DevlinkInstance> instances;
	uint32_t next_ifindex = 100;
	std::vector<NlFaultSpec> faults;
};

// The driver an SF's auxiliary device is bound to.
enum class SfDriver { None, Cfg, Core };

// An SF's auxiliary device (bus "auxiliary"), made when its port is activated
// and removed when the port is deactivated or deleted.
struct SfAuxDev {
	uint32_t id = 0;        // "qor5_core.sf.<id>"
	std::string pci;        // the parent PCI function
	uint32_t sfnum = 0;
	uint32_t port_index = 0;
	SfDriver driver = SfDriver::None;
	std::string rdma;       // the RDMA device while bound to the core driver
	static constexpr const char *kNamePrefix = "qor5_core.sf.";
	std::string name() const { return kNamePrefix + std::to_string(id); }
};

// The SFs' side of the kernel: auxiliary devices, their sysfs tree (when the
// daemon keeps one) and the uevents it sends.
// Work of the kernel on one SF that takes time: the auxiliary device that an
// activation makes, the core driver's probe that a bind starts.
enum class SfWork { Activate, CoreBind };

struct SfDeferred {
	SfWork kind;
	uint64_t start_ns;      // monotonic, when the work began
	std::string instance;   // Activate: the PCI function's instance name
	uint32_t port_index = 0;
	std::string name;       // CoreBind: the device name written
};

struct SfKernel {
	std::string root;       // where the sysfs tree is built; empty: none
	int uevent_fd = -1;     // NETLINK_KOBJECT_UEVENT socket; -1: no uevents
	uint64_t seqnum = 1;
	uint32_t next_aux_id = 2;
	std::map<uint32_t, SfAuxDev> aux; // by id
	// How long each SF's work takes (0: done at once). The work of many SFs
	// overlaps, as a kernel's probes run on many CPUs.
	uint32_t activate_us = 0;
	uint32_t bind_us = 0;
	int wake_fd = -1;       // eventfd of the thread that finishes the work; -1: none
	std::multimap<uint64_t, SfDeferred> deferred; // by the monotonic time it ends
	// Accounting of the work finished: its sum, and each piece's interval
	// (for the time during which some work was under way).
	uint64_t work_ns = 0;
	uint32_t activations = 0, binds = 0;
	std::vector<std::pair<uint64_t, uint64_t>> work_spans;
};

} // namespace qorsim
