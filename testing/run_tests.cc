// How a test executable runs its cases: all in this process (a developer's
// run, or one case that CTest picked), or each in a child process of its own
// that is forked from this one, a few at a time. The second spares every case
// the start of a fresh process (the loader's relocations, a sanitizer's
// set-up, the static constructors): one CTest test per executable, with the
// isolation of one process per case.
#include "zarnik_test/run_tests.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <dirent.h>
#include <string>
#include <sys/mman.h>
#include <sys/wait.h>
#include <unistd.h>
#include <vector>

#include "zarnik_test/sandbox.h"

namespace zarnik_test {

namespace {

using clock = std::chrono::steady_clock;

// A GoogleTest filter pattern: '*' any run of characters, '?' one.
bool glob_matches(const char *pattern, const char *name)
{
	for (;; pattern++, name++) {
		if (*pattern == '*') {
			for (const char *rest = name;; rest++) {
				if (glob_matches(pattern + 1, rest))
					return true;
				if (!*rest)
					return false;
			}
		}
		if (!*pattern)
			return !*name;
		if (!*name || (*pattern != '?' && *pattern != *name))
			return false;
	}
}

bool any_matches(const std::string &patterns, const std::string &name)
{
	size_t start = 0;
	for (;;) {
		const size_t end = patterns.find(':', start);
		if (glob_matches(patterns.substr(start, end - start).c_str(), name.c_str()))
			return true;
		if (end == std::string::npos)
			return false;
		start = end + 1;
	}
}

// "positive[:...][-negative[:...]]", as --gtest_filter reads it.
bool filter_selects(const std::string &filter, const std::string &name)
{
	const size_t dash = filter.find('-');
	std::string positive = filter.substr(0, dash);
	if (positive.empty())
		positive = "*";
	if (!any_matches(positive, name))
		return false;
	return dash == std::string::npos || !any_matches(filter.substr(dash + 1), name);
}

bool disabled(const char *name)
{
	return strncmp(name, "DISABLED_", 9) == 0;
}

// The full names of the cases this run selects, in their order.
std::vector<std::string> selected_cases()
{
	const std::string filter = GTEST_FLAG_GET(filter);
	const bool with_disabled = GTEST_FLAG_GET(also_run_disabled_tests);
	std::vector<std::string> names;
	const testing::UnitTest *unit = testing::UnitTest::GetInstance();
	for (int s = 0; s < unit->total_test_suite_count(); s++) {
		const testing::TestSuite *suite = unit->GetTestSuite(s);
		for (int t = 0; t < suite->total_test_count(); t++) {
			const testing::TestInfo *info = suite->GetTestInfo(t);
			const std::string name = std::string(suite->name()) + "." + info->name();
			if (!with_disabled && (disabled(suite->name()) || disabled(info->name())))
				continue;
			if (filter_selects(filter, name))
				names.push_back(name);
		}
	}
	return names;
}

unsigned env_number(const char *var, unsigned fallback)
{
	const char *text = getenv(var);
	if (!text || !*text)
		return fallback;
	char *end = nullptr;
	errno = 0;
	const unsigned long n = strtoul(text, &end, 10);
	if (errno || *end || n > 100000)
		return fallback;
	return static_cast<unsigned>(n);
}

// The threads of this process. A process forked from one with several has
// only the forking thread, and a thread sanitizer stops checking in it.
size_t thread_count()
{
	DIR *dir = opendir("/proc/self/task");
	if (!dir)
		return 0;
	size_t n = 0;
	while (const dirent *e = readdir(dir))
		n += e->d_name[0] != '.';
	closedir(dir);
	return n;
}

struct running_case {
	pid_t pid;
	std::string name;
	int output; /* the child's standard output and error */
	clock::time_point started;
	bool timed_out;
};

// In the child: the case alone, in its own process group (so that a case
// that runs out of time goes with every process it started), its output
// kept for the parent. Returns through exit(): the sanitizers' exit checks
// (the leak check) run for the case.
// When this process already runs threads, the case starts the executable
// anew instead (argv: its arguments less GoogleTest's), as a CTest test of
// its own would.
[[noreturn]] void run_case_in_child(const std::string &name, bool sandbox, int output, const sigset_t &mask,
				    char **exec_argv)
{
	setpgid(0, 0);
	sigprocmask(SIG_SETMASK, &mask, nullptr);
	dup2(output, STDOUT_FILENO);
	dup2(output, STDERR_FILENO);
	close(output);
	if (exec_argv) {
		std::vector<std::string> args = {exec_argv[0], "--gtest_filter=" + name};
		for (char **a = exec_argv + 1; *a; a++)
			args.push_back(*a);
		std::vector<char *> argv;
		for (std::string &a : args)
			argv.push_back(a.data());
		argv.push_back(nullptr);
		unsetenv("ZARNIK_TEST_CASE_JOBS");
		execv("/proc/self/exe", argv.data());
		perror("execv /proc/self/exe");
		_exit(1);
	}
	if (sandbox && enter_sandbox() != 0)
		_exit(1);
	GTEST_FLAG_SET(filter, name);
	exit(RUN_ALL_TESTS());
}

void print_output(int fd)
{
	char buf[65536];
	off_t at = 0;
	for (;;) {
		const ssize_t n = pread(fd, buf, sizeof(buf), at);
		if (n <= 0)
			break;
		fwrite(buf, 1, static_cast<size_t>(n), stdout);
		at += n;
	}
}

std::string describe(bool reaped, int status, bool timed_out, unsigned timeout_s)
{
	if (!reaped)
		return std::string("lost: ") + strerror(errno);
	if (timed_out)
		return "ran out of its " + std::to_string(timeout_s) + " s";
	if (WIFEXITED(status))
		return "exit status " + std::to_string(WEXITSTATUS(status));
	if (WIFSIGNALED(status))
		return std::string("killed by signal ") + std::to_string(WTERMSIG(status)) + " (" +
		       strsignal(WTERMSIG(status)) + ")";
	return "status " + std::to_string(status);
}

int run_cases_in_processes(unsigned jobs, bool sandbox, char **argv)
{
	const unsigned timeout_s = env_number("ZARNIK_TEST_CASE_TIMEOUT", 0);
	const std::vector<std::string> names = selected_cases();
	char **exec_argv = nullptr;
	if (thread_count() != 1) {
		printf("[==========] threads already run: each case starts the executable anew\n");
		exec_argv = argv;
	}

	/* SIGCHLD stays blocked here and is taken with sigtimedwait: the end of a
	 * case or a look at the clock, whichever comes first. */
	sigset_t chld, old_mask;
	sigemptyset(&chld);
	sigaddset(&chld, SIGCHLD);
	sigprocmask(SIG_BLOCK, &chld, &old_mask);

	std::vector<running_case> running;
	std::vector<std::string> failed;
	size_t next = 0;
	while (next < names.size() || !running.empty()) {
		while (next < names.size() && running.size() < jobs) {
			const std::string &name = names[next++];
			const int output = memfd_create("case-output", MFD_CLOEXEC);
			if (output < 0) {
				perror("memfd_create");
				failed.push_back(name + ": not started");
				continue;
			}
			fflush(stdout);
			fflush(stderr);
			const pid_t pid = fork();
			if (pid == 0)
				run_case_in_child(name, sandbox, output, old_mask, exec_argv);
			if (pid < 0) {
				perror("fork");
				close(output);
				failed.push_back(name + ": not started");
				continue;
			}
			running.push_back({pid, name, output, clock::now(), false});
		}

		const timespec look = {1, 0};
		sigtimedwait(&chld, nullptr, &look);
		for (size_t i = 0; i < running.size();) {
			running_case &c = running[i];
			siginfo_t info{};
			/* Ended? Left unreaped, so that its process group stays its own. */
			if (waitid(P_PID, static_cast<id_t>(c.pid), &info, WEXITED | WNOHANG | WNOWAIT) == 0 &&
			    info.si_pid == 0) {
				if (timeout_s && !c.timed_out &&
				    clock::now() - c.started > std::chrono::seconds(timeout_s)) {
					c.timed_out = true;
					kill(-c.pid, SIGKILL);
				}
				i++;
				continue;
			}
			/* Whatever the case started and left running goes with it. */
			kill(-c.pid, SIGKILL);
			int status = 0;
			const bool reaped = waitpid(c.pid, &status, 0) == c.pid;
			const long ms = static_cast<long>(
				std::chrono::duration_cast<std::chrono::milliseconds>(clock::now() - c.started).count());
			const bool passed = reaped && !c.timed_out && WIFEXITED(status) && WEXITSTATUS(status) == 0;
			if (passed) {
				printf("[       OK ] %s (%ld ms)\n", c.name.c_str(), ms);
			} else {
				/* Everything the case wrote, then the verdict. */
				print_output(c.output);
				const std::string why = describe(reaped, status, c.timed_out, timeout_s);
				printf("[  FAILED  ] %s: %s (%ld ms)\n", c.name.c_str(), why.c_str(), ms);
				failed.push_back(c.name + ": " + why);
			}
			close(c.output);
			running.erase(running.begin() + static_cast<std::ptrdiff_t>(i));
		}
	}
	sigprocmask(SIG_SETMASK, &old_mask, nullptr);

	printf("[==========] %zu cases, each in a process of its own: %zu failed\n", names.size(), failed.size());
	for (const std::string &f : failed)
		printf("[  FAILED  ] %s\n", f.c_str());
	fflush(stdout);
	return failed.empty() ? 0 : 1;
}

} // namespace

int run_tests(char **argv, bool sandbox)
{
	const unsigned jobs = env_number("ZARNIK_TEST_CASE_JOBS", 0);
	if (jobs > 0 && !GTEST_FLAG_GET(list_tests))
		return run_cases_in_processes(jobs, sandbox, argv);
	if (sandbox && enter_sandbox() != 0)
		return 1;
	return RUN_ALL_TESTS();
}

} // namespace zarnik_test
