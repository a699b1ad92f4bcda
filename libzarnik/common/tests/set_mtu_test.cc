/*
 * Checks zarnik_set_mtu on the real loopback interface and reads the result back through ioctl
 * calls of its own. This needs the right to configure interfaces. The order of the tests matters:
 * the last one takes "lo" down and renames it without undoing either, so tests that use "lo" have
 * to run before it.
 */
#include <gtest/gtest.h>

#include <cstring>
#include <net/if.h>
#include <netinet/in.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <unistd.h>

#include "zarnik/zarnik_utils.h"

namespace {

// The socket serves only as a handle for the ioctl. Any failure gives -1, which no real MTU can
// equal.
int get_mtu(const char *ifname)
{
	const int fd = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
	if (fd < 0)
		return -1;
	ifreq ifr{};
	snprintf(ifr.ifr_name, sizeof(ifr.ifr_name), "%s", ifname);
	const int rc = ioctl(fd, SIOCGIFMTU, &ifr);
	close(fd);
	return rc < 0 ? -1 : ifr.ifr_mtu;
}

TEST(SetMtu, ChangesTheInterfaceMtu)
{
	// Makes sure first that the interface can be read, so that a later mismatch points at the
	// setter.
	ASSERT_GT(get_mtu("lo"), 0);
	EXPECT_EQ(zarnik_set_mtu("lo", 1400), 0);
	EXPECT_EQ(get_mtu("lo"), 1400);
	EXPECT_EQ(zarnik_set_mtu("lo", 9000), 0);
	EXPECT_EQ(get_mtu("lo"), 9000);
}

TEST(SetMtu, FailedRequestGivesMinusOne)
{
	EXPECT_EQ(zarnik_set_mtu("zk_no_such_if", 1500), -1);
}

int set_flags(const char *ifname, bool up)
{
	const int fd = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
	if (fd < 0)
		return -1;
	ifreq ifr{};
	snprintf(ifr.ifr_name, sizeof(ifr.ifr_name), "%s", ifname);
	// Reads the current flags first, so that only IFF_UP changes and the others are written back
	// as they were.
	int rc = ioctl(fd, SIOCGIFFLAGS, &ifr);
	if (rc == 0) {
		ifr.ifr_flags = up ? (ifr.ifr_flags | IFF_UP) : (ifr.ifr_flags & ~IFF_UP);
		rc = ioctl(fd, SIOCSIFFLAGS, &ifr);
	}
	close(fd);
	return rc;
}

int rename_if(const char *from, const char *to)
{
	const int fd = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
	if (fd < 0)
		return -1;
	ifreq ifr{};
	snprintf(ifr.ifr_name, sizeof(ifr.ifr_name), "%s", from);
	snprintf(ifr.ifr_newname, sizeof(ifr.ifr_newname), "%s", to);
	const int rc = ioctl(fd, SIOCSIFNAME, &ifr);
	close(fd);
	return rc;
}

TEST(SetMtu, OnlyTheFirst15CharactersNameTheInterface)
{
	/* Loopback of this private namespace, renamed to a name of the longest length. */
	const char *name15 = "zk_15_chars_if0";
	ASSERT_EQ(strlen(name15), 15u);
	// Taken down first because Linux may refuse to rename an interface that is up.
	ASSERT_EQ(set_flags("lo", false), 0);
	ASSERT_EQ(rename_if("lo", name15), 0);
	// An interface name holds 15 characters and a terminator, so the longer name is cut to name15
	// and matches. The 14-character name below is a different one and must fail without touching
	// the MTU.
	EXPECT_EQ(zarnik_set_mtu("zk_15_chars_if0_and_more", 1280), 0);
	EXPECT_EQ(get_mtu(name15), 1280);
	EXPECT_EQ(zarnik_set_mtu("zk_15_chars_if", 1500), -1);
	EXPECT_EQ(get_mtu(name15), 1280);
}

} // namespace
