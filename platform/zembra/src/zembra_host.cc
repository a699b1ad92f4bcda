// The stand-in libzembra: the accelerator runtime's host calls, answered by
// the simulated card (qorsimd's accelerator facet) over the same socket
// protocol as libqor5. Applications travel on a connection of their own;
// processes on the device session of the verbs context they are created on,
// so their objects share the card's numbering with that session's firmware
// objects and go with the session.
//
// An application and a process are held by the caller's handle and by their
// children (a process holds its application; CQs, QPs, handlers, keys,
// command queues and extended UARs hold their process). Destroying one marks
// it destroyed and drops the caller's hold: a child's later call finds its
// parent marked (-ESRCH), never freed memory, and its destroy still releases
// it.
#include "zembra/zembra.h"

#include <fcntl.h>
#include <infiniband/verbs.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstdarg>
#include <cstring>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "qor5/qor5dv.h"
#include "qorsim/bits.h"
#include "qorsim/proto.h"

using namespace qorsim;

namespace {

// What a call on an object whose process or application was destroyed returns.
constexpr int kParentGone = -ESRCH;

// An object its caller holds by handle and its children by shared reference.
template <typename T>
struct Parent : std::enable_shared_from_this<T> {
	// Set once by drop_hold and never cleared. It is atomic because a child's call may read it on
	// one thread while the owner destroys the object on another.
	std::atomic<bool> destroyed{false};
	// A reference from the object to itself. It keeps the count above zero while only a raw
	// pointer is out with the caller, and nothing frees the object until drop_hold breaks this
	// cycle.
	std::shared_ptr<T> hold; // the caller's handle
};

template <typename T>
T *make_parent()
{
	// The local reference ends with this function, so `hold` is then the sole owner and the count
	// is 1. Children add theirs later through shared_from_this, which works only because the
	// object was made by make_shared.
	auto p = std::make_shared<T>();
	p->hold = p;
	return p.get();
}

// Marks `p` destroyed and drops the caller's hold: the object goes now unless
// a child still holds it. Nothing of `p` is touched after this.
template <typename T>
void drop_hold(T *p)
{
	// The mark comes before the release: a child that keeps the object alive must find it marked
	// from then on.
	p->destroyed = true;
	// Moving the reference into a local delays the release to the end of the function. Resetting
	// `hold` in place could destroy the object, and `hold` with it, in the middle of that member's
	// own reset.
	std::shared_ptr<T> last = std::move(p->hold);
}

} // namespace

struct zembra_app_s : Parent<zembra_app_s> {
	// The application's own connection, opened by zembra_app_create and closed by
	// zembra_app_destroy. Processes don't use it: they send on their verbs context's descriptor.
	int fd = -1;
	uint32_t id = 0;
	// Guards `funcs`, which registration may grow while calls on other threads search it.
	std::mutex mu;
	struct Func {
		// The host function's address is the key by which later calls name the entry point; it is
		// compared, not called, here. `id` is the number the daemon gave it.
		zembra_func_t host;
		uint32_t id;
		uint32_t arg_size;
		// May be null; pack_arg then copies the raw 64-bit argument.
		zembra_func_pack_t pack;
	};
	std::vector<Func> funcs;

	// Copies the record out instead of returning a pointer, since a registration after the lock is
	// released may move the vector's storage. `out` is left as it was on a miss.
	bool find(zembra_func_t host, Func &out)
	{
		std::lock_guard<std::mutex> lk(mu);
		for (const Func &f : funcs)
			if (f.host == host) {
				out = f;
				return true;
			}
		return false;
	}
};

// Comes in two kinds. The one embedded in a process has `own` false and lives as long as the
// process; one made by zembra_uar_extend is on the heap, has `own` true and is deleted by
// zembra_uar_destroy.
struct zembra_uar {
	zembra_process *process = nullptr;
	// Empty in the process's embedded UAR. Filling it there would make the process hold itself,
	// and it would never be freed.
	std::shared_ptr<zembra_process> hold; // an extension's hold on its process
	uint32_t id = 0;
	// The vhca_id of the device function the UAR acts for: the process's own, or the other
	// context's for an extension.
	uint32_t ext_id = 0;
	bool own = false;      // an extension: destroyed by zembra_uar_destroy
	bool extended = false; // the card was told of the extension
};

struct zembra_process : Parent<zembra_process> {
	struct ibv_context *ctx = nullptr;
	// Borrowed from the verbs context's cmd_fd, so it is never closed here. The context has to
	// stay open as long as the process is used.
	int fd = -1;
	uint32_t id = 0;
	// Keeps the application's memory valid after zembra_app_destroy, because gone() reads its mark
	// and calls look up functions in its table.
	std::shared_ptr<zembra_app_s> app;
	// The heap's range in device addresses. The card's objects want offsets into the user memory
	// over the heap, so create calls subtract `base` from each device address.
	uint64_t base = 0, size = 0;
	uint32_t umem_id = 0;              // user memory over the heap
	struct qor5dv_devx_uar *db_page = nullptr; // the process's doorbell page
	zembra_uar uar;

	// Destroyed, or its application was.
	bool gone() const { return destroyed || app->destroyed; }

	// Tells whether [daddr, daddr + len) lies in the heap without ever adding, so huge inputs
	// can't wrap. The first two tests make both subtractions valid. With base 0x1000 and size
	// 0x100, 64 bytes at 0x10c0 pass (0xc0 <= 0xc0), while 64 bytes at 0x10c8 don't.
	bool contains(uint64_t daddr, uint64_t len) const
	{
		return daddr >= base && len <= size && daddr - base <= size - len;
	}
};

struct zembra_cq {
	std::shared_ptr<zembra_process> process;
	struct qor5dv_devx_obj *obj = nullptr;
	uint32_t cqn = 0;
	// The last moderation settings given, 0 until then; only the modify and query calls use them.
	uint32_t max_count = 0, period = 0, mode = 0;
};

struct zembra_qp {
	std::shared_ptr<zembra_process> process;
	// The context the QP was created on, which may differ from the process's. State commands must
	// go through it.
	struct ibv_context *ctx = nullptr;
	struct qor5dv_devx_obj *obj = nullptr;
	uint32_t qpn = 0;
	// The access mask from creation, used by zembra_qp_modify when its caller passes none.
	uint32_t access = 0;
};

struct zembra_event_handler {
	std::shared_ptr<zembra_process> process;
	struct qor5dv_devx_obj *thread = nullptr; // the firmware thread object
	uint32_t thread_id = 0;
	// Copied with `pack` from the entry point's registration, so that zembra_event_handler_run can
	// pack an argument without a table lookup.
	uint32_t arg_size = 0;
	zembra_func_pack_t pack = nullptr;
};

struct zembra_mkey {
	std::shared_ptr<zembra_process> process;
	uint32_t id = 0;
};

struct zembra_cmdq {
	std::shared_ptr<zembra_process> process;
	uint32_t id = 0;
};

// The outcome of parsing a partition text. It holds no process and talks to no daemon, so it can
// outlive both.
struct zembra_resources {
	std::vector<uint32_t> eus;
	// Just how many groups were listed; their numbers and members are checked by the parser and
	// then dropped.
	uint32_t eugs = 0;
};

namespace {

// One request; the daemon's result, or the transport's.
int rpc(int fd, Msg type, const void *req, size_t len, Message &reply)
{
	// A transport error wins, and the result in the reply's header is looked at only when the
	// exchange itself worked. Callers therefore see one code, 0 on success.
	int ret = call(fd, type, req, len, reply);
	return ret ? ret : reply.hdr.result;
}

// For requests whose answer is only a result; any payload in the reply is dropped.
int rpc(int fd, Msg type, const void *req, size_t len)
{
	Message reply;
	return rpc(fd, type, req, len, reply);
}

// Reads a fixed-size reply. A payload shorter than T is refused, which callers turn into -EPROTO,
// and a longer one is accepted with its tail ignored. memcpy avoids any demand on the payload's
// alignment.
template <typename T>
bool get(const Message &m, T &out)
{
	if (m.payload.size() < sizeof(T))
		return false;
	memcpy(&out, m.payload.data(), sizeof(T));
	return true;
}

// Fills a fixed-size name field. Text that leaves no room for the terminator is refused, not cut:
// with n = 64, 63 characters fit and 64 fail. A null `src` also fails, so callers with an optional
// name pass "" instead.
bool copy_text(char *dst, size_t n, const char *src)
{
	if (!src || strlen(src) >= n)
		return false;
	// Clears the rest of the field, which supplies the terminator and keeps stray bytes out of the
	// request.
	memset(dst, 0, n);
	memcpy(dst, src, strlen(src));
	return true;
}

// Builds the general process request. What `obj`, `a`, `b` and `c` mean depends on the message
// sent with it: a memset puts address, size and byte value in them, a key creation puts the
// protection domain in `obj`.
AccelProcReq proc_req(const zembra_process *p, uint32_t obj = 0, uint64_t a = 0, uint64_t b = 0, uint64_t c = 0)
{
	return AccelProcReq{p->id, obj, a, b, c};
}

AccelProcReq proc_req(const std::shared_ptr<zembra_process> &p, uint32_t obj = 0, uint64_t a = 0, uint64_t b = 0,
		      uint64_t c = 0)
{
	return proc_req(p.get(), obj, a, b, c);
}

// Packs one call's argument the way the entry point was registered.
void pack_arg(const zembra_app_s::Func &f, uint64_t arg, AccelCallReq &q)
{
	// Clears the whole array first, so bytes the packer or the copy leaves alone reach the card as
	// zeros.
	memset(q.arg, 0, sizeof(q.arg));
	q.arg_len = f.arg_size;
	// A registered packer decides the layout itself. Without one, at most the 8 bytes of `arg` are
	// copied: an argument size of 4 sends its first 4 bytes in memory, and a size of 16 sends all
	// 8 followed by 8 zeros.
	if (f.pack)
		f.pack(q.arg, arg);
	else
		memcpy(q.arg, &arg, std::min<size_t>(f.arg_size, sizeof(arg)));
}

int write_file(const char *path, const std::vector<uint8_t> &bytes)
{
	// An existing file is emptied. The owner-only mode applies when the file is created; an
	// existing one keeps its permissions. A later failure leaves the partly written file in place.
	int fd = open(path, O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
	if (fd < 0)
		return -errno;
	size_t done = 0;
	// write may take fewer bytes than asked, so the loop goes on from `done`. An interrupted call
	// is simply repeated.
	while (done < bytes.size()) {
		ssize_t n = write(fd, bytes.data() + done, bytes.size() - done);
		if (n < 0 && errno == EINTR)
			continue;
		if (n <= 0) {
			// errno is saved before close can overwrite it. A write of 0 bytes counts as an I/O
			// error, since retrying it could loop forever.
			int err = n < 0 ? -errno : -EIO;
			close(fd);
			return err;
		}
		done += size_t(n);
	}
	// A failed close is reported too, because some file systems deliver a write error only then.
	return close(fd) == 0 ? 0 : -errno;
}

int dump(zembra_process *process, uint32_t kind, const char *path)
{
	if (!process || !path || !*path)
		return -EINVAL;
	if (process->gone())
		return kParentGone;
	// The kind of dump travels in the request's object slot.
	const AccelProcReq q = proc_req(process, kind);
	Message reply;
	int ret = rpc(process->fd, Msg::AccelDump, &q, sizeof(q), reply);
	if (ret)
		return ret;
	// The file is opened only once the daemon has answered with success, so a failed request
	// leaves an earlier dump at this path untouched.
	return write_file(path, reply.payload);
}

} // namespace

extern "C" {

int zembra_version_set(uint32_t version)
{
	/* The card's runtime answers; it serves SDK 25 up to minor 10. */
	const AccelVersionReq q{version, 0};
	// No application or process need exist yet, so the question gets a short-lived connection of
	// its own.
	const int fd = connect_daemon();
	if (fd < 0)
		return ZEMBRA_VERSION_INCOMPATIBLE;
	Message reply;
	AccelU64Reply r{};
	const int ret = rpc(fd, Msg::AccelVersion, &q, sizeof(q), reply);
	close(fd);
	// Only a complete reply with value 0 counts as compatible. A transport error, a refusal or a
	// short reply all give the incompatible answer.
	return !ret && get(reply, r) && r.value == 0 ? ZEMBRA_VERSION_OK : ZEMBRA_VERSION_INCOMPATIBLE;
}

// --- Applications ---------------------------------------------------------

int zembra_app_create(const struct zembra_app_attr *attr, zembra_app *app)
{
	// An image pointer may be null only when its size is 0.
	if (!attr || !app || (attr->image_size && !attr->image))
		return -EINVAL;
	*app = nullptr;
	AccelAppCreateReq q{};
	if (!copy_text(q.name, sizeof(q.name), attr->name))
		return -EINVAL;
	q.os_version = attr->os_version;
	q.image_size = attr->image_size;
	// Sends no more than the leading part of the image that fits in elf_header; image_size above
	// still carries the full length.
	if (attr->image_size)
		memcpy(q.elf_header, attr->image, std::min<size_t>(attr->image_size, sizeof(q.elf_header)));
	// On success this connection passes to the application and stays open until
	// zembra_app_destroy. Until the handle exists, each failure has to close it here.
	int fd = connect_daemon();
	if (fd < 0)
		return -ENOTCONN;
	Message reply;
	AccelAppReply r{};
	int ret = rpc(fd, Msg::AccelAppCreate, &q, sizeof(q), reply);
	if (!ret && !get(reply, r))
		ret = -EPROTO;
	if (ret) {
		close(fd);
		return ret;
	}
	auto *a = make_parent<zembra_app_s>();
	a->fd = fd;
	a->id = r.app;
	*app = a;
	return 0;
}

int zembra_app_hw_model_register(zembra_app app, uint32_t hw_model)
{
	if (!app)
		return -EINVAL;
	if (app->destroyed)
		return kParentGone;
	const AccelAppReq q{app->id, hw_model};
	return rpc(app->fd, Msg::AccelAppHwModel, &q, sizeof(q));
}

int zembra_func_pup_register(zembra_app app, const char *name, const char *unpack_name, zembra_func_t host_func,
			     size_t arg_size, zembra_func_pack_t pack)
{
	// The upper limit keeps the packed argument within the request's array when the function is
	// called later.
	if (!app || !host_func || arg_size == 0 || arg_size > ZEMBRA_MAX_ARG_SIZE)
		return -EINVAL;
	if (app->destroyed)
		return kParentGone;
	AccelFuncRegisterReq q{};
	q.app = app->id;
	q.arg_size = uint32_t(arg_size);
	if (!copy_text(q.name, sizeof(q.name), name) || !copy_text(q.unpack, sizeof(q.unpack), unpack_name))
		return -EINVAL;
	// The host address must be unique within the application, since find returns the first match
	// and a second entry would never be reached.
	zembra_app_s::Func existing;
	if (app->find(host_func, existing))
		return -EEXIST;
	Message reply;
	AccelFuncReply r{};
	int ret = rpc(app->fd, Msg::AccelFuncRegister, &q, sizeof(q), reply);
	if (!ret && !get(reply, r))
		ret = -EPROTO;
	if (ret)
		return ret;
	// The entry is added only after the daemon has numbered the function, so a function that find
	// returns has an id the card's side knows. The lock covers the table alone, not the request.
	std::lock_guard<std::mutex> lk(app->mu);
	app->funcs.push_back({host_func, r.func, uint32_t(arg_size), pack});
	return 0;
}

int zembra_app_destroy(zembra_app app)
{
	if (!app)
		return -EINVAL;
	// The daemon is told first, while the connection is still open. Whatever it answers, the local
	// side is torn down, and its result is only passed on; the caller must not use the handle
	// again.
	const AccelAppReq q{app->id, 0};
	int ret = rpc(app->fd, Msg::AccelAppDestroy, &q, sizeof(q));
	close(app->fd);
	// Surviving processes may keep this object, so the closed descriptor's number, which the
	// system may reuse, is not left in it.
	app->fd = -1;
	/* Its processes keep what they need of it until they go. */
	drop_hold(app);
	return ret;
}

// --- Processes -------------------------------------------------------------

int zembra_process_create(struct ibv_context *ibv_ctx, zembra_app app, const struct zembra_process_attr *attr,
			  zembra_process **process)
{
	if (!ibv_ctx || !app || !attr || !attr->pd || !process)
		return -EINVAL;
	*process = nullptr;
	if (app->destroyed)
		return kParentGone;
	AccelProcessCreateReq q{};
	q.app = app->id;
	// The daemon knows the protection domain by its handle number, not by the verbs pointer.
	q.pdn = attr->pd->handle;
	q.en_pcc = uint32_t(attr->en_pcc);
	if (!copy_text(q.name, sizeof(q.name), attr->name ? attr->name : ""))
		return -EINVAL;
	Message reply;
	AccelProcessReply r{};
	// Sent on the verbs context's session, not the application's connection. That ties the process
	// to the session whose firmware objects it will share numbers with.
	int ret = rpc(ibv_ctx->cmd_fd, Msg::AccelProcessCreate, &q, sizeof(q), reply);
	if (!ret && !get(reply, r))
		ret = -EPROTO;
	if (ret)
		return ret;
	auto *p = make_parent<zembra_process>();
	p->ctx = ibv_ctx;
	p->fd = ibv_ctx->cmd_fd;
	p->id = r.process;
	// From here the application can't be freed before the process, even if it is destroyed first.
	p->app = app->shared_from_this();
	p->base = r.heap_base;
	p->size = r.heap_size;
	p->umem_id = r.heap_umem;
	p->db_page = qor5dv_devx_alloc_uar(ibv_ctx, QOR5DV_UAR_ALLOC_TYPE_NC);
	// The card already has the process at this point, so it is destroyed there before the local
	// object is dropped. No child can hold `p` yet, so drop_hold frees it at once. The caller gets
	// -ENOMEM, whatever the cleanup request returns.
	if (!p->db_page) {
		const AccelProcReq d = proc_req(p);
		rpc(p->fd, Msg::AccelProcessDestroy, &d, sizeof(d));
		drop_hold(p);
		return -ENOMEM;
	}
	// A plain back pointer; `hold` stays empty because this UAR lives inside the process.
	p->uar.process = p;
	p->uar.id = p->db_page->page_id;
	p->uar.ext_id = r.vhca_id;
	*process = p;
	return 0;
}

int zembra_process_destroy(zembra_process *process)
{
	if (!process)
		return -EINVAL;
	/* Gone with its application or not, the card's process goes. */
	const bool orphan = process->gone();
	// Sent even when the application is already destroyed. The application's descriptor plays no
	// part: the process has the session's.
	const AccelProcReq q = proc_req(process);
	int ret = rpc(process->fd, Msg::AccelProcessDestroy, &q, sizeof(q));
	if (process->db_page)
		qor5dv_devx_free_uar(process->db_page);
	// Children may keep this object after the call, so the freed page's pointer is cleared.
	process->db_page = nullptr;
	drop_hold(process);
	// `orphan` was read before drop_hold, after which the process may no longer exist. For a
	// process whose application went first, -ESRCH replaces the daemon's result although the
	// cleanup was done.
	return orphan ? kParentGone : ret;
}

int zembra_process_error_handler_set(zembra_process *process, zembra_func_t host_func)
{
	zembra_app_s::Func f;
	if (!process || !host_func)
		return -EINVAL;
	if (process->gone())
		return kParentGone;
	// The handler must already be registered with the process's application; the daemon is sent
	// its number, never the host address.
	if (!process->app->find(host_func, f))
		return -ENOENT;
	const AccelProcReq q = proc_req(process, f.id);
	return rpc(process->fd, Msg::AccelErrHandlerSet, &q, sizeof(q));
}

int zembra_process_mem_info_get(zembra_process *process, uint64_t *base, uint64_t *size)
{
	if (!process || !base || !size)
		return -EINVAL;
	if (process->gone())
		return kParentGone;
	*base = process->base;
	*size = process->size;
	return 0;
}

// --- UARs --------------------------------------------------------------------

int zembra_process_get_uar(zembra_process *process, zembra_uar **uar)
{
	// The pointer handed out aims into the process itself. It is valid only as long as the
	// process, and zembra_uar_destroy on it frees nothing.
	if (!process || !uar)
		return -EINVAL;
	if (process->gone())
		return kParentGone;
	*uar = &process->uar;
	return 0;
}

int zembra_uar_get_extended_id(zembra_uar *uar, uint32_t *id)
{
	if (!uar || !id)
		return -EINVAL;
	if (uar->process->gone())
		return kParentGone;
	*id = uar->ext_id;
	return 0;
}

int zembra_uar_get_id(zembra_uar *uar, uint32_t *id)
{
	if (!uar || !id)
		return -EINVAL;
	if (uar->process->gone())
		return kParentGone;
	*id = uar->id;
	return 0;
}

int zembra_uar_extend(zembra_uar *uar, struct ibv_context *ibv_ctx, zembra_uar **ext)
{
	if (!uar || !ibv_ctx || !ext)
		return -EINVAL;
	if (uar->process->gone())
		return kParentGone;
	/* The extension acts as the other device's function. */
	Message reply;
	// Asks the other context's session which device function it is; its vhca_id is what the
	// process's card has to be told.
	int ret = rpc(ibv_ctx->cmd_fd, Msg::SessionQuery, nullptr, 0, reply);
	SessionInfo info{};
	if (!ret && !get(reply, info))
		ret = -EPROTO;
	if (ret)
		return ret;
	/* The card lets that function's CQs use the process's memory and page. */
	const AccelProcReq g = proc_req(uar->process, 0, info.device.vhca_id);
	// This request goes on the process's own session, because it is the owner of the memory and
	// page that gives the permission.
	ret = rpc(uar->process->fd, Msg::AccelUarExtend, &g, sizeof(g));
	if (ret)
		return ret;
	auto *e = new zembra_uar;
	// Taken from the UAR's process, so extending an extension leads to the same process and the
	// same page id, with no chain between extensions.
	e->process = uar->process;
	e->hold = uar->process->shared_from_this();
	e->id = uar->id;
	e->ext_id = info.device.vhca_id;
	e->own = true;
	e->extended = true;
	*ext = e;
	return 0;
}

int zembra_uar_destroy(zembra_uar *uar)
{
	if (!uar)
		return -EINVAL;
	// Worked out before the delete below, which frees `uar` and may release the last hold on its
	// process.
	const int ret = uar->process->gone() ? kParentGone : 0;
	// Once the process is gone there is no request to send. The result of the request is not
	// passed on, and the extension is deleted either way.
	if (!ret && uar->extended) {
		const AccelProcReq g = proc_req(uar->process, 0, uar->ext_id);
		rpc(uar->process->fd, Msg::AccelUarUnextend, &g, sizeof(g));
	}
	if (uar->own)
		delete uar;
	return ret;
}

// --- Command queues ------------------------------------------------------------

int zembra_cmdq_create(zembra_process *process, const struct zembra_cmdq_attr *attr, zembra_cmdq **q)
{
	// The worker limit also bounds the copy of thread-local addresses below. When those are asked
	// for, the caller's array must have one entry per worker.
	if (!process || !attr || !q || attr->workers == 0 || attr->workers > ZEMBRA_CMDQ_MAX_WORKERS ||
	    (attr->set_workers_tls && !attr->workers_tls_daddr))
		return -EINVAL;
	*q = nullptr;
	if (process->gone())
		return kParentGone;
	AccelCmdqCreateReq req{};
	req.process = process->id;
	req.workers = attr->workers;
	req.batch_size = attr->batch_size;
	req.state = attr->state;
	req.set_workers_tls = attr->set_workers_tls ? 1 : 0;
	// Each worker takes one 8-byte address: 4 workers copy 32 bytes, and the remaining entries
	// stay 0.
	if (attr->set_workers_tls)
		memcpy(req.tls_daddr, attr->workers_tls_daddr, attr->workers * sizeof(uint64_t));
	Message reply;
	AccelU64Reply r{};
	int ret = rpc(process->fd, Msg::AccelCmdqCreate, &req, sizeof(req), reply);
	if (!ret && !get(reply, r))
		ret = -EPROTO;
	if (ret)
		return ret;
	*q = new zembra_cmdq{process->shared_from_this(), uint32_t(r.value)};
	return 0;
}

int zembra_cmdq_task_add(zembra_cmdq *q, zembra_func_t host_func, uint64_t arg)
{
	zembra_app_s::Func f;
	if (!q || !host_func)
		return -EINVAL;
	if (q->process->gone())
		return kParentGone;
	// Tasks run entry points of the application the queue's process belongs to, so the function is
	// looked up there.
	if (!q->process->app->find(host_func, f))
		return -ENOENT;
	AccelCallReq req{};
	req.process = q->process->id;
	req.func = f.id;
	// For this message the field carries the command queue's id, not a thread-local address.
	req.tls_daddr = q->id;
	pack_arg(f, arg, req);
	return rpc(q->process->fd, Msg::AccelCmdqTask, &req, sizeof(req));
}

// Returns 1 only when the daemon reports nothing pending. A null queue, a destroyed process and a
// failed request all return 0, so an error is never taken for a drained queue.
int zembra_cmdq_is_empty(zembra_cmdq *q)
{
	if (!q || q->process->gone())
		return 0;
	const AccelProcReq req = proc_req(q->process, q->id);
	Message reply;
	AccelU64Reply r{};
	if (rpc(q->process->fd, Msg::AccelCmdqPending, &req, sizeof(req), reply) || !get(reply, r))
		return 0;
	return r.value == 0;
}

int zembra_cmdq_destroy(zembra_cmdq *q)
{
	if (!q)
		return -EINVAL;
	int ret = kParentGone;
	// With the process gone no request is sent, and the call returns -ESRCH. The handle is freed
	// in both cases, which may in turn free the process it held.
	if (!q->process->gone()) {
		const AccelProcReq req = proc_req(q->process, q->id);
		ret = rpc(q->process->fd, Msg::AccelCmdqDestroy, &req, sizeof(req));
	}
	delete q;
	return ret;
}

// --- Synchronous calls -----------------------------------------------------------

int zembra_process_call_with_attr(zembra_process *process, const struct zembra_process_call_attr *attr,
				  uint64_t *result, uint64_t arg)
{
	zembra_app_s::Func f;
	if (!process || !attr || !attr->func || !result)
		return -EINVAL;
	if (process->gone())
		return kParentGone;
	// Only functions registered with this process's application can be called; an unknown address
	// gives -ENOENT before anything is sent.
	if (!process->app->find(attr->func, f))
		return -ENOENT;
	AccelCallReq req{};
	req.process = process->id;
	req.func = f.id;
	req.tls_daddr = attr->rpc_tls_daddr;
	req.affinity_type = attr->affinity.type;
	req.affinity_id = attr->affinity.id;
	pack_arg(f, arg, req);
	Message reply;
	AccelCallReply r{};
	int ret = rpc(process->fd, Msg::AccelCall, &req, sizeof(req), reply);
	if (!ret && !get(reply, r))
		ret = -EPROTO;
	// `*result` is written on success alone. The return value tells whether the call went through,
	// while `*result` is what the device function returned.
	if (!ret)
		*result = r.result;
	return ret;
}

// --- Device memory ----------------------------------------------------------------

int zembra_buf_dev_alloc(zembra_process *process, size_t size, uint64_t *daddr)
{
	if (!process || !daddr || size == 0)
		return -EINVAL;
	if (process->gone())
		return kParentGone;
	// The size goes in the first value slot. The address comes back in the reply, and `*daddr`
	// stays unwritten on failure.
	const AccelProcReq q = proc_req(process, 0, size, 64);
	Message reply;
	AccelU64Reply r{};
	int ret = rpc(process->fd, Msg::AccelMemAlloc, &q, sizeof(q), reply);
	if (!ret && !get(reply, r))
		ret = -EPROTO;
	if (!ret)
		*daddr = r.value;
	return ret;
}

int zembra_buf_dev_free(zembra_process *process, uint64_t daddr)
{
	if (!process)
		return -EINVAL;
	if (process->gone())
		return kParentGone;
	// The address isn't checked against the heap here; the daemon's result says whether it
	// accepted it.
	const AccelProcReq q = proc_req(process, 0, daddr);
	return rpc(process->fd, Msg::AccelMemFree, &q, sizeof(q));
}

int zembra_buf_dev_memset(zembra_process *process, uint64_t daddr, int value, size_t size)
{
	if (!process || size == 0)
		return -EINVAL;
	if (process->gone())
		return kParentGone;
	// As with memset, only the low byte of `value` counts: 0x1ff fills with 0xff.
	const AccelProcReq q = proc_req(process, 0, daddr, size, uint8_t(value));
	return rpc(process->fd, Msg::AccelMemSet, &q, sizeof(q));
}

int zembra_host2dev_memcpy(zembra_process *process, const void *src, size_t size, uint64_t daddr)
{
	// The request's head and the data share one message, so the data may take only what the head
	// leaves of kMaxPayload. Larger copies must be split by the caller.
	if (!process || !src || size == 0 || size > kMaxPayload - sizeof(AccelProcReq))
		return -EINVAL;
	if (process->gone())
		return kParentGone;
	std::vector<uint8_t> req;
	// The head goes first and the bytes follow it directly in the same buffer; the head's size
	// field tells the daemon how many there are.
	append(req, proc_req(process, 0, daddr, size));
	req.insert(req.end(), static_cast<const uint8_t *>(src), static_cast<const uint8_t *>(src) + size);
	return rpc(process->fd, Msg::AccelMemWrite, req.data(), req.size());
}

int zembra_dev2host_memcpy(zembra_process *process, uint64_t daddr, size_t size, void *dst)
{
	// The limit is the full payload here, because the reply carries the data with no head in
	// front.
	if (!process || !dst || size == 0 || size > kMaxPayload)
		return -EINVAL;
	if (process->gone())
		return kParentGone;
	const AccelProcReq q = proc_req(process, 0, daddr, size);
	Message reply;
	int ret = rpc(process->fd, Msg::AccelMemRead, &q, sizeof(q), reply);
	// The length must match exactly. A short reply would make the copy below read past its end,
	// and a long one means the two sides disagree.
	if (!ret && reply.payload.size() != size)
		ret = -EPROTO;
	if (!ret)
		memcpy(dst, reply.payload.data(), size);
	return ret;
}

int zembra_copy_from_host(zembra_process *process, const void *src, size_t size, uint64_t *daddr)
{
	if (!process || !src || !daddr || size == 0)
		return -EINVAL;
	// The address is kept in a local until the copy has worked, so `*daddr` is never set to memory
	// that was freed again. A size that can be allocated but exceeds one message's limit fails in
	// the copy and takes the same way out.
	uint64_t d = 0;
	int ret = zembra_buf_dev_alloc(process, size, &d);
	if (ret)
		return ret;
	ret = zembra_host2dev_memcpy(process, src, size, d);
	if (ret) {
		// The result of the free is ignored so that the caller sees the copy's error.
		zembra_buf_dev_free(process, d);
		return ret;
	}
	*daddr = d;
	return 0;
}

// --- Memory keys --------------------------------------------------------------------

int zembra_device_mkey_create(zembra_process *process, const struct zembra_device_mkey_attr *attr, zembra_mkey **mkey)
{
	if (!process || !attr || !attr->pd || !mkey)
		return -EINVAL;
	*mkey = nullptr;
	if (process->gone())
		return kParentGone;
	// The protection domain's handle goes in the object slot, and the address, length and access
	// mask in the value slots.
	const AccelProcReq q = proc_req(process, attr->pd->handle, attr->daddr, attr->len, attr->access);
	Message reply;
	AccelU64Reply r{};
	int ret = rpc(process->fd, Msg::AccelMkeyCreate, &q, sizeof(q), reply);
	if (!ret && !get(reply, r))
		ret = -EPROTO;
	if (ret)
		return ret;
	*mkey = new zembra_mkey{process->shared_from_this(), uint32_t(r.value)};
	return 0;
}

int zembra_mkey_get_id(zembra_mkey *mkey, uint32_t *id)
{
	if (!mkey || !id)
		return -EINVAL;
	if (mkey->process->gone())
		return kParentGone;
	*id = mkey->id;
	return 0;
}

int zembra_device_mkey_destroy(zembra_mkey *mkey)
{
	if (!mkey)
		return -EINVAL;
	/* A destroyed process took its keys with it. */
	int ret = kParentGone;
	// The key's number means nothing once its process is gone, so the request is skipped and only
	// the host's handle is released.
	if (!mkey->process->gone()) {
		const AccelProcReq q = proc_req(mkey->process, mkey->id);
		ret = rpc(mkey->process->fd, Msg::AccelMkeyDestroy, &q, sizeof(q));
	}
	delete mkey;
	return ret;
}

// --- CQs, QPs, SQs, RQs, event handlers ------------------------------------------------

namespace {

constexpr uint16_t kOpCreateCq = 0x400;
constexpr uint16_t kOpCreateGeneralObject = 0xa00;
constexpr uint16_t kObjXkaThread = 0x2b;
constexpr uint32_t kCompletionEqn = 0x10; // completion vector 0

// `off` and `width` count bits from the start of the command, not bytes. Bit offset 0xa0, for
// example, is byte 20. Fields that are never set stay 0, as callers start from a cleared buffer.
void set(std::vector<uint8_t> &in, uint32_t off, uint32_t width, uint64_t v)
{
	bits_set(in.data(), in.size(), off, width, v);
}

} // namespace

int zembra_cq_create(zembra_process *process, struct ibv_context *ibv_ctx, const struct zembra_cq_attr *attr,
		     zembra_cq **cq)
{
	if (!process || !ibv_ctx || !attr || !cq)
		return -EINVAL;
	*cq = nullptr;
	if (process->gone())
		return kParentGone;
	// The shift is capped because it is worked out before the depth is checked: a depth of 40
	// gives 1 << 31 here, not an undefined shift, and is refused just below.
	const uint64_t entries = 1ull << std::min<uint32_t>(attr->log_cq_depth, 31);
	// Each entry takes 64 bytes, so a depth of 16 needs 65536 * 64 bytes, 4 MiB, inside the heap.
	// A uar_id of 0 means the process's own page; any other value has to be that page's id.
	if (attr->log_cq_depth > 16 ||
	    (attr->elem_type != ZEMBRA_CQ_ELEMENT_TYPE_XKA_THREAD && attr->elem_type != ZEMBRA_CQ_ELEMENT_TYPE_NON_XKA_CQ &&
	     attr->elem_type != ZEMBRA_CQ_ELEMENT_TYPE_XKA_MSIX_EMULATED_CQ) ||
	    attr->cq_ring_daddr % 64 || attr->dbr_daddr % 8 || !process->contains(attr->cq_ring_daddr, entries * 64) ||
	    !process->contains(attr->dbr_daddr, 8) || (attr->uar_id && attr->uar_id != process->uar.id))
		return -EINVAL;
	/* Every entry starts invalid and owned by the card's first pass, the
	 * doorbell record at 0. */
	std::vector<uint8_t> init(entries * 64, 0);
	// The mark is the last byte of each 64-byte entry: for entry 2 it is byte 191 of the ring.
	for (uint64_t i = 0; i < entries; i++)
		init[i * 64 + 63] = 0xf1;
	// Ring and doorbell record are written before the CQ is created, so the card never finds what
	// an earlier use left in that memory. Nothing has to be undone if either write fails.
	int ret = zembra_host2dev_memcpy(process, init.data(), init.size(), attr->cq_ring_daddr);
	const uint64_t zero = 0;
	if (!ret)
		ret = zembra_host2dev_memcpy(process, &zero, sizeof(zero), attr->dbr_daddr);
	if (ret)
		return ret;
	/* The card's CQ, its ring and doorbell record in device memory; a
	 * thread's or an emulated EQ's CQ reports to completion vector 0 and
	 * the runtime routes its events. */
	std::vector<uint8_t> in(272, 0), out(16, 0);
	set(in, 0, 16, kOpCreateCq);
	set(in, 0x86, 1, 1);
	set(in, 0x8e, 1, attr->overrun_ignore ? 1 : 0);
	set(in, 0xa0, 32, process->umem_id);
	set(in, 0xe3, 5, attr->log_cq_depth);
	set(in, 0xe8, 24, process->uar.id);
	set(in, 0x120, 32, attr->elem_type == ZEMBRA_CQ_ELEMENT_TYPE_NON_XKA_CQ ? attr->thread_or_eqn : kCompletionEqn);
	set(in, 0x240, 64, attr->dbr_daddr - process->base);
	set(in, 0x280, 64, attr->cq_ring_daddr - process->base);
	set(in, 0x2c0, 32, process->umem_id);
	set(in, 0x2e0, 1, 1);
	// Created on the caller's context, which may be another device's than the process's. Addresses
	// were put in as offsets from the heap's base, since they are relative to the user memory
	// named beside them.
	struct qor5dv_devx_obj *obj = qor5dv_devx_obj_create(ibv_ctx, in.data(), in.size(), out.data(), out.size());
	// errno is turned into the negative codes used here. If it is 0, -EIO stands in, as returning
	// 0 would report success without an object.
	if (!obj)
		return errno ? -errno : -EIO;
	auto *c = new zembra_cq;
	c->process = process->shared_from_this();
	c->obj = obj;
	c->cqn = obj->object_id;
	// Tells the runtime what the CQ feeds, by element type and by thread or queue number. This
	// goes on the process's session.
	const AccelProcReq b = proc_req(process, c->cqn, attr->elem_type, attr->thread_or_eqn);
	ret = rpc(process->fd, Msg::AccelCqBind, &b, sizeof(b));
	// An unbound CQ is of no use to the runtime, so the card's object is destroyed again. Deleting
	// `c` also gives back its hold on the process.
	if (ret) {
		qor5dv_devx_obj_destroy(obj);
		delete c;
		return ret;
	}
	*cq = c;
	return 0;
}

int zembra_cq_get_cq_num(zembra_cq *cq, uint32_t *cq_num)
{
	if (!cq || !cq_num)
		return -EINVAL;
	if (cq->process->gone())
		return kParentGone;
	*cq_num = cq->cqn;
	return 0;
}

struct qor5dv_devx_obj *zembra_cq_devx_obj_get(zembra_cq *cq)
{
	return cq && !cq->process->gone() ? cq->obj : nullptr;
}

int zembra_cq_modify_moderation(zembra_cq *cq, uint32_t max_count, uint32_t period, uint32_t mode)
{
	// The limits keep the count within 16 bits and the period within 12.
	if (!cq || mode > ZEMBRA_CQ_PERIOD_MODE_CQE || max_count > 0xffff || period > 0xfff)
		return -EINVAL;
	if (cq->process->gone())
		return kParentGone;
	// The values are recorded in the host's handle for zembra_cq_query_moderation; no request is
	// sent.
	cq->max_count = max_count;
	cq->period = period;
	cq->mode = mode;
	return 0;
}

int zembra_cq_query_moderation(zembra_cq *cq, uint32_t *max_count, uint32_t *period, uint32_t *mode)
{
	if (!cq || !max_count || !period || !mode)
		return -EINVAL;
	if (cq->process->gone())
		return kParentGone;
	*max_count = cq->max_count;
	*period = cq->period;
	*mode = cq->mode;
	return 0;
}

int zembra_cq_destroy(zembra_cq *cq)
{
	if (!cq)
		return -EINVAL;
	const bool orphan = cq->process->gone();
	// The runtime's binding is removed while the CQ still exists, so that its number isn't bound
	// to a CQ that is gone. A failure here doesn't stop the destroy.
	if (!orphan) {
		const AccelProcReq b = proc_req(cq->process, cq->cqn);
		rpc(cq->process->fd, Msg::AccelCqUnbind, &b, sizeof(b));
	}
	/* The card's CQ is the session's: it goes in any case. */
	int ret = qor5dv_devx_obj_destroy(cq->obj);
	delete cq;
	return orphan ? kParentGone : ret;
}

namespace {

constexpr uint16_t kOpCreateQp = 0x500;
constexpr uint16_t kOpRst2Init = 0x502;
constexpr uint16_t kOpInit2Rtr = 0x503;
constexpr uint16_t kOpRtr2Rts = 0x504;
constexpr uint16_t kOp2Err = 0x507;
constexpr uint16_t kOp2Rst = 0x50a;

// Sends one QP state command. Callers fill in the opcode and the fields of their transition; the
// QP's number is added here.
int qp_cmd(zembra_qp *qp, std::vector<uint8_t> &in)
{
	std::vector<uint8_t> out(16, 0);
	// The number goes in the same place for each of these commands: bit 0x48 is byte 9, and 24
	// bits take up bytes 9 to 11.
	bits_set(in.data(), in.size(), 0x48, 24, qp->qpn);
	int ret = qor5dv_devx_general_cmd(qp->ctx, in.data(), in.size(), out.data(), out.size());
	return ret ? (errno ? -errno : -EIO) : 0;
}

} // namespace

int zembra_qp_create(zembra_process *process, struct ibv_context *ibv_ctx, const struct zembra_qp_attr *attr,
		     zembra_qp **qp)
{
	if (!process || !ibv_ctx || !attr || !attr->pd || !qp)
		return -EINVAL;
	*qp = nullptr;
	if (process->gone())
		return kParentGone;
	// Type 0 has a receive ring of its own. Type 3, the only other one accepted, has none, so its
	// depth and receive CQ are sent as 0 and its buffer starts with the send ring.
	const bool has_rq = attr->rq_type == 0;
	if (attr->transport != ZEMBRA_QP_TRANSPORT_RC || (attr->rq_type != 0 && attr->rq_type != 3) ||
	    attr->log_sq_depth > 15 || attr->log_rq_depth > 15 || attr->qp_wq_buff_daddr % 64 ||
	    attr->qp_wq_dbr_daddr % 8 || (attr->uar_id && attr->uar_id != process->uar.id))
		return -EINVAL;
	/* The receive ring (16-byte entries), then the send ring (64-byte blocks). */
	const uint64_t bytes = (has_rq ? (16ull << attr->log_rq_depth) : 0) + (64ull << attr->log_sq_depth);
	// With log_rq_depth 4 and log_sq_depth 3 the buffer needs 16 * 16 + 8 * 64 = 768 bytes. The
	// depth limits tested above keep these shifts small.
	if (!process->contains(attr->qp_wq_buff_daddr, bytes) || !process->contains(attr->qp_wq_dbr_daddr, 8))
		return -EINVAL;
	std::vector<uint8_t> in(464, 0), out(16, 0);
	set(in, 0, 16, kOpCreateQp);
	set(in, 0xe8, 24, attr->pd->handle);
	set(in, 0x109, 4, has_rq ? attr->log_rq_depth : 0);
	set(in, 0x111, 4, attr->log_sq_depth);
	set(in, 0x128, 24, process->uar.id);
	set(in, 0x4a8, 24, attr->sq_cqn);
	set(in, 0x5a8, 24, has_rq ? attr->rq_cqn : 0);
	set(in, 0x5c0, 64, attr->qp_wq_dbr_daddr - process->base);
	set(in, 0x625, 3, attr->rq_type);
	set(in, 0x743, 1, 1);
	set(in, 0x7e0, 32, process->umem_id);
	set(in, 0x800, 64, attr->qp_wq_buff_daddr - process->base);
	set(in, 0x840, 32, process->umem_id);
	set(in, 0x860, 1, 1);
	// The access mask is not part of this command. It is kept in the handle and reaches the card
	// with the RST to INIT step.
	struct qor5dv_devx_obj *obj = qor5dv_devx_obj_create(ibv_ctx, in.data(), in.size(), out.data(), out.size());
	if (!obj)
		return errno ? -errno : -EIO;
	*qp = new zembra_qp{process->shared_from_this(), ibv_ctx, obj, obj->object_id, attr->access_mask};
	return 0;
}

int zembra_qp_get_state(zembra_qp *qp, uint32_t *state)
{
	if (!qp || !state)
		return -EINVAL;
	if (qp->process->gone())
		return kParentGone;
	// The state is asked for each time and not cached, so a change the card made by itself is seen
	// as well.
	const AccelProcReq q = proc_req(qp->process, qp->qpn);
	Message reply;
	AccelU64Reply r{};
	int ret = rpc(qp->process->fd, Msg::AccelQpState, &q, sizeof(q), reply);
	if (!ret && !get(reply, r))
		ret = -EPROTO;
	if (!ret)
		*state = uint32_t(r.value);
	return ret;
}

int zembra_qp_modify(zembra_qp *qp, const struct zembra_qp_modify_attr *attr)
{
	uint32_t cur = 0;
	if (!qp || !attr)
		return -EINVAL;
	// The present state decides which steps are allowed. This call also does the check for a
	// destroyed process.
	int ret = zembra_qp_get_state(qp, &cur);
	if (ret)
		return ret;
	std::vector<uint8_t> in(272, 0);
	// A mask of 0 means "as at creation", so a caller can't use it to take all access away.
	const uint32_t access = attr->access_mask ? attr->access_mask : qp->access;
	// Error and reset are tested first because they are accepted from any state. The other moves
	// go one step at a time, RST to INIT to RTR to RTS, so a new QP needs three calls before it
	// can send.
	if (attr->next_state == ZEMBRA_QP_STATE_ERR || attr->next_state == ZEMBRA_QP_STATE_RST) {
		// These two commands have no transition fields, so the buffer shrinks to the 16 bytes of
		// the head.
		in.assign(16, 0);
		set(in, 0, 16, attr->next_state == ZEMBRA_QP_STATE_ERR ? kOp2Err : kOp2Rst);
	} else if (cur == ZEMBRA_QP_STATE_RST && attr->next_state == ZEMBRA_QP_STATE_INIT) {
		set(in, 0, 16, kOpRst2Init);
		set(in, 0x2a8, 8, attr->port ? attr->port : 1);
		set(in, 0x550, 1, (access & ZEMBRA_ACCESS_REMOTE_READ) ? 1 : 0);
		set(in, 0x551, 1, (access & ZEMBRA_ACCESS_REMOTE_WRITE) ? 1 : 0);
		set(in, 0x552, 1, (access & ZEMBRA_ACCESS_REMOTE_ATOMIC) ? 1 : 0);
	} else if (cur == ZEMBRA_QP_STATE_INIT && attr->next_state == ZEMBRA_QP_STATE_RTR) {
		set(in, 0, 16, kOpInit2Rtr);
		set(in, 0x80, 32, attr->opt_param_mask);
		set(in, 0x100, 3, attr->path_mtu);
		set(in, 0x103, 5, 30);
		set(in, 0x168, 24, attr->remote_qpn);
		set(in, 0x180, 1, attr->fl ? 1 : 0);
		set(in, 0x548, 3, attr->log_rra_max);
		set(in, 0x563, 5, attr->min_rnr_nak_timer);
	} else if (cur == ZEMBRA_QP_STATE_RTR && attr->next_state == ZEMBRA_QP_STATE_RTS) {
		set(in, 0, 16, kOpRtr2Rts);
		set(in, 0x80, 32, attr->opt_param_mask);
		set(in, 0x448, 3, attr->log_sra_max);
		set(in, 0x44d, 3, attr->retry_count);
		set(in, 0x450, 3, attr->retry_count);
	} else {
		// Reached by skipped or backward steps, such as RST straight to RTR, and by repeating the
		// present state.
		return -EINVAL;
	}
	return qp_cmd(qp, in);
}

int zembra_qp_get_qp_num(zembra_qp *qp, uint32_t *qp_num)
{
	if (!qp || !qp_num)
		return -EINVAL;
	if (qp->process->gone())
		return kParentGone;
	*qp_num = qp->qpn;
	return 0;
}

struct qor5dv_devx_obj *zembra_qp_get_object(zembra_qp *qp)
{
	return qp && !qp->process->gone() ? qp->obj : nullptr;
}

int zembra_qp_set_err_state(zembra_qp *qp)
{
	if (!qp)
		return -EINVAL;
	if (qp->process->gone())
		return kParentGone;
	// The same command zembra_qp_modify sends for the error state, but without asking for the
	// present state first.
	std::vector<uint8_t> in(16, 0);
	set(in, 0, 16, kOp2Err);
	return qp_cmd(qp, in);
}

int zembra_qp_destroy(zembra_qp *qp)
{
	if (!qp)
		return -EINVAL;
	const bool orphan = qp->process->gone();
	// The QP belongs to the verbs session, so it is destroyed even when the process is gone.
	// -ESRCH then hides this call's result.
	int ret = qor5dv_devx_obj_destroy(qp->obj);
	delete qp;
	return orphan ? kParentGone : ret;
}

/* SQs and RQs of the SF: the card's objects, rings and doorbell records in
 * the process's memory. A runtime RQ is made ready at once. */
struct zembra_sq {
	std::shared_ptr<zembra_process> process;
	struct qor5dv_devx_obj *obj = nullptr;
	uint32_t sqn = 0;
};

struct zembra_rq {
	std::shared_ptr<zembra_process> process;
	struct qor5dv_devx_obj *obj = nullptr;
	uint32_t rqn = 0;
};

namespace {

constexpr uint16_t kOpCreateSq = 0x904;
constexpr uint16_t kOpCreateRq = 0x908;
constexpr uint16_t kOpModifyRq = 0x909;
constexpr uint32_t kRqRst = 0, kRqRdy = 1, kRqErr = 3;

// Moves an RQ from one state to another. The command carries both, so `from` must be the state the
// queue is really in.
int rq_state_set(zembra_rq *rq, uint32_t from, uint32_t to)
{
	std::vector<uint8_t> in(272, 0), out(16, 0);
	set(in, 0, 16, kOpModifyRq);
	set(in, 64, 4, from);
	set(in, 72, 24, rq->rqn);
	set(in, 264, 4, to);
	if (qor5dv_devx_obj_modify(rq->obj, in.data(), in.size(), out.data(), out.size()))
		return errno ? -errno : -EIO;
	return 0;
}

} // namespace

int zembra_sq_create(zembra_process *process, struct ibv_context *ibv_ctx, const struct zembra_sq_attr *attr,
		     zembra_sq **sq)
{
	if (!process || !ibv_ctx || !attr || !attr->pd || !sq)
		return -EINVAL;
	*sq = nullptr;
	if (process->gone())
		return kParentGone;
	// The ring takes 64 bytes per entry: a depth of 6 needs 4096 bytes. The doorbell record is
	// optional here, unlike for an RQ: address 0 means none and skips the heap check. A CQ number
	// of 0 is refused.
	if (attr->log_wq_depth > 15 || attr->wq_buff_daddr % 64 || attr->dbr_daddr % 8 || !attr->cqn ||
	    !process->contains(attr->wq_buff_daddr, 64ull << attr->log_wq_depth) ||
	    (attr->dbr_daddr && !process->contains(attr->dbr_daddr, 8)) ||
	    (attr->uar_id && attr->uar_id != process->uar.id))
		return -EINVAL;
	// Without a doorbell record its address, its user memory and the flag at bit 928 must all stay
	// 0 together; with one, all three are set.
	std::vector<uint8_t> in(272, 0), out(16, 0);
	set(in, 0, 16, kOpCreateSq);
	set(in, 328, 24, attr->cqn);
	set(in, 480, 24, attr->tis_num);
	set(in, 712, 24, attr->pd->handle);
	set(in, 744, 24, process->uar.id);
	set(in, 768, 64, attr->dbr_daddr ? attr->dbr_daddr - process->base : 0);
	set(in, 908, 4, 6);
	set(in, 923, 5, attr->log_wq_depth);
	set(in, 928, 1, attr->dbr_daddr ? 1 : 0);
	set(in, 929, 1, 1);
	set(in, 960, 32, attr->dbr_daddr ? process->umem_id : 0);
	set(in, 992, 32, process->umem_id);
	set(in, 1024, 64, attr->wq_buff_daddr - process->base);
	struct qor5dv_devx_obj *obj = qor5dv_devx_obj_create(ibv_ctx, in.data(), in.size(), out.data(), out.size());
	if (!obj)
		return errno ? -errno : -EIO;
	*sq = new zembra_sq{process->shared_from_this(), obj, obj->object_id};
	return 0;
}

int zembra_sq_get_sq_num(zembra_sq *sq, uint32_t *sq_num)
{
	// Doesn't ask whether the process is gone: the number is the host's own copy and can be read
	// as long as the handle exists.
	if (!sq || !sq_num)
		return -EINVAL;
	*sq_num = sq->sqn;
	return 0;
}

struct qor5dv_devx_obj *zembra_sq_get_object(zembra_sq *sq)
{
	return sq ? sq->obj : nullptr;
}

int zembra_sq_destroy(zembra_sq *sq)
{
	if (!sq)
		return -EINVAL;
	const bool orphan = sq->process->gone();
	const int ret = qor5dv_devx_obj_destroy(sq->obj);
	delete sq;
	return orphan ? kParentGone : ret;
}

int zembra_rq_create(zembra_process *process, struct ibv_context *ibv_ctx, const struct zembra_rq_attr *attr,
		     zembra_rq **rq)
{
	if (!process || !ibv_ctx || !attr || !attr->pd || !rq)
		return -EINVAL;
	*rq = nullptr;
	if (process->gone())
		return kParentGone;
	// The stride runs from 16 bytes (4) to 32 KiB (15). A depth of 8 with stride 4 needs 1 << 12 =
	// 4096 bytes. The depth and stride tests come first, so the shift is at most 31 by the time it
	// is computed.
	if (attr->log_wq_depth > 16 || attr->log_wq_stride < 4 || attr->log_wq_stride > 15 ||
	    attr->wq_buff_daddr % 16 || attr->dbr_daddr % 8 || !attr->cqn ||
	    !process->contains(attr->wq_buff_daddr, 1ull << (attr->log_wq_depth + attr->log_wq_stride)) ||
	    !process->contains(attr->dbr_daddr, 8) || (attr->uar_id && attr->uar_id != process->uar.id))
		return -EINVAL;
	std::vector<uint8_t> in(272, 0), out(16, 0);
	set(in, 0, 16, kOpCreateRq);
	set(in, 259, 1, 1); /* VLAN stripping disabled */
	set(in, 328, 24, attr->cqn);
	set(in, 640, 4, 1); /* cyclic */
	set(in, 712, 24, attr->pd->handle);
	set(in, 768, 64, attr->dbr_daddr - process->base);
	set(in, 908, 4, attr->log_wq_stride);
	set(in, 923, 5, attr->log_wq_depth);
	set(in, 928, 1, 1);
	set(in, 929, 1, 1);
	set(in, 960, 32, process->umem_id);
	set(in, 992, 32, process->umem_id);
	set(in, 1024, 64, attr->wq_buff_daddr - process->base);
	struct qor5dv_devx_obj *obj = qor5dv_devx_obj_create(ibv_ctx, in.data(), in.size(), out.data(), out.size());
	if (!obj)
		return errno ? -errno : -EIO;
	// The handle is made before the queue is ready because rq_state_set works on it.
	auto *r = new zembra_rq{process->shared_from_this(), obj, obj->object_id};
	const int ret = rq_state_set(r, kRqRst, kRqRdy);
	// A queue that couldn't be made ready isn't handed out. The card's object and the handle both
	// go, and `*rq` stays null.
	if (ret) {
		qor5dv_devx_obj_destroy(obj);
		delete r;
		return ret;
	}
	*rq = r;
	return 0;
}

int zembra_rq_get_rq_num(zembra_rq *rq, uint32_t *rq_num)
{
	if (!rq || !rq_num)
		return -EINVAL;
	*rq_num = rq->rqn;
	return 0;
}

struct qor5dv_devx_obj *zembra_rq_get_object(zembra_rq *rq)
{
	return rq ? rq->obj : nullptr;
}

int zembra_rq_set_err_state(zembra_rq *rq)
{
	if (!rq)
		return -EINVAL;
	if (rq->process->gone())
		return kParentGone;
	// Names ready as the present state, which is where zembra_rq_create leaves the queue.
	return rq_state_set(rq, kRqRdy, kRqErr);
}

int zembra_rq_destroy(zembra_rq *rq)
{
	if (!rq)
		return -EINVAL;
	const bool orphan = rq->process->gone();
	const int ret = qor5dv_devx_obj_destroy(rq->obj);
	delete rq;
	return orphan ? kParentGone : ret;
}

int zembra_event_handler_create(zembra_process *process, const struct zembra_event_handler_attr *attr,
				zembra_event_handler **h)
{
	zembra_app_s::Func f;
	if (!process || !attr || !h || !attr->host_stub_func)
		return -EINVAL;
	*h = nullptr;
	if (process->gone())
		return kParentGone;
	if (!process->app->find(attr->host_stub_func, f))
		return -ENOENT;
	AccelHandlerReq q{};
	// Checked before the thread object is created, so a name that is too long needs no cleanup.
	if (!copy_text(q.name, sizeof(q.name), attr->name ? attr->name : ""))
		return -EINVAL;
	/* The handler's thread: a firmware thread object of the process's device, running. */
	std::vector<uint8_t> in(144, 0), out(16, 0);
	set(in, 0, 16, kOpCreateGeneralObject);
	set(in, 48, 16, kObjXkaThread);
	set(in, 468, 4, 1);
	// Made on the process's own context: the daemon is then given its handle on the same session
	// and can tie the handler to it.
	struct qor5dv_devx_obj *thread = qor5dv_devx_obj_create(process->ctx, in.data(), in.size(), out.data(), out.size());
	if (!thread)
		return errno ? -errno : -EIO;
	q.process = process->id;
	q.func = f.id;
	q.thread_handle = thread->handle;
	q.tls_daddr = attr->thread_local_storage_daddr;
	q.continuable = attr->continuable;
	q.affinity_type = attr->affinity.type;
	q.affinity_id = attr->affinity.id;
	// pack_arg fills a call request, so one serves as scratch space here and its length and bytes
	// are copied over.
	AccelCallReq packed{};
	pack_arg(f, attr->arg, packed);
	q.arg_len = packed.arg_len;
	memcpy(q.arg, packed.arg, sizeof(q.arg));
	Message reply;
	AccelU64Reply r{};
	int ret = rpc(process->fd, Msg::AccelHandlerCreate, &q, sizeof(q), reply);
	if (!ret && !get(reply, r))
		ret = -EPROTO;
	// The thread object exists without a handler at this point, so it is destroyed before
	// returning the daemon's error.
	if (ret) {
		qor5dv_devx_obj_destroy(thread);
		return ret;
	}
	*h = new zembra_event_handler{process->shared_from_this(), thread, uint32_t(r.value), f.arg_size, f.pack};
	return 0;
}

int zembra_event_handler_run(zembra_event_handler *h, uint64_t arg)
{
	if (!h)
		return -EINVAL;
	if (h->process->gone())
		return kParentGone;
	AccelHandlerReq q{};
	q.process = h->process->id;
	q.thread = h->thread_id;
	AccelCallReq packed{};
	// Only the size and the packer matter to pack_arg, so the host address and id are left empty.
	// The daemon finds the function through the handler's thread id.
	pack_arg({nullptr, 0, h->arg_size, h->pack}, arg, packed);
	q.arg_len = packed.arg_len;
	memcpy(q.arg, packed.arg, sizeof(q.arg));
	return rpc(h->process->fd, Msg::AccelHandlerRun, &q, sizeof(q));
}

int zembra_event_handler_get_thread(zembra_event_handler *h, uint32_t *thread_id)
{
	if (!h || !thread_id)
		return -EINVAL;
	if (h->process->gone())
		return kParentGone;
	*thread_id = h->thread_id;
	return 0;
}

struct qor5dv_devx_obj *zembra_event_handler_get_thread_obj(zembra_event_handler *h)
{
	return h && !h->process->gone() ? h->thread : nullptr;
}

int zembra_event_handler_destroy(zembra_event_handler *h)
{
	if (!h)
		return -EINVAL;
	/* A destroyed process stopped its handlers; the thread object is the
	 * session's and goes in any case. */
	int ret = kParentGone;
	// The handler is removed before its thread object, so that the runtime has no handler left on
	// a destroyed thread.
	if (!h->process->gone()) {
		AccelHandlerReq q{};
		q.process = h->process->id;
		q.thread = h->thread_id;
		ret = rpc(h->process->fd, Msg::AccelHandlerDestroy, &q, sizeof(q));
	}
	int dret = qor5dv_devx_obj_destroy(h->thread);
	delete h;
	// The first error wins: the thread object's result shows only if the handler's removal worked,
	// and for a destroyed process the answer is -ESRCH.
	return ret ? ret : dret;
}

// --- Execution-unit partitions ------------------------------------------------------------

int zembra_resources_create(const char *app_name, const void *bytes, size_t size, zembra_resources **res)
{
	if (!app_name || !bytes || !res || size == 0 || size > (1u << 20))
		return -EINVAL;
	*res = nullptr;
	// Copied with an explicit length, so the caller's bytes need no terminator.
	const std::string textv(static_cast<const char *>(bytes), size);
	auto r = new zembra_resources;
	// The text must name its application before any "eu" or "eug" line, and only once; other
	// orders end in -EINVAL.
	bool app_seen = false;
	size_t pos = 0;
	int ret = 0;
	// One line per turn, stopping at the first error. A last line without a newline ends at the
	// text's end, and `pos` then lies past it, which ends the loop.
	while (!ret && pos < textv.size()) {
		size_t end = textv.find('\n', pos);
		if (end == std::string::npos)
			end = textv.size();
		std::string line = textv.substr(pos, end - pos);
		pos = end + 1;
		// Everything from a '#' on is dropped, so a comment may follow an entry on the same line.
		if (size_t hash = line.find('#'); hash != std::string::npos)
			line.resize(hash);
		std::vector<std::string> words;
		size_t i = 0;
		// Splits at white space of any kind, so tabs, repeated blanks and a carriage return at the
		// line's end do no harm.
		while (i < line.size()) {
			while (i < line.size() && isspace((unsigned char)line[i]))
				i++;
			size_t j = i;
			while (j < line.size() && !isspace((unsigned char)line[j]))
				j++;
			if (j > i)
				words.push_back(line.substr(i, j - i));
			i = j;
		}
		if (words.empty())
			continue;
		// Accepts plain decimal digits up to `max`. The limit of 5 characters keeps std::stoul
		// from throwing on a huge number. "007" gives 7, while "256" with a maximum of 255 and
		// "-1" are refused.
		auto number = [](const std::string &w, uint32_t max, uint32_t &out) {
			if (w.empty() || w.size() > 5 || !std::all_of(w.begin(), w.end(), ::isdigit))
				return false;
			out = uint32_t(std::stoul(w));
			return out <= max;
		};
		uint32_t v = 0;
		if (words[0] == "app" && words.size() == 2 && !app_seen) {
			app_seen = true;
			// A text written for another application gives -ENOENT, which callers can tell from
			// the -EINVAL of a malformed one.
			if (words[1] != app_name)
				ret = -ENOENT;
		} else if (words[0] == "eu" && words.size() == 2 && app_seen && number(words[1], 255, v)) {
			r->eus.push_back(v);
		} else if (words[0] == "eug" && words.size() >= 3 && app_seen && number(words[1], 255, v)) {
			// The group's number was read by the condition above; this checks its members. "eug 1
			// 4 5" adds one group and leaves the unit list alone.
			for (size_t k = 2; k < words.size() && !ret; k++)
				if (!number(words[k], 255, v))
					ret = -EINVAL;
			r->eugs++;
		} else {
			// Catches unknown words, a wrong number of words, numbers out of range, a second "app"
			// line and entries ahead of the first.
			ret = -EINVAL;
		}
	}
	// A text that is blank or holds only comments passes the loop without an error, so the missing
	// "app" line is caught here.
	if (!ret && !app_seen)
		ret = -EINVAL;
	if (ret) {
		delete r;
		return ret;
	}
	*res = r;
	return 0;
}

int zembra_resources_get_eus_num(zembra_resources *res, uint32_t *num)
{
	if (!res || !num)
		return -EINVAL;
	*num = uint32_t(res->eus.size());
	return 0;
}

int zembra_resources_get_eus(zembra_resources *res, uint32_t *eus, uint32_t max)
{
	if (!res || (!eus && max))
		return -EINVAL;
	// Copies the smaller of the two counts: with 3 units and max 2, the first two in file order.
	// The number copied isn't reported, so callers ask zembra_resources_get_eus_num first. A null
	// array is accepted when `max` is 0.
	std::copy_n(res->eus.begin(), std::min<size_t>(max, res->eus.size()), eus);
	return 0;
}

int zembra_resources_get_eugs_num(zembra_resources *res, uint32_t *num)
{
	if (!res || !num)
		return -EINVAL;
	*num = res->eugs;
	return 0;
}

int zembra_resources_destroy(zembra_resources *res)
{
	if (!res)
		return -EINVAL;
	delete res;
	return 0;
}

// --- Errors and dumps -----------------------------------------------------------------------

int zembra_err_status_get(zembra_process *process)
{
	if (!process)
		return -EINVAL;
	if (process->gone())
		return kParentGone;
	const AccelProcReq q = proc_req(process);
	Message reply;
	AccelU64Reply r{};
	// The status and the error codes share the return value, so failures must be negative. Any
	// failed request or short reply becomes -ENOTCONN, whatever the daemon's own code was.
	if (rpc(process->fd, Msg::AccelErrStatus, &q, sizeof(q), reply) || !get(reply, r))
		return -ENOTCONN;
	return int(r.value);
}

int zembra_coredump_create(zembra_process *process, const char *path)
{
	return dump(process, kAccelDumpCore, path);
}

int zembra_crash_data(zembra_process *process, const char *path)
{
	// Tested before the suffix is added: building a string from null is undefined, and an empty
	// path would become ".crash" and pass the check in dump.
	if (!path || !*path)
		return -EINVAL;
	// The temporary string lives until dump has returned, so the pointer taken from it stays valid
	// throughout the call.
	return dump(process, kAccelDumpCrash, (std::string(path) + ".crash").c_str());
}

} // extern "C"
