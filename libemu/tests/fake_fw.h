// A small fake of the adapter firmware for the emulation library's unit tests:
// it serves capability pages and function lists, plugs and unplugs PFs, and
// fails chosen commands. The executable's definitions of the platform calls
// (qor5dv_*, ibv_close_device) and of plix_calloc reach it.
#pragma once

#include <cstddef>
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "plix/plix_context.h"

namespace plix_test {

// Big-endian bit fields, written and read one bit at a time: an independent
// implementation to check the library's mailboxes against.
void be_put(std::vector<uint8_t> &buf, size_t bit_off, unsigned width, uint64_t value);
uint64_t be_get(const uint8_t *buf, size_t bit_off, unsigned width);

constexpr uint16_t OP_QUERY_HCA_CAP = 0x100;
constexpr uint16_t OP_QUERY_EMULATED_FUNCTIONS_INFO = 0xb03;
constexpr uint16_t OP_HOTPLUG_DEVICE = 0xb20;
constexpr uint16_t OP_HOTUNPLUG_DEVICE = 0xb21;
constexpr uint16_t OP_QUERY_VUID = 0xb22;

constexpr uint16_t CAP_GENERAL = 0x0;
constexpr uint16_t CAP_VIRTIO_NET = 0x2c;
constexpr uint16_t CAP_HOTPLUG = 0x30;
constexpr uint16_t CAP_GENERAL_2 = 0x40;

struct FwFunction {
	uint16_t bdf = 0;
	uint16_t vhca_id = 0;
	bool hotplug = false;
	bool max_vfs_valid = false;
	uint16_t max_vfs = 0;
	std::string vuid;
	std::vector<FwFunction> vfs;
};

inline FwFunction fw_function(uint16_t bdf, uint16_t vhca_id, const std::string &vuid = "")
{
	FwFunction f;
	f.bdf = bdf;
	f.vhca_id = vhca_id;
	f.vuid = vuid;
	return f;
}

struct FwCommand {
	uint16_t opcode;
	uint16_t op_mod;
	std::vector<uint8_t> in;
	size_t outlen;
};

struct FwFault {
	uint16_t opcode;
	std::optional<uint16_t> op_mod;
	uint8_t status;
	uint32_t syndrome;
	int count; // commands left to fail
};

class FakeFw {
public:
	// A virtio-net emulation manager with hot-plug and VUID support and
	// `max_pfs` PF slots.
	explicit FakeFw(int max_pfs = 4);

	void set_cap(uint16_t op_mod, size_t bit_off, unsigned width, uint64_t value);
	void clear_cap_page(uint16_t op_mod);

	// The next `count` commands with this opcode (and op_mod, if given) fail.
	void fail(uint16_t opcode, uint8_t status, int count = 1, std::optional<uint16_t> op_mod = {},
		  uint32_t syndrome = 0x1234);

	FwFunction *find(uint16_t vhca_id);
	std::vector<FwCommand> commands(uint16_t opcode) const;
	void set_num_vfs(uint16_t pf_vhca_id, int n);

	int handle(const void *in, size_t inlen, void *out, size_t outlen);

	std::map<uint16_t, std::vector<uint8_t>> caps;
	std::vector<FwFunction> pfs;
	bool supported = true;
	bool open_fails = false;
	uint32_t open_flags = 0;
	int opened = 0;
	int closed = 0;
	// The next hot-plugged function.
	uint16_t next_vhca_id = 0x100;
	uint16_t hotplug_bdf = 0x8100;
	bool hotplug_listed = true; // whether a hot-plugged PF appears in the list
	// Overrides of what the answers report.
	std::optional<uint16_t> reported_functions;
	std::optional<uint16_t> vuid_entries;
	// A transport failure of every command: the return and errno, output zeroed.
	int transport_error = 0;
	std::vector<FwCommand> log;
	std::vector<FwFault> faults;
};

// The fake that the platform doubles reach; set by the fixture.
extern FakeFw *g_fw;

// plix_calloc double: fails the `nth` next allocation of exactly `bytes` bytes.
void fail_alloc(size_t bytes, int nth = 1);
void clear_alloc_failures();

} // namespace plix_test
