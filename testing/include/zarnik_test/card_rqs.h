// Receive queues on the simulated card for the steering tests: the card
// checks an RQ's fields, these fill them the one way every test needs.
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

struct ibv_context;
struct ibv_pd;
struct qor5dv_devx_obj;

namespace zarnik_test {

// The card's number of protection domain `pd`; 0 when it cannot be read.
uint32_t card_pdn(ibv_pd *pd);

// One RQ on the protection domain numbered `pdn`; null with errno set when
// the card refuses it.
qor5dv_devx_obj *card_rq_create(ibv_context *ctx, uint32_t pdn, uint32_t *rqn);

// `n` RQs on `pd`: their objects are appended to `objs` (the caller destroys
// them) and their numbers returned, in order. Stops at the first refusal,
// so a short result means a failure (errno set).
std::vector<uint32_t> card_rqs_create(ibv_context *ctx, ibv_pd *pd, size_t n, std::vector<qor5dv_devx_obj *> &objs);

} // namespace zarnik_test
