// Child processes of the tests: running code as another user, stopping a
// daemon the test started, reading what a child wrote to a file.
#pragma once

#include <sys/types.h>

#include <cstdio>
#include <functional>
#include <string>

namespace zarnik_test {

// Runs `child` in a forked process as user and group `id`; its exit status
// (100 when the change of user failed, -1 when it did not exit).
int run_as(uid_t id, const std::function<int()> &child);

// Sends `sig` to `pid`, reaps it and clears `pid`: its exit status,
// 128 + the signal that ended it, or -1 (no process, or it was not reaped).
int stop_and_reap(pid_t &pid, int sig);

// Everything `f` holds, from its start.
std::string read_all(FILE *f);

} // namespace zarnik_test
