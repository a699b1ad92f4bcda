// The uevent monitor on a card of the test's own: the card's sysfs tree over
// /sys, its events sent through the kernel of the sandbox's network
// namespace. Stopping a monitor that never ran touches nothing.
#include <gtest/gtest.h>

#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <infiniband/verbs.h>
#include <string>
#include <unistd.h>

#include "vnet_sf_mgmt/vnet_port_ctx.h"
#include "vnet_sf_mgmt/vnet_sf_pipeline.h"
#include "vnet_sf_mgmt/vnet_sf_prov.h"
#include "zarnik_test/qorsim_daemon.h"
#include "zarnik_test/sandbox.h"
#include "zarnik_test/syslog_capture.h"
#include "fd_floor.h"

namespace {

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
