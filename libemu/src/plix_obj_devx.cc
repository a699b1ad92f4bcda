// The devx kind: CQs and QPs made by firmware commands over user memory with
// a doorbell page of their own.
#include <cerrno>

#include "plix_obj_internal.h"

namespace plix {

const plix_cq_ops *devx_cq_ops()
{
	return nullptr;
}

const plix_qp_ops *devx_qp_ops()
{
	return nullptr;
}

int devx_qp_modify(plix_qp *, const void *, size_t, void *, size_t)
{
	return -EINVAL;
}

uint32_t devx_qp_num(plix_qp *)
{
	return 0xFFFFFFFFu;
}

ibv_pd *devx_qp_pd(plix_qp *)
{
	return nullptr;
}

} // namespace plix
