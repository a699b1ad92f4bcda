#include "zarnik/zarnik_utils.h"

#include <cerrno>
#include <cstring>
#include <net/if.h>
#include <netinet/in.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <unistd.h>

extern "C" int zarnik_set_mtu(const char *dev, uint16_t mtu)
{
	if (!dev)
		return -EINVAL;

	const int fd = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
	if (fd < 0)
		return -errno;

	struct ifreq ifr = {};
	/* Interface names have at most IFNAMSIZ - 1 characters; the rest is cut. */
	strncpy(ifr.ifr_name, dev, IFNAMSIZ - 1);
	ifr.ifr_mtu = mtu;
	const int rc = ioctl(fd, SIOCSIFMTU, &ifr);
	close(fd);
	return rc < 0 ? -1 : 0;
}
