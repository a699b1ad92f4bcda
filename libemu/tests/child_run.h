// Runs code or a program in a child process and collects what it printed.
#pragma once

#include <functional>
#include <string>
#include <utility>
#include <vector>

namespace plix_test {

struct ChildResult {
	int exit_status = -1; // -1 when the child did not exit normally
	std::string out;
	std::string err;
};

// Runs `fn` in a forked child (which then exits with status 0).
ChildResult run_in_child(const std::function<void()> &fn);
// Runs `path` with exactly the environment `env`.
ChildResult run_program(const std::string &path, const std::vector<std::string> &env);

} // namespace plix_test
