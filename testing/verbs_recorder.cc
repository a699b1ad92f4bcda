/*
 * Stands in front of selected libibverbs and qor5 calls so that tests can see what the code under
 * test asked for. The create and destroy wrappers find the library's function through next, call
 * it, and pass a VerbsRecord to record, which appends it to records and adjusts a counter in live.
 * The qor5dv_init_obj and ibv_query_port wrappers log nothing; they let a test's edit function
 * change the result after the real call. mu guards the records, the counters and the edit
 * functions.
 */
#include "zarnik_test/verbs_recorder.h"

#include <dlfcn.h>

#include <cstdlib>
#include <mutex>

#include <qor5/qor5dv.h>

#undef ibv_reg_mr
#undef ibv_query_port

namespace zarnik_test {

namespace {

std::mutex mu;
std::vector<VerbsRecord> records;
VerbsLive live;
InitObjEdit init_obj_edit;
QueryPortEdit query_port_edit;

// RTLD_NEXT skips this object's own wrapper, which would otherwise end up calling itself. The
// version is given because a library may export one name under several versions with different
// ABIs; F must match the one requested. A missing symbol aborts, so no wrapper runs with a null
// pointer.
template <typename F> F next(const char *name, const char *version)
{
	void *sym = dlvsym(RTLD_NEXT, name, version);
	if (!sym)
		abort();
	return reinterpret_cast<F>(sym);
}

VerbsRecord blank(VerbsCall call, const void *obj)
{
	VerbsRecord r{};
	r.call = call;
	r.obj = obj;
	return r;
}

// count picks the VerbsLive member to adjust. With delta -1, ret 0 lowers it by one while ret
// EBUSY leaves it; with delta 1, a null obj leaves it. The record is appended in either case, so
// failed calls show up too.
void record(const VerbsRecord &r, int VerbsLive::*count, int delta)
{
	std::lock_guard<std::mutex> lk(mu);
	records.push_back(r);
	/* A creation counts when it made something, a destroy when it worked
	 * (a refused destroy leaves the object and its handle). */
	if (delta < 0 ? r.ret == 0 : r.obj != nullptr)
		live.*count += delta;
}

// Shared by both registration wrappers, so either way of registering gives a RegMr record and is
// balanced by ibv_dereg_mr.
ibv_mr *reg_mr_recorded(ibv_mr *mr, void *addr, size_t length, unsigned access)
{
	VerbsRecord r = blank(VerbsCall::RegMr, mr);
	r.addr = reinterpret_cast<uintptr_t>(addr);
	r.length = length;
	r.access = access;
	record(r, &VerbsLive::mrs, 1);
	return mr;
}

} // namespace

std::vector<VerbsRecord> verbs_records()
{
	std::lock_guard<std::mutex> lk(mu);
	return records;
}

// Leaves live and the edit functions alone: objects created before the clear still count until
// they are destroyed.
void verbs_clear()
{
	std::lock_guard<std::mutex> lk(mu);
	records.clear();
}

std::vector<VerbsRecord> verbs_find(VerbsCall call)
{
	std::lock_guard<std::mutex> lk(mu);
	std::vector<VerbsRecord> out;
	for (const VerbsRecord &r : records)
		if (r.call == call)
			out.push_back(r);
	return out;
}

VerbsLive verbs_live()
{
	std::lock_guard<std::mutex> lk(mu);
	return live;
}

// An empty edit turns the hook off, since the wrapper tests it before calling.
void verbs_edit_init_obj(InitObjEdit edit)
{
	std::lock_guard<std::mutex> lk(mu);
	init_obj_edit = edit;
}

void verbs_edit_query_port(QueryPortEdit edit)
{
	std::lock_guard<std::mutex> lk(mu);
	query_port_edit = edit;
}

} // namespace zarnik_test

using zarnik_test::VerbsCall;
using zarnik_test::VerbsLive;

extern "C" {

struct ibv_cq *ibv_create_cq(struct ibv_context *context, int cqe, void *cq_context, struct ibv_comp_channel *channel,
			     int comp_vector)
{
	using fn_t = ibv_cq *(*)(ibv_context *, int, void *, ibv_comp_channel *, int);
	// Looked up on the first call only; initialisation of a function-local static is thread-safe.
	static const fn_t real = zarnik_test::next<fn_t>("ibv_create_cq", "IBVERBS_1.1");
	ibv_cq *cq = real(context, cqe, cq_context, channel, comp_vector);
	// record locks and may allocate, which can change errno, so the library's value is saved here
	// and put back for the caller.
	const int err = errno;
	zarnik_test::VerbsRecord r = zarnik_test::blank(VerbsCall::CreateCq, cq);
	r.cqe = cqe;
	r.channel = channel;
	zarnik_test::record(r, &VerbsLive::cqs, 1);
	errno = err;
	return cq;
}

struct ibv_cq_ex *qor5dv_create_cq(struct ibv_context *context, struct ibv_cq_init_attr_ex *cq_attr,
				   struct qor5dv_cq_init_attr *dv_attr)
{
	using fn_t = ibv_cq_ex *(*)(ibv_context *, ibv_cq_init_attr_ex *, qor5dv_cq_init_attr *);
	static const fn_t real = zarnik_test::next<fn_t>("qor5dv_create_cq", "QOR5_1.0");
	ibv_cq_ex *cq = real(context, cq_attr, dv_attr);
	const int err = errno;
	zarnik_test::VerbsRecord r = zarnik_test::blank(VerbsCall::CreateCqDv, cq);
	r.cqe = cq_attr ? int(cq_attr->cqe) : 0;
	r.channel = cq_attr ? cq_attr->channel : nullptr;
	r.wc_flags = cq_attr ? cq_attr->wc_flags : 0;
	// flags and cqe_size have meaning only when their comp_mask bit is set; without it 0 is
	// recorded instead of a field the caller may not have filled.
	r.cq_flags = cq_attr && (cq_attr->comp_mask & IBV_CQ_INIT_ATTR_MASK_FLAGS) ? cq_attr->flags : 0;
	r.cqe_size = dv_attr && (dv_attr->comp_mask & QOR5DV_CQ_INIT_ATTR_MASK_CQE_SIZE) ? dv_attr->cqe_size : 0;
	// Shares the counter of ibv_create_cq, because ibv_destroy_cq ends both kinds.
	zarnik_test::record(r, &VerbsLive::cqs, 1);
	errno = err;
	return cq;
}

int ibv_destroy_cq(struct ibv_cq *cq)
{
	using fn_t = int (*)(ibv_cq *);
	static const fn_t real = zarnik_test::next<fn_t>("ibv_destroy_cq", "IBVERBS_1.1");
	int ret = real(cq);
	// cq may already be freed here, so the pointer is only stored as a value and not dereferenced.
	zarnik_test::VerbsRecord r = zarnik_test::blank(VerbsCall::DestroyCq, cq);
	r.ret = ret;
	zarnik_test::record(r, &VerbsLive::cqs, -1);
	return ret;
}

struct ibv_qp *ibv_create_qp(struct ibv_pd *pd, struct ibv_qp_init_attr *attr)
{
	using fn_t = ibv_qp *(*)(ibv_pd *, ibv_qp_init_attr *);
	static const fn_t real = zarnik_test::next<fn_t>("ibv_create_qp", "IBVERBS_1.1");
	zarnik_test::VerbsRecord r = zarnik_test::blank(VerbsCall::CreateQp, nullptr);
	// Copied before the call because ibv_create_qp writes the actual capabilities back into attr;
	// the record keeps what was requested.
	if (attr)
		r.qp_init = *attr;
	ibv_qp *qp = real(pd, attr);
	const int err = errno;
	r.obj = qp;
	zarnik_test::record(r, &VerbsLive::qps, 1);
	errno = err;
	return qp;
}

int ibv_destroy_qp(struct ibv_qp *qp)
{
	using fn_t = int (*)(ibv_qp *);
	static const fn_t real = zarnik_test::next<fn_t>("ibv_destroy_qp", "IBVERBS_1.1");
	int ret = real(qp);
	zarnik_test::VerbsRecord r = zarnik_test::blank(VerbsCall::DestroyQp, qp);
	r.ret = ret;
	zarnik_test::record(r, &VerbsLive::qps, -1);
	return ret;
}

// verbs.h also defines ibv_reg_mr as a macro, so it has to be undefined before this symbol can be
// defined. The macro may route a call to ibv_reg_mr_iova2, so registrations are seen only if both
// are wrapped.
struct ibv_mr *ibv_reg_mr(struct ibv_pd *pd, void *addr, size_t length, int access)
{
	using fn_t = ibv_mr *(*)(ibv_pd *, void *, size_t, int);
	static const fn_t real = zarnik_test::next<fn_t>("ibv_reg_mr", "IBVERBS_1.1");
	ibv_mr *mr = real(pd, addr, length, access);
	const int err = errno;
	zarnik_test::reg_mr_recorded(mr, addr, length, unsigned(access));
	errno = err;
	return mr;
}

// iova is passed on but not recorded.
struct ibv_mr *ibv_reg_mr_iova2(struct ibv_pd *pd, void *addr, size_t length, uint64_t iova, unsigned int access)
{
	using fn_t = ibv_mr *(*)(ibv_pd *, void *, size_t, uint64_t, unsigned int);
	static const fn_t real = zarnik_test::next<fn_t>("ibv_reg_mr_iova2", "IBVERBS_1.8");
	ibv_mr *mr = real(pd, addr, length, iova, access);
	const int err = errno;
	zarnik_test::reg_mr_recorded(mr, addr, length, access);
	errno = err;
	return mr;
}

int ibv_dereg_mr(struct ibv_mr *mr)
{
	using fn_t = int (*)(ibv_mr *);
	static const fn_t real = zarnik_test::next<fn_t>("ibv_dereg_mr", "IBVERBS_1.1");
	int ret = real(mr);
	zarnik_test::VerbsRecord r = zarnik_test::blank(VerbsCall::DeregMr, mr);
	r.ret = ret;
	zarnik_test::record(r, &VerbsLive::mrs, -1);
	return ret;
}

struct qor5dv_devx_umem *qor5dv_devx_umem_reg(struct ibv_context *context, void *addr, size_t size, uint32_t access)
{
	using fn_t = qor5dv_devx_umem *(*)(ibv_context *, void *, size_t, uint32_t);
	static const fn_t real = zarnik_test::next<fn_t>("qor5dv_devx_umem_reg", "QOR5_1.0");
	qor5dv_devx_umem *umem = real(context, addr, size, access);
	const int err = errno;
	zarnik_test::VerbsRecord r = zarnik_test::blank(VerbsCall::UmemReg, umem);
	r.addr = reinterpret_cast<uintptr_t>(addr);
	r.length = size;
	r.access = access;
	zarnik_test::record(r, &VerbsLive::umems, 1);
	errno = err;
	return umem;
}

int qor5dv_devx_umem_dereg(struct qor5dv_devx_umem *umem)
{
	using fn_t = int (*)(qor5dv_devx_umem *);
	static const fn_t real = zarnik_test::next<fn_t>("qor5dv_devx_umem_dereg", "QOR5_1.0");
	int ret = real(umem);
	zarnik_test::VerbsRecord r = zarnik_test::blank(VerbsCall::UmemDereg, umem);
	r.ret = ret;
	zarnik_test::record(r, &VerbsLive::umems, -1);
	return ret;
}

struct qor5dv_devx_uar *qor5dv_devx_alloc_uar(struct ibv_context *context, uint32_t flags)
{
	using fn_t = qor5dv_devx_uar *(*)(ibv_context *, uint32_t);
	static const fn_t real = zarnik_test::next<fn_t>("qor5dv_devx_alloc_uar", "QOR5_1.0");
	qor5dv_devx_uar *uar = real(context, flags);
	const int err = errno;
	zarnik_test::VerbsRecord r = zarnik_test::blank(VerbsCall::AllocUar, uar);
	r.access = flags;
	// A failed allocation has no page_id to read.
	r.page_id = uar ? uar->page_id : 0;
	zarnik_test::record(r, &VerbsLive::uars, 1);
	errno = err;
	return uar;
}

void qor5dv_devx_free_uar(struct qor5dv_devx_uar *uar)
{
	using fn_t = void (*)(qor5dv_devx_uar *);
	static const fn_t real = zarnik_test::next<fn_t>("qor5dv_devx_free_uar", "QOR5_1.0");
	real(uar);
	// The library call returns nothing, so ret stays 0 from blank and record takes it as success:
	// uars falls by one.
	zarnik_test::record(zarnik_test::blank(VerbsCall::FreeUar, uar), &VerbsLive::uars, -1);
}

int qor5dv_init_obj(struct qor5dv_obj *obj, uint64_t obj_type)
{
	using fn_t = int (*)(qor5dv_obj *, uint64_t);
	static const fn_t real = zarnik_test::next<fn_t>("qor5dv_init_obj", "QOR5_1.0");
	int ret = real(obj, obj_type);
	zarnik_test::InitObjEdit edit;
	{
		// Copies the function and releases mu before calling it, so an edit may itself use
		// verbs_records and the like; mu is not recursive, and holding it would deadlock.
		std::lock_guard<std::mutex> lk(zarnik_test::mu);
		edit = zarnik_test::init_obj_edit;
	}
	if (edit)
		edit(obj, obj_type, &ret);
	return ret;
}

// The order matters as in qor5dv_init_obj: the real query fills port_attr first, then the edit can
// change both the attributes and ret, even after a failed query.
int ibv_query_port(struct ibv_context *context, uint8_t port_num, struct _compat_ibv_port_attr *port_attr)
{
	using fn_t = int (*)(ibv_context *, uint8_t, _compat_ibv_port_attr *);
	static const fn_t real = zarnik_test::next<fn_t>("ibv_query_port", "IBVERBS_1.1");
	int ret = real(context, port_num, port_attr);
	zarnik_test::QueryPortEdit edit;
	{
		std::lock_guard<std::mutex> lk(zarnik_test::mu);
		edit = zarnik_test::query_port_edit;
	}
	if (edit)
		edit(reinterpret_cast<ibv_port_attr *>(port_attr), &ret);
	return ret;
}

} // extern "C"
