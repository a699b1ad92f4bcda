// A real nats-server on 127.0.0.1 for the event tests and the benchmark.
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <string>
#include <vector>

namespace vnet_event_test {

class NatsBroker {
public:
	// `args`: further nats-server options, e.g. {"--user", "u", "--pass", "p"}.
	explicit NatsBroker(std::vector<std::string> args = {});
	~NatsBroker();
	NatsBroker(const NatsBroker &) = delete;
	NatsBroker &operator=(const NatsBroker &) = delete;

	// Starts the server and waits until it answers. The first start picks a
	// free port; later starts reuse it. False when it did not come up.
	bool start();
	// Ends the server and waits for it.
	void stop();
	// Freezes and thaws the server: while frozen the kernel still accepts
	// TCP connections, but the server never answers them.
	void pause();
	void resume();

	uint16_t port() const { return port_; }
	// The server's process id, -1 when it is not running.
	pid_t pid() const { return pid_; }
	// "nats://<userinfo>127.0.0.1:<port>"; `userinfo` e.g. "alice:pw@".
	std::string url(const std::string &userinfo = "") const;

private:
	bool spawn();
	bool wait_ready();

	std::vector<std::string> args_;
	std::string name_;
	pid_t pid_ = -1;
	uint16_t port_ = 0;
};

// A TCP port on 127.0.0.1 that was free a moment ago.
uint16_t free_port();

// Polls `pred` every 10 ms until it holds or `timeout_ms` passes.
template <typename Pred>
bool wait_for(Pred pred, int timeout_ms = 10000);

} // namespace vnet_event_test

#include <chrono>
#include <thread>

template <typename Pred>
bool vnet_event_test::wait_for(Pred pred, int timeout_ms)
{
	const auto until = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeout_ms);
	while (!pred()) {
		if (std::chrono::steady_clock::now() >= until)
			return pred();
		std::this_thread::sleep_for(std::chrono::milliseconds(10));
	}
	return true;
}
