// The uevent monitor on a card of the test's own: the card's sysfs tree over
// /sys, its events sent through the kernel of the sandbox's network
// namespace. The monitor reads only the kernel's events, and stopping a
// monitor that never ran touches nothing.
#include <gtest/gtest.h>

#include <cerrno>
#include <chrono>
#include <cstring>
#include <fcntl.h>
#include <filesystem>
#include <fstream>
#include <infiniband/verbs.h>
#include <linux/netlink.h>
#include <map>
#include <string>
#include <sys/socket.h>
#include <thread>
#include <unistd.h>

#include <libqordevm/qordevm.h>

#include "vnet_sf_mgmt/vnet_port_ctx.h"
#include "vnet_sf_mgmt/vnet_sf_context.h"
#include "vnet_sf_mgmt/vnet_sf_pipeline.h"
#include "vnet_sf_mgmt/vnet_sf_prov.h"
#include "zarnik_test/qorsim_daemon.h"
#include "zarnik_test/sandbox.h"
#include "zarnik_test/syslog_capture.h"
#include "fd_floor.h"

namespace {

namespace fs = std::filesystem;
using zarnik_test::syslog_records;

std::string with_nul(const std::string &s)
{
	return s + std::string(1, '\0');
}

// Sends `msg` to the uevent group from a socket of this process: its sender
// port id is that socket's, not the kernel's.
bool forge_uevent(const std::string &msg)
{
	const int fd = socket(AF_NETLINK, SOCK_DGRAM | SOCK_CLOEXEC, NETLINK_KOBJECT_UEVENT);
	if (fd < 0)
		return false;
	sockaddr_nl group{};
	group.nl_family = AF_NETLINK;
	group.nl_groups = 1;
	const bool sent = sendto(fd, msg.data(), msg.size(), 0, reinterpret_cast<sockaddr *>(&group), sizeof(group)) ==
			  ssize_t(msg.size());
	close(fd);
	return sent;
}

size_t records_with(const std::string &needle)
{
	size_t n = 0;
	for (const auto &r : syslog_records())
		n += r.text.find(needle) != std::string::npos;
	return n;
}

// Waits (at most 10 s) until `n` records hold `needle`.
bool wait_records(const std::string &needle, size_t n)
{
	for (int i = 0; i < 1000; i++) {
		if (records_with(needle) >= n)
			return true;
		std::this_thread::sleep_for(std::chrono::milliseconds(10));
	}
	return false;
}

class UeventMonitor : public testing::Test {
protected:
	void SetUp() override
	{
		ASSERT_EQ(zarnik_test::mount_sys_tmpfs(), 0);
		sim_.set_sysfs("/sys");
		ASSERT_TRUE(sim_.start()) << sim_.error();
		ASSERT_EQ(vnet_sf_prov_load(VNET_SF_PROV_QORDEVM), 0);
		list_ = ibv_get_device_list(&num_devs_);
		ibv_device *dev = nullptr;
		for (int d = 0; d < num_devs_; d++)
			if (!strcmp(ibv_get_device_name(list_[d]), "qor5_0"))
				dev = list_[d];
		ASSERT_NE(dev, nullptr);
		ASSERT_EQ(vnet_sf_ib_port_create(&ports_[0], dev), 0);
		ports_[0]->supported_dev_type_mask = 14;
		uevent_.port_ctx = ports_;
		uevent_.num_ports = 1;
		zarnik_test::syslog_clear();
	}
	void TearDown() override
	{
		vnet_sf_uevent_monitor_thread_destroy(&uevent_);
		vnet_sf_ib_port_destroy(ports_[0]);
		if (list_)
			ibv_free_device_list(list_);
		vnet_sf_prov_ops_unregister();
	}

	zarnik_test::QorsimDaemon sim_;
	ibv_device **list_ = nullptr;
	int num_devs_ = 0;
	vnet_port_ctx *ports_[1] = {};
	vnet_uevent_ctx uevent_{};
};

// SFs activated on the card announce their devices through the kernel: the
// monitor takes those "bind" events. A "bind" sent to the group by a process
// is dropped.
TEST_F(UeventMonitor, OnlyTheKernelsEventsAreRead)
{
	ASSERT_EQ(vnet_sf_uevent_monitor_thread_init(&uevent_), 0);
	struct qordevm *dl = qordevm_open("qordevm", "pci", "0000:03:00.0");
	ASSERT_NE(dl, nullptr);
	struct qordevm_port *ports[2] = {};
	for (uint32_t i = 0; i < 2; i++) {
		ports[i] = qordevm_sf_port_add(dl, 0, 3000 + i);
		ASSERT_NE(ports[i], nullptr);
		ASSERT_EQ(qordevm_port_fn_state_set(dl, ports[i], QORDEVM_PORT_FN_STATE_ACTIVE), 0);
	}
	const std::string taken = "Get uevent: ";
	ASSERT_TRUE(wait_records(taken, 2));

	/* The SFs' devices, as the kernel names them in its events. */
	std::map<uint32_t, std::string> names;
	for (const auto &e : fs::directory_iterator("/sys/bus/auxiliary/devices")) {
		uint32_t sfnum = 0;
		std::ifstream(e.path() / "sfnum") >> sfnum;
		names[sfnum] = e.path().filename().string();
	}
	ASSERT_EQ(names.size(), 2u);
	auto devpath = [&](uint32_t sfnum) { return "/devices/pci0000:00/0000:03:00.0/" + names[sfnum]; };
	auto line = [&](uint32_t sfnum) {
		return taken + "/sys" + devpath(sfnum) + " " + names[sfnum] + " " + std::to_string(sfnum) + " 0000:03:00.0";
	};

	/* A bind of 3001 forged by this process, then the card's own bind of
	 * 3000 to the core driver: events are read in order, so once 3000's is
	 * taken the forged one has been read. */
	zarnik_test::syslog_clear();
	ASSERT_TRUE(forge_uevent(with_nul("bind@" + devpath(3001)) + with_nul("ACTION=bind") +
				 with_nul("DEVPATH=" + devpath(3001)) + with_nul("SUBSYSTEM=auxiliary") +
				 with_nul("DRIVER=qor5_core.sf_cfg")));
	ASSERT_EQ(vnet_sf_bind(names[3000].c_str()), 0);
	ASSERT_TRUE(wait_records(line(3000), 1));
	EXPECT_EQ(records_with(line(3001)), 0u);
	EXPECT_EQ(records_with(taken), 1u);

	for (struct qordevm_port *p : ports) {
		EXPECT_EQ(qordevm_port_fn_state_set(dl, p, QORDEVM_PORT_FN_STATE_INACTIVE), 0);
		qordevm_sf_port_del(dl, p);
	}
	qordevm_close(dl);
}

// Stopping a monitor that never started, or whose start failed, writes to
// no descriptor and joins no thread; a started monitor stops once, and a
// second stop does nothing.
TEST_F(UeventMonitor, StopOfAMonitorThatNeverRan)
{
	/* Descriptor 0 (what a zeroed context holds) is a pipe's writing end:
	 * anything written to it shows. */
	int pipe_fds[2];
	ASSERT_EQ(pipe2(pipe_fds, O_CLOEXEC | O_NONBLOCK), 0);
	const int saved_stdin = fcntl(0, F_DUPFD_CLOEXEC, 3);
	ASSERT_EQ(dup2(pipe_fds[1], 0), 0);

	vnet_uevent_ctx zeroed{};
	vnet_sf_uevent_monitor_thread_destroy(&zeroed);

	vnet_uevent_ctx failed{};
	failed.port_ctx = ports_;
	failed.num_ports = 1;
	{
		sf_test::DescriptorFloor floor;
		ASSERT_TRUE(floor.ok());
		EXPECT_EQ(vnet_sf_uevent_monitor_thread_init(&failed), -EMFILE);
	}
	EXPECT_TRUE(zarnik_test::syslog_contains("Failed to create socket for uevent monitor, err(24)"));
	vnet_sf_uevent_monitor_thread_destroy(&failed);
	vnet_sf_uevent_monitor_thread_destroy(&failed);

	if (saved_stdin >= 0) {
		dup2(saved_stdin, 0);
		close(saved_stdin);
	} else {
		close(0);
	}
	close(pipe_fds[1]);
	char byte;
	EXPECT_EQ(read(pipe_fds[0], &byte, 1), 0); /* end of file: nothing was written */
	close(pipe_fds[0]);

	ASSERT_EQ(vnet_sf_uevent_monitor_thread_init(&uevent_), 0);
	vnet_sf_uevent_monitor_thread_destroy(&uevent_);
	EXPECT_EQ(uevent_.nl_socket, -1);
	vnet_sf_uevent_monitor_thread_destroy(&uevent_);
}

} // namespace
