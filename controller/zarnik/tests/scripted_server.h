// A JSON-RPC server of the tests on a fixed 127.0.0.1 port: it accepts one
// connection, records every byte the client sends, and answers as its script
// says. Run inside the sandbox's private network namespace, where the fixed
// ports of the client are free.
#pragma once

#include <atomic>
#include <cstdint>
#include <string>
#include <thread>
#include <vector>

namespace zarnik_client_test {

enum class Behaviour {
	kReply,        // the reply segments, a pause between each
	kSilent,       // reads the request, never answers
	kClose,        // closes right after the request
	kPartialClose, // sends the first segment, then closes
};

class ScriptedServer {
public:
	ScriptedServer(uint16_t port, Behaviour behaviour, std::vector<std::string> segments);
	~ScriptedServer();
	ScriptedServer(const ScriptedServer &) = delete;
	ScriptedServer &operator=(const ScriptedServer &) = delete;

	/* Listens; false when the port cannot be bound. */
	bool start();
	/* Stops listening and waits for the connection's end. */
	void stop();

	bool accepted() const { return accepted_; }
	/* Everything the client sent on the connection, until it closed. */
	const std::string &received() const { return received_; }

private:
	void run();
	void serve(int fd);
	/* Reads into received_ until `until` holds, the peer closes or the
	 * server stops; false on close or stop. */
	template <typename Pred> bool read_until(int fd, Pred until);

	uint16_t port_;
	Behaviour behaviour_;
	std::vector<std::string> segments_;
	int listen_fd_ = -1;
	std::atomic<bool> stop_{false};
	bool accepted_ = false;
	std::string received_;
	std::thread thread_;
};

} // namespace zarnik_client_test
