// The main() of the test executables (zarnik_test_main, zarnik_sandbox_main).
#pragma once

namespace zarnik_test {

// Runs the cases GoogleTest selected (call after InitGoogleTest, with the
// arguments it left, before any thread starts); sandbox: in the private
// namespaces of enter_sandbox().
// With ZARNIK_TEST_CASE_JOBS=n (n > 0) in the environment, each case runs in a
// child process of its own forked from this one, n at a time, the output of
// the failed ones printed with the reason (exit status, signal, or the
// ZARNIK_TEST_CASE_TIMEOUT seconds run out) and the result a failure if any
// failed (a process that already runs threads starts itself anew for each
// case instead); otherwise all run in this process. Returns the exit status.
int run_tests(char **argv, bool sandbox);

} // namespace zarnik_test
