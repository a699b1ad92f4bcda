/*
 * Runs a function in a forked child, or a program through posix_spawn, with stdout and stderr
 * redirected to temporary files. Both paths end in one collector, which waits for the child before
 * it reads and closes the files. Since files stand in for pipes, a child with much output does not
 * block during that wait.
 */
#include "child_run.h"

#include <cstdio>
#include <cstdlib>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include "zarnik_test/process.h"

namespace plix_test {

namespace {

ChildResult collect(pid_t pid, FILE *out, FILE *err)
{
	ChildResult r;
	int status = 0;

	// A pid of -1 from a failed fork or spawn skips the wait, and a child killed by a signal fails
	// WIFEXITED; both leave exit_status at -1.
	if (pid > 0 && waitpid(pid, &status, 0) == pid && WIFEXITED(status))
		r.exit_status = WEXITSTATUS(status);
	r.out = zarnik_test::read_all(out);
	r.err = zarnik_test::read_all(err);
	fclose(out);
	fclose(err);
	return r;
}

} // namespace

ChildResult run_in_child(const std::function<void()> &fn)
{
	FILE *out = tmpfile();
	FILE *err = tmpfile();

	// Text still buffered here would be duplicated by fork and then flushed by the child into the
	// captured output.
	fflush(stdout);
	fflush(stderr);
	pid_t pid = fork();
	if (pid == 0) {
		dup2(fileno(out), STDOUT_FILENO);
		dup2(fileno(err), STDERR_FILENO);
		fn();
		fflush(stdout);
		fflush(stderr);
		_exit(0);
	}
	return collect(pid, out, err);
}

ChildResult run_program(const std::string &path, const std::vector<std::string> &env)
{
	FILE *out = tmpfile();
	FILE *err = tmpfile();
	posix_spawn_file_actions_t fa;
	std::vector<char *> argv{const_cast<char *>(path.c_str()), nullptr};
	std::vector<char *> envp;

	for (const auto &e : env)
		envp.push_back(const_cast<char *>(e.c_str()));
	envp.push_back(nullptr);

	posix_spawn_file_actions_init(&fa);
	posix_spawn_file_actions_adddup2(&fa, fileno(out), STDOUT_FILENO);
	posix_spawn_file_actions_adddup2(&fa, fileno(err), STDERR_FILENO);
	pid_t pid = -1;
	if (posix_spawn(&pid, path.c_str(), &fa, nullptr, argv.data(), envp.data()) != 0)
		pid = -1;
	posix_spawn_file_actions_destroy(&fa);
	return collect(pid, out, err);
}

} // namespace plix_test
