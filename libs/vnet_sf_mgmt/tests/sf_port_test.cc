// Uplink port contexts and the auxiliary-bus driver files over sysfs trees
// written by the tests (tmpfs over /sys in the sandbox), with a card of the
// test's own for the port-function family.
#include <gtest/gtest.h>

#include <cerrno>
#include <filesystem>
#include <fstream>
#include <infiniband/verbs.h>
#include <string>

#include "vnet_sf_mgmt/vnet_port_ctx.h"
#include "vnet_sf_mgmt/vnet_sf_context.h"
#include "vnet_sf_mgmt/vnet_sf_prov.h"
#include "zarnik_test/qorsim_daemon.h"
#include "zarnik_test/sandbox.h"
#include "zarnik_test/syslog_capture.h"

namespace {

namespace fs = std::filesystem;
using zarnik_test::syslog_clear;
using zarnik_test::syslog_contains;

// Ends in a slash so a function's address can be appended directly. make_function and make_netdev
// both build below it, so what either writes is also seen through the function's link under
// /sys/bus/pci/devices.
const std::string kFn = "/sys/devices/pci0000:00/";

// A file that cannot be opened reads as an empty string, just like an empty file. Checks for ""
// therefore mean "nothing was written" only where the file was created beforehand.
std::string read_file(const std::string &path)
{
	std::ifstream f(path);
	return std::string((std::istreambuf_iterator<char>(f)), std::istreambuf_iterator<char>());
}

// Replaces earlier content. The temporary stream is closed at the end of the statement, so the
// text is in the file when the function returns.
void write_file(const std::string &path, const std::string &text)
{
	std::ofstream(path) << text;
}

// A PCI function with RDMA device `ib` under its address `pci`.
void make_function(const std::string &pci, const std::string &ib)
{
	// The RDMA device is only a directory name under the function; that name is what ties an
	// ibv_device to its PCI address.
	fs::create_directories(kFn + pci + "/infiniband/" + ib);
	fs::create_directories("/sys/bus/pci/devices");
	// The target is relative to the link's own directory: three levels up from
	// /sys/bus/pci/devices is /sys, giving /sys/devices/pci0000:00/0000:03:00.0 for that address.
	// An existing link makes this call throw, so loops that reuse an address remove /sys/bus
	// first.
	fs::create_directory_symlink("../../../devices/pci0000:00/" + pci, "/sys/bus/pci/devices/" + pci);
}

// An empty `mtu` or `speed` leaves that file out altogether, which lets a test put something else
// under the name.
void make_netdev(const std::string &pci, const std::string &name, const std::string &port_name,
		 const std::string &mtu, const std::string &speed)
{
	const std::string dir = kFn + pci + "/net/" + name;
	fs::create_directories(dir);
	write_file(dir + "/phys_port_name", port_name);
	if (!mtu.empty())
		write_file(dir + "/mtu", mtu);
	if (!speed.empty())
		write_file(dir + "/speed", speed);
}

ibv_device fake_device(const char *name)
{
	// Everything but the name stays zero, so the port code has only the name to find the function
	// by.
	ibv_device d{};
	snprintf(d.name, sizeof(d.name), "%s", name);
	return d;
}

class PortTest : public testing::Test {
protected:
	void SetUp() override
	{
		// The mount comes first: every tree the tests write or remove below /sys must land on the
		// tmpfs.
		ASSERT_EQ(zarnik_test::mount_sys_tmpfs(), 0);
		ASSERT_TRUE(sim_.start()) << sim_.error();
		ASSERT_EQ(vnet_sf_prov_load(VNET_SF_PROV_QORDEVM), 0);
		// Loading the provider logs a line of its own. Clearing last leaves only messages of the
		// test body to match.
		syslog_clear();
	}
	void TearDown() override
	{
		// Null when creation failed or a test kept its port in a local variable. The port goes
		// before the provider table it was created with is unregistered.
		if (port_)
			vnet_sf_ib_port_destroy(port_);
		vnet_sf_prov_ops_unregister();
	}

	zarnik_test::QorsimDaemon sim_;
	vnet_port_ctx *port_ = nullptr;
};

TEST_F(PortTest, CreatedWithAddressFunctionAndUplinkInfo)
{
	// A second function with another device, so the address has to come from matching the device
	// name and not from whichever entry is read first.
	make_function("0000:03:00.1", "qor5_1");
	make_function("0000:03:00.0", "qor5_0");
	make_netdev("0000:03:00.0", "eth0", "p1\n", "9000\n", "1\n");  /* another port's name: skipped */
	// Function 0 looks for the port name "p0". The two netdevs differ in both values, so taking
	// the wrong one would show as 9000 and 1 instead of 4000 and 25000.
	make_netdev("0000:03:00.0", "eth1", "p0\n", "4000\n", "25000\n");
	ibv_device dev = fake_device("qor5_0");
	ASSERT_EQ(vnet_sf_ib_port_create(&port_, &dev), 0);
	// The port keeps the caller's device pointer, not a copy of the device.
	EXPECT_EQ(port_->dev, &dev);
	EXPECT_STREQ(port_->pci_addr_str, "0000:03:00.0");
	EXPECT_EQ(port_->pci_function, 0);
	EXPECT_EQ(port_->port_info.mtu, 4000);
	EXPECT_EQ(port_->port_info.speed, 25000u);
	EXPECT_NE(port_->sf_prov, nullptr);
	EXPECT_TRUE(syslog_contains("IB dev[qor5_0] PCI addr[0000:03:00.0]"));

	/* SF numbers per device type. */
	EXPECT_EQ(vnet_sf_id_get(port_, 3, 0), 3000);
	// A nonzero last argument asks for exactly that number, while 0 lets the range of the type
	// choose: 3000 for type 3 above, 2000 for type 2 below.
	EXPECT_EQ(vnet_sf_id_get(port_, 1, 1500), 1500);
	// 1500 is still held from the line before, which is reported differently from 2500, a number
	// outside the range of type 1.
	EXPECT_EQ(vnet_sf_id_get(port_, 1, 1500), -EAGAIN);
	EXPECT_EQ(vnet_sf_id_get(port_, 1, 2500), -ENOSPC);
	EXPECT_EQ(vnet_sf_id_get(port_, 2, 0), 2000);
	// Type 0 has no range, so there is no number to give.
	EXPECT_EQ(vnet_sf_id_get(port_, 0, 0), -ENOSPC);
	// Giving the number back makes the same request succeed again on the next line.
	EXPECT_EQ(vnet_sf_id_put(port_, 1, 1500), 0);
	EXPECT_EQ(vnet_sf_id_get(port_, 1, 1500), 1500);
	// 6000 is one past the range of type 3, whose last number is 5999.
	EXPECT_EQ(vnet_sf_id_put(port_, 3, 6000), -EINVAL);

	/* Ranges enabled by the mask. */
	vnet_port_ctx *ports[3] = {nullptr, port_, nullptr};
	// Bit n of the mask enables type n. The value 2 is bit 1 alone, so only 1000 to 1999 count,
	// and 3000 is outside although it was handed out above. The null entries around the port have
	// to be skipped.
	port_->supported_dev_type_mask = 2;
	const struct {
		uint32_t num;
		bool in;
	} cases[] = {{999, false}, {1000, true}, {1999, true}, {2000, false}, {3000, false}, {6000, false},
		     {65536 + 1000, true} /* taken as u16 */};
	for (const auto &c : cases)
		EXPECT_EQ(vnet_is_sf_num_in_ida(ports, 3, c.num), c.in) << c.num;
	// 14 is 8 + 4 + 2, bits 1 to 3, which brings in the range of type 3 up to 5999.
	port_->supported_dev_type_mask = 14;
	EXPECT_TRUE(vnet_is_sf_num_in_ida(ports, 3, 5999));
	EXPECT_FALSE(vnet_is_sf_num_in_ida(ports, 1, 5999)); /* only the first port counted */
}

// A missing match is no error: "p3" does not belong to function 0, so the port is created with mtu
// and speed 0 and the netdev's 9000 is not taken over.
TEST_F(PortTest, UplinkWithoutMatchingNetdev)
{
	make_function("0000:03:00.0", "qor5_0");
	make_netdev("0000:03:00.0", "eth0", "p3\n", "9000\n", "1\n");
	ibv_device dev = fake_device("qor5_0");
	ASSERT_EQ(vnet_sf_ib_port_create(&port_, &dev), 0);
	EXPECT_EQ(port_->port_info.mtu, 0);
	EXPECT_EQ(port_->port_info.speed, 0u);
}

TEST_F(PortTest, CreationFailures)
{
	// A null `log` means that no message is checked for that case.
	struct failure_case {
		const char *what, *pci, *mtu, *speed;
		int ret;
		const char *log;
	} cases[] = {
		{"last character not a digit", "0000:03:00.a", "1500", "100", -1, nullptr},
		{"mtu not a number", "0000:03:00.0", "big", "100", -1, "Failed to get mtu: "},
		{"mtu above 16 bits", "0000:03:00.0", "70000", "100", -1, "Failed to get mtu: "},
		{"speed with a tail", "0000:03:00.0", "1500", "100Mb", -1, "Failed to get speed: "},
	};
	for (const auto &c : cases) {
		SCOPED_TRACE(c.what);
		// Each case starts from an empty tree; otherwise a function left by the previous case
		// would still carry qor5_0 and could be found instead.
		fs::remove_all("/sys/devices");
		fs::remove_all("/sys/bus");
		make_function(c.pci, "qor5_0");
		// Index 11 is the last character of a 12-character address, so "0000:03:00.0" gives "p0".
		// The netdev thus matches its function, and the mtu and speed cases fail on the value
		// itself; 70000 fails because 16 bits end at 65535.
		make_netdev(c.pci, "eth0", std::string("p") + c.pci[11] + "\n", c.mtu, c.speed);
		ibv_device dev = fake_device("qor5_0");
		// A non-null start value shows that creation does not depend on the output being null. The
		// test never follows this pointer.
		vnet_port_ctx *port = reinterpret_cast<vnet_port_ctx *>(0x1);
		syslog_clear();
		EXPECT_EQ(vnet_sf_ib_port_create(&port, &dev), c.ret);
		if (c.log) {
			EXPECT_TRUE(syslog_contains(c.log));
		}
	}
	/* No PCI function with the device: -2. */
	ibv_device other = fake_device("qor5_9");
	vnet_port_ctx *port = nullptr;
	EXPECT_EQ(vnet_sf_ib_port_create(&port, &other), -ENOENT);
	/* No PCI tree at all. */
	fs::remove_all("/sys/bus");
	// The call before failed too; clearing makes the message below belong to the missing tree.
	syslog_clear();
	EXPECT_EQ(vnet_sf_ib_port_create(&port, &other), -ENOENT);
	EXPECT_TRUE(syslog_contains("Can't find pci"));
}

// The uplink's speed as the kernel shows it: "-1" while the link is down (the
// speed is unknown), a read refused while the interface is not up (here a
// `speed` that is a directory: it opens, its read fails). Both leave the
// speed 0 and the port is created; text that is not a number still fails.
TEST_F(PortTest, UplinkSpeedWhileTheLinkIsDown)
{
	struct speed_case {
		const char *what, *speed; /* null: `speed` is a directory */
		int ret;
		uint32_t want;
	} cases[] = {
		{"unknown speed", "-1\n", 0, 0},
		{"speed not readable", nullptr, 0, 0},
		{"link up", "25000\n", 0, 25000},
		{"speed with a tail", "100Mb", -1, 0},
	};
	for (const auto &c : cases) {
		SCOPED_TRACE(c.what);
		fs::remove_all("/sys/devices");
		fs::remove_all("/sys/bus");
		make_function("0000:03:00.0", "qor5_0");
		// A null speed becomes an empty string, so make_netdev writes no `speed` file and the name
		// stays free for the directory created next.
		make_netdev("0000:03:00.0", "eth0", "p0\n", "1500\n", c.speed ? c.speed : "");
		if (!c.speed)
			fs::create_directory(kFn + "0000:03:00.0/net/eth0/speed");
		ibv_device dev = fake_device("qor5_0");
		vnet_port_ctx *port = nullptr;
		syslog_clear();
		ASSERT_EQ(vnet_sf_ib_port_create(&port, &dev), c.ret);
		// The message must appear exactly when creation fails, so an unknown or unreadable speed
		// must not log it.
		EXPECT_EQ(syslog_contains("Failed to get speed: /sys/bus/pci/devices/0000:03:00.0/net/eth0/speed"),
			  c.ret != 0);
		// A failed creation leaves no port to inspect or destroy.
		if (c.ret)
			continue;
		EXPECT_EQ(port->port_info.mtu, 1500);
		EXPECT_EQ(port->port_info.speed, c.want);
		// The port is local to the iteration, so TearDown does not see it and it has to be
		// destroyed here.
		vnet_sf_ib_port_destroy(port);
	}
}

// The auxiliary-bus driver files, as plain files the tests read back.
class DriverFilesTest : public testing::Test {
protected:
	void SetUp() override
	{
		ASSERT_EQ(zarnik_test::mount_sys_tmpfs(), 0);
		ASSERT_EQ(vnet_sf_prov_load(VNET_SF_PROV_QORDEVM), 0);
		for (const char *d : {"qor5_core.sf", "qor5_core.sf_cfg"})
			fs::create_directories(std::string("/sys/bus/auxiliary/drivers/") + d);
		fs::create_directories("/sys/bus/auxiliary/devices/qor5_core.sf.5");
		// The files exist but are empty. A present file stands for a loaded driver, and content
		// appears only when the code under test writes a device name; tests remove a file to take
		// the driver away.
		for (const char *f : {VNET_SF_CFG_DRV_UNBIND, VNET_SF_CORE_DRV_BIND, VNET_SF_CORE_DRV_UNBIND})
			write_file(f, "");
		syslog_clear();
	}
	void TearDown() override { vnet_sf_prov_ops_unregister(); }

	// The link's text tells which driver holds the device. The target need not exist, so a test
	// can use any text, and without a call the device has no driver.
	void driver_link(const std::string &target)
	{
		fs::create_directory_symlink(target, "/sys/bus/auxiliary/devices/qor5_core.sf.5/driver");
	}
};

TEST_F(DriverFilesTest, BindDetachesFromTheConfigurationDriverFirst)
{
	// The last part is qor5_core.sf_cfg, which must not pass for qor5_core.sf although it begins
	// with the same characters.
	driver_link("../../../bus/auxiliary/drivers/qor5_core.sf_cfg");
	EXPECT_EQ(vnet_sf_bind("qor5_core.sf.5"), 0);
	EXPECT_EQ(read_file(VNET_SF_CFG_DRV_UNBIND), "qor5_core.sf.5");
	EXPECT_EQ(read_file(VNET_SF_CORE_DRV_BIND), "qor5_core.sf.5");
	// Binding leaves the core driver's unbind file alone; only the explicit unbind below writes
	// it.
	EXPECT_EQ(read_file(VNET_SF_CORE_DRV_UNBIND), "");

	vnet_sf_unbind("qor5_core.sf.5");
	EXPECT_EQ(read_file(VNET_SF_CORE_DRV_UNBIND), "qor5_core.sf.5");
}

// When the link already names the core driver, bind reports success without writing, so calling it
// again is harmless.
TEST_F(DriverFilesTest, BoundAlreadyWritesNoBind)
{
	driver_link("../../../bus/auxiliary/drivers/qor5_core.sf");
	EXPECT_EQ(vnet_sf_bind("qor5_core.sf.5"), 0);
	EXPECT_EQ(read_file(VNET_SF_CORE_DRV_BIND), "");
}

TEST_F(DriverFilesTest, WithoutTheConfigurationDriverItsStepIsSkipped)
{
	fs::remove(VNET_SF_CFG_DRV_UNBIND);
	EXPECT_EQ(vnet_sf_bind("qor5_core.sf.5"), 0);
	// The skipped step must not create the file either, as a plain write to the path would.
	EXPECT_FALSE(fs::exists(VNET_SF_CFG_DRV_UNBIND));
	EXPECT_EQ(read_file(VNET_SF_CORE_DRV_BIND), "qor5_core.sf.5");
}

TEST_F(DriverFilesTest, WithoutTheCoreDriverNothingIsBound)
{
	fs::remove(VNET_SF_CORE_DRV_BIND);
	EXPECT_EQ(vnet_sf_bind("qor5_core.sf.5"), 0);
	// A missing core driver does not stop the first step: the device name still goes to the
	// configuration driver's unbind file, and the result is 0.
	EXPECT_EQ(read_file(VNET_SF_CFG_DRV_UNBIND), "qor5_core.sf.5");
	fs::remove(VNET_SF_CORE_DRV_UNBIND);
	vnet_sf_unbind("qor5_core.sf.5"); /* nothing to write to, nothing reported */
}

TEST_F(DriverFilesTest, DriverLinkShorterThanTheDriverName)
{
	// "sf" has 2 characters and "qor5_core.sf" has 12, so the end of the link cannot be compared
	// with the name. That is an error, not a device without a driver.
	driver_link("sf");
	EXPECT_EQ(vnet_sf_bind("qor5_core.sf.5"), -EINVAL);
	EXPECT_TRUE(syslog_contains("softlink (sf) is shorter than driver name (qor5_core.sf)"));
	EXPECT_EQ(read_file(VNET_SF_CORE_DRV_BIND), "");
}

TEST_F(DriverFilesTest, NamesOfAnotherFormNeverReachTheFiles)
{
	// The forms are an empty name, a missing number, a second name after a newline, a path after
	// the number and a foreign prefix. A valid beginning is not enough; the whole string has to
	// fit.
	for (const char *bad : {"", "qor5_core.sf.", "qor5_core.sf.5\nqor5_core.sf.6", "qor5_core.sf.5/../x",
				"other_core.sf.5"}) {
		EXPECT_EQ(vnet_sf_bind(bad), -EINVAL) << bad;
		// Unbind returns nothing, so its refusal shows only in the files still being empty at the
		// end.
		vnet_sf_unbind(bad);
	}
	EXPECT_EQ(vnet_sf_bind(nullptr), -EINVAL);
	for (const char *f : {VNET_SF_CFG_DRV_UNBIND, VNET_SF_CORE_DRV_BIND, VNET_SF_CORE_DRV_UNBIND})
		EXPECT_EQ(read_file(f), "") << f;
}

} // namespace
