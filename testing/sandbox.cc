/*
 * Moves the calling process into its own mount and network namespaces and lays empty tmpfs mounts
 * over system paths there. enter_sandbox comes first: mount_sys_tmpfs mounts in whatever namespace
 * is current, so it relies on that call for isolation. A step that fails is reported through fail,
 * which returns the negative errno and ends the sequence.
 */
#include "zarnik_test/sandbox.h"

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <net/if.h>
#include <sched.h>
#include <sys/ioctl.h>
#include <sys/mount.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

namespace zarnik_test {

namespace {

int fail(const char *what)
{
	// Saved first because fprintf may change errno.
	int err = errno;
	fprintf(stderr, "sandbox: %s: %s\n", what, strerror(err));
	return -err;
}

int mount_tmpfs(const char *path, const char *mode = "mode=0755")
{
	return mount("zarnik-sandbox", path, "tmpfs", MS_NOSUID | MS_NODEV, mode);
}

int loopback_up()
{
	int fd = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
	if (fd < 0)
		return -1;
	struct ifreq ifr = {};
	strncpy(ifr.ifr_name, "lo", IFNAMSIZ - 1);
	int ret = ioctl(fd, SIOCGIFFLAGS, &ifr);
	if (ret == 0) {
		// Adds to the flags just read, so the interface keeps its others.
		ifr.ifr_flags |= IFF_UP | IFF_RUNNING;
		ret = ioctl(fd, SIOCSIFFLAGS, &ifr);
	}
	close(fd);
	return ret;
}

} // namespace

int enter_sandbox()
{
	if (unshare(CLONE_NEWNS | CLONE_NEWNET) != 0)
		return fail("unshare (tests of system paths run as root)");
	// Without this, the mounts made below could propagate back to the host where / is a shared
	// mount.
	if (mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0)
		return fail("make / private");

	struct stat st;
	if (stat("/opt/dravolin", &st) == 0) {
		if (mount_tmpfs("/opt/dravolin") != 0)
			return fail("tmpfs over /opt/dravolin");
	} else {
		/* No mount point on this machine: cover /opt instead and make one. */
		if (mount_tmpfs("/opt") != 0)
			return fail("tmpfs over /opt");
		if (mkdir("/opt/dravolin", 0755) != 0)
			return fail("mkdir /opt/dravolin");
	}
	if (mount_tmpfs("/dev/shm", "mode=1777") != 0)
		return fail("tmpfs over /dev/shm");
	// A new network namespace starts with lo down.
	if (loopback_up() != 0)
		return fail("loopback up");
	return 0;
}

int mount_sys_tmpfs()
{
	if (mount_tmpfs("/sys") != 0)
		return fail("tmpfs over /sys");
	return 0;
}

} // namespace zarnik_test
