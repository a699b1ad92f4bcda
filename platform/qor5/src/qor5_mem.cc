// Memory the simulated adapter reaches: verbs memory registrations, user
// memory for firmware objects, and doorbell pages mapped from the daemon.
// The registered memory stays in this process; the daemon reads and writes it
// in place (it learns who we are from the request's reply channel).
#include <sys/mman.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <mutex>
#include <set>

#include "qor5/qor5dv.h"
#include "qor5_internal.h"

using qorsim::Message;
using qorsim::Msg;

namespace {

struct Umem {
	struct qor5dv_devx_umem pub; // first
	qor5::Context *ctx;
};

struct Uar {
	struct qor5dv_devx_uar pub; // first
	qor5::Context *ctx;
	bool nc;
};

constexpr size_t kUarPage = 4096;
constexpr size_t kUarSendDb = 0x800;

struct MrRegistry {
	std::mutex mu;
	std::set<struct ibv_mr *> mrs;
};

MrRegistry &mrs()
{
	static MrRegistry r;
	return r;
}

bool is_our_mr(struct ibv_mr *mr)
{
	MrRegistry &r = mrs();
	std::lock_guard<std::mutex> lk(r.mu);
	return mr && r.mrs.count(mr);
}

template <typename T>
bool reply_as(const Message &reply, T &out)
{
	if (reply.payload.size() != sizeof(T))
		return false;
	memcpy(&out, reply.payload.data(), sizeof(T));
	return true;
}

template <typename Fn>
Fn real(const char *name, const char *version)
{
	return reinterpret_cast<Fn>(qor5::real_verbs(name, version));
}

struct ibv_mr *reg_mr(struct ibv_pd *pd, void *addr, size_t length, uint64_t iova, unsigned int access)
{
	qor5::Context *c = qor5::find_context(pd->context);
	if (!c) {
		errno = ENODEV;
		return nullptr;
	}
	qorsim::RegMrReq req{uintptr_t(addr), length, iova, pd->handle, access};
	Message reply;
	int ret = qor5::context_call(c, Msg::RegMr, &req, sizeof(req), reply);
	qorsim::MrReply mr_reply;
	if (ret == 0 && !reply_as(reply, mr_reply))
		ret = -EPROTO;
	if (ret) {
		errno = -ret;
		return nullptr;
	}
	auto *mr = new ibv_mr{};
	mr->context = pd->context;
	mr->pd = pd;
	mr->addr = addr;
	mr->length = length;
	mr->handle = mr_reply.lkey;
	mr->lkey = mr_reply.lkey;
	mr->rkey = mr_reply.rkey;
	MrRegistry &r = mrs();
	std::lock_guard<std::mutex> lk(r.mu);
	r.mrs.insert(mr);
	return mr;
}

} // namespace

extern "C" {

struct qor5dv_devx_umem *qor5dv_devx_umem_reg(struct ibv_context *context, void *addr, size_t size, uint32_t access)
{
	qor5::Context *c = qor5::find_context(context);
	if (!c) {
		errno = context ? EOPNOTSUPP : EINVAL;
		return nullptr;
	}
	qorsim::UmemRegReq req{uintptr_t(addr), size, access, 0};
	Message reply;
	int ret = qor5::context_call(c, Msg::UmemReg, &req, sizeof(req), reply);
	qorsim::UmemReply ur;
	if (ret == 0 && !reply_as(reply, ur))
		ret = -EPROTO;
	if (ret) {
		errno = -ret;
		return nullptr;
	}
	auto *u = new Umem{};
	u->pub.umem_id = ur.umem_id;
	u->ctx = c;
	return &u->pub;
}

int qor5dv_devx_umem_dereg(struct qor5dv_devx_umem *umem)
{
	if (!umem) {
		errno = EINVAL;
		return -EINVAL;
	}
	Umem *u = reinterpret_cast<Umem *>(umem);
	qorsim::UmemReply req{u->pub.umem_id, 0};
	Message reply;
	int ret = qor5::context_call(u->ctx, Msg::UmemDereg, &req, sizeof(req), reply);
	if (ret == -ECONNRESET)
		ret = 0; /* the device is gone, and the registration with it */
	if (ret) {
		errno = -ret;
		return ret;
	}
	delete u;
	return 0;
}

struct qor5dv_devx_uar *qor5dv_devx_alloc_uar(struct ibv_context *context, uint32_t flags)
{
	qor5::Context *c = qor5::find_context(context);
	if (!c) {
		errno = context ? EOPNOTSUPP : EINVAL;
		return nullptr;
	}
	if (flags != QOR5DV_UAR_ALLOC_TYPE_WC && flags != QOR5DV_UAR_ALLOC_TYPE_NC) {
		errno = EINVAL;
		return nullptr;
	}
	qorsim::UarAllocReq req{flags, 0};
	Message reply;
	int ret = qor5::context_call(c, Msg::UarAlloc, &req, sizeof(req), reply);
	qorsim::UarReply ur;
	if (ret == 0 && (!reply_as(reply, ur) || reply.fds.size() != 1))
		ret = -EPROTO;
	void *page = MAP_FAILED;
	if (ret == 0) {
		page = mmap(nullptr, kUarPage, PROT_READ | PROT_WRITE, MAP_SHARED, reply.fds[0], 0);
		if (page == MAP_FAILED) {
			ret = -errno;
			qorsim::UarReply fr{ur.page_id, 0};
			Message ignored;
			(void)qor5::context_call(c, Msg::UarFree, &fr, sizeof(fr), ignored);
		}
	}
	if (ret) {
		errno = -ret;
		return nullptr;
	}
	auto *u = new Uar{};
	u->pub.base_addr = page;
	u->pub.reg_addr = static_cast<uint8_t *>(page) + kUarSendDb;
	u->pub.page_id = ur.page_id;
	u->pub.mmap_off = 0;
	u->ctx = c;
	u->nc = ur.nc != 0;
	return &u->pub;
}

void qor5dv_devx_free_uar(struct qor5dv_devx_uar *uar)
{
	if (!uar)
		return;
	Uar *u = reinterpret_cast<Uar *>(uar);
	qorsim::UarReply req{u->pub.page_id, 0};
	Message reply;
	(void)qor5::context_call(u->ctx, Msg::UarFree, &req, sizeof(req), reply);
	munmap(u->pub.base_addr, kUarPage);
	delete u;
}

/* Verbs memory registration, for the adapter's PDs; others go to libibverbs. */

struct ibv_mr *ibv_reg_mr_iova2(struct ibv_pd *pd, void *addr, size_t length, uint64_t iova, unsigned int access)
{
	using fn_t = struct ibv_mr *(*)(struct ibv_pd *, void *, size_t, uint64_t, unsigned int);
	if (qor5::is_our_pd(pd))
		return reg_mr(pd, addr, length, iova, access);
	auto f = real<fn_t>("ibv_reg_mr_iova2", "IBVERBS_1.8");
	if (!f) {
		errno = ENOSYS;
		return nullptr;
	}
	return f(pd, addr, length, iova, access);
}

#undef ibv_reg_mr
struct ibv_mr *ibv_reg_mr(struct ibv_pd *pd, void *addr, size_t length, int access)
{
	using fn_t = struct ibv_mr *(*)(struct ibv_pd *, void *, size_t, int);
	if (qor5::is_our_pd(pd))
		return reg_mr(pd, addr, length, uintptr_t(addr), unsigned(access));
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
	if (!is_our_mr(mr)) {
		auto f = real<fn_t>("ibv_dereg_mr", "IBVERBS_1.1");
		return f ? f(mr) : EINVAL;
	}
	qor5::Context *c = qor5::find_context(mr->context);
	if (c) {
		qorsim::MrReply req{mr->lkey, mr->rkey};
		Message reply;
		int ret = qor5::context_call(c, Msg::DeregMr, &req, sizeof(req), reply);
		if (ret && ret != -ECONNRESET)
			return -ret; /* verbs report a positive errno here */
	}
	{
		MrRegistry &r = mrs();
		std::lock_guard<std::mutex> lk(r.mu);
		r.mrs.erase(mr);
	}
	delete mr;
	return 0;
}

} // extern "C"
