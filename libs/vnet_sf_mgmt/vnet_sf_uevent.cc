/*
 * The uevent monitor: one thread per process reading the kernel's object
 * events. The "bind" events of new SF auxiliary devices in this system's
 * number ranges go to the event ring of their port's pipeline.
 */
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <linux/netlink.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <zarnik/zarnik_log.h>

#include "vnet_sf_mgmt/vnet_sf_pipeline.h"
#include "vnet_sf_mgmt/vnet_sf_sysfs.h"
#include "vnet_sf_pipeline_internal.h"

namespace {

// A uevent's DEVPATH starts below the sysfs mount point, so this goes in front of it to make a
// path that can be opened.
constexpr const char *sys_prefix = "/sys";
constexpr const char *sf_dev_mark = "qor5_core.sf";
constexpr const char *auxiliary_bus = "auxiliary";
// 16 << 20 is 16777216 bytes. It is a request, and the kernel may grant less.
constexpr int uevent_rcvbuf = 16 << 20;

/* Turns a received event into a ring entry: false for every event that is
 * not the bind of a new SF device of this system. */
bool event_entry(const vnet_uevent_ctx *u, const char *msg, size_t len, vnet_sf_uevent_entry *e)
{
	char path[VNET_SF_SYS_PATH_LEN];
	// A nonzero result means that the event is no bind or that its path does not fit, so it ends
	// here before any sysfs read.
	if (vnet_sf_pl::uevent_bind_path(msg, len, path, sizeof(path)))
		return false;
	char pci[VNET_SF_NAME_BUF_LEN];
	if (vnet_sf_parent_dir_name_get(path, pci))
		return false;
	/* The name reaches the driver files and the path is opened: only the
	 * exact shape of an SF device, and no RDMA device below one. */
	if (strstr(path, "rdma") || !strstr(path, sf_dev_mark) || !vnet_sf_sys_path_valid(path))
		return false;
	char subsystem_link[VNET_SF_SYS_PATH_LEN + 16];
	// The "subsystem" entry of a sysfs device links to its bus, so the link target's last
	// component names the bus. "/subsystem" takes 10 characters, which the 16 extra bytes hold
	// with the terminator.
	snprintf(subsystem_link, sizeof(subsystem_link), "%s/subsystem", path);
	char subsystem[VNET_SF_NAME_BUF_LEN];
	if (vnet_sf_softlink_dir_name_get(subsystem_link, subsystem) || strcmp(subsystem, auxiliary_bus))
		return false;
	// The SF number is read from sysfs and is a different number from the auxiliary device id,
	// which is parsed from the name below.
	uint32_t sf_num = 0;
	if (vnet_sf_sysfs_sfnum_get(path, &sf_num))
		return false;
	if (!vnet_is_sf_num_in_ida(u->port_ctx, u->num_ports, sf_num))
		return false;

	memset(e, 0, sizeof(*e));
	char name[VNET_SF_NAME_BUF_LEN];
	vnet_sf_dir_name_get(path, name);
	uint32_t id = 0;
	int ret = vnet_sf_auxdev_id_get(name, &id);
	// The id must fit a signed 32-bit integer: 2147483648 parses but is refused. In that case ret
	// is 0, so the log reports -EINVAL in its place.
	if (ret || id > INT32_MAX) {
		ZARNIK_LOG_WARN("Failed to get sf_auxdev_id for %s, err(%d)", name, ret ? ret : -EINVAL);
		return false;
	}
	const size_t pci_len = strnlen(pci, sizeof(pci)), name_len = strnlen(name, sizeof(name));
	// A length equal to the field size is refused too, since the copies below take one more byte
	// for the terminator.
	if (pci_len >= sizeof(e->uevent.pci) || name_len >= sizeof(e->uevent.sf_sys_name))
		return false;
	e->sf_num = sf_num;
	memcpy(e->uevent.pci, pci, pci_len + 1);
	memcpy(e->uevent.sf_sys_name, name, name_len + 1);
	snprintf(e->uevent.sf_sys_path, sizeof(e->uevent.sf_sys_path), "%s", path);
	e->uevent.sf_auxdev_id = id;
	return true;
}

void *monitor_thread(void *arg)
{
	auto *u = static_cast<vnet_uevent_ctx *>(arg);
	static thread_local char buf[VNET_SF_UEVENT_MSG_MAX];
	// The poll has no timeout, so a write to stop_fd is what wakes an idle thread for its end.
	pollfd pfd[2] = {{u->nl_socket, POLLIN, 0}, {u->stop_fd, POLLIN, 0}};
	for (;;) {
		if (poll(pfd, 2, -1) < 0) {
			if (errno == EINTR)
				continue;
			ZARNIK_LOG_ERR("uevent monitor poll failed, errno(%s)", strerror(errno));
			return nullptr;
		}
		// The stop is looked at before the socket, so a steady flow of events cannot hold up the
		// join in the destroy call.
		if (pfd[1].revents)
			return nullptr;
		if (!(pfd[0].revents & POLLIN))
			continue;
		sockaddr_nl from{};
		socklen_t from_len = sizeof(from);
		// MSG_DONTWAIT sends the thread back to poll if the datagram is gone by now. A blocking
		// read here would not notice stop_fd.
		const ssize_t n = recvfrom(u->nl_socket, buf, sizeof(buf), MSG_DONTWAIT,
					   reinterpret_cast<sockaddr *>(&from), &from_len);
		if (n <= 0)
			continue;
		/* Only the kernel's events (sender port id 0): a process with
		 * CAP_NET_ADMIN may send to the uevent group as well. */
		if (from_len != sizeof(from) || from.nl_family != AF_NETLINK || from.nl_pid != 0)
			continue;
		vnet_sf_uevent_entry e;
		if (!event_entry(u, buf, size_t(n), &e))
			continue;
		ZARNIK_LOG_DBG("Get uevent: %s %s %d %s", e.uevent.sf_sys_path, e.uevent.sf_sys_name, int(e.sf_num),
			       e.uevent.pci);
		(void)vnet_sf_pl::route_event(u->port_ctx, u->num_ports, &e);
	}
}

} // namespace

namespace vnet_sf_pl {

// Builds the sysfs path of a bind event: "bind@/devices/x" becomes "/sys/devices/x". It returns 0,
// or -EINVAL for any other action or a path that does not fit, and then leaves sys_path untouched.
int uevent_bind_path(const char *msg, size_t len, char *sys_path, size_t size)
{
	if (!msg || !len || size == 0)
		return -EINVAL;
	/* The first string: "ACTION@DEVPATH", inside the message. */
	const size_t first = strnlen(msg, len);
	// Without a terminator inside the message strnlen returns len, and such a message is refused.
	if (first == len)
		return -EINVAL;
	const char *at = static_cast<const char *>(memchr(msg, '@', first));
	if (!at)
		return -EINVAL;
	// The length is compared as well as the text, so "unbind" and longer actions that start with
	// "bind" do not match.
	if (size_t(at - msg) != strlen("bind") || memcmp(msg, "bind", strlen("bind")))
		return -EINVAL;
	const char *devpath = at + 1;
	// For "bind@/devices/x" first is 15 and the path starts at offset 5, which leaves 10
	// characters.
	const size_t devpath_len = first - size_t(devpath - msg);
	if (devpath_len == 0 || strlen(sys_prefix) + devpath_len >= size ||
	    strlen(sys_prefix) + devpath_len > VNET_SF_SYS_PATH_MAX)
		return -EINVAL;
	memcpy(sys_path, sys_prefix, strlen(sys_prefix));
	memcpy(sys_path + strlen(sys_prefix), devpath, devpath_len);
	sys_path[strlen(sys_prefix) + devpath_len] = '\0';
	return 0;
}

// Sets up an empty ring: pi is the next slot to write, ci the next to read, and equal values mean
// empty. On failure whatever was made is undone and data is null, which fifo_destroy() takes as
// nothing to do.
int fifo_init(vnet_sf_uevent_fifo *fifo)
{
	memset(fifo, 0, sizeof(*fifo));
	fifo->data = static_cast<vnet_sf_uevent_entry *>(calloc(VNET_SF_UEVENT_FIFO_SIZE, sizeof(*fifo->data)));
	if (!fifo->data) {
		ZARNIK_LOG_ERR("Failed to calloc memory for uevent fifo, err(%s)", strerror(ENOMEM));
		ZARNIK_LOG_ERR("Failed to init fifo, ret(%d)", -ENOMEM);
		return -ENOMEM;
	}
	int ret = pthread_mutex_init(&fifo->mutex, nullptr);
	if (ret) {
		ZARNIK_LOG_ERR("Failed to init mutex");
		ZARNIK_LOG_ERR("Failed to init fifo, ret(%d)", -ret);
		free(fifo->data);
		fifo->data = nullptr;
		return -ret;
	}
	pthread_condattr_t attr;
	pthread_condattr_init(&attr);
	// Deadlines for timed waits on this condition must come from CLOCK_MONOTONIC, the clock
	// now_s() reads. A wall clock time would not match it.
	pthread_condattr_setclock(&attr, CLOCK_MONOTONIC);
	ret = pthread_cond_init(&fifo->cond, &attr);
	pthread_condattr_destroy(&attr);
	if (ret) {
		ZARNIK_LOG_ERR("Failed to init fifo, ret(%d)", -ret);
		pthread_mutex_destroy(&fifo->mutex);
		free(fifo->data);
		fifo->data = nullptr;
		return -ret;
	}
	return 0;
}

// No thread may still use or wait on the ring when this runs. A second call returns at once
// because data is null.
void fifo_destroy(vnet_sf_uevent_fifo *fifo)
{
	if (!fifo->data)
		return;
	pthread_cond_destroy(&fifo->cond);
	pthread_mutex_destroy(&fifo->mutex);
	free(fifo->data);
	fifo->data = nullptr;
}

// Copies the entry in and wakes one waiter. A full ring drops the new entry with -ENOBUFS instead
// of blocking, so the monitor thread can go on reading its socket.
int fifo_put(vnet_sf_uevent_fifo *fifo, const vnet_sf_uevent_entry *e)
{
	pthread_mutex_lock(&fifo->mutex);
	const uint32_t next = (fifo->pi + 1) % VNET_SF_UEVENT_FIFO_SIZE;
	// One slot stays free to tell full from empty. With 4 slots, pi 3 and ci 0, next is 0 and the
	// ring is full at 3 entries.
	if (next == fifo->ci) {
		const uint32_t pi = fifo->pi;
		pthread_mutex_unlock(&fifo->mutex);
		ZARNIK_LOG_ERR("uevent FIFO is full, (%d, %d)", int(pi), int(next));
		ZARNIK_LOG_ERR("Failed to put data into uevent monitor FIFO, err(%d)", -ENOBUFS);
		return -ENOBUFS;
	}
	fifo->data[fifo->pi] = *e;
	fifo->pi = next;
	pthread_cond_signal(&fifo->cond);
	pthread_mutex_unlock(&fifo->mutex);
	return 0;
}

// Takes the oldest entry without waiting. On an empty ring it returns false and leaves *e as it
// was.
bool fifo_get(vnet_sf_uevent_fifo *fifo, vnet_sf_uevent_entry *e)
{
	pthread_mutex_lock(&fifo->mutex);
	const bool got = fifo->ci != fifo->pi;
	if (got) {
		*e = fifo->data[fifo->ci];
		fifo->ci = (fifo->ci + 1) % VNET_SF_UEVENT_FIFO_SIZE;
	}
	pthread_mutex_unlock(&fifo->mutex);
	return got;
}

// Wakes a waiter without adding an entry. The counter changes under the mutex, so a waiter that
// compares it can notice a kick that came before it slept.
void fifo_kick(vnet_sf_uevent_fifo *fifo)
{
	pthread_mutex_lock(&fifo->mutex);
	fifo->kicks++;
	pthread_cond_signal(&fifo->cond);
	pthread_mutex_unlock(&fifo->mutex);
}

time_t now_s()
{
	struct timespec ts;
	clock_gettime(CLOCK_MONOTONIC, &ts);
	return ts.tv_sec;
}

} // namespace vnet_sf_pl

// Opens the socket and the stop descriptor, then starts the thread. A failure closes what was
// opened, returns a negative errno and leaves started false. The context must outlive the thread,
// which keeps a pointer to it.
int vnet_sf_uevent_monitor_thread_init(struct vnet_uevent_ctx *uevent_ctx)
{
	if (!uevent_ctx)
		return -EINVAL;
	uevent_ctx->started = false;
	uevent_ctx->nl_socket = -1;
	uevent_ctx->stop_fd = -1;
	int fd = socket(AF_NETLINK, SOCK_DGRAM | SOCK_CLOEXEC, NETLINK_KOBJECT_UEVENT);
	if (fd < 0) {
		// errno is saved first because the log calls may change it.
		const int err = errno;
		ZARNIK_LOG_ERR("Failed to create socket for uevent monitor, err(%d)", err);
		ZARNIK_LOG_ERR("Failed to init uevent monitor, ret(%d)", -err);
		return -err;
	}
	/* Many SFs come at once: room for their events while the thread reads. */
	int rcvbuf = uevent_rcvbuf;
	// SO_RCVBUFFORCE may exceed the system's limit but needs CAP_NET_ADMIN. Without it the plain
	// option gets what the limit allows.
	if (setsockopt(fd, SOL_SOCKET, SO_RCVBUFFORCE, &rcvbuf, sizeof(rcvbuf)))
		(void)setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &rcvbuf, sizeof(rcvbuf));
	sockaddr_nl sa{};
	sa.nl_family = AF_NETLINK;
	// A netlink port id must be unique among the sockets of its protocol, and the caller's thread
	// id differs between threads and processes.
	sa.nl_pid = uint32_t(syscall(SYS_gettid));
	sa.nl_groups = 1; /* the kernel's uevent group */
	if (bind(fd, reinterpret_cast<sockaddr *>(&sa), sizeof(sa)) != 0) {
		const int err = errno;
		ZARNIK_LOG_ERR("Failed to bind netlink socket, err(%d)", err);
		ZARNIK_LOG_ERR("Failed to init uevent monitor, ret(%d)", -err);
		close(fd);
		return -err;
	}
	const int stop_fd = eventfd(0, EFD_CLOEXEC);
	if (stop_fd < 0) {
		const int err = errno;
		ZARNIK_LOG_ERR("Failed to create uevent_monitor thread, ret(%d)", -err);
		close(fd);
		return -err;
	}
	// Both descriptors must be in the context before the thread starts, as it reads them right
	// away.
	uevent_ctx->nl_socket = fd;
	uevent_ctx->stop_fd = stop_fd;
	int ret = pthread_create(&uevent_ctx->tid, nullptr, monitor_thread, uevent_ctx);
	if (ret) {
		ZARNIK_LOG_ERR("Failed to create uevent_monitor thread, ret(%d)", -ret);
		close(stop_fd);
		close(fd);
		uevent_ctx->nl_socket = -1;
		uevent_ctx->stop_fd = -1;
		return -ret;
	}
	uevent_ctx->started = true;
	return 0;
}

void vnet_sf_uevent_monitor_thread_destroy(struct vnet_uevent_ctx *uevent_ctx)
{
	/* The descriptors of a monitor that never ran are not its own (a
	 * zeroed context holds descriptor 0), and it has no thread to join. */
	if (!uevent_ctx || !uevent_ctx->started)
		return;
	uint64_t one = 1;
	(void)!write(uevent_ctx->stop_fd, &one, sizeof(one));
	// The join comes before the closes, so the thread never polls a descriptor number that is
	// closed or already reused.
	pthread_join(uevent_ctx->tid, nullptr);
	close(uevent_ctx->stop_fd);
	close(uevent_ctx->nl_socket);
	uevent_ctx->stop_fd = -1;
	uevent_ctx->nl_socket = -1;
	uevent_ctx->started = false;
}
