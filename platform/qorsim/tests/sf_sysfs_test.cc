// The SFs' auxiliary devices of the card model and the sysfs tree the daemon
// keeps for them, in a temporary directory: activation, the driver files
// (FIFOs read by the tree's thread), the SF's RDMA device, removal.
#include <gtest/gtest.h>

#include <cstdlib>
#include <fcntl.h>
#include <filesystem>
#include <fstream>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <unistd.h>

#include "kernel/qordevm_internal.h"
#include "kernel/sf_sysfs.h"
#include "model/card.h"

namespace {

namespace fs = std::filesystem;
using qorsim::SfDriverFile;

TEST(SfDriverWriteNames, SplitsWritesRunTogether)
{
	const struct {
		const char *in;
		std::vector<std::string> names;
	} cases[] = {
		{"qor5_core.sf.2", {"qor5_core.sf.2"}},
		{"qor5_core.sf.2\n", {"qor5_core.sf.2"}},
		{"qor5_core.sf.2qor5_core.sf.13", {"qor5_core.sf.2", "qor5_core.sf.13"}},
		{"qor5_core.sf.007", {"qor5_core.sf.7"}},
		{"qor5_core.sf.4294967295", {"qor5_core.sf.4294967295"}},
		{"qor5_core.sf.4294967296", {}},
		{"qor5_core.sf.12345678901", {}},
		{"qor5_core.sf.", {}},
		{"qor5_core.sf", {}},
		{"other_core.sf.2 qor5_core.sf.3", {"qor5_core.sf.3"}},
		{"junkqor5_core.sf.5", {"qor5_core.sf.5"}},
		{"", {}},
	};
	for (const auto &c : cases)
		EXPECT_EQ(qorsim::sf_driver_write_names(c.in, strlen(c.in)), c.names) << c.in;
}

std::string link_name(const std::string &path)
{
	std::error_code ec;
	fs::path t = fs::read_symlink(path, ec);
	return ec ? std::string() : t.filename().string();
}

class SfTreeTest : public testing::Test {
protected:
	void SetUp() override
	{
		std::string tmpl = testing::TempDir() + "qorsim-sysfs-XXXXXX";
		ASSERT_NE(mkdtemp(tmpl.data()), nullptr);
		root_ = tmpl;
		qorsim::Config cfg;
		std::string err;
		ASSERT_TRUE(qorsim::parse_config(R"({"devices": [
			{"name": "qor5_0", "port": 0, "vhca_id": 0, "pci": "0000:03:00.0"},
			{"name": "qor5_bond_0", "bond": true, "vhca_id": 2, "pci": "0000:03:00.0"}]})",
						 cfg, err))
			<< err;
		card_ = std::make_unique<qorsim::Card>(std::move(cfg));
		tree_ = std::make_unique<qorsim::SfSysfs>(*card_);
		ASSERT_EQ(tree_->start(root_), 0);
	}
	void TearDown() override
	{
		tree_.reset();
		card_.reset();
		fs::remove_all(root_);
	}

	// Activates SF `sfnum` and returns its device's directory.
	std::string activate(uint32_t sfnum)
	{
		std::lock_guard<std::mutex> lk(card_->mu);
		qorsim::DevlinkInstance &in = qorsim::qordevm::devlink(*card_).instances.front();
		qorsim::DevlinkPort p;
		p.index = in.number << 16 | (0x100 + sfnum);
		p.flavour = qorsim::qordevm::kFlavourPciSf;
		p.sfnum = sfnum;
		in.ports[p.index] = p;
		qorsim::sf_port_activated(*card_, in, p);
		const auto &aux = card_->sf_kernel.aux.rbegin()->second;
		name_ = aux.name();
		index_ = p.index;
		return root_ + "/devices/pci0000:00/0000:03:00.0/" + name_;
	}

	void write_driver_file(const char *file, const std::string &text)
	{
		int fd = open((root_ + "/bus/auxiliary/drivers/" + file).c_str(), O_WRONLY);
		ASSERT_GE(fd, 0);
		ASSERT_EQ(write(fd, text.data(), text.size()), ssize_t(text.size()));
		close(fd);
	}

	// Waits (at most 10 s) until the tree's thread has acted.
	template <typename Pred>
	bool eventually(Pred pred)
	{
		for (int i = 0; i < 10000; i++) {
			{
				std::lock_guard<std::mutex> lk(card_->mu);
				if (pred())
					return true;
			}
			std::this_thread::sleep_for(std::chrono::milliseconds(1));
		}
		return false;
	}

	qorsim::SfAuxDev *aux()
	{
		for (auto &[id, a] : card_->sf_kernel.aux)
			if (a.name() == name_)
				return &a;
		return nullptr;
	}

	std::string root_, name_;
	uint32_t index_ = 0;
	std::unique_ptr<qorsim::Card> card_;
	std::unique_ptr<qorsim::SfSysfs> tree_;
};

TEST_F(SfTreeTest, UplinksInTheTree)
{
	const std::string fn = root_ + "/bus/pci/devices/0000:03:00.0";
	EXPECT_TRUE(fs::is_directory(fn + "/infiniband/qor5_0"));
	EXPECT_TRUE(fs::is_directory(fn + "/infiniband/qor5_bond_0"));
	int netdevs = 0;
	for (const auto &e : fs::directory_iterator(fn + "/net")) {
		netdevs++;
		std::string word;
		std::ifstream(e.path() / "phys_port_name") >> word;
		EXPECT_EQ(word, "p0");
	}
	EXPECT_EQ(netdevs, 1);
	for (const char *f : {"qor5_core.sf/bind", "qor5_core.sf/unbind", "qor5_core.sf_cfg/bind", "qor5_core.sf_cfg/unbind"})
		EXPECT_TRUE(fs::is_fifo(root_ + "/bus/auxiliary/drivers/" + f)) << f;
}

// A tree started in a directory of its own for a card of `config`; `check`
// reads it (the PCI functions' folder is root + "/bus/pci/devices").
void with_tree(const std::string &config, const std::function<void(const std::string &root)> &check)
{
	std::string root = testing::TempDir() + "qorsim-sysfs-XXXXXX";
	ASSERT_NE(mkdtemp(root.data()), nullptr);
	qorsim::Config cfg;
	std::string err;
	ASSERT_TRUE(qorsim::parse_config(config, cfg, err)) << err;
	qorsim::Card card(std::move(cfg));
	{
		qorsim::SfSysfs tree(card);
		ASSERT_EQ(tree.start(root), 0);
		check(root);
	}
	fs::remove_all(root);
}

// The uplink netdev's speed follows the link its devices are configured with:
// a number while up, "-1" while down, a read that fails while not up.
TEST(SfTree, UplinkSpeedFollowsTheLink)
{
	const struct {
		const char *link;
		const char *speed; /* null: the read fails */
	} cases[] = {{"up", "100000\n"}, {"down", "-1\n"}, {"admin_down", nullptr}};
	for (const auto &c : cases) {
		SCOPED_TRACE(c.link);
		with_tree(std::string(R"({"devices": [
			{"name": "qor5_0", "port": 0, "link": ")") + c.link + R"("},
			{"name": "qor5_1", "port": 1}]})",
			  [&](const std::string &root) {
				  const std::string net = root + "/bus/pci/devices/0000:03:00.0/net";
				  ASSERT_TRUE(fs::is_directory(net));
				  const fs::path speed = fs::directory_iterator(net)->path() / "speed";
				  int fd = open(speed.c_str(), O_RDONLY | O_CLOEXEC);
				  ASSERT_GE(fd, 0);
				  char text[32] = {};
				  const ssize_t n = read(fd, text, sizeof(text) - 1);
				  close(fd);
				  if (c.speed)
					  EXPECT_STREQ(text, c.speed);
				  else
					  EXPECT_LT(n, 0);
				  /* The other uplink's link is up. */
				  std::ifstream other(
					  fs::directory_iterator(root + "/bus/pci/devices/0000:03:00.1/net")->path() /
					  "speed");
				  std::string word;
				  other >> word;
				  EXPECT_EQ(word, "100000");
			  });
	}
}

// The uplink netdev's MTU is its device's vport MTU without the 22 bytes of
// Ethernet header, VLAN tag and FCS.
TEST(SfTree, UplinkMtuFollowsTheVportMtu)
{
	const struct {
		const char *vport_mtu; /* null: the default */
		const char *mtu;
	} cases[] = {{nullptr, "1500"}, {"9238", "9216"}, {"20", "0"}};
	for (const auto &c : cases) {
		SCOPED_TRACE(c.mtu);
		const std::string vport = c.vport_mtu ? std::string(R"(, "vport_mtu": )") + c.vport_mtu : "";
		with_tree(R"({"devices": [{"name": "qor5_0", "port": 0)" + vport + "}]}", [&](const std::string &root) {
			const std::string net = root + "/bus/pci/devices/0000:03:00.0/net";
			ASSERT_TRUE(fs::is_directory(net));
			std::string word;
			std::ifstream(fs::directory_iterator(net)->path() / "mtu") >> word;
			EXPECT_EQ(word, c.mtu);
		});
	}
}

TEST_F(SfTreeTest, ActivatedBoundUnboundRemoved)
{
	const std::string dir = activate(1000);
	std::string sfnum;
	std::ifstream(dir + "/sfnum") >> sfnum;
	EXPECT_EQ(sfnum, "1000");
	EXPECT_EQ(link_name(dir + "/subsystem"), "auxiliary");
	EXPECT_EQ(link_name(dir + "/driver"), "qor5_core.sf_cfg");
	EXPECT_TRUE(fs::is_directory(root_ + "/bus/auxiliary/devices/" + name_));
	{
		std::lock_guard<std::mutex> lk(card_->mu);
		bool instance = false;
		for (const auto &in : card_->devlink.instances)
			instance |= in.bus == "auxiliary" && in.name == name_;
		EXPECT_TRUE(instance);
	}

	/* Bound to the configuration driver: the core driver refuses it. */
	{
		std::lock_guard<std::mutex> lk(card_->mu);
		EXPECT_EQ(qorsim::sf_driver_write(*card_, SfDriverFile::CoreBind, name_), -EBUSY);
		EXPECT_EQ(qorsim::sf_driver_write(*card_, SfDriverFile::CoreBind, "qor5_core.sf.999"), -ENODEV);
	}
	write_driver_file("qor5_core.sf_cfg/unbind", name_);
	ASSERT_TRUE(eventually([&] { return aux()->driver == qorsim::SfDriver::None; }));
	EXPECT_FALSE(fs::exists(fs::symlink_status(dir + "/driver")));

	/* A bind among other writes. */
	write_driver_file("qor5_core.sf/bind", "junk\nqor5_core.sf.999" + name_);
	ASSERT_TRUE(eventually([&] { return aux()->driver == qorsim::SfDriver::Core; }));
	std::string rdma;
	{
		std::lock_guard<std::mutex> lk(card_->mu);
		rdma = aux()->rdma;
		const qorsim::DeviceCfg *dev = card_->find_device(rdma);
		ASSERT_NE(dev, nullptr);
		EXPECT_TRUE(dev->sf);
		EXPECT_EQ(dev->pci, "0000:03:00.0");
		EXPECT_NE(dev->vhca_id, 0);
		EXPECT_NE(dev->vhca_id, 2);
	}
	EXPECT_EQ(rdma, "qor5_1"); /* the first free name */
	EXPECT_EQ(link_name(dir + "/driver"), "qor5_core.sf");
	EXPECT_TRUE(fs::is_directory(dir + "/infiniband/" + rdma));

	write_driver_file("qor5_core.sf/unbind", name_);
	ASSERT_TRUE(eventually([&] { return aux()->driver == qorsim::SfDriver::None; }));
	{
		std::lock_guard<std::mutex> lk(card_->mu);
		EXPECT_EQ(card_->find_device(rdma), nullptr);
	}
	EXPECT_FALSE(fs::exists(dir + "/infiniband"));

	/* Bound again, then the port goes: unbound and removed at once. */
	write_driver_file("qor5_core.sf/bind", name_);
	ASSERT_TRUE(eventually([&] { return aux()->driver == qorsim::SfDriver::Core; }));
	{
		std::lock_guard<std::mutex> lk(card_->mu);
		rdma = aux()->rdma;
		qorsim::sf_port_deactivated(*card_, index_);
		EXPECT_EQ(aux(), nullptr);
		EXPECT_EQ(card_->find_device(rdma), nullptr);
		for (const auto &in : card_->devlink.instances)
			EXPECT_NE(in.name, name_);
	}
	EXPECT_FALSE(fs::exists(dir));
	EXPECT_FALSE(fs::exists(fs::symlink_status(root_ + "/bus/auxiliary/devices/" + name_)));
}

// A bind that the tree's thread reads before the writer's unbind (the two
// files are read one after the other) is retried after the unbind, as a
// kernel acting on each write in turn would have it.
TEST_F(SfTreeTest, BindReadBeforeItsUnbindIsRetried)
{
	activate(1000);
	{
		/* The thread cannot act until both writes are there. */
		std::lock_guard<std::mutex> lk(card_->mu);
		write_driver_file("qor5_core.sf/bind", name_);
		std::this_thread::sleep_for(std::chrono::milliseconds(50));
		write_driver_file("qor5_core.sf_cfg/unbind", name_);
	}
	ASSERT_TRUE(eventually([&] { return aux()->driver == qorsim::SfDriver::Core; }));
}

// With a timing, an activation's device and a bind's RDMA device come that
// much later, the work is accounted, and work taken back meanwhile is dropped.
TEST_F(SfTreeTest, TimedWorkIsDeferredAndAccounted)
{
	qorsim::SfKernelReq req{1, 30000, 40000, 1};
	{
		std::lock_guard<std::mutex> lk(card_->mu);
		qorsim::sf_kernel_request(*card_, req);
	}
	const auto t0 = std::chrono::steady_clock::now();
	{
		std::lock_guard<std::mutex> lk(card_->mu);
		qorsim::DevlinkInstance &in = qorsim::qordevm::devlink(*card_).instances.front();
		qorsim::DevlinkPort p;
		p.index = in.number << 16 | 0x100;
		p.flavour = qorsim::qordevm::kFlavourPciSf;
		p.sfnum = 1000;
		p.has_state = true;
		p.state = 1;
		in.ports[p.index] = p;
		qorsim::sf_port_activated(*card_, in, p);
		EXPECT_TRUE(card_->sf_kernel.aux.empty());
		/* A second one, deactivated before its device comes. */
		qorsim::DevlinkPort q = p;
		q.index++;
		q.sfnum = 1001;
		in.ports[q.index] = q;
		qorsim::sf_port_activated(*card_, in, q);
		in.ports[q.index].state = 0;
		qorsim::sf_port_deactivated(*card_, q.index);
	}
	ASSERT_TRUE(eventually([&] { return card_->sf_kernel.aux.size() == 1; }));
	EXPECT_GE(std::chrono::steady_clock::now() - t0, std::chrono::milliseconds(30));
	name_ = card_->sf_kernel.aux.begin()->second.name();
	write_driver_file("qor5_core.sf_cfg/unbind", name_);
	ASSERT_TRUE(eventually([&] { return aux()->driver == qorsim::SfDriver::None; }));
	const auto t1 = std::chrono::steady_clock::now();
	write_driver_file("qor5_core.sf/bind", name_);
	ASSERT_TRUE(eventually([&] { return aux()->driver == qorsim::SfDriver::Core; }));
	EXPECT_GE(std::chrono::steady_clock::now() - t1, std::chrono::milliseconds(40));
	EXPECT_TRUE(fs::is_directory(root_ + "/devices/pci0000:00/0000:03:00.0/" + name_ + "/infiniband/" + aux()->rdma));

	std::lock_guard<std::mutex> lk(card_->mu);
	qorsim::SfKernelStats st = qorsim::sf_kernel_request(*card_, qorsim::SfKernelReq{});
	EXPECT_EQ(st.activations, 1u);
	EXPECT_EQ(st.binds, 1u);
	EXPECT_EQ(st.activate_us, 30000u);
	EXPECT_EQ(st.bind_us, 40000u);
	EXPECT_GE(st.work_ns, 70000000u);
	/* The two pieces did not overlap: busy as long as they worked. */
	EXPECT_EQ(st.busy_ns, st.work_ns);
	st = qorsim::sf_kernel_request(*card_, qorsim::SfKernelReq{0, 0, 0, 1});
	EXPECT_EQ(st.work_ns, 0u);
	EXPECT_EQ(st.activations, 0u);
}

TEST_F(SfTreeTest, StopRemovesTheDriverFiles)
{
	tree_->stop();
	EXPECT_FALSE(fs::exists(root_ + "/bus/auxiliary/drivers/qor5_core.sf/bind"));
}

} // namespace
