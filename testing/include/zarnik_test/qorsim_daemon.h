// A qorsimd of the test's own: the simulated adapter for one test.
//
// Usage (in a SANDBOX test, link zarnik_test_qorsim):
//
//   zarnik_test::QorsimDaemon sim;                      // the sample configuration
//   ASSERT_TRUE(sim.start()) << sim.error();
//   // libqor5 now reaches this daemon: ibv_get_device_list() lists
//   // "qor5_0", "qor5_1" and "qor5_bond_0"; qor5dv_open_device() opens them.
//   ...
//   EXPECT_EQ(sim.stop(), 0);                           // or let the destructor stop it
//
// Another configuration: QorsimDaemon sim(zarnik_test::qorsim_config(R"({"pfs": []})"));
// qorsim_config() applies a JSON merge patch (objects merge key by key, null
// removes a key, anything else replaces) to platform/qorsim/configs/sample.json.
//
// start() gives the daemon a socket name of its own in the abstract namespace
// (private to the sandbox's network namespace, and unique within the process
// anyway) and sets QORSIM_SOCKET to it, so libqor5 and the host library in
// this process and its children find it. The daemon dies with the test
// process. Not thread-safe: start and stop it from the test's thread.
#pragma once

#include <string>
#include <vector>
#include <sys/types.h>

namespace zarnik_test {

// The sample configuration with `merge_patch` applied (empty: unchanged).
// Aborts the test process on malformed JSON.
std::string qorsim_config(const std::string &merge_patch = "");
// The sample configuration with each patch applied in turn.
std::string qorsim_config(const std::vector<std::string> &merge_patches);
// Another configuration of platform/qorsim/configs ("sriov504.json": PF 0
// with 504 VFs and an SF for each), with each patch applied in turn.
std::string qorsim_config_named(const std::string &name, const std::vector<std::string> &merge_patches = {});

class QorsimDaemon {
public:
	explicit QorsimDaemon(std::string config_json = qorsim_config(), bool verbose = false);
	~QorsimDaemon();
	QorsimDaemon(const QorsimDaemon &) = delete;
	QorsimDaemon &operator=(const QorsimDaemon &) = delete;

	// Has the daemon build the SFs' sysfs tree under `root` and send their
	// uevents (qorsimd --sysfs); call before start(). In a sandbox only.
	void set_sysfs(std::string root) { sysfs_ = std::move(root); }
	// Starts the daemon and waits until it accepts connections (at most 10 s).
	bool start();
	// Stops it with SIGTERM; returns its exit status (0 after a clean stop),
	// 128 + signal when killed, -1 when it was not running.
	int stop();
	bool running() const { return pid_ > 0; }
	pid_t pid() const { return pid_; }
	// The socket (as QORSIM_SOCKET names it) and why start() failed.
	const std::string &socket() const { return socket_; }
	const std::string &error() const { return error_; }

private:
	std::string config_;
	bool verbose_;
	std::string sysfs_;
	std::string socket_;
	std::string error_;
	pid_t pid_ = -1;
};

} // namespace zarnik_test
