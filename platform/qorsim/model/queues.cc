/*
 * Gives rings one set of accessors over three kinds of backing memory, keeps the maps from number
 * to queue, and runs the engines' start and stop. Each accessor checks the range first, then takes
 * the card's own mapping, the in-place user block or the Memory call, in that order. Adding a
 * queue attaches it to the engines before it is published in its map; removing detaches it before
 * the entry goes, so engine calls are made outside the index lock. Queues added before
 * start_engine are indexed without being attached.
 */
#include "model/queues.h"

#include <sys/mman.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstring>

#include "engines/engine.h"
#include "model/card.h"
#include "qorsim/wqe.h"

namespace qorsim {

const char *qp_state_name(QpState s)
{
	switch (s) {
	case QpState::Reset:
		return "RESET";
	case QpState::Init:
		return "INIT";
	case QpState::Rtr:
		return "RTR";
	case QpState::Rts:
		return "RTS";
	case QpState::Sqd:
		return "SQD";
	case QpState::Sqe:
		return "SQE";
	case QpState::Err:
		return "ERR";
	}
	// Reached for a number cast to QpState that names none of the states.
	return "?";
}

RingMem::~RingMem()
{
	// Only a mapping made by create is unmapped here; a user-memory block is let go with the
	// shared reference to its map.
	if (map_)
		munmap(map_, size_);
	if (memfd_ >= 0)
		close(memfd_);
}

int RingMem::create(size_t bytes)
{
	if (!bytes || bytes % 4096)
		return -EINVAL;
	int fd = sealed_memfd("qorsim-ring", bytes);
	if (fd < 0)
		return fd;
	void *p = mmap(nullptr, bytes, PROT_READ | PROT_WRITE, MAP_SHARED, fd, 0);
	if (p == MAP_FAILED) {
		// errno is saved first because close may overwrite it.
		int err = -errno;
		close(fd);
		return err;
	}
	// The members are set once both steps have succeeded, so a failed create leaves the destructor
	// nothing new to release.
	map_ = static_cast<uint8_t *>(p);
	size_ = bytes;
	memfd_ = fd;
	return 0;
}

void RingMem::use_umem(uint32_t umem_id, uint64_t offset, size_t bytes, std::shared_ptr<SharedMap> map,
		       uint64_t map_off, bool writable)
{
	umem_writable_ = writable;
	umem_id_ = umem_id;
	umem_off_ = offset;
	size_ = bytes;
	umem_map_ = std::move(map);
	// With a map, the block at 0x2000 and the ring at offset 0x100, the ring starts at base +
	// 0x2100. Without one the pointer is null and accesses go through Memory by block id.
	umem_at_ = umem_map_ ? umem_map_->base + map_off + offset : nullptr;
}

int RingMem::read(Memory &mem, uint64_t off, void *buf, size_t len) const
{
	// The length is compared with what remains, since off + len could wrap. In a 4096-byte ring at
	// offset 4000, 96 bytes pass and 97 do not.
	if (off > size_ || len > size_ - off)
		return -ERANGE;
	if (map_) {
		/* The process may write at any time: one copy, then only the copy is looked at. */
		memcpy(buf, map_ + off, len);
		return 0;
	}
	if (umem_at_)
		return copy_mem(buf, umem_at_ + off, len, umem_map_->may_fault);
	return mem.umem_read(umem_id_, umem_off_ + off, buf, len);
}

int RingMem::write(Memory &mem, uint64_t off, const void *buf, size_t len)
{
	if (off > size_ || len > size_ - off)
		return -ERANGE;
	if (map_) {
		memcpy(map_ + off, buf, len);
		return 0;
	}
	if (umem_at_)
		return umem_writable_ ? copy_mem(umem_at_ + off, buf, len, umem_map_->may_fault) : -EACCES;
	return mem.umem_write(umem_id_, umem_off_ + off, buf, len);
}

int RingMem::load32(Memory &mem, uint64_t off, uint32_t &v) const
{
	if (off % 4 || off > size_ || size_ - off < 4)
		return -ERANGE;
	// A block that may fault leaves the pointer null and goes through read, whose copy can return
	// an error where a direct load could not.
	uint8_t *at = map_ ? map_ + off : umem_at_ && !umem_map_->may_fault ? umem_at_ + off : nullptr;
	if (at) {
		// Acquire order: whatever the producer stored before its release of this word is visible
		// once the new value is seen.
		v = __atomic_load_n(reinterpret_cast<const uint32_t *>(at), __ATOMIC_ACQUIRE);
		return 0;
	}
	return read(mem, off, &v, 4);
}

int RingMem::store8(Memory &mem, uint64_t off, uint8_t v)
{
	if (off >= size_)
		return -ERANGE;
	// A block without write permission also ends with a null pointer, so the fallback to write
	// reports -EACCES.
	uint8_t *at = map_ ? map_ + off : umem_at_ && umem_writable_ && !umem_map_->may_fault ? umem_at_ + off : nullptr;
	if (at) {
		__atomic_store_n(at, v, __ATOMIC_RELEASE);
		return 0;
	}
	return write(mem, off, &v, 1);
}

int RingMem::store32(Memory &mem, uint64_t off, uint32_t v)
{
	if (off % 4 || off > size_ || size_ - off < 4)
		return -ERANGE;
	uint8_t *at = map_ ? map_ + off
			   : umem_at_ && umem_writable_ && !umem_map_->may_fault ? umem_at_ + off : nullptr;
	if (at) {
		// The word is stored as given, in host byte order; conversion is up to the caller.
		__atomic_store_n(reinterpret_cast<uint32_t *>(at), v, __ATOMIC_RELEASE);
		return 0;
	}
	return write(mem, off, &v, 4);
}

Cq::~Cq()
{
	if (channel_fd >= 0)
		close(channel_fd);
}

Queues::Queues() = default;

Queues::~Queues()
{
	stop_engine();
}

Cq *Queues::find_cq(uint32_t cqn)
{
	std::shared_lock<std::shared_mutex> lk(mu_);
	auto it = cqs_.find(cqn);
	return it == cqs_.end() ? nullptr : it->second.get();
}

Qp *Queues::find_qp(uint32_t qpn)
{
	std::shared_lock<std::shared_mutex> lk(mu_);
	auto it = qps_.find(qpn);
	return it == qps_.end() ? nullptr : it->second.get();
}

std::shared_ptr<Cq> Queues::cq_ref(uint32_t cqn)
{
	std::shared_lock<std::shared_mutex> lk(mu_);
	auto it = cqs_.find(cqn);
	// The reference is copied while the lock is held, so a concurrent remove cannot free the queue
	// in between.
	return it == cqs_.end() ? nullptr : it->second;
}

std::shared_ptr<Qp> Queues::qp_ref(uint32_t qpn)
{
	std::shared_lock<std::shared_mutex> lk(mu_);
	auto it = qps_.find(qpn);
	return it == qps_.end() ? nullptr : it->second;
}

size_t Queues::cq_count(const Session &s) const
{
	std::shared_lock<std::shared_mutex> lk(mu_);
	size_t n = 0;
	// Zero stands for no user memory in the per-block variants below, so asking them for block 0
	// finds nothing instead of matching queues without a block.
	for (const auto &[cqn, cq] : cqs_)
		n += cq->owner == &s;
	return n;
}

size_t Queues::qp_count(const Session &s) const
{
	std::shared_lock<std::shared_mutex> lk(mu_);
	size_t n = 0;
	for (const auto &[qpn, qp] : qps_)
		n += qp->owner == &s;
	return n;
}

size_t Queues::cq_count_on_umem(const Session &s, uint32_t umem_id) const
{
	std::shared_lock<std::shared_mutex> lk(mu_);
	size_t n = 0;
	for (const auto &[cqn, cq] : cqs_)
		n += cq->owner == &s && !cq->verbs && umem_id && cq->umem_id == umem_id;
	return n;
}

size_t Queues::qp_count_on_umem(const Session &s, uint32_t umem_id) const
{
	std::shared_lock<std::shared_mutex> lk(mu_);
	size_t n = 0;
	for (const auto &[qpn, qp] : qps_)
		n += qp->owner == &s && !qp->verbs && umem_id && qp->umem_id == umem_id;
	return n;
}

std::vector<std::shared_ptr<Qp>> Queues::qps_on_umem(const Session &s, uint32_t umem_id) const
{
	std::shared_lock<std::shared_mutex> lk(mu_);
	std::vector<std::shared_ptr<Qp>> v;
	for (const auto &[qpn, qp] : qps_)
		if (qp->owner == &s && !qp->verbs && umem_id && qp->umem_id == umem_id)
			v.push_back(qp);
	return v;
}

std::vector<std::shared_ptr<Cq>> Queues::all_cqs() const
{
	std::shared_lock<std::shared_mutex> lk(mu_);
	std::vector<std::shared_ptr<Cq>> v;
	for (const auto &[cqn, cq] : cqs_)
		v.push_back(cq);
	return v;
}

bool Queues::add_cq(const std::shared_ptr<Cq> &cq)
{
	// Attaching comes first: when it fails, the queue is neither adopted nor indexed and there is
	// nothing to undo.
	if (rc_ && !rc_->least_loaded().attach(cq))
		return false;
	/* Doorbells in user memory or on a doorbell page come by plain stores. */
	if (wq_ && !cq->ring.mapped())
		wq_->adopt(cq);
	std::unique_lock<std::shared_mutex> lk(mu_);
	cqs_[cq->cqn] = cq;
	return true;
}

bool Queues::add_qp(const std::shared_ptr<Qp> &qp)
{
	{
		// This shared lock ends with its scope, since taking the unique lock below while holding
		// it would deadlock. A CQ number that is 0 or not indexed gives a null reference.
		std::shared_lock<std::shared_mutex> lk(mu_);
		auto cq = [&](uint32_t cqn) {
			auto it = cqn ? cqs_.find(cqn) : cqs_.end();
			return it == cqs_.end() ? nullptr : it->second;
		};
		qp->send_cq = cq(qp->send_cqn);
		qp->recv_cq = cq(qp->recv_cqn);
	}
	if (rc_ && !rc_->least_loaded().attach(qp))
		return false;
	if (wq_ && !qp->ring.mapped())
		wq_->adopt(qp);
	std::unique_lock<std::shared_mutex> lk(mu_);
	qps_[qp->qpn] = qp;
	return true;
}

void Queues::remove_cq(Cq &cq)
{
	if (cq.engine)
		cq.engine->detach(cq);
	// Tells those still holding a reference that the queue is gone, as their reference can outlive
	// the index entry.
	cq.dead.store(true, std::memory_order_release);
	std::unique_lock<std::shared_mutex> lk(mu_);
	auto it = cqs_.find(cq.cqn);
	// The entry is erased only if it is this very queue, so removing one that was never indexed
	// leaves another under the same number alone.
	if (it != cqs_.end() && it->second.get() == &cq)
		cqs_.erase(it);
}

void Queues::remove_qp(Qp &qp)
{
	if (qp.engine)
		qp.engine->detach(qp);
	qp.dead.store(true, std::memory_order_release);
	std::unique_lock<std::shared_mutex> lk(mu_);
	auto it = qps_.find(qp.qpn);
	if (it != qps_.end() && it->second.get() == &qp)
		qps_.erase(it);
}

int Queues::start_engine(Card &card)
{
	if (rc_)
		return 0;
	// Both engines stay local until both have started. If the second fails, they are destroyed in
	// reverse order and the members stay null, so a later call can try again.
	auto rc = std::make_unique<RcEngines>(card, rc_threads_);
	if (int ret = rc->start())
		return ret;
	/* The work-queue engine runs queues through the transport's serving. */
	auto wq = std::make_unique<WqEngine>(card, *rc, wq_threads_);
	if (int ret = wq->start())
		return ret;
	rc_ = std::move(rc);
	wq_ = std::move(wq);
	return 0;
}

void Queues::stop_engine()
{
	// The work-queue engine was built on a reference to the RC engines, so it must go first.
	wq_.reset();
	rc_.reset();
}

void qp_set_state(Card &card, Qp &qp, QpState to)
{
	const QpState from = qp.state;
	qp.state = to;
	if (to == QpState::Reset && from != QpState::Reset) {
		/* A QP back in RESET starts over with empty rings; the driver clears
		 * the doorbell record of rings it made, the owner of user memory its own. */
		qp.sq_ci = qp.rq_ci = 0;
		if (qp.ring.mapped()) {
			qp.ring.store32(card.memory, qp.dbr_off + wqe::kDbrRecv, 0);
			qp.ring.store32(card.memory, qp.dbr_off + wqe::kDbrSend, 0);
		}
	}
	// Waiting for a peer belongs to RTS alone; a stale flag would outlast the state it was set in.
	if (to != QpState::Rts) {
		qp.waiting = false;
		qp.waits_for_peer.store(false, std::memory_order_relaxed);
	}
	// Stored after the counters were cleared, with release order, so a process that loads RESET
	// with acquire order also finds them zero.
	if (qp.ring.mapped())
		qp.ring.store32(card.memory, qp.dbr_off + wqe::kDbrQpState, uint32_t(to));
	// Comes last so that the engine it wakes finds the new state and counters.
	qp.notify();
}

} // namespace qorsim
