// The SFs' auxiliary devices as the adapter's kernel driver shows them: made
// when an SF port is activated, bound and unbound through the auxiliary-bus
// driver files, removed with the port. When the daemon keeps a sysfs tree
// (--sysfs ROOT) they live in it with the uplinks' PCI functions, and the
// kernel's uevents go out on NETLINK_KOBJECT_UEVENT; tests mount the tree over
// /sys in their sandbox.
//
// Tree under ROOT (the paths the SF layer reads):
//   devices/pci0000:00/<pci>/infiniband/<uplink RDMA device>/
//   devices/pci0000:00/<pci>/net/<uplink netdev>/{phys_port_name,mtu,speed}
//   devices/pci0000:00/<pci>/qor5_core.sf.<id>/sfnum, subsystem -> bus/auxiliary,
//       driver -> the bound driver, infiniband/<SF RDMA device>/ once bound to the core driver
//   bus/pci/devices/<pci> -> the function's directory
//   bus/auxiliary/devices/qor5_core.sf.<id> -> the SF's directory
//   bus/auxiliary/drivers/qor5_core.sf{,_cfg}/{bind,unbind}: FIFOs the daemon reads
#pragma once

#include <atomic>
#include <cstddef>
#include <string>
#include <thread>
#include <vector>

#include "model/card.h"

namespace qorsim {

constexpr const char *kSfCoreDriver = "qor5_core.sf";
constexpr const char *kSfCfgDriver = "qor5_core.sf_cfg";

// The auxiliary-bus driver files the daemon serves.
enum class SfDriverFile { CfgBind, CfgUnbind, CoreBind, CoreUnbind };

// The device names in what was written to a driver file: each
// "qor5_core.sf.<decimal id>"; several writes may have run together (a FIFO
// keeps no boundaries), white space separates too. Anything else is skipped
// as the kernel refuses it.
std::vector<std::string> sf_driver_write_names(const char *data, size_t len);

// Under Card::mu. An SF port became active: its auxiliary device appears,
// bound to the configuration driver ("add" and "bind" uevents).
void sf_port_activated(Card &card, const DevlinkInstance &in, const DevlinkPort &port);
// An SF port became inactive or goes: its auxiliary device is unbound and removed.
void sf_port_deactivated(Card &card, uint32_t port_index);
// A name written to a driver file. 0, or the -errno the kernel would give.
int sf_driver_write(Card &card, SfDriverFile file, const std::string &name);

// Under Card::mu: sets the timing of the SFs' kernel work and answers its
// accounting (the HostSfKernel message).
SfKernelStats sf_kernel_request(Card &card, const SfKernelReq &req);

// The tree, the uevent socket and the thread that reads the driver files.
class SfSysfs {
public:
	explicit SfSysfs(Card &card) : card_(card) {}
	~SfSysfs() { stop(); }
	// Builds the tree under `root` and starts reading. 0 or -errno.
	int start(const std::string &root);
	// Stops reading and removes the driver files.
	void stop();

private:
	void run();

	Card &card_;
	std::string root_;
	int fds_[4] = {-1, -1, -1, -1};
	int stop_fd_ = -1;
	int wake_fd_ = -1; // deferred work was queued
	std::thread thread_;
};

} // namespace qorsim
