// The private namespaces that tests of fixed system paths run in.
#pragma once

namespace zarnik_test {

// Enters private mount and network namespaces, mounts tmpfs over /opt/dravolin
// and /dev/shm and brings loopback up. Returns 0, or -errno with a message on
// standard error. Call before any thread starts.
int enter_sandbox();

// Inside the sandbox: an empty tmpfs over /sys, for a qorsimd that builds the
// SFs' sysfs tree there (QorsimDaemon::set_sysfs("/sys")). 0 or -errno.
int mount_sys_tmpfs();

} // namespace zarnik_test
