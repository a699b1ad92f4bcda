#include "model/queue_objects.h"

namespace qorsim {

namespace {

// The user memory and doorbell page a CQ or QP made by firmware command used.
void release_memory(Card &card, uint32_t umem_id, uint32_t uar_page)
{
	if (Umem *u = umem_id ? card.memory.find_umem(umem_id) : nullptr)
		if (u->users)
			u->users--;
	if (Uar *u = uar_page ? card.memory.find_uar(uar_page) : nullptr)
		if (u->users)
			u->users--;
}

} // namespace

CqObject::CqObject(Card &c, std::shared_ptr<Cq> q) : card(c), cq(std::move(q))
{
	card.queues.add_cq(cq);
}

CqObject::~CqObject()
{
	card.queues.remove_cq(*cq);
	release_memory(card, cq->umem_id, cq->uar_page);
}

QpObject::QpObject(Card &c, std::shared_ptr<Qp> q) : card(c), qp(std::move(q))
{
	card.queues.add_qp(qp);
	for (uint32_t cqn : {qp->send_cqn, qp->recv_cqn})
		if (Cq *cq = card.queues.find_cq(cqn))
			cq->users++;
}

QpObject::~QpObject()
{
	card.queues.remove_qp(*qp);
	release_memory(card, qp->umem_id, qp->uar_page);
	/* At the card's end CQs may have gone first: then there is nothing to count. */
	for (uint32_t cqn : {qp->send_cqn, qp->recv_cqn})
		if (Cq *cq = card.queues.find_cq(cqn))
			if (cq->users)
				cq->users--;
}

Cq *object_cq(Object &obj)
{
	auto *o = dynamic_cast<CqObject *>(obj.state.get());
	return o ? o->cq.get() : nullptr;
}

Qp *object_qp(Object &obj)
{
	auto *o = dynamic_cast<QpObject *>(obj.state.get());
	return o ? o->qp.get() : nullptr;
}

} // namespace qorsim
