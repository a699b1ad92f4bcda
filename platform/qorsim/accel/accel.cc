/*
 * Simulates the card's accelerator: device programs are loaded as host shared objects and their
 * functions run on host threads over a 64 MiB heap per process. Requests enter through the table
 * at the end, AccelMsgs finds the session's process, and Accel does the work. Device code is
 * started in three ways here: a blocking call, the workers of a command queue, and event handlers
 * that CQ entries wake on their units. Accel::mu_ guards the lists and injected faults, a
 * process's mu its memory, keys and queues, its sched_mu the handlers and bindings. Threads are
 * joined before a process's keys are removed.
 */
#include "accel/accel.h"

#include <dlfcn.h>
#include <endian.h>
#include <link.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "firmware/fw.h"
#include "kernel/kernel.h"
#include "zembra/zembra_dump.h"

namespace qorsim {

namespace {

constexpr uint64_t kHeapBytes = 64ull << 20;
// Both the least alignment and the step of allocation sizes: a request for 100 bytes takes 128.
constexpr uint64_t kHeapAlign = 64;
constexpr size_t kMaxProcessesPerSession = 64;
constexpr size_t kMaxApps = 256;
constexpr size_t kMaxFuncsPerApp = 1024;
constexpr size_t kMaxMkeysPerProcess = 4096;
constexpr size_t kMaxCmdqsPerProcess = 64;
constexpr size_t kMaxQueuedTasks = 65536;
constexpr uint8_t kMkeyVariant = 0x7a;
constexpr const char *kProgramsEnv = "QORSIM_DEVICE_PROGRAMS";
constexpr uint16_t kEmRiscv = 243;
constexpr uint16_t kObjXkaThread = 0x2b;
constexpr uint16_t kObjEmulatedDevEq = 0x49;
constexpr size_t kMaxHandlersPerProcess = 4096;
// Handlers without a unit of their own share kSharedUnits units numbered from
// kSharedUnitBase (above every unit of the card).
constexpr uint32_t kSharedUnits = 4;
constexpr uint32_t kSharedUnitBase = 1u << 24;
// Units (threads) a process may run handlers on; a unit's thread stays until
// the process goes.
constexpr size_t kMaxUnitsPerProcess = 1024;

// A NUL-terminated text of at most `n` bytes, or false.
bool text(const char *field, size_t n, std::string &out)
{
	// A field filled to its last byte without a NUL is refused rather than cut, so request arrays
	// of fixed size can be passed as they came.
	const void *nul = memchr(field, 0, n);
	if (!nul)
		return false;
	out.assign(field, static_cast<const char *>(nul));
	return true;
}

// A program name is a file name of the programs' directories: letters,
// digits, '_', '-' and '.', not starting with '.'.
bool program_name_ok(const std::string &name)
{
	if (name.empty() || name[0] == '.')
		return false;
	// '/' is not among the allowed characters, so the path app_create() builds from a directory,
	// the name and ".so" names a file directly in that directory.
	return std::all_of(name.begin(), name.end(),
			   [](char c) { return isalnum((unsigned char)c) || c == '_' || c == '-' || c == '.'; });
}

template <typename T>
void put(std::vector<uint8_t> &r, const T &v)
{
	append(r, v);
}

// Copies between device memory and the daemon's own buffers as the card's
// DMA does: device threads may be writing the same bytes at that moment, which
// is no race of the daemon's (hence not instrumented for the thread checker).
#if defined(__SANITIZE_THREAD__)
#define ACCEL_DMA __attribute__((no_sanitize("thread"), noinline))
#else
#define ACCEL_DMA
#endif
ACCEL_DMA void dma_copy(void *dst, const void *src, size_t n)
{
#if defined(__SANITIZE_THREAD__)
	// The volatile byte loop keeps the compiler from turning the copy into a memcpy call, which
	// the thread checker would intercept even when called from an uninstrumented function.
	volatile uint8_t *d = static_cast<volatile uint8_t *>(dst);
	const volatile uint8_t *p = static_cast<const volatile uint8_t *>(src);
	for (size_t i = 0; i < n; i++)
		d[i] = p[i];
#else
	memcpy(dst, src, n);
#endif
}

ACCEL_DMA void dma_fill(void *dst, uint8_t v, size_t n)
{
#if defined(__SANITIZE_THREAD__)
	volatile uint8_t *d = static_cast<volatile uint8_t *>(dst);
	for (size_t i = 0; i < n; i++)
		d[i] = v;
#else
	memset(dst, v, n);
#endif
}

// Whether `sym` lies in the object loaded as `dl` (not in a library it needs).
bool in_object(void *dl, void *sym)
{
	// dlsym() also searches the libraries an object depends on, so a libc name such as "malloc"
	// would be found through a program's handle. The base address of the object that holds the
	// symbol is therefore compared with the load address of `dl`; the two agree for a shared
	// object linked at address 0.
	struct link_map *lm = nullptr;
	Dl_info info;
	if (dlinfo(dl, RTLD_DI_LINKMAP, &lm) != 0 || !lm || !dladdr(sym, &info))
		return false;
	return reinterpret_cast<uintptr_t>(info.dli_fbase) == lm->l_addr;
}

} // namespace

// Runs when the last reference goes. A process holds one in its `app`, so the program's code stays
// mapped while that process exists, even after the application was destroyed.
AccelApp::~AccelApp()
{
	if (dl)
		dlclose(dl);
}

// Ids start at 1: id 1 is funcs[0], and 0 is refused. The entry is copied out under the lock
// because a later registration may reallocate the vector.
bool AccelApp::func(uint32_t id, AccelFunc &out)
{
	std::lock_guard<std::mutex> lk(mu);
	if (id == 0 || id > funcs.size())
		return false;
	out = funcs[id - 1];
	return true;
}

Accel::Accel(Card &card) : card_(card) {}

// The processes are moved out under mu_ and destroyed after it is released, since
// destroy_process() joins threads and takes Card::mu. The caller must therefore not hold Card::mu.
Accel::~Accel()
{
	std::map<uint32_t, std::shared_ptr<AccelProcess>> procs;
	{
		std::lock_guard<std::mutex> lk(mu_);
		procs.swap(procs_);
	}
	for (auto &[id, p] : procs)
		destroy_process(p);
}

// The owner is not compared here. func_register() and app_hw_model() do that themselves, while
// process_create() takes an application of another session, as applications are made on a
// connection of their own.
std::shared_ptr<AccelApp> Accel::app(uint32_t id)
{
	std::lock_guard<std::mutex> lk(mu_);
	auto it = apps_.find(id);
	return it == apps_.end() ? nullptr : it->second;
}

// Another session's process gives null just like an unknown id, so the caller can't tell the two
// apart.
std::shared_ptr<AccelProcess> Accel::process(Session &s, uint32_t id)
{
	std::lock_guard<std::mutex> lk(mu_);
	auto it = procs_.find(id);
	return it == procs_.end() || it->second->owner != &s ? nullptr : it->second;
}

// The references keep the processes alive after mu_ is released, so callers can take the
// per-process locks without holding mu_.
std::vector<std::shared_ptr<AccelProcess>> Accel::processes()
{
	std::lock_guard<std::mutex> lk(mu_);
	std::vector<std::shared_ptr<AccelProcess>> procs;
	for (const auto &[id, p] : procs_)
		procs.push_back(p);
	return procs;
}

// Looks for the QP among those built on the heaps of the live processes and moves it to the error
// state under its own lock. A QP elsewhere on the card gives -ENOENT.
int Accel::qp_error(uint32_t qpn)
{
	for (const auto &p : processes()) {
		if (!p->owner)
			continue;
		for (const auto &qp : card_.queues.qps_on_umem(*p->owner, p->umem_id))
			if (qp->qpn == qpn) {
				std::lock_guard<std::mutex> lk(qp->mu);
				qp_set_state(card_, *qp, QpState::Err);
				return 0;
			}
	}
	return -ENOENT;
}

std::vector<AccelTableRow> Accel::table()
{
	std::vector<AccelTableRow> rows;
	for (const auto &p : processes()) {
		{
			// Covers the handlers alone; it is released before the QP locks below are taken, so
			// the two are not nested.
			std::lock_guard<std::mutex> lk(p->sched_mu);
			for (const auto &[thread, h] : p->handlers) {
				AccelTableRow r{};
				r.kind = kAccelRowHandler;
				r.process = p->id;
				r.id = thread;
				r.value = h->eu;
				r.flags = h->started ? uint32_t(kAccelRowStarted) : 0u;
				snprintf(r.name, sizeof(r.name), "%s", h->name.c_str());
				rows.push_back(r);
			}
		}
		if (!p->owner)
			continue;
		for (const auto &qp : card_.queues.qps_on_umem(*p->owner, p->umem_id)) {
			AccelTableRow r{};
			r.kind = kAccelRowQp;
			r.process = p->id;
			r.id = qp->qpn;
			std::lock_guard<std::mutex> lk(qp->mu);
			r.value = uint32_t(qp->state);
			r.remote = qp->remote_qpn;
			r.flags = qp->force_loopback ? uint32_t(kAccelRowLoopback) : 0u;
			rows.push_back(r);
		}
	}
	return rows;
}

// Sums over the processes that still exist, so the total drops when one of them is destroyed.
uint64_t Accel::runs(const std::string &name)
{
	uint64_t n = 0;
	for (const auto &p : processes()) {
		std::lock_guard<std::mutex> lk(p->mu);
		const auto it = p->runs.find(name);
		if (it != p->runs.end())
			n += it->second;
	}
	return n;
}

int Accel::add_fault(const AccelFaultSpec &f)
{
	// This and hold_cmdqs() come before the lock below because both take mu_ themselves, and a
	// std::mutex can't be locked twice by one thread.
	if (f.kind == kAccelFaultQpError)
		return qp_error(f.qpn);
	// A clear passes false and so releases held queues as well; its other effects follow in the
	// switch.
	if (f.kind == kAccelFaultHoldCmdq || f.kind == kAccelFaultReleaseCmdq || f.kind == kAccelFaultClear)
		hold_cmdqs(f.kind == kAccelFaultHoldCmdq);
	std::lock_guard<std::mutex> lk(mu_);
	switch (f.kind) {
	case kAccelFaultHoldCmdq:
	case kAccelFaultReleaseCmdq:
		return 0;
	case kAccelFaultTaskAdd:
	case kAccelFaultVersion:
	case kAccelFaultProcess:
		// The new count replaces what was left of an earlier one. A count of 0 is refused;
		// kAccelFaultClear is the way to take a fault back.
		if (!f.count)
			return -EINVAL;
		(f.kind == kAccelFaultTaskAdd	? refuse_tasks_
		 : f.kind == kAccelFaultVersion ? refuse_versions_
						: fail_processes_) = f.count;
		return 0;
	case kAccelFaultAlloc:
		if (!f.count)
			return -EINVAL;
		// With skip 2 and count 1, two allocations pass, the third fails and the fourth passes
		// again.
		fail_allocs_ = f.count;
		skip_allocs_ = f.skip;
		return 0;
	case kAccelFaultUnpack: {
		std::string name;
		if (!f.count || !text(f.name, sizeof(f.name), name) || name.empty())
			return -EINVAL;
		refuse_unpack_.push_back({name, f.count});
		return 0;
	}
	case kAccelFaultClear:
		fail_allocs_ = skip_allocs_ = fail_processes_ = 0;
		refuse_unpack_.clear();
		refuse_tasks_ = refuse_versions_ = 0;
		return 0;
	default:
		return -EINVAL;
	}
}

// Sets the flag that cmdq_create() copies into new queues, then updates the existing ones. The
// locks are taken one after the other, from the list to the process to the queue, with none held
// while waiting for the next.
void Accel::hold_cmdqs(bool hold)
{
	std::vector<std::shared_ptr<AccelProcess>> procs;
	{
		std::lock_guard<std::mutex> lk(mu_);
		hold_cmdqs_ = hold;
		for (const auto &[id, p] : procs_)
			procs.push_back(p);
	}
	for (const auto &p : procs) {
		std::vector<std::shared_ptr<AccelCmdq>> queues;
		{
			std::lock_guard<std::mutex> lk(p->mu);
			for (const auto &[id, q] : p->cmdqs)
				queues.push_back(q);
		}
		for (const auto &q : queues) {
			{
				std::lock_guard<std::mutex> lk(q->mu);
				q->held = hold;
			}
			// On release the workers must be woken, as the tasks queued meanwhile gave them no
			// chance to run. On hold the wake does nothing, since they check the condition again;
			// a task already running ends normally.
			q->cv.notify_all();
		}
	}
}

bool Accel::take_task_refusal()
{
	std::lock_guard<std::mutex> lk(mu_);
	if (!refuse_tasks_)
		return false;
	refuse_tasks_--;
	return true;
}

// The top byte of the version is the major number and the next one the minor: 0x190a0000 passes,
// 0x190b0000 does not, and the low 16 bits are ignored. An injected refusal is used up first,
// whatever the version.
bool Accel::version_check(uint32_t version)
{
	{
		std::lock_guard<std::mutex> lk(mu_);
		if (refuse_versions_) {
			refuse_versions_--;
			return false;
		}
	}
	/* The runtime serves SDK 25 up to minor 10. */
	return (version >> 24) == 0x19 && ((version >> 16) & 0xff) <= 0x0a;
}

void Accel::census(std::vector<CensusRow> &rows)
{
	// Device name to kind to count: processes of several sessions on one device add up in one row
	// per kind.
	std::map<std::string, std::map<uint32_t, uint32_t>> all;
	std::vector<std::shared_ptr<AccelProcess>> procs;
	{
		std::lock_guard<std::mutex> lk(mu_);
		for (const auto &[id, p] : procs_)
			procs.push_back(p);
	}
	for (const auto &p : procs) {
		if (!p->owner || !p->owner->device)
			continue;
		auto &d = all[p->owner->device->name];
		d[kCensusAccelProcesses]++;
		{
			std::lock_guard<std::mutex> lk(p->mu);
			d[kCensusAccelAllocs] += uint32_t(p->allocs.size());
			d[kCensusAccelKeys] += uint32_t(p->mkeys.size());
		}
		{
			std::lock_guard<std::mutex> lk(p->sched_mu);
			d[kCensusAccelHandlers] += uint32_t(p->handlers.size());
		}
		d[kCensusAccelCqs] += uint32_t(card_.queues.cq_count_on_umem(*p->owner, p->umem_id));
		d[kCensusAccelQps] += uint32_t(card_.queues.qp_count_on_umem(*p->owner, p->umem_id));
	}
	for (const auto &[dev, kinds] : all)
		for (const auto &[kind, count] : kinds) {
			// Kinds with nothing live give no row, so a missing row means zero.
			if (!count)
				continue;
			CensusRow row{};
			snprintf(row.device, sizeof(row.device), "%s", dev.c_str());
			row.kind = kind;
			row.live = count;
			rows.push_back(row);
		}
}

// --- Applications --------------------------------------------------------

int Accel::app_create(Session &s, const AccelAppCreateReq &q, std::vector<uint8_t> &reply)
{
	std::string name;
	if (!text(q.name, sizeof(q.name), name) || !program_name_ok(name))
		return -EINVAL;
	// The image is only checked, and only when its size is not 0; what gets loaded is the host
	// build of the program found by name below.
	if (q.image_size) {
		/* The image is the card's: a little-endian 64-bit RISC-V ELF. */
		const uint8_t *h = q.elf_header;
		// The machine number is at bytes 18 and 19, low byte first: f3 00 gives 243. Byte 4 is the
		// ELF class, 2 for 64 bits, and byte 5 the byte order, 1 for little-endian.
		const uint16_t machine = uint16_t(h[18] | h[19] << 8);
		if (q.image_size < sizeof(q.elf_header) || memcmp(h, "\x7f" "ELF", 4) != 0 || h[4] != 2 || h[5] != 1 ||
		    machine != kEmRiscv)
			return -ENOEXEC;
	}
	const char *dirs = getenv(kProgramsEnv);
	void *dl = nullptr;
	std::string list = dirs ? dirs : "";
	size_t pos = 0;
	// Walks the ':'-separated list and stops at the first program that loads. "/a::/b" gives "/a",
	// an empty entry that is skipped, and "/b". With the variable unset the list is empty, so one
	// pass finds nothing and -ENOENT follows.
	while (!dl && pos <= list.size()) {
		size_t end = list.find(':', pos);
		if (end == std::string::npos)
			end = list.size();
		const std::string dir = list.substr(pos, end - pos);
		pos = end + 1;
		if (dir.empty())
			continue;
		const std::string path = dir + "/" + name + ".so";
		if (access(path.c_str(), R_OK) == 0) {
			// RTLD_NOW makes a missing symbol fail here rather than in the middle of a run, and
			// RTLD_LOCAL keeps equal names in several programs apart. A file that fails to load is
			// logged and the search goes on.
			dl = dlopen(path.c_str(), RTLD_NOW | RTLD_LOCAL);
			if (!dl)
				fprintf(stderr, "qorsimd: device program %s: %s\n", path.c_str(), dlerror());
		}
	}
	if (!dl)
		return -ENOENT;
	auto a = std::make_shared<AccelApp>();
	a->name = name;
	a->owner = &s;
	a->dl = dl;
	std::lock_guard<std::mutex> lk(mu_);
	// On refusal `a` holds the last reference, so its destructor unloads the program.
	if (apps_.size() >= kMaxApps)
		return -ENOMEM;
	a->id = next_app_++;
	apps_[a->id] = a;
	put(reply, AccelAppReply{a->id, 0});
	return 0;
}

int Accel::func_register(Session &s, const AccelFuncRegisterReq &q, std::vector<uint8_t> &reply)
{
	auto a = app(q.app);
	if (!a || a->owner != &s)
		return -ENOENT;
	AccelFunc f;
	if (!text(q.name, sizeof(q.name), f.name) || !text(q.unpack, sizeof(q.unpack), f.unpack) || f.name.empty() ||
	    f.unpack.empty() || q.arg_size == 0 || q.arg_size > kAccelMaxArg)
		return -EINVAL;
	f.arg_size = q.arg_size;
	{
		std::lock_guard<std::mutex> lk(mu_);
		// A match uses up one of the rule's refusals and answers as a missing symbol would. The
		// rule goes at 0, and the erase is followed by a return because it invalidates the
		// iterator.
		for (auto it = refuse_unpack_.begin(); it != refuse_unpack_.end(); ++it)
			if (it->name == f.unpack) {
				if (--it->count == 0)
					refuse_unpack_.erase(it);
				return -ENOENT;
			}
	}
	void *sym = dlsym(a->dl, f.unpack.c_str());
	if (!sym || !in_object(a->dl, sym))
		return -ENOENT;
	f.fn = reinterpret_cast<zembra_dev_unpack_t>(sym);
	std::lock_guard<std::mutex> lk(a->mu);
	if (a->funcs.size() >= kMaxFuncsPerApp)
		return -ENOMEM;
	a->funcs.push_back(f);
	// The size after the push is the id: the first function gets 1, which func() maps back to
	// index 0.
	put(reply, AccelFuncReply{uint32_t(a->funcs.size()), 0});
	return 0;
}

// --- Processes -----------------------------------------------------------

int Accel::process_create(Session &s, const AccelProcessCreateReq &q, std::vector<uint8_t> &reply)
{
	auto p = std::make_shared<AccelProcess>();
	if (!text(q.name, sizeof(q.name), p->name) || q.en_pcc != 0)
		return -EINVAL;
	/* Runs under Card::mu: the session's PDs. */
	if (!has_pd(s, q.pdn))
		return -EINVAL;
	{
		std::lock_guard<std::mutex> lk(mu_);
		// Checked after the name and PD but before the application, so a request with an unknown
		// application still uses up one injected failure.
		if (fail_processes_) {
			fail_processes_--;
			return -ENOMEM;
		}
	}
	p->app = app(q.app);
	if (!p->app)
		return -ENOENT;
	// The mapping is shared: the process, the umem and the keys made over it refer to the same
	// heap.
	p->heap = create_guarded_memory("qorsim-accel-heap", kHeapBytes, p->heap_guards);
	if (!p->heap)
		return -ENOMEM;
	p->card = &card_;
	p->owner = &s;
	p->vhca_id = s.device->vhca_id;
	p->pdn = q.pdn;
	// Device addresses are the daemon's own addresses of the mapping. That is why a daddr can be
	// cast to a pointer once contains() has accepted its range.
	p->base = reinterpret_cast<uintptr_t>(p->heap->base);
	p->size = kHeapBytes;
	// The heap starts as one free range. From here on a byte of it is in free_ranges or in allocs,
	// not in both.
	p->free_ranges[p->base] = p->size;
	/* The heap as user memory of the session: the runtime's CQs and QPs
	 * live in device memory (Card::mu is held). */
	Umem u;
	u.owner = &s;
	u.pid = getpid();
	u.addr = p->base;
	u.size = p->size;
	u.access = 1;
	u.map = p->heap;
	Umem *um = card_.memory.add_umem(std::move(u));
	if (!um)
		return -ENOMEM;
	p->umem_id = um->id;
	std::lock_guard<std::mutex> lk(mu_);
	size_t mine = 0;
	for (auto &[id, other] : procs_)
		mine += other->owner == &s;
	// The umem is already registered at this point, so this path has to remove it again. The
	// process gets its id and becomes visible to other requests only after the check.
	if (mine >= kMaxProcessesPerSession) {
		card_.memory.remove_umem(p->umem_id);
		return -ENOMEM;
	}
	p->id = next_proc_++;
	procs_[p->id] = p;
	put(reply, AccelProcessReply{p->id, p->vhca_id, p->base, p->size, p->umem_id, 0});
	return 0;
}

// A task in progress ends first, while tasks still queued are dropped, because workers look at
// `stop` before they take one. The flag is set under the queue's lock so that a worker about to
// wait can't miss it. The call blocks until the workers have ended, so the caller must hold no
// lock they need.
void Accel::cmdq_stop(AccelCmdq &q)
{
	{
		std::lock_guard<std::mutex> lk(q.mu);
		q.stop = true;
	}
	q.cv.notify_all();
	for (auto &w : q.workers)
		if (w.joinable())
			w.join();
	q.workers.clear();
}

// Ends all device code of the process, then removes what it had on the card. The caller has
// already taken it out of procs_ and must not hold Card::mu, which is locked near the end.
void Accel::destroy_process(const std::shared_ptr<AccelProcess> &p)
{
	std::map<uint32_t, std::shared_ptr<AccelCmdq>> queues;
	std::vector<uint32_t> keys;
	{
		// Moving both lists out lets the joins and the key removal below run without the process
		// lock.
		std::lock_guard<std::mutex> lk(p->mu);
		queues.swap(p->cmdqs);
		keys.swap(p->mkeys);
	}
	for (auto &[id, q] : queues)
		cmdq_stop(*q);
	std::map<uint32_t, std::unique_ptr<AccelProcess::Eu>> eus;
	{
		std::lock_guard<std::mutex> lk(p->sched_mu);
		// Once this is set, handler_create() refuses, so `eus` gains no more units and can be
		// walked without the lock below. The joins need the lock free, since eu_loop() takes it
		// again after a run.
		p->eu_stop = true;
		for (auto &[id, h] : p->handlers)
			h->dead = true;
		for (auto &[id, eu] : p->eus)
			eu->cv.notify_all();
	}
	// Wakes handler_destroy() calls that wait for a run to end; their condition accepts eu_stop
	// too.
	p->sched_cv.notify_all();
	for (auto &[id, eu] : p->eus)
		eu->thread.join();
	{
		std::lock_guard<std::mutex> lk(p->sched_mu);
		eus.swap(p->eus);
	}
	std::lock_guard<std::mutex> lk(card_.mu);
	// Keys go after the threads have ended, so no device code of this process is left that could
	// still use them.
	for (uint32_t k : keys)
		card_.memory.remove_key(k);
	/* CQs and QPs still built on the heap keep it until their session ends. */
	if (Umem *u = card_.memory.find_umem(p->umem_id); u && u->users == 0)
		card_.memory.remove_umem(p->umem_id);
}

// --- Event handlers -------------------------------------------------------------

namespace {

// An execution unit of a process: runs its handlers that have work, one run
// at a time.
void eu_loop(AccelProcess *p, AccelProcess::Eu *eu)
{
	// Lives as long as the unit, so its state carries over from run to run; the thread-local
	// address is set anew for each.
	AccelThread t;
	std::unique_lock<std::mutex> lk(p->sched_mu);
	for (;;) {
		eu->cv.wait(lk, [&] { return p->eu_stop || !eu->runq.empty(); });
		if (p->eu_stop)
			return;
		std::shared_ptr<AccelHandler> h = eu->runq.front();
		eu->runq.pop_front();
		h->queued = false;
		// A handler destroyed while it was queued is dropped here; the reference held by the queue
		// kept the object valid until now.
		if (h->dead || !h->started)
			continue;
		h->running = true;
		// One run answers one event. The count may already be 0 when the run comes from a
		// retrigger.
		if (h->pending)
			h->pending--;
		uint8_t arg[kAccelMaxArg];
		// The argument is copied under the lock because handler_run() may replace it while the
		// function is running.
		memcpy(arg, h->arg, sizeof(arg));
		t.rt.tls = h->tls;
		// Released for the run, so that events can be raised and other handlers scheduled
		// meanwhile; accel_raise_cq() takes this same lock.
		lk.unlock();
		AccelFunc f;
		uint64_t result = 0;
		int end = ZEMBRA_DEV_END_RETURN;
		if (p->app->func(h->func, f))
			end = accel_run(*p, t, f, arg, result);
		lk.lock();
		h->running = false;
		h->runs++;
		/* Retrigger: again at once; otherwise at the next event. */
		const bool again = !h->dead && h->started && (end == ZEMBRA_DEV_END_RETRIGGER || h->pending > 0);
		// An event that came during the run only raised `pending`, as schedule() skips a running
		// handler, so it is picked up here. With 3 events pending, the first run leaves 2 and the
		// handler is queued again until none is left. Going to the back of the queue gives the
		// unit's other handlers their turn.
		if (again) {
			h->queued = true;
			eu->runq.push_back(h);
		}
		// handler_destroy() may be waiting for `running` to clear.
		p->sched_cv.notify_all();
	}
}

// Queues the handler when it has work and is neither queued nor running
// (sched_mu held).
void schedule(AccelProcess &p, AccelHandler &h, const std::shared_ptr<AccelHandler> &ref)
{
	auto eu = p.eus.find(h.eu);
	// `queued` and `running` keep a handler in the queue at most once and off it during its run,
	// so its runs don't overlap. Events that come before the start stay in `pending` and are
	// served once handler_run() sets `started`.
	if (h.started && !h.dead && !h.queued && !h.running && h.pending && eu != p.eus.end()) {
		h.queued = true;
		eu->second->runq.push_back(ref);
		eu->second->cv.notify_one();
	}
}

} // namespace

// Creates the handler stopped; handler_run() starts it. Its id is that of the session's thread
// object, so one object carries at most one handler per process, and a CQ binding names the
// handler by the same id.
int Accel::handler_create(Session &s, const std::shared_ptr<AccelProcess> &p, const AccelHandlerReq &q, uint64_t &id)
{
	AccelFunc f;
	auto h = std::make_shared<AccelHandler>();
	if (!p->app->func(q.func, f))
		return -ENOENT;
	if (!text(q.name, sizeof(q.name), h->name) || q.arg_len != f.arg_size || q.affinity_type > 2 ||
	    (q.tls_daddr && !p->contains(q.tls_daddr, 1)))
		return -EINVAL;
	/* Runs under Card::mu: the thread object must be the session's. */
	Object *thread = card_.find_object(q.thread_handle);
	if (!thread || thread->owner != &s || thread->obj_type != kObjXkaThread)
		return -EINVAL;
	h->thread = thread->id;
	h->func = q.func;
	h->tls = q.tls_daddr;
	// arg_len equals the function's arg_size, which func_register() limits to kAccelMaxArg, so the
	// copy fits the array.
	memcpy(h->arg, q.arg, q.arg_len);
	std::lock_guard<std::mutex> lk(p->sched_mu);
	// Under sched_mu this check and the insertion are one step against destroy_process(), which
	// sets the flag under the same lock.
	if (p->eu_stop)
		return -ENOENT;
	if (p->handlers.count(h->thread))
		return -EEXIST;
	if (p->handlers.size() >= kMaxHandlersPerProcess)
		return -ENOMEM;
	/* A handler bound to a unit runs there; the others share a few units
	 * numbered above the card's. */
	h->eu = q.affinity_type == 1 ? q.affinity_id : kSharedUnitBase + h->thread % kSharedUnits;
	// Ids from the shared range are refused, so a bound handler can't land on a shared unit.
	if (q.affinity_type == 1 && q.affinity_id >= kSharedUnitBase)
		return -EINVAL;
	if (!p->eus.count(h->eu) && p->eus.size() >= kMaxUnitsPerProcess)
		return -ENOMEM;
	auto &eu = p->eus[h->eu];
	// The unit's thread is started with its first handler. It blocks at once on sched_mu, held
	// here, so it sees the handler fully entered. The raw pointers stay valid because
	// destroy_process() joins the thread before it gives up the process.
	if (!eu) {
		eu = std::make_unique<AccelProcess::Eu>();
		eu->thread = std::thread(eu_loop, p.get(), eu.get());
	}
	p->handlers[h->thread] = h;
	id = h->thread;
	return 0;
}

// May be called again on a started handler: the new argument counts from the next run, as one in
// progress works on its own copy. Without a pending event nothing is queued yet.
int Accel::handler_run(AccelProcess &p, const AccelHandlerReq &q)
{
	std::lock_guard<std::mutex> lk(p.sched_mu);
	auto it = p.handlers.find(q.thread);
	if (it == p.handlers.end())
		return -ENOENT;
	AccelHandler &h = *it->second;
	AccelFunc f;
	if (!p.app->func(h.func, f) || q.arg_len != f.arg_size)
		return -EINVAL;
	memcpy(h.arg, q.arg, q.arg_len);
	h.started = true;
	schedule(p, h, it->second);
	return 0;
}

int Accel::handler_destroy(AccelProcess &p, uint32_t thread)
{
	std::unique_lock<std::mutex> lk(p.sched_mu);
	auto it = p.handlers.find(thread);
	if (it == p.handlers.end())
		return -ENOENT;
	std::shared_ptr<AccelHandler> h = it->second;
	// Set before the wait, so that the run in progress is not followed by another and a queued one
	// is dropped by eu_loop(). The handler leaves the map as well, so new events no longer find
	// it.
	h->dead = true;
	p.handlers.erase(it);
	/* A run in progress ends first. */
	p.sched_cv.wait(lk, [&] { return !h->running || p.eu_stop; });
	return 0;
}

int Accel::cq_bind(Session &s, const std::shared_ptr<AccelProcess> &proc, const AccelProcReq &q)
{
	AccelProcess &p = *proc;
	/* Runs under Card::mu: a CQ the session made by firmware command, or one
	 * a function the process's UAR is extended to made over its memory. */
	Cq *cq = card_.queues.find_cq(q.obj);
	// Verbs CQs and CQs without an owner are refused. One of another session passes only where the
	// UAR extension allows it.
	if (!cq || cq->verbs || !cq->owner || (cq->owner != &s && !card_.uar_ext.allows(&s, *cq->owner)))
		return -EINVAL;
	// `a` is the kind of binding and `b` its target: a handler's thread id, or the object id of an
	// emulated device's EQ. The function and vector are filled in below for the latter.
	AccelCqBinding b{uint32_t(q.a), uint32_t(q.b)};
	if (b.type == kAccelCqEmulatedEq) {
		/* The emulated device's EQ, or an alias of it: its function's vector. */
		const Object *eq = card_.find_object(kObjEmulatedDevEq, b.target);
		if (eq && eq->alias_of)
			eq = card_.find_object(eq->alias_of);
		if (!eq || !emulated_dev_eq_vector(card_, *eq, b.vhca_id, b.vector))
			return -EINVAL;
	} else if (b.type != kAccelCqThread && b.type != kAccelCqPlain) {
		return -EINVAL;
	}
	{
		std::lock_guard<std::mutex> lk(p.sched_mu);
		if (b.type == kAccelCqThread && !p.handlers.count(b.target))
			return -EINVAL;
		// emplace() leaves an existing binding untouched, so a CQ has at most one per process and
		// must be unbound before it is bound anew.
		if (!p.cq_binds.emplace(q.obj, b).second)
			return -EEXIST;
	}
	if (b.type != kAccelCqPlain) {
		/* Every CQE the card writes there is an event too. */
		std::weak_ptr<AccelProcess> weak = proc;
		// The callback holds the process weakly: an entry written after the process has gone does
		// nothing, and the CQ does not keep the process alive.
		const uint32_t cqn = q.obj;
		std::lock_guard<std::mutex> lk(cq->mu);
		cq->on_entry = [weak, cqn] {
			if (auto pp = weak.lock())
				accel_raise_cq(*pp, cqn);
		};
	}
	return 0;
}

int Accel::cq_unbind(AccelProcess &p, uint32_t cqn)
{
	{
		// The binding goes before the callback, so a callback that still fires in between gets
		// -ENOENT from accel_raise_cq() and wakes nothing. A CQ that no longer exists is not an
		// error.
		std::lock_guard<std::mutex> lk(p.sched_mu);
		if (!p.cq_binds.erase(cqn))
			return -ENOENT;
	}
	if (std::shared_ptr<Cq> cq = card_.queues.cq_ref(cqn)) {
		std::lock_guard<std::mutex> lk(cq->mu);
		cq->on_entry = nullptr;
	}
	return 0;
}

// Turns an event on a CQ into what its binding asks for: a pending run of a handler, or an
// interrupt of the emulated device. A plain binding does nothing and returns 0; an unbound CQ
// gives -ENOENT.
int accel_raise_cq(AccelProcess &p, uint32_t cqn)
{
	std::unique_lock<std::mutex> lk(p.sched_mu);
	auto it = p.cq_binds.find(cqn);
	if (it == p.cq_binds.end())
		return -ENOENT;
	const AccelCqBinding b = it->second;
	if (b.type == kAccelCqThread) {
		auto h = p.handlers.find(b.target);
		if (h != p.handlers.end() && !h->second->dead) {
			// Counted even while the handler is stopped, running or queued; schedule() decides
			// whether it is queued now.
			h->second->pending++;
			schedule(p, *h->second, h->second);
		}
		return 0;
	}
	if (b.type == kAccelCqEmulatedEq) {
		// The binding was copied above, so the interrupt can be raised without holding sched_mu.
		lk.unlock();
		p.card->msix.raise(b.vhca_id, b.vector);
	}
	return 0;
}

void Accel::guest_doorbell(uint32_t id, uint32_t cqn)
{
	std::vector<std::shared_ptr<AccelProcess>> procs;
	{
		std::lock_guard<std::mutex> lk(mu_);
		for (auto &[pid, p] : procs_)
			procs.push_back(p);
	}
	for (auto &p : procs) {
		{
			// The scope ends before accel_raise_cq(), which locks sched_mu itself. erase() returns
			// 0 for a process that does not capture this doorbell, and that process is skipped.
			std::lock_guard<std::mutex> lk(p->sched_mu);
			/* One-shot: the event disarms the capture. */
			if (!p->capture.erase(id))
				continue;
		}
		accel_raise_cq(*p, cqn);
	}
}

// A cqn of 0 removes the capture. A second capture of the same id replaces the first.
void accel_capture(AccelProcess &p, uint32_t id, uint32_t cqn)
{
	std::lock_guard<std::mutex> lk(p.sched_mu);
	if (cqn)
		p.capture[id] = cqn;
	else
		p.capture.erase(id);
}

// Stores the doorbell record as a driver would, big-endian with a 24-bit index: ci 0x1000005 is
// stored as 5. False means that the CQ is unknown, a verbs one, or not of the process's session.
bool accel_cq_doorbell(AccelProcess &p, uint32_t cqn, uint32_t ci)
{
	std::shared_ptr<Cq> cq = p.card->queues.cq_ref(cqn);
	if (!cq || cq->owner != p.owner || cq->verbs)
		return false;
	{
		std::lock_guard<std::mutex> lk(cq->mu);
		/* The consumer index, then the arm request for entries past it. */
		const uint32_t arm = ci & 0xffffff;
		cq->ring.store32(p.card->memory, cq->dbr_off, htobe32(ci & 0xffffff));
		cq->ring.store32(p.card->memory, cq->dbr_off + 4, htobe32(arm));
		// The arm register takes the index in its upper half and the CQ number in the lower: index
		// 5 on CQ 0x40 gives 0x0000000500000040 before the byte swap. The release order makes the
		// record visible before the register.
		if (cq->arm_reg)
			__atomic_store_n(reinterpret_cast<volatile uint64_t *>(cq->arm_reg), htobe64(uint64_t(arm) << 32 | cqn),
					 __ATOMIC_RELEASE);
	}
	// Called after the lock is released, like the QP's notify() below.
	cq->notify();
	return true;
}

bool accel_sq_doorbell(AccelProcess &p, uint32_t qpn, uint32_t pi)
{
	std::shared_ptr<Qp> qp = p.card->queues.qp_ref(qpn);
	if (!qp || qp->owner != p.owner || qp->verbs)
		return false;
	{
		std::lock_guard<std::mutex> lk(qp->mu);
		// The send queue's producer index is the second word of the doorbell record and has 16
		// bits: pi 0x10002 is stored as 2.
		qp->ring.store32(p.card->memory, qp->dbr_off + 4, htobe32(pi & 0xffff));
	}
	qp->notify();
	return true;
}

int Accel::process_destroy(Session &s, uint32_t id)
{
	std::shared_ptr<AccelProcess> p;
	{
		std::lock_guard<std::mutex> lk(mu_);
		auto it = procs_.find(id);
		if (it == procs_.end() || it->second->owner != &s)
			return -ENOENT;
		p = it->second;
		// Taken out of the list first, so later requests no longer find the process while it is
		// being destroyed outside the lock.
		procs_.erase(it);
	}
	destroy_process(p);
	return 0;
}

void Accel::release_session(Session &s)
{
	std::vector<std::shared_ptr<AccelProcess>> gone;
	{
		std::lock_guard<std::mutex> lk(mu_);
		for (auto it = procs_.begin(); it != procs_.end();) {
			if (it->second->owner == &s) {
				gone.push_back(it->second);
				it = procs_.erase(it);
			} else {
				++it;
			}
		}
		for (auto it = apps_.begin(); it != apps_.end();)
			it = it->second->owner == &s ? apps_.erase(it) : std::next(it);
	}
	/* Newest first, as the session made them. */
	for (auto it = gone.rbegin(); it != gone.rend(); ++it)
		destroy_process(*it);
}

// --- Device memory --------------------------------------------------------

int Accel::mem_alloc(AccelProcess &p, uint64_t size, uint64_t align, uint64_t &daddr)
{
	// An align of 0 passes the power-of-two test and becomes 64 below. Bad arguments return before
	// an injected failure is used up.
	if (size == 0 || size > p.size || (align & (align - 1)) || align > 4096)
		return -EINVAL;
	align = std::max<uint64_t>(align, kHeapAlign);
	{
		std::lock_guard<std::mutex> lk(mu_);
		if (fail_allocs_ && skip_allocs_) {
			skip_allocs_--;
		} else if (fail_allocs_) {
			fail_allocs_--;
			return -ENOMEM;
		}
	}
	size = (size + kHeapAlign - 1) & ~(kHeapAlign - 1);
	std::lock_guard<std::mutex> lk(p.mu);
	// First fit in address order. The free space may be split up, so -ENOMEM can come even when
	// the sum of the free ranges would be enough.
	for (auto it = p.free_ranges.begin(); it != p.free_ranges.end(); ++it) {
		const uint64_t start = (it->first + align - 1) & ~(align - 1);
		const uint64_t end = it->first + it->second;
		// The first test keeps end - start from wrapping when rounding up passes the end of the
		// range.
		if (start > end || end - start < size)
			continue;
		// Copied because the erase invalidates the iterator. What lies before and after the block
		// goes back as free ranges: from 0x1040 with length 0x2000, a block of 0x80 aligned to
		// 0x1000 starts at 0x2000 and leaves 0xfc0 bytes on either side.
		const uint64_t rbase = it->first, rlen = it->second;
		p.free_ranges.erase(it);
		if (start > rbase)
			p.free_ranges[rbase] = start - rbase;
		if (start + size < rbase + rlen)
			p.free_ranges[start + size] = rbase + rlen - (start + size);
		p.allocs[start] = size;
		daddr = start;
		return 0;
	}
	return -ENOMEM;
}

int Accel::mem_free(AccelProcess &p, uint64_t daddr)
{
	std::lock_guard<std::mutex> lk(p.mu);
	// Only the exact start of a live allocation is accepted, so an address inside a block or a
	// second free gives -EINVAL.
	auto it = p.allocs.find(daddr);
	if (it == p.allocs.end())
		return -EINVAL;
	uint64_t start = it->first, len = it->second;
	p.allocs.erase(it);
	/* The bytes go back zeroed, as a fresh allocation finds them. */
	dma_fill(reinterpret_cast<void *>(start), 0, size_t(len));
	/* Merge with the free neighbours. */
	auto next = p.free_ranges.lower_bound(start);
	// Merging on both sides keeps free ranges from touching. Freeing 0x40 bytes at 0x1040 between
	// free ranges of 0x40 at 0x1000 and 0x80 at 0x1080 leaves one range of 0x100 at 0x1000.
	if (next != p.free_ranges.end() && next->first == start + len) {
		len += next->second;
		next = p.free_ranges.erase(next);
	}
	if (next != p.free_ranges.begin()) {
		auto prev = std::prev(next);
		if (prev->first + prev->second == start) {
			start = prev->first;
			len += prev->second;
			p.free_ranges.erase(prev);
		}
	}
	p.free_ranges[start] = len;
	return 0;
}

int Accel::mkey_create(Session &s, AccelProcess &p, const AccelProcReq &q, uint64_t &key)
{
	const uint32_t pdn = q.obj;
	/* Runs under Card::mu. The PD is the session's own, or one of a function
	 * the process's UAR is extended to: a key of that function over the
	 * process's memory, as its queues use it. */
	const Session *pd_session = has_pd(s, pdn) ? &s : card_.pd_owner(pdn);
	if (!pd_session || (pd_session != &s && !card_.uar_ext.allows(&s, *pd_session)))
		return -EINVAL;
	// Flags other than bits 0 to 3 and bit 20 are refused. Local read is granted in every case, so
	// flags of 5 give local read, local write and remote read.
	if (q.b == 0 || !p.contains(q.a, q.b) || (q.c & ~uint64_t(0x10000f)))
		return -EINVAL;
	MKey k;
	k.kind = MKey::Kind::Mr;
	k.key = kMkeyVariant;
	// A key on another function's PD carries that function's id, though the session making it
	// stays the owner.
	k.vhca_id = pd_session == &s ? p.vhca_id : pd_session->device->vhca_id;
	k.pdn = pdn;
	k.owner = &s;
	k.access = kAccLocalRead;
	if (q.c & 1)
		k.access |= kAccLocalWrite;
	if (q.c & 2)
		k.access |= kAccRemoteWrite;
	if (q.c & 4)
		k.access |= kAccRemoteRead;
	if (q.c & 8)
		k.access |= kAccAtomic;
	k.relaxed_read = k.relaxed_write = (q.c & 0x100000) != 0;
	k.start = q.a;
	k.len = q.b;
	k.pid = getpid();
	k.va = q.a;
	k.map = p.heap;
	// The key's address is the device address itself, and the mapping offset is counted from the
	// heap's base.
	k.map_off = q.a - p.base;
	std::lock_guard<std::mutex> lk(p.mu);
	// Checked before add_key(), so a refusal leaves no key behind on the card. Recording the key
	// lets destroy_process() remove it later.
	if (p.mkeys.size() >= kMaxMkeysPerProcess)
		return -ENOMEM;
	MKey *made = card_.memory.add_key(std::move(k));
	if (!made)
		return -ENOMEM;
	p.mkeys.push_back(made->key);
	key = made->key;
	return 0;
}

int Accel::mkey_destroy(AccelProcess &p, uint32_t key)
{
	/* Runs under Card::mu. */
	std::lock_guard<std::mutex> lk(p.mu);
	// Only keys this process made can be removed. Card::mu is taken before the process lock here
	// and in mkey_create(), and new code has to keep that order.
	auto it = std::find(p.mkeys.begin(), p.mkeys.end(), key);
	if (it == p.mkeys.end())
		return -ENOENT;
	p.mkeys.erase(it);
	card_.memory.remove_key(key);
	return 0;
}

// --- Calls and command queues ---------------------------------------------

int Accel::call(const std::shared_ptr<AccelProcess> &p, const AccelCallReq &q, uint64_t &result)
{
	AccelFunc f;
	if (!p->app->func(q.func, f))
		return -ENOENT;
	if (q.arg_len != f.arg_size || q.affinity_type > 2 || (q.tls_daddr && !p->contains(q.tls_daddr, 1)))
		return -EINVAL;
	uint8_t arg[kAccelMaxArg] = {};
	memcpy(arg, q.arg, q.arg_len);
	int end = 0;
	/* On a thread of the accelerator's, not the session's. */
	std::thread th([&] {
		AccelThread t;
		t.rt.tls = q.tls_daddr;
		end = accel_run(*p, t, f, arg, result);
	});
	th.join();
	// Only a fault becomes an error; the other ways of ending count as success and the result is
	// passed on.
	return end == ZEMBRA_DEV_END_FAULT ? -EFAULT : 0;
}

int Accel::cmdq_create(const std::shared_ptr<AccelProcess> &p, const AccelCmdqCreateReq &q, uint64_t &id)
{
	if (q.workers == 0 || q.workers > kAccelMaxWorkers || q.batch_size == 0 || q.batch_size > kAccelMaxBatch ||
	    q.state > 1)
		return -EINVAL;
	// Without set_workers_tls the addresses are ignored and the workers run with 0.
	if (q.set_workers_tls)
		for (uint32_t i = 0; i < q.workers; i++)
			if (q.tls_daddr[i] && !p->contains(q.tls_daddr[i], 1))
				return -EINVAL;
	auto cq = std::make_shared<AccelCmdq>();
	cq->batch_size = q.batch_size;
	cq->running = q.state == 1;
	{
		std::lock_guard<std::mutex> lk(mu_);
		// A queue made while the hold is in force starts held, and its tasks wait for the release.
		cq->held = hold_cmdqs_;
	}
	{
		std::lock_guard<std::mutex> lk(p->mu);
		if (p->cmdqs.size() >= kMaxCmdqsPerProcess)
			return -ENOMEM;
		cq->id = p->next_cmdq++;
		p->cmdqs[cq->id] = cq;
	}
	// Workers hold plain pointers to the process and queue. Both cmdq_destroy() and
	// destroy_process() join them through cmdq_stop() before the objects go.
	AccelProcess *proc = p.get();
	for (uint32_t i = 0; i < q.workers; i++) {
		const uint64_t tls = q.set_workers_tls ? q.tls_daddr[i] : 0;
		cq->workers.emplace_back([proc, cq = cq.get(), tls] {
			AccelThread t;
			t.rt.tls = tls;
			for (;;) {
				AccelCmdq::Task task;
				{
					std::unique_lock<std::mutex> lk(cq->mu);
					cq->cv.wait(lk, [&] { return cq->stop || (cq->running && !cq->held && !cq->tasks.empty()); });
					if (cq->stop)
						return;
					task = cq->tasks.front();
					cq->tasks.pop_front();
					// Raised under the same lock as the pop, so cmdq_pending() counts a task as
					// queued or running without a gap between the two.
					cq->busy++;
				}
				AccelFunc f;
				uint64_t result = 0;
				if (proc->app->func(task.func, f))
					accel_run(*proc, t, f, task.arg, result);
				std::lock_guard<std::mutex> lk(cq->mu);
				cq->busy--;
			}
		});
	}
	id = cq->id;
	return 0;
}

// --- Dumps -----------------------------------------------------------------

int Accel::dump(AccelProcess &p, uint32_t kind, std::vector<uint8_t> &out)
{
	// Keeps the list of allocations fixed while it is walked, though device threads may still
	// change the bytes.
	std::lock_guard<std::mutex> lk(p.mu);
	if (kind == kAccelDumpCrash) {
		char buf[640];
		int n = snprintf(buf, sizeof(buf),
				 "process: %s\napplication: %s\nerror_status: %u\nfunction: %s\nfault_address: 0x%llx\n"
				 "fault_signal: %d\nthread_local_storage: 0x%llx\nforeign_doorbells: %llu\n",
				 p.name.c_str(), p.app->name.c_str(), p.err.load(),
				 p.fault_func.empty() ? "-" : p.fault_func.c_str(), (unsigned long long)p.fault_addr,
				 p.fault_signal, (unsigned long long)p.fault_tls,
				 (unsigned long long)p.foreign_doorbells.load(std::memory_order_relaxed));
		// snprintf() returns the length the full text would have, so it is cut to the 639
		// characters the buffer can hold.
		out.assign(buf, buf + std::min<size_t>(size_t(n), sizeof(buf) - 1));
		return 0;
	}
	if (kind != kAccelDumpCore)
		return -EINVAL;
	zembra_dump_header h{};
	memcpy(h.magic, ZEMBRA_DUMP_MAGIC, sizeof(h.magic));
	h.version = ZEMBRA_DUMP_VERSION;
	h.err_status = p.err.load();
	h.heap_base = p.base;
	h.heap_size = p.size;
	h.fault_addr = p.fault_addr;
	h.fault_tls = p.fault_tls;
	snprintf(h.process, sizeof(h.process), "%s", p.name.c_str());
	snprintf(h.function, sizeof(h.function), "%s", p.fault_func.c_str());
	std::vector<uint8_t> blocks;
	// Leaves room in one reply for the header and 4096 spare bytes.
	const size_t limit = kMaxPayload - sizeof(h) - 4096;
	for (auto &[daddr, len] : p.allocs) {
		// Stops at the first block that does not fit; smaller ones behind it are left out as well,
		// and the header says so.
		if (blocks.size() + sizeof(zembra_dump_block) + len > limit) {
			h.truncated = 1;
			break;
		}
		zembra_dump_block b{daddr, len};
		append(blocks, b);
		const size_t at = blocks.size();
		blocks.resize(at + len);
		// The pointer is taken after the resize, which may move the buffer. The block header is
		// already in front of `at`.
		dma_copy(blocks.data() + at, reinterpret_cast<const void *>(daddr), size_t(len));
		h.num_blocks++;
	}
	out.clear();
	// The header goes first in the output but is added last, once num_blocks and truncated are
	// known.
	append(out, h);
	out.insert(out.end(), blocks.begin(), blocks.end());
	return 0;
}

// --- Messages ----------------------------------------------------------------

// Serves the accelerator's messages (a friend of Accel).
struct AccelMsgs {
	using Proc = std::shared_ptr<AccelProcess>;

	// Reads the request type off a handler's third parameter, so table entries need not spell it
	// out; a handler of another shape does not compile.
	template <typename F>
	struct OnProcess;
	template <typename T>
	struct OnProcess<int (*)(MsgRequest &, const Proc &, const T &)> {
		using type = T;
	};

	// A message on a process of the session, named by the request's first
	// field: -ENOENT when the session has no such process.
	template <auto Fn, typename T = typename OnProcess<decltype(Fn)>::type>
	static int on_process(MsgRequest &r, const T &q)
	{
		// The reference held here keeps the process object alive until the handler returns, even
		// if another request destroys the process meanwhile.
		const Proc p = r.accel.process(r.s, q.process);
		return p ? Fn(r, p, q) : -ENOENT;
	}

	static int reply_u64(MsgRequest &r, int ret, uint64_t value)
	{
		// A failed request gets its error code without a payload.
		if (!ret)
			put(r.payload, AccelU64Reply{value});
		return ret;
	}

	// --- Applications (any session) ---

	static int app_create(MsgRequest &r, const AccelAppCreateReq &q)
	{
		return r.accel.app_create(r.s, q, r.payload);
	}

	static int app_destroy(MsgRequest &r, const AccelAppReq &q)
	{
		Accel &a = r.accel;
		std::lock_guard<std::mutex> lk(a.mu_);
		auto it = a.apps_.find(q.app);
		if (it == a.apps_.end() || it->second->owner != &r.s)
			return -ENOENT;
		// Processes already running the application keep their own reference, so their code stays
		// loaded.
		a.apps_.erase(it);
		return 0;
	}

	static int app_hw_model(MsgRequest &r, const AccelAppReq &q)
	{
		auto a = r.accel.app(q.app);
		if (!a || a->owner != &r.s)
			return -ENOENT;
		if (q.value != 2)
			return -EINVAL;
		a->hw_model = q.value;
		return 0;
	}

	static int func_register(MsgRequest &r, const AccelFuncRegisterReq &q)
	{
		return r.accel.func_register(r.s, q, r.payload);
	}

	static int version(MsgRequest &r, const AccelVersionReq &q)
	{
		// A refused version is no error of the message: the request succeeds and the reply says 0
		// for accepted or 1 for refused.
		return reply_u64(r, 0, r.accel.version_check(q.version) ? 0 : 1);
	}

	// --- Processes (device session) ---

	static int process_create(MsgRequest &r, const AccelProcessCreateReq &q)
	{
		return r.accel.process_create(r.s, q, r.payload);
	}

	static int process_destroy(MsgRequest &r, const AccelProcReq &q)
	{
		return r.accel.process_destroy(r.s, q.process);
	}

	static int err_handler_set(MsgRequest &, const Proc &p, const AccelProcReq &q)
	{
		AccelFunc f;
		// Checked now, so that an id that was not registered is refused here and the handler is
		// not replaced.
		if (!p->app->func(q.obj, f))
			return -ENOENT;
		std::lock_guard<std::mutex> lk(p->mu);
		p->err_handler = q.obj;
		return 0;
	}

	static int err_status(MsgRequest &r, const Proc &p, const AccelProcReq &)
	{
		return reply_u64(r, 0, p->err.load());
	}

	static int dump(MsgRequest &r, const Proc &p, const AccelProcReq &q)
	{
		return r.accel.dump(*p, q.obj, r.payload);
	}

	// --- Device memory and keys ---

	static int mem_alloc(MsgRequest &r, const Proc &p, const AccelProcReq &q)
	{
		uint64_t daddr = 0;
		const int ret = r.accel.mem_alloc(*p, q.a, q.b, daddr);
		return reply_u64(r, ret, daddr);
	}

	static int mem_free(MsgRequest &r, const Proc &p, const AccelProcReq &q)
	{
		return r.accel.mem_free(*p, q.a);
	}

	static int mem_set(MsgRequest &, const Proc &p, const AccelProcReq &q)
	{
		// The fill value must fit a byte: 0x1ff is refused rather than cut to 0xff.
		if (!q.b || !p->contains(q.a, q.b) || q.c > 0xff)
			return -EINVAL;
		dma_fill(reinterpret_cast<void *>(q.a), uint8_t(q.c), size_t(q.b));
		return 0;
	}

	// The bytes to write are b of them.
	static bool mem_write_fits(const AccelProcReq &q, size_t rest) { return rest == q.b; }

	static int mem_write(MsgRequest &r, const AccelProcReq &q, std::span<const uint8_t> bytes)
	{
		// The data follows the request, so this handler takes a third argument of its own and
		// looks up the process itself, which on_process() does for the others.
		const Proc p = r.accel.process(r.s, q.process);
		if (!p)
			return -ENOENT;
		if (bytes.empty() || !p->contains(q.a, bytes.size()))
			return -EINVAL;
		dma_copy(reinterpret_cast<void *>(q.a), bytes.data(), bytes.size());
		return 0;
	}

	static int mem_read(MsgRequest &r, const Proc &p, const AccelProcReq &q)
	{
		// The length is limited to one reply before the payload is resized to it.
		if (!q.b || q.b > kMaxPayload || !p->contains(q.a, q.b))
			return -EINVAL;
		r.payload.resize(size_t(q.b));
		dma_copy(r.payload.data(), reinterpret_cast<const void *>(q.a), size_t(q.b));
		return 0;
	}

	static int mkey_create(MsgRequest &r, const Proc &p, const AccelProcReq &q)
	{
		uint64_t key = 0;
		const int ret = r.accel.mkey_create(r.s, *p, q, key);
		return reply_u64(r, ret, key);
	}

	static int mkey_destroy(MsgRequest &r, const Proc &p, const AccelProcReq &q)
	{
		return r.accel.mkey_destroy(*p, q.obj);
	}

	// --- Calls and command queues ---

	static int call(MsgRequest &r, const Proc &p, const AccelCallReq &q)
	{
		uint64_t result = 0;
		const int ret = r.accel.call(p, q, result);
		if (!ret)
			put(r.payload, AccelCallReply{result});
		return ret;
	}

	static int cmdq_create(MsgRequest &r, const Proc &p, const AccelCmdqCreateReq &q)
	{
		uint64_t id = 0;
		const int ret = r.accel.cmdq_create(p, q, id);
		return reply_u64(r, ret, id);
	}

	// The process's command queue `id`, taken out of the process with `take`.
	static std::shared_ptr<AccelCmdq> cmdq(AccelProcess &p, uint32_t id, bool take)
	{
		std::lock_guard<std::mutex> lk(p.mu);
		auto it = p.cmdqs.find(id);
		if (it == p.cmdqs.end())
			return nullptr;
		std::shared_ptr<AccelCmdq> q = it->second;
		// Once taken out, the queue is no longer found by new requests while its workers are being
		// joined.
		if (take)
			p.cmdqs.erase(it);
		return q;
	}

	static int cmdq_task(MsgRequest &r, const Proc &p, const AccelCallReq &c)
	{
		// In this message tls_daddr carries the id of the command queue, not an address.
		const std::shared_ptr<AccelCmdq> q = cmdq(*p, uint32_t(c.tls_daddr), false);
		if (!q)
			return -ENOENT;
		AccelFunc f;
		if (!p->app->func(c.func, f))
			return -ENOENT;
		if (c.arg_len != f.arg_size)
			return -EINVAL;
		// Comes after the checks above, so a malformed task does not use up an injected refusal.
		if (r.accel.take_task_refusal())
			return -EBUSY;
		AccelCmdq::Task task{c.func, {}};
		memcpy(task.arg, c.arg, c.arg_len);
		{
			std::lock_guard<std::mutex> lk(q->mu);
			if (q->tasks.size() >= kMaxQueuedTasks)
				return -ENOMEM;
			q->tasks.push_back(task);
		}
		// One task needs one worker. If the queue is held, the woken worker waits on, and
		// hold_cmdqs() wakes them all at the release.
		q->cv.notify_one();
		return 0;
	}

	static int cmdq_pending(MsgRequest &r, const Proc &p, const AccelProcReq &c)
	{
		const std::shared_ptr<AccelCmdq> q = cmdq(*p, c.obj, false);
		if (!q)
			return -ENOENT;
		std::lock_guard<std::mutex> lk(q->mu);
		// Running tasks count too, so 0 means that the queue is empty and its workers are idle.
		return reply_u64(r, 0, q->tasks.size() + q->busy);
	}

	static int cmdq_destroy(MsgRequest &r, const Proc &p, const AccelProcReq &c)
	{
		const std::shared_ptr<AccelCmdq> q = cmdq(*p, c.obj, true);
		if (!q)
			return -ENOENT;
		r.accel.cmdq_stop(*q);
		return 0;
	}

	// --- Event handlers, CQs and QPs ---

	static int handler_create(MsgRequest &r, const Proc &p, const AccelHandlerReq &q)
	{
		uint64_t id = 0;
		const int ret = r.accel.handler_create(r.s, p, q, id);
		return reply_u64(r, ret, id);
	}

	static int handler_run(MsgRequest &r, const Proc &p, const AccelHandlerReq &q)
	{
		return r.accel.handler_run(*p, q);
	}

	static int handler_destroy(MsgRequest &r, const Proc &p, const AccelHandlerReq &q)
	{
		return r.accel.handler_destroy(*p, q.thread);
	}

	static int cq_bind(MsgRequest &r, const Proc &p, const AccelProcReq &q)
	{
		return r.accel.cq_bind(r.s, p, q);
	}

	static int cq_unbind(MsgRequest &r, const Proc &p, const AccelProcReq &q)
	{
		return r.accel.cq_unbind(*p, q.obj);
	}

	// The process's UAR extended to function `a` (and back).
	static int uar_extend(MsgRequest &r, const Proc &, const AccelProcReq &q)
	{
		// Function ids have 16 bits; a larger one is refused here because the cast below would cut
		// it to another function's id.
		if (q.a > 0xffff)
			return -EINVAL;
		r.card.uar_ext.granted.emplace(&r.s, uint16_t(q.a));
		return 0;
	}

	static int uar_unextend(MsgRequest &r, const Proc &, const AccelProcReq &q)
	{
		r.card.uar_ext.revoke(&r.s, uint16_t(q.a));
		return 0;
	}

	static int qp_state(MsgRequest &r, const Proc &, const AccelProcReq &q)
	{
		std::shared_ptr<Qp> qp = r.accel.card_.queues.qp_ref(q.obj);
		// Compared with the session rather than the process, so a QP of the session is reported
		// whether or not it lies on this process's heap.
		if (!qp || qp->owner != &r.s || qp->verbs)
			return -ENOENT;
		std::lock_guard<std::mutex> lk(qp->mu);
		return reply_u64(r, 0, uint64_t(qp->state));
	}

	// --- The host's fault rules ---

	static int fault(MsgRequest &r, const AccelFaultSpec &f)
	{
		return r.accel.add_fault(f);
	}

	static int table(MsgRequest &r)
	{
		// Rows follow each other without a count; their number comes from the payload's length.
		for (const AccelTableRow &row : r.accel.table())
			append(r.payload, row);
		return 0;
	}

	static int runs(MsgRequest &r, const AccelRunsReq &q)
	{
		const size_t len = strnlen(q.name, sizeof(q.name));
		// A full field means that the NUL is missing.
		if (len == sizeof(q.name))
			return -EINVAL;
		append(r.payload, r.accel.runs(std::string(q.name, len)));
		return 0;
	}
};

namespace {

using M = AccelMsgs;

/* Applications come on a connection of their own (no device opened); the
 * rest on the device session of the process. Device code runs with no card
 * lock held; creating processes and keys reads the session's PDs and adds
 * keys under Card::mu. */
constexpr MsgEntry kAccelMsgs[] = {
	msg_exact<M::app_create>(Msg::AccelAppCreate, "AccelAppCreate", kFromAny, Lock::Own),
	msg_exact<M::app_destroy>(Msg::AccelAppDestroy, "AccelAppDestroy", kFromAny, Lock::Own),
	msg_exact<M::app_hw_model>(Msg::AccelAppHwModel, "AccelAppHwModel", kFromAny, Lock::Own),
	msg_exact<M::func_register>(Msg::AccelFuncRegister, "AccelFuncRegister", kFromAny, Lock::Own),
	msg_exact<M::version>(Msg::AccelVersion, "AccelVersion", kFromAny, Lock::Own),
	msg_exact<M::process_create>(Msg::AccelProcessCreate, "AccelProcessCreate", kFromDevice, Lock::Card),
	msg_exact<M::process_destroy>(Msg::AccelProcessDestroy, "AccelProcessDestroy", kFromDevice, Lock::Own),
	msg_exact<M::on_process<M::err_handler_set>>(Msg::AccelErrHandlerSet, "AccelErrHandlerSet", kFromDevice,
						     Lock::Own),
	msg_exact<M::on_process<M::mem_alloc>>(Msg::AccelMemAlloc, "AccelMemAlloc", kFromDevice, Lock::Own),
	msg_exact<M::on_process<M::mem_free>>(Msg::AccelMemFree, "AccelMemFree", kFromDevice, Lock::Own),
	msg_exact<M::on_process<M::mem_set>>(Msg::AccelMemSet, "AccelMemSet", kFromDevice, Lock::Own),
	msg_at_least<M::mem_write, M::mem_write_fits>(Msg::AccelMemWrite, "AccelMemWrite", kFromDevice, Lock::Own),
	msg_exact<M::on_process<M::mem_read>>(Msg::AccelMemRead, "AccelMemRead", kFromDevice, Lock::Own),
	msg_exact<M::on_process<M::mkey_create>>(Msg::AccelMkeyCreate, "AccelMkeyCreate", kFromDevice, Lock::Card),
	msg_exact<M::on_process<M::mkey_destroy>>(Msg::AccelMkeyDestroy, "AccelMkeyDestroy", kFromDevice,
						  Lock::Card),
	msg_exact<M::on_process<M::call>>(Msg::AccelCall, "AccelCall", kFromDevice, Lock::Own),
	msg_exact<M::on_process<M::cmdq_create>>(Msg::AccelCmdqCreate, "AccelCmdqCreate", kFromDevice, Lock::Own),
	msg_exact<M::on_process<M::cmdq_task>>(Msg::AccelCmdqTask, "AccelCmdqTask", kFromDevice, Lock::Own),
	msg_exact<M::on_process<M::cmdq_pending>>(Msg::AccelCmdqPending, "AccelCmdqPending", kFromDevice, Lock::Own),
	msg_exact<M::on_process<M::cmdq_destroy>>(Msg::AccelCmdqDestroy, "AccelCmdqDestroy", kFromDevice, Lock::Own),
	msg_exact<M::on_process<M::err_status>>(Msg::AccelErrStatus, "AccelErrStatus", kFromDevice, Lock::Own),
	msg_exact<M::on_process<M::dump>>(Msg::AccelDump, "AccelDump", kFromDevice, Lock::Own),
	msg_exact<M::on_process<M::handler_create>>(Msg::AccelHandlerCreate, "AccelHandlerCreate", kFromDevice,
						    Lock::Card),
	msg_exact<M::on_process<M::handler_run>>(Msg::AccelHandlerRun, "AccelHandlerRun", kFromDevice, Lock::Own),
	msg_exact<M::on_process<M::handler_destroy>>(Msg::AccelHandlerDestroy, "AccelHandlerDestroy", kFromDevice,
						     Lock::Own),
	msg_exact<M::on_process<M::cq_bind>>(Msg::AccelCqBind, "AccelCqBind", kFromDevice, Lock::Card),
	msg_exact<M::on_process<M::cq_unbind>>(Msg::AccelCqUnbind, "AccelCqUnbind", kFromDevice, Lock::Own),
	msg_exact<M::on_process<M::qp_state>>(Msg::AccelQpState, "AccelQpState", kFromDevice, Lock::Own),
	msg_exact<M::on_process<M::uar_extend>>(Msg::AccelUarExtend, "AccelUarExtend", kFromDevice, Lock::Card),
	msg_exact<M::on_process<M::uar_unextend>>(Msg::AccelUarUnextend, "AccelUarUnextend", kFromDevice, Lock::Card),
	msg_exact<M::fault>(Msg::HostAccelFault, "HostAccelFault", kFromHost, Lock::Own),
	msg_empty<M::table>(Msg::HostAccelTable, "HostAccelTable", kFromHost, Lock::Own),
	msg_exact<M::runs>(Msg::HostAccelRuns, "HostAccelRuns", kFromHost, Lock::Own),
};

} // namespace

// Hands the table to the dispatcher. Its lock column must match the handlers: those that read the
// session's PDs or the card's objects need Lock::Card, while AccelProcessDestroy must stay at
// Lock::Own because destroy_process() takes Card::mu itself.
std::span<const MsgEntry> accel_messages()
{
	return kAccelMsgs;
}

} // namespace qorsim
