#include "kernel/sf_sysfs.h"

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <fcntl.h>
#include <filesystem>
#include <linux/netlink.h>
#include <mutex>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include "firmware/cap_fields.h"
#include "kernel/qordevm_internal.h"
#include "qorsim/bits.h"

namespace qorsim {

namespace {

namespace fs = std::filesystem;

constexpr const char *kPciRoot = "devices/pci0000:00";
constexpr size_t kMaxIdDigits = 10;
constexpr size_t kDriverWriteMax = 4096; // one read of a driver file

const char *const kDriverFileNames[4] = {"qor5_core.sf_cfg/bind", "qor5_core.sf_cfg/unbind",
					  "qor5_core.sf/bind", "qor5_core.sf/unbind"};

constexpr const char *kRdmaNamePrefix = "qor5_";
// A vport's MTU over its netdev's: Ethernet header, VLAN tag and FCS.
constexpr unsigned kVportOverhead = 14 + 4 + 4;

// The number a decimal text writes as std::to_string does (no sign, no
// leading zero, at most kMaxIdDigits digits, within 32 bits); -1 otherwise.
long decimal_number(const std::string &text)
{
	if (text.empty() || text.size() > kMaxIdDigits || (text[0] == '0' && text.size() > 1))
		return -1;
	uint64_t n = 0;
	for (char c : text) {
		if (c < '0' || c > '9')
			return -1;
		n = n * 10 + uint64_t(c - '0');
	}
	return n <= UINT32_MAX ? long(n) : -1;
}

// n for an RDMA device name "qor5_<n>" as add_rdma_device makes them; -1 for
// any other.
long rdma_name_number(const std::string &name)
{
	const size_t prefix = strlen(kRdmaNamePrefix);
	if (name.compare(0, prefix, kRdmaNamePrefix) != 0)
		return -1;
	return decimal_number(name.substr(prefix));
}

std::string devpath(const SfAuxDev &aux)
{
	return std::string("/") + kPciRoot + "/" + aux.pci + "/" + aux.name();
}

std::string in_tree(const Card &card, const std::string &rel)
{
	return card.sf_kernel.root + "/" + rel;
}

void write_text(const std::string &path, const std::string &text)
{
	FILE *f = fopen(path.c_str(), "we");
	if (!f)
		return;
	fputs(text.c_str(), f);
	fclose(f);
}

void relink(const std::string &target, const std::string &link)
{
	std::error_code ec;
	fs::remove(link, ec);
	fs::create_directory_symlink(target, link, ec);
}

// Hands an event to the kernel of the daemon's network namespace, which
// sends it to the uevent group as its own (sender port id 0, with a SEQNUM of
// its own appended), as it sends the events of its devices. False when the
// kernel refuses (no CAP_SYS_ADMIN over the namespace, a kernel before 4.18).
bool send_through_kernel(int fd, const std::string &msg)
{
	std::string req(NLMSG_HDRLEN, '\0');
	auto *h = reinterpret_cast<nlmsghdr *>(req.data());
	h->nlmsg_len = uint32_t(NLMSG_LENGTH(msg.size()));
	h->nlmsg_type = NLMSG_MIN_TYPE;
	h->nlmsg_flags = NLM_F_REQUEST | NLM_F_ACK;
	req += msg;
	sockaddr_nl kernel{};
	kernel.nl_family = AF_NETLINK;
	if (sendto(fd, req.data(), req.size(), MSG_DONTWAIT, reinterpret_cast<sockaddr *>(&kernel), sizeof(kernel)) < 0)
		return false;
	/* The kernel acknowledges before sendto returns. */
	char ack[NLMSG_SPACE(sizeof(nlmsgerr))];
	const ssize_t n = recv(fd, ack, sizeof(ack), MSG_DONTWAIT | MSG_TRUNC);
	if (n < ssize_t(NLMSG_LENGTH(sizeof(int))))
		return false;
	const auto *a = reinterpret_cast<const nlmsghdr *>(ack);
	return a->nlmsg_type == NLMSG_ERROR && reinterpret_cast<const nlmsgerr *>(NLMSG_DATA(a))->error == 0;
}

// One kernel object event: "ACTION@DEVPATH" then KEY=value strings, each NUL-terminated.
void send_uevent(Card &card, const char *action, const SfAuxDev &aux, const char *driver)
{
	SfKernel &k = card.sf_kernel;
	if (k.uevent_fd < 0)
		return;
	const std::string path = devpath(aux);
	std::string msg;
	auto add = [&msg](const std::string &s) {
		msg += s;
		msg.push_back('\0');
	};
	add(std::string(action) + "@" + path);
	add(std::string("ACTION=") + action);
	add("DEVPATH=" + path);
	add("SUBSYSTEM=auxiliary");
	if (driver)
		add(std::string("DRIVER=") + driver);
	add("MODALIAS=auxiliary:qor5_core.sf");
	if (send_through_kernel(k.uevent_fd, msg))
		return;
	/* Sent by the daemon itself: listeners that accept only the kernel's
	 * events (sender port id 0) drop it. */
	add("SEQNUM=" + std::to_string(k.seqnum++));
	sockaddr_nl dst{};
	dst.nl_family = AF_NETLINK;
	dst.nl_groups = 1; /* the kernel's uevent group */
	(void)!sendto(k.uevent_fd, msg.data(), msg.size(), MSG_DONTWAIT, reinterpret_cast<sockaddr *>(&dst),
		      sizeof(dst));
}

std::string aux_dir(const Card &card, const SfAuxDev &aux)
{
	return in_tree(card, std::string(kPciRoot) + "/" + aux.pci + "/" + aux.name());
}

void set_driver_link(Card &card, const SfAuxDev &aux, const char *driver)
{
	if (card.sf_kernel.root.empty())
		return;
	const std::string link = aux_dir(card, aux) + "/driver";
	std::error_code ec;
	if (driver)
		relink(std::string("../../../bus/auxiliary/drivers/") + driver, link);
	else
		fs::remove(link, ec);
}

// The SF's RDMA device: the parent uplink's device with the SF's own VHCA id,
// neither emulation nor hotplug manager.
std::string add_rdma_device(Card &card, const SfAuxDev &aux)
{
	const DeviceCfg *parent = nullptr;
	/* One look at the devices: thousands of SFs bind. Among n devices one
	 * of the numbers 0..n is free. */
	const std::vector<const DeviceCfg *> devices = card.devices();
	std::vector<bool> taken(devices.size() + 1);
	for (const DeviceCfg *d : devices) {
		if (!d->sf && !d->bond && d->pci == aux.pci)
			parent = d;
		const long n = rdma_name_number(d->name);
		if (n >= 0 && size_t(n) < taken.size())
			taken[size_t(n)] = true;
	}
	if (!parent)
		return {};
	auto vhca = card.alloc_vhca_id();
	if (!vhca)
		return {};
	size_t free_number = 0;
	while (taken[free_number])
		free_number++;
	const std::string name = kRdmaNamePrefix + std::to_string(free_number);
	DeviceCfg dev = *parent;
	dev.name = name;
	dev.vhca_id = *vhca;
	dev.node_guid = parent->node_guid ^ (uint64_t(aux.id) << 32);
	const std::pair<const char *, uint64_t> fields[] = {
		{"vhca_id", *vhca}, {"virtio_net_device_emulation_manager", 0}, {"hotplug_manager", 0}};
	if (const CapPageDesc *page = [] {
		    for (const auto &p : cap_pages())
			    if (p.page == kCapGeneral)
				    return &p;
		    return static_cast<const CapPageDesc *>(nullptr);
	    }()) {
		for (const auto &[field, value] : fields)
			if (const CapField *f = cap_field(*page, field))
				bits_set(dev.caps[kCapGeneral].data(), kCapPageBytes, f->offset, f->width, value);
	}
	card.add_sf_device(std::move(dev));
	return name;
}

void core_unbind(Card &card, SfAuxDev &aux)
{
	if (!card.sf_kernel.root.empty() && !aux.rdma.empty()) {
		std::error_code ec;
		fs::remove_all(aux_dir(card, aux) + "/infiniband", ec);
	}
	if (!aux.rdma.empty())
		card.remove_sf_device(aux.rdma);
	aux.rdma.clear();
	aux.driver = SfDriver::None;
	set_driver_link(card, aux, nullptr);
	send_uevent(card, "unbind", aux, nullptr);
}

int core_bind(Card &card, SfAuxDev &aux)
{
	aux.rdma = add_rdma_device(card, aux);
	if (aux.rdma.empty())
		return -ENOMEM;
	aux.driver = SfDriver::Core;
	if (!card.sf_kernel.root.empty()) {
		std::error_code ec;
		fs::create_directories(aux_dir(card, aux) + "/infiniband/" + aux.rdma, ec);
	}
	set_driver_link(card, aux, kSfCoreDriver);
	send_uevent(card, "bind", aux, kSfCoreDriver);
	return 0;
}

SfAuxDev *aux_by_name(Card &card, const std::string &name)
{
	/* "qor5_core.sf.<id>": the id finds it. */
	const size_t prefix = strlen(SfAuxDev::kNamePrefix);
	if (name.compare(0, prefix, SfAuxDev::kNamePrefix) != 0)
		return nullptr;
	const long id = decimal_number(name.substr(prefix));
	if (id < 0)
		return nullptr;
	auto it = card.sf_kernel.aux.find(uint32_t(id));
	return it != card.sf_kernel.aux.end() && it->second.name() == name ? &it->second : nullptr;
}

void remove_aux(Card &card, SfAuxDev &aux)
{
	if (aux.driver == SfDriver::Core) {
		core_unbind(card, aux);
	} else if (aux.driver == SfDriver::Cfg) {
		aux.driver = SfDriver::None;
		set_driver_link(card, aux, nullptr);
		send_uevent(card, "unbind", aux, nullptr);
	}
	send_uevent(card, "remove", aux, nullptr);
	if (!card.sf_kernel.root.empty()) {
		std::error_code ec;
		fs::remove(in_tree(card, "bus/auxiliary/devices/" + aux.name()), ec);
		fs::remove_all(aux_dir(card, aux), ec);
	}
	auto &instances = card.devlink.instances;
	for (auto it = instances.begin(); it != instances.end(); ++it) {
		if (it->bus == "auxiliary" && it->name == aux.name()) {
			instances.erase(it);
			break;
		}
	}
	card.sf_kernel.aux.erase(aux.id);
}

uint64_t now_ns()
{
	timespec ts;
	clock_gettime(CLOCK_MONOTONIC, &ts);
	return uint64_t(ts.tv_sec) * 1000000000u + uint64_t(ts.tv_nsec);
}

// Hands an SF's work to the thread that finishes it `us` from now: false
// when it is to be done at once (no timing, or no such thread).
bool defer(Card &card, SfDeferred d, uint32_t us)
{
	SfKernel &k = card.sf_kernel;
	if (!us || k.wake_fd < 0)
		return false;
	d.start_ns = now_ns();
	k.deferred.emplace(d.start_ns + uint64_t(us) * 1000u, std::move(d));
	uint64_t one = 1;
	(void)!write(k.wake_fd, &one, sizeof(one));
	return true;
}

void activate_now(Card &card, const DevlinkInstance &in, const DevlinkPort &port);

bool mkfifo_at(const std::string &path)
{
	unlink(path.c_str());
	return mkfifo(path.c_str(), 0600) == 0;
}

} // namespace

std::vector<std::string> sf_driver_write_names(const char *data, size_t len)
{
	static const std::string prefix = "qor5_core.sf.";
	std::vector<std::string> names;
	size_t i = 0;
	while (i < len) {
		const char c = data[i];
		if (c == ' ' || c == '\n' || c == '\t' || c == '\0') {
			i++;
			continue;
		}
		if (len - i > prefix.size() && !memcmp(data + i, prefix.data(), prefix.size())) {
			size_t j = i + prefix.size(), digits = 0;
			while (j < len && data[j] >= '0' && data[j] <= '9' && digits <= kMaxIdDigits) {
				j++;
				digits++;
			}
			if (digits >= 1 && digits <= kMaxIdDigits) {
				const uint64_t id = strtoull(std::string(data + i + prefix.size(), digits).c_str(), nullptr, 10);
				if (id <= UINT32_MAX)
					names.push_back(prefix + std::to_string(id));
			}
			i = j;
			continue;
		}
		/* Not a device name: skip to the next separator or name. */
		i++;
		while (i < len && data[i] != ' ' && data[i] != '\n' && data[i] != '\t' && data[i] != '\0' &&
		       !(len - i > prefix.size() && !memcmp(data + i, prefix.data(), prefix.size())))
			i++;
	}
	return names;
}

void sf_port_activated(Card &card, const DevlinkInstance &in, const DevlinkPort &port)
{
	SfDeferred d{SfWork::Activate, 0, in.name, port.index, {}};
	if (!defer(card, std::move(d), card.sf_kernel.activate_us))
		activate_now(card, in, port);
}

namespace {

void activate_now(Card &card, const DevlinkInstance &in, const DevlinkPort &port)
{
	SfKernel &k = card.sf_kernel;
	for (const auto &[id, aux] : k.aux)
		if (aux.port_index == port.index)
			return; /* already there */
	SfAuxDev aux;
	aux.id = k.next_aux_id++;
	aux.pci = in.name;
	aux.sfnum = port.sfnum;
	aux.port_index = port.index;
	aux.driver = SfDriver::Cfg;

	/* Its own instance of the family, with the driver's parameters. */
	DevlinkInstance ai;
	ai.bus = "auxiliary";
	ai.name = aux.name();
	ai.pfnum = in.pfnum;
	ai.number = in.number;
	ai.params = qordevm::pci_params();
	card.devlink.instances.push_back(std::move(ai));

	if (!k.root.empty()) {
		const std::string dir = aux_dir(card, aux);
		std::error_code ec;
		fs::create_directories(dir, ec);
		write_text(dir + "/sfnum", std::to_string(aux.sfnum) + "\n");
		relink("../../../bus/auxiliary", dir + "/subsystem");
		relink(std::string("../../../") + kPciRoot + "/" + aux.pci + "/" + aux.name(),
		       in_tree(card, "bus/auxiliary/devices/" + aux.name()));
	}
	auto &stored = k.aux[aux.id] = aux;
	set_driver_link(card, stored, kSfCfgDriver);
	send_uevent(card, "add", stored, nullptr);
	send_uevent(card, "bind", stored, kSfCfgDriver);
}

// Finishes the work whose time has come (under Card::mu), and accounts it.
void finish_due(Card &card)
{
	SfKernel &k = card.sf_kernel;
	const uint64_t now = now_ns();
	while (!k.deferred.empty() && k.deferred.begin()->first <= now) {
		auto node = k.deferred.extract(k.deferred.begin());
		const uint64_t end = node.key();
		const SfDeferred &d = node.mapped();
		bool done = false;
		if (d.kind == SfWork::Activate) {
			for (const auto &in : qordevm::devlink(card).instances) {
				if (in.bus != "pci" || in.name != d.instance)
					continue;
				auto it = in.ports.find(d.port_index);
				/* Still there and active: it was not taken back meanwhile. */
				if (it != in.ports.end() && it->second.has_state && it->second.state) {
					activate_now(card, in, it->second);
					done = true;
				}
				break;
			}
			k.activations += done;
		} else {
			SfAuxDev *aux = aux_by_name(card, d.name);
			done = aux && aux->driver == SfDriver::None && core_bind(card, *aux) == 0;
			k.binds += done;
		}
		if (done) {
			k.work_ns += end - d.start_ns;
			if (k.work_spans.size() < (1u << 20))
				k.work_spans.emplace_back(d.start_ns, end);
		}
	}
}

} // namespace

void sf_port_deactivated(Card &card, uint32_t port_index)
{
	for (auto &[id, aux] : card.sf_kernel.aux) {
		if (aux.port_index == port_index) {
			remove_aux(card, aux);
			return;
		}
	}
}

int sf_driver_write(Card &card, SfDriverFile file, const std::string &name)
{
	SfAuxDev *aux = aux_by_name(card, name);
	if (!aux)
		return -ENODEV;
	switch (file) {
	case SfDriverFile::CfgBind:
		if (aux->driver != SfDriver::None)
			return -EBUSY;
		aux->driver = SfDriver::Cfg;
		set_driver_link(card, *aux, kSfCfgDriver);
		send_uevent(card, "bind", *aux, kSfCfgDriver);
		return 0;
	case SfDriverFile::CfgUnbind:
		if (aux->driver != SfDriver::Cfg)
			return -ENODEV;
		aux->driver = SfDriver::None;
		set_driver_link(card, *aux, nullptr);
		send_uevent(card, "unbind", *aux, nullptr);
		return 0;
	case SfDriverFile::CoreBind:
		if (aux->driver != SfDriver::None)
			return -EBUSY;
		/* The probe takes its time: the device comes when it ends. */
		if (defer(card, SfDeferred{SfWork::CoreBind, 0, {}, 0, name}, card.sf_kernel.bind_us))
			return 0;
		return core_bind(card, *aux);
	case SfDriverFile::CoreUnbind:
		if (aux->driver != SfDriver::Core)
			return -ENODEV;
		core_unbind(card, *aux);
		return 0;
	}
	return -EINVAL;
}

int SfSysfs::start(const std::string &root)
{
	root_ = root;
	std::error_code ec;
	const std::string drivers = root + "/bus/auxiliary/drivers";
	for (const char *d : {"bus/auxiliary/devices", "bus/auxiliary/drivers/qor5_core.sf",
			      "bus/auxiliary/drivers/qor5_core.sf_cfg", "bus/pci/devices", kPciRoot}) {
		fs::create_directories(root + "/" + d, ec);
		if (ec)
			return -ec.value();
	}
	{
		std::lock_guard<std::mutex> lk(card_.mu);
		card_.sf_kernel.root = root;
		/* The uplinks: their RDMA devices and their netdev's port name, MTU and speed. */
		for (const auto &in : qordevm::devlink(card_).instances) {
			if (in.bus != "pci")
				continue;
			const std::string dir = root + "/" + kPciRoot + "/" + in.name;
			fs::create_directories(dir + "/infiniband", ec);
			for (const DeviceCfg *d : card_.devices())
				if (d->pci == in.name)
					fs::create_directories(dir + "/infiniband/" + d->name, ec);
			for (const auto &[index, p] : in.ports) {
				if (p.flavour != qordevm::kFlavourPhysical)
					continue;
				const std::string net = dir + "/net/" + p.netdev;
				fs::create_directories(net, ec);
				write_text(net + "/phys_port_name", "p" + std::to_string(in.pfnum) + "\n");
				UplinkLink link = UplinkLink::Up;
				/* The netdev's MTU is its vport's without the link-layer
				 * overhead (header, VLAN tag, FCS): 1522 gives 1500. */
				unsigned mtu = 1500;
				for (const DeviceCfg *d : card_.devices())
					if (d->pci == in.name && !d->sf) {
						link = d->link;
						mtu = d->vport_mtu > kVportOverhead ? d->vport_mtu - kVportOverhead : 0;
					}
				write_text(net + "/mtu", std::to_string(mtu) + "\n");
				if (link == UplinkLink::Up)
					write_text(net + "/speed", "100000\n");
				else if (link == UplinkLink::Down)
					write_text(net + "/speed", "-1\n");
				else /* opens, and its read fails (EISDIR), as the kernel's does (EINVAL) */
					fs::create_directories(net + "/speed", ec);
			}
			relink(std::string("../../../") + kPciRoot + "/" + in.name, root + "/bus/pci/devices/" + in.name);
		}
		int fd = socket(AF_NETLINK, SOCK_DGRAM | SOCK_CLOEXEC, NETLINK_KOBJECT_UEVENT);
		if (fd >= 0) {
			sockaddr_nl self{};
			self.nl_family = AF_NETLINK;
			if (bind(fd, reinterpret_cast<sockaddr *>(&self), sizeof(self)) != 0) {
				close(fd);
				fd = -1;
			}
		}
		card_.sf_kernel.uevent_fd = fd;
	}
	for (int i = 0; i < 4; i++) {
		const std::string path = drivers + "/" + kDriverFileNames[i];
		/* Read and write: a writer never waits for a reader, and the
		 * daemon never sees end of file between writers. */
		if (!mkfifo_at(path) || (fds_[i] = open(path.c_str(), O_RDWR | O_NONBLOCK | O_CLOEXEC)) < 0) {
			const int err = errno;
			stop();
			return -err;
		}
	}
	stop_fd_ = eventfd(0, EFD_CLOEXEC);
	wake_fd_ = eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
	if (stop_fd_ < 0 || wake_fd_ < 0) {
		const int err = errno;
		stop();
		return -err;
	}
	{
		std::lock_guard<std::mutex> lk(card_.mu);
		card_.sf_kernel.wake_fd = wake_fd_;
	}
	thread_ = std::thread([this] { run(); });
	return 0;
}

void SfSysfs::run()
{
	pollfd pfd[6];
	for (int i = 0; i < 4; i++)
		pfd[i] = {fds_[i], POLLIN, 0};
	pfd[4] = {stop_fd_, POLLIN, 0};
	pfd[5] = {wake_fd_, POLLIN, 0};
	/* Reads and acts on what waits in one driver file; the names a bind
	 * refused because the device is still bound elsewhere come back. */
	auto drain = [this](int i, std::vector<std::string> *busy) {
		char buf[kDriverWriteMax];
		for (;;) {
			const ssize_t n = read(fds_[i], buf, sizeof(buf));
			if (n <= 0)
				return;
			std::lock_guard<std::mutex> lk(card_.mu);
			for (const auto &name : sf_driver_write_names(buf, size_t(n)))
				if (sf_driver_write(card_, SfDriverFile(i), name) == -EBUSY && busy)
					busy->push_back(name);
		}
	};
	for (;;) {
		timespec wait{}, *timeout = nullptr;
		{
			std::lock_guard<std::mutex> lk(card_.mu);
			const auto &deferred = card_.sf_kernel.deferred;
			if (!deferred.empty()) {
				const uint64_t now = now_ns(), due = deferred.begin()->first;
				const uint64_t left = due > now ? due - now : 0;
				wait = {time_t(left / 1000000000u), long(left % 1000000000u)};
				timeout = &wait;
			}
		}
		if (ppoll(pfd, 6, timeout, nullptr) < 0) {
			if (errno == EINTR)
				continue;
			return;
		}
		if (pfd[4].revents)
			return;
		if (pfd[5].revents) {
			uint64_t n;
			(void)!read(wake_fd_, &n, sizeof(n));
		}
		/* A writer unbinds a device before it binds it again, but the two
		 * files are read one after the other: a bind read before its
		 * unbind is retried once the unbinds written so far are done, as
		 * the kernel acts on each write before the next one. */
		std::vector<std::string> busy[4];
		for (int i = 0; i < 4; i++)
			drain(i, &busy[i]);
		{
			std::lock_guard<std::mutex> lk(card_.mu);
			finish_due(card_);
		}
		if (busy[int(SfDriverFile::CfgBind)].empty() && busy[int(SfDriverFile::CoreBind)].empty())
			continue;
		drain(int(SfDriverFile::CfgUnbind), nullptr);
		drain(int(SfDriverFile::CoreUnbind), nullptr);
		std::lock_guard<std::mutex> lk(card_.mu);
		for (int i : {int(SfDriverFile::CfgBind), int(SfDriverFile::CoreBind)})
			for (const auto &name : busy[i])
				sf_driver_write(card_, SfDriverFile(i), name);
	}
}

void SfSysfs::stop()
{
	if (thread_.joinable()) {
		uint64_t one = 1;
		(void)!write(stop_fd_, &one, sizeof(one));
		thread_.join();
	}
	if (stop_fd_ >= 0)
		close(stop_fd_);
	stop_fd_ = -1;
	{
		std::lock_guard<std::mutex> lk(card_.mu);
		card_.sf_kernel.wake_fd = -1;
		card_.sf_kernel.deferred.clear();
	}
	if (wake_fd_ >= 0)
		close(wake_fd_);
	wake_fd_ = -1;
	for (int i = 0; i < 4; i++) {
		if (fds_[i] >= 0) {
			close(fds_[i]);
			unlink((root_ + "/bus/auxiliary/drivers/" + kDriverFileNames[i]).c_str());
		}
		fds_[i] = -1;
	}
	std::lock_guard<std::mutex> lk(card_.mu);
	if (card_.sf_kernel.uevent_fd >= 0)
		close(card_.sf_kernel.uevent_fd);
	card_.sf_kernel.uevent_fd = -1;
}

SfKernelStats sf_kernel_request(Card &card, const SfKernelReq &req)
{
	SfKernel &k = card.sf_kernel;
	if (req.set_timing) {
		k.activate_us = req.activate_us;
		k.bind_us = req.bind_us;
	}
	if (req.reset) {
		k.work_ns = 0;
		k.activations = k.binds = 0;
		k.work_spans.clear();
	}
	SfKernelStats st{};
	st.work_ns = k.work_ns;
	st.activations = k.activations;
	st.binds = k.binds;
	st.activate_us = k.activate_us;
	st.bind_us = k.bind_us;
	auto spans = k.work_spans;
	std::sort(spans.begin(), spans.end());
	uint64_t end = 0;
	for (const auto &[s, e] : spans) {
		const uint64_t from = std::max(s, end);
		if (e > from)
			st.busy_ns += e - from;
		end = std::max(end, e);
	}
	return st;
}

} // namespace qorsim
