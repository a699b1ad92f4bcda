// The verbs entry points for the simulated adapter's devices. The stand-in is
// linked ahead of libibverbs and exports these names with libibverbs' own
// symbol versions; calls on devices, contexts and PDs that it did not make go
// on to the real libibverbs.
#include <dlfcn.h>
#include <pthread.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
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

struct Registry {
	std::mutex mu;
	std::map<std::string, Device *> devices; // by name, for the life of the process
	std::set<Device *> device_set;
	std::set<Context *> contexts;
	std::set<struct ibv_pd *> pds;
	std::map<struct ibv_device **, struct ibv_device **> lists; // ours -> the real one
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
	std::string name(info.name, strnlen(info.name, sizeof(info.name)));
	auto it = r.devices.find(name);
	if (it != r.devices.end()) {
		it->second->info = info;
		return it->second;
	}
	Device *d = new Device{};
	d->info = info;
	d->dev.node_type = IBV_NODE_CA;
	d->dev.transport_type = IBV_TRANSPORT_IB;
	snprintf(d->dev.name, sizeof(d->dev.name), "%s", name.c_str());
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
	r.contexts.insert(c);
	return c;
}

template <typename Fn>
Fn real(const char *name, const char *version)
{
	return reinterpret_cast<Fn>(real_verbs(name, version));
}

} // namespace

void *real_verbs(const char *name, const char *version)
{
	static void *lib = [] {
		void *h = dlopen("libibverbs.so.1", RTLD_NOW | RTLD_GLOBAL | RTLD_NOLOAD);
		return h ? h : dlopen("libibverbs.so.1", RTLD_NOW | RTLD_GLOBAL);
	}();
	return lib ? dlvsym(lib, name, version) : nullptr;
}

Context *find_context(struct ibv_context *ctx)
{
	if (!ctx)
		return nullptr;
	Registry &r = reg();
	std::lock_guard<std::mutex> lk(r.mu);
	Context *c = reinterpret_cast<Context *>(ctx);
	return r.contexts.count(c) ? c : nullptr;
}

bool is_our_device(struct ibv_device *dev)
{
	Registry &r = reg();
	std::lock_guard<std::mutex> lk(r.mu);
	return dev && r.device_set.count(reinterpret_cast<Device *>(dev));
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
	if (ret == 0 && (reply.payload.size() != sizeof(qorsim::SessionInfo) || reply.fds.size() != 1))
		ret = -EPROTO;
	if (ret) {
		close(sock);
		return ret == -ECONNREFUSED || ret == -ECONNRESET ? -ENODEV : ret;
	}
	qorsim::SessionInfo info;
	memcpy(&info, reply.payload.data(), sizeof(info));
	*out = make_context(dev, sock, reply.take_fd(0), info);
	return 0;
}

int context_call(Context *c, Msg type, const void *payload, size_t len, Message &reply)
{
	int ret = qorsim::call(c->ctx.cmd_fd, type, payload, len, reply);
	if (ret == -EPIPE || ret == -ECONNREFUSED)
		ret = -ECONNRESET;
	return ret ? ret : reply.hdr.result;
}

int destroy_queue_object(Context *c, Msg type, uint64_t handle)
{
	if (!find_context(&c->ctx))
		return 0;
	qorsim::ObjHandleReq req{handle};
	Message reply;
	int ret = context_call(c, type, &req, sizeof(req), reply);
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

} // namespace qor5

using namespace qor5;

extern "C" {

struct ibv_device **ibv_get_device_list(int *num_devices)
{
	using fn_t = struct ibv_device **(*)(int *);
	using free_t = void (*)(struct ibv_device **);
	int real_num = 0;
	struct ibv_device **real_list = nullptr;
	if (auto f = real<fn_t>("ibv_get_device_list", "IBVERBS_1.1"))
		real_list = f(&real_num);
	if (!real_list)
		real_num = 0;

	std::vector<Device *> ours;
	for (const auto &info : daemon_devices())
		ours.push_back(device_for(info));

	const size_t total = ours.size() + size_t(real_num);
	auto **list = static_cast<struct ibv_device **>(calloc(total + 1, sizeof(struct ibv_device *)));
	if (!list) {
		if (real_list)
			if (auto f = real<free_t>("ibv_free_device_list", "IBVERBS_1.1"))
				f(real_list);
		errno = ENOMEM;
		return nullptr;
	}
	size_t i = 0;
	for (Device *d : ours)
		list[i++] = &d->dev;
	for (int j = 0; j < real_num; j++)
		list[i++] = real_list[j];
	{
		Registry &r = reg();
		std::lock_guard<std::mutex> lk(r.mu);
		r.lists[list] = real_list;
	}
	if (num_devices)
		*num_devices = int(total);
	return list;
}

void ibv_free_device_list(struct ibv_device **list)
{
	using free_t = void (*)(struct ibv_device **);
	struct ibv_device **real_list = list;
	{
		Registry &r = reg();
		std::lock_guard<std::mutex> lk(r.mu);
		auto it = r.lists.find(list);
		if (it != r.lists.end()) {
			real_list = it->second;
			r.lists.erase(it);
			free(list);
		}
	}
	if (real_list)
		if (auto f = real<free_t>("ibv_free_device_list", "IBVERBS_1.1"))
			f(real_list);
}

const char *ibv_get_device_name(struct ibv_device *device)
{
	using fn_t = const char *(*)(struct ibv_device *);
	if (is_our_device(device))
		return device->name;
	auto f = real<fn_t>("ibv_get_device_name", "IBVERBS_1.1");
	return f ? f(device) : nullptr;
}

struct ibv_context *ibv_open_device(struct ibv_device *device)
{
	using fn_t = struct ibv_context *(*)(struct ibv_device *);
	if (is_our_device(device)) {
		Context *c = nullptr;
		int ret = open_context(reinterpret_cast<Device *>(device), 0, &c);
		if (ret) {
			errno = -ret;
			return nullptr;
		}
		return &c->ctx;
	}
	auto f = real<fn_t>("ibv_open_device", "IBVERBS_1.1");
	if (!f) {
		errno = ENOSYS;
		return nullptr;
	}
	return f(device);
}

int ibv_close_device(struct ibv_context *context)
{
	using fn_t = int (*)(struct ibv_context *);
	Context *c = find_context(context);
	if (!c) {
		auto f = real<fn_t>("ibv_close_device", "IBVERBS_1.1");
		return f ? f(context) : -1;
	}
	{
		Registry &r = reg();
		std::lock_guard<std::mutex> lk(r.mu);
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

struct ibv_context *ibv_import_device(int cmd_fd)
{
	using fn_t = struct ibv_context *(*)(int);
	struct stat st;
	if (fstat(cmd_fd, &st) == 0 && S_ISSOCK(st.st_mode)) {
		int type = 0;
		socklen_t len = sizeof(type);
		if (getsockopt(cmd_fd, SOL_SOCKET, SO_TYPE, &type, &len) == 0 && type == SOCK_SEQPACKET) {
			Message reply;
			int ret = qorsim::call(cmd_fd, Msg::SessionQuery, nullptr, 0, reply);
			if (ret == 0)
				ret = reply.hdr.result;
			if (ret == 0 && (reply.payload.size() != sizeof(qorsim::SessionInfo) || reply.fds.size() != 1))
				ret = -EPROTO;
			if (ret) {
				errno = ret == -EPIPE || ret == -ECONNRESET ? ENODEV : -ret;
				return nullptr;
			}
			qorsim::SessionInfo info;
			memcpy(&info, reply.payload.data(), sizeof(info));
			Device *dev = device_for(info.device);
			/* The context owns the descriptor from now on, as an imported one does. */
			return &make_context(dev, cmd_fd, reply.take_fd(0), info)->ctx;
		}
	}
	auto f = real<fn_t>("ibv_import_device", "IBVERBS_1.10");
	if (!f) {
		errno = EOPNOTSUPP;
		return nullptr;
	}
	return f(cmd_fd);
}

struct ibv_pd *ibv_alloc_pd(struct ibv_context *context)
{
	using fn_t = struct ibv_pd *(*)(struct ibv_context *);
	Context *c = find_context(context);
	if (!c) {
		auto f = real<fn_t>("ibv_alloc_pd", "IBVERBS_1.1");
		if (!f) {
			errno = ENOSYS;
			return nullptr;
		}
		return f(context);
	}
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
	pd->context = context;
	pd->handle = pdr.pdn;
	Registry &r = reg();
	std::lock_guard<std::mutex> lk(r.mu);
	r.pds.insert(pd);
	return pd;
}

int ibv_dealloc_pd(struct ibv_pd *pd)
{
	using fn_t = int (*)(struct ibv_pd *);
	bool ours;
	{
		Registry &r = reg();
		std::lock_guard<std::mutex> lk(r.mu);
		ours = r.pds.count(pd) != 0;
	}
	if (!ours) {
		auto f = real<fn_t>("ibv_dealloc_pd", "IBVERBS_1.1");
		return f ? f(pd) : EINVAL;
	}
	Context *c = find_context(pd->context);
	if (c) {
		qorsim::PdReply pdr{pd->handle, 0};
		Message reply;
		int ret = context_call(c, Msg::DeallocPd, &pdr, sizeof(pdr), reply);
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

int ibv_fork_init(void)
{
	using fn_t = int (*)(void);
	/* The simulated devices need nothing: their descriptors survive a fork. */
	auto f = real<fn_t>("ibv_fork_init", "IBVERBS_1.1");
	return f ? f() : 0;
}

} // extern "C"
