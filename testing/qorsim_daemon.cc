/*
 * Builds a daemon configuration by merging JSON patches into a file, and runs qorsimd on it.
 * start() hands the configuration over in a temporary file, then waits on a pipe for the daemon's
 * ready line before it publishes the socket name in the environment. Failures after the fork go
 * through stop(), so no child is left unreaped.
 */
#include "zarnik_test/process.h"
#include "zarnik_test/qorsim_daemon.h"

#include <cjson/cJSON.h>

#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <fstream>
#include <poll.h>
#include <sstream>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

namespace zarnik_test {

namespace {

// Takes ownership of target, which may be null, and returns the value to use in its place; patch
// is only read. For example, {"a":1,"b":{"c":2}} patched with {"a":null,"b":{"d":3}} loses a,
// recurses into b and gives {"b":{"c":2,"d":3}}.
cJSON *merge_patch(cJSON *target, const cJSON *patch)
{
	if (!cJSON_IsObject(patch)) {
		cJSON_Delete(target);
		return cJSON_Duplicate(patch, true);
	}
	if (!cJSON_IsObject(target)) {
		cJSON_Delete(target);
		target = cJSON_CreateObject();
	}
	for (const cJSON *p = patch->child; p; p = p->next) {
		if (cJSON_IsNull(p)) {
			cJSON_DeleteItemFromObjectCaseSensitive(target, p->string);
			continue;
		}
		// Detached first because the recursive call may free the old value; a key that is new
		// gives null here.
		cJSON *old = cJSON_DetachItemFromObjectCaseSensitive(target, p->string);
		cJSON_AddItemToObject(target, p->string, merge_patch(old, p));
	}
	return target;
}

[[noreturn]] void die(const char *what)
{
	fprintf(stderr, "qorsim_config: %s\n", what);
	abort();
}

} // namespace

std::string qorsim_config(const std::string &patch_text)
{
	return qorsim_config(std::vector<std::string>{patch_text});
}

std::string qorsim_config(const std::vector<std::string> &patches)
{
	return qorsim_config_named("sample.json", patches);
}

std::string qorsim_config_named(const std::string &name, const std::vector<std::string> &patches)
{
	std::ifstream f(std::string(ZARNIK_QORSIM_CONFIGS_DIR) + "/" + name);
	std::stringstream text;
	text << f.rdbuf();
	cJSON *base = cJSON_Parse(text.str().c_str());
	if (!base)
		die("cannot parse the configuration");
	for (const std::string &patch_text : patches) {
		if (patch_text.empty())
			continue;
		cJSON *patch = cJSON_Parse(patch_text.c_str());
		if (!patch)
			die("malformed merge patch");
		base = merge_patch(base, patch);
		cJSON_Delete(patch);
	}
	char *out = cJSON_Print(base);
	std::string s(out);
	cJSON_free(out);
	cJSON_Delete(base);
	return s;
}

QorsimDaemon::QorsimDaemon(std::string config_json, bool verbose)
	: config_(std::move(config_json)), verbose_(verbose)
{
}

QorsimDaemon::~QorsimDaemon()
{
	stop();
}

bool QorsimDaemon::start()
{
	if (pid_ > 0) {
		error_ = "already running";
		return false;
	}
	static int counter;
	socket_ = "@qorsim-test-" + std::to_string(getpid()) + "-" + std::to_string(++counter);

	char path[] = "/tmp/qorsim-config-XXXXXX";
	int cfd = mkstemp(path);
	if (cfd < 0) {
		error_ = std::string("mkstemp: ") + strerror(errno);
		return false;
	}
	bool written = write(cfd, config_.data(), config_.size()) == ssize_t(config_.size());
	close(cfd);
	if (!written) {
		unlink(path);
		error_ = "cannot write the configuration";
		return false;
	}
	int ready[2];
	if (pipe2(ready, O_CLOEXEC) != 0) {
		unlink(path);
		error_ = std::string("pipe: ") + strerror(errno);
		return false;
	}
	std::vector<const char *> argv = {ZARNIK_QORSIMD_PATH, "--config", path, "--socket", socket_.c_str(),
					  "--ready-fd", "3"};
	if (!sysfs_.empty()) {
		argv.push_back("--sysfs");
		argv.push_back(sysfs_.c_str());
	}
	if (verbose_)
		argv.push_back("--verbose");
	argv.push_back(nullptr);
	const pid_t parent = getpid();
	pid_t pid = fork();
	if (pid == 0) {
		prctl(PR_SET_PDEATHSIG, SIGTERM);
		// If the parent died before prctl() took effect, no death signal would come; the changed
		// parent pid shows it.
		if (getppid() != parent)
			_exit(127);
		if (dup2(ready[1], 3) < 0)
			_exit(127);
		/* The daemon takes the test's signal mask off. */
		sigset_t none;
		// A signal mask survives execv(), so an inherited block on SIGTERM could leave stop()
		// waiting.
		sigemptyset(&none);
		sigprocmask(SIG_SETMASK, &none, nullptr);
		execv(argv[0], const_cast<char *const *>(argv.data()));
		_exit(127);
	}
	// With this copy open, a daemon that died early would give no end of file, and poll() would
	// sit out its 10 s.
	close(ready[1]);
	if (pid < 0) {
		close(ready[0]);
		unlink(path);
		error_ = std::string("fork: ") + strerror(errno);
		return false;
	}
	pid_ = pid;
	char buf[8] = {};
	struct pollfd pfd = {ready[0], POLLIN, 0};
	ssize_t n = 0;
	if (poll(&pfd, 1, 10000) == 1)
		n = read(ready[0], buf, sizeof(buf) - 1);
	close(ready[0]);
	unlink(path);
	// A timeout leaves n at 0 and a daemon that exited reads as end of file, so both end up here.
	if (n <= 0 || strcmp(buf, "ready\n") != 0) {
		int status = stop();
		error_ = "qorsimd did not start (exit status " + std::to_string(status) + ")";
		return false;
	}
	setenv("QORSIM_SOCKET", socket_.c_str(), 1);
	return true;
}

int QorsimDaemon::stop()
{
	return stop_and_reap(pid_, SIGTERM);
}

} // namespace zarnik_test
