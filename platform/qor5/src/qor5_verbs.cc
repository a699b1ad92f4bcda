// The simulated adapter's devices, contexts and PDs: the device list, sessions
// opened and imported, PDs (the verbs operations of qor5_provider.h that
// libqorsim_verbs.so calls for them).
#include <pthread.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <map>
#include <mutex>
#include <set>
#include <string>
#include <vector>

#include "qor5_internal.h"
#include "qor5_queues.h"

using qorsim::Message;
using qorsim::Msg;

namespace qor5 {

namespace {

// Lists the daemon's devices, opens or imports sessions on them, and allocates PDs through those
// sessions. A process-wide registry under one mutex remembers the devices, contexts and PDs made
// here, so that a raw verbs pointer can be recognised by address alone. Opening connects to the
// daemon, sends the request and wraps the reply in a registered context; later requests on it go
// through context_call(), which folds transport failures and the daemon's own result into one
// return code. Contexts and PDs leave the registry before their memory is freed.
struct Registry {
	std::mutex mu;
	std::map<std::string, Device *> devices; // by name, for the life of the process
	std::set<Device *> device_set;
	std::set<Context *> contexts;
	std::set<struct ibv_pd *> pds;
	~Registry()
	{
		for (auto &[name, d] : devices)
			delete d;
	}
};

Registry &reg()
{
	static Registry r;
	return r;
}

Device *device_for(const qorsim::DeviceInfo &info)
{
	Registry &r = reg();
	std::lock_guard<std::mutex> lk(r.mu);
	// The name may fill its array without a terminator, so its length is bounded by the field.
	std::string name(info.name, strnlen(info.name, sizeof(info.name)));
	auto it = r.devices.find(name);
	if (it != r.devices.end()) {
		// A known name keeps its Device and only refreshes the info, so ibv_device pointers from
		// an earlier list stay valid and compare equal to those of a later one.
		it->second->info = info;
		return it->second;
	}
	Device *d = new Device{};
	d->info = info;
	d->dev.node_type = IBV_NODE_CA;
	d->dev.transport_type = IBV_TRANSPORT_IB;
	snprintf(d->dev.name, sizeof(d->dev.name), "%s", name.c_str());
	// A device named "x0" gets the dev_name "qorsim_x0", which dev_path repeats, while ibdev_path
	// ends in the bare "x0".
	snprintf(d->dev.dev_name, sizeof(d->dev.dev_name), "qorsim_%s", name.c_str());
	snprintf(d->dev.dev_path, sizeof(d->dev.dev_path), "/sys/class/infiniband_verbs/%s", d->dev.dev_name);
	snprintf(d->dev.ibdev_path, sizeof(d->dev.ibdev_path), "/sys/class/infiniband/%s", name.c_str());
	r.devices[name] = d;
	r.device_set.insert(d);
	return d;
}

std::vector<qorsim::DeviceInfo> daemon_devices()
{
	std::vector<qorsim::DeviceInfo> out;
	int fd = qorsim::connect_daemon();
	if (fd < 0)
		return out; /* no daemon: its devices simply do not exist */
	Message reply;
	if (qorsim::call(fd, Msg::ListDevices, nullptr, 0, reply) == 0 && reply.hdr.result == 0) {
		// The division drops a trailing partial record: a payload of two and a half records gives
		// n = 2.
		size_t n = reply.payload.size() / sizeof(qorsim::DeviceInfo);
		out.resize(n);
		memcpy(out.data(), reply.payload.data(), n * sizeof(qorsim::DeviceInfo));
	}
	close(fd);
	return out;
}

Context *make_context(Device *dev, int sock, int async_fd, const qorsim::SessionInfo &info)
{
	Context *c = new Context{};
	c->ctx.device = &dev->dev;
	c->ctx.cmd_fd = sock;
	c->ctx.async_fd = async_fd;
	c->ctx.num_comp_vectors = int(info.num_comp_vectors);
	pthread_mutex_init(&c->ctx.mutex, nullptr);
	c->ctx.abi_compat = nullptr; /* not an extended context: extended verbs report ENOSYS */
	init_queue_ops(&c->ctx); /* polling, arming and posting (qor5_cq.cc, qor5_qp.cc) */
	c->device = dev;
	c->flags = info.flags;
	c->session_id = info.session_id;
	Registry &r = reg();
	std::lock_guard<std::mutex> lk(r.mu);
	// Registered last, so find_context() can return it only once it is fully set up.
	r.contexts.insert(c);
	return c;
}

} // namespace

Context *find_context(struct ibv_context *ctx)
{
	if (!ctx)
		return nullptr;
	Registry &r = reg();
	std::lock_guard<std::mutex> lk(r.mu);
	// Valid only while ctx is the first member of Context. The result is merely an address to look
	// up until the set confirms it.
	Context *c = reinterpret_cast<Context *>(ctx);
	return r.contexts.count(c) ? c : nullptr;
}

Device *find_device(struct ibv_device *dev)
{
	Registry &r = reg();
	std::lock_guard<std::mutex> lk(r.mu);
	Device *d = reinterpret_cast<Device *>(dev);
	return dev && r.device_set.count(d) ? d : nullptr;
}

bool is_our_pd(struct ibv_pd *pd)
{
	Registry &r = reg();
	std::lock_guard<std::mutex> lk(r.mu);
	return pd && r.pds.count(pd);
}

int open_context(Device *dev, uint32_t flags, Context **out)
{
	int sock = qorsim::connect_daemon();
	if (sock < 0)
		return -ENODEV;
	qorsim::OpenReq req{};
	snprintf(req.name, sizeof(req.name), "%s", dev->dev.name);
	req.flags = flags;
	Message reply;
	int ret = qorsim::call(sock, Msg::Open, &req, sizeof(req), reply);
	if (ret == 0)
		ret = reply.hdr.result;
	// The reply must hold exactly one SessionInfo, because it is copied out below, and one
	// descriptor, which becomes the context's async_fd.
	if (ret == 0 && (reply.payload.size() != sizeof(qorsim::SessionInfo) || reply.fds.size() != 1))
		ret = -EPROTO;
	if (ret) {
		// The socket belongs to this function until make_context() takes it over, so each failure
		// after connecting has to close it.
		close(sock);
		// A refused or reset connection means the daemon went away, and the device with it; other
		// errors pass through unchanged.
		return ret == -ECONNREFUSED || ret == -ECONNRESET ? -ENODEV : ret;
	}
	qorsim::SessionInfo info;
	memcpy(&info, reply.payload.data(), sizeof(info));
	*out = make_context(dev, sock, reply.take_fd(0), info);
	(*out)->opener = getpid();
	return 0;
}

int context_call(Context *c, Msg type, const void *payload, size_t len, Message &reply, const int *fds, size_t nfds)
{
	int ret;
	// The process recorded as opener uses the socket directly: the mutex admits one exchange at a
	// time and seq gives each request its own number. A forked child holds the same socket but a
	// separate copy of both, so it takes the other path.
	if (c->opener == getpid()) {
		std::lock_guard<std::mutex> lk(c->call_mu);
		ret = qorsim::call_direct(c->ctx.cmd_fd, ++c->seq, type, payload, len, reply, fds, nfds);
	} else {
		ret = qorsim::call(c->ctx.cmd_fd, type, payload, len, reply, fds, nfds);
	}
	// Several signs of a lost daemon become one code, which destroy_queue_object() and
	// dealloc_pd() test for.
	if (ret == -EPIPE || ret == -ECONNREFUSED)
		ret = -ECONNRESET;
	return ret ? ret : reply.hdr.result;
}

int destroy_queue_object(Context *c, Msg type, uint64_t handle)
{
	// If the context was closed first there is no session left to ask, so the object counts as
	// destroyed.
	if (!find_context(&c->ctx))
		return 0;
	qorsim::ObjHandleReq req{handle};
	Message reply;
	int ret = context_call(c, type, &req, sizeof(req), reply);
	// A lost connection counts as success too, so the caller can go on to release its local state.
	return ret == -ECONNRESET ? 0 : ret;
}

int open_event_channel(Context *c, uint64_t *id, int *fd)
{
	Message reply;
	int ret = context_call(c, Msg::EventChannelCreate, nullptr, 0, reply);
	if (ret == 0 && (reply.payload.size() != sizeof(qorsim::ChannelReply) || reply.fds.size() != 1))
		ret = -EPROTO;
	if (ret)
		return ret;
	qorsim::ChannelReply cr;
	memcpy(&cr, reply.payload.data(), sizeof(cr));
	*id = cr.channel;
	*fd = reply.take_fd(0);
	return 0;
}

bool is_session_fd(int fd)
{
	struct stat st;
	int type = 0;
	socklen_t len = sizeof(type);
	// Tells a session from other descriptors by its socket type. A descriptor that is not open
	// fails fstat and gives false.
	return fstat(fd, &st) == 0 && S_ISSOCK(st.st_mode) &&
	       getsockopt(fd, SOL_SOCKET, SO_TYPE, &type, &len) == 0 && type == SOCK_SEQPACKET;
}

namespace verbs {

std::vector<struct ibv_device *> device_list()
{
	std::vector<struct ibv_device *> out;
	for (const auto &info : daemon_devices())
		out.push_back(&device_for(info)->dev);
	return out;
}

struct ibv_context *open_device(Device *dev)
{
	Context *c = nullptr;
	int ret = open_context(dev, 0, &c);
	if (ret) {
		errno = -ret;
		return nullptr;
	}
	return &c->ctx;
}

int close_device(Context *c)
{
	{
		Registry &r = reg();
		std::lock_guard<std::mutex> lk(r.mu);
		// Unregistered before anything is released, so a later lookup cannot match the freed
		// address.
		r.contexts.erase(c);
	}
	/* The session ends when no other process holds a copy of the descriptor. */
	close(c->ctx.cmd_fd);
	if (c->ctx.async_fd >= 0)
		close(c->ctx.async_fd);
	pthread_mutex_destroy(&c->ctx.mutex);
	delete c;
	return 0;
}

struct ibv_context *import_device(int cmd_fd)
{
	Message reply;
	int ret = qorsim::call(cmd_fd, Msg::SessionQuery, nullptr, 0, reply);
	if (ret == 0)
		ret = reply.hdr.result;
	if (ret == 0 && (reply.payload.size() != sizeof(qorsim::SessionInfo) || reply.fds.size() != 1))
		ret = -EPROTO;
	// On failure cmd_fd stays open and remains the caller's; it changes hands only when a context
	// is made.
	if (ret) {
		errno = ret == -EPIPE || ret == -ECONNRESET ? ENODEV : -ret;
		return nullptr;
	}
	qorsim::SessionInfo info;
	memcpy(&info, reply.payload.data(), sizeof(info));
	// The session's reply names its device, so an import works without an earlier device list.
	Device *dev = device_for(info.device);
	/* The context owns the descriptor from now on, as an imported one does. */
	return &make_context(dev, cmd_fd, reply.take_fd(0), info)->ctx;
}

struct ibv_pd *alloc_pd(Context *c)
{
	Message reply;
	int ret = context_call(c, Msg::AllocPd, nullptr, 0, reply);
	if (ret == 0 && reply.payload.size() != sizeof(qorsim::PdReply))
		ret = -EPROTO;
	if (ret) {
		errno = -ret;
		return nullptr;
	}
	qorsim::PdReply pdr;
	memcpy(&pdr, reply.payload.data(), sizeof(pdr));
	auto *pd = new ibv_pd{};
	pd->context = &c->ctx;
	// The daemon's PD number is kept as the handle, which dealloc_pd() sends back.
	pd->handle = pdr.pdn;
	Registry &r = reg();
	std::lock_guard<std::mutex> lk(r.mu);
	r.pds.insert(pd);
	return pd;
}

int dealloc_pd(struct ibv_pd *pd)
{
	// With the context already closed, only the local record is left to remove.
	Context *c = find_context(pd->context);
	if (c) {
		qorsim::PdReply pdr{pd->handle, 0};
		Message reply;
		int ret = context_call(c, Msg::DeallocPd, &pdr, sizeof(pdr), reply);
		// On a refusal the PD stays registered and allocated, so the caller can try again; a lost
		// connection goes on to the local cleanup.
		if (ret && ret != -ECONNRESET)
			return -ret; /* verbs report a positive errno here */
	}
	{
		Registry &r = reg();
		std::lock_guard<std::mutex> lk(r.mu);
		r.pds.erase(pd);
	}
	delete pd;
	return 0;
}

} // namespace verbs

} // namespace qor5
