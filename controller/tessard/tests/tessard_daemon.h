// The real tessard in the test's sandbox, its syslog in a file, and a raw IPC
// client of its socket.
#pragma once

#include <gtest/gtest.h>

#include <cjson/cJSON.h>
#include <string>
#include <sys/resource.h>
#include <sys/types.h>
#include <vector>

namespace tessard_test {

constexpr char kSocket[] = "/opt/dravolin/drvn_zarnik/controller_ha_ipc";
constexpr char kHaDir[] = "/opt/dravolin/drvn_zarnik/debugfs/ha";

// How a test starts the daemon.
struct DaemonOptions {
	rlim_t fd_soft = 0, fd_hard = 0; // its descriptor limits; 0: as the test's
	std::vector<std::string> env;    // "NAME=value" entries added to its environment
};

class Daemon {
public:
	~Daemon();
	// Starts tessard and waits until its socket accepts (at most 10 s).
	bool start(const DaemonOptions &opt = {});
	// Sends `sig` and waits: the exit status, 128 + signal when killed.
	int stop(int sig = 15);
	// Waits at most `limit_s` seconds for it to end: its status as stop()
	// gives it, or -1 while it still runs.
	int wait_exit(int limit_s);
	// The exit status of a daemon that ended during start(), else -1.
	int early_exit() const { return early_exit_; }
	pid_t pid() const { return pid_; }
	// Everything it logged so far, one "<priority> text" line each.
	std::string log() const;
	bool logged(const std::string &needle) const { return log().find(needle) != std::string::npos; }
	// Waits until `needle` is logged (at most 10 s).
	bool wait_logged(const std::string &needle) const;
	// The targets of its open descriptors (readlink of /proc/<pid>/fd/*).
	std::vector<std::string> open_files() const;

private:
	pid_t pid_ = -1;
	int early_exit_ = -1;
	std::string log_path_;
};

// One message as received: header metadata, payload text (NUL included) and
// the descriptors that came with it.
struct Reply {
	uint32_t metadata = 0;
	std::string payload;
	std::vector<int> fds;
	cJSON *json = nullptr;
	~Reply();
	Reply() = default;
	Reply(Reply &&o) noexcept;
	Reply(const Reply &) = delete;
};

class Client {
public:
	Client();
	~Client();
	bool connected() const { return sock_ >= 0; }
	int sock() const { return sock_; }
	// Sends `json` (printed unformatted, plus a NUL) with the descriptors.
	bool send(const std::string &json, const std::vector<int> &fds = {});
	// The next message, its JSON parsed when `parse`; false on a failure or
	// a hang-up.
	bool recv(Reply &r, bool parse = true);
	// Every message of a reply, up to the one with metadata 1.
	std::vector<Reply> recv_reply();

private:
	int sock_ = -1;
};

// A memory file named `name` (its /proc link reads "/memfd:<name> (deleted)").
int memfd(const std::string &name);
// The inode of an open descriptor.
ino_t inode(int fd);

// A device object with `sqs` send queues and `rqs` receive queues; `wide`
// gives every queue id, handle and position its largest value.
std::string device_json(const std::string &vuid, int pf, int vf, int sqs = 1, int rqs = 1, bool ctrl = false,
			bool wide = false);
std::string save_vq_info(const std::string &device);
std::string request(const char *action, const char *type, const std::string &extra = "");

} // namespace tessard_test
