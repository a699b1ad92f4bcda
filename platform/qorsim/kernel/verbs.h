// The kernel facet's verbs objects: CQs and QPs made for a device session
// (their rings shared with the process through a memfd), their verbs state
// changes and queries, and the port and completion-EQ queries.
#pragma once

#include <cstdint>
#include <vector>

#include "model/card.h"

namespace qorsim {

// Serves CreateCq, DestroyCq, CreateQp, DestroyQp, ModifyQp, QueryQp,
// QueryPort and QueryEqn. Returns 0 or -errno; fills the reply payload and
// the descriptors to pass (owned by the model, not to be closed).
int verbs_request(Card &card, Session &s, Msg type, const std::vector<uint8_t> &payload,
		  std::vector<uint8_t> &reply, std::vector<int> &fds);

// The EQ number of completion vector `vector` (< kNumCompVectors).
uint32_t completion_eqn(uint32_t vector);

} // namespace qorsim
