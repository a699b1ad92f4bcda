// Registries of the stand-in's CQs, QPs and completion channels, the ring
// mappings and the helpers the verbs paths share.
#include <sys/mman.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <map>
#include <set>
#include <shared_mutex>

#include "qor5_queues.h"
#include "qorsim/wqe.h"

namespace qor5 {

namespace {

// Keeps process-wide sets of live channels, CQs and QPs, so that a verbs pointer can be recognised
// by its address before it is used as one of this library's objects, and maps from queue number to
// object for the completion paths. One reader-writer lock guards them: the lookups by pointer take
// it shared for themselves, while the lookups by number leave it to the caller. The rest maps
// rings, wakes an engine through its doorbell and sends mailbox commands for object handles.
struct Registry {
	std::shared_mutex mu;
	std::set<CompChannel *> channels;
	std::set<Cq *> cqs;
	std::set<Qp *> qps;
	std::map<uint32_t, Cq *> cq_nums;
	std::map<uint32_t, Qp *> qp_nums;
};

Registry &reg()
{
	static Registry r;
	return r;
}

} // namespace

RingMap::~RingMap()
{
	// map() sets base only after mmap succeeded, so a ring that failed to map leaves nothing to
	// unmap.
	if (base)
		munmap(base, bytes);
}

int RingMap::map(int memfd, size_t len)
{
	void *p = mmap(nullptr, len, PROT_READ | PROT_WRITE, MAP_SHARED, memfd, 0);
	if (p == MAP_FAILED)
		return -errno;
	base = static_cast<uint8_t *>(p);
	bytes = len;
	return 0;
}

CompChannel *find_channel(struct ibv_comp_channel *ch)
{
	Registry &r = reg();
	std::shared_lock<std::shared_mutex> lk(r.mu);
	auto *c = reinterpret_cast<CompChannel *>(ch);
	// The cast pointer is only compared, not read, until the set confirms it, so a channel of the
	// real libibverbs simply yields null. The cast itself relies on pub being the first member.
	return ch && r.channels.count(c) ? c : nullptr;
}

Cq *find_cq(struct ibv_cq *cq)
{
	Registry &r = reg();
	std::shared_lock<std::shared_mutex> lk(r.mu);
	auto *c = reinterpret_cast<Cq *>(cq);
	return cq && r.cqs.count(c) ? c : nullptr;
}

Qp *find_qp(struct ibv_qp *qp)
{
	Registry &r = reg();
	std::shared_lock<std::shared_mutex> lk(r.mu);
	auto *q = reinterpret_cast<Qp *>(qp);
	return qp && r.qps.count(q) ? q : nullptr;
}

Cq *cq_by_num_locked(uint32_t cqn)
{
	// No lock is taken here: the caller brackets the lookup and its use of the result with
	// registry_lock_shared() and registry_unlock_shared(), which makes unregister_cq() wait until
	// it is done.
	auto &m = reg().cq_nums;
	auto it = m.find(cqn);
	return it == m.end() ? nullptr : it->second;
}

Qp *qp_by_num_locked(uint32_t qpn)
{
	auto &m = reg().qp_nums;
	auto it = m.find(qpn);
	return it == m.end() ? nullptr : it->second;
}

void registry_lock_shared()
{
	// Until it unlocks, the calling thread must not enter find_cq(), find_qp() or a register
	// function: locking a std::shared_mutex again in the thread that holds it is undefined.
	reg().mu.lock_shared();
}

void registry_unlock_shared()
{
	reg().mu.unlock_shared();
}

void register_cq(Cq *cq)
{
	Registry &r = reg();
	std::unique_lock<std::shared_mutex> lk(r.mu);
	r.cqs.insert(cq);
	r.cq_nums[cq->cqn] = cq;
}

void unregister_cq(Cq *cq)
{
	Registry &r = reg();
	std::unique_lock<std::shared_mutex> lk(r.mu);
	r.cqs.erase(cq);
	auto it = r.cq_nums.find(cq->cqn);
	// The number may already belong to a newer CQ, since register_cq() overwrites the entry. If A
	// and then B registered as number 5, removing A must leave 5 pointing to B.
	if (it != r.cq_nums.end() && it->second == cq)
		r.cq_nums.erase(it);
}

void register_qp(Qp *qp)
{
	Registry &r = reg();
	std::unique_lock<std::shared_mutex> lk(r.mu);
	r.qps.insert(qp);
	r.qp_nums[qp->qp.qp_num] = qp;
}

void unregister_qp(Qp *qp)
{
	Registry &r = reg();
	std::unique_lock<std::shared_mutex> lk(r.mu);
	r.qps.erase(qp);
	auto it = r.qp_nums.find(qp->qp.qp_num);
	if (it != r.qp_nums.end() && it->second == qp)
		r.qp_nums.erase(it);
}

void register_channel(CompChannel *ch)
{
	Registry &r = reg();
	std::unique_lock<std::shared_mutex> lk(r.mu);
	r.channels.insert(ch);
}

void unregister_channel(CompChannel *ch)
{
	Registry &r = reg();
	std::unique_lock<std::shared_mutex> lk(r.mu);
	r.channels.erase(ch);
}

Doorbell::~Doorbell()
{
	if (area)
		munmap(area, qorsim::kDoorbellAreaBytes);
	if (kick_fd >= 0)
		close(kick_fd);
}

int Doorbell::take(qorsim::Message &reply, uint32_t s)
{
	// Stored at once, so the destructor closes it even when a later step here fails.
	kick_fd = reply.take_fd(1);
	if (kick_fd < 0)
		return -EPROTO;
	const int area_fd = reply.take_fd(2);
	if (area_fd < 0)
		return 0; /* no area: every ring kicks */
	void *p = mmap(nullptr, qorsim::kDoorbellAreaBytes, PROT_READ | PROT_WRITE, MAP_SHARED, area_fd, 0);
	// The mapping outlives its descriptor, which is closed whether or not mmap worked.
	close(area_fd);
	if (p == MAP_FAILED)
		return -errno;
	area = static_cast<qorsim::DoorbellArea *>(p);
	slot = s;
	return 0;
}

void Doorbell::ring()
{
	if (area && slot < qorsim::kDoorbellSlots) {
		qorsim::ring_engine(area, slot, kick_fd);
		return;
	}
	const uint64_t one = 1;
	(void)!write(kick_fd, &one, sizeof(one));
}

bool marked_direct(const uint8_t *dbr)
{
	return __atomic_load_n(reinterpret_cast<const uint32_t *>(dbr + qorsim::wqe::kDbrDirect), __ATOMIC_RELAXED) != 0;
}

void mark_direct(uint8_t *dbr, Doorbell &db)
{
	auto *word = reinterpret_cast<uint32_t *>(dbr + qorsim::wqe::kDbrDirect);
	// The exchange lets just the first caller see 0 and ring; later calls find 1 and stay quiet.
	if (__atomic_exchange_n(word, 1u, __ATOMIC_SEQ_CST) == 0)
		db.ring();
}

int object_mailbox(Context *c, qorsim::Msg type, uint64_t handle, const void *in, size_t inlen, void *out,
		   size_t outlen)
{
	if ((!in && inlen) || (!out && outlen) || outlen > UINT32_MAX)
		return -EINVAL;
	// Cleared first, so a failure that brings no output leaves zeros instead of stale bytes.
	if (outlen)
		memset(out, 0, outlen);
	std::vector<uint8_t> p;
	qorsim::append(p, qorsim::CmdReq{handle, uint32_t(outlen), 0});
	const uint8_t *b = static_cast<const uint8_t *>(in);
	p.insert(p.end(), b, b + inlen);
	qorsim::Message reply;
	int ret = context_call(c, type, p.data(), p.size(), reply);
	/* A command the firmware answered, failed or not, carries its output. */
	if (reply.payload.size() == outlen) {
		if (outlen)
			memcpy(out, reply.payload.data(), outlen);
	} else if (ret == 0) {
		// A wrong output size turns only a success into -EPROTO; a command that failed keeps its
		// own error.
		return -EPROTO;
	}
	return ret;
}

} // namespace qor5
