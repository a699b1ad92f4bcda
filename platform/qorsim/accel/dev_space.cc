#include "accel/dev_space.h"

#include <sys/mman.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

#if defined(__SANITIZE_ADDRESS__)
#define QORSIM_DEV_ASAN 1
#elif defined(__has_feature)
#if __has_feature(address_sanitizer)
#define QORSIM_DEV_ASAN 1
#endif
#endif
#ifdef QORSIM_DEV_ASAN
#include <sanitizer/asan_interface.h>
#include <sanitizer/common_interface_defs.h>
#endif

// Calls fn(arg) with the stack pointer at `top`, and comes back to the
// caller's stack when fn returns.
#if defined(__x86_64__)
#define QORSIM_DEV_OWN_STACK 1
extern "C" void qorsim_dev_call_on_stack(void *top, void (*fn)(void *), void *arg);
__asm__(".text\n"
	".globl qorsim_dev_call_on_stack\n"
	".hidden qorsim_dev_call_on_stack\n"
	".type qorsim_dev_call_on_stack, @function\n"
	"qorsim_dev_call_on_stack:\n"
	".cfi_startproc\n"
	"	pushq %rbp\n"
	".cfi_def_cfa_offset 16\n"
	".cfi_offset %rbp, -16\n"
	"	movq %rsp, %rbp\n"
	".cfi_def_cfa_register %rbp\n"
	"	movq %rdi, %rsp\n"
	"	movq %rdx, %rdi\n"
	"	callq *%rsi\n"
	"	movq %rbp, %rsp\n"
	"	popq %rbp\n"
	".cfi_def_cfa %rsp, 8\n"
	"	retq\n"
	".cfi_endproc\n"
	".size qorsim_dev_call_on_stack, .-qorsim_dev_call_on_stack\n");
#endif

namespace qorsim {

namespace {

constexpr size_t kStackGuard = 64 << 10;
constexpr size_t kStackBytes = 1 << 20;
constexpr size_t kAltBytes = 256 << 10;
// A window view: the page offset of its first byte, the span, a guard page.
constexpr size_t kSlotBytes = DeviceWindows::kWindowSpan + 2 * kDevPage;
// Reserved slots a thread keeps for its next views; the rest go back.
constexpr size_t kSpareSlots = 8;

RegionPool &stack_pool()
{
	static RegionPool *pool = new RegionPool(kStackGuard + kStackBytes + kStackGuard);
	return *pool;
}

RegionPool &slot_pool()
{
	static RegionPool *pool = new RegionPool(kSlotBytes);
	return *pool;
}

uint8_t *reserve(size_t len)
{
	void *p = mmap(nullptr, len, PROT_NONE, MAP_PRIVATE | MAP_ANONYMOUS | MAP_NORESERVE, -1, 0);
	return p == MAP_FAILED ? nullptr : static_cast<uint8_t *>(p);
}

size_t page_round(uint64_t n)
{
	return size_t((n + kDevPage - 1) & ~uint64_t(kDevPage - 1));
}

// Whether `key` reaches [addr, addr + n) for `op` as function `vhca_id`, in
// pieces the daemon can map or copy (the pieces in `segs`).
bool reach(Memory &mem, uint16_t vhca_id, uint32_t key, uint64_t addr, uint64_t n, DmaOp op,
	   std::vector<MemSegment> &segs)
{
	if (mem.resolve(vhca_id, key, addr, n, op, segs) != 0)
		return false;
	return std::all_of(segs.begin(), segs.end(), [](const MemSegment &s) {
		return s.ptr || s.where == MemSegment::Where::Process;
	});
}

// Writes bytes [off, off + n) of what the pieces cover, in order, from `src`.
int write_range(const std::vector<MemSegment> &segs, uint64_t off, uint64_t n, const uint8_t *src)
{
	std::vector<MemSegment> part;
	uint64_t at = 0;
	for (const MemSegment &s : segs) {
		if (off < at + s.len && off + n > at) {
			const uint64_t b = std::max(off, at), e = std::min(off + n, at + s.len);
			part.push_back(s.slice(b - at, e - b));
		}
		at += s.len;
	}
	return copy_segments(part, const_cast<uint8_t *>(src), true);
}

} // namespace

// --- Reserved address space ---------------------------------------------------

bool reserve_again(uint8_t *p, size_t len)
{
	return mmap(p, len, PROT_NONE, MAP_FIXED | MAP_PRIVATE | MAP_ANONYMOUS | MAP_NORESERVE, -1, 0) != MAP_FAILED;
}

uint8_t *RegionPool::take()
{
	{
		std::lock_guard<std::mutex> lk(mu_);
		if (!free_.empty()) {
			uint8_t *r = free_.back();
			free_.pop_back();
			return r;
		}
	}
	return reserve(bytes_);
}

void RegionPool::give(uint8_t *region)
{
	/* A region the system would not take back is left out of use. */
	if (!region || !reserve_again(region, bytes_))
		return;
	std::lock_guard<std::mutex> lk(mu_);
	free_.push_back(region);
}

std::shared_ptr<SharedMap> create_guarded_memory(const char *name, size_t len, std::shared_ptr<void> &guards)
{
	if (!len || len % kDevPage) {
		errno = EINVAL;
		return nullptr;
	}
	uint8_t *r = reserve(len + 2 * kDevPage);
	if (!r)
		return nullptr;
	int fd = memfd_create(name, MFD_CLOEXEC);
	if (fd < 0 || ftruncate(fd, off_t(len)) != 0 ||
	    mmap(r + kDevPage, len, PROT_READ | PROT_WRITE, MAP_SHARED | MAP_FIXED, fd, 0) == MAP_FAILED) {
		const int err = errno;
		if (fd >= 0)
			close(fd);
		munmap(r, len + 2 * kDevPage);
		errno = err;
		return nullptr;
	}
	auto m = std::make_shared<SharedMap>();
	m->base = r + kDevPage;
	m->len = len;
	m->fd = fd;
	/* The memory goes with its last holder, the guards with theirs. */
	guards = std::shared_ptr<void>(r, [len](void *g) {
		munmap(g, kDevPage);
		munmap(static_cast<uint8_t *>(g) + kDevPage + len, kDevPage);
	});
	return m;
}

// --- Device stacks ----------------------------------------------------------------

DeviceStack::~DeviceStack()
{
	if (alt_installed_)
		sigaltstack(&old_alt_, nullptr);
	if (alt_)
		munmap(alt_, kDevPage + kAltBytes);
	if (region_)
		stack_pool().give(region_);
}

bool DeviceStack::ready()
{
	if (!region_) {
		uint8_t *r = stack_pool().take();
		if (!r)
			return false;
		if (mprotect(r + kStackGuard, kStackBytes, PROT_READ | PROT_WRITE) != 0) {
			stack_pool().give(r);
			return false;
		}
		region_ = r;
	}
	if (!alt_) {
		/* The signal stack, a guard page below it. */
		void *a = mmap(nullptr, kDevPage + kAltBytes, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
		if (a == MAP_FAILED)
			return false;
		alt_ = static_cast<uint8_t *>(a);
		mprotect(alt_, kDevPage, PROT_NONE);
	}
	if (!alt_installed_) {
		stack_t ss{};
		ss.ss_sp = alt_ + kDevPage;
		ss.ss_size = kAltBytes;
		if (sigaltstack(&ss, &old_alt_) != 0)
			return false;
		alt_installed_ = true;
	}
	return true;
}

void DeviceStack::entry(void *self)
{
	auto *s = static_cast<DeviceStack *>(self);
#if defined(QORSIM_DEV_ASAN) && defined(QORSIM_DEV_OWN_STACK)
	__sanitizer_finish_switch_fiber(nullptr, &s->host_bottom_, &s->host_size_);
#endif
	s->fn_(s->arg_);
#if defined(QORSIM_DEV_ASAN) && defined(QORSIM_DEV_OWN_STACK)
	__sanitizer_start_switch_fiber(nullptr, s->host_bottom_, s->host_size_);
#endif
}

bool DeviceStack::run(void (*fn)(void *), void *arg)
{
	if (!ready())
		return false;
	fn_ = fn;
	arg_ = arg;
#if defined(QORSIM_DEV_OWN_STACK)
	uint8_t *bottom = region_ + kStackGuard;
#ifdef QORSIM_DEV_ASAN
	void *fake = nullptr;
	__sanitizer_start_switch_fiber(&fake, bottom, kStackBytes);
#endif
	qorsim_dev_call_on_stack(bottom + kStackBytes, &DeviceStack::entry, this);
#ifdef QORSIM_DEV_ASAN
	__sanitizer_finish_switch_fiber(fake, nullptr, nullptr);
	/* A run that a fault ended by a jump leaves its frames' marks behind. */
	ASAN_UNPOISON_MEMORY_REGION(bottom, kStackBytes);
#endif
#else
	/* No stack switch for this machine: device code runs on the thread's stack. */
	entry(this);
#endif
	return true;
}

// --- Memory windows -------------------------------------------------------------------

DeviceWindows::~DeviceWindows()
{
	for (auto &w : views_)
		for (View &v : w)
			slot_pool().give(v.slot);
	for (uint8_t *s : spare_)
		slot_pool().give(s);
}

uint8_t *DeviceWindows::slot()
{
	if (spare_.empty())
		return slot_pool().take();
	uint8_t *s = spare_.back();
	spare_.pop_back();
	return s;
}

size_t DeviceWindows::views() const
{
	size_t n = 0;
	for (const auto &w : views_)
		n += w.size();
	return n;
}

int DeviceWindows::map_view(Memory &mem, uint16_t vhca_id, View &v)
{
	std::vector<MemSegment> segs;
	DmaOp op = DmaOp::LocalWrite;
	if (!reach(mem, vhca_id, v.key, v.addr, 1, op, segs)) {
		op = DmaOp::LocalRead;
		if (!reach(mem, vhca_id, v.key, v.addr, 1, op, segs))
			return -EFAULT;
	}
	v.writable = op == DmaOp::LocalWrite;
	/* As far as the key reaches from the address, up to the span. */
	const uint64_t cap = v.addr == 0 ? kWindowSpan : std::min<uint64_t>(kWindowSpan, 0 - v.addr);
	uint64_t n = cap;
	if (!reach(mem, vhca_id, v.key, v.addr, cap, op, segs)) {
		uint64_t lo = 1, hi = cap; /* lo is reached, hi is not */
		while (hi - lo > 1) {
			const uint64_t mid = lo + (hi - lo) / 2;
			if (reach(mem, vhca_id, v.key, v.addr, mid, op, segs))
				lo = mid;
			else
				hi = mid;
		}
		n = lo;
		if (!reach(mem, vhca_id, v.key, v.addr, n, op, segs))
			return -EFAULT;
	}
	v.len = n;
	v.capped = n == kWindowSpan;
	v.slot = slot();
	if (!v.slot)
		return -EFAULT;

	/* Memory the card shares with the daemon: the same pages, mapped here. */
	if (segs.size() == 1 && segs[0].ptr) {
		uint8_t *page = reinterpret_cast<uint8_t *>(reinterpret_cast<uintptr_t>(segs[0].ptr) & ~uintptr_t(kDevPage - 1));
		const size_t off = size_t(segs[0].ptr - page);
		const size_t mapped = page_round(off + n);
		if (mremap(page, 0, mapped, MREMAP_MAYMOVE | MREMAP_FIXED, v.slot) != MAP_FAILED) {
			v.mapped = mapped;
			v.ptr = v.slot + off;
			if (!v.writable && mprotect(v.slot, mapped, PROT_READ) != 0) {
				release(mem, vhca_id, v);
				return -EFAULT;
			}
			return 0;
		}
	}

	/* Other memory: a copy, its end against the guard page. */
	const size_t mapped = page_round(n);
	if (mmap(v.slot, mapped, PROT_READ | PROT_WRITE, MAP_FIXED | MAP_PRIVATE | MAP_ANONYMOUS, -1, 0) == MAP_FAILED) {
		release(mem, vhca_id, v);
		return -EFAULT;
	}
	v.mapped = mapped;
	v.copy = true;
	v.ptr = v.slot + mapped - n;
	if (copy_segments(segs, v.ptr, false) != 0 || (!v.writable && mprotect(v.slot, mapped, PROT_READ) != 0)) {
		v.writable = false; /* nothing of it to write back */
		release(mem, vhca_id, v);
		return -EFAULT;
	}
	if (v.writable)
		v.shadow.assign(v.ptr, v.ptr + n);
	return 0;
}

void DeviceWindows::write_back(Memory &mem, uint16_t vhca_id, View &v)
{
	if (!v.copy || !v.writable)
		return;
	/* Through the key as it is now: a key gone takes no writes. */
	std::vector<MemSegment> segs;
	const bool reachable = reach(mem, vhca_id, v.key, v.addr, v.len, DmaOp::LocalWrite, segs);
	const uint8_t *now = v.ptr;
	uint8_t *then = v.shadow.data();
	constexpr uint64_t kBlock = 256;
	uint64_t i = 0;
	while (i < v.len) {
		const uint64_t block = std::min(kBlock, v.len - i);
		if (memcmp(now + i, then + i, size_t(block)) == 0) {
			i += block;
			continue;
		}
		/* Each run of changed bytes, as the device stored them. */
		while (i < v.len && now[i] == then[i])
			i++;
		uint64_t end = i;
		while (end < v.len && now[end] != then[end])
			end++;
		if (reachable)
			write_range(segs, i, end - i, now + i);
		memcpy(then + i, now + i, size_t(end - i));
		i = end;
	}
}

void DeviceWindows::release(Memory &mem, uint16_t vhca_id, View &v)
{
	write_back(mem, vhca_id, v);
	if (v.slot) {
		if (spare_.size() < kSpareSlots && reserve_again(v.slot, v.mapped ? v.mapped : kSlotBytes))
			spare_.push_back(v.slot);
		else
			slot_pool().give(v.slot);
	}
	v = View{};
}

int DeviceWindows::acquire(Memory &mem, uint16_t vhca_id, uint32_t window, uint32_t key, uint64_t addr, void **ptr)
{
	if (window >= views_.size())
		return -EFAULT;
	std::vector<View> &views = views_[window];
	for (size_t i = 0; i < views.size(); i++) {
		View &v = views[i];
		if (v.key != key || addr < v.addr || addr - v.addr >= v.len ||
		    (v.capped && v.len - (addr - v.addr) < kWindowSpan / 2))
			continue;
		if (v.copy) {
			/* A copy is read again, after what the device stored in it. */
			write_back(mem, vhca_id, v);
			std::vector<MemSegment> segs;
			const bool ok = reach(mem, vhca_id, v.key, v.addr, v.len, v.writable ? DmaOp::LocalWrite : DmaOp::LocalRead,
					      segs) &&
					(v.writable || mprotect(v.slot, v.mapped, PROT_READ | PROT_WRITE) == 0) &&
					copy_segments(segs, v.ptr, false) == 0 &&
					(v.writable || mprotect(v.slot, v.mapped, PROT_READ) == 0);
			if (!ok) {
				release(mem, vhca_id, v);
				views.erase(views.begin() + long(i));
				return -EFAULT;
			}
			if (v.writable)
				memcpy(v.shadow.data(), v.ptr, size_t(v.len));
		}
		*ptr = v.ptr + (addr - v.addr);
		return 0;
	}
	if (views.size() >= kViewsPerWindow)
		return -ENOSPC;
	View v;
	v.key = key;
	v.addr = addr;
	const int ret = map_view(mem, vhca_id, v);
	if (ret)
		return ret;
	views.push_back(std::move(v));
	*ptr = views.back().ptr;
	return 0;
}

void DeviceWindows::repoint(Memory &mem, uint16_t vhca_id, uint32_t window)
{
	if (window >= views_.size())
		return;
	for (View &v : views_[window])
		release(mem, vhca_id, v);
	views_[window].clear();
}

void DeviceWindows::flush(Memory &mem, uint16_t vhca_id)
{
	for (auto &w : views_)
		for (View &v : w)
			write_back(mem, vhca_id, v);
}

void DeviceWindows::end(Memory &mem, uint16_t vhca_id)
{
	for (auto &w : views_) {
		for (View &v : w)
			release(mem, vhca_id, v);
		w.clear();
	}
}

} // namespace qorsim
