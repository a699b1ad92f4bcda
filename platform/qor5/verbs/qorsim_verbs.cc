// The simulator's verbs entry points: libibverbs' names under its own symbol
// versions, loaded ahead of libibverbs (injected into the test executables,
// preloaded by scripts/run.sh). On a card, libibverbs reaches the adapter's
// devices through the provider in its driver; here the calls on the
// simulated devices and on what they made go to libqor5's operations of the
// simulated devices (qor5_provider.h), and every other call goes on to the
// real libibverbs. Device lists hold the daemon's devices first, then the
// real ones.
#include <dlfcn.h>

#include <cerrno>
#include <cstdlib>
#include <map>
#include <mutex>
#include <vector>

#include "qor5_provider.h"

namespace {

// A symbol of the real libibverbs at the given version (null when absent).
void *real_sym(const char *name, const char *version)
{
	// Initialised once, even with several threads calling, and the outcome is kept for the life of
	// the process, including a null when the library cannot be loaded.
	static void *lib = [] {
		// RTLD_NOLOAD first asks for a copy that is already in the process; only when there is
		// none does the next line load it.
		void *h = dlopen("libibverbs.so.1", RTLD_NOW | RTLD_GLOBAL | RTLD_NOLOAD);
		return h ? h : dlopen("libibverbs.so.1", RTLD_NOW | RTLD_GLOBAL);
	}();
	// The lookup goes through the library's own handle and an exact version, so it finds the real
	// function and not the one of the same name defined here.
	return lib ? dlvsym(lib, name, version) : nullptr;
}

template <typename Fn>
Fn real(const char *name, const char *version)
{
	// A null pointer comes back when the library or the symbol is absent, so callers test the
	// result before they call it.
	return reinterpret_cast<Fn>(real_sym(name, version));
}

// The merged lists handed out, with the real list each one holds.
struct Lists {
	std::mutex mu;
	// An entry may hold null, when there was no real list to merge; the entry itself is what marks
	// a list as allocated here.
	std::map<struct ibv_device **, struct ibv_device **> real; // ours -> the real one
};

Lists &lists()
{
	static Lists l;
	return l;
}

} // namespace

using qor5::CompChannel;
using qor5::Context;
using qor5::Cq;
using qor5::Device;
using qor5::Qp;
namespace verbs = qor5::verbs;

extern "C" {

struct ibv_device **ibv_get_device_list(int *num_devices)
{
	using fn_t = struct ibv_device **(*)(int *);
	using free_t = void (*)(struct ibv_device **);
	int real_num = 0;
	struct ibv_device **real_list = nullptr;
	if (auto f = real<fn_t>("ibv_get_device_list", "IBVERBS_1.1"))
		real_list = f(&real_num);
	// The count is used below to index real_list, so without a list it must be 0 whatever the real
	// call stored in it.
	if (!real_list)
		real_num = 0;

	const std::vector<struct ibv_device *> ours = verbs::device_list();
	const size_t total = ours.size() + size_t(real_num);
	// The extra slot stays null from calloc and ends the list, as callers that walk it without a
	// count expect. Two simulated devices and one real one take 4 slots, the last of them null.
	auto **list = static_cast<struct ibv_device **>(calloc(total + 1, sizeof(struct ibv_device *)));
	if (!list) {
		// The caller gets no list and so could never free the real one, which has to be given back
		// here.
		if (real_list)
			if (auto f = real<free_t>("ibv_free_device_list", "IBVERBS_1.1"))
				f(real_list);
		errno = ENOMEM;
		return nullptr;
	}
	size_t i = 0;
	// Only the pointers are copied; the devices stay with whoever made them. That is why the real
	// list must be kept until the merged one is freed.
	for (struct ibv_device *d : ours)
		list[i++] = d;
	for (int j = 0; j < real_num; j++)
		list[i++] = real_list[j];
	{
		Lists &l = lists();
		std::lock_guard<std::mutex> lk(l.mu);
		// Recorded even when real_list is null, so that ibv_free_device_list() knows this array
		// came from calloc and does not hand it to the real library.
		l.real[list] = real_list;
	}
	// The count is optional: a null num_devices is allowed, and the terminator then marks the end.
	if (num_devices)
		*num_devices = int(total);
	return list;
}

void ibv_free_device_list(struct ibv_device **list)
{
	using free_t = void (*)(struct ibv_device **);
	// A list not found in the map is taken as one the real library made and is passed on as it is.
	struct ibv_device **real_list = list;
	{
		Lists &l = lists();
		std::lock_guard<std::mutex> lk(l.mu);
		auto it = l.real.find(list);
		if (it != l.real.end()) {
			real_list = it->second;
			l.real.erase(it);
			// The entry is erased before the memory is released. In the other order, a new list
			// could get the same address from calloc and lose its entry to this call.
			free(list);
		}
	}
	// Null when the merged list held no real one, or when the caller passed null; then nothing is
	// left to free.
	if (real_list)
		if (auto f = real<free_t>("ibv_free_device_list", "IBVERBS_1.1"))
			f(real_list);
}

const char *ibv_get_device_name(struct ibv_device *device)
{
	using fn_t = const char *(*)(struct ibv_device *);
	if (qor5::find_device(device))
		return device->name;
	auto f = real<fn_t>("ibv_get_device_name", "IBVERBS_1.1");
	return f ? f(device) : nullptr;
}

struct ibv_context *ibv_open_device(struct ibv_device *device)
{
	using fn_t = struct ibv_context *(*)(struct ibv_device *);
	// The pattern of the calls below: the registry decides by address whether the object was made
	// here, and an object it does not know goes to the real library. If that cannot be reached,
	// pointer results are null with errno set.
	if (Device *d = qor5::find_device(device))
		return verbs::open_device(d);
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
	if (Context *c = qor5::find_context(context))
		return verbs::close_device(c);
	auto f = real<fn_t>("ibv_close_device", "IBVERBS_1.1");
	return f ? f(context) : -1;
}

struct ibv_context *ibv_import_device(int cmd_fd)
{
	using fn_t = struct ibv_context *(*)(int);
	// There is no object to look up yet, so the kind of descriptor decides: a sequenced-packet
	// socket is taken as a session of the daemon.
	if (qor5::is_session_fd(cmd_fd))
		return verbs::import_device(cmd_fd);
	// The version must be the one under which the real library exports the symbol, here a later
	// one than for the calls above; dlvsym finds nothing under another.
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
	if (Context *c = qor5::find_context(context))
		return verbs::alloc_pd(c);
	auto f = real<fn_t>("ibv_alloc_pd", "IBVERBS_1.1");
	if (!f) {
		errno = ENOSYS;
		return nullptr;
	}
	return f(context);
}

int ibv_dealloc_pd(struct ibv_pd *pd)
{
	using fn_t = int (*)(struct ibv_pd *);
	// Asked by address alone, without reading the PD, so one from the real library, or null, can
	// be tested too.
	if (qor5::is_our_pd(pd))
		return verbs::dealloc_pd(pd);
	auto f = real<fn_t>("ibv_dealloc_pd", "IBVERBS_1.1");
	return f ? f(pd) : EINVAL;
}

int ibv_fork_init(void)
{
	using fn_t = int (*)(void);
	/* The simulated devices need nothing: their descriptors survive a fork. */
	auto f = real<fn_t>("ibv_fork_init", "IBVERBS_1.1");
	// Without the real library there is nothing to prepare, so this reports success, unlike the
	// other calls, which report an error.
	return f ? f() : 0;
}

struct ibv_mr *ibv_reg_mr_iova2(struct ibv_pd *pd, void *addr, size_t length, uint64_t iova, unsigned int access)
{
	using fn_t = struct ibv_mr *(*)(struct ibv_pd *, void *, size_t, uint64_t, unsigned int);
	// A memory region follows its PD: the PD's origin decides who registers it.
	if (qor5::is_our_pd(pd))
		return verbs::reg_mr(pd, addr, length, iova, access);
	auto f = real<fn_t>("ibv_reg_mr_iova2", "IBVERBS_1.8");
	if (!f) {
		errno = ENOSYS;
		return nullptr;
	}
	return f(pd, addr, length, iova, access);
}

#undef ibv_reg_mr
// verbs.h also defines this name as a macro, which must be undefined before the function can be
// defined.
struct ibv_mr *ibv_reg_mr(struct ibv_pd *pd, void *addr, size_t length, int access)
{
	using fn_t = struct ibv_mr *(*)(struct ibv_pd *, void *, size_t, int);
	// Plain registration is the case where the iova equals the address: a buffer at 0x1000 is
	// registered with iova 0x1000. Both entry points therefore share one reg_mr().
	if (qor5::is_our_pd(pd))
		return verbs::reg_mr(pd, addr, length, uintptr_t(addr), unsigned(access));
	auto f = real<fn_t>("ibv_reg_mr", "IBVERBS_1.1");
	if (!f) {
		errno = ENOSYS;
		return nullptr;
	}
	return f(pd, addr, length, access);
}

int ibv_dereg_mr(struct ibv_mr *mr)
{
	using fn_t = int (*)(struct ibv_mr *);
	if (qor5::is_our_mr(mr))
		return verbs::dereg_mr(mr);
	auto f = real<fn_t>("ibv_dereg_mr", "IBVERBS_1.1");
	return f ? f(mr) : EINVAL;
}

struct ibv_comp_channel *ibv_create_comp_channel(struct ibv_context *context)
{
	using fn_t = struct ibv_comp_channel *(*)(struct ibv_context *);
	if (Context *c = qor5::find_context(context))
		return verbs::create_comp_channel(c);
	// The completion channel calls carry version 1.0, while creating a CQ or getting its events
	// uses 1.1.
	auto f = real<fn_t>("ibv_create_comp_channel", "IBVERBS_1.0");
	if (!f) {
		errno = ENOSYS;
		return nullptr;
	}
	return f(context);
}

int ibv_destroy_comp_channel(struct ibv_comp_channel *channel)
{
	using fn_t = int (*)(struct ibv_comp_channel *);
	if (CompChannel *ch = qor5::find_channel(channel))
		return verbs::destroy_comp_channel(ch);
	auto f = real<fn_t>("ibv_destroy_comp_channel", "IBVERBS_1.0");
	return f ? f(channel) : EINVAL;
}

struct ibv_cq *ibv_create_cq(struct ibv_context *context, int cqe, void *cq_context,
			     struct ibv_comp_channel *channel, int comp_vector)
{
	using fn_t = struct ibv_cq *(*)(struct ibv_context *, int, void *, struct ibv_comp_channel *, int);
	// The context alone picks the side; the channel is handed on unchecked, so it should come from
	// the same context.
	if (Context *c = qor5::find_context(context))
		return verbs::create_cq(c, cqe, cq_context, channel, comp_vector);
	auto f = real<fn_t>("ibv_create_cq", "IBVERBS_1.1");
	if (!f) {
		errno = ENOSYS;
		return nullptr;
	}
	return f(context, cqe, cq_context, channel, comp_vector);
}

int ibv_destroy_cq(struct ibv_cq *cq)
{
	using fn_t = int (*)(struct ibv_cq *);
	if (Cq *ours = qor5::find_cq(cq))
		return verbs::destroy_cq(ours);
	auto f = real<fn_t>("ibv_destroy_cq", "IBVERBS_1.1");
	return f ? f(cq) : EINVAL;
}

int ibv_get_cq_event(struct ibv_comp_channel *channel, struct ibv_cq **cq_out, void **cq_context)
{
	using fn_t = int (*)(struct ibv_comp_channel *, struct ibv_cq **, void **);
	if (CompChannel *ch = qor5::find_channel(channel))
		return verbs::get_cq_event(ch, cq_out, cq_context);
	auto f = real<fn_t>("ibv_get_cq_event", "IBVERBS_1.1");
	if (!f) {
		errno = ENOSYS;
		// This call reports failure as -1 with the reason in errno, whereas the destroy calls
		// return the error number itself.
		return -1;
	}
	return f(channel, cq_out, cq_context);
}

void ibv_ack_cq_events(struct ibv_cq *cq, unsigned int nevents)
{
	using fn_t = void (*)(struct ibv_cq *, unsigned int);
	// The call returns nothing, so when neither side can take the events it ends silently.
	if (Cq *ours = qor5::find_cq(cq))
		verbs::ack_cq_events(ours, nevents);
	else if (auto f = real<fn_t>("ibv_ack_cq_events", "IBVERBS_1.1"))
		f(cq, nevents);
}

struct ibv_qp *ibv_create_qp(struct ibv_pd *pd, struct ibv_qp_init_attr *attr)
{
	using fn_t = struct ibv_qp *(*)(struct ibv_pd *, struct ibv_qp_init_attr *);
	// A QP is routed by its PD when created; from then on its own address in the QP registry
	// decides.
	if (qor5::is_our_pd(pd))
		return verbs::create_qp(pd, attr);
	auto f = real<fn_t>("ibv_create_qp", "IBVERBS_1.1");
	if (!f) {
		errno = ENOSYS;
		return nullptr;
	}
	return f(pd, attr);
}

int ibv_modify_qp(struct ibv_qp *qp, struct ibv_qp_attr *attr, int attr_mask)
{
	using fn_t = int (*)(struct ibv_qp *, struct ibv_qp_attr *, int);
	if (Qp *ours = qor5::find_qp(qp))
		return verbs::modify_qp(ours, attr, attr_mask);
	auto f = real<fn_t>("ibv_modify_qp", "IBVERBS_1.1");
	return f ? f(qp, attr, attr_mask) : EINVAL;
}

int ibv_query_qp(struct ibv_qp *qp, struct ibv_qp_attr *attr, int attr_mask, struct ibv_qp_init_attr *init_attr)
{
	using fn_t = int (*)(struct ibv_qp *, struct ibv_qp_attr *, int, struct ibv_qp_init_attr *);
	if (Qp *ours = qor5::find_qp(qp))
		return verbs::query_qp(ours, attr, attr_mask, init_attr);
	auto f = real<fn_t>("ibv_query_qp", "IBVERBS_1.1");
	return f ? f(qp, attr, attr_mask, init_attr) : EINVAL;
}

int ibv_destroy_qp(struct ibv_qp *qp)
{
	using fn_t = int (*)(struct ibv_qp *);
	if (Qp *ours = qor5::find_qp(qp))
		return verbs::destroy_qp(ours);
	auto f = real<fn_t>("ibv_destroy_qp", "IBVERBS_1.1");
	return f ? f(qp) : EINVAL;
}

/* Contexts of the simulated devices are not extended ones: verbs.h's inline
 * wrapper comes here with a zeroed struct ibv_port_attr. */
#undef ibv_query_port
int ibv_query_port(struct ibv_context *context, uint8_t port_num, struct _compat_ibv_port_attr *port_attr)
{
	using fn_t = int (*)(struct ibv_context *, uint8_t, struct _compat_ibv_port_attr *);
	// The exported function is declared with the compat type, so the pointer is cast back to the
	// full structure that the inline wrapper passes.
	if (Context *c = qor5::find_context(context))
		return verbs::query_port(c, port_num, reinterpret_cast<struct ibv_port_attr *>(port_attr));
	auto f = real<fn_t>("ibv_query_port", "IBVERBS_1.1");
	return f ? f(context, port_num, port_attr) : EOPNOTSUPP;
}

int ibv_get_async_event(struct ibv_context *context, struct ibv_async_event *event)
{
	using fn_t = int (*)(struct ibv_context *, struct ibv_async_event *);
	if (Context *c = qor5::find_context(context))
		return verbs::get_async_event(c, event);
	auto f = real<fn_t>("ibv_get_async_event", "IBVERBS_1.1");
	if (!f) {
		errno = ENOSYS;
		// Same convention as ibv_get_cq_event(): -1, with the reason in errno.
		return -1;
	}
	return f(context, event);
}

void ibv_ack_async_event(struct ibv_async_event *event)
{
	using fn_t = void (*)(struct ibv_async_event *);
	/* The simulated devices raise port events alone, which hold no object
	 * whose events are counted: nothing to acknowledge. */
	if (!event || event->event_type == IBV_EVENT_PORT_ACTIVE || event->event_type == IBV_EVENT_PORT_ERR)
		return;
	// The test above looks at the type alone, so port events of real devices stop there as well;
	// other events go on to the real library, which counts acknowledgements for objects such as
	// CQs and QPs.
	if (auto f = real<fn_t>("ibv_ack_async_event", "IBVERBS_1.1"))
		f(event);
}

} // extern "C"
