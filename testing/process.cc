/*
 * Forks, signals and reaps child processes for the tests, repeating a wait that a signal
 * interrupted, and reads files back whole.
 */
#include "zarnik_test/process.h"

#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>

namespace zarnik_test {

int run_as(uid_t id, const std::function<int()> &child)
{
	pid_t pid = fork();
	if (pid == 0) {
		// The group changes first: once setuid() has given up root, setgid() would be refused.
		if (setgid(id) || setuid(id))
			_exit(100);
		_exit(child());
	}
	if (pid < 0)
		return -1;
	int status = 0;
	pid_t r;
	do {
		r = waitpid(pid, &status, 0);
	} while (r < 0 && errno == EINTR);
	return r == pid && WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

int stop_and_reap(pid_t &pid, int sig)
{
	if (pid <= 0)
		return -1;
	kill(pid, sig);
	int status = 0;
	pid_t r;
	do {
		r = waitpid(pid, &status, 0);
	} while (r < 0 && errno == EINTR);
	// Cleared even after a failed wait, so a second call cannot signal a reused pid.
	pid = -1;
	if (r < 0)
		return -1;
	if (WIFEXITED(status))
		return WEXITSTATUS(status);
	return WIFSIGNALED(status) ? 128 + WTERMSIG(status) : -1;
}

std::string read_all(FILE *f)
{
	std::string s;
	char buf[4096];
	size_t n;

	rewind(f);
	while ((n = fread(buf, 1, sizeof(buf), f)) > 0)
		s.append(buf, n);
	return s;
}

} // namespace zarnik_test
