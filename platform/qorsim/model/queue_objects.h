// The firmware-object side of CQs and QPs: an object (Card's object table,
// session ownership, end-of-session teardown) owns its CQ or QP and keeps it
// indexed in Card::queues while it lives.
#pragma once

#include <memory>

#include "model/card.h"
#include "model/queues.h"

namespace qorsim {

struct CqObject : ObjectState {
	CqObject(Card &c, std::shared_ptr<Cq> q);
	~CqObject() override;
	Card &card;
	std::shared_ptr<Cq> cq; // the engines may hold it a moment longer
};

struct QpObject : ObjectState {
	QpObject(Card &c, std::shared_ptr<Qp> q);
	~QpObject() override;
	Card &card;
	std::shared_ptr<Qp> qp;
};

// The CQ or QP an object holds (null for other objects).
Cq *object_cq(Object &obj);
Qp *object_qp(Object &obj);

} // namespace qorsim
