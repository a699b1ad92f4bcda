#include "nats_broker.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <thread>

namespace vnet_event_test {

namespace {

constexpr const char *server_paths[] = {"/usr/sbin/nats-server", "/usr/bin/nats-server"};
constexpr int start_attempts = 5;
constexpr auto ready_timeout = std::chrono::seconds(10);

std::atomic<unsigned> g_serial{0};

// The Debian package installs the server in /usr/sbin; NATS_SERVER names another.
std::string server_path()
{
	if (const char *env = getenv("NATS_SERVER"); env && *env)
		return env;
	for (const char *p : server_paths)
		if (access(p, X_OK) == 0)
			return p;
	return "nats-server";
}

sockaddr_in loopback(uint16_t port)
{
	sockaddr_in addr = {};
	addr.sin_family = AF_INET;
	addr.sin_port = htons(port);
	addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
	return addr;
}

// Whether the server answering on `port` greets us with our own name (a
// server of another test may have taken the port first).
bool greets_as(uint16_t port, const std::string &name)
{
	const int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
	if (fd < 0)
		return false;
	sockaddr_in addr = loopback(port);
	bool ok = false;
	if (connect(fd, reinterpret_cast<sockaddr *>(&addr), sizeof(addr)) == 0) {
		std::string info;
		char buf[1024];
		pollfd pfd = {fd, POLLIN, 0};
		while (info.find('\n') == std::string::npos && info.size() < 65536 && poll(&pfd, 1, 1000) == 1) {
			const ssize_t n = read(fd, buf, sizeof(buf));
			if (n <= 0)
				break;
			info.append(buf, static_cast<size_t>(n));
		}
		ok = info.rfind("INFO ", 0) == 0 && info.find("\"server_name\":\"" + name + "\"") != std::string::npos;
	}
	close(fd);
	return ok;
}

} // namespace

uint16_t free_port()
{
	const int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
	if (fd < 0)
		return 0;
	sockaddr_in addr = loopback(0);
	socklen_t len = sizeof(addr);
	uint16_t port = 0;
	if (bind(fd, reinterpret_cast<sockaddr *>(&addr), sizeof(addr)) == 0 &&
	    getsockname(fd, reinterpret_cast<sockaddr *>(&addr), &len) == 0)
		port = ntohs(addr.sin_port);
	close(fd);
	return port;
}

NatsBroker::NatsBroker(std::vector<std::string> args) : args_(std::move(args))
{
	name_ = "vnet_event_test_" + std::to_string(getpid()) + "_" + std::to_string(g_serial++);
}

NatsBroker::~NatsBroker()
{
	stop();
}

std::string NatsBroker::url(const std::string &userinfo) const
{
	return "nats://" + userinfo + "127.0.0.1:" + std::to_string(port_);
}

bool NatsBroker::spawn()
{
	const std::string port = std::to_string(port_);
	const std::string path = server_path();
	std::vector<std::string> words = {path, "-a", "127.0.0.1", "-p", port, "-n", name_};
	words.insert(words.end(), args_.begin(), args_.end());
	std::vector<char *> argv;
	for (auto &w : words)
		argv.push_back(w.data());
	argv.push_back(nullptr);

	const pid_t pid = fork();
	if (pid < 0)
		return false;
	if (pid == 0) {
		const int null_fd = open("/dev/null", O_RDWR);
		if (null_fd >= 0) {
			dup2(null_fd, STDIN_FILENO);
			dup2(null_fd, STDOUT_FILENO);
			dup2(null_fd, STDERR_FILENO);
		}
		execvp(path.c_str(), argv.data());
		_exit(127);
	}
	pid_ = pid;
	return true;
}

bool NatsBroker::wait_ready()
{
	const auto until = std::chrono::steady_clock::now() + ready_timeout;
	while (std::chrono::steady_clock::now() < until) {
		int status;
		if (waitpid(pid_, &status, WNOHANG) == pid_) {
			pid_ = -1;
			return false;
		}
		if (greets_as(port_, name_))
			return true;
		std::this_thread::sleep_for(std::chrono::milliseconds(20));
	}
	return false;
}

bool NatsBroker::start()
{
	if (pid_ > 0)
		return true;
	const bool fixed_port = port_ != 0;
	for (int attempt = 0; attempt < start_attempts; attempt++) {
		if (!fixed_port)
			port_ = free_port();
		if (!port_ || !spawn())
			continue;
		if (wait_ready())
			return true;
		stop();
		// A restart on a fixed port waits for the port to be free again.
		if (fixed_port)
			std::this_thread::sleep_for(std::chrono::milliseconds(200));
	}
	return false;
}

void NatsBroker::stop()
{
	if (pid_ <= 0)
		return;
	kill(pid_, SIGCONT);
	kill(pid_, SIGTERM);
	const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(5);
	int status;
	while (waitpid(pid_, &status, WNOHANG) == 0) {
		if (std::chrono::steady_clock::now() >= until) {
			kill(pid_, SIGKILL);
			waitpid(pid_, &status, 0);
			break;
		}
		std::this_thread::sleep_for(std::chrono::milliseconds(10));
	}
	pid_ = -1;
}

void NatsBroker::pause()
{
	if (pid_ <= 0)
		return;
	kill(pid_, SIGSTOP);
	// Wait until the server is really stopped: the signal takes effect
	// asynchronously.
	const std::string stat_path = "/proc/" + std::to_string(pid_) + "/stat";
	const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(5);
	while (std::chrono::steady_clock::now() < until) {
		FILE *f = fopen(stat_path.c_str(), "r");
		char state = 0;
		if (f) {
			// "pid (comm) state ...": the state follows the last ')'.
			char buf[512];
			const size_t n = fread(buf, 1, sizeof(buf) - 1, f);
			fclose(f);
			buf[n] = '\0';
			if (const char *paren = strrchr(buf, ')'); paren && paren[1] == ' ')
				state = paren[2];
		}
		if (state == 'T')
			return;
		std::this_thread::sleep_for(std::chrono::milliseconds(1));
	}
}

void NatsBroker::resume()
{
	if (pid_ > 0)
		kill(pid_, SIGCONT);
}

} // namespace vnet_event_test
