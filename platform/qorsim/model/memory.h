// Memory as the card reaches it: memory keys (verbs registrations, crossing
// keys into an emulated function's host memory, indirect KLM/KSM keys), user
// memory registered for firmware objects, doorbell pages (UARs) and the host
// memory of each emulated function.
//
// Registered memory stays in the registering process; the card reads and
// writes it with process_vm_readv/process_vm_writev, as it would by DMA,
// unless the process registered memory backed by a memfd it handed over:
// then the daemon maps the same pages and copies with memcpy. Every memfd the
// daemon makes itself (host memory, rings, doorbell pages and areas) is
// sealed against shrinking and growing before anyone else sees it; memory it
// did not make is size-checked when it is mapped and, when it could still
// shrink under the mapping, copied fault-safely (fault_safe_copy): a peer that
// truncates its file fails the copy, never the daemon.
//
// Locking: Memory has a lock of its own (a leaf lock: nothing is taken while
// it is held). Adding and removing keys, user memory, doorbell pages and
// host memory take it exclusively; resolve() and the copies' look-ups take
// it shared. The bytes are copied with it released: a resolved piece holds
// what it points into (a shared mapping, a function's host memory) so that a
// concurrent removal cannot pull the memory from under a copy. The find_*
// calls take no lock: they are for Card::mu holders (every add and remove
// holds Card::mu too). Every change bumps a generation counter, which the
// engines' translation caches (TranslationCache) check before they use what
// they resolved earlier.
#pragma once

#include <sys/types.h>

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <shared_mutex>
#include <vector>

#include "qorsim/proto/host.h"

namespace qorsim {

struct Session;

// Access rights of a key or a registration (the key context's lr/lw/rr/rw/a).
enum MemAccess : uint8_t {
	kAccLocalRead = 1,
	kAccLocalWrite = 2,
	kAccRemoteRead = 4,
	kAccRemoteWrite = 8,
	kAccAtomic = 16,
};

// What a DMA does, for the access check.
enum class DmaOp : uint8_t { LocalRead, LocalWrite, RemoteRead, RemoteWrite };

// Whether a key with `access` (MemAccess bits) allows `op`.
inline bool allows(uint8_t access, DmaOp op)
{
	switch (op) {
	case DmaOp::LocalRead:
		return access & kAccLocalRead;
	case DmaOp::LocalWrite:
		return access & kAccLocalWrite;
	case DmaOp::RemoteRead:
		return access & kAccRemoteRead;
	case DmaOp::RemoteWrite:
		return access & kAccRemoteWrite;
	}
	return false;
}

// One KLM or KSM entry of an indirect key.
struct KlmEntry {
	uint32_t byte_count; // KLM: bytes this entry covers; KSM: ignored
	uint32_t mkey;
	uint64_t address;
};

// Copies bytes of memory the card shares with another agent (host memory,
// mapped process memory): the host, the controller and the card's engines
// touch it at once, as on a bus, and nothing orders those accesses but the
// rings' own protocol. Under ThreadSanitizer the copy is made of relaxed
// atomic accesses, so that this modelled sharing is not reported as a race
// of the daemon's own; otherwise it is a plain memcpy.
inline void shared_copy(void *dst, const void *src, size_t n)
{
#if defined(__SANITIZE_THREAD__)
	auto *d = static_cast<uint8_t *>(dst);
	const auto *s = static_cast<const uint8_t *>(src);
	for (size_t i = 0; i < n; i++)
		__atomic_store_n(&d[i], __atomic_load_n(&s[i], __ATOMIC_RELAXED), __ATOMIC_RELAXED);
#else
	memcpy(dst, src, n);
#endif
}

// Copies `n` bytes where one side may be memory that can go from under its
// mapping (a peer's file truncated meanwhile): 0, or -EFAULT when touching it
// faulted (SIGBUS or SIGSEGV on this thread during the copy), with part of
// the bytes copied. Any thread may call it; the signal handlers it needs are
// installed on first use and hand every other fault on to the handlers that
// were there before.
int fault_safe_copy(void *dst, const void *src, size_t n);
// Copies with fault_safe_copy when `may_fault`, else with shared_copy.
inline int copy_mem(void *dst, const void *src, size_t n, bool may_fault)
{
	if (may_fault)
		return fault_safe_copy(dst, src, n);
	shared_copy(dst, src, n);
	return 0;
}

// A shared mapping the daemon made of a memfd: a doorbell page, a function's
// host memory, or memory a process registered from a memfd. Unmapped when the
// last holder lets go.
struct SharedMap {
	uint8_t *base = nullptr;
	size_t len = 0;
	int fd = -1; // owned
	// The memfd is not the daemon's and may shrink under the mapping: its
	// bytes are copied with fault_safe_copy.
	bool may_fault = false;
	SharedMap() = default;
	~SharedMap();
	SharedMap(const SharedMap &) = delete;
	SharedMap &operator=(const SharedMap &) = delete;
	// Maps `len` bytes of `fd` from `offset` (page-aligned); takes the
	// descriptor on success. Null with errno on failure.
	static std::shared_ptr<SharedMap> map(int fd, uint64_t offset, size_t len);
	// A fresh zeroed memfd of `len` bytes, sealed against shrinking and
	// growing (whoever it is handed to cannot pull pages from under the
	// daemon's mapping), mapped.
	static std::shared_ptr<SharedMap> create(const char *name, size_t len);
};

// Makes a memfd of `len` zeroed bytes sealed against shrinking and growing:
// the descriptor, or -errno. What the daemon hands out of its own memory.
int sealed_memfd(const char *name, size_t len);

struct MKey {
	enum class Kind : uint8_t { Mr, Crossing, Klm, Ksm } kind = Kind::Mr;
	uint32_t key = 0;      // index << 8 | variant byte
	uint16_t vhca_id = 0;  // the function whose key it is (the RDMA device that made it)
	uint32_t pdn = 0;
	Session *owner = nullptr;
	uint8_t access = 0;    // MemAccess bits
	bool relaxed_write = false, relaxed_read = false;
	bool free_state = false; // made free: no translation until it is filled
	bool umr_en = false;
	// Range: [start, start + len), or the whole address space (length64).
	uint64_t start = 0, len = 0;
	bool whole_space = false;
	// Mr: process memory at `va` for the key's `start` (the I/O virtual address);
	// with `map`, the same pages mapped here (`va` is at map->base + map_off).
	pid_t pid = 0;
	uint64_t va = 0;
	std::shared_ptr<SharedMap> map;
	uint64_t map_off = 0;
	// Crossing: the function whose host memory the key reaches (gone: the
	// function was removed, the key translates nothing any more).
	uint16_t target_vhca_id = 0;
	bool target_gone = false;
	// Klm / Ksm.
	std::vector<KlmEntry> entries;
	std::vector<uint64_t> offsets; // Klm: where each entry begins in the range (entries.size(), first 0)
	uint32_t max_entries = 0;
	uint8_t log_entity_size = 0; // Ksm
};

struct Umem {
	uint32_t id = 0;
	Session *owner = nullptr;
	pid_t pid = 0;
	uint64_t addr = 0, size = 0;
	uint32_t access = 0;   // verbs access bits (1: local write)
	uint32_t users = 0;    // firmware objects built on it
	std::shared_ptr<SharedMap> map; // memfd-backed: `addr` is at map->base + map_off
	uint64_t map_off = 0;
};

// A doorbell page: 4096 bytes shared with the process that allocated it.
struct Uar {
	uint32_t page_id = 0;
	Session *owner = nullptr;
	bool nc = true;          // non-cached; false: write-combining
	int memfd = -1;                   // map->fd
	volatile uint8_t *page = nullptr; // the daemon's mapping (map->base)
	std::shared_ptr<SharedMap> map;
	uint32_t users = 0;      // firmware objects (CQs, QPs) that ring doorbells here
};

constexpr size_t kUarPageBytes = 4096;
// Offsets in a doorbell page: the CQ arm doorbell and the send doorbell register.
constexpr size_t kUarCqArmOffset = 0x20;
constexpr size_t kUarSendDbOffset = 0x800;

// One piece of memory a key range resolves to. Pieces the daemon can reach
// directly (host memory, memfd-backed registrations) carry the bytes' place
// and keep what holds them alive; process pieces are copied with
// process_vm_readv/writev.
struct MemSegment {
	enum class Where : uint8_t { Process, Host } where = Where::Process;
	pid_t pid = 0;        // Process
	uint16_t vhca_id = 0; // Host: the function whose host memory it is
	uint64_t addr = 0;    // process virtual address or host (guest) address
	uint64_t len = 0;
	uint8_t *ptr = nullptr;     // mapped here: the bytes (null: not reachable directly)
	std::shared_ptr<void> keep; // what `ptr` points into (empty: a translation cache holds it)
	bool may_fault = false;     // `ptr` is in a peer's memory that may shrink: copy fault-safely

	// The `n` bytes from `off` on (within the piece).
	MemSegment slice(uint64_t off, uint64_t n) const
	{
		MemSegment s = *this;
		s.addr += off;
		if (s.ptr)
			s.ptr += off;
		s.len = n;
		return s;
	}
};

// Limits of the model.
constexpr uint64_t kMaxRegistration = 1ull << 30;  // bytes per MR or user-memory block
constexpr size_t kMaxUmemsPerSession = 4096;
constexpr size_t kMaxUarsPerSession = 512;
constexpr size_t kMaxKeys = 1u << 20;
constexpr size_t kMaxKlmEntries = 1u << 16;
constexpr size_t kMaxHostMemory = 256ull << 20;     // per function
constexpr size_t kMaxDma = 64ull << 20;             // bytes of one model DMA
constexpr int kMaxKeyDepth = 4;                     // indirect keys through indirect keys
constexpr size_t kMaxSegments = 4096;               // pieces of one model DMA
constexpr uint32_t kAnyPdn = 0xffffffff;

// The host memory of one emulated function, as its driver allocates it:
// regions at page-aligned host addresses from kHostMemBase with an unallocated
// page between two of them, all in one memfd (kHostMemSpan bytes, sparse) that
// the daemon maps whole and the host maps too (qorsim_host_mem_ptr): host
// address a is byte a - kHostMemBase of it. Beside it the function's host
// page (HostFnPage, proto/host.h): the regions' generation and the queue
// notification bindings, shared with the host.
constexpr uint64_t kHostMemPage = 4096;
struct HostMemory {
	std::shared_ptr<SharedMap> span; // the memory, mapped whole
	std::shared_ptr<SharedMap> page; // the HostFnPage
	std::map<uint64_t, uint64_t> regions; // by host address: bytes
	std::map<uint64_t, uint64_t> free;    // address space not allocated: by address, bytes
	size_t total = 0;                     // bytes of the regions

	// A new function's memory: 0 or -errno.
	int create();
	// The bytes of [addr, addr + len) when one region holds all of it, or null.
	uint8_t *at(uint64_t addr, uint64_t len) const;
	// The start and length of the region holding `addr` (false: none).
	bool region_of(uint64_t addr, uint64_t &start, uint64_t &len) const;
	HostFnPage *fn_page() const { return reinterpret_cast<HostFnPage *>(page->base); }
};

class Memory {
public:
	Memory() = default;
	~Memory();
	Memory(const Memory &) = delete;
	Memory &operator=(const Memory &) = delete;

	// Keys. add_key allocates the index (variant byte taken from `k.key`);
	// null when the table is full.
	MKey *add_key(MKey k);
	// How many keys and user-memory registrations the session holds.
	void count_owned(const Session &s, uint32_t &keys, uint32_t &umems);
	MKey *find_key(uint32_t key);            // the exact key, variant included
	MKey *find_key_index(uint32_t index);    // by index alone
	void remove_key(uint32_t key);

	// User memory.
	Umem *add_umem(Umem u);
	Umem *find_umem(uint32_t id);
	void remove_umem(uint32_t id);
	size_t umem_count(const Session &s) const;

	// Doorbell pages: add_uar maps a fresh shared page (-errno on failure).
	int add_uar(Session &owner, bool nc, Uar **out);
	Uar *find_uar(uint32_t page_id);
	void remove_uar(uint32_t page_id);
	size_t uar_count(const Session &s) const;

	// Host memory of functions. The memfds are made before any lock is
	// taken; nothing is zeroed under a lock (a region is reserved, zeroed
	// with no lock held, then published). The caller makes sure the function
	// exists (Card::mu): a function that goes meanwhile makes the allocation
	// fail with -ENODEV. host_alloc: 0, -EINVAL (len 0 or above the limit),
	// -ENOMEM (the function's memory is full) or -errno of the memfd.
	int host_alloc(uint16_t vhca_id, uint64_t len, uint64_t &addr,
		       const std::function<bool()> &function_exists);
	// 0, or -EINVAL for an address that is no region's start.
	int host_free(uint16_t vhca_id, uint64_t addr);
	// Copies inside one region: 0 or -EFAULT.
	int host_read(uint16_t vhca_id, uint64_t addr, void *buf, size_t len);
	int host_write(uint16_t vhca_id, uint64_t addr, const void *buf, size_t len);
	// The function's memory and host page (made on first use; the function
	// must exist): what the host maps. Null with -errno in `err`.
	std::shared_ptr<HostMemory> host_space(uint16_t vhca_id, int &err);
	// Whether the function has host memory yet.
	bool has_host_memory(uint16_t vhca_id) const;
	// The regions of the function's memory and the generation of its host
	// page they are of (0 and none without memory).
	void host_regions(uint16_t vhca_id, uint64_t &mem_gen, std::vector<HostMemRegion> &out) const;
	// A function left the card: its host memory goes (its host page says so
	// to hosts that still map it) and crossing keys into it translate nothing
	// any more.
	void drop_function(uint16_t vhca_id);

	// Everything a session registered (its end).
	void release_session(const Session &s);

	// Changes every time a key, user memory, doorbell page or host memory
	// region comes or goes: what a translation cache resolved under one
	// generation is good while the generation stays.
	uint64_t generation() const { return gen_.load(std::memory_order_acquire); }

	// Resolves `len` bytes at `addr` through `key` as function `vhca_id` (the
	// device doing the DMA) reaches them; `pdn` is the protection domain of
	// the queue that uses the key (kAnyPdn: not checked). Returns 0 with the
	// pieces in order, or -EINVAL (no such key, a key of another function, a
	// free key, zero length), -EPERM (another protection domain), -ERANGE
	// (outside the key's range), -EACCES (the key does not allow `op`),
	// -ELOOP (indirect keys nested too deep), -ENODEV (a crossing key whose
	// function is gone), -E2BIG (len above kMaxDma).
	int resolve(uint16_t vhca_id, uint32_t key, uint64_t addr, uint64_t len, DmaOp op,
		    std::vector<MemSegment> &out, uint32_t pdn = kAnyPdn);
	// Copies through a key, as the card's DMA does: 0 or the error of
	// resolve(), -EFAULT when process or host memory is not there.
	int dma_read(uint16_t vhca_id, uint32_t key, uint64_t addr, void *buf, size_t len,
		     DmaOp op = DmaOp::LocalRead, uint32_t pdn = kAnyPdn);
	int dma_write(uint16_t vhca_id, uint32_t key, uint64_t addr, const void *buf, size_t len,
		      DmaOp op = DmaOp::LocalWrite, uint32_t pdn = kAnyPdn);
	// Copies to or from a user-memory block at `offset` (engines reading rings
	// and writing completions). 0, -EINVAL (no block), -ERANGE, -EACCES (a
	// write to a block registered without local write) or -EFAULT.
	int umem_read(uint32_t umem_id, uint64_t offset, void *buf, size_t len);
	int umem_write(uint32_t umem_id, uint64_t offset, const void *buf, size_t len);

	// Raw copies of the pieces resolve() gives.
	int read_segment(const MemSegment &seg, void *buf);
	int write_segment(const MemSegment &seg, const void *buf);

	// A stretch of key addresses that translates as one piece (for the
	// translation caches): a registration's whole range, or the host memory
	// region of a crossing key that holds `addr`.
	struct Window {
		uint32_t key = 0;
		uint16_t vhca_id = 0;  // the key's function
		uint32_t pdn = 0;      // the key's protection domain
		uint8_t access = 0;    // MemAccess
		uint64_t start = 0, len = 0; // key addresses covered
		MemSegment base;       // the piece at `start` (its len: `len`)
		uint64_t generation = 0;
	};
	// The window of `key` holding `addr` as resolve() would reach it, when
	// one piece covers it (no indirect key, memory that is there): true.
	bool window(uint16_t vhca_id, uint32_t key, uint64_t addr, Window &out);

private:
	struct UmemPlace {
		pid_t pid = 0;
		uint64_t addr = 0;
		std::shared_ptr<SharedMap> map;
		uint64_t map_off = 0;
	};
	int umem_place(uint32_t umem_id, uint64_t offset, size_t len, bool write, UmemPlace &out);
	int resolve_at(uint16_t vhca_id, uint32_t key, uint64_t addr, uint64_t len, DmaOp op, int depth,
		       std::vector<MemSegment> &out);
	// The region holding [addr, addr + len) of a function's memory with what
	// keeps it (shared lock held).
	uint8_t *host_at(uint16_t vhca_id, uint64_t addr, uint64_t len, std::shared_ptr<void> &keep) const;
	// host_read (write false) and host_write (write true: `buf` is only read).
	int host_copy(uint16_t vhca_id, uint64_t addr, uint8_t *buf, size_t len, bool write);
	void changed() { gen_.fetch_add(1, std::memory_order_acq_rel); }
	// Host memory that changed: the caches and the host see it (lock held).
	void host_changed(HostMemory &hm);
	mutable std::shared_mutex mu_;
	std::map<uint32_t, MKey> keys_;     // by index
	std::map<uint32_t, Umem> umems_;
	std::map<uint32_t, Uar> uars_;
	std::map<uint16_t, std::shared_ptr<HostMemory>> host_;
	std::atomic<uint64_t> gen_{1};
	uint32_t next_key_index_ = 1;
	uint32_t next_umem_id_ = 1;
	uint32_t next_page_id_ = 1;
};

// A queue's translation cache: the windows of the keys it used, resolved
// once and then reached directly while the memory's generation stays. A
// change of generation (any key, user memory or host memory change) drops
// them all; what they held stays held until release(), so that the pieces of
// a pass that point into them stay good to its end. Used under the queue's
// own lock.
class TranslationCache {
public:
	// As Memory::resolve(): a range one cached window covers gives one piece
	// with an empty `keep` (the cache holds the memory); anything else goes to
	// Memory::resolve(), whose window is cached when one piece covers it.
	int resolve(Memory &mem, uint16_t vhca_id, uint32_t key, uint64_t addr, uint64_t len, DmaOp op,
		    std::vector<MemSegment> &out, uint32_t pdn = kAnyPdn);
	// The directly reachable bytes of [addr, addr + len) through `key` for
	// `op`: a pointer into memory that cannot fault, or null (then go
	// through resolve()).
	// Inline: the engines ask it for every request.
	uint8_t *direct(Memory &mem, uint16_t vhca_id, uint32_t key, uint64_t addr, uint64_t len, DmaOp op,
			uint32_t pdn = kAnyPdn)
	{
		const Memory::Window *w = len && len <= kMaxDma ? find(mem, vhca_id, key, addr, len) : nullptr;
		if (!w || !w->base.ptr || w->base.may_fault || (pdn != kAnyPdn && w->pdn != pdn) || !allows(w->access, op))
			return nullptr;
		return w->base.ptr + (addr - w->start);
	}
	// Lets go of what windows dropped since the last release held (at the
	// end of a pass), or of everything (the queue goes).
	void release() { retired_.clear(); }
	void clear();
	// Windows found and windows made (tests).
	uint64_t hits() const { return hits_; }
	uint64_t misses() const { return misses_; }

private:
	static constexpr size_t kWindows = 8;
	// The window holding [addr, addr + len) of `key`, made on a miss; null
	// when no one piece covers it. Windows of an older generation of the
	// memory are never used.
	const Memory::Window *find(Memory &mem, uint16_t vhca_id, uint32_t key, uint64_t addr, uint64_t len)
	{
		if (mem.generation() == gen_)
			if (const Memory::Window *w = cached(vhca_id, key, addr, len))
				return w;
		return find_slow(mem, vhca_id, key, addr, len);
	}
	const Memory::Window *find_slow(Memory &mem, uint16_t vhca_id, uint32_t key, uint64_t addr, uint64_t len);
	const Memory::Window *cached(uint16_t vhca_id, uint32_t key, uint64_t addr, uint64_t len)
	{
		for (size_t i = 0; i < used_; i++) {
			const Memory::Window &w = w_[i];
			if (w.key == key && w.vhca_id == vhca_id && addr >= w.start && addr - w.start <= w.len &&
			    len <= w.len - (addr - w.start)) {
				hits_++;
				return &w;
			}
		}
		return nullptr;
	}
	void retire_all();
	Memory::Window w_[kWindows];
	size_t used_ = 0, next_ = 0;
	uint64_t gen_ = 0;
	std::vector<std::shared_ptr<void>> retired_;
	uint64_t hits_ = 0, misses_ = 0;
};

// Copies every piece in `segs` to (write) or from consecutive bytes at `buf`:
// pieces in other processes go in as few process_vm_readv/writev calls as
// there are runs of pieces of one process (up to IOV_MAX each). 0, -EFAULT or
// -ESRCH.
int copy_segments(const std::vector<MemSegment> &segs, uint8_t *buf, bool write);

// One piece of a batched copy between this daemon and another process:
// `len` bytes at `addr` in process `pid`, from or to `local` here.
struct ProcessPiece {
	pid_t pid = 0;
	uint64_t addr = 0;
	uint8_t *local = nullptr;
	size_t len = 0;
};

// Copies `n` pieces in order with as few process_vm_readv/writev calls as
// runs of one process allow (IOV_MAX pieces per call; a short transfer ends
// the copy). Returns `n` when every piece was copied, else the index of the
// first piece not copied whole (a piece after it was not touched; a write
// may have put part of that piece's bytes) with `err` set to -EFAULT or
// -ESRCH.
size_t process_copy_pieces(const ProcessPiece *p, size_t n, bool write, int &err);

// Copies between this daemon and another process's memory: 0 or -EFAULT
// (memory not mapped there, or not the whole range) / -ESRCH (no process).
int process_read(pid_t pid, uint64_t addr, void *buf, size_t len);
int process_write(pid_t pid, uint64_t addr, const void *buf, size_t len);
// Whether every page of [addr, addr + len) is mapped readable in `pid`.
bool process_range_mapped(pid_t pid, uint64_t addr, uint64_t len);

} // namespace qorsim
