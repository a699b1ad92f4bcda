/*
 * Turns a key and an address into the places where the bytes lie, and copies between those places
 * and a buffer. A place is either the memory of another process, reached through a shared mapping
 * or by process_vm calls, or a span that this code allocates for a function. The tables of keys,
 * umems, UARs and host memories share mu_: resolving and placing take it shared and give out
 * segments that hold references to their mappings, and the copy then runs without the lock. Table
 * edits take it exclusively and call changed(), and TranslationCache drops its windows when the
 * generation it remembers no longer matches. Host regions are reserved, zeroed and then published,
 * and freeing runs the same steps backwards.
 */
#include "model/memory.h"

#include <fcntl.h>
#include <setjmp.h>
#include <signal.h>
#include <ucontext.h>
#include <sys/mman.h>
#include <sys/uio.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstring>
#include <mutex>

namespace qorsim {

namespace {

// Key indexes the card hands out; the indexes above belong to the crossed
// VHCA keys of the functions.
constexpr uint32_t kKeyIndexLimit = 0x800000;
constexpr size_t kPage = 4096;

// Whether [addr, addr + len) lies in [start, start + size).
bool within(uint64_t start, uint64_t size, uint64_t addr, uint64_t len)
{
	// Subtracting instead of computing addr + len keeps ranges near the top of the 64-bit space
	// from wrapping. With start 0x1000 and size 0x100, addr 0x10f0 passes with len 0x10 and fails
	// with 0x11. A zero length exactly at the end counts as inside.
	return addr >= start && addr - start <= size && len <= size - (addr - start);
}

// Copies all of len or reports an error. After -EFAULT some of the bytes may already have moved,
// because a short transfer is also reported that way.
int process_copy(pid_t pid, uint64_t addr, void *buf, size_t len, bool write)
{
	if (!len)
		return 0;
	if (pid <= 0)
		return -ESRCH;
	struct iovec local = {buf, len};
	struct iovec remote = {reinterpret_cast<void *>(uintptr_t(addr)), len};
	ssize_t n = write ? process_vm_writev(pid, &local, 1, &remote, 1, 0)
			  : process_vm_readv(pid, &local, 1, &remote, 1, 0);
	// Only a vanished process keeps its own code; every other errno, a refused permission
	// included, becomes -EFAULT.
	if (n < 0)
		return errno == ESRCH ? -ESRCH : -EFAULT;
	return size_t(n) == len ? 0 : -EFAULT;
}

// The fault-safe copies: a thread inside one has its jump here; the handler
// takes it for a fault on that thread and hands every other fault on.
struct FaultJump {
	sigjmp_buf jb;
};
// Volatile: the stores around the copy must happen, though nothing but the
// handler reads them.
thread_local FaultJump *volatile tls_fault_jump = nullptr;
// The dispositions found when the handler was installed; faults outside a copy are passed to them.
struct sigaction prev_segv, prev_bus;

void on_copy_fault(int sig, siginfo_t *si, void *uc)
{
	if (FaultJump *j = tls_fault_jump) {
		// Cleared before leaving, so that another fault before fault_safe_copy puts the outer jump
		// back goes to the earlier handler instead of jumping into the same frame again.
		tls_fault_jump = nullptr;
		/* Leaving by the jump, not by a return: the signal mask the copy
		 * ran with is put back here, as the return would. Whoever ran
		 * this handler may have blocked more than this signal (a handler
		 * in front of ours that blocks every signal, as a sanitizer's
		 * runtime does); left blocked, the next fault would end the
		 * process. */
		pthread_sigmask(SIG_SETMASK, &static_cast<ucontext_t *>(uc)->uc_sigmask, nullptr);
		siglongjmp(j->jb, 1);
	}
	const struct sigaction &prev = sig == SIGSEGV ? prev_segv : prev_bus;
	// The flag tells which member of the handler union is valid. SIG_DFL and SIG_IGN both fall
	// through to the default action below.
	if (prev.sa_flags & SA_SIGINFO) {
		if (prev.sa_sigaction) {
			prev.sa_sigaction(sig, si, uc);
			return;
		}
	} else if (prev.sa_handler != SIG_DFL && prev.sa_handler != SIG_IGN) {
		prev.sa_handler(sig);
		return;
	}
	/* The default action: the fault comes again and ends the process. */
	signal(sig, SIG_DFL);
}

void install_copy_fault_handler()
{
	// A second installation would record on_copy_fault as its own predecessor, and a fault outside
	// a copy would then call itself without end.
	static std::once_flag once;
	std::call_once(once, [] {
		struct sigaction sa;
		memset(&sa, 0, sizeof(sa));
		sa.sa_sigaction = on_copy_fault;
		/* The jump out of the handler restores the signal mask itself. */
		sa.sa_flags = SA_SIGINFO | SA_NODEFER;
		sigemptyset(&sa.sa_mask);
		sigaction(SIGSEGV, &sa, &prev_segv);
		sigaction(SIGBUS, &sa, &prev_bus);
	});
}

} // namespace

// Returns 0, or -EFAULT when either side faults; dst may then hold part of the data. The jump
// skips whatever shared_copy had left to do, so shared_copy must hold nothing that needs
// releasing.
int fault_safe_copy(void *dst, const void *src, size_t n)
{
	if (!n)
		return 0;
	install_copy_fault_handler();
	FaultJump j;
	// Set before sigsetjmp and not changed after it, so its value is still defined when the jump
	// returns here. It restores the jump of an enclosing copy on the same thread.
	FaultJump *const outer = tls_fault_jump;
	// The 0 leaves the signal mask unsaved, which spares a system call on each copy; on_copy_fault
	// restores the mask from the interrupted context instead.
	if (sigsetjmp(j.jb, 0)) {
		tls_fault_jump = outer;
		return -EFAULT;
	}
	// Published only after sigsetjmp has filled the buffer, since a fault may jump to it from here
	// on.
	tls_fault_jump = &j;
	shared_copy(dst, src, n);
	tls_fault_jump = outer;
	return 0;
}

// Returns the descriptor, owned by the caller, or a negative errno. The length is set before
// sealing because the grow seal would refuse it afterwards. With the size fixed, another holder of
// the descriptor cannot truncate the file under a mapping, which would make accesses raise SIGBUS.
// Writing and hole punching stay allowed, and host_alloc and host_free need the latter.
int sealed_memfd(const char *name, size_t len)
{
	int fd = memfd_create(name, MFD_CLOEXEC | MFD_ALLOW_SEALING);
	if (fd < 0)
		return -errno;
	if (ftruncate(fd, off_t(len)) != 0 ||
	    fcntl(fd, F_ADD_SEALS, F_SEAL_SHRINK | F_SEAL_GROW | F_SEAL_SEAL) != 0) {
		// Taken before close, which may overwrite errno.
		int err = -errno;
		close(fd);
		return err;
	}
	return fd;
}

SharedMap::~SharedMap()
{
	if (base)
		munmap(base, len);
	if (fd >= 0)
		close(fd);
}

// Takes over fd only on success, when the destructor will close it. On failure it returns null
// with errno set and the descriptor stays with the caller. The offset must be a multiple of the
// page size, as mmap demands.
std::shared_ptr<SharedMap> SharedMap::map(int fd, uint64_t offset, size_t len)
{
	if (!len || offset % kPage) {
		errno = EINVAL;
		return nullptr;
	}
	void *p = mmap(nullptr, len, PROT_READ | PROT_WRITE, MAP_SHARED, fd, off_t(offset));
	if (p == MAP_FAILED)
		return nullptr;
	auto m = std::make_shared<SharedMap>();
	m->base = static_cast<uint8_t *>(p);
	m->len = len;
	m->fd = fd;
	return m;
}

// Reports failure through errno, which callers turn into their own return value, so the value is
// saved around close.
std::shared_ptr<SharedMap> SharedMap::create(const char *name, size_t len)
{
	int fd = sealed_memfd(name, len);
	if (fd < 0) {
		errno = -fd;
		return nullptr;
	}
	auto m = map(fd, 0, len);
	if (!m) {
		int err = errno;
		close(fd);
		errno = err;
	}
	return m;
}

// Lays the segments one after another in buf and moves them in order. The first failure ends the
// copy, and what was moved before it stays moved. Neighbouring unmapped pieces of one process
// share a system call: lengths 100, 0 and 50 give two iovecs and an expected total of 150.
int copy_segments(const std::vector<MemSegment> &segs, uint8_t *buf, bool write)
{
	std::vector<struct iovec> local, remote;
	size_t i = 0;
	while (i < segs.size()) {
		const MemSegment &seg = segs[i];
		// A mapped piece is copied directly whichever kind it is. A host piece has no other way to
		// be reached, so without a pointer it is an error.
		if (seg.ptr || seg.where == MemSegment::Where::Host) {
			if (!seg.ptr)
				return -EFAULT;
			if (seg.len && (write ? copy_mem(seg.ptr, buf, seg.len, seg.may_fault)
					      : copy_mem(buf, seg.ptr, seg.len, seg.may_fault)))
				return -EFAULT;
			buf += seg.len;
			i++;
			continue;
		}
		/* A run of pieces in one process: one call. */
		const pid_t pid = seg.pid;
		if (pid <= 0)
			return -ESRCH;
		local.clear();
		remote.clear();
		size_t want = 0;
		while (i < segs.size() && !segs[i].ptr && segs[i].where == MemSegment::Where::Process &&
		       segs[i].pid == pid && local.size() < size_t(IOV_MAX)) {
			// Empty pieces get no iovec but are still stepped over, so a run may end up with
			// nothing to transfer.
			if (segs[i].len) {
				local.push_back({buf, segs[i].len});
				remote.push_back({reinterpret_cast<void *>(uintptr_t(segs[i].addr)), segs[i].len});
				want += segs[i].len;
			}
			buf += segs[i].len;
			i++;
		}
		if (local.empty())
			continue;
		const ssize_t n = write ? process_vm_writev(pid, local.data(), local.size(), remote.data(), remote.size(), 0)
					: process_vm_readv(pid, local.data(), local.size(), remote.data(), remote.size(), 0);
		if (n < 0)
			return errno == ESRCH ? -ESRCH : -EFAULT;
		if (size_t(n) != want)
			return -EFAULT;
	}
	return 0;
}

// Returns n when every piece was copied, otherwise the index of the first piece not completed,
// with the reason in err. Pieces before that index are done. Unlike copy_segments, each piece
// names its own local buffer.
size_t process_copy_pieces(const ProcessPiece *p, size_t n, bool write, int &err)
{
	// With 16-byte iovecs and an IOV_MAX of 1024, the three arrays take about 40 KB of stack,
	// which matters on threads with small stacks.
	struct iovec local[IOV_MAX], remote[IOV_MAX];
	size_t idx[IOV_MAX]; /* the piece behind each iovec */
	err = 0;
	size_t i = 0;
	while (i < n) {
		const pid_t pid = p[i].pid;
		if (pid <= 0) {
			err = -ESRCH;
			return i;
		}
		/* A run of pieces of one process, up to IOV_MAX of them. */
		size_t cnt = 0, want = 0;
		while (i < n && p[i].pid == pid && cnt < size_t(IOV_MAX)) {
			if (p[i].len) {
				local[cnt] = {p[i].local, p[i].len};
				remote[cnt] = {reinterpret_cast<void *>(uintptr_t(p[i].addr)), p[i].len};
				idx[cnt] = i;
				want += p[i].len;
				cnt++;
			}
			i++;
		}
		if (!cnt)
			continue;
		const ssize_t got = write ? process_vm_writev(pid, local, cnt, remote, cnt, 0)
					  : process_vm_readv(pid, local, cnt, remote, cnt, 0);
		if (got >= 0 && size_t(got) == want)
			continue;
		// A negative result means that nothing in this run moved, so its first non-empty piece is
		// the one to report.
		if (got < 0) {
			err = errno == ESRCH ? -ESRCH : -EFAULT;
			return idx[0];
		}
		/* A short transfer: the piece holding the first byte not copied. */
		err = -EFAULT;
		size_t done = size_t(got);
		// For lengths 100, 200 and 50 with 250 bytes moved, the first piece leaves 150, which is
		// less than 200, so the second piece is returned.
		for (size_t k = 0; k < cnt; k++) {
			if (done < local[k].iov_len)
				return idx[k];
			done -= local[k].iov_len;
		}
		return idx[cnt - 1];
	}
	return n;
}

int process_read(pid_t pid, uint64_t addr, void *buf, size_t len)
{
	return process_copy(pid, addr, buf, len, false);
}

// The cast drops const only to fit the iovec; in this direction the buffer is only read.
int process_write(pid_t pid, uint64_t addr, const void *buf, size_t len)
{
	return process_copy(pid, addr, const_cast<void *>(buf), len, true);
}

// Tests that each page can be read at this moment, by reading it. A mapped page without read
// permission therefore gives false, and true says nothing about writing. Empty and wrapping ranges
// give false.
bool process_range_mapped(pid_t pid, uint64_t addr, uint64_t len)
{
	if (!len || addr + len < addr)
		return false;
	/* One byte of every page, IOV_MAX pages per call. */
	const uint64_t last = (addr + len - 1) & ~uint64_t(kPage - 1);
	uint64_t page = addr & ~uint64_t(kPage - 1);
	std::vector<uint8_t> sink(IOV_MAX);
	std::vector<struct iovec> local(IOV_MAX), remote(IOV_MAX);
	bool done = false;
	while (!done) {
		size_t n = 0;
		while (n < size_t(IOV_MAX) && !done) {
			local[n] = {&sink[n], 1};
			// The first probe is at addr itself, not at the start of its page. For addr 0x1ff0 and
			// len 0x20 the probes are 0x1ff0 and 0x2000.
			remote[n] = {reinterpret_cast<void *>(uintptr_t(std::max(page, addr))), 1};
			n++;
			// Ending on equality avoids stepping past the last page, which could wrap at the top
			// of the address space.
			if (page == last)
				done = true;
			else
				page += kPage;
		}
		if (process_vm_readv(pid, local.data(), n, remote.data(), n, 0) != ssize_t(n))
			return false;
	}
	return true;
}

// Returns 0 or a negative errno. The whole span starts as one free stretch, from which host_alloc
// cuts regions.
int HostMemory::create()
{
	span = SharedMap::create("qorsim-host-mem", kHostMemSpan);
	if (!span)
		return -errno;
	page = SharedMap::create("qorsim-host-page", kHostFnPageBytes);
	if (!page)
		return -errno;
	free[kHostMemBase] = kHostMemSpan;
	return 0;
}

// Finds the last region starting at or below addr, then checks that addr lies before its end. A
// region at 0x10000 of 0x2000 bytes holds 0x11fff but not 0x12000. This relies on regions not
// overlapping.
bool HostMemory::region_of(uint64_t addr, uint64_t &start, uint64_t &len) const
{
	auto it = regions.upper_bound(addr);
	if (it == regions.begin())
		return false;
	--it;
	if (addr - it->first >= it->second)
		return false;
	start = it->first;
	len = it->second;
	return true;
}

// Null unless the whole range lies in one region. A range cannot run on into the next region,
// since host_alloc leaves an unallocated page after each.
uint8_t *HostMemory::at(uint64_t addr, uint64_t len) const
{
	uint64_t start = 0, size = 0;
	if (!region_of(addr, start, size) || !within(start, size, addr, len))
		return nullptr;
	return span->base + (addr - kHostMemBase);
}

Memory::~Memory() = default;

// Assigns the index and keeps the low byte the caller chose: index 5 with low byte 0x12 gives key
// 0x512. Returns null when the table has reached kMaxKeys or no index is free. The pointer refers
// to the table's own entry, so it must not be used after the key is removed.
MKey *Memory::add_key(MKey k)
{
	std::unique_lock<std::shared_mutex> lk(mu_);
	if (keys_.size() >= kMaxKeys)
		return nullptr;
	for (uint32_t tries = 0; tries < kKeyIndexLimit; tries++) {
		const uint32_t index = next_key_index_;
		// Wraps to 1 rather than 0.
		next_key_index_ = next_key_index_ + 1 < kKeyIndexLimit ? next_key_index_ + 1 : 1;
		if (keys_.count(index))
			continue;
		k.key = index << 8 | (k.key & 0xff);
		changed();
		return &(keys_[index] = std::move(k));
	}
	return nullptr;
}

MKey *Memory::find_key_index(uint32_t index)
{
	auto it = keys_.find(index);
	return it == keys_.end() ? nullptr : &it->second;
}

// Compares the whole key, not only the index: with 0x512 in the table, 0x513 finds the entry but
// is refused. Takes no lock itself; resolve and window call it with mu_ held.
MKey *Memory::find_key(uint32_t key)
{
	MKey *k = find_key_index(key >> 8);
	return k && k->key == key ? k : nullptr;
}

// A key whose low byte differs from the entry's leaves the entry in place.
void Memory::remove_key(uint32_t key)
{
	std::unique_lock<std::shared_mutex> lk(mu_);
	auto it = keys_.find(key >> 8);
	if (it != keys_.end() && it->second.key == key)
		keys_.erase(it);
	changed();
}

// Ids run from 1 to 0xffffff and wrap, skipping those in use; null means that none is free.
Umem *Memory::add_umem(Umem u)
{
	std::unique_lock<std::shared_mutex> lk(mu_);
	for (uint32_t tries = 0; tries < 0x1000000; tries++) {
		const uint32_t id = next_umem_id_;
		next_umem_id_ = next_umem_id_ + 1 < 0x1000000 ? next_umem_id_ + 1 : 1;
		if (umems_.count(id))
			continue;
		u.id = id;
		changed();
		return &(umems_[id] = u);
	}
	return nullptr;
}

Umem *Memory::find_umem(uint32_t id)
{
	auto it = umems_.find(id);
	return it == umems_.end() ? nullptr : &it->second;
}

void Memory::remove_umem(uint32_t id)
{
	std::unique_lock<std::shared_mutex> lk(mu_);
	umems_.erase(id);
	changed();
}

// Walks the table without taking mu_, unlike count_owned, so the caller must keep the table from
// changing meanwhile.
size_t Memory::umem_count(const Session &s) const
{
	return size_t(std::count_if(umems_.begin(), umems_.end(), [&](const auto &e) { return e.second.owner == &s; }));
}

// The page is created before the lock is taken, so its system calls hold up no one else. Returns 0
// or a negative errno; *out is set only on success.
int Memory::add_uar(Session &owner, bool nc, Uar **out)
{
	std::shared_ptr<SharedMap> page = SharedMap::create("qorsim-uar", kUarPageBytes);
	if (!page)
		return -errno;
	std::unique_lock<std::shared_mutex> lk(mu_);
	uint32_t id = 0;
	for (uint32_t tries = 0; tries < 0x1000000 && !id; tries++) {
		const uint32_t cand = next_page_id_;
		next_page_id_ = next_page_id_ + 1 < 0x1000000 ? next_page_id_ + 1 : 1;
		if (!uars_.count(cand))
			id = cand;
	}
	if (!id)
		return -ENOMEM;
	Uar &u = uars_[id];
	u.page_id = id;
	u.owner = &owner;
	u.nc = nc;
	// Borrowed from the mapping, which closes the descriptor when its last reference goes. The
	// mapping is moved into the entry only after these reads.
	u.memfd = page->fd;
	u.page = page->base;
	u.map = std::move(page);
	*out = &u;
	return 0;
}

Uar *Memory::find_uar(uint32_t page_id)
{
	auto it = uars_.find(page_id);
	return it == uars_.end() ? nullptr : &it->second;
}

void Memory::remove_uar(uint32_t page_id)
{
	std::unique_lock<std::shared_mutex> lk(mu_);
	uars_.erase(page_id); /* the mapping stays while a CQ still holds its arm register */
	changed();
}

size_t Memory::uar_count(const Session &s) const
{
	return size_t(std::count_if(uars_.begin(), uars_.end(), [&](const auto &e) { return e.second.owner == &s; }));
}

// Advances two counters: one in the function's shared page, for whoever has that page mapped, and
// the model's own, for its caches. The callers here hold mu_ exclusively.
void Memory::host_changed(HostMemory &hm)
{
	__atomic_fetch_add(&hm.fn_page()->mem_gen, uint64_t(1), __ATOMIC_RELEASE);
	changed();
}

// Returns the function's memory, making it on first use. Null comes with a negative errno in err.
std::shared_ptr<HostMemory> Memory::host_space(uint16_t vhca_id, int &err)
{
	err = 0;
	{
		std::shared_lock<std::shared_mutex> lk(mu_);
		if (auto it = host_.find(vhca_id); it != host_.end())
			return it->second;
	}
	/* Made with no lock held; the first of two racing makers wins. */
	auto made = std::make_shared<HostMemory>();
	if ((err = made->create()) != 0)
		return nullptr;
	std::unique_lock<std::shared_mutex> lk(mu_);
	// An entry already present is left alone and returned, and the loser's own memory is released
	// on return.
	auto [it, fresh] = host_.emplace(vhca_id, made);
	(void)fresh;
	return it->second;
}

bool Memory::has_host_memory(uint16_t vhca_id) const
{
	std::shared_lock<std::shared_mutex> lk(mu_);
	return host_.count(vhca_id) != 0;
}

// The generation and the list are read under one lock, so they belong together. A function without
// host memory gives 0 and an empty list.
void Memory::host_regions(uint16_t vhca_id, uint64_t &mem_gen, std::vector<HostMemRegion> &out) const
{
	std::shared_lock<std::shared_mutex> lk(mu_);
	mem_gen = 0;
	out.clear();
	auto it = host_.find(vhca_id);
	if (it == host_.end())
		return;
	mem_gen = __atomic_load_n(&it->second->fn_page()->mem_gen, __ATOMIC_ACQUIRE);
	for (const auto &[addr, len] : it->second->regions)
		out.push_back({addr, len});
}

// Works in three steps: reserve addresses under the lock, zero them without it, then publish the
// region under it again. The address is written to addr only on success.
int Memory::host_alloc(uint16_t vhca_id, uint64_t len, uint64_t &addr, const std::function<bool()> &function_exists)
{
	if (!len || len > kMaxHostMemory)
		return -EINVAL;
	// Rounds up to whole pages, which needs kHostMemPage to be a power of two: with a page of
	// 4096, 5000 bytes would become 8192.
	const uint64_t bytes = (len + kHostMemPage - 1) & ~(kHostMemPage - 1);
	int err = 0;
	/* The memfds are made before the function is looked at: no lock is held. */
	std::shared_ptr<HostMemory> hm = host_space(vhca_id, err);
	if (!hm)
		return err;
	if (!function_exists())
		return -ENODEV;
	/* Reserve the addresses: the lowest free stretch that holds the region
	 * and the unallocated page after it. */
	uint64_t at = 0;
	{
		std::unique_lock<std::shared_mutex> lk(mu_);
		auto cur = host_.find(vhca_id);
		// The same id may have been dropped and given a new memory since host_space returned, so
		// the object is compared as well as the id.
		if (cur == host_.end() || cur->second != hm)
			return -ENODEV;
		// total never exceeds the limit, so the subtraction cannot wrap.
		if (bytes > kMaxHostMemory - hm->total)
			return -ENOMEM;
		auto it = std::find_if(hm->free.begin(), hm->free.end(),
				       [&](const auto &f) { return f.second >= bytes + kHostMemPage; });
		if (it == hm->free.end())
			return -ENOMEM;
		at = it->first;
		// Taking 3 pages from a free stretch of 10 uses 4, counting the page left after the
		// region, and leaves 6.
		const uint64_t rest = it->second - bytes - kHostMemPage;
		hm->free.erase(it);
		if (rest)
			hm->free[at + bytes + kHostMemPage] = rest;
		hm->total += bytes;
	}
	/* Zeroed with no lock held: the pages go back to the kernel, which gives
	 * zeroed ones on the next touch (whatever a host left there before). */
	(void)!fallocate(hm->span->fd, FALLOC_FL_PUNCH_HOLE | FALLOC_FL_KEEP_SIZE, off_t(at - kHostMemBase),
			 off_t(bytes));
	std::unique_lock<std::shared_mutex> lk(mu_);
	auto cur = host_.find(vhca_id);
	if (cur == host_.end() || cur->second != hm)
		return -ENODEV; /* the function went meanwhile, and its memory with it */
	// Only now can at() find the region, so no reader reaches bytes left from an earlier use.
	hm->regions[at] = bytes;
	host_changed(*hm);
	addr = at;
	return 0;
}

// addr must be the exact start of a region; anything else gives -EINVAL. The region is withdrawn
// first, so no new lookup finds it while its pages are given back.
int Memory::host_free(uint16_t vhca_id, uint64_t addr)
{
	std::shared_ptr<HostMemory> hm;
	uint64_t bytes = 0;
	{
		std::unique_lock<std::shared_mutex> lk(mu_);
		auto h = host_.find(vhca_id);
		if (h == host_.end())
			return -EINVAL;
		hm = h->second;
		auto it = hm->regions.find(addr);
		if (it == hm->regions.end())
			return -EINVAL;
		bytes = it->second;
		hm->regions.erase(it);
		hm->total -= bytes;
		host_changed(*hm);
	}
	/* Its pages go back to the kernel before its addresses can be taken again. */
	(void)!fallocate(hm->span->fd, FALLOC_FL_PUNCH_HOLE | FALLOC_FL_KEEP_SIZE, off_t(addr - kHostMemBase),
			 off_t(bytes));
	// If the function was dropped meanwhile, hm still keeps the object alive for this update.
	std::unique_lock<std::shared_mutex> lk(mu_);
	/* The stretch, with the page after it, merged with its free neighbours. */
	uint64_t start = addr, len = bytes + kHostMemPage;
	// In pages: with free stretches 0-4 and 7-10, freeing a 2-page region at 4 returns 3 pages.
	// They meet the stretch at 7 and then the one ending at 4, leaving a single stretch 0-10.
	auto next = hm->free.lower_bound(start);
	if (next != hm->free.end() && next->first == start + len) {
		len += next->second;
		// erase returns the following entry, so stepping back from it below still reaches the
		// lower neighbour.
		next = hm->free.erase(next);
	}
	if (next != hm->free.begin()) {
		auto prev = std::prev(next);
		if (prev->first + prev->second == start) {
			start = prev->first;
			len += prev->second;
			hm->free.erase(prev);
		}
	}
	hm->free[start] = len;
	return 0;
}

// Must be called with mu_ held. keep receives a reference to the span, so the pointer stays mapped
// after the lock is dropped, even if the function goes.
uint8_t *Memory::host_at(uint16_t vhca_id, uint64_t addr, uint64_t len, std::shared_ptr<void> &keep) const
{
	auto it = host_.find(vhca_id);
	if (it == host_.end())
		return nullptr;
	uint8_t *p = it->second->at(addr, len);
	if (p)
		keep = it->second->span;
	return p;
}

// Only the lookup runs under the lock; keep holds the mapping during the copy. Returns -EFAULT
// when the range is not inside one allocated region.
int Memory::host_copy(uint16_t vhca_id, uint64_t addr, uint8_t *buf, size_t len, bool write)
{
	std::shared_ptr<void> keep;
	uint8_t *p;
	{
		std::shared_lock<std::shared_mutex> lk(mu_);
		p = host_at(vhca_id, addr, len, keep);
	}
	if (!p)
		return -EFAULT;
	write ? shared_copy(p, buf, len) : shared_copy(buf, p, len);
	return 0;
}

int Memory::host_read(uint16_t vhca_id, uint64_t addr, void *buf, size_t len)
{
	return host_copy(vhca_id, addr, static_cast<uint8_t *>(buf), len, false);
}

int Memory::host_write(uint16_t vhca_id, uint64_t addr, const void *buf, size_t len)
{
	return host_copy(vhca_id, addr, static_cast<uint8_t *>(const_cast<void *>(buf)), len, true);
}

void Memory::drop_function(uint16_t vhca_id)
{
	std::unique_lock<std::shared_mutex> lk(mu_);
	if (auto it = host_.find(vhca_id); it != host_.end()) {
		// Stored before mem_gen advances, so whoever sees the new generation with acquire ordering
		// also sees the flag.
		__atomic_store_n(&it->second->fn_page()->gone, 1u, __ATOMIC_RELEASE);
		host_changed(*it->second);
		host_.erase(it);
	}
	// The keys stay in the table but are marked, so they answer -ENODEV and do not reach the
	// memory of a later function with the same id.
	for (auto &[index, k] : keys_)
		if (k.kind == MKey::Kind::Crossing && k.target_vhca_id == vhca_id)
			k.target_gone = true;
	changed();
}

void Memory::count_owned(const Session &s, uint32_t &keys, uint32_t &umems)
{
	std::shared_lock<std::shared_mutex> lk(mu_);
	keys = umems = 0;
	for (const auto &[k, v] : keys_)
		keys += v.owner == &s;
	for (const auto &[k, v] : umems_)
		umems += v.owner == &s;
}

// Segments already given out keep their mappings through their own references, so copies under way
// can finish.
void Memory::release_session(const Session &s)
{
	std::unique_lock<std::shared_mutex> lk(mu_);
	for (auto it = keys_.begin(); it != keys_.end();)
		it = it->second.owner == &s ? keys_.erase(it) : std::next(it);
	for (auto it = umems_.begin(); it != umems_.end();)
		it = it->second.owner == &s ? umems_.erase(it) : std::next(it);
	for (auto it = uars_.begin(); it != uars_.end();)
		it = it->second.owner == &s ? uars_.erase(it) : std::next(it);
	changed();
}

// On success out lists the pieces in address order; on failure it is empty. The pdn is compared
// for the outermost key only, not for the keys its entries name. An unknown or foreign key passes
// that test and gets its error from resolve_at.
int Memory::resolve(uint16_t vhca_id, uint32_t key, uint64_t addr, uint64_t len, DmaOp op,
		    std::vector<MemSegment> &out, uint32_t pdn)
{
	out.clear();
	if (!len)
		return -EINVAL;
	if (len > kMaxDma)
		return -E2BIG;
	std::shared_lock<std::shared_mutex> lk(mu_);
	if (pdn != kAnyPdn) {
		const MKey *k = find_key(key);
		if (k && k->vhca_id == vhca_id && k->pdn != pdn)
			return -EPERM;
	}
	int ret = resolve_at(vhca_id, key, addr, len, op, 0, out);
	if (ret)
		out.clear();
	return ret;
}

int Memory::resolve_at(uint16_t vhca_id, uint32_t key, uint64_t addr, uint64_t len, DmaOp op, int depth,
		       std::vector<MemSegment> &out)
{
	// Bounds the recursion, so indirect keys that refer to each other end in -ELOOP.
	if (depth > kMaxKeyDepth)
		return -ELOOP;
	const MKey *k = find_key(key);
	if (!k || k->vhca_id != vhca_id || k->free_state)
		return -EINVAL;
	// Checked at every level, so an indirect key cannot grant an access that the key beneath it
	// refuses.
	if (!allows(k->access, op))
		return -EACCES;
	if (!k->whole_space && !within(k->start, k->len, addr, len))
		return -ERANGE;

	switch (k->kind) {
	case MKey::Kind::Mr: {
		// The offset into the key carries over to the process address: start 0x1000 and va 0x7000
		// turn addr 0x1010 into 0x7010.
		MemSegment seg{MemSegment::Where::Process, k->pid, 0, k->va + (addr - k->start), len, nullptr, nullptr};
		if (k->map) {
			seg.ptr = k->map->base + k->map_off + (addr - k->start);
			seg.keep = k->map;
			seg.may_fault = k->map->may_fault;
		}
		out.push_back(std::move(seg));
		break;
	}
	case MKey::Kind::Crossing: {
		if (k->target_gone)
			return -ENODEV;
		MemSegment seg{MemSegment::Where::Host, 0, k->target_vhca_id, addr, len, nullptr, nullptr};
		// Null when the range is not allocated. Resolving still succeeds then, and the later copy
		// reports -EFAULT.
		seg.ptr = host_at(k->target_vhca_id, addr, len, seg.keep);
		out.push_back(std::move(seg));
		break;
	}
	case MKey::Kind::Klm:
	case MKey::Kind::Ksm: {
		/* The entries cover the key's range from its start, one after another. */
		if (k->entries.empty() || (k->kind == MKey::Kind::Klm && k->offsets.size() != k->entries.size()))
			return -ERANGE;
		uint64_t off = addr - k->start;
		const bool ksm = k->kind == MKey::Kind::Ksm;
		// Ksm entries all have this size, so a shift finds the entry. Klm entries vary in size and
		// are searched by their start offsets.
		const uint64_t entity = ksm ? uint64_t(1) << k->log_entity_size : 0;
		uint64_t begin = 0;
		size_t i = 0;
		if (ksm) {
			i = size_t(off >> k->log_entity_size);
			begin = uint64_t(i) << k->log_entity_size;
		} else {
			/* The entry that holds `off`. */
			auto at = std::upper_bound(k->offsets.begin(), k->offsets.end(), off);
			// With offsets 0, 100 and 300, an off of 150 gives index 1. The first offset must be
			// 0, or the subtraction could wrap. Of equal offsets, left by empty entries, the last
			// is chosen.
			i = size_t(at - k->offsets.begin()) - 1;
			begin = k->offsets[i];
		}
		while (len) {
			if (i >= k->entries.size())
				return -ERANGE;
			const KlmEntry &e = k->entries[i];
			const uint64_t size = ksm ? entity : e.byte_count;
			// Takes what is left of this entry. Continuing with a 200-byte entry that begins at
			// 100, off 150 and len 400 take 150 bytes from 50 into the entry, and the remaining
			// 250 start at the next one.
			const uint64_t take = std::min(len, begin + size - off);
			int ret = resolve_at(vhca_id, e.mkey, e.address + (off - begin), take, op, depth + 1, out);
			if (ret)
				return ret;
			// Checked after each entry, so nested keys cannot let the list grow without bound.
			if (out.size() > kMaxSegments)
				return -E2BIG;
			off += take;
			len -= take;
			begin += size;
			i++;
		}
		break;
	}
	}
	return 0;
}

// A host segment without a pointer has nowhere to be read from and gives -EFAULT.
int Memory::read_segment(const MemSegment &seg, void *buf)
{
	if (seg.ptr)
		return copy_mem(buf, seg.ptr, seg.len, seg.may_fault);
	if (seg.where == MemSegment::Where::Process)
		return process_read(seg.pid, seg.addr, buf, seg.len);
	return -EFAULT;
}

int Memory::write_segment(const MemSegment &seg, const void *buf)
{
	if (seg.ptr)
		return copy_mem(seg.ptr, buf, seg.len, seg.may_fault);
	if (seg.where == MemSegment::Where::Process)
		return process_write(seg.pid, seg.addr, buf, seg.len);
	return -EFAULT;
}

// resolve has released the lock by the time the bytes move, so a key removed in between does not
// stop this copy. A zero length is refused with -EINVAL.
int Memory::dma_read(uint16_t vhca_id, uint32_t key, uint64_t addr, void *buf, size_t len, DmaOp op, uint32_t pdn)
{
	std::vector<MemSegment> segs;
	int ret = resolve(vhca_id, key, addr, len, op, segs, pdn);
	return ret ? ret : copy_segments(segs, static_cast<uint8_t *>(buf), false);
}

int Memory::dma_write(uint16_t vhca_id, uint32_t key, uint64_t addr, const void *buf, size_t len, DmaOp op,
		      uint32_t pdn)
{
	std::vector<MemSegment> segs;
	int ret = resolve(vhca_id, key, addr, len, op, segs, pdn);
	return ret ? ret : copy_segments(segs, const_cast<uint8_t *>(static_cast<const uint8_t *>(buf)), true);
}

// Where `len` bytes at `offset` of a user-memory block are, taken under the
// lock so that the copy itself runs without it.
int Memory::umem_place(uint32_t umem_id, uint64_t offset, size_t len, bool write, UmemPlace &out)
{
	std::shared_lock<std::shared_mutex> lk(mu_);
	const Umem *u = find_umem(umem_id);
	if (!u)
		return -EINVAL;
	if (!within(0, u->size, offset, len))
		return -ERANGE;
	// Writing needs bit 0 of the access flags; reading needs none.
	if (write && !(u->access & 1))
		return -EACCES;
	out.pid = u->pid;
	out.addr = u->addr + offset;
	// Copying the shared pointer keeps the mapping alive if the umem is removed before the copy
	// ends.
	out.map = u->map;
	out.map_off = u->map_off + offset;
	return 0;
}

int Memory::umem_read(uint32_t umem_id, uint64_t offset, void *buf, size_t len)
{
	UmemPlace at;
	if (int ret = umem_place(umem_id, offset, len, false, at))
		return ret;
	if (at.map)
		return copy_mem(buf, at.map->base + at.map_off, len, at.map->may_fault);
	return process_read(at.pid, at.addr, buf, len);
}

int Memory::umem_write(uint32_t umem_id, uint64_t offset, const void *buf, size_t len)
{
	UmemPlace at;
	if (int ret = umem_place(umem_id, offset, len, true, at))
		return ret;
	if (at.map)
		return copy_mem(at.map->base + at.map_off, buf, len, at.map->may_fault);
	return process_write(at.pid, at.addr, buf, len);
}

// Describes the whole direct range around addr, so that later lookups can be answered without the
// tables. Access rights are recorded, not checked. False means only that the key cannot be cached
// at this address, and the caller then uses resolve for the real answer.
bool Memory::window(uint16_t vhca_id, uint32_t key, uint64_t addr, Window &out)
{
	std::shared_lock<std::shared_mutex> lk(mu_);
	const MKey *k = find_key(key);
	if (!k || k->vhca_id != vhca_id || k->free_state)
		return false;
	out = Window{};
	out.key = key;
	out.vhca_id = k->vhca_id;
	out.pdn = k->pdn;
	out.access = k->access;
	// Read under the lock, so it belongs to the entries copied here.
	out.generation = gen_.load(std::memory_order_acquire);
	switch (k->kind) {
	case MKey::Kind::Mr: {
		if (k->whole_space || !k->len || !within(k->start, k->len, addr, 1))
			return false;
		out.start = k->start;
		out.len = k->len;
		out.base = MemSegment{MemSegment::Where::Process, k->pid, 0, k->va, k->len, nullptr, nullptr};
		if (k->map) {
			out.base.ptr = k->map->base + k->map_off;
			out.base.keep = k->map;
			out.base.may_fault = k->map->may_fault;
		}
		return true;
	}
	case MKey::Kind::Crossing: {
		if (k->target_gone)
			return false;
		auto it = host_.find(k->target_vhca_id);
		uint64_t start = 0, len = 0;
		if (it == host_.end() || !it->second->region_of(addr, start, len))
			return false;
		// The window covers the entire region, so a key that allows only part of it is left to
		// resolve.
		if (!k->whole_space && !within(k->start, k->len, start, len))
			return false;
		out.start = start;
		out.len = len;
		out.base = MemSegment{MemSegment::Where::Host, 0, k->target_vhca_id, start, len, nullptr, nullptr};
		out.base.ptr = it->second->span->base + (start - kHostMemBase);
		out.base.keep = it->second->span;
		return true;
	}
	default:
		return false; /* indirect keys are resolved every time */
	}
}

// The mappings are parked, not released, because segments from resolve carry bare pointers into
// them.
void TranslationCache::retire_all()
{
	for (size_t i = 0; i < used_; i++)
		if (w_[i].base.keep)
			retired_.push_back(std::move(w_[i].base.keep));
	used_ = next_ = 0;
}

// Ends the life of pointers from earlier resolve calls; call it only when none of those segments
// is in use.
void TranslationCache::clear()
{
	retire_all();
	retired_.clear();
}

const Memory::Window *TranslationCache::find_slow(Memory &mem, uint16_t vhca_id, uint32_t key, uint64_t addr,
						   uint64_t len)
{
	// Stale windows must go before the lookup below, which would otherwise match a key that has
	// since changed.
	const uint64_t gen = mem.generation();
	if (gen != gen_) {
		retire_all();
		gen_ = gen;
	}
	if (const Memory::Window *w = cached(vhca_id, key, addr, len))
		return w;
	misses_++;
	Memory::Window made;
	if (!mem.window(vhca_id, key, addr, made) || !within(made.start, made.len, addr, len))
		return nullptr;
	if (made.generation != gen_) {
		/* Something changed since the look at the generation: start over from it. */
		retire_all();
		gen_ = made.generation;
	}
	// Fills unused slots first, then replaces windows in turn.
	const size_t slot = used_ < kWindows ? used_++ : next_++ % kWindows;
	if (w_[slot].base.keep)
		retired_.push_back(std::move(w_[slot].base.keep));
	w_[slot] = std::move(made);
	return &w_[slot];
}

// Answers from a window when the length, pdn and access all fit. In every other case the tables
// decide, so the error codes are the same as without the cache.
int TranslationCache::resolve(Memory &mem, uint16_t vhca_id, uint32_t key, uint64_t addr, uint64_t len, DmaOp op,
			      std::vector<MemSegment> &out, uint32_t pdn)
{
	const Memory::Window *w = len && len <= kMaxDma ? find(mem, vhca_id, key, addr, len) : nullptr;
	if (!w || (pdn != kAnyPdn && w->pdn != pdn) || !allows(w->access, op))
		return mem.resolve(vhca_id, key, addr, len, op, out, pdn); /* its answer, errors included */
	out.clear();
	MemSegment seg = w->base.slice(addr - w->start, len);
	// The cache holds the reference in its place, so the segment is valid only until clear() or
	// the end of the cache.
	seg.keep = nullptr;
	out.push_back(std::move(seg));
	return 0;
}


} // namespace qorsim
