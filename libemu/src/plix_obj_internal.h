// The kinds of CQ and QP objects, shared between their source files.
#pragma once

#include <cstddef>
#include <cstdint>

#include "plix/plix_obj.h"

namespace plix {

// verbs kind, also used by the dv kind's QPs.
int verbs_qp_init(plix_qp *qp, ibv_pd *pd, const plix_qp_attr *attr);
int verbs_qp_to_hw_qp(plix_qp *qp, plix_hw_qp *hw_qp);
void verbs_qp_reset(plix_qp *qp);

// dv kind.
const plix_cq_ops *dv_cq_ops();
const plix_qp_ops *dv_qp_ops();

// devx kind.
const plix_cq_ops *devx_cq_ops();
const plix_qp_ops *devx_qp_ops();
int devx_qp_modify(plix_qp *qp, const void *in, size_t inlen, void *out, size_t outlen);
uint32_t devx_qp_num(plix_qp *qp);
ibv_pd *devx_qp_pd(plix_qp *qp);

} // namespace plix
