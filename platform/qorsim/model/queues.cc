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
	return "?";
}

RingMem::~RingMem()
{
	if (map_)
		munmap(map_, size_);
	if (memfd_ >= 0)
		close(memfd_);
}

int RingMem::create(size_t bytes)
{
	if (!bytes || bytes % 4096)
		return -EINVAL;
	int fd = memfd_create("qorsim-ring", MFD_CLOEXEC);
	if (fd < 0)
		return -errno;
	if (ftruncate(fd, off_t(bytes)) != 0) {
		int err = -errno;
		close(fd);
		return err;
	}
	void *p = mmap(nullptr, bytes, PROT_READ | PROT_WRITE, MAP_SHARED, fd, 0);
	if (p == MAP_FAILED) {
		int err = -errno;
		close(fd);
		return err;
	}
	map_ = static_cast<uint8_t *>(p);
	size_ = bytes;
	memfd_ = fd;
	return 0;
}

void RingMem::use_umem(uint32_t umem_id, uint64_t offset, size_t bytes)
{
	umem_id_ = umem_id;
	umem_off_ = offset;
	size_ = bytes;
}

int RingMem::read(Memory &mem, uint64_t off, void *buf, size_t len) const
{
	if (off > size_ || len > size_ - off)
		return -ERANGE;
	if (map_) {
		/* The process may write at any time: one copy, then only the copy is looked at. */
		memcpy(buf, map_ + off, len);
		return 0;
	}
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
	return mem.umem_write(umem_id_, umem_off_ + off, buf, len);
}

int RingMem::load32(Memory &mem, uint64_t off, uint32_t &v) const
{
	if (off % 4 || off > size_ || size_ - off < 4)
		return -ERANGE;
	if (map_) {
		v = __atomic_load_n(reinterpret_cast<const uint32_t *>(map_ + off), __ATOMIC_ACQUIRE);
		return 0;
	}
	return mem.umem_read(umem_id_, umem_off_ + off, &v, 4);
}

int RingMem::store32(Memory &mem, uint64_t off, uint32_t v)
{
	if (off % 4 || off > size_ || size_ - off < 4)
		return -ERANGE;
	if (map_) {
		__atomic_store_n(reinterpret_cast<uint32_t *>(map_ + off), v, __ATOMIC_RELEASE);
		return 0;
	}
	return mem.umem_write(umem_id_, umem_off_ + off, &v, 4);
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
	auto it = cqs_.find(cqn);
	return it == cqs_.end() ? nullptr : it->second;
}

Qp *Queues::find_qp(uint32_t qpn)
{
	auto it = qps_.find(qpn);
	return it == qps_.end() ? nullptr : it->second;
}

size_t Queues::cq_count(const Session &s) const
{
	size_t n = 0;
	for (const auto &[cqn, cq] : cqs_)
		n += cq->owner == &s;
	return n;
}

size_t Queues::qp_count(const Session &s) const
{
	size_t n = 0;
	for (const auto &[qpn, qp] : qps_)
		n += qp->owner == &s;
	return n;
}

void Queues::start_engine(Card &card)
{
	if (!engine_)
		engine_ = std::make_unique<Engine>(card);
}

void Queues::stop_engine()
{
	engine_.reset();
}

void Queues::kick()
{
	if (engine_)
		engine_->kick();
}

int Queues::kick_fd() const
{
	return engine_ ? engine_->kick_fd() : -1;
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
	if (to != QpState::Rts)
		qp.waiting = false;
	if (qp.ring.mapped())
		qp.ring.store32(card.memory, qp.dbr_off + wqe::kDbrQpState, uint32_t(to));
	card.queues.kick();
}

} // namespace qorsim
