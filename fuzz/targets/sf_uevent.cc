// Kernel object events as the SF layer's uevent monitor reads them: the input
// is one event datagram, sent to the uevent group in the tests' sandbox (its
// own network namespace, a tmpfs over /sys holding one SF device, needs
// root) twice: by this process (a sender the monitor drops), then through the
// kernel, which sends it as its own with a SEQNUM appended (what the monitor
// reads). The monitor runs with one port whose pipeline takes the events it
// keeps; each input waits until the monitor has read it.
#include <linux/netlink.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>

#include "vnet_sf_mgmt/vnet_port_ctx.h"
#include "vnet_sf_mgmt/vnet_sf_pipeline.h"
#include "zarnik_test/sandbox.h"

namespace {

vnet_port_ctx port;
vnet_port_ctx *ports[1] = {&port};
vnet_uevent_ctx monitor;
int sender = -1;

} // namespace

extern "C" int LLVMFuzzerInitialize(int *, char ***)
{
	namespace fs = std::filesystem;
	if (zarnik_test::enter_sandbox() != 0 || zarnik_test::mount_sys_tmpfs() != 0)
		abort();
	const std::string dev = "/sys/devices/pci0000:00/0000:03:00.0/qor5_core.sf.4";
	fs::create_directories(dev);
	fs::create_directories("/sys/bus/auxiliary");
	std::ofstream(dev + "/sfnum") << "3000\n";
	fs::create_directory_symlink("../../../bus/auxiliary", dev + "/subsystem");

	memcpy(port.pci_addr_str, "0000:03:00.0", VNET_PCI_ADDR_STR_LEN);
	port.supported_dev_type_mask = 14;
	if (vnet_ida_init(&port.ida[1], 1000, 1999) || vnet_ida_init(&port.ida[2], 2000, 2999) ||
	    vnet_ida_init(&port.ida[3], 3000, 5999) || pthread_mutex_init(&port.ht_lock, nullptr) ||
	    vnet_sf_auxdev_hash_init(&port) || vnet_sf_pl_threads_init(&port))
		abort();
	monitor.port_ctx = ports;
	monitor.num_ports = 1;
	if (vnet_sf_uevent_monitor_thread_init(&monitor))
		abort();
	sender = socket(AF_NETLINK, SOCK_DGRAM | SOCK_CLOEXEC, NETLINK_KOBJECT_UEVENT);
	sockaddr_nl self{};
	self.nl_family = AF_NETLINK;
	if (sender < 0 || bind(sender, reinterpret_cast<sockaddr *>(&self), sizeof(self)))
		abort();
	return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
	if (size == 0 || size > VNET_SF_UEVENT_MSG_MAX)
		return 0;
	sockaddr_nl dst{};
	dst.nl_family = AF_NETLINK;
	dst.nl_groups = 1;
	if (sendto(sender, data, size, 0, reinterpret_cast<sockaddr *>(&dst), sizeof(dst)) < 0)
		return 0;
	/* The kernel takes a netlink message for port id 0 and sends its
	 * payload to the group (events of at most 2048 bytes). */
	static char req[NLMSG_SPACE(VNET_SF_UEVENT_MSG_MAX)];
	auto *h = reinterpret_cast<nlmsghdr *>(req);
	memset(h, 0, NLMSG_HDRLEN);
	h->nlmsg_len = uint32_t(NLMSG_LENGTH(size));
	h->nlmsg_type = NLMSG_MIN_TYPE;
	h->nlmsg_flags = NLM_F_REQUEST;
	memcpy(NLMSG_DATA(h), data, size);
	sockaddr_nl kernel{};
	kernel.nl_family = AF_NETLINK;
	(void)sendto(sender, req, h->nlmsg_len, 0, reinterpret_cast<sockaddr *>(&kernel), sizeof(kernel));
	/* A refusal comes back as an error message: drop it. */
	while (recv(sender, req, sizeof(req), MSG_DONTWAIT) > 0) {
	}
	/* Until the monitor has taken them (a netlink socket answers no
	 * FIONREAD: it is readable while events wait). */
	for (int i = 0; i < 10000; i++) {
		pollfd waiting = {monitor.nl_socket, POLLIN, 0};
		if (poll(&waiting, 1, 0) <= 0)
			break;
		usleep(50);
	}
	return 0;
}
