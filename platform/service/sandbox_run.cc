// zarnik-sandbox COMMAND [ARG...]: runs COMMAND in the sandbox the tests run
// in (private mount and network namespaces, tmpfs over /opt/dravolin,
// /dev/shm and /sys, loopback up), so that a whole system started from it
// (qorsimd --sysfs /sys with its SF uevents, tessard, the stand-in service
// on its fixed ports) touches none of the machine's own paths, ports or
// listeners. Needs root. Exit status: COMMAND's, or 1 when the sandbox
// cannot be made, 2 without a command.
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <unistd.h>

#include "zarnik_test/sandbox.h"

int main(int argc, char **argv)
{
	if (argc < 2) {
		fprintf(stderr, "usage: zarnik-sandbox COMMAND [ARG...]\n");
		return 2;
	}
	if (zarnik_test::enter_sandbox() || zarnik_test::mount_sys_tmpfs())
		return 1;
	execvp(argv[1], argv + 1);
	fprintf(stderr, "zarnik-sandbox: %s: %s\n", argv[1], strerror(errno));
	return 1;
}
