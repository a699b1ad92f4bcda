// Memory the simulated adapter reaches: verbs memory registrations, user
// memory for firmware objects, and doorbell pages mapped from the daemon.
// The registered memory stays in this process; the daemon reads and writes it
// in place (it learns who we are from the request's reply channel). Memory
// that a memfd backs (mapped shared) is handed over with its descriptor,
// sealed against shrinking where it can be: the daemon maps the same pages
// and needs no system call per copy.
#include <dirent.h>
#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cinttypes>
#include <cstdio>
#include <cstdlib>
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

// The mapping of /proc/self/maps that holds `addr`, when it is a shared,
// read-write mapping of a memfd that covers [addr, addr + len): its bounds,
// inode and the offset of `addr` in the file. Only the line that holds `addr`
// is parsed in full: a process with many mappings registers often.
struct MemfdMapping {
	uintptr_t start = 0, end = 0;
	unsigned long inode = 0;
	uint64_t offset = 0;
};

bool memfd_mapping(uintptr_t addr, size_t len, MemfdMapping &m)
{
	FILE *maps = fopen("/proc/self/maps", "re");
	if (!maps)
		return false;
	char line[512];
	bool found = false, line_start = true;
	while (fgets(line, sizeof(line), maps)) {
		/* A line longer than the buffer: its rest is no line of its own. */
		const bool at_start = line_start;
		line_start = strchr(line, '\n') != nullptr;
		if (!at_start)
			continue;
		char *p;
		const uintptr_t start = uintptr_t(strtoull(line, &p, 16));
		if (*p != '-')
			continue;
		const uintptr_t end = uintptr_t(strtoull(p + 1, &p, 16));
		if (addr < start || addr >= end)
			continue;
		unsigned long long off;
		char perms[8], path[256] = "";
		unsigned long inode;
		if (sscanf(p, " %7s %llx %*s %lu %255[^\n]", perms, &off, &inode, path) < 3)
			break;
		/* Shared, read-write, a memfd, and the whole range in this one mapping. */
		if (end - addr >= len && perms[0] == 'r' && perms[1] == 'w' && perms[3] == 's' &&
		    strncmp(path, "/memfd:", 7) == 0) {
			m.start = start;
			m.end = end;
			m.inode = inode;
			m.offset = off + (addr - start);
			found = true;
		}
		break;
	}
	fclose(maps);
	return found;
}

// A descriptor of the caller's own of the mapping's memfd, or -1.
// First through the mapping's own name (/proc/self/map_files, which needs
// privilege), else by a walk of the process's descriptors by their /proc
// names, never by number: another thread may close one and its number be
// reused meanwhile.
int memfd_open(const MemfdMapping &m)
{
	auto same_file = [&m](int fd) {
		struct stat st;
		return fstat(fd, &st) == 0 && S_ISREG(st.st_mode) && st.st_ino == m.inode;
	};
	char name[64];
	snprintf(name, sizeof(name), "/proc/self/map_files/%" PRIxPTR "-%" PRIxPTR, m.start, m.end);
	int fd = open(name, O_RDWR | O_CLOEXEC | O_NOCTTY);
	if (fd >= 0) {
		if (same_file(fd))
			return fd;
		close(fd);
	}
	DIR *d = opendir("/proc/self/fd");
	if (!d)
		return -1;
	fd = -1;
	const int dir_fd = dirfd(d);
	while (struct dirent *e = readdir(d)) {
		char *endp;
		const long n = strtol(e->d_name, &endp, 10);
		if (*endp || n < 0 || n == dir_fd)
			continue;
		/* Only a memfd is opened: opening other kinds (a FIFO, a terminal)
		 * could block or act. */
		char target[64] = "";
		if (readlinkat(dir_fd, e->d_name, target, sizeof(target) - 1) <= 7 || strncmp(target, "/memfd:", 7) != 0)
			continue;
		const int own = openat(dir_fd, e->d_name, O_RDWR | O_CLOEXEC | O_NOCTTY);
		if (own < 0)
			continue;
		if (same_file(own)) {
			fd = own;
			break;
		}
		close(own);
	}
	closedir(d);
	return fd;
}

// The memfd behind [addr, addr + len) when one shared mapping of a memfd
// covers it all: a descriptor of it of the caller's own, which the caller
// closes, and the offset of `addr` in it. -1 when there is none.
int memfd_behind(uintptr_t addr, size_t len, uint64_t &offset)
{
	if (!len || addr + len < addr)
		return -1;
	MemfdMapping m;
	if (!memfd_mapping(addr, len, m))
		return -1;
	const int fd = memfd_open(m);
	if (fd < 0)
		return -1;
	offset = m.offset;
	/* Sealed against shrinking where it can be: the daemon then copies it
	 * plainly; a file that may still shrink it copies fault-safely. */
	if (!(fcntl(fd, F_GET_SEALS) & F_SEAL_SHRINK))
		(void)fcntl(fd, F_ADD_SEALS, F_SEAL_SHRINK);
	return fd;
}

// A registration request: the fixed part, and with a memfd behind the memory
// its offset there (the descriptor goes with the request).
template <typename T>
int register_call(qor5::Context *c, Msg type, const T &req, uintptr_t addr, size_t len, Message &reply)
{
	uint64_t offset = 0;
	const int fd = memfd_behind(addr, len, offset);
	if (fd < 0)
		return qor5::context_call(c, type, &req, sizeof(req), reply);
	std::vector<uint8_t> p;
	qorsim::append(p, req);
	qorsim::append(p, qorsim::MemfdRef{offset});
	const int ret = qor5::context_call(c, type, p.data(), p.size(), reply, &fd, 1);
	close(fd);
	return ret;
}

template <typename T>
bool reply_as(const Message &reply, T &out)
{
	if (reply.payload.size() != sizeof(T))
		return false;
	memcpy(&out, reply.payload.data(), sizeof(T));
	return true;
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
	int ret = register_call(c, Msg::UmemReg, req, uintptr_t(addr), size, reply);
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

} // extern "C"

namespace qor5 {

bool is_our_mr(struct ibv_mr *mr)
{
	MrRegistry &r = mrs();
	std::lock_guard<std::mutex> lk(r.mu);
	return mr && r.mrs.count(mr);
}

namespace verbs {

struct ibv_mr *reg_mr(struct ibv_pd *pd, void *addr, size_t length, uint64_t iova, unsigned int access)
{
	Context *c = find_context(pd->context);
	if (!c) {
		errno = ENODEV;
		return nullptr;
	}
	qorsim::RegMrReq req{uintptr_t(addr), length, iova, pd->handle, access};
	Message reply;
	int ret = register_call(c, Msg::RegMr, req, uintptr_t(addr), length, reply);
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

int dereg_mr(struct ibv_mr *mr)
{
	Context *c = find_context(mr->context);
	if (c) {
		qorsim::MrReply req{mr->lkey, mr->rkey};
		Message reply;
		int ret = context_call(c, Msg::DeregMr, &req, sizeof(req), reply);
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

} // namespace verbs

} // namespace qor5
