// A simulated card of the test's own: a qorsimd started with the given
// configuration (see qorsim_daemon.h), the host library connected to it and
// the verbs device list. EmuCard (emu_card.h) adds the emulation manager
// opened on it; most tests of the emulation library want that one.
//
// Usage (in a SANDBOX test, link zarnik_test_card):
//
//   zarnik_test::SimCard card;                 // or SimCard card(qorsim_config(patch))
//   ASSERT_TRUE(card.start()) << card.error();
//   ibv_context *ctx = card.open_devx();       // the manager device with firmware access
//   card.inject_fault(0x100, 0x04, 0xc0ffee);  // the next QUERY_HCA_CAP fails
//
// Not thread-safe: start and stop it from the test's thread.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "qorsim_host/qorsim_host.h"
#include "zarnik_test/qorsim_daemon.h"

struct ibv_context;
struct ibv_device;

namespace zarnik_test {

// The sample card's emulation manager device and its static PFs.
constexpr const char *kManagerDevice = "qor5_0";

class SimCard {
public:
	explicit SimCard(std::string config = qorsim_config());
	virtual ~SimCard();
	SimCard(const SimCard &) = delete;
	SimCard &operator=(const SimCard &) = delete;

	// Starts the daemon, connects the host library and lists the devices;
	// false with error() set.
	virtual bool start();
	// Stops the daemon (its exit status; see QorsimDaemon::stop).
	int stop();
	const std::string &error() const { return error_; }

	QorsimDaemon &daemon() { return daemon_; }
	qorsim_host *host() const { return host_; }
	// A device of the list by name, null when not listed.
	ibv_device *device(const char *name = kManagerDevice) const;
	// Opens a device with firmware access (qor5dv_open_device with DEVX);
	// the caller closes it with ibv_close_device. Null with errno set.
	ibv_context *open_devx(const char *name = kManagerDevice) const;

	// The card's functions as the host sees them, each PF followed by its VFs.
	std::vector<qorsim_host_function> functions() const;
	std::optional<qorsim_host_function> function(uint16_t vhca_id) const;

	// After `skip` of them pass, the next `count` commands with `opcode`
	// (any command: nullopt; and, when given, the object type or op_mod at
	// bits 48-63) fail with `status` (non-zero) and `syndrome`; the caller
	// sees -err (0: EIO). Opcodes also name what the driver and the engines
	// do (a verbs CQ is refused as CREATE_CQ; qorsim/proto/host.h, kFault*).
	// False when the daemon refuses the rule.
	bool inject_fault(std::optional<uint16_t> opcode, uint8_t status, uint32_t syndrome, uint32_t count = 1,
			  std::optional<uint16_t> op_mod = {}, int err = 0, uint32_t skip = 0) const;

protected:
	std::string error_;

private:
	QorsimDaemon daemon_;
	qorsim_host *host_ = nullptr;
	ibv_device **list_ = nullptr;
	int num_devices_ = 0;
};

} // namespace zarnik_test
