// The kernel facet's verbs objects: CQs and QPs made for a device session
// (their rings shared with the process through a memfd), their verbs state
// changes and queries, and the port and completion-EQ queries.
#pragma once

#include <cstdint>
#include <span>

#include "daemon/msg_table.h"
#include "model/card.h"

namespace qorsim {

// The messages: CreateCq, DestroyCq, CreateQp, DestroyQp, ModifyQp, QueryQp,
// QueryPort and QueryEqn. The descriptors a reply passes are the model's
// (not closed when sent).
std::span<const MsgEntry> verbs_messages();

// The EQ number of completion vector `vector` (< kNumCompVectors).
uint32_t completion_eqn(uint32_t vector);

} // namespace qorsim
