// One SF through its life on the simulated card: added through the
// port-function family, activated, bound through the auxiliary-bus driver
// files, opened and removed again, with the card's sysfs tree mounted over
// /sys and its uevents read as the kernel's.
#include <gtest/gtest.h>

#include <atomic>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <filesystem>
#include <fstream>
#include <infiniband/verbs.h>
#include <memory>
#include <string>
#include <sys/mman.h>
#include <sys/mount.h>
#include <unistd.h>
#include <vector>

#include <libqordevm/qordevm.h>
#include <qorsim_host/qorsim_host.h>

#include "vnet_sf_mgmt/vnet_port_ctx.h"
#include "vnet_sf_mgmt/vnet_sf_context.h"
#include "vnet_sf_mgmt/vnet_sf_prov.h"
#include "vnet_sf_mgmt/vnet_sf_shm.h"
#include "vnet_sf_mgmt/vnet_sf_sysfs.h"
#include "zarnik_test/qorsim_daemon.h"
#include "zarnik_test/sandbox.h"
#include "zarnik_test/sf_uevents.h"
#include "zarnik_test/syslog_capture.h"
#include "fd_floor.h"

// Every free() of the SF layer's code comes here (linked with --wrap=free),
// so that a test can tell whether the memory it watches was given back.
extern "C" void __real_free(void *p);

namespace {

std::atomic<void *> g_watched{nullptr};
std::atomic<bool> g_watched_freed{false};

// Watches `p` until the next watch: freed() tells whether it was freed since.
void watch_free(void *p)
{
	g_watched_freed = false;
	g_watched = p;
}

bool freed()
{
	return g_watched_freed;
}

} // namespace

/* Default visibility: a shared library the executable links may reference it. */
extern "C" __attribute__((visibility("default"))) void __wrap_free(void *p)
{
	if (p && p == g_watched.load(std::memory_order_relaxed))
		g_watched_freed = true;
	__real_free(p);
}

#include "sf_timing_guard.h"

namespace {

namespace fs = std::filesystem;
using zarnik_test::syslog_contains;
using zarnik_test::syslog_records;

constexpr const char *kShmName = "/zarnik_test_sf_lifecycle";

void write_text(const std::string &path, const std::string &text)
{
	std::ofstream(path) << text;
}

std::string link_name(const std::string &path)
{
	std::error_code ec;
	fs::path target = fs::read_symlink(path, ec);
	return ec ? std::string() : target.filename().string();
}

bool has_device(const std::string &name)
{
	int n = 0;
	ibv_device **list = ibv_get_device_list(&n);
	bool found = false;
	for (int i = 0; list && i < n; i++)
		found |= name == ibv_get_device_name(list[i]);
	if (list)
		ibv_free_device_list(list);
	return found;
}

ibv_device *find_device(ibv_device **list, int n, const char *name)
{
	for (int i = 0; i < n; i++)
		if (!strcmp(ibv_get_device_name(list[i]), name))
			return list[i];
	return nullptr;
}

// The SF ports of the uplink 0000:03:00.0 as the family dumps them.
size_t sf_ports()
{
	struct qordevm *dl = qordevm_open("qordevm", "pci", "0000:03:00.0");
	if (!dl)
		return SIZE_MAX;
	struct qordevm_port_list_head head;
	TAILQ_INIT(&head);
	size_t n = qordevm_sf_port_list_dump(dl, &head) ? SIZE_MAX : 0;
	while (struct qordevm_port_list *it = TAILQ_FIRST(&head)) {
		TAILQ_REMOVE(&head, it, entry);
		free(it);
		if (n != SIZE_MAX)
			n++;
	}
	qordevm_close(dl);
	return n;
}

class SfLifecycle : public testing::Test {
protected:
	void SetUp() override
	{
		ASSERT_EQ(zarnik_test::mount_sys_tmpfs(), 0);
		ASSERT_TRUE(events_.ok());
		sim_.set_sysfs("/sys");
		ASSERT_TRUE(sim_.start()) << sim_.error();
		ASSERT_EQ(vnet_sf_prov_load(VNET_SF_PROV_QORDEVM), 0);
		ASSERT_EQ(vnet_sf_shm_init(&shm_, kShmName, false), 0);

		list_ = ibv_get_device_list(&num_devs_);
		ibv_device *dev = find_device(list_, num_devs_, "qor5_0");
		ASSERT_NE(dev, nullptr);
		ASSERT_EQ(vnet_sf_ib_port_create(&port_, dev), 0);
		port_->sf_shm_ctx = shm_;
		port_->supported_dev_type_mask = 14;

		sf_ = static_cast<vnet_sf_context *>(calloc(1, sizeof(vnet_sf_context)));
		sf_->port_ctx = port_;
		sf_->pf_num = port_->pci_function;
		sf_->pci_addr_str = port_->pci_addr_str;
		int num = vnet_sf_id_get(port_, 1, 0);
		ASSERT_EQ(num, 1000);
		sf_->sf_num = uint32_t(num);
		attr_ = {port_->pci_addr_str, sf_->pf_num, sf_->sf_num};
	}

	void TearDown() override
	{
		if (sf_)
			vnet_sf_destroy(sf_);
		if (port_)
			vnet_sf_ib_port_destroy(port_);
		if (list_)
			ibv_free_device_list(list_);
		vnet_sf_shm_uninit(shm_);
		vnet_sf_prov_ops_unregister();
	}

	// Adds and activates the SF, then takes its device from the "bind"
	// event of the configuration driver, as the uevent monitor does.
	void create()
	{
		ASSERT_EQ(vnet_sf_dev_create(sf_), 0);
		ASSERT_NE(sf_->port, nullptr);
		zarnik_test::SfUevent add = events_.next(), bind = events_.next();
		EXPECT_EQ(add.action, "add");
		ASSERT_EQ(bind.action, "bind");
		EXPECT_EQ(bind.driver, "qor5_core.sf_cfg");
		EXPECT_EQ(bind.subsystem, "auxiliary");
		EXPECT_EQ(bind.devpath, add.devpath);
		const std::string path = "/sys" + bind.devpath;
		snprintf(sf_->sf_sys_path, sizeof(sf_->sf_sys_path), "%s", path.c_str());
		vnet_sf_dir_name_get(sf_->sf_sys_path, sf_->sf_sys_name);
		uint32_t id = 0;
		ASSERT_EQ(vnet_sf_auxdev_id_get(sf_->sf_sys_name, &id), 0);
		sf_->sf_auxdev_id = int(id);
		ASSERT_EQ(vnet_sf_auxdev_hash_add(port_, sf_->sf_auxdev_id), 0);
	}

	// create() and vnet_sf_dev_bind(), with the bind's two events.
	void create_bound()
	{
		ASSERT_NO_FATAL_FAILURE(create());
		ASSERT_EQ(vnet_sf_dev_bind(sf_), 0);
		ASSERT_EQ(events_.next().action, "unbind");
		ASSERT_EQ(events_.next().action, "bind");
	}

	// A context for the same SF, as a later run starts it.
	vnet_sf_context again() const
	{
		vnet_sf_context c{};
		c.port_ctx = port_;
		c.pf_num = sf_->pf_num;
		c.sf_num = sf_->sf_num;
		c.pci_addr_str = port_->pci_addr_str;
		return c;
	}

	zarnik_test::QorsimDaemon sim_;
	zarnik_test::SfUeventListener events_;
	vnet_sf_shm_ctx *shm_ = nullptr;
	ibv_device **list_ = nullptr;
	int num_devs_ = 0;
	vnet_port_ctx *port_ = nullptr;
	vnet_sf_context *sf_ = nullptr;
	vnet_sf_attr attr_{};
};

TEST_F(SfLifecycle, AddActivateBindOpenRemove)
{
	/* The uplink as sysfs shows it. */
	EXPECT_STREQ(port_->pci_addr_str, "0000:03:00.0");
	EXPECT_EQ(port_->pci_function, 0);
	EXPECT_EQ(port_->port_info.mtu, 1500);
	EXPECT_EQ(port_->port_info.speed, 100000u);

	ASSERT_NO_FATAL_FAILURE(create());
	EXPECT_TRUE(syslog_contains("Port added with sf_num: 1000"));
	EXPECT_EQ(sf_->port->state, QORDEVM_PORT_FN_STATE_ACTIVE);
	EXPECT_EQ(sf_->port->ext_cap.roce, 0);
	EXPECT_EQ(sf_->port->ext_cap.max_io_eqs, 8u);
	vnet_sf_shm_entry entry{};
	ASSERT_EQ(vnet_sf_shm_lookup(shm_, sf_->pf_num, sf_->sf_num, &entry), 0);
	EXPECT_EQ(entry.state, uint32_t(VNET_SF_SHM_ENTRY_STATE_CREATING));

	/* The auxiliary device: its number, its bus, its first driver. */
	const std::string path = sf_->sf_sys_path, name = sf_->sf_sys_name;
	EXPECT_EQ(path, "/sys/devices/pci0000:00/0000:03:00.0/" + name);
	uint32_t sfnum = 0;
	ASSERT_EQ(vnet_sf_sysfs_sfnum_get(path.c_str(), &sfnum), 0);
	EXPECT_EQ(sfnum, 1000u);
	EXPECT_EQ(link_name(path + "/subsystem"), "auxiliary");
	EXPECT_EQ(link_name("/sys/bus/auxiliary/devices/" + name + "/driver"), "qor5_core.sf_cfg");

	/* Driver parameters on the SF's own instance of the family. */
	ASSERT_EQ(vnet_sf_config_apply(sf_->sf_sys_name), 0);
	struct qordevm *aux = qordevm_open("qordevm", "auxiliary", sf_->sf_sys_name);
	ASSERT_NE(aux, nullptr);
	struct param_case {
		const char *name;
		uint32_t value;
	} params[] = {{"cmpl_eq_depth", 64}, {"async_eq_depth", 64}, {"disable_fc", 0}, {"disable_netdev", 1}};
	for (const auto &c : params) {
		qordevm_param p{};
		ASSERT_EQ(qordevm_dev_driver_param_get(aux, c.name, &p), 0) << c.name;
		const uint32_t v = p.nla_type == QORDEVM_PARAM_TYPE_BOOL ? p.u.val_bool : p.u.val_u32;
		EXPECT_EQ(v, c.value) << c.name;
	}
	qordevm_close(aux);

	/* Bind: the configuration driver lets go, then the core driver takes it. */
	ASSERT_EQ(vnet_sf_dev_bind(sf_), 0);
	zarnik_test::SfUevent cfg_unbind = events_.next(), core_bind = events_.next();
	EXPECT_EQ(cfg_unbind.action, "unbind");
	EXPECT_EQ(core_bind.action, "bind");
	EXPECT_EQ(core_bind.driver, "qor5_core.sf");
	EXPECT_EQ(link_name("/sys/bus/auxiliary/devices/" + name + "/driver"), "qor5_core.sf");
	ASSERT_EQ(vnet_sf_shm_lookup(shm_, sf_->pf_num, sf_->sf_num, &entry), 0);
	EXPECT_EQ(entry.state, uint32_t(VNET_SF_SHM_ENTRY_STATE_READY));
	EXPECT_STREQ(entry.sys_path, sf_->sf_sys_path);
	EXPECT_STREQ(entry.sys_name, sf_->sf_sys_name);
	/* Bound already: a second bind writes nothing. */
	ASSERT_EQ(vnet_sf_bind(sf_->sf_sys_name), 0);

	/* The verbs side. */
	ASSERT_EQ(vnet_sf_ctx_init(sf_, &attr_), 0);
	EXPECT_EQ(std::string(sf_->rdma_dev_name).rfind("qor5_", 0), 0u);
	EXPECT_TRUE(fs::is_directory(path + "/infiniband/" + sf_->rdma_dev_name));
	EXPECT_TRUE(has_device(sf_->rdma_dev_name));
	EXPECT_STREQ(sf_->rep_ndev_name, "en1f0pf0sf1000");
	ASSERT_NE(sf_->dev, nullptr);
	EXPECT_NE(sf_->pd, nullptr);
	EXPECT_NE(sf_->td, nullptr);
	EXPECT_NE(sf_->tis, nullptr);
	EXPECT_NE(vnet_sf_get_td_num(sf_), 0u);
	EXPECT_NE(vnet_sf_get_tis_num(sf_), 0u);
	EXPECT_NE(sf_->vhca_id, 0xffff);
	EXPECT_NE(sf_->vhca_id, 0); /* its own, not the uplink's */

	EXPECT_EQ(vnet_sf_ctx_destroy(sf_), 0);
	EXPECT_EQ(sf_->dev, nullptr);
	EXPECT_EQ(sf_->pd, nullptr);
	EXPECT_EQ(sf_->td, nullptr);
	EXPECT_EQ(sf_->tis, nullptr);

	/* Removal: unbound, deactivated (the device goes), the port and the entry deleted. */
	const std::string rdma = sf_->rdma_dev_name;
	EXPECT_EQ(vnet_sf_dev_destroy(sf_), 0);
	zarnik_test::SfUevent unbind = events_.next(), remove = events_.next();
	EXPECT_EQ(unbind.action, "unbind");
	EXPECT_EQ(remove.action, "remove");
	EXPECT_EQ(sf_->port, nullptr);
	EXPECT_EQ(sf_ports(), 0u);
	EXPECT_FALSE(fs::exists(path));
	EXPECT_FALSE(fs::exists(fs::symlink_status("/sys/bus/auxiliary/devices/" + name)));
	EXPECT_FALSE(has_device(rdma));
	EXPECT_EQ(vnet_sf_shm_lookup(shm_, sf_->pf_num, sf_->sf_num, &entry), -ENOENT);
}

TEST_F(SfLifecycle, BindThatNeverCompletes)
{
	SfTimingGuard waits;
	ASSERT_NO_FATAL_FAILURE(create());
	/* The core driver's bind file takes the write and never acts on it. */
	const char *bind_file = "/sys/bus/auxiliary/drivers/qor5_core.sf/bind";
	const std::string sink = testing::TempDir() + "bind-sink-" + std::to_string(getpid());
	std::ofstream(sink).close();
	ASSERT_EQ(mount(sink.c_str(), bind_file, nullptr, MS_BIND, nullptr), 0) << strerror(errno);

	ASSERT_EQ(vnet_sf_dev_bind(sf_), 0);
	zarnik_test::syslog_clear();
	vnet_sf::timing_in_force.ibdev_retry_us = 50;
	EXPECT_EQ(vnet_sf_ctx_init(sf_, &attr_), 1);
	EXPECT_EQ(sf_->dev, nullptr);
	std::ifstream written(sink);
	std::string text((std::istreambuf_iterator<char>(written)), std::istreambuf_iterator<char>());
	EXPECT_EQ(text, sf_->sf_sys_name);

	/* Retry lines at retries 1, 1000, ..., 5000, then the failure. */
	std::vector<int> retries;
	const std::string mark = std::string("IB dev not ready for ") + sf_->sf_sys_path + ", retry ";
	for (const auto &r : syslog_records()) {
		size_t at = r.text.find(mark);
		if (at != std::string::npos)
			retries.push_back(atoi(r.text.c_str() + at + mark.size()));
	}
	EXPECT_EQ(retries, (std::vector<int>{1, 1000, 2000, 3000, 4000, 5000}));
	EXPECT_TRUE(syslog_contains(std::string("Failed to find IB dev for SF[") + sf_->sf_sys_path +
				    "], sf_num 1000"));

	/* Removal still deactivates and deletes the port. */
	umount(bind_file);
	EXPECT_EQ(vnet_sf_dev_destroy(sf_), 0);
	EXPECT_EQ(sf_ports(), 0u);
	EXPECT_FALSE(fs::exists(sf_->sf_sys_path));
	unlink(sink.c_str());
}

// A later run finds the SF through the registry: no second port, the SF's
// names and port back, its id in the port's set.
TEST_F(SfLifecycle, RestoredFromTheRegistry)
{
	ASSERT_NO_FATAL_FAILURE(create_bound());
	vnet_sf_auxdev_hash_del(port_, sf_->sf_auxdev_id);
	vnet_sf_context later = again();
	ASSERT_EQ(vnet_sf_dev_create(&later), -EEXIST);
	EXPECT_STREQ(later.sf_sys_name, sf_->sf_sys_name);
	EXPECT_STREQ(later.sf_sys_path, sf_->sf_sys_path);
	ASSERT_NE(later.port, nullptr);
	EXPECT_EQ(later.port->port_index, sf_->port->port_index);
	EXPECT_EQ(later.sf_auxdev_id, sf_->sf_auxdev_id);
	EXPECT_TRUE(vnet_sf_auxdev_hash_has(port_, later.sf_auxdev_id));
	EXPECT_EQ(sf_ports(), 1u);
	EXPECT_TRUE(syslog_contains("Restored SF: sf_num 1000 pf_num 0 (oe_vhca_id=-1)"));

	/* Held twice now: removal stops at the registry and leaves the SF. */
	EXPECT_EQ(vnet_sf_dev_destroy(&later), -EBUSY);
	EXPECT_TRUE(syslog_contains("Skipping destroy PF0 SF1000 (IN USE)"));
	EXPECT_NE(later.port, nullptr);
	EXPECT_EQ(sf_ports(), 1u);
	EXPECT_EQ(link_name(std::string("/sys/bus/auxiliary/devices/") + sf_->sf_sys_name + "/driver"),
		  "qor5_core.sf");
	free(later.port);
	vnet_sf_auxdev_hash_del(port_, later.sf_auxdev_id);
}

// The entry's sysfs path now backs another SF number: the entry is stale.
TEST_F(SfLifecycle, StaleRegistryEntryRemoved)
{
	ASSERT_NO_FATAL_FAILURE(create_bound());
	write_text(std::string(sf_->sf_sys_path) + "/sfnum", "1001\n");
	vnet_sf_shm_ref_put(shm_, sf_->pf_num, sf_->sf_num); /* this run let go */
	vnet_sf_context later = again();
	EXPECT_EQ(vnet_sf_recovery_load(&later), -ENOENT);
	EXPECT_TRUE(syslog_contains("Recovery entry PF0 SF1000 sysfs now backs sf_num 1001"));
	EXPECT_TRUE(syslog_contains("Removed stale SHM entry PF0 SF1000"));
	vnet_sf_shm_entry entry{};
	EXPECT_EQ(vnet_sf_shm_lookup(shm_, sf_->pf_num, sf_->sf_num, &entry), -ENOENT);
	EXPECT_EQ(later.port, nullptr);
}

// An SF whose sysfs path is gone is not unbound, its port still goes.
TEST_F(SfLifecycle, RemovalWithoutSysfsPathStillDeletesThePort)
{
	ASSERT_NO_FATAL_FAILURE(create_bound());
	const std::string real = sf_->sf_sys_path;
	snprintf(sf_->sf_sys_path, sizeof(sf_->sf_sys_path), "/sys/devices/pci0000:00/0000:03:00.0/qor5_core.sf.999");
	EXPECT_EQ(vnet_sf_dev_destroy(sf_), 0);
	EXPECT_EQ(sf_->port, nullptr);
	EXPECT_EQ(sf_ports(), 0u);
	/* No unbind came first: deactivation took the bound device away. */
	zarnik_test::SfUevent first = events_.next();
	EXPECT_EQ(first.action, "unbind");
	EXPECT_EQ(events_.next().action, "remove");
	EXPECT_FALSE(fs::exists(real));
}

// A failed step of the verbs side undoes the steps before it.
TEST_F(SfLifecycle, VerbsSideUnwindsOnFailure)
{
	ASSERT_NO_FATAL_FAILURE(create_bound());
	struct qorsim_host *host = qorsim_host_open(nullptr);
	ASSERT_NE(host, nullptr);
	struct failure_case {
		uint16_t opcode;
		const char *log;
	} cases[] = {{0x816, "Failed to create sf TD, sf_num 1000"}, {0x912, "Failed to create sf TIS, sf_num 1000"}};
	for (const auto &c : cases) {
		SCOPED_TRACE(c.log);
		qorsim_host_fault f{};
		f.match_opcode = true;
		f.opcode = c.opcode;
		f.status = 0x0f;
		f.err = EIO;
		f.count = 1;
		ASSERT_EQ(qorsim_host_inject_fault(host, &f), 0);
		zarnik_test::syslog_clear();
		EXPECT_EQ(vnet_sf_ctx_init(sf_, &attr_), -EIO);
		EXPECT_TRUE(syslog_contains(c.log));
		EXPECT_EQ(sf_->dev, nullptr);
		EXPECT_EQ(sf_->pd, nullptr);
		EXPECT_EQ(sf_->td, nullptr);
		EXPECT_EQ(sf_->tis, nullptr);
	}
	qorsim_host_close(host);
	/* Nothing left behind: it opens cleanly afterwards. */
	EXPECT_EQ(vnet_sf_ctx_init(sf_, &attr_), 0);
}

int inject_nl_fault(uint8_t cmd, int err, uint32_t count)
{
	struct qorsim_host *host = qorsim_host_open(nullptr);
	if (!host)
		return -errno;
	qorsim_host_nl_fault f{};
	f.match_cmd = true;
	f.cmd = cmd;
	f.err = err;
	f.count = count;
	int ret = qorsim_host_inject_nl_fault(host, &f);
	qorsim_host_close(host);
	return ret;
}

// The driver parameters wait for the SF's device: retried while it is not
// ready, given up after 10001 calls.
TEST_F(SfLifecycle, DriverParametersWaitForTheDevice)
{
	ASSERT_NO_FATAL_FAILURE(create());
	ASSERT_EQ(inject_nl_fault(QORDEVM_CMD_PARAM_GET, ENODEV, 3), 0);
	zarnik_test::syslog_clear();
	EXPECT_EQ(vnet_sf_config_apply(sf_->sf_sys_name), 0);
	EXPECT_TRUE(syslog_contains(std::string(sf_->sf_sys_name) + " is not ready"));
	EXPECT_TRUE(syslog_contains("SF dev is not ready, retry 3"));
	EXPECT_FALSE(syslog_contains("SF dev is not ready, retry 4"));

	ASSERT_EQ(inject_nl_fault(QORDEVM_CMD_PARAM_GET, ENODEV, 10002), 0);
	zarnik_test::syslog_clear();
	EXPECT_EQ(vnet_sf_config_apply(sf_->sf_sys_name), -ENODEV);
	EXPECT_TRUE(syslog_contains("SF dev is not ready, retry 10000"));
	EXPECT_FALSE(syslog_contains("SF dev is not ready, retry 10001"));
	/* 10001 calls: one fault is left for the next read. */
	struct qordevm *aux = qordevm_open("qordevm", "auxiliary", sf_->sf_sys_name);
	ASSERT_NE(aux, nullptr);
	qordevm_param p{};
	EXPECT_EQ(qordevm_dev_driver_param_get(aux, "cmpl_eq_depth", &p), -ENODEV);
	EXPECT_EQ(qordevm_dev_driver_param_get(aux, "cmpl_eq_depth", &p), 0);
	qordevm_close(aux);
}

// A port add that keeps failing with EEXIST (the last SF of that number
// still going away) is tried 12 times, then the SF is given up.
TEST_F(SfLifecycle, PortAddRetriedWhileTheNumberIsTaken)
{
	SfTimingGuard waits;
	vnet_sf::timing_in_force.port_add_retry_us = 1000;
	ASSERT_EQ(inject_nl_fault(QORDEVM_CMD_PORT_NEW, EEXIST, 13), 0);
	EXPECT_EQ(vnet_sf_dev_create(sf_), -ENOMEM);
	EXPECT_TRUE(syslog_contains("Failed to add sf port, sf_num 1000, errno(File exists)"));
	EXPECT_TRUE(syslog_contains("Failed to add active port"));
	EXPECT_EQ(sf_->port, nullptr);
	/* Its registry entry went with it. */
	vnet_sf_shm_entry entry{};
	EXPECT_EQ(vnet_sf_shm_lookup(shm_, sf_->pf_num, sf_->sf_num, &entry), -ENOENT);
	/* Exactly 12 tries: the 13th fault is still there. */
	struct qordevm *dl = qordevm_open("qordevm", "pci", "0000:03:00.0");
	ASSERT_NE(dl, nullptr);
	errno = 0;
	EXPECT_EQ(qordevm_sf_port_add(dl, 0, 1000), nullptr);
	EXPECT_EQ(errno, EEXIST);
	qordevm_close(dl);
	EXPECT_EQ(sf_ports(), 0u);
}

// Another process is creating the same SF and never finishes.
TEST_F(SfLifecycle, CreationByAnotherProcessTimesOut)
{
	SfTimingGuard waits;
	vnet_sf::timing_in_force.shm_retry_us = 1000;
	ASSERT_EQ(vnet_sf_shm_entry_create(shm_, sf_->pf_num, sf_->sf_num), 0);
	EXPECT_EQ(vnet_sf_dev_create(sf_), -ETIMEDOUT);
	EXPECT_TRUE(syslog_contains("Timeout waiting for PF0 SF1000 to become ready"));
	EXPECT_EQ(sf_->port, nullptr);
	EXPECT_EQ(sf_ports(), 0u);
	EXPECT_EQ(vnet_sf_shm_entry_remove(shm_, sf_->pf_num, sf_->sf_num), 0);
}

// A READY registry entry whose device name another process overwrote: a
// restarted run must not take it (nor hand it to the driver files).
TEST_F(SfLifecycle, RegistryNameOfWrongFormRefused)
{
	ASSERT_NO_FATAL_FAILURE(create_bound());

	int fd = shm_open(kShmName, O_RDWR, 0);
	ASSERT_GE(fd, 0);
	void *map = mmap(nullptr, VNET_SF_SHM_SIZE, PROT_READ | PROT_WRITE, MAP_SHARED, fd, 0);
	close(fd);
	ASSERT_NE(map, MAP_FAILED);
	auto *seg = static_cast<vnet_sf_shm *>(map);

	const char *bad_names[] = {"qor5_core.sf.2/../../../bus/pci", "other_core.sf.2", "qor5_core.sf.", "../x"};
	for (const char *bad : bad_names) {
		SCOPED_TRACE(bad);
		bool changed = false;
		for (auto &e : seg->entries) {
			if (e.state == VNET_SF_SHM_ENTRY_STATE_READY && e.sfnum == sf_->sf_num) {
				snprintf(e.sys_name, sizeof(e.sys_name), "%s", bad);
				changed = true;
			}
		}
		ASSERT_TRUE(changed);
		vnet_sf_context later = again();
		EXPECT_EQ(vnet_sf_dev_create(&later), -EINVAL);
		EXPECT_EQ(later.port, nullptr);
		EXPECT_EQ(later.sf_sys_name[0], '\0');
		/* The driver files refuse the name as well. */
		EXPECT_EQ(vnet_sf_bind(bad), -EINVAL);
	}
	EXPECT_EQ(sf_ports(), 1u); /* the first run's SF is untouched */
	EXPECT_EQ(link_name(std::string("/sys/bus/auxiliary/devices/") + sf_->sf_sys_name + "/driver"),
		  "qor5_core.sf");
	/* Give the entry its name back so that the removal finds it. */
	for (auto &e : seg->entries)
		if (e.state == VNET_SF_SHM_ENTRY_STATE_READY && e.sfnum == sf_->sf_num)
			snprintf(e.sys_name, sizeof(e.sys_name), "%s", sf_->sf_sys_name);
	munmap(map, VNET_SF_SHM_SIZE);
}

// The SF's port on the card, as the family reports it (null when none).
std::unique_ptr<qordevm_port, decltype(&free)> card_port(uint32_t sfnum)
{
	return {vnet_sf_active_port_get("0000:03:00.0", 0, sfnum), &free};
}

// Another process holds the SF (a second registry handle references its
// entry): its removal stops at the registry, the SF stays on the card,
// active, and its port record still goes with the context.
TEST_F(SfLifecycle, DestroyOfAnSfAnotherProcessHoldsFreesItsRecord)
{
	ASSERT_NO_FATAL_FAILURE(create_bound());
	vnet_sf_shm_ctx *other = nullptr;
	ASSERT_EQ(vnet_sf_shm_init(&other, kShmName, false), 0);
	vnet_sf_shm_entry entry{};
	ASSERT_EQ(vnet_sf_shm_ref_get(other, sf_->pf_num, sf_->sf_num, &entry), 0);
	const uint32_t pf = sf_->pf_num, num = sf_->sf_num;

	watch_free(sf_->port);
	vnet_sf_destroy(sf_);
	sf_ = nullptr;
	EXPECT_TRUE(freed());
	EXPECT_TRUE(syslog_contains("Skipping destroy PF0 SF1000 (IN USE)"));
	auto port = card_port(num);
	ASSERT_NE(port, nullptr);
	EXPECT_EQ(port->state, QORDEVM_PORT_FN_STATE_ACTIVE);
	ASSERT_EQ(vnet_sf_shm_lookup(shm_, pf, num, &entry), 0);
	EXPECT_EQ(entry.state, uint32_t(VNET_SF_SHM_ENTRY_STATE_READY));
	EXPECT_EQ(entry.ref_count, 1u); /* the other one's */

	/* The other one lets go: the SF is this run's again, and goes. */
	ASSERT_EQ(vnet_sf_shm_ref_put(other, pf, num), 0);
	vnet_sf_shm_uninit(other);
	vnet_sf_context *mine = static_cast<vnet_sf_context *>(calloc(1, sizeof(vnet_sf_context)));
	mine->port_ctx = port_;
	mine->pci_addr_str = port_->pci_addr_str;
	mine->pf_num = pf;
	mine->sf_num = num;
	sf_ = mine;
	ASSERT_EQ(vnet_sf_recovery_load(sf_), 0);
}

// No provider handle can be opened when the SF is removed: its port stays on
// the card (the next start's restore removes it), and the record is freed.
TEST_F(SfLifecycle, RemovalWithoutAProviderHandleFreesThePortRecord)
{
	ASSERT_NO_FATAL_FAILURE(create_bound());
	vnet_sf_prov_ops_unregister();
	watch_free(sf_->port);
	zarnik_test::syslog_clear();
	EXPECT_EQ(vnet_sf_dev_destroy(sf_), 0);
	EXPECT_TRUE(freed());
	EXPECT_EQ(sf_->port, nullptr);
	EXPECT_TRUE(syslog_contains("Failed to open sf_prov socket on 0000:03:00.0"));
	EXPECT_TRUE(syslog_contains("Failed to delete port of PF0 SF1000, it stays on the adapter"));

	ASSERT_EQ(vnet_sf_prov_load(VNET_SF_PROV_QORDEVM), 0);
	qordevm_port *left = vnet_sf_active_port_get("0000:03:00.0", 0, 1000);
	ASSERT_NE(left, nullptr);
	vnet_sf_active_port_del("0000:03:00.0", left);
	EXPECT_EQ(sf_ports(), 0u);
}

// With the descriptor limit at its floor the SF's "sfnum" cannot be opened:
// that says nothing about the SF, whose entry stays. A missing "sfnum" (the
// device is gone) makes the entry stale.
TEST_F(SfLifecycle, UnreadableSysfsKeepsTheEntryMissingSysfsDropsIt)
{
	ASSERT_NO_FATAL_FAILURE(create_bound());
	vnet_sf_shm_ref_put(shm_, sf_->pf_num, sf_->sf_num); /* this run let go */
	vnet_sf_context later = again();
	{
		sf_test::DescriptorFloor floor;
		ASSERT_TRUE(floor.ok());
		EXPECT_EQ(vnet_sf_recovery_load(&later), -EMFILE);
	}
	EXPECT_EQ(later.port, nullptr);
	vnet_sf_shm_entry entry{};
	ASSERT_EQ(vnet_sf_shm_lookup(shm_, sf_->pf_num, sf_->sf_num, &entry), 0);
	EXPECT_EQ(entry.state, uint32_t(VNET_SF_SHM_ENTRY_STATE_READY));
	EXPECT_EQ(entry.ref_count, 0u);
	EXPECT_EQ(sf_ports(), 1u);

	/* Readable again: the same SF is found. */
	ASSERT_EQ(vnet_sf_recovery_load(&later), 0);
	EXPECT_STREQ(later.sf_sys_name, sf_->sf_sys_name);
	free(later.port);
	vnet_sf_auxdev_hash_del(port_, later.sf_auxdev_id);
	ASSERT_EQ(vnet_sf_shm_ref_put(shm_, sf_->pf_num, sf_->sf_num), 0);

	fs::remove(std::string(sf_->sf_sys_path) + "/sfnum");
	zarnik_test::syslog_clear();
	vnet_sf_context gone = again();
	EXPECT_EQ(vnet_sf_recovery_load(&gone), -ENOENT);
	EXPECT_TRUE(syslog_contains("Removed stale SHM entry PF0 SF1000"));
	EXPECT_EQ(vnet_sf_shm_lookup(shm_, sf_->pf_num, sf_->sf_num, &entry), -ENOENT);
	EXPECT_EQ(gone.port, nullptr);
}

} // namespace
