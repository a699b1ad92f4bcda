/*
 * Runs tessard as a child process and speaks to its socket with raw IPC messages. Daemon::start()
 * forks, sets up the child's environment and limits, executes the binary, then polls until a probe
 * connection succeeds or the child ends; pid_ is positive only while a child is still to be
 * reaped. A Client opens its own connection, sends JSON with descriptors attached, and collects
 * answers as Reply objects, which own the parsed JSON and the received descriptors. The free
 * functions at the end build the memory files and request texts that tests pass to Client::send().
 */
#include "zarnik_test/process.h"
#include "tessard_daemon.h"

#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <dirent.h>
#include <fcntl.h>
#include <fstream>
#include <sstream>
#include <sys/mman.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/time.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>

#include "libipc/ipc_msg.h"

namespace tessard_test {

namespace {

// The predicate runs before the deadline is looked at, so it is tried at least once.
bool wait_for(const std::function<bool()> &pred)
{
	auto end = std::chrono::steady_clock::now() + std::chrono::seconds(10);
	while (!pred()) {
		if (std::chrono::steady_clock::now() > end)
			return false;
		std::this_thread::sleep_for(std::chrono::milliseconds(10));
	}
	return true;
}

int connect_socket()
{
	int s = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
	if (s < 0)
		return -1;
	struct sockaddr_un addr = {};
	addr.sun_family = AF_UNIX;
	strncpy(addr.sun_path, kSocket, sizeof(addr.sun_path) - 1);
	if (connect(s, reinterpret_cast<struct sockaddr *>(&addr), sizeof(addr)) != 0) {
		close(s);
		return -1;
	}
	/* A reply that never comes fails the test instead of hanging it. */
	struct timeval tv = {15, 0};
	setsockopt(s, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof(tv));
	return s;
}

} // namespace

// A pid_ of -1 means nothing was started or the child was already reaped, so no signal is sent.
// The log is unlinked last, after the process that writes to it by name has been stopped.
Daemon::~Daemon()
{
	if (pid_ > 0)
		stop(SIGKILL);
	if (!log_path_.empty())
		unlink(log_path_.c_str());
}

bool Daemon::start(const DaemonOptions &opt)
{
	char path[] = "/tmp/tessard-log-XXXXXX";
	int fd = mkstemp(path);
	if (fd < 0)
		return false;
	close(fd);
	log_path_ = path;

	// Taken before the fork: if the test dies before the child's prctl() call, no death signal
	// would ever come, but getppid() then differs and the child leaves.
	const pid_t parent = getpid();
	pid_t pid = fork();
	if (pid == 0) {
		// This survives the exec. Linux sends the signal when the thread that forked ends, so
		// start() must be called from a thread that outlives the daemon.
		prctl(PR_SET_PDEATHSIG, SIGKILL);
		if (getppid() != parent)
			_exit(127);
		// A signal mask passes through fork and exec; a SIGTERM blocked in the test would
		// otherwise stay pending in the daemon and stop() would have no effect.
		sigset_t none;
		sigemptyset(&none);
		sigprocmask(SIG_SETMASK, &none, nullptr);
		setenv("ZARNIK_TEST_SYSLOG_FILE", log_path_.c_str(), 1);
		setenv("LD_PRELOAD", TESSARD_PRELOAD, 1);
		// Applied after the two settings above, so an entry can override them. Only the first '='
		// splits: "A=b=c" sets A to "b=c", and "A" alone sets it to the empty string.
		for (const std::string &e : opt.env) {
			size_t eq = e.find('=');
			setenv(e.substr(0, eq).c_str(), eq == std::string::npos ? "" : e.c_str() + eq + 1, 1);
		}
		// A hard limit alone sets both: fd_soft 0 with fd_hard 64 gives 64 and 64.
		if (opt.fd_hard) {
			struct rlimit rl = {opt.fd_soft ? opt.fd_soft : opt.fd_hard, opt.fd_hard};
			if (setrlimit(RLIMIT_NOFILE, &rl) != 0)
				_exit(126);
		}
		/* The preloaded libraries come ahead of a sanitizer runtime. */
		std::string asan = getenv("ASAN_OPTIONS") ? getenv("ASAN_OPTIONS") : "";
		setenv("ASAN_OPTIONS", (asan + (asan.empty() ? "" : ":") + "verify_asan_link_order=0").c_str(), 1);
		execl(TESSARD_PATH, "tessard", static_cast<char *>(nullptr));
		// Reached only when the exec failed. _exit() skips the exit handlers and buffered output
		// copied from the test process.
		_exit(127);
	}
	if (pid < 0)
		return false;
	pid_ = pid;
	// An early end also returns true, to stop the polling at once; the pid_ check after the wait
	// turns it into a failure. Exit status 127 is kept as 127, a SIGKILL as 128 + 9 = 137. After a
	// timeout pid_ stays set, so the destructor still kills the child.
	return wait_for([this] {
		int status = 0;
		if (waitpid(pid_, &status, WNOHANG) == pid_) {
			early_exit_ = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
			pid_ = -1;
			return true;
		}
		int s = connect_socket();
		if (s < 0)
			return false;
		close(s);
		return true;
	}) && pid_ > 0;
}

int Daemon::stop(int sig)
{
	return zarnik_test::stop_and_reap(pid_, sig);
}

int Daemon::wait_exit(int limit_s)
{
	if (pid_ <= 0)
		return -1;
	int status = 0;
	pid_t r = 0;
	auto end = std::chrono::steady_clock::now() + std::chrono::seconds(limit_s);
	// waitpid() comes first in the condition, so even a limit of 0 polls once. On a timeout pid_
	// is kept and the daemon can still be stopped.
	while ((r = waitpid(pid_, &status, WNOHANG)) == 0 && std::chrono::steady_clock::now() < end)
		std::this_thread::sleep_for(std::chrono::milliseconds(10));
	if (r != pid_)
		return -1;
	pid_ = -1;
	if (WIFEXITED(status))
		return WEXITSTATUS(status);
	return WIFSIGNALED(status) ? 128 + WTERMSIG(status) : -1;
}

std::string Daemon::log() const
{
	std::ifstream in(log_path_);
	std::stringstream ss;
	ss << in.rdbuf();
	return ss.str();
}

bool Daemon::wait_logged(const std::string &needle) const
{
	return wait_for([&] { return logged(needle); });
}

std::vector<std::string> Daemon::open_files() const
{
	std::vector<std::string> out;
	std::string dir = "/proc/" + std::to_string(pid_) + "/fd";
	DIR *d = opendir(dir.c_str());
	if (!d)
		return out;
	while (const dirent *e = readdir(d)) {
		if (e->d_name[0] == '.')
			continue;
		char target[512];
		ssize_t n = readlink((dir + "/" + e->d_name).c_str(), target, sizeof(target) - 1);
		// readlink() adds no NUL, hence the explicit length. A descriptor closed since readdir()
		// gives -1 and is left out.
		if (n > 0)
			out.emplace_back(target, static_cast<size_t>(n));
	}
	closedir(d);
	return out;
}

Reply::~Reply()
{
	cJSON_Delete(json);
	for (int fd : fds)
		close(fd);
}

// The source must give up both resources, or its destructor would close descriptors and free JSON
// that the new object now owns.
Reply::Reply(Reply &&o) noexcept
	: metadata(o.metadata), payload(std::move(o.payload)), fds(std::move(o.fds)), json(o.json)
{
	o.json = nullptr;
	o.fds.clear();
}

Client::Client()
{
	sock_ = connect_socket();
}

Client::~Client()
{
	if (sock_ >= 0)
		close(sock_);
}

bool Client::send(const std::string &json, const std::vector<int> &fds)
{
	struct ipc_msg msg;
	ipc_msg_reset(&msg);
	// The NUL counts in the size: "{}" goes out as 3 bytes. The message only points into this
	// string, which therefore has to live until the send returns.
	std::string payload = json + std::string(1, '\0');
	msg.iov.iov_base = payload.data();
	msg.iov.iov_len = payload.size();
	msg.hdr.size = static_cast<uint32_t>(payload.size());
	for (size_t i = 0; i < fds.size() && i < IPC_MSG_MAX_FDS; i++)
		msg.fds[i] = fds[i];
	msg.nr_fds = static_cast<int>(fds.size());
	return ipc_msg_send(sock_, &msg) > 0;
}

bool Client::recv(Reply &r, bool parse)
{
	struct ipc_msg msg;
	ipc_msg_reset(&msg);
	if (ipc_msg_recv(sock_, &msg) <= 0)
		return false;
	r.metadata = msg.hdr.metadata;
	// The text is copied so the receive buffer can be freed here; the descriptors pass to `r`,
	// whose destructor closes them.
	r.payload.assign(static_cast<char *>(msg.iov.iov_base), msg.iov.iov_len);
	free(msg.iov.iov_base);
	r.fds.assign(msg.fds, msg.fds + msg.nr_fds);
	if (parse)
		r.json = cJSON_ParseWithLength(r.payload.data(), r.payload.size());
	return true;
}

std::vector<Reply> Client::recv_reply()
{
	std::vector<Reply> out;
	// A failed receive ends the loop with whatever arrived before it, so a caller sees a cut-off
	// reply as a last element whose metadata is not 1. The bound stops an endless stream.
	for (int i = 0; i < 100; i++) {
		Reply r;
		if (!recv(r, false))
			break;
		bool last = r.metadata == 1;
		out.push_back(std::move(r));
		if (last)
			break;
	}
	/* Parsed once all has arrived: the daemon waits on a reader that takes
	 * nothing for a few seconds, and parsing a message of several megabytes
	 * on a busy machine can take that long. */
	for (Reply &r : out)
		r.json = cJSON_ParseWithLength(r.payload.data(), r.payload.size());
	return out;
}

// Each call makes a new inode even under a repeated name, which lets a test recognise a descriptor
// after it has travelled. Close-on-exec keeps it out of a daemon started later; the caller closes
// it.
int memfd(const std::string &name)
{
	return memfd_create(name.c_str(), MFD_CLOEXEC);
}

ino_t inode(int fd)
{
	struct stat st = {};
	fstat(fd, &st);
	return st.st_ino;
}

std::string device_json(const std::string &vuid, int pf, int vf, int sqs, int rqs, bool ctrl, bool wide)
{
	/* Ids and handles, and positions: small ones, or every one at its largest. */
	auto id = [wide](uint64_t v) { return std::to_string(wide ? 4294967295u : v); };
	auto pos = [wide](uint64_t v) { return std::to_string(wide ? 65535u : v); };
	// Written without spaces, since a test finds and replaces `"sq_count":1` as literal text.
	std::string s = "{\"vuid\":\"" + vuid + "\",\"dev_type\":\"VF\",\"pf_id\":" + std::to_string(pf) +
			",\"vf_id\":" + std::to_string(vf) + ",\"sq_count\":" + std::to_string(sqs) + ",\"sqs\":[";
	// Unless `wide`, queue i gets id 3000000000 + i, distinct per queue and above the signed
	// 32-bit maximum of 2147483647.
	for (int i = 0; i < sqs; i++)
		s += std::string(i ? "," : "") + "{\"sq_db_obj_id\":" + id(3000000000u + unsigned(i)) +
		     ",\"sq_db_handle\":" + id(2) + ",\"sq_db_cq_obj_id\":" + id(3) + ",\"sq_db_cq_handle\":" + id(4) +
		     ",\"sq_db_cq_map_obj_id\":" + id(5) + ",\"sq_db_cq_map_handle\":" + id(6) +
		     ",\"eu_pos\":" + pos(7) + "}";
	s += "],\"rq_count\":" + std::to_string(rqs) + ",\"rqs\":[";
	for (int i = 0; i < rqs; i++)
		s += std::string(i ? "," : "") + "{\"rq_db_obj_id\":" + id(1) + ",\"rq_db_handle\":" + id(2) +
		     ",\"rq_db_cq_obj_id\":" + id(3) + ",\"rq_db_cq_handle\":" + id(4) +
		     ",\"rq_db_cq_map_obj_id\":" + id(5) + ",\"rq_db_cq_map_handle\":" + id(6) +
		     ",\"nw_rq_handler_obj_id\":" + id(7) + ",\"nw_rq_handler_handle\":" + id(8) +
		     ",\"nw_rq_obj_id\":" + id(9) + ",\"nw_rq_handle\":" + id(4294967295u) +
		     ",\"rq_db_eu_pos\":" + pos(11) + ",\"nw_rq_eu_pos\":" + pos(12) + "}";
	s += "]";
	if (ctrl)
		s += ",\"control_vq\":{\"ctrl_handler_obj_id\":1,\"ctrl_handler_handle\":2,\"ctrl_db_cq_obj_id\":3,"
		     "\"ctrl_db_cq_handle\":4,\"ctrl_db_cq_map_obj_id\":5,\"ctrl_db_cq_map_handle\":6,"
		     "\"ctrl_nw_handler_obj_id\":7,\"ctrl_nw_handler_handle\":8,\"ctrl_db_eu_pos\":9,"
		     "\"ctrl_nw_eu_pos\":10}";
	return s + "}";
}

// `extra` lands inside the object just before its closing brace, so it must be empty or begin with
// a comma, as in `,"devices":[]`.
std::string request(const char *action, const char *type, const std::string &extra)
{
	return std::string("{\"action\":\"") + action +
	       "\",\"request_id\":\"0c0ffee0-0000-4000-8000-000000000001\",\"type\":\"" + type + "\"" + extra + "}";
}

std::string save_vq_info(const std::string &device)
{
	return request("save", "vq_info", ",\"devices\":[" + device + "]");
}

} // namespace tessard_test
