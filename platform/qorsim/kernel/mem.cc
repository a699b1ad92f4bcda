#include "kernel/mem.h"

#include <fcntl.h>
#include <sys/socket.h>
#include <linux/magic.h>
#include <sys/stat.h>
#include <sys/vfs.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "firmware/cap_fields.h"
#include "kernel/kernel.h"

namespace qorsim {

namespace {

// Verbs access flags beyond the basic ones.
constexpr uint32_t kIbvOptionalRange = 0x3ff00000; // flags a device may ignore
constexpr uint32_t kIbvRelaxedOrdering = 0x100000;
constexpr uint32_t kIbvBasic = kIbvLocalWrite | kIbvRemoteWrite | kIbvRemoteRead | kIbvRemoteAtomic;
// Variant byte of the keys of verbs registrations.
constexpr uint8_t kMrVariant = 0x11;

pid_t caller_pid(int reply_fd)
{
	struct ucred cred = {};
	socklen_t len = sizeof(cred);
	if (getsockopt(reply_fd, SOL_SOCKET, SO_PEERCRED, &cred, &len) != 0)
		return 0;
	return cred.pid;
}

bool range_ok(uint64_t addr, uint64_t len)
{
	return len && len <= kMaxRegistration && addr + len > addr;
}

bool cap_bit(Card &card, const Session &s, const char *field)
{
	const CapBytes *page = s.device ? card.cap_page(*s.device, kCapGeneral) : nullptr;
	return page && cap_get(*page, kCapGeneral, field) != 0;
}

// A registration may be followed by a MemfdRef: the memory is backed by the
// memfd passed as the request's second descriptor.
template <typename T>
bool registration_fits(const T &, size_t rest)
{
	return rest == 0 || rest == sizeof(MemfdRef);
}

// The memfd behind a registration (-1: none passed) and the offset of the
// memory in it. -EINVAL for a reference without its descriptor.
int registration_memfd(const MsgRequest &r, std::span<const uint8_t> rest, int &fd, uint64_t &off)
{
	fd = -1;
	if (rest.empty())
		return 0;
	if (r.req.fds.size() < 2)
		return -EINVAL;
	MemfdRef ref;
	memcpy(&ref, rest.data(), sizeof(ref));
	fd = r.req.fds[1];
	off = ref.offset;
	return 0;
}

// Maps the pages of `fd` that hold [off, off + len): the memory the process
// registered, shared with it. Null when the descriptor is no regular file
// holding the range (the registration then goes on without it: the memory is
// reached through the process). A file not sealed against shrinking, or one
// whose pages may fail to come (huge pages), can go from under the mapping:
// its copies are fault-safe then (may_fault), so a process that truncates it
// fails its own requests, not the card.
std::shared_ptr<SharedMap> map_registration(int fd, uint64_t off, uint64_t len, uint64_t &map_off)
{
	struct stat st;
	if (fstat(fd, &st) != 0 || !S_ISREG(st.st_mode))
		return nullptr;
	if (off + len < off || off + len > uint64_t(st.st_size))
		return nullptr;
	const int seals = fcntl(fd, F_GET_SEALS);
	struct statfs fs;
	const bool hugetlb = fstatfs(fd, &fs) != 0 || fs.f_type == HUGETLBFS_MAGIC;
	const uint64_t start = off & ~uint64_t(4095);
	const uint64_t end = (off + len + 4095) & ~uint64_t(4095);
	int dupfd = fcntl(fd, F_DUPFD_CLOEXEC, 0);
	if (dupfd < 0)
		return nullptr;
	auto map = SharedMap::map(dupfd, start, size_t(end - start));
	if (!map) {
		close(dupfd);
		return nullptr;
	}
	map->may_fault = seals < 0 || !(seals & F_SEAL_SHRINK) || hugetlb;
	map_off = off - start;
	return map;
}

int reg_mr(MsgRequest &r, const RegMrReq &req, std::span<const uint8_t> rest)
{
	Card &card = r.card;
	Session &s = r.s;
	int memfd = -1;
	uint64_t memfd_off = 0;
	if (registration_memfd(r, rest, memfd, memfd_off) || !range_ok(req.addr, req.length) ||
	    req.iova + req.length < req.iova)
		return -EINVAL;
	{
		std::lock_guard<std::mutex> lk(card.mu);
		if (!has_pd(s, req.pdn))
			return -EINVAL;
	}
	if (req.access & ~(kIbvBasic | kIbvOptionalRange))
		return -EINVAL;
	/* Remote write and atomic access need local write, as verbs require. */
	if ((req.access & (kIbvRemoteWrite | kIbvRemoteAtomic)) && !(req.access & kIbvLocalWrite))
		return -EINVAL;
	/* The process's memory is looked at before the card is locked. */
	const pid_t pid = caller_pid(r.reply_fd);
	if (!process_range_mapped(pid, req.addr, req.length))
		return -EFAULT;
	uint64_t map_off = 0;
	std::shared_ptr<SharedMap> map = memfd >= 0 ? map_registration(memfd, memfd_off, req.length, map_off) : nullptr;
	std::lock_guard<std::mutex> lk(card.mu);
	if (!has_pd(s, req.pdn))
		return -EINVAL;
	/* The driver makes the key with CREATE_MKEY: its fault rules refuse it. */
	if (auto fault = card.take_driver_fault(kFaultCreateMkey))
		return -(fault->err ? fault->err : EIO);
	MKey k;
	k.kind = MKey::Kind::Mr;
	k.key = kMrVariant;
	k.vhca_id = s.device->vhca_id;
	k.pdn = req.pdn;
	k.owner = &s;
	k.access = uint8_t(kAccLocalRead | (req.access & kIbvLocalWrite ? kAccLocalWrite : 0) |
			   (req.access & kIbvRemoteRead ? kAccRemoteRead : 0) |
			   (req.access & kIbvRemoteWrite ? kAccRemoteWrite : 0) |
			   (req.access & kIbvRemoteAtomic ? kAccAtomic : 0));
	/* Relaxed ordering is optional: kept only where the card does it both ways. */
	const bool ro = (req.access & kIbvRelaxedOrdering) && cap_bit(card, s, "relaxed_ordering_write") &&
			cap_bit(card, s, "relaxed_ordering_read");
	k.relaxed_write = k.relaxed_read = ro;
	k.start = req.iova;
	k.len = req.length;
	k.pid = pid;
	k.va = req.addr;
	k.map = std::move(map);
	k.map_off = map_off;
	MKey *made = card.memory.add_key(std::move(k));
	if (!made)
		return -ENOMEM;
	append(r.payload, MrReply{made->key, made->key});
	return 0;
}

int dereg_mr(MsgRequest &r, const MrReply &req)
{
	MKey *k = r.card.memory.find_key(req.lkey);
	if (!k || k->kind != MKey::Kind::Mr || k->owner != &r.s)
		return -EINVAL;
	r.card.memory.remove_key(req.lkey);
	return 0;
}

int umem_reg(MsgRequest &r, const UmemRegReq &req, std::span<const uint8_t> rest)
{
	Card &card = r.card;
	int memfd = -1;
	uint64_t memfd_off = 0;
	if (registration_memfd(r, rest, memfd, memfd_off) || !range_ok(req.addr, req.size) ||
	    (req.access & ~kIbvBasic))
		return -EINVAL;
	const pid_t pid = caller_pid(r.reply_fd);
	if (!process_range_mapped(pid, req.addr, req.size))
		return -EFAULT;
	uint64_t map_off = 0;
	std::shared_ptr<SharedMap> map = memfd >= 0 ? map_registration(memfd, memfd_off, req.size, map_off) : nullptr;
	std::lock_guard<std::mutex> lk(card.mu);
	if (card.memory.umem_count(r.s) >= kMaxUmemsPerSession)
		return -ENOMEM;
	Umem u;
	u.owner = &r.s;
	u.pid = pid;
	u.addr = req.addr;
	u.size = req.size;
	u.access = req.access;
	u.map = std::move(map);
	u.map_off = map_off;
	Umem *made = card.memory.add_umem(u);
	if (!made)
		return -ENOMEM;
	append(r.payload, UmemReply{made->id, 0});
	return 0;
}

int umem_dereg(MsgRequest &r, const UmemReply &req)
{
	Umem *u = r.card.memory.find_umem(req.umem_id);
	if (!u || u->owner != &r.s)
		return -EINVAL;
	if (u->users)
		return -EBUSY; /* a firmware object still uses it */
	r.card.memory.remove_umem(req.umem_id);
	return 0;
}

int uar_alloc(MsgRequest &r, const UarAllocReq &req)
{
	Card &card = r.card;
	if (req.type != kUarWriteCombining && req.type != kUarNonCached)
		return -EINVAL;
	if (auto fault = card.take_fault(kOpAllocUar, std::nullopt, uint16_t(req.type)))
		return -(fault->err ? fault->err : EIO);
	if (card.memory.uar_count(r.s) >= kMaxUarsPerSession)
		return -ENOMEM;
	Uar *u = nullptr;
	int ret = card.memory.add_uar(r.s, req.type == kUarNonCached, &u);
	if (ret)
		return ret;
	append(r.payload, UarReply{u->page_id, u->nc ? 1u : 0u});
	r.fds.push_back(u->memfd);
	return 0;
}

int uar_free(MsgRequest &r, const UarReply &req)
{
	Uar *u = r.card.memory.find_uar(req.page_id);
	if (!u || u->owner != &r.s)
		return -EINVAL;
	if (u->users)
		return -EBUSY; /* a CQ or QP still rings its doorbells there */
	r.card.memory.remove_uar(req.page_id);
	return 0;
}

/* A registration probes the process's memory before it locks the card. */
constexpr MsgEntry kMemMsgs[] = {
	msg_at_least<reg_mr, registration_fits<RegMrReq>>(Msg::RegMr, "RegMr", kFromDevice, Lock::Own),
	msg_exact<dereg_mr>(Msg::DeregMr, "DeregMr", kFromDevice, Lock::Card),
	msg_at_least<umem_reg, registration_fits<UmemRegReq>>(Msg::UmemReg, "UmemReg", kFromDevice, Lock::Own),
	msg_exact<umem_dereg>(Msg::UmemDereg, "UmemDereg", kFromDevice, Lock::Card),
	msg_exact<uar_alloc>(Msg::UarAlloc, "UarAlloc", kFromDevice, Lock::Card),
	msg_exact<uar_free>(Msg::UarFree, "UarFree", kFromDevice, Lock::Card),
};

} // namespace

std::span<const MsgEntry> memory_messages()
{
	return kMemMsgs;
}

} // namespace qorsim
