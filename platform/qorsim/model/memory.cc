#include "model/memory.h"

#include <sys/mman.h>
#include <sys/uio.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstring>

namespace qorsim {

namespace {

// Key indexes the card hands out; the indexes above belong to the crossed
// VHCA keys of the functions.
constexpr uint32_t kKeyIndexLimit = 0x800000;
constexpr size_t kPage = 4096;

bool allows(uint8_t access, DmaOp op)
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

// Whether [addr, addr + len) lies in [start, start + size).
bool within(uint64_t start, uint64_t size, uint64_t addr, uint64_t len)
{
	return addr >= start && addr - start <= size && len <= size - (addr - start);
}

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
	if (n < 0)
		return errno == ESRCH ? -ESRCH : -EFAULT;
	return size_t(n) == len ? 0 : -EFAULT;
}

} // namespace

SharedMap::~SharedMap()
{
	if (base)
		munmap(base, len);
	if (fd >= 0)
		close(fd);
}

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

std::shared_ptr<SharedMap> SharedMap::create(const char *name, size_t len)
{
	int fd = memfd_create(name, MFD_CLOEXEC);
	if (fd < 0)
		return nullptr;
	if (ftruncate(fd, off_t(len)) != 0) {
		int err = errno;
		close(fd);
		errno = err;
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

int copy_segments(const std::vector<MemSegment> &segs, uint8_t *buf, bool write)
{
	std::vector<struct iovec> local, remote;
	size_t i = 0;
	while (i < segs.size()) {
		const MemSegment &seg = segs[i];
		if (seg.ptr || seg.where == MemSegment::Where::Host) {
			if (!seg.ptr)
				return -EFAULT;
			if (seg.len)
				write ? shared_copy(seg.ptr, buf, seg.len) : shared_copy(buf, seg.ptr, seg.len);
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

size_t process_copy_pieces(const ProcessPiece *p, size_t n, bool write, int &err)
{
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
		if (got < 0) {
			err = errno == ESRCH ? -ESRCH : -EFAULT;
			return idx[0];
		}
		/* A short transfer: the piece holding the first byte not copied. */
		err = -EFAULT;
		size_t done = size_t(got);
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

int process_write(pid_t pid, uint64_t addr, const void *buf, size_t len)
{
	return process_copy(pid, addr, const_cast<void *>(buf), len, true);
}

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
			remote[n] = {reinterpret_cast<void *>(uintptr_t(std::max(page, addr))), 1};
			n++;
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

void HostMemory::add_region(uint64_t addr, size_t len)
{
	regions[addr] = std::make_shared<std::vector<uint8_t>>(len, 0);
}

HostRegion HostMemory::region_at(uint64_t addr, uint64_t len, uint64_t &off) const
{
	auto it = regions.upper_bound(addr);
	if (it == regions.begin())
		return nullptr;
	--it;
	if (!within(it->first, it->second->size(), addr, len))
		return nullptr;
	off = addr - it->first;
	return it->second;
}

int HostMemory::read(uint64_t addr, void *buf, size_t len) const
{
	uint64_t off = 0;
	HostRegion r = region_at(addr, len, off);
	if (!r)
		return -EFAULT;
	if (len)
		shared_copy(buf, r->data() + off, len);
	return 0;
}

int HostMemory::write(uint64_t addr, const void *buf, size_t len)
{
	uint64_t off = 0;
	HostRegion r = region_at(addr, len, off);
	if (!r)
		return -EFAULT;
	if (len)
		shared_copy(r->data() + off, buf, len);
	return 0;
}

Memory::~Memory() = default;

MKey *Memory::add_key(MKey k)
{
	std::unique_lock<std::shared_mutex> lk(mu_);
	if (keys_.size() >= kMaxKeys)
		return nullptr;
	for (uint32_t tries = 0; tries < kKeyIndexLimit; tries++) {
		const uint32_t index = next_key_index_;
		next_key_index_ = next_key_index_ + 1 < kKeyIndexLimit ? next_key_index_ + 1 : 1;
		if (keys_.count(index))
			continue;
		k.key = index << 8 | (k.key & 0xff);
		return &(keys_[index] = std::move(k));
	}
	return nullptr;
}

MKey *Memory::find_key_index(uint32_t index)
{
	auto it = keys_.find(index);
	return it == keys_.end() ? nullptr : &it->second;
}

MKey *Memory::find_key(uint32_t key)
{
	MKey *k = find_key_index(key >> 8);
	return k && k->key == key ? k : nullptr;
}

void Memory::remove_key(uint32_t key)
{
	std::unique_lock<std::shared_mutex> lk(mu_);
	auto it = keys_.find(key >> 8);
	if (it != keys_.end() && it->second.key == key)
		keys_.erase(it);
}

Umem *Memory::add_umem(Umem u)
{
	std::unique_lock<std::shared_mutex> lk(mu_);
	for (uint32_t tries = 0; tries < 0x1000000; tries++) {
		const uint32_t id = next_umem_id_;
		next_umem_id_ = next_umem_id_ + 1 < 0x1000000 ? next_umem_id_ + 1 : 1;
		if (umems_.count(id))
			continue;
		u.id = id;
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
}

size_t Memory::umem_count(const Session &s) const
{
	return size_t(std::count_if(umems_.begin(), umems_.end(), [&](const auto &e) { return e.second.owner == &s; }));
}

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
}

size_t Memory::uar_count(const Session &s) const
{
	return size_t(std::count_if(uars_.begin(), uars_.end(), [&](const auto &e) { return e.second.owner == &s; }));
}

HostMemory *Memory::find_host_memory(uint16_t vhca_id)
{
	auto it = host_.find(vhca_id);
	return it == host_.end() ? nullptr : &it->second;
}

void Memory::drop_function(uint16_t vhca_id)
{
	std::unique_lock<std::shared_mutex> lk(mu_);
	host_.erase(vhca_id);
	for (auto &[index, k] : keys_)
		if (k.kind == MKey::Kind::Crossing && k.target_vhca_id == vhca_id)
			k.target_gone = true;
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

void Memory::release_session(const Session &s)
{
	std::unique_lock<std::shared_mutex> lk(mu_);
	for (auto it = keys_.begin(); it != keys_.end();)
		it = it->second.owner == &s ? keys_.erase(it) : std::next(it);
	for (auto it = umems_.begin(); it != umems_.end();)
		it = it->second.owner == &s ? umems_.erase(it) : std::next(it);
	for (auto it = uars_.begin(); it != uars_.end();)
		it = it->second.owner == &s ? uars_.erase(it) : std::next(it);
}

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
	if (depth > kMaxKeyDepth)
		return -ELOOP;
	const MKey *k = find_key(key);
	if (!k || k->vhca_id != vhca_id || k->free_state)
		return -EINVAL;
	if (!allows(k->access, op))
		return -EACCES;
	if (!k->whole_space && !within(k->start, k->len, addr, len))
		return -ERANGE;

	switch (k->kind) {
	case MKey::Kind::Mr: {
		MemSegment seg{MemSegment::Where::Process, k->pid, 0, k->va + (addr - k->start), len, nullptr, nullptr};
		if (k->map) {
			seg.ptr = k->map->base + k->map_off + (addr - k->start);
			seg.keep = k->map;
		}
		out.push_back(std::move(seg));
		break;
	}
	case MKey::Kind::Crossing: {
		if (k->target_gone)
			return -ENODEV;
		MemSegment seg{MemSegment::Where::Host, 0, k->target_vhca_id, addr, len, nullptr, nullptr};
		auto hm = host_.find(k->target_vhca_id);
		uint64_t off = 0;
		if (hm != host_.end())
			if (HostRegion r = hm->second.region_at(addr, len, off)) {
				seg.ptr = r->data() + off;
				seg.keep = std::move(r);
			}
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
		const uint64_t entity = ksm ? uint64_t(1) << k->log_entity_size : 0;
		uint64_t begin = 0;
		size_t i = 0;
		if (ksm) {
			i = size_t(off >> k->log_entity_size);
			begin = uint64_t(i) << k->log_entity_size;
		} else {
			/* The entry that holds `off`. */
			auto at = std::upper_bound(k->offsets.begin(), k->offsets.end(), off);
			i = size_t(at - k->offsets.begin()) - 1;
			begin = k->offsets[i];
		}
		while (len) {
			if (i >= k->entries.size())
				return -ERANGE;
			const KlmEntry &e = k->entries[i];
			const uint64_t size = ksm ? entity : e.byte_count;
			const uint64_t take = std::min(len, begin + size - off);
			int ret = resolve_at(vhca_id, e.mkey, e.address + (off - begin), take, op, depth + 1, out);
			if (ret)
				return ret;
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

int Memory::read_segment(const MemSegment &seg, void *buf)
{
	if (seg.ptr) {
		shared_copy(buf, seg.ptr, seg.len);
		return 0;
	}
	if (seg.where == MemSegment::Where::Process)
		return process_read(seg.pid, seg.addr, buf, seg.len);
	return -EFAULT;
}

int Memory::write_segment(const MemSegment &seg, const void *buf)
{
	if (seg.ptr) {
		shared_copy(seg.ptr, buf, seg.len);
		return 0;
	}
	if (seg.where == MemSegment::Where::Process)
		return process_write(seg.pid, seg.addr, buf, seg.len);
	return -EFAULT;
}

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
	if (write && !(u->access & 1))
		return -EACCES;
	out.pid = u->pid;
	out.addr = u->addr + offset;
	out.map = u->map;
	out.map_off = u->map_off + offset;
	return 0;
}

int Memory::umem_read(uint32_t umem_id, uint64_t offset, void *buf, size_t len)
{
	UmemPlace at;
	if (int ret = umem_place(umem_id, offset, len, false, at))
		return ret;
	if (at.map) {
		shared_copy(buf, at.map->base + at.map_off, len);
		return 0;
	}
	return process_read(at.pid, at.addr, buf, len);
}

int Memory::umem_write(uint32_t umem_id, uint64_t offset, const void *buf, size_t len)
{
	UmemPlace at;
	if (int ret = umem_place(umem_id, offset, len, true, at))
		return ret;
	if (at.map) {
		shared_copy(at.map->base + at.map_off, buf, len);
		return 0;
	}
	return process_write(at.pid, at.addr, buf, len);
}

} // namespace qorsim
